// The shared test helpers: folders of a test's own, small files, programs run for their exit
// code, registry keys of a test's own.
#include <windows.h>

#include <cwchar>
#include <string>

#include "check.h"
#include "programs.h"
#include "regkey.h"
#include "tempdir.h"

namespace {

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// A tree that a plain recursive delete leaves behind: read-only entries, and a path deeper
// than MAX_PATH (made through the \\?\ prefix; Wine's wide calls take such paths without it,
// so here only Windows would fail the deep part without the prefix).
void makeStubbornTree(const std::wstring& dir)
{
    REQUIRE(tst::writeFile(dir + L"\\plain.txt", "x"));
    REQUIRE(CreateDirectoryW((dir + L"\\ro").c_str(), nullptr));
    REQUIRE(tst::writeFile(dir + L"\\ro\\locked.txt", "y"));
    REQUIRE(SetFileAttributesW((dir + L"\\ro\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    REQUIRE(SetFileAttributesW((dir + L"\\ro").c_str(), FILE_ATTRIBUTE_READONLY));
    std::wstring deep = L"\\\\?\\" + dir;
    while (deep.size() < MAX_PATH + 40) {
        deep += L"\\" + std::wstring(50, L'd');
        REQUIRE(CreateDirectoryW(deep.c_str(), nullptr));
    }
    REQUIRE(tst::writeFile(deep + L"\\bottom.txt", "z"));
}

} // namespace

TEST(fresh_folders_replace_what_is_left_and_trees_go_whole)
{
    std::wstring dir = tst::tempFolder() + widen(tst::uniqueName("support"));
    REQUIRE(dir.compare(1, 2, L":\\") == 0);   // a full path: the deep part needs one
    CHECK(tst::tempFolder().back() == L'\\');
    CHECK(tst::tempFolderA().back() == '\\');
    REQUIRE(tst::freshFolder(dir));
    makeStubbornTree(dir);
    REQUIRE(tst::freshFolder(dir));   // over a leftover tree: emptied
    CHECK(tst::exists(dir));
    CHECK(!tst::exists(dir + L"\\plain.txt"));
    CHECK(!tst::exists(dir + L"\\ro"));
    makeStubbornTree(dir);
    SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_READONLY);
    tst::removeTree(dir + L"\\");     // a trailing backslash is the same folder
    CHECK(!tst::exists(dir));

    // The ANSI forms are the same calls.
    std::string ansi = tst::tempFolderA() + tst::uniqueName("support") + "_ansi";
    REQUIRE(tst::freshFolder(ansi));
    REQUIRE(tst::writeFile(ansi + "\\a.txt", "a"));
    CHECK_EQ(tst::readFile(widen(ansi) + L"\\a.txt"), std::string("a"));
    tst::removeTree(ansi);
    CHECK(!tst::exists(ansi));
    CHECK(!tst::freshFolder(dir + L"\\no such parent\\child"));
}

TEST(files_are_written_and_read_back_byte_for_byte)
{
    std::string dir = tst::tempFolderA() + tst::uniqueName("support");
    REQUIRE(tst::freshFolder(dir));
    const std::string bytes("line\r\n\0\xff end", 12);
    CHECK(tst::writeFile(dir + "\\f.bin", bytes));
    CHECK_EQ(tst::readFile(dir + "\\f.bin"), bytes);
    CHECK(tst::writeFile(dir + "\\f.bin", "short"));   // replaced, not overwritten in place
    CHECK_EQ(tst::readFile(dir + "\\f.bin"), std::string("short"));
    CHECK(tst::writeFile(dir + "\\empty", ""));
    CHECK_EQ(tst::readFile(dir + "\\empty"), std::string());
    CHECK_EQ(tst::readFile(dir + "\\missing"), std::string("<absent>"));
    CHECK(!tst::exists(dir + "\\missing"));
    CHECK(!tst::writeFile(dir + "\\no folder\\f.bin", "x"));
    // Readable while another handle writes it or may delete it.
    HANDLE open = CreateFileA((dir + "\\f.bin").c_str(), GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    REQUIRE(open != INVALID_HANDLE_VALUE);
    CHECK_EQ(tst::readFile(dir + "\\f.bin"), std::string("short"));
    CloseHandle(open);
    tst::removeTree(dir);
}

TEST(programs_give_their_full_exit_code)
{
    std::wstring dir = tst::tempFolder() + widen(tst::uniqueName("support"));
    REQUIRE(tst::freshFolder(dir));
    std::wstring child = L"\"" + tst::binPath(L"selftest.support_child.exe") + L"\"";
    CHECK(tst::exists(tst::binPath(std::string("selftest.support_child.exe"))));
    const struct { const wchar_t* code; DWORD expected; } rows[] = {
        {L"0", 0}, {L"3", 3}, {L"C0000135", 0xC0000135}, {L"FFFFFFFF", 0xFFFFFFFF},
    };
    for (const auto& row : rows) {
        SCOPED_INFO(std::string(row.code, row.code + std::wcslen(row.code)));
        CHECK_EQ(tst::runProgram(child + L" - " + row.code, dir), row.expected);
        std::string err = "unchanged";
        CHECK_EQ(tst::runProgram(child + L" said " + row.code, dir, 30000, &err), row.expected);
        // The working directory asked for, and exactly what the child wrote.
        std::string dirA(dir.begin(), dir.end());
        CHECK_EQ(err, dirA + "|said");
    }
    tst::removeTree(dir);
}

TEST(test_keys_start_empty_and_go_whole)
{
    std::string path;
    {
        HKEY left;
        REQUIRE_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, ("Software\\CorvaneTest\\" + tst::uniqueName("support") + "\\left").c_str(),
                                   0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &left, nullptr), 0L);
        RegCloseKey(left);
        tst::TestKey key("support");
        path = key.path();
        CHECK_EQ(path, "Software\\CorvaneTest\\" + tst::uniqueName("support"));
        REQUIRE(key.get() != nullptr);
        DWORD subkeys = 99;
        CHECK_EQ(RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr), 0L);
        CHECK_EQ(subkeys, 0u);   // what an earlier run left is gone
        HKEY child;
        REQUIRE_EQ(RegCreateKeyExA(key.get(), "child\\grandchild", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr), 0L);
        RegCloseKey(child);
    }
    HKEY gone = nullptr;
    CHECK_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &gone), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}
