// The source scanner: reads the current source byte by byte, copies
// whitespace and // comments to the output stream, and cuts the rest into
// tokens for the converters. Its rules about bytes are in scan/rules.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "report/messages.h"
#include "scan/streams.h"

namespace kolvi {

// The scanner's state is each thread's own: a worker that plans sources
// ahead scans with its own.
extern thread_local constinit int cur_char;  // current byte, 1 to 255; 0 once the source has ended
extern thread_local std::string cur_token;   // the most recent token
extern thread_local constinit int echo_whitespace;  // copy the whitespace passed over
extern thread_local constinit int raw_quotes;       // a double quote is an ordinary token character
// 1: copy_plain_text takes ordinary text in blocks; 0: it does nothing, and
// next_token and pass_whitespace alone read everything (the fuzz target
// compares both ways).
extern int scan_in_blocks;

// The first error met while a source is read and converted: its error
// line, and the line it names (line_number brought up to date with the line
// feeds read by then). It is kept, not reported: from there on the source
// has ended for the scanner (it gives no more tokens), the output stream
// takes no more bytes (out_stop), and later errors are ignored. Whoever
// converts the source reads it and decides what to do with it.
struct SourceError {
    ErrorLine error;
    int line = 0;
};

// The error kept for the source being read, if one was met.
const std::optional<SourceError>& source_error();
// Whether one was met: the question asked at every step of a conversion.
bool source_failed();
// Keeps an error of the source being read, as above; nothing where one is
// kept already.
void keep_source_error(int error_number, const char* format, ...) __attribute__((format(printf, 2, 3)));

// line_number brought up to date: the source stream counts line feeds a
// buffer at a time, and they are added here (and at the end of a source).
int scanned_line();

// Makes the scanner ready for the source just attached to the source stream
// and reads its first byte. The error kept for the source before is
// forgotten.
void start_source();

// The offset in the source of the byte in cur_char (the source's length
// once it has ended).
long long source_offset();

void next_char();
void push_back_char();
// Reads a string literal whose opening quote is in cur_char; the contents,
// without quotes, go to `contents`.
void read_string_literal(std::string& contents);
void pass_whitespace();
// Whether the next token after the current byte, past whitespace and
// comments as a compiler reads them (// to the line end, /* to */), begins
// a string literal. The bytes are looked at where the stream holds them and
// read ahead of it where it does not; none is handed out, nothing written.
bool string_literal_comes_next();
// 1 after reading a token into cur_token, 0 at the end of the source (or
// at an error, which is kept).
int next_token();

// The tokens the conversion loop must see itself.
struct KeywordWatch {
    unsigned char prefix[2][2];  // every keyword begins with one of these two-byte prefixes
    std::size_t max_length;      // and is at most this long (at most 256)
    bool (*is_keyword)(std::string_view token);
    std::optional<int> raw_quotes_after_token;  // what raw_quotes becomes once an ordinary token is written, if anything
};

// The fast way through ordinary text, for the conversion loop: copies the
// text from the current byte on straight to the output stream, exactly as
// repeated next_token calls writing every token back (and setting raw_quotes
// as `watch` says) would, as long as it is whitespace, // comments,
// delimiters, plain tokens and well-formed string literals. At a keyword it
// stops and returns 1, having read the keyword into cur_token as next_token
// would. Otherwise it returns 0 before the first token the caller must read
// itself with next_token: a string literal that is malformed or runs into
// the next buffer, a plain token over the edition's length limit, a byte 0,
// or the end of the source; 0 also where reading on meets an error, which
// is kept. An ordinary token of any length passes in constant memory;
// cur_token is not kept for it. Needs `echo_whitespace` set (else it does
// nothing and returns 0).
int copy_plain_text(const KeywordWatch& watch);

}  // namespace kolvi
