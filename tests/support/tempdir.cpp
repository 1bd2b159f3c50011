/*
 * Makes, removes, writes and reads test files and folders through the wide Windows calls. The
 * narrow overloads convert their path and hand over to the wide ones. Removal goes depth first and
 * reports nothing itself; freshFolder notices a leftover because creating a folder that still
 * exists fails.
 */
#include "tempdir.h"

#include <windows.h>

#include "holders/Holders.h"

namespace tst {

namespace {

// ANSI paths go through the wide calls, converted as the A calls convert them.
std::wstring fromAnsi(const std::string& ansi)
{
    // MultiByteToWideChar rejects a length of zero, so an empty path is answered here.
    if (ansi.empty()) return std::wstring();
    // The length is passed explicitly, so n counts no terminator and the string gets exactly n
    // characters.
    int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), &wide[0], n);
    return wide;
}

void removeEntries(const std::wstring& dir)
{
    WIN32_FIND_DATAW found;
    hold::FindHandle search(FindFirstFileW((dir + L"\\*").c_str(), &found));
    if (search) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring entry = dir + L"\\" + name;
            // DeleteFileW refuses read-only files. The folder test below still works, as it reads
            // the attributes saved in found.
            SetFileAttributesW(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeEntries(entry);
            else
                DeleteFileW(entry.c_str());
        } while (FindNextFileW(search.get(), &found));
    }
    SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Succeeds only on an empty folder, so an entry that could not be deleted keeps its parents
    // too.
    RemoveDirectoryW(dir.c_str());
}

} // namespace

std::wstring tempFolder()
{
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp, n);
}

std::string tempFolderA()
{
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, temp);
    return std::string(temp, n);
}

void removeTree(const std::wstring& path)
{
    std::wstring dir = path;
    if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
    if (dir.empty()) return;
    // A full path takes the \\?\ prefix: some tests make trees deeper than MAX_PATH.
    bool full = dir.size() > 2 && dir[1] == L':' && dir[2] == L'\\' && dir.find(L'/') == std::wstring::npos;
    // The prefix turns off path normalisation, so a path with forward slashes goes without it:
    // C:\t\x becomes \\?\C:\t\x, while C:/t/x stays unchanged.
    removeEntries(full ? L"\\\\?\\" + dir : dir);
}

void removeTree(const std::string& dir) { removeTree(fromAnsi(dir)); }

bool freshFolder(const std::wstring& dir)
{
    removeTree(dir);
    return CreateDirectoryW(dir.c_str(), nullptr) != FALSE;
}

bool freshFolder(const std::string& dir) { return freshFolder(fromAnsi(dir)); }

bool writeFile(const std::wstring& path, const std::string& bytes)
{
    hold::FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // A partial write counts as a failure.
    return ok && written == bytes.size();
}

bool writeFile(const std::string& path, const std::string& bytes) { return writeFile(fromAnsi(path), bytes); }

std::string readFile(const std::wstring& path)
{
    // Sharing everything lets a file be read while another program still has it open for writing,
    // if that program shares reading.
    hold::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return "<absent>";
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
    // A read error also ends the loop, leaving the bytes read so far.
    return bytes;
}

std::string readFile(const std::string& path) { return readFile(fromAnsi(path)); }

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool exists(const std::string& path) { return exists(fromAnsi(path)); }

} // namespace tst
