// The older trace point forms: TRACE_POINT, TRACE_POINT1 to TRACE_POINT5 and
// TRACE_RESET, rewritten into the current ones.
#include "convert/convert.h"
#include "convert/head.h"
#include "convert/keywords.h"
#include "scan/scanner.h"

namespace kolvi {

// Written as "TRACE"; neither scanner switch changes.
void convert_trace_reset() {
    head_begins();
    write_rewritten("TRACE");
}

// The three leading arguments are dropped; the category and the level come
// from the selection, the same for every legacy trace point of a run.
void convert_legacy_trace_point(const Keyword& k) {
    begin_head();
    read_head(nullptr, nullptr);
    // After an error nothing more of the trace point is written or counted.
    if (!source_failed()) {
        ++legacy_count;
        const Selection& s = current_selection();
        if (is_active(s.leglvl, s.legcat)) {
            predict_from(0);
            write_active(k.macro_number, 1, s.legcat, s.leglvl);
        }
        else write_inactive(k.macro_number, s.legcat, s.leglvl);
        if (!source_failed()) count_trace_point();
    }
    end_head();
}

}  // namespace kolvi
