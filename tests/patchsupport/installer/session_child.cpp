// Helper program of patchsupport.installer.window: each run is a fresh process, whose
// shutdown flag starts clear. It creates the shutdown window on its main thread, delivers the
// WM_ENDSESSION rows of SESSION_ROWS ("wParam:lParam" in hex, separated by spaces) from the
// sender SESSION_SENDER ("window thread", "other thread" or "other process"), and writes to
// standard error, per row, how the send ended and what nativeShuttingDown said afterwards, then
// the flag on later calls and on another thread: "sent:0 sent:1 later:1 other-thread:1".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

#include "check.h"
#include "installer_support.h"
#include "programs.h"

using namespace it;

namespace {

// While a send waits for the window's thread, that thread calls nativeShuttingDown, as the
// Java side polls it; the library dispatches what waits there.
void pollWhile(const std::function<bool()>& waiting)
{
    DWORD start = GetTickCount();
    while (waiting() && GetTickCount() - start < 30000) {
        nativeShuttingDown();
        Sleep(2);
    }
}

std::string outcome(DWORD code) { return code == 0 ? "sent" : "error " + std::to_string(code); }

std::string hexText(unsigned long v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%lx", v);
    return text;
}

std::string deliver(const std::string& sender, HWND window, WPARAM wParam, LPARAM lParam)
{
    if (sender == "window thread") {
        LRESULT answer = SendMessageA(window, WM_ENDSESSION, wParam, lParam);
        return answer == 0 ? "sent" : "answer " + std::to_string(answer);
    }
    if (sender == "other thread") {
        DWORD code = 0;
        Thread t([&] {
            DWORD_PTR answer = 1;
            if (!SendMessageTimeoutA(window, WM_ENDSESSION, wParam, lParam, SMTO_NORMAL, 15000, &answer))
                code = GetLastError() ? GetLastError() : ERROR_TIMEOUT;
            else if (answer != 0)
                code = 3;
        });
        pollWhile([&] { return t.running(); });
        return t.join(0) ? outcome(code) : "still waiting";
    }
    if (sender == "other process") {
        Program p(quoted(tst::binPath("patch_end_session_sender.exe")) + " " + std::to_string(GetCurrentProcessId()) +
                  " " + hexText(wParam) + " " + hexText(static_cast<unsigned long>(lParam)));
        if (!p.started()) return "not started";
        pollWhile([&] { return p.running(); });
        return outcome(p.exitCode(0));
    }
    return "unknown sender " + sender;
}

} // namespace

TEST(deliver_end_session_rows)
{
    const char* sender = std::getenv("SESSION_SENDER");
    const char* rows = std::getenv("SESSION_ROWS");
    REQUIRE(sender != nullptr);
    REQUIRE(rows != nullptr);
    HWND window = reinterpret_cast<HWND>(static_cast<UINT_PTR>(static_cast<UINT>(nativeInit())));
    REQUIRE(window != nullptr);
    CHECK(!nativeShuttingDown());

    std::string report;
    std::istringstream in(rows);
    std::string row;
    while (in >> row) {
        size_t colon = row.find(':');
        REQUIRE(colon != std::string::npos);
        WPARAM wParam = std::strtoul(row.substr(0, colon).c_str(), nullptr, 16);
        LPARAM lParam = static_cast<LPARAM>(std::strtoul(row.substr(colon + 1).c_str(), nullptr, 16));
        std::string sent = deliver(sender, window, wParam, lParam);
        report += sent + ":" + (nativeShuttingDown() ? "1" : "0") + " ";
    }
    bool later = nativeShuttingDown() && nativeShuttingDown();
    bool otherThread = false;
    {
        Thread t([&] { otherThread = nativeShuttingDown(); });
        CHECK(t.join(10000));
    }
    report += std::string("later:") + (later ? "1" : "0") + " other-thread:" + (otherThread ? "1" : "0");
    std::fprintf(stderr, "%s", report.c_str());
    CHECK(nativeCleanup());
    CHECK(texts(takeLog()).empty());
}
