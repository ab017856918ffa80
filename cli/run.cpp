#include "cli/run.h"

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/settings.h"
#include "cli/workers.h"
#include "convert/convert.h"
#include "files/overlaps.h"
#include "files/source_file.h"
#include "files/stop.h"
#include "files/trace_point_file.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "report/messages.h"

namespace kolvi {

// What the conversion reads of the settings.
static Selection selection_of(const Settings& s) {
    return {.minlvl = s.minlvl,
            .maxlvl = s.maxlvl,
            .categs = s.categs,
            .presnum = s.presnum,
            .leglvl = s.leglvl,
            .legcat = s.legcat};
}

// What a run meets before it writes, met by a check too: a trace point
// file that would be made where there is no folder for it (a name in a
// folder that does not exist, or a link into one).
static void refuse_missing_folder(const std::string& tp_fname) {
    std::string full, final;
    FileInfo file, folder;
    if (!full_path(tp_fname, full) || !final_path(full, final) || !lookup_file(final, false, file) ||
        file.kind != FileInfo::missing)
        return;  // what cannot be looked at is reported where the file is opened
    errno = 0;
    if (!lookup_file(folder_of(final), true, folder) || folder.kind == FileInfo::directory) return;
    // The reason the system gives where the file is opened: a part of the
    // path that is no folder, or none there.
    const int error = folder.kind == FileInfo::missing && errno != ENOTDIR ? ENOENT : ENOTDIR;
    fatal_system_error(error, "cannot open trace point file %s", full.c_str());
}

namespace {

// The counters as a source's conversion begins, which a second conversion
// and a read again begin with.
struct SourceStart {
    int numbers[3];
} source_start;

void put_counters_back() {
    next_number = source_start.numbers[0];
    total_count = source_start.numbers[1];
    legacy_count = source_start.numbers[2];
}

void hand_on_no_record(int, int, std::string_view, std::string_view) {}
void no_file_to_give() {}

// Carries out the plan of the source just converted. A plan that kept only
// its last edit has the source converted a second time, straight into its
// temporary file: the same numbers, and nothing handed on (its records are
// the plan's already).
Commit commit(const Selection& selection, bool last) {
    Commit done = replace_source(settings.modro, last);
    if (done != Commit::convert_text) return done;
    put_counters_back();
    begin_second_conversion();
    if (const std::optional<SourceError> error =
            convert_source(selection, ConvertSink{hand_on_no_record, nullptr, no_file_to_give}))
        stop_at_source_error(*error);
    return end_second_conversion(settings.modro, last);
}

// Whether the plan a worker made of a source is the one the run would make
// now: clean, begun with the scanner's switches as they are, its first
// number the run's next (where it has an active trace point), and no count
// past the largest number.
bool fits(const PlannedAhead& a) {
    return ahead_fits(a) && (a.first_number < 0 || a.first_number == next_number) &&
           a.total <= INT_MAX - total_count && a.legacy <= INT_MAX - legacy_count;
}

void process_source(const char* arg, const std::string& full, const Selection& selection, PlannedAhead* ahead) {
    line_number = 1;
    if (ahead != nullptr && fits(*ahead)) {
        // Planned ahead, and as the run would plan it: taken as it stands.
        source_path = full;
        source_start = {{next_number, total_count, legacy_count}};
        next_number += ahead->active;
        total_count += ahead->total;
        legacy_count += ahead->legacy;
        commit_planned_ahead(*ahead, arg, full, settings.modro);
        plan_taken(true);
        return;
    }
    if (ahead != nullptr) {
        let_ahead_go(*ahead);
        plan_taken(false);
    }
    if (full.empty()) {
        source_path = arg;
        stop_run_error("path %s is too long", arg);
    }
    source_path = full;
    // A source that changed while it was read or rewritten is read again
    // from its start, with the counters as they were before it. Edition
    // 0.0.1 keeps the text converted so far at a stop, so its plans keep
    // every edit, as does a run that plans every source first.
    source_start = {{next_number, total_count, legacy_count}};
    const bool bounded = !settings.plan_first && edition->fatal_removes_temp;
    for (int read = 1;; ++read) {
        prepare_source(arg, full, settings.check, read == 1, settings.plan_first, bounded);
        // The plan: the source read and converted, nothing written; its
        // records and edits are kept, a check tells of the first head that
        // differs. An error in the source stops the run, at its line. Then
        // the commit.
        if (const std::optional<SourceError> error =
                convert_source(selection, ConvertSink{plan_record, head_written, output_differs}))
            stop_at_source_error(*error);
        const bool last = read == max_source_reads;
        if (settings.plan_first ? keep_plan(settings.modro, last) : commit(selection, last) == Commit::done) return;
        line_number = 1;
        put_counters_back();
    }
}

}  // namespace

int run(int argc, const char* const* argv, const Edition& chosen) {
    prepare_process();
    catch_interrupts();
    edition = &chosen;
    // Nothing of a source yet: an error line names none.
    source_path.clear();
    line_number = 0;
    read_settings(argc, argv);
    const Settings& s = settings;
    // The sources' full paths, once: "" where a name does not fit.
    std::vector<std::string> fulls(static_cast<std::size_t>(argc - s.first_src));
    for (int i = s.first_src; i < argc; ++i)
        if (!full_path(argv[i], fulls[static_cast<std::size_t>(i - s.first_src)]))
            fulls[static_cast<std::size_t>(i - s.first_src)].clear();
    refuse_overlaps(argc - s.first_src, argv + s.first_src, fulls.data(), s.tp_fname, s.mfname);
    if (s.check) refuse_missing_folder(s.tp_fname);
    next_number = total_count = open_trace_point_file(s.tp_fname, s.mfname, s.check, s.plan_first);
    legacy_count = 0;
    const Selection selection = selection_of(s);
    // Workers plan the sources ahead of this thread; a run that plans
    // every source first plans them here.
    if (!s.plan_first) start_workers(s.jobs, fulls, selection, s.check);
    for (int i = s.first_src; i < argc; ++i) {
        const int index = i - s.first_src;
        process_source(argv[i], fulls[static_cast<std::size_t>(index)], selection, planned_ahead(index));
        if (edition->barrier > 0 && next_number >= edition->barrier) verbose_message("%s", edition->barrier_notice);
    }
    stop_workers();
    // A run that plans first writes the sources once every one is planned,
    // and only then makes a trace point file that was missing: an error
    // there names no source, as at the file's open.
    if (s.plan_first) {
        source_path.clear();
        line_number = 0;
        trace_point_commit_begins();
        commit_kept_plans(s.modro);
    }
    const bool records_would_change = close_trace_point_file();
    verbose_message(
        "%d legacy trace points converted\n       %d trace points active\n       %d trace points inactive\n"
        "       %d total trace points processed\n",
        legacy_count, next_number, total_count - next_number, total_count);
    if (s.check && (records_would_change || sources_would_change())) return exit_changes;
    return exit_complete;
}

}  // namespace kolvi
