// Moves and deletions deferred to the next system start. Runs only under restart_driver.py,
// in a prefix of its own: the "before_restart" cases schedule (and check that nothing has
// happened yet), the driver restarts the prefix, the "after_restart" cases check what the
// start carried out. Each pair shares a folder %TEMP%\files_restart\<pair>.
#include <windows.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FileControlCalls.h"
#include "FilesTest.h"
#include "check.h"

namespace {

using tst::exists;
using tst::readFile;
using tst::writeFile;

// Never schedule anything in a shared prefix.
void requireOwnPrefix()
{
    const char* mine = std::getenv("FILES_RESTART_PREFIX");
    REQUIRE(mine != nullptr && std::string(mine) == "1");
}

std::string pairFolder(const char* pair, bool fresh)
{
    std::string root = tst::tempFolderA() + "files_restart";
    CreateDirectoryA(root.c_str(), nullptr);
    if (fresh) return ftest::freshFolder(std::string("files_restart\\") + pair);
    return root + "\\" + pair + "\\";
}

std::string wininitPath()
{
    char dir[MAX_PATH];
    UINT n = GetWindowsDirectoryA(dir, MAX_PATH);
    return std::string(dir, n) + "\\WININIT.INI";
}

// The [Rename] lines of WININIT.INI, in order (duplicates kept).
std::vector<std::string> renameLines()
{
    std::vector<char> buffer(65536);
    DWORD n = GetPrivateProfileSectionA("Rename", buffer.data(), static_cast<DWORD>(buffer.size()),
                                        wininitPath().c_str());
    std::vector<std::string> lines;
    for (const char* p = buffer.data(); p < buffer.data() + n && *p; p += std::strlen(p) + 1) lines.push_back(p);
    return lines;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (auto& l : lines) out += l + "|";
    return out;
}

} // namespace

// --- The NT route: MoveFileExA with MOVEFILE_DELAY_UNTIL_REBOOT.

TEST(before_restart_nt_route_schedules_move_of_file_in_use)
{
    requireOwnPrefix();
    std::string dir = pairFolder("nt_move", true);
    REQUIRE(writeFile(dir + "source.txt", "new content"));
    REQUIRE(writeFile(dir + "target.txt", "old content"));
    ftest::FileControl files;
    {
        ftest::Holder holder(dir + "source.txt");
        REQUIRE(holder.held());
        CHECK_EQ(files.moveFile(dir + "source.txt", dir + "target.txt", -1), 1);
        CHECK_EQ(files.moveFile(dir + "source.txt", dir + "target.txt", 0), 2);
    }
    // Nothing happens before the next start.
    CHECK_EQ(readFile(dir + "source.txt"), std::string("new content"));
    CHECK_EQ(readFile(dir + "target.txt"), std::string("old content"));
}

TEST(after_restart_nt_route_move_replaced_target)
{
    requireOwnPrefix();
    std::string dir = pairFolder("nt_move", false);
    CHECK(!exists(dir + "source.txt"));
    CHECK_EQ(readFile(dir + "target.txt"), std::string("new content"));
}

TEST(before_restart_delete_is_only_scheduled)
{
    requireOwnPrefix();
    std::string dir = pairFolder("nt_delete", true);
    REQUIRE(writeFile(dir + "victim.txt", "doomed"));
    REQUIRE(writeFile(dir + "bystander.txt", "stays"));
    ftest::FileControl files;
    CHECK_EQ(files.deleteFile(dir + "victim.txt", 12345), 2);
    CHECK_EQ(readFile(dir + "victim.txt"), std::string("doomed"));
}

TEST(after_restart_delete_happened)
{
    requireOwnPrefix();
    std::string dir = pairFolder("nt_delete", false);
    CHECK(!exists(dir + "victim.txt"));
    CHECK_EQ(readFile(dir + "bystander.txt"), std::string("stays"));
}

// --- The Windows 9x route: the [Rename] section of WININIT.INI (Wine's wineboot reads it too).
// The failing write comes first: it needs WININIT.INI not to exist as a file yet.

TEST(before_restart_wininit_failed_write_is_not_scheduled)
{
    requireOwnPrefix();
    std::string dir = pairFolder("wininit_fail", true);
    REQUIRE(writeFile(dir + "source.txt", "source"));
    REQUIRE(writeFile(dir + "target.txt", "target"));
    REQUIRE(!exists(wininitPath()));
    // A folder in its place: the profile cannot be written.
    REQUIRE(CreateDirectoryA(wininitPath().c_str(), nullptr));
    ftest::FileControl files;
    {
        ftest::Holder holder(dir + "source.txt");
        REQUIRE(holder.held());
        CHECK_EQ(files.moveFile(dir + "source.txt", dir + "target.txt", 1), 1);
    }
    CHECK(RemoveDirectoryA(wininitPath().c_str()));
}

TEST(after_restart_wininit_failed_write_changed_nothing)
{
    requireOwnPrefix();
    std::string dir = pairFolder("wininit_fail", false);
    CHECK_EQ(readFile(dir + "source.txt"), std::string("source"));
    CHECK_EQ(readFile(dir + "target.txt"), std::string("target"));
}

TEST(before_restart_wininit_keeps_every_deferred_move)
{
    requireOwnPrefix();
    std::string dir = pairFolder("wininit_moves", true);
    REQUIRE(writeFile(dir + "one.new", "first source"));
    REQUIRE(writeFile(dir + "one.txt", "first target"));
    REQUIRE(writeFile(dir + "two.new", "second source"));
    REQUIRE(writeFile(dir + "two.txt", "second target"));
    std::vector<std::string> before = renameLines();
    ftest::FileControl files;
    {
        ftest::Holder first(dir + "one.new");
        ftest::Holder second(dir + "two.new");
        REQUIRE(first.held());
        REQUIRE(second.held());
        CHECK_EQ(files.moveFile(dir + "one.new", dir + "one.txt", 1), 2);
        CHECK_EQ(files.moveFile(dir + "two.new", dir + "two.txt", 5), 2);
    }
    // Both moves keep their entries: a NUL line deleting each target, a line moving each source.
    std::vector<std::string> expected = before;
    expected.push_back("NUL=" + dir + "one.txt");
    expected.push_back(dir + "one.txt=" + dir + "one.new");
    expected.push_back("NUL=" + dir + "two.txt");
    expected.push_back(dir + "two.txt=" + dir + "two.new");
    CHECK_EQ(joined(renameLines()), joined(expected));
    CHECK_EQ(readFile(dir + "one.txt"), std::string("first target"));
    CHECK_EQ(readFile(dir + "two.new"), std::string("second source"));
}

TEST(after_restart_wininit_moves_both_happened)
{
    requireOwnPrefix();
    std::string dir = pairFolder("wininit_moves", false);
    CHECK(!exists(dir + "one.new"));
    CHECK(!exists(dir + "two.new"));
    CHECK_EQ(readFile(dir + "one.txt"), std::string("first source"));
    CHECK_EQ(readFile(dir + "two.txt"), std::string("second source"));
}

TEST(before_restart_wininit_refuses_paths_that_change_a_line)
{
    requireOwnPrefix();
    std::string dir = pairFolder("wininit_refused", true);
    REQUIRE(writeFile(dir + "source.txt", "source"));
    REQUIRE(writeFile(dir + "so=urce.txt", "source with ="));
    std::vector<std::string> before = renameLines();
    ftest::FileControl files;
    ftest::Holder holder(dir + "source.txt");
    ftest::Holder holderOfOddName(dir + "so=urce.txt");
    REQUIRE(holder.held());
    REQUIRE(holderOfOddName.held());
    // Each move fails at once (the source is in use), and its line would mean something else.
    const std::string rows[][2] = {
        {dir + "source.txt", dir + "a=b.txt"},
        {dir + "source.txt", ";comment.txt"},
        {dir + "source.txt", "[Section].txt"},
        {dir + "source.txt", " " + dir + "x.txt"},
        {dir + "so=urce.txt", dir + "target.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_INFO(row[0] + " -> " + row[1]);
        CHECK_EQ(files.moveFile(row[0], row[1], 1), 1);
    }
    CHECK_EQ(joined(renameLines()), joined(before));
}

TEST(after_restart_wininit_refused_paths_changed_nothing)
{
    requireOwnPrefix();
    std::string dir = pairFolder("wininit_refused", false);
    CHECK_EQ(readFile(dir + "source.txt"), std::string("source"));
    CHECK_EQ(readFile(dir + "so=urce.txt"), std::string("source with ="));
    CHECK(!exists(dir + "a=b.txt"));
    CHECK(!exists(dir + "target.txt"));
}
