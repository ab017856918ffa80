#include "files/overlaps.h"

#include <cerrno>
#include <map>
#include <vector>

#include "platform/fs.h"
#include "report/messages.h"

namespace kolvi {

std::string working_name(const std::string& full) { return full + ".sa~"; }

namespace {

// Where a name finally leads: the folder it is in, its name there, and the
// file that is there, if any.
struct Place {
    FileInfo folder;
    std::string name;
    FileInfo file;
};

// Folders are looked up once each: a tree has many sources in few folders.
std::map<std::string, FileInfo> folders;

bool folder_info(const std::string& folder, FileInfo& out) {
    auto known = folders.find(folder);
    if (known != folders.end()) {
        out = known->second;
        return true;
    }
    if (!lookup_file(folder.empty() ? "." : folder, true, out)) return false;
    folders.emplace(folder, out);
    return true;
}

// `full` through its links (when `follow`), or as it stands.
bool place_of(const std::string& full, bool follow, Place& p) {
    std::string final = full;
    if (follow) {
        if (!lookup_file(full, false, p.file)) return false;
        if (p.file.kind == FileInfo::link && (!final_path(full, final) || !lookup_file(final, false, p.file)))
            return false;
    } else {
        p.file = FileInfo{};
    }
    p.name = base_name(final);
    return folder_info(folder_of(final), p.folder);
}

bool same_place(const Place& a, const Place& b) {
    return same_file(a.file, b.file) ||
           (a.folder.kind != FileInfo::missing && same_file(a.folder, b.folder) && same_path_text(a.name, b.name));
}

// The save copy and its working file: beside the name as given.
bool entry_beside(const std::string& full, const std::string& name, Place& p) {
    p.file = FileInfo{};
    p.name = name;
    return folder_info(folder_of(full), p.folder);
}

struct Source {
    const char* arg;
    Place file, save, working;
};

// Keys by which names meet: a file that exists by its identity, a place by
// its folder's identity and its name there (on Windows whatever its case).
std::string file_key(const FileInfo& f) { return std::to_string(f.device) + ":" + std::to_string(f.inode); }
std::string place_key(const Place& p) {
    std::string name = p.name;
    if (!same_path_text("A", "a")) return file_key(p.folder) + "/" + name;
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return file_key(p.folder) + "/" + name;
}

}  // namespace

void refuse_overlaps(int count, const char* const* sources, const std::string& tp_fname, const char* mfname) {
    std::vector<Source> known;
    std::map<std::string, std::size_t> files, places, saves;  // key: the source it belongs to
    for (int i = 0; i < count; ++i) {
        std::string full;
        Source s{sources[i], {}, {}, {}};
        // One that cannot be looked at is reported when its turn comes; one
        // that does not exist (yet) meets the others by its name.
        if (!full_path(sources[i], full) || !place_of(full, true, s.file)) continue;
        const std::string base = base_name(full);
        if (!entry_beside(full, base + ".sav", s.save) || !entry_beside(full, base_name(working_name(full)), s.working))
            continue;
        const std::string file = file_key(s.file.file), place = place_key(s.file);
        const std::string save = place_key(s.save), working = place_key(s.working);
        const bool exists = s.file.file.kind != FileInfo::missing;
        if (auto at = exists ? files.find(file) : places.find(place); at != (exists ? files.end() : places.end()))
            fatal_error("source %s names the same file as %s", s.arg, known[at->second].arg);
        if (auto at = saves.find(place); at != saves.end())
            fatal_error("source %s is the save copy of %s", s.arg, known[at->second].arg);
        for (const std::string* mine : {&save, &working})
            if (auto at = places.find(*mine); at != places.end())
                fatal_error("source %s is the save copy of %s", known[at->second].arg, s.arg);
        if (exists) files.emplace(file, known.size());
        places.emplace(place, known.size());
        saves.emplace(save, known.size());
        saves.emplace(working, known.size());
        known.push_back(s);
    }
    // The trace point file is written from the start of the run, and the
    // merge file read there: either of them as a source, or the save copy of
    // one, would be lost before its pass began, or read while it changes.
    std::string full;
    Place tp;
    if (full_path(tp_fname, full) && place_of(full, true, tp)) {
        for (const Source& s : known)
            if (same_place(tp, s.file) || same_place(tp, s.save) || same_place(tp, s.working))
                fatal_error("cannot write trace point file %s over %s", tp_fname.c_str(), s.arg);
    }
    Place merge;
    if (*mfname != '\0' && full_path(mfname, full) && place_of(full, true, merge)) {
        for (const Source& s : known)
            if (same_place(merge, s.file) || same_place(merge, s.save) || same_place(merge, s.working))
                fatal_error("cannot merge %s while it is written with %s", full.c_str(), s.arg);
    }
}

}  // namespace kolvi
