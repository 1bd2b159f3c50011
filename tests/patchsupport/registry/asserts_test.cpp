// The patch library's class-table checks, kept in the shipped build: a class, field or
// constructor missing from the table ends the process through a failed assertion that names
// the check, the source RegistryControlWin32 and the line. Each case runs in a child program
// (assert_child.cpp), whose exit code and standard error are checked here.
#include <windows.h>

#include <string>

#include "check.h"

namespace {

struct ChildResult {
    DWORD exitCode = 0xFFFFFFFF;
    std::string err;
};

std::string drain(HANDLE pipe)
{
    std::string out;
    char buf[4096];
    DWORD n;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
}

ChildResult runChild(const char* caseName)
{
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string path(exe);
    path = path.substr(0, path.find_last_of('\\') + 1) + "patchsupport.registry_assert_child.exe";
    std::string cmd = "\"" + path + "\" " + caseName;

    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE errRead, errWrite, nul;
    REQUIRE(CreatePipe(&errRead, &errWrite, &sa, 0));
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = nul;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi;
    BOOL started = CreateProcessA(path.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(errWrite);
    CloseHandle(nul);
    ChildResult r;
    if (!started) {
        CloseHandle(errRead);
        tst::fail(__FILE__, __LINE__, "cannot start " + path);
        return r;
    }
    r.err = drain(errRead);
    CloseHandle(errRead);
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
    GetExitCodeProcess(pi.hProcess, &r.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return r;
}

// The key the child reads: a DWORD and a string value.
struct ChildKey {
    std::string path = "Software\\CorvaneTest\\" + tst::uniqueName("asserts");
    ChildKey()
    {
        HKEY k;
        RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        DWORD seven = 7;
        RegSetValueExA(k, "dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4);
        RegSetValueExA(k, "sz", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4);
        RegCloseKey(k);
        SetEnvironmentVariableA("REG_ASSERT_KEY", path.c_str());
    }
    ~ChildKey()
    {
        SetEnvironmentVariableA("REG_ASSERT_KEY", nullptr);
        RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
    }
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
