#include "files/source_file.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "files/ahead.h"
#include "files/pass.h"
#include "files/plan.h"
#include "files/save_copy.h"
#include "files/stop.h"
#include "files/trace_point_file.h"
#include "files/waiting.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "report/findings.h"
#include "report/messages.h"
#include "scan/scanner.h"

namespace kolvi {

Pass pass;

namespace {

SourcePlan plan;       // the plan of the source in flight
InStream source_again;  // the source read again, as its plan is carried out
OutStream temp_stream;  // the temporary file, which receives the rewritten text
bool changes = false;  // a check found a source that would change
bool read_only_told = false;  // the verbose line about a read-only source, once a source
bool planning_first = false;  // every source is planned before any is written
// What a stop does for the pass: settle it before the error line (from the
// moment its files may be made until it ends), undo it after (once a pass
// began).
bool settle_at_stop = false;
bool undo_at_stop = false;

// A plan kept for the commit: the pass as its plan left it (the state the
// source was read in, no descriptor), the plan, and the line it ended on.
struct KeptPlan {
    Pass pass;
    SourcePlan plan;
    int line = 0;
};
std::vector<KeptPlan> kept;  // the plans of a run that plans first, in order

void check_length(const std::string& path) {
    if (path.size() > path_limit()) stop_run_error("path %s is too long", path.c_str());
}

// ---- what cannot be made is reported as though nothing was converted ----

[[noreturn]] void report_failed_step();

// The save copy and the temporary file are made at the commit (or at a
// stop), but a failure to make them is reported as it always was, before
// anything of the source was converted: at line 1, with none of its
// records.
// A reason of the tool's own, where given, stands for the system's.
[[noreturn]] void making_failed(int error_number, const char* format, const std::string& name,
                                const char* reason = nullptr) {
    pass.failed = {};
    step_failed(error_number, format, name, true, reason);
    report_failed_step();
}

}  // namespace

// Records a step of the file work that failed, unless one failed before
// it: the first is the one reported. Returns false, for the step to return.
bool step_failed(int error_number, const char* format, const std::string& name, bool at_start, const char* reason,
                 const std::string& other) {
    if (pass.failed.format != nullptr) return false;
    pass.failed.format = format;
    pass.failed.error_number = error_number;
    pass.failed.reason = reason;
    pass.failed.name = name;
    pass.failed.other = other;
    pass.failed.at_start = at_start;
    return false;
}

namespace {

// Whether one of the streams holds the temporary file (and closes it with
// itself): temp_stream, or the output stream of a second conversion.
bool temp_file_in_a_stream() {
    return pass.temp_fd >= 0 && (temp_stream.fd == pass.temp_fd || output_stream.fd == pass.temp_fd);
}

// The temporary file goes, with whatever it holds.
void discard_temp_file() {
    const bool the_streams = temp_file_in_a_stream();
    out_abandon(temp_stream);
    out_abandon(output_stream);
    if (!pass.temp_named) return;
    if (!the_streams) close_file(pass.temp_fd);
    remove_file(pass.temp);
    pass.temp_named = false;
    remove_on_interrupt(interrupt_temp_file, "");
}

// The error line of the step that failed. One at the start is reported at
// line 1 with the source's records cut back; where they cannot be, `line`
// holds that error instead.
void failed_step_line(ErrorLine& line) {
    const auto& f = pass.failed;
    if (f.at_start) {
        line_number = 1;
        if (!cut_trace_point_records_before_error(pass.mark, line)) return;
    }
    if (f.at_start && f.reason != nullptr) format_error_line(line, 0, f.reason, f.format, f.name.c_str());
    else format_error_line(line, f.error_number, nullptr, f.format, f.name.c_str(), f.other.c_str());
}

// The step that failed, reported once the save copy of the stop is settled
// (a step that failed at the start stops the run without one).
[[noreturn]] void report_failed_step() {
    if (pass.failed.at_start) settle_at_stop = false;
    ErrorLine line;
    failed_step_line(line);
    stop_run(line);
}

// ---- what the source looks like ----

// Whether `now` is the file that was read, as the pass left it: the same
// file, length, contents time and status time.
bool as_seen(const FileInfo& now) {
    return same_file(now, pass.seen) && now.size == pass.seen.size && now.modified == pass.seen.modified &&
           now.status_changed == pass.seen.status_changed;
}

}  // namespace

// A step of the pass that gave the source another name, or took one away,
// changed its status time: the time after it is the one to expect. The
// contents must be what they were.
void own_step_done() {
    FileInfo now;
    if (!file_ops.info(pass.fd, now) || !same_file(now, pass.seen) || now.size != pass.seen.size ||
        now.modified != pass.seen.modified) {
        pass.changed = true;
        return;
    }
    pass.seen.status_changed = now.status_changed;
}

// ---- names that another run's files may hold ----

// A second name left by a run killed after it made it: nothing but the
// source itself under another name, which can go.
bool remove_leftover_link() {
    FileInfo w;
    if (!lookup_file(pass.working, false, w) || !same_file(w, pass.info)) return false;
    if (!remove_file(pass.working)) return false;
    own_step_done();
    return true;
}

// A file at `path` that another live run holds (its temporary file, or its
// old file under the working name until that becomes its save copy): waits
// until that run is done with it and returns true, for another try. False
// where nobody holds it: a file left behind.
bool waited_for_live_run(const std::string& path) {
    FileInfo there;
    if (!lookup_file(path, false, there)) return false;
    if (there.kind == FileInfo::missing) return true;  // gone meanwhile: another try
    // The source itself (x.tmp is its own temporary file's name) is held by
    // this run: no other run is in the way.
    if (same_file(there, pass.info)) return false;
    bool waited = false;
    waiting_for_another_run(
        path, Holder::another_process, [&](bool wait) { return file_ops.held(path.c_str(), wait); }, &waited);
    if (waited) return true;
    return lookup_file(path, false, there) && there.kind == FileInfo::missing;  // gone meanwhile
}

namespace {

// ---- the temporary file ----

// Made held: another run that meets its name knows that a live run makes it.
// False where it fails (the failure recorded).
bool make_temp_file() {
    int fd;
    for (int attempt = 0;;) {
        creating_file(interrupt_temp_file);
        // The file a worker wrote is given its name, or one is made here.
        if (plan.prewritten_fd < 0) fd = file_ops.create_held(pass.temp.c_str(), pass.info.mode & 0777);
        else if (file_ops.name_held(plan.prewritten_fd, pass.temp.c_str())) fd = plan.prewritten_fd;
        else fd = -1;
        if (fd >= 0) break;
        const int error_number = errno;
        remove_on_interrupt(interrupt_temp_file, "");
        if (plan.prewritten_fd >= 0 && error_number != EEXIST) {
            // A file the system will not name: one is made here instead (a
            // stop makes its files as ever), and a commit converts the
            // source itself.
            close_file(plan.prewritten_fd);
            plan.prewritten_fd = -1;
            plan.name_refused = true;
            continue;
        }
        // Another run's (app.c's, beside app.h) is waited for.
        if (error_number == EEXIST && another_attempt(attempt) && waited_for_live_run(pass.temp)) continue;
        // The save copy of a stop is a copy; where that cannot be made
        // either (a full disk), this is still the step that failed.
        step_failed(error_number, "cannot open temporary file %s", pass.temp, true);
        copy_instead_of_link();
        return false;
    }
    pass.temp_fd = fd;
    pass.temp_named = true;
    plan.prewritten_fd = -1;
    remove_on_interrupt(interrupt_temp_file, pass.temp);
    return true;
}

// Whether the save copy is a copy of the source rather than its own file
// under a second name.
bool save_copy_is_copy() { return edition->save_copy_by_command || pass.info.links != 1; }

// The save copy, then the temporary file, as a run has always made them.
// At a stop the save copy is a copy: the source stays. False where a step
// fails (the failure recorded).
bool make_files(bool for_stop) {
    if (pass.stage != Stage::opened) return true;
    if (pass.failed.format != nullptr) return false;  // tried, and failed
    const bool copy = for_stop || save_copy_is_copy();
    bool linked = false;
    if (!copy && !make_save_link(linked)) return false;
    if (!linked && !make_save_copy_by_copying()) return false;
    if (!make_temp_file()) return false;
    pass.stage = Stage::files_made;
    return true;
}

// What a run meets at the temporary file's name when it makes the file,
// looked at by a check without making anything: a live run's, which is
// waited for, or one left behind, which stops the run.
void look_at_temp_name() {
    for (int attempt = 0;;) {
        FileInfo t;
        if (!lookup_file(pass.temp, false, t) || t.kind == FileInfo::missing) return;
        if (another_attempt(attempt) && waited_for_live_run(pass.temp)) continue;
        making_failed(EEXIST, "cannot open temporary file %s", pass.temp);
    }
}

// What a run meets at the working name when it makes the save copy, looked
// at by a check without making anything: a file there that is neither the
// source itself (a second name that a killed run left, which a run removes)
// nor held by a live run (which a run waits for) stops the run.
void look_at_working_name() {
    FileInfo w;
    if (!lookup_file(pass.working, false, w) || w.kind == FileInfo::missing || same_file(w, pass.info)) return;
    if (file_ops.held(pass.working.c_str(), false) != Holder::nobody) return;
    making_failed(EEXIST, "could not make a backup copy of %s", pass.full);
}

// ---- a source that changes under the pass ----

void end_pass();

// The source is no longer what was read: nothing of the pass may count. Its
// temporary file and working name go (a save copy that is the source's own
// file under a second name never takes the save path; a copied one is in
// place before the temporary file is made, as always), the source's records
// are cut back, and the source is left to be read again; after the last
// read the run stops.
// False where the records cannot be cut back: `failed` holds that error.
bool discard_pass(ErrorLine& failed) {
    settle_at_stop = false;
    in_close(source_stream);
    discard_temp_file();
    if (pass.linked || pass.working_made) remove_file(pass.working);
    pass.linked = pass.working_made = false;
    pass.stage = Stage::opened;
    const bool cut = cut_trace_point_records_before_error(pass.mark, failed);
    end_pass();
    return cut;
}

void changed_under_pass(bool last) {
    ErrorLine failed;
    if (!discard_pass(failed)) stop_run(failed);
    if (!last) return;
    line_number = 1;
    stop_run_error("source changed during the run");
}

// Whether the source changed since it was read: cut short while it was read,
// seen changed by a step of the pass, or other now through its descriptor.
bool changed_since_read() {
    FileInfo now;
    if (!file_ops.info(pass.fd, now))
        stop_run_system_error(errno, "cannot read source file \"%s\"", pass.full.c_str());
    // Its owner as it is now, for its second name (a new owner within the
    // granularity of the file times leaves the change time as it was).
    pass.seen.owner = now.owner;
    return source_stream.cut_short || pass.changed || !as_seen(now);
}

// The same through the descriptor, where an error is being reported: false
// also where the source cannot be looked at.
bool unchanged_now() {
    FileInfo now;
    return file_ops.info(pass.fd, now) && as_seen(now) && !pass.changed;
}

// Whether the source's name still leads to the file that was read, as it
// was read: the last look before the rewritten text takes its place.
bool changed_at_name() {
    FileInfo now;
    if (!lookup_file(pass.full, true, now) || !as_seen(now)) return true;
    // The entry the rename replaces, where the name is a link to it.
    if (pass.target != pass.full && (!lookup_file(pass.target, false, now) || !as_seen(now))) return true;
    return false;
}

// ---- the commit of the plan ----

// The plan's records to the trace point file: an error while one is
// written names the line of its trace point. Not again while a record that
// failed is reported.
void give_records() {
    if (plan.giving) return;
    plan.giving = true;
    const int line = line_number;
    const std::string_view text = plan.record_text;
    for (const PlannedRecord& r : plan.records) {
        line_number = r.line;
        write_trace_point_record(r.number, r.macro, text.substr(r.text_at, r.category_size),
                                 text.substr(r.text_at + r.category_size, r.format_size));
    }
    line_number = line;
    plan.records.clear();
    plan.record_text.clear();
    plan.giving = false;
}

// The same while a stop is reported: false where a record cannot be
// written, with that error, at its trace point's line, in `failed`.
bool give_records_at_stop(ErrorLine& failed) {
    const std::string_view text = plan.record_text;
    for (const PlannedRecord& r : plan.records) {
        if (write_trace_point_record_at_stop(r.number, r.macro, text.substr(r.text_at, r.category_size),
                                             text.substr(r.text_at + r.category_size, r.format_size), failed))
            continue;
        line_number = r.line;
        return false;
    }
    plan.records.clear();
    plan.record_text.clear();
    return true;
}

// The rewritten text begins in the temporary file, from the source's
// first byte.
void start_text() {
    if (plan.text_started) return;
    plan.text_started = true;
    out_attach(temp_stream, pass.temp_fd);
    in_attach_file(source_again, pass.fd, pass.info.size);
    plan.copied_to = 0;
}

// The source's bytes from plan.copied_to up to `to`, as they are, to the
// temporary file: from the scanner's buffers while they hold them, else
// read again through the locked descriptor. False where the source cannot
// be read (errno in source_again.error); a source that ends early changed
// under the pass.
bool copy_source(long long to) {
    while (plan.copied_to < to && !pass.changed) {
        const unsigned char* bytes = nullptr;
        std::size_t n = in_at_hand(source_stream, plan.copied_to, bytes);
        if (n == 0) n = in_at_hand(source_again, plan.copied_to, bytes);
        if (n == 0) {
            in_move_to(source_again, plan.copied_to);
            if (in_refill(source_again) > 0) continue;
            if (source_again.error != 0) return false;
            pass.changed = true;
            break;
        }
        n = static_cast<std::size_t>(std::min(static_cast<long long>(n), to - plan.copied_to));
        out_write(temp_stream, reinterpret_cast<const char*>(bytes), n);
        plan.copied_to += static_cast<long long>(n);
    }
    return true;
}

[[noreturn]] void source_unreadable() {
    stop_run_system_error(source_again.error, "cannot read source file \"%s\"", pass.full.c_str());
}

// The edits kept so far carried out: the temporary file holds the
// rewritten text up to the end of the last of them.
bool write_edits() {
    start_text();
    for (const Edit& e : plan.edits) {
        if (!copy_source(e.from)) return false;
        out_write(temp_stream, plan.edit_text.data() + e.text_at, e.text_size);
        plan.copied_to = e.to;
    }
    plan.edits.clear();
    plan.edit_text.clear();
    return true;
}

// ---- a plan that kept only its last edit ----

// The edits kept so far go, but the last, which a stop may still need:
// from here on the plan keeps one edit at a time, and the commit converts
// the source a second time.
void drop_edits() {
    plan.edits_dropped = true;
    const Edit last = plan.edits.back();
    std::string text(plan.edit_text, last.text_at, last.text_size);
    std::vector<Edit>{{last.from, last.to, 0, last.text_size}}.swap(plan.edits);
    plan.edit_text.swap(text);  // the buffer of every edit's text goes with `text`
}

// The temporary file, which the output stream of a second conversion
// writes, passes to temp_stream, which the commit flushes and closes.
void text_to_temp_stream() {
    if (pass.temp_fd < 0 || output_stream.fd != pass.temp_fd) return;
    out_drain(output_stream);
    const long long written = output_stream.offset;
    const int error = output_stream.error;
    out_attach(output_stream, -1);
    out_attach(temp_stream, pass.temp_fd);
    temp_stream.offset = written;
    temp_stream.error = error;
}

// Edition 0.0.1's temporary file after a stop keeps the text converted so
// far: the edits planned, the source's bytes after the last of them up to
// where the output stood (`written` bytes of text), and what a head begun
// but not finished wrote (`head`, or nullptr). The stop is being reported: a
// read that fails ends the text there.
void write_text_so_far(long long written, const std::string* head) {
    plan.text_so_far = true;
    const long long head_size = head != nullptr ? static_cast<long long>(head->size()) : 0;
    if (!write_edits() || !copy_source(plan.copied_to + (written - head_size - plan.out_end))) return;
    if (head != nullptr) out_write(temp_stream, head->data(), head->size());
}

// The commit of a plan that kept only its last edit converts the source a
// second time, straight into the temporary file (begin_second_conversion,
// end_second_conversion).

// Before an error line during the pass: what today's order makes before the
// conversion exists, and the save copy holds the source as it is. Where
// that fails, the step that failed is reported instead; it never stops the
// run itself.
bool settle(ErrorLine& instead) {
    if (pass.check || (planning_first && !plan.committing)) return false;
    // A source that was cut short while it was read, or that changed before
    // its second conversion: what was converted is not its text, and the
    // error need not be either.
    if (source_stream.cut_short || (plan.converting && !unchanged_now())) {
        if (discard_pass(instead)) {
            line_number = 1;
            format_error_line(instead, 0, nullptr, "source changed during the run");
        }
        return true;
    }
    // What was planned of the source so far, as a stop leaves it.
    if (!plan.giving && !give_records_at_stop(instead)) return true;
    if (make_files(true) && copy_instead_of_link()) {
        return false;
    }
    failed_step_line(instead);
    return true;
}

// ---- the end of a pass ----

void end_pass() {
    settle_at_stop = false;
    if (plan.prewritten_fd >= 0) close_file(plan.prewritten_fd);  // never named: it goes
    plan.prewritten_fd = -1;
    if (pass.lock_fd >= 0) close_file(pass.lock_fd);
    pass.lock_fd = -1;
    if (pass.fd >= 0) close_file(pass.fd);  // and with it the lock
    pass.fd = -1;
    if (!open_files_can_be_replaced) unlock_name();
    remove_on_interrupt(interrupt_save_copy, "");
    remove_on_interrupt(interrupt_temp_file, "");
}

// What a pass stopped by an error leaves: the source untouched, no new save
// copy half made, and no temporary file (but edition 0.0.1's, which keeps
// the text converted so far).
void put_earlier_file_back();

void undo_pass() {
    settle_at_stop = false;
    in_close(source_stream);
    if (pass.stage == Stage::replaced) put_earlier_file_back();
    if (pass.temp_named && edition->fatal_removes_temp) {
        const bool the_streams = temp_file_in_a_stream();
        out_abandon(temp_stream);
        out_abandon(output_stream);
        if (!the_streams) close_file(pass.temp_fd);
        remove_file(pass.temp);
    } else if (pass.temp_named) {
        // The file keeps the text converted so far (all of it, once the
        // plan is carried out).
        text_to_temp_stream();
        if (!plan.committing && !plan.text_so_far) write_text_so_far(out_position(output_stream), output_stream.tap);
        out_close(temp_stream);
        out_abandon(output_stream);
    } else {
        out_abandon(temp_stream);
        out_abandon(output_stream);
    }
    pass.temp_named = false;
    if (pass.linked) remove_file(pass.working);
    if (pass.working_made) remove_file(pass.working);
    pass.linked = pass.working_made = false;
    end_pass();
}

// Replaced: the earlier file goes back to the source's name.
void put_earlier_file_back() {
    rename_file(pass.working, pass.target);
    pass.working_made = false;
    pass.stage = Stage::opened;
}

// After the rewritten text took the source's place: the earlier file goes
// back there, and the run stops as though the save copy could not be made.
[[noreturn]] void put_back(int error_number, const char* format, const std::string& name) {
    put_earlier_file_back();
    making_failed(error_number, format, name);
}

// Locks the source open on `fd`. Where the system locks only a file open
// for writing (NFS: EBADF), the same file is opened again for writing and
// that is locked. A run never goes on with a regular file unlocked: where
// the lock cannot be taken, the run stops. False where the name no longer
// leads to `fd`'s file, which is opened afresh.
bool lock_source(int fd) {
    const LockFor how = pass.check ? LockFor::reading : LockFor::writing;
    if (lock_waiting(fd, how, pass.full)) return true;
    int error_number = errno;
    // What is no regular file is refused next, and never written.
    FileInfo what;
    if (file_ops.info(fd, what) && what.kind != FileInfo::regular) return true;
    if (error_number == EBADF || error_number == ENOLCK) {
        const int writable = open_file(pass.target, OpenFor::rewriting);
        error_number = errno;
        if (writable >= 0) {
            FileInfo opened, again;
            if (!file_ops.info(fd, opened) || !file_ops.info(writable, again)) {
                error_number = errno;
            } else if (!same_file(opened, again)) {
                close_file(writable);
                return false;
            } else if (lock_waiting(writable, how, pass.full)) {
                pass.lock_fd = writable;
                return true;
            } else {
                error_number = errno;
            }
            close_file(writable);
        }
    }
    stop_run_system_error(error_number, "cannot lock %s", pass.full.c_str());
}

// Opens the file a source name leads to, for reading. `target` receives the
// path of that file: final_path of the name. -1 with errno on failure.
int open_source(const std::string& path, std::string& target) {
    target = path;
    // The name itself first: the common case costs one call.
    for (int tries = 0; tries < 40; ++tries) {
        int fd = file_ops.open(target.c_str(), OpenFor::reading_source, 0);
        if (fd >= 0 || errno != ELOOP) return fd;
        // A symbolic link: the file it leads to is the one to rewrite (and,
        // should it have become a link meanwhile, where that leads).
        if (!final_path(path, target)) return -1;
    }
    errno = ELOOP;
    return -1;
}

// Opens the source and locks it; once locked, the name must still lead to
// the file (another run may have put a new one in its place meanwhile):
// otherwise the new one is opened.
int open_and_lock() {
    // Runs over one source take turns where an open file cannot be
    // replaced: there a run waits by the source's name, before it opens the
    // source, and holds the turn until the pass ends, so that no waiting run
    // holds the file open while the run before it replaces it. Elsewhere the
    // lock on the open source does it.
    if (!open_files_can_be_replaced)
        waiting_for_another_run(pass.full, LockAnswer::held, [](bool wait) { return lock_name(pass.full, wait); });
    for (;;) {
        const int fd = open_source(pass.full, pass.target);
        if (fd < 0) return fd;
        if (!lock_source(fd)) {
            close_file(fd);
            continue;
        }
        if (!file_ops.info(fd, pass.info))
            stop_run_system_error(errno, "cannot open source file \"%s\"", pass.full.c_str());
        FileInfo now;
        if (pass.info.kind != FileInfo::regular || !lookup_file(pass.full, true, now) || same_file(now, pass.info))
            return fd;
        if (pass.lock_fd >= 0) close_file(pass.lock_fd);
        pass.lock_fd = -1;
        close_file(fd);
    }
}

}  // namespace

void prepare_source(const char* arg, const std::string& full, bool check, bool first_read, bool plan_first,
                    bool bounded) {
    undo_at_stop = true;
    planning_first = plan_first;
    if (first_read) read_only_told = false;
    pass = Pass{};
    plan.edits.clear();
    plan.edit_text.clear();
    plan.records.clear();
    plan.record_text.clear();
    plan.changes = plan.text_started = plan.committing = plan.giving = false;
    plan.prewritten = plan.name_refused = false;
    plan.edits_dropped = plan.converting = plan.text_so_far = false;
    plan.out_end = plan.out_size = plan.copied_to = 0;
    source_stream.cut_short = false;  // nothing read of this source yet
    pass.arg = arg;
    pass.full = full;
    pass.check = check;
    pass.bounded = bounded;
    // The file the name leads to: through a symbolic link, its target.
    pass.fd = open_and_lock();
    const int open_error = errno;
    pass.seen = pass.info;
    if (pass.fd < 0 && (open_error == ENOENT || open_error == ENOTDIR || open_error == ELOOP ||
                        open_error == ENAMETOOLONG))
        stop_run_system_error(open_error == ENOENT ? 0 : open_error, "file %s not found", arg);
    if (pass.fd >= 0 && pass.info.kind != FileInfo::regular) stop_run_error("%s is not a regular file", arg);
    if (first_read) {
        verbose_message("processing %s", full.c_str());
        if (!check) verbose_message("backing up to %s ", save_name(full).c_str());  // a check makes no copy
    }
    if (pass.fd < 0) stop_run_system_error(open_error, "cannot open source file \"%s\"", full.c_str());

    // Only a regular file of its own is ever replaced at the save path: a
    // link (dangling, to the source, or to anything else), a FIFO, a device
    // or a folder is left as it is; so is a second name of the source.
    pass.save = save_name(full);
    check_length(pass.save);
    if (!lookup_file(pass.save, false, pass.old_save))
        stop_run_system_error(errno, "could not make a backup copy of %s", full.c_str());
    if (pass.old_save.kind != FileInfo::missing &&
        (pass.old_save.kind != FileInfo::regular || same_file(pass.old_save, pass.info)))
        stop_run_error("could not make a backup copy of %s", full.c_str());
    // The save copy's own name until it is complete.
    pass.working = working_name(full);

    // Beside the file that is rewritten, so that it takes that file's place
    // in one rename.
    pass.temp = make_path(split_path(pass.target), "tmp");
    check_length(pass.temp);
    pass.mark = trace_point_mark();
    // From here on a stop leaves the save copy made, as it always has. A
    // file at the temporary file's name is met where the file is made: a
    // source that stays as it is passes it by.
    settle_at_stop = true;

    // The scanner reads the source at offsets through the pass's own
    // descriptor, up to the length it had when locked; the output is
    // compared with what the scanner has read, and with the source itself
    // where that is no longer at hand. Nothing is written before the text
    // differs.
    in_attach_file(source_stream, pass.fd, pass.info.size);
    out_compare_with(output_stream, source_stream, pass.fd);
    plan.echo_whitespace = echo_whitespace;
    plan.raw_quotes = raw_quotes;
    start_source();
}

namespace {

Commit commit_source(bool same, bool replace_read_only, bool last_read);
Commit finish_commit(bool same, bool replace_read_only, bool last_read);

}  // namespace

Commit replace_source(bool replace_read_only, bool last_read) {
    const bool same = out_finish_compare(output_stream);
    if (!same) output_differs();  // where the text is a strict prefix of the source
    plan.out_size = out_position(output_stream);
    return commit_source(same, replace_read_only, last_read);
}

bool keep_plan(bool replace_read_only, bool last_read) {
    const bool same = out_finish_compare(output_stream);
    if (!same) output_differs();
    if (changed_since_read()) {
        changed_under_pass(last_read);
        return false;
    }
    if (!same && pass.info.read_only && !replace_read_only)
        stop_run_error("cannot delete original file %s", pass.full.c_str());
    // What the commit meets at the temporary file's name and the working
    // name stops the run now, before any source is written.
    if (!same) {
        look_at_temp_name();
        look_at_working_name();
    }
    in_close(source_stream);
    out_abandon(output_stream);
    end_pass();
    kept.push_back({pass, std::move(plan), line_number});
    plan = SourcePlan{};
    return true;
}

void commit_kept_plans(bool replace_read_only) {
    for (KeptPlan& k : kept) {
        undo_at_stop = true;
        pass = k.pass;
        plan = std::move(k.plan);
        source_path = pass.full;
        line_number = k.line;
        read_only_told = false;
        // The source again, locked, and as its plan read it: else the plan
        // stands for another text.
        pass.fd = open_and_lock();
        if (pass.fd < 0 || !as_seen(pass.info)) {
            end_pass();
            line_number = 1;
            stop_run_error("source changed during the run");
        }
        pass.seen = pass.info;
        in_attach(source_stream, -1);  // nothing of another source at hand
        pass.mark = trace_point_mark();
        settle_at_stop = true;
        // Its last read: a source that changed stops the run, and a plan
        // that planned first kept every edit.
        (void)commit_source(!plan.changes, replace_read_only, true);
    }
    kept.clear();
}

bool commit_planned_ahead(PlannedAhead& a, const char* arg, const std::string& full, bool replace_read_only) {
    // What prepare_source does, with the source a worker opened and locked
    // (and looked at the same way).
    undo_at_stop = true;
    planning_first = false;
    read_only_told = false;
    pass = Pass{};
    plan = SourcePlan{};
    source_stream.cut_short = false;
    pass.arg = arg;
    pass.full = full;
    pass.check = a.check;
    pass.bounded = edition->fatal_removes_temp;
    pass.target = a.target;
    pass.info = pass.seen = a.info;
    take_ahead(a);
    pass.fd = a.fd;
    a.fd = -1;
    a.clean = false;
    verbose_message("processing %s", full.c_str());
    if (!a.check) verbose_message("backing up to %s ", save_name(full).c_str());  // a check makes no copy
    pass.save = a.save;
    pass.old_save = a.old_save;
    pass.working = a.working;
    pass.temp = a.temp;
    pass.mark = trace_point_mark();
    settle_at_stop = true;
    // The streams as the conversion of the source leaves them; nothing of
    // it is at hand (a changed text is copied from the source again).
    in_attach(source_stream, -1);
    out_compare_with(output_stream, source_stream, pass.fd);
    plan.echo_whitespace = echo_whitespace;
    plan.raw_quotes = raw_quotes;
    // The conversion: its records (a check compares each with the file as
    // it comes), its edits, the line it ended on, the switches as it left
    // them.
    plan.records.swap(a.records);
    plan.record_text.swap(a.record_text);
    if (pass.check) {
        for (const PlannedRecord& r : plan.records) {
            line_number = r.line;
            const std::string_view text = plan.record_text;
            write_trace_point_record(r.number, r.macro, text.substr(r.text_at, r.category_size),
                                     text.substr(r.text_at + r.category_size, r.format_size));
        }
        plan.records.clear();
        plan.record_text.clear();
    }
    plan.changes = a.changes;
    plan.prewritten = a.prewritten_fd >= 0;
    plan.prewritten_fd = a.prewritten_fd;
    a.prewritten_fd = -1;
    plan.edits.swap(a.edits);
    plan.edit_text.swap(a.edit_text);
    plan.out_end = a.out_end;
    plan.out_size = a.out_size;
    line_number = a.end_line;
    raw_quotes = a.raw_quotes_at_end;
    echo_whitespace = a.echo_whitespace_at_end;
    // replace_source, where a source that changed since the worker read it
    // is read again by the run.
    return commit_source(!plan.changes, replace_read_only, false) == Commit::done;
}

bool end_survey(bool last_read, bool& same, FileInfo& state) {
    same = out_finish_compare(output_stream) && !plan.changes;
    if (changed_since_read()) {
        changed_under_pass(last_read);
        return false;
    }
    state = pass.seen;
    in_close(source_stream);
    out_abandon(output_stream);
    end_pass();
    return true;
}

void survey_differs() {
    if (!out_needs_file(output_stream)) return;
    plan.changes = true;
    out_give_file(output_stream, -1);
}

bool source_as_surveyed(const FileInfo& state) {
    if (same_file(pass.seen, state) && pass.seen.size == state.size && pass.seen.modified == state.modified &&
        pass.seen.status_changed == state.status_changed)
        return true;
    in_close(source_stream);
    out_abandon(output_stream);
    end_pass();
    return false;
}

bool kept_sources_unchanged() {
    for (const KeptPlan& k : kept) {
        FileInfo now;
        if (!lookup_file(k.pass.full, true, now) || !same_file(now, k.pass.seen) || now.size != k.pass.seen.size ||
            now.modified != k.pass.seen.modified || now.status_changed != k.pass.seen.status_changed)
            return false;
    }
    return true;
}

void forget_kept_plans() { kept.clear(); }

void begin_second_conversion() {
    in_attach_file(source_stream, pass.fd, pass.info.size);
    out_attach(output_stream, pass.temp_fd);
    line_number = 1;
    echo_whitespace = plan.echo_whitespace;
    raw_quotes = plan.raw_quotes;
    start_source();
    plan.converting = true;
}

Commit end_second_conversion(bool replace_read_only, bool last_read) {
    plan.converting = false;
    text_to_temp_stream();
    plan.text_started = true;
    in_attach_file(source_again, pass.fd, pass.info.size);
    plan.copied_to = pass.info.size;
    plan.edits.clear();
    plan.edit_text.clear();
    // Only the text the plan read: else the source is read again.
    if (changed_since_read() || out_position(temp_stream) != plan.out_size) {
        changed_under_pass(last_read);
        return Commit::read_again;
    }
    return finish_commit(false, replace_read_only, last_read);
}

namespace {

Commit commit_source(bool same, bool replace_read_only, bool last_read) {
    // The plan is complete: it is carried out, and only for the text that
    // was read. The save copy is made first, then the temporary file: the
    // source is locked and unchanged, so a copied save copy holds the source
    // as the read began.
    plan.committing = true;
    if (!same && !pass.check) {
        if (changed_since_read()) {
            changed_under_pass(last_read);
            return Commit::read_again;
        }
        if (!make_files(false)) report_failed_step();
        if (plan.name_refused) {
            changed_under_pass(last_read);
            return Commit::read_again;
        }
        // A plan that kept only its last edit: the run driver converts the
        // source a second time into the temporary file.
        if (plan.edits_dropped) return Commit::convert_text;
        if (plan.prewritten) {
            out_attach(temp_stream, pass.temp_fd);
            temp_stream.offset = plan.out_size;
            plan.text_started = true;
            plan.copied_to = pass.info.size;
        }
        else if (!write_edits() || !copy_source(pass.info.size)) source_unreadable();
    }
    return finish_commit(same, replace_read_only, last_read);
}

// The rest of the commit, once the temporary file holds the rewritten text.
Commit finish_commit(bool same, bool replace_read_only, bool last_read) {
    const std::string& full = pass.full;
    const bool read_only = pass.info.read_only;
    if (!pass.check) give_records();
    if (same) {
        // The same text: nothing to replace, nothing to save.
        if (read_only && replace_read_only) verbose_message("overriding read only file attribute");
        end_pass();
        return Commit::done;
    }
    // Only a replacement is refused: with the whole text in edition 0.0.1's
    // temporary file.
    if (read_only && !replace_read_only) stop_run_error("cannot delete original file %s", full.c_str());
    if (pass.check) {
        if (!pass.reported) report_source_would_change(pass.arg, line_number);
        end_pass();
        return Commit::done;
    }
    // The rewritten text stands for the text that was read, and only for it:
    // the source was seen unchanged before its files were made; one that
    // ended early as it was copied, or that a step of the pass saw change,
    // counts as changed now, anything else at the last look (changed_at_name).
    if (pass.changed) {
        changed_under_pass(last_read);
        return Commit::read_again;
    }
    if (!plan.prewritten && !file_ops.set_permissions(temp_stream.fd, pass.info, pass.fd)) {
        if (read_only) stop_run_system_error(errno, "cannot make %s readonly", full.c_str());
        stop_run_system_error(errno, "cannot set the permissions of %s", pass.temp.c_str());
    }
    if (!out_flush(temp_stream))
        stop_run_system_error(temp_stream.error, "cannot write temporary file %s", pass.temp.c_str());
    // The numbers in the rewritten text must have their records on disk
    // before the text takes the source's place.
    flush_trace_point_file();
    if (read_only && !read_only_told) verbose_message("overriding read only file attribute");
    read_only_told = true;

    // The last look. A writer that takes no lock may still write between it
    // and the rename: no system replaces a file only if it is unchanged.
    if (changed_at_name()) {
        changed_under_pass(last_read);
        return Commit::read_again;
    }

    // Where an open file cannot be replaced, the lock goes a moment early.
    if (!open_files_can_be_replaced) {
        if (pass.lock_fd >= 0) close_file(pass.lock_fd);
        pass.lock_fd = -1;
        close_file(pass.fd);
        pass.fd = -1;
    }
    // An interruption waits while the outcome of the rename is unknown.
    creating_file(interrupt_temp_file);
    creating_file(interrupt_save_copy);
    if (!rename_file(pass.temp, pass.target)) {
        const int error_number = errno;
        remove_on_interrupt(interrupt_temp_file, pass.temp);
        remove_on_interrupt(interrupt_save_copy, pass.linked ? pass.working : "");
        // The save copy of the stop is a copy; this stays the step that failed.
        step_failed(error_number, "cannot rename %s as %s", pass.temp, false, nullptr, full);
        report_failed_step();
    }
    pass.temp_named = false;
    remove_on_interrupt(interrupt_temp_file, "");
    if (!pass.linked) {
        pass.stage = Stage::saved;
        remove_on_interrupt(interrupt_save_copy, "");
        // Held until it is in place.
        if (!out_close(temp_stream))
            stop_run_system_error(temp_stream.error, "cannot write temporary file %s", pass.temp.c_str());
        end_pass();
        return Commit::done;
    }
    // The working name now holds the earlier file alone: it becomes the save
    // copy, with the source's bits and owner write.
    pass.linked = false;
    pass.working_made = true;
    pass.stage = Stage::replaced;
    const unsigned mode = read_only ? (pass.info.mode & 07777) | 0200 : 0;
    rename_on_interrupt(interrupt_save_copy, pass.working, pass.save, mode);
    if (!out_close(temp_stream)) {
        const int error_number = temp_stream.error;
        put_earlier_file_back();
        stop_run_system_error(error_number, "cannot write temporary file %s", pass.temp.c_str());
    }
    if (mode != 0 && !file_ops.make_writable(pass.working.c_str())) put_back(errno, "cannot make %s writeable", pass.save);
    if (pass.old_save.kind == FileInfo::regular && pass.old_save.read_only &&
        !file_ops.make_writable(pass.save.c_str()))
        put_back(errno, "cannot make %s writeable", pass.save);
    if (!rename_file(pass.working, pass.save)) put_back(errno, "cannot remove save file %s", pass.save);
    pass.working_made = false;
    pass.stage = Stage::saved;
    end_pass();
    return Commit::done;
}

}  // namespace

void plan_record(int number, int macro, std::string_view category, std::string_view format) {
    // A check compares the records with the file at once.
    if (pass.check) {
        scanned_line();  // an error names the trace point's line
        write_trace_point_record(number, macro, category, format);
        return;
    }
    plan.records.push_back({number, macro, scanned_line(), plan.record_text.size(), category.size(), format.size()});
    plan.record_text += category;
    plan.record_text += format;
    if (plan.records.size() >= record_window && !planning_first) give_records();
}

void head_written(long long from, long long to, long long written_at, std::string_view written,
                  std::string_view became) {
    // A head is where the text comes to differ: the output stream is told
    // at once, before anything else.
    output_differs();
    // Unless the stream still compares and the head took the place of the
    // bytes it replaced, at their offset and as many, it is an edit of the
    // plan (the text may differ only after it, as "TRACE" for "TRACE_RESET").
    const bool same_place = written_at == from && static_cast<long long>(became.size()) == to - from;
    if (!pass.check && (output_stream.mode != OutMode::comparing || !same_place)) {
        if (plan.edits_dropped) {
            plan.edits.clear();
            plan.edit_text.clear();
        }
        plan.edits.push_back({from, to, plan.edit_text.size(), became.size()});
        plan.edit_text += became;
        plan.out_end = written_at + static_cast<long long>(became.size());
        // Past the bound the commit converts the source again instead.
        if (!plan.edits_dropped && pass.bounded &&
            plan.edits.size() * sizeof(Edit) + plan.edit_text.size() > edits_kept_up_to)
            drop_edits();
    }
    // Only a check tells, and only of the first head of the source whose
    // text differs: the output stream dropped the text from there on.
    if (!pass.check || pass.reported) return;
    if (output_stream.differs_at < 0 || output_stream.differs_at < written_at) return;
    pass.reported = true;
    changes = true;
    // The line of the head: the line feeds before it, counted afresh.
    std::string before;
    int line = 1;
    char buf[1 << 14];
    for (long long at = 0; at < to;) {
        std::size_t got = 0;
        const std::size_t want = static_cast<std::size_t>(std::min<long long>(sizeof buf, to - at));
        if (!file_ops.read_at(pass.fd, buf, want, at, got) || got == 0) break;
        for (std::size_t i = 0; i < got; ++i) {
            if (at + static_cast<long long>(i) < from) line += buf[i] == '\n';
            else before += buf[i];
        }
        at += static_cast<long long>(got);
    }
    report_head_would_change(pass.arg, line, before, written);
}

void output_differs() {
    if (!out_needs_file(output_stream)) return;
    if (pass.check) {
        // A check meets what a run would at the temporary file's name and at
        // the working name, and writes nothing.
        look_at_temp_name();
        look_at_working_name();
        changes = true;
        out_give_file(output_stream, -1);
        return;
    }
    // A run plans first: the text is dropped, its edits kept. The save copy
    // and the temporary file are made at the commit (or at a stop): the plan
    // writes nothing.
    plan.changes = true;
    out_give_file(output_stream, -1);
}

bool sources_would_change() { return changes; }

bool settle_pass_at_stop(ErrorLine& instead) {
    if (!settle_at_stop) return false;
    settle_at_stop = false;
    return settle(instead);
}

void undo_pass_at_stop() {
    if (!undo_at_stop) return;
    undo_at_stop = false;
    undo_pass();
}

}  // namespace kolvi
