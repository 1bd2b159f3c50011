// Failure lines of the form "<call> failed: <code>\n": the thread's last error taken once,
// right after the failing call, printed with the line's text and handed back for the result.
#pragma once
#include <windows.h>
#include <cstdio>

namespace sys {

// `format` is one of the callers' fixed lines: an optional %s (for `text`), then the code's %d.
// The attribute has the compiler check each literal line where it is written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
__attribute__((format(printf, 1, 0))) inline void printError(const char* format, DWORD code)
{
    std::printf(format, static_cast<int>(code));
}
__attribute__((format(printf, 1, 0))) inline void printError(const char* format, const char* text, DWORD code)
{
    std::printf(format, text, static_cast<int>(code));
}
#pragma GCC diagnostic pop

// Call right after the failing call: takes GetLastError() before printing anything.
__attribute__((format(printf, 1, 0))) inline DWORD printLastError(const char* format)
{
    DWORD code = GetLastError();
    printError(format, code);
    return code;
}
__attribute__((format(printf, 1, 0))) inline DWORD printLastError(const char* format, const char* text)
{
    DWORD code = GetLastError();
    printError(format, text, code);
    return code;
}

} // namespace sys
