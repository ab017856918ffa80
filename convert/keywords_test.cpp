/*
 * Checks find_keyword and is_keyword against every keyword under both editions, and against tokens
 * that only resemble keywords under edition 2.2.2. Both functions depend on the global edition
 * pointer, so each test sets it before any lookup; the first test walks all cases under edition
 * 2.2.2 and then again under edition 0.0.1.
 */
#include "convert/keywords.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/edition_222.h"
#include "edition001/edition001.h"
#include "report/messages.h"

namespace kolvi {
namespace {

TEST(Keywords, EveryKeywordIsFoundWithItsHandlerAndMacroNumber) {
    struct Case {
        std::string text;
        Handler handler;
        int macro, digits;
        bool in_001;
    };
    std::vector<Case> cases = {{"TRACE_RESET", Handler::trace_reset, 0, 0, true},
                               {"TRACE_POINT", Handler::legacy, 0, 1, true}};
    // TRACE_POINT1 to TRACE_POINT5 take their digit as their macro number.
    for (int m = 1; m <= 5; ++m) cases.push_back({"TRACE_POINT" + std::to_string(m), Handler::legacy, m, 1, true});
    for (const char* name : {"TRACE", "trace"}) {
        for (int m = 0; m <= 5; ++m) cases.push_back({name + std::to_string(m), Handler::trace_macro, m, 1, true});
        // The two-digit names expect digit_count 2 and are marked as absent from edition 0.0.1.
        for (int m = 11; m <= 15; ++m) cases.push_back({name + std::to_string(m), Handler::trace_macro, m, 2, false});
    }
    // Two fixed names, five numbered legacy names and eleven macros per spelling: 2 + 5 + 2 × 11 =
    // 29.
    ASSERT_EQ(cases.size(), 29u);
    for (const Edition* ed : {&edition_222, &edition_001}) {
        edition = ed;
        for (const Case& c : cases) {
            const Keyword* k = find_keyword(c.text);
            if (ed == &edition_001 && !c.in_001) {
                EXPECT_EQ(k, nullptr) << c.text << " is an ordinary token in edition 0.0.1";
                continue;
            }
            ASSERT_NE(k, nullptr) << c.text;
            EXPECT_EQ(k->text, c.text);
            EXPECT_EQ(k->handler, c.handler) << c.text;
            EXPECT_EQ(k->macro_number, c.macro) << c.text;
            EXPECT_EQ(k->digit_count, c.digits) << c.text;
            EXPECT_TRUE(is_keyword(c.text));
        }
    }
}

TEST(Keywords, TokensThatMerelyResembleOneAreOrdinary) {
    edition = &edition_222;
    // Wrong case, unknown or zero-padded numbers, extra bytes and non-ASCII bytes must all fail.
    for (const char* text :
         {"", "T", "TRACE", "trace", "TRACE6", "TRACE9", "TRACE10", "TRACE16", "TRACE01", "TRACE111", "Trace1",
          "tRACE1", "TRACE1x", "xTRACE1", "TRACE_POINT0", "TRACE_POINT6", "TRACE_POINT12", "TRACE_POINTS",
          "trace_point1", "TRACE_RESEt", "TRACE_RESET1", "trace_reset", "TRACE_point1", "TRACEXPOINT1",
          "TRACE\xb1", "TRACE_POINT\xb1"}) {
        EXPECT_EQ(find_keyword(text), nullptr) << text;
        EXPECT_FALSE(is_keyword(text)) << text;
    }
}

}  // namespace
}  // namespace kolvi
