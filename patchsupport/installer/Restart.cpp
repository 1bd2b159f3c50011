// Win32Installer.nativeReboot: restarts the machine, through the shutdown service first and
// ExitWindowsEx if that fails, reporting each step through logMessage.
#include <windows.h>

#include "com_corvane_apps_patch_service_installer_Win32Installer.h"
#include "holders/Holders.h"
#include "installer/InstallerLog.h"

namespace {

using installer::callLogMessage;
using installer::callLogMessageFormatted;

// Failures are logged and otherwise ignored: the restart is attempted all the same.
void enableShutdownPrivilege(JNIEnv* env, jclass cls)
{
    hold::Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put())) {
        DWORD error = GetLastError();
        callLogMessageFormatted(env, cls, "Native Win32: OpenProcessToken failed: %d", static_cast<int>(error));
        return;
    }
    TOKEN_PRIVILEGES privileges = {};
    if (!LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &privileges.Privileges[0].Luid)) {
        DWORD error = GetLastError();
        callLogMessageFormatted(env, cls, "Native Win32: LookupPrivilegeValue failed: %d", static_cast<int>(error));
        return;
    }
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof privileges, nullptr, nullptr)) {
        DWORD error = GetLastError();
        callLogMessageFormatted(env, cls, "Native Win32: AdjustTokenPrivileges failed: %d", static_cast<int>(error));
    }
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_corvane_apps_patch_service_installer_Win32Installer_nativeReboot(
    JNIEnv* env, jclass cls, jboolean force)
{
    enableShutdownPrivilege(env, cls);

    // The local machine, no message, no delay, restart afterwards.
    if (InitiateSystemShutdownA(nullptr, nullptr, 0, force ? TRUE : FALSE, TRUE)) {
        callLogMessage(env, cls, "Native Win32: InitiateSystemShutdown succeeded");
        return 0;
    }
    DWORD error = GetLastError();
    if (error == ERROR_SHUTDOWN_IN_PROGRESS)
        callLogMessage(env, cls, "Native Win32: InitiateSystemShutdown failed: ERROR_SHUTDOWN_IN_PROGRESS");
    else
        callLogMessageFormatted(env, cls, "Native Win32: InitiateSystemShutdown failed: %d", static_cast<int>(error));

    if (ExitWindowsEx(force ? EWX_REBOOT | EWX_FORCE : EWX_REBOOT, 0)) {
        callLogMessage(env, cls, "Native Win32: ExitWindowsEx succeeded");
        return 0;
    }
    error = GetLastError();
    // A refusal that names no reason is still a refusal: 0 would tell Java the restart started.
    if (error == ERROR_SUCCESS) error = ERROR_GEN_FAILURE;
    callLogMessageFormatted(env, cls, "Native Win32: ExitWindowsEx failed: %d", static_cast<int>(error));
    return static_cast<jint>(error);
}

} // extern "C"
