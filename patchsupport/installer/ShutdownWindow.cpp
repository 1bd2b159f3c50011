// Win32Installer: the hidden window that learns of the system's end, and its class.
//
// The window belongs to the thread that called nativeInit. Windows hands it WM_ENDSESSION
// only while that thread retrieves messages, and this library has no message loop of its own,
// so nativeShuttingDown dispatches what waits for the window when it runs on that thread.
#include <windows.h>

#include "com_corvane_apps_patch_service_installer_Win32Installer.h"
#include "installer/InstallerLog.h"
#include "jni/JniHandles.h"

namespace {

constexpr char kClassName[] = "CORVANE_REBOOT_WINDOW";
constexpr char kWindowTitle[] = "Corvane Reboot";

// One copy per process. Set by the window procedure on the window's thread, read on any thread;
// once set it stays set for the life of the process.
LONG g_shuttingDown = 0;
// The class and the window: not locked, the Java side calls nativeInit and nativeCleanup in turn.
bool g_windowClassRegistered = false;
HWND g_rebootWindow = nullptr;

LRESULT CALLBACK rebootWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_ENDSESSION) {
        // Windows really ends (not cancelled), and for a shutdown or restart, not a logoff.
        if (wParam != 0 && (static_cast<DWORD>(lParam) & ENDSESSION_LOGOFF) == 0)
            InterlockedExchange(&g_shuttingDown, 1);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// The class is registered with the program's instance, not this library's.
HINSTANCE programInstance() { return GetModuleHandleA(nullptr); }

void destroyRebootWindow()
{
    if (!g_rebootWindow) return;
    DestroyWindow(g_rebootWindow);
    g_rebootWindow = nullptr;
}

// Dispatches the messages that wait for the window, when the caller is the window's thread
// (sent ones from other threads and processes are delivered inside PeekMessageA).
void dispatchWaitingMessages()
{
    HWND window = g_rebootWindow;
    if (!window || GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) return;
    MSG msg;
    while (PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // The window filter lets the thread's quit request through: it belongs to the
            // thread's own loop, so it goes back.
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        DispatchMessageA(&msg);
    }
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_corvane_apps_patch_service_installer_Win32Installer_nativeInit(JNIEnv* env, jclass cls)
{
    if (!g_windowClassRegistered) {
        WNDCLASSEXA windowClass = {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = rebootWindowProc;
        windowClass.hInstance = programInstance();
        windowClass.lpszClassName = kClassName;
        if (!RegisterClassExA(&windowClass)) {
            DWORD error = GetLastError();
            installer::callLogMessageFormatted(env, cls, "Native Win32: RegisterClassEx failed: %d", static_cast<int>(error));
            return 0;
        }
        g_windowClassRegistered = true;
    }
    destroyRebootWindow();
    // WS_MINIMIZE alone: never visible.
    g_rebootWindow = CreateWindowExA(0, kClassName, kWindowTitle, WS_MINIMIZE, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                   nullptr, nullptr, programInstance(), nullptr);
    if (!g_rebootWindow) {
        DWORD error = GetLastError();
        installer::callLogMessageFormatted(env, cls, "Native Win32: CreateWindow failed: %d", static_cast<int>(error));
    }
    return jni::toJint(g_rebootWindow);
}

JNIEXPORT jboolean JNICALL Java_com_corvane_apps_patch_service_installer_Win32Installer_nativeShuttingDown(JNIEnv*, jclass)
{
    dispatchWaitingMessages();
    return InterlockedCompareExchange(&g_shuttingDown, 0, 0) != 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_apps_patch_service_installer_Win32Installer_nativeCleanup(JNIEnv*, jclass)
{
    destroyRebootWindow();
    if (!UnregisterClassA(kClassName, programInstance())) return JNI_FALSE;
    g_windowClassRegistered = false;   // a later nativeInit registers it again
    return JNI_TRUE;
}

} // extern "C"
