// The work of bootrename: carries out the rename script named by `commandLine` (the text after
// the program name, as WinMain receives it), logging to "rename.log" in the current directory.
// Returns the program's exit code: 0 when the script was worked through (and deleted), -1 when
// there is no script or a line's first path is never closed.
#pragma once

int runRenameScript(const char* commandLine);
