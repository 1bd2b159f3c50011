/*
 * Keeps the registered cases, the after-case hooks and the stack of context texts, and prints each
 * failure line with the texts still on that stack.
 */
#include "check.h"
#include "lock.h"

#include <windows.h>
#include <cstdlib>

namespace tst {

// Made on the first call, so TEST objects in other files can register during static
// initialisation, whatever order those files start in.
std::vector<Case>& registry() { static std::vector<Case> r; return r; }

std::vector<AfterEach>& afterEachHooks() { static std::vector<AfterEach> v; return v; }
void addAfterEach(AfterEach fn) { afterEachHooks().push_back(std::move(fn)); }

// The case running and the failures so far (the main program of testmain.cpp keeps them).
const char* g_current = "";
int g_failures = 0;
static std::vector<std::string> g_info;
static Lock g_lock;

const char* currentCase() { return g_current; }

std::string uniqueName(const char* prefix)
{
    return std::string(prefix) + "_" + std::to_string(GetCurrentProcessId()) + "_" + g_current;
}

Info::Info(std::string text) { g_info.push_back(std::move(text)); }
Info::~Info() { g_info.pop_back(); }

void fail(const char* file, int line, const std::string& what)
{
    Locked held(g_lock);
    // Cuts the path to its file name: "tests/a.cpp" prints as "a.cpp".
    const char* base = std::strrchr(file, '/');
    std::string ctx;
    for (auto& i : g_info) ctx += " [" + i + "]";
    std::printf("  FAIL %s:%d: %s%s\n", base ? base + 1 : file, line, what.c_str(), ctx.c_str());
    std::fflush(stdout);
    ++g_failures;
}

} // namespace tst
