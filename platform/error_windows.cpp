// Windows side of error reporting: errno from the system's errors, and the
// system's own words for the reason line.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include "platform/fs.h"
#include "platform/win_io.h"

#include <cerrno>
#include <cstring>
#include <windows.h>

namespace kolvi {

// An error the mapping has no errno of its own for is told in the system's
// own words: errno becomes this value, which nothing else sets, and the
// system's error is kept for error_text. Any other errno (an EIO the tool
// set itself, say) never takes the words of an earlier, unrelated error.
constexpr int in_system_words = 0x4B56;
static DWORD last_system_error = 0;

void set_errno_from_last_error() {
    last_system_error = ::GetLastError();
    switch (last_system_error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        errno = EACCES;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_TOO_MANY_OPEN_FILES:
        errno = EMFILE;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
        errno = ENAMETOOLONG;
        break;
    case ERROR_DIRECTORY:
        errno = ENOTDIR;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        errno = ENOMEM;
        break;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
        errno = EINVAL;
        break;
    default:
        errno = in_system_words;
        break;
    }
}

std::string error_text(int error_number) {
    // The system's own words where it gave them for this error.
    if (error_number == in_system_words) {
        char text[512];
        DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   last_system_error, 0, text, sizeof text, nullptr);
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
        if (n > 0) return std::string(text, n);
        return std::strerror(EIO);
    }
    return std::strerror(error_number);
}

}  // namespace kolvi
