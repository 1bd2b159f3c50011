// Name look-up and invocation: identifiers, the DISPPARAMS built, every ComException of a
// call, and calls through another interface of the object.
#include "bridge.h"

#include "check.h"
#include "intercept.h"

#include "../fixtures/vltserver/vltserver.h"

#include <string>

using namespace bt;

// DISPID_UNKNOWN is -1, so an unsuccessful look-up comes back as an ordinary value, and a caller
// has to compare with it because no exception tells it. The rows reach that value through a name
// the object lacks, an error from the server, a name of 256 characters, a null name and a null
// object.
TEST(names_give_identifiers_or_minus_one)
{
    int probe = newProbe();
    const std::string longName(256, 'n');
    struct Row { const char* name; int pointer; int id; };
    const Row rows[] = {
        {"Report", probe, 1},
        {"make", probe, 4},                    // the server's own case rules
        {"NoSuchMember", probe, DISPID_UNKNOWN},
        {"NoWrite", probe, DISPID_UNKNOWN},    // a server failing without writing the identifier
        {longName.c_str(), probe, DISPID_UNKNOWN},
        {nullptr, probe, DISPID_UNKNOWN},
        {"Report", 0, DISPID_UNKNOWN},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name ? std::string(r.name).substr(0, 20) : std::string("(null)"));
        CHECK_EQ(dispid(r.pointer, r.name), r.id);
        CHECK(!takeComError().thrown);   // never throws
    }
    CHECK_EQ(releaseObject(probe), 0);
}

TEST(no_arguments_means_no_block)
{
    int probe = newProbe();
    jobject result = jv(VT_EMPTY);
    // A null array and an empty one must build the same DISPPARAMS, with cArgs 0 and rgvarg null.
    // Report answers with a text of what reached the server, so the comparison covers the flags
    // and counts as well.
    for (jobjectArray a : {static_cast<jobjectArray>(nullptr), args({})}) {
        invoke(probe, a, dispid(probe, "Report"), DISPATCH_METHOD, result);
        CHECK(!takeComError().thrown);
        CHECK_EQ(resultText(result), std::string("iface=1 flags=1 args=0 named=0 rgvarg=null"));
    }
    CHECK_EQ(releaseObject(probe), 0);
}

// The value is named only when the flags are exactly a put or a put by reference: named=1(-3) is
// one named argument, DISPID_PROPERTYPUT. With DISPATCH_PROPERTYGET added, 4 | 2 = 6, it stays an
// ordinary argument. The last row shows that only the low 16 bits count, the width of Invoke's
// wFlags: 0x10004 arrives as 4 and still names its value.
TEST(property_assignments_name_their_value)
{
    int probe = newProbe();
    struct Row { int flags; const char* expected; };
    const Row rows[] = {
        {DISPATCH_PROPERTYPUT, "iface=1 flags=4 args=1 named=1(-3); [0] vt=0x0003 5"},
        {DISPATCH_PROPERTYPUTREF, "iface=1 flags=8 args=1 named=1(-3); [0] vt=0x0003 5"},
        {DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYGET, "iface=1 flags=6 args=1 named=0; [0] vt=0x0003 5"},
        {DISPATCH_METHOD | DISPATCH_PROPERTYGET, "iface=1 flags=3 args=1 named=0; [0] vt=0x0003 5"},
        {0x10000 | DISPATCH_PROPERTYPUT, "iface=1 flags=4 args=1 named=1(-3); [0] vt=0x0003 5"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(std::to_string(r.flags));
        CHECK_EQ(report(probe, {jvI4(5)}, r.flags), std::string(r.expected));
    }
    // Nothing to assign: no name either (the server must not look for a value).
    CHECK_EQ(report(probe, {}, DISPATCH_PROPERTYPUT), std::string("iface=1 flags=4 args=0 named=0 rgvarg=null"));
    CHECK_EQ(releaseObject(probe), 0);
}

// Anything but S_OK counts as a failure of the call, so even S_FALSE, a success code in COM, ends
// in a ComException. The message is the server's description if there is a non-empty one, a text
// naming the parameter for a type mismatch, and a fixed text otherwise.
TEST(every_failure_of_a_call)
{
    int probe = newProbe();
    struct Row { const char* kind; HRESULT hr; const char* message; };
    const Row rows[] = {
        {"DESC", static_cast<HRESULT>(0x80041234), u8"Gr\u00f6\u00dfe \u2713 \U0001F600"},
        {"DEFERRED", static_cast<HRESULT>(0x80041235), u8"deferred \u00e9"},
        {"WCODE5", static_cast<HRESULT>(0x80040205), "Bad return code from Invoke()."},
        {"SCODEONLY", static_cast<HRESULT>(0x800A01C9), "Bad return code from Invoke()."},
        {"EMPTYDESC", static_cast<HRESULT>(0x80041236), "Bad return code from Invoke()."},
        {"SFALSE", S_FALSE, "Bad return code from Invoke()."},
        {"MISMATCH:2", DISP_E_TYPEMISMATCH, "Type Mismatch on parameter 2 (Starting from right)."},
        {"FAIL:80004001", E_NOTIMPL, "Bad return code from Invoke()."},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.kind);
        // The by-reference VT_I4 is backed by a Java int array, new for each row. If the failing
        // call did not let go of it, pinCount would stay above 0 at the end of the row.
        jintArray pinned = tjvm::newIntArray({1});
        ComError e = callFails(probe, "Raise", {jvBstr(r.kind), jvObject(VT_I4 | VT_BYREF, pinned)});
        CHECK_EQ(hex(e.hr), hex(r.hr));
        CHECK_EQ(e.form, 3);
        CHECK_EQ(e.source, std::string("dispatch.cpp"));
        CHECK_EQ(e.message, std::string(r.message));
        CHECK_EQ(tjvm::pinCount(), 0);   // the arguments are settled on this path too
    }

    // An identifier the object does not have.
    invoke(probe, nullptr, DISPID_UNKNOWN, DISPATCH_METHOD, jv(VT_EMPTY));
    // This is where an unchecked look-up ends: the -1 it gave for an unknown name, used as an
    // identifier, makes the call throw.
    ComError e = takeComError();
    CHECK_EQ(hex(e.hr), hex(DISP_E_MEMBERNOTFOUND));
    CHECK_EQ(e.message, std::string("Bad return code from Invoke()."));

    // No object at all.
    invoke(0, nullptr, 1, DISPATCH_METHOD, jv(VT_EMPTY));
    e = takeComError();
    CHECK_EQ(hex(e.hr), hex(E_POINTER));
    CHECK_EQ(e.message, std::string("Bad return code from Invoke()."));
    CHECK_EQ(releaseObject(probe), 0);
}

namespace {
void* (*g_realCalloc)(size_t, size_t) = nullptr;
size_t g_refusedBytes = 0;
// Refuses the argument block of a call with 9 arguments (9 x 16 bytes), nothing else: up to
// eight arguments live on the stack.
void* refuseBlock(size_t n, size_t size)
{
    // The product is compared, so the block is caught however the caller splits it between count
    // and size. Any other request of exactly 144 bytes through the hook would be refused too.
    if (n * size == 144) {
        g_refusedBytes = n * size;
        return nullptr;
    }
    return g_realCalloc(n, size);
}
} // namespace

TEST(an_argument_block_that_cannot_be_had)
{
    int probe = newProbe();
    tst::ImportHook hook(bridge().module(), "msvcrt.dll", "calloc", reinterpret_cast<void*>(refuseBlock));
    REQUIRE(hook.active());
    // refuseBlock forwards through this pointer, which is null until now, so the bridge must not
    // allocate between the installation of the hook and this line.
    g_realCalloc = hook.original<void* (*)(size_t, size_t)>();
    g_refusedBytes = 0;
    CHECK(report(probe, {jvI4(1), jvI4(2), jvI4(3), jvI4(4), jvI4(5), jvI4(6), jvI4(7), jvI4(8)}).find("args=8") !=
          std::string::npos);
    CHECK_EQ(g_refusedBytes, 0u);
    ComError e = callFails(probe, "Report", {jvI4(1), jvI4(2), jvI4(3), jvI4(4), jvI4(5), jvI4(6), jvI4(7), jvI4(8), jvI4(9)});
    // Ties the exception to the refused block, as E_OUTOFMEMORY alone could have another cause.
    CHECK_EQ(g_refusedBytes, 144u);
    CHECK_EQ(hex(e.hr), hex(E_OUTOFMEMORY));
    CHECK_EQ(e.form, 3);
    CHECK_EQ(e.message, std::string("Unable to allocate storage."));
    CHECK_EQ(releaseObject(probe), 0);
}

TEST(calls_through_another_interface)
{
    int probe = newProbe();
    // The count is taken before any call and compared again after the successful calls and after
    // the failed ones, so a reference leaked on either path shows.
    ULONG refs = refCount(probe);
    jobject result = jv(VT_EMPTY);
    invokeClsid(probe, VLT_PROBE2_IID_TEXT, args({jvI4(3)}), 1, DISPATCH_METHOD, result);
    CHECK(!takeComError().thrown);
    CHECK_EQ(resultText(result), std::string("iface=2 flags=1 args=1 named=0; [0] vt=0x0003 3"));
    // This is the IID of IDispatch itself, so the answer changes to iface=1. The same result
    // object is used again, and the text of the first call must be replaced.
    invokeClsid(probe, "{00020400-0000-0000-C000-000000000046}", nullptr, 1, DISPATCH_METHOD, result);
    CHECK(!takeComError().thrown);
    CHECK_EQ(resultText(result), std::string("iface=1 flags=1 args=0 named=0 rgvarg=null"));
    CHECK_EQ(refCount(probe), refs);   // the queried interface is released

    // No call through an interface that is not there.
    struct Row { const char* iid; HRESULT hr; const char* message; };
    // The message tells how far the call got. A well-formed identifier that the object does not
    // support reaches QueryInterface; the others stop at the conversion of the text. The one in
    // braces has 42 characters, too many for an identifier, and gives E_INVALIDARG like null, not
    // CO_E_CLASSSTRING.
    const Row rows[] = {
        {"{00000001-0000-0000-C000-000000000046}", E_NOINTERFACE, "Bad return code from QueryInterface()."},
        {"not an interface", CO_E_CLASSSTRING, "Bad return code from CLSIDFromString()."},
        {"{0123456789012345678901234567890123456789}", E_INVALIDARG, "Bad return code from CLSIDFromString()."},
        {nullptr, E_INVALIDARG, "Bad return code from CLSIDFromString()."},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.iid ? r.iid : "(null)");
        jintArray pinned = tjvm::newIntArray({1});
        invokeClsid(probe, r.iid, args({jvObject(VT_I4 | VT_BYREF, pinned)}), 1, DISPATCH_METHOD, result);
        ComError e = takeComError();
        CHECK(e.thrown);
        CHECK_EQ(hex(e.hr), hex(r.hr));
        CHECK_EQ(e.source, std::string("dispatch.cpp"));
        CHECK_EQ(e.message, std::string(r.message));
        CHECK_EQ(tjvm::pinCount(), 0);
    }
    // The interface text is valid here, so E_POINTER comes from the null object.
    invokeClsid(0, VLT_PROBE2_IID_TEXT, nullptr, 1, DISPATCH_METHOD, result);
    CHECK_EQ(hex(takeComError().hr), hex(E_POINTER));
    CHECK_EQ(refCount(probe), refs);
    CHECK_EQ(releaseObject(probe), 0);
}

TEST(a_result_object_carries_one_reference)
{
    int probe = newProbe();
    LONG live = fixtureLive();
    jobject result = call(probe, "Child", {}, DISPATCH_PROPERTYGET);
    CHECK_EQ(vtOf(result), static_cast<long long>(VT_DISPATCH));
    // intVal carries the interface pointer as a 32-bit integer, the form in which call and
    // releaseObject take an object.
    int child = tjvm::get(result, "intVal").i;
    REQUIRE(child != 0);
    CHECK_EQ(fixtureLive(), live + 1);
    CHECK_EQ(resultText(call(child, "Name", {}, DISPATCH_PROPERTYGET)), std::string("child"));
    // A remaining count of 0 shows that the result held the only reference: one AddRef too many
    // would leave 1 here and keep the live count up.
    CHECK_EQ(releaseObject(child), 0);
    CHECK_EQ(fixtureLive(), live);
    CHECK_EQ(releaseObject(probe), 0);
}
