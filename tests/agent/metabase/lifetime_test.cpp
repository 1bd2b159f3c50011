// The admin object at the library's end: released when the library is freed, untouched when
// the process ends (COM and the object's server may be gone by then). Run in a child program.
#include <windows.h>

#include <string>

#include "Metabase.h"
#include "check.h"
#include "programs.h"
#include "tempdir.h"

using namespace mb;

namespace {

// Runs the child's case with the fixture's journal going to a file of the case's own; the
// journal's text, or "<absent>" when the child never wrote one.
std::string childJournal(const char* childCase)
{
    std::string file = tst::tempFolderA() + tst::uniqueName("mbjournal") + ".txt";
    DeleteFileA(file.c_str());
    SetEnvironmentVariableA("MBSERVER_JOURNAL", file.c_str());
    DWORD code = tst::runProgram(L"\"" + tst::binPath(L"agent.metabase.lifetime_child.exe") + L"\" " +
                                 std::wstring(childCase, childCase + std::strlen(childCase)));
    SetEnvironmentVariableA("MBSERVER_JOURNAL", nullptr);
    CHECK_EQ(code, 0UL);
    std::string text = tst::readFile(file);
    DeleteFileA(file.c_str());
    return text;
}

} // namespace

TEST(freeing_the_library_releases_the_admin_object)
{
    CHECK_EQ(childJournal("child_unload_releases_the_admin_object"),
             std::string("CreateInstance\nOpenKey(0,null,3,20)\nRelease\n"));
}

TEST(ending_the_process_with_a_connection_open_releases_nothing)
{
    CHECK_EQ(childJournal("child_exits_with_a_connection_open"), std::string("CreateInstance\nOpenKey(0,null,3,20)\n"));
}
