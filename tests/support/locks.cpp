#include "tests/support/locks.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace kolvi_test {

// Whether /proc/locks shows the process `pid` waiting for a lock on the
// file with inode `inode` (a line "N: -> FLOCK ADVISORY WRITE pid
// maj:min:inode ...").
static bool shown_waiting(int pid, unsigned long long inode) {
    std::ifstream locks("/proc/locks");
    // Built by appending pieces: g++ 12 at -O3 sees a false overlap otherwise.
    std::string who(1, ' '), what(1, ':');
    who.append(std::to_string(pid)).push_back(' ');
    what.append(std::to_string(inode)).push_back(' ');
    for (std::string line; std::getline(locks, line);)
        if (line.find(" -> ") != std::string::npos && line.find(who) != std::string::npos &&
            line.find(what) != std::string::npos)
            return true;
    return false;
}

bool waits_on_lock(const Started& s, const std::string& path, int seconds) {
    return waits_on_lock(s, std::vector<std::string>{path}, seconds);
}

bool waits_on_lock(const Started& s, const std::vector<std::string>& paths, int seconds) {
    std::vector<unsigned long long> inodes;
    for (const auto& path : paths) inodes.push_back(stamp(path).inode);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The run says it waits just before it asks for the lock, so this only
    // spans those few instructions; the kernel tells no one when a process
    // starts to wait, so its lock table is looked at until it shows it.
    for (;;) {
        for (unsigned long long inode : inodes)
            if (shown_waiting(s.pid, inode)) return true;
        if (!still_running(s) || std::chrono::steady_clock::now() >= end) return false;
        ::sched_yield();
    }
}

HeldLock::HeldLock(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) release();
}

void HeldLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace kolvi_test
