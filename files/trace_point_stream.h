// The trace point file's stream: records, one line each, that are compared
// with what the file already holds before anything is written to it.
//
// A run that writes the records the file holds leaves it untouched, its time
// included. At the first difference the file is cut back to the start of the
// record that differs, and written from there on; what the file held from
// that record on is kept in memory (the earlier records), so that a run that
// stops early can put back those numbered above its last record. The stream
// knows, at every moment, the end of the last whole record in the file
// (`ending.whole_end`): a failed write, an error and an interruption cut the
// file back to it, so that no part of a record is ever left.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "files/records.h"
#include "scan/stream.h"

namespace kolvi {

enum class RecordsMode {
    comparing,  // nothing written while the records agree with the file
    writing,    // records go to the file as they come
    checking,   // compared only; the file is never written
};

struct TracePointStream {
    RecordsMode mode = RecordsMode::writing;
    int fd = -1;
    // Comparing: where `fd` is open for reading only, what opens the file
    // for writing at the first write (its descriptor, or -1 with errno),
    // which then takes `fd`'s place.
    int (*open_for_writing)() = nullptr;
    long long offset = 0;     // file offset of buf[0]
    std::size_t len = 0;      // records in buf, not yet handed to the file
    long long file_size = 0;  // comparing, checking: the file's length when the run began
    long long compared_end = 0;  // comparing: the end of the last whole record found in the file
    long long compared_number = no_record;  // and its number
    long long last_given = no_record;       // the number of the last record handed to the stream
    // The records completed in buf: where each ends, and its number.
    std::vector<std::pair<long long, long long>> in_buf;
    // What the interruption handler reads: the end of the last whole record
    // in the file (-1 while nothing has been written), that record's
    // number, and the earlier records.
    FileEnding ending;
    // The earlier records, from the first one that differed on.
    std::string earlier;
    std::vector<EarlierRecord> earlier_records;
    TailRecords tail;
    // Checking: the run's records, compared with the file's at the end.
    std::string checked;
    int error = 0;  // errno of the first failed write
    unsigned char buf[stream_buffer_size];
};

// A stream on `fd`. Comparing and checking compare with the file's `size`
// bytes; writing writes from the file's start.
void records_attach(TracePointStream& s, int fd, RecordsMode mode, long long size);

// Appends the bytes of records; `number` is that of the last record they
// complete (a record ends with its line feed).
void records_write(TracePointStream& s, const char* bytes, std::size_t n);
void records_done(TracePointStream& s, long long number);

// Where the records written so far end: a mark to cut back to, with the
// number of the last of them.
inline long long records_mark(const TracePointStream& s) { return s.offset + static_cast<long long>(s.len); }
inline long long records_last_number(const TracePointStream& s) { return s.last_given; }
// Forgets the records after `mark`, whether still buffered or in the file;
// `last_number` is that of the last record before the mark (no_record: none).
void records_cut(TracePointStream& s, long long mark, long long last_number);

// Hands the buffered records to the file; false if a write so far failed.
bool records_flush(TracePointStream& s);

// After a complete run: the file is cut to exactly the records written
// (and stays untouched where they are what it held). False on failure.
bool records_finish(TracePointStream& s);

// After an error: the records written so far, followed by the earlier
// records numbered above the last one written; never part of a record.
void records_finish_after_error(TracePointStream& s);

// Cuts the file back to its last whole record (after a failed write).
bool records_cut_to_whole(TracePointStream& s);

// Checking: what differs between the records and the file, once they are
// all written: "" when nothing, else the first record that differs or is
// missing on either side, with its line in the file.
struct RecordsDifference {
    int line = 0;        // line of the file where the records part
    std::string before;  // the file's record there ("" where the file ends)
    std::string after;   // the run's record there ("" where the run's records end)
};
bool records_differ(TracePointStream& s, RecordsDifference& difference);

}  // namespace kolvi
