// Edition 0.0.1: the earlier edition of the tool, told as data.
#include "edition001/edition001.h"

namespace kolvi {

// The usage text of this edition, kept as one concatenated string for the usage field below.
static const char usage_001[] =
    "kolvi 0.0.1 usage:\n"
    "kolvi [-h|-u] [-v] [-cat one,two,...] [-lvl min..max] [-lc legcat] [-leg lvl] [-ro] [-o tp-fname] -f "
    "src-fname [src-fname ...]\n"
    " -h|-u ...........print help/usage\n"
    " -v ..............verbose, optional, default is off\n"
    " -cat knl,ata, ...enabled categories, optional, default is all\n"
    " -lvl min..max ...trace point level range, optional, default is 0..999\n"
    " -lc legcat ......category to assign to converted legacy trace points, optional, default is 'nil'\n"
    " -leg level ......level to assign to converted legacy trace points, optional, default is 0\n"
    " -ro .............allow modification of read-only files, optional, default is enabled\n"
    " -m mfname .......merge new trace points with existing trace point file, default is none\n"
    " -o tp-fname .....name of output file, optional, default is \"trace.tp\"\n"
    " -f src-fnames ...list of source file names, required, wildcards are NOT allowed\n"
    "                  this is the only arg whose order matters, it must be the last one\n";

// Every optional feature flag is off here; with two_digit_macros false, TRACE11 to TRACE15 and
// their lowercase forms are ordinary tokens. Literals and plain tokens are capped at 253 bytes,
// and a longer token is reported with its first 253 bytes. Each merge record's text may hold at
// most 255 bytes: merge treats a longer text as a bad record. A run that passes 250 trace points
// meets the barrier, which comes with the notice text given beside it.
const Edition edition_001 = {
    .version = "0.0.1",
    .usage = usage_001,
    .help_options = "-h|-u",
    // -check, --check, -strict and --strict are known only to be refused.
    .flag_options = "-h|-u|-v|-ro|-f|-check|--check|-stable|--stable|-strict|--strict",
    // -j too is known only to be refused.
    .value_options = "-cat|-lvl|-lc|-leg|-m|-o|-j",
    .has_check = false,
    .has_stable = false,
    .has_workers = false,
    .has_strict = false,
    .version_always = false,
    .echo_settings = false,
    .has_presnum = false,
    .has_raw_quotes = false,
    .two_digit_macros = false,
    .max_literal = 253,
    .max_plain_token = 253,
    .merge_text_limit = 255,
    .merge_bare_format = false,
    .error_names_file = false,
    .fatal_removes_temp = false,
    .barrier = 250,
    .barrier_notice = ">>>FREEDOM! the mivo max trace point barrier has been BROKEN!<<<",
    .save_copy_by_command = true,
    .names_save_steps = false,
    .reads_lists = false,
};

}  // namespace kolvi
