// Asking a process to close by its windows (WM_CLOSE to each unowned top-level window) and
// posting WM_DESTROY to its first window: the windowed child runs headless on Wine's null driver.
#include <windows.h>

#include <string>

#include "capture.h"
#include "check.h"
#include "process_support.h"

using namespace pt;

namespace {

// The windowed child, started redirected, once it has made its windows.
Started windowed(const std::string& args)
{
    Started s = start(windowChild(args));
    if (s.ok()) {
        std::string said = readUntil(s.out(), "ready\n");
        if (said != "ready\n") return Started();
    }
    return s;
}

} // namespace

TEST(stop_sends_close_to_unowned_windows_only)
{
    struct Row { const char* windows; bool result; const char* said; jint exit; };
    const Row rows[] = {
        {"top:a:answer", true, "close a\ndestroy a\n", 3},
        {"top:c:refuse", false, "close c\n", -1},                              // answered 1: still there
        {"top:a:answer owned:b:refuse", true, "close a\ndestroy b\ndestroy a\n", 3},  // b never asked
        {"top:a:answer top:c:refuse", false, "", -1},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.windows);
        Started s = windowed(row.windows);
        REQUIRE(s.ok());
        CHECK_EQ(stopProcess(s.pid()), row.result);
        if (row.exit != -1) {
            CHECK_EQ(waitFor(s.process()), row.exit);
            CHECK_EQ(readToEnd(s.out()), std::string(row.said));
        } else {
            Sleep(100);
            CHECK_EQ(exitCode(s.process()), -1);
            std::string said = readUntil(s.out(), "close c\n");
            CHECK(said.find("close c\n") != std::string::npos);
            CHECK(said.find("close b") == std::string::npos);
        }
    }
}

TEST(stop_of_a_process_without_windows_sends_nothing)
{
    Event go;
    Started s = start(consoleChild("wait:" + go.name() + ":10000 exit:6"));
    REQUIRE(s.ok());
    CHECK(stopProcess(s.pid()));
    CHECK_EQ(exitCode(s.process()), -1);
    go.set();
    CHECK_EQ(waitFor(s.process()), 6);
    CHECK(stopProcess(s.pid()));   // ended: no windows either
}

TEST(stop_gives_up_on_a_hung_window)
{
    Started s = windowed("top:h:answer hang");
    REQUIRE(s.ok());
    DWORD began = GetTickCount();
    CHECK(!stopProcess(s.pid()));
    DWORD took = GetTickCount() - began;
    CHECK_GE(took, 4000u);    // the 5000 ms time-out, not an endless wait
    CHECK_LT(took, 10000u);
    CHECK(kill(s.process()));
}

TEST(destroy_posts_to_the_first_window_of_another_process)
{
    Started s = windowed("top:a:answer");
    REQUIRE(s.ok());
    bool result = true;
    // DestroyWindow refuses windows of other threads: ERROR_ACCESS_DENIED.
    CHECK_EQ(tst::captureStdout([&] { result = destroyProcess(s.pid()); }), std::string(" last error is: 5\n"));
    CHECK(!result);
    CHECK_EQ(waitFor(s.process()), 3);   // the posted WM_DESTROY reached it
    CHECK_EQ(readToEnd(s.out()), std::string("destroy a\n"));
}

TEST(destroy_without_windows_is_false_silently)
{
    Started s = start(consoleChild("sleep:3000"));
    REQUIRE(s.ok());
    bool result = true;
    CHECK_EQ(tst::captureStdout([&] { result = destroyProcess(s.pid()); }), std::string());
    CHECK(!result);
}

TEST(destroy_of_a_window_of_the_calling_thread_succeeds)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "ProcessTestOwnWindow";
    RegisterClassA(&wc);
    HWND mine = CreateWindowExA(0, wc.lpszClassName, "mine", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    REQUIRE(mine != nullptr);
    CHECK(destroyProcess(static_cast<jint>(GetCurrentProcessId())));
    CHECK(!IsWindow(mine));
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}
