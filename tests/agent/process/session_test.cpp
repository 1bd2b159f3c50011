// Starting processes as the interactive user and impersonating that user. Wine has one user
// only and no shell: a fixture program makes the shell's window, and the token, window-station
// and desktop calls are checked through intercepted imports (the real calls still run).
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "holders/Holders.h"

#include "capture.h"
#include "check.h"
#include "intercept.h"
#include "process_support.h"
#include "programs.h"
#include "tempdir.h"
#include "win32/OptionalFunction.h"

using namespace pt;

namespace {

// The shell stand-in: a top-level window of the given class and title, registered with
// SetShellWindow when `registered`, for as long as this object lives.
class ShellWindow {
public:
    // The fixture gets the names of both events on its command line, sets `ready_` once its window
    // stands, and keeps the window until `quit_` is set. Success is known only through `ok()`, so
    // a case must require it before relying on the window. The class name goes in unquoted and so
    // must hold no space, while the title may.
    ShellWindow(const char* cls, const char* title, bool registered)
    {
        std::string cmd = quoted(tst::binPath("proc_shell_window.exe")) + " " + cls + " " + quoted(title) + " " +
                          (registered ? "shell " : "plain ") + ready_.name() + " " + quit_.name();
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        // On failure `pi_` stays zeroed, which is how the destructor knows that there is no
        // process to end.
        if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) return;
        CloseHandle(pi_.hThread);
        // The process handle is waited on too, so a fixture that exits early (it returns 5 when
        // the shell window can't be registered) ends the wait at once instead of after 10 s. Only
        // index 0, the event, counts as success.
        HANDLE both[2] = {ready_.get(), pi_.hProcess};
        ok_ = WaitForMultipleObjects(2, both, FALSE, 10000) == WAIT_OBJECT_0;
    }
    ~ShellWindow()
    {
        if (!pi_.hProcess) return;
        quit_.set();
        // A fixture that doesn't react within 5 s is terminated. The second wait returns at once
        // if the process has ended by itself, and otherwise lets the termination finish, so that
        // the old window is gone before another case makes its own.
        if (WaitForSingleObject(pi_.hProcess, 5000) != WAIT_OBJECT_0) TerminateProcess(pi_.hProcess, 1);
        WaitForSingleObject(pi_.hProcess, 5000);
        CloseHandle(pi_.hProcess);
    }
    bool ok() const { return ok_; }
    DWORD pid() const { return pi_.dwProcessId; }
private:
    Event ready_, quit_;
    PROCESS_INFORMATION pi_ = {};
    bool ok_ = false;
};

// ---- recorded calls of the agent library (passed on to Windows unless told to fail) ----

struct Calls {
    std::vector<std::string> log;            // in order: "OpenProcess 260 0x400", ...
    std::vector<HANDLE> opened;              // process, token, station and desktop handles
    std::vector<HANDLE> stillOpen;           // of `opened`, those not closed since (values are reused)
    size_t pipeHandles = 0;                  // pipe ends made, and their duplicates
    std::vector<HANDLE> openPipeHandles;     // those of them not closed since (values are reused)
    HANDLE lastToken = nullptr;
    DWORD createFlags = 0;
    BOOL createInherit = FALSE;
    void* createEnvironment = nullptr;
    std::string failing;                     // the call to fail ("SetProcessWindowStation#2": its second call)
    int setStationCalls = 0;
    HWINSTA formerStation = nullptr;         // the process's own station when the case began
};
// The hooks are plain functions without a context argument, so what they record has to be global.
// One Recorder at a time owns this state and resets it.
Calls g_calls;
// Guards the log and the handle lists, since the library can be called from several threads at
// once.
hold::CriticalSection g_callsLock;

void logCall(const std::string& line)
{
    hold::Lock lock(g_callsLock);
    g_calls.log.push_back(line);
}
// A null handle is kept in `opened` but not in `stillOpen`, because a failed open leaves nothing
// to close.
void noteOpened(HANDLE h)
{
    hold::Lock lock(g_callsLock);
    g_calls.opened.push_back(h);
    if (h) g_calls.stillOpen.push_back(h);
}
// Compares the whole name, so an empty `failing` refuses nothing. The error set here is 5, the
// number that the library's messages are then expected to print, as in "Fail to get process handle
// 5".
bool fails(const char* name)
{
    if (g_calls.failing != name) return false;
    SetLastError(ERROR_ACCESS_DENIED);
    return true;
}
std::string hexOf(DWORD v)
{
    char b[16];
    wsprintfA(b, "0x%lx", v);
    return b;
}

// The pattern for the hooks below: log first, so that a refused call shows up as well, then refuse
// or pass on to Windows, then note the handle. Only the agent library's imports are redirected, so
// the call made here reaches the real function.
HANDLE WINAPI hookOpenProcess(DWORD access, BOOL inherit, DWORD pid)
{
    logCall("OpenProcess " + std::to_string(pid) + " " + hexOf(access));
    if (fails("OpenProcess")) return nullptr;
    HANDLE h = OpenProcess(access, inherit, pid);
    noteOpened(h);
    return h;
}
BOOL WINAPI hookOpenProcessToken(HANDLE process, DWORD access, PHANDLE token)
{
    logCall("OpenProcessToken " + hexOf(access));
    if (fails("OpenProcessToken")) return FALSE;
    BOOL ok = OpenProcessToken(process, access, token);
    // The token variable is read only after success. `lastToken` lets the later hooks tell whether
    // the library passes on the token it has just opened or some other one.
    if (ok) { noteOpened(*token); g_calls.lastToken = *token; }
    return ok;
}
BOOL WINAPI hookCreateProcessAsUser(HANDLE token, LPCSTR app, LPSTR cmd, LPSECURITY_ATTRIBUTES pa,
                                    LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags, LPVOID env, LPCSTR dir,
                                    LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi)
{
    logCall(std::string("CreateProcessAsUserA") + (token == g_calls.lastToken ? " shell token" : " other token"));
    // These arguments are kept apart from the log, because they differ between cases whose order
    // of calls is the same.
    g_calls.createFlags = flags;
    g_calls.createInherit = inherit;
    g_calls.createEnvironment = env;
    return CreateProcessAsUserA(token, app, cmd, pa, ta, inherit, flags, env, dir, si, pi);
}
HWINSTA WINAPI hookGetProcessWindowStation()
{
    if (fails("GetProcessWindowStation")) return nullptr;
    return GetProcessWindowStation();
}
HDESK WINAPI hookGetThreadDesktop(DWORD thread)
{
    if (fails("GetThreadDesktop")) return nullptr;
    return GetThreadDesktop(thread);
}
HWINSTA WINAPI hookOpenWindowStation(LPCSTR name, BOOL inherit, DWORD access)
{
    logCall(std::string("OpenWindowStationA ") + name + " " + hexOf(access));
    if (fails("OpenWindowStationA")) return nullptr;
    HWINSTA h = OpenWindowStationA(name, inherit, access);
    noteOpened(h);
    return h;
}
BOOL WINAPI hookSetProcessWindowStation(HWINSTA station)
{
    // The number is taken before the refusal is decided, so "SetProcessWindowStation#1" refuses
    // the switch to the opened station and "#2" the switch back, while the first call of that same
    // case still succeeds.
    int n = ++g_calls.setStationCalls;
    logCall(station == g_calls.formerStation ? "SetProcessWindowStation former" : "SetProcessWindowStation opened");
    if (fails(("SetProcessWindowStation#" + std::to_string(n)).c_str())) return FALSE;
    return SetProcessWindowStation(station);
}
HDESK WINAPI hookOpenDesktop(LPCSTR name, DWORD flags, BOOL inherit, DWORD access)
{
    logCall(std::string("OpenDesktopA ") + name + " " + hexOf(flags) + " " + hexOf(access));
    if (fails("OpenDesktopA")) return nullptr;
    HDESK h = OpenDesktopA(name, flags, inherit, access);
    noteOpened(h);
    return h;
}
BOOL WINAPI hookImpersonate(HANDLE token)
{
    logCall(std::string("ImpersonateLoggedOnUser") + (token == g_calls.lastToken ? " shell token" : " other token"));
    if (fails("ImpersonateLoggedOnUser")) return FALSE;
    return ImpersonateLoggedOnUser(token);
}
BOOL WINAPI hookRevertToSelf()
{
    logCall("RevertToSelf");
    // Replaces the 5 set by `fails` with 1314, so the printed message proves that the library
    // reports the error of this very call.
    if (fails("RevertToSelf")) { SetLastError(ERROR_PRIVILEGE_NOT_HELD); return FALSE; }
    return RevertToSelf();
}
BOOL WINAPI hookCreatePipe(PHANDLE read, PHANDLE write, LPSECURITY_ATTRIBUTES sa, DWORD size)
{
    BOOL ok = CreatePipe(read, write, sa, size);
    hold::Lock lock(g_callsLock);
    if (ok) {
        // Both ends count. Three pipes give 6 handles, and one duplicate for each of the agent's
        // three ends brings the total to 9.
        g_calls.pipeHandles += 2;
        g_calls.openPipeHandles.push_back(*read);
        g_calls.openPipeHandles.push_back(*write);
    }
    return ok;
}
BOOL WINAPI hookDuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                                DWORD access, BOOL inherit, DWORD options)
{
    BOOL ok = DuplicateHandle(sourceProcess, source, targetProcess, target, access, inherit, options);
    hold::Lock lock(g_callsLock);
    // DuplicateHandle accepts a null target pointer, in which case there is no new handle to
    // record.
    if (ok && target) {
        ++g_calls.pipeHandles;
        g_calls.openPipeHandles.push_back(*target);
    }
    return ok;
}
// Takes at most one entry out of each list. The break matters twice: the same value can have been
// noted more than once, and the erase has changed the positions the loop runs over. A handle found
// in neither list is ignored.
void noteClosed(HANDLE h)
{
    hold::Lock lock(g_callsLock);
    for (std::vector<HANDLE>* open : {&g_calls.stillOpen, &g_calls.openPipeHandles})
        for (size_t i = 0; i < open->size(); ++i)
            if ((*open)[i] == h) { open->erase(open->begin() + i); break; }
}
BOOL WINAPI hookCloseHandle(HANDLE h)
{
    // Noted before the real close. Once Windows has closed the handle, another thread may be given
    // the same value and note it as open, and a later removal would strike out that new entry.
    noteClosed(h);
    return CloseHandle(h);
}
BOOL WINAPI hookCloseWindowStation(HWINSTA h)
{
    noteClosed(h);
    return CloseWindowStation(h);
}
BOOL WINAPI hookCloseDesktop(HDESK h)
{
    noteClosed(h);
    return CloseDesktop(h);
}
LONG WINAPI hookRegCloseKey(HKEY key)
{
    // Other keys are left out of the log, so that unrelated registry use can't disturb the exact
    // sequences that the impersonation cases compare.
    if (key == HKEY_CURRENT_USER) logCall("RegCloseKey HKEY_CURRENT_USER");
    return RegCloseKey(key);
}

// All hooks of the agent library's imports for one case.
class Recorder {
public:
    explicit Recorder(const char* failing = "")
    {
        // The reset comes before the first hook is installed, so nothing from an earlier case
        // remains and the count of station switches begins at 0 again.
        g_calls = Calls();
        g_calls.failing = failing;
        // This runs in the test program, whose imports aren't hooked, so a case that refuses
        // GetProcessWindowStation still gets the true station here for telling "former" from
        // "opened".
        g_calls.formerStation = GetProcessWindowStation();
        add("kernel32.dll", "OpenProcess", reinterpret_cast<void*>(hookOpenProcess));
        add("advapi32.dll", "OpenProcessToken", reinterpret_cast<void*>(hookOpenProcessToken));
        add("advapi32.dll", "CreateProcessAsUserA", reinterpret_cast<void*>(hookCreateProcessAsUser));
        add("user32.dll", "GetProcessWindowStation", reinterpret_cast<void*>(hookGetProcessWindowStation));
        add("user32.dll", "GetThreadDesktop", reinterpret_cast<void*>(hookGetThreadDesktop));
        add("user32.dll", "OpenWindowStationA", reinterpret_cast<void*>(hookOpenWindowStation));
        add("user32.dll", "SetProcessWindowStation", reinterpret_cast<void*>(hookSetProcessWindowStation));
        add("user32.dll", "OpenDesktopA", reinterpret_cast<void*>(hookOpenDesktop));
        add("advapi32.dll", "ImpersonateLoggedOnUser", reinterpret_cast<void*>(hookImpersonate));
        add("advapi32.dll", "RevertToSelf", reinterpret_cast<void*>(hookRevertToSelf));
        add("advapi32.dll", "RegCloseKey", reinterpret_cast<void*>(hookRegCloseKey));
        add("kernel32.dll", "CloseHandle", reinterpret_cast<void*>(hookCloseHandle));
        add("user32.dll", "CloseWindowStation", reinterpret_cast<void*>(hookCloseWindowStation));
        add("user32.dll", "CloseDesktop", reinterpret_cast<void*>(hookCloseDesktop));
        add("kernel32.dll", "CreatePipe", reinterpret_cast<void*>(hookCreatePipe));
        add("kernel32.dll", "DuplicateHandle", reinterpret_cast<void*>(hookDuplicateHandle));
    }
    // Cases require this before they trust the recorder: with one hook not in place, its calls
    // would be missing from the log, or its handles from the lists, and the checks would mean
    // little.
    bool active() const
    {
        for (auto& h : hooks_) if (!h->active()) return false;
        return true;
    }
    // Hands out a copy made under the lock, so the caller can walk through it while hooks go on
    // writing.
    std::vector<std::string> log() const
    {
        hold::Lock lock(g_callsLock);
        return g_calls.log;
    }
    // Every process, token, station and desktop handle that the library opened it closed again.
    bool allClosed() const
    {
        // A close counts only after the open: a pipe end closed earlier may have had the value.
        hold::Lock lock(g_callsLock);
        return g_calls.stillOpen.empty();
    }
    // How many pipe handles the library made (ends and their duplicates), and whether it
    // closed every one of them: a start that gives no result keeps none.
    size_t pipeHandles() const
    {
        hold::Lock lock(g_callsLock);
        return g_calls.pipeHandles;
    }
    bool allPipesClosed() const
    {
        hold::Lock lock(g_callsLock);
        return g_calls.openPipeHandles.empty();
    }
private:
    void add(const char* dll, const char* fn, void* hook) { hooks_.emplace_back(new tst::ImportHook(agent(), dll, fn, hook)); }
    std::vector<std::unique_ptr<tst::ImportHook>> hooks_;
};

// Looks for a token on the calling thread only, so each thread has to ask for itself. TRUE makes
// Windows check the access against the process and not against the impersonated user, who might
// not be allowed to open the token.
bool impersonating()
{
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        CloseHandle(token);
        return true;
    }
    return false;   // 1008: no token, the thread is itself
}

bool startImpersonation() { return library().callStatic(kClass, "startImpersonationNative", "()Z").z != JNI_FALSE; }
bool stopImpersonation() { return library().callStatic(kClass, "stopImpersonationNative", "()Z").z != JNI_FALSE; }


} // namespace

TEST(without_a_shell_window_nothing_starts_and_nobody_is_impersonated)
{
    HWINSTA station = GetProcessWindowStation();
    HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    Started s;
    {
        Recorder calls;
        REQUIRE(calls.active());
        CHECK_EQ(tst::captureStdout([&] { s = startUser(consoleChild(""), nullptr, nullptr, true, 0, false); }),
                 std::string("Fail to find user windows\n"));
        CHECK(!s.ok());
        CHECK_EQ(calls.pipeHandles(), 9u);   // three pipes, the agent's three ends made non-inheritable
        CHECK(calls.allPipesClosed());
    }
    // Begins as the opposite of the expected answer, so that the check below can pass only if the
    // call has really returned false.
    bool result = true;
    CHECK_EQ(tst::captureStdout([&] { result = startImpersonation(); }), std::string("CANNOT IMPERSONATE:  pid == -1\n"));
    CHECK(!result);
    CHECK(GetProcessWindowStation() == station);
    CHECK(GetThreadDesktop(GetCurrentThreadId()) == desktop);
    CHECK(!impersonating());
}

TEST(user_start_runs_with_the_shell_s_token)
{
    ShellWindow shell("Progman", "Program Manager", true);
    REQUIRE(shell.ok());
    Recorder calls;
    REQUIRE(calls.active());
    for (bool redirect : {true, false}) {
        SCOPED_INFO(redirect ? "redirected" : "plain");
        // The recorder stays for both rounds and only the log is emptied. The lists of open
        // handles carry over, so a handle left open by the redirected start would still show in
        // the plain one.
        g_calls.log.clear();
        std::string report = tempFolder() + "r.txt";
        // The child writes its findings to a file because the plain start has no pipes through
        // which they could be read.
        Started s = startUser(consoleChild("to:" + quoted(report) + (redirect ? " stdin flags" : " flags")), nullptr,
                              nullptr, redirect, 0, false);
        REQUIRE(s.ok());
        CHECK(calls.allClosed());
        // Redirection adds three values to the two of a plain start, one for each pipe end that
        // the agent keeps.
        CHECK_EQ(s.size(), redirect ? 5u : 2u);
        CHECK_EQ(waitFor(s.process()), 0);
        // 109 is ERROR_BROKEN_PIPE, which a read gives once the writing end is closed. 100 matches
        // STARTF_USESTDHANDLES, 0x100, which must be absent when nothing is redirected.
        CHECK_EQ(tst::readFile(report), std::string(redirect ? "stdin=0 end=109\nflags=100 show=0\n"
                                                        : "flags=0 show=0\n"));
        if (redirect) CHECK_EQ(readToEnd(s.out()), std::string());
        // 0x400 is PROCESS_QUERY_INFORMATION, enough to open the token. 0xb is
        // TOKEN_ASSIGN_PRIMARY, TOKEN_DUPLICATE and TOKEN_QUERY (1 + 2 + 8), the rights
        // CreateProcessAsUser needs. The comparison is exact, so an additional right or call fails
        // the case.
        CHECK_EQ(joinLines(calls.log()), "OpenProcess " + std::to_string(shell.pid()) + " 0x400\n"
                                    "OpenProcessToken 0xb\n"
                                    "CreateProcessAsUserA shell token\n");
        CHECK_EQ(g_calls.createInherit, redirect ? TRUE : FALSE);
        // The flag tells Windows that an attribute list comes with the startup information.
        // Inheritance and the flag go together: a plain start uses neither.
        CHECK_EQ(g_calls.createFlags, redirect ? static_cast<DWORD>(EXTENDED_STARTUPINFO_PRESENT) : 0u);
    }
}

TEST(only_the_registered_shell_window_counts_where_windows_knows_it)
{
    {
        // Anybody can make a window with the shell's class and title.
        ShellWindow fake("Progman", "Program Manager", false);
        REQUIRE(fake.ok());
        Started s;
        CHECK_EQ(tst::captureStdout([&] { s = startUser(consoleChild(""), nullptr, nullptr, true, 0, false); }),
                 std::string("Fail to find user windows\n"));
        CHECK(!s.ok());
    }
    {
        // The reverse of the first block: class and title are both unlike the Program Manager's,
        // yet the window is found because it is registered. The first fixture has ended by now, as
        // its object went out of scope.
        ShellWindow shell("SomeShell", "Desktop", true);
        REQUIRE(shell.ok());
        Recorder calls;
        REQUIRE(calls.active());
        Started s = startUser(consoleChild("exit:3"), nullptr, nullptr, true, 0, false);
        REQUIRE(s.ok());
        CHECK_EQ(waitFor(s.process()), 3);
        std::vector<std::string> log = calls.log();
        REQUIRE(!log.empty());
        CHECK_EQ(log[0], "OpenProcess " + std::to_string(shell.pid()) + " 0x400");
    }
}

TEST(without_get_shell_window_the_program_manager_window_is_searched)
{
    // Makes the library's lookup of GetShellWindow come back empty, which sends it to the search
    // by class and title. It must outlive all the rows.
    tst::ProcStandIn olderWindows(agent(), "GetShellWindow", nullptr);
    struct Row { const char* cls; const char* title; bool found; };
    // The first three rows show that upper and lower case don't matter in either text. The last
    // shows that the whole title has to match: "Program Manager 2" merely begins with it and is
    // not accepted.
    const Row rows[] = {
        {"Progman", "Program Manager", true},
        {"Progman", "PROGRAM MANAGER", true},
        {"PROGMAN", "program manager", true},
        {"Fake", "Program Manager", false},
        {"Progman", "Program Manager 2", false},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(std::string(row.cls) + " / " + row.title);
        ShellWindow shell(row.cls, row.title, false);
        REQUIRE(shell.ok());
        Recorder calls;
        REQUIRE(calls.active());
        Started s;
        std::string printed = tst::captureStdout([&] { s = startUser(consoleChild("exit:2"), nullptr, nullptr, true, 0, false); });
        CHECK_EQ(s.ok(), row.found);
        if (row.found) {
            CHECK_EQ(printed, std::string());
            std::vector<std::string> log = calls.log();
            REQUIRE(!log.empty());
            CHECK_EQ(log[0], "OpenProcess " + std::to_string(shell.pid()) + " 0x400");
            CHECK_EQ(waitFor(s.process()), 2);
        } else {
            CHECK_EQ(printed, std::string("Fail to find user windows\n"));
        }
    }
    CHECK_GE(olderWindows.lookups(), 5);
}

TEST(user_start_failures)
{
    // A real shell window is needed, or every row would end earlier with "Fail to find user
    // windows".
    ShellWindow shell("Progman", "Program Manager", true);
    REQUIRE(shell.ok());
    std::string missing = quoted(tempFolder() + "none.exe");
    struct Row { const char* failing; std::string command; const char* printed; };
    // The first two rows name the call to refuse, hence error 5. The third refuses nothing and
    // starts a file that doesn't exist, so Windows itself gives 2, ERROR_FILE_NOT_FOUND.
    const Row rows[] = {
        {"OpenProcess", consoleChild(""), "Fail to get process handle 5\n"},
        {"OpenProcessToken", consoleChild(""), "Fail to get process token 5\n"},
        {"", missing, "Fail to create process 2\nprocess creation error: 2\n"},
    };
    for (const Row& row : rows) {
        for (bool redirect : {true, false}) {
            SCOPED_INFO(std::string(row.failing) + (redirect ? " redirected" : ""));
            Recorder calls(row.failing);
            REQUIRE(calls.active());
            Started s;
            CHECK_EQ(tst::captureStdout([&] { s = startUser(row.command, nullptr, nullptr, redirect, 0, false); }),
                     std::string(row.printed));
            CHECK(!s.ok());
            CHECK(calls.allClosed());
            // Nine even when OpenProcess is refused: the pipes are made before the shell's process
            // is opened, so each of these failures has to close them again.
            CHECK_EQ(calls.pipeHandles(), redirect ? 9u : 0u);
            CHECK(calls.allPipesClosed());
        }
    }
}

namespace {

// Stands in for CreateEnvironmentBlock and must keep its signature and calling convention. The
// block pointer is left untouched, so the library may go by the return value only.
BOOL WINAPI refuseEnvironmentBlock(LPVOID*, HANDLE, BOOL)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
// Set by the cases before any start, because `refuseToFree` is a plain callback and has no other
// way to reach the module.
HMODULE g_userenv = nullptr;
BOOL WINAPI refuseToFree(LPVOID block)
{
    auto destroy = sys::procAddress<BOOL (WINAPI*)(LPVOID)>(g_userenv, "DestroyEnvironmentBlock");
    destroy(block);   // freed all the same: the failure is what the library must report
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

std::string systemPath(const char* file)
{
    char dir[MAX_PATH];
    GetSystemDirectoryA(dir, MAX_PATH);
    return std::string(dir) + "\\" + file;
}

} // namespace

TEST(user_environment_replaces_the_array)
{
    ShellWindow shell("Progman", "Program Manager", true);
    REQUIRE(shell.ok());
    SetEnvironmentVariableA("PCT_AGENT", "agent");
    g_userenv = LoadLibraryA(systemPath("userenv.dll").c_str());
    REQUIRE(g_userenv != nullptr);
    LoadLibraryA(systemPath("userenv.dll").c_str());   // the reference the library's FreeLibrary takes
    // Answers the library's request for userenv.dll with the module loaded above and keeps the
    // requested path for the check at the end.
    tst::LibraryStandIn userenv(agent(), "userenv.dll", g_userenv);
    Recorder calls;
    REQUIRE(calls.active());
    // Both sources are offered at once, the array and, through the last argument, the user's
    // environment. The child reporting PCT_ARRAY as unset proves that the array was dropped and
    // not merged.
    Started s = startUser(consoleChild("env:PCT_ARRAY env:SystemRoot"), tjvm::newStringArray({"PCT_ARRAY=1"}), nullptr,
                          true, 0, true);
    REQUIRE(s.ok());
    std::string out = readToEnd(s.out());
    // 16 is the length of "PCT_ARRAY unset" with its line end. Only the beginning is compared,
    // since the value of SystemRoot depends on the machine.
    CHECK(out.compare(0, 16, "PCT_ARRAY unset\n") == 0);
    CHECK(out.find("SystemRoot=") != std::string::npos);
    // CreateEnvironmentBlock makes a block of wide characters, and without
    // CREATE_UNICODE_ENVIRONMENT Windows would read it as ANSI text.
    CHECK_EQ(g_calls.createFlags, static_cast<DWORD>(CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT));
    CHECK(g_calls.createEnvironment != nullptr);
    // Loaded by its full path in the system directory.
    auto asked = userenv.requested();
    REQUIRE_EQ(asked.size(), 1u);
    CHECK_EQ(asked[0], systemPath("userenv.dll"));
    SetEnvironmentVariableA("PCT_AGENT", nullptr);
}

TEST(without_the_user_environment_the_array_or_the_agent_s_is_used)
{
    ShellWindow shell("Progman", "Program Manager", true);
    REQUIRE(shell.ok());
    SetEnvironmentVariableA("PCT_AGENT", "agent");
    // 126 is ERROR_MOD_NOT_FOUND for the missing library, 5 comes from `refuseEnvironmentBlock`.
    // In both cases the start goes on. With an array the child lacks PCT_AGENT, so the array
    // replaces the agent's environment; without one it inherits that environment.
    struct Row { bool missingLibrary; bool array; const char* printed; const char* said; };
    const Row rows[] = {
        {true, true, "Fail to create env block 126\n", "PCT_ARRAY=1\nPCT_AGENT unset\n"},
        {true, false, "Fail to create env block 126\n", "PCT_ARRAY unset\nPCT_AGENT=agent\n"},
        {false, true, "Fail to create env block 5\n", "PCT_ARRAY=1\nPCT_AGENT unset\n"},
        {false, false, "Fail to create env block 5\n", "PCT_ARRAY unset\nPCT_AGENT=agent\n"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(std::string(row.missingLibrary ? "library missing" : "block refused") +
                    (row.array ? " with array" : " without array"));
        std::unique_ptr<tst::LibraryStandIn> noLibrary;
        std::unique_ptr<tst::ProcStandIn> refusing;
        // Exactly one of the two pointers is filled in a round, and both are released at its end,
        // so the failure of one row can't reach the next.
        if (row.missingLibrary) noLibrary.reset(new tst::LibraryStandIn(agent(), "userenv.dll", nullptr));
        else refusing.reset(new tst::ProcStandIn(agent(), "CreateEnvironmentBlock", reinterpret_cast<void*>(refuseEnvironmentBlock)));
        Recorder calls;
        REQUIRE(calls.active());
        Started s;
        std::string printed = tst::captureStdout([&] {
            s = startUser(consoleChild("env:PCT_ARRAY env:PCT_AGENT"),
                          row.array ? tjvm::newStringArray({"PCT_ARRAY=1"}) : nullptr, nullptr, true, 0, true);
        });
        CHECK_EQ(printed, std::string(row.printed));
        REQUIRE(s.ok());
        CHECK_EQ(readToEnd(s.out()), std::string(row.said));
        // Neither the array nor the inherited environment may carry the flag, which would be left
        // over from a user block that was never made.
        CHECK_EQ(g_calls.createFlags & CREATE_UNICODE_ENVIRONMENT, 0u);
    }
    SetEnvironmentVariableA("PCT_AGENT", nullptr);
}

TEST(failure_to_free_the_user_environment_is_printed_only)
{
    ShellWindow shell("Progman", "Program Manager", true);
    REQUIRE(shell.ok());
    // Loaded here only so that `refuseToFree` can find the real function. The FreeLibrary at the
    // end gives this reference back.
    g_userenv = LoadLibraryA(systemPath("userenv.dll").c_str());
    REQUIRE(g_userenv != nullptr);
    tst::ProcStandIn refusing(agent(), "DestroyEnvironmentBlock", reinterpret_cast<void*>(refuseToFree));
    Started s;
    // 87 is the ERROR_INVALID_PARAMETER set by `refuseToFree`. The message is the only trace of
    // the failure: the start still gives a result and the child ends with its own code.
    CHECK_EQ(tst::captureStdout([&] { s = startUser(consoleChild("exit:1"), nullptr, nullptr, true, 0, true); }),
             std::string("Fail unallocate environment block 87\n"));
    REQUIRE(s.ok());
    CHECK_EQ(waitFor(s.process()), 1);
    FreeLibrary(g_userenv);
}

TEST(impersonation_switches_station_and_desktop_for_a_moment_only)
{
    ShellWindow shell("Progman", "Program Manager", true);
    REQUIRE(shell.ok());
    HWINSTA station = GetProcessWindowStation();
    HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    Recorder calls;
    REQUIRE(calls.active());
    CHECK(startImpersonation());
    // Wine has one user: GetUserNameA stays the same, but the thread now carries a token.
    CHECK(impersonating());
    CHECK(GetProcessWindowStation() == station);
    CHECK(GetThreadDesktop(GetCurrentThreadId()) == desktop);
    // The order matters. OpenDesktopA looks in the process's current station, so the switch to
    // winsta0 comes first, and the switch back follows once the token is in place. 0xa is
    // TOKEN_DUPLICATE and TOKEN_QUERY (2 + 8), without the right to assign that a process start
    // needs. Closing HKEY_CURRENT_USER drops the cached key, so its next use opens it anew.
    CHECK_EQ(joinLines(calls.log()), "OpenWindowStationA winsta0 0x37f\n"
                                "SetProcessWindowStation opened\n"
                                "OpenDesktopA default 0x0 0x1ff\n"
                                "OpenProcess " + std::to_string(shell.pid()) + " 0x400\n"
                                "OpenProcessToken 0xa\n"
                                "ImpersonateLoggedOnUser shell token\n"
                                "SetProcessWindowStation former\n"
                                "RegCloseKey HKEY_CURRENT_USER\n");
    CHECK(calls.allClosed());
    // Emptied so that the second comparison sees the calls of the stop alone.
    g_calls.log.clear();
    CHECK(stopImpersonation());
    CHECK(!impersonating());
    CHECK_EQ(joinLines(calls.log()), std::string("RegCloseKey HKEY_CURRENT_USER\nRevertToSelf\n"));
}

TEST(impersonation_failures_leave_the_thread_as_it_was)
{
    ShellWindow shell("Progman", "Program Manager", true);
    REQUIRE(shell.ok());
    HWINSTA station = GetProcessWindowStation();
    HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    struct Row { const char* failing; const char* printed; };
    // Listed in the order in which the library gets to them, so each row has one more step to undo
    // than those before it. OpenProcess and OpenProcessToken share one message.
    const Row rows[] = {
        {"GetProcessWindowStation", "CANNOT IMPERSONATE: curWinstation == null\n"},
        {"GetThreadDesktop", "CANNOT IMPERSONATE: curDEsktop == null\n"},
        {"OpenWindowStationA", "CANNOT IMPERSONATE: targetWinstation == null\n"},
        {"SetProcessWindowStation#1", "CANNOT IMPERSONATE:  setprocesswindowsstation != true\n"},
        {"OpenDesktopA", "CANNOT IMPERSONATE:  targetDesktop == null\n"},
        {"OpenProcess", "CANNOT IMPERSONATE:  !openprocesstoken\n"},
        {"OpenProcessToken", "CANNOT IMPERSONATE:  !openprocesstoken\n"},
        {"ImpersonateLoggedOnUser", "CANNOT IMPERSONATE:  !impersonateloggedonuser\n"},
        // Putting the station back failed: the impersonation is ended before false comes back.
        {"SetProcessWindowStation#2", "CANNOT IMPERSONATE:  !setprocesswindowsstation\n"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.failing);
        // A new recorder for each row also restarts the switch count, without which "#1" and "#2"
        // would fit the first row only.
        Recorder calls(row.failing);
        REQUIRE(calls.active());
        bool result = true;
        CHECK_EQ(tst::captureStdout([&] { result = startImpersonation(); }), std::string(row.printed));
        CHECK(!result);
        CHECK(!impersonating());
        CHECK(GetThreadDesktop(GetCurrentThreadId()) == desktop);
        // In the last row the hook refused the switch back, so the process is still on winsta0.
        // The direct call, which isn't hooked, restores the station for the cases that follow.
        if (std::string(row.failing) != "SetProcessWindowStation#2") CHECK(GetProcessWindowStation() == station);
        else SetProcessWindowStation(station);   // the one thing left to the caller: Windows refused it
        CHECK(calls.allClosed());
    }
}

TEST(revert_failure_is_printed)
{
    // The thread isn't impersonating here, so the refused call leaves no token behind that would
    // have to be removed.
    Recorder calls("RevertToSelf");
    REQUIRE(calls.active());
    bool result = true;
    CHECK_EQ(tst::captureStdout([&] { result = stopImpersonation(); }), std::string("RevertToSelf failed, 1314\n"));
    CHECK(!result);
}

TEST(impersonation_from_several_threads_keeps_the_station_switch_whole)
{
    ShellWindow shell("Progman", "Program Manager", true);
    REQUIRE(shell.ok());
    // The station belongs to the whole process but the token to one thread, so threads that start
    // at the same time compete for the station only.
    HWINSTA station = GetProcessWindowStation();
    Recorder calls;
    REQUIRE(calls.active());
    LONG started = 0, stopped = 0;
    {
        std::vector<std::unique_ptr<Thread>> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back(new Thread([&] {
                for (int round = 0; round < 5; ++round) {
                    // Each thread looks at its own token right after the call. A result counts
                    // only if the return value and the thread's state agree, and the interlocked
                    // increment keeps the shared totals exact: 4 threads with 5 rounds make 20.
                    if (startImpersonation() && impersonating()) InterlockedIncrement(&started);
                    if (stopImpersonation() && !impersonating()) InterlockedIncrement(&stopped);
                }
            }));
        for (auto& t : threads) CHECK(t->join(30000));
    }
    CHECK_EQ(started, 20);
    CHECK_EQ(stopped, 20);
    CHECK(GetProcessWindowStation() == station);
    // Under the lock every switch to winsta0 is followed by the switch back, never by another's.
    std::vector<std::string> switches;
    // The prefix is 23 characters long, the bare name of the call, so it takes both the "opened"
    // and the "former" lines.
    for (auto& line : calls.log())
        if (line.compare(0, 23, "SetProcessWindowStation") == 0) switches.push_back(line);
    // Two switches for each of the 20 starts; stopping makes none.
    CHECK_EQ(switches.size(), 40u);
    // Walks through the log in pairs. Two overlapping starts would give "opened, opened, former,
    // former" and fail at the second entry. The bound `i + 1` stays inside the list even if the
    // count is odd.
    for (size_t i = 0; i + 1 < switches.size(); i += 2) {
        CHECK_EQ(switches[i], std::string("SetProcessWindowStation opened"));
        CHECK_EQ(switches[i + 1], std::string("SetProcessWindowStation former"));
    }
}
