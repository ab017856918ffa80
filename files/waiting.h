// Waiting for another run: the lock on a file that another run holds.
#pragma once

#include <string>

#include "platform/fs.h"
#include "report/messages.h"

namespace kolvi {

// Takes the lock on `fd`; where another run holds it, says so (with -v)
// and waits for it. What the lock answered: 0 taken, -1 failed (errno).
inline int lock_waiting(int fd, LockFor how, const std::string& name) {
    const int held = file_ops.lock(fd, how, false);
    if (held != 1) return held;
    verbose_message("waiting for another run on %s", name.c_str());
    return file_ops.lock(fd, how, true);
}

}  // namespace kolvi
