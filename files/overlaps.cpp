#include "files/overlaps.h"

#include <cerrno>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fs.h"
#include "report/messages.h"

namespace kolvi {

namespace {

constexpr std::string_view save_suffix = ".sav", working_suffix = ".sa~";

}  // namespace

std::string save_name(const std::string& full) { return full + std::string(save_suffix); }
std::string working_name(const std::string& full) { return full + std::string(working_suffix); }

namespace {

// A name in a folder, the folder known by its identity: two spellings of
// one folder (through a link, with "..") give the same key. On Windows a
// name is compared whatever its case.
struct PlaceKey {
    unsigned long long device = 0, inode = 0;
    std::string name;
    bool operator==(const PlaceKey& o) const { return device == o.device && inode == o.inode && name == o.name; }
};
struct PlaceHash {
    std::size_t operator()(const PlaceKey& k) const {
        return std::hash<std::string>()(k.name) ^ (k.inode * 0x9E3779B97F4A7C15ull) ^ k.device;
    }
};
struct FileKey {
    unsigned long long device = 0, inode = 0;
    bool operator==(const FileKey& o) const { return device == o.device && inode == o.inode; }
};
struct FileHash {
    std::size_t operator()(const FileKey& k) const { return (k.inode * 0x9E3779B97F4A7C15ull) ^ k.device; }
};

std::string compared(std::string name) {
    if (same_path_text("A", "a"))
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// Folders are looked up once each: a tree has many sources in few folders.
std::unordered_map<std::string, FileInfo> folders;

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

// Where `full` finally leads, through its links: the place of that name,
// and the file there (kind missing where there is none); and the place of
// the name as given, beside which its save copy goes.
bool place_of(const std::string& full, PlaceKey& place, FileInfo& file, PlaceKey* given) {
    if (!lookup_file(full, false, file)) return false;
    FileInfo folder;
    if (!folder_info(folder_of(full), folder) || folder.kind == FileInfo::missing) return false;
    place = {folder.device, folder.inode, compared(base_name(full))};
    if (given != nullptr) *given = place;
    if (file.kind != FileInfo::link) return true;
    std::string final;
    if (!final_path(full, final) || !lookup_file(final, false, file)) return false;
    if (!folder_info(folder_of(final), folder) || folder.kind == FileInfo::missing) return false;
    place = {folder.device, folder.inode, compared(base_name(final))};
    return true;
}

// `name` with the suffix removed, where it has it.
bool without_suffix(const std::string& name, std::string_view suffix, std::string& out) {
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    out = name.substr(0, name.size() - suffix.size());
    return true;
}

using Places = std::unordered_map<PlaceKey, int, PlaceHash>;  // a place, and the source it belongs to

// The source whose save copy or working file would stand at `place`, if
// any: a place whose name ends so, beside a source named as given.
int save_copy_of(const Places& saved, const PlaceKey& place) {
    for (std::string_view suffix : {save_suffix, working_suffix}) {
        PlaceKey owner{place.device, place.inode, {}};
        if (!without_suffix(place.name, suffix, owner.name)) continue;
        if (auto at = saved.find(owner); at != saved.end()) return at->second;
    }
    return -1;
}

}  // namespace

void refuse_overlaps(int count, const char* const* sources, const std::string* fulls, const std::string& tp_fname,
                     const char* mfname) {
    std::unordered_map<FileKey, int, FileHash> files;     // the file a source leads to
    Places places;  // where a source leads
    Places saved;   // a source's name as given: its save copy is beside it
    files.reserve(static_cast<std::size_t>(count));
    places.reserve(static_cast<std::size_t>(count));
    saved.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        PlaceKey place, given;
        FileInfo file;
        // One that cannot be looked at is reported when its turn comes; one
        // that does not exist (yet) meets the others by its name.
        if (fulls[i].empty() || !place_of(fulls[i], place, file, &given)) continue;
        const bool exists = file.kind != FileInfo::missing;
        const char* arg = sources[i];
        // The same file, or the same place, as an earlier source.
        if (exists) {
            auto at = files.find({file.device, file.inode});
            if (at != files.end()) fatal_error("source %s names the same file as %s", arg, sources[at->second]);
        }
        if (auto at = places.find(place); at != places.end())
            fatal_error("source %s names the same file as %s", arg, sources[at->second]);
        // This source where an earlier one's save copy (or its working file)
        // goes, or an earlier source where this one's goes.
        if (int owner = save_copy_of(saved, place); owner >= 0)
            fatal_error("source %s is the save copy of %s", arg, sources[owner]);
        for (std::string_view suffix : {save_suffix, working_suffix}) {
            PlaceKey mine{given.device, given.inode, given.name};
            mine.name += suffix;
            if (auto at = places.find(mine); at != places.end())
                fatal_error("source %s is the save copy of %s", sources[at->second], arg);
        }
        if (exists) files.emplace(FileKey{file.device, file.inode}, i);
        places.emplace(std::move(place), i);
        saved.emplace(std::move(given), i);
    }
    // The trace point file is written from the start of the run, and the
    // merge file read there: either of them as a source, or the save copy of
    // one, would be lost before its pass began, or read while it changes.
    auto found = [&](const std::string& full) {
        PlaceKey place;
        FileInfo file;
        if (!place_of(full, place, file, nullptr)) return -1;  // reported where it is opened
        if (file.kind != FileInfo::missing)
            if (auto at = files.find({file.device, file.inode}); at != files.end()) return at->second;
        if (auto at = places.find(place); at != places.end()) return at->second;
        return save_copy_of(saved, place);
    };
    std::string full;
    if (full_path(tp_fname, full))
        if (int k = found(full); k >= 0)
            fatal_error("cannot write trace point file %s over %s", tp_fname.c_str(), sources[k]);
    if (*mfname != '\0' && full_path(mfname, full))
        if (int k = found(full); k >= 0) fatal_error("cannot merge %s while it is written with %s", full.c_str(), sources[k]);
}

}  // namespace kolvi
