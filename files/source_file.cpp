#include "files/source_file.h"

#include <cerrno>

#include "convert/trace_point_file.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "report/messages.h"
#include "scan/scanner.h"

namespace kolvi {

namespace {

// The pass over one source.
struct Pass {
    std::string full;       // the source's full path, as named
    std::string target;     // the file that name leads to, which is rewritten
    std::string save;       // the save copy
    std::string save_temp;  // the new save copy until it is in place
    std::string temp;       // the temporary file, once created and until renamed
    FileInfo info;          // the source, as opened
    int fd = -1;            // the source, open for the whole pass
};
Pass pass;

void check_length(const std::string& path) {
    if (path.size() > path_limit()) fatal_error("path %s is too long", path.c_str());
}

// What a pass stopped by an error leaves: the source untouched, no new save
// copy half made, and no temporary file (but edition 0.0.1's, which keeps
// the text converted so far).
void undo_pass() {
    in_close(source_stream);
    if (edition->fatal_removes_temp) {
        out_abandon(output_stream);
        if (!pass.temp.empty()) remove_file(pass.temp);
    } else if (output_stream.fd >= 0) {
        out_stop_comparing(output_stream);  // the file keeps the text converted so far
        out_close(output_stream);
    }
    if (pass.fd >= 0) close_file(pass.fd);
    pass.fd = -1;
    if (!pass.save_temp.empty()) remove_file(pass.save_temp);
    remove_on_interrupt(interrupt_save_copy, "");
    remove_on_interrupt(interrupt_temp_file, "");
}

// Fails the save copy: its new file goes, the save path keeps what it held.
[[noreturn]] void save_copy_failed(int error_number, const char* format, const std::string& name) {
    remove_file(pass.save_temp);
    pass.save_temp.clear();
    remove_on_interrupt(interrupt_save_copy, "");
    // Edition 0.0.1 has one message for every step of its save copy.
    if (!edition->names_save_steps) format = "could not make a backup copy of %s";
    fatal_system_error(error_number, format, edition->names_save_steps ? name.c_str() : pass.full.c_str());
}

// The save copy is written under a name of its own and renamed into place
// once complete: an interrupted or failing run leaves at the save path the
// copy that was there before or the whole new one. Only a regular file of
// its own is ever replaced there.
void make_save_copy() {
    const std::string& full = pass.full;
    FileInfo old;
    if (!lookup_file(pass.save, false, old))
        fatal_system_error(errno, "could not make a backup copy of %s", full.c_str());
    // A link (dangling, to the source, or to anything else), a FIFO, a
    // device or a folder is left as it is; so is a second name of the source.
    if (old.kind != FileInfo::missing && (old.kind != FileInfo::regular || same_file(old, pass.info)))
        fatal_error("could not make a backup copy of %s", full.c_str());

    // As long as the save copy's name, so that no name that fits the one
    // is too long for the other.
    pass.save_temp = pass.full + ".tmp";
    check_length(pass.save_temp);
    creating_file(interrupt_save_copy);
    int fd = open_file(pass.save_temp, OpenFor::creating, 0666);
    if (fd < 0) {
        const int error_number = errno;
        pass.save_temp.clear();  // somebody else's
        remove_on_interrupt(interrupt_save_copy, "");
        fatal_system_error(error_number, "could not make a backup copy of %s", full.c_str());
    }
    remove_on_interrupt(interrupt_save_copy, pass.save_temp);
    bool copied;
    if (edition->save_copy_by_command) {
        close_file(fd);
        copied = file_ops.copy_by_command(full.c_str(), pass.save_temp.c_str());
    } else {
        copied = file_ops.copy(pass.fd, 0, fd, pass.info.size);
        const int copy_error = errno;
        copied = close_file(fd) && copied;
        if (!copied && copy_error != 0) errno = copy_error;
    }
    if (!copied) save_copy_failed(errno, "could not make a backup copy of %s", full);
    // The system may refuse to replace a save copy that may not be written.
    if (old.kind == FileInfo::regular && old.read_only && !file_ops.make_writable(pass.save.c_str()))
        save_copy_failed(errno, "cannot make %s writeable", pass.save);
    if (!rename_file(pass.save_temp, pass.save)) save_copy_failed(errno, "cannot remove save file %s", pass.save);
    pass.save_temp.clear();
    remove_on_interrupt(interrupt_save_copy, "");
}

}  // namespace

void prepare_source(const char* arg, const std::string& full) {
    at_fatal_error(undo_pass);
    pass.full = full;
    pass.temp.clear();
    pass.save_temp.clear();
    // The file the name leads to: through a symbolic link, its target.
    pass.fd = open_source(full, pass.target);
    const int open_error = errno;
    if (pass.fd < 0 && (open_error == ENOENT || open_error == ENOTDIR || open_error == ELOOP ||
                        open_error == ENAMETOOLONG))
        fatal_system_error(open_error == ENOENT ? 0 : open_error, "file %s not found", arg);
    if (pass.fd >= 0) {
        if (!file_ops.info(pass.fd, pass.info))
            fatal_system_error(errno, "cannot open source file \"%s\"", full.c_str());
        if (pass.info.kind != FileInfo::regular) fatal_error("%s is not a regular file", arg);
    }
    verbose_message("processing %s", full.c_str());
    verbose_message("backing up to %s.sav ", full.c_str());
    if (pass.fd < 0) fatal_system_error(open_error, "cannot open source file \"%s\"", full.c_str());
    pass.save = full + ".sav";
    check_length(pass.save);
    make_save_copy();

    // Beside the file that is rewritten, so that it takes that file's place
    // in one rename. Created new, never over a file of somebody else's, with
    // the source's permissions.
    std::string temp = make_path(split_path(pass.target), "tmp");
    check_length(temp);
    creating_file(interrupt_temp_file);
    int temp_fd = open_file(temp, OpenFor::creating, pass.info.mode & 0777);
    if (temp_fd < 0) {
        const int error_number = errno;
        remove_on_interrupt(interrupt_temp_file, "");
        fatal_system_error(error_number, "cannot open temporary file %s", temp.c_str());
    }
    pass.temp = temp;
    remove_on_interrupt(interrupt_temp_file, temp);
    out_attach(output_stream, temp_fd);
    // The scanner reads the source at offsets through the pass's own
    // descriptor, up to the length it had when opened; the output is
    // compared with what the scanner has read, and with the source itself
    // where that is no longer at hand.
    in_attach_file(source_stream, pass.fd, pass.info.size);
    out_compare_with(output_stream, source_stream, pass.fd);
    start_source();
}

void replace_source(bool replace_read_only) {
    const std::string& full = pass.full;
    const bool read_only = pass.info.read_only;
    // Checked before the comparison ends, so that a temporary file left
    // behind by this error holds the whole text, unchanged or not.
    if (read_only && !replace_read_only) fatal_error("cannot delete original file %s", full.c_str());
    const bool unchanged = out_finish_compare(output_stream);
    if (!unchanged && !file_ops.set_permissions(output_stream.fd, pass.info)) {
        if (read_only) fatal_system_error(errno, "cannot make %s readonly", full.c_str());
        fatal_system_error(errno, "cannot set the permissions of %s", pass.temp.c_str());
    }
    if (!out_close(output_stream))
        fatal_system_error(output_stream.error, "cannot write temporary file %s", pass.temp.c_str());
    close_file(pass.fd);
    pass.fd = -1;
    // The numbers in the rewritten text must have their records on disk
    // before the text takes the source's place.
    flush_trace_point_file();

    if (read_only) verbose_message("overriding read only file attribute");
    if (unchanged) {
        remove_file(pass.temp);
    } else if (!rename_file(pass.temp, pass.target)) {
        fatal_system_error(errno, "cannot rename %s as %s", pass.temp.c_str(), full.c_str());
    }
    pass.temp.clear();
    remove_on_interrupt(interrupt_temp_file, "");
}

}  // namespace kolvi
