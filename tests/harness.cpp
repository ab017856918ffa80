/*
 * Runs a program as a child process, behind the runner named by KOLVI_TEST_RUNNER when one is set,
 * with chosen standard streams, limits and signals, and gathers its exit status, signal and output
 * into a RunResult. run and run_once read both output pipes under a time bound.
 * run_signalled_after_replacing sends a signal after a delay, or after a watched file is replaced.
 * start, start_reading, finish, finish_within, still_running and wait_for_output let a test act
 * while the program runs, with its output going to a file. Waits use WNOHANG, WNOWAIT or a
 * blocking wait, so a kill never reaches a reaped pid. When KOLVI_TEST_WINDOWS is set, reason
 * lines and paths are rewritten into the forms seen under Wine, and the file helpers build and
 * describe test folders.
 */
#include "tests/harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace kolvi_test {

// A variable that is set but empty counts as unset, so the fallback is used.
static std::string from_env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

std::string kolvi_program() { return from_env("KOLVI_PROGRAM", KOLVI_PROGRAM); }
std::string kolvi001_program() { return from_env("KOLVI001_PROGRAM", KOLVI001_PROGRAM); }

// The words to execute: a runner (an emulator, say) may stand in front of
// the program.
static std::vector<std::string> command_line(const std::string& program, const std::vector<std::string>& args) {
    // Example: runner "R", program "/p", args {"-x"} give {"R", "/p", "-x"}. execv runs the first
    // word as a path with no PATH search, so the runner must be given as a path.
    std::vector<std::string> words;
    std::string runner = from_env("KOLVI_TEST_RUNNER", "");
    if (!runner.empty()) words.push_back(runner);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

std::vector<Program> both_programs() {
    return {{"kolvi", kolvi_program(), true}, {"kolvi-0.0.1", kolvi001_program(), false}};
}

// The program starts as a terminal's foreground job would, whatever the
// test runner was started with (a shell's background job ignores SIGINT
// and SIGQUIT, and the program keeps what it was started with ignored).
static void default_signals() {
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
}

static void show_any_reason(std::string& out);

// Reads until end of file. Any error other than EINTR also ends the read quietly, and the bytes
// read so far are kept.
static void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

static RunResult run_once(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, const Limits& limits);

// Wine now and then fails to start a program at all: status 1, and nothing
// from the program, which always says something when it ends with status 1
// (the usage text), sometimes a word of Wine's own. That start is made
// again, at most twice, and counted on standard error.
static bool emulator_did_not_start(const RunResult& r) {
    // Needs testing_windows, so on a native run a status of 1 is never retried.
    return testing_windows() && r.status == 1 &&
           (r.out.empty() || r.out.find("ShellExecuteEx failed") != std::string::npos);
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const Limits& limits) {
    RunResult r = run_once(program, args, cwd, limits);
    // At most three runs in all. The last result is returned even if it still looks like a failed
    // start.
    for (int again = 1; again <= 2 && emulator_did_not_start(r); ++again) {
        std::fprintf(stderr, "harness: Wine did not start %s; starting it again (%d)\n", program.c_str(), again);
        r = run_once(program, args, cwd, limits);
    }
    return r;
}

static RunResult run_once(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, const Limits& limits) {
    int out_pipe[2], err_pipe[2];
    // The pipes are made before fork so that the child inherits their write ends.
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv_text = command_line(program, args);
    std::vector<char*> argv;
    // argv points into argv_text's strings, which must stay alive until execv.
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
        // Standard input becomes /dev/null, so the program never waits on the test's terminal.
        // When open returns 0, 1 or 2, that descriptor is now in use and is not closed.
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        if (devnull > 2) ::close(devnull);
        // Standard output becomes the write end of a pipe with no reader, so the program's first
        // write raises SIGPIPE, and that signal now ends the program.
        if (limits.reader_gone) {
            ::dup2(gone_pipe[1], 1);
            ::close(gone_pipe[1]);
            ::signal(SIGPIPE, SIG_DFL);  // what a shell's pipeline gives
        }
        // These closes come after every other redirection, so the program starts with descriptors
        // 1 and 2 closed even when reader_gone is set too.
        if (limits.closed_output) {
            ::close(1);
            ::close(2);
        }
        // Statuses 126 and 127 mark a failed chdir and a failed execv.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        default_signals();
        // A negative limit means none. Soft and hard limits are equal, so the program cannot raise
        // them. When SIGXFSZ is ignored, a write past the limit fails with EFBIG instead of
        // killing the program.
        if (limits.file_size >= 0) {
            ::signal(SIGXFSZ, limits.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
            struct rlimit rl = {static_cast<rlim_t>(limits.file_size), static_cast<rlim_t>(limits.file_size)};
            ::setrlimit(RLIMIT_FSIZE, &rl);
        }
        // For example, a limit of 3 leaves room only for descriptors 0, 1 and 2.
        if (limits.open_files >= 0) {
            struct rlimit rl = {static_cast<rlim_t>(limits.open_files), static_cast<rlim_t>(limits.open_files)};
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's copies of the write ends must close, or the reads would never see end of file
    // and the loop would not end.
    if (limits.reader_gone) ::close(gone_pipe[1]);
    RunResult r;
    // Read both pipes without letting either fill up. A run that has not
    // ended by the bound is killed: a hang fails its test, not the suite.
    struct timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // The loop ends when both pipes are closed. After the kill, wait_ms stays -1, so poll waits
    // for the killed child's pipes to close.
    int open_count = 2;
    while (open_count > 0) {
        int wait_ms = -1;
        if (!killed) {
            struct timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            // Example: started at 10.9 s, now 12.1 s: 2 * 1000 + (-800000000) / 1000000 = 1200 ms.
            const long long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsed_ms >= run_bound_seconds * 1000LL) {
                ::kill(pid, SIGKILL);
                killed = true;
            } else {
                // The wait is what remains of the bound, so poll wakes up in time to kill.
                wait_ms = static_cast<int>(run_bound_seconds * 1000LL - elapsed_ms);
            }
        }
        // A poll error other than EINTR stops the reading and goes straight to waiting for the
        // child.
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A timeout goes back to the top, where the elapsed time is checked again and the kill is
        // made.
        if (ready == 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe is reported as POLLHUP. The read then returns 0 and the pipe is
            // closed. A descriptor of -1 is skipped here and also by poll.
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
    // The child is reaped only after both pipes have closed, so its pid stays reserved until then.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    // The note follows the program's own standard error text.
    if (killed) r.err += "harness: the run did not end within " + std::to_string(run_bound_seconds) + " s and was killed\n";
    // Only standard output is rewritten. Standard error is left as the program wrote it.
    show_any_reason(r.out);
    return r;
}

bool testing_windows() { return !from_env("KOLVI_TEST_WINDOWS", "").empty(); }

static const char reason_prefix[] = "kolvi: reason: ";
static const char any_reason[] = "(the system's words)";

// Under Wine the system's message text differs, so expected lines carry the same placeholder that
// show_any_reason puts into actual output.
std::string reason(const std::string& text) {
    return reason_prefix + (testing_windows() ? std::string(any_reason) : text) + "\n";
}

static void show_any_reason(std::string& out) {
    if (!testing_windows()) return;
    // Example: "kolvi: reason: No such file\n" becomes "kolvi: reason: (the system's words)\n".
    // The search resumes after the prefix, past the replacement. A prefix with no line feed after
    // it has the rest of the output replaced.
    for (std::size_t at = 0; (at = out.find(reason_prefix, at)) != std::string::npos;) {
        // sizeof counts the terminating NUL, so 1 is taken off.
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
    // The <= handles the last segment, even an empty one, and i ends at size + 1. Example:
    // "/a/./b/../c/" gives segments {a, c} and "Z:\a\c\". "/" gives "Z:\", and a ".." at the root
    // is dropped.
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
    // Every path, relative ones too, is shown on drive Z:.
    std::string p = "Z:";
    for (const auto& seg : segments) p += "\\" + seg;
    if (segments.empty() || (!path.empty() && path.back() == '/')) p += '\\';
    return p;
}

TempDir::TempDir() {
    std::string base = from_env("TMPDIR", "/tmp");
    std::string pattern = base + "/kolvi-test-XXXXXX";
    // mkdtemp fills in the X's in place and makes the folder with mode 0700. Failure throws, so
    // every TempDir has a real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

// remove deletes files and empty folders. The second walk's FTW_DEPTH visits a folder's contents
// before the folder, so each folder is empty when its turn comes.
static int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// 16 is how many descriptors nftw may hold open. Errors are ignored, and the destructor never
// throws.
TempDir::~TempDir() {
    // Make everything writable first, so that read-only test files go too.
    // A link is never followed: what it leads to is not the test's to touch
    // (chmod would change the file behind it).
    ::nftw(path_.c_str(), [](const char* p, const struct stat* st, int type, struct FTW*) {
        // With FTW_PHYS, links are reported as FTW_SL and never followed.
        if (type == FTW_SL || S_ISLNK(st->st_mode)) return 0;
        ::chmod(p, S_ISDIR(st->st_mode) ? 0700 : 0600);
        return 0;
    }, 16, FTW_PHYS);
    ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

const std::string overflow = "0 0 sys \"<-- TRACE FIFO OVERFLOW\"\n";

// A name must be longer than the suffix, so a name of exactly ".tmp" does not count. A folder that
// cannot be read gives false.
bool has_temp_file(const std::string& dir) {
    auto ends = [](const std::string& n, const char* end) {
        const std::size_t k = std::strlen(end);
        return n.size() > k && n.compare(n.size() - k, k, end) == 0;
    };
    for (const auto& n : list_dir(dir))
        if (ends(n, ".tmp") || ends(n, ".sa~")) return true;
    return false;
}

void write_file(const std::string& path, const std::string& bytes) {
    // Binary mode writes the bytes unchanged. An existing file is truncated.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    // Failing to open throws. A read error after the open ends with the bytes read so far.
    if (fd < 0) throw std::runtime_error("cannot read " + path);
    std::string s;
    drain(fd, s);
    ::close(fd);
    return s;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat is used, so a link to nothing still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    // A folder that cannot be opened gives an empty list.
    if (d == nullptr) return names;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // The names are sorted so that listings and descriptions come in a stable order.
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes on one line: a line feed, a backslash and other bytes that are no
// printable ASCII as escapes.
static std::string escaped(const std::string& bytes) {
    std::string out;
    // Backslash is escaped too, so the result reads back unambiguously. Example: "a\b" followed by
    // a line feed and a tab gives "a\x5cb\n\x09".
    for (unsigned char c : bytes) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\' || c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One line per entry, recursing into folders, with mode, inode and mtime. Comparing two
// descriptions shows any change, even a rewrite with the same bytes. A file's contents are escaped
// so that each entry stays on one line.
std::string describe_tree(const std::string& path) {
    std::string text;
    for (const std::string& name : list_dir(path)) {
        const std::string full = path + "/" + name;
        struct stat st {};
        // An entry that was listed but had gone before lstat.
        if (::lstat(full.c_str(), &st) != 0) {
            text += name + " (gone)\n";
            continue;
        }
        char head[160];
        std::snprintf(head, sizeof head, " mode %04o inode %llu mtime %lld.%09ld", st.st_mode & 07777u,
                      static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
                      st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
            // readlink adds no terminating NUL, so n gives the length. A failed readlink shows an
            // empty target.
            text += name + " link" + head + " -> " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
        } else if (S_ISDIR(st.st_mode)) {
            text += name + " folder" + head + "\n";
            std::string inside = describe_tree(full);
            // Example: folder "d" holding file "f" turns the inner line "f file ..." into "d/f
            // file ...". Every inner line ends in a line feed, so lf always finds one.
            for (std::size_t at = 0; at < inside.size();) {  // each line under the folder's name
                const std::size_t lf = inside.find('\n', at);
                text += name + "/" + inside.substr(at, lf + 1 - at);
                at = lf + 1;
            }
        } else if (S_ISREG(st.st_mode)) {
            text += name + " file" + head + " [" + escaped(read_file(full)) + "]\n";
        } else {
            text += name + " other" + head + "\n";
        }
    }
    return text;
}

FileStamp stamp(const std::string& path) {
    struct stat st;
    // stat follows links, unlike describe_tree. Example: mtime 5 s and 7 ns gives mtime_ns
    // 5000000007.
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    FileStamp s;
    s.inode = st.st_ino;
    s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.mode = st.st_mode & 07777;
    return s;
}

// Errors from chmod are ignored.
void set_mode(const std::string& path, unsigned mode) { ::chmod(path.c_str(), mode); }

RunResult run_signalled_after(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, long delay_us, int sig) {
    // An empty watched path skips the wait on a file, leaving only the delay.
    return run_signalled_after_replacing(program, args, cwd, "", delay_us, sig);
}

RunResult run_signalled_after_replacing(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& cwd, const std::string& watched, long delay_us, int sig,
                                        int ignored) {
    struct stat before {};
    // The inode is kept so that the watch sees the file replaced by a new one (a rename over it),
    // not merely written.
    if (!watched.empty() && ::stat(watched.c_str(), &before) != 0) throw std::runtime_error("cannot stat " + watched);
    std::vector<std::string> argv_text = command_line(program, args);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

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
        // Set after default_signals, so the program starts with this signal ignored.
        if (ignored != 0) ::signal(ignored, SIG_IGN);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // A process that has ended stays a zombie until waited for, so the kill
    // can never reach another process.
    int status = 0;
    bool ended = false;
    // Checks every 20 microseconds until the inode changes or the child ends. A moment when the
    // watched path cannot be stat'd just loops again.
    while (!watched.empty() && !ended) {
        struct stat now {};
        if (::stat(watched.c_str(), &now) == 0 && now.st_ino != before.st_ino) break;
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        struct timespec tick = {0, 20000};
        ::nanosleep(&tick, nullptr);
    }
    // Example: 1500000 us gives {1, 500000000}. After EINTR, nanosleep resumes with the time it
    // left.
    struct timespec delay = {delay_us / 1000000, (delay_us % 1000000) * 1000};
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
    // A child that ended during the watch was already reaped, so its pid may belong to another
    // process now, and no signal is sent.
    if (!ended) {
        ::kill(pid, sig);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    RunResult r;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    ::lseek(out, 0, SEEK_SET);
    drain(out, r.out);
    ::close(out);
    show_any_reason(r.out);
    return r;
}

Started start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::string& out_path) {
    // Standard input is /dev/null.
    return start_reading(program, args, cwd, "/dev/null", out_path);
}

Started start_reading(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& in_path, const std::string& out_path) {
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
        // Opened before chdir, so a relative out_path is taken from the test's own folder, not
        // from cwd. Standard error is discarded.
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (devnull < 0 || in < 0 || out < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(devnull, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        default_signals();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Only the pid is kept. Output is read from out_path later.
    s.pid = pid;
    return s;
}

RunResult finish(Started& s) {
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // -1 marks the child as reaped.
    s.pid = -1;
    RunResult r;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = read_file(s.out_path);
    show_any_reason(r.out);
    return r;
}

// Checks every 5 ms. waited_ms counts the sleeps, not real time, so the actual wait can be longer.
// On the bound, the program is killed, then reaped and read by finish, with in_time false.
RunResult finish_within(Started& s, int seconds, bool& in_time) {
    const struct timespec tick = {0, 5000000};
    in_time = true;
    for (long waited_ms = 0; still_running(s); waited_ms += 5) {
        if (waited_ms >= seconds * 1000L) {
            in_time = false;
            ::kill(s.pid, SIGKILL);
            break;
        }
        ::nanosleep(&tick, nullptr);
    }
    return finish(s);
}

bool still_running(const Started& s) {
    // WNOWAIT: an ended program stays a zombie for finish() to wait for, so
    // a kill can never reach another process.
    siginfo_t info{};
    // Any error other than EINTR counts as not running. With WNOHANG, si_pid stays 0 while the
    // child has not ended.
    while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return false;
    }
    return info.si_pid == 0;
}

void give_it_time() {
    // A fixed pause of 300 ms.
    const struct timespec pause = {0, 300000000};
    ::nanosleep(&pause, nullptr);
}

// The file is read in full every 2 ms. The loop stops early when the program ends, but one last
// check still catches output written just before it exited.
bool wait_for_output(const Started& s, const std::string& text, int seconds) {
    const struct timespec tick = {0, 2000000};
    auto holds = [&] { return exists(s.out_path) && read_file(s.out_path).find(text) != std::string::npos; };
    for (long waited_ms = 0; waited_ms < seconds * 1000L; waited_ms += 2) {
        if (holds()) return true;
        if (!still_running(s)) break;
        ::nanosleep(&tick, nullptr);
    }
    return holds();
}

// O_CLOEXEC keeps later programs from inheriting the descriptor: a flock lock belongs to the open
// file, so an inherited copy would hold the lock after release. flock blocks until the lock is
// exclusive, and failure leaves fd_ at -1 with no lock held.
HeldLock::HeldLock(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) release();
}

void HeldLock::release() {
    // Calling release again does nothing, since fd_ is already -1.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace kolvi_test
