// Stable numbers: a trace point keeps the number it carries, and the trace
// point file is the history of every number given. Each source is surveyed
// first (the numbers its trace points carry, and their records); once all
// are, the numbers are given in numbering order (sources in command-line
// order, text order within), and each source is converted again with them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "files/ahead.h"
#include "files/trace_point_file.h"
#include "platform/fs.h"

namespace kolvi {

// The history the numbers are given against (read_stable_history), and a
// survey begun afresh: nothing of any source surveyed yet.
void begin_stable_numbers(std::vector<MergeRecord> history);
void forget_survey();

// Source `index` (its full path `full`) is surveyed, from its first trace
// point: anything surveyed of it before goes.
void survey_begins(std::size_t index, const std::string& full);

// The conversion's sink while a source is surveyed: an active trace
// point's number is the one it carries (0: none), its record is kept; an
// inactive one that keeps its arguments (-pn) is told with its number.
int surveyed_number(int carried);
void surveyed_record(int number, int macro, std::string_view category, std::string_view format);
void surveyed_preserved(int carried);
// The survey a worker made of source `index` (survey_ahead), taken as the
// run's own: the `-v` lines where it is the source's first read, its trace
// points and the numbers its inactive ones keep, the line and the
// scanner's switches as it ended; the source let go. Its state as read, and
// whether its text stays as it is, for the conversion with the numbers.
void take_survey_ahead(std::size_t index, PlannedAhead& a, const std::string& full, bool first_read, bool check,
                       FileInfo& state, bool& same);

// Gives every active trace point surveyed its number. A number that would
// pass the largest stops the run at that trace point's source and line.
void give_stable_numbers();

// Whether every active trace point of source `index` keeps the number it
// carries.
bool source_keeps_numbers(std::size_t index);

// The conversion of source `index` with the numbers given: planned_number
// is the sink's number, trace point by trace point.
void numbering_begins(std::size_t index);
int planned_number(int carried);

// The trace point file the numbers given make, whole: the overflow record,
// then ascending by number the record of every number an active trace point
// holds, and the first record of every other number of the history.
std::string stable_trace_point_text();

// The -v line: how many numbers were kept and given, and how many records
// of the history were kept for numbers that no source holds.
void report_stable_numbers();

}  // namespace kolvi
