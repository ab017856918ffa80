// A stop of the run from inside the file work: what the work of the run
// needs at an error is finished here, in one order, before and after the
// error line that report/ prints.
#pragma once

#include "report/messages.h"
#include "scan/scanner.h"

namespace kolvi {

// Stops the run with `error`, in this order:
//   1. the pass in flight settles, once, what must exist whatever the error
//      (its save copy); where it cannot, its own error line is printed in
//      this one's place;
//   2. the error line, at line_number;
//   3. the trace point file is finished: whole records, the earlier ones
//      numbered above the last written put back;
//   4. the pass is undone: its streams, its unfinished files (edition
//      0.0.1's temporary file keeps the text converted so far);
//   5. the process ends with exit status 2 (exit_fatally).
// Each of 1, 3 and 4 runs once, and only for what is open, and none of
// them stops the run itself: the report never begins again from inside.
[[noreturn]] void stop_run(const ErrorLine& error);

// The same with the error line formatted here: an error of the tool's own,
// one the system reported (the reason line gives the system's text for
// `error_number`), and one with a reason of the tool's own.
[[noreturn]] void stop_run_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void stop_run_system_error(int error_number, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void stop_run_because(const char* reason, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The error a source's conversion kept (convert_source), named at its line.
[[noreturn]] void stop_at_source_error(const SourceError& error);

}  // namespace kolvi
