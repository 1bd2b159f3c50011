#include "BridgeCommon.h"

#include <holders/JniHolders.h>

#include <cstring>

namespace vlt {

JavaVM* g_javaVM = nullptr;
JvariantFields g_jvariant = {};

namespace {

// The constructor signatures of ComException's three forms.
constexpr const char* kCodeOnly = "(I)V";
constexpr const char* kCodeMessage = "(ILjava/lang/String;)V";
constexpr const char* kCodeSourceMessage = "(ILjava/lang/String;Ljava/lang/String;)V";

// Builds and throws the exception; the strings stay the caller's.
void throwWith(JNIEnv* env, const char* sig, HRESULT code, jstring source, jstring message)
{
    hold::LocalRef<jclass> cls(env, env->FindClass(kComExceptionClass));
    if (!cls)
        return;
    jmethodID ctor = env->GetMethodID(cls, "<init>", sig);
    if (!ctor)
        return;
    jthrowable ex;
    if (sig == kCodeOnly)
        ex = static_cast<jthrowable>(env->NewObject(cls, ctor, static_cast<jint>(code)));
    else if (sig == kCodeMessage)
        ex = static_cast<jthrowable>(env->NewObject(cls, ctor, static_cast<jint>(code), message));
    else
        ex = static_cast<jthrowable>(env->NewObject(cls, ctor, static_cast<jint>(code), source, message));
    // A constructor that threw leaves its own exception pending.
    if (ex && !env->ExceptionCheck())
        env->Throw(ex);
    if (ex)
        env->DeleteLocalRef(ex);
}

} // namespace

void ThrowComException(JNIEnv* env, HRESULT code)
{
    throwWith(env, kCodeOnly, code, nullptr, nullptr);
}

void ThrowComException(JNIEnv* env, HRESULT code, const char* message)
{
    hold::LocalRef<jstring> text(env, env->NewStringUTF(message));
    if (text)
        throwWith(env, kCodeMessage, code, nullptr, text);
}

void ThrowComException(JNIEnv* env, HRESULT code, const char* sourceFile, const char* message)
{
    hold::LocalRef<jstring> text(env, env->NewStringUTF(message));
    if (!text)
        return;
    hold::LocalRef<jstring> source(env, env->NewStringUTF(sourceFile));
    if (source)
        throwWith(env, kCodeSourceMessage, code, source, text);
}

void ThrowComException(JNIEnv* env, HRESULT code, const char* sourceFile, const OLECHAR* message, UINT length)
{
    hold::LocalRef<jstring> text(env, env->NewString(reinterpret_cast<const jchar*>(message),
                                                     static_cast<jsize>(length)));
    if (!text)
        return;
    hold::LocalRef<jstring> source(env, env->NewStringUTF(sourceFile));
    if (source)
        throwWith(env, kCodeSourceMessage, code, source, text);
}

bool JavaStringToWideBuffer(JNIEnv* env, jstring s, WCHAR* buffer, jsize units)
{
    if (!s)
        return false;
    jsize length = env->GetStringLength(s);
    if (length >= units)
        return false;
    env->GetStringRegion(s, 0, length, reinterpret_cast<jchar*>(buffer));
    return !clearPending(env);
}

HRESULT JavaStringToBstr(JNIEnv* env, jstring s, BSTR* out)
{
    *out = nullptr;
    if (!s)
        return E_INVALIDARG;
    hold::StringChars chars(env, s);
    if (!chars) {
        clearPending(env);
        return E_INVALIDARG;
    }
    *out = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(chars.get()),
                             static_cast<UINT>(env->GetStringLength(s)));
    return *out ? S_OK : E_OUTOFMEMORY;
}

void DebugTrace(const char* format, ...)
{
    (void)format;
}

bool clearPending(JNIEnv* env)
{
    if (!env->ExceptionCheck())
        return false;
    env->ExceptionClear();
    return true;
}

jclass findClass(JNIEnv* env, const char* name)
{
    jclass cls = env->FindClass(name);
    if (!cls)
        clearPending(env);
    return cls;
}

jmethodID methodID(JNIEnv* env, jclass cls, const char* name, const char* sig)
{
    jmethodID id = env->GetMethodID(cls, name, sig);
    if (!id)
        clearPending(env);
    return id;
}

jfieldID fieldID(JNIEnv* env, jclass cls, const char* name, const char* sig)
{
    jfieldID id = env->GetFieldID(cls, name, sig);
    if (!id)
        clearPending(env);
    return id;
}

jfieldID objectFieldID(JNIEnv* env, jobject obj, const char* name, const char* sig)
{
    hold::LocalRef<jclass> cls(env, env->GetObjectClass(obj));
    return cls ? fieldID(env, cls, name, sig) : nullptr;
}

bool isInstanceOf(JNIEnv* env, jobject obj, const char* className)
{
    hold::LocalRef<jclass> cls(env, findClass(env, className));
    return cls && env->IsInstanceOf(obj, cls);
}

bool javaClassName(JNIEnv* env, jobject obj, char* out, size_t capacity)
{
    hold::LocalRef<jclass> objClass(env, env->GetObjectClass(obj));
    if (!objClass)
        return false;
    jmethodID getClass = methodID(env, objClass, "getClass", "()Ljava/lang/Class;");
    if (!getClass)
        return false;
    hold::LocalRef<jobject> cls(env, env->CallObjectMethod(obj, getClass));
    if (clearPending(env) || !cls)
        return false;
    hold::LocalRef<jclass> classClass(env, env->GetObjectClass(cls));
    if (!classClass)
        return false;
    jmethodID getName = methodID(env, classClass, "getName", "()Ljava/lang/String;");
    if (!getName)
        return false;
    hold::LocalRef<jstring> name(env, static_cast<jstring>(env->CallObjectMethod(cls, getName)));
    if (clearPending(env) || !name)
        return false;
    return JavaStringToUtf8Buffer(env, name, out, capacity);
}

bool JavaStringToUtf8Buffer(JNIEnv* env, jstring s, char* out, size_t capacity)
{
    if (!s)
        return false;
    jsize bytes = env->GetStringUTFLength(s);
    if (bytes < 0 || static_cast<size_t>(bytes) >= capacity)
        return false;
    env->GetStringUTFRegion(s, 0, env->GetStringLength(s), out);
    if (clearPending(env))
        return false;
    out[bytes] = '\0';
    return true;
}

} // namespace vlt
