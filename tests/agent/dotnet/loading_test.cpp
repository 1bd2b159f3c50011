// Loading and unloading the two tables: Wine's real mscoree (loaded by full path, freed for real,
// seen with GetModuleHandle), Wine's real fusion.dll from a runtime folder of the case's own,
// and stand-ins counted through the library's GetProcAddress look-ups.
#include <windows.h>

#include <memory>
#include <string>

#include "DotNetTest.h"
#include "check.h"
#include "intercept.h"

using namespace dntest;

namespace {

HRESULT WINAPI standInCreateAssemblyNameObject(IAssemblyName**, LPCWSTR, DWORD, LPVOID) { return E_NOTIMPL; }

const char* const kMscoreeNames[] = {"GetAssemblyMDImport", "StrongNameTokenFromPublicKey", "GetCORSystemDirectory",
                                     "StrongNameFreeBuffer"};
const char* const kFusionNames[] = {"CreateAssemblyCache", "CreateAssemblyNameObject"};

void* standInFor(const std::string& name)
{
    if (name == "GetAssemblyMDImport") return reinterpret_cast<void*>(standInGetAssemblyMDImport);
    if (name == "StrongNameTokenFromPublicKey") return reinterpret_cast<void*>(standInStrongNameTokenFromPublicKey);
    if (name == "GetCORSystemDirectory") return reinterpret_cast<void*>(standInGetCORSystemDirectory);
    if (name == "StrongNameFreeBuffer") return reinterpret_cast<void*>(standInStrongNameFreeBuffer);
    if (name == "CreateAssemblyCache") return reinterpret_cast<void*>(standInCreateAssemblyCache);
    return reinterpret_cast<void*>(standInCreateAssemblyNameObject);
}

// What GetCORSystemDirectory reports.
enum class Directory {
    WithFusion,       // the case's runtime folder, fusion.dll in it
    WithoutFusion,    // a folder of the case's own without fusion.dll
    WineOwn,          // no stand-in: Wine's function fails with E_FAIL
    Relative,         // "runtime\" (a load would search for it)
    Empty,            // ""
    Unterminated,     // S_OK, the whole buffer filled, no NUL
    PositiveCode,     // S_FALSE with a good directory
};

struct LoadRow {
    const char* name;
    bool mscoreeMissing;       // mscoree.dll cannot be loaded
    const char* mscoreeLacks;  // this function of mscoree is not found
    Directory directory;
    const char* fusionLacks;   // this function of fusion.dll is not found
    bool installed;            // isDotNETInstalledNative
    bool loads;                // loadDotNETAPIsNative, twice
    bool mscoreeStays;         // mscoree loaded after loading
    bool fusionStays;          // fusion.dll loaded after loading
    bool directoryGiven;       // getCORSystemDirectoryNative gives the text (mscoree loaded)
};

const LoadRow kLoadRows[] = {
    {"mscoree missing", true, nullptr, Directory::WithFusion, nullptr, false, false, false, false, false},
    {"mscoree without GetAssemblyMDImport", false, "GetAssemblyMDImport", Directory::WithFusion, nullptr, false, false, false, false, false},
    {"mscoree without StrongNameTokenFromPublicKey", false, "StrongNameTokenFromPublicKey", Directory::WithFusion, nullptr, false, false, false, false, false},
    {"mscoree without GetCORSystemDirectory", false, "GetCORSystemDirectory", Directory::WithFusion, nullptr, false, false, false, false, false},
    {"mscoree without StrongNameFreeBuffer", false, "StrongNameFreeBuffer", Directory::WithFusion, nullptr, false, false, false, false, false},
    {"Wine's GetCORSystemDirectory fails", false, nullptr, Directory::WineOwn, nullptr, true, false, true, false, false},
    {"no fusion.dll in the runtime folder", false, nullptr, Directory::WithoutFusion, nullptr, true, false, true, false, true},
    {"a relative runtime folder", false, nullptr, Directory::Relative, nullptr, true, false, true, false, true},
    {"an empty runtime folder name", false, nullptr, Directory::Empty, nullptr, true, false, true, false, true},
    {"a runtime folder without its NUL", false, nullptr, Directory::Unterminated, nullptr, true, false, true, false, false},
    {"a runtime folder with S_FALSE", false, nullptr, Directory::PositiveCode, nullptr, true, false, true, false, false},
    {"fusion without CreateAssemblyCache", false, nullptr, Directory::WithFusion, "CreateAssemblyCache", true, false, true, false, true},
    {"fusion without CreateAssemblyNameObject", false, nullptr, Directory::WithFusion, "CreateAssemblyNameObject", true, false, true, false, true},
    {"both loaded", false, nullptr, Directory::WithFusion, nullptr, true, true, true, true, true},
};

std::string systemPath(const char* file)
{
    char dir[MAX_PATH];
    GetSystemDirectoryA(dir, MAX_PATH);
    return std::string(dir) + "\\" + file;
}

} // namespace

TEST(loading_states)
{
    const jint kUntouched = 0x7777;
    for (const LoadRow& row : kLoadRows) {
        SCOPED_INFO(row.name);
        RuntimeFolder withFusion(true), withoutFusion(false);
        DotNet dn;
        DotNet::setLastCode(kUntouched);
        REQUIRE(!loaded(L"mscoree.dll"));
        REQUIRE(!loaded(L"fusion.dll"));

        std::unique_ptr<tst::LibraryStandIn> noMscoree, fusionWatch;
        if (row.mscoreeMissing) noMscoree.reset(new tst::LibraryStandIn(agent(), "mscoree.dll", nullptr));
        // A folder that is no full path is never searched for fusion.dll.
        bool searchable = row.directory == Directory::Relative || row.directory == Directory::Empty;
        if (searchable) fusionWatch.reset(new tst::LibraryStandIn(agent(), "fusion.dll", nullptr));
        std::vector<std::unique_ptr<tst::ProcStandIn>> standIns;
        auto standIn = [&](const char* name, bool missing) -> tst::ProcStandIn* {
            standIns.emplace_back(new tst::ProcStandIn(agent(), name, missing ? nullptr : standInFor(name)));
            return standIns.back().get();
        };
        std::vector<tst::ProcStandIn*> mscoreeLookups, fusionLookups;
        for (const char* name : kMscoreeNames) {
            bool lacking = row.mscoreeLacks && std::string(row.mscoreeLacks) == name;
            if (std::string(name) == "GetCORSystemDirectory" && row.directory == Directory::WineOwn) continue;
            mscoreeLookups.push_back(standIn(name, lacking));
        }
        for (const char* name : kFusionNames)
            fusionLookups.push_back(standIn(name, row.fusionLacks && std::string(row.fusionLacks) == name));
        auto count = [](const std::vector<tst::ProcStandIn*>& v) {
            int n = 0;
            for (auto* p : v) n += p->lookups();
            return n;
        };

        g_directory = DirectoryScript();
        switch (row.directory) {
        case Directory::WithFusion: g_directory.text = withFusion.path(); break;
        case Directory::WithoutFusion: g_directory.text = withoutFusion.path(); break;
        case Directory::WineOwn: break;
        case Directory::Relative: g_directory.text = L"runtime\\"; break;
        case Directory::Empty: g_directory.text = L""; break;
        case Directory::Unterminated: g_directory.terminated = false; break;
        case Directory::PositiveCode: g_directory.text = withFusion.path(); g_directory.result = S_FALSE; break;
        }

        // The probe leaves nothing loaded.
        CHECK_EQ(dn.installed(), row.installed);
        CHECK(!loaded(L"mscoree.dll"));
        if (row.mscoreeMissing) {
            auto asked = noMscoree->requested();
            REQUIRE_EQ(asked.size(), 1u);
            CHECK_EQ(asked[0], systemPath("mscoree.dll"));   // by full path, never by bare name
            CHECK_EQ(count(mscoreeLookups), 0);
        }

        CHECK_EQ(dn.load(), row.loads);
        if (fusionWatch) CHECK_EQ(joined(fusionWatch->requested()), "");
        CHECK_EQ(loaded(L"mscoree.dll"), row.mscoreeStays);
        CHECK_EQ(loaded(L"fusion.dll"), row.fusionStays);
        int mscoreeAfterFirst = count(mscoreeLookups), fusionAfterFirst = count(fusionLookups);
        int directoryCalls = g_directory.calls;
        if (row.directory != Directory::WineOwn && row.mscoreeStays) {
            CHECK_EQ(g_directory.capacity, static_cast<DWORD>(MAX_PATH));
            CHECK(g_directory.lengthAsked);
        }

        // Again: what is loaded stays as it is (each library loaded once), what failed is retried.
        CHECK_EQ(dn.load(), row.loads);
        if (row.mscoreeStays) CHECK_EQ(count(mscoreeLookups), mscoreeAfterFirst);
        if (row.fusionStays) {
            CHECK_EQ(count(fusionLookups), fusionAfterFirst);
            CHECK_EQ(g_directory.calls, directoryCalls);
        } else if (row.mscoreeStays && row.directory != Directory::WineOwn) {
            CHECK_EQ(g_directory.calls, directoryCalls + 1);
        }

        if (row.mscoreeStays) {
            CHECK(dn.installed());   // at once, while mscoree is loaded
            CHECK_EQ(count(mscoreeLookups), mscoreeAfterFirst);
            CHECK(loaded(L"mscoree.dll"));
            jstring directory = dn.directory();
            CHECK_EQ(directory != nullptr, row.directoryGiven);
            if (directory) CHECK_EQ(tjvm::utf8(directory), utf8(g_directory.text));
            if (directory && row.directory == Directory::WithFusion) CHECK_EQ(tjvm::utf8(directory).back(), '\\');
        } else {
            CHECK(dn.directory() == nullptr);
        }

        // One unload frees each library (so each was loaded once); a second has nothing to do.
        CHECK(dn.unload());
        CHECK(!loaded(L"mscoree.dll"));
        CHECK(!loaded(L"fusion.dll"));
        CHECK(dn.unload());
        CHECK(dn.directory() == nullptr);
        CHECK_EQ(DotNet::lastCode(), kUntouched);
    }
}

namespace {
tst::ImportHook* g_freeHook = nullptr;
int g_frees = 0;
// Frees for real (so nothing stays loaded), then reports a failure.
BOOL WINAPI failingFreeLibrary(HMODULE module)
{
    ++g_frees;
    g_freeHook->original<BOOL(WINAPI*)(HMODULE)>()(module);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
}

// A FreeLibrary that fails makes the unload false; the tables count as unloaded all the same.
TEST(unload_reports_a_failed_free)
{
    RuntimeFolder folder;
    DotNet dn;
    Runtime runtime(folder.path());
    REQUIRE(dn.load());
    int lookups = runtime.directoryLookups();
    {
        tst::ImportHook hook(agent(), "kernel32.dll", "FreeLibrary", reinterpret_cast<void*>(failingFreeLibrary));
        REQUIRE(hook.active());
        g_freeHook = &hook;
        g_frees = 0;
        CHECK(!dn.unload());
        CHECK_EQ(g_frees, 2);   // fusion.dll, then mscoree: the first failure does not stop the second
        g_freeHook = nullptr;
    }
    CHECK(!loaded(L"mscoree.dll"));
    CHECK(!loaded(L"fusion.dll"));
    CHECK(dn.unload());   // nothing left
    CHECK(dn.load());     // a new load binds anew
    CHECK_EQ(runtime.directoryLookups(), lookups + 1);
}
