// The stand-in for activeds.dll (adsstandin.dll, given to the library by tst::LibraryStandIn):
// exports by ordinal what the library binds. 3 (ADsGetObject) and 7 (ADsBuildVarArrayStr)
// call Wine's activeds.dll; 8 (ADsBuildVarArrayInt), an E_NOTIMPL stub in Wine, builds a
// VT_ARRAY | VT_VARIANT of VT_I4 values as Windows does.
#pragma once
#include <windows.h>

extern "C" {
// The next call of that ordinal fails with hr (0: none fails).
typedef void (WINAPI* StandInFailNextFn)(WORD ordinal, HRESULT hr);
// Calls of that ordinal since the library was loaded.
typedef LONG (WINAPI* StandInCallsFn)(WORD ordinal);
}
