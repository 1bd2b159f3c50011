// Import interception for tests: redirects what a loaded module calls, for the life of a holder.
//  - ImportHook: one import of one module (its import address table entry) goes to a test function.
//  - ProcStandIn: the module's run-time GetProcAddress look-ups of a name get a stand-in
//    (or "not found" with a null stand-in).
//  - LibraryStandIn: the module's LoadLibraryA/LoadLibraryExA/LoadLibraryW/LoadLibraryExW/
//    GetModuleHandleA of a file name get a stand-in module (or fail with a null one); the paths
//    asked for are recorded (wide ones in the ANSI code page).
#pragma once
#include <windows.h>
#include <string>
#include <vector>

namespace tst {

class ImportHook {
public:
    ImportHook(HMODULE module, const char* dll, const char* function, void* replacement);
    ~ImportHook();
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;
    bool active() const { return slot_ != nullptr; }
    template <class F> F original() const { return reinterpret_cast<F>(original_); }
private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};

// Finds the import slot of `function` (from `dll`, case-insensitive) in `module`; null if absent.
void** findImportSlot(HMODULE module, const char* dll, const char* function);

class ProcStandIn {
public:
    ProcStandIn(HMODULE module, const char* name, void* standIn);
    ~ProcStandIn();
    ProcStandIn(const ProcStandIn&) = delete;
    ProcStandIn& operator=(const ProcStandIn&) = delete;
    int lookups() const;   // how often the name was asked for while this holder lived
private:
    HMODULE module_;
    std::string name_;
};

// Every run-time look-up that goes through a ProcStandIn's hook passes this filter when one is
// set: `found` is what the look-up gives (the stand-in or the real function), and the filter's
// answer is what the module gets (the fault sweep puts what it counts behind thunks).
using LookupFilter = FARPROC (*)(HMODULE module, LPCSTR name, FARPROC found);
void setLookupFilter(LookupFilter filter);

class LibraryStandIn {
public:
    LibraryStandIn(HMODULE module, const char* fileName, HMODULE standIn);
    ~LibraryStandIn();
    LibraryStandIn(const LibraryStandIn&) = delete;
    LibraryStandIn& operator=(const LibraryStandIn&) = delete;
    std::vector<std::string> requested() const;   // the exact strings passed for this file
private:
    HMODULE module_;
    std::string name_;
};

} // namespace tst
