// The agent process's own environment, and restarting the machine. Every reboot case runs with
// ExitWindowsEx and InitiateSystemShutdownA intercepted: under Wine ExitWindowsEx would end every
// process of the prefix.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "check.h"
#include "intercept.h"
#include "process_support.h"

using namespace pt;

namespace {

// The result is a local reference to a Java string, or null when the native returns null. A null
// name goes over as a Java null, so tests can cover that case too.
jobject getVariable(const char* name)
{
    return library().callStatic(kClass, "getEnvironmentVariableNative", "(Ljava/lang/String;)Ljava/lang/String;",
                                name ? tjvm::Arg(name) : tjvm::Arg(nullptr)).l;
}
// A null value is passed on as a Java null, which asks for removal, whereas "" is passed as an
// empty string. The two must stay distinct, because the tests check both.
bool setVariable(const char* name, const char* value)
{
    return library().callStatic(kClass, "setEnvironmentVariableNative", "(Ljava/lang/String;Ljava/lang/String;)Z",
                                name ? tjvm::Arg(name) : tjvm::Arg(nullptr),
                                value ? tjvm::Arg(value) : tjvm::Arg(nullptr)).z != JNI_FALSE;
}
bool setVariable(const std::string& name, const std::string& value) { return setVariable(name.c_str(), value.c_str()); }
// A null array from the native turns into the single entry "(null)", so a failure shows up as a
// mismatch in a comparison and cannot pass for an empty environment.
std::vector<std::string> environment()
{
    jobject array = library().callStatic(kClass, "getEnvironmentNative", "()[Ljava/lang/String;").l;
    return array ? tjvm::strings(array) : std::vector<std::string>{"(null)"};
}
bool contains(const std::vector<std::string>& entries, const std::string& entry)
{
    // Whole entries are compared, so NAME=1 does not match NAME=10.
    for (auto& e : entries) if (e == entry) return true;
    return false;
}
// Reads the variable straight from Windows, not through the library, so a test can tell what the
// library really changed. An unset variable, an empty one and one too long for the buffer all give
// an empty string.
std::string ownValue(const std::string& name)
{
    char buf[8192];
    DWORD n = GetEnvironmentVariableA(name.c_str(), buf, sizeof buf);
    // On success n leaves out the terminator. When the buffer is too small, n is the size needed,
    // so n < sizeof buf must hold before buf is used.
    return n && n < sizeof buf ? std::string(buf, n) : std::string();
}

} // namespace

TEST(set_read_and_remove_a_variable)
{
    std::string name = tst::uniqueName("PCT");
    CHECK(getVariable(name.c_str()) == nullptr);
    CHECK(setVariable(name, "1"));
    CHECK_EQ(tjvm::utf8(getVariable(name.c_str())), std::string("1"));
    CHECK_EQ(ownValue(name), std::string("1"));
    CHECK(contains(environment(), name + "=1"));
    CHECK(setVariable(name.c_str(), nullptr));   // null removes it
    CHECK(getVariable(name.c_str()) == nullptr);
    CHECK(!contains(environment(), name + "=1"));
    // Set to the empty string: Windows reports 0 characters, read as null.
    CHECK(setVariable(name, ""));
    CHECK(getVariable(name.c_str()) == nullptr);
    // Cleans up through Windows directly, so that removal here does not depend on the native under
    // test.
    SetEnvironmentVariableA(name.c_str(), nullptr);
}

TEST(values_of_any_length_are_read_in_full)
{
    std::string name = tst::uniqueName("PCTLONG");
    // The lengths sit around 1024: 1023 characters and a terminator just fill 1024 bytes, 1024
    // characters need one byte more, and 5000 needs several times that.
    for (size_t length : {1u, 1023u, 1024u, 1025u, 5000u}) {
        SCOPED_INFO(std::to_string(length));
        std::string value(length, 'v');
        // The last character differs from the rest, so a lost or overwritten tail is visible. For
        // length 1 the whole value is "z".
        value[length - 1] = 'z';
        CHECK(setVariable(name, value));
        CHECK_EQ(tjvm::utf8(getVariable(name.c_str())), value);
        CHECK(contains(environment(), name + "=" + value));
    }
    SetEnvironmentVariableA(name.c_str(), nullptr);
}

TEST(environment_array_is_the_block_in_order)
{
    std::string name = tst::uniqueName("PCTTEXT");
    CHECK(setVariable(name, "caf\xc3\xa9"));   // representable in the test prefix's code page 1252
    CHECK_EQ(tjvm::utf8(getVariable(name.c_str())), std::string("caf\xc3\xa9"));
    std::vector<std::string> expected;
    char* block = GetEnvironmentStringsA();
    // Entries lie one after another, each with its own terminator, and an empty one ends the
    // block. Adding strlen + 1 steps to the next entry.
    for (char* p = block; *p; p += std::strlen(p) + 1) {
        WCHAR wide[8192];
        char utf8[16384];
        // The length -1 makes the conversion include the terminator. n therefore counts it, and
        // the UTF-8 text made from n characters is terminated as well.
        int n = MultiByteToWideChar(CP_ACP, 0, p, -1, wide, 8192);
        WideCharToMultiByte(CP_UTF8, 0, wide, n, utf8, sizeof utf8, nullptr, nullptr);
        expected.push_back(utf8);
    }
    FreeEnvironmentStringsA(block);
    // Vector equality covers count, order and text, so a skipped, added or moved entry fails.
    CHECK(environment() == expected);
    CHECK(contains(environment(), name + "=caf\xc3\xa9"));
    SetEnvironmentVariableA(name.c_str(), nullptr);
}

namespace {
// Takes the place of the library's call for the environment block and fails it the way Windows
// does, with a null pointer and an error code.
LPCH WINAPI noEnvironmentStrings()
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
} // namespace

TEST(unusable_names_and_values_change_nothing)
{
    std::string name = tst::uniqueName("PCTKEEP");
    // The starting value is set through Windows and read back with ownValue, so the check that it
    // survived does not rely on the native that must refuse.
    SetEnvironmentVariableA(name.c_str(), "kept");
    UnconvertibleText marked;
    REQUIRE(marked.active());
    // Starts as true so that the later check for false passes only if the call really returned
    // false.
    bool result = true;
    // A null pointer handed on for the value would remove the variable.
    CHECK_EQ(tst::captureStdout([&] { result = setVariable(name, kUnconvertible); }),
             std::string("getNativeString GetLastError: 1113\n"));
    CHECK(!result);
    CHECK_EQ(ownValue(name), std::string("kept"));
    // A null name is refused in both directions: false from the setter, null from the getter.
    CHECK(!setVariable(nullptr, "x"));
    CHECK(getVariable(nullptr) == nullptr);
    CHECK_EQ(tst::captureStdout([&] { CHECK(getVariable(kUnconvertible) == nullptr); }),
             std::string("getNativeString GetLastError: 1113\n"));
    SetEnvironmentVariableA(name.c_str(), nullptr);
}

TEST(failed_environment_strings_give_null)
{
    tst::ImportHook hook(agent(), "kernel32.dll", "GetEnvironmentStrings", reinterpret_cast<void*>(noEnvironmentStrings));
    REQUIRE(hook.active());
    // Calls the native directly because environment() would turn the null array into its "(null)"
    // entry.
    CHECK(library().callStatic(kClass, "getEnvironmentNative", "()[Ljava/lang/String;").l == nullptr);
}

// ---- reboot ---------------------------------------------------------------------------

namespace {

// What the fakes and hooks below saw, in call order, and which step they are to fail. They are
// plain functions with fixed Windows signatures, so they share this state through g_reboot.
struct RebootCalls {
    std::vector<std::string> log;
    BOOL result = TRUE;
    std::string failing;
};
RebootCalls g_reboot;

std::string num(unsigned long v) { return std::to_string(v); }

// Called by each fake or hook with its own step name. On a match it sets the error code the
// library will then read with GetLastError, so nothing may overwrite it before the fake returns.
bool failing(const char* name, DWORD error)
{
    if (g_reboot.failing != name) return false;
    SetLastError(error);
    return true;
}

BOOL WINAPI fakeExitWindowsEx(UINT flags, DWORD reason)
{
    // Logged before the failure check, so a refused call still appears in the log.
    g_reboot.log.push_back("ExitWindowsEx " + num(flags) + " " + num(reason));
    if (failing("reboot", ERROR_ACCESS_DENIED)) return FALSE;
    return TRUE;   // accepted, and nothing happens
}
// Null pointers are logged as "local" for the machine and "-" for the message. It answers to the
// same step name as fakeExitWindowsEx, so one setting refuses whichever call the library chooses.
BOOL WINAPI fakeInitiateSystemShutdown(LPSTR machine, LPSTR message, DWORD timeout, BOOL force, BOOL reboot)
{
    g_reboot.log.push_back(std::string("InitiateSystemShutdownA ") + (machine ? machine : "local") + " " +
                           (message ? message : "-") + " " + num(timeout) + " " + num(force) + " " + num(reboot));
    if (failing("reboot", ERROR_SHUTDOWN_IN_PROGRESS)) return FALSE;
    return TRUE;
}
// Logs the request and passes it to Windows unless this step is to fail, so the following steps
// work on a real token. GetCurrentProcess returns a constant pseudo-handle, which is why it can be
// compared directly.
BOOL WINAPI hookOpenProcessToken(HANDLE process, DWORD access, PHANDLE token)
{
    g_reboot.log.push_back("OpenProcessToken " + std::string(process == GetCurrentProcess() ? "self " : "other ") + num(access));
    if (failing("OpenProcessToken", ERROR_ACCESS_DENIED)) return FALSE;
    return OpenProcessToken(process, access, token);
}
BOOL WINAPI hookLookupPrivilegeValue(LPCSTR system, LPCSTR name, PLUID luid)
{
    g_reboot.log.push_back(std::string("LookupPrivilegeValueA ") + (system ? system : "local") + " " + name);
    if (failing("LookupPrivilegeValue", ERROR_NO_SUCH_PRIVILEGE)) return FALSE;
    return LookupPrivilegeValueA(system, name, luid);
}
BOOL WINAPI hookAdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES privileges, DWORD size,
                                      PTOKEN_PRIVILEGES previous, PDWORD returned)
{
    // A privilege's LUID is assigned by the running system, so it is looked up by name here
    // instead of being compared with a fixed number. This lookup is the test's own call and does
    // not appear in the log.
    LUID shutdown = {};
    LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &shutdown);
    bool isShutdown = privileges->Privileges[0].Luid.LowPart == shutdown.LowPart &&
                      privileges->Privileges[0].Luid.HighPart == shutdown.HighPart;
    // The suffix " previous" appears if the library asks for the old state. The expected logs lack
    // it, so such a request would fail the comparison.
    g_reboot.log.push_back("AdjustTokenPrivileges " + num(disableAll) + " " + num(privileges->PrivilegeCount) + " " +
                           (isShutdown ? "SeShutdownPrivilege " : "other ") + num(privileges->Privileges[0].Attributes) +
                           " " + num(size) + (previous || returned ? " previous" : ""));
    if (failing("AdjustTokenPrivileges", ERROR_ACCESS_DENIED)) return FALSE;
    // The real call runs, so the test process's own token is what gets changed. That alone
    // restarts nothing.
    return AdjustTokenPrivileges(token, disableAll, privileges, size, previous, returned);
}

// Nothing restarts while this lives: both restart calls of the library go to fakes. A case
// calls rebootNative only after REQUIRE(guard.active()).
class NoRestart {
public:
    explicit NoRestart(const char* failing = "")
        : exitWindows_(agent(), "user32.dll", "ExitWindowsEx", reinterpret_cast<void*>(fakeExitWindowsEx)),
          shutdown_(agent(), "advapi32.dll", "InitiateSystemShutdownA", reinterpret_cast<void*>(fakeInitiateSystemShutdown)),
          token_(agent(), "advapi32.dll", "OpenProcessToken", reinterpret_cast<void*>(hookOpenProcessToken)),
          lookup_(agent(), "advapi32.dll", "LookupPrivilegeValueA", reinterpret_cast<void*>(hookLookupPrivilegeValue)),
          adjust_(agent(), "advapi32.dll", "AdjustTokenPrivileges", reinterpret_cast<void*>(hookAdjustTokenPrivileges))
    {
        // Replaces the whole record, so a log left by an earlier guard cannot leak into the next
        // row.
        g_reboot = RebootCalls();
        g_reboot.failing = failing;
    }
    bool active() const
    {
        // All five hooks are required: without the first two a restart request would reach
        // Windows, and without the others the log would be incomplete.
        return exitWindows_.active() && shutdown_.active() && token_.active() && lookup_.active() && adjust_.active();
    }
private:
    tst::ImportHook exitWindows_, shutdown_, token_, lookup_, adjust_;
};

bool reboot(bool force, bool useShutdownService)
{
    return library().callStatic(kClass, "rebootNative", "(ZZ)Z", tjvm::Z(force), tjvm::Z(useShutdownService)).z != JNI_FALSE;
}


// Numbers are decimal. Access 40 is TOKEN_ADJUST_PRIVILEGES (32) plus TOKEN_QUERY (8). In the last
// line, 0 means not disabling all, 1 is the privilege count, 2 is SE_PRIVILEGE_ENABLED and 16 is
// the size passed.
const char* const kPrivilege = "OpenProcessToken self 40\n"
                               "LookupPrivilegeValueA local SeShutdownPrivilege\n"
                               "AdjustTokenPrivileges 0 1 SeShutdownPrivilege 2 16\n";

} // namespace

TEST(reboot_asks_the_chosen_service)
{
    struct Row { bool force, service; std::string calls; };
    // ExitWindowsEx flags 2 are EWX_REBOOT, and 6 adds EWX_FORCE (4). For the service call the
    // last three numbers are timeout, force and reboot, so only the middle one follows the force
    // argument.
    const Row rows[] = {
        {true, false, "ExitWindowsEx 6 0\n"},   // the privilege is left alone on this path
        {false, false, "ExitWindowsEx 2 0\n"},
        {false, true, std::string(kPrivilege) + "InitiateSystemShutdownA local - 0 0 1\n"},
        {true, true, std::string(kPrivilege) + "InitiateSystemShutdownA local - 0 1 1\n"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(std::string(row.force ? "force" : "no force") + (row.service ? ", shutdown service" : ""));
        // A new guard for each row empties the log and puts the hooks back in place.
        NoRestart guard;
        REQUIRE(guard.active());
        bool result = false;
        CHECK_EQ(tst::captureStdout([&] { result = reboot(row.force, row.service); }), std::string());
        CHECK(result);
        CHECK_EQ(joinLines(g_reboot.log), row.calls);
    }
}

TEST(refused_reboot_prints_the_same_line_for_both_calls)
{
    struct Row { bool service; const char* printed; };
    // The codes come from the fakes: ERROR_ACCESS_DENIED is 5 and ERROR_SHUTDOWN_IN_PROGRESS is
    // 1115. The printed name stays ExitWindowsEx even when the shutdown service was asked.
    const Row rows[] = {{false, "ExitWindowsEx failed: 5\n"}, {true, "ExitWindowsEx failed: 1115\n"}};
    for (const Row& row : rows) {
        SCOPED_INFO(row.service ? "shutdown service" : "ExitWindowsEx");
        NoRestart guard("reboot");
        REQUIRE(guard.active());
        bool result = true;
        CHECK_EQ(tst::captureStdout([&] { result = reboot(true, row.service); }), std::string(row.printed));
        CHECK(!result);
    }
}

TEST(privilege_failures_are_printed_and_the_shutdown_still_asked)
{
    struct Row { const char* failing; const char* printed; const char* calls; };
    // Each failure ends the privilege sequence at that step, so the expected log grows from one
    // line to three. 1313 is the ERROR_NO_SUCH_PRIVILEGE set by the lookup hook.
    const Row rows[] = {
        {"OpenProcessToken", "OpenProcessToken failed: 5\n", "OpenProcessToken self 40\n"},
        {"LookupPrivilegeValue", "LookupPrivilegeValue failed: 1313\n",
         "OpenProcessToken self 40\nLookupPrivilegeValueA local SeShutdownPrivilege\n"},
        {"AdjustTokenPrivileges", "AdjustTokenPrivileges failed: 5\n", kPrivilege},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.failing);
        NoRestart guard(row.failing);
        REQUIRE(guard.active());
        bool result = false;
        CHECK_EQ(tst::captureStdout([&] { result = reboot(false, true); }), std::string(row.printed));
        CHECK(result);
        // The shutdown request must follow the shortened sequence, which shows that a privilege
        // failure is reported but does not stop the restart.
        CHECK_EQ(joinLines(g_reboot.log), std::string(row.calls) + "InitiateSystemShutdownA local - 0 0 1\n");
    }
}
