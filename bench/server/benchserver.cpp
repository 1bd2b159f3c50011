// The benchmarks' automation server (see benchserver.h): a hand-written IDispatch whose
// members make or read arrays and strings, timed from entry to return so that a benchmark can
// take the server's own work out of a call.
#include "benchserver.h"

#include <oleauto.h>
#include <olectl.h>
#include <x86intrin.h>

#include <string>

namespace {

// An in-process COM server whose objects return arrays, measure a string or add up an array.
// Callers look a member up with GetIDsOfNames and run it with Invoke, which passes it on to
// makeArray or sum and adds the time spent to a global counter. BenchSetShape sets the array sizes
// that later calls use, and BenchServerTicks reads the counter. These globals are shared by every
// object and thread, hence the interlocked access.
HMODULE g_module = nullptr;
// g_rows is also the length of the one-dimensional arrays; g_cols matters to the matrix alone.
volatile LONG g_rows = 4, g_cols = 3;
// Only ever grows, so the cost of some calls is the difference between two readings.
volatile LONGLONG g_serverTicks = 0;

struct Name { const wchar_t* text; DISPID id; };
const Name kNames[] = {
    {L"Item", kBenchItem}, {L"Doubles", kBenchDoubles}, {L"Matrix", kBenchMatrix}, {L"Bools", kBenchBools},
    {L"Ints", kBenchInts}, {L"Strings", kBenchStrings}, {L"Sum", kBenchSum},
};

// Makes a one-dimensional array with lower bound 0 and leaves it locked, with *data at its first
// element. The caller must unlock it with SafeArrayUnaccessData. After a failure there is nothing
// to free, and *out must not be used.
HRESULT vector(VARTYPE vt, LONG count, SAFEARRAY** out, void** data)
{
    *out = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(count));
    if (!*out) return E_OUTOFMEMORY;
    HRESULT hr = SafeArrayAccessData(*out, data);
    if (FAILED(hr)) SafeArrayDestroy(*out);
    return hr;
}

// Fills a new array for the given member and hands it over in result, whose owner then frees it
// with VariantClear. result is written only on success, and its old content is not released first.
// An id that names no array member ends in DISP_E_MEMBERNOTFOUND.
HRESULT makeArray(DISPID id, VARIANT* result)
{
    // Read once, so the array's bounds and the loops that fill it agree even if the shape is
    // changed meanwhile.
    LONG rows = g_rows, cols = g_cols;
    SAFEARRAY* psa = nullptr;
    void* data = nullptr;
    HRESULT hr = S_OK;
    switch (id) {
    case kBenchDoubles:
        if (FAILED(hr = vector(VT_R8, rows, &psa, &data))) return hr;
        // Quarters are exact in binary, so a reader can compare without a tolerance: element 2 is
        // 2.25.
        for (LONG i = 0; i < rows; ++i) static_cast<double*>(data)[i] = i + 0.25;
        break;
    case kBenchBools:
        if (FAILED(hr = vector(VT_BOOL, rows, &psa, &data))) return hr;
        // True at 0, 3, 6 and so on. VARIANT_TRUE is -1 with all 16 bits set, not 1.
        for (LONG i = 0; i < rows; ++i) static_cast<VARIANT_BOOL*>(data)[i] = i % 3 == 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case kBenchInts:
        if (FAILED(hr = vector(VT_I4, rows, &psa, &data))) return hr;
        for (LONG i = 0; i < rows; ++i) static_cast<LONG*>(data)[i] = 7 * i;
        break;
    case kBenchStrings:
        if (FAILED(hr = vector(VT_BSTR, rows, &psa, &data))) return hr;
        // The array owns these strings and frees them when it is destroyed.
        for (LONG i = 0; i < rows; ++i)
            static_cast<BSTR*>(data)[i] = SysAllocString((L"s" + std::to_wstring(i)).c_str());
        break;
    case kBenchMatrix: {
        // The left-most dimension (first here, the last bound entry of the descriptor) is the
        // rows. Cells lie with the
        // left-most index varying fastest.
        SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(rows), 0}, {static_cast<ULONG>(cols), 0}};
        psa = SafeArrayCreate(VT_R8, 2, bounds);
        if (!psa) return E_OUTOFMEMORY;
        if (FAILED(hr = SafeArrayAccessData(psa, &data))) { SafeArrayDestroy(psa); return hr; }
        // The cell value names its own place. With 4 rows and 3 columns, row 1 of column 2 lies at
        // 2 * 4 + 1 = 9 and holds 1002, so swapped indexes are easy to spot.
        for (LONG c = 0; c < cols; ++c)
            for (LONG r = 0; r < rows; ++r) static_cast<double*>(data)[c * rows + r] = 1000.0 * r + c;
        break;
    }
    default:
        return DISP_E_MEMBERNOTFOUND;
    }
    // Unlocked before it is handed over, because a locked array can't be destroyed and the
    // receiver's VariantClear would fail.
    SafeArrayUnaccessData(psa);
    VARTYPE vt = VT_EMPTY;
    // The element type is read from the array itself, so the switch need not carry it along;
    // doubles give VT_ARRAY | VT_R8.
    SafeArrayGetVartype(psa, &vt);
    V_VT(result) = static_cast<VARTYPE>(VT_ARRAY | vt);
    V_ARRAY(result) = psa;
    return S_OK;
}

// Adds up all cells of an array of any rank as a double. The array may come directly, by
// reference, or inside a VARIANT passed by reference; it stays the caller's and is only locked
// while being read.
HRESULT sum(const VARIANT& arg, VARIANT* result)
{
    const VARIANT* a = &arg;
    if (V_VT(a) == (VT_VARIANT | VT_BYREF)) a = V_VARIANTREF(a);
    if (!(V_VT(a) & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    SAFEARRAY* psa = (V_VT(a) & VT_BYREF) ? *V_ARRAYREF(a) : V_ARRAY(a);
    if (!psa) return E_INVALIDARG;
    ULONG cells = 1;
    // The product over all dimensions, 12 for a 4 by 3 matrix. One flat loop can then visit every
    // cell, as their order doesn't matter to a sum.
    for (UINT d = 0; d < psa->cDims; ++d) cells *= psa->rgsabound[d].cElements;
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(psa, &data);
    if (FAILED(hr)) return hr;
    double total = 0;
    switch (V_VT(a) & VT_TYPEMASK) {
    case VT_R8: for (ULONG i = 0; i < cells; ++i) total += static_cast<const double*>(data)[i]; break;
    case VT_R4: for (ULONG i = 0; i < cells; ++i) total += static_cast<const float*>(data)[i]; break;
    case VT_I4: for (ULONG i = 0; i < cells; ++i) total += static_cast<const LONG*>(data)[i]; break;
    case VT_I2: for (ULONG i = 0; i < cells; ++i) total += static_cast<const SHORT*>(data)[i]; break;
    case VT_UI1: for (ULONG i = 0; i < cells; ++i) total += static_cast<const BYTE*>(data)[i]; break;
    // Each true counts as -1: four elements true at 0 and 3 give -2.
    case VT_BOOL: for (ULONG i = 0; i < cells; ++i) total += static_cast<const VARIANT_BOOL*>(data)[i]; break;
    // Sets hr instead of returning, so that the array is still unlocked below.
    default: hr = DISP_E_TYPEMISMATCH; break;
    }
    SafeArrayUnaccessData(psa);
    if (FAILED(hr)) return hr;
    V_VT(result) = VT_R8;
    V_R8(result) = total;
    return S_OK;
}

// Counted by reference and deletes itself at zero. The count starts at 1, a reference that belongs
// to the creator.
class Object final : public IDispatch {
public:
    virtual ~Object() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is kept in a local because refs_ is gone once the object has deleted itself.
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return n;
    }
    // Reports that there is no type information, so a client has to go through GetIDsOfNames and
    // Invoke.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // names[0] is the member, matched without regard to case; any further names are arguments, and
    // none are known here. With a known member plus one argument name, ids[0] is set but the
    // result is still DISP_E_UNKNOWNNAME.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        HRESULT hr = S_OK;
        for (UINT i = 0; i < count; ++i) {
            ids[i] = DISPID_UNKNOWN;
            for (const Name& n : kNames)
                if (i == 0 && lstrcmpiW(names[i], n.text) == 0) ids[i] = n.id;
            if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT*) override
    {
        unsigned long long start = __rdtsc();
        HRESULT hr = call(id, params, result);
        // Failed calls are counted too. The addition is atomic, since objects on several threads
        // share the counter.
        InterlockedExchangeAdd64(&g_serverTicks, static_cast<LONGLONG>(__rdtsc() - start));
        return hr;
    }

private:
    // Checks the arguments and picks the work. A caller may pass no result, so ignored then
    // receives the value and is cleared at the end, which frees an array nobody asked for. The
    // early returns come before anything is stored in it.
    HRESULT call(DISPID id, DISPPARAMS* params, VARIANT* result)
    {
        VARIANT ignored;
        VariantInit(&ignored);
        VARIANT* out = result ? result : &ignored;
        HRESULT hr;
        switch (id) {
        case kBenchItem: {
            if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
            const VARIANT& a = params->rgvarg[0];
            if (V_VT(&a) != VT_BSTR) return DISP_E_TYPEMISMATCH;
            V_VT(out) = VT_I4;
            // The length is in UTF-16 units, so "abc" gives 3; a null BSTR gives 0.
            V_I4(out) = static_cast<LONG>(SysStringLen(V_BSTR(&a)));
            hr = S_OK;
            break;
        }
        case kBenchSum:
            if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
            hr = sum(params->rgvarg[0], out);
            break;
        default:
            // Arguments are not looked at here, and makeArray itself rejects unknown ids.
            hr = makeArray(id, out);
            break;
        }
        VariantClear(&ignored);
        return hr;
    }
    LONG refs_ = 1;
};

// There is one static factory that is never deleted, so AddRef and Release return fixed numbers
// and QueryInterface need not count.
class Factory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override
    {
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        Object* object = new Object();
        HRESULT hr = object->QueryInterface(riid, out);
        // Gives up the creator's reference. After a successful QueryInterface the caller's
        // reference remains; after a failed one the count reaches zero and the object is deleted.
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

struct ClassEntry { const CLSID* clsid; const wchar_t* progId; const wchar_t* threadingModel; };
// The empty wide literal in front turns the ProgID macro's text into a wide string when the two
// are joined.
const ClassEntry kClasses[] = {
    {&CLSID_BenchObject, L"" BENCH_OBJECT_PROGID, L"Both"},
    {&CLSID_BenchApartmentObject, L"" BENCH_APARTMENT_PROGID, L"Apartment"},
};

// Creates the key if needed and writes one string; a null name sets the key's default value. The
// size is in bytes and includes the NUL, so "Both" takes 10.
bool setValue(const std::wstring& path, const wchar_t* name, const std::wstring& value)
{
    HKEY key;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    LONG r = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

std::wstring clsidText(const CLSID& clsid)
{
    // A CLSID in braces has 38 characters and a NUL, so 40 is enough.
    wchar_t text[40];
    StringFromGUID2(clsid, text, 40);
    return text;
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    // Kept so that DllRegisterServer can find this DLL's own path, not that of the program that
    // loaded it.
    if (reason == DLL_PROCESS_ATTACH) g_module = instance;
    return TRUE;
}

// Both classes share one factory and give the same kind of object; they differ only in the
// threading model registered for them.
extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** out)
{
    for (const ClassEntry& c : kClasses)
        if (clsid == *c.clsid) return g_factory.QueryInterface(riid, out);
    *out = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Never agrees to be unloaded, which fits a server that keeps no count of its live objects.
extern "C" HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }

// Registers each class in both directions, from CLSID to DLL path, threading model and ProgID, and
// from ProgID back to CLSID. It stops at the first failed write, leaving the keys written before
// it.
extern "C" HRESULT WINAPI DllRegisterServer()
{
    wchar_t path[MAX_PATH];
    if (!GetModuleFileNameW(g_module, path, MAX_PATH)) return SELFREG_E_CLASS;
    for (const ClassEntry& c : kClasses) {
        std::wstring key = L"CLSID\\" + clsidText(*c.clsid);
        if (!setValue(key, nullptr, c.progId) || !setValue(key + L"\\InprocServer32", nullptr, path) ||
            !setValue(key + L"\\InprocServer32", L"ThreadingModel", c.threadingModel) ||
            !setValue(key + L"\\ProgID", nullptr, c.progId) ||
            !setValue(std::wstring(c.progId) + L"\\CLSID", nullptr, clsidText(*c.clsid)))
            return SELFREG_E_CLASS;
    }
    return S_OK;
}

// Results of the deletions are ignored, so it also succeeds when the classes are not registered.
extern "C" HRESULT WINAPI DllUnregisterServer()
{
    for (const ClassEntry& c : kClasses) {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + clsidText(*c.clsid)).c_str());
        RegDeleteTreeW(HKEY_CLASSES_ROOT, c.progId);
    }
    return S_OK;
}

// Call it while no array is being made: the two numbers are stored one after the other, and a call
// in between would pair the new rows with the old columns.
extern "C" void WINAPI BenchSetShape(LONG rows, LONG cols)
{
    InterlockedExchange(&g_rows, rows);
    InterlockedExchange(&g_cols, cols);
}

extern "C" unsigned long long WINAPI BenchServerTicks()
{
    // Swapping 0 for 0 changes nothing; it serves as an atomic 64-bit read, which a plain read
    // isn't in a 32-bit process.
    return static_cast<unsigned long long>(InterlockedCompareExchange64(&g_serverTicks, 0, 0));
}
