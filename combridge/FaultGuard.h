// A narrow guard for calls into objects that may no longer exist: a fault (access
// violation and the like) raised on this thread while the guard is armed ends the call
// and reports failure instead of taking the process down. Nothing else is caught.
#pragma once
#include <windows.h>
#include <unknwn.h>

namespace vlt {

// Calls p->Release(). True with the returned count in *count, false when the call faulted.
bool guardedRelease(IUnknown* p, ULONG* count);

} // namespace vlt
