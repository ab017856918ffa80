#include "scan/block_search.h"

#include <cstdint>
#include <cstring>

#include "scan/rules.h"

#if defined(__SSE2__) && !defined(KOLVI_PORTABLE_SCAN)
#define KOLVI_SCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace kolvi {

namespace {

// Every word byte carries a plain token on: after one, no token begins.
constexpr bool word_bytes_continue_tokens() {
    for (int c = 0; c < 256; ++c)
        if (is_word_byte(static_cast<unsigned char>(c)) &&
            !rules::continues_plain_token(static_cast<unsigned char>(c)))
            return false;
    return true;
}
static_assert(word_bytes_continue_tokens());

// The two prefixes are compared as one: each byte with the bits in which
// the two differ set (T and t, R and r differ in one bit only). This may
// find more pairs than the prefixes, which is no harm.
struct Folded {
    unsigned char first_bits, first, second_bits, second;
    explicit Folded(const StopSearch& s)
        : first_bits(s.prefix[0][0] ^ s.prefix[1][0]),
          first(s.prefix[0][0] | first_bits),
          second_bits(s.prefix[0][1] ^ s.prefix[1][1]),
          second(s.prefix[0][1] | second_bits) {}
};

bool looked_at(const StopSearch& s, const Folded& f, const unsigned char* at) {
    const unsigned char c = at[0], next = at[1];
    if ((c == '/' && next == '/') || (c == '"' && s.quotes)) return true;
    return (c | f.first_bits) == f.first && (next | f.second_bits) == f.second && !is_word_byte(at[-1]);
}

// One byte at a time, following the plain runs.
Stop portable_with_limit(const unsigned char* b, std::size_t p, std::size_t e, StopSearch& s) {
    const Folded f(s);
    for (; p < e; ++p) {
        const unsigned char c = b[p];
        const bool look = looked_at(s, f, b + p);
        const bool ends_run = rules::token_begins_after(c);
        if ((look || ends_run) && p - s.run_from > s.limit) return {s.run_from, true};
        if (look) return {p, false};
        if (ends_run) s.run_from = p + 1;
    }
    if (e - s.run_from > s.limit) return {s.run_from, true};
    return {e, false};
}

// Eight bytes at a time: a word without any of the looked-for bytes is
// passed at once.
Stop portable_without_limit(const unsigned char* b, std::size_t p, std::size_t e, const StopSearch& s) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, low7 = 0x7F7F7F7F7F7F7F7Full;
    // High bit of each byte of x that is zero, exactly (no borrow between bytes).
    auto zero_bytes = [](std::uint64_t x) { return ~(((x & low7) + low7) | x | low7); };
    const Folded f(s);
    const std::uint64_t first_bits = ones * f.first_bits, first = ones * f.first, slash = ones * '/';
    const std::uint64_t quote = ones * (s.quotes ? '"' : '/');
    for (;;) {
        while (e - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, b + p, 8);
            if ((zero_bytes((x | first_bits) ^ first) | zero_bytes(x ^ slash) | zero_bytes(x ^ quote)) != 0) break;
            p += 8;
        }
        const std::size_t word_end = e - p >= 8 ? p + 8 : e;
        for (; p < word_end; ++p)
            if (looked_at(s, f, b + p)) return {p, false};
        if (p == e) return {e, false};
    }
}

}  // namespace

Stop find_stop_portable(const unsigned char* b, std::size_t p, std::size_t e, StopSearch& search) {
    return search.limit != 0 ? portable_with_limit(b, p, e, search) : portable_without_limit(b, p, e, search);
}

#ifdef KOLVI_SCAN_SSE2

namespace {

// Byte lanes of x within [lo, lo + span].
inline __m128i in_range(__m128i x, char lo, char span) {
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(span)), d);
}

inline __m128i word_lanes(__m128i x) {
    const __m128i letters = in_range(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 'z' - 'a');
    return _mm_or_si128(letters, _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
}

// Whitespace and the fourteen delimiters: the bytes that end a plain run.
inline __m128i separator_lanes(__m128i x) {
    const __m128i space = _mm_or_si128(in_range(x, '\t', '\r' - '\t'), _mm_cmpeq_epi8(x, _mm_set1_epi8(' ')));
    const __m128i parens_to_minus = in_range(x, '(', '-' - '(');  // ( ) * + , -
    const __m128i slash_equals =
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('/')), _mm_cmpeq_epi8(x, _mm_set1_epi8('=')));
    const __m128i colons = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(1)), _mm_set1_epi8(';'));  // : ;
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));                                   // [ ] as { }
    const __m128i brackets =
        _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')), _mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
    return _mm_or_si128(_mm_or_si128(space, parens_to_minus),
                        _mm_or_si128(_mm_or_si128(slash_equals, colons), brackets));
}

// The looked-for bytes of one block at b, before the word test of
// the byte before a prefix.
struct Lanes {
    __m128i prefix, other;
};

struct Needles {
    __m128i first_bits, first, second_bits, second, slash, quote;
    explicit Needles(const StopSearch& s) : Needles(Folded(s)) {}
    explicit Needles(const Folded& f)
        : first_bits(_mm_set1_epi8(static_cast<char>(f.first_bits))),
          first(_mm_set1_epi8(static_cast<char>(f.first))),
          second_bits(_mm_set1_epi8(static_cast<char>(f.second_bits))),
          second(_mm_set1_epi8(static_cast<char>(f.second))),
          slash(_mm_set1_epi8('/')),
          quote(_mm_set1_epi8('"')) {}

    template <bool quotes>
    Lanes at(const unsigned char* b) const {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 1));
        const __m128i prefix = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(x, first_bits), first),
                                             _mm_cmpeq_epi8(_mm_or_si128(after, second_bits), second));
        const __m128i slashes = _mm_and_si128(_mm_cmpeq_epi8(x, slash), _mm_cmpeq_epi8(after, slash));
        if constexpr (quotes) return {prefix, _mm_or_si128(slashes, _mm_cmpeq_epi8(x, quote))};
        return {prefix, slashes};
    }

    // The stops of the block at b, as a bit mask.
    static unsigned stops(const unsigned char* b, const Lanes& l) {
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b - 1));
        return static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(word_lanes(before), l.prefix), l.other)));
    }
};

// Two blocks a step, one test. (Testing first for prefixes alone and
// looking at the bytes before them only then costs more: a quarter of the
// steps meet a prefix inside a word, which the branch cannot foresee.)
template <bool quotes>
Stop sse2_without_limit(const unsigned char* b, std::size_t p, std::size_t e, const StopSearch& s) {
    const Needles needles(s);
    while (p < e) {
        const Lanes l0 = needles.at<quotes>(b + p), l1 = needles.at<quotes>(b + p + 16);
        unsigned stops = Needles::stops(b + p, l0) | Needles::stops(b + p + 16, l1) << 16;
        if (stops == 0) {
            p += 32;
            continue;
        }
        if (e - p < 32) stops &= (1u << (e - p)) - 1;
        if (stops != 0) {
            const std::size_t q = p + static_cast<std::size_t>(__builtin_ctz(stops));
            return {q < e ? q : e, false};
        }
        p += 32;
    }
    return {e, false};
}

Stop sse2_with_limit(const unsigned char* b, std::size_t p, std::size_t e, StopSearch& s) {
    const Needles needles(s);
    while (p < e) {
        const Lanes l = s.quotes ? needles.at<true>(b + p) : needles.at<false>(b + p);
        const std::size_t n = e - p < 16 ? e - p : 16;
        const unsigned valid = n == 16 ? 0xFFFFu : (1u << n) - 1;
        const unsigned stops = Needles::stops(b + p, l) & valid;
        // The bytes before the first stop: the run reaching the first
        // separator among them (or their end) must fit the limit; runs
        // between separators are shorter than a block.
        const unsigned upto = stops != 0 ? (stops & (0u - stops)) - 1 : valid;
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
        const unsigned seps = static_cast<unsigned>(_mm_movemask_epi8(separator_lanes(x))) & upto;
        const std::size_t first_sep = seps != 0 ? static_cast<std::size_t>(__builtin_ctz(seps))
                                                : (stops != 0 ? static_cast<std::size_t>(__builtin_ctz(stops)) : n);
        if (p + first_sep - s.run_from > s.limit) return {s.run_from, true};
        if (seps != 0) s.run_from = p + static_cast<std::size_t>(32 - __builtin_clz(seps));
        if (stops != 0) return {p + static_cast<std::size_t>(__builtin_ctz(stops)), false};
        p += n;
    }
    // The run that reaches the end, also where the search began there.
    if (e - s.run_from > s.limit) return {s.run_from, true};
    return {e, false};
}

}  // namespace

std::size_t find_line_feed(const unsigned char* b, std::size_t p, std::size_t e) {
    const __m128i lf = _mm_set1_epi8('\n');
    for (; p < e; p += 16) {
        const unsigned m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p)), lf)));
        if (m != 0) {
            const std::size_t at = p + static_cast<std::size_t>(__builtin_ctz(m));
            return at < e ? at : e;
        }
    }
    return e;
}

Stop find_stop(const unsigned char* b, std::size_t p, std::size_t e, StopSearch& search) {
    if (search.limit != 0) return sse2_with_limit(b, p, e, search);
    return search.quotes ? sse2_without_limit<true>(b, p, e, search) : sse2_without_limit<false>(b, p, e, search);
}

const char* const block_search_kind = "SSE2";

#else

std::size_t find_line_feed(const unsigned char* b, std::size_t p, std::size_t e) {
    const void* lf = std::memchr(b + p, '\n', e - p);
    return lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - b) : e;
}

Stop find_stop(const unsigned char* b, std::size_t p, std::size_t e, StopSearch& search) {
    return find_stop_portable(b, p, e, search);
}

const char* const block_search_kind = "portable";

#endif

}  // namespace kolvi
