/*
 * Checks out_int against snprintf's "%*d" for zero, small and int-extreme values of both signs at
 * widths 1 and 2, writing into an in-memory file.
 */
#include "platform/stream.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace kolvi {
namespace {

std::string contents_of(int fd) {
    std::string s(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    return s;
}

TEST(Stream, WritesNumbersAsPrintfDoes) {
    static OutStream out;
    const int fd = memfd_create("numbers", 0);
    // The stream gets a duplicate, so out_close leaves fd open for reading back.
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

}  // namespace
}  // namespace kolvi
