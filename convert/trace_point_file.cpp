#include "convert/trace_point_file.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/fs.h"
#include "platform/interrupt.h"
#include "report/messages.h"

namespace kolvi {

int next_number = 0;
int total_count = 0;
int legacy_count = 0;
OutStream trace_point_stream;

namespace {

std::string tp_full_path;

std::string resolve(const std::string& name) {
    std::string full;
    if (!full_path(name, full)) fatal_error("path %s is too long", name.c_str());
    return full;
}

// A write that failed leaves no part of a record behind: the file is cut
// back to its last whole record before the run stops.
[[noreturn]] void write_failed(int error_number) {
    out_cut_to_whole_lines(trace_point_stream);
    fatal_system_error(error_number, "cannot write trace point file %s", tp_full_path.c_str());
}

void check_written() {
    if (trace_point_stream.error != 0) write_failed(trace_point_stream.error);
}

// After an error: a file that agreed with every record written so far is
// left whole, for the sources still carry its numbers. Otherwise it keeps
// the records written so far, the failing source's included, and never a
// part of one.
void finish_after_error() {
    OutStream& s = trace_point_stream;
    truncate_on_interrupt(-1, nullptr);
    if (s.fd < 0) return;
    // Compared like every record before: written only where it differs.
    if (!out_flush(s)) out_cut_to_whole_lines(s);
    out_abandon(s);
}

// Reads merge records one at a time: "%d %d %s \"%[^\"]\"" and the
// whitespace after it, line ends of either kind.
struct MergeReader {
    InStream* in;
    std::string path;
    int line = 1;
    int record_line = 1;  // where the record being read begins

    int peek() {
        if (in->pos == in->end && in_refill(*in) == 0) {
            if (in->error != 0) fatal_system_error(in->error, "cannot read merge file %s", path.c_str());
            return -1;
        }
        return in->buf[in->pos];
    }
    int get() {
        int c = peek();
        if (c >= 0) {
            ++in->pos;
            if (c == '\n') ++line;
        }
        return c;
    }
    void skip_space() {
        for (int c = peek(); c >= 0 && std::isspace(c); c = peek()) get();
    }
    [[noreturn]] void bad() { fatal_error("bad record in merge file %s, line %d", path.c_str(), record_line); }

    int number() {
        skip_space();
        bool negative = false;
        int c = peek();
        if (c == '+' || c == '-') {
            negative = get() == '-';
            c = peek();
        }
        if (c < 0 || !std::isdigit(c)) bad();
        long long value = 0;
        while (c >= 0 && std::isdigit(c)) {
            value = value * 10 + (get() - '0');
            if (value > static_cast<long long>(INT_MAX) + 1) bad();
            c = peek();
        }
        if (negative) value = -value;
        if (value > INT_MAX) bad();
        return static_cast<int>(value);
    }
};

void merge(const std::string& merge_path, int fd, int open_error) {
    static InStream in;
    if (fd < 0) fatal_system_error(open_error, "cannot open %s for merge", merge_path.c_str());
    in_attach(in, fd);
    verbose_message("merging %s into new trace file", merge_path.c_str());

    MergeReader r{&in, merge_path};
    std::string category, text;
    const std::size_t text_limit = static_cast<std::size_t>(edition->merge_text_limit);
    int count = 0;
    for (;;) {
        r.skip_space();
        if (r.peek() < 0) break;
        r.record_line = r.line;
        int number = r.number();
        int macro = r.number();
        r.skip_space();
        category.clear();
        for (int c = r.peek(); c >= 0 && !std::isspace(c); c = r.peek()) {
            if (category.size() == 259) r.bad();
            category += static_cast<char>(r.get());
        }
        if (category.empty()) r.bad();
        r.skip_space();
        if (r.get() != '"') r.bad();
        text.clear();
        for (;;) {
            int c = r.get();
            // A text never holds a line end: one that runs into a line end
            // lacks its closing quote.
            if (c < 0 || c == '\n') r.bad();
            if (c == '"') break;
            if (text.size() == text_limit) r.bad();
            text += static_cast<char>(c);
        }
        out_printf(trace_point_stream, "%d %d %s \"%s\"\n", number, macro, category.c_str(), text.c_str());
        check_written();
        ++count;
    }
    in_close(in);
    next_number = total_count = count;
}

// The trace point file is opened without emptying it and locked for the
// whole run: a second run on the same file waits for the first. Then the
// records are compared with what the file holds as they arise; nothing is
// written while they agree (a run that changes no number leaves the file as
// it was, its time included), and at the first difference the file is cut
// back to the part that agreed.
int open_and_lock(const std::string& path) {
    bool comparable = true;
    int fd = open_file(path, OpenFor::updating);
    if (fd < 0 && errno == EACCES) {  // may be written, not read
        comparable = false;
        fd = open_file(path, OpenFor::writing);
    }
    if (fd < 0) fatal_system_error(errno, "cannot open trace point file %s", path.c_str());
    out_attach(trace_point_stream, fd);
    at_fatal_error(finish_after_error);
    FileInfo info;
    if (!file_ops.info(fd, info)) fatal_system_error(errno, "cannot open trace point file %s", path.c_str());
    // A device or a pipe is written as it comes.
    if (info.kind != FileInfo::regular) return fd;
    int held = file_ops.lock(fd, false);
    if (held == 1) {
        verbose_message("waiting for another run on %s", path.c_str());
        held = file_ops.lock(fd, true);
    }
    if (held != 0) fatal_system_error(errno, "cannot lock trace point file %s", path.c_str());
    // What the file holds now, after any run before this one.
    if (!file_ops.info(fd, info)) fatal_system_error(errno, "cannot open trace point file %s", path.c_str());
    OutStream& s = trace_point_stream;
    s.track_lines = true;
    if (comparable) {
        out_compare_in_place(s, info.size);
    } else {
        if (!file_ops.truncate(fd, 0)) fatal_system_error(errno, "cannot write trace point file %s", path.c_str());
        s.whole_end = 0;
    }
    truncate_on_interrupt(fd, &s.whole_end);
    return fd;
}

}  // namespace

void open_trace_point_file(const std::string& tp_fname, const char* mfname) {
    tp_full_path = resolve(tp_fname);
    std::string merge_path;
    int merge_fd = -1;
    int merge_error = 0;
    if (*mfname != '\0') {
        merge_path = resolve(mfname);
        // The merge file is opened before the trace point file is created:
        // a merge file that does not exist yet must not appear by then.
        merge_fd = open_file(merge_path, OpenFor::reading);
        merge_error = errno;
        // The merge would read the records it is writing.
        FileInfo m, t;
        if (merge_path == tp_full_path ||
            (lookup_file(merge_path, true, m) && lookup_file(tp_full_path, true, t) && same_file(m, t)))
            fatal_error("cannot merge %s into itself", merge_path.c_str());
    }
    open_and_lock(tp_full_path);
    if (merge_path.empty()) {
        out_puts(trace_point_stream, "0 0 sys \"<-- TRACE FIFO OVERFLOW\"\n");
        next_number = total_count = 1;
        return;
    }
    merge(merge_path, merge_fd, merge_error);
}

void write_trace_point_record(int number, int macro, std::string_view category, std::string_view format) {
    char numbers[32];
    char* p = format_int(numbers, number);
    *p++ = ' ';
    p = format_int(p, macro);
    *p++ = ' ';
    out_write(trace_point_stream, numbers, static_cast<std::size_t>(p - numbers));
    out_write(trace_point_stream, category.data(), category.size());
    out_put(trace_point_stream, ' ');
    out_write(trace_point_stream, format.data(), format.size());
    out_put(trace_point_stream, '\n');
    check_written();
}

void flush_trace_point_file() {
    if (!out_flush(trace_point_stream)) write_failed(trace_point_stream.error);
}

void close_trace_point_file() {
    OutStream& s = trace_point_stream;
    // A file longer than this run's records is cut to them.
    out_finish_compare(s);
    flush_trace_point_file();
    truncate_on_interrupt(-1, nullptr);
    const int fd = s.fd;
    s.fd = -1;
    if (fd >= 0 && !close_file(fd)) fatal_system_error(errno, "cannot write trace point file %s", tp_full_path.c_str());
}

}  // namespace kolvi
