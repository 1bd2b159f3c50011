/*
 * Calls the native process functions of the agent library through a test JVM and turns their
 * results into C++ values. One lazily loaded library serves all these calls. A start call hands
 * its int array to a Started, which owns the handles in it; the read, wait and close helpers take
 * the raw numbers from there. Two scoped helpers make a text conversion or a JNI allocation fail
 * until they are destroyed.
 */
#include "process_support.h"

#include <cstdio>

#include "check.h"
#include "programs.h"
#include "tempdir.h"

namespace pt {

const char* const kClass = "com/corvane/hvx6283e/win32/ProcessControlWin32";

tjvm::Library& library()
{
    static tjvm::Library lib("hvx6283e.dll");
    return lib;
}

HMODULE agent() { return library().module(); }

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// Quotes just the program path; arguments are appended as given, so one with spaces must arrive
// already quoted.
std::string consoleChild(const std::string& args) { return quoted(tst::binPath("proc_console_child.exe")) + " " + args; }
std::string windowChild(const std::string& args) { return quoted(tst::binPath("proc_window_child.exe")) + " " + args; }

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0x9c gives 9 and
    // 12, so "9c".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

namespace {
// The case folders, removed when the test program ends.
struct Folders {
    std::vector<std::string> made;
    ~Folders() { for (auto& f : made) tst::removeTree(f); }
};
Folders g_folders;
} // namespace

std::string tempFolder()
{
    static int counter = 0;
    // The counter keeps names distinct when two calls fall in the same clock tick.
    std::string path = tst::tempFolderA() + tst::uniqueName("pct") + "_" + std::to_string(GetTickCount()) + "_" +
                       std::to_string(++counter) + "\\";
    tst::freshFolder(path);
    g_folders.made.push_back(path);
    return path;
}

bool waitForFile(const std::string& path, const std::string& text, DWORD ms)
{
    DWORD startTick = GetTickCount();
    for (;;) {
        if (tst::readFile(path).find(text) != std::string::npos) return true;
        // Unsigned subtraction survives the tick counter wrapping: from 0xFFFFFFF0 to 0x10 is 32
        // ms. The file is read before this test, so a limit of 0 still gets one look.
        if (GetTickCount() - startTick > ms) return false;
        Sleep(20);
    }
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

const char* const kUnconvertible = "\xe2\x98\x83 snow";

namespace {
int WINAPI failMarked(UINT cp, DWORD flags, LPCWCH text, int length, LPSTR out, int size, LPCCH def, LPBOOL used)
{
    // Text passed with length -1 (null-terminated) does not match and is converted normally.
    if (text && length > 0 && text[0] == 0x2603) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // The hook is placed on the agent module, so this call from the test program reaches the real
    // function instead of coming back here.
    return WideCharToMultiByte(cp, flags, text, length, out, size, def, used);
}
} // namespace

UnconvertibleText::UnconvertibleText()
    : hook_(agent(), "kernel32.dll", "WideCharToMultiByte", reinterpret_cast<void*>(failMarked))
{
}

Started::Started(jintArray result)
{
    // A null result leaves both vectors empty, which is what ok() reports as a failed start.
    if (!result) return;
    values_ = tjvm::elements<jint>(result);
    open_.assign(values_.size(), true);
    if (values_.size() > 1) open_[1] = false;   // the process identifier
    if (values_.size() > 2) open_[2] = false;   // always 0
}

Started::Started(Started&& o) noexcept : values_(std::move(o.values_)), open_(std::move(o.open_))
{
    o.values_.clear();
    o.open_.clear();
}

Started& Started::operator=(Started&& o) noexcept
{
    if (this != &o) {
        // What this object held is ended and closed before the new values overwrite it. Without
        // the self-assignment check, that would destroy the very values being assigned.
        release();
        values_ = std::move(o.values_);
        open_ = std::move(o.open_);
        o.values_.clear();
        o.open_.clear();
    }
    return *this;
}

Started::~Started() { release(); }

void Started::release()
{
    if (values_.empty()) return;
    HANDLE process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(values_[0]));
    // The child is ended only while its process handle is still open here; once a test has closed
    // element 0, a running child is left alone.
    if (open_[0]) {
        DWORD code = 0;
        if (GetExitCodeProcess(process, &code) && code == STILL_ACTIVE) {
            TerminateProcess(process, 1);
            // TerminateProcess only initiates the end, so wait for the child to be gone, for at
            // most five seconds.
            WaitForSingleObject(process, 5000);
        }
    }
    // Closes directly through Win32, so cleanup does not depend on the native under test.
    for (size_t i = 0; i < values_.size(); ++i)
        if (open_[i]) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(values_[i])));
    values_.clear();
    open_.clear();
}

bool Started::close(size_t i)
{
    if (i >= values_.size() || !open_[i]) return false;
    // Marked before the call, so release() will not close the handle a second time whatever the
    // native returns.
    open_[i] = false;
    return closeHandle(values_[i]);
}

// The values stay readable afterwards, but release() then has nothing left to end or close.
void Started::closeAll()
{
    for (size_t i = 0; i < values_.size(); ++i)
        if (open_[i]) close(i);
}

Started start(const std::string& commandLine, jobject environment, const char* directory, bool redirect, int flags)
{
    jvalue r = library().callStatic(kClass, "startProcessNative", "(Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;ZI)[I",
                                    commandLine, environment, directory ? tjvm::Arg(directory) : tjvm::Arg(nullptr),
                                    tjvm::Z(redirect), tjvm::I(flags));
    return Started(static_cast<jintArray>(r.l));
}

Started startUser(const std::string& commandLine, jobject environment, const char* directory, bool redirect,
                  int flags, bool useUserEnvironment)
{
    jvalue r = library().callStatic(kClass, "startUserProcessNative",
                                    "(Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;ZIZ)[I",
                                    commandLine, environment, directory ? tjvm::Arg(directory) : tjvm::Arg(nullptr),
                                    tjvm::Z(redirect), tjvm::I(flags), tjvm::Z(useUserEnvironment));
    return Started(static_cast<jintArray>(r.l));
}

jint readByte(jint pipe) { return library().callStatic(kClass, "readFromHandle", "(I)I", tjvm::I(pipe)).i; }
jint readInto(jint pipe, jbyteArray buffer, jint offset, jint length)
{
    return library().callStatic(kClass, "readFromHandle", "(I[BII)I", tjvm::I(pipe), tjvm::L(buffer),
                                tjvm::I(offset), tjvm::I(length)).i;
}
jint available(jint pipe) { return library().callStatic(kClass, "availableFromPipeHandle", "(I)I", tjvm::I(pipe)).i; }
jint exitCode(jint process) { return library().callStatic(kClass, "getExitCodeNative", "(I)I", tjvm::I(process)).i; }
jint waitFor(jint process) { return library().callStatic(kClass, "waitProcessFinishedNative", "(I)I", tjvm::I(process)).i; }
bool closeHandle(jint handle) { return library().callStatic(kClass, "closeHandle", "(I)Z", tjvm::I(handle)).z != JNI_FALSE; }
bool kill(jint process) { return library().callStatic(kClass, "killProcessNative", "(I)Z", tjvm::I(process)).z != JNI_FALSE; }
// This and destroyProcess take a process identifier, while kill takes a process handle. Both are
// jint, so the compiler cannot catch a mix-up.
bool stopProcess(jint pid) { return library().callStatic(kClass, "stopProcessNative", "(I)Z", tjvm::I(pid)).z != JNI_FALSE; }
bool destroyProcess(jint pid) { return library().callStatic(kClass, "destroyProcessNative", "(I)Z", tjvm::I(pid)).z != JNI_FALSE; }

std::string readToEnd(jint pipe, jint* last)
{
    std::string out;
    jbyteArray buffer = tjvm::newByteArray(std::vector<jbyte>(512));
    for (;;) {
        jint n = readInto(pipe, buffer, 0, 512);
        if (n <= 0) {
            if (last) *last = n;
            break;
        }
        std::vector<jbyte> bytes = tjvm::elements<jbyte>(buffer);
        // Append only the first n bytes: after a read of 3, the other 509 are left over from
        // before.
        out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(n));
    }
    tjvm::env()->DeleteLocalRef(buffer);
    return out;
}

std::string readUntil(jint pipe, const std::string& text)
{
    std::string out;
    // Reading single bytes leaves everything after the text in the pipe: waiting for "ready" in
    // "ready\nmore" leaves "\nmore". An empty text returns at once without reading.
    while (out.find(text) == std::string::npos) {
        jint b = readByte(pipe);
        if (b < 0) break;
        out += static_cast<char>(b);
    }
    return out;
}

namespace {
const JNINativeInterface_* g_realJni = nullptr;

void raiseOutOfMemory(JNIEnv* env)
{
    // Goes through the saved table, so raising the error does not depend on the replaced one. If
    // the class is not found, the exception from FindClass stays pending.
    jclass cls = g_realJni->FindClass(env, "java/lang/OutOfMemoryError");
    if (!cls) return;
    g_realJni->ThrowNew(env, cls, "out of memory (test)");
    g_realJni->DeleteLocalRef(env, cls);
}
jintArray JNICALL failNewIntArray(JNIEnv* env, jsize) { raiseOutOfMemory(env); return nullptr; }
} // namespace

// The table is copied whole, so functions other than the chosen one keep working.
OutOfMemory::OutOfMemory(Function fn) : env_(tjvm::env()), saved_(env_->functions), table_(*env_->functions)
{
    g_realJni = saved_;
    if (fn == Function::NewIntArray) table_.NewIntArray = failNewIntArray;
    // Switched last, once the copy is patched. The environment now points into this object, so it
    // must be restored before the object goes.
    env_->functions = &table_;
}

OutOfMemory::~OutOfMemory() { env_->functions = saved_; }

} // namespace pt
