// FontFileObject.addFontNative with a real TrueType font (DejaVu Sans, copied into the case's
// folder), a file that is no font and one that is missing. A window of the test thread counts
// the WM_FONTCHANGE broadcasts (it gets them at once: the broadcast comes from its own thread).
#include <windows.h>

#include <string>

#include "FilesTest.h"
#include "Shell.h"
#include "check.h"
#include "programs.h"

namespace {

int g_fontChanges = 0;

LRESULT CALLBACK countFontChanges(HWND window, UINT message, WPARAM wp, LPARAM lp)
{
    if (message == WM_FONTCHANGE) ++g_fontChanges;
    return DefWindowProcA(window, message, wp, lp);
}

// A top-level window of the test thread for one case.
class FontWatcher {
public:
    FontWatcher()
    {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = countFontChanges;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "ShellTestFontWatcher";
        RegisterClassA(&wc);
        window_ = CreateWindowExA(0, wc.lpszClassName, "fonts", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                  nullptr, wc.hInstance, nullptr);
        REQUIRE(window_);
        g_fontChanges = 0;
    }
    ~FontWatcher() { DestroyWindow(window_); }
    FontWatcher(const FontWatcher&) = delete;
    FontWatcher& operator=(const FontWatcher&) = delete;
private:
    HWND window_ = nullptr;
};

stest::Call addFont(const char* file)
{
    return stest::call(stest::newObject(stest::kFontFile), "addFontNative", "(Ljava/lang/String;)Z", {file});
}

// A copy of the build's DejaVu Sans in the case's folder.
std::string fontCopy(const ftest::TempFolder& folder)
{
    std::string copy = folder / "DejaVuSans.ttf";
    REQUIRE(CopyFileA(tst::binPath("shell_fonts\\DejaVuSans.ttf").c_str(), copy.c_str(), FALSE));
    return copy;
}

// Runs the fixture whose window stops handling messages, for the life of the holder.
class HungWindow {
public:
    HungWindow()
    {
        std::string name = tst::uniqueName("shell_hung");
        ready_ = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        REQUIRE(ready_);
        std::string command = "\"" + tst::binPath("shell_hung_window.exe") + "\" " + name;
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        REQUIRE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info_));
        HANDLE waits[] = {ready_, info_.hProcess};
        REQUIRE_EQ(WaitForMultipleObjects(2, waits, FALSE, 20000), WAIT_OBJECT_0);
    }
    ~HungWindow()
    {
        if (info_.hProcess) {
            TerminateProcess(info_.hProcess, 0);
            WaitForSingleObject(info_.hProcess, 10000);
            CloseHandle(info_.hProcess);
            CloseHandle(info_.hThread);
        }
        if (ready_) CloseHandle(ready_);
    }
    HungWindow(const HungWindow&) = delete;
    HungWindow& operator=(const HungWindow&) = delete;
private:
    HANDLE ready_ = nullptr;
    PROCESS_INFORMATION info_ = {};
};

} // namespace

// A font file adds its font and the windows hear of it once; anything else adds nothing and
// sends nothing.
TEST(fonts_added_and_broadcast)
{
    ftest::TempFolder folder(tst::uniqueName("fonts"));
    FontWatcher watcher;
    std::string text = folder / "readme.ttf";
    REQUIRE(tst::writeFile(text, "This is no font."));
    struct Row { const char* what; std::string file; bool null; bool added; };
    const Row rows[] = {
        {"a TrueType font", fontCopy(folder), false, true},
        {"a text file", text, false, false},
        {"a missing file", folder / "missing.ttf", false, false},
        {"a null name", "", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        g_fontChanges = 0;
        stest::Call c = addFont(row.null ? nullptr : row.file.c_str());
        CHECK_EQ(c.result.z, row.added ? JNI_TRUE : JNI_FALSE);
        CHECK_EQ(c.out, std::string());
        CHECK_EQ(g_fontChanges, row.added ? 1 : 0);
    }
}

// A window that stopped handling messages holds the broadcast up for a while, not for ever.
TEST(a_hung_window_does_not_hold_the_broadcast)
{
    ftest::TempFolder folder(tst::uniqueName("fonts"));
    std::string font = fontCopy(folder);
    FontWatcher watcher;
    HungWindow hung;
    stest::Call c = addFont(font.c_str());
    CHECK_EQ(c.result.z, JNI_TRUE);
    CHECK_EQ(g_fontChanges, 1);
}
