// Helper program of agent.metabase's lifetime cases: each case ends in a way a test program
// of the test JVM cannot (the library freed, the process ended with a connection open). The
// parent names the case and the fixture's journal file (MBSERVER_JOURNAL) and reads it after.
#include <windows.h>

#include <string>

#include "Metabase.h"
#include "check.h"
#include "programs.h"
#include "tempdir.h"

using namespace mb;

// A copy of the library of its own, loaded and freed here (the test JVM never unloads one).
TEST(child_unload_releases_the_admin_object)
{
    const Fixture& f = freshFixture();
    std::wstring copy = tst::tempFolder() + L"hvx6283e_unload_" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    REQUIRE(CopyFileW(tst::binPath(L"hvx6283e.dll").c_str(), copy.c_str(), FALSE));
    HMODULE lib = LoadLibraryW(copy.c_str());
    REQUIRE(lib != nullptr);
    void* initNative = reinterpret_cast<void*>(
        GetProcAddress(lib, "_Java_com_corvane_hvx6283e_win32_MetabaseControlWin32_initMetabaseNative@8"));
    REQUIRE(initNative != nullptr);
    CHECK(tjvm::callStaticRaw(initNative, kClass, "()Z").z);
    CHECK_EQ(f.liveObjects(), 1L);
    REQUIRE(FreeLibrary(lib));
    CHECK_EQ(f.liveObjects(), 0L);
    CHECK_EQ(f.journal(), std::string("CreateInstance\nOpenKey(0,null,3,20)\nRelease\n"));
    DeleteFileW(copy.c_str());
}

// Returns with the connection open: the process ends with it.
TEST(child_exits_with_a_connection_open)
{
    freshFixture();
    CHECK(init());
}
