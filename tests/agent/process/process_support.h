// What the process tests share: the natives called as Java calls them, the fixture programs,
// start results that clean up after themselves, and reading a pipe to its end.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "intercept.h"
#include "testjvm.h"
#include "thread.h"

namespace pt {

// The shared test threads and events.
using tst::Event;
using tst::Thread;

extern const char* const kClass;   // com/corvane/hvx6283e/win32/ProcessControlWin32

tjvm::Library& library();
HMODULE agent();   // the loaded hvx6283e.dll

std::string quoted(const std::string& path);
std::string consoleChild(const std::string& args);       // command line of the console child
std::string windowChild(const std::string& args);        // command line of the windowed child
std::string hex(const std::string& bytes);               // "A\xff" -> "41ff" (console child's out:/err:)
std::string tempFolder();                                // a new folder of this case (with "\")
bool waitForFile(const std::string& path, const std::string& text, DWORD ms);  // until it contains text

// Each line followed by "\n".
std::string joinLines(const std::vector<std::string>& lines);

// Text whose conversion to the code page fails inside the agent library while an
// UnconvertibleText lives (it starts with U+2603; the library's WideCharToMultiByte is hooked).
extern const char* const kUnconvertible;
class UnconvertibleText {
public:
    UnconvertibleText();
    bool active() const { return hook_.active(); }
private:
    tst::ImportHook hook_;
};

// A start result. What the test has not closed through closeHandle is closed when it goes,
// after ending a child that still runs.
class Started {
public:
    Started() = default;
    explicit Started(jintArray result);
    ~Started();
    Started(Started&& o) noexcept;
    Started& operator=(Started&& o) noexcept;
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    bool ok() const { return !values_.empty(); }
    size_t size() const { return values_.size(); }
    jint at(size_t i) const { return values_[i]; }
    jint process() const { return values_[0]; }
    jint pid() const { return values_[1]; }
    jint out() const { return values_[3]; }
    jint err() const { return values_[4]; }
    // Closes element i through closeHandle (true when the native succeeded).
    bool close(size_t i);
    void closeAll();

private:
    void release();
    std::vector<jint> values_;
    std::vector<bool> open_;
};

Started start(const std::string& commandLine, jobject environment = nullptr, const char* directory = nullptr,
              bool redirect = true, int flags = 0);
Started startUser(const std::string& commandLine, jobject environment, const char* directory, bool redirect,
                  int flags, bool useUserEnvironment);

jint readByte(jint pipe);                                        // readFromHandle(I)
jint readInto(jint pipe, jbyteArray buffer, jint offset, jint length);   // readFromHandle(I[BII)
jint available(jint pipe);
jint exitCode(jint process);
jint waitFor(jint process);
bool closeHandle(jint handle);
bool kill(jint process);
bool stopProcess(jint pid);
bool destroyProcess(jint pid);

// Reads with the array form until it returns something other than a count; *last gets that.
std::string readToEnd(jint pipe, jint* last = nullptr);
// Reads until `text` has arrived (or the end); what was read.
std::string readUntil(jint pipe, const std::string& text);

// Makes one JNI function of the calling thread's environment fail the way a JVM out of memory
// does (OutOfMemoryError pending, null result) while this lives.
class OutOfMemory {
public:
    enum class Function { NewIntArray };
    explicit OutOfMemory(Function fn);
    ~OutOfMemory();
    OutOfMemory(const OutOfMemory&) = delete;
    OutOfMemory& operator=(const OutOfMemory&) = delete;
private:
    JNIEnv* env_;
    const JNINativeInterface_* saved_;
    JNINativeInterface_ table_;
};

} // namespace pt
