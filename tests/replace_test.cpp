// The file work of a source pass: the save copy, the temporary file, the
// move into the source's place, read-only sources, sources named through
// links, and what every failure leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/expected.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {

const std::string before = "int a;\r\n  TRACE2(0, knl, 1, \"a %d\", a);\n";
const std::string after = "int a;\r\n  TRACE2(1, knl, 1, \"a %d\", a);\n";

using Names = std::vector<std::string>;

TEST(Replace, SourceRewrittenSaveCopyBesideItNoTemporaryFileLeft) {
    TempDir dir;
    write_file(dir / "app.c", before);
    set_mode(dir / "app.c", 0751);
    write_file(dir / "app.h", "TRACE1(0, knl, 1, \"h\");\n");
    write_file(dir / "makefile", "TRACE1(0, knl, 1, \"m\");\n");
    write_file(dir / "empty.c", "");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "app.c").c_str(), 1234, 4321), 0);
    }
    const FileStamp was = stamp(dir / "app.c");
    RunResult r = run(kolvi_program(), {"-f", "app.c", "app.h", "makefile", "empty.c"}, dir.path());
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "app.c"), after);
    EXPECT_EQ(read_file(dir / "app.c.sav"), before);
    // A new file took the source's place, with its permissions (and its
    // owner and group, where the run may set them).
    EXPECT_NE(stamp(dir / "app.c").inode, was.inode);
    if (!testing_windows()) {  // Windows has no permission bits
        EXPECT_EQ(stamp(dir / "app.c").mode, 0751u);
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "app.c").c_str(), &st), 0);
    if (root && !testing_windows()) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    EXPECT_EQ(read_file(dir / "app.h"), "TRACE1(2, knl, 1, \"h\");\n");
    EXPECT_EQ(read_file(dir / "makefile"), "TRACE1(3, knl, 1, \"m\");\n");
    EXPECT_EQ(read_file(dir / "makefile.sav"), "TRACE1(0, knl, 1, \"m\");\n");
    // An empty source stays as it is: no save copy is made of it.
    EXPECT_EQ(read_file(dir / "empty.c"), "");
    EXPECT_EQ(read_file(dir / "trace.tp"), overflow + "1 2 knl \"a %d\"\n2 1 knl \"h\"\n3 1 knl \"m\"\n");
    EXPECT_EQ(list_dir(dir.path()), (Names{"app.c", "app.c.sav", "app.h", "app.h.sav", "empty.c", "makefile",
                                           "makefile.sav", "trace.tp"}));
    // The save copy has the source's bits, never more.
    if (!testing_windows()) {
        EXPECT_EQ(stamp(dir / "app.c.sav").mode, 0751u);
    }
}

// The rewritten text is the source with its heads rewritten and nothing
// else changed, wherever the heads stand: at either end, far apart (the
// bytes between them no longer read into memory when the next head is
// met), with a comment inside a head, and with heads that grow or shrink.
TEST(Replace, TheRewrittenTextIsTheSourceWithOnlyItsHeadsChanged) {
    std::string far;  // more text than the run reads at once
    for (int i = 0; far.size() < 300000; ++i) {
        far += "int v";
        far += std::to_string(i);
        far += "; // TRACE\n";
    }
    struct Case {
        const char* name;
        std::vector<std::string> pieces;    // the source, head by head
        std::vector<std::string> expected;  // the rewritten text, the same way
        std::string records;
    };
    const std::vector<Case> cases = {
        {"heads far apart, the first far in",
         {far, "TRACE1(77, knl, 1, \"a\");\n", far, "TRACE1(0, knl, 1, \"b\");\n", far},
         {far, "TRACE1(1, knl, 1, \"a\");\n", far, "TRACE1(2, knl, 1, \"b\");\n", far},
         "1 1 knl \"a\"\n2 1 knl \"b\"\n"},
        {"heads at both ends, their blanks changed",
         {"TRACE1(0,knl,1,\"a\");", far, "TRACE12(123456, knl,   1, \"b\")"},
         {"TRACE1(1, knl, 1, \"a\");", far, "TRACE12(2, knl, 1, \"b\")"},
         "1 1 knl \"a\"\n2 12 knl \"b\"\n"},
        {"a comment inside a head, far in, and a reset",
         {far, "TRACE1(5, // why\n knl, 1, \"c\"); TRACE_RESET();\n", far},
         {far, "// why\nTRACE1(1, knl, 1, \"c\"); TRACE();\n", far},
         "1 1 knl \"c\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source, expected;
        for (const std::string& piece : c.pieces) source += piece;
        for (const std::string& piece : c.expected) expected += piece;
        TempDir dir;
        write_file(dir / "a.c", source);
        RunResult r = run(kolvi_program(), {"-f", "a.c"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(dir / "a.c") == expected);
        EXPECT_TRUE(read_file(dir / "a.c.sav") == source);
        EXPECT_EQ(read_file(dir / "trace.tp"), overflow + c.records);
    }
}

TEST(Replace, SaveCopyHoldsTheTextFromBeforeTheLastRunThatChangedTheSource) {
    // An existing save file is replaced, a read-only one too, by a writable
    // one; a run that changes nothing leaves it exactly as it is.
    TempDir dir;
    write_file(dir / "a.c", before);
    write_file(dir / "a.c.sav", "an old save copy, longer than the source will ever be ......................\n");
    set_mode(dir / "a.c.sav", 0444);
    RunResult r = run(kolvi_program(), {"-f", "a.c"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "a.c"), after);
    EXPECT_EQ(read_file(dir / "a.c.sav"), before);
    EXPECT_NE(stamp(dir / "a.c.sav").mode & 0200, 0u);

    const FileStamp saved = stamp(dir / "a.c.sav");
    r = run(kolvi_program(), {"-f", "a.c"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "a.c.sav"), before);
    EXPECT_EQ(stamp(dir / "a.c.sav").inode, saved.inode);
    EXPECT_EQ(stamp(dir / "a.c.sav").mtime_ns, saved.mtime_ns);

    r = run(kolvi_program(), {"-lvl", "5..9", "-f", "a.c"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "a.c"), "int a;\r\n  trace2(0, knl, 1, \"a %d\", a);\n");
    EXPECT_EQ(read_file(dir / "a.c.sav"), after);
    EXPECT_EQ(list_dir(dir.path()), (Names{"a.c", "a.c.sav", "trace.tp"}));
}

TEST(Replace, AReadOnlySourceIsRewrittenAndReadOnlyAgain) {
    TempDir dir;
    write_file(dir / "a.c", before);
    set_mode(dir / "a.c", 0444);
    RunResult r = run(kolvi_program(), {"-v", "-f", "a.c"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("kolvi: backing up to " + shown_path(dir / "a.c") +
                         ".sav \nkolvi: overriding read only file attribute\nkolvi: 0 legacy"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(dir / "a.c"), after);
    EXPECT_EQ(stamp(dir / "a.c").mode, 0444u);
    EXPECT_EQ(read_file(dir / "a.c.sav"), before);
    EXPECT_NE(stamp(dir / "a.c.sav").mode & 0200, 0u);
}

TEST(Replace, ReadOnlyWithRoTheRunStopsBeforeAnythingIsReplaced) {
    TempDir dir;
    write_file(dir / "a.c", before);
    set_mode(dir / "a.c", 0444);
    write_file(dir / "b.c", before);
    FileStamp was = stamp(dir / "a.c");
    RunResult r = run(kolvi_program(), {"-ro", "-f", "a.c", "b.c"}, dir.path());
    EXPECT_EQ(r.out, error_lines(shown_path(dir / "a.c"), 3, "cannot delete original file " + shown_path(dir / "a.c")));
    EXPECT_EQ(r.status, 2);
    FileStamp now = stamp(dir / "a.c");
    EXPECT_EQ(now.inode, was.inode);
    EXPECT_EQ(now.mode, 0444u);
    EXPECT_EQ(read_file(dir / "a.c"), before);
    EXPECT_EQ(read_file(dir / "a.c.sav"), before);
    // The source was converted in full: its records are in the file.
    EXPECT_EQ(read_file(dir / "trace.tp"), overflow + "1 2 knl \"a %d\"\n");
    EXPECT_EQ(read_file(dir / "b.c"), before);
    EXPECT_EQ(list_dir(dir.path()), (Names{"a.c", "a.c.sav", "b.c", "trace.tp"}));
}

TEST(Replace, AFileOfTheTemporaryFilesNameIsNeverTouched) {
    struct Case {
        std::string source;       // the failing source
        std::string temp;         // its temporary file, which exists
        std::vector<std::string> args;
    } cases[] = {
        {"app.c", "app.tmp", {"app.c"}},
        {"app.c", "app.tmp", {"app.c", "app.tmp"}},  // a later source of that name
        {"x.tmp", "x.tmp", {"x.tmp"}},               // the source's own name
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / c.source, before);
        if (c.temp != c.source) {
            write_file(dir / c.temp, "the user's own file\n");
            set_mode(dir / c.temp, 0444);
        }
        FileStamp was = stamp(dir / c.temp);
        std::string temp_text = read_file(dir / c.temp);
        std::vector<std::string> args = {"-f"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run(kolvi_program(), args, dir.path());
        EXPECT_EQ(r.out, error_lines(shown_path(dir / c.source), 1, "cannot open temporary file " + shown_path(dir / c.temp)) +
                             reason("File exists"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / c.temp), temp_text);
        EXPECT_EQ(stamp(dir / c.temp).inode, was.inode);
        EXPECT_EQ(stamp(dir / c.temp).mode, was.mode);
        EXPECT_EQ(read_file(dir / c.source), before);
        EXPECT_EQ(read_file(dir / (c.source + ".sav")), before);
    }
}

TEST(Replace, ADirectoryNamedAsASourceIsRefused) {
    TempDir dir;
    ::mkdir((dir / "sub").c_str(), 0755);
    ::mkdir((dir / "d.c").c_str(), 0755);
    RunResult r = run(kolvi_program(), {"-f", "sub/", "d.c"}, dir.path());
    EXPECT_EQ(r.out, error_lines(shown_path(dir / "sub/"), 1, "sub/ is not a regular file"));
    EXPECT_EQ(r.status, 2);
    r = run(kolvi_program(), {"-f", "d.c"}, dir.path());
    EXPECT_EQ(r.out, error_lines(shown_path(dir / "d.c"), 1, "d.c is not a regular file"));
    ASSERT_EQ(::mkfifo((dir / "p.c").c_str(), 0644), 0);
    r = run(kolvi_program(), {"-f", "p.c"}, dir.path());
    EXPECT_EQ(r.out, error_lines(shown_path(dir / "p.c"), 1, "p.c is not a regular file"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(list_dir(dir.path()), (Names{"d.c", "p.c", "sub", "trace.tp"}));
    EXPECT_TRUE(list_dir(dir / "sub").empty());
}

TEST(Replace, AFolderAtTheSavePathStopsTheRunBeforeTheSourceIsTouched) {
    TempDir dir;
    write_file(dir / "a.c", before);
    ::mkdir((dir / "a.c.sav").c_str(), 0755);
    RunResult r = run(kolvi_program(), {"-f", "a.c"}, dir.path());
    EXPECT_EQ(r.out, error_lines(shown_path(dir / "a.c"), 1, "could not make a backup copy of " + shown_path(dir / "a.c")));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(dir / "a.c"), before);
    EXPECT_EQ(list_dir(dir.path()), (Names{"a.c", "a.c.sav", "trace.tp"}));
}

TEST(Replace, ASavePathLinkedToTheSourceIsRefused) {
    // Truncating such a save file would empty the source itself.
    for (bool symbolic : {false, true}) {
        TempDir dir;
        write_file(dir / "a.c", before);
        if (symbolic) ASSERT_EQ(::symlink("a.c", (dir / "a.c.sav").c_str()), 0);
        else ASSERT_EQ(::link((dir / "a.c").c_str(), (dir / "a.c.sav").c_str()), 0);
        RunResult r = run(kolvi_program(), {"-f", "a.c"}, dir.path());
        EXPECT_EQ(r.out, error_lines(shown_path(dir / "a.c"), 1, "could not make a backup copy of " + shown_path(dir / "a.c")));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / "a.c"), before);
        EXPECT_EQ(list_dir(dir.path()), (Names{"a.c", "a.c.sav", "trace.tp"}));
    }
}

// A source of `count` compact trace points: its rewritten text is three
// bytes longer per trace point.
std::string compact(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "TRACE1(0,k,1,\"x\");\n";
    return s;
}

TEST(Replace, WritesThatFailStopTheRunBeforeTheSourceIsReplaced) {
    Limits limits;
    limits.file_size = 4096;

    // The save copy cannot be completed: it is removed.
    {
        TempDir dir;
        std::string big = before + std::string(5000, ' ');
        write_file(dir / "a.c", big);
        RunResult r = run(kolvi_program(), {"-f", "a.c"}, dir.path(), limits);
        EXPECT_EQ(r.out, error_lines(shown_path(dir / "a.c"), 1, "could not make a backup copy of " + shown_path(dir / "a.c")) +
                             reason("File too large"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / "a.c"), big);
        EXPECT_EQ(list_dir(dir.path()), (Names{"a.c", "trace.tp"}));
    }
    // The rewritten text does not fit, though the source and its save copy
    // do: the earlier source stays rewritten, this one as it was.
    {
        TempDir dir;
        std::string text = compact(200);  // 3800 bytes, 4400 rewritten
        write_file(dir / "a.c", before);
        write_file(dir / "b.c", text);
        write_file(dir / "c.c", before);
        RunResult r = run(kolvi_program(), {"-f", "a.c", "b.c", "c.c"}, dir.path(), limits);
        EXPECT_EQ(r.out, error_lines(shown_path(dir / "b.c"), 201, "cannot write temporary file " + shown_path(dir / "b.tmp")) +
                             reason("File too large"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / "a.c"), after);
        EXPECT_EQ(read_file(dir / "b.c"), text);
        EXPECT_EQ(read_file(dir / "b.c.sav"), text);
        EXPECT_EQ(read_file(dir / "c.c"), before);
        EXPECT_EQ(list_dir(dir.path()), (Names{"a.c", "a.c.sav", "b.c", "b.c.sav", "c.c", "trace.tp"}));
    }
}

// Where the system refused, its reason follows the error line.
TEST(Replace, TheSystemsReasonFollowsTheErrorLine) {
    SKIP_ON_WINDOWS("the system's words differ there");
    // A name that fits, whose save copy's name does not.
    TempDir dir;
    const std::string name = std::string(251, 'n') + ".c";  // 253 bytes
    ASSERT_EQ(name.size(), 253u);
    write_file(dir / name, before);
    RunResult r = run(kolvi_program(), {"-f", name}, dir.path());
    EXPECT_EQ(r.out, error_lines(shown_path(dir / name), 1, "could not make a backup copy of " + shown_path(dir / name)) +
                         reason("File name too long"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(dir / name), before);
}

// What a killed run may leave of a save copy's working file (a.c.sa~):
// a second name of the source itself goes; anything else stops the next run
// that changes the source, and is left for the user to remove. A file named
// like the save copy's working file of old (a.c.tmp) is nobody's business.
TEST(Replace, ASaveCopysWorkingFileLeftBehind) {
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        {
            TempDir dir;
            write_file(dir / "a.c", before);
            write_file(dir / "a.c.sav", "the earlier save copy\n");
            write_file(dir / "a.c.sa~", "left by a killed run\n");
            write_file(dir / "a.c.tmp", "the user's own file\n");
            RunResult r = run(p.path, {"-f", "a.c"}, dir.path());
            EXPECT_NE(r.out.find(" - line - 1: could not make a backup copy of " + shown_path(dir / "a.c") + "\n" +
                                 reason("File exists")),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(read_file(dir / "a.c"), before);
            EXPECT_EQ(read_file(dir / "a.c.sav"), "the earlier save copy\n");
            EXPECT_EQ(read_file(dir / "a.c.sa~"), "left by a killed run\n");
            EXPECT_EQ(read_file(dir / "a.c.tmp"), "the user's own file\n");
            // A run that changes nothing passes it by.
            write_file(dir / "a.c", after);
            r = run(p.path, {"-f", "a.c"}, dir.path());
            EXPECT_EQ(r.status, 0) << r.out;
        }
        if (testing_windows()) continue;  // second names are made the POSIX way here
        TempDir dir;
        write_file(dir / "a.c", before);
        ASSERT_EQ(::link((dir / "a.c").c_str(), (dir / "a.c.sa~").c_str()), 0);
        RunResult r = run(p.path, {"-f", "a.c"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir / "a.c"), after);
        EXPECT_EQ(read_file(dir / "a.c.sav"), before);
        EXPECT_EQ(list_dir(dir.path()), (Names{"a.c", "a.c.sav", "trace.tp"}));
    }
}

// A source without extension has the temporary file <name>.tmp: one left
// behind stops the run as a temporary file does, never as a save copy.
TEST(Replace, ASourceWithoutExtensionMeetsItsOwnTemporaryFile) {
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        write_file(dir / "makefile", before);
        write_file(dir / "makefile.tmp", "left behind\n");
        RunResult r = run(p.path, {"-f", "makefile"}, dir.path());
        EXPECT_NE(r.out.find(" - line - 1: cannot open temporary file " + shown_path(dir / "makefile.tmp") + "\n" +
                             reason("File exists")),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / "makefile"), before);
        EXPECT_EQ(read_file(dir / "makefile.tmp"), "left behind\n");
    }
}

// A file left at a temporary file's name is met where a run makes the
// temporary file: a source that stays as it is passes it by, untouched; one
// that changes stops there, as above.
TEST(Replace, ALeftoverTemporaryFileStopsOnlyARunThatRewritesItsSource) {
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        write_file(dir / "a.c", after);
        write_file(dir / "a.tmp", "left behind\n");
        const FileStamp was = stamp(dir / "a.tmp");
        RunResult r = run(p.path, {"-f", "a.c"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir / "a.c"), after);
        EXPECT_EQ(read_file(dir / "a.tmp"), "left behind\n");
        EXPECT_EQ(stamp(dir / "a.tmp").inode, was.inode);
        EXPECT_EQ(stamp(dir / "a.tmp").mtime_ns, was.mtime_ns);
        EXPECT_EQ(list_dir(dir.path()), (Names{"a.c", "a.tmp", "trace.tp"}));

        write_file(dir / "a.c", before);
        r = run(p.path, {"-f", "a.c"}, dir.path());
        EXPECT_NE(r.out.find(" - line - 1: cannot open temporary file " + shown_path(dir / "a.tmp") + "\n" +
                             reason("File exists")),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / "a.c"), before);
        EXPECT_EQ(read_file(dir / "a.tmp"), "left behind\n");
    }
}

TEST(Replace, ASymbolicLinkHasItsTargetRewrittenAndStaysALink) {
    SKIP_ON_WINDOWS("links are made the POSIX way here");
    const std::string text = "TRACE1(0, knl, 1, \"a\");\n";
    const std::string rewritten = "TRACE1(1, knl, 1, \"a\");\n";
    struct Case {
        const char* what;
        std::string link_text;  // link.c leads here
        const char* second;     // a link to link.c, named instead of it, or null
    } cases[] = {
        {"relative, into a folder", "sub/real.c", nullptr},
        {"absolute", "@/sub/real.c", nullptr},
        {"a link to the link", "sub/real.c", "outer.c"},
    };
    for (const Program& p : both_programs()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.what);
            TempDir dir;
            ::mkdir((dir / "sub").c_str(), 0755);
            write_file(dir / "sub/real.c", text);
            std::string target = c.link_text;
            if (target[0] == '@') target = dir.path() + target.substr(1);
            ASSERT_EQ(::symlink(target.c_str(), (dir / "link.c").c_str()), 0);
            const std::string named = c.second != nullptr ? c.second : "link.c";
            if (c.second != nullptr) {
                ASSERT_EQ(::symlink("link.c", (dir / named).c_str()), 0);
            }
            RunResult r = run(p.path, {"-v", "-f", named}, dir.path());
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("kolvi: processing " + dir / named + "\n"), std::string::npos) << r.out;
            EXPECT_EQ(read_file(dir / "sub/real.c"), rewritten);
            char buf[4096];
            const ssize_t n = ::readlink((dir / "link.c").c_str(), buf, sizeof buf);
            ASSERT_GT(n, 0);
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), target);
            // The save copy under the name given; no temporary file anywhere.
            EXPECT_EQ(read_file(dir / (named + ".sav")), text);
            Names top = {"link.c", named + ".sav", "sub", "trace.tp"};
            if (c.second != nullptr) top.push_back(named);
            std::sort(top.begin(), top.end());
            EXPECT_EQ(list_dir(dir.path()), top);
            EXPECT_EQ(list_dir(dir / "sub"), (Names{"real.c"}));
        }
    }
}

// As sed -i and perl -i do: the name given gets the new file, other names
// of the old one keep the old text.
TEST(Replace, AHardLinkedSourceIsSplit) {
    SKIP_ON_WINDOWS("hard links are made the POSIX way here");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        const std::string text = "TRACE1(0, knl, 1, \"a\");\n";
        write_file(dir / "a.c", text);
        ASSERT_EQ(::link((dir / "a.c").c_str(), (dir / "b.c").c_str()), 0);
        ASSERT_EQ(run(p.path, {"-f", "a.c"}, dir.path()).status, 0);
        EXPECT_EQ(read_file(dir / "a.c"), "TRACE1(1, knl, 1, \"a\");\n");
        EXPECT_EQ(read_file(dir / "b.c"), text);
        EXPECT_NE(stamp(dir / "a.c").inode, stamp(dir / "b.c").inode);
    }
}

}  // namespace
}  // namespace kolvi_test
