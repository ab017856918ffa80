// What the Windows side of platform/ shares: the handle behind a C runtime
// descriptor (fs_windows.cpp), errno from the system's errors
// (error_windows.cpp), and the copy command of the file table
// (copy_command_windows.cpp).
#pragma once

#include <cstddef>

namespace kolvi {

// The handle behind a descriptor (INVALID_HANDLE_VALUE for a bad one).
void* handle_of(int fd);

// Sets errno from the last system error.
void set_errno_from_last_error();

// The table's copy_by_command: `from` copied to `to` (open on `to_fd`) by
// the command processor, up to three attempts; errno 0 when it failed.
bool copy_by_command(const char* from, int from_fd, const char* to, int to_fd);

}  // namespace kolvi
