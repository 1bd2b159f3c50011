// Functions of system DLLs bound at run time, by name and with their type, so that a library
// still loads on systems whose DLLs lack them (Windows 9x, NT 4, XP).
#pragma once
#include <windows.h>

#include "win32/SystemLibrary.h"

namespace sys {

// GetProcAddress with the function's type; null for a null module or a missing name.
template <class Fn>
Fn procAddress(HMODULE module, const char* name)
{
    if (!module) return nullptr;
    // Through void*: FARPROC and Fn are both function pointers of different types.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// `name` of an already loaded system DLL (found as systemModule finds it), looked up now.
// For functions whose presence a caller asks about at each call.
template <class Fn>
Fn optionalFunction(const char* fileName, const char* name)
{
    return procAddress<Fn>(systemModule(fileName), name);
}

// The same, bound once: the first address found is kept for the life of the process (a
// function missing so far is looked up again at the next use). Declare it at namespace scope:
//     sys::OptionalFunction<GetDiskFreeSpaceExFn> getDiskFreeSpaceEx("kernel32.dll", "GetDiskFreeSpaceExA");
//     if (auto f = getDiskFreeSpaceEx.get()) ...
template <class Fn>
class OptionalFunction {
public:
    constexpr OptionalFunction(const char* fileName, const char* name) : fileName_(fileName), name_(name) {}
    OptionalFunction(const OptionalFunction&) = delete;
    OptionalFunction& operator=(const OptionalFunction&) = delete;
    Fn get()
    {
        Fn bound = __atomic_load_n(&bound_, __ATOMIC_ACQUIRE);
        if (bound) return bound;
        bound = optionalFunction<Fn>(fileName_, name_);
        // Any thread may store: all store the same address.
        if (bound) __atomic_store_n(&bound_, bound, __ATOMIC_RELEASE);
        return bound;
    }
private:
    const char* fileName_;
    const char* name_;
    Fn bound_ = nullptr;
};

} // namespace sys
