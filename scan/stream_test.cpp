#include "scan/stream.h"
#include "scan/memory_file_test.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kolvi {
namespace {

TEST(Stream, WritesNumbersAsPrintfDoes) {
    static OutStream out;
    const int fd = memfd_create("numbers", 0);
    out_attach(out, dup(fd));
    std::string expected;
    for (int v : {0, 7, -7, 12, -12, 100, INT_MAX, INT_MIN, INT_MIN + 1})
        for (int width : {1, 2}) {
            out_int(out, v, width);
            out_put(out, '|');
            char text[32];
            std::snprintf(text, sizeof text, "%*d|", width, v);
            expected += text;
        }
    ASSERT_TRUE(out_close(out));
    EXPECT_EQ(contents_of(fd), expected);
    close(fd);
}

// A file read at offsets ends where its length said, and nowhere sooner: a
// file that holds fewer bytes than that (it shrank while it was read) ends
// the stream as cut short, wherever the missing bytes begin.
TEST(Stream, AFileShorterThanItsLengthIsCutShort) {
    static InStream in;
    const std::string text(3 * stream_buffer_size / 2, 'x');
    struct {
        long long size;  // the length the stream is told
        std::size_t read_size;
        bool cut_short;
    } cases[] = {
        {static_cast<long long>(text.size()), stream_buffer_size, false},
        {static_cast<long long>(text.size()) - 1, stream_buffer_size, false},  // a file that grew
        {static_cast<long long>(text.size()) + 1, stream_buffer_size, true},
        {static_cast<long long>(text.size()) + 1, 1000, true},
        {2 * static_cast<long long>(stream_buffer_size), stream_buffer_size, true},  // a whole buffer missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " read " + std::to_string(c.read_size));
        in_read_size = c.read_size;
        const int fd = memfd_with(text);
        in_attach_file(in, fd, c.size);
        long long handed_out = 0;
        while (in_refill(in) > 0) handed_out += static_cast<long long>(in.end);
        EXPECT_EQ(in.error, 0);
        EXPECT_TRUE(in.ended);
        EXPECT_EQ(in.cut_short, c.cut_short);
        EXPECT_EQ(handed_out, std::min<long long>(c.size, static_cast<long long>(text.size())));
        close(fd);
    }
    in_read_size = stream_buffer_size;
}

TEST(Stream, CountsTheLineFeedsHandedOut) {
    static InStream in;
    std::mt19937 rng(7);
    std::string some(200000, 'x');
    for (char& c : some) c = rng() % 5 == 0 ? '\n' : 'x';
    // Line feeds only, too: more than a byte counter holds.
    const std::string only(200000, '\n');
    for (const std::string& text : {some, only})
        for (std::size_t read_size : {std::size_t(3), std::size_t(100), stream_buffer_size}) {
            in_read_size = read_size;
            in_attach(in, memfd_with(text));
            long long counted = 0;
            std::size_t at = 0;  // file offset of the next byte handed out
            for (int step = 0;; ++step) {
                if (in.pos == in.end) {
                    // Now and then keep the last few bytes for the next buffer.
                    const std::size_t keep = step % 3 == 0 ? std::min<std::size_t>(in.end, rng() % 40) : 0;
                    in.pos = in.end - keep;
                    at -= keep;
                    if (in_refill_keeping(in, in.end - keep) == 0) {
                        at += in.end - in.pos;  // the kept bytes are the last ones
                        in.pos = in.end;
                        break;
                    }
                }
                const std::size_t n = std::min<std::size_t>(in.end - in.pos, 1 + rng() % 5000);
                in.pos += n;
                at += n;
                if (step % 7 == 0) counted += in_take_line_feeds(in);
            }
            counted += in_take_line_feeds(in);
            in_close(in);
            EXPECT_EQ(at, text.size());
            EXPECT_EQ(counted, static_cast<long long>(std::count(text.begin(), text.end(), '\n'))) << read_size;
        }
    in_read_size = stream_buffer_size;
}

// Compare mode: the source is read through an input stream while the output
// is written; what is written goes to the file only where it differs, and
// the file is asked for only then.
struct Compared {
    bool unchanged;
    std::string file;
    int files_asked;
    long long differs_at;
};

int file_to_give = -1;  // -1: none, the text is dropped
int files_asked = 0;
int give_file() {
    ++files_asked;
    return file_to_give < 0 ? -1 : dup(file_to_give);
}

Compared write_compared(const std::string& source, const std::string& output, std::size_t read_size, bool read_first,
                        bool from_buffer, bool discard = false) {
    static InStream in;
    static OutStream out;
    in_read_size = read_size;
    const int ref = memfd_with(source);
    const int file = memfd_create("output", 0);
    in_attach(in, memfd_with(source));
    file_to_give = discard ? -1 : file;
    files_asked = 0;
    out_compare_with(out, in, ref);
    // The owner gives the stream its file as soon as the text differs.
    auto put = [&](const char* p, std::size_t n) {
        out_write(out, p, n);
        if (out_needs_file(out)) out_give_file(out, give_file());
    };
    // Hands the output over in pieces while the source is read (or all of
    // the source first); where output and source agree, now and then
    // straight from the source buffer, as the scanner does.
    std::size_t written = 0;
    auto read_on = [&] {
        in.pos = in.end;
        return in_refill(in) > 0;
    };
    if (read_first)
        while (read_on()) {
        }
    for (;;) {
        const long long upto = in.base + static_cast<long long>(in.end);
        while (written < output.size() && static_cast<long long>(written) < upto) {
            const std::size_t n = std::min<std::size_t>(output.size() - written, 5);
            const long long at = static_cast<long long>(written);
            const bool same = at >= in.base && written + n <= source.size() &&
                              output.compare(written, n, source, written, n) == 0 &&
                              at + static_cast<long long>(n) <= upto;
            if (from_buffer && same)
                put(reinterpret_cast<const char*>(in.buf + (at - in.base)), n);
            else
                put(output.data() + written, n);
            written += n;
        }
        if (in.ended || !read_on()) break;
    }
    put(output.data() + written, output.size() - written);
    Compared c;
    c.unchanged = out_finish_compare(out);
    if (out_needs_file(out)) out_give_file(out, give_file());
    c.files_asked = files_asked;
    c.differs_at = out.differs_at;
    EXPECT_EQ(out.mode, discard && !c.unchanged ? OutMode::discarding : OutMode::writing);
    EXPECT_TRUE(out_close(out));
    in_close(in);
    c.file = contents_of(file);
    close(file);
    close(ref);
    in_read_size = stream_buffer_size;
    return c;
}

TEST(Stream, CompareModeWritesOnlyWhatDiffers) {
    auto join = [](std::initializer_list<std::string> parts) {
        std::string s;
        for (const std::string& p : parts) s += p;
        return s;
    };
    struct Case {
        const char* name;
        std::string source, output;
    };
    // Each case over a text of `lines` lines, the places in it a share of
    // its size: with the larger reads a text over a whole buffer, with
    // 5-byte reads one a tenth of that, which still ends a read inside
    // every place of interest (and takes a tenth of the system calls).
    auto cases_of = [&](int lines) {
        std::string big;
        for (int i = 0; i < lines; ++i) big.append("line ").append(std::to_string(i)).append("\n");
        const std::size_t n = big.size(), mid = n * 4 / 7, near = n / 70, later = n * 3 / 7;
        return std::vector<Case>{
            {"the same", big, big},
            {"empty", "", ""},
            {"a byte differs at the start", big, join({"X", big.substr(1)})},
            {"a byte differs in the middle", big, join({big.substr(0, mid), "X", big.substr(mid + 1)})},
            {"a byte differs at the end", big, join({big.substr(0, n - 1), "X"})},
            {"shorter", big, big.substr(0, n - 3)},
            {"longer", big, join({big, "tail"})},
            {"one byte less in the middle, one more later", big,
             join({big.substr(0, near), big.substr(near + 1, later - near - 1), "Z", big.substr(later)})},
            {"nothing written for a source", "abc", ""},
        };
    };
    for (std::size_t read_size : {std::size_t(5), std::size_t(4096), stream_buffer_size})
        for (const Case& c : cases_of(read_size == 5 ? 700 : 7000))
            for (bool read_first : {false, true})
                for (bool from_buffer : {false, true}) {
                    SCOPED_TRACE(
                        join({c.name, ", read size ", std::to_string(read_size),
                              read_first ? ", source read first" : "", from_buffer ? ", from the buffer" : ""}));
                    const Compared r = write_compared(c.source, c.output, read_size, read_first, from_buffer);
                    EXPECT_EQ(r.unchanged, c.source == c.output);
                    EXPECT_TRUE(r.file == (r.unchanged ? std::string() : c.output));
                    EXPECT_EQ(r.files_asked, r.unchanged ? 0 : 1);
                    // The first byte that differs, or where one text ends
                    // before the other.
                    std::size_t d = 0;
                    while (d < c.source.size() && d < c.output.size() && c.source[d] == c.output[d]) ++d;
                    EXPECT_EQ(r.differs_at, r.unchanged ? -1 : static_cast<long long>(d));
                    // With no file to write: nothing is, and the text is
                    // still found to differ.
                    const Compared dropped =
                        write_compared(c.source, c.output, read_size, read_first, from_buffer, true);
                    EXPECT_EQ(dropped.unchanged, r.unchanged);
                    EXPECT_EQ(dropped.file, "");
                    EXPECT_EQ(dropped.differs_at, r.differs_at);
                }
}

}  // namespace
}  // namespace kolvi
