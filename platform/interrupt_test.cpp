#include "platform/interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kolvi {
namespace {

// In a child with standard output and error closed and the null device out
// of reach: what the next file opened gets as its descriptor (sent through
// a pipe), or the child's exit status when prepare_process ended it.
struct Prepared {
    int status = -1;
    int next_fd = -1;
};
Prepared prepared_without_null_device(long open_files_limit) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // The report goes out far from 0, 1 and 2.
        const int out = fcntl(report[1], F_DUPFD_CLOEXEC, 20);
        close(report[0]);
        close(report[1]);
        close(1);
        close(2);
        null_device = "/nonexistent/null";
        if (open_files_limit >= 0) {
            struct rlimit rl = {static_cast<rlim_t>(open_files_limit), static_cast<rlim_t>(open_files_limit)};
            // The limit counts descriptor numbers: the report's is above it,
            // and stays usable.
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        prepare_process();
        const int fd = open("/proc/self/cmdline", O_RDONLY);
        (void)!write(out, &fd, sizeof fd);
        _exit(0);
    }
    close(report[1]);
    Prepared p;
    if (read(report[0], &p.next_fd, sizeof p.next_fd) != sizeof p.next_fd) p.next_fd = -1;
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return p;
}

// Where standard output and error are closed and the null device cannot be
// opened, something else takes their numbers: no file of the run ever
// becomes standard output. Where nothing can, the process ends at once.
TEST(Interrupt, NoFileOfTheRunTakesTheNumberOfAStandardStream) {
    Prepared p = prepared_without_null_device(-1);
    EXPECT_EQ(p.status, 0);
    EXPECT_GT(p.next_fd, 2);

    p = prepared_without_null_device(2);  // not even a pipe can be made
    EXPECT_EQ(p.status, exit_status_unprepared);
    EXPECT_EQ(p.next_fd, -1);
}

}  // namespace
}  // namespace kolvi
