// Windowed child for the process tests. Each argument makes one top-level window:
//   top:NAME:answer    unowned; WM_CLOSE closes it (answer 0)
//   top:NAME:refuse    unowned; WM_CLOSE answered 1, the window stays
//   owned:NAME:refuse  owned by the last unowned window; WM_CLOSE answered 1
//   hang               after "ready", stop retrieving messages for 20 s
// Reports on standard output: "ready", then "close NAME" and "destroy NAME" as the messages
// arrive. Ends (code 3) when WM_DESTROY has reached every unowned window, or after 15 s (99).
#include <windows.h>
#include <cstring>
#include <string>

static int g_unownedAlive = 0;

static void report(const std::string& line)
{
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

struct WindowInfo {
    std::string name;
    bool refuse;
    bool owned;
};

static LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* info = reinterpret_cast<WindowInfo*>(GetWindowLongPtrA(w, GWLP_USERDATA));
    if (info && msg == WM_CLOSE) {
        report("close " + info->name);
        if (info->refuse) return 1;
    }
    if (info && msg == WM_DESTROY) {
        report("destroy " + info->name);
        if (!info->owned && --g_unownedAlive == 0) PostQuitMessage(3);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = "ProcessTestWindow";
    RegisterClassA(&wc);

    bool hang = false;
    HWND lastUnowned = nullptr;
    for (int i = 1; i < __argc; ++i) {
        std::string arg = __argv[i];
        if (arg == "hang") { hang = true; continue; }
        size_t a = arg.find(':'), b = arg.rfind(':');
        if (a == std::string::npos || a == b) continue;
        auto* info = new WindowInfo{arg.substr(a + 1, b - a - 1), arg.substr(b + 1) == "refuse",
                                    arg.compare(0, a, "owned") == 0};
        HWND w = CreateWindowExA(0, wc.lpszClassName, info->name.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                 info->owned ? lastUnowned : nullptr, nullptr, instance, nullptr);
        if (!w) { report("create failed " + std::to_string(GetLastError())); return 2; }
        SetWindowLongPtrA(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(info));
        if (!info->owned) { lastUnowned = w; ++g_unownedAlive; }
    }
    SetTimer(nullptr, 0, 15000, nullptr);
    report("ready");
    if (hang) Sleep(20000);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == nullptr) return 99;
        DispatchMessageA(&msg);
    }
    return static_cast<int>(msg.wParam);
}
