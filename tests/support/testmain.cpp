// The main program of a test: runs the cases (those whose name contains one of the arguments,
// when there are arguments) and the after-each hooks, and prints the closing line. In an object
// of its own, so that a program of the test tree with a main of its own (the benchmarks) can
// still link the framework.
#include "check.h"

#include <windows.h>

#include <cstdlib>
#include <exception>

namespace tst {
extern const char* g_current;
extern int g_failures;
std::vector<AfterEach>& afterEachHooks();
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
        for (auto& hook : tst::afterEachHooks()) {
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
