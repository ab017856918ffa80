// What the programs print and write, in the forms many tests expect.
#pragma once

#include <string>

#include "tests/support/programs.h"

namespace kolvi_test {

// The record every run without -m writes first.
extern const std::string overflow;

// The lines a run stopped by an error at `line` of the source shown as
// `source` prints without -v: kolvi its version line, then the error line
// naming the source (empty before the first source); kolvi-0.0.1 its error
// line alone, which names no source.
std::string error_lines(const Program& p, const std::string& source, int line, const std::string& message);
// kolvi's lines.
std::string error_lines(const std::string& source, int line, const std::string& message);
// kolvi-0.0.1's line.
std::string error_line001(int line, const std::string& message);

}  // namespace kolvi_test
