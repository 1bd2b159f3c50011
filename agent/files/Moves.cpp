// FileControlWin32: moving a file over an existing one and, when it is in use, deferring the
// move (or a deletion) to the next system start: through MoveFileExA on the NT line, through
// the [Rename] section of WININIT.INI on Windows 9x.
#include <windows.h>
#include <cstdlib>
#include <cstring>

#include "com_corvane_hvx6283e_win32_FileControlWin32.h"
#include "files/FileCommon.h"
#include "holders/Holders.h"
#include "jni/JniValues.h"

namespace {

// Results of moveFileNative and deleteFileNative, and its deferral modes, as Java declares them.
constexpr jint kMovedNow = com_corvane_hvx6283e_win32_FileControlWin32_MOVED_NOW;
constexpr jint kNotDone = com_corvane_hvx6283e_win32_FileControlWin32_NOT_DONE;
constexpr jint kScheduled = com_corvane_hvx6283e_win32_FileControlWin32_SCHEDULED;
constexpr jint kDeferNone = com_corvane_hvx6283e_win32_FileControlWin32_DEFER_NONE;
constexpr jint kDeferMoveFileEx = com_corvane_hvx6283e_win32_FileControlWin32_DEFER_MOVEFILEEX;

constexpr char kWininitName[] = "\\WININIT.INI";
constexpr char kRenameSection[] = "Rename";
// Far beyond what a [Rename] section holds; a bigger one is not rewritten (entries would be lost).
constexpr DWORD kMaxSection = 1024 * 1024;

// The codes of an in-use file (and of MoveFileExA on Windows 9x, which lacks it).
bool inUse(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// A path that keeps its meaning as the key or value of a profile line: no "=" (it would
// split the line elsewhere), no line breaks, no leading ";" or "[" (a comment or a section),
// and no blanks at either end (the profile functions strip them, naming another file).
bool fitsProfileLine(const char* path)
{
    size_t length = std::strlen(path);
    if (length == 0 || path[0] == ';' || path[0] == '[') return false;
    if (std::strpbrk(path, "=\r\n")) return false;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !blank(path[0]) && !blank(path[length - 1]);
}

// Adds "NUL=<to>" (delete the old target) and "<to>=<from>" (move the file there) to the
// [Rename] section of the Windows directory's WININIT.INI. The section is rewritten whole
// with its earlier lines kept: it may hold several NUL entries, one per deferred move, and
// writing the keys one by one would overwrite (and so cancel) the previous move's deletion.
bool writeWininitRename(const char* from, const char* to)
{
    if (!fitsProfileLine(from) || !fitsProfileLine(to)) return false;

    char profile[files::kTextBuffer];
    UINT length = GetWindowsDirectoryA(profile, files::kTextBuffer);
    if (!files::fitsTextBuffer(length) || length + sizeof kWininitName > files::kTextBuffer) return false;
    lstrcatA(profile, kWininitName);

    // The section as it stands: NUL-separated lines; a full buffer is reported as size - 2.
    hold::Malloc<char> section;
    DWORD capacity = 4096, used = 0;
    for (;;) {
        section.reset(static_cast<char*>(std::malloc(capacity)));
        if (!section) return false;
        used = GetPrivateProfileSectionA(kRenameSection, section.get(), capacity, profile);
        if (used < capacity - 2) break;
        if (capacity >= kMaxSection) return false;
        capacity *= 2;
    }

    size_t fromLength = std::strlen(from), toLength = std::strlen(to);
    size_t total = used + (4 + toLength + 1) + (toLength + 1 + fromLength + 1) + 1;
    hold::Malloc<char> lines(static_cast<char*>(std::malloc(total)));
    if (!lines) return false;
    char* out = lines.get();
    std::memcpy(out, section.get(), used);
    out += used;
    auto put = [&out](const char* text, size_t n) { std::memcpy(out, text, n); out += n; };
    put("NUL=", 4);
    put(to, toLength);
    *out++ = '\0';
    put(to, toLength);
    *out++ = '=';
    put(from, fromLength);
    *out++ = '\0';
    *out++ = '\0';
    return WritePrivateProfileSectionA(kRenameSection, lines.get(), profile) != FALSE;
}

} // namespace

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_deleteFileNative(
    JNIEnv* env, jobject, jstring jpath, jint)
{
    hold::Malloc<char> path(getNativeName(env, jpath));
    if (!path) return kNotDone;
    // Only ever scheduled: the file stays until the next start.
    return MoveFileExA(path.get(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? kScheduled : kNotDone;
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_moveFileNative(
    JNIEnv* env, jobject, jstring jfrom, jstring jto, jint deferMode)
{
    // The second conversion only when the first worked: no JNI call with an error pending.
    hold::Malloc<char> from(getNativeName(env, jfrom));
    if (!from) return kNotDone;
    hold::Malloc<char> to(getNativeName(env, jto));
    if (!to) return kNotDone;

    if (MoveFileExA(from.get(), to.get(), MOVEFILE_REPLACE_EXISTING)) return kMovedNow;
    if (!inUse(GetLastError()) || deferMode <= kDeferNone) return kNotDone;   // any negative mode

    if (deferMode == kDeferMoveFileEx) {
        return MoveFileExA(from.get(), to.get(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING)
                   ? kScheduled : kNotDone;
    }
    return writeWininitRename(from.get(), to.get()) ? kScheduled : kNotDone;
}
