// Copying a file's bytes through a buffer, over the file table: shared by
// both systems.
#include <cerrno>

#include "platform/fs.h"

namespace kolvi {

namespace {
char buf[1 << 16];  // the bytes on their way, kept from one copy to the next
}  // namespace

bool copy_through_buffer(int from, long long offset, int to, long long count) {
    while (count != 0) {
        std::size_t want = sizeof buf;
        if (count > 0 && static_cast<long long>(want) > count) want = static_cast<std::size_t>(count);
        std::size_t n = 0, written = 0;
        if (!file_ops.read_at(from, buf, want, offset, n)) return false;
        if (n == 0) {
            if (count < 0) return true;  // the end, expected only when copying all
            errno = EIO;                 // the file is shorter than it was
            return false;
        }
        if (!file_ops.write(to, buf, n, written)) return false;
        offset += static_cast<long long>(n);
        if (count > 0) count -= static_cast<long long>(n);
    }
    return true;
}

}  // namespace kolvi
