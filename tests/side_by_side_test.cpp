// Runs over the same sources side by side never fail because of each other:
// each source is locked while a run works on it, a temporary file is held
// by the run that makes it, and one run at a time has a trace point file,
// so another run that meets any of them waits.
//
// Runs started together are made to meet: the test holds a file both need
// until each has said it waits for it, then lets go, so both set off from
// the same point at once. A round whose runs did not both wait fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/expected.h"
#include "tests/support/locks.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"
#include "tests/support/tree.h"

namespace kolvi_test {
namespace {

using Names = std::vector<std::string>;

const std::string waiting = "kolvi: waiting for another run on ";

// A bound for runs that must end: far above what they take, it only keeps
// a run that hangs from hanging the test.
constexpr int bound_s = 60;

// Two runs started together in `dir`, their standard output in files
// inside it, made to meet at `held` (a file in `dir` both need): it is
// locked, as another run would hold it, until both runs wait for it, and
// then released. Both waited for (within the bound).
struct Pair {
    RunResult first, second;
    bool met = false;  // both were seen waiting for `held` at once
};
Pair run_together(const Program& p, const TempDir& dir, const Names& first_args, const Names& second_args,
                  const std::string& tag, const std::string& held) {
    Pair pair;
    const std::string path = dir / held;
    // A temporary file is made by the run that holds it; a source is there.
    const bool make = !exists(path);
    HeldLock lock(path, make ? O_RDWR | O_CREAT | O_EXCL : O_RDONLY);
    EXPECT_TRUE(lock.held()) << held;
    Started a = start(p.path, first_args, dir.path(), dir / (tag + "-1.out"));
    Started b = start(p.path, second_args, dir.path(), dir / (tag + "-2.out"));
    const std::string line = waiting + shown_path(path) + "\n";
    pair.met = wait_for_output(a, line, bound_s) && wait_for_output(b, line, bound_s) &&
               waits_on_lock(a, path, bound_s) && waits_on_lock(b, path, bound_s);
    // As the other run does once its file is in place: the name goes,
    // then the lock.
    if (make) ::unlink(path.c_str());
    lock.release();
    bool a_in_time = false, b_in_time = false;
    pair.first = finish_within(a, bound_s, a_in_time);
    pair.second = finish_within(b, bound_s, b_in_time);
    EXPECT_TRUE(a_in_time && b_in_time) << "a run did not end";
    EXPECT_TRUE(pair.met) << "the runs did not both wait for " << held << ":\n"
                          << pair.first.out << "--\n" << pair.second.out;
    ::unlink(a.out_path.c_str());
    ::unlink(b.out_path.c_str());
    return pair;
}

// Whether the folder holds what the run alone made of the tree.
bool holds_outcome(const TempDir& dir, const Tree& tree, const TreeOutcome& expected) {
    for (std::size_t i = 0; i < tree.names.size(); ++i)
        if (read_file(dir / tree.names[i]) != expected.sources[i]) return false;
    return read_file(dir / "trace.tp") == expected.records;
}

// Compares long texts, showing only the first line that differs.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const std::size_t begin = at == 0 ? 0 : got.rfind('\n', at - 1) + 1;  // npos + 1 is 0
    auto line = [begin](const std::string& t) {
        return begin >= t.size() ? std::string("(end)") : t.substr(begin, t.find('\n', begin) - begin);
    };
    return ::testing::AssertionFailure() << "at byte " << begin << ": \"" << line(got) << "\" where \"" << line(want)
                                         << "\" was expected";
}

// Two build folders of one checkout, each with its own trace point file,
// number the same sources with the same options: first runs, runs that
// change nothing, and runs after an edit that renumbers every source.
TEST(SideBySide, TwoBuildFoldersOfOneCheckout) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const Tree tree(30, 20);
        const TreeOutcome first = run_alone(p, tree, {});
        Tree edited = tree;
        edited.texts = first.sources;
        edited.texts[0] = "TRACE0(0, knl, 1, \"added first\");\n" + edited.texts[0];
        const TreeOutcome after_edit = run_alone(p, edited, {});
        const Names in_b1 = tree.args({"-v", "-o", "b1/trace.tp"});
        const Names in_b2 = tree.args({"-v", "-o", "b2/trace.tp"});
        auto holds = [&](const TempDir& dir, const TreeOutcome& o) {
            for (std::size_t i = 0; i < tree.names.size(); ++i)
                EXPECT_TRUE(same_text(read_file(dir / tree.names[i]), o.sources[i])) << tree.names[i];
            EXPECT_TRUE(same_text(read_file(dir / "b1/trace.tp"), o.records));
            EXPECT_TRUE(same_text(read_file(dir / "b2/trace.tp"), o.records));
        };
        for (int attempt = 0; attempt < 4; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            TempDir dir;
            ASSERT_EQ(::mkdir((dir / "b1").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((dir / "b2").c_str(), 0755), 0);
            tree.write_to(dir);

            Pair pair = run_together(p, dir, in_b1, in_b2, "first", tree.names[0]);
            EXPECT_EQ(pair.first.status, 0) << pair.first.out;
            EXPECT_EQ(pair.second.status, 0) << pair.second.out;
            holds(dir, first);

            // Nothing to change: neither run writes a thing.
            std::vector<FileStamp> was;
            for (const auto& n : tree.names) was.push_back(stamp(dir / n));
            const FileStamp b1_was = stamp(dir / "b1/trace.tp"), b2_was = stamp(dir / "b2/trace.tp");
            pair = run_together(p, dir, in_b1, in_b2, "again", tree.names[0]);
            EXPECT_EQ(pair.first.status, 0) << pair.first.out;
            EXPECT_EQ(pair.second.status, 0) << pair.second.out;
            holds(dir, first);
            for (std::size_t i = 0; i < tree.names.size(); ++i) {
                EXPECT_EQ(stamp(dir / tree.names[i]).inode, was[i].inode) << tree.names[i];
                EXPECT_EQ(stamp(dir / tree.names[i]).mtime_ns, was[i].mtime_ns) << tree.names[i];
            }
            EXPECT_EQ(stamp(dir / "b1/trace.tp").mtime_ns, b1_was.mtime_ns);
            EXPECT_EQ(stamp(dir / "b2/trace.tp").mtime_ns, b2_was.mtime_ns);

            write_file(dir / edited.names[0], edited.texts[0]);
            pair = run_together(p, dir, in_b1, in_b2, "edited", tree.names[0]);
            EXPECT_EQ(pair.first.status, 0) << pair.first.out;
            EXPECT_EQ(pair.second.status, 0) << pair.second.out;
            holds(dir, after_edit);
        }
    }
}

// app.c and app.h share the temporary file's name app.tmp; one run for
// each, with trace point files of their own, as a parallel build makes
// them. Both wait for an app.tmp that the test holds and set off together
// once it is gone; the sources are large, so that the first run's
// temporary file is often still there when the other looks.
TEST(SideBySide, RunsOverSourcesThatShareATemporaryFileName) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    auto source = [](const std::string& tag, bool numbered) {
        std::string text;
        for (int i = 1; i <= 20000; ++i)
            text += "TRACE1(" + std::to_string(numbered ? i : 0) + ", knl, 1, \"in " + tag + "\", 1);\n";
        return text;
    };
    auto records = [](const std::string& tag) {
        std::string text = overflow;
        for (int i = 1; i <= 20000; ++i) text += std::to_string(i) + " 1 knl \"in " + tag + "\"\n";
        return text;
    };
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        for (int attempt = 0; attempt < 10; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            TempDir dir;
            write_file(dir / "app.c", source("c", false));
            write_file(dir / "app.h", source("h", false));
            Pair pair = run_together(p, dir, {"-v", "-o", "c.tp", "-f", "app.c"}, {"-v", "-o", "h.tp", "-f", "app.h"},
                                     "app", "app.tmp");
            EXPECT_EQ(pair.first.status, 0) << pair.first.out;
            EXPECT_EQ(pair.second.status, 0) << pair.second.out;
            EXPECT_TRUE(same_text(read_file(dir / "app.c"), source("c", true)));
            EXPECT_TRUE(same_text(read_file(dir / "app.h"), source("h", true)));
            EXPECT_TRUE(same_text(read_file(dir / "c.tp"), records("c")));
            EXPECT_TRUE(same_text(read_file(dir / "h.tp"), records("h")));
            EXPECT_EQ(list_dir(dir.path()), (Names{"app.c", "app.c.sav", "app.h", "app.h.sav", "c.tp", "h.tp"}));
        }
    }
}

// Runs with other options over the same sources (which README advises
// against: they renumber each other's work) still never fail, and never
// leave a source half one run's and half the other's: each source is one
// run's whole output, and each trace point file holds its run's records.
TEST(SideBySide, RunsWithOtherOptionsOverTheSameSources) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const Tree tree(30, 20);
        const TreeOutcome low = run_alone(p, tree, {"-lvl", "0..3"});
        const TreeOutcome high = run_alone(p, tree, {"-lvl", "0..9"});
        const Names low_args = tree.args({"-v", "-lvl", "0..3", "-o", "b1/trace.tp"});
        const Names high_args = tree.args({"-v", "-lvl", "0..9", "-o", "b2/trace.tp"});
        for (int attempt = 0; attempt < 4; ++attempt) {
            TempDir dir;
            ASSERT_EQ(::mkdir((dir / "b1").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((dir / "b2").c_str(), 0755), 0);
            tree.write_to(dir);
            // A second round starts from what the first left.
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE("attempt " + std::to_string(attempt) + ", round " + std::to_string(round));
                Pair pair = run_together(p, dir, low_args, high_args, "round", tree.names[0]);
                EXPECT_EQ(pair.first.status, 0) << pair.first.out;
                EXPECT_EQ(pair.second.status, 0) << pair.second.out;
                for (std::size_t i = 0; i < tree.names.size(); ++i) {
                    const std::string now = read_file(dir / tree.names[i]);
                    EXPECT_TRUE(now == low.sources[i] || now == high.sources[i]) << tree.names[i];
                }
                EXPECT_TRUE(same_text(read_file(dir / "b1/trace.tp"), low.records));
                EXPECT_TRUE(same_text(read_file(dir / "b2/trace.tp"), high.records));
            }
        }
    }
}

TEST(SideBySide, ARunWaitsForASourceAnotherProcessHolds) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    const std::string text = "TRACE1(0, knl, 1, \"a\", 1);\n";
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        write_file(dir / "a.c", text);
        HeldLock lock(dir / "a.c", O_RDONLY);
        ASSERT_TRUE(lock.held());
        Started s = start(p.path, {"-v", "-f", "a.c"}, dir.path(), dir / "out");
        EXPECT_TRUE(wait_for_output(s, waiting + shown_path(dir / "a.c") + "\n", bound_s));
        EXPECT_TRUE(waits_on_lock(s, dir / "a.c", bound_s));
        EXPECT_EQ(read_file(dir / "a.c"), text);
        EXPECT_FALSE(exists(dir / "a.c.sav"));
        lock.release();
        bool in_time = false;
        RunResult r = finish_within(s, bound_s, in_time);
        EXPECT_TRUE(in_time) << "the run did not go on once the lock was released";
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir / "a.c"), "TRACE1(1, knl, 1, \"a\", 1);\n");
        EXPECT_EQ(read_file(dir / "a.c.sav"), text);
        EXPECT_EQ(read_file(dir / "trace.tp"), overflow + "1 1 knl \"a\"\n");
    }
}

// A stable run replaces the trace point file whole, by a rename: a run
// that waited for the lock of the file it replaced goes on with the file
// at the name, never with the one that was renamed away (whose records
// nobody would read again).
TEST(SideBySide, ARunThatWaitedForAReplacedTracePointFileWritesTheNewOne) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    const std::string text = "TRACE1(0, knl, 1, \"a\", 1);\n";
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        write_file(dir / "a.c", text);
        write_file(dir / "trace.tp", overflow + "1 1 knl \"old\"\n");
        HeldLock lock(dir / "trace.tp", O_RDONLY);
        ASSERT_TRUE(lock.held());
        Started s = start(p.path, {"-f", "a.c"}, dir.path(), dir / "out");
        EXPECT_TRUE(waits_on_lock(s, dir / "trace.tp", bound_s));
        write_file(dir / "new.tp", overflow + "1 1 knl \"old\"\n7 0 sys \"kept\"\n");
        ASSERT_EQ(::rename((dir / "new.tp").c_str(), (dir / "trace.tp").c_str()), 0);
        lock.release();
        bool in_time = false;
        RunResult r = finish_within(s, bound_s, in_time);
        EXPECT_TRUE(in_time) << "the run did not go on once the lock was released";
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir / "a.c"), "TRACE1(1, knl, 1, \"a\", 1);\n");
        EXPECT_EQ(read_file(dir / "trace.tp"), overflow + "1 1 knl \"a\"\n");
    }
}

// A temporary file that another process holds is a live run's: the run
// waits until it is gone. One that nobody holds was left behind, and stops
// the run.
TEST(SideBySide, ARunWaitsForATemporaryFileAnotherProcessHolds) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    const std::string text = "TRACE1(0, knl, 1, \"a\", 1);\n";
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        write_file(dir / "app.c", text);
        HeldLock temp(dir / "app.tmp", O_RDWR | O_CREAT | O_EXCL);
        ASSERT_TRUE(temp.held());
        write_file(dir / "app.tmp", "being written\n");
        Started s = start(p.path, {"-v", "-f", "app.c"}, dir.path(), dir / "out");
        EXPECT_TRUE(wait_for_output(s, waiting + shown_path(dir / "app.tmp") + "\n", bound_s));
        EXPECT_TRUE(waits_on_lock(s, dir / "app.tmp", bound_s));
        EXPECT_EQ(read_file(dir / "app.c"), text);
        EXPECT_EQ(read_file(dir / "app.tmp"), "being written\n");
        // As the other run does once its file is in place: the name goes,
        // then the lock.
        ASSERT_EQ(::unlink((dir / "app.tmp").c_str()), 0);
        temp.release();
        bool in_time = false;
        RunResult r = finish_within(s, bound_s, in_time);
        EXPECT_TRUE(in_time) << "the run did not go on once the temporary file was gone";
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir / "app.c"), "TRACE1(1, knl, 1, \"a\", 1);\n");
        EXPECT_EQ(read_file(dir / "app.c.sav"), text);
        EXPECT_EQ(list_dir(dir.path()), (Names{"app.c", "app.c.sav", "out", "trace.tp"}));

        // Left behind, held by nobody.
        TempDir left;
        write_file(left / "app.c", text);
        write_file(left / "app.tmp", "left behind\n");
        r = run(p.path, {"-f", "app.c"}, left.path());
        EXPECT_EQ(r.out, error_lines(p, shown_path(left / "app.c"), 1, "cannot open temporary file " + shown_path(left / "app.tmp")) +
                             reason("File exists"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(left / "app.c"), text);
        EXPECT_EQ(read_file(left / "app.tmp"), "left behind\n");
    }
}

// The runs are made to meet: the test holds the first source until one run
// waits for it, holding the trace point file, and the other waits for
// that; then it lets go.
TEST(SideBySide, TwoRunsStartedTogetherGiveTheFilesOfOne) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const Tree tree(30, 20);
        const TreeOutcome one = run_alone(p, tree);
        std::vector<std::string> args = tree.args();
        args.insert(args.begin(), "-v");
        for (int attempt = 0; attempt < 6; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            TempDir dir;
            tree.write_to(dir);
            HeldLock first(dir / tree.names[0], O_RDONLY);
            ASSERT_TRUE(first.held());
            Started a = start(p.path, args, dir.path(), dir / "a.out");
            Started b = start(p.path, args, dir.path(), dir / "b.out");
            // Each says it waits, for the source or for the trace point
            // file the other holds, and is seen waiting.
            for (const Started* s : {&a, &b})
                EXPECT_TRUE(wait_for_output(*s, waiting, 20) &&
                            waits_on_lock(*s, Names{dir / tree.names[0], dir / "trace.tp"}, 20))
                    << "a run did not wait";
            first.release();
            RunResult ra = finish(a), rb = finish(b);
            EXPECT_EQ(ra.status, 0) << ra.out;
            EXPECT_EQ(rb.status, 0) << rb.out;
            EXPECT_NE((ra.out + rb.out).find(waiting + shown_path(dir / "trace.tp") + "\n"), std::string::npos)
                << "neither run waited for the other";
            ::unlink(a.out_path.c_str());
            ::unlink(b.out_path.c_str());
            EXPECT_TRUE(holds_outcome(dir, tree, one));
        }
    }
}

// One call per source, as make -j makes them: app.c and app.h share the
// temporary file name app.tmp and the default trace point file.
TEST(SideBySide, OneRunPerSourceAsAParallelBuildMakesThem) {
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        for (int attempt = 0; attempt < 10; ++attempt) {
            TempDir dir, outs;
            write_file(dir / "app.c", "TRACE1(0, knl, 1, \"in c\");\n");
            write_file(dir / "app.h", "TRACE1(0, knl, 1, \"in h\");\n");
            Started c = start(p.path, {"-f", "app.c"}, dir.path(), outs / "c.out");
            Started h = start(p.path, {"-f", "app.h"}, dir.path(), outs / "h.out");
            RunResult rc = finish(c), rh = finish(h);
            EXPECT_EQ(rc.status, 0) << rc.out;
            EXPECT_EQ(rh.status, 0) << rh.out;
            EXPECT_EQ(read_file(dir / "app.c"), "TRACE1(1, knl, 1, \"in c\");\n");
            EXPECT_EQ(read_file(dir / "app.h"), "TRACE1(1, knl, 1, \"in h\");\n");
            const std::string records = read_file(dir / "trace.tp");
            EXPECT_TRUE(records == overflow + "1 1 knl \"in c\"\n" || records == overflow + "1 1 knl \"in h\"\n")
                << records;
        }
    }
}

TEST(SideBySide, ARunThatMustWaitSaysSoAndTouchesNothingMeanwhile) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        const std::string text = "TRACE1(0, knl, 1, \"a\");\n";
        write_file(dir / "a.c", text);
        write_file(dir / "trace.tp", "");
        HeldLock held(dir / "trace.tp", O_RDWR);
        ASSERT_TRUE(held.held());
        Started s = start(p.path, {"-v", "-f", "a.c"}, dir.path(), dir / "out");
        EXPECT_TRUE(wait_for_output(s, "kolvi: waiting for another run on " + shown_path(dir / "trace.tp") + "\n", 20));
        EXPECT_TRUE(waits_on_lock(s, dir / "trace.tp", 20));
        EXPECT_EQ(read_file(dir / "a.c"), text);
        EXPECT_FALSE(exists(dir / "a.c.sav"));
        // A run with a trace point file of its own does not wait.
        write_file(dir / "b.c", text);
        RunResult other = run(p.path, {"-o", "other.tp", "-f", "b.c"}, dir.path());
        EXPECT_EQ(other.status, 0) << other.out;
        EXPECT_EQ(read_file(dir / "b.c"), "TRACE1(1, knl, 1, \"a\");\n");
        held.release();
        RunResult r = finish(s);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(dir / "a.c"), "TRACE1(1, knl, 1, \"a\");\n");
    }
}

}  // namespace
}  // namespace kolvi_test
