// The conversion of one source: every token is copied, every trace point
// head is rewritten, and every active trace point is numbered and recorded.
#pragma once

#include <optional>
#include <string_view>

#include "scan/scanner.h"

namespace kolvi {

// What decides whether a trace point is active, and what an inactive or a
// legacy one is written with: the run's settings, which the run driver hands
// down.
// Its values come from the settings (cli/settings.h holds their defaults).
struct Selection {
    int minlvl;          // the level range, both ends included
    int maxlvl;
    const char* categs;  // enabled categories, comma separated; empty enables all
    bool presnum;        // an inactive trace point keeps its old arguments
    int leglvl;          // the level of a converted legacy trace point
    const char* legcat;  // and its category
};

// Where a conversion's results go besides the rewritten text: the record
// of each active trace point; each head written (the source bytes [from,
// to) it replaces, where it begins in the rewritten text, the head's text,
// and everything those bytes became: a comment inside the head is kept,
// with a line end after it, before the head's text), for whoever plans the
// source's text or tells where it first differs; and, once the rewritten
// text differs from the source, the call that gives the output stream its
// file, or lets it drop the text. `head` may be null; `became` is known
// only while the output stream writes nowhere (it compares or drops).
struct ConvertSink {
    void (*record)(int number, int macro, std::string_view category, std::string_view format);
    void (*head)(long long from, long long to, long long written_at, std::string_view text, std::string_view became);
    void (*differs)();
    // Where set, gives the number of each active trace point, asked with
    // the number it carries (0: none), instead of the run's next number.
    int (*number)(int carried) = nullptr;
    // Where set, told of each inactive trace point that keeps its old
    // arguments (-pn), with the number it carries (0: none).
    void (*preserved)(int carried) = nullptr;
    // Where set, told of each active trace point, just before its head is
    // handed to `head`, where its number stands in the head's text: `size`
    // digits from `at` on.
    void (*numbered)(std::size_t at, std::size_t size) = nullptr;
};

// The counters of a run: the next trace point number (the records written
// so far), the seeded records plus every trace point processed, and the
// legacy trace points converted.
// Each thread's own: a worker that plans a source ahead counts from the
// number it predicts.
extern thread_local constinit int next_number;
extern thread_local constinit int total_count;
extern thread_local constinit int legacy_count;

// Converts the source the scanner reads into the output stream; records
// and heads go to `sink`. Stops at the first error in the source and
// returns it: the rewritten text ends where the error was met, and nothing
// after it reaches the sink. Nothing where the whole source was converted.
[[nodiscard]] std::optional<SourceError> convert_source(const Selection& selection, const ConvertSink& sink);

// A worker that plans a source ahead does not know the number its first
// active trace point gets. begin_prediction has the next conversion (of
// this thread) take the number that trace point carries, its first
// argument, as next_number; predicted_first tells which it took (-1: no
// active trace point met; 0: it carried no number, and the conversion
// went on from 1, so that it still counts), and ends the prediction.
void begin_prediction();
int predicted_first();
// An active trace point carrying `carried` (0: none) is written next: the
// first of a conversion that predicts gives next_number.
void predict_from(int carried);

// The sink of the source being converted.
const ConvertSink& current_sink();

// The handlers of the keywords, which convert_source calls with the keyword
// in cur_token.
struct Keyword;
void convert_trace_macro(const Keyword& k);
void convert_legacy_trace_point(const Keyword& k);
void convert_trace_reset();

// The selection of the source being converted.
const Selection& current_selection();

// Whether a trace point of `level` and `category` is active: the level in
// the range and the category enabled.
bool is_active(int level, std::string_view category);

// 1 when `category` is one of the comma-separated items of `list`, or the
// list is empty; 0 otherwise.
int category_enabled(std::string_view category, std::string_view list);

}  // namespace kolvi
