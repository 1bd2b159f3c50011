// getNativeString on a system that refuses WC_NO_BEST_FIT_CHARS: the first conversion of the
// process probes once (with the flag, then without) and every conversion after it goes
// without the flag, whatever code the refusal gives. Run once per refusal code (TEST_REFUSAL),
// each in a process of its own, since the decision is made once per process.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "JniValues.h"
#include "check.h"
#include "intercept.h"
#include "testjvm.h"

namespace {

using WideToMultiFn = int(WINAPI*)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL);
WideToMultiFn g_real = nullptr;
DWORD g_refusal = 0;
std::vector<DWORD> g_flags;
bool g_recording = false;   // only the library's calls (the test JVM converts text too)

int WINAPI refusingWideToMulti(UINT cp, DWORD flags, LPCWCH w, int wn, LPSTR out, int outn, LPCCH def, LPBOOL used)
{
    if (!g_recording) return g_real(cp, flags, w, wn, out, outn, def, used);
    g_flags.push_back(flags);
    if (flags & WC_NO_BEST_FIT_CHARS) {
        SetLastError(g_refusal);
        return 0;
    }
    return g_real(cp, flags, w, wn, out, outn, def, used);
}

} // namespace

TEST(a_refused_flag_is_probed_once_and_left_out)
{
    const char* refusal = std::getenv("TEST_REFUSAL");
    REQUIRE(refusal != nullptr);
    g_refusal = static_cast<DWORD>(std::strtoul(refusal, nullptr, 10));
    tst::ImportHook hook(GetModuleHandleA(nullptr), "kernel32.dll", "WideCharToMultiByte",
                         reinterpret_cast<void*>(refusingWideToMulti));
    REQUIRE(hook.active());
    g_real = hook.original<WideToMultiFn>();

    jstring text = tjvm::str(u"abc\u00e9");
    JNIEnv* env = tjvm::env();
    for (int i = 0; i < 3; ++i) {
        g_recording = true;
        char* s = getNativeString(env, text);
        g_recording = false;
        REQUIRE(s != nullptr);
        CHECK_EQ(std::string(s), std::string("abc\xe9"));   // code page 1252
        std::free(s);
    }
    // The probe (refused, then without the flag), then measure and convert three times.
    REQUIRE_EQ(g_flags.size(), 8u);
    CHECK_EQ(g_flags[0], static_cast<DWORD>(WC_NO_BEST_FIT_CHARS));
    for (size_t i = 1; i < g_flags.size(); ++i) CHECK_EQ(g_flags[i], 0u);
}
