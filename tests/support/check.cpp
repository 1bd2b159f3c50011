#include "check.h"

#include <windows.h>
#include <cstdlib>

namespace tst {

std::vector<Case>& registry() { static std::vector<Case> r; return r; }

static std::vector<AfterEach>& afterEach() { static std::vector<AfterEach> v; return v; }
void addAfterEach(AfterEach fn) { afterEach().push_back(std::move(fn)); }

static const char* g_current = "";
static int g_failures = 0;
static std::vector<std::string> g_info;
static CRITICAL_SECTION* lock()
{
    static CRITICAL_SECTION cs;
    static bool init = (InitializeCriticalSection(&cs), true);
    (void)init;
    return &cs;
}

const char* currentCase() { return g_current; }

std::string uniqueName(const char* prefix)
{
    return std::string(prefix) + "_" + std::to_string(GetCurrentProcessId()) + "_" + g_current;
}

Info::Info(std::string text) { g_info.push_back(std::move(text)); }
Info::~Info() { g_info.pop_back(); }

void fail(const char* file, int line, const std::string& what)
{
    EnterCriticalSection(lock());
    const char* base = std::strrchr(file, '/');
    std::string ctx;
    for (auto& i : g_info) ctx += " [" + i + "]";
    std::printf("  FAIL %s:%d: %s%s\n", base ? base + 1 : file, line, what.c_str(), ctx.c_str());
    std::fflush(stdout);
    ++g_failures;
    LeaveCriticalSection(lock());
}

} // namespace tst

int main(int argc, char** argv)
{
    // A crash must end the program, not wait for a dialog.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int passed = 0, failed = 0;
    for (auto& c : tst::registry()) {
        if (argc > 1) {
            bool match = false;
            for (int i = 1; i < argc; ++i)
                if (std::strstr(c.name, argv[i])) match = true;
            if (!match) continue;
        }
        tst::g_current = c.name;
        int before = tst::g_failures;
        try {
            c.fn();
        } catch (const tst::Abort&) {
        } catch (const std::exception& e) {
            tst::fail(c.file, 0, std::string("exception: ") + e.what());
        } catch (...) {
            tst::fail(c.file, 0, "unknown C++ exception");
        }
        for (auto& hook : tst::afterEach()) {
            std::string problem = hook();
            if (!problem.empty()) tst::fail(c.file, 0, problem);
        }
        bool ok = tst::g_failures == before;
        std::printf("%s %s\n", ok ? "ok  " : "FAIL", c.name);
        (ok ? passed : failed)++;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed > 100 ? 100 : failed;
}
