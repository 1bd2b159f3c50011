// Dates both ways in a zone with daylight saving time (the test runs with TZ=Europe/Berlin).
#include "bridge.h"

#include "berlin.h"
#include "check.h"

#include "../fixtures/vltserver/vltserver.h"

#include <string>

using namespace bt;

namespace {

// The part of the probe's report that is the same for any call with one unnamed argument; the
// tests append the type and value they expect.
constexpr const char* kHead1 = "iface=1 flags=1 args=1 named=0; [0] ";

} // namespace

// A DATE counts days from 1899-12-30 in local time, so 1970-01-01 is day 25569. Java's 0 is 01:00
// in Berlin, and 1/24 of a day gives 25569.04167.
TEST(java_time_to_date)
{
    requireBerlin();
    int probe = newProbe();
    struct Row { const char* what; long long millis; const char* date; };
    // In the July row, 15638400000 ms are 181 days, so the day is 25569 + 181 = 25750, and the two
    // hours of summer time add 0.08333.
    const Row rows[] = {
        {"the epoch, winter", 0, "25569.04167"},                         // 1970-01-01 01:00
        {"1969-12-31 23:00Z", -3600000, "25569"},                        // local midnight
        {"a July instant gets two hours", 15638400000LL, "25750.08333"}, // 1970-07-01 02:00
        {"2000-01-01 11:00Z", 946724400000LL, "36526.5"},
        {"2000-07-01 10:00Z", 962445600000LL, "36708.5"},
        {"1950 keeps 1978's summer time", -615477600000LL, "18445.5"},    // 12:00 local
        {"1917 has no summer time", -1656856800000LL, "6392.458333"},     // 11:00 local
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        // VT_DATE passes the date as it is; through VT_VARIANT below, the probe sees a VARIANT by
        // reference (0x400c) that holds the same DATE.
        CHECK_EQ(report(probe, {jvObject(VT_DATE, newDate(r.millis))}), kHead1 + std::string("vt=0x0007 ") + r.date);
        // The same through the object conversion.
        CHECK_EQ(report(probe, {jvObject(VT_VARIANT, newDate(r.millis))}),
                 kHead1 + std::string("vt=0x400c ->{vt=0x0007 ") + r.date + "}");
    }
    CHECK_EQ(releaseObject(probe), 0);
}

TEST(date_to_java_time)
{
    requireBerlin();
    int probe = newProbe();
    struct Row { const char* kind; long long millis; };
    // The way back. A time such as 01:00 is 1/24 of a day, which no double holds exactly, yet the
    // milliseconds are compared for equality, so the conversion has to round and not cut.
    const Row rows[] = {
        {"DATE", 946724400000LL},                  // 2000-01-01 12:00 local
        {"DATE:36708.5", 962445600000LL},           // 2000-07-01 12:00 local, summer
        {"DATE:25569.041666666666", 0},
        {"DATE:18445.5", -615477600000LL},          // 1950, summer time by 1978's rules
        {"DATE:6392.458333333333", -1656856800000LL},
        {"DATE:1", -2209078800000LL},               // 1899-12-31 00:00 local
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.kind);
        jobject result = call(probe, "Make", {jvBstr(r.kind)});
        CHECK_EQ(vtOf(result), static_cast<long long>(VT_DATE));
        jobject d = objectVal(result);
        REQUIRE(d != nullptr);
        CHECK_EQ(tjvm::className(d), std::string("java/util/Date"));
        CHECK_EQ(dateMillis(d), r.millis);
    }
    CHECK_EQ(releaseObject(probe), 0);
}

// Both directions must fail with E_INVALIDARG instead of a wrapped or clipped date; the message
// tells which conversion refused.
TEST(dates_out_of_range_are_refused)
{
    requireBerlin();
    int probe = newProbe();
    // Java to DATE: past year 9999, before 1601, and far outside.
    for (long long millis : {253402300800000LL, -11644473600001LL - 86400000LL, 0x7FFFFFFFFFFFFFFFLL,
                             static_cast<long long>(0x8000000000000000ULL)}) {
        SCOPED_INFO(std::to_string(millis));
        ComError e = callFails(probe, "Report", {jvObject(VT_DATE, newDate(millis))});
        CHECK_EQ(hex(e.hr), hex(E_INVALIDARG));
        CHECK_EQ(e.message, std::string("Bad return code from JVariant2OleVariant()."));
    }
    // DATE to Java: beyond what a DATE holds, and the year 1500 (before FILETIME begins).
    for (const char* kind : {"DATE:3000000", "DATE:-146095"}) {
        SCOPED_INFO(kind);
        ComError e = callFails(probe, "Make", {jvBstr(kind)});
        CHECK_EQ(hex(e.hr), hex(E_INVALIDARG));
        CHECK_EQ(e.message, std::string("Bad return code from ConvertOleReturnValue()."));
    }
    CHECK_EQ(releaseObject(probe), 0);
}

TEST(date_arrays_both_ways)
{
    requireBerlin();
    int probe = newProbe();
    // The null in the middle has no time to convert and arrives as the number 0, day zero, while
    // its neighbours keep their places.
    jobject dates = tjvm::newObjectArray("java/util/Date", {newDate(0), nullptr, newDate(962445600000LL)});
    CHECK_EQ(report(probe, {jvObject(VT_ARRAY | VT_DATE, dates)}),
             kHead1 + std::string("vt=0x2007 sa{dims=1 features=0x0080 vt=7 cb=8 locks=0 bounds=[0..2] : "
                                  "25569.04167 0 36708.5}"));

    jobject result = call(probe, "Make", {jvBstr("ARRAY_DATE")});
    jobject a = objectVal(result);
    REQUIRE(a != nullptr);
    CHECK_EQ(tjvm::className(a), std::string("[Ljava/util/Date;"));
    for (jobject d : tjvm::elements<jobject>(a))
        CHECK_EQ(dateMillis(d), 946724400000LL);

    // Two dimensions: Date[][]; element (0, 1) is day 1, 1899-12-31 00:00 local.
    result = call(probe, "Make", {jvBstr("ARRAY_DATE_2D")});
    std::vector<jobject> rows = tjvm::elements<jobject>(objectVal(result));
    REQUIRE_EQ(rows.size(), 2u);
    std::vector<jobject> first = tjvm::elements<jobject>(rows[0]);
    REQUIRE_EQ(first.size(), 3u);
    // The second dimension starts at 1 on the COM side and Java arrays start at 0, so element (0,
    // 1) is found at first[0].
    CHECK_EQ(dateMillis(first[0]), -2209078800000LL);
    CHECK_EQ(releaseObject(probe), 0);
}

TEST(dates_by_reference_are_set_in_place)
{
    requireBerlin();
    int probe = newProbe();
    // Made before the calls with references, so that outstanding() at the end covers the memory
    // they allocated.
    AllocTracker tracker;
    jobject date = newDate(0);
    jobject holder = tjvm::newObjectArray("java/util/Date", {date});
    CHECK_EQ(report(probe, {jvObject(VT_DATE | VT_BYREF, holder)}), kHead1 + std::string("vt=0x4007 ->25569.04167"));
    call(probe, "SetByRef", {jvObject(VT_DATE | VT_BYREF, holder)});
    // The caller may hold the Date itself, so the new time has to be set on that object; a fresh
    // Date in the array would leave the caller's unchanged.
    CHECK(tjvm::env()->IsSameObject(tjvm::elements<jobject>(holder)[0], date));
    CHECK_EQ(dateMillis(date), 946724400000LL);   // VLT_SERVER_DATE, 2000-01-01 12:00 local

    // Inside a by-reference VARIANT: setTime on the Date already there.
    jobject other = newDate(0);
    jobject variantHolder = one("java/lang/Object", other);
    call(probe, "SetVariant", {jvBstr("DATE:36708.5"), jvObject(VT_VARIANT | VT_BYREF, variantHolder)});
    CHECK(tjvm::env()->IsSameObject(tjvm::elements<jobject>(variantHolder)[0], other));
    CHECK_EQ(dateMillis(other), 962445600000LL);
    // An empty text means that nothing allocated since the tracker was made is still held.
    CHECK_EQ(tracker.outstanding(), std::string());
    CHECK_EQ(releaseObject(probe), 0);
}

TEST(vbscript_computes_with_our_dates)
{
    requireBerlin();
    int sc = createObject("MSScriptControl.ScriptControl");
    REQUIRE(!takeComError().thrown);
    REQUIRE(sc != 0);
    // The language comes first, because AddCode needs an engine to compile for.
    call(sc, "Language", {jvBstr("VBScript")}, DISPATCH_PROPERTYPUT);
    call(sc, "AddCode", {jvBstr("Function NextDay(d)\r\n NextDay = DateAdd(\"d\", 1, d)\r\nEnd Function\r\n"
                                "Function Noon()\r\n Noon = DateSerial(2000, 7, 1) + TimeSerial(12, 0, 0)\r\nEnd Function\r\n")});
    int code = tjvm::get(call(sc, "CodeObject", {}, DISPATCH_PROPERTYGET), "intVal").i;
    REQUIRE(code != 0);
    jobject next = call(code, "NextDay", {jvObject(VT_DATE, newDate(946724400000LL))});
    CHECK_EQ(vtOf(next), static_cast<long long>(VT_DATE));
    // No clock change falls between 1 and 2 January, so one calendar day is exactly 86400000 ms.
    CHECK_EQ(dateMillis(objectVal(next)), 946724400000LL + 86400000LL);
    jobject noon = call(code, "Noon", {});
    // The script's noon on 1 July is local time; with two hours of summer time it is 10:00Z, the
    // value expected here.
    CHECK_EQ(dateMillis(objectVal(noon)), 962445600000LL);
    // The script engine may hold references of its own, so the count is read first, and the
    // release has to take away exactly one.
    int held = static_cast<int>(refCount(code));
    CHECK_EQ(releaseObject(code), held - 1);
    CHECK_EQ(releaseObject(sc), 0);
}
