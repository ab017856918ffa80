/*
 * Writes the tool's console messages: verbose lines and findings on standard output, warnings on
 * standard error, and stops that print an error line and end the process. Formatting goes through
 * format_error_line_v, shared by stops, held lines and warnings. While output is held, standard
 * output lines collect in a list, each marked as finding or not, until release_output prints them;
 * an error line releases them first. Source warnings are kept per thread until
 * tell_source_warnings prints them, and the first warning of the process is remembered for
 * first_warning.
 */
#include "report/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace kolvi {

const Edition* edition = nullptr;  // chosen by the program's main
int verbose = 0;
thread_local std::string source_path;
thread_local constinit int line_number = 0;
static void exit_process(int status) { std::exit(status); }
void (*fatal_exit)(int status) = exit_process;

namespace {

// Standard output held (hold_output): its lines in order, each marked
// where it is a finding of a check.
struct HeldLine {
    bool finding = false;
    std::string text;
};
bool output_held = false;
std::vector<HeldLine> held_lines;

// Holds a line: `start` (the file's name of a finding, escaped), then the
// format's text.
void hold_line(bool finding, std::string start, const char* prefix, const char* format, va_list ap) {
    start += prefix;
    ErrorLine text;
    // Formatted through ErrorLine so long texts get the same two-pass handling; its error number
    // and reason are not used here.
    format_error_line_v(text, 0, nullptr, format, ap);
    start += text.text;
    start += '\n';
    held_lines.push_back({finding, std::move(start)});
}

// One line to standard output, handed on at once: a log cut short by a
// kill shows how far the run got. A reader that went away costs only the
// messages.
void print_line(const char* prefix, const char* format, va_list ap) {
    // Held lines are not flushed; they wait for release_output.
    if (output_held) return hold_line(false, std::string(), prefix, format, ap);
    std::fputs(prefix, stdout);
    std::vfprintf(stdout, format, ap);
    std::fputc('\n', stdout);
    // Flushed per line so that output cut short still ends at a whole line.
    std::fflush(stdout);
}

// fatal_error_line ends the process, so the callers below never reach a va_end.
[[noreturn]] void stop(int error_number, const char* reason, const char* format, va_list ap) {
    ErrorLine line;
    format_error_line_v(line, error_number, reason, format, ap);
    fatal_error_line(line);
}

}  // namespace

void verbose_message(const char* format, ...) {
    if (verbose == 0) return;
    va_list ap;
    va_start(ap, format);
    print_line("kolvi: ", format, ap);
    va_end(ap);
}

void fatal_error(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    stop(0, nullptr, format, ap);
}

void fatal_system_error(int error_number, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    stop(error_number, nullptr, format, ap);
}

void fatal_error_because(const char* reason, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    stop(0, reason, format, ap);
}

void hold_output() { output_held = true; }

void release_output(bool findings) {
    // Returns when nothing is held, so a second release prints nothing twice.
    if (!output_held) return;
    output_held = false;
    for (const HeldLine& line : held_lines)
        if (findings || !line.finding) std::fwrite(line.text.data(), 1, line.text.size(), stdout);
    std::fflush(stdout);
    held_lines.clear();
    held_lines.shrink_to_fit();
}

void print_error_line(const ErrorLine& line) {
    // A stop shows what was held, as a run that held nothing would have.
    release_output(true);
    char prefix[64];
    if (edition->error_names_file) {
        std::fputs("kolvi: error in ", stdout);
        std::fputs(source_path.c_str(), stdout);
        std::snprintf(prefix, sizeof prefix, " - line - %d: ", line_number);
    } else {
        std::snprintf(prefix, sizeof prefix, "kolvi: error - line - %d: ", line_number);
    }
    std::fputs(prefix, stdout);
    std::fputs(line.text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (line.error_number != 0 || line.reason != nullptr) {
        // A reason of the tool's own takes precedence over the system's text when both are set.
        const std::string reason = line.reason != nullptr ? line.reason : error_text(line.error_number);
        std::printf("kolvi: reason: %s\n", reason.c_str());
        std::fflush(stdout);
    }
}

void fatal_error_line(const ErrorLine& line) {
    print_error_line(line);
    exit_fatally();
}

void exit_fatally() {
    fatal_exit(exit_fatal);
    // Keeps the function from returning should fatal_exit come back.
    std::exit(exit_fatal);  // should the seam return after all
}

void format_error_line_v(ErrorLine& line, int error_number, const char* reason, const char* format, va_list ap) {
    char text[1024];
    va_list again;
    // The first vsnprintf consumes ap, so the copy serves the second pass: for n = 1500 the text
    // is sized 1501 for the terminating null, then cut back to 1500.
    va_copy(again, ap);
    const int n = std::vsnprintf(text, sizeof text, format, ap);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof text) {
        line.text.assign(text, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        line.text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(line.text.data(), line.text.size(), format, again);
        line.text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    line.error_number = error_number;
    line.reason = reason;
}

void format_error_line(ErrorLine& line, int error_number, const char* reason, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    format_error_line_v(line, error_number, reason, format, ap);
    va_end(ap);
}

void report_finding(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // The file's name, so that whatever its bytes it stands on one line and
    // cannot pass for a line of its own.
    std::string name;
    // Only a format beginning with "%s" has its first argument escaped: "a\nb" becomes "a\\nb",
    // and the "%s" is stripped so the name is written ahead of the remaining format.
    if (std::strncmp(format, "%s", 2) == 0) {
        for (const char* c = va_arg(ap, const char*); *c != '\0'; ++c) {
            switch (*c) {
            case '\n': name += "\\n"; break;
            case '\r': name += "\\r"; break;
            case '\\': name += "\\\\"; break;
            default: name += *c;
            }
        }
        format += 2;
    }
    if (output_held) {
        // A held finding carries the escaped name as the start of its line.
        hold_line(true, std::move(name), "", format, ap);
    } else {
        std::fwrite(name.data(), 1, name.size(), stdout);
        print_line("", format, ap);
    }
    va_end(ap);
}

static FirstWarning first_warning_given;

const FirstWarning& first_warning() { return first_warning_given; }

namespace {

thread_local SourceWarnings source_warnings;

}  // namespace

void keep_source_warning(int line, bool note, const char* format, ...) {
    // Without has_strict nothing is kept, so telling prints nothing and sets no first warning.
    if (!edition->has_strict) return;  // the earlier edition warns of nothing
    va_list ap;
    va_start(ap, format);
    ErrorLine text;
    format_error_line_v(text, 0, nullptr, format, ap);
    va_end(ap);
    source_warnings.push_back({line, note, std::move(text.text)});
}

void forget_source_warnings() { source_warnings.clear(); }

bool source_warnings_kept() { return !source_warnings.empty(); }

SourceWarnings take_source_warnings() {
    SourceWarnings taken;
    // The swap leaves this thread's list empty for the next source.
    taken.swap(source_warnings);
    return taken;
}

void tell_source_warnings(const char* arg) { tell_source_warnings(arg, source_warnings); }

void tell_source_warnings(const char* arg, SourceWarnings& held) {
    for (const SourceWarning& w : held) {
        std::fputs(w.note ? "kolvi: note: " : "kolvi: warning: ", stderr);
        std::fprintf(stderr, "%s:%d: ", arg, w.line);
        std::fwrite(w.text.data(), 1, w.text.size(), stderr);
        std::fputc('\n', stderr);
        // Notes never become the first warning; the recorded line is the kept one, the path that
        // of the telling thread.
        if (w.note || first_warning_given.given) continue;
        first_warning_given.given = true;
        first_warning_given.text = w.text;
        first_warning_given.path = source_path;
        first_warning_given.line = w.line;
    }
    std::fflush(stderr);
    // Cleared after telling, so each warning is told once.
    held.clear();
}

void warning(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ErrorLine line;
    format_error_line_v(line, 0, nullptr, format, ap);
    va_end(ap);
    std::fputs("kolvi: warning: ", stderr);
    std::fwrite(line.text.data(), 1, line.text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // Only the process's first warning is recorded; later ones are printed only. Its line is the
    // calling thread's line_number.
    if (first_warning_given.given) return;
    first_warning_given.given = true;
    first_warning_given.text = std::move(line.text);
    first_warning_given.path = source_path;
    first_warning_given.line = line_number;
}

}  // namespace kolvi
