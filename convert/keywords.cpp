/*
 * Recognises the keywords among scanned tokens. Each constant Keyword entry gives the name, the
 * handler that convert_source switches on, the macro number, and the digit count the rewritten
 * head uses. find_keyword checks the five-letter prefix, then chooses a table by the token's
 * length. is_keyword wraps it for the keyword watch that convert_source builds. Two-digit macro
 * names count only where the edition has them.
 */
#include "convert/keywords.h"

#include "report/messages.h"

namespace kolvi {

namespace {

constexpr Keyword trace_reset = {"TRACE_RESET", Handler::trace_reset, 0, 0};
// Indexed by the digit after TRACE_POINT, so the bare TRACE_POINT sits at 0 and TRACE_POINT3 at 3.
constexpr Keyword legacy[6] = {
    {"TRACE_POINT", Handler::legacy, 0, 1},  {"TRACE_POINT1", Handler::legacy, 1, 1},
    {"TRACE_POINT2", Handler::legacy, 2, 1}, {"TRACE_POINT3", Handler::legacy, 3, 1},
    {"TRACE_POINT4", Handler::legacy, 4, 1}, {"TRACE_POINT5", Handler::legacy, 5, 1},
};
// One-digit trace macro names, by macro number: upper case, lower case.
constexpr Keyword one_digit[2][6] = {
    {{"TRACE0", Handler::trace_macro, 0, 1},
     {"TRACE1", Handler::trace_macro, 1, 1},
     {"TRACE2", Handler::trace_macro, 2, 1},
     {"TRACE3", Handler::trace_macro, 3, 1},
     {"TRACE4", Handler::trace_macro, 4, 1},
     {"TRACE5", Handler::trace_macro, 5, 1}},
    {{"trace0", Handler::trace_macro, 0, 1},
     {"trace1", Handler::trace_macro, 1, 1},
     {"trace2", Handler::trace_macro, 2, 1},
     {"trace3", Handler::trace_macro, 3, 1},
     {"trace4", Handler::trace_macro, 4, 1},
     {"trace5", Handler::trace_macro, 5, 1}},
};
// Two-digit trace macro names, macro numbers 11 to 15.
constexpr Keyword two_digit[2][5] = {
    {{"TRACE11", Handler::trace_macro, 11, 2},
     {"TRACE12", Handler::trace_macro, 12, 2},
     {"TRACE13", Handler::trace_macro, 13, 2},
     {"TRACE14", Handler::trace_macro, 14, 2},
     {"TRACE15", Handler::trace_macro, 15, 2}},
    {{"trace11", Handler::trace_macro, 11, 2},
     {"trace12", Handler::trace_macro, 12, 2},
     {"trace13", Handler::trace_macro, 13, 2},
     {"trace14", Handler::trace_macro, 14, 2},
     {"trace15", Handler::trace_macro, 15, 2}},
};

// Edition 0.0.1 lacks exactly the ten two-digit trace macro names.
bool two_digit_names_are_keywords() { return edition->two_digit_macros; }

bool digit_in(char c, char lo, char hi) { return c >= lo && c <= hi; }

}  // namespace

const Keyword* find_keyword(std::string_view t) {
    // No name is shorter than six characters, so shorter tokens fail before any comparison.
    if (t.size() < 6 || t.size() > keyword_max_length) return nullptr;
    const std::string_view name = t.substr(0, 5);
    // lower picks the row of the one- and two-digit tables: 0 for upper case, 1 for lower case.
    const int lower = name == "trace" ? 1 : 0;
    if (lower == 0 && name != "TRACE") return nullptr;
    switch (t.size()) {
    case 6:  // TRACE0 to TRACE5
        return digit_in(t[5], '0', '5') ? &one_digit[lower][t[5] - '0'] : nullptr;
    case 7:  // TRACE11 to TRACE15
        if (t[5] != '1' || !digit_in(t[6], '1', '5') || !two_digit_names_are_keywords()) return nullptr;
        // The second digit picks the column: "trace13" gives two_digit[1][2], macro 13.
        return &two_digit[lower][t[6] - '1'];
    // Length 11 holds only upper-case TRACE_RESET and TRACE_POINT.
    case 11:
        if (lower != 0) return nullptr;
        if (t == trace_reset.text) return &trace_reset;
        return t == legacy[0].text ? &legacy[0] : nullptr;
    case 12:  // TRACE_POINT1 to TRACE_POINT5
        // The token spans TRACE at 0 to 4, _POINT at 5 to 10 and the digit at 11.
        if (lower != 0 || t.substr(5, 6) != "_POINT" || !digit_in(t[11], '1', '5')) return nullptr;
        return &legacy[t[11] - '0'];
    default:
        return nullptr;
    }
}

bool is_keyword(std::string_view token) { return find_keyword(token) != nullptr; }

}  // namespace kolvi
