// ProcessControlWin32: the agent process's own environment, and restarting the machine.
#include <cstdio>
#include <cstring>

#include "com_corvane_hvx6283e_win32_ProcessControlWin32.h"
#include "holders/Holders.h"
#include "holders/JniHolders.h"
#include "jni/JniValues.h"
#include "process/ProcessLaunch.h"
#include "win32/FailureLine.h"

namespace {

// The block that Windows hands out must go back through FreeEnvironmentStringsA, so the holder
// releases it on every return path of the listing, including a failed array or string.
struct EnvironmentStringsTraits {
    using type = LPCH;
    static type invalid() { return nullptr; }
    static void close(type block) { FreeEnvironmentStringsA(block); }
};
using EnvironmentStrings = hold::Unique<EnvironmentStringsTraits>;

// Opens the process token, looks up the privilege's LUID and enables it, stopping at the first
// step that fails, after printing its error.
bool enableShutdownPrivilege()
{
    hold::Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put())) {
        sys::printLastError("%s failed: %d\n", "OpenProcessToken");
        return false;
    }
    TOKEN_PRIVILEGES privileges = {};
    if (!LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &privileges.Privileges[0].Luid)) {
        sys::printLastError("%s failed: %d\n", "LookupPrivilegeValue");
        return false;
    }
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // With no buffer for the previous state, nothing here can restore it: the privilege stays
    // enabled in the process token after this handle is closed.
    BOOL adjusted = AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof privileges, nullptr, nullptr);
    if (!adjusted) {
        sys::printLastError("%s failed: %d\n", "AdjustTokenPrivileges");
    }
    return adjusted != FALSE;
}

} // namespace

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_getEnvironmentNative(
    JNIEnv* env, jclass)
{
    EnvironmentStrings block(GetEnvironmentStrings());
    if (!block) return nullptr;
    jsize count = 0;
    // The block is a run of terminated strings closed by an empty one, and the +1 steps over each
    // terminator: "A=1", "B=2", "" starts entries at offsets 0 and 4, stops at 8 and counts 2.
    for (const char* entry = block.get(); *entry; entry += std::strlen(entry) + 1) ++count;
    jobjectArray result = newStringArray(env, count);
    if (!result) return nullptr;
    jsize index = 0;
    // This second walk covers the same snapshot, so index stays below count.
    for (const char* entry = block.get(); *entry; entry += std::strlen(entry) + 1) {
        if (!setStringElement(env, result, index++, entry)) {
            env->DeleteLocalRef(result);
            return nullptr;
        }
    }
    return result;
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_getEnvironmentVariableNative(
    JNIEnv* env, jclass, jstring name)
{
    if (!name) return nullptr;
    hold::Malloc<char> nativeName(getNativeName(env, name));
    if (!nativeName) return nullptr;
    char fixed[1024];
    // On success the result excludes the terminator; when the buffer is too small it is the
    // required size including it. A value of 1023 characters returns 1023 and fits, one of 1024
    // returns 1025 and goes to the loop.
    DWORD length = GetEnvironmentVariableA(nativeName.get(), fixed, sizeof fixed);
    if (length == 0) return nullptr;   // missing, or set to the empty string
    if (length < sizeof fixed) return newJavaString(env, fixed);
    // Longer values: ask again with the size Windows reports (it may grow in between).
    hold::Malloc<char> value;
    // If the value grows from 1024 to 2000 characters between calls, the 1025-byte attempt returns
    // 2001 and the next round allocates that. Zero ends the loop too, for instance when the
    // variable has been removed meanwhile.
    while (length != 0) {
        DWORD capacity = length;
        value = hold::Malloc<char>::alloc(capacity);
        if (!value) return nullptr;
        length = GetEnvironmentVariableA(nativeName.get(), value.get(), capacity);
        if (length < capacity) break;
    }
    if (length == 0) return nullptr;
    return newJavaString(env, value.get());
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_setEnvironmentVariableNative(
    JNIEnv* env, jclass, jstring name, jstring value)
{
    if (!name) return JNI_FALSE;
    hold::Malloc<char> nativeName(getNativeName(env, name));
    if (!nativeName) return JNI_FALSE;
    // A null handed on for an unconvertible value would remove the variable instead.
    hold::Malloc<char> nativeValue;
    if (!proc::convertOptional(env, value, nativeValue, TextKind::Data)) return JNI_FALSE;
    return SetEnvironmentVariableA(nativeName.get(), nativeValue.get()) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_rebootNative(
    JNIEnv*, jclass, jboolean force, jboolean useShutdownService)
{
    BOOL accepted;
    if (useShutdownService) {
        // The result is ignored: the shutdown request is made regardless, and its own outcome is
        // what Java gets.
        enableShutdownPrivilege();
        // Null machine means this computer, zero means no countdown, and the last TRUE asks for a
        // restart instead of a plain shutdown.
        accepted = InitiateSystemShutdownA(nullptr, nullptr, 0, force ? TRUE : FALSE, TRUE);
    } else {
        accepted = ExitWindowsEx(force ? EWX_REBOOT | EWX_FORCE : EWX_REBOOT, 0);
    }
    if (!accepted) sys::printLastError("ExitWindowsEx failed: %d\n");
    return accepted ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"
