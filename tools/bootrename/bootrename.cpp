// bootrename: carries out a script of file renames and deletions, logs them to "rename.log" and
// deletes the script (see README.md). Started as `bootrename <script path>`.
#include <windows.h>

#include "RenameScript.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
    return runRenameScript(commandLine);
}
