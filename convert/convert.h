// The conversion of one source: every token is copied, every trace point
// head is rewritten, and every active trace point is numbered and recorded.
#pragma once

#include <string_view>

namespace kolvi {

void convert_source();

struct Keyword;
void convert_trace_macro(const Keyword& k);
void convert_legacy_trace_point(const Keyword& k);
void convert_trace_reset();

// Writes a rewritten head: "TRACE%1d(%d, %s, %d, " for an active trace point
// ("TRACE%2d..." with digit count 2), "trace%1d(..." for an inactive one.
void write_head(bool active, int macro, int digit_count, int number, std::string_view category, int level);

// 1 when `category` is one of the comma-separated items of `list`, or the
// list is empty; 0 otherwise.
int category_enabled(std::string_view category, std::string_view list);

}  // namespace kolvi
