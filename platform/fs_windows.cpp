// Windows side of the file services: the table of file operations, paths,
// and the opening of a source. Descriptors are C runtime descriptors over
// Win32 handles; all reading and writing goes through the handles. The copy
// command of the table is in copy_command_windows.cpp, errno from the
// system's errors in error_windows.cpp.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include "platform/fs.h"
#include "platform/win_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace kolvi {

std::size_t path_limit() { return MAX_PATH - 1; }

// cmd.exe copies by name: nothing to reach through a descriptor.
const char* copy_command_unavailable(int) { return nullptr; }

namespace {
HANDLE name_lock = nullptr;  // the mutex of the name locked
}  // namespace

// A mutex named for the name, whatever its case: the system releases it
// when the process ends, however it ends.
LockAnswer lock_name(const std::string& full, bool wait) {
    if (name_lock == nullptr) {
        unsigned long long h = 14695981039346656037ull;  // FNV-1a
        for (char c : full) {
            const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c == '/' ? '\\' : c;
            h = (h ^ static_cast<unsigned char>(lower)) * 1099511628211ull;
        }
        char name[64];
        std::snprintf(name, sizeof name, "Local\\kolvi-source-%016llx", h);
        name_lock = ::CreateMutexA(nullptr, FALSE, name);
        if (name_lock == nullptr) {
            set_errno_from_last_error();
            return LockAnswer::failed;
        }
    }
    const DWORD got = ::WaitForSingleObject(name_lock, wait ? INFINITE : 0);
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) return LockAnswer::taken;
    if (got == WAIT_TIMEOUT) return LockAnswer::held;
    set_errno_from_last_error();
    return LockAnswer::failed;
}

void forget_open_folders() {}

void unlock_name() {
    if (name_lock == nullptr) return;
    ::ReleaseMutex(name_lock);
    ::CloseHandle(name_lock);
    name_lock = nullptr;
}

bool full_path(const std::string& name, std::string& out) {
    // An empty name stands for the current folder, as on the other side.
    const char* text = name.empty() ? ".\\" : name.c_str();
    char buf[MAX_PATH];
    DWORD n = ::GetFullPathNameA(text, sizeof buf, buf, nullptr);
    if (n == 0 || n >= sizeof buf) {
        out = name;
        return false;
    }
    out.assign(buf, n);
    return out.size() <= path_limit();
}

void* handle_of(int fd) {
    if (fd < 0) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

namespace {

bool current_dir(std::string& out) {
    char buf[MAX_PATH];
    DWORD n = ::GetCurrentDirectoryA(sizeof buf, buf);
    if (n == 0 || n >= sizeof buf) {
        set_errno_from_last_error();
        return false;
    }
    out.assign(buf, n);
    return true;
}

HANDLE open_for_query(const char* path, bool follow) {
    // No access asked for: opens whatever the name is (folders too) and
    // never meets a sharing conflict.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         flags, nullptr);
}

// A descriptor for a handle; the handle is closed when that fails.
int descriptor_for(HANDLE h, int flags) {
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return -1;
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

// Handles are never inherited: the command processor of the save copy
// sees none of the program's files. A folder opens too (as it does
// elsewhere), and then fails to be read.
int open_path(const char* path, OpenFor how, unsigned mode) {
    (void)mode;  // a file created here gets the access rules of its folder
    // A name is looked up as it is, never expanded as a pattern.
    if (std::strpbrk(path, "*?") != nullptr) {
        errno = ENOENT;
        return -1;
    }
    const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE;
    switch (how) {
    case OpenFor::reading:
        return descriptor_for(::CreateFileA(path, GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS, nullptr),
                              _O_RDONLY);
    case OpenFor::reading_source: {
        // The name itself, never what a link at it leads to (ELOOP), and
        // others may rename it: another run replaces it.
        HANDLE h = ::CreateFileA(path, GENERIC_READ, share_all | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        BY_HANDLE_FILE_INFORMATION i;
        if (h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &i) &&
            (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            ::CloseHandle(h);
            errno = ELOOP;
            return -1;
        }
        return descriptor_for(h, _O_RDONLY);
    }
    case OpenFor::creating:
        // Others may delete it (an interruption does, from its own thread),
        // nothing else: while it is open, another run sees it held.
        return descriptor_for(::CreateFileA(path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr),
                              0);
    case OpenFor::creating_shared:
        // The copy command writes it by its name; nobody may rename or
        // remove it while it is open, so the name leads to this file.
        return descriptor_for(::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr),
                              0);
    case OpenFor::updating:
        // Another run opens it too, to wait for the lock; a reader may look.
        return descriptor_for(::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr),
                              0);
    case OpenFor::writing:
        return descriptor_for(::CreateFileA(path, GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr),
                              0);
    case OpenFor::rewriting:
        // Others may rename it, as they may a source open for reading.
        return descriptor_for(::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share_all | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                              0);
    }
    errno = EINVAL;
    return -1;
}

bool close_fd(int fd) { return ::_close(fd) == 0; }

bool read_some(int fd, void* buf, std::size_t want, std::size_t& got) {
    DWORD n = 0;
    DWORD size = want > (1u << 30) ? (1u << 30) : static_cast<DWORD>(want);
    got = 0;
    if (!::ReadFile(handle_of(fd), buf, size, &n, nullptr)) {
        if (::GetLastError() == ERROR_HANDLE_EOF || ::GetLastError() == ERROR_BROKEN_PIPE) return true;
        set_errno_from_last_error();
        return false;
    }
    got = n;
    return true;
}

bool read_at(int fd, void* buf, std::size_t want, long long offset, std::size_t& got) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffLL);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    DWORD size = want > (1u << 30) ? (1u << 30) : static_cast<DWORD>(want);
    got = 0;
    if (!::ReadFile(handle_of(fd), buf, size, &n, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return true;
        set_errno_from_last_error();
        return false;
    }
    got = n;
    return true;
}

bool write_all(int fd, const void* data, std::size_t n, std::size_t& written) {
    const char* p = static_cast<const char*>(data);
    HANDLE h = handle_of(fd);
    written = 0;
    while (written < n) {
        const std::size_t rest = n - written;
        DWORD size = rest > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest);
        DWORD k = 0;
        if (!::WriteFile(h, p + written, size, &k, nullptr)) {
            set_errno_from_last_error();
            return false;
        }
        if (k == 0) {
            errno = ENOSPC;
            return false;
        }
        written += k;
    }
    return true;
}

bool seek(int fd, long long offset) {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (::SetFilePointerEx(handle_of(fd), to, nullptr, FILE_BEGIN)) return true;
    set_errno_from_last_error();
    return false;
}

bool truncate_fd(int fd, long long length) {
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = length;
    if (::SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end)) return true;
    set_errno_from_last_error();
    return false;
}

void describe(const BY_HANDLE_FILE_INFORMATION& i, bool disk, FileInfo& out) {
    const DWORD a = i.dwFileAttributes;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) out.kind = FileInfo::link;
    else if (a & FILE_ATTRIBUTE_DIRECTORY) out.kind = FileInfo::directory;
    else if (!disk || (a & FILE_ATTRIBUTE_DEVICE)) out.kind = FileInfo::other;
    else out.kind = FileInfo::regular;
    out.read_only = (a & FILE_ATTRIBUTE_READONLY) != 0;
    out.device = i.dwVolumeSerialNumber;
    out.inode = (static_cast<unsigned long long>(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
    out.size = static_cast<long long>((static_cast<unsigned long long>(i.nFileSizeHigh) << 32) | i.nFileSizeLow);
    out.mode = out.read_only ? 0444 : 0666;
    out.links = i.nNumberOfLinks;
    // Counted in 100 ns steps from 1601; the system keeps no change time here.
    const unsigned long long written =
        (static_cast<unsigned long long>(i.ftLastWriteTime.dwHighDateTime) << 32) | i.ftLastWriteTime.dwLowDateTime;
    out.modified = (static_cast<long long>(written) - 116444736000000000LL) * 100;
}

bool info(int fd, FileInfo& out) {
    HANDLE h = handle_of(fd);
    BY_HANDLE_FILE_INFORMATION i;
    const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
    if (!disk) {
        out = FileInfo{};
        out.kind = FileInfo::other;
        return true;
    }
    if (!::GetFileInformationByHandle(h, &i)) {
        set_errno_from_last_error();
        return false;
    }
    describe(i, true, out);
    // What a handle was opened on is the file itself, never a link.
    if (out.kind == FileInfo::link) out.kind = (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileInfo::directory : FileInfo::regular;
    return true;
}

bool lookup(const char* path, bool follow, FileInfo& out) {
    out = FileInfo{};
    if (std::strpbrk(path, "*?") != nullptr) return true;
    HANDLE h = open_for_query(path, follow);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME) return true;
        set_errno_from_last_error();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION i;
    const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
    bool ok = true;
    if (disk && ::GetFileInformationByHandle(h, &i)) {
        describe(i, true, out);
        if (follow && out.kind == FileInfo::link) out.kind = FileInfo::regular;
    } else if (disk) {
        set_errno_from_last_error();
        ok = false;
    } else {
        out.kind = FileInfo::other;
    }
    ::CloseHandle(h);
    return ok;
}

// What a reparse point holds, as the system describes it: a symbolic
// link's or a junction's names, in UTF-16.
struct ReparseData {
    ULONG tag;
    USHORT data_length;
    USHORT reserved;
    USHORT substitute_offset, substitute_length, print_offset, print_length;
    // A symbolic link has flags here; a junction has its names at once.
    union {
        struct {
            ULONG flags;
            WCHAR names[1];
        } link;
        WCHAR junction_names[1];
    };
};
constexpr ULONG link_is_relative = 1;

bool read_link(const char* path, std::string& target) {
    HANDLE h = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return false;
    }
    alignas(ULONG) char buf[16 * 1024];
    DWORD got = 0;
    const BOOL ok = ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf, &got, nullptr);
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) {
        ::SetLastError(error);
        set_errno_from_last_error();
        if (error == ERROR_NOT_A_REPARSE_POINT) errno = EINVAL;
        return false;
    }
    const auto* d = reinterpret_cast<const ReparseData*>(buf);
    const WCHAR* names;
    bool relative = false;
    if (d->tag == IO_REPARSE_TAG_SYMLINK) {
        names = d->link.names;
        relative = (d->link.flags & link_is_relative) != 0;
    } else if (d->tag == IO_REPARSE_TAG_MOUNT_POINT) {
        names = d->junction_names;
    } else {
        errno = EINVAL;  // another kind of reparse point: no link to follow
        return false;
    }
    // The name meant for people; the system's own has a "\??\" before it.
    const WCHAR* name = names + d->print_offset / sizeof(WCHAR);
    int length = d->print_length / sizeof(WCHAR);
    if (length == 0) {
        name = names + d->substitute_offset / sizeof(WCHAR);
        length = d->substitute_length / sizeof(WCHAR);
        if (length >= 4 && name[0] == L'\\' && name[1] == L'?' && name[2] == L'?' && name[3] == L'\\') {
            name += 4;
            length -= 4;
        }
    }
    char text[MAX_PATH * 2];
    const int n = ::WideCharToMultiByte(CP_ACP, 0, name, length, text, sizeof text, nullptr, nullptr);
    if (n <= 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    target.assign(text, static_cast<std::size_t>(n));
    (void)relative;  // a relative text is read from the link's folder, as everywhere
    return true;
}

// The read-only attribute is the one permission a file carries here;
// everything else comes from the folder the file is made in.
bool set_permissions(int fd, const FileInfo& like, int) {
    if (!like.read_only) return true;
    FILE_BASIC_INFO basic;
    if (!::GetFileInformationByHandleEx(handle_of(fd), FileBasicInfo, &basic, sizeof basic)) {
        set_errno_from_last_error();
        return false;
    }
    basic.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY;
    // Zero times leave the times as they are.
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    if (::SetFileInformationByHandle(handle_of(fd), FileBasicInfo, &basic, sizeof basic)) return true;
    set_errno_from_last_error();
    return false;
}

bool make_writable_path(const char* path) {
    if (::_chmod(path, _S_IREAD | _S_IWRITE) == 0) return true;
    return false;
}

bool make_read_only_path(const char* path) { return ::_chmod(path, _S_IREAD) == 0; }

bool has_read_only_attribute(const char* path) {
    DWORD attrs = ::GetFileAttributesA(path);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0;
}

bool remove_path(const char* path) {
    if (::DeleteFileA(path)) return true;
    // The system refuses to delete a read-only file; the name goes all the
    // same, as it does where the folder alone decides.
    if (::GetLastError() != ERROR_ACCESS_DENIED || !has_read_only_attribute(path)) {
        set_errno_from_last_error();
        return false;
    }
    if (!make_writable_path(path)) return false;
    if (::DeleteFileA(path)) return true;
    set_errno_from_last_error();
    make_read_only_path(path);
    return false;
}

// The system refuses to replace a file that any process holds open, if only
// for a look (another run's check of its names, a virus scanner, an
// indexer): the move is tried again for a second before it counts as
// refused.
bool move_replacing(const char* from, const char* to) {
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExA(from, to, flags)) return true;
        const DWORD e = ::GetLastError();
        if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt == 50 ||
            (e == ERROR_ACCESS_DENIED && has_read_only_attribute(to))) {
            ::SetLastError(e);
            return false;
        }
        ::Sleep(20);
    }
}

bool rename_path(const char* from, const char* to) {
    if (move_replacing(from, to)) return true;
    // The system refuses to replace a read-only file. Clear the attribute
    // for the one step, and put it back when the step still fails, so that
    // the old file stays exactly as it was.
    if (::GetLastError() != ERROR_ACCESS_DENIED || !has_read_only_attribute(to)) {
        set_errno_from_last_error();
        return false;
    }
    if (!make_writable_path(to)) return false;
    if (move_replacing(from, to)) return true;
    set_errno_from_last_error();
    make_read_only_path(to);
    return false;
}

// The lock is a byte range far beyond any file's end, so that it never
// stands in the way of reading or writing.
LockAnswer lock_fd(int fd, LockFor how, bool wait) {
    OVERLAPPED at = {};
    at.Offset = 0;
    at.OffsetHigh = 0x7fff0000;
    DWORD flags = (how == LockFor::writing ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (::LockFileEx(handle_of(fd), flags, 0, 1, 0, &at)) return LockAnswer::taken;
    DWORD e = ::GetLastError();
    if (!wait && (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING)) return LockAnswer::held;
    set_errno_from_last_error();
    return LockAnswer::failed;
}

// A file created with no sharing is held for as long as it is open: no
// other process can open it meanwhile.
int create_held(const char* path, unsigned mode) { return open_path(path, OpenFor::creating, mode); }

// Windows makes no file without a name.
int create_unnamed(const char*, unsigned) {
    errno = ENOTSUP;
    return -1;
}

bool name_held(int, const char*) {
    errno = ENOTSUP;
    return false;
}

bool may_write(const char* path) {
    if (::_access(path, 2) == 0) return true;
    if (errno != ENOENT) return false;
    const std::string folder = folder_of(path);
    return ::_access(folder.empty() ? "." : folder.c_str(), 2) == 0;
}

Holder held(const char* path, bool wait) {
    // A file on its way out (renamed or removed while another handle is
    // open) refuses to be opened for a moment: waited for, two seconds at
    // most, before it counts as nobody's.
    for (int going = 0;;) {
        HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
            return Holder::nobody;
        }
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return Holder::nobody;
        if (e == ERROR_ACCESS_DENIED || e == ERROR_DELETE_PENDING) {
            if (++going > 100) return Holder::nobody;  // not going after all: nobody's
        } else if (e != ERROR_SHARING_VIOLATION) {
            set_errno_from_last_error();
            return Holder::failed;
        } else if (!wait) {
            return Holder::another_process;
        }
        ::Sleep(20);  // there is nothing to wait on but the name
    }
}

// No second names here: a file open in this program could not be replaced
// while it has one that stays. The save copy is copied.
bool link_file(int, const FileInfo&, const char*, const char*) {
    errno = ENOSYS;
    return false;
}

// Names are one entry whatever their case (a folder that asks otherwise is
// rare; the answer errs on the side of caution).
bool may_fold_case(const char*) { return true; }

}  // namespace

const FileOps system_ops = {
    .current_dir = current_dir,
    .open = open_path,
    .close = close_fd,
    .read = read_some,
    .read_at = read_at,
    .write = write_all,
    .seek = seek,
    .truncate = truncate_fd,
    .copy = copy_through_buffer,
    .info = info,
    .lookup = lookup,
    .read_link = read_link,
    .set_permissions = set_permissions,
    .make_writable = make_writable_path,
    .rename = rename_path,
    .remove = remove_path,
    .lock = lock_fd,
    .create_held = create_held,
    .create_unnamed = create_unnamed,
    .name_held = name_held,
    .may_write = may_write,
    .held = held,
    .link = link_file,
    .copy_by_command = copy_by_command,
    .may_fold_case = may_fold_case,
};
FileOps file_ops = system_ops;
CreateHeldWays create_held_ways;

}  // namespace kolvi
