/*
 * Binds activeds.dll on demand, turns interface pointers into Java wrappers and releases them
 * again. wrapADObject queries the wanted interface, stores its pointer in a new wrapper and, once
 * that has worked, passes the call's COM initialisation on by recording pointer and thread in
 * g_owners. releaseNative drops the reference first and then calls CoUninitialize if it finds a
 * record for the same pointer and thread. The module handle and the owner list are shared by all
 * threads, the one through atomic operations, the other under g_ownersLock.
 */
#include "directory/Directory.h"

#include <com_corvane_hvx6283e_win32_ad_ADControlWin32.h>
#include <com_corvane_hvx6283e_win32_ad_IADs.h>
#include <com_corvane_hvx6283e_win32_ad_IADsContainer.h>

#include <new>
#include <utility>
#include <vector>

#include "jni/JniLookup.h"
#include "jni/JniValues.h"
#include "win32/FailureLine.h"
#include "win32/OptionalFunction.h"

namespace directory {

namespace {

// activeds.dll: loaded by full path on first use and kept; its functions by ordinal.
constexpr WORD ADS_GET_OBJECT = 3;
constexpr WORD ADS_BUILD_VAR_ARRAY_STR = 7;
constexpr WORD ADS_BUILD_VAR_ARRAY_INT = 8;

HMODULE g_activeds = nullptr;

// Writes *hr on failure alone, so callers start with S_OK and look at it when they get null.
HMODULE activeds(HRESULT* hr)
{
    HMODULE bound = __atomic_load_n(&g_activeds, __ATOMIC_ACQUIRE);
    if (bound) return bound;
    HMODULE loaded = sys::loadSystemLibrary("activeds.dll");
    if (!loaded) {
        // HRESULT_FROM_WIN32(0) is S_OK, which would make a failed load look like a success; a
        // missing error code is therefore replaced.
        DWORD error = GetLastError();
        *hr = HRESULT_FROM_WIN32(error ? error : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Two threads may load it at once: one reference is kept.
    HMODULE expected = nullptr;
    // When another thread was first, the exchange writes that thread's handle into `expected`.
    // FreeLibrary then gives back just the loser's count, and the winner's keeps the module
    // loaded.
    if (!__atomic_compare_exchange_n(&g_activeds, &expected, loaded, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        FreeLibrary(loaded);
        return expected;
    }
    return loaded;
}

template <class Fn>
Fn adsFunction(WORD ordinal, HRESULT* hr)
{
    HMODULE module = activeds(hr);
    if (!module) return nullptr;
    // The ordinal travels in the low word of the name pointer, as GetProcAddress expects.
    Fn fn = sys::procAddress<Fn>(module, MAKEINTRESOURCEA(ordinal));
    if (!fn) *hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    return fn;
}

using AdsGetObjectFn = HRESULT(WINAPI*)(LPCWSTR, REFIID, void**);
using AdsBuildVarArrayStrFn = HRESULT(WINAPI*)(LPWSTR*, DWORD, VARIANT*);
using AdsBuildVarArrayIntFn = HRESULT(WINAPI*)(LPDWORD, DWORD, VARIANT*);

// Wrapped pointers whose wrapper owns a COM initialisation, with the thread that made it
// (a pointer may be wrapped more than once, by several threads).
using Owner = std::pair<void*, DWORD>;
hold::CriticalSection g_ownersLock;
std::vector<Owner> g_owners;

// The exception stops here because it must not unwind into the JVM; on false the caller still has
// the initialisation to undo.
bool addOwner(void* pointer)
{
    hold::Lock lock(g_ownersLock);
    try {
        g_owners.emplace_back(pointer, GetCurrentThreadId());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Removes one matching record per call. A pointer wrapped twice on one thread has two equal
// records, and each release takes one. The thread is part of the match because CoUninitialize acts
// on the calling thread.
bool takeOwner(void* pointer)
{
    hold::Lock lock(g_ownersLock);
    const Owner wanted(pointer, GetCurrentThreadId());
    for (auto it = g_owners.begin(); it != g_owners.end(); ++it) {
        if (*it == wanted) {
            g_owners.erase(it);
            return true;
        }
    }
    return false;
}

struct Kind {
    const IID* iid;
    const char* wrapperClass;   // null: no wrapper
};

// `kind` is the index into the table, which the assertion ties to the Java constants; -1 or 3
// gives null.
const Kind* kindOf(jint kind)
{
    static const Kind kinds[] = {
        {&IID_IADsContainer, "com/corvane/hvx6283e/win32/ad/IADsContainer"},
        {&IID_IADs, "com/corvane/hvx6283e/win32/ad/IADs"},
        {&IID_IDirectoryObject, nullptr},
    };
    static_assert(com_corvane_hvx6283e_win32_ad_ADControlWin32_KIND_CONTAINER == 0 &&
                  com_corvane_hvx6283e_win32_ad_ADControlWin32_KIND_OBJECT == 1 &&
                  com_corvane_hvx6283e_win32_ad_ADControlWin32_KIND_DIRECTORY_OBJECT == 2, "the table's order");
    return kind >= 0 && kind < 3 ? &kinds[kind] : nullptr;
}

} // namespace

HRESULT adsGetObject(LPCWSTR path, REFIID iid, void** object)
{
    HRESULT hr = S_OK;
    auto fn = adsFunction<AdsGetObjectFn>(ADS_GET_OBJECT, &hr);
    return fn ? fn(path, iid, object) : hr;
}

HRESULT adsBuildVarArrayStr(LPWSTR* strings, DWORD count, VARIANT* array)
{
    HRESULT hr = S_OK;
    auto fn = adsFunction<AdsBuildVarArrayStrFn>(ADS_BUILD_VAR_ARRAY_STR, &hr);
    return fn ? fn(strings, count, array) : hr;
}

HRESULT adsBuildVarArrayInt(LPDWORD values, DWORD count, VARIANT* array)
{
    HRESULT hr = S_OK;
    auto fn = adsFunction<AdsBuildVarArrayIntFn>(ADS_BUILD_VAR_ARRAY_INT, &hr);
    return fn ? fn(values, count, array) : hr;
}

// A failed CoInitializeEx leaves nothing to hand over. `undo_` is cleared only after the record
// exists, so the destructor and releaseNative cannot both undo the same initialisation.
void CallApartment::handTo(void* pointer)
{
    if (undo_ && addOwner(pointer)) undo_ = false;
}

jobject wrapADObject(JNIEnv* env, IUnknown* object, jint kind, CallApartment& apartment)
{
    const Kind* k = kindOf(kind);
    if (!object || !k) return nullptr;
    hold::Com<IUnknown> queried;
    HRESULT hr = object->QueryInterface(*k->iid, queried.putVoid());
    if (FAILED(hr) || !queried) {
        printFailure("failed to query interface in order to create new Java object: %d\n", hr);
        return nullptr;
    }
    // Kind 2 gets this far only if the object supports the interface; `queried` then drops the
    // reference.
    if (!k->wrapperClass) return nullptr;
    hold::LocalRef<jclass> cls(env, jni::findClass(env, k->wrapperClass));
    jmethodID init = jni::methodID(env, cls.get(), "<init>", "(J)V");
    if (!init) return nullptr;
    // The pointer's 32 bits, sign-extended.
    jlong pointer = static_cast<jlong>(static_cast<INT32>(reinterpret_cast<UINT_PTR>(queried.get())));
    hold::LocalRef<jobject> wrapper(env, env->NewObject(cls.get(), init, pointer));
    // A constructor that raised an error made no wrapper, whatever NewObject gave.
    if (!wrapper || env->ExceptionCheck()) return nullptr;
    // Must follow the last early return: a record made sooner would have no wrapper to release it.
    // The key is the queried pointer, the one releaseNative will receive, which may differ from
    // `object`.
    apartment.handTo(queried.get());
    queried.release();   // the wrapper's reference
    return wrapper.release();
}

void printFailure(const char* format, HRESULT hr)
{
    sys::printError(format, static_cast<DWORD>(low16(hr)));
}

BstrArg::BstrArg(JNIEnv* env, jstring s, TextKind kind)
{
    WideJavaString wide(env, s, kind);
    // A copy, so it outlives `wide`. If either step fails `bstr_` stays null, and status() derives
    // the error from that.
    if (wide) bstr_.reset(SysAllocString(wide.get()));
}

} // namespace directory

extern "C" {

// releaseNative of both wrappers, one routine under two export names: the wrapper's
// reference, then its COM initialisation if it owns one.
JNIEXPORT void JNICALL Java_com_corvane_hvx6283e_win32_ad_IADsContainer_releaseNative(JNIEnv*, jobject, jlong ptr)
{
    using namespace directory;
    // Three slots are enough for either wrapper, since Release is the one method called here.
    IUnknown* object = wrappedPointer<IUnknown>(ptr, kUnknownSlots);
    if (!object) return;
    // Comes before CoUninitialize because the object needs its apartment to be released. From here
    // on the pointer is a search key and must not be dereferenced.
    object->Release();
    if (takeOwner(object)) CoUninitialize();
}

// The alias needs the decorated stdcall name: 4 bytes each for the environment and the object plus
// 8 for the jlong make @16.
JNIEXPORT void JNICALL Java_com_corvane_hvx6283e_win32_ad_IADs_releaseNative(JNIEnv*, jobject, jlong)
    __attribute__((alias("Java_com_corvane_hvx6283e_win32_ad_IADsContainer_releaseNative@16")));

} // extern "C"
