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
#include "files/stable_numbers.h"
#include "files/stop.h"
#include "files/trace_point_file.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "report/findings.h"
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
// now: clean (the same text, or every edit kept), begun with the scanner's
// switches as they are, its first number the run's next (where it has an
// active trace point), and no count past the largest number.
bool fits(const PlannedAhead& a) {
    return ahead_fits(a) && (a.first_number < 0 || a.first_number == next_number) &&
           a.total <= INT_MAX - total_count && a.legacy <= INT_MAX - legacy_count;
}

// A plan made ahead taken: the source is the run's, and what its
// conversion counted is counted.
void count_taken_plan(const std::string& full, const PlannedAhead& a) {
    source_path = full;
    source_start = {{next_number, total_count, legacy_count}};
    next_number += a.active;
    total_count += a.total;
    legacy_count += a.legacy;
}

// The source is the run's own to read: a plan made ahead that it does not
// take goes; its path must fit; the counters as it begins are kept, for a
// read again.
void own_source(PlannedAhead* ahead, const char* arg, const std::string& full) {
    if (ahead != nullptr) {
        let_ahead_go(*ahead);
        plan_taken(false);
    }
    if (full.empty()) {
        source_path = arg;
        stop_run_error("path %s is too long", arg);
    }
    source_path = full;
    source_start = {{next_number, total_count, legacy_count}};
}

void process_source(int index, const char* arg, const std::string& full, const Selection& selection,
                    PlannedAhead* ahead) {
    line_number = 1;
    bool told = false;  // the verbose lines of the source
    if (ahead != nullptr && fits(*ahead)) {
        // Planned ahead, and as the run would plan it: taken as it stands,
        // unless the source changed since.
        count_taken_plan(full, *ahead);
        const bool taken = commit_planned_ahead(*ahead, arg, full, settings.modro);
        plan_taken(taken);
        if (taken) {
            tell_source_warnings(arg, ahead->warnings);
            return;
        }
        ahead->warnings.clear();
        put_counters_back();
        line_number = 1;
        told = true;
        ahead = nullptr;  // its source is the run's now
    }
    // A source that changed while it was read or rewritten is read again
    // from its start, with the counters as they were before it. Edition
    // 0.0.1 keeps the text converted so far at a stop, so its plans keep
    // every edit, as does a run that plans every source first.
    own_source(ahead, arg, full);
    const bool bounded = !settings.plan_first && edition->fatal_removes_temp;
    for (int read = 1;; ++read) {
        prepare_source(arg, full, settings.check, read == 1 && !told, settings.plan_first, bounded);
        // The plan: the source read and converted, nothing written; its
        // records and edits are kept, a check tells of the first head that
        // differs. An error in the source stops the run, at its line. Then
        // the commit.
        if (const std::optional<SourceError> error =
                convert_source(selection, ConvertSink{plan_record, head_written, output_differs})) {
            tell_source_warnings(arg);
            stop_at_source_error(*error);
        }
        // The next source's first number, for the workers, before the
        // commit's file work.
        ahead_done(index, next_number);
        const bool last = read == max_source_reads;
        if (settings.plan_first ? keep_plan(settings.modro, last) : commit(selection, last) == Commit::done) {
            tell_source_warnings(arg);
            return;
        }
        line_number = 1;
        put_counters_back();
    }
}

// A strict run stops at the first warning once every source is planned,
// before anything is written: at the source and line the warning was
// about (none for one about the command line).
void stop_at_first_warning() {
    const FirstWarning& first = first_warning();
    // A strict check's findings, held while it planned, show where it
    // passes.
    release_output(!settings.strict || !first.given);
    if (!settings.strict || !first.given) return;
    source_path = first.path;
    line_number = first.line;
    stop_run_error("%s", first.text.c_str());
}

// ---- a stable run ----

// The survey of source `index`: the numbers its trace points carry and their
// records, and whether its text would stay as it is with them. Nothing is
// kept of the text, nothing written.
struct Survey {
    FileInfo state;
    bool same = false;
};

// The warnings each source's latest survey kept: told, in source order,
// once the run knows the text it plans (or as it stops), so that a source
// surveyed again tells those of its text as planned, once.
struct SurveyWarnings {
    const char* const* names;
    const std::vector<std::string>& fulls;
    std::vector<SourceWarnings> held;
};

void tell_survey_warnings(SurveyWarnings& w, std::size_t upto) {
    for (std::size_t i = 0; i < upto; ++i) {
        source_path = w.fulls[i];
        tell_source_warnings(w.names[i], w.held[i]);
    }
}

Survey survey_source(std::size_t index, const char* arg, const std::string& full, const Selection& selection,
                     bool first_read, SurveyWarnings& warnings) {
    line_number = 1;
    // Surveyed by a worker: taken where it fits, as a plan is.
    PlannedAhead* a = planned_ahead(static_cast<int>(index));
    if (a != nullptr && fits(*a)) {
        count_taken_plan(full, *a);
        Survey survey;
        warnings.held[index] = std::move(a->warnings);
        take_survey_ahead(index, *a, full, first_read, settings.check, survey.state, survey.same);
        plan_taken(true);
        return survey;
    }
    own_source(a, arg, full);
    for (int read = 1;; ++read) {
        survey_begins(index, full);
        prepare_source(arg, full, settings.check, first_read && read == 1, true);
        if (const std::optional<SourceError> error = convert_source(
                selection, ConvertSink{surveyed_record, nullptr, survey_differs, surveyed_number, surveyed_preserved})) {
            tell_survey_warnings(warnings, index);
            source_path = full;
            tell_source_warnings(arg);
            stop_at_source_error(*error);
        }
        Survey survey;
        if (end_survey(read == max_source_reads, survey.same, survey.state)) {
            warnings.held[index] = take_source_warnings();
            return survey;
        }
        line_number = 1;
        put_counters_back();
    }
}

// Source `index` converted with the numbers given: a check tells what
// would change, a run keeps its plan. False where the source is no longer
// what its survey read.
bool convert_with_numbers(std::size_t index, const char* arg, const std::string& full, const Selection& selection,
                          const Survey& survey, bool last) {
    source_path = full;
    line_number = 1;
    prepare_source(arg, full, settings.check, false, !settings.check);
    if (!source_as_surveyed(survey.state)) return false;
    numbering_begins(index);
    if (const std::optional<SourceError> error = convert_source(
            selection, ConvertSink{hand_on_no_record, head_written, output_differs, planned_number, nullptr}))
        stop_at_source_error(*error);
    if (settings.check) return replace_source(settings.modro, true) == Commit::done;
    return keep_plan(settings.modro, last);
}

// A stable run: every source surveyed, the numbers given, every source that
// changes planned with them; then, and only if no source changed meanwhile
// (else all of it again, up to max_source_reads times), the trace point
// file replaced whole and the sources committed. Whether a check finds
// that the trace point file would change.
bool run_stable(int argc, const char* const* argv, const std::vector<std::string>& fulls, const Selection& selection) {
    const Settings& s = settings;
    const std::size_t count = static_cast<std::size_t>(argc - s.first_src);
    begin_stable_numbers(read_stable_history(s.tp_fname, s.mfname, s.check));
    const SourceStart start = {{1, 1, 0}};
    std::vector<Survey> surveys(count);
    SurveyWarnings warnings{argv + s.first_src, fulls, std::vector<SourceWarnings>(count)};
    for (int attempt = 1;; ++attempt) {
        const bool last = attempt == max_source_reads;
        source_start = start;
        put_counters_back();
        forget_survey();
        forget_kept_plans();
        // The sources surveyed on the workers too; the few that change are
        // planned with their numbers on this thread.
        start_workers(s.jobs, fulls, selection, s.check, 0, true);
        for (std::size_t i = 0; i < count; ++i)
            surveys[i] =
                survey_source(i, argv[s.first_src + static_cast<int>(i)], fulls[i], selection, attempt == 1, warnings);
        stop_workers();
        give_stable_numbers();
        // The counters are the survey's: a conversion with the numbers
        // counts nothing again.
        const SourceStart surveyed = {{next_number, total_count, legacy_count}};
        bool unchanged = true;
        for (std::size_t i = 0; i < count && unchanged; ++i) {
            if (surveys[i].same && source_keeps_numbers(i)) continue;
            unchanged = convert_with_numbers(i, argv[s.first_src + static_cast<int>(i)], fulls[i], selection,
                                             surveys[i], last);
            if (!unchanged && (last || s.check)) {
                tell_survey_warnings(warnings, count);
                source_path = fulls[i];
                line_number = 1;
                stop_run_error("source changed during the run");
            }
        }
        source_start = surveyed;
        put_counters_back();
        if (!unchanged) continue;
        const std::string text = stable_trace_point_text();
        if (!s.check && !kept_sources_unchanged()) {
            if (!last) continue;
            tell_survey_warnings(warnings, count);
            source_path.clear();
            line_number = 0;
            stop_run_error("source changed during the run");
        }
        tell_survey_warnings(warnings, count);
        stop_at_first_warning();
        source_path.clear();
        line_number = 0;
        bool records_would_change = false;
        if (s.check) {
            records_would_change = replace_trace_point_file(text);
        } else {
            replace_trace_point_file(text);
            commit_kept_plans(s.modro);
        }
        close_stable_trace_point_file();
        return records_would_change;
    }
}

// A run's status: a check that found changes says so last and has status
// exit_changes.
int check_result(bool records_would_change) {
    if (!settings.check || (!records_would_change && !sources_would_change())) return exit_complete;
    report_check_found_changes();
    return exit_changes;
}

}  // namespace

int run(int argc, const char* const* argv, const Edition& chosen) {
    prepare_process();
    catch_interrupts();
    forget_open_folders();  // an earlier run's, in this process
    edition = &chosen;
    // Nothing of a source yet: an error line names none.
    source_path.clear();
    line_number = 0;
    read_settings(argc, argv);
    const Settings& s = settings;
    if (s.check && s.strict) hold_output();
    argc = s.argc;  // the source lists read
    argv = s.argv.data();
    // The sources' full paths, once: "" where a name does not fit.
    std::vector<std::string> fulls(static_cast<std::size_t>(argc - s.first_src));
    for (int i = s.first_src; i < argc; ++i)
        if (!full_path(argv[i], fulls[static_cast<std::size_t>(i - s.first_src)]))
            fulls[static_cast<std::size_t>(i - s.first_src)].clear();
    // Workers plan the sources ahead of this thread (a run that plans every
    // source first plans them here). They start before the names of the
    // run are compared and the trace point file is opened: they only read,
    // lock without waiting and write nothing a name leads to, and whatever
    // stops the run here ends them with it. They number from the first
    // number once it is known; until then their plans predict it.
    const Selection selection = selection_of(s);
    const bool ahead = !s.stable && !s.plan_first;
    if (ahead) start_workers(s.jobs, fulls, selection, s.check, -1);
    refuse_overlaps(argc - s.first_src, argv + s.first_src, fulls.data(), s.tp_fname, s.mfname, s.stable);
    if (s.check) refuse_missing_folder(s.tp_fname);
    if (s.stable) {
        const bool records_would_change = run_stable(argc, argv, fulls, selection);
        verbose_message(
            "%d legacy trace points converted\n       %d trace points active\n       %d trace points inactive\n"
            "       %d total trace points processed\n",
            legacy_count, next_number, total_count - next_number, total_count);
        report_stable_numbers();
        return check_result(records_would_change);
    }
    next_number = total_count = open_trace_point_file(s.tp_fname, s.mfname, s.check, s.plan_first);
    legacy_count = 0;
    if (ahead) first_number_known(next_number);
    for (int i = s.first_src; i < argc; ++i) {
        const int index = i - s.first_src;
        process_source(index, argv[i], fulls[static_cast<std::size_t>(index)], selection, planned_ahead(index));
        ahead_done(index, next_number);
        if (edition->barrier > 0 && next_number >= edition->barrier) verbose_message("%s", edition->barrier_notice);
    }
    stop_workers();
    stop_at_first_warning();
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
    return check_result(records_would_change);
}

}  // namespace kolvi
