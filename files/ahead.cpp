#include "files/ahead.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "files/save_copy.h"
#include "platform/fs.h"
#include "report/edition.h"
#include "report/messages.h"
#include "scan/scanner.h"
#include "scan/streams.h"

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
    if (a.prewritten_fd >= 0) close_file(a.prewritten_fd);  // without a name: it goes
    a.prewritten_fd = -1;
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

// Whether a plan from a known first number writes its rewritten text as it
// goes, where it comes to differ: a run's plan (not a check's) of edition
// 2.2.2, whose stops remove the temporary file.
bool writes_ahead(const PlannedAhead& a) { return a.base >= 0 && !a.check && edition->fatal_removes_temp; }

bool open_locked_ahead(PlannedAhead& a, const std::string& full, bool check, int raw_quotes_at_start);
void forget_plan(PlannedAhead& a, bool check);
void attach_ahead(PlannedAhead& a, int raw_quotes_at_start);

}  // namespace

bool open_ahead(PlannedAhead& a, const std::string& full, bool check, int raw_quotes_at_start) {
    bool still_held = false;
    {
        std::lock_guard<std::mutex> g(holding.lock);
        if (holding.paused) return false;
        ++holding.begun;
        // A source a plan that only counted still holds (held since, unless
        // let go): planned again as it is held, looked at as it was.
        if (a.fd >= 0) {
            holding.held.erase(std::remove(holding.held.begin(), holding.held.end(), &a), holding.held.end());
            still_held = true;
        }
    }
    if (still_held) {
        forget_plan(a, check);
        attach_ahead(a, raw_quotes_at_start);
        return true;
    }
    if (open_locked_ahead(a, full, check, raw_quotes_at_start)) return true;
    std::lock_guard<std::mutex> g(holding.lock);
    plan_done();
    return false;
}

namespace {

// What a plan knew of its source's text goes.
void forget_plan(PlannedAhead& a, bool check) {
    a.clean = a.counted = false;
    a.check = check;
    a.records.clear();
    a.record_text.clear();
    a.warnings.clear();
    a.preserved.clear();
    a.changes = a.edits_full = false;
    if (a.prewritten_fd >= 0) close_file(a.prewritten_fd);
    a.prewritten_fd = -1;
    a.edits.clear();
    a.edit_text.clear();
    a.numbers.clear();
    a.next_head_numbered = false;
    a.out_end = a.out_size = 0;
    a.first_number = -1;
    a.active = a.total = a.legacy = 0;
}

// The held source attached to this thread's streams, its scanner started.
void attach_ahead(PlannedAhead& a, int raw_quotes_at_start) {
    in_flight = &a;
    switches_before[0] = raw_quotes;
    switches_before[1] = echo_whitespace;
    in_attach_file(source_stream, a.fd, a.info.size);
    out_compare_with(output_stream, source_stream, a.fd);
    a.raw_quotes_at_start = raw_quotes = raw_quotes_at_start;
    echo_whitespace = 1;
    start_source();
}

bool open_locked_ahead(PlannedAhead& a, const std::string& full, bool check, int raw_quotes_at_start) {
    forget_plan(a, check);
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
    attach_ahead(a, raw_quotes_at_start);
    return true;
}

}  // namespace

void ahead_record(int number, int macro, std::string_view category, std::string_view format) {
    PlannedAhead& a = *in_flight;
    a.records.push_back({number, macro, scanned_line(), a.record_text.size(), category.size(), format.size()});
    a.record_text += category;
    a.record_text += format;
}

void ahead_numbered(std::size_t at, std::size_t size) {
    PlannedAhead& a = *in_flight;
    a.next_head = {at, size};
    a.next_head_numbered = true;
}

void ahead_head(long long from, long long to, long long written_at, std::string_view written,
                std::string_view became) {
    // As the run's own plan keeps a head (head_written): where the stream
    // no longer compares, or the head did not take the place of as many
    // bytes at their offset; not where the text is written already. A plan
    // that predicts keeps every active head, for its numbers.
    ahead_differs();
    PlannedAhead& a = *in_flight;
    const bool numbered = a.base < 0 && a.next_head_numbered;
    a.next_head_numbered = false;
    const bool same_place = written_at == from && static_cast<long long>(became.size()) == to - from;
    if ((output_stream.mode == OutMode::comparing && same_place && !numbered) || a.check || a.edits_full ||
        a.prewritten_fd >= 0)
        return;
    if (numbered)  // the head's text ends what its bytes became
        a.numbers.push_back({a.edit_text.size() + became.size() - written.size() + a.next_head.at, a.next_head.size});
    a.edits.push_back({from, to, a.edit_text.size(), became.size()});
    a.edit_text += became;
    a.out_end = written_at + static_cast<long long>(became.size());
    if (a.edits.size() * sizeof(Edit) + a.edit_text.size() + a.numbers.size() * sizeof(PlannedAhead::HeadNumber) >
        edits_kept_up_to) {
        // The run converts such a source itself, a second time at its commit.
        a.edits_full = true;
        std::vector<Edit>().swap(a.edits);
        std::string().swap(a.edit_text);
        std::vector<PlannedAhead::HeadNumber>().swap(a.numbers);
    }
}

void ahead_differs() {
    if (!out_needs_file(output_stream)) return;
    PlannedAhead& a = *in_flight;
    a.changes = true;
    // The text from here on goes into a file without a name, which the run
    // names and renames at the commit; where there is none, it is dropped
    // and the edits are kept.
    if (writes_ahead(a)) a.prewritten_fd = file_ops.create_unnamed(a.temp.c_str(), a.info.mode & 0777);
    out_give_file(output_stream, a.prewritten_fd);
}

namespace {

// The rewritten text of a plan whose edits are kept, streamed into `to`
// from the source the plan holds: its bytes between the edits, read a
// buffer at a time, and the edits' texts. `differs`: some edit's text is
// not the bytes it stands for. `size` receives the text's length. False
// where a read comes short or a write fails.
class EditedText {
  public:
    EditedText(const PlannedAhead& a, int to) : a_(a), to_(to) {
        in_.resize(buffer_size);
        out_.reserve(buffer_size);
    }

    bool write(bool& differs, long long& size) {
        differs = false;
        long long at = 0;
        for (const Edit& e : a_.edits) {
            const std::string_view text(a_.edit_text.data() + e.text_at, e.text_size);
            if (!source(at, e.from, [&](std::string_view bytes) { return put(bytes); })) return false;
            std::size_t compared = 0;
            if (!source(e.from, e.to, [&](std::string_view bytes) {
                    if (compared + bytes.size() > text.size() || text.substr(compared, bytes.size()) != bytes)
                        differs = true;
                    compared += bytes.size();
                    return true;
                }))
                return false;
            if (compared != text.size()) differs = true;
            if (!put(text)) return false;
            at = e.to;
        }
        if (!source(at, a_.info.size, [&](std::string_view bytes) { return put(bytes); }) || !flush()) return false;
        size = written_;
        return true;
    }

  private:
    static constexpr std::size_t buffer_size = 64 * 1024;

    // The source's bytes [from, to), a piece at a time, to `each`.
    template <class Each>
    bool source(long long from, long long to, Each each) {
        while (from < to) {
            if (from < in_at_ || from >= in_at_ + in_length_) {
                const long long want = std::min<long long>(buffer_size, a_.info.size - from);
                std::size_t got = 0;
                if (want <= 0 || !file_ops.read_at(a_.fd, in_.data(), static_cast<std::size_t>(want), from, got) ||
                    static_cast<long long>(got) != want)
                    return false;
                in_at_ = from;
                in_length_ = want;
            }
            const long long end = std::min(to, in_at_ + in_length_);
            if (!each(std::string_view(in_.data() + (from - in_at_), static_cast<std::size_t>(end - from))))
                return false;
            from = end;
        }
        return true;
    }

    bool put(std::string_view bytes) {
        if (out_.size() + bytes.size() > buffer_size && !flush()) return false;
        if (bytes.size() >= buffer_size) return put_now(bytes);
        out_.append(bytes);
        return true;
    }
    bool flush() {
        const bool ok = put_now(out_);
        out_.clear();
        return ok;
    }
    bool put_now(std::string_view bytes) {
        std::size_t done = 0;
        if (!bytes.empty() && !file_ops.write(to_, bytes.data(), bytes.size(), done)) return false;
        written_ += static_cast<long long>(bytes.size());
        return true;
    }

    const PlannedAhead& a_;
    int to_;
    std::string in_, out_;
    long long in_at_ = 0, in_length_ = 0, written_ = 0;
};

// The edits and records of a plan that predicted its number, numbered from
// `base` on: the n-th active trace point gets base + n. (Where the edits
// end in the text no longer matters: renumber_ahead writes the text whole
// or keeps none of it.)
void renumber(PlannedAhead& a, int base) {
    std::string text;
    text.reserve(a.edit_text.size() + 8 * a.numbers.size());
    std::size_t n = 0;
    for (Edit& e : a.edits) {
        const std::size_t end = e.text_at + e.text_size, begins = text.size();
        std::size_t at = e.text_at;
        for (; n < a.numbers.size() && a.numbers[n].at < end; ++n) {
            const PlannedAhead::HeadNumber& h = a.numbers[n];
            text.append(a.edit_text, at, h.at - at);
            char digits[16];
            const auto made = std::to_chars(digits, digits + sizeof digits, base + static_cast<int>(n));
            text.append(digits, made.ptr);
            at = h.at + h.size;
        }
        text.append(a.edit_text, at, end - at);
        e.text_at = begins;
        e.text_size = text.size() - begins;
    }
    a.edit_text.swap(text);
    for (std::size_t i = 0; i < a.records.size(); ++i) a.records[i].number = base + static_cast<int>(i);
    a.numbers.clear();
}

}  // namespace

bool renumber_ahead(PlannedAhead& a, int base) {
    // Only a run's plan of edition 2.2.2 writes ahead; every active trace
    // point's head and record must be at hand, and the numbers must stay
    // below the largest, where the run would stop.
    if (!a.counted || a.base >= 0 || a.survey || a.check || a.edits_full || !edition->fatal_removes_temp ||
        base < 0 || a.numbers.size() != static_cast<std::size_t>(a.active) ||
        a.records.size() != static_cast<std::size_t>(a.active) || static_cast<long long>(base) + a.active > INT_MAX)
        return false;
    {
        std::lock_guard<std::mutex> g(holding.lock);
        if (holding.paused || a.fd < 0) return false;
        ++holding.begun;
        holding.held.erase(std::remove(holding.held.begin(), holding.held.end(), &a), holding.held.end());
    }
    renumber(a, base);
    a.base = base;
    a.first_number = a.active > 0 ? base : -1;
    bool written = true;
    a.changes = false;
    a.out_size = a.info.size;
    if (!a.edits.empty()) {
        // The text whole in a file without a name, as a plan from `base`
        // writes it (where the system makes none, the source is planned
        // again); where it is the source's own, nothing.
        a.prewritten_fd = file_ops.create_unnamed(a.temp.c_str(), a.info.mode & 0777);
        written = a.prewritten_fd >= 0;
        if (written) {
            EditedText text(a, a.prewritten_fd);
            long long size = 0;
            written = text.write(a.changes, size) &&
                      (!a.changes || file_ops.set_permissions(a.prewritten_fd, a.info, a.fd));
            if (written) a.out_size = size;
            if (!a.changes || !written) {
                close_file(a.prewritten_fd);
                a.prewritten_fd = -1;
            }
        }
    }
    // Written whole, or the same text: the edits are not needed.
    a.edits.clear();
    a.edit_text.clear();
    a.clean = written;
    std::lock_guard<std::mutex> g(holding.lock);
    if (!a.clean || holding.paused) let_go_locked(a);
    else holding.held.push_back(&a);
    plan_done();
    return a.clean;
}

int ahead_carried(int carried) { return carried; }

void ahead_preserved(int carried) {
    if (carried > 0) in_flight->preserved.push_back(carried);
}

void end_ahead(PlannedAhead& a, bool converted) {
    bool whole = converted && !source_failed() && !source_stream.cut_short;
    // A survey's source must be as it was locked once it is read, as the
    // run's own survey makes sure (a writer that takes no lock).
    FileInfo now;
    if (a.survey && whole)
        whole = file_ops.info(a.fd, now) && same_file(now, a.info) && now.size == a.info.size &&
                now.modified == a.info.modified && now.status_changed == a.info.status_changed;
    // A text that is a strict prefix of the source differs too ("TRACE" for
    // "TRACE_RESET" at its end): its edits carry it, as in the run's plan.
    if (!a.changes && !out_finish_compare(output_stream)) a.changes = true;
    bool written = true;
    if (a.prewritten_fd >= 0) {
        // The text whole in the file, which keeps its descriptor; then the
        // source's permissions, as the commit would give them.
        out_drain(output_stream);
        written = output_stream.error == 0;
        a.out_size = out_position(output_stream);
        out_attach(output_stream, -1);
        written = written && whole && file_ops.set_permissions(a.prewritten_fd, a.info, a.fd);
    }
    else a.out_size = out_position(output_stream);
    a.counted = whole;
    a.clean = whole && written &&
              (a.survey || (a.first_number != 0 &&
                            (!a.changes || (writes_ahead(a) && (a.prewritten_fd >= 0 || !a.edits_full)))));
    a.end_line = line_number;
    a.raw_quotes_at_end = raw_quotes;
    a.echo_whitespace_at_end = echo_whitespace;
    in_close(source_stream);
    out_abandon(output_stream);
    in_flight = nullptr;
    raw_quotes = switches_before[0];
    echo_whitespace = switches_before[1];
    std::lock_guard<std::mutex> g(holding.lock);
    // A run that waits for another run meanwhile holds nothing ahead. A
    // plan that only counted keeps its source for its second plan.
    const bool planned_again = a.counted && a.base < 0 && !a.survey;
    if ((!a.clean && !planned_again) || holding.paused) let_go_locked(a);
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
