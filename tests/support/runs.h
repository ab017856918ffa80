// Running the built programs in fresh temporary folders: to the end, in
// the background, or signalled at a moment of their progress.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"

namespace kolvi_test {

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

}  // namespace kolvi_test
