#include "metabase/MetabaseValues.h"

#include <com_corvane_hvx6283e_win32_MetabaseControlWin32.h>

#include <cstring>
#include <cwchar>

#include "holders/JniHolders.h"
#include "jni/JniLookup.h"
#include "metabase/MetabaseConnection.h"

namespace metabase {

namespace {

#define MB_JAVA_CONSTANT(name) com_corvane_hvx6283e_win32_MetabaseControlWin32_##name
constexpr DWORD DWORD_TYPE = MB_JAVA_CONSTANT(DWORD_METADATA);
constexpr DWORD STRING_TYPE = MB_JAVA_CONSTANT(STRING_METADATA);
constexpr DWORD BINARY_TYPE = MB_JAVA_CONSTANT(BINARY_METADATA);
constexpr DWORD EXPANDSZ_TYPE = MB_JAVA_CONSTANT(EXPANDSZ_METADATA);
constexpr DWORD MULTISZ_TYPE = MB_JAVA_CONSTANT(MULTISZ_METADATA);
constexpr DWORD SECURE_ATTRIBUTE = MB_JAVA_CONSTANT(METADATA_SECURE);
#undef MB_JAVA_CONSTANT
static_assert(DWORD_TYPE == DWORD_METADATA && STRING_TYPE == STRING_METADATA && BINARY_TYPE == BINARY_METADATA &&
              EXPANDSZ_TYPE == EXPANDSZ_METADATA && MULTISZ_TYPE == MULTISZ_METADATA &&
              SECURE_ATTRIBUTE == METADATA_SECURE, "Java's constants are the metabase's");

constexpr size_t OFFERED_UNITS = DATA_OFFERED / sizeof(WCHAR);

const jchar* textUnits() { return reinterpret_cast<const jchar*>(dataBuffer); }
jchar* textBuffer() { return reinterpret_cast<jchar*>(dataBuffer); }

// The returned data length, never more than the metabase was offered.
DWORD returnedLength(const METADATA_RECORD& record)
{
    return record.dwMDDataLen < DATA_OFFERED ? record.dwMDDataLen : DATA_OFFERED;
}

// NewObject runs a constructor: null when it raised an error, even with an object made.
template <class... A>
jobject newObject(JNIEnv* env, jclass cls, jmethodID init, A... args)
{
    hold::LocalRef<jobject> made(env, env->NewObject(cls, init, args...));
    return env->ExceptionCheck() ? nullptr : made.release();
}

jobject newInteger(JNIEnv* env, jclass integerClass, jmethodID integerInit, DWORD value)
{
    return newObject(env, integerClass, integerInit, static_cast<jint>(value));
}

// The strings of a multi-string of `units` UTF-16 units: they end at an empty one or at the end
// of the data, the last one terminated or not.
template <class F>
jsize forEachString(size_t units, F f)
{
    const jchar* text = textUnits();
    jsize count = 0;
    for (size_t at = 0; at < units && text[at] != 0; ++count) {
        size_t length = 0;
        while (at + length < units && text[at + length] != 0) ++length;
        if (!f(count, text + at, static_cast<jsize>(length))) return -1;
        at += length + 1;
    }
    return count;
}

jobject newMultiString(JNIEnv* env, size_t units)
{
    jsize count = forEachString(units, [](jsize, const jchar*, jsize) { return true; });
    if (count == 0) return nullptr;
    hold::LocalRef<jclass> stringClass(env, jni::findClass(env, "java/lang/String"));
    if (!stringClass) return nullptr;
    hold::LocalRef<jstring> initial(env, env->NewStringUTF(""));
    if (!initial) return nullptr;
    hold::LocalRef<jobjectArray> strings(env, env->NewObjectArray(count, stringClass.get(), initial.get()));
    if (!strings) return nullptr;
    jsize filled = forEachString(units, [&](jsize index, const jchar* text, jsize length) {
        hold::LocalRef<jstring> s(env, env->NewString(text, length));
        if (!s) return false;
        env->SetObjectArrayElement(strings.get(), index, s.get());
        return !env->ExceptionCheck();
    });
    return filled < 0 ? nullptr : strings.release();
}

// Element 4 of a value: *data is the new local reference or null. False when Java failed.
bool newDataElement(JNIEnv* env, const METADATA_RECORD& record, jclass integerClass, jmethodID integerInit,
                    jobject* data)
{
    DWORD length = returnedLength(record);
    *data = nullptr;
    switch (record.dwMDDataType) {
    case DWORD_TYPE: {
        if (length < sizeof(DWORD)) return true;
        DWORD value;
        std::memcpy(&value, dataBuffer, sizeof value);
        *data = newInteger(env, integerClass, integerInit, value);
        break;
    }
    case STRING_TYPE:
    case EXPANDSZ_TYPE: {
        if (length <= sizeof(WCHAR)) return true;
        size_t units = length / sizeof(WCHAR);
        const jchar* text = textUnits();
        size_t n = 0;
        while (n < units && text[n] != 0) ++n;
        *data = env->NewString(text, static_cast<jsize>(n));
        break;
    }
    case BINARY_TYPE: {
        if (length == 0) return true;
        jbyteArray bytes = env->NewByteArray(static_cast<jsize>(length));
        if (!bytes) return false;
        *data = bytes;
        env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(length), reinterpret_cast<const jbyte*>(dataBuffer));
        if (env->ExceptionCheck()) return false;
        return true;
    }
    case MULTISZ_TYPE:
        *data = newMultiString(env, length / sizeof(WCHAR));
        return *data || !env->ExceptionCheck();
    default:
        return true;
    }
    return *data != nullptr;
}

bool isKnownType(DWORD type) { return type >= DWORD_TYPE && type <= MULTISZ_TYPE; }

bool isInstance(JNIEnv* env, jobject value, const char* className, bool* failed)
{
    hold::LocalRef<jclass> cls(env, jni::findClass(env, className));
    if (!cls) {
        *failed = true;
        return false;
    }
    return env->IsInstanceOf(value, cls.get()) == JNI_TRUE;
}

PutResult putDword(JNIEnv* env, jobject value, DWORD* length)
{
    // Any object with an int intValue(): an Integer as a rule.
    jmethodID intValue = jni::objectMethodID(env, value, "intValue", "()I");
    if (!intValue) {
        jni::clearPending(env);
        return PutResult::Refused;
    }
    jint v = env->CallIntMethod(value, intValue);
    if (jni::clearPending(env)) return PutResult::Refused;
    std::memcpy(dataBuffer, &v, sizeof v);
    *length = sizeof v;
    return PutResult::Ready;
}

PutResult putString(JNIEnv* env, jobject value, DWORD* length)
{
    bool failed = false;
    if (!isInstance(env, value, "java/lang/String", &failed)) return failed ? PutResult::JavaFailed : PutResult::Refused;
    jstring s = static_cast<jstring>(value);
    jsize n = env->GetStringLength(s);
    if (n < 0 || static_cast<size_t>(n) + 1 > OFFERED_UNITS) return PutResult::Refused;
    env->GetStringRegion(s, 0, n, textBuffer());
    if (env->ExceptionCheck()) return PutResult::JavaFailed;
    textBuffer()[n] = 0;
    *length = static_cast<DWORD>((n + 1) * sizeof(WCHAR));
    return PutResult::Ready;
}

PutResult putBinary(JNIEnv* env, jobject value, DWORD* length)
{
    bool failed = false;
    if (!isInstance(env, value, "[B", &failed)) return failed ? PutResult::JavaFailed : PutResult::Refused;
    jbyteArray bytes = static_cast<jbyteArray>(value);
    jsize n = env->GetArrayLength(bytes);
    if (n < 0 || static_cast<size_t>(n) > DATA_OFFERED) return PutResult::Refused;
    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(dataBuffer));
    if (env->ExceptionCheck()) return PutResult::JavaFailed;
    *length = static_cast<DWORD>(n);
    return PutResult::Ready;
}

// The strings one after the other, each terminated, then one more terminator. Each string is
// measured as it is copied, so an array that Java changes meanwhile cannot overrun the buffer.
PutResult putMultiString(JNIEnv* env, jobject value, DWORD* length)
{
    bool failed = false;
    if (!isInstance(env, value, "[Ljava/lang/Object;", &failed)) return failed ? PutResult::JavaFailed : PutResult::Refused;
    hold::LocalRef<jclass> stringClass(env, jni::findClass(env, "java/lang/String"));
    if (!stringClass) return PutResult::JavaFailed;
    jobjectArray strings = static_cast<jobjectArray>(value);
    jsize count = env->GetArrayLength(strings);
    jchar* text = textBuffer();
    size_t at = 0;
    for (jsize i = 0; i < count; ++i) {
        hold::LocalRef<jobject> element(env, env->GetObjectArrayElement(strings, i));
        if (env->ExceptionCheck()) return PutResult::JavaFailed;
        if (!element || !env->IsInstanceOf(element.get(), stringClass.get())) return PutResult::Refused;
        jstring s = static_cast<jstring>(element.get());
        jsize n = env->GetStringLength(s);
        // This string, its terminator and the closing one must fit.
        if (n < 0 || at + static_cast<size_t>(n) + 2 > OFFERED_UNITS) return PutResult::Refused;
        env->GetStringRegion(s, 0, n, text + at);
        if (env->ExceptionCheck()) return PutResult::JavaFailed;
        at += static_cast<size_t>(n);
        text[at++] = 0;
    }
    text[at++] = 0;
    *length = static_cast<DWORD>(at * sizeof(WCHAR));
    return PutResult::Ready;
}

} // namespace

jobjectArray newValueArray(JNIEnv* env, const METADATA_RECORD& record)
{
    hold::LocalRef<jclass> objectClass(env, jni::findClass(env, "java/lang/Object"));
    jmethodID objectInit = jni::methodID(env, objectClass.get(), "<init>", "()V");
    if (!objectInit) return nullptr;
    hold::LocalRef<jclass> integerClass(env, jni::findClass(env, "java/lang/Integer"));
    jmethodID integerInit = jni::methodID(env, integerClass.get(), "<init>", "(I)V");
    if (!integerInit) return nullptr;
    // Every element starts as one shared plain Object; a data type we do not know keeps it.
    hold::LocalRef<jobject> plain(env, newObject(env, objectClass.get(), objectInit));
    if (!plain) return nullptr;
    hold::LocalRef<jobjectArray> array(env, env->NewObjectArray(5, objectClass.get(), plain.get()));
    if (!array) return nullptr;
    const DWORD header[4] = {record.dwMDIdentifier, record.dwMDUserType, record.dwMDAttributes, record.dwMDDataType};
    for (jsize i = 0; i < 4; ++i) {
        hold::LocalRef<jobject> n(env, newInteger(env, integerClass.get(), integerInit, header[i]));
        if (!n) return nullptr;
        env->SetObjectArrayElement(array.get(), i, n.get());
        if (env->ExceptionCheck()) return nullptr;
    }
    jobject made = nullptr;
    bool ok = newDataElement(env, record, integerClass.get(), integerInit, &made);
    hold::LocalRef<jobject> data(env, made);
    if (!ok) return nullptr;
    if (isKnownType(record.dwMDDataType)) {
        env->SetObjectArrayElement(array.get(), 4, data.get());
        if (env->ExceptionCheck()) return nullptr;
    }
    return array.release();
}

PutResult putValueData(JNIEnv* env, jobject value, METADATA_RECORD& record)
{
    DWORD length = 0;
    if (!value) {
        // An empty value: for a multi-string the two terminators, for the rest no data at all.
        textBuffer()[0] = 0;
        textBuffer()[1] = 0;
        length = record.dwMDDataType == MULTISZ_TYPE ? 2 * sizeof(WCHAR) : 0;
    } else {
        PutResult put = PutResult::Refused;
        switch (record.dwMDDataType) {
        case DWORD_TYPE: put = putDword(env, value, &length); break;
        case STRING_TYPE:
        case EXPANDSZ_TYPE: put = putString(env, value, &length); break;
        case BINARY_TYPE: put = putBinary(env, value, &length); break;
        case MULTISZ_TYPE: put = putMultiString(env, value, &length); break;
        default: break;
        }
        if (put != PutResult::Ready) {
            // A value refused part way may have left some of its data behind.
            if (record.dwMDAttributes & SECURE_ATTRIBUTE) SecureZeroMemory(dataBuffer, DATA_OFFERED);
            return put;
        }
    }
    record.dwMDDataLen = length;
    record.pbMDData = length ? dataBuffer : nullptr;
    return PutResult::Ready;
}

void wipeSecureData(const METADATA_RECORD& record)
{
    if (record.dwMDAttributes & SECURE_ATTRIBUTE) SecureZeroMemory(dataBuffer, returnedLength(record));
}

} // namespace metabase
