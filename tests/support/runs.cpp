#include "tests/support/runs.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace kolvi_test {

static std::string from_env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// The words to execute: a runner (an emulator, say) may stand in front of
// the program.
static std::vector<std::string> command_line(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::string runner = from_env("KOLVI_TEST_RUNNER", "");
    if (!runner.empty()) words.push_back(runner);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// The program starts as a terminal's foreground job would, whatever the
// test runner was started with (a shell's background job ignores SIGINT
// and SIGQUIT, and the program keeps what it was started with ignored).
static void default_signals() {
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
}

static void show_any_reason(std::string& out);

static RunResult run_once(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, const Limits& limits);

// Wine now and then fails to start a program at all: status 1, and nothing
// from the program, which always says something when it ends with status 1
// (the usage text), sometimes a word of Wine's own. That start is made
// again, at most twice, and counted on standard error.
static bool emulator_did_not_start(const RunResult& r) {
    return testing_windows() && r.status == 1 &&
           (r.out.empty() || r.out.find("ShellExecuteEx failed") != std::string::npos);
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const Limits& limits) {
    RunResult r = run_once(program, args, cwd, limits);
    for (int again = 1; again <= 2 && emulator_did_not_start(r); ++again) {
        std::fprintf(stderr, "harness: Wine did not start %s; starting it again (%d)\n", program.c_str(), again);
        r = run_once(program, args, cwd, limits);
    }
    return r;
}

static RunResult run_once(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, const Limits& limits) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv_text = command_line(program, args);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int gone_pipe[2] = {-1, -1};
    if (limits.reader_gone) {
        // A pipe whose reader has gone before the program starts.
        if (::pipe(gone_pipe) != 0) throw std::runtime_error("pipe");
        ::close(gone_pipe[0]);
    }
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        if (devnull > 2) ::close(devnull);
        if (limits.reader_gone) {
            ::dup2(gone_pipe[1], 1);
            ::close(gone_pipe[1]);
            ::signal(SIGPIPE, SIG_DFL);  // what a shell's pipeline gives
        }
        if (limits.closed_output) {
            ::close(1);
            ::close(2);
        }
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        default_signals();
        if (limits.file_size >= 0) {
            ::signal(SIGXFSZ, limits.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
            struct rlimit rl = {static_cast<rlim_t>(limits.file_size), static_cast<rlim_t>(limits.file_size)};
            ::setrlimit(RLIMIT_FSIZE, &rl);
        }
        if (limits.open_files >= 0) {
            struct rlimit rl = {static_cast<rlim_t>(limits.open_files), static_cast<rlim_t>(limits.open_files)};
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (limits.reader_gone) ::close(gone_pipe[1]);
    RunResult r;
    // Read both pipes without letting either fill up. A run that has not
    // ended by the bound is killed: a hang fails its test, not the suite.
    struct timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        int wait_ms = -1;
        if (!killed) {
            struct timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsed_ms >= run_bound_seconds * 1000LL) {
                ::kill(pid, SIGKILL);
                killed = true;
            } else {
                wait_ms = static_cast<int>(run_bound_seconds * 1000LL - elapsed_ms);
            }
        }
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    if (killed) r.err += "harness: the run did not end within " + std::to_string(run_bound_seconds) + " s and was killed\n";
    show_any_reason(r.out);
    return r;
}

bool testing_windows() { return !from_env("KOLVI_TEST_WINDOWS", "").empty(); }

static const char reason_prefix[] = "kolvi: reason: ";
static const char any_reason[] = "(the system's words)";

std::string reason(const std::string& text) {
    return reason_prefix + (testing_windows() ? std::string(any_reason) : text) + "\n";
}

static void show_any_reason(std::string& out) {
    if (!testing_windows()) return;
    for (std::size_t at = 0; (at = out.find(reason_prefix, at)) != std::string::npos;) {
        at += sizeof reason_prefix - 1;
        const std::size_t end = out.find('\n', at);
        out.replace(at, (end == std::string::npos ? out.size() : end) - at, any_reason);
    }
}

std::string shown_path(const std::string& path) {
    if (!testing_windows()) return path;
    // Segments of the absolute path, with "." dropped and ".." taking the
    // one before it away; a trailing separator stays.
    std::vector<std::string> segments;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string seg = path.substr(i, j - i);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        i = j + 1;
    }
    std::string p = "Z:";
    for (const auto& seg : segments) p += "\\" + seg;
    if (segments.empty() || (!path.empty() && path.back() == '/')) p += '\\';
    return p;
}


// ---- Waiting for events, never for a while ----

// A descriptor that becomes readable when the process `pid` ends (it stays
// a zombie until waited for).
static int end_of(int pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) throw std::runtime_error("pidfd_open");
    return fd;
}

// The bound of a wait, which only keeps a faulty program from hanging the
// test: the moment `seconds` from now (CLOCK_MONOTONIC), and the
// milliseconds left until it, at least 0.
static struct timespec after_seconds(int seconds) {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += seconds;
    return t;
}
static int ms_left(const struct timespec& end) {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ms = (end.tv_sec - now.tv_sec) * 1000LL + (end.tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : static_cast<int>(std::min(ms, 1LL << 30));
}

static std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}
static std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Events in one folder, read as they come.
class FolderEvents {
public:
    FolderEvents(const std::string& folder, uint32_t mask) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), mask) < 0)
            throw std::runtime_error("inotify on " + folder);
    }
    ~FolderEvents() { ::close(fd_); }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;
    int fd() const { return fd_; }
    // The events queued now, each as its mask and name (empty for the
    // folder itself, "*" for a queue that overflowed: events were lost).
    std::vector<std::pair<uint32_t, std::string>> take() {
        std::vector<std::pair<uint32_t, std::string>> events;
        alignas(struct inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return events;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
                events.emplace_back(e->mask, (e->mask & IN_Q_OVERFLOW) != 0 ? "*"
                                             : e->len > 0 ? std::string(e->name) : std::string());
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            }
        }
    }

private:
    int fd_;
};

// Waits until `events` or `ended` is readable, or `end` has come; which of
// them: 1 events, 2 ended (both: 2), 0 the bound.
static int wait_either(const FolderEvents& events, int ended, const struct timespec* end) {
    for (;;) {
        struct pollfd fds[2] = {{events.fd(), POLLIN, 0}, {ended, POLLIN, 0}};
        const int ready = ::poll(fds, 2, end == nullptr ? -1 : ms_left(*end));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw std::runtime_error("poll");
        if (ready == 0) return 0;
        return fds[1].revents != 0 ? 2 : 1;
    }
}

// Every file event in a folder, as the run's progress shows in it.
static const uint32_t any_change = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_OPEN |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;

RunResult run_signalled_after(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, long events, int sig) {
    return run_signalled_after_replacing(program, args, cwd, "", events, sig);
}

// The run behind run_signalled_after_replacing() and count_file_events():
// `sig` 0 sends nothing, and `counted` gets the events the whole run made.
static RunResult run_watched(const std::string& program, const std::vector<std::string>& args,
                             const std::string& cwd, const std::string& watched, long events, int sig, int ignored,
                             long* counted) {
    std::vector<std::string> argv_text = command_line(program, args);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The folder is watched before the program starts: no event is missed.
    FolderEvents folder(watched.empty() ? cwd : folder_of(watched), any_change);
    const std::string watched_name = name_of(watched);
    // Standard output goes to a file of its own, in memory: nothing outside
    // the folder is touched.
    const int out = ::memfd_create("kolvi-test-out", 0);
    if (out < 0) throw std::runtime_error("memfd_create");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(out, 1);
            ::dup2(devnull, 2);
            if (devnull > 2) ::close(devnull);
        }
        ::close(out);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        default_signals();
        if (ignored != 0) ::signal(ignored, SIG_IGN);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // A process that has ended stays a zombie until waited for, so the kill
    // can never reach another process.
    const int ended_fd = end_of(pid);
    bool seen = watched.empty(), ended = false;
    long after = 0;
    const struct timespec bound = after_seconds(run_bound_seconds);
    while (!ended && (counted != nullptr || !seen || after < events)) {
        const int which = wait_either(folder, ended_fd, &bound);
        if (which == 0) break;  // the bound: killed below
        for (const auto& e : folder.take()) {
            if (e.second == "*") after += events;  // lost: many at once
            if (seen) ++after;
            if (!seen && e.second == watched_name && (e.first & (IN_CREATE | IN_MOVED_TO)) != 0) seen = true;
        }
        ended = which == 2;
    }
    ::close(ended_fd);
    if (counted != nullptr) *counted = after;
    if (!ended && sig != 0) ::kill(pid, sig);
    if (!ended && counted != nullptr) ::kill(pid, SIGKILL);  // only past the bound
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    RunResult r;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    ::lseek(out, 0, SEEK_SET);
    r.out = read_rest(out);
    ::close(out);
    show_any_reason(r.out);
    return r;
}

RunResult run_signalled_after_replacing(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& cwd, const std::string& watched, long events, int sig,
                                        int ignored) {
    return run_watched(program, args, cwd, watched, events, sig, ignored, nullptr);
}

long count_file_events(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       RunResult& result) {
    long counted = 0;
    result = run_watched(program, args, cwd, "", 0, 0, 0, &counted);
    return counted;
}

Started start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::string& out_path, int ignored) {
    return start_reading(program, args, cwd, "/dev/null", out_path, ignored);
}

Started start_reading(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& in_path, const std::string& out_path, int ignored) {
    std::vector<std::string> argv_text = command_line(program, args);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    Started s;
    s.out_path = out_path;
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        int in = ::open(in_path.c_str(), O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (devnull < 0 || in < 0 || out < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(devnull, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        default_signals();
        if (ignored != 0) ::signal(ignored, SIG_IGN);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    s.pid = pid;
    return s;
}

RunResult finish(Started& s) {
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    s.pid = -1;
    RunResult r;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = read_file(s.out_path);
    show_any_reason(r.out);
    return r;
}

RunResult finish_within(Started& s, int seconds, bool& in_time) {
    const int ended = end_of(s.pid);
    struct pollfd fd = {ended, POLLIN, 0};
    const struct timespec end = after_seconds(seconds);
    int ready;
    while ((ready = ::poll(&fd, 1, ms_left(end))) < 0 && errno == EINTR) {
    }
    ::close(ended);
    in_time = ready > 0;
    if (!in_time) ::kill(s.pid, SIGKILL);
    return finish(s);
}

bool still_running(const Started& s) {
    // WNOWAIT: an ended program stays a zombie for finish() to wait for, so
    // a kill can never reach another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return false;
    }
    return info.si_pid == 0;
}

void send(const Started& s, int sig) {
    if (still_running(s)) ::kill(s.pid, sig);
}

bool wait_for_output(const Started& s, const std::string& text, int seconds) {
    // The output file's folder is watched before the file is first read:
    // each write to it after that wakes the wait.
    FolderEvents folder(folder_of(s.out_path), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
    const std::string name = name_of(s.out_path);
    auto holds = [&] { return exists(s.out_path) && read_file(s.out_path).find(text) != std::string::npos; };
    const int ended = end_of(s.pid);
    const struct timespec end = after_seconds(seconds);
    bool found = holds();
    while (!found) {
        const int which = wait_either(folder, ended, &end);
        bool written = false;
        for (const auto& e : folder.take()) written = written || e.second == name || e.second == "*";
        if (which == 0 || which == 2) {
            found = holds();  // the last words of a run that ended
            break;
        }
        if (written) found = holds();
    }
    ::close(ended);
    return found;
}

}  // namespace kolvi_test
