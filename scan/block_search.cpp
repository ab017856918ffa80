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

// Every identifier byte carries a plain token on: after one, no token begins.
constexpr bool identifier_bytes_continue_tokens() {
    for (int c = 0; c < 256; ++c)
        if (is_identifier_byte(static_cast<unsigned char>(c)) &&
            !rules::continues_plain_token(static_cast<unsigned char>(c)))
            return false;
    return true;
}
static_assert(identifier_bytes_continue_tokens());

bool looked_at(const StopSearch& s, const unsigned char* at) {
    const unsigned char c = at[0], next = at[1];
    if ((c == '/' && next == '/') || (c == '"' && s.quotes)) return true;
    return ((c == s.prefix[0][0] && next == s.prefix[0][1]) || (c == s.prefix[1][0] && next == s.prefix[1][1])) &&
           !is_identifier_byte(at[-1]);
}

// One byte at a time, following the plain runs.
Stop portable_with_limit(const unsigned char* b, std::size_t p, std::size_t e, StopSearch& s) {
    for (; p < e; ++p) {
        const unsigned char c = b[p];
        const bool look = looked_at(s, b + p);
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
    const std::uint64_t first0 = ones * s.prefix[0][0], first1 = ones * s.prefix[1][0], slash = ones * '/';
    const std::uint64_t quote = ones * (s.quotes ? '"' : '/');
    for (;;) {
        while (e - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, b + p, 8);
            if ((zero_bytes(x ^ first0) | zero_bytes(x ^ first1) | zero_bytes(x ^ slash) | zero_bytes(x ^ quote)) != 0)
                break;
            p += 8;
        }
        const std::size_t word_end = e - p >= 8 ? p + 8 : e;
        for (; p < word_end; ++p)
            if (looked_at(s, b + p)) return {p, false};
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

inline __m128i identifier_lanes(__m128i x) {
    const __m128i letters = in_range(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 'z' - 'a');
    const __m128i digits = in_range(x, '0', 9);
    return _mm_or_si128(_mm_or_si128(letters, digits), _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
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

// The looked-for bytes of one block at b, before the identifier test of
// the byte before a prefix.
struct Lanes {
    __m128i prefix, other;
};

struct Needles {
    __m128i first0, second0, first1, second1, slash, quote, quote_mask;
    explicit Needles(const StopSearch& s)
        : first0(_mm_set1_epi8(static_cast<char>(s.prefix[0][0]))),
          second0(_mm_set1_epi8(static_cast<char>(s.prefix[0][1]))),
          first1(_mm_set1_epi8(static_cast<char>(s.prefix[1][0]))),
          second1(_mm_set1_epi8(static_cast<char>(s.prefix[1][1]))),
          slash(_mm_set1_epi8('/')),
          quote(_mm_set1_epi8('"')),
          quote_mask(s.quotes ? _mm_set1_epi8(-1) : _mm_setzero_si128()) {}

    Lanes at(const unsigned char* b) const {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 1));
        const __m128i prefix = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(x, first0), _mm_cmpeq_epi8(after, second0)),
                                            _mm_and_si128(_mm_cmpeq_epi8(x, first1), _mm_cmpeq_epi8(after, second1)));
        const __m128i slashes = _mm_and_si128(_mm_cmpeq_epi8(x, slash), _mm_cmpeq_epi8(after, slash));
        const __m128i quotes = _mm_and_si128(_mm_cmpeq_epi8(x, quote), quote_mask);
        return {prefix, _mm_or_si128(slashes, quotes)};
    }

    // The stops of the block at b, as a bit mask.
    static unsigned stops(const unsigned char* b, const Lanes& l) {
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b - 1));
        return static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(identifier_lanes(before), l.prefix), l.other)));
    }
};

Stop sse2_without_limit(const unsigned char* b, std::size_t p, std::size_t e, const StopSearch& s) {
    const Needles needles(s);
    while (p < e) {
        // Mostly nothing is there: two blocks a step, one test.
        const Lanes l0 = needles.at(b + p), l1 = needles.at(b + p + 16);
        const __m128i any = _mm_or_si128(_mm_or_si128(l0.prefix, l0.other), _mm_or_si128(l1.prefix, l1.other));
        if (_mm_movemask_epi8(any) == 0) {
            p += 32;
            continue;
        }
        unsigned stops = Needles::stops(b + p, l0) | Needles::stops(b + p + 16, l1) << 16;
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
        const Lanes l = needles.at(b + p);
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
    return {e, false};
}

}  // namespace

Stop find_stop(const unsigned char* b, std::size_t p, std::size_t e, StopSearch& search) {
    return search.limit != 0 ? sse2_with_limit(b, p, e, search) : sse2_without_limit(b, p, e, search);
}

const char* const block_search_kind = "SSE2";

#else

Stop find_stop(const unsigned char* b, std::size_t p, std::size_t e, StopSearch& search) {
    return find_stop_portable(b, p, e, search);
}

const char* const block_search_kind = "portable";

#endif

}  // namespace kolvi
