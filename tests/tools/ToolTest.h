// Helpers for the tests of the two programs: a folder of the case's own (files in it through
// tempdir.h, the programs run through programs.h) and text between the two string kinds.
#pragma once
#include <windows.h>
#include <string>

#include "check.h"
#include "programs.h"
#include "tempdir.h"

namespace tooltest {

// ASCII text between the two string kinds (the test paths are ASCII).
inline std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }
inline std::string narrow(const std::wstring& s)
{
    std::string out;
    for (wchar_t c : s) out += c < 0x80 ? char(c) : '?';
    return out;
}

// A new empty folder under the temporary folder, named after the test case; removed with
// everything in it at the end of the scope.
class TempDir {
public:
    explicit TempDir(const std::wstring& suffix = L"")
        : path_(tst::tempFolder() + widen(tst::uniqueName("tools")) + suffix)
    {
        REQUIRE(tst::freshFolder(path_));
    }
    ~TempDir() { tst::removeTree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::wstring& path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }
private:
    std::wstring path_;
};

// Replaces every `from` in `s` with `to`.
template <class S>
S replaceAll(S s, const S& from, const S& to)
{
    for (size_t at = s.find(from); at != S::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

} // namespace tooltest
