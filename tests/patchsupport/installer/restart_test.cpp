// nativeReboot: the restart through the shutdown service, then ExitWindowsEx, with the shutdown
// privilege enabled first, each step reported through logMessage. Every case runs with both
// restart calls and the privilege calls intercepted: under Wine ExitWindowsEx would end every
// process of the prefix, and InitiateSystemShutdownA does nothing.
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "installer_support.h"

using namespace it;

namespace {

// State shared by the fakes and the running case: calls in the order they arrive, the steps that
// are to fail, and the token the library opened, so that later calls can be matched to it.
struct RebootCalls {
    std::vector<std::string> log;
    std::map<std::string, DWORD> failing;   // step -> the last error it fails with
    HANDLE token = nullptr;
};
RebootCalls g_reboot;

std::string num(unsigned long v) { return std::to_string(v); }

// A step fails because it is in the map, whatever its value, so a failure with last error 0 can be
// set up too. For a step not in the map the last error is left alone.
bool fails(const char* step)
{
    auto it = g_reboot.failing.find(step);
    if (it == g_reboot.failing.end()) return false;
    SetLastError(it->second);
    return true;
}

BOOL WINAPI fakeExitWindowsEx(UINT flags, DWORD reason)
{
    g_reboot.log.push_back("ExitWindowsEx " + num(flags) + " " + num(reason));
    return fails("ExitWindowsEx") ? FALSE : TRUE;   // accepted, and nothing happens
}
BOOL WINAPI fakeInitiateSystemShutdown(LPSTR machine, LPSTR message, DWORD timeout, BOOL force, BOOL reboot)
{
    g_reboot.log.push_back(std::string("InitiateSystemShutdownA ") + (machine ? machine : "local") + " " +
                           (message ? message : "-") + " " + num(timeout) + " " + num(force) + " " + num(reboot));
    return fails("InitiateSystemShutdownA") ? FALSE : TRUE;
}
// Opens the real token unless told to fail, because the privilege calls that follow need a valid
// handle. A failure is decided before the open, so no token exists then and no close is expected.
BOOL WINAPI hookOpenProcessToken(HANDLE process, DWORD access, PHANDLE token)
{
    g_reboot.log.push_back("OpenProcessToken " + std::string(process == GetCurrentProcess() ? "self " : "other ") +
                           num(access));
    if (fails("OpenProcessToken")) return FALSE;
    BOOL opened = OpenProcessToken(process, access, token);
    // Remembered so that the adjust and close hooks can tell this handle from others.
    if (opened) g_reboot.token = *token;
    return opened;
}
BOOL WINAPI hookLookupPrivilegeValue(LPCSTR system, LPCSTR name, PLUID luid)
{
    g_reboot.log.push_back(std::string("LookupPrivilegeValueA ") + (system ? system : "local") + " " + name);
    if (fails("LookupPrivilegeValueA")) return FALSE;
    return LookupPrivilegeValueA(system, name, luid);
}
// Writes the request down in a form the tests can compare, then passes it on. The log entry is
// made before the real call, so the last error that call leaves reaches the library unchanged.
BOOL WINAPI hookAdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES privileges, DWORD size,
                                      PTOKEN_PRIVILEGES previous, PDWORD returned)
{
    LUID shutdown = {};
    // A privilege's LUID is not a fixed number, so it is looked up for the comparison. This call
    // comes from the test program, not from the library, so it is not hooked and adds no log line.
    LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &shutdown);
    bool isShutdown = privileges->Privileges[0].Luid.LowPart == shutdown.LowPart &&
                      privileges->Privileges[0].Luid.HighPart == shutdown.HighPart;
    g_reboot.log.push_back("AdjustTokenPrivileges " + std::string(token == g_reboot.token ? "token " : "other ") +
                           num(disableAll) + " " + num(privileges->PrivilegeCount) + " " +
                           (isShutdown ? "SeShutdownPrivilege " : "other ") +
                           num(privileges->Privileges[0].Attributes) + " " + num(size) +
                           (previous || returned ? " previous" : ""));
    if (fails("AdjustTokenPrivileges")) return FALSE;
    return AdjustTokenPrivileges(token, disableAll, privileges, size, previous, returned);
}
// Only the closing of the token is logged; other handles the library closes pass through unnoticed
// and cannot disturb the expected sequence.
BOOL WINAPI recordCloseHandle(HANDLE handle)
{
    if (handle && handle == g_reboot.token) {
        g_reboot.log.push_back("CloseHandle token");
        // Forgotten once closed, as the system may give the same handle value to something else.
        g_reboot.token = nullptr;
    }
    return CloseHandle(handle);
}

// Nothing restarts while this lives: both restart calls of the library go to fakes. A case
// calls nativeReboot only after REQUIRE(guard.active()).
class NoRestart {
public:
    explicit NoRestart(std::map<std::string, DWORD> failing = {})
        : exitWindows_(ostrela(), "user32.dll", "ExitWindowsEx", reinterpret_cast<void*>(fakeExitWindowsEx)),
          shutdown_(ostrela(), "advapi32.dll", "InitiateSystemShutdownA", reinterpret_cast<void*>(fakeInitiateSystemShutdown)),
          token_(ostrela(), "advapi32.dll", "OpenProcessToken", reinterpret_cast<void*>(hookOpenProcessToken)),
          lookup_(ostrela(), "advapi32.dll", "LookupPrivilegeValueA", reinterpret_cast<void*>(hookLookupPrivilegeValue)),
          adjust_(ostrela(), "advapi32.dll", "AdjustTokenPrivileges", reinterpret_cast<void*>(hookAdjustTokenPrivileges)),
          close_(ostrela(), "kernel32.dll", "CloseHandle", reinterpret_cast<void*>(recordCloseHandle))
    {
        // Each guard starts with an empty log, no token and its own failures, so cases do not see
        // each other's calls.
        g_reboot = RebootCalls();
        g_reboot.failing = std::move(failing);
    }
    bool active() const
    {
        // All six hooks have to be in place: without the first two a real restart could be asked
        // for, and without the others the log would have gaps.
        return exitWindows_.active() && shutdown_.active() && token_.active() && lookup_.active() &&
               adjust_.active() && close_.active();
    }
private:
    tst::ImportHook exitWindows_, shutdown_, token_, lookup_, adjust_, close_;
};

const std::string kPrivilege = "OpenProcessToken self 40\n"
                               "LookupPrivilegeValueA local SeShutdownPrivilege\n"
                               "AdjustTokenPrivileges token 0 1 SeShutdownPrivilege 2 16\n"
                               "CloseHandle token\n";
// Local machine, no message, no delay; then the force flag, and 1 for a reboot instead of a
// power-down.
std::string shutdownCall(bool force) { return std::string("InitiateSystemShutdownA local - 0 ") + (force ? "1" : "0") + " 1\n"; }
// 2 is EWX_REBOOT, and EWX_FORCE adds 4, which makes 6 when forced.
std::string exitCall(bool force) { return std::string("ExitWindowsEx ") + (force ? "6" : "2") + " 0\n"; }

const char kShutdownStarted[] = "Native Win32: InitiateSystemShutdown succeeded\n";
const char kExitStarted[] = "Native Win32: ExitWindowsEx succeeded\n";

} // namespace

TEST(restart_through_the_shutdown_service_then_exit_windows)
{
    struct Row {
        const char* what;
        std::map<std::string, DWORD> failing;
        jint result;
        std::string logged;
        bool fallback;   // ExitWindowsEx was asked
    };
    // The result is 0 as soon as one of the two calls is accepted, otherwise the error of
    // ExitWindowsEx: with 21 from the service and 5 from the fallback it is 5. Error 1115 is
    // logged by name for the service but as a number for ExitWindowsEx. A refusal with last error
    // 0 gives 31, ERROR_GEN_FAILURE, because 0 would read as success.
    const Row rows[] = {
        {"shutdown service", {}, 0, kShutdownStarted, false},
        {"shutdown in progress", {{"InitiateSystemShutdownA", ERROR_SHUTDOWN_IN_PROGRESS}}, 0,
         std::string("Native Win32: InitiateSystemShutdown failed: ERROR_SHUTDOWN_IN_PROGRESS\n") + kExitStarted, true},
        {"shutdown refused", {{"InitiateSystemShutdownA", ERROR_ACCESS_DENIED}}, 0,
         std::string("Native Win32: InitiateSystemShutdown failed: 5\n") + kExitStarted, true},
        {"both refused", {{"InitiateSystemShutdownA", ERROR_NOT_READY}, {"ExitWindowsEx", ERROR_ACCESS_DENIED}}, 5,
         "Native Win32: InitiateSystemShutdown failed: 21\nNative Win32: ExitWindowsEx failed: 5\n", true},
        {"in progress, exit refused", {{"InitiateSystemShutdownA", ERROR_SHUTDOWN_IN_PROGRESS},
                                       {"ExitWindowsEx", ERROR_SHUTDOWN_IN_PROGRESS}}, 1115,
         "Native Win32: InitiateSystemShutdown failed: ERROR_SHUTDOWN_IN_PROGRESS\n"
         "Native Win32: ExitWindowsEx failed: 1115\n", true},
        // A refusal without a reason is still no restart.
        {"exit refused without a code", {{"InitiateSystemShutdownA", ERROR_ACCESS_DENIED}, {"ExitWindowsEx", 0}}, 31,
         "Native Win32: InitiateSystemShutdown failed: 5\nNative Win32: ExitWindowsEx failed: 31\n", true},
    };
    for (const Row& row : rows) {
        // force may change only the arguments of the restart calls; the result and the logged
        // lines are the same for both values.
        for (bool force : {false, true}) {
            SCOPED_INFO(std::string(row.what) + (force ? ", forced" : ""));
            NoRestart guard(row.failing);
            REQUIRE(guard.active());
            CHECK_EQ(nativeReboot(force), row.result);
            // Compared as one text, so an extra, missing or misplaced call fails the check as
            // well.
            CHECK_EQ(joinLines(g_reboot.log), kPrivilege + shutdownCall(force) + (row.fallback ? exitCall(force) : ""));
            // Taking the lines also empties the log for the next round of the loop.
            CHECK_EQ(joinLines(texts(takeLog())), row.logged);
        }
    }
}

TEST(privilege_failures_are_logged_and_the_restart_still_asked)
{
    struct Row { const char* failing; DWORD error; const char* logged; const char* calls; };
    // Each failure ends the privilege steps but not the restart. After a failed open there is
    // nothing to close; after a failed look-up or adjustment the token is still closed.
    const Row rows[] = {
        {"OpenProcessToken", ERROR_ACCESS_DENIED, "Native Win32: OpenProcessToken failed: 5\n",
         "OpenProcessToken self 40\n"},
        {"LookupPrivilegeValueA", ERROR_NO_SUCH_PRIVILEGE, "Native Win32: LookupPrivilegeValue failed: 1313\n",
         "OpenProcessToken self 40\nLookupPrivilegeValueA local SeShutdownPrivilege\nCloseHandle token\n"},
        {"AdjustTokenPrivileges", ERROR_ACCESS_DENIED, "Native Win32: AdjustTokenPrivileges failed: 5\n",
         kPrivilege.c_str()},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.failing);
        NoRestart guard({{row.failing, row.error}});
        REQUIRE(guard.active());
        // The shutdown service accepts in these rows, so the result is 0 and the privilege error
        // appears only in the log.
        CHECK_EQ(nativeReboot(true), 0);
        CHECK_EQ(joinLines(g_reboot.log), std::string(row.calls) + shutdownCall(true));
        CHECK_EQ(joinLines(texts(takeLog())), std::string(row.logged) + kShutdownStarted);
    }
}

TEST(each_line_is_its_own_string_and_goes_after_the_call)
{
    // Three lines in one call: a native that kept each line's string would hold one more local
    // reference at every line.
    NoRestart guard({{"OpenProcessToken", ERROR_ACCESS_DENIED},
                     {"InitiateSystemShutdownA", ERROR_ACCESS_DENIED},
                     {"ExitWindowsEx", ERROR_ACCESS_DENIED}});
    REQUIRE(guard.active());
    CHECK_EQ(nativeReboot(false), 5);
    std::vector<LogLine> lines = takeLog();
    // Has to hold before the lines are indexed below.
    REQUIRE_EQ(lines.size(), 3u);
    // Compared with the first line because the starting count is not known here; kept strings
    // would make it one higher at the second line and two higher at the third.
    CHECK_EQ(lines[1].localRefs, lines[0].localRefs);
    CHECK_EQ(lines[2].localRefs, lines[0].localRefs);
}

TEST(without_a_working_log_the_restart_goes_on)
{
    // Three failures, so three lines would be due: enough to tell a log that stops after its first
    // line from one that carries on.
    const std::map<std::string, DWORD> failing = {{"AdjustTokenPrivileges", ERROR_ACCESS_DENIED},
                                                  {"InitiateSystemShutdownA", ERROR_SHUTDOWN_IN_PROGRESS},
                                                  {"ExitWindowsEx", ERROR_ACCESS_DENIED}};
    // Both parts expect the complete sequence, fallback included, since trouble with the log must
    // not change what is asked of Windows.
    const std::string calls = kPrivilege + shutdownCall(false) + exitCall(false);
    {
        SCOPED_INFO("no logMessage: the look-up error is cleared, the lines skipped");
        NoRestart guard(failing);
        REQUIRE(guard.active());
        CHECK_EQ(nativeReboot(false, kWithoutLog), 5);
        // A failed method look-up leaves a Java exception pending; if it stayed, Java would see it
        // thrown when nativeReboot returns.
        CHECK(!tjvm::exceptionPending());
        CHECK_EQ(joinLines(g_reboot.log), calls);
    }
    {
        SCOPED_INFO("logMessage throws: no more lines, the exception stays for Java");
        NoRestart guard(failing);
        REQUIRE(guard.active());
        // The guard resets only g_reboot, so this counter needs its own reset.
        resetThrowingLogCalls();
        CHECK_EQ(nativeReboot(false, kThrowingLog), 5);
        // One call out of the three lines due: the first throws and the rest are not attempted.
        CHECK_EQ(throwingLogCalls(), 1);
        tjvm::Thrown thrown = tjvm::takeException();
        CHECK(thrown.is("java/lang/IllegalStateException"));
        CHECK_EQ(thrown.message, std::string("log refused"));
        CHECK_EQ(joinLines(g_reboot.log), calls);
    }
    // Only the contract class's logMessage fills this log, so a line here would mean the native
    // had reported to that class and not to the one it was given.
    CHECK(texts(takeLog()).empty());
}
