/*
 * Ends the run on an error: each formatting entry point builds an ErrorLine from a printf-style
 * format and hands it to stop_run. stop_run settles the pass, prints a single error line, finishes
 * the trace point file, undoes the pass and exits.
 */
#include "files/stop.h"

#include <cstdarg>

#include "files/pass.h"
#include "files/trace_point_file.h"

namespace kolvi {

void stop_run(const ErrorLine& error) {
    ErrorLine instead;
    const bool replaced = settle_pass_at_stop(instead);
    // When settling the pass failed, its own error line is printed instead, so only one line
    // appears.
    print_error_line(replaced ? instead : error);
    finish_trace_point_file_at_stop();
    undo_pass_at_stop();
    exit_fatally();
}

void stop_run_error(const char* format, ...) {
    ErrorLine line;
    va_list ap;
    va_start(ap, format);
    format_error_line_v(line, 0, nullptr, format, ap);
    va_end(ap);
    stop_run(line);
}

void stop_run_system_error(int error_number, const char* format, ...) {
    ErrorLine line;
    va_list ap;
    va_start(ap, format);
    format_error_line_v(line, error_number, nullptr, format, ap);
    va_end(ap);
    stop_run(line);
}

void stop_run_because(const char* reason, const char* format, ...) {
    ErrorLine line;
    va_list ap;
    va_start(ap, format);
    format_error_line_v(line, 0, reason, format, ap);
    va_end(ap);
    stop_run(line);
}

void stop_at_source_error(const SourceError& error) {
    // Set before stop_run so the printed error names the source line the conversion kept.
    line_number = error.line;
    stop_run(error.error);
}

}  // namespace kolvi
