// Rows of the COM bridge (OleEnvironment, Dispatch), on a thread in the multithreaded apartment,
// against the bridge tests' fixture server: every failure is a ComException, by design.
#include "../Sweep.h"

#include "bridge.h"
#include "check.h"
#include "../../fixtures/vltserver/vltserver.h"

namespace {

using namespace rel;

// Class names are in JNI form, with slashes. The rows pass them to row() and callNative() together
// with a method name and signature.
const char kEnvironment[] = "com/ozmir/veltaro/OleEnvironment";
const char kDispatch[] = "com/ozmir/veltaro/Dispatch";
const char kComException[] = "com/ozmir/veltaro/ComException";
// The parameters are the object's pointer, the argument array, the member's identifier, the invoke
// flags and the Jvariant for the result. The indexes in when() and a[] below count in this order
// from 0, so 1 is the argument array and 4 the result.
const char kInvokeSig[] = "(I[Lcom/ozmir/veltaro/Jvariant;IILcom/ozmir/veltaro/Jvariant;)V";
// The interface identifier comes in as argument 1, which moves the argument array to 2 and the
// result to 5.
const char kInvokeClsidSig[] = "(ILjava/lang/String;[Lcom/ozmir/veltaro/Jvariant;IILcom/ozmir/veltaro/Jvariant;)V";
constexpr jint kReport = 1;   // the probe's dispatch identifier of Report

// A probe object of the case (released at its end, unless the case's call released it).
jint probe(Case& c)
{
    bt::registerFixture();
    jint p = bt::newProbe();
    // The pointer is captured by value because this runs after probe() has returned. The count
    // covers the fixture's objects as a whole, so the test holds only while the case has no other
    // one alive. After a successful ReleaseObject it is 0, and a second release would go through a
    // pointer to a destroyed object.
    c.atEnd([p] {
        // The row's own call may have released it (ReleaseObject): the fixture's count tells.
        if (bt::fixtureLive() > 0) bt::releaseObject(p);
    });
    return p;
}

// Shared by the rows whose jint result is an object pointer the caller has to release. A result of
// 0 means no object, as when IsServerRunning finds none.
void releaseResult(Case&, const Result& r)
{
    if (r.i()) bt::releaseObject(r.i());
}

// A Jvariant of the type with ObjectVal set.
jobject jvariant(long long vt, jobject value) { return bt::jvObject(vt, value); }

// An empty string means the check passed. IDispatch_Invoke returns void, so an exception is all
// there is to look at.
std::string noComException(const Result& r)
{
    return r.thrown ? "threw " + r.text() : "";
}

// The probe's class made active in the running object table for the case.
void runningProbe(Case& c)
{
    bt::registerFixture();
    IUnknown* object = nullptr;
    REQUIRE_EQ(CoCreateInstance(CLSID_VltProbe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&object)), S_OK);
    DWORD cookie = 0;
    // A strong registration makes the table hold a reference of its own, besides the one
    // CoCreateInstance gave. The cookie is the only way to take it back.
    REQUIRE_EQ(RegisterActiveObject(object, CLSID_VltProbe, ACTIVEOBJECT_STRONG, &cookie), S_OK);
    // Both references have to go: revoking drops the table's, Release drops this function's. If
    // either stayed, the probe would outlive the case and keep the fixture's live count above 0,
    // which the cleanup in probe() relies on.
    c.atEnd([object, cookie] {
        RevokeActiveObject(cookie, nullptr);
        object->Release();
    });
}

// Strings that are no identifier reach CLSIDFromString or do not fit its 40-unit buffer.
Row& identifiers(Row& r) { return r.lengthsToo({39, 40, 41}); }

} // namespace

// The family at the end names its steps with the opening parenthesis, which keeps
// "IDispatch_Invoke(" apart from "IDispatch_Invoke_CLSID(". The leak loops give each step its own
// case, so no pointer passes from CreateObjectVLT to ReleaseObject: each base makes the object it
// needs.
REL_ROWS(bridge)
{
    for (const char* method : {"DoOleInitialize", "DoOleDCOMInitialize"}) {
        row(kBridge, kEnvironment, method, "()V")
            .failsThrowing(kComException)
            .base([](Case&) { bt::bridge(); return Args{}; })
            .releases([](Case& c, const Result&) {
                // COM counts initialisations per thread, so each successful one needs its
                // counterpart. DoOleUninitialize serves for both methods of the loop.
                callNative(kBridge, kEnvironment, "DoOleUninitialize", "()V", c, {});
            });
    }
    for (const char* method : {"DoOleUninitialize", "DoOleDCOMUninitialize"}) {
        row(kBridge, kEnvironment, method, "()V")
            .failsSilently()
            .base([](Case& c) {
                bt::bridge();
                // Gives the call under test an initialisation to undo, so that it does not use up
                // one the thread already had.
                callNative(kBridge, kEnvironment, "DoOleInitialize", "()V", c, {});
                return Args{};
            });
    }

    // With its terminating NUL, a name of 39 units just fills 40 units, while 40 and 41 do not
    // fit. The 39-unit ProgID must therefore fail because no such class is registered, not because
    // of its length.
    identifiers(row(kBridge, kDispatch, "CreateObjectVLT", "(Ljava/lang/String;)I")
        .roleList({Role::Name})
        .failsThrowing(kComException)
        .on([](Case&) { return bt::self(); })
        .base([](Case&) { bt::registerFixture(); return Args{"VltFixture.Probe"}; })
        .releases(releaseResult)
        .also("the CLSID of an object without IDispatch",
              [](Case&, Args& a) { a[0] = "{6A1F2C01-5B7E-4C3D-9A8B-0F1E2D3C4B04}"; }, failure())
        .also("a ProgID of 39 units", [](Case&, Args& a) { a[0] = std::string(39, 'P'); }, failure()));

    // Applies to argument 1, the server's name, only. A bad class name in argument 0 still has to
    // throw.
    const Expect local = succeeds("Wine creates the object locally, whatever server is named");
    identifiers(row(kBridge, kDispatch, "CreateObjectDCOM", "(Ljava/lang/String;Ljava/lang/String;)I")
        .roleList({Role::Name, Role::Name})
        .failsThrowing(kComException)
        .on([](Case&) { return bt::self(); })
        .base([](Case&) { bt::registerFixture(); return Args{"VltFixture.Probe", "localhost"}; })
        .releases(releaseResult)
        .when(1, Bad::Empty, local)
        .when(1, Bad::Length, local)
        .when(1, Bad::LoneHigh, local)
        .when(1, Bad::LoneLow, local)
        .when(1, Bad::NotInCodePage, local));

    // Failure here is a returned 0, not an exception. The base makes the object active first,
    // since the method looks for a running one.
    identifiers(row(kBridge, kDispatch, "IsServerRunning", "(Ljava/lang/String;)I")
        .roleList({Role::Name})
        .failsWith(0)
        .on([](Case&) { return bt::self(); })
        .base([](Case& c) { runningProbe(c); return Args{VLT_PROBE_CLSID_TEXT}; })
        .releases(releaseResult));

    // The probe has a single reference, so a good release returns 0. When a bad pointer makes the
    // call fail, the probe is still alive and its case releases it.
    row(kBridge, kDispatch, "ReleaseObject", "(I)I")
        .roleList({Role::Pointer})
        .failsThrowing(kComException)
        .on([](Case&) { return bt::self(); })
        .base([](Case& c) { return Args{tjvm::I(probe(c))}; })
        .succeedsWhen([](Case&, const Result& r) { return r.i() == 0 ? "" : "a count is left"; });

    // An unknown name is reported by returning DISPID_UNKNOWN (-1), without an exception. The
    // added lengths lie on both sides of 256 units.
    row(kBridge, kDispatch, "IDispatch_GetIDsOfNames", "(ILjava/lang/String;)I")
        .roleList({Role::Pointer, Role::Name})
        .failsWith(DISPID_UNKNOWN)
        .lengthsToo({255, 256, 257})
        .on([](Case&) { return bt::self(); })
        .base([](Case& c) { return Args{tjvm::I(probe(c)), "Report"}; })
        .succeedsWhen([](Case&, const Result& r) { return r.i() == kReport ? "" : "not Report's identifier"; });

    const Expect omitted = succeeds("no arguments, or omitted ones: Report takes any", noComException);
    // In the case with bits beyond the low 16, vt is 0x10003. Cut to a 16-bit VARTYPE it would
    // become 3, a valid VT_I4, so the failure shows that the whole value is checked.
    row(kBridge, kDispatch, "IDispatch_Invoke", kInvokeSig)
        .roleList({Role::Pointer, Role::Object, Role::Value, Role::Value, Role::Object})
        .failsThrowing(kComException)
        .on([](Case&) { return bt::self(); })
        .base([](Case& c) {
            return Args{tjvm::I(probe(c)), tjvm::L(bt::args({bt::jvI4(5)})), tjvm::I(kReport), tjvm::I(DISPATCH_METHOD),
                        tjvm::L(bt::jv(VT_EMPTY))};
        })
        .when(1, Bad::Null, omitted)
        .when(1, Bad::EmptyArray, omitted)
        .when(1, Bad::NullElement, omitted)
        .when(4, Bad::Null, succeeds("no result wanted", noComException))
        .also("a member the object lacks", [](Case&, Args& a) { a[2] = tjvm::I(4711); }, failure())
        .also("a by-reference VT_I4 without its array",
              [](Case&, Args& a) { a[1] = tjvm::L(bt::args({jvariant(VT_I4 | VT_BYREF, nullptr)})); }, failure())
        .also("a VT_BSTR whose ObjectVal is an Integer",
              [](Case&, Args& a) { a[1] = tjvm::L(bt::args({jvariant(VT_BSTR, tjvm::box(tjvm::I(3)))})); }, failure())
        .also("a VT_ARRAY | VT_I4 whose ObjectVal is a String",
              [](Case&, Args& a) { a[1] = tjvm::L(bt::args({jvariant(VT_ARRAY | VT_I4, tjvm::str("x"))})); }, failure())
        .also("a type the bridge has no conversion for",
              [](Case&, Args& a) { a[1] = tjvm::L(bt::args({bt::jv(0x7FFF)})); }, failure())
        .also("a VT_BYREF | VT_I4 with an array of length 0",
              [](Case&, Args& a) {
                  // The array exists but has no element 0 to hold the referenced value, unlike the
                  // null ObjectVal tried above.
                  a[1] = tjvm::L(bt::args({jvariant(VT_I4 | VT_BYREF, tjvm::newIntArray({}))}));
              },
              failure())
        .also("vt with bits beyond the low 16",
              [](Case&, Args& a) { a[1] = tjvm::L(bt::args({bt::jv(0x10000LL | VT_I4)})); }, failure())
        .also("a VT_BSTR with U+0000 in it (data: passed as it is)",
              [](Case&, Args& a) {
                  // Built from three pieces because a literal with the NUL inside would end there
                  // when read as a C string. The result has 3 units: a, U+0000, b.
                  a[1] = tjvm::L(bt::args({jvariant(VT_BSTR, tjvm::str(u"a" + std::u16string(1, u'\0') + u"b"))}));
              },
              succeeds("the BSTR holds the string's units", noComException));

    row(kBridge, kDispatch, "IDispatch_Invoke_CLSID", kInvokeClsidSig)
        .roleList({Role::Pointer, Role::Name, Role::Object, Role::Value, Role::Value, Role::Object})
        .failsThrowing(kComException)
        .lengthsToo({39, 40, 41})
        .on([](Case&) { return bt::self(); })
        .base([](Case& c) {
            return Args{tjvm::I(probe(c)), VLT_PROBE2_IID_TEXT, tjvm::L(bt::args({bt::jvI4(3)})), tjvm::I(kReport),
                        tjvm::I(DISPATCH_METHOD), tjvm::L(bt::jv(VT_EMPTY))};
        })
        .when(2, Bad::Null, omitted)
        .when(2, Bad::EmptyArray, omitted)
        .when(2, Bad::NullElement, omitted)
        .when(5, Bad::Null, succeeds("no result wanted", noComException))
        .also("an interface the object lacks",
              [](Case&, Args& a) { a[1] = "{00000000-0000-0000-0000-0000DEADBEEF}"; }, failure());

    // Fixture objects made, their members found and invoked, and released; a member that the
    // object does not have.
    family("COM bridge", kBridge)
        .main("CreateObjectVLT(")
        .main("IDispatch_GetIDsOfNames(")
        .main("IDispatch_Invoke(")
        .main("IDispatch_Invoke_CLSID(")
        .main("ReleaseObject(")
        .failing("IDispatch_GetIDsOfNames(", "arg 2 (name) 261 characters");
}
