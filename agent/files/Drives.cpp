// FileControlWin32: free space, the exclusive-write test, the drive table, drive kinds and
// compression support of a volume.
#include <windows.h>

#include "com_corvane_hvx6283e_win32_FileControlWin32.h"
#include "files/FileCommon.h"
#include "holders/Holders.h"
#include "jni/JniValues.h"
#include "win32/OptionalFunction.h"

namespace {

// Negative, so it can't be confused with a full volume, which reports 0 bytes.
constexpr jlong kNoSpace = -1;
// Windows 95 before OSR2 (build 1000 and below) lacks GetDiskFreeSpaceExA.
constexpr WORD kLastBuildWithoutFreeSpaceEx = 1000;

// Drive kinds of getDriveTypeNative.
constexpr jint kDriveFixed = com_corvane_hvx6283e_win32_FileControlWin32_DRIVE_FIXED;
constexpr jint kDriveRemovable = com_corvane_hvx6283e_win32_FileControlWin32_DRIVE_REMOVABLE;
constexpr jint kDriveRemote = com_corvane_hvx6283e_win32_FileControlWin32_DRIVE_REMOTE;
constexpr jint kDriveCdrom = com_corvane_hvx6283e_win32_FileControlWin32_DRIVE_CDROM;
constexpr jint kDriveOther = com_corvane_hvx6283e_win32_FileControlWin32_DRIVE_OTHER;

using GetDiskFreeSpaceExFn = BOOL(WINAPI*)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);

// Bound once (looked up again while it is missing).
sys::OptionalFunction<GetDiskFreeSpaceExFn> g_getDiskFreeSpaceEx("kernel32.dll", "GetDiskFreeSpaceExA");

// The drive table of getNumberOfDrives / getDriveAt: one Java thread enumerates at a time.
char g_driveLetters[26];
// Stays 0 until getNumberOfDrives has run, so before that getDriveAt returns null for every index.
int g_driveCount = 0;

} // namespace

JNIEXPORT jlong JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getFreeSpaceNative(
    JNIEnv* env, jobject, jstring jpath)
{
    hold::Malloc<char> path(getNativeName(env, jpath));
    if (!path) return kNoSpace;
    // At most three characters are copied into the zeroed array, so the root stays terminated:
    // "D:\data\x" gives "D:\", while a shorter path is copied whole.
    char root[12] = {};                                   // "C:\" of "C:\any\path"
    for (int i = 0; i < 3 && path[i]; ++i) root[i] = path[i];

    OSVERSIONINFOA info;
    // On Windows 9x the high word of dwBuildNumber holds the major and minor version, so only the
    // low word is compared: 0x040003B6 gives build 950, which takes the old route. If the version
    // query fails, the newer function is tried instead.
    bool oldWindows95 = files::queryVersionInfo(info) && info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS &&
                        LOWORD(info.dwBuildNumber) <= kLastBuildWithoutFreeSpaceEx;
    if (oldWindows95) {
        DWORD sectorsPerCluster, bytesPerSector, freeClusters, totalClusters;
        // Widening the first factor makes both multiplications below 64-bit: 64 sectors * 512
        // bytes * 131072 clusters is 4 GB, which would wrap to 0 in a DWORD.
        if (!GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters))
            return kNoSpace;
        // In 64 bits: 2 GB or more free would not fit 32.
        return static_cast<jlong>(static_cast<ULONGLONG>(sectorsPerCluster) * bytesPerSector * freeClusters);
    }
    GetDiskFreeSpaceExFn freeSpaceEx = g_getDiskFreeSpaceEx.get();
    ULARGE_INTEGER availableToCaller, totalBytes;
    // The lookup gives null where the export is missing, so it is tested before the call.
    if (!freeSpaceEx || !freeSpaceEx(root, &availableToCaller, &totalBytes, nullptr)) return kNoSpace;
    return static_cast<jlong>(availableToCaller.QuadPart);   // quotas apply
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_isLockedNative(
    JNIEnv* env, jobject, jstring jpath)
{
    hold::Malloc<char> path(getNativeName(env, jpath));
    if (!path) return JNI_TRUE;
    // Locked: cannot be opened alone for writing (in use, read-only, denied or missing).
    hold::FileHandle file(CreateFileA(path.get(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    return file ? JNI_FALSE : JNI_TRUE;
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getNumberOfDrives(
    JNIEnv*, jobject)
{
    // Bit 0 stands for A:, so a mask of 0xC fills the table with C and D and returns 2. A failed
    // call gives 0 and thus an empty table.
    DWORD drives = GetLogicalDrives();
    int count = 0;
    for (int bit = 0; bit < 26; ++bit) {
        if (drives & (1u << bit)) g_driveLetters[count++] = static_cast<char>('A' + bit);
    }
    // Letters beyond this count may be left from an earlier enumeration; the count keeps
    // getDriveAt away from them.
    g_driveCount = count;
    return count;
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getDriveAt(
    JNIEnv* env, jobject, jint index)
{
    // The index refers to the latest getNumberOfDrives call, and a new enumeration can put another
    // drive at the same index.
    if (index < 0 || index >= g_driveCount) return nullptr;
    char root[4] = {g_driveLetters[index], ':', '\\', '\0'};
    return newJavaString(env, root);
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getDriveTypeNative(
    JNIEnv* env, jobject, jstring jroot)
{
    hold::Malloc<char> root(getNativeName(env, jroot));
    if (!root) return kDriveOther;
    // Translates the Windows codes into the constants declared in Java, so Java callers don't
    // depend on the Windows values.
    switch (GetDriveTypeA(root.get())) {
    case DRIVE_FIXED: return kDriveFixed;
    case DRIVE_REMOVABLE: return kDriveRemovable;
    case DRIVE_REMOTE: return kDriveRemote;
    case DRIVE_CDROM: return kDriveCdrom;
    default: return kDriveOther;              // unknown, no root, RAM disk
    }
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_supportsFileCompressionNative(
    JNIEnv* env, jobject, jstring jroot)
{
    hold::Malloc<char> root(getNativeName(env, jroot));
    if (!root) return JNI_FALSE;
    DWORD maximumComponentLength = 0, fileSystemFlags = 0;
    // Only the flags decide the result, so the volume name and file system name are not requested.
    // A drive without a readable volume fails here and counts as not supporting compression.
    if (!GetVolumeInformationA(root.get(), nullptr, 0, nullptr, &maximumComponentLength, &fileSystemFlags,
                               nullptr, 0))
        return JNI_FALSE;
    // This flag means that the file system can compress single files; it doesn't say that anything
    // on the volume is compressed.
    return (fileSystemFlags & FILE_FILE_COMPRESSION) ? JNI_TRUE : JNI_FALSE;
}
