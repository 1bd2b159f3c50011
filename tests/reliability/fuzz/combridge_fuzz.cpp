// Fuzzes the bridge's conversion of results: a fixture automation object of this program
// answers every call with a VARIANT built from the input (every VARTYPE, by reference or not,
// SAFEARRAYs of every element type, nested through arrays of VARIANTs, and malformed
// descriptors: bounds past the index range, counts no memory could hold, no data, feature
// flags that disagree with the element type, wrong element sizes, no dimension or many),
// called through IDispatch_Invoke as Java calls it, with one by-reference VARIANT argument whose
// value the server now and then replaces the same ways. A well-formed result must arrive in Java as
// the conversion tables say; a malformed one either fails with the bridge's ComException or
// arrives in the shape its descriptor declares. Every call must leave no misuse, no pin, no
// reference, no block of the bridge and no interface reference behind.
#include "bridge.h"

#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Fuzz.h"
#include "holders/JniHolders.h"
#include "check.h"

using namespace bt;

namespace {

// ---------------------------------------------------------------------------------------
// The objects the fixture hands out (VT_DISPATCH and VT_UNKNOWN values): only counted. The
// fixture object itself is one with a member.
class Element : public IDispatch {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    LONG refs() const { return refs_; }

private:
    volatile LONG refs_ = 1;
};

Element g_element;

int pointerValue() { return static_cast<int>(reinterpret_cast<INT_PTR>(static_cast<IDispatch*>(&g_element))); }

// ---------------------------------------------------------------------------------------
// Rendering: the expected Java value is written down while the VARIANT is built, the actual
// one read from Java, in the same notation.

std::string bitsOf(const void* p, size_t n)
{
    std::string s;
    char hex[4];
    for (size_t i = n; i-- > 0;) {
        std::snprintf(hex, sizeof hex, "%02x", static_cast<const BYTE*>(p)[i]);
        s += hex;
    }
    return s;
}

// Floating-point values by their bits; a NaN as such (a signalling one turns quiet on its way
// through the floating-point unit, as it does in any JVM on this processor).
std::string realText(const void* p, size_t n)
{
    double d = 0;
    if (n == 4) { float f; std::memcpy(&f, p, 4); d = f; } else std::memcpy(&d, p, 8);
    return d != d ? "NaN" : bitsOf(p, n);
}

// A date Java can be given: one with a calendar day and a FILETIME (from 1601 on).
bool javaDate(DATE days)
{
    SYSTEMTIME st;
    FILETIME ft;
    return VariantTimeToSystemTime(days, &st) && SystemTimeToFileTime(&st, &ft);
}

std::string units(const wchar_t* s, size_t n)
{
    std::string out = "\"";
    for (size_t i = 0; i < n; ++i) out += bitsOf(&s[i], 2) + ".";
    return out + "\"";
}

// What veltaro makes of a decimal.
std::string decimalText(const DECIMAL& d, bool* ok)
{
    double v = 0;
    *ok = SUCCEEDED(VarR8FromDec(const_cast<DECIMAL*>(&d), &v));
    return realText(&v, sizeof v);
}

// A Java value in the notation.
std::string renderJava(JNIEnv* env, jobject o)
{
    if (!o) return "null";
    std::string cls = tjvm::className(o);
    jsize n = cls[0] == '[' ? env->GetArrayLength(static_cast<jarray>(o)) : 0;
    std::string s;
    auto each = [&](auto get) {
        s = cls + "{";
        for (jsize i = 0; i < n; ++i) s += (i ? "," : "") + get(i);
        s += "}";
    };
    if (cls == "[S") each([&](jsize i) { jshort v; env->GetShortArrayRegion(static_cast<jshortArray>(o), i, 1, &v); return std::to_string(v); });
    else if (cls == "[I") each([&](jsize i) { jint v; env->GetIntArrayRegion(static_cast<jintArray>(o), i, 1, &v); return std::to_string(v); });
    else if (cls == "[J") each([&](jsize i) { jlong v; env->GetLongArrayRegion(static_cast<jlongArray>(o), i, 1, &v); return std::to_string(v); });
    else if (cls == "[F") each([&](jsize i) { jfloat v; env->GetFloatArrayRegion(static_cast<jfloatArray>(o), i, 1, &v); return realText(&v, 4); });
    else if (cls == "[D") each([&](jsize i) { jdouble v; env->GetDoubleArrayRegion(static_cast<jdoubleArray>(o), i, 1, &v); return realText(&v, 8); });
    else if (cls == "[Z") each([&](jsize i) { jboolean v; env->GetBooleanArrayRegion(static_cast<jbooleanArray>(o), i, 1, &v); return std::string(v ? "true" : "false"); });
    else if (cls == "[B") each([&](jsize i) { jbyte v; env->GetByteArrayRegion(static_cast<jbyteArray>(o), i, 1, &v); return std::to_string(v); });
    else if (cls[0] == '[') each([&](jsize i) {
        jobject e = env->GetObjectArrayElement(static_cast<jobjectArray>(o), i);
        std::string r = renderJava(env, e);
        env->DeleteLocalRef(e);
        return r;
    });
    else if (cls == "java/lang/String") { std::u16string u = tjvm::utf16(o); std::wstring w(u.begin(), u.end()); s = units(w.c_str(), w.size()); }
    else if (cls == "java/util/Date") s = "Date";
    else if (cls == "java/lang/Short") s = "Short:" + std::to_string(tjvm::unbox(o).s);
    else if (cls == "java/lang/Integer") s = "Integer:" + std::to_string(tjvm::unbox(o).i);
    else if (cls == "java/lang/Long") s = "Long:" + std::to_string(tjvm::unbox(o).j);
    else if (cls == "java/lang/Float") { jfloat f = tjvm::unbox(o).f; s = "Float:" + realText(&f, 4); }
    else if (cls == "java/lang/Double") { jdouble d = tjvm::unbox(o).d; s = "Double:" + realText(&d, 8); }
    else if (cls == "java/lang/Boolean") s = std::string("Boolean:") + (tjvm::unbox(o).z ? "true" : "false");
    else if (cls == "java/lang/Byte") s = "Byte:" + std::to_string(tjvm::unbox(o).b);
    else s = "?" + cls;
    return s;
}

// The lengths of each level of a Java array, following its first element: "3x2x0".
std::string shapeOf(JNIEnv* env, jobject o)
{
    std::string s;
    hold::LocalRef<jobject> at(env, o ? env->NewLocalRef(o) : nullptr);
    while (at && tjvm::className(at.get())[0] == '[') {
        jsize n = env->GetArrayLength(static_cast<jarray>(at.get()));
        s += (s.empty() ? "" : "x") + std::to_string(n);
        if (n == 0 || tjvm::className(at.get())[1] != '[') break;
        at.reset(env->GetObjectArrayElement(static_cast<jobjectArray>(at.get()), 0));
    }
    return s;
}

// How many times an int of the Java value is the fixture element's pointer (references that
// Java now owns).
int pointersIn(JNIEnv* env, jobject o)
{
    if (!o) return 0;
    std::string cls = tjvm::className(o);
    int count = 0;
    if (cls == "[I") {
        for (jint v : tjvm::elements<jint>(o)) count += v == pointerValue();
    } else if (cls[0] == '[' && cls[1] != 'S' && cls[1] != 'J' && cls[1] != 'F' && cls[1] != 'D' && cls[1] != 'Z' && cls[1] != 'B') {
        jsize n = env->GetArrayLength(static_cast<jarray>(o));
        for (jsize i = 0; i < n; ++i) {
            jobject e = env->GetObjectArrayElement(static_cast<jobjectArray>(o), i);
            count += pointersIn(env, e);
            env->DeleteLocalRef(e);
        }
    } else if (cls == "java/lang/Integer") {
        count += tjvm::unbox(o).i == pointerValue();
    }
    return count;
}

// ---------------------------------------------------------------------------------------
// Building a VARIANT from the input.

// What Java must get: an exact rendering, "throw", or (malformed arrays) either a throw or an
// array of the shape given.
struct Expected {
    std::string render;
    bool mayThrow = false;
    std::string shape;   // with mayThrow: a success must have this shape
    bool writtenBack = false;   // the server replaced the by-reference argument: the call may fail
};

const VARTYPE kScalarTypes[] = {VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR,
                                VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL, VT_I1,
                                VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT, VT_VOID, VT_HRESULT,
                                VT_RECORD, VT_LPSTR, VT_LPWSTR, VT_FILETIME, VT_CLSID, VT_INT_PTR};
// Element types SafeArrayCreate takes.
const VARTYPE kArrayTypes[] = {VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_DISPATCH, VT_ERROR,
                               VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL, VT_I1, VT_UI1, VT_UI2, VT_UI4,
                               VT_I8, VT_UI8, VT_INT, VT_UINT};

constexpr USHORT kReleasing = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;

class Builder {
public:
    explicit Builder(const fz::Bytes& input) : r_(input) {}
    ~Builder()
    {
        for (VARIANT& v : byRefValues_) VariantClear(&v);
    }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // The call's result.
    void result(VARIANT* out, Expected* e)
    {
        uint8_t form = r_.byte();
        if (form % 4 == 0) {
            array(out, e, 0);
            return;
        }
        if (form % 4 == 1 && form >= 128) {
            byReference(out, e);
            return;
        }
        scalar(out, e, r_.byte() % (sizeof kScalarTypes / sizeof kScalarTypes[0]), Use::Result);
    }

    // Now and then the server also replaces the value of the by-reference VARIANT argument
    // (what the bridge writes back into the caller's Object[]): anything it may be, sound or
    // malformed.
    void argument(VARIANT* inner, Expected* e)
    {
        uint8_t form = r_.byte();
        if (form % 3 != 1) return;
        VariantClear(inner);
        Expected ignored;
        if (form % 2) array(inner, &ignored, 0);
        else scalar(inner, &ignored, r_.byte() % (sizeof kScalarTypes / sizeof kScalarTypes[0]), Use::Result);
        e->writtenBack = true;
    }

private:
    enum class Use { Result, Element };

    void byReference(VARIANT* out, Expected* e)
    {
        byRefValues_.emplace_back();
        VARIANT& held = byRefValues_.back();
        VariantInit(&held);
        uint8_t pick = r_.byte();
        if (pick % 8 == 0) {
            // Points at nothing.
            V_VT(out) = static_cast<VARTYPE>(VT_BYREF | VT_I4);
            V_BYREF(out) = nullptr;
            e->render = "throw";
            return;
        }
        if (pick % 8 == 2) {
            // An array by reference (a sound one: the bridge reads it through a copy).
            array(&held, e, 1);
            if (V_VT(&held) & VT_ARRAY) {
                V_VT(out) = static_cast<VARTYPE>(VT_BYREF | V_VT(&held));
                V_ARRAYREF(out) = &V_ARRAY(&held);
            } else {
                V_VT(out) = VT_EMPTY;
            }
            return;
        }
        if (pick % 8 == 1) {
            // A VARIANT that holds the value.
            byRefValues_.emplace_back();
            VARIANT& inner = byRefValues_.back();
            VariantInit(&inner);
            scalar(&inner, e, r_.byte() % (sizeof kScalarTypes / sizeof kScalarTypes[0]), Use::Result);
            V_VT(out) = VT_BYREF | VT_VARIANT;
            V_VARIANTREF(out) = &inner;
            return;
        }
        scalar(&held, e, r_.byte() % (sizeof kScalarTypes / sizeof kScalarTypes[0]), Use::Result);
        if (V_VT(&held) == VT_DECIMAL) {
            V_VT(out) = VT_BYREF | VT_DECIMAL;
            V_DECIMALREF(out) = &V_DECIMAL(&held);
        } else if (V_VT(&held) == VT_RECORD) {
            // A record by reference without its record information: nothing to copy it with.
            V_VT(out) = VT_BYREF | VT_RECORD;
            V_RECORD(out) = nullptr;
            V_RECORDINFO(out) = nullptr;
            e->render = "throw";
        } else if (V_VT(&held) == VT_VARIANT || V_VT(&held) == VT_EMPTY || V_VT(&held) == VT_NULL) {
            // Not by reference in OLE Automation.
            V_VT(out) = VT_EMPTY;
            e->render = "vt=0";
        } else {
            V_VT(out) = static_cast<VARTYPE>(VT_BYREF | V_VT(&held));
            V_BYREF(out) = &V_BYREF(&held);
        }
    }

    // A value of kScalarTypes[which]; the rendering is that of a result or of an Object[]
    // element.
    void scalar(VARIANT* out, Expected* e, size_t which, Use use)
    {
        VARTYPE vt = kScalarTypes[which];
        const bool result = use == Use::Result;
        std::string prefix = "vt=" + std::to_string(vt) + " ";
        VariantInit(out);
        uint64_t bits = r_.u64();
        switch (vt) {
        case VT_EMPTY: case VT_NULL:
            V_VT(out) = vt;
            e->render = result ? "vt=" + std::to_string(vt) : "null";
            return;
        case VT_I2: V_VT(out) = vt; V_I2(out) = static_cast<SHORT>(bits);
            e->render = result ? prefix + "S" + std::to_string(V_I2(out)) : "Short:" + std::to_string(V_I2(out)); return;
        case VT_I4: case VT_INT: case VT_ERROR: V_VT(out) = vt; V_I4(out) = static_cast<LONG>(bits);
            e->render = result ? prefix + "I" + std::to_string(V_I4(out)) : "Integer:" + std::to_string(V_I4(out)); return;
        case VT_R4: { V_VT(out) = vt; uint32_t b = static_cast<uint32_t>(bits); std::memcpy(&V_R4(out), &b, 4);
            e->render = result ? prefix + "F" + realText(&V_R4(out), 4) : "Float:" + realText(&V_R4(out), 4); return; }
        case VT_R8: V_VT(out) = vt; std::memcpy(&V_R8(out), &bits, 8);
            e->render = result ? prefix + "D" + realText(&V_R8(out), 8) : "Double:" + realText(&V_R8(out), 8); return;
        case VT_CY: V_VT(out) = vt; V_CY(out).int64 = static_cast<LONGLONG>(bits);
            e->render = result ? prefix + "J" + std::to_string(V_CY(out).int64) : "Long:" + std::to_string(V_CY(out).int64); return;
        case VT_DATE: {
            V_VT(out) = vt;
            // Mostly days a calendar has; sometimes any bits.
            double days = static_cast<double>(static_cast<int32_t>(bits) % 3000000) / 100.0;
            if ((bits >> 40) % 4 == 0) std::memcpy(&days, &bits, 8);
            V_DATE(out) = days;
            e->render = result ? (javaDate(days) ? prefix + "Date" : "throw") : "Double:" + realText(&V_DATE(out), 8);
            return;
        }
        case VT_BSTR: {
            V_VT(out) = vt;
            size_t n = (bits & 0xFF) % 40;
            if ((bits >> 8) % 9 == 0) {
                V_BSTR(out) = nullptr;
                e->render = result ? prefix + "\"\"" : "\"\"";
                return;
            }
            std::wstring text;
            for (size_t i = 0; i < n; ++i) text += static_cast<wchar_t>(r_.u16());
            V_BSTR(out) = SysAllocStringLen(text.data(), static_cast<UINT>(n));
            e->render = (result ? prefix : "") + units(text.data(), n);
            return;
        }
        case VT_DISPATCH: case VT_UNKNOWN: {
            V_VT(out) = vt;
            bool none = bits % 5 == 0;
            V_DISPATCH(out) = none ? nullptr : &g_element;
            if (!none) g_element.AddRef();
            if (vt == VT_UNKNOWN) e->render = "throw";
            else e->render = result ? prefix + "I" + std::to_string(none ? 0 : pointerValue())
                                    : "Integer:" + std::to_string(none ? 0 : pointerValue());
            return;
        }
        case VT_BOOL: V_VT(out) = vt; V_BOOL(out) = static_cast<VARIANT_BOOL>(bits % 3 == 0 ? bits : bits % 2 ? -1 : 0);
            e->render = result ? prefix + (V_BOOL(out) ? "true" : "false") : std::string("Boolean:") + (V_BOOL(out) ? "true" : "false"); return;
        case VT_UI1: V_VT(out) = vt; V_UI1(out) = static_cast<BYTE>(bits);
            e->render = result ? prefix + "B" + std::to_string(static_cast<signed char>(V_UI1(out)))
                               : "Byte:" + std::to_string(static_cast<signed char>(V_UI1(out))); return;
        case VT_DECIMAL: {
            DECIMAL d;
            d.scale = static_cast<BYTE>(bits % 4 == 0 ? bits >> 8 : (bits >> 8) % 29);
            d.sign = static_cast<BYTE>(bits % 3 == 0 ? bits >> 16 : ((bits >> 16) & 1) * DECIMAL_NEG);
            d.Hi32 = static_cast<ULONG>(bits >> 24) % 1000;
            d.Lo64 = r_.u64();
            V_DECIMAL(out) = d;
            V_VT(out) = VT_DECIMAL;
            bool ok = false;
            std::string value = decimalText(d, &ok);
            e->render = result && ok ? prefix + "D" + value : "throw";
            return;
        }
        case VT_RECORD:
            V_VT(out) = vt;
            V_RECORD(out) = nullptr;
            V_RECORDINFO(out) = nullptr;
            e->render = result ? "vt=36" : "throw";
            return;
        default:
            // Types without a Java form, their bits only (none that VariantClear would free).
            V_VT(out) = vt;
            V_I8(out) = static_cast<LONGLONG>(vt == VT_LPSTR || vt == VT_LPWSTR || vt == VT_CLSID ? 0 : bits);
            e->render = "throw";
            return;
        }
    }

    static char letterOf(VARTYPE vt)
    {
        switch (vt) {
        case VT_I2: return 'S';
        case VT_I4: case VT_INT: case VT_ERROR: case VT_DISPATCH: return 'I';
        case VT_R4: return 'F';
        case VT_R8: case VT_DECIMAL: return 'D';
        case VT_CY: return 'J';
        case VT_BOOL: return 'Z';
        case VT_UI1: return 'B';
        case VT_BSTR: return 's';
        case VT_DATE: return 'd';
        case VT_VARIANT: return 'o';
        default: return 0;
        }
    }
    static std::string arrayClass(char letter, UINT levels)
    {
        std::string s(levels, '[');
        switch (letter) {
        case 's': return s + "Ljava/lang/String;";
        case 'd': return s + "Ljava/util/Date;";
        case 'o': return s + "Ljava/lang/Object;";
        default: return s + letter;
        }
    }

    // An element of an array of `vt` at the current position, and its rendering.
    void element(VARTYPE vt, VARIANT* holder, std::string* render, int depth)
    {
        Expected e;
        if (vt == VT_VARIANT) {
            uint8_t form = r_.byte();
            if (form % 6 == 0 && depth < 3) {
                array(holder, &e, depth + 1);
                // Arrays inside an Object[] have no element form.
                *render = "throw";
                return;
            }
            scalar(holder, &e, r_.byte() % (sizeof kScalarTypes / sizeof kScalarTypes[0]), Use::Element);
            *render = e.render;
            return;
        }
        size_t which = 0;
        while (kScalarTypes[which] != vt) ++which;
        scalar(holder, &e, which, Use::Element);
        // The element's own rendering inside a primitive array.
        switch (vt) {
        case VT_I2: *render = std::to_string(V_I2(holder)); break;
        case VT_I4: case VT_INT: case VT_ERROR: *render = std::to_string(V_I4(holder)); break;
        case VT_DISPATCH: *render = std::to_string(V_DISPATCH(holder) ? pointerValue() : 0); break;
        case VT_R4: *render = realText(&V_R4(holder), 4); break;
        case VT_R8: *render = realText(&V_R8(holder), 8); break;
        case VT_CY: *render = std::to_string(V_CY(holder).int64); break;
        case VT_BOOL: *render = V_BOOL(holder) ? "true" : "false"; break;
        case VT_UI1: *render = std::to_string(static_cast<signed char>(V_UI1(holder))); break;
        case VT_BSTR: *render = e.render; break;
        case VT_DATE: *render = javaDate(V_DATE(holder)) ? "Date" : "throw"; break;
        case VT_DECIMAL: {
            bool ok = false;
            *render = decimalText(V_DECIMAL(holder), &ok);
            if (!ok) *render = "throw";
            break;
        }
        default: *render = "throw"; break;
        }
    }

    // Renders level `level` of a well-formed array from the element renderings.
    static std::string renderLevel(const std::vector<ULONG>& counts, UINT level, char letter,
                                   const std::vector<std::string>& cells, size_t& next, bool& fails)
    {
        UINT dims = static_cast<UINT>(counts.size());
        std::string s = arrayClass(letter, dims - level) + "{";
        for (ULONG i = 0; i < counts[level]; ++i) {
            if (i) s += ",";
            if (level + 1 == dims) {
                const std::string& cell = cells[next++];
                if (cell == "throw") fails = true;
                s += cell;
            } else {
                s += renderLevel(counts, level + 1, letter, cells, next, fails);
            }
        }
        return s + "}";
    }

    void array(VARIANT* out, Expected* e, int depth)
    {
        VariantInit(out);
        VARTYPE vt = kArrayTypes[r_.byte() % (sizeof kArrayTypes / sizeof kArrayTypes[0])];
        uint8_t shape = r_.byte();
        UINT dims = 1 + shape % 3;
        if (shape % 31 == 30) dims = 0;
        else if (shape % 37 == 36) dims = 1 + r_.byte() + (r_.byte() % 2) * 256;   // many, each of one
        // Arrays inside arrays are copied in (SafeArrayPutElement), which only a sound
        // descriptor survives.
        bool malformed = r_.byte() % 3 == 0 && depth == 0;
        bool many = dims > 3;
        std::vector<SAFEARRAYBOUND> bounds(dims);   // left-most first
        ULONG cells = 1;
        for (UINT d = 0; d < dims; ++d) {
            bounds[d].cElements = many ? 1 : r_.byte() % 4;
            static const LONG kLower[] = {0, 1, -1, 5, -3, 0x7FFFFFFF, static_cast<LONG>(0x80000000u), 0x7FFFFFFE};
            uint8_t l = r_.byte();
            bounds[d].lLbound = l % 2 ? kLower[(l >> 1) % 5] : kLower[(l >> 1) % 8];
            cells *= bounds[d].cElements;
        }
        if (!malformed && dims > 0) {
            wellFormed(out, e, vt, bounds, cells, depth);
            return;
        }
        malformedArray(out, e, vt, bounds);
    }

    void wellFormed(VARIANT* out, Expected* e, VARTYPE vt, std::vector<SAFEARRAYBOUND> bounds, ULONG cells, int depth)
    {
        UINT dims = static_cast<UINT>(bounds.size());
        // Bounds whose last index does not fit a LONG are no well-formed array.
        for (SAFEARRAYBOUND& b : bounds)
            if (static_cast<LONGLONG>(b.lLbound) + b.cElements > 0x7FFFFFFF) b.lLbound = 0;
        SAFEARRAY* psa = SafeArrayCreate(vt, dims, bounds.data());
        if (!psa) {
            V_VT(out) = VT_EMPTY;
            e->render = "vt=0";
            return;
        }
        // Elements in memory order (the left-most index changes fastest); the rendering walks
        // them with the right-most index fastest.
        std::vector<std::string> inOrder(cells);
        std::vector<LONG> index(dims);
        bool unsure = false;   // an element that could not be stored: only the shape is known
        for (ULONG cell = 0; cell < cells; ++cell) {
            ULONG rest = cell;
            size_t javaOrder = 0;
            for (UINT d = 0; d < dims; ++d) {
                ULONG i = rest % bounds[d].cElements;
                rest /= bounds[d].cElements;
                index[d] = bounds[d].lLbound + static_cast<LONG>(i);
            }
            for (UINT d = 0; d < dims; ++d)
                javaOrder = javaOrder * bounds[d].cElements + static_cast<ULONG>(index[d] - bounds[d].lLbound);
            VARIANT holder;
            VariantInit(&holder);
            element(vt, &holder, &inOrder[javaOrder], depth);
            void* value = vt == VT_VARIANT ? static_cast<void*>(&holder)
                          : vt == VT_DECIMAL ? static_cast<void*>(&V_DECIMAL(&holder))
                          : vt == VT_BSTR || vt == VT_DISPATCH || vt == VT_UNKNOWN ? V_BYREF(&holder)
                          : &V_BYREF(&holder);
            if (FAILED(SafeArrayPutElement(psa, index.data(), value))) unsure = true;
            VariantClear(&holder);
        }
        V_VT(out) = static_cast<VARTYPE>(VT_ARRAY | vt);
        V_ARRAY(out) = psa;
        char letter = letterOf(vt);
        std::vector<ULONG> counts;
        for (const SAFEARRAYBOUND& b : bounds) counts.push_back(b.cElements);
        size_t next = 0;
        bool fails = !letter;
        std::string rendered = letter ? renderLevel(counts, 0, letter, inOrder, next, fails) : "";
        e->render = fails ? "throw" : "vt=" + std::to_string(VT_ARRAY | vt) + " " + rendered;
        // Java has no class of more than 255 dimensions.
        if (unsure || dims > 255) {
            e->mayThrow = true;
            e->shape = shapeText(psa);
        }
    }

    // The lengths a Java form of the array has, left-most dimension outermost: "3x2".
    static std::string shapeText(const SAFEARRAY* psa)
    {
        std::string shape;
        for (UINT d = psa->cDims; d-- > 0;) {
            shape += (shape.empty() ? "" : "x") + std::to_string(psa->rgsabound[d].cElements);
            if (psa->rgsabound[d].cElements == 0) break;
        }
        return shape;
    }

    // A descriptor of the element type with its fields changed after the fact. Its data (when
    // it has any) is zero bytes, enough for every element size the descriptor may claim, so
    // that whatever the features say the elements are, they are empty ones; a count no memory
    // could hold comes only with features that release nothing.
    void malformedArray(VARIANT* out, Expected* e, VARTYPE vt, std::vector<SAFEARRAYBOUND> bounds)
    {
        UINT dims = static_cast<UINT>(bounds.size());
        SAFEARRAY* psa = nullptr;
        if (FAILED(SafeArrayAllocDescriptorEx(vt, dims ? dims : 1, &psa))) {
            V_VT(out) = VT_EMPTY;
            e->render = "vt=0";
            return;
        }
        psa->cbElements = sizeof(VARIANT);
        for (UINT d = 0; d < psa->cDims; ++d) {
            psa->rgsabound[d].cElements = dims ? bounds[dims - 1 - d].cElements : 1;
            psa->rgsabound[d].lLbound = dims ? bounds[dims - 1 - d].lLbound : 0;
        }
        uint8_t what = r_.byte();
        bool noData = what % 7 == 0;
        if (!noData && FAILED(SafeArrayAllocData(psa))) noData = true;
        psa->cDims = static_cast<USHORT>(dims);
        // The tampering.
        static const ULONG kSizes[] = {0, 1, 2, 3, 4, 8, 16, 24, 32, 0xFFFF};
        if (what % 2) psa->cbElements = kSizes[r_.byte() % 10];
        else psa->cbElements = SafeArrayGetElemsize(psa) ? psa->cbElements : 16;
        {
            VARTYPE created = VT_EMPTY;
            // The size the element type has, unless the tampering above says otherwise.
            SafeArrayGetVartype(psa, &created);
            if (!(what % 2)) {
                static const ULONG kNatural[] = {2, 4, 4, 8, 8, 8, 4, 4, 4, 2, 16, 4, 16, 1, 1, 2, 4, 8, 8, 4, 4};
                for (size_t i = 0; i < sizeof kArrayTypes / sizeof kArrayTypes[0]; ++i)
                    if (kArrayTypes[i] == created) psa->cbElements = kNatural[i];
            }
        }
        static const USHORT kFlags[] = {FADF_BSTR, FADF_UNKNOWN, FADF_DISPATCH, FADF_VARIANT, FADF_HAVEVARTYPE,
                                        FADF_HAVEIID, FADF_FIXEDSIZE};
        uint8_t flip = r_.byte();
        for (size_t i = 0; i < 7; ++i)
            if (flip & (1u << i)) psa->fFeatures ^= kFlags[i];
        bool impossible = false;
        if (dims > 0 && what % 5 == 1) {
            // A count past what any memory holds.
            static const ULONG kHuge[] = {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x40000001u, 0x10000u};
            UINT d = r_.byte() % dims;
            psa->rgsabound[d].cElements = kHuge[r_.byte() % 5];
            if (dims > 1 && r_.byte() % 2) psa->rgsabound[(d + 1) % dims].cElements = 0x10000u;
            impossible = true;
        }
        // A count that makes its data larger than what is there, only where it cannot be real.
        ULONGLONG declared = psa->cbElements ? psa->cbElements : 1;
        for (UINT d = 0; d < dims; ++d) declared *= psa->rgsabound[d].cElements;
        if (impossible && declared < (1ull << 32)) {
            // Not impossible after all: a count no larger than what was made.
            for (UINT d = 0; d < dims; ++d) psa->rgsabound[d].cElements = dims ? bounds[dims - 1 - d].cElements : 1;
            impossible = false;
        }
        if (impossible || noData) psa->fFeatures &= static_cast<USHORT>(~kReleasing);
        if (noData) psa->pvData = nullptr;

        VARTYPE holderVt = static_cast<VARTYPE>(VT_ARRAY | vt);
        if (r_.byte() % 4 == 0) holderVt = static_cast<VARTYPE>(VT_ARRAY | kArrayTypes[r_.byte() % 21]);
        V_VT(out) = holderVt;
        V_ARRAY(out) = psa;
        e->mayThrow = true;
        e->render = "throw";
        // A success has the shape the descriptor declares.
        e->shape = shapeText(psa);
    }

    fz::Reader r_;
    std::deque<VARIANT> byRefValues_;   // stays where it is while more are added
};

// ---------------------------------------------------------------------------------------
// The fixture object: every call's result is built from the current input.

const fz::Bytes* g_input = nullptr;
std::unique_ptr<Builder> g_builder;
Expected g_expected;
SAFEARRAY* g_fixed = nullptr;   // when set, the next result is this array (VT_ARRAY | VT_I4)

class Server : public Element {
public:
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override
    {
        if (!result) return E_INVALIDARG;
        if (g_fixed) {
            V_VT(result) = VT_ARRAY | VT_I4;
            V_ARRAY(result) = g_fixed;
            g_fixed = nullptr;
            return S_OK;
        }
        g_builder = std::make_unique<Builder>(*g_input);
        g_expected = Expected();
        g_builder->result(result, &g_expected);
        if (params && params->cArgs == 1 && V_VT(&params->rgvarg[0]) == (VT_VARIANT | VT_BYREF) &&
            V_VARIANTREF(&params->rgvarg[0]))
            g_builder->argument(V_VARIANTREF(&params->rgvarg[0]), &g_expected);
        return S_OK;
    }
};

Server g_server;

std::string renderResult(JNIEnv* env, jobject r)
{
    long long vt = vtOf(r);
    std::string s = "vt=" + std::to_string(vt);
    if (vt & VT_ARRAY) return s + " " + renderJava(env, objectVal(r));
    switch (vt) {
    case VT_I2: return s + " S" + std::to_string(tjvm::get(r, "shortVal").s);
    case VT_I4: case VT_INT: case VT_ERROR: case VT_DISPATCH: return s + " I" + std::to_string(tjvm::get(r, "intVal").i);
    case VT_R4: { jfloat f = tjvm::get(r, "floatVal").f; return s + " F" + realText(&f, 4); }
    case VT_R8: case VT_DECIMAL: { jdouble d = tjvm::get(r, "doubleVal").d; return s + " D" + realText(&d, 8); }
    case VT_CY: return s + " J" + std::to_string(tjvm::get(r, "longVal").j);
    case VT_BOOL: return s + (tjvm::get(r, "booleanVal").z ? " true" : " false");
    case VT_UI1: return s + " B" + std::to_string(tjvm::get(r, "byteVal").b);
    case VT_BSTR: case VT_DATE: return s + " " + renderJava(env, objectVal(r));
    default: return s;
    }
}

AllocTracker* g_tracker = nullptr;
int g_globals = 0;                          // before the first call
constexpr int kClassCacheAllowance = 160;   // the library keeps at most 128 classes

std::string checkResult(const fz::Bytes& input)
{
    JNIEnv* env = tjvm::env();
    g_input = &input;
    std::string problem;
    if (env->PushLocalFrame(1024) != 0) return "no local frame";
    {
        jobject result = jv(VT_EMPTY);
        // One by-reference VARIANT argument: an Integer (nothing the server's replacing it must
        // free) in an Object[] of its own with room for a few more elements (an array written
        // back fills it from index 0).
        jobject carrier = tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(7)), nullptr, nullptr, nullptr});
        invoke(static_cast<int>(reinterpret_cast<INT_PTR>(static_cast<IDispatch*>(&g_server))),
               args({jvObject(VT_VARIANT | VT_BYREF, carrier)}), 1, DISPATCH_METHOD, result);
        ComError error = takeComError();
        const Expected& e = g_expected;
        // What Java now holds references for: pointers in the argument written back and in the
        // result (also when a later step of the call failed: the result was stored by then).
        int handed = pointersIn(env, carrier) + pointersIn(env, objectVal(result)) +
                     (vtOf(result) == VT_DISPATCH && tjvm::get(result, "intVal").i == pointerValue());
        if (error.thrown) {
            if (error.className != kComException) problem += "threw " + error.className + "; ";
            else if (e.render != "throw" && !e.mayThrow && !e.writtenBack)
                problem += "threw " + hex(error.hr) + " \"" + error.message + "\", expected " + fz::escape(e.render, 400) + "; ";
        } else {
            std::string actual = renderResult(env, result);
            if (e.mayThrow) {
                std::string shape = shapeOf(env, objectVal(result));
                if (objectVal(result) && shape != e.shape)
                    problem += "a malformed array came back as " + fz::escape(actual, 300) + " (shape " + shape +
                               "), expected a failure or shape " + e.shape + "; ";
            } else if (actual != e.render) {
                problem += "result " + fz::escape(actual, 400) + ", expected " + fz::escape(e.render, 400) + "; ";
            }
        }
        // Java owns one reference for each pointer it got; it gives them back. The server's
        // own by-reference values go first.
        g_builder.reset();
        if (g_element.refs() != 1 + handed)
            problem += "the fixture element has " + std::to_string(g_element.refs()) + " references, expected " +
                       std::to_string(1 + handed) + " (" + (error.thrown ? "threw " + hex(error.hr) : "returned") +
                       ", the argument came back as " + fz::escape(renderJava(env, carrier), 200) + "); ";
        for (int i = 0; i < handed && g_element.refs() > 1; ++i) g_element.Release();
    }
    env->PopLocalFrame(nullptr);
    while (g_element.refs() > 1) g_element.Release();
    if (g_server.refs() != 1) problem += "the fixture holds " + std::to_string(g_server.refs()) + " references; ";
    std::string report = tjvm::endOfCaseReport();
    if (!report.empty()) problem += "test JVM: " + report + "; ";
    // The bridge keeps each class it looks up once, up to a bound.
    if (tjvm::globalRefCount() > g_globals + kClassCacheAllowance)
        problem += "global references " + std::to_string(tjvm::globalRefCount() - g_globals) + "; ";
    std::string left = g_tracker->outstanding();
    if (!left.empty()) problem += "the bridge keeps " + left + "; ";
    return problem;
}

} // namespace

TEST(results_from_a_server)
{
    bridge();
    g_globals = tjvm::globalRefCount();
    AllocTracker tracker;
    g_tracker = &tracker;

    fz::Target target;
    target.name = "combridge";
    target.maxLength = 2048;
    target.lengths = {0, 1, 2, 3, 4, 8, 16, 255, 256};
    target.dictionary = {std::string(1, '\0'), std::string(4, '\xff'), std::string("\x00\x00\x00\x80", 4),
                         std::string("\xff\xff\xff\x7f", 4)};
    target.iterations = 300000;
    target.inputTimeoutMs = 20000;
    target.check = checkResult;
    fz::run(target);
    g_tracker = nullptr;
    tjvm::keepRefs(tjvm::globalRefCount() - g_globals);
}

// Descriptors the fuzzing found the bridge reading past what they can hold: each is refused
// with its code, nothing read, nothing kept.
TEST(descriptors_no_memory_can_back)
{
    struct Row {
        const char* name;
        VARTYPE vt;
        std::vector<SAFEARRAYBOUND> made;      // right-most first, as the descriptor holds them
        std::vector<SAFEARRAYBOUND> claimed;   // what it says afterwards
        bool data;
        HRESULT hr;
    };
    const Row rows[] = {
        {"elements without data", VT_BSTR, {{3, 0}}, {{3, 0}}, false, E_UNEXPECTED},
        {"elements without data, by value", VT_I4, {{2, 1}, {2, 0}}, {{2, 1}, {2, 0}}, false, E_UNEXPECTED},
        {"a last index past what a LONG holds", VT_I4, {{3, 0}}, {{3, 0x7FFFFFFF}}, true, E_UNEXPECTED},
        {"the left-most index past a LONG", VT_I4, {{1, 0}, {3, 0}}, {{1, 0}, {3, 0x7FFFFFFE}}, true, E_UNEXPECTED},
        {"more bytes than the address space", VT_I4, {{2, 0}, {2, 0}}, {{0x10000, 0}, {0x10000, 0}}, true, E_UNEXPECTED},
        {"a dimension longer than a Java array", VT_UI1, {{4, 0}}, {{0x80000000u, 0}}, true, E_OUTOFMEMORY},
    };
    bridge();
    for (const Row& row : rows) {
        SCOPED_INFO(row.name);
        AllocTracker tracker;
        SAFEARRAY* psa = nullptr;
        REQUIRE(SUCCEEDED(SafeArrayAllocDescriptorEx(row.vt, static_cast<UINT>(row.made.size()), &psa)));
        for (size_t d = 0; d < row.made.size(); ++d) psa->rgsabound[d] = row.made[d];
        if (row.data) REQUIRE(SUCCEEDED(SafeArrayAllocData(psa)));
        for (size_t d = 0; d < row.claimed.size(); ++d) psa->rgsabound[d] = row.claimed[d];
        // Destroying the array would walk the counts it claims: it stays locked through the
        // call (the bridge's clearing of the result leaves it) and gets its own bounds back.
        SafeArrayLock(psa);
        g_fixed = psa;
        jobject result = jv(VT_EMPTY);
        invoke(static_cast<int>(reinterpret_cast<INT_PTR>(static_cast<IDispatch*>(&g_server))), nullptr, 1,
               DISPATCH_METHOD, result);
        ComError error = takeComError();
        CHECK(error.thrown);
        CHECK_EQ(hex(error.hr), hex(row.hr));
        CHECK(objectVal(result) == nullptr);
        CHECK_EQ(tracker.outstanding(), std::string());
        SafeArrayUnlock(psa);
        for (size_t d = 0; d < row.made.size(); ++d) psa->rgsabound[d] = row.made[d];
        if (!row.data) psa->fFeatures &= static_cast<USHORT>(~kReleasing);
        CHECK(SUCCEEDED(SafeArrayDestroy(psa)));
    }
}
