// Reading a decimal number from a text, the way the level of a head and the
// values of the options are read.
#pragma once

namespace kolvi {

// The decimal number at the start of `text`, as C's atoi reads it, with
// values beyond int held at its limits. `end` receives where reading stopped
// (text itself when no digit was read).
int read_int(const char* text, const char** end);

}  // namespace kolvi
