// dllreg: registers or unregisters the self-registering COM server DLLs named on its command
// line ("a.dll -u b.dll c.dll": register a.dll, unregister b.dll, register c.dll). The agent
// reads the outcome of the last DLL from the exit code; the program shows and prints nothing.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <cwchar>

#include "holders/Holders.h"
#include "holders/SehFinally.h"
#include "win32/OptionalFunction.h"

namespace {

// Exit codes other than the low word of the entry point's HRESULT (read by the agent).
constexpr int kNoDll = 0;
constexpr int kLoadFailed = 1;
constexpr int kNoEntryPoint = 2;

enum class Mode { Register, Unregister };

using EntryPoint = HRESULT (STDAPICALLTYPE*)();

// Windows 9x has only a stub of LoadLibraryExW (ERROR_CALL_NOT_IMPLEMENTED): there the path
// goes in the ANSI code page, the only form that system's file names have.
HMODULE loadLibrary(const wchar_t* path)
{
    HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module || GetLastError() != ERROR_CALL_NOT_IMPLEMENTED) return module;
    char ansi[MAX_PATH];
    BOOL lossy = FALSE;
    if (!WideCharToMultiByte(CP_ACP, 0, path, -1, ansi, sizeof ansi, nullptr, &lossy) || lossy) return nullptr;
    return LoadLibraryExA(ansi, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// One DLL: load it, call its registration entry point inside a COM initialisation of its own,
// unload it again. Returns the DLL's exit code.
int runDllStep(const wchar_t* path, Mode mode)
{
    HMODULE module = nullptr;
    bool comInitialised = false;
    // Also runs while an exception raised by the DLL unwinds: the exception is not ours to
    // handle, but the DLL and COM are released before the process ends.
    hold::SehFinally cleanUp([&] {
        // COM first: objects that the DLL left in the apartment are released by
        // CoUninitialize and still need the DLL's code.
        if (comInitialised) CoUninitialize();
        if (module) FreeLibrary(module);
    });

    // The altered search path lets a DLL named by full path find its own dependencies.
    module = loadLibrary(path);
    if (!module) return kLoadFailed;
    // Fails when the DLL put the thread into another apartment: then there is nothing to undo.
    comInitialised = SUCCEEDED(CoInitialize(nullptr));

    auto entry = sys::procAddress<EntryPoint>(
        module, mode == Mode::Register ? "DllRegisterServer" : "DllUnregisterServer");
    if (!entry) return kNoEntryPoint;
    return entry() & 0xFFFF;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args) count = 0;
    hold::Local argsBlock(reinterpret_cast<HLOCAL>(args));

    // Each DLL in command-line order; "-u" makes the one argument after it an unregistration.
    int result = kNoDll;
    for (int j = 1; j < count; ++j) {
        if (std::wcscmp(args[j], L"-u") == 0) {
            if (j + 1 < count) {
                ++j;
                result = runDllStep(args[j], Mode::Unregister);
            }
        } else {
            result = runDllStep(args[j], Mode::Register);
        }
    }
    return result;
}
