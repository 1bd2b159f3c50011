// MetabaseControlWin32: keys and values of the IIS metabase through the connection of the
// calling thread. Without a connection on this thread, or with a null path, nothing is called
// and the result is false or null (a null path would name the root key to DeleteKey and
// DeleteData).
#include <com_corvane_hvx6283e_win32_MetabaseControlWin32.h>

#include <cstdio>
#include <cwchar>

#include "holders/Holders.h"
#include "jni/JniValues.h"
#include "metabase/MetabaseConnection.h"
#include "metabase/MetabaseValues.h"

using namespace metabase;

namespace {

// The thread's connection and the path as wide text, both present or the call is refused.
struct Target {
    // A null path skips the connection lookup, and a missing connection passes null on in place of
    // the path, so either one leaves the target false.
    Target(JNIEnv* env, jstring path) : admin(path ? adminOfThisThread() : nullptr), wide(env, admin ? path : nullptr) {}
    explicit operator bool() const { return admin && wide; }
    // Declared before `wide` because members are initialised in this order and the initialiser of
    // `wide` reads `admin`.
    IMSAdminBaseW* const admin;
    const WideJavaString wide;
    const WCHAR* path() const { return wide.get(); }
};

// User type and data type stay zero, which is ALL_METADATA, so a read accepts a value of any type.
// The length works both ways: the size of the buffer going in, the size of the data coming back.
METADATA_RECORD newRecord(DWORD identifier)
{
    METADATA_RECORD record = {};
    record.dwMDIdentifier = identifier;
    record.dwMDDataLen = DATA_OFFERED;
    record.pbMDData = dataBuffer;
    return record;
}

// GetData of the identifier into the data buffer; secure data is wiped when `use` is done.
template <class F>
auto readExact(const Target& t, jint identifier, F use)
{
    METADATA_RECORD record = newRecord(static_cast<DWORD>(identifier));
    DWORD required = 0;
    // There is no second try with a larger buffer: a value longer than DATA_OFFERED is a failed
    // read, and `required` is not passed on.
    HRESULT hr = t.admin->GetData(rootHandle(), t.path(), &record, &required);
    // The guard runs after the result of `use` has been built, so `use` must copy what it needs
    // out of the buffer and keep no pointer into it.
    auto wipe = hold::finally([&] { if (SUCCEEDED(hr)) wipeSecureData(record); });
    return use(hr, record);
}

jboolean result(HRESULT hr) { return SUCCEEDED(hr) ? JNI_TRUE : JNI_FALSE; }

} // namespace

extern "C" {

// On success the calling thread owns the connection mutex, so the release must come from the same
// thread; an init on another thread waits until then. A repeated init on the owning thread adds no
// ownership, so one release ends it.
JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MetabaseControlWin32_initMetabaseNative(JNIEnv*, jclass)
{
    return openConnection() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MetabaseControlWin32_releaseMetabaseNative(JNIEnv*, jclass)
{
    return closeConnection() ? JNI_TRUE : JNI_FALSE;
}

// Meant for a walk with a rising index: null marks the end of the subkeys, but a failed call looks
// the same.
JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_MetabaseControlWin32_getKeyNative(JNIEnv* env, jclass, jstring path, jint index)
{
    Target t(env, path);
    if (!t) return nullptr;
    // The buffer still holds the name from an earlier call; this keeps that name from being taken
    // for the new one.
    nameBuffer[0] = 0;
    if (FAILED(t.admin->EnumKeys(rootHandle(), t.path(), nameBuffer, static_cast<DWORD>(index)))) return nullptr;
    // A name that fills the buffer without its terminator ends there.
    size_t length = wcsnlen(nameBuffer, METADATA_MAX_NAME_LEN);
    return env->NewString(reinterpret_cast<const jchar*>(nameBuffer), static_cast<jsize>(length));
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MetabaseControlWin32_keyExistsNative(JNIEnv* env, jclass, jstring path)
{
    Target t(env, path);
    if (!t) return JNI_FALSE;
    // Asking for the change time is just a probe for the key: the time is dropped, and any failure
    // reads as "no such key".
    FILETIME changed;
    return result(t.admin->GetLastChangeTime(rootHandle(), t.path(), &changed, TRUE));
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MetabaseControlWin32_createKeyNative(JNIEnv* env, jclass, jstring path)
{
    Target t(env, path);
    if (!t) return JNI_FALSE;
    HRESULT hr = t.admin->AddKey(rootHandle(), t.path());
    // A key that is there already counts as created, so callers may repeat the call.
    return (SUCCEEDED(hr) || hr == HRESULT_FROM_WIN32(ERROR_DUP_NAME)) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MetabaseControlWin32_deleteKeyNative(JNIEnv* env, jclass, jstring path)
{
    Target t(env, path);
    if (!t) return JNI_FALSE;
    return result(t.admin->DeleteKey(rootHandle(), t.path()));
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MetabaseControlWin32_valueExistsNative(JNIEnv* env, jclass, jstring path, jint identifier)
{
    Target t(env, path);
    if (!t) return JNI_FALSE;
    // The whole value is read to answer this, so false stands for any failed read and not just for
    // a missing identifier.
    return readExact(t, identifier, [](HRESULT hr, const METADATA_RECORD&) {
        if (FAILED(hr)) {
            std::printf(" ------ valueExists... returning false...\n");
            return JNI_FALSE;
        }
        std::printf(" ----- ValueExists... returning true\n");
        return JNI_TRUE;
    });
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MetabaseControlWin32_deleteValueNative(JNIEnv* env, jclass, jstring path, jint identifier)
{
    Target t(env, path);
    if (!t) return JNI_FALSE;
    // ALL_METADATA lets the identifier alone decide, whatever data type the value was stored with.
    return result(t.admin->DeleteData(rootHandle(), t.path(), static_cast<DWORD>(identifier), ALL_METADATA));
}

JNIEXPORT jobjectArray JNICALL Java_com_corvane_hvx6283e_win32_MetabaseControlWin32_getValueNative(JNIEnv* env, jclass, jstring path, jint index)
{
    Target t(env, path);
    if (!t) return nullptr;
    METADATA_RECORD record = newRecord(0);
    DWORD required = 0;
    // The index is a position among the values of the key, not an identifier. The identifier found
    // comes back in the record and reaches Java as element 0.
    HRESULT hr = t.admin->EnumData(rootHandle(), t.path(), &record, static_cast<DWORD>(index), &required);
    if (FAILED(hr)) return nullptr;
    // Set up only after a successful read, when the record describes real data; it also covers a
    // newValueArray that fails half way.
    auto wipe = hold::finally([&] { wipeSecureData(record); });
    return newValueArray(env, record);
}

JNIEXPORT jobjectArray JNICALL Java_com_corvane_hvx6283e_win32_MetabaseControlWin32_getExactValueNative(JNIEnv* env, jclass, jstring path, jint identifier)
{
    Target t(env, path);
    if (!t) return nullptr;
    return readExact(t, identifier, [env](HRESULT hr, const METADATA_RECORD& record) -> jobjectArray {
        // Null can mean a failed read or a Java error while the array was built.
        return FAILED(hr) ? nullptr : newValueArray(env, record);
    });
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MetabaseControlWin32_setValueNative(JNIEnv* env, jclass, jstring path,
    jint identifier, jint userType, jint attributes, jint dataType, jobject value)
{
    Target t(env, path);
    if (!t) return JNI_FALSE;
    METADATA_RECORD record = {};
    record.dwMDIdentifier = static_cast<DWORD>(identifier);
    record.dwMDAttributes = static_cast<DWORD>(attributes);
    record.dwMDUserType = static_cast<DWORD>(userType);
    record.dwMDDataType = static_cast<DWORD>(dataType);
    // The type and attributes must be in the record before this call: the type picks the encoding,
    // the attributes decide whether a refused value is wiped. After a refusal nothing is left to
    // wipe here.
    if (putValueData(env, value, record) != PutResult::Ready) return JNI_FALSE;
    METADATA_RECORD passed = record;   // the metabase gets a copy: the wipe goes by our own
    HRESULT hr = t.admin->SetData(rootHandle(), t.path(), &passed);
    // Done whether or not SetData succeeded, since the plain data sits in the shared buffer either
    // way.
    wipeSecureData(record);
    return result(hr);
}

} // extern "C"
