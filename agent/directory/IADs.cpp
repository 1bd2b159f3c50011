// IADs: a directory object's properties. Reads go through its property cache; writes change
// the cache only, and setInfoNative commits them. These natives use the COM initialisation that
// the wrapper owns.
#include <com_corvane_hvx6283e_win32_ad_IADs.h>

#include <cwchar>

#include "directory/Directory.h"

using namespace directory;

namespace {

// Get of the property, converted to `type`: convert(variant) on success; on failure the
// getter's line and `failure`.
template <class R, class Convert>
R getProperty(JNIEnv* env, jlong ptr, jstring name, VARTYPE type, const char* failureLine, R failure, Convert convert)
{
    IADs* object = wrappedPointer<IADs>(ptr, kObjectSlots);
    // A pointer or name that is refused returns `failure` without printing a line.
    if (!object || !name) return failure;
    BstrArg property(env, name);
    // Both variants free their contents when the function returns, so `convert` must copy what it
    // needs, as the string getter does with NewString.
    hold::Variant value, converted;
    HRESULT hr = property.status();
    // Each step runs only if the one before succeeded, so a single check below covers the string
    // copy, the read and the conversion. ADSI loads the cache from the directory by itself if
    // nothing has filled it yet.
    if (SUCCEEDED(hr)) hr = object->Get(property.get(), value.get());
    // Arrays (multi-valued properties) and objects do not convert.
    if (SUCCEEDED(hr)) hr = VariantChangeType(converted.get(), value.get(), 0, type);
    if (FAILED(hr)) {
        printFailure(failureLine, hr);
        return failure;
    }
    return convert(*converted.get());
}

// PutEx of `code` with the array that `build` makes; the builder's failure is the call's, and
// then nothing is put.
template <class Build>
jboolean putProperty(JNIEnv* env, jlong ptr, jstring name, LONG code, const char* failureLine, Build build)
{
    IADs* object = wrappedPointer<IADs>(ptr, kObjectSlots);
    if (!object || !name) return JNI_FALSE;
    BstrArg property(env, name);
    hold::Variant value;
    HRESULT hr = property.status();
    // The array is built before PutEx is reached, so a failed build leaves the property cache as
    // it was.
    if (SUCCEEDED(hr)) hr = build(value.get());
    // PutEx takes the variant by value, but `value` still owns the array and clears it on return.
    if (SUCCEEDED(hr)) hr = object->PutEx(code, property.get(), *value.get());
    if (FAILED(hr)) {
        printFailure(failureLine, hr);
        return JNI_FALSE;
    }
    return JNI_TRUE;
}

} // namespace

extern "C" {

// The 32-bit result is signed: 0xFFFFFFFF comes back as -1. A value too large for VT_I4 fails the
// conversion and gives 0, the same as a stored zero, so 0 alone does not tell the two apart.
JNIEXPORT jlong JNICALL Java_com_corvane_hvx6283e_win32_ad_IADs_getPropertyAsLongNative(JNIEnv* env, jobject, jlong ptr, jstring name)
{
    return getProperty<jlong>(env, ptr, name, VT_I4, "failed to get int attrib from active directory: %d\n", 0,
                              [](const VARIANT& v) { return static_cast<jlong>(V_I4(&v)); });
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_ad_IADs_getPropertyAsStringNative(JNIEnv* env, jobject, jlong ptr, jstring name)
{
    // Null means the read failed, while an empty property gives an empty string.
    return getProperty<jstring>(env, ptr, name, VT_BSTR, "failed to get string attrib from active directory: %d\n", nullptr,
                                [env](const VARIANT& v) {
                                    BSTR text = V_BSTR(&v);
                                    if (!text) return env->NewStringUTF("");   // a null BSTR is the empty string
                                    // WCHAR and jchar are both 16-bit units on Windows, so the
                                    // text is copied without conversion, up to its first null
                                    // character.
                                    return env->NewString(reinterpret_cast<const jchar*>(text), static_cast<jsize>(wcslen(text)));
                                });
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ad_IADs_getPropertyAsBooleanNative(JNIEnv* env, jobject, jlong ptr, jstring name)
{
    // VARIANT_TRUE is -1, not 1, hence the test for non-zero instead of a cast. False is also the
    // answer when the read fails.
    return getProperty<jboolean>(env, ptr, name, VT_BOOL, "failed to get boolean attrib from active directory: %d\n", JNI_FALSE,
                                 [](const VARIANT& v) -> jboolean { return V_BOOL(&v) ? JNI_TRUE : JNI_FALSE; });
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ad_IADs_existsNative(JNIEnv* env, jobject, jlong ptr, jstring name)
{
    IADs* object = wrappedPointer<IADs>(ptr, kObjectSlots);
    if (!object || !name) return JNI_FALSE;
    BstrArg property(env, name);
    hold::Variant value;
    HRESULT hr = property.status();
    // There is no conversion here, so a multi-valued property exists although the typed getters
    // fail on it. A Get that fails for another reason also counts as absent.
    if (SUCCEEDED(hr)) hr = object->Get(property.get(), value.get());
    if (FAILED(hr)) {
        printFailure("failed to get attrib from active directory: %d\n", hr);
        return JNI_FALSE;
    }
    return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ad_IADs_setPropertyAsLongNative(JNIEnv* env, jobject, jlong ptr, jstring name,
    jlong value)
{
    // 4294967301 is stored as 5, and -1 as 0xFFFFFFFF.
    DWORD low = static_cast<DWORD>(static_cast<unsigned long long>(value));   // the low 32 bits
    // ADS_PROPERTY_UPDATE replaces all values of the property with this one. The lambda may refer
    // to the local `low` because putProperty runs it before returning.
    return putProperty(env, ptr, name, ADS_PROPERTY_UPDATE, "failed to put key pair into active directory: %d\n",
                       [&](VARIANT* array) { return adsBuildVarArrayInt(&low, 1, array); });
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ad_IADs_setPropertyAsStringNative(JNIEnv* env, jobject, jlong ptr, jstring name,
    jstring value)
{
    if (!value) return JNI_FALSE;
    // Converted as data, because the value is not a name and need not pass the check for one.
    BstrArg text(env, value, TextKind::Data);
    return putProperty(env, ptr, name, ADS_PROPERTY_UPDATE, "failed to put key pair into active directory: %d\n",
                       [&](VARIANT* array) {
                           // Reporting a failed copy from inside the builder sends it through
                           // putProperty's usual failure line.
                           if (FAILED(text.status())) return text.status();
                           LPWSTR strings[1] = {text.get()};
                           return adsBuildVarArrayStr(strings, 1, array);
                       });
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ad_IADs_removePropertyNative(JNIEnv* env, jobject, jlong ptr, jstring name)
{
    // Clearing needs no data, so the builder succeeds at once and PutEx receives an empty variant.
    return putProperty(env, ptr, name, ADS_PROPERTY_CLEAR, "failed to clear key from active directory: %d\n",
                       [](VARIANT*) { return S_OK; });
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ad_IADs_setInfoNative(JNIEnv*, jobject, jlong ptr)
{
    IADs* object = wrappedPointer<IADs>(ptr, kObjectSlots);
    if (!object) return JNI_FALSE;
    // Sends the cached changes to the directory; those not committed are lost when the object is
    // released.
    HRESULT hr = object->SetInfo();
    if (FAILED(hr)) {
        printFailure("failed to SetInfo for AD object: %d\n", hr);
        return JNI_FALSE;
    }
    return JNI_TRUE;
}

// releaseNative: Directory.cpp (one routine for both wrappers).

} // extern "C"
