// The command line and the run around the sources: version line, usage
// text, settings echo, exit statuses, the source list and its error lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/expected.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {

// Expected help text, compared byte for byte with what follows the version line, so any change to
// the program's usage text must be made here too.
const char usage[] =
    "kolvi [-h][-v][-pn][-cat one,two,...][-lvl min..max][-ro][-m fname][-o fname][-f fname fname2 ...]\n"
    " -h ..............help menu\n"
    " -v ..............verbose, optional, default is off\n"
    " -pn .............preserve tracepoint numbering when trace is disabled\n"
    " -cat knl,ata, ...enabled categories, optional, default is all\n"
    " -lvl min..max ...trace point level range, optional, default is 0..9999\n"
    " -ro .............allow modification of read-only files, default is enabled\n"
    " -m mfname .......merge new trace points with existing trace point file\n"
    " -o tp-fname .....name of output file, optional, default is \"trace.tp\"\n"
    " -f src-fnames ...list of source file names, required, wildcards NOT allowed\n"
    "                  this arg-list must be last on command line\n";


// The summary expected at the end of a verbose run. The total is active plus inactive, with the
// legacy count left out. For example, statistics(0, 1, 2) ends with "3 total trace points
// processed" and then a blank line.
std::string statistics(int legacy, int active, int inactive) {
    return "kolvi: " + std::to_string(legacy) + " legacy trace points converted\n       " +
           std::to_string(active) + " trace points active\n       " + std::to_string(inactive) +
           " trace points inactive\n       " + std::to_string(active + inactive) +
           " total trace points processed\n\n";
}

// Expected start of verbose output: the version line, then the minlvl and maxlvl lines, then
// `rest` as given. With an empty `rest` it is the prefix that LevelRangeForms compares against.
std::string echo(const std::string& range_min, const std::string& range_max, const std::string& rest) {
    return "kolvi: version 2.2.2\n"
           "kolvi:  minlvl    " + range_min + "\n"
           "kolvi:  maxlvl    " + range_max + "\n" + rest;
}

// Each case is a command line that never reaches the sources. It may have no -f at all, have -h
// anywhere (even after the source list), or spell -f wrongly. Each must print the usage, end with
// status 1 and leave the folder empty.
TEST(Cli, UsageAfterTheVersionLineWithStatus1AndNoFiles) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // the words that are no option, named
    } cases[] = {
        {{}, ""},
        {{"-v"}, ""},
        {{"-h", "-f"}, ""},
        {{"-f", "a.c", "-h"}, ""},
        {{"-o", "x.tp", "-m", "old.tp", "-cat", "f"}, ""},
        {{"-F", "a.c"}, "kolvi: warning: -F is no option and is ignored\nkolvi: warning: a.c is no option and is ignored\n"},
        {{"--f", "a.c"}, "kolvi: warning: --f is no option and is ignored\nkolvi: warning: a.c is no option and is ignored\n"},
    };
    // A fresh folder per case, so list_dir sees only what that case's run made. With -F or --f,
    // the following "a.c" is not a source name either, so it is named as well, in order.
    for (const auto& c : cases) {
        TempDir dir;
        RunResult r = run(kolvi_program(), c.args, dir.path());
        EXPECT_EQ(r.out, std::string("kolvi: version 2.2.2\n") + usage);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // Unlike a bare "-f", which writes trace.tp, a usage run creates no file.
        EXPECT_TRUE(list_dir(dir.path()).empty());
    }
}

// --help and --version as the only argument answer as every tool does;
// anywhere else they are words like any other.
TEST(Cli, HelpAndVersionAsTheOnlyArgumentEndWithStatus0) {
    // The edition is told apart by removes_temp alone; it picks the expected version line.
    for (const Program& p : both_programs()) {
        SCOPED_TRACE(p.name);
        const bool e222 = p.removes_temp;
        const std::string version = e222 ? "kolvi: version 2.2.2\n" : "kolvi: version 0.0.1\n";
        TempDir dir;
        RunResult help = run(p.path, {"-h"}, dir.path());
        RunResult long_help = run(p.path, {"--help"}, dir.path());
        EXPECT_EQ(long_help.out, help.out);
        // -h and a lone --help print the same text, but only --help ends with 0.
        EXPECT_EQ(help.status, 1);
        EXPECT_EQ(long_help.status, 0);
        EXPECT_EQ(long_help.err, "");
        RunResult v = run(p.path, {"--version"}, dir.path());
        EXPECT_EQ(v.out, version);
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.err, "");
        EXPECT_TRUE(list_dir(dir.path()).empty());
        // Beside other words: no option, so the usage text as ever.
        RunResult beside = run(p.path, {"--version", "-v"}, dir.path());
        // With another word present, --version is just an unknown word: it is warned about and the
        // usage follows with status 1.
        EXPECT_EQ(beside.out, help.out);
        EXPECT_EQ(beside.status, 1);
        EXPECT_EQ(beside.err, "kolvi: warning: --version is no option and is ignored\n");
    }
}

// Words before the source list that are no option and no option's value are
// named on standard error; everything else of the run is as without them.
TEST(Cli, WordsThatAreNoOptionAreNamedOnStandardError) {
    struct Case {
        std::vector<std::string> args, without;  // the run, and the same without the words named
        // The warnings expected from the removes_temp edition and from the other one, in order of
        // appearance. In the first case "-lv" is not an option, so "0..3" is not its value and is
        // named too.
        std::vector<std::string> named, named_001;
    } cases[] = {
        {{"-lv", "0..3", "-f", "a.c"}, {"-f", "a.c"}, {"-lv", "0..3"}, {"-lv", "0..3"}},
        {{"-cat", "app,", "led", "-f", "a.c"}, {"-cat", "app,", "-f", "a.c"}, {"led"}, {"led"}},
        {{"-v", "-ro", "-lvl", "1..2", "-lc", "x", "-leg", "3", "-m", "", "-o", "t.tp", "-f", "a.c"},
         {"-v", "-ro", "-lvl", "1..2", "-lc", "x", "-leg", "3", "-m", "", "-o", "t.tp", "-f", "a.c"},
         {},
         {}},
        // An option's value is never named, whatever it looks like; a word
        // between two -f is.
        {{"-cat", "-x", "-f", "b.c", "-f", "a.c"}, {"-cat", "-x", "-f", "a.c"}, {"b.c"}, {"b.c"}},
        // -pn and -u are options of one edition each; after -f, nothing is named.
        {{"-pn", "-f", "a.c"}, {"-f", "a.c"}, {}, {"-pn"}},
        {{"-u", "-f", "a.c"}, {"-f", "a.c"}, {"-u"}, {}},
        {{"-f", "a.c", "-zz"}, {"-f", "a.c", "-zz"}, {}, {}},
    };
    for (const Program& p : both_programs()) {
        const bool e222 = p.removes_temp;
        for (const auto& c : cases) {
            SCOPED_TRACE(p.name + std::string(": ") + c.args[0] + " " + c.args[1]);
            TempDir with, without;
            // Both folders get the same a.c, so the two runs can differ only through the named
            // words.
            for (const TempDir* d : {&with, &without}) write_file(*d / "a.c", "TRACE1(0, knl, 1, \"a\");\n");
            RunResult r = run(p.path, c.args, with.path());
            std::string err;
            for (const std::string& word : e222 ? c.named : c.named_001)
                err += "kolvi: warning: " + word + " is no option and is ignored\n";
            EXPECT_EQ(r.err, err);
            // For the edition without removes_temp, a run starting with -u is compared with
            // itself. -u is an option there, so dropping it would not give the same run, and that
            // case checks only that nothing is named.
            RunResult q = run(p.path, e222 || c.args[0] != "-u" ? c.without : c.args, without.path());
            // Each run's output names its own temporary folder; replacing that path with "@" makes
            // the two outputs comparable.
            auto shown = [](const std::string& out, const TempDir& d) {
                return kolvi_test::replaced(out, shown_path(d.path()), "@");
            };
            EXPECT_EQ(shown(r.out, with), shown(q.out, without));
            EXPECT_EQ(r.status, q.status);
            EXPECT_EQ(list_dir(with.path()), list_dir(without.path()));
            EXPECT_EQ(read_file(with / "a.c"), read_file(without / "a.c"));
        }
    }
}

// "-f" with nothing after it is a run over no sources, not a usage error. It ends with 0 and
// leaves trace.tp holding only the overflow record.
TEST(Cli, EmptySourceListWritesTheOverflowRecord) {
    TempDir dir;
    RunResult r = run(kolvi_program(), {"-f"}, dir.path());
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "trace.tp"), overflow);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"trace.tp"});
}

TEST(Cli, SettingsEchoWithDefaultsEndsEmptyValuesWithTheirBlanks) {
    TempDir dir;
    RunResult r = run(kolvi_program(), {"-v", "-f"}, dir.path());
    // Default range 0..999, legcat "nil", and categs and mfname echoed with their trailing blanks
    // but no value. One trace point is counted active although no source was read.
    EXPECT_EQ(r.out, echo("0", "999",
                          "kolvi:  leglvl    0\n"
                          "kolvi:  legcat    nil\n"
                          "kolvi:  categs    \n"
                          "kolvi:  modro     true\n"
                          "kolvi:  mfname    \n"
                          "kolvi:  tp-fname  trace.tp\n") +
                         statistics(0, 1, 0));
    EXPECT_EQ(r.status, 0);
}

TEST(Cli, LastOccurrenceWinsAndValuesAreSearchedAsOptions) {
    // "-cat -v" makes the categories "-v" and switches verbose on; the first
    // "-f" and its name are neither processed nor echoed; "-m" with an empty
    // value merges nothing.
    TempDir dir;
    // Both points have level 3, inside the final range 3..4, so only the category filter can make
    // them inactive.
    write_file(dir / "a.c", "TRACE1(4, knl, 3, \"a\");\n");
    write_file(dir / "b.c", "TRACE2(4, knl, 3, \"b\");\n");
    RunResult r = run(kolvi_program(),
                      {"-cat", "-v", "-lvl", "1..2", "-lvl", "3..4", "-ro", "-lc", "boot", "-leg", "7", "-m", "",
                       "-o", "first.tp", "-o", "out.tp", "-f", "skipped.c", "-f", "a.c", "b.c"},
                      dir.path());
    // minlvl 3 and maxlvl 4 come from the second -lvl, and tp-fname from the second -o. -ro flips
    // modro from its default true to false. Only the names after the last -f are echoed and
    // processed.
    EXPECT_EQ(r.out, echo("3", "4",
                          "kolvi:  leglvl    7\n"
                          "kolvi:  legcat    boot\n"
                          "kolvi:  categs    -v\n"
                          "kolvi:  modro     false\n"
                          "kolvi:  mfname    \n"
                          "kolvi:  tp-fname  out.tp\n"
                          "kolvi:  src-fname a.c\n"
                          "kolvi:  src-fname b.c\n"
                          "kolvi: processing " + shown_path(dir / "a.c") + "\n"
                          "kolvi: backing up to " + shown_path(dir / "a.c") + ".sav \n"
                          "kolvi: processing " + shown_path(dir / "b.c") + "\n"
                          "kolvi: backing up to " + shown_path(dir / "b.c") + ".sav \n") +
                         statistics(0, 1, 2));
    EXPECT_EQ(r.status, 0);
    // No trace point has the category "-v": both become inactive.
    EXPECT_EQ(read_file(dir / "a.c"), "trace1(0, knl, 3, \"a\");\n");
    EXPECT_EQ(read_file(dir / "b.c"), "trace2(0, knl, 3, \"b\");\n");
    EXPECT_EQ(read_file(dir / "out.tp"), overflow);
    EXPECT_FALSE(exists(dir / "first.tp"));
}

TEST(Cli, LevelRangeForms) {
    struct Case {
        const char* value;
        const char* min;
        const char* max;
    } cases[] = {{"7", "7", "999"}, {"..7", "0", "999"}, {"-5..5", "-5", "5"}, {"5..2", "5", "2"}};
    for (const auto& c : cases) {
        TempDir dir;
        RunResult r = run(kolvi_program(), {"-v", "-lvl", c.value, "-f"}, dir.path());
        // Only the version and level lines are compared; the rest of the echo differs per case.
        EXPECT_EQ(r.out.substr(0, echo(c.min, c.max, "").size()), echo(c.min, c.max, "")) << c.value;
    }
}

TEST(Cli, ValueTakingOptionLastIsAbsentAndAlsoASourceName) {
    // "-lvl" stands last: no range is read (a level 500 stays active), and
    // it names the source, a file called -lvl.
    TempDir dir;
    write_file(dir / "-lvl", "TRACE3(0, knl, 500, \"x\");\n");
    RunResult r = run(kolvi_program(), {"-f", "-lvl"}, dir.path());
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\n");
    EXPECT_EQ(r.status, 0);
    // The unnumbered point gets number 1; level 500 lies inside the default range 0..999.
    EXPECT_EQ(read_file(dir / "-lvl"), "TRACE3(1, knl, 500, \"x\");\n");
    // A record is the number, the digit of the TRACE macro, the category and the text; here TRACE3
    // gives "1 3 knl "x"".
    EXPECT_EQ(read_file(dir / "trace.tp"), std::string(overflow) + "1 3 knl \"x\"\n");
    // The source changed, so a "-lvl.sav" save copy exists beside it.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"-lvl", "-lvl.sav", "trace.tp"}));

    // Without such a file the option after "-f" is a missing source.
    TempDir other;
    r = run(kolvi_program(), {"-f", "-o"}, other.path());
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in " + shown_path(other / "-o") +
                         " - line - 1: file -o not found\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(other / "trace.tp"), overflow);
}

TEST(Cli, MissingSourceStopsTheRunBetweenTwoOthers) {
    TempDir dir;
    write_file(dir / "a.c", "TRACE1(0, knl, 1, \"a\");\n");
    write_file(dir / "c.c", "TRACE1(0, knl, 1, \"c\");\n");
    RunResult r = run(kolvi_program(), {"-f", "a.c", "./missing.c", "c.c"}, dir.path());
    // The "error in" part shows the path with "./" resolved, while the message keeps the name as
    // typed.
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in " + shown_path(dir / "missing.c") +
                         " - line - 1: file ./missing.c not found\n");
    EXPECT_EQ(r.status, 2);
    // a.c, before the missing name, is numbered and saved. c.c, after it, is never read, and
    // trace.tp holds only a.c's record.
    EXPECT_EQ(read_file(dir / "a.c"), "TRACE1(1, knl, 1, \"a\");\n");
    EXPECT_EQ(read_file(dir / "c.c"), "TRACE1(0, knl, 1, \"c\");\n");
    EXPECT_EQ(read_file(dir / "trace.tp"), std::string(overflow) + "1 1 knl \"a\"\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.c", "a.c.sav", "c.c", "trace.tp"}));
}

TEST(Cli, RelativeNamesAreShownAsFullPathsAndEchoedAsTyped) {
    TempDir dir;
    ::mkdir((dir / "sub").c_str(), 0755);
    // "x;" holds no trace point, so processing leaves the file as it was.
    write_file(dir / "sub/a.c", "x;\n");
    RunResult r = run(kolvi_program(), {"-v", "-f", "./sub//a.c", "sub/nope.c"}, dir.path());
    EXPECT_NE(r.out.find("kolvi:  src-fname ./sub//a.c\nkolvi:  src-fname sub/nope.c\n"), std::string::npos);
    EXPECT_NE(r.out.find("kolvi: processing " + shown_path(dir / "sub/a.c") + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("kolvi: error in " + shown_path(dir / "sub/nope.c") +
                         " - line - 1: file sub/nope.c not found\n"),
              std::string::npos);
    // Status 2 comes from the missing sub/nope.c, which follows the processed file.
    EXPECT_EQ(r.status, 2);
    // A source that did not change has no save copy made.
    EXPECT_FALSE(exists(dir / "sub/a.c.sav"));
}

// "@file" after -f stands for the names in the file: one a line, as
// written, a final carriage return dropped and empty lines skipped; a line
// beginning with "@" is a name. The run is the run over those names.
TEST(Cli, SourceListsFromAFile) {
    struct Case {
        const char* what;
        std::string list;                // the file "list"
        std::vector<std::string> args;   // after -v -f
        std::vector<std::string> names;  // the same run with the names given
        std::vector<std::string> echo;   // the src-fname lines; empty: `names`
    };
    const Case cases[] = {
        {"one a line, around names given", "b.c\n\nsub/c.c\n", {"a.c", "@list", "d.c"},
         {"a.c", "b.c", "sub/c.c", "d.c"}, {}},
        {"carriage returns, no last line feed", "b.c\r\n\r\n\nsub/c.c", {"@list"}, {"b.c", "sub/c.c"}, {}},
        {"a name that begins with @, and one with blanks", "@e.c\n  b.c \n", {"@list"}, {"./@e.c", "  b.c "},
         {"@e.c", "  b.c "}},
        {"a name that begins with @ given with ./", "b.c\n", {"./@e.c", "@list"}, {"./@e.c", "b.c"}, {}},
        {"two lists", "a.c\n", {"@list", "@other"}, {"a.c", "d.c"}, {}},
        {"an empty list", "", {"@list"}, {}, {}},
    };
    // Both folders get the same tree. It includes "@e.c" and "  b.c ", so that names starting with
    // "@" or holding blanks can be checked. Each source's text is its own name, so records show
    // which file they came from.
    auto fill = [](const TempDir& d, const std::string& list) {
        ::mkdir((d / "sub").c_str(), 0755);
        for (const char* n : {"a.c", "b.c", "sub/c.c", "d.c", "@e.c", "  b.c "})
            write_file(d / n, "TRACE1(0, knl, 1, \"" + std::string(n) + "\");\n");
        write_file(d / "list", list);
        write_file(d / "other", "d.c\n");
    };
    // What the files hold, without their times and inodes.
    auto contents = [](const TempDir& d) {
        std::string all;
        for (const auto& n : list_dir(d.path()))
            if (n != "sub") all += n + ": " + read_file(d / n);
        // Only the one level of "sub" is read, which is all that fill makes.
        for (const auto& n : list_dir(d / "sub")) all += "sub/" + n + ": " + read_file(d / ("sub/" + n));
        return all;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Windows drops the blanks at the end of a file's name.
        if (testing_windows() && std::string(c.what).find("blanks") != std::string::npos) continue;
        TempDir listed, given;
        fill(listed, c.list);
        fill(given, c.list);
        std::vector<std::string> args = {"-v", "-f"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The same tree is run twice: once through the list in `listed`, once with the names
        // spelled out in `given`. The resulting files must match.
        const RunResult r = run(kolvi_program(), args, listed.path());
        std::vector<std::string> names = {"-v", "-f"};
        names.insert(names.end(), c.names.begin(), c.names.end());
        const RunResult expected = run(kolvi_program(), names, given.path());
        // If the spelled-out run fails, the comparison would prove nothing, so the case stops
        // here.
        ASSERT_EQ(expected.status, 0) << expected.out;
        EXPECT_EQ(r.status, 0);
        // Each name echoed as given; the lines after it name the folder.
        std::string echo;
        // A list line "@e.c" is echoed as "@e.c", while the spelled-out run must write "./@e.c" to
        // keep it from being read as a list. This is why `echo` can differ from `names`.
        for (const auto& n : c.echo.empty() ? c.names : c.echo) echo += "kolvi:  src-fname " + n + "\n";
        // After the echo comes either the first "processing" line or, with no sources at all, the
        // statistics line "kolvi: 0 legacy …".
        EXPECT_NE(r.out.find("kolvi:  tp-fname  trace.tp\n" + echo + (c.names.empty() ? "kolvi: 0" : "kolvi: processing")),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(contents(listed), contents(given));
    }
}

// A list that cannot be read stops the run before anything is written.
TEST(Cli, AListThatCannotBeReadStopsTheRun) {
    struct Case {
        const char* what;
        const char* arg;
        std::string reason;
    } cases[] = {
        {"no such file", "@gone", "No such file or directory"},
        {"a folder", "@sub", "Is a directory"},
        {"an empty name", "@", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ::mkdir((dir / "sub").c_str(), 0755);
        write_file(dir / "a.c", "TRACE1(0, knl, 1, \"a\");\n");
        const std::string before = describe_tree(dir.path());
        const RunResult r = run(kolvi_program(), {"-f", "a.c", c.arg}, dir.path());
        EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in  - line - 0: cannot open list file " +
                             std::string(c.arg + 1) + "\n" + reason(c.reason));
        EXPECT_EQ(r.status, 2);
        // a.c, named before the bad list, is untouched too, so every list is read before any
        // source is processed.
        EXPECT_EQ(describe_tree(dir.path()), before);
    }
}

// A list longer than any command line: every name read, in its order.
TEST(Cli, AHundredThousandNamesFromAList) {
    SKIP_ON_WINDOWS("100,000 program files under Wine take minutes; the list is read the same way as a short one");
    TempDir dir;
    const int count = 100000;
    std::string list, records = overflow;
    ::mkdir((dir / "src").c_str(), 0755);
    for (int i = 1; i <= count; ++i) {
        const std::string name = "src/s" + std::to_string(i) + ".c";
        // Source i holds TRACE0 with number i, and its record is expected as "i 0 app "s"". This
        // gives one record per file, in list order.
        write_file(dir / name, "TRACE0(" + std::to_string(i) + ", app, 1, \"s\");\n");
        list += name + "\n";
        records += std::to_string(i) + " 0 app \"s\"\n";
    }
    write_file(dir / "list", list);
    RunResult r = run(kolvi_program(), {"-f", "@list"}, dir.path());
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(dir / "trace.tp") == records);  // no diff of 100,000 lines
    // A second run over the same list, now with -check, must also succeed. Only the first 2000
    // characters of its output are shown on failure.
    r = run(kolvi_program(), {"-check", "-f", "@list"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
}

TEST(Cli, ErrorsBeforeTheFirstSourceNameNoFileAndLineZero) {
    TempDir dir;
    RunResult r = run(kolvi_program(), {"-o", "no/such/folder/x.tp", "-f"}, dir.path());
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in  - line - 0: cannot open trace point file " +
                         shown_path(dir / "no/such/folder/x.tp") + "\n" + reason("No such file or directory"));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST(Cli, PathsLongerThanTheSystemAllowsAreRefused) {
    if (testing_windows()) GTEST_SKIP() << "the limit is the platform's";
    TempDir dir;
    ::mkdir((dir / "x").c_str(), 0755);
    std::string deep;
    while (deep.size() < 5000) deep += "x/../";
    write_file(dir / "a.c", "TRACE1(0, knl, 1, \"a\");\n");

    RunResult r = run(kolvi_program(), {"-f", "a.c", deep + "a.c"}, dir.path());
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in " + deep + "a.c - line - 1: path " + deep +
                         "a.c is too long\n");
    EXPECT_EQ(r.status, 2);
    // a.c comes before the long name and is still rewritten.
    EXPECT_EQ(read_file(dir / "a.c"), "TRACE1(1, knl, 1, \"a\");\n");

    r = run(kolvi_program(), {"-o", deep + "t.tp", "-f", "a.c"}, dir.path());
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in  - line - 0: path " + deep + "t.tp is too long\n");
    EXPECT_EQ(r.status, 2);

    r = run(kolvi_program(), {"-m", deep + "m.tp", "-f", "a.c"}, dir.path());
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in  - line - 0: path " + deep + "m.tp is too long\n");
    EXPECT_EQ(r.status, 2);

    // The source's own path fits, but its save path does not: nothing is
    // made for it.
    const std::size_t limit = 4095;
    std::string prefix = dir.path() + "/";
    std::string name = "a.c";
    std::string spelled;
    while (prefix.size() + spelled.size() + 5 + name.size() <= limit - 4) spelled += "x/../";
    while (prefix.size() + spelled.size() + name.size() < limit - 3) name = "b" + name;
    // The padded name must stay a single name of at most 255 bytes, or the file could not be made.
    ASSERT_LE(name.size(), 255u);
    write_file(dir / name, "TRACE1(0, knl, 1, \"b\");\n");
    std::string full = prefix + spelled + name;
    ASSERT_EQ(full.size(), limit - 3);
    std::vector<std::string> before = list_dir(dir.path());
    r = run(kolvi_program(), {"-f", spelled + name}, dir.path());
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in " + full + " - line - 1: path " + full +
                         ".sav is too long\n");
    EXPECT_EQ(r.status, 2);
    // The folder list taken just before the run must be the same after it: no save copy, and no
    // other new file.
    EXPECT_EQ(list_dir(dir.path()), before);
    EXPECT_EQ(read_file(dir / name), "TRACE1(0, knl, 1, \"b\");\n");
}

}  // namespace
}  // namespace kolvi_test
