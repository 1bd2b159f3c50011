// Java values into VARIANTs: the Jvariant arguments of a call, plain Java objects and arrays.
#include "Conversions.h"

#include "BridgeCommon.h"
#include "OleDate.h"

#include <holders/Holders.h>
#include <holders/JniHolders.h>
#include <win32/SystemLibrary.h>

#include <cstdlib>
#include <cstring>
#include "win32/OptionalFunction.h"

namespace vlt {

// ---------------------------------------------------------------------------------------
// The call's heap VARIANTs

VARIANT* HeapVariants::make()
{
    if (count_ == capacity_) {
        size_t capacity = capacity_ ? capacity_ * 2 : 8;
        void* grown = std::realloc(items_, capacity * sizeof(VARIANT*));
        if (!grown)
            return nullptr;
        items_ = static_cast<VARIANT**>(grown);
        capacity_ = capacity;
    }
    VARIANT* v = static_cast<VARIANT*>(std::calloc(1, sizeof(VARIANT)));
    if (v)
        items_[count_++] = v;
    return v;
}

void HeapVariants::freeSince(Mark mark)
{
    while (count_ > mark) {
        VARIANT* v = items_[--count_];
        VariantClear(v);
        std::free(v);
    }
}

void HeapVariants::freeAll()
{
    freeSince(0);
    std::free(items_);
    items_ = nullptr;
    capacity_ = 0;
}

namespace {

constexpr VARTYPE kTypeMask = 0x0FFF;
// Arrays inside object arrays inside arrays...: a Java array may even hold itself.
constexpr int kMaxNesting = 32;

HRESULT objectToValue(JNIEnv* env, jobject obj, VARIANT* out, HeapVariants& heap, int depth);
HRESULT arrayToSafeArray(JNIEnv* env, jobject array, SAFEARRAY** out, VARTYPE* vt, HeapVariants& heap, int depth);

// The object conversion: a new heap VARIANT holding the object's value; target becomes
// VT_VARIANT | VT_BYREF pointing at it. On failure nothing it made stays in `heap`.
HRESULT objectToVariantRef(JNIEnv* env, jobject obj, VARIANT* target, HeapVariants& heap, int depth)
{
    HeapVariants::Mark mark = heap.mark();
    VARIANT* inner = heap.make();
    if (!inner)
        return E_OUTOFMEMORY;
    HRESULT hr = objectToValue(env, obj, inner, heap, depth);
    if (FAILED(hr)) {
        heap.freeSince(mark);
        return hr;
    }
    V_VT(target) = VT_VARIANT | VT_BYREF;
    V_VARIANTREF(target) = inner;
    return S_OK;
}

// The int field IDispatch of any object (a Dispatch, or anything shaped like one).
HRESULT dispatchField(JNIEnv* env, jobject obj, IDispatch** out)
{
    jfieldID field = objectFieldID(env, obj, "IDispatch", "I");
    if (!field)
        return E_FAIL;
    *out = reinterpret_cast<IDispatch*>(static_cast<INT_PTR>(env->GetIntField(obj, field)));
    return S_OK;
}

// Element 0 of a reference array that must hold at least one element; E_INVALIDARG otherwise.
HRESULT firstElement(JNIEnv* env, jobject array, jobject* out)
{
    *out = nullptr;
    if (!array || !isInstanceOf(env, array, "[Ljava/lang/Object;") ||
        env->GetArrayLength(static_cast<jarray>(array)) < 1)
        return E_INVALIDARG;
    *out = env->GetObjectArrayElement(static_cast<jobjectArray>(array), 0);
    return clearPending(env) ? E_INVALIDARG : S_OK;
}

// A primitive array of the given class with at least one element.
bool isPrimitiveArray(JNIEnv* env, jobject array, const char* cls)
{
    return array && isInstanceOf(env, array, cls) && env->GetArrayLength(static_cast<jarray>(array)) >= 1;
}

// ---------------------------------------------------------------------------------------
// SAFEARRAY descriptors and rows

using AllocDescriptorEx = HRESULT(WINAPI*)(VARTYPE, UINT, SAFEARRAY**);

struct ElementLayout {
    ULONG size;
    USHORT features;
};

bool elementLayout(VARTYPE vt, ElementLayout* out)
{
    switch (vt) {
    case VT_UI1: *out = {1, 0}; return true;
    case VT_I2: case VT_BOOL: *out = {2, 0}; return true;
    case VT_I4: case VT_R4: case VT_ERROR: case VT_UI4: *out = {4, 0}; return true;
    case VT_R8: case VT_CY: case VT_DATE: *out = {8, 0}; return true;
    case VT_BSTR: *out = {4, FADF_BSTR}; return true;
    case VT_DISPATCH: *out = {4, FADF_DISPATCH}; return true;
    case VT_VARIANT: *out = {16, FADF_VARIANT}; return true;
    case VT_DECIMAL: *out = {16, 0}; return true;
    default: return false;
    }
}

// How the elements of one Java row go into the array.
enum class Row {
    Short, Int, Float, Double, Long, Byte, Char, Boolean,   // primitives, as the table says
    Decimal,        // double[] -> VT_DECIMAL
    UnsignedInt,    // byte[] -> VT_UI4, each byte 0..255
    Date, String, Dispatch, Object
};

// Stores each element of `row` at indices[slot] = 0, 1, ...
HRESULT putRow(JNIEnv* env, SAFEARRAY* psa, LONG* indices, UINT slot, jobject row, Row kind, HeapVariants& heap,
              int depth)
{
    jsize length = env->GetArrayLength(static_cast<jarray>(row));
    HRESULT hr = S_OK;

    // Primitive rows: pinned for reading (released without copying back).
    auto forEach = [&](auto& pinned, auto convert) -> HRESULT {
        if (!pinned) {
            clearPending(env);
            return E_FAIL;
        }
        pinned.setMode(JNI_ABORT);
        for (jsize j = 0; j < length; ++j) {
            indices[slot] = j;
            auto value = convert(pinned[j]);
            HRESULT r = SafeArrayPutElement(psa, indices, &value);
            if (FAILED(r))
                return r;
        }
        return S_OK;
    };
    switch (kind) {
    case Row::Short: { hold::ShortElements p(env, static_cast<jshortArray>(row)); return forEach(p, [](jshort v) { return static_cast<SHORT>(v); }); }
    case Row::Int: { hold::IntElements p(env, static_cast<jintArray>(row)); return forEach(p, [](jint v) { return static_cast<LONG>(v); }); }
    case Row::Float: { hold::FloatElements p(env, static_cast<jfloatArray>(row)); return forEach(p, [](jfloat v) { return static_cast<FLOAT>(v); }); }
    case Row::Double: { hold::DoubleElements p(env, static_cast<jdoubleArray>(row)); return forEach(p, [](jdouble v) { return static_cast<DOUBLE>(v); }); }
    case Row::Long: { hold::LongElements p(env, static_cast<jlongArray>(row)); return forEach(p, [](jlong v) { CY c; c.int64 = v; return c; }); }
    case Row::Byte: { hold::ByteElements p(env, static_cast<jbyteArray>(row)); return forEach(p, [](jbyte v) { return static_cast<BYTE>(v); }); }
    case Row::Char: { hold::CharElements p(env, static_cast<jcharArray>(row)); return forEach(p, [](jchar v) { return static_cast<BYTE>(v & 0xFF); }); }
    case Row::Boolean: { hold::BooleanElements p(env, static_cast<jbooleanArray>(row)); return forEach(p, [](jboolean v) { return static_cast<VARIANT_BOOL>(v ? VARIANT_TRUE : VARIANT_FALSE); }); }
    case Row::UnsignedInt: { hold::ByteElements p(env, static_cast<jbyteArray>(row)); return forEach(p, [](jbyte v) { return static_cast<ULONG>(static_cast<unsigned char>(v)); }); }
    case Row::Decimal: {
        hold::DoubleElements p(env, static_cast<jdoubleArray>(row));
        if (!p) {
            clearPending(env);
            return E_FAIL;
        }
        p.setMode(JNI_ABORT);
        for (jsize j = 0; j < length && SUCCEEDED(hr); ++j) {
            indices[slot] = j;
            DECIMAL d = {};
            hr = VarDecFromR8(p[j], &d);
            if (SUCCEEDED(hr))
                hr = SafeArrayPutElement(psa, indices, &d);
        }
        return hr;
    }
    default:
        break;
    }

    // Reference rows: one element at a time.
    for (jsize j = 0; j < length && SUCCEEDED(hr); ++j) {
        indices[slot] = j;
        hold::LocalRef<jobject> el(env, env->GetObjectArrayElement(static_cast<jobjectArray>(row), j));
        if (clearPending(env))
            return E_INVALIDARG;
        switch (kind) {
        case Row::Date: {
            if (!el)
                continue;   // stays 0
            DATE date = 0;
            hr = isInstanceOf(env, el, "java/util/Date") ? JavaDateToDate(env, el, &date) : E_INVALIDARG;
            if (SUCCEEDED(hr))
                hr = SafeArrayPutElement(psa, indices, &date);
            break;
        }
        case Row::String: {
            if (!el)
                return E_INVALIDARG;
            hold::Bstr b;
            hr = JavaStringToBstr(env, static_cast<jstring>(el.get()), &b);
            if (SUCCEEDED(hr))
                hr = SafeArrayPutElement(psa, indices, b.get());   // copied by OLE
            break;
        }
        case Row::Dispatch: {
            if (!el)
                return E_INVALIDARG;
            IDispatch* p = nullptr;
            hr = dispatchField(env, el, &p);
            if (SUCCEEDED(hr))
                hr = SafeArrayPutElement(psa, indices, p);   // AddRef'ed by OLE
            break;
        }
        case Row::Object: {
            if (!el)
                continue;   // stays VT_EMPTY
            // The element points at a heap VARIANT of the call that holds the value; the
            // array keeps only the pointer (a by-reference VARIANT is copied as is).
            VARIANT ref;
            VariantInit(&ref);
            hr = objectToVariantRef(env, el, &ref, heap, depth + 1);
            if (SUCCEEDED(hr))
                hr = SafeArrayPutElement(psa, indices, &ref);
            break;
        }
        default:
            return E_UNEXPECTED;
        }
    }
    return hr;
}

// Java element letter or class (after the "[" of the class name) -> row kind and VARTYPE.
void plainRowKind(const char* element, Row* kind, VARTYPE* vt)
{
    struct Entry { const char* element; Row kind; VARTYPE vt; };
    static const Entry table[] = {
        {"B", Row::Byte, VT_UI1}, {"C", Row::Char, VT_UI1}, {"D", Row::Double, VT_R8},
        {"F", Row::Float, VT_R4}, {"I", Row::Int, VT_I4}, {"J", Row::Long, VT_CY},
        {"S", Row::Short, VT_I2}, {"Z", Row::Boolean, VT_BOOL},
        {"Ljava.lang.String;", Row::String, VT_BSTR},
    };
    for (const Entry& e : table) {
        if (std::strcmp(element, e.element) == 0) {
            *kind = e.kind;
            *vt = e.vt;
            return;
        }
    }
    // Object[] and arrays of any other class: VARIANTs, each element by its own class.
    *kind = Row::Object;
    *vt = VT_VARIANT;
}

HRESULT fillLevels(JNIEnv* env, SAFEARRAY* psa, LONG* indices, UINT dims, UINT level, jobject array,
                   Row kind, HeapVariants& heap, int depth)
{
    if (level + 1 == dims)
        return putRow(env, psa, indices, level, array, kind, heap, depth);
    jsize length = env->GetArrayLength(static_cast<jarray>(array));
    for (jsize j = 0; j < length; ++j) {
        indices[level] = j;
        hold::LocalRef<jobject> sub(env, env->GetObjectArrayElement(static_cast<jobjectArray>(array), j));
        if (clearPending(env))
            return E_INVALIDARG;
        if (!sub)
            continue;   // a missing sub-array leaves its cells zero
        HRESULT hr = fillLevels(env, psa, indices, dims, level + 1, sub, kind, heap, depth);
        if (FAILED(hr))
            return hr;
    }
    // The inner positions go back to 0 for the next sibling.
    for (UINT k = level + 1; k < dims; ++k)
        indices[k] = 0;
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// Jvariant arrays: one dimension, element type from vt

struct JvariantArrayType {
    VARTYPE vt;           // as given in the Jvariant
    VARTYPE recorded;     // recorded in the descriptor
    const char* javaClass;
    Row kind;
};

const JvariantArrayType* jvariantArrayType(VARTYPE vt)
{
    static const JvariantArrayType table[] = {
        {VT_I2, VT_I2, "[S", Row::Short},
        {VT_I4, VT_I4, "[I", Row::Int},
        {VT_INT, VT_I4, "[I", Row::Int},
        {VT_R4, VT_R4, "[F", Row::Float},
        {VT_R8, VT_R8, "[D", Row::Double},
        {VT_CY, VT_CY, "[J", Row::Long},
        {VT_DATE, VT_DATE, "[Ljava/util/Date;", Row::Date},
        {VT_BSTR, VT_BSTR, "[Ljava/lang/String;", Row::String},
        {VT_DISPATCH, VT_DISPATCH, "[Ljava/lang/Object;", Row::Dispatch},
        {VT_ERROR, VT_ERROR, "[I", Row::Int},
        {VT_BOOL, VT_BOOL, "[Z", Row::Boolean},
        {VT_VARIANT, VT_VARIANT, "[Ljava/lang/Object;", Row::Object},
        {VT_UI1, VT_UI1, "[B", Row::Byte},
        {VT_DECIMAL, VT_DECIMAL, "[D", Row::Decimal},
        {VT_UI4, VT_UI4, "[B", Row::UnsignedInt},
    };
    for (const JvariantArrayType& t : table)
        if (t.vt == vt)
            return &t;
    return nullptr;
}

// An array that is not handed on (its fill failed part-way, or what should hold it could not
// be had): the heap VARIANTs that its elements point at are freed first, then the array.
HRESULT discardArray(hold::SafeArray& psa, HeapVariants& heap, HeapVariants::Mark mark, HRESULT hr)
{
    heap.freeSince(mark);
    psa.reset();
    return hr;
}

HRESULT jvariantArrayToSafeArray(JNIEnv* env, jobject array, VARTYPE element, SAFEARRAY** out, HeapVariants& heap)
{
    *out = nullptr;
    const JvariantArrayType* type = jvariantArrayType(element);
    if (!type)
        return E_UNEXPECTED;
    if (!array || !isInstanceOf(env, array, type->javaClass))
        return E_INVALIDARG;
    LONG count = env->GetArrayLength(static_cast<jarray>(array));
    hold::SafeArray psa;
    HRESULT hr = createSafeArray(type->recorded, 1, &count, &psa);
    if (FAILED(hr))
        return hr;
    LONG index = 0;
    HeapVariants::Mark mark = heap.mark();
    hr = putRow(env, psa.get(), &index, 0, array, type->kind, heap, 0);
    if (FAILED(hr))
        return discardArray(psa, heap, mark, hr);
    *out = psa.release();
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// One Jvariant argument

// A small zeroed holder that a by-reference VARIANT points at.
template <class T>
T* newHolder()
{
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// A pinned primitive array: the VARIANT points straight at element 0.
template <class A, class E>
HRESULT pinByReference(JNIEnv* env, jobject array, const char* cls,
                       E* (JNIEnv::*get)(A, jboolean*), VARIANT* target)
{
    if (!isPrimitiveArray(env, array, cls))
        return E_INVALIDARG;
    E* elements = (env->*get)(static_cast<A>(array), nullptr);
    if (!elements) {
        clearPending(env);
        return E_FAIL;
    }
    V_BYREF(target) = elements;
    return S_OK;
}

HRESULT byReference(JNIEnv* env, VARTYPE type, jobject value, VARIANT* target, HeapVariants& heap)
{
    switch (type) {
    case VT_EMPTY:
        std::memset(target, 0, sizeof(VARIANT));
        return S_OK;
    case VT_NULL:
        // A by-reference null has nothing to point at: it goes as a plain null.
        V_VT(target) = VT_NULL;
        return S_OK;
    case VT_I2: return pinByReference<jshortArray>(env, value, "[S", &JNIEnv::GetShortArrayElements, target);
    case VT_I4: case VT_INT: case VT_ERROR:
        return pinByReference<jintArray>(env, value, "[I", &JNIEnv::GetIntArrayElements, target);
    case VT_R4: return pinByReference<jfloatArray>(env, value, "[F", &JNIEnv::GetFloatArrayElements, target);
    case VT_R8: return pinByReference<jdoubleArray>(env, value, "[D", &JNIEnv::GetDoubleArrayElements, target);
    case VT_CY: return pinByReference<jlongArray>(env, value, "[J", &JNIEnv::GetLongArrayElements, target);
    case VT_UI1: return pinByReference<jbyteArray>(env, value, "[B", &JNIEnv::GetByteArrayElements, target);
    case VT_BOOL: {
        if (!isPrimitiveArray(env, value, "[Z"))
            return E_INVALIDARG;
        jboolean z = JNI_FALSE;
        env->GetBooleanArrayRegion(static_cast<jbooleanArray>(value), 0, 1, &z);
        if (clearPending(env))
            return E_INVALIDARG;
        VARIANT_BOOL* holder = newHolder<VARIANT_BOOL>();
        if (!holder)
            return E_OUTOFMEMORY;
        *holder = z ? VARIANT_TRUE : VARIANT_FALSE;
        V_BOOLREF(target) = holder;
        return S_OK;
    }
    default:
        break;
    }

    // The rest are carried in element 0 of a reference array; a type that is none of them is
    // refused before its value is looked at.
    if (type != VT_DATE && type != VT_BSTR && type != VT_DISPATCH && type != VT_VARIANT && type != VT_USERDEFINED &&
        !(type & VT_ARRAY))
        return DISP_E_BADVARTYPE;
    jobject first = nullptr;
    HRESULT hr = firstElement(env, value, &first);
    hold::LocalRef<jobject> element(env, first);
    if (FAILED(hr))
        return hr;
    switch (type) {
    case VT_DATE: {
        if (!element || !isInstanceOf(env, element, "java/util/Date"))
            return E_INVALIDARG;
        DATE date = 0;
        hr = JavaDateToDate(env, element, &date);
        if (FAILED(hr))
            return hr;
        DATE* holder = newHolder<DATE>();
        if (!holder)
            return E_OUTOFMEMORY;
        *holder = date;
        V_DATEREF(target) = holder;
        return S_OK;
    }
    case VT_BSTR: {
        if (!element || !isInstanceOf(env, element, "java/lang/String"))
            return E_INVALIDARG;
        hold::Bstr b;
        hr = JavaStringToBstr(env, static_cast<jstring>(element.get()), &b);
        if (FAILED(hr))
            return hr;
        BSTR* holder = newHolder<BSTR>();
        if (!holder)
            return E_OUTOFMEMORY;
        *holder = b.release();
        V_BSTRREF(target) = holder;
        return S_OK;
    }
    case VT_DISPATCH: {
        if (!element) {
            // The server's object will have a Java proxy to land in.
            hold::LocalRef<jclass> cls(env, findClass(env, kDispatchClass));
            jmethodID ctor = cls ? methodID(env, cls, "<init>", "(I)V") : nullptr;
            if (!ctor)
                return E_FAIL;
            element.reset(env->NewObject(cls, ctor, static_cast<jint>(0)));
            if (clearPending(env) || !element)
                return E_OUTOFMEMORY;
            env->SetObjectArrayElement(static_cast<jobjectArray>(value), 0, element);
            if (clearPending(env))
                return E_INVALIDARG;
        }
        IDispatch* p = nullptr;
        hr = dispatchField(env, element, &p);
        if (FAILED(hr))
            return hr;
        IDispatch** holder = newHolder<IDispatch*>();
        if (!holder)
            return E_OUTOFMEMORY;
        // The holder owns a reference of its own: a server may release what it finds there
        // and store another object, and Java's reference must stay valid.
        if (p)
            p->AddRef();
        *holder = p;
        V_DISPATCHREF(target) = holder;
        return S_OK;
    }
    case VT_VARIANT:
        if (!element)
            return E_INVALIDARG;
        return objectToVariantRef(env, element, target, heap, 0);
    case VT_USERDEFINED: {
        if (!element)
            return E_INVALIDARG;
        void* record = nullptr;
        IRecordInfo* info = nullptr;
        hr = buildRecord(env, element, &record, &info);
        if (FAILED(hr))
            return hr;
        V_VT(target) = VT_RECORD | VT_BYREF;
        V_RECORD(target) = record;
        V_RECORDINFO(target) = info;
        return S_OK;
    }
    default:
        break;
    }
    if (type & VT_ARRAY) {
        if (!element)
            return E_INVALIDARG;
        HeapVariants::Mark mark = heap.mark();
        hold::SafeArray psa;
        hr = jvariantArrayToSafeArray(env, element, type & ~VT_ARRAY, &psa, heap);
        if (FAILED(hr))
            return hr;
        SAFEARRAY** holder = newHolder<SAFEARRAY*>();
        if (!holder)
            return discardArray(psa, heap, mark, E_OUTOFMEMORY);
        *holder = psa.release();
        V_ARRAYREF(target) = holder;
        return S_OK;
    }
    return DISP_E_BADVARTYPE;
}

HRESULT byValue(JNIEnv* env, jobject jv, VARTYPE type, VARIANT* target, HeapVariants& heap)
{
    const JvariantFields& f = g_jvariant;
    switch (type) {
    case VT_EMPTY:
        std::memset(target, 0, sizeof(VARIANT));
        return S_OK;
    case VT_NULL:
        return S_OK;
    case VT_I2: V_I2(target) = env->GetShortField(jv, f.shortVal); return S_OK;
    case VT_I4: case VT_INT: V_I4(target) = env->GetIntField(jv, f.intVal); return S_OK;
    case VT_R4: V_R4(target) = env->GetFloatField(jv, f.floatVal); return S_OK;
    case VT_R8: V_R8(target) = env->GetDoubleField(jv, f.doubleVal); return S_OK;
    case VT_CY: V_CY(target).int64 = env->GetLongField(jv, f.longVal); return S_OK;
    case VT_ERROR: V_ERROR(target) = DISP_E_PARAMNOTFOUND; return S_OK;
    case VT_BOOL: V_BOOL(target) = env->GetBooleanField(jv, f.booleanVal) ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;
    case VT_UI1: V_UI1(target) = static_cast<BYTE>(env->GetByteField(jv, f.byteVal)); return S_OK;
    default:
        break;
    }

    // The reference types: the value is ObjectVal, which must be there.
    hold::LocalRef<jobject> value(env, env->GetObjectField(jv, f.ObjectVal));
    if (type == VT_DATE || type == VT_BSTR || type == VT_DISPATCH || type == VT_VARIANT ||
        type == VT_USERDEFINED || (type & VT_ARRAY)) {
        if (!value)
            return E_INVALIDARG;
    }
    switch (type) {
    case VT_DATE:
        if (!isInstanceOf(env, value, "java/util/Date"))
            return E_INVALIDARG;
        return JavaDateToDate(env, value, &V_DATE(target));
    case VT_BSTR:
        if (!isInstanceOf(env, value, "java/lang/String"))
            return E_INVALIDARG;
        return JavaStringToBstr(env, static_cast<jstring>(value.get()), &V_BSTR(target));
    case VT_DISPATCH:
        // Borrowed from Java for the call.
        return dispatchField(env, value, &V_DISPATCH(target));
    case VT_VARIANT:
        return objectToVariantRef(env, value, target, heap, 0);
    case VT_USERDEFINED: {
        // A record by value: built as for by reference, sent as VT_RECORD.
        void* record = nullptr;
        IRecordInfo* info = nullptr;
        HRESULT hr = buildRecord(env, value, &record, &info);
        if (FAILED(hr))
            return hr;
        V_VT(target) = VT_RECORD;
        V_RECORD(target) = record;
        V_RECORDINFO(target) = info;
        return S_OK;
    }
    default:
        break;
    }
    if (type & VT_ARRAY)
        return jvariantArrayToSafeArray(env, value, type & ~VT_ARRAY, &V_ARRAY(target), heap);
    return DISP_E_BADVARTYPE;
}

HRESULT convertArgument(JNIEnv* env, jobject jv, VARIANT* target, HeapVariants& heap)
{
    jlong vt64 = env->GetLongField(jv, g_jvariant.vt);
    VARTYPE vt = static_cast<VARTYPE>(vt64 & 0xFFFF);
    if (vt64 >> 16)
        return (vt & VT_ARRAY) ? E_UNEXPECTED : DISP_E_BADVARTYPE;
    // Only VT_ARRAY and VT_BYREF may accompany a base type; with VT_ARRAY, other bits make an
    // element type that no array has.
    if (vt & ~(VT_ARRAY | VT_BYREF | kTypeMask))
        return (vt & VT_ARRAY) ? E_UNEXPECTED : DISP_E_BADVARTYPE;
    V_VT(target) = vt;
    VARTYPE type = vt & ~VT_BYREF;
    if (!(vt & VT_BYREF))
        return byValue(env, jv, type, target, heap);
    hold::LocalRef<jobject> value(env, env->GetObjectField(jv, g_jvariant.ObjectVal));
    return byReference(env, type, value, target, heap);
}

HRESULT arrayToSafeArray(JNIEnv* env, jobject array, SAFEARRAY** out, VARTYPE* vt, HeapVariants& heap, int depth)
{
    *out = nullptr;
    if (depth > kMaxNesting)
        return E_INVALIDARG;
    char name[512];
    if (!javaClassName(env, array, name, sizeof name))
        return E_FAIL;
    UINT dims = 0;
    while (name[dims] == '[')
        ++dims;
    if (dims == 0)
        return E_INVALIDARG;
    Row kind;
    VARTYPE elementVt;
    plainRowKind(name + dims, &kind, &elementVt);
    // A frame of its own: each level holds a reference or two while it walks its sub-arrays,
    // and nested object arrays come back here.
    hold::LocalFrame frame(env, static_cast<jint>(2 * dims + 8));
    if (!frame) {
        clearPending(env);
        return E_OUTOFMEMORY;
    }

    hold::Malloc<LONG> counts(static_cast<LONG*>(std::calloc(dims, sizeof(LONG))));
    hold::Malloc<LONG> indices(static_cast<LONG*>(std::calloc(dims, sizeof(LONG))));
    if (!counts || !indices)
        return E_OUTOFMEMORY;
    // Each level's length is that of its first array; an empty level leaves the deeper
    // ones empty too (there is no first array to measure).
    {
        hold::LocalRef<jobject> level(env);
        jobject current = array;
        for (UINT k = 0; k < dims; ++k) {
            counts[k] = env->GetArrayLength(static_cast<jarray>(current));
            if (k + 1 == dims || counts[k] == 0)
                break;
            jobject next = env->GetObjectArrayElement(static_cast<jobjectArray>(current), 0);
            if (clearPending(env) || !next)
                return E_INVALIDARG;
            level.reset(next);
            current = next;
        }
    }
    hold::SafeArray psa;
    HRESULT hr = createSafeArray(elementVt, dims, counts.get(), &psa);
    if (FAILED(hr))
        return hr;
    bool empty = false;
    for (UINT k = 0; k < dims; ++k)
        empty = empty || counts[k] == 0;
    if (!empty) {
        HeapVariants::Mark mark = heap.mark();
        hr = fillLevels(env, psa.get(), indices.get(), dims, 0, array, kind, heap, depth);
        if (FAILED(hr))
            return discardArray(psa, heap, mark, hr);
    }
    *vt = VT_ARRAY | elementVt;
    *out = psa.release();
    return S_OK;
}

HRESULT objectToValue(JNIEnv* env, jobject obj, VARIANT* out, HeapVariants& heap, int depth)
{
    VariantInit(out);
    if (!obj)
        return S_OK;
    if (isInstanceOf(env, obj, "java/lang/String")) {
        BSTR b = nullptr;
        if (FAILED(JavaStringToBstr(env, static_cast<jstring>(obj), &b)))
            return E_OUTOFMEMORY;
        V_VT(out) = VT_BSTR;
        V_BSTR(out) = b;
        return S_OK;
    }
    // The boxed types, tested in this order, each through its accessor.
    struct Boxed { const char* cls; const char* accessor; const char* sig; VARTYPE vt; };
    static const Boxed boxes[] = {
        {"java/lang/Short", "shortValue", "()S", VT_I2},
        {"java/lang/Integer", "intValue", "()I", VT_I4},
        {"java/lang/Float", "floatValue", "()F", VT_R4},
        {"java/lang/Double", "doubleValue", "()D", VT_R8},
        {"java/lang/Long", "longValue", "()J", VT_CY},       // the currency's 64-bit integer as is
        {"java/lang/Boolean", "booleanValue", "()Z", VT_BOOL},
        {"java/lang/Byte", "byteValue", "()B", VT_UI1},
    };
    for (const Boxed& b : boxes) {
        if (!isInstanceOf(env, obj, b.cls))
            continue;
        hold::LocalRef<jclass> cls(env, env->GetObjectClass(obj));
        jmethodID m = cls ? methodID(env, cls, b.accessor, b.sig) : nullptr;
        if (!m)
            return E_FAIL;
        VARIANT v;
        VariantInit(&v);
        switch (b.vt) {
        case VT_I2: V_I2(&v) = env->CallShortMethod(obj, m); break;
        case VT_I4: V_I4(&v) = env->CallIntMethod(obj, m); break;
        case VT_R4: V_R4(&v) = env->CallFloatMethod(obj, m); break;
        case VT_R8: V_R8(&v) = env->CallDoubleMethod(obj, m); break;
        case VT_CY: V_CY(&v).int64 = env->CallLongMethod(obj, m); break;
        case VT_BOOL: V_BOOL(&v) = env->CallBooleanMethod(obj, m) ? VARIANT_TRUE : VARIANT_FALSE; break;
        default: V_UI1(&v) = static_cast<BYTE>(env->CallByteMethod(obj, m)); break;
        }
        if (clearPending(env))
            return E_FAIL;
        V_VT(&v) = b.vt;
        *out = v;
        return S_OK;
    }
    HRESULT hr;
    char name[512];
    if (!javaClassName(env, obj, name, sizeof name))
        return E_FAIL;
    // Only java.util.Date itself: subclasses go the IDispatch-field way.
    if (lstrcmpiA(name, "java.util.Date") == 0) {
        DATE date = 0;
        if (FAILED(hr = JavaDateToDate(env, obj, &date)))
            return hr;
        V_VT(out) = VT_DATE;
        V_DATE(out) = date;
        return S_OK;
    }
    if (std::strchr(name, '[')) {
        SAFEARRAY* psa = nullptr;
        VARTYPE vt = VT_EMPTY;
        if (FAILED(hr = arrayToSafeArray(env, obj, &psa, &vt, heap, depth)))
            return hr;
        V_VT(out) = vt;
        V_ARRAY(out) = psa;
        return S_OK;
    }
    jfieldID field = objectFieldID(env, obj, "IDispatch", "I");
    if (!field)
        return S_OK;   // nothing it could stand for: sent as VT_EMPTY
    IDispatch* p = reinterpret_cast<IDispatch*>(static_cast<INT_PTR>(env->GetIntField(obj, field)));
    // The VARIANT owns what it holds, so it takes a reference of its own.
    if (p)
        p->AddRef();
    V_VT(out) = VT_DISPATCH;
    V_DISPATCH(out) = p;
    return S_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Exported conversions

HRESULT JVariant2OleVariant(jobjectArray args, VARIANT* block, int n, JNIEnv* env, jobject /*self*/,
                            HeapVariants& heap)
{
    if (!g_jvariant.ready)
        return E_FAIL;
    HRESULT hr = S_OK;
    int done = 0;   // block elements converted
    for (int i = n - 1; i >= 0; --i) {
        VARIANT* target = block + (n - 1 - i);
        VariantInit(target);
        hold::LocalRef<jobject> jv(env, env->GetObjectArrayElement(args, i));
        if (clearPending(env)) {
            hr = E_INVALIDARG;
            break;
        }
        if (!jv) {
            // An omitted optional argument.
            V_VT(target) = VT_ERROR;
            V_ERROR(target) = DISP_E_PARAMNOTFOUND;
            ++done;
            continue;
        }
        hr = convertArgument(env, jv, target, heap);
        if (FAILED(hr)) {
            clearPending(env);
            std::memset(target, 0, sizeof(VARIANT));   // what it took is released already
            break;
        }
        ++done;
    }
    if (FAILED(hr))
        discardArguments(args, block, n, done, env, heap);
    return hr;
}

HRESULT createSafeArray(VARTYPE elementVt, UINT dims, const LONG* counts, SAFEARRAY** out)
{
    *out = nullptr;
    ElementLayout layout;
    if (!elementLayout(elementVt, &layout))
        return E_UNEXPECTED;
    SAFEARRAY* psa = nullptr;
    // The Ex form records the element type itself; older systems lack it.
    auto allocEx = sys::optionalFunction<AllocDescriptorEx>("oleaut32.dll", "SafeArrayAllocDescriptorEx");
    HRESULT hr;
    if (allocEx) {
        hr = allocEx(elementVt, dims, &psa);
        if (FAILED(hr))
            return hr;
        // The Ex form records the type (or the interface) but not how elements are copied.
        psa->fFeatures |= layout.features;
        psa->cbElements = layout.size;
    } else {
        hr = SafeArrayAllocDescriptor(dims, &psa);
        if (FAILED(hr))
            return hr;
        psa->cbElements = layout.size;
        psa->fFeatures = FADF_HAVEVARTYPE | layout.features;
        reinterpret_cast<DWORD*>(psa)[-1] = elementVt;
    }
    // The left-most dimension is the descriptor's last bound entry.
    for (UINT k = 0; k < dims; ++k) {
        psa->rgsabound[dims - 1 - k].cElements = static_cast<ULONG>(counts[k]);
        psa->rgsabound[dims - 1 - k].lLbound = 0;
    }
    hr = SafeArrayAllocData(psa);
    if (FAILED(hr)) {
        SafeArrayDestroyDescriptor(psa);
        return hr;
    }
    *out = psa;
    return S_OK;
}

HRESULT JavaArrayToSafeArray(JNIEnv* env, jobject array, SAFEARRAY** out, VARTYPE* vt, HeapVariants& heap)
{
    return arrayToSafeArray(env, array, out, vt, heap, 0);
}

HRESULT JavaDateToDate(JNIEnv* env, jobject date, DATE* out)
{
    hold::LocalRef<jclass> cls(env, env->GetObjectClass(date));
    jmethodID getTime = cls ? methodID(env, cls, "getTime", "()J") : nullptr;
    if (!getTime)
        return E_FAIL;
    jlong ms = env->CallLongMethod(date, getTime);
    if (clearPending(env))
        return E_FAIL;
    return JavaTimeToDate(static_cast<double>(ms), out);
}

HRESULT JavaObjectToValue(JNIEnv* env, jobject obj, VARIANT* out, HeapVariants& heap)
{
    return objectToValue(env, obj, out, heap, 0);
}

} // namespace vlt
