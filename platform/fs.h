// The file services the tool needs from the operating system, in one place so
// that the rest of the code never calls the platform directly.
//
// Every operation that touches a file goes through one table, `file_ops`.
// The programs use the system's own; a test points single entries at
// failing versions to reach failures the system will not produce on demand
// (files/source_file_test.cpp does). A failing entry leaves errno set.
#pragma once

#include <cstddef>
#include <string>

namespace kolvi {

// What the tool learns about a file.
struct FileInfo {
    enum Kind { missing, regular, directory, link, other };
    Kind kind = missing;
    bool read_only = false;  // the owner may not write it (Windows: the read-only attribute)
    unsigned long long device = 0, inode = 0;
    long long size = 0;
    unsigned mode = 0;  // permission bits, where the system has them
    unsigned owner = 0, group = 0;
    unsigned links = 0;  // names the file has
    // The last change of the contents and of the file's status (its names,
    // permissions, times), in nanoseconds; 0 where the system has none.
    long long modified = 0, status_changed = 0;
};

inline bool same_file(const FileInfo& a, const FileInfo& b) {
    return a.kind != FileInfo::missing && b.kind != FileInfo::missing && a.device == b.device &&
           a.inode == b.inode;
}

enum class OpenFor {
    reading,         // an existing file, read only
    reading_source,  // the same, but never waits (a FIFO) and fails with
                     // ELOOP when the name itself is a symbolic link
    creating,        // a new file for writing; fails when the name exists
    creating_shared, // the same, but another process may write it (the copy
                     // command) while nobody may rename or remove it
    updating,        // read and write, created empty when missing
    writing,         // write only, created empty when missing, not emptied
    rewriting,       // an existing file, read and write: never created or
                     // emptied, never waits (a FIFO); what a lock may need
                     // where the system locks only files open for writing
};

enum class LockFor { writing, reading };

// What a lock answered: taken, held by another process, or failed.
enum class LockAnswer { taken, held, failed };
// Who holds a file that a live process makes: nobody, another process, or
// the question failed.
enum class Holder { nobody, another_process, failed };

struct FileOps {
    bool (*current_dir)(std::string& out);
    // Descriptors are never inherited by child processes. `mode` is the
    // permission bits of a created file (before the umask).
    int (*open)(const char* path, OpenFor how, unsigned mode);
    bool (*close)(int fd);
    // Up to `want` bytes at the descriptor's position; `got` 0 at the end.
    bool (*read)(int fd, void* buf, std::size_t want, std::size_t& got);
    // The same at `offset`, leaving the position alone.
    bool (*read_at)(int fd, void* buf, std::size_t want, long long offset, std::size_t& got);
    // All `n` bytes at the position; `written` says how many reached the
    // file when it fails part way.
    bool (*write)(int fd, const void* data, std::size_t n, std::size_t& written);
    bool (*seek)(int fd, long long offset);
    bool (*truncate)(int fd, long long length);
    // `count` bytes of `from` from `offset` on (-1: to its end), appended at
    // the position of `to`; where the system shows the holes of a sparse
    // file, they stay holes in `to`.
    bool (*copy)(int from, long long offset, int to, long long count);
    bool (*info)(int fd, FileInfo& out);
    // What the name leads to; with `follow` false a link is described
    // itself. A name that does not exist is no failure: kind is missing.
    bool (*lookup)(const char* path, bool follow, FileInfo& out);
    // The text of a symbolic link.
    bool (*read_link)(const char* path, std::string& target);
    // Gives a file this run made (open on `fd`) what grants access to the
    // file open on `like_fd`, described by `like`, whose permission bits it
    // gets: its owner and group where the process may set them (the group
    // alone where only that), its access ACL (never the one the folder would
    // hand down), and the user's extended attributes where the file system
    // keeps them. Never more access than that file grants: where its group
    // cannot be kept, the group the file has instead gets nothing.
    bool (*set_permissions)(int fd, const FileInfo& like, int like_fd);
    bool (*make_writable)(const char* path);
    bool (*rename)(const char* from, const char* to);
    bool (*remove)(const char* path);
    // A lock for as long as the descriptor is open, dropped by the system
    // when the process ends: exclusive for writing, shared for reading.
    // `held` only when not waiting; `failed` with errno.
    LockAnswer (*lock)(int fd, LockFor how, bool wait);
    // A new file at `path` for writing, held by this process from before its
    // name appears until the descriptor is closed; fails (EEXIST) when the
    // name exists. Another process sees it held through `held`.
    int (*create_held)(const char* path, unsigned mode);
    // The same in two steps, where the system makes files without a name:
    // a new file for writing in the folder of `path`, held, with no name
    // (-1 with errno where the system makes none: ENOTSUP, or the failure);
    // then, with name_held, its name `path`, which fails (EEXIST) when the
    // name exists. A file that never gets its name goes with its descriptor.
    int (*create_unnamed)(const char* path, unsigned mode);
    bool (*name_held)(int fd, const char* path);
    // Whether this process may open the existing file at `path` for writing,
    // or, where there is none, create it: false with errno (EACCES, EROFS,
    // ENOENT for a missing folder) where not. Nothing is opened.
    bool (*may_write)(const char* path);
    // Whether a live process holds the file at `path` (made by create_held):
    // `nobody` also where there is no such file; `failed` with errno. With
    // `wait`, it waits until the holder lets go and then answers `nobody`.
    Holder (*held)(const char* path, bool wait);
    // A second name `to` for the file open on `fd` (whose name is `path`,
    // and which `file` describes as the caller last looked at it); fails
    // (EEXIST) when `to` exists, and where the system or the file system has
    // no such names. Fails (EPERM) too where this process could not remove
    // that name again: in a sticky folder that is not its own, for a file
    // not its own, without the right to remove others' files. The folder is
    // looked at only for a file that `file` gives another owner.
    bool (*link)(int fd, const FileInfo& file, const char* path, const char* to);
    // The platform's copy command run through its command processor, and
    // waited for: the file open on `from_fd` (named `from`) copied into the
    // file open on `to_fd` (named `to`), which the run created and holds;
    // the command reaches no other file, whatever happens to the names
    // meanwhile. True when the copy succeeded. A command that ran and failed
    // leaves errno 0: its reason is its own.
    bool (*copy_by_command)(const char* from, int from_fd, const char* to, int to_fd);
    // Whether names in the folder `folder` may be one entry whatever their
    // case: a file system that folds case (FAT, exFAT, NTFS, a FUSE file
    // system, SMB), or a folder that asks for it. False where it cannot be
    // told.
    bool (*may_fold_case)(const char* folder);
};

extern FileOps file_ops;         // what the run uses
extern const FileOps system_ops;  // the system's own

// Why the copy command cannot reach the file open on `fd` here (it reads
// it through /dev/fd, which needs /proc on Linux), or nullptr where it can.
const char* copy_command_unavailable(int fd);
// The ways the system's create_held may take, best first: a file made
// without a name and then named; made under a name of its own (unique in
// the folder), locked, then given its name by a second name or by a rename
// that never replaces; created under its name and locked at once. The tests
// switch ways off to reach the others, as file systems without them do.
// `by_descriptor`: an open file (a file without a name, a source) is given
// a name by its descriptor alone where the system lets it, else by the name
// /proc shows for the descriptor.
struct CreateHeldWays {
    bool unnamed = true;
    bool link = true;
    bool rename_noreplace = true;
    bool by_descriptor = true;
};
extern CreateHeldWays create_held_ways;

// Copies like the table's `copy`, through a buffer, with the table's read_at
// and write: the way of a system or file system that cannot copy in the
// kernel.
bool copy_through_buffer(int from, long long offset, int to, long long count);

// The system's text for an error number, for the "reason" line (none for 0).
std::string error_text(int error_number);

// Resolves `name` against the current directory, textually: the file need
// not exist. Empty segments and "." segments are dropped; ".." is kept, since
// on this platform it may pass through a symbolic link. Returns false when
// the result would not fit the platform's path limit. The current directory
// is asked once per process.
bool full_path(const std::string& name, std::string& out);

// A lock on a name rather than a file, across the machine (Windows: a
// named mutex, the name's case ignored), held until unlock_name and
// dropped by the system when the process ends; one at a time. Where the
// system has none, taken at once.
LockAnswer lock_name(const std::string& name, bool wait);
void unlock_name();

// Each thread of a run names files by the folders it holds open, where the
// system can (POSIX: a few per thread): a run forgets the ones its thread
// held from an earlier run in the same process as it starts.
void forget_open_folders();

// Whether a file that is open can be replaced by a rename (Windows: no).
#ifdef _WIN32
constexpr bool open_files_can_be_replaced = false;
#else
constexpr bool open_files_can_be_replaced = true;
#endif

// The longest path the platform accepts.
std::size_t path_limit();

// Splits a path into drive, directory (with its trailing separator), name
// and extension (with its leading dot), and joins them again.
struct PathParts {
    std::string drive, dir, name, ext;
};
PathParts split_path(const std::string& path);
std::string make_path(const PathParts& parts, const char* ext);

// Whether two path texts name the same entry by their letters alone (on
// Windows, whatever their case).
bool same_path_text(const std::string& a, const std::string& b);

// Where a name finally leads: the name itself, or, where it is a symbolic
// link, the name its links lead to in the end (which need not exist). A
// relative link is read from the link's folder. False with errno on
// failure (ELOOP after 40 links).
bool final_path(const std::string& path, std::string& out);

// The folder part of a path, with its separator ("" for a bare name), and
// the name after it.
std::string folder_of(const std::string& path);
std::string base_name(const std::string& path);

// The descriptor-level calls, through the table.
inline int open_file(const std::string& path, OpenFor how, unsigned mode = 0666) {
    return file_ops.open(path.c_str(), how, mode);
}
inline bool close_file(int fd) { return file_ops.close(fd); }
inline bool remove_file(const std::string& path) { return file_ops.remove(path.c_str()); }
inline bool rename_file(const std::string& from, const std::string& to) {
    return file_ops.rename(from.c_str(), to.c_str());
}
inline bool lookup_file(const std::string& path, bool follow, FileInfo& out) {
    return file_ops.lookup(path.c_str(), follow, out);
}

}  // namespace kolvi
