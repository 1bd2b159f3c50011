// Immediate moves and the moves that are not deferred, in the shared prefix: nothing here
// schedules anything for the next start (restart_test.cpp does, in a prefix of its own).
#include <windows.h>
#include <memory>
#include <string>

#include "FileControlCalls.h"
#include "FilesTest.h"
#include "check.h"

namespace {

std::string wininitPath()
{
    char dir[MAX_PATH];
    UINT n = GetWindowsDirectoryA(dir, MAX_PATH);
    return std::string(dir, n) + "\\WININIT.INI";
}

} // namespace

TEST(move_replaces_an_existing_target_at_once)
{
    ftest::TempFolder dir(tst::uniqueName("files_move"));
    REQUIRE(tst::writeFile(dir / "source.txt", "new"));
    REQUIRE(tst::writeFile(dir / "target.txt", "old"));
    ftest::FileControl files;
    for (int mode : {-1, 0, 1}) {
        SCOPED_INFO("deferMode " + std::to_string(mode));
        CHECK_EQ(files.moveFile(dir / "source.txt", dir / "target.txt", mode), 0);
        CHECK(!tst::exists(dir / "source.txt"));
        CHECK_EQ(tst::readFile(dir / "target.txt"), std::string("new"));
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
    auto holder = std::make_unique<ftest::Holder>(dir / "held.txt");
    REQUIRE(holder->held());
    struct Row { std::string from, to; int mode; const char* why; };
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
    CHECK_EQ(tst::readFile(wininitPath()), wininitBefore);
}

// Java passes no null strings; should one come, every export gives its failure value.
TEST(null_java_strings_give_the_failure_values)
{
    ftest::FileControl files;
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
    CHECK_EQ(files.moveFile(here, nullptr, 1), 1);
    CHECK(files.getFullPathName(nullptr) == std::nullopt);
    CHECK(files.getShortPathName(nullptr) == std::nullopt);
    CHECK_EQ(files.getVersion(nullptr), -1);
    CHECK(files.getFileProperty(nullptr, "FileVersion") == std::nullopt);
    CHECK(files.getFileProperty(here, nullptr) == std::nullopt);
    CHECK_EQ(files.getFreeSpace(nullptr), -1);
    CHECK(files.isLocked(nullptr));
    CHECK_EQ(files.getDriveType(nullptr), 5);
    CHECK(!files.supportsFileCompression(nullptr));
    CHECK(tst::exists(here));
}
