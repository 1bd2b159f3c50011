// Optional system DLLs are reached by their full path in the system directory, never by a bare
// name: a bare name is searched for in the program's folder and the current directory first,
// where anybody may have put a DLL of that name.
#pragma once
#include <windows.h>
#include <cstring>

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

// The already loaded system DLL (no reference taken); null when it is not loaded.
inline HMODULE systemModule(const char* fileName)
{
    char path[MAX_PATH];
    if (!systemLibraryPath(fileName, path)) return nullptr;
    return GetModuleHandleA(path);
}

} // namespace sys
