/*
 * Turns typed C++ calls into JNI calls on one Java object and their results back into C++ values.
 * Text goes out through JText::arg, from ANSI to UTF-8, and comes back through text, with null
 * kept apart from the empty string both ways. A wrapper names the native, gives its descriptor and
 * reads one member of the returned jvalue. That member must match the descriptor's return type, as
 * the union does not tell which one was set.
 */
#include "FileControlCalls.h"

#include "FilesTest.h"

namespace ftest {

namespace {

const char kClass[] = "com/corvane/hvx6283e/win32/FileControlWin32";
const char kString[] = "Ljava/lang/String;";

// Goes through UTF-16, as Windows has no direct conversion between two code pages. With code page
// 1252, e-acute is the byte E9, then one UTF-16 unit, then C3 A9 in UTF-8. Explicit lengths keep
// the terminating NUL out of the counts.
std::string convert(const std::string& text, UINT from, UINT to)
{
    // MultiByteToWideChar rejects a source length of 0, so empty text never reaches it.
    if (text.empty()) return text;
    int n = MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    // The last two arguments must be null when the target is CP_UTF8. Towards ANSI, a character
    // that the code page lacks is replaced without notice.
    int m = WideCharToMultiByte(to, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(m), '\0');
    WideCharToMultiByte(to, 0, wide.data(), n, &out[0], m, nullptr, nullptr);
    return out;
}

// For example, a String and an int giving a boolean become "(Ljava/lang/String;I)Z".
std::string sig(const char* params, const char* result)
{
    return std::string("(") + params + ")" + result;
}

} // namespace

std::string ansiToUtf8(const std::string& ansi) { return convert(ansi, CP_ACP, CP_UTF8); }
std::string utf8ToAnsi(const std::string& utf8) { return convert(utf8, CP_UTF8, CP_ACP); }

// JText(nullptr) crosses as a null reference, JText("") as a String of length 0. The cast selects
// the overload for C strings.
tjvm::Arg JText::arg() const
{
    if (null_) return tjvm::Arg(static_cast<const char*>(nullptr));
    return tjvm::Arg(ansiToUtf8(text_));
}

FileControl::FileControl(const char* library) : lib_(library)
{
    self_ = tjvm::allocObject(kClass);
}

std::string FileControl::freshCopy()
{
    // Copies stay loaded (the test JVM never unloads a library), so each program leaves its
    // own behind and removes those of programs that have ended.
    static int serial = 0;
    std::string folder = tst::tempFolderA() + "files_library_copies\\";
    // Only the first call cleans up; a later sweep could delete a copy this program has made but
    // not yet loaded.
    if (serial == 0) {
        CreateDirectoryA(folder.c_str(), nullptr);
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((folder + "*.dll").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            // Deleting fails for a copy that a running program still has loaded, and the ignored
            // result leaves that file in place.
            do DeleteFileA((folder + found.cFileName).c_str());
            while (FindNextFileA(search, &found));
            FindClose(search);
        }
    }
    // Process 4120 gets hvx6283e_4120_1.dll, then hvx6283e_4120_2.dll. The path must be new each
    // time, since loading the same path again returns the module already loaded, with its existing
    // state.
    std::string copy = folder + "hvx6283e_" + std::to_string(GetCurrentProcessId()) + "_" +
                       std::to_string(++serial) + ".dll";
    CopyFileA(tst::binPath("hvx6283e.dll").c_str(), copy.c_str(), FALSE);
    return copy;
}

// The wrappers pass c_str() of temporary strings; these live until the end of the full expression,
// so they outlast the call.
jvalue FileControl::call(const char* name, const char* signature, std::vector<tjvm::Arg> args)
{
    return lib_.callArgs(nullptr, self_, name, signature, args);
}

JStr FileControl::text(jvalue result)
{
    if (!result.l) return std::nullopt;
    return utf8ToAnsi(tjvm::utf8(result.l));
}

// A std::string, so that S + "I" concatenates; two plain literals or char arrays cannot be added.
static const std::string S(kString);

int FileControl::getFlags(const JText& p) { return call("getFlagsNative", sig(kString, "I").c_str(), {p.arg()}).i; }
bool FileControl::setFlags(const JText& p, int flags)
{ return call("setFlagsNative", sig((S + "I").c_str(), "Z").c_str(), {p.arg(), tjvm::I(flags)}).z != JNI_FALSE; }
// Times are read from the 64-bit member; .i would drop the upper half.
jlong FileControl::getCreated(const JText& p) { return call("getCreatedNative", sig(kString, "J").c_str(), {p.arg()}).j; }
jlong FileControl::getLastAccessed(const JText& p) { return call("getLastAccessedNative", sig(kString, "J").c_str(), {p.arg()}).j; }
jlong FileControl::getLastModified(const JText& p) { return call("getLastModifiedNative", sig(kString, "J").c_str(), {p.arg()}).j; }
bool FileControl::setCreated(const JText& p, jlong t)
{ return call("setCreatedNative", sig((S + "J").c_str(), "Z").c_str(), {p.arg(), tjvm::J(t)}).z != JNI_FALSE; }
bool FileControl::setLastAccessed(const JText& p, jlong t)
{ return call("setLastAccessedNative", sig((S + "J").c_str(), "Z").c_str(), {p.arg(), tjvm::J(t)}).z != JNI_FALSE; }
bool FileControl::setLastModified(const JText& p, jlong t)
{ return call("setLastModifiedNative", sig((S + "J").c_str(), "Z").c_str(), {p.arg(), tjvm::J(t)}).z != JNI_FALSE; }

// The int is passed even when a test has no use for it, because the descriptor is part of how a
// native is found.
int FileControl::deleteFile(const JText& p, int unused)
{ return call("deleteFileNative", sig((S + "I").c_str(), "I").c_str(), {p.arg(), tjvm::I(unused)}).i; }
int FileControl::moveFile(const JText& from, const JText& to, int mode)
{ return call("moveFileNative", sig((S + S + "I").c_str(), "I").c_str(), {from.arg(), to.arg(), tjvm::I(mode)}).i; }
JStr FileControl::getFullPathName(const JText& p) { return text(call("getFullPathNameNative", sig(kString, kString).c_str(), {p.arg()})); }
JStr FileControl::getShortPathName(const JText& p) { return text(call("getShortPathNameNative", sig(kString, kString).c_str(), {p.arg()})); }
JStr FileControl::getWindowsDirectory() { return text(call("getWindowsDirectoryNative", sig("", kString).c_str(), {})); }
JStr FileControl::getSystemDirectory() { return text(call("getSystemDirectoryNative", sig("", kString).c_str(), {})); }
JStr FileControl::getUserName() { return text(call("getUserNameNative", sig("", kString).c_str(), {})); }
JStr FileControl::getComputerName() { return text(call("getComputerNameNative", sig("", kString).c_str(), {})); }

jlong FileControl::getVersion(const JText& f) { return call("getVersionNative", sig(kString, "J").c_str(), {f.arg()}).j; }
JStr FileControl::getFileProperty(const JText& f, const JText& n)
{ return text(call("getFilePropertyNative", sig((S + S).c_str(), kString).c_str(), {f.arg(), n.arg()})); }
jlong FileControl::getFreeSpace(const JText& p) { return call("getFreeSpaceNative", sig(kString, "J").c_str(), {p.arg()}).j; }
bool FileControl::isLocked(const JText& p) { return call("isLockedNative", sig(kString, "Z").c_str(), {p.arg()}).z != JNI_FALSE; }
// This native and getDriveAt go by names without the "Native" ending that the others have.
int FileControl::getNumberOfDrives() { return call("getNumberOfDrives", "()I", {}).i; }
JStr FileControl::getDriveAt(int index) { return text(call("getDriveAt", sig("I", kString).c_str(), {tjvm::I(index)})); }
int FileControl::getDriveType(const JText& r) { return call("getDriveTypeNative", sig(kString, "I").c_str(), {r.arg()}).i; }
bool FileControl::supportsFileCompression(const JText& r)
{ return call("supportsFileCompressionNative", sig(kString, "Z").c_str(), {r.arg()}).z != JNI_FALSE; }

} // namespace ftest
