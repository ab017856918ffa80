/*
 * Generates source trees and runs a program over them. The constructor fills `names` and `texts`
 * in step, `write_to` writes each text under its name, and `args` builds the command line.
 * `run_alone` uses all three in a fresh folder, then reads back every source and trace.tp.
 */
#include "tests/support/tree.h"

#include <gtest/gtest.h>

#include "tests/support/runs.h"

namespace kolvi_test {

Tree::Tree(int count, int calls) {
    for (int i = 0; i < count; ++i) {
        // Appended, not "s" + std::to_string(i): see tests/fault_test.cpp.
        names.push_back(std::string("s").append(std::to_string(i)).append(".c"));
        std::string t = "/* source " + std::to_string(i) + " */\n";
        // Call k gets level k % 8 and always starts numbered 0: with 150 calls, levels cycle 0 to
        // 7.
        for (int k = 0; k < calls; ++k)
            t += "void f" + std::to_string(k) + "(void) { TRACE1(0, knl, " + std::to_string(k % 8) + ", \"source " +
                 std::to_string(i) + " call " + std::to_string(k) + " %d\", 1); }\n";
        texts.push_back(t);
    }
}

void Tree::write_to(const TempDir& dir) const {
    // Indexes `texts` by `names`, which the constructor keeps the same length.
    for (std::size_t i = 0; i < names.size(); ++i) write_file(dir / names[i], texts[i]);
}

std::vector<std::string> Tree::args(std::vector<std::string> options) const {
    options.push_back("-f");
    options.insert(options.end(), names.begin(), names.end());
    return options;
}

TreeOutcome run_alone(const Program& p, const Tree& tree, const std::vector<std::string>& options) {
    TempDir dir;
    tree.write_to(dir);
    RunResult r = run(p.path, tree.args(options), dir.path());
    // EXPECT_EQ does not stop the test, so the files are still read after a failed run.
    EXPECT_EQ(r.status, 0) << r.out;
    TreeOutcome o;
    for (const auto& n : tree.names) o.sources.push_back(read_file(dir / n));
    o.records = read_file(dir / "trace.tp");
    return o;
}

}  // namespace kolvi_test
