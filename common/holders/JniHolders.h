// RAII holders for JNI local references and pins. Each pin calls the matching release
// with the chosen mode, once, on every path.
#pragma once
#include <jni.h>
#include <windows.h>

namespace hold {

// A local reference deleted at end of scope (for loops and long callbacks).
template <class T = jobject>
class LocalRef {
public:
    LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    explicit LocalRef(JNIEnv* env) : env_(env), ref_(nullptr) {}
    ~LocalRef() { reset(); }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    LocalRef(LocalRef&& o) noexcept : env_(o.env_), ref_(o.release()) {}
    T get() const { return ref_; }
    operator T() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    T release() { T r = ref_; ref_ = nullptr; return r; }
    void reset(T ref = nullptr)
    {
        if (ref_) env_->DeleteLocalRef(ref_);
        ref_ = ref;
    }
private:
    JNIEnv* env_;
    T ref_;
};

// A global reference made from `obj` (none for null), deleted at end of scope unless released:
// for a Java object that must stay valid while other threads or later calls may use it.
class GlobalRef {
public:
    GlobalRef(JNIEnv* env, jobject obj) : env_(env), ref_(obj ? env->NewGlobalRef(obj) : nullptr) {}
    ~GlobalRef() { reset(); }
    GlobalRef(const GlobalRef&) = delete;
    GlobalRef& operator=(const GlobalRef&) = delete;
    jobject get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    jobject release() { jobject r = ref_; ref_ = nullptr; return r; }
    void reset() { if (ref_) env_->DeleteGlobalRef(ref_); ref_ = nullptr; }
private:
    JNIEnv* env_;
    jobject ref_;
};

// PushLocalFrame / PopLocalFrame: the local references made inside go with the frame; one
// may be carried out with pop(). A failed push leaves the JVM's OutOfMemoryError pending.
class LocalFrame {
public:
    LocalFrame(JNIEnv* env, jint capacity) : env_(env), pushed_(env->PushLocalFrame(capacity) == 0) {}
    ~LocalFrame() { if (pushed_) env_->PopLocalFrame(nullptr); }
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;
    explicit operator bool() const { return pushed_; }
    // Ends the frame; `result` (made inside it) comes back as a reference of the outer frame.
    jobject pop(jobject result)
    {
        if (!pushed_)
            return result;
        pushed_ = false;
        return env_->PopLocalFrame(result);
    }
private:
    JNIEnv* env_;
    bool pushed_;
};

// The pins below pin nothing while an exception is pending (an earlier pin of the same call
// ran out of Java memory, say): JNI allows no such call then, and the caller sees a failed pin.

// GetStringChars / ReleaseStringChars.
class StringChars {
public:
    StringChars(JNIEnv* env, jstring s)
        : env_(env), s_(s), p_(s && !env->ExceptionCheck() ? env->GetStringChars(s, nullptr) : nullptr) {}
    ~StringChars() { reset(); }
    StringChars(const StringChars&) = delete;
    StringChars& operator=(const StringChars&) = delete;
    const jchar* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { if (p_) env_->ReleaseStringChars(s_, p_); p_ = nullptr; }
private:
    JNIEnv* env_;
    jstring s_;
    const jchar* p_;
};

// Get<Type>ArrayElements / Release<Type>ArrayElements. The release mode defaults to 0
// (copy back and free); call setMode(JNI_ABORT) where nothing must be written back.
template <class A, class E,
          E* (JNIEnv::*Get)(A, jboolean*),
          void (JNIEnv::*Rel)(A, E*, jint)>
class ArrayElements {
public:
    ArrayElements(JNIEnv* env, A a)
        : env_(env), a_(a), p_(a && !env->ExceptionCheck() ? (env->*Get)(a, nullptr) : nullptr) {}
    ~ArrayElements() { reset(); }
    ArrayElements(const ArrayElements&) = delete;
    ArrayElements& operator=(const ArrayElements&) = delete;
    E* get() const { return p_; }
    E& operator[](jsize i) const { return p_[i]; }
    explicit operator bool() const { return p_ != nullptr; }
    void setMode(jint mode) { mode_ = mode; }
    // Copies back without releasing (JNI_COMMIT).
    void commit() { if (p_) (env_->*Rel)(a_, p_, JNI_COMMIT); }
    void reset() { if (p_) (env_->*Rel)(a_, p_, mode_); p_ = nullptr; }
private:
    JNIEnv* env_;
    A a_;
    E* p_;
    jint mode_ = 0;
};

using ByteElements = ArrayElements<jbyteArray, jbyte, &JNIEnv::GetByteArrayElements, &JNIEnv::ReleaseByteArrayElements>;
using BooleanElements = ArrayElements<jbooleanArray, jboolean, &JNIEnv::GetBooleanArrayElements, &JNIEnv::ReleaseBooleanArrayElements>;
using CharElements = ArrayElements<jcharArray, jchar, &JNIEnv::GetCharArrayElements, &JNIEnv::ReleaseCharArrayElements>;
using ShortElements = ArrayElements<jshortArray, jshort, &JNIEnv::GetShortArrayElements, &JNIEnv::ReleaseShortArrayElements>;
using IntElements = ArrayElements<jintArray, jint, &JNIEnv::GetIntArrayElements, &JNIEnv::ReleaseIntArrayElements>;
using LongElements = ArrayElements<jlongArray, jlong, &JNIEnv::GetLongArrayElements, &JNIEnv::ReleaseLongArrayElements>;
using FloatElements = ArrayElements<jfloatArray, jfloat, &JNIEnv::GetFloatArrayElements, &JNIEnv::ReleaseFloatArrayElements>;
using DoubleElements = ArrayElements<jdoubleArray, jdouble, &JNIEnv::GetDoubleArrayElements, &JNIEnv::ReleaseDoubleArrayElements>;

} // namespace hold
