// Programs and files built next to the test program, and a launcher that runs a program with a
// given command line and reports its full exit code.
#pragma once
#include <windows.h>
#include <string>

namespace tst {

// The full path of `name` (a program, library or fixture of the build, or a path below the
// folder) in the folder of the running test program.
std::string binPath(const std::string& name);
std::wstring binPath(const std::wstring& name);

// Runs `commandLine` in `cwd` (the test program's own when empty) and returns GetExitCodeProcess,
// all 32 bits. A program that cannot be started, or does not end within `timeoutMs` (it is then
// ended), fails the case. With `standardError`, the program's standard error is collected there,
// and its standard input and output are NUL.
DWORD runProgram(const std::wstring& commandLine, const std::wstring& cwd = L"", DWORD timeoutMs = 30000,
                 std::string* standardError = nullptr);

} // namespace tst
