/*
 * Reads a signed decimal int after leading whitespace, clamping out-of-range values to INT_MIN or
 * INT_MAX.
 */
#include "convert/number.h"

#include <cctype>
#include <climits>

namespace kolvi {

int read_int(const char* text, const char** end) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        if (end) *end = text;
        return 0;
    }
    long long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Digits stop accumulating once value exceeds INT_MAX, so the long long cannot overflow,
        // yet every digit is still consumed.
        if (value <= INT_MAX) value = value * 10 + (*p - '0');
        ++p;
    }
    if (end) *end = p;
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace kolvi
