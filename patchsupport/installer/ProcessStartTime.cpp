// Win32Installer.getProcessCreationTime: the start time of the first process, in the system's
// order, that has a module of the given full path loaded (its program or a library).
#include <windows.h>

#include <cstring>

#include "com_corvane_apps_patch_service_installer_Win32Installer.h"
#include "holders/Holders.h"
#include "holders/SehFinally.h"
#include "jni/JniValues.h"
#include "win32/OptionalFunction.h"

namespace {

// psapi, loaded for each call: Windows 9x and NT 4 without it still load this library.
using EnumProcessesFn = BOOL (WINAPI*)(DWORD*, DWORD, DWORD*);
using EnumProcessModulesFn = BOOL (WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
using GetModuleFileNameExAFn = DWORD (WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);

constexpr DWORD kFirstProcessCapacity = 1024;
constexpr DWORD kFirstModuleCapacity = 32;
constexpr jsize kTimeFields = 7;

enum class Listed { All, Refused, NoRoom };

// Fills `list` through enumerate(buffer, bytes, &bytesReturned), starting with room for
// `capacity` entries and doubling it while the answer fills the buffer (the list may have been
// cut). NoRoom when a buffer cannot be had or its doubled size would not fit a DWORD.
template <class T, class Enumerate>
Listed listAll(Enumerate enumerate, DWORD capacity, hold::Malloc<T>& list, DWORD& count)
{
    for (;;) {
        DWORD bytes = capacity * static_cast<DWORD>(sizeof(T));
        list.reset();
        list = hold::Malloc<T>::alloc(bytes);
        if (!list) return Listed::NoRoom;
        DWORD returned = 0;
        if (!enumerate(list.get(), bytes, &returned)) return Listed::Refused;
        if (returned < bytes) {
            count = returned / static_cast<DWORD>(sizeof(T));
            return Listed::All;
        }
        if (capacity > MAXDWORD / static_cast<DWORD>(sizeof(T)) / 2) return Listed::NoRoom;
        capacity *= 2;
    }
}

// {year, month, day, hour, minute, second, milliseconds} of the process's start, in UTC.
jintArray creationTime(JNIEnv* env, HANDLE process)
{
    FILETIME created, exited, kernel, user;
    SYSTEMTIME time;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user) || !FileTimeToSystemTime(&created, &time))
        return nullptr;
    const jint fields[kTimeFields] = {time.wYear, time.wMonth, time.wDay, time.wHour,
                                      time.wMinute, time.wSecond, time.wMilliseconds};
    jintArray result = env->NewIntArray(kTimeFields);
    if (!result) return nullptr;
    env->SetIntArrayRegion(result, 0, kTimeFields, fields);
    return result;
}

} // namespace

extern "C" {

JNIEXPORT jintArray JNICALL Java_com_corvane_apps_patch_service_installer_Win32Installer_getProcessCreationTime(
    JNIEnv* env, jclass, jstring modulePath)
{
    hold::Malloc<char> wanted;
    hold::Module psapi;
    hold::Malloc<DWORD> processes;
    hold::Handle process;
    hold::Malloc<HMODULE> modules;
    // Also while a structured exception raised in what we call unwinds through here.
    hold::SehFinally release([&] {
        process.reset();
        modules.reset();
        processes.reset();
        psapi.reset();
        wanted.reset();
    });

    wanted.reset(getNativeName(env, modulePath));
    if (!wanted || wanted[0] == '\0') return nullptr;

    psapi.reset(sys::loadSystemLibrary("psapi.dll"));
    auto enumProcesses = sys::procAddress<EnumProcessesFn>(psapi.get(), "EnumProcesses");
    auto enumProcessModules = sys::procAddress<EnumProcessModulesFn>(psapi.get(), "EnumProcessModules");
    auto getModuleFileNameEx = sys::procAddress<GetModuleFileNameExAFn>(psapi.get(), "GetModuleFileNameExA");
    if (!enumProcesses || !enumProcessModules || !getModuleFileNameEx) return nullptr;

    DWORD processCount = 0;
    if (listAll(enumProcesses, kFirstProcessCapacity, processes, processCount) != Listed::All) return nullptr;

    for (DWORD p = 0; p < processCount; ++p) {
        process.reset(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processes[p]));
        modules.reset();
        if (!process) continue;   // no access, or already ended
        auto enumModules = [&](HMODULE* buffer, DWORD bytes, DWORD* returned) {
            return enumProcessModules(process.get(), buffer, bytes, returned);
        };
        DWORD moduleCount = 0;
        Listed listed = listAll(enumModules, kFirstModuleCapacity, modules, moduleCount);
        if (listed == Listed::NoRoom) return nullptr;
        if (listed == Listed::Refused) continue;
        for (DWORD m = 0; m < moduleCount; ++m) {
            char path[MAX_PATH];
            DWORD length = getModuleFileNameEx(process.get(), modules[m], path, MAX_PATH);
            if (length == 0 || length >= MAX_PATH) continue;
            path[length] = '\0';
            if (_stricmp(path, wanted.get()) == 0) return creationTime(env, process.get());
        }
    }
    return nullptr;
}

} // extern "C"
