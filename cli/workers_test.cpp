// Planning ahead on threads: each thread scans, compares and counts with
// state of its own, so that two sources planned at once on two threads
// give what planning them one after the other gives.
#include "cli/workers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <climits>

#include "cli/edition_222.h"
#include "convert/convert.h"
#include "files/trace_point_file.h"
#include "platform/fs.h"
#include "report/messages.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/library_run.h"
#include "tests/support/runs.h"

namespace kolvi {
namespace {

// What a plan says, written out: whether it is clean, its counts, lines,
// switches and records.
std::string described(const PlannedAhead& a) {
    // Appended piece by piece: g++ 12 at -O3 warns falsely of `+` chains.
    std::string d = a.clean ? "clean" : "not clean";
    for (const auto& [word, value] : {std::pair{" first ", a.first_number}, std::pair{" active ", a.active},
                                      std::pair{" total ", a.total}, std::pair{" legacy ", a.legacy},
                                      std::pair{" line ", a.end_line}, std::pair{" quotes ", a.raw_quotes_at_end}}) {
        d += word;
        d += std::to_string(value);
    }
    d += '\n';
    for (const PlannedRecord& r : a.records) {
        d += std::to_string(r.number);
        d += ' ';
        d += std::to_string(r.macro);
        d += " line ";
        d += std::to_string(r.line);
        d += ' ';
        d.append(a.record_text, r.text_at, r.category_size + r.format_size);
        d += '\n';
    }
    return d;
}

std::string long_source(int first, int count) {
    std::string s = "/* numbered from ";
    s += std::to_string(first);
    s += " */\n";
    for (int i = 0; i < count; ++i) {
        s += "void f";
        s += std::to_string(i);
        s += "(void) {\n    TRACE2(";
        s += std::to_string(first + i);
        s += ", knl, ";
        s += std::to_string(i % 4);
        s += ", \"call ";
        s += std::to_string(i);
        s += " %d\", ";
        s += std::to_string(i);
        s += ");\n    trace1(0, ata, 1000, \"off\");\n}\n";
    }
    return s;
}

TEST(Workers, TwoSourcesPlannedAtOnceOnTwoThreadsAsOneAfterTheOther) {
    edition = &edition_222;
    const kolvi_test::TempDir dir;
    // Numbered as a run leaves them, both long enough to cross many read
    // buffers; the third changes (a number out of place), the fourth has an
    // error.
    std::vector<std::string> texts = {long_source(1, 3000), long_source(3001, 2500), long_source(7, 3),
                                      long_source(1, 2)};
    texts[2] += long_source(0, 1);
    texts[3] += "TRACE1(1, knl";
    std::vector<std::string> fulls;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string name = "s";
        name += std::to_string(i);
        name += ".c";
        fulls.push_back(dir / name);
        kolvi_test::write_file(fulls.back(), texts[i]);
    }
    const Selection selection{.minlvl = 0, .maxlvl = 3, .categs = "", .presnum = false, .leglvl = 0, .legcat = "nil"};
    std::vector<std::string> alone;
    for (const std::string& full : fulls) {
        PlannedAhead a;
        plan_ahead(a, full, selection, false);
        alone.push_back(described(a));
        let_ahead_go(a);
    }
    EXPECT_EQ(alone[0].substr(0, alone[0].find('\n')), "clean first 1 active 3000 total 6000 legacy 0 line 12002 quotes 1");
    EXPECT_EQ(alone[1].substr(0, alone[1].find('\n')), "clean first 3001 active 2500 total 5000 legacy 0 line 10002 quotes 1");
    EXPECT_EQ(alone[2].substr(0, 10), "not clean ");
    EXPECT_EQ(alone[3].substr(0, 10), "not clean ");
    for (int round = 0; round < 10; ++round) {
        std::vector<PlannedAhead> plans(fulls.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < fulls.size(); ++i)
            threads.emplace_back([&, i] { plan_ahead(plans[i], fulls[i], selection, false); });
        for (std::thread& t : threads) t.join();
        for (std::size_t i = 0; i < fulls.size(); ++i) {
            EXPECT_EQ(described(plans[i]), alone[i]) << "source " << i << ", round " << round;
            let_ahead_go(plans[i]);
        }
    }
}

// ---- a plan that only counted, renumbered ----

// The text a plan ahead gives: the source's own, the file it wrote without
// a name, or its edits applied.
std::string planned_text(const PlannedAhead& a, const std::string& source) {
    if (!a.changes) return source;
    if (a.prewritten_fd >= 0) return kolvi_test::read_text("/proc/self/fd/" + std::to_string(a.prewritten_fd));
    std::string text;
    long long at = 0;
    for (const Edit& e : a.edits) {
        text.append(source, static_cast<std::size_t>(at), static_cast<std::size_t>(e.from - at));
        text.append(a.edit_text, e.text_at, e.text_size);
        at = e.to;
    }
    return text.append(source, static_cast<std::size_t>(at));
}

// A plan from the number its source carries, where that is not the
// source's own number (the plan could only count, or a source before it
// gained or lost trace points), is renumbered once its number is known,
// without converting the source again, and gives what a plan from that
// number gives: the same
// text, written into a file without a name, the same length, counts,
// records and lines; nothing written where that text is the source's own.
// Where a number would pass the largest, it is planned again instead.
TEST(Workers, APlanThatOnlyCountedIsRenumberedAsAPlanFromItsNumber) {
    SKIP_ON_WINDOWS("a run there plans every source on its own thread");
    edition = &edition_222;
    const Selection selection{.minlvl = 0, .maxlvl = 3, .categs = "", .presnum = false, .leglvl = 0, .legcat = "nil"};
    const struct {
        const char* what;
        std::string text;
        int base;
        bool renumbered;
    } cases[] = {
        {"carried none, numbered from 1", long_source(0, 3) + long_source(0, 2), 1, true},
        {"one digit more", long_source(0, 12), 95, true},
        {"its first heads as they stand, until one differs", long_source(5, 3) + long_source(0, 1), 1, true},
        {"numbers that grow shorter, a comment inside a head",
         "int a; TRACE1(1000, // x\n knl, 1, \"a\"); TRACE1(1001, knl, 1, \"b\"); trace1(0, ata, 9, \"c\");\n", 7,
         true},
        {"legacy trace points", "TRACE_POINT3 ( id, mod ,sev, \"x\"); TRACE_POINT(a,b,c, \"y\");\n", 40, true},
        {"no active trace point, an inactive one rewritten", "TRACE1(3, knl, 9, \"off\");\n", 12, true},
        {"its own numbers already", long_source(12, 4), 12, true},
        {"its own numbers, one short of the run's: a source before it gained one", long_source(12, 4), 13, true},
        {"a number past the largest", long_source(0, 3), INT_MAX - 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const kolvi_test::TempDir dir;
        const std::string full = dir / "a.c";
        kolvi_test::write_file(full, c.text);
        PlannedAhead direct;
        plan_ahead(direct, full, selection, false, c.base);
        const std::string expected = described(direct) + planned_text(direct, c.text);
        const long long expected_size = direct.out_size;
        const bool expected_changes = direct.changes;
        let_ahead_go(direct);

        PlannedAhead a;
        plan_ahead(a, full, selection, false);
        ASSERT_TRUE(a.counted);
        EXPECT_EQ(renumber_ahead(a, c.base), c.renumbered);
        if (!c.renumbered) {
            let_ahead_go(a);
            continue;
        }
        EXPECT_EQ(described(a) + planned_text(a, c.text), expected);
        EXPECT_EQ(a.out_size, expected_size);
        EXPECT_EQ(a.changes, expected_changes);
        EXPECT_EQ(a.prewritten_fd >= 0, a.changes);
        let_ahead_go(a);
    }
}

// ---- a changed source planned ahead ----

// A source whose text changes, planned ahead from the number the run has
// come to, is committed as the run's own plan would be: where the system
// makes files without a name, the worker writes the rewritten text into
// one, with the source's permissions, and the commit names it and renames
// it into place; else the plan keeps its edits. Where the system will not
// name that file, or the source changed since the worker read it, nothing
// of the plan counts: the commit leaves every file as it was, for the run
// to read the source again. A file left at the temporary file's name stops
// the run as it does without workers.
TEST(Workers, AChangedSourcePlannedAheadIsCommittedAsTheRunsOwnPlan) {
    SKIP_ON_WINDOWS("a run there plans every source on its own thread");
    using kolvi_test::read_text;
    const std::string text = "int a;\nvoid f(void) { TRACE1(0, knl, 1, \"x %d\", a); }\n"
                             "void g(void) { TRACE2(7, knl, 9, \"off\"); TRACE1(0, knl, 2, \"y\"); }\n";
    static const Selection selection{
        .minlvl = 0, .maxlvl = 3, .categs = "", .presnum = false, .leglvl = 0, .legcat = "nil"};
    // What a run on one thread leaves.
    const kolvi_test::TempDir plain;
    kolvi_test::write_file(plain / "a.c", text);
    kolvi_test::set_mode(plain / "a.c", 0666);
    const kolvi_test::ChildOutcome expected = kolvi_test::run_in_child(plain.path(), [] {
        return kolvi_test::run_library(edition_222, {"-lvl", "0..3", "-f", "a.c"});
    });
    ASSERT_EQ(expected.status, 0) << expected.out;

    enum class Then { commit, counted_first, no_unnamed_files, name_refused, source_changed, leftover_temp };
    const struct Case {
        const char* what;
        Then then;
    } cases[] = {
        {"written ahead, named and renamed", Then::commit},
        {"counted first, then planned from its number as it is still held", Then::counted_first},
        {"kept as edits where no file is made without a name", Then::no_unnamed_files},
        {"a name the system refuses", Then::name_refused},
        {"the source changed after its plan", Then::source_changed},
        {"a file left at the temporary file's name", Then::leftover_temp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kolvi_test::TempDir dir;
        kolvi_test::write_file(dir / "a.c", text);
        kolvi_test::set_mode(dir / "a.c", 0666);
        const kolvi_test::ChildOutcome o = kolvi_test::run_in_child(dir.path(), [&c] {
            edition = &edition_222;
            if (c.then == Then::no_unnamed_files)
                file_ops.create_unnamed = [](const char*, unsigned) {
                    errno = ENOTSUP;
                    return -1;
                };
            if (c.then == Then::name_refused)
                file_ops.name_held = [](int, const char*) {
                    errno = ENOENT;
                    return false;
                };
            static const std::string tp = "trace.tp";
            next_number = total_count = open_trace_point_file(tp, "", false);
            legacy_count = 0;
            std::string full;
            if (!full_path("a.c", full)) return 10;
            const int first_number = next_number;
            PlannedAhead a;
            if (c.then == Then::counted_first) {
                // Its numbers carried are no use: the plan only counts, and
                // keeps the source for the plan from its number, which
                // opens nothing.
                plan_ahead(a, full, selection, false);
                if (a.clean || !a.counted || a.fd < 0 || a.active != 2) return 14;
                file_ops.open = [](const char*, OpenFor, unsigned) {
                    errno = EMFILE;
                    return -1;
                };
            }
            plan_ahead(a, full, selection, false, first_number);
            file_ops.open = system_ops.open;
            next_number = total_count = first_number;  // a plan counts on the thread that makes it
            if (!a.clean || !a.changes) return 11;
            if ((a.prewritten_fd >= 0) != (c.then != Then::no_unnamed_files)) return 12;
            if (c.then == Then::source_changed) kolvi_test::write_file("a.c", "int b;\n");
            if (c.then == Then::leftover_temp) kolvi_test::write_file("a.tmp", "left\n");
            next_number += a.active;
            total_count += a.total;
            source_path = full;
            const bool taken = commit_planned_ahead(a, "a.c", full, false);
            (void)close_trace_point_file();
            return taken ? 0 : 1;
        });
        const std::string folder = kolvi_test::shown_path(dir.path());
        switch (c.then) {
        case Then::commit:
        case Then::counted_first:
        case Then::no_unnamed_files:
            EXPECT_EQ(o.status, 0) << o.out;
            EXPECT_EQ(read_text(dir / "a.c"), read_text(plain / "a.c"));
            EXPECT_EQ(read_text(dir / "a.c.sav"), text);
            EXPECT_EQ(read_text(dir / "trace.tp"), read_text(plain / "trace.tp"));
            EXPECT_EQ(kolvi_test::stamp(dir / "a.c").mode, 0666u);  // not what the umask leaves
            EXPECT_EQ(kolvi_test::list_dir(dir.path()), kolvi_test::list_dir(plain.path()));
            break;
        case Then::name_refused:
        case Then::source_changed:
            // Nothing of the plan: the source as it is now, no save copy, no
            // record of it, no file without a name left behind.
            EXPECT_EQ(o.status, 1) << o.out;
            EXPECT_EQ(read_text(dir / "a.c"), c.then == Then::source_changed ? "int b;\n" : text);
            EXPECT_EQ(kolvi_test::list_dir(dir.path()), (std::vector<std::string>{"a.c", "trace.tp"}));
            EXPECT_EQ(read_text(dir / "trace.tp").find("\"x %d\""), std::string::npos);
            break;
        case Then::leftover_temp: {
            // As a run on one thread stops there.
            const kolvi_test::TempDir alone;
            kolvi_test::write_file(alone / "a.c", text);
            kolvi_test::set_mode(alone / "a.c", 0666);
            kolvi_test::write_file(alone / "a.tmp", "left\n");
            const kolvi_test::ChildOutcome stopped = kolvi_test::run_in_child(alone.path(), [] {
                return kolvi_test::run_library(edition_222, {"-lvl", "0..3", "-f", "a.c"});
            });
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(stopped.status, 2);
            EXPECT_NE(o.out.find("cannot open temporary file " + folder + "/a.tmp"), std::string::npos) << o.out;
            EXPECT_EQ(kolvi_test::replaced(o.out, folder, "@"),
                      kolvi_test::replaced(stopped.out.substr(stopped.out.find("kolvi: error")),
                                           kolvi_test::shown_path(alone.path()), "@"));
            for (const char* name : {"a.c", "a.tmp", "a.c.sav", "trace.tp"})
                EXPECT_EQ(read_text(dir / name), read_text(alone / name)) << name;
            EXPECT_EQ(kolvi_test::list_dir(dir.path()), kolvi_test::list_dir(alone.path()));
            break;
        }
        }
    }
}

}  // namespace
}  // namespace kolvi
