/*
 * Holds the bridge's shared JNI state and turns HRESULTs into pending Java exceptions, Java
 * strings into native buffers, and class or member names into cached handles. Class lookups go
 * through bridgeClass into one table, which keepBridgeClasses fills early and later calls fill on
 * demand. Error handling differs by helper: isInstanceOf and javaClassName clear a failed lookup's
 * exception, while bridgeClass and dispatchField leave it to the caller.
 */
#include "BridgeCommon.h"

#include <cstring>

#include <holders/JniHolders.h>
#include <jni/JniCache.h>
#include <jni/JniLookup.h>

namespace vlt {

JavaVM* g_javaVM = nullptr;
jclass g_comExceptionClass = nullptr;
// Zeroed at start, so ready reads false until the fields have been resolved.
JvariantFields g_jvariant = {};

namespace {

// The constructor signatures of ComException's three forms.
constexpr const char* kCodeOnly = "(I)V";
constexpr const char* kCodeMessage = "(ILjava/lang/String;)V";
constexpr const char* kCodeSourceMessage = "(ILjava/lang/String;Ljava/lang/String;)V";

jni::ClassesByName<48> g_classes;

// What a Java class name is asked of: Object.getClass() and Class.getName().
struct GetClass {
    jmethodID getClass;
};
bool resolveGetClass(JNIEnv* env, jclass cls, GetClass& m)
{
    m.getClass = jni::methodID(env, cls, "getClass", "()Ljava/lang/Class;");
    return m.getClass != nullptr;
}
struct GetName {
    jmethodID getName;
};
bool resolveGetName(JNIEnv* env, jclass cls, GetName& m)
{
    m.getName = jni::methodID(env, cls, "getName", "()Ljava/lang/String;");
    return m.getName != nullptr;
}
jni::NamedClassCache<GetClass> g_objectClass("java/lang/Object", resolveGetClass);
jni::NamedClassCache<GetName> g_classClass("java/lang/Class", resolveGetName);

struct DispatchField {
    jfieldID pointer;
};
bool resolveDispatchField(JNIEnv* env, jclass cls, DispatchField& f)
{
    f.pointer = jni::fieldID(env, cls, "IDispatch", "I");
    return f.pointer != nullptr;
}
// A field ID belongs to the class it was looked up in, so this cache goes by the object's own
// class, where the two above are tied to one name.
jni::ClassCache<DispatchField, 4> g_dispatchFields(resolveDispatchField);

// The classes every call may need.
const char* const kKnownClasses[] = {
    "java/lang/String", "java/util/Date", "java/lang/Short", "java/lang/Integer", "java/lang/Float",
    "java/lang/Double", "java/lang/Long", "java/lang/Boolean", "java/lang/Byte", "[Ljava/lang/Object;",
    "[Ljava/lang/String;", "[Ljava/util/Date;", "[S", "[I", "[F", "[D", "[J", "[Z", "[B", "[C", kDispatchClass,
};

// UTF-16 units win when both forms are given. They are passed with their length and need no
// terminator, but text must end in a NUL.
jstring newMessage(JNIEnv* env, const ComMessage& m)
{
    if (m.units)
        return env->NewString(reinterpret_cast<const jchar*>(m.units), static_cast<jsize>(m.length));
    return env->NewStringUTF(m.text);
}

// Goes by the counted length, since a terminator-based scan would stop at the very character
// sought.
bool holdsNul(const WCHAR* units, jsize length)
{
    for (jsize i = 0; i < length; ++i)
        if (units[i] == 0)
            return true;
    return false;
}

} // namespace

void ThrowComException(JNIEnv* env, HRESULT code, const char* sourceFile, const ComMessage& message)
{
    // Tests the pointers, not the length, so an empty message still selects a form with a message.
    bool hasMessage = message.text || message.units;
    // The message first, then the source file name, then the class.
    hold::LocalRef<jstring> text(env, hasMessage ? newMessage(env, message) : nullptr);
    if (hasMessage && !text)
        return;
    // A source file without a message is dropped, as no constructor form takes the code and source
    // alone.
    bool hasSource = hasMessage && sourceFile;
    hold::LocalRef<jstring> source(env, hasSource ? env->NewStringUTF(sourceFile) : nullptr);
    if (hasSource && !source)
        return;
    // The kept class is a global reference, so the holder gets a local one of its own and the
    // global survives this call.
    hold::LocalRef<jclass> cls(env, g_comExceptionClass ? static_cast<jclass>(env->NewLocalRef(g_comExceptionClass))
                                                        : jni::findClass(env, kComExceptionClass));
    const char* sig = !hasMessage ? kCodeOnly : !hasSource ? kCodeMessage : kCodeSourceMessage;
    jmethodID ctor = jni::methodID(env, cls, "<init>", sig);
    if (!ctor)
        return;
    // With a source the order is code, source, message. Without one the message moves to args[1],
    // and args[2] is set but not read, because the chosen signature has fewer parameters.
    jvalue args[3];
    args[0].i = static_cast<jint>(code);
    args[1].l = hasSource ? source.get() : text.get();
    args[2].l = text;
    hold::LocalRef<jthrowable> ex(env, static_cast<jthrowable>(env->NewObjectA(cls, ctor, args)));
    // A constructor that threw leaves its own exception pending.
    if (ex && !env->ExceptionCheck())
        env->Throw(ex);
}

bool JavaStringToWideBuffer(JNIEnv* env, jstring s, WCHAR* buffer, jsize units, TextKind kind)
{
    if (!s)
        return false;
    jsize length = env->GetStringLength(s);
    // The copy adds no terminator and relies on the caller's zero fill, so one unit must stay
    // free: a buffer of 40 takes at most 39 units.
    if (length >= units)
        return false;
    env->GetStringRegion(s, 0, length, reinterpret_cast<jchar*>(buffer));
    if (jni::clearPending(env))
        return false;
    if (kind == TextKind::Name && holdsNul(buffer, length)) {
        // The units are already copied by now, so they are wiped and the buffer is all zeros
        // again.
        std::memset(buffer, 0, static_cast<size_t>(length) * sizeof(WCHAR));
        return false;
    }
    return true;
}

HRESULT JavaStringToBstr(JNIEnv* env, jstring s, BSTR* out, TextKind kind)
{
    *out = nullptr;
    if (!s)
        return E_INVALIDARG;
    // The units go straight into the new string.
    jsize length = env->GetStringLength(s);
    // A null source allocates the length plus a terminator without copying. An empty Java string
    // still yields a non-null BSTR, so null here means failure.
    BSTR b = length >= 0 ? SysAllocStringLen(nullptr, static_cast<UINT>(length)) : nullptr;
    if (!b)
        return E_OUTOFMEMORY;
    // The whole of an immutable string: a region that cannot be out of bounds.
    env->GetStringRegion(s, 0, length, reinterpret_cast<jchar*>(b));
    if (kind == TextKind::Name && holdsNul(b, length)) {
        // Not yet handed to the caller, so it is freed here and the out value stays null.
        SysFreeString(b);
        return E_INVALIDARG;
    }
    *out = b;
    return S_OK;
}

// The result may be the reference scratch holds, so scratch must outlive every use of it.
jclass bridgeClass(JNIEnv* env, const char* name, hold::LocalRef<jclass>& scratch)
{
    return g_classes.get(env, name, scratch);
}

void keepBridgeClasses(JNIEnv* env)
{
    for (const char* name : kKnownClasses) {
        // A fresh holder per name, and the exception cleared each round: one missing class must
        // not leave an error pending while the next is looked up.
        hold::LocalRef<jclass> scratch(env);
        bridgeClass(env, name, scratch);
        jni::clearPending(env);
    }
    g_objectClass.get(env);
    g_classClass.get(env);
    jni::clearPending(env);
}

jfieldID dispatchField(JNIEnv* env, jobject obj)
{
    DispatchField f;
    // The field ID has no value until getFor succeeds, so it is read only then.
    return g_dispatchFields.getFor(env, obj, f) ? f.pointer : nullptr;
}

bool isInstanceOf(JNIEnv* env, jobject obj, const char* className)
{
    hold::LocalRef<jclass> scratch(env);
    jclass cls = bridgeClass(env, className, scratch);
    if (!cls) {
        jni::clearPending(env);
        return false;
    }
    // JNI answers true for a null obj here, unlike Java's instanceof.
    return env->IsInstanceOf(obj, cls);
}

bool javaClassName(JNIEnv* env, jobject obj, char* out, size_t capacity)
{
    if (!obj)
        return false;
    // Object.getClass() is final and Class.getName() belongs to a final class: the methods
    // any object and any class have.
    const jni::Resolved<GetClass>* object = g_objectClass.get(env);
    if (!object) {
        jni::clearPending(env);
        return false;
    }
    hold::LocalRef<jobject> cls(env, env->CallObjectMethod(obj, object->members.getClass));
    // clearPending stands first so that it runs even when the result is null.
    if (jni::clearPending(env) || !cls)
        return false;
    const jni::Resolved<GetName>* klass = g_classClass.get(env);
    if (!klass) {
        jni::clearPending(env);
        return false;
    }
    hold::LocalRef<jstring> name(env, static_cast<jstring>(env->CallObjectMethod(cls, klass->members.getName)));
    if (jni::clearPending(env) || !name)
        return false;
    return javaStringToUtf8Buffer(env, name, out, capacity);
}

bool javaStringToUtf8Buffer(JNIEnv* env, jstring s, char* out, size_t capacity)
{
    if (!s)
        return false;
    jsize bytes = env->GetStringUTFLength(s);
    // The byte count leaves out the terminator: java.lang.String has 16 bytes and needs a capacity
    // of 17.
    if (bytes < 0 || static_cast<size_t>(bytes) >= capacity)
        return false;
    // The range is given in UTF-16 units, though the output is counted in bytes, hence the second
    // length call.
    env->GetStringUTFRegion(s, 0, env->GetStringLength(s), out);
    if (jni::clearPending(env))
        return false;
    out[bytes] = '\0';
    return true;
}

} // namespace vlt
