// Long and short path names on Wine's real file system (its short names are hash-based, so
// they come from GetShortPathNameA), the Windows and system directories, user and computer
// names, and the terminal-server routes of the Windows directory.
#include <windows.h>
#include <cstring>
#include <string>
#include <vector>

#include "FileControlCalls.h"
#include "FilesTest.h"
#include "TerminalServer.h"
#include "check.h"
#include "intercept.h"
#include "regkey.h"

namespace {

// GetShortPathNameA returns the length without the terminator on success, the size needed when the
// buffer is too small and 0 on failure. The last two both become an empty string.
std::string shortName(const std::string& longPath)
{
    char buffer[MAX_PATH];
    DWORD n = GetShortPathNameA(longPath.c_str(), buffer, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::string(buffer, n) : std::string();
}

std::string lastComponent(const std::string& path)
{
    return path.substr(path.find_last_of('\\') + 1);
}

bool makeLongFolder(const std::string& path)
{
    // The prefix lifts the MAX_PATH limit that CreateDirectoryA has; it needs an absolute path
    // with backslashes. Each byte goes through unsigned char, as a negative char would otherwise
    // widen to a wrong character.
    std::wstring wide = L"\\\\?\\";
    for (char c : path) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return CreateDirectoryW(wide.c_str(), nullptr) != FALSE;
}

std::string windowsDirectory()
{
    char buffer[MAX_PATH];
    UINT n = GetWindowsDirectoryA(buffer, MAX_PATH);
    return std::string(buffer, n);
}

// --- Stand-ins for the terminal-server routes.

using ftest::fakeGetVersion;
using ftest::fakeVerifyVersionInfoA;
using ftest::g_verify;
using ftest::g_versionWord;
using ftest::OwnMachineKey;
using ftest::VersionCheck;

std::string g_systemDirectory;
UINT WINAPI fakeGetSystemDirectoryA(LPSTR buffer, UINT size)
{
    // As with the real function, a buffer that is too small gives the size needed, terminator
    // included: 300 characters and a buffer of MAX_PATH (260) give 301. The buffer is then left
    // untouched, so a caller has to compare the result with its size before using it.
    if (g_systemDirectory.size() + 1 > size) return static_cast<UINT>(g_systemDirectory.size() + 1);
    lstrcpyA(buffer, g_systemDirectory.c_str());
    return static_cast<UINT>(g_systemDirectory.size());
}

std::string g_systemWindows;
UINT WINAPI fakeGetSystemWindowsDirectoryA(LPSTR buffer, UINT size)
{
    if (g_systemWindows.empty()) return 0;
    lstrcpynA(buffer, g_systemWindows.c_str(), static_cast<int>(size));
    return static_cast<UINT>(g_systemWindows.size());
}

// Registry keys the library opens and closes.
struct KeyUse { int opened = 0, closed = 0; std::vector<HKEY> keys; } g_keys;
tst::ImportHook* g_openHook = nullptr;
tst::ImportHook* g_closeHook = nullptr;
LONG WINAPI countRegOpenKeyA(HKEY parent, LPCSTR name, PHKEY result)
{
    LONG status = g_openHook->original<LONG(WINAPI*)(HKEY, LPCSTR, PHKEY)>()(parent, name, result);
    if (status == ERROR_SUCCESS) {
        ++g_keys.opened;
        g_keys.keys.push_back(*result);
    }
    return status;
}
LONG WINAPI countRegCloseKey(HKEY key)
{
    // Just the handles got through RegOpenKeyA count, so closing some other key does not hide one
    // left open.
    for (HKEY k : g_keys.keys) if (k == key) ++g_keys.closed;
    return g_closeHook->original<LONG(WINAPI*)(HKEY)>()(key);
}

// "ProductSuite" as Windows may store it: Wine's registry adds the terminators that a value
// written without them lacks, so these values are served by an intercepted query.
struct SuiteFake { DWORD type = REG_MULTI_SZ; std::string bytes; DWORD secondSizeExtra = 0; int queries = 0; } g_suite;
tst::ImportHook* g_queryHook = nullptr;
LONG WINAPI fakeRegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    if (!name || lstrcmpA(name, "ProductSuite") != 0)
        return g_queryHook->original<LONG(WINAPI*)(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD)>()(
            key, name, reserved, type, data, size);
    // The post-increment makes the first query report the plain size and later ones the size with
    // the extra: 17 bytes and an extra of 8 give 17, then 25. A buffer sized by the first answer
    // is then too small and gets ERROR_MORE_DATA.
    DWORD stored = static_cast<DWORD>(g_suite.bytes.size()) + (g_suite.queries++ > 0 ? g_suite.secondSizeExtra : 0);
    if (type) *type = g_suite.type;
    if (!data) { *size = stored; return ERROR_SUCCESS; }
    if (*size < stored) { *size = stored; return ERROR_MORE_DATA; }
    // Just the stored bytes are copied, with no terminator added; the caller has to bound its
    // reading by the size or terminate the data itself.
    std::memcpy(data, g_suite.bytes.data(), g_suite.bytes.size());
    *size = static_cast<DWORD>(g_suite.bytes.size());
    return ERROR_SUCCESS;
}

} // namespace

TEST(full_path_expands_each_short_component)
{
    ftest::TempFolder dir(tst::uniqueName("files_fullpath"));
    std::string top = dir / "Long Folder Name";
    std::string inner = top + "\\Another Long One";
    std::string file = inner + "\\some long file.txt";
    REQUIRE(CreateDirectoryA(top.c_str(), nullptr));
    REQUIRE(CreateDirectoryA(inner.c_str(), nullptr));
    REQUIRE(tst::writeFile(file, "x"));
    // This long name is really on disk, so a search for "ab?~1.txt" or "*~1.txt" would find it;
    // the wildcard rows below depend on that.
    REQUIRE(tst::writeFile(top + "\\abc~1.txt", "a long name with a tilde"));
    std::string shortFile = shortName(file), shortInner = shortName(inner), shortTop = shortName(top);
    REQUIRE(!shortFile.empty());
    REQUIRE(shortInner.find('~') != std::string::npos);
    std::string topShort = lastComponent(shortTop), innerShort = lastComponent(shortInner);

    // Relative paths stay relative (they are looked up from the current folder).
    char previous[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, previous);
    REQUIRE(SetCurrentDirectoryA(dir.path().c_str()));

    struct Row { std::string in; ftest::JStr out; };
    // Components are handled from the left, so what was expanded before a failed lookup stays: the
    // short top folder followed by NOSUCH~1 gives the long top folder and then the rest as
    // written. With NOSUCH~1 as the first of two components there is nothing to keep, and the
    // answer is nullopt.
    const Row rows[] = {
        {shortFile, file},
        {shortInner + "\\", inner + "\\"},                               // the trailing backslash stays
        {shortInner + "\\not there.txt", inner + "\\not there.txt"},     // no tilde: copied
        {shortTop + "\\NOSUCH~1\\x.txt", top + "\\NOSUCH~1\\x.txt"},     // not found: the rest as it is
        {topShort + "\\" + innerShort, std::string("Long Folder Name\\Another Long One")},
        {"NOSUCH~1\\x.txt", std::nullopt},                               // nothing built before it
        {"PROGRA~1.TXT", std::string("PROGRA~1.TXT")},                   // a single name: never expanded
        {"", std::nullopt},
        {"\\\\server\\share\\X~1\\y.txt", std::string("\\\\server\\share\\X~1\\y.txt")},
        // A wildcard stays as written (a search would name "abc~1.txt").
        {shortTop + "\\ab?~1.txt", top + "\\ab?~1.txt"},
        {shortTop + "\\*~1.txt", top + "\\*~1.txt"},
    };
    ftest::FileControl files;
    for (const Row& row : rows) {
        SCOPED_INFO(row.in);
        CHECK_EQ(files.getFullPathName(row.in), row.out);
    }
    // Has to come before `dir` goes out of scope: Windows does not remove a folder that is the
    // current one of a process.
    SetCurrentDirectoryA(previous);
}

TEST(full_path_never_gives_a_cut_path)
{
    ftest::TempFolder dir(tst::uniqueName("files_fullpath_long"));
    ftest::FileControl files;
    // Too long as it is.
    std::string plain = dir.path() + std::string(300 - dir.path().size(), 'p');
    CHECK(files.getFullPathName(plain) == std::nullopt);
    // 259 characters and the terminator fill MAX_PATH exactly, so this is the longest path that
    // has to come back whole. The file itself was not created: the path is returned all the same.
    std::string exact = dir.path() + std::string(259 - dir.path().size(), 'q');
    CHECK_EQ(files.getFullPathName(exact), ftest::JStr(exact));

    // Short enough in 8.3 form, too long once expanded.
    std::string longPath = dir.path().substr(0, dir.path().size() - 1), shortPath = shortName(longPath);
    REQUIRE(!shortPath.empty());
    // Each level adds 69 characters to the long path (a backslash, "level 0 " and 60 times n), so
    // four add 276 and pass 259 whatever the start. An 8.3 name adds at most 13 with its
    // backslash, so the short path stays within reach of the ANSI functions.
    for (int level = 0; level < 4; ++level) {
        std::string name = "level " + std::to_string(level) + " " + std::string(60, 'n');
        longPath += "\\" + name;
        REQUIRE(makeLongFolder(longPath));
        // The child is looked up below the short form of its parent, since the long form soon
        // exceeds what GetShortPathNameA accepts.
        std::string child = shortName(shortPath + "\\" + name);
        REQUIRE(!child.empty());
        shortPath = child;
    }
    REQUIRE(longPath.size() > 259);
    REQUIRE(shortPath.size() < 200);
    CHECK(files.getFullPathName(shortPath) == std::nullopt);
    CHECK(files.getFullPathName(shortPath + "\\file.txt") == std::nullopt);
}

TEST(short_path_names)
{
    ftest::TempFolder dir(tst::uniqueName("files_shortpath"));
    std::string folder = dir / "A Folder With A Long Name";
    REQUIRE(CreateDirectoryA(folder.c_str(), nullptr));
    REQUIRE(tst::writeFile(folder + "\\long file name.text", "x"));
    ftest::FileControl files;
    for (std::string path : {folder, folder + "\\", folder + "\\long file name.text"}) {
        SCOPED_INFO(path);
        CHECK_EQ(files.getShortPathName(path), ftest::JStr(shortName(path)));
    }
    CHECK(files.getShortPathName(folder + "\\missing.txt") == std::nullopt);
}

TEST(windows_system_user_and_computer_names)
{
    char buffer[MAX_PATH];
    ftest::FileControl files;
    UINT n = GetSystemWindowsDirectoryA(buffer, MAX_PATH);
    CHECK_EQ(files.getWindowsDirectory(), ftest::JStr(std::string(buffer, n)));
    n = GetSystemDirectoryA(buffer, MAX_PATH);
    CHECK_EQ(files.getSystemDirectory(), ftest::JStr(std::string(buffer, n)));
    DWORD size = MAX_PATH;
    REQUIRE(GetUserNameA(buffer, &size));
    CHECK_EQ(files.getUserName(), ftest::JStr(std::string(buffer)));
    // GetUserNameA has overwritten the size with the length it wrote, so the capacity is set
    // again.
    size = MAX_PATH;
    REQUIRE(GetComputerNameA(buffer, &size));
    CHECK_EQ(files.getComputerName(), ftest::JStr(std::string(buffer)));
}

TEST(windows_directory_of_a_terminal_server)
{
    ftest::FileControl files;
    HMODULE m = files.module();
    // Windows 2000: the suite test decides; the system directory's parent is the answer.
    g_versionWord = 0x08930005;
    // The low byte of the version word is the major version, the next the minor one and the high
    // word the build: 0x08930005 is 5.0, build 2195. A clear top bit means NT.
    tst::ImportHook version(m, "kernel32.dll", "GetVersion", reinterpret_cast<void*>(fakeGetVersion));
    tst::ImportHook system(m, "kernel32.dll", "GetSystemDirectoryA", reinterpret_cast<void*>(fakeGetSystemDirectoryA));
    tst::ProcStandIn verify(m, "VerifyVersionInfoA", reinterpret_cast<void*>(fakeVerifyVersionInfoA));
    REQUIRE(version.active());
    REQUIRE(system.active());
    std::string windows = windowsDirectory();

    struct Row { const char* systemWindows; bool terminal; std::string systemDirectory; std::string expected; };
    // In the first column a null means that GetSystemWindowsDirectoryA is absent, and an empty
    // string that it fails. If the suite test then says yes, the system directory is cut at its
    // last backslash: C:\WTSRV\system32 gives C:\WTSRV. Where there is no usable backslash, or the
    // directory did not fit, the plain Windows directory is the answer.
    const Row rows[] = {
        {"D:\\SYSTEMWIDE", true, "C:\\WTSRV\\system32", "D:\\SYSTEMWIDE"},   // the function decides when it works
        {nullptr, true, "C:\\WTSRV\\system32", "C:\\WTSRV"},
        {"", true, "C:\\WTSRV\\system32", "C:\\WTSRV"},                       // it fails: as if absent
        {nullptr, true, "\\system32", windows},                               // no backslash after the first character
        {nullptr, true, "system32", windows},
        {nullptr, true, std::string(300, 's'), windows},              // too long for the buffer
        {nullptr, false, "C:\\WTSRV\\system32", windows},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(std::string(row.systemWindows ? row.systemWindows : "(absent)") + " " + row.systemDirectory);
        g_systemWindows = row.systemWindows ? row.systemWindows : "";
        // Made anew in each row on the same loaded library, so the name has to be looked up at
        // each call and not kept.
        tst::ProcStandIn systemWindows(m, "GetSystemWindowsDirectoryA",
                                       row.systemWindows ? reinterpret_cast<void*>(fakeGetSystemWindowsDirectoryA) : nullptr);
        g_verify = VersionCheck();
        g_verify.result = row.terminal;
        g_systemDirectory = row.systemDirectory;
        CHECK_EQ(files.getWindowsDirectory(), ftest::JStr(row.expected));
        if (row.systemWindows && *row.systemWindows) continue;
        CHECK_EQ(g_verify.calls, 1);
        CHECK_EQ(g_verify.size, static_cast<DWORD>(sizeof(OSVERSIONINFOEXA)));
        // Five DWORDs take 20 bytes, the service pack text 128 and the fields after it 8: the
        // extended structure has to announce 156, not the 148 of the plain one.
        CHECK_EQ(g_verify.size, 156u);
        CHECK_EQ(g_verify.suiteMask, static_cast<WORD>(VER_SUITE_TERMINAL));
        CHECK_EQ(g_verify.typeMask, static_cast<DWORD>(VER_SUITENAME));
        CHECK_EQ(g_verify.conditionMask, VerSetConditionMask(0, VER_SUITENAME, VER_AND));
    }
    // Without the condition-mask function the mask stays 0; without the check, no terminal server.
    tst::ProcStandIn systemWindows(m, "GetSystemWindowsDirectoryA", nullptr);
    {
        // The system directory is still that of the last row, so a positive suite test gives
        // C:\WTSRV.
        tst::ProcStandIn noMask(m, "VerSetConditionMask", nullptr);
        g_verify = VersionCheck();
        g_verify.result = TRUE;
        CHECK_EQ(files.getWindowsDirectory(), ftest::JStr(std::string("C:\\WTSRV")));
        CHECK_EQ(g_verify.conditionMask, 0u);
    }
    tst::ProcStandIn noCheck(m, "VerifyVersionInfoA", nullptr);
    CHECK_EQ(files.getWindowsDirectory(), ftest::JStr(windows));
}

TEST(terminal_services_by_platform_and_product_suite)
{
    ftest::FileControl files;
    HMODULE m = files.module();
    tst::ImportHook version(m, "kernel32.dll", "GetVersion", reinterpret_cast<void*>(fakeGetVersion));
    tst::ImportHook system(m, "kernel32.dll", "GetSystemDirectoryA", reinterpret_cast<void*>(fakeGetSystemDirectoryA));
    tst::ProcStandIn systemWindows(m, "GetSystemWindowsDirectoryA", nullptr);
    tst::ProcStandIn verify(m, "VerifyVersionInfoA", reinterpret_cast<void*>(fakeVerifyVersionInfoA));
    tst::ImportHook open(m, "advapi32.dll", "RegOpenKeyA", reinterpret_cast<void*>(countRegOpenKeyA));
    tst::ImportHook close(m, "advapi32.dll", "RegCloseKey", reinterpret_cast<void*>(countRegCloseKey));
    g_openHook = &open;
    g_closeHook = &close;
    REQUIRE(version.active());
    REQUIRE(open.active());
    REQUIRE(close.active());
    g_systemDirectory = "C:\\WTSRV\\system32";
    const std::string windows = windowsDirectory(), terminal = "C:\\WTSRV";

    // Windows 9x: never a terminal server, the registry is not read.
    g_versionWord = 0xC0000A04;
    // In 0xC0000A04 the top bit marks Windows 9x; the low word 0x0A04 is version 4.10.
    g_keys = KeyUse();
    g_verify = VersionCheck();
    g_verify.result = TRUE;
    CHECK_EQ(files.getWindowsDirectory(), ftest::JStr(windows));
    CHECK_EQ(g_keys.opened, 0);
    CHECK_EQ(g_verify.calls, 0);

    // NT 4: the product suite of the (test's own) machine key decides.
    g_versionWord = 0x05650004;
    OwnMachineKey machine;
    REQUIRE(machine.ok());
    const char* kOptions = "System\\CurrentControlSet\\Control\\ProductOptions";
    g_keys = KeyUse();
    CHECK_EQ(files.getWindowsDirectory(), ftest::JStr(windows));   // no such key
    CHECK_EQ(g_keys.opened, 0);
    HKEY options = nullptr;
    REQUIRE_EQ(RegCreateKeyA(machine.root(), kOptions, &options), ERROR_SUCCESS);

    struct Row { const char* what; DWORD type; std::wstring data; bool terminal; };
    using namespace std::string_literals;
    // The s suffix keeps the nulls inside the literals; a conversion from a plain literal would
    // stop at the first one. The name has to match a whole string of the list, and the list ends
    // at the first empty string, so a leading null hides what follows. The type counts too: the
    // right text stored as REG_SZ is not accepted.
    const Row rows[] = {
        {"value missing", REG_NONE, L"", false},
        {"listed second", REG_MULTI_SZ, L"Small Business\0Terminal Server\0\0"s, true},
        {"listed alone", REG_MULTI_SZ, L"Terminal Server\0\0"s, true},
        {"not listed", REG_MULTI_SZ, L"Small Business\0Terminal Serverx\0\0"s, false},
        {"stored without terminators", REG_MULTI_SZ, L"Foo\0Terminal Server"s, true},
        {"after an empty string", REG_MULTI_SZ, L"\0Terminal Server\0\0"s, false},
        {"empty value", REG_MULTI_SZ, L""s, false},
        {"a plain string", REG_SZ, L"Terminal Server\0"s, false},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        RegDeleteValueA(options, "ProductSuite");
        if (row.type != REG_NONE) {
            REQUIRE_EQ(RegSetValueExW(options, L"ProductSuite", 0, row.type,
                                      reinterpret_cast<const BYTE*>(row.data.data()),
                                      static_cast<DWORD>(row.data.size() * sizeof(wchar_t))), ERROR_SUCCESS);
        }
        g_keys = KeyUse();
        g_verify = VersionCheck();
        g_verify.result = TRUE;
        CHECK_EQ(files.getWindowsDirectory(), ftest::JStr(row.terminal ? terminal : windows));
        CHECK_EQ(g_keys.opened, 1);
        // One open and one close in each row: the key has to be released also when the value is
        // missing or of the wrong type.
        CHECK_EQ(g_keys.closed, 1);
        CHECK_EQ(g_verify.calls, 0);
    }

    tst::ImportHook query(m, "advapi32.dll", "RegQueryValueExA", reinterpret_cast<void*>(fakeRegQueryValueExA));
    g_queryHook = &query;
    REQUIRE(query.active());
    struct Stored { const char* what; std::string bytes; DWORD secondSizeExtra; bool terminal; };
    // The explicit lengths leave out the literal's own terminator: "Foo", a null and "Terminal
    // Server" are 3 + 1 + 15 = 19 bytes. The grown value fails its second query, which has to
    // count as no terminal server.
    const Stored stored[] = {
        {"last string unterminated", std::string("Foo\0Terminal Server", 19), 0, true},
        {"only string unterminated", std::string("Terminal Server"), 0, true},
        {"a prefix of it, unterminated", std::string("Terminal Serv"), 0, false},
        {"grown between the two queries", std::string("Terminal Server\0\0", 17), 8, false},
    };
    for (const Stored& row : stored) {
        SCOPED_INFO(row.what);
        g_suite = SuiteFake();
        g_suite.bytes = row.bytes;
        g_suite.secondSizeExtra = row.secondSizeExtra;
        g_keys = KeyUse();
        CHECK_EQ(files.getWindowsDirectory(), ftest::JStr(row.terminal ? terminal : windows));
        CHECK_EQ(g_suite.queries, 2);
        CHECK_EQ(g_keys.closed, 1);
    }
    RegCloseKey(options);

    // Wine as it is (Windows 7 to programs) is no terminal server.
    tst::ProcStandIn realVerify(m, "VerifyVersionInfoA", reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "VerifyVersionInfoA")));
    // The test's own call is not intercepted, so `version` now hands the library the real word.
    // The system directory is still the fake one: a wrong yes would show as C:\WTSRV.
    g_versionWord = GetVersion();
    CHECK_EQ(files.getWindowsDirectory(), ftest::JStr(windows));
}
