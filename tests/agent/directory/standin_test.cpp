// The directory natives with a stand-in activeds.dll whose ADsBuildVarArrayInt works (Wine's is
// a stub): the Long setter stores the low 32 bits, and failing array builders put nothing.
#include <windows.h>

#include <string>

#include "DirectoryTest.h"
#include "adsstandin.h"
#include "check.h"

using namespace dt;

namespace {

template <class F>
F standInFn(const char* name)
{
    F f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(standIn(), name)));
    REQUIRE(f != nullptr);
    return f;
}

} // namespace

TEST(the_long_setter_stores_the_low_32_bits)
{
    struct Row { long long value; LONG stored; };
    // Values on both sides of the LONG range. 4294967295 has all low 32 bits set and is stored as
    // -1, and 2^32 + 7 loses its high half and is stored as 7.
    const Row rows[] = {
        {5, 5},
        {-5, -5},
        {2147483647LL, 2147483647},
        {2147483648LL, static_cast<LONG>(0x80000000UL)},
        {4294967295LL, -1},
        {(1LL << 32) + 7, 7},
        {-(1LL << 40) + 3, 3},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(std::to_string(r.value));
        const Fixture& f = freshFixture();
        {
            Wrapper alice = bind("CRVTEST://root/ou/alice", KIND_OBJECT);
            REQUIRE(alice);
            CHECK_EQ(printed([&] { CHECK(setLong(alice, "count", r.value)); }), std::string());
            // 2 is ADS_PROPERTY_UPDATE, which replaces the existing values, and 0x200c is VT_ARRAY
            // | VT_VARIANT.
            CHECK(f.journal().find("PutEx(2,count,vt=0x200c)\n") != std::string::npos);
            // Read from the cache, sign-extended, then committed as it was put.
            CHECK_EQ(getLong(alice, "count"), static_cast<long long>(r.stored));
            CHECK(setInfo(alice));
            CHECK_EQ(committed(L"root/ou/alice", L"count"), "vt=3 " + std::to_string(r.stored));
        }
        CHECK_EQ(f.liveObjects(), 0L);
    }
}

TEST(a_failing_array_builder_prints_the_put_line_and_puts_nothing)
{
    // Each row pairs a setter with the ordinal of the array builder it relies on, so that the
    // failure hits that builder.
    struct Row { const char* name; WORD ordinal; std::function<bool(const Wrapper&)> set; };
    const Row rows[] = {
        {"int", 8, [](const Wrapper& w) { return setLong(w, "count", 1); }},
        {"string", 7, [](const Wrapper& w) { return setString(w, "mail", "a@b"); }},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        const Fixture& f = freshFixture();
        {
            Wrapper alice = bind("CRVTEST://root/ou/alice", KIND_OBJECT);
            REQUIRE(alice);
            // Armed only after the bind has succeeded, so the failure is left for the setter.
            standInFn<StandInFailNextFn>("StandInFailNext")(r.ordinal, E_OUTOFMEMORY);
            // E_OUTOFMEMORY is 0x8007000E, and its low 16 bits give the printed 14.
            CHECK_EQ(printed([&] { CHECK(!r.set(alice)); }), std::string("failed to put key pair into active directory: 14\n"));
            CHECK(f.journal().find("PutEx") == std::string::npos);
            // The next one works.
            CHECK(r.set(alice));
            CHECK(f.journal().find("PutEx(2,") != std::string::npos);
        }
        CHECK_EQ(f.liveObjects(), 0L);
    }
}

TEST(activeds_is_loaded_once_by_its_full_path_and_bound_by_ordinal)
{
    freshFixture();
    auto calls = standInFn<StandInCallsFn>("StandInCalls");
    // A baseline for ordinal 3, so that only the two binds below are counted.
    LONG binds = calls(3);
    {
        Wrapper ou = bind("CRVTEST://root/ou", KIND_CONTAINER);
        CHECK(ou);
        Wrapper again = bind("CRVTEST://root/ou", KIND_CONTAINER);
        CHECK(again);
    }
    CHECK_EQ(calls(3), binds + 2);
    // Two binds, yet a single load request.
    CHECK(activedsRequests() == std::vector<std::string>{systemActiveds()});
}
