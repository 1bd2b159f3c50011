// The stand-in for activeds.dll (see adsstandin.h).
#include "adsstandin.h"

#include <oleauto.h>

namespace {

// Indexed directly by ordinal, so the slots run from 0 to 8, the highest ordinal exported.
LONG g_calls[9];
HRESULT g_failNext[9];

HMODULE winesActiveds()
{
    static HMODULE m = [] {
        char path[MAX_PATH];
        // Holding back 16 characters leaves room for the 13 of the file name and its NUL.
        UINT n = GetSystemDirectoryA(path, MAX_PATH - 16);
        lstrcpyA(path + n, "\\activeds.dll");
        return LoadLibraryA(path);
    }();
    return m;
}

template <class F>
F wines(WORD ordinal)
{
    // Null if the module or the ordinal is not found; the callers turn that into E_NOTIMPL.
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(winesActiveds(), MAKEINTRESOURCEA(ordinal))));
}

// Counts the call; the failure planted for it, or S_OK.
HRESULT enter(WORD ordinal)
{
    InterlockedIncrement(&g_calls[ordinal]);
    // Reads and clears in one step, so a planted failure is returned once and the next call goes
    // through.
    return InterlockedExchange(&g_failNext[ordinal], S_OK);
}

} // namespace

extern "C" HRESULT WINAPI ADsGetObject(LPCWSTR path, REFIID iid, void** object)
{
    if (HRESULT hr = enter(3)) return hr;
    auto f = wines<HRESULT(WINAPI*)(LPCWSTR, REFIID, void**)>(3);
    return f ? f(path, iid, object) : E_NOTIMPL;
}

extern "C" HRESULT WINAPI ADsBuildVarArrayStr(LPWSTR* strings, DWORD count, VARIANT* array)
{
    if (HRESULT hr = enter(7)) return hr;
    auto f = wines<HRESULT(WINAPI*)(LPWSTR*, DWORD, VARIANT*)>(7);
    return f ? f(strings, count, array) : E_NOTIMPL;
}

extern "C" HRESULT WINAPI ADsBuildVarArrayInt(LPDWORD values, DWORD count, VARIANT* array)
{
    if (HRESULT hr = enter(8)) return hr;
    // A null values pointer is accepted when count is 0, which builds an empty array.
    if (!array || (count && !values)) return E_INVALIDARG;
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, count);
    if (!sa) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_I4;
        // Keeps the bits: 0xFFFFFFFF is stored as -1.
        V_I4(&v) = static_cast<LONG>(values[i]);
        SafeArrayPutElement(sa, &i, &v);
    }
    VariantInit(array);
    V_VT(array) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(array) = sa;
    return S_OK;
}

extern "C" void WINAPI StandInFailNext(WORD ordinal, HRESULT hr)
{
    // Both arrays have 9 entries, so a larger ordinal is ignored.
    if (ordinal < 9) InterlockedExchange(&g_failNext[ordinal], hr);
}

extern "C" LONG WINAPI StandInCalls(WORD ordinal) { return ordinal < 9 ? g_calls[ordinal] : 0; }
