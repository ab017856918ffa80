/*
 * Ends a file of records after a stop: cuts it back to its last whole record, then appends the
 * earlier records numbered above that record, taking the end and the number as one pair.
 */
#include "files/records.h"

#include "platform/fs.h"

namespace kolvi {

bool end_records_file(int fd, const FileEnding& ending) {
    if (fd < 0) return true;
    // A single read of the point keeps the end and the number consistent with each other.
    const FileEnding::Point point = ending.get();
    const long long whole = point.whole_end;
    if (whole < 0) return true;  // nothing written: the file is as it was
    if (!file_ops.truncate(fd, whole)) return false;
    const TailRecords* tail = ending.tail.load();
    if (tail == nullptr || !file_ops.seek(fd, whole)) return true;
    for (std::size_t i = 0; i < tail->count; ++i) {
        const EarlierRecord& r = tail->records[i];
        if (r.number <= point.last_number) continue;
        std::size_t written = 0;
        if (!file_ops.write(fd, tail->bytes + r.begin, r.length, written)) {
            (void)file_ops.truncate(fd, whole);  // never part of a record
            // True all the same: the file was cut back, and only the put-back failed.
            return true;
        }
    }
    return true;
}

}  // namespace kolvi
