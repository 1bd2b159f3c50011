/*
 * Rewrites the import tables of three loaded libraries so that their system calls pass through a
 * tracer thunk and then a ledger hook. The ledger has to be installed first: a thunk then goes on
 * to the hook found in the slot, and the hook goes on to what the slot held before. A call the
 * tracer fails returns from the thunk, so the ledger records nothing for it. Thunks jump instead
 * of calling, so a hook still sees the library's own return address and can tell which library
 * called. Each half has its own lock, and both keep the caller's last error.
 */
#include "Faults.h"

#include <oleauto.h>

#include <cstring>
#include <memory>
#include <set>

#include "Sweep.h"
#include "intercept.h"
#include "lock.h"

namespace rel {

namespace {

// ---------------------------------------------------------------------------------------
// Import tables

struct Import {
    // Spelled and cased as the linker wrote it; lower() evens this out for messages.
    std::string dll;        // as the import table names it
    std::string function;
    // Address of the live import table entry, so it is valid only while the module stays loaded.
    void** slot;
};

// Walks the import directory of a mapped module, pairing each imported name with the slot that the
// loader filled. Offsets in the headers are relative to the load address, hence the additions to
// base.
std::vector<Import> importsOf(HMODULE module)
{
    std::vector<Import> out;
    auto base = reinterpret_cast<BYTE*>(module);
    auto dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // A module without an import directory gives an empty list.
    if (!dir.VirtualAddress) return out;
    for (auto imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
        // The loader overwrites the FirstThunk array with function addresses, so the names can
        // only be read from the OriginalFirstThunk array. A descriptor without one is left out.
        if (!imp->OriginalFirstThunk) continue;
        auto names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
        auto iat = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
        // Both arrays run in parallel and the name array ends with a zero entry, so the two
        // pointers must advance together.
        for (; names->u1.AddressOfData; ++names, ++iat) {
            // An import by ordinal has no name to match, so neither the tracer nor the ledger gets
            // to see its slot.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            out.push_back({reinterpret_cast<char*>(base + imp->Name), reinterpret_cast<char*>(byName->Name),
                           reinterpret_cast<void**>(&iat->u1.Function)});
        }
    }
    return out;
}

// Import table pages may be read-only, so the protection is opened for the write and then put
// back.
void writeSlot(void** slot, void* value)
{
    DWORD old;
    VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
    *slot = value;
    // VirtualProtect needs somewhere to store the previous protection, and old serves again
    // because its value has already been passed in.
    VirtualProtect(slot, sizeof(void*), old, &old);
}

std::string lower(std::string s)
{
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The position in this array is also the library's index in ledger::g_libraries, so both must keep
// the same length.
const char* const kLibraries[] = {kAgent, kBridge, kPatch};

} // namespace

// ---------------------------------------------------------------------------------------
// The tracer

namespace tracer {

namespace {

// One function of one library behind a thunk.
struct Site {
    // Sites are allocated one by one and never freed, because thunk code has the addresses of
    // original and result built into it. Growth of the vector moves only the pointers.
    const FaultRule* rule;
    std::string label;      // "hvx6283e.dll:CreateFileA"
    void* original;         // what the thunk goes on to
    // Read by the thunk itself on the failing path; makeThunk sets it from the rule's kind.
    DWORD result;           // what it returns failing
    bool ownModule;         // GetModuleHandle: with a null name it asks for the program's, which cannot fail
};

// The index in this vector is the number a thunk pushes, so entries are only appended and never
// reordered.
std::vector<Site*>& sites()
{
    static std::vector<Site*>& s = *new std::vector<Site*>;   // never destroyed: see held()
    return s;
}
tst::Lock g_lock;
struct Locked : tst::Locked {
    Locked() : tst::Locked(g_lock) {}
};

// The armed thread and what happens on it.
volatile DWORD g_armed = 0;
// Index of the call to fail, counted from 0 since arm(); -1 matches no index, so nothing fails.
int g_failAt = -1;
// Site numbers in call order; the size before a call is that call's index.
std::vector<int> g_seen;
// A site number, not a call index; -1 while no call has been failed.
int g_failed = -1;
std::vector<std::string> g_uncatalogued;

// Thunk code lives in pages of its own, never freed: a library may keep a looked-up address.
std::set<const void*>& thunkAddresses()
{
    static std::set<const void*>& t = *new std::set<const void*>;   // never destroyed: see held()
    return t;
}

// Hands out executable memory from 64 KB blocks, each piece rounded up to 16 bytes. A 32-byte
// thunk takes exactly 32, so one block holds 2048 of them. When a request does not fit, a new
// block is started and the old one stays mapped. The static position has no guard of its own, so
// the caller must hold the tracer's lock, as makeThunk does.
BYTE* codeSpace(size_t bytes)
{
    static BYTE* page = nullptr;
    static size_t used = 0;
    const size_t pageSize = 64 * 1024;
    if (!page || used + bytes > pageSize) {
        page = static_cast<BYTE*>(VirtualAlloc(nullptr, pageSize, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
        used = 0;
    }
    BYTE* at = page + used;
    used += (bytes + 15) & ~size_t(15);
    return at;
}

} // namespace

} // namespace tracer
} // namespace rel

// Called by every thunk with its site, the caller's return address and the call's first
// argument: 0 goes on to the function, 1 fails the call (the thunk then returns the site's
// result). The thread's last error is what the caller left, or the failure's.
extern "C" __attribute__((force_align_arg_pointer, used)) int __cdecl relFaultDispatch(int site, void*, DWORD first)
{
    using namespace rel::tracer;
    // Taken before anything else, since the bookkeeping below may allocate and change the last
    // error that the library could still read.
    DWORD saved = GetLastError();
    // No running thread has id 0, so g_armed being 0 lets every call through. A call let through
    // here is not counted either, so it does not shift the index of later calls.
    if (GetCurrentThreadId() != g_armed || (first == 0 && sites()[static_cast<size_t>(site)]->ownModule)) {
        SetLastError(saved);
        return 0;
    }
    // The index is the number of calls counted before this one. After arm(2) the calls with index
    // 0 and 1 go on, the one with index 2 fails, and index 3 onwards goes on again, so the
    // library's error handling runs against working functions.
    int index = static_cast<int>(g_seen.size());
    g_seen.push_back(site);
    if (index != g_failAt) {
        SetLastError(saved);
        return 0;
    }
    g_failed = site;
    const rel::FaultRule* rule = sites()[static_cast<size_t>(site)]->rule;
    // The first three kinds report through the last error. Status and Hresult functions carry the
    // failure in their return value, so the caller's last error stays as it was.
    switch (rule->kind) {
    case rel::FaultRule::False:
    case rel::FaultRule::Invalid:
    case rel::FaultRule::Value:
        SetLastError(rule->error);
        break;
    default:
        SetLastError(saved);
        break;
    }
    return 1;
}

namespace rel {
namespace tracer {

namespace {

// Writes four bytes in the machine's own order, which is what x86 operands need, and moves the
// caller's pointer past them. memcpy copes with the unaligned position.
void put32(BYTE*& p, uint32_t v)
{
    std::memcpy(p, &v, 4);
    p += 4;
}

// A thunk for `original`: counts, and fails the call as `rule` says when it is the one.
void* makeThunk(const FaultRule* rule, const std::string& label, void* original)
{
    // Covers the site list, the code space and the address set together, so that a site's number
    // matches its position.
    Locked l;
    std::string name = rule->name;
    auto* site = new Site{rule, label, original, 0, name == "GetModuleHandleA" || name == "GetModuleHandleW"};
    switch (rule->kind) {
    // The thunk returns this in EAX, so a single 32-bit value serves handles, status codes and
    // pointers alike.
    case FaultRule::Invalid: site->result = reinterpret_cast<DWORD>(INVALID_HANDLE_VALUE); break;
    case FaultRule::Value:
    case FaultRule::Status:
    case FaultRule::Hresult: site->result = rule->result; break;
    default: site->result = 0; break;
    }
    int index = static_cast<int>(sites().size());
    sites().push_back(site);
    // The longest form takes 31 bytes: 5 push, 5 call, 3 add, 2 test, 2 jnz, 6 jmp, 5 mov and 3
    // ret. Added instructions would need a larger request here.
    BYTE* code = codeSpace(32);
    BYTE* p = code;
    *p++ = 0x68;                                   // push site
    // With the site on top, the stack reads site, the library's return address, the first
    // argument, which are the three parameters of relFaultDispatch.
    put32(p, static_cast<uint32_t>(index));
    *p++ = 0xE8;                                   // call relFaultDispatch
    // A relative call counts from the end of its operand. The operand starts at code + 6 here, so
    // the distance is taken from code + 10, which is p + 4 before put32 moves p.
    put32(p, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&relFaultDispatch) - reinterpret_cast<uintptr_t>(p + 4)));
    *p++ = 0x83; *p++ = 0xC4; *p++ = 0x04;         // add esp, 4
    *p++ = 0x85; *p++ = 0xC0;                      // test eax, eax
    *p++ = 0x75; *p++ = 0x06;                      // jnz fail
    *p++ = 0xFF; *p++ = 0x25;                      // jmp [original]
    // The jnz above skips exactly this 6-byte jump. The pushed site has been removed by then, so
    // the original finds the stack as the library left it and returns straight to the library.
    put32(p, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&site->original)));
    *p++ = 0xA1;                                   // fail: mov eax, [result]
    put32(p, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&site->result)));
    // On the failing path the thunk must clean the stack as the real function would. A stdcall
    // function with seven 4-byte arguments has argBytes 28, which gives C2 1C 00; a cdecl caller
    // removes its own arguments, so a plain ret is right.
    if (rule->argBytes < 0) {
        *p++ = 0xC3;                               // ret (cdecl)
    } else {
        *p++ = 0xC2;                               // ret argBytes (stdcall)
        *p++ = static_cast<BYTE>(rule->argBytes & 0xFF);
        *p++ = static_cast<BYTE>(rule->argBytes >> 8);
    }
    // The bytes were written as data, so the processor must be told before they are run as
    // instructions.
    FlushInstructionCache(GetCurrentProcess(), code, static_cast<SIZE_T>(p - code));
    thunkAddresses().insert(code);
    return code;
}

// What a library's run-time look-up found, put behind a thunk when it is catalogued.
FARPROC wrapFound(HMODULE module, LPCSTR name, FARPROC found)
{
    // A look-up that found nothing stays a null result, so the library sees the function as
    // missing.
    if (!found) return found;
    {
        Locked l;
        // The address may have been wrapped already, by the look-up filter for example; a second
        // thunk would count each call twice.
        if (thunkAddresses().count(reinterpret_cast<const void*>(found))) return found;
    }
    // GetProcAddress takes either a name pointer or an ordinal in the low word with the high word
    // zero. Ordinal 3 becomes the key "#3", as the catalogue writes it.
    std::string key = HIWORD(reinterpret_cast<ULONG_PTR>(name)) ? std::string(name)
                                                                : "#" + std::to_string(LOWORD(reinterpret_cast<ULONG_PTR>(name)));
    const FaultRule* rule = faultRule(key);
    // An argBytes of -2 means the argument size is unknown, and without it a failing thunk could
    // not clean a stdcall stack. Such a function is handed back unwrapped.
    if (!rule || rule->kind == FaultRule::Never || rule->argBytes == -2) return found;
    static auto& made = *new std::map<std::pair<std::string, void*>, void*>;   // never destroyed: see held()
    Locked l;
    // Keyed by name and address, so looking up the same function again gives the same thunk
    // instead of a new one each time.
    auto& thunk = made[{key, reinterpret_cast<void*>(found)}];
    if (!thunk) {
        char file[MAX_PATH] = "?";
        GetModuleFileNameA(module, file, MAX_PATH);
        const char* base = std::strrchr(file, '\\');
        // makeThunk takes the tracer's lock again while it is held here, so that lock has to allow
        // nested entry by one thread. The "!" in the label sets a looked-up function apart from an
        // import, which is labelled with ":".
        thunk = makeThunk(rule, std::string(base ? base + 1 : file) + "!" + key, reinterpret_cast<void*>(found));
    }
    return reinterpret_cast<FARPROC>(thunk);
}

// Set by install() before any slot is changed, because tracedGetProcAddress calls through it
// without a check.
decltype(&GetProcAddress) g_realGetProcAddress = nullptr;

// The libraries' own GetProcAddress: what the slot held before (the real one, or a stand-in),
// its answer wrapped.
FARPROC WINAPI tracedGetProcAddress(HMODULE module, LPCSTR name)
{
    // Whichever library called: all of them held the same original, or a stand-in's filter
    // wraps what its look-ups find.
    FARPROC found = g_realGetProcAddress(module, name);
    return wrapFound(module, name, found);
}

} // namespace

// Runs once; a second pass would put thunks in front of thunks and count each call twice.
void install()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    g_realGetProcAddress = reinterpret_cast<decltype(&GetProcAddress)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetProcAddress")));
    tst::setLookupFilter(wrapFound);
    for (const char* lib : kLibraries) {
        HMODULE m = library(lib).module();
        for (const Import& imp : importsOf(m)) {
            const FaultRule* rule = faultRule(imp.function);
            if (!rule) {
                // Gaps in the catalogue are collected rather than stopping the installation; the
                // import keeps its slot and is simply not traced.
                g_uncatalogued.push_back(std::string(lib) + ": " + lower(imp.dll) + "!" + imp.function +
                                         " has no entry in the fault catalogue (tests/reliability/Catalogue.cpp)");
                continue;
            }
            if (rule->kind == FaultRule::Never) continue;
            if (rule->argBytes == -2) {
                g_uncatalogued.push_back(std::string(lib) + ": " + imp.function +
                                         ": the catalogue knows no argument size for it");
                continue;
            }
            void* target = *imp.slot;
            if (imp.function == "GetProcAddress") {
                // Look-ups found through a stand-in already are wrapped by its filter; the
                // others through ours.
                void* real = reinterpret_cast<void*>(g_realGetProcAddress);
                // Reached only when the catalogue lets GetProcAddress fail; a Never entry would
                // have been skipped above and its direct look-ups would stay unwrapped.
                if (target == real) target = reinterpret_cast<void*>(&tracedGetProcAddress);
            }
            writeSlot(imp.slot, makeThunk(rule, std::string(lib) + ":" + imp.function, target));
        }
    }
}

// Filled by install() and empty before it. It holds imports without a catalogue entry as well as
// those whose argument size is unknown.
std::vector<std::string> uncatalogued() { return g_uncatalogued; }

// Arms the calling thread, so it must be called on the thread that will make the library calls.
// The results of the previous run are dropped here.
void arm(int failAt)
{
    Locked l;
    g_seen.clear();
    g_failed = -1;
    g_failAt = failAt;
    // Set last, so counting starts only with the list and the index in place.
    g_armed = GetCurrentThreadId();
}

// Only stops the counting. The recorded calls and the failed one stay readable until the next
// arm().
void disarm()
{
    Locked l;
    g_armed = 0;
}

std::vector<std::string> calls()
{
    Locked l;
    std::vector<std::string> out;
    for (int s : g_seen) out.push_back(sites()[static_cast<size_t>(s)]->label);
    return out;
}

std::string failed()
{
    Locked l;
    return g_failed < 0 ? "" : sites()[static_cast<size_t>(g_failed)]->label;
}

} // namespace tracer

// ---------------------------------------------------------------------------------------
// The ledger

namespace ledger {

namespace {

tst::Lock g_lock;
struct Locked : tst::Locked {
    Locked() : tst::Locked(g_lock) {}
};

// The single record behind every hook; callers hold the ledger's lock while they use it.
Snapshot& held()
{
    // Never destroyed: the libraries free what they hold while the program ends (a library
    // unloaded by a static destructor, its own clean-up at DLL_PROCESS_DETACH), and the
    // interceptions that see it must not walk containers destroyed before.
    static Snapshot& h = *new Snapshot;
    return h;
}

// Acquisitions and releases keep the caller's last error.
void acquire(const char* kind, uintptr_t value, const char* by)
{
    // Zero stands for a failed acquisition, so hooks whose function returns null on failure can
    // pass the result on unchecked. INVALID_HANDLE_VALUE is not zero and needs isHandle first.
    if (!value) return;
    // Even a successful call can speak through the last error: CreateMutexW reports
    // ERROR_ALREADY_EXISTS that way. The map insertion below could overwrite it.
    DWORD e = GetLastError();
    {
        Locked l;
        // The same value can be acquired more than once: loading a module twice gives the same
        // handle and a count of 2, and two releases are then needed. madeBy names the latest
        // maker.
        Holding& h = held()[{kind, value}];
        ++h.count;
        h.madeBy = by;
    }
    SetLastError(e);
}

// A value that is not recorded, such as null or one already handed over, is ignored. A count of 2
// drops to 1 and stays; a count of 1 drops to 0 and the entry goes. The kind must be the same text
// the acquiring hook used.
void release(const char* kind, uintptr_t value)
{
    DWORD e = GetLastError();
    {
        Locked l;
        auto it = held().find({kind, value});
        if (it != held().end() && --it->second.count <= 0) held().erase(it);
    }
    SetLastError(e);
}

// Turns handles and pointers of every type into the one number type the ledger uses as key.
uintptr_t v(const void* p) { return reinterpret_cast<uintptr_t>(p); }
bool isHandle(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }
// Predefined registry keys are no handles of the library's.
bool isOwnKey(HKEY k) { return k && reinterpret_cast<uintptr_t>(k) < 0x80000000u; }

// The functions the ledger stands in front of, and what each library's slot held before it
// (a stand-in of a test helper, or the system's): each hook goes on to its caller's.
#define REL_LEDGER_FUNCTIONS(X) \
    X(kernel32, CreateFileA) X(kernel32, CreatePipe) X(kernel32, DuplicateHandle) X(kernel32, CreateProcessA) \
    X(advapi32, CreateProcessAsUserA) X(kernel32, OpenProcess) X(advapi32, OpenProcessToken) \
    X(kernel32, CreateMutexW) X(kernel32, CloseHandle) X(kernel32, FindFirstFileA) X(kernel32, FindClose) \
    X(kernel32, GetEnvironmentStrings) X(kernel32, FreeEnvironmentStringsA) X(kernel32, LoadLibraryA) \
    X(kernel32, LoadLibraryExA) X(kernel32, LoadLibraryW) X(kernel32, LoadLibraryExW) X(kernel32, FreeLibrary) \
    X(kernel32, HeapAlloc) X(kernel32, HeapFree) X(kernel32, LocalAlloc) X(kernel32, LocalFree) \
    X(advapi32, RegOpenKeyExA) X(advapi32, RegOpenKeyA) X(advapi32, RegCreateKeyExA) X(advapi32, RegCloseKey) \
    X(advapi32, OpenSCManagerA) X(advapi32, OpenServiceA) X(advapi32, CreateServiceA) X(advapi32, CloseServiceHandle) \
    X(user32, OpenWindowStationA) X(user32, CloseWindowStation) X(user32, OpenDesktopA) X(user32, CloseDesktop) \
    X(user32, GetDC) X(user32, ReleaseDC) X(ole32, CoInitialize) X(ole32, CoInitializeEx) X(ole32, CoUninitialize) \
    X(oleaut32, SysAllocString) X(oleaut32, SysAllocStringLen) X(oleaut32, SysFreeString) \
    X(oleaut32, SafeArrayAllocDescriptor) X(oleaut32, SafeArrayDestroy) X(oleaut32, SafeArrayDestroyDescriptor) \
    X(oleaut32, VariantClear) X(msvcrt, malloc) X(msvcrt, calloc) X(msvcrt, realloc) X(msvcrt, free)

// The list above gives both the enum values and the names below, so f_CreateFileA is 0 and
// kFunctions is the number of entries.
enum Fn {
#define REL_ENUM(dll, fn) f_##fn,
    REL_LEDGER_FUNCTIONS(REL_ENUM)
#undef REL_ENUM
    kFunctions
};
struct FnName { const char* dll; const char* name; };
const FnName kFnNames[kFunctions] = {
#define REL_NAME(dll, fn) {#dll ".dll", #fn},
    REL_LEDGER_FUNCTIONS(REL_NAME)
#undef REL_NAME
};

// Address range of one loaded library, and per function what its import slot held before the hook;
// null where the library does not import it.
struct Library {
    uintptr_t begin = 0, end = 0;
    void* previous[kFunctions] = {};
};
Library g_libraries[3];

// Fallback for a hook whose caller lies in none of the three libraries or has no recorded slot.
// The address is looked up once and then kept.
void* systemFunction(Fn f)
{
    static void* cache[kFunctions] = {};
    if (!cache[f])
        cache[f] = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(kFnNames[f].dll), kFnNames[f].name));
    return cache[f];
}

// What the calling library's slot held before the ledger (the return address tells which).
void* previous(Fn f, void* returnAddress)
{
    // The range is half-open: begin belongs to the library, end is the first address past it.
    auto at = reinterpret_cast<uintptr_t>(returnAddress);
    for (const Library& l : g_libraries)
        if (at >= l.begin && at < l.end && l.previous[f]) return l.previous[f];
    return systemFunction(f);
}

// Has to be a macro used directly in the hook: inside a helper function,
// __builtin_return_address(0) would give an address in the hook and not in the library.
#define PREV(fn) reinterpret_cast<decltype(&::fn)>(previous(f_##fn, __builtin_return_address(0)))

// ---- kernel32
HANDLE WINAPI lCreateFileA(LPCSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g)
{
    HANDLE h = PREV(CreateFileA)(a, b, c, d, e, f, g);
    if (isHandle(h)) acquire("handle", v(h), "CreateFileA");
    return h;
}
BOOL WINAPI lCreatePipe(PHANDLE r, PHANDLE w, LPSECURITY_ATTRIBUTES a, DWORD s)
{
    BOOL ok = PREV(CreatePipe)(r, w, a, s);
    // Both ends are recorded under "handle", the kind that CloseHandle releases; the same holds
    // for process, thread, token and mutex handles.
    if (ok) { acquire("handle", v(*r), "CreatePipe"); acquire("handle", v(*w), "CreatePipe"); }
    return ok;
}
BOOL WINAPI lDuplicateHandle(HANDLE sp, HANDLE s, HANDLE tp, LPHANDLE t, DWORD a, BOOL i, DWORD o)
{
    BOOL ok = PREV(DuplicateHandle)(sp, s, tp, t, a, i, o);
    // The source is released before the new handle is recorded, since the system may give the
    // duplicate the number just freed. The other order would then erase the new entry.
    if (ok && (o & DUPLICATE_CLOSE_SOURCE) && sp == GetCurrentProcess()) release("handle", v(s));
    // A duplicate made into another process is a number in that process's table, so it is not held
    // here.
    if (ok && t && tp == GetCurrentProcess()) acquire("handle", v(*t), "DuplicateHandle");
    return ok;
}
BOOL WINAPI lCreateProcessA(LPCSTR a, LPSTR b, LPSECURITY_ATTRIBUTES c, LPSECURITY_ATTRIBUTES d, BOOL e, DWORD f,
                            LPVOID g, LPCSTR h, LPSTARTUPINFOA i, LPPROCESS_INFORMATION pi)
{
    BOOL ok = PREV(CreateProcessA)(a, b, c, d, e, f, g, h, i, pi);
    if (ok) { acquire("handle", v(pi->hProcess), "CreateProcessA"); acquire("handle", v(pi->hThread), "CreateProcessA"); }
    return ok;
}
BOOL WINAPI lCreateProcessAsUserA(HANDLE t, LPCSTR a, LPSTR b, LPSECURITY_ATTRIBUTES c, LPSECURITY_ATTRIBUTES d, BOOL e,
                                  DWORD f, LPVOID g, LPCSTR h, LPSTARTUPINFOA i, LPPROCESS_INFORMATION pi)
{
    BOOL ok = PREV(CreateProcessAsUserA)(t, a, b, c, d, e, f, g, h, i, pi);
    if (ok) {
        acquire("handle", v(pi->hProcess), "CreateProcessAsUserA");
        acquire("handle", v(pi->hThread), "CreateProcessAsUserA");
    }
    return ok;
}
HANDLE WINAPI lOpenProcess(DWORD a, BOOL b, DWORD c)
{
    HANDLE h = PREV(OpenProcess)(a, b, c);
    // OpenProcess returns null on failure, which acquire ignores, so no check is needed.
    acquire("handle", v(h), "OpenProcess");
    return h;
}
BOOL WINAPI lOpenProcessToken(HANDLE p, DWORD a, PHANDLE t)
{
    BOOL ok = PREV(OpenProcessToken)(p, a, t);
    if (ok) acquire("handle", v(*t), "OpenProcessToken");
    return ok;
}
HANDLE WINAPI lCreateMutexW(LPSECURITY_ATTRIBUTES a, BOOL b, LPCWSTR c)
{
    HANDLE h = PREV(CreateMutexW)(a, b, c);
    acquire("handle", v(h), "CreateMutexW");
    return h;
}
BOOL WINAPI lCloseHandle(HANDLE h)
{
    // The entry goes before the real close. Once the handle is closed, another thread may be given
    // the same number and record it, and a late release would remove that new entry. The other
    // releasing hooks keep this order too.
    release("handle", v(h));
    return PREV(CloseHandle)(h);
}
HANDLE WINAPI lFindFirstFileA(LPCSTR a, LPWIN32_FIND_DATAA b)
{
    HANDLE h = PREV(FindFirstFileA)(a, b);
    // Searches are a kind of their own because FindClose ends them, not CloseHandle.
    if (isHandle(h)) acquire("search", v(h), "FindFirstFileA");
    return h;
}
BOOL WINAPI lFindClose(HANDLE h)
{
    release("search", v(h));
    return PREV(FindClose)(h);
}
LPCH WINAPI lGetEnvironmentStrings()
{
    LPCH b = PREV(GetEnvironmentStrings)();
    acquire("environment block", v(b), "GetEnvironmentStrings");
    return b;
}
BOOL WINAPI lFreeEnvironmentStringsA(LPCH b)
{
    release("environment block", v(b));
    return PREV(FreeEnvironmentStringsA)(b);
}
HMODULE WINAPI lLoadLibraryA(LPCSTR a)
{
    HMODULE m = PREV(LoadLibraryA)(a);
    // Loading a module that is already loaded raises its reference count and returns the same
    // handle, so each load adds one to the entry.
    acquire("module", v(m), "LoadLibraryA");
    return m;
}
HMODULE WINAPI lLoadLibraryExA(LPCSTR a, HANDLE b, DWORD c)
{
    HMODULE m = PREV(LoadLibraryExA)(a, b, c);
    acquire("module", v(m), "LoadLibraryExA");
    return m;
}
HMODULE WINAPI lLoadLibraryW(LPCWSTR a)
{
    HMODULE m = PREV(LoadLibraryW)(a);
    acquire("module", v(m), "LoadLibraryW");
    return m;
}
HMODULE WINAPI lLoadLibraryExW(LPCWSTR a, HANDLE b, DWORD c)
{
    HMODULE m = PREV(LoadLibraryExW)(a, b, c);
    acquire("module", v(m), "LoadLibraryExW");
    return m;
}
BOOL WINAPI lFreeLibrary(HMODULE m)
{
    release("module", v(m));
    return PREV(FreeLibrary)(m);
}
LPVOID WINAPI lHeapAlloc(HANDLE h, DWORD f, SIZE_T s)
{
    LPVOID p = PREV(HeapAlloc)(h, f, s);
    // Heap, local and malloc blocks are separate kinds. A block given to the wrong family's free
    // function finds no entry and goes on being counted as held.
    acquire("heap block", v(p), "HeapAlloc");
    return p;
}
BOOL WINAPI lHeapFree(HANDLE h, DWORD f, LPVOID p)
{
    release("heap block", v(p));
    return PREV(HeapFree)(h, f, p);
}
HLOCAL WINAPI lLocalAlloc(UINT f, SIZE_T s)
{
    HLOCAL p = PREV(LocalAlloc)(f, s);
    acquire("local block", v(p), "LocalAlloc");
    return p;
}
HLOCAL WINAPI lLocalFree(HLOCAL p)
{
    release("local block", v(p));
    return PREV(LocalFree)(p);
}

// ---- advapi32
LSTATUS WINAPI lRegOpenKeyExA(HKEY a, LPCSTR b, DWORD c, REGSAM d, PHKEY e)
{
    LSTATUS rc = PREV(RegOpenKeyExA)(a, b, c, d, e);
    // Registry functions return their status directly, and the key is read only after success.
    // Opening with no subkey can hand back the predefined key itself, which isOwnKey leaves out.
    if (rc == ERROR_SUCCESS && isOwnKey(*e)) acquire("registry key", v(*e), "RegOpenKeyExA");
    return rc;
}
LSTATUS WINAPI lRegOpenKeyA(HKEY a, LPCSTR b, PHKEY c)
{
    LSTATUS rc = PREV(RegOpenKeyA)(a, b, c);
    if (rc == ERROR_SUCCESS && isOwnKey(*c)) acquire("registry key", v(*c), "RegOpenKeyA");
    return rc;
}
LSTATUS WINAPI lRegCreateKeyExA(HKEY a, LPCSTR b, DWORD c, LPSTR d, DWORD e, REGSAM f, const LPSECURITY_ATTRIBUTES g,
                               PHKEY h, LPDWORD i)
{
    LSTATUS rc = PREV(RegCreateKeyExA)(a, b, c, d, e, f, g, h, i);
    if (rc == ERROR_SUCCESS && isOwnKey(*h)) acquire("registry key", v(*h), "RegCreateKeyExA");
    return rc;
}
LSTATUS WINAPI lRegCloseKey(HKEY k)
{
    release("registry key", v(k));
    return PREV(RegCloseKey)(k);
}
SC_HANDLE WINAPI lOpenSCManagerA(LPCSTR a, LPCSTR b, DWORD c)
{
    SC_HANDLE h = PREV(OpenSCManagerA)(a, b, c);
    // The manager and the services opened through it share one kind, because CloseServiceHandle
    // closes both.
    acquire("service handle", v(h), "OpenSCManagerA");
    return h;
}
SC_HANDLE WINAPI lOpenServiceA(SC_HANDLE a, LPCSTR b, DWORD c)
{
    SC_HANDLE h = PREV(OpenServiceA)(a, b, c);
    acquire("service handle", v(h), "OpenServiceA");
    return h;
}
SC_HANDLE WINAPI lCreateServiceA(SC_HANDLE a, LPCSTR b, LPCSTR c, DWORD d, DWORD e, DWORD f, DWORD g, LPCSTR h, LPCSTR i,
                                 LPDWORD j, LPCSTR k, LPCSTR l, LPCSTR m)
{
    SC_HANDLE s = PREV(CreateServiceA)(a, b, c, d, e, f, g, h, i, j, k, l, m);
    acquire("service handle", v(s), "CreateServiceA");
    return s;
}
BOOL WINAPI lCloseServiceHandle(SC_HANDLE h)
{
    release("service handle", v(h));
    return PREV(CloseServiceHandle)(h);
}

// ---- user32
HWINSTA WINAPI lOpenWindowStationA(LPCSTR a, BOOL b, ACCESS_MASK c)
{
    HWINSTA w = PREV(OpenWindowStationA)(a, b, c);
    acquire("window station", v(w), "OpenWindowStationA");
    return w;
}
BOOL WINAPI lCloseWindowStation(HWINSTA w)
{
    release("window station", v(w));
    return PREV(CloseWindowStation)(w);
}
HDESK WINAPI lOpenDesktopA(LPCSTR a, DWORD b, BOOL c, ACCESS_MASK d)
{
    HDESK h = PREV(OpenDesktopA)(a, b, c, d);
    acquire("desktop", v(h), "OpenDesktopA");
    return h;
}
BOOL WINAPI lCloseDesktop(HDESK h)
{
    release("desktop", v(h));
    return PREV(CloseDesktop)(h);
}
HDC WINAPI lGetDC(HWND w)
{
    HDC dc = PREV(GetDC)(w);
    acquire("device context", v(dc), "GetDC");
    return dc;
}
int WINAPI lReleaseDC(HWND w, HDC dc)
{
    release("device context", v(dc));
    return PREV(ReleaseDC)(w, dc);
}

// ---- ole32, oleaut32
HRESULT WINAPI lCoInitialize(LPVOID r)
{
    HRESULT hr = PREV(CoInitialize)(r);
    // COM is initialised per thread, so the thread id serves as the value. S_FALSE, for a thread
    // already initialised, also passes SUCCEEDED and is counted, since it too needs its own
    // CoUninitialize.
    if (SUCCEEDED(hr)) acquire("COM initialisation", GetCurrentThreadId(), "CoInitialize");
    return hr;
}
HRESULT WINAPI lCoInitializeEx(LPVOID r, DWORD m)
{
    HRESULT hr = PREV(CoInitializeEx)(r, m);
    if (SUCCEEDED(hr)) acquire("COM initialisation", GetCurrentThreadId(), "CoInitializeEx");
    return hr;
}
void WINAPI lCoUninitialize()
{
    release("COM initialisation", GetCurrentThreadId());
    PREV(CoUninitialize)();
}
BSTR WINAPI lSysAllocString(const OLECHAR* s)
{
    BSTR b = PREV(SysAllocString)(s);
    acquire("BSTR", v(b), "SysAllocString");
    return b;
}
BSTR WINAPI lSysAllocStringLen(const OLECHAR* s, UINT n)
{
    BSTR b = PREV(SysAllocStringLen)(s, n);
    acquire("BSTR", v(b), "SysAllocStringLen");
    return b;
}
void WINAPI lSysFreeString(BSTR b)
{
    release("BSTR", v(b));
    PREV(SysFreeString)(b);
}
HRESULT WINAPI lSafeArrayAllocDescriptor(UINT d, SAFEARRAY** out)
{
    HRESULT hr = PREV(SafeArrayAllocDescriptor)(d, out);
    if (SUCCEEDED(hr)) acquire("SAFEARRAY", v(*out), "SafeArrayAllocDescriptor");
    return hr;
}
HRESULT WINAPI lSafeArrayDestroy(SAFEARRAY* a)
{
    // Either destroy function ends the holding that SafeArrayAllocDescriptor started, so both
    // release the same kind.
    release("SAFEARRAY", v(a));
    return PREV(SafeArrayDestroy)(a);
}
HRESULT WINAPI lSafeArrayDestroyDescriptor(SAFEARRAY* a)
{
    release("SAFEARRAY", v(a));
    return PREV(SafeArrayDestroyDescriptor)(a);
}
HRESULT WINAPI lVariantClear(VARIANTARG* var)
{
    // What the VARIANT owns goes with it.
    if (var && V_VT(var) == VT_BSTR) release("BSTR", v(V_BSTR(var)));
    // Must be read before the real call, which empties the VARIANT. An array marked VT_BYREF
    // belongs to someone else and is not freed with it; the exact comparison above leaves out a
    // by-reference BSTR in the same way.
    if (var && (V_VT(var) & VT_ARRAY) && !(V_VT(var) & VT_BYREF)) release("SAFEARRAY", v(V_ARRAY(var)));
    return PREV(VariantClear)(var);
}

// ---- msvcrt (cdecl)
void* lMalloc(size_t n)
{
    void* p = reinterpret_cast<void* (*)(size_t)>(previous(f_malloc, __builtin_return_address(0)))(n);
    acquire("malloc block", v(p), "malloc");
    return p;
}
void* lCalloc(size_t n, size_t s)
{
    void* p = reinterpret_cast<void* (*)(size_t, size_t)>(previous(f_calloc, __builtin_return_address(0)))(n, s);
    acquire("malloc block", v(p), "calloc");
    return p;
}
void* lRealloc(void* old, size_t n)
{
    void* p = reinterpret_cast<void* (*)(void*, size_t)>(previous(f_realloc, __builtin_return_address(0)))(old, n);
    // A failed realloc leaves the old block allocated, so it stays recorded; a size of 0 frees it
    // and returns null. When the block grows in place the address is unchanged, so the release
    // must come before the acquire, leaving a count of 1.
    if (p || n == 0) release("malloc block", v(old));
    acquire("malloc block", v(p), "realloc");
    return p;
}
void lFree(void* p)
{
    release("malloc block", v(p));
    reinterpret_cast<void (*)(void*)>(previous(f_free, __builtin_return_address(0)))(p);
}

// Indexed by Fn, so the order must follow REL_LEDGER_FUNCTIONS exactly. The compiler does not
// check this: an entry out of place would put a hook in front of a function with other arguments.
void* const kReplacements[kFunctions] = {
    reinterpret_cast<void*>(lCreateFileA), reinterpret_cast<void*>(lCreatePipe), reinterpret_cast<void*>(lDuplicateHandle),
    reinterpret_cast<void*>(lCreateProcessA), reinterpret_cast<void*>(lCreateProcessAsUserA),
    reinterpret_cast<void*>(lOpenProcess), reinterpret_cast<void*>(lOpenProcessToken), reinterpret_cast<void*>(lCreateMutexW),
    reinterpret_cast<void*>(lCloseHandle), reinterpret_cast<void*>(lFindFirstFileA), reinterpret_cast<void*>(lFindClose),
    reinterpret_cast<void*>(lGetEnvironmentStrings), reinterpret_cast<void*>(lFreeEnvironmentStringsA),
    reinterpret_cast<void*>(lLoadLibraryA), reinterpret_cast<void*>(lLoadLibraryExA), reinterpret_cast<void*>(lLoadLibraryW),
    reinterpret_cast<void*>(lLoadLibraryExW), reinterpret_cast<void*>(lFreeLibrary), reinterpret_cast<void*>(lHeapAlloc),
    reinterpret_cast<void*>(lHeapFree), reinterpret_cast<void*>(lLocalAlloc), reinterpret_cast<void*>(lLocalFree),
    reinterpret_cast<void*>(lRegOpenKeyExA), reinterpret_cast<void*>(lRegOpenKeyA), reinterpret_cast<void*>(lRegCreateKeyExA),
    reinterpret_cast<void*>(lRegCloseKey), reinterpret_cast<void*>(lOpenSCManagerA), reinterpret_cast<void*>(lOpenServiceA),
    reinterpret_cast<void*>(lCreateServiceA), reinterpret_cast<void*>(lCloseServiceHandle),
    reinterpret_cast<void*>(lOpenWindowStationA), reinterpret_cast<void*>(lCloseWindowStation),
    reinterpret_cast<void*>(lOpenDesktopA), reinterpret_cast<void*>(lCloseDesktop), reinterpret_cast<void*>(lGetDC),
    reinterpret_cast<void*>(lReleaseDC), reinterpret_cast<void*>(lCoInitialize), reinterpret_cast<void*>(lCoInitializeEx),
    reinterpret_cast<void*>(lCoUninitialize), reinterpret_cast<void*>(lSysAllocString),
    reinterpret_cast<void*>(lSysAllocStringLen), reinterpret_cast<void*>(lSysFreeString),
    reinterpret_cast<void*>(lSafeArrayAllocDescriptor), reinterpret_cast<void*>(lSafeArrayDestroy),
    reinterpret_cast<void*>(lSafeArrayDestroyDescriptor), reinterpret_cast<void*>(lVariantClear),
    reinterpret_cast<void*>(lMalloc), reinterpret_cast<void*>(lCalloc), reinterpret_cast<void*>(lRealloc),
    reinterpret_cast<void*>(lFree),
};

} // namespace

// Runs once, because a second pass would record the hooks themselves as the previous functions and
// they would call themselves without end.
void install()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Taken by reference so that the address of lib lies inside kLibraries and the subtraction
    // below gives the library's index.
    for (const char* const& lib : kLibraries) {
        HMODULE m = library(lib).module();
        auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const BYTE*>(m) +
                                                            reinterpret_cast<const IMAGE_DOS_HEADER*>(m)->e_lfanew);
        Library& l = g_libraries[&lib - kLibraries];
        l.begin = reinterpret_cast<uintptr_t>(m);
        l.end = l.begin + nt->OptionalHeader.SizeOfImage;
        for (const Import& imp : importsOf(m)) {
            for (int f = 0; f < kFunctions; ++f) {
                // Matched by function name alone, whatever DLL the import table names. The slot's
                // former content is kept, so the call still ends where it would have gone.
                if (imp.function != kFnNames[f].name) continue;
                // Stored before the slot changes, because a call through the hook needs it at
                // once.
                l.previous[f] = *imp.slot;
                writeSlot(imp.slot, kReplacements[f]);
            }
        }
    }
}

// Returns a copy made under the lock, so it can be compared later while the libraries go on
// running.
Snapshot snapshot()
{
    Locked l;
    return held();
}

void handOver(const std::vector<uintptr_t>& values)
{
    Locked l;
    for (uintptr_t value : values) {
        if (!value) continue;
        for (auto it = held().begin(); it != held().end();) {
            // The kind behind a bare number is not known, so every entry with that value goes,
            // whatever its count.
            if (it->first.second == value) it = held().erase(it);
            else ++it;
        }
    }
}

// Compares entry by entry and adds up growth per kind. An entry that has gone does not offset a
// new one: with block A held before and block B now, one block is reported. Two new handles read,
// for example, "2 handle (CreateFileA,CreatePipe)", and kinds are separated by "; ".
std::string grown(const Snapshot& before, const std::map<std::string, int>& allowance)
{
    Snapshot now = snapshot();
    std::map<std::string, int> extra;
    std::map<std::string, std::string> by;
    for (const auto& h : now) {
        auto was = before.find(h.first);
        int more = h.second.count - (was == before.end() ? 0 : was->second.count);
        if (more <= 0) continue;
        extra[h.first.first] += more;
        // The first few makers name the leak; thousands of them would only bury it.
        std::string& makers = by[h.first.first];
        // Names are added while the text is shorter than 120 characters, then a single ",..."
        // closes it. By then the text is long enough for the comparison of its last three
        // characters.
        if (makers.size() < 120) makers += (makers.empty() ? "" : ",") + h.second.madeBy;
        else if (makers.compare(makers.size() - 3, 3, "...") != 0) makers += ",...";
    }
    std::string text;
    for (const auto& e : extra) {
        auto allowed = allowance.find(e.first);
        // The allowance is a threshold and is not subtracted: with 1 module allowed, 1 more is
        // passed over, while 2 more are reported as 2.
        if (allowed != allowance.end() && e.second <= allowed->second) continue;
        text += (text.empty() ? "" : "; ") + std::to_string(e.second) + " " + e.first + " (" + by[e.first] + ")";
    }
    return text;
}

void handOverResult(const Result& r)
{
    std::vector<uintptr_t> values;
    // Going through UINT32 keeps a negative int from being sign-extended if uintptr_t is wider, so
    // it matches the value recorded for the handle.
    if (r.type == 'I') values.push_back(static_cast<uintptr_t>(static_cast<UINT32>(r.i())));
    // The null check comes first because a call may return no object. Zero elements in the array
    // are skipped by handOver.
    if (r.type == 'L' && r.l() && tjvm::className(r.l()) == "[I")
        for (jint v : tjvm::elements<jint>(r.l())) values.push_back(static_cast<uintptr_t>(static_cast<UINT32>(v)));
    handOver(values);
}

// Sums the counts and not the entries, so one module loaded twice adds 2.
int count(const Snapshot& s, const std::string& kind)
{
    int n = 0;
    for (const auto& h : s)
        if (h.first.first == kind) n += h.second.count;
    return n;
}

} // namespace ledger

} // namespace rel
