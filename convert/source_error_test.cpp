// An error in a source is kept, not reported: the conversion stops at the
// first one and returns it with the line it names, and nothing after it is
// written, recorded or handed to the sink.
#include "scan/memory_file_test.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "cli/edition_222.h"
#include "convert/convert.h"
#include "edition001/edition001.h"
#include "scan/scanner.h"

namespace kolvi {
namespace {

std::string sink_calls;  // what the conversion handed to the sink, in order

void record(int number, int, std::string_view category, std::string_view format) {
    sink_calls.append("record ").append(std::to_string(number)).append(" ").append(category).append(" ");
    sink_calls.append(format).append("\n");
}

void head(long long from, long long to, long long, std::string_view text, std::string_view) {
    sink_calls.append("head ").append(std::to_string(from)).append("-").append(std::to_string(to)).append(" ");
    sink_calls.append(text).append("\n");
}

// As the file work does: the text from the first difference on is dropped.
void differs() {
    sink_calls += "differs\n";
    out_give_file(output_stream, -1);
}

struct Converted {
    std::optional<SourceError> error;
    std::string text;   // what the output stream wrote (writing to a file)
    std::string calls;  // what the sink was given
    bool stopped = false;  // the output stream takes no more bytes
    int token_after = 0;   // next_token once the conversion returned
};

// Converts `source` in this process, writing the rewritten text to a file
// or, with `compare`, comparing it with the source as a run does.
Converted convert(const std::string& source, const Edition& ed = edition_222, bool compare = false) {
    edition = &ed;
    source_path = "s.c";
    line_number = 1;
    next_number = total_count = 1;
    legacy_count = 0;
    echo_whitespace = 1;
    raw_quotes = 0;
    sink_calls.clear();
    const int out = memfd_create("out", 0);
    const int ref = memfd_with(source);
    in_attach(source_stream, memfd_with(source));
    if (compare) out_compare_with(output_stream, source_stream, ref);
    else out_attach(output_stream, dup(out));
    start_source();
    Converted c;
    c.error = convert_source(Selection{0, 999, "", false, 0, "nil"}, ConvertSink{record, head, differs});
    c.stopped = output_stream.mode == OutMode::stopped;
    c.token_after = next_token();
    out_close(output_stream);
    in_close(source_stream);
    c.text = contents_of(out);
    c.calls = sink_calls;
    close(out);
    close(ref);
    return c;
}

TEST(SourceError, TheFirstErrorIsKeptWithItsLineAndNothingAfterItIsHandedOn) {
    const std::string nul(1, '\0');
    const std::string one = "TRACE1(0, knl, 1, \"a\");\n";
    struct Case {
        const char* what;
        std::string source;
        const Edition* ed;
        std::string error;  // the error line's text
        int line;
        std::string text;  // written before the error
        std::string calls;
    } cases[] = {
        {"a head without its comma, between two trace points",
         one + "x;\nTRACE1(0 knl, 1, \"b\");\n" + one,
         &edition_222,
         "missing comma",
         3,
         "TRACE1(1, knl, 1, \"a\");\nx;\n",
         "head 0-18 TRACE1(1, knl, 1, \nrecord 1 knl \"a\"\n"},
        {"a format string broken by a line end: its head is written, its record is not",
         one + "y;\nTRACE1(0, knl, 1, \"open\n\");\n" + one,
         &edition_222,
         "missing closing double quote on string",
         4,
         "TRACE1(1, knl, 1, \"a\");\ny;\nTRACE1(2, knl, 1, ",
         "head 0-18 TRACE1(1, knl, 1, \nrecord 1 knl \"a\"\nhead 27-45 TRACE1(2, knl, 1, \n"},
        {"a byte 0 right after a keyword: the keyword counts for nothing",
         one + "\n\nTRACE1" + nul + "(0, knl, 1, \"b\");\n",
         &edition_222,
         "null byte in source file \"s.c\"",
         4,
         "TRACE1(1, knl, 1, \"a\");\n\n\n",
         "head 0-18 TRACE1(1, knl, 1, \nrecord 1 knl \"a\"\n"},
        {"a byte 0 in a format string: the first error wins over the open literal",
         "TRACE1(0, knl, 1, \"a" + nul + "\");\n" + one,
         &edition_222,
         "null byte in source file \"s.c\"",
         1,
         "TRACE1(1, knl, 1, ",
         "head 0-18 TRACE1(1, knl, 1, \n"},
        {"the source ends inside a head",
         one + "TRACE1(0, knl,",
         &edition_222,
         "unexpected end of file",
         2,
         "TRACE1(1, knl, 1, \"a\");\n",
         "head 0-18 TRACE1(1, knl, 1, \nrecord 1 knl \"a\"\n"},
        {"a token over edition 0.0.1's limit",
         one + std::string(300, 't') + "\n" + one,
         &edition_001,
         "too many characters in token \"" + std::string(253, 't') + "\"",
         2,
         "TRACE1(1, knl, 1, \"a\");\n",
         "head 0-18 TRACE1(1, knl, 1, \nrecord 1 knl \"a\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Converted got = convert(c.source, *c.ed);
        ASSERT_TRUE(got.error.has_value());
        EXPECT_EQ(got.error->error.text, c.error);
        EXPECT_EQ(got.error->error.error_number, 0);
        EXPECT_EQ(got.error->line, c.line);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.calls, c.calls);
        EXPECT_TRUE(got.stopped);
        EXPECT_EQ(got.token_after, 0);
    }
}

// While the text is compared with the source, the head that first differs
// is followed by an error before the next token: the sink is not told that
// the text differs, at the error or at the end.
TEST(SourceError, ATextThatDiffersAtTheErrorIsNotHandedOn) {
    const Converted got = convert("x;\nTRACE1(0, knl, 1, \"a" + std::string(1, '\0') + "\");\n", edition_222, true);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->error.text, "null byte in source file \"s.c\"");
    EXPECT_EQ(got.error->line, 2);
    EXPECT_EQ(got.calls, "head 3-21 TRACE1(1, knl, 1, \n");
    EXPECT_TRUE(got.stopped);
}

// The next source starts afresh: the error of the one before is forgotten.
TEST(SourceError, TheNextSourceStartsWithoutTheErrorBefore) {
    ASSERT_TRUE(convert("\"open\n").error.has_value());
    const Converted got = convert("TRACE1(0, knl, 1, \"a\");\n");
    EXPECT_FALSE(got.error.has_value());
    EXPECT_EQ(got.text, "TRACE1(1, knl, 1, \"a\");\n");
    EXPECT_EQ(got.calls, "head 0-18 TRACE1(1, knl, 1, \nrecord 1 knl \"a\"\n");
    EXPECT_FALSE(got.stopped);
}

}  // namespace
}  // namespace kolvi
