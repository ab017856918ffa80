/*
 * Formats a check's findings and passes each to report_finding, whose leading "%s" is the file
 * name that report_finding escapes itself. Head texts first go through shown so each finding stays
 * on one line; record texts go out as given, and an empty side selects the remove or add wording.
 */
#include "report/findings.h"

#include "report/messages.h"

namespace kolvi {

namespace {

std::string shown(std::string_view text) {
    // Trailing blanks and \t through \r are dropped before escaping: "a,\n  " shows as "a,", while
    // inner control characters become C escapes.
    while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r')))
        text.remove_suffix(1);
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

void report_source_would_change(const char* source, int line) { report_finding("%s:%d: would change", source, line); }

void report_head_would_change(const char* source, int line, std::string_view before, std::string_view after) {
    report_finding("%s:%d: would change: %s becomes %s", source, line, shown(before).c_str(), shown(after).c_str());
}

void report_records_would_be_created(const char* file) { report_finding("%s: would be created", file); }

void report_record_would_change(const char* file, int line, const std::string& before, const std::string& after) {
    // after is tested first, so with both sides empty the line reads "would remove" with nothing
    // after it.
    if (after.empty()) report_finding("%s:%d: would remove: %s", file, line, before.c_str());
    else if (before.empty()) report_finding("%s:%d: would add: %s", file, line, after.c_str());
    else report_finding("%s:%d: would change: %s becomes %s", file, line, before.c_str(), after.c_str());
}

void report_check_found_changes() { report_finding("kolvi: run the same command without -check to make these changes"); }

}  // namespace kolvi
