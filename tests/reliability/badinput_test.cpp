// Sweep 1: every export against bad input, by construction. For each native of the table, and
// each parameter, the bad values of its role replace the baseline's argument one at a time;
// each case must end with the row's expectation (the failure value unless the row says
// otherwise), print only the row's lines, leave no JNI misuse, pin or reference, and leave
// nothing with the sweep's marker outside the case's own key, folder and service.
#include "BadCases.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"

namespace {

using namespace rel;

struct Tally {
    int cases = 0, skipped = 0, failed = 0;
};

// Runs one call in a case of its own and reports its problems, prefixed by `label`.
void runOne(const Row& row, const std::string& label, const BadCase* bad, Tally& tally)
{
    std::vector<std::string> problems;
    if (std::getenv("REL_VERBOSE")) std::printf("  ... %s [%s]\n", row.label().c_str(), label.c_str());
    {
        Case c;
        problems = runStep(row, c, bad);
        c.finish();
        std::string jvm = tjvm::endOfCaseReport();
        if (!jvm.empty()) problems.push_back(jvm);
    }
    std::string outside = outsideChanges(row.watch);
    if (!outside.empty()) problems.push_back("left outside the case's own places: " + outside);
    ++tally.cases;
    for (const auto& p : problems) {
        tst::fail(__FILE__, __LINE__, row.label() + " [" + label + "]: " + p);
        ++tally.failed;
    }
}

void sweepLibrary(const char* lib)
{
    registerRows();
    installGuards();
    const char* only = std::getenv("REL_ONLY");
    Tally total;
    for (const Row* row : rows()) {
        if (row->library != lib) continue;
        if (only && row->label().find(only) == std::string::npos) continue;
        if (!row->skipAll.empty()) {
            std::printf("  %s: not applicable: %s\n", row->label().c_str(), row->skipAll.c_str());
            continue;
        }
        if (!row->baseline) {
            tst::fail(__FILE__, __LINE__, row->label() + ": the row has no baseline");
            continue;
        }
        Tally t;
        runOne(*row, "baseline", nullptr, t);
        for (const BadCase& b : badCases(*row)) {
            Expect e = expectationOf(*row, b);
            if (e.kind == Expect::Kind::Skip) {
                ++t.skipped;
                continue;
            }
            runOne(*row, b.label, &b, t);
        }
        std::printf("  %s: %d cases, %d not applicable, %d problems\n", row->label().c_str(), t.cases, t.skipped, t.failed);
        total.cases += t.cases;
        total.skipped += t.skipped;
        total.failed += t.failed;
    }
    std::printf("  %s: %d cases run, %d not applicable, %d problems\n", lib, total.cases, total.skipped, total.failed);
}

} // namespace

TEST(every_native_and_export_has_a_row)
{
    registerRows();
    for (const auto& p : coverageProblems()) tst::fail(__FILE__, __LINE__, p);
}

TEST(agent_library_against_bad_input) { sweepLibrary(kAgent); }
TEST(bridge_against_bad_input) { sweepLibrary(kBridge); }
TEST(patch_library_against_bad_input) { sweepLibrary(kPatch); }
