#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/settings.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "report/messages.h"

namespace kolvi {

Settings settings;

int find_option(int argc, const char* const* argv, const char* name) {
    for (int i = argc - 1; i >= 1; --i)
        if (std::strcmp(argv[i], name) == 0) return i;
    return OPTION_NOT_FOUND;
}

// Whether find_option found the option: every getter asks this one way.
static bool found(int index, int argc) { return index < argc; }

// The index of the option's value, or -1 when the option is absent or is
// the last argument and so has no value.
static int value_index(int argc, const char* const* argv, const char* name) {
    int i = find_option(argc, argv, name);
    if (!found(i, argc) || !found(i + 1, argc)) return -1;
    return i + 1;
}

const char* option_string(int argc, const char* const* argv, const char* name, const char* def) {
    int v = value_index(argc, argv, name);
    return v < 0 ? def : argv[v];
}

int option_int(int argc, const char* const* argv, const char* name, int def) {
    int v = value_index(argc, argv, name);
    return v < 0 ? def : read_int(argv[v], nullptr);
}

void option_range(int argc, const char* const* argv, const char* name, int* min, int* max, int def_min,
                  int def_max) {
    *min = def_min;
    *max = def_max;
    int v = value_index(argc, argv, name);
    if (v < 0) return;
    // "%d..%d": stop at the first thing that does not fit.
    const char* p = argv[v];
    const char* end;
    int lo = read_int(p, &end);
    if (end == p) return;
    *min = lo;
    p = end;
    if (p[0] != '.' || p[1] != '.') return;
    p += 2;
    int hi = read_int(p, &end);
    if (end == p) return;
    *max = hi;
}

int option_flag(int argc, const char* const* argv, const char* name, int def) {
    return found(find_option(argc, argv, name), argc) ? 1 : def;
}

int option_alternatives(int argc, const char* const* argv, const char* alternatives, int def) {
    int position = 0;
    const char* p = alternatives;
    while (*p) {
        const char* bar = std::strchr(p, '|');
        std::size_t n = bar ? static_cast<std::size_t>(bar - p) : std::strlen(p);
        if (n > 0) {
            std::string name(p, n);
            if (found(find_option(argc, argv, name.c_str()), argc)) return position;
            ++position;
        }
        p += n;
        if (*p == '|') ++p;
    }
    return def;
}

int option_list_start(int argc, const char* const* argv, const char* name, int def) {
    int i = find_option(argc, argv, name);
    return found(i, argc) ? i + 1 : def;
}

void usage_exit(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
    std::exit(exit_usage);
}

namespace {

// Whether `word` is one of the "|"-separated names of `names`.
bool one_of(const char* word, const char* names) {
    const std::size_t n = std::strlen(word);
    for (const char* p = names; *p != '\0';) {
        const char* bar = std::strchr(p, '|');
        const std::size_t k = bar != nullptr ? static_cast<std::size_t>(bar - p) : std::strlen(p);
        if (k == n && std::strncmp(p, word, n) == 0) return true;
        p += k;
        if (*p == '|') ++p;
    }
    return false;
}

// An option's value that is itself an option (-o -f a.c) is taken as the
// value, but is named: the word meant as an option goes unheard.
void warn_about_value(int argc, const char* const* argv, int value) {
    if (!edition->has_strict || value >= argc) return;
    const char* word = argv[value];
    if (one_of(word, edition->flag_options) || one_of(word, edition->value_options))
        warning("%s %s: the value of %s is itself an option", argv[value - 1], word, argv[value - 1]);
}

// A level range is N..M of decimal numbers, N not above M. Anything else is
// still read as far as it fits, but named with what was read.
void warn_about_range(int argc, const char* const* argv, int min, int max) {
    if (!edition->has_strict) return;
    const int at = find_option(argc, argv, "-lvl");
    if (!found(at, argc) || !found(at + 1, argc)) return;
    const char* text = argv[at + 1];
    const char* p = text;
    auto digits = [&p] {
        const char* start = p;
        while (*p >= '0' && *p <= '9') ++p;
        return p != start;
    };
    const bool range = digits() && p[0] == '.' && p[1] == '.' && (p += 2, digits()) && *p == '\0';
    if (!range)
        warning("-lvl %s is no range N..M of decimal numbers: the levels taken are %d..%d", text, min, max);
    else if (min > max)
        warning("-lvl %s: the low end is above the high end, so no level is enabled", text);
}

// The usual slips (-lv for -lvl, "-cat app, led" with a blank) would go
// unnoticed: the words before the source list that are no option, and no
// option's value, are named.
void warn_about_other_words(int argc, const char* const* argv) {
    const int f = find_option(argc, argv, "-f");
    const int end = found(f, argc) ? f : argc;
    for (int i = 1; i < end; ++i) {
        if (one_of(argv[i], edition->value_options)) {
            ++i;  // its value, whatever it looks like
            warn_about_value(argc, argv, i);
            continue;
        }
        if (!one_of(argv[i], edition->flag_options)) warning("%s is no option and is ignored", argv[i]);
    }
}

// "--help" and "--version", as the only argument.
void answer_conventions(int argc, const char* const* argv) {
    if (argc != 2) return;
    const bool help = std::strcmp(argv[1], "--help") == 0;
    if (!help && std::strcmp(argv[1], "--version") != 0) return;
    if (!help || edition->version_always) {
        verbose = 1;
        verbose_message("version %s", edition->version);
    }
    if (help) std::fputs(edition->usage, stdout);
    std::fflush(stdout);
    std::exit(exit_complete);
}

// -j N: N threads plan the sources, from 1 to max_jobs. Anything else is
// named on standard error and the default taken: the processors this
// process may run on, at most max_default_jobs.
int jobs_of(int argc, const char* const* argv) {
    int most = usable_processors();
    if (most > max_default_jobs) most = max_default_jobs;
    const int fallback = most < 1 ? 1 : most;
    const int at = find_option(argc, argv, "-j");
    if (!found(at, argc)) return fallback;
    if (!found(at + 1, argc)) {
        warning("-j without a number of workers: the default, %d, is used", fallback);
        return fallback;
    }
    const char* text = argv[at + 1];
    int n = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && n <= max_jobs; ++p) n = n * 10 + (*p - '0');
    if (p == text || *p != '\0' || n < 1 || n > max_jobs) {
        warning("-j %s is no number of workers from 1 to %d: the default, %d, is used", text, max_jobs, fallback);
        return fallback;
    }
    return n;
}

// The names of list file `name`: one a line, as written; a final carriage
// return dropped, empty lines skipped. An unreadable list stops the run.
void read_list_file(const char* name, std::vector<std::string>& names) {
    // Opened and read as the run's other files are: on Windows a name is
    // taken as UTF-8, and a failure has the system's own words.
    const int fd = open_file(name, OpenFor::reading);
    if (fd < 0) fatal_system_error(errno, "cannot open list file %s", name);
    std::string text;
    char buffer[65536];
    for (std::size_t n = 0;; text.append(buffer, n)) {
        if (!file_ops.read(fd, buffer, sizeof buffer, n)) {
            const int error = errno;
            close_file(fd);
            fatal_system_error(error, "cannot open list file %s", name);
        }
        if (n == 0) break;
    }
    close_file(fd);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::size_t last = end;
        if (last > at && text[last - 1] == '\r') --last;
        if (last > at) names.emplace_back(text, at, last - at);
        at = end + 1;
    }
}

// The arguments with each "@file" after -f replaced by its names (a source
// whose name begins with "@" is written "./@name"); where the edition reads
// no lists, the arguments as they are.
void read_source_lists(int argc, const char* const* argv, Settings& s) {
    s.argv.assign(argv, argv + argc);
    if (!edition->reads_lists) {
        s.argc = argc;
        return;
    }
    bool any = false;
    for (int i = s.first_src; i < argc && !any; ++i) any = argv[i][0] == '@';
    if (!any) {
        s.argc = argc;
        return;
    }
    // Read first, pointed at after: the names do not move once all are in.
    std::vector<std::size_t> ends(static_cast<std::size_t>(argc), 0);
    for (int i = s.first_src; i < argc; ++i) {
        if (argv[i][0] == '@') read_list_file(argv[i] + 1, s.list_names);
        ends[static_cast<std::size_t>(i)] = s.list_names.size();
    }
    s.argv.resize(static_cast<std::size_t>(s.first_src));
    std::size_t taken = 0;
    for (int i = s.first_src; i < argc; ++i) {
        if (argv[i][0] != '@') {
            s.argv.push_back(argv[i]);
            continue;
        }
        for (; taken < ends[static_cast<std::size_t>(i)]; ++taken) s.argv.push_back(s.list_names[taken].c_str());
    }
    s.argc = static_cast<int>(s.argv.size());
}

}  // namespace

void read_settings(int argc, const char* const* argv) {
    answer_conventions(argc, argv);
    warn_about_other_words(argc, argv);
    Settings& s = settings;
    const Settings defaults;
    s.modro = !option_flag(argc, argv, "-ro", 0);
    s.leglvl = option_int(argc, argv, "-leg", defaults.leglvl);
    s.legcat = option_string(argc, argv, "-lc", defaults.legcat);
    s.categs = option_string(argc, argv, "-cat", defaults.categs);
    s.mfname = option_string(argc, argv, "-m", defaults.mfname);
    s.first_src = option_list_start(argc, argv, "-f", defaults.first_src);
    if (edition->version_always) {
        verbose = 1;
        verbose_message("version %s", edition->version);
    }
    s.tp_fname = option_string(argc, argv, "-o", defaults.tp_fname.c_str());
    if (s.first_src < 0) usage_exit(edition->usage);
    // Which of the alternatives was given does not matter here: any of them
    // asks for the usage text (-h, or -h|-u in edition 0.0.1).
    if (option_alternatives(argc, argv, edition->help_options, -1) != -1) usage_exit(edition->usage);
    // A check mistyped must never become a run that writes.
    const int check = option_alternatives(argc, argv, "-check|--check", -1);
    if (check != -1 && !edition->has_check)
        fatal_error("%s: kolvi-%s has no check mode", check == 0 ? "-check" : "--check", edition->version);
    s.check = check != -1;
    // So must a stable run: the default numbering would renumber the tree.
    const int stable = option_alternatives(argc, argv, "-stable|--stable", -1);
    if (stable != -1 && !edition->has_stable)
        fatal_error("%s: kolvi-%s has no stable numbering", stable == 0 ? "-stable" : "--stable", edition->version);
    s.stable = stable != -1;
    if (s.stable) s.plan_first = true;
    // A strict run in a build must not pass as a run that lets slips by.
    const int strict = option_alternatives(argc, argv, "-strict|--strict", -1);
    if (strict != -1 && !edition->has_strict)
        fatal_error("%s: kolvi-%s has no strict mode", strict == 0 ? "-strict" : "--strict", edition->version);
    s.strict = strict != -1;
    if (s.strict) s.plan_first = true;
    // Workers asked of an edition without them must not pass unnoticed.
    if (!edition->has_workers && found(find_option(argc, argv, "-j"), argc))
        fatal_error("-j: kolvi-%s has no workers", edition->version);
    if (edition->has_workers) s.jobs = jobs_of(argc, argv);
    verbose = option_flag(argc, argv, "-v", 0);
    if (edition->has_presnum) s.presnum = option_flag(argc, argv, "-pn", 0) != 0;
    option_range(argc, argv, "-lvl", &s.minlvl, &s.maxlvl, defaults.minlvl, defaults.maxlvl);
    warn_about_range(argc, argv, s.minlvl, s.maxlvl);
    if (!edition->version_always) verbose_message("version %s", edition->version);
    read_source_lists(argc, argv, s);
    if (!edition->echo_settings) return;
    verbose_message(" minlvl    %d", s.minlvl);
    verbose_message(" maxlvl    %d", s.maxlvl);
    verbose_message(" leglvl    %d", s.leglvl);
    verbose_message(" legcat    %s", s.legcat);
    verbose_message(" categs    %s", s.categs);
    verbose_message(" modro     %s", s.modro ? "true" : "false");
    verbose_message(" mfname    %s", s.mfname);
    verbose_message(" tp-fname  %s", s.tp_fname.c_str());
    for (int i = s.first_src; i < s.argc; ++i) verbose_message(" src-fname %s", s.argv[static_cast<std::size_t>(i)]);
}

}  // namespace kolvi
