// Sweep 3: leak loops. Each family of the table (a subsystem's main path and one of its failure
// paths, made of rows' baselines and bad cases) runs a warm-up, then 10,000 calls (or its
// stated number) of its main path and as many of its failure path, in passes of the path's
// steps, each step in a case of its own and judged as the bad-input sweep judges a call. Afterwards the libraries hold no more than after the warm-up
// (the ledger of their handles, keys, searches, modules, heap blocks, BSTRs, SAFEARRAYs and COM
// initialisations: Wine's GetProcessHandleCount answers 0, and HeapWalk does not see the C
// runtime's blocks), beyond the family's stated allowance; the test JVM has as many global and
// weak references as before, and no pin or local reference left; and the fixture servers have
// as many live objects as before.
//
// REL_SHARD=k/n runs every n-th family from the k-th (ctest runs the shards side by side);
// REL_ONLY=<text> the families whose name holds the text; REL_CALLS=<n> caps the calls.
#include "BadCases.h"
#include "Faults.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "tempdir.h"
#include "bridge.h"
#include "DirectoryTest.h"

namespace {

using namespace rel;

// Passes before the counts are taken: caches fill on first use (a tenth of the passes, for
// families of few calls).
int warmUp(int passes) { return passes >= 200 ? 20 : (passes + 9) / 10; }

void setUp()
{
    registerRows();
    installGuards();
    dt::library();
    ledger::install();
    // A relative path a step gives lands in the loops' own folder, left empty at the end.
    static std::string folder = tst::tempFolderA() + marker() + "_loops";
    REQUIRE(tst::freshFolder(folder));
    REQUIRE(SetCurrentDirectoryA(folder.c_str()));
    deferStubbornFolders(true);
}

std::vector<Step> resolve(const Family& f, const std::vector<std::pair<std::string, std::string>>& path)
{
    std::vector<Step> steps;
    for (const auto& s : path) steps.push_back(resolveStep(f.library, s.first, s.second));
    return steps;
}

// The cases of a path's steps, one per step, kept across passes (or made for every call).
class StepCases {
public:
    StepCases(size_t steps, bool fresh) : cases_(steps), fresh_(fresh) {}
    Case& at(size_t i)
    {
        if (!cases_[i]) cases_[i] = std::make_unique<Case>();
        return *cases_[i];
    }
    void after(size_t i)
    {
        if (fresh_) cases_[i].reset();
        else cases_[i]->recycle();
    }
private:
    std::vector<std::unique_ptr<Case>> cases_;
    bool fresh_;
};

// One pass of the steps. "" or the first problem, with its step.
std::string pass(const std::vector<Step>& steps, StepCases& cases)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        Case& c = cases.at(i);
        Result got;
        std::vector<std::string> p = runStep(*s.row, c, s.baseline ? nullptr : &s.bad, How::Looped, &got);
        // What Java holds (and the row's release gives back) is no longer the library's.
        if (s.row->release && !got.thrown && !isFailure(*s.row, got)) ledger::handOverResult(got);
        cases.after(i);
        std::string jvm = tjvm::endOfCaseReport();
        if (!jvm.empty()) p.push_back(jvm);
        if (!p.empty()) return s.label() + ": " + p.front();
    }
    return "";
}

struct Counts {
    ledger::Snapshot held;
    int globals = 0, weaks = 0;
    long fixtures = 0;
};

Counts counts()
{
    Counts c;
    c.held = ledger::snapshot();
    c.globals = tjvm::globalRefCount();
    c.weaks = tjvm::weakRefCount();
    c.fixtures = liveFixtureObjects();
    return c;
}

std::string heldText(const ledger::Snapshot& s)
{
    static const char* const kinds[] = {"handle", "registry key", "service handle", "search", "module", "malloc block",
                                        "heap block", "local block", "BSTR", "SAFEARRAY", "COM initialisation"};
    std::string text;
    for (const char* k : kinds) {
        int n = ledger::count(s, k);
        if (n) text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + k;
    }
    return text.empty() ? "nothing" : text;
}

bool runPasses(const Family& f, const char* which, const std::vector<Step>& steps, int n)
{
    std::string p;
    int i = 0;
    {
        StepCases cases(steps.size(), !f.freshWhy.empty());
        LoopOutput output;
        for (; i < n && p.empty(); ++i) p = pass(steps, cases);
    }
    if (p.empty()) return true;
    tst::fail(__FILE__, __LINE__, f.name + ": " + which + " pass " + std::to_string(i) + ": " + p);
    return false;
}

int capped(int n)
{
    const char* cap = std::getenv("REL_CALLS");
    if (cap && std::atoi(cap) > 0 && std::atoi(cap) < n) n = std::atoi(cap);
    return n;
}

int passesFor(int calls, size_t steps) { return (calls + static_cast<int>(steps) - 1) / static_cast<int>(steps); }

void loop(const Family& f)
{
    if (f.library == kBridge) bt::bridge();
    std::vector<Step> mainSteps = resolve(f, f.mainPath), failSteps = resolve(f, f.failurePath);
    REQUIRE(!mainSteps.empty() && !failSteps.empty());
    DWORD start = GetTickCount();
    int mainPasses = passesFor(capped(f.calls), mainSteps.size());
    int failPasses = passesFor(capped(f.failureCalls), failSteps.size());
    if (!runPasses(f, "warm-up main", mainSteps, warmUp(mainPasses)) ||
        !runPasses(f, "warm-up failure", failSteps, warmUp(failPasses)))
        return;
    Counts before = counts();
    if (!runPasses(f, "main", mainSteps, mainPasses) || !runPasses(f, "failure", failSteps, failPasses)) return;
    Counts after = counts();
    std::string left = removeLeftFolders();
    if (!left.empty()) tst::fail(__FILE__, __LINE__, f.name + ": case folders that could not be removed: " + left);

    std::string held = ledger::grown(before.held, f.allowance);
    if (!held.empty()) tst::fail(__FILE__, __LINE__, f.name + ": held after the loops beyond the warm-up's: " + held);
    if (after.globals != before.globals || after.weaks != before.weaks)
        tst::fail(__FILE__, __LINE__, f.name + ": JNI global references " + std::to_string(before.globals) + " -> " +
                                          std::to_string(after.globals) + ", weak " + std::to_string(before.weaks) +
                                          " -> " + std::to_string(after.weaks));
    if (tjvm::pinCount() != 0 || tjvm::localRefCount() != 0)
        tst::fail(__FILE__, __LINE__, f.name + ": " + std::to_string(tjvm::pinCount()) + " pins and " +
                                          std::to_string(tjvm::localRefCount()) + " local references left");
    if (after.fixtures != before.fixtures)
        tst::fail(__FILE__, __LINE__, f.name + ": live fixture objects " + std::to_string(before.fixtures) + " -> " +
                                          std::to_string(after.fixtures));
    std::printf("  %s: %d main path calls (%d passes of %zu steps), %d failure path calls (%d of %zu), %.1f s; "
                "held %s, then %s; %d global references, %ld fixture objects%s%s\n",
                f.name.c_str(), mainPasses * static_cast<int>(mainSteps.size()), mainPasses, mainSteps.size(),
                failPasses * static_cast<int>(failSteps.size()), failPasses, failSteps.size(),
                (GetTickCount() - start) / 1000.0, heldText(before.held).c_str(), heldText(after.held).c_str(), after.globals,
                after.fixtures, f.fewerWhy.empty() ? "" : "; fewer main calls: ", f.fewerWhy.c_str());
    if (!f.fewerFailuresWhy.empty()) std::printf("    fewer failure calls: %s\n", f.fewerFailuresWhy.c_str());
}

} // namespace

TEST(every_family_names_its_steps)
{
    registerRows();
    for (const Family* f : families()) {
        if (f->mainPath.empty() || f->failurePath.empty())
            tst::fail(__FILE__, __LINE__, f->name + ": a family needs a main path and a failure path");
        if ((f->calls < 10000 && f->fewerWhy.empty()) || (f->failureCalls < 10000 && f->fewerFailuresWhy.empty()))
            tst::fail(__FILE__, __LINE__, f->name + ": fewer than 10000 calls without a reason");
        if (!f->allowance.empty() && f->allowanceWhy.empty())
            tst::fail(__FILE__, __LINE__, f->name + ": an allowance without a reason");
        resolve(*f, f->mainPath);
        resolve(*f, f->failurePath);
    }
}

TEST(leak_loops)
{
    setUp();
    int shard = 1, shards = 1;
    if (const char* s = std::getenv("REL_SHARD")) std::sscanf(s, "%d/%d", &shard, &shards);
    const char* only = std::getenv("REL_ONLY");
    // In the order of their names: the shards are the same whatever order the table files
    // register in.
    std::vector<const Family*> all(families().begin(), families().end());
    std::sort(all.begin(), all.end(), [](const Family* a, const Family* b) { return a->name < b->name; });
    int index = 0, run = 0;
    for (const Family* f : all) {
        if ((index++ % shards) != shard - 1) continue;
        if (only && f->name.find(only) == std::string::npos) continue;
        loop(*f);
        ++run;
    }
    std::printf("  shard %d/%d: %d families\n", shard, shards, run);
}
