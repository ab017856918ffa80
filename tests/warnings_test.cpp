// What is taken but is likely a slip is named on standard error, one line
// each; everything else of the run stays as it is.
#include <gtest/gtest.h>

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

// The earlier edition names none of these.
TEST(Warnings, TheEarlierEditionStaysSilent) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-lvl", "abc", "-f", "a.c"}, {"-lvl", "5..1", "-f", "a.c"}, {"-o", "-f", "a.c"}}) {
        TempDir dir;
        write_file(dir / "a.c", "TRACE1(0, knl, 1, \"a\");\n");
        RunResult r = run(kolvi001_program(), args, dir.path());
        EXPECT_EQ(r.err, "") << args[0] << " " << args[1];
    }
}

}  // namespace
}  // namespace kolvi_test
