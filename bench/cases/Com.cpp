// COM calls through the bridge (IDispatch_Invoke) against the raw IDispatch::Invoke: array
// results and arguments, a one-argument property get, and the same get on an apartment-threaded
// object called from the bridge's multithreaded apartment.
#include "Bench.h"
#include "Support.h"
#include "server/benchserver.h"

#include <oleauto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace bench {
namespace {

// Widened to long long to match the vt field of Jvariant: kVtArray | VT_R8 is 0x2005.
constexpr long long kVtArray = VT_ARRAY;

// The step through unsigned matters in a 64-bit process: a pointer such as 0x80001000 is a
// negative int, and widening it directly would fill the upper half with ones.
IDispatch* dispatchOf(int pointer) { return reinterpret_cast<IDispatch*>(static_cast<ULONG_PTR>(static_cast<unsigned>(pointer))); }

// Passes positional arguments only, which Invoke expects in reverse order; the callers here pass
// none or one. Exception details are not handed back, so callers judge by the HRESULT and the
// result. The arguments stay the caller's to free.
HRESULT rawInvoke(IDispatch* d, DISPID id, WORD flags, VARIANT* args, UINT count, VARIANT* result)
{
    DISPPARAMS params = {args, nullptr, count, 0};
    EXCEPINFO excep = {};
    UINT argErr = 0;
    return d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &excep, &argErr);
}

// An object of the server, made through the bridge as Java makes it, released by finish().
class ComCase : public Case {
protected:
    // Called from prepare(). The receiver and result object are made once here, so their creation
    // is not part of a pass.
    void open(const char* progId)
    {
        self_ = dispatchReceiver();
        pointer_ = createObject(progId);
        result_ = jvariant(VT_EMPTY);
    }
    void close()
    {
        if (pointer_) releaseObject(pointer_);
        // Zeroed so that a second close() does not release the object again.
        pointer_ = 0;
    }
    void call(jobjectArray args, DISPID id, int flags)
    {
        // result_ is reused, so its fields hold the latest call's result and must be read before
        // the next call.
        invoke(self_, pointer_, args, id, flags, result_);
        expectNoException("IDispatch_Invoke");
    }
    jobject self_ = nullptr;
    int pointer_ = 0;
    jobject result_ = nullptr;
};

// A result VT_ARRAY | t of n elements into its Java array, against SafeArrayAccessData and a
// copy into a buffer of the caller's.
class ArrayResult : public ComCase {
public:
    // member_ picks the server's method, the texts and the check in exportPass together; a new
    // member needs a branch in each switch, or it is treated as strings.
    ArrayResult(DISPID member, bool countsOnly = false) : member_(member), countsOnly_(countsOnly) {}
    std::string name() const override
    {
        switch (member_) {
        case kBenchDoubles: return "IDispatch_Invoke, a VT_ARRAY | VT_R8 result to double[]";
        case kBenchMatrix: return "IDispatch_Invoke, a two-dimensional VT_R8 result to double[][]";
        case kBenchBools: return "IDispatch_Invoke, a VT_ARRAY | VT_BOOL result to boolean[]";
        case kBenchInts: return "IDispatch_Invoke, a VT_ARRAY | VT_I4 result to int[]";
        default: return "IDispatch_Invoke, a VT_ARRAY | VT_BSTR result to String[]";
        }
    }
    std::string raw() const override { return "Invoke + SafeArrayAccessData + copy"; }
    std::string item() const override { return "element"; }
    std::vector<long> sizes() const override { return {100000, 1000000}; }
    // Divisible by 4, so the matrix comes out as 4 rows of 3, and long enough for the boolean
    // check, which reads index 3.
    long smokeSize() const override { return 12; }
    double goal() const override { return 1.5; }
    bool withoutServer() const override { return true; }
    bool countsOnly() const override { return countsOnly_; }

    void prepare(long n) override
    {
        // A matrix of n elements: 4 rows (the Java outer array) of n / 4.
        rows_ = member_ == kBenchMatrix ? 4 : n;
        // 100000 elements make 4 rows of 25000. A size that is not a multiple of 4 would lose its
        // remainder. Zero columns go with the one-dimensional members.
        cols_ = member_ == kBenchMatrix ? n / 4 : 0;
        setShape(rows_, cols_);
        open(BENCH_OBJECT_PROGID);
        // Eight bytes hold a VT_R8, the widest element that rawPass copies. Allocating here keeps
        // that cost out of the timed pass.
        copy_.assign(static_cast<size_t>(n) * 8, 0);
    }
    void exportPass() override
    {
        // Both flags, so the member may be a method or a property; rawPass sends the same pair.
        call(nullptr, member_, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
        jobject a = objectVal(result_);
        expect(a != nullptr, "no array");
        JNIEnv* env = tjvm::env();
        switch (member_) {
        case kBenchDoubles: {
            expect(vtOf(result_) == (kVtArray | VT_R8) && tjvm::arrayLength(a) == rows_, "wrong double[]");
            jdouble last = 0;
            env->GetDoubleArrayRegion(static_cast<jdoubleArray>(a), rows_ - 1, 1, &last);
            // Element i is expected to be i + 0.25, so 100000 elements end in 99999.25. Reading
            // just the last one keeps the check short and still shows that the conversion reached
            // the end.
            expect(last == rows_ - 1 + 0.25, "wrong last element");
            break;
        }
        case kBenchMatrix: {
            expect(tjvm::arrayLength(a) == rows_, "wrong outer length");
            jobject row = env->GetObjectArrayElement(static_cast<jobjectArray>(a), rows_ - 1);
            expect(tjvm::arrayLength(row) == cols_, "wrong row length");
            jdouble last = 0;
            env->GetDoubleArrayRegion(static_cast<jdoubleArray>(row), cols_ - 1, 1, &last);
            // A cell is expected to be 1000 * row + column: the last of 4 rows of 3 is 3002.
            expect(last == 1000.0 * (rows_ - 1) + (cols_ - 1), "wrong last cell");
            env->DeleteLocalRef(row);
            break;
        }
        case kBenchBools: {
            std::vector<jboolean> b = tjvm::elements<jboolean>(a);
            // The length is compared first, so the indexes are read only when it matches.
            expect(static_cast<long>(b.size()) == rows_ && b[0] && !b[1] && b[3], "wrong boolean[]");
            break;
        }
        case kBenchInts: {
            std::vector<jint> v = tjvm::elements<jint>(a);
            // Element i is expected to be 7 * i, which ends 12 elements with 77.
            expect(static_cast<long>(v.size()) == rows_ && v.back() == 7 * (rows_ - 1), "wrong int[]");
            break;
        }
        default: {
            std::vector<std::string> s = tjvm::strings(a);
            expect(static_cast<long>(s.size()) == rows_ && s.back() == "s" + std::to_string(rows_ - 1), "wrong String[]");
            break;
        }
        }
        // Drops the local reference, which would otherwise pile up over the repeated passes.
        env->DeleteLocalRef(a);
    }
    void rawPass() override
    {
        VARIANT v;
        VariantInit(&v);
        HRESULT hr = rawInvoke(dispatchOf(pointer_), member_, DISPATCH_METHOD | DISPATCH_PROPERTYGET, nullptr, 0, &v);
        expect(hr == S_OK && (V_VT(&v) & VT_ARRAY), "raw Invoke");
        SAFEARRAY* psa = V_ARRAY(&v);
        // The product of all dimensions, whose numbers start at 1 in this API. Bounds are
        // inclusive and need not start at 0, hence upper - lower + 1.
        LONG cells = 1;
        for (UINT d = 1; d <= SafeArrayGetDim(psa); ++d) {
            LONG lower = 0, upper = 0;
            SafeArrayGetLBound(psa, d, &lower);
            SafeArrayGetUBound(psa, d, &upper);
            cells *= upper - lower + 1;
        }
        void* data = nullptr;
        expect(SUCCEEDED(SafeArrayAccessData(psa, &data)), "raw access");
        // The data of a string array is BSTR pointers, so copying the bytes would not touch the
        // text. This side reads the lengths instead, which also proves that the strings are there.
        if (member_ == kBenchStrings) {
            UINT total = 0;
            for (LONG i = 0; i < cells; ++i) total += SysStringLen(static_cast<BSTR*>(data)[i]);
            expect(total > 0, "raw strings");
        } else {
            // cbElements is the array's own element size. The product has to fit copy_, which has
            // 8 bytes for each of the n elements.
            std::memcpy(copy_.data(), data, static_cast<size_t>(cells) * psa->cbElements);
        }
        // Unlocked before VariantClear, since a locked SAFEARRAY cannot be destroyed. v owns the
        // array, so clearing it frees the data too.
        SafeArrayUnaccessData(psa);
        VariantClear(&v);
    }
    void finish() override { close(); }

private:
    DISPID member_;
    bool countsOnly_;
    long rows_ = 0, cols_ = 0;
    std::vector<char> copy_;
};

// A double[] argument (Jvariant VT_ARRAY | VT_R8) into its SAFEARRAY, against
// SafeArrayCreateVector and a copy into its data.
class ArrayArgument : public ComCase {
public:
    std::string name() const override { return "IDispatch_Invoke, a double[] argument to VT_ARRAY | VT_R8"; }
    std::string raw() const override { return "SafeArrayCreateVector + copy + Invoke"; }
    std::string item() const override { return "element"; }
    std::vector<long> sizes() const override { return {100000, 1000000}; }
    long smokeSize() const override { return 12; }
    double goal() const override { return 1.5; }
    bool withoutServer() const override { return true; }

    void prepare(long n) override
    {
        open(BENCH_OBJECT_PROGID);
        values_.resize(static_cast<size_t>(n));
        // The expected sum is compared exactly. Multiples of 0.5 add up without rounding at these
        // sizes: 12 values give 33, and a million stay far below 2^53.
        sum_ = 0;
        for (long i = 0; i < n; ++i) {
            values_[static_cast<size_t>(i)] = 0.5 * i;
            sum_ += 0.5 * i;
        }
        JNIEnv* env = tjvm::env();
        jdoubleArray array = env->NewDoubleArray(static_cast<jsize>(n));
        env->SetDoubleArrayRegion(array, 0, static_cast<jsize>(n), values_.data());
        // Built once and passed again in each export pass, so a pass covers the conversion and the
        // call but not the making of the Java array.
        args_ = jvariants({jvariantObject(kVtArray | VT_R8, array)});
    }
    void exportPass() override
    {
        call(args_, kBenchSum, DISPATCH_METHOD);
        expect(vtOf(result_) == VT_R8 && doubleVal(result_) == sum_, "wrong sum");
    }
    void rawPass() override
    {
        // Made anew in each pass, as the cost of building the array is part of what is compared.
        SAFEARRAY* psa = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(values_.size()));
        void* data = nullptr;
        expect(psa && SUCCEEDED(SafeArrayAccessData(psa, &data)), "raw array");
        std::memcpy(data, values_.data(), values_.size() * sizeof(double));
        SafeArrayUnaccessData(psa);
        // arg needs no VariantInit because its type and value are both set before use; r does, as
        // Invoke receives it as the result.
        VARIANT arg, r;
        V_VT(&arg) = VT_ARRAY | VT_R8;
        V_ARRAY(&arg) = psa;
        VariantInit(&r);
        HRESULT hr = rawInvoke(dispatchOf(pointer_), kBenchSum, DISPATCH_METHOD, &arg, 1, &r);
        // The caller still owns the argument. It is destroyed before the check, so a wrong result
        // that throws does not leak it, and arg must not be cleared as well.
        SafeArrayDestroy(psa);
        expect(hr == S_OK && V_VT(&r) == VT_R8 && V_R8(&r) == sum_, "raw sum");
    }
    void finish() override { close(); }

private:
    std::vector<double> values_;
    double sum_ = 0;
    jobjectArray args_ = nullptr;
};

// Must stay the same text as the Java string in prepare(), and its length must match the 8 given
// to SysAllocStringLen.
const OLECHAR kKey[] = L"key-1234";

// Item(key) as a property get: one String argument, a VT_I4 result, against SysAllocString,
// Invoke and SysFreeString.
class PropertyGet : public ComCase {
public:
    // apartment selects the other server object, fewer calls, no goal and the extra note.
    explicit PropertyGet(bool apartment = false) : apartment_(apartment) {}
    std::string name() const override
    {
        return apartment_ ? "IDispatch_Invoke, the same get on an apartment-threaded object, from the bridge's apartment"
                          : "IDispatch_Invoke, a one-argument property get (String to VT_I4)";
    }
    std::string raw() const override
    {
        return apartment_ ? "SysAllocString + Invoke + SysFreeString, through the same proxy" : "SysAllocString + Invoke + SysFreeString";
    }
    std::string item() const override { return "call"; }
    std::vector<long> sizes() const override { return {apartment_ ? 2000L : 10000L}; }
    long smokeSize() const override { return 10; }
    // The apartment case has no goal, as the time of its calls is dominated by the proxy on both
    // sides.
    double goal() const override { return apartment_ ? 0 : 1.2; }

    void prepare(long n) override
    {
        calls_ = n;
        open(apartment_ ? BENCH_APARTMENT_PROGID : BENCH_OBJECT_PROGID);
        args_ = jvariants({jvariantObject(VT_BSTR, tjvm::str("key-1234"))});
    }
    void exportPass() override
    {
        for (long i = 0; i < calls_; ++i) {
            call(args_, kBenchItem, DISPATCH_PROPERTYGET);
            expect(vtOf(result_) == VT_I4 && intVal(result_) == 8, "wrong result");
        }
    }
    void rawPass() override { rawCalls(dispatchOf(pointer_), calls_); }
    void finish() override { close(); }

    // The same calls made in the object's own apartment (no proxy): what marshalling adds.
    std::string note() override
    {
        if (!apartment_) return "";
        std::vector<double> direct;
        // A separate thread, because this one already belongs to the multithreaded apartment and
        // cannot enter another. direct is on this stack, so the wait below must end before it is
        // read or goes out of scope.
        HANDLE t = CreateThread(nullptr, 0, inOwnApartment, &direct, 0, nullptr);
        if (!t) return "";
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        // Empty means that the thread could not make the object or got a wrong result; the note is
        // then left out.
        if (direct.empty()) return "";
        std::sort(direct.begin(), direct.end());
        char text[160];
        // The thread adds five times, so after sorting index 2 is their median.
        std::snprintf(text, sizeof text, "in the object's own apartment (no proxy) the raw call takes %.0f ns", direct[direct.size() / 2]);
        return text;
    }

private:
    // Static and given the pointer, so the proxied pass and the thread in the object's own
    // apartment run the same loop.
    static void rawCalls(IDispatch* d, long n)
    {
        for (long i = 0; i < n; ++i) {
            BSTR key = SysAllocStringLen(kKey, 8);
            VARIANT arg, r;
            V_VT(&arg) = VT_BSTR;
            V_BSTR(&arg) = key;
            VariantInit(&r);
            HRESULT hr = rawInvoke(d, kBenchItem, DISPATCH_PROPERTYGET, &arg, 1, &r);
            expect(hr == S_OK && V_VT(&r) == VT_I4 && V_I4(&r) == 8, "raw result");
            VariantClear(&r);
            // Invoke does not take over its arguments, so the key is freed here, once per call.
            SysFreeString(key);
        }
    }
    static DWORD WINAPI inOwnApartment(void* p)
    {
        auto* times = static_cast<std::vector<double>*>(p);
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 0;
        IDispatch* d = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_BenchApartmentObject, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                       reinterpret_cast<void**>(&d)))) {
            // The same number of calls as one proxied pass, so the two figures compare directly.
            const long n = 2000;
            try {
                // An untimed round first, so that first-use costs stay out of the five timings.
                rawCalls(d, n);
                for (int r = 0; r < 5; ++r) {
                    unsigned long long start = tjvm::ticks();
                    rawCalls(d, n);
                    times->push_back(nanoseconds(tjvm::ticks() - start) / n);
                }
            } catch (const Wrong&) {
                // Wrong must not leave the thread procedure, where nothing would catch it.
                // Clearing also drops rounds timed before the failure.
                times->clear();
            }
            // Released while COM is still initialised on this thread.
            d->Release();
        }
        CoUninitialize();
        return 0;
    }
    bool apartment_;
    long calls_ = 0;
    jobjectArray args_ = nullptr;
};

// The first argument is the rank, which sets the order in the table. Of the array results only
// this one is timed; the four after it pass true and serve the call-count checks.
BENCH_CASE(10, ArrayResult(kBenchDoubles));
BENCH_CASE(11, ArrayResult(kBenchMatrix, true));
BENCH_CASE(12, ArrayResult(kBenchBools, true));
BENCH_CASE(13, ArrayResult(kBenchInts, true));
BENCH_CASE(14, ArrayResult(kBenchStrings, true));
BENCH_CASE(15, ArrayArgument);
BENCH_CASE(30, PropertyGet);
BENCH_CASE(31, PropertyGet(true));

} // namespace
} // namespace bench
