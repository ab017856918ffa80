// Edition 2.2.2, the tool as it ships today.
#include "cli/edition_222.h"

namespace kolvi {

// Printed by usage_exit, which exits with exit_usage, when no -f is given or -h is; a lone --help
// also prints it, after the version line, and exits with exit_complete.
static const char usage_222[] =
    "kolvi [-h][-v][-pn][-cat one,two,...][-lvl min..max][-ro][-m fname][-o fname][-f fname fname2 ...]\n"
    " -h ..............help menu\n"
    " -v ..............verbose, optional, default is off\n"
    " -pn .............preserve tracepoint numbering when trace is disabled\n"
    " -cat knl,ata, ...enabled categories, optional, default is all\n"
    " -lvl min..max ...trace point level range, optional, default is 0..9999\n"
    " -ro .............allow modification of read-only files, default is enabled\n"
    " -m mfname .......merge new trace points with existing trace point file\n"
    " -o tp-fname .....name of output file, optional, default is \"trace.tp\"\n"
    " -f src-fnames ...list of source file names, required, wildcards NOT allowed\n"
    "                  this arg-list must be last on command line\n";

// Read through the global edition pointer by options.cpp and run.cpp. A word before -f that is in
// neither option list is warned about as ignored, and the word after a value option is skipped as
// that option's value. With has_check, has_stable, has_strict and has_workers all true, none of
// those options is refused, and a barrier of 0 never prints the notice.
const Edition edition_222 = {
    .version = "2.2.2",
    .usage = usage_222,
    .help_options = "-h",
    .flag_options = "-h|-v|-pn|-ro|-f|-check|--check|-stable|--stable|-strict|--strict",
    .value_options = "-cat|-lvl|-lc|-leg|-m|-o|-j",
    .has_check = true,
    .has_stable = true,
    .has_workers = true,
    .has_strict = true,
    .version_always = true,
    .echo_settings = true,
    .has_presnum = true,
    .has_raw_quotes = true,
    .two_digit_macros = true,
    .max_literal = 252,
    .max_plain_token = 0,
    .merge_text_limit = 254,
    .merge_bare_format = true,
    .error_names_file = true,
    .fatal_removes_temp = true,
    .barrier = 0,
    .barrier_notice = "",
    .save_copy_by_command = false,
    .names_save_steps = true,
    .reads_lists = true,
};

}  // namespace kolvi
