#include "files/ahead.h"

#include "files/save_copy.h"
#include "platform/fs.h"
#include "scan/scanner.h"

namespace kolvi {

bool (*let_go_before_waiting)() = nullptr;

namespace {

// The plan this thread is converting, and the scanner's switches as they
// were before it (the run's thread plans ahead too while it waits).
thread_local constinit PlannedAhead* in_flight = nullptr;
thread_local constinit int switches_before[2] = {0, 1};

bool held_too_long(const std::string& path) { return path.size() > path_limit(); }

// What open_ahead found out of the ordinary: nothing is held.
bool give_up(PlannedAhead& a) {
    let_ahead_go(a);
    return false;
}

}  // namespace

bool open_ahead(PlannedAhead& a, const std::string& full, bool check, int raw_quotes_at_start) {
    a.clean = false;
    a.check = check;
    a.records.clear();
    a.record_text.clear();
    a.first_number = -1;
    a.active = a.total = a.legacy = 0;
    if (full.empty()) return false;
    // The name itself, never through a link; locked without waiting.
    a.target = full;
    a.fd = file_ops.open(full.c_str(), OpenFor::reading_source, 0);
    if (a.fd < 0) return false;
    if (file_ops.lock(a.fd, check ? LockFor::reading : LockFor::writing, false) != LockAnswer::taken)
        return give_up(a);
    FileInfo now;
    if (!file_ops.info(a.fd, a.info) || a.info.kind != FileInfo::regular || a.info.read_only ||
        !lookup_file(full, true, now) || !same_file(now, a.info))
        return give_up(a);
    a.save = save_name(full);
    if (held_too_long(a.save) || !lookup_file(a.save, false, a.old_save)) return give_up(a);
    if (a.old_save.kind != FileInfo::missing &&
        (a.old_save.kind != FileInfo::regular || same_file(a.old_save, a.info)))
        return give_up(a);
    a.working = working_name(full);
    a.temp = make_path(split_path(a.target), "tmp");
    if (held_too_long(a.temp)) return give_up(a);

    in_flight = &a;
    switches_before[0] = raw_quotes;
    switches_before[1] = echo_whitespace;
    in_attach_file(source_stream, a.fd, a.info.size);
    out_compare_with(output_stream, source_stream, a.fd);
    a.raw_quotes_at_start = raw_quotes = raw_quotes_at_start;
    echo_whitespace = 1;
    start_source();
    return true;
}

void ahead_record(int number, int macro, std::string_view category, std::string_view format) {
    PlannedAhead& a = *in_flight;
    a.records.push_back({number, macro, scanned_line(), a.record_text.size(), category.size(), format.size()});
    a.record_text += category;
    a.record_text += format;
}

void ahead_head(long long, long long, long long, std::string_view, std::string_view) {
    if (out_needs_file(output_stream)) ahead_differs();
}

void ahead_differs() { keep_source_error(0, "the text changes"); }

void end_ahead(PlannedAhead& a, bool converted) {
    a.clean = converted && !source_error() && out_finish_compare(output_stream) && !source_stream.cut_short;
    a.end_line = line_number;
    a.raw_quotes_at_end = raw_quotes;
    a.echo_whitespace_at_end = echo_whitespace;
    in_close(source_stream);
    out_abandon(output_stream);
    in_flight = nullptr;
    raw_quotes = switches_before[0];
    echo_whitespace = switches_before[1];
    if (!a.clean) let_ahead_go(a);
}

void let_ahead_go(PlannedAhead& a) {
    a.clean = false;
    if (a.fd >= 0) close_file(a.fd);
    a.fd = -1;
}

bool ahead_fits(const PlannedAhead& a) {
    return a.clean && a.fd >= 0 && a.raw_quotes_at_start == raw_quotes && echo_whitespace == 1;
}

}  // namespace kolvi
