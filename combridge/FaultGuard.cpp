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

// The guard's frame-based handler record. Not a vectored handler: those run before any
// handler of the object's own code, and would take faults that Release handles itself (a
// memory probe, a destructor's own exception handling), cutting it off half-way.
struct FrameRecord {
    FrameRecord* next;
    void* handler;
};

// Per thread: the armed Recovery, or null. Allocated on first use without a one-time-init
// call (the oldest systems have none).
volatile LONG g_slot = static_cast<LONG>(TLS_OUT_OF_INDEXES);

DWORD recoverySlot()
{
    LONG slot = g_slot;
    if (slot != static_cast<LONG>(TLS_OUT_OF_INDEXES))
        return static_cast<DWORD>(slot);
    DWORD mine = TlsAlloc();
    if (mine == TLS_OUT_OF_INDEXES)
        return mine;
    LONG before = __sync_val_compare_and_swap(&g_slot, static_cast<LONG>(TLS_OUT_OF_INDEXES), static_cast<LONG>(mine));
    if (before != static_cast<LONG>(TLS_OUT_OF_INDEXES)) {
        TlsFree(mine);   // another thread was first
        return static_cast<DWORD>(before);
    }
    return mine;
}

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

bool armed()
{
    return g_slot != static_cast<LONG>(TLS_OUT_OF_INDEXES) && TlsGetValue(static_cast<DWORD>(g_slot));
}

// Entered in place of the faulting instruction, on the faulting stack.
__attribute__((noreturn, noinline)) void resume()
{
    Recovery* r = static_cast<Recovery*>(TlsGetValue(static_cast<DWORD>(g_slot)));
    TlsSetValue(static_cast<DWORD>(g_slot), nullptr);
    __builtin_longjmp(r->jump, 1);
}

EXCEPTION_DISPOSITION __cdecl onFrameException(EXCEPTION_RECORD* record, void*, CONTEXT* context, void*)
{
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) || !isFault(record->ExceptionCode) ||
        !armed())
        return ExceptionContinueSearch;
    context->Eip = reinterpret_cast<DWORD>(&resume);
    return ExceptionContinueExecution;
}

} // namespace

__attribute__((noinline)) bool guardedRelease(IUnknown* p, ULONG* count)
{
    DWORD slot = recoverySlot();
    if (slot == TLS_OUT_OF_INDEXES)
        return false;
    // The record is there only for the call: the handlers that Release's code registers come
    // after it and see their faults first; only a fault that nothing in Release handles
    // reaches this one.
    Recovery r;
    FrameRecord frame;
    r.handlerChain = __readfsdword(0);
    frame.next = reinterpret_cast<FrameRecord*>(r.handlerChain);
    frame.handler = reinterpret_cast<void*>(&onFrameException);
    __writefsdword(0, reinterpret_cast<DWORD>(&frame));
    if (__builtin_setjmp(r.jump)) {
        // The faulting code's own frame records died with its stack; ours goes with them.
        __writefsdword(0, r.handlerChain);
        return false;
    }
    TlsSetValue(slot, &r);
    ULONG n = p->Release();
    TlsSetValue(slot, nullptr);
    __writefsdword(0, r.handlerChain);
    *count = n;
    return true;
}

} // namespace vlt
