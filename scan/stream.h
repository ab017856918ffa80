// Buffered byte streams over file descriptors: the source stream the scanner
// reads, and the output stream the converters write the rewritten source
// to. Bytes pass unchanged; a stream is either open (fd >= 0) or closed.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace kolvi {

constexpr std::size_t stream_buffer_size = 1 << 16;
// Room before and after each read buffer, so that a search may load whole
// blocks that begin before its first byte or end after its last.
constexpr std::size_t stream_buffer_margin = 64;

// An input stream reads into two buffers in turn: the bytes of the buffer
// read before the current one stay at hand until the next refill, so that
// an output stream can compare what it is given with them. buf[-1] is always
// the byte of the file before buf[0] (a line feed before the first byte).
//
// It also counts the line feeds among the bytes handed out (those before
// `pos`), in blocks: when a buffer is given up, and when somebody asks.
struct InStream {
    int fd = -1;
    bool borrowed = false;   // the descriptor is somebody else's: in_close leaves it open
    long long size = -1;     // where known, the file's length: reading stops there
    std::size_t pos = 0;  // next byte to hand out
    std::size_t end = 0;  // bytes in buf
    int error = 0;        // errno of a failed read, 0 if none
    bool ended = false;   // a read has met the end of the file: buf holds its last bytes
    bool cut_short = false;  // it met it before `size`: the file shrank while it was read
    long long base = 0;   // file offset of buf[0]
    const unsigned char* prev = nullptr;  // the buffer before: prev_end bytes from prev_base on
    std::size_t prev_end = 0;
    long long prev_base = 0;
    std::size_t counted = 0;   // the line feeds in buf[0, counted) are in line_feeds
    long long line_feeds = 0;  // counted and not yet taken
    // Set where the stream is attached: an address in the stream itself is
    // no constant, and each thread's stream must need no code to begin.
    unsigned char* buf = nullptr;
    alignas(64) unsigned char store[2][stream_buffer_margin + stream_buffer_size + stream_buffer_margin] = {};
};

// The most bytes one refill reads: the whole buffer. A test seam: the fuzz
// target makes it small, so that short inputs cross many buffer ends.
extern std::size_t in_read_size;

// A stream that reads `fd` from its position on, and closes it at the end.
void in_attach(InStream& s, int fd);
// A stream over the first `size` bytes of a regular file, read at offsets:
// the descriptor's position is never used, and the stream does not close
// it. Reading stops at `size`, without asking the file once more. A read
// that finds no byte before `size` ends the stream too, but as cut short:
// the file is no longer what was being read, and what was read of it must
// not count as its text.
void in_attach_file(InStream& s, int fd, long long size);
// Reads the next bytes into the other buffer; returns how many were read,
// 0 at the end of the file (buf then stays as it is) or after a read error
// (see `error`). Needs every byte of buf handed out (pos == end).
std::size_t in_refill(InStream& s);
// The same, but buf[from, end) is not given up: it comes again at the start
// of the new buffer, before the bytes read. At most 256 bytes are kept.
std::size_t in_refill_keeping(InStream& s, std::size_t from);
// Closes the descriptor (unless borrowed). The bytes of the last buffers stay
// at hand.
void in_close(InStream& s);
// The line feeds handed out since the last call.
long long in_take_line_feeds(InStream& s);
// The bytes of the file from offset `at` on that are in one of the two
// buffers (read and not yet given up): a pointer to them and how many
// follow; 0 if none is.
std::size_t in_at_hand(const InStream& s, long long at, const unsigned char*& bytes);
// Bytes of the file from offset `at` on that the stream has not read yet,
// read into `to` (at most `n`) without handing them out: the stream stays as
// it is. 0 where there are none (the end of the file, or `size`), or where
// they cannot be read at an offset (a pipe, a read error).
std::size_t in_read_ahead(const InStream& s, long long at, unsigned char* to, std::size_t n);
// Forgets what was read: the next refill reads from offset `at` (a stream
// over a file read at offsets).
void in_move_to(InStream& s, long long at);

// The line feeds in b[0, n).
std::size_t count_line_feeds(const unsigned char* b, std::size_t n);

// An output stream writes to its file, or compares what it is given with a
// source instead of writing it:
//   writing     bytes go to the file (through the buffer);
//   comparing   each byte is compared with the source's byte at the same
//               offset. The bytes come from the source stream's two buffers
//               (text handed over straight from one of them at its own
//               offset needs no comparison at all); only bytes no longer or
//               not yet at hand are read again from `ref_fd`. A stream that
//               never differed and ends at the source's length has written
//               nothing, and needed no file;
//   differed    the text differed: the stream holds what is written from the
//               write that differed on, in memory, until its owner gives it
//               its file (out_give_file), which receives the identical
//               prefix and then those bytes;
//   discarding  the text differed and there is no file to write (the check
//               of a run that writes nothing): bytes are counted, not kept;
//   stopped     the conversion met an error (out_stop): the stream takes no
//               more bytes, and what it was given stays as it was then.
enum class OutMode { writing, comparing, differed, discarding, stopped };

struct OutStream {
    OutMode mode = OutMode::writing;
    int fd = -1;
    std::size_t len = 0;
    long long offset = 0;  // bytes before buf[0] (compared or dropped ones too)
    // Comparing: the source and its descriptor.
    const InStream* source = nullptr;
    int ref_fd = -1;
    long long differs_at = -1;  // the offset of the first byte that differed from the source
    std::string held;           // differed: the bytes after `offset`, waiting for the file
    int error = 0;              // errno of the first failed write
    // Where set, every byte given to a stream that does not write is also
    // appended here: the text of a trace point's head, whose output the
    // plan of a source keeps.
    std::string* tap = nullptr;
    unsigned char buf[stream_buffer_size];
};

void out_attach(OutStream& s, int fd);
void out_compare_with(OutStream& s, const InStream& source, int ref_fd);
void out_drain(OutStream& s);
// The modes other than writing: out_write's other side.
void out_compare(OutStream& s, const char* p, std::size_t n);

// The bytes written so far, compared and dropped ones included.
inline long long out_position(const OutStream& s) {
    return s.offset + static_cast<long long>(s.len) + static_cast<long long>(s.held.size());
}

// Whether the text differed and the stream waits for its file.
inline bool out_needs_file(const OutStream& s) { return s.mode == OutMode::differed; }
// Gives a stream that differed (or still compares: it stops comparing, as
// at a difference) its file, which receives the identical prefix and the
// bytes held; -1: there is none, and the text is dropped from here on.
// Nothing for a stream that writes already.
void out_give_file(OutStream& s, int fd);

inline void out_write(OutStream& s, const char* p, std::size_t n) {
    if (s.mode != OutMode::writing) {
        out_compare(s, p, n);
        return;
    }
    if (n <= sizeof s.buf - s.len) {
        std::memcpy(s.buf + s.len, p, n);
        s.len += n;
        return;
    }
    while (n > 0) {
        if (s.len == sizeof s.buf) out_drain(s);
        std::size_t room = sizeof s.buf - s.len;
        std::size_t k = n < room ? n : room;
        std::memcpy(s.buf + s.len, p, k);
        s.len += k;
        p += k;
        n -= k;
    }
}

inline void out_put(OutStream& s, unsigned char c) {
    if (s.mode != OutMode::writing || s.len == sizeof s.buf) {
        out_write(s, reinterpret_cast<const char*>(&c), 1);
        return;
    }
    s.buf[s.len++] = c;
}

// `value` in decimal, as printf's "%*d" writes it: blanks on the left up to
// `width` characters (at most 16). format_int puts it at `to` and returns
// where it ends.
char* format_int(char* to, int value, int width = 1);
void out_int(OutStream& s, int value, int width = 1);

// Hands everything buffered to the file; false if any write so far failed.
bool out_flush(OutStream& s);

// Ends the comparison: true when the text written is the source, byte for
// byte, and nothing has been written. Otherwise false: the text differed,
// or is a strict prefix of the source, and the stream needs its file (or
// writes it already).
bool out_finish_compare(OutStream& s);

// Leaves compare mode at once, as at a difference: the stream needs its
// file.
void out_stop_comparing(OutStream& s);

// Takes no more bytes from here on (the conversion met an error): its
// position stays, and bytes buffered for its file are still written when it
// is closed.
void out_stop(OutStream& s);

// Flushes and closes; false if any write or the close failed.
bool out_close(OutStream& s);
// Closes without caring for errors (the fatal-error path).
void out_abandon(OutStream& s);

}  // namespace kolvi
