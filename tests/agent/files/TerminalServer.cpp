/*
 * Answers two Windows version queries from globals that a test can set, and records in g_verify
 * what the version check was asked.
 */
#include "TerminalServer.h"

namespace ftest {

VersionCheck g_verify;
DWORD g_versionWord = 0;

BOOL WINAPI fakeVerifyVersionInfoA(OSVERSIONINFOEXA* info, DWORD typeMask, DWORDLONG conditionMask)
{
    ++g_verify.calls;
    g_verify.size = info->dwOSVersionInfoSize;
    g_verify.suiteMask = info->wSuiteMask;
    g_verify.typeMask = typeMask;
    g_verify.conditionMask = conditionMask;
    return g_verify.result;
}

DWORD WINAPI fakeGetVersion() { return g_versionWord; }

} // namespace ftest
