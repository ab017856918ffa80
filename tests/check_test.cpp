// kolvi -check: everything a run does but write. It tells whether a run
// with the same options would change a source or the trace point file, and
// where first, and writes nothing at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/expected.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {

using Names = std::vector<std::string>;

// The last line of a check that finds changes.
const std::string advice = "kolvi: run the same command without -check to make these changes\n";


// A checkout numbered by a run with `options`: its sources and trace.tp.
struct Checkout {
    TempDir dir;
    explicit Checkout(const std::vector<std::string>& options = {}) {
        write_file(dir / "main.c", "int main(void)\n{\n    TRACE0(0, app, 1, \"start\");\n    return 0;\n}\n");
        write_file(dir / "led.c", "void led(int on)\n{\n    TRACE1(0, led, 2, \"led %d\", on);\n}\n");
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-f", "main.c", "led.c"});
        RunResult r = run(kolvi_program(), args, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        for (const auto& n : list_dir(dir.path()))
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".sav") == 0) ::unlink((dir / n).c_str());
    }
};

// Every file of the folder, with its bytes, inode and time: what a check
// must leave exactly as it was.
struct Snapshot {
    std::vector<std::string> names, texts;
    std::vector<FileStamp> stamps;
};
Snapshot snapshot(const TempDir& dir) {
    Snapshot s;
    s.names = list_dir(dir.path());
    for (const auto& n : s.names) {
        s.texts.push_back(read_file(dir / n));
        s.stamps.push_back(stamp(dir / n));
    }
    return s;
}
void expect_untouched(const TempDir& dir, const Snapshot& before) {
    const Snapshot now = snapshot(dir);
    ASSERT_EQ(now.names, before.names);
    for (std::size_t i = 0; i < now.names.size(); ++i) {
        EXPECT_EQ(now.texts[i], before.texts[i]) << now.names[i];
        EXPECT_EQ(now.stamps[i].inode, before.stamps[i].inode) << now.names[i];
        EXPECT_EQ(now.stamps[i].mtime_ns, before.stamps[i].mtime_ns) << now.names[i];
        EXPECT_EQ(now.stamps[i].mode, before.stamps[i].mode) << now.names[i];
    }
}

TEST(Check, TellsWhatARunWouldChangeAndWritesNothing) {
    struct Case {
        const char* what;
        void (*edit)(const TempDir& dir);
        std::vector<std::string> options;  // of the check, beside -check
        int status;
        std::string findings;  // '@' stands for nothing: the lines as printed
    } cases[] = {
        {"numbered for its options", [](const TempDir&) {}, {}, 0, ""},
        {"a trace point ahead of the others: a source after it is renumbered",
         [](const TempDir& d) {
             write_file(d / "main.c", "int main(void)\n{\n    TRACE0(0, app, 1, \"first\");\n"
                                      "    TRACE0(1, app, 1, \"start\");\n    return 0;\n}\n");
         },
         {},
         3,
         "main.c:3: would change: TRACE0(0, app, 1, becomes TRACE0(1, app, 1,\n"
         "led.c:3: would change: TRACE1(2, led, 2, becomes TRACE1(3, led, 2,\n"
         "trace.tp:2: would change: 1 0 app \"start\" becomes 1 0 app \"first\"\n"},
        {"other levels: a trace point becomes inactive, a record goes",
         [](const TempDir&) {},
         {"-lvl", "0..1"},
         3,
         "led.c:3: would change: TRACE1(2, led, 2, becomes trace1(0, led, 2,\n"
         "trace.tp:3: would remove: 2 1 led \"led %d\"\n"},
        {"only a record's text: the sources stay, the trace point file would change",
         [](const TempDir& d) { write_file(d / "trace.tp", overflow + "1 0 app \"stale\"\n2 1 led \"led %d\"\n"); },
         {},
         3,
         "trace.tp:2: would change: 1 0 app \"stale\" becomes 1 0 app \"start\"\n"},
        {"a record too few", [](const TempDir& d) { write_file(d / "trace.tp", overflow + "1 0 app \"start\"\n"); },
         {},
         3,
         "trace.tp:3: would add: 2 1 led \"led %d\"\n"},
        {"no trace point file yet", [](const TempDir& d) { ::unlink((d / "trace.tp").c_str()); }, {}, 0,
         "trace.tp: would be created\n"},
        {"a head spread over lines is reported at its first",
         [](const TempDir& d) { write_file(d / "led.c", "void led(int on)\n{\n    TRACE1(2,\n        led, 2,\n"
                                                          "        \"led %d\", on);\n}\n"); },
         {},
         3,
         "led.c:3: would change: TRACE1(2,\\n        led, 2, becomes TRACE1(2, led, 2,\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* word : {"-check", "--check"}) {
            Checkout co;
            c.edit(co.dir);
            const Snapshot before = snapshot(co.dir);
            std::vector<std::string> args = c.options;
            args.push_back(word);
            args.insert(args.end(), {"-f", "main.c", "led.c"});
            RunResult r = run(kolvi_program(), args, co.dir.path());
            EXPECT_EQ(r.out, "kolvi: version 2.2.2\n" + c.findings + (c.status == 3 ? advice : ""));
            EXPECT_EQ(r.status, c.status);
            expect_untouched(co.dir, before);
            // A run with the same options changes something exactly where
            // the check said it would.
            std::vector<std::string> run_args = c.options;
            run_args.insert(run_args.end(), {"-f", "main.c", "led.c"});
            ASSERT_EQ(run(kolvi_program(), run_args, co.dir.path()).status, 0);
            bool changed = false;
            for (std::size_t i = 0; i < before.names.size(); ++i)
                changed |= read_file(co.dir / before.names[i]) != before.texts[i];
            changed |= list_dir(co.dir.path()) != before.names;
            EXPECT_EQ(changed, c.status == 3 || c.findings.find("would be created") != std::string::npos);
        }
    }
}

// Errors are as in a run: status 2, with the run's error line.
TEST(Check, ErrorsAreThoseOfARun) {
    // A read-only source that a run would have to replace, under -ro.
    {
        Checkout co;
        write_file(co.dir / "led.c", "TRACE1(0, led, 2, \"x\");\n");
        set_mode(co.dir / "led.c", 0444);
        const Snapshot before = snapshot(co.dir);
        RunResult r = run(kolvi_program(), {"-check", "-ro", "-f", "main.c", "led.c"}, co.dir.path());
        EXPECT_NE(r.out.find("led.c:1: would change: TRACE1(0, led, 2, becomes TRACE1(2, led, 2,\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(" - line - 2: cannot delete original file " + shown_path(co.dir / "led.c") + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.status, 2);
        expect_untouched(co.dir, before);
    }
    // A read-only source that stays as it is passes under -ro.
    {
        Checkout co;
        set_mode(co.dir / "led.c", 0444);
        RunResult r = run(kolvi_program(), {"-check", "-ro", "-f", "main.c", "led.c"}, co.dir.path());
        EXPECT_EQ(r.out, "kolvi: version 2.2.2\n");
        EXPECT_EQ(r.status, 0);
    }
    // A conversion error, and a source that is not there.
    {
        Checkout co;
        write_file(co.dir / "led.c", "TRACE1(0 led, 2, \"x\");\n");
        const Snapshot before = snapshot(co.dir);
        RunResult r = run(kolvi_program(), {"-check", "-f", "main.c", "led.c", "gone.c"}, co.dir.path());
        EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in " + shown_path(co.dir / "led.c") +
                             " - line - 1: missing comma\n");
        EXPECT_EQ(r.status, 2);
        expect_untouched(co.dir, before);
    }
    // -check after -f is an option and a source name, as every option is.
    {
        Checkout co;
        RunResult r = run(kolvi_program(), {"-f", "main.c", "-check"}, co.dir.path());
        EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in " + shown_path(co.dir / "-check") +
                             " - line - 1: file -check not found\n");
        EXPECT_EQ(r.status, 2);
    }
}

// Whatever stops a run before it writes stops the check with the same
// line and status: a file left at a save copy's working name, a trace point
// file whose folder is not there, names of the run that are one file. What
// a run clears out of its way (its own second name of the source, left by
// a killed run) is no error of the check either.
TEST(Check, FailsWhereARunWould) {
    struct Case {
        const char* what;
        void (*edit)(const TempDir& dir);
        std::vector<std::string> options;  // beside -check, before -f
        int status;
        std::string error;  // the run's and the check's line after the version line; @/ a full path
        bool posix_links = true;  // links made the POSIX way, which Wine shows the Windows programs otherwise
    };
    const Case cases[] = {
        {"a file nobody holds at a changing source's working name",
         [](const TempDir& d) {
             write_file(d / "main.c.sa~", "left behind\n");
             write_file(d / "main.c", "int main(void)\n{\n    TRACE0(0, app, 1, \"start\");\n}\n");
         },
         {},
         2,
         "kolvi: error in @/main.c - line - 1: could not make a backup copy of @/main.c\n" + reason("File exists"),
         false},
        {"a file nobody holds at a changing source's temporary file name",
         [](const TempDir& d) {
             write_file(d / "main.tmp", "left behind\n");
             write_file(d / "main.c", "int main(void)\n{\n    TRACE0(0, app, 1, \"start\");\n}\n");
         },
         {},
         2,
         "kolvi: error in @/main.c - line - 1: cannot open temporary file @/main.tmp\n" + reason("File exists"),
         false},
        {"a file nobody holds at the temporary file name of a source that stays as it is",
         [](const TempDir& d) { write_file(d / "main.tmp", "left behind\n"); },
         {},
         0,
         "",
         false},
        {"a trace point file that links into a folder that is not there",
         [](const TempDir& d) {
             ::unlink((d / "trace.tp").c_str());
             ASSERT_EQ(::symlink("gone/trace.tp", (d / "trace.tp").c_str()), 0);
         },
         {},
         2,
         "kolvi: error in  - line - 0: cannot open trace point file @/trace.tp\n" +
             reason("No such file or directory")},
        {"a trace point file named like a source's temporary file",
         [](const TempDir&) {},
         {"-o", "led.tmp"},
         2,
         "kolvi: error in  - line - 0: cannot write trace point file led.tmp over led.c\n",
         false},
        {"a trace point file that is a second name of a save copy",
         [](const TempDir& d) { ASSERT_EQ(::link((d / "trace.tp").c_str(), (d / "led.c.sav").c_str()), 0); },
         {},
         2,
         "kolvi: error in  - line - 0: cannot write trace point file trace.tp over led.c\n"},
        {"the source's own second name at its working name, which a run removes",
         [](const TempDir& d) {
             ASSERT_EQ(::link((d / "main.c").c_str(), (d / "main.c.sa~").c_str()), 0);
             write_file(d / "main.c", "int main(void)\n{\n    TRACE0(0, app, 1, \"start\");\n}\n");
         },
         {},
         3,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.posix_links && testing_windows()) continue;
        Checkout co;
        c.edit(co.dir);
        const std::string before = describe_tree(co.dir.path());
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-f", "main.c", "led.c"});
        std::vector<std::string> check_args = args;
        check_args.insert(check_args.begin(), "-check");
        const RunResult check = run(kolvi_program(), check_args, co.dir.path());
        EXPECT_EQ(check.status, c.status) << check.out;
        EXPECT_EQ(describe_tree(co.dir.path()), before);
        const RunResult r = run(kolvi_program(), args, co.dir.path());
        if (c.status == 2) {
            std::string error = c.error;
            for (std::size_t at; (at = error.find("@/")) != std::string::npos;) {
                const std::size_t end = error.find_first_of(" \n", at);
                error.replace(at, end - at, shown_path(co.dir / error.substr(at + 2, end - at - 2)));
            }
            EXPECT_EQ(check.out, "kolvi: version 2.2.2\n" + error);
            EXPECT_EQ(r.out, check.out);
            EXPECT_EQ(r.status, 2);
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            // Where nothing changes, the run writes nothing either.
            if (c.status == 0) {
                EXPECT_EQ(describe_tree(co.dir.path()), before);
            }
        }
    }
}

// A name is written so that it stands on one line: a line feed, a carriage
// return and a backslash in it as \n, \r and \\; a name cannot forge a
// finding of its own.
TEST(Check, NamesStandOnOneLine) {
    SKIP_ON_WINDOWS("names with line feeds and backslashes");
    TempDir dir;
    const std::vector<std::string> names = {"new\nline.c", "carriage\rreturn.c", "back\\slash\\n.c",
                                            "x.c:1: would change\nfake.c"};
    for (const auto& n : names) write_file(dir / n, "TRACE0(1, app, 1, \"x\");\n");
    std::vector<std::string> args = {"-check", "-o", "trace\n.tp", "-f"};
    args.insert(args.end(), names.begin(), names.end());
    const std::string before = describe_tree(dir.path());
    RunResult r = run(kolvi_program(), args, dir.path());
    EXPECT_EQ(r.out,
              "kolvi: version 2.2.2\n"
              "carriage\\rreturn.c:1: would change: TRACE0(1, app, 1, becomes TRACE0(2, app, 1,\n"
              "back\\\\slash\\\\n.c:1: would change: TRACE0(1, app, 1, becomes TRACE0(3, app, 1,\n"
              "x.c:1: would change\\nfake.c:1: would change: TRACE0(1, app, 1, becomes TRACE0(4, app, 1,\n"
              "trace\\n.tp: would be created\n" + advice);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(describe_tree(dir.path()), before);
}

// A checkout that need not hold its trace point file: a check of a clean
// clone passes where its sources are numbered right, tells that the file
// would be made, and fails as the run would where the file cannot be made.
TEST(Check, AMissingTracePointFileOnItsOwnIsNoChange) {
    struct Case {
        const char* what;
        void (*edit)(const TempDir& dir);
        std::vector<std::string> options;  // beside -check, before -f
        int status;
        std::string out;  // after the version line; '@/' a full path
        bool stable_too = true;  // the same under -stable
    };
    const Case cases[] = {
        {"a clean clone, numbered right", [](const TempDir& d) { ::unlink((d / "trace.tp").c_str()); }, {}, 0,
         "trace.tp: would be created\n"},
        {"a clean clone with a source that is not numbered right",
         [](const TempDir& d) {
             ::unlink((d / "trace.tp").c_str());
             write_file(d / "led.c", "void led(int on)\n{\n    TRACE1(7, led, 2, \"led %d\", on);\n}\n");
         },
         {},
         3,
         "led.c:3: would change: TRACE1(7, led, 2, becomes TRACE1(2, led, 2,\ntrace.tp: would be created\n" + advice,
         false},
        {"a stale trace point file", [](const TempDir& d) { write_file(d / "trace.tp", overflow + "1 0 app \"old\"\n"); },
         {},
         3,
         "trace.tp:2: would change: 1 0 app \"old\" becomes 1 0 app \"start\"\n" + advice, false},
        {"a trace point file in a folder that is not there", [](const TempDir&) {}, {"-o", "gone/trace.tp"}, 2,
         "kolvi: error in  - line - 0: cannot open trace point file @/gone/trace.tp\n" +
             reason("No such file or directory")},
        {"a trace point file in a folder that is a file", [](const TempDir&) {}, {"-o", "main.c/trace.tp"}, 2,
         "kolvi: error in  - line - 0: cannot open trace point file @/main.c/trace.tp\n" + reason("Not a directory")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* stable : {"", "-stable"}) {
            SCOPED_TRACE(stable);
            if (*stable != '\0' && !c.stable_too) continue;
            Checkout co;
            c.edit(co.dir);
            const std::string before = describe_tree(co.dir.path());
            std::vector<std::string> args = c.options;
            if (*stable != '\0') args.push_back(stable);
            args.insert(args.end(), {"-f", "main.c", "led.c"});
            std::vector<std::string> check_args = args;
            check_args.insert(check_args.begin(), "-check");
            const RunResult check = run(kolvi_program(), check_args, co.dir.path());
            std::string out = c.out;
            for (std::size_t at; (at = out.find("@/")) != std::string::npos;) {
                const std::size_t end = out.find_first_of(" \n", at);
                out.replace(at, end - at, shown_path(co.dir / out.substr(at + 2, end - at - 2)));
            }
            EXPECT_EQ(check.out, "kolvi: version 2.2.2\n" + out);
            EXPECT_EQ(check.status, c.status);
            EXPECT_EQ(describe_tree(co.dir.path()), before);
            // The run: stops the same way, or makes what the check told.
            const RunResult r = run(kolvi_program(), args, co.dir.path());
            if (c.status == 2) {
                EXPECT_EQ(r.out, check.out);
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(describe_tree(co.dir.path()), before);
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(exists(co.dir / "trace.tp"));
            const RunResult again = run(kolvi_program(), check_args, co.dir.path());
            EXPECT_EQ(again.out, "kolvi: version 2.2.2\n");
            EXPECT_EQ(again.status, 0);
        }
    }
}

// -check -v tells what a run tells, but of no file made or backed up; a
// check that finds changes ends with how to make them.
TEST(Check, VerboseTellsOfNoFileMade) {
    Checkout co;
    write_file(co.dir / "led.c", "void led(int on)\n{\n    TRACE1(7, led, 2, \"led %d\", on);\n}\n");
    const std::string before = describe_tree(co.dir.path());
    const RunResult r = run(kolvi_program(), {"-check", "-v", "-f", "main.c", "led.c"}, co.dir.path());
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\n"
                     "kolvi:  minlvl    0\n"
                     "kolvi:  maxlvl    999\n"
                     "kolvi:  leglvl    0\n"
                     "kolvi:  legcat    nil\n"
                     "kolvi:  categs    \n"
                     "kolvi:  modro     true\n"
                     "kolvi:  mfname    \n"
                     "kolvi:  tp-fname  trace.tp\n"
                     "kolvi:  src-fname main.c\n"
                     "kolvi:  src-fname led.c\n"
                     "kolvi: processing " + shown_path(co.dir / "main.c") + "\n"
                     "kolvi: processing " + shown_path(co.dir / "led.c") + "\n"
                     "led.c:3: would change: TRACE1(7, led, 2, becomes TRACE1(2, led, 2,\n"
                     "kolvi: 0 legacy trace points converted\n"
                     "       3 trace points active\n"
                     "       0 trace points inactive\n"
                     "       3 total trace points processed\n"
                     "\n" + advice);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(describe_tree(co.dir.path()), before);
    // A run with -v tells of the copies it makes.
    const RunResult made = run(kolvi_program(), {"-v", "-f", "main.c", "led.c"}, co.dir.path());
    EXPECT_NE(made.out.find("kolvi: backing up to " + shown_path(co.dir / "led.c.sav") + " \n"), std::string::npos)
        << made.out;
}

// The earlier edition has no check mode: a check never becomes a run.
TEST(Check, TheEarlierEditionRefusesIt) {
    for (const char* word : {"-check", "--check"}) {
        TempDir dir;
        write_file(dir / "a.c", "TRACE1(0, knl, 1, \"x\");\n");
        RunResult r = run(kolvi001_program(), {word, "-f", "a.c"}, dir.path());
        EXPECT_EQ(r.out, "kolvi: error - line - 0: " + std::string(word) + ": kolvi-0.0.1 has no check mode\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(list_dir(dir.path()), Names{"a.c"});
        EXPECT_EQ(read_file(dir / "a.c"), "TRACE1(0, knl, 1, \"x\");\n");
    }
}

}  // namespace
}  // namespace kolvi_test
