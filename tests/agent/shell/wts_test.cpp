// WTS.hasTerminalServicesNative through the terminal-services probe of the file tests' routes
// (Wine is never a terminal server: the platform word, the version check and the NT 4 product
// suite come from stand-ins), and SharedFileWin32.installShared.
#include <windows.h>

#include <climits>
#include <string>

#include "Shell.h"
#include "TerminalServer.h"
#include "check.h"
#include "intercept.h"

namespace {

jboolean hasTerminalServices()
{
    stest::declareClasses();
    return stest::library().callStatic(stest::kWts, "hasTerminalServicesNative", "()Z").z;
}

const char kOptions[] = "System\\CurrentControlSet\\Control\\ProductOptions";

void setSuite(HKEY options, const std::wstring& suite)
{
    RegDeleteValueA(options, "ProductSuite");
    if (suite.empty()) return;
    REQUIRE_EQ(RegSetValueExW(options, L"ProductSuite", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(suite.data()),
                              static_cast<DWORD>(suite.size() * sizeof(wchar_t))), ERROR_SUCCESS);
}

} // namespace

// Windows 9x never; NT 4 by the product suite; later systems by the version check of the suite.
TEST(terminal_services_routes)
{
    using namespace std::string_literals;
    HMODULE m = stest::library().module();
    // Wine itself is no terminal server.
    CHECK_EQ(hasTerminalServices(), JNI_FALSE);

    tst::ImportHook version(m, "kernel32.dll", "GetVersion", reinterpret_cast<void*>(ftest::fakeGetVersion));
    tst::ProcStandIn verify(m, "VerifyVersionInfoA", reinterpret_cast<void*>(ftest::fakeVerifyVersionInfoA));
    REQUIRE(version.active());
    ftest::OwnMachineKey machine;
    REQUIRE(machine.ok());
    HKEY options = nullptr;
    REQUIRE_EQ(RegCreateKeyA(machine.root(), kOptions, &options), ERROR_SUCCESS);

    const DWORD win98 = 0xC0000A04, nt4 = 0x05650004, win2000 = 0x08930005;
    const std::wstring listed = L"Small Business\0Terminal Server\0\0"s, other = L"Small Business\0\0"s;
    struct Row { const char* what; DWORD version; std::wstring suite; BOOL verified; bool terminal; int checks; };
    const Row rows[] = {
        {"Windows 9x, whatever the registry says", win98, listed, TRUE, false, 0},
        {"NT 4 with the suite listed", nt4, listed, FALSE, true, 0},
        {"NT 4 with other suites", nt4, other, TRUE, false, 0},
        {"NT 4 without the value", nt4, L"", TRUE, false, 0},
        {"Windows 2000, terminal suite", win2000, other, TRUE, true, 1},
        {"Windows 2000, no terminal suite", win2000, listed, FALSE, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        ftest::g_versionWord = row.version;
        setSuite(options, row.suite);
        ftest::g_verify = ftest::VersionCheck();
        ftest::g_verify.result = row.verified;
        CHECK_EQ(hasTerminalServices(), row.terminal ? JNI_TRUE : JNI_FALSE);
        CHECK_EQ(ftest::g_verify.calls, row.checks);
        if (row.checks) {
            CHECK_EQ(ftest::g_verify.suiteMask, static_cast<WORD>(VER_SUITE_TERMINAL));
            CHECK_EQ(ftest::g_verify.typeMask, static_cast<DWORD>(VER_SUITENAME));
        }
    }
    // Without the version check a later system is no terminal server.
    tst::ProcStandIn noCheck(m, "VerifyVersionInfoA", nullptr);
    ftest::g_versionWord = win2000;
    CHECK_EQ(hasTerminalServices(), JNI_FALSE);
    RegCloseKey(options);
}

// Nothing to install for shared files: true for any argument, nothing printed.
TEST(shared_files_install)
{
    jobject obj = stest::newObject(stest::kSharedFile);
    for (int argument : {0, 1, -1, INT_MAX, INT_MIN}) {
        SCOPED_INFO(std::to_string(argument));
        stest::Call c = stest::call(obj, "installShared", "(I)Z", {argument});
        CHECK_EQ(c.result.z, JNI_TRUE);
        CHECK_EQ(c.out, std::string());
    }
}
