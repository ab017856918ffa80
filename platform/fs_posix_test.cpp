// The system's file table where file systems differ: each way of making a
// file held (without a name, under a name of its own then linked or renamed
// to its name, or created under its name) gives the same file, held, and
// leaves no other name; a second name is refused where it could not be
// removed again.
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace kolvi {
namespace {

using kolvi_test::list_dir;
using Folder = kolvi_test::TempDir;
using Names = std::vector<std::string>;

TEST(FsPosix, CreateHeldEveryWayGivesTheNamedFileHeldAndNoOtherName) {
    struct Way {
        const char* what;
        CreateHeldWays ways;
    } const cases[] = {
        {"without a name, then named", {true, true, true, true}},
        {"without a name, then named through /proc", {true, true, true, false}},
        {"under a name of its own, then a second name", {false, true, true, true}},
        {"under a name of its own, then renamed without replacing", {false, false, true, true}},
        {"created under its name", {false, false, false, true}},
    };
    for (const Way& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        const std::string temp = folder / "a.tmp";
        create_held_ways = c.ways;
        const int fd = system_ops.create_held(temp.c_str(), 0640);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(list_dir(folder.path()), Names{"a.tmp"});
        EXPECT_EQ(system_ops.held(temp.c_str(), false), Holder::another_process);
        std::size_t written = 0;
        EXPECT_TRUE(system_ops.write(fd, "text", 4, written));
        struct stat st;
        ASSERT_EQ(::stat(temp.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 4);

        // The name is taken: refused, and nothing else is left behind.
        errno = 0;
        EXPECT_EQ(system_ops.create_held(temp.c_str(), 0640), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(list_dir(folder.path()), Names{"a.tmp"});

        ::close(fd);
        EXPECT_EQ(system_ops.held(temp.c_str(), false), Holder::nobody);
        create_held_ways = CreateHeldWays{};
    }
}

// A second name in a sticky folder that is not this process's, for a file
// not its own, could not be removed again without the right to remove
// others' files: it is refused, and the caller copies instead. A file of
// its own it may name there.
TEST(FsPosix, ASecondNameIsRefusedWhereItCouldNotBeRemovedAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of another user";
    Folder folder;
    const std::string sticky = folder / "sticky";
    ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::chmod((folder / "").c_str(), 0755), 0);
    const std::string source = sticky + "/a.c";
    const int made = ::open(source.c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(made, 0);
    ::close(made);
    ASSERT_EQ(::chown(source.c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(source.c_str(), 0666), 0);

    // In a child that is another user without the right to remove others'
    // files, the second name of `file` (its own: 4322's); what link
    // answered comes back as the exit status.
    auto link_as_other_user = [&](const std::string& file) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(4322) != 0 || ::setuid(4322) != 0) ::_exit(100);
            const int fd = ::open(file.c_str(), O_RDONLY);
            FileInfo info;
            if (fd < 0 || !system_ops.info(fd, info)) ::_exit(101);
            if (system_ops.link(fd, info, file.c_str(), (file + ".sa~").c_str())) ::_exit(0);
            ::_exit(errno == EPERM ? 1 : 102);
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    };
    const int answer = link_as_other_user(source);
    if (answer == 100) GTEST_SKIP() << "cannot become another user (setuid)";
    EXPECT_EQ(answer, 1);
    struct stat st;
    EXPECT_NE(::lstat((sticky + "/a.c.sa~").c_str(), &st), 0);

    const std::string own = sticky + "/own.c";
    const int own_fd = ::open(own.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(own_fd, 0);
    ::close(own_fd);
    ASSERT_EQ(::chown(own.c_str(), 4322, 4322), 0);
    EXPECT_EQ(link_as_other_user(own), 0);
    EXPECT_EQ(::lstat((own + ".sa~").c_str(), &st), 0);

    // Root may remove anybody's file: it links.
    const int fd = ::open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FileInfo info;
    ASSERT_TRUE(system_ops.info(fd, info));
    EXPECT_TRUE(system_ops.link(fd, info, source.c_str(), (sticky + "/a.c.sa~").c_str())) << std::strerror(errno);
    ::close(fd);
}

// A run names files by the folders it holds open, past the first ones by
// their whole paths. Each call gives what the whole path would: a source
// opened, given a second name (by its descriptor, in the second round by
// the name /proc shows for it), replaced by a file made without a name, the
// second name removed. A folder removed and made again at the same path is
// found again once the next run forgets the folders held before it.
TEST(FsPosix, NamesInFoldersHeldOpenLeadWhereTheirWholePathsLead) {
    forget_open_folders();
    Folder folder;
    std::vector<std::string> folders;
    for (int i = 0; i < 70; ++i) {  // more than a run holds
        std::string name = "d";  // appended: g++ 12 at -O3 warns falsely of `+` here
        name += std::to_string(i);
        folders.push_back(folder / name);
        ASSERT_EQ(::mkdir(folders.back().c_str(), 0755), 0);
        kolvi_test::write_file(folders.back() + "/a.c", "old");
    }
    for (int round = 0; round < 2; ++round) {  // the second through folders already held
        create_held_ways.by_descriptor = round == 0;
        for (const std::string& dir : folders) {
            SCOPED_TRACE(dir + ", round " + std::to_string(round));
            const std::string a = dir + "/a.c", saved = dir + "/a.c.sa~", temp = dir + "/a.tmp";
            FileInfo info;
            ASSERT_TRUE(system_ops.lookup(a.c_str(), false, info));
            ASSERT_EQ(info.kind, FileInfo::regular);
            const int fd = system_ops.open(a.c_str(), OpenFor::reading_source, 0);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            EXPECT_TRUE(system_ops.link(fd, info, a.c_str(), saved.c_str())) << std::strerror(errno);
            const int made = system_ops.create_unnamed(temp.c_str(), 0644);
            ASSERT_GE(made, 0) << std::strerror(errno);
            std::size_t written = 0;
            EXPECT_TRUE(system_ops.write(made, "new", 3, written));
            EXPECT_TRUE(system_ops.name_held(made, temp.c_str())) << std::strerror(errno);
            EXPECT_TRUE(system_ops.rename(temp.c_str(), a.c_str())) << std::strerror(errno);
            EXPECT_EQ(kolvi_test::read_file(saved), round == 0 ? "old" : "new");
            EXPECT_TRUE(system_ops.remove(saved.c_str())) << std::strerror(errno);
            ::close(made);
            ::close(fd);
            EXPECT_EQ(list_dir(dir), Names{"a.c"});
            EXPECT_EQ(kolvi_test::read_file(a), "new");
        }
    }
    create_held_ways = CreateHeldWays{};

    // d0 is held open; removed and made again, it is the new one that the
    // next run finds.
    ASSERT_EQ(::unlink((folders[0] + "/a.c").c_str()), 0);
    ASSERT_EQ(::rmdir(folders[0].c_str()), 0);
    ASSERT_EQ(::mkdir(folders[0].c_str(), 0755), 0);
    kolvi_test::write_file(folders[0] + "/a.c", "made again");
    forget_open_folders();
    FileInfo info;
    ASSERT_TRUE(system_ops.lookup((folders[0] + "/a.c").c_str(), false, info));
    EXPECT_EQ(info.kind, FileInfo::regular);
    EXPECT_EQ(info.size, 10);
}

}  // namespace
}  // namespace kolvi
