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
};

DWORD g_slot = TLS_OUT_OF_INDEXES;   // per-thread: the armed Recovery, or null
INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;

bool isFault(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_STACK_OVERFLOW:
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

BOOL CALLBACK install(PINIT_ONCE, PVOID, PVOID*)
{
    g_slot = TlsAlloc();
    if (g_slot == TLS_OUT_OF_INDEXES)
        return FALSE;
    return AddVectoredExceptionHandler(1, onException) != nullptr;
}

} // namespace

__attribute__((noinline)) bool guardedRelease(IUnknown* p, ULONG* count)
{
    if (!InitOnceExecuteOnce(&g_once, install, nullptr, nullptr))
        return false;
    Recovery r;
    r.handlerChain = __readfsdword(0);
    if (__builtin_setjmp(r.jump)) {
        __writefsdword(0, r.handlerChain);
        return false;
    }
    TlsSetValue(g_slot, &r);
    ULONG n = p->Release();
    TlsSetValue(g_slot, nullptr);
    *count = n;
    return true;
}

} // namespace vlt
