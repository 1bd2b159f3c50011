// The patch library's class-table checks, kept in the shipped build: a class, field or
// constructor missing from the table ends the process through a failed assertion that names
// the check, the source RegistryControlWin32 and the line. Each case runs in a child program
// (assert_child.cpp), whose exit code and standard error are checked here.
#include <windows.h>

#include <cstring>
#include <string>

#include "check.h"
#include "programs.h"
#include "regkey.h"

namespace {

struct ChildResult {
    DWORD exitCode = 0xFFFFFFFF;
    std::string err;
};

ChildResult runChild(const char* caseName)
{
    std::wstring command = L"\"" + tst::binPath(L"patchsupport.registry_assert_child.exe") + L"\" " +
                           std::wstring(caseName, caseName + std::strlen(caseName));
    ChildResult r;
    r.exitCode = tst::runProgram(command, L"", 60000, &r.err);
    return r;
}

// The key the child reads: a DWORD and a string value.
struct ChildKey {
    tst::TestKey key{"asserts"};
    ChildKey()
    {
        DWORD seven = 7;
        RegSetValueExA(key.get(), "dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4);
        RegSetValueExA(key.get(), "sz", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4);
        SetEnvironmentVariableA("REG_ASSERT_KEY", key.path().c_str());
    }
    ~ChildKey() { SetEnvironmentVariableA("REG_ASSERT_KEY", nullptr); }
};

} // namespace

TEST(missing_class_field_or_constructor_fails_the_assertion)
{
    ChildKey key;
    const struct { const char* childCase; const char* check; } rows[] = {
        {"assert_info_slot6_null", "clazz"},
        {"assert_info_table_null", "clazz"},
        {"assert_info_field_missing", "field"},
        {"assert_value_slot0_null", "clazz"},
        {"assert_value_field_missing", "field"},
        {"assert_value_slot7_null", "clazz"},
        {"assert_value_ctor_missing", "ctor"},
    };
    for (const auto& r : rows) {
        SCOPED_INFO(r.childCase);
        ChildResult c = runChild(r.childCase);
        CHECK_EQ(c.exitCode, 3u);   // abort()
        SCOPED_INFO(c.err);
        CHECK(c.err.find(std::string("Assertion failed: ") + r.check + ",") != std::string::npos);
        CHECK(c.err.find("RegistryControlWin32") != std::string::npos);
        CHECK(c.err.find(", line ") != std::string::npos);
    }
}

TEST(complete_table_passes_the_checks)
{
    ChildKey key;
    ChildResult c = runChild("complete_table_passes");
    CHECK_EQ(c.exitCode, 0u);
    CHECK_EQ(c.err.find("Assertion failed"), std::string::npos);
}
