// The Java primitive types by their JNI letter (S I F D J Z B C): their arrays, their boxes,
// the Jvariant field that holds each, and the JNI calls that read and write them, so that the
// VARTYPE table (VarTypes.h) names a Java type by one letter.
#pragma once
#include <jni.h>

#include "BridgeCommon.h"

namespace vlt {

struct JavaKind {
    char letter;
    const char* arrayClass;      // "[S"
    const char* boxClass;        // "java/lang/Short" (null: none the bridge uses)
    const char* boxConstructor;  // "(S)V"
    const char* unboxMethod;     // "shortValue"
    const char* unboxSignature;  // "()S"
    jfieldID JvariantFields::*field;   // the Jvariant field of such values (null: none)
};

// The kind of a primitive letter; null for any other letter.
const JavaKind* javaKind(char letter);

// The box class of a letter and its one-value constructor, found once; null, with the JVM's
// error pending, when either is missing (or the letter has no box).
struct BoxClass {
    jclass cls;
    jmethodID init;
};
bool boxClass(JNIEnv* env, char letter, BoxClass* out);
// The unboxing method of the letter (intValue() ...) on the object's own class, found once per
// class; null, with the JVM's error pending, when that class has none.
jmethodID unboxMethod(JNIEnv* env, jobject obj, char letter);

// Field, array region, boxed value: each in the jvalue member of the letter.
jvalue getField(JNIEnv* env, jobject obj, jfieldID field, char letter);
void setField(JNIEnv* env, jobject obj, jfieldID field, char letter, const jvalue& value);
jarray newPrimitiveArray(JNIEnv* env, char letter, jsize length);
void getRegion(JNIEnv* env, jarray array, char letter, jsize index, jvalue* out);
void setRegion(JNIEnv* env, jarray array, char letter, jsize index, const jvalue& value);
jvalue callUnbox(JNIEnv* env, jobject boxed, jmethodID method, char letter);

// Elements [start, start + count) of a primitive array, from or into memory that holds them as
// the Java type lays them out (no alignment needed).
void getRegion(JNIEnv* env, jarray array, char letter, jsize start, jsize count, void* out);
void setRegion(JNIEnv* env, jarray array, char letter, jsize start, jsize count, const void* in);
// Bytes of one value of the letter's Java type; 0 for a letter that is none.
size_t javaSize(char letter);
// Element `index` of memory laid out as the letter's Java type := value (byte-wise).
void storeElement(char letter, void* elements, jsize index, const jvalue& value);

// Get<Type>ArrayElements and Release<Type>ArrayElements by letter.
void* pinElements(JNIEnv* env, jarray array, char letter);
void unpinElements(JNIEnv* env, jarray array, char letter, void* elements, jint mode);
// Element `index` of pinned elements (read byte-wise: pinned memory need not be aligned).
jvalue elementAt(char letter, const void* elements, jsize index);

// Pinned elements for reading, given back unchanged (JNI_ABORT) at the end of the scope.
class ReadPin {
public:
    ReadPin(JNIEnv* env, jarray array, char letter)
        : env_(env), array_(array), letter_(letter), elements_(pinElements(env, array, letter)) {}
    ~ReadPin()
    {
        if (elements_)
            unpinElements(env_, array_, letter_, elements_, JNI_ABORT);
    }
    ReadPin(const ReadPin&) = delete;
    ReadPin& operator=(const ReadPin&) = delete;
    explicit operator bool() const { return elements_ != nullptr; }
    jvalue operator[](jsize index) const { return elementAt(letter_, elements_, index); }

private:
    JNIEnv* env_;
    jarray array_;
    char letter_;
    void* elements_;
};

} // namespace vlt
