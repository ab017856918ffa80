// The settings of a run, read once from the command line, and the option
// getters that read them.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "convert/number.h"

namespace kolvi {

struct Settings {
    int minlvl = 0;
    int maxlvl = 999;
    int leglvl = 0;
    const char* legcat = "nil";
    const char* categs = "";  // enabled categories, comma separated; empty enables all
    bool modro = true;        // read-only sources may be replaced
    const char* mfname = "";  // merge file; empty: no merge
    std::string tp_fname = "trace.tp";
    bool presnum = false;     // keep the old arguments of inactive trace points
    int first_src = -1;       // index of the first source argument
    bool check = false;       // write nothing; tell what a run would change
    // Plan every source before the first is written (-stable sets it).
    bool plan_first = false;
    // Numbers that sources carry stay; the trace point file is the history.
    bool stable = false;
    // Every source planned, then the first warning stops the run before
    // anything is written.
    bool strict = false;
    // The threads that plan sources (-j): the run's own and jobs - 1
    // workers that plan the sources ahead of it.
    int jobs = 1;
    // The arguments with every "@file" of the source list replaced by the
    // names in the file (the names kept in `list_names`): what the run
    // reads from `first_src` on.
    int argc = 0;
    std::vector<const char*> argv;
    std::vector<std::string> list_names;
};

extern Settings settings;

constexpr int OPTION_NOT_FOUND = INT_MAX;
// The numbers of threads -j takes, and the most the default takes.
constexpr int max_jobs = 64;
constexpr int max_default_jobs = 8;

int find_option(int argc, const char* const* argv, const char* name);
const char* option_string(int argc, const char* const* argv, const char* name, const char* def);
int option_int(int argc, const char* const* argv, const char* name, int def);
void option_range(int argc, const char* const* argv, const char* name, int* min, int* max, int def_min,
                  int def_max);
int option_flag(int argc, const char* const* argv, const char* name, int def);
int option_alternatives(int argc, const char* const* argv, const char* alternatives, int def);
int option_list_start(int argc, const char* const* argv, const char* name, int def);
[[noreturn]] void usage_exit(const char* text);


// Reads the settings in the edition's order; prints the version line and
// the settings echo, and ends with the usage text where asked to. A word
// before the source list that is no option and no option's value is named
// on standard error. "--help" or "--version" as the only argument prints the
// usage text or the version line and ends the process with status 0.
// Settings' argc and argv are the arguments with the source lists read.
void read_settings(int argc, const char* const* argv);

}  // namespace kolvi
