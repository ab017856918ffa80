#include "cli/workers.h"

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
// sources held ahead must never take a descriptor the run needs.
constexpr long descriptors_for_workers = 256;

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
    // Plans the run could not take, one after the other (a first run, or
    // numbers shifted by an edit): past a few, the workers stand back until
    // the run comes to `resume_at`, for a stretch that doubles each time.
    int misses = 0;
    int resume_at = 0;
    int stand_back = 0;
    bool stopping = false;
    const std::vector<std::string>* fulls = nullptr;
    Selection selection{};
    bool check = false;
    std::vector<std::thread> threads;
};

// Made at the start of a run with workers; never freed while a worker may
// run (a stop ends the process with them running).
Pool* pool = nullptr;

}  // namespace

void plan_ahead(PlannedAhead& a, const std::string& full, const Selection& selection, bool check) {
    source_path = full;
    line_number = 1;
    // After an ordinary token of the source before it the scanner splits
    // string literals (edition 2.2.2); where it did not, the run sees the
    // switch differ and plans the source itself.
    if (!open_ahead(a, full, check, 1)) return;
    next_number = total_count = legacy_count = 0;
    begin_prediction();
    // A plan with warnings is left to the run's thread, which tells them.
    const bool converted = !convert_source(selection, ConvertSink{ahead_record, ahead_head, ahead_differs}) &&
                           !source_warnings_kept();
    a.first_number = predicted_first();
    a.active = a.first_number < 0 ? next_number : next_number - a.first_number;
    a.total = total_count;
    a.legacy = legacy_count;
    end_ahead(a, converted);
}

namespace {

// Claims the next source for the calling thread to plan, where the window
// has one: its slot (nullptr where none).
bool may_claim(const Pool& p) {
    // While the run waits for another run, no source is held anew.
    return !ahead_paused() && p.current >= p.resume_at && p.next < p.count && p.next < p.current + p.window;
}

Slot* claim(Pool& p) {
    if (!may_claim(p)) return nullptr;
    const int index = p.next++;
    Slot& s = p.slots[static_cast<std::size_t>(index % p.window)];
    s.state = Slot::planning;
    s.index = index;
    ++p.planning;
    return &s;
}

void planned(Pool& p, Slot& s) {
    s.state = Slot::planned;
    --p.planning;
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
        Slot& s = *claim(p);
        held.unlock();
        plan_ahead(s.plan, (*p.fulls)[static_cast<std::size_t>(s.index)], p.selection, p.check);
        held.lock();
        planned(p, s);
    }
}

// The run's thread plans a source ahead while a worker is at the one it
// needs: with the run's counters, line and source put back after.
void plan_while_waiting(Pool& p, Slot& s) {
    const int counters[3] = {next_number, total_count, legacy_count};
    const int line = line_number;
    const std::string path = source_path;
    plan_ahead(s.plan, (*p.fulls)[static_cast<std::size_t>(s.index)], p.selection, p.check);
    next_number = counters[0];
    total_count = counters[1];
    legacy_count = counters[2];
    line_number = line;
    source_path = path;
}

}  // namespace

void start_workers(int jobs, const std::vector<std::string>& fulls, const Selection& selection, bool check) {
    if (jobs <= 1 || fulls.size() < 2 || !open_files_can_be_replaced || open_files_allowed() < descriptors_for_workers)
        return;
    pool = new Pool;
    Pool& p = *pool;
    p.window = 2 * jobs;
    p.stand_back = p.window;
    p.slots.resize(static_cast<std::size_t>(p.window));
    p.count = static_cast<int>(fulls.size());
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
        if (Slot* other = claim(p)) {
            held.unlock();
            plan_while_waiting(p, *other);
            held.lock();
            planned(p, *other);
            continue;
        }
        p.ready.wait(held);
    }
    return &s.plan;
}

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
