// A trace point's head: reading it after the name, and writing it again.
//
// The two scanner switches change only here. From the name until the head
// has been written (begin_head to end_head), whitespace is consumed without
// being copied (echo_whitespace clear), and a string literal comes as one
// token (raw_quotes clear, in an edition that has the switch). raw_quotes is
// set again once the first ordinary token after the head has been written
// (ordinary_token_done), so that the format string after an inactive head is
// one token too.
#pragma once

#include <string>
#include <string_view>

namespace kolvi {

void begin_head();
void end_head();
void ordinary_token_done();

// Where the text that a rewritten head replaces begins: the keyword in
// cur_token (begin_head says so itself).
void head_begins();
// Writes the rewritten text of the head begun, up to its format string,
// and hands it to the sink.
void write_rewritten(std::string_view text);

// The next token, which must exist ("unexpected end of file"), and a
// punctuation token, which must be exactly `punctuation`, else `message` is
// the source's error. An error is kept (keep_source_error): the head is read
// no further, and nothing more of it is written.
void head_token();
void expect(char punctuation, const char* message);

// What a trace macro's head gives: its category and its level.
struct HeadValues {
    std::string category;
    int level = 0;
    int carried = 0;  // the first argument, a decimal number from 1 to INT_MAX; else 0
};

// Reads a head after its name: "(", three arguments (one token each) and
// the comma after each, then the whitespace after the last comma. `values`,
// when given, receives the second argument as the category and the value of
// the third as the level; `text`, when given, every token of the head as
// read, one after the other; the first argument, where it is a number a
// trace point carries, is `carried`.
void read_head(HeadValues* values, std::string* text);

// An active trace point: its rewritten head ("TRACE%1d(%d, %s, %d, ", or
// "TRACE%2d..." with digit count 2) with the next number (or the one the
// sink gives for the number it `carried`), the format string after it, and
// its record; the next number is then taken.
void write_active(int macro, int digit_count, std::string_view category, int level, int carried = 0);
// Counts the trace point among all of the run.
void count_trace_point();
// An inactive one: "trace%1d(0, %s, %d, ".
void write_inactive(int macro, std::string_view category, int level);
// An inactive one that keeps its old arguments: "trace%1d" and the head's
// text.
void write_preserved(int macro, std::string_view text);

}  // namespace kolvi
