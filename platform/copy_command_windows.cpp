// Windows side of the copy command (the table's copy_by_command): copy run
// by cmd.exe in an environment of its own, counted only when the new file
// holds exactly the source's bytes, and started again when it did not.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/win_io.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <windows.h>

namespace kolvi {

namespace {

bool file_attributes(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
    return ::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

// Whether two open files hold the same bytes, read with the system's own
// operations.
char buf_a[1 << 16], buf_b[1 << 16];  // the two files' bytes, kept from one copy to the next

bool same_contents(int fa, int fb) {
    FileInfo ia, ib;
    bool same = system_ops.info(fa, ia) && system_ops.info(fb, ib) && ia.size == ib.size;
    for (long long offset = 0; same;) {
        std::size_t na = 0, nb = 0;
        same = system_ops.read_at(fa, buf_a, sizeof buf_a, offset, na) &&
               system_ops.read_at(fb, buf_b, sizeof buf_b, offset, nb) && na == nb &&
               std::memcmp(buf_a, buf_b, na) == 0;
        if (na == 0) break;
        offset += static_cast<long long>(na);
    }
    return same;
}

// The whole environment of the command processor that makes a copy: the
// variable KOLVI/COPY with both names, quoted, and the processor's own
// dynamic names (CD, DATE, ERRORLEVEL, ...) defined as themselves, in the
// order of names. Nothing a name may hold refers to anything else: no file
// name holds a '/', so no name can refer to KOLVI/COPY, and a %CD% in a name
// finds only "%CD%". That matters where the command processor reads the
// text it has put in once more for variables (Wine's does).
std::string copy_environment(const std::string& from, const std::string& to) {
    static const char* const names[] = {"CD",         "CMDCMDLINE",            "CMDEXTVERSION", "COMSPEC", "DATE",
                                        "ERRORLEVEL", "HIGHESTNUMANODENUMBER", "KOLVI/COPY",    "RANDOM",  "TIME"};
    std::string block;
    for (const char* name : names) {
        block.append(name).push_back('=');
        if (std::strcmp(name, "KOLVI/COPY") == 0)
            block.append("\"").append(from).append("\" \"").append(to).append("\"");
        else
            block.append("%").append(name).append("%");
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

// The new file `to` is open on `to_fd`, which the run created and holds
// without letting anyone rename or remove it: the name leads to that file
// while the command runs.
bool copy_by_command_processor(const std::string& from, int from_fd, const std::string& to, int to_fd) {
    WIN32_FILE_ATTRIBUTE_DATA dest;
    // The command holds no name. Both names, full and quoted, are the value
    // of one variable of the processor's own environment, put into the
    // command by the processor before it reads the command's words. A name
    // holds no '"', so the quotes stay as they were put: blanks, &, ^, ( and
    // ) in a name are characters of the name. Delayed expansion stays off,
    // so a '!' is one as well, and the processor reads the text it has put
    // in no further. Were the variable ever left unexpanded, copy would meet
    // one name that is none ("%KOLVI" and a bad switch) and write nothing.
    // The processor runs in the system folder, so that no folder of the
    // user's is its current one.
    std::string source, target;
    if (!full_path(from, source) || !full_path(to, target)) return false;
    char folder[MAX_PATH];
    UINT n = ::GetSystemDirectoryA(folder, MAX_PATH);
    if (n == 0 || n + sizeof "\\cmd.exe" > MAX_PATH) return false;
    const std::string shell = std::string(folder, n) + "\\cmd.exe";
    std::string environment = copy_environment(source, target);
    // /d: no AutoRun commands; /v:off: no delayed expansion; /y: replace
    // without asking. The tool reports a failure itself.
    char command[] = "cmd.exe /d /v:off /c copy /b /y %KOLVI/COPY% >nul 2>&1";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // An interruption ends the command processor first: it has no console
    // of its own to be told.
    starting_child();
    if (!::CreateProcessA(shell.c_str(), command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, environment.data(),
                          folder, &startup, &process)) {
        child_running(0);
        return false;
    }
    child_running(static_cast<long>(process.dwProcessId));
    ::WaitForSingleObject(process.hProcess, INFINITE);
    child_running(0);
    DWORD status = 1;
    bool ok = ::GetExitCodeProcess(process.hProcess, &status) != 0 && status == 0;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // The copy is only a copy when it holds every byte of the source.
    if (!ok || !same_contents(from_fd, to_fd) || !file_attributes(target, dest)) return false;
    // A save file is never read-only, whatever the source was.
    if ((dest.dwFileAttributes & FILE_ATTRIBUTE_READONLY) && !system_ops.make_writable(target.c_str())) return false;
    return true;
}

}  // namespace

// Three attempts: under Wine a process now and then ends with status 1
// before it has run, and the copy only writes the run's own new file.
bool copy_by_command(const char* from, int from_fd, const char* to, int to_fd) {
    for (int attempt = 0; attempt < 3; ++attempt)
        if (copy_by_command_processor(from, from_fd, to, to_fd)) return true;
    errno = 0;  // the command's own reason is not known
    return false;
}

}  // namespace kolvi
