// Temporary folders and the files in them, as the tests make and look at
// them.
#pragma once

#include <string>
#include <vector>

namespace kolvi_test {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// The file's bytes, or "<none>" where there is no file to read: for
// comparisons in which a missing file is one outcome among others.
std::string read_text(const std::string& path);
bool exists(const std::string& path);
// Everything left to read from the descriptor `fd`.
std::string read_rest(int fd);
// Names in a folder, sorted.
std::vector<std::string> list_dir(const std::string& path);

// Whether the folder holds a file of a run in the making: a temporary file
// (app.tmp) or a save copy's working file (app.c.sa~).
bool has_temp_file(const std::string& dir);

// Everything under the folder `path`, one line per entry, sorted: its
// name, kind, permission bits, inode and modification time, and a regular
// file's bytes or a link's text (links are never followed). Equal before
// and after a run: the run wrote, created, replaced and removed nothing.
std::string describe_tree(const std::string& path);

struct FileStamp {
    unsigned long long inode = 0;
    long long mtime_ns = 0;
    unsigned mode = 0;  // permission bits
};
FileStamp stamp(const std::string& path);
void set_mode(const std::string& path, unsigned mode);

// `text` with every `what` written as `with` (a test's folder as "@", so
// that outputs of runs in two folders compare).
std::string replaced(const std::string& text, const std::string& what, const std::string& with);

}  // namespace kolvi_test
