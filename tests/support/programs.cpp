/*
 * Resolves each program's path from its environment variable when that is set and non-empty, else
 * from the KOLVI_PROGRAM or KOLVI001_PROGRAM value built in.
 */
#include "tests/support/programs.h"

#include <cstdlib>

namespace kolvi_test {

static std::string from_env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

std::string kolvi_program() { return from_env("KOLVI_PROGRAM", KOLVI_PROGRAM); }
std::string kolvi001_program() { return from_env("KOLVI001_PROGRAM", KOLVI001_PROGRAM); }

std::vector<Program> both_programs() {
    return {{"kolvi", kolvi_program(), true}, {"kolvi-0.0.1", kolvi001_program(), false}};
}

}  // namespace kolvi_test
