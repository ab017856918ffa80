// The trace point keywords and their recognition.
#pragma once

#include <cstddef>
#include <string_view>

namespace kolvi {

enum class Handler { trace_reset, legacy, trace_macro };

struct Keyword {
    std::string_view text;
    Handler handler;
    int macro_number;
    int digit_count;
};

// Every keyword begins with TR or tr and is at most 12 bytes long.
constexpr unsigned char keyword_prefixes[2][2] = {{'T', 'R'}, {'t', 'r'}};
constexpr std::size_t keyword_max_length = 12;

// The keyword `token` is, by its length and bytes; null when it is none of
// the running edition's keywords. Edition 0.0.1 knows every keyword but the
// ten two-digit trace macro names (TRACE11 to TRACE15, trace11 to trace15),
// which are ordinary tokens there.
const Keyword* find_keyword(std::string_view token);
bool is_keyword(std::string_view token);

}  // namespace kolvi
