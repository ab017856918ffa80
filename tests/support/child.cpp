/*
 * Runs a callback in a forked child with its standard output captured through a pipe, so a run
 * that ends its process ends only the child; the parent reads until end of file, then reaps the
 * child and reports its exit status or terminating signal.
 */
#include "tests/support/child.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace kolvi_test {

ChildOutcome run_in_child(const std::string& cwd, const std::function<int()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    // Flushed before forking so that output the parent still buffers is not written a second time
    // by the child.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        const int status = body();
        std::fflush(stdout);
        ::_exit(status);
    }
    ::close(pipe_fds[1]);
    ChildOutcome o;
    char buf[4096];
    // End of file comes only once every write end is closed, which is why the parent closed its
    // own copy above.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        o.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return o;
}

}  // namespace kolvi_test
