// Faults from outside, which hold even for root: writes failing under a
// file-size limit, a full device, too few descriptors, a folder that is a
// file, standard output closed or read by nobody, and the process
// interrupted or killed in the middle of a run. A run must stop with status
// 2 where it lives to report, and every source must be either fully
// rewritten or exactly as it was: never partly written, never absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/locks.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {

// A source with `calls` active trace points whose long format strings make
// the trace point file grow faster than the sources.
std::string source_text(int tag, int calls) {
    std::string s = "/* source " + std::to_string(tag) + " */\n#include \"trace.h\"\n";
    for (int i = 0; i < calls; ++i) {
        s += "void f" + std::to_string(tag) + "_" + std::to_string(i) + "(int v) {\n    TRACE2(0, knl, 1, \"" +
             std::string(40 + (i * 7) % 30, static_cast<char>('a' + (tag + i) % 26)) + " %d\", v);\n}\n";
    }
    return s;
}

const char earlier_save[] = "the save copy of an earlier run\n";


// Sources made by source_text, what a complete run makes of them, and the
// trace point file as it stands after each of them.
class Sources {
public:
    Sources(const Program& p, const std::vector<int>& calls) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // Appended, not "s" + std::to_string(i): g++ 12 at -O2 reports a
            // false -Wrestrict overlap for a literal joined in front.
            names_.push_back(std::string("s").append(std::to_string(i)).append(".c"));
            texts_.push_back(source_text(static_cast<int>(i), calls[i]));
        }
        TempDir dir;
        write_to(dir.path());
        RunResult r = run(p.path, args(), dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        for (const auto& n : names_) rewritten_.push_back(read_file(dir / n));
        // Every trace point is active: source i adds calls[i] records to
        // the overflow record.
        const std::string all = read_file(dir / "trace.tp");
        std::size_t lines = 1;
        for (std::size_t k = 0; k <= calls.size(); ++k) {
            std::size_t end = 0;
            for (std::size_t n = 0; n < lines; ++n) end = all.find('\n', end) + 1;
            records_after_.push_back(all.substr(0, end));
            if (k < calls.size()) lines += static_cast<std::size_t>(calls[k]);
        }
    }

    const std::string& name(std::size_t i) const { return names_[i]; }

    // The sources, each with the save copy an earlier run left.
    void write_to(const std::string& dir) const {
        for (std::size_t i = 0; i < texts_.size(); ++i) {
            write_file(dir + "/" + names_[i], texts_[i]);
            write_file(dir + "/" + names_[i] + ".sav", earlier_save);
        }
    }
    std::vector<std::string> args() const {
        std::vector<std::string> a = {"-f"};
        a.insert(a.end(), names_.begin(), names_.end());
        return a;
    }

    // Every source whole, old or new; the new ones first; every save copy
    // whole, the earlier one or the source as it was; the records of every
    // replaced source on disk, and (with `whole_records`) no part of a
    // record. Returns how many sources were replaced.
    std::size_t check_left_behind(const std::string& dir, bool whole_records = false) const {
        std::size_t replaced = 0;
        for (std::size_t i = 0; i < names_.size(); ++i) {
            SCOPED_TRACE(names_[i]);
            const std::string path = dir + "/" + names_[i];
            if (!exists(path)) {
                ADD_FAILURE() << "the source is gone";
                continue;
            }
            const std::string now = read_file(path);
            const bool is_new = now == rewritten_[i] && now != texts_[i];
            if (!is_new && now != texts_[i]) ADD_FAILURE() << "partly written:\n" << now;
            if (is_new && replaced != i) ADD_FAILURE() << "rewritten after a source that was not";
            if (is_new) ++replaced;
            const std::string save = path + ".sav";
            // A save copy is whole, the earlier one or a new one, or none.
            if (exists(save)) {
                const std::string copy = read_file(save);
                if (copy != texts_[i] && copy != earlier_save) ADD_FAILURE() << "save copy:\n" << copy;
            }
        }
        if (exists(dir + "/trace.tp")) {
            const std::string records = read_file(dir + "/trace.tp");
            const std::string& all = records_after_.back();
            EXPECT_EQ(all.compare(0, records.size(), records), 0) << "the trace point file is no prefix";
            if (whole_records && !records.empty()) {
                EXPECT_EQ(records.back(), '\n') << "part of a record";
            }
            if (replaced > 0) {
                EXPECT_GE(records.size(), records_after_[replaced].size()) << "records of a replaced source lost";
            }
        } else {
            EXPECT_EQ(replaced, 0u) << "sources replaced without a trace point file";
        }
        return replaced;
    }

    // After a complete run: the rewritten sources and the whole file.
    void check_complete(const std::string& dir) const {
        for (std::size_t i = 0; i < names_.size(); ++i)
            EXPECT_TRUE(read_file(dir + "/" + names_[i]) == rewritten_[i]) << names_[i] << " is not rewritten";
        EXPECT_TRUE(read_file(dir + "/trace.tp") == records_after_.back()) << "trace.tp is not complete";
    }
    std::size_t size() const { return names_.size(); }

private:
    std::vector<std::string> names_, texts_, rewritten_;
    std::vector<std::string> records_after_;
};

TEST(Fault, WritesFailingUnderAFileSizeLimitAtEveryPointOfARun) {
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        if (testing_windows() && !p.removes_temp) {
            // The limit binds the emulator too: the Wine processes that start
            // kolvi-0.0.1's copy command now and then fail to start under it.
            continue;
        }
        // Sources of 0.5 to 1.5 KB; the trace point file ends near 2.3 KB,
        // so the limit falls on save copies, temporary files and records.
        Sources sources(p, {4, 12, 8});
        std::size_t stopped = 0, completed = 0;
        for (long long limit = 0; limit <= 2600; limit += 37) {
            SCOPED_TRACE("file size limit " + std::to_string(limit));
            TempDir dir;
            sources.write_to(dir.path());
            Limits limits;
            limits.file_size = limit;
            RunResult r = run(p.path, sources.args(), dir.path(), limits);
            ASSERT_EQ(r.signal, 0);
            ASSERT_TRUE(r.status == 0 || r.status == 2) << r.status << r.out;
            EXPECT_EQ(r.err, "");
            const std::size_t replaced = sources.check_left_behind(dir.path(), true);
            if (r.status == 0) {
                ++completed;
                EXPECT_EQ(replaced, 3u);
            } else {
                ++stopped;
                EXPECT_NE(r.out.find("error"), std::string::npos) << r.out;
            }
            if (p.removes_temp) {
                EXPECT_FALSE(has_temp_file(dir.path()));
            }
        }
        EXPECT_GT(stopped, 40u);
        EXPECT_GT(completed, 0u);
    }
}

TEST(Fault, OpensFailingUnderAFewDescriptors) {
    SKIP_ON_WINDOWS("Wine's own descriptors count against the limit");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        Sources sources(p, {2, 3});
        std::size_t stopped = 0;
        // The fewest descriptors with which the program starts at all: the
        // dynamic loader needs some, and the descriptors a test runner hands
        // down count against the limit too.
        long least = 3;
        for (Limits l; least < 64; ++least) {
            l.open_files = least;
            if (run(p.path, {"-h"}, ".", l).status == 1) break;
        }
        for (long open_files = least; open_files <= least + 8; ++open_files) {
            SCOPED_TRACE("open files " + std::to_string(open_files));
            TempDir dir;
            sources.write_to(dir.path());
            Limits limits;
            limits.open_files = open_files;
            RunResult r = run(p.path, sources.args(), dir.path(), limits);
            ASSERT_EQ(r.signal, 0);
            ASSERT_TRUE(r.status == 0 || r.status == 2) << r.status << r.out << r.err;
            sources.check_left_behind(dir.path());
            if (r.status == 2) ++stopped;
            if (p.removes_temp) {
                EXPECT_FALSE(has_temp_file(dir.path()));
            }
        }
        EXPECT_GE(stopped, 2u);
    }
}

TEST(Fault, APathWhoseFolderPartIsAFile) {
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const std::vector<std::vector<std::string>> calls = {
            {"-f", "plain/x.c", "a.c"},
            {"-o", "plain/trace.tp", "-f", "a.c"},
            {"-m", "plain/old.tp", "-f", "a.c"},
        };
        for (const auto& args : calls) {
            SCOPED_TRACE(args[1]);
            TempDir dir;
            const std::string text = "TRACE1(0, knl, 1, \"x\");\n";
            write_file(dir / "a.c", text);
            write_file(dir / "plain", "a file, not a folder\n");
            RunResult r = run(p.path, args, dir.path());
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 2) << r.out;
            EXPECT_NE(r.out.find("plain"), std::string::npos) << r.out;
            EXPECT_EQ(read_file(dir / "a.c"), text);
            EXPECT_EQ(read_file(dir / "plain"), "a file, not a folder\n");
        }
    }
}

// Creating the trace point file empties it; named after a source or a
// save copy (by the same name, a link, or another spelling) it would take
// that file with it.
TEST(Fault, ATracePointFileOverASourceOrItsSaveCopyIsRefused) {
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const std::vector<std::string> outputs = {"a.c", "./sub/../a.c", "link.c", "a.c.sav"};
        for (const auto& out : outputs) {
            SCOPED_TRACE(out);
            TempDir dir;
            ::mkdir((dir / "sub").c_str(), 0700);
            const std::string text = "int a;\nTRACE1(0, knl, 1, \"x\");\n";
            write_file(dir / "a.c", text);
            write_file(dir / "a.c.sav", "an earlier save copy\n");
            ASSERT_EQ(::link((dir / "a.c").c_str(), (dir / "link.c").c_str()), 0);
            RunResult r = run(p.path, {"-o", out, "-f", "b.c", "a.c"}, dir.path());
            const std::string error = "error" + std::string(p.removes_temp ? " in " : "") +
                                      " - line - 0: cannot write trace point file " + out + " over a.c\n";
            EXPECT_NE(r.out.find(error), std::string::npos) << r.out;
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(read_file(dir / "a.c"), text);
            EXPECT_EQ(read_file(dir / "a.c.sav"), "an earlier save copy\n");
        }
    }
}

// How many file events the pass over one source makes, to spread
// interruptions over it: a run over all sources less a run over none.
long pass_events(const Program& p, const Sources& sources) {
    auto events = [&](const std::vector<std::string>& args) {
        TempDir counting;
        sources.write_to(counting.path());
        RunResult r;
        const long n = count_file_events(p.path, args, counting.path(), r);
        EXPECT_EQ(r.status, 0);
        return n;
    };
    const long all = events(sources.args()), none = events({"-f"});
    return std::max(all - none, 1L) / static_cast<long>(sources.size()) + 1;
}

TEST(Fault, KilledAtRandomMomentsOfARunOverManyFiles) {
    SKIP_ON_WINDOWS("SIGKILL reaches the Wine loader, not a Windows process");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const std::vector<int> calls(20, 60);
        Sources sources(p, calls);
        const long pass = pass_events(p, sources);
        std::size_t killed_midway = 0;
        unsigned seed = 12345;
        for (int round = 0; round < 20; ++round) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t at = (seed >> 8) % 12;
            const long events = static_cast<long>((seed >> 12) % static_cast<unsigned>(pass));
            SCOPED_TRACE("killed at " + sources.name(at) + " and " + std::to_string(events) + " file events of " +
                         std::to_string(pass));
            TempDir dir;
            sources.write_to(dir.path());
            RunResult r = run_signalled_after_replacing(p.path, sources.args(), dir.path(),
                                                        dir / (sources.name(at) + ".sav"), events, SIGKILL);
            // Even a kill leaves every source and every save copy whole; it
            // may leave a temporary file, and part of a record.
            const std::size_t replaced = sources.check_left_behind(dir.path());
            if (r.signal == SIGKILL && replaced > 0 && replaced < calls.size()) ++killed_midway;
            if (r.signal == 0) {
                EXPECT_EQ(r.status, 0);
            }
        }
        EXPECT_GT(killed_midway, 6u) << "the kills came too late";
    }
}

TEST(Fault, EachSignalAtManyMomentsLeavesNothingHalfDone) {
    SKIP_ON_WINDOWS("signals reach the Wine loader, not a Windows process");
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        Sources sources(p, std::vector<int>(12, 300));
        const long pass = pass_events(p, sources);
        unsigned seed = 2024;
        for (int sig : signals) {
            SCOPED_TRACE(::strsignal(sig));
            std::size_t interrupted = 0;
            for (int round = 0; round < 8; ++round) {
                // Somewhere in the pass over one of the first 6 sources:
                // once its save copy is in place, and a part of a pass later.
                seed = seed * 1103515245u + 12345u;
                const std::size_t at = (seed >> 8) % 6;
                const long events = static_cast<long>((seed >> 12) % static_cast<unsigned>(pass));
                SCOPED_TRACE("at " + sources.name(at) + " and " + std::to_string(events) + " file events of " +
                             std::to_string(pass));
                TempDir dir;
                sources.write_to(dir.path());
                RunResult r = run_signalled_after_replacing(p.path, sources.args(), dir.path(),
                                                            dir / (sources.name(at) + ".sav"), events, sig);
                sources.check_left_behind(dir.path(), true);
                EXPECT_FALSE(has_temp_file(dir.path()));
                if (r.signal == 0) {
                    EXPECT_EQ(r.status, 0);  // it was done before the signal came
                    continue;
                }
                // Ended by the signal itself: a shell sees status 128 + n.
                EXPECT_EQ(r.signal, sig);
                ++interrupted;
                // And the next run simply does the work.
                RunResult again = run(p.path, sources.args(), dir.path());
                EXPECT_EQ(again.status, 0) << again.out;
                sources.check_complete(dir.path());
            }
            EXPECT_GT(interrupted, 3u) << "the signals came too late";
        }
    }
}

TEST(Fault, AReaderThatGoesAwayCostsOnlyTheMessages) {
    SKIP_ON_WINDOWS("a broken pipe is a POSIX signal");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        Sources sources(p, {3, 5, 4});
        std::vector<std::string> args = sources.args();
        args.insert(args.begin(), "-v");
        TempDir dir;
        sources.write_to(dir.path());
        Limits gone;
        gone.reader_gone = true;
        RunResult r = run(p.path, args, dir.path(), gone);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        sources.check_complete(dir.path());

        // A run that fails still says so by its status.
        TempDir failing;
        sources.write_to(failing.path());
        args.push_back("missing.c");
        r = run(p.path, args, failing.path(), gone);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 2);
        sources.check_complete(failing.path());
    }
}

TEST(Fault, ClosedStandardOutputNeverBecomesAFileOfTheRun) {
    SKIP_ON_WINDOWS("the descriptors are those of the Wine loader");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        Sources sources(p, {3, 5});
        std::vector<std::string> args = sources.args();
        args.insert(args.begin(), "-v");
        TempDir dir;
        sources.write_to(dir.path());
        Limits closed;
        closed.closed_output = true;
        RunResult r = run(p.path, args, dir.path(), closed);
        EXPECT_EQ(r.status, 0);
        sources.check_complete(dir.path());  // the messages went nowhere, not into trace.tp
    }
}

TEST(Fault, AFileSizeLimitIsAWriteErrorEvenWithTheDefaultSignal) {
    SKIP_ON_WINDOWS("no file-size limit");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        Sources sources(p, {4, 12, 8});
        for (long long limit : {0LL, 300LL, 900LL, 1500LL}) {
            SCOPED_TRACE("file size limit " + std::to_string(limit));
            TempDir dir;
            sources.write_to(dir.path());
            Limits limits;
            limits.file_size = limit;
            limits.ignore_sigxfsz = false;
            RunResult r = run(p.path, sources.args(), dir.path(), limits);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 2) << r.out;
            sources.check_left_behind(dir.path(), true);
            // The save copy of kolvi-0.0.1 is made by cp, which says no reason.
            if (r.out.find("backup copy") == std::string::npos || p.removes_temp) {
                EXPECT_NE(r.out.find("\nkolvi: reason: File too large\n"), std::string::npos) << r.out;
            }
            if (p.removes_temp) {
                EXPECT_FALSE(has_temp_file(dir.path()));
            }
        }
    }
}

// A run that waits for a source another process holds: at that moment it
// is sure to be running, however fast the machine is.
struct WaitingRun {
    Started run;
    bool waiting = false;
};
WaitingRun start_waiting_at(const Program& p, const Sources& sources, const TempDir& dir, std::size_t held,
                            const HeldLock& lock, int ignored = 0) {
    std::vector<std::string> args = sources.args();
    args.insert(args.begin(), "-v");
    WaitingRun w;
    w.run = start(p.path, args, dir.path(), dir / "out", ignored);
    const std::string source = dir / sources.name(held);
    w.waiting = lock.held() &&
                wait_for_output(w.run, "kolvi: waiting for another run on " + shown_path(source) + "\n", 60) &&
                waits_on_lock(w.run, source, 60);
    return w;
}

// A run started with a signal ignored, as a shell's background job starts
// with SIGINT ignored, keeps it ignored and completes.
TEST(Fault, ASignalIgnoredAtTheStartStaysIgnored) {
    SKIP_ON_WINDOWS("signals reach the Wine loader, not a Windows process");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        Sources sources(p, std::vector<int>(6, 100));
        TempDir dir;
        sources.write_to(dir.path());
        HeldLock lock(dir / sources.name(2), O_RDONLY);
        WaitingRun w = start_waiting_at(p, sources, dir, 2, lock, SIGINT);
        ASSERT_TRUE(w.waiting) << "the run did not wait for " << sources.name(2);
        send(w.run, SIGINT);  // an ignored signal is discarded as it is sent
        lock.release();
        RunResult r = finish(w.run);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0);
        ::unlink((dir / "out").c_str());
        sources.check_complete(dir.path());
    }
}

// Messages are written out line by line: the log of a killed run shows how
// far it got.
TEST(Fault, TheLogOfAKilledRunShowsHowFarItGot) {
    SKIP_ON_WINDOWS("SIGKILL reaches the Wine loader, not a Windows process");
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        Sources sources(p, std::vector<int>(10, 400));
        TempDir dir;
        sources.write_to(dir.path());
        HeldLock lock(dir / sources.name(2), O_RDONLY);
        WaitingRun w = start_waiting_at(p, sources, dir, 2, lock);
        ASSERT_TRUE(w.waiting) << "the run did not wait for " << sources.name(2);
        send(w.run, SIGKILL);
        RunResult r = finish(w.run);
        EXPECT_EQ(r.signal, SIGKILL);
        // What was said up to the second source is there all the same.
        EXPECT_NE(r.out.find("kolvi: backing up to " + shown_path(dir / sources.name(1)) + ".sav \n"),
                  std::string::npos)
            << r.out;
    }
}

}  // namespace
}  // namespace kolvi_test
