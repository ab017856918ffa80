// Windows side of the process services: standard streams (there, and in
// binary mode) and the console's interrupt events.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include "platform/interrupt.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/win_io.h"

namespace kolvi {

namespace {

// The handler runs on a thread of its own. It stops the run's thread
// first, so that nothing new is created or renamed while it cleans up.
enum SlotState : LONG { slot_empty, slot_creating, slot_armed };
struct Slot {
    char path[MAX_PATH] = {};
    char to[MAX_PATH] = {};  // where the file goes instead of being removed ("": removed)
    unsigned mode = 0;
    volatile LONG state = slot_empty;
};
Slot slots[interrupt_slots];

std::atomic<void (*)()> hook{nullptr};

HANDLE run_thread = nullptr;
volatile LONG pending = 0;  // the status of an interruption put off
volatile LONG child_starting = 0;
volatile LONG child = 0;

// Whether a file being created exists yet and is ours, or which child was
// started, only the run's thread can tell: it acts on the interruption
// once it knows.
bool outcome_unknown() {
    if (child_starting) return true;
    for (const Slot& s : slots)
        if (s.state == slot_creating) return true;
    return false;
}

[[noreturn]] void end_with(UINT status) {
    if (const DWORD c = static_cast<DWORD>(child); c != 0) {
        if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, c)) {
            ::TerminateProcess(h, status);
            ::WaitForSingleObject(h, 5000);
            ::CloseHandle(h);
        }
    }
    for (Slot& s : slots) {
        if (s.state != slot_armed) continue;
        if (s.to[0] == '\0') {
            ::DeleteFileA(s.path);
            continue;
        }
        ::SetFileAttributesA(s.path, FILE_ATTRIBUTE_NORMAL);  // a save copy is never read-only
        ::MoveFileExA(s.path, s.to, MOVEFILE_REPLACE_EXISTING);
    }
    if (void (*h)() = hook.load()) h();
    ::ExitProcess(status);
}

void act_on_pending() {
    if (pending == 0 || outcome_unknown()) return;
    end_with(static_cast<UINT>(pending));
}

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
    // The run's thread stands still while this thread cleans up, so that it
    // creates or renames nothing more.
    if (run_thread != nullptr) ::SuspendThread(run_thread);
    if (outcome_unknown()) {
        ::InterlockedExchange(&pending, static_cast<LONG>(status));
        if (run_thread != nullptr) ::ResumeThread(run_thread);
        for (;;) ::Sleep(INFINITE);  // the run's thread ends the process
    }
    end_with(status);
}

}  // namespace

const char* null_device = "NUL";

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::_get_osfhandle(fd) != -1) continue;
        int null = ::_open(null_device, _O_RDWR | _O_BINARY);
        if (null < 0) ::ExitProcess(exit_status_unprepared);  // no file of the run may take its number
        if (null != fd) {
            ::_dup2(null, fd);
            ::_close(null);
        }
    }
    // Standard output carries the messages byte for byte: no CR before LF.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

void catch_interrupts() {
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &run_thread,
                      THREAD_SUSPEND_RESUME, FALSE, 0);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void creating_file(InterruptSlot slot) { ::InterlockedExchange(&slots[slot].state, slot_creating); }

namespace {

void set_slot(InterruptSlot slot, const std::string& path, const std::string& to, unsigned mode) {
    Slot& s = slots[slot];
    ::InterlockedExchange(&s.state, slot_creating);
    const bool arm = !path.empty() && path.size() < sizeof s.path && to.size() < sizeof s.to;
    if (arm) {
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        std::memcpy(s.to, to.c_str(), to.size() + 1);
        s.mode = mode;
    }
    ::InterlockedExchange(&s.state, arm ? slot_armed : slot_empty);
    act_on_pending();
}

}  // namespace

void remove_on_interrupt(InterruptSlot slot, const std::string& path) { set_slot(slot, path, "", 0); }

void rename_on_interrupt(InterruptSlot slot, const std::string& path, const std::string& to, unsigned mode) {
    set_slot(slot, path, to, mode);
}

void starting_child() { ::InterlockedExchange(&child_starting, 1); }

void child_running(long id) {
    ::InterlockedExchange(&child, static_cast<LONG>(id));
    ::InterlockedExchange(&child_starting, 0);
    act_on_pending();
}

void at_interrupt(void (*h)()) { hook.store(h); }

// The handler runs on a thread of its own and stops the run's thread: a
// worker needs nothing held from it.
void hold_interrupts() {}
void release_interrupts() {}

long open_files_allowed() { return 8192; }

int usable_processors() {
    DWORD_PTR process = 0, system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return 1;
    int n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
}

}  // namespace kolvi
