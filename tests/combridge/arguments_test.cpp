// Java arguments as the server receives them: every Jvariant type by value and by reference,
// Jvariant arrays, plain Java objects and arrays (inside VT_VARIANT), and what is refused.
#include "bridge.h"

#include "check.h"
#include "intercept.h"

#include <cstdio>
#include <functional>
#include <string>

using namespace bt;

namespace {

// Start of the server's report for a call with one argument, up to and including the space after
// "[0]". The tables that use it list only what follows, so a change in the report's head is made
// here, while the tests with several arguments spell the head out themselves.
constexpr const char* kHead1 = "iface=1 flags=1 args=1 named=0; [0] ";

// Writes an interface pointer, which Java holds as an int, the way the server's report prints it:
// ptr(0x1234) gives "0x00001234".
std::string ptr(int p)
{
    char text[16];
    // The value goes through unsigned first, so a pointer above 0x7fffffff, negative as an int, is
    // not sign-extended where long is wider than int. The text takes "0x", eight digits and the
    // terminator, 11 of the 16 bytes.
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(static_cast<unsigned>(p)));
    return text;
}

// A class shaped like Dispatch (an int field IDispatch) but unrelated to it.
void declareShapes()
{
    tjvm::ClassDef("test/Shaped").field("IDispatch", "I").define();
    // It has an int field too, but under another name. A refusal of this class therefore shows
    // that the field is looked for by the name IDispatch, and that having some int field is not
    // enough.
    tjvm::ClassDef("test/Plain").field("other", "I").define();
    // Two subclasses of java.util.Date that differ only in the IDispatch field. Inside a
    // VT_VARIANT the first is expected to arrive as VT_EMPTY and the second as VT_DISPATCH, so the
    // field decides and not the superclass.
    tjvm::ClassDef("test/LaterDate", "java/util/Date").constructor("()V").define();
    tjvm::ClassDef("test/LaterDateProxy", "java/util/Date").field("IDispatch", "I").constructor("()V").define();
}

// One accepted argument. The Java value is built by a function so that checkRows can make it
// inside the row's own tracker and under the row's name, and not while the table is being set up.
struct Row {
    const char* name;
    std::function<jobject()> make;
    std::string expected;   // the fixture's description of argument 0
};

// Sends the rows one after another to the same probe and compares the server's whole description.
// After each call nothing allocated may be left over and no Java array may still be pinned, so a
// row checks the clean-up as well as the conversion.
void checkRows(const std::vector<Row>& rows)
{
    int probe = newProbe();
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        // A tracker per row, built before make() runs, ties a leftover allocation to the row named
        // in SCOPED_INFO. One tracker around the loop would blame the rows after the leaking one
        // as well.
        AllocTracker tracker;
        CHECK_EQ(report(probe, {r.make()}), kHead1 + r.expected);
        CHECK_EQ(tracker.outstanding(), std::string());
        CHECK_EQ(tjvm::pinCount(), 0);
    }
    // Checked after the last row: a reference to the probe kept by any of the calls would leave
    // the count above 0 here.
    CHECK_EQ(releaseObject(probe), 0);
}

// Arguments that the conversion refuses: the call is not made.
struct Refused {
    const char* name;
    std::function<jobject()> make;
    HRESULT hr;
};

// The counterpart of checkRows for calls that must fail in the conversion. Form, source and
// message are the same for the whole table, so only the HRESULT tells one kind of refusal from
// another. The checks for leftovers matter more here, since the failure path has to undo a
// conversion that is half done.
void checkRefused(const std::vector<Refused>& rows)
{
    int probe = newProbe();
    for (const Refused& r : rows) {
        SCOPED_INFO(r.name);
        AllocTracker tracker;
        ComError e = callFails(probe, "Report", {r.make()});
        // Both codes are compared as hex text, so a mismatch is printed in the notation the codes
        // are usually written in and not as a negative decimal.
        CHECK_EQ(hex(e.hr), hex(r.hr));
        CHECK_EQ(e.form, 3);
        CHECK_EQ(e.source, std::string("dispatch.cpp"));
        CHECK_EQ(e.message, std::string("Bad return code from JVariant2OleVariant()."));
        CHECK_EQ(tracker.outstanding(), std::string());
        CHECK_EQ(tjvm::pinCount(), 0);
    }
    CHECK_EQ(releaseObject(probe), 0);
}

} // namespace

// One Jvariant per row, passed by value. The probe "other" serves as the interface pointer for the
// VT_DISPATCH rows, and its reference count is checked once the table is through.
TEST(arguments_by_value)
{
    int other = newProbe();
    const std::string p = ptr(other);
    tjvm::ClassDef("test/Shaped").field("IDispatch", "I").define();
    checkRows({
        {"VT_EMPTY", [] { jobject v = jv(VT_EMPTY); tjvm::set(v, "intVal", tjvm::I(9)); return v; }, "vt=0x0000"},
        {"VT_NULL", [] { return jv(VT_NULL); }, "vt=0x0001"},
        {"VT_I2", [] { return jvI2(-5); }, "vt=0x0002 -5"},
        {"VT_I4", [] { return jvI4(123); }, "vt=0x0003 123"},
        {"VT_INT", [] { jobject v = jvI4(77); tjvm::set(v, "vt", tjvm::J(VT_INT)); return v; }, "vt=0x0016 77"},
        {"VT_R4", [] { return jvR4(1.5f); }, "vt=0x0004 1.5"},
        {"VT_R8", [] { return jvR8(-2.25); }, "vt=0x0005 -2.25"},
        {"VT_CY unscaled", [] { return jvCy(5); }, "vt=0x0006 5"},
        {"VT_BSTR", [] { return jvBstr(u8"h\u00e9llo"); }, u8"vt=0x0008 \"h\u00e9llo\"(5)"},
        {"VT_BSTR with NUL", [] { return jvObject(VT_BSTR, tjvm::str(std::u16string(u"a\0b", 3))); },
         std::string("vt=0x0008 \"a\0b\"(3)", 18)},
        {"VT_BSTR empty", [] { return jvBstr(""); }, "vt=0x0008 \"\"(0)"},
        {"VT_DISPATCH", [=] { return jvObject(VT_DISPATCH, dispatchObject(other)); }, "vt=0x0009 " + p},
        {"VT_DISPATCH shaped", [=] {
             // The object's class has nothing in common with Dispatch but the int field, yet the
             // expected text is the same as in the row before: the pointer is read through the
             // field, whatever the class.
             jobject s = tjvm::allocObject("test/Shaped");
             tjvm::set(s, "IDispatch", tjvm::I(other));
             return jvObject(VT_DISPATCH, s);
         }, "vt=0x0009 " + p},
        {"VT_ERROR is omitted", [] { jobject v = jv(VT_ERROR); tjvm::set(v, "intVal", tjvm::I(5)); return v; },
         "vt=0x000a 0x80020004"},
        {"VT_BOOL true", [] { return jvBool(true); }, "vt=0x000b -1"},
        {"VT_BOOL false", [] { return jvBool(false); }, "vt=0x000b 0"},
        {"VT_VARIANT Integer", [] { return jvObject(VT_VARIANT, tjvm::box(tjvm::I(7))); }, "vt=0x400c ->{vt=0x0003 7}"},
        {"VT_UI1", [] { return jvUi1(-56); }, "vt=0x0011 200"},
    });
    // Back at the single reference newProbe gave: whatever the conversions added to the pointer
    // for the length of a call has been released.
    CHECK_EQ(refCount(other), 1u);
    CHECK_EQ(releaseObject(other), 0);
}

// The by-reference form of the same types: the value sits in element 0 of a Java array, and the
// server sees a pointer to it, written "->" in the report.
TEST(arguments_by_reference)
{
    int other = newProbe();
    const std::string p = ptr(other);
    // Adds the VT_BYREF bit, 0x4000, to the type: VT_I4, 3, becomes 0x4003, and VT_ARRAY | VT_I4,
    // 0x2003, becomes 0x6003.
    auto byRef = [](long long vt, jobject array) { return jvObject(vt | VT_BYREF, array); };
    // VT_EMPTY and VT_NULL have no value to point at, so they need no array and lose the VT_BYREF
    // bit: 0x4001 is expected to arrive as 0x0001. The VT_I4 row passes {41, 99} and expects 41,
    // since only the first element is the value. JNI_TRUE, 1 in Java, has to be widened to
    // VARIANT_TRUE, -1, so the server cannot simply be shown the boolean[] itself.
    checkRows({
        {"VT_EMPTY", [=] { return byRef(VT_EMPTY, nullptr); }, "vt=0x0000"},
        {"VT_NULL goes plain", [=] { return byRef(VT_NULL, nullptr); }, "vt=0x0001"},
        {"VT_I2", [=] { return byRef(VT_I2, tjvm::newShortArray({-5})); }, "vt=0x4002 ->-5"},
        {"VT_I4", [=] { return byRef(VT_I4, tjvm::newIntArray({41, 99})); }, "vt=0x4003 ->41"},
        {"VT_INT", [=] { return byRef(VT_INT, tjvm::newIntArray({41})); }, "vt=0x4016 ->41"},
        {"VT_R4", [=] { return byRef(VT_R4, tjvm::newFloatArray({1.5f})); }, "vt=0x4004 ->1.5"},
        {"VT_R8", [=] { return byRef(VT_R8, tjvm::newDoubleArray({-2.25})); }, "vt=0x4005 ->-2.25"},
        {"VT_CY", [=] { return byRef(VT_CY, tjvm::newLongArray({5})); }, "vt=0x4006 ->5"},
        {"VT_BSTR", [=] { return byRef(VT_BSTR, tjvm::newStringArray({"hi"})); }, "vt=0x4008 ->\"hi\"(2)"},
        {"VT_DISPATCH", [=] { return byRef(VT_DISPATCH, one(kDispatch, dispatchObject(other))); }, "vt=0x4009 ->" + p},
        {"VT_ERROR", [=] { return byRef(VT_ERROR, tjvm::newIntArray({static_cast<jint>(0x80004005)})); },
         "vt=0x400a ->0x80004005"},
        {"VT_BOOL", [=] { return byRef(VT_BOOL, tjvm::newBooleanArray({JNI_TRUE})); }, "vt=0x400b ->-1"},
        {"VT_VARIANT", [=] { return byRef(VT_VARIANT, one("java/lang/Object", tjvm::box(tjvm::I(7)))); },
         "vt=0x400c ->{vt=0x0003 7}"},
        {"VT_UI1", [=] { return byRef(VT_UI1, tjvm::newByteArray(std::vector<jbyte>{7})); }, "vt=0x4011 ->7"},
        {"VT_ARRAY", [=] { return byRef(VT_ARRAY | VT_I4, one("java/lang/Object", tjvm::newIntArray({1, 2}))); },
         "vt=0x6003 ->sa{dims=1 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..1] : 1 2}"},
    });
    CHECK_EQ(refCount(other), 1u);
    CHECK_EQ(releaseObject(other), 0);
}

// IDispatch::Invoke takes its arguments in reverse, so the Java list (1, null, "x") is seen as [0]
// "x", [1] omitted, [2] 1. The Java null becomes VT_ERROR with DISP_E_PARAMNOTFOUND, the usual
// mark of an optional argument left out. A reversed loop or a dropped null would shift the
// positions in this text.
TEST(the_block_runs_from_the_last_argument)
{
    int probe = newProbe();
    CHECK_EQ(report(probe, {jvI4(1), nullptr, jvBstr("x")}),
             std::string("iface=1 flags=1 args=3 named=0; [0] vt=0x0008 \"x\"(1); [1] vt=0x000a 0x80020004; "
                         "[2] vt=0x0003 1"));
    CHECK_EQ(releaseObject(probe), 0);
}

// A null element is allowed for VT_DISPATCH by reference, unlike for VT_BSTR or VT_VARIANT by
// reference. The server gets a pointer to a null interface pointer, and the bridge puts a new
// Dispatch object into the caller's array, ready to take what a server might store there.
TEST(a_null_dispatch_by_reference_gets_a_proxy)
{
    int probe = newProbe();
    jobjectArray holder = tjvm::newObjectArray(kDispatch, {nullptr});
    CHECK_EQ(report(probe, {jvObject(VT_DISPATCH | VT_BYREF, holder)}), kHead1 + std::string("vt=0x4009 ->0x00000000"));
    // Read after the call, because the array was built with null in this place. The server stored
    // nothing, so the new object's IDispatch field is still 0.
    jobject made = tjvm::elements<jobject>(holder)[0];
    REQUIRE(made != nullptr);
    CHECK_EQ(tjvm::className(made), std::string(kDispatch));
    CHECK_EQ(tjvm::get(made, "IDispatch").i, 0);
    CHECK_EQ(releaseObject(probe), 0);
}

// The refusals of single Jvariants, with the HRESULT that each kind of mistake gives. The codes
// are part of what a Java caller can see, so a change in the order of the conversion's checks can
// break rows here even though the argument is still refused.
TEST(refused_arguments)
{
    declareShapes();
    auto byRef = [](long long vt, jobject array) { return jvObject(vt | VT_BYREF, array); };
    // An unsupported plain type gives DISP_E_BADVARTYPE, an unsupported type under VT_ARRAY
    // E_UNEXPECTED, a missing or unsuitable object E_INVALIDARG, and an object without the
    // IDispatch field E_FAIL. The type must not be cut to 16 bits first: 0x10003 would turn into
    // 3, VT_I4, and be accepted. By reference the unsupported type wins over the missing array:
    // VT_UNKNOWN with null gives DISP_E_BADVARTYPE, while VT_I4 with null gives E_INVALIDARG.
    checkRefused({
        {"VT_I1", [] { return jv(VT_I1); }, DISP_E_BADVARTYPE},
        {"VT_UNKNOWN", [] { return jv(VT_UNKNOWN); }, DISP_E_BADVARTYPE},
        {"VT_DECIMAL", [] { return jv(VT_DECIMAL); }, DISP_E_BADVARTYPE},
        {"VT_VECTOR bit", [] { return jv(VT_VECTOR | VT_I4); }, DISP_E_BADVARTYPE},
        {"upper bits", [] { return jv(0x10003); }, DISP_E_BADVARTYPE},
        {"upper bits with VT_ARRAY", [] { return jvObject(0x12003, tjvm::newIntArray({1})); }, E_UNEXPECTED},
        {"array of VT_I1", [] { return jvObject(VT_ARRAY | VT_I1, tjvm::newByteArray(std::vector<jbyte>{1})); }, E_UNEXPECTED},
        {"VT_VECTOR bit with VT_ARRAY", [] { return jvObject(VT_ARRAY | VT_VECTOR | VT_I4, tjvm::newIntArray({1})); }, E_UNEXPECTED},
        {"VT_RESERVED bit with VT_ARRAY", [] { return jvObject(VT_ARRAY | VT_RESERVED | VT_I4, tjvm::newIntArray({1})); }, E_UNEXPECTED},
        {"VT_BSTR null", [] { return jvObject(VT_BSTR, nullptr); }, E_INVALIDARG},
        {"VT_BSTR not a string", [] { return jvObject(VT_BSTR, tjvm::box(tjvm::I(1))); }, E_INVALIDARG},
        {"VT_DATE null", [] { return jvObject(VT_DATE, nullptr); }, E_INVALIDARG},
        {"VT_DATE not a date", [] { return jvObject(VT_DATE, tjvm::str("x")); }, E_INVALIDARG},
        {"VT_DISPATCH null", [] { return jvObject(VT_DISPATCH, nullptr); }, E_INVALIDARG},
        {"VT_DISPATCH without field", [] { return jvObject(VT_DISPATCH, tjvm::allocObject("test/Plain")); }, E_FAIL},
        {"VT_VARIANT null", [] { return jvObject(VT_VARIANT, nullptr); }, E_INVALIDARG},
        {"VT_ARRAY null", [] { return jvObject(VT_ARRAY | VT_I4, nullptr); }, E_INVALIDARG},
        {"VT_ARRAY wrong array", [] { return jvObject(VT_ARRAY | VT_I4, tjvm::newShortArray({1})); }, E_INVALIDARG},
        {"VT_ARRAY null string", [] { return jvObject(VT_ARRAY | VT_BSTR, tjvm::newObjectArray("java/lang/String", {nullptr})); }, E_INVALIDARG},
        {"VT_ARRAY null dispatch", [] { return jvObject(VT_ARRAY | VT_DISPATCH, tjvm::newObjectArray(kDispatch, {nullptr})); }, E_INVALIDARG},
        {"VT_ARRAY dispatch without field", [] { return jvObject(VT_ARRAY | VT_DISPATCH, tjvm::newObjectArray("java/lang/Object", {tjvm::str("x")})); }, E_FAIL},
        {"by ref VT_UNKNOWN without array", [=] { return byRef(VT_UNKNOWN, nullptr); }, DISP_E_BADVARTYPE},
        {"by ref VT_I1 in an int[]", [=] { return byRef(VT_I1, tjvm::newIntArray({1})); }, DISP_E_BADVARTYPE},
        {"by ref VT_UNKNOWN in an Object[]", [=] { return byRef(VT_UNKNOWN, one("java/lang/Object", nullptr)); }, DISP_E_BADVARTYPE},
        {"by ref no array", [=] { return byRef(VT_I4, nullptr); }, E_INVALIDARG},
        {"by ref empty array", [=] { return byRef(VT_I4, tjvm::newIntArray({})); }, E_INVALIDARG},
        {"by ref wrong array", [=] { return byRef(VT_R8, tjvm::newIntArray({1})); }, E_INVALIDARG},
        {"by ref empty boolean[]", [=] { return byRef(VT_BOOL, tjvm::newBooleanArray({})); }, E_INVALIDARG},
        {"by ref BSTR null element", [=] { return byRef(VT_BSTR, tjvm::newObjectArray("java/lang/String", {nullptr})); }, E_INVALIDARG},
        {"by ref BSTR empty array", [=] { return byRef(VT_BSTR, tjvm::newObjectArray("java/lang/String", {})); }, E_INVALIDARG},
        {"by ref VARIANT null element", [=] { return byRef(VT_VARIANT, one("java/lang/Object", nullptr)); }, E_INVALIDARG},
        {"by ref ARRAY null element", [=] { return byRef(VT_ARRAY | VT_I4, one("java/lang/Object", nullptr)); }, E_INVALIDARG},
        {"by ref DATE null element", [=] { return byRef(VT_DATE, tjvm::newObjectArray("java/util/Date", {nullptr})); }, E_INVALIDARG},
        {"by ref primitive as Object[]", [=] { return byRef(VT_BSTR, tjvm::newIntArray({1})); }, E_INVALIDARG},
        // Elements converted before the one refused are freed again, nested ones too.
        {"VT_ARRAY of VARIANTs refused part-way", [] {
             // The null String is the one bad value, two arrays down and behind good ones. By then
             // the outer array holds converted elements and the nested one holds an Integer and a
             // String[], so memory of several kinds and at two depths has to be given back.
             jobject nested = tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(2)), tjvm::newStringArray({"a"}),
                                                                        tjvm::newObjectArray("java/lang/String", {nullptr})});
             return jvObject(VT_ARRAY | VT_VARIANT,
                             tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(1)), tjvm::str("s"), nested}));
         }, E_INVALIDARG},
        {"by ref VT_ARRAY of VARIANTs refused part-way", [=] {
             // The same with one more step between: the refused array sits in the one-element
             // Object[] that stands for the reference, so what was set up for the reference has to
             // go as well.
             jobject values = tjvm::newObjectArray("java/lang/Object", {tjvm::str("s"),
                                                                        tjvm::newObjectArray("java/lang/String", {nullptr})});
             return byRef(VT_ARRAY | VT_VARIANT, one("java/lang/Object", values));
         }, E_INVALIDARG},
    });
}

// Here the clean-up runs across arguments and not within one: a call whose first argument is
// refused must release what the five others already hold. Nothing is sent to the server.
TEST(arguments_before_a_refused_one_are_released)
{
    int probe = newProbe();
    // Kept in a variable so that its content can be looked at after the failed call.
    jintArray pinned = tjvm::newIntArray({41});
    AllocTracker tracker;
    // Converted from the last: the arrays, the string and the pinned array are done when the
    // first fails.
    jobject nested = tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(3)), tjvm::str("deeper")});
    // VT_I1 stands first because the conversion starts at the other end; placed last, it would be
    // refused before anything was there to release. "nested" is used in two arguments, so each of
    // them has to make and free its own copy of it.
    ComError e = callFails(probe, "Report",
                           {jv(VT_I1), jvObject(VT_I4 | VT_BYREF, pinned), jvBstr("freed"),
                            jvObject(VT_VARIANT, tjvm::newObjectArray("java/lang/Object", {tjvm::str("in a variant")})),
                            jvObject(VT_ARRAY | VT_VARIANT, tjvm::newObjectArray("java/lang/Object", {tjvm::str("e"), nested})),
                            jvObject(VT_ARRAY | VT_VARIANT | VT_BYREF,
                                     one("java/lang/Object", tjvm::newObjectArray("java/lang/Object", {nested})))});
    // This code belongs to the VT_I1 argument. Had one of the array or string arguments been
    // refused before it, as with a null element, the code would be E_INVALIDARG, and the checks
    // below would prove less.
    CHECK_EQ(hex(e.hr), hex(DISP_E_BADVARTYPE));
    CHECK_EQ(tracker.outstanding(), std::string());
    CHECK_EQ(tjvm::pinCount(), 0);
    // Giving the array back after a failed call must leave its content as it was.
    CHECK_EQ(element<jint>(pinned, 0), 41);
    CHECK_EQ(releaseObject(probe), 0);
}

// Jvariants whose type names the element type, from one-dimensional Java arrays. The report shows
// the SAFEARRAY's descriptor as well as its data, so feature flags, recorded type and element size
// are pinned down too. Element sizes of 4 for strings and interfaces are 32-bit pointers.
TEST(jvariant_arrays_of_every_element_type)
{
    declareShapes();
    int other = newProbe();
    const std::string p = ptr(other);
    auto array = [](long long element, jobject values) { return jvObject(VT_ARRAY | element, values); };
    // The features are sums of FADF_ flags: 0x0080 says that the type is recorded, 0x0100 marks
    // BSTRs, 0x0800 VARIANTs, and 0x0440 is interface pointers (0x0400) with a recorded IID
    // (0x0040). For VT_INT the VARIANT keeps 0x2016 while the array itself records type 3. Bytes
    // widen without sign: -1 as VT_UI4 is 255, not 4294967295. An empty array has the bounds
    // [0..-1], as the upper bound is the lower one plus the count less 1.
    checkRows({
        {"VT_I2", [=] { return array(VT_I2, tjvm::newShortArray({1, -2})); },
         "vt=0x2002 sa{dims=1 features=0x0080 vt=2 cb=2 locks=0 bounds=[0..1] : 1 -2}"},
        {"VT_I4", [=] { return array(VT_I4, tjvm::newIntArray({7, 8, 9})); },
         "vt=0x2003 sa{dims=1 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..2] : 7 8 9}"},
        {"VT_INT recorded as VT_I4", [=] { return array(VT_INT, tjvm::newIntArray({5})); },
         "vt=0x2016 sa{dims=1 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..0] : 5}"},
        {"VT_R4", [=] { return array(VT_R4, tjvm::newFloatArray({0.5f})); },
         "vt=0x2004 sa{dims=1 features=0x0080 vt=4 cb=4 locks=0 bounds=[0..0] : 0.5}"},
        {"VT_R8", [=] { return array(VT_R8, tjvm::newDoubleArray({1.25, 2})); },
         "vt=0x2005 sa{dims=1 features=0x0080 vt=5 cb=8 locks=0 bounds=[0..1] : 1.25 2}"},
        {"VT_CY", [=] { return array(VT_CY, tjvm::newLongArray({5, -6})); },
         "vt=0x2006 sa{dims=1 features=0x0080 vt=6 cb=8 locks=0 bounds=[0..1] : 5 -6}"},
        {"VT_BSTR", [=] { return array(VT_BSTR, tjvm::newStringArray({"a", "bc"})); },
         "vt=0x2008 sa{dims=1 features=0x0180 vt=8 cb=4 locks=0 bounds=[0..1] : \"a\"(1) \"bc\"(2)}"},
        {"VT_DISPATCH", [=] { return array(VT_DISPATCH, tjvm::newObjectArray(kDispatch, {dispatchObject(other)})); },
         "vt=0x2009 sa{dims=1 features=0x0440 vt=9 cb=4 locks=0 bounds=[0..0] : " + p + "}"},
        {"VT_DISPATCH of shaped objects", [=] {
             // Put into an Object[], not a Dispatch[], so the element's own field has to do:
             // neither the class of the array nor that of the element says Dispatch.
             jobject s = tjvm::allocObject("test/Shaped");
             tjvm::set(s, "IDispatch", tjvm::I(other));
             return array(VT_DISPATCH, tjvm::newObjectArray("java/lang/Object", {s}));
         }, "vt=0x2009 sa{dims=1 features=0x0440 vt=9 cb=4 locks=0 bounds=[0..0] : " + p + "}"},
        {"VT_ERROR", [=] { return array(VT_ERROR, tjvm::newIntArray({static_cast<jint>(0x80020004)})); },
         "vt=0x200a sa{dims=1 features=0x0080 vt=10 cb=4 locks=0 bounds=[0..0] : 0x80020004}"},
        {"VT_BOOL", [=] { return array(VT_BOOL, tjvm::newBooleanArray({JNI_TRUE, JNI_FALSE})); },
         "vt=0x200b sa{dims=1 features=0x0080 vt=11 cb=2 locks=0 bounds=[0..1] : -1 0}"},
        // Each element points at the VARIANT its object was converted into.
        {"VT_VARIANT", [=] {
             // The null in the middle must keep its place as VT_EMPTY. Skipping it would move "s"
             // to index 1 and shorten the bounds.
             return array(VT_VARIANT, tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(1)), nullptr, tjvm::str("s")}));
         }, "vt=0x200c sa{dims=1 features=0x0880 vt=12 cb=16 locks=0 bounds=[0..2] : {vt=0x400c ->{vt=0x0003 1}} "
            "{vt=0x0000} {vt=0x400c ->{vt=0x0008 \"s\"(1)}}}"},
        {"VT_VARIANT holding an object array", [=] {
             // An object array inside an element becomes a SAFEARRAY of its own behind the
             // element's pointer, not a second dimension: both descriptors say dims=1.
             jobject nested = tjvm::newObjectArray("java/lang/Object", {tjvm::str("n"), tjvm::box(tjvm::S(2))});
             return array(VT_VARIANT, tjvm::newObjectArray("java/lang/Object", {nested}));
         }, "vt=0x200c sa{dims=1 features=0x0880 vt=12 cb=16 locks=0 bounds=[0..0] : {vt=0x400c ->{vt=0x200c "
            "sa{dims=1 features=0x0880 vt=12 cb=16 locks=0 bounds=[0..1] : {vt=0x400c ->{vt=0x0008 \"n\"(1)}} "
            "{vt=0x400c ->{vt=0x0002 2}}}}}}"},
        {"VT_UI1", [=] { return array(VT_UI1, tjvm::newByteArray(std::vector<jbyte>{1, -1})); },
         "vt=0x2011 sa{dims=1 features=0x0080 vt=17 cb=1 locks=0 bounds=[0..1] : 1 255}"},
        {"VT_DECIMAL from double[]", [=] { return array(VT_DECIMAL, tjvm::newDoubleArray({1.5, -2})); },
         "vt=0x200e sa{dims=1 features=0x0080 vt=14 cb=16 locks=0 bounds=[0..1] : 1.5 -2}"},
        {"VT_UI4 from byte[]", [=] { return array(VT_UI4, tjvm::newByteArray(std::vector<jbyte>{-1, 2})); },
         "vt=0x2013 sa{dims=1 features=0x0080 vt=19 cb=4 locks=0 bounds=[0..1] : 255 2}"},
        {"empty", [=] { return array(VT_I4, tjvm::newIntArray({})); },
         "vt=0x2003 sa{dims=1 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..-1] :}"},
    });
    CHECK_EQ(refCount(other), 1u);
    CHECK_EQ(releaseObject(other), 0);
}

// Repeats a few element types with the newer allocation function hidden, so that the bridge has to
// fill in the descriptor's features and type itself. The expected texts match those of the normal
// path except for VT_DISPATCH.
TEST(descriptors_are_written_by_hand_without_the_ex_form)
{
    int other = newProbe();
    const std::string p = ptr(other);
    // A system without SafeArrayAllocDescriptorEx: the features and the type are set by hand.
    tst::ProcStandIn absent(bridge().module(), "SafeArrayAllocDescriptorEx", nullptr);
    auto array = [](long long element, jobject values) { return jvObject(VT_ARRAY | element, values); };
    int probe = newProbe();
    struct R { const char* name; jobject value; std::string expected; };
    // For VT_DISPATCH the features are 0x0480 here and 0x0440 with the Ex function: the interface
    // flag 0x0400 goes with a recorded type (0x0080) in place of a recorded IID (0x0040). The
    // values are built on the spot and not by functions, so the table has to come after the probe
    // "other" and the lambda it uses.
    const R rows[] = {
        {"VT_I4", array(VT_I4, tjvm::newIntArray({3})), "vt=0x2003 sa{dims=1 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..0] : 3}"},
        {"VT_BSTR", array(VT_BSTR, tjvm::newStringArray({"a"})), "vt=0x2008 sa{dims=1 features=0x0180 vt=8 cb=4 locks=0 bounds=[0..0] : \"a\"(1)}"},
        {"VT_DISPATCH", array(VT_DISPATCH, tjvm::newObjectArray(kDispatch, {dispatchObject(other)})),
         "vt=0x2009 sa{dims=1 features=0x0480 vt=9 cb=4 locks=0 bounds=[0..0] : " + p + "}"},
        {"VT_VARIANT", array(VT_VARIANT, tjvm::newObjectArray("java/lang/Object", {nullptr, tjvm::box(tjvm::I(2))})),
         "vt=0x200c sa{dims=1 features=0x0880 vt=12 cb=16 locks=0 bounds=[0..1] : {vt=0x0000} {vt=0x400c ->{vt=0x0003 2}}}"},
        {"VT_DECIMAL", array(VT_DECIMAL, tjvm::newDoubleArray({4})), "vt=0x200e sa{dims=1 features=0x0080 vt=14 cb=16 locks=0 bounds=[0..0] : 4}"},
    };
    for (const R& r : rows) {
        SCOPED_INFO(r.name);
        CHECK_EQ(report(probe, {r.value}), kHead1 + r.expected);
    }
    // At least one look-up for each of the five rows. Without this check the test would still pass
    // for most rows if the bridge held on to a pointer found earlier and never took the path meant
    // here.
    CHECK_GE(absent.lookups(), 5);
    CHECK_EQ(releaseObject(probe), 0);
    CHECK_EQ(releaseObject(other), 0);
}

// Plain Java objects handed over as VT_VARIANT, where the object's class alone decides the type.
// The table goes from boxed values over one-dimensional arrays to arrays of several dimensions and
// their odd shapes.
TEST(objects_inside_a_variant)
{
    declareShapes();
    int other = newProbe();
    const std::string p = ptr(other);
    auto variant = [](jobject o) { return jvObject(VT_VARIANT, o); };
    auto inner = [](const std::string& s) { return "vt=0x400c ->{" + s + "}"; };
    // An object of an unknown class is not refused but sent as VT_EMPTY. A Long goes as the raw
    // currency value, so 5 stays 5 and is not scaled by 10000. A char[] keeps only the low byte of
    // each character: 0x141 is 321, and 321 - 256 = 65, the same as 'A'. Arrays of Dispatch or
    // Integer objects become arrays of VARIANTs, unlike String[], which becomes an array of BSTRs.
    checkRows({
        {"String", [=] { return variant(tjvm::str("t")); }, inner("vt=0x0008 \"t\"(1)")},
        {"Short", [=] { return variant(tjvm::box(tjvm::S(-3))); }, inner("vt=0x0002 -3")},
        {"Integer", [=] { return variant(tjvm::box(tjvm::I(7))); }, inner("vt=0x0003 7")},
        {"Float", [=] { return variant(tjvm::box(tjvm::F(0.25f))); }, inner("vt=0x0004 0.25")},
        {"Double", [=] { return variant(tjvm::box(tjvm::D(1e10))); }, inner("vt=0x0005 1e+10")},
        {"Long as currency", [=] { return variant(tjvm::box(tjvm::J(5))); }, inner("vt=0x0006 5")},
        {"Boolean", [=] { return variant(tjvm::box(tjvm::Z(true))); }, inner("vt=0x000b -1")},
        {"Byte", [=] { return variant(tjvm::box(tjvm::B(-1))); }, inner("vt=0x0011 255")},
        {"Dispatch", [=] { return variant(dispatchObject(other)); }, inner("vt=0x0009 " + p)},
        {"shaped", [=] {
             jobject s = tjvm::allocObject("test/Shaped");
             tjvm::set(s, "IDispatch", tjvm::I(other));
             return variant(s);
         }, inner("vt=0x0009 " + p)},
        {"nothing it stands for", [=] { return variant(tjvm::allocObject("test/Plain")); }, inner("vt=0x0000")},
        {"a Date subclass is no date", [=] { return variant(tjvm::newObject("test/LaterDate", "()V")); }, inner("vt=0x0000")},
        {"a Date subclass with a pointer", [=] {
             jobject d = tjvm::newObject("test/LaterDateProxy", "()V");
             tjvm::set(d, "IDispatch", tjvm::I(other));
             return variant(d);
         }, inner("vt=0x0009 " + p)},
        {"int[2][3]", [=] {
             // A Java array of arrays becomes one SAFEARRAY with dims=2: the outer length 2 gives
             // the first bounds, [0..1], and the row length 3 the second, [0..2].
             return variant(tjvm::newObjectArray("[I", {tjvm::newIntArray({0, 1, 2}), tjvm::newIntArray({10, 11, 12})}));
         }, inner("vt=0x2003 sa{dims=2 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..1][0..2] : 0 1 2 10 11 12}")},
        {"int[][][]", [=] {
             // Three dimensions with the lengths 2, 1 and 2. Unequal lengths show a mix-up in the
             // order of the bounds, which a cube would hide.
             jobject a = tjvm::newObjectArray("[I", {tjvm::newIntArray({1, 2})});
             jobject b = tjvm::newObjectArray("[I", {tjvm::newIntArray({3, 4})});
             return variant(tjvm::newObjectArray("[[I", {a, b}));
         }, inner("vt=0x2003 sa{dims=3 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..1][0..0][0..1] : 1 2 3 4}")},
        {"byte[]", [=] { return variant(tjvm::newByteArray(std::vector<jbyte>{-1, 2})); },
         inner("vt=0x2011 sa{dims=1 features=0x0080 vt=17 cb=1 locks=0 bounds=[0..1] : 255 2}")},
        {"char[] low bytes", [=] { return variant(tjvm::newCharArray({'A', 0x141})); },
         inner("vt=0x2011 sa{dims=1 features=0x0080 vt=17 cb=1 locks=0 bounds=[0..1] : 65 65}")},
        {"double[]", [=] { return variant(tjvm::newDoubleArray({0.5})); },
         inner("vt=0x2005 sa{dims=1 features=0x0080 vt=5 cb=8 locks=0 bounds=[0..0] : 0.5}")},
        {"float[]", [=] { return variant(tjvm::newFloatArray({0.5f})); },
         inner("vt=0x2004 sa{dims=1 features=0x0080 vt=4 cb=4 locks=0 bounds=[0..0] : 0.5}")},
        {"long[]", [=] { return variant(tjvm::newLongArray({-9})); },
         inner("vt=0x2006 sa{dims=1 features=0x0080 vt=6 cb=8 locks=0 bounds=[0..0] : -9}")},
        {"short[]", [=] { return variant(tjvm::newShortArray({-9})); },
         inner("vt=0x2002 sa{dims=1 features=0x0080 vt=2 cb=2 locks=0 bounds=[0..0] : -9}")},
        {"boolean[]", [=] { return variant(tjvm::newBooleanArray({JNI_FALSE, JNI_TRUE})); },
         inner("vt=0x200b sa{dims=1 features=0x0080 vt=11 cb=2 locks=0 bounds=[0..1] : 0 -1}")},
        {"String[]", [=] { return variant(tjvm::newStringArray({"x"})); },
         inner("vt=0x2008 sa{dims=1 features=0x0180 vt=8 cb=4 locks=0 bounds=[0..0] : \"x\"(1)}")},
        {"Object[]", [=] {
             return variant(tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(1)), nullptr, tjvm::newIntArray({2})}));
         }, inner("vt=0x200c sa{dims=1 features=0x0880 vt=12 cb=16 locks=0 bounds=[0..2] : {vt=0x400c ->{vt=0x0003 1}} "
                  "{vt=0x0000} {vt=0x400c ->{vt=0x2003 sa{dims=1 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..0] : 2}}}}")},
        {"Object[] in Object[]", [=] {
             jobject nested = tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(2)), tjvm::str("m")});
             return variant(tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(1)), nested}));
         }, inner("vt=0x200c sa{dims=1 features=0x0880 vt=12 cb=16 locks=0 bounds=[0..1] : {vt=0x400c ->{vt=0x0003 1}} "
                  "{vt=0x400c ->{vt=0x200c sa{dims=1 features=0x0880 vt=12 cb=16 locks=0 bounds=[0..1] : "
                  "{vt=0x400c ->{vt=0x0003 2}} {vt=0x400c ->{vt=0x0008 \"m\"(1)}}}}}}")},
        {"Object[2][2]", [=] {
             // The outer array's class is Object[][], so this is one array with dims=2. The row
             // before holds an array too, but in an Object[], and there it stays a nested array:
             // the declared class decides, not the content.
             jobject a = tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(1)), nullptr});
             jobject b = tjvm::newObjectArray("java/lang/Object", {tjvm::str("c"), tjvm::box(tjvm::Z(false))});
             return variant(tjvm::newObjectArray("[Ljava/lang/Object;", {a, b}));
         }, inner("vt=0x200c sa{dims=2 features=0x0880 vt=12 cb=16 locks=0 bounds=[0..1][0..1] : {vt=0x400c ->{vt=0x0003 1}} "
                  "{vt=0x0000} {vt=0x400c ->{vt=0x0008 \"c\"(1)}} {vt=0x400c ->{vt=0x000b 0}}}")},
        {"Dispatch[] as VARIANTs", [=] { return variant(tjvm::newObjectArray(kDispatch, {dispatchObject(other)})); },
         inner("vt=0x200c sa{dims=1 features=0x0880 vt=12 cb=16 locks=0 bounds=[0..0] : {vt=0x400c ->{vt=0x0009 " + p + "}}}")},
        {"Integer[] as VARIANTs", [=] { return variant(tjvm::newObjectArray("java/lang/Integer", {tjvm::box(tjvm::I(4))})); },
         inner("vt=0x200c sa{dims=1 features=0x0880 vt=12 cb=16 locks=0 bounds=[0..0] : {vt=0x400c ->{vt=0x0003 4}}}")},
        {"a shorter row leaves zeros", [=] {
             // The first row fixes the row length at 2. The second fills one place, and the other
             // keeps the zero of the new array.
             return variant(tjvm::newObjectArray("[I", {tjvm::newIntArray({1, 2}), tjvm::newIntArray({3})}));
         }, inner("vt=0x2003 sa{dims=2 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..1][0..1] : 1 2 3 0}")},
        {"a missing row leaves zeros", [=] {
             // A null row is accepted after the first one and leaves its whole row at zero. A null
             // first row is refused in refused_plain_arrays, since it gives no row length.
             return variant(tjvm::newObjectArray("[I", {tjvm::newIntArray({1, 2}), nullptr}));
         }, inner("vt=0x2003 sa{dims=2 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..1][0..1] : 1 2 0 0}")},
        {"no rows", [=] { return variant(tjvm::newObjectArray("[I", {})); },
         inner("vt=0x2003 sa{dims=2 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..-1][0..-1] :}")},
        {"empty rows", [=] { return variant(tjvm::newObjectArray("[I", {tjvm::newIntArray({}), tjvm::newIntArray({})})); },
         inner("vt=0x2003 sa{dims=2 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..1][0..-1] :}")},
    });
    // The VARIANTs that held the object took references of their own and gave them back.
    CHECK_EQ(refCount(other), 1u);
    CHECK_EQ(releaseObject(other), 0);
}

// Primitive rows go into the array's data a row at a time: across the stride of the left-most
// dimension, converted where the element type differs from the Java type, shorter rows leaving
// zeros.
TEST(plain_arrays_of_every_primitive_type_in_two_dimensions)
{
    auto variant = [](jobject o) { return jvObject(VT_VARIANT, o); };
    auto inner = [](const std::string& s) { return "vt=0x400c ->{" + s + "}"; };
    // Builds a two-row array. cls names the class of a row, not of the whole: "[S" gives a
    // short[][], and "[[I" an int[][][].
    auto rows = [](const char* cls, jobject a, jobject b) { return tjvm::newObjectArray(cls, {a, b}); };
    // In a SAFEARRAY the left-most index moves fastest, while a Java row is contiguous. The values
    // of long[2][3] therefore lie in memory as 5 -8 6 9 7 10, a row's neighbours two elements
    // apart, and the report lists them by index as 5 6 7 -8 9 10. Copying a row in one block would
    // pass with one dimension and fail here.
    checkRows({
        {"short[2][2]", [=] { return variant(rows("[S", tjvm::newShortArray({1, -2}), tjvm::newShortArray({3}))); },
         inner("vt=0x2002 sa{dims=2 features=0x0080 vt=2 cb=2 locks=0 bounds=[0..1][0..1] : 1 -2 3 0}")},
        {"long[2][3]", [=] { return variant(rows("[J", tjvm::newLongArray({5, 6, 7}), tjvm::newLongArray({-8, 9, 10}))); },
         inner("vt=0x2006 sa{dims=2 features=0x0080 vt=6 cb=8 locks=0 bounds=[0..1][0..2] : 5 6 7 -8 9 10}")},
        {"float[3][1]", [=] {
             return variant(tjvm::newObjectArray("[F", {tjvm::newFloatArray({0.5f}), tjvm::newFloatArray({1.5f}),
                                                        tjvm::newFloatArray({-2})}));
         }, inner("vt=0x2004 sa{dims=2 features=0x0080 vt=4 cb=4 locks=0 bounds=[0..2][0..0] : 0.5 1.5 -2}")},
        {"double[2][2]", [=] { return variant(rows("[D", tjvm::newDoubleArray({0.25, 1e10}), tjvm::newDoubleArray({-1}))); },
         inner("vt=0x2005 sa{dims=2 features=0x0080 vt=5 cb=8 locks=0 bounds=[0..1][0..1] : 0.25 1e+10 -1 0}")},
        {"boolean[2][2]", [=] {
             // Two reasons to go value by value: a Java boolean takes one byte and a VARIANT_BOOL
             // two, and 1 has to become -1. The missing fourth value is left as 0.
             return variant(rows("[Z", tjvm::newBooleanArray({JNI_TRUE, JNI_FALSE}), tjvm::newBooleanArray({JNI_TRUE})));
         }, inner("vt=0x200b sa{dims=2 features=0x0080 vt=11 cb=2 locks=0 bounds=[0..1][0..1] : -1 0 -1 0}")},
        {"char[2][2] low bytes", [=] { return variant(rows("[C", tjvm::newCharArray({'A', 0x141}), tjvm::newCharArray({'b', 'c'}))); },
         inner("vt=0x2011 sa{dims=2 features=0x0080 vt=17 cb=1 locks=0 bounds=[0..1][0..1] : 65 65 98 99}")},
        {"byte[2][2]", [=] {
             return variant(rows("[B", tjvm::newByteArray(std::vector<jbyte>{-1, 2}), tjvm::newByteArray(std::vector<jbyte>{3, 4})));
         }, inner("vt=0x2011 sa{dims=2 features=0x0080 vt=17 cb=1 locks=0 bounds=[0..1][0..1] : 255 2 3 4}")},
        {"int[2][2][2]", [=] {
             // Only the last row is short, so the zero is expected at the very end, index
             // [1][1][1]. A wrong stride in any of the three dimensions would put it, or the 7,
             // elsewhere.
             jobject a = rows("[I", tjvm::newIntArray({1, 2}), tjvm::newIntArray({3, 4}));
             jobject b = rows("[I", tjvm::newIntArray({5, 6}), tjvm::newIntArray({7}));
             return variant(rows("[[I", a, b));
         }, inner("vt=0x2003 sa{dims=3 features=0x0080 vt=3 cb=4 locks=0 bounds=[0..1][0..1][0..1] : 1 2 3 4 5 6 7 0}")},
    });
}

// Arrays inside a VT_VARIANT that have no SAFEARRAY form. Shapes that are merely short are filled
// with zeros instead, as the tests above show.
TEST(refused_plain_arrays)
{
    // In the first row the length of row 0, 1, sets the bounds to [0..0], so the 3 in the longer
    // second row would go to index 1, outside them; hence DISP_E_BADINDEX and not E_INVALIDARG.
    checkRefused({
        {"a longer row", [] { return jvObject(VT_VARIANT, tjvm::newObjectArray("[I", {tjvm::newIntArray({1}), tjvm::newIntArray({2, 3})})); },
         DISP_E_BADINDEX},
        {"a null first row", [] { return jvObject(VT_VARIANT, tjvm::newObjectArray("[I", {nullptr, tjvm::newIntArray({1})})); },
         E_INVALIDARG},
        {"a null string", [] { return jvObject(VT_VARIANT, tjvm::newObjectArray("java/lang/String", {nullptr})); },
         E_INVALIDARG},
        {"an array holding itself", [] {
             // The array can only be put into itself after it exists, so it is made with a null
             // element first. The conversion has to stop with an error; following the elements
             // without a limit would exhaust the stack.
             jobjectArray a = tjvm::newObjectArray("java/lang/Object", {nullptr});
             tjvm::env()->SetObjectArrayElement(a, 0, a);
             return jvObject(VT_VARIANT, a);
         }, E_INVALIDARG},
        {"a refused element deep inside", [] {
             jobject inner = tjvm::newObjectArray("java/lang/String", {tjvm::str("ok"), nullptr});
             return jvObject(VT_VARIANT, tjvm::newObjectArray("java/lang/Object", {tjvm::str("a"), inner}));
         }, E_INVALIDARG},
        // Elements converted before the one refused are freed again, nested ones too.
        {"an unconvertible element after convertible ones", [] {
             return jvObject(VT_VARIANT, tjvm::newObjectArray("java/lang/Object", {
                 tjvm::box(tjvm::I(1)), tjvm::str("s"), tjvm::newObjectArray("java/lang/String", {nullptr})}));
         }, E_INVALIDARG},
        {"refused in a nested object array", [] {
             // The null String lies three arrays below the outermost one, with a converted element
             // before it at each of the levels above, so the release has to work its way back
             // through all of them.
             jobject deepest = tjvm::newObjectArray("java/lang/Object", {tjvm::str("x"), tjvm::newObjectArray("java/lang/String", {nullptr})});
             jobject nested = tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(2)), deepest});
             return jvObject(VT_VARIANT, tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(1)), nested}));
         }, E_INVALIDARG},
        {"a longer row after converted elements", [] {
             // The failure is one of shape and comes after "s" has been converted. The ragged
             // array's own first row is already copied by then, and the reference around the whole
             // has to be undone too.
             jobject ragged = tjvm::newObjectArray("[I", {tjvm::newIntArray({1}), tjvm::newIntArray({2, 3})});
             return jvObject(VT_VARIANT | VT_BYREF, one("java/lang/Object",
                             tjvm::newObjectArray("java/lang/Object", {tjvm::str("s"), ragged})));
         }, DISP_E_BADINDEX},
        {"refused in the second row of Object[2][2]", [] {
             // The first row is complete and the second half done when the null String turns up.
             // Freeing just the row at hand would leave the VARIANTs of row 0 behind.
             jobject a = tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(1)), tjvm::str("a")});
             jobject b = tjvm::newObjectArray("java/lang/Object", {tjvm::str("b"), tjvm::newObjectArray("java/lang/String", {nullptr})});
             return jvObject(VT_VARIANT, tjvm::newObjectArray("[Ljava/lang/Object;", {a, b}));
         }, E_INVALIDARG},
    });
}


// A depth of 20 must pass, so the guard that refuses an array holding itself may not be set lower
// than this.
TEST(object_arrays_nested_deeply)
{
    int probe = newProbe();
    // Twenty levels: each level's references live in a frame of its own.
    jobject value = tjvm::box(tjvm::I(1));
    // Wraps the Integer 20 times in a one-element Object[], all before the tracker exists, so the
    // counts below belong to the call alone.
    for (int i = 0; i < 20; ++i)
        value = tjvm::newObjectArray("java/lang/Object", {value});
    AllocTracker tracker;
    std::string got = report(probe, {jvObject(VT_VARIANT, value)});
    const std::string innermost = "bounds=[0..0] : {vt=0x400c ->{vt=0x0003 1}}}";
    // Stops the test if the text is missing: substr would throw on the npos that find returns.
    REQUIRE(got.find(innermost) != std::string::npos);
    // Checks the depth by its closing braces. The innermost text already closes its own array.
    // Each of the 19 levels around it adds three, for the nested VARIANT, the element pointing at
    // it and the array, and the argument's own VARIANT adds one: 3 * 19 + 1 = 58.
    CHECK_EQ(got.substr(got.find(innermost)), innermost + std::string(3 * 19 + 1, '}'));
    // The argument's VARIANT and one per level's element (the argument block is on the stack).
    CHECK_EQ(tracker.made("calloc 16"), 1 + 20);
    CHECK_EQ(tracker.outstanding(), std::string());
    CHECK_EQ(releaseObject(probe), 0);
}

// Counts the VARIANTs made for object arrays, with the same Java array passed twice: once as an
// object in a VT_VARIANT and once as VT_ARRAY | VT_VARIANT. The two routes must describe the same
// SAFEARRAY, and neither may share VARIANTs with the other.
TEST(object_array_elements_point_at_heap_variants_of_the_call)
{
    int probe = newProbe();
    AllocTracker tracker;
    jobject nested = tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(2))});
    // Two non-null elements and the one inside "nested" make three VARIANTs for each conversion of
    // this array; the null needs none. Two conversions and the VT_VARIANT argument's own give 1 +
    // 2 * 3 = 7.
    jobject values = tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(1)), nullptr, nested});
    const std::string sa = "sa{dims=1 features=0x0880 vt=12 cb=16 locks=0 bounds=[0..2] : {vt=0x400c ->{vt=0x0003 1}} "
                           "{vt=0x0000} {vt=0x400c ->{vt=0x200c sa{dims=1 features=0x0880 vt=12 cb=16 locks=0 "
                           "bounds=[0..0] : {vt=0x400c ->{vt=0x0003 2}}}}}}";
    // Two arguments: their block is on the stack.
    CHECK_EQ(report(probe, {jvObject(VT_VARIANT, values), jvObject(VT_ARRAY | VT_VARIANT, values)}),
             "iface=1 flags=1 args=2 named=0; [0] vt=0x200c " + sa + "; [1] vt=0x400c ->{vt=0x200c " + sa + "}");
    // One for the VT_VARIANT argument, then per array one for each non-null element and one
    // for the nested array's element: calloc'ed VARIANTs, all freed, before their arrays.
    CHECK_EQ(tracker.made("calloc 16"), 1 + 2 * 3);
    // Two VARIANTs of 16 bytes would be a block of 32, so a block for the arguments taken from the
    // heap would show up here.
    CHECK_EQ(tracker.made("calloc 32"), 0);
    CHECK_EQ(tracker.outstanding(), std::string());
    CHECK_EQ(releaseObject(probe), 0);
}
