#include "files/save_copy.h"

#include <cerrno>

#include "files/pass.h"
#include "files/waiting.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "report/messages.h"

namespace kolvi {

std::string save_name(const std::string& full) { return full + ".sav"; }
std::string working_name(const std::string& full) { return full + ".sa~"; }

namespace {

// Fails the save copy: its new file goes, the save path keeps what it held.
// Returns false.
bool save_copy_failed(int error_number, const char* format, const std::string& name, const char* reason = nullptr) {
    if (pass.working_made) remove_file(pass.working);
    pass.working_made = false;
    remove_on_interrupt(interrupt_save_copy, "");
    // Edition 0.0.1 has one message for every step of its save copy.
    if (!edition->names_save_steps)
        return step_failed(error_number, "could not make a backup copy of %s", pass.full, true, reason);
    return step_failed(error_number, format, name, true, reason);
}

}  // namespace

// The copy is written under the working name, created new, and renamed onto
// the save path once complete: an interrupted or failing run leaves at the
// save path the copy that was there before or the whole new one. False
// where it fails (the failure recorded).
bool make_save_copy_by_copying() {
    FileInfo like = pass.info;
    like.mode = (like.mode & 07777) | 0200;  // the source's bits, owner write added
    like.read_only = false;
    const OpenFor how = edition->save_copy_by_command ? OpenFor::creating_shared : OpenFor::creating;
    // A command that could not reach the source is not started.
    if (edition->save_copy_by_command) {
        if (const char* why = copy_command_unavailable(pass.fd))
            return save_copy_failed(0, "could not make a backup copy of %s", pass.full, why);
    }
    int fd;
    for (int attempt = 0;;) {
        creating_file(interrupt_save_copy);
        fd = open_file(pass.working, how, like.mode & 0777);
        if (fd >= 0) break;
        const int error_number = errno;
        remove_on_interrupt(interrupt_save_copy, "");
        if (error_number != EEXIST || !another_attempt(attempt) ||
            !(remove_leftover_link() || waited_for_live_run(pass.working)))
            return save_copy_failed(error_number, "could not make a backup copy of %s", pass.full);
    }
    pass.working_made = true;
    remove_on_interrupt(interrupt_save_copy, pass.working);
    bool copied;
    if (edition->save_copy_by_command) {
        copied = file_ops.copy_by_command(pass.full.c_str(), pass.fd, pass.working.c_str(), fd);
    } else {
        copied = file_ops.copy(pass.fd, 0, fd, pass.info.size);
    }
    int copy_error = errno;
    if (copied && !file_ops.set_permissions(fd, like, pass.fd)) {
        copied = false;
        copy_error = errno;
    }
    // Only the file made here is renamed onto the save path: not whatever
    // somebody may have put at its name meanwhile.
    FileInfo made, named;
    if (copied && (!file_ops.info(fd, made) || !lookup_file(pass.working, false, named) || !same_file(made, named))) {
        close_file(fd);
        pass.working_made = false;  // not ours to remove
        return save_copy_failed(0, "could not make a backup copy of %s", pass.full);
    }
    copied = close_file(fd) && copied;
    if (!copied)
        return save_copy_failed(copy_error != 0 ? copy_error : errno, "could not make a backup copy of %s", pass.full);
    // The system may refuse to replace a save copy that may not be written.
    if (pass.old_save.kind == FileInfo::regular && pass.old_save.read_only &&
        !file_ops.make_writable(pass.save.c_str()))
        return save_copy_failed(errno, "cannot make %s writeable", pass.save);
    if (!rename_file(pass.working, pass.save)) return save_copy_failed(errno, "cannot remove save file %s", pass.save);
    pass.working_made = false;
    remove_on_interrupt(interrupt_save_copy, "");
    return true;
}

// The cheap save copy: the source's own file under the working name, which
// takes the save path once the rewritten text has taken the source's.
// `linked` false where the file system has no second names for a file.
// False where it fails (the failure recorded).
bool make_save_link(bool& linked) {
    linked = false;
    for (int attempt = 0;;) {
        creating_file(interrupt_save_copy);
        // The source as the pass last saw it, unchanged since it was read.
        if (file_ops.link(pass.fd, pass.seen, pass.target.c_str(), pass.working.c_str())) break;
        const int error_number = errno;
        remove_on_interrupt(interrupt_save_copy, "");
        if (error_number != EEXIST) return true;
        if (!another_attempt(attempt) || !(remove_leftover_link() || waited_for_live_run(pass.working)))
            return save_copy_failed(error_number, "could not make a backup copy of %s", pass.full);
    }
    pass.linked = linked = true;
    remove_on_interrupt(interrupt_save_copy, pass.working);
    own_step_done();
    return true;
}

// A save copy that is still the source's own file becomes a copy of it: the
// source stays where it is. False where it fails (the failure recorded).
bool copy_instead_of_link() {
    if (!pass.linked) return true;
    const bool removed = remove_file(pass.working);
    const int error_number = errno;
    pass.linked = false;
    remove_on_interrupt(interrupt_save_copy, "");
    if (!removed) return save_copy_failed(error_number, "could not make a backup copy of %s", pass.full);
    return make_save_copy_by_copying();
}

}  // namespace kolvi
