#include "FaultGuard.h"

#include <intrin.h>

namespace vlt {
namespace {

// Where a guarded call goes back to: the registers of __builtin_setjmp and the head of the
// thread's frame-based handler chain at that point (the faulting code may have pushed
// frames of its own that die with its stack).
struct Recovery {
    void* jump[5];
    DWORD handlerChain;
    PVOID handler;
};

DWORD g_slot = TLS_OUT_OF_INDEXES;   // per thread: the armed Recovery, or null
INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;

bool isFault(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
        return true;
    default:
        return false;
    }
}

// Entered in place of the faulting instruction, on the faulting stack.
__attribute__((noreturn, noinline)) void resume()
{
    Recovery* r = static_cast<Recovery*>(TlsGetValue(g_slot));
    TlsSetValue(g_slot, nullptr);
    __builtin_longjmp(r->jump, 1);
}

LONG CALLBACK onException(EXCEPTION_POINTERS* info)
{
    if (!isFault(info->ExceptionRecord->ExceptionCode) || !TlsGetValue(g_slot))
        return EXCEPTION_CONTINUE_SEARCH;
    info->ContextRecord->Eip = reinterpret_cast<DWORD>(&resume);
    return EXCEPTION_CONTINUE_EXECUTION;
}

BOOL CALLBACK allocateSlot(PINIT_ONCE, PVOID, PVOID*)
{
    g_slot = TlsAlloc();
    return g_slot != TLS_OUT_OF_INDEXES;
}

} // namespace

__attribute__((noinline)) bool guardedRelease(IUnknown* p, ULONG* count)
{
    if (!InitOnceExecuteOnce(&g_once, allocateSlot, nullptr, nullptr))
        return false;
    // The handler is there only for the call: nothing of the library stays in the process's
    // handler list between calls (or after the library is unloaded).
    PVOID handler = AddVectoredExceptionHandler(1, onException);
    if (!handler)
        return false;
    Recovery r;
    r.handlerChain = __readfsdword(0);
    r.handler = handler;
    if (__builtin_setjmp(r.jump)) {
        __writefsdword(0, r.handlerChain);
        RemoveVectoredExceptionHandler(r.handler);
        return false;
    }
    TlsSetValue(g_slot, &r);
    ULONG n = p->Release();
    TlsSetValue(g_slot, nullptr);
    RemoveVectoredExceptionHandler(handler);
    *count = n;
    return true;
}

} // namespace vlt
