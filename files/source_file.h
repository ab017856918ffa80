// The file work of one source pass: the source locked and read, and, where
// its rewritten text differs, the save copy, the temporary file that
// receives that text, and its move into the source's place.
#pragma once

#include <string>
#include <string_view>

#include "platform/fs.h"

namespace kolvi {

// How often a source is read in all when it changes each time while the
// run reads or rewrites it.
constexpr int max_source_reads = 3;

// Opens the source named `arg` (whose full path is `full`) and locks it,
// looks at its save path and its temporary file's name, and reads the
// source's first byte. A name that is a symbolic link leads to the file
// that is rewritten. With `check` nothing is ever written. A read after the
// first (`first_read` false) says nothing that the first said.
//
// A `bounded` plan keeps the source's edits only up to a bound; past it
// the commit asks for the source to be converted a second time.
void prepare_source(const char* arg, const std::string& full, bool check, bool first_read,
                    bool plan_first = false, bool bounded = false);

// What the commit of a source came to.
enum class Commit {
    done,          // carried out: the source replaced, or nothing to replace
    read_again,    // the source changed since it was read: read it again
    // The plan kept only its last edit: the run driver converts the source
    // a second time, from its start and with the counters as they were
    // there, handing nothing on (its records are the plan's), between
    // begin_second_conversion and end_second_conversion.
    convert_text,
};

// Carries out the source's plan: its records to the trace point file, and
// the rewritten text in the source's place, unless it is the same. A
// read-only source is replaced only with `replace_read_only`. A source that
// changed since it was read is never replaced: the pass is undone (its
// files and records gone) and read_again returned, for the source to be read
// again; on its `last_read` the run stops instead.
Commit replace_source(bool replace_read_only, bool last_read);

// The second conversion of a bounded plan: the scanner reads the source
// again from its first byte and the output goes to its temporary file; at
// its end the rest of the commit is carried out, as replace_source would.
void begin_second_conversion();
Commit end_second_conversion(bool replace_read_only, bool last_read);

// A run that plans every source before it writes any (`plan_first` of
// prepare_source): instead of replace_source, keeps the source's plan and
// the state it was read in, and lets the source go. A source that changed
// while it was read gives false, for it to be read again; on its
// `last_read` the run stops. What the commit would refuse (a read-only
// source without `replace_read_only`) stops the run here, with nothing
// written.
bool keep_plan(bool replace_read_only, bool last_read);

// Carries out the plans kept, in the order they were kept: each source
// opened and locked again, and replaced as replace_source would; one that
// is no longer what its plan read stops the run.
void commit_kept_plans(bool replace_read_only);

// ---- a stable run ----

// The survey of the source just converted (prepared with `plan_first`): the
// source is let go and nothing is kept but `same`, whether the rewritten
// text is the source's, and `state`, the state it was read in. False where
// the source changed while it was read, for it to be read again; on its
// `last_read` the run stops.
bool end_survey(bool last_read, bool& same, FileInfo& state);

// The conversion's sink while a source is surveyed: the rewritten text
// differs, and is dropped.
void survey_differs();

// Whether the source just prepared is in `state`, as its survey read it.
// Where not, the source is let go.
bool source_as_surveyed(const FileInfo& state);

// Whether every source whose plan is kept still is, at its name, as its plan
// read it. The plans kept go with forget_kept_plans.
bool kept_sources_unchanged();
void forget_kept_plans();

// A record of an active trace point: kept in the source's plan, and
// handed to the trace point file when the plan is carried out (a check
// compares it with the file at once).
void plan_record(int number, int macro, std::string_view category, std::string_view format);

// A trace point's head, source bytes [from, to), was written as `written`,
// from offset `written_at` of the rewritten text on, and those bytes became
// `became`. Where the text differs, the plan keeps it as an edit; a check
// reports the first such head of a source that differs from the source.
void head_written(long long from, long long to, long long written_at, std::string_view written,
                  std::string_view became);

// The rewritten text differs from the source: the output stream drops it
// from here on (a run keeps the plan's edits instead; a check looks at the
// working name a run would make).
void output_differs();

// Whether a check found a source that a run would change.
bool sources_would_change();

}  // namespace kolvi
