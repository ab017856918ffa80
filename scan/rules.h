// The scanner's rules about bytes, stated once: which bytes are whitespace
// and delimiters, where a comment, a token and a string literal begin, and
// which bytes carry a plain token on. next_token and pass_whitespace read
// them byte by byte; the fast way through ordinary text (copy_plain_text and
// its block search) reads them for the places it looks at.
#pragma once

namespace kolvi::rules {

enum ByteClass : unsigned char { token_byte, whitespace, delimiter, quote, nul };

// The fourteen one-byte tokens.
constexpr char delimiters[] = ";:,{}+-/*=()[]";

struct ClassTable {
    ByteClass of[256];
    constexpr ClassTable() : of() {
        for (int c = 0; c < 256; ++c) of[c] = token_byte;
        for (int c = 9; c <= 13; ++c) of[c] = whitespace;  // tab, line feed, vertical tab, form feed, carriage return
        of[static_cast<unsigned char>(' ')] = whitespace;
        for (const char* d = delimiters; *d != '\0'; ++d) of[static_cast<unsigned char>(*d)] = delimiter;
        of[static_cast<unsigned char>('"')] = quote;
        of[0] = nul;  // never part of the text: the scanner refuses it
    }
};
inline constexpr ClassTable classes;

constexpr ByteClass class_of(unsigned char c) { return classes.of[c]; }
constexpr bool is_whitespace(unsigned char c) { return class_of(c) == whitespace; }
constexpr bool is_delimiter(unsigned char c) { return class_of(c) == delimiter; }

// A plain token goes on over token bytes and double quotes; it ends at
// whitespace, a delimiter or the end of the text.
constexpr bool continues_plain_token(unsigned char c) { return class_of(c) == token_byte || class_of(c) == quote; }

// Where a token begins: right after whitespace or a delimiter, and right
// after the token before it ended otherwise (a string literal's closing
// quote). A byte after a byte that continues a plain token begins none.
constexpr bool token_begins_after(unsigned char prev) { return is_whitespace(prev) || is_delimiter(prev); }

// A comment begins with two slashes between tokens and runs to the line feed,
// which is not part of it.
constexpr bool begins_comment(unsigned char first, unsigned char second) { return first == '/' && second == '/'; }
constexpr bool ends_comment(unsigned char c) { return c == '\n'; }

// A double quote that begins a token begins a string literal, unless raw
// quotes are asked for. The literal ends at the next double quote; a line
// feed before it is an error.
constexpr bool begins_literal(unsigned char c, int raw_quotes) { return c == '"' && raw_quotes == 0; }
constexpr bool ends_literal(unsigned char c) { return c == '"'; }
constexpr bool breaks_literal(unsigned char c) { return c == '\n'; }

}  // namespace kolvi::rules
