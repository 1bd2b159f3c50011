// Sweep 2: every Windows call of each export's baseline made to fail once, and every JNI
// allocation. The baseline runs once to count the failable calls it makes (through the
// libraries' imports and run-time look-ups), then once per call with that call failing, then
// once per JNI allocation with that allocation failing. Each run must give the row's failure
// value (or, where the row says so, go on without the failed call), print only the row's lines,
// leave the test JVM clean, and leave nothing held: the ledger of handles, keys, heap blocks,
// BSTRs, COM initialisations and the fixtures' live objects are as before the case.
#include "Faults.h"
#include "Sweep.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "check.h"
#include "bridge.h"
#include "DirectoryTest.h"

namespace {

using namespace rel;

// "hvx6283e.dll:malloc" is the call of "malloc"; "kernel32.dll!GetSystemWindowsDirectoryA" the
// looked-up one of "GetSystemWindowsDirectoryA".
bool callOf(const std::string& call, const std::string& name)
{
    size_t cut = call.find_last_of(":!");
    return call.compare(cut == std::string::npos ? 0 : cut + 1, std::string::npos, name) == 0;
}

bool tolerated(const Row& row, const std::string& failed, const std::string& previous)
{
    for (const auto& t : row.tolerated) {
        size_t after = t.find(" after ");
        if (after == std::string::npos ? callOf(failed, t)
                                       : callOf(failed, t.substr(0, after)) && callOf(previous, t.substr(after + 7)))
            return true;
    }
    return false;
}

// An error the JVM raised itself: the export gave up and left it pending.
bool jvmError(const tjvm::Thrown& t) { return t && (t.is("java/lang/VirtualMachineError") || t.is("java/lang/LinkageError")); }

enum class Fault { None, Call, Allocation };

struct Run {
    std::vector<std::string> calls;
    int allocations = 0;
    std::string failed;            // what was made to fail ("" when nothing was)
    std::vector<std::string> problems;
    bool held = false;             // one of the problems is what it left held
};

// One case: the baseline with the fault, judged.
Run runCase(const Row& row, Fault fault, int index, bool judge = true)
{
    Run run;
    ledger::Snapshot before = ledger::snapshot();
    long fixturesBefore = liveFixtureObjects();
    {
        Case c;
        Args args = row.baseline(c);
        jobject self = nullptr;
        if (!row.isStatic) self = row.self ? row.self(c) : tjvm::allocObject(row.cls.c_str());
        int allocationsBefore = 0;
        Result got = call(row, c, args, [&](Args&) {
            allocationsBefore = tjvm::allocationCount();
            if (fault == Fault::Allocation) tjvm::failAllocation(index);
            tracer::arm(fault == Fault::Call ? index : -1);
        }, self);
        tracer::disarm();
        run.calls = tracer::calls();
        run.allocations = tjvm::allocationCount() - allocationsBefore;
        run.failed = fault == Fault::Call ? tracer::failed()
                   : fault == Fault::Allocation && tjvm::allocationFailed() ? "JNI:" + tjvm::failedAllocation() : "";
        if (judge) {
            // The result's value alone (what Java would read if nothing were pending).
            Result valueOnly{got.type, got.value, {}, ""};
            bool valueFails = isFailure(row, valueOnly) || (row.alsoGivesUp && row.alsoGivesUp(valueOnly));
            bool byException = !row.failThrows.empty();
            // A native without a failure value of its own goes on as it can (what it returns
            // then is its documented fallback); the other checks still hold.
            bool gaveUp = row.voidFailure || isFailure(row, got) || (jvmError(got.thrown) && (byException || valueFails)) ||
                          (row.alsoGivesUp && !got.thrown && row.alsoGivesUp(got));
            std::string previous = fault == Fault::Call && index > 0 && static_cast<size_t>(index) <= run.calls.size()
                                       ? run.calls[static_cast<size_t>(index) - 1] : "";
            bool mayGoOn = !run.failed.empty() && tolerated(row, run.failed, previous);
            if (!run.failed.empty() && !gaveUp && !mayGoOn)
                run.problems.push_back("gave " + got.text() + " although " + run.failed + " failed");
            if (got.thrown && !jvmError(got.thrown) && !byException)
                run.problems.push_back("left " + got.thrown.className + " pending");
            if (jvmError(got.thrown) && !byException && !row.voidFailure && !valueFails && !mayGoOn)
                run.problems.push_back("returned " + got.text() + " with the JVM's error pending");
            std::vector<std::string> lines = row.lines;
            lines.push_back("getNativeString GetLastError: %d\n");
            std::string printed = printedProblems(lines, got.out);
            if (!printed.empty()) run.problems.push_back(printed);
        }
        if (!got.thrown && !isFailure(row, got)) {
            ledger::handOverResult(got);
            if (row.release) row.release(c, got);
        }
        c.finish();
        std::string jvm = tjvm::endOfCaseReport();
        if (judge && !jvm.empty()) run.problems.push_back(jvm);
    }
    if (!judge) return run;
    std::string held = ledger::grown(before);
    if (!held.empty()) run.problems.push_back("left held: " + held);
    long fixturesAfter = liveFixtureObjects();
    if (fixturesAfter != fixturesBefore)
        run.problems.push_back("fixture objects alive: " + std::to_string(fixturesAfter) + ", before " +
                               std::to_string(fixturesBefore));
    run.held = !held.empty() || fixturesAfter != fixturesBefore;
    return run;
}

// A run that left something held is made once more, and the second is judged: a failure can
// take a path that fills a cache on first use (the C++ runtime's exception state on the first
// throw of a failed nothrow new, say), and only what is held again is held for good.
Run runFault(const Row& row, Fault fault, int index)
{
    Run r = runCase(row, fault, index);
    return r.held ? runCase(row, fault, index) : r;
}

struct Tally {
    int rows = 0, calls = 0, allocations = 0, problems = 0, skipped = 0;
};

void report(const Row& row, const std::string& what, const Run& run, Tally& t)
{
    for (const auto& p : run.problems) {
        tst::fail(__FILE__, __LINE__, row.label() + " [" + what + "]: " + p);
        ++t.problems;
    }
}

void setUp()
{
    registerRows();
    installGuards();
    // Helpers that put stand-ins into a library's imports for good do so before the ledger
    // and the tracer, which then sit in front of them.
    dt::library();
    ledger::install();
    tracer::install();
}

void sweepLibrary(const char* lib)
{
    setUp();
    if (std::string(lib) == kBridge) bt::bridge();
    const char* only = std::getenv("REL_ONLY");
    // REL_SHARD=k/n: every n-th row of the library from the k-th (ctest runs the shards side
    // by side).
    int shard = 1, shards = 1, index = 0;
    if (const char* sh = std::getenv("REL_SHARD")) std::sscanf(sh, "%d/%d", &shard, &shards);
    Tally total;
    for (const Row* row : rows()) {
        if (row->library != lib) continue;
        if ((index++ % shards) != shard - 1) continue;
        if (only && row->label().find(only) == std::string::npos) continue;
        if (!row->skipAll.empty() || !row->noFaults.empty() || !row->baseline) {
            std::printf("  %s: not run: %s\n", row->label().c_str(),
                        row->baseline ? (row->skipAll + row->noFaults).c_str() : "no baseline");
            ++total.skipped;
            continue;
        }
        Tally t;
        runCase(*row, Fault::None, -1, false);   // caches filled on first use
        Run counted = runCase(*row, Fault::None, -1);
        report(*row, "counting run", counted, t);
        if (std::getenv("REL_VERBOSE"))
            for (size_t k = 0; k < counted.calls.size(); ++k) std::printf("    call %zu: %s\n", k + 1, counted.calls[k].c_str());
        std::set<std::string> notReached;
        for (size_t k = 0; k < counted.calls.size(); ++k) {
            Run r = runFault(*row, Fault::Call, static_cast<int>(k));
            ++t.calls;
            if (r.failed.empty()) notReached.insert(counted.calls[k]);
            report(*row, counted.calls[k] + " failed (call " + std::to_string(k + 1) + ")", r, t);
            if (std::getenv("REL_VERBOSE") && !r.problems.empty())
                for (size_t j = 0; j < r.calls.size(); ++j) std::printf("      then %zu: %s\n", j + 1, r.calls[j].c_str());
        }
        for (int a = 0; a < counted.allocations; ++a) {
            Run r = runFault(*row, Fault::Allocation, a);
            ++t.allocations;
            report(*row, "JNI allocation " + std::to_string(a + 1) + " failed (" + r.failed + ")", r, t);
        }
        std::printf("  %s: %zu calls failed, %d JNI allocations failed, %d problems\n", row->label().c_str(),
                    counted.calls.size(), counted.allocations, t.problems);
        ++total.rows;
        total.calls += t.calls;
        total.allocations += t.allocations;
        total.problems += t.problems;
    }
    std::printf("  %s: %d exports, %d Windows calls failed, %d JNI allocations failed, %d not run, %d problems\n", lib,
                total.rows, total.calls, total.allocations, total.skipped, total.problems);
}

} // namespace

TEST(every_import_is_in_the_fault_catalogue)
{
    setUp();
    for (const auto& p : tracer::uncatalogued()) tst::fail(__FILE__, __LINE__, p);
}

TEST(agent_library_with_failing_calls) { sweepLibrary(kAgent); }
TEST(bridge_with_failing_calls) { sweepLibrary(kBridge); }
TEST(patch_library_with_failing_calls) { sweepLibrary(kPatch); }
