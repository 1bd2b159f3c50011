#include "intercept.h"

#include <cstring>
#include <map>
#include "lock.h"
#include "win32/OptionalFunction.h"

namespace tst {

static bool namesEqual(const char* a, const char* b) { return lstrcmpiA(a, b) == 0; }

// Reads the loaded image in place: the table addresses in its headers are offsets from the
// module's base. The DLL name is compared without regard to case, the function name exactly. An
// image without imports, or without a match, gives null.
void** findImportSlot(HMODULE module, const char* dll, const char* function)
{
    auto base = reinterpret_cast<BYTE*>(module);
    auto dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress) return nullptr;
    for (auto imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
        if (!namesEqual(reinterpret_cast<char*>(base + imp->Name), dll)) continue;
        auto iat = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
        auto names = reinterpret_cast<IMAGE_THUNK_DATA*>(
            base + (imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk));
        if (imp->OriginalFirstThunk) {
            // The name table and the address table run in parallel, so both pointers step
            // together, past ordinal imports too: the name at index 3 has its slot at index 3.
            for (; names->u1.AddressOfData; ++names, ++iat) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                auto byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<char*>(byName->Name), function) == 0)
                    return reinterpret_cast<void**>(&iat->u1.Function);
            }
        } else {
            // No name table: match by the resolved address.
            HMODULE target = GetModuleHandleA(dll);
            void* addr = target ? reinterpret_cast<void*>(GetProcAddress(target, function)) : nullptr;
            for (; addr && iat->u1.Function; ++iat)
                if (reinterpret_cast<void*>(iat->u1.Function) == addr)
                    return reinterpret_cast<void**>(&iat->u1.Function);
        }
    }
    return nullptr;
}

static void writeSlot(void** slot, void* value)
{
    DWORD old;
    // The import table may lie on a read-only page, where the store would fault. The page is made
    // writable for the store, and the protection it had, kept in old, is then put back.
    VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
    *slot = value;
    VirtualProtect(slot, sizeof(void*), old, &old);
    FlushInstructionCache(GetCurrentProcess(), slot, sizeof(void*));
}

ImportHook::ImportHook(HMODULE module, const char* dll, const char* function, void* replacement)
{
    slot_ = findImportSlot(module, dll, function);
    if (!slot_) return;
    original_ = *slot_;
    writeSlot(slot_, replacement);
}

ImportHook::~ImportHook()
{
    if (slot_) writeSlot(slot_, original_);
}

// ---- run-time look-ups ----------------------------------------------------------------

namespace {
struct ProcEntry { void* standIn; int lookups; };
struct LibEntry { HMODULE standIn; std::vector<std::string> requested; };
struct Module {
    int users = 0;
    ImportHook* getProc = nullptr;
    ImportHook* loadLib = nullptr;
    ImportHook* loadLibEx = nullptr;
    ImportHook* loadLibW = nullptr;
    ImportHook* loadLibExW = nullptr;
    ImportHook* getModule = nullptr;
    std::map<std::string, ProcEntry> procs;
    std::map<std::string, LibEntry> libs;
};
// Never destroyed: hooks are taken away by static destructors and by libraries ending.
std::map<HMODULE, Module>& modules() { static auto& m = *new std::map<HMODULE, Module>; return m; }
// Guards modules() and the entries in it, since the fakes run on whichever thread makes the call.
// acquire and release expect the caller to hold it.
Lock g_lock;

std::string upper(std::string s) { if (!s.empty()) CharUpperBuffA(&s[0], static_cast<DWORD>(s.size())); return s; }
// "C:\windows\system32\msi.dll" gives "MSI.DLL". LibraryStandIn builds its key with this function
// too, which is why a match ignores folder and case.
std::string fileOf(const char* path)
{
    std::string p = path ? path : "";
    size_t cut = p.find_last_of("\\/");
    return upper(cut == std::string::npos ? p : p.substr(cut + 1));
}

// The real functions, taken before any hook exists: a hook may sit on this very module.
struct Real {
    decltype(&GetProcAddress) getProcAddress;
    decltype(&LoadLibraryA) loadLibrary;
    decltype(&LoadLibraryExA) loadLibraryEx;
    decltype(&LoadLibraryW) loadLibraryW;
    decltype(&LoadLibraryExW) loadLibraryExW;
    decltype(&GetModuleHandleA) getModuleHandle;
    Real()
    {
        HMODULE k = GetModuleHandleA("kernel32.dll");
        getProcAddress = sys::procAddress<decltype(&GetProcAddress)>(k, "GetProcAddress");
        loadLibrary = sys::procAddress<decltype(&LoadLibraryA)>(k, "LoadLibraryA");
        loadLibraryEx = sys::procAddress<decltype(&LoadLibraryExA)>(k, "LoadLibraryExA");
        loadLibraryW = sys::procAddress<decltype(&LoadLibraryW)>(k, "LoadLibraryW");
        loadLibraryExW = sys::procAddress<decltype(&LoadLibraryExW)>(k, "LoadLibraryExW");
        getModuleHandle = sys::procAddress<decltype(&GetModuleHandleA)>(k, "GetModuleHandleA");
    }
};
const Real real;

LookupFilter g_lookupFilter = nullptr;

FARPROC filtered(HMODULE mod, LPCSTR name, FARPROC found)
{
    return g_lookupFilter ? g_lookupFilter(mod, name, found) : found;
}

FARPROC WINAPI fakeGetProcAddress(HMODULE mod, LPCSTR name)
{
    // A look-up by ordinal carries a number in the low word of the pointer and zero in the high
    // word. It is no string to search for, so it goes straight to the real function.
    if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0) {
        FARPROC standIn = nullptr;
        bool stood = false;
        {
            Locked l(g_lock);
            // The hook is not told which module is calling, so the tables of all hooked modules
            // are searched and the first entry with the name answers.
            for (auto& m : modules()) {
                auto it = m.second.procs.find(name);
                if (it != m.second.procs.end()) {
                    ++it->second.lookups;
                    stood = true;
                    standIn = reinterpret_cast<FARPROC>(it->second.standIn);
                    break;
                }
            }
        }
        if (stood) {
            if (!standIn) { SetLastError(ERROR_PROC_NOT_FOUND); return nullptr; }
            return filtered(mod, name, standIn);
        }
    }
    return filtered(mod, name, real.getProcAddress(mod, name));
}

// Sets *out only when it returns true. The handle may then still be null, which the callers turn
// into a failed load with ERROR_MOD_NOT_FOUND.
bool libStandIn(const char* path, HMODULE* out)
{
    Locked l(g_lock);
    std::string file = fileOf(path);
    for (auto& m : modules()) {
        auto it = m.second.libs.find(file);
        if (it == m.second.libs.end()) {
            // "msi" asks for "msi.dll"
            it = m.second.libs.find(file + ".DLL");
            if (it == m.second.libs.end()) continue;
        }
        it->second.requested.push_back(path ? path : "");
        *out = it->second.standIn;
        return true;
    }
    return false;
}

HMODULE WINAPI fakeLoadLibraryA(LPCSTR path)
{
    HMODULE h;
    if (libStandIn(path, &h)) { if (!h) SetLastError(ERROR_MOD_NOT_FOUND); return h; }
    return real.loadLibrary(path);
}
HMODULE WINAPI fakeLoadLibraryExA(LPCSTR path, HANDLE file, DWORD flags)
{
    HMODULE h;
    if (libStandIn(path, &h)) { if (!h) SetLastError(ERROR_MOD_NOT_FOUND); return h; }
    return real.loadLibraryEx(path, file, flags);
}
// Wide paths are matched and recorded in the ANSI code page, as the A forms take them.
std::string narrow(LPCWSTR path)
{
    if (!path) return "";
    // The length -1 makes the count include the ending null: L"mscoree" gives 8, and the last byte
    // is cut off again below. A count of 0 is a failed conversion, 1 an empty path.
    int n = WideCharToMultiByte(CP_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, path, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}
HMODULE WINAPI fakeLoadLibraryW(LPCWSTR path)
{
    HMODULE h;
    if (path && libStandIn(narrow(path).c_str(), &h)) { if (!h) SetLastError(ERROR_MOD_NOT_FOUND); return h; }
    return real.loadLibraryW(path);
}
HMODULE WINAPI fakeLoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags)
{
    HMODULE h;
    if (path && libStandIn(narrow(path).c_str(), &h)) { if (!h) SetLastError(ERROR_MOD_NOT_FOUND); return h; }
    return real.loadLibraryExW(path, file, flags);
}
HMODULE WINAPI fakeGetModuleHandleA(LPCSTR path)
{
    HMODULE h;
    // A null path asks for the program's own module, so it goes to the real function.
    if (path && libStandIn(path, &h)) { if (!h) SetLastError(ERROR_MOD_NOT_FOUND); return h; }
    return real.getModuleHandle(path);
}

Module& acquire(HMODULE module)
{
    Module& m = modules()[module];
    // Only the first holder installs the hooks: with two holders on one module, users goes from 1
    // to 2 and the hooks stay until it is back at 0. A function the module does not import just
    // gets an inactive hook.
    if (m.users++ == 0) {
        m.getProc = new ImportHook(module, "kernel32.dll", "GetProcAddress", reinterpret_cast<void*>(fakeGetProcAddress));
        m.loadLib = new ImportHook(module, "kernel32.dll", "LoadLibraryA", reinterpret_cast<void*>(fakeLoadLibraryA));
        m.loadLibEx = new ImportHook(module, "kernel32.dll", "LoadLibraryExA", reinterpret_cast<void*>(fakeLoadLibraryExA));
        m.loadLibW = new ImportHook(module, "kernel32.dll", "LoadLibraryW", reinterpret_cast<void*>(fakeLoadLibraryW));
        m.loadLibExW = new ImportHook(module, "kernel32.dll", "LoadLibraryExW", reinterpret_cast<void*>(fakeLoadLibraryExW));
        m.getModule = new ImportHook(module, "kernel32.dll", "GetModuleHandleA", reinterpret_cast<void*>(fakeGetModuleHandleA));
    }
    return m;
}
void release(HMODULE module)
{
    Module& m = modules()[module];
    if (--m.users == 0) {
        // Each deletion puts its import slot back, and must come before the erase, which discards
        // the pointers.
        delete m.getProc; delete m.loadLib; delete m.loadLibEx; delete m.loadLibW; delete m.loadLibExW;
        delete m.getModule;
        modules().erase(module);
    }
}
} // namespace

void setLookupFilter(LookupFilter filter) { g_lookupFilter = filter; }

ProcStandIn::ProcStandIn(HMODULE module, const char* name, void* standIn) : module_(module), name_(name)
{
    Locked l(g_lock);
    acquire(module).procs[name_] = ProcEntry{standIn, 0};
}
ProcStandIn::~ProcStandIn()
{
    Locked l(g_lock);
    // Erased before release, which may drop the whole module entry; modules()[module_] would then
    // create an empty one.
    modules()[module_].procs.erase(name_);
    release(module_);
}
int ProcStandIn::lookups() const
{
    Locked l(g_lock);
    auto& procs = modules()[module_].procs;
    auto it = procs.find(name_);
    return it == procs.end() ? 0 : it->second.lookups;
}

LibraryStandIn::LibraryStandIn(HMODULE module, const char* fileName, HMODULE standIn)
    : module_(module), name_(fileOf(fileName))
{
    Locked l(g_lock);
    acquire(module).libs[name_] = LibEntry{standIn, {}};
}
LibraryStandIn::~LibraryStandIn()
{
    Locked l(g_lock);
    modules()[module_].libs.erase(name_);
    release(module_);
}
std::vector<std::string> LibraryStandIn::requested() const
{
    Locked l(g_lock);
    auto& libs = modules()[module_].libs;
    auto it = libs.find(name_);
    // The list is copied while the lock is held, so later loads do not change what the caller got.
    return it == libs.end() ? std::vector<std::string>{} : it->second.requested;
}

} // namespace tst
