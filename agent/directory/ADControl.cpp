// ADControlWin32: binds to a directory object by its ADsPath.
#include <com_corvane_hvx6283e_win32_ad_ADControlWin32.h>

#include <cstdio>

#include "directory/Directory.h"

using namespace directory;

extern "C" JNIEXPORT jobject JNICALL Java_com_corvane_hvx6283e_win32_ad_ADControlWin32_getObjectNative(JNIEnv* env, jclass,
    jstring adsPath, jint kind)
{
    if (!adsPath) return nullptr;
    // Declared before `path` and `object`, so destroyed after them: the reference is released
    // before COM can be undone on this thread.
    CallApartment apartment;
    // KIND_DIRECTORY_OBJECT ends as null here too, although wrapADObject's table knows it: binding
    // is offered just for the two interfaces that have a wrapper.
    const IID* iid = kind == com_corvane_hvx6283e_win32_ad_ADControlWin32_KIND_CONTAINER ? &IID_IADsContainer
                   : kind == com_corvane_hvx6283e_win32_ad_ADControlWin32_KIND_OBJECT  ? &IID_IADs
                                                                                       : nullptr;
    if (!iid) {
        std::printf("no IID\n");
        return nullptr;
    }
    BstrArg path(env, adsPath);
    hold::Com<IUnknown> object;
    HRESULT hr = path.status();
    if (SUCCEEDED(hr)) hr = adsGetObject(path.get(), *iid, object.putVoid());
    if (FAILED(hr)) {
        // The path is null when the string could not be copied. An HRESULT of 0x80072030 prints as
        // 8240.
        std::printf("couldn't get AD path: %S, code: %d\n", path.get() ? path.get() : L"", low16(hr));
        return nullptr;
    }
    // The wrapper takes a reference of its own; ours goes with `object`.
    return wrapADObject(env, object.get(), kind, apartment);
}
