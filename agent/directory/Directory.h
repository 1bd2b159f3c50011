// What the directory natives share: activeds.dll bound by ordinal on first use, the COM
// initialisation of a call and its hand-over to the wrapper a call makes, the wrappers
// themselves, and Java strings as BSTRs.
#pragma once
#include <jni.h>
#include <windows.h>
#include <iads.h>

#include "holders/Holders.h"
#include "win32/InterfacePointer.h"
#include "jni/JniValues.h"

namespace directory {

// activeds.dll's functions. When the library cannot be loaded (Windows without ADSI) or lacks
// the function, they fail with that error (HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) as a rule).
HRESULT adsGetObject(LPCWSTR path, REFIID iid, void** object);
HRESULT adsBuildVarArrayStr(LPWSTR* strings, DWORD count, VARIANT* array);
HRESULT adsBuildVarArrayInt(LPDWORD values, DWORD count, VARIANT* array);

// CoInitializeEx(COINIT_APARTMENTTHREADED) for one call. Undone at the end of the scope when
// it succeeded (S_OK or S_FALSE), unless a wrapper took it over; a thread that is in the
// multithreaded apartment keeps its own initialisation untouched.
class CallApartment {
public:
    CallApartment() : undo_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~CallApartment() { if (undo_) CoUninitialize(); }
    CallApartment(const CallApartment&) = delete;
    CallApartment& operator=(const CallApartment&) = delete;
    // The wrapper of `pointer` keeps this initialisation until releaseNative(pointer).
    void handTo(void* pointer);
private:
    bool undo_;
};

// Method-table slots of the interfaces the wrappers hold: IUnknown's three, IDispatch's four,
// then their own (IADsContainer ends with MoveHere, the 18th; IADs with GetInfoEx, the 20th).
constexpr unsigned kUnknownSlots = 3;
constexpr unsigned kContainerSlots = 18;
constexpr unsigned kObjectSlots = 20;

// The interface pointer of a wrapper's long (its low 32 bits); null when it cannot be one (a
// number that points at no readable object and method table of `slots` entries).
template <class T>
T* wrappedPointer(jlong value, unsigned slots)
{
    T* p = reinterpret_cast<T*>(static_cast<UINT_PTR>(static_cast<UINT32>(value)));
    return sys::isInterfacePointer(p, slots) ? p : nullptr;
}

// A new Java wrapper (kind 0: IADsContainer, 1: IADs) holding its own reference to the
// object's interface of that kind, and the call's initialisation. Kind 2 queries for
// IDirectoryObject, for which no wrapper exists, and gives null; other kinds give null. Null
// also, with the JVM's error pending, when the wrapper class or its constructor is missing.
jobject wrapADObject(JNIEnv* env, IUnknown* object, jint kind, CallApartment& apartment);

// The failure lines print the low 16 bits of the HRESULT: a wrapped Win32 error shows its number.
inline int low16(HRESULT hr) { return static_cast<int>(static_cast<DWORD>(hr) & 0xFFFF); }
void printFailure(const char* format, HRESULT hr);

// A non-null Java string as a BSTR for an ADSI call; `status` is E_OUTOFMEMORY when it could
// not be copied, or (a name) when it cannot name anything (getNativeName refuses it).
class BstrArg {
public:
    BstrArg(JNIEnv* env, jstring s, TextKind kind = TextKind::Name);
    BSTR get() const { return bstr_.get(); }
    HRESULT status() const { return bstr_ ? S_OK : E_OUTOFMEMORY; }
private:
    hold::Bstr bstr_;
};

} // namespace directory
