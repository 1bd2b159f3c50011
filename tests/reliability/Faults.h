// Windows calls of the libraries made to fail, and what the libraries hold.
//
// The tracer puts a thunk in front of every import of the three libraries that the fault
// catalogue says can fail, and in front of every catalogued function the libraries look up at
// run time. On a thread it has armed it counts those calls, and it makes the n-th of them fail
// as that function fails (its failure value and last error), without calling it. On every
// other thread, and when it is not armed, a thunk goes straight on to the function.
//
// The ledger counts what the libraries acquire and release through their imports: kernel
// handles, registry keys, service handles, searches, window stations and desktops, device
// contexts, environment blocks, loaded modules, heap blocks (malloc, HeapAlloc, LocalAlloc),
// BSTRs, SAFEARRAY descriptors and COM initialisations.
#pragma once
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rel {

struct Result;   // Sweep.h

// What a Windows function returns and leaves in the last error when it fails.
struct FaultRule {
    const char* name;          // "CreateFileA"; "#3" for a function looked up by ordinal
    enum Kind : unsigned char {
        Never,     // not failed (a release, a function that cannot fail, the runtime's own, data)
        False,     // FALSE / 0 / NULL, with `error` as the last error
        Invalid,   // INVALID_HANDLE_VALUE, with `error`
        Value,     // `result`, with `error`
        Status,    // `result` as its return code (the registry, the security and network calls)
        Hresult,   // `result`, an HRESULT
    } kind;
    DWORD result;
    DWORD error;
    int argBytes;              // 0: from the import libraries (stdcall); -1: cdecl
    const char* why;           // Never: why it is not failed
};
const FaultRule* faultRule(const std::string& name);

namespace tracer {
// Once per process, after the guards and the ledger: thunks on the failable imports of the
// three libraries, and the filter that wraps the functions they look up.
void install();
// Imports of the libraries that the catalogue lacks ("hvx6283e.dll: kernel32.dll!Foo").
std::vector<std::string> uncatalogued();
// Counts this thread's failable calls from now on; the call of index failAt (0: the first)
// fails. -1 counts only.
void arm(int failAt);
void disarm();
std::vector<std::string> calls();   // "hvx6283e.dll:CreateFileA", in the order made since arm
std::string failed();               // the call that failed since arm, "" when none
} // namespace tracer

namespace ledger {
void install();   // once per process, before the tracer
// What is held: (kind, value) -> count and the function that made it.
struct Holding {
    int count = 0;
    std::string madeBy;
};
using Snapshot = std::map<std::pair<std::string, uintptr_t>, Holding>;
Snapshot snapshot();
// Java holds these values now (handles in a result): they are no longer the library's.
void handOver(const std::vector<uintptr_t>& values);
// The same for what a call returned: an int, or the ints of an int[] (a handle, or a start's
// process and pipe handles).
void handOverResult(const Result& r);
// What is held now beyond `before` ("" when nothing): "handle from CreateFileA, malloc ..."
std::string grown(const Snapshot& before, const std::map<std::string, int>& allowance = {});
int count(const Snapshot& s, const std::string& kind);
} // namespace ledger

} // namespace rel
