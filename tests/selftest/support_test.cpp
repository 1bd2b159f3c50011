// The test support itself: output capture and import interception.
#include <windows.h>
#include <cstdio>

#include "capture.h"
#include "check.h"
#include "intercept.h"

TEST(capture_gets_exact_bytes)
{
    // The 0xFF byte and the lone newline must come back unchanged: the capture file is opened in
    // binary mode, so "\n" does not become "\r\n".
    std::string out = tst::captureStdout([] { std::printf("a\xff\nb%d", 7); });
    CHECK_EQ(out, std::string("a\xff\nb7"));
    CHECK_EQ(tst::captureStdout([] {}), std::string());
}

static DWORD WINAPI fakeTickCount() { return 4242; }
// Through the import table each time (the optimiser may otherwise keep the first address).
static __attribute__((noinline)) DWORD tick()
{
    DWORD (WINAPI* volatile fn)() = &GetTickCount;
    return fn();
}

TEST(import_hook_redirects_and_restores)
{
    DWORD (WINAPI *real)() = nullptr;
    {
        tst::ImportHook hook(GetModuleHandleA(nullptr), "KERNEL32.dll", "GetTickCount",
                             reinterpret_cast<void*>(fakeTickCount));
        REQUIRE(hook.active());
        CHECK_EQ(tick(), 4242u);
        // original() reads from the hook object, so the address is copied out while the hook still
        // lives.
        real = hook.original<DWORD (WINAPI*)()>();
    }
    // The real count is in milliseconds since system start, so it can match 4242 only for an
    // instant, some 4.2 seconds after a start or a 32-bit wrap.
    CHECK_NE(tick(), 4242u);
    CHECK(real != nullptr);
    // No import has this name, so no slot is found, the hook stays inactive and its null
    // replacement is written nowhere.
    tst::ImportHook missing(GetModuleHandleA(nullptr), "kernel32.dll", "NoSuchFunction", nullptr);
    CHECK(!missing.active());
}

static int WINAPI standIn() { return 99; }

TEST(run_time_lookups_get_stand_ins)
{
    HMODULE self = GetModuleHandleA(nullptr);
    HMODULE k32 = GetModuleHandleA("kernel32.dll");
    {
        tst::ProcStandIn present(self, "GetDiskFreeSpaceExA", reinterpret_cast<void*>(standIn));
        tst::ProcStandIn absent(self, "GetSystemWindowsDirectoryA", nullptr);
        auto fn = reinterpret_cast<int (WINAPI*)()>(GetProcAddress(k32, "GetDiskFreeSpaceExA"));
        REQUIRE(fn != nullptr);
        CHECK_EQ(fn(), 99);
        CHECK(GetProcAddress(k32, "GetSystemWindowsDirectoryA") == nullptr);
        CHECK_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        // Counts only this holder's own name; the look-up of "GetSystemWindowsDirectoryA" was
        // counted by the other holder.
        CHECK_EQ(present.lookups(), 1);
        CHECK(GetProcAddress(k32, "GetTickCount") != nullptr);
    }
    CHECK(reinterpret_cast<void*>(GetProcAddress(k32, "GetDiskFreeSpaceExA")) != reinterpret_cast<void*>(standIn));

    {
        tst::LibraryStandIn lib(self, "msi.dll", nullptr);
        CHECK(LoadLibraryA("C:\\windows\\system32\\MSI.DLL") == nullptr);
        CHECK_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        // "msi" has no extension, so it is tried again as "MSI.DLL" and reaches the same entry,
        // hence the two requests below.
        CHECK(LoadLibraryExA("msi", nullptr, 0) == nullptr);
        auto asked = lib.requested();
        REQUIRE_EQ(asked.size(), 2u);
        CHECK_EQ(asked[0], std::string("C:\\windows\\system32\\MSI.DLL"));
    }
    HMODULE real = LoadLibraryA("msi.dll");
    CHECK(real != nullptr);
    if (real) FreeLibrary(real);

    // The wide forms: matched by file name, recorded in the ANSI code page.
    {
        tst::LibraryStandIn missing(self, "mscoree.dll", nullptr);
        tst::LibraryStandIn present(self, "fusion.dll", k32);
        CHECK(LoadLibraryW(L"C:\\windows\\system32\\mscoree.dll") == nullptr);
        CHECK_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        CHECK(LoadLibraryExW(L"mscoree", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) == nullptr);
        // Folder and case play no part in the match. The request is recorded with the entry it
        // matched, so the counts below are two for mscoree and one for fusion.
        CHECK(LoadLibraryExW(L"C:\\any\\Fusion.DLL", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) == k32);
        auto asked = missing.requested();
        REQUIRE_EQ(asked.size(), 2u);
        CHECK_EQ(asked[0], std::string("C:\\windows\\system32\\mscoree.dll"));
        CHECK_EQ(asked[1], std::string("mscoree"));
        CHECK_EQ(present.requested().size(), 1u);
    }
    // With both holders gone the hooks are removed, and the real loader answers again.
    HMODULE wide = LoadLibraryExW(L"mscoree.dll", nullptr, 0);
    CHECK(wide != nullptr);
    if (wide) FreeLibrary(wide);
}
