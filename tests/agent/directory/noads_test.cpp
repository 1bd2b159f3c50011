// The directory natives where activeds.dll cannot be loaded (Windows without ADSI): what needs
// it fails with ERROR_MOD_NOT_FOUND, printed 126; what works on a wrapper's own interface still
// works (wrappers of objects bound without ADSI here).
#include <windows.h>

#include <iads.h>

#include <string>

#include "DirectoryTest.h"
#include "check.h"

using namespace dt;

namespace {

// A wrapper of the node's object, made by the container native from an object bound directly.
Wrapper wrapped(const wchar_t* path, int kind)
{
    IADsContainer* root = nullptr;
    REQUIRE_EQ(fixture().bind(L"root", IID_IADsContainer, reinterpret_cast<void**>(&root)), S_OK);
    Wrapper rootWrapper(wrapperFor(kContainer, static_cast<jlong>(reinterpret_cast<INT_PTR>(root))));
    // The root wrapper owns the reference and no initialisation; each child one of both.
    std::wstring p(path);
    std::string name(p.begin() + p.rfind(L'/') + 1, p.end());
    Wrapper ou = child(rootWrapper, "organizationalUnit", "ou", KIND_CONTAINER);
    if (name == "ou") return ou;
    return child(ou, "user", name.c_str(), kind);
}

} // namespace

TEST(binding_fails_with_module_not_found)
{
    const Fixture& f = freshFixture();
    CHECK_EQ(printed([] { CHECK(!bind("CRVTEST://root/ou", KIND_CONTAINER)); }),
             std::string("couldn't get AD path: CRVTEST://root/ou, code: 126\n"));
    CHECK_EQ(f.journal(), std::string());
    CHECK_EQ(tst::apartmentProbe(), S_OK);
    // Asked for by its full path each time, never by its bare name.
    for (const std::string& requested : activedsRequests()) CHECK_EQ(requested, systemActiveds());
    CHECK(!activedsRequests().empty());
}

TEST(setters_need_activeds_and_the_rest_works_without)
{
    const Fixture& f = freshFixture();
    VARIANT v = i4(3);
    setProperty(L"root/ou/alice", L"count", v);
    {
        Wrapper ou = wrapped(L"root/ou", KIND_CONTAINER);
        REQUIRE(ou);
        Wrapper alice = wrapped(L"root/ou/alice", KIND_OBJECT);
        REQUIRE(alice);
        CHECK_EQ(printed([&] { CHECK(!setLong(alice, "count", 4)); }),
                 std::string("failed to put key pair into active directory: 126\n"));
        CHECK_EQ(printed([&] { CHECK(!setString(alice, "mail", "a@b")); }),
                 std::string("failed to put key pair into active directory: 126\n"));
        CHECK(f.journal().find("PutEx") == std::string::npos);
        CHECK_EQ(getLong(alice, "count"), 3LL);
        CHECK(removeProperty(alice, "count"));
        CHECK(setInfo(alice));
        CHECK_EQ(committed(L"root/ou/alice", L"count"), std::string("absent"));
        CHECK(!isEmpty(ou));
        CHECK(childExists(ou, "user", "alice"));
    }
    CHECK_EQ(f.liveObjects(), 0L);
    CHECK_EQ(tst::apartmentProbe(), S_OK);
}
