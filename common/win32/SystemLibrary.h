// Optional system DLLs are reached by their full path in the system directory, never by a bare
// name: a bare name is searched for in the program's folder and the current directory first,
// where anybody may have put a DLL of that name.
#pragma once
#include <windows.h>
#include <cstring>
#include <cwchar>

namespace sys {

// "<system directory>\<fileName>" into `path` (MAX_PATH bytes). False when it does not fit.
inline bool systemLibraryPath(const char* fileName, char* path)
{
    UINT n = GetSystemDirectoryA(path, MAX_PATH);
    if (n == 0) return false;
    size_t length = std::strlen(fileName);
    if (n >= MAX_PATH || n + 1 + length >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    path[n] = '\\';
    std::memcpy(path + n + 1, fileName, length + 1);
    return true;
}

// LoadLibraryA of the system directory's copy; null (GetLastError set) when it cannot be loaded.
inline HMODULE loadSystemLibrary(const char* fileName)
{
    char path[MAX_PATH];
    if (!systemLibraryPath(fileName, path)) return nullptr;
    return LoadLibraryA(path);
}

// The same for a DLL named in UTF-16 (MAX_PATH units), loaded with LoadLibraryExW and `flags`.
inline bool systemLibraryPath(const wchar_t* fileName, wchar_t* path)
{
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0) return false;
    size_t length = std::wcslen(fileName);
    if (n >= MAX_PATH || n + 1 + length >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    path[n] = L'\\';
    std::memcpy(path + n + 1, fileName, (length + 1) * sizeof(wchar_t));
    return true;
}

inline HMODULE loadSystemLibrary(const wchar_t* fileName, DWORD flags)
{
    wchar_t path[MAX_PATH];
    if (!systemLibraryPath(fileName, path)) return nullptr;
    return LoadLibraryExW(path, nullptr, flags);
}

// A system DLL that the library imports at load time, so it is always loaded (no reference
// taken). Asked for by name: GetModuleHandleA only looks among loaded modules and loads
// nothing, while a System32 path can miss the copy a 32-bit process on 64-bit Windows has
// loaded from SysWOW64.
inline HMODULE systemModule(const char* fileName)
{
    return GetModuleHandleA(fileName);
}

} // namespace sys
