#include "files/trace_point_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs.h"

namespace kolvi {

namespace {

void fail(TracePointStream& s) {
    if (s.error == 0) s.error = errno ? errno : EIO;
}

// The end of the last line feed in b[0, n) as an offset from b, or -1.
long long last_line_end(const unsigned char* b, std::size_t n) {
    const void* lf = nullptr;
    for (std::size_t i = n; i > 0 && lf == nullptr; --i)
        if (b[i - 1] == '\n') lf = b + i;
    return lf == nullptr ? -1 : static_cast<const unsigned char*>(lf) - b;
}

// Reads the file's bytes [from, to) into `into`; false if it cannot.
bool read_file_part(int fd, long long from, long long to, std::string& into) {
    into.resize(static_cast<std::size_t>(to > from ? to - from : 0));
    std::size_t got = 0;
    while (got < into.size()) {
        std::size_t n = 0;
        if (!file_ops.read_at(fd, into.data() + got, into.size() - got, from + static_cast<long long>(got), n)) {
            into.clear();
            return false;
        }
        if (n == 0) break;  // shorter than it was
        got += n;
    }
    into.resize(got);
    return true;
}

// How many of buf[0, len) agree with the file at `offset`: one read for
// the whole buffer, where the file gives it.
std::size_t agreeing(const TracePointStream& s) {
    unsigned char held[stream_buffer_size];
    std::size_t same = 0;
    while (same < s.len) {
        const long long at = s.offset + static_cast<long long>(same);
        if (at >= s.file_size) break;
        const std::size_t want =
            static_cast<std::size_t>(std::min<long long>({static_cast<long long>(sizeof held),
                                                          static_cast<long long>(s.len - same), s.file_size - at}));
        std::size_t got = 0;
        if (!file_ops.read_at(s.fd, held, want, at, got) || got == 0) break;  // unreadable: written anew
        std::size_t k = 0;
        while (k < got && held[k] == s.buf[same + k]) ++k;
        same += k;
        if (k < got) break;
    }
    return same;
}

// The records among the earlier bytes: whole lines that begin with a
// number. Anything else (part of a record, a line that is none) is dropped.
void find_earlier_records(TracePointStream& s) {
    s.earlier_records.clear();
    const std::string& b = s.earlier;
    std::size_t begin = 0;
    while (begin < b.size()) {
        const std::size_t lf = b.find('\n', begin);
        if (lf == std::string::npos) break;
        std::size_t p = begin;
        const bool negative = b[p] == '-';
        if (negative) ++p;
        long long number = 0;
        const std::size_t digits = p;
        while (p < lf && b[p] >= '0' && b[p] <= '9' && number < (1LL << 40)) number = number * 10 + (b[p++] - '0');
        if (p > digits) s.earlier_records.push_back({negative ? -number : number, begin, lf + 1 - begin});
        begin = lf + 1;
    }
    s.tail = {s.earlier.data(), s.earlier_records.data(), s.earlier_records.size()};
    s.ending.tail = &s.tail;
}

// The file now ends at `end`, after a whole record: its number is that of
// the last record of buf that ends there at the latest, or, where none
// does, `before`'s.
void file_ends_at(TracePointStream& s, long long end, long long before) {
    long long number = before;
    for (auto r = s.in_buf.rbegin(); r != s.in_buf.rend(); ++r)
        if (r->first <= end) {
            number = r->second;
            break;
        }
    s.ending.set(end, number);
}

// Hands buf[from, len) to the file at its position; keeps whole_end.
void write_out(TracePointStream& s, std::size_t from = 0) {
    if (s.error == 0 && s.fd >= 0 && from < s.len) {
        std::size_t written = 0;
        const bool ok = file_ops.write(s.fd, s.buf + from, s.len - from, written);
        const long long end = last_line_end(s.buf + from, written);
        if (end >= 0) file_ends_at(s, s.offset + static_cast<long long>(from) + end, s.ending.get().last_number);
        if (!ok) fail(s);
    }
    s.offset += static_cast<long long>(s.len);
    s.len = 0;
    s.in_buf.clear();
}

// The file open for writing, before it is first written.
bool writable(TracePointStream& s) {
    if (s.open_for_writing == nullptr) return true;
    const int fd = s.open_for_writing();
    s.open_for_writing = nullptr;
    if (fd < 0) return false;
    s.fd = fd;
    return true;
}

// The file differs from the records at `at`: it is cut back to the start
// of the record there, what it held from there on is kept as the earlier
// records, and writing goes on from that record. Returns where in buf the
// bytes to write begin.
std::size_t begin_writing(TracePointStream& s, long long at) {
    const std::size_t in_buf = static_cast<std::size_t>(at - s.offset);
    const long long end_in_buf = last_line_end(s.buf, in_buf);
    const long long cut = end_in_buf >= 0 ? s.offset + end_in_buf : s.compared_end;
    s.mode = RecordsMode::writing;
    if (!read_file_part(s.fd, cut, s.file_size, s.earlier)) s.earlier.clear();  // nothing to put back
    if (!writable(s)) {
        fail(s);
        return 0;
    }
    find_earlier_records(s);
    // An interruption from here on leaves the file as it will be: cut there,
    // the earlier records after it.
    file_ends_at(s, cut, s.compared_number);
    if (!file_ops.truncate(s.fd, cut) || !file_ops.seek(s.fd, cut)) {
        fail(s);
        return 0;
    }
    if (cut >= s.offset) return static_cast<std::size_t>(cut - s.offset);
    // The part of the differing record before buf[0] agreed with the file:
    // it is among the earlier bytes.
    std::size_t written = 0;
    if (!file_ops.write(s.fd, s.earlier.data(), static_cast<std::size_t>(s.offset - cut), written)) fail(s);
    return 0;
}

void drain(TracePointStream& s) {
    if (s.len == 0) return;
    if (s.mode == RecordsMode::checking) {
        s.checked.append(reinterpret_cast<const char*>(s.buf), s.len);
        s.offset += static_cast<long long>(s.len);
        s.len = 0;
        s.in_buf.clear();
        return;
    }
    std::size_t from = 0;
    if (s.mode == RecordsMode::comparing) {
        const std::size_t same = agreeing(s);
        if (same == s.len) {
            const long long end = last_line_end(s.buf, s.len);
            if (end >= 0) s.compared_end = s.offset + end;
            if (!s.in_buf.empty()) s.compared_number = s.in_buf.back().second;
            s.offset += static_cast<long long>(s.len);
            s.len = 0;
            s.in_buf.clear();
            return;
        }
        from = begin_writing(s, s.offset + static_cast<long long>(same));
    }
    write_out(s, from);
}

}  // namespace

void records_attach(TracePointStream& s, int fd, RecordsMode mode, long long size) {
    s.mode = mode;
    s.fd = fd;
    s.open_for_writing = nullptr;
    s.offset = 0;
    s.len = 0;
    s.file_size = size;
    s.compared_end = 0;
    s.compared_number = no_record;
    s.last_given = no_record;
    s.in_buf.clear();
    s.ending.set(mode == RecordsMode::writing ? 0 : -1, no_record);
    s.ending.tail = nullptr;
    s.earlier.clear();
    s.earlier_records.clear();
    s.tail = {};
    s.checked.clear();
    s.error = 0;
}

void records_write(TracePointStream& s, const char* bytes, std::size_t n) {
    while (n > 0) {
        if (s.len == sizeof s.buf) drain(s);
        const std::size_t k = std::min(n, sizeof s.buf - s.len);
        std::memcpy(s.buf + s.len, bytes, k);
        s.len += k;
        bytes += k;
        n -= k;
    }
}

void records_done(TracePointStream& s, long long number) {
    s.last_given = number;
    s.in_buf.emplace_back(records_mark(s), number);
}

void records_cut(TracePointStream& s, long long mark, long long last_number) {
    if (mark >= s.offset) {
        s.len = static_cast<std::size_t>(std::min<long long>(mark - s.offset, static_cast<long long>(s.len)));
        while (!s.in_buf.empty() && s.in_buf.back().first > mark) s.in_buf.pop_back();
    } else if (s.mode == RecordsMode::writing) {
        s.ending.set(mark, last_number);
        if (s.error == 0 && (!file_ops.truncate(s.fd, mark) || !file_ops.seek(s.fd, mark))) fail(s);
        s.offset = mark;
        s.len = 0;
        s.in_buf.clear();
    } else {
        // Compared only: the file was not written.
        if (s.mode == RecordsMode::checking) s.checked.resize(static_cast<std::size_t>(mark));
        s.offset = mark;
        s.len = 0;
        s.in_buf.clear();
        if (s.compared_end > mark) {
            s.compared_end = mark;
            s.compared_number = last_number;
        }
    }
    s.last_given = last_number;
}

bool records_flush(TracePointStream& s) {
    drain(s);
    return s.error == 0;
}

bool records_finish(TracePointStream& s) {
    drain(s);
    if (s.mode == RecordsMode::comparing && s.offset < s.file_size) {
        // The file holds more than this run's records: they go.
        s.mode = RecordsMode::writing;
        if (!writable(s)) {
            fail(s);
            return false;
        }
        s.ending.set(s.offset, s.last_given);
        if (!file_ops.truncate(s.fd, s.offset)) fail(s);
    }
    return s.error == 0;
}

bool records_cut_to_whole(TracePointStream& s) {
    const long long end = s.ending.get().whole_end;
    if (end < 0 || s.fd < 0) return true;
    return file_ops.truncate(s.fd, end);
}

void records_finish_after_error(TracePointStream& s) {
    if (s.fd < 0 || s.mode == RecordsMode::checking) return;
    drain(s);
    if (s.mode == RecordsMode::comparing) return;  // every record agreed: the file is whole, as it was
    end_records_file(s.fd, s.ending);
}

bool records_differ(TracePointStream& s, RecordsDifference& difference) {
    drain(s);
    std::string held;
    if (s.fd >= 0 && !read_file_part(s.fd, 0, s.file_size, held)) return true;
    const std::string& mine = s.checked;
    if (held == mine) return false;
    std::size_t d = 0;
    while (d < held.size() && d < mine.size() && held[d] == mine[d]) ++d;
    const std::size_t start = d == 0 ? 0 : held.rfind('\n', d - 1) + 1;  // npos + 1 is 0
    difference.line = 1 + static_cast<int>(std::count(held.begin(), held.begin() + static_cast<long>(start), '\n'));
    auto line_at = [start](const std::string& text) {
        if (start >= text.size()) return std::string();
        const std::size_t lf = text.find('\n', start);
        return text.substr(start, (lf == std::string::npos ? text.size() : lf) - start);
    };
    difference.before = line_at(held);
    difference.after = line_at(mine);
    return true;
}

}  // namespace kolvi
