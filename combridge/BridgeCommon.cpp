#include "BridgeCommon.h"

#include <holders/JniHolders.h>
#include <jni/JniLookup.h>

namespace vlt {

JavaVM* g_javaVM = nullptr;
jclass g_comExceptionClass = nullptr;
JvariantFields g_jvariant = {};

namespace {

// The constructor signatures of ComException's three forms.
constexpr const char* kCodeOnly = "(I)V";
constexpr const char* kCodeMessage = "(ILjava/lang/String;)V";
constexpr const char* kCodeSourceMessage = "(ILjava/lang/String;Ljava/lang/String;)V";

jstring newMessage(JNIEnv* env, const ComMessage& m)
{
    if (m.units)
        return env->NewString(reinterpret_cast<const jchar*>(m.units), static_cast<jsize>(m.length));
    return env->NewStringUTF(m.text);
}

} // namespace

void ThrowComException(JNIEnv* env, HRESULT code, const char* sourceFile, const ComMessage& message)
{
    bool hasMessage = message.text || message.units;
    // The message first, then the source file name, then the class.
    hold::LocalRef<jstring> text(env, hasMessage ? newMessage(env, message) : nullptr);
    if (hasMessage && !text)
        return;
    bool hasSource = hasMessage && sourceFile;
    hold::LocalRef<jstring> source(env, hasSource ? env->NewStringUTF(sourceFile) : nullptr);
    if (hasSource && !source)
        return;
    hold::LocalRef<jclass> cls(env, g_comExceptionClass ? static_cast<jclass>(env->NewLocalRef(g_comExceptionClass))
                                                        : jni::findClass(env, kComExceptionClass));
    const char* sig = !hasMessage ? kCodeOnly : !hasSource ? kCodeMessage : kCodeSourceMessage;
    jmethodID ctor = jni::methodID(env, cls, "<init>", sig);
    if (!ctor)
        return;
    jvalue args[3];
    args[0].i = static_cast<jint>(code);
    args[1].l = hasSource ? source.get() : text.get();
    args[2].l = text;
    hold::LocalRef<jthrowable> ex(env, static_cast<jthrowable>(env->NewObjectA(cls, ctor, args)));
    // A constructor that threw leaves its own exception pending.
    if (ex && !env->ExceptionCheck())
        env->Throw(ex);
}

bool JavaStringToWideBuffer(JNIEnv* env, jstring s, WCHAR* buffer, jsize units)
{
    if (!s)
        return false;
    jsize length = env->GetStringLength(s);
    if (length >= units)
        return false;
    env->GetStringRegion(s, 0, length, reinterpret_cast<jchar*>(buffer));
    return !jni::clearPending(env);
}

HRESULT JavaStringToBstr(JNIEnv* env, jstring s, BSTR* out)
{
    *out = nullptr;
    if (!s)
        return E_INVALIDARG;
    hold::StringChars chars(env, s);
    if (!chars) {
        jni::clearPending(env);
        return E_INVALIDARG;
    }
    *out = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(chars.get()),
                             static_cast<UINT>(env->GetStringLength(s)));
    return *out ? S_OK : E_OUTOFMEMORY;
}

bool isInstanceOf(JNIEnv* env, jobject obj, const char* className)
{
    hold::LocalRef<jclass> cls(env, jni::findClass(env, className));
    if (!cls) {
        jni::clearPending(env);
        return false;
    }
    return env->IsInstanceOf(obj, cls);
}

bool javaClassName(JNIEnv* env, jobject obj, char* out, size_t capacity)
{
    jmethodID getClass = jni::objectMethodID(env, obj, "getClass", "()Ljava/lang/Class;");
    if (!getClass) {
        jni::clearPending(env);
        return false;
    }
    hold::LocalRef<jobject> cls(env, env->CallObjectMethod(obj, getClass));
    if (jni::clearPending(env) || !cls)
        return false;
    jmethodID getName = jni::objectMethodID(env, cls, "getName", "()Ljava/lang/String;");
    if (!getName) {
        jni::clearPending(env);
        return false;
    }
    hold::LocalRef<jstring> name(env, static_cast<jstring>(env->CallObjectMethod(cls, getName)));
    if (jni::clearPending(env) || !name)
        return false;
    return javaStringToUtf8Buffer(env, name, out, capacity);
}

bool javaStringToUtf8Buffer(JNIEnv* env, jstring s, char* out, size_t capacity)
{
    if (!s)
        return false;
    jsize bytes = env->GetStringUTFLength(s);
    if (bytes < 0 || static_cast<size_t>(bytes) >= capacity)
        return false;
    env->GetStringUTFRegion(s, 0, env->GetStringLength(s), out);
    if (jni::clearPending(env))
        return false;
    out[bytes] = '\0';
    return true;
}

} // namespace vlt
