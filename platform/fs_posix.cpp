// POSIX side of the file services.
#include "platform/fs.h"
#include "platform/interrupt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <spawn.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

extern char** environ;

namespace kolvi {

namespace {

bool current_dir(std::string& out) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    out = cwd;
    return true;
}

// The file system keeps no such attributes (or none of this namespace).
bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS; }

// ---- folders held open ----

// A run names a file by the descriptor of its folder, held open, and the
// name in it: the system walks the folder's path once, not at every call (a
// tree has many files in few folders). The first `capacity` folders a run
// names (fewer where the process may open few files: a sixteenth of what
// it may, none below 256) are opened at their first use and held until the
// next run in the process forgets them (`forget_open_folders`, before any
// worker starts): no thread ever closes a descriptor that another may be
// using, so the table only grows, and readers take no lock. Further folders are walked
// whole, as before. Within a run, a folder that goes is gone, as it would
// be for a name walked whole; one renamed is followed.
class OpenFolders {
  public:
    OpenFolders() { forget(); }

    // The descriptor of `folder` (a path up to and with its last '/'), or
    // AT_FDCWD where the whole path is to be walked.
    int find(const char* folder, std::size_t length) {
        const std::string_view wanted(folder, length);
        int known = count.load(std::memory_order_acquire);
        for (int i = 0; i < known; ++i)
            if (held[i].path == wanted) return held[i].fd;
        std::lock_guard<std::mutex> adding(adding_one);
        const int now = count.load(std::memory_order_relaxed);
        for (int i = known; i < now; ++i)
            if (held[i].path == wanted) return held[i].fd;
        if (now == most) return AT_FDCWD;
        Folder& f = held[now];
        f.path.assign(wanted);
        do f.fd = ::open(f.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        while (f.fd < 0 && errno == EINTR);
        if (f.fd < 0) return AT_FDCWD;  // walked whole, and asked again next time
        f.made.store(0, std::memory_order_relaxed);
        count.store(now + 1, std::memory_order_release);
        return f.fd;
    }

    // Whether a file made in the held folder `dir` gets an owner, group and
    // bits known without asking (`made_here` says which): looked at once.
    bool made_known(int dir, gid_t& group) {
        const int now = count.load(std::memory_order_acquire);
        for (int i = 0; i < now; ++i) {
            Folder& f = held[i];
            if (f.fd != dir) continue;
            long state = f.made.load(std::memory_order_acquire);
            if (state == 0) {
                std::lock_guard<std::mutex> looking(adding_one);
                state = f.made.load(std::memory_order_relaxed);
                if (state == 0) {
                    state = look_at(f);
                    f.made.store(state, std::memory_order_release);
                }
            }
            if (state < 0) return false;
            group = static_cast<gid_t>(state - 1);
            return true;
        }
        return false;
    }

    // Only while no other thread names a file.
    void forget() {
        const int now = count.load(std::memory_order_relaxed);
        for (int i = 0; i < now; ++i) {
            ::close(held[i].fd);
            held[i].fd = -1;
            held[i].path.clear();
        }
        count.store(0, std::memory_order_release);
        // Where descriptors are few, none is held: the run needs them.
        const long allowed = open_files_allowed();
        most = allowed < descriptors_for_folders ? 0 : static_cast<int>(std::min<long>(capacity, allowed / 16));
        mask = ::umask(0);
        ::umask(mask);
        owner = ::geteuid();
        own_group = ::getegid();
    }

    // The umask, effective user and group as the run began.
    mode_t mask = 022;
    uid_t owner = 0;
    gid_t own_group = 0;

  private:
    static constexpr int capacity = 64;
    static constexpr long descriptors_for_folders = 256;
    int most = 0;  // folders held in this run: `capacity`, or fewer where descriptors are few
    struct Folder {
        std::string path;
        int fd = -1;
        // 0: not looked at; -1: not known; else the group a file made here
        // gets, plus 1.
        std::atomic<long> made{0};
    };

    // A file system that follows the rules (tmpfs, ext2 to ext4, XFS,
    // Btrfs) gives a file made in a folder without a default ACL the
    // process's owner, the bits asked for less the umask, and as its group
    // the folder's where the folder hands its group down, else the
    // process's (a mount may hand the folder's down always: known only
    // where the two agree).
    long look_at(const Folder& f) const {
        constexpr unsigned long ruled_types[] = {
            0x01021994,  // TMPFS_MAGIC
            0xEF53,      // EXT2/3/4_SUPER_MAGIC
            0x58465342,  // XFS_SUPER_MAGIC
            0x9123683E,  // BTRFS_SUPER_MAGIC
        };
        struct statfs fs;
        if (::fstatfs(f.fd, &fs) != 0) return -1;
        bool ruled = false;
        for (unsigned long type : ruled_types) ruled = ruled || static_cast<unsigned long>(fs.f_type) == type;
        struct stat dir;
        if (!ruled || ::fstat(f.fd, &dir) != 0) return -1;
        if ((dir.st_mode & S_ISGID) == 0 && dir.st_gid != own_group) return -1;
        if (::getxattr(f.path.c_str(), "system.posix_acl_default", nullptr, 0) >= 0 ||
            (errno != ENODATA && !unsupported(errno)))
            return -1;
        return static_cast<long>(dir.st_gid) + 1;
    }

    Folder held[capacity];
    std::atomic<int> count{0};
    std::mutex adding_one;
};
// Never freed: the process ends with it.
OpenFolders& open_folders = *new OpenFolders;

// The file this thread made last in a held folder, and what it was given,
// until `set_permissions` takes it (or its descriptor is closed or given
// to another file).
struct MadeFile {
    int fd = -1;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
};
thread_local constinit MadeFile made_here{};

void forget_made(int fd) {
    if (made_here.fd == fd) made_here.fd = -1;
}

// A name as a folder's descriptor and the name in it.
struct At {
    int dir = AT_FDCWD;
    const char* name = nullptr;
};

At at(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash == path) return {AT_FDCWD, path};
    const char* leaf = slash + 1;
    if (*leaf == 0 || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0) return {AT_FDCWD, path};
    const int dir = open_folders.find(path, static_cast<std::size_t>(leaf - path));
    return dir == AT_FDCWD ? At{AT_FDCWD, path} : At{dir, leaf};
}

// `call(dir, name)` for `path`.
template <class Call>
auto in_folder(const char* path, Call call) {
    const At a = at(path);
    return call(a.dir, a.name);
}

int open_path(const char* path, OpenFor how, unsigned mode) {
    int flags = O_CLOEXEC;
    switch (how) {
    case OpenFor::reading: flags |= O_RDONLY; break;
    case OpenFor::reading_source: flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK; break;
    case OpenFor::creating:
    case OpenFor::creating_shared: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case OpenFor::updating: flags |= O_RDWR | O_CREAT; break;
    case OpenFor::writing: flags |= O_WRONLY | O_CREAT; break;
    case OpenFor::rewriting: flags |= O_RDWR | O_NONBLOCK; break;
    }
    for (;;) {
        int fd = in_folder(path, [&](int dir, const char* name) {
            return ::openat(dir, name, flags, static_cast<mode_t>(mode));
        });
        if (fd >= 0) forget_made(fd);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

bool close_fd(int fd) {
    forget_made(fd);
    return ::close(fd) == 0 || errno == EINTR;
}


bool read_some(int fd, void* buf, std::size_t want, std::size_t& got) {
    got = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        got = static_cast<std::size_t>(n);
        return true;
    }
}

bool read_at(int fd, void* buf, std::size_t want, long long offset, std::size_t& got) {
    got = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        got = static_cast<std::size_t>(n);
        return true;
    }
}

bool write_all(int fd, const void* data, std::size_t n, std::size_t& written) {
    const char* p = static_cast<const char*>(data);
    written = 0;
    while (written < n) {
        ssize_t k = ::write(fd, p + written, n - written);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            if (k == 0) errno = ENOSPC;
            return false;
        }
        written += static_cast<std::size_t>(k);
    }
    return true;
}

bool seek(int fd, long long offset) { return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0; }

bool truncate_fd(int fd, long long length) {
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// In the kernel where the file systems can, else through a buffer.
bool copy_bytes(int from, long long offset, int to, long long count) {
    loff_t in = offset;
    while (count != 0) {
        std::size_t want = count > 0 ? static_cast<std::size_t>(count) : std::size_t(1) << 30;
        ssize_t n = ::copy_file_range(from, &in, to, nullptr, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                      errno == EBADF || errno == ETXTBSY)) {
            return copy_through_buffer(from, in, to, count);
        }
        if (n < 0) return false;
        // The kernel copies nothing from some special files: read them.
        if (n == 0) return count < 0 || copy_through_buffer(from, in, to, count);
        if (count > 0) count -= n;
    }
    return true;
}

// The data of a sparse file copied segment by segment, its holes skipped in
// `to` and its length set at the end; a file without holes costs one look
// (SEEK_HOLE answers its end). Where the system cannot tell holes, every
// byte is copied.
bool copy_range(int from, long long offset, int to, long long count) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    if (count > 0) {
        const long long end = offset + count;
        long long at = offset;
        bool ends_in_hole = false;
        while (at < end) {
            off_t hole = ::lseek(from, static_cast<off_t>(at), SEEK_HOLE);
            if (hole < 0) {
                if (errno == ENXIO) {  // the file ends before `end`
                    errno = EIO;
                    return false;
                }
                return copy_bytes(from, at, to, end - at);
            }
            const long long data_end = std::min<long long>(hole, end);
            if (data_end > at) {
                if (!copy_bytes(from, at, to, data_end - at)) return false;
                at = data_end;
                ends_in_hole = false;
            }
            if (at >= end) break;
            off_t data = ::lseek(from, static_cast<off_t>(at), SEEK_DATA);
            if (data < 0 && errno != ENXIO) return false;
            const long long next = data < 0 ? end : std::min<long long>(data, end);
            if (::lseek(to, static_cast<off_t>(next - at), SEEK_CUR) < 0) return false;
            at = next;
            ends_in_hole = true;
        }
        if (ends_in_hole) {
            const off_t length = ::lseek(to, 0, SEEK_CUR);
            if (length < 0 || !truncate_fd(to, length)) return false;
        }
        return true;
    }
#endif
    return copy_bytes(from, offset, to, count);
}

void describe(const struct stat& st, FileInfo& out) {
    if (S_ISREG(st.st_mode)) out.kind = FileInfo::regular;
    else if (S_ISDIR(st.st_mode)) out.kind = FileInfo::directory;
    else if (S_ISLNK(st.st_mode)) out.kind = FileInfo::link;
    else out.kind = FileInfo::other;
    out.read_only = (st.st_mode & S_IWUSR) == 0;
    out.device = static_cast<unsigned long long>(st.st_dev);
    out.inode = static_cast<unsigned long long>(st.st_ino);
    out.size = static_cast<long long>(st.st_size);
    out.mode = st.st_mode & 07777;
    out.owner = st.st_uid;
    out.group = st.st_gid;
    out.links = static_cast<unsigned>(st.st_nlink);
    out.modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.status_changed = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

bool info(int fd, FileInfo& out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    describe(st, out);
    return true;
}

bool lookup(const char* path, bool follow, FileInfo& out) {
    out = FileInfo{};
    struct stat st;
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (in_folder(path, [&](int dir, const char* name) { return ::fstatat(dir, name, &st, flags); }) == 0) {
        describe(st, out);
        return true;
    }
    // A name that does not exist, or whose folder part is no folder, names
    // no file; anything else is an error of its own.
    return errno == ENOENT || errno == ENOTDIR;
}

bool read_link(const char* path, std::string& target) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path, buf, sizeof buf);
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) == sizeof buf) {
        errno = ENAMETOOLONG;
        return false;
    }
    target.assign(buf, static_cast<std::size_t>(n));
    return true;
}

// ---- what grants access, carried over ----

// The access ACL as the system keeps it in an extended attribute: a 4-byte
// version, then entries of 8 bytes (tag and permissions, 2 bytes each, and
// an id of 4), little-endian.
constexpr char acl_name[] = "system.posix_acl_access";
constexpr std::size_t acl_header = 4, acl_entry = 8;
constexpr unsigned acl_group_obj = 0x04, acl_mask = 0x10;

// The permissions (rwx) of the entry tagged `tag`; 7 where there is none.
unsigned acl_permissions(const std::string& acl, unsigned tag) {
    for (std::size_t at = acl_header; at + acl_entry <= acl.size(); at += acl_entry) {
        const auto* e = reinterpret_cast<const unsigned char*>(acl.data() + at);
        if (static_cast<unsigned>(e[0] | e[1] << 8) == tag) return static_cast<unsigned>(e[2] | e[3] << 8) & 7u;
    }
    return 7;
}

void clear_acl_permissions(std::string& acl, unsigned tag) {
    for (std::size_t at = acl_header; at + acl_entry <= acl.size(); at += acl_entry) {
        const auto* e = reinterpret_cast<const unsigned char*>(acl.data() + at);
        if (static_cast<unsigned>(e[0] | e[1] << 8) == tag) acl[at + 2] = acl[at + 3] = 0;
    }
}


// The names of the extended attributes of the file open on `fd`, each
// ended by a NUL; none where the file system keeps none.
bool attribute_names(int fd, std::string& names) {
    char small[1024];
    ssize_t n = ::flistxattr(fd, small, sizeof small);
    if (n >= 0) {
        names.assign(small, static_cast<std::size_t>(n));
        return true;
    }
    while (errno == ERANGE) {  // more than fit: as many as there are now
        n = ::flistxattr(fd, nullptr, 0);
        if (n < 0) break;
        names.resize(static_cast<std::size_t>(n) + 1);
        n = ::flistxattr(fd, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<std::size_t>(n));
            return true;
        }
    }
    names.clear();
    return unsupported(errno);
}

// The value of one; false with ENODATA where it went meanwhile.
bool attribute_value(int fd, const char* name, std::string& value) {
    for (;;) {
        ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
        if (n < 0) return false;
        value.resize(static_cast<std::size_t>(n) + 1);
        n = ::fgetxattr(fd, name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (errno != ERANGE) return false;  // ERANGE: it grew meanwhile
    }
}

// What the file was given when it was made (its owner and group: the
// process's, or a folder's; its bits: those asked for, less what the umask
// or a default ACL of the folder took away) is looked at once, or known
// without a look (`made_here`), and only what differs is set.
bool set_permissions(int fd, const FileInfo& like, int like_fd) {
    struct stat made;
    // A file made in a folder that hands no ACL down has none: nothing is
    // asked of it (see OpenFolders::look_at).
    const bool known = made_here.fd == fd;
    if (known) {
        made.st_uid = made_here.owner;
        made.st_gid = made_here.group;
        made.st_mode = S_IFREG | made_here.mode;
        made_here.fd = -1;
    } else if (::fstat(fd, &made) != 0) {
        return false;
    }
    mode_t wanted = like.mode & 07777;
    bool changed = false;  // fchown may have cleared the set-id bits
    bool group_kept = made.st_gid == like.group;
    if (made.st_uid != like.owner || !group_kept) {
        // Only where we may set them; failing that is no error. Where the
        // owner may not be given, the group alone may.
        if (::fchown(fd, like.owner, like.group) == 0 ||
            (!group_kept && made.st_uid != like.owner && ::fchown(fd, static_cast<uid_t>(-1), like.group) == 0)) {
            changed = true;
            group_kept = true;
        }
    }
    std::string names, acl, value;
    if (!attribute_names(like_fd, names)) return false;
    bool has_acl = false;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        const bool is_acl = std::strcmp(name, acl_name) == 0;
        if (!is_acl && std::strncmp(name, "user.", 5) != 0) continue;
        if (!attribute_value(like_fd, name, is_acl ? acl : value)) {
            if (errno == ENODATA || unsupported(errno)) continue;
            return false;
        }
        if (is_acl) {
            has_acl = true;
        } else if (::fsetxattr(fd, name, value.data(), value.size(), 0) != 0 && !unsupported(errno) &&
                   errno != EPERM) {
            return false;
        }
    }
    bool removed = false;  // an ACL the file got from its folder
    if (has_acl) {
        // The group the file has instead gets nothing; the named entries
        // name the same users and groups as before.
        if (!group_kept) clear_acl_permissions(acl, acl_group_obj);
        if (::fsetxattr(fd, acl_name, acl.data(), acl.size(), 0) != 0) {
            if (!unsupported(errno)) return false;
            // Bits alone: the group gets what its entry let through the mask.
            has_acl = false;
            const unsigned group = acl_permissions(acl, acl_group_obj) & acl_permissions(acl, acl_mask);
            wanted = (wanted & ~mode_t(070)) | static_cast<mode_t>(group << 3);
        }
    } else if (known) {
        // Made without one.
    } else if (::fgetxattr(fd, acl_name, nullptr, 0) >= 0) {
        // Handed down by the folder: the source has none.
        if (::fremovexattr(fd, acl_name) != 0 && errno != ENODATA) return false;
        removed = true;
    } else if (errno != ENODATA && !unsupported(errno)) {
        return false;
    }
    // Without an ACL the group bits are the group's own.
    if (!group_kept && !has_acl) wanted &= ~mode_t(070);
    if (!changed && !removed && !has_acl && (made.st_mode & 07777) == wanted) return true;
    return ::fchmod(fd, wanted) == 0;
}

bool make_writable(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    return ::chmod(path, (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool rename_path(const char* from, const char* to) {
    const At a = at(from), b = at(to);
    return ::renameat(a.dir, a.name, b.dir, b.name) == 0;
}

bool remove_path(const char* path) {
    return in_folder(path, [](int dir, const char* name) { return ::unlinkat(dir, name, 0); }) == 0;
}

LockAnswer lock_fd(int fd, LockFor how, bool wait) {
    const int kind = how == LockFor::reading ? LOCK_SH : LOCK_EX;
    for (;;) {
        if (::flock(fd, kind | (wait ? 0 : LOCK_NB)) == 0) return LockAnswer::taken;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? LockAnswer::held : LockAnswer::failed;
    }
}

// The name under which the system shows an open file (where /proc is).
struct OpenFileName {
    char text[32];
    explicit OpenFileName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// Whether the system refused to name an open file by its descriptor alone
// (linkat with AT_EMPTY_PATH: Linux 6.10 lets the process that opened the
// file do it, earlier ones only a process that may read any folder): from
// then on the name /proc shows for the descriptor is used.
std::atomic<bool> descriptor_names_refused{false};

// The file open on `fd` given the name `path`.
bool name_held(int fd, const char* path) {
    return in_folder(path, [&](int dir, const char* name) {
               if (create_held_ways.by_descriptor && !descriptor_names_refused.load(std::memory_order_relaxed)) {
                   if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
                   if (errno != ENOENT) return -1;  // ENOENT: refused, or a file without a name
               }
               const OpenFileName file(fd);
               const int named = ::linkat(AT_FDCWD, file.text, dir, name, AT_SYMLINK_FOLLOW);
               if (named == 0) descriptor_names_refused.store(true, std::memory_order_relaxed);
               return named;
           }) == 0;
}

#ifdef O_TMPFILE
// A file without a name in the folder of `path`.
// In a held folder where it can be, what the file was given is known.
int open_unnamed(const char* path, unsigned mode) {
    const At a = at(path);
    if (a.dir == AT_FDCWD) {
        const std::string folder = folder_of(path);
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                              static_cast<mode_t>(mode));
        if (fd >= 0) forget_made(fd);
        return fd;
    }
    const int fd = ::openat(a.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return fd;
    forget_made(fd);
    gid_t group;
    if (open_folders.made_known(a.dir, group))
        made_here = {fd, open_folders.owner, group, static_cast<mode_t>(mode & 0777 & ~open_folders.mask)};
    return fd;
}
#endif

// A file under a name of its own beside `path` (the path, the process and a
// count: no other run's, and never one that exists), created and locked: -1
// where none can be made.
int create_own_named(const std::string& path, std::string& own, unsigned mode) {
    static unsigned long count = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        own = path + "." + std::to_string(static_cast<long>(::getpid())) + "." + std::to_string(count++);
        const int fd = open_path(own.c_str(), OpenFor::creating, mode);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);  // nobody else knows the name
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Made without a name (or under a name of its own), locked, and only then
// given its name: no other process ever sees the name without the lock.
// Where the file system can do neither, it is created under its name and
// locked at once.
int create_held(const char* path, unsigned mode) {
#ifdef O_TMPFILE
    if (create_held_ways.unnamed) {
        int fd = open_unnamed(path, mode);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);  // nobody else can know the file yet
            if (name_held(fd, path)) return fd;
            const int error = errno;
            close_fd(fd);
            if (error != ENOENT) {  // /proc is there: that is the answer
                errno = error;
                return -1;
            }
        }
    }
#endif
    if (create_held_ways.link || create_held_ways.rename_noreplace) {
        std::string own;
        const int fd = create_own_named(path, own, mode);
        if (fd >= 0) {
            // Any answer but "the name exists" means the file system cannot
            // name it so: the next way is tried.
            int error = ENOTSUP;
            if (create_held_ways.link) {
                if (::link(own.c_str(), path) == 0) {
                    ::unlink(own.c_str());
                    return fd;
                }
                error = errno;
            }
#ifdef RENAME_NOREPLACE
            if (error != EEXIST && create_held_ways.rename_noreplace) {
                if (::renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) == 0) return fd;
                error = errno;
            }
#endif
            ::unlink(own.c_str());
            ::close(fd);
            if (error == EEXIST) {
                errno = EEXIST;
                return -1;
            }
        }
    }
    const int named = open_path(path, OpenFor::creating, mode);
    if (named >= 0) ::flock(named, LOCK_EX | LOCK_NB);
    return named;
}

int create_unnamed(const char* path, unsigned mode) {
#ifdef O_TMPFILE
    if (create_held_ways.unnamed) {
        const int fd = open_unnamed(path, mode);
        if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);  // nobody else can know the file yet
        return fd;
    }
#endif
    (void)path;
    (void)mode;
    errno = ENOTSUP;
    return -1;
}


bool may_write(const char* path) {
    if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0) return true;
    if (errno != ENOENT) return false;
    // Made where the name finally leads (through a link that leads nowhere
    // yet, at its target).
    std::string target;
    if (!final_path(path, target)) return false;
    const std::string folder = folder_of(target);
    return ::faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

Holder held(const char* path, bool wait) {
    int fd;
    do fd = in_folder(path, [](int dir, const char* name) {
             return ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
         });
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOENT || errno == ELOOP ? Holder::nobody : Holder::failed;  // a link is nobody's file in the making
    LockAnswer answer = lock_fd(fd, LockFor::reading, false);
    if (answer == LockAnswer::held && wait) answer = lock_fd(fd, LockFor::reading, true);
    const int error = errno;
    ::close(fd);
    errno = error;
    switch (answer) {
    case LockAnswer::taken: return Holder::nobody;
    case LockAnswer::held: return Holder::another_process;
    case LockAnswer::failed: break;
    }
    return Holder::failed;
}

// Whether this process may remove others' files from a sticky folder.
bool may_remove_others_files() {
#ifdef __linux__
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
#else
    return ::geteuid() == 0;
#endif
}

// Whether this process could remove `to` again once it names `file`: a
// sticky folder lets only the owner of the folder or of the file do it. The
// folder is looked at only for a file of another owner.
bool could_remove(const char* to, const FileInfo& file) {
    static const uid_t me = ::geteuid();  // the process never changes it
    if (file.owner == me) return true;
    const std::string folder = folder_of(to);
    struct stat dir;
    if (::stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) return false;
    return (dir.st_mode & S_ISVTX) == 0 || dir.st_uid == me || may_remove_others_files();
}

bool link_file(int fd, const FileInfo& file, const char* path, const char* to) {
    if (!could_remove(to, file)) {
        errno = EPERM;
        return false;
    }
    if (name_held(fd, to)) return true;
    if (errno != ENOENT) return false;
    // Without /proc: by the name, then only if it is still the file open.
    if (::link(path, to) != 0) return false;
    struct stat open_file, linked;
    if (::fstat(fd, &open_file) == 0 && ::lstat(to, &linked) == 0 && open_file.st_dev == linked.st_dev &&
        open_file.st_ino == linked.st_ino)
        return true;
    ::unlink(to);
    errno = EAGAIN;
    return false;
}

bool copy_by_command(const char*, int from_fd, const char*, int to_fd) {
    // cp reaches both files through the descriptors the run holds (3: the
    // new save copy, 4: the source), never through a name that somebody
    // could change meanwhile, and the command holds no name at all. The
    // shell gives way to cp (exec): one child process per copy. The tool
    // reports a failure itself, on stdout.
    const char* argv[] = {"sh", "-c", "exec cp -- /dev/fd/4 /dev/fd/3 2>/dev/null", nullptr};
    posix_spawn_file_actions_t files;
    if (::posix_spawn_file_actions_init(&files) != 0) return false;
    ::posix_spawn_file_actions_adddup2(&files, to_fd, 3);
    ::posix_spawn_file_actions_adddup2(&files, from_fd, 4);
    // The child starts with the signals the tool itself ignores back at
    // their defaults, so that cp is stopped by a broken pipe or a file-size
    // limit as it would be anywhere else.
    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0) {
        ::posix_spawn_file_actions_destroy(&files);
        return false;
    }
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    starting_child();
    int spawned = ::posix_spawn(&pid, "/bin/sh", &files, &attr, const_cast<char* const*>(argv), environ);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&files);
    child_running(spawned == 0 ? pid : 0);
    if (spawned != 0) {
        errno = spawned;
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            child_running(0);
            return false;
        }
    }
    child_running(0);
    errno = 0;  // the command's own reason is not known
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// File systems whose names may be one entry whatever their case, by their
// statfs type: FAT, exFAT, NTFS (ntfs3), FUSE (ntfs-3g, exfat-fuse: fuseblk,
// which statfs does not tell apart from other FUSE file systems), SMB and
// CIFS. Elsewhere, a folder with the casefold flag (ext4, f2fs).
bool may_fold_case(const char* folder) {
    constexpr unsigned long folding_types[] = {
        0x4d44,      // MSDOS_SUPER_MAGIC (vfat, msdos)
        0x2011BAB0,  // EXFAT_SUPER_MAGIC
        0x7366746e,  // NTFS3_SUPER_MAGIC
        0x5346544e,  // NTFS_SB_MAGIC
        0x65735546,  // FUSE_SUPER_MAGIC
        0xFF534D42,  // CIFS_SUPER_MAGIC
        0xFE534D42,  // SMB2_SUPER_MAGIC
        0x517B,      // SMB_SUPER_MAGIC
    };
    struct statfs fs;
    if (::statfs(folder, &fs) != 0) return false;
    for (unsigned long type : folding_types)
        if (static_cast<unsigned long>(fs.f_type) == type) return true;
#if defined(FS_IOC_GETFLAGS)
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool folds = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & 0x40000000) != 0;  // FS_CASEFOLD_FL
    ::close(fd);
    return folds;
#else
    return false;
#endif
}

}  // namespace

void forget_open_folders() { open_folders.forget(); }

const FileOps system_ops = {
    .current_dir = current_dir,
    .open = open_path,
    .close = close_fd,
    .read = read_some,
    .read_at = read_at,
    .write = write_all,
    .seek = seek,
    .truncate = truncate_fd,
    .copy = copy_range,
    .info = info,
    .lookup = lookup,
    .read_link = read_link,
    .set_permissions = set_permissions,
    .make_writable = make_writable,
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

std::string error_text(int error_number) { return std::strerror(error_number); }

std::size_t path_limit() { return PATH_MAX - 1; }

const char* copy_command_unavailable(int fd) {
    char name[32];
    std::snprintf(name, sizeof name, "/dev/fd/%d", fd);
    struct stat through, open_file;
    if (::stat(name, &through) == 0 && ::fstat(fd, &open_file) == 0 && through.st_dev == open_file.st_dev &&
        through.st_ino == open_file.st_ino)
        return nullptr;
    return "/dev/fd is not available (is /proc mounted?)";
}

LockAnswer lock_name(const std::string&, bool) { return LockAnswer::taken; }
void unlock_name() {}

// The current folder, asked once per process.
static std::string current_folder;

bool full_path(const std::string& name, std::string& out) {
    std::string joined;
    if (!name.empty() && name[0] == '/') {
        joined = name;
    } else {
        if (current_folder.empty() && !file_ops.current_dir(current_folder)) return false;
        joined = current_folder;
        joined += '/';
        joined += name;
    }
    // Drop empty and "." segments; keep a trailing separator where the
    // name had one, so that a folder named with it stays one.
    out.clear();
    std::size_t i = 0;
    while (i < joined.size()) {
        while (i < joined.size() && joined[i] == '/') ++i;
        std::size_t j = joined.find('/', i);
        if (j == std::string::npos) j = joined.size();
        std::string_view seg(joined.data() + i, j - i);
        if (!seg.empty() && seg != ".") {
            out += '/';
            out += seg;
        }
        i = j;
    }
    if (out.empty()) out.push_back('/');
    else if (joined.back() == '/') out += '/';
    return out.size() <= path_limit();
}

}  // namespace kolvi
