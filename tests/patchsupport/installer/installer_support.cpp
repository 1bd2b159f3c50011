/*
 * Calls the natives exported by Ostrela.dll as Java would and supplies the Java classes they
 * report to. Calls for the contract class go through the library's own static-call helper, while
 * calls for a variant class reach the same export with that other class handed in. Lines logged
 * through the contract class collect in one shared vector until takeLog empties it, so lines a
 * test leaves behind show up in the next one that looks. The rest makes a text conversion fail
 * inside the library and runs helper programs.
 */
#include "installer_support.h"

#include "check.h"

namespace it {

const char* const kClass = "com/corvane/apps/patch/service/installer/Win32Installer";
const char* const kWithoutLog = "com/corvane/testfixture/InstallerWithoutLog";
const char* const kThrowingLog = "com/corvane/testfixture/InstallerThrowingLog";

namespace {

std::vector<LogLine> g_log;
int g_throwingCalls = 0;

// The natives of Win32Installer, as the Java class declares them.
tjvm::ClassDef& withNatives(tjvm::ClassDef& def)
{
    return def.staticNativeMethod("nativeInit", "()I")
        .staticNativeMethod("nativeShuttingDown", "()Z")
        .staticNativeMethod("nativeCleanup", "()Z")
        .staticNativeMethod("nativeReboot", "(Z)I")
        .staticNativeMethod("nativeSendMessage", "(Ljava/lang/String;)V")
        .staticNativeMethod("getSystemUptime", "()J")
        .staticNativeMethod("getProcessCreationTime", "(Ljava/lang/String;)[I");
}

// The one place that declares the classes of these tests: the contract class's logMessage body,
// and two test-only classes that declare the same natives, one without logMessage and one
// whose logMessage throws.
void declareClasses()
{
    // The contract class comes from its class file: the test gives logMessage its body.
    tjvm::ClassDef(kClass)
        .staticMethod("logMessage", "(Ljava/lang/String;)V", [](JNIEnv*, jobject, const jvalue* a) {
            // The count is taken while the native is still inside its call, so it includes
            // references the native has not released yet.
            g_log.push_back({tjvm::utf8(a[0].l), tjvm::localRefCount()});
            return tjvm::V();
        })
        .define();
    tjvm::ClassDef withoutLog(kWithoutLog);
    withNatives(withoutLog).define();
    tjvm::ClassDef throwing(kThrowingLog);
    withNatives(throwing)
        .staticMethod("logMessage", "(Ljava/lang/String;)V", [](JNIEnv* env, jobject, const jvalue*) {
            // Counted before the throw, so a native that went on logging with the exception
            // pending would show as a second call.
            ++g_throwingCalls;
            jclass cls = env->FindClass("java/lang/IllegalStateException");
            // When FindClass returns null it has left its own exception pending, and nothing more
            // may be thrown over it.
            if (cls) env->ThrowNew(cls, "log refused");
            return tjvm::V();
        })
        .define();
}

// A native of Win32Installer called with another class as its declaring one (as if that class
// declared it): the export is the same, only the class handed in differs.
jvalue callAs(const char* cls, const char* name, const char* sig, const std::vector<tjvm::Arg>& args)
{
    // Resolved under kClass because a JNI export name is built from the class name; under the
    // variant's name another symbol would be looked for.
    tjvm::Binding b = library().bind(kClass, name, sig);
    if (!b.fn) {
        tst::fail(__FILE__, __LINE__, std::string("no binding for ") + name + ": " + b.problem);
        throw tst::Abort{};
    }
    return tjvm::callRawArgs(b.fn, cls, nullptr, sig, args);
}

jvalue call(const char* cls, const char* name, const char* sig, const std::vector<tjvm::Arg>& args = {})
{
    // Null and kClass take the same route. The names are compared as text, so a different pointer
    // to the same name works too.
    if (cls && std::string(cls) != kClass) return callAs(cls, name, sig, args);
    return library().callStaticArgs(kClass, name, sig, args);
}

int WINAPI failMarked(UINT cp, DWORD flags, LPCWCH text, int length, LPSTR out, int size, LPCCH def, LPBOOL used)
{
    // Only text passed with an explicit length is matched; a call with length -1 goes to the real
    // function even if it starts with U+2603.
    if (text && length > 0 && text[0] == 0x2603) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return WideCharToMultiByte(cp, flags, text, length, out, size, def, used);
}

} // namespace

tjvm::Library& library()
{
    static tjvm::Library l("Ostrela.dll");
    // Runs once, on the first call of library(). declareClasses must not call library() itself, as
    // that would re-enter this initialisation.
    static bool declared = (declareClasses(), true);
    (void)declared;
    return l;
}

HMODULE ostrela() { return library().module(); }

std::vector<LogLine> takeLog()
{
    std::vector<LogLine> lines;
    lines.swap(g_log);
    return lines;
}

std::vector<std::string> texts(const std::vector<LogLine>& lines)
{
    std::vector<std::string> out;
    for (const LogLine& l : lines) out.push_back(l.text);
    return out;
}

int throwingLogCalls() { return g_throwingCalls; }
void resetThrowingLogCalls() { g_throwingCalls = 0; }

jint nativeInit(const char* cls) { return call(cls, "nativeInit", "()I").i; }
bool nativeShuttingDown() { return call(nullptr, "nativeShuttingDown", "()Z").z != JNI_FALSE; }
bool nativeCleanup() { return call(nullptr, "nativeCleanup", "()Z").z != JNI_FALSE; }
jint nativeReboot(bool force, const char* cls) { return call(cls, "nativeReboot", "(Z)I", {tjvm::Z(force)}).i; }
void nativeSendMessage(const tjvm::Arg& message) { call(nullptr, "nativeSendMessage", "(Ljava/lang/String;)V", {message}); }
jlong getSystemUptime() { return call(nullptr, "getSystemUptime", "()J").j; }
jobject getProcessCreationTime(const tjvm::Arg& modulePath)
{
    return call(nullptr, "getProcessCreationTime", "(Ljava/lang/String;)[I", {modulePath}).l;
}

std::vector<jint> times(jobject result) { return result ? tjvm::elements<jint>(result) : std::vector<jint>{}; }

// The first three bytes are U+2603 in UTF-8, one UTF-16 unit by the time failMarked sees it.
const char* const kUnconvertible = "\xe2\x98\x83 snow";

UnconvertibleText::UnconvertibleText()
    : hook_(ostrela(), "kernel32.dll", "WideCharToMultiByte", reinterpret_cast<void*>(failMarked))
{
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

Program::Program(const std::string& commandLine)
{
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessA takes a writable command line, so it gets a copy.
    std::string cmd = commandLine;
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        // process_ stays null here, which makes started() false and leaves the destructor nothing
        // to do.
        tst::fail(__FILE__, __LINE__, "CreateProcessA failed: " + std::to_string(GetLastError()) + " for " + commandLine);
        return;
    }
    CloseHandle(pi.hThread);
    // As long as this handle is open, the system does not give the process id to another process.
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
}

Program::~Program()
{
    if (!process_) return;
    if (running()) {
        TerminateProcess(process_, 0xDEAD);
        // TerminateProcess returns before the process is gone; the wait, at most 5 seconds, lets
        // it finish first.
        WaitForSingleObject(process_, 5000);
    }
    CloseHandle(process_);
}

DWORD Program::exitCode(DWORD waitMs)
{
    // A program that never started gives the same marker as one that is still running after
    // waitMs.
    if (!process_ || WaitForSingleObject(process_, waitMs) != WAIT_OBJECT_0) return 0xFFFFFFFF;
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(process_, &code);
    return code;
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

std::string systemPath(const char* file)
{
    char dir[MAX_PATH];
    UINT n = GetSystemDirectoryA(dir, MAX_PATH);
    // On success n is the length without the terminating zero, so the string ends at the last
    // character of the folder.
    return std::string(dir, n) + "\\" + file;
}

} // namespace it
