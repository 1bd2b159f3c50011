/*
 * Translates metabase values between the shared data buffer and Java objects. For a read,
 * newValueArray takes a record the metabase has just filled and builds a five-element Java array
 * from its header fields and the buffer; for a write, putValueData encodes a Java object into the
 * buffer and points the record at it. Both choose the encoding by the record's data type. The
 * buffer is the state they share, so the calling thread must hold the connection, and the data
 * must be used, and wiped with wipeSecureData if secure, before the next call overwrites it.
 */
#include "metabase/MetabaseValues.h"

#include <com_corvane_hvx6283e_win32_MetabaseControlWin32.h>

#include <cstring>
#include <cwchar>

#include "holders/JniHolders.h"
#include "jni/JniCache.h"
#include "jni/JniLookup.h"
#include "metabase/MetabaseConnection.h"

namespace metabase {

namespace {

// The generated JNI header puts the full class name in front of each Java constant. The assertion
// below stops the build if one differs from the metabase's own value, so records can be compared
// with these directly.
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

// 131072 bytes make 65536 units; the two spare units behind them are not counted.
constexpr size_t OFFERED_UNITS = DATA_OFFERED / sizeof(WCHAR);

// WCHAR and jchar are both 16 bits wide on Windows, and the buffer is aligned for 8 bytes, so it
// can be read as text in place.
const jchar* textUnits() { return reinterpret_cast<const jchar*>(dataBuffer); }
jchar* textBuffer() { return reinterpret_cast<jchar*>(dataBuffer); }

// The returned data length, never more than the metabase was offered.
DWORD returnedLength(const METADATA_RECORD& record)
{
    // Readers and the wipe both go by this length, so neither leaves the offered bytes.
    return record.dwMDDataLen < DATA_OFFERED ? record.dwMDDataLen : DATA_OFFERED;
}

// NewObject runs a constructor: null when it raised an error, even with an object made.
template <class... A>
jobject newObject(JNIEnv* env, jclass cls, jmethodID init, A... args)
{
    // The holder frees the object if the constructor threw; release() hands it to the caller
    // otherwise.
    hold::LocalRef<jobject> made(env, env->NewObject(cls, init, args...));
    return env->ExceptionCheck() ? nullptr : made.release();
}

// The bits are kept, not the magnitude: 0xFFFFFFFF arrives in Java as -1.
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
    // For the six units a b 0 c 0 0 the first string has length 2 and moves `at` to 3, the second
    // has length 1 and moves it to 5, where the zero ends the loop with a count of 2.
    for (size_t at = 0; at < units && text[at] != 0; ++count) {
        size_t length = 0;
        while (at + length < units && text[at + length] != 0) ++length;
        // A callback that returns false stops the walk, and -1 tells this apart from an empty
        // list, which gives 0.
        if (!f(count, text + at, static_cast<jsize>(length))) return -1;
        at += length + 1;
    }
    return count;
}

jobject newMultiString(JNIEnv* env, size_t units)
{
    // A Java array has a fixed size, so one pass counts the strings and a second one fills the
    // array. The buffer must not change in between.
    jsize count = forEachString(units, [](jsize, const jchar*, jsize) { return true; });
    // An empty list gives null with no Java error pending; newDataElement relies on that to tell
    // it from a failure.
    if (count == 0) return nullptr;
    jclass stringClass = jni::stringClass(env);
    if (!stringClass) return nullptr;
    hold::LocalRef<jstring> initial(env, env->NewStringUTF(""));
    if (!initial) return nullptr;
    hold::LocalRef<jobjectArray> strings(env, env->NewObjectArray(count, stringClass, initial.get()));
    if (!strings) return nullptr;
    jsize filled = forEachString(units, [&](jsize index, const jchar* text, jsize length) {
        // Freed on each round, so a long list does not pile up local references.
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
        // Too short to hold a number: the element is null, but this is not a failure.
        if (length < sizeof(DWORD)) return true;
        DWORD value;
        std::memcpy(&value, dataBuffer, sizeof value);
        *data = newInteger(env, integerClass, integerInit, value);
        break;
    }
    case STRING_TYPE:
    case EXPANDSZ_TYPE: {
        // Two bytes hold a terminator at most, so an empty string is reported as null.
        if (length <= sizeof(WCHAR)) return true;
        // The text ends at the first zero or at the end of the data. "ab" stored with its
        // terminator is 6 bytes, 3 units, and gives n = 2.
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
        // The array is already in *data, so the caller owns and frees it even when the copy fails.
        env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(length), reinterpret_cast<const jbyte*>(dataBuffer));
        if (env->ExceptionCheck()) return false;
        return true;
    }
    case MULTISZ_TYPE:
        *data = newMultiString(env, length / sizeof(WCHAR));
        // Null is a valid result here unless an exception is pending, unlike for the number and
        // text cases, which end at the last return.
        return *data || !env->ExceptionCheck();
    // An unknown type succeeds with null; newValueArray then leaves its placeholder in the array.
    default:
        return true;
    }
    return *data != nullptr;
}

// The five types have consecutive values from DWORD_TYPE to MULTISZ_TYPE, so a range test is
// enough.
bool isKnownType(DWORD type) { return type >= DWORD_TYPE && type <= MULTISZ_TYPE; }

// The classes values are tested against, found once.
jni::NamedClassCache<> g_byteArrayClass("[B");
// Java arrays are covariant, so a String[] passes this test as well, while an int[] does not.
jni::NamedClassCache<> g_objectArrayClass("[Ljava/lang/Object;");

// False has two meanings: the value is of another class, or the class could not be found. Only the
// second sets *failed, and nothing here clears it, so callers start it at false.
bool isInstance(JNIEnv* env, jobject value, jclass cls, bool* failed)
{
    if (!cls) {
        *failed = true;
        return false;
    }
    return env->IsInstanceOf(value, cls) == JNI_TRUE;
}
bool isInstance(JNIEnv* env, jobject value, jni::NamedClassCache<>& cache, bool* failed)
{
    const jni::Resolved<jni::NoMembers>* c = cache.get(env);
    return isInstance(env, value, c ? c->cls : nullptr, failed);
}

struct IntValueMethod {
    jmethodID intValue;
};
bool resolveIntValue(JNIEnv* env, jclass cls, IntValueMethod& m)
{
    m.intValue = jni::methodID(env, cls, "intValue", "()I");
    return m.intValue != nullptr;
}
// Looked up once per class of the values Java hands in.
jni::ClassCache<IntValueMethod, 4> g_intValue(resolveIntValue);

PutResult putDword(JNIEnv* env, jobject value, DWORD* length)
{
    // Any object with an int intValue(): an Integer as a rule.
    IntValueMethod m;
    // The method is looked up on the value's own class, so no particular number class is required.
    jmethodID intValue = g_intValue.getFor(env, value, m) ? m.intValue : nullptr;
    if (!intValue) {
        // A class without intValue() leaves a NoSuchMethodError behind. It is cleared so that Java
        // gets a plain refusal, and an exception thrown by intValue() itself is treated the same
        // way below.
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
    if (!isInstance(env, value, jni::stringClass(env), &failed)) return failed ? PutResult::JavaFailed : PutResult::Refused;
    jstring s = static_cast<jstring>(value);
    jsize n = env->GetStringLength(s);
    // The terminator needs a unit too, so the longest text accepted has 65535 units.
    if (n < 0 || static_cast<size_t>(n) + 1 > OFFERED_UNITS) return PutResult::Refused;
    env->GetStringRegion(s, 0, n, textBuffer());
    if (env->ExceptionCheck()) return PutResult::JavaFailed;
    // The length passed on includes this terminator: "ab" is stored as 3 units, 6 bytes.
    textBuffer()[n] = 0;
    *length = static_cast<DWORD>((n + 1) * sizeof(WCHAR));
    return PutResult::Ready;
}

PutResult putBinary(JNIEnv* env, jobject value, DWORD* length)
{
    bool failed = false;
    if (!isInstance(env, value, g_byteArrayClass, &failed)) return failed ? PutResult::JavaFailed : PutResult::Refused;
    jbyteArray bytes = static_cast<jbyteArray>(value);
    jsize n = env->GetArrayLength(bytes);
    // Bytes need no terminator, so an array may fill all the offered bytes. An empty one gives
    // length 0.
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
    if (!isInstance(env, value, g_objectArrayClass, &failed)) return failed ? PutResult::JavaFailed : PutResult::Refused;
    jclass stringClass = jni::stringClass(env);
    if (!stringClass) return PutResult::JavaFailed;
    jobjectArray strings = static_cast<jobjectArray>(value);
    jsize count = env->GetArrayLength(strings);
    jchar* text = textBuffer();
    // Counts units, not bytes. For "ab" and "c" it goes to 3, then 5, then 6 with the closing
    // terminator, which makes 12 bytes.
    size_t at = 0;
    for (jsize i = 0; i < count; ++i) {
        hold::LocalRef<jobject> element(env, env->GetObjectArrayElement(strings, i));
        if (env->ExceptionCheck()) return PutResult::JavaFailed;
        // A null element or one that is not a String refuses the whole array; the strings copied
        // before it stay in the buffer until putValueData deals with them.
        if (!element || !env->IsInstanceOf(element.get(), stringClass)) return PutResult::Refused;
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

// java.lang.Object and java.lang.Integer with the constructors the value arrays use.
struct Constructor {
    jmethodID init;
};
// Runs through the class cache, which keeps the constructor's id beside the class; false reports
// that the lookup failed.
bool resolveObjectInit(JNIEnv* env, jclass cls, Constructor& c)
{
    c.init = jni::methodID(env, cls, "<init>", "()V");
    return c.init != nullptr;
}
bool resolveIntegerInit(JNIEnv* env, jclass cls, Constructor& c)
{
    c.init = jni::methodID(env, cls, "<init>", "(I)V");
    return c.init != nullptr;
}
jni::NamedClassCache<Constructor> g_objectClass("java/lang/Object", resolveObjectInit);
jni::NamedClassCache<Constructor> g_integerClass("java/lang/Integer", resolveIntegerInit);

} // namespace

// Elements 0 to 3 are the identifier, user type, attributes and data type as Integers, and element
// 4 is the data. Null is returned when a Java call fails; the holders then free whatever was
// already made.
jobjectArray newValueArray(JNIEnv* env, const METADATA_RECORD& record)
{
    const jni::Resolved<Constructor>* object = g_objectClass.get(env);
    if (!object) return nullptr;
    const jni::Resolved<Constructor>* integer = g_integerClass.get(env);
    if (!integer) return nullptr;
    jclass objectClass = object->cls, integerClass = integer->cls;
    jmethodID objectInit = object->members.init, integerInit = integer->members.init;
    // Every element starts as one shared plain Object; a data type we do not know keeps it.
    hold::LocalRef<jobject> plain(env, newObject(env, objectClass, objectInit));
    if (!plain) return nullptr;
    hold::LocalRef<jobjectArray> array(env, env->NewObjectArray(5, objectClass, plain.get()));
    if (!array) return nullptr;
    const DWORD header[4] = {record.dwMDIdentifier, record.dwMDUserType, record.dwMDAttributes, record.dwMDDataType};
    for (jsize i = 0; i < 4; ++i) {
        hold::LocalRef<jobject> n(env, newInteger(env, integerClass, integerInit, header[i]));
        if (!n) return nullptr;
        env->SetObjectArrayElement(array.get(), i, n.get());
        if (env->ExceptionCheck()) return nullptr;
    }
    jobject made = nullptr;
    bool ok = newDataElement(env, record, integerClass, integerInit, &made);
    // Takes ownership before `ok` is checked, so an object left by a failed conversion is freed
    // too.
    hold::LocalRef<jobject> data(env, made);
    if (!ok) return nullptr;
    // For a known type null data replaces the placeholder, so Java can tell "no data" (null) from
    // "type not known" (a plain Object).
    if (isKnownType(record.dwMDDataType)) {
        env->SetObjectArrayElement(array.get(), 4, data.get());
        if (env->ExceptionCheck()) return nullptr;
    }
    return array.release();
}

// Reads the record's data type and attributes, which the caller must have set, and fills in its
// length and data pointer. Both are left as they were unless the result is Ready.
PutResult putValueData(JNIEnv* env, jobject value, METADATA_RECORD& record)
{
    DWORD length = 0;
    if (!value) {
        // An empty value: for a multi-string the two terminators, for the rest no data at all.
        textBuffer()[0] = 0;
        textBuffer()[1] = 0;
        length = record.dwMDDataType == MULTISZ_TYPE ? 2 * sizeof(WCHAR) : 0;
    } else {
        // Stays Refused for a data type that has no encoder below.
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
            // The caller has no length to wipe by, as it is set only for a value that is Ready;
            // that is why all the offered bytes were cleared above.
            return put;
        }
    }
    record.dwMDDataLen = length;
    // With no data the record carries a null pointer, so old buffer contents are not offered as a
    // value.
    record.pbMDData = length ? dataBuffer : nullptr;
    return PutResult::Ready;
}

// Goes by the record's own attributes and length, so it needs the record as it was when the data
// was put in the buffer. Bytes beyond that length are left alone.
void wipeSecureData(const METADATA_RECORD& record)
{
    // SecureZeroMemory, unlike a plain memset, is not dropped by the optimiser when the buffer is
    // not read again.
    if (record.dwMDAttributes & SECURE_ATTRIBUTE) SecureZeroMemory(dataBuffer, returnedLength(record));
}

} // namespace metabase
