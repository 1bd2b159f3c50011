/*
 * Starts a helper process that holds a path open and steers it through two named events: the
 * constructor returns once the helper signals ready, exits, or 20 seconds pass, and the destructor
 * signals quit and waits for the exit.
 */
#include "FilesTest.h"

#include "check.h"

namespace ftest {

Holder::Holder(const std::string& path)
{
    static int serial = 0;
    std::string base = tst::uniqueName("files_holder") + "_" + std::to_string(++serial);
    std::string readyName = base + "_ready", quitName = base + "_quit";
    ready_ = CreateEventA(nullptr, TRUE, FALSE, readyName.c_str());
    quit_ = CreateEventA(nullptr, TRUE, FALSE, quitName.c_str());
    if (!ready_ || !quit_) return;
    std::string command = "\"" + tst::binPath("files_holder.exe") + "\" \"" + path + "\" " + readyName + " " + quitName;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return;
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    HANDLE waits[] = {ready_, process_};
    // The process handle is in the wait so that a helper that exits early ends it at once; index 0
    // is the ready event.
    held_ = WaitForMultipleObjects(2, waits, FALSE, 20000) == WAIT_OBJECT_0;
}

Holder::~Holder()
{
    if (quit_) SetEvent(quit_);
    if (process_) {
        if (WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
        CloseHandle(process_);
    }
    if (ready_) CloseHandle(ready_);
    if (quit_) CloseHandle(quit_);
}

} // namespace ftest
