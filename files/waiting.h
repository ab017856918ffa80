// Waiting for another run: the lock on a file that another run holds.
#pragma once

#include <string>

#include "platform/fs.h"
#include "report/messages.h"

namespace kolvi {

// Takes the lock on `fd`; where another run holds it, says so (with -v)
// and waits for it. True when taken; false with errno where it failed.
inline bool lock_waiting(int fd, LockFor how, const std::string& name) {
    const LockAnswer answer = file_ops.lock(fd, how, false);
    if (answer != LockAnswer::held) return answer == LockAnswer::taken;
    verbose_message("waiting for another run on %s", name.c_str());
    return file_ops.lock(fd, how, true) == LockAnswer::taken;
}

}  // namespace kolvi
