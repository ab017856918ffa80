#include "files/stable_numbers.h"

#include <algorithm>
#include <climits>
#include <map>
#include <unordered_set>
#include <utility>

#include "files/save_copy.h"
#include "files/stop.h"
#include "report/messages.h"
#include "scan/scanner.h"

namespace kolvi {

namespace {

// An active trace point surveyed: the number it carries, its record (the
// category and format are `category_size` and `format_size` bytes of
// record_text from `text_at` on) and its line; then the number given.
struct Surveyed {
    int carried = 0;
    int macro = 0;
    int line = 0;
    std::size_t text_at = 0;
    std::size_t category_size = 0;
    std::size_t format_size = 0;
    int number = 0;
    bool kept = false;
};

struct StableNumbers {
    std::vector<MergeRecord> history;
    std::vector<Surveyed> points;          // every active trace point, in numbering order
    std::string record_text;               // their categories and formats
    std::vector<std::size_t> first_point;  // per source: the index of its first trace point
    std::vector<std::string> paths;        // per source: its full path
    std::vector<int> preserved;            // numbers that inactive trace points keep (-pn)
    std::size_t next = 0;                  // the trace point a conversion with the numbers is at
    int kept = 0, given = 0, history_only = 0;
} stable;

std::string_view category_of(const Surveyed& p) {
    return std::string_view(stable.record_text).substr(p.text_at, p.category_size);
}
std::string_view format_of(const Surveyed& p) {
    return std::string_view(stable.record_text).substr(p.text_at + p.category_size, p.format_size);
}

bool same_record(const MergeRecord& r, const Surveyed& p) {
    return r.macro == p.macro && r.category == category_of(p) && r.format == format_of(p);
}

// A record as one key: the macro number, the category and the format.
std::string key_of(int macro, std::string_view category, std::string_view format) {
    std::string key = std::to_string(macro);
    key += '\0';
    key += category;
    key += '\0';
    key += format;
    return key;
}

void append_record(std::string& out, int number, int macro, std::string_view category, std::string_view format) {
    out += std::to_string(number);
    out += ' ';
    out += std::to_string(macro);
    out += ' ';
    out += category;
    out += ' ';
    out += format;
    out += '\n';
}

std::size_t end_of(std::size_t index) {
    return index + 1 < stable.first_point.size() ? stable.first_point[index + 1] : stable.points.size();
}

}  // namespace

void begin_stable_numbers(std::vector<MergeRecord> history) {
    stable.history = std::move(history);
    forget_survey();
}

void forget_survey() {
    stable.points.clear();
    stable.record_text.clear();
    stable.first_point.clear();
    stable.paths.clear();
    stable.preserved.clear();
    stable.next = 0;
    stable.kept = stable.given = stable.history_only = 0;
}

void survey_begins(std::size_t index, const std::string& full) {
    // A source read again: what its earlier read surveyed goes (it is the
    // last source surveyed so far).
    if (index < stable.first_point.size()) {
        const std::size_t from = stable.first_point[index];
        if (from < stable.points.size()) stable.record_text.resize(stable.points[from].text_at);
        stable.points.resize(from);
        stable.first_point.resize(index);
        stable.paths.resize(index);
    }
    stable.first_point.push_back(stable.points.size());
    stable.paths.push_back(full);
}

int surveyed_number(int carried) {
    Surveyed p;
    p.carried = carried;
    p.text_at = stable.record_text.size();
    stable.points.push_back(p);
    return carried;
}

void surveyed_record(int, int macro, std::string_view category, std::string_view format) {
    Surveyed& p = stable.points.back();
    p.macro = macro;
    p.line = scanned_line();
    p.category_size = category.size();
    p.format_size = format.size();
    stable.record_text += category;
    stable.record_text += format;
}

void take_survey_ahead(std::size_t index, PlannedAhead& a, const std::string& full, bool first_read, bool check,
                       FileInfo& state, bool& same) {
    if (first_read) {
        verbose_message("processing %s", full.c_str());
        if (!check) verbose_message("backing up to %s ", save_name(full).c_str());  // a check makes no copy
    }
    survey_begins(index, full);
    for (const PlannedRecord& r : a.records) {
        Surveyed p;
        p.carried = r.number;  // numbered with what it carries
        p.macro = r.macro;
        p.line = r.line;
        p.text_at = stable.record_text.size();
        p.category_size = r.category_size;
        p.format_size = r.format_size;
        stable.points.push_back(p);
        stable.record_text.append(a.record_text, r.text_at, r.category_size + r.format_size);
    }
    stable.preserved.insert(stable.preserved.end(), a.preserved.begin(), a.preserved.end());
    line_number = a.end_line;
    raw_quotes = a.raw_quotes_at_end;
    echo_whitespace = a.echo_whitespace_at_end;
    state = a.info;
    same = !a.changes;
    let_ahead_go(a);
}

void surveyed_preserved(int carried) {
    if (carried > 0) stable.preserved.push_back(carried);
}

namespace {

// The history by number, file order within a number: (number, index).
std::vector<std::pair<int, std::size_t>> history_by_number() {
    std::vector<std::pair<int, std::size_t>> by_number;
    by_number.reserve(stable.history.size());
    for (std::size_t i = 0; i < stable.history.size(); ++i) by_number.emplace_back(stable.history[i].number, i);
    std::sort(by_number.begin(), by_number.end());
    return by_number;
}

}  // namespace

void give_stable_numbers() {
    const auto by_number = history_by_number();
    long long highest = by_number.empty() ? 0 : by_number.back().first;
    for (const int n : stable.preserved) highest = std::max<long long>(highest, n);
    for (const Surveyed& p : stable.points) highest = std::max<long long>(highest, p.carried);

    // A number carried stays with the first active trace point that carries
    // it, where the history has no other record of it.
    std::unordered_set<int> kept;
    kept.reserve(stable.points.size());
    for (Surveyed& p : stable.points) {
        if (p.carried <= 0 || kept.count(p.carried) != 0) continue;
        auto h = std::lower_bound(by_number.begin(), by_number.end(), std::make_pair(p.carried, std::size_t{0}));
        bool fits = h == by_number.end() || h->first != p.carried;
        for (; !fits && h != by_number.end() && h->first == p.carried; ++h) fits = same_record(stable.history[h->second], p);
        if (!fits) continue;
        p.number = p.carried;
        p.kept = true;
        kept.insert(p.carried);
        ++stable.kept;
    }
    if (static_cast<std::size_t>(stable.kept) == stable.points.size()) return;

    // Every other one: the lowest number the history holds its record under
    // that nobody carries or was given, else the next above all.
    std::map<std::string, std::vector<int>> by_record;
    for (const auto& [number, i] : by_number) {
        const MergeRecord& r = stable.history[i];
        if (number > 0) by_record[key_of(r.macro, r.category, r.format)].push_back(number);  // ascending
    }
    std::unordered_set<int> carried(stable.preserved.begin(), stable.preserved.end());
    for (const Surveyed& p : stable.points)
        if (p.carried > 0) carried.insert(p.carried);
    std::unordered_set<int> given;
    for (std::size_t s = 0; s < stable.first_point.size(); ++s) {
        for (std::size_t i = stable.first_point[s]; i < end_of(s); ++i) {
            Surveyed& p = stable.points[i];
            if (p.kept) continue;
            int number = 0;
            const auto r = by_record.find(key_of(p.macro, category_of(p), format_of(p)));
            if (r != by_record.end())
                for (const int n : r->second)
                    if (carried.count(n) == 0 && given.count(n) == 0) {
                        number = n;
                        break;
                    }
            if (number == 0) {
                if (highest >= INT_MAX) {
                    source_path = stable.paths[s];
                    line_number = p.line;
                    stop_run_error("too many trace points");
                }
                number = static_cast<int>(++highest);
            }
            p.number = number;
            given.insert(number);
            ++stable.given;
        }
    }
}

bool source_keeps_numbers(std::size_t index) {
    for (std::size_t i = stable.first_point[index]; i < end_of(index); ++i)
        if (!stable.points[i].kept) return false;
    return true;
}

void numbering_begins(std::size_t index) { stable.next = stable.first_point[index]; }

int planned_number(int carried) {
    // Only the text surveyed is converted again: its trace points are the
    // ones surveyed.
    if (stable.next >= stable.points.size()) return carried;
    return stable.points[stable.next++].number;
}

std::string stable_trace_point_text() {
    // The numbers held, ascending (each once), beside the history's.
    std::vector<std::pair<int, std::size_t>> held;
    held.reserve(stable.points.size());
    for (std::size_t i = 0; i < stable.points.size(); ++i) held.emplace_back(stable.points[i].number, i);
    std::sort(held.begin(), held.end());
    const auto by_number = history_by_number();
    std::string text = "0 0 sys \"<-- TRACE FIFO OVERFLOW\"\n";
    stable.history_only = 0;
    auto h = held.begin();
    auto o = by_number.begin();
    while (h != held.end() || o != by_number.end()) {
        if (o != by_number.end() && (o->first <= 0 || (h != held.end() && h->first == o->first))) {
            ++o;  // the overflow record, or a number held: this run's record stands
            continue;
        }
        if (o == by_number.end() || (h != held.end() && h->first < o->first)) {
            const Surveyed& p = stable.points[h->second];
            append_record(text, p.number, p.macro, category_of(p), format_of(p));
            ++h;
            continue;
        }
        // A number no source holds: its first record in the history.
        const MergeRecord& r = stable.history[o->second];
        append_record(text, r.number, r.macro, r.category, r.format);
        ++stable.history_only;
        const int number = o->first;
        while (o != by_number.end() && o->first == number) ++o;
    }
    return text;
}

void report_stable_numbers() {
    verbose_message("stable numbers: %d kept, %d given, %d records kept for numbers no source holds", stable.kept,
                    stable.given, stable.history_only);
}

}  // namespace kolvi
