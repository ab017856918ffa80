// Waiting for another run: a lock, a turn or a file that another run
// holds, and the bound on trying a step again where another run's file was
// in the way.
#pragma once

#include <string>

#include "files/ahead.h"
#include "platform/fs.h"
#include "report/messages.h"

namespace kolvi {

// Asks `ask(false)` (without waiting); where another run holds what is
// asked for (the answer `busy`), says so (with -v) and asks again with
// `ask(true)`, which waits for that run. Before it waits, every source
// held ahead of the run is let go (files/ahead.h), and where one was, the
// question is asked once more without waiting. Returns the last answer;
// `waited`, where given, says whether it waited.
template <class Answer, class Ask>
Answer waiting_for_another_run(const std::string& name, Answer busy, Ask ask, bool* waited = nullptr) {
    Answer answer = ask(false);
    if (answer == busy && let_go_of_sources_held_ahead()) answer = ask(false);
    if (waited != nullptr) *waited = answer == busy;
    if (answer != busy) return answer;
    verbose_message("waiting for another run on %s", name.c_str());
    return ask(true);
}

// Takes the lock on `fd`, waiting where another run holds it. False with
// errno where it failed.
inline bool lock_waiting(int fd, LockFor how, const std::string& name) {
    return waiting_for_another_run(name, LockAnswer::held,
                                   [&](bool wait) { return file_ops.lock(fd, how, wait); }) == LockAnswer::taken;
}

// How often a file of a pass is tried again where another run's file of
// that name was in the way: each wait ends with that run, so this bounds
// only a crowd of runs taking turns at one name. True while `attempt`
// (counted from 0, and counted here) may be followed by another.
constexpr int max_attempts = 100;
inline bool another_attempt(int& attempt) { return attempt++ < max_attempts; }

}  // namespace kolvi
