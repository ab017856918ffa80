// The trace point file and the merge file. Seeding with the overflow record
// or a merge, the merge reader, the guard against merging the file into
// itself, write failures, and a file that may not be written. What the two
// files must be, and how runs that share them behave: the trace point file
// is a regular file of its own; a merge file still being written is waited
// for and read whole; runs that merge each other's files never wait for
// each other for ever; a run stopped by an error keeps the earlier records
// numbered above the last one it wrote. Re-runs over what an earlier run
// left: one that changes no number leaves the file as it was (even when it
// fails or is killed); one that renumbers keeps the records written so far.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "tests/support/expected.h"
#include "tests/support/locks.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"
#include "tests/support/tree.h"

namespace kolvi_test {
namespace {

using Names = std::vector<std::string>;

const std::string source = "TRACE1(0, knl, 1, \"new\");\n";
const std::string source_a = "TRACE0(0, knl, 1, \"a\");\n";

// A bound for runs that must end, far above what they take: it only keeps a
// run that hangs from hanging the test.
constexpr int bound_s = 60;

// The folder's description without the line of the file `log`, which the
// test itself writes.
std::string described_without_log(const TempDir& dir) {
    std::string text = describe_tree(dir.path()), out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t lf = text.find('\n', at);
        const std::string line = text.substr(at, lf + 1 - at);
        if (line.compare(0, 4, "log ") != 0) out += line;
        at = lf + 1;
    }
    return out;
}

TEST(TracePointFile, AMergeFileIsCopiedInTheWritersFormAndNumberedOn) {
    struct Case {
        std::string merge;
        std::string copied;
        int next;
    } cases[] = {
        // Five records 0 to 4: the first new number is 5.
        {overflow + "1 1 knl \"a\"\n2 13 ata \"b c\"\n3 0 nil \"\"\n4 2 uart \"  lead, %d\\t\"\n",
         overflow + "1 1 knl \"a\"\n2 13 ata \"b c\"\n3 0 nil \"\"\n4 2 uart \"  lead, %d\\t\"\n", 5},
        // Line ends of either kind, blank lines, extra blanks, no final
        // line end.
        {"\r\n\r\n0 0 sys \"x\"\r\n\r\n  1\t 1   knl  \"y\"  \n\n2 2 k \"z\"",
         "0 0 sys \"x\"\n1 1 knl \"y\"\n2 2 k \"z\"\n", 3},
        // Leading zeros and plus signs are written in plain decimal; other
        // values, negative ones and gaps included, are copied as they are.
        {"007 +3 a \"p\"\n-5 -0 b \"q\"\n42 1 c \"r\"\n", "7 3 a \"p\"\n-5 0 b \"q\"\n42 1 c \"r\"\n", 3},
        // Every file kolvi writes: a format that is no string literal is
        // bare, the rest of its line; a literal may hold quotes of its own.
        {"1 1 knl MSG_START  \r\n2 1 knl \"say \\\"hi\\\"\"\n", "1 1 knl MSG_START\n2 1 knl \"say \\\"hi\\\"\"\n", 2},
        // An empty merge file, or one of whitespace only: no record at all,
        // not even the overflow record, and numbering starts at 0.
        {"", "", 0},
        {" \r\n\t\n", "", 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "old.tp", c.merge);
        write_file(dir / "a.c", source);
        RunResult r = run(kolvi_program(), {"-v", "-m", "old.tp", "-f", "a.c"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("kolvi:  mfname    old.tp\nkolvi:  tp-fname  trace.tp\nkolvi:  src-fname a.c\n"
                             "kolvi: merging " + shown_path(dir / "old.tp") + " into new trace file\n"
                             "kolvi: processing "),
                  std::string::npos);
        const std::string n = std::to_string(c.next);
        EXPECT_NE(r.out.find("       " + std::to_string(c.next + 1) + " trace points active\n"), std::string::npos);
        EXPECT_EQ(read_file(dir / "trace.tp"), c.copied + n + " 1 knl \"new\"\n") << c.merge;
        EXPECT_EQ(read_file(dir / "a.c"), "TRACE1(" + n + ", knl, 1, \"new\");\n");
        EXPECT_EQ(read_file(dir / "old.tp"), c.merge);
    }
}

TEST(TracePointFile, MalformedMergeContentStopsTheRunNamingTheRecordsLine) {
    // Records read whole before the bad one are copied; no source is taken
    // up.
    struct Case {
        std::string merge;
        int line;
        std::string copied;
    } cases[] = {
        {"x 1 a \"t\"\n", 1, ""},
        {"1 1 a \"t\"\n2 2 b\n", 2, "1 1 a \"t\"\n"},             // no format at all
        {"1 1 a \"t\"\n2 2 \"b c\" \"t\"\n", 2, "1 1 a \"t\"\n"},  // a category with a blank
        {"1 1 a \"open\n2 2 b \"t\"\n", 1, ""},                    // a text without its closing quote
        {"1 1 a \"ab\r\ncd\"\n", 1, ""},
        {"1 1 a \"t\"\n\n3 3 c \"open", 3, "1 1 a \"t\"\n"},
        {"1 1 a \"t\" junk\n", 1, "1 1 a \"t\"\n"},
        {"1\n", 1, ""},
        {"99999999999 1 a \"t\"\n", 1, ""},
        {"1 1 " + std::string(260, 'c') + " \"t\"\n", 1, ""},
        {"1 1 a \"" + std::string(255, 't') + "\"\n", 1, ""},
        // A byte 0 ends nothing: the record is bad, never cut there.
        {"1 1 knl \"t\"\n" + std::string("2 1 knl \"nul\0byte\"\n", 19), 2, "1 1 knl \"t\"\n"},
        {std::string("1 1 k\0n \"t\"\n", 12), 1, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "old.tp", c.merge);
        write_file(dir / "a.c", source);
        RunResult r = run(kolvi_program(), {"-m", "old.tp", "-f", "a.c"}, dir.path());
        EXPECT_EQ(r.out, error_lines("", 0, "bad record in merge file " + shown_path(dir / "old.tp") + ", line " +
                                           std::to_string(c.line)))
            << c.merge;
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / "trace.tp"), c.copied) << c.merge;
        EXPECT_EQ(read_file(dir / "a.c"), source);
    }
    // The limits themselves are accepted.
    TempDir dir;
    const std::string longest = "1 1 " + std::string(259, 'c') + " \"" + std::string(254, 't') + "\"\n";
    write_file(dir / "old.tp", longest);
    RunResult r = run(kolvi_program(), {"-m", "old.tp", "-f"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir / "trace.tp"), longest);
}

TEST(TracePointFile, MissingMergeFileStopsBeforeAnySource) {
    TempDir dir;
    write_file(dir / "a.c", source);
    RunResult r = run(kolvi_program(), {"-m", "gone.tp", "-f", "a.c"}, dir.path());
    EXPECT_EQ(r.out, error_lines("", 0, "cannot open " + shown_path(dir / "gone.tp") + " for merge") +
                         reason("No such file or directory"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(dir / "trace.tp"), "");
    EXPECT_EQ(read_file(dir / "a.c"), source);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.c", "trace.tp"}));
}

TEST(TracePointFile, AFolderAsMergeFileCannotBeRead) {
    TempDir dir;
    ::mkdir((dir / "old").c_str(), 0755);
    RunResult r = run(kolvi_program(), {"-m", "old", "-f"}, dir.path());
    EXPECT_EQ(r.out, error_lines("", 0, "cannot read merge file " + shown_path(dir / "old")) +
                         reason("Is a directory"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(dir / "trace.tp"), "");
}

TEST(TracePointFile, TheTracePointFileItselfIsRefusedAsMergeFileUnderAnyName) {
    const std::string records = overflow + "1 1 knl \"kept\"\n";
    struct Case {
        std::vector<std::string> options;
        std::string shown;  // merge path as the message shows it, below the folder
    } cases[] = {
        {{"-m", "trace.tp"}, "trace.tp"},
        {{"-m", "./trace.tp", "-o", "trace.tp"}, "trace.tp"},
        {{"-m", "link.tp"}, "link.tp"},
        {{"-m", "sub/../trace.tp"}, "sub/../trace.tp"},
        {{"-m", "trace.tp", "-o", "sub/../link.tp"}, "trace.tp"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ::mkdir((dir / "sub").c_str(), 0755);
        write_file(dir / "trace.tp", records);
        ASSERT_EQ(::symlink("trace.tp", (dir / "link.tp").c_str()), 0);
        write_file(dir / "a.c", source);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-f", "a.c"});
        RunResult r = run(kolvi_program(), args, dir.path());
        EXPECT_EQ(r.out, error_lines("", 0, "cannot merge " + shown_path(dir / c.shown) + " into itself"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / "trace.tp"), records);
        EXPECT_EQ(read_file(dir / "a.c"), source);
    }
}

TEST(TracePointFile, AMergeFileThatDoesNotExistYetIsNotTheNewTracePointFile) {
    SKIP_ON_WINDOWS("Windows resolves .. in the text: sub\\..\\trace.tp is trace.tp, sub or no sub");
    // Another spelling of the trace point file, which the run is about to
    // create: the merge file is missing, and must not be read from the
    // freshly created trace point file.
    TempDir dir;
    ::mkdir((dir / "sub").c_str(), 0755);
    RunResult r = run(kolvi_program(), {"-m", "sub/../trace.tp", "-f"}, dir.path());
    EXPECT_EQ(r.out, error_lines("", 0, "cannot open " + shown_path(dir / "sub/../trace.tp") + " for merge") +
                         reason("No such file or directory"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(dir / "trace.tp"), "");
}

TEST(TracePointFile, FailedWritesStopTheRun) {
    SKIP_ON_WINDOWS("no file-size limit there");
    // A file-size limit cuts the copy of a merge file short.
    TempDir dir;
    std::string big;
    for (int i = 0; i < 2000; ++i) big += std::to_string(i) + " 1 knl \"record number " + std::to_string(i) + "\"\n";
    write_file(dir / "old.tp", big);
    Limits limits;
    limits.file_size = 4096;
    RunResult r = run(kolvi_program(), {"-m", "old.tp", "-f"}, dir.path(), limits);
    EXPECT_EQ(r.out, error_lines("", 0, "cannot write trace point file " + shown_path(dir / "trace.tp")) +
                         reason("File too large"));
    EXPECT_EQ(r.status, 2);
    // Cut back to its last whole record, never part of one.
    const std::string kept = read_file(dir / "trace.tp");
    EXPECT_GT(kept.size(), 3000u);
    EXPECT_EQ(kept, big.substr(0, kept.size()));
    EXPECT_EQ(kept.back(), '\n');
}

TEST(TracePointFile, ATracePointFileInAFolderThatIsMissingOrIsAFolder) {
    TempDir dir;
    ::mkdir((dir / "tp").c_str(), 0755);
    write_file(dir / "a.c", source);
    RunResult r = run(kolvi_program(), {"-o", "tp", "-f", "a.c"}, dir.path());
    EXPECT_EQ(r.out, error_lines("", 0, "cannot open trace point file " + shown_path(dir / "tp")) +
                         reason("Is a directory"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(dir / "a.c"), source);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.c", "tp"}));
}

// A numbered tree whose trace point file may not be written (another
// user's read-only file, a read-only mount) runs and checks with status 0:
// the file is only read, and nothing changes. A run that would change it
// stops, and a check stops the same way.
TEST(TracePointFile, OneThatMayNotBeWrittenStopsOnlyARunThatWouldChangeIt) {
    SKIP_ON_WINDOWS("another user, a mount");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: to run as another user and to mount";
    struct Way {
        const char* what;
        std::vector<std::string> before;  // the words before the program
        const char* reason;
    };
    const Way ways[] = {
        {"a read-only file of another user's",
         {"/usr/bin/setpriv", "--reuid=4321", "--regid=4321", "--clear-groups"},
         "Permission denied"},
        {"a read-only mount",
         {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", "mount --bind -o ro tp tp && exec \"$@\"",
          "sh"},
         "Read-only file system"},
    };
    bool mounted = true;
    for (const Way& w : ways) {
        SCOPED_TRACE(w.what);
        TempDir dir;
        ::mkdir((dir / "tp").c_str(), 0755);
        write_file(dir / "a.c", source);
        ASSERT_EQ(run(kolvi_program(), {"-o", "tp/trace.tp", "-f", "a.c"}, dir.path()).status, 0);
        ::unlink((dir / "a.c.sav").c_str());
        set_mode(dir / "tp/trace.tp", 0444);
        set_mode(dir.path(), 0755);
        auto run_as = [&](std::vector<std::string> args) {
            std::vector<std::string> words(w.before.begin() + 1, w.before.end());
            words.push_back(kolvi_program());
            words.insert(words.end(), args.begin(), args.end());
            return run(w.before[0], words, dir.path());
        };
        if (w.before[0] == "/usr/bin/unshare" &&
            run("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", "mount --bind -o ro tp tp"},
                dir.path()).status != 0) {
            mounted = false;
            continue;
        }
        const std::string tree = describe_tree(dir.path());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-o", "tp/trace.tp", "-f", "a.c"}, {"-check", "-o", "tp/trace.tp", "-f", "a.c"}}) {
            const RunResult r = run_as(args);
            EXPECT_EQ(r.out, "kolvi: version 2.2.2\n") << r.err;
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(describe_tree(dir.path()), tree);
        }

        // A record that would change: its text, not the source's number.
        write_file(dir / "a.c", "TRACE1(1, knl, 1, \"changed\");\n");
        const std::string edited = describe_tree(dir.path());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-o", "tp/trace.tp", "-f", "a.c"}, {"-check", "-o", "tp/trace.tp", "-f", "a.c"}}) {
            const RunResult r = run_as(args);
            EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in " + dir.path() +
                                 "/a.c - line - 2: cannot open trace point file " + dir.path() + "/tp/trace.tp\n" +
                                 reason(w.reason))
                << r.err;
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(describe_tree(dir.path()), edited);
        }
    }
    if (!mounted) GTEST_SKIP() << "cannot mount in a mount namespace of its own: the read-only mount was not tried";
}

TEST(TracePointFile, NothingButARegularFileOfItsOwnIsWritten) {
    struct Case {
        const char* what;
        std::string tp;      // as given to -o
        std::string shown;   // its path in the message: @/name for a name in the folder
        std::string reason;
        // A FIFO or a device, made the POSIX way; or a standard handle, which
        // Wine gives a program started from Linux in a form that
        // GetFileInformationByHandle cannot describe.
        bool posix_only;
        void (*make)(const TempDir& dir);
        bool log_is_input = false;  // standard input is read from the file `log`
    };
    const Case cases[] = {
        {"a FIFO", "fifo", "@/fifo", "not a regular file", true,
         [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0); }},
        {"the null device", "/dev/null", "/dev/null", "not a regular file", true, [](const TempDir&) {}},
        {"a link to the null device", "null.tp", "@/null.tp", "not a regular file", true,
         [](const TempDir& d) { ASSERT_EQ(::symlink("/dev/null", (d / "null.tp").c_str()), 0); }},
        {"a folder", "tp", "@/tp", "Is a directory", false,
         [](const TempDir& d) { ASSERT_EQ(::mkdir((d / "tp").c_str(), 0755), 0); }},
        {"the file standard output goes to", "log", "@/log", "it is standard output", true, [](const TempDir&) {}},
        {"the file standard input comes from", "log", "@/log", "it is standard input", true,
         [](const TempDir& d) { write_file(d / "log", "what the run reads\n"); }, true},
    };
    for (const Program& p : both_programs()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.what);
            if (c.posix_only && testing_windows()) continue;
            TempDir dir;
            write_file(dir / "a.c", source_a);
            ASSERT_NO_FATAL_FAILURE(c.make(dir));
            const std::string before = described_without_log(dir);
            std::string shown = c.shown;
            if (shown.compare(0, 2, "@/") == 0) shown = shown_path(dir / shown.substr(2));
            Started s = c.log_is_input ? start_reading(p.path, {"-o", c.tp, "-f", "a.c"}, dir.path(), dir / "log",
                                                       dir / "out")
                                       : start(p.path, {"-o", c.tp, "-f", "a.c"}, dir.path(), dir / "log");
            bool in_time = false;
            RunResult r = finish_within(s, bound_s, in_time);
            EXPECT_TRUE(in_time) << "the run hung";
            // Standard output holds the error alone: no record went there.
            EXPECT_EQ(r.out, error_lines(p, "", 0, "cannot open trace point file " + shown) + reason(c.reason));
            EXPECT_EQ(r.status, 2);
            if (c.log_is_input) {
                EXPECT_EQ(read_file(dir / "log"), "what the run reads\n");
                ::unlink((dir / "out").c_str());
            }
            EXPECT_EQ(described_without_log(dir), before);
        }
    }
}

// A merge file that another process holds while it writes to it: the run
// waits, then reads it whole, with what was written meanwhile.
TEST(TracePointFile, AMergeFileStillBeingWrittenIsWaitedForAndReadWhole) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    const std::string first = overflow + "1 1 knl \"written first\"\n";
    const std::string more = "2 1 knl \"written while the run waited\"\n3 13 uart \"and the last\"\n";
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        write_file(dir / "old.tp", first);
        HeldLock writer(dir / "old.tp", O_WRONLY | O_APPEND);
        ASSERT_TRUE(writer.held());
        write_file(dir / "a.c", source_a);
        Started s = start(p.path, {"-v", "-m", "old.tp", "-o", "new.tp", "-f", "a.c"}, dir.path(), dir / "out");
        EXPECT_TRUE(wait_for_output(s, "kolvi: waiting for another run on " + shown_path(dir / "old.tp") + "\n",
                                    bound_s));
        EXPECT_TRUE(waits_on_lock(s, dir / "old.tp", bound_s));
        {
            FILE* f = std::fopen((dir / "old.tp").c_str(), "ab");
            ASSERT_NE(f, nullptr);
            std::fwrite(more.data(), 1, more.size(), f);
            std::fclose(f);
        }
        EXPECT_EQ(read_file(dir / "a.c"), source_a);
        writer.release();
        bool in_time = false;
        RunResult r = finish_within(s, bound_s, in_time);
        EXPECT_TRUE(in_time) << "the run did not go on once the merge file was released";
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir / "new.tp"), first + more + "4 0 knl \"a\"\n");
        EXPECT_EQ(read_file(dir / "a.c"), "TRACE0(4, knl, 1, \"a\");\n");
        EXPECT_EQ(read_file(dir / "old.tp"), first + more);
    }
}

// -o x -m y beside -o y -m x: each reads its merge file whole before it
// locks its own trace point file, so neither holds what the other waits
// for. Either read the other's file before or after it was written, never
// both after, and never part of it. The runs are made to meet: the test
// holds both files, as writers would, until each run waits for its merge
// file, and then lets both go at once.
TEST(TracePointFile, RunsThatMergeEachOthersFilesNeverWaitForEachOther) {
    SKIP_ON_WINDOWS("the test holds the locks the POSIX way");
    auto records = [](const std::string& tag) {
        std::string text;
        for (int i = 0; i < 20000; ++i) text += std::to_string(i) + " 1 " + tag + " \"record of " + tag + "\"\n";
        return text;
    };
    const std::string x0 = records("x"), y0 = records("y");
    const std::string waiting = "kolvi: waiting for another run on ";
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            TempDir dir;
            write_file(dir / "x", x0);
            write_file(dir / "y", y0);
            HeldLock hold_x(dir / "x", O_WRONLY | O_APPEND), hold_y(dir / "y", O_WRONLY | O_APPEND);
            ASSERT_TRUE(hold_x.held() && hold_y.held());
            Started a = start(p.path, {"-v", "-o", "x", "-m", "y", "-f"}, dir.path(), dir / "a.out");
            Started b = start(p.path, {"-v", "-o", "y", "-m", "x", "-f"}, dir.path(), dir / "b.out");
            EXPECT_TRUE(wait_for_output(a, waiting + shown_path(dir / "y") + "\n", bound_s) &&
                        waits_on_lock(a, dir / "y", bound_s))
                << "the run with -m y did not wait for y";
            EXPECT_TRUE(wait_for_output(b, waiting + shown_path(dir / "x") + "\n", bound_s) &&
                        waits_on_lock(b, dir / "x", bound_s))
                << "the run with -m x did not wait for x";
            hold_x.release();
            hold_y.release();
            bool a_in_time = false, b_in_time = false;
            RunResult ra = finish_within(a, bound_s, a_in_time);
            RunResult rb = finish_within(b, bound_s, b_in_time);
            EXPECT_TRUE(a_in_time && b_in_time) << "the runs waited for each other";
            EXPECT_EQ(ra.status, 0) << ra.out;
            EXPECT_EQ(rb.status, 0) << rb.out;
            const std::string x = read_file(dir / "x"), y = read_file(dir / "y");
            auto name = [&](const std::string& t) { return t == x0 ? "x0" : t == y0 ? "y0" : "neither"; };
            EXPECT_TRUE((x == y0 && y == x0) || (x == x0 && y == x0) || (x == y0 && y == y0))
                << "x holds " << name(x) << ", y holds " << name(y);
        }
    }
}

// A run stopped by an error in a later source keeps the records written so
// far, and after them the earlier records numbered above the last one
// written: the sources after the stop still carry those numbers.
TEST(TracePointFile, AStopKeepsTheEarlierRecordsAboveTheLastOneWritten) {
    auto trace = [](int number, const std::string& text) {
        return "TRACE0(" + std::to_string(number) + ", knl, 1, \"" + text + "\");\n";
    };
    const std::string null_byte(1, '\0');
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        {
            SCOPED_TRACE("a record changed, no number moved");
            TempDir dir;
            for (const char* n : {"f1", "f2", "f3"}) write_file(dir / (std::string(n) + ".c"), trace(0, n));
            const Names args = {"-f", "f1.c", "f2.c", "f3.c"};
            ASSERT_EQ(run(p.path, args, dir.path()).status, 0);
            ASSERT_EQ(read_file(dir / "trace.tp"), overflow + "1 0 knl \"f1\"\n2 0 knl \"f2\"\n3 0 knl \"f3\"\n");
            write_file(dir / "f1.c", trace(1, "f1 edited"));
            write_file(dir / "f2.c", trace(2, "f2") + null_byte);
            RunResult r = run(p.path, args, dir.path());
            EXPECT_EQ(r.out, error_lines(p, shown_path(dir / "f2.c"), 2,
                                         "null byte in source file \"" + shown_path(dir / "f2.c") + "\""));
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(read_file(dir / "trace.tp"),
                      overflow + "1 0 knl \"f1 edited\"\n2 0 knl \"f2\"\n3 0 knl \"f3\"\n");
            EXPECT_EQ(read_file(dir / "f1.c"), trace(1, "f1 edited"));
            EXPECT_EQ(read_file(dir / "f3.c"), trace(3, "f3"));
        }
        {
            SCOPED_TRACE("numbers moved, the stop in the middle of a source");
            TempDir dir;
            write_file(dir / "f1.c", trace(0, "f1"));
            write_file(dir / "f2.c", trace(0, "f2"));
            write_file(dir / "f3.c", trace(0, "f3a") + trace(0, "f3b") + trace(0, "f3c"));
            const Names args = {"-f", "f1.c", "f2.c", "f3.c"};
            ASSERT_EQ(run(p.path, args, dir.path()).status, 0);
            ASSERT_EQ(read_file(dir / "trace.tp"), overflow + "1 0 knl \"f1\"\n2 0 knl \"f2\"\n3 0 knl \"f3a\"\n"
                                                              "4 0 knl \"f3b\"\n5 0 knl \"f3c\"\n");
            // A trace point ahead in f1.c moves every number after it up by
            // one; f3.c stops the run after its first trace point.
            write_file(dir / "f1.c", trace(0, "new") + trace(1, "f1"));
            const std::string f3 = trace(3, "f3a") + null_byte + trace(4, "f3b") + trace(5, "f3c");
            write_file(dir / "f3.c", f3);
            RunResult r = run(p.path, args, dir.path());
            EXPECT_EQ(r.out, error_lines(p, shown_path(dir / "f3.c"), 2,
                                         "null byte in source file \"" + shown_path(dir / "f3.c") + "\""));
            EXPECT_EQ(r.status, 2);
            // Written: 1 to 4, f3.c's first trace point included. Then the
            // earlier record 5, which f3.c still carries.
            EXPECT_EQ(read_file(dir / "trace.tp"), overflow + "1 0 knl \"new\"\n2 0 knl \"f1\"\n3 0 knl \"f2\"\n"
                                                              "4 0 knl \"f3a\"\n5 0 knl \"f3c\"\n");
            EXPECT_EQ(read_file(dir / "f1.c"), trace(1, "new") + trace(2, "f1"));
            EXPECT_EQ(read_file(dir / "f2.c"), trace(3, "f2"));
            EXPECT_EQ(read_file(dir / "f3.c"), f3);
        }
    }
}

// The records of a trace point file, one line each, with their numbers.
std::vector<std::pair<long, std::string>> records_of(const std::string& text) {
    std::vector<std::pair<long, std::string>> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t lf = text.find('\n', at);
        if (lf == std::string::npos) lf = text.size();
        lines.emplace_back(std::stol(text.substr(at, lf - at)), text.substr(at, lf + 1 - at));
        at = lf + 1;
    }
    return lines;
}

// A re-run that changes no number writes nothing to the trace point file:
// complete, stopped by an error in a later source, or killed at any point,
// it leaves the file byte for byte as it was, with the same time.
TEST(TracePointFile, ARunThatChangesNoNumberLeavesTheFileAsItWas) {
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const Tree tree(12, 150);
        TempDir dir;
        tree.write_to(dir);
        ASSERT_EQ(run(p.path, tree.args(), dir.path()).status, 0);
        const std::string records = read_file(dir / "trace.tp");
        const FileStamp was = stamp(dir / "trace.tp");

        RunResult r = run(p.path, tree.args(), dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir / "trace.tp"), records);
        EXPECT_EQ(stamp(dir / "trace.tp").mtime_ns, was.mtime_ns);

        write_file(dir / "bad.c", "TRACE1(0, knl, 1\n");
        std::vector<std::string> args = tree.args();
        args.push_back("bad.c");
        r = run(p.path, args, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / "trace.tp"), records);
        EXPECT_EQ(stamp(dir / "trace.tp").mtime_ns, was.mtime_ns);
        ::unlink((dir / "bad.c").c_str());
        ::unlink((dir / "bad.tmp").c_str());  // kolvi-0.0.1 keeps it, with the text so far
        if (testing_windows()) continue;  // signals reach the Wine loader

        // Signals spread over the whole run, which changes nothing and so
        // replaces no file to start from: over the file events (opened,
        // read, closed) such a run makes here.
        // A signal may come after a fast run has ended: these rounds add
        // moments, the held rounds below make sure that signals land.
        RunResult counted;
        const long run_events = count_file_events(p.path, tree.args(), dir.path(), counted);
        ASSERT_EQ(counted.status, 0);
        unsigned seed = 77;
        for (int round = 0; round < 12; ++round) {
            seed = seed * 1103515245u + 12345u;
            const long events = static_cast<long>((seed >> 12) % static_cast<unsigned>(run_events + 1));
            const int sig = round % 2 ? SIGKILL : SIGTERM;
            SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(events) + " file events");
            run_signalled_after(p.path, tree.args(), dir.path(), events, sig);
            EXPECT_TRUE(read_file(dir / "trace.tp") == records);
            EXPECT_EQ(stamp(dir / "trace.tp").mtime_ns, was.mtime_ns);
            EXPECT_FALSE(has_temp_file(dir.path()));  // nothing was changing
        }
        // At known moments: the run held at a source that another process
        // holds (the first, one in the middle, the last), and signalled
        // while it waits there.
        for (const std::size_t k : {std::size_t{0}, tree.names.size() / 2, tree.names.size() - 1}) {
            const int sig = k % 2 ? SIGKILL : SIGTERM;
            SCOPED_TRACE("signal " + std::to_string(sig) + " while held at " + tree.names[k]);
            HeldLock lock(dir / tree.names[k], O_RDONLY);
            ASSERT_TRUE(lock.held());
            Started s = start(p.path, tree.args(), dir.path(), dir / "held.out");
            ASSERT_TRUE(waits_on_lock(s, dir / tree.names[k], 60)) << "the run was not seen waiting";
            send(s, sig);
            const RunResult killed = finish(s);
            EXPECT_EQ(killed.signal, sig);
            EXPECT_TRUE(read_file(dir / "trace.tp") == records);
            EXPECT_EQ(stamp(dir / "trace.tp").mtime_ns, was.mtime_ns);
            EXPECT_FALSE(has_temp_file(dir.path()));
            ::unlink((dir / "held.out").c_str());
        }
    }
}

// A re-run after an edit that moves the numbers rewrites the file from the
// first record that differs. Interrupted, it holds the records written so
// far, those of every source it replaced among them, followed by the
// earlier records numbered above the last one written (the sources after
// the stop still carry those numbers), and never part of a record.
// Interrupted before it wrote any, it leaves the file as it was, and then no
// source carries a new number either.
TEST(TracePointFile, ARunThatRenumbersKeepsTheRecordsWrittenSoFar) {
    SKIP_ON_WINDOWS("signals reach the Wine loader");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const Tree tree(12, 150);
        Tree edited = tree;
        edited.texts[0] = "TRACE1(0, knl, 1, \"new first\");\n" + edited.texts[0];
        const TreeOutcome after_edit = run_alone(p, edited);
        const std::string before_edit = run_alone(p, tree).records;
        unsigned seed = 99;
        std::size_t cut_short = 0;
        for (int round = 0; round < 10; ++round) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t at = (seed >> 8) % 6;
            const long events = static_cast<long>((seed >> 12) % 12);
            SCOPED_TRACE("at " + edited.names[at]);
            TempDir dir;
            tree.write_to(dir);
            ASSERT_EQ(run(p.path, tree.args(), dir.path()).status, 0);
            edited.write_to(dir);
            RunResult r = run_signalled_after_replacing(p.path, edited.args(), dir.path(),
                                                        dir / (edited.names[at] + ".sav"), events, SIGTERM);
            const std::string records = read_file(dir / "trace.tp");
            if (records == before_edit) {
                EXPECT_NE(read_file(dir / edited.names[0]), after_edit.sources[0]);
                continue;
            }
            EXPECT_TRUE(records.empty() || records.back() == '\n') << "part of a record";
            // The records written, then the earlier ones above them.
            const auto now = records_of(records), written = records_of(after_edit.records);
            std::size_t k = 0;
            while (k < now.size() && k < written.size() && now[k] == written[k]) ++k;
            const long last_written = k == 0 ? -1 : now[k - 1].first;
            std::string earlier;
            for (const auto& record : records_of(before_edit))
                if (record.first > last_written) earlier += record.second;
            std::string rest;
            for (std::size_t i = k; i < now.size(); ++i) rest += now[i].second;
            EXPECT_TRUE(rest == earlier) << "after record " << last_written;
            // Every source replaced has its records in the file.
            for (std::size_t i = 0; i < edited.names.size(); ++i) {
                if (read_file(dir / edited.names[i]) != after_edit.sources[i]) break;
                const std::string last = "source " + std::to_string(i) + " call 149 %d\"\n";
                EXPECT_NE(records.find(last), std::string::npos) << edited.names[i];
            }
            if (r.signal == SIGTERM && records.size() < after_edit.records.size()) ++cut_short;
        }
        EXPECT_GT(cut_short, 3u) << "the signals came too late";
    }
}

TEST(TracePointFile, AShorterRunCutsTheFileToItsOwnRecords) {
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        write_file(dir / "a.c", "TRACE1(0, knl, 1, \"a\");\n");
        write_file(dir / "b.c", "TRACE1(0, knl, 1, \"b\");\n");
        ASSERT_EQ(run(p.path, {"-f", "a.c", "b.c"}, dir.path()).status, 0);
        EXPECT_EQ(read_file(dir / "trace.tp"), overflow + "1 1 knl \"a\"\n2 1 knl \"b\"\n");
        ASSERT_EQ(run(p.path, {"-f", "a.c"}, dir.path()).status, 0);
        EXPECT_EQ(read_file(dir / "trace.tp"), overflow + "1 1 knl \"a\"\n");
    }
}

}  // namespace
}  // namespace kolvi_test
