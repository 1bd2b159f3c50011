// A self-registering DLL for the dllreg tests. Copies of it are made under other names; each
// copy reads its settings from the environment variable REGFIX_<name> (<name>: its file name
// without extension) and appends one line per event to the file named by REGFIX_LOG:
//   "<name> load <com>", "<name> register <com>", "<name> unregister <com>",
//   "<name> release" (the class object it left in the apartment was released),
//   "<name> unload <com>" (FreeLibrary), "<name> exit" (unloaded at process end instead),
// <com> being the thread's COM state: none, sta or mta.
// Settings, separated by blanks:
//   reg=<hex>, unreg=<hex>  what DllRegisterServer / DllUnregisterServer return (default 0)
//   attach=fail             DllMain fails the load
//   attach=mta              DllMain puts the thread into the multithreaded apartment
//   leave                   the entry point registers a class object and leaves it in the apartment
//   fault                   the entry point then writes to address 0
//   raise                   the entry point then raises exception 0xE0424242
//   win9x                   the entry point leaves the program's LoadLibraryExW failing as on
//                           Windows 9x (ERROR_CALL_NOT_IMPLEMENTED) for the rest of the run;
//                           the DLL then stays loaded (it holds the stand-in)
#include <windows.h>
#include <objbase.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "intercept.h"

namespace {

HMODULE g_module;
char g_name[MAX_PATH];
char g_settings[512];

bool has(const char* word)
{
    size_t n = std::strlen(word);
    for (const char* p = g_settings; (p = std::strstr(p, word)) != nullptr; p += n)
        if ((p == g_settings || p[-1] == ' ') && (p[n] == '\0' || p[n] == ' ')) return true;
    return false;
}

HRESULT setting(const char* key)
{
    const char* p = std::strstr(g_settings, key);
    return p ? HRESULT(std::strtoul(p + std::strlen(key), nullptr, 16)) : S_OK;
}

const char* comState()
{
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    if (FAILED(CoGetApartmentType(&type, &qualifier))) return "none";
    return type == APTTYPE_MTA ? "mta" : type == APTTYPE_NA ? "na" : "sta";
}

// The access violation the tests want, also in the checked build (whose null check would
// otherwise trap first).
__attribute__((no_sanitize_undefined)) void writeToAddressZero()
{
    *static_cast<volatile int*>(nullptr) = 1;
}

void record(const char* event, const char* com = nullptr)
{
    char path[MAX_PATH];
    if (!GetEnvironmentVariableA("REGFIX_LOG", path, sizeof path)) return;
    char line[MAX_PATH + 64];
    int n = std::snprintf(line, sizeof line, "%s %s%s%s\n", g_name, event, com ? " " : "", com ? com : "");
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written;
    WriteFile(f, line, n, &written, nullptr);
    CloseHandle(f);
}

// A class object whose last release is recorded; its code lives in this DLL.
class Factory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override
    {
        if (--refs_ == 0) record("release");
        return refs_;
    }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID, void** out) override { *out = nullptr; return E_NOTIMPL; }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
    void reset() { refs_ = 1; }
private:
    ULONG refs_ = 1;
};
Factory g_factory;
const CLSID kLeftClass = {0x5e1f0a11, 0x2b3c, 0x4d5e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}};

// Windows 9x's LoadLibraryExW: a stub.
HMODULE WINAPI wideLoadNotImplemented(LPCWSTR, HANDLE, DWORD)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

void actAsWindows9x()
{
    HMODULE self;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&wideLoadNotImplemented), &self);
    // Never undone: the program ends with it.
    new tst::ImportHook(GetModuleHandleW(nullptr), "kernel32.dll", "LoadLibraryExW",
                        reinterpret_cast<void*>(&wideLoadNotImplemented));
}

HRESULT entryPoint(const char* event, const char* resultKey)
{
    record(event, comState());
    if (has("win9x")) actAsWindows9x();
    if (has("leave")) {
        g_factory.reset();
        DWORD cookie;
        CoRegisterClassObject(kLeftClass, &g_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        g_factory.Release();   // the apartment keeps the only reference
    }
    if (has("fault")) writeToAddressZero();
    if (has("raise")) RaiseException(0xE0424242, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return setting(resultKey);
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = module;
        char path[MAX_PATH];
        DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
        path[n < MAX_PATH ? n : MAX_PATH - 1] = '\0';   // a cut path comes without its NUL on XP
        const char* base = std::strrchr(path, '\\');
        std::strcpy(g_name, base ? base + 1 : path);
        if (char* dot = std::strrchr(g_name, '.')) *dot = '\0';
        char var[MAX_PATH + 8];
        std::snprintf(var, sizeof var, "REGFIX_%s", g_name);
        if (!GetEnvironmentVariableA(var, g_settings, sizeof g_settings)) g_settings[0] = '\0';
        record("load", comState());
        if (has("attach=fail")) return FALSE;
        if (has("attach=mta")) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    } else if (reason == DLL_PROCESS_DETACH) {
        if (reserved) record("exit");
        else record("unload", comState());
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() { return entryPoint("register", "reg="); }
extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return entryPoint("unregister", "unreg="); }
