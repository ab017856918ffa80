/*
 * Builds the error text each program prints, choosing kolvi's version-and-error form or
 * kolvi-0.0.1's single line by the program's name, and holds the overflow record.
 */
#include "tests/support/expected.h"

namespace kolvi_test {

const std::string overflow = "0 0 sys \"<-- TRACE FIFO OVERFLOW\"\n";

std::string error_lines(const Program& p, const std::string& source, int line, const std::string& message) {
    // Any name other than "kolvi" gets the single-line form.
    return std::string(p.name) == "kolvi" ? error_lines(source, line, message) : error_line001(line, message);
}

std::string error_lines(const std::string& source, int line, const std::string& message) {
    return "kolvi: version 2.2.2\nkolvi: error in " + source + " - line - " + std::to_string(line) + ": " + message +
           "\n";
}

std::string error_line001(int line, const std::string& message) {
    return "kolvi: error - line - " + std::to_string(line) + ": " + message + "\n";
}

}  // namespace kolvi_test
