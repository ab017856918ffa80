// A source planned ahead, on a worker thread, while the run is busy with
// the sources before it: opened and locked without waiting, read and
// converted with the numbers it carries, and nothing written, printed or
// stopped. Where the plan is clean (the text stays as it is) and its
// numbers are the ones the run has reached, the run takes it as the plan
// of an unchanged source; anything else, and the run plans the source
// itself, the usual way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/plan.h"
#include "platform/fs.h"
#include "report/messages.h"

namespace kolvi {

struct PlannedAhead {
    // The run may take it: planned whole, without an error or a warning,
    // numbered as the run would number it where it begins with `first_number`;
    // its text the same, or, planned from a known first number, with every
    // edit kept.
    bool clean = false;
    // Converted whole without an error: `active` counts its active trace
    // points, whatever numbers they got (a plan that could only count).
    bool counted = false;
    // The number it was planned from (-1: the one its first active trace
    // point carries, predicted).
    int base = -1;
    // A stable run's survey: each active trace point numbered with what it
    // carries, its record kept (with that number), and the numbers of the
    // inactive ones that keep their arguments (-pn); whether the text
    // changes is all that is kept of it.
    bool survey = false;
    std::vector<int> preserved;
    // The source, open and locked (-1: let go), as the pass would hold it.
    int fd = -1;
    bool check = false;
    FileInfo info, old_save;
    std::string target, save, working, temp;
    // Its records, every one, and their categories and formats.
    std::vector<PlannedRecord> records;
    std::string record_text;
    // The warnings its conversion kept, which the run's thread tells where
    // it takes the plan.
    SourceWarnings warnings;
    // Where the text changes: its edits (only in a plan from a known first
    // number), where the last one ends in the rewritten text, and that
    // text's length. `edits_full`: past edits_kept_up_to, none kept.
    bool changes = false;
    bool edits_full = false;
    // Where the text changes in a plan from a known first number, and the
    // system makes files without a name: the rewritten text, written whole
    // into such a file beside the source, with the source's permissions,
    // held on this descriptor (-1: none); its edits are not kept then.
    int prewritten_fd = -1;
    std::vector<Edit> edits;
    std::string edit_text;
    long long out_end = 0, out_size = 0;
    // A plan that predicts its first number (base -1) keeps its edits too,
    // every active head among them, and where each head's number stands in
    // edit_text: so that it can be renumbered once its first number is known
    // (renumber_ahead), without reading the source's text again.
    struct HeadNumber {
        std::size_t at = 0, size = 0;  // in edit_text
    };
    std::vector<HeadNumber> numbers;
    HeadNumber next_head{};      // the head about to be handed on, if numbered
    bool next_head_numbered = false;
    // The number its first active trace point carries (-1: it has none; 0:
    // predicted, but it carried none), and what the conversion counted: the
    // active, all and the legacy trace points.
    int first_number = -1;
    int active = 0, total = 0, legacy = 0;
    int end_line = 0;  // line_number at its end
    // The scanner's switches the plan began with and ended with.
    int raw_quotes_at_start = 0, raw_quotes_at_end = 0, echo_whitespace_at_end = 1;
};

// ---- on the worker ----

// Opens the source `full` (named `arg`), locks it without waiting, and
// looks at its names as prepare_source does; then attaches this thread's
// streams to it and starts its scanner, with raw_quotes as given. False
// where anything is out of the ordinary (a link, a lock held, a read-only
// source, a save path that is neither missing nor a plain file, a name too
// long, any failure): nothing is held then, and the run plans it itself.
bool open_ahead(PlannedAhead& a, const std::string& full, bool check, int raw_quotes_at_start);
// The sink of a conversion planned ahead (ConvertSink): the records kept;
// where the text differs, the output dropped and, in a plan from a known
// first number, the edits kept, as the run's own plan keeps them.
void ahead_record(int number, int macro, std::string_view category, std::string_view format);
void ahead_head(long long from, long long to, long long written_at, std::string_view written,
                std::string_view became);
void ahead_differs();
void ahead_numbered(std::size_t at, std::size_t size);
// The same for a survey: the number carried, and an inactive trace point's.
int ahead_carried(int carried);
void ahead_preserved(int carried);
// A plan from a predicted first number (numbered from what its first
// active trace point carried, or from 1 where it carried none) whose number
// is not the source's, renumbered from `base` now that its first number is
// known: its edits and records get the numbers from `base` on, and where
// its text then differs from the source it is written into a file without
// a name, from the source the plan still holds and the edits, as a plan
// from `base` writes it. False where it cannot be (no edits kept, a check,
// a number past the largest, the source let go, a read or write that
// fails, the run waiting for another run): the source is then planned
// again from `base`.
bool renumber_ahead(PlannedAhead& a, int base);

// The conversion ended (`converted`: without an error): the plan is
// counted where the source was read whole, and clean where it may be taken
// (above). The scanner's switches are as open_ahead found them again.
void end_ahead(PlannedAhead& a, bool converted);
// Lets the source go (its lock with it).
void let_ahead_go(PlannedAhead& a);

// ---- on the run's thread ----

// Whether the run may take the plan where it stands: clean, and begun with
// the scanner's switches as they are now.
bool ahead_fits(const PlannedAhead& a);
// Takes the plan as the pass over the source: what prepare_source, the
// conversion and replace_source do for it (the verbose lines, the records
// to the trace point file, the save copy, the temporary file and the
// rename where the text changes, the lock let go), with the source held
// since the worker locked it. line_number ends as the conversion left it,
// the scanner's switches too. False where the source changed since the
// worker read it: nothing of the plan counts, and the run reads the source
// again itself.
bool commit_planned_ahead(PlannedAhead& a, const char* arg, const std::string& full, bool replace_read_only);

// The run takes the plan `a` as its pass: its source is the pass's now.
void take_ahead(PlannedAhead& a);

// Before the run waits for another run (a lock, a file another run holds):
// no plan ahead begins from now on (ahead_paused) until the run comes to
// its next source (resume_ahead), the plans begun are waited for, and every
// source held ahead goes; else two runs could wait for each other. True
// where one went, for the question to be asked again at once.
bool let_go_of_sources_held_ahead();
bool ahead_paused();
void resume_ahead();

}  // namespace kolvi
