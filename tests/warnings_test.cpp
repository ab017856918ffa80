// What is taken but is likely a slip is named on standard error, one line
// each; everything else of the run stays as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/expected.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {

// Option values that are read as ever, and named: each run is compared
// with a run whose options say the same plainly.
TEST(Warnings, OptionValuesThatLookLikeSlips) {
    struct Case {
        std::vector<std::string> args, plain;  // the run, and one that reads the same without a slip
        std::string err;
    } cases[] = {
        {{"-lvl", "abc"}, {"-lvl", "0..999"},
         "kolvi: warning: -lvl abc is no range N..M of decimal numbers: the levels taken are 0..999\n"},
        {{"-lvl", "0-3"}, {"-lvl", "0..999"},
         "kolvi: warning: -lvl 0-3 is no range N..M of decimal numbers: the levels taken are 0..999\n"},
        {{"-lvl", "1..x"}, {"-lvl", "1..999"},
         "kolvi: warning: -lvl 1..x is no range N..M of decimal numbers: the levels taken are 1..999\n"},
        {{"-lvl", "1 ..3"}, {"-lvl", "1..999"},
         "kolvi: warning: -lvl 1 ..3 is no range N..M of decimal numbers: the levels taken are 1..999\n"},
        {{"-lvl", "5..1"}, {"-lvl", "5..1"},
         "kolvi: warning: -lvl 5..1: the low end is above the high end, so no level is enabled\n"},
        // Only the range the run takes, the last, is looked at.
        {{"-lvl", "x", "-lvl", "0..9"}, {"-lvl", "0..9"}, ""},
        {{"-o", "-v"}, {"-o", "-v"}, "kolvi: warning: -o -v: the value of -o is itself an option\n"},
        // Values are searched as options too: -lvl reads -m as its range.
        {{"-cat", "-lvl", "-m", ""}, {"-cat", "-lvl", "-m", ""},
         "kolvi: warning: -cat -lvl: the value of -cat is itself an option\n"
         "kolvi: warning: -lvl -m is no range N..M of decimal numbers: the levels taken are 0..999\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        TempDir with, plain;
        for (const TempDir* d : {&with, &plain})
            write_file(*d / "a.c", "TRACE1(0, knl, 1, \"a\");\nTRACE1(0, knl, 4, \"b\");\n");
        std::vector<std::string> args = c.args, plain_args = c.plain;
        for (auto* a : {&args, &plain_args}) a->insert(a->end(), {"-f", "a.c"});
        RunResult r = run(kolvi_program(), args, with.path());
        EXPECT_EQ(r.err, c.err);
        RunResult q = run(kolvi_program(), plain_args, plain.path());
        EXPECT_EQ(q.err, c.args == c.plain ? c.err : "");
        EXPECT_EQ(replaced(r.out, shown_path(with.path()), "@"), replaced(q.out, shown_path(plain.path()), "@"));
        EXPECT_EQ(r.status, q.status);
        EXPECT_EQ(list_dir(with.path()), list_dir(plain.path()));
        for (const std::string& name : list_dir(with.path()))
            EXPECT_EQ(read_file(with / name), read_file(plain / name)) << name;
    }
}

// -o -f a.c: the trace point file is called -f, as ever, and a.c is the
// source; the run says so.
TEST(Warnings, AnOptionTakenAsTheValueOfAnother) {
    TempDir dir;
    write_file(dir / "a.c", "TRACE1(0, knl, 1, \"a\");\n");
    RunResult r = run(kolvi_program(), {"-o", "-f", "a.c"}, dir.path());
    EXPECT_EQ(r.err, "kolvi: warning: -o -f: the value of -o is itself an option\n");
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"-f", "a.c", "a.c.sav"}));
}

// -strict: the warnings as without it, then the first of them stops the
// run before anything is written, with status 2; a clean run is the run
// without -strict. -stable and -check are as strict.
TEST(Warnings, StrictStopsAtTheFirstWarningWithNothingWritten) {
    struct Case {
        std::vector<std::string> args;
        std::string err, first;
    } cases[] = {
        {{"-lvl", "abc"},
         "kolvi: warning: -lvl abc is no range N..M of decimal numbers: the levels taken are 0..999\n",
         "-lvl abc is no range N..M of decimal numbers: the levels taken are 0..999"},
        {{"-lvl", "5..1"}, "kolvi: warning: -lvl 5..1: the low end is above the high end, so no level is enabled\n",
         "-lvl 5..1: the low end is above the high end, so no level is enabled"},
        {{"-o", "-ro"}, "kolvi: warning: -o -ro: the value of -o is itself an option\n",
         "-o -ro: the value of -o is itself an option"},
        // A word that is no option counts; the first warning is the one told.
        {{"-lv", "0..3"},
         "kolvi: warning: -lv is no option and is ignored\nkolvi: warning: 0..3 is no option and is ignored\n",
         "-lv is no option and is ignored"},
    };
    for (const std::string strict : {"-strict", "--strict"}) {
        for (const std::vector<std::string>& mode :
             {std::vector<std::string>{}, {"-stable"}, {"-check"}, {"-j", "1"}, {"-j", "8"}}) {
            for (const auto& c : cases) {
                std::vector<std::string> args = {strict};
                args.insert(args.end(), mode.begin(), mode.end());
                args.insert(args.end(), c.args.begin(), c.args.end());
                args.insert(args.end(), {"-f", "a.c"});
                SCOPED_TRACE(args[0] + " " + (mode.empty() ? "" : mode[0]) + " " + c.args[0]);
                TempDir dir;
                write_file(dir / "a.c", "TRACE1(0, knl, 1, \"a\");\n");
                const std::string before = describe_tree(dir.path());
                RunResult r = run(kolvi_program(), args, dir.path());
                // A check's findings are not shown: it stopped.
                const std::string stop = "kolvi: error in  - line - 0: " + c.first + "\n";
                EXPECT_EQ(r.out, "kolvi: version 2.2.2\n" + stop);
                EXPECT_EQ(r.err, c.err);
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(describe_tree(dir.path()), before);
            }
        }
    }
    TempDir dir, plain;
    for (const TempDir* d : {&dir, &plain}) write_file(*d / "a.c", "TRACE1(0, knl, 1, \"a\");\n");
    RunResult r = run(kolvi_program(), {"-strict", "-v", "-lvl", "0..9", "-f", "a.c"}, dir.path());
    RunResult q = run(kolvi_program(), {"-v", "-lvl", "0..9", "-f", "a.c"}, plain.path());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(replaced(r.out, shown_path(dir.path()), "@"), replaced(q.out, shown_path(plain.path()), "@"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "a.c"), read_file(plain / "a.c"));
    EXPECT_EQ(read_file(dir / "trace.tp"), read_file(plain / "trace.tp"));
}

// A strict check holds what it finds until its plan is complete: where it
// stops at a warning, standard output is a stopped run's (the -v lines
// included, as a strict run prints them); where it passes, or stops at an
// error, it is the check's without -strict, byte for byte.
TEST(Warnings, AStrictCheckShowsItsFindingsOnlyWhereItPasses) {
    const std::string clean = "TRACE1(0, knl, 1, \"a\");\n", slip = "TRACE1(0, knl, 0x1, \"b\");\n";
    const std::string slip_stop = "kolvi: error in @/b.c - line - 1: level 0x1 is no decimal number: it is read as 0\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;  // before -f
        std::string b;                  // b.c; a.c is clean
        int status;
        std::string stop;  // the strict stop; "" where the output is the check's
    } cases[] = {
        {"a warning in the second source", {}, slip, 2, slip_stop},
        {"the same, under -v", {"-v"}, slip, 2, slip_stop},
        {"the same, stable", {"-stable", "-v"}, slip, 2, slip_stop},
        {"a warning of the options", {"-v", "-lvl", "0..x"}, clean, 2,
         "kolvi: error in  - line - 0: -lvl 0..x is no range N..M of decimal numbers: the levels taken are 0..999\n"},
        {"passes", {"-v"}, clean, 3, ""},
        {"passes, stable", {"-stable", "-v"}, clean, 3, ""},
        {"an error in the second source", {"-v"}, "TRACE1(0, knl, 1\n", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir strict_dir, check_dir;
        for (const TempDir* d : {&strict_dir, &check_dir}) {
            write_file(*d / "a.c", clean);
            write_file(*d / "b.c", c.b);
        }
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-f", "a.c", "b.c"});
        std::vector<std::string> strict = {"-check", "-strict"}, check = {"-check"};
        strict.insert(strict.end(), args.begin(), args.end());
        check.insert(check.end(), args.begin(), args.end());
        RunResult r = run(kolvi_program(), strict, strict_dir.path());
        RunResult q = run(kolvi_program(), check, check_dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, q.err);
        EXPECT_EQ(list_dir(strict_dir.path()), (std::vector<std::string>{"a.c", "b.c"}));
        const std::string out = replaced(r.out, shown_path(strict_dir.path()), "@");
        const std::string check_out = replaced(q.out, shown_path(check_dir.path()), "@");
        if (c.stop.empty()) {
            EXPECT_EQ(out, check_out);
            continue;
        }
        // The check's output without its findings (lines that do not begin
        // with "kolvi:") and what followed the plan, then the stop.
        std::string stopped;
        for (std::size_t at = 0; at < check_out.size();) {
            const std::size_t end = check_out.find('\n', at) + 1;
            const std::string line = check_out.substr(at, end - at);
            at = end;
            if (line.rfind("kolvi: 0 legacy", 0) == 0 || line.rfind("kolvi: run the same", 0) == 0) break;
            if (line.rfind("kolvi:", 0) == 0) stopped += line;
        }
        // The path as the system shows it.
        stopped += replaced(c.stop, "@/b.c", replaced(shown_path(strict_dir / "b.c"), shown_path(strict_dir.path()), "@"));
        EXPECT_EQ(out, stopped);
        EXPECT_EQ(out.find("would"), std::string::npos);
    }
}

// The earlier edition refuses a strict run as it refuses a check: nothing
// is written.
TEST(Warnings, TheEarlierEditionHasNoStrictMode) {
    for (const std::string strict : {"-strict", "--strict"}) {
        TempDir dir;
        write_file(dir / "a.c", "TRACE1(0, knl, 1, \"a\");\n");
        RunResult r = run(kolvi001_program(), {strict, "-f", "a.c"}, dir.path());
        EXPECT_EQ(r.out, "kolvi: error - line - 0: " + strict + ": kolvi-0.0.1 has no strict mode\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.c"});
    }
}

// What a source holds that is likely a slip is named at its line, with the
// source as given; the run is as ever.
TEST(Warnings, SourceTextThatLooksLikeASlip) {
    struct Case {
        std::string text, err, tp;  // the source, standard error, and the trace point file's records
    } cases[] = {
        {"TRACE1(0, drv, LVL_DEBUG, \"a\");\n",
         "kolvi: warning: sub/a.c:1: level LVL_DEBUG is no decimal number: it is read as 0\n", "1 1 drv \"a\"\n"},
        {"\nTRACE1(0, drv, 0x3, \"a\");\n",
         "kolvi: warning: sub/a.c:2: level 0x3 is no decimal number: it is read as 0\n", "1 1 drv \"a\"\n"},
        {"TRACE1(0, drv,\n 3u, \"a\");\n",
         "kolvi: warning: sub/a.c:2: level 3u is no decimal number: it is read as 3\n", "1 1 drv \"a\"\n"},
        {"#define T(f) TRACE1(0, drv, 1, f)\n",
         "kolvi: warning: sub/a.c:1: format argument f is no string literal: every expansion of a macro around it "
         "shares one number\n",
         "1 1 drv f\n"},
        {"TRACE1(0, drv, 1, \"a\" \"b\");\n",
         "kolvi: warning: sub/a.c:1: format string \"a\" is followed by another string literal: the record keeps "
         "the first\n",
         "1 1 drv \"a\"\n"},
        {"TRACE1(0, drv, 1, \"a\"\n  \"b\");\n",
         "kolvi: warning: sub/a.c:1: format string \"a\" is followed by another string literal: the record keeps "
         "the first\n",
         "1 1 drv \"a\"\n"},
        {"TRACE1(0, drv, 1, \"a\" /* x */ \"b\");\n",
         "kolvi: warning: sub/a.c:1: format string \"a\" is followed by another string literal: the record keeps "
         "the first\n",
         "1 1 drv \"a\"\n"},
        {"TRACE1(0, drv, 1, \"a\" // x\n\n  \"b\");\n",
         "kolvi: warning: sub/a.c:1: format string \"a\" is followed by another string literal: the record keeps "
         "the first\n",
         "1 1 drv \"a\"\n"},
        // Blanks across the end of the first 64 KiB read.
        {std::string(65000, '\n') + "TRACE1(0, drv, 1, \"a\"" + std::string(2000, ' ') + "\"b\");\n",
         "kolvi: warning: sub/a.c:65001: format string \"a\" is followed by another string literal: the record "
         "keeps the first\n",
         "1 1 drv \"a\"\n"},
        {"TRACE1(0, drv, 1, \"a\" /* x */, \"b\");\n", "", "1 1 drv \"a\"\n"},
        {"TRACE1(0, drv, 1, \"a\", \"b\");\n", "", "1 1 drv \"a\"\n"},
        {"TRACE1(0, drv, 1, __func__\n);\n",
         "kolvi: warning: sub/a.c:1: format argument __func__ is no string literal: every expansion of a macro "
         "around it shares one number\n",
         "1 1 drv __func__\n"},
        // An inactive trace point's format is not read.
        {"TRACE1(0, drv, 1000, f);\n", "", ""},
        // A legacy head's level is dropped for the one -leg gives.
        {"TRACE_POINT(ID_1, MOD_1, SEV_2, \"a\");\n", "", "1 0 nil \"a\"\n"},
        {"TRACE1(0, drv, 1, \"a\");\n", "", "1 1 drv \"a\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
        write_file(dir / "sub/a.c", c.text);
        RunResult r = run(kolvi_program(), {"-f", "sub/a.c"}, dir.path());
        EXPECT_EQ(r.out, "kolvi: version 2.2.2\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(dir / "trace.tp"), overflow + c.tp);
    }
}

// A trace macro's name that meets no call stops the run as ever; a note
// names the word and says how to write such text.
TEST(Warnings, ANameThatMeetsNoCallIsExplained) {
    const std::string how =
        " is the name of a trace macro, read as a call wherever it stands: in /* */ comments, string literals "
        "and macro definitions too; write it there apart from its digits (\"TRACE\" \"1\", TRACE 1)\n";
    struct Case {
        std::string text, stop, note;
    } cases[] = {
        {"int x;\n/* Uses TRACE1 for errors. */\n", "2: missing open paren", "a.c:2: TRACE1"},
        {"printf(\"x trace0 y\");\n", "1: missing open paren", "a.c:1: trace0"},
        {"#define TRACE2(a, b) x\n", "1: missing comma", "a.c:1: TRACE2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        write_file(dir / "a.c", c.text);
        RunResult r = run(kolvi_program(), {"-f", "a.c"}, dir.path());
        EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in " + shown_path(dir / "a.c") + " - line - " + c.stop + "\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "kolvi: note: " + c.note + how);
        EXPECT_EQ(read_file(dir / "a.c"), c.text);
    }
}

// Warnings come out once per source, in source order, however many
// workers plan ahead; -strict stops at the first, at its source and line,
// with nothing written.
TEST(Warnings, SourceWarningsInOrderWhateverTheWorkersAndStrict) {
    TempDir dir;
    std::vector<std::string> names;
    std::string err;
    for (int i = 0; i < 24; ++i) {
        std::string name = "s";  // appended: g++ 12 at -O3 warns falsely of `+` chains
        name += std::to_string(i);
        name += ".c";
        names.push_back(name);
        std::string text = "TRACE1(0, knl, 1, \"a\");\n";
        if (i % 3 == 1) {
            text += "TRACE1(0, knl, 0x" + std::to_string(i) + ", \"b\");\n";
            err += "kolvi: warning: " + name + ":2: level 0x" + std::to_string(i) + " is no decimal number: it is read as 0\n";
        }
        write_file(dir / name, text);
    }
    const std::string before = describe_tree(dir.path());
    std::vector<std::string> strict = {"-strict", "-j", "8", "-f"};
    strict.insert(strict.end(), names.begin(), names.end());
    RunResult s = run(kolvi_program(), strict, dir.path());
    EXPECT_EQ(s.out, "kolvi: version 2.2.2\nkolvi: error in " + shown_path(dir / "s1.c") +
                         " - line - 2: level 0x1 is no decimal number: it is read as 0\n");
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(s.err, err);
    EXPECT_EQ(describe_tree(dir.path()), before);
    std::string tp;
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(jobs);
        TempDir copy;
        for (const std::string& name : names) write_file(copy / name, read_file(dir / name));
        std::vector<std::string> args = {"-j", jobs, "-f"};
        args.insert(args.end(), names.begin(), names.end());
        RunResult r = run(kolvi_program(), args, copy.path());
        EXPECT_EQ(r.out, "kolvi: version 2.2.2\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, err);
        if (tp.empty()) tp = read_file(copy / "trace.tp");
        EXPECT_EQ(read_file(copy / "trace.tp"), tp);
    }
    // A stable run tells each once too.
    std::vector<std::string> stable = {"-stable", "-f"};
    stable.insert(stable.end(), names.begin(), names.end());
    RunResult st = run(kolvi_program(), stable, dir.path());
    EXPECT_EQ(st.status, 0);
    EXPECT_EQ(st.err, err);
}

// The earlier edition names none of these.
TEST(Warnings, TheEarlierEditionStaysSilent) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-lvl", "abc", "-f", "a.c"}, {"-lvl", "5..1", "-f", "a.c"}, {"-o", "-f", "a.c"}}) {
        TempDir dir;
        write_file(dir / "a.c", "TRACE1(0, knl, 1, \"a\");\n");
        RunResult r = run(kolvi001_program(), args, dir.path());
        EXPECT_EQ(r.err, "") << args[0] << " " << args[1];
    }
    // Nor of the source text: a level by name, a format that is no literal,
    // two literals, a legacy level in hex, a name that meets no call.
    for (const char* text : {"TRACE1(0, knl, LVL_DEBUG, \"a\");\n", "TRACE1(0, knl, 1, f);\n",
                             "TRACE1(0, knl, 1, \"a\" \"b\");\n", "TRACE_POINT(0, 0, 0x3, \"a\");\n",
                             "/* TRACE1 here */\n"}) {
        TempDir dir;
        write_file(dir / "a.c", text);
        RunResult r = run(kolvi001_program(), {"-f", "a.c"}, dir.path());
        EXPECT_EQ(r.err, "") << text;
    }
}

}  // namespace
}  // namespace kolvi_test
