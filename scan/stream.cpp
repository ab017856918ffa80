// The buffered streams, over the file table of platform/fs.h.
#include "scan/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/fs.h"

#if defined(__SSE2__) && !defined(KOLVI_PORTABLE_SCAN)
#include <emmintrin.h>
#endif

namespace kolvi {

#if defined(__SSE2__) && !defined(KOLVI_PORTABLE_SCAN)

std::size_t count_line_feeds(const unsigned char* b, std::size_t n) {
    const __m128i lf = _mm_set1_epi8('\n');
    auto line_feeds = [&](std::size_t at) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)), lf);
    };
    std::size_t count = 0, i = 0;
    while (n - i >= 16) {
        // Two byte counters per lane, summed before they can overflow.
        __m128i lanes0 = _mm_setzero_si128(), lanes1 = _mm_setzero_si128();
        const std::size_t stop = i + 64 * std::min<std::size_t>((n - i) / 64, 126);
        for (; i < stop; i += 64) {
            lanes0 = _mm_sub_epi8(_mm_sub_epi8(lanes0, line_feeds(i)), line_feeds(i + 32));
            lanes1 = _mm_sub_epi8(_mm_sub_epi8(lanes1, line_feeds(i + 16)), line_feeds(i + 48));
        }
        if (n - i < 64)  // the last blocks, up to three
            for (; n - i >= 16; i += 16) lanes1 = _mm_sub_epi8(lanes1, line_feeds(i));
        const __m128i sums =
            _mm_add_epi64(_mm_sad_epu8(lanes0, _mm_setzero_si128()), _mm_sad_epu8(lanes1, _mm_setzero_si128()));
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
    for (; i < n; ++i) count += b[i] == '\n';
    return count;
}

#else

std::size_t count_line_feeds(const unsigned char* b, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, low7 = 0x7F7F7F7F7F7F7F7Full;
    std::size_t count = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, b + i, 8);
        x ^= ones * '\n';  // a line feed becomes a zero byte
        const std::uint64_t nonzero = ((x & low7) + low7) | x;
        count += static_cast<std::size_t>((((~nonzero & ~low7) >> 7) * ones) >> 56);
    }
    for (; i < n; ++i) count += b[i] == '\n';
    return count;
}

#endif

std::size_t in_read_size = stream_buffer_size;

void in_attach(InStream& s, int fd) {
    s.fd = fd;
    s.borrowed = false;
    s.size = -1;
    s.buf = s.store[0] + stream_buffer_margin;
    s.buf[-1] = '\n';
    s.pos = s.end = 0;
    s.error = 0;
    s.ended = false;
    s.cut_short = false;
    s.base = 0;
    s.prev = nullptr;
    s.prev_end = 0;
    s.prev_base = 0;
    s.counted = 0;
    s.line_feeds = 0;
}

void in_attach_file(InStream& s, int fd, long long size) {
    in_attach(s, fd);
    s.borrowed = true;
    s.size = size;
}

std::size_t in_refill_keeping(InStream& s, std::size_t from) {
    // The line feeds before `from` are handed out; the kept bytes come again.
    if (from > s.counted)
        s.line_feeds += static_cast<long long>(count_line_feeds(s.buf + s.counted, from - s.counted));
    else
        s.line_feeds -= static_cast<long long>(count_line_feeds(s.buf + from, s.counted - from));
    s.counted = from;
    if (s.fd < 0) return 0;
    unsigned char* next = s.buf == s.store[0] + stream_buffer_margin ? s.store[1] + stream_buffer_margin
                                                                     : s.store[0] + stream_buffer_margin;
    const std::size_t kept = s.end - from;
    // Read first: until bytes arrive, the other buffer still holds the
    // previous bytes, which stay at hand.
    std::size_t n = 0;
    const std::size_t want = std::min(stream_buffer_size - kept, in_read_size);
    if (s.size < 0) {
        if (!file_ops.read(s.fd, next + kept, want, n)) {
            s.error = errno ? errno : EIO;
            return 0;
        }
    } else {
        // At the file's offset, up to its known length.
        const long long at = s.base + static_cast<long long>(s.end);
        const std::size_t left = at < s.size ? static_cast<std::size_t>(std::min<long long>(s.size - at, static_cast<long long>(want))) : 0;
        if (left > 0 && !file_ops.read_at(s.fd, next + kept, left, at, n)) {
            s.error = errno ? errno : EIO;
            return 0;
        }
    }
    if (n == 0) {
        s.ended = true;
        s.cut_short = s.size >= 0 && s.base + static_cast<long long>(s.end) < s.size;
        return 0;
    }
    std::memcpy(next, s.buf + from, kept);
    next[-1] = s.buf[static_cast<std::ptrdiff_t>(from) - 1];
    s.prev = s.buf;
    s.prev_end = s.end;
    s.prev_base = s.base;
    s.base += static_cast<long long>(from);
    s.buf = next;
    s.end = kept + n;
    s.pos = 0;
    s.counted = 0;
    return n;
}

std::size_t in_refill(InStream& s) { return in_refill_keeping(s, s.end); }

void in_close(InStream& s) {
    if (s.fd >= 0 && !s.borrowed) close_file(s.fd);
    s.fd = -1;
    s.pos = s.end;
}

long long in_take_line_feeds(InStream& s) {
    if (s.pos > s.counted) {
        s.line_feeds += static_cast<long long>(count_line_feeds(s.buf + s.counted, s.pos - s.counted));
        s.counted = s.pos;
    }
    const long long n = s.line_feeds;
    s.line_feeds = 0;
    return n;
}

std::size_t in_at_hand(const InStream& src, long long at, const unsigned char*& bytes) {
    if (at >= src.base && at < src.base + static_cast<long long>(src.end)) {
        bytes = src.buf + (at - src.base);
        return static_cast<std::size_t>(src.base + static_cast<long long>(src.end) - at);
    }
    if (src.prev != nullptr && at >= src.prev_base && at < src.prev_base + static_cast<long long>(src.prev_end)) {
        bytes = src.prev + (at - src.prev_base);
        return static_cast<std::size_t>(src.prev_base + static_cast<long long>(src.prev_end) - at);
    }
    return 0;
}

std::size_t in_read_ahead(const InStream& s, long long at, unsigned char* to, std::size_t n) {
    if (s.fd < 0 || s.ended) return 0;  // every byte there is has been read
    if (s.size >= 0) {
        if (at >= s.size) return 0;
        n = static_cast<std::size_t>(std::min<long long>(s.size - at, static_cast<long long>(n)));
    }
    const int saved = errno;  // a look ahead that fails tells nobody
    std::size_t got = 0;
    if (!file_ops.read_at(s.fd, to, n, at, got)) got = 0;
    errno = saved;
    return got;
}

void in_move_to(InStream& s, long long at) {
    s.base = at;
    s.end = s.pos = s.counted = 0;
    s.prev = nullptr;
    s.prev_end = 0;
    s.line_feeds = 0;
    s.ended = false;
}

void out_attach(OutStream& s, int fd) {
    s.mode = OutMode::writing;
    s.fd = fd;
    s.len = 0;
    s.offset = 0;
    s.source = nullptr;
    s.ref_fd = -1;
    s.differs_at = -1;
    s.held.clear();
    s.error = 0;
    s.tap = nullptr;
}

void out_compare_with(OutStream& s, const InStream& source, int ref_fd) {
    out_attach(s, -1);
    s.mode = OutMode::comparing;
    s.source = &source;
    s.ref_fd = ref_fd;
}

namespace {

// How many of the n bytes at p equal the source's bytes from `at` on (all n,
// or fewer at the first difference or where the source ends).
std::size_t matching(const OutStream& s, long long at, const unsigned char* p, std::size_t n) {
    std::size_t same = 0;
    while (same < n) {
        const unsigned char* bytes = nullptr;
        std::size_t k = in_at_hand(*s.source, at + static_cast<long long>(same), bytes);
        if (k > 0) {
            k = std::min(k, n - same);
            // Text handed over straight from the source buffer at its own
            // offset is the source.
            if (bytes != p + same && std::memcmp(bytes, p + same, k) != 0) {
                while (bytes[0] == p[same]) ++bytes, ++same;  // to the byte that differs
                break;
            }
            same += k;
            continue;
        }
        // Gone from the buffers (a head longer than a buffer), or not read
        // yet: read those bytes again.
        unsigned char again[4096];
        k = std::min(sizeof again, n - same);
        std::size_t got = 0;
        if (s.ref_fd < 0 || !file_ops.read_at(s.ref_fd, again, k, at + static_cast<long long>(same), got) || got == 0) break;
        if (std::memcmp(again, p + same, got) != 0) {
            for (std::size_t i = 0; again[i] == p[same]; ++i) ++same;
            break;
        }
        same += got;
    }
    return same;
}

// True when the source has no byte at offset `at`.
bool source_ends_at(const OutStream& s, long long at) {
    const InStream& src = *s.source;
    if (src.ended) return at == src.base + static_cast<long long>(src.end);
    unsigned char byte;
    std::size_t got = 0;
    return s.ref_fd >= 0 && file_ops.read_at(s.ref_fd, &byte, 1, at, got) && got == 0;
}

void fail(OutStream& s) {
    if (s.error == 0) s.error = errno ? errno : EIO;
}

// Hands buf[0, n) to the file at its position.
void write_out(OutStream& s, std::size_t n) {
    if (s.error != 0 || s.fd < 0) return;
    std::size_t written = 0;
    if (!file_ops.write(s.fd, s.buf, n, written)) fail(s);
}

}  // namespace

void out_compare(OutStream& s, const char* p, std::size_t n) {
    if (s.mode == OutMode::stopped) return;
    if (s.tap != nullptr) s.tap->append(p, n);
    if (s.mode == OutMode::discarding) {
        s.offset += static_cast<long long>(n);
        return;
    }
    if (s.mode == OutMode::differed) {
        s.held.append(p, n);
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    const std::size_t same = matching(s, s.offset, bytes, n);
    if (same == n) {
        s.offset += static_cast<long long>(n);
        return;
    }
    s.differs_at = s.offset + static_cast<long long>(same);
    s.mode = OutMode::differed;
    s.held.assign(p, n);
}

void out_stop_comparing(OutStream& s) {
    if (s.mode != OutMode::comparing) return;
    if (s.differs_at < 0) s.differs_at = s.offset;
    s.mode = OutMode::differed;
    s.held.clear();
}

void out_stop(OutStream& s) { s.mode = OutMode::stopped; }

namespace {

// The identical prefix, the stream's first `offset` bytes, into the file.
void write_prefix(OutStream& s, const InStream& source) {
    if (s.error != 0 || s.offset == 0) return;
    // The identical part goes into the file before what differs: from the
    // source's buffer when it is all there (then with it, in one write),
    // else copied from the source itself.
    const unsigned char* bytes = nullptr;
    if (s.offset <= static_cast<long long>(sizeof s.buf) &&
        in_at_hand(source, 0, bytes) >= static_cast<std::size_t>(s.offset)) {
        s.len = static_cast<std::size_t>(s.offset);
        std::memcpy(s.buf, bytes, s.len);
        s.offset = 0;
        return;
    }
    if (!file_ops.copy(s.ref_fd, 0, s.fd, s.offset)) fail(s);
}

}  // namespace

void out_give_file(OutStream& s, int fd) {
    out_stop_comparing(s);
    if (s.mode != OutMode::differed) return;
    const InStream& source = *s.source;
    s.source = nullptr;
    s.fd = fd;
    if (fd < 0) {
        s.mode = OutMode::discarding;
        s.offset += static_cast<long long>(s.held.size());
        s.held.clear();
        return;
    }
    s.mode = OutMode::writing;
    write_prefix(s, source);
    out_write(s, s.held.data(), s.held.size());
    s.held.clear();
}

void out_drain(OutStream& s) {
    if (s.len == 0) return;
    write_out(s, s.len);
    s.offset += static_cast<long long>(s.len);
    s.len = 0;
}

char* format_int(char* to, int value, int width) {
    char text[16];
    char* p = text + sizeof text;
    // Digits from the right, in unsigned arithmetic so that INT_MIN has its
    // magnitude too.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    while (text + sizeof text - p < width && p > text) *--p = ' ';
    const auto n = static_cast<std::size_t>(text + sizeof text - p);
    std::memcpy(to, p, n);
    return to + n;
}

void out_int(OutStream& s, int value, int width) {
    char text[16];
    out_write(s, text, static_cast<std::size_t>(format_int(text, value, width) - text));
}

bool out_flush(OutStream& s) {
    out_drain(s);
    return s.error == 0;
}

bool out_finish_compare(OutStream& s) {
    if (s.mode != OutMode::comparing) return false;
    if (source_ends_at(s, s.offset)) {
        s.source = nullptr;
        s.mode = OutMode::writing;  // with no file: nothing more comes
        return true;
    }
    out_stop_comparing(s);  // the text is a strict prefix of the source
    return false;
}

bool out_close(OutStream& s) {
    if (s.fd < 0) return s.error == 0;
    out_drain(s);
    bool ok = s.error == 0;
    if (!close_file(s.fd) && ok) {
        s.error = errno ? errno : EIO;
        ok = false;
    }
    s.fd = -1;
    s.source = nullptr;
    s.mode = OutMode::writing;
    s.held.clear();
    return ok;
}

void out_abandon(OutStream& s) {
    if (s.fd >= 0) close_file(s.fd);
    s.fd = -1;
    s.source = nullptr;
    s.mode = OutMode::writing;
    s.len = 0;
    s.held.clear();
}

}  // namespace kolvi
