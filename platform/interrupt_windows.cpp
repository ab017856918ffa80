// Windows side of the process services: standard streams and the
// console's interrupt events.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include "platform/interrupt.h"

#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/win_io.h"

namespace kolvi {

namespace {

// The handler runs on a thread of its own. It stops the run's thread
// first, so that nothing new is created or renamed while it cleans up.
struct Slot {
    char path[MAX_PATH] = {};
    volatile LONG armed = 0;
};
Slot slots[interrupt_slots];

volatile LONG truncate_fd = -1;
const std::atomic<long long>* volatile truncate_length = nullptr;
HANDLE run_thread = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    UINT status;
    switch (event) {
    case CTRL_C_EVENT: status = 130; break;      // 128 + SIGINT
    case CTRL_BREAK_EVENT: status = 131; break;  // 128 + SIGQUIT
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: status = 129; break;  // 128 + SIGHUP
    default: return FALSE;
    }
    if (run_thread != nullptr) ::SuspendThread(run_thread);
    for (Slot& s : slots)
        if (s.armed) ::DeleteFileA(s.path);
    const int fd = truncate_fd;
    const std::atomic<long long>* length = truncate_length;
    if (fd >= 0 && length != nullptr) {
        FILE_END_OF_FILE_INFO end;
        end.EndOfFile.QuadPart = length->load();
        if (end.EndOfFile.QuadPart >= 0)
            ::SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end);
    }
    ::ExitProcess(status);
    return TRUE;
}

}  // namespace

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::_get_osfhandle(fd) != -1) continue;
        int null = ::_open("NUL", _O_RDWR | _O_BINARY);
        if (null >= 0 && null != fd) {
            ::_dup2(null, fd);
            ::_close(null);
        }
    }
}

void catch_interrupts() {
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &run_thread,
                      THREAD_SUSPEND_RESUME, FALSE, 0);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void remove_on_interrupt(InterruptSlot slot, const std::string& path) {
    Slot& s = slots[slot];
    ::InterlockedExchange(&s.armed, 0);
    if (path.empty() || path.size() >= sizeof s.path) return;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    ::InterlockedExchange(&s.armed, 1);
}

void truncate_on_interrupt(int fd, const std::atomic<long long>* length) {
    ::InterlockedExchange(&truncate_fd, -1);
    truncate_length = length;
    ::InterlockedExchange(&truncate_fd, fd);
}

}  // namespace kolvi
