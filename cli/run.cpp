#include "cli/run.h"

#include <string>

#include "cli/settings.h"
#include "convert/convert.h"
#include "convert/trace_point_file.h"
#include "files/source_file.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "report/messages.h"

namespace kolvi {

// What the conversion reads of the settings.
static Selection selection_of(const Settings& s) {
    Selection c;
    c.minlvl = s.minlvl;
    c.maxlvl = s.maxlvl;
    c.categs = s.categs;
    c.presnum = s.presnum;
    c.leglvl = s.leglvl;
    c.legcat = s.legcat;
    return c;
}

static void process_source(const char* arg, const Selection& selection) {
    line_number = 1;
    std::string full;
    if (!full_path(arg, full)) {
        source_path = arg;
        fatal_error("path %s is too long", arg);
    }
    source_path = full;
    prepare_source(arg, full);
    convert_source(selection);
    replace_source(settings.modro);
}

static std::string base_name(const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); }
static std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of("/\\") + 1); }

// The trace point file is written from the start of the run: were it one of
// the sources, or the save copy of one, that file would be lost before its
// pass began. Another name for the same folder entry (a linked folder on
// the way, a link as the trace point file's name) shares the entry's name;
// a second name of the same file (a hard link) shows in its link count.
static void refuse_trace_point_file_over_sources(int argc, const char* const* argv) {
    std::string tp;
    if (!full_path(settings.tp_fname, tp)) return;  // open_trace_point_file reports it
    FileInfo tp_file, tp_entry;
    if (!lookup_file(tp, true, tp_file) || !lookup_file(tp, false, tp_entry)) return;  // reported there too
    std::string entry = tp;  // the folder entry the records go to
    for (int hops = 0; tp_entry.kind == FileInfo::link && hops < 40; ++hops) {
        std::string text;
        if (!file_ops.read_link(entry.c_str(), text)) break;
        entry = !text.empty() && (text[0] == '/' || text[0] == '\\') ? text : folder_of(entry) + text;
        if (!lookup_file(entry, false, tp_entry)) break;
    }
    FileInfo tp_folder;
    const bool tp_folder_known = lookup_file(folder_of(entry), true, tp_folder);
    const std::string tp_name = base_name(entry);

    for (int i = settings.first_src; i < argc; ++i) {
        std::string full;
        if (!full_path(argv[i], full)) continue;  // reported when the source's turn comes
        const std::string name = base_name(full);
        bool same = same_path_text(full, tp) || same_path_text(full + ".sav", tp);
        if (!same && tp_folder_known && (same_path_text(name, tp_name) || same_path_text(name + ".sav", tp_name))) {
            FileInfo folder;
            same = lookup_file(folder_of(full), true, folder) && kolvi::same_file(folder, tp_folder);
        }
        if (!same && tp_file.links > 1) {
            FileInfo source;
            same = lookup_file(full, true, source) && kolvi::same_file(source, tp_file);
        }
        if (same) fatal_error("cannot write trace point file %s over %s", settings.tp_fname.c_str(), argv[i]);
    }
}

int run(int argc, const char* const* argv, const Edition& chosen) {
    prepare_process();
    catch_interrupts();
    edition = &chosen;
    read_settings(argc, argv);
    refuse_trace_point_file_over_sources(argc, argv);
    open_trace_point_file(settings.tp_fname, settings.mfname);
    legacy_count = 0;
    const Selection selection = selection_of(settings);
    for (int i = settings.first_src; i < argc; ++i) {
        process_source(argv[i], selection);
        if (edition->barrier > 0 && next_number >= edition->barrier) verbose_message("%s", edition->barrier_notice);
    }
    close_trace_point_file();
    verbose_message(
        "%d legacy trace points converted\n       %d trace points active\n       %d trace points inactive\n"
        "       %d total trace points processed\n",
        legacy_count, next_number, total_count - next_number, total_count);
    return exit_complete;
}

}  // namespace kolvi
