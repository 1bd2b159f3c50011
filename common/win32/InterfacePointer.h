// COM interface pointers that Java hands back as numbers: whether a number can be one before it
// is called through. A number that never was a pointer (0x12345678, -1) would make the call jump
// to whatever its first bytes point at; its memory is not the process's, which VirtualQuery
// tells without touching it. An object that was released while its memory still belongs to
// the process cannot be told from a live one: Java releases each pointer once.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>

namespace sys {

// Whether `bytes` bytes from `p` are committed memory that may be read.
inline bool isReadable(const void* p, size_t bytes)
{
    auto at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t end = at + bytes;
    if (!p || end < at) return false;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) != sizeof info) return false;
        const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) || !(info.Protect & readable))
            return false;
        uintptr_t regionEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (regionEnd <= at) return false;
        at = regionEnd;
    }
    return true;
}

// Whether `p` can be an interface pointer whose method table has `methods` slots: the
// pointer's own bytes and the table they point at are readable.
inline bool isInterfacePointer(const void* p, unsigned methods)
{
    if (!isReadable(p, sizeof(void*))) return false;
    const void* table = *static_cast<const void* const*>(p);
    return isReadable(table, methods * sizeof(void*));
}

} // namespace sys
