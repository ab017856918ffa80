// Properties of whole runs over generated C-like sources. Every case comes
// from a fixed seed, so a failure names the seed that reproduces it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/expected.h"
#include "tests/support/programs.h"
#include "tests/support/runs.h"

namespace kolvi_test {
namespace {


// A small, fully specified generator: the same seed gives the same sources
// with every compiler and library.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    std::uint64_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(static_cast<int>(N))];
    }

private:
    std::uint64_t s_;
};

// Words that look like trace points to a careless reader but are keywords
// of neither edition.
const char* const near_misses[] = {"TRACE",  "TRACE6",      "TRACE10",      "trace16", "Trace1",
                                   "TRACE1x", "xTRACE1",    "TRACE_POINT6", "TRACE_", "TRACE_RESETS",
                                   "trace_point1", "TRACE_POINT0"};
const char* const words[] = {"int", "x", "y1", "uart_send", "ata", "return", "0x1F", "42", "buf", "_tmp"};
const char* const spaces[] = {" ", " ", "\t", "\n", "\r\n", "  \n", "\n\n", "\v", "\f", " \t "};

// Ordinary C-like text: no keyword anywhere outside // comments, every
// string literal closed on its line and short enough for both editions.
std::string ordinary_text(Rng& rng, int pieces) {
    std::string s;
    for (int i = 0; i < pieces; ++i) {
        switch (rng.below(12)) {
        case 0: s += rng.pick(near_misses); break;
        case 1: s += "// note TRACE1(0, knl, 1, \"in a comment\") \xe4\xf6\n"; break;
        case 2: s += "/* block: a/b, c*d */"; break;
        case 3: s += "\"two words, and // slashes\""; break;
        case 4: s += "'\"'"; break;
        case 5: s += "#include <stdio.h>\n"; break;
        case 6: s += std::string(1, ";:,{}+-/*=()[]"[rng.below(14)]); break;
        case 7: s += "\xff\x80\xc3\xa9"; break;
        case 8: s += rng.pick(spaces); break;
        default: s += rng.pick(words); break;
        }
        s += rng.pick(spaces);
    }
    if (rng.chance(30)) s += "// no line end at the last line";
    return s;
}

const char* const categories[] = {"knl", "ata", "uart", "sys", "net"};
const char* const formats[] = {"\"plain\"", "\"value %d of %s\"", "\"with, comma; and // slashes\"", "\"\""};

// One trace point call, well formed, with the head spread out at random.
std::string trace_call(Rng& rng, bool legacy_allowed, bool reset_allowed) {
    auto ws = [&rng]() -> std::string {
        static const char* const in_head[] = {"", "", " ", "  ", "\n", "\t", "\r\n "};
        return rng.pick(in_head);
    };
    static const char* const macros[] = {"TRACE0", "TRACE1", "TRACE2", "TRACE3", "TRACE4", "TRACE5",
                                         "trace0", "trace1", "trace2", "trace3", "trace4", "trace5",
                                         "TRACE11", "TRACE12", "TRACE13", "trace14", "trace15"};
    static const char* const legacies[] = {"TRACE_POINT", "TRACE_POINT1", "TRACE_POINT3", "TRACE_POINT5"};
    if (reset_allowed && rng.chance(5)) return "TRACE_RESET();";
    std::string name = legacy_allowed && rng.chance(20) ? rng.pick(legacies) : rng.pick(macros);
    std::string level = std::to_string(rng.below(12));
    if (rng.chance(10)) level = "0" + level;
    return name + ws() + "(" + ws() + std::to_string(rng.below(500)) + ws() + "," + ws() + rng.pick(categories) +
           ws() + "," + ws() + level + ws() + "," + ws() + rng.pick(formats) + ", x);";
}

std::string traced_text(Rng& rng, int calls, bool legacy_allowed) {
    std::string s;
    for (int i = 0; i < calls; ++i) {
        s += ordinary_text(rng, rng.below(6));
        s += rng.pick(spaces);
        s += trace_call(rng, legacy_allowed, true);
        s += rng.pick(spaces);
    }
    return s + ordinary_text(rng, rng.below(4)) + "\n";
}

// Random settings of a run, before "-f".
std::vector<std::string> random_settings(Rng& rng, bool presnum_allowed) {
    std::vector<std::string> args;
    if (rng.chance(70)) {
        int lo = rng.below(6);
        args.insert(args.end(), {"-lvl", std::to_string(lo) + ".." + std::to_string(lo + rng.below(8))});
    }
    if (rng.chance(50)) {
        std::string list;
        for (const char* c : categories)
            if (rng.chance(40)) list += std::string(list.empty() ? "" : ",") + c;
        args.insert(args.end(), {"-cat", list.empty() ? "sys" : list});
    }
    if (presnum_allowed && rng.chance(40)) args.push_back("-pn");
    if (rng.chance(40)) args.insert(args.end(), {"-lc", rng.pick(categories)});
    if (rng.chance(40)) args.insert(args.end(), {"-leg", std::to_string(rng.below(10))});
    return args;
}

std::vector<std::string> with_sources(std::vector<std::string> args, const std::vector<std::string>& names) {
    args.push_back("-f");
    args.insert(args.end(), names.begin(), names.end());
    return args;
}


TEST(Property, SourcesWithoutKeywordsComeBackByteForByte) {
    for (const Program& p : both_programs()) {
        for (std::uint64_t seed = 1; seed <= 25; ++seed) {
            SCOPED_TRACE(std::string(p.name) + " seed " + std::to_string(seed));
            Rng rng(seed);
            TempDir dir;
            std::vector<std::string> names, texts;
            for (int i = rng.below(3); i >= 0; --i) {
                names.push_back("src" + std::to_string(i) + ".c");
                texts.push_back(ordinary_text(rng, 1 + rng.below(60)));
                write_file(dir / names.back(), texts.back());
            }
            RunResult r = run(p.path, with_sources(random_settings(rng, true), names), dir.path());
            ASSERT_EQ(r.signal, 0);
            ASSERT_EQ(r.status, 0) << r.out;
            for (std::size_t i = 0; i < names.size(); ++i) {
                EXPECT_EQ(read_file(dir / names[i]), texts[i]) << names[i];
                EXPECT_FALSE(exists(dir / (names[i] + ".sav"))) << names[i];  // nothing changed: nothing saved
            }
            EXPECT_EQ(read_file(dir / "trace.tp"), overflow);
            EXPECT_FALSE(has_temp_file(dir.path()));
        }
    }
}

TEST(Property, ASecondRunWithTheSameSettingsChangesNothing) {
    for (const Program& p : both_programs()) {
        const bool is_222 = p.removes_temp;
        int runs_with_records = 0;  // the generator must really make trace points
        for (std::uint64_t seed = 100; seed < 125; ++seed) {
            SCOPED_TRACE(std::string(p.name) + " seed " + std::to_string(seed));
            Rng rng(seed);
            std::vector<std::string> settings = random_settings(rng, is_222);
            bool presnum = false;
            for (const auto& a : settings) presnum |= a == "-pn";
            // An inactive legacy trace point is written with blanks in its
            // head, which -pn drops from that head on the next run.
            const bool legacy = !presnum;
            TempDir dir;
            std::vector<std::string> names, originals;
            for (int i = 0, n = 1 + rng.below(3); i < n; ++i) {
                // Appended, not "m" + std::to_string(i): see fault_test.cpp.
                names.push_back(std::string("m").append(std::to_string(i)).append(".c"));
                originals.push_back(traced_text(rng, 1 + rng.below(8), legacy));
                write_file(dir / names.back(), originals.back());
            }
            const auto args = with_sources(settings, names);
            RunResult first = run(p.path, args, dir.path());
            ASSERT_EQ(first.signal, 0);
            ASSERT_EQ(first.status, 0) << first.out;
            std::vector<std::string> once;
            for (const auto& n : names) once.push_back(read_file(dir / n));
            const std::string records = read_file(dir / "trace.tp");
            if (records != overflow) ++runs_with_records;

            RunResult second = run(p.path, args, dir.path());
            ASSERT_EQ(second.signal, 0);
            ASSERT_EQ(second.status, 0) << second.out;
            EXPECT_EQ(second.out, first.out);
            for (std::size_t i = 0; i < names.size(); ++i) {
                EXPECT_EQ(read_file(dir / names[i]), once[i]) << names[i];
                // The save copy holds the text from before the run that last
                // changed the source: the first one.
                if (once[i] == originals[i]) {
                    EXPECT_FALSE(exists(dir / (names[i] + ".sav"))) << names[i];
                } else {
                    EXPECT_EQ(read_file(dir / (names[i] + ".sav")), originals[i]) << names[i];
                }
            }
            EXPECT_EQ(read_file(dir / "trace.tp"), records);
        }
        EXPECT_GT(runs_with_records, 10) << p.name;
    }
}

// Text that stops the run at a known place, for the given edition.
std::string failing_text(Rng& rng, bool is_222) {
    std::vector<std::string> faults = {
        "TRACE1 x;",                                   // missing open paren
        "TRACE2(0 knl, 1, \"f\");",                    // missing comma
        "trace3(-1, knl, 1, \"f\");",                  // a minus sign is a token of its own
        "TRACE_POINT2(a, b c, \"f\");",                // missing comma in a legacy head
        "TRACE4(0, knl, 1, \"no closing quote\n",      // string literal meets the line end
        "TRACE5(0, knl, 1, \"" + std::string(260, 's') + "\");",  // string literal too long
        std::string("int a\0b;", 8),                   // a byte 0
        "TRACE1(0, knl, 1,",                           // the source ends in the head (active)
        "TRACE0(0, knl,",                              // the source ends in the head
    };
    if (!is_222) faults.push_back(std::string(254, 'i') + ";");  // token too long for 0.0.1
    std::string s = traced_text(rng, rng.below(4), true);
    s += faults[static_cast<std::size_t>(rng.below(static_cast<int>(faults.size())))];
    // The ending ones must end the source; the others may be followed by more.
    if (s.back() != ',') s += traced_text(rng, rng.below(3), true);
    return s;
}

TEST(Property, AFatalErrorLeavesTheFailingSourceAsItWas) {
    for (const Program& p : both_programs()) {
        for (std::uint64_t seed = 200; seed < 225; ++seed) {
            SCOPED_TRACE(std::string(p.name) + " seed " + std::to_string(seed));
            Rng rng(seed);
            const std::vector<std::string> settings = {"-lvl", "0..999"};
            const std::string good = traced_text(rng, 1 + rng.below(4), true);
            const std::string bad = failing_text(rng, p.removes_temp);
            const std::string later = traced_text(rng, 1 + rng.below(4), true);

            // What the good source becomes on its own.
            TempDir alone;
            write_file(alone / "good.c", good);
            RunResult ref = run(p.path, with_sources(settings, {"good.c"}), alone.path());
            ASSERT_EQ(ref.status, 0) << ref.out;

            TempDir dir;
            write_file(dir / "good.c", good);
            write_file(dir / "bad.c", bad);
            write_file(dir / "later.c", later);
            RunResult r = run(p.path, with_sources(settings, {"good.c", "bad.c", "later.c"}), dir.path());
            ASSERT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 2) << r.out;
            EXPECT_NE(r.out.find("error"), std::string::npos) << r.out;
            EXPECT_EQ(read_file(dir / "good.c"), read_file(alone / "good.c"));
            EXPECT_EQ(read_file(dir / "bad.c"), bad);
            EXPECT_EQ(read_file(dir / "later.c"), later);
            EXPECT_FALSE(exists(dir / "later.c.sav"));
            if (p.removes_temp) {
                EXPECT_FALSE(has_temp_file(dir.path()));
            }
            // The records of the finished source are kept.
            const std::string records = read_file(dir / "trace.tp");
            const std::string good_records = read_file(alone / "trace.tp");
            EXPECT_EQ(records.compare(0, good_records.size(), good_records), 0) << records;
        }
    }
}

// Bytes of every kind, with keywords and half-written heads mixed in.
std::string noisy_text(Rng& rng) {
    static const char* const bits[] = {"TRACE1", "trace12", "TRACE_POINT", "TRACE_RESET", "(", ",", "\"",
                                       "//", "\n", " ", "knl", "7", "-", "TRACE13(0, ata, 3, \"x\")"};
    std::string s;
    for (int i = 0, n = rng.below(80); i < n; ++i) {
        if (rng.chance(60)) s += rng.pick(bits);
        else s += static_cast<char>(rng.below(256));
    }
    return s;
}

TEST(Property, NoInputEndsTheProcessBySignalOrLeavesAHalfWrittenSource) {
    for (const Program& p : both_programs()) {
        for (std::uint64_t seed = 300; seed < 360; ++seed) {
            SCOPED_TRACE(std::string(p.name) + " seed " + std::to_string(seed));
            Rng rng(seed);
            const std::string text = noisy_text(rng);
            TempDir dir;
            write_file(dir / "n.c", text);
            RunResult r = run(p.path, with_sources(random_settings(rng, p.removes_temp), {"n.c"}), dir.path());
            ASSERT_EQ(r.signal, 0);
            ASSERT_TRUE(r.status == 0 || r.status == 2) << r.status;
            // Standard error holds nothing but what the source is warned of.
            for (std::size_t at = 0; at < r.err.size();) {
                const std::size_t end = r.err.find('\n', at);
                const std::string line = r.err.substr(at, end - at);
                EXPECT_TRUE(line.rfind("kolvi: warning: n.c:", 0) == 0 || line.rfind("kolvi: note: n.c:", 0) == 0)
                    << line;
                at = end == std::string::npos ? r.err.size() : end + 1;
            }
            if (r.status == 2) {
                EXPECT_EQ(read_file(dir / "n.c"), text);
            }
            if (p.removes_temp) {
                EXPECT_FALSE(has_temp_file(dir.path()));
            }
        }
    }
}

}  // namespace
}  // namespace kolvi_test
