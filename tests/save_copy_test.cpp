// The save copy of a changed source: its permission bits, and how it is
// made. Where the source's file has no other name, the old file itself
// becomes the save copy (a second name, renamed into place) and a new file
// takes the source's name; a source with a second name of its own, and
// every source of kolvi-0.0.1 (which runs cp), is copied instead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {

using Names = std::vector<std::string>;

const std::string before = "int a;\n  TRACE2(0, knl, 1, \"a %d\", a);\n";
const std::string after = "int a;\n  TRACE2(1, knl, 1, \"a %d\", a);\n";

// Runs with the umask given, as a shell with that umask would.
RunResult run_with_umask(const Program& p, const Names& args, const std::string& cwd, mode_t mask) {
    const mode_t was = ::umask(mask);
    RunResult r = run(p.path, args, cwd);
    ::umask(was);
    return r;
}

// The source's bits with owner write added, never more, whatever the umask
// lets through: a private source's save copy (0600 under umask 022) is not
// readable by others, and none is made writable by anyone else.
TEST(SaveCopy, PermissionBitsAreTheSourcesWithOwnerWrite) {
    SKIP_ON_WINDOWS("Unix permission bits and second names");
    const unsigned modes[] = {0600, 0640, 0444, 0751, 0604};
    const mode_t masks[] = {022, 077, 000};
    for (const Program& p : both_programs()) {
        for (bool second_name : {false, true}) {
            for (mode_t mask : masks) {
                for (unsigned mode : modes) {
                    char what[96];
                    std::snprintf(what, sizeof what, "%s, source %04o%s, umask %03o", p.name, mode,
                                  second_name ? " with a second name" : "", static_cast<unsigned>(mask));
                    SCOPED_TRACE(what);
                    TempDir dir;
                    write_file(dir / "a.c", before);
                    set_mode(dir / "a.c", mode);
                    if (second_name) {
                        ASSERT_EQ(::link((dir / "a.c").c_str(), (dir / "other.c").c_str()), 0);
                    }
                    RunResult r = run_with_umask(p, {"-f", "a.c"}, dir.path(), mask);
                    EXPECT_EQ(r.status, 0) << r.out;
                    EXPECT_EQ(read_file(dir / "a.c"), after);
                    EXPECT_EQ(read_file(dir / "a.c.sav"), before);
                    EXPECT_EQ(stamp(dir / "a.c.sav").mode, mode | 0200u);
                    EXPECT_EQ(stamp(dir / "a.c").mode, mode);
                    if (second_name) {
                        EXPECT_EQ(stamp(dir / "other.c").mode, mode);
                    }
                }
            }
        }
    }
}

TEST(SaveCopy, TheOldFileBecomesTheSaveCopyWhereItHasNoOtherName) {
    SKIP_ON_WINDOWS("second names are made and seen the POSIX way here; Windows copies");
    struct Case {
        const char* what;
        const char* earlier_save;  // text of a save copy already there, or null
        unsigned earlier_mode;
    } cases[] = {
        {"no save copy yet", nullptr, 0},
        {"over an earlier save copy", "an earlier save copy\n", 0644},
        {"over a read-only earlier save copy", "an earlier save copy\n", 0444},
    };
    for (const Program& p : both_programs()) {
        const bool links = std::string(p.name) == "kolvi";  // kolvi-0.0.1 always copies
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.what);
            TempDir dir;
            write_file(dir / "a.c", before);
            if (c.earlier_save != nullptr) {
                write_file(dir / "a.c.sav", c.earlier_save);
                set_mode(dir / "a.c.sav", c.earlier_mode);
            }
            const FileStamp was = stamp(dir / "a.c");
            RunResult r = run(p.path, {"-f", "a.c"}, dir.path());
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(dir / "a.c"), after);
            EXPECT_EQ(read_file(dir / "a.c.sav"), before);
            EXPECT_NE(stamp(dir / "a.c").inode, was.inode) << "a new file takes the source's name";
            if (links) {
                EXPECT_EQ(stamp(dir / "a.c.sav").inode, was.inode) << "the save copy is the old file itself";
                EXPECT_EQ(stamp(dir / "a.c.sav").mtime_ns, was.mtime_ns);
            } else {
                EXPECT_NE(stamp(dir / "a.c.sav").inode, was.inode) << "the save copy is a copy";
            }
            EXPECT_EQ(list_dir(dir.path()), (Names{"a.c", "a.c.sav", "trace.tp"}));
        }
    }
}

// The second name keeps the old file and its text; the save copy is a new
// file of its own, so that nothing written to it reaches the other name.
TEST(SaveCopy, ASourceWithASecondNameIsCopied) {
    SKIP_ON_WINDOWS("second names are made and seen the POSIX way here");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        write_file(dir / "a.c", before);
        ASSERT_EQ(::link((dir / "a.c").c_str(), (dir / "other.c").c_str()), 0);
        const FileStamp was = stamp(dir / "a.c");
        RunResult r = run(p.path, {"-f", "a.c"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir / "a.c"), after);
        EXPECT_EQ(read_file(dir / "a.c.sav"), before);
        EXPECT_EQ(read_file(dir / "other.c"), before);
        EXPECT_EQ(stamp(dir / "other.c").inode, was.inode);
        EXPECT_NE(stamp(dir / "a.c").inode, was.inode);
        EXPECT_NE(stamp(dir / "a.c.sav").inode, was.inode);
        EXPECT_NE(stamp(dir / "a.c.sav").inode, stamp(dir / "a.c").inode);
        EXPECT_EQ(list_dir(dir.path()), (Names{"a.c", "a.c.sav", "other.c", "trace.tp"}));
    }
}

// A copied save copy of a sparse source keeps its holes: a 64 MiB source
// with a few bytes at each end gets a save copy of as few blocks. (Its null
// bytes stop the run, which makes the save copy a copy first.)
TEST(SaveCopy, OfASparseSourceStaysSparse) {
    SKIP_ON_WINDOWS("holes of sparse files the POSIX way");
    constexpr long long length = 64ll << 20;
    constexpr long long small = 1 << 20;  // allocated at most, either file
    auto allocated = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
    };
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        write_file(dir / "a.c", before);
        ASSERT_EQ(::truncate((dir / "a.c").c_str(), length - 2), 0);
        {
            FILE* f = std::fopen((dir / "a.c").c_str(), "ab");
            ASSERT_NE(f, nullptr);
            std::fputs("x\n", f);
            ASSERT_EQ(std::fclose(f), 0);
        }
        if (allocated(dir / "a.c") > small) GTEST_SKIP() << "the temporary folder's file system keeps no holes";
        ASSERT_EQ(::link((dir / "a.c").c_str(), (dir / "other.c").c_str()), 0);
        RunResult r = run(p.path, {"-f", "a.c"}, dir.path());
        EXPECT_EQ(r.status, 2) << r.out;
        const std::string source = read_file(dir / "a.c");
        EXPECT_EQ(source.size(), static_cast<std::size_t>(length));
        EXPECT_TRUE(read_file(dir / "a.c.sav") == source);
        EXPECT_LE(allocated(dir / "a.c.sav"), small);
    }
}

// kolvi-0.0.1's copy command reads the source through /dev/fd, which on
// Linux leads into /proc: where that is not there, the run stops before
// its copy as a failed copy stops it, with a reason, and leaves the source
// as it was. Each case in a mount namespace of its own.
TEST(SaveCopy, Edition001WithoutDevFdSaysWhy) {
    SKIP_ON_WINDOWS("/proc and /dev/fd");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount in a mount namespace of its own";
    struct Case {
        const char* what;
        const char* mount;
    } cases[] = {
        {"/proc not mounted", "mount -t tmpfs none /proc"},
        {"/dev without fd", "mount -t tmpfs none /dev"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "a.c", before);
        write_file(dir / "same.c", "int b;\n");
        const FileStamp was = stamp(dir / "a.c");
        auto without = [&](const std::string& then) {
            return run("/usr/bin/unshare",
                       {"--mount", "--propagation", "private", "/bin/sh", "-c",
                        std::string(c.mount) + " 2>/dev/null || exit 99; " + then, kolvi001_program()},
                       dir.path());
        };
        if (without("exit 0").status != 0) {
            std::printf("skipped: %s: cannot mount in a mount namespace of its own here\n", c.what);
            continue;
        }
        // A run with nothing to copy shows that the program itself starts.
        if (without("exec \"$0\" -f same.c").status != 0) {
            std::printf("skipped: %s: kolvi-0.0.1 does not start so (a sanitized build reads /proc)\n", c.what);
            continue;
        }
        RunResult r = without("exec \"$0\" -f a.c");
        EXPECT_EQ(r.out, "kolvi: error - line - 1: could not make a backup copy of " + dir / "a.c" + "\n" +
                             reason("/dev/fd is not available (is /proc mounted?)"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / "a.c"), before);
        EXPECT_EQ(stamp(dir / "a.c").inode, was.inode);
        EXPECT_EQ(stamp(dir / "a.c").mtime_ns, was.mtime_ns);
        EXPECT_EQ(list_dir(dir.path()), (Names{"a.c", "same.c", "trace.tp"}));
    }
}

// Only a regular file of its own is ever replaced at the save path: what
// else stands there is left as it is, and the run stops before anything is
// written, in both editions.
TEST(SaveCopy, NothingButARegularFileAtTheSavePathIsReplaced) {
    SKIP_ON_WINDOWS("links and FIFOs are made the POSIX way here");
    struct Case {
        const char* name;
        void (*make)(const TempDir& dir);
    };
    const Case cases[] = {
        {"a link to another file",
         [](const TempDir& d) { ASSERT_EQ(::symlink("other.txt", (d / "a.c.sav").c_str()), 0); }},
        {"a dangling link", [](const TempDir& d) { ASSERT_EQ(::symlink("nowhere", (d / "a.c.sav").c_str()), 0); }},
        {"a link to the source", [](const TempDir& d) { ASSERT_EQ(::symlink("a.c", (d / "a.c.sav").c_str()), 0); }},
        {"a link to a device", [](const TempDir& d) { ASSERT_EQ(::symlink("/dev/null", (d / "a.c.sav").c_str()), 0); }},
        {"a FIFO", [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "a.c.sav").c_str(), 0644), 0); }},
        {"a folder", [](const TempDir& d) { ASSERT_EQ(::mkdir((d / "a.c.sav").c_str(), 0755), 0); }},
        {"a second name of the source",
         [](const TempDir& d) { ASSERT_EQ(::link((d / "a.c").c_str(), (d / "a.c.sav").c_str()), 0); }},
    };
    for (const Program& p : both_programs()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.name);
            TempDir dir;
            write_file(dir / "a.c", before);
            write_file(dir / "other.txt", "somebody's file\n");
            c.make(dir);
            struct stat was {};
            ASSERT_EQ(::lstat((dir / "a.c.sav").c_str(), &was), 0);
            RunResult r = run(p.path, {"-f", "a.c"}, dir.path());
            EXPECT_NE(r.out.find(" - line - 1: could not make a backup copy of " + shown_path(dir / "a.c") + "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("reason"), std::string::npos) << r.out;
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(read_file(dir / "a.c"), before);
            EXPECT_EQ(read_file(dir / "other.txt"), "somebody's file\n");
            struct stat now {};
            ASSERT_EQ(::lstat((dir / "a.c.sav").c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, was.st_ino);
            EXPECT_EQ(now.st_mode, was.st_mode);
            EXPECT_EQ(list_dir(dir.path()), (Names{"a.c", "a.c.sav", "other.txt", "trace.tp"}));
        }
    }
}

}  // namespace
}  // namespace kolvi_test
