#include "files/overlaps.h"

#include <cerrno>
#include <functional>
#include <unordered_map>
#include <vector>

#include "files/save_copy.h"
#include "platform/fs.h"
#include "report/messages.h"

namespace kolvi {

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

std::string folded(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// Folders are looked up once each: a tree has many sources in few folders.
// The check's tables are made once and never freed: the process ends with
// them, and freeing a node per name of a large run costs it time for nothing.
std::unordered_map<std::string, FileInfo>& folders = *new std::unordered_map<std::string, FileInfo>;
// A folder's identity, and a path of it.
std::unordered_map<FileKey, std::string, FileHash>& folder_paths = *new std::unordered_map<FileKey, std::string, FileHash>;
// Whether a folder may fold case, once asked.
std::unordered_map<FileKey, bool, FileHash>& folding = *new std::unordered_map<FileKey, bool, FileHash>;

bool folder_info(const std::string& folder, FileInfo& out) {
    auto known = folders.find(folder);
    if (known != folders.end()) {
        out = known->second;
        return true;
    }
    if (!lookup_file(folder.empty() ? "." : folder, true, out)) return false;
    folders.emplace(folder, out);
    if (out.kind != FileInfo::missing) folder_paths.emplace(FileKey{out.device, out.inode}, folder);
    return true;
}

// Where `full` finally leads, through its links: the place of that name,
// and the file there (kind missing where there is none); and the place of
// the name as given, beside which its save copy goes. `final`, where given,
// receives the path of that name.
bool place_of(const std::string& full, PlaceKey& place, FileInfo& file, PlaceKey* given, std::string* final = nullptr) {
    if (!lookup_file(full, false, file)) return false;
    FileInfo folder;
    if (!folder_info(folder_of(full), folder) || folder.kind == FileInfo::missing) return false;
    place = {folder.device, folder.inode, compared(base_name(full))};
    if (given != nullptr) *given = place;
    if (final != nullptr) *final = full;
    if (file.kind != FileInfo::link) return true;
    std::string target;
    if (!final_path(full, target) || !lookup_file(target, false, file)) return false;
    if (!folder_info(folder_of(target), folder) || folder.kind == FileInfo::missing) return false;
    place = {folder.device, folder.inode, compared(base_name(target))};
    if (final != nullptr) *final = std::move(target);
    return true;
}

// What a file of the run is to it.
enum class Role { source, save_copy, working, temp, trace_point, merge };
struct Owner {
    Role role;
    int source;  // the source whose file it is; -1 for the trace point file and the merge file
};

// Whether the name `name` in the folder `where` leads to a file; -1 where
// it cannot be looked at.
int name_exists(const PlaceKey& where, const std::string& name) {
    auto folder = folder_paths.find({where.device, where.inode});
    if (folder == folder_paths.end()) return -1;
    FileInfo file;
    if (!lookup_file(folder->second + name, false, file)) return -1;
    return file.kind != FileInfo::missing;
}

// Every name of the run by its place, the first owner of each. Two names
// of one folder that differ only in case are one place where the file
// system may fold case and they agree on whether a file is there: asked
// only where such names meet, which costs nothing in the common case.
class Places {
public:
    void reserve(std::size_t n) {
        exact_.clear();
        by_folded_.clear();
        exact_.reserve(n);
        by_folded_.reserve(n);
    }
    // The owner of `place` (a name with a file or not, `exists`, -1 for
    // not looked at yet), or nullptr.
    const Owner* find(const PlaceKey& place, int exists) {
        if (auto at = exact_.find(place); at != exact_.end()) return &at->second.owner;
        PlaceKey f{place.device, place.inode, folded(place.name)};
        auto other = by_folded_.find(f);
        if (other == by_folded_.end() || !may_fold(place)) return nullptr;
        Entry& e = exact_.at(other->second);
        if (exists < 0) exists = name_exists(place, place.name);
        if (e.exists < 0) e.exists = name_exists(other->second, other->second.name);
        // A name that exists where the other does not is another entry.
        if (exists < 0 || e.exists < 0 || exists != e.exists) return nullptr;
        return &e.owner;
    }
    void add(const PlaceKey& place, Owner owner, int exists) {
        if (!exact_.emplace(place, Entry{owner, exists}).second) return;
        by_folded_.emplace(PlaceKey{place.device, place.inode, folded(place.name)}, place);
    }

private:
    struct Entry {
        Owner owner;
        int exists;
    };
    static bool may_fold(const PlaceKey& place) {
        const FileKey folder{place.device, place.inode};
        if (auto known = folding.find(folder); known != folding.end()) return known->second;
        auto path = folder_paths.find(folder);
        const bool answer = path == folder_paths.end() || file_ops.may_fold_case(path->second.c_str());
        folding.emplace(folder, answer);
        return answer;
    }
    std::unordered_map<PlaceKey, Entry, PlaceHash> exact_;
    std::unordered_map<PlaceKey, PlaceKey, PlaceHash> by_folded_;  // a name folded to lower case, and the first such
};

// The run's names of its writes beside a source.
struct Written {
    Role role;
    std::string path;
};

// The names of the run, as refuse_overlaps finds them; never freed, as above.
struct Tables {
    std::unordered_map<FileKey, Owner, FileHash> files;  // a file of the run, and its first owner
    Places places;
    std::vector<std::string> targets;  // where each source finally leads
};
Tables& tables = *new Tables;

}  // namespace

void refuse_overlaps(int count, const char* const* sources, const std::string* fulls, const std::string& tp_fname,
                     const char* mfname, bool tp_replaced) {
    std::string merge_full;
    // Stops the run where the file met `now` is that of `before` and one of
    // them would overwrite the other, or be read while it changes: a source
    // and a file of another source, the trace point file or the merge file
    // and anything of a source. A source's own files (x.tmp is its own
    // temporary file) are its pass's business; so are the files of two
    // sources that are never written over each other (app.c and app.h
    // share app.tmp, one after the other), and a source at another's
    // temporary file's name: that pass finds a file there that no run
    // holds and stops with "cannot open temporary file", never touching it.
    auto refuse = [&](const Owner& now, const Owner& before) {
        if (now.source == before.source) return;
        for (const auto& [one, other] : {std::pair{now, before}, std::pair{before, now}}) {
            if (other.source < 0) continue;
            if (one.role == Role::trace_point)
                fatal_error("cannot write trace point file %s over %s", tp_fname.c_str(), sources[other.source]);
            if (one.role == Role::merge)
                fatal_error("cannot merge %s while it is written with %s", merge_full.c_str(), sources[other.source]);
        }
        if (now.role == Role::source && before.role == Role::source)
            fatal_error("source %s names the same file as %s", sources[now.source], sources[before.source]);
        const Owner& source = now.role == Role::source ? now : before;
        const Owner& other = now.role == Role::source ? before : now;
        if (source.role != Role::source || other.role == Role::temp) return;
        fatal_error("source %s is the save copy of %s", sources[source.source], sources[other.source]);
    };

    auto& files = tables.files;
    Places& places = tables.places;
    std::vector<std::string>& targets = tables.targets;
    files.clear();
    targets.assign(static_cast<std::size_t>(count), std::string());
    files.reserve(static_cast<std::size_t>(count));
    places.reserve(static_cast<std::size_t>(count) * 4);
    // A file with more than one name may be met again under another, at a
    // name the run writes: only then are those names looked up.
    bool second_names = false;
    for (int i = 0; i < count; ++i) {
        PlaceKey place, given;
        FileInfo file;
        std::string& target = targets[static_cast<std::size_t>(i)];
        // One that cannot be looked at is reported when its turn comes; one
        // that does not exist (yet) meets the others by its name.
        if (fulls[i].empty() || !place_of(fulls[i], place, file, &given, &target)) {
            target.clear();
            continue;
        }
        const bool exists = file.kind != FileInfo::missing;
        const Owner me{Role::source, i};
        // The same file, or the same place, as an earlier source's, or the
        // place of an earlier source's save copy, working file or
        // temporary file.
        if (exists)
            if (auto at = files.find({file.device, file.inode}); at != files.end()) refuse(me, at->second);
        if (const Owner* at = places.find(place, exists)) refuse(me, *at);
        if (exists) files.emplace(FileKey{file.device, file.inode}, me);
        second_names |= exists && file.links > 1;
        places.add(place, me, exists);
        // Where this source's save copy, its working name and its temporary
        // file go: an earlier source there.
        PlaceKey temp{place.device, place.inode, compared(base_name(make_path(split_path(target), "tmp")))};
        PlaceKey save{given.device, given.inode, save_name(given.name)};
        PlaceKey working{given.device, given.inode, working_name(given.name)};
        for (auto& [key, role] : {std::pair{&save, Role::save_copy}, std::pair{&working, Role::working},
                                  std::pair{&temp, Role::temp}}) {
            if (const Owner* at = places.find(*key, -1)) refuse({role, i}, *at);
            places.add(std::move(*key), {role, i}, -1);
        }
    }
    // The trace point file is written from the start of the run, and the
    // merge file read there: either of them as a source, or as a file that
    // a pass writes, would be lost before its pass began, or read while it
    // changes.
    struct Named {
        bool known = false;
        PlaceKey place;
        FileInfo file;
    } tp, tp_temp, merge;
    std::string tp_full;
    // One that cannot be looked at is reported where it is opened.
    if (full_path(tp_fname, tp_full)) tp.known = place_of(tp_full, tp.place, tp.file, nullptr);
    // A file replaced whole is written first beside the file it replaces.
    if (std::string target; tp.known && tp_replaced && final_path(tp_full, target))
        tp_temp.known = place_of(target + "~", tp_temp.place, tp_temp.file, nullptr);
    if (*mfname != '\0' && full_path(mfname, merge_full)) merge.known = place_of(merge_full, merge.place, merge.file, nullptr);
    for (const Named* n : {&tp, &merge})
        second_names |= n->known && n->file.kind != FileInfo::missing && n->file.links > 1;
    // A file at a name the run writes that is another name of a file of the
    // run: a source at another's save path, a trace point file under a save
    // copy's second name.
    if (second_names) {
        for (int i = 0; i < count; ++i) {
            const std::string& target = targets[static_cast<std::size_t>(i)];
            if (target.empty()) continue;
            for (const Written& w : {Written{Role::save_copy, save_name(fulls[i])},
                                     Written{Role::working, working_name(fulls[i])},
                                     Written{Role::temp, make_path(split_path(target), "tmp")}}) {
                FileInfo file;
                if (!lookup_file(w.path, false, file) || file.kind == FileInfo::missing) continue;
                if (auto at = files.find({file.device, file.inode}); at != files.end()) refuse({w.role, i}, at->second);
                files.emplace(FileKey{file.device, file.inode}, Owner{w.role, i});
            }
        }
    }
    for (auto& [n, role] :
         {std::pair{&tp, Role::trace_point}, std::pair{&tp_temp, Role::trace_point}, std::pair{&merge, Role::merge}}) {
        if (!n->known) continue;
        const bool exists = n->file.kind != FileInfo::missing;
        if (exists)
            if (auto at = files.find({n->file.device, n->file.inode}); at != files.end()) refuse({role, -1}, at->second);
        if (const Owner* at = places.find(n->place, exists)) refuse({role, -1}, *at);
    }
}

}  // namespace kolvi
