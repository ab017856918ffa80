// What the unit tests share: files in memory to stream from and to.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace kolvi {

// A file in memory holding `bytes`, positioned at its start.
inline int memfd_with(const std::string& bytes) {
    int fd = memfd_create("kolvi-test", 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Every byte of the file open on `fd`.
inline std::string contents_of(int fd) {
    std::string s(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    return s;
}

}  // namespace kolvi
