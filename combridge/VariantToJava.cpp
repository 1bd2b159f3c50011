// VARIANTs into Java values: a call's result, SAFEARRAYs as Java arrays, and the settling of
// the call's arguments (by-reference values written back, everything released).
#include "Conversions.h"

#include "BridgeCommon.h"
#include "OleDate.h"

#include <holders/Holders.h>
#include <holders/JniHolders.h>

#include <cstdlib>
#include <cstring>

namespace vlt {

bool Handoff::add(IUnknown* p)
{
    if (!p)
        return true;
    if (count_ == capacity_) {
        size_t capacity = capacity_ ? capacity_ * 2 : 8;
        void* grown = std::realloc(items_, capacity * sizeof(IUnknown*));
        if (!grown) {
            p->Release();
            return false;
        }
        items_ = static_cast<IUnknown**>(grown);
        capacity_ = capacity;
    }
    items_[count_++] = p;
    return true;
}

void Handoff::rollBack()
{
    for (size_t i = 0; i < count_; ++i)
        items_[i]->Release();
    count_ = 0;
    std::free(items_);
    items_ = nullptr;
    capacity_ = 0;
}

namespace {

const jchar kNoChars[1] = {0};

// A Java string of the BSTR's exact length (a null BSTR is the empty string).
jstring bstrToJava(JNIEnv* env, BSTR b)
{
    jstring s = env->NewString(b ? reinterpret_cast<const jchar*>(b) : kNoChars,
                               b ? static_cast<jsize>(SysStringLen(b)) : 0);
    if (!s)
        clearPending(env);
    return s;
}

// new <cls>(value) with a one-value constructor.
HRESULT newBoxed(JNIEnv* env, const char* cls, const char* ctorSig, jvalue value, jobject* out)
{
    *out = nullptr;
    hold::LocalRef<jclass> c(env, findClass(env, cls));
    jmethodID ctor = c ? methodID(env, c, "<init>", ctorSig) : nullptr;
    if (!ctor)
        return E_FAIL;
    *out = env->NewObjectA(c, ctor, &value);
    if (clearPending(env) || !*out) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

jvalue jv_s(jshort v) { jvalue j; j.j = 0; j.s = v; return j; }
jvalue jv_i(jint v) { jvalue j; j.j = 0; j.i = v; return j; }
jvalue jv_f(jfloat v) { jvalue j; j.j = 0; j.f = v; return j; }
jvalue jv_d(jdouble v) { jvalue j; j.d = v; return j; }
jvalue jv_j(jlong v) { jvalue j; j.j = v; return j; }
jvalue jv_z(bool v) { jvalue j; j.j = 0; j.z = v ? JNI_TRUE : JNI_FALSE; return j; }
jvalue jv_b(jbyte v) { jvalue j; j.j = 0; j.b = v; return j; }

HRESULT newDate(JNIEnv* env, DATE date, jobject* out)
{
    *out = nullptr;
    long long ms = 0;
    HRESULT hr = DateToJavaTime(date, &ms);
    return FAILED(hr) ? hr : newBoxed(env, "java/util/Date", "(J)V", jv_j(ms), out);
}

// An interface pointer for Java, as an Integer carrying its own reference.
HRESULT newPointerInteger(JNIEnv* env, IUnknown* p, jobject* out, Handoff& handoff)
{
    HRESULT hr = newBoxed(env, "java/lang/Integer", "(I)V", jv_i(static_cast<jint>(reinterpret_cast<INT_PTR>(p))), out);
    if (FAILED(hr) || !p)
        return hr;
    p->AddRef();
    if (!handoff.add(p)) {
        env->DeleteLocalRef(*out);
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// One element of a VT_VARIANT array as a Java object (null for empty and null values).
HRESULT variantElementToObject(JNIEnv* env, VARIANT* element, jobject* out, Handoff& handoff)
{
    *out = nullptr;
    // By-reference elements (our own arrays hold VT_VARIANT | VT_BYREF ones) stand for the
    // value they point at.
    hold::Variant direct;
    VARIANT* v = element;
    if (V_VT(element) & VT_BYREF) {
        if (!V_BYREF(element))
            return S_OK;   // points at nothing: a null element
        HRESULT hr = VariantCopyInd(direct.get(), element);
        if (FAILED(hr))
            return hr;
        v = direct.get();
    }
    switch (V_VT(v)) {
    case VT_EMPTY: case VT_NULL: return S_OK;
    case VT_I2: return newBoxed(env, "java/lang/Short", "(S)V", jv_s(V_I2(v)), out);
    case VT_I4: case VT_INT: return newBoxed(env, "java/lang/Integer", "(I)V", jv_i(V_I4(v)), out);
    case VT_R4: return newBoxed(env, "java/lang/Float", "(F)V", jv_f(V_R4(v)), out);
    case VT_R8: return newBoxed(env, "java/lang/Double", "(D)V", jv_d(V_R8(v)), out);
    case VT_CY: return newBoxed(env, "java/lang/Long", "(J)V", jv_j(V_CY(v).int64), out);
    // The DATE value itself (days since 1899-12-30), as the bridge has always given it.
    case VT_DATE: return newBoxed(env, "java/lang/Double", "(D)V", jv_d(V_DATE(v)), out);
    case VT_BSTR:
        *out = bstrToJava(env, V_BSTR(v));
        return *out ? S_OK : E_OUTOFMEMORY;
    case VT_DISPATCH: return newPointerInteger(env, V_DISPATCH(v), out, handoff);
    case VT_ERROR: return newBoxed(env, "java/lang/Integer", "(I)V", jv_i(V_ERROR(v)), out);
    case VT_BOOL: return newBoxed(env, "java/lang/Boolean", "(Z)V", jv_z(V_BOOL(v) != 0), out);
    case VT_UI1: return newBoxed(env, "java/lang/Byte", "(B)V", jv_b(static_cast<jbyte>(V_UI1(v))), out);
    default: return DISP_E_BADVARTYPE;
    }
}

// The last dimension: one Java array of `count` elements from index `lower` on.
HRESULT lastLevelToJava(JNIEnv* env, SAFEARRAY* psa, LONG* indices, UINT level, LONG lower, jsize count,
                        VARTYPE vt, jobject* out, Handoff& handoff)
{
    *out = nullptr;
    hold::LocalRef<jobject> array(env);
    const char* objectClass = nullptr;
    switch (vt) {
    case VT_I2: array.reset(env->NewShortArray(count)); break;
    case VT_I4: case VT_INT: case VT_DISPATCH: case VT_ERROR: array.reset(env->NewIntArray(count)); break;
    case VT_R4: array.reset(env->NewFloatArray(count)); break;
    case VT_R8: case VT_DECIMAL: array.reset(env->NewDoubleArray(count)); break;
    case VT_CY: array.reset(env->NewLongArray(count)); break;
    case VT_BOOL: array.reset(env->NewBooleanArray(count)); break;
    case VT_UI1: array.reset(env->NewByteArray(count)); break;
    case VT_DATE: objectClass = "java/util/Date"; break;
    case VT_BSTR: objectClass = "java/lang/String"; break;
    case VT_VARIANT: objectClass = "java/lang/Object"; break;
    default: return DISP_E_BADVARTYPE;
    }
    if (objectClass) {
        hold::LocalRef<jclass> cls(env, findClass(env, objectClass));
        if (!cls)
            return E_FAIL;
        array.reset(env->NewObjectArray(count, cls, nullptr));
    }
    if (clearPending(env) || !array)
        return E_OUTOFMEMORY;

    for (jsize j = 0; j < count; ++j) {
        indices[level] = lower + j;
        HRESULT hr = S_OK;
        hold::LocalRef<jobject> element(env);
        switch (vt) {
        case VT_I2: { SHORT v = 0; if (SUCCEEDED(hr = SafeArrayGetElement(psa, indices, &v))) env->SetShortArrayRegion(static_cast<jshortArray>(array.get()), j, 1, &v); break; }
        case VT_I4: case VT_INT: case VT_ERROR: { LONG v = 0; if (SUCCEEDED(hr = SafeArrayGetElement(psa, indices, &v))) { jint i = v; env->SetIntArrayRegion(static_cast<jintArray>(array.get()), j, 1, &i); } break; }
        case VT_DISPATCH: {
            IDispatch* p = nullptr;   // the copy carries a reference, now Java's
            if (SUCCEEDED(hr = SafeArrayGetElement(psa, indices, &p))) {
                if (!handoff.add(p))
                    return E_OUTOFMEMORY;
                jint i = static_cast<jint>(reinterpret_cast<INT_PTR>(p));
                env->SetIntArrayRegion(static_cast<jintArray>(array.get()), j, 1, &i);
            }
            break;
        }
        case VT_R4: { FLOAT v = 0; if (SUCCEEDED(hr = SafeArrayGetElement(psa, indices, &v))) env->SetFloatArrayRegion(static_cast<jfloatArray>(array.get()), j, 1, &v); break; }
        case VT_R8: { DOUBLE v = 0; if (SUCCEEDED(hr = SafeArrayGetElement(psa, indices, &v))) env->SetDoubleArrayRegion(static_cast<jdoubleArray>(array.get()), j, 1, &v); break; }
        case VT_DECIMAL: {
            DECIMAL d = {};
            DOUBLE v = 0;
            if (SUCCEEDED(hr = SafeArrayGetElement(psa, indices, &d)) && SUCCEEDED(hr = VarR8FromDec(&d, &v)))
                env->SetDoubleArrayRegion(static_cast<jdoubleArray>(array.get()), j, 1, &v);
            break;
        }
        case VT_CY: { CY v = {}; if (SUCCEEDED(hr = SafeArrayGetElement(psa, indices, &v))) { jlong l = v.int64; env->SetLongArrayRegion(static_cast<jlongArray>(array.get()), j, 1, &l); } break; }
        case VT_BOOL: { VARIANT_BOOL v = 0; if (SUCCEEDED(hr = SafeArrayGetElement(psa, indices, &v))) { jboolean z = v != 0; env->SetBooleanArrayRegion(static_cast<jbooleanArray>(array.get()), j, 1, &z); } break; }
        case VT_UI1: { BYTE v = 0; if (SUCCEEDED(hr = SafeArrayGetElement(psa, indices, &v))) { jbyte b = static_cast<jbyte>(v); env->SetByteArrayRegion(static_cast<jbyteArray>(array.get()), j, 1, &b); } break; }
        case VT_DATE: {
            DATE v = 0;
            jobject d = nullptr;
            if (SUCCEEDED(hr = SafeArrayGetElement(psa, indices, &v)) && SUCCEEDED(hr = newDate(env, v, &d)))
                element.reset(d);
            break;
        }
        case VT_BSTR: {
            hold::Bstr b;
            if (SUCCEEDED(hr = SafeArrayGetElement(psa, indices, b.put()))) {
                element.reset(bstrToJava(env, b.get()));
                if (!element)
                    hr = E_OUTOFMEMORY;
            }
            break;
        }
        case VT_VARIANT: {
            hold::Variant v;
            jobject o = nullptr;
            if (SUCCEEDED(hr = SafeArrayGetElement(psa, indices, v.get())) &&
                SUCCEEDED(hr = variantElementToObject(env, v.get(), &o, handoff)))
                element.reset(o);
            break;
        }
        default:
            break;
        }
        if (FAILED(hr))
            return hr;
        if (element) {
            env->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), j, element);
            if (clearPending(env))
                return E_INVALIDARG;
        }
        if (clearPending(env))
            return E_INVALIDARG;
    }
    *out = array.release();
    return S_OK;
}

// A pinned primitive by-reference argument: unpinned, the server's value copied back or not.
template <class A, class E>
void unpin(JNIEnv* env, jobject array, VARIANT* v, void (JNIEnv::*rel)(A, E*, jint), bool writeBack)
{
    if (array && V_BYREF(v))
        (env->*rel)(static_cast<A>(array), static_cast<E*>(V_BYREF(v)), writeBack ? 0 : JNI_ABORT);
}

HRESULT storeFirst(JNIEnv* env, jobject array, jobject value)
{
    env->SetObjectArrayElement(static_cast<jobjectArray>(array), 0, value);
    return clearPending(env) ? E_INVALIDARG : S_OK;
}

// setTime(millis) on the Date in element 0 of a Date[] / Object[].
HRESULT setFirstDate(JNIEnv* env, jobject array, DATE date)
{
    hold::LocalRef<jobject> first(env, env->GetObjectArrayElement(static_cast<jobjectArray>(array), 0));
    if (clearPending(env) || !first || !isInstanceOf(env, first, "java/util/Date"))
        return E_FAIL;
    hold::LocalRef<jclass> cls(env, env->GetObjectClass(first));
    jmethodID setTime = cls ? methodID(env, cls, "setTime", "(J)V") : nullptr;
    if (!setTime)
        return E_FAIL;
    long long ms = 0;
    HRESULT hr = DateToJavaTime(date, &ms);
    if (FAILED(hr))
        return hr;
    env->CallVoidMethod(first, setTime, static_cast<jlong>(ms));
    return clearPending(env) ? E_INVALIDARG : S_OK;
}

// The inner value of a by-reference VARIANT into element 0 of the caller's Object[].
HRESULT writeBackVariant(JNIEnv* env, jobject array, VARIANT* v)
{
    Handoff handoff;
    hold::LocalRef<jobject> value(env);
    jobject o = nullptr;
    HRESULT hr = S_OK;
    switch (V_VT(v)) {
    case VT_I2: hr = newBoxed(env, "java/lang/Short", "(S)V", jv_s(V_I2(v)), &o); break;
    case VT_I4: case VT_INT: hr = newBoxed(env, "java/lang/Integer", "(I)V", jv_i(V_I4(v)), &o); break;
    case VT_R4: hr = newBoxed(env, "java/lang/Float", "(F)V", jv_f(V_R4(v)), &o); break;
    case VT_R8: hr = newBoxed(env, "java/lang/Double", "(D)V", jv_d(V_R8(v)), &o); break;
    case VT_CY: hr = newBoxed(env, "java/lang/Long", "(J)V", jv_j(V_CY(v).int64), &o); break;
    case VT_DATE: return setFirstDate(env, array, V_DATE(v));
    case VT_BSTR:
        o = bstrToJava(env, V_BSTR(v));
        hr = o ? S_OK : E_OUTOFMEMORY;
        break;
    case VT_DISPATCH: hr = newPointerInteger(env, V_DISPATCH(v), &o, handoff); break;
    case VT_ERROR: hr = newBoxed(env, "java/lang/Integer", "(I)V", jv_i(V_ERROR(v)), &o); break;
    case VT_BOOL: hr = newBoxed(env, "java/lang/Boolean", "(Z)V", jv_z(V_BOOL(v) != 0), &o); break;
    case VT_DECIMAL: {
        DOUBLE d = 0;
        hr = VarR8FromDec(&V_DECIMAL(v), &d);
        if (SUCCEEDED(hr))
            hr = newBoxed(env, "java/lang/Double", "(D)V", jv_d(d), &o);
        break;
    }
    case VT_UI1: hr = newBoxed(env, "java/lang/Byte", "(B)V", jv_b(static_cast<jbyte>(V_UI1(v))), &o); break;
    default:
        if (!(V_VT(v) & VT_ARRAY) || (V_VT(v) & VT_BYREF))
            return S_OK;   // nothing to write for other types
        if (!V_ARRAY(v))
            return storeFirst(env, array, nullptr);
        hr = SafeArrayToJavaArray(env, V_ARRAY(v), V_VT(v) & ~VT_ARRAY, &o, handoff);
        if (FAILED(hr))
            return hr;
        value.reset(o);
        if (isInstanceOf(env, value, "[Ljava/lang/Object;")) {
            // An object array's elements go into the caller's array from index 0.
            jsize count = env->GetArrayLength(static_cast<jarray>(value.get()));
            // All or nothing: an Integer stored before a failure would reach Java with a
            // pointer whose reference the failure gives back.
            if (count > env->GetArrayLength(static_cast<jarray>(array)))
                return E_INVALIDARG;
            for (jsize i = 0; i < count; ++i) {
                hold::LocalRef<jobject> el(env, env->GetObjectArrayElement(static_cast<jobjectArray>(value.get()), i));
                if (clearPending(env))
                    return E_INVALIDARG;
                env->SetObjectArrayElement(static_cast<jobjectArray>(array), i, el);
                if (clearPending(env))
                    return E_INVALIDARG;
            }
            handoff.commit();
            return S_OK;
        }
        // A primitive array has no elements an Object[] could take one by one: it goes whole.
        hr = storeFirst(env, array, value);
        if (SUCCEEDED(hr))
            handoff.commit();
        return hr;
    }
    value.reset(o);
    if (FAILED(hr))
        return hr;
    hr = storeFirst(env, array, value);
    if (SUCCEEDED(hr))
        handoff.commit();
    return hr;
}

// Clears a settled argument, leaving only its array, which is destroyed after the call's
// heap VARIANTs (its elements may point at them): VT_ARRAY and the pointer.
void keepOnlyArray(VARIANT* v, SAFEARRAY* psa)
{
    std::memset(v, 0, sizeof(VARIANT));
    if (psa) {
        V_VT(v) = VT_ARRAY;
        V_ARRAY(v) = psa;
    }
}

// One argument after the call: written back (unless writeBack is false) and released, all
// but its array (see keepOnlyArray).
HRESULT settleArgument(JNIEnv* env, jobject jv, VARIANT* v, bool writeBack)
{
    VARTYPE vt = static_cast<VARTYPE>(env->GetLongField(jv, g_jvariant.vt) & 0xFFFF);
    bool byRef = (vt & VT_BYREF) != 0;
    VARTYPE type = vt & ~VT_BYREF;
    hold::LocalRef<jobject> value(env, env->GetObjectField(jv, g_jvariant.ObjectVal));
    HRESULT hr = S_OK;
    SAFEARRAY* later = nullptr;

    if (!byRef) {
        switch (type) {
        case VT_BSTR: SysFreeString(V_BSTR(v)); V_BSTR(v) = nullptr; break;
        case VT_USERDEFINED:
            if (V_VT(v) == VT_RECORD && V_RECORDINFO(v)) {
                V_RECORDINFO(v)->RecordDestroy(V_RECORD(v));
                V_RECORDINFO(v)->Release();
            }
            break;
        default:
            if (type & VT_ARRAY)
                later = V_ARRAY(v);
            break;   // VT_VARIANT: its heap VARIANT goes with the call's others
        }
        keepOnlyArray(v, later);
        return S_OK;
    }

    switch (type) {
    case VT_I2: unpin(env, value, v, &JNIEnv::ReleaseShortArrayElements, writeBack); break;
    case VT_I4: case VT_INT: case VT_ERROR: unpin(env, value, v, &JNIEnv::ReleaseIntArrayElements, writeBack); break;
    case VT_R4: unpin(env, value, v, &JNIEnv::ReleaseFloatArrayElements, writeBack); break;
    case VT_R8: unpin(env, value, v, &JNIEnv::ReleaseDoubleArrayElements, writeBack); break;
    case VT_CY: unpin(env, value, v, &JNIEnv::ReleaseLongArrayElements, writeBack); break;
    case VT_UI1: unpin(env, value, v, &JNIEnv::ReleaseByteArrayElements, writeBack); break;
    case VT_DATE:
        if (writeBack && V_DATEREF(v))
            hr = setFirstDate(env, value, *V_DATEREF(v));
        std::free(V_DATEREF(v));
        break;
    case VT_BSTR:
        if (V_BSTRREF(v)) {
            if (writeBack) {
                hold::LocalRef<jstring> s(env, bstrToJava(env, *V_BSTRREF(v)));
                hr = s ? storeFirst(env, value, s) : E_OUTOFMEMORY;
            }
            SysFreeString(*V_BSTRREF(v));
            std::free(V_BSTRREF(v));
        }
        break;
    case VT_BOOL:
        if (V_BOOLREF(v)) {
            if (writeBack) {
                jboolean z = *V_BOOLREF(v) != 0;
                env->SetBooleanArrayRegion(static_cast<jbooleanArray>(value.get()), 0, 1, &z);
                if (clearPending(env))
                    hr = E_INVALIDARG;
            }
            std::free(V_BOOLREF(v));
        }
        break;
    case VT_DISPATCH:
        // Not written back: Java keeps its own object; the holder's reference goes.
        if (V_DISPATCHREF(v)) {
            if (*V_DISPATCHREF(v))
                (*V_DISPATCHREF(v))->Release();
            std::free(V_DISPATCHREF(v));
        }
        break;
    case VT_VARIANT:
        if (writeBack && V_VT(v) == (VT_VARIANT | VT_BYREF) && V_VARIANTREF(v))
            hr = writeBackVariant(env, value, V_VARIANTREF(v));
        break;   // the heap VARIANT goes with the call's others
    case VT_USERDEFINED:
        if (V_VT(v) == (VT_RECORD | VT_BYREF) && V_RECORDINFO(v)) {
            V_RECORDINFO(v)->RecordDestroy(V_RECORD(v));
            V_RECORDINFO(v)->Release();
        }
        break;
    default:
        if ((type & VT_ARRAY) && V_ARRAYREF(v)) {
            SAFEARRAY* psa = *V_ARRAYREF(v);
            if (writeBack) {
                Handoff handoff;
                jobject converted = nullptr;
                if (psa)
                    hr = SafeArrayToJavaArray(env, psa, type & ~VT_ARRAY, &converted, handoff);
                hold::LocalRef<jobject> array(env, converted);
                if (SUCCEEDED(hr))
                    hr = storeFirst(env, value, array);
                if (SUCCEEDED(hr))
                    handoff.commit();
            }
            later = psa;
            std::free(V_ARRAYREF(v));
        }
        break;
    }
    clearPending(env);
    keepOnlyArray(v, later);
    return hr;
}

// Settles block elements [0, count) against Java arguments n - 1, n - 2, ...
HRESULT settleArguments(jobjectArray args, VARIANT* block, int n, int count, JNIEnv* env, bool writeBack)
{
    HRESULT first = S_OK;
    for (int k = 0; k < count; ++k) {
        VARIANT* v = block + k;
        hold::LocalRef<jobject> jv(env, env->GetObjectArrayElement(args, n - 1 - k));
        if (clearPending(env) || !jv)
            continue;
        HRESULT hr = settleArgument(env, jv, v, writeBack && SUCCEEDED(first));
        if (FAILED(hr) && SUCCEEDED(first))
            first = hr;
    }
    return first;
}

// Settles block elements [0, count), frees the call's heap VARIANTs, and only then destroys
// the arguments' arrays, whose elements may point at those VARIANTs.
HRESULT settleCall(jobjectArray args, VARIANT* block, int n, int count, JNIEnv* env, bool writeBack,
                   HeapVariants& heap)
{
    HRESULT hr = g_jvariant.ready ? settleArguments(args, block, n, count, env, writeBack) : E_FAIL;
    heap.freeAll();
    for (int k = 0; k < count; ++k) {
        VARIANT* v = block + k;
        if (V_VT(v) == VT_ARRAY) {   // left by keepOnlyArray
            SafeArrayDestroy(V_ARRAY(v));
            std::memset(v, 0, sizeof(VARIANT));
        }
    }
    return hr;
}

} // namespace

bool arraySignature(VARTYPE elementVt, UINT dims, char* out, size_t capacity)
{
    const char* piece;
    switch (elementVt) {
    case VT_I2: piece = "S"; break;
    // Pointers and scodes are carried as int values, so their arrays are int arrays.
    case VT_I4: case VT_ERROR: case VT_INT: case VT_DISPATCH: piece = "I"; break;
    case VT_R4: piece = "F"; break;
    case VT_R8: case VT_DECIMAL: piece = "D"; break;
    // Dates become Date objects, also inside arrays of several dimensions.
    case VT_DATE: piece = "Ljava/util/Date;"; break;
    case VT_CY: piece = "J"; break;
    case VT_BSTR: piece = "Ljava/lang/String;"; break;
    case VT_VARIANT: piece = "Ljava/lang/Object;"; break;
    case VT_BOOL: piece = "Z"; break;
    case VT_UI1: piece = "B"; break;
    default: return false;
    }
    size_t len = std::strlen(piece);
    if (dims == 0 || dims + len >= capacity)
        return false;
    std::memset(out, '[', dims);
    std::memcpy(out + dims, piece, len + 1);
    return true;
}

HRESULT SafeArrayToJava(JNIEnv* env, SAFEARRAY* psa, LONG* indices, const char* signature, UINT dims,
                        UINT level, VARTYPE fallbackVt, jobject* out, Handoff& handoff)
{
    *out = nullptr;
    LONG lower = 0, upper = -1;
    HRESULT hr = SafeArrayGetLBound(psa, level + 1, &lower);
    if (SUCCEEDED(hr))
        hr = SafeArrayGetUBound(psa, level + 1, &upper);
    if (FAILED(hr))
        return hr;
    LONGLONG span = static_cast<LONGLONG>(upper) - lower + 1;
    jsize count = span > 0 ? static_cast<jsize>(span) : 0;

    if (level + 1 == dims) {
        VARTYPE vt = VT_EMPTY;
        if (FAILED(SafeArrayGetVartype(psa, &vt)))
            vt = fallbackVt & ~(VT_ARRAY | VT_BYREF);
        return lastLevelToJava(env, psa, indices, level, lower, count, vt, out, handoff);
    }
    hold::LocalRef<jclass> subClass(env, findClass(env, signature + level + 1));
    if (!subClass)
        return E_FAIL;
    hold::LocalRef<jobject> array(env, env->NewObjectArray(count, subClass, nullptr));
    if (clearPending(env) || !array)
        return E_OUTOFMEMORY;
    for (jsize j = 0; j < count; ++j) {
        indices[level] = lower + j;
        jobject sub = nullptr;
        hr = SafeArrayToJava(env, psa, indices, signature, dims, level + 1, fallbackVt, &sub, handoff);
        hold::LocalRef<jobject> subRef(env, sub);
        if (FAILED(hr))
            return hr;
        env->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), j, sub);
        if (clearPending(env))
            return E_INVALIDARG;
    }
    *out = array.release();
    return S_OK;
}

HRESULT SafeArrayToJavaArray(JNIEnv* env, SAFEARRAY* psa, VARTYPE fallbackVt, jobject* out, Handoff& handoff)
{
    *out = nullptr;
    UINT dims = SafeArrayGetDim(psa);
    VARTYPE vt = VT_EMPTY;
    HRESULT hr = SafeArrayGetVartype(psa, &vt);
    if (FAILED(hr)) {
        // An array that records no type is taken as what its holder says, if it says.
        if (fallbackVt == VT_EMPTY)
            return hr;
        vt = fallbackVt;
    }
    char signature[300];
    if (!arraySignature(vt, dims, signature, sizeof signature))
        return E_UNEXPECTED;
    hold::Malloc<LONG> indices(static_cast<LONG*>(std::calloc(dims, sizeof(LONG))));
    if (!indices)
        return E_OUTOFMEMORY;
    // Each level holds its class, its array and one sub-array while it fills.
    hold::LocalFrame frame(env, static_cast<jint>(3 * dims + 8));
    if (!frame) {
        clearPending(env);
        return E_OUTOFMEMORY;
    }
    jobject array = nullptr;
    hr = SafeArrayToJava(env, psa, indices.get(), signature, dims, 0, vt, &array, handoff);
    jobject kept = frame.pop(SUCCEEDED(hr) ? array : nullptr);
    if (FAILED(hr))
        return hr;
    *out = kept;
    return S_OK;
}

HRESULT ConvertOleReturnValue(VARIANT* result, jobject jvResult, JNIEnv* env)
{
    auto clearResult = hold::finally([result] { VariantClear(result); });
    if (!g_jvariant.ready)
        return E_FAIL;
    const JvariantFields& f = g_jvariant;
    // A by-reference result stands for the value it points at.
    hold::Variant direct;
    VARIANT* v = result;
    if (V_VT(result) & VT_BYREF) {
        if (!V_BYREF(result))
            return E_POINTER;   // a server's broken result: nothing to read
        HRESULT hr = VariantCopyInd(direct.get(), result);
        if (FAILED(hr))
            return hr;
        v = direct.get();
    }
    env->SetLongField(jvResult, f.vt, static_cast<jlong>(V_VT(v)));
    switch (V_VT(v)) {
    case VT_EMPTY: case VT_NULL: case VT_RECORD: return S_OK;
    case VT_I2: env->SetShortField(jvResult, f.shortVal, V_I2(v)); return S_OK;
    case VT_I4: case VT_INT: env->SetIntField(jvResult, f.intVal, V_I4(v)); return S_OK;
    case VT_R4: env->SetFloatField(jvResult, f.floatVal, V_R4(v)); return S_OK;
    case VT_R8: env->SetDoubleField(jvResult, f.doubleVal, V_R8(v)); return S_OK;
    case VT_CY: env->SetLongField(jvResult, f.longVal, V_CY(v).int64); return S_OK;
    case VT_ERROR: env->SetIntField(jvResult, f.intVal, V_ERROR(v)); return S_OK;
    case VT_BOOL: env->SetBooleanField(jvResult, f.booleanVal, V_BOOL(v) != 0); return S_OK;
    case VT_UI1: env->SetByteField(jvResult, f.byteVal, static_cast<jbyte>(V_UI1(v))); return S_OK;
    case VT_DISPATCH:
        // Java owns a reference of its own; the result's goes when it is cleared.
        if (V_DISPATCH(v))
            V_DISPATCH(v)->AddRef();
        env->SetIntField(jvResult, f.intVal, static_cast<jint>(reinterpret_cast<INT_PTR>(V_DISPATCH(v))));
        return S_OK;
    case VT_DECIMAL: {
        DOUBLE d = 0;
        HRESULT hr = VarR8FromDec(&V_DECIMAL(v), &d);
        if (FAILED(hr))
            return hr;
        env->SetDoubleField(jvResult, f.doubleVal, d);
        return S_OK;
    }
    case VT_DATE: {
        jobject date = nullptr;
        HRESULT hr = newDate(env, V_DATE(v), &date);
        hold::LocalRef<jobject> ref(env, date);
        if (FAILED(hr))
            return hr;
        env->SetObjectField(jvResult, f.ObjectVal, date);
        return S_OK;
    }
    case VT_BSTR: {
        hold::LocalRef<jstring> s(env, bstrToJava(env, V_BSTR(v)));
        if (!s)
            return E_OUTOFMEMORY;
        env->SetObjectField(jvResult, f.ObjectVal, s);
        return S_OK;
    }
    default:
        break;
    }
    if (!(V_VT(v) & VT_ARRAY))
        return DISP_E_BADVARTYPE;
    if (!V_ARRAY(v)) {
        env->SetObjectField(jvResult, f.ObjectVal, nullptr);
        return S_OK;
    }
    Handoff handoff;
    jobject array = nullptr;
    HRESULT hr = SafeArrayToJavaArray(env, V_ARRAY(v), VT_EMPTY, &array, handoff);
    hold::LocalRef<jobject> ref(env, array);
    if (FAILED(hr)) {
        clearPending(env);
        return hr;
    }
    env->SetObjectField(jvResult, f.ObjectVal, array);
    handoff.commit();
    return S_OK;
}

HRESULT Java2OleCleanup(jobjectArray args, VARIANT* block, int n, JNIEnv* env, HeapVariants& heap)
{
    if (!block)
        return E_INVALIDARG;
    return settleCall(args, block, n, n, env, true, heap);
}

void discardArguments(jobjectArray args, VARIANT* block, int n, int count, JNIEnv* env, HeapVariants& heap)
{
    if (block)
        settleCall(args, block, n, count, env, false, heap);
    else
        heap.freeAll();
}

} // namespace vlt
