// FileControlWin32: the attribute word (with NTFS compression in its 0x800 bit) and the three
// file times, read and written as raw FILETIME values.
#include <windows.h>
#include <winioctl.h>
#include <cstdio>

#include "com_corvane_hvx6283e_win32_FileControlWin32.h"
#include "files/FileCommon.h"
#include "holders/Holders.h"
#include "jni/JniValues.h"
#include "win32/OptionalFunction.h"

namespace {

constexpr jlong kNoTime = -1;
// What FSCTL_SET_COMPRESSION needs on the entry; share mode 0 while it runs.
constexpr DWORD kCompressionAccess =
    FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

// 1 on Windows 9x, 0 on the NT line, -1 while unknown. Written once without a lock: racing
// first calls store the same value. A failed query is not cached, so the next call asks again.
volatile LONG g_isWindows9x = -1;

int isWindows9x()
{
    LONG known = g_isWindows9x;
    if (known != -1) return known;
    OSVERSIONINFOA info;
    if (!files::queryVersionInfo(info)) return -1;
    known = info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS ? 1 : 0;
    g_isWindows9x = known;
    return known;
}

// Switches NTFS compression of an existing entry; prints why it failed.
bool changeCompression(const char* path, bool compress)
{
    USHORT state = compress ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;

    // The attributes as the attribute change left them. When they cannot be read there is
    // nothing to clear and nothing to put back (restoring "all bits" would be wrong).
    DWORD attributes = GetFileAttributesA(path);
    bool known = attributes != INVALID_FILE_ATTRIBUTES;
    bool directory = known && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    bool clearedReadOnly = known && (attributes & FILE_ATTRIBUTE_READONLY) &&
                           SetFileAttributesA(path, attributes & ~FILE_ATTRIBUTE_READONLY);

    bool changed = false;
    {
        hold::FileHandle entry(CreateFileA(path, kCompressionAccess, 0, nullptr, OPEN_EXISTING,
                                           directory ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr));
        if (entry) {
            DWORD returned = 0;
            changed = DeviceIoControl(entry.get(), FSCTL_SET_COMPRESSION, &state, sizeof state,
                                      nullptr, 0, &returned, nullptr) != FALSE;
            if (!changed) {
                int error = static_cast<int>(GetLastError());
                std::printf(compress ? "compress %s %s failed with error: %d\n"
                                     : "decompress %s %s failed with error: %d\n",
                            directory ? "directory" : "file", path, error);
            }
        } else {
            int error = static_cast<int>(GetLastError());
            std::printf(compress ? "compress file %s failed, can't get handle, error: %d\n"
                                 : "decompress file %s failed, can't get handle, error: %d\n",
                        path, error);
        }
    }
    if (clearedReadOnly) SetFileAttributesA(path, attributes);
    return changed;
}

enum TimeSlot { kCreated = 0, kLastAccessed = 1, kLastWritten = 2 };

jlong toJava(const FILETIME& time)
{
    return static_cast<jlong>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// Windows 95 lacks it; the NT line has it from NT 4 on.
sys::OptionalFunction<decltype(&::GetFileAttributesExA)> getFileAttributesEx("kernel32.dll", "GetFileAttributesExA");

// `length` characters of text equal `upper` (ASCII, upper case), ignoring case.
bool sameName(const char* text, size_t length, const char* upper)
{
    for (size_t i = 0; i < length; ++i) {
        char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (c != upper[i]) return false;
    }
    return upper[length] == '\0';
}

// A path that names a device (NUL, COM1, \\.\C:, \\?\GLOBALROOT\... and the like) rather than a
// file or folder: what an attribute query says of it need not be what its handle says.
bool namesDevice(const char* path)
{
    if (path[0] == '\\' && path[1] == '\\' && (path[2] == '.' || path[2] == '?') && path[3] == '\\') return true;
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/' || (*p == ':' && p == path + 1)) name = p + 1;
    // A DOS device name keeps its meaning with an extension, a stream or trailing spaces.
    size_t length = 0;
    while (name[length] && name[length] != '.' && name[length] != ':' && name[length] != ' ') ++length;
    if (length == 3)
        return sameName(name, 3, "CON") || sameName(name, 3, "PRN") || sameName(name, 3, "AUX") ||
               sameName(name, 3, "NUL");
    if (length == 4 && name[3] >= '1' && name[3] <= '9')
        return sameName(name, 3, "COM") || sameName(name, 3, "LPT");
    return (length == 6 && sameName(name, 6, "CONIN$")) || (length == 7 && sameName(name, 7, "CONOUT$"));
}

// The NT line's times: one attribute query answers for files and folders. A reparse point (the
// query describes the link, the handle its target), a device, or a query that fails or is
// missing takes the route through a handle: an open for attributes only, with backup semantics
// so that folders open too.
bool ntTimes(const char* path, FILETIME times[3])
{
    auto query = getFileAttributesEx.get();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (query && !namesDevice(path) && query(path, GetFileExInfoStandard, &data) &&
        !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        times[kCreated] = data.ftCreationTime;
        times[kLastAccessed] = data.ftLastAccessTime;
        times[kLastWritten] = data.ftLastWriteTime;
        return true;
    }
    hold::FileHandle entry(CreateFileA(path, 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return entry && GetFileTime(entry.get(), &times[kCreated], &times[kLastAccessed], &times[kLastWritten]);
}

jlong readTime(JNIEnv* env, jstring jpath, TimeSlot slot)
{
    hold::Malloc<char> path(getNativeName(env, jpath));
    if (!path) return kNoTime;

    if (isWindows9x() == 1) {
        // Windows 9x cannot open a directory; the search record has the times of both kinds.
        WIN32_FIND_DATAA found;
        hold::FindHandle search(FindFirstFileA(path.get(), &found));
        if (!search) return kNoTime;
        const FILETIME* times[] = {&found.ftCreationTime, &found.ftLastAccessTime, &found.ftLastWriteTime};
        return toJava(*times[slot]);
    }

    FILETIME times[3];
    if (!ntTimes(path.get(), times)) return kNoTime;
    return toJava(times[slot]);
}

jboolean writeTime(JNIEnv* env, jstring jpath, jlong value, TimeSlot slot)
{
    hold::Malloc<char> path(getNativeName(env, jpath));
    if (!path) return JNI_FALSE;
    hold::FileHandle file(CreateFileA(path.get(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return JNI_FALSE;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(value));
    time.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(value) >> 32);
    // The two other times stay as they are.
    BOOL ok = SetFileTime(file.get(), slot == kCreated ? &time : nullptr,
                          slot == kLastAccessed ? &time : nullptr,
                          slot == kLastWritten ? &time : nullptr);
    return ok ? JNI_TRUE : JNI_FALSE;
}

} // namespace

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getFlagsNative(
    JNIEnv* env, jobject, jstring jpath)
{
    hold::Malloc<char> path(getNativeName(env, jpath));
    if (!path) return static_cast<jint>(INVALID_FILE_ATTRIBUTES);
    return static_cast<jint>(GetFileAttributesA(path.get()));
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_setFlagsNative(
    JNIEnv* env, jobject, jstring jpath, jint flags)
{
    hold::Malloc<char> path(getNativeName(env, jpath));
    if (!path) return JNI_FALSE;
    DWORD wanted = static_cast<DWORD>(flags);
    bool compress = (wanted & FILE_ATTRIBUTE_COMPRESSED) != 0;
    // As read: a failed read (all bits set) counts as compressed.
    bool compressed = (GetFileAttributesA(path.get()) & FILE_ATTRIBUTE_COMPRESSED) != 0;

    bool attributesSet = SetFileAttributesA(path.get(), wanted & ~FILE_ATTRIBUTE_COMPRESSED) != FALSE;
    if (compress == compressed) return attributesSet ? JNI_TRUE : JNI_FALSE;

    bool compressionSet = changeCompression(path.get(), compress);
    return attributesSet && compressionSet ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getCreatedNative(
    JNIEnv* env, jobject, jstring path)
{
    return readTime(env, path, kCreated);
}

JNIEXPORT jlong JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getLastAccessedNative(
    JNIEnv* env, jobject, jstring path)
{
    return readTime(env, path, kLastAccessed);
}

JNIEXPORT jlong JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getLastModifiedNative(
    JNIEnv* env, jobject, jstring path)
{
    return readTime(env, path, kLastWritten);
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_setCreatedNative(
    JNIEnv* env, jobject, jstring path, jlong time)
{
    return writeTime(env, path, time, kCreated);
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_setLastAccessedNative(
    JNIEnv* env, jobject, jstring path, jlong time)
{
    return writeTime(env, path, time, kLastAccessed);
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_setLastModifiedNative(
    JNIEnv* env, jobject, jstring path, jlong time)
{
    return writeTime(env, path, time, kLastWritten);
}
