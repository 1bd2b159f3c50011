// Win32Installer: administrative alerts and the system's uptime.
#include <windows.h>
#include <lmcons.h>   // before lmalert.h: NET_API_STATUS and the name lengths
#include <lmalert.h>
#include <lmerr.h>

#include <cstdio>
#include <cstring>

#include "com_corvane_apps_patch_service_installer_Win32Installer.h"
#include "holders/Holders.h"
#include "jni/JniValues.h"
#include "win32/OptionalFunction.h"

namespace {

using NetAlertRaiseExFn = NET_API_STATUS (WINAPI*)(LPCWSTR, LPVOID, DWORD, LPCWSTR);
using GetTickCount64Fn = ULONGLONG (WINAPI*)();

DWORD lastErrorOrGeneralFailure()
{
    DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

// NetAlertRaiseEx of netapi32, loaded for this call only: Windows 9x has no netapi32 to import.
// Its status, or the error of the load or look-up.
DWORD raiseUserAlert(void* record, DWORD size)
{
    hold::Module netapi(sys::loadSystemLibrary("netapi32.dll"));
    if (!netapi) return lastErrorOrGeneralFailure();
    auto netAlertRaiseEx = sys::procAddress<NetAlertRaiseExFn>(netapi.get(), "NetAlertRaiseEx");
    if (!netAlertRaiseEx) return lastErrorOrGeneralFailure();
    return netAlertRaiseEx(ALERT_USER_EVENT, record, size, L"Corvane");
}

} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_corvane_apps_patch_service_installer_Win32Installer_nativeSendMessage(
    JNIEnv* env, jclass, jstring message)
{
    // A null or unconvertible text raises nothing. The text stays ANSI: the Alerter reads it so.
    hold::Malloc<char> text(getNativeString(env, message));
    if (!text) return;
    size_t length = std::strlen(text.get());
    // The record: USER_OTHER_INFO (no error code, one string), then the text and its NUL.
    DWORD size = static_cast<DWORD>(sizeof(USER_OTHER_INFO) + length + 1);
    hold::Malloc<BYTE> record = hold::Malloc<BYTE>::alloc(size);
    if (!record) return;
    const USER_OTHER_INFO header = {0xFFFFFFFF, 1};
    std::memcpy(record.get(), &header, sizeof header);
    std::memcpy(record.get() + sizeof header, text.get(), length + 1);

    DWORD status = raiseUserAlert(record.get(), size);
    if (status != NERR_Success)
        std::printf("NetAlertRaiseEx failed: %d\n", static_cast<int>(status));
    else
        std::printf("Administrative alert raised successfully.\n");
    std::fflush(stdout);
}

JNIEXPORT jlong JNICALL Java_com_corvane_apps_patch_service_installer_Win32Installer_getSystemUptime(JNIEnv*, jclass)
{
    // The 64-bit count does not wrap after 49.7 days; Windows before Vista lacks it.
    if (auto tickCount64 = sys::optionalFunction<GetTickCount64Fn>("kernel32.dll", "GetTickCount64"))
        return static_cast<jlong>(tickCount64());
    return static_cast<jlong>(static_cast<ULONGLONG>(GetTickCount()));
}

} // extern "C"
