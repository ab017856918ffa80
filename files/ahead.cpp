#include "files/ahead.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "files/save_copy.h"
#include "platform/fs.h"
#include "scan/scanner.h"

namespace kolvi {

namespace {

// The sources held ahead, as the run's waits see them: while the run waits
// for another run, no plan ahead begins (`paused`), and every source held
// by a plan ahead that is complete goes, once the plans begun are.
struct Holding {
    std::mutex lock;
    std::condition_variable settled;  // a plan begun is complete
    int begun = 0;                    // plans between open_ahead and end_ahead
    bool paused = false;
    std::vector<PlannedAhead*> held;  // complete and clean, their source held
};
// Never freed: a stop ends the process while workers may still run.
Holding& holding = *new Holding;

// Lets the source of `a` go; `holding.lock` held.
void let_go_locked(PlannedAhead& a) {
    a.clean = false;
    if (a.fd >= 0) close_file(a.fd);
    a.fd = -1;
    holding.held.erase(std::remove(holding.held.begin(), holding.held.end(), &a), holding.held.end());
}

void plan_done() {
    --holding.begun;
    holding.settled.notify_all();
}

// The plan this thread is converting, and the scanner's switches as they
// were before it (the run's thread plans ahead too while it waits).
thread_local constinit PlannedAhead* in_flight = nullptr;
thread_local constinit int switches_before[2] = {0, 1};

bool held_too_long(const std::string& path) { return path.size() > path_limit(); }

// What open_ahead found out of the ordinary: nothing is held.
bool give_up(PlannedAhead& a) {
    a.clean = false;
    if (a.fd >= 0) close_file(a.fd);
    a.fd = -1;
    return false;
}

bool open_locked_ahead(PlannedAhead& a, const std::string& full, bool check, int raw_quotes_at_start);

}  // namespace

bool open_ahead(PlannedAhead& a, const std::string& full, bool check, int raw_quotes_at_start) {
    {
        std::lock_guard<std::mutex> g(holding.lock);
        if (holding.paused) return false;
        ++holding.begun;
    }
    if (open_locked_ahead(a, full, check, raw_quotes_at_start)) return true;
    std::lock_guard<std::mutex> g(holding.lock);
    plan_done();
    return false;
}

namespace {

bool open_locked_ahead(PlannedAhead& a, const std::string& full, bool check, int raw_quotes_at_start) {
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

}  // namespace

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
    a.clean = converted && !source_failed() && out_finish_compare(output_stream) && !source_stream.cut_short;
    a.end_line = line_number;
    a.raw_quotes_at_end = raw_quotes;
    a.echo_whitespace_at_end = echo_whitespace;
    in_close(source_stream);
    out_abandon(output_stream);
    in_flight = nullptr;
    raw_quotes = switches_before[0];
    echo_whitespace = switches_before[1];
    std::lock_guard<std::mutex> g(holding.lock);
    // A run that waits for another run meanwhile holds nothing ahead.
    if (!a.clean || holding.paused) let_go_locked(a);
    else holding.held.push_back(&a);
    plan_done();
}

void let_ahead_go(PlannedAhead& a) {
    std::lock_guard<std::mutex> g(holding.lock);
    let_go_locked(a);
}

void take_ahead(PlannedAhead& a) {
    std::lock_guard<std::mutex> g(holding.lock);
    holding.held.erase(std::remove(holding.held.begin(), holding.held.end(), &a), holding.held.end());
}

bool let_go_of_sources_held_ahead() {
    std::unique_lock<std::mutex> g(holding.lock);
    holding.paused = true;
    holding.settled.wait(g, [] { return holding.begun == 0; });
    const bool any = !holding.held.empty();
    while (!holding.held.empty()) let_go_locked(*holding.held.back());
    return any;
}

bool ahead_paused() {
    std::lock_guard<std::mutex> g(holding.lock);
    return holding.paused;
}

void resume_ahead() {
    std::lock_guard<std::mutex> g(holding.lock);
    holding.paused = false;
}

bool ahead_fits(const PlannedAhead& a) {
    return a.clean && a.fd >= 0 && a.raw_quotes_at_start == raw_quotes && echo_whitespace == 1;
}

}  // namespace kolvi
