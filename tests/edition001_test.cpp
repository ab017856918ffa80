// kolvi-0.0.1, the earlier edition: its command line, macro set, scanner
// limits, error line, barrier notice and save copy by the command processor,
// and that on what both editions share it rewrites exactly as kolvi does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/support/expected.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {

// The whole usage text the earlier edition prints. The tests compare it byte for byte, so every
// blank, dot run and line break in it counts.
const char usage001[] =
    "kolvi 0.0.1 usage:\n"
    "kolvi [-h|-u] [-v] [-cat one,two,...] [-lvl min..max] [-lc legcat] [-leg lvl] [-ro] [-o tp-fname] -f "
    "src-fname [src-fname ...]\n"
    " -h|-u ...........print help/usage\n"
    " -v ..............verbose, optional, default is off\n"
    " -cat knl,ata, ...enabled categories, optional, default is all\n"
    " -lvl min..max ...trace point level range, optional, default is 0..999\n"
    " -lc legcat ......category to assign to converted legacy trace points, optional, default is 'nil'\n"
    " -leg level ......level to assign to converted legacy trace points, optional, default is 0\n"
    " -ro .............allow modification of read-only files, optional, default is enabled\n"
    " -m mfname .......merge new trace points with existing trace point file, default is none\n"
    " -o tp-fname .....name of output file, optional, default is \"trace.tp\"\n"
    " -f src-fnames ...list of source file names, required, wildcards are NOT allowed\n"
    "                  this is the only arg whose order matters, it must be the last one\n";

// The notice that verbose runs print after a source once 250 records are counted. It is expected
// again after every later source.
const char barrier[] = "kolvi: >>>FREEDOM! the mivo max trace point barrier has been BROKEN!<<<\n";

// Runs the earlier edition in the test folder. Passes `limits` through, so a test can cap
// resources such as the file size; the default applies none.
RunResult run001(const TempDir& dir, const std::vector<std::string>& args, const Limits& limits = {}) {
    return run(kolvi001_program(), args, dir.path(), limits);
}

// The two verbose lines that open the pass over one source.
std::string pass(const std::string& full) {
    // The blank before the line end on the backing-up line belongs to the expected output and must
    // stay.
    return "kolvi: processing " + shown_path(full) + "\nkolvi: backing up to " + shown_path(full) + ".sav \n";
}

// The total is always active plus inactive; the legacy count is shown apart and is not added in.
// For example, (1, 3, 2) gives a total of 5. The block ends with an empty line.
std::string statistics(int legacy, int active, int inactive) {
    return "kolvi: " + std::to_string(legacy) + " legacy trace points converted\n       " + std::to_string(active) +
           " trace points active\n       " + std::to_string(inactive) + " trace points inactive\n       " +
           std::to_string(active + inactive) + " total trace points processed\n\n";
}

// Concatenates `text` `times` times; zero or a negative count gives the empty string.
std::string repeat(const std::string& text, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += text;
    return s;
}

// ---- command line ----

TEST(Edition001, UsageTextAloneWithStatus1AndNoFiles) {
    // Each call either lacks -f, or names -h or -u somewhere, even after -f as in the fifth call.
    // Every one must end in the usage text alone.
    const std::vector<std::vector<std::string>> calls = {
        {}, {"-v"}, {"-h", "-f"}, {"-u", "-f"}, {"-v", "-f", "a.c", "-u"}, {"-pn", "-h", "-v", "-f"}};
    for (const auto& args : calls) {
        TempDir dir;
        RunResult r = run001(dir, args);
        EXPECT_EQ(r.out, usage001) << testing::PrintToString(args);
        EXPECT_EQ(r.status, 1);
        // -pn is no option of this edition: named, and ignored.
        EXPECT_EQ(r.err, args.empty() || args[0] != "-pn" ? "" : "kolvi: warning: -pn is no option and is ignored\n");
        // Not even trace.tp is written: a usage run creates nothing.
        EXPECT_TRUE(list_dir(dir.path()).empty());
    }
}

TEST(Edition001, VersionLineOnlyWithVerboseAndNoSettingsEcho) {
    TempDir quiet;
    // No -v: the run prints nothing, although categories and a level range are set.
    RunResult r = run001(quiet, {"-cat", "knl", "-lvl", "1..2", "-f"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    // With -f and no sources, the trace point file still holds the overflow record and nothing
    // else.
    EXPECT_EQ(read_file(quiet / "trace.tp"), overflow);

    TempDir loud;
    r = run001(loud, {"-cat", "knl", "-v", "-lvl", "1..2", "-f"});
    // The overflow record alone counts as one active trace point. No settings echo stands between
    // the version line and the statistics.
    EXPECT_EQ(r.out, "kolvi: version 0.0.1\n" + statistics(0, 1, 0));
    EXPECT_EQ(r.status, 0);
}

// A source that holds every kind of trace point of this edition, the macro
// names of the later edition among them, converted with -pn given.
TEST(Edition001, NineteenKeywordsAndNoPreservedNumbering) {
    TempDir dir;
    // TRACE11, TRACE12 and trace15 are plain tokens to this edition, so they come out unchanged.
    // The quote in the character literal must not start a string.
    const std::string source =
        "void f(void) {\n"
        "    TRACE0(9, knl, 1, \"zero\");\n"
        "    trace3(4, knl, 7, \"too high %d\", x);\n"
        "    TRACE4(5, net, 2, \"other category\");\n"
        "    TRACE12(7, knl, 3, \"twelve %d\", 12);\n"
        "    trace15(0, knl, 3, \"fifteen\");\n"
        "    TRACE11 ( 1 , ata , 2 , \"eleven\" ) ;\n"
        "    TRACE_POINT2(1, 2, 3, \"legacy %s\", s);\n"
        "    TRACE_RESET();\n"
        "    c = '\"';\n"
        "}\n";
    // Only four lines change. TRACE0 is renumbered 1 despite -pn. trace3 (level 7 out of 1..5) and
    // TRACE4 (category net) become inactive. The legacy point takes category ata and level 2 from
    // -lc and -leg. TRACE_RESET becomes TRACE.
    const std::string rewritten =
        "void f(void) {\n"
        "    TRACE0(1, knl, 1, \"zero\");\n"
        "    trace3(0, knl, 7, \"too high %d\", x);\n"
        "    trace4(0, net, 2, \"other category\");\n"
        "    TRACE12(7, knl, 3, \"twelve %d\", 12);\n"
        "    trace15(0, knl, 3, \"fifteen\");\n"
        "    TRACE11 ( 1 , ata , 2 , \"eleven\" ) ;\n"
        "    TRACE2(2, ata, 2, \"legacy %s\", s);\n"
        "    TRACE();\n"
        "    c = '\"';\n"
        "}\n";
    write_file(dir / "m.c", source);
    // -pn is not an option of this edition; the run still succeeds.
    RunResult r = run001(dir, {"-v", "-pn", "-cat", "knl,ata", "-lvl", "1..5", "-lc", "ata", "-leg", "2", "-f",
                               "m.c"});
    // Legacy 1. Active 3: the overflow record, TRACE0 and the converted legacy point. Inactive 2:
    // trace3 and TRACE4.
    EXPECT_EQ(r.out, "kolvi: version 0.0.1\n" + pass(dir / "m.c") + statistics(1, 3, 2));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "m.c"), rewritten);
    EXPECT_EQ(read_file(dir / "m.c.sav"), source);
    // Records are numbered in the order of the points in the source; the second field is the macro
    // number.
    EXPECT_EQ(read_file(dir / "trace.tp"), std::string(overflow) + "1 0 knl \"zero\"\n2 2 ata \"legacy %s\"\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"m.c", "m.c.sav", "trace.tp"}));
}

// ---- errors ----

TEST(Edition001, ErrorLineNamesNoFileAndEndsWithStatus2) {
    struct Case {
        std::vector<std::string> args;
        std::string expected_message;  // `@` stands for the test folder
        int line;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"-o", "nodir/x.tp", "-f"}, "cannot open trace point file @/nodir/x.tp", 0, "No such file or directory"},
        {{"-m", "old.tp", "-f"}, "cannot open @/old.tp for merge", 0, "No such file or directory"},
        {{"-f", "-pn"}, "file -pn not found", 1, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string message = c.expected_message;
        // `@` is replaced by the shown form of the test folder. The rest of the message starts
        // with '/', so joining it to the folder forms the full path.
        if (auto at = message.find('@'); at != std::string::npos)
            message = message.substr(0, at) + shown_path(dir.path() + message.substr(at + 1));
        RunResult r = run001(dir, c.args);
        // The system reason line follows the error line only for cases that name one.
        EXPECT_EQ(r.out, error_line001(c.line, message) + (c.reason.empty() ? "" : reason(c.reason)));
        EXPECT_EQ(r.status, 2);
    }
}

// The earlier edition reads no lists: "@x" is the name of a source.
TEST(Edition001, AWordBeginningWithAtIsASourceName) {
    TempDir dir;
    write_file(dir / "@a.c", "TRACE1(0, knl, 1, \"a\");\n");
    // a.c holds the name @a.c, as a list file would. It must stay unread and unchanged while @a.c
    // itself is converted.
    write_file(dir / "a.c", "@a.c\n");
    RunResult r = run001(dir, {"-f", "@a.c"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "@a.c"), "TRACE1(1, knl, 1, \"a\");\n");
    EXPECT_EQ(read_file(dir / "a.c"), "@a.c\n");
}

// The merge reads a record's text into a buffer of 256 characters.
TEST(Edition001, MergedTextsOfAtMost255Characters) {
    TempDir dir;
    // 255 characters between the quotes fit the 256-character buffer with its terminator. 256
    // characters do not.
    const std::string fits = "1 1 knl \"" + std::string(255, 'm') + "\"\n";
    write_file(dir / "fits.tp", fits);
    write_file(dir / "long.tp", "1 1 knl \"" + std::string(256, 'm') + "\"\n");
    RunResult r = run001(dir, {"-m", "fits.tp", "-f"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    // The merged records take the place of the overflow record, so the output equals the merge
    // file exactly.
    EXPECT_EQ(read_file(dir / "trace.tp"), fits);
    r = run001(dir, {"-m", "long.tp", "-f"});
    EXPECT_EQ(r.out, error_line001(0, "bad record in merge file " + shown_path(dir / "long.tp") + ", line 1"));
    EXPECT_EQ(r.status, 2);
}

// A failing source is left as it was; its temporary file stays beside it
// with the text converted up to the error, and is never truncated later.
TEST(Edition001, TemporaryFileKeepsTheTextConvertedSoFar) {
    struct Case {
        const char* name;
        std::string before;  // the lines before the failing one
        std::string converted;
        std::string failing_line;
        std::string written_of_failing_line;
        std::string message;
        std::string records;
    };
    // More than 100000 bytes of declarations, larger than the 65536-byte read buffer. The error
    // then falls after at least one buffer has been written out.
    std::string plain;
    for (int i = 0; plain.size() < 100000; ++i) plain += "int v" + std::to_string(i) + ";\n";
    // More trace points than a run keeps of a source before it writes them.
    std::string many, many_numbered, many_records;
    // Each of the 5000 points is numbered in turn, and each keeps its record even though the run
    // fails after them all.
    for (int i = 1; i <= 5000; ++i) {
        many += "TRACE1(0, knl, 1, \"p\");\n";
        many_numbered += "TRACE1(" + std::to_string(i) + ", knl, 1, \"p\");\n";
        many_records += std::to_string(i) + " 1 knl \"p\"\n";
    }
    // In the second case the 254-character literal fails. The temporary file gets only "s = ", the
    // text ahead of the literal. In the fourth case the shortened head moves its comment ahead of
    // itself, and the failing line writes "TRACE(); " before its bad head.
    const std::vector<Case> cases = {
        {"after a rewritten trace point",
         "int a;\n\n    TRACE1(5, knl, 1, \"one\");\n" + repeat("x++;\n", 8),
         "int a;\n\n    TRACE1(1, knl, 1, \"one\");\n" + repeat("x++;\n", 8), "    TRACE2(0, knl 3, \"x\");\n",
         "    ", "missing comma", "1 1 knl \"one\"\n"},
        {"with nothing changed before", "int a;\n// \"c\"\n", "int a;\n// \"c\"\n",
         "s = \"" + std::string(254, 's') + "\";\n", "s = ", "too many characters in string", ""},
        {"after more text than one buffer", plain, plain, "    TRACE1(0 knl, 1, \"a\");\n", "    ", "missing comma",
         ""},
        {"after a head that became shorter, with a comment kept ahead of it",
         "TRACE1(12345, // why\n knl, 1, \"one\"); y++;\n" + plain,
         "// why\nTRACE1(1, knl, 1, \"one\"); y++;\n" + plain, "TRACE_RESET(); TRACE1(0, knl, 1 \"x\");\n",
         "TRACE(); ", "missing comma", "1 1 knl \"one\"\n"},
        {"after more trace points than a run keeps at once", many, many_numbered, "    TRACE1(0 knl, 1, \"a\");\n",
         "    ", "missing comma", many_records},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A line after the failing one, so the error is not met at the end of the source.
        const std::string source = c.before + c.failing_line + "int after;\n";
        write_file(dir / "e.c", source);
        // The failing line is the one after the last newline of `before`.
        const int line = static_cast<int>(std::count(c.before.begin(), c.before.end(), '\n')) + 1;
        RunResult r = run001(dir, {"-f", "e.c"});
        EXPECT_EQ(r.out, error_line001(line, c.message));
        EXPECT_EQ(r.status, 2);
        // The source keeps its bytes, and its save copy, made before conversion began, matches it.
        EXPECT_EQ(read_file(dir / "e.c"), source);
        EXPECT_EQ(read_file(dir / "e.c.sav"), source);
        // The temporary file holds everything converted before the error, plus the part of the
        // failing line ahead of the bad token.
        EXPECT_EQ(read_file(dir / "e.tmp"), c.converted + c.written_of_failing_line);
        EXPECT_EQ(read_file(dir / "trace.tp"), overflow + c.records);

        // The temporary file left behind is not truncated by the next run.
        const FileStamp before = stamp(dir / "e.tmp");
        r = run001(dir, {"-f", "e.c"});
        EXPECT_EQ(r.out, error_line001(1, "cannot open temporary file " + shown_path(dir / "e.tmp")) +
                             reason("File exists"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / "e.tmp"), c.converted + c.written_of_failing_line);
        // An unchanged modification time shows the leftover file was not reopened for writing.
        EXPECT_EQ(stamp(dir / "e.tmp").mtime_ns, before.mtime_ns);
        EXPECT_EQ(read_file(dir / "e.c"), source);
    }
}

// ---- scanner limits: string literals are read whole, in ordinary code too ----

TEST(Edition001, StringLiteralsInOrdinaryCode) {
    struct Case {
        const char* name;
        std::string source;
        std::string rewritten;  // empty: the run stops
        std::string error;
        std::string records;
    };
    // 253 characters pass and 254 stop: the boundary of the scanner's string buffer.
    const std::string l253(253, 'q');
    const std::string l254(254, 'q');
    const std::vector<Case> cases = {
        {"253 characters pass", "char s[] = \"" + l253 + "\";\n", "char s[] = \"" + l253 + "\";\n", "", ""},
        {"254 characters stop", "int a;\nchar s[] = \"" + l254 + "\";\n", "",
         error_line001(2, "too many characters in string"), ""},
        {"continued with a backslash", "char s[] = \"abc\\\ndef\";\n", "",
         error_line001(2, "missing closing double quote on string"), ""},
        {"runs into the end of the source", "char s[] = \"abc", "",
         error_line001(1, "missing closing double quote on string"), ""},
        {"escaped quote, then a quote that begins a token", "printf(\"\\\"%s\\\" \", s);\n", "",
         error_line001(2, "missing closing double quote on string"), ""},
        {"escaped quotes inside tokens", "puts(\"say \\\"hi\\\" now\");\n",
         "puts(\"say \\\"hi\\\" now\");\n", "", ""},
        {"one character, an escaped quote", "c = \"\\\"\";\n", "",
         error_line001(2, "missing closing double quote on string"), ""},
        {"escaped quotes that pair up", "s = \"a\\\"b\\\"\";\n", "s = \"a\\\"b\\\"\";\n", "", ""},
        {"trace macro name inside a literal",
         "s = \"TRACE1(0, knl, 1, x)\"; TRACE1(0, knl, 1, \"y, z\");\n",
         "s = \"TRACE1(0, knl, 1, x)\"; TRACE1(1, knl, 1, \"y, z\");\n", "", "1 1 knl \"y, z\"\n"},
        {"253 characters as a format string", "TRACE3(0, k, 1, \"" + l253 + "\");\n",
         "TRACE3(1, k, 1, \"" + l253 + "\");\n", "", "1 3 k \"" + l253 + "\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "s.c", c.source);
        RunResult r = run001(dir, {"-f", "s.c"});
        // An empty `rewritten` marks a case where the run must stop and leave the source as it
        // was.
        if (c.rewritten.empty()) {
            EXPECT_EQ(r.out, c.error);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(read_file(dir / "s.c"), c.source);
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(read_file(dir / "s.c"), c.rewritten);
        }
        // In both outcomes trace.tp holds the overflow record and then the records of the points
        // converted.
        EXPECT_EQ(read_file(dir / "trace.tp"), overflow + c.records);
    }
}

TEST(Edition001, PlainTokensOf253CharactersAtMost) {
    struct Case {
        const char* name;
        std::string before;  // text in front of the identifier
        int length;
        std::string after;
    };
    // 65536 is the size of the program's read buffer: tokens across its end.
    const std::string filler = std::string(65435, ' ') + "\n";
    const std::vector<Case> cases = {
        {"253 characters", "int ", 253, ";\n"},
        {"254 characters", "int ", 254, ";\n"},
        {"300 characters", "x;\n", 300, " y;\n"},
        {"253 across a buffer end", filler, 253, ";\n"},
        {"254 across a buffer end", filler, 254, ";\n"},
        {"254 at the end of the source", "", 254, ""},
        {"253 at the end of the source", "", 253, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string token;
        // The letters cycle a to z, so a truncated token shows exactly which prefix was kept.
        for (int i = 0; i < c.length; ++i) token += static_cast<char>('a' + i % 26);
        const std::string source = c.before + token + c.after;
        write_file(dir / "t.c", source);
        RunResult r = run001(dir, {"-f", "t.c"});
        // None of these sources holds a trace point, so the source never changes, whether the run
        // passes or stops.
        EXPECT_EQ(read_file(dir / "t.c"), source);
        if (c.length <= 253) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 0);
        } else {
            const int line = static_cast<int>(std::count(c.before.begin(), c.before.end(), '\n')) + 1;
            // The message quotes the first 253 characters of the token, the part that fit before
            // the limit was hit.
            EXPECT_EQ(r.out, error_line001(line, "too many characters in token \"" + token.substr(0, 253) + "\""));
            EXPECT_EQ(r.status, 2);
        }
    }
}

// ---- the barrier notice ----

std::string active_points(int count) { return repeat("TRACE1(0, knl, 1, \"p\");\n", count); }

TEST(Edition001, BarrierNoticeAfterTheSourceWithThe250thRecordAndEveryLaterOne) {
    TempDir dir;
    // 248 points plus the overflow record make 249, and c.c adds none. The active point in b.c is
    // the 250th record, so the notice follows b.c. It follows d.c again, though d.c adds nothing.
    // The inactive point does not count.
    write_file(dir / "a.c", active_points(248));
    write_file(dir / "b.c", active_points(1) + "TRACE2(0, knl, 1000, \"inactive\");\n");
    write_file(dir / "c.c", "int nothing;\n");
    write_file(dir / "d.c", "int nothing;\n");
    RunResult r = run001(dir, {"-v", "-f", "a.c", "c.c", "b.c", "d.c"});
    EXPECT_EQ(r.out, "kolvi: version 0.0.1\n" + pass(dir / "a.c") + pass(dir / "c.c") + pass(dir / "b.c") +
                         barrier + pass(dir / "d.c") + barrier + statistics(0, 250, 1));
    EXPECT_EQ(r.status, 0);

    // Without -v the notice is not printed either.
    write_file(dir / "a.c", active_points(249));
    r = run001(dir, {"-f", "a.c"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Edition001, MergedRecordsCountTowardsTheBarrier) {
    struct Case {
        int merged;
        std::vector<std::string> sources;
        std::vector<bool> notice_after;
    };
    const std::vector<Case> cases = {
        {249, {"none.c", "inactive.c"}, {false, false}},
        {249, {"none.c", "one.c", "none2.c"}, {false, true, true}},
        {250, {"none.c"}, {true}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string merge;
        // Merged records are numbered from 0 and all count as active. No overflow record is added
        // to them, so `active` starts at the merged count.
        for (int i = 0; i < c.merged; ++i) merge += std::to_string(i) + " 1 knl \"m\"\n";
        write_file(dir / "old.tp", merge);
        write_file(dir / "none.c", "int x;\n");
        write_file(dir / "none2.c", "int x;\n");
        // A level of 1000 lies outside the default 0..999, so this point counts as inactive and
        // never towards the barrier.
        write_file(dir / "inactive.c", "trace4(0, knl, 1000, \"off\");\n");
        write_file(dir / "one.c", active_points(1));
        std::vector<std::string> args = {"-v", "-m", "old.tp", "-f"};
        args.insert(args.end(), c.sources.begin(), c.sources.end());
        RunResult r = run001(dir, args);
        std::string expected = "kolvi: version 0.0.1\nkolvi: merging " + shown_path(dir / "old.tp") +
                               " into new trace file\n";
        int active = c.merged;
        int inactive = 0;
        for (std::size_t i = 0; i < c.sources.size(); ++i) {
            expected += pass(dir / c.sources[i]);
            // Only one.c adds an active record. With 249 merged it makes the 250th, so the notice
            // follows one.c and the next source too.
            if (c.sources[i] == "one.c") ++active;
            if (c.sources[i] == "inactive.c") ++inactive;
            if (c.notice_after[i]) expected += barrier;
        }
        expected += statistics(0, active, inactive);
        EXPECT_EQ(r.out, expected) << c.merged << " merged";
        EXPECT_EQ(r.status, 0);
    }
}

// ---- read-only sources ----

TEST(Edition001, ReadOnlySourceReplacedWithoutRoAndReadOnlyAgain) {
    TempDir dir;
    const std::string source = "TRACE1(0, knl, 1, \"r\");\n";
    write_file(dir / "r.c", source);
    // Read-only for everyone. Without -ro the run still replaces the source.
    set_mode(dir / "r.c", 0444);
    RunResult r = run001(dir, {"-v", "-f", "r.c"});
    EXPECT_EQ(r.out, "kolvi: version 0.0.1\n" + pass(dir / "r.c") + "kolvi: overriding read only file attribute\n" +
                         statistics(0, 2, 0));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "r.c"), "TRACE1(1, knl, 1, \"r\");\n");
    // The replaced source is read-only again afterwards.
    EXPECT_EQ(stamp(dir / "r.c").mode & 0200, 0u);
    EXPECT_EQ(read_file(dir / "r.c.sav"), source);
    EXPECT_NE(stamp(dir / "r.c.sav").mode & 0200, 0u);  // a save file is never read-only
    // After a successful replacement no temporary file is left behind.
    EXPECT_FALSE(exists(dir / "r.tmp"));

    // A read-only save file left from before is replaced all the same, where
    // the source changes.
    set_mode(dir / "r.c", 0644);
    const std::string edited = "TRACE1(1, knl, 1, \"r\"); TRACE1(0, knl, 1, \"s\");\n";
    write_file(dir / "r.c", edited);
    // An empty, read-only save file from before, which the new save copy must replace.
    write_file(dir / "r.c.sav", "");
    set_mode(dir / "r.c.sav", 0444);
    set_mode(dir / "r.c", 0444);
    r = run001(dir, {"-f", "r.c"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    // The save copy is the text as it was before this run, with the already numbered first point.
    EXPECT_EQ(read_file(dir / "r.c.sav"), edited);
    EXPECT_EQ(stamp(dir / "r.c").mode & 0200, 0u);
}

TEST(Edition001, WithRoTheRunStopsAndTheTemporaryFileHoldsTheWholeText) {
    TempDir dir;
    const std::string source = "TRACE1(0, knl, 1, \"r\");\n";
    write_file(dir / "r.c", source);
    // With -ro, this read-only source cannot be replaced once it has changed.
    set_mode(dir / "r.c", 0444);
    write_file(dir / "later.c", "TRACE1(0, knl, 1, \"l\");\n");
    RunResult r = run001(dir, {"-ro", "-f", "r.c", "later.c"});
    EXPECT_EQ(r.out, error_line001(2, "cannot delete original file " + shown_path(dir / "r.c")));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(dir / "r.c"), source);
    EXPECT_EQ(stamp(dir / "r.c").mode & 0200, 0u);
    // The temporary file holds the fully converted text, and the source keeps its old text and its
    // read-only mode.
    EXPECT_EQ(read_file(dir / "r.tmp"), "TRACE1(1, knl, 1, \"r\");\n");
    EXPECT_EQ(read_file(dir / "r.c.sav"), source);
    // The run stops at r.c, so later.c is never reached and gets no save copy.
    EXPECT_FALSE(exists(dir / "later.c.sav"));
}

// -ro refuses a replacement only: a read-only source that stays as it is
// passes, and writes nothing.
TEST(Edition001, WithRoAnUnchangedReadOnlySourcePasses) {
    TempDir dir;
    write_file(dir / "r.c", "int unchanged;\n");
    set_mode(dir / "r.c", 0444);
    write_file(dir / "later.c", "TRACE1(0, knl, 1, \"l\");\n");
    RunResult r = run001(dir, {"-ro", "-f", "r.c", "later.c"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "later.c"), "TRACE1(1, knl, 1, \"l\");\n");
    // r.c gets neither a save copy nor a temporary file, since nothing in it changed.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"later.c", "later.c.sav", "r.c", "trace.tp"}));
}

// ---- the save copy by the command processor ----

// Names that hold shell and command processor syntax: variable references
// in both forms, % and ! together, the copy command's own separators, and a
// folder with such a name. Each is only a name, in the save copy's name too.
TEST(Edition001, SaveCopyNamesWithBlanksAndShellCharactersAreOnlyNames) {
    TempDir dir;
    const std::string folder = "50% & (y)!";
    // The folder's name holds %, &, parentheses and ! as well, so a source inside it tests the
    // path part of the name.
    ASSERT_EQ(::mkdir((dir / folder).c_str(), 0755), 0);
    std::vector<std::string> names = {"a b.c",         "a;b.c",    "$(touch pwned).c", "`touch pwned2`.c",
                                      "it's & 100%.c", "%PATH%.c", "!PATH!.c",         "%CD%!x!%.c",
                                      "!x!^.c",        "-x.c",     "(1) a+b,c=d.c",    folder + "/s%.c"};
    if (!testing_windows()) names.push_back("\"q\" *|?.c");  // characters no Windows name may hold
    std::vector<std::string> args = {"-f"};
    std::vector<std::string> expected_files = {folder, "trace.tp"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each source differs by its variable number, so each save copy can be matched to its own
        // source.
        write_file(dir / names[i], "int v" + std::to_string(i) + " = TRACE1(0, knl, 1, \"n\");\n");
        args.push_back(names[i]);
        // The source inside the folder is checked by the listing of that folder.
        if (names[i].find('/') != std::string::npos) continue;
        expected_files.push_back(names[i]);
        expected_files.push_back(names[i] + ".sav");
    }
    // The expected names are sorted so they can be compared whole with the folder listing.
    std::sort(expected_files.begin(), expected_files.end());
    RunResult r = run001(dir, args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(list_dir(dir.path()), expected_files);  // no pwned, no stray copies
    EXPECT_EQ(list_dir(dir / folder), (std::vector<std::string>{"s%.c", "s%.c.sav"}));
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string v = "int v" + std::to_string(i) + " = ";
        EXPECT_EQ(read_file(dir / (names[i] + ".sav")), v + "TRACE1(0, knl, 1, \"n\");\n") << names[i];
        // Numbering runs across sources in command-line order, so the i-th name gets point number
        // i + 1.
        EXPECT_EQ(read_file(dir / names[i]), v + "TRACE1(" + std::to_string(i + 1) + ", knl, 1, \"n\");\n");
    }
}

TEST(Edition001, AFailedCopyStopsTheRunBeforeTheSourceIsTouched) {
    // 24 bytes of trace point plus 400 lines of 12 bytes make 4824 bytes. That is well over the
    // 1000 cap set below, so a copy cannot be written whole.
    const std::string source = "TRACE1(0, knl, 1, \"s\");\n" + repeat("int filler;\n", 400);
    struct Case {
        const char* name;
        bool save_is_directory;
        Limits limits;
    };
    Limits small_files;
    small_files.file_size = 1000;
    const std::vector<Case> cases = {
        {"the save path is a directory", true, {}},
        {"the copy exceeds the file-size limit", false, small_files},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "ok.c", "TRACE2(0, knl, 1, \"ok\");\n");
        write_file(dir / "s.c", source);
        write_file(dir / "later.c", "TRACE3(0, knl, 1, \"later\");\n");
        if (c.save_is_directory) {
            ASSERT_EQ(::mkdir((dir / "s.c.sav").c_str(), 0755), 0);
        }
        const FileStamp before = stamp(dir / "s.c");
        RunResult r = run001(dir, {"-f", "ok.c", "s.c", "later.c"}, c.limits);
        EXPECT_EQ(r.out, error_line001(1, "could not make a backup copy of " + shown_path(dir / "s.c")));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / "s.c"), source);
        // The same inode and modification time show s.c was neither replaced nor rewritten.
        EXPECT_EQ(stamp(dir / "s.c").inode, before.inode);
        EXPECT_EQ(stamp(dir / "s.c").mtime_ns, before.mtime_ns);
        // ok.c, converted before the failure, keeps its result and its record. later.c is never
        // reached.
        EXPECT_EQ(read_file(dir / "ok.c"), "TRACE2(1, knl, 1, \"ok\");\n");
        EXPECT_EQ(read_file(dir / "later.c"), "TRACE3(0, knl, 1, \"later\");\n");
        EXPECT_EQ(read_file(dir / "trace.tp"), std::string(overflow) + "1 2 knl \"ok\"\n");
        std::vector<std::string> left = {"later.c", "ok.c", "ok.c.sav", "s.c", "trace.tp"};
        if (c.save_is_directory) {
            left.push_back("s.c.sav");
            std::sort(left.begin(), left.end());
            // The directory standing in the save path is left empty: no copy was placed inside it.
            EXPECT_TRUE(list_dir(dir / "s.c.sav").empty());
        }
        // No temporary file, and no partial copy that could pass for a save copy.
        EXPECT_EQ(list_dir(dir.path()), left);
    }
}

// ---- the two editions agree on what they share ----

TEST(Edition001, SharedInputGivesTheSameFilesAsKolvi) {
    // Both sources mix converted, inactive, commented-out and legacy points, a head over several
    // lines, a CRLF line end and a source without a final newline.
    const std::vector<std::pair<std::string, std::string>> sources = {
        {"drv.c",
         "#include <trace.h>\n"
         "// a comment with \"quotes\" and TRACE1(0, knl, 1, \"in a comment\")\n"
         "void drv(int n) {\n"
         "    TRACE0(0, knl, 1, \"start\");\r\n"
         "    trace1(17, ata, 5, \"ata at %d, %s\", n, s);\n"
         "    TRACE2 ( 3 ,\n        knl ,\n        9 ,\n        \"low\" ) ;\n"
         "    TRACE5(0, net, 2, \"net %d %d %d %d %d\", 1, 2, 3, 4, 5);\n"
         "    /* TRACE3(0, knl, 2, \"in a block comment\") */\n"
         "    c = '\"';\n"
         "    trace4(0, knl, 4, \"four\");\n"
         "}\n"},
        {"legacy.c",
         "TRACE_POINT(1, 2, 3, \"legacy zero\");\n"
         "TRACE_POINT1(a, b, c, \"legacy one %d\", x);\n"
         "TRACE_POINT5(1,2,3,\"legacy five\");\n"
         "TRACE_RESET();\n"
         "TRACE3(0, knl, 3, \"three\")"},
    };
    // The merge file starts with an overflow record and has one CRLF line end, both of which the
    // editions must handle alike.
    const std::string merge = "0 0 sys \"<-- TRACE FIFO OVERFLOW\"\n1 2 knl \"old one\"\r\n2 4 ata \"old two\"\n";
    const std::vector<std::vector<std::string>> option_sets = {
        {"-v", "-cat", "knl,ata", "-lvl", "1..8", "-lc", "ata", "-leg", "3", "-m", "old.tp", "-o", "out.tp"},
        {"-v", "-lvl", "2..5", "-lc", "knl"},
        {"-v"},
    };
    for (const auto& options : option_sets) {
        TempDir new_dir, old_dir;
        std::vector<std::string> args = options;
        args.push_back("-f");
        for (const auto& [name, text] : sources) {
            write_file(new_dir / name, text);
            write_file(old_dir / name, text);
            args.push_back(name);
        }
        write_file(new_dir / "old.tp", merge);
        write_file(old_dir / "old.tp", merge);
        RunResult rn = run(kolvi_program(), args, new_dir.path());
        RunResult ro = run001(old_dir, args);
        // Assertions rather than expectations: comparing the files after a failed run would tell
        // nothing.
        ASSERT_EQ(rn.status, 0) << rn.out;
        ASSERT_EQ(ro.status, 0) << ro.out;
        // Both editions must leave the same set of files, save copies and trace point files
        // included.
        ASSERT_EQ(list_dir(new_dir.path()), list_dir(old_dir.path()));
        for (const auto& name : list_dir(new_dir.path())) {
            EXPECT_EQ(read_file(new_dir / name), read_file(old_dir / name)) << name;
            if (name == sources[0].first) {
                // drv.c must actually change, so the equal files do not come from two runs that
                // did nothing.
                EXPECT_NE(read_file(new_dir / name), sources[0].second);
            }
        }
        // The same messages and statistics, once kolvi's version line and
        // settings echo are taken away and the folders are named alike.
        std::string shown = rn.out, expected_old;
        std::size_t at;
        // Every mention of the new edition's folder is renamed to the old one, so the paths in
        // messages compare equal.
        while ((at = shown.find(shown_path(new_dir.path()))) != std::string::npos)
            shown.replace(at, shown_path(new_dir.path()).size(), shown_path(old_dir.path()));
        std::size_t line_start = 0;
        while (line_start < shown.size()) {
            std::size_t end = shown.find('\n', line_start);
            end = end == std::string::npos ? shown.size() : end + 1;
            const std::string line = shown.substr(line_start, end - line_start);
            // Lines starting with "kolvi:" and two blanks, and the version line of kolvi, are
            // dropped. Every other line is kept in order.
            if (line.rfind("kolvi:  ", 0) != 0 && line != "kolvi: version 2.2.2\n") expected_old += line;
            line_start = end;
        }
        // The earlier edition opens with its own version line and then must match the rest line
        // for line.
        EXPECT_EQ(ro.out, "kolvi: version 0.0.1\n" + expected_old);
    }
}

}  // namespace
}  // namespace kolvi_test
