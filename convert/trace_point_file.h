// The trace point file: one record per active trace point, seeded with the
// overflow record or with the records of a merge file.
#pragma once

#include <string>
#include <string_view>

#include "platform/stream.h"

namespace kolvi {

extern int next_number;   // the next trace point number: the records so far
extern int total_count;   // seeded records plus every trace point processed
extern int legacy_count;  // legacy trace points converted
extern OutStream trace_point_stream;

// Opens `tp_fname` (the name as given), locks it, and seeds it with the
// overflow record, or with the records of `mfname` when that is not empty.
void open_trace_point_file(const std::string& tp_fname, const char* mfname);
void write_trace_point_record(int number, int macro, std::string_view category, std::string_view format);
// Hands the records written so far to the file; stops the run if that fails.
void flush_trace_point_file();
// Cuts the file to this run's records, unless they are what it held, and
// closes it, which ends the lock.
void close_trace_point_file();

}  // namespace kolvi
