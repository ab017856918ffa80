// Files of one run that are one file under two names: a source named twice,
// a source that is another's save copy, a trace point
// file or merge file that is a source or a file a pass writes (save copy,
// its working name, temporary file). Each is refused before anything is
// written, whatever name leads to the file, a second name of a file that
// exists already too; files that merely sit side by side stay allowed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/expected.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {

using Names = std::vector<std::string>;

const std::string a_text = "TRACE0(0, knl, 1, \"a\");\n";
const std::string real_text = "TRACE0(0, knl, 1, \"keep me\");\n";

// a.c and its save copy of an earlier run, real.c behind the link link.c,
// links to a.c and to its save copy, and a folder sub.
void lay_out(const TempDir& dir, bool with_save_copy, bool posix_links) {
    write_file(dir / "a.c", a_text);
    if (with_save_copy) write_file(dir / "a.c.sav", "TRACE0(0, knl, 1, \"a before\");\n");
    write_file(dir / "real.c", real_text);
    ASSERT_EQ(::symlink("real.c", (dir / "link.c").c_str()), 0);
    ASSERT_EQ(::symlink("a.c", (dir / "link-to-a.c").c_str()), 0);
    if (with_save_copy) {
        ASSERT_EQ(::symlink("a.c.sav", (dir / "link-to-save.c").c_str()), 0);
    }
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    if (posix_links) {
        ASSERT_EQ(::link((dir / "a.c").c_str(), (dir / "hard.c").c_str()), 0);
    }
}

TEST(Overlap, FilesThatAreOneFileAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // after "line - 0: "; @/name stands for the name's full path as shown
        bool with_save_copy = true;
        // A hard link, or a symbolic link to a file named by no argument:
        // links are made the POSIX way here, and Wine shows the Windows
        // programs a symbolic link as a plain file of its own name.
        bool posix_links = false;
        // Second names made before the run: {existing file, new name}.
        std::vector<std::pair<std::string, std::string>> second_names = {};
    };
    const std::vector<Case> cases = {
        // The trace point file would overwrite the file behind a source's link.
        {{"-o", "real.c", "-f", "a.c", "link.c"}, "cannot write trace point file real.c over link.c"},
        {{"-o", "link.c", "-f", "link.c"}, "cannot write trace point file link.c over link.c"},
        {{"-o", "real.c", "-f", "real.c"}, "cannot write trace point file real.c over real.c"},
        // A source and its save copy, in either order, under any name.
        {{"-f", "a.c", "a.c.sav"}, "source a.c.sav is the save copy of a.c"},
        {{"-f", "a.c.sav", "a.c"}, "source a.c.sav is the save copy of a.c"},
        {{"-f", "a.c", "link-to-save.c"}, "source link-to-save.c is the save copy of a.c", true, true},
        // A source named twice.
        {{"-f", "a.c", "./a.c"}, "source ./a.c names the same file as a.c"},
        {{"-f", "a.c", "sub/../a.c"}, "source sub/../a.c names the same file as a.c"},
        {{"-f", "a.c", "link-to-a.c"}, "source link-to-a.c names the same file as a.c"},
        {{"-f", "a.c", "real.c", "a.c"}, "source a.c names the same file as a.c"},
        {{"-f", "a.c", "hard.c"}, "source hard.c names the same file as a.c", true, true},
        // The trace point file over a save copy or its working file, made or
        // not yet.
        {{"-o", "a.c.sav", "-f", "a.c"}, "cannot write trace point file a.c.sav over a.c"},
        {{"-o", "a.c.sav", "-f", "a.c"}, "cannot write trace point file a.c.sav over a.c", false},
        {{"-o", "a.c.sa~", "-f", "a.c"}, "cannot write trace point file a.c.sa~ over a.c"},
        {{"-o", "link-to-save.c", "-f", "a.c"}, "cannot write trace point file link-to-save.c over a.c", true, true},
        // A merge file that the run writes: a source or a save copy.
        {{"-m", "a.c", "-f", "a.c"}, "cannot merge @/a.c while it is written with a.c"},
        {{"-m", "a.c.sav", "-f", "a.c"}, "cannot merge @/a.c.sav while it is written with a.c"},
        {{"-m", "link.c", "-f", "a.c", "real.c"}, "cannot merge @/link.c while it is written with real.c"},
        // A name a pass writes that is a second name of a file of the run,
        // made before the run: the save copy (and with -ro a read-only
        // source would be changed through it), its working name, the
        // temporary file.
        {{"-o", "trace.tp", "-f", "a.c"}, "cannot write trace point file trace.tp over a.c", true, true,
         {{"a.c.sav", "trace.tp"}}},
        {{"-ro", "-f", "a.c", "real.c"}, "source real.c is the save copy of a.c", false, true, {{"real.c", "a.c.sav"}}},
        {{"-f", "a.c", "real.c"}, "source real.c is the save copy of a.c", true, true, {{"real.c", "a.c.sa~"}}},
        {{"-o", "real.c", "-f", "a.c"}, "cannot write trace point file real.c over a.c", true, true,
         {{"real.c", "a.c.sa~"}}},
        {{"-o", "real.c", "-f", "a.c"}, "cannot write trace point file real.c over a.c", true, true,
         {{"real.c", "a.tmp"}}},
        {{"-m", "real.c", "-f", "a.c"}, "cannot merge @/real.c while it is written with a.c", true, true,
         {{"real.c", "a.tmp"}}},
        // A source's temporary file by its name as the trace point file: a
        // run that held it would wait for itself.
        {{"-o", "a.tmp", "-f", "a.c"}, "cannot write trace point file a.tmp over a.c"},
        {{"-o", "a.tmp", "-f", "link-to-a.c"}, "cannot write trace point file a.tmp over link-to-a.c", true, true},
        {{"-m", "a.tmp", "-f", "a.c"}, "cannot merge @/a.tmp while it is written with a.c"},
    };
    for (const Program& p : both_programs()) {
        for (const Case& c : cases) {
            std::string shown_args;
            for (const auto& a : c.args) shown_args += " " + a;
            SCOPED_TRACE(std::string(p.name) + shown_args + (c.with_save_copy ? "" : " (no save copy yet)"));
            if (c.posix_links && testing_windows()) continue;
            TempDir dir;
            ASSERT_NO_FATAL_FAILURE(lay_out(dir, c.with_save_copy, c.posix_links));
            for (const auto& [existing, name] : c.second_names)
                ASSERT_EQ(::link((dir / existing).c_str(), (dir / name).c_str()), 0) << name;
            const std::string before = describe_tree(dir.path());
            const long long folder_time = stamp(dir.path()).mtime_ns;
            RunResult r = run(p.path, c.args, dir.path());
            std::string message = c.message;
            if (const std::size_t at = message.find("@/"); at != std::string::npos) {
                const std::size_t end = message.find(' ', at);
                message.replace(at, end - at, shown_path(dir / message.substr(at + 2, end - at - 2)));
            }
            EXPECT_EQ(r.out, error_lines(p, "", 0, message));
            EXPECT_EQ(r.status, 2);
            // Nothing created (no trace point file either), changed or
            // removed, not even for a moment.
            EXPECT_EQ(describe_tree(dir.path()), before);
            EXPECT_EQ(stamp(dir.path()).mtime_ns, folder_time);
        }
    }
}

// What merely lies side by side is no overlap: app.c and app.h share the
// temporary file's name app.tmp, one after the other; a merge file and the
// trace point file beside the sources; a source named through a link
// whose target is not named.
TEST(Overlap, FilesSideBySideStayAllowed) {
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        {
            TempDir dir;
            write_file(dir / "app.c", "TRACE0(0, knl, 1, \"c\");\n");
            write_file(dir / "app.h", "TRACE0(0, knl, 1, \"h\");\n");
            RunResult r = run(p.path, {"-f", "app.c", "app.h"}, dir.path());
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(dir / "app.c"), "TRACE0(1, knl, 1, \"c\");\n");
            EXPECT_EQ(read_file(dir / "app.h"), "TRACE0(2, knl, 1, \"h\");\n");
            EXPECT_EQ(read_file(dir / "trace.tp"), overflow + "1 0 knl \"c\"\n2 0 knl \"h\"\n");
            EXPECT_EQ(list_dir(dir.path()), (Names{"app.c", "app.c.sav", "app.h", "app.h.sav", "trace.tp"}));
        }
        {
            TempDir dir;
            const std::string old_records = overflow + "1 0 knl \"old\"\n";
            write_file(dir / "old.tp", old_records);
            write_file(dir / "a.c", a_text);
            write_file(dir / "b.c", "TRACE0(0, knl, 1, \"b\");\n");
            RunResult r = run(p.path, {"-m", "old.tp", "-o", "new.tp", "-f", "a.c", "b.c"}, dir.path());
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(dir / "old.tp"), old_records);
            EXPECT_EQ(read_file(dir / "new.tp"), old_records + "2 0 knl \"a\"\n3 0 knl \"b\"\n");
            EXPECT_EQ(read_file(dir / "a.c"), "TRACE0(2, knl, 1, \"a\");\n");
            EXPECT_EQ(read_file(dir / "b.c"), "TRACE0(3, knl, 1, \"b\");\n");
            // The trace point file of one run is the merge file of the next.
            write_file(dir / "c.c", "TRACE0(0, knl, 1, \"c\");\n");
            r = run(p.path, {"-m", "new.tp", "-o", "newer.tp", "-f", "c.c"}, dir.path());
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(dir / "newer.tp"), read_file(dir / "new.tp") + "4 0 knl \"c\"\n");
        }
        if (!testing_windows()) {  // links are made the POSIX way here
            TempDir dir;
            write_file(dir / "real.c", real_text);
            ASSERT_EQ(::symlink("real.c", (dir / "link.c").c_str()), 0);
            RunResult r = run(p.path, {"-o", "link.tp", "-f", "link.c"}, dir.path());
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(dir / "real.c"), "TRACE0(1, knl, 1, \"keep me\");\n");
            EXPECT_EQ(read_file(dir / "link.c.sav"), real_text);
        }
    }
}

// An exFAT file system, through FUSE on a loop device made from an image
// in the test's folder, mounted there; unmounted and let go at the end.
class ExfatMount {
public:
    explicit ExfatMount(const TempDir& dir) : dir_(dir) {
        const RunResult r = sh("truncate -s 8M img && mkfs.exfat img >/dev/null && losetup -f --show img > device && "
                               "mkdir mnt && mount.exfat-fuse \"$(cat device)\" mnt 2>&1");
        if (exists(dir / "device")) device_ = read_file(dir / "device");
        mounted_ = r.status == 0;
        why_ = r.out;
    }
    ~ExfatMount() {
        if (mounted_) sh("umount mnt");
        if (!device_.empty()) sh("losetup -d \"$(cat device)\"");
    }
    ExfatMount(const ExfatMount&) = delete;
    ExfatMount& operator=(const ExfatMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    RunResult sh(const std::string& command) const { return run("/bin/sh", {"-c", command}, dir_.path()); }
    const TempDir& dir_;
    std::string device_, why_;
    bool mounted_ = false;
};

// On a file system that folds case, A.C.SAV is a.c.sav, and exFAT through
// FUSE gives the two spellings of one file different inode numbers: only
// the names tell. Both editions refuse before anything is written.
TEST(Overlap, NamesThatDifferOnlyInCaseOnAFileSystemThatFoldsThem) {
    SKIP_ON_WINDOWS("a file system mounted the Linux way");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    for (const char* tool : {"/usr/sbin/mkfs.exfat", "/usr/sbin/mount.exfat-fuse", "/usr/sbin/losetup"})
        if (!exists(tool)) GTEST_SKIP() << "needs " << tool << " (Debian exfatprogs, exfat-fuse, mount)";
    TempDir dir;
    ExfatMount fs(dir);
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount exFAT through FUSE on a loop device here: " << fs.why();
    const std::string mnt = dir / "mnt";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-o", "A.C.SAV", "-f", "a.c"}, "cannot write trace point file A.C.SAV over a.c"},
        {{"-o", "A.TMP", "-f", "a.c"}, "cannot write trace point file A.TMP over a.c"},
        {{"-f", "a.c", "A.C"}, "source A.C names the same file as a.c"},
    };
    for (const Program& p : both_programs()) {
        write_file(mnt + "/a.c", a_text);
        write_file(mnt + "/a.c.sav", "TRACE0(0, knl, 1, \"a before\");\n");
        for (const auto& [args, message] : cases) {
            SCOPED_TRACE(std::string(p.name) + " " + args[1]);
            const std::string before = describe_tree(mnt);
            RunResult r = run(p.path, args, mnt);
            EXPECT_EQ(r.out, error_lines(p, "", 0, message));
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(describe_tree(mnt), before);
        }
        // A run there goes as anywhere.
        RunResult r = run(p.path, {"-f", "a.c"}, mnt);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(mnt + "/a.c"), "TRACE0(1, knl, 1, \"a\");\n");
        EXPECT_EQ(read_file(mnt + "/a.c.sav"), a_text);
        for (const auto& n : list_dir(mnt)) ::unlink((mnt + "/" + n).c_str());
    }
}

}  // namespace
}  // namespace kolvi_test
