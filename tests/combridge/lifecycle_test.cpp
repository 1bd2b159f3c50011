// Library load, COM initialisation, creating, finding and releasing objects.
#include "bridge.h"

#include "capture.h"
#include "check.h"
#include "intercept.h"

#include "../fixtures/vltserver/vltserver.h"

#include <setjmp.h>

#include <memory>
#include <string>

using namespace bt;

namespace {

std::string guidText(const GUID& g)
{
    wchar_t w[40];
    StringFromGUID2(g, w, 40);
    char a[40];
    WideCharToMultiByte(CP_ACP, 0, w, -1, a, sizeof a, nullptr, nullptr);
    return a;
}

DWORD elapsedSince(DWORD start) { return GetTickCount() - start; }

} // namespace

TEST(load_reports_version_1_2)
{
    tjvm::Library& lib = bridge();
    REQUIRE(lib.loaded());
    CHECK(lib.hasOnLoad());
    CHECK_EQ(lib.onLoadVersion(), static_cast<jint>(JNI_VERSION_1_2));
    // The field identifiers cached at load stay valid only while their class does: the
    // library holds it.
    CHECK_EQ(tjvm::globalRefsTo(tjvm::findClass(kJvariant)), 1);
    // ComException too: an event's thread, attached by the library, finds no class of it by name.
    CHECK_EQ(tjvm::globalRefsTo(tjvm::findClass(kComException)), 1);
}

TEST(initialize_twice_is_no_failure_and_traces_nothing)
{
    bridge();
    std::string out = tst::captureStdout([] {
        bridge().callStatic(kOleEnvironment, "DoOleInitialize", "()V");
        bridge().callStatic(kOleEnvironment, "DoOleDCOMInitialize", "()V");
    });
    CHECK(!takeComError().thrown);
    CHECK_EQ(out, std::string());   // the trace lines are discarded
    bridge().callStatic(kOleEnvironment, "DoOleUninitialize", "()V");
    bridge().callStatic(kOleEnvironment, "DoOleDCOMUninitialize", "()V");
    // The thread is still in the apartment it joined first.
    CHECK_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
}

namespace {
struct StaOutcome { ComError plain, dcom; HRESULT sta = E_FAIL; std::string report; };
DWORD WINAPI initializeInSta(LPVOID p)
{
    StaOutcome& o = *static_cast<StaOutcome*>(p);
    o.sta = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bridge().callStatic(kOleEnvironment, "DoOleInitialize", "()V");
    o.plain = takeComError();
    bridge().callStatic(kOleEnvironment, "DoOleDCOMInitialize", "()V");
    o.dcom = takeComError();
    CoUninitialize();
    o.report = tjvm::endOfCaseReport();
    return 0;
}
} // namespace

TEST(initialize_in_a_single_threaded_apartment_fails)
{
    bridge();
    StaOutcome o;
    HANDLE t = CreateThread(nullptr, 0, initializeInSta, &o, 0, nullptr);
    REQUIRE(t != nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    REQUIRE_EQ(o.sta, S_OK);
    CHECK_EQ(o.report, std::string());
    for (const ComError* e : {&o.plain, &o.dcom}) {
        CHECK(e->thrown);
        CHECK_EQ(hex(e->hr), hex(RPC_E_CHANGED_MODE));
        CHECK_EQ(e->form, 2);
        CHECK_EQ(e->message, std::string("DoOleInitialize failed"));
    }
}

TEST(progid_and_clsid_create_equivalent_objects)
{
    registerFixture();
    LONG before = fixtureLive();
    for (const char* name : {"VltFixture.Probe", VLT_PROBE_CLSID_TEXT}) {
        SCOPED_INFO(name);
        int p = createObject(name);
        CHECK(!takeComError().thrown);
        REQUIRE(p != 0);
        CHECK_EQ(refCount(p), 1u);   // Java's one reference
        CHECK_EQ(report(p, {}), std::string("iface=1 flags=1 args=0 named=0 rgvarg=null"));
        CHECK_EQ(releaseObject(p), 0);
    }
    CHECK_EQ(fixtureLive(), before);
}

TEST(creation_failures_throw_the_code_and_return_0)
{
    registerFixture();
    struct Row { const char* name; HRESULT hr; };
    const std::string tooLong(40, 'A');
    const Row rows[] = {
        {"No.Such.ProgId", CO_E_CLASSSTRING},
        {"{00000000-0000-0000-0000-00000000ABCD}", REGDB_E_CLASSNOTREG},
        {"VltFixture.NoDispatch", E_NOINTERFACE},
        {tooLong.c_str(), E_INVALIDARG},   // longer than the 39 units an identifier buffer holds
        {nullptr, E_INVALIDARG},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name ? r.name : "(null)");
        CHECK_EQ(createObject(r.name), 0);
        ComError e = takeComError();
        CHECK(e.thrown);
        CHECK_EQ(hex(e.hr), hex(r.hr));
        CHECK_EQ(e.form, 1);
        CHECK_EQ(createObjectDCOM(r.name, "elsewhere"), 0);
        e = takeComError();
        CHECK_EQ(hex(e.hr), hex(r.hr));
        CHECK_EQ(e.form, 1);
    }
    // A null server name is refused like a null class name.
    CHECK_EQ(createObjectDCOM("VltFixture.Probe", nullptr), 0);
    CHECK_EQ(hex(takeComError().hr), hex(E_INVALIDARG));
}

TEST(a_busy_server_is_asked_once_more_after_a_second)
{
    registerFixture();
    LONG before = fixtureLive();

    // The factory refuses once: the second creation succeeds. The factory's code is the
    // outcome (the MULTI_QI entry would say E_NOINTERFACE).
    fixtureReset();
    DWORD start = GetTickCount();
    int p = createObject("VltFixture.RetryOnce");
    DWORD waited = elapsedSince(start);
    CHECK(!takeComError().thrown);
    CHECK(p != 0);
    CHECK_EQ(fixtureCreateCalls(), 2);
    CHECK_GE(waited, 990u);
    if (p)
        CHECK_EQ(releaseObject(p), 0);

    // Refusing always: the second refusal is reported.
    fixtureReset();
    start = GetTickCount();
    CHECK_EQ(createObject("VltFixture.RetryAlways"), 0);
    waited = elapsedSince(start);
    ComError e = takeComError();
    CHECK_EQ(hex(e.hr), hex(RPC_E_SERVERCALL_RETRYLATER));
    CHECK_EQ(fixtureCreateCalls(), 2);
    CHECK_GE(waited, 990u);

    // The DCOM form does not retry.
    fixtureReset();
    start = GetTickCount();
    CHECK_EQ(createObjectDCOM("VltFixture.RetryOnce", "elsewhere"), 0);
    CHECK_EQ(hex(takeComError().hr), hex(RPC_E_SERVERCALL_RETRYLATER));
    CHECK_EQ(fixtureCreateCalls(), 1);
    CHECK_LT(elapsedSince(start), 900u);
    CHECK_EQ(fixtureLive(), before);
}

namespace {
struct CreationCall {
    DWORD context;
    bool hasServer;
    std::wstring server;
    DWORD count;
    IID iid;
};
std::vector<CreationCall> g_creations;
HRESULT (WINAPI* g_realCreate)(REFCLSID, IUnknown*, DWORD, COSERVERINFO*, DWORD, MULTI_QI*) = nullptr;
HRESULT WINAPI recordCreate(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server, DWORD count,
                            MULTI_QI* qi)
{
    CreationCall c{context, server != nullptr, server && server->pwszName ? server->pwszName : L"", count,
                   count ? *qi[0].pIID : IID_NULL};
    g_creations.push_back(c);
    // Wine ignores the server name; the call goes on as a local one.
    return g_realCreate(clsid, outer, context, server, count, qi);
}
} // namespace

TEST(the_server_name_goes_to_the_dcom_call_only)
{
    registerFixture();
    tst::ImportHook hook(bridge().module(), "ole32.dll", "CoCreateInstanceEx", reinterpret_cast<void*>(recordCreate));
    REQUIRE(hook.active());
    g_realCreate = hook.original<decltype(g_realCreate)>();
    g_creations.clear();
    int a = createObjectDCOM("VltFixture.Probe", "remote-host");
    int b = createObject("VltFixture.Probe");
    CHECK(!takeComError().thrown);
    REQUIRE_EQ(g_creations.size(), 2u);
    CHECK(g_creations[0].hasServer);
    CHECK(g_creations[0].server == L"remote-host");   // a NUL-terminated copy of the name
    CHECK(!g_creations[1].hasServer);
    for (const CreationCall& c : g_creations) {
        CHECK_EQ(c.context, static_cast<DWORD>(CLSCTX_SERVER));
        CHECK_EQ(c.count, 1u);
        CHECK(c.iid == IID_IUnknown);
    }
    CHECK(a != 0 && b != 0);
    CHECK_EQ(releaseObject(a), 0);
    CHECK_EQ(releaseObject(b), 0);
}

namespace {
// A creation that reports success but hands back no interface.
HRESULT WINAPI createNothing(REFCLSID, IUnknown*, DWORD, COSERVERINFO*, DWORD count, MULTI_QI* qi)
{
    for (DWORD i = 0; i < count; ++i) {
        qi[i].hr = S_OK;
        qi[i].pItf = nullptr;
    }
    return S_OK;
}
} // namespace

TEST(a_creation_without_an_interface_is_unexpected)
{
    registerFixture();
    tst::ImportHook hook(bridge().module(), "ole32.dll", "CoCreateInstanceEx", reinterpret_cast<void*>(createNothing));
    REQUIRE(hook.active());
    CHECK_EQ(createObject("VltFixture.Probe"), 0);
    ComError e = takeComError();
    CHECK_EQ(hex(e.hr), hex(E_UNEXPECTED));
    CHECK_EQ(e.form, 1);
    CHECK_EQ(createObjectDCOM("VltFixture.Probe", "elsewhere"), 0);
    CHECK_EQ(hex(takeComError().hr), hex(E_UNEXPECTED));
}

namespace {
CLSID g_askedFor;
HRESULT (WINAPI* g_realGetActive)(REFCLSID, void*, IUnknown**) = nullptr;
HRESULT WINAPI recordGetActive(REFCLSID clsid, void* reserved, IUnknown** out)
{
    g_askedFor = clsid;
    return g_realGetActive(clsid, reserved, out);
}
} // namespace

TEST(running_objects_are_found_by_class)
{
    registerFixture();
    GUID id;
    REQUIRE_EQ(CoCreateGuid(&id), S_OK);   // a class of this process only
    std::string name = guidText(id);
    CHECK_EQ(isServerRunning(name.c_str()), 0);
    CHECK(!takeComError().thrown);

    int probe = newProbe();
    IUnknown* object = reinterpret_cast<IUnknown*>(static_cast<INT_PTR>(probe));
    DWORD cookie = 0;
    REQUIRE_EQ(RegisterActiveObject(object, id, ACTIVEOBJECT_STRONG, &cookie), S_OK);
    ULONG held = refCount(probe);
    int found = isServerRunning(name.c_str());
    CHECK(!takeComError().thrown);
    CHECK_EQ(found, probe);
    CHECK_EQ(refCount(probe), held + 1);   // the pointer handed over carries one reference
    CHECK_EQ(releaseObject(found), static_cast<int>(held));
    REQUIRE_EQ(RevokeActiveObject(cookie, nullptr), S_OK);
    CHECK_EQ(isServerRunning(name.c_str()), 0);
    CHECK_EQ(releaseObject(probe), 0);

    // An object without IDispatch is not handed over.
    IUnknown* plain = nullptr;
    REQUIRE_EQ(CoCreateInstance(CLSID_VltNoDispatch, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&plain)), S_OK);
    REQUIRE_EQ(RegisterActiveObject(plain, id, ACTIVEOBJECT_STRONG, &cookie), S_OK);
    CHECK_EQ(isServerRunning(name.c_str()), 0);
    RevokeActiveObject(cookie, nullptr);
    plain->Release();
}

TEST(an_unparsable_class_is_looked_up_as_the_null_class)
{
    bridge();
    tst::ImportHook hook(bridge().module(), "oleaut32.dll", "GetActiveObject", reinterpret_cast<void*>(recordGetActive));
    REQUIRE(hook.active());
    g_realGetActive = hook.original<decltype(g_realGetActive)>();
    std::memset(&g_askedFor, 0xCC, sizeof g_askedFor);
    CHECK_EQ(isServerRunning("not a class"), 0);
    CHECK(!takeComError().thrown);
    CHECK(g_askedFor == CLSID_NULL);
    // Too long for the identifier buffer (40 units and more), or null: nothing found, nothing
    // thrown, and nothing looked up.
    std::memset(&g_askedFor, 0xCC, sizeof g_askedFor);
    const std::string forty(40, 'x');
    for (const char* bad : {"{0123456789012345678901234567890123456789}", forty.c_str(), static_cast<const char*>(nullptr)}) {
        SCOPED_INFO(bad ? bad : "null");
        CHECK_EQ(isServerRunning(bad), 0);
        CHECK(!takeComError().thrown);
        CHECK(!tjvm::exceptionPending());
    }
    CLSID untouched;
    std::memset(&untouched, 0xCC, sizeof untouched);
    CHECK(g_askedFor == untouched);
    // 39 units still fit: looked up (and found not running).
    CHECK_EQ(isServerRunning(std::string(39, 'x').c_str()), 0);
    CHECK(g_askedFor == CLSID_NULL);
}

TEST(release_returns_the_remaining_count)
{
    LONG before = (registerFixture(), fixtureLive());
    int p = newProbe();
    IUnknown* u = reinterpret_cast<IUnknown*>(static_cast<INT_PTR>(p));
    u->AddRef();
    u->AddRef();
    CHECK_EQ(releaseObject(p), 2);
    CHECK_EQ(releaseObject(p), 1);
    CHECK_EQ(releaseObject(p), 0);
    CHECK(!takeComError().thrown);
    CHECK_EQ(fixtureLive(), before);
}

namespace {
// An object whose Release slot points nowhere, as a dangling pointer's memory may look.
void* g_badSlots[3] = {nullptr, nullptr, reinterpret_cast<void*>(0x10)};
void* g_badObject = g_badSlots;

// A recovery of the test's own, to see faults the bridge must not swallow.
jmp_buf g_testRecovery;
volatile LONG g_testSawFault = 0;
__attribute__((noreturn)) void testResume() { longjmp(g_testRecovery, 1); }
LONG CALLBACK testHandler(EXCEPTION_POINTERS* info)
{
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    g_testSawFault = 1;
    info->ContextRecord->Eip = reinterpret_cast<DWORD>(&testResume);
    return EXCEPTION_CONTINUE_EXECUTION;
}
__attribute__((noinline)) void touch(volatile int* p) { *p = 1; }

// An object whose Release probes memory as some do (IsBadReadPtr handles its own fault) and
// returns 5: the fault is the object's own business, so its count comes back.
class ProbingObject : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override { *out = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 6; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        probed = IsBadReadPtr(reinterpret_cast<const void*>(0x10), 4) != FALSE;
        return 5;
    }
    bool probed = false;
};
} // namespace

TEST(a_faulting_release_is_reported)
{
    bridge();
    struct Row { const char* what; int pointer; };
    const Row rows[] = {
        {"bad slot", static_cast<int>(reinterpret_cast<INT_PTR>(&g_badObject))},
        {"bad object", 0x10},
        {"null", 0},
    };
    // The same with and without vectored handlers on the system: the guard never uses them.
    for (bool vectored : {true, false}) {
        std::unique_ptr<tst::ProcStandIn> noVectored;
        if (!vectored)
            noVectored = std::make_unique<tst::ProcStandIn>(bridge().module(), "AddVectoredExceptionHandler", nullptr);
        for (const Row& r : rows) {
            SCOPED_INFO(std::string(vectored ? "" : "without vectored handlers: ") + r.what);
            CHECK_EQ(releaseObject(r.pointer), 0);
            ComError e = takeComError();
            CHECK(e.thrown);
            CHECK_EQ(e.hr, 0);
            CHECK_EQ(e.form, 3);
            CHECK_EQ(e.source, std::string("dispatch.cpp"));
            CHECK_EQ(e.message, std::string("Release() failed."));
        }
        // A Release that handles its own fault is not cut off: its count comes back.
        ProbingObject probing;
        CHECK_EQ(releaseObject(static_cast<int>(reinterpret_cast<INT_PTR>(static_cast<IUnknown*>(&probing)))), 5);
        CHECK(!takeComError().thrown);
        CHECK(probing.probed);
        int probe = newProbe();
        CHECK_EQ(refCount(probe), 1u);
        bt::dispid(probe, "Report");   // an object in use still releases normally
        CHECK_EQ(releaseObject(probe), 0);
        CHECK(!takeComError().thrown);
        if (noVectored) CHECK_EQ(noVectored->lookups(), 0);
    }
    // Outside ReleaseObject the bridge's guard stands aside: a handler called after it sees
    // the fault.
    PVOID handler = AddVectoredExceptionHandler(0, testHandler);
    REQUIRE(handler != nullptr);
    g_testSawFault = 0;
    volatile INT_PTR nowhere = 0x20;
    if (setjmp(g_testRecovery) == 0)
        touch(reinterpret_cast<volatile int*>(nowhere));
    RemoveVectoredExceptionHandler(handler);
    CHECK_EQ(g_testSawFault, 1);
}

TEST(the_copy_assignment_export_returns_this)
{
    FARPROC fn = GetProcAddress(bridge().module(), "??4CJava2x@@QAEAAV0@ABV0@@Z");
    REQUIRE(fn != nullptr);
    using Assign = void* (__attribute__((thiscall)) *)(void* self, const void* other);
    char a = 0, b = 0;
    void* stackBefore;
    void* stackAfter;
    asm volatile("movl %%esp, %0" : "=r"(stackBefore));
    void* result = reinterpret_cast<Assign>(reinterpret_cast<void*>(fn))(&a, &b);
    asm volatile("movl %%esp, %0" : "=r"(stackAfter));
    CHECK(result == &a);
    CHECK(stackBefore == stackAfter);   // thiscall: the callee pops its one argument
}
