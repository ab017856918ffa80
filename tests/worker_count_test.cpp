// Nothing a user can see depends on the number of threads that plan the
// sources (-j): standard output, the exit status and every file are the
// same for one thread and for many, for runs that change some sources and
// not others, for a run stopped by an error in the middle of the list, for
// a run that waits for a source another run holds, for runs side by side
// and for an interrupted run. Each case runs at -j 1 in the plain test run,
// and compares -j 8 with -j 1 under the label "stress".
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/support/locks.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"
#include "tests/support/tree.h"

namespace kolvi_test {
namespace {

using Names = std::vector<std::string>;

constexpr int bound_s = 60;

// Every file of the folder, by name, with its bytes.
std::string contents(const TempDir& dir) {
    std::string all;
    for (const std::string& name : list_dir(dir.path())) all += name + ":\n" + read_text(dir / name) + "--\n";
    return all;
}

// What a run shows and leaves: its output (the folder written as "@"), its
// status, and every file.
struct Outcome {
    std::string out;
    int status = -1;
    std::string files;
    bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Outcome& c) {
    return o << "status " << c.status << "\n" << c.out << "==\n" << c.files;
}

Outcome outcome_of(const RunResult& r, const TempDir& dir) {
    EXPECT_EQ(r.err, "");
    return {replaced(r.out, shown_path(dir.path()), "@"), r.status, contents(dir)};
}

Names with_jobs(int jobs, Names args) {
    args.insert(args.begin(), {"-j", std::to_string(jobs)});
    return args;
}

// Twelve sources, numbered by a run; then s2 has a number out of place
// (it changes alone), s4 a line of code more (it stays as it is), and s9 a
// trace point more at its end (s9 to s11 change).
struct Edited {
    Tree tree{12, 20};
    std::vector<std::string> numbered;
    Edited() {
        const TreeOutcome first = run_alone({"kolvi", kolvi_program(), true}, tree);
        numbered = first.sources;
        std::string& s2 = numbered[2];
        // Built piece by piece: g++ 12 at -O3 warns falsely of replace().
        const std::size_t at = s2.find("TRACE1(") + 7;
        std::string changed = s2.substr(0, at);
        changed += '0';
        changed.append(s2, s2.find(',', at));
        s2 = changed;
        numbered[4] += "int added;\n";
        numbered[9] += "void g(void) { TRACE1(0, knl, 1, \"more %d\", 2); }\n";
    }
    void write_to(const TempDir& dir, const std::string& records) const {
        for (std::size_t i = 0; i < tree.names.size(); ++i) write_file(dir / tree.names[i], numbered[i]);
        write_file(dir / "trace.tp", records);
    }
};

// The records of the numbered tree, for the trace point file to start with.
const std::string& numbered_records() {
    static const std::string records = run_alone({"kolvi", kolvi_program(), true}, Tree(12, 20)).records;
    return records;
}

// A first run, a run over its output, and a check, with -v, in a fresh
// folder: what each showed and left.
std::vector<Outcome> three_runs(const Edited& e, int jobs, const Names& more = {}) {
    TempDir dir;
    e.write_to(dir, numbered_records());
    std::vector<Outcome> got;
    for (Names options : {Names{"-v"}, Names{"-v"}, Names{"-v", "-check"}}) {
        options.insert(options.end(), more.begin(), more.end());
        const RunResult r = run(kolvi_program(), with_jobs(jobs, e.tree.args(options)), dir.path());
        got.push_back(outcome_of(r, dir));
    }
    return got;
}

TEST(WorkerCount, EveryCountGivesTheSameOutputAndFiles) {
    const Edited e;
    const std::vector<Outcome> one = three_runs(e, 1);
    ASSERT_EQ(one[0].status, 0) << one[0];
    ASSERT_EQ(one[1].status, 0) << one[1];
    ASSERT_EQ(one[2].status, 0) << one[2];
    // The first run replaced s2 and s9 to s11, and no other.
    for (const char* name : {"s2.c.sav", "s9.c.sav", "s10.c.sav", "s11.c.sav"})
        EXPECT_NE(one[0].files.find(name), std::string::npos) << name;
    for (const char* name : {"s0.c.sav", "s3.c.sav", "s4.c.sav", "s8.c.sav"})
        EXPECT_EQ(one[0].files.find(name), std::string::npos) << name;
    for (int jobs : {2, 8}) {
        SCOPED_TRACE("-j " + std::to_string(jobs));
        EXPECT_EQ(three_runs(e, jobs), one);
    }
}

// A stable run surveys the sources on the workers: the same for every count.
TEST(WorkerCount, AStableRunGivesTheSameOutputAndFilesForEveryCount) {
    const Edited e;
    const std::vector<Outcome> one = three_runs(e, 1, {"-stable"});
    ASSERT_EQ(one[0].status, 0) << one[0];
    ASSERT_EQ(one[1].status, 0) << one[1];
    ASSERT_EQ(one[2].status, 0) << one[2];
    // s2's trace point that lost its number and s9's new one get new
    // numbers, and nothing after them moves: s2 and s9 change alone.
    for (const char* name : {"s2.c.sav", "s9.c.sav"})
        EXPECT_NE(one[0].files.find(name), std::string::npos) << name;
    for (const char* name : {"s3.c.sav", "s10.c.sav", "s11.c.sav"})
        EXPECT_EQ(one[0].files.find(name), std::string::npos) << name;
    for (int jobs : {2, 8}) {
        SCOPED_TRACE("-j " + std::to_string(jobs));
        EXPECT_EQ(three_runs(e, jobs, {"-stable"}), one);
    }
}

// ---- the option ----

// A value that is no number of threads from 1 to 64 is named on standard
// error, and the run goes on with the default, as it would without -j.
TEST(WorkerCount, AValueOutOfRangeIsAWarningAndTheDefault) {
    const std::string source = "TRACE1(0, knl, 1, \"x\");\n";
    TempDir plain;
    write_file(plain / "a.c", source);
    const RunResult want = run(kolvi_program(), {"-f", "a.c"}, plain.path());
    ASSERT_EQ(want.status, 0);
    const struct {
        Names args;
        std::string shown;
    } cases[] = {
        {{"-j", "0"}, "-j 0"}, {{"-j", "65"}, "-j 65"}, {{"-j", "x"}, "-j x"},
        {{"-j", "2x"}, "-j 2x"}, {{"-j", ""}, "-j "},  {{"-j", "-1"}, "-j -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        TempDir dir;
        write_file(dir / "a.c", source);
        Names args = c.args;
        args.insert(args.end(), {"-f", "a.c"});
        const RunResult r = run(kolvi_program(), args, dir.path());
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.substr(0, r.err.find(": the default")),
                  "kolvi: warning: " + c.shown + " is no number of workers from 1 to 64");
        EXPECT_EQ(contents(dir), contents(plain));
    }
    for (const char* n : {"1", "64"}) {
        TempDir dir;
        write_file(dir / "a.c", source);
        const RunResult r = run(kolvi_program(), {"-j", n, "-f", "a.c"}, dir.path());
        EXPECT_EQ(r.err, "") << n;
        EXPECT_EQ(contents(dir), contents(plain)) << n;
    }
}

// The earlier edition has no workers: -j stops the run before anything is
// written, as -check does.
TEST(WorkerCount, TheEarlierEditionRefusesIt) {
    TempDir dir;
    write_file(dir / "a.c", "TRACE1(0, knl, 1, \"x\");\n");
    const RunResult r = run(kolvi001_program(), {"-j", "1", "-f", "a.c"}, dir.path());
    EXPECT_EQ(r.out, "kolvi: error - line - 0: -j: kolvi-0.0.1 has no workers\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(list_dir(dir.path()), Names{"a.c"});
}

// ---- a stop in the middle of the list ----

// s6 ends in a head cut short: the sources before it are replaced where
// they change (s2), s6 gets its save copy as any source a stop meets, and
// the sources after it stay as they were (s9 to s11 would change).
Outcome stopped_run(int jobs) {
    const Edited e;
    TempDir dir;
    e.write_to(dir, numbered_records());
    write_file(dir / "s6.c", e.numbered[6] + "void h(void) { TRACE1(0, knl, 1\n");
    const RunResult r = run(kolvi_program(), with_jobs(jobs, e.tree.args({"-v"})), dir.path());
    Outcome got = outcome_of(r, dir);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("s6.c - line - 23: unexpected end of file\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("processing " + shown_path(dir / "s7.c")), std::string::npos) << r.out;
    EXPECT_TRUE(exists(dir / "s2.c.sav"));
    EXPECT_TRUE(exists(dir / "s6.c.sav"));
    for (const char* name : {"s7.c", "s9.c", "s11.c"}) {
        EXPECT_FALSE(exists(dir / (std::string(name) + ".sav"))) << name;
    }
    for (int i = 7; i < 12; ++i) EXPECT_EQ(read_file(dir / e.tree.names[i]), e.numbered[i]) << i;
    return got;
}

void a_stop_in_the_middle(int jobs) {
    const Outcome one = stopped_run(1);
    if (jobs != 1) {
        EXPECT_EQ(stopped_run(jobs), one);
    }
}

TEST(WorkerCount, AStopInTheMiddleOfTheListOnOneThread) { a_stop_in_the_middle(1); }
TEST(WorkerCount, AStopInTheMiddleOfTheListOnEightThreads) { a_stop_in_the_middle(8); }

// ---- a source another run holds ----

// The run waits for s5, which the test holds; while it waits it holds no
// source after it (a run that held one could wait for a run that waits for
// it). Once let go, it ends as a run alone does.
Outcome waiting_run(int jobs) {
    const Edited e;
    TempDir dir;
    e.write_to(dir, numbered_records());
    const TempDir outs;
    Started s;
    {
        HeldLock lock(dir / "s5.c", O_RDONLY);
        EXPECT_TRUE(lock.held());
        s = start(kolvi_program(), with_jobs(jobs, e.tree.args({"-v"})), dir.path(), outs / "run.out");
        EXPECT_TRUE(wait_for_output(s, "kolvi: waiting for another run on " + shown_path(dir / "s5.c") + "\n", bound_s));
        EXPECT_TRUE(waits_on_lock(s, dir / "s5.c", bound_s));
        for (int i = 6; i < 12; ++i) {
            const int fd = ::open((dir / e.tree.names[i]).c_str(), O_RDONLY);
            EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << e.tree.names[i] << " is held while the run waits";
            ::close(fd);
        }
    }
    bool in_time = false;
    const RunResult r = finish_within(s, bound_s, in_time);
    EXPECT_TRUE(in_time);
    EXPECT_EQ(r.status, 0) << r.out;
    return outcome_of(r, dir);
}

void a_source_held_by_another_run(int jobs) {
    const Outcome one = waiting_run(1);
    if (jobs != 1) {
        EXPECT_EQ(waiting_run(jobs), one);
    }
}

TEST(WorkerCount, ASourceHeldByAnotherRunOnOneThread) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    a_source_held_by_another_run(1);
}
TEST(WorkerCount, ASourceHeldByAnotherRunOnEightThreads) {
    SKIP_ON_WINDOWS("the test holds the lock the POSIX way");
    a_source_held_by_another_run(8);
}

// ---- runs side by side ----

// Two runs over the same sources with trace point files of their own,
// started together, rounds of them: each ends, and the sources and both
// files are what a run alone makes.
void runs_side_by_side(int jobs) {
    const Edited e;
    TempDir alone;
    e.write_to(alone, numbered_records());
    write_file(alone / "b.tp", numbered_records());
    ASSERT_EQ(run(kolvi_program(), with_jobs(1, e.tree.args()), alone.path()).status, 0);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        e.write_to(dir, numbered_records());
        write_file(dir / "b.tp", numbered_records());
        const TempDir outs;
        Started a = start(kolvi_program(), with_jobs(jobs, e.tree.args()), dir.path(), outs / "a.out");
        Started b = start(kolvi_program(), with_jobs(jobs, e.tree.args({"-o", "b.tp"})), dir.path(), outs / "b.out");
        bool a_in_time = false, b_in_time = false;
        const RunResult ra = finish_within(a, bound_s, a_in_time);
        const RunResult rb = finish_within(b, bound_s, b_in_time);
        ASSERT_TRUE(a_in_time && b_in_time) << "a run did not end";
        EXPECT_EQ(ra.status, 0) << ra.out;
        EXPECT_EQ(rb.status, 0) << rb.out;
        for (const std::string& name : e.tree.names) EXPECT_EQ(read_file(dir / name), read_file(alone / name)) << name;
        EXPECT_EQ(read_file(dir / "trace.tp"), read_file(alone / "trace.tp"));
        EXPECT_EQ(read_file(dir / "b.tp"), read_file(alone / "trace.tp"));
    }
}

TEST(WorkerCount, RunsSideBySideOnOneThread) { runs_side_by_side(1); }
TEST(WorkerCount, RunsSideBySideOnEightThreads) { runs_side_by_side(8); }

// ---- an interruption ----

// Interrupted at moments over the whole run: every source is as it was or
// as the run makes it, no file of a run in the making is left, and a run
// after it ends as a run alone does.
void interrupted_runs(int jobs) {
    const Edited e;
    TempDir alone;
    e.write_to(alone, numbered_records());
    ASSERT_EQ(run(kolvi_program(), with_jobs(1, e.tree.args()), alone.path()).status, 0);
    long events = 0;
    {
        TempDir dir;
        e.write_to(dir, numbered_records());
        RunResult r;
        events = count_file_events(kolvi_program(), with_jobs(jobs, e.tree.args()), dir.path(), r);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    for (long at = 1; at < events; at += events / 12 + 1) {
        SCOPED_TRACE("after " + std::to_string(at) + " events");
        TempDir dir;
        e.write_to(dir, numbered_records());
        const RunResult r = run_signalled_after(kolvi_program(), with_jobs(jobs, e.tree.args()), dir.path(), at, SIGINT);
        EXPECT_TRUE(r.signal == SIGINT || r.status == 0) << r.status << r.out;
        EXPECT_FALSE(has_temp_file(dir.path()));
        for (std::size_t i = 0; i < e.tree.names.size(); ++i) {
            const std::string now = read_file(dir / e.tree.names[i]);
            EXPECT_TRUE(now == e.numbered[i] || now == read_file(alone / e.tree.names[i])) << e.tree.names[i];
        }
        ASSERT_EQ(run(kolvi_program(), with_jobs(jobs, e.tree.args()), dir.path()).status, 0);
        for (const std::string& name : e.tree.names) EXPECT_EQ(read_file(dir / name), read_file(alone / name)) << name;
        EXPECT_EQ(read_file(dir / "trace.tp"), read_file(alone / "trace.tp"));
    }
}

TEST(WorkerCount, AnInterruptedRunOnOneThread) {
    SKIP_ON_WINDOWS("signals reach the Wine loader");
    interrupted_runs(1);
}
TEST(WorkerCount, AnInterruptedRunOnEightThreads) {
    SKIP_ON_WINDOWS("signals reach the Wine loader");
    interrupted_runs(8);
}

}  // namespace
}  // namespace kolvi_test
