// VARIANTs into Java values: a call's result, SAFEARRAYs as Java arrays, the value of a
// by-reference VARIANT written back.
#include "Conversions.h"

#include "BridgeCommon.h"
#include "JavaKinds.h"

#include <holders/Holders.h>
#include <holders/JniHolders.h>
#include <jni/JniLookup.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vlt {

namespace {

// The Java class signature of a SAFEARRAY's Java form ("[[I", "[Ljava/lang/String;") into
// `out`; false for an element type without one.
bool arraySignature(VARTYPE elementVt, UINT dims, char* out, size_t capacity)
{
    // Pointers and scodes are carried as int values, so their arrays are int arrays; dates
    // become Date objects, also inside arrays of several dimensions.
    const VarType* type = variantType(elementVt);
    char piece[64];
    if (!type || !javaSignature(*type, piece, sizeof piece))
        return false;
    size_t len = std::strlen(piece);
    if (dims == 0 || dims + len >= capacity)
        return false;
    std::memset(out, '[', dims);
    std::memcpy(out + dims, piece, len + 1);
    return true;
}

// A SAFEARRAY whose elements become primitive Java values, read from its data: locked once
// for the whole conversion, and each Java array of the last dimension filled with one region
// store, straight from the data where a row lies contiguous and needs no conversion, else
// through a buffer (gathered across the stride of the dimension, converted where the Java
// value differs: VT_BOOL, VT_DECIMAL). Elements that become objects, or carry a reference
// (interfaces), and an array whose data cannot be had go element by element.
class BulkRows {
public:
    BulkRows(SAFEARRAY* psa, VARTYPE vt) : psa_(psa), type_(variantType(vt))
    {
        UINT dims = SafeArrayGetDim(psa);
        if (!type_ || !type_->toJava || type_->javaType == 'L' || !javaSize(type_->javaType) || type_->own ||
            type_->release || psa->cbElements != type_->size || !psa->pvData || dims == 0 || dims > kMaxDims)
            return;
        // Java level k is the SAFEARRAY's dimension k from the left: bound entry dims - 1 - k.
        ULONGLONG stride = 1;
        for (UINT k = 0; k < dims; ++k) {
            const SAFEARRAYBOUND& b = psa->rgsabound[dims - 1 - k];
            lower_[k] = b.lLbound;
            stride_[k] = stride;
            stride *= b.cElements;
        }
        void* data = nullptr;
        if (SUCCEEDED(SafeArrayAccessData(psa, &data)))
            data_ = static_cast<const BYTE*>(data);
    }
    ~BulkRows()
    {
        if (data_)
            SafeArrayUnaccessData(psa_);
    }
    BulkRows(const BulkRows&) = delete;
    BulkRows& operator=(const BulkRows&) = delete;
    bool ready() const { return data_ != nullptr; }

    // The Java array of `count` elements for the row at the outer levels' `indices`; false
    // when it must go element by element after all (no buffer could be had).
    bool fill(Conversion& cx, jarray array, const LONG* indices, UINT level, jsize count, HRESULT* hr)
    {
        *hr = S_OK;
        if (count == 0)
            return true;
        ULONGLONG base = 0;
        for (UINT k = 0; k < level; ++k)
            base += static_cast<ULONGLONG>(static_cast<LONGLONG>(indices[k]) - lower_[k]) * stride_[k];
        const ULONG size = type_->size;
        const BYTE* first = data_ + base * size;
        const ULONGLONG step = stride_[level] * size;
        const char letter = type_->javaType;
        const bool sameBits = (type_->uses & kJavaLayout) != 0;
        const void* row = first;
        if (!sameBits || step != size) {
            if (static_cast<size_t>(count) > SIZE_MAX / sizeof(jvalue))
                return false;
            size_t bytes = static_cast<size_t>(count) * javaSize(letter);
            if (bytes > capacity_) {
                void* grown = std::realloc(buffer_.get(), bytes);
                if (!grown)
                    return false;
                buffer_.release();
                buffer_.reset(static_cast<BYTE*>(grown));
                capacity_ = bytes;
            }
            BYTE* out = buffer_.get();
            if (sameBits) {
                for (jsize j = 0; j < count; ++j)
                    std::memcpy(out + static_cast<size_t>(j) * size, first + j * step, size);
            } else {
                for (jsize j = 0; j < count; ++j) {
                    jvalue v;
                    v.j = 0;
                    *hr = type_->toJava(cx, first + j * step, &v);
                    if (FAILED(*hr))
                        return true;
                    storeElement(letter, out, j, v);
                }
            }
            row = out;
        }
        setRegion(cx.env, array, letter, 0, count, row);
        if (jni::clearPending(cx.env))
            *hr = E_INVALIDARG;
        return true;
    }

private:
    static constexpr UINT kMaxDims = 64;
    SAFEARRAY* psa_;
    const VarType* type_;
    const BYTE* data_ = nullptr;
    LONG lower_[kMaxDims] = {};
    ULONGLONG stride_[kMaxDims] = {};
    hold::Malloc<BYTE> buffer_;
    size_t capacity_ = 0;
};

// The last dimension: one Java array of `count` elements from index `lower` on.
HRESULT lastLevelToJava(Conversion& cx, SAFEARRAY* psa, LONG* indices, UINT level, LONG lower, jsize count,
                        VARTYPE vt, BulkRows& bulk, jobject* out)
{
    *out = nullptr;
    JNIEnv* env = cx.env;
    const VarType* type = variantType(vt);
    if (!type || !type->toJava)
        return DISP_E_BADVARTYPE;
    // Each element is copied out, in the size the descriptor gives, into storage of any
    // type's size and alignment: a descriptor that disagrees with the type is refused.
    VARIANT value;
    if (psa->cbElements != type->size)
        return E_UNEXPECTED;
    hold::LocalRef<jobject> array(env);
    if (type->javaType == 'L') {
        hold::LocalRef<jclass> scratch(env);
        jclass cls = bridgeClass(env, type->javaClass, scratch);
        if (!cls) {
            jni::clearPending(env);
            return E_FAIL;
        }
        array.reset(env->NewObjectArray(count, cls, nullptr));
    } else {
        array.reset(newPrimitiveArray(env, type->javaType, count));
    }
    if (jni::clearPending(env) || !array)
        return E_OUTOFMEMORY;

    if (bulk.ready()) {
        HRESULT hr = S_OK;
        if (bulk.fill(cx, static_cast<jarray>(array.get()), indices, level, count, &hr)) {
            if (FAILED(hr))
                return hr;
            *out = array.release();
            return S_OK;
        }
    }
    for (jsize j = 0; j < count; ++j) {
        indices[level] = lower + j;
        std::memset(&value, 0, sizeof value);
        HRESULT hr = SafeArrayGetElement(psa, indices, &value);
        if (FAILED(hr))
            return hr;
        // The element's copy (a string, a reference, a VARIANT) goes once it is converted.
        jvalue v;
        v.j = 0;
        hr = type->toJava(cx, &value, &v);
        if (type->release)
            type->release(&value);
        if (FAILED(hr))
            return hr;
        if (type->javaType == 'L') {
            hold::LocalRef<jobject> element(env, v.l);
            if (element)
                env->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), j, element);
        } else {
            setRegion(env, static_cast<jarray>(array.get()), type->javaType, j, v);
        }
        if (jni::clearPending(env))
            return E_INVALIDARG;
    }
    *out = array.release();
    return S_OK;
}

// A SAFEARRAY from dimension `level` (0 the left-most, `indices` holding the outer levels'
// positions) into a new Java array of class `signature`.
HRESULT safeArrayToJava(Conversion& cx, SAFEARRAY* psa, LONG* indices, const char* signature, UINT dims,
                        UINT level, VARTYPE fallbackVt, BulkRows& bulk, jobject* out)
{
    *out = nullptr;
    JNIEnv* env = cx.env;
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
        return lastLevelToJava(cx, psa, indices, level, lower, count, vt, bulk, out);
    }
    hold::LocalRef<jclass> scratch(env);
    jclass subClass = bridgeClass(env, signature + level + 1, scratch);
    if (!subClass) {
        jni::clearPending(env);
        return E_FAIL;
    }
    hold::LocalRef<jobject> array(env, env->NewObjectArray(count, subClass, nullptr));
    if (jni::clearPending(env) || !array)
        return E_OUTOFMEMORY;
    for (jsize j = 0; j < count; ++j) {
        indices[level] = lower + j;
        jobject sub = nullptr;
        hr = safeArrayToJava(cx, psa, indices, signature, dims, level + 1, fallbackVt, bulk, &sub);
        hold::LocalRef<jobject> subRef(env, sub);
        if (FAILED(hr))
            return hr;
        env->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), j, sub);
        if (jni::clearPending(env))
            return E_INVALIDARG;
    }
    *out = array.release();
    return S_OK;
}

// A server's descriptor that no memory of this process can back is refused before any
// element is read: an index range past what a LONG holds (its bounds would read as an empty
// dimension), more bytes than the address space has, or elements without data. A dimension
// longer than any Java array is E_OUTOFMEMORY, as for any Java array that cannot be made.
HRESULT checkDescriptor(const SAFEARRAY* psa)
{
    ULONGLONG bytes = psa->cbElements;
    for (UINT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& b = psa->rgsabound[d];
        if (b.cElements && static_cast<LONGLONG>(b.lLbound) + b.cElements - 1 > LONG_MAX)
            return E_UNEXPECTED;
        if (b.cElements > static_cast<ULONG>(INT32_MAX))
            return E_OUTOFMEMORY;
        bytes *= b.cElements;
        if (bytes > SIZE_MAX)
            return E_UNEXPECTED;
    }
    if (bytes && !psa->pvData)
        return E_UNEXPECTED;
    return S_OK;
}

// The element type of a SAFEARRAY's Java form: the one it records, else what its holder says.
HRESULT elementTypeOf(SAFEARRAY* psa, VARTYPE fallbackVt, VARTYPE* vt)
{
    HRESULT hr = psa ? SafeArrayGetVartype(psa, vt) : E_INVALIDARG;
    if (SUCCEEDED(hr))
        return hr;
    if (fallbackVt == VT_EMPTY)
        return hr;
    *vt = fallbackVt;
    return S_OK;
}

} // namespace

HRESULT safeArraySignature(SAFEARRAY* psa, VARTYPE fallbackVt, char* out, size_t capacity)
{
    VARTYPE vt = VT_EMPTY;
    HRESULT hr = elementTypeOf(psa, fallbackVt, &vt);
    if (FAILED(hr))
        return hr;
    return arraySignature(vt, psa ? SafeArrayGetDim(psa) : 1, out, capacity) ? S_OK : E_UNEXPECTED;
}

HRESULT safeArrayToJavaArray(Conversion& cx, SAFEARRAY* psa, VARTYPE fallbackVt, jobject* out)
{
    *out = nullptr;
    JNIEnv* env = cx.env;
    UINT dims = SafeArrayGetDim(psa);
    VARTYPE vt = VT_EMPTY;
    HRESULT hr = elementTypeOf(psa, fallbackVt, &vt);
    if (FAILED(hr))
        return hr;
    char signature[300];
    if (!arraySignature(vt, dims, signature, sizeof signature))
        return E_UNEXPECTED;
    hr = checkDescriptor(psa);
    if (FAILED(hr))
        return hr;
    hold::Malloc<LONG> indices(static_cast<LONG*>(std::calloc(dims, sizeof(LONG))));
    if (!indices)
        return E_OUTOFMEMORY;
    // Each level holds its class, its array and one sub-array while it fills.
    hold::LocalFrame frame(env, static_cast<jint>(3 * dims + 8));
    if (!frame) {
        jni::clearPending(env);
        return E_OUTOFMEMORY;
    }
    jobject array = nullptr;
    {
        // The element type each row takes is what the last level asks for.
        VARTYPE rowVt = VT_EMPTY;
        if (FAILED(SafeArrayGetVartype(psa, &rowVt)))
            rowVt = vt & ~(VT_ARRAY | VT_BYREF);
        BulkRows bulk(psa, rowVt);
        hr = safeArrayToJava(cx, psa, indices.get(), signature, dims, 0, vt, bulk, &array);
    }
    jobject kept = frame.pop(SUCCEEDED(hr) ? array : nullptr);
    if (FAILED(hr))
        return hr;
    *out = kept;
    return S_OK;
}

HRESULT variantElementToObject(Conversion& cx, const VARIANT* element, jobject* out)
{
    *out = nullptr;
    // By-reference elements (our own arrays hold VT_VARIANT | VT_BYREF ones) stand for the
    // value they point at.
    hold::Variant direct;
    const VARIANT* v = element;
    if (V_VT(element) & VT_BYREF) {
        if (!V_BYREF(element))
            return S_OK;   // points at nothing: a null element
        HRESULT hr = VariantCopyInd(direct.get(), const_cast<VARIANT*>(element));
        if (FAILED(hr))
            return hr;
        v = direct.get();
    }
    const VarType* type = variantType(V_VT(v));
    if (!type || !(type->uses & kObjectElement))
        return DISP_E_BADVARTYPE;
    void* value = valueOf(*type, const_cast<VARIANT*>(v));
    if (type->uses & kRawInObjects) {
        jvalue raw;
        std::memcpy(&raw.d, value, sizeof raw.d);
        return newBoxed(cx.env, 'D', raw, out);
    }
    return toJavaObject(cx, *type, value, out);
}

HRESULT writeBackVariant(Conversion& cx, jobject carrier, const VARIANT* v)
{
    JNIEnv* env = cx.env;
    VARTYPE vt = V_VT(v);
    if ((vt & VT_ARRAY) && !(vt & VT_BYREF)) {
        if (!V_ARRAY(v))
            return storeFirst(env, carrier, nullptr);
        jobject converted = nullptr;
        HRESULT hr = safeArrayToJavaArray(cx, V_ARRAY(v), vt & ~VT_ARRAY, &converted);
        hold::LocalRef<jobject> value(env, converted);
        if (FAILED(hr))
            return hr;
        if (!isInstanceOf(env, value, "[Ljava/lang/Object;"))
            // A primitive array has no elements an Object[] could take one by one: it goes whole.
            return storeFirst(env, carrier, value);
        // An object array's elements go into the caller's array from index 0. All or
        // nothing: an Integer stored before a failure would reach Java with a pointer whose
        // reference the failure gives back.
        jsize count = env->GetArrayLength(static_cast<jarray>(value.get()));
        if (count > env->GetArrayLength(static_cast<jarray>(carrier)))
            return E_INVALIDARG;
        for (jsize i = 0; i < count; ++i) {
            hold::LocalRef<jobject> el(env, env->GetObjectArrayElement(static_cast<jobjectArray>(value.get()), i));
            if (jni::clearPending(env))
                return E_INVALIDARG;
            env->SetObjectArrayElement(static_cast<jobjectArray>(carrier), i, el);
            if (jni::clearPending(env))
                return E_INVALIDARG;
        }
        return S_OK;
    }
    // Types without a Java form (and values by reference) write nothing.
    const VarType* type = variantType(vt);
    if (!type || !type->toJava)
        return S_OK;
    void* value = valueOf(*type, const_cast<VARIANT*>(v));
    // An object value goes as the type writes it back (a Date keeps its object, updated).
    if (type->javaType == 'L' && type->writeBack)
        return type->writeBack(cx, carrier, value);
    jobject boxed = nullptr;
    HRESULT hr = toJavaObject(cx, *type, value, &boxed);
    hold::LocalRef<jobject> ref(env, boxed);
    if (FAILED(hr))
        return hr;
    return storeFirst(env, carrier, ref);
}

HRESULT ConvertOleReturnValue(VARIANT* result, jobject jvResult, JNIEnv* env)
{
    auto clearResult = hold::finally([result] { VariantClear(result); });
    if (!g_jvariant.ready)
        return E_FAIL;
    const JvariantFields& f = g_jvariant;
    // A by-reference result stands for the value it points at (a copy, cleared when it goes).
    VARIANT direct;
    VARIANT* v = result;
    auto clearCopy = hold::finally([&] {
        if (v == &direct)
            VariantClear(&direct);
    });
    if (V_VT(result) & VT_BYREF) {
        if (!V_BYREF(result))
            return E_POINTER;   // a server's broken result: nothing to read
        VariantInit(&direct);
        v = &direct;
        HRESULT hr = VariantCopyInd(&direct, result);
        if (FAILED(hr))
            return hr;
    }
    env->SetLongField(jvResult, f.vt, static_cast<jlong>(V_VT(v)));
    Handoff handoff;
    Conversion cx = {env, nullptr, &handoff, 0};
    if (V_VT(v) & VT_ARRAY) {
        if (!V_ARRAY(v)) {
            env->SetObjectField(jvResult, f.ObjectVal, nullptr);
            return S_OK;
        }
        jobject array = nullptr;
        HRESULT hr = safeArrayToJavaArray(cx, V_ARRAY(v), VT_EMPTY, &array);
        hold::LocalRef<jobject> ref(env, array);
        if (FAILED(hr)) {
            jni::clearPending(env);
            return hr;
        }
        env->SetObjectField(jvResult, f.ObjectVal, array);
        handoff.forget();
        return S_OK;
    }
    const VarType* type = variantType(V_VT(v));
    if (!type || !(type->uses & kResult))
        return DISP_E_BADVARTYPE;
    if (!type->toJava)
        return S_OK;   // VT_EMPTY, VT_NULL, VT_RECORD: the type says it all
    jvalue value;
    value.j = 0;
    HRESULT hr = type->toJava(cx, valueOf(*type, v), &value);
    if (FAILED(hr))
        return hr;
    if (type->javaType == 'L') {
        hold::LocalRef<jobject> object(env, value.l);
        env->SetObjectField(jvResult, f.ObjectVal, object);
    } else {
        setField(env, jvResult, f.*(javaKind(type->javaType)->field), type->javaType, value);
    }
    // Java owns the references the value carries; the result's own go when it is cleared.
    handoff.forget();
    return S_OK;
}

} // namespace vlt
