#include "convert/head.h"

#include <climits>
#include <cstring>
#include <string>

#include "convert/number.h"
#include "convert/convert.h"
#include "report/messages.h"
#include "scan/scanner.h"
#include "scan/streams.h"

namespace kolvi {

namespace {

// The head being rewritten: where it begins in the source and in the
// rewritten text.
thread_local constinit long long head_source_at = 0;
thread_local constinit long long head_output_at = 0;
// What the source bytes of that head became: what the output stream is
// given from its start on (the comments kept inside it, then its text).
thread_local std::string head_output;

}  // namespace

void head_begins() {
    head_source_at = source_offset() - static_cast<long long>(cur_token.size());
    head_output_at = out_position(output_stream);
    head_output.clear();
    output_stream.tap = &head_output;
}

void write_rewritten(std::string_view text) {
    if (source_failed()) return;  // nothing is handed on after an error
    out_write(output_stream, text.data(), text.size());
    output_stream.tap = nullptr;
    if (const ConvertSink& sink = current_sink(); sink.head != nullptr)
        sink.head(head_source_at, source_offset(), head_output_at, text, head_output);
}

void begin_head() {
    head_begins();
    if (edition->has_raw_quotes) raw_quotes = 0;
    echo_whitespace = 0;
}

void end_head() { echo_whitespace = 1; }

void ordinary_token_done() {
    if (edition->has_raw_quotes) raw_quotes = 1;
}

void head_token() {
    if (!next_token()) keep_source_error(0, "unexpected end of file");
}

void expect(char punctuation, const char* message) {
    head_token();
    if (source_failed()) return;
    if (cur_token.size() != 1 || cur_token[0] != punctuation) keep_source_error(0, "%s", message);
}

namespace {

// The number a trace point carries: decimal digits only, from 1 to INT_MAX;
// 0 for anything else.
int carried_number(std::string_view token) {
    if (token.empty()) return 0;
    long long value = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return 0;
    }
    return static_cast<int>(value);
}

// The line of the token just read, asked for only where a warning names
// it: a line feed read after the token is counted already.
int token_line() { return scanned_line() - (cur_char == '\n' ? 1 : 0); }

bool all_digits(std::string_view token) {
    for (const char c : token)
        if (c < '0' || c > '9') return false;
    return !token.empty();
}

}  // namespace

void read_head(HeadValues* values, std::string* text) {
    if (text != nullptr) text->clear();
    // "(", an argument, ",", an argument, ",", an argument, ",".
    for (int step = 0; step < 7; ++step) {
        if (step == 0) expect('(', "missing open paren");
        else if (step % 2 == 0) expect(',', "missing comma");
        else head_token();
        if (source_failed()) return;
        if (text != nullptr) *text += cur_token;
        if (values != nullptr && step == 1) values->carried = carried_number(cur_token);
        if (values != nullptr && step == 3) values->category = cur_token;
        if (values != nullptr && step == 5) {
            values->level = read_int(cur_token.c_str(), nullptr);
            if (!all_digits(cur_token))
                keep_source_warning(token_line(), false, "level %s is no decimal number: it is read as %d",
                                    cur_token.c_str(), values->level);
        }
    }
    pass_whitespace();
}

namespace {

// "TRACE%1d(%d, %s, %d, " (or with "%2d", or "trace") into `text`; where
// the number stands in it, in `number_at` and `number_size`.
void compose_head(std::string& text, bool active, int macro, int digit_count, int number, std::string_view category,
                  int level, std::size_t& number_at, std::size_t& number_size) {
    char numbers[48];
    std::memcpy(numbers, active ? "TRACE" : "trace", 5);
    char* p = format_int(numbers + 5, macro, digit_count);
    *p++ = '(';
    char* const number_begins = p;
    p = format_int(p, number);
    number_at = static_cast<std::size_t>(number_begins - numbers);
    number_size = static_cast<std::size_t>(p - number_begins);
    *p++ = ',';
    *p++ = ' ';
    text.assign(numbers, static_cast<std::size_t>(p - numbers));
    text += category;
    p = numbers;
    *p++ = ',';
    *p++ = ' ';
    p = format_int(p, level);
    *p++ = ',';
    *p++ = ' ';
    text.append(numbers, static_cast<std::size_t>(p - numbers));
}

thread_local std::string head_text;  // the head being written, kept for its buffer

}  // namespace

void write_active(int macro, int digit_count, std::string_view category, int level, int carried) {
    // The count of records must not pass the largest number.
    if (next_number == INT_MAX) return keep_source_error(0, "too many trace points");
    const ConvertSink& sink = current_sink();
    const int number = sink.number != nullptr ? sink.number(carried) : next_number;
    std::size_t number_at = 0, number_size = 0;
    compose_head(head_text, true, macro, digit_count, number, category, level, number_at, number_size);
    if (sink.numbered != nullptr) sink.numbered(number_at, number_size);
    write_rewritten(head_text);
    head_token();  // the format string
    if (source_failed()) return;
    // A string literal may follow past blanks, comments and line ends, and
    // past the bytes the stream holds: the compiler joins the two.
    if (!cur_token.empty() && cur_token[0] == '"') {
        if (string_literal_comes_next())
            keep_source_warning(token_line(), false,
                                "format string %s is followed by another string literal: the record keeps the first",
                                cur_token.c_str());
    } else {
        keep_source_warning(token_line(), false,
                            "format argument %s is no string literal: every expansion of a macro around it "
                            "shares one number",
                            cur_token.c_str());
    }
    out_write(output_stream, cur_token.data(), cur_token.size());
    sink.record(number, macro, category, cur_token);
    ++next_number;
}

void count_trace_point() {
    if (total_count == INT_MAX) return keep_source_error(0, "too many trace points");
    ++total_count;
}

void write_inactive(int macro, std::string_view category, int level) {
    std::size_t number_at = 0, number_size = 0;
    compose_head(head_text, false, macro, 1, 0, category, level, number_at, number_size);
    write_rewritten(head_text);
}

void write_preserved(int macro, std::string_view text) {
    head_text = "trace";
    char number[16];
    head_text.append(number, static_cast<std::size_t>(format_int(number, macro) - number));
    head_text += text;
    write_rewritten(head_text);
}

}  // namespace kolvi
