// DLLObject.callHook: loads a library named by Java and calls one of its exports that takes no
// arguments, on the calling thread, inside a COM initialisation of its own.
#include <com_corvane_hvx_objs_DLLObject.h>

#include <windows.h>
#include <objbase.h>

#include "holders/Holders.h"
#include "holders/SehFinally.h"
#include "jni/JniCache.h"
#include "jni/JniLookup.h"
#include "jni/JniValues.h"
#include "win32/FailureLine.h"
#include "win32/OptionalFunction.h"

namespace {

using Hook = HRESULT(WINAPI*)();

struct ErrorCodeField {
    jfieldID errorCode;
};
bool resolveErrorCode(JNIEnv* env, jclass cls, ErrorCodeField& f)
{
    f.errorCode = jni::fieldID(env, cls, "errorCode", "I");
    return f.errorCode != nullptr;
}
// Looked up once per class of the objects Java hands in.
jni::ClassCache<ErrorCodeField> g_errorCode(resolveErrorCode);

// A failed load (or no name to load): the one error code, stored and printed.
jint loadFailed(JNIEnv* env, jobject self, jfieldID errorCode, DWORD error)
{
    env->SetIntField(self, errorCode, static_cast<jint>(error));
    sys::printError(" get last error is: %d\n", error);
    return com_corvane_hvx_objs_DLLObject_LOAD_FAILED;
}

// Calls the hook in an apartment of its own. The hook's exceptions are not ours to handle: COM
// is uninitialised while one unwinds, as on a normal return. A hook whose value is a failing
// HRESULT gives HOOK_FAILED with that value in `hookResult`.
jint callInApartment(HMODULE module, const char* function, HRESULT& hookResult)
{
    bool initialised = false;
    hold::SehFinally uninitialise([&initialised] {
        if (initialised) CoUninitialize();
    });
    // Fails when the caller's thread is in the multithreaded apartment: nothing to undo then.
    initialised = SUCCEEDED(CoInitialize(nullptr));
    Hook hook = sys::procAddress<Hook>(module, function);
    if (!hook) return com_corvane_hvx_objs_DLLObject_HOOK_NOT_EXPORTED;
    hookResult = hook();
    return FAILED(hookResult) ? com_corvane_hvx_objs_DLLObject_HOOK_FAILED
                              : com_corvane_hvx_objs_DLLObject_HOOK_CALLED;
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_corvane_hvx_objs_DLLObject_callHook(JNIEnv* env, jobject self, jstring library,
                                                                   jstring function)
{
    ErrorCodeField f;
    if (!g_errorCode.getFor(env, self, f)) return com_corvane_hvx_objs_DLLObject_LOAD_FAILED;
    jfieldID errorCode = f.errorCode;
    if (!library || !function) return loadFailed(env, self, errorCode, ERROR_INVALID_PARAMETER);
    bool refused = false;
    hold::Malloc<char> libraryName(getNativeName(env, library, &refused));
    hold::Malloc<char> functionName(libraryName ? getNativeName(env, function, &refused) : nullptr);
    if (!libraryName || !functionName) {
        // The JVM's error, if it raised one, stays pending: no more JNI calls then.
        if (env->ExceptionCheck()) return com_corvane_hvx_objs_DLLObject_LOAD_FAILED;
        // A name that names nothing is not loaded: no library of that name can be found.
        return loadFailed(env, self, errorCode, refused ? ERROR_INVALID_NAME : ERROR_NOT_ENOUGH_MEMORY);
    }

    // The library's own folder is searched for the libraries it needs.
    HMODULE module = LoadLibraryExA(libraryName.get(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        DWORD error = GetLastError();
        return loadFailed(env, self, errorCode, error);
    }
    HRESULT hookResult = S_OK;
    jint result = callInApartment(module, functionName.get(), hookResult);
    // After CoUninitialize: what the hook left in the apartment is released with its code.
    FreeLibrary(module);
    if (result == com_corvane_hvx_objs_DLLObject_HOOK_FAILED) env->SetIntField(self, errorCode, hookResult);
    return result;
}

} // extern "C"
