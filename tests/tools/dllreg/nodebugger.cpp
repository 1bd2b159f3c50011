// Stands in for Wine's debugger next to a copy of dllreg.exe. On an unhandled exception Wine
// starts "winedbg --auto", looking in the crashing program's folder first; when this copy
// (named winedbg.exe) ends at once, the exception unwinds and the process ends with the
// exception code, as on Windows without a debugger. Wine's real debugger would end it without
// the unwind pass.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 0; }
