// Tests of dllreg.exe, run as the agent runs it: a command line in, the exit code out. The DLLs
// are copies of the fixture regfixture.cpp, each recording what happens to it (load, COM state,
// entry point, release of what it left in the apartment, unload), and Wine's own
// self-registering DLLs.
#include <algorithm>
#include <cctype>
#include <vector>

#include "ToolTest.h"

using namespace tooltest;

namespace {

// A fixture copy: its file name in the case folder, the fixture it is copied from, its settings.
struct Dll {
    const wchar_t* name;
    const wchar_t* fixture;
    const char* settings;
};

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// A case folder holding the fixture copies and the event record; runs dllreg with a command
// line in which %D% stands for the folder. The process working directory is the folder.
class Bench {
public:
    explicit Bench(std::initializer_list<Dll> dlls, const std::wstring& folderSuffix = L"")
        : dir_(folderSuffix)
    {
        SetEnvironmentVariableW(L"REGFIX_LOG", (dir_ / L"events.txt").c_str());
        for (const Dll& d : dlls) add(d);
    }
    ~Bench()
    {
        SetEnvironmentVariableW(L"REGFIX_LOG", nullptr);
        for (const std::wstring& var : vars_) SetEnvironmentVariableW(var.c_str(), nullptr);
    }
    void add(const Dll& d, const std::wstring& subfolder = L"")
    {
        std::wstring target = subfolder.empty() ? dir_ / d.name : dir_ / (subfolder + L"\\" + d.name);
        REQUIRE(CopyFileW(tst::binPath(d.fixture).c_str(), target.c_str(), FALSE));
        std::wstring base = d.name;
        base = base.substr(0, base.rfind(L'.'));
        vars_.push_back(L"REGFIX_" + base);
        SetEnvironmentVariableW(vars_.back().c_str(), widen(d.settings).c_str());
    }
    const std::wstring& dir() const { return dir_.path(); }
    std::wstring path(const std::wstring& name) const { return dir_ / name; }

    // Runs `program` (dllreg.exe of the build by default) with `args`.
    DWORD run(const std::wstring& args, const std::wstring& program = tst::binPath(L"dllreg.exe"))
    {
        std::wstring line = L"\"" + program + L"\"";
        if (!args.empty()) line += L" " + replaceAll<std::wstring>(args, L"%D%", dir_.path());
        return tst::runProgram(line, dir_.path());
    }
    // A copy of dllreg.exe in a folder of its own, next to a stand-in for Wine's debugger (see
    // nodebugger.cpp), for runs that end in an unhandled exception.
    std::wstring programWithoutDebugger()
    {
        std::wstring folder = dir_ / L"prog";
        REQUIRE(CreateDirectoryW(folder.c_str(), nullptr));
        REQUIRE(CopyFileW(tst::binPath(L"dllreg.exe").c_str(), (folder + L"\\dllreg.exe").c_str(), FALSE));
        REQUIRE(CopyFileW(tst::binPath(L"dllreg_nodebugger.exe").c_str(), (folder + L"\\winedbg.exe").c_str(), FALSE));
        return folder + L"\\dllreg.exe";
    }
    // The recorded events, lower case (file names may come back in either case).
    std::string events() const
    {
        std::string e = tst::readFile(dir_ / L"events.txt");
        return e == "<absent>" ? "" : lower(e);
    }

private:
    TempDir dir_;
    std::vector<std::wstring> vars_;
};

const wchar_t kFull[] = L"regfix_full.dll";
const wchar_t kRegOnly[] = L"regfix_regonly.dll";
const wchar_t kUnregOnly[] = L"regfix_unregonly.dll";

std::string steps(const char* name, const char* entry)
{
    std::string n = name;
    return n + " load none\n" + n + " " + entry + " sta\n" + n + " unload none\n";
}

} // namespace

// The walk over the command line: which DLL is registered or unregistered, in which order,
// and which result reaches the exit code. A file "-u.dll" in the working directory shows
// whether a "-u" is ever loaded as a library; %B% is b.dll, quoted, in a folder with a blank.
TEST(command_lines)
{
    struct Row {
        const char* name;
        const wchar_t* args;
        const char* settingsA;   // a.dll
        const char* settingsB;   // b.dll
        const char* settingsU;   // -u.dll
        DWORD exitCode;
        std::string events;
    };
    const Row rows[] = {
        {"no arguments", L"", "", "", "", 0, ""},
        {"only blanks", L"   ", "", "", "", 0, ""},
        {"a lone -u is ignored", L"-u", "", "", "", 0, ""},
        {"register", L"%D%\\a.dll", "reg=80040200", "", "", 512, steps("a", "register")},
        {"unregister", L"-u %D%\\a.dll", "reg=1 unreg=80040201", "", "", 513, steps("a", "unregister")},
        {"-u applies to the next argument only", L"%D%\\a.dll -u %B% %D%\\a.dll", "reg=80040200", "unreg=80004005", "", 512,
         steps("a", "register") + steps("b", "unregister") + steps("a", "register")},
        {"earlier failures are forgotten", L"%D%\\a.dll %B%", "reg=80004005", "", "", 0,
         steps("a", "register") + steps("b", "register")},
        {"a trailing -u keeps the previous result", L"%D%\\a.dll -u", "reg=80004005", "", "", 16389, steps("a", "register")},
        {"the argument after -u is a DLL, even -u", L"-u -u", "", "", "unreg=80040201", 513, steps("-u", "unregister")},
        {"-u -u -u", L"-u -u -u", "", "", "unreg=80040201", 513, steps("-u", "unregister")},
        {"-U is a DLL name", L"-U %D%\\a.dll", "reg=80004005", "", "reg=80040200 unreg=1", 16389,
         steps("-u", "register") + steps("a", "register")},
        {"/u is a DLL name", L"/u %D%\\a.dll", "reg=80004005", "", "", 16389, steps("a", "register")},
        {"/u that fails to load is the last", L"%D%\\a.dll /u", "", "", "", 1, steps("a", "register")},
        {"-u glued to a path is a DLL name", L"-u%D%\\a.dll", "", "", "", 1, ""},
        {"load failure, then success", L"%D%\\missing.dll %D%\\a.dll", "", "", "", 0, steps("a", "register")},
        {"success, then load failure", L"%D%\\a.dll %D%\\missing.dll", "", "", "", 1, steps("a", "register")},
        {"quoted path with blanks", L"%B%", "", "reg=80040201", "", 513, steps("b", "register")},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.name);
        Bench bench({{L"a.dll", kFull, row.settingsA}, {L"-u.dll", kFull, row.settingsU}});
        CreateDirectoryW(bench.path(L"sub dir").c_str(), nullptr);
        bench.add({L"b.dll", kFull, row.settingsB}, L"sub dir");
        CHECK_EQ(bench.run(replaceAll<std::wstring>(row.args, L"%B%", L"\"%D%\\sub dir\\b.dll\"")), row.exitCode);
        CHECK_EQ(bench.events(), row.events);
    }
}

// The exit code is the low word of the entry point's HRESULT, whatever its high word says.
TEST(exit_code_is_low_word_of_hresult)
{
    struct Row { const char* settings; DWORD exitCode; };
    const Row rows[] = {
        {"reg=0", 0},
        {"reg=1", 1},               // S_FALSE: the same code as a load failure
        {"reg=80004005", 16389},    // E_FAIL
        {"reg=80040200", 512},      // SELFREG_E_TYPELIB
        {"reg=80040201", 513},      // SELFREG_E_CLASS
        {"reg=8007000E", 14},       // E_OUTOFMEMORY
        {"reg=80070000", 0},        // a failure whose low word is 0 reads as success
        {"reg=0004FFFF", 65535},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.settings);
        Bench bench({{L"a.dll", kFull, row.settings}});
        CHECK_EQ(bench.run(L"%D%\\a.dll"), row.exitCode);
        CHECK_EQ(bench.events(), steps("a", "register"));
    }
}

// A DLL without the entry point asked for gives 2 and is unloaded again.
TEST(missing_entry_point)
{
    struct Row { const wchar_t* fixture; const wchar_t* args; };
    const Row rows[] = {
        {kRegOnly, L"-u %D%\\a.dll"},
        {kUnregOnly, L"%D%\\a.dll"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(std::string(row.args, row.args + wcslen(row.args)));
        Bench bench({{L"a.dll", row.fixture, ""}});
        CHECK_EQ(bench.run(row.args), 2u);
        CHECK_EQ(bench.events(), "a load none\na unload none\n");
    }
    Bench bench({});
    CHECK_EQ(bench.run(L"version.dll"), 2u);   // a system DLL by module name
}

// A DLL whose DllMain fails its load gives 1; its entry point is never called.
TEST(dllmain_failure_is_a_load_failure)
{
    Bench bench({{L"a.dll", kFull, "attach=fail"}, {L"b.dll", kFull, ""}});
    CHECK_EQ(bench.run(L"%D%\\b.dll %D%\\a.dll"), 1u);
    std::string events = bench.events();
    CHECK_EQ(events.substr(0, steps("b", "register").size()), steps("b", "register"));
    CHECK(events.find("a load none\n") != std::string::npos);
    CHECK(events.find("a register") == std::string::npos);
}

// A DLL named by full path finds its own dependencies in its own folder (the program's folder
// and the working directory do not have them).
TEST(dependencies_are_found_next_to_the_dll)
{
    Bench bench({});
    std::wstring lib = bench.path(L"lib");
    REQUIRE(CreateDirectoryW(lib.c_str(), nullptr));
    REQUIRE(CopyFileW(tst::binPath(L"regfix_dep.dll").c_str(), (lib + L"\\dep.dll").c_str(), FALSE));
    CHECK_EQ(bench.run(L"%D%\\lib\\dep.dll"), 1u);   // regdep.dll is nowhere to be found
    REQUIRE(CopyFileW(tst::binPath(L"regdep\\regdep.dll").c_str(), (lib + L"\\regdep.dll").c_str(), FALSE));
    CHECK_EQ(bench.run(L"%D%\\lib\\dep.dll"), 0x203u);   // what regdep.dll returns
}

// The command line is read as wide text: a path outside the ANSI code page still works.
TEST(wide_command_line)
{
    Bench bench({});
    std::wstring folder = bench.path(L"\x03A9\x03BC\x03AD\x03B3\x03B1");   // Greek, not in code page 1252
    REQUIRE(CreateDirectoryW(folder.c_str(), nullptr));
    bench.add({L"a.dll", kFull, "reg=80040201"}, L"\x03A9\x03BC\x03AD\x03B3\x03B1");
    CHECK_EQ(bench.run(L"\"" + folder + L"\\a.dll\""), 513u);
    CHECK_EQ(bench.events(), steps("a", "register"));
}

// Windows 9x has only a stub of LoadLibraryExW: the DLLs are loaded there by their ANSI paths
// (w.dll leaves the stub in place for the DLLs after it).
TEST(windows_9x_loads_by_ansi_path)
{
    Bench bench({{L"w.dll", kFull, "win9x"}, {L"a.dll", kFull, "reg=80040201"}});
    CreateDirectoryW(bench.path(L"sub dir").c_str(), nullptr);
    bench.add({L"b.dll", kFull, "unreg=80040200"}, L"sub dir");
    CHECK_EQ(bench.run(L"%D%\\w.dll %D%\\a.dll"), 513u);
    CHECK(bench.events().find(steps("a", "register")) != std::string::npos);
    CHECK_EQ(bench.run(L"%D%\\w.dll -u \"%D%\\sub dir\\b.dll\""), 512u);
    CHECK(bench.events().find(steps("b", "unregister")) != std::string::npos);
    // A name that the ANSI code page cannot hold is not loaded in a garbled form.
    std::wstring folder = bench.path(L"\x03A9\x03BC\x03AD\x03B3\x03B1");
    REQUIRE(CreateDirectoryW(folder.c_str(), nullptr));
    bench.add({L"g.dll", kFull, "reg=80040201"}, L"\x03A9\x03BC\x03AD\x03B3\x03B1");
    CHECK_EQ(bench.run(L"%D%\\w.dll \"" + folder + L"\\g.dll\""), 1u);
    CHECK(bench.events().find("g load") == std::string::npos);
}

// COM is initialised (single-threaded apartment) and uninitialised around each DLL: its entry
// point runs in an apartment, what it left there is released before the DLL is unloaded (the
// release runs the DLL's code), and nothing is held across DLLs.
TEST(com_around_each_dll)
{
    Bench bench({{L"a.dll", kFull, "leave"}, {L"b.dll", kFull, "leave unreg=80040200"}});
    CHECK_EQ(bench.run(L"%D%\\a.dll -u %D%\\b.dll"), 512u);
    CHECK_EQ(bench.events(),
             "a load none\na register sta\na release\na unload none\n"
             "b load none\nb unregister sta\nb release\nb unload none\n");
}

// When CoInitialize fails (the DLL put the thread into the multithreaded apartment), there is no
// CoUninitialize to balance it: the DLL's own initialisation stays.
TEST(failed_com_initialisation_is_not_undone)
{
    Bench bench({{L"a.dll", kFull, "attach=mta reg=80040201"}});
    CHECK_EQ(bench.run(L"%D%\\a.dll"), 513u);
    CHECK_EQ(bench.events(), "a load none\na register mta\na unload mta\n");
}

// An exception raised by the entry point is not handled: the step's clean-up (COM, then the
// DLL) runs while it unwinds, the process ends with the exception code, no later DLL is loaded.
TEST(exception_in_entry_point_cleans_up_and_ends_the_process)
{
    struct Row { const char* settings; const wchar_t* args; DWORD exitCode; const char* events; };
    const Row rows[] = {
        {"leave fault", L"%D%\\a.dll %D%\\b.dll", EXCEPTION_ACCESS_VIOLATION,
         "a load none\na register sta\na release\na unload none\n"},
        {"leave raise", L"%D%\\a.dll %D%\\b.dll", 0xE0424242,
         "a load none\na register sta\na release\na unload none\n"},
        {"fault", L"-u %D%\\a.dll -u %D%\\b.dll", EXCEPTION_ACCESS_VIOLATION,
         "a load none\na unregister sta\na unload none\n"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.settings);
        Bench bench({{L"a.dll", kFull, row.settings}, {L"b.dll", kFull, ""}});
        CHECK_EQ(bench.run(row.args, bench.programWithoutDebugger()), row.exitCode);
        CHECK_EQ(bench.events(), row.events);
    }
}

namespace {
// Wine's ITSS (itss.dll): registers this class, removes it when unregistered.
const wchar_t kItssServerKey[] = L"CLSID\\{5D02926A-212E-11D0-9DF9-00A0C922E6EC}\\InprocServer32";

bool itssRegistered()
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kItssServerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}
} // namespace

// Wine's own self-registering DLLs as peers, by full path and by module name.
TEST(wine_system_dll)
{
    Bench bench({});
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring itss = std::wstring(system) + L"\\itss.dll";
    // Registered again whatever happens: the prefix is shared.
    struct Restore { Bench& b; ~Restore() { b.run(L"itss.dll"); } } restore{bench};

    REQUIRE(itssRegistered());
    CHECK_EQ(bench.run(L"-u " + itss), 0u);
    CHECK(!itssRegistered());
    CHECK_EQ(bench.run(L"itss.dll"), 0u);
    CHECK(itssRegistered());
}
