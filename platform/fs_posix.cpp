// POSIX side of the file services.
#include "platform/fs.h"
#include "platform/interrupt.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
        int fd = ::open(path, flags, static_cast<mode_t>(mode));
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

bool close_fd(int fd) { return ::close(fd) == 0 || errno == EINTR; }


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
bool copy_range(int from, long long offset, int to, long long count) {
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
    if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) == 0) {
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

// What a file created by this process gets without being told: its owner
// and group, and the permission bits the umask lets through.
struct Creator {
    uid_t uid;
    gid_t gid;
    mode_t umask;
};
Creator the_creator;
bool creator_known = false;
const Creator& creator() {
    if (!creator_known) {
        const mode_t m = ::umask(022);
        ::umask(m);
        the_creator = Creator{::geteuid(), ::getegid(), m};
        creator_known = true;
    }
    return the_creator;
}

// The files that need it were created with the bits of `like` already
// (OpenFor::creating with like.mode): only what the umask or a change of
// owner took away is set here.
bool set_permissions(int fd, const FileInfo& like) {
    const Creator& c = creator();
    bool owner_changed = false;
    if (like.owner != c.uid || like.group != c.gid) {
        // Only where we may set them; failing that is no error.
        owner_changed = ::fchown(fd, like.owner, like.group) == 0;
    }
    const mode_t wanted = like.mode & 07777;
    if (!owner_changed && (wanted & ~c.umask & 0777) == wanted) return true;
    return ::fchmod(fd, wanted) == 0;
}

bool make_writable(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    return ::chmod(path, (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool rename_path(const char* from, const char* to) { return ::rename(from, to) == 0; }

bool remove_path(const char* path) { return ::unlink(path) == 0; }

int lock_fd(int fd, LockFor how, bool wait) {
    const int kind = how == LockFor::reading ? LOCK_SH : LOCK_EX;
    for (;;) {
        if (::flock(fd, kind | (wait ? 0 : LOCK_NB)) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? 1 : -1;
    }
}

// The name under which the system shows an open file (where /proc is).
struct OpenFileName {
    char text[32];
    explicit OpenFileName(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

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
        const std::string folder = folder_of(path);
        int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                        static_cast<mode_t>(mode));
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);  // nobody else can know the file yet
            const OpenFileName name(fd);
            if (::linkat(AT_FDCWD, name.text, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return fd;
            const int error = errno;
            ::close(fd);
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

int held(const char* path, bool wait) {
    int fd;
    do fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOENT || errno == ELOOP ? 0 : -1;  // a link is nobody's file in the making
    int answer = lock_fd(fd, LockFor::reading, false);
    if (answer == 1 && wait) answer = lock_fd(fd, LockFor::reading, true);
    const int error = errno;
    ::close(fd);
    errno = error;
    return answer;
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

// Whether this process could remove `to` again once it names the file `file`:
// a sticky folder lets only the owner of the folder or of the file do it.
bool could_remove(const char* to, const struct stat& file) {
    const std::string folder = folder_of(to);
    struct stat dir;
    if (::stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) return false;
    if ((dir.st_mode & S_ISVTX) == 0) return true;
    const uid_t me = ::geteuid();
    return dir.st_uid == me || file.st_uid == me || may_remove_others_files();
}

bool link_file(int fd, const char* path, const char* to) {
    struct stat open_file;
    if (::fstat(fd, &open_file) != 0) return false;
    if (!could_remove(to, open_file)) {
        errno = EPERM;
        return false;
    }
    const OpenFileName name(fd);
    if (::linkat(AT_FDCWD, name.text, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != ENOENT) return false;
    // Without /proc: by the name, then only if it is still the file open.
    if (::link(path, to) != 0) return false;
    struct stat linked;
    if (::lstat(to, &linked) == 0 && open_file.st_dev == linked.st_dev &&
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
    .may_write = may_write,
    .held = held,
    .link = link_file,
    .copy_by_command = copy_by_command,
};
FileOps file_ops = system_ops;
CreateHeldWays create_held_ways;

std::string error_text(int error_number) { return std::strerror(error_number); }

std::size_t path_limit() { return PATH_MAX - 1; }

int lock_source_name(const std::string&, bool) { return 0; }
void unlock_source_name() {}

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
