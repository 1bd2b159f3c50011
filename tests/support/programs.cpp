/*
 * Builds paths beside the running executable, and runs child programs to get their exit codes.
 * When standard error is wanted, runProgram gives the child the write end of a pipe, drains the
 * read end until it closes, and only then waits for the process. Failures are reported through
 * fail() and end the case by throwing Abort.
 */
#include "programs.h"

#include "check.h"
#include "holders/Holders.h"

namespace tst {

std::string binPath(const std::string& name)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, n);
    // "C:\bin\test.exe" with "a.dll" gives "C:\bin\a.dll". Without a separator, npos + 1 wraps to
    // 0, so the bare name comes back.
    return dir.substr(0, dir.find_last_of("\\/") + 1) + name;
}

std::wstring binPath(const std::wstring& name)
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L"\\/") + 1) + name;
}

DWORD runProgram(const std::wstring& commandLine, const std::wstring& cwd, DWORD timeoutMs, std::string* standardError)
{
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    hold::Handle errRead, errWrite;
    hold::FileHandle nul;
    if (standardError) {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        if (!CreatePipe(&errRead, &errWrite, &sa, 0)) {
            fail(__FILE__, __LINE__, "CreatePipe failed: " + std::to_string(GetLastError()));
            throw Abort{};
        }
        // The security attributes made both pipe ends inheritable, but the child is to get only
        // the write end.
        SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
        nul.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nul.get();
        si.hStdOutput = nul.get();
        si.hStdError = errWrite.get();
    }
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write to its command line buffer, so it gets a copy of its own.
    std::wstring cmd = commandLine;
    BOOL started = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, standardError ? TRUE : FALSE, 0, nullptr,
                                  cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    // Read at once, because closing the handles below could change the last error.
    DWORD err = GetLastError();
    // Only the child keeps the write end: reading then ends when the child does.
    errWrite.reset();
    nul.reset();
    if (!started) {
        fail(__FILE__, __LINE__, "CreateProcessW failed: " + std::to_string(err));
        throw Abort{};
    }
    CloseHandle(pi.hThread);
    hold::Handle process(pi.hProcess);
    if (standardError) {
        standardError->clear();
        char buf[4096];
        DWORD n;
        while (ReadFile(errRead.get(), buf, sizeof buf, &n, nullptr) && n > 0) standardError->append(buf, n);
    }
    DWORD waited = WaitForSingleObject(process.get(), timeoutMs);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.get(), 0xDEAD);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    if (waited != WAIT_OBJECT_0) {
        fail(__FILE__, __LINE__, "program did not end in time");
        throw Abort{};
    }
    return code;
}

} // namespace tst
