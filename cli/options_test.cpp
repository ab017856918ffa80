/*
 * Checks the command-line readers of options.cpp on argument vectors built in memory, mostly from
 * tables that pair a text with the values expected. Each getter goes through find_option, so the
 * last match wins throughout. The final test runs the library in a child process with the file
 * table's read replaced, so its fatal exit and the replaced hook stay out of the test process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/edition_222.h"
#include "cli/settings.h"
#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/library_run.h"

namespace kolvi {
namespace {

// Builds argv as main receives it, with "kolvi" at index 0; argv() points into v, so the vector
// must not grow while that pointer is in use.
struct Args {
    std::vector<const char*> v;
    Args(std::initializer_list<const char*> a) : v{"kolvi"} { v.insert(v.end(), a); }
    int argc() const { return static_cast<int>(v.size()); }
    const char* const* argv() const { return v.data(); }
};

TEST(Options, FindOptionTakesTheLastExactMatchAndNeverTheProgramName) {
    Args a{"-v", "-cat", "-v", "-V", "--v"};
    // "-v" sits at indices 1 and 3, and the scan runs down from the end, so it stops at 3; "-V"
    // and "--v" differ under strcmp.
    EXPECT_EQ(find_option(a.argc(), a.argv(), "-v"), 3);
    EXPECT_EQ(find_option(a.argc(), a.argv(), "kolvi"), OPTION_NOT_FOUND);
    EXPECT_EQ(find_option(a.argc(), a.argv(), "-x"), OPTION_NOT_FOUND);
    Args none{};
    EXPECT_EQ(find_option(none.argc(), none.argv(), "-v"), OPTION_NOT_FOUND);
}

TEST(Options, ValuesAreTheNextArgumentAndAbsentAtTheEnd) {
    Args a{"-cat", "-v", "-lc", "x", "-lc", "y", "-o"};
    EXPECT_STREQ(option_string(a.argc(), a.argv(), "-cat", ""), "-v");
    EXPECT_STREQ(option_string(a.argc(), a.argv(), "-lc", "nil"), "y");
    // A value-taking option as the last argument has no value.
    EXPECT_STREQ(option_string(a.argc(), a.argv(), "-o", "trace.tp"), "trace.tp");
    // "-v" is found as a flag even though it was taken as the value of -cat, because flags and
    // values are looked up independently.
    EXPECT_EQ(option_flag(a.argc(), a.argv(), "-v", 0), 1);
    Args last{"-f"};
    // -f as the last argument still gives 2, equal to argc, which means an empty source list
    // rather than the default.
    EXPECT_EQ(option_list_start(last.argc(), last.argv(), "-f", -1), 2);
    EXPECT_EQ(option_list_start(last.argc(), last.argv(), "-g", -1), -1);
}

TEST(Options, IntegerValuesReadLikeAtoi) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"12", 12}, {"  -7x", -7}, {"+3", 3}, {"abc", 0}, {"", 0}, {"99999999999", INT_MAX},
                 {"-99999999999", INT_MIN}};
    for (const auto& c : cases) {
        Args a{"-leg", c.text};
        EXPECT_EQ(option_int(a.argc(), a.argv(), "-leg", 5), c.value) << c.text;
    }
    Args absent{};
    EXPECT_EQ(option_int(absent.argc(), absent.argv(), "-leg", 5), 5);
}

TEST(Options, RangeReadsAsFarAsItFits) {
    struct Case {
        const char* text;
        int min, max;
    } cases[] = {{"3..4", 3, 4}, {"7", 7, 999}, {"..7", 0, 999}, {"-5..5", -5, 5}, {"5..2", 5, 2},
                 {" 1.. 2", 1, 2}, {"1 ..2", 1, 999}, {"1.2", 1, 999}, {"1..x", 1, 999}};
    for (const auto& c : cases) {
        // The earlier "-lvl 1..2" must never show through: the last -lvl is read and option_range
        // starts from the defaults, so "..7" stays 0..999, and "1 ..2" keeps max 999 because no
        // ".." directly follows the 1.
        Args a{"-lvl", "1..2", "-lvl", c.text};
        int lo = -1, hi = -1;
        option_range(a.argc(), a.argv(), "-lvl", &lo, &hi, 0, 999);
        EXPECT_EQ(lo, c.min) << c.text;
        EXPECT_EQ(hi, c.max) << c.text;
    }
}

TEST(Options, AlternativesGiveThePositionOfTheFirstPresent) {
    Args a{"-u", "-f"};
    EXPECT_EQ(option_alternatives(a.argc(), a.argv(), "-h|-u", -1), 1);
    // Empty names between bars take no position, so -u is position 0.
    EXPECT_EQ(option_alternatives(a.argc(), a.argv(), "||-u", -1), 0);
    EXPECT_EQ(option_alternatives(a.argc(), a.argv(), "-h", -1), -1);
    Args both{"-u", "-h"};
    EXPECT_EQ(option_alternatives(both.argc(), both.argv(), "-h|-u", -1), 0);
}

// A list is read through the file table, as the run's other files: a read
// that fails stops the run with the list's name and the system's reason,
// before anything is written.
TEST(Options, AListWhoseReadFailsStopsTheRun) {
    kolvi_test::TempDir dir;
    kolvi_test::write_file(dir / "a.c", "TRACE1(0, knl, 1, \"a\");\n");
    kolvi_test::write_file(dir / "list", "a.c\n");
    const kolvi_test::ChildOutcome o = kolvi_test::run_in_child(dir.path(), [] {
        file_ops.read = [](int, void*, std::size_t, std::size_t& got) {
            got = 0;
            errno = EIO;
            return false;
        };
        return kolvi_test::run_library(edition_222, {"-f", "@list"});
    });
    EXPECT_EQ(o.out, "kolvi: version 2.2.2\nkolvi: error in  - line - 0: cannot open list file list\nkolvi: reason: " +
                         error_text(EIO) + "\n");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(kolvi_test::list_dir(dir.path()), (std::vector<std::string>{"a.c", "list"}));
}

}  // namespace
}  // namespace kolvi
