#include "VarTypes.h"

#include "BridgeCommon.h"
#include "Conversions.h"
#include "JavaKinds.h"
#include "OleDate.h"

#include <holders/JniHolders.h>
#include <jni/JniCache.h>
#include <jni/JniHandles.h>
#include <jni/JniLookup.h>

#include <cstdlib>
#include <cstring>

namespace vlt {

void freeHeapVariant(VARIANT* v)
{
    VariantClear(v);
    std::free(v);
}

void releaseInterface(IUnknown* p)
{
    p->Release();
}

VARIANT* makeHeapVariant(HeapVariants& heap)
{
    VARIANT* v = static_cast<VARIANT*>(std::calloc(1, sizeof(VARIANT)));
    return v && heap.add(v) ? v : nullptr;
}

namespace {

// Storage is read and written byte-wise: a holder or a pinned Java array need not be aligned
// for the value's type.
template <class T>
T load(const void* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store(void* p, const T& v)
{
    std::memcpy(p, &v, sizeof v);
}

const jchar kNoChars[1] = {0};

// new cls(value) through its one-value constructor; E_FAIL without the class or constructor.
HRESULT newObject(JNIEnv* env, jclass cls, jmethodID ctor, const jvalue& value, jobject* out)
{
    *out = nullptr;
    if (!ctor) {
        jni::clearPending(env);
        return E_FAIL;
    }
    *out = env->NewObjectA(cls, ctor, &value);
    if (jni::clearPending(env) || !*out) {
        if (*out)
            env->DeleteLocalRef(*out);
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// java.util.Date's constructor from milliseconds and its setTime, each found once.
struct DateMethod {
    jmethodID method;
};
bool resolveDateInit(JNIEnv* env, jclass cls, DateMethod& m)
{
    m.method = jni::methodID(env, cls, "<init>", "(J)V");
    return m.method != nullptr;
}
bool resolveSetTime(JNIEnv* env, jclass cls, DateMethod& m)
{
    m.method = jni::methodID(env, cls, "setTime", "(J)V");
    return m.method != nullptr;
}
jni::NamedClassCache<DateMethod> g_dateInit("java/util/Date", resolveDateInit);
jni::NamedClassCache<DateMethod> g_setTime("java/util/Date", resolveSetTime);

// --- Numbers: the Java value of the same size, or a wider or signed one

HRESULT toShort(Conversion&, const void* value, jvalue* out) { out->s = load<SHORT>(value); return S_OK; }
HRESULT fromShort(Conversion&, const jvalue& in, void* value) { store<SHORT>(value, in.s); return S_OK; }
HRESULT toLong(Conversion&, const void* value, jvalue* out) { out->i = load<LONG>(value); return S_OK; }
HRESULT fromLong(Conversion&, const jvalue& in, void* value) { store<LONG>(value, in.i); return S_OK; }
HRESULT toFloat(Conversion&, const void* value, jvalue* out) { out->f = load<FLOAT>(value); return S_OK; }
HRESULT fromFloat(Conversion&, const jvalue& in, void* value) { store<FLOAT>(value, in.f); return S_OK; }
HRESULT toDouble(Conversion&, const void* value, jvalue* out) { out->d = load<DOUBLE>(value); return S_OK; }
HRESULT fromDouble(Conversion&, const jvalue& in, void* value) { store<DOUBLE>(value, in.d); return S_OK; }
// The currency's 64-bit integer as it is (not scaled by 10 000).
HRESULT toCurrency(Conversion&, const void* value, jvalue* out) { out->j = load<LONGLONG>(value); return S_OK; }
HRESULT fromCurrency(Conversion&, const jvalue& in, void* value) { store<LONGLONG>(value, in.j); return S_OK; }
HRESULT toBool(Conversion&, const void* value, jvalue* out)
{
    out->z = load<VARIANT_BOOL>(value) != 0 ? JNI_TRUE : JNI_FALSE;
    return S_OK;
}
HRESULT fromBool(Conversion&, const jvalue& in, void* value)
{
    store<VARIANT_BOOL>(value, in.z ? VARIANT_TRUE : VARIANT_FALSE);
    return S_OK;
}
HRESULT toByte(Conversion&, const void* value, jvalue* out) { out->b = static_cast<jbyte>(load<BYTE>(value)); return S_OK; }
HRESULT fromByte(Conversion&, const jvalue& in, void* value) { store<BYTE>(value, static_cast<BYTE>(in.b)); return S_OK; }
// Each byte 0 to 255.
HRESULT fromUnsignedByte(Conversion&, const jvalue& in, void* value)
{
    store<ULONG>(value, static_cast<unsigned char>(in.b));
    return S_OK;
}
HRESULT toDecimal(Conversion&, const void* value, jvalue* out)
{
    DECIMAL d = load<DECIMAL>(value);
    return VarR8FromDec(&d, &out->d);
}
HRESULT fromDecimal(Conversion&, const jvalue& in, void* value)
{
    DECIMAL d = {};
    HRESULT hr = VarDecFromR8(in.d, &d);
    if (SUCCEEDED(hr))
        store(value, d);
    return hr;
}

// --- Dates: java.util.Date objects

HRESULT toDate(Conversion& cx, const void* value, jvalue* out)
{
    long long ms = 0;
    HRESULT hr = dateToJavaTime(load<DATE>(value), &ms);
    if (FAILED(hr))
        return hr;
    jvalue time;
    time.j = ms;
    const jni::Resolved<DateMethod>* date = g_dateInit.get(cx.env);
    return newObject(cx.env, date ? date->cls : nullptr, date ? date->members.method : nullptr, time, &out->l);
}

// Null is the date 0 (an element left as it is).
HRESULT fromDate(Conversion& cx, const jvalue& in, void* value)
{
    DATE date = 0;
    if (in.l) {
        if (!isInstanceOf(cx.env, in.l, "java/util/Date"))
            return E_INVALIDARG;
        HRESULT hr = javaDateToDate(cx.env, in.l, &date);
        if (FAILED(hr))
            return hr;
    }
    store(value, date);
    return S_OK;
}

// setTime on the Date in element 0: Java keeps its own Date object.
HRESULT writeDate(Conversion& cx, jobject carrier, const void* value)
{
    JNIEnv* env = cx.env;
    hold::LocalRef<jobject> first(env, env->GetObjectArrayElement(static_cast<jobjectArray>(carrier), 0));
    if (jni::clearPending(env) || !first || !isInstanceOf(env, first, "java/util/Date"))
        return E_FAIL;
    // Date's own method: a subclass's override is what the call reaches all the same.
    const jni::Resolved<DateMethod>* date = g_setTime.get(env);
    if (!date) {
        jni::clearPending(env);
        return E_FAIL;
    }
    jmethodID setTime = date->members.method;
    long long ms = 0;
    HRESULT hr = dateToJavaTime(load<DATE>(value), &ms);
    if (FAILED(hr))
        return hr;
    env->CallVoidMethod(first, setTime, static_cast<jlong>(ms));
    return jni::clearPending(env) ? E_INVALIDARG : S_OK;
}

// --- Strings: a BSTR of exactly the Java string's units

HRESULT toString(Conversion& cx, const void* value, jvalue* out)
{
    // A null BSTR is the empty string.
    BSTR b = load<BSTR>(value);
    out->l = cx.env->NewString(b ? reinterpret_cast<const jchar*>(b) : kNoChars,
                               b ? static_cast<jsize>(SysStringLen(b)) : 0);
    if (!out->l) {
        jni::clearPending(cx.env);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT fromString(Conversion& cx, const jvalue& in, void* value)
{
    jclass string = in.l ? jni::stringClass(cx.env) : nullptr;
    if (!string) {
        jni::clearPending(cx.env);
        return E_INVALIDARG;
    }
    if (!cx.env->IsInstanceOf(in.l, string))
        return E_INVALIDARG;
    BSTR b = nullptr;
    HRESULT hr = JavaStringToBstr(cx.env, static_cast<jstring>(in.l), &b, TextKind::Data);
    if (SUCCEEDED(hr))
        store(value, b);
    return hr;
}

void releaseString(void* value)
{
    SysFreeString(load<BSTR>(value));
    store<BSTR>(value, nullptr);
}

// --- Interfaces: Java carries the pointer in an int

HRESULT toInterface(Conversion& cx, const void* value, jvalue* out)
{
    IUnknown* p = load<IUnknown*>(value);
    if (p) {
        p->AddRef();
        if (!cx.handoff->add(p))
            return E_OUTOFMEMORY;
    }
    out->i = jni::toJint(p);
    return S_OK;
}

// The int field IDispatch of any object (a Dispatch, or anything shaped like one).
HRESULT fromInterface(Conversion& cx, const jvalue& in, void* value)
{
    if (!in.l)
        return E_INVALIDARG;
    jfieldID field = dispatchField(cx.env, in.l);
    if (!field) {
        jni::clearPending(cx.env);
        return E_FAIL;
    }
    store(value, jni::toHandle<IDispatch*>(cx.env->GetIntField(in.l, field)));
    return S_OK;
}

void ownInterface(void* value)
{
    if (IUnknown* p = load<IUnknown*>(value))
        p->AddRef();
}

void releaseInterfaceValue(void* value)
{
    if (IUnknown* p = load<IUnknown*>(value))
        p->Release();
    store<IUnknown*>(value, nullptr);
}

// --- VARIANTs: any Java object by its class

HRESULT toVariant(Conversion& cx, const void* value, jvalue* out)
{
    return variantElementToObject(cx, static_cast<const VARIANT*>(value), &out->l);
}

// Null stays VT_EMPTY.
HRESULT fromVariant(Conversion& cx, const jvalue& in, void* value)
{
    VARIANT* v = static_cast<VARIANT*>(value);
    VariantInit(v);
    return in.l ? objectToVariantRef(cx, in.l, v) : S_OK;
}

void releaseVariant(void* value)
{
    VariantClear(static_cast<VARIANT*>(value));
}

HRESULT writeVariant(Conversion& cx, jobject carrier, const void* value)
{
    const VARIANT* v = static_cast<const VARIANT*>(value);
    if (V_VT(v) != (VT_VARIANT | VT_BYREF) || !V_VARIANTREF(v))
        return S_OK;
    return writeBackVariant(cx, carrier, V_VARIANTREF(v));
}

// --- Records: the record and its IRecordInfo, as a VARIANT keeps them

struct RecordValue {
    void* record;
    IRecordInfo* info;
};

HRESULT fromRecord(Conversion& cx, const jvalue& in, void* value)
{
    if (!in.l)
        return E_INVALIDARG;
    RecordValue r = {};
    HRESULT hr = buildRecord(cx.env, in.l, &r.record, &r.info);
    if (SUCCEEDED(hr))
        store(value, r);
    return hr;
}

void releaseRecord(void* value)
{
    RecordValue r = load<RecordValue>(value);
    if (r.info) {
        r.info->RecordDestroy(r.record);
        r.info->Release();
    }
    store(value, RecordValue{});
}

// --- Write-back into a carrier

// A primitive value into element 0 of its primitive array.
template <HRESULT (*ToJava)(Conversion&, const void*, jvalue*), char Letter>
HRESULT writePrimitive(Conversion& cx, jobject carrier, const void* value)
{
    jvalue v;
    HRESULT hr = ToJava(cx, value, &v);
    if (FAILED(hr))
        return hr;
    setRegion(cx.env, static_cast<jarray>(carrier), Letter, 0, v);
    return jni::clearPending(cx.env) ? E_INVALIDARG : S_OK;
}

// A new Java object into element 0.
template <HRESULT (*ToJava)(Conversion&, const void*, jvalue*)>
HRESULT writeObject(Conversion& cx, jobject carrier, const void* value)
{
    jvalue v;
    HRESULT hr = ToJava(cx, value, &v);
    if (FAILED(hr))
        return hr;
    hold::LocalRef<jobject> object(cx.env, v.l);
    return storeFirst(cx.env, carrier, object);
}

constexpr unsigned kEveryUse = kArgument | kResult | kObjectElement;

// Pinned values are written back when their pin is released (mode 0).
constexpr VarType kTypes[] = {
    {.vt = VT_EMPTY, .byRef = ByRef::Plain, .uses = kEveryUse | kEventArgument},
    {.vt = VT_NULL, .byRef = ByRef::Plain, .uses = kEveryUse | kEventArgument},
    {.vt = VT_I2, .javaType = 'S', .fromType = 'S', .arrayClass = "[S", .size = 2, .byRef = ByRef::Pinned,
     .uses = kEveryUse | kJavaLayout | kRecordField | kNatural | kEventArgument, .toJava = toShort, .fromJava = fromShort},
    {.vt = VT_I4, .javaType = 'I', .fromType = 'I', .arrayClass = "[I", .size = 4, .byRef = ByRef::Pinned,
     .uses = kEveryUse | kJavaLayout | kRecordField | kNatural | kEventArgument, .toJava = toLong, .fromJava = fromLong},
    {.vt = VT_R4, .javaType = 'F', .fromType = 'F', .arrayClass = "[F", .size = 4, .byRef = ByRef::Pinned,
     .uses = kEveryUse | kJavaLayout | kNatural | kEventArgument, .toJava = toFloat, .fromJava = fromFloat},
    {.vt = VT_R8, .javaType = 'D', .fromType = 'D', .arrayClass = "[D", .size = 8, .byRef = ByRef::Pinned,
     .uses = kEveryUse | kJavaLayout | kRecordField | kNatural | kEventArgument, .toJava = toDouble, .fromJava = fromDouble},
    {.vt = VT_CY, .javaType = 'J', .fromType = 'J', .arrayClass = "[J", .size = 8, .byRef = ByRef::Pinned,
     .uses = kEveryUse | kJavaLayout | kRecordField | kNatural | kEventArgument, .toJava = toCurrency, .fromJava = fromCurrency},
    // Inside an Object[] a date is the DATE value itself (days since 1899-12-30), as the bridge
    // has always given it.
    {.vt = VT_DATE, .javaType = 'L', .fromType = 'L', .javaClass = "java/util/Date", .arrayClass = "[Ljava/util/Date;",
     .size = 8, .byRef = ByRef::Holder, .uses = kEveryUse | kRawInObjects | kRecordField | kEventArgument,
     .toJava = toDate, .fromJava = fromDate, .writeBack = writeDate},
    {.vt = VT_BSTR, .javaType = 'L', .fromType = 'L', .javaClass = "java/lang/String", .arrayClass = "[Ljava/lang/String;",
     .size = 4, .features = FADF_BSTR, .byRef = ByRef::Holder,
     .uses = kEveryUse | kRecordField | kNatural | kEventArgument,
     .toJava = toString, .fromJava = fromString, .release = releaseString, .writeBack = writeObject<toString>},
    // Java gets the pointer in an int; from Java it is the int field IDispatch of any object.
    // Not written back: Java keeps its own object, and the server's goes with the holder.
    // An event gets the object as its parameter's class wants it, and writes nothing back.
    {.vt = VT_DISPATCH, .javaType = 'I', .fromType = 'L', .arrayClass = "[Ljava/lang/Object;", .size = 4,
     .features = FADF_DISPATCH, .byRef = ByRef::Holder, .uses = kEveryUse | kProxyForNull | kEventArgument,
     .toJava = toInterface, .fromJava = fromInterface, .own = ownInterface, .release = releaseInterfaceValue},
    {.vt = VT_ERROR, .javaType = 'I', .fromType = 'I', .arrayClass = "[I", .size = 4, .byRef = ByRef::Pinned,
     .uses = kEveryUse | kJavaLayout | kOmitted | kEventArgument | kRawInVariantRef, .toJava = toLong, .fromJava = fromLong},
    {.vt = VT_BOOL, .javaType = 'Z', .fromType = 'Z', .arrayClass = "[Z", .size = 2, .byRef = ByRef::Holder,
     .uses = kEveryUse | kRecordField | kNatural | kEventArgument, .toJava = toBool, .fromJava = fromBool,
     .writeBack = writePrimitive<toBool, 'Z'>},
    {.vt = VT_VARIANT, .javaType = 'L', .fromType = 'L', .javaClass = "java/lang/Object",
     .arrayClass = "[Ljava/lang/Object;", .size = 16, .features = FADF_VARIANT, .byRef = ByRef::InPlace,
     .uses = kArgument, .toJava = toVariant, .fromJava = fromVariant, .release = releaseVariant,
     .writeBack = writeVariant},
    // Jvariant arrays of it are made from double[].
    {.vt = VT_DECIMAL, .javaType = 'D', .fromType = 'D', .arrayClass = "[D", .size = 16, .byRef = ByRef::Plain,
     .uses = kResult | kEventArgument, .toJava = toDecimal, .fromJava = fromDecimal},
    {.vt = VT_UI1, .javaType = 'B', .fromType = 'B', .arrayClass = "[B", .size = 1, .byRef = ByRef::Pinned,
     .uses = kEveryUse | kJavaLayout | kRecordField | kNatural | kEventArgument, .toJava = toByte, .fromJava = fromByte},
    // Only Jvariant arrays of it, made from byte[].
    {.vt = VT_UI4, .fromType = 'B', .arrayClass = "[B", .size = 4, .byRef = ByRef::Plain,
     .fromJava = fromUnsignedByte},
    {.vt = VT_INT, .javaType = 'I', .fromType = 'I', .arrayClass = "[I", .arrayVt = VT_I4, .size = 4,
     .byRef = ByRef::Pinned, .uses = kEveryUse | kJavaLayout | kRecordField | kEventArgument, .toJava = toLong, .fromJava = fromLong},
    // A Jvariant's VT_USERDEFINED: a record object, built into a record.
    {.vt = VT_RECORD, .jvariantVt = VT_USERDEFINED, .fromType = 'L', .size = 8, .byRef = ByRef::InPlace,
     .uses = kArgument | kResult, .fromJava = fromRecord, .release = releaseRecord},
};

// The rows by VARTYPE and by a Jvariant's name of it (-1: none), made when compiled: a look-up
// reads one byte instead of walking the table.
constexpr VARTYPE kIndexed = 64;   // above every type of the table
struct TypeIndex {
    signed char byVt[kIndexed];
    signed char byJvariantVt[kIndexed];
};
constexpr TypeIndex makeIndex()
{
    TypeIndex index = {};
    for (VARTYPE vt = 0; vt < kIndexed; ++vt)
        index.byVt[vt] = index.byJvariantVt[vt] = -1;
    constexpr int rows = static_cast<int>(sizeof kTypes / sizeof kTypes[0]);
    for (int i = rows - 1; i >= 0; --i) {   // the first row of a type wins
        const VarType& t = kTypes[i];
        index.byVt[t.vt] = static_cast<signed char>(i);
        index.byJvariantVt[t.jvariantVt ? t.jvariantVt : t.vt] = static_cast<signed char>(i);
    }
    return index;
}
constexpr TypeIndex kIndex = makeIndex();

} // namespace

const VarType* variantType(VARTYPE vt)
{
    int i = vt < kIndexed ? kIndex.byVt[vt] : -1;
    return i >= 0 ? &kTypes[i] : nullptr;
}

const VarType* jvariantType(VARTYPE vt)
{
    int i = vt < kIndexed ? kIndex.byJvariantVt[vt] : -1;
    return i >= 0 && (kTypes[i].uses & kArgument) ? &kTypes[i] : nullptr;
}

const VarType* naturalType(size_t index)
{
    for (const VarType& t : kTypes)
        if ((t.uses & kNatural) && index-- == 0)
            return &t;
    return nullptr;
}

void* valueOf(const VarType& type, VARIANT* v)
{
    if (type.vt == VT_DECIMAL || type.vt == VT_VARIANT)
        return v;
    return &V_BYREF(v);
}

bool javaSignature(const VarType& type, char* out, size_t capacity)
{
    if (type.javaType != 'L') {
        if (!type.javaType || capacity < 2)
            return false;
        out[0] = type.javaType;
        out[1] = '\0';
        return true;
    }
    size_t length = std::strlen(type.javaClass);
    if (length + 3 > capacity)
        return false;
    out[0] = 'L';
    std::memcpy(out + 1, type.javaClass, length);
    out[length + 1] = ';';
    out[length + 2] = '\0';
    return true;
}

void* elementArgument(const VarType& type, void* value)
{
    return (type.features & (FADF_BSTR | FADF_DISPATCH | FADF_UNKNOWN)) ? load<void*>(value) : value;
}

HRESULT newBoxed(JNIEnv* env, char letter, const jvalue& value, jobject* out)
{
    const JavaKind* kind = javaKind(letter);
    if (!kind || !kind->boxClass) {
        *out = nullptr;
        return E_UNEXPECTED;
    }
    BoxClass box = {};
    boxClass(env, letter, &box);
    return newObject(env, box.cls, box.init, value, out);
}

HRESULT toJavaObject(Conversion& cx, const VarType& type, const void* value, jobject* out)
{
    *out = nullptr;
    if (!type.toJava)
        return S_OK;
    jvalue v;
    v.j = 0;
    HRESULT hr = type.toJava(cx, value, &v);
    if (FAILED(hr))
        return hr;
    if (type.javaType == 'L') {
        *out = v.l;
        return S_OK;
    }
    return newBoxed(cx.env, type.javaType, v, out);
}

HRESULT fromJavaObject(Conversion& cx, const VarType& type, jobject obj, void* value)
{
    jvalue in;
    in.j = 0;
    if (type.fromType == 'L') {
        in.l = obj;
        return type.fromJava(cx, in, value);
    }
    jmethodID unbox = unboxMethod(cx.env, obj, type.fromType);
    if (!unbox) {
        jni::clearPending(cx.env);
        return E_FAIL;
    }
    in = callUnbox(cx.env, obj, unbox, type.fromType);
    if (jni::clearPending(cx.env))
        return E_FAIL;
    return type.fromJava(cx, in, value);
}

HRESULT storeFirst(JNIEnv* env, jobject array, jobject value)
{
    env->SetObjectArrayElement(static_cast<jobjectArray>(array), 0, value);
    return jni::clearPending(env) ? E_INVALIDARG : S_OK;
}

} // namespace vlt
