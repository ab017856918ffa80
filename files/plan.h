// The plan of one source: what its pass will write, worked out while the
// source is read and scanned, before anything is written. Its commit
// (replace_source) carries it out: the records to the trace point file,
// and, where the text changes, the save copy and the temporary file that
// receives the source's bytes with the edits applied. What a plan keeps
// grows with the source's trace points, never with its text.
#pragma once

#include <string>
#include <vector>

namespace kolvi {

// Source bytes [from, to) become `text_size` bytes of the plan's
// edit_text from `text_at` on.
struct Edit {
    long long from = 0;
    long long to = 0;
    std::size_t text_at = 0;
    std::size_t text_size = 0;
};

// A record of the trace point file, and the line of its trace point (an
// error while it is written names that line). Its category and format are
// `category_size` and `format_size` bytes of the plan's record_text from
// `text_at` on, one after the other.
struct PlannedRecord {
    int number = 0;
    int macro = 0;
    int line = 0;
    std::size_t text_at = 0;
    std::size_t category_size = 0;
    std::size_t format_size = 0;
};

// What a default run keeps of a source's plan: its records up to this many
// before it hands them to the trace point file, and its edits up to this
// many bytes (the edits and their texts). Past that bound it keeps only the
// last edit, and its commit converts the source a second time, straight
// into the temporary file. A run that plans every source before it commits
// keeps all records and edits.
constexpr std::size_t record_window = 1024;
constexpr std::size_t edits_kept_up_to = 256 * 1024;

struct SourcePlan {
    bool changes = false;                // the rewritten text differs from the source
    std::vector<Edit> edits;             // in source order; only where the text differs
    std::string edit_text;               // what their bytes become
    std::vector<PlannedRecord> records;  // in number order
    std::string record_text;             // their categories and formats
    long long out_end = 0;               // where the last edit ends in the rewritten text
    long long out_size = 0;              // the rewritten text's length, once the plan is complete
    bool edits_dropped = false;  // past edits_kept_up_to: `edits` holds the last edit alone
    bool converting = false;     // the source is being converted a second time
    bool text_so_far = false;    // edition 0.0.1's text so far is written (at a stop)
    // The scanner's switches as the source's conversion began, which a
    // second conversion begins with.
    int echo_whitespace = 1;
    int raw_quotes = 0;
    // Carrying it out: the source offset up to which the temporary file
    // holds the rewritten text (the edits before it applied).
    bool text_started = false;
    long long copied_to = 0;
    bool committing = false;  // the plan is complete, the commit has begun
    // A plan made ahead on a worker whose rewritten text is written already:
    // in a file without a name yet, held on this descriptor (-1: none), with
    // the source's permissions; and whether the system would not name it.
    int prewritten_fd = -1;
    bool prewritten = false;
    bool name_refused = false;
    bool giving = false;      // records are being handed to the trace point file
};

}  // namespace kolvi
