// The trace point file: one record per active trace point, seeded with the
// overflow record or with the records of a merge file, and locked for the
// whole run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/messages.h"

namespace kolvi {

// Opens `tp_fname` (the name as given), locks it and seeds it with the
// overflow record, or with the records of `mfname` when that is not empty,
// which is read whole first (after any run still writing it). Returns the
// number of records seeded. With `check` the file is only read: never
// created, written or cut. With `plan_first` (a run that plans every source
// before it writes any) a file that does not exist is not made yet: see
// trace_point_commit_begins.
int open_trace_point_file(const std::string& tp_fname, const char* mfname, bool check, bool plan_first = false);

// A run that plans first begins its commit, before any source is opened
// again: a trace point file that did not exist is made now, where its
// records have not made it yet, and locked. An error names no source.
void trace_point_commit_begins();

void write_trace_point_record(int number, int macro, std::string_view category, std::string_view format);
// The same while a stop is being reported, which must not stop the run
// again: false where the record cannot be written, with that error in
// `failed` and the file left as a failed write leaves it.
bool write_trace_point_record_at_stop(int number, int macro, std::string_view category, std::string_view format,
                                      ErrorLine& failed);

// Where the records written so far end, with the number of the last of
// them: a source pass cuts its records back to it when it must stop before
// any of them counts.
struct RecordsMark {
    long long at;
    long long last_number;
};
RecordsMark trace_point_mark();
void cut_trace_point_records(const RecordsMark& mark);
// The same before an error line: where the file cannot be cut back, it is
// left with whole records and false returned, with that error in `failed`.
bool cut_trace_point_records_before_error(const RecordsMark& mark, ErrorLine& failed);

// Hands the records written so far to the file; stops the run if that fails.
void flush_trace_point_file();

// Cuts the file to this run's records, unless they are what it held, and
// closes it, which ends the lock. A check reports instead how the file
// would change, and returns whether it would: a missing file that a run
// would make is reported, but returns false (a run that could not make it
// stops the check, as it would stop the run).
bool close_trace_point_file();

// The trace point file's part of a stop (files/stop.cpp), once a file is
// open: a file that agreed with every record written so far is left whole;
// otherwise it keeps the records written so far, followed by the earlier
// records numbered above them, and never a part of one. Then it is closed.
void finish_trace_point_file_at_stop();

// ---- a stable run ----

// A record as the merge file and a stable run's history hold it: its format
// field as it stands (quoted, or bare).
struct MergeRecord {
    int number = 0;
    int macro = 0;
    std::string category;
    std::string format;
};

// The history of a stable run: the records of `mfname` when it is not
// empty, else of the trace point file `tp_fname` as it stands (none where
// it does not exist), in the order of the file. The trace point file is
// locked for the run (shared for a check). A line that is no record stops
// the run, naming the file and the line.
std::vector<MergeRecord> read_stable_history(const std::string& tp_fname, const char* mfname, bool check);

// What a stable run must know before it writes anything: that the trace
// point file can be made in its folder. Stops the run where not.
void refuse_unwritable_trace_point_file();

// The trace point file of a stable run becomes `text`, whole: a new file
// renamed over it, unless it holds that already. A check reports instead
// how it would change. Whether it changes (would change; a missing file
// that a check reports as made returns false).
bool replace_trace_point_file(const std::string& text);

// The trace point file of a stable run let go, which ends its lock.
void close_stable_trace_point_file();

// A test seam: the records go to the file open on `fd` from its start, with
// no lock and nothing seeded (the fuzz target's file in memory); an error
// ends it as a run's, and trace_point_file_open says whether it is open.
void attach_trace_point_file(int fd);
bool trace_point_file_open();

}  // namespace kolvi
