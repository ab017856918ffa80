// kolvi -stable: a trace point keeps the number it carries, and the trace
// point file is the history of every number given. Each case is a small
// tree, run once; the output, the status and every file are compared byte
// for byte.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Every run in this file prints this line first, so each expected output below starts with it, and
// a run with nothing else to say prints only this.
const std::string version = "kolvi: version 2.2.2\n";

// Every expected trace point file begins with the shared `overflow` text, so cases spell out only
// the records that follow it.
std::string tp(const std::string& records) { return overflow + records; }

// The tree of the worked example: a.c carries 1 and 2, b.c carries 3, and
// trace.tp holds their records.
const std::string a_c = "void a(void)\n{\n    TRACE0(1, app, 1, \"one\");\n    TRACE1(2, app, 1, \"two %d\", 2);\n}\n";
const std::string b_c = "void b(void)\n{\n    TRACE0(3, led, 1, \"three\");\n}\n";
// One record per trace point: number, the digit after TRACE (0 for TRACE0, 1 for TRACE1),
// category, then the format as written, so 2 in a.c gives "2 1 app \"two %d\"".
const std::string records = "1 0 app \"one\"\n2 1 app \"two %d\"\n3 0 led \"three\"\n";

// Every file of the folder with its bytes, sorted by name.
Files files_of(const TempDir& dir) {
    // The expected `after` lists are written in name order, so this comparison holds only if
    // list_dir returns names in that order.
    Files out;
    for (const std::string& name : list_dir(dir.path())) out.emplace_back(name, read_file(dir / name));
    return out;
}

// The folder in a run's output as "@", the way the run shows it (on Windows,
// its drive and backslashes).
std::string at(const TempDir& dir, const std::string& text) {
    // The folder followed by its separator is replaced first, so "/tmp/d/trace.tp" becomes
    // "@/trace.tp"; only then is any bare folder path replaced by "@". The separator is learned
    // from how shown_path renders a child named "x": a trailing "\\x" means backslashes.
    return replaced(replaced(text, shown_path(dir.path()) + (shown_path(dir / "x").ends_with("\\x") ? "\\" : "/"), "@/"),
                    dir.path(), "@");
}

TEST(Stable, NumbersFollowTheRules) {
    // One stable run over a small tree: the files before, extra options, the exact output and
    // status expected, and the files after.
    struct Case {
        const char* what;
        Files before;
        std::vector<std::string> options;
        std::string out;  // "@" for the folder
        int status;
        // An empty list means the whole describe_tree snapshot must match, which also catches a
        // rewrite that leaves the bytes the same.
        Files after;  // empty: nothing at all written (the tree as it was, inodes and times too)
    };
    // The first 15 characters of a_c are "void a(void)\n{\n", so this puts a new trace point
    // numbered 0 above a.c's existing two.
    const std::string new_top = "void a(void)\n{\n    TRACE0(0, app, 0, \"new\");\n" + a_c.substr(15);
    const std::string edited = replaced(a_c, "\"one\"", "\"one!\"");
    const std::string b_copied_after = "void b(void)\n{\n    TRACE0(3, led, 1, \"three\");\n    TRACE0(3, led, 1, \"three\");\n}\n";
    // Dropping a_c's last two characters removes "}\n", so b.c's line holding 3 is copied into a.c
    // before the closing brace, and a.c is read before b.c.
    const std::string a_with_copy = a_c.substr(0, a_c.size() - 2) + "    TRACE0(3, led, 1, \"three\");\n}\n";
    const std::string a_deleted = "void a(void)\n{\n    TRACE0(1, app, 1, \"one\");\n}\n";
    // The lowercase, zero-numbered form is how a run writes a switched-off trace point, as the
    // "switched off" case's expected a.c shows.
    const std::string a_off = replaced(a_c, "TRACE1(2, app, 1,", "trace1(0, app, 1,");
    const std::string a_two_new = "void a(void)\n{\n    TRACE0(1, app, 1, \"one\");\n    TRACE1(0, app, 1, \"two %d\", 2);\n}\n";
    // Number 2 kept in the inactive form, with the spaces dropped and level 5, which lies outside
    // the "0..4" that the -pn case passes.
    const std::string a_preserved = replaced(a_c, "TRACE1(2, app, 1, ", "trace1(2,app,5,");
    // A second TRACE1 with the same category and format as record 2, not yet numbered, so its
    // number depends on whether the inactive 2 counts as taken.
    const std::string b_two = "void b(void)\n{\n    TRACE0(3, led, 1, \"three\");\n    TRACE1(0, app, 1, \"two %d\", 2);\n}\n";
    // The comma after "led" is missing, so the run must fail on b.c after a.c has already been
    // numbered in memory.
    const std::string broken = "void b(void)\n{\n    TRACE0(3, led 1, \"three\");\n}\n";
    const std::string b_new = "void b(void)\n{\n    TRACE0(0, led, 1, \"three\");\n}\n";
    // In the -m case trace.tp knows only 1; a.c's 2 is recorded again from the source, and b.c's
    // unnumbered led "three" takes 9 from old.tp. In the union-merged case two records carry 4;
    // a.c, read first, keeps 4 for "x", b.c's "y" gets 5, and the rewritten file drops the
    // duplicate, the CR and the blank line.
    const Case cases[] = {
        {"every number kept: nothing written", {{"a.c", a_c}, {"b.c", b_c}, {"trace.tp", tp(records)}}, {}, version, 0, {}},
        {"a trace point added at the top gets the next number; b.c is not written",
         {{"a.c", new_top}, {"b.c", b_c}, {"trace.tp", tp(records)}},
         {},
         version,
         0,
         {{"a.c", replaced(new_top, "TRACE0(0, app, 0", "TRACE0(4, app, 0")},
          {"a.c.sav", new_top},
          {"b.c", b_c},
          {"trace.tp", tp(records + "4 0 app \"new\"\n")}}},
        {"an edited format gets a new number; the old record stays",
         {{"a.c", edited}, {"b.c", b_c}, {"trace.tp", tp(records)}},
         {},
         version,
         0,
         {{"a.c", replaced(edited, "TRACE0(1,", "TRACE0(4,")},
          {"a.c.sav", edited},
          {"b.c", b_c},
          {"trace.tp", tp(records + "4 0 app \"one!\"\n")}}},
        {"a line copied after the one it copies: the copy gets a new number",
         {{"a.c", a_c}, {"b.c", b_copied_after}, {"trace.tp", tp(records)}},
         {},
         version,
         0,
         {{"a.c", a_c},
          {"b.c", "void b(void)\n{\n    TRACE0(3, led, 1, \"three\");\n    TRACE0(4, led, 1, \"three\");\n}\n"},
          {"b.c.sav", b_copied_after},
          {"trace.tp", tp(records + "4 0 led \"three\"\n")}}},
        {"a line copied before the one it copies: the copy keeps it, the original moves",
         {{"a.c", a_with_copy}, {"b.c", b_c}, {"trace.tp", tp(records)}},
         {},
         version,
         0,
         {{"a.c", a_with_copy},
          {"b.c", replaced(b_c, "TRACE0(3,", "TRACE0(4,")},
          {"b.c.sav", b_c},
          {"trace.tp", tp(records + "4 0 led \"three\"\n")}}},
        {"a trace point deleted: its record stays, nothing written",
         {{"a.c", a_deleted}, {"b.c", b_c}, {"trace.tp", tp(records)}}, {}, version, 0, {}},
        {"switched off: written as inactive, its record stays",
         {{"a.c", a_c}, {"b.c", b_c}, {"trace.tp", tp(records)}},
         {"-cat", "led"},
         version,
         0,
         {{"a.c", "void a(void)\n{\n    trace0(0, app, 1, \"one\");\n    trace1(0, app, 1, \"two %d\", 2);\n}\n"},
          {"a.c.sav", a_c},
          {"b.c", b_c},
          {"trace.tp", tp(records)}}},
        {"switched on again: its old number back",
         {{"a.c", a_off}, {"b.c", b_c}, {"trace.tp", tp(records)}},
         {},
         version,
         0,
         {{"a.c", a_c}, {"a.c.sav", a_off}, {"b.c", b_c}, {"trace.tp", tp(records)}}},
        {"a number an inactive trace point keeps under -pn is not given again",
         {{"a.c", a_preserved}, {"b.c", b_two}, {"trace.tp", tp(records)}},
         {"-pn", "-lvl", "0..4"},
         version,
         0,
         {{"a.c", a_preserved},
          {"b.c", replaced(b_two, "TRACE1(0,", "TRACE1(4,")},
          {"b.c.sav", b_two},
          {"trace.tp", tp(records + "4 1 app \"two %d\"\n")}}},
        {"without -pn that number comes back",
         {{"a.c", a_two_new}, {"b.c", b_c}, {"trace.tp", tp(records)}},
         {},
         version,
         0,
         {{"a.c", a_c}, {"a.c.sav", a_two_new}, {"b.c", b_c}, {"trace.tp", tp(records)}}},
        {"a fresh checkout without a trace point file: nothing renumbered",
         {{"a.c", a_c}, {"b.c", b_c}},
         {},
         version,
         0,
         {{"a.c", a_c}, {"b.c", b_c}, {"trace.tp", tp(records)}}},
        {"the history from -m: a record found there gives its number back",
         {{"a.c", a_c}, {"b.c", b_new}, {"old.tp", "9 0 led \"three\"\n"}, {"trace.tp", tp("1 0 app \"one\"\n")}},
         {"-m", "old.tp"},
         version,
         0,
         {{"a.c", a_c},
          {"b.c", replaced(b_new, "TRACE0(0,", "TRACE0(9,")},
          {"b.c.sav", b_new},
          {"old.tp", "9 0 led \"three\"\n"},
          {"trace.tp", tp("1 0 app \"one\"\n2 1 app \"two %d\"\n9 0 led \"three\"\n")}}},
        {"a union-merged history: the first whose record matches keeps 4, the other gets 5",
         {{"a.c", replaced(a_c, "TRACE0(1, app, 1, \"one\")", "TRACE0(4, app, 1, \"x\")")},
          {"b.c", replaced(b_c, "TRACE0(3, led, 1, \"three\")", "TRACE0(4, led, 1, \"y\")")},
          {"trace.tp", tp("4 0 led \"y\"\r\n\n" + records + "4 0 app \"x\"\n")}},
         {},
         version,
         0,
         {{"a.c", replaced(a_c, "TRACE0(1, app, 1, \"one\")", "TRACE0(4, app, 1, \"x\")")},
          {"b.c", replaced(b_c, "TRACE0(3, led, 1, \"three\")", "TRACE0(5, led, 1, \"y\")")},
          {"b.c.sav", replaced(b_c, "TRACE0(3, led, 1, \"three\")", "TRACE0(4, led, 1, \"y\")")},
          {"trace.tp", tp("1 0 app \"one\"\n2 1 app \"two %d\"\n3 0 led \"three\"\n4 0 app \"x\"\n5 0 led \"y\"\n")}}},
        {"a bare format field and records in any order are read as written",
         {{"a.c", "void a(void)\n{\n    TRACE0(0, app, 1, FORMAT);\n}\n"},
          {"trace.tp", "7 0 app FORMAT  \n" + tp("")}},
         {},
         version,
         0,
         {{"a.c", "void a(void)\n{\n    TRACE0(7, app, 1, FORMAT);\n}\n"},
          {"a.c.sav", "void a(void)\n{\n    TRACE0(0, app, 1, FORMAT);\n}\n"},
          {"trace.tp", tp("7 0 app FORMAT\n")}}},
        {"a bad history line",
         {{"a.c", new_top}, {"b.c", b_c}, {"trace.tp", tp("1 0 app \"one\"\n2 x app \"two\"\n")}},
         {},
         version + "kolvi: error in @/trace.tp - line - 3: not a trace point record\n",
         2,
         {}},
        {"a history number past 2147483647",
         {{"a.c", new_top}, {"b.c", b_c}, {"trace.tp", tp("2147483648 0 app \"one\"\n")}},
         {},
         version + "kolvi: error in @/trace.tp - line - 2: not a trace point record\n",
         2,
         {}},
        {"a number that would pass 2147483647",
         {{"a.c", new_top}, {"b.c", b_c}, {"trace.tp", tp("2147483647 0 app \"last\"\n")}},
         {},
         version + "kolvi: error in @/a.c - line - 3: too many trace points\n",
         2,
         {}},
        {"an error in the last source: nothing written",
         {{"a.c", new_top}, {"b.c", broken}, {"trace.tp", tp(records)}},
         {},
         version + "kolvi: error in @/b.c - line - 3: missing comma\n",
         2,
         {}},
        {"-ro and a read-only last source that would change: nothing written",
         {{"a.c", new_top}, {"b.c", b_new}, {"trace.tp", tp(records)}},
         {"-ro"},
         version + "kolvi: error in @/b.c - line - 5: cannot delete original file @/b.c\n",
         2,
         {}},
        {"a leftover temporary file of the last source: nothing written",
         {{"a.c", new_top}, {"b.c", b_new}, {"b.tmp", "left behind"}, {"trace.tp", tp(records)}},
         {},
         version + "kolvi: error in @/b.c - line - 1: cannot open temporary file @/b.tmp\n" + reason("File exists"),
         2,
         {}},
    };
    // Each case gets a fresh folder, so no case sees another's files.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& [name, text] : c.before) write_file(dir / name, text);
        // Only the case whose options are exactly {"-ro"} makes b.c read-only, so the run fails
        // when it comes to replace b.c.
        if (c.options == std::vector<std::string>{"-ro"}) set_mode(dir / "b.c", 0444);
        // Taken before the run, so a case that must write nothing can be checked against it
        // afterwards.
        const std::string tree = describe_tree(dir.path());
        std::vector<std::string> args = c.options;
        // -stable goes first and the case's own options follow it.
        args.insert(args.begin(), "-stable");
        const std::vector<std::string> sources = {"-f", "a.c", "b.c"};
        // When the case has no b.c, the last name is dropped, so the bare-format case runs "-f
        // a.c" alone rather than failing on a missing file.
        args.insert(args.end(), sources.begin(), sources.end() - (exists(dir / "b.c") ? 0 : 1));
        const RunResult r = run(kolvi_program(), args, dir.path());
        // The output is compared with the folder shown as "@", so the expected text does not
        // depend on the temporary folder's path.
        EXPECT_EQ(at(dir, r.out), c.out);
        EXPECT_EQ(r.status, c.status);
        if (c.after.empty()) EXPECT_EQ(describe_tree(dir.path()), tree);
        else EXPECT_EQ(files_of(dir), c.after);
    }
}

// The worked example, one edit after another in one tree.
TEST(Stable, WorkedExample) {
    TempDir dir;
    write_file(dir / "a.c", a_c);
    write_file(dir / "b.c", b_c);
    write_file(dir / "trace.tp", tp(records));
    // Every step of the example expects the version line alone and status 0.
    const auto stable_run = [&] {
        const RunResult r = run(kolvi_program(), {"-stable", "-f", "a.c", "b.c"}, dir.path());
        EXPECT_EQ(r.out, version);
        EXPECT_EQ(r.status, 0);
    };
    // A trace point added at the top of a.c.
    write_file(dir / "a.c", "void a(void)\n{\n    TRACE0(0, app, 0, \"new\");\n" + a_c.substr(15));
    // Taken before the run, so the checks afterwards prove b.c was neither replaced by a new file
    // nor written in place.
    const FileStamp b = stamp(dir / "b.c");
    stable_run();
    // The new trace point takes 4, one past the highest number in trace.tp, and 1 and 2 keep their
    // numbers.
    EXPECT_EQ(read_file(dir / "a.c"),
              "void a(void)\n{\n    TRACE0(4, app, 0, \"new\");\n    TRACE0(1, app, 1, \"one\");\n"
              "    TRACE1(2, app, 1, \"two %d\", 2);\n}\n");
    EXPECT_EQ(stamp(dir / "b.c").inode, b.inode);
    EXPECT_EQ(stamp(dir / "b.c").mtime_ns, b.mtime_ns);
    // The old records stay unchanged, and the new record is appended after them.
    EXPECT_EQ(read_file(dir / "trace.tp"), tp(records + "4 0 app \"new\"\n"));
    // The format string of number 1 changed: 5, and record 1 stays.
    write_file(dir / "a.c", replaced(read_file(dir / "a.c"), "\"one\"", "\"one!\""));
    // Record 1 no longer matches "one!", so the trace point gets 5, since 4 is already taken;
    // record 1 stays in the file.
    stable_run();
    EXPECT_EQ(read_file(dir / "a.c"),
              "void a(void)\n{\n    TRACE0(4, app, 0, \"new\");\n    TRACE0(5, app, 1, \"one!\");\n"
              "    TRACE1(2, app, 1, \"two %d\", 2);\n}\n");
    EXPECT_EQ(read_file(dir / "trace.tp"), tp(records + "4 0 app \"new\"\n5 0 app \"one!\"\n"));
    // The line holding 3 copied after it: the copy becomes 6.
    write_file(dir / "b.c", "void b(void)\n{\n    TRACE0(3, led, 1, \"three\");\n    TRACE0(3, led, 1, \"three\");\n}\n");
    // The first line in b.c still matches record 3 and keeps it, and the copy after it becomes 6.
    stable_run();
    EXPECT_EQ(read_file(dir / "b.c"),
              "void b(void)\n{\n    TRACE0(3, led, 1, \"three\");\n    TRACE0(6, led, 1, \"three\");\n}\n");
    const std::string final_records = tp(records + "4 0 app \"new\"\n5 0 app \"one!\"\n6 0 led \"three\"\n");
    EXPECT_EQ(read_file(dir / "trace.tp"), final_records);
    // Nothing changed since: nothing written, the trace point file included.
    const std::string tree = describe_tree(dir.path());
    // Nothing has changed since the last run, so the tree must be left exactly as it was, inodes
    // and times included.
    stable_run();
    EXPECT_EQ(describe_tree(dir.path()), tree);
    // A default check agrees with the tree.
    const RunResult check = run(kolvi_program(), {"-check", "-stable", "-f", "a.c", "b.c"}, dir.path());
    // A check on the finished tree finds nothing to change, so it prints only the version line and
    // exits 0.
    EXPECT_EQ(check.out, version);
    EXPECT_EQ(check.status, 0);
}

// -check -stable tells what a stable run would change, in a default check's
// lines and statuses, and writes nothing.
TEST(Stable, CheckTellsWhatAStableRunWouldChange) {
    TempDir dir;
    write_file(dir / "a.c", "void a(void)\n{\n    TRACE0(0, app, 0, \"new\");\n" + a_c.substr(15));
    write_file(dir / "b.c", b_c);
    write_file(dir / "trace.tp", tp(records));
    const std::string tree = describe_tree(dir.path());
    // Both spellings of the check option are tried, each with the long spelling of -stable.
    for (const char* option : {"-check", "--check"}) {
        const RunResult r = run(kolvi_program(), {option, "--stable", "-f", "a.c", "b.c"}, dir.path());
        // One line for each change a stable run would make, in the same order the worked example's
        // first step made them: the source edit, then the appended record.
        EXPECT_EQ(r.out, version +
                             "a.c:3: would change: TRACE0(0, app, 0, becomes TRACE0(4, app, 0,\n"
                             "trace.tp:5: would add: 4 0 app \"new\"\n"
                             "kolvi: run the same command without -check to make these changes\n");
        // Status 3 means there are changes to make; a tree that needs none gives 0, as the check
        // in the worked example shows.
        EXPECT_EQ(r.status, 3);
        // A check never writes, so the snapshot is unchanged after both spellings.
        EXPECT_EQ(describe_tree(dir.path()), tree);
    }
    // Without a trace point file, one would be made; no source changes.
    TempDir fresh;
    write_file(fresh / "a.c", a_c);
    const RunResult r = run(kolvi_program(), {"-check", "-stable", "-f", "a.c"}, fresh.path());
    // A trace point file that would only be created does not count as a change, so the status
    // stays 0.
    EXPECT_EQ(r.out, version + "trace.tp: would be created\n");
    EXPECT_EQ(r.status, 0);
    // Nothing is made, not even trace.tp, so a.c is the only file in the folder.
    EXPECT_EQ(list_dir(fresh.path()), std::vector<std::string>{"a.c"});
}

// -v ends with a line of what the numbering did.
TEST(Stable, VerboseTellsWhatWasKeptAndGiven) {
    TempDir dir;
    write_file(dir / "a.c", "void a(void)\n{\n    TRACE0(0, app, 0, \"new\");\n    TRACE0(1, app, 1, \"one\");\n}\n");
    write_file(dir / "trace.tp", tp(records));
    const RunResult r = run(kolvi_program(), {"-stable", "-v", "-f", "a.c"}, dir.path());
    EXPECT_EQ(r.status, 0);
    // Number 1 is kept, the new trace point is given 4, and records 2 and 3 stay in the file
    // although no source holds them.
    const std::string last = "kolvi: stable numbers: 1 kept, 1 given, 2 records kept for numbers no source holds\n";
    // Guards the substr below, which would throw if the output were shorter than the expected last
    // line.
    ASSERT_GE(r.out.size(), last.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    EXPECT_NE(r.out.find("       3 trace points active\n"), std::string::npos) << r.out;
}

// The trace point file is written beside itself first, as trace.tp~: a
// file of that name is never taken for one of the run's (an editor's backup
// nobody holds stops the run, and stays), and a source of that name is
// refused before anything is written.
TEST(Stable, TheTracePointFilesTemporaryNameIsNoOnesFile) {
    const std::string a_new = "TRACE0(0, app, 0, \"new\");\n";
    // The same file, trace.tp~, is tried once as a leftover no run holds and once named as a
    // source.
    for (const bool as_source : {false, true}) {
        SCOPED_TRACE(as_source ? "a source" : "a file nobody holds");
        TempDir dir;
        write_file(dir / "a.c", a_new);
        write_file(dir / "trace.tp~", "TRACE0(0, app, 0, \"backup\");\n");
        const std::string tree = describe_tree(dir.path());
        std::vector<std::string> args = {"-stable", "-f", "a.c"};
        // Naming trace.tp~ as a source must be refused before anything is written, even though
        // a.c, listed first, would change.
        if (as_source) args.push_back("trace.tp~");
        const RunResult r = run(kolvi_program(), args, dir.path());
        EXPECT_EQ(r.out, version + "kolvi: error in  - line - 0: " +
                             (as_source ? "cannot write trace point file trace.tp over trace.tp~\n"
                                        : "cannot open trace point file " + shown_path(dir / "trace.tp~") + "\n" +
                                              reason("File exists")));
        EXPECT_EQ(r.status, 2);
        // Both refusals leave the tree as it was, and the backup is left in place.
        EXPECT_EQ(describe_tree(dir.path()), tree);
    }
}

// kolvi-0.0.1 has no stable numbering: it refuses both spellings and writes
// nothing.
TEST(Stable, Edition001Refuses) {
    for (const char* option : {"-stable", "--stable"}) {
        TempDir dir;
        write_file(dir / "a.c", "void a(void)\n{\n    TRACE0(0, app, 0, \"new\");\n}\n");
        const std::string tree = describe_tree(dir.path());
        // Both spellings are given to the 0.0.1 program, which must refuse them before it touches
        // a.c.
        const RunResult r = run(kolvi001_program(), {option, "-f", "a.c"}, dir.path());
        EXPECT_EQ(r.out, error_line001(0, std::string(option) + ": kolvi-0.0.1 has no stable numbering"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(describe_tree(dir.path()), tree);
    }
}

// The records of a trace point file by number (the first of each).
std::map<long, std::string> records_by_number(const std::string& text) {
    // Maps each number to the rest of its line, so the values compare directly with the record
    // that the regex below builds.
    std::map<long, std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t lf = text.find('\n', at);
        // A last line without a newline runs to the end of the text.
        if (lf == std::string::npos) lf = text.size();
        const std::string line = text.substr(at, lf - at);
        const std::size_t blank = line.find(' ');
        // emplace does not replace an existing key, so with duplicate numbers the first record
        // wins. Every line must start with a number; otherwise stol throws.
        out.emplace(std::stol(line.substr(0, blank)), line.substr(blank + 1));
        at = lf + 1;
    }
    return out;
}

// Interrupted at any moment, a stable run leaves every source and the trace
// point file whole, old or new, and the next stable run completes the work:
// no two active trace points share a number, each number's record is its
// trace point's own, and no record written before is dropped.
TEST(Stable, AnInterruptedRunIsCompletedByTheNext) {
    // The test kills a run with signals, which under Wine reach the loader rather than the run.
    if (testing_windows()) GTEST_SKIP() << "signals reach the Wine loader";
    // Each kind of change appears here: a new trace point in a.c, an edited format copied twice in
    // b.c, a new TRACE2 in c.c, and record 7, which no source holds.
    const Files before = {
        {"a.c", "void a(void)\n{\n    TRACE0(0, app, 0, \"new\");\n" + a_c.substr(15)},
        {"b.c", "void b(void)\n{\n    TRACE0(3, led, 1, \"three!\");\n    TRACE0(3, led, 1, \"three!\");\n}\n"},
        {"c.c", "void c(void)\n{\n    TRACE2(0, app, 2, \"c %d %d\", 1, 2);\n}\n"},
        {"trace.tp", tp(records + "7 0 old \"gone\"\n")},
    };
    const std::vector<std::string> args = {"-stable", "-f", "a.c", "b.c", "c.c"};
    // What an uninterrupted run makes, and how many file events it takes.
    Files after;
    // The number of file events an uninterrupted run makes bounds the interruption points tried
    // below.
    long events = 0;
    {
        TempDir dir;
        for (const auto& [name, text] : before) write_file(dir / name, text);
        RunResult counted;
        events = count_file_events(kolvi_program(), args, dir.path(), counted);
        ASSERT_EQ(counted.status, 0) << counted.out;
        // The .sav copies are left out, so `after` holds a.c, b.c, c.c and trace.tp, matching
        // `before` index by index only if list_dir gives that same order.
        for (const auto& [name, text] : files_of(dir))
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".sav") != 0) after.emplace_back(name, text);
    }
    // Groups capture the digit after TRACE, the number, the category and the quoted format;
    // lowercase inactive trace points do not match. For example, `TRACE1(2, app, 1, "two %d"`
    // yields 2 and `1 app "two %d"`.
    const std::regex head(R"(TRACE(\d+)\((\d+), (\w+), \d+, ("[^"]*"))");
    for (long k = 0; k <= events; ++k) {
        // Interruption points alternate signals: odd counts send SIGINT and even ones SIGTERM; a
        // count of 0 signals the run before its first file event.
        const int sig = k % 2 ? SIGINT : SIGTERM;
        SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(k) + " file events");
        TempDir dir;
        for (const auto& [name, text] : before) write_file(dir / name, text);
        run_signalled_after(kolvi_program(), args, dir.path(), k, sig);
        for (std::size_t i = 0; i < before.size(); ++i) {
            const std::string now = read_file(dir / before[i].first);
            // Each file must be whole, either as it started or as the uninterrupted run left it,
            // never a mix.
            EXPECT_TRUE(now == before[i].second || now == after[i].second) << before[i].first << ":\n" << now;
        }
        // Neither a source's temporary file nor the trace point file's may be left, or the next
        // run would stop on it.
        EXPECT_FALSE(has_temp_file(dir.path()));
        EXPECT_FALSE(exists(dir / "trace.tp~"));
        // The follow-up run must finish whatever the interrupted one left, from any of these
        // states.
        const RunResult r = run(kolvi_program(), args, dir.path());
        ASSERT_EQ(r.status, 0) << r.out;
        const std::map<long, std::string> written = records_by_number(read_file(dir / "trace.tp"));
        std::map<long, std::string> held;
        for (const char* source : {"a.c", "b.c", "c.c"}) {
            const std::string text = read_file(dir / source);
            for (std::sregex_iterator m(text.begin(), text.end(), head), end; m != end; ++m) {
                const long number = std::stol((*m)[2]);
                const std::string record = (*m)[1].str() + " " + (*m)[3].str() + " " + (*m)[4].str();
                // No two active trace points may share a number.
                EXPECT_TRUE(held.emplace(number, record).second) << "number " << number << " twice";
                // The record stored under each active number must be that trace point's own.
                EXPECT_EQ(written.count(number) ? written.at(number) : "<none>", record) << number;
            }
        }
        // Records from before whose numbers no source holds any longer, such as 7, must still be
        // in the file after the follow-up run.
        for (const auto& [number, record] : records_by_number(before.back().second))
            if (held.count(number) == 0) {
                EXPECT_EQ(written.count(number) ? written.at(number) : "<none>", record) << number;
            }
    }
}

}  // namespace
}  // namespace kolvi_test
