// The shell natives of the agent library as Java calls them: the Java classes declared once,
// the library, calls whose printed bytes are captured, and the calling thread's COM state.
#pragma once
#include <jni.h>
#include <windows.h>

#include <string>
#include <vector>

#include "testjvm.h"

namespace stest {

extern const char* const kShellLink;    // com/corvane/hvx6283e/win32/ShellLinkObject
extern const char* const kShortcut;     // com/corvane/hvx6283e/win32/WIShortcutObject
extern const char* const kFontFile;     // com/corvane/hvx6283e/win32/FontFileObject
extern const char* const kDllObject;    // com/corvane/hvx/objs/DLLObject
extern const char* const kSharedFile;   // com/corvane/hvx6283e/win32/SharedFileWin32
extern const char* const kWts;          // com/corvane/hvx6283e/win32/WTS

// Declares the six classes as java/ declares them.
void declareClasses();
// A new object of one of them, as `new` makes it.
jobject newObject(const char* cls);

// The agent library (by default the one next to the test program).
tjvm::Library& library(const char* file = "hvx6283e.dll");

struct Call {
    jvalue result{};
    std::string out;   // the exact bytes printed
};
// An instance native called as Java calls it, what it prints captured. Text arguments become
// Java strings (a null const char* a null reference).
Call call(jobject self, const char* method, const char* sig, const std::vector<tjvm::Arg>& args);

// The calling thread's COM apartment: "none", "sta" or "mta".
std::string apartment();

// A String field as UTF-8, or "<null>".
std::string stringField(jobject obj, const char* field);

} // namespace stest
