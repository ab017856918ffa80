// Running the built programs in fresh temporary folders, and looking at the
// files they leave behind.
#pragma once

#include <string>
#include <vector>

namespace kolvi_test {

// Paths of the programs under test (overridable through the environment
// variables KOLVI_PROGRAM and KOLVI001_PROGRAM).
std::string kolvi_program();
std::string kolvi001_program();

// Both programs, for the tests that hold for each.
struct Program {
    const char* name;
    std::string path;
    bool removes_temp;  // kolvi removes the temporary file of a failed pass
};
std::vector<Program> both_programs();

// What the program starts with besides its arguments.
struct Limits {
    long long file_size = -1;  // RLIMIT_FSIZE in bytes; -1: none
    bool ignore_sigxfsz = true;  // with file_size: start with SIGXFSZ ignored (else its default)
    long open_files = -1;      // RLIMIT_NOFILE; -1: none
    bool closed_output = false;  // descriptors 1 and 2 closed
    bool reader_gone = false;    // standard output a pipe whose reader has gone
};

struct RunResult {
    std::string out;    // standard output
    std::string err;    // standard error (the programs write nothing there)
    int status = -1;    // exit status, or -1 when killed by a signal
    int signal = 0;     // the signal that ended the process, or 0
};

// How long run() lets a program run: one that has not ended by then (it
// hangs, or waits for something that never comes) is killed, and err says
// so, so that the test fails instead of holding up the whole suite.
constexpr int run_bound_seconds = 120;

// Runs `program` with `args` in the folder `cwd`.
RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const Limits& limits = {});

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// How the program under test shows a path of the test's: the path itself
// here; with KOLVI_TEST_WINDOWS set, the drive form the emulated system
// shows (Z:\tmp\...), where "." and ".." are resolved in the text, as
// Windows resolves them (Z:\tmp\x\sub\..\a.c shows as Z:\tmp\x\a.c).
std::string shown_path(const std::string& path);
bool testing_windows();

// Skips a case that cannot happen against the Windows programs, giving the
// reason (names Windows forbids, Unix permission bits, ".." through a
// missing folder, ...). Use it as the first statement of the test.
#define SKIP_ON_WINDOWS(reason)                     \
    switch (0)                                      \
    case 0:                                         \
    default:                                        \
        if (!::kolvi_test::testing_windows()) {     \
        } else                                      \
            GTEST_SKIP() << "not on Windows: " << (reason)

// The line that follows an error line when the system gave a reason. The
// Windows programs give the system's own words, which the emulator picks:
// there a reason line stands for any reason, and run() shows every reason
// line of the output so.
std::string reason(const std::string& text);

// The record every run without -m writes first.
extern const std::string overflow;

// Whether the folder holds a file of a run in the making: a temporary file
// (app.tmp) or a save copy's working file (app.c.sa~).
bool has_temp_file(const std::string& dir);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Names in a folder, sorted.
std::vector<std::string> list_dir(const std::string& path);

// Everything under the folder `path`, one line per entry, sorted: its
// name, kind, permission bits, inode and modification time, and a regular
// file's bytes or a link's text (links are never followed). Equal before
// and after a run: the run wrote, created, replaced and removed nothing.
std::string describe_tree(const std::string& path);

struct FileStamp {
    unsigned long long inode = 0;
    long long mtime_ns = 0;
    unsigned mode = 0;  // permission bits
};
FileStamp stamp(const std::string& path);
void set_mode(const std::string& path, unsigned mode);

// Starts `program` like run() (no limits; standard output kept in `out`)
// and sends it `sig` once it has made `events` file events (opened, read,
// written, closed, made, renamed or removed a file) in the folder `cwd`,
// unless it has ended by then: the signal lands at a point of the run's
// progress, however fast the machine is today. `signal` then says whether
// the signal ended it.
RunResult run_signalled_after(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, long events, int sig);
// The same, but the count starts once the run has put a file at `watched`
// (made it, or renamed one onto it: whether a file was there before does
// not matter), and counts the events in that file's folder.
// `ignored`, if not 0, is a signal the program starts with ignored, as a
// shell's background job starts with SIGINT ignored.
RunResult run_signalled_after_replacing(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& cwd, const std::string& watched, long events, int sig,
                                        int ignored = 0);
// Runs `program` like run_signalled_after(), without a signal: how many file
// events it makes in `cwd`, the measure of the moments above.
long count_file_events(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       RunResult& result);

// A program started in the background, its standard output going to a
// file; finish() waits for it, and shows its reason lines as run() does.
// `ignored`, if not 0, is a signal it starts with ignored.
struct Started {
    int pid = -1;
    std::string out_path;
};
Started start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::string& out_path, int ignored = 0);
// The same, with standard input read from the file `in_path`.
Started start_reading(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& in_path, const std::string& out_path, int ignored = 0);
RunResult finish(Started& s);

// A guard for runs that must not hang: finish(), but a program still
// running after `seconds` is killed (SIGKILL) and `in_time` is false. The
// bound only keeps a faulty program from hanging the test; no test passes
// because of it.
RunResult finish_within(Started& s, int seconds, bool& in_time);
// Whether a started program is still running (it is not waited for: a
// later finish() gets its status).
bool still_running(const Started& s);
// Sends `sig` to a started program that has not ended.
void send(const Started& s, int sig);
// Waits until the program's standard output holds `text` (woken by each
// write to the output file), the program has ended, or `seconds` have
// passed; whether the output holds `text`.
bool wait_for_output(const Started& s, const std::string& text, int seconds);
// Waits until the kernel's lock table shows the program waiting for a lock
// on the file at `path` (false: it ended, or `seconds` passed first). A
// program seen waiting there cannot go on until the lock is released.
bool waits_on_lock(const Started& s, const std::string& path, int seconds);
// The same, for a lock on any of the files at `paths`.
bool waits_on_lock(const Started& s, const std::vector<std::string>& paths, int seconds);

// An exclusive lock on the file `path` (opened with `flags`, created 0644
// where they say so), taken the POSIX way as a run takes its own, and
// held until released or destroyed.
class HeldLock {
public:
    HeldLock(const std::string& path, int flags);
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_;
};

}  // namespace kolvi_test
