// What the sweeps watch outside the case's own places, and the stand-ins for calls that would
// harm the machine.
#include "Sweep.h"

#include <windows.h>
#include <lmcons.h>
#include <lmerr.h>

#include <cstring>
#include <memory>
#include <vector>

#include "intercept.h"
#include "programs.h"
#include "tempdir.h"

namespace rel {

namespace {

// The marker counts anywhere in the name, and the search is case-sensitive. marker() must not be
// empty: an empty string is found in every name, and what is found gets deleted.
bool marked(const std::string& name) { return name.find(marker()) != std::string::npos; }

// What was found is removed once reported, so that each stray entry is reported once.
void removeKey(HKEY root, const std::string& path)
{
    // Splits at the last backslash: "Software\X" gives parent "Software" and name "X". A path
    // without one, such as "X", gives an empty parent, which opens the root itself.
    size_t cut = path.rfind('\\');
    HKEY parent;
    std::string parentPath = cut == std::string::npos ? "" : path.substr(0, cut);
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (RegOpenKeyExA(root, parentPath.c_str(), 0, KEY_ALL_ACCESS, &parent) != ERROR_SUCCESS) return;
    // Subkeys go first, because RegDeleteKeyA refuses a key that still has some.
    RegDeleteTreeA(parent, name.c_str());
    RegDeleteKeyA(parent, name.c_str());
    RegDeleteValueA(parent, name.c_str());
    RegCloseKey(parent);
}

// Looks at the direct subkeys and then the values of one key, without descending. A key that can't
// be opened, for instance because it doesn't exist, adds nothing to `found`.
void registryEntries(HKEY root, const char* rootName, const char* path, std::vector<std::string>& found)
{
    HKEY key;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    char name[512];
    for (DWORD i = 0;; ++i) {
        // The call takes the buffer's size in n and gives back the name's length, so n is set anew
        // each round.
        DWORD n = sizeof name;
        if (RegEnumKeyExA(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (marked(name)) {
            // The second backslash is left out for an empty path, so a root's own entry reads
            // "HKCU\X" and not "HKCU\\X".
            found.push_back(std::string(rootName) + "\\" + path + (*path ? "\\" : "") + name);
            removeKey(root, std::string(path) + (*path ? "\\" : "") + name);
            --i;
        }
    }
    for (DWORD i = 0;; ++i) {
        DWORD n = sizeof name;
        if (RegEnumValueA(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (marked(name)) {
            found.push_back(std::string(rootName) + "\\" + path + " value " + name);
            RegDeleteValueA(key, name);
            --i;
        }
    }
    RegCloseKey(key);
}

// `folder` must end with a backslash, since the "*" and the entry names are appended directly.
// Files and folders directly inside are matched, hidden ones too; subfolders are not searched.
void folderEntries(const std::string& folder, std::vector<std::string>& found)
{
    // `found` also holds what earlier calls reported, including registry entries that are no
    // paths. Only the entries from this index on are this call's to delete.
    size_t before = found.size();
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (marked(entry.cFileName)) found.push_back(folder + entry.cFileName);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
    for (size_t i = before; i < found.size(); ++i) {
        // A read-only attribute would make DeleteFileA fail. DeleteFileA also fails on a folder,
        // and that failure is what sends folders to removeTree.
        SetFileAttributesA(found[i].c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFileA(found[i].c_str())) tst::removeTree(found[i]);
    }
}

std::string windowsFolder()
{
    char path[MAX_PATH];
    UINT n = GetWindowsDirectoryA(path, MAX_PATH);
    // n is the length without the terminator, so "C:\WINDOWS" becomes "C:\WINDOWS\", the form
    // folderEntries needs.
    return std::string(path, n) + "\\";
}

// ---- stand-ins

GuardLog g_log;

// TRUE tells the library that the restart is under way, so its success path runs; the counter is
// the only trace of the call. Parameters and WINAPI must match the real function, because a 32-bit
// stdcall callee takes its own arguments off the stack.
BOOL WINAPI guardExitWindowsEx(UINT, DWORD)
{
    ++g_log.reboots;
    return TRUE;
}

BOOL WINAPI guardInitiateSystemShutdownA(LPSTR, LPSTR, DWORD, BOOL, BOOL)
{
    ++g_log.shutdowns;
    return TRUE;
}

// A move or deletion scheduled for the next start is recorded, not scheduled: the prefix's
// pending-rename list is shared by every test of the run.
decltype(&MoveFileExA) g_realMoveFileEx = nullptr;
// Calls without the delay flag go through to the real function. A delayed one is counted even when
// its source is missing; it then fails with ERROR_FILE_NOT_FOUND. `to` isn't looked at, since a
// null target is how a delayed deletion is asked for.
BOOL WINAPI guardMoveFileExA(LPCSTR from, LPCSTR to, DWORD flags)
{
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        ++g_log.scheduled;
        if (!from || !*from || GetFileAttributesA(from) == INVALID_FILE_ATTRIBUTES) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        return TRUE;
    }
    return g_realMoveFileEx(from, to, flags);
}

// WININIT.INI of the Windows folder goes to a folder of the sweep's own.
std::string guardProfile()
{
    static const std::string folder = [] {
        std::string f = tst::tempFolderA() + "rlbguard_" + std::to_string(GetCurrentProcessId());
        tst::freshFolder(f);
        return f + "\\";
    }();
    return folder + "WININIT.INI";
}

decltype(&GetPrivateProfileSectionA) g_realGetSection = nullptr;
decltype(&WritePrivateProfileSectionA) g_realWriteSection = nullptr;
// The caller's file name is ignored, so every section the agent reads through this import comes
// from the sweep's own file. The temporary string behind c_str() lives until the call returns.
DWORD WINAPI guardGetPrivateProfileSectionA(LPCSTR section, LPSTR out, DWORD size, LPCSTR)
{
    return g_realGetSection(section, out, size, guardProfile().c_str());
}
BOOL WINAPI guardWritePrivateProfileSectionA(LPCSTR section, LPCSTR lines, LPCSTR)
{
    return g_realWriteSection(section, lines, guardProfile().c_str());
}

// Wine's NetAlertRaiseEx is a stub that aborts the process.
NET_API_STATUS WINAPI guardNetAlertRaiseEx(LPCWSTR, LPVOID, DWORD, LPCWSTR)
{
    ++g_log.alerts;
    return NERR_Success;
}

// Owns the hooks for the rest of the process. Holding them by pointer keeps each hook object in
// place when the vector grows.
std::vector<std::unique_ptr<tst::ImportHook>>& hooks()
{
    static std::vector<std::unique_ptr<tst::ImportHook>> h;
    return h;
}

template <class F>
F hook(HMODULE module, const char* dll, const char* function, void* replacement)
{
    hooks().push_back(std::make_unique<tst::ImportHook>(module, dll, function, replacement));
    return hooks().back()->active() ? hooks().back()->original<F>() : nullptr;
}

} // namespace

// Looks and cleans up in one pass, so a stray entry is charged to the case that left it and not to
// the next one. Call it after the case has ended, since the case's own key and files would be
// reported too. `watch` is a bit mask that adds places to the two looked at for every case; an
// empty result means nothing was found.
std::string outsideChanges(unsigned watch)
{
    std::vector<std::string> found;
    // The case's own places must be gone as well.
    registryEntries(HKEY_CURRENT_USER, "HKCU", "Software\\CorvaneTest", found);
    folderEntries(tst::tempFolderA(), found);
    if (watch & WatchRegistry) {
        registryEntries(HKEY_CURRENT_USER, "HKCU", "", found);
        registryEntries(HKEY_CURRENT_USER, "HKCU", "Software", found);
        registryEntries(HKEY_LOCAL_MACHINE, "HKLM", "Software", found);
    }
    if (watch & WatchFiles) {
        std::string windows = windowsFolder();
        // The first three characters of "C:\WINDOWS\" are the drive's root, "C:\".
        folderEntries(windows.substr(0, 3), found);
        folderEntries(windows, found);
        folderEntries(windows + "system32\\", found);
        folderEntries(tst::binPath(""), found);
    }
    if (watch & WatchServices) {
        // Services are looked for by registry key and through the service manager, so one stray
        // service can be reported twice.
        registryEntries(HKEY_LOCAL_MACHINE, "HKLM", "System\\CurrentControlSet\\Services", found);
        if (SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_CONNECT)) {
            // The names the entries point to lie in this same buffer, so it must outlive the loop
            // below.
            std::vector<BYTE> buffer(256 * 1024);
            DWORD needed = 0, count = 0, resume = 0;
            if (EnumServicesStatusA(scm, SERVICE_TYPE_ALL, SERVICE_STATE_ALL,
                                    reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data()),
                                    static_cast<DWORD>(buffer.size()), &needed, &count, &resume)) {
                auto* s = reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data());
                for (DWORD i = 0; i < count; ++i) {
                    if (!marked(s[i].lpServiceName)) continue;
                    found.push_back(std::string("service ") + s[i].lpServiceName);
                    if (SC_HANDLE service = OpenServiceA(scm, s[i].lpServiceName, DELETE)) {
                        DeleteService(service);
                        // DeleteService only marks the service; it goes once the last handle to it
                        // is closed.
                        CloseServiceHandle(service);
                    }
                }
            }
            CloseServiceHandle(scm);
        }
    }
    if (watch & WatchEnvironment) {
        if (LPCH block = GetEnvironmentStringsA()) {
            std::vector<std::string> names;
            // The block is a run of "NAME=value" strings ended by an empty one. The whole string
            // is searched, so a marker in the value counts as well.
            for (const char* e = block; *e; e += std::strlen(e) + 1) {
                if (!marked(e)) continue;
                found.push_back(std::string("environment ") + e);
                // The search for "=" starts at the second character, because names such as "=C:"
                // begin with one. "AB=x" gives 1 + 1 = 2 characters, "AB"; "=C:=C:\dir" gives 2 +
                // 1 = 3, "=C:". The name is copied because the block is freed before the variables
                // are removed.
                names.emplace_back(e, std::strcspn(e + 1, "=") + 1);
            }
            FreeEnvironmentStringsA(block);
            for (const auto& n : names) SetEnvironmentVariableA(n.c_str(), nullptr);
        }
    }
    std::string text;
    for (const auto& f : found) text += (text.empty() ? "" : ", ") + f;
    return text;
}

GuardLog& guardLog() { return g_log; }

void installGuards()
{
    // The sweeps call this at the start of each library's test; the flag keeps the hooks from
    // being stacked.
    static bool installed = false;
    if (installed) return;
    installed = true;
    HMODULE agent = library(kAgent).module();
    HMODULE patch = library(kPatch).module();
    for (HMODULE m : {agent, patch}) {
        hook<void*>(m, "user32.dll", "ExitWindowsEx", reinterpret_cast<void*>(guardExitWindowsEx));
        hook<void*>(m, "advapi32.dll", "InitiateSystemShutdownA", reinterpret_cast<void*>(guardInitiateSystemShutdownA));
    }
    g_realMoveFileEx = hook<decltype(&MoveFileExA)>(agent, "kernel32.dll", "MoveFileExA", reinterpret_cast<void*>(guardMoveFileExA));
    g_realGetSection = hook<decltype(&GetPrivateProfileSectionA)>(agent, "kernel32.dll", "GetPrivateProfileSectionA",
                                                                   reinterpret_cast<void*>(guardGetPrivateProfileSectionA));
    g_realWriteSection = hook<decltype(&WritePrivateProfileSectionA)>(agent, "kernel32.dll", "WritePrivateProfileSectionA",
                                                                      reinterpret_cast<void*>(guardWritePrivateProfileSectionA));
    static tst::ProcStandIn alert(patch, "NetAlertRaiseEx", reinterpret_cast<void*>(guardNetAlertRaiseEx));
}

// Live objects of the fixture servers that are loaded (COM references the libraries hold).
long liveFixtureObjects()
{
    long n = 0;
    struct Fixture { const wchar_t* dll; const char* fn; };
    static const Fixture fixtures[] = {
        {L"vltserver.dll", "FixtureLiveObjects"}, {L"mbserver.dll", "MbLiveObjects"}, {L"adsprovider.dll", "AdsLiveObjects"},
    };
    for (const Fixture& f : fixtures) {
        // GetModuleHandleW neither loads the DLL nor adds a reference, so counting changes
        // nothing; a server that isn't loaded counts as 0.
        HMODULE m = GetModuleHandleW(f.dll);
        if (!m) continue;
        auto live = reinterpret_cast<LONG(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(m, f.fn)));
        if (live) n += live();
    }
    return n;
}

// Gives exactly n UTF-16 units: padded(u"ab", 5) is "abxxx", and padded(u"abcdef", 4) is cut to
// "abcd".
std::u16string padded(const std::u16string& prefix, size_t n)
{
    if (prefix.size() >= n) return prefix.substr(0, n);
    return prefix + std::u16string(n - prefix.size(), u'x');
}

// Widens byte by byte, which is right for ASCII only: where char is signed, byte 0xE9 would become
// 0xFFE9.
std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

} // namespace rel
