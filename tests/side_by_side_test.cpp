// Runs over the same sources side by side never fail because of each other:
// each source is locked while a run works on it, and a temporary file is
// held by the run that makes it, so another run that meets either waits.
//
// Where runs are started together, how they interleave depends on the
// machine: an unlucky interleaving makes a round prove less, never fail.
// Each test counts the rounds in which the runs did meet (a run said it
// waited, or the sources ended as a mix of both runs' work) and shows the
// count, as tests/concurrency_test.cpp does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tests/harness.h"

namespace kolvi_test {
namespace {

using Names = std::vector<std::string>;

const std::string waiting = "kolvi: waiting for another run on ";

// A bound for runs that must end: far above what they take, it only keeps
// a run that hangs from hanging the test.
constexpr int bound_s = 60;

// Rounds of runs started together: fewer under the emulator, where each
// start takes a good part of a second.
int rounds_of(int native) { return testing_windows() ? (native + 1) / 2 : native; }

// `count` sources of `calls` trace points each, of levels 0 to 7.
struct Tree {
    Names names;
    std::vector<std::string> texts;
    Tree(int count, int calls) {
        for (int i = 0; i < count; ++i) {
            names.push_back(std::string("s").append(std::to_string(i)).append(".c"));
            std::string t = "/* source " + std::to_string(i) + " */\n";
            for (int k = 0; k < calls; ++k)
                t += "void f" + std::to_string(k) + "(void) { TRACE1(0, knl, " + std::to_string(k % 8) +
                     ", \"source " + std::to_string(i) + " call " + std::to_string(k) + " %d\", 1); }\n";
            texts.push_back(t);
        }
    }
    void write_to(const TempDir& dir) const {
        for (std::size_t i = 0; i < names.size(); ++i) write_file(dir / names[i], texts[i]);
    }
};

// What one run alone makes of the texts: the sources and its records.
struct Outcome {
    std::vector<std::string> sources;
    std::string records;
};
Outcome alone(const Program& p, const Tree& tree, const Names& options) {
    TempDir dir;
    tree.write_to(dir);
    Names args = options;
    args.push_back("-f");
    args.insert(args.end(), tree.names.begin(), tree.names.end());
    RunResult r = run(p.path, args, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    Outcome o;
    for (const auto& n : tree.names) o.sources.push_back(read_file(dir / n));
    o.records = read_file(dir / "trace.tp");
    return o;
}

// Two runs started together in `dir`, their standard output in files
// inside it; both waited for (within the bound).
struct Pair {
    RunResult first, second;
    bool met = false;  // either said it waited for another run
};
Pair run_together(const Program& p, const TempDir& dir, const Names& first_args, const Names& second_args,
                  const std::string& tag) {
    Started a = start(p.path, first_args, dir.path(), dir / (tag + "-1.out"));
    Started b = start(p.path, second_args, dir.path(), dir / (tag + "-2.out"));
    Pair pair;
    bool a_in_time = false, b_in_time = false;
    pair.first = finish_within(a, bound_s, a_in_time);
    pair.second = finish_within(b, bound_s, b_in_time);
    EXPECT_TRUE(a_in_time && b_in_time) << "a run did not end";
    pair.met = pair.first.out.find(waiting) != std::string::npos || pair.second.out.find(waiting) != std::string::npos;
    ::unlink(a.out_path.c_str());
    ::unlink(b.out_path.c_str());
    return pair;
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

Names with_sources(Names options, const Tree& tree) {
    options.push_back("-f");
    options.insert(options.end(), tree.names.begin(), tree.names.end());
    return options;
}

void show_count(const std::string& what, int reached, int rounds) {
    std::printf("[   NOTE   ] %s in %d of %d rounds\n", what.c_str(), reached, rounds);
    ::testing::Test::RecordProperty(what, std::to_string(reached) + " of " + std::to_string(rounds));
}

// Two build folders of one checkout, each with its own trace point file,
// number the same sources with the same options: first runs, runs that
// change nothing, and runs after an edit that renumbers every source.
TEST(SideBySide, TwoBuildFoldersOfOneCheckout) {
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const Tree tree(30, 20);
        const Outcome first = alone(p, tree, {});
        Tree edited = tree;
        edited.texts = first.sources;
        edited.texts[0] = "TRACE0(0, knl, 1, \"added first\");\n" + edited.texts[0];
        const Outcome after_edit = alone(p, edited, {});
        const Names in_b1 = with_sources({"-v", "-o", "b1/trace.tp"}, tree);
        const Names in_b2 = with_sources({"-v", "-o", "b2/trace.tp"}, tree);
        auto holds = [&](const TempDir& dir, const Outcome& o) {
            for (std::size_t i = 0; i < tree.names.size(); ++i)
                EXPECT_TRUE(same_text(read_file(dir / tree.names[i]), o.sources[i])) << tree.names[i];
            EXPECT_TRUE(same_text(read_file(dir / "b1/trace.tp"), o.records));
            EXPECT_TRUE(same_text(read_file(dir / "b2/trace.tp"), o.records));
        };
        int met = 0, rounds = 0;
        for (int attempt = 0; attempt < rounds_of(4); ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            TempDir dir;
            ASSERT_EQ(::mkdir((dir / "b1").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((dir / "b2").c_str(), 0755), 0);
            tree.write_to(dir);

            Pair pair = run_together(p, dir, in_b1, in_b2, "first");
            EXPECT_EQ(pair.first.status, 0) << pair.first.out;
            EXPECT_EQ(pair.second.status, 0) << pair.second.out;
            holds(dir, first);
            met += pair.met;
            ++rounds;

            // Nothing to change: neither run writes a thing.
            std::vector<FileStamp> was;
            for (const auto& n : tree.names) was.push_back(stamp(dir / n));
            const FileStamp b1_was = stamp(dir / "b1/trace.tp"), b2_was = stamp(dir / "b2/trace.tp");
            pair = run_together(p, dir, in_b1, in_b2, "again");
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
            pair = run_together(p, dir, in_b1, in_b2, "edited");
            EXPECT_EQ(pair.first.status, 0) << pair.first.out;
            EXPECT_EQ(pair.second.status, 0) << pair.second.out;
            holds(dir, after_edit);
            met += pair.met;
            ++rounds;
        }
        show_count(std::string(p.name) + ": a run waited for the other", met, rounds);
    }
}

// app.c and app.h share the temporary file's name app.tmp; one run for
// each, with trace point files of their own, as a parallel build makes
// them. The sources are large, so that the runs' temporary files are more
// often made at the same time.
TEST(SideBySide, RunsOverSourcesThatShareATemporaryFileName) {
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
        int met = 0, rounds = 0;
        for (int attempt = 0; attempt < rounds_of(10); ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            TempDir dir;
            write_file(dir / "app.c", source("c", false));
            write_file(dir / "app.h", source("h", false));
            Pair pair = run_together(p, dir, {"-v", "-o", "c.tp", "-f", "app.c"}, {"-v", "-o", "h.tp", "-f", "app.h"},
                                     "app");
            EXPECT_EQ(pair.first.status, 0) << pair.first.out;
            EXPECT_EQ(pair.second.status, 0) << pair.second.out;
            EXPECT_TRUE(same_text(read_file(dir / "app.c"), source("c", true)));
            EXPECT_TRUE(same_text(read_file(dir / "app.h"), source("h", true)));
            EXPECT_TRUE(same_text(read_file(dir / "c.tp"), records("c")));
            EXPECT_TRUE(same_text(read_file(dir / "h.tp"), records("h")));
            EXPECT_EQ(list_dir(dir.path()), (Names{"app.c", "app.c.sav", "app.h", "app.h.sav", "c.tp", "h.tp"}));
            met += pair.met;
            ++rounds;
        }
        show_count(std::string(p.name) + ": a run waited for the other's app.tmp", met, rounds);
    }
}

// Runs with other options over the same sources (which README advises
// against: they renumber each other's work) still never fail, and never
// leave a source half one run's and half the other's: each source is one
// run's whole output, and each trace point file holds its run's records.
TEST(SideBySide, RunsWithOtherOptionsOverTheSameSources) {
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const Tree tree(30, 20);
        const Outcome low = alone(p, tree, {"-lvl", "0..3"});
        const Outcome high = alone(p, tree, {"-lvl", "0..9"});
        const Names low_args = with_sources({"-v", "-lvl", "0..3", "-o", "b1/trace.tp"}, tree);
        const Names high_args = with_sources({"-v", "-lvl", "0..9", "-o", "b2/trace.tp"}, tree);
        int met = 0, mixed = 0, rounds = 0;
        for (int attempt = 0; attempt < rounds_of(4); ++attempt) {
            TempDir dir;
            ASSERT_EQ(::mkdir((dir / "b1").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((dir / "b2").c_str(), 0755), 0);
            tree.write_to(dir);
            // A second round starts from what the first left.
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE("attempt " + std::to_string(attempt) + ", round " + std::to_string(round));
                Pair pair = run_together(p, dir, low_args, high_args, "round");
                EXPECT_EQ(pair.first.status, 0) << pair.first.out;
                EXPECT_EQ(pair.second.status, 0) << pair.second.out;
                int of_low = 0, of_high = 0;
                for (std::size_t i = 0; i < tree.names.size(); ++i) {
                    const std::string now = read_file(dir / tree.names[i]);
                    of_low += now == low.sources[i];
                    of_high += now == high.sources[i];
                    EXPECT_TRUE(now == low.sources[i] || now == high.sources[i]) << tree.names[i];
                }
                EXPECT_TRUE(same_text(read_file(dir / "b1/trace.tp"), low.records));
                EXPECT_TRUE(same_text(read_file(dir / "b2/trace.tp"), high.records));
                mixed += of_low > 0 && of_high > 0;
                met += pair.met;
                ++rounds;
            }
        }
        show_count(std::string(p.name) + ": a run waited for the other", met, rounds);
        show_count(std::string(p.name) + ": the sources ended as a mix of both runs", mixed, rounds);
    }
}

// How long a waiting run is given to go on wrongly. Too short on a slow
// machine, a check that it is still waiting proves nothing; it never fails
// a run that is right.
std::string error_line(const Program& p, const std::string& source, int line, const std::string& message) {
    if (std::string(p.name) == "kolvi")
        return "kolvi: version 2.2.2\nkolvi: error in " + shown_path(source) + " - line - " + std::to_string(line) +
               ": " + message + "\n";
    return "kolvi: error - line - " + std::to_string(line) + ": " + message + "\n";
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
        give_it_time();
        EXPECT_TRUE(still_running(s));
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
        give_it_time();
        EXPECT_TRUE(still_running(s));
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
        EXPECT_EQ(r.out, error_line(p, left / "app.c", 1, "cannot open temporary file " + shown_path(left / "app.tmp")) +
                             reason("File exists"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(left / "app.c"), text);
        EXPECT_EQ(read_file(left / "app.tmp"), "left behind\n");
    }
}

}  // namespace
}  // namespace kolvi_test
