// getCPU, getRAM and getVideoRes through the test JVM: against what this machine and Wine
// report, and their failure paths through intercepted calls of the library.
#include <windows.h>
#include <cpuid.h>

#include <climits>
#include <cstring>

#include "ProcessorClass.h"
#include "check.h"
#include "intercept.h"
#include "testjvm.h"

namespace {

// Calls the hardware natives of the loaded library by method name and compares their ints with
// values the test works out itself. Some tests ask Windows or the processor directly and expect
// the same answer; the others put fakes under the library's system calls so that a chosen size,
// failure or screen reaches the native. The fakes talk to the tests through the g_ globals below,
// so a test sets or clears these before callInt and reads the counters after it. An interception
// ends with its scope, so a test does not see another's fakes.
const char kClass[] = "com/corvane/hvx6283e/win32/RegistryControlWin32";

tjvm::Library& lib()
{
    // Loaded on first use and kept for the whole process, so the module the hooks patch is the one
    // whose natives callInt runs.
    static tjvm::Library l("hvx6283e.dll");
    return l;
}

jint callInt(const char* method)
{
    jobject self = tjvm::allocObject(kClass);
    return lib().call(self, method, "()I").i;
}

// --- getRAM's two memory calls, as the library sees them
ULONGLONG g_exTotal = 0;
BOOL g_exResult = TRUE;
// Both call counters are reset by the tests that read them, since one process runs several tests
// over the same globals.
int g_exCalls = 0;
BOOL WINAPI fakeStatusEx(LPMEMORYSTATUSEX s)
{
    ++g_exCalls;
    if (!g_exResult) { SetLastError(ERROR_INVALID_PARAMETER); return FALSE; }
    // A caller has to fill in dwLength first, as the real function demands; with another length
    // the fake fails and g_exTotal never reaches the result.
    if (s->dwLength != sizeof(MEMORYSTATUSEX)) return FALSE;
    s->ullTotalPhys = g_exTotal;
    return TRUE;
}
DWORD g_statusLength = 0;
int g_statusCalls = 0;
void WINAPI fakeStatus(LPMEMORYSTATUS s)
{
    ++g_statusCalls;
    // Kept for the fallback test: the structure is eight 4-byte fields in a 32-bit build, hence
    // the 32 expected there.
    g_statusLength = s->dwLength;
    s->dwTotalPhys = 256u * 1024 * 1024 + 1023;   // 256 MB and a little: 262144 kilobytes
}

// --- getVideoRes's device context
int g_releaseCalls = 0;
HDC g_givenDC = nullptr;
HDC WINAPI failingGetDC(HWND) { return nullptr; }
int WINAPI countingReleaseDC(HWND window, HDC dc)
{
    ++g_releaseCalls;
    CHECK(window == nullptr);
    CHECK(dc == g_givenDC);
    // The real release still happens, so the DC that recordingGetDC took from Windows is given
    // back.
    return ReleaseDC(window, dc);
}
HDC WINAPI recordingGetDC(HWND window)
{
    g_givenDC = GetDC(window);
    return g_givenDC;
}
// Any index but the two sizes gives 0, so asking for the wrong capability shows up in the packed
// result.
int WINAPI bigScreenCaps(HDC, int index) { return index == HORZRES ? 2560 : index == VERTRES ? 1600 : 0; }

} // namespace

// The real probe, once: the class that this machine's processor has.
TEST(cpu_class_of_this_machine)
{
    ProcessorFacts f;
    unsigned a, b, c, d;
    f.hasCpuid = __get_cpuid_max(0, nullptr) != 0;   // every processor Wine runs on has it
    REQUIRE(f.hasCpuid);
    __cpuid(0, a, b, c, d);
    f.maxLeaf = a;
    // CPUID leaf 0 returns the vendor text in EBX, EDX, ECX order, which is why d is copied before
    // c.
    std::memcpy(f.vendor, &b, 4);
    std::memcpy(f.vendor + 4, &d, 4);
    std::memcpy(f.vendor + 8, &c, 4);
    if (a >= 1) {
        __cpuid(1, a, b, c, d);
        f.leaf1Eax = a;
    }
    jint code = callInt("getCPU");
    CHECK_EQ(code, processorClassCode(f));
    if (std::memcmp(f.vendor, "GenuineIntel", 12) != 0) CHECK_EQ(code, -1);
    else CHECK_NE(code, -1);
}

TEST(ram_is_what_windows_reports)
{
    MEMORYSTATUSEX s;
    s.dwLength = sizeof s;
    REQUIRE(GlobalMemoryStatusEx(&s));
    // Whole kilobytes: the shift by 10 divides by 1024 and drops the remainder.
    ULONGLONG kb = s.ullTotalPhys >> 10;
    CHECK_EQ(callInt("getRAM"), kb > INT_MAX ? INT_MAX : static_cast<jint>(kb));
}

TEST(ram_in_kilobytes_clamped_to_the_largest_int)
{
    tst::ProcStandIn ex(lib().module(), "GlobalMemoryStatusEx", reinterpret_cast<void*>(fakeStatusEx));
    // The fourth and fifth rows straddle the limit: INT_MAX kilobytes pass unchanged, and one
    // kilobyte more is held at INT_MAX instead of turning negative.
    const struct { ULONGLONG total; jint kb; } rows[] = {
        {256ull * 1024 * 1024, 262144},
        {256ull * 1024 * 1024 + 1023, 262144},       // rounded down
        {6ull * 1024 * 1024 * 1024, 6291456},        // above what GlobalMemoryStatus can say
        {(ULONGLONG)INT_MAX << 10, INT_MAX},
        {((ULONGLONG)INT_MAX + 1) << 10, INT_MAX},
        {1ull << 50, INT_MAX},
    };
    for (const auto& r : rows) {
        SCOPED_INFO(std::to_string(r.total));
        g_exTotal = r.total;
        g_exResult = TRUE;
        CHECK_EQ(callInt("getRAM"), r.kb);
    }
    CHECK_GE(ex.lookups(), 1);
}

// Where GlobalMemoryStatusEx is missing or fails, GlobalMemoryStatus answers.
TEST(ram_falls_back_to_global_memory_status)
{
    tst::ImportHook status(lib().module(), "kernel32.dll", "GlobalMemoryStatus", reinterpret_cast<void*>(fakeStatus));
    REQUIRE(status.active());
    {
        tst::ProcStandIn absent(lib().module(), "GlobalMemoryStatusEx", nullptr);
        g_statusCalls = 0;
        g_statusLength = 0;
        CHECK_EQ(callInt("getRAM"), 262144);
        CHECK_EQ(g_statusCalls, 1);
        CHECK_EQ(g_statusLength, 32u);
        CHECK_EQ(absent.lookups(), 1);
    }
    {
        tst::ProcStandIn failing(lib().module(), "GlobalMemoryStatusEx", reinterpret_cast<void*>(fakeStatusEx));
        g_exResult = FALSE;
        g_exCalls = g_statusCalls = 0;
        CHECK_EQ(callInt("getRAM"), 262144);
        CHECK_EQ(g_exCalls, 1);
        CHECK_EQ(g_statusCalls, 1);
    }
}

TEST(video_resolution_is_what_windows_reports)
{
    HDC dc = GetDC(nullptr);
    REQUIRE(dc != nullptr);
    int width = GetDeviceCaps(dc, HORZRES), height = GetDeviceCaps(dc, VERTRES);
    ReleaseDC(nullptr, dc);
    // Width sits in the upper 16 bits and height in the lower: 1024 by 768 packs to 67109632.
    CHECK_EQ(callInt("getVideoRes"), width * 65536 + height);
    CHECK_EQ(width, 1024);   // Wine's headless screen
    CHECK_EQ(height, 768);
}

TEST(video_resolution_releases_the_screen_and_packs_width_and_height)
{
    tst::ImportHook get(lib().module(), "user32.dll", "GetDC", reinterpret_cast<void*>(recordingGetDC));
    tst::ImportHook release(lib().module(), "user32.dll", "ReleaseDC", reinterpret_cast<void*>(countingReleaseDC));
    tst::ImportHook caps(lib().module(), "gdi32.dll", "GetDeviceCaps", reinterpret_cast<void*>(bigScreenCaps));
    REQUIRE(get.active());
    REQUIRE(release.active());
    REQUIRE(caps.active());
    g_releaseCalls = 0;
    CHECK_EQ(callInt("getVideoRes"), 2560 * 65536 + 1600);
    CHECK_EQ(g_releaseCalls, 1);
}

TEST(video_resolution_without_a_screen_is_minus_1)
{
    tst::ImportHook get(lib().module(), "user32.dll", "GetDC", reinterpret_cast<void*>(failingGetDC));
    tst::ImportHook release(lib().module(), "user32.dll", "ReleaseDC", reinterpret_cast<void*>(countingReleaseDC));
    REQUIRE(get.active());
    g_releaseCalls = 0;
    CHECK_EQ(callInt("getVideoRes"), -1);
    // With no DC obtained there is nothing to release, so the counter has to stay 0.
    CHECK_EQ(g_releaseCalls, 0);
}
