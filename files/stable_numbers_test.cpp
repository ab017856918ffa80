// A stable run whose source changes while it runs: before anything is
// written the run plans again from the history (three times at most); once
// the trace point file is replaced, the run stops at that source.
#include "files/stable_numbers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "cli/edition_222.h"
#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/library_run.h"

namespace kolvi {
namespace {

const std::string a_c = "void a(void)\n{\n    TRACE0(0, app, 1, \"a\");\n}\n";
const std::string b_c = "void b(void)\n{\n    TRACE0(0, app, 1, \"b\");\n}\n";
const std::string appended = "void c(void) { TRACE0(0, app, 1, \"c\"); }\n";
const std::string* appending = &appended;  // what the other program appends

// b.c is appended to as the run takes its lock on it for the `first`th time
// and every time after it up to the `last`th.
ino_t b_inode = 0;
int locks_of_b = 0, first = 0, last = 0;
LockAnswer (*system_lock)(int, LockFor, bool) = nullptr;

LockAnswer lock_then_append(int fd, LockFor how, bool wait) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_ino == b_inode) {
        ++locks_of_b;
        if (locks_of_b >= first && locks_of_b <= last) {
            const int w = ::open("b.c", O_WRONLY | O_APPEND);
            if (w < 0 ||
                ::write(w, appending->data(), appending->size()) != static_cast<ssize_t>(appending->size()))
                std::abort();
            ::close(w);
        }
    }
    return system_lock(fd, how, wait);
}

// Runs the library in a child over the sources in `dir`, b.c appended to
// with `text` as the run takes its lock on it for the `from`th to the
// `to`th time; `then` runs in the child first.
kolvi_test::ChildOutcome run_while_b_changes(const kolvi_test::TempDir& dir, int from, int to, const std::string& text,
                                             const std::vector<std::string>& args,
                                             const std::function<void()>& then = {}) {
    return kolvi_test::run_in_child(dir.path(), [&] {
        struct stat st;
        if (::stat("b.c", &st) != 0) std::abort();
        b_inode = st.st_ino;
        first = from;
        last = to;
        appending = &text;
        system_lock = file_ops.lock;
        file_ops.lock = lock_then_append;
        if (then) then();
        return kolvi_test::run_library(edition_222, args);
    });
}

TEST(StableNumbers, ASourceThatChangesIsPlannedAgainUntilAnythingIsWritten) {
    const std::string records = "0 0 sys \"<-- TRACE FIFO OVERFLOW\"\n";
    const struct {
        const char* what;
        int first, last;  // the locks of b.c at which it changes: survey, plan, commit, survey, ...
        int status;
        std::string out_end, a, b, tp;
        bool b_saved;
    } cases[] = {
        {"changed between its survey and its plan: planned again", 2, 2, 0, "version 2.2.2\n",
         "void a(void)\n{\n    TRACE0(1, app, 1, \"a\");\n}\n",
         "void b(void)\n{\n    TRACE0(2, app, 1, \"b\");\n}\nvoid c(void) { TRACE0(3, app, 1, \"c\"); }\n",
         records + "1 0 app \"a\"\n2 0 app \"b\"\n3 0 app \"c\"\n", true},
        {"changed at every plan: stops after three, nothing written", 2, 99, 2,
         "b.c - line - 1: source changed during the run\n", a_c, "", "", false},
        {"changed after the trace point file is written: stops at that source", 3, 3, 2,
         "b.c - line - 1: source changed during the run\n", "void a(void)\n{\n    TRACE0(1, app, 1, \"a\");\n}\n",
         b_c + appended, records + "1 0 app \"a\"\n2 0 app \"b\"\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kolvi_test::TempDir dir;
        kolvi_test::write_file(dir / "a.c", a_c);
        kolvi_test::write_file(dir / "b.c", b_c);
        const kolvi_test::ChildOutcome o =
            run_while_b_changes(dir, c.first, c.last, appended, {"-stable", "-f", "a.c", "b.c"});
        EXPECT_EQ(o.status, c.status) << o.out;
        ASSERT_GE(o.out.size(), c.out_end.size()) << o.out;
        EXPECT_EQ(o.out.substr(o.out.size() - c.out_end.size()), c.out_end);
        if (c.b.empty()) {
            // Nothing written but what the other program appended.
            EXPECT_EQ(kolvi_test::read_text(dir / "a.c"), a_c);
            EXPECT_FALSE(kolvi_test::exists(dir / "trace.tp"));
            EXPECT_FALSE(kolvi_test::exists(dir / "a.c.sav"));
            EXPECT_FALSE(kolvi_test::exists(dir / "b.c.sav"));
            continue;
        }
        EXPECT_EQ(kolvi_test::read_text(dir / "a.c"), c.a);
        EXPECT_EQ(kolvi_test::read_text(dir / "b.c"), c.b);
        EXPECT_EQ(kolvi_test::read_text(dir / "trace.tp"), c.tp);
        EXPECT_EQ(kolvi_test::exists(dir / "b.c.sav"), c.b_saved);
        EXPECT_FALSE(kolvi_test::has_temp_file(dir.path()));
    }
}

// The warnings told are those of the text finally planned, each once and
// in source order, however often a changed source had the run survey every
// source again; a check, which plans once, tells those of its survey.
// Standard error, which the child shares, goes to a file meanwhile.
TEST(StableNumbers, WarningsAreThoseOfTheTextFinallyPlanned) {
    const std::string a_text = "TRACE0(0, app, 0x1, \"a\");\n";
    const std::string b_text = "TRACE0(0, app, 1, \"b\" /* x */ \"y\");\n";
    const std::string more = "TRACE0(0, app, LVL, \"c\");\n";
    const std::string a_warning = "kolvi: warning: a.c:1: level 0x1 is no decimal number: it is read as 0\n";
    const std::string b_warning =
        "kolvi: warning: b.c:1: format string \"b\" is followed by another string literal: the record keeps the first\n";
    // The warnings of `n` appended lines.
    const auto more_warnings = [](int n) {
        std::string told;
        for (int line = 2; line < n + 2; ++line) {
            told += "kolvi: warning: b.c:";
            told += std::to_string(line);
            told += ": level LVL is no decimal number: it is read as 0\n";
        }
        return told;
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        int first, last;  // the locks of b.c at which it changes
        int status;
        std::string err;
    } cases[] = {
        {"unchanged", {"-stable"}, 0, 0, 0, a_warning + b_warning},
        // Locks of b.c: survey, plan, (commit); survey, plan, ...
        {"changed before its plan: surveyed again", {"-stable"}, 2, 2, 0, a_warning + b_warning + more_warnings(1)},
        {"changed at two surveys and a plan", {"-stable"}, 2, 4, 0, a_warning + b_warning + more_warnings(3)},
        {"changed at every lock: stops", {"-stable"}, 2, 99, 2, a_warning + b_warning + more_warnings(4)},
        {"strict: the first of the final text", {"-stable", "-strict"}, 2, 2, 2, a_warning + b_warning + more_warnings(1)},
        {"a check stops at the change", {"-stable", "-check"}, 2, 2, 2, a_warning + b_warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kolvi_test::TempDir dir;
        kolvi_test::write_file(dir / "a.c", a_text);
        kolvi_test::write_file(dir / "b.c", b_text);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-f", "a.c", "b.c"});
        const kolvi_test::ChildOutcome o = run_while_b_changes(dir, c.first, c.last, more, args, [] {
            const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || ::dup2(err, 2) < 0) std::abort();
            ::close(err);
        });
        EXPECT_EQ(o.status, c.status) << o.out;
        EXPECT_EQ(kolvi_test::read_text(dir / "err.txt"), c.err);
    }
}

}  // namespace
}  // namespace kolvi
