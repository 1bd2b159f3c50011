// What comes back to Java: results of every type, arrays as Java arrays, and by-reference
// arguments written back, with every reference and allocation accounted for.
#include "bridge.h"

#include "check.h"

#include "../fixtures/vltserver/vltserver.h"

#include <functional>
#include <string>

using namespace bt;

namespace {

// Drives calls through the Java-to-COM bridge against a test server and checks both the values
// that reach Java and who owns them afterwards. Most tests are tables: a kind string tells the
// server's Make what to return or its SetVariant what to store, and the row holds the expected
// type or error and often a check to run. A test creates its probe first and then reads
// fixtureLive as a baseline that the count must return to. A check that receives an interface
// pointer therefore has to release it before the count is compared. The probe goes last, and its
// release must report 0 references left.
jobject make(int probe, const char* kind) { return call(probe, "Make", {jvBstr(kind)}); }

// Checks an Integer in an Object[] that carries an interface pointer: one reference, Java's.
void checkPointerInteger(jobject boxed)
{
    REQUIRE(boxed != nullptr);
    CHECK_EQ(tjvm::className(boxed), std::string("java/lang/Integer"));
    int p = tjvm::unbox(boxed).i;
    REQUIRE(p != 0);
    // Exactly one reference shows that the bridge took one for Java and dropped its own; 2 would
    // be a leak, and the release below brings it to 0.
    CHECK_EQ(refCount(p), 1u);
    CHECK_EQ(releaseObject(p), 0);
}

// Folds class and value into one string, such as "java/lang/Short:-7", so that a right number in
// the wrong box type still fails; a null reference becomes "null".
std::string unboxedText(jobject o)
{
    return o ? tjvm::className(o) + ":" + tjvm::toString(o) : std::string("null");
}

} // namespace

// Each row sends its kind to the server, compares the type left in the result holder, then reads
// the one field where that type's value belongs.
TEST(results_of_every_type)
{
    int probe = newProbe();
    // Read after the probe is created, so the probe is part of the baseline and only objects made
    // by the calls can move the count.
    LONG live = fixtureLive();
    // vt is the type expected in the holder after the call. It can differ from what the server
    // returned: the BYREF rows expect the plain type without VT_BYREF.
    struct Row { const char* kind; long long vt; std::function<void(jobject)> check; };
    const Row rows[] = {
        {"EMPTY", VT_EMPTY, [](jobject r) { CHECK(objectVal(r) == nullptr); }},
        {"NULL", VT_NULL, [](jobject r) { CHECK(objectVal(r) == nullptr); }},
        {"I2", VT_I2, [](jobject r) { CHECK_EQ(tjvm::get(r, "shortVal").s, -7); }},
        {"I4", VT_I4, [](jobject r) { CHECK_EQ(tjvm::get(r, "intVal").i, 123456); }},
        {"INT", VT_INT, [](jobject r) { CHECK_EQ(tjvm::get(r, "intVal").i, 77); }},
        {"R4", VT_R4, [](jobject r) { CHECK_EQ(tjvm::get(r, "floatVal").f, 1.5f); }},
        {"R8", VT_R8, [](jobject r) { CHECK_EQ(tjvm::get(r, "doubleVal").d, -2.25); }},
        {"CY", VT_CY, [](jobject r) { CHECK_EQ(tjvm::get(r, "longVal").j, 50000); }},
        {"BSTR", VT_BSTR, [](jobject r) { CHECK_EQ(resultText(r), std::string("abc")); }},
        {"BSTR_NUL", VT_BSTR, [](jobject r) { CHECK(tjvm::utf16(objectVal(r)) == std::u16string(u"a\0b", 3)); }},
        {"BSTR_NULL", VT_BSTR, [](jobject r) { REQUIRE(objectVal(r) != nullptr); CHECK_EQ(resultText(r), std::string()); }},
        {"DISPATCH", VT_DISPATCH, [](jobject r) {
             // Interface pointers arrive as a plain int in intVal. Java owns the single reference,
             // so the check has to release it or the live count compared after the check would be
             // one too high.
             int p = tjvm::get(r, "intVal").i;
             REQUIRE(p != 0);
             CHECK_EQ(refCount(p), 1u);
             CHECK_EQ(releaseObject(p), 0);
         }},
        {"DISPATCH_NULL", VT_DISPATCH, [](jobject r) { CHECK_EQ(tjvm::get(r, "intVal").i, 0); }},
        {"ERROR", VT_ERROR, [](jobject r) { CHECK_EQ(hex(tjvm::get(r, "intVal").i), std::string("0x80020004")); }},
        {"BOOL", VT_BOOL, [](jobject r) { CHECK(tjvm::get(r, "booleanVal").z); }},
        {"DECIMAL", VT_DECIMAL, [](jobject r) { CHECK_EQ(tjvm::get(r, "doubleVal").d, 12.5); }},
        {"UI1", VT_UI1, [](jobject r) { CHECK_EQ(tjvm::get(r, "byteVal").b, -1); }},
        {"RECORD", VT_RECORD, [](jobject r) { CHECK(objectVal(r) == nullptr); }},
        // By-reference results stand for the value they point at.
        {"BYREF_I4", VT_I4, [](jobject r) { CHECK_EQ(tjvm::get(r, "intVal").i, 99); }},
        {"BYREF_BSTR", VT_BSTR, [](jobject r) { CHECK_EQ(resultText(r), std::string("pointed")); }},
    };
    for (const Row& r : rows) {
        // Attaches the kind to failures inside the loop, since all rows share the same check
        // lines.
        SCOPED_INFO(r.kind);
        jobject result = make(probe, r.kind);
        CHECK_EQ(vtOf(result), r.vt);
        r.check(result);
        // Must follow r.check, because for DISPATCH it is the check that gives up the last
        // reference.
        CHECK_EQ(fixtureLive(), live);
    }
    CHECK_EQ(releaseObject(probe), 0);
}

// Conversion failures must raise an error and still free what the server handed over, including
// objects already converted before the failing element was reached.
TEST(results_that_cannot_go_to_java_are_released)
{
    int probe = newProbe();
    LONG live = fixtureLive();
    // hr is the code expected in the Java exception; the message is the same for all these rows,
    // so only the code tells the causes apart.
    struct Row { const char* kind; HRESULT hr; };
    const Row rows[] = {
        {"UNKNOWN", DISP_E_BADVARTYPE},
        {"ARRAY_UNKNOWN", E_UNEXPECTED},          // no Java array type for it
        {"ARRAY_VARIANT_BAD", DISP_E_BADVARTYPE},  // two objects converted, then a VT_UNKNOWN
        {"ARRAY_NOVT", E_INVALIDARG},             // the array records no element type
        {"BYREF_NULL", E_POINTER},                // a by-reference result that points at nothing
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.kind);
        jobject result = jv(VT_EMPTY);
        // Goes through invoke rather than make so that the error can be collected with
        // takeComError and inspected along with the state left behind.
        invoke(probe, args({jvBstr(r.kind)}), dispid(probe, "Make"), DISPATCH_METHOD, result);
        ComError e = takeComError();
        CHECK(e.thrown);
        // Both sides are turned into hex text so that a mismatch prints as a readable HRESULT
        // instead of a negative decimal.
        CHECK_EQ(hex(e.hr), hex(r.hr));
        CHECK_EQ(e.message, std::string("Bad return code from ConvertOleReturnValue()."));
        CHECK_EQ(fixtureLive(), live);   // every object of the result released
    }
    // A result nobody asked for is released too.
    invoke(probe, args({jvBstr("DISPATCH")}), dispid(probe, "Make"), DISPATCH_METHOD, nullptr);
    CHECK(!takeComError().thrown);
    CHECK_EQ(fixtureLive(), live);
    CHECK_EQ(releaseObject(probe), 0);
}

// The holder keeps VT_ARRAY with the element type, and its object is a Java array whose class
// depends on that element type. Further dimensions become nested Java arrays.
TEST(arrays_come_back_as_java_arrays)
{
    int probe = newProbe();
    LONG live = fixtureLive();
    // javaClass is the JNI name of the array class, where "[I" is int[] and "[[D" is double[][].
    // Comparing it catches a wrong element type even when the array is empty.
    struct Row { const char* kind; long long vt; const char* javaClass; std::function<void(jobject)> check; };
    const Row rows[] = {
        {"ARRAY_I4", VT_ARRAY | VT_I4, "[I", [](jobject a) {   // bounds 1 to 3 from Java index 0
             CHECK(tjvm::elements<jint>(a) == std::vector<jint>({10, 20, 30}));
         }},
        {"ARRAY_I2", VT_ARRAY | VT_I2, "[S", [](jobject a) { CHECK(tjvm::elements<jshort>(a) == std::vector<jshort>({-7, -7})); }},
        {"ARRAY_INT", VT_ARRAY | VT_INT, "[I", [](jobject a) { CHECK(tjvm::elements<jint>(a) == std::vector<jint>({77, 77})); }},
        {"ARRAY_R4", VT_ARRAY | VT_R4, "[F", [](jobject a) { CHECK(tjvm::elements<jfloat>(a) == std::vector<jfloat>({1.5f, 1.5f})); }},
        {"ARRAY_R8", VT_ARRAY | VT_R8, "[D", [](jobject a) { CHECK(tjvm::elements<jdouble>(a) == std::vector<jdouble>({-2.25, -2.25})); }},
        {"ARRAY_CY", VT_ARRAY | VT_CY, "[J", [](jobject a) { CHECK(tjvm::elements<jlong>(a) == std::vector<jlong>({50000, 50000})); }},
        {"ARRAY_BSTR", VT_ARRAY | VT_BSTR, "[Ljava/lang/String;", [](jobject a) {
             CHECK(tjvm::strings(a) == std::vector<std::string>({"abc", "abc"}));
         }},
        {"ARRAY_DISPATCH", VT_ARRAY | VT_DISPATCH, "[I", [](jobject a) {
             // Each element carries a reference of its own. A count of 1 followed by a release to
             // 0 must hold for every pointer in turn, so the elements have to be distinct objects.
             for (jint p : tjvm::elements<jint>(a)) {
                 CHECK_EQ(refCount(p), 1u);
                 CHECK_EQ(releaseObject(p), 0);
             }
         }},
        {"ARRAY_ERROR", VT_ARRAY | VT_ERROR, "[I", [](jobject a) {
             // 0x80020004 does not fit a signed 32-bit int as a positive literal; the cast gives
             // -2147352572, the form Java sees and the one expected as text for boxed errors.
             CHECK(tjvm::elements<jint>(a) == std::vector<jint>({static_cast<jint>(0x80020004), static_cast<jint>(0x80020004)}));
         }},
        {"ARRAY_BOOL", VT_ARRAY | VT_BOOL, "[Z", [](jobject a) { CHECK(tjvm::elements<jboolean>(a) == std::vector<jboolean>({1, 1})); }},
        {"ARRAY_DECIMAL", VT_ARRAY | VT_DECIMAL, "[D", [](jobject a) { CHECK(tjvm::elements<jdouble>(a) == std::vector<jdouble>({12.5, 12.5})); }},
        {"ARRAY_UI1", VT_ARRAY | VT_UI1, "[B", [](jobject a) { CHECK(tjvm::elements<jbyte>(a) == std::vector<jbyte>({-1, -1})); }},
        {"ARRAY_I4_EMPTY", VT_ARRAY | VT_I4, "[I", [](jobject a) { CHECK_EQ(tjvm::arrayLength(a), 0); }},
        {"ARRAY_VARIANT", VT_ARRAY | VT_VARIANT, "[Ljava/lang/Object;", [](jobject a) {
             std::vector<jobject> e = tjvm::elements<jobject>(a);
             REQUIRE_EQ(e.size(), 14u);
             // Indexed by element position. Slot 10 is nullptr because that element is an
             // interface pointer whose number cannot be known beforehand; the loop skips it and
             // checkPointerInteger examines it afterwards.
             const char* expected[] = {
                 "null", "null", "java/lang/Short:-7", "java/lang/Integer:123456", "java/lang/Integer:77",
                 "java/lang/Float:1.5", "java/lang/Double:-2.25", "java/lang/Long:50000",
                 "java/lang/Double:36526.5",   // the DATE value itself
                 "java/lang/String:abc", nullptr, "java/lang/Integer:-2147352572", "java/lang/Boolean:true",
                 "java/lang/Byte:-1"};
             for (size_t i = 0; i < e.size(); ++i) {
                 SCOPED_INFO("element " + std::to_string(i));
                 if (expected[i])
                     CHECK_EQ(unboxedText(e[i]), std::string(expected[i]));
             }
             checkPointerInteger(e[10]);
         }},
        // Elements by reference are read through their pointers (one points nowhere: null).
        {"ARRAY_VARIANT_BYREF", VT_ARRAY | VT_VARIANT, "[Ljava/lang/Object;", [](jobject a) {
             // Collected as text and compared in one go, so order and count are covered too. The
             // element that points nowhere gives null here, while a whole result that points
             // nowhere (BYREF_NULL) is an error.
             std::vector<std::string> seen;
             for (jobject e : tjvm::elements<jobject>(a))
                 seen.push_back(unboxedText(e));
             CHECK(seen == std::vector<std::string>({"java/lang/Short:-7", "java/lang/Integer:99",
                                                     "java/lang/String:pointed", "null"}));
         }},
        {"ARRAY_R8_2D", VT_ARRAY | VT_R8, "[[D", [](jobject a) {
             // The first COM dimension selects the outer Java array, giving 2 rows of 3. Were the
             // dimensions swapped there would be 3 outer arrays, and the size check would fail.
             std::vector<jobject> outer = tjvm::elements<jobject>(a);   // the left-most dimension
             REQUIRE_EQ(outer.size(), 2u);
             CHECK(tjvm::elements<jdouble>(outer[0]) == std::vector<jdouble>({1, 2, 3}));
             CHECK(tjvm::elements<jdouble>(outer[1]) == std::vector<jdouble>({11, 12, 13}));
         }},
        {"ARRAY_BSTR_2D", VT_ARRAY | VT_BSTR, "[[Ljava/lang/String;", [](jobject a) {
             std::vector<jobject> outer = tjvm::elements<jobject>(a);
             REQUIRE_EQ(outer.size(), 2u);
             CHECK(tjvm::strings(outer[1]) == std::vector<std::string>({"11", "12", "13"}));
         }},
        {"ARRAY_VARIANT_2D", VT_ARRAY | VT_VARIANT, "[[Ljava/lang/Object;", [](jobject a) {
             std::vector<jobject> outer = tjvm::elements<jobject>(a);
             REQUIRE_EQ(outer.size(), 2u);
             std::vector<jobject> row = tjvm::elements<jobject>(outer[0]);
             REQUIRE_EQ(row.size(), 3u);
             CHECK_EQ(unboxedText(row[2]), std::string("java/lang/Integer:3"));
         }},
        {"ARRAY_DATE_2D", VT_ARRAY | VT_DATE, "[[Ljava/util/Date;", [](jobject a) {
             std::vector<jobject> outer = tjvm::elements<jobject>(a);
             REQUIRE_EQ(outer.size(), 2u);
             // A VT_DATE array yields java.util.Date elements, unlike a date inside a VARIANT
             // array, which arrives as a Double such as 36526.5.
             CHECK_EQ(tjvm::className(outer[0]), std::string("[Ljava/util/Date;"));
             CHECK_EQ(tjvm::arrayLength(outer[0]), 3);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.kind);
        jobject result = make(probe, r.kind);
        CHECK_EQ(vtOf(result), r.vt);
        jobject a = objectVal(result);
        // Zero elements still give a real array: ARRAY_I4_EMPTY passes here with length 0. Only
        // the ARRAY_NULL case below the loop has no object.
        REQUIRE(a != nullptr);
        CHECK_EQ(tjvm::className(a), std::string(r.javaClass));
        r.check(a);
        CHECK_EQ(fixtureLive(), live);
    }
    // The server's array pointer is null: the holder keeps the array type but refers to no Java
    // object, and no error is raised.
    jobject none = make(probe, "ARRAY_NULL");
    CHECK_EQ(vtOf(none), static_cast<long long>(VT_ARRAY | VT_I4));
    CHECK(objectVal(none) == nullptr);
    CHECK_EQ(releaseObject(probe), 0);
}

// Arrays of primitive Java form are read a row at a time: three dimensions with bounds that
// do not start at 0, each element in its place, for each element type.
TEST(three_dimensional_results_of_every_primitive_type)
{
    int probe = newProbe();
    // Element (i, j, k) of the server's array: 100 (i + 1) + 10 (j - 2) + k, at Java [i + 1][j - 2][k].
    struct Row { const char* type; long long vt; const char* javaClass; std::function<double(jobject, int)> element; };
    // Builds a reader for one element type, chosen by its JNI letter ('J' is long, 'Z' is
    // boolean), and widens the element to double so that one loop can compare all types. The inner
    // lambda captures letter by value because it outlives the call that made it.
    auto number = [](char letter) {
        return [letter](jobject row, int k) -> double {
            switch (letter) {
            case 'S': return tjvm::elements<jshort>(row).at(k);
            case 'I': return tjvm::elements<jint>(row).at(k);
            case 'F': return tjvm::elements<jfloat>(row).at(k);
            // A currency value is a 64-bit integer scaled by 10000, so 123 arrives as 1230000 and
            // is divided back before comparing.
            case 'J': return static_cast<double>(tjvm::elements<jlong>(row).at(k)) / 10000;   // currency units
            case 'Z': return tjvm::elements<jboolean>(row).at(k);
            // Java bytes are signed; the cast reads the byte as 0 to 255, as VT_UI1 defines it.
            case 'B': return static_cast<unsigned char>(tjvm::elements<jbyte>(row).at(k));
            default: return tjvm::elements<jdouble>(row).at(k);
            }
        };
    };
    const Row rows[] = {
        {"I2", VT_I2, "[[[S", number('S')},   {"I4", VT_I4, "[[[I", number('I')},
        {"INT", VT_INT, "[[[I", number('I')}, {"R4", VT_R4, "[[[F", number('F')},
        {"R8", VT_R8, "[[[D", number('D')},   {"CY", VT_CY, "[[[J", number('J')},
        {"ERROR", VT_ERROR, "[[[I", number('I')}, {"BOOL", VT_BOOL, "[[[Z", number('Z')},
        {"DECIMAL", VT_DECIMAL, "[[[D", number('D')}, {"UI1", VT_UI1, "[[[B", number('B')},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.type);
        // The part after the colon names the element type the server should fill its array with,
        // as in "ARRAY_3D:I2".
        jobject result = make(probe, (std::string("ARRAY_3D:") + r.type).c_str());
        CHECK_EQ(vtOf(result), VT_ARRAY | r.vt);
        jobject a = objectVal(result);
        REQUIRE(a != nullptr);
        CHECK_EQ(tjvm::className(a), std::string(r.javaClass));
        std::vector<jobject> outer = tjvm::elements<jobject>(a);
        REQUIRE_EQ(outer.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            std::vector<jobject> middle = tjvm::elements<jobject>(outer[i]);
            REQUIRE_EQ(middle.size(), 3u);
            for (int j = 0; j < 3; ++j) {
                REQUIRE_EQ(tjvm::arrayLength(middle[j]), 4);
                for (int k = 0; k < 4; ++k) {
                    // Each digit names one index, so a swapped or shifted dimension shows up as a
                    // wrong number. Java [1][2][3] gives 123, which the server stores at (0, 4,
                    // 3): 100 * 1 + 10 * 2 + 3. The largest value is 123, so it fits every element
                    // type, a byte included.
                    double expected = 100 * i + 10 * j + k;
                    // A boolean keeps only zero or non-zero, so only [0][0][0] is expected to be
                    // false and the other 23 elements true.
                    if (r.vt == VT_BOOL) expected = expected != 0;
                    SCOPED_INFO("[" + std::to_string(i) + "][" + std::to_string(j) + "][" + std::to_string(k) + "]");
                    CHECK_EQ(r.element(middle[j], k), expected);
                }
            }
        }
    }
    CHECK_EQ(releaseObject(probe), 0);
}

// A by-reference argument is a Java array whose element 0 is the variable: the server reads it,
// stores a new value, and the bridge copies that back into the same array.
TEST(by_reference_values_are_written_back)
{
    int probe = newProbe();
    LONG live = fixtureLive();
    // Created after the baseline was read, so the loop compares against live + 1.
    int kept = newProbe();
    // holder is a function so that the Java array is built inside the loop, after that row's
    // AllocTracker has started; check then reads the same array after the call.
    struct Row { const char* name; long long vt; std::function<jobject()> holder; std::function<void(jobject)> check; };
    const Row rows[] = {
        {"VT_I2", VT_I2, [] { return tjvm::newShortArray({1}); }, [](jobject a) { CHECK_EQ(element<jshort>(a, 0), VLT_SERVER_I2); }},
        {"VT_I4", VT_I4, [] { return tjvm::newIntArray({41}); }, [](jobject a) { CHECK_EQ(element<jint>(a, 0), VLT_SERVER_I4); }},
        {"VT_INT", VT_INT, [] { return tjvm::newIntArray({41}); }, [](jobject a) { CHECK_EQ(element<jint>(a, 0), VLT_SERVER_I4); }},
        {"VT_R4", VT_R4, [] { return tjvm::newFloatArray({1}); }, [](jobject a) { CHECK_EQ(element<jfloat>(a, 0), VLT_SERVER_R4); }},
        {"VT_R8", VT_R8, [] { return tjvm::newDoubleArray({1}); }, [](jobject a) { CHECK_EQ(element<jdouble>(a, 0), VLT_SERVER_R8); }},
        {"VT_CY", VT_CY, [] { return tjvm::newLongArray({1}); }, [](jobject a) { CHECK_EQ(element<jlong>(a, 0), VLT_SERVER_CY); }},
        {"VT_UI1", VT_UI1, [] { return tjvm::newByteArray(std::vector<jbyte>{1}); }, [](jobject a) { CHECK_EQ(element<jbyte>(a, 0), static_cast<jbyte>(VLT_SERVER_UI1)); }},
        {"VT_ERROR", VT_ERROR, [] { return tjvm::newIntArray({0}); }, [](jobject a) { CHECK_EQ(element<jint>(a, 0), VLT_SERVER_ERROR); }},
        {"VT_BOOL false to true", VT_BOOL, [] { return tjvm::newBooleanArray({JNI_FALSE}); }, [](jobject a) { CHECK_EQ(element<jboolean>(a, 0), JNI_TRUE); }},
        {"VT_BOOL true to false", VT_BOOL, [] { return tjvm::newBooleanArray({JNI_TRUE}); }, [](jobject a) { CHECK_EQ(element<jboolean>(a, 0), JNI_FALSE); }},
        {"VT_BSTR", VT_BSTR, [] { return tjvm::newStringArray({"in"}); }, [](jobject a) {
             CHECK(tjvm::utf16(tjvm::elements<jobject>(a)[0]) == std::u16string(u"server \u00e9t\u00e9"));
         }},
        {"VT_VARIANT", VT_VARIANT, [] { return one("java/lang/Object", tjvm::str("x")); }, [](jobject a) {
             CHECK_EQ(unboxedText(tjvm::elements<jobject>(a)[0]), std::string("java/lang/Short:7"));
         }},
        {"VT_ARRAY", VT_ARRAY | VT_I4, [] { return one("java/lang/Object", tjvm::newIntArray({1, 2})); }, [](jobject a) {
             // The server's array has 3 elements where the caller's had 2. The write-back
             // therefore puts a new Java array into element 0 instead of copying into the old one,
             // whose length is fixed.
             jobject replaced = tjvm::elements<jobject>(a)[0];
             REQUIRE(replaced != nullptr);
             CHECK(tjvm::elements<jint>(replaced) == std::vector<jint>({7, 8, 9}));
         }},
        {"VT_DISPATCH is not written back", VT_DISPATCH, [=] { return one(kDispatch, dispatchObject(kept)); }, [=](jobject a) {
             jobject d = tjvm::elements<jobject>(a)[0];
             // The Java object must still hold the pointer it went in with. If the server's
             // replacement were stored here, Java would later release an object it has no
             // reference to and lose kept.
             CHECK_EQ(tjvm::get(d, "IDispatch").i, kept);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        AllocTracker tracker;
        jobject holder = r.holder();
        jobject result = call(probe, "SetByRef", {jvObject(r.vt | VT_BYREF, holder)});
        (void)result;
        r.check(holder);
        CHECK_EQ(tracker.outstanding(), std::string());
        // Array contents obtained through JNI must be handed back even when the bridge works on a
        // copy; a pin left over would mean a missing release call.
        CHECK_EQ(tjvm::pinCount(), 0);
        // Java's own reference survives the server's release of what it found; the object
        // the server stored instead is not kept.
        CHECK_EQ(refCount(kept), 1u);
        // The one extra object is kept. A second would be the object the server stored, left
        // unreleased by the bridge.
        CHECK_EQ(fixtureLive(), live + 1);
    }
    CHECK_EQ(releaseObject(kept), 0);
    CHECK_EQ(releaseObject(probe), 0);
}

// The write-back must not depend on there being a result to convert: with a null holder the
// argument still changes from 41 to the server's value.
TEST(write_back_with_no_result_holder)
{
    int probe = newProbe();
    jintArray value = tjvm::newIntArray({41});
    invoke(probe, args({jvObject(VT_I4 | VT_BYREF, value)}), dispid(probe, "SetByRef"), DISPATCH_METHOD, nullptr);
    CHECK(!takeComError().thrown);
    CHECK_EQ(element<jint>(value, 0), VLT_SERVER_I4);
    CHECK_EQ(releaseObject(probe), 0);
}

// With VT_VARIANT the server may change the type as well as the value, so a String going in can
// come back as any boxed type. An array of VARIANTs is spread over the caller's array, while an
// array of primitives lands in element 0 as a single object.
TEST(by_reference_variants_take_the_servers_type)
{
    int probe = newProbe();
    LONG live = fixtureLive();
    struct Row { const char* kind; const char* expected; };
    const Row rows[] = {
        {"I2", "java/lang/Short:-7"}, {"I4", "java/lang/Integer:123456"}, {"INT", "java/lang/Integer:77"},
        {"R4", "java/lang/Float:1.5"}, {"R8", "java/lang/Double:-2.25"}, {"CY", "java/lang/Long:50000"},
        {"BSTR", "java/lang/String:abc"}, {"ERROR", "java/lang/Integer:-2147352572"},
        {"BOOL", "java/lang/Boolean:true"}, {"DECIMAL", "java/lang/Double:12.5"}, {"UI1", "java/lang/Byte:-1"},
        // Types without a Java form leave the element as it was.
        {"EMPTY", "java/lang/String:before"}, {"NULL", "java/lang/String:before"},
        {"UNKNOWN", "java/lang/String:before"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.kind);
        AllocTracker tracker;
        // "before" marks the slot: a row that expects it back proves that nothing was written,
        // which an initial null could not tell apart from a written null.
        jobjectArray holder = tjvm::newObjectArray("java/lang/Object", {tjvm::str("before")});
        call(probe, "SetVariant", {jvBstr(r.kind), jvObject(VT_VARIANT | VT_BYREF, holder)});
        CHECK_EQ(unboxedText(tjvm::elements<jobject>(holder)[0]), std::string(r.expected));
        CHECK_EQ(tracker.outstanding(), std::string());
        CHECK_EQ(fixtureLive(), live);
    }

    // An object: an Integer carrying its own reference.
    jobjectArray holder = tjvm::newObjectArray("java/lang/Object", {tjvm::str("before")});
    call(probe, "SetVariant", {jvBstr("DISPATCH"), jvObject(VT_VARIANT | VT_BYREF, holder)});
    // Releases the object as well, which is what lets the count on the next line return to the
    // baseline.
    checkPointerInteger(tjvm::elements<jobject>(holder)[0]);
    CHECK_EQ(fixtureLive(), live);

    // An object array: its elements go into the caller's array from index 0.
    jobjectArray wide = tjvm::newObjectArray("java/lang/Object", std::vector<jobject>(15, nullptr));
    tjvm::env()->SetObjectArrayElement(wide, 0, tjvm::str("before"));
    tjvm::env()->SetObjectArrayElement(wide, 14, tjvm::str("kept"));
    call(probe, "SetVariant", {jvBstr("ARRAY_VARIANT"), jvObject(VT_VARIANT | VT_BYREF, wide)});
    std::vector<jobject> e = tjvm::elements<jobject>(wide);
    CHECK_EQ(unboxedText(e[0]), std::string("null"));
    CHECK_EQ(unboxedText(e[2]), std::string("java/lang/Short:-7"));
    CHECK_EQ(unboxedText(e[14]), std::string("java/lang/String:kept"));
    checkPointerInteger(e[10]);

    // Our own array of VARIANTs, left as it was: its by-reference elements are read through
    // their pointers, into the caller's array from index 0.
    {
        AllocTracker tracker;
        jobject values = tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(5)), tjvm::str("t")});
        jobjectArray both = tjvm::newObjectArray("java/lang/Object", {values, tjvm::str("before")});
        // Report is called with no change expected to the argument, yet the caller's array does
        // change: the nested array passed in element 0 is unpacked, so {values, "before"} becomes
        // {5, "t"}.
        call(probe, "Report", {jvObject(VT_VARIANT | VT_BYREF, both)});
        std::vector<jobject> back = tjvm::elements<jobject>(both);
        CHECK_EQ(unboxedText(back[0]), std::string("java/lang/Integer:5"));
        CHECK_EQ(unboxedText(back[1]), std::string("java/lang/String:t"));
        CHECK_EQ(tracker.outstanding(), std::string());
    }

    // A primitive array goes whole into element 0.
    holder = tjvm::newObjectArray("java/lang/Object", {tjvm::str("before")});
    call(probe, "SetVariant", {jvBstr("ARRAY_I4"), jvObject(VT_VARIANT | VT_BYREF, holder)});
    jobject ints = tjvm::elements<jobject>(holder)[0];
    REQUIRE(ints != nullptr);
    CHECK(tjvm::elements<jint>(ints) == std::vector<jint>({10, 20, 30}));

    // Too many elements for the caller's array: reported, nothing left behind.
    holder = tjvm::newObjectArray("java/lang/Object", {tjvm::str("before")});
    {
        AllocTracker tracker;
        // 14 elements cannot go into an array of length 1. The failure belongs to the write-back,
        // so the message names Java2OleCleanup and not the conversion of the return value.
        ComError err = callFails(probe, "SetVariant", {jvBstr("ARRAY_VARIANT"), jvObject(VT_VARIANT | VT_BYREF, holder)});
        CHECK_EQ(hex(err.hr), hex(E_INVALIDARG));
        CHECK_EQ(err.message, std::string("Bad return code from Java2OleCleanup()."));
        CHECK_EQ(tracker.outstanding(), std::string());
    }
    CHECK_EQ(fixtureLive(), live);
    // Room for the object (index 10) but not for the elements after it: nothing is stored, and
    // whatever might have reached the caller's array would carry its own reference.
    jobjectArray eleven = tjvm::newObjectArray("java/lang/Object", std::vector<jobject>(11, nullptr));
    tjvm::env()->SetObjectArrayElement(eleven, 0, tjvm::str("before"));
    ComError err = callFails(probe, "SetVariant", {jvBstr("ARRAY_VARIANT"), jvObject(VT_VARIANT | VT_BYREF, eleven)});
    CHECK_EQ(hex(err.hr), hex(E_INVALIDARG));
    CHECK_EQ(unboxedText(tjvm::elements<jobject>(eleven)[0]), std::string("java/lang/String:before"));
    jobject object = tjvm::elements<jobject>(eleven)[10];
    // Accepts either outcome for the object's slot. If it was filled, it must account for exactly
    // one live object, which is released here so that the final count holds both ways.
    if (object) {
        CHECK_EQ(fixtureLive(), live + 1);
        checkPointerInteger(object);
    }
    CHECK_EQ(fixtureLive(), live);
    CHECK_EQ(releaseObject(probe), 0);
}

// One failing argument must not end the cleanup loop, or the strings, arrays and pins of the
// remaining arguments would leak.
TEST(the_cleanup_goes_on_after_a_failure)
{
    int probe = newProbe();
    AllocTracker tracker;
    // The server stores a date where element 0 holds no Date: the write-back fails, and the
    // arguments settled after it (the kind string) are still released.
    jintArray before = tjvm::newIntArray({41});
    jobjectArray holder = tjvm::newObjectArray("java/lang/Object", {tjvm::str("no date")});
    // COM lists arguments last to first, which puts the int array ahead of the failing holder and
    // the kind string after it. The call thus has something to settle on both sides of the
    // failure.
    ComError e = callFails(probe, "SetVariant",
                           {jvBstr("DATE"), jvObject(VT_VARIANT | VT_BYREF, holder), jvObject(VT_I4 | VT_BYREF, before)});
    CHECK_EQ(hex(e.hr), hex(E_FAIL));
    CHECK_EQ(e.form, 3);
    CHECK_EQ(e.message, std::string("Bad return code from Java2OleCleanup()."));
    // Nothing outstanding means that the kind string, settled after the failure, was freed along
    // with the rest.
    CHECK_EQ(tracker.outstanding(), std::string());
    CHECK_EQ(tjvm::pinCount(), 0);
    CHECK_EQ(releaseObject(probe), 0);
}

// Covers both ways an array can arrive, as a return value and through a by-reference VARIANT. They
// report the same HRESULT, and the message tells which conversion refused it.
TEST(arrays_whose_elements_are_not_their_types_size)
{
    // Each element is copied out of the array in the size its descriptor gives: one that is
    // not the size of the element type is refused (a longer one would overrun the copy).
    int probe = newProbe();
    LONG live = fixtureLive();
    // The undersized array matters as well: copying a full element out of a shorter slot would
    // read into the next one or past the end of the data.
    for (const char* kind : {"ARRAY_OVERSIZED", "ARRAY_UNDERSIZED"}) {
        SCOPED_INFO(kind);
        AllocTracker tracker;
        jobject result = jv(VT_EMPTY);
        invoke(probe, args({jvBstr(kind)}), dispid(probe, "Make"), DISPATCH_METHOD, result);
        ComError e = takeComError();
        CHECK(e.thrown);
        CHECK_EQ(hex(e.hr), hex(E_UNEXPECTED));
        CHECK_EQ(e.message, std::string("Bad return code from ConvertOleReturnValue()."));
        CHECK_EQ(tracker.outstanding(), std::string());
        CHECK_EQ(fixtureLive(), live);

        // The same array written back through a by-reference VARIANT.
        jobjectArray holder = tjvm::newObjectArray("java/lang/Object", {tjvm::str("before")});
        e = callFails(probe, "SetVariant", {jvBstr(kind), jvObject(VT_VARIANT | VT_BYREF, holder)});
        CHECK_EQ(hex(e.hr), hex(E_UNEXPECTED));
        CHECK_EQ(e.message, std::string("Bad return code from Java2OleCleanup()."));
        // The refusal comes before anything is stored, so the caller's element is untouched.
        CHECK_EQ(tjvm::toString(tjvm::elements<jobject>(holder)[0]), std::string("before"));
        CHECK_EQ(tracker.outstanding(), std::string());
    }
    CHECK_EQ(releaseObject(probe), 0);
}
