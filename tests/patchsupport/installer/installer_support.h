// What the patch installer tests share: the library and Win32Installer as Java declares it (with
// a logMessage that records each line), its two variants, the natives called as Java calls
// them, and small thread, event and program helpers.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "intercept.h"
#include "testjvm.h"
#include "thread.h"

namespace it {

// The shared test threads and events.
using tst::Event;
using tst::Thread;

extern const char* const kClass;            // com/corvane/apps/patch/service/installer/Win32Installer
extern const char* const kWithoutLog;       // the same natives' class without logMessage
extern const char* const kThrowingLog;      // one whose logMessage throws IllegalStateException

tjvm::Library& library();                   // Ostrela.dll, with the classes declared
HMODULE ostrela();

// The lines logMessage received since the last take, and the thread's live local references
// at each call (a native that keeps each line's string makes that count grow).
struct LogLine {
    std::string text;
    int localRefs;
};
std::vector<LogLine> takeLog();
std::vector<std::string> texts(const std::vector<LogLine>& lines);
int throwingLogCalls();   // calls of the throwing variant's logMessage since the last take
void resetThrowingLogCalls();

// The natives, called on the current thread through the class Java binds them to (or, with
// `cls`, through the decorated export with that class as the declaring one).
jint nativeInit(const char* cls = nullptr);
bool nativeShuttingDown();
bool nativeCleanup();
jint nativeReboot(bool force, const char* cls = nullptr);
void nativeSendMessage(const tjvm::Arg& message);
jlong getSystemUptime();
jobject getProcessCreationTime(const tjvm::Arg& modulePath);
std::vector<jint> times(jobject result);    // the int[] as a vector; {} for null

// Text whose conversion to the code page fails inside Ostrela while an UnconvertibleText
// lives (it starts with U+2603; the library's WideCharToMultiByte is hooked).
extern const char* const kUnconvertible;
class UnconvertibleText {
public:
    UnconvertibleText();
    bool active() const { return hook_.active(); }
private:
    tst::ImportHook hook_;
};

// Each line followed by "\n".
std::string joinLines(const std::vector<std::string>& lines);

// A fixture program started with CreateProcessA; ended (if still running) and closed when it
// goes.
class Program {
public:
    explicit Program(const std::string& commandLine);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    bool started() const { return process_ != nullptr; }
    HANDLE process() const { return process_; }
    DWORD pid() const { return pid_; }
    bool running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
    DWORD exitCode(DWORD waitMs);   // after it ended; 0xFFFFFFFF when it did not end in time
private:
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

std::string quoted(const std::string& path);
// "<system folder>\\<file>", the path a system DLL is to be loaded by.
std::string systemPath(const char* file);

} // namespace it
