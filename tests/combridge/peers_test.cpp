// Real automation objects that no one here wrote, through the bridge: Scripting.Dictionary,
// WindowsInstaller.Installer, VBScript through MSScriptControl.ScriptControl, and the running
// object table.
#include "bridge.h"

#include "check.h"

#include <string>

using namespace bt;

namespace {

// Takes the ComError straight after the creation attempt, so a failure is reported with the ProgID
// and its HRESULT; the REQUIRE then keeps a 0 handle from reaching any caller.
int create(const char* progId)
{
    int p = createObject(progId);
    ComError e = takeComError();
    if (e.thrown)
        tst::fail(__FILE__, __LINE__, std::string(progId) + ": " + hex(e.hr));
    REQUIRE(p != 0);
    return p;
}

// Puts the Java class in front of the text, because the value alone would not tell an Integer 1
// from a Short 1. A null reference gives "null" instead of a call on nothing.
std::string unboxedText(jobject o)
{
    return o ? tjvm::className(o) + ":" + tjvm::toString(o) : std::string("null");
}

// A VBScript code object with the given code.
struct Script {
    // Both handles start at 0, which the destructor reads as nothing to release.
    int control = 0;
    int code = 0;
    explicit Script(const char* source)
    {
        control = create("MSScriptControl.ScriptControl");
        // The language has to be set before AddCode, as the control needs an engine to parse the
        // source with.
        call(control, "Language", {jvBstr("VBScript")}, DISPATCH_PROPERTYPUT);
        call(control, "AddCode", {jvBstr(source)});
        // CodeObject exposes the script's own functions as members. Its handle arrives in intVal,
        // and the tests call Grid, Shape and the others on it by name.
        code = tjvm::get(call(control, "CodeObject", {}, DISPATCH_PROPERTYGET), "intVal").i;
        REQUIRE(code != 0);
    }
    ~Script()
    {
        // The code object goes first, then the control that handed it out.
        if (code)
            releaseObject(code);
        if (control)
            releaseObject(control);
    }
};

} // namespace

TEST(dictionary_put_get_keys_and_items)
{
    int d = create("Scripting.Dictionary");
    // Item(key) = value: a property assignment whose value is named DISPID_PROPERTYPUT.
    call(d, "Item", {jvBstr("a"), jvI4(1)}, DISPATCH_PROPERTYPUT);
    call(d, "Item", {jvBstr("b"), jvBstr("two")}, DISPATCH_PROPERTYPUT);
    // By value as VT_VARIANT, the bridge takes the type from the boxed Java object, so a Double is
    // stored as a double and comes back as one below.
    call(d, "Add", {jvBstr("c"), jvObject(VT_VARIANT, tjvm::box(tjvm::D(3.5)))});
    jobject count = call(d, "Count", {}, DISPATCH_PROPERTYGET);
    // Two of the three entries exist only through the Item assignments, since assigning to an
    // absent key adds it.
    CHECK_EQ(tjvm::get(count, "intVal").i, 3);
    jobject a = call(d, "Item", {jvBstr("a")}, DISPATCH_PROPERTYGET);
    CHECK_EQ(vtOf(a), static_cast<long long>(VT_I4));
    CHECK_EQ(tjvm::get(a, "intVal").i, 1);

    jobject keys = call(d, "Keys", {});
    // The keys are all strings, yet the dictionary returns an array of VARIANT, so each element
    // carries a type of its own.
    CHECK_EQ(vtOf(keys), static_cast<long long>(VT_ARRAY | VT_VARIANT));
    CHECK(tjvm::strings(objectVal(keys)) == std::vector<std::string>({"a", "b", "c"}));
    jobject items = call(d, "Items", {});
    std::vector<jobject> values = tjvm::elements<jobject>(objectVal(items));
    REQUIRE_EQ(values.size(), 3u);
    // Each element is boxed after its own VARIANT type: VT_I4 as Integer, VT_BSTR as String, VT_R8
    // as Double.
    CHECK_EQ(unboxedText(values[0]), std::string("java/lang/Integer:1"));
    CHECK_EQ(unboxedText(values[1]), std::string("java/lang/String:two"));
    CHECK_EQ(unboxedText(values[2]), std::string("java/lang/Double:3.5"));
    CHECK_EQ(releaseObject(d), 0);
}

TEST(dictionary_failures)
{
    int d = create("Scripting.Dictionary");
    CHECK_EQ(dispid(d, "NoSuchMember"), DISPID_UNKNOWN);
    // The unknown id is passed on deliberately, so the refusal comes from the object's Invoke and
    // not from the name look-up.
    invoke(d, nullptr, DISPID_UNKNOWN, DISPATCH_METHOD, jv(VT_EMPTY));
    ComError e = takeComError();
    CHECK_EQ(hex(e.hr), hex(DISP_E_MEMBERNOTFOUND));
    CHECK_EQ(e.message, std::string("Bad return code from Invoke()."));

    // A duplicate key: an exception with only an scode.
    call(d, "Add", {jvBstr("k"), jvI4(1)});
    // The key "k" is already there from the call above, so the value 2 is refused.
    e = callFails(d, "Add", {jvBstr("k"), jvI4(2)});
    CHECK_EQ(hex(e.hr), std::string("0x800a01c9"));
    CHECK_EQ(e.message, std::string("Bad return code from Invoke()."));

    // A value the type information cannot take: the argument index counts from the right.
    e = callFails(d, "CompareMode", {jvBstr("not a number")}, DISPATCH_PROPERTYPUT);
    CHECK_EQ(hex(e.hr), hex(DISP_E_TYPEMISMATCH));
    CHECK_EQ(e.message, std::string("Type Mismatch on parameter 0 (Starting from right)."));
    CHECK_EQ(releaseObject(d), 0);
}

TEST(installer_exception_with_a_description)
{
    int installer = create("WindowsInstaller.Installer");
    // The path does not exist, so OpenDatabase raises an exception that carries a text of its own.
    ComError e = callFails(installer, "OpenDatabase", {jvBstr("C:\\no\\such\\package.msi"), jvI4(0)});
    // Only wCode is set: 0x80040200 + 1000.
    CHECK_EQ(hex(e.hr), std::string("0x800405e8"));
    CHECK_EQ(e.form, 3);
    CHECK(!e.message.empty());
    // The server's description must win over the bridge's general text, which is what a caller
    // gets when there is no description.
    CHECK_NE(e.message, std::string("Bad return code from Invoke()."));
    CHECK_EQ(releaseObject(installer), 0);
}

TEST(vbscript_arrays_and_references)
{
    // VBScript bounds are inclusive upper limits, so a(1, 2) has 2 by 3 elements, and a(i, j)
    // holds 10 * i + j, from 0 up to 12.
    Script s("Function Grid()\r\n"
             " Dim a(1, 2)\r\n"
             " For i = 0 To 1 : For j = 0 To 2 : a(i, j) = 10 * i + j : Next : Next\r\n"
             " Grid = a\r\n"
             "End Function\r\n"
             "Function Shape(a)\r\n"
             " Shape = UBound(a, 1) & \",\" & UBound(a, 2) & \":\"\r\n"
             " For Each x In a : Shape = Shape & \" \" & x : Next\r\n"
             "End Function\r\n"
             "Sub Bump(ByRef v)\r\n"
             " v = v + 1\r\n"
             "End Sub\r\n"
             "Function Describe(v)\r\n"
             " Describe = TypeName(v) & \"=\" & v\r\n"
             "End Function\r\n");
    // A two-dimensional VARIANT array: the left-most dimension is the outer Java array.
    jobject grid = call(s.code, "Grid", {});
    CHECK_EQ(vtOf(grid), static_cast<long long>(VT_ARRAY | VT_VARIANT));
    std::vector<jobject> rows = tjvm::elements<jobject>(objectVal(grid));
    REQUIRE_EQ(rows.size(), 2u);
    std::vector<jobject> second = tjvm::elements<jobject>(rows[1]);
    REQUIRE_EQ(second.size(), 3u);
    // Row 1, column 2 holds 10 * 1 + 2 = 12. Swapped dimensions would already fail the size checks
    // above.
    CHECK_EQ(unboxedText(second[2]), std::string("java/lang/Short:12"));   // VBScript's Integer

    // And the other way: Object[2][3] seen by VBScript, in storage order (left-most index fastest).
    // Walked with For Each, not indexed: Wine's VBScript refuses by-reference array elements (0x800A01CA).
    auto row = [](int a, int b, int c) {
        return tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(a)), tjvm::box(tjvm::I(b)), tjvm::box(tjvm::I(c))});
    };
    jobject grid2 = tjvm::newObjectArray("[Ljava/lang/Object;", {row(0, 1, 2), row(10, 11, 12)});
    // The upper bounds 1 and 2 come first, then column by column: (0,0)=0, (1,0)=10, (0,1)=1,
    // (1,1)=11, (0,2)=2, (1,2)=12.
    CHECK_EQ(resultText(call(s.code, "Shape", {jvObject(VT_VARIANT, grid2)})), std::string("1,2: 0 10 1 11 2 12"));

    // A by-reference VARIANT is written back.
    jobject holder = one("java/lang/Object", tjvm::box(tjvm::I(41)));
    call(s.code, "Bump", {jvObject(VT_VARIANT | VT_BYREF, holder)});
    // An Integer cannot change, so the write-back has to put a new object into element 0 of the
    // holder array.
    CHECK_EQ(unboxedText(tjvm::elements<jobject>(holder)[0]), std::string("java/lang/Integer:42"));

    struct Row { const char* name; jobject value; const char* seen; };
    // Currency counts in ten-thousandths: 15000 is 1.5. A boxed Long inside a VARIANT travels as
    // currency too, so 25000 is seen as 2.5.
    const Row values[] = {
        {"VT_BSTR", jvBstr("x"), "String=x"},
        {"VT_I2", jvI2(-2), "Integer=-2"},
        {"VT_BOOL", jvBool(true), "Boolean=True"},
        {"VT_CY", jvCy(15000), "Currency=1.5"},
        {"VT_VARIANT Long", jvObject(VT_VARIANT, tjvm::box(tjvm::J(25000))), "Currency=2.5"},
    };
    for (const Row& r : values) {
        SCOPED_INFO(r.name);
        CHECK_EQ(resultText(call(s.code, "Describe", {r.value})), std::string(r.seen));
    }
}

TEST(a_registered_object_is_found_running)
{
    int d = create("Scripting.Dictionary");
    GUID id;
    // A fresh GUID cannot collide with anything registered already. Its text has 38 characters and
    // a terminator, which fits the 40 of both buffers.
    REQUIRE_EQ(CoCreateGuid(&id), S_OK);
    wchar_t w[40];
    StringFromGUID2(id, w, 40);
    char name[40];
    WideCharToMultiByte(CP_ACP, 0, w, -1, name, sizeof name, nullptr, nullptr);
    DWORD cookie = 0;
    // A handle is the interface pointer itself held in an int, so it can be cast back. The strong
    // registration keeps a reference of its own on the dictionary.
    REQUIRE_EQ(RegisterActiveObject(reinterpret_cast<IUnknown*>(static_cast<INT_PTR>(d)), id, ACTIVEOBJECT_STRONG,
                                    &cookie), S_OK);
    int found = isServerRunning(name);
    CHECK_EQ(found, d);
    // Adding through one handle and counting through the other shows that both reach the same
    // dictionary.
    call(found, "Add", {jvBstr("through"), jvI4(1)});
    CHECK_EQ(tjvm::get(call(d, "Count", {}, DISPATCH_PROPERTYGET), "intVal").i, 1);
    releaseObject(found);
    // The registration has to go before the last release, because its reference would otherwise
    // keep the count above 0.
    RevokeActiveObject(cookie, nullptr);
    CHECK_EQ(releaseObject(d), 0);
}
