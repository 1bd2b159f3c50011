// Fixture program: sends WM_ENDSESSION to the shutdown window of another process, found by its
// class name, as Windows does at the end of a session.
//   patch_end_session_sender <pid> <wParam hex> <lParam hex>
// Exit code: 0 delivered (the window answered 0), 1460 the send timed out, 2 no such window,
// 3 another answer, 87 bad arguments.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 4) return ERROR_INVALID_PARAMETER;
    DWORD pid = std::strtoul(argv[1], nullptr, 10);
    WPARAM wParam = std::strtoul(argv[2], nullptr, 16);
    LPARAM lParam = static_cast<LPARAM>(std::strtoul(argv[3], nullptr, 16));
    HWND window = nullptr;
    for (;;) {
        window = FindWindowExA(nullptr, window, "CORVANE_REBOOT_WINDOW", nullptr);
        if (!window) return 2;
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == pid) break;
    }
    DWORD_PTR answer = 1;
    if (!SendMessageTimeoutA(window, WM_ENDSESSION, wParam, lParam, SMTO_NORMAL, 15000, &answer)) {
        DWORD error = GetLastError();
        return error ? static_cast<int>(error) : ERROR_TIMEOUT;
    }
    return answer == 0 ? 0 : 3;
}
