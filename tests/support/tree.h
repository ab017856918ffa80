// A tree of generated sources, for runs that need many trace points.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/programs.h"

namespace kolvi_test {

// `count` sources s0.c, s1.c, ... of `calls` trace points each, of levels
// 0 to 7, each format naming its source and call ("source 3 call 149 %d").
struct Tree {
    std::vector<std::string> names, texts;
    Tree(int count, int calls);
    void write_to(const TempDir& dir) const;
    // `options`, then -f and the names of all the sources.
    std::vector<std::string> args(std::vector<std::string> options = {}) const;
};

// What one run alone makes of a tree, in a fresh folder of its own: the
// sources and the trace point file. A run that fails fails the test.
struct TreeOutcome {
    std::vector<std::string> sources;
    std::string records;
};
TreeOutcome run_alone(const Program& p, const Tree& tree, const std::vector<std::string>& options = {});

}  // namespace kolvi_test
