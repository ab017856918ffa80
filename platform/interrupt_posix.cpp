// POSIX side of the process services: standard streams and signals.
#include "platform/interrupt.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kolvi {

namespace {

// A slot's path is written while the slot is disarmed, so that the handler
// never reads a path half written. The handler runs on the thread it
// interrupts, between two steps of it.
enum SlotState : int { slot_empty, slot_creating, slot_armed };
struct Slot {
    char path[PATH_MAX] = {};
    char to[PATH_MAX] = {};  // where the file goes instead of being removed ("": removed)
    mode_t mode = 0;         // with `to`: the bits it gets first (0: left)
    volatile std::sig_atomic_t state = slot_empty;
};
Slot slots[interrupt_slots];
volatile std::sig_atomic_t pending = 0;  // a signal put off while a file or child is made
volatile std::sig_atomic_t child_starting = 0;
volatile pid_t child = 0;

std::atomic<void (*)()> hook{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

const int caught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Removes the run's unfinished files, calls the hook (the trace point file
// cut back to its last whole record), and ends the process by `sig`.
[[noreturn]] void end_by(int sig) {
    if (const pid_t c = child; c > 0) {
        ::kill(c, SIGKILL);
        while (::waitpid(c, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (Slot& s : slots) {
        if (s.state != slot_armed) continue;
        if (s.to[0] == '\0') {
            ::unlink(s.path);
            continue;
        }
        if (s.mode != 0) (void)::chmod(s.path, s.mode);
        (void)::rename(s.path, s.to);
    }
    if (void (*h)() = hook.load()) h();
    // End by the same signal: its default action, delivered as soon as the
    // handler lets it through. The other caught signals stay blocked.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    ::raise(sig);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::_exit(128 + sig);  // not reached
}

// Whether a file being created exists yet and is ours, or which child a
// command started, only the run can tell: it acts on the signal once it
// knows.
bool outcome_unknown() {
    if (child_starting) return true;
    for (const Slot& s : slots)
        if (s.state == slot_creating) return true;
    return false;
}

void on_interrupt(int sig) {
    if (outcome_unknown()) {
        pending = sig;
        return;
    }
    end_by(sig);
}

// Carries out a signal that came while the outcome of a step was unknown.
void act_on_pending() {
    if (pending == 0 || outcome_unknown()) return;
    sigset_t caught_set;
    sigemptyset(&caught_set);
    for (int sig : caught) sigaddset(&caught_set, sig);
    ::sigprocmask(SIG_BLOCK, &caught_set, nullptr);
    end_by(pending);
}

}  // namespace

const char* null_device = "/dev/null";

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor: this one. Where the null device cannot
        // be opened, the reading end of a pipe without a writer takes its
        // place: it reads as empty, and writing to it fails, so the messages
        // are lost, as they would be on the null device.
        int made = ::open(null_device, O_RDWR);
        if (made < 0) {
            int ends[2];
            if (::pipe(ends) == 0) {
                made = ends[0];
                ::close(ends[1]);
            }
        }
        if (made != fd) {
            // Nothing can take the descriptor's place: no file of the run
            // may take its number either.
            ::_exit(exit_status_unprepared);
        }
    }
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);
    ::sigaction(SIGXFSZ, &ign, nullptr);
}

void catch_interrupts() {
    struct sigaction act = {};
    act.sa_handler = on_interrupt;
    sigemptyset(&act.sa_mask);
    for (int sig : caught) sigaddset(&act.sa_mask, sig);
    for (int sig : caught) {
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &act, nullptr);
    }
}

void creating_file(InterruptSlot slot) { slots[slot].state = slot_creating; }

namespace {

void set_slot(InterruptSlot slot, const std::string& path, const std::string& to, unsigned mode) {
    Slot& s = slots[slot];
    s.state = slot_creating;  // while the paths are written
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const bool arm = !path.empty() && path.size() < sizeof s.path && to.size() < sizeof s.to;
    if (arm) {
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        std::memcpy(s.to, to.c_str(), to.size() + 1);
        s.mode = static_cast<mode_t>(mode);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.state = arm ? slot_armed : slot_empty;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    act_on_pending();
}

}  // namespace

void remove_on_interrupt(InterruptSlot slot, const std::string& path) { set_slot(slot, path, "", 0); }

void rename_on_interrupt(InterruptSlot slot, const std::string& path, const std::string& to, unsigned mode) {
    set_slot(slot, path, to, mode);
}

void starting_child() { child_starting = 1; }

void child_running(long id) {
    child = static_cast<pid_t>(id);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    child_starting = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    act_on_pending();
}

void at_interrupt(void (*h)()) { hook.store(h); }

namespace {

void mask_interrupts(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : caught) sigaddset(&set, sig);
    ::pthread_sigmask(how, &set, nullptr);
}

}  // namespace

void hold_interrupts() { mask_interrupts(SIG_BLOCK); }
void release_interrupts() { mask_interrupts(SIG_UNBLOCK); }

long open_files_allowed() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > LONG_MAX ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

int usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace kolvi
