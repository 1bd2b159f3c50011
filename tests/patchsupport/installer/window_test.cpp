// The shutdown window of Win32Installer under Wine's null graphics driver: its class, the
// window itself and whose thread it is, its replacement and removal, failures logged through
// logMessage, and WM_ENDSESSION from the window's thread, another thread and another process.
// Every row that may set the shutdown flag runs in a fresh process (session_child.cpp): the flag
// is never cleared in a process's life.
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "holders/Holders.h"
#include "installer_support.h"
#include "jni/JniHandles.h"
#include "programs.h"

using namespace it;

namespace {

HWND windowOf(jint handle) { return jni::toHandle<HWND>(handle); }

bool inOstrela(const void* address)
{
    HMODULE module = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<const char*>(address), &module) &&
           module == ostrela();
}

// What the library asked of user32, through pass-through stand-ins that can be made to fail.
struct WindowCalls {
    int registrations = 0;
    WNDCLASSEXA windowClass = {};
    std::string className;
    DWORD failRegistration = 0;
    int creations = 0;
    std::string creation;
    DWORD failCreation = 0;
    std::map<DWORD, int> peeksByThread;
};
WindowCalls g_calls;
hold::CriticalSection g_peekLock;

ATOM WINAPI recordRegisterClassEx(const WNDCLASSEXA* windowClass)
{
    ++g_calls.registrations;
    g_calls.windowClass = *windowClass;
    g_calls.className = windowClass->lpszClassName ? windowClass->lpszClassName : "(null)";
    if (g_calls.failRegistration) {
        SetLastError(g_calls.failRegistration);
        return 0;
    }
    return RegisterClassExA(windowClass);
}

std::string num(long long v) { return std::to_string(v); }
std::string ptr(const void* p) { return p ? (p == GetModuleHandleA(nullptr) ? "program" : "other") : "null"; }

HWND WINAPI recordCreateWindowEx(DWORD exStyle, LPCSTR cls, LPCSTR title, DWORD style, int x, int y, int width,
                                 int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param)
{
    ++g_calls.creations;
    g_calls.creation = num(exStyle) + " " + (HIWORD(reinterpret_cast<UINT_PTR>(cls)) ? cls : "(atom)") + " " +
                       (title ? title : "(null)") + " " + num(style) + " " + num(x) + " " + num(y) + " " +
                       num(width) + " " + num(height) + " " + ptr(parent) + " " + ptr(menu) + " " + ptr(instance) +
                       " " + ptr(param);
    if (g_calls.failCreation) {
        SetLastError(g_calls.failCreation);
        return nullptr;
    }
    return CreateWindowExA(exStyle, cls, title, style, x, y, width, height, parent, menu, instance, param);
}

BOOL WINAPI countPeekMessage(LPMSG msg, HWND window, UINT first, UINT last, UINT remove)
{
    {
        hold::Lock lock(g_peekLock);
        ++g_calls.peeksByThread[GetCurrentThreadId()];
    }
    return PeekMessageA(msg, window, first, last, remove);
}

class WindowHooks {
public:
    WindowHooks()
        : register_(ostrela(), "user32.dll", "RegisterClassExA", reinterpret_cast<void*>(recordRegisterClassEx)),
          create_(ostrela(), "user32.dll", "CreateWindowExA", reinterpret_cast<void*>(recordCreateWindowEx)),
          peek_(ostrela(), "user32.dll", "PeekMessageA", reinterpret_cast<void*>(countPeekMessage))
    {
        hold::Lock lock(g_peekLock);
        g_calls = WindowCalls();
    }
    bool active() const { return register_.active() && create_.active() && peek_.active(); }
    int peeks(DWORD thread) const
    {
        hold::Lock lock(g_peekLock);
        auto it = g_calls.peeksByThread.find(thread);
        return it == g_calls.peeksByThread.end() ? 0 : it->second;
    }
private:
    tst::ImportHook register_, create_, peek_;
};

bool classRegistered()
{
    WNDCLASSEXA info = {};
    info.cbSize = sizeof info;
    return GetClassInfoExA(GetModuleHandleA(nullptr), "CORVANE_REBOOT_WINDOW", &info) != FALSE;
}

std::string windowText(HWND window, int (WINAPI* get)(HWND, LPSTR, int))
{
    char text[256] = "";
    get(window, text, sizeof text);
    return text;
}

const char kCreation[] = "0 CORVANE_REBOOT_WINDOW Corvane Reboot 536870912 -2147483648 0 -2147483648 0 null null program null";

} // namespace

TEST(window_and_class_as_made_replaced_and_removed)
{
    WindowHooks hooks;
    REQUIRE(hooks.active());
    REQUIRE(!classRegistered());
    HWND first = windowOf(nativeInit());
    REQUIRE(first != nullptr);
    CHECK_EQ(g_calls.registrations, 1);
    const WNDCLASSEXA& wc = g_calls.windowClass;
    CHECK_EQ(wc.cbSize, 48u);
    CHECK_EQ(wc.style, 0u);
    CHECK(inOstrela(reinterpret_cast<const void*>(wc.lpfnWndProc)));
    CHECK_EQ(wc.cbClsExtra, 0);
    CHECK_EQ(wc.cbWndExtra, 0);
    CHECK(wc.hInstance == GetModuleHandleA(nullptr));   // the program's, not the library's
    CHECK(wc.hIcon == nullptr && wc.hCursor == nullptr && wc.hbrBackground == nullptr && wc.hIconSm == nullptr);
    CHECK(wc.lpszMenuName == nullptr);
    CHECK_EQ(g_calls.className, std::string("CORVANE_REBOOT_WINDOW"));
    CHECK_EQ(g_calls.creation, std::string(kCreation));   // WS_MINIMIZE only, CW_USEDEFAULT x and width

    CHECK(IsWindow(first));
    CHECK(!IsWindowVisible(first));
    CHECK(GetParent(first) == nullptr);
    CHECK_EQ(GetWindowThreadProcessId(first, nullptr), GetCurrentThreadId());
    CHECK_EQ(windowText(first, GetClassNameA), std::string("CORVANE_REBOOT_WINDOW"));
    CHECK_EQ(windowText(first, GetWindowTextA), std::string("Corvane Reboot"));
    // Other messages get the default answers; none of them is the end of the session.
    CHECK_EQ(SendMessageA(first, WM_QUERYENDSESSION, 0, 0), TRUE);
    CHECK(!nativeShuttingDown());
    // What waits for the window is dispatched, and a quit request (which the window filter
    // lets through) stays for the thread's own loop.
    CHECK(PostMessageA(first, WM_NULL, 0, 0));
    PostQuitMessage(7);
    CHECK(!nativeShuttingDown());
    MSG msg = {};
    CHECK(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    CHECK_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    CHECK_EQ(msg.wParam, static_cast<WPARAM>(7));
    CHECK(!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

    // A second call replaces the window; the class stays registered once.
    HWND second = windowOf(nativeInit());
    REQUIRE(second != nullptr);
    CHECK(!IsWindow(first));
    CHECK(IsWindow(second));
    CHECK_EQ(g_calls.registrations, 1);
    CHECK_EQ(g_calls.creations, 2);

    // Clean-up removes the window and the class; a second one finds no class.
    CHECK(nativeCleanup());
    CHECK(!IsWindow(second));
    CHECK(!classRegistered());
    CHECK(!nativeCleanup());

    // Afterwards the class is registered again.
    HWND third = windowOf(nativeInit());
    REQUIRE(third != nullptr);
    CHECK_EQ(g_calls.registrations, 2);
    CHECK(classRegistered());
    CHECK(nativeCleanup());
    CHECK(texts(takeLog()).empty());
}

TEST(failed_registration_is_logged_and_tried_again)
{
    WindowHooks hooks;
    REQUIRE(hooks.active());
    g_calls.failRegistration = ERROR_NOT_ENOUGH_MEMORY;
    CHECK_EQ(nativeInit(), 0);
    CHECK_EQ(joinLines(texts(takeLog())), std::string("Native Win32: RegisterClassEx failed: 8\n"));
    CHECK_EQ(g_calls.creations, 0);
    // Without logMessage: no line and no error left for Java. With one that throws: its
    // exception stays pending.
    CHECK_EQ(nativeInit(kWithoutLog), 0);
    CHECK(!tjvm::exceptionPending());
    resetThrowingLogCalls();
    CHECK_EQ(nativeInit(kThrowingLog), 0);
    CHECK_EQ(throwingLogCalls(), 1);
    tjvm::Thrown thrown = tjvm::takeException();
    CHECK(thrown.is("java/lang/IllegalStateException"));
    CHECK(texts(takeLog()).empty());
    CHECK_EQ(g_calls.registrations, 3);

    // The class was never marked registered: the next call registers it.
    g_calls.failRegistration = 0;
    HWND window = windowOf(nativeInit());
    CHECK(window != nullptr);
    CHECK_EQ(g_calls.registrations, 4);
    CHECK(classRegistered());
    CHECK(nativeCleanup());
    CHECK(texts(takeLog()).empty());
}

TEST(failed_creation_is_logged_and_leaves_no_window)
{
    WindowHooks hooks;
    REQUIRE(hooks.active());
    HWND first = windowOf(nativeInit());
    REQUIRE(first != nullptr);
    g_calls.failCreation = ERROR_NOT_ENOUGH_MEMORY;
    CHECK_EQ(nativeInit(), 0);
    CHECK(!IsWindow(first));   // the old window went first
    CHECK_EQ(joinLines(texts(takeLog())), std::string("Native Win32: CreateWindow failed: 8\n"));
    CHECK_EQ(g_calls.registrations, 1);
    CHECK(classRegistered());
    g_calls.failCreation = 0;
    CHECK(nativeCleanup());
    CHECK(!classRegistered());
}

TEST(window_belongs_to_the_thread_that_made_it)
{
    WindowHooks hooks;
    REQUIRE(hooks.active());
    Event made, done;
    HWND window = nullptr;
    bool ownerSaw = false, cleaned = false;
    Thread owner([&] {
        window = windowOf(nativeInit());
        made.set();
        // The window's thread keeps it serviced, as the Java side must, until told to stop.
        do {
            if (nativeShuttingDown()) ownerSaw = true;
        } while (WaitForSingleObject(done.get(), 5) == WAIT_TIMEOUT);
        cleaned = nativeCleanup();
    });
    REQUIRE_EQ(WaitForSingleObject(made.get(), 10000), WAIT_OBJECT_0);
    REQUIRE(window != nullptr);
    CHECK_EQ(GetWindowThreadProcessId(window, nullptr), owner.id());
    // On any other thread only the flag is read.
    CHECK(!nativeShuttingDown());
    CHECK_EQ(hooks.peeks(GetCurrentThreadId()), 0);
    done.set();
    CHECK(owner.join(10000));
    CHECK(hooks.peeks(owner.id()) > 0);
    CHECK(!ownerSaw);
    CHECK(cleaned);
    CHECK(!IsWindow(window));
}

namespace {

struct SessionRun {
    DWORD exitCode;
    std::string report;
};

SessionRun runSessionChild(const char* sender, const char* rows)
{
    SetEnvironmentVariableA("SESSION_SENDER", sender);
    SetEnvironmentVariableA("SESSION_ROWS", rows);
    SessionRun run;
    run.exitCode = tst::runProgram(L"\"" + tst::binPath(L"patchsupport.installer_session_child.exe") + L"\"", L"", 120000,
                                   &run.report);
    SetEnvironmentVariableA("SESSION_SENDER", nullptr);
    SetEnvironmentVariableA("SESSION_ROWS", nullptr);
    // Wine's own lines on standard error are not the child's.
    std::string kept;
    size_t start = 0;
    while (start < run.report.size()) {
        size_t end = run.report.find('\n', start);
        std::string line = run.report.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.compare(0, 5, "wine:") != 0) kept += line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    run.report = kept;
    return run;
}

} // namespace

TEST(end_session_sets_the_flag_for_a_shutdown_or_restart_only)
{
    // wParam 0: the end was cancelled; ENDSESSION_LOGOFF (80000000): a user logs off, also when
    // critical (40000000). Each sequence ends the session for real once, and the flag stays.
    struct Sequence { const char* rows; const char* report; };
    const Sequence sequences[] = {
        {"0:0 0:80000000 1:80000000 1:c0000000 1:0 0:0 1:80000000",
         "sent:0 sent:0 sent:0 sent:0 sent:1 sent:1 sent:1 later:1 other-thread:1"},
        {"0:40000000 1:40000000 0:0", "sent:0 sent:1 sent:1 later:1 other-thread:1"},
    };
    // A send from another thread or process arrives only while the window's thread retrieves
    // messages: there it polls nativeShuttingDown, which dispatches them.
    for (const char* sender : {"window thread", "other thread", "other process"}) {
        for (const Sequence& s : sequences) {
            SCOPED_INFO(std::string(sender) + ": " + s.rows);
            SessionRun run = runSessionChild(sender, s.rows);
            CHECK_EQ(run.exitCode, 0u);
            CHECK_EQ(run.report, std::string(s.report));
        }
    }
}
