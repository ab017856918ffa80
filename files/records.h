// The trace point file as records, one line each, and what a stop leaves
// of it: the records the run wrote, then the earlier records numbered above
// the last of them (the sources after the stop still carry those numbers).
#pragma once

#include <atomic>
#include <cstddef>

namespace kolvi {

// A record of an earlier file of records: its number, and where its line
// lies among the earlier bytes.
struct EarlierRecord {
    long long number;
    std::size_t begin, length;
};
struct TailRecords {
    const char* bytes = nullptr;
    const EarlierRecord* records = nullptr;
    std::size_t count = 0;
};
constexpr long long no_record = -(1LL << 62);  // the number before any record

// Where a file of records ends: the end of its last whole record and that
// record's number (whole_end -1: nothing written, the file is as it was),
// with the earlier records to put back after it. The end and the number
// change together: an interruption reads one consistent pair.
struct FileEnding {
    struct Point {
        long long whole_end = -1;
        long long last_number = no_record;
    };
    Point points[2];
    std::atomic<int> current{0};
    std::atomic<const TailRecords*> tail{nullptr};

    void set(long long whole_end, long long last_number) {
        const int next = 1 - current.load();
        points[next] = {whole_end, last_number};
        current.store(next);
    }
    Point get() const { return points[current.load()]; }
};

// Ends the file of records on `fd` as `ending` says: cut back to the end of
// its last whole record, then the earlier records numbered above that
// record's appended in their order; a put-back that fails is cut off again,
// so that no part of a record is left. Nothing where nothing was written.
// Safe in a signal handler (it only truncates, seeks and writes); false
// where the file could not be cut back.
bool end_records_file(int fd, const FileEnding& ending);

}  // namespace kolvi
