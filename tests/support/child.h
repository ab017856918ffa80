// Running a piece of the library in a child process of the test: a run
// ends the process (and may be pointed at failing file operations), which
// must never be the test runner's own.
#pragma once

#include <functional>
#include <string>

namespace kolvi_test {

struct ChildOutcome {
    std::string out;  // what the child wrote to standard output
    int status = -1;  // its exit status; -1 where a signal ended it
    int signal = 0;   // that signal, or 0
};

// Forks; the child makes `cwd` its current folder, runs `body` with its
// standard output going to the parent, and ends with what `body` returns
// (through _exit, so the test runner's exit handlers never run there).
// Status 126: the folder could not be entered.
ChildOutcome run_in_child(const std::string& cwd, const std::function<int()>& body);

}  // namespace kolvi_test
