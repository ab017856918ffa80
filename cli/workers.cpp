#include "cli/workers.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "platform/interrupt.h"
#include "report/messages.h"

namespace kolvi {

namespace {

// Fewer descriptors than this, and the run plans on its own thread: the
// sources held ahead, and the files written for them, must never take a
// descriptor the run needs.
constexpr long descriptors_for_workers = 256;

// The sources in flight: a few more than the threads, so that a worker
// that finds the window full has several to plan once it wakes.
int window_for(int jobs) { return 2 * jobs + 8; }

struct Slot {
    enum State { free, planning, planned };
    State state = free;
    int index = -1;
    PlannedAhead plan;
};

// The window: slot i % window holds source i, for the sources from the
// run's (`current`) up to current + window - 1. A worker takes the next
// source nobody took (`next`); the run takes the one it comes to where no
// worker did.
struct Pool {
    std::mutex lock;
    std::condition_variable work;   // a source to take, or the end
    std::condition_variable ready;  // a slot planned
    std::vector<Slot> slots;
    int window = 0;
    int count = 0;
    int next = 0;
    int current = 0;
    int planning = 0;  // slots a worker is at
    // The first numbers of the sources, as far as the plans tell them: each
    // source's is the one before it plus that one's active trace points. A
    // plan that could only count (its source carried no numbers to predict
    // from, or the wrong ones) gives the count, and is planned again once
    // its own first number is known, before the run comes to it.
    std::vector<int> counts;  // each source's active trace points (-1: not known)
    std::vector<int> bases;   // each source's first number, known for 0 to `known`
    int known = 0;
    // Plans the run could not take, one after the other (a first run, or
    // numbers shifted by an edit): past a few, the workers stand back until
    // the run comes to `resume_at`, for a stretch that doubles each time.
    int misses = 0;
    int resume_at = 0;
    int stand_back = 0;
    bool stopping = false;
    bool survey = false;  // a stable run's survey: nothing numbered
    const std::vector<std::string>* fulls = nullptr;
    Selection selection{};
    bool check = false;
    std::vector<std::thread> threads;
};

// Made at the start of a run with workers; never freed while a worker may
// run (a stop ends the process with them running).
Pool* pool = nullptr;

}  // namespace

void plan_ahead(PlannedAhead& a, const std::string& full, const Selection& selection, bool check, int base) {
    source_path = full;
    line_number = 1;
    a.clean = a.counted = false;
    a.base = base;
    // After an ordinary token of the source before it the scanner splits
    // string literals (edition 2.2.2); where it did not, the run sees the
    // switch differ and plans the source itself.
    if (!open_ahead(a, full, check, 1)) return;
    total_count = legacy_count = 0;
    next_number = base < 0 ? 0 : base;
    if (base < 0) begin_prediction();
    const bool converted = !convert_source(
        selection, ConvertSink{ahead_record, ahead_head, ahead_differs, nullptr, nullptr, ahead_numbered});
    if (base < 0) {
        a.first_number = predicted_first();
        a.active = a.first_number < 0 ? 0 : next_number - (a.first_number == 0 ? 1 : a.first_number);
    }
    else {
        a.active = next_number - base;
        a.first_number = a.active > 0 ? base : -1;
    }
    a.total = total_count;
    a.legacy = legacy_count;
    // Its warnings go with the plan: the run's thread tells them, in order.
    a.warnings = take_source_warnings();
    end_ahead(a, converted);
}

void survey_ahead(PlannedAhead& a, const std::string& full, const Selection& selection, bool check) {
    source_path = full;
    line_number = 1;
    a.clean = a.counted = false;
    a.base = -1;
    a.survey = true;
    if (!open_ahead(a, full, check, 1)) return;
    next_number = total_count = legacy_count = 0;
    const bool converted = !convert_source(
        selection, ConvertSink{ahead_record, nullptr, ahead_differs, ahead_carried, ahead_preserved});
    a.active = next_number;
    a.total = total_count;
    a.legacy = legacy_count;
    a.warnings = take_source_warnings();
    end_ahead(a, converted);
}

namespace {

Slot& slot_of(Pool& p, int index) { return p.slots[static_cast<std::size_t>(index % p.window)]; }

// The first number of source `index`, where the plans tell it (-1: not yet).
int base_of(const Pool& p, int index) { return index <= p.known ? p.bases[static_cast<std::size_t>(index)] : -1; }

// The sources whose first numbers the counts now tell. None past the
// largest number: the run plans those itself.
void count_on(Pool& p) {
    if (p.known < 0) return;  // the first source's own number not known yet
    while (p.known < p.count) {
        const std::size_t k = static_cast<std::size_t>(p.known);
        if (p.counts[k] < 0 || p.bases[k] > INT_MAX - p.counts[k]) return;
        p.bases[k + 1] = p.bases[k] + p.counts[k];
        ++p.known;
    }
}

// Whether the plan of a source, made from a predicted first number, is
// not the run's now that its first number `base` is known: it could only
// count, or the number it took from its source is not the source's own
// (the sources before it gained or lost trace points).
bool predicted_wrong(const PlannedAhead& a, int base) {
    return a.counted && a.base < 0 && (!a.clean || (a.first_number >= 0 && a.first_number != base));
}

// A source the run has not come to whose plan predicted its first number
// wrong, now that the number is known (-1: none).
int to_plan_again(const Pool& p) {
    if (p.survey) return -1;
    for (int i = p.current + 1; i < p.next && i <= p.known; ++i) {
        const Slot& s = p.slots[static_cast<std::size_t>(i % p.window)];
        if (s.index == i && s.state == Slot::planned && predicted_wrong(s.plan, base_of(p, i))) return i;
    }
    return -1;
}

// Whether the calling thread may claim a source to plan: one to plan
// again, or the next source nobody took, where the window has it. A plan
// of a source whose first number is not known yet may only count (a first
// run), and is made again once it is: wasted work, but done while the
// other threads are busy; leaving such sources to wait for their numbers
// made a first run slower.
bool may_claim(const Pool& p) {
    // While the run waits for another run, no source is held anew.
    if (ahead_paused() || p.current < p.resume_at) return false;
    return (p.next < p.count && p.next < p.current + p.window) || to_plan_again(p) >= 0;
}

// A source claimed to plan: its slot, the number to plan it from (-1:
// predicted), and whether its plan predicted its number wrong and is made
// again now.
struct Claim {
    Slot* slot = nullptr;
    int base = -1;
    bool again = false;
};

// Claims a source for the calling thread to plan (no slot where none).
Claim claim(Pool& p) {
    if (!may_claim(p)) return {};
    int index = to_plan_again(p);
    const bool again = index >= 0;
    if (!again) index = p.next++;
    Slot& s = slot_of(p, index);
    s.state = Slot::planning;
    s.index = index;
    ++p.planning;
    return {&s, base_of(p, index), again};
}

// The source claimed planned, or surveyed, on the calling thread. A plan
// that predicted its number wrong is renumbered where it can be, else
// planned again.
void plan_in_slot(Pool& p, const Claim& c) {
    Slot& s = *c.slot;
    const std::string& full = (*p.fulls)[static_cast<std::size_t>(s.index)];
    if (p.survey) survey_ahead(s.plan, full, p.selection, p.check);
    else {
        s.plan.survey = false;
        if (c.again && renumber_ahead(s.plan, c.base)) return;
        plan_ahead(s.plan, full, p.selection, p.check, c.base);
    }
}

void planned(Pool& p, Slot& s) {
    s.state = Slot::planned;
    --p.planning;
    // Counted: the sources after it may be numbered.
    if (s.plan.counted && p.counts[static_cast<std::size_t>(s.index)] < 0) {
        p.counts[static_cast<std::size_t>(s.index)] = s.plan.active;
        const int before = p.known;
        count_on(p);
        if (p.known > before) p.work.notify_all();
    }
    p.ready.notify_all();
}

void work() {
    Pool& p = *pool;
    std::unique_lock<std::mutex> held(p.lock);
    for (;;) {
        p.work.wait(held, [&] {
            return p.stopping || may_claim(p);
        });
        if (p.stopping) return;
        // The run may pause the plans ahead meanwhile, under a lock of its own.
        const Claim c = claim(p);
        if (c.slot == nullptr) continue;
        held.unlock();
        plan_in_slot(p, c);
        held.lock();
        planned(p, *c.slot);
    }
}

// The run's thread plans a source ahead while a worker is at the one it
// needs: with the run's counters, line and source put back after.
void plan_while_waiting(Pool& p, const Claim& c) {
    const int counters[3] = {next_number, total_count, legacy_count};
    const int line = line_number;
    const std::string path = source_path;
    plan_in_slot(p, c);
    next_number = counters[0];
    total_count = counters[1];
    legacy_count = counters[2];
    line_number = line;
    source_path = path;
}

}  // namespace

void start_workers(int jobs, const std::vector<std::string>& fulls, const Selection& selection, bool check,
                   int first_number, bool survey) {
    if (jobs <= 1 || fulls.size() < 2 || !open_files_can_be_replaced ||
        open_files_allowed() < std::max<long>(descriptors_for_workers, 2L * window_for(jobs) + 64))
        return;
    pool = new Pool;
    Pool& p = *pool;
    p.window = window_for(jobs);
    p.stand_back = p.window;
    p.slots.resize(static_cast<std::size_t>(p.window));
    p.count = static_cast<int>(fulls.size());
    p.counts.assign(fulls.size(), -1);
    p.bases.assign(fulls.size() + 1, -1);
    p.bases[0] = first_number;
    p.known = first_number >= 0 ? 0 : -1;
    p.survey = survey;
    p.fulls = &fulls;
    p.selection = selection;
    p.check = check;
    // Interruptions come to the run's thread alone.
    hold_interrupts();
    for (int i = 1; i < jobs; ++i) {
        try {
            p.threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer workers: the run goes on with those it has
        }
    }
    release_interrupts();
}

PlannedAhead* planned_ahead(int index) {
    if (pool == nullptr) return nullptr;
    Pool& p = *pool;
    std::unique_lock<std::mutex> held(p.lock);
    p.current = index;
    resume_ahead();
    // A worker is woken only where it can take a source: a run whose
    // workers stand back makes no call for them.
    if (may_claim(p)) p.work.notify_one();
    if (index >= p.next) {
        p.next = index + 1;  // nobody took it: the run's own
        return nullptr;
    }
    Slot& s = p.slots[static_cast<std::size_t>(index % p.window)];
    while (s.state != Slot::planned || s.index != index) {
        if (const Claim other = claim(p); other.slot != nullptr) {
            held.unlock();
            plan_while_waiting(p, other);
            held.lock();
            planned(p, *other.slot);
            continue;
        }
        p.ready.wait(held);
    }
    // A plan that predicted its first number wrong, whose number is known
    // now that the run is at it: renumbered here, where no worker renumbers
    // it (to_plan_again passes the run's source by), rather than planned
    // again by the run.
    const int base = base_of(p, index);
    if (!p.survey && base >= 0 && predicted_wrong(s.plan, base)) {
        held.unlock();
        renumber_ahead(s.plan, base);
        held.lock();
    }
    return &s.plan;
}

void ahead_done(int index, int next) {
    if (pool == nullptr) return;
    Pool& p = *pool;
    std::lock_guard<std::mutex> held(p.lock);
    const std::size_t k = static_cast<std::size_t>(index) + 1;
    if (index < p.known && p.bases[k] == next) return;
    // The run's own count: what the plans counted after it is counted on
    // from this number (a source that changed under a plan counts anew).
    p.bases[k] = next;
    p.known = index + 1;
    count_on(p);
    p.work.notify_all();
}

void first_number_known(int first) { ahead_done(-1, first); }

void plan_taken(bool taken) {
    if (pool == nullptr) return;
    Pool& p = *pool;
    std::lock_guard<std::mutex> held(p.lock);
    constexpr int misses_before_standing_back = 3;
    constexpr int longest_stand_back = 1024;
    if (taken) {
        p.misses = 0;
        p.stand_back = p.window;
        return;
    }
    if (++p.misses < misses_before_standing_back) return;
    p.misses = 0;
    p.resume_at = p.current + 1 + p.stand_back;
    if (p.stand_back < longest_stand_back) p.stand_back *= 2;
}

void stop_workers() {
    if (pool == nullptr) return;
    {
        std::lock_guard<std::mutex> held(pool->lock);
        pool->stopping = true;
    }
    pool->work.notify_all();
    for (std::thread& t : pool->threads) t.join();
    for (Slot& s : pool->slots) let_ahead_go(s.plan);
    delete pool;
    pool = nullptr;
}

}  // namespace kolvi
