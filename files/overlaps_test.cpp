// Names that differ only in case, on a file system that may fold case: one
// entry there, two files here. The file system's answer comes through the
// file table (file_ops.may_fold_case), so that the folders of this test,
// which keep the two spellings apart, stand in for one that folds them.
// Each run is a whole run of the tool, in a child process of the test.
#include "files/overlaps.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/edition_222.h"
#include "cli/run.h"
#include "edition001/edition001.h"
#include "platform/fs.h"
#include "report/messages.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/library_run.h"

namespace kolvi {
namespace {

using Folder = kolvi_test::TempDir;
using kolvi_test::write_file;

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& n : {"a.c", "A.C", "a.c.sav", "A.C.SAV", "b.c", "b.c.sav", "trace.tp", "a.tmp", "A.TMP"})
        if (::access((folder + "/" + n).c_str(), F_OK) == 0) names.emplace_back(n);
    return names;
}

bool folds = false;  // what the stand-in file system answers
int asked = 0;       // how often it was asked

struct Outcome {
    std::string out;
    int status = -1;
    int asked = 0;
};

Outcome run_in(const Edition& edition, const Folder& folder, std::vector<std::string> args, bool may_fold) {
    const kolvi_test::ChildOutcome child = kolvi_test::run_in_child(folder.path(), [&] {
        folds = may_fold;
        file_ops.may_fold_case = [](const char*) {
            ++asked;
            return folds;
        };
        kolvi_test::before_fatal_exit = [] { std::printf("asked %d\n", asked); };
        const int status = kolvi_test::run_library(edition, args);
        std::printf("asked %d\n", asked);
        return status;
    });
    Outcome o;
    o.out = child.out;
    o.status = child.status;
    const std::size_t at = o.out.rfind("asked ");
    if (at != std::string::npos) {
        o.asked = std::atoi(o.out.c_str() + at + 6);
        o.out.erase(at);
    }
    return o;
}

TEST(Overlaps, NamesThatDifferOnlyInCaseAreOneWhereTheFileSystemMayFoldThem) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // made before the run, each with a trace point
        std::vector<std::string> args;
        bool may_fold;
        std::string message;  // "" : the run goes on (status 0)
        int asked;            // how often the file system is asked
    };
    const std::vector<Case> cases = {
        {"the trace point file as the save copy, both spellings there",
         {"a.c", "a.c.sav", "A.C.SAV"},
         {"-o", "A.C.SAV", "-f", "a.c"},
         true,
         "cannot write trace point file A.C.SAV over a.c",
         1},
        {"the same where the file system keeps them apart",
         {"a.c", "a.c.sav", "A.C.SAV"},
         {"-o", "A.C.SAV", "-f", "a.c"},
         false,
         "",
         1},
        {"neither spelling there yet: the trace point file would be made, then replaced",
         {"a.c"},
         {"-o", "A.C.SAV", "-f", "a.c"},
         true,
         "cannot write trace point file A.C.SAV over a.c",
         1},
        {"one spelling there and not the other: the file system tells them apart",
         {"a.c", "A.C.SAV"},
         {"-o", "A.C.SAV", "-f", "a.c"},
         true,
         "",
         1},
        {"a source named twice", {"a.c", "A.C"}, {"-f", "a.c", "A.C"}, true, "source A.C names the same file as a.c", 1},
        {"the trace point file as a temporary file",
         {"a.c"},
         {"-o", "A.TMP", "-f", "a.c"},
         true,
         "cannot write trace point file A.TMP over a.c",
         1},
        {"a source as another's save copy",
         {"a.c", "a.c.sav", "A.C.SAV"},
         {"-f", "A.C.SAV", "a.c"},
         true,
         "source A.C.SAV is the save copy of a.c",
         1},
        {"no two names that differ only in case: nothing asked", {"a.c", "b.c"}, {"-f", "a.c", "b.c"}, true, "", 0},
    };
    for (const Edition* edition : {&edition_222, &edition_001}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(edition == &edition_222 ? "kolvi: " : "kolvi-0.0.1: ") + c.what);
            Folder folder;
            for (const auto& f : c.files) write_file(folder / f, "TRACE0(0, knl, 1, \"" + f + "\");\n");
            const std::vector<std::string> before = names_in(folder.path());
            const Outcome o = run_in(*edition, folder, c.args, c.may_fold);
            EXPECT_EQ(o.asked, c.asked);
            if (c.message.empty()) {
                EXPECT_EQ(o.status, 0) << o.out;
                continue;
            }
            const std::string line = edition == &edition_222 ? "kolvi: version 2.2.2\nkolvi: error in  - line - 0: "
                                                             : "kolvi: error - line - 0: ";
            EXPECT_EQ(o.out, line + c.message + "\n");
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(names_in(folder.path()), before);  // nothing made
        }
    }
}

}  // namespace
}  // namespace kolvi
