// FileControlWin32: long and short path names, the Windows and system directories (the
// system-wide one also on a terminal server), the user and computer names.
#include <windows.h>
#include <cstring>

#include "com_corvane_hvx6283e_win32_FileControlWin32.h"
#include "files/FileCommon.h"
#include "files/TerminalServices.h"
#include "holders/Holders.h"
#include "jni/JniValues.h"
#include "win32/OptionalFunction.h"

namespace {

using GetSystemWindowsDirectoryFn = UINT(WINAPI*)(LPSTR, UINT);

// A kTextBuffer-byte text that is built by appending; an append that would not fit spoils
// it, so a path too long for the buffer is never handed on cut.
class PathText {
public:
    PathText() { text_[0] = '\0'; }
    void append(const char* part, size_t n)
    {
        if (spoiled_ || n >= files::kTextBuffer - length_) { spoiled_ = true; return; }
        std::memcpy(text_ + length_, part, n);
        length_ += n;
        text_[length_] = '\0';
    }
    void append(const char* part) { append(part, std::strlen(part)); }
    const char* text() const { return text_; }
    size_t length() const { return length_; }
    bool spoiled() const { return spoiled_; }
private:
    char text_[files::kTextBuffer];
    size_t length_ = 0;
    bool spoiled_ = false;
};

bool contains(const char* begin, const char* end, const char* set)
{
    for (const char* c = begin; c < end; ++c) {
        if (std::strchr(set, *c)) return true;
    }
    return false;
}

// Expands each 8.3 component (one with a "~") of `path` to its long name, left to right;
// everything else is copied as it is, so relative paths stay relative. Null when the path
// gives nothing, when its first component cannot be found, or when the text would not fit.
bool expandLongPath(const char* path, PathText& result)
{
    const char* end = std::strchr(path, '\\');
    if (!end) {                                  // a single name is not expanded
        result.append(path);
        return !result.spoiled();
    }
    const char* start = path;
    for (;;) {
        bool last = *end == '\0';
        size_t length = static_cast<size_t>(end - start);
        // A wildcard would let FindFirstFileA name another entry: such a component stays as written.
        if (contains(start, end, "~") && !contains(start, end, "*?")) {
            PathText probe;
            probe.append(result.text(), result.length());
            probe.append(start, length);
            if (probe.spoiled()) return false;
            WIN32_FIND_DATAA found;
            hold::FindHandle search(FindFirstFileA(probe.text(), &found));
            if (search) {
                result.append(found.cFileName);
                if (!last) result.append("\\", 1);
            } else if (result.length() > 0) {
                result.append(start);            // the rest goes through unchanged
                break;
            } else {
                return false;
            }
        } else {
            result.append(start, last ? length : length + 1);
        }
        if (last || end[1] == '\0') break;
        start = end + 1;
        end = std::strchr(start, '\\');
        if (!end) end = start + std::strlen(start);
    }
    return !result.spoiled();
}

} // namespace

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getFullPathNameNative(
    JNIEnv* env, jobject, jstring jpath)
{
    hold::Malloc<char> path(getNativeName(env, jpath));
    if (!path) return nullptr;
    PathText result;
    if (!expandLongPath(path.get(), result) || result.length() == 0) return nullptr;
    return newJavaString(env, result.text());
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getShortPathNameNative(
    JNIEnv* env, jobject, jstring jpath)
{
    hold::Malloc<char> path(getNativeName(env, jpath));
    if (!path) return nullptr;
    char shortPath[files::kTextBuffer];
    if (!files::fitsTextBuffer(GetShortPathNameA(path.get(), shortPath, files::kTextBuffer))) return nullptr;
    return newJavaString(env, shortPath);
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getWindowsDirectoryNative(
    JNIEnv* env, jobject)
{
    char directory[files::kTextBuffer] = "";
    // The system-wide directory (GetWindowsDirectoryA gives a per-user one on a terminal
    // server); kernel32 is loaded already and stays so.
    if (auto systemWindows = sys::optionalFunction<GetSystemWindowsDirectoryFn>("kernel32.dll", "GetSystemWindowsDirectoryA")) {
        if (files::fitsTextBuffer(systemWindows(directory, files::kTextBuffer)))
            return newJavaString(env, directory);
    }
    // Older terminal servers: the parent of the system directory (C:\WTSRV of C:\WTSRV\system32).
    if (detectTerminalServices()) {
        UINT length = GetSystemDirectoryA(directory, files::kTextBuffer);
        if (files::fitsTextBuffer(length)) {
            char* slash = std::strrchr(directory, '\\');
            if (slash && slash > directory) {
                *slash = '\0';
                return newJavaString(env, directory);
            }
        }
    }
    UINT length = GetWindowsDirectoryA(directory, files::kTextBuffer);
    return files::fixedBufferToJava(env, directory, files::fitsTextBuffer(length));
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getSystemDirectoryNative(
    JNIEnv* env, jobject)
{
    char directory[files::kTextBuffer];
    UINT length = GetSystemDirectoryA(directory, files::kTextBuffer);
    return files::fixedBufferToJava(env, directory, files::fitsTextBuffer(length));
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getUserNameNative(
    JNIEnv* env, jobject)
{
    char name[files::kTextBuffer];
    DWORD size = files::kTextBuffer;
    return files::fixedBufferToJava(env, name, GetUserNameA(name, &size) != FALSE);
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getComputerNameNative(
    JNIEnv* env, jobject)
{
    char name[files::kTextBuffer];
    DWORD size = files::kTextBuffer;
    return files::fixedBufferToJava(env, name, GetComputerNameA(name, &size) != FALSE);
}
