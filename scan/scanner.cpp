#include "scan/scanner.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "report/messages.h"
#include "scan/block_search.h"
#include "scan/rules.h"

namespace kolvi {

thread_local constinit int cur_char = 0;
thread_local std::string cur_token;
thread_local constinit int echo_whitespace = 1;
thread_local constinit int raw_quotes = 0;
int scan_in_blocks = 1;

namespace {

thread_local constinit bool pushed = false;  // a byte was handed back and comes again
thread_local constinit int pushed_char = 0;
// Where the first byte 0 of the buffered text is (its end if none), once
// copy_plain_text has looked; forgotten whenever the buffer is filled.
constexpr std::size_t none = static_cast<std::size_t>(-1);
thread_local constinit std::size_t zero_at = none;
thread_local std::string literal;  // a string literal's contents, kept from one to the next
thread_local std::optional<SourceError> first_error;  // the source's first error, once met
// Whether it was met: what the scanner's loops ask, without the code that
// each use of a thread's object with a destructor calls.
thread_local constinit bool error_met = false;

void source_unreadable() {
    keep_source_error(source_stream.error, "cannot read source file \"%s\"", source_path.c_str());
}

void null_byte() { keep_source_error(0, "null byte in source file \"%s\"", source_path.c_str()); }

// The source has been read to its end: its line count is complete.
void source_ended() {
    InStream& s = source_stream;
    line_number += static_cast<int>(in_take_line_feeds(s));
    in_close(s);
    cur_char = 0;
}

void next_char_slow() {
    InStream& s = source_stream;
    if (s.fd < 0) {
        cur_char = 0;
        return;
    }
    if (s.pos == s.end) {
        zero_at = none;
        if (in_refill(s) == 0) {
            if (s.error != 0) return source_unreadable();
            source_ended();
            return;
        }
    }
    cur_char = s.buf[s.pos++];
    if (cur_char == 0) null_byte();
}

// Reads a token as next_token does, but may return 1 for a token whose
// reading met an error; next_token makes such a token count for nothing.
int read_token();

inline void advance() {
    InStream& s = source_stream;
    if (!pushed && s.pos < s.end && s.buf[s.pos] != 0) {
        cur_char = s.buf[s.pos++];
        return;
    }
    next_char();
}

inline unsigned char byte(int c) { return static_cast<unsigned char>(c); }

}  // namespace

const std::optional<SourceError>& source_error() { return first_error; }

bool source_failed() { return error_met; }

void keep_source_error(int error_number, const char* format, ...) {
    if (error_met) return;
    error_met = true;
    first_error.emplace();
    va_list ap;
    va_start(ap, format);
    format_error_line_v(first_error->error, error_number, nullptr, format, ap);
    va_end(ap);
    first_error->line = scanned_line();
    // The source ends here: the current byte is none, and nothing more is
    // read or written.
    in_close(source_stream);
    pushed = false;
    cur_char = 0;
    out_stop(output_stream);
}

int scanned_line() {
    line_number += static_cast<int>(in_take_line_feeds(source_stream));
    return line_number;
}

void start_source() {
    error_met = false;
    first_error.reset();
    pushed = false;
    zero_at = none;
    next_char();
}

long long source_offset() {
    const InStream& s = source_stream;
    if (cur_char == 0) return s.base + static_cast<long long>(s.end);
    // A slash handed back is the byte before the one read after it.
    return s.base + static_cast<long long>(s.pos) - (pushed ? 2 : 1);
}

// Line feeds are counted by the source stream, in blocks (in_take_line_feeds).
void next_char() {
    if (pushed) {
        pushed = false;
        cur_char = pushed_char;
        return;
    }
    next_char_slow();
}

void push_back_char() {
    if (source_stream.fd < 0 && cur_char == 0) return;  // nothing to hand back
    pushed = true;
    pushed_char = cur_char;
}

void read_string_literal(std::string& contents) {
    contents.clear();
    const std::size_t limit = static_cast<std::size_t>(edition->max_literal);
    for (;;) {
        InStream& s = source_stream;
        if (!pushed && s.pos < s.end) {
            // The bytes that surely belong to the contents, in one piece.
            const std::size_t upto = std::min(s.end, s.pos + (limit - contents.size()));
            std::size_t r = s.pos;
            while (r < upto && !rules::ends_literal(s.buf[r]) && !rules::breaks_literal(s.buf[r]) && s.buf[r] != 0)
                ++r;
            if (r > s.pos) {
                contents.append(reinterpret_cast<const char*>(s.buf + s.pos), r - s.pos);
                s.pos = r;
                cur_char = s.buf[r - 1];
            }
        }
        advance();
        if (rules::ends_literal(byte(cur_char))) {
            advance();
            return;
        }
        if (rules::breaks_literal(byte(cur_char)) || cur_char == 0)
            return keep_source_error(0, "missing closing double quote on string");
        if (contents.size() == limit) return keep_source_error(0, "too many characters in string");
        contents += static_cast<char>(cur_char);
    }
}

void pass_whitespace() {
    for (;;) {
        while (rules::is_whitespace(byte(cur_char))) {
            if (echo_whitespace) out_put(output_stream, byte(cur_char));
            advance();
        }
        if (cur_char != '/') return;
        advance();
        if (!rules::begins_comment('/', byte(cur_char))) {
            push_back_char();
            cur_char = '/';
            return;
        }
        // A // comment: copied up to, not including, its line feed.
        out_put(output_stream, '/');
        while (!rules::ends_comment(byte(cur_char)) && cur_char != 0) {
            out_put(output_stream, byte(cur_char));
            advance();
        }
        if (!echo_whitespace) {
            // Inside a trace point head the whitespace is dropped, but the
            // comment's line end must stay, or the text written after the
            // comment would become part of it.
            if (cur_char == '\n') {
                out_put(output_stream, '\n');
                advance();
            } else {
                out_put(output_stream, '\n');
            }
        }
    }
}

bool string_literal_comes_next() {
    if (cur_char == 0) return false;
    const InStream& s = source_stream;
    enum { between, slash, line_comment, block_comment, block_star } at_byte = between;
    unsigned char ahead[4096];
    for (long long at = source_offset();;) {
        const unsigned char* bytes = nullptr;
        std::size_t n = in_at_hand(s, at, bytes);
        if (n == 0) {
            n = in_read_ahead(s, at, ahead, sizeof ahead);
            if (n == 0) return false;  // the end of the source
            bytes = ahead;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char c = bytes[i];
            if (c == 0) return false;  // the scanner stops there
            switch (at_byte) {
            case between:
                if (c == '/') at_byte = slash;
                else if (!rules::is_whitespace(c)) return c == '"';
                break;
            case slash:
                if (c == '/') at_byte = line_comment;
                else if (c == '*') at_byte = block_comment;
                else return false;
                break;
            case line_comment:
                if (c == '\n') at_byte = between;
                break;
            case block_comment:
                if (c == '*') at_byte = block_star;
                break;
            case block_star:
                if (c == '/') at_byte = between;
                else if (c != '*') at_byte = block_comment;
                break;
            }
        }
        at += static_cast<long long>(n);
    }
}

int next_token() { return read_token() == 1 && !error_met ? 1 : 0; }

namespace {

int read_token() {
    std::string& token = cur_token;  // asked for once: each thread has its own
    if (rules::is_whitespace(byte(cur_char)) || cur_char == '/') pass_whitespace();
    if (cur_char == 0) return 0;
    if (rules::begins_literal(byte(cur_char), raw_quotes)) {
        read_string_literal(literal);
        token.assign(1, '"');
        token += literal;
        token += '"';
        return 1;
    }
    if (rules::is_delimiter(byte(cur_char))) {
        token.assign(1, static_cast<char>(cur_char));
        advance();
        return 1;
    }
    token.clear();
    const std::size_t limit = static_cast<std::size_t>(edition->max_plain_token);
    for (;;) {
        InStream& s = source_stream;
        if (!pushed && s.pos > 0 && s.pos < s.end && s.buf[s.pos - 1] == cur_char) {
            // Take the rest of the run straight from the buffer.
            const std::size_t start = s.pos - 1;
            std::size_t p = s.pos;
            while (p < s.end && rules::continues_plain_token(s.buf[p])) ++p;
            std::size_t n = p - start;
            if (limit != 0 && token.size() + n > limit) {
                n = limit - token.size();
                token.append(reinterpret_cast<const char*>(s.buf + start), n);
                s.pos = start + n + 1;  // the byte that does not fit is the current one
                keep_source_error(0, "too many characters in token \"%s\"", token.c_str());
                return 0;
            }
            token.append(reinterpret_cast<const char*>(s.buf + start), n);
            s.pos = p;
            advance();
            if (rules::continues_plain_token(byte(cur_char))) continue;
            return 1;
        }
        if (limit != 0 && token.size() == limit) {
            keep_source_error(0, "too many characters in token \"%s\"", token.c_str());
            return 0;
        }
        token += static_cast<char>(cur_char);
        advance();
        if (!rules::continues_plain_token(byte(cur_char))) return 1;
    }
}

// copy_plain_text at work. Positions are indexes into the current buffer;
// nothing is written before it is certain that the token-by-token way would
// have written it by then, so that an error stops both with the same output.
class PlainText {
public:
    bool keyword_taken = false;

    explicit PlainText(const KeywordWatch& watch)
        : w_(watch),
          limit_(static_cast<std::size_t>(edition->max_plain_token)),
          max_literal_(static_cast<std::size_t>(edition->max_literal)) {}

    void run() {
        start_ = p_ = floor_ = s_.pos - 1;
        search_ = {
            {{w_.prefix[0][0], w_.prefix[0][1]}, {w_.prefix[1][0], w_.prefix[1][1]}}, raw_quotes == 0, limit_, p_};
        first_pending_ = w_.raw_quotes_after_token && *w_.raw_quotes_after_token != raw_quotes;
        look_at_text();
        while (step()) {
        }
    }

private:
    InStream& s_ = source_stream;
    const KeywordWatch& w_;
    const std::size_t limit_;        // longest plain token, 0 for any length
    const std::size_t max_literal_;  // characters between a literal's quotes
    const unsigned char* b_ = nullptr;
    std::size_t e_ = 0;         // end of the text at hand: a byte 0 or the end of the buffer
    bool final_ = false;        // and the source ends there
    std::size_t start_ = 0;     // first byte not yet written
    std::size_t p_ = 0;         // first byte not yet looked at
    std::size_t floor_ = none;  // a token begins here, whatever the byte before it
    bool first_pending_ = false;  // the first token changes raw_quotes
    StopSearch search_{};

    void look_at_text() {
        b_ = s_.buf;
        if (zero_at == none) {
            const void* z = std::memchr(b_ + p_, 0, s_.end - p_);
            zero_at = z != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(z) - b_) : s_.end;
        }
        e_ = zero_at;
        final_ = s_.ended && e_ == s_.end;
    }

    // A keyword may begin with this byte (the byte after it may not be at hand).
    bool watched(unsigned char c) const { return c == w_.prefix[0][0] || c == w_.prefix[1][0]; }
    bool token_begins_at(std::size_t q) const {
        return q == floor_ || rules::token_begins_after(b_[static_cast<std::ptrdiff_t>(q) - 1]);
    }

    void write(std::size_t from, std::size_t to) {
        if (to > from) out_write(output_stream, reinterpret_cast<const char*>(b_ + from), to - from);
    }

    // An ordinary token has been passed: raw_quotes as after writing it.
    void token_passed() {
        if (!first_pending_) return;
        first_pending_ = false;
        raw_quotes = *w_.raw_quotes_after_token;
        search_.quotes = raw_quotes == 0;
    }

    // Writes the text before q and makes the byte at q the current one; the
    // caller reads on with next_token. Returns false: the work is done.
    bool stop_at(std::size_t q) {
        write(start_, q);
        s_.pos = q;
        if (q == s_.end && s_.ended) source_ended();
        else next_char();
        return false;
    }

    // The keyword b[q, r) becomes cur_token and the byte after it the
    // current one, as next_token would leave them.
    bool take_keyword(std::size_t q, std::size_t r) {
        write(start_, q);
        cur_token.assign(reinterpret_cast<const char*>(b_ + q), r - q);
        keyword_taken = true;
        s_.pos = r;
        if (r == s_.end && s_.ended) source_ended();
        else next_char();
        return false;
    }

    // One place looked at; false when copy_plain_text is done.
    bool step() {
        std::size_t q;
        if (first_pending_) {
            // Until the first token, whitespace and comments only.
            q = p_;
            while (q < e_ && rules::is_whitespace(b_[q])) ++q;
        } else if (p_ == floor_ && p_ < e_ && watched(b_[p_])) {
            q = p_;
        } else {
            const Stop found = find_stop(b_, p_, e_, search_);
            if (found.long_run) return stop_at(found.at);  // next_token refuses it
            q = found.at;
        }
        if (q == e_) return text_end();
        const unsigned char c = b_[q];
        if (c == '/') return slash(q);
        if (first_pending_ || token_begins_at(q)) {
            if (rules::begins_literal(c, raw_quotes)) return literal(q);
            if (watched(c)) return candidate(q);
            // The first token, an ordinary one.
            token_passed();
            p_ = search_.run_from = q;
            return true;
        }
        p_ = q + 1;  // inside a plain token
        return true;
    }

    bool slash(std::size_t q) {
        if (q + 1 == e_ && !final_) return text_end_at(q);  // the next byte tells
        if (q + 1 < e_ && rules::begins_comment(b_[q], b_[q + 1])) return comment(q + 2);
        token_passed();  // a slash alone: a delimiter
        p_ = search_.run_from = q + 1;
        return true;
    }

    // The comment's text from `from` on: to its line feed, which may lie in
    // a later buffer.
    bool comment(std::size_t from) {
        for (;;) {
            const std::size_t lf = find_line_feed(b_, from, e_);
            if (lf < e_) {
                p_ = search_.run_from = lf;
                return true;
            }
            if (e_ != s_.end || final_) return stop_at(e_);  // a byte 0, or the end of the source
            write(start_, e_);
            start_ = e_;
            if (!refill(e_)) return !error_met && stop_at(e_);
            from = 0;
        }
    }

    bool literal(std::size_t q) {
        const std::size_t most = q + 1 + max_literal_;  // where the closing quote may be at the latest
        const std::size_t upto = most < e_ ? most + 1 : e_;
        const void* close = std::memchr(b_ + q + 1, '"', upto - (q + 1));
        if (close != nullptr) {
            // The literal is written once the byte after it is read: it must
            // be at hand, or the source end there.
            const auto r = static_cast<std::size_t>(static_cast<const unsigned char*>(close) - b_);
            if (std::memchr(b_ + q + 1, '\n', r - (q + 1)) == nullptr && (r + 1 < e_ || final_)) {
                token_passed();
                p_ = floor_ = search_.run_from = r + 1;
                return true;
            }
        }
        // Too long, broken by a line feed, or reaching the end of the text
        // at hand: next_token reads it.
        return stop_at(q);
    }

    // A watched first byte at a token's start: a keyword stops the copy.
    bool candidate(std::size_t q) {
        const std::size_t most = q + w_.max_length;  // a keyword ends before here at the latest
        std::size_t r = q + 1;
        while (r < e_ && r <= most && rules::continues_plain_token(b_[r])) ++r;
        if (r == e_ && r <= most && !final_) return text_end_at(q);  // it may go on
        if (r <= most && w_.is_keyword(std::string_view(reinterpret_cast<const char*>(b_ + q), r - q)))
            return take_keyword(q, r);
        token_passed();
        p_ = r;
        search_.run_from = q;
        return true;
    }

    // Nothing to look at before the end of the text at hand.
    bool text_end() {
        if (final_) return stop_at(e_);
        std::size_t u = e_;  // where the unit that touches the end begins
        bool began_here = true;
        if (e_ > 0 && floor_ != e_) {
            const unsigned char last = b_[e_ - 1];
            if (rules::is_delimiter(last)) {
                u = e_ - 1;
            } else if (!rules::is_whitespace(last)) {
                const std::size_t low = floor_ != none && floor_ < e_ ? floor_ : 0;
                u = e_ - 1;
                while (u > low && rules::continues_plain_token(b_[u - 1])) --u;
                // A token that came on from the buffer before is a long one.
                began_here = u != 0 || floor_ == 0 || !rules::continues_plain_token(b_[-1]);
            }
        }
        return text_end_at(u, began_here);
    }

    // The unit at u (a token, a delimiter or a slash) touches the end of
    // the text at hand, which is no end of the source.
    bool text_end_at(std::size_t u, bool began_here = true) {
        // Before a byte 0: next_token reads that unit and meets the byte.
        if (e_ != s_.end) return stop_at(u);
        // The end of the buffer: the unit may go on in the next one. A unit
        // of up to 256 bytes comes again at the start of the next buffer, to
        // be looked at whole (a slash may begin a comment, a token may be a
        // keyword or longer than the limit). A longer one, a plain token of
        // an edition without a length limit, is written as it goes.
        const std::size_t n = e_ - u;
        const bool keep = began_here && n > 0 && n <= 256;
        // Whatever ends before u has been written by now, the way token by
        // token.
        write(start_, u);
        start_ = u;
        const std::size_t prev_end = e_;
        if (!refill(keep ? u : e_)) {
            if (error_met) return false;  // the source cannot be read on
            // The end of the source: the unit is complete; look at it again.
            p_ = u;
            return true;
        }
        if (!keep) {
            out_write(output_stream, reinterpret_cast<const char*>(s_.prev + u), prev_end - u);
            floor_ = none;
        }
        return true;
    }

    // Reads the next buffer, keeping buf[from, end). False at the end of
    // the source, the text at hand then final, or where the source cannot
    // be read (the error kept).
    bool refill(std::size_t from) {
        s_.pos = from;
        if (in_refill_keeping(s_, from) == 0) {
            if (s_.error != 0) source_unreadable();
            final_ = true;
            return false;
        }
        zero_at = none;
        start_ = p_ = search_.run_from = 0;
        floor_ = 0;
        look_at_text();
        return true;
    }
};

}  // namespace

int copy_plain_text(const KeywordWatch& watch) {
    const InStream& s = source_stream;
    if (scan_in_blocks == 0 || pushed || echo_whitespace == 0 || s.fd < 0 || s.pos == 0 || s.pos > s.end ||
        s.buf[s.pos - 1] != cur_char)
        return 0;
    PlainText text(watch);
    text.run();
    // The byte after a keyword may be an error: the keyword counts for
    // nothing then.
    return text.keyword_taken && !error_met ? 1 : 0;
}

}  // namespace kolvi
