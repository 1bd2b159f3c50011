// FileControlWin32: the file version and the named strings of a version resource.
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com_corvane_hvx6283e_win32_FileControlWin32.h"
#include "holders/Holders.h"
#include "jni/JniValues.h"

namespace {

constexpr jlong kNoVersion = -1;
// The string buffer: entries of up to 255 bytes come back whole, longer ones as their first 250.
constexpr size_t kStringBuffer = 256;
constexpr size_t kLongestWhole = kStringBuffer - 1;
constexpr size_t kCutLength = 250;
constexpr size_t kSubBlockBuffer = 256;

// The version resource of `file`, read whole; null when it has none.
hold::Malloc<BYTE> readVersionBlock(const char* file)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(file, &handle);
    if (size == 0) return {};
    hold::Malloc<BYTE> block = hold::Malloc<BYTE>::alloc(size);
    if (!block || !GetFileVersionInfoA(file, handle, size, block.get())) return {};
    return block;
}

// The text of entry `name` of the StringFileInfo block: in the file's translation when it
// lists exactly one, else in the user's language with the Unicode code page. A malloc'ed
// kStringBuffer-byte text that the caller frees, or null.
char* queryVersionString(const char* file, const char* name)
{
    hold::Malloc<char> result = hold::Malloc<char>::alloc(kStringBuffer);
    if (!result) return nullptr;
    hold::Malloc<BYTE> block = readVersionBlock(file);
    if (!block) return nullptr;

    char subBlock[kSubBlockBuffer];
    int formatted;
    void* translation = nullptr;
    UINT translationLength = 0;
    if (VerQueryValueA(block.get(), "\\VarFileInfo\\Translation", &translation, &translationLength) &&
        translation && translationLength == 4) {
        DWORD first;
        std::memcpy(&first, translation, sizeof first);
        WORD language = LOWORD(first), codePage = HIWORD(first);
        formatted = std::snprintf(subBlock, sizeof subBlock, "\\StringFileInfo\\%02X%02X%02X%02X\\%s",
                                  HIBYTE(language), LOBYTE(language), HIBYTE(codePage), LOBYTE(codePage), name);
    } else {
        formatted = std::snprintf(subBlock, sizeof subBlock, "\\StringFileInfo\\%04X04B0\\%s",
                                  static_cast<unsigned>(GetUserDefaultLangID()), name);
    }
    if (formatted < 0 || static_cast<size_t>(formatted) >= sizeof subBlock) return nullptr;   // name too long

    void* value = nullptr;
    UINT valueLength = 0;
    if (!VerQueryValueA(block.get(), subBlock, &value, &valueLength) || !value) return nullptr;
    // Never past what Windows reported (which may or may not count the terminator).
    size_t length = strnlen(static_cast<const char*>(value), valueLength);
    if (length > kLongestWhole) length = kCutLength;
    std::memcpy(result.get(), value, length);
    result[length] = '\0';
    return result.release();
}

} // namespace

JNIEXPORT jlong JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getVersionNative(
    JNIEnv* env, jobject, jstring jfile)
{
    hold::Malloc<char> file(getNativeName(env, jfile));
    if (!file) return kNoVersion;
    hold::Malloc<BYTE> block = readVersionBlock(file.get());
    if (!block) return kNoVersion;
    void* root = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.get(), "\\", &root, &length) || !root || length < sizeof(VS_FIXEDFILEINFO))
        return kNoVersion;
    const VS_FIXEDFILEINFO* info = static_cast<const VS_FIXEDFILEINFO*>(root);
    return static_cast<jlong>((static_cast<ULONGLONG>(info->dwFileVersionMS) << 32) | info->dwFileVersionLS);
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_FileControlWin32_getFilePropertyNative(
    JNIEnv* env, jobject, jstring jfile, jstring jname)
{
    // The second conversion only when the first worked: no JNI call with an error pending.
    hold::Malloc<char> file(getNativeName(env, jfile));
    if (!file) return nullptr;
    hold::Malloc<char> name(getNativeName(env, jname));
    if (!name) return nullptr;
    hold::Malloc<char> text(queryVersionString(file.get(), name.get()));
    if (!text) return nullptr;
    return newJavaString(env, text.get());
}
