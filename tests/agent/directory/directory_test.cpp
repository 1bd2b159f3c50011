// Directory objects through Wine's real ADsGetObject and the fixture provider: binding by kind,
// containers, every property type through every getter, the string setter, clearing and
// committing the cache, the failure lines, bad input, and the COM initialisation that each
// wrapper owns on single-threaded and multithreaded threads.
#include <windows.h>

#include <adserr.h>

#include <string>

#include "DirectoryTest.h"
#include "capture.h"
#include "check.h"

using namespace dt;
using tst::apartmentProbe;

namespace {

// The unit that freshFixture() plants; its child alice is the user that the cases work on.
const char kOu[] = "CRVTEST://root/ou";

// After the case's wrappers went: no fixture object left, no COM initialisation held.
void checkNothingLeft(const Fixture& f)
{
    // Callers must have closed the scope of their wrappers first, as a live one holds an object
    // and an initialisation. S_OK from the probe means this thread had no initialisation left,
    // S_FALSE that one was still held.
    CHECK_EQ(f.liveObjects(), 0L);
    CHECK_EQ(apartmentProbe(), S_OK);
}

} // namespace

// Binds the same node once as a container and once as a plain object, so the wrapper's class
// follows from the kind asked for and not from the node.
TEST(binding_gives_the_wrapper_of_the_kind)
{
    struct Row { int kind; const char* cls; };
    const Row rows[] = {{KIND_CONTAINER, kContainer}, {KIND_OBJECT, kObject}};
    for (const Row& r : rows) {
        SCOPED_INFO(r.cls);
        const Fixture& f = freshFixture();
        {
            // Declared outside the lambda so that it outlives the capture; the inner block
            // releases it before checkNothingLeft().
            Wrapper w;
            CHECK_EQ(printed([&] { w = bind(kOu, r.kind); }), std::string());
            REQUIRE(w);
            CHECK_EQ(w.className(), std::string(r.cls));
            CHECK(w.pointer() != 0);
            // Wine asks the provider with ADS_SECURE_AUTHENTICATION and no credentials.
            CHECK_EQ(f.journal(), std::string("OpenDSObject(CRVTEST://root/ou,null,null,1)\n"));
            // The wrapper holds the one object and the call's initialisation.
            CHECK_EQ(f.liveObjects(), 1L);
            // The initialisation made by the bind is still held after the call returned, because
            // the wrapper's pointer needs it.
            CHECK_EQ(apartmentProbe(), S_FALSE);
        }
        checkNothingLeft(f);
    }
}

// KIND_DIRECTORY_OBJECT is a named kind but is refused in the same way as the unknown values 3 and
// -1.
TEST(binding_other_kinds_prints_no_iid_and_binds_nothing)
{
    for (int kind : {KIND_DIRECTORY_OBJECT, 3, -1}) {
        SCOPED_INFO(std::to_string(kind));
        const Fixture& f = freshFixture();
        Wrapper w;
        CHECK_EQ(printed([&] { w = bind(kOu, kind); }), std::string("no IID\n"));
        CHECK(!w);
        // An empty journal shows that the kind is rejected before the provider is asked.
        CHECK_EQ(f.journal(), std::string());
        checkNothingLeft(f);
    }
}

// The code is the HRESULT's low half in decimal: E_NOINTERFACE is 0x80004002, and 0x4002 prints as
// 16386.
TEST(a_failed_bind_prints_the_path_and_the_low_16_bits)
{
    struct Row { const char* name; const char* path; int kind; const char* line; };
    const Row rows[] = {
        {"no such object", "CRVTEST://root/nobody", KIND_OBJECT, "couldn't get AD path: CRVTEST://root/nobody, code: 8240\n"},
        {"no such provider", "NOPE://root", KIND_OBJECT, "couldn't get AD path: NOPE://root, code: 16389\n"},
        // A user is no container: the query for IADsContainer fails inside ADsGetObject.
        {"not a container", "CRVTEST://root/ou/alice", KIND_CONTAINER,
         "couldn't get AD path: CRVTEST://root/ou/alice, code: 16386\n"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        const Fixture& f = freshFixture();
        Wrapper w;
        CHECK_EQ(printed([&] { w = bind(r.path, r.kind); }), std::string(r.line));
        CHECK(!w);
        checkNothingLeft(f);
    }
    // A null path is turned away silently: no line is printed and the provider sees no call.
    const Fixture& f = freshFixture();
    CHECK_EQ(printed([] { CHECK(!bind(nullptr, KIND_OBJECT)); }), std::string());
    CHECK_EQ(f.journal(), std::string());
    checkNothingLeft(f);
}

TEST(a_provider_that_refuses_the_first_attempt_is_asked_again_without_flags)
{
    const Fixture& f = freshFixture();
    // The last argument is how many calls fail: with 1 only the first attempt is refused and the
    // second gets through.
    f.failCall("OpenDSObject", E_ACCESSDENIED, 1);
    {
        Wrapper w = bind(kOu, KIND_OBJECT);
        CHECK(w);
        // The last field of each entry holds the flags, 1 on the first attempt and 0 on the
        // second.
        CHECK_EQ(f.journal(), std::string("OpenDSObject(CRVTEST://root/ou,null,null,1)\nOpenDSObject(CRVTEST://root/ou,null,null,0)\n"));
    }
    // Two failures use up both attempts, so the bind itself fails and prints 5, the low half of
    // E_ACCESSDENIED.
    f.failCall("OpenDSObject", E_ACCESSDENIED, 2);
    CHECK_EQ(printed([] { CHECK(!bind(kOu, KIND_OBJECT)); }), std::string("couldn't get AD path: CRVTEST://root/ou, code: 5\n"));
    checkNothingLeft(f);
}

TEST(a_container_gives_its_children_by_kind)
{
    // A null wrapper means that no object is expected back; line is the exact output, empty where
    // nothing may be printed.
    struct Row { const char* cls; const char* name; int kind; const char* wrapper; const char* line; };
    // Alice as a container is found but fails the interface query, whereas kinds 2 and 3 give no
    // wrapper and no message. The group row shows that the class has to match as well as the name.
    const Row rows[] = {
        {"user", "alice", KIND_OBJECT, kObject, ""},
        {"user", u8"Zo\u00eb \u4e2d", KIND_OBJECT, kObject, ""},
        {"organizationalUnit", "sub", KIND_CONTAINER, kContainer, ""},
        {"user", "alice", KIND_CONTAINER, nullptr, "failed to query interface in order to create new Java object: 16386\n"},
        {"user", "alice", KIND_DIRECTORY_OBJECT, nullptr, ""},
        {"user", "alice", 3, nullptr, ""},
        {"user", "bob", KIND_OBJECT, nullptr, "class: user with name: bob doesn't exist\n"},
        {"group", "alice", KIND_OBJECT, nullptr, "class: group with name: alice doesn't exist\n"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(std::string(r.cls) + " " + r.name + " " + std::to_string(r.kind));
        const Fixture& f = freshFixture();
        REQUIRE(f.plant(L"root/ou/sub", L"organizationalUnit"));
        // The same name as the UTF-8 one in the rows, here as wide text, so the look-up succeeds
        // only if the native converts it correctly.
        REQUIRE(f.plant(L"root/ou/Zo\u00eb \u4e2d", L"user"));
        {
            Wrapper ou = bind(kOu, KIND_CONTAINER);
            REQUIRE(ou);
            // Declared after ou and therefore released before it.
            Wrapper c;
            CHECK_EQ(printed([&] { c = child(ou, r.cls, r.name, r.kind); }), std::string(r.line));
            // An empty wrapper is expected to give an empty class name, so this also checks the
            // rows without a result.
            CHECK_EQ(c.className(), std::string(r.wrapper ? r.wrapper : ""));
            // Only a wrapper holds a reference: the child itself and what was queried are released.
            CHECK_EQ(f.liveObjects(), c ? 2L : 1L);
            // Holds for the rows without a wrapper too: the child is looked up even when the kind
            // gives nothing back.
            CHECK(f.journal().find(std::string("GetObject(") + r.cls + "," + r.name + ")") != std::string::npos);
        }
        checkNothingLeft(f);
    }
}

// A child is identified by class and name together: a group called alice is neither found nor
// deleted while the user alice exists.
TEST(exists_and_delete_name_a_child_by_class_and_name)
{
    const Fixture& f = freshFixture();
    {
        Wrapper ou = bind(kOu, KIND_CONTAINER);
        REQUIRE(ou);
        std::string out = printed([&] {
            CHECK(childExists(ou, "user", "alice"));
            CHECK(!childExists(ou, "user", "bob"));
            CHECK(!childExists(ou, "group", "alice"));
        });
        // Not finding a child is an ordinary answer here and prints nothing, unlike a delete that
        // fails.
        CHECK_EQ(out, std::string());
        CHECK_EQ(f.liveObjects(), 1L);
        // A wrong class fails with the same code as the repeated delete below, and the next check
        // shows that the user was left in place.
        CHECK_EQ(printed([&] { CHECK(!deleteChild(ou, "group", "alice")); }), std::string("failed to delete object: 8240\n"));
        CHECK(f.hasNode(L"root/ou/alice"));
        CHECK_EQ(printed([&] { CHECK(deleteChild(ou, "user", "alice")); }), std::string());
        CHECK(!f.hasNode(L"root/ou/alice"));
        CHECK_EQ(printed([&] { CHECK(!deleteChild(ou, "user", "alice")); }), std::string("failed to delete object: 8240\n"));
    }
    checkNothingLeft(f);
}

// Follows a new child from create through the property cache to the commit, then a name conflict,
// a kind without a wrapper and a refused create.
TEST(a_created_child_exists_after_its_set_info)
{
    const Fixture& f = freshFixture();
    {
        Wrapper ou = bind(kOu, KIND_CONTAINER);
        REQUIRE(ou);
        {
            Wrapper bob;
            CHECK_EQ(printed([&] { bob = create(ou, "user", "bob", KIND_OBJECT); }), std::string());
            REQUIRE(bob);
            CHECK_EQ(bob.className(), std::string(kObject));
            // Until setInfo the child exists only as an object in memory, and the tree does not
            // contain it.
            CHECK(!f.hasNode(L"root/ou/bob"));
            CHECK(setString(bob, "mail", "bob@example.org"));
            CHECK(setInfo(bob));
            CHECK(f.hasNode(L"root/ou/bob"));
            CHECK_EQ(committed(L"root/ou/bob", L"mail"), std::string("vt=8 \"bob@example.org\""));
            // A second commit of a name now taken.
            Wrapper again = create(ou, "user", "bob", KIND_OBJECT);
            REQUIRE(again);
            // Creating the duplicate succeeds; the conflict shows only at the commit. 5010 is
            // ERROR_OBJECT_ALREADY_EXISTS.
            CHECK_EQ(printed([&] { CHECK(!setInfo(again)); }), std::string("failed to SetInfo for AD object: 5010\n"));
        }
        // Kind 2 creates the child's object but no wrapper; nothing is added.
        CHECK(!create(ou, "user", "carol", KIND_DIRECTORY_OBJECT));
        // The block above has released both objects for bob, and the one for carol is gone as
        // well, which leaves only ou.
        CHECK_EQ(f.liveObjects(), 1L);
        f.failCall("Create", E_ACCESSDENIED, -1);
        CHECK_EQ(printed([&] { CHECK(!create(ou, "user", "dave", KIND_OBJECT)); }), std::string("failed to create object: 5\n"));
    }
    CHECK(!f.hasNode(L"root/ou/carol"));
    checkNothingLeft(f);
}

// A container whose children cannot be listed counts as not empty, so a failure is not mistaken
// for an empty container.
TEST(is_empty_is_true_only_for_a_container_without_children)
{
    struct Row { const char* name; int mode; HRESULT hr; bool plantChild; bool empty; const char* line; };
    // Two of the failing rows plant no child, so their false can come only from the failed
    // enumeration.
    const Row rows[] = {
        {"one child", ADS_ENUM_NORMAL, S_OK, true, false, ""},
        {"no child", ADS_ENUM_NORMAL, S_OK, false, true, ""},
        {"no IEnumVARIANT", ADS_ENUM_NO_IENUMVARIANT, S_OK, false, false, "native is empty get enumerator failed: 16386\n"},
        {"Next fails", ADS_ENUM_NEXT_FAILS, E_ACCESSDENIED, false, false, "native is empty get enumerator failed: 5\n"},
        {"no enumerator", ADS_ENUM_NEWENUM_FAILS, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), true, false,
         "native is empty get enumerator failed: 8\n"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        const Fixture& f = freshFixture();
        REQUIRE(f.plant(L"root/empty", L"container"));
        if (r.plantChild) REQUIRE(f.plant(L"root/empty/one", L"user"));
        // Set before the bind, so the container already behaves as the row says when isEmpty()
        // asks for its enumerator.
        f.setEnumMode(L"root/empty", r.mode, r.hr);
        {
            Wrapper c = bind("CRVTEST://root/empty", KIND_CONTAINER);
            REQUIRE(c);
            // Starts as the opposite of what is expected, so the check below cannot pass unless
            // isEmpty() set it.
            bool empty = !r.empty;
            CHECK_EQ(printed([&] { empty = isEmpty(c); }), std::string(r.line));
            CHECK_EQ(empty, r.empty);
            // The enumerator and the child it gave are released.
            CHECK_EQ(f.liveObjects(), 1L);
            CHECK_EQ(apartmentProbe(), S_FALSE);
        }
        checkNothingLeft(f);
    }
}

// Plants one property per row on alice, then reads each as a number, a string and a boolean. One
// table thus holds the result or the failure for each pair of stored type and getter.
TEST(every_property_type_through_every_getter)
{
    // What each getter gives (VariantChangeType's conversion), "fail <n>" for the printed code.
    struct Row { const char* name; VARIANT value; const char* asLong; const char* asString; const char* asBoolean; };
    // The code 5 in these rows is the low half of DISP_E_TYPEMISMATCH, 0x80020005. Text that is no
    // number fails as long and boolean, while "123" converts to both.
    Row rows[] = {
        {"i4", i4(42), "42", "42", "true"},
        {"negative i4", i4(-7), "-7", "-7", "true"},
        {"zero i4", i4(0), "0", "0", "false"},
        {"i2", i2(7), "7", "7", "true"},
        {"text", bstr(L"hello"), "fail 5", "hello", "fail 5"},
        {"number text", bstr(L"123"), "123", "123", "true"},
        {"empty text", bstr(L""), "fail 5", "", "fail 5"},
        {"null text", bstr(nullptr), "fail 5", "", "fail 5"},
        // Without VARIANT_ALPHABOOL a boolean becomes "-1" or "0".
        {"true", vbool(true), "-1", "-1", "true"},
        {"false", vbool(false), "0", "0", "false"},
        {"array", array({1, 2}), "fail 5", "fail 5", "fail 5"},
    };
    const Fixture& f = freshFixture();
    for (Row& r : rows) {
        // The row's name is also the property's name. Widening it character by character is enough
        // because the names are plain ASCII.
        std::wstring name(r.name, r.name + std::strlen(r.name));
        setProperty(L"root/ou/alice", name.c_str(), r.value);
        // Each value can be freed as soon as it is planted; the reads below use the fixture's
        // property, not the row's variant.
        VariantClear(&r.value);
    }
    {
        Wrapper alice = bind("CRVTEST://root/ou/alice", KIND_OBJECT);
        REQUIRE(alice);
        for (const Row& r : rows) {
            SCOPED_INFO(r.name);
            long long n = 0;
            std::string line = printed([&] { n = getLong(alice, r.name); });
            // Compares the number if nothing was printed, otherwise the whole line. For "fail 5"
            // the prefix test matches and + 5 skips "fail ", leaving "5" for the expected message.
            CHECK_EQ(line.empty() ? std::to_string(n) : line,
                     std::string(r.asLong).rfind("fail", 0) == 0
                         ? "failed to get int attrib from active directory: " + std::string(r.asLong + 5) + "\n"
                         : std::string(r.asLong));
            // A failed conversion must give 0 and not a partly converted value.
            if (!line.empty()) CHECK_EQ(n, 0LL);

            std::optional<std::string> s;
            line = printed([&] { s = getString(alice, r.name); });
            if (std::string(r.asString).rfind("fail", 0) == 0) {
                CHECK_EQ(line, "failed to get string attrib from active directory: " + std::string(r.asString + 5) + "\n");
                CHECK(!s);
            } else {
                CHECK_EQ(line, std::string());
                // The empty and the null text both arrive here as "", which is different from the
                // missing value of a failed read.
                CHECK(s == std::optional<std::string>(r.asString));
            }

            // Starts true so that the false expected after a failure must come from the getter.
            bool b = true;
            line = printed([&] { b = getBoolean(alice, r.name); });
            if (std::string(r.asBoolean).rfind("fail", 0) == 0) {
                CHECK_EQ(line, "failed to get boolean attrib from active directory: " + std::string(r.asBoolean + 5) + "\n");
                CHECK(!b);
            } else {
                CHECK_EQ(line, std::string());
                CHECK_EQ(b ? "true" : "false", std::string(r.asBoolean));
            }
            // Existence needs no conversion, so even the array, which none of the getters can
            // read, is reported as present without a message.
            CHECK_EQ(printed([&] { CHECK(propertyExists(alice, r.name)); }), std::string());
        }
        // A property that is not there: Get's own code (E_ADS_PROPERTY_NOT_FOUND).
        long long none = 1;
        CHECK_EQ(printed([&] { none = getLong(alice, "none"); }),
                 std::string("failed to get int attrib from active directory: 20493\n"));
        // The variable held 1 before the call, so this 0 is the getter's own answer.
        CHECK_EQ(none, 0LL);
        CHECK_EQ(printed([&] { CHECK(!getString(alice, "none")); }),
                 std::string("failed to get string attrib from active directory: 20493\n"));
        CHECK_EQ(printed([&] { CHECK(!getBoolean(alice, "none")); }),
                 std::string("failed to get boolean attrib from active directory: 20493\n"));
        // Unlike childExists(), this check prints a line when the answer is no.
        CHECK_EQ(printed([&] { CHECK(!propertyExists(alice, "none")); }),
                 std::string("failed to get attrib from active directory: 20493\n"));
        // The getters leave the wrapper's initialisation alone.
        CHECK_EQ(apartmentProbe(), S_FALSE);
    }
    checkNothingLeft(f);
}

// Checks the cached value and the committed one separately after each step, so that a setter
// writing straight through or a commit doing nothing would be noticed.
TEST(setters_and_clearing_change_the_cache_and_set_info_commits_it)
{
    const Fixture& f = freshFixture();
    VARIANT old = bstr(L"old@example.org");
    setProperty(L"root/ou/alice", L"mail", old);
    VariantClear(&old);
    {
        Wrapper alice = bind("CRVTEST://root/ou/alice", KIND_OBJECT);
        REQUIRE(alice);
        CHECK_EQ(printed([&] { CHECK(setString(alice, "mail", "new@example.org")); }), std::string());
        // 2 is ADS_PROPERTY_UPDATE, and 0x200c is VT_ARRAY | VT_VARIANT: the string travels inside
        // an array even though it is a single value.
        CHECK(f.journal().find("PutEx(2,mail,vt=0x200c)\n") != std::string::npos);
        // The getter already sees the new value from the cache, while the node itself keeps the
        // old one until setInfo.
        CHECK(getString(alice, "mail") == std::optional<std::string>("new@example.org"));
        CHECK_EQ(committed(L"root/ou/alice", L"mail"), std::string("vt=8 \"old@example.org\""));
        CHECK(setInfo(alice));
        CHECK_EQ(committed(L"root/ou/alice", L"mail"), std::string("vt=8 \"new@example.org\""));

        CHECK_EQ(printed([&] { CHECK(removeProperty(alice, "mail")); }), std::string());
        // 1 is ADS_PROPERTY_CLEAR, which carries no value, hence the empty variant type 0.
        CHECK(f.journal().find("PutEx(1,mail,vt=0x0000)\n") != std::string::npos);
        CHECK_EQ(printed([&] { CHECK(!propertyExists(alice, "mail")); }),
                 std::string("failed to get attrib from active directory: 20493\n"));
        // Clearing also touches only the cache: the node still has the address committed above.
        CHECK_EQ(committed(L"root/ou/alice", L"mail"), std::string("vt=8 \"new@example.org\""));
        CHECK(setInfo(alice));
        CHECK_EQ(committed(L"root/ou/alice", L"mail"), std::string("absent"));

        struct Failing { const char* name; std::function<bool()> call; const char* line; };
        // The lambdas refer to alice, so they must run before this block releases it.
        const Failing failing[] = {
            {"put", [&] { return setString(alice, "mail", "x"); }, "failed to put key pair into active directory: 5\n"},
            {"clear", [&] { return removeProperty(alice, "mail"); }, "failed to clear key from active directory: 5\n"},
        };
        for (const Failing& c : failing) {
            SCOPED_INFO(c.name);
            // Both operations go through PutEx, so the same planted failure serves them; only the
            // printed line differs. A count of 1 is used up by the row's own call.
            f.failCall("PutEx", E_ACCESSDENIED, 1);
            CHECK_EQ(printed([&] { CHECK(!c.call()); }), std::string(c.line));
        }
        f.failCall("SetInfo", E_ACCESSDENIED, 1);
        CHECK_EQ(printed([&] { CHECK(!setInfo(alice)); }), std::string("failed to SetInfo for AD object: 5\n"));
    }
    checkNothingLeft(f);
}

// Wine's ADsBuildVarArrayInt is a stub (E_NOTIMPL): nothing may be put, and no success told.
TEST(a_failing_array_builder_puts_nothing)
{
    const Fixture& f = freshFixture();
    {
        Wrapper alice = bind("CRVTEST://root/ou/alice", KIND_OBJECT);
        REQUIRE(alice);
        // 16385 is 0x4001, the low half of E_NOTIMPL, so the line passes on the builder's own
        // error.
        CHECK_EQ(printed([&] { CHECK(!setLong(alice, "count", 5)); }),
                 std::string("failed to put key pair into active directory: 16385\n"));
        CHECK(f.journal().find("PutEx") == std::string::npos);
        // The commit still succeeds because the failed setter left nothing pending, and the
        // property stays absent.
        CHECK(setInfo(alice));
        CHECK_EQ(committed(L"root/ou/alice", L"count"), std::string("absent"));
    }
    checkNothingLeft(f);
}

// Runs each native with pointer 0 and those that take strings with null ones as well. All must
// return their failure value silently.
TEST(bad_input_gets_the_failure_value_and_no_adsi_call)
{
    const Fixture& f = freshFixture();
    std::string out;
    {
        Wrapper ou = bind(kOu, KIND_CONTAINER);
        Wrapper alice = bind("CRVTEST://root/ou/alice", KIND_OBJECT);
        REQUIRE(ou);
        REQUIRE(alice);
        // Done after the binds, so their entries are gone and an entry found below must come from
        // the calls under test. The tree is emptied too, but the wrappers stay alive.
        f.reset();
        // The helpers turn an empty wrapper into a real Java object with pointer 0, so it is the
        // native that sees the zero.
        Wrapper none;
        out = printed([&] {
            // Pointer 0.
            CHECK(!isEmpty(none));
            CHECK(!child(none, "user", "alice", KIND_OBJECT));
            CHECK(!create(none, "user", "x", KIND_OBJECT));
            CHECK(!deleteChild(none, "user", "alice"));
            CHECK(!childExists(none, "user", "alice"));
            CHECK_EQ(getLong(none, "n"), 0LL);
            CHECK(!getString(none, "n"));
            CHECK(!getBoolean(none, "n"));
            CHECK(!setLong(none, "n", 1));
            CHECK(!setString(none, "n", "v"));
            CHECK(!removeProperty(none, "n"));
            CHECK(!propertyExists(none, "n"));
            CHECK(!setInfo(none));
            // Releasing pointer 0 is allowed for both classes and has no effect.
            releaseNative(kContainer, 0);
            releaseNative(kObject, 0);
            // Null strings.
            CHECK(!child(ou, nullptr, "alice", KIND_OBJECT));
            CHECK(!child(ou, "user", nullptr, KIND_OBJECT));
            CHECK(!create(ou, nullptr, "x", KIND_OBJECT));
            CHECK(!create(ou, "user", nullptr, KIND_OBJECT));
            CHECK(!deleteChild(ou, nullptr, "alice"));
            CHECK(!deleteChild(ou, "user", nullptr));
            CHECK(!childExists(ou, nullptr, "alice"));
            CHECK(!childExists(ou, "user", nullptr));
            CHECK_EQ(getLong(alice, nullptr), 0LL);
            CHECK(!getString(alice, nullptr));
            CHECK(!getBoolean(alice, nullptr));
            CHECK(!setLong(alice, nullptr, 1));
            CHECK(!setString(alice, nullptr, "v"));
            CHECK(!setString(alice, "n", nullptr));
            CHECK(!removeProperty(alice, nullptr));
            CHECK(!propertyExists(alice, nullptr));
        });
        CHECK_EQ(f.journal(), std::string());
        // Still held by ou and alice. An initialisation left over from a failed call would show in
        // checkNothingLeft() once those two are gone.
        CHECK_EQ(apartmentProbe(), S_FALSE);
    }
    // One capture spans all the calls, so a message from a single one of them would fail this
    // check.
    CHECK_EQ(out, std::string());
    checkNothingLeft(f);
}

// Java keeps the pointer in a 64-bit field although the pointer has 32 bits, so the native has to
// ignore the upper half.
TEST(only_the_low_32_bits_of_a_wrapper_pointer_are_used)
{
    const Fixture& f = freshFixture();
    VARIANT v = i4(9);
    setProperty(L"root/ou/alice", L"n", v);
    {
        Wrapper alice = bind("CRVTEST://root/ou/alice", KIND_OBJECT);
        REQUIRE(alice);
        jlong p = alice.pointer();
        // The constructor got the pointer's 32 bits sign-extended.
        CHECK_EQ(p, static_cast<jlong>(static_cast<INT32>(p)));
        jobject self = wrapperFor(kObject, p);
        // Keeps the low half of p and puts other bits above it: 0x00451230 would become
        // 0x1234567800451230.
        jlong high = static_cast<jlong>(0x12345678ULL << 32) | (p & 0xFFFFFFFF);
        // Reads the planted 9, so the native reached the same object in spite of the altered upper
        // half.
        CHECK_EQ(library().call(self, "getPropertyAsLongNative", "(JLjava/lang/String;)J", tjvm::J(high), "n").j, 9LL);
    }
    checkNothingLeft(f);
}

// Lets the object be obtained and then makes building its Java wrapper fail, first at the class
// and then at the constructor.
TEST(a_missing_wrapper_class_or_constructor_releases_the_object)
{
    struct Row { const char* name; const char* cls; const char* init; const char* error; };
    const Row rows[] = {
        {"class", kObject, nullptr, "java/lang/NoClassDefFoundError"},
        {"constructor", nullptr, "(J)V", "java/lang/NoSuchMethodError"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        const Fixture& f = freshFixture();
        {
            Wrapper ou = bind(kOu, KIND_CONTAINER);
            REQUIRE(ou);
            // Both ways of getting a wrapper are tried: pass 0 binds alice directly, pass 1 asks
            // the container for her.
            for (int through = 0; through < 2; ++through) {
                SCOPED_INFO(through ? "container" : "bind");
                Wrapper w;
                {
                    // Lives only for the call, so the checks afterwards use the normal JNI table
                    // again. The container was bound earlier, while its class could still be
                    // found.
                    MissingMembers missing(r.cls, r.init);
                    w = through ? child(ou, "user", "alice", KIND_OBJECT) : bind("CRVTEST://root/ou/alice", KIND_OBJECT);
                }
                CHECK(!w);
                // Takes the pending exception away before the next pass makes further JNI calls.
                tjvm::Thrown t = tjvm::takeException();
                CHECK(t.is(r.error));
                // Only ou is left: the object meant for the wrapper was released although no
                // wrapper could take it over.
                CHECK_EQ(f.liveObjects(), 1L);
            }
            CHECK_EQ(apartmentProbe(), S_FALSE);
        }
        checkNothingLeft(f);
    }
}

TEST(both_release_natives_are_one_routine)
{
    tjvm::Binding container = library().bind(kContainer, "releaseNative", "(J)V");
    tjvm::Binding object = library().bind(kObject, "releaseNative", "(J)V");
    REQUIRE(container.fn != nullptr);
    // Equal addresses mean that a pointer may be released through either class with the same
    // effect.
    CHECK(container.fn == object.fn);
    // The suffix is the stdcall count of argument bytes in a 32-bit build: 4 for the environment,
    // 4 for the object and 8 for the jlong.
    CHECK_EQ(object.exportName, std::string("_Java_com_corvane_hvx6283e_win32_ad_IADs_releaseNative@16"));
}

// Uses a new thread for each pass, so that its COM state starts empty and the count can be
// followed from the first bind to the last release.
TEST(each_wrapper_owns_one_initialisation_of_a_single_threaded_thread)
{
    const Fixture& f = freshFixture();
    // A thread without COM, and one that joined a single-threaded apartment itself.
    for (bool own : {false, true}) {
        SCOPED_INFO(own ? "own initialisation" : "none of its own");
        // Start as failures, so the checks after the join pass only if the thread got far enough
        // to set them.
        HRESULT during = E_FAIL, afterwards = E_FAIL;
        tst::Thread t([&] {
            if (own) REQUIRE_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            {
                Wrapper ou = bind(kOu, KIND_CONTAINER);
                Wrapper alice = child(ou, "user", "alice", KIND_OBJECT);
                REQUIRE(ou);
                REQUIRE(alice);
                // Released before alice although it was bound first, which shows that the child's
                // wrapper does not depend on the container's initialisation.
                ou.release();
                // alice's wrapper still holds one.
                during = apartmentProbe();
                // This failing bind and the child call on pointer 0 must leave no initialisation
                // behind; one left over would turn the final probe into S_FALSE.
                CHECK(!bind("CRVTEST://root/nobody", KIND_OBJECT));
                CHECK(!child(Wrapper(), "user", "alice", KIND_OBJECT));
            }
            // Comes after the block so that the wrappers are released while the thread's own
            // initialisation still holds.
            if (own) CoUninitialize();
            afterwards = apartmentProbe();
        });
        // The capture swallows the line printed by the failing bind; the wait is limited to 20
        // seconds.
        tst::captureStdout([&] { REQUIRE(t.join(20000)); });
        CHECK_EQ(during, S_FALSE);
        CHECK_EQ(afterwards, S_OK);
        CHECK_EQ(f.liveObjects(), 0L);
    }
}

// In a multithreaded apartment, a request for a single-threaded one is refused with
// RPC_E_CHANGED_MODE and adds no count. Undoing such a refused request would take away the
// thread's own initialisation.
TEST(a_thread_in_the_multithreaded_apartment_keeps_its_own_initialisation)
{
    const Fixture& f = freshFixture();
    HRESULT during = E_FAIL, afterReleases = E_FAIL, afterwards = E_FAIL;
    // Starts true, so the false checked at the end must come from isEmpty() on the thread.
    bool empty = true;
    tst::Thread t([&] {
        REQUIRE_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            Wrapper ou = bind(kOu, KIND_CONTAINER);
            REQUIRE(ou);
            Wrapper alice = child(ou, "user", "alice", KIND_OBJECT);
            REQUIRE(alice);
            empty = isEmpty(ou);
            CHECK(childExists(ou, "user", "alice"));
            during = apartmentProbe();
        }
        // The releases undid nothing of the thread's own.
        afterReleases = apartmentProbe();
        // Balances the thread's own call. The probe after it gives S_OK only if the natives left
        // no initialisation of theirs behind.
        CoUninitialize();
        afterwards = apartmentProbe();
    });
    REQUIRE(t.join(20000));
    CHECK(!empty);
    CHECK_EQ(during, RPC_E_CHANGED_MODE);
    // The same answer as while the wrappers lived, so their release did not end the thread's
    // apartment.
    CHECK_EQ(afterReleases, RPC_E_CHANGED_MODE);
    CHECK_EQ(afterwards, S_OK);
    CHECK_EQ(f.liveObjects(), 0L);
}
