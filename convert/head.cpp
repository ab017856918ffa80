#include "convert/head.h"

#include <cstring>

#include "convert/number.h"
#include "convert/trace_point_file.h"
#include "report/messages.h"
#include "scan/scanner.h"

namespace kolvi {

void begin_head() {
    if (edition->has_raw_quotes) raw_quotes = 0;
    echo_whitespace = 0;
}

void end_head() { echo_whitespace = 1; }

void ordinary_token_done() {
    if (edition->has_raw_quotes) raw_quotes = 1;
}

void head_token() {
    if (!next_token()) fatal_error("unexpected end of file");
}

void expect(char punctuation, const char* message) {
    head_token();
    if (cur_token.size() != 1 || cur_token[0] != punctuation) fatal_error("%s", message);
}

void read_head(HeadValues* values, std::string* text) {
    if (text != nullptr) text->clear();
    // "(", an argument, ",", an argument, ",", an argument, ",".
    for (int step = 0; step < 7; ++step) {
        if (step == 0) expect('(', "missing open paren");
        else if (step % 2 == 0) expect(',', "missing comma");
        else head_token();
        if (text != nullptr) *text += cur_token;
        if (values != nullptr && step == 3) values->category = cur_token;
        if (values != nullptr && step == 5) values->level = read_int(cur_token.c_str(), nullptr);
    }
    pass_whitespace();
}

namespace {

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

}  // namespace

void write_active(int macro, int digit_count, std::string_view category, int level) {
    write_head(true, macro, digit_count, next_number, category, level);
    head_token();  // the format string
    out_write(output_stream, cur_token.data(), cur_token.size());
    write_trace_point_record(next_number, macro, category, cur_token);
    ++next_number;
}

void write_inactive(int macro, std::string_view category, int level) {
    write_head(false, macro, 1, 0, category, level);
}

void write_preserved(int macro, std::string_view text) {
    out_puts(output_stream, "trace");
    out_int(output_stream, macro);
    out_write(output_stream, text.data(), text.size());
}

}  // namespace kolvi
