// JNI look-ups shared by the three libraries, with one contract: on failure they return null
// and leave the JVM's error (NoClassDefFoundError, NoSuchFieldError, NoSuchMethodError,
// OutOfMemoryError) pending, as JNI itself does. A caller that must go on without the member
// clears that error explicitly with clearPending. A null class or object gives null without
// a new error: the call that failed to give it has left its own.
#pragma once
#include <jni.h>

#include <initializer_list>

#include "holders/JniHolders.h"

namespace jni {

// Clears a pending Java exception; true when there was one.
inline bool clearPending(JNIEnv* env)
{
    if (!env->ExceptionCheck()) return false;
    env->ExceptionClear();
    return true;
}

inline jclass findClass(JNIEnv* env, const char* name) { return env->FindClass(name); }

inline jfieldID fieldID(JNIEnv* env, jclass cls, const char* name, const char* sig)
{
    return cls ? env->GetFieldID(cls, name, sig) : nullptr;
}
inline jfieldID staticFieldID(JNIEnv* env, jclass cls, const char* name, const char* sig)
{
    return cls ? env->GetStaticFieldID(cls, name, sig) : nullptr;
}
inline jmethodID methodID(JNIEnv* env, jclass cls, const char* name, const char* sig)
{
    return cls ? env->GetMethodID(cls, name, sig) : nullptr;
}
inline jmethodID staticMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig)
{
    return cls ? env->GetStaticMethodID(cls, name, sig) : nullptr;
}

// A member of the object's own class (the class reference is not kept).
inline jfieldID objectFieldID(JNIEnv* env, jobject obj, const char* name, const char* sig)
{
    if (!obj) return nullptr;
    hold::LocalRef<jclass> cls(env, env->GetObjectClass(obj));
    return fieldID(env, cls.get(), name, sig);
}
inline jmethodID objectMethodID(JNIEnv* env, jobject obj, const char* name, const char* sig)
{
    if (!obj) return nullptr;
    hold::LocalRef<jclass> cls(env, env->GetObjectClass(obj));
    return methodID(env, cls.get(), name, sig);
}

// Several instance fields of one class: false at the first that is missing (its error pending).
struct FieldSpec {
    jfieldID* id;
    const char* name;
    const char* sig;
};
inline bool fieldIDs(JNIEnv* env, jclass cls, std::initializer_list<FieldSpec> fields)
{
    for (const FieldSpec& f : fields) {
        *f.id = fieldID(env, cls, f.name, f.sig);
        if (!*f.id) return false;
    }
    return true;
}

} // namespace jni
