// The two ways anything reaches the console, and the run state they read.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "report/edition.h"

namespace kolvi {

// Run state shared by every part of a run.
extern const Edition* edition;
extern int verbose;
// The source and line a thread reads: each worker that plans sources ahead
// has its own (the run's are the main thread's).
extern thread_local std::string source_path;  // full path of the current source
extern thread_local constinit int line_number;  // line being read in the current source

// With `verbose` set: "kolvi: ", the formatted text and a newline, written
// out at once.
void verbose_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints the error line and ends the process with exit status 2; nothing
// else runs. Work that a stop must settle or undo is its owner's: it stops
// the run itself, around print_error_line and exit_fatally.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same for a failure the system reported: the error line is followed by
// "kolvi: reason: " and the system's text for `error_number`.
[[noreturn]] void fatal_system_error(int error_number, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The same, with a reason of the tool's own instead of the system's.
[[noreturn]] void fatal_error_because(const char* reason, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// An error line, formatted: the text after the line's prefix, and the
// system's error number or the tool's own reason for the reason line (none
// where both are 0).
struct ErrorLine {
    std::string text;
    int error_number = 0;
    const char* reason = nullptr;
};
void format_error_line(ErrorLine& line, int error_number, const char* reason, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void format_error_line_v(ErrorLine& line, int error_number, const char* reason, const char* format, va_list ap)
    __attribute__((format(printf, 4, 0)));

// Prints an error line formatted before, at line_number of source_path,
// with its reason line; the run goes on.
void print_error_line(const ErrorLine& line);

// Stops the run with an error line formatted before: printed, then the
// process ends with exit status 2.
[[noreturn]] void fatal_error_line(const ErrorLine& line);

// The last step of every stop: the process ends with exit status 2, through
// fatal_exit.
[[noreturn]] void exit_fatally();

// A line of the run's findings (the check of a run that writes nothing),
// on standard output. The format begins with "%s", the name of the file
// the finding is about, which is written with a line feed, a carriage
// return and a backslash as \n, \r and \\; the rest as it stands.
void report_finding(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Standard output held from here on: the lines are kept, in order, until
// release_output prints them (the findings among them only where
// `findings`) and lines are printed as they come again. A strict check
// holds its output while it plans, so that a stop at a warning shows none
// of its findings; an error line prints everything held first.
void hold_output();
void release_output(bool findings);

// "kolvi: warning: " and the text, on standard error. The first warning
// of the process is kept, with the source and line it was about (an empty
// path and line 0 for one about the command line).
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
struct FirstWarning {
    bool given = false;
    std::string text;  // without the "kolvi: warning: " prefix
    std::string path;
    int line = 0;
};
const FirstWarning& first_warning();

// Warnings about the source being read, and the note that explains its
// stop, kept on the thread that reads it until the run's thread tells them:
// a source read again, or planned on a worker, tells each once, in order.
void keep_source_warning(int line, bool note, const char* format, ...) __attribute__((format(printf, 3, 4)));
void forget_source_warnings();
bool source_warnings_kept();
// Each kept, in order: "kolvi: warning: " (or "kolvi: note: "), `arg`, ":",
// its line, ": " and its text, on standard error; then forgotten. The
// first warning is kept as warning() keeps it, at source_path.
void tell_source_warnings(const char* arg);
// The warnings kept so far, handed over to be told later (a stable run
// tells those of the text it finally plans), and told the same way.
struct SourceWarning {
    int line = 0;
    bool note = false;
    std::string text;
};
using SourceWarnings = std::vector<SourceWarning>;
SourceWarnings take_source_warnings();
void tell_source_warnings(const char* arg, SourceWarnings& held);

// Test seam: the very last step of every stop (exit_fatally), std::exit in
// the programs. A test that runs the library inside a process of its own
// points it at a function that ends that process (_exit); it must not
// return.
extern void (*fatal_exit)(int status);

constexpr int exit_complete = 0;
constexpr int exit_usage = 1;
constexpr int exit_fatal = 2;
constexpr int exit_changes = 3;  // a check found what a run would change

}  // namespace kolvi
