// Fuzzes dllreg's command line: each input becomes the text after the program's name (bytes
// below 0x80 as themselves, the others as characters from a table: non-ASCII letters,
// surrogates, blanks that are not ASCII), and a copy of dllreg.exe runs it in a folder of
// fixture DLLs that record what happens to them. The DLLs registered and unregistered, their
// order and the exit code must be what the walk over the split command line gives. Inputs with
// an argument that could load a DLL from outside the folder (a system DLL, a file elsewhere)
// are not run, so that nothing outside the folder is ever registered.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "Fuzz.h"
#include "check.h"
#include "programs.h"
#include "tempdir.h"

namespace {

// A fixture copy: its file name below the folder, the fixture it is a copy of, its settings
// and what its entry points give.
struct Dll {
    const wchar_t* file;
    const wchar_t* fixture;
    const char* settings;
    int registerCode;     // -1: no DllRegisterServer
    int unregisterCode;   // -1: no DllUnregisterServer
};

const Dll kDlls[] = {
    {L"a.dll", L"regfix_full.dll", "reg=80040200 unreg=80040201", 0x200, 0x201},
    {L"b.dll", L"regfix_regonly.dll", "reg=80004005", 0x4005, -1},
    {L"-u.dll", L"regfix_full.dll", "reg=1 unreg=8000ffff", 1, 0xffff},
    {L"u.dll", L"regfix_unregonly.dll", "unreg=80070005", -1, 0x5},
    {L"sub dir\\c.dll", L"regfix_full.dll", "", 0, 0},
    {L"d d.dll", L"regfix_full.dll", "reg=80040000", 0, 0},
    // Leaves the program's LoadLibraryExW failing as on Windows 9x for the rest of the run (and
    // stays loaded): later DLLs go by their path in the ANSI code page, in a MAX_PATH buffer.
    {L"w.dll", L"regfix_full.dll", "win9x", 0, 0},
};
constexpr int kWin9x = 6;

std::wstring g_dir;        // the folder, with dllreg.exe and the DLLs
unsigned g_skipped = 0;    // inputs not run

const wchar_t kHigh[] = {0x00e9, 0x4e2d, 0xd800, 0xdc00, 0x3000, 0x00a0, 0x2028, 0xfeff, 0xffff, 0x20ac,
                         0x0130, 0x00df, 0x0009, 0x000b, 0x0085, 0x200b};

std::wstring commandText(const fz::Bytes& input)
{
    std::wstring text;
    for (unsigned char c : input) {
        if (c == 0) continue;   // a command line ends at its first NUL
        text += c < 0x80 ? static_cast<wchar_t>(c) : kHigh[c % (sizeof kHigh / sizeof kHigh[0])];
    }
    return text;
}

std::wstring lower(std::wstring s)
{
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

std::string narrow(const std::wstring& s)
{
    std::string out;
    for (wchar_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

bool isFile(const std::wstring& path)
{
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The name as LoadLibrary completes it: ".dll" unless its last part has an extension or ends
// with a dot.
std::wstring withExtension(const std::wstring& name)
{
    size_t slash = name.find_last_of(L"\\/");
    std::wstring last = slash == std::wstring::npos ? name : name.substr(slash + 1);
    return last.find(L'.') == std::wstring::npos ? name + L".dll" : name;
}

bool inFolder(const std::wstring& full)
{
    std::wstring dir = lower(g_dir) + L"\\";
    return lower(full).compare(0, dir.size(), dir) == 0;
}

// The fixture an argument loads (its index), -1 for none; `safe` false when it could load
// something outside the folder.
int resolve(const std::wstring& arg, bool* safe)
{
    *safe = true;
    if (arg.empty()) return -1;
    std::wstring name = withExtension(arg);
    size_t slash = name.find_last_of(L"\\/:");
    std::wstring base = slash == std::wstring::npos ? name : name.substr(slash + 1);
    // A system DLL of that name (Wine also loads its own DLLs by base name).
    wchar_t found[MAX_PATH * 2];
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    if (!base.empty() && SearchPathW(system, base.c_str(), nullptr, MAX_PATH * 2, found, nullptr)) *safe = false;
    if (!base.empty() && SearchPathW(nullptr, base.c_str(), nullptr, MAX_PATH * 2, found, nullptr) && !inFolder(found))
        *safe = false;
    std::wstring full;
    if (slash == std::wstring::npos) {
        full = g_dir + L"\\" + name;   // the program's folder is searched first
    } else {
        wchar_t buffer[4096];
        DWORD n = GetFullPathNameW(name.c_str(), 4096, buffer, nullptr);
        if (!n || n >= 4096) return -1;
        full = buffer;
        if (isFile(full) && !inFolder(full)) *safe = false;
    }
    if (!isFile(full) || !inFolder(full)) return -1;
    std::wstring relative = lower(full.substr(g_dir.size() + 1));
    for (size_t i = 0; i < sizeof kDlls / sizeof kDlls[0]; ++i)
        if (relative == kDlls[i].file) return static_cast<int>(i);
    *safe = false;   // a file of the folder that is no fixture (dllreg.exe itself)
    return -1;
}

std::string fixtureName(int i)
{
    std::wstring f = kDlls[i].file;
    size_t slash = f.rfind(L'\\');
    f = slash == std::wstring::npos ? f : f.substr(slash + 1);
    return narrow(f.substr(0, f.rfind(L'.')));
}

std::string checkCommandLine(const fz::Bytes& input)
{
    std::wstring program = g_dir + L"\\dllreg.exe";
    std::wstring line = L"\"" + program + L"\" " + commandText(input);

    // The walk, over the same split the program makes.
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
    if (!args) count = 0;
    std::string events;
    DWORD exitCode = 0;
    bool safe = true;
    bool win9x = false;        // w.dll has run: paths go in the ANSI code page
    bool win9xLoaded = false;  // and w.dll stays loaded
    for (int j = 1; j < count && safe; ++j) {
        bool unregister = std::wstring(args[j]) == L"-u";
        if (unregister) {
            if (j + 1 >= count) break;
            ++j;
        }
        bool argSafe = true;
        int dll = resolve(args[j], &argSafe);
        safe = safe && argSafe;
        if (win9x) {
            // A path that does not fit MAX_PATH in the ANSI code page, or has characters it
            // lacks, does not load.
            char ansi[MAX_PATH];
            BOOL lossy = FALSE;
            if (!WideCharToMultiByte(CP_ACP, 0, args[j], -1, ansi, sizeof ansi, nullptr, &lossy) || lossy) dll = -1;
        }
        if (dll < 0) {
            exitCode = 1;
            continue;
        }
        std::string n = fixtureName(dll);
        int code = unregister ? kDlls[dll].unregisterCode : kDlls[dll].registerCode;
        if (dll != kWin9x || !win9xLoaded) events += n + " load none\n";
        if (code >= 0) events += n + (unregister ? " unregister sta\n" : " register sta\n");
        if (dll == kWin9x) win9x = win9xLoaded = true;
        else events += n + " unload none\n";
        exitCode = code >= 0 ? static_cast<DWORD>(code) : 2;
    }
    if (win9xLoaded) events += fixtureName(kWin9x) + " exit\n";
    LocalFree(args);
    if (!safe) {
        ++g_skipped;
        return "";
    }

    std::wstring log = g_dir + L"\\events.txt";
    DeleteFileW(log.c_str());
    DWORD got = tst::runProgram(line, g_dir, 20000);
    std::string recorded = tst::readFile(log);
    if (recorded == "<absent>") recorded.clear();
    std::transform(recorded.begin(), recorded.end(), recorded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string problem;
    if (got != exitCode) problem += "exit code " + std::to_string(got) + ", expected " + std::to_string(exitCode) + "; ";
    if (recorded != events) problem += "events " + fz::escape(recorded, 600) + ", expected " + fz::escape(events, 600) + "; ";
    return problem;
}

} // namespace

TEST(command_lines)
{
    g_dir = tst::tempFolder() + std::wstring(L"fuzz_dllreg_") + std::to_wstring(GetCurrentProcessId());
    REQUIRE(tst::freshFolder(g_dir));
    REQUIRE(CreateDirectoryW((g_dir + L"\\sub dir").c_str(), nullptr));
    REQUIRE(CopyFileW(tst::binPath(L"dllreg.exe").c_str(), (g_dir + L"\\dllreg.exe").c_str(), FALSE));
    for (const Dll& d : kDlls) {
        REQUIRE(CopyFileW(tst::binPath(d.fixture).c_str(), (g_dir + L"\\" + d.file).c_str(), FALSE));
        std::wstring base = d.file;
        size_t slash = base.rfind(L'\\');
        base = slash == std::wstring::npos ? base : base.substr(slash + 1);
        SetEnvironmentVariableW((L"REGFIX_" + base.substr(0, base.rfind(L'.'))).c_str(),
                                std::wstring(d.settings, d.settings + std::strlen(d.settings)).c_str());
    }
    SetEnvironmentVariableW(L"REGFIX_LOG", (g_dir + L"\\events.txt").c_str());
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    REQUIRE(SetCurrentDirectoryW(g_dir.c_str()));   // relative paths resolve as in the program

    fz::Target target;
    target.name = "dllreg";
    target.maxLength = 1500;
    target.lengths = {259, 260, 261, 520};
    target.dictionary = {"-u", " -u ", "\"", "\\\"", "\\\\", " ", "\t", "a.dll", "b.dll", "-u.dll", "u",
                         "\"sub dir\\c.dll\"", "sub dir\\c.dll", ".\\a.dll", "..\\", "d d.dll", "\"d d\"",
                         "A.DLL", "a.", "\xe9", "w.dll"};
    target.iterations = 200;
    target.inputTimeoutMs = 30000;
    target.check = checkCommandLine;
    fz::run(target);
    std::printf("dllreg: %u inputs not run (an argument could load a DLL from elsewhere)\n", g_skipped);

    SetCurrentDirectoryW(saved);
    SetEnvironmentVariableW(L"REGFIX_LOG", nullptr);
    tst::removeTree(g_dir);
}

// The guard of the fuzzing: arguments that name a system DLL, or a DLL outside the folder, are
// never run; the fixtures in it are.
TEST(only_the_folders_dlls_are_run)
{
    g_dir = tst::tempFolder() + std::wstring(L"fuzz_dllreg_guard_") + std::to_wstring(GetCurrentProcessId());
    REQUIRE(tst::freshFolder(g_dir));
    REQUIRE(tst::writeFile(g_dir + L"\\a.dll", "not run"));
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    struct Row { std::wstring arg; bool safe; int dll; };
    const Row rows[] = {
        {L"ole32", false, -1},
        {L"OLEAUT32.DLL", false, -1},
        {std::wstring(system) + L"\\ole32.dll", false, -1},
        {L"Z:\\nowhere\\shell32.dll", false, -1},
        {L"a.dll", true, 0},
        {g_dir + L"\\A.DLL", true, 0},
        {L"missing_here.dll", true, -1},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(narrow(row.arg));
        bool safe = true;
        CHECK_EQ(resolve(row.arg, &safe), row.dll);
        CHECK_EQ(safe, row.safe);
    }
    tst::removeTree(g_dir);
}
