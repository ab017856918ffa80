// The programs under test. Only the end-to-end tests, built after both
// programs, link the paths in (tests/support/programs.cpp).
#pragma once

#include <string>
#include <vector>

namespace kolvi_test {

// Paths of the programs under test (overridable through the environment
// variables KOLVI_PROGRAM and KOLVI001_PROGRAM).
std::string kolvi_program();
std::string kolvi001_program();

// Both programs, for the tests that hold for each.
struct Program {
    const char* name;
    std::string path;
    bool removes_temp;  // kolvi removes the temporary file of a failed pass
};
std::vector<Program> both_programs();

}  // namespace kolvi_test
