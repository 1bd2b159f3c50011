/*
 * Turns a one-letter Java type into the JNI call, the element size or the looked-up method for it,
 * so that callers can carry values of differing types in a jvalue. Class names and signatures come
 * from one constant table, whose row numbers also index the two caches of constructors and
 * unboxing methods; the other functions switch on the letter. To unbox, a caller gets the method
 * ID from unboxMethod and hands it to callUnbox with the same letter. Pinned memory goes through
 * pinElements, then elementAt or storeElement, then unpinElements, again under one letter. A Java
 * exception raised by these JNI calls is not cleared here, so the caller has to check for it.
 */
#include "JavaKinds.h"

#include <jni/JniCache.h>
#include <jni/JniLookup.h>

#include <cstring>

namespace vlt {

namespace {

// Row order matters: a row's position is the template argument of its resolvers and its slot in
// both caches. 'C' has no box names and no Jvariant field, so it must stay behind the rows that
// have them.
constexpr JavaKind kKinds[] = {
    {'S', "[S", "java/lang/Short", "(S)V", "shortValue", "()S", &JvariantFields::shortVal},
    {'I', "[I", "java/lang/Integer", "(I)V", "intValue", "()I", &JvariantFields::intVal},
    {'F', "[F", "java/lang/Float", "(F)V", "floatValue", "()F", &JvariantFields::floatVal},
    {'D', "[D", "java/lang/Double", "(D)V", "doubleValue", "()D", &JvariantFields::doubleVal},
    {'J', "[J", "java/lang/Long", "(J)V", "longValue", "()J", &JvariantFields::longVal},
    {'Z', "[Z", "java/lang/Boolean", "(Z)V", "booleanValue", "()Z", &JvariantFields::booleanVal},
    {'B', "[B", "java/lang/Byte", "(B)V", "byteValue", "()B", &JvariantFields::byteVal},
    {'C', "[C", nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Sizes both caches and ends the search in boxIndex. A new boxed kind needs its row before 'C', a
// higher count here and an entry in each cache.
constexpr int kBoxes = 7;   // the kinds with a box, first in the table

// What g_boxes keeps beside each box class; boxClass copies the ID out to its caller.
struct Constructor {
    jmethodID init;
};
// The cache calls its resolver with only an environment, a class and a place for the result, so
// the table row is fixed at compile time. Kind 1, for example, looks up "<init>" with "(I)V" on
// java/lang/Integer.
template <int Kind>
bool resolveConstructor(JNIEnv* env, jclass cls, Constructor& c)
{
    c.init = jni::methodID(env, cls, "<init>", kKinds[Kind].boxConstructor);
    // A null ID is reported as a failure, so that the entry is not taken for a resolved one.
    return c.init != nullptr;
}
// Entry i has to take both its class name and its resolver from row i. With the two out of step, a
// constructor signature would be looked up on the wrong class.
jni::NamedClassCache<Constructor> g_boxes[kBoxes] = {
    jni::NamedClassCache<Constructor>(kKinds[0].boxClass, resolveConstructor<0>),
    jni::NamedClassCache<Constructor>(kKinds[1].boxClass, resolveConstructor<1>),
    jni::NamedClassCache<Constructor>(kKinds[2].boxClass, resolveConstructor<2>),
    jni::NamedClassCache<Constructor>(kKinds[3].boxClass, resolveConstructor<3>),
    jni::NamedClassCache<Constructor>(kKinds[4].boxClass, resolveConstructor<4>),
    jni::NamedClassCache<Constructor>(kKinds[5].boxClass, resolveConstructor<5>),
    jni::NamedClassCache<Constructor>(kKinds[6].boxClass, resolveConstructor<6>),
};

// The unboxing method as found on one particular class.
struct Unbox {
    jmethodID method;
};
// The row supplies both the name and the signature: Kind 4 looks for longValue with "()J" on
// whatever class the cache passes in.
template <int Kind>
bool resolveUnbox(JNIEnv* env, jclass cls, Unbox& u)
{
    u.method = jni::methodID(env, cls, kKinds[Kind].unboxMethod, kKinds[Kind].unboxSignature);
    return u.method != nullptr;
}
// Unlike g_boxes, these entries name no class: the lookup goes by the object given to getFor. An
// object of a class other than the letter's box will do if it has the method.
jni::ClassCache<Unbox, 2> g_unboxes[kBoxes] = {
    jni::ClassCache<Unbox, 2>(resolveUnbox<0>), jni::ClassCache<Unbox, 2>(resolveUnbox<1>),
    jni::ClassCache<Unbox, 2>(resolveUnbox<2>), jni::ClassCache<Unbox, 2>(resolveUnbox<3>),
    jni::ClassCache<Unbox, 2>(resolveUnbox<4>), jni::ClassCache<Unbox, 2>(resolveUnbox<5>),
    jni::ClassCache<Unbox, 2>(resolveUnbox<6>),
};

// Table row of a letter that has a box: 'J' gives 4. 'C' gives -1 although it is in the table,
// because its row 7 lies past the searched range.
int boxIndex(char letter)
{
    for (int i = 0; i < kBoxes; ++i)
        if (kKinds[i].letter == letter)
            return i;
    return -1;
}

} // namespace

// *out is written only on success and otherwise keeps what it held. A letter without a box fails
// before the cache is asked, so no JNI call is made for it.
bool boxClass(JNIEnv* env, char letter, BoxClass* out)
{
    int i = boxIndex(letter);
    // The index test has to come first: -1 must not reach the array.
    const jni::Resolved<Constructor>* box = i >= 0 ? g_boxes[i].get(env) : nullptr;
    if (!box)
        return false;
    *out = BoxClass{box->cls, box->members.init};
    return true;
}

// The && chain keeps -1 away from the cache, and u, which starts uninitialized, is read only after
// getFor has reported success.
jmethodID unboxMethod(JNIEnv* env, jobject obj, char letter)
{
    int i = boxIndex(letter);
    Unbox u;
    return i >= 0 && g_unboxes[i].getFor(env, obj, u) ? u.method : nullptr;
}

// Searches the whole table, so 'C' is found here though boxIndex refuses it. The result points
// into constant static data: it stays valid and is not to be freed.
const JavaKind* javaKind(char letter)
{
    for (const JavaKind& k : kKinds)
        if (k.letter == letter)
            return &k;
    return nullptr;
}

// The letter must match the field's declared type, since JNI converts nothing between the field
// and the jvalue member.
jvalue getField(JNIEnv* env, jobject obj, jfieldID field, char letter)
{
    jvalue v;
    // Clears all eight bytes, so that a narrow value such as a two-byte 'S' leaves no stray bytes
    // in the rest of the union.
    v.j = 0;
    switch (letter) {
    case 'S': v.s = env->GetShortField(obj, field); break;
    case 'I': v.i = env->GetIntField(obj, field); break;
    case 'F': v.f = env->GetFloatField(obj, field); break;
    case 'D': v.d = env->GetDoubleField(obj, field); break;
    case 'J': v.j = env->GetLongField(obj, field); break;
    case 'Z': v.z = env->GetBooleanField(obj, field); break;
    case 'B': v.b = env->GetByteField(obj, field); break;
    case 'C': v.c = env->GetCharField(obj, field); break;
    // Here a letter outside the primitives means an object field, unlike in the array functions,
    // which do nothing for it. The result is a new local reference, or null, that the caller has
    // to let go.
    default: v.l = env->GetObjectField(obj, field); break;
    }
    return v;
}

// Only the member belonging to the letter is read, so the value must have been filled under that
// same letter: an int left in value.i is not widened for a 'J' field.
void setField(JNIEnv* env, jobject obj, jfieldID field, char letter, const jvalue& value)
{
    switch (letter) {
    case 'S': env->SetShortField(obj, field, value.s); break;
    case 'I': env->SetIntField(obj, field, value.i); break;
    case 'F': env->SetFloatField(obj, field, value.f); break;
    case 'D': env->SetDoubleField(obj, field, value.d); break;
    case 'J': env->SetLongField(obj, field, value.j); break;
    case 'Z': env->SetBooleanField(obj, field, value.z); break;
    case 'B': env->SetByteField(obj, field, value.b); break;
    case 'C': env->SetCharField(obj, field, value.c); break;
    default: env->SetObjectField(obj, field, value.l); break;
    }
}

// Null has two meanings: for an unknown letter no exception is pending, while a failed allocation
// leaves one. A new array's elements start at zero.
jarray newPrimitiveArray(JNIEnv* env, char letter, jsize length)
{
    switch (letter) {
    case 'S': return env->NewShortArray(length);
    case 'I': return env->NewIntArray(length);
    case 'F': return env->NewFloatArray(length);
    case 'D': return env->NewDoubleArray(length);
    case 'J': return env->NewLongArray(length);
    case 'Z': return env->NewBooleanArray(length);
    case 'B': return env->NewByteArray(length);
    case 'C': return env->NewCharArray(length);
    default: return nullptr;
    }
}

// One element into the jvalue member of the letter. An index outside the array leaves a Java
// exception pending, which is the only sign of failure, as nothing is returned.
void getRegion(JNIEnv* env, jarray array, char letter, jsize index, jvalue* out)
{
    // Gives a defined zero when the letter is unknown or the read fails.
    out->j = 0;
    switch (letter) {
    case 'S': env->GetShortArrayRegion(static_cast<jshortArray>(array), index, 1, &out->s); break;
    case 'I': env->GetIntArrayRegion(static_cast<jintArray>(array), index, 1, &out->i); break;
    case 'F': env->GetFloatArrayRegion(static_cast<jfloatArray>(array), index, 1, &out->f); break;
    case 'D': env->GetDoubleArrayRegion(static_cast<jdoubleArray>(array), index, 1, &out->d); break;
    case 'J': env->GetLongArrayRegion(static_cast<jlongArray>(array), index, 1, &out->j); break;
    case 'Z': env->GetBooleanArrayRegion(static_cast<jbooleanArray>(array), index, 1, &out->z); break;
    case 'B': env->GetByteArrayRegion(static_cast<jbyteArray>(array), index, 1, &out->b); break;
    case 'C': env->GetCharArrayRegion(static_cast<jcharArray>(array), index, 1, &out->c); break;
    default: break;
    }
}

// Stores straight into the Java array, with no pinning or release needed. A bad index shows only
// as a pending exception.
void setRegion(JNIEnv* env, jarray array, char letter, jsize index, const jvalue& value)
{
    switch (letter) {
    case 'S': env->SetShortArrayRegion(static_cast<jshortArray>(array), index, 1, &value.s); break;
    case 'I': env->SetIntArrayRegion(static_cast<jintArray>(array), index, 1, &value.i); break;
    case 'F': env->SetFloatArrayRegion(static_cast<jfloatArray>(array), index, 1, &value.f); break;
    case 'D': env->SetDoubleArrayRegion(static_cast<jdoubleArray>(array), index, 1, &value.d); break;
    case 'J': env->SetLongArrayRegion(static_cast<jlongArray>(array), index, 1, &value.j); break;
    case 'Z': env->SetBooleanArrayRegion(static_cast<jbooleanArray>(array), index, 1, &value.z); break;
    case 'B': env->SetByteArrayRegion(static_cast<jbyteArray>(array), index, 1, &value.b); break;
    case 'C': env->SetCharArrayRegion(static_cast<jcharArray>(array), index, 1, &value.c); break;
    default: break;
    }
}

// The bulk overload, told from the one-element form by its count. JNI checks the range against the
// Java array but cannot check `out`, which must have room for count * javaSize(letter) bytes:
// start 2 and count 3 of 'I' put elements 2 to 4 into 12 bytes. Unlike the one-element form, it
// does not clear `out` first.
void getRegion(JNIEnv* env, jarray array, char letter, jsize start, jsize count, void* out)
{
    switch (letter) {
    case 'S': env->GetShortArrayRegion(static_cast<jshortArray>(array), start, count, static_cast<jshort*>(out)); break;
    case 'I': env->GetIntArrayRegion(static_cast<jintArray>(array), start, count, static_cast<jint*>(out)); break;
    case 'F': env->GetFloatArrayRegion(static_cast<jfloatArray>(array), start, count, static_cast<jfloat*>(out)); break;
    case 'D': env->GetDoubleArrayRegion(static_cast<jdoubleArray>(array), start, count, static_cast<jdouble*>(out)); break;
    case 'J': env->GetLongArrayRegion(static_cast<jlongArray>(array), start, count, static_cast<jlong*>(out)); break;
    case 'Z': env->GetBooleanArrayRegion(static_cast<jbooleanArray>(array), start, count, static_cast<jboolean*>(out)); break;
    case 'B': env->GetByteArrayRegion(static_cast<jbyteArray>(array), start, count, static_cast<jbyte*>(out)); break;
    case 'C': env->GetCharArrayRegion(static_cast<jcharArray>(array), start, count, static_cast<jchar*>(out)); break;
    default: break;
    }
}

// `start` applies to the Java array alone; `in` is read from its own beginning.
void setRegion(JNIEnv* env, jarray array, char letter, jsize start, jsize count, const void* in)
{
    switch (letter) {
    case 'S': env->SetShortArrayRegion(static_cast<jshortArray>(array), start, count, static_cast<const jshort*>(in)); break;
    case 'I': env->SetIntArrayRegion(static_cast<jintArray>(array), start, count, static_cast<const jint*>(in)); break;
    case 'F': env->SetFloatArrayRegion(static_cast<jfloatArray>(array), start, count, static_cast<const jfloat*>(in)); break;
    case 'D': env->SetDoubleArrayRegion(static_cast<jdoubleArray>(array), start, count, static_cast<const jdouble*>(in)); break;
    case 'J': env->SetLongArrayRegion(static_cast<jlongArray>(array), start, count, static_cast<const jlong*>(in)); break;
    case 'Z': env->SetBooleanArrayRegion(static_cast<jbooleanArray>(array), start, count, static_cast<const jboolean*>(in)); break;
    case 'B': env->SetByteArrayRegion(static_cast<jbyteArray>(array), start, count, static_cast<const jbyte*>(in)); break;
    case 'C': env->SetCharArrayRegion(static_cast<jcharArray>(array), start, count, static_cast<const jchar*>(in)); break;
    default: break;
    }
}

// The sizes are those of the JNI types, so 'C' takes two bytes like 'S'. Zero lets a caller detect
// an unknown letter.
size_t javaSize(char letter)
{
    switch (letter) {
    case 'Z': case 'B': return 1;
    case 'S': case 'C': return 2;
    case 'I': case 'F': return 4;
    case 'J': case 'D': return 8;
    default: return 0;
    }
}

// Writes at index * size: index 3 of 'I' fills bytes 12 to 15. There is no bounds check, so the
// caller must keep the index within the memory.
void storeElement(char letter, void* elements, jsize index, const jvalue& value)
{
    unsigned char* at = static_cast<unsigned char*>(elements);
    // An unknown letter gives size 0, and the copy below then changes nothing.
    size_t size = javaSize(letter);
    // Every member of the jvalue union starts at its first byte.
    std::memcpy(at + static_cast<size_t>(index) * size, &value, size);
}

// The method ID must belong to the object's class and return the letter's type, as one from
// unboxMethod for the same object and letter does. The Java method may throw, so the value counts
// only once no exception is pending.
jvalue callUnbox(JNIEnv* env, jobject boxed, jmethodID method, char letter)
{
    jvalue v;
    v.j = 0;
    switch (letter) {
    case 'S': v.s = env->CallShortMethod(boxed, method); break;
    case 'I': v.i = env->CallIntMethod(boxed, method); break;
    case 'F': v.f = env->CallFloatMethod(boxed, method); break;
    case 'D': v.d = env->CallDoubleMethod(boxed, method); break;
    case 'J': v.j = env->CallLongMethod(boxed, method); break;
    case 'Z': v.z = env->CallBooleanMethod(boxed, method); break;
    case 'B': v.b = env->CallByteMethod(boxed, method); break;
    case 'C': v.c = env->CallCharMethod(boxed, method); break;
    // No call is made for another letter; the result is the zero set above.
    default: break;
    }
    return v;
}

// Passing nullptr forgoes asking whether the JVM made a copy, so writes can be relied on to reach
// the array only after a release that copies back. Each non-null result needs an unpinElements
// with the same array and letter.
void* pinElements(JNIEnv* env, jarray array, char letter)
{
    switch (letter) {
    case 'S': return env->GetShortArrayElements(static_cast<jshortArray>(array), nullptr);
    case 'I': return env->GetIntArrayElements(static_cast<jintArray>(array), nullptr);
    case 'F': return env->GetFloatArrayElements(static_cast<jfloatArray>(array), nullptr);
    case 'D': return env->GetDoubleArrayElements(static_cast<jdoubleArray>(array), nullptr);
    case 'J': return env->GetLongArrayElements(static_cast<jlongArray>(array), nullptr);
    case 'Z': return env->GetBooleanArrayElements(static_cast<jbooleanArray>(array), nullptr);
    case 'B': return env->GetByteArrayElements(static_cast<jbyteArray>(array), nullptr);
    case 'C': return env->GetCharArrayElements(static_cast<jcharArray>(array), nullptr);
    default: return nullptr;
    }
}

// `mode` goes to JNI as it is: 0 copies changes back and frees, while JNI_ABORT, which ReadPin
// uses, frees without copying. This may be called while a Java exception is pending.
void unpinElements(JNIEnv* env, jarray array, char letter, void* elements, jint mode)
{
    switch (letter) {
    case 'S': env->ReleaseShortArrayElements(static_cast<jshortArray>(array), static_cast<jshort*>(elements), mode); break;
    case 'I': env->ReleaseIntArrayElements(static_cast<jintArray>(array), static_cast<jint*>(elements), mode); break;
    case 'F': env->ReleaseFloatArrayElements(static_cast<jfloatArray>(array), static_cast<jfloat*>(elements), mode); break;
    case 'D': env->ReleaseDoubleArrayElements(static_cast<jdoubleArray>(array), static_cast<jdouble*>(elements), mode); break;
    case 'J': env->ReleaseLongArrayElements(static_cast<jlongArray>(array), static_cast<jlong*>(elements), mode); break;
    case 'Z': env->ReleaseBooleanArrayElements(static_cast<jbooleanArray>(array), static_cast<jboolean*>(elements), mode); break;
    case 'B': env->ReleaseByteArrayElements(static_cast<jbyteArray>(array), static_cast<jbyte*>(elements), mode); break;
    case 'C': env->ReleaseCharArrayElements(static_cast<jcharArray>(array), static_cast<jchar*>(elements), mode); break;
    default: break;
    }
}

// Works on any memory in the Java layout, such as a buffer filled by the bulk getRegion. The
// offset is scaled by the member's size: index 2 of 'D' reads bytes 16 to 23. The index is not
// checked.
jvalue elementAt(char letter, const void* elements, jsize index)
{
    jvalue v;
    v.j = 0;
    const unsigned char* at = static_cast<const unsigned char*>(elements);
    switch (letter) {
    case 'S': std::memcpy(&v.s, at + index * sizeof v.s, sizeof v.s); break;
    case 'I': std::memcpy(&v.i, at + index * sizeof v.i, sizeof v.i); break;
    case 'F': std::memcpy(&v.f, at + index * sizeof v.f, sizeof v.f); break;
    case 'D': std::memcpy(&v.d, at + index * sizeof v.d, sizeof v.d); break;
    case 'J': std::memcpy(&v.j, at + index * sizeof v.j, sizeof v.j); break;
    case 'Z': std::memcpy(&v.z, at + index * sizeof v.z, sizeof v.z); break;
    case 'B': std::memcpy(&v.b, at + index * sizeof v.b, sizeof v.b); break;
    case 'C': std::memcpy(&v.c, at + index * sizeof v.c, sizeof v.c); break;
    // Another letter reads no memory and yields zero.
    default: break;
    }
    return v;
}

} // namespace vlt
