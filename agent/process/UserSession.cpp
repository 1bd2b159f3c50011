// ProcessControlWin32: starting a process with the interactive user's token, and making the
// calling thread impersonate that user.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com_corvane_hvx6283e_win32_ProcessControlWin32.h"
#include "process/ProcessLaunch.h"
#include "win32/FailureLine.h"
#include "win32/OptionalFunction.h"

namespace proc {
namespace {

constexpr DWORD kNoShell = static_cast<DWORD>(-1);

struct ShellSearch {
    DWORD pid;
};

// The shell's desktop window: class "Progman", title "Program Manager", both in any case.
// The class is tested first: reading a title may send WM_GETTEXT to a window of this process,
// whose thread could be waiting for the lock that our caller holds.
BOOL CALLBACK findProgramManager(HWND window, LPARAM param)
{
    char className[260];
    char title[260];
    if (GetClassNameA(window, className, sizeof className) <= 0) return TRUE;
    if (_stricmp(className, "Progman") != 0) return TRUE;
    if (GetWindowTextA(window, title, sizeof title) <= 0) return TRUE;
    if (_stricmp(title, "Program Manager") != 0) return TRUE;
    DWORD owner = 0;
    if (!GetWindowThreadProcessId(window, &owner)) return TRUE;
    reinterpret_cast<ShellSearch*>(param)->pid = owner;
    return FALSE;
}

// The process of the interactive shell on the calling thread's desktop, or kNoShell. Where
// Windows knows the shell window (GetShellWindow), only that one counts: any process can make a
// window with the shell's title and class, and would then lend its token to the agent.
DWORD findShellProcessId()
{
    using GetShellWindowFn = HWND (WINAPI*)();
    if (auto getShellWindow = sys::optionalFunction<GetShellWindowFn>("user32.dll", "GetShellWindow")) {
        HWND shell = getShellWindow();
        DWORD owner = 0;
        if (!shell || !GetWindowThreadProcessId(shell, &owner)) return kNoShell;
        return owner;
    }
    ShellSearch search = {kNoShell};
    EnumWindows(findProgramManager, reinterpret_cast<LPARAM>(&search));
    return search.pid;
}

// The user's own environment from the user-environment library, bound in each call from the
// system directory (the library is absent on some systems, so it is never imported).
class UserEnvironment {
public:
    UserEnvironment() = default;
    ~UserEnvironment() { if (block_) destroy_(block_); }
    UserEnvironment(const UserEnvironment&) = delete;
    UserEnvironment& operator=(const UserEnvironment&) = delete;

    // False with GetLastError() set when the library, its functions or the block are missing.
    bool create(HANDLE token)
    {
        using CreateFn = BOOL (WINAPI*)(LPVOID*, HANDLE, BOOL);
        module_.reset(sys::loadSystemLibrary("userenv.dll"));
        if (!module_) return false;
        auto create = sys::procAddress<CreateFn>(module_.get(), "CreateEnvironmentBlock");
        if (!create) return false;
        destroy_ = sys::procAddress<DestroyFn>(module_.get(), "DestroyEnvironmentBlock");
        if (!destroy_) return false;
        void* block = nullptr;
        if (!create(&block, token, TRUE)) return false;
        block_ = block;
        return true;
    }
    void* block() const { return block_; }
    // False with GetLastError() set when Windows refuses to free the block.
    bool destroy()
    {
        void* block = block_;
        block_ = nullptr;
        return destroy_(block) != FALSE;
    }

private:
    using DestroyFn = BOOL (WINAPI*)(LPVOID);
    hold::Module module_;   // declared first: freed after the block
    DestroyFn destroy_ = nullptr;
    void* block_ = nullptr;
};

struct UserStart {
    bool useUserEnvironment;
};

Outcome createAsInteractiveUser(void* context, const Request& request, StartupInfo& startup,
                                PROCESS_INFORMATION& created, DWORD* error)
{
    const UserStart& user = *static_cast<const UserStart*>(context);
    DWORD shellPid = findShellProcessId();
    if (shellPid == kNoShell) {
        std::printf("Fail to find user windows\n");
        return Outcome::Abandoned;
    }
    hold::Handle shell(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, shellPid));
    if (!shell) {
        sys::printLastError("Fail to get process handle %d\n");
        return Outcome::Abandoned;
    }
    hold::Handle token;
    if (!OpenProcessToken(shell.get(), TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY, token.put())) {
        sys::printLastError("Fail to get process token %d\n");
        return Outcome::Abandoned;
    }

    // Without the user's own block the child still gets what Java asked for (or the agent's).
    void* environment = request.environment;
    DWORD flags = request.creationFlags | startup.extraFlags();
    UserEnvironment userEnvironment;
    if (user.useUserEnvironment) {
        if (userEnvironment.create(token.get())) {
            environment = userEnvironment.block();
            flags |= CREATE_UNICODE_ENVIRONMENT;
        } else {
            sys::printLastError("Fail to create env block %d\n");
        }
    }

    BOOL ok = CreateProcessAsUserA(token.get(), nullptr, request.commandLine, nullptr, nullptr,
                                   request.redirect, flags, environment, request.directory,
                                   &startup.info(), &created);
    DWORD createError = ok ? 0 : GetLastError();
    if (!ok) sys::printError("Fail to create process %d\n", createError);
    if (userEnvironment.block() && !userEnvironment.destroy())
        sys::printLastError("Fail unallocate environment block %d\n");
    if (!ok) {
        *error = createError;
        return Outcome::Failed;
    }
    return Outcome::Created;
}

} // namespace
} // namespace proc

extern "C" {

JNIEXPORT jintArray JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_startUserProcessNative(
    JNIEnv* env, jclass, jstring commandLine, jobjectArray environment, jstring directory,
    jboolean redirect, jint creationFlags, jboolean useUserEnvironment)
{
    proc::UserStart user = {useUserEnvironment != JNI_FALSE};
    return proc::startProcess(env, commandLine, environment, directory, redirect, creationFlags,
                              proc::createAsInteractiveUser, &user);
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_startImpersonationNative(
    JNIEnv*, jclass)
{
    // Two threads switching the process window station at once could leave it on "winsta0".
    hold::Lock lock(proc::sessionLock());

    HWINSTA formerStation = GetProcessWindowStation();
    if (!formerStation) {
        std::printf("CANNOT IMPERSONATE: curWinstation == null\n");
        return JNI_FALSE;
    }
    HDESK formerDesktop = GetThreadDesktop(GetCurrentThreadId());
    if (!formerDesktop) {
        std::printf("CANNOT IMPERSONATE: curDEsktop == null\n");
        return JNI_FALSE;
    }
    hold::WindowStation interactive(OpenWindowStationA("winsta0", FALSE, WINSTA_ALL_ACCESS));
    if (!interactive) {
        std::printf("CANNOT IMPERSONATE: targetWinstation == null\n");
        return JNI_FALSE;
    }
    if (!SetProcessWindowStation(interactive.get())) {
        std::printf("CANNOT IMPERSONATE:  setprocesswindowsstation != true\n");
        return JNI_FALSE;
    }

    // From here on a failure puts the process and thread back where they were.
    hold::Desktop desktop;
    auto fail = [&](const char* line) {
        std::printf("%s", line);
        SetProcessWindowStation(formerStation);
        SetThreadDesktop(formerDesktop);
        return JNI_FALSE;
    };
    desktop.reset(OpenDesktopA("default", 0, FALSE, 0x1FF));
    if (!desktop) return fail("CANNOT IMPERSONATE:  targetDesktop == null\n");
    SetThreadDesktop(desktop.get());
    DWORD shellPid = proc::findShellProcessId();
    if (shellPid == proc::kNoShell) return fail("CANNOT IMPERSONATE:  pid == -1\n");
    {
        hold::Handle shell(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, shellPid));
        hold::Handle token;
        if (!shell || !OpenProcessToken(shell.get(), TOKEN_DUPLICATE | TOKEN_QUERY, token.put()))
            return fail("CANNOT IMPERSONATE:  !openprocesstoken\n");
        if (!ImpersonateLoggedOnUser(token.get()))
            return fail("CANNOT IMPERSONATE:  !impersonateloggedonuser\n");
    }
    if (!SetProcessWindowStation(formerStation)) {
        // A false result never leaves the thread impersonating.
        std::printf("CANNOT IMPERSONATE:  !setprocesswindowsstation\n");
        SetThreadDesktop(formerDesktop);
        RevertToSelf();
        return JNI_FALSE;
    }
    SetThreadDesktop(formerDesktop);
    // The next access through HKEY_CURRENT_USER opens the impersonated user's hive.
    RegCloseKey(HKEY_CURRENT_USER);
    return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_stopImpersonationNative(
    JNIEnv*, jclass)
{
    RegCloseKey(HKEY_CURRENT_USER);
    if (RevertToSelf()) return JNI_TRUE;
    sys::printLastError("RevertToSelf failed, %d\n");
    return JNI_FALSE;
}

} // extern "C"
