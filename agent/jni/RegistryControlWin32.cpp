// Registry access for the Java class RegistryControlWin32.
//
// The agent library builds this file for com.corvane.hvx6283e.win32.RegistryControlWin32. The
// patch library compiles the same file with REGISTRY_PATCH_LIBRARY for its own copy of the class,
// com.corvane.tools.registry.RegistryControlWin32, which differs in two ways: it announces each
// key it creates on standard output, and a class table that lacks a class, field or constructor
// is a programming error of its Java caller and fails an assertion (kept in the shipped build),
// where the agent's copy gives null.
#ifdef REGISTRY_PATCH_LIBRARY
#undef NDEBUG   // the class-table checks are part of the patch library's behaviour
#endif
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>

#include <winsock2.h>   // ntohl (linked from wsock32, which every Windows has); before windows.h
#include <windows.h>

#include "JniValues.h"
#include "holders/Holders.h"
#include "holders/JniHolders.h"
#include "jni/JniCache.h"
#include "jni/JniHandles.h"
#include "jni/JniLookup.h"

#ifdef REGISTRY_PATCH_LIBRARY
#include "com_corvane_tools_registry_RegistryControlWin32.h"
#define REGISTRY_NATIVE(method) Java_com_corvane_tools_registry_RegistryControlWin32_##method
#define CLASS_TABLE_CHECK(x) do { assert(x); if (!(x)) return nullptr; } while (0)
#else
#include "com_corvane_hvx6283e_win32_RegistryControlWin32.h"
#define REGISTRY_NATIVE(method) Java_com_corvane_hvx6283e_win32_RegistryControlWin32_##method
#define CLASS_TABLE_CHECK(x) do { if (!(x)) return nullptr; } while (0)
#endif

namespace {

// Slots of the class table that Java hands to the typed-object exports.
enum Slot : jsize {
    SlotDword = 0,        // REG_DWORD, REG_DWORD_BIG_ENDIAN: value I
    SlotExpandString = 1, // REG_EXPAND_SZ: value Lcom/corvane/str/Str;
    SlotString = 2,       // REG_SZ: value Lcom/corvane/str/Str;
    SlotMultiString = 3,  // REG_MULTI_SZ: value [B
    SlotBinary = 4,       // REG_BINARY: value [B
    SlotNone = 5,         // REG_NONE: value [B
    SlotKeyInfo = 6,      // getRegistryInfoNative's result
    SlotStr = 7,          // com.corvane.str.Str, made through its String constructor
};

constexpr char kStrSignature[] = "Lcom/corvane/str/Str;";

// Value data up to this size is read into a buffer on the stack.
constexpr DWORD kStackData = 512;
// Reads again of a value that grew after Windows gave its size.
constexpr int kGrownValueRetries = 3;

HKEY toKey(jint key) { return jni::toHandle<HKEY>(key); }

// The class in `slot`; null when the table is null, shorter or the slot empty.
jclass tableClass(JNIEnv* env, jobjectArray table, jsize slot)
{
    jclass clazz = nullptr;
    if (table && env->GetArrayLength(table) > slot)
        clazz = static_cast<jclass>(env->GetObjectArrayElement(table, slot));
    CLASS_TABLE_CHECK(clazz);
    return clazz;
}

// The members the natives use of the classes in a class table, kept per class (Java hands in
// the same table on every call): the result classes by the type of their field `value`, the
// key-information class, and the string wrapper's constructor.
struct ValueField {
    jfieldID value;
};
bool resolveValue(JNIEnv* env, jclass clazz, const char* signature, ValueField& f)
{
    f.value = jni::fieldID(env, clazz, "value", signature);
    return f.value != nullptr;
}
bool resolveIntValue(JNIEnv* env, jclass clazz, ValueField& f) { return resolveValue(env, clazz, "I", f); }
bool resolveStrValue(JNIEnv* env, jclass clazz, ValueField& f) { return resolveValue(env, clazz, kStrSignature, f); }
bool resolveBytesValue(JNIEnv* env, jclass clazz, ValueField& f) { return resolveValue(env, clazz, "[B", f); }
using ResultClasses = jni::ClassCache<ValueField, 4>;
ResultClasses g_intResults(resolveIntValue);       // slot 0
ResultClasses g_strResults(resolveStrValue);       // slots 1 and 2
ResultClasses g_bytesResults(resolveBytesValue);   // slots 3, 4 and 5

struct KeyInfoFields {
    jfieldID numSubkeys, maxSubkeyLen, numValues, maxValueNameLen, maxValueDataLen;
};
bool resolveKeyInfo(JNIEnv* env, jclass clazz, KeyInfoFields& f)
{
    return jni::fieldIDs(env, clazz, {
        {&f.numSubkeys, "numSubkeys", "I"}, {&f.maxSubkeyLen, "maxSubkeyLen", "I"}, {&f.numValues, "numValues", "I"},
        {&f.maxValueNameLen, "maxValueNameLen", "I"}, {&f.maxValueDataLen, "maxValueDataLen", "I"},
    });
}
jni::ClassCache<KeyInfoFields, 2> g_keyInfoClasses(resolveKeyInfo);   // slot 6

struct StrConstructor {
    jmethodID init;
};
bool resolveStr(JNIEnv* env, jclass clazz, StrConstructor& c)
{
    c.init = jni::methodID(env, clazz, "<init>", "(Ljava/lang/String;)V");
    return c.init != nullptr;
}
jni::ClassCache<StrConstructor, 2> g_strClasses(resolveStr);   // slot 7

// A new object of the class in `slot` (no constructor runs) and its field `value`; `kept` tells
// whether the class is one the library keeps.
jobject newSlotObject(JNIEnv* env, jobjectArray table, jsize slot, ResultClasses& results, jfieldID* valueField,
                      bool* kept = nullptr)
{
    hold::LocalRef<jclass> clazz(env, tableClass(env, table, slot));
    if (!clazz) return nullptr;
    hold::LocalRef<jobject> object(env, env->AllocObject(clazz.get()));
    if (!object) return nullptr;
    ValueField f;
    jfieldID field = results.get(env, clazz.get(), f, kept) ? f.value : nullptr;   // NoSuchFieldError pending
    CLASS_TABLE_CHECK(field);
    *valueField = field;
    return object.release();
}

// Whether an instance of `cls` may go into `field` of `holder`: the field's declared class
// (its reflected Field's getType()) whatever class loader defined either of them.
bool fieldAccepts(JNIEnv* env, jobject holder, jfieldID field, jclass cls)
{
    hold::LocalRef<jclass> holderClass(env, env->GetObjectClass(holder));
    if (!holderClass) return false;
    hold::LocalRef<jobject> reflected(env, env->ToReflectedField(holderClass.get(), field, JNI_FALSE));
    if (!reflected) return false;
    jmethodID getType = jni::objectMethodID(env, reflected.get(), "getType", "()Ljava/lang/Class;");
    if (!getType) return false;
    hold::LocalRef<jclass> type(env, static_cast<jclass>(env->CallObjectMethod(reflected.get(), getType)));
    if (env->ExceptionCheck() || !type) return false;
    return env->IsAssignableFrom(cls, type.get()) != JNI_FALSE;
}

// Result fields and string wrapper constructors known to fit each other, of classes the library
// keeps for good (so that the identifiers stand for those classes alone).
struct Fit {
    jfieldID field;
    jmethodID init;
};
jni::SpinLock g_fitsLock;
Fit g_fits[8];
int g_fitCount = 0;

bool knownFit(jfieldID field, jmethodID init)
{
    g_fitsLock.lock();
    bool known = false;
    for (int i = 0; i < g_fitCount && !known; ++i) known = g_fits[i].field == field && g_fits[i].init == init;
    g_fitsLock.unlock();
    return known;
}

void rememberFit(jfieldID field, jmethodID init)
{
    g_fitsLock.lock();
    if (g_fitCount < static_cast<int>(sizeof g_fits / sizeof g_fits[0])) g_fits[g_fitCount++] = Fit{field, init};
    g_fitsLock.unlock();
}

// new Str(text) with the class in slot 7, for the `value` field of `holder`: null unless that
// class has the constructor and its instances fit the field. A slot without the constructor
// is no error of the registry's: the lookup's error is cleared (the patch library asserts).
jobject newStr(JNIEnv* env, jobjectArray table, jstring text, jobject holder, jfieldID field, bool holderKept)
{
    hold::LocalRef<jclass> clazz(env, tableClass(env, table, SlotStr));
    if (!clazz) return nullptr;
    StrConstructor c;
    bool strKept = false;
    jmethodID ctor = g_strClasses.get(env, clazz.get(), c, &strKept) ? c.init : nullptr;
#ifdef REGISTRY_PATCH_LIBRARY
    CLASS_TABLE_CHECK(ctor);
#else
    if (!ctor) {
        jni::clearPending(env);
        return nullptr;
    }
#endif
    if (!knownFit(field, ctor)) {
        if (!fieldAccepts(env, holder, field, clazz.get())) return nullptr;
        if (holderKept && strKept) rememberFit(field, ctor);
    }
    jobject str = env->NewObject(clazz.get(), ctor, text);
    if (env->ExceptionCheck()) {
        if (str) env->DeleteLocalRef(str);
        return nullptr;
    }
    return str;
}

// The typed object for a value that Windows returned: `size` bytes of `data`, which has room
// for one more byte after them.
jobject valueObject(JNIEnv* env, jobjectArray table, DWORD type, BYTE* data, DWORD size)
{
    jfieldID field = nullptr;
    switch (type) {
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
        if (size < sizeof(DWORD)) return nullptr;   // a short value has no number to give
        DWORD value;
        std::memcpy(&value, data, sizeof value);
        if (type == REG_DWORD_BIG_ENDIAN) value = ntohl(value);
        jobject object = newSlotObject(env, table, SlotDword, g_intResults, &field);
        if (!object) return nullptr;
        env->SetIntField(object, field, static_cast<jint>(value));
        return object;
    }
    case REG_SZ:
    case REG_EXPAND_SZ: {
        data[size] = '\0';   // the text ends at its first NUL, and never past what Windows returned
        hold::LocalRef<jstring> text(env, newJavaString(env, reinterpret_cast<const char*>(data)));
        if (!text) return nullptr;
        bool kept = false;
        hold::LocalRef<jobject> object(env, newSlotObject(env, table,
            type == REG_SZ ? SlotString : SlotExpandString, g_strResults, &field, &kept));
        if (!object) return nullptr;
        hold::LocalRef<jobject> str(env, newStr(env, table, text.get(), object.get(), field, kept));
        if (!str) return nullptr;
        env->SetObjectField(object.get(), field, str.get());
        return object.release();
    }
    case REG_MULTI_SZ:
    case REG_BINARY:
    case REG_NONE: {
        if (size > static_cast<DWORD>(INT_MAX)) return nullptr;
        hold::LocalRef<jbyteArray> bytes(env, env->NewByteArray(static_cast<jsize>(size)));
        if (!bytes) return nullptr;
        env->SetByteArrayRegion(bytes.get(), 0, static_cast<jsize>(size), reinterpret_cast<const jbyte*>(data));
        if (env->ExceptionCheck()) return nullptr;
        jsize slot = type == REG_MULTI_SZ ? SlotMultiString : type == REG_BINARY ? SlotBinary : SlotNone;
        jobject object = newSlotObject(env, table, slot, g_bytesResults, &field);
        if (!object) return nullptr;
        env->SetObjectField(object, field, bytes.get());
        return object;
    }
    default:   // REG_LINK, REG_RESOURCE_LIST and later types have no Java form
        return nullptr;
    }
}

// Subkey or value names of a key, in the order Windows enumerates them; null for none.
jobjectArray listNames(JNIEnv* env, HKEY key, bool subkeys)
{
    DWORD count = 0, longest = 0;
    LONG rc = subkeys
        ? RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
        : RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS || count == 0) return nullptr;
    if (count > static_cast<DWORD>(INT_MAX) || longest > (MAXDWORD - 2) / 3) return nullptr;
    // Windows reports the longest name in UTF-16 units; the ANSI name may take two bytes for
    // each in a double-byte code page, three where the ANSI code page is UTF-8.
    const DWORD capacity = 3 * longest + 2;
    hold::Malloc<char> name = hold::Malloc<char>::alloc(capacity);
    if (!name) return nullptr;
    hold::LocalRef<jobjectArray> names(env, newStringArray(env, static_cast<jsize>(count)));
    if (!names) return nullptr;
    for (DWORD index = 0; index < count; ++index) {
        DWORD length = capacity;
        FILETIME lastWrite;
        rc = subkeys
            ? RegEnumKeyExA(key, index, name.get(), &length, nullptr, nullptr, nullptr, &lastWrite)
            : RegEnumValueA(key, index, name.get(), &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;          // the rest stays null
        if (rc != ERROR_SUCCESS) return nullptr;       // also a name that grew since the count
        name[length < capacity ? length : capacity - 1] = '\0';
        // A name that cannot be made (no memory) fails the list rather than leave a gap in it.
        hold::LocalRef<jstring> text(env, newJavaString(env, name.get()));
        if (!text) return nullptr;
        env->SetObjectArrayElement(names.get(), static_cast<jsize>(index), text.get());
        if (env->ExceptionCheck()) return nullptr;
    }
    return names.release();
}

bool removed(LONG rc) { return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND; }

// Hands the array's bytes to `write` (one RegSetValueEx call); true when it succeeded. The
// bytes are only read: released without copying back, so that what Java writes to the array
// meanwhile stays.
template <class Write>
jboolean writeBytes(JNIEnv* env, jbyteArray data, Write write)
{
    jsize length = env->GetArrayLength(data);
    hold::ByteElements bytes(env, data);
    if (!bytes) return JNI_FALSE;
    bytes.setMode(JNI_ABORT);
    LONG rc = write(reinterpret_cast<const BYTE*>(bytes.get()), static_cast<DWORD>(length));
    return rc == ERROR_SUCCESS ? JNI_TRUE : JNI_FALSE;
}

} // namespace

JNIEXPORT jobject JNICALL REGISTRY_NATIVE(getRegistryInfoNative)(JNIEnv* env, jobject, jint key, jobjectArray table)
{
    DWORD subkeys = 0, maxSubkeyLen = 0, values = 0, maxValueNameLen = 0, maxValueDataLen = 0;
    if (RegQueryInfoKeyA(toKey(key), nullptr, nullptr, nullptr, &subkeys, &maxSubkeyLen, nullptr,
                         &values, &maxValueNameLen, &maxValueDataLen, nullptr, nullptr) != ERROR_SUCCESS)
        return nullptr;
    hold::LocalRef<jclass> clazz(env, tableClass(env, table, SlotKeyInfo));
    if (!clazz) return nullptr;
    hold::LocalRef<jobject> info(env, env->AllocObject(clazz.get()));
    if (!info) return nullptr;
    KeyInfoFields f;
    jfieldID field = g_keyInfoClasses.get(env, clazz.get(), f) ? f.numSubkeys : nullptr;   // the first missing one's error pending
    CLASS_TABLE_CHECK(field);
    const struct { jfieldID field; DWORD value; } fields[] = {
        {f.numSubkeys, subkeys}, {f.maxSubkeyLen, maxSubkeyLen}, {f.numValues, values},
        {f.maxValueNameLen, maxValueNameLen}, {f.maxValueDataLen, maxValueDataLen},
    };
    for (const auto& set : fields) env->SetIntField(info.get(), set.field, static_cast<jint>(set.value));
    return info.release();
}

JNIEXPORT jint JNICALL REGISTRY_NATIVE(getRegistryKeyNative)(JNIEnv* env, jobject, jint parent, jstring subkeyPath, jint samDesired)
{
    hold::Malloc<char> path(getNativeName(env, subkeyPath));
    if (!path) return 0;   // never a null path: that would open the parent itself
    HKEY result = nullptr;
    if (RegOpenKeyExA(toKey(parent), path.get(), 0, static_cast<REGSAM>(samDesired), &result) != ERROR_SUCCESS)
        return 0;
    return jni::toJint(result);
}

JNIEXPORT jint JNICALL REGISTRY_NATIVE(releaseRegistryKeyNative)(JNIEnv*, jobject, jint key)
{
    return static_cast<jint>(RegCloseKey(toKey(key)));
}

JNIEXPORT jobject JNICALL REGISTRY_NATIVE(getRegistryValueNative)(JNIEnv* env, jobject, jint key, jstring valueName, jobjectArray table)
{
    hold::Malloc<char> name(getNativeName(env, valueName));
    if (!name) return nullptr;   // never a null name: that would read the default value
    HKEY hkey = toKey(key);
    // Into a buffer on the stack first; a larger value again, into a block of the size Windows
    // gives for it (a value that grows meanwhile, once more). Windows gives text's size as
    // stored, in UTF-16; its ANSI form takes up to half as much again where the ANSI code page
    // is UTF-8 (three bytes for a two-byte unit), and Windows refuses a buffer too small for it.
    // One byte more each time for the NUL that ends text read back.
    BYTE small[kStackData + 1];
    BYTE* data = small;
    hold::Malloc<BYTE> large;
    DWORD type = REG_NONE, size = kStackData;
    LONG rc = RegQueryValueExA(hkey, name.get(), nullptr, &type, data, &size);
    DWORD capacity = kStackData;
    for (int retry = 0; rc == ERROR_MORE_DATA && retry < kGrownValueRetries; ++retry) {
        if (size == 0 || size >= MAXDWORD / 3 * 2) return nullptr;   // no size to go by
        capacity = size + size / 2;
        large = hold::Malloc<BYTE>::alloc(static_cast<size_t>(capacity) + 1);
        if (!large) return nullptr;
        data = large.get();
        rc = RegQueryValueExA(hkey, name.get(), nullptr, &type, data, &size);
    }
    name.reset();
    if (rc != ERROR_SUCCESS) return nullptr;
    if (size > capacity) size = capacity;
    if (size == 0) {
        // A key whose largest value data is 0 bytes has no value to give, even one that exists.
        DWORD largest = 0;
        if (RegQueryInfoKeyA(hkey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &largest, nullptr, nullptr) != ERROR_SUCCESS || largest == 0)
            return nullptr;
    }
    return valueObject(env, table, type, data, size);
}

JNIEXPORT jobjectArray JNICALL REGISTRY_NATIVE(getRegSubkeysNative)(JNIEnv* env, jobject, jint key)
{
    return listNames(env, toKey(key), true);
}

JNIEXPORT jobjectArray JNICALL REGISTRY_NATIVE(getRegistryValuesNative)(JNIEnv* env, jobject, jint key)
{
    return listNames(env, toKey(key), false);
}

JNIEXPORT jint JNICALL REGISTRY_NATIVE(createRegistryKeyNative)(JNIEnv* env, jobject, jint parent, jstring subkeyPath, jint options, jint samDesired)
{
    hold::Malloc<char> path(getNativeName(env, subkeyPath));
    if (!path) return 0;
#ifdef REGISTRY_PATCH_LIBRARY
    std::printf("createRegistryKeyNative: %s\n", path.get());
    std::fflush(stdout);
#endif
    HKEY result = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(toKey(parent), path.get(), 0, nullptr, static_cast<DWORD>(options),
                        static_cast<REGSAM>(samDesired), nullptr, &result, &disposition) != ERROR_SUCCESS)
        return 0;
    return jni::toJint(result);
}

JNIEXPORT jboolean JNICALL REGISTRY_NATIVE(removeRegistryKeyNative)(JNIEnv* env, jobject, jint parent, jstring subkeyPath)
{
    hold::Malloc<char> path(getNativeName(env, subkeyPath));
    if (!path) return JNI_FALSE;   // never a null path: that would delete the parent itself
    return removed(RegDeleteKeyA(toKey(parent), path.get())) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL REGISTRY_NATIVE(setRegistryValueNative)(JNIEnv* env, jobject, jint key, jstring valueName, jbyteArray data, jint type)
{
    if (!data) return JNI_FALSE;
    const DWORD t = static_cast<DWORD>(type);
    if (t == REG_MULTI_SZ) {
        // The caller's REG_MULTI_SZ data is ANSI text, so it goes through the ANSI call.
        hold::Malloc<char> name(getNativeName(env, valueName));
        if (!name) return JNI_FALSE;
        return writeBytes(env, data, [&](const BYTE* bytes, DWORD length) {
            return RegSetValueExA(toKey(key), name.get(), 0, t, bytes, length);
        });
    }
    WideJavaString name(env, valueName);
    if (!name) return JNI_FALSE;
    return writeBytes(env, data, [&](const BYTE* bytes, DWORD length) {
        return RegSetValueExW(toKey(key), name.get(), 0, t, bytes, length);
    });
}

JNIEXPORT jboolean JNICALL REGISTRY_NATIVE(setRegistryValueNativeWin9x)(JNIEnv* env, jobject, jint key, jstring valueName, jbyteArray data, jint type)
{
    if (!data) return JNI_FALSE;
    hold::Malloc<char> name(getNativeName(env, valueName));
    if (!name) return JNI_FALSE;
    return writeBytes(env, data, [&](const BYTE* bytes, DWORD length) {
        return RegSetValueExA(toKey(key), name.get(), 0, static_cast<DWORD>(type), bytes, length);
    });
}

JNIEXPORT jboolean JNICALL REGISTRY_NATIVE(removeRegistryValueNative)(JNIEnv* env, jobject, jint key, jstring valueName)
{
    hold::Malloc<char> name(getNativeName(env, valueName));
    if (!name) return JNI_FALSE;   // never a null name: that would delete the default value
    return removed(RegDeleteValueA(toKey(key), name.get())) ? JNI_TRUE : JNI_FALSE;
}
