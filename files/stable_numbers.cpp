#include "files/stable_numbers.h"

#include <algorithm>
#include <climits>
#include <map>
#include <unordered_set>
#include <utility>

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

void surveyed_preserved(int carried) {
    if (carried > 0) stable.preserved.push_back(carried);
}

void give_stable_numbers() {
    // The history by number (file order within a number), and the numbers
    // of each record, ascending.
    std::map<int, std::vector<std::size_t>> by_number;
    std::map<std::string, std::vector<int>> by_record;
    long long highest = 0;
    for (std::size_t i = 0; i < stable.history.size(); ++i) {
        const MergeRecord& r = stable.history[i];
        by_number[r.number].push_back(i);
        if (r.number > 0) by_record[key_of(r.macro, r.category, r.format)].push_back(r.number);
        highest = std::max<long long>(highest, r.number);
    }
    for (auto& [key, numbers] : by_record) {
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    }
    // The numbers trace points carry, inactive ones under -pn included.
    std::unordered_set<int> carried(stable.preserved.begin(), stable.preserved.end());
    for (const Surveyed& p : stable.points)
        if (p.carried > 0) carried.insert(p.carried);
    for (const int n : carried) highest = std::max<long long>(highest, n);

    // A number carried stays with the first active trace point that carries
    // it, where the history has no other record of it.
    std::unordered_set<int> kept;
    for (Surveyed& p : stable.points) {
        if (p.carried <= 0 || kept.count(p.carried) != 0) continue;
        const auto h = by_number.find(p.carried);
        bool fits = h == by_number.end();
        for (std::size_t k = 0; !fits && k < h->second.size(); ++k) fits = same_record(stable.history[h->second[k]], p);
        if (!fits) continue;
        p.number = p.carried;
        p.kept = true;
        kept.insert(p.carried);
        ++stable.kept;
    }
    // Every other one: the lowest number the history holds its record under
    // that nobody carries or was given, else the next above all.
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
    std::map<int, const Surveyed*> held;
    for (const Surveyed& p : stable.points) held.emplace(p.number, &p);
    std::map<int, const MergeRecord*> history_only;
    for (const MergeRecord& r : stable.history)
        if (r.number > 0 && held.count(r.number) == 0) history_only.emplace(r.number, &r);  // the first of each
    stable.history_only = static_cast<int>(history_only.size());
    std::string text = "0 0 sys \"<-- TRACE FIFO OVERFLOW\"\n";
    auto h = held.begin();
    auto o = history_only.begin();
    while (h != held.end() || o != history_only.end()) {
        if (o == history_only.end() || (h != held.end() && h->first < o->first)) {
            const Surveyed& p = *h->second;
            append_record(text, p.number, p.macro, category_of(p), format_of(p));
            ++h;
        } else {
            const MergeRecord& r = *o->second;
            append_record(text, r.number, r.macro, r.category, r.format);
            ++o;
        }
    }
    return text;
}

void report_stable_numbers() {
    verbose_message("stable numbers: %d kept, %d given, %d records kept for numbers no source holds", stable.kept,
                    stable.given, stable.history_only);
}

}  // namespace kolvi
