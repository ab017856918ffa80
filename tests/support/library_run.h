// The run driver of the library, run in the test's own process (in a child
// of run_in_child): for unit tests that point the file operations at
// stand-ins. Header only, so that the end-to-end tests, which run the
// built programs instead, need not link the library.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/run.h"
#include "report/edition.h"
#include "report/messages.h"

namespace kolvi_test {

// Called before the process ends through a fatal error, to print what the
// test wants to know of a run that stopped.
inline void (*before_fatal_exit)() = nullptr;

// Runs the tool over `args` (the program's name is put first) on one
// thread (-j 1 before them, where the edition has workers): the stand-ins
// of the file operations count the calls of one thread. A fatal error ends
// the process through _exit, never through the test runner's exit
// handlers.
inline int run_library(const kolvi::Edition& edition, std::vector<std::string> args) {
    kolvi::fatal_exit = [](int status) {
        if (before_fatal_exit != nullptr) before_fatal_exit();
        std::fflush(stdout);
        ::_exit(status);
    };
    if (edition.has_workers) args.insert(args.begin(), {"-j", "1"});
    args.insert(args.begin(), "kolvi");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return kolvi::run(static_cast<int>(argv.size()), argv.data(), edition);
}

}  // namespace kolvi_test
