// What sets the two editions of the tool apart. Each program's main picks
// one description; the shared code reads it wherever the editions differ.
#pragma once

namespace kolvi {

struct Edition {
    const char* version;        // "2.2.2"
    const char* usage;          // the whole usage text
    const char* help_options;   // alternatives that ask for the usage text
    const char* flag_options;   // every option without a value, "|" between them
    const char* value_options;  // every option that takes the next word as its value
    bool has_check;             // -check (or --check): a run that writes nothing
    bool has_stable;            // -stable (or --stable): numbers that stay where they are
    bool has_workers;           // -j: sources planned ahead on more than one thread
    bool has_strict;            // warnings on what is taken but likely a slip (-lvl abc, -o -f),
                                // and -strict (or --strict), which stops at the first
    bool version_always;        // version line on every run, before the usage check
    bool echo_settings;         // settings echo with -v
    bool has_presnum;           // option -pn exists
    bool has_raw_quotes;        // ordinary code splits string literals into words
    bool two_digit_macros;      // TRACE11 to TRACE15 and trace11 to trace15 are keywords
    int max_literal;            // characters between the quotes of a string literal
    int max_plain_token;        // 0: any length, carried through unchanged
    int merge_text_limit;       // characters between the quotes of a merged record
    bool merge_bare_format;     // a merged record's format may be bare: the rest of its line
    bool error_names_file;      // error line names the source
    bool fatal_removes_temp;    // a fatal error removes the temporary file
    int barrier;                // 0: no barrier notice
    const char* barrier_notice;
    bool save_copy_by_command;  // the save copy is made by the command processor
    bool names_save_steps;      // the save copy's steps have messages of their own
    bool reads_lists;           // "@file" in the source list stands for the names in the file
};


}  // namespace kolvi
