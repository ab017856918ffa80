// Sources in a folder that users share: a sticky folder (mode 1777), where
// only the owner of a file or of the folder may rename it away or remove
// it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {

const std::string source = "TRACE1(0, knl, 1, \"new\");\n";

// A sticky folder `shared` in `dir` that everybody may write, holding a.c
// of the user `owner`.
std::string shared_folder_with_source(const TempDir& dir, unsigned owner) {
    set_mode(dir.path(), 0755);
    const std::string shared = dir / "shared";
    EXPECT_EQ(::mkdir(shared.c_str(), 0777), 0);
    set_mode(shared, 01777);
    write_file(shared + "/a.c", source);
    EXPECT_EQ(::chown((shared + "/a.c").c_str(), owner, owner), 0);
    return shared;
}

// Another user's source, which this user may write but not replace: the
// run stops naming the rename, and leaves no working file that this user
// could not remove (a second name of the other user's file would be one),
// so the next run stops the same way instead of on a leftover.
TEST(SharedFolder, AnotherUsersSourceStopsAtTheRenameAndLeavesNothingInTheWay) {
    SKIP_ON_WINDOWS("Unix users and folder bits");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: to make another user's file and run as a third user";
    TempDir dir;
    const std::string shared = shared_folder_with_source(dir, 4321);
    set_mode(shared + "/a.c", 0666);

    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        const RunResult r = run("/usr/bin/setpriv",
                                {"--reuid=4322", "--regid=4322", "--clear-groups", kolvi_program(), "-f", "a.c"}, shared);
        EXPECT_EQ(r.out, "kolvi: version 2.2.2\nkolvi: error in " + shared + "/a.c - line - 2: cannot rename " + shared +
                             "/a.tmp as " + shared + "/a.c\n" + reason("Operation not permitted"))
            << r.err;
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(shared + "/a.c"), source);
        EXPECT_EQ(list_dir(shared), (std::vector<std::string>{"a.c", "a.c.sav", "trace.tp"}));
        EXPECT_EQ(read_file(shared + "/a.c.sav"), source);
    }
}

// A user's own source in that folder: the user may remove its second name
// again, so the save copy is the earlier file itself, whoever owns the
// folder.
TEST(SharedFolder, ASourceOfOnesOwnKeepsItsEarlierFileAsTheSaveCopy) {
    SKIP_ON_WINDOWS("Unix users and folder bits");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: to run as a user who owns the source but not the folder";
    TempDir dir;
    const std::string shared = shared_folder_with_source(dir, 4322);
    const FileStamp before = stamp(shared + "/a.c");

    const RunResult r = run("/usr/bin/setpriv",
                            {"--reuid=4322", "--regid=4322", "--clear-groups", kolvi_program(), "-f", "a.c"}, shared);
    EXPECT_EQ(r.out, "kolvi: version 2.2.2\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(shared + "/a.c"), "TRACE1(1, knl, 1, \"new\");\n");
    EXPECT_EQ(read_file(shared + "/a.c.sav"), source);
    EXPECT_EQ(stamp(shared + "/a.c.sav").inode, before.inode);
    EXPECT_EQ(list_dir(shared), (std::vector<std::string>{"a.c", "a.c.sav", "trace.tp"}));
}

}  // namespace
}  // namespace kolvi_test
