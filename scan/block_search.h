// The search behind the fast way through ordinary text: it looks through
// the read buffer a block of bytes at a time for the few places where
// copy_plain_text must look closer. With SSE2 (every x86-64 machine) it
// takes 32 bytes a step (16 while it also follows edition 0.0.1's token
// length); elsewhere, or with -DKOLVI_PORTABLE_SCAN=ON, a portable search
// takes 8 bytes a step (one while it follows the length). Both find the very
// same places.
#pragma once

#include <cstddef>

namespace kolvi {

struct StopSearch {
    unsigned char prefix[2][2];  // every watched token begins with one of these two-byte prefixes
    bool quotes;                 // a double quote may begin a string literal
    std::size_t limit;           // 0, or the longest plain token allowed (16 or more)
    std::size_t run_from;        // with a limit: where the plain run that reaches the search began
};

struct Stop {
    std::size_t at;
    bool long_run;  // `at` begins a plain run longer than the limit
};

// Searches b[p, e) for the first byte that may need a closer look: a watched
// prefix (or a pair made of the first byte of either prefix and the second
// byte of either) that follows no letter or underscore (so it may begin a
// token), two slashes, and with `quotes` a double quote. With a limit it
// also follows the plain runs (bytes that continue a plain token) and
// reports a run longer than the limit that it meets before such a byte;
// `run_from` then tells where the run that reaches the byte found began.
// Returns e when there is none. The byte after a byte looked at is read even
// at e - 1, so a prefix or two slashes reaching past e may be reported too.
// b[p - 1] must be readable, and so must 33 bytes from e on.
Stop find_stop(const unsigned char* b, std::size_t p, std::size_t e, StopSearch& search);

// The first line feed in b[p, e), or e. Comments are short: this looks at
// a block at a time without the cost of a call to memchr. 15 bytes from e on
// must be readable.
std::size_t find_line_feed(const unsigned char* b, std::size_t p, std::size_t e);

// The build's search and the portable one, side by side for the tests.
Stop find_stop_portable(const unsigned char* b, std::size_t p, std::size_t e, StopSearch& search);
extern const char* const block_search_kind;  // "SSE2" or "portable"

// A byte after which a watched prefix is never looked at, a letter or an
// underscore: it continues a plain token, so the byte after it begins none.
// (Others do so too, digits for one, but they seldom stand before a
// prefix, and the test is cheaper without them.)
constexpr bool is_word_byte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

}  // namespace kolvi
