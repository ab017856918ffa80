#include "convert/convert.h"

#include <cstring>
#include <string>

#include "cli/settings.h"
#include "convert/keywords.h"
#include "convert/trace_point_file.h"
#include "report/messages.h"
#include "scan/scanner.h"

namespace kolvi {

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

void convert_source() {
    const KeywordWatch watch = {{{keyword_prefixes[0][0], keyword_prefixes[0][1]},
                                 {keyword_prefixes[1][0], keyword_prefixes[1][1]}},
                                keyword_max_length,
                                is_keyword,
                                edition->has_raw_quotes ? 1 : -1};
    for (;;) {
        // Text that holds no trace point goes through in one piece, up to
        // the next keyword.
        if (copy_plain_text(watch) == 0 && !next_token()) break;
        const Keyword* k = find_keyword(cur_token);
        if (k == nullptr) {
            out_write(output_stream, cur_token.data(), cur_token.size());
            if (edition->has_raw_quotes) raw_quotes = 1;
            continue;
        }
        switch (k->handler) {
        case Handler::trace_reset: convert_trace_reset(); break;
        case Handler::legacy: convert_legacy_trace_point(*k); break;
        case Handler::trace_macro: convert_trace_macro(*k); break;
        }
    }
}

void write_head(bool active, int macro, int digit_count, int number, std::string_view category, int level) {
    char text[48];
    std::memcpy(text, active ? "TRACE" : "trace", 5);
    char* p = format_int(text + 5, macro, digit_count);
    *p++ = '(';
    p = format_int(p, number);
    *p++ = ',';
    *p++ = ' ';
    out_write(output_stream, text, static_cast<std::size_t>(p - text));
    out_write(output_stream, category.data(), category.size());
    text[0] = ',';
    text[1] = ' ';
    p = format_int(text + 2, level);
    *p++ = ',';
    *p++ = ' ';
    out_write(output_stream, text, static_cast<std::size_t>(p - text));
}

void head_token() {
    if (!next_token()) fatal_error("unexpected end of file");
}

void expect(char punctuation, const char* message) {
    head_token();
    if (cur_token.size() != 1 || cur_token[0] != punctuation) fatal_error("%s", message);
}

void convert_trace_macro(const Keyword& k) {
    if (edition->has_raw_quotes) raw_quotes = 0;
    const int macro = k.macro_number;
    echo_whitespace = 0;

    static std::string category, preserved;
    const bool presnum = settings.presnum;
    expect('(', "missing open paren");
    if (presnum) preserved = cur_token;
    head_token();  // the old number: dropped
    if (presnum) preserved += cur_token;
    expect(',', "missing comma");
    if (presnum) preserved += cur_token;
    head_token();
    category = cur_token;
    if (presnum) preserved += cur_token;
    expect(',', "missing comma");
    if (presnum) preserved += cur_token;
    head_token();
    const int level = read_int(cur_token.c_str(), nullptr);
    if (presnum) preserved += cur_token;
    expect(',', "missing comma");
    if (presnum) preserved += cur_token;
    pass_whitespace();

    const bool active = settings.minlvl <= level && level <= settings.maxlvl &&
                        category_enabled(category, settings.categs);
    if (active) {
        write_head(true, macro, k.digit_count, next_number, category, level);
        head_token();  // the format string
        out_write(output_stream, cur_token.data(), cur_token.size());
        write_trace_point_record(next_number, macro, category, cur_token);
        ++next_number;
    } else if (!presnum) {
        write_head(false, macro, 1, 0, category, level);
    } else {
        out_puts(output_stream, "trace");
        out_int(output_stream, macro);
        out_write(output_stream, preserved.data(), preserved.size());
    }
    ++total_count;
    echo_whitespace = 1;
}

}  // namespace kolvi
