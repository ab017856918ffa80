// Locks as another run holds them, and runs seen waiting for one.
#pragma once

#include <string>
#include <vector>

#include "tests/support/runs.h"

namespace kolvi_test {

// Waits until the kernel's lock table shows the program waiting for a lock
// on the file at `path` (false: it ended, or `seconds` passed first). A
// program seen waiting there cannot go on until the lock is released.
bool waits_on_lock(const Started& s, const std::string& path, int seconds);
// The same, for a lock on any of the files at `paths`.
bool waits_on_lock(const Started& s, const std::vector<std::string>& paths, int seconds);

// An exclusive lock on the file `path` (opened with `flags`, created 0644
// where they say so), taken the POSIX way as a run takes its own, and
// held until released or destroyed.
class HeldLock {
public:
    HeldLock(const std::string& path, int flags);
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_;
};

}  // namespace kolvi_test
