#include "convert/head.h"
#include "scan/memory_file_test.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "cli/edition_222.h"
#include "convert/convert.h"
#include "files/stop.h"
#include "files/trace_point_file.h"
#include "report/messages.h"
#include "scan/scanner.h"

namespace kolvi {
namespace {

struct Converted {
    std::string console, text, records;
    int status;
};

// Converts `source` in a child process, numbering from `next` with `total`
// trace points counted so far, its stream reading at most `read_size` bytes
// at a time. The console holds standard output, then the warnings kept.
Converted convert(const std::string& source, int next, int total, std::size_t read_size = stream_buffer_size) {
    const int out = memfd_create("out", 0), records = memfd_create("records", 0), console = memfd_create("console", 0);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(console, 1);
        dup2(console, 2);
        in_read_size = read_size;
        edition = &edition_222;
        fatal_exit = [](int status) {
            std::fflush(stdout);
            _exit(status);
        };
        source_path = "s.c";
        line_number = 1;
        next_number = next;
        total_count = total;
        attach_trace_point_file(dup(records));
        in_attach(source_stream, memfd_with(source));
        out_attach(output_stream, dup(out));
        start_source();
        if (const auto error = convert_source(Selection{0, 999, "", false, 0, "nil"},
                                              ConvertSink{write_trace_point_record, nullptr, [] {}}))
            stop_at_source_error(*error);
        tell_source_warnings("s.c");
        out_close(output_stream);
        close_trace_point_file();
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Converted c{contents_of(console), contents_of(out), contents_of(records), WEXITSTATUS(status)};
    close(out);
    close(records);
    close(console);
    return c;
}

// Numbers end before they would wrap past the largest one: the run stops
// with an error instead of numbering on from the smallest.
TEST(Head, NumbersStopBeforeTheyWouldWrap) {
    const std::string two = "TRACE1(0, knl, 1, \"a\");\nTRACE1(0, knl, 1, \"b\");\n";
    const std::string last = std::to_string(INT_MAX - 1);
    Converted c = convert(two, INT_MAX - 1, INT_MAX - 1);
    EXPECT_EQ(c.console, "kolvi: error in s.c - line - 2: too many trace points\n");
    EXPECT_EQ(c.status, exit_fatal);
    EXPECT_EQ(c.records, last + " 1 knl \"a\"\n");

    // The count of every trace point, inactive ones too.
    c = convert("trace1(0, knl, 1000, \"off\");\ntrace1(0, knl, 1000, \"off\");\n", 5, INT_MAX - 1);
    EXPECT_EQ(c.console, "kolvi: error in s.c - line - 2: too many trace points\n");
    EXPECT_EQ(c.status, exit_fatal);

    // Up to the largest number less one, all goes as ever.
    c = convert(two, INT_MAX - 3, INT_MAX - 3);
    EXPECT_EQ(c.console, "");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.records, std::to_string(INT_MAX - 3) + " 1 knl \"a\"\n" + std::to_string(INT_MAX - 2) + " 1 knl \"b\"\n");
    EXPECT_EQ(c.text, "TRACE1(" + std::to_string(INT_MAX - 3) + ", knl, 1, \"a\");\nTRACE1(" +
                          std::to_string(INT_MAX - 2) + ", knl, 1, \"b\");\n");
}

// A string literal after the format string is found past blanks, line
// ends, // and /* */ comments, wherever the stream's buffers end: the
// warning names the format string's line, and the text is as ever.
TEST(Head, AStringLiteralAfterTheFormatIsFoundWhereverItLies) {
    const std::string joined = "format string \"a\" is followed by another string literal: the record keeps the first";
    struct Case {
        std::string text;
        int line;  // of the warning, 0 for none
    } cases[] = {
        {"TRACE1(0, knl, 1, \"a\" \"b\");\n", 1},
        {"TRACE1(0, knl, 1, \"a\"\"b\");\n", 1},
        {"x;\nTRACE1(0, knl, 1, \"a\" /* x */ \"b\");\n", 2},
        {"TRACE1(0, knl, 1, \"a\" // x\n  \"b\");\n", 1},
        {"TRACE1(0, knl, 1,\n  \"a\"\n\n /* x\n * y **/\t// z \"c\"\n/**/ \"b\");\n", 2},
        // No literal next: a comma, a slash alone, a comment that never
        // ends, the end of the source.
        {"TRACE1(0, knl, 1, \"a\" /* x */ , \"b\");\n", 0},
        {"TRACE1(0, knl, 1, \"a\" / \"b\");\n", 0},
        {"TRACE1(0, knl, 1, \"a\" /* \"b\"", 0},
        {"TRACE1(0, knl, 1, \"a\" // \"b\"", 0},
        {"TRACE1(0, knl, 1, \"a\"  \n", 0},
        {"TRACE1(0, knl, 1, \"a\"", 0},
    };
    for (const Case& c : cases) {
        const Converted whole = convert(c.text, 1, 1);
        EXPECT_EQ(whole.console, c.line == 0 ? "" : "kolvi: warning: s.c:" + std::to_string(c.line) + ": " + joined + "\n")
            << c.text;
        EXPECT_EQ(whole.records, "1 1 knl \"a\"\n") << c.text;
        for (const std::size_t read_size : {1, 2, 3, 5, 8, 13}) {
            SCOPED_TRACE(c.text + " read " + std::to_string(read_size));
            const Converted small = convert(c.text, 1, 1, read_size);
            EXPECT_EQ(small.console, whole.console);
            EXPECT_EQ(small.text, whole.text);
            EXPECT_EQ(small.records, whole.records);
        }
    }
}

}  // namespace
}  // namespace kolvi
