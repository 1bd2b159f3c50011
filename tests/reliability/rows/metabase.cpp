// Rows of MetabaseControlWin32, against the metabase tests' in-memory admin base: each case opens
// the thread's connection first and closes it at its end.
#include "../Sweep.h"

#include <iiscnfg.h>

#include "check.h"
#include "Metabase.h"

namespace {

using namespace rel;

const char kClass[] = "com/corvane/hvx6283e/win32/MetabaseControlWin32";
// Identifier of the value that connected() plants; the set case writes kId + 1 (6002), so it makes
// a new value and leaves the planted one alone.
constexpr DWORD kId = 6001;

// The fixture emptied, a key of the case with a child and a text value, the connection open.
std::string connected(Case& c)
{
    // The order matters: the fixture is emptied before the case's key and value go in, so that
    // what an earlier case left cannot answer in their place, and the connection opens last.
    mb::library();
    mb::freshFixture();
    std::string path = "/LM/Sweep/" + c.name();
    // This child is the key that getKeyNative answers at index 0 and that the deleteKeyNative case
    // removes.
    REQUIRE(mb::fixture().plantKey(mb::wide((path + "/child").c_str()).c_str()));
    // The data is UTF-16, so its terminator takes two zero bytes: "text" is 8 bytes, 10 with the
    // end.
    mb::plant(path.c_str(), kId, STRING_METADATA, mb::units(u"text") + std::string(2, '\0'));
    REQUIRE(mb::init());
    c.atEnd([] { mb::release(); });
    return path;
}

// The path names the root when it is empty: the root's keys and values answer.
Row& emptyIsRoot(Row& r, Expect e) { return r.when(0, Bad::Empty, e); }

// A key name of the fixture may hold any character.
Row& anyCharacter(Row& r, Expect e)
{
    // A name that is too long or holds U+0000 is not covered here; createKeyNative states those
    // expectations itself.
    return r.when(0, Bad::LoneHigh, e).when(0, Bad::LoneLow, e).when(0, Bad::NotInCodePage, e);
}

} // namespace

// Argument numbers in when() and choice() count from 0, while the labels that the family names
// count from 1: "arg 1 (name)" is the path, index 0.
REL_ROWS(metabase)
{
    row(kAgent, kClass, "initMetabaseNative", "()Z")
        .failsWithBool(false)
        .prints({"ERROR: CoInitialize Failed! Error: %d (%#x)\n"})
        .base([](Case& c) {
            // connected() is not used here, because the call under test has to open the connection
            // itself.
            mb::library();
            mb::freshFixture();
            // Registered before the call runs, so the connection that the call opens is closed at
            // the case's end.
            c.atEnd([] { mb::release(); });
            return Args{};
        });

    row(kAgent, kClass, "releaseMetabaseNative", "()Z")
        .failsWithBool(false)
        .base([](Case& c) { connected(c); return Args{}; });

    emptyIsRoot(row(kAgent, kClass, "getKeyNative", "(Ljava/lang/String;I)Ljava/lang/String;")
        .roleList({Role::Name, Role::Offset})
        .failsWithNull()
        .base([](Case& c) { return Args{connected(c), tjvm::I(0)}; })
        .succeedsWhen([](Case&, const Result& r) { return tjvm::utf8(r.l()) == "child" ? "" : "not the child"; }),
        succeeds("the root's first key"));

    emptyIsRoot(row(kAgent, kClass, "keyExistsNative", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .base([](Case& c) { return Args{connected(c)}; }),
        succeeds("the root exists"));

    // The row is kept by reference because more expectations are added to it below, through the
    // helpers and directly.
    Row& create = row(kAgent, kClass, "createKeyNative", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .base([](Case& c) { return Args{connected(c) + "/new"}; })
        .succeedsWhen([](Case& c, const Result&) {
            // The fixture is asked directly, so a true return without a stored key still fails the
            // case.
            return mb::fixture().hasKey(mb::wide(("/LM/Sweep/" + c.name() + "/new").c_str()).c_str()) ? "" : "no key";
        });
    emptyIsRoot(create, succeeds("the root exists already"));
    anyCharacter(create, succeeds("a key of that name"));
    // The path goes to the admin base as Java gave it: the fixture keeps names of any length
    // (IIS refuses those beyond 256 characters).
    create.when(0, Bad::Length, succeeds("the admin base takes a key of that name"))
        .whenLabel("with U+0000", failure());

    row(kAgent, kClass, "deleteKeyNative", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .base([](Case& c) { return Args{connected(c) + "/child"}; });

    for (const char* method : {"valueExistsNative", "deleteValueNative"}) {
        Row& r = row(kAgent, kClass, method, "(Ljava/lang/String;I)Z")
            .roleList({Role::Name, Role::Value})
            .failsWithBool(false)
            .base([](Case& c) { return Args{connected(c), tjvm::I(kId)}; });
        // Compared as std::string, since == on two const char* would compare addresses.
        if (std::string(method) == "valueExistsNative")
            r.prints({" ----- ValueExists... returning true\n", " ------ valueExists... returning false...\n"});
    }

    // The integer is a position, not an identifier: 0 is the key's first value, the one
    // connected() planted. getExactValueNative takes kId in the same place.
    row(kAgent, kClass, "getValueNative", "(Ljava/lang/String;I)[Ljava/lang/Object;")
        .roleList({Role::Name, Role::Offset})
        .failsWithNull()
        .base([](Case& c) { return Args{connected(c), tjvm::I(0)}; })
        .succeedsWhen([](Case&, const Result& r) {
            // The data is the last of five elements; the size is tested first so that e[4] is not
            // read from a shorter array.
            std::vector<jobject> e = tjvm::elements<jobject>(r.l());
            return e.size() == 5 && tjvm::utf8(e[4]) == "text" ? "" : "not the text value";
        });

    row(kAgent, kClass, "getExactValueNative", "(Ljava/lang/String;I)[Ljava/lang/Object;")
        .roleList({Role::Name, Role::Value})
        .failsWithNull()
        .base([](Case& c) { return Args{connected(c), tjvm::I(kId)}; });

    // The type argument, index 4, ranges from DWORD_METADATA (1) to MULTISZ_METADATA (5); the base
    // case uses STRING_METADATA (2).
    Row& set = row(kAgent, kClass, "setValueNative", "(Ljava/lang/String;IIIILjava/lang/Object;)Z")
        .roleList({Role::Name, Role::Value, Role::Value, Role::Value, Role::Choice, Role::Object})
        .failsWithBool(false)
        .choice(4, DWORD_METADATA, MULTISZ_METADATA)
        .base([](Case& c) {
            return Args{connected(c), tjvm::I(kId + 1), tjvm::I(IIS_MD_UT_SERVER), tjvm::I(METADATA_INHERIT),
                        tjvm::I(STRING_METADATA), tjvm::L(tjvm::str("value"))};
        })
        .when(5, Bad::Null, succeeds("a null value writes an empty one"))
        .also("a text of 70000 characters, beyond the offered bytes",
              [](Case&, Args& a) { a[5] = tjvm::L(tjvm::str(std::string(70000, 'v'))); }, failure())
        .also("a byte[] for a DWORD value", [](Case&, Args& a) {
                  // Type and object change together, as the base case's type is a string. The
                  // array has 4 bytes, the size of a DWORD, so the refusal comes from the object's
                  // class and not its length.
                  a[4] = tjvm::I(DWORD_METADATA);
                  a[5] = tjvm::L(tjvm::newByteArray(std::string("1234")));
              }, failure())
        .also("an Object[] with a null element for a multi-string",
              [](Case&, Args& a) {
                  // The first element is a valid string, so the refusal has to come from the null
                  // after it.
                  a[4] = tjvm::I(MULTISZ_METADATA);
                  a[5] = tjvm::L(tjvm::newObjectArray("java/lang/Object", {tjvm::str("a"), nullptr}));
              }, failure())
        .also("an Object[] with an Integer element for a multi-string",
              [](Case&, Args& a) {
                  // The element is not null, so this tests the element's class apart from the case
                  // above.
                  a[4] = tjvm::I(MULTISZ_METADATA);
                  a[5] = tjvm::L(tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(3))}));
              }, failure());
    emptyIsRoot(set, succeeds("a value of the root"));

    // Keys and values of the in-memory admin base through a connection of each step's own; a
    // key that is not there.
    family("metabase")
        .main("getKeyNative(")
        .main("keyExistsNative(")
        .main("createKeyNative(")
        .main("setValueNative(")
        .main("getValueNative(")
        .main("deleteKeyNative(")
        .failing("keyExistsNative(", "arg 1 (name) 261 characters");
}
