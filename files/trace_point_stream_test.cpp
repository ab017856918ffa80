#include "files/trace_point_stream.h"
#include "scan/memory_file_test.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace kolvi {
namespace {

// Records numbered from `first`, long enough that a few hundred of them
// cross the stream's 64 KiB buffer.
struct Record {
    long long number;
    std::string text;
};
using Records = std::vector<Record>;
Records numbered(int count, const std::string& tag, int first = 0) {
    Records r;
    for (int i = 0; i < count; ++i)
        r.push_back({first + i, std::to_string(first + i) + " 1 knl \"" + tag + " " + std::string(300, 'x') + " " +
                                    std::to_string(i) + "\"\n"});
    return r;
}
std::string text_of(const Records& r, std::size_t count = static_cast<std::size_t>(-1)) {
    std::string s;
    for (std::size_t i = 0; i < r.size() && i < count; ++i) s += r[i].text;
    return s;
}
// The index of the record that holds the file's byte `at`.
std::size_t record_across(const Records& r, std::size_t at) {
    std::size_t end = 0, i = 0;
    while (i < r.size() && (end += r[i].text.size()) <= at) ++i;
    return i;
}

// The earlier records numbered above `last`, in their order.
std::string above(const Records& earlier, long long last) {
    std::string s;
    for (const Record& r : earlier)
        if (r.number > last) s += r.text;
    return s;
}

// The calls that change a file, counted.
int changes = 0;
bool counted_write(int fd, const void* data, std::size_t n, std::size_t& written) {
    ++changes;
    return system_ops.write(fd, data, n, written);
}
bool counted_truncate(int fd, long long length) {
    ++changes;
    return system_ops.truncate(fd, length);
}
struct CountChanges {
    CountChanges() {
        changes = 0;
        file_ops.write = counted_write;
        file_ops.truncate = counted_truncate;
    }
    ~CountChanges() { file_ops = system_ops; }
};

// Writes that fail, the first `writes_to_fail` of them (-1: all).
int writes_to_fail = 0;
bool failing_write(int fd, const void* data, std::size_t n, std::size_t& written) {
    if (writes_to_fail == 0) return system_ops.write(fd, data, n, written);
    if (writes_to_fail > 0) --writes_to_fail;
    written = 0;
    errno = ENOSPC;
    return false;
}

TracePointStream stream;

// A file that holds `earlier`, compared in place with `run`'s records.
int compared(const Records& earlier) {
    const int fd = memfd_with(text_of(earlier));
    records_attach(stream, fd, RecordsMode::comparing, static_cast<long long>(text_of(earlier).size()));
    return fd;
}
void write_records(const Records& run, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < run.size(); ++i) {
        records_write(stream, run[i].text.data(), run[i].text.size());
        records_done(stream, run[i].number);
    }
}

Records changed_at(Records r, std::size_t at) {
    r[at].text.insert(r[at].text.size() - 2, " edited");
    return r;
}
Records inserted_at(const Records& r, std::size_t at) {
    Records out(r.begin(), r.begin() + static_cast<long>(at));
    out.push_back({static_cast<long long>(at), std::to_string(at) + " 0 app \"a new one\"\n"});
    for (std::size_t i = at; i < r.size(); ++i) {
        const long long n = r[i].number + 1;
        out.push_back({n, std::to_string(n) + r[i].text.substr(r[i].text.find(' '))});
    }
    return out;
}

struct Case {
    const char* what;
    Records earlier, run;
};
// `count` records cross the 64 KiB buffer (about 209 records) count / 210
// times; the cases change them around the first crossing.
std::vector<Case> cases(int count = 600) {
    const Records many = numbered(count, "r");
    const std::size_t n = many.size();
    return {
        {"the same records", many, many},
        {"the first record differs", many, changed_at(many, 0)},
        {"a record past the first 64 KiB differs", many, changed_at(many, 230)},
        {"the record across the 64 KiB mark differs", many, changed_at(many, record_across(many, stream_buffer_size))},
        {"a record added ahead: the numbers move", many, inserted_at(many, 5)},
        {"fewer records", many, Records(many.begin(), many.begin() + static_cast<long>(n * 2 / 3))},
        {"more records", Records(many.begin(), many.begin() + static_cast<long>(n * 2 / 3)), many},
        {"an empty file", {}, many},
        {"no records", many, {}},
    };
}

TEST(TracePointStream, AComparedFileIsWrittenOnlyFromTheFirstRecordThatDiffers) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const CountChanges counting;
        const int fd = compared(c.earlier);
        write_records(c.run, 0, c.run.size());
        ASSERT_TRUE(records_finish(stream));
        EXPECT_EQ(contents_of(fd), text_of(c.run));
        const bool same = text_of(c.earlier) == text_of(c.run);
        EXPECT_EQ(changes == 0, same) << changes << " writes";
        EXPECT_EQ(stream.ending.get().whole_end, same ? -1 : static_cast<long long>(text_of(c.run).size()));
        close(fd);
    }
}

// Compared through a descriptor open for reading only, the file is opened
// for writing once, where the records first differ (or fewer of them end
// it), and never where they agree, whether the run completes or stops.
int writable_fd = -1;
int opened_for_writing = 0;
int open_writable() {
    ++opened_for_writing;
    return writable_fd;
}
TEST(TracePointStream, AFileReadOnlyIsOpenedForWritingOnlyWhereItChanges) {
    for (const Case& c : cases()) {
        for (const bool stops : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (stops ? ", stopped after 250" : ""));
            writable_fd = memfd_with(text_of(c.earlier));
            const int read_only = open(("/proc/self/fd/" + std::to_string(writable_fd)).c_str(), O_RDONLY);
            ASSERT_GE(read_only, 0);
            records_attach(stream, read_only, RecordsMode::comparing, static_cast<long long>(text_of(c.earlier).size()));
            stream.open_for_writing = open_writable;
            opened_for_writing = 0;
            const std::size_t written = stops ? std::min<std::size_t>(250, c.run.size()) : c.run.size();
            write_records(c.run, 0, written);
            if (stops) {
                records_finish_after_error(stream);
            } else {
                ASSERT_TRUE(records_finish(stream));
            }
            const std::string held = text_of(c.earlier), so_far = text_of(c.run, written);
            const bool same = stops ? held.compare(0, so_far.size(), so_far) == 0 : held == so_far;
            EXPECT_EQ(opened_for_writing, same ? 0 : 1);
            const long long last = written == 0 ? no_record : c.run[written - 1].number;
            EXPECT_EQ(contents_of(writable_fd), !stops ? so_far : same ? held : so_far + above(c.earlier, last));
            close(read_only);
            close(writable_fd);
        }
    }
}

// A run that stops early: the records written so far, then the earlier
// ones numbered above the last of them; a run that found no difference
// leaves the file as it was.
TEST(TracePointStream, AStopKeepsTheEarlierRecordsAboveTheLastOneWritten) {
    for (const Case& c : cases()) {
        for (std::size_t stop : {std::size_t(1), std::size_t(150), std::size_t(250), std::size_t(590)}) {
            SCOPED_TRACE(std::string(c.what) + ", stopped after " + std::to_string(stop));
            const int fd = compared(c.earlier);
            write_records(c.run, 0, stop);
            records_finish_after_error(stream);
            const std::size_t written = std::min(stop, c.run.size());
            const std::string so_far = text_of(c.run, written);
            const std::string held = text_of(c.earlier);
            if (held.compare(0, so_far.size(), so_far) == 0) {
                EXPECT_EQ(contents_of(fd), held);  // every record agreed: untouched
            } else {
                const long long last = written == 0 ? no_record : c.run[written - 1].number;
                EXPECT_EQ(contents_of(fd), so_far + above(c.earlier, last));
            }
            close(fd);
        }
    }
}

// An interruption may come between any two steps. What it leaves (done
// here at once on a copy of the file) is always whole records: some of the
// run's, then the earlier ones numbered above the last of them.
TEST(TracePointStream, AnInterruptionAtAnyMomentLeavesWholeRecords) {
    for (const Case& c : cases(260)) {
        SCOPED_TRACE(c.what);
        const int fd = compared(c.earlier);
        std::size_t checked = 0;
        for (std::size_t i = 0; i <= c.run.size(); ++i) {
            if (i > 0) write_records(c.run, i - 1, i);
            if (i % 97 == 0 || i == c.run.size()) {
                ASSERT_TRUE(records_flush(stream));
            }
            const int copy = memfd_with(contents_of(fd));
            end_records_file(copy, stream.ending);
            const std::string left = contents_of(copy);
            close(copy);
            if (stream.ending.get().whole_end < 0) {
                EXPECT_EQ(left, text_of(c.earlier)) << "at record " << i;
                continue;
            }
            // The longest run of the run's records it begins with.
            std::size_t k = 0, at = 0;
            while (k < c.run.size() && left.compare(at, c.run[k].text.size(), c.run[k].text) == 0)
                at += c.run[k++].text.size();
            // Where the earlier records begin with the run's own, the split
            // is ambiguous: the shorter prefix counts.
            bool fits = false;
            for (std::size_t j = 0; j <= k && !fits; ++j) {
                const long long last = j == 0 ? no_record : c.run[j - 1].number;
                fits = left == text_of(c.run, j) + above(c.earlier, last);
            }
            EXPECT_TRUE(fits) << "at record " << i;
            ++checked;
        }
        // Where a record of the run differs from the file's, the file was
        // written before the end, and interruptions met it so.
        const std::string run_text = text_of(c.run), held = text_of(c.earlier);
        if (held.compare(0, run_text.size(), run_text) != 0) {
            EXPECT_GT(checked, 0u);
        }
        close(fd);
    }
}

// Writing fails where the file first differs. The file keeps the records
// that agreed, whole, wherever the difference lies: in the first buffer, in
// a record that began in the buffer before, or further on. Where the
// failure passes, the earlier records after them are put back.
TEST(TracePointStream, AWriteThatFailsAtTheFirstDifferenceKeepsTheRecordsThatAgreed) {
    const Records earlier = numbered(600, "r");
    const std::size_t across = record_across(earlier, stream_buffer_size);
    ASSERT_LT(text_of(earlier, across).size(), stream_buffer_size);
    ASSERT_GT(text_of(earlier, across + 1).size(), stream_buffer_size);
    for (std::size_t at : {std::size_t(3), across, across + 20}) {
        for (int fails : {1, -1}) {
            SCOPED_TRACE("record " + std::to_string(at) + (fails < 0 ? ", every write fails" : ", one write fails"));
            const Records run = changed_at(earlier, at);
            const int fd = compared(earlier);
            writes_to_fail = fails;
            file_ops.write = failing_write;
            write_records(run, 0, run.size());
            EXPECT_FALSE(records_flush(stream));
            records_finish_after_error(stream);
            file_ops = system_ops;
            EXPECT_EQ(contents_of(fd), fails < 0 ? text_of(earlier, at) : text_of(earlier));
            close(fd);
        }
    }
}

// A pass that cannot make its save copy takes its records back: from the
// buffer, or from the file where they were written already.
TEST(TracePointStream, RecordsAreCutBackToAMark) {
    const Records earlier = numbered(300, "r");
    for (const Records& run : {earlier, changed_at(earlier, 2)}) {
        for (std::size_t mark_at : {std::size_t(10), std::size_t(250)}) {
            SCOPED_TRACE(std::to_string(mark_at));
            const int fd = compared(earlier);
            write_records(run, 0, mark_at);
            const long long mark = records_mark(stream), last = records_last_number(stream);
            write_records(run, mark_at, mark_at + 40);
            ASSERT_TRUE(records_flush(stream));
            records_cut(stream, mark, last);
            records_finish_after_error(stream);
            if (run.size() == earlier.size() && text_of(run) == text_of(earlier)) {
                EXPECT_EQ(contents_of(fd), text_of(earlier));
            } else {
                EXPECT_EQ(contents_of(fd), text_of(run, mark_at) + above(earlier, run[mark_at - 1].number));
            }
            close(fd);
        }
    }
}

TEST(TracePointStream, ACheckTellsTheFirstRecordThatDiffers) {
    const Records earlier = numbered(300, "r");
    struct Expect {
        const char* what;
        Records run;
        int line;
        bool before_empty, after_empty;
    } expects[] = {
        {"a record past the first 64 KiB", changed_at(earlier, 250), 251, false, false},
        {"fewer records", Records(earlier.begin(), earlier.begin() + 200), 201, false, true},
        {"more records", numbered(320, "r"), 301, true, false},
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.what);
        const int fd = memfd_with(text_of(earlier));
        records_attach(stream, fd, RecordsMode::checking, static_cast<long long>(text_of(earlier).size()));
        const CountChanges counting;
        write_records(e.run, 0, e.run.size());
        RecordsDifference d;
        ASSERT_TRUE(records_differ(stream, d));
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(d.line, e.line);
        EXPECT_EQ(d.before.empty(), e.before_empty);
        EXPECT_EQ(d.after.empty(), e.after_empty);
        if (!e.before_empty) {
            EXPECT_EQ(d.before + "\n", earlier[static_cast<std::size_t>(e.line - 1)].text);
        }
        if (!e.after_empty) {
            EXPECT_EQ(d.after + "\n", e.run[static_cast<std::size_t>(e.line - 1)].text);
        }
        EXPECT_EQ(contents_of(fd), text_of(earlier));
        close(fd);
    }
}

}  // namespace
}  // namespace kolvi
