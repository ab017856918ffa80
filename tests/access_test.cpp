// Who may read and write a changed source and its save copy: everything
// that grants access to the source is carried over to the new file that
// takes its place and to a copied save copy (the bits, owner and group, the
// access ACL, the user's extended attributes), never a folder's default
// ACL, and never more access than the source had, also where the run may
// not give the new file the source's owner or group.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {

using Names = std::vector<std::string>;

const std::string before = "int a;\n  TRACE2(0, knl, 1, \"a %d\", a);\n";
const std::string after = "int a;\n  TRACE2(1, knl, 1, \"a %d\", a);\n";

struct ToolResult {
    int status = -1;  // 127: the tool is not there
    std::string out;
};

// Runs a tool of the system (found on PATH) in `cwd`, its standard output
// kept, its standard error dropped.
ToolResult tool(const Names& args, const std::string& cwd) {
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        if (FILE* null = std::fopen("/dev/null", "w")) ::dup2(::fileno(null), 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ToolResult r;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// What getfacl shows of a file: its entries, by number, without the
// header that names the file.
std::string acl_of(const std::string& path) {
    return tool({"getfacl", "--omit-header", "--numeric", path}, "/").out;
}

void set_acl(const std::string& path, const std::string& entries, bool default_acl = false) {
    if (entries.empty()) return;
    Names args{"setfacl"};
    if (default_acl) args.push_back("-d");
    args.insert(args.end(), {"-m", entries, path});
    ASSERT_EQ(tool(args, "/").status, 0) << "setfacl " << entries << " " << path;
}

// Why ACLs cannot be tried here, or "" where they can.
std::string why_no_acls(const TempDir& dir) {
    write_file(dir / "probe", "");
    const ToolResult r = tool({"setfacl", "-m", "u:4321:r", dir / "probe"}, "/");
    ::unlink((dir / "probe").c_str());
    if (r.status == 127) return "setfacl is not installed (Debian package acl)";
    if (r.status != 0) return "the file system of the temporary folder keeps no ACLs";
    return "";
}

std::string user_attribute(const std::string& path) {
    char value[64];
    const ssize_t n = ::getxattr(path.c_str(), "user.kolvi-test", value, sizeof value);
    return n < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(n));
}

struct Owner {
    unsigned uid, gid, mode;
};
Owner owner_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, 0, 0};
    return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

// The rewritten source and a copied save copy (made by a copy: the source
// has a second name, or the edition copies) show the source's ACL, and
// nothing of the folder's default ACL; a user attribute goes with them.
TEST(Access, AclAndUserAttributesCarriedOverFolderDefaultsNever) {
    SKIP_ON_WINDOWS("POSIX ACLs and extended attributes");
    {
        TempDir probe;
        const std::string why = why_no_acls(probe);
        if (!why.empty()) GTEST_SKIP() << why;
    }
    struct Case {
        const char* what;
        unsigned mode;
        const char* acl;             // the source's entries, setfacl -m
        const char* folder_default;  // the folder's default ACL, setfacl -d -m
    } cases[] = {
        {"a named user and a mask wider than the group entry", 0640, "u:4321:rw,g::r,m::rw", ""},
        {"a group entry without access", 0640, "u:4321:rw,g::---,m::rw", ""},
        {"a named group, nothing for others", 0600, "g:4322:r,m::r", ""},
        {"no ACL in a folder whose default takes bits away", 0644, "", "u::rw,g::r,o::-"},
        {"no ACL in a folder whose default names a user", 0644, "", "u:4321:rwx"},
        {"an ACL in a folder with a default of its own", 0640, "u:4321:r", "u:4323:rwx,g::rwx,o::rwx"},
    };
    for (const Program& p : both_programs()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.what);
            TempDir dir;
            const std::string folder = dir / "src";
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            set_acl(folder, c.folder_default, true);
            const std::string source = folder + "/a.c";
            write_file(source, before);
            ASSERT_EQ(tool({"setfacl", "-b", source}, "/").status, 0);  // nothing handed down
            set_mode(source, c.mode);
            set_acl(source, c.acl);
            // Where the file system keeps no user attributes, the rest is tried.
            const bool has_user_attributes = ::setxattr(source.c_str(), "user.kolvi-test", "kept", 4, 0) == 0;
            ASSERT_TRUE(has_user_attributes || errno == ENOTSUP) << std::strerror(errno);
            ASSERT_EQ(::link(source.c_str(), (folder + "/b.c").c_str()), 0);
            const std::string acl = acl_of(source);
            const unsigned mode = owner_of(source).mode;  // the group bits are the mask's

            RunResult r = run(p.path, {"-f", "src/a.c"}, dir.path());
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(source), after);
            EXPECT_EQ(read_file(source + ".sav"), before);
            EXPECT_EQ(owner_of(source).mode, mode);
            EXPECT_EQ(owner_of(source + ".sav").mode, mode | 0200u);
            EXPECT_EQ(acl_of(source), acl);
            EXPECT_EQ(acl_of(source + ".sav"), acl);  // every case's owner may write already
            if (has_user_attributes) {
                EXPECT_EQ(user_attribute(source), "kept");
                EXPECT_EQ(user_attribute(source + ".sav"), "kept");
            }
        }
    }
}

// A run by a user who may not give the new files the source's owner: the
// group is kept where the user may set it alone; where not, the group the
// files get instead is granted nothing (the named entries of an ACL stay
// as they were, for the same users and groups).
TEST(Access, AnotherUsersRunKeepsTheGroupOrGrantsItNothing) {
    SKIP_ON_WINDOWS("users, groups and ACLs of the POSIX kind");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the programs as a second user and group";
    if (tool({"setpriv", "--version"}, "/").status != 0) GTEST_SKIP() << "setpriv is not installed";
    TempDir probe;
    const std::string why = why_no_acls(probe);
    constexpr unsigned user = 4321, own_group = 4321, source_group = 2000;
    struct Case {
        const char* what;
        bool in_source_group;  // the user is a member of the source's group
        unsigned mode;
        const char* acl;
        unsigned group, new_mode;  // what the rewritten source has
        const char* new_acl;       // its getfacl output, or "" where it has none
    } cases[] = {
        {"group may be set", true, 0660, "", source_group, 0660, ""},
        {"group may not be set", false, 0664, "", own_group, 0604, ""},
        {"group may be set, with an ACL", true, 0660, "u:5555:r,g::rw,m::rw", source_group, 0660,
         "user::rw-\nuser:5555:r--\ngroup::rw-\nmask::rw-\nother::---\n\n"},
        {"group may not be set, with an ACL", false, 0664, "u:5555:r,g::rw,m::rw", own_group, 0664,
         "user::rw-\nuser:5555:r--\ngroup::---\nmask::rw-\nother::r--\n\n"},
    };
    for (const Program& p : both_programs()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.what);
            if (*c.acl != '\0' && !why.empty()) {
                std::printf("skipped: %s\n", why.c_str());
                continue;
            }
            TempDir dir;
            // The folder is the user's; the source is root's.
            ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
            const std::string folder = dir / "w";
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            ASSERT_EQ(::chown(folder.c_str(), user, own_group), 0);
            const std::string source = folder + "/a.c";
            write_file(source, before);
            ASSERT_EQ(::chown(source.c_str(), 0, source_group), 0);
            set_mode(source, c.mode);
            set_acl(source, c.acl);
            const std::string groups = c.in_source_group ? "--groups=" + std::to_string(source_group) : "--clear-groups";
            RunResult r = run("/usr/bin/setpriv",
                              {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(own_group), groups,
                               p.path, "-f", "a.c"},
                              folder);
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(source), after);
            EXPECT_EQ(read_file(source + ".sav"), before);
            const Owner o = owner_of(source);
            EXPECT_EQ(o.uid, user);
            EXPECT_EQ(o.gid, c.group);
            EXPECT_EQ(o.mode, c.new_mode);
            if (*c.acl != '\0') {
                EXPECT_EQ(acl_of(source), c.new_acl);
            }
            // The save copy: the old file itself where the user may link it
            // (root's, its group kept), else a copy under the same rules.
            const Owner s = owner_of(source + ".sav");
            if (s.uid == user) {
                EXPECT_EQ(s.gid, c.group);
                EXPECT_EQ(s.mode, c.new_mode | 0200u);
            } else {
                EXPECT_EQ(s.gid, source_group);
            }
        }
    }
}

// The rewritten source keeps its group, the run's own, whatever group a
// file made in its folder gets: the folder's, where the folder hands it
// down, or the run's.
TEST(Access, TheSourceKeepsItsGroupWhateverItsFolderHandsDown) {
    SKIP_ON_WINDOWS("groups of the POSIX kind");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the folder another group";
    constexpr unsigned folder_group = 3000;
    const unsigned source_group = ::getegid();
    const struct {
        const char* what;
        unsigned folder_mode;
    } cases[] = {
        {"a folder that hands its group down", 02755},
        {"a folder of another group", 0755},
    };
    for (const Program& p : both_programs()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.what);
            TempDir dir;
            const std::string folder = dir / "w";
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            ASSERT_EQ(::chown(folder.c_str(), 0, folder_group), 0);
            ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
            const std::string source = folder + "/a.c";
            write_file(source, before);
            ASSERT_EQ(::chown(source.c_str(), 0, source_group), 0);
            set_mode(source, 0640);
            RunResult r = run(p.path, {"-f", "a.c"}, folder);
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(source), after);
            const Owner o = owner_of(source);
            EXPECT_EQ(o.gid, source_group);
            EXPECT_EQ(o.mode, 0640u);
            EXPECT_EQ(owner_of(source + ".sav").gid, source_group);
        }
    }
}

}  // namespace
}  // namespace kolvi_test
