// Failures of the file work that the system will not produce on demand (a
// rename refused, permissions that cannot be set, a disk that fills in the
// middle of a write), reached by pointing one entry of the file table at a
// failing version. Each run is a whole run of the tool, in a child process
// of the test, so that it ends the way the program ends.
#include "files/source_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/edition_222.h"
#include "cli/settings.h"
#include "cli/run.h"
#include "edition001/edition001.h"
#include "platform/fs.h"
#include "report/messages.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/library_run.h"

namespace kolvi {
namespace {

// ---- a fresh folder, and its files ----

using Folder = kolvi_test::TempDir;
using kolvi_test::exists;
using kolvi_test::read_text;
using kolvi_test::write_file;

// ---- the failing entries ----

struct Fault {
    enum Op {
        none, open, create, rename, make_writable, set_permissions, copy, read, write, lock,
        interrupt,  // SIGINT before the file of that name is made (opened for writing, created, linked)
        swap,       // the name replaced by a link to another file before the copy command writes it
        write_open, // an existing file of that name may not be opened for writing (nor be written)
    } op = none;
    const char* path = "";  // the call fails for a path (or a file opened by a path) that ends so
    int error = EACCES;
    bool no_links = false;  // a file system without second names: link fails
    // NFS's rule: an exclusive lock only on a descriptor open for writing
    // (else EBADF).
    bool locks_need_writing = false;
    bool no_inodes = false;  // every new file fails with ENOSPC
};

Fault fault;
std::map<int, std::string> opened;  // what each descriptor was opened on
std::map<int, bool> opened_writing;  // whether it was opened for writing
int changes = 0;                    // the calls that changed a file
int write_opens = 0;                // the files opened (or made) for writing
std::string locked;                 // the files locked exclusively, in order

// Another program that writes a.c without taking a lock, at a moment the
// test picks: as the run reads the source's second buffer; once it has
// read all of it, as its temporary file is made (before the text is
// written to it); or as the rewritten text gets its permissions (the last
// step before the rename).
struct Change {
    enum How {
        none,
        cut_to_offset,      // the file ends where the run reads next
        drop_tail,          // its last 640 bytes go
        append,             // a line more at its end
        replace,            // a new file renamed onto its name
        touch,              // its modification time a second later, the bytes as they were
        rewrite_keep_time,  // a byte changed in place, the modification time put back
    } how = none;
    enum When { second_read, temp_file_made, before_rename } when = second_read;
    bool every_read = false;  // else during the first read only
};
Change change;
int source_reads = 0;     // the times the run opened a.c to read it
int reads_of_source = 0;  // read_at calls on it since



bool hit(Fault::Op op, std::string_view path) {
    const std::string_view end = fault.path;
    return fault.op == op && path.size() >= end.size() && path.substr(path.size() - end.size()) == end;
}
bool hit_fd(Fault::Op op, int fd) { return opened.count(fd) != 0 && hit(op, opened[fd]); }

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}
bool opened_as(int fd, std::string_view end) { return opened.count(fd) != 0 && ends_with(opened[fd], end); }

const std::string appended_line = "  TRACE1(0, knl, 1, \"appended\");\n";
const std::string replacing_text = "int b;\n  TRACE1(0, knl, 2, \"new file\");\n";

// The change, made in the run's folder (its current one) by the calls of
// another program. `offset`: where the run reads next.
void change_source(long long offset) {
    if (change.how == Change::none || (!change.every_read && source_reads > 1)) return;
    struct stat st;
    if (::stat("a.c", &st) != 0) std::abort();
    bool done = true;
    switch (change.how) {
    case Change::none: break;
    case Change::cut_to_offset: done = ::truncate("a.c", offset) == 0; break;
    case Change::drop_tail: done = ::truncate("a.c", st.st_size - 640) == 0; break;
    case Change::append: {
        const int fd = ::open("a.c", O_WRONLY | O_APPEND);
        done = fd >= 0 && ::write(fd, appended_line.data(), appended_line.size()) ==
                              static_cast<ssize_t>(appended_line.size());
        if (fd >= 0) ::close(fd);
        break;
    }
    case Change::replace: {
        const int fd = ::open("a.c.new", O_WRONLY | O_CREAT | O_EXCL, 0644);
        done = fd >= 0 && ::write(fd, replacing_text.data(), replacing_text.size()) ==
                              static_cast<ssize_t>(replacing_text.size());
        if (fd >= 0) ::close(fd);
        done = done && ::rename("a.c.new", "a.c") == 0;
        break;
    }
    case Change::touch: {
        const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
        done = ::utimensat(AT_FDCWD, "a.c", times, 0) == 0;
        break;
    }
    case Change::rewrite_keep_time: {
        char byte = 0;
        const int fd = ::open("a.c", O_RDWR);
        done = fd >= 0 && ::pread(fd, &byte, 1, 3) == 1;
        byte = byte == 'x' ? 'y' : 'x';
        done = done && ::pwrite(fd, &byte, 1, 3) == 1;
        if (fd >= 0) ::close(fd);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        done = done && ::utimensat(AT_FDCWD, "a.c", times, 0) == 0;
        break;
    }
    }
    if (!done) std::abort();
}

// An interruption that comes as the call that made the file returns (the
// system delivers signals then), before the run knows what it made.
void interrupt_at(std::string_view path) {
    if (hit(Fault::interrupt, path)) ::raise(SIGINT);
}

bool fail() {
    errno = fault.error;
    return false;
}

int failing_open(const char* path, OpenFor how, unsigned mode) {
    if (hit(Fault::open, path)) return fail(), -1;
    const bool writing = how != OpenFor::reading && how != OpenFor::reading_source;
    if (how == OpenFor::reading_source && ends_with(path, "/a.c")) {
        ++source_reads;
        reads_of_source = 0;
    }
    const bool creating = how == OpenFor::creating || how == OpenFor::creating_shared;
    if (writing && !creating && hit(Fault::write_open, path)) return fail(), -1;
    if (creating && fault.no_inodes) {
        errno = ENOSPC;
        return -1;
    }
    if (writing) ++write_opens;
    if (writing) {
        FileInfo there;
        if (how == OpenFor::creating || how == OpenFor::creating_shared || !system_ops.lookup(path, false, there) ||
            there.kind == FileInfo::missing)
            ++changes;
    }
    int fd = system_ops.open(path, how, mode);
    if (fd >= 0) opened[fd] = path;
    if (fd >= 0) opened_writing[fd] = writing;
    if (writing) interrupt_at(path);
    return fd;
}
int failing_create_held(const char* path, unsigned mode) {
    if (hit(Fault::create, path)) return fail(), -1;
    if (fault.no_inodes) {
        errno = ENOSPC;
        return -1;
    }
    ++changes;
    ++write_opens;
    if (change.when == Change::temp_file_made && ends_with(path, "/a.tmp")) {
        struct stat st;
        if (::stat("a.c", &st) != 0) std::abort();
        change_source(st.st_size - 50);  // a cut falls inside the last line's trace point
    }
    int fd = system_ops.create_held(path, mode);
    if (fd >= 0) opened[fd] = path;
    interrupt_at(path);
    return fd;
}
bool failing_link(int fd, const FileInfo& file, const char* path, const char* to) {
    ++changes;
    if (fault.no_links) {
        errno = EPERM;
        return false;
    }
    const bool linked = system_ops.link(fd, file, path, to);
    interrupt_at(to);
    return linked;
}
bool failing_rename(const char* from, const char* to) {
    ++changes;
    return hit(Fault::rename, to) ? fail() : system_ops.rename(from, to);
}
bool failing_make_writable(const char* path) {
    ++changes;
    return hit(Fault::make_writable, path) ? fail() : system_ops.make_writable(path);
}
bool failing_set_permissions(int fd, const FileInfo& like, int like_fd) {
    ++changes;
    if (change.when == Change::before_rename && opened_as(fd, "/a.tmp")) change_source(0);
    return hit_fd(Fault::set_permissions, fd) ? fail() : system_ops.set_permissions(fd, like, like_fd);
}
bool failing_copy(int from, long long offset, int to, long long count) {
    ++changes;
    return hit_fd(Fault::copy, to) ? fail() : system_ops.copy(from, offset, to, count);
}
bool failing_remove(const char* path) {
    ++changes;
    return system_ops.remove(path);
}
bool failing_truncate(int fd, long long length) {
    ++changes;
    return system_ops.truncate(fd, length);
}
// The copy command fails without a reason of its own. Or, while it is
// about to write, somebody puts a link to another file at its name.
bool failing_copy_by_command(const char* from, int from_fd, const char* to, int to_fd) {
    ++changes;
    if (hit(Fault::swap, to)) {
        ::unlink(to);
        if (::symlink("victim.txt", to) != 0) std::abort();
    } else if (hit(Fault::copy, to)) {
        errno = 0;
        return false;
    }
    return system_ops.copy_by_command(from, from_fd, to, to_fd);
}
bool failing_read(int fd, void* buf, std::size_t want, std::size_t& got) {
    return hit_fd(Fault::read, fd) ? fail() : system_ops.read(fd, buf, want, got);
}
bool failing_read_at(int fd, void* buf, std::size_t want, long long offset, std::size_t& got) {
    if (change.when == Change::second_read && opened_as(fd, "/a.c") && ++reads_of_source == 2) change_source(offset);
    return hit_fd(Fault::read, fd) ? fail() : system_ops.read_at(fd, buf, want, offset, got);
}
// A disk that fills in the middle of a write: half of it reaches the file.
bool failing_write(int fd, const void* data, std::size_t n, std::size_t& written) {
    ++changes;
    if (!hit_fd(Fault::write, fd)) return system_ops.write(fd, data, n, written);
    system_ops.write(fd, data, n / 2, written);
    return fail();
}
LockAnswer failing_lock(int fd, LockFor how, bool wait) {
    if (hit_fd(Fault::lock, fd)) return fail(), LockAnswer::failed;
    if (how == LockFor::writing && fault.locks_need_writing && !opened_writing[fd]) {
        errno = EBADF;
        return LockAnswer::failed;
    }
    const LockAnswer answer = system_ops.lock(fd, how, wait);
    if (answer == LockAnswer::taken && how == LockFor::writing) {
        const std::string& name = opened[fd];
        locked += " " + name.substr(name.rfind('/') + 1);
    }
    return answer;
}
bool failing_may_write(const char* path) {
    return hit(Fault::write_open, path) ? fail() : system_ops.may_write(path);
}

using Outcome = kolvi_test::ChildOutcome;

// One run of the tool over `args` in `folder`, with `f` in place.
// With `count_changes`, the outcome's out ends with "opened for writing <n>,
// locked <files>" and "changes <n>": the files opened or made for writing,
// those locked exclusively, and the calls that changed a file, in a run
// that completed.
Outcome run_with(const Edition& edition, const Folder& folder, std::vector<std::string> args, const Fault& f,
                 bool count_changes = false) {
    return kolvi_test::run_in_child(folder.path(), [&] {
        fault = f;
        // Signals as a terminal's foreground job gets them.
        ::signal(SIGINT, SIG_DFL);
        file_ops.open = failing_open;
        file_ops.remove = failing_remove;
        file_ops.truncate = failing_truncate;
        file_ops.create_held = failing_create_held;
        file_ops.link = failing_link;
        file_ops.rename = failing_rename;
        file_ops.make_writable = failing_make_writable;
        file_ops.set_permissions = failing_set_permissions;
        file_ops.copy = failing_copy;
        file_ops.copy_by_command = failing_copy_by_command;
        file_ops.read = failing_read;
        file_ops.read_at = failing_read_at;
        file_ops.write = failing_write;
        file_ops.lock = failing_lock;
        file_ops.may_write = failing_may_write;
        const int status = kolvi_test::run_library(edition, args);
        if (count_changes) std::printf("opened for writing %d, locked%s\nchanges %d\n", write_opens, locked.c_str(), changes);
        return status;
    });
}

// ---- the cases ----

const std::string overflow = "0 0 sys \"<-- TRACE FIFO OVERFLOW\"\n";
const std::string source = "int a;\n  TRACE2(0, knl, 1, \"a %d\", a);\n";
const std::string rewritten = "int a;\n  TRACE2(1, knl, 1, \"a %d\", a);\n";
const std::string earlier_save = "an earlier save copy\n";
const std::string record = "1 2 knl \"a %d\"\n";

// What a failed pass over a.c leaves of the source's files.
struct Left {
    std::string save;  // a.c.sav
    bool temp;         // a.tmp, holding the rewritten text
    std::string records;
};

struct Case {
    const char* what;
    Fault fault;
    bool read_only_source = false;
    bool read_only_save = false;
    int line;             // where the scanner was
    std::string message;  // '@' stands for the folder
    std::string reason;   // the reason line's text, or empty for none
    Left left;            // edition 2.2.2
    Left left_001;        // edition 0.0.1
    std::string message_001 = "";  // when it differs
    bool reason_001 = true;        // edition 0.0.1 gives the reason too
};

std::string fill(std::string text, const Folder& folder) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, folder.path());
    return text;
}

TEST(SourceFile, EachLeavesTheSourceAndItsSaveCopyAsPromised) {
    const Case cases[] = {
        {"the source cannot be opened",
         {Fault::open, "/a.c", EACCES},
         false,
         false,
         1,
         "cannot open source file \"@/a.c\"",
         "Permission denied",
         {earlier_save, false, overflow},
         {earlier_save, false, overflow}},
        {"the new save copy cannot be written (where files have no second names)",
         {Fault::copy, "/a.c.sa~", EIO, true},
         false,
         false,
         1,
         "could not make a backup copy of @/a.c",
         "Input/output error",
         {earlier_save, false, overflow},
         {earlier_save, false, overflow},
         "",
         false},
        {"the earlier save copy may not be written and cannot be made writable",
         {Fault::make_writable, "/a.c.sav", EPERM},
         false,
         true,
         1,
         "cannot make @/a.c.sav writeable",
         "Operation not permitted",
         {earlier_save, false, overflow},
         {earlier_save, false, overflow},
         "could not make a backup copy of @/a.c"},
        {"the earlier save copy cannot be replaced",
         {Fault::rename, "/a.c.sav", EACCES},
         false,
         false,
         1,
         "cannot remove save file @/a.c.sav",
         "Permission denied",
         {earlier_save, false, overflow},
         {earlier_save, false, overflow},
         "could not make a backup copy of @/a.c"},
        {"the temporary file cannot be created",
         {Fault::create, "/a.tmp", EACCES},
         false,
         false,
         1,
         "cannot open temporary file @/a.tmp",
         "Permission denied",
         {source, false, overflow},
         {source, false, overflow}},
        {"the source cannot be read",
         {Fault::read, "/a.c", EIO},
         false,
         false,
         1,
         "cannot read source file \"@/a.c\"",
         "Input/output error",
         {source, false, overflow},
         {source, true, overflow}},
        {"the disk fills while the rewritten text is written",
         {Fault::write, "/a.tmp", ENOSPC},
         false,
         false,
         3,
         "cannot write temporary file @/a.tmp",
         "No space left on device",
         {source, false, overflow + record},
         {source, true, overflow + record}},
        {"the permissions cannot be given to the rewritten text",
         {Fault::set_permissions, "/a.tmp", EPERM},
         false,
         false,
         3,
         "cannot set the permissions of @/a.tmp",
         "Operation not permitted",
         {source, false, overflow + record},
         {source, true, overflow + record}},
        {"a read-only source cannot be made read-only again",
         {Fault::set_permissions, "/a.tmp", EPERM},
         true,
         false,
         3,
         "cannot make @/a.c readonly",
         "Operation not permitted",
         {source, false, overflow + record},
         {source, true, overflow + record}},
        {"no inodes are left: neither the temporary file nor a copied save copy can be made",
         {Fault::none, "", ENOSPC, false, false, true},
         false,
         false,
         1,
         "cannot open temporary file @/a.tmp",
         "No space left on device",
         {earlier_save, false, overflow},
         {earlier_save, false, overflow},
         "could not make a backup copy of @/a.c"},
        {"a sticky folder of another user's: no second name, and the rewritten text may not replace the source",
         {Fault::rename, "/a.c", EPERM, true},
         false,
         false,
         3,
         "cannot rename @/a.tmp as @/a.c",
         "Operation not permitted",
         {source, false, overflow + record},
         {source, true, overflow + record}},
        {"the rewritten text cannot take the source's place",
         {Fault::rename, "/a.c", EXDEV},
         false,
         false,
         3,
         "cannot rename @/a.tmp as @/a.c",
         "Invalid cross-device link",
         {source, false, overflow + record},
         {source, true, overflow + record}},
    };
    for (const Edition* edition : {&edition_222, &edition_001}) {
        const bool e222 = edition == &edition_222;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(edition->version) + ": " + c.what);
            Folder folder;
            write_file(folder / "a.c", source);
            write_file(folder / "a.c.sav", earlier_save);
            write_file(folder / "b.c", source);
            if (c.read_only_source) ::chmod((folder / "a.c").c_str(), 0444);
            if (c.read_only_save) ::chmod((folder / "a.c.sav").c_str(), 0444);
            const Outcome o = run_with(*edition, folder, {"-f", "a.c", "b.c"}, c.fault);

            const std::string message = fill(e222 || c.message_001.empty() ? c.message : c.message_001, folder);
            const std::string line = e222 ? "kolvi: version 2.2.2\nkolvi: error in " + folder.path() + "/a.c - line - "
                                          : "kolvi: error - line - ";
            const bool reason = !c.reason.empty() && (e222 || c.reason_001);
            EXPECT_EQ(o.out, line + std::to_string(c.line) + ": " + message + "\n" +
                                 (reason ? "kolvi: reason: " + c.reason + "\n" : ""));
            EXPECT_EQ(o.status, 2);
            const Left& left = e222 ? c.left : c.left_001;
            // The source old, never absent; the next source not touched.
            EXPECT_EQ(read_text(folder / "a.c"), source);
            EXPECT_EQ(read_text(folder / "b.c"), source);
            EXPECT_FALSE(exists(folder / "b.c.sav"));
            EXPECT_EQ(read_text(folder / "a.c.sav"), left.save);
            // No new save copy half made; the temporary file only where
            // edition 0.0.1 keeps it, with the text converted so far.
            EXPECT_FALSE(exists(folder / "a.c.sa~"));
            EXPECT_EQ(exists(folder / "a.tmp"), left.temp);
            if (left.temp && c.fault.op != Fault::read && c.fault.op != Fault::write) {
                EXPECT_EQ(read_text(folder / "a.tmp"), rewritten);
            }
            EXPECT_EQ(read_text(folder / "trace.tp"), left.records);
        }
    }
}

// An error after the text first differed makes the save copy a copy before
// its line; where that copy cannot be made, its failure is the one
// reported, once, as though nothing was converted.
TEST(SourceFile, ASaveCopyThatCannotBeMadeAtAStopIsReportedInsteadOnce) {
    Folder folder;
    const std::string text = source + "TRACE1 x;\n";
    write_file(folder / "a.c", text);
    write_file(folder / "a.c.sav", earlier_save);
    const Outcome o = run_with(edition_222, folder, {"-f", "a.c"}, {Fault::copy, "/a.c.sa~", EIO});
    EXPECT_EQ(o.out, "kolvi: version 2.2.2\nkolvi: error in " + folder.path() + "/a.c - line - 1: could not make a "
                     "backup copy of " + folder.path() + "/a.c\nkolvi: reason: Input/output error\n");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(read_text(folder / "a.c"), text);
    EXPECT_EQ(read_text(folder / "a.c.sav"), earlier_save);
    EXPECT_FALSE(exists(folder / "a.c.sa~"));
    EXPECT_FALSE(exists(folder / "a.tmp"));
    EXPECT_EQ(read_text(folder / "trace.tp"), overflow);
}

// The trace point file: a write that fails part way leaves no part of a
// record; a run that cannot lock it stops before anything is written.
TEST(SourceFile, TheTracePointFileKeepsWholeRecordsOnly) {
    std::string text, records = overflow;
    for (int i = 1; i <= 400; ++i) {
        text += "TRACE1(0, knl, 1, \"record number " + std::to_string(i) + "\");\n";
        records += std::to_string(i) + " 1 knl \"record number " + std::to_string(i) + "\"\n";
    }
    for (const Edition* edition : {&edition_222, &edition_001}) {
        SCOPED_TRACE(edition->version);
        Folder folder;
        write_file(folder / "a.c", text);
        const Outcome o = run_with(*edition, folder, {"-f", "a.c"}, {Fault::write, "/trace.tp", ENOSPC});
        EXPECT_NE(o.out.find("cannot write trace point file " + folder.path() + "/trace.tp\nkolvi: reason: No space "
                             "left on device\n"),
                  std::string::npos)
            << o.out;
        EXPECT_EQ(o.status, 2);
        const std::string kept = read_text(folder / "trace.tp");
        EXPECT_EQ(kept, records.substr(0, kept.size()));
        EXPECT_TRUE(kept.empty() || kept.back() == '\n') << kept.substr(kept.size() > 80 ? kept.size() - 80 : 0);
        EXPECT_EQ(read_text(folder / "a.c"), text);
    }
    for (const Edition* edition : {&edition_222, &edition_001}) {
        SCOPED_TRACE(edition->version);
        Folder folder;
        write_file(folder / "a.c", source);
        write_file(folder / "trace.tp", "earlier records\n");
        const Outcome o = run_with(*edition, folder, {"-f", "a.c"}, {Fault::lock, "/trace.tp", ENOLCK});
        EXPECT_NE(o.out.find("line - 0: cannot lock trace point file " + folder.path() +
                             "/trace.tp\nkolvi: reason: No locks available\n"),
                  std::string::npos)
            << o.out;
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(read_text(folder / "trace.tp"), "earlier records\n");
        EXPECT_EQ(read_text(folder / "a.c"), source);
        EXPECT_FALSE(exists(folder / "a.c.sav"));
    }
}

// ---- locks, and files that may not be written ----

// Every lock a run needs is held, or the run stops: where the system locks
// only a file open for writing (NFS), the source and the trace point file
// are opened for writing too, and a source that cannot be stops the run.
// The trace point file is opened for writing only when its records change:
// one that may not be written stops only a run that would change it, and a
// check stops the same way.
TEST(SourceFile, LocksHoldOrTheRunStops) {
    struct LockCase {
        const char* what;
        Fault fault;
        bool numbered;            // a.c carries its number, trace.tp its record
        std::vector<std::string> args;
        std::string out;          // '@' stands for the folder
        int status;
        bool rewritten;           // a.c holds the rewritten text afterwards
        std::string records;      // trace.tp afterwards
        std::string counted = ""; // the end of a completed run's count line
    };
    const std::string version = "kolvi: version 2.2.2\n";
    const std::string changed_record = "1 2 knl \"b %d\"\n";
    const std::string finding = "a.c:2: would change: TRACE2(0, knl, 1, becomes TRACE2(1, knl, 1,\n";
    const std::string advice = "kolvi: run the same command without -check to make these changes\n";
    const LockCase cases[] = {
        {"NFS: a run that changes the source locks both files open for writing",
         {Fault::none, "", 0, false, true}, false, {"-f", "a.c"}, version, 0, true, overflow + record,
         "opened for writing 3, locked trace.tp a.c"},
        {"NFS: a run that changes nothing, the same",
         {Fault::none, "", 0, false, true}, true, {"-f", "a.c"}, version, 0, true, overflow + record,
         "opened for writing 2, locked trace.tp a.c"},
        {"NFS: a check opens nothing for writing",
         {Fault::none, "", 0, false, true}, false, {"-check", "-f", "a.c"},
         version + finding + "trace.tp:2: would change: 1 2 knl \"b %d\" becomes 1 2 knl \"a %d\"\n" + advice, 3,
         false,
         overflow + changed_record, "opened for writing 0, locked"},
        {"NFS: a source that cannot be opened for writing is not worked on unlocked",
         {Fault::write_open, "/a.c", EACCES, false, true}, false, {"-f", "a.c"},
         version + "kolvi: error in @/a.c - line - 1: cannot lock @/a.c\nkolvi: reason: Permission denied\n", 2,
         false, overflow + changed_record},
        {"a file system without locks",
         {Fault::lock, "/a.c", ENOLCK}, false, {"-f", "a.c"},
         version + "kolvi: error in @/a.c - line - 1: cannot lock @/a.c\nkolvi: reason: No locks available\n", 2,
         false, overflow + changed_record},
        {"a trace point file that may not be written, in a run that changes nothing",
         {Fault::write_open, "/trace.tp", EROFS}, true, {"-f", "a.c"}, version, 0, true, overflow + record,
         "opened for writing 0, locked trace.tp a.c"},
        {"the same on NFS: a shared lock",
         {Fault::write_open, "/trace.tp", EROFS, false, true}, true, {"-f", "a.c"}, version, 0, true,
         overflow + record, "opened for writing 1, locked a.c"},
        {"a trace point file that may not be written, in a run that would change it",
         {Fault::write_open, "/trace.tp", EROFS}, false, {"-f", "a.c"},
         version + "kolvi: error in @/a.c - line - 3: cannot open trace point file @/trace.tp\nkolvi: reason: "
                   "Read-only file system\n",
         2, false, overflow + changed_record},
        {"and in a check",
         {Fault::write_open, "/trace.tp", EROFS}, false, {"-check", "-f", "a.c"},
         version + finding + "kolvi: error in @/a.c - line - 3: cannot open trace point file @/trace.tp\nkolvi: reason: "
                   "Read-only file system\n",
         2, false, overflow + changed_record},
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        // Not numbered: the source's number and the trace point file's
        // record both change.
        write_file(folder / "a.c", c.numbered ? rewritten : source);
        write_file(folder / "trace.tp", c.numbered ? overflow + record : overflow + changed_record);
        const Outcome o = run_with(edition_222, folder, c.args, c.fault, true);
        const std::string out = c.counted.empty() || o.status != c.status ? o.out
                                                                           : o.out.substr(0, o.out.rfind("opened for"));
        EXPECT_EQ(out, fill(c.out, folder));
        EXPECT_EQ(o.status, c.status);
        if (!c.counted.empty()) {
            EXPECT_NE(o.out.find(c.counted + "\n"), std::string::npos) << o.out;
        }
        EXPECT_EQ(read_text(folder / "a.c"), c.rewritten ? rewritten : source);
        EXPECT_EQ(read_text(folder / "trace.tp"), c.records);
        EXPECT_FALSE(exists(folder / "a.c.sa~"));
        EXPECT_FALSE(exists(folder / "a.tmp"));
    }
}

// ---- what a run leaves where nothing changes ----

// A run over sources it leaves as they are changes no file at all: no save
// copy, no temporary file, not the trace point file, whatever kind of
// source (a large one, an empty one, a read-only one, one named through a
// link). A check changes nothing either, where a run would.
TEST(SourceFile, ARunThatChangesNothingChangesNoFile) {
    std::string large;
    for (int i = 0; i < 3000; ++i) large += "int f" + std::to_string(i) + "; TRACE1(0, knl, 1, \"line\");\n";
    for (const Edition* edition : {&edition_222, &edition_001}) {
        SCOPED_TRACE(edition->version);
        Folder folder;
        write_file(folder / "a.c", source);
        write_file(folder / "large.c", large);
        write_file(folder / "empty.c", "");
        write_file(folder / "ro.c", source);
        write_file(folder / "real.c", source);
        ASSERT_EQ(::symlink("real.c", (folder / "link.c").c_str()), 0);
        const std::vector<std::string> args = {"-v", "-f", "a.c", "large.c", "empty.c", "ro.c", "link.c"};
        ASSERT_EQ(run_with(*edition, folder, args, {}).status, 0);
        ::chmod((folder / "ro.c").c_str(), 0444);
        for (const char* n : {"a.c.sav", "large.c.sav", "ro.c.sav", "link.c.sav"}) ::unlink((folder / n).c_str());

        const Outcome again = run_with(*edition, folder, args, {}, true);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out.substr(again.out.rfind("changes ")), "changes 0\n") << again.out;
        EXPECT_NE(again.out.find("opened for writing 0,"), std::string::npos) << again.out;
        EXPECT_FALSE(exists(folder / "a.c.sav"));
        EXPECT_FALSE(exists(folder / "link.c.sav"));
        if (edition == &edition_222) {
            // Edited so that a run would change one: a check still changes nothing.
            write_file(folder / "a.c", source);
            std::vector<std::string> check = args;
            check.insert(check.begin(), "-check");
            const Outcome checked = run_with(*edition, folder, check, {}, true);
            EXPECT_EQ(checked.status, 3);
            EXPECT_EQ(checked.out.substr(checked.out.rfind("changes ")), "changes 0\n") << checked.out;
        }
    }
}

// The records of a source are in the trace point file before the source is
// replaced: where they cannot be written, the source stays as it was. The
// file keeps whole records only. (With an empty merge file no record is due
// before the first active trace point: a source with inactive ones only is
// replaced.)
TEST(SourceFile, ATracePointFileThatCannotBeWritten) {
    struct TpCase {
        const Edition* edition;
        std::vector<std::string> args;
        std::string out;  // '@' stands for the folder
        bool a_replaced;
    } cases[] = {
        {&edition_222, {"-f", "b.c"},
         "kolvi: version 2.2.2\nkolvi: error in @/b.c - line - 3: cannot write trace point file @/trace.tp\n",
         false},
        {&edition_222, {"-f"}, "kolvi: version 2.2.2\nkolvi: error in  - line - 0: cannot write trace point file @/trace.tp\n",
         false},
        {&edition_001, {"-f", "b.c"}, "kolvi: error - line - 3: cannot write trace point file @/trace.tp\n", false},
        {&edition_222, {"-lvl", "0..1", "-m", "empty.tp", "-f", "a.c", "b.c"},
         "kolvi: version 2.2.2\nkolvi: error in @/b.c - line - 3: cannot write trace point file @/trace.tp\n", true},
    };
    for (const TpCase& c : cases) {
        SCOPED_TRACE(c.out);
        Folder folder;
        write_file(folder / "empty.tp", "");
        const std::string inactive = "TRACE1(5, knl, 7, \"off\");\n";
        write_file(folder / "a.c", inactive);
        write_file(folder / "b.c", source);
        const Outcome o = run_with(*c.edition, folder, c.args, {Fault::write, "/trace.tp", ENOSPC});
        EXPECT_EQ(o.out, fill(c.out, folder) + "kolvi: reason: No space left on device\n");
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(read_text(folder / "a.c"), c.a_replaced ? "trace1(0, knl, 7, \"off\");\n" : inactive);
        EXPECT_EQ(read_text(folder / "b.c"), source);
        EXPECT_EQ(read_text(folder / "trace.tp"), "");
    }
}

// An interruption that comes while a file of the run is being made waits
// until the run knows whether it made it, and then removes it: nothing is
// left, whichever file it was.
TEST(SourceFile, ASignalWhileAFileIsMadeLeavesNoneOfIt) {
    struct SignalCase {
        const Edition* edition;
        Fault fault;
        const std::string& save;  // a copied save copy is in place before the temporary file is made
    } cases[] = {
        {&edition_222, {Fault::interrupt, "/a.tmp"}, earlier_save},
        {&edition_222, {Fault::interrupt, "/a.c.sa~"}, earlier_save},              // the save copy as a second name
        {&edition_222, {Fault::interrupt, "/a.c.sa~", EACCES, true}, earlier_save},  // the save copy copied
        {&edition_222, {Fault::interrupt, "/a.tmp", EACCES, true}, source},
        {&edition_001, {Fault::interrupt, "/a.c.sa~"}, earlier_save},
        {&edition_001, {Fault::interrupt, "/a.tmp"}, source},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(std::string(c.edition->version) + " " + c.fault.path + (c.fault.no_links ? " copied" : ""));
        Folder folder;
        write_file(folder / "a.c", source);
        write_file(folder / "a.c.sav", earlier_save);
        const Outcome o = run_with(*c.edition, folder, {"-f", "a.c"}, c.fault);
        EXPECT_EQ(o.signal, SIGINT) << o.out;
        EXPECT_EQ(read_text(folder / "a.c"), source);
        EXPECT_EQ(read_text(folder / "a.c.sav"), c.save);
        EXPECT_FALSE(exists(folder / "a.tmp"));
        EXPECT_FALSE(exists(folder / "a.c.sa~"));
    }
}

// The copy command of edition 0.0.1 writes the file the run made and holds,
// never what a name leads to: a link put at that name meanwhile leads the
// copy nowhere else, and is never renamed onto the save copy.
TEST(SourceFile, TheCopyCommandReachesOnlyTheRunsOwnFile) {
    Folder folder;
    write_file(folder / "a.c", source);
    write_file(folder / "a.c.sav", earlier_save);
    write_file(folder / "victim.txt", "somebody's file\n");
    const Outcome o = run_with(edition_001, folder, {"-f", "a.c"}, {Fault::swap, "/a.c.sa~"});
    EXPECT_EQ(o.out, "kolvi: error - line - 1: could not make a backup copy of " + folder.path() + "/a.c\n");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(read_text(folder / "victim.txt"), "somebody's file\n");
    EXPECT_EQ(read_text(folder / "a.c"), source);
    EXPECT_EQ(read_text(folder / "a.c.sav"), earlier_save);
    struct stat st;
    ASSERT_EQ(::lstat((folder / "a.c.sav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// ---- a source that another program changes under the run ----

// A text of 64-byte lines, 2,000 trace points over two buffers and more;
// with `shift`, a line of 32 bytes first, so that the first buffer ends
// inside a trace point. Byte 3 is an 'x' that rewrite_keep_time turns.
std::string long_source(bool shift) {
    std::string text = shift ? std::string("/* x */") + std::string(24, ' ') + "\n" : "/* x */" + std::string(56, ' ') + "\n";
    for (int i = 0; i < 2000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "  TRACE1(0, knl, 1, \"point %05d\");", i);
        text += line + std::string(63 - std::strlen(line), ' ') + "\n";
    }
    return text;
}

// The source as the other program leaves it after `times` changes.
std::string changed(std::string text, Change::How how, int times) {
    for (int i = 0; i < times; ++i) switch (how) {
        case Change::none:
        case Change::touch: break;
        case Change::cut_to_offset: text.resize(65536); break;
        case Change::drop_tail: text.resize(text.size() - 640); break;
        case Change::append: text += appended_line; break;
        case Change::replace: text = replacing_text; break;
        case Change::rewrite_keep_time: text[3] = text[3] == 'x' ? 'y' : 'x'; break;
        }
    return text;
}

std::string unfill(const std::string& text, const Folder& folder) {
    return kolvi_test::replaced(text, folder.path(), "@");
}

// A source that changes while a run reads it, or after, before its
// rewritten text takes its place, is never replaced by a text made from
// what was read. The run reads it again from its start: with the change
// made once, the outcome is that of a run over the changed source (its
// records, numbers, counts and messages, nothing twice); with a change on
// every read, the run stops after three reads, the source as the other
// program left it and the save copy as it was (a copied save copy is made
// at the commit, once a read is complete and the source found unchanged,
// and put in place before the temporary file is made: where the source
// changes after every read, it is the source as the last read found it).
TEST(SourceFile, ChangedSourcesAreReadAgainAndNeverReplacedByWhatWasRead) {
    const struct {
        const char* what;
        Change change;
        bool shift = false;
        int reads;  // the reads of the source that the run makes
        bool stops;
        bool read_only = false;  // a.c may not be written (replaced all the same: modro)
    } cases[] = {
        {"cut where the second buffer begins", {Change::cut_to_offset, Change::second_read}, false, 2, false},
        {"cut inside a trace point: the cut text's error is not reported",
         {Change::cut_to_offset, Change::second_read}, true, 1, true},
        {"losing its tail on every read", {Change::drop_tail, Change::second_read, true}, false, 3, true},
        {"appended to while read", {Change::append, Change::second_read}, false, 2, false},
        {"appended to after every read", {Change::append, Change::before_rename, true}, false, 3, true},
        {"replaced by a rename after it was read", {Change::replace, Change::before_rename}, false, 2, false},
        {"replaced by a rename after every read", {Change::replace, Change::before_rename, true}, false, 3, true},
        {"touched after every read, its bytes and length as they were", {Change::touch, Change::before_rename, true},
         false, 3, true},
        {"rewritten in place on every read, length and time kept",
         {Change::rewrite_keep_time, Change::before_rename, true}, false, 3, true},
        {"a read-only source rewritten in place once", {Change::rewrite_keep_time, Change::before_rename}, false, 2,
         false, true},
    };
    const std::vector<std::string> args = {"-v", "-f", "b.c", "a.c"};
    for (const Edition* edition : {&edition_222, &edition_001}) {
        const bool e222 = edition == &edition_222;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(edition->version) + ": " + c.what);
            const std::string text = long_source(c.shift);
            Folder folder;
            write_file(folder / "a.c", text);
            write_file(folder / "a.c.sav", earlier_save);
            write_file(folder / "b.c", source);
            if (c.read_only) ::chmod((folder / "a.c").c_str(), 0444);
            change = c.change;
            const Outcome o = run_with(*edition, folder, args, {});
            change = {};

            // What a run leaves over the source as the other program left it.
            const int changes_made = c.stops ? c.reads : 1;
            const std::string last = changed(text, c.change.how, changes_made);
            Folder ref_folder;
            write_file(ref_folder / "a.c", last);
            write_file(ref_folder / "a.c.sav", earlier_save);
            write_file(ref_folder / "b.c", source);
            if (c.read_only) ::chmod((ref_folder / "a.c").c_str(), 0444);
            const Outcome ref = run_with(*edition, ref_folder, args, {});
            if (!c.stops) {
                ASSERT_EQ(ref.status, 0) << ref.out;
            }

            EXPECT_FALSE(exists(folder / "a.tmp"));
            EXPECT_FALSE(exists(folder / "a.c.sa~"));
            EXPECT_EQ(read_text(folder / "b.c"), read_text(ref_folder / "b.c"));
            if (!c.stops) {
                EXPECT_EQ(o.status, 0) << o.out;
                EXPECT_EQ(unfill(o.out, folder), unfill(ref.out, ref_folder));
                EXPECT_EQ(read_text(folder / "a.c"), read_text(ref_folder / "a.c"));
                EXPECT_EQ(read_text(folder / "a.c.sav"), last);
                EXPECT_EQ(read_text(folder / "trace.tp"), read_text(ref_folder / "trace.tp"));
                continue;
            }
            // Stopped: the lines of the run up to the source, then the error.
            const std::string begun = "backing up to @/a.c.sav \n";
            const std::string ref_out = unfill(ref.out, ref_folder);
            ASSERT_NE(ref_out.find(begun), std::string::npos);
            EXPECT_EQ(unfill(o.out, folder),
                      ref_out.substr(0, ref_out.find(begun) + begun.size()) +
                          (e222 ? "kolvi: error in @/a.c" : "kolvi: error") +
                          " - line - 1: source changed during the run\n");
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(read_text(folder / "a.c"), last);
            // Changed during every read: no commit got as far as the save
            // copy. The source was never replaced, so nothing of it is lost.
            EXPECT_EQ(read_text(folder / "a.c.sav"), e222 || c.change.when == Change::second_read
                                                         ? earlier_save
                                                         : changed(text, c.change.how, c.reads - 1));
            // The records of b.c, none of a.c.
            Folder b_folder;
            write_file(b_folder / "b.c", source);
            ASSERT_EQ(run_with(*edition, b_folder, {"-f", "b.c"}, {}).status, 0);
            EXPECT_EQ(read_text(folder / "trace.tp"), read_text(b_folder / "trace.tp"));
        }
    }
}

// ---- a source whose edits the plan does not keep ----

// A source of 64-byte lines with `count` trace points, enough for their
// edits to pass the bound of what a plan keeps, numbered from 1 on where
// `numbered`. With `broken_at`, the trace point of that line index lacks a
// comma. Returns also where that line begins.
std::string points(int count, bool numbered, int broken_at = -1, std::size_t* broken_offset = nullptr) {
    std::string text = "/* x */" + std::string(56, ' ') + "\n";
    for (int i = 0; i < count; ++i) {
        char line[64], original[64];
        if (i == broken_at) {
            if (broken_offset != nullptr) *broken_offset = text.size();
            text += "  TRACE1(0, knl, 1 \"broken\");" + std::string(33, ' ') + "\n";
        }
        std::snprintf(original, sizeof original, "  TRACE1(0, knl, 1, \"point %05d\");", i);
        std::snprintf(line, sizeof line, "  TRACE1(%d, knl, 1, \"point %05d\");", numbered ? i + 1 : 0, i);
        text += line + std::string(63 - std::strlen(original), ' ') + "\n";
    }
    return text;
}

std::string point_records(int count) {
    std::string records = overflow;
    for (int i = 0; i < count; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%d 1 knl \"point %05d\"\n", i + 1, i);
        records += line;
    }
    return records;
}

// A source read again tells its warnings once: those of the read the run
// takes. Standard error, which the child shares, goes to a file meanwhile.
TEST(SourceFile, WarningsOfASourceReadAgainAreToldOnce) {
    const std::string text = "  TRACE1(0, knl, 0x3, \"x\");\n" + long_source(false);
    for (const bool plan_first : {false, true}) {
        SCOPED_TRACE(plan_first ? "-strict" : "a run");
        Folder folder;
        write_file(folder / "a.c", text);
        std::vector<std::string> args = {"-f", "a.c"};
        if (plan_first) args.insert(args.begin(), "-strict");
        change = {Change::append, Change::second_read};
        const int saved = ::dup(2);
        const int err = ::open((folder / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(saved, 0);
        ASSERT_GE(err, 0);
        ::dup2(err, 2);
        ::close(err);
        const Outcome o = run_with(edition_222, folder, args, {});
        ::dup2(saved, 2);
        ::close(saved);
        change = {};
        const std::string warning = "level 0x3 is no decimal number: it is read as 0";
        EXPECT_EQ(read_text(folder / "err.txt"), "kolvi: warning: a.c:1: " + warning + "\n");
        if (plan_first) {
            EXPECT_EQ(unfill(o.out, folder), "kolvi: version 2.2.2\nkolvi: error in @/a.c - line - 1: " + warning + "\n");
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(read_text(folder / "a.c"), changed(text, Change::append, 1));
            EXPECT_FALSE(exists(folder / "trace.tp"));
        } else {
            EXPECT_EQ(o.status, 0) << o.out;
            // The source as the other program left it was the one taken.
            EXPECT_EQ(read_text(folder / "a.c.sav"), changed(text, Change::append, 1));
        }
    }
}

// Past the bound of the edits a plan keeps, the commit converts the source
// a second time, straight into its temporary file: the same text, records
// and counts as always (the next source's numbers go on from it). A stop
// after the bound leaves what a stop leaves, and a source that changes
// after it was read is read again, or stops the run where its cut text
// would not convert. Edition 0.0.1, whose temporary file keeps the text
// converted so far at a stop, keeps every edit instead: the same files.
TEST(SourceFile, ASourceWhoseEditsPassTheBoundIsConvertedAgainAtItsCommit) {
    const int count = 6000;  // some 300 KiB of edits
    const std::string text = points(count, false);
    const std::string b_rewritten = "int a;\n  TRACE2(6001, knl, 1, \"a %d\", a);\n";
    const std::string b_record = "6001 2 knl \"a %d\"\n";
    for (const Edition* edition : {&edition_222, &edition_001}) {
        const bool e222 = edition == &edition_222;
        const std::string version = e222 ? "kolvi: version 2.2.2\n" : "";
        SCOPED_TRACE(edition->version);
        {
            SCOPED_TRACE("converted again");
            Folder folder;
            write_file(folder / "a.c", text);
            write_file(folder / "b.c", source);
            const Outcome o = run_with(*edition, folder, {"-f", "a.c", "b.c"}, {});
            EXPECT_EQ(o.out, version);
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(read_text(folder / "a.c"), points(count, true));
            EXPECT_EQ(read_text(folder / "a.c.sav"), text);
            EXPECT_EQ(read_text(folder / "b.c"), b_rewritten);
            EXPECT_EQ(read_text(folder / "trace.tp"), point_records(count) + b_record);
            EXPECT_FALSE(exists(folder / "a.tmp"));
        }
        {
            SCOPED_TRACE("an error after the bound");
            const int broken_at = 5500;
            std::size_t broken = 0;
            const std::string with_error = points(count, false, broken_at, &broken);
            Folder folder;
            write_file(folder / "a.c", with_error);
            write_file(folder / "a.c.sav", earlier_save);
            const Outcome o = run_with(*edition, folder, {"-f", "a.c"}, {});
            EXPECT_EQ(o.out, version + (e222 ? "kolvi: error in " + folder.path() + "/a.c" : "kolvi: error") +
                                 " - line - " + std::to_string(broken_at + 2) + ": missing comma\n");
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(read_text(folder / "a.c"), with_error);
            EXPECT_EQ(read_text(folder / "a.c.sav"), with_error);
            EXPECT_FALSE(exists(folder / "a.c.sa~"));
            EXPECT_EQ(read_text(folder / "trace.tp"), point_records(broken_at));
            // Up to the broken trace point's name.
            EXPECT_EQ(exists(folder / "a.tmp"), !e222);
            if (!e222) {
                const std::string numbered = points(count, true, broken_at);
                EXPECT_EQ(read_text(folder / "a.tmp"), numbered.substr(0, numbered.find("TRACE1(0, knl, 1 \"broken")));
            }
        }
        const struct {
            const char* what;
            Change change;
            bool stops;
        } changed_after_read[] = {
            {"appended to after it was read", {Change::append, Change::temp_file_made}, false},
            {"rewritten in place after it was read, length and time kept",
             {Change::rewrite_keep_time, Change::temp_file_made}, false},
            {"cut inside its last trace point after it was read", {Change::cut_to_offset, Change::temp_file_made},
             true},
        };
        for (const auto& c : changed_after_read) {
            // A cut that a second conversion meets: edition 0.0.1 has none,
            // and reads the cut source again like any other.
            if (c.stops && !e222) continue;
            SCOPED_TRACE(c.what);
            Folder folder;
            write_file(folder / "a.c", text);
            write_file(folder / "a.c.sav", earlier_save);
            change = c.change;
            const Outcome o = run_with(*edition, folder, {"-v", "-f", "a.c"}, {});
            change = {};
            EXPECT_FALSE(exists(folder / "a.tmp"));
            EXPECT_FALSE(exists(folder / "a.c.sa~"));
            if (c.stops) {
                // The cut text is not converted.
                const std::string out = unfill(o.out, folder);
                const std::string error = (e222 ? "kolvi: error in @/a.c" : "kolvi: error") +
                                          std::string(" - line - 1: source changed during the run\n");
                ASSERT_GE(out.size(), error.size()) << out;
                EXPECT_EQ(out.substr(out.size() - error.size()), error);
                EXPECT_EQ(o.status, 2);
                EXPECT_EQ(read_text(folder / "a.c"), text.substr(0, text.size() - 50));
                EXPECT_EQ(read_text(folder / "a.c.sav"), earlier_save);
                EXPECT_EQ(read_text(folder / "trace.tp"), overflow);
                continue;
            }
            // Read again: what a run over the changed source leaves.
            Folder ref_folder;
            write_file(ref_folder / "a.c", read_text(folder / "a.c.sav"));
            write_file(ref_folder / "a.c.sav", earlier_save);
            const Outcome ref = run_with(*edition, ref_folder, {"-v", "-f", "a.c"}, {});
            EXPECT_EQ(read_text(folder / "a.c.sav"), changed(text, c.change.how, 1));
            EXPECT_EQ(o.status, 0) << o.out;
            EXPECT_EQ(unfill(o.out, folder), unfill(ref.out, ref_folder));
            EXPECT_EQ(read_text(folder / "a.c"), read_text(ref_folder / "a.c"));
            EXPECT_EQ(read_text(folder / "trace.tp"), read_text(ref_folder / "trace.tp"));
        }
    }
}

// ---- a run that plans every source before it writes any ----

// The source (its name's end) that another program appends to as the run
// locks it the second time: once planned, before its commit.
const char* change_at_second_lock = "";
int locks_of_changed = 0;
LockAnswer lock_then_change(int fd, LockFor how, bool wait) {
    if (how == LockFor::writing && *change_at_second_lock != '\0' && opened_as(fd, change_at_second_lock) &&
        ++locks_of_changed == 2) {
        const char* name = change_at_second_lock + 1;
        const int w = ::open(name, O_WRONLY | O_APPEND);
        if (w < 0 || ::write(w, appended_line.data(), appended_line.size()) !=
                         static_cast<ssize_t>(appended_line.size()))
            std::abort();
        ::close(w);
    }
    return failing_lock(fd, how, wait);
}

// Each file of a folder, with its bytes and its modification and change
// times.
std::string snapshot(const Folder& folder) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        struct stat st;
        if (::lstat(entry.path().c_str(), &st) != 0) std::abort();
        all += entry.path().filename().string() + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
               std::to_string(st.st_ctim.tv_nsec) + "\n" + read_text(entry.path()) + "\n";
    }
    return all;
}

// A run that plans first writes what a default run writes, but only once
// every source is planned: an error in the last source leaves the folder
// exactly as it was (a missing trace point file is not made either), and a
// source that changes between its plan and its commit is never replaced by
// a text made from what was read. A trace point file that cannot be made
// stops the run before it writes anything.
TEST(SourceFile, ARunThatPlansFirstWritesNothingBeforeEverySourceIsPlanned) {
    const std::string broken = "int b;\n  TRACE1(0, knl, 1, \"b\");\n  TRACE1(0, knl, 1 \"x\");\n";
    const struct {
        const char* what;
        std::string b;              // b.c's text
        const char* change = "";    // the source changed between plan and commit
        bool no_records = false;    // no trace point file yet
        Fault fault = {};
    } cases[] = {
        {"a tree that changes", source},
        {"an error in the last source", broken},
        {"b.c changed between its plan and its commit", source, "/b.c"},
        {"a tree that changes, no trace point file yet", source, "", true},
        {"an error in the last source, no trace point file yet", broken, "", true},
        {"b.c changed between its plan and its commit, no trace point file yet", source, "/b.c", true},
        {"no trace point file yet, and none can be made", source, "", true, {Fault::open, "/trace.tp", EACCES}},
    };
    const std::vector<std::string> args = {"-v", "-f", "a.c", "b.c"};
    for (const Edition* edition : {&edition_222, &edition_001}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(edition->version) + ": " + c.what);
            const auto fill = [&](const Folder& f) {
                write_file(f / "a.c", source);
                write_file(f / "a.c.sav", earlier_save);
                write_file(f / "b.c", c.b);
                // The trace point file of an earlier run, which the run's
                // numbers agree with.
                if (!c.no_records) write_file(f / "trace.tp", overflow + record + "2 2 knl \"a %d\"\n");
            };
            Folder folder, ref_folder;
            fill(folder);
            fill(ref_folder);
            const std::string before = snapshot(folder);
            const Outcome o = kolvi_test::run_in_child(folder.path(), [&] {
                fault = c.fault;
                file_ops.open = failing_open;
                file_ops.lock = lock_then_change;
                change_at_second_lock = c.change;
                settings.plan_first = true;
                return kolvi_test::run_library(*edition, args);
            });
            const Outcome ref = run_with(*edition, ref_folder, args, c.fault);
            if (c.fault.op != Fault::none) {
                // The default run's error line, once every source is
                // planned; nothing written.
                std::string error = unfill(ref.out, ref_folder);
                error.erase(0, error.find("kolvi: error"));  // after the version line
                const std::string out = unfill(o.out, folder);
                ASSERT_EQ(ref.status, 2) << ref.out;
                ASSERT_GE(out.size(), error.size()) << out;
                EXPECT_EQ(out.substr(out.size() - error.size()), error);
                EXPECT_NE(out.find("processing @/b.c"), std::string::npos) << out;
                EXPECT_EQ(o.status, 2);
                EXPECT_EQ(snapshot(folder), before);
                continue;
            }
            if (c.b == broken) {
                // The default run's message and line; nothing written at all.
                ASSERT_EQ(ref.status, 2) << ref.out;
                EXPECT_EQ(o.status, 2);
                EXPECT_EQ(unfill(o.out, folder), unfill(ref.out, ref_folder));
                EXPECT_EQ(snapshot(folder), before);
                continue;
            }
            if (*c.change != '\0') {
                // a.c committed as a default run commits it; b.c as the
                // other program left it, with no save copy or temporary file.
                const std::string out = unfill(o.out, folder);
                const std::string error =
                    std::string(edition == &edition_222 ? "kolvi: error in @/b.c" : "kolvi: error") +
                    " - line - 1: source changed during the run\n";
                ASSERT_GE(out.size(), error.size()) << out;
                EXPECT_EQ(out.substr(out.size() - error.size()), error);
                EXPECT_EQ(o.status, 2);
                EXPECT_EQ(read_text(folder / "a.c"), rewritten);
                EXPECT_EQ(read_text(folder / "a.c.sav"), source);
                EXPECT_EQ(read_text(folder / "b.c"), source + appended_line);
                EXPECT_FALSE(exists(folder / "b.c.sav"));
                EXPECT_FALSE(exists(folder / "b.tmp"));
                continue;
            }
            ASSERT_EQ(ref.status, 0) << ref.out;
            EXPECT_EQ(o.status, 0) << o.out;
            EXPECT_EQ(unfill(o.out, folder), unfill(ref.out, ref_folder));
            for (const char* name : {"a.c", "a.c.sav", "b.c", "b.c.sav", "trace.tp"})
                EXPECT_EQ(read_text(folder / name), read_text(ref_folder / name)) << name;
            EXPECT_FALSE(exists(folder / "a.tmp"));
            EXPECT_FALSE(exists(folder / "b.tmp"));
        }
    }
}

// A stop in the plan hands the records planned so far to the trace point
// file before the error line; where one of them cannot be written (nor the
// file opened for writing at the first that differs), that error is
// reported instead, once, at the line of the trace point whose record
// failed, never at a line counted on from it to where the conversion
// stopped. A file that could not be opened for writing is left as it was.
TEST(SourceFile, ARecordThatCannotBeWrittenAtAStopNamesItsTracePoint) {
    std::string text;
    for (int i = 1; i <= 1000; ++i)
        text += "TRACE1(0, knl, 1, \"" + std::string(200, 'f') + std::to_string(i) + "\");\n";
    text += std::string(2000, '\n') + "TRACE1(0 knl, 1, \"b\");\n";
    const std::string earlier = "0 0 sys \"<-- TRACE FIFO OVERFLOW\"\n1 1 knl \"other\"\n";
    const struct {
        const char* what;
        Fault fault;
        const char* line;  // what the error line says after the line number
        const char* reason;
    } cases[] = {
        {"a write that fails", {Fault::write, "/trace.tp", ENOSPC}, "cannot write", "No space left on device"},
        {"a file that may not be opened for writing", {Fault::write_open, "/trace.tp", EACCES}, "cannot open",
         "Permission denied"},
    };
    for (const Edition* edition : {&edition_222, &edition_001}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(edition->version) + ", " + c.what);
            Folder folder;
            write_file(folder / "a.c", text);
            if (c.fault.op == Fault::write_open) write_file(folder / "trace.tp", earlier);
            const Outcome o = run_with(*edition, folder, {"-f", "a.c"}, c.fault);
            const std::size_t at = o.out.find(" - line - ");
            ASSERT_NE(at, std::string::npos) << o.out;
            EXPECT_EQ(o.out.find(" - line - ", at + 1), std::string::npos) << o.out;  // one error line
            const int line = std::atoi(o.out.c_str() + at + 10);
            EXPECT_GE(line, 1) << o.out;
            EXPECT_LE(line, 1000) << o.out;
            EXPECT_NE(o.out.find(std::string(": ") + c.line + " trace point file " + folder.path() +
                                 "/trace.tp\nkolvi: reason: " + c.reason + "\n"),
                      std::string::npos)
                << o.out;
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(read_text(folder / "a.c"), text);
            if (c.fault.op == Fault::write_open) {
                EXPECT_EQ(read_text(folder / "trace.tp"), earlier);
            }
        }
    }
}

}  // namespace
}  // namespace kolvi
