// Immediate moves and the moves that are not deferred, in the shared prefix: nothing here
// schedules anything for the next start (restart_test.cpp does, in a prefix of its own).
#include <windows.h>
#include <memory>
#include <string>

#include "FileControlCalls.h"
#include "FilesTest.h"
#include "check.h"
#include "intercept.h"

namespace {

// WININIT.INI in the Windows directory is where Windows 9x keeps the renames for the next start. A
// test compares its contents before and after.
std::string wininitPath()
{
    char dir[MAX_PATH];
    UINT n = GetWindowsDirectoryA(dir, MAX_PATH);
    return std::string(dir, n) + "\\WININIT.INI";
}

// MoveFileExA as the library calls it: the immediate attempt fails with `immediateError`, a
// delayed one (MOVEFILE_DELAY_UNTIL_REBOOT) is only recorded, so nothing is ever scheduled here.
struct MoveCalls {
    DWORD immediateError = 0;
    bool delayedOk = true;
    std::string log;   // "<flags> <from> <to or (null)>\n" per call
};
MoveCalls g_moves;
BOOL WINAPI fakeMoveFileEx(LPCSTR from, LPCSTR to, DWORD flags)
{
    // The call is logged before its outcome is chosen, so the log gives the order of all attempts.
    // A null target is written as "(null)"; `from` has to be non-null.
    g_moves.log += std::to_string(flags) + " " + from + " " + (to ? to : "(null)") + "\n";
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        if (g_moves.delayedOk) return TRUE;
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The error is set right before returning, as the library's choice between giving up and
    // deferring depends on it.
    SetLastError(g_moves.immediateError);
    return FALSE;
}

} // namespace

TEST(move_replaces_an_existing_target_at_once)
{
    ftest::TempFolder dir(tst::uniqueName("files_move"));
    REQUIRE(tst::writeFile(dir / "source.txt", "new"));
    REQUIRE(tst::writeFile(dir / "target.txt", "old"));
    ftest::FileControl files;
    // A move that works at once gives 0 in each of these modes: the value matters once the
    // immediate attempt has failed.
    for (int mode : {-1, 0, 1}) {
        SCOPED_INFO("deferMode " + std::to_string(mode));
        CHECK_EQ(files.moveFile(dir / "source.txt", dir / "target.txt", mode), 0);
        CHECK(!tst::exists(dir / "source.txt"));
        CHECK_EQ(tst::readFile(dir / "target.txt"), std::string("new"));
        // Each pass uses up the source. The one written by the last pass serves the move to a new
        // name below.
        REQUIRE(tst::writeFile(dir / "source.txt", "new"));
    }
    CHECK_EQ(files.moveFile(dir / "source.txt", dir / "fresh name.txt", 0), 0);
    CHECK_EQ(tst::readFile(dir / "fresh name.txt"), std::string("new"));
}

TEST(moves_that_fail_otherwise_are_not_deferred)
{
    ftest::TempFolder dir(tst::uniqueName("files_move_fail"));
    REQUIRE(tst::writeFile(dir / "source.txt", "source"));
    REQUIRE(tst::writeFile(dir / "held.txt", "held"));
    REQUIRE(tst::writeFile(dir / "target.txt", "target"));
    std::string wininitBefore = tst::readFile(wininitPath());
    ftest::FileControl files;
    // Held through a pointer so that it can be released before held.txt is read back.
    auto holder = std::make_unique<ftest::Holder>(dir / "held.txt");
    REQUIRE(holder->held());
    struct Row { std::string from, to; int mode; const char* why; };
    // The modes 0 and 1 would allow a deferral, but a missing file or folder is not one in use, so
    // the move just fails with 1. The held file fails the same way, since the negative modes, -7
    // as well as -1, ask for no deferral.
    const Row rows[] = {
        {dir / "missing.txt", dir / "target.txt", -1, "no such file (2)"},
        {dir / "missing.txt", dir / "target.txt", 0, "no such file (2)"},
        {dir / "missing.txt", dir / "target.txt", 1, "no such file (2)"},
        {dir / "source.txt", dir / "no folder\\target.txt", 0, "no such folder (3)"},
        {dir / "source.txt", dir / "no folder\\target.txt", 1, "no such folder (3)"},
        {dir / "held.txt", dir / "target.txt", -1, "in use, no deferral asked"},
        {dir / "held.txt", dir / "target.txt", -7, "in use, no deferral asked"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(std::string(row.why) + ", deferMode " + std::to_string(row.mode));
        CHECK_EQ(files.moveFile(row.from, row.to, row.mode), 1);
    }
    holder.reset();
    CHECK_EQ(tst::readFile(dir / "source.txt"), std::string("source"));
    CHECK_EQ(tst::readFile(dir / "held.txt"), std::string("held"));
    CHECK_EQ(tst::readFile(dir / "target.txt"), std::string("target"));
    // An unchanged file shows that no failed move was scheduled by that route.
    CHECK_EQ(tst::readFile(wininitPath()), wininitBefore);
}

// Only the codes of a file in use (and Windows 9x's missing MoveFileExA) lead to the delayed
// call, with the same paths and MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING.
TEST(only_in_use_codes_are_deferred_through_the_delayed_move)
{
    ftest::FileControl files;
    tst::ImportHook move(files.module(), "kernel32.dll", "MoveFileExA", reinterpret_cast<void*>(fakeMoveFileEx));
    REQUIRE(move.active());
    // The leading number is the flags: 1 is MOVEFILE_REPLACE_EXISTING alone, 5 adds
    // MOVEFILE_DELAY_UNTIL_REBOOT (4). The value 2, MOVEFILE_COPY_ALLOWED, is in neither, so a
    // folder cannot move to another volume; the last row expects ERROR_NOT_SAME_DEVICE to end in a
    // failure without deferral.
    const std::string immediate = "1 C:\\from.txt C:\\to.txt\n";
    const std::string delayed = "5 C:\\from.txt C:\\to.txt\n";
    struct Row { DWORD error; int mode; bool delayedOk; int result; std::string calls; };
    // Result 2 means deferred, 1 failed. A log of two lines shows that the delayed call followed
    // the immediate one; a single line shows that it was not tried.
    const Row rows[] = {
        {ERROR_ACCESS_DENIED, 0, true, 2, immediate + delayed},
        {ERROR_SHARING_VIOLATION, 0, true, 2, immediate + delayed},
        {ERROR_LOCK_VIOLATION, 0, true, 2, immediate + delayed},
        {ERROR_CALL_NOT_IMPLEMENTED, 0, true, 2, immediate + delayed},
        {ERROR_SHARING_VIOLATION, 0, false, 1, immediate + delayed},   // the delayed move refused
        {ERROR_ACCESS_DENIED, -1, true, 1, immediate},
        {ERROR_LOCK_VIOLATION, -1, true, 1, immediate},
        {ERROR_CALL_NOT_IMPLEMENTED, -1, true, 1, immediate},
        {ERROR_FILE_NOT_FOUND, 0, true, 1, immediate},
        {ERROR_PATH_NOT_FOUND, 0, true, 1, immediate},
        {ERROR_ALREADY_EXISTS, 0, true, 1, immediate},
        {ERROR_INVALID_PARAMETER, 0, true, 1, immediate},
        {ERROR_NOT_SAME_DEVICE, 0, true, 1, immediate},
    };
    for (const Row& row : rows) {
        SCOPED_INFO("error " + std::to_string(row.error) + ", deferMode " + std::to_string(row.mode));
        // A new object also clears the log, which would otherwise grow from row to row.
        g_moves = MoveCalls();
        g_moves.immediateError = row.error;
        g_moves.delayedOk = row.delayedOk;
        CHECK_EQ(files.moveFile("C:\\from.txt", "C:\\to.txt", row.mode), row.result);
        CHECK_EQ(g_moves.log, row.calls);
    }
}

// A deletion is only ever the delayed call without a target; where that fails (Windows 9x has
// no MoveFileExA), nothing is done.
TEST(delete_is_the_delayed_move_to_nothing)
{
    ftest::FileControl files;
    tst::ImportHook move(files.module(), "kernel32.dll", "MoveFileExA", reinterpret_cast<void*>(fakeMoveFileEx));
    REQUIRE(move.active());
    for (bool ok : {true, false}) {
        SCOPED_INFO(ok ? "scheduled" : "refused");
        g_moves = MoveCalls();
        g_moves.delayedOk = ok;
        CHECK_EQ(files.deleteFile("C:\\victim.txt", 7), ok ? 2 : 1);
        // Flag 4 alone and a single line: no attempt to delete at once comes before it, and the
        // mode 7 does not show up in the flags.
        CHECK_EQ(g_moves.log, std::string("4 C:\\victim.txt (null)\n"));
    }
}

// Java passes no null strings; should one come, every export gives its failure value.
TEST(null_java_strings_give_the_failure_values)
{
    ftest::FileControl files;
    // An existing file for the other argument, so that it is the null that makes the call fail.
    std::string here = tst::binPath("hvx6283e.dll");
    CHECK_EQ(files.getFlags(nullptr), -1);
    CHECK(!files.setFlags(nullptr, 0));
    CHECK_EQ(files.getCreated(nullptr), -1);
    CHECK_EQ(files.getLastAccessed(nullptr), -1);
    CHECK_EQ(files.getLastModified(nullptr), -1);
    CHECK(!files.setCreated(nullptr, 1));
    CHECK(!files.setLastAccessed(nullptr, 1));
    CHECK(!files.setLastModified(nullptr, 1));
    CHECK_EQ(files.deleteFile(nullptr), 1);
    CHECK_EQ(files.moveFile(nullptr, here, 0), 1);
    // For MoveFileExA a null target with the delay flag means deletion at the next start, so a
    // null that got through here could schedule the loss of the source file.
    CHECK_EQ(files.moveFile(here, nullptr, 1), 1);
    CHECK(files.getFullPathName(nullptr) == std::nullopt);
    CHECK(files.getShortPathName(nullptr) == std::nullopt);
    CHECK_EQ(files.getVersion(nullptr), -1);
    CHECK(files.getFileProperty(nullptr, "FileVersion") == std::nullopt);
    CHECK(files.getFileProperty(here, nullptr) == std::nullopt);
    CHECK_EQ(files.getFreeSpace(nullptr), -1);
    // Here true is the failure value, the same answer that a file which cannot be opened gets.
    CHECK(files.isLocked(nullptr));
    CHECK_EQ(files.getDriveType(nullptr), 5);
    CHECK(!files.supportsFileCompression(nullptr));
    CHECK(tst::exists(here));
}
