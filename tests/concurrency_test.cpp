// Runs side by side, and runs over what an earlier run left: one run at a
// time per trace point file, a trace point file that a re-run which changes
// no number leaves as it was (even when it fails or is killed), and sources
// named through links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>

#include "tests/support/expected.h"
#include "tests/support/locks.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"
#include "tests/support/tree.h"

namespace kolvi_test {
namespace {

using Names = std::vector<std::string>;


// What one complete run makes of a tree: the sources and the trace point
// file.
struct Result {
    std::vector<std::string> sources;
    std::string records;
};
Result outcome_of(const Program& p, const Tree& tree) {
    TempDir dir;
    tree.write_to(dir);
    RunResult r = run(p.path, tree.args(), dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    Result res;
    for (const auto& n : tree.names) res.sources.push_back(read_file(dir / n));
    res.records = read_file(dir / "trace.tp");
    return res;
}
bool holds(const TempDir& dir, const Tree& tree, const Result& expected) {
    for (std::size_t i = 0; i < tree.names.size(); ++i)
        if (read_file(dir / tree.names[i]) != expected.sources[i]) return false;
    return read_file(dir / "trace.tp") == expected.records;
}

// The runs are made to meet: the test holds the first source until one run
// waits for it, holding the trace point file, and the other waits for
// that; then it lets go.
TEST(Concurrency, TwoRunsStartedTogetherGiveTheFilesOfOne) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const Tree tree(30, 20);
        const Result one = outcome_of(p, tree);
        std::vector<std::string> args = tree.args();
        args.insert(args.begin(), "-v");
        const std::string waiting = "kolvi: waiting for another run on ";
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
            EXPECT_TRUE(holds(dir, tree, one));
        }
    }
}

// One call per source, as make -j makes them: app.c and app.h share the
// temporary file name app.tmp and the default trace point file.
TEST(Concurrency, OneRunPerSourceAsAParallelBuildMakesThem) {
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

TEST(Concurrency, ARunThatMustWaitSaysSoAndTouchesNothingMeanwhile) {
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

// A re-run that changes no number writes nothing to the trace point file:
// complete, stopped by an error in a later source, or killed at any point,
// it leaves the file byte for byte as it was, with the same time.
TEST(TracePointFileReRuns, ARunThatChangesNoNumberLeavesTheFileAsItWas) {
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
        RunResult counted;
        const long run_events = count_file_events(p.path, tree.args(), dir.path(), counted);
        ASSERT_EQ(counted.status, 0);
        unsigned seed = 77;
        int stopped = 0;
        for (int round = 0; round < 12; ++round) {
            seed = seed * 1103515245u + 12345u;
            const long events = static_cast<long>((seed >> 12) % static_cast<unsigned>(run_events + 1));
            const int sig = round % 2 ? SIGKILL : SIGTERM;
            SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(events) + " file events");
            RunResult killed = run_signalled_after(p.path, tree.args(), dir.path(), events, sig);
            if (killed.signal != 0) ++stopped;
            EXPECT_TRUE(read_file(dir / "trace.tp") == records);
            EXPECT_EQ(stamp(dir / "trace.tp").mtime_ns, was.mtime_ns);
            EXPECT_FALSE(has_temp_file(dir.path()));  // nothing was changing
        }
        // Where no signal met a run, the rounds proved nothing.
        EXPECT_GT(stopped, 0) << "every run ended before its signal";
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

// A re-run after an edit that moves the numbers rewrites the file from the
// first record that differs. Interrupted, it holds the records written so
// far, those of every source it replaced among them, followed by the
// earlier records numbered above the last one written (the sources after
// the stop still carry those numbers), and never part of a record.
// Interrupted before it wrote any, it leaves the file as it was, and then no
// source carries a new number either.
TEST(TracePointFileReRuns, ARunThatRenumbersKeepsTheRecordsWrittenSoFar) {
    SKIP_ON_WINDOWS("signals reach the Wine loader");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const Tree tree(12, 150);
        Tree edited = tree;
        edited.texts[0] = "TRACE1(0, knl, 1, \"new first\");\n" + edited.texts[0];
        const Result after_edit = outcome_of(p, edited);
        const std::string before_edit = outcome_of(p, tree).records;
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

TEST(TracePointFileReRuns, AShorterRunCutsTheFileToItsOwnRecords) {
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

TEST(LinkedSources, ASymbolicLinkHasItsTargetRewrittenAndStaysALink) {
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
TEST(LinkedSources, AHardLinkedSourceIsSplit) {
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
