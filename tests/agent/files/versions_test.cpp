// Version resources of fixture DLLs that windres built (fixtures/version_*.rc).
#include <windows.h>
#include <string>
#include <vector>

#include "FileControlCalls.h"
#include "FilesTest.h"
#include "check.h"

namespace {

std::string fixture(const char* name) { return tst::binPath(name); }

// What the version resource of `file` says about `subBlock`, read here directly.
ftest::JStr queryHere(const std::string& file, const std::string& subBlock)
{
    // The size call returns 0 for a missing file as well as for one without a version resource, so
    // both end as nullopt. That keeps "nothing to read" apart from an entry that exists with empty
    // text, which comes back as an empty string.
    DWORD handle = 0, size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    if (!size) return std::nullopt;
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(file.c_str(), 0, size, block.data())) return std::nullopt;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), subBlock.c_str(), &value, &length)) return std::nullopt;
    // The text is taken up to its first NUL and length is not used. The copy is made here because
    // value points into block, which goes away on return.
    return std::string(static_cast<const char*>(value));
}

// Runs through the alphabet and starts again after 26 letters: letters('A', 28) is A to Z followed
// by AB. A text cut at the wrong place or with characters shifted therefore differs from the
// expected one, which a row of equal letters would not show.
std::string letters(char first, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 26);
    return s;
}

} // namespace

TEST(file_versions)
{
    ftest::FileControl files;
    struct Row { std::string file; jlong version; };
    // A version is four 16-bit parts packed from the top down: 5, 1, 2600 (0x0A28) and 2180
    // (0x0884) give 0x000500010A280884. Files without a readable version give -1.
    const Row rows[] = {
        {fixture("files_version_one.dll"), 0x000500010A280884LL},   // 5.1.2600.2180
        {fixture("files_version_two.dll"), 0x0001000200030004LL},
        {fixture("files_version_short.dll"), -1},                   // fixed-info block cut short
        {fixture("files_version_none.dll"), -1},
        {fixture("no_such_file.dll"), -1},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.file);
        CHECK_EQ(files.getVersion(row.file), row.version);
    }
    // The agent library's own version resource.
    DWORD handle = 0, size = GetFileVersionInfoSizeA(fixture("hvx6283e.dll").c_str(), &handle);
    std::vector<char> block(size);
    REQUIRE(GetFileVersionInfoA(fixture("hvx6283e.dll").c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    REQUIRE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&info), &length));
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. info points into block, so block has to live until this comparison is done.
    CHECK_EQ(files.getVersion(fixture("hvx6283e.dll")),
             static_cast<jlong>((static_cast<unsigned long long>(info->dwFileVersionMS) << 32) | info->dwFileVersionLS));
}

TEST(version_strings_of_the_file_translation)
{
    ftest::FileControl files;
    std::string one = fixture("files_version_one.dll");
    struct Row { std::string name; ftest::JStr text; };
    // Texts of up to 255 characters are expected whole, longer ones cut to 250 and not to 255:
    // both Text256 and Text300 come back with 250 letters. A missing entry is nullopt, while the
    // entry named Empty is an empty string.
    const Row rows[] = {
        {"FileVersion", std::string("5.1.2600.2180")},
        {"CompanyName", std::string("Corvane Testfirma")},
        {"ProductName", std::string("Einzelne Sprache")},   // the translation's block, not the user's
        {"OnlyInUserBlock", std::nullopt},                   // no other block is tried
        {"NoSuchEntry", std::nullopt},
        {"Empty", std::string()},
        {"Text254", letters('A', 254)},
        {"Text255", letters('A', 255)},                      // the longest returned whole
        {"Text256", letters('A', 250)},
        {"Text300", letters('a', 250)},
        {std::string(230, 'M'), std::string("name of 230")},
        {std::string(231, 'M'), std::nullopt},                // present, but its name is refused, not cut
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.name.substr(0, 40));
        CHECK_EQ(files.getFileProperty(one, row.name), row.text);
    }
    // The nullopt of the last row could also mean that the fixture lacks the entry. Reading it
    // directly shows that it is there, so the row really tests the limit on the name.
    CHECK_EQ(queryHere(one, "\\StringFileInfo\\040704E4\\" + std::string(231, 'M')), ftest::JStr("name of 231"));
}

TEST(version_strings_without_a_single_translation)
{
    ftest::FileControl files;
    // Two translations: the user's language with the Unicode code page, not the first one.
    char userBlock[64];
    // A block is named by language and code page in hexadecimal; 04B0 is 1200, Unicode. For US
    // English (0x0409) the path becomes \StringFileInfo\040904B0\ProductName.
    wsprintfA(userBlock, "\\StringFileInfo\\%04X04B0\\ProductName", GetUserDefaultLangID());
    // This is nullopt when the fixture has no block for the user's language, and getFileProperty
    // must then give nullopt too. The literal text is checked only under US English.
    ftest::JStr expected = queryHere(fixture("files_version_two.dll"), userBlock);
    if (GetUserDefaultLangID() == 0x0409) CHECK_EQ(expected, ftest::JStr("user language, Unicode"));
    CHECK_EQ(files.getFileProperty(fixture("files_version_two.dll"), "ProductName"), expected);
    CHECK_NE(files.getFileProperty(fixture("files_version_two.dll"), "ProductName"), ftest::JStr("first translation"));

    CHECK(files.getFileProperty(fixture("files_version_none.dll"), "FileVersion") == std::nullopt);
    CHECK(files.getFileProperty(fixture("files_version_short.dll"), "FileVersion") == std::nullopt);
    CHECK(files.getFileProperty(fixture("no_such_file.dll"), "FileVersion") == std::nullopt);

    // An ordinary library: the agent's own FileVersion text.
    std::string agent = fixture("hvx6283e.dll");
    DWORD handle = 0, size = GetFileVersionInfoSizeA(agent.c_str(), &handle);
    std::vector<char> block(size);
    REQUIRE(GetFileVersionInfoA(agent.c_str(), 0, size, block.data()));
    DWORD* translation = nullptr;
    UINT length = 0;
    REQUIRE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    char sub[64];
    // The language is in the low word and the code page in the high one, so a DWORD of 0x04E40407
    // gives the block name 040704E4.
    wsprintfA(sub, "\\StringFileInfo\\%04X%04X\\FileVersion", LOWORD(*translation), HIWORD(*translation));
    ftest::JStr own = queryHere(agent, sub);
    // Without this, two missing values would compare equal below and the check would prove
    // nothing.
    REQUIRE(own.has_value());
    CHECK_EQ(files.getFileProperty(agent, "FileVersion"), own);
}
