// Planning ahead on threads: each thread scans, compares and counts with
// state of its own, so that two sources planned at once on two threads
// give what planning them one after the other gives.
#include "cli/workers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/edition_222.h"
#include "report/messages.h"
#include "tests/support/files.h"

namespace kolvi {
namespace {

// What a plan says, written out: whether it is clean, its counts, lines,
// switches and records.
std::string described(const PlannedAhead& a) {
    // Appended piece by piece: g++ 12 at -O3 warns falsely of `+` chains.
    std::string d = a.clean ? "clean" : "not clean";
    for (const auto& [word, value] : {std::pair{" first ", a.first_number}, std::pair{" active ", a.active},
                                      std::pair{" total ", a.total}, std::pair{" legacy ", a.legacy},
                                      std::pair{" line ", a.end_line}, std::pair{" quotes ", a.raw_quotes_at_end}}) {
        d += word;
        d += std::to_string(value);
    }
    d += '\n';
    for (const PlannedRecord& r : a.records) {
        d += std::to_string(r.number);
        d += ' ';
        d += std::to_string(r.macro);
        d += " line ";
        d += std::to_string(r.line);
        d += ' ';
        d.append(a.record_text, r.text_at, r.category_size + r.format_size);
        d += '\n';
    }
    return d;
}

std::string long_source(int first, int count) {
    std::string s = "/* numbered from ";
    s += std::to_string(first);
    s += " */\n";
    for (int i = 0; i < count; ++i) {
        s += "void f";
        s += std::to_string(i);
        s += "(void) {\n    TRACE2(";
        s += std::to_string(first + i);
        s += ", knl, ";
        s += std::to_string(i % 4);
        s += ", \"call ";
        s += std::to_string(i);
        s += " %d\", ";
        s += std::to_string(i);
        s += ");\n    trace1(0, ata, 1000, \"off\");\n}\n";
    }
    return s;
}

TEST(Workers, TwoSourcesPlannedAtOnceOnTwoThreadsAsOneAfterTheOther) {
    edition = &edition_222;
    const kolvi_test::TempDir dir;
    // Numbered as a run leaves them, both long enough to cross many read
    // buffers; the third changes (a number out of place), the fourth has an
    // error.
    std::vector<std::string> texts = {long_source(1, 3000), long_source(3001, 2500), long_source(7, 3),
                                      long_source(1, 2)};
    texts[2] += long_source(0, 1);
    texts[3] += "TRACE1(1, knl";
    std::vector<std::string> fulls;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string name = "s";
        name += std::to_string(i);
        name += ".c";
        fulls.push_back(dir / name);
        kolvi_test::write_file(fulls.back(), texts[i]);
    }
    const Selection selection{.minlvl = 0, .maxlvl = 3, .categs = "", .presnum = false, .leglvl = 0, .legcat = "nil"};
    std::vector<std::string> alone;
    for (const std::string& full : fulls) {
        PlannedAhead a;
        plan_ahead(a, full, selection, false);
        alone.push_back(described(a));
        let_ahead_go(a);
    }
    EXPECT_EQ(alone[0].substr(0, alone[0].find('\n')), "clean first 1 active 3000 total 6000 legacy 0 line 12002 quotes 1");
    EXPECT_EQ(alone[1].substr(0, alone[1].find('\n')), "clean first 3001 active 2500 total 5000 legacy 0 line 10002 quotes 1");
    EXPECT_EQ(alone[2].substr(0, 10), "not clean ");
    EXPECT_EQ(alone[3].substr(0, 10), "not clean ");
    for (int round = 0; round < 10; ++round) {
        std::vector<PlannedAhead> plans(fulls.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < fulls.size(); ++i)
            threads.emplace_back([&, i] { plan_ahead(plans[i], fulls[i], selection, false); });
        for (std::thread& t : threads) t.join();
        for (std::size_t i = 0; i < fulls.size(); ++i) {
            EXPECT_EQ(described(plans[i]), alone[i]) << "source " << i << ", round " << round;
            let_ahead_go(plans[i]);
        }
    }
}

}  // namespace
}  // namespace kolvi
