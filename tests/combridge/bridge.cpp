/*
 * Drives the Java bridge DLL from C++ test cases. Object pointers travel as Java ints, arguments
 * and results as Jvariant objects, and a failed call leaves a Java exception that takeComError
 * turns into a ComError. The call helpers chain these steps: look up the dispid, invoke, then
 * collect the exception. AllocTracker reroutes allocation and release functions in the bridge and
 * the fixture server to hooks that keep their books in one global TrackState, so only one tracker
 * may live at a time, and its state must exist before the first hook and outlast the last.
 */
#include "bridge.h"

#include "check.h"
#include "intercept.h"

#include "../fixtures/vltserver/vltserver.h"

#include <cstdio>
#include <map>
#include <memory>
#include "win32/OptionalFunction.h"

namespace bt {

namespace {

// The module handle is fetched once and kept for the life of the process; no FreeLibrary call
// matches it here, so exports found through it stay valid.
HMODULE fixtureModule()
{
    static HMODULE m = LoadLibraryA("vltserver.dll");
    return m;
}

// F must be the export's exact function pointer type, calling convention included, since the
// lookup by name cannot check it.
template <class F>
F fixtureFn(const char* name)
{
    return sys::procAddress<F>(fixtureModule(), name);
}

} // namespace

// The Library object is created on first use and never deleted, so the reference stays valid to
// the end. DoOleInitialize runs inside that one-time initialiser, thus only on the thread that
// gets here first; a later call from another thread just returns the library.
tjvm::Library& bridge()
{
    static tjvm::Library* lib = [] {
        auto* l = new tjvm::Library("veltaro.dll");
        l->callStatic(kOleEnvironment, "DoOleInitialize", "()V");
        return l;
    }();
    return *lib;
}

// Makes a new Dispatch holding pointer 0 on every call. The COM object a native works on is passed
// as a separate int argument, so this receiver carries no state from one call to the next.
jobject self()
{
    bridge();
    return tjvm::newObject(kDispatch, "(I)V", tjvm::I(0));
}

// The int result is the object's address. A failure shows up as a pending Java exception, so
// follow the call with takeComError, as newProbe does, before using the value.
int createObject(const char* progIdOrClsid)
{
    return bridge().call(self(), "CreateObjectVLT", "(Ljava/lang/String;)I", progIdOrClsid).i;
}

int createObjectDCOM(const char* progIdOrClsid, const char* server)
{
    return bridge().call(self(), "CreateObjectDCOM", "(Ljava/lang/String;Ljava/lang/String;)I", progIdOrClsid, server).i;
}

int isServerRunning(const char* progIdOrClsid)
{
    return bridge().call(self(), "IsServerRunning", "(Ljava/lang/String;)I", progIdOrClsid).i;
}

int releaseObject(int pointer)
{
    return bridge().call(self(), "ReleaseObject", "(I)I", tjvm::I(pointer)).i;
}

int dispid(int pointer, const char* name)
{
    return bridge().call(self(), "IDispatch_GetIDsOfNames", "(ILjava/lang/String;)I", tjvm::I(pointer), name).i;
}

// The wrapped values must match the JNI signature in number, order and type. The native returns
// void: its result lands in the Jvariant passed last, and a failure stays pending for
// takeComError.
void invoke(int pointer, jobjectArray a, int id, int flags, jobject result)
{
    bridge().call(self(), "IDispatch_Invoke", "(I[Lcom/ozmir/veltaro/Jvariant;IILcom/ozmir/veltaro/Jvariant;)V",
                  tjvm::I(pointer), tjvm::L(a), tjvm::I(id), tjvm::I(flags), tjvm::L(result));
}

void invokeClsid(int pointer, const char* iid, jobjectArray a, int id, int flags, jobject result)
{
    bridge().call(self(), "IDispatch_Invoke_CLSID",
                  "(ILjava/lang/String;[Lcom/ozmir/veltaro/Jvariant;IILcom/ozmir/veltaro/Jvariant;)V",
                  tjvm::I(pointer), iid, tjvm::L(a), tjvm::I(id), tjvm::I(flags), tjvm::L(result));
}

// vt is a Java long field, hence the J wrapper even for small type codes. Calling bridge() first
// lets a case build values before it has made any native call.
jobject jv(long long vt)
{
    bridge();
    jobject v = tjvm::newObject(kJvariant, "()V");
    tjvm::set(v, "vt", tjvm::J(vt));
    return v;
}

jobject jvObject(long long vt, jobject value)
{
    jobject v = jv(vt);
    tjvm::set(v, "ObjectVal", tjvm::L(value));
    return v;
}

jobject jvI2(short x) { jobject v = jv(VT_I2); tjvm::set(v, "shortVal", tjvm::S(x)); return v; }
jobject jvI4(int x) { jobject v = jv(VT_I4); tjvm::set(v, "intVal", tjvm::I(x)); return v; }
jobject jvR4(float x) { jobject v = jv(VT_R4); tjvm::set(v, "floatVal", tjvm::F(x)); return v; }
jobject jvR8(double x) { jobject v = jv(VT_R8); tjvm::set(v, "doubleVal", tjvm::D(x)); return v; }
// x is the raw CY integer, in units of 1/10000: 12345 stands for 1.2345.
jobject jvCy(long long x) { jobject v = jv(VT_CY); tjvm::set(v, "longVal", tjvm::J(x)); return v; }
jobject jvBool(bool x) { jobject v = jv(VT_BOOL); tjvm::set(v, "booleanVal", tjvm::Z(x)); return v; }
// Java bytes are signed, so an unsigned value above 127 is passed as its negative twin: 200 goes
// in as -56.
jobject jvUi1(signed char x) { jobject v = jv(VT_UI1); tjvm::set(v, "byteVal", tjvm::B(x)); return v; }
// A null pointer gives a VT_BSTR whose ObjectVal is null, which differs from an empty Java string.
jobject jvBstr(const char* utf8) { return jvObject(VT_BSTR, utf8 ? tjvm::str(utf8) : nullptr); }

jobjectArray args(const std::vector<jobject>& values)
{
    bridge();
    return tjvm::newObjectArray(kJvariant, values);
}

jobject one(const char* elementClass, jobject value)
{
    return tjvm::newObjectArray(elementClass, {value});
}

long long vtOf(jobject v) { return tjvm::get(v, "vt").j; }
jobject objectVal(jobject v) { return tjvm::get(v, "ObjectVal").l; }

jobject newDate(long long millis) { return tjvm::newObject("java/util/Date", "(J)V", tjvm::J(millis)); }
long long dateMillis(jobject date) { return tjvm::callJava(date, "getTime", "()J").j; }
jobject dispatchObject(int pointer) { bridge(); return tjvm::newObject(kDispatch, "(I)V", tjvm::I(pointer)); }

// For anything but a ComException only thrown and className are filled; hr and form stay 0. The
// exception is taken before the getters run, because JNI does not allow ordinary method calls
// while one is pending.
ComError takeComError()
{
    ComError e;
    tjvm::Thrown t = tjvm::takeException();
    if (!t)
        return e;
    e.thrown = true;
    e.className = t.className;
    if (t.is(kComException)) {
        e.hr = tjvm::callJava(t.object, "getHResult", "()I").i;
        jobject source = tjvm::callJava(t.object, "getSourceFile", "()Ljava/lang/String;").l;
        e.source = tjvm::utf8(source);
        e.message = t.message;
        // The source file decides first: with one the form is 3 whether or not there is a message;
        // without one, a message gives 2 and no message gives 1.
        e.form = source ? 3 : t.hasMessage ? 2 : 1;
    }
    return e;
}

// The step through unsigned keeps a negative HRESULT at eight digits: -2147352567 becomes
// "0x80020009".
std::string hex(int hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(static_cast<unsigned>(hr)));
    return text;
}

jobject call(int pointer, const char* name, const std::vector<jobject>& values, int flags)
{
    int id = dispid(pointer, name);
    // The native fills in this Jvariant, so it has to exist before the call and is what the caller
    // gets back.
    jobject result = jv(VT_EMPTY);
    invoke(pointer, args(values), id, flags, result);
    ComError e = takeComError();
    if (e.thrown)
        tst::fail(__FILE__, __LINE__, std::string("call of ") + name + " threw " + e.className + " " + hex(e.hr) +
                                          " \"" + e.message + "\"");
    REQUIRE(!e.thrown);
    return result;
}

// When nothing was thrown, the failure is recorded and a ComError with thrown == false is still
// returned. The class of the exception is not checked here; callers that need a ComException must
// look at className or form.
ComError callFails(int pointer, const char* name, const std::vector<jobject>& values, int flags)
{
    int id = dispid(pointer, name);
    invoke(pointer, args(values), id, flags, jv(VT_EMPTY));
    ComError e = takeComError();
    if (!e.thrown)
        tst::fail(__FILE__, __LINE__, std::string("call of ") + name + " did not throw");
    return e;
}

std::string resultText(jobject result)
{
    return tjvm::utf8(objectVal(result));
}

std::string report(int pointer, const std::vector<jobject>& values, int flags)
{
    return resultText(call(pointer, "Report", values, flags));
}

// Registration runs once per process and its HRESULT is kept, so after a failure every later
// caller fails the REQUIRE too, without a second attempt. A missing DllRegisterServer export
// counts as E_FAIL.
void registerFixture()
{
    static HRESULT hr = [] {
        auto reg = fixtureFn<HRESULT(WINAPI*)()>("DllRegisterServer");
        return reg ? reg() : E_FAIL;
    }();
    REQUIRE_EQ(hr, S_OK);
}

LONG fixtureLive() { return fixtureFn<FixtureLiveObjectsFn>("FixtureLiveObjects")(); }
void fixtureReset() { fixtureFn<FixtureResetFn>("FixtureReset")(); }
LONG fixtureCreateCalls() { return fixtureFn<FixtureCreateCallsFn>("FixtureCreateCalls")(); }
// FixtureHook has to be the same type as the function pointer spelled out in bridge.h; otherwise
// this would define a separate overload.
void fixtureSetHook(FixtureHook hook, void* context) { fixtureFn<FixtureSetHookFn>("FixtureSetHook")(hook, context); }

// Registration comes first because the ProgID is resolved through the registry.
int newProbe()
{
    registerFixture();
    int p = createObject("VltFixture.Probe");
    ComError e = takeComError();
    REQUIRE(!e.thrown);
    REQUIRE(p != 0);
    return p;
}

// Release returns the count left after it, which equals the count before AddRef: 2 goes to 3 and
// back, and 2 is returned. The caller must hold a live reference.
ULONG refCount(int pointer)
{
    IUnknown* p = reinterpret_cast<IUnknown*>(static_cast<INT_PTR>(pointer));
    p->AddRef();
    return p->Release();
}

// ---------------------------------------------------------------------------------------
// AllocTracker

namespace {

// The lock guards the two maps and both counters, as hooks may run on several threads. The
// function pointers are the real functions that the hooks pass calls on to; the constructor fills
// them.
struct TrackState {
    CRITICAL_SECTION lock;
    std::map<void*, std::string> live;   // block -> what it is
    std::map<std::string, int> made;     // what -> how many were allocated
    int allocations = 0;
    int earlyDestroys = 0;               // arrays destroyed before their elements' VARIANTs
    void* (*calloc_)(size_t, size_t) = nullptr;
    void* (*malloc_)(size_t) = nullptr;
    void* (*realloc_)(void*, size_t) = nullptr;
    void (*free_)(void*) = nullptr;
    BSTR (WINAPI* sysAllocString)(const OLECHAR*) = nullptr;
    BSTR (WINAPI* sysAllocStringLen)(const OLECHAR*, UINT) = nullptr;
    void (WINAPI* sysFreeString)(BSTR) = nullptr;
    HRESULT (WINAPI* allocDescriptor)(UINT, SAFEARRAY**) = nullptr;
    HRESULT (WINAPI* allocDescriptorEx)(VARTYPE, UINT, SAFEARRAY**) = nullptr;
    HRESULT (WINAPI* destroy)(SAFEARRAY*) = nullptr;
    HRESULT (WINAPI* destroyDescriptor)(SAFEARRAY*) = nullptr;
    HRESULT (WINAPI* variantClear)(VARIANT*) = nullptr;
};
TrackState* g_track = nullptr;

// A null block, meaning a failed allocation, is not counted. If an address is handed out again,
// its new label replaces the old one.
void remember(void* p, const std::string& what)
{
    if (!p)
        return;
    EnterCriticalSection(&g_track->lock);
    g_track->live[p] = what;
    ++g_track->made[what];
    ++g_track->allocations;
    LeaveCriticalSection(&g_track->lock);
}

// An address that was never recorded is ignored, so blocks made before the tracker, or by the
// server itself, can be freed without upsetting the books.
void forget(void* p)
{
    if (!p)
        return;
    EnterCriticalSection(&g_track->lock);
    g_track->live.erase(p);
    LeaveCriticalSection(&g_track->lock);
}

// The label holds the total size: calloc(2, 16) and calloc(1, 32) both count as "calloc 32".
void* hookCalloc(size_t n, size_t size) { void* p = g_track->calloc_(n, size); remember(p, "calloc " + std::to_string(n * size)); return p; }
void* hookMalloc(size_t size) { void* p = g_track->malloc_(size); remember(p, "malloc " + std::to_string(size)); return p; }
void* hookRealloc(void* old, size_t size)
{
    void* p = g_track->realloc_(old, size);
    // On failure the old block is still allocated, so its entry stays. On success the old entry
    // must go before the new one is added: the block may not have moved, and the reverse order
    // would erase the fresh entry.
    if (p) {
        forget(old);
        remember(p, "realloc " + std::to_string(size));
    }
    return p;
}
// Forgets before freeing: once freed, the address may be given to another thread, whose new entry
// would then be erased.
void hookFree(void* p) { forget(p); g_track->free_(p); }
BSTR WINAPI hookSysAllocString(const OLECHAR* s) { BSTR b = g_track->sysAllocString(s); remember(b, "bstr"); return b; }
// The label counts characters, not bytes, while strings from SysAllocString are labelled plain
// "bstr".
BSTR WINAPI hookSysAllocStringLen(const OLECHAR* s, UINT n) { BSTR b = g_track->sysAllocStringLen(s, n); remember(b, "bstr " + std::to_string(n)); return b; }
void WINAPI hookSysFreeString(BSTR b) { forget(b); g_track->sysFreeString(b); }
HRESULT WINAPI hookAllocDescriptor(UINT d, SAFEARRAY** out)
{
    HRESULT hr = g_track->allocDescriptor(d, out);
    // The out pointer is read only after success. The entry stands for the descriptor; the array's
    // data block gets none.
    if (SUCCEEDED(hr))
        remember(*out, "safearray");
    return hr;
}
HRESULT WINAPI hookAllocDescriptorEx(VARTYPE vt, UINT d, SAFEARRAY** out)
{
    HRESULT hr = g_track->allocDescriptorEx(vt, d, out);
    if (SUCCEEDED(hr))
        remember(*out, "safearray");
    return hr;
}
// An array of VARIANTs that the bridge destroys while an element still points at a block
// the bridge has not freed: the heap VARIANTs must go first.
void checkTargetsFreed(const SAFEARRAY* a)
{
    if (!a || !(a->fFeatures & FADF_VARIANT) || !a->pvData || a->cbElements != sizeof(VARIANT))
        return;
    ULONG count = 1;
    // Elements of all dimensions lie in one contiguous block, so bounds of 3 and 4 are scanned as
    // 12 VARIANTs; a dimension of 0 gives no pass at all.
    for (USHORT d = 0; d < a->cDims; ++d)
        count *= a->rgsabound[d].cElements;
    const VARIANT* e = static_cast<const VARIANT*>(a->pvData);
    EnterCriticalSection(&g_track->lock);
    for (ULONG i = 0; i < count; ++i) {
        // Only the pointer's value is compared with the recorded blocks; it is not followed, so an
        // element whose target is already freed does no harm. The break makes an array count once
        // however many elements match.
        if (V_VT(&e[i]) == (VT_VARIANT | VT_BYREF) && g_track->live.count(V_VARIANTREF(&e[i]))) {
            ++g_track->earlyDestroys;
            break;
        }
    }
    LeaveCriticalSection(&g_track->lock);
}

// The server may destroy or clear what the bridge gave it (in/out arguments) at any time.
HRESULT WINAPI serverDestroy(SAFEARRAY* a) { forget(a); return g_track->destroy(a); }
// Looks at the VARIANT before clearing it, since VariantClear resets the type to VT_EMPTY.
// By-reference values are skipped because VariantClear does not free what they point at.
HRESULT WINAPI serverVariantClear(VARIANT* v)
{
    if (V_VT(v) == VT_BSTR)
        forget(V_BSTR(v));
    else if ((V_VT(v) & VT_ARRAY) && !(V_VT(v) & VT_BYREF))
        forget(V_ARRAY(v));
    return g_track->variantClear(v);
}
// The check needs the elements, so it must run before the array is destroyed. Only the bridge's
// own calls get it; the server's go straight to serverDestroy.
HRESULT WINAPI bridgeDestroy(SAFEARRAY* a)
{
    checkTargetsFreed(a);
    return serverDestroy(a);
}
HRESULT WINAPI bridgeVariantClear(VARIANT* v)
{
    if ((V_VT(v) & VT_ARRAY) && !(V_VT(v) & VT_BYREF))
        checkTargetsFreed(V_ARRAY(v));
    return serverVariantClear(v);
}
// Only the descriptor is released here, not the elements, so no element check is made.
HRESULT WINAPI hookDestroyDescriptor(SAFEARRAY* a) { forget(a); return g_track->destroyDescriptor(a); }

std::vector<std::unique_ptr<tst::ImportHook>>* g_hooks = nullptr;
std::unique_ptr<tst::ProcStandIn>* g_exStandIn = nullptr;

} // namespace

// Build it while no other thread is inside the bridge, because the hooks rely on pointers that are
// filled in as they are installed.
AllocTracker::AllocTracker()
{
    // Loading and registration happen before any hook is in place, so what they allocate is not
    // counted.
    bridge();
    registerFixture();
    g_track = new TrackState();
    InitializeCriticalSection(&g_track->lock);
    HMODULE oleaut = GetModuleHandleA("oleaut32.dll");
    // Fetched directly, because this function gets a ProcStandIn below and not an ImportHook that
    // could supply the original.
    g_track->allocDescriptorEx = sys::procAddress<HRESULT(WINAPI*)(VARTYPE, UINT, SAFEARRAY**)>(oleaut, "SafeArrayAllocDescriptorEx");
    g_hooks = new std::vector<std::unique_ptr<tst::ImportHook>>();
    HMODULE bridgeModule = bridge().module();
    auto hook = [](HMODULE m, const char* dll, const char* fn, void* replacement, auto* original) {
        auto h = std::make_unique<tst::ImportHook>(m, dll, fn, replacement);
        // The first active hook for a function supplies the original; a second module's hook for
        // the same function leaves it alone.
        if (h->active() && !*original)
            *original = h->template original<std::remove_reference_t<decltype(*original)>>();
        g_hooks->push_back(std::move(h));
    };
    hook(bridgeModule, "msvcrt.dll", "calloc", reinterpret_cast<void*>(hookCalloc), &g_track->calloc_);
    hook(bridgeModule, "msvcrt.dll", "malloc", reinterpret_cast<void*>(hookMalloc), &g_track->malloc_);
    hook(bridgeModule, "msvcrt.dll", "realloc", reinterpret_cast<void*>(hookRealloc), &g_track->realloc_);
    hook(bridgeModule, "msvcrt.dll", "free", reinterpret_cast<void*>(hookFree), &g_track->free_);
    hook(bridgeModule, "oleaut32.dll", "SysAllocString", reinterpret_cast<void*>(hookSysAllocString), &g_track->sysAllocString);
    hook(bridgeModule, "oleaut32.dll", "SysAllocStringLen", reinterpret_cast<void*>(hookSysAllocStringLen), &g_track->sysAllocStringLen);
    hook(bridgeModule, "oleaut32.dll", "SafeArrayAllocDescriptor", reinterpret_cast<void*>(hookAllocDescriptor), &g_track->allocDescriptor);
    // Only what the bridge made counts; the fixture server may free it (in/out arguments).
    for (HMODULE m : {bridgeModule, fixtureModule()}) {
        // Both modules share the books, but only the bridge gets the variants that check for early
        // destruction.
        bool ours = m == bridgeModule;
        hook(m, "oleaut32.dll", "SysFreeString", reinterpret_cast<void*>(hookSysFreeString), &g_track->sysFreeString);
        hook(m, "oleaut32.dll", "SafeArrayDestroy",
             reinterpret_cast<void*>(ours ? bridgeDestroy : serverDestroy), &g_track->destroy);
        hook(m, "oleaut32.dll", "SafeArrayDestroyDescriptor", reinterpret_cast<void*>(hookDestroyDescriptor), &g_track->destroyDescriptor);
        hook(m, "oleaut32.dll", "VariantClear",
             reinterpret_cast<void*>(ours ? bridgeVariantClear : serverVariantClear), &g_track->variantClear);
    }
    g_exStandIn = new std::unique_ptr<tst::ProcStandIn>(
        std::make_unique<tst::ProcStandIn>(bridgeModule, "SafeArrayAllocDescriptorEx",
                                           reinterpret_cast<void*>(hookAllocDescriptorEx)));
    // Original pointers of functions not imported by one of the modules.
    if (!g_track->sysAllocString) g_track->sysAllocString = sys::procAddress<BSTR(WINAPI*)(const OLECHAR*)>(oleaut, "SysAllocString");
    if (!g_track->sysAllocStringLen) g_track->sysAllocStringLen = sys::procAddress<BSTR(WINAPI*)(const OLECHAR*, UINT)>(oleaut, "SysAllocStringLen");
    if (!g_track->sysFreeString) g_track->sysFreeString = sys::procAddress<void(WINAPI*)(BSTR)>(oleaut, "SysFreeString");
    if (!g_track->allocDescriptor) g_track->allocDescriptor = sys::procAddress<HRESULT(WINAPI*)(UINT, SAFEARRAY**)>(oleaut, "SafeArrayAllocDescriptor");
    if (!g_track->destroy) g_track->destroy = sys::procAddress<HRESULT(WINAPI*)(SAFEARRAY*)>(oleaut, "SafeArrayDestroy");
    if (!g_track->destroyDescriptor) g_track->destroyDescriptor = sys::procAddress<HRESULT(WINAPI*)(SAFEARRAY*)>(oleaut, "SafeArrayDestroyDescriptor");
    if (!g_track->variantClear) g_track->variantClear = sys::procAddress<HRESULT(WINAPI*)(VARIANT*)>(oleaut, "VariantClear");
}

AllocTracker::~AllocTracker()
{
    delete g_exStandIn;
    g_exStandIn = nullptr;
    delete g_hooks;
    g_hooks = nullptr;
    DeleteCriticalSection(&g_track->lock);
    delete g_track;
    g_track = nullptr;
}

// Entries come out in order of block address, not of allocation, so a case holding several blocks
// should not depend on their order in the text.
std::string AllocTracker::outstanding() const
{
    std::string out;
    EnterCriticalSection(&g_track->lock);
    for (auto& entry : g_track->live)
        out += (out.empty() ? "" : ", ") + entry.second;
    if (g_track->earlyDestroys)
        out += (out.empty() ? "" : ", ") + std::to_string(g_track->earlyDestroys) +
               " arrays destroyed before their elements' VARIANTs";
    LeaveCriticalSection(&g_track->lock);
    return out;
}

// A running total that frees do not lower; a successful realloc adds one more.
int AllocTracker::allocations() const { return g_track->allocations; }

// The label must match exactly and sizes are totals, so made("calloc 16") also counts calloc(4,
// 4). Blocks already freed are included.
int AllocTracker::made(const std::string& what) const
{
    EnterCriticalSection(&g_track->lock);
    auto it = g_track->made.find(what);
    int n = it == g_track->made.end() ? 0 : it->second;
    LeaveCriticalSection(&g_track->lock);
    return n;
}

} // namespace bt
