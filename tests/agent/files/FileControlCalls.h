// Calls the natives of com.corvane.hvx6283e.win32.FileControlWin32 through the test JVM, the way
// Java does: on an instance of the class, by method name and descriptor. Text crosses as the
// system code page's ANSI text (converted to and from Java strings); null stays null.
#pragma once
#include <jni.h>
#include <windows.h>

#include <optional>
#include <string>

#include "check.h"
#include "testjvm.h"

namespace ftest {

// A Java String result: nullopt for null.
using JStr = std::optional<std::string>;

// A Java String argument from ANSI text, or null.
class JText {
public:
    JText(const char* text) : null_(text == nullptr), text_(text ? text : "") {}
    JText(const std::string& text) : text_(text) {}
    JText(std::nullptr_t) : null_(true) {}
    tjvm::Arg arg() const;
private:
    bool null_ = false;
    std::string text_;
};

class FileControl {
public:
    // The agent library next to the test program, or the library file given (a private copy
    // has its own process-wide state: cached platform test, bound functions, drive table).
    explicit FileControl(const char* library = "hvx6283e.dll");
    // A new copy of the agent library: loaded, it has process-wide state of its own.
    static std::string freshCopy();

    bool loaded() const { return lib_.loaded(); }
    HMODULE module() const { return lib_.module(); }

    int getFlags(const JText& path);
    bool setFlags(const JText& path, int flags);
    jlong getCreated(const JText& path);
    jlong getLastAccessed(const JText& path);
    jlong getLastModified(const JText& path);
    bool setCreated(const JText& path, jlong time);
    bool setLastAccessed(const JText& path, jlong time);
    bool setLastModified(const JText& path, jlong time);

    int deleteFile(const JText& path, int unused = 0);
    int moveFile(const JText& from, const JText& to, int deferMode);
    JStr getFullPathName(const JText& path);
    JStr getShortPathName(const JText& path);
    JStr getWindowsDirectory();
    JStr getSystemDirectory();
    JStr getUserName();
    JStr getComputerName();

    jlong getVersion(const JText& file);
    JStr getFileProperty(const JText& file, const JText& name);
    jlong getFreeSpace(const JText& path);
    bool isLocked(const JText& path);
    int getNumberOfDrives();
    JStr getDriveAt(int index);
    int getDriveType(const JText& root);
    bool supportsFileCompression(const JText& root);

private:
    jvalue call(const char* name, const char* sig, std::vector<tjvm::Arg> args);
    JStr text(jvalue result);
    tjvm::Library lib_;
    jobject self_ = nullptr;
};

// UTF-8 <-> ANSI (system code page).
std::string ansiToUtf8(const std::string& ansi);
std::string utf8ToAnsi(const std::string& utf8);

} // namespace ftest

namespace tst {
inline std::string show(const std::optional<std::string>& v) { return v ? show(*v) : std::string("null"); }
}
