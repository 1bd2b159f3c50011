// Stands in for the interactive shell: makes a top-level window of a chosen class and title,
// optionally registers it as the desktop's shell window (SetShellWindow), sets the named
// "ready" event and keeps the window until the named "quit" event is set (at most 30 s).
//   shell_window.exe CLASS TITLE shell|plain READY_EVENT QUIT_EVENT
#include <windows.h>
#include <cstring>
#include "win32/OptionalFunction.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    if (__argc != 6) return 2;
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = instance;
    wc.lpszClassName = __argv[1];
    if (!RegisterClassA(&wc)) return 3;
    HWND w = CreateWindowExA(0, __argv[1], __argv[2], WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, instance, nullptr);
    if (!w) return 4;
    if (std::strcmp(__argv[3], "shell") == 0) {
        using SetShellWindowFn = BOOL (WINAPI*)(HWND);
        auto setShell = sys::optionalFunction<SetShellWindowFn>("user32.dll", "SetShellWindow");
        if (!setShell || !setShell(w)) return 5;
    }
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, __argv[4]);
    HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, __argv[5]);
    if (!ready || !quit) return 6;
    SetEvent(ready);
    DWORD until = GetTickCount() + 30000;
    for (;;) {
        DWORD left = until - GetTickCount();
        if (static_cast<int>(left) <= 0) return 7;
        DWORD r = MsgWaitForMultipleObjects(1, &quit, FALSE, left, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) break;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    DestroyWindow(w);
    return 0;
}
