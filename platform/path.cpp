// Paths: splitting one into drive, directory, name and extension, and
// joining the parts again; where a name finally leads through links.
#include <cerrno>

#include "platform/fs.h"

#ifdef _WIN32
#include <strings.h>
#endif

namespace kolvi {

#ifdef _WIN32
static bool is_separator(char c) { return c == '\\' || c == '/'; }
bool same_path_text(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }
// Only an ASCII letter followed by a colon is a drive: "c:x" gives 2, while "1:x", ":" and "c"
// give 0.
static std::size_t drive_length(const std::string& path) {
    bool letter = !path.empty() && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return letter && path.size() >= 2 && path[1] == ':' ? 2 : 0;
}
#else
static bool is_separator(char c) { return c == '/'; }
bool same_path_text(const std::string& a, const std::string& b) { return a == b; }
static std::size_t drive_length(const std::string&) { return 0; }
#endif

static bool is_absolute(const std::string& path) {
    // A drive counts only when a separator follows it, so "c:\a" is absolute and "c:a" is not.
    return (!path.empty() && is_separator(path[0])) || (drive_length(path) > 0 && path.size() > 2 && is_separator(path[2]));
}

// Everything up to and including the last separator after the drive, or the drive alone when none
// follows: "a/b/c.txt" gives "a/b/", "c:x" gives "c:", "x" gives "".
std::string folder_of(const std::string& path) {
    std::size_t base = drive_length(path);
    for (std::size_t i = base; i < path.size(); ++i)
        if (is_separator(path[i])) base = i + 1;
    return path.substr(0, base);
}

std::string base_name(const std::string& path) { return path.substr(folder_of(path).size()); }

bool final_path(const std::string& path, std::string& out) {
    out = path;
    // At most 41 lookups; when false is returned, out holds the last path reached.
    for (int hops = 0; hops <= 40; ++hops) {
        FileInfo entry;
        if (!file_ops.lookup(out.c_str(), false, entry)) return false;
        if (entry.kind != FileInfo::link) return true;
        std::string text;
        if (!file_ops.read_link(out.c_str(), text)) return false;
        // A relative link text is taken from the folder holding the link, so "d/l" reading "t"
        // leads to "d/t".
        out = is_absolute(text) ? text : folder_of(out) + text;
        if (out.size() > path_limit()) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    errno = ELOOP;
    return false;
}

PathParts split_path(const std::string& path) {
    PathParts p;
    const std::size_t start = drive_length(path);
    const std::size_t base = folder_of(path).size();
    p.drive = path.substr(0, start);
    p.dir = path.substr(start, base - start);
    std::size_t dot = path.rfind('.');
    // A dot counts only after the last separator: "a.b/c" gives name "c" and no extension,
    // "x/y.tar.gz" gives name "y.tar" and ".gz".
    if (dot == std::string::npos || dot < base) {
        p.name = path.substr(base);
    } else {
        p.name = path.substr(base, dot - base);
        p.ext = path.substr(dot);
    }
    return p;
}

std::string make_path(const PathParts& parts, const char* ext) {
    std::string s = parts.drive + parts.dir + parts.name;
    // The given extension is used and parts.ext is not read; "txt" and ".txt" both end the path in
    // ".txt", and null or "" leaves none.
    if (ext != nullptr && *ext != '\0') {
        if (*ext != '.') s += '.';
        s += ext;
    }
    return s;
}

}  // namespace kolvi
