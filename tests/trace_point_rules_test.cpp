// What a trace point file and a merge file must be, and how runs that share
// them behave: the trace point file is a regular file of its own; a merge
// file still being written is waited for and read whole; runs that merge
// each other's files never wait for each other for ever; a run stopped by
// an error keeps the earlier records numbered above the last one it wrote.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/expected.h"
#include "tests/support/locks.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {

using Names = std::vector<std::string>;

const std::string source = "TRACE0(0, knl, 1, \"a\");\n";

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

TEST(TracePointRules, NothingButARegularFileOfItsOwnIsWritten) {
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
            write_file(dir / "a.c", source);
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
TEST(TracePointRules, AMergeFileStillBeingWrittenIsWaitedForAndReadWhole) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    const std::string first = overflow + "1 1 knl \"written first\"\n";
    const std::string more = "2 1 knl \"written while the run waited\"\n3 13 uart \"and the last\"\n";
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        write_file(dir / "old.tp", first);
        HeldLock writer(dir / "old.tp", O_WRONLY | O_APPEND);
        ASSERT_TRUE(writer.held());
        write_file(dir / "a.c", source);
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
        EXPECT_EQ(read_file(dir / "a.c"), source);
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
TEST(TracePointRules, RunsThatMergeEachOthersFilesNeverWaitForEachOther) {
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
TEST(TracePointRules, AStopKeepsTheEarlierRecordsAboveTheLastOneWritten) {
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

}  // namespace
}  // namespace kolvi_test
