// A check's findings: what a run would change, one line each on standard
// output, formatted here and nowhere else.
#pragma once

#include <string>
#include <string_view>

namespace kolvi {

// A source that a run would rewrite, where no head of it was told (the
// text after the last head differs, or the source ends early).
void report_source_would_change(const char* source, int line);

// The first head of a source that a run would rewrite: as the source holds
// it and as it would be written. Each is shown on one line: the whitespace
// after its last comma left out, line ends and other control characters as
// C escapes.
void report_head_would_change(const char* source, int line, std::string_view before, std::string_view after);

// The trace point file: missing, or its first record that differs (`before`
// "" where the run adds a record there, `after` "" where it removes one).
void report_records_would_be_created(const char* file);
void report_record_would_change(const char* file, int line, const std::string& before, const std::string& after);

// The last line of a check that found changes: how to make them.
void report_check_found_changes();

}  // namespace kolvi
