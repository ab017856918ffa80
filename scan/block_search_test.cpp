#include "scan/block_search.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "scan/rules.h"

namespace kolvi {

bool operator==(const Stop& a, const Stop& b) { return a.at == b.at && a.long_run == b.long_run; }
void PrintTo(const Stop& s, std::ostream* os) { *os << (s.long_run ? "long run at " : "stop at ") << s.at; }

namespace {

// Text in a buffer with room before and after it, as the read buffers have.
class Text {
public:
    explicit Text(const std::string& text) : store_(64 + text.size() + 64, 'x') {
        std::copy(text.begin(), text.end(), store_.begin() + 64);
    }
    const unsigned char* bytes() const { return store_.data() + 64; }
    std::size_t size() const { return store_.size() - 128; }

private:
    std::vector<unsigned char> store_;
};

StopSearch search(bool quotes, std::size_t limit) { return {{{'T', 'R'}, {'t', 'r'}}, quotes, limit, 0}; }

// Every place a search reports from `p` on, moving on past each as the
// scanner does.
std::vector<Stop> all_stops(Stop (*find)(const unsigned char*, std::size_t, std::size_t, StopSearch&), const Text& t,
                            StopSearch s) {
    std::vector<Stop> found;
    std::size_t p = 0;
    for (;;) {
        // Also from the very end, after a place at the last byte: the run
        // that reaches the end must be judged there too.
        const Stop stop = find(t.bytes(), p, t.size(), s);
        found.push_back(stop);
        if (stop.at == t.size() && !stop.long_run) break;
        p = stop.long_run ? p + 1 : stop.at + 1;
        if (p > t.size()) break;
        if (stop.long_run || s.run_from > p) s.run_from = p;
    }
    return found;
}

TEST(BlockSearch, TheBuildSearchesAsConfigured) {
#if defined(KOLVI_PORTABLE_SCAN) || !defined(__SSE2__)
    EXPECT_STREQ(block_search_kind, "portable");
#else
    EXPECT_STREQ(block_search_kind, "SSE2");
#endif
}

TEST(BlockSearch, TheBuildsSearchFindsWhatThePortableOneFinds) {
    // Text rich in the bytes that matter, at every alignment.
    const std::string alphabet = "TRtr//\"\" \n\t;(,-_aZ9>\\\xe9";
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        std::string text(rng() % 300, ' ');
        for (char& c : text) c = alphabet[rng() % alphabet.size()];
        if (round % 5 == 0) text.insert(rng() % (text.size() + 1), std::string(240 + rng() % 40, 'a'));
        const Text t(text);
        for (bool quotes : {false, true})
            for (std::size_t limit : {std::size_t(0), std::size_t(16), std::size_t(253)}) {
                SCOPED_TRACE("round " + std::to_string(round) + ", limit " + std::to_string(limit));
                EXPECT_EQ(all_stops(find_stop, t, search(quotes, limit)),
                          all_stops(find_stop_portable, t, search(quotes, limit)));
            }
    }
}

// A run whose last bytes are places to look at (double quotes, which go on
// with a plain token) and that reaches the end of the text: searched from
// there, it is too long all the same.
TEST(BlockSearch, ARunThatReachesTheEndAfterItsLastPlaceIsJudgedThere) {
    const Text t(std::string(251, 'a') + "\"\"\"");  // 254 bytes, one run
    for (auto find : {find_stop, find_stop_portable}) {
        StopSearch s = search(true, 253);
        EXPECT_EQ(find(t.bytes(), 251, t.size(), s), (Stop{251, false}));
        EXPECT_EQ(find(t.bytes(), t.size(), t.size(), s), (Stop{0, true}));
    }
}

TEST(BlockSearch, ARunEndsExactlyAtWhitespaceAndDelimiters) {
    // A run of 400 bytes with one byte c in its middle is one run longer
    // than the limit unless c ends it.
    for (int c = 1; c < 256; ++c) {
        const std::string text = std::string(200, 'a') + static_cast<char>(c) + std::string(200, 'a');
        const bool ends = rules::token_begins_after(static_cast<unsigned char>(c));
        for (auto find : {find_stop, find_stop_portable}) {
            StopSearch s = search(false, 253);
            const Text t(text);
            EXPECT_EQ(find(t.bytes(), 0, t.size(), s).long_run, !ends) << "byte " << c;
        }
    }
}

TEST(BlockSearch, APrefixIsPassedOverOnlyAfterAByteThatContinuesAToken) {
    // The search may skip a keyword's first bytes only where no token can
    // begin: where the byte before carries a plain token on.
    for (int before = 1; before < 256; ++before) {
        const std::string text = std::string("  ") + static_cast<char>(before) + "TRACE1(";
        const Text t(text);
        StopSearch s = search(false, 0);
        const Stop found = find_stop(t.bytes(), 3, t.size(), s);
        if (rules::token_begins_after(static_cast<unsigned char>(before))) {
            EXPECT_EQ(found.at, 3u) << before;
        }
        if (found.at != 3) {
            EXPECT_TRUE(rules::continues_plain_token(static_cast<unsigned char>(before))) << before;
        }
    }
}

TEST(BlockSearch, FindsEachKindOfPlace) {
    struct Case {
        std::string text;
        bool quotes;
        std::size_t at;
    } cases[] = {
        {"int x = a / b;  // note", false, 16},
        {"x = \"str\";", false, 10},
        {"x = \"str\";", true, 4},
        {"  trace1(", false, 2},
        {"strace trace", false, 7},
        {" Trace TRACE", false, 1},  // a pair of the two prefixes' bytes is looked at too
        {" TRAce TRACE", false, 1},
        {"(TRACE_POINT", false, 1},
        {"x->trace", false, 3},  // '>' carries a token on; the scanner looks closer
    };
    for (const Case& c : cases) {
        const Text t(c.text);
        for (auto find : {find_stop, find_stop_portable}) {
            StopSearch s = search(c.quotes, 0);
            EXPECT_EQ(find(t.bytes(), 0, t.size(), s).at, c.at) << c.text;
        }
    }
}

}  // namespace
}  // namespace kolvi
