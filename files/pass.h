// The pass over one source, as the two files of its work share it: the
// source pass (source_file.cpp) and its save copy (save_copy.cpp). Nothing
// outside files/ includes this.
#pragma once

#include <string>

#include "files/trace_point_file.h"
#include "platform/fs.h"

namespace kolvi {

// The pass over one source goes through four stages; each has one undo,
// which a stop by an error carries out (undo_pass, after the error line):
//
//   stage       what exists besides the source, open    the undo
//               and locked for the whole pass
//   opened      nothing (the output compared with the    none
//               source, or written to nothing)
//   files_made  the save copy: the source's own file     the working name goes (and with
//               under the working name (`linked`), or    it an unfinished copy); the
//               a copy, its working name until it is     temporary file goes, but edition
//               complete (`working_made`), then at the   0.0.1's, which keeps the text
//               save path; the temporary file, held      converted so far
//   replaced    the rewritten text at the source's       the earlier file goes back to
//               name; the earlier file alone under the   the source's name
//               working name (a linked save copy only)
//   saved       the earlier file at the save path        none: the pass is done
//
// The legal steps: opened -> files_made (make_files, at the commit once
// the source is found unchanged since it was read, or at a stop, which
// makes the save copy a copy); files_made ->
// replaced (the rename, where the save copy was linked) -> saved (the
// working name renamed to the save path); files_made -> saved (the rename,
// where the save copy was copied); replaced -> opened (the earlier file
// put back when a step after the rename fails); opened or files_made ->
// opened, the pass undone (a source that changed under the pass, read
// again). Every stage ends with end_pass, which lets the source go.
enum class Stage { opened, files_made, replaced, saved };

struct Pass {
    const char* arg = "";   // the source as named on the command line
    std::string full;       // its full path, as named
    std::string target;     // the file that name leads to, which is rewritten
    std::string save;       // the save copy
    std::string working;    // the save copy's own name until it is in place
    std::string temp;       // the temporary file
    FileInfo info;          // the source, as opened and locked
    FileInfo seen;          // the same, with the status the pass's own steps gave it
    FileInfo old_save;      // what the save path held
    int fd = -1;            // the source, open and locked for the whole pass
    int lock_fd = -1;       // the source open for writing, where only that could be locked
    int temp_fd = -1;       // the temporary file, held until it is in place
    bool check = false;     // write nothing
    // The plan may keep only its last edit past a bound, and the commit
    // have the source converted a second time.
    bool bounded = false;
    Stage stage = Stage::opened;
    // Within files_made and replaced: what the working name holds.
    bool linked = false;        // a second name of the source itself
    bool working_made = false;  // a new file of this pass
    bool changed = false;       // the source was seen to change under the pass
    bool temp_named = false;    // the temporary file bears its name
    bool reported = false;      // a check reported a change of this source
    RecordsMark mark{};         // the trace point file before the source's records
    // The step of the file work that failed first (format nullptr: none);
    // a save copy that cannot be made after it (a copy at the stop) does not
    // hide it. `at_start`: reported as though nothing was converted.
    struct {
        const char* format = nullptr;
        int error_number = 0;
        const char* reason = nullptr;
        std::string name, other;
        bool at_start = false;
    } failed;
};
// The pass in flight (one at a time).
extern Pass pass;

// Records a step of the file work that failed, unless one failed before
// it: the first is the one reported. Returns false, for the step to return.
bool step_failed(int error_number, const char* format, const std::string& name, bool at_start,
                 const char* reason = nullptr, const std::string& other = std::string());

// A step of the pass that gave the source another name, or took one away:
// the status time it left is the one to expect (the contents must be what
// they were, or the source counts as changed under the pass).
void own_step_done();

// A second name left by a run killed after it made it: nothing but the
// source itself under another name, which goes. False where it is not.
bool remove_leftover_link();

// A file at `path` that another live run holds: waits until that run is
// done with it and returns true, for another try. False where nobody holds
// it: a file left behind.
bool waited_for_live_run(const std::string& path);

// The parts of a stop (files/stop.cpp) that belong to the pass, each once
// and only while the pass has something to do there. Before the error line:
// what the pass makes whatever the error (its save copy); where that fails,
// true, with that error in `instead`. After it: the pass undone.
bool settle_pass_at_stop(ErrorLine& instead);
void undo_pass_at_stop();

}  // namespace kolvi
