#include "files/trace_point_file.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "files/records.h"
#include "files/stop.h"
#include "files/trace_point_stream.h"
#include "files/waiting.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "report/findings.h"
#include "report/messages.h"
#include "scan/stream.h"

namespace kolvi {

namespace {

TracePointStream stream;
std::string tp_full_path;
const char* tp_shown = "";  // the name as given, for a check's findings
bool checking = false;
bool tp_missing = false;  // checking: there is no such file yet
// The file as opened for reading and locked, where the records are written
// through a second descriptor, opened for writing once they differ.
int locked_fd = -1;

// A file is open that a stop must finish (finish_after_error).
bool finish_at_stop = false;

// The file could not be opened for writing at its first differing record:
// the system's error number (0: no such failure). The stream's error says
// the same; this says which step it was.
int open_error = 0;

// The descriptor an interruption ends the file on (-1: none), as the
// stream's ending says: the hook the handler calls.
std::atomic<int> interrupt_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void interrupted() { end_records_file(interrupt_fd.load(), stream.ending); }

void end_on_interrupt(int fd) {
    interrupt_fd.store(fd);
    if (fd >= 0) at_interrupt(interrupted);
}

std::string resolve(const std::string& name) {
    std::string full;
    if (!full_path(name, full)) stop_run_error("path %s is too long", name.c_str());
    return full;
}

void close_stream_file();

// The error line of a write that failed, once what it wrote is settled:
// a write leaves no part of a record behind (the file is cut back to its
// last whole record); a file that could not be opened for writing was not
// written at all, and is left as it is.
void write_failed_line(ErrorLine& line, int error_number) {
    if (open_error != 0) {
        close_stream_file();
        format_error_line(line, open_error, nullptr, "cannot open trace point file %s", tp_full_path.c_str());
        return;
    }
    records_cut_to_whole(stream);
    format_error_line(line, error_number, nullptr, "cannot write trace point file %s", tp_full_path.c_str());
}

[[noreturn]] void write_failed(int error_number) {
    ErrorLine line;
    write_failed_line(line, error_number);
    stop_run(line);
}

void check_written() {
    if (stream.error != 0) write_failed(stream.error);
}

void close_locked_file() {
    if (locked_fd >= 0) close_file(locked_fd);
    locked_fd = -1;
}

void close_stream_file() {
    end_on_interrupt(-1);
    if (stream.fd >= 0) close_file(stream.fd);
    stream.fd = -1;
    close_locked_file();
}

// After an error: a file that agreed with every record written so far is
// left whole, for the sources still carry its numbers. Otherwise it keeps
// the records written so far, the failing source's included, followed by
// the earlier records numbered above them, and never a part of one.
void finish_after_error() {
    end_on_interrupt(-1);
    if (stream.fd < 0) return close_locked_file();
    records_finish_after_error(stream);
    close_stream_file();
}

// ---- the merge file ----

// The records of a merge file, read whole before the trace point file is
// locked, so that two runs merging each other's trace point files never
// wait for each other. What went wrong is told once the trace point file
// holds the records read before it.
struct Merge {
    std::string path;
    int fd = -1;
    bool opened = false;
    int open_error = 0;
    int read_error = 0;
    int bad_line = 0;     // the line of a record that is none
    std::vector<std::pair<long long, std::string>> records;  // numbers, and records in the writer's form
    int count = 0;
};

// Reads merge records one at a time: "%d %d %s" and a format, then the
// whitespace after it, line ends of either kind. The format is quoted
// ("\"%[^\"]\"") or, where the edition reads it so, bare: the rest of the
// line without trailing blanks, copied as it stands. A stable run's history
// is read line by line: a record on one line, its numbers decimal digits
// only.
struct MergeReader {
    const std::string& text;
    bool by_line = false;
    std::size_t at = 0;
    int line = 1;
    int record_line = 1;  // where the record being read begins

    int peek() const { return at < text.size() ? static_cast<unsigned char>(text[at]) : -1; }
    int get() {
        int c = peek();
        if (c >= 0) {
            ++at;
            if (c == '\n') ++line;
        }
        return c;
    }
    static bool blank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
    void skip_space() {
        for (int c = peek(); c >= 0 && std::isspace(c); c = peek()) get();
    }
    // Within a record: a stable history's stays on its line.
    void skip_inside() {
        if (!by_line) return skip_space();
        for (int c = peek(); c >= 0 && blank(c); c = peek()) get();
    }
    bool number(long long& value) {
        skip_inside();
        bool negative = false;
        int c = peek();
        if (!by_line && (c == '+' || c == '-')) {
            negative = get() == '-';
            c = peek();
        }
        if (c < 0 || !std::isdigit(c)) return false;
        value = 0;
        while (c >= 0 && std::isdigit(c)) {
            value = value * 10 + (get() - '0');
            if (value > static_cast<long long>(INT_MAX) + 1) return false;
            c = peek();
        }
        if (negative) value = -value;
        return value <= INT_MAX;
    }
    // The rest of the line without trailing blanks, from `at` on: empty
    // where the line holds nothing more.
    std::string_view rest_of_line() const {
        std::size_t from = at;
        while (from < text.size() && blank(static_cast<unsigned char>(text[from]))) ++from;
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::size_t last = end;
        while (last > from && blank(static_cast<unsigned char>(text[last - 1]))) --last;
        return std::string_view(text).substr(from, last - from);
    }
    // One record into `r`; false at a record that is none.
    bool record(MergeRecord& r) {
        record_line = line;
        long long value = 0, macro = 0;
        if (!number(value) || !number(macro)) return false;
        if (by_line && !blank(peek())) return false;
        skip_inside();
        const std::size_t category = at;
        for (int c = peek(); c > 0 && !std::isspace(c); c = peek()) get();
        if (at == category || at - category > 259 || peek() == 0) return false;
        r.number = static_cast<int>(value);
        r.macro = static_cast<int>(macro);
        r.category.assign(text, category, at - category);
        const std::size_t text_limit = static_cast<std::size_t>(edition->merge_text_limit);
        if (by_line || edition->merge_bare_format) {
            // The rest of the line: bare (no quote in it), or a quoted
            // text that may hold quotes of its own. Anything else is read as
            // a quoted text, as always.
            const std::string_view rest = rest_of_line();
            const bool whole = rest.find('"') == std::string_view::npos ||
                               (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"');
            if (!rest.empty() && whole) {
                if (rest.find('\0') != std::string_view::npos || rest.size() > text_limit + 2) return false;
                r.format.assign(rest);
                at = static_cast<std::size_t>(rest.data() + rest.size() - text.data());
                return true;
            }
        }
        skip_inside();
        if (get() != '"') return false;
        const std::size_t begin = at;
        for (;;) {
            int c = get();
            // A text never holds a line end (one that runs into a line end
            // lacks its closing quote), nor a byte 0.
            if (c <= 0 || c == '\n') return false;
            if (c == '"') break;
            if (at - 1 - begin == text_limit) return false;
        }
        r.format.assign(text, begin - 1, at - begin + 1);
        return true;
    }
    // What follows a record in a history read line by line: nothing but
    // blanks up to the line end.
    bool line_ends() {
        for (int c = peek(); c >= 0 && c != '\n'; c = peek()) {
            if (!blank(c)) return false;
            get();
        }
        return true;
    }
};

// A record in the writer's form: "%d %d %s %s" and a line feed.
std::string writer_form(const MergeRecord& r) {
    std::string out = std::to_string(r.number);
    out += ' ';
    out += std::to_string(r.macro);
    out += ' ';
    out += r.category;
    out += ' ';
    out += r.format;
    out += '\n';
    return out;
}

// The whole of the file open on `fd`; false (errno set) where a read fails.
bool read_whole(int fd, std::string& text) {
    char buf[1 << 16];
    for (;;) {
        std::size_t got = 0;
        if (!file_ops.read(fd, buf, sizeof buf, got)) {
            if (errno == 0) errno = EIO;
            return false;
        }
        if (got == 0) return true;
        text.append(buf, got);
    }
}

void read_merge(Merge& m) {
    // A run still writing the file is waited for.
    lock_waiting(m.fd, LockFor::reading, m.path);
    std::string text;
    if (!read_whole(m.fd, text)) m.read_error = errno;
    close_file(m.fd);  // and with it the lock
    m.fd = -1;
    MergeReader r{text};
    for (;;) {
        r.skip_space();
        if (r.peek() < 0) break;
        MergeRecord record;
        if (!r.record(record)) {
            m.bad_line = r.record_line;
            break;
        }
        m.records.emplace_back(record.number, writer_form(record));
        ++m.count;
    }
}

// ---- opening ----

[[noreturn]] void refuse(const char* reason, const std::string& path) {
    stop_run_because(reason, "cannot open trace point file %s", path.c_str());
}

// Only a regular file of its own: never a device, a pipe or a folder, and
// never the file that standard input, output or error is open on.
void refuse_what_is_no_file_of_its_own(int fd, const FileInfo& file, const std::string& path) {
    if (file.kind != FileInfo::regular) {
        if (fd >= 0) close_file(fd);
        refuse(file.kind == FileInfo::directory ? "Is a directory" : "not a regular file", path);
    }
    static const char* const standard[] = {"it is standard input", "it is standard output", "it is standard error"};
    for (int i = 0; i <= 2; ++i) {
        FileInfo open;
        if (file_ops.info(i, open) && same_file(open, file)) {
            if (fd >= 0) close_file(fd);
            refuse(standard[i], path);
        }
    }
}

// What the file just opened on `fd` is, where it is a file of its own:
// else the run stops.
FileInfo opened_file(int fd, const std::string& path) {
    FileInfo info;
    if (!file_ops.info(fd, info)) {
        const int error = errno;
        close_file(fd);
        stop_run_system_error(error, "cannot open trace point file %s", path.c_str());
    }
    refuse_what_is_no_file_of_its_own(fd, info, path);
    return info;
}

// The file at the trace point file's name opened for reading and writing,
// where it is still the file that was locked; -1 with errno where not.
int reopen_for_writing(int locked) {
    const int fd = open_file(tp_full_path, OpenFor::rewriting);
    if (fd < 0) return -1;
    FileInfo was, is;
    if (file_ops.info(locked, was) && file_ops.info(fd, is) && same_file(was, is)) return fd;
    close_file(fd);
    errno = EAGAIN;  // another file took its name meanwhile
    return -1;
}

// The stream's file for writing, once the records differ from what it
// holds: until then the run has it open for reading only, so that a run that
// changes nothing never opens it for writing (a read-only mount, a file it
// may not write, a watcher of writes). The lock, taken before any source's
// and held on the descriptor opened first, keeps every other run out
// meanwhile: the file still holds what was compared.
// A failure is the stream's error, reported where the write is checked.
int open_for_writing() {
    const int fd = reopen_for_writing(locked_fd);
    if (fd < 0) {
        open_error = errno;
        return -1;
    }
    end_on_interrupt(fd);
    return fd;
}

// A trace point file that did not exist as a run that plans first began:
// made when its records first need it, or as the commit begins, whichever
// comes first, and locked. One that another run made meanwhile is opened,
// and waited for as at the start (the run holds no source then, unless the
// records of a merge file needed it sooner).
int make_missing_file() {
    stream.open_for_writing = nullptr;
    const std::string& path = tp_full_path;
    const int fd = open_file(path, OpenFor::updating);
    if (fd < 0) stop_run_system_error(errno, "cannot open trace point file %s", path.c_str());
    opened_file(fd, path);
    if (!lock_waiting(fd, LockFor::writing, path)) {
        const int error = errno;
        close_file(fd);
        stop_run_system_error(error, "cannot lock trace point file %s", path.c_str());
    }
    end_on_interrupt(fd);
    return fd;
}

// The trace point file is opened without emptying it, for reading, and
// locked for the whole run: a second run on the same file waits for the
// first. Then the records are compared with what the file holds as they
// arise; nothing is written while they agree (a run that changes no number
// leaves the file as it was, its time included, and never opens it for
// writing), and at the first difference the file is opened for writing and
// cut back to the record that differs. A file that does not exist yet is
// created at once; in a run that plans first (`made_late`), only once the
// commit begins.
void open_and_lock(const std::string& path, bool made_late) {
    FileInfo named;
    if (!lookup_file(path, true, named)) stop_run_system_error(errno, "cannot open trace point file %s", path.c_str());
    if (named.kind != FileInfo::missing) refuse_what_is_no_file_of_its_own(-1, named, path);
    if (checking && named.kind == FileInfo::missing) {
        tp_missing = true;
        records_attach(stream, -1, RecordsMode::checking, 0);
        return;
    }
    if (made_late && named.kind == FileInfo::missing) {
        records_attach(stream, -1, RecordsMode::comparing, 0);
        stream.open_for_writing = make_missing_file;
        finish_at_stop = true;
        return;
    }
    bool comparable = true;
    bool writable = true;
    int fd = -1;
    FileInfo info;
    for (int attempt = 0;;) {
        comparable = writable = true;
        fd = -1;
        if (named.kind != FileInfo::missing) {
            fd = open_file(path, OpenFor::reading_source);
            if (fd < 0 && errno == ELOOP) fd = open_file(path, OpenFor::reading);  // named through a link
            writable = fd < 0 && !checking;  // gone meanwhile, or not to be read: as below
        }
        if (fd < 0 && !checking) {
            fd = open_file(path, OpenFor::updating);
            if (fd < 0 && errno == EACCES) {  // may be written, not read
                comparable = false;
                fd = open_file(path, OpenFor::writing);
            }
        }
        if (fd < 0) stop_run_system_error(errno, "cannot open trace point file %s", path.c_str());
        info = opened_file(fd, path);
        stream.fd = fd;
        finish_at_stop = true;
        const LockFor how = checking ? LockFor::reading : LockFor::writing;
        bool locked = lock_waiting(fd, how, path);
        if (!locked && !writable && !checking && (errno == EBADF || errno == ENOLCK)) {
            // Where only a file open for writing can be locked so (NFS), that
            // is locked; where this run may not write the file at all, it never
            // writes it, and a shared lock keeps every run that would out.
            const int error_number = errno;
            const int w = reopen_for_writing(fd);
            if (w >= 0) {
                locked_fd = fd;
                stream.fd = fd = w;
                writable = true;
                locked = lock_waiting(fd, how, path);
            } else if (errno == EACCES || errno == EROFS || errno == EPERM) {
                locked = lock_waiting(fd, LockFor::reading, path);
            } else {
                errno = error_number;
            }
        }
        if (!locked) stop_run_system_error(errno, "cannot lock trace point file %s", path.c_str());
        // What the file holds now, after any run before this one.
        if (!file_ops.info(fd, info)) stop_run_system_error(errno, "cannot open trace point file %s", path.c_str());
        // A stable run replaces the file whole, by a rename, while this run
        // waits for its lock: the name then leads to the file it made, which is
        // opened and locked in turn.
        FileInfo now;
        if (!lookup_file(path, true, now) || now.kind != FileInfo::regular || same_file(now, info) ||
            !another_attempt(attempt))
            break;
        close_stream_file();
        finish_at_stop = false;
        named = now;
    }
    if (checking) {
        records_attach(stream, fd, RecordsMode::checking, info.size);
    } else if (comparable) {
        records_attach(stream, fd, RecordsMode::comparing, info.size);
        if (!writable) {
            locked_fd = fd;
            stream.open_for_writing = open_for_writing;
        }
    } else {
        if (!file_ops.truncate(fd, 0)) stop_run_system_error(errno, "cannot write trace point file %s", path.c_str());
        records_attach(stream, fd, RecordsMode::writing, 0);
    }
    end_on_interrupt(fd);
}

}  // namespace

int open_trace_point_file(const std::string& tp_fname, const char* mfname, bool check, bool plan_first) {
    checking = check;
    tp_missing = false;
    tp_shown = tp_fname.c_str();
    tp_full_path = resolve(tp_fname);
    Merge merge;
    if (*mfname != '\0') {
        merge.path = resolve(mfname);
        // The merge file is opened before the trace point file is created:
        // a merge file that does not exist yet must not appear by then.
        merge.fd = open_file(merge.path, OpenFor::reading);
        merge.open_error = errno;
        merge.opened = merge.fd >= 0;
        // The merge would read the records it is writing.
        FileInfo m, t;
        if (merge.path == tp_full_path ||
            (lookup_file(merge.path, true, m) && lookup_file(tp_full_path, true, t) && same_file(m, t))) {
            if (merge.fd >= 0) close_file(merge.fd);
            stop_run_error("cannot merge %s into itself", merge.path.c_str());
        }
        if (merge.fd >= 0) read_merge(merge);
    }
    open_and_lock(tp_full_path, plan_first && !check);
    if (merge.path.empty()) {
        static const char overflow[] = "0 0 sys \"<-- TRACE FIFO OVERFLOW\"\n";
        records_write(stream, overflow, sizeof overflow - 1);
        records_done(stream, 0);
        return 1;
    }
    if (!merge.opened) stop_run_system_error(merge.open_error, "cannot open %s for merge", merge.path.c_str());
    verbose_message("merging %s into new trace file", merge.path.c_str());
    // The records read before anything went wrong are copied all the same.
    for (const auto& [number, record] : merge.records) {
        records_write(stream, record.data(), record.size());
        records_done(stream, number);
    }
    check_written();
    if (merge.read_error != 0) stop_run_system_error(merge.read_error, "cannot read merge file %s", merge.path.c_str());
    if (merge.bad_line != 0)
        stop_run_error("bad record in merge file %s, line %d", merge.path.c_str(), merge.bad_line);
    return merge.count;
}

void trace_point_commit_begins() {
    if (stream.fd >= 0 || stream.open_for_writing != make_missing_file) return;
    const int fd = make_missing_file();
    FileInfo info;
    if (!file_ops.info(fd, info)) {
        const int error = errno;
        close_file(fd);
        stop_run_system_error(error, "cannot open trace point file %s", tp_full_path.c_str());
    }
    // Nothing was compared yet: the records are compared with what the file
    // holds now (nothing, unless another run made it meanwhile).
    stream.fd = fd;
    stream.file_size = info.size;
}

namespace {

void put_record(int number, int macro, std::string_view category, std::string_view format) {
    char text[32];
    char* p = format_int(text, number);
    *p++ = ' ';
    p = format_int(p, macro);
    *p++ = ' ';
    records_write(stream, text, static_cast<std::size_t>(p - text));
    records_write(stream, category.data(), category.size());
    records_write(stream, " ", 1);
    records_write(stream, format.data(), format.size());
    records_write(stream, "\n", 1);
    records_done(stream, number);
}

}  // namespace

void write_trace_point_record(int number, int macro, std::string_view category, std::string_view format) {
    put_record(number, macro, category, format);
    check_written();
}

bool write_trace_point_record_at_stop(int number, int macro, std::string_view category, std::string_view format,
                                      ErrorLine& failed) {
    put_record(number, macro, category, format);
    if (stream.error == 0) return true;
    write_failed_line(failed, stream.error);
    return false;
}

RecordsMark trace_point_mark() { return {records_mark(stream), records_last_number(stream)}; }

void cut_trace_point_records(const RecordsMark& mark) {
    records_cut(stream, mark.at, mark.last_number);
    check_written();
}

bool cut_trace_point_records_before_error(const RecordsMark& mark, ErrorLine& failed) {
    records_cut(stream, mark.at, mark.last_number);
    if (stream.error == 0) return true;
    records_cut_to_whole(stream);
    format_error_line(failed, stream.error, nullptr, "cannot write trace point file %s", tp_full_path.c_str());
    return false;
}

void finish_trace_point_file_at_stop() {
    if (!finish_at_stop) return;
    finish_at_stop = false;
    finish_after_error();
}

void flush_trace_point_file() {
    if (!records_flush(stream)) write_failed(stream.error);
}

void attach_trace_point_file(int fd) {
    checking = false;
    tp_full_path = "(records)";
    records_attach(stream, fd, RecordsMode::writing, 0);
    finish_at_stop = true;
}

bool trace_point_file_open() { return stream.fd >= 0; }

bool close_trace_point_file() {
    if (checking) {
        RecordsDifference d;
        const bool changes = tp_missing || records_differ(stream, d);
        // Where a run would stop because it cannot write the file, so does
        // the check.
        if (changes && !file_ops.may_write(tp_full_path.c_str())) {
            const int error_number = errno;
            close_stream_file();
            stop_run_system_error(error_number, "cannot open trace point file %s", tp_full_path.c_str());
        }
        if (!changes) {
            close_stream_file();
            return false;
        }
        // A file that is missing and that a run would make is told of, but
        // is no change on its own: a checkout without it is numbered right.
        if (tp_missing) report_records_would_be_created(tp_shown);
        else report_record_would_change(tp_shown, d.line, d.before, d.after);
        close_stream_file();
        return !tp_missing;
    }
    // A file longer than this run's records is cut to them.
    if (!records_finish(stream)) write_failed(stream.error);
    end_on_interrupt(-1);
    const int fd = stream.fd;
    stream.fd = -1;
    if (fd >= 0 && !close_file(fd))
        stop_run_system_error(errno, "cannot write trace point file %s", tp_full_path.c_str());
    close_locked_file();
    return false;
}

}  // namespace kolvi

// ---- a stable run ----

namespace kolvi {

namespace {

std::string tp_text;  // a stable run: what the trace point file held as the run began

// The history's lines read into `records`; a line that is none stops the
// run, naming the file (`path`) and the line.
void read_history_text(const std::string& text, const std::string& path, std::vector<MergeRecord>& records) {
    MergeReader r{text, true};
    for (;;) {
        r.skip_space();
        if (r.peek() < 0) return;
        MergeRecord record;
        if (!r.record(record) || !r.line_ends()) {
            source_path = path;
            line_number = r.record_line;
            stop_run_error("not a trace point record");
        }
        records.push_back(std::move(record));
    }
}

}  // namespace

std::vector<MergeRecord> read_stable_history(const std::string& tp_fname, const char* mfname, bool check) {
    checking = check;
    tp_missing = false;
    tp_shown = tp_fname.c_str();
    tp_full_path = resolve(tp_fname);
    tp_text.clear();
    std::string merge_path, merge_text;
    if (*mfname != '\0') {
        merge_path = resolve(mfname);
        const int fd = open_file(merge_path, OpenFor::reading);
        const int error = errno;
        FileInfo m, t;
        if (merge_path == tp_full_path ||
            (lookup_file(merge_path, true, m) && lookup_file(tp_full_path, true, t) && same_file(m, t))) {
            if (fd >= 0) close_file(fd);
            stop_run_error("cannot merge %s into itself", merge_path.c_str());
        }
        if (fd < 0) stop_run_system_error(error, "cannot open %s for merge", merge_path.c_str());
        lock_waiting(fd, LockFor::reading, merge_path);
        const bool read = read_whole(fd, merge_text);
        const int read_error = errno;
        close_file(fd);
        if (!read) stop_run_system_error(read_error, "cannot read merge file %s", merge_path.c_str());
        verbose_message("merging %s into new trace file", merge_path.c_str());
    }
    // The trace point file, locked for the run: as it stands, it is the
    // history, or what the file written is compared with.
    const std::string& path = tp_full_path;
    for (;;) {
        FileInfo named;
        if (!lookup_file(path, true, named))
            stop_run_system_error(errno, "cannot open trace point file %s", path.c_str());
        if (named.kind == FileInfo::missing) {
            tp_missing = true;
            break;
        }
        refuse_what_is_no_file_of_its_own(-1, named, path);
        int fd = open_file(path, OpenFor::reading_source);
        if (fd < 0 && errno == ELOOP) fd = open_file(path, OpenFor::reading);  // named through a link
        if (fd < 0) stop_run_system_error(errno, "cannot open trace point file %s", path.c_str());
        const FileInfo opened = opened_file(fd, path);
        locked_fd = fd;
        if (!lock_waiting(fd, check ? LockFor::reading : LockFor::writing, path) &&
            !lock_waiting(fd, LockFor::reading, path))
            stop_run_system_error(errno, "cannot lock trace point file %s", path.c_str());
        // Another stable run may have put a new file in its place meanwhile:
        // that one is the history.
        FileInfo now;
        if (lookup_file(path, true, now) && now.kind != FileInfo::missing && !same_file(now, opened)) {
            close_locked_file();
            continue;
        }
        if (!read_whole(fd, tp_text)) stop_run_system_error(errno, "cannot read trace point file %s", path.c_str());
        break;
    }
    std::vector<MergeRecord> records;
    if (merge_path.empty()) read_history_text(tp_text, path, records);
    else read_history_text(merge_text, merge_path, records);
    source_path.clear();
    line_number = 0;
    return records;
}

void refuse_unwritable_trace_point_file() {
    std::string target;
    if (!final_path(tp_full_path, target))
        stop_run_system_error(errno, "cannot open trace point file %s", tp_full_path.c_str());
    FileInfo folder;
    const std::string where = folder_of(target);
    errno = 0;
    if (!lookup_file(where, true, folder) || folder.kind != FileInfo::directory)
        stop_run_system_error(folder.kind == FileInfo::missing && errno != ENOTDIR ? ENOENT : ENOTDIR,
                              "cannot open trace point file %s", tp_full_path.c_str());
    if (!file_ops.may_write(where.c_str()))
        stop_run_system_error(errno, "cannot open trace point file %s", tp_full_path.c_str());
}

bool replace_trace_point_file(const std::string& text) {
    const std::string& path = tp_full_path;
    if (!tp_missing && text == tp_text) return false;
    refuse_unwritable_trace_point_file();
    if (checking) {
        if (tp_missing) {
            report_records_would_be_created(tp_shown);
            return false;  // told of, no change on its own
        }
        std::size_t d = 0;
        while (d < tp_text.size() && d < text.size() && tp_text[d] == text[d]) ++d;
        const std::size_t start = d == 0 ? 0 : tp_text.rfind('\n', d - 1) + 1;
        const int line = 1 + static_cast<int>(std::count(tp_text.begin(), tp_text.begin() + static_cast<long>(start), '\n'));
        auto line_at = [start](const std::string& t) {
            if (start >= t.size()) return std::string();
            const std::size_t lf = t.find('\n', start);
            return t.substr(start, (lf == std::string::npos ? t.size() : lf) - start);
        };
        report_record_would_change(tp_shown, line, line_at(tp_text), line_at(text));
        return true;
    }
    // The new file is made beside the file it replaces, held, and renamed
    // over it in one step: a reader sees the old file or the new, whole.
    std::string target;
    if (!final_path(path, target)) stop_run_system_error(errno, "cannot open trace point file %s", path.c_str());
    const std::string temp = target + "~";
    FileInfo old;
    unsigned mode = 0666;
    if (locked_fd >= 0 && file_ops.info(locked_fd, old)) mode = old.mode & 0777;
    creating_file(interrupt_temp_file);
    // A file at that name is never taken for one of ours: one that another
    // run holds is waited for; one that nobody holds (left by a killed run,
    // or a file of the user's) stops the run, as a source's leftover
    // temporary file does.
    int fd = -1;
    for (int attempt = 0;;) {
        fd = file_ops.create_held(temp.c_str(), mode);
        if (fd >= 0 || errno != EEXIST) break;
        bool waited = false;
        waiting_for_another_run(temp, Holder::another_process,
                                [&](bool wait) { return file_ops.held(temp.c_str(), wait); }, &waited);
        if (!waited || !another_attempt(attempt)) {
            errno = EEXIST;
            break;
        }
    }
    if (fd < 0) {
        const int error = errno;
        remove_on_interrupt(interrupt_temp_file, "");
        stop_run_system_error(error, "cannot open trace point file %s", temp.c_str());
    }
    remove_on_interrupt(interrupt_temp_file, temp);
    auto failed = [&](const char* format, const std::string& name) {
        const int error = errno ? errno : EIO;
        close_file(fd);
        remove_file(temp);
        remove_on_interrupt(interrupt_temp_file, "");
        stop_run_system_error(error, format, name.c_str());
    };
    for (std::size_t done = 0; done < text.size();) {
        std::size_t n = 0;
        errno = 0;
        if (!file_ops.write(fd, text.data() + done, text.size() - done, n) || n == 0)
            failed("cannot write trace point file %s", path);
        done += n;
    }
    errno = 0;
    if (locked_fd >= 0 && !file_ops.set_permissions(fd, old, locked_fd))
        failed("cannot write trace point file %s", path);
    // Where an open file cannot be replaced, the lock goes a moment early,
    // as a source's does.
    if (!open_files_can_be_replaced) close_locked_file();
    creating_file(interrupt_temp_file);
    errno = 0;
    if (!rename_file(temp, target)) failed("cannot write trace point file %s", path);
    remove_on_interrupt(interrupt_temp_file, "");
    if (!close_file(fd)) stop_run_system_error(errno, "cannot write trace point file %s", path.c_str());
    return true;
}

void close_stable_trace_point_file() { close_locked_file(); }

}  // namespace kolvi
