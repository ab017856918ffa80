// POSIX side of the process services: standard streams and signals.
#include "platform/interrupt.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kolvi {

namespace {

// A slot's path is written while the slot is disarmed, so that the handler
// never reads a path half written. The handler runs on the thread it
// interrupts, between two steps of it.
struct Slot {
    char path[PATH_MAX] = {};
    volatile std::sig_atomic_t armed = 0;
};
Slot slots[interrupt_slots];

volatile std::sig_atomic_t truncate_fd = -1;
const std::atomic<long long>* volatile truncate_length = nullptr;

const int caught[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_interrupt(int sig) {
    const int saved = errno;
    for (Slot& s : slots)
        if (s.armed) ::unlink(s.path);
    const int fd = truncate_fd;
    const std::atomic<long long>* length = truncate_length;
    if (fd >= 0 && length != nullptr) {
        const long long n = length->load();
        if (n >= 0) (void)::ftruncate(fd, static_cast<off_t>(n));
    }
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
    errno = saved;  // not reached
}

}  // namespace

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor: this one.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) ::close(null);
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

void remove_on_interrupt(InterruptSlot slot, const std::string& path) {
    Slot& s = slots[slot];
    s.armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (path.empty() || path.size() >= sizeof s.path) return;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    s.armed = 1;
}

void truncate_on_interrupt(int fd, const std::atomic<long long>* length) {
    truncate_fd = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    truncate_length = length;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    truncate_fd = fd;
}

}  // namespace kolvi
