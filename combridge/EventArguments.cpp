// Event arguments between their VARIANTs and the event constructor's values: each by its
// type's row of the VARTYPE table, plain, by reference (a one-element Java array whose element
// is written back after the listener) or inside a by-reference VARIANT.
#include "Events.h"

#include "BridgeCommon.h"
#include "Conversions.h"
#include "JavaKinds.h"

#include <holders/JniHolders.h>
#include <jni/JniHandles.h>
#include <jni/JniLookup.h>

#include <cstring>

namespace vlt {

namespace {

constexpr const char* kObjectPiece = "Ljava/lang/Object;";
constexpr size_t kPieceBytes = 300;

// A one-element array of `cls` holding the value (which may be null).
HRESULT oneObject(JNIEnv* env, const char* cls, jobject value, jobject* out)
{
    *out = nullptr;
    hold::LocalRef<jclass> c(env, jni::findClass(env, cls));
    if (!c) {
        jni::clearPending(env);
        return E_FAIL;
    }
    *out = env->NewObjectArray(1, c, value);
    if (jni::clearPending(env) || !*out) {
        if (*out)
            env->DeleteLocalRef(*out);
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// A one-element primitive array holding the value.
HRESULT onePrimitive(JNIEnv* env, char letter, const jvalue& value, jobject* out)
{
    *out = nullptr;
    hold::LocalRef<jarray> array(env, newPrimitiveArray(env, letter, 1));
    if (jni::clearPending(env) || !array)
        return E_OUTOFMEMORY;
    setRegion(env, array, letter, 0, value);
    if (jni::clearPending(env))
        return E_FAIL;
    *out = array.release();
    return S_OK;
}

// The name that the parameter's declared class gives an interface value: what follows the
// first blank of its toString() ("class com.x.Y"; a name without one is taken whole), dots as
// "/"; java/lang/Object where there is no such parameter.
HRESULT declaredName(JNIEnv* env, jclass declared, FixedText<kPackageBytes>& name)
{
    if (!declared) {
        name.append("java/lang/Object");
        return S_OK;
    }
    jmethodID toString = jni::objectMethodID(env, declared, "toString", "()Ljava/lang/String;");
    if (!toString) {
        jni::clearPending(env);
        return E_FAIL;
    }
    hold::LocalRef<jstring> text(env, static_cast<jstring>(env->CallObjectMethod(declared, toString)));
    char full[kSignatureBytes];
    if (jni::clearPending(env) || !javaStringToUtf8Buffer(env, text, full, sizeof full))
        return E_FAIL;
    const char* start = std::strchr(full, ' ');
    start = start ? start + 1 : full;
    for (const char* c = start; *c; ++c)
        name.append(*c == '.' ? "/" : c, 1);
    return name.overflowed ? E_FAIL : S_OK;
}

// An interface pointer as the parameter's class wants it: an Integer holding it for
// java/lang/Object, else a new object of that class made around it by its (I)V constructor.
// Either way it is handed over without a reference of its own.
HRESULT dispatchValue(Conversion& cx, IDispatch* pointer, jclass declared, EventArgument* out, Signature& signature)
{
    JNIEnv* env = cx.env;
    FixedText<kPackageBytes> name;
    HRESULT hr = declaredName(env, declared, name);
    if (FAILED(hr))
        return hr;
    jvalue p;
    p.j = 0;
    p.i = jni::toJint(pointer);
    jobject value = nullptr;
    if (std::strcmp(name.text, "java/lang/Object") == 0) {
        hr = newBoxed(env, 'I', p, &value);
        if (FAILED(hr))
            return hr;
    } else {
        jmethodID ctor = jni::methodID(env, declared, "<init>", "(I)V");
        if (!ctor) {
            jni::clearPending(env);
            return E_FAIL;
        }
        value = env->NewObjectA(declared, ctor, &p);
        if (jni::clearPending(env) || !value) {
            if (value)
                env->DeleteLocalRef(value);
            return E_FAIL;
        }
    }
    out->value.l = out->object = value;
    out->letter = 'L';
    signature.append("L");
    signature.append(name.text);
    signature.append(";");
    return S_OK;
}

// A SAFEARRAY as the core converts it (null stays null), and its Java class signature.
HRESULT arrayValue(Conversion& cx, SAFEARRAY* psa, VARTYPE elementVt, jobject* out, char* signature)
{
    *out = nullptr;
    HRESULT hr = safeArraySignature(psa, elementVt, signature, kPieceBytes);
    if (FAILED(hr) || !psa)
        return hr;
    return safeArrayToJavaArray(cx, psa, elementVt, out);
}

// The array in a one-element array of the array's own class.
HRESULT carriedArray(Conversion& cx, SAFEARRAY* psa, VARTYPE elementVt, EventArgument* out)
{
    char signature[kPieceBytes];
    jobject converted = nullptr;
    HRESULT hr = arrayValue(cx, psa, elementVt, &converted, signature);
    hold::LocalRef<jobject> array(cx.env, converted);
    if (FAILED(hr))
        return hr;
    hr = oneObject(cx.env, signature, array, &out->value.l);
    out->object = out->value.l;
    out->letter = 'L';
    return hr;
}

// What a by-reference VARIANT holds: one-element arrays of its value's box (or class), a
// primitive one where the row says so, the object itself for an interface, null when empty.
HRESULT variantRefValue(Conversion& cx, const VARIANT* inner, jclass declared, EventArgument* out, Signature& signature)
{
    JNIEnv* env = cx.env;
    VARTYPE vt = V_VT(inner);
    if ((vt & VT_ARRAY) && !(vt & VT_BYREF)) {
        signature.append(kObjectPiece);
        return carriedArray(cx, V_ARRAY(inner), vt & ~VT_ARRAY, out);
    }
    const VarType* type = variantType(vt);
    if (!type || !(type->uses & kEventArgument))
        return DISP_E_BADVARTYPE;
    if (vt == VT_DISPATCH)
        return dispatchValue(cx, V_DISPATCH(inner), declared, out, signature);
    signature.append(kObjectPiece);
    out->letter = 'L';
    if (!type->toJava)
        return S_OK;   // empty and null: no value at all
    jvalue value;
    value.j = 0;
    HRESULT hr = type->toJava(cx, valueOf(*type, const_cast<VARIANT*>(inner)), &value);
    if (FAILED(hr))
        return hr;
    if (type->uses & kRawInVariantRef)
        hr = onePrimitive(env, type->javaType, value, &out->value.l);
    else if (type->javaType == 'L') {
        hold::LocalRef<jobject> object(env, value.l);
        hr = oneObject(env, type->javaClass, object, &out->value.l);
    } else {
        jobject boxed = nullptr;
        hr = newBoxed(env, type->javaType, value, &boxed);
        hold::LocalRef<jobject> object(env, boxed);
        if (SUCCEEDED(hr))
            hr = oneObject(env, javaKind(type->javaType)->boxClass, object, &out->value.l);
    }
    out->object = out->value.l;
    return hr;
}

// --- Write-back

// Element 0 of a reference array (null is refused: it holds no value of the type).
HRESULT firstObject(JNIEnv* env, jobject carrier, hold::LocalRef<jobject>& out)
{
    out.reset(env->GetObjectArrayElement(static_cast<jobjectArray>(carrier), 0));
    return jni::clearPending(env) || !out ? E_INVALIDARG : S_OK;
}

// A new array from the Java array in element 0 (null: no array), in place of the one in *slot.
HRESULT writeArray(Conversion& cx, jobject carrier, VARTYPE elementVt, SAFEARRAY** slot)
{
    // Interface pointers travel as int values Java cannot turn back into interfaces.
    if (elementVt == VT_DISPATCH)
        return S_OK;
    JNIEnv* env = cx.env;
    hold::LocalRef<jobject> array(env, env->GetObjectArrayElement(static_cast<jobjectArray>(carrier), 0));
    if (jni::clearPending(env))
        return E_INVALIDARG;
    SAFEARRAY* fresh = nullptr;
    if (array) {
        HRESULT hr = javaArrayToSafeArray(cx, array, elementVt, &fresh);
        if (FAILED(hr))
            return hr;
    }
    if (*slot) {
        HRESULT hr = SafeArrayDestroy(*slot);
        if (FAILED(hr)) {
            SafeArrayDestroy(fresh);
            return hr;
        }
    }
    *slot = fresh;
    return S_OK;
}

// Storage of the type := element 0 of its one-element array, read as the row's fromType.
HRESULT writeValue(Conversion& cx, const VarType& type, jobject carrier, void* target)
{
    JNIEnv* env = cx.env;
    jvalue in;
    in.j = 0;
    hold::LocalRef<jobject> element(env);
    if (type.fromType == 'L') {
        HRESULT hr = firstObject(env, carrier, element);
        if (FAILED(hr))
            return hr;
        in.l = element;
    } else {
        getRegion(env, static_cast<jarray>(carrier), type.fromType, 0, &in);
        if (jni::clearPending(env))
            return E_INVALIDARG;
    }
    VARIANT fresh;   // room and alignment for a value of any type
    std::memset(&fresh, 0, sizeof fresh);
    HRESULT hr = type.fromJava(cx, in, &fresh);
    if (FAILED(hr))
        return hr;
    if (type.release)
        type.release(target);
    std::memcpy(target, &fresh, type.size);
    return S_OK;
}

// The value inside a by-reference VARIANT := element 0 of its wrapper array; its type stays.
HRESULT writeVariant(Conversion& cx, jobject carrier, VARIANT* inner)
{
    JNIEnv* env = cx.env;
    VARTYPE vt = V_VT(inner);
    if ((vt & VT_ARRAY) && !(vt & VT_BYREF))
        return writeArray(cx, carrier, vt & ~VT_ARRAY, &V_ARRAY(inner));
    const VarType* type = variantType(vt);
    // Nothing to write for empty and null values, interfaces and the rows that say so.
    if (!type || !type->toJava || !type->fromJava || vt == VT_DISPATCH || (type->uses & kRawInVariantRef))
        return S_OK;
    hold::LocalRef<jobject> element(env);
    HRESULT hr = firstObject(env, carrier, element);
    if (FAILED(hr))
        return hr;
    VARIANT fresh;
    std::memset(&fresh, 0, sizeof fresh);
    hr = fromJavaObject(cx, *type, element, valueOf(*type, &fresh));
    if (FAILED(hr))
        return hr;
    if (type->release)
        type->release(valueOf(*type, inner));
    // A DECIMAL fills the whole VARIANT, its type's place included.
    std::memcpy(valueOf(*type, inner), valueOf(*type, &fresh), type->size);
    V_VT(inner) = vt;
    return S_OK;
}

} // namespace

HRESULT OleVariant2JValue(Conversion& cx, const VARIANT* v, jclass declared, EventArgument* out, Signature& signature)
{
    out->value.j = 0;
    out->letter = 0;
    out->object = nullptr;
    JNIEnv* env = cx.env;
    VARTYPE vt = V_VT(v);
    bool byRef = (vt & VT_BYREF) != 0;
    VARTYPE base = vt & ~VT_BYREF;
    if (byRef && !V_BYREF(v))
        return E_INVALIDARG;   // it points at nothing
    if (base & VT_ARRAY) {
        if (byRef) {
            signature.append("[");
            signature.append(kObjectPiece);
            return carriedArray(cx, *V_ARRAYREF(v), base & ~VT_ARRAY, out);
        }
        char piece[kPieceBytes];
        HRESULT hr = arrayValue(cx, V_ARRAY(v), base & ~VT_ARRAY, &out->value.l, piece);
        out->object = out->value.l;
        out->letter = 'L';
        signature.append(piece);
        return hr;
    }
    if (byRef && base == VT_VARIANT)
        return variantRefValue(cx, V_VARIANTREF(v), declared, out, signature);
    const VarType* type = variantType(base);
    if (!type || !(type->uses & kEventArgument))
        return DISP_E_BADVARTYPE;
    if (base == VT_DISPATCH)
        return dispatchValue(cx, byRef ? *V_DISPATCHREF(v) : V_DISPATCH(v), declared, out, signature);
    if (!type->toJava)
        return byRef ? DISP_E_BADVARTYPE : S_OK;   // empty and null: left out
    const void* storage = byRef ? V_BYREF(v) : valueOf(*type, const_cast<VARIANT*>(v));
    jvalue value;
    value.j = 0;
    HRESULT hr = type->toJava(cx, storage, &value);
    if (FAILED(hr))
        return hr;
    char piece[kPieceBytes];
    javaSignature(*type, piece, sizeof piece);
    out->letter = 'L';
    if (byRef) {
        signature.append("[");
        signature.append(piece);
        if (type->javaType != 'L')
            hr = onePrimitive(env, type->javaType, value, &out->value.l);
        else {
            hold::LocalRef<jobject> object(env, value.l);
            hr = oneObject(env, type->javaClass, object, &out->value.l);
        }
        out->object = out->value.l;
        return hr;
    }
    signature.append(piece);
    out->value = value;
    out->letter = type->javaType;
    if (type->javaType == 'L') {
        out->object = value.l;
        return S_OK;
    }
    return newBoxed(env, type->javaType, value, &out->object);
}

HRESULT Ole2JavaCleanup(Conversion& cx, VARIANT* v, const EventArgument& argument)
{
    VARTYPE vt = V_VT(v);
    if (!(vt & VT_BYREF))
        return S_OK;
    VARTYPE base = vt & ~VT_BYREF;
    jobject carrier = argument.value.l;
    if (base & VT_ARRAY)
        return writeArray(cx, carrier, base & ~VT_ARRAY, V_ARRAYREF(v));
    if (base == VT_VARIANT)
        return writeVariant(cx, carrier, V_VARIANTREF(v));
    // An interface reached Java as the object itself: there is no element to copy back.
    const VarType* type = variantType(base);
    if (!type || base == VT_DISPATCH || !type->fromJava)
        return S_OK;
    return writeValue(cx, *type, carrier, V_BYREF(v));
}

} // namespace vlt
