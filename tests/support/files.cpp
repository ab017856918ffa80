/*
 * Helpers for tests that work in a temporary folder: TempDir makes a uniquely named folder under
 * TMPDIR or /tmp and removes it with its contents, while the free functions write, read, list,
 * stamp and describe files without following links. describe_tree builds on list_dir and read_file
 * to give a sorted snapshot of a folder.
 */
#include "tests/support/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kolvi_test {

std::string read_rest(int fd) {
    std::string into;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 is end of file; any other error also ends the loop, returning what was
        // gathered so far.
        if (n <= 0) return into;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

TempDir::TempDir() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    std::string pattern = base + "/kolvi-test-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so the pattern then holds the created
    // folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

// Used for the second walk, which is depth-first, so a folder is removed only after its contents.
static int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

TempDir::~TempDir() {
    // Make everything writable first, so that read-only test files go too.
    // A link is never followed: what it leads to is not the test's to touch
    // (chmod would change the file behind it).
    ::nftw(path_.c_str(), [](const char* p, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_SL || S_ISLNK(st->st_mode)) return 0;
        ::chmod(p, S_ISDIR(st->st_mode) ? 0700 : 0600);
        return 0;
    }, 16, FTW_PHYS);
    ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool has_temp_file(const std::string& dir) {
    auto ends = [](const std::string& n, const char* end) {
        const std::size_t k = std::strlen(end);
        // Strictly longer than the ending, so a file named just ".tmp" does not count.
        return n.size() > k && n.compare(n.size() - k, k, end) == 0;
    };
    for (const auto& n : list_dir(dir))
        if (ends(n, ".tmp") || ends(n, ".sa~")) return true;
    return false;
}

void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot read " + path);
    std::string s = read_rest(fd);
    ::close(fd);
    return s;
}

std::string read_text(const std::string& path) { return exists(path) ? read_file(path) : "<none>"; }

bool exists(const std::string& path) {
    struct stat st;
    // lstat, so a link whose target is gone still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    // A missing or unreadable folder gives an empty list, not an error.
    if (d == nullptr) return names;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Bytes on one line: a line feed, a backslash and other bytes that are no
// printable ASCII as escapes.
static std::string escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\' || c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string describe_tree(const std::string& path) {
    std::string text;
    for (const std::string& name : list_dir(path)) {
        const std::string full = path + "/" + name;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) {
            text += name + " (gone)\n";
            continue;
        }
        char head[160];
        // Only the bits under 07777 are shown; the kind is written separately as a word.
        std::snprintf(head, sizeof head, " mode %04o inode %llu mtime %lld.%09ld", st.st_mode & 07777u,
                      static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
                      st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
            text += name + " link" + head + " -> " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
        } else if (S_ISDIR(st.st_mode)) {
            text += name + " folder" + head + "\n";
            std::string inside = describe_tree(full);
            // Each line of the nested description gets the folder's name in front, so "a file ..."
            // inside folder d becomes "d/a file ..."; every such line ends in a line feed, so lf
            // is always found.
            for (std::size_t at = 0; at < inside.size();) {  // each line under the folder's name
                const std::size_t lf = inside.find('\n', at);
                text += name + "/" + inside.substr(at, lf + 1 - at);
                at = lf + 1;
            }
        } else if (S_ISREG(st.st_mode)) {
            text += name + " file" + head + " [" + escaped(read_file(full)) + "]\n";
        } else {
            text += name + " other" + head + "\n";
        }
    }
    return text;
}

FileStamp stamp(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    FileStamp s;
    s.inode = st.st_ino;
    // Seconds and nanoseconds in one count: 2 s and 5 ns give 2000000005.
    s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.mode = st.st_mode & 07777;
    return s;
}

void set_mode(const std::string& path, unsigned mode) { ::chmod(path.c_str(), mode); }

// Built by appending pieces: g++ 12 at -O3 sees a false overlap in replace().
std::string replaced(const std::string& text, const std::string& what, const std::string& with) {
    std::string out;
    std::size_t from = 0;
    // Each match copies the text before it, then the replacement, and resumes after the match:
    // replacing "ab" with "@" in "xabyab" gives "x@y@".
    for (std::size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
        out.append(text, from, at - from);
        out += with;
    }
    // The tail after the last match, or the whole text when there was none.
    out.append(text, from, std::string::npos);
    return out;
}

}  // namespace kolvi_test
