// Stand-ins for the terminal-server routes of detectTerminalServices (Wine is never a terminal
// server): the platform word of GetVersion (an intercepted import), the VerifyVersionInfoA
// look-up (a tst::ProcStandIn), and HKEY_LOCAL_MACHINE pointed at a key of the test's own for
// the NT 4 product suite.
#pragma once
#include <windows.h>

#include "regkey.h"

namespace ftest {

// What the VerifyVersionInfoA stand-in was given, and what it answers.
struct VersionCheck {
    int calls = 0;
    DWORD size = 0;
    WORD suiteMask = 0;
    DWORD typeMask = 0;
    DWORDLONG conditionMask = 0;
    BOOL result = FALSE;
};
extern VersionCheck g_verify;
BOOL WINAPI fakeVerifyVersionInfoA(OSVERSIONINFOEXA* info, DWORD typeMask, DWORDLONG conditionMask);

// What the GetVersion stand-in answers.
extern DWORD g_versionWord;
DWORD WINAPI fakeGetVersion();

// Points HKEY_LOCAL_MACHINE of this process at a key of the test's own.
class OwnMachineKey {
public:
    OwnMachineKey() : ok_(key_.get() && RegOverridePredefKey(HKEY_LOCAL_MACHINE, key_.get()) == ERROR_SUCCESS) {}
    ~OwnMachineKey() { RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr); }
    OwnMachineKey(const OwnMachineKey&) = delete;
    OwnMachineKey& operator=(const OwnMachineKey&) = delete;
    bool ok() const { return ok_; }
    HKEY root() const { return key_.get(); }
private:
    tst::TestKey key_{"files_machine"};
    bool ok_;
};

} // namespace ftest
