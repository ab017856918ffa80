#include "scan/scanner.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cli/edition_222.h"
#include "edition001/edition001.h"
#include "report/messages.h"

namespace kolvi {
namespace {

// Text pieces joined (without "literal" + temporary, which g++ 12 warns
// about wrongly in optimised builds).
template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string s;
    (s.append(std::string_view(parts)), ...);
    return s;
}

// Feeds `source` to the scanner through an in-memory file and collects what
// it writes to the output stream.
class Scan {
public:
    // With `start` clear, the caller makes the priming start_source call.
    explicit Scan(const std::string& source, const Edition& ed = edition_222, int raw = 0, bool start = true) {
        edition = &ed;
        raw_quotes = raw;
        echo_whitespace = 1;
        line_number = 1;
        int in = memfd_create("source", 0);
        EXPECT_EQ(write(in, source.data(), source.size()), static_cast<ssize_t>(source.size()));
        lseek(in, 0, SEEK_SET);
        out_ = memfd_create("output", 0);
        out_attach(output_stream, dup(out_));  // the stream closes its own descriptor
        in_attach(source_stream, in);
        if (start) start_source();
    }
    ~Scan() {
        out_abandon(output_stream);
        in_close(source_stream);
        close(out_);
    }
    // Every token, written back between the copied whitespace.
    std::vector<std::string> all_tokens(bool write_back = true) {
        std::vector<std::string> tokens;
        while (next_token()) {
            tokens.push_back(cur_token);
            if (write_back) out_write(output_stream, cur_token.data(), cur_token.size());
        }
        return tokens;
    }
    std::string output() {
        out_flush(output_stream);
        std::string s(static_cast<std::size_t>(lseek(out_, 0, SEEK_END)), '\0');
        EXPECT_EQ(pread(out_, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
        return s;
    }

private:
    int out_;
};

// The error the scanner kept, printed as the run prints it (at its line),
// and the process ended with exit status 2.
void report_kept_error() {
    if (const auto& error = source_error()) {
        line_number = error->line;
        fatal_error_line(error->error);
    }
}

TEST(Scanner, WritingEveryTokenBackGivesTheSourceByteForByte) {
    const std::string cases[] = {
        "",
        "int x;\n",
        "a\r\nb\r\n\tc  \t \n",
        "x = 1; // comment TRACE1(\r\n  y = 2;\n",
        "// only a comment, no line end",
        "/* block */ a/b c//d\n/",
        "\"quoted string\" and \"two words\" f(a,b);\n",
        "trailing blanks   \n\n\n   ",
        std::string("high bytes \xe4\xf6\xfc \xff;\n"),
        "'\"' x\n",
        "\v\f vertical tab and form feed\n",
    };
    for (const auto& source : cases) {
        for (int raw = 0; raw <= 1; ++raw) {
            // A literal in ordinary code with raw quotes clear may not span
            // lines; these inputs keep each literal on one line.
            Scan scan(source, edition_222, raw);
            scan.all_tokens();
            EXPECT_EQ(scan.output(), source) << "raw_quotes " << raw;
        }
    }
}

TEST(Scanner, CutsTokensAtDelimitersWhitespaceAndComments) {
    struct Case {
        std::string source;
        int raw;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a/b", 0, {"a", "/", "b"}},
        {"a//b", 0, {"a"}},
        {"x /", 0, {"x", "/"}},
        {"/* x */", 0, {"/", "*", "x", "*", "/"}},
        {"\"ab cd\"", 0, {"\"ab cd\""}},
        {"\"ab cd\"", 1, {"\"ab", "cd\""}},
        {"\"a\\\"b\"", 0, {"\"a\\\"", "b\""}},
        {"'\"'", 0, {"'\"'"}},
        {"'\"'", 1, {"'\"'"}},
        {"f(a,b);{}[]+-*=:", 0, {"f", "(", "a", ",", "b", ")", ";", "{", "}", "[", "]", "+", "-", "*", "=", ":"}},
        {"-5", 0, {"-", "5"}},
    };
    for (const auto& c : cases) {
        Scan scan(c.source, edition_222, c.raw);
        EXPECT_EQ(scan.all_tokens(false), c.tokens) << c.source;
    }
}

TEST(Scanner, CountsLinesOnceEvenForAPushedBackLineFeed) {
    Scan scan("a /\nb\nc\n");
    scan.all_tokens();
    EXPECT_EQ(line_number, 4);
}

TEST(Scanner, EndOfSourceIsSticky) {
    Scan scan("last");
    ASSERT_EQ(next_token(), 1);
    EXPECT_EQ(next_token(), 0);
    EXPECT_EQ(next_token(), 0);
    EXPECT_EQ(cur_token, "last");
    EXPECT_EQ(cur_char, 0);
}

TEST(Scanner, CarriesPlainTokensOfAnyLength) {
    std::string longest = cat("x", std::string(100000, 'a'), "\"quoted_too_in_the_middle\"");
    Scan scan(longest + " y\n");
    EXPECT_EQ(scan.all_tokens(false), (std::vector<std::string>{longest, "y"}));
}

TEST(Scanner, StringLiteralLimits) {
    std::string ok(252, 's');
    {
        Scan scan("\"" + ok + "\"");
        EXPECT_EQ(scan.all_tokens(false), std::vector<std::string>{"\"" + ok + "\""});
    }
    EXPECT_EXIT(
        {
            dup2(2, 1);
            Scan scan("x\n\"" + ok + "s\"");
            scan.all_tokens();
            report_kept_error();
        },
        testing::ExitedWithCode(2), "line - 2: too many characters in string");
}

TEST(Scanner, ErrorsNameTheProblemAndTheLine) {
    struct Case {
        std::string source;
        const Edition* ed;
        std::string line;
    } cases[] = {
        {cat("\"", std::string(253, 's'), "\""), &edition_222, "line - 1: too many characters in string\n"},
        {"a\n\"open\nb", &edition_222, "line - 3: missing closing double quote on string\n"},
        {"\"open", &edition_222, "line - 1: missing closing double quote on string\n"},
        {std::string("a\0b", 3), &edition_222, "line - 1: null byte in source file"},
        {cat("\"", std::string(254, 's'), "\""), &edition_001, "line - 1: too many characters in string\n"},
        {std::string(254, 't'), &edition_001,
         cat("line - 1: too many characters in token \"", std::string(253, 't'), "\"\n")},
    };
    for (const auto& c : cases) {
        // The error line goes to standard output; the death test reads
        // standard error, so send one to the other.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                Scan scan(c.source, *c.ed);
                scan.all_tokens();
                report_kept_error();
            },
            testing::ExitedWithCode(2), c.line);
    }
}

TEST(Scanner, Edition001CarriesTokensUpToItsLimits) {
    std::string literal = cat("\"", std::string(253, 's'), "\"");
    std::string word(253, 'w');
    Scan scan(literal + " " + word + "\n", edition_001);
    EXPECT_EQ(scan.all_tokens(false), (std::vector<std::string>{literal, word}));
}

TEST(Scanner, CommentInsideAHeadKeepsItsLineEnd) {
    // With echo_whitespace clear the whitespace goes, but the comment is
    // written with its line end so that nothing can land inside it.
    for (const std::string& end : {std::string("\n"), std::string("\r\n"), std::string()}) {
        Scan scan(cat("  // note", end, end.empty() ? "" : "  x"));
        echo_whitespace = 0;
        EXPECT_EQ(next_token(), end.empty() ? 0 : 1);
        echo_whitespace = 1;
        EXPECT_EQ(scan.output(), cat("// note", end.empty() ? std::string("\n") : end));
    }
}

// The conversion loop's fast way through ordinary text (copy_plain_text)
// must give what reading token by token gives.

// A few keywords, as the conversion loop would watch for them.
bool test_keyword(std::string_view t) {
    return t == "TRACE1" || t == "trace2" || t == "TRACE_POINT" || t == "TRACE_RESET";
}
const KeywordWatch watch = {{{'T', 'R'}, {'t', 'r'}}, 12, test_keyword, -1};

// What one pass left: the loop writes every token back, as the conversion
// loop writes ordinary ones, and clears raw_quotes at a keyword, as the
// trace point handlers do.
struct Pass {
    bool completed = false;
    std::string output, console, keywords;
    int line = 0, raw = 0;
};

Pass scan_pass(const std::string& source, const Edition& ed, int raw, int in_blocks) {
    Pass pass;
    scan_in_blocks = in_blocks;
    testing::internal::CaptureStdout();
    {
        Scan scan(source, ed, raw, false);
        KeywordWatch w = watch;
        w.raw_quotes_after_token = ed.has_raw_quotes ? std::optional<int>(1) : std::nullopt;
        start_source();
        for (;;) {
            if (copy_plain_text(w) == 0 && !next_token()) break;
            out_write(output_stream, cur_token.data(), cur_token.size());
            if (test_keyword(cur_token)) {
                pass.keywords.append(cur_token).append(" ");
                if (ed.has_raw_quotes) raw_quotes = 0;
            } else if (ed.has_raw_quotes) {
                raw_quotes = 1;
            }
        }
        // An error is kept, and printed as a run prints it.
        pass.completed = !source_error();
        if (!pass.completed) {
            line_number = source_error()->line;
            print_error_line(source_error()->error);
        }
        // After an error, edition 0.0.1 keeps what was written before it;
        // edition 2.2.2 drops it.
        if (pass.completed || !ed.fatal_removes_temp) pass.output = scan.output();
    }
    pass.console = testing::internal::GetCapturedStdout();
    pass.line = line_number;
    pass.raw = raw_quotes;
    scan_in_blocks = 1;
    return pass;
}

void expect_same_both_ways(const std::string& source, const Edition& ed, int raw) {
    const Pass plain = scan_pass(source, ed, raw, 0), fast = scan_pass(source, ed, raw, 1);
    EXPECT_EQ(fast.completed, plain.completed);
    EXPECT_TRUE(fast.output == plain.output) << "output differs from byte "
                                             << std::mismatch(fast.output.begin(), fast.output.end(),
                                                              plain.output.begin(), plain.output.end())
                                                        .first -
                                                    fast.output.begin();
    EXPECT_EQ(fast.console, plain.console);
    EXPECT_EQ(fast.line, plain.line);
    EXPECT_EQ(fast.keywords, plain.keywords);
    // (After an error raw_quotes no longer matters: the fast way may have
    // set it for a token that stands before the byte 0.)
    if (plain.completed) {
        EXPECT_EQ(fast.raw, plain.raw);
    }
}

// Exactly n bytes of ordinary text, ending in blanks.
std::string filler(std::size_t n) {
    std::string s;
    while (s.size() + 9 <= n) s += "ab = cd;\n";
    s.append(n - s.size(), ' ');
    return s;
}

TEST(Scanner, FastScanBufferEndsTokenByToken) {
    constexpr std::size_t B = stream_buffer_size;
    struct Case {
        std::string name, tail;  // tail: what follows the filler
    };
    const std::string nul(1, '\0');
    const std::vector<Case> tails = {
        {"keyword", "TRACE1(0, a, 1, \"x\");\n TRACE_POINT ok"},
        {"no keyword", "TRACE11 TRACER trace2x trace2\n"},
        {"comment", "// TRACE1 in a comment\nx TRACE1"},
        {"comment to the end", "// TRACE1 in a comment"},
        {"slash alone", "/x TRACE1 a/ b"},
        {"CR LF", "\r\n\r\nTRACE1\r\n"},
        {"literal", "\"TRACE1 in a literal\" TRACE1 \"a\"b\"c\n"},
        {"delimiters", "(;TRACE1);"},
        {"byte 0 after a token", cat("ab", nul, "x")},
        {"byte 0 after blanks", " \t" + nul},
        {"byte 0 after a delimiter", "(" + nul},
        {"byte 0 after a slash", "/" + nul},
        {"byte 0 in a comment", "//c" + nul},
        {"byte 0 in a literal", cat("\"lit", nul, "\"")},
        {"byte 0 after a keyword", "TRACE1" + nul},
        {"byte 0 after a literal", "\"lit\"" + nul},
    };
    for (const Case& t : tails)
        for (std::size_t before = 1; before <= 7; ++before)
            for (const Edition* ed : {&edition_222, &edition_001})
                for (int raw = 0; raw <= (ed->has_raw_quotes ? 1 : 0); ++raw) {
                    SCOPED_TRACE(cat(t.name, ", ", std::to_string(before), " bytes before the end, edition ",
                                     ed->version, ", raw quotes ", std::to_string(raw)));
                    expect_same_both_ways(cat(filler(B - before), t.tail, "\n", filler(100)), *ed, raw);
                }
}

TEST(Scanner, FastScanLongTokensTokenByToken) {
    constexpr std::size_t B = stream_buffer_size;
    const std::string quote = "\"";
    struct Case {
        std::string name, source;
        const Edition* ed;
        int raw;
    } cases[] = {
        // Edition 0.0.1's limits where a buffer ends: 253 passes, 254 stops.
        {"253 bytes across", cat(filler(B - 100), std::string(253, 'w'), " x\n"), &edition_001, 0},
        {"254 bytes across", cat(filler(B - 100), std::string(254, 'w'), " x\n"), &edition_001, 0},
        {"254 bytes at the end", cat(filler(B - 254), std::string(254, 'w'), " x\n"), &edition_001, 0},
        {"254 bytes in the first buffer", cat(filler(B - 300), std::string(254, 'w'), " x\n"), &edition_001, 0},
        {"literal of 253 across", cat(filler(B - 100), quote, std::string(253, 's'), quote, ";\n"), &edition_001, 0},
        {"literal of 254 across", cat(filler(B - 100), quote, std::string(254, 's'), quote, ";\n"), &edition_001, 0},
        {"literal to the line end across", cat(filler(B - 10), "x\n", quote, "abc\ndef", quote), &edition_001, 0},
        {"literal after a literal", cat(filler(B - 8), "\"ab\"\"cd\" TRACE1", filler(10)), &edition_001, 0},
        // Edition 2.2.2 carries any length.
        {"a 200 KB identifier", cat("x ", std::string(200000, 'i'), " TRACE1 y\n"), &edition_222, 1},
        {"a 200 KB identifier beginning with tr", cat("trace2", std::string(200000, 'i'), " trace2\n"), &edition_222,
         1},
        {"a 200 KB literal in ordinary code", cat("a ", quote, std::string(200000, 'l'), quote, " TRACE1"),
         &edition_222, 1},
        {"a 200 KB literal after a keyword", cat("TRACE1 ", quote, std::string(200000, 'l'), quote), &edition_222, 1},
        {"a 200 KB comment", cat("// ", std::string(200000, 'c'), "\nTRACE1"), &edition_222, 1},
        {"a 200 KB identifier, then byte 0", cat(std::string(200000, 'i'), std::string(1, '\0')), &edition_222, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_both_ways(c.source, *c.ed, c.raw);
    }
}

TEST(Scanner, FastScanOrdinaryTokensOfAnyLengthPassInConstantMemory) {
    // A megabyte identifier and a megabyte literal (raw quotes: a plain
    // token), across many read buffers: only the keywords are kept whole.
    const std::string huge(1 << 20, 'i');
    for (const std::string& source :
         {cat("x ", huge, " TRACE1 y\n"), cat("TRACE1 a \"", huge, "\" trace2 \"", huge, "\"")}) {
        std::string().swap(cur_token);
        Scan scan(source, edition_222, 1);
        std::vector<std::string> seen;
        for (;;) {
            if (copy_plain_text(watch) == 0 && !next_token()) break;
            seen.push_back(cur_token);
            out_write(output_stream, cur_token.data(), cur_token.size());
        }
        EXPECT_LT(cur_token.capacity(), 1000u);
        EXPECT_TRUE(scan.output() == source);
        for (const std::string& t : seen) EXPECT_TRUE(test_keyword(t)) << t.substr(0, 20);
    }
}

TEST(Scanner, FastScanALongTokenEndsWithAKeywordsBytes) {
    // Where a buffer begins inside a long token, the bytes there begin no
    // token, even when they spell a keyword.
    for (std::size_t read_size = 1; read_size <= 12; ++read_size)
        for (std::size_t length = 250; length <= 270; ++length) {
            in_read_size = read_size;
            SCOPED_TRACE(cat("reads of ", std::to_string(read_size), ", ", std::to_string(length), " bytes"));
            expect_same_both_ways(cat("x ", std::string(length, 'q'), "TRACE1 y\n"), edition_222, 1);
        }
    in_read_size = stream_buffer_size;
}

TEST(Scanner, FastScanShortReadsTokenByToken) {
    // Reads of a few bytes put a buffer end at every place of every piece.
    const std::vector<std::string> pieces = {
        "TRACE1", "trace2", "trace12", "TRACE_POINT", "Tx", "tail_power", "t", "(", ",", ";", "/", "//",
        "// c TRACE1\n", "/* TRACE1 */", "\"", "\"a b\"", "\"x // y\"", " ", "  ", "\t", "\n", "\r\n", "\v",
        "abc", "03", "\xe4\xff", std::string(300, 'q'), "a\"b", "=", "{", "}", std::string(1, '\0')};
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        std::string source;
        const std::size_t size = 1 + rng() % 2000;
        while (source.size() < size) source += pieces[rng() % pieces.size()];
        const Edition& ed = round % 2 == 1 ? edition_001 : edition_222;
        const int raw = ed.has_raw_quotes ? static_cast<int>(rng() % 2) : 0;
        in_read_size = 1 + rng() % 300;
        SCOPED_TRACE(cat("round ", std::to_string(round), ", reads of ", std::to_string(in_read_size)));
        expect_same_both_ways(source, ed, raw);
    }
    in_read_size = stream_buffer_size;
}

}  // namespace
}  // namespace kolvi
