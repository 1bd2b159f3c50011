// IADsContainer: the children of a directory container. Each native joins the calling thread
// to a single-threaded apartment for the call (a wrapper it makes keeps that initialisation).
#include <com_corvane_hvx6283e_win32_ad_IADsContainer.h>

#include <cstdio>

#include "directory/Directory.h"

using namespace directory;

namespace {

// The child that GetObject or Create gives (`call`), wrapped; on failure `printFailure`
// prints the method's line.
template <class Call, class PrintFailure>
jobject childWrapper(JNIEnv* env, jlong ptr, jstring className, jstring relativeName, jint kind, Call call,
                     PrintFailure printFailure)
{
    IADsContainer* container = wrappedPointer<IADsContainer>(ptr, kContainerSlots);
    // Checked before the apartment is made, so a refused call never touches COM.
    if (!container || !className || !relativeName) return nullptr;
    // Must stay ahead of the strings and `child`: locals are destroyed in reverse order, so the
    // child is released while COM is still initialised.
    CallApartment apartment;
    BstrArg cls(env, className), name(env, relativeName);
    hold::Com<IDispatch> child;
    // The class name's error wins if both copies failed. Testing both here keeps a null BSTR from
    // reaching `call`.
    HRESULT hr = FAILED(cls.status()) ? cls.status() : name.status();
    if (SUCCEEDED(hr)) hr = call(container, cls.get(), name.get(), child.put());
    if (FAILED(hr)) {
        // This is the parameter, which hides the function of the same name in `directory`. Either
        // string may be null at this point.
        printFailure(cls.get(), name.get(), hr);
        return nullptr;
    }
    // The wrapper gets a reference from its own query, and `child` drops the original one. A null
    // child gives a null wrapper.
    return wrapADObject(env, child.get(), kind, apartment);
}

const WCHAR* shown(BSTR s) { return s ? s : L""; }

} // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ad_IADsContainer_isEmptyNative(JNIEnv*, jobject, jlong ptr)
{
    IADsContainer* container = wrappedPointer<IADsContainer>(ptr, kContainerSlots);
    // A pointer that is refused answers "not empty", as a failed listing does.
    if (!container) return JNI_FALSE;
    CallApartment apartment;
    hold::Com<IUnknown> enumObject;
    HRESULT hr = container->get__NewEnum(enumObject.put());
    // Success without an enumerator is turned into a failure, so the query below never goes
    // through a null pointer.
    if (SUCCEEDED(hr) && !enumObject) hr = E_POINTER;
    hold::Com<IEnumVARIANT> children;
    if (SUCCEEDED(hr)) {
        hr = enumObject->QueryInterface(IID_IEnumVARIANT, children.putVoid());
        if (SUCCEEDED(hr) && !children) hr = E_NOINTERFACE;
    }
    enumObject.reset();
    hold::Variant first;
    ULONG fetched = 0;
    // One child is enough to decide. With a child present Next gives S_OK and `fetched` 1, so the
    // result is false; with none it gives S_FALSE and 0, which passes the FAILED check and makes
    // the result true.
    if (SUCCEEDED(hr)) hr = children->Next(1, first.get(), &fetched);
    // A container whose children cannot be listed is not reported empty.
    if (FAILED(hr)) {
        printFailure("native is empty get enumerator failed: %d\n", hr);
        return JNI_FALSE;
    }
    return hr == S_OK && fetched == 1 ? JNI_FALSE : JNI_TRUE;
}

JNIEXPORT jobject JNICALL Java_com_corvane_hvx6283e_win32_ad_IADsContainer_getObjectNative(JNIEnv* env, jobject, jlong ptr,
    jstring className, jstring relativeName, jint kind)
{
    return childWrapper(env, ptr, className, relativeName, kind,
        [](IADsContainer* c, BSTR cls, BSTR name, IDispatch** child) { return c->GetObject(cls, name, child); },
        [](BSTR cls, BSTR name, HRESULT) {
            // The strings go through shown() because a failed copy arrives here as null.
            std::printf("class: %S with name: %S doesn't exist\n", shown(cls), shown(name));
        });
}

JNIEXPORT jobject JNICALL Java_com_corvane_hvx6283e_win32_ad_IADsContainer_createNative(JNIEnv* env, jobject, jlong ptr,
    jstring className, jstring relativeName, jint kind)
{
    // ADSI creates the object in memory only: it reaches the directory when setInfoNative is
    // called on the new wrapper, after its mandatory properties are set. The printFailure called
    // in the lambda is the one from `directory`.
    return childWrapper(env, ptr, className, relativeName, kind,
        [](IADsContainer* c, BSTR cls, BSTR name, IDispatch** child) { return c->Create(cls, name, child); },
        [](BSTR, BSTR, HRESULT hr) { printFailure("failed to create object: %d\n", hr); });
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ad_IADsContainer_deleteNative(JNIEnv* env, jobject, jlong ptr,
    jstring className, jstring relativeName)
{
    IADsContainer* container = wrappedPointer<IADsContainer>(ptr, kContainerSlots);
    if (!container || !className || !relativeName) return JNI_FALSE;
    // Kept outside the block because the result is reported after the strings are freed and COM is
    // undone.
    HRESULT hr;
    {
        CallApartment apartment;
        BstrArg cls(env, className), name(env, relativeName);
        hr = FAILED(cls.status()) ? cls.status() : name.status();
        // Takes effect in the directory at once, with no SetInfo to follow, unlike creation.
        if (SUCCEEDED(hr)) hr = container->Delete(cls.get(), name.get());
    }
    if (FAILED(hr)) {
        printFailure("failed to delete object: %d\n", hr);
        return JNI_FALSE;
    }
    return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ad_IADsContainer_existsNative(JNIEnv* env, jobject, jlong ptr,
    jstring className, jstring relativeName)
{
    IADsContainer* container = wrappedPointer<IADsContainer>(ptr, kContainerSlots);
    if (!container || !className || !relativeName) return JNI_FALSE;
    CallApartment apartment;
    BstrArg cls(env, className), name(env, relativeName);
    hold::Com<IDispatch> child;
    HRESULT hr = FAILED(cls.status()) ? cls.status() : name.status();
    // Binds to the child as getObjectNative does, but makes no wrapper and prints nothing; `child`
    // is released on return and the apartment is undone with it. False covers a missing child and
    // a failed call alike.
    if (SUCCEEDED(hr)) hr = container->GetObject(cls.get(), name.get(), child.put());
    return SUCCEEDED(hr) && child ? JNI_TRUE : JNI_FALSE;
}

// releaseNative: Directory.cpp (one routine for both wrappers).

} // extern "C"
