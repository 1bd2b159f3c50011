// Helpers for the tests of the two programs: a folder of the case's own, files in it, and a
// launcher that runs a program with a given command line and reports its full exit code.
#pragma once
#include <windows.h>
#include <string>

#include "check.h"

namespace tooltest {

// ASCII text between the two string kinds (the test paths are ASCII).
inline std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }
inline std::string narrow(const std::wstring& s)
{
    std::string out;
    for (wchar_t c : s) out += c < 0x80 ? char(c) : '?';
    return out;
}

// The folder of the running test program, which also holds the programs and fixtures built.
inline std::wstring binDir()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L"\\/"));
}

inline void removeTree(const std::wstring& dir)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring path = dir + L"\\" + name;
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) removeTree(path);
            else DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

// A new empty folder under the temporary folder, named after the test case; removed with
// everything in it at the end of the scope.
class TempDir {
public:
    explicit TempDir(const std::wstring& suffix = L"")
    {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        path_ = std::wstring(tmp) + widen(tst::uniqueName("tools")) + suffix;
        removeTree(path_);
        REQUIRE(CreateDirectoryW(path_.c_str(), nullptr));
    }
    ~TempDir() { removeTree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::wstring& path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }
private:
    std::wstring path_;
};

inline void writeFile(const std::wstring& path, const std::string& bytes)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    REQUIRE(f != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    BOOL ok = WriteFile(f, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    CloseHandle(f);
    REQUIRE(ok && written == bytes.size());
}

inline bool fileExists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The file's bytes; "<absent>" when it cannot be opened.
inline std::string readFile(const std::wstring& path)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return "<absent>";
    std::string bytes;
    char buf[4096];
    DWORD n;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n) bytes.append(buf, n);
    CloseHandle(f);
    return bytes;
}

// Replaces every `from` in `s` with `to`.
template <class S>
S replaceAll(S s, const S& from, const S& to)
{
    for (size_t at = s.find(from); at != S::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Runs `commandLine` in `cwd` and returns GetExitCodeProcess, all 32 bits.
inline DWORD runProgram(const std::wstring& commandLine, const std::wstring& cwd, DWORD timeoutMs = 30000)
{
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::wstring cmd = commandLine;
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi)) {
        tst::fail(__FILE__, __LINE__, "CreateProcessW failed: " + std::to_string(GetLastError()));
        throw tst::Abort{};
    }
    CloseHandle(pi.hThread);
    DWORD waited = WaitForSingleObject(pi.hProcess, timeoutMs);
    if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 0xDEAD);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (waited != WAIT_OBJECT_0) {
        tst::fail(__FILE__, __LINE__, "program did not end in time");
        throw tst::Abort{};
    }
    return code;
}

} // namespace tooltest
