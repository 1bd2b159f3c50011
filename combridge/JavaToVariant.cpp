// Java values into VARIANTs: the Jvariant arguments of a call (what each takes recorded in the
// call's record), plain Java objects and arrays.
#include "Conversions.h"

#include "BridgeCommon.h"
#include "JavaKinds.h"
#include "OleDate.h"

#include <holders/Holders.h>
#include <holders/JniHolders.h>
#include <jni/JniCache.h>
#include <jni/JniLookup.h>
#include <win32/OptionalFunction.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vlt {

namespace {

constexpr VARTYPE kTypeMask = 0x0FFF;
// Arrays inside object arrays inside arrays...: a Java array may even hold itself.
constexpr int kMaxNesting = 32;

HRESULT objectToValue(Conversion& cx, jobject obj, VARIANT* out);
HRESULT arrayToSafeArray(Conversion& cx, jobject array, SAFEARRAY** out, VARTYPE* vt);

// An omitted optional argument.
void omit(VARIANT* target)
{
    V_VT(target) = VT_ERROR;
    V_ERROR(target) = DISP_E_PARAMNOTFOUND;
}

// Element 0 of a reference array that must hold at least one element; E_INVALIDARG otherwise.
HRESULT firstElement(JNIEnv* env, jobject array, jobject* out)
{
    *out = nullptr;
    if (!array || !isInstanceOf(env, array, "[Ljava/lang/Object;") ||
        env->GetArrayLength(static_cast<jarray>(array)) < 1)
        return E_INVALIDARG;
    *out = env->GetObjectArrayElement(static_cast<jobjectArray>(array), 0);
    return jni::clearPending(env) ? E_INVALIDARG : S_OK;
}

// A primitive array of the given class with at least one element.
bool isPrimitiveArray(JNIEnv* env, jobject array, const char* cls)
{
    return array && isInstanceOf(env, array, cls) && env->GetArrayLength(static_cast<jarray>(array)) >= 1;
}

// ---------------------------------------------------------------------------------------
// SAFEARRAY rows

using AllocDescriptorEx = HRESULT(WINAPI*)(VARTYPE, UINT, SAFEARRAY**);

// A new SAFEARRAY with data: `dims` dimensions, counts[0] the left-most, lower bounds 0, the
// element type recorded in the descriptor.
HRESULT createSafeArray(VARTYPE elementVt, UINT dims, const LONG* counts, SAFEARRAY** out)
{
    *out = nullptr;
    const VarType* type = variantType(elementVt);
    if (!type || !type->arrayClass)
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
        psa->fFeatures |= type->features;
        psa->cbElements = type->size;
    } else {
        hr = SafeArrayAllocDescriptor(dims, &psa);
        if (FAILED(hr))
            return hr;
        psa->cbElements = type->size;
        psa->fFeatures = FADF_HAVEVARTYPE | type->features;
        // The element type goes in the four bytes before the descriptor.
        DWORD recorded = elementVt;
        std::memcpy(reinterpret_cast<BYTE*>(psa) - sizeof recorded, &recorded, sizeof recorded);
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

// A primitive Java row of `length` elements into the last dimension of the SAFEARRAY at the
// outer levels' `indices`, through its data: one region copy out of the Java array, into the
// data itself where the row lies contiguous and keeps its bits, else into a buffer whose values
// are converted (or copied across the dimension's stride) into the data. False when the row
// goes element by element after all: longer than the dimension (its store fails where
// SafeArrayPutElement's does), empty, or without data or a buffer to go through.
bool putPrimitiveRow(Conversion& cx, SAFEARRAY* psa, const LONG* indices, UINT slot, jobject row, jsize length,
                     const VarType& type, char letter, HRESULT* result)
{
    UINT dims = SafeArrayGetDim(psa);
    if (type.own || type.release || !psa->pvData || psa->cbElements != type.size || slot + 1 != dims || length <= 0)
        return false;
    // Java level k is the SAFEARRAY's dimension k from the left: bound entry dims - 1 - k.
    ULONGLONG stride = 1, base = 0, rowStride = 1, count = 0;
    for (UINT k = 0; k < dims; ++k) {
        const SAFEARRAYBOUND& b = psa->rgsabound[dims - 1 - k];
        if (k < slot)
            base += static_cast<ULONGLONG>(static_cast<LONGLONG>(indices[k]) - b.lLbound) * stride;
        else if (k == slot) {
            rowStride = stride;
            count = b.cElements;
        }
        stride *= b.cElements;
    }
    if (static_cast<ULONGLONG>(length) > count || static_cast<size_t>(length) > SIZE_MAX / sizeof(jvalue))
        return false;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(psa, &data)))
        return false;
    const ULONG size = type.size;
    BYTE* first = static_cast<BYTE*>(data) + base * size;
    const ULONGLONG step = rowStride * size;
    JNIEnv* env = cx.env;
    HRESULT hr = S_OK;
    if ((type.uses & kJavaLayout) && javaSize(letter) == size && step == size) {
        getRegion(env, static_cast<jarray>(row), letter, 0, length, first);
        if (jni::clearPending(env))
            hr = E_FAIL;   // the elements cannot be had
    } else {
        hold::Malloc<BYTE> buffer(static_cast<BYTE*>(std::malloc(static_cast<size_t>(length) * javaSize(letter))));
        if (!buffer) {
            SafeArrayUnaccessData(psa);
            return false;
        }
        getRegion(env, static_cast<jarray>(row), letter, 0, length, buffer.get());
        if (jni::clearPending(env))
            hr = E_FAIL;
        for (jsize j = 0; j < length && SUCCEEDED(hr); ++j) {
            jvalue in = elementAt(letter, buffer.get(), j);
            if (letter == 'C') {
                // A char[] goes as bytes: the low 8 bits of each char.
                jchar c = in.c;
                in.j = 0;
                in.b = static_cast<jbyte>(c & 0xFF);
            }
            hr = type.fromJava(cx, in, first + j * step);
        }
    }
    SafeArrayUnaccessData(psa);
    *result = hr;
    return true;
}

// Stores each element of the Java array `row` at indices[slot] = 0, 1, ...: read as `letter`
// ('L': objects), converted by `type`.
HRESULT putRow(Conversion& cx, SAFEARRAY* psa, LONG* indices, UINT slot, jobject row, const VarType& type, char letter)
{
    JNIEnv* env = cx.env;
    jsize length = env->GetArrayLength(static_cast<jarray>(row));
    // Object elements that are arrays again are one level deeper.
    Conversion inner = cx;
    ++inner.depth;
    auto put = [&](jsize j, const jvalue& in) -> HRESULT {
        indices[slot] = j;
        VARIANT value;   // room and alignment for an element of any type
        std::memset(&value, 0, sizeof value);
        HRESULT hr = type.fromJava(inner, in, &value);
        if (FAILED(hr))
            return hr;
        if (type.own)
            type.own(&value);
        // OLE copies what it stores (strings copied, interfaces referenced).
        hr = SafeArrayPutElement(psa, indices, elementArgument(type, &value));
        if (type.release)
            type.release(&value);
        return hr;
    };

    if (letter != 'L') {
        HRESULT stored = S_OK;
        if (putPrimitiveRow(inner, psa, indices, slot, row, length, type, letter, &stored))
            return stored;
        // Pinned for reading, given back without copying back.
        ReadPin pinned(env, static_cast<jarray>(row), letter);
        if (!pinned) {
            jni::clearPending(env);
            return E_FAIL;
        }
        for (jsize j = 0; j < length; ++j) {
            jvalue in = pinned[j];
            if (letter == 'C') {
                // A char[] goes as bytes: the low 8 bits of each char.
                jchar c = in.c;
                in.j = 0;
                in.b = static_cast<jbyte>(c & 0xFF);
            }
            HRESULT hr = put(j, in);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }
    for (jsize j = 0; j < length; ++j) {
        hold::LocalRef<jobject> element(env, env->GetObjectArrayElement(static_cast<jobjectArray>(row), j));
        if (jni::clearPending(env))
            return E_INVALIDARG;
        jvalue in;
        in.l = element;
        HRESULT hr = put(j, in);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// "Ljava.lang.String;" (an element of a Java class name) names the class "java/lang/String".
bool namesClass(const char* element, const char* jniClass)
{
    if (*element++ != 'L')
        return false;
    for (; *jniClass; ++element, ++jniClass)
        if (*element != (*jniClass == '/' ? '.' : *jniClass))
            return false;
    return element[0] == ';' && element[1] == '\0';
}

// The type of a plain Java array's elements (what follows the last "[" of its class name), and
// the letter they are read as ('L': objects).
const VarType& plainElementType(const char* element, char* letter)
{
    for (size_t i = 0; const VarType* t = naturalType(i); ++i) {
        bool match = t->fromType == 'L' ? namesClass(element, t->javaClass)
                                        // A char[] goes as bytes.
                                        : element[1] == '\0' && (element[0] == t->fromType ||
                                                                 (element[0] == 'C' && t->fromType == 'B'));
        if (match) {
            *letter = t->fromType == 'L' ? 'L' : element[0];
            return *t;
        }
    }
    // Object[] and arrays of any other class: VARIANTs, each element by its own class.
    *letter = 'L';
    return *variantType(VT_VARIANT);
}

HRESULT fillLevels(Conversion& cx, SAFEARRAY* psa, LONG* indices, UINT dims, UINT level, jobject array,
                   const VarType& type, char letter)
{
    if (level + 1 == dims)
        return putRow(cx, psa, indices, level, array, type, letter);
    JNIEnv* env = cx.env;
    jsize length = env->GetArrayLength(static_cast<jarray>(array));
    for (jsize j = 0; j < length; ++j) {
        indices[level] = j;
        hold::LocalRef<jobject> sub(env, env->GetObjectArrayElement(static_cast<jobjectArray>(array), j));
        if (jni::clearPending(env))
            return E_INVALIDARG;
        if (!sub)
            continue;   // a missing sub-array leaves its cells zero
        HRESULT hr = fillLevels(cx, psa, indices, dims, level + 1, sub, type, letter);
        if (FAILED(hr))
            return hr;
    }
    // The inner positions go back to 0 for the next sibling.
    for (UINT k = level + 1; k < dims; ++k)
        indices[k] = 0;
    return S_OK;
}

// An array that is not handed on (its fill failed part-way, or what should hold it could not
// be had): the heap VARIANTs that its elements point at are freed first, then the array.
HRESULT discardArray(hold::SafeArray& psa, HeapVariants* heap, HeapVariants::Mark mark, HRESULT hr)
{
    if (heap)
        heap->releaseSince(mark);
    psa.reset();
    return hr;
}

HeapVariants::Mark heapMark(const Conversion& cx)
{
    return cx.heap ? cx.heap->mark() : 0;
}

// A Jvariant array: one dimension, the element type from vt, the Java array of its row.
HRESULT jvariantArrayToSafeArray(Conversion& cx, jobject array, VARTYPE element, SAFEARRAY** out)
{
    *out = nullptr;
    const VarType* type = variantType(element);
    if (!type || !type->arrayClass)
        return E_UNEXPECTED;
    if (!array || !isInstanceOf(cx.env, array, type->arrayClass))
        return E_INVALIDARG;
    LONG count = cx.env->GetArrayLength(static_cast<jarray>(array));
    hold::SafeArray psa;
    HRESULT hr = createSafeArray(type->arrayVt ? type->arrayVt : type->vt, 1, &count, &psa);
    if (FAILED(hr))
        return hr;
    LONG index = 0;
    HeapVariants::Mark mark = heapMark(cx);
    hr = putRow(cx, psa.get(), &index, 0, array, *type, type->fromType);
    if (FAILED(hr))
        return discardArray(psa, cx.heap, mark, hr);
    *out = psa.release();
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// One Jvariant argument

struct ProxyInit {
    jmethodID init;
};
bool resolveProxyInit(JNIEnv* env, jclass cls, ProxyInit& p)
{
    p.init = jni::methodID(env, cls, "<init>", "(I)V");
    return p.init != nullptr;
}
jni::NamedClassCache<ProxyInit> g_dispatchProxy(kDispatchClass, resolveProxyInit);

HRESULT newDispatchProxy(JNIEnv* env, jobject carrier, hold::LocalRef<jobject>& element)
{
    // The server's object will have a Java proxy to land in.
    const jni::Resolved<ProxyInit>* proxy = g_dispatchProxy.get(env);
    if (!proxy) {
        jni::clearPending(env);
        return E_FAIL;
    }
    element.reset(env->NewObject(proxy->cls, proxy->members.init, static_cast<jint>(0)));
    if (jni::clearPending(env) || !element)
        return E_OUTOFMEMORY;
    return storeFirst(env, carrier, element);
}

HRESULT byValue(Conversion& cx, jobject jv, const VarType& type, VARIANT* target, CallRecord& record)
{
    if (type.uses & kOmitted) {
        omit(target);
        return S_OK;
    }
    if (!type.fromType) {
        // VT_EMPTY all zero; VT_NULL its type alone.
        std::memset(target, 0, sizeof(VARIANT));
        V_VT(target) = type.vt;
        return S_OK;
    }
    JNIEnv* env = cx.env;
    V_VT(target) = type.vt;
    jvalue in;
    in.j = 0;
    hold::LocalRef<jobject> value(env);
    if (type.fromType == 'L') {
        // The reference types: the value is ObjectVal, which must be there.
        value.reset(env->GetObjectField(jv, g_jvariant.ObjectVal));
        if (!value)
            return E_INVALIDARG;
        in.l = value;
    } else {
        in = getField(env, jv, g_jvariant.*(javaKind(type.fromType)->field), type.fromType);
    }
    HRESULT hr = type.fromJava(cx, in, valueOf(type, target));
    if (FAILED(hr))
        return hr;
    // What the argument holds for the call goes back after it; an interface is Java's own,
    // lent for the call.
    if (type.release && !type.own)
        record.add({&type, false, false, nullptr, *target, nullptr});
    return S_OK;
}

HRESULT byReference(Conversion& cx, jobject jv, const VarType& type, VARIANT* target, CallRecord& record)
{
    if (type.byRef == ByRef::Plain) {
        // Nothing to point at: it goes as the plain value.
        std::memset(target, 0, sizeof(VARIANT));
        V_VT(target) = type.vt;
        return S_OK;
    }
    JNIEnv* env = cx.env;
    V_VT(target) = type.vt | VT_BYREF;
    hold::LocalRef<jobject> carrier(env, env->GetObjectField(jv, g_jvariant.ObjectVal));
    HRESULT hr = S_OK;

    if (type.byRef == ByRef::Pinned) {
        char letter = type.fromType;
        if (!isPrimitiveArray(env, carrier, javaKind(letter)->arrayClass))
            return E_INVALIDARG;
        hold::GlobalRef kept(env, carrier);
        if (!kept) {
            jni::clearPending(env);
            return E_OUTOFMEMORY;
        }
        void* elements = pinElements(env, static_cast<jarray>(carrier.get()), letter);
        if (!elements) {
            jni::clearPending(env);
            return E_FAIL;
        }
        V_BYREF(target) = elements;
        record.add({&type, false, true, kept.release(), *target, nullptr});
        return S_OK;
    }

    // The rest are carried in element 0.
    hold::LocalRef<jobject> element(env);
    jvalue in;
    in.j = 0;
    if (type.fromType != 'L') {
        char letter = type.fromType;
        if (!isPrimitiveArray(env, carrier, javaKind(letter)->arrayClass))
            return E_INVALIDARG;
        getRegion(env, static_cast<jarray>(carrier.get()), letter, 0, &in);
        if (jni::clearPending(env))
            return E_INVALIDARG;
    } else {
        jobject first = nullptr;
        hr = firstElement(env, carrier, &first);
        element.reset(first);
        if (FAILED(hr))
            return hr;
        if (!element) {
            if (!(type.uses & kProxyForNull))
                return E_INVALIDARG;
            hr = newDispatchProxy(env, carrier, element);
            if (FAILED(hr))
                return hr;
        }
        in.l = element;
    }

    // The Java array the value is written back into.
    hold::GlobalRef kept(env, type.writeBack ? carrier.get() : nullptr);
    if (type.writeBack && !kept) {
        jni::clearPending(env);
        return E_OUTOFMEMORY;
    }
    if (type.byRef == ByRef::InPlace) {
        hr = type.fromJava(cx, in, valueOf(type, target));
        if (FAILED(hr))
            return hr;
    } else {
        VARIANT value;   // room and alignment for a value of any type
        std::memset(&value, 0, sizeof value);
        hr = type.fromJava(cx, in, &value);
        if (FAILED(hr))
            return hr;
        // The holder owns a reference of its own: a server may release what it finds there
        // and store another object, and Java's reference must stay valid.
        if (type.own)
            type.own(&value);
        void* holder = std::calloc(1, type.size);
        if (!holder) {
            if (type.release)
                type.release(&value);
            return E_OUTOFMEMORY;
        }
        std::memcpy(holder, &value, type.size);
        V_BYREF(target) = holder;
    }
    record.add({&type, false, true, kept.release(), *target, nullptr});
    return S_OK;
}

// VT_ARRAY | element: a Jvariant array in ObjectVal, or by reference in element 0 of an Object[].
HRESULT arrayArgument(Conversion& cx, jobject jv, VARTYPE element, bool byRef, VARIANT* target, CallRecord& record)
{
    JNIEnv* env = cx.env;
    hold::LocalRef<jobject> value(env, env->GetObjectField(jv, g_jvariant.ObjectVal));
    if (!byRef) {
        if (!value)
            return E_INVALIDARG;
        HRESULT hr = jvariantArrayToSafeArray(cx, value, element, &V_ARRAY(target));
        if (FAILED(hr))
            return hr;
        record.add({variantType(element), true, false, nullptr, *target, nullptr});
        return S_OK;
    }
    jobject first = nullptr;
    HRESULT hr = firstElement(env, value, &first);
    hold::LocalRef<jobject> array(env, first);
    if (FAILED(hr))
        return hr;
    if (!array)
        return E_INVALIDARG;
    HeapVariants::Mark mark = heapMark(cx);
    hold::SafeArray psa;
    hr = jvariantArrayToSafeArray(cx, array, element, &psa);
    if (FAILED(hr))
        return hr;
    hold::GlobalRef kept(env, value);
    SAFEARRAY** holder = kept ? static_cast<SAFEARRAY**>(std::calloc(1, sizeof(SAFEARRAY*))) : nullptr;
    if (!holder) {
        jni::clearPending(env);
        return discardArray(psa, cx.heap, mark, E_OUTOFMEMORY);
    }
    *holder = psa.release();
    V_ARRAYREF(target) = holder;
    record.add({variantType(element), true, true, kept.release(), *target, nullptr});
    return S_OK;
}

HRESULT convertArgument(Conversion& cx, jobject jv, VARIANT* target, CallRecord& record)
{
    jlong vt64 = cx.env->GetLongField(jv, g_jvariant.vt);
    VARTYPE vt = static_cast<VARTYPE>(vt64 & 0xFFFF);
    if (static_cast<unsigned long long>(vt64) >> 16)
        return (vt & VT_ARRAY) ? E_UNEXPECTED : DISP_E_BADVARTYPE;
    // Only VT_ARRAY and VT_BYREF may accompany a base type; with VT_ARRAY, other bits make an
    // element type that no array has.
    if (vt & ~(VT_ARRAY | VT_BYREF | kTypeMask))
        return (vt & VT_ARRAY) ? E_UNEXPECTED : DISP_E_BADVARTYPE;
    V_VT(target) = vt;
    bool byRef = (vt & VT_BYREF) != 0;
    VARTYPE type = vt & ~VT_BYREF;
    if (type & VT_ARRAY)
        return arrayArgument(cx, jv, type & ~VT_ARRAY, byRef, target, record);
    // A type that is none of the table's is refused before its value is looked at.
    const VarType* t = jvariantType(type);
    if (!t)
        return DISP_E_BADVARTYPE;
    return byRef ? byReference(cx, jv, *t, target, record) : byValue(cx, jv, *t, target, record);
}

// The Java class name of an array ("[[I", "[Ljava.lang.String;") and its dimensions.
HRESULT arrayClassName(Conversion& cx, jobject array, char* name, size_t capacity, UINT* dims)
{
    if (cx.depth > kMaxNesting)
        return E_INVALIDARG;
    if (!javaClassName(cx.env, array, name, capacity))
        return E_FAIL;
    *dims = 0;
    while (name[*dims] == '[')
        ++*dims;
    return *dims ? S_OK : E_INVALIDARG;
}

// A Java array of `dims` dimensions into a new SAFEARRAY of `type` elements, read as `letter`.
HRESULT buildSafeArray(Conversion& cx, jobject array, UINT dims, const VarType& type, char letter, SAFEARRAY** out)
{
    JNIEnv* env = cx.env;
    // A frame of its own: each level holds a reference or two while it walks its sub-arrays,
    // and nested object arrays come back here.
    hold::LocalFrame frame(env, static_cast<jint>(2 * dims + 8));
    if (!frame) {
        jni::clearPending(env);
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
            if (jni::clearPending(env) || !next)
                return E_INVALIDARG;
            level.reset(next);
            current = next;
        }
    }
    hold::SafeArray psa;
    HRESULT hr = createSafeArray(type.vt, dims, counts.get(), &psa);
    if (FAILED(hr))
        return hr;
    bool empty = false;
    for (UINT k = 0; k < dims; ++k)
        empty = empty || counts[k] == 0;
    if (!empty) {
        HeapVariants::Mark mark = heapMark(cx);
        hr = fillLevels(cx, psa.get(), indices.get(), dims, 0, array, type, letter);
        if (FAILED(hr))
            return discardArray(psa, cx.heap, mark, hr);
    }
    *out = psa.release();
    return S_OK;
}

HRESULT arrayToSafeArray(Conversion& cx, jobject array, SAFEARRAY** out, VARTYPE* vt)
{
    *out = nullptr;
    char name[512];
    UINT dims = 0;
    HRESULT hr = arrayClassName(cx, array, name, sizeof name, &dims);
    if (FAILED(hr))
        return hr;
    char letter = 'L';
    const VarType& type = plainElementType(name + dims, &letter);
    hr = buildSafeArray(cx, array, dims, type, letter, out);
    if (SUCCEEDED(hr))
        *vt = VT_ARRAY | type.vt;
    return hr;
}

HRESULT objectToValue(Conversion& cx, jobject obj, VARIANT* out)
{
    VariantInit(out);
    if (!obj)
        return S_OK;
    JNIEnv* env = cx.env;
    // Java's own types (String and the boxes), each into the type its values become.
    for (size_t i = 0; const VarType* t = naturalType(i); ++i) {
        const char* cls = t->fromType == 'L' ? t->javaClass : javaKind(t->fromType)->boxClass;
        if (!isInstanceOf(env, obj, cls))
            continue;
        HRESULT hr = fromJavaObject(cx, *t, obj, valueOf(*t, out));
        if (FAILED(hr))
            // Here a string whose characters cannot be had is out of memory.
            return t->fromType == 'L' ? E_OUTOFMEMORY : hr;
        V_VT(out) = t->vt;
        return S_OK;
    }
    char name[512];
    if (!javaClassName(env, obj, name, sizeof name))
        return E_FAIL;
    // Only java.util.Date itself: subclasses go the IDispatch-field way.
    if (lstrcmpiA(name, "java.util.Date") == 0) {
        const VarType& date = *variantType(VT_DATE);
        HRESULT hr = fromJavaObject(cx, date, obj, valueOf(date, out));
        if (FAILED(hr))
            return hr;
        V_VT(out) = VT_DATE;
        return S_OK;
    }
    if (std::strchr(name, '[')) {
        SAFEARRAY* psa = nullptr;
        VARTYPE vt = VT_EMPTY;
        HRESULT hr = arrayToSafeArray(cx, obj, &psa, &vt);
        if (FAILED(hr))
            return hr;
        V_VT(out) = vt;
        V_ARRAY(out) = psa;
        return S_OK;
    }
    if (!dispatchField(env, obj)) {
        jni::clearPending(env);
        return S_OK;   // nothing it could stand for: sent as VT_EMPTY
    }
    const VarType& dispatch = *variantType(VT_DISPATCH);
    void* value = valueOf(dispatch, out);
    HRESULT hr = fromJavaObject(cx, dispatch, obj, value);
    if (FAILED(hr))
        return hr;
    // The VARIANT owns what it holds, so it takes a reference of its own.
    dispatch.own(value);
    V_VT(out) = VT_DISPATCH;
    return S_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Exported conversions

HRESULT JVariant2OleVariant(jobjectArray args, VARIANT* block, int n, JNIEnv* env, jobject /*self*/,
                            CallRecord& record)
{
    if (!g_jvariant.ready)
        return E_FAIL;
    if (!record.reserve(static_cast<size_t>(n)))
        return E_OUTOFMEMORY;
    Conversion cx = {env, &record.heap(), nullptr, 0};
    HRESULT hr = S_OK;
    for (int i = n - 1; i >= 0; --i) {
        VARIANT* target = block + (n - 1 - i);
        VariantInit(target);
        hold::LocalRef<jobject> jv(env, env->GetObjectArrayElement(args, i));
        if (jni::clearPending(env)) {
            hr = E_INVALIDARG;
            break;
        }
        if (!jv) {
            omit(target);
            continue;
        }
        hr = convertArgument(cx, jv, target, record);
        if (FAILED(hr)) {
            jni::clearPending(env);
            std::memset(target, 0, sizeof(VARIANT));   // what it took is released already
            break;
        }
    }
    if (FAILED(hr))
        record.settle(false);
    return hr;
}

HRESULT objectToVariantRef(Conversion& cx, jobject obj, VARIANT* target)
{
    if (!cx.heap)
        return objectToValue(cx, obj, target);
    HeapVariants::Mark mark = cx.heap->mark();
    VARIANT* inner = makeHeapVariant(*cx.heap);
    if (!inner)
        return E_OUTOFMEMORY;
    HRESULT hr = objectToValue(cx, obj, inner);
    if (FAILED(hr)) {
        cx.heap->releaseSince(mark);
        return hr;
    }
    V_VT(target) = VT_VARIANT | VT_BYREF;
    V_VARIANTREF(target) = inner;
    return S_OK;
}

HRESULT javaArrayToSafeArray(Conversion& cx, jobject array, VARTYPE elementVt, SAFEARRAY** out)
{
    *out = nullptr;
    const VarType* type = variantType(elementVt);
    char form[300];
    // The element type's Java form, as a class name writes it ("I", "Ljava.util.Date;").
    if (!type || !type->fromJava || !type->arrayClass || !javaSignature(*type, form, sizeof form) ||
        (type->javaType == 'L') != (type->fromType == 'L'))
        return E_UNEXPECTED;
    for (char* c = form; *c; ++c)
        if (*c == '/')
            *c = '.';
    char name[512];
    UINT dims = 0;
    HRESULT hr = arrayClassName(cx, array, name, sizeof name, &dims);
    if (FAILED(hr))
        return hr;
    // VARIANTs take objects of any class, each converted by its own.
    const char* element = name + dims;
    bool fits = type->vt == VT_VARIANT ? element[0] == 'L' : std::strcmp(element, form) == 0;
    if (!fits)
        return DISP_E_TYPEMISMATCH;
    return buildSafeArray(cx, array, dims, *type, type->fromType, out);
}

namespace {

struct GetTime {
    jmethodID getTime;
};
bool resolveGetTime(JNIEnv* env, jclass cls, GetTime& g)
{
    g.getTime = jni::methodID(env, cls, "getTime", "()J");
    return g.getTime != nullptr;
}
jni::NamedClassCache<GetTime> g_getTime("java/util/Date", resolveGetTime);

} // namespace

HRESULT javaDateToDate(JNIEnv* env, jobject date, DATE* out)
{
    // Date's own method: a subclass's override is what the call reaches all the same.
    const jni::Resolved<GetTime>* dateClass = g_getTime.get(env);
    if (!dateClass) {
        jni::clearPending(env);
        return E_FAIL;
    }
    jmethodID getTime = dateClass->members.getTime;
    jlong ms = env->CallLongMethod(date, getTime);
    if (jni::clearPending(env))
        return E_FAIL;
    return javaTimeToDate(static_cast<double>(ms), out);
}

} // namespace vlt
