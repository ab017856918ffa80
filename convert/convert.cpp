#include "convert/convert.h"

#include <string>

#include "convert/head.h"
#include "convert/keywords.h"
#include "convert/number.h"
#include "report/messages.h"
#include "scan/scanner.h"

namespace kolvi {

thread_local constinit int next_number = 0;
thread_local constinit int total_count = 0;
thread_local constinit int legacy_count = 0;

namespace {

thread_local constinit const Selection* selection = nullptr;  // while a source is converted
thread_local constinit const ConvertSink* sink = nullptr;      // the same
// What a trace macro's head gave, and the head as read (kept for -pn):
// buffers kept from one trace point to the next.
thread_local HeadValues head;
thread_local std::string old_head;
thread_local std::string macro_name;
// begin_prediction: the number of the first active trace point is yet to
// be taken from it; the number taken (-1: none yet).
thread_local constinit bool predicting = false;
thread_local constinit int predicted = -1;

// The first active trace point of a conversion that predicts: the number
// it carries becomes next_number; where it carries none, the conversion
// counts on from 1 (the plan only counts, and cannot be taken as it is).
void take_prediction(int carried) {
    predicting = false;
    predicted = carried > 0 ? carried : 0;
    next_number = carried > 0 ? carried : 1;
}

}  // namespace

int category_enabled(std::string_view category, std::string_view list) {
    if (list.empty()) return 1;
    std::size_t i = 0;
    while (i < list.size()) {
        std::size_t comma = list.find(',', i);
        if (comma == std::string_view::npos) comma = list.size();
        if (comma > i && list.substr(i, comma - i) == category) return 1;
        i = comma + 1;
    }
    return 0;
}

const Selection& current_selection() { return *selection; }

void begin_prediction() {
    predicting = true;
    predicted = -1;
}

void predict_from(int carried) {
    if (predicting) take_prediction(carried);
}

int predicted_first() {
    predicting = false;
    return predicted;
}

const ConvertSink& current_sink() { return *sink; }

bool is_active(int level, std::string_view category) {
    const Selection& s = *selection;
    return s.minlvl <= level && level <= s.maxlvl && category_enabled(category, s.categs);
}

std::optional<SourceError> convert_source(const Selection& chosen, const ConvertSink& to) {
    forget_source_warnings();
    selection = &chosen;
    sink = &to;
    const KeywordWatch watch = {{{keyword_prefixes[0][0], keyword_prefixes[0][1]},
                                 {keyword_prefixes[1][0], keyword_prefixes[1][1]}},
                                keyword_max_length,
                                is_keyword,
                                edition->has_raw_quotes ? std::optional<int>(1) : std::nullopt};
    for (;;) {
        // The text differed since the last token: the output stream holds
        // what was written since, until it has its file.
        if (out_needs_file(output_stream)) sink->differs();
        // Text that holds no trace point goes through in one piece, up to
        // the next keyword.
        if (copy_plain_text(watch) == 0 && !next_token()) break;
        const Keyword* k = find_keyword(cur_token);
        if (k == nullptr) {
            out_write(output_stream, cur_token.data(), cur_token.size());
            ordinary_token_done();
            continue;
        }
        switch (k->handler) {
        case Handler::trace_reset: convert_trace_reset(); break;
        case Handler::legacy: convert_legacy_trace_point(*k); break;
        case Handler::trace_macro: convert_trace_macro(*k); break;
        }
    }
    if (source_failed()) return source_error();
    if (out_needs_file(output_stream)) sink->differs();
    return std::nullopt;
}

void convert_trace_macro(const Keyword& k) {
    // The name, for the note where no call follows it.
    macro_name.assign(cur_token);
    const int name_line = scanned_line();
    begin_head();
    const bool presnum = selection->presnum;
    read_head(&head, presnum ? &old_head : nullptr);
    if (source_failed() && (source_error()->error.text == "missing open paren" ||
                            source_error()->error.text == "missing comma"))
        keep_source_warning(name_line, true,
                            "%s is the name of a trace macro, read as a call wherever it stands: in /* */ "
                            "comments, string literals and macro definitions too; write it there apart from its "
                            "digits (\"TRACE\" \"1\", TRACE 1)",
                            macro_name.c_str());
    // After an error nothing more of the trace point is written or counted.
    if (!source_failed()) {
        if (is_active(head.level, head.category)) {
            predict_from(head.carried);
            write_active(k.macro_number, k.digit_count, head.category, head.level, head.carried);
        }
        else if (!presnum) write_inactive(k.macro_number, head.category, head.level);
        else {
            write_preserved(k.macro_number, old_head);
            if (sink->preserved != nullptr && !source_failed()) sink->preserved(head.carried);
        }
        if (!source_failed()) count_trace_point();
    }
    end_head();
}

}  // namespace kolvi
