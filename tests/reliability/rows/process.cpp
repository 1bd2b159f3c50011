// Rows of ProcessControlWin32: starting processes (also as the interactive user), their handles
// and pipes, windows, impersonation, the environment and the restart.
#include "../Sweep.h"

#include <memory>

#include "check.h"
#include "intercept.h"
#include "process_support.h"
#include "programs.h"

namespace {

using namespace rel;

const char kClass[] = "com/corvane/hvx6283e/win32/ProcessControlWin32";
// Used by both start rows through startRows; the interactive user's row adds its own lines to
// these.
const char* const kStartLines[] = {"process creation error: %d\n", "duplicate stdin error: %d\n",
                                   "duplicate stdout error: %d\n", "duplicate stderr error: %d\n"};

// The step through UINT32 keeps a negative jint from being sign-extended in a 64-bit process: -2
// becomes 0x00000000FFFFFFFE and not 0xFFFFFFFFFFFFFFFE.
HANDLE handleOf(jint v) { return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(static_cast<UINT32>(v))); }
// Keeps the low 32 bits, which is enough because Windows handles have no more significant bits,
// even in a 64-bit process. Handle 0x1A4 becomes 420, and handleOf(420) gives it back.
jint jintOf(HANDLE h) { return static_cast<jint>(reinterpret_cast<UINT_PTR>(h)); }

// A console child of the case, started by the test itself; ended and closed at the case's end.
struct Child {
    // Owned by the function that startChild registers for the case's end. Callers only borrow it
    // and must not close it themselves.
    HANDLE process = nullptr;
    DWORD pid = 0;
};
Child startChild(Case& c, const std::string& args)
{
    std::string cmd = pt::consoleChild(args);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // No handles are inherited (FALSE), and CREATE_NO_WINDOW keeps a console from appearing. The
    // command line is passed as &cmd[0] because the parameter is a writable buffer.
    REQUIRE(CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    // The thread handle is not needed, and closing it leaves the child running.
    CloseHandle(pi.hThread);
    HANDLE process = pi.hProcess;
    c.atEnd([process] {
        DWORD code = 0;
        // The child may have ended by itself or been ended by the native under test, so it is
        // terminated only while its exit code is still STILL_ACTIVE. The wait comes before the
        // close because it needs the handle.
        if (GetExitCodeProcess(process, &code) && code == STILL_ACTIVE) TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    });
    return {pi.hProcess, pi.dwProcessId};
}

// The window child with these windows, once it has made them; its pid.
DWORD startWindowChild(Case& c, const std::string& windows)
{
    // TRUE makes both pipe ends inheritable, as the child needs for its output.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    REQUIRE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    // The read end is taken out of the inheritance again, so the child receives the write end
    // only.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::string cmd = pt::windowChild(windows);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    // Output and errors share one pipe, so the word "ready" is seen on whichever of the two the
    // child prints it.
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // This copy of the write end must be closed before the reading starts. While it is open,
    // ReadFile would go on waiting after the child has died, because the pipe would still have a
    // writer.
    CloseHandle(writeEnd);
    // When the start fails, REQUIRE ends the function before anything is registered for the case's
    // end, so the read end is closed here.
    if (!started) CloseHandle(readEnd);
    REQUIRE(started);
    CloseHandle(pi.hThread);
    HANDLE process = pi.hProcess;
    // Registered before the wait for "ready", so the child and the pipe are cleaned up also when
    // that wait ends in a failed REQUIRE.
    c.atEnd([process, readEnd] {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
        CloseHandle(readEnd);
    });
    // The text is collected byte by byte until it contains "ready". The loop also ends when
    // ReadFile fails, as it does once the child has gone and the pipe is empty; the REQUIRE after
    // it tells the two endings apart.
    std::string got;
    char ch;
    DWORD n;
    while (got.find("ready") == std::string::npos && ReadFile(readEnd, &ch, 1, &n, nullptr) && n == 1) got += ch;
    REQUIRE(got.find("ready") != std::string::npos);
    return pi.dwProcessId;
}

// A pipe holding `bytes`, its writer kept open; the read end.
jint pipeWith(Case& c, const std::string& bytes)
{
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    // The null attributes make both ends non-inheritable, so a child started meanwhile does not
    // hold them open.
    REQUIRE(CreatePipe(&readEnd, &writeEnd, nullptr, 4096));
    DWORD written = 0;
    // Nobody reads while this write runs, so the bytes must fit the pipe's buffer, or WriteFile
    // would wait for a reader. The callers pass at most 4 bytes. Empty text skips the write and
    // leaves an empty pipe.
    if (!bytes.empty()) REQUIRE(WriteFile(writeEnd, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    // The writer stays open until here so that a native meets a pipe with a living writer and not
    // a broken one.
    c.atEnd([readEnd, writeEnd] {
        CloseHandle(writeEnd);
        CloseHandle(readEnd);
    });
    return jintOf(readEnd);
}

// The identifier of a process that has just ended.
jint endedPid(Case& c, int)
{
    // With no arguments the child ends by itself. Its process handle stays open until the case's
    // end, and Windows does not give a pid to a new process while such a handle exists, so the
    // returned number cannot come to mean another process.
    Child child = startChild(c, "");
    WaitForSingleObject(child.process, 5000);
    return static_cast<jint>(child.pid);
}

// What a start hands to Java: the child ended, its handles closed.
void releaseStart(Case&, const Result& r)
{
    // Element 0 is the process handle. Elements 1 and 2 are not handles, so the loop leaves them
    // alone; of the five elements of a start, 0, 3 and 4 are closed.
    std::vector<jint> v = tjvm::elements<jint>(r.l());
    // Without elements there is nothing to release, and v[0] below needs at least one.
    if (v.empty()) return;
    HANDLE process = handleOf(v[0]);
    // The child gets ten seconds to end by itself and is terminated only after that. This has to
    // come before the loop, which closes the process handle at i = 0.
    if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) TerminateProcess(process, 1);
    // A zero element stands for no handle and is passed over.
    for (size_t i = 0; i < v.size(); ++i)
        if (i != 1 && i != 2 && v[i]) CloseHandle(handleOf(v[i]));
}

std::string startResult(const Result& r, size_t size)
{
    // As in the other checks of these rows, an empty string accepts the result and other text is
    // the reason for refusing it. The size is compared first, so v[0] and v[1] are read only when
    // they exist.
    std::vector<jint> v = tjvm::elements<jint>(r.l());
    if (v.size() != size) return "not " + std::to_string(size) + " elements";
    return v[0] && v[1] ? "" : "no process";
}

// A window of this thread, the first of this process's top-level windows (so that
// destroyProcessNative finds it): DestroyWindow works on the caller's own windows only.
HWND ownWindow(Case& c)
{
    // The static makes the registration run once per process. Many cases call this function, and
    // registering the same class name a second time would fail.
    static ATOM cls = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "RelSweepWindow";
        return RegisterClassA(&wc);
    }();
    (void)cls;
    // With no parent and WS_POPUP this is a top-level window, and without WS_VISIBLE it is never
    // shown.
    HWND w = CreateWindowExA(0, "RelSweepWindow", "sweep", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                             GetModuleHandleA(nullptr), nullptr);
    REQUIRE(w != nullptr);
    // HWND_TOP moves the window to the front of the Z order, where a walk through the top-level
    // windows meets it early. The flags leave its place and size alone and keep it from taking the
    // focus.
    SetWindowPos(w, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // The native may already have destroyed the window, hence IsWindow. DestroyWindow works only
    // on the thread that made the window, so the case's end must run on this same thread.
    c.atEnd([w] { if (IsWindow(w)) DestroyWindow(w); });
    return w;
}

// The shell window of the interactive user, for the user-session natives: a window of this
// process, given to the library through its run-time GetShellWindow (a real shell window is
// the desktop's, shared with every other test).
HWND g_shell = nullptr;
// The library calls this through a plain function pointer, which cannot carry a captured window,
// so the window is passed in the global g_shell.
HWND WINAPI standInShellWindow() { return g_shell; }
void giveShellWindow(Case& c)
{
    g_shell = ownWindow(c);
    // Allocated on the heap because it has to outlive this function: the replacement must hold
    // while the native runs and ends with the case.
    auto* standIn = new tst::ProcStandIn(library(kAgent).module(), "GetShellWindow", reinterpret_cast<void*>(standInShellWindow));
    c.atEnd([standIn] { delete standIn; g_shell = nullptr; });
}

jobjectArray environment() { return tjvm::newStringArray({"RLB_SWEEP=1", "PATH=C:\\windows\\system32"}); }

// States once what both ways of starting a process have in common. The flag `user` chooses the
// roles and the base arguments, which must agree with the number of parameters in `sig`, and adds
// the messages printed only on the user's path.
void startRows(const char* method, const char* sig, bool user)
{
    // A good start gives five elements, with a process handle and a non-zero element 1. Argument 1
    // is a whole command line, not just a file name; that is why the long and unconvertible texts,
    // which fail as file names elsewhere, are expected to start the child here.
    Row& r = row(kAgent, kClass, method, sig)
        .failsWithNull()
        .watching(WatchFiles | WatchEnvironment)
        .releases(releaseStart)
        .prints(std::vector<std::string>(std::begin(kStartLines), std::end(kStartLines)))
        .succeedsWhen([](Case&, const Result& got) { return startResult(got, 5); })
        .tolerates({"DuplicateHandle", "GetModuleHandleA", "GetProcAddress", "InitializeProcThreadAttributeList",
                    "UpdateProcThreadAttribute", "malloc after InitializeProcThreadAttributeList"},
                   "an agent end that cannot be duplicated loses its inherit flag instead; without an attribute "
                   "list, the lock alone keeps other starts from inheriting the child's ends")
        // The environment and directory may be null: the agent's are taken.
        .when(1, Bad::Null, succeeds("a null environment: the child inherits the agent's"))
        .when(1, Bad::EmptyArray, succeeds("an empty environment"))
        .when(2, Bad::Null, succeeds("a null directory: the agent's"))
        // Text after the program's path is its command line: the child runs.
        .whenLabel("arg 1 (name) 259 ", succeeds("the rest of the command line goes to the child"))
        .whenLabel("arg 1 (name) 260 ", succeeds("the rest of the command line goes to the child"))
        .whenLabel("arg 1 (name) 261 ", succeeds("the rest of the command line goes to the child"))
        .whenLabel("arg 1 (name) 1023 ", succeeds("the rest of the command line goes to the child"))
        .whenLabel("arg 1 (name) 1024 ", succeeds("the rest of the command line goes to the child"))
        .whenLabel("arg 1 (name) 1025 ", succeeds("the rest of the command line goes to the child"))
        .when(0, Bad::LoneHigh, succeeds("the default character is an argument of the child's"))
        .when(0, Bad::LoneLow, succeeds("the default character is an argument of the child's"))
        .when(0, Bad::NotInCodePage, succeeds("the default character is an argument of the child's"));
    if (user) {
        // Six roles for the six parameters, the last being the extra boolean of this signature.
        r.roleList({Role::Name, Role::Strings, Role::Name, Role::Value, Role::Value, Role::Value})
            .base([](Case& c) {
                // The shell window must be in place before the call, since this native finds the
                // interactive user through it. The window belongs to this process, so the user
                // found is the one running the tests.
                giveShellWindow(c);
                return Args{pt::consoleChild("x"), tjvm::L(environment()), c.folder(), tjvm::Z(true), tjvm::I(0), tjvm::Z(false)};
            })
            .prints({"Fail to find user windows\n", "Fail to get process handle %d\n", "Fail to get process token %d\n",
                     "Fail to create env block %d\n", "Fail to create process %d\n",
                     "Fail unallocate environment block %d\n"});
    } else {
        // Five arguments and no shell window: this start does not look for another user.
        r.roleList({Role::Name, Role::Strings, Role::Name, Role::Value, Role::Value})
            .base([](Case& c) { return Args{pt::consoleChild("x"), tjvm::L(environment()), c.folder(), tjvm::Z(true), tjvm::I(0)}; });
    }
}

} // namespace

// The rows go from starting processes, through ending them, handles and pipes, to impersonation,
// the environment and the restart. Each base makes the real object its native needs, such as a
// child, a pipe or a window, and the helpers above register its removal for the case's end. The
// families then repeat these calls in long runs, fewer where a step is slow.
REL_ROWS(process)
{
    // The two signatures differ only in the boolean at the end, which the last argument of
    // startRows has to match.
    startRows("startProcessNative", "(Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;ZI)[I", false);
    startRows("startUserProcessNative", "(Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;ZIZ)[I", true);

    // The ordinary call is expected to give null as well, so there is no process to release and
    // the row has no releases().
    row(kAgent, kClass, "startShellProcessNative", "(Ljava/lang/String;)[I")
        .roleList({Role::Value})
        .failsWithNull()
        .base([](Case&) { return Args{pt::consoleChild("")}; })
        .baselineGives(resultNull());

    // A process without top-level windows has none that refuse: true.
    row(kAgent, kClass, "stopProcessNative", "(I)Z")
        .roleList({Role::ProcessId})
        .failsWithBool(false)
        .closedBy(endedPid)
        .base([](Case& c) { return Args{tjvm::I(static_cast<jint>(startWindowChild(c, "top:a:answer")))}; })
        .when(Bad::Zero, succeeds("no window of that process: none refused"))
        .when(Bad::MinusOne, succeeds("no window of that process: none refused"))
        .when(Bad::Foreign, succeeds("no window of that process: none refused"))
        .when(Bad::Closed, succeeds("no window of that process: none refused"))
        .tolerates({"GetWindowThreadProcessId", "GetWindow"},
                   "a window whose process cannot be read (it went away) is not the process's; a window whose "
                   "owner cannot be read is sent WM_CLOSE");

    // Unlike stopProcessNative, this native is not expected to succeed when the process has no
    // window: the identifiers 0, -1, foreign and ended have no succeeds() here and must give
    // false.
    row(kAgent, kClass, "destroyProcessNative", "(I)Z")
        .roleList({Role::ProcessId})
        .failsWithBool(false)
        .closedBy(endedPid)
        .prints({" last error is: %d\n"})
        .tolerates({"GetWindowThreadProcessId", "PostMessageA"},
                   "a window whose process cannot be read is not the process's; DestroyWindow's result is the answer")
        .base([](Case& c) {
            // The window is made before the call, by the calling thread, and the argument is this
            // process's own pid. DestroyWindow ends only the window, so the test goes on running.
            ownWindow(c);
            return Args{tjvm::I(static_cast<jint>(GetCurrentProcessId()))};
        });

    // The argument is a process handle, not a pid as in the two rows above. The child sleeps for
    // 20 seconds so that it is still running when it is killed; the cleanup in startChild copes
    // with its being gone.
    row(kAgent, kClass, "killProcessNative", "(I)Z")
        .roleList({Role::ProcessHandle})
        .failsWithBool(false)
        .base([](Case& c) { return Args{tjvm::I(jintOf(startChild(c, "sleep:20000").process))}; })
        .succeedsWhen([](Case&, const Result&) { return ""; });

    // An event serves as well as a process here, since CloseHandle takes both. Nothing is
    // registered to close it, because the native's success is the closing.
    row(kAgent, kClass, "closeHandle", "(I)Z")
        .roleList({Role::ProcessHandle})
        .failsWithBool(false)
        .base([](Case&) { return Args{tjvm::I(jintOf(CreateEventA(nullptr, TRUE, FALSE, nullptr)))}; });

    // The byte 0xFF shows whether the native widens without a sign: it must come back as 255. As a
    // signed byte it would be -1 and could be mistaken for one of the negative answers, such as -2
    // for a failure.
    row(kAgent, kClass, "readFromHandle", "(I)I")
        .roleList({Role::ProcessHandle})
        .failsWith(-2)
        .prints({"read error: %d\n"})
        .base([](Case& c) { return Args{tjvm::I(pipeWith(c, "\xff"))}; })
        .succeedsWhen([](Case&, const Result& r) { return r.i() == 255 ? "" : "not the byte 255"; });

    row(kAgent, kClass, "readFromHandle", "(I[BII)I")
        .roleList({Role::ProcessHandle, Role::Bytes, Role::Offset, Role::Length})
        .failsWith(-2)
        .prints({"read error: %d\n"})
        .base([](Case& c) {
            // Offset 2 and length 6 end exactly at the array's 8 bytes, but only 3 bytes wait in
            // the pipe, so the answer is 3 and the native must not wait for more. In the variants
            // 8 + 0 and 5 + 3 still fit, while 4 + 5 = 9 passes the end and must fail.
            return Args{tjvm::I(pipeWith(c, "abc")), tjvm::L(tjvm::newByteArray(std::vector<jbyte>(8))), tjvm::I(2), tjvm::I(6)};
        })
        .succeedsWhen([](Case&, const Result& r) { return r.i() == 3 ? "" : "not the 3 bytes"; })
        .also("a zero-length read at the array's end", [](Case&, Args& a) { a[2] = tjvm::I(8); a[3] = tjvm::I(0); }, result(0))
        .also("a range past the array's end", [](Case&, Args& a) { a[2] = tjvm::I(4); a[3] = tjvm::I(5); }, failure())
        .also("a range ending at the array's end", [](Case&, Args& a) { a[2] = tjvm::I(5); a[3] = tjvm::I(3); }, result(3));

    // The writer is still open and nothing has been read, so all 4 bytes written are reported as
    // waiting.
    row(kAgent, kClass, "availableFromPipeHandle", "(I)I")
        .roleList({Role::ProcessHandle})
        .failsWith(-2)
        .prints({"bytes available error: %d\n"})
        .base([](Case& c) { return Args{tjvm::I(pipeWith(c, "abcd"))}; })
        .succeedsWhen([](Case&, const Result& r) { return r.i() == 4 ? "" : "not 4 bytes waiting"; });

    // Both natives are asked about a child that ends with code 7, so one row text serves the two.
    for (const char* method : {"getExitCodeNative", "waitProcessFinishedNative"}) {
        row(kAgent, kClass, method, "(I)I")
            .roleList({Role::ProcessHandle})
            .failsWith(-2)
            .base([](Case& c) { return Args{tjvm::I(jintOf(startChild(c, "exit:7").process))}; })
            .succeedsWhen([method](Case&, const Result& r) {
                // getExitCodeNative does not wait and may ask while the child is still running, so
                // -1 is accepted from it too. waitProcessFinishedNative returns after the end and
                // must give 7.
                return r.i() == 7 || (r.i() == -1 && std::string(method) == "getExitCodeNative") ? "" : "not its exit code";
            });
    }

    // A successful call leaves this thread impersonating, so releases() reverts it; otherwise
    // later cases on the thread would run under the shell's token. SetThreadDesktop is the one
    // call whose failure may go unnoticed.
    row(kAgent, kClass, "startImpersonationNative", "()Z")
        .failsWithBool(false)
        .prints({"CANNOT IMPERSONATE: curWinstation == null\n", "CANNOT IMPERSONATE: curDEsktop == null\n",
                 "CANNOT IMPERSONATE: targetWinstation == null\n", "CANNOT IMPERSONATE:  setprocesswindowsstation != true\n",
                 "CANNOT IMPERSONATE:  targetDesktop == null\n", "CANNOT IMPERSONATE:  pid == -1\n",
                 "CANNOT IMPERSONATE:  !openprocesstoken\n", "CANNOT IMPERSONATE:  !impersonateloggedonuser\n",
                 "CANNOT IMPERSONATE:  !setprocesswindowsstation\n"})
        .base([](Case& c) { giveShellWindow(c); return Args{}; })
        .tolerates({"SetThreadDesktop"}, "the impersonation is the shell's token; the desktop switch is not checked")
        .releases([](Case&, const Result&) { RevertToSelf(); });

    // Called without an impersonation in progress, which is no error: RevertToSelf then has
    // nothing to undo and still succeeds.
    row(kAgent, kClass, "stopImpersonationNative", "()Z")
        .failsWithBool(false)
        .prints({"RevertToSelf failed, %d\n"})
        .base([](Case&) { return Args{}; });

    row(kAgent, kClass, "getEnvironmentNative", "()[Ljava/lang/String;")
        .failsWithNull()
        .tolerates(kResultTexts, "an entry that cannot be converted is null")
        .base([](Case& c) { SetEnvironmentVariableA((c.name() + "_V").c_str(), "1"); return Args{}; })
        .succeedsWhen([](Case& c, const Result& r) {
            // The variable's name is built from the case's name, so it cannot be confused with the
            // rest of the environment. The whole entry is compared, name, equals sign and value.
            for (const auto& e : tjvm::strings(r.l()))
                if (e == c.name() + "_V=1") return "";
            return "the case's variable is missing";
        });

    row(kAgent, kClass, "getEnvironmentVariableNative", "(Ljava/lang/String;)Ljava/lang/String;")
        .roleList({Role::Name})
        .failsWithNull()
        .watching(WatchEnvironment)
        .base([](Case& c) {
            // Set in the process environment just before the call, so the native has a known value
            // to find.
            SetEnvironmentVariableA((c.name() + "_V").c_str(), "value");
            return Args{c.name() + "_V"};
        })
        .succeedsWhen([](Case&, const Result& r) { return tjvm::utf8(r.l()) == "value" ? "" : "not its value"; });

    row(kAgent, kClass, "setEnvironmentVariableNative", "(Ljava/lang/String;Ljava/lang/String;)Z")
        .roleList({Role::Name, Role::Data})
        .failsWithBool(false)
        .watching(WatchEnvironment)
        .base([](Case& c) { return Args{c.name() + "_V", "value"}; })
        .succeedsWhen([](Case& c, const Result&) {
            // When the buffer is large enough, GetEnvironmentVariableA returns the length without
            // the closing null, so "value" gives 5. A variable that is not there gives 0.
            char value[16];
            return GetEnvironmentVariableA((c.name() + "_V").c_str(), value, sizeof value) == 5 ? "" : "not set";
        })
        .when(1, Bad::Null, succeeds("a null value removes the variable"))
        // Variable names are not limited to the lengths of file names.
        .whenLabel("arg 1 (name) 259 ", succeeds("a variable name of that length is one"))
        .whenLabel("arg 1 (name) 260 ", succeeds("a variable name of that length is one"))
        .whenLabel("arg 1 (name) 261 ", succeeds("a variable name of that length is one"))
        .whenLabel("arg 1 (name) 1023 ", succeeds("a variable name of that length is one"))
        .whenLabel("arg 1 (name) 1024 ", succeeds("a variable name of that length is one"))
        .whenLabel("arg 1 (name) 1025 ", succeeds("a variable name of that length is one"))
        .when(0, Bad::LoneHigh, succeeds("the name holds the code page's default character"))
        .when(0, Bad::LoneLow, succeeds("the name holds the code page's default character"))
        .when(0, Bad::NotInCodePage, succeeds("the name holds the code page's default character"));

    // The three tolerated calls only obtain the privilege. ExitWindowsEx is not among them, so
    // when it fails the native must answer false.
    row(kAgent, kClass, "rebootNative", "(ZZ)Z")
        .roleList({Role::Value, Role::Value})
        .failsWithBool(false)
        .prints({"ExitWindowsEx failed: %d\n", "%s failed: %d\n"})
        .tolerates({"OpenProcessToken", "LookupPrivilegeValueA", "AdjustTokenPrivileges"},
                   "the shutdown privilege is asked for; without it the request still goes to Windows")
        .base([](Case&) { return Args{tjvm::Z(true), tjvm::Z(true)}; });

    // Pipes read and peeked, handles closed, the environment read and written; reads of a
    // handle that is closed.
    family("process handles and environment")
        .main("readFromHandle(I)I")
        .main("readFromHandle(I[BII)I")
        .main("availableFromPipeHandle(")
        .main("closeHandle(")
        .main("getEnvironmentVariableNative(")
        .main("setEnvironmentVariableNative(")
        .main("getEnvironmentNative(")
        .failing("readFromHandle(I)I", "arg 1 (process handle) closed");
    // A child started with its pipes, read to its end and closed; a program that is not there.
    family("process start")
        .main("startProcessNative(")
        .fewer(300, "a start under Wine takes a quarter of a second")
        .failing("startProcessNative(", "arg 1 (name) \"\"");
    // This thread's own window destroyed, the impersonation of the shell's user begun and ended.
    family("windows and impersonation")
        .main("destroyProcessNative(")
        .main("startImpersonationNative(")
        .main("stopImpersonationNative(")
        .fewer(3000, "each step makes a window of this thread, and one the shell's stand-in, 3 ms under Wine")
        .failing("destroyProcessNative(", "arg 1 (process id) 0")
        .fewerFailures(3000, "the step's baseline makes its window too");
}
