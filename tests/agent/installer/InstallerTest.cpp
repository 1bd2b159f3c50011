/*
 * Calls the natives of the agent library inside a test JVM and records what they call back.
 * library() loads the DLL and defines the Java class whose message methods store a Notice for each
 * call; the call helpers go through it, so the class exists before a native runs. loadAPIs returns
 * the address of a function table as a jint, and field and setField read and write its slots
 * directly, which lets countCalls and answerFrom put stubs in place of installer functions.
 * Notices, answers and counters are global to the process, so a test has to take or reset them
 * before it relies on their values.
 */
#include "InstallerTest.h"

#include <cstring>
#include <set>
#include <utility>

#include "check.h"
#include "lock.h"
#include "programs.h"

namespace mt {

const char* const kClass = "com/corvane/hvx6283e/win32/MSIControlWin32";

namespace {

tst::Lock g_lock;
// Guards g_notices, g_throwText, g_answers and g_nextAnswer, since callbacks and stubs can run on
// threads other than the test's own. The call counters are changed with interlocked operations
// instead.
struct Locked : tst::Locked {
    Locked() : tst::Locked(g_lock) {}
};

std::vector<Notice> g_notices;
volatile LONG g_callsUntilThrow = 0;   // 0: never; else the calls left before the throwing one
std::string g_throwText;
jshort g_versionMajor = 3;
bool g_versionThrows = false;
volatile LONG g_versionCalls = 0;

// ThrowNew only leaves the exception pending; the native meets it once the callback has returned.
// If the class is not found, the exception raised by FindClass stays pending instead.
void throwIllegalState(JNIEnv* env, const std::string& message)
{
    jclass cls = env->FindClass("java/lang/IllegalStateException");
    if (cls) {
        env->ThrowNew(cls, message.c_str());
        env->DeleteLocalRef(cls);
    }
}

// Builds the body for both message methods; the captured flag is the only difference between them.
// Thread, attachment and reference count are read before anything is thrown, so they show the
// state in which the native made the call.
tjvm::Body notice(bool error)
{
    return [error](JNIEnv* env, jobject self, const jvalue* args) {
        Notice n;
        n.error = error;
        n.text = args[0].l ? tjvm::utf8(args[0].l) : "<null>";
        n.thread = GetCurrentThreadId();
        n.how = tjvm::attachInfo().how;
        n.localRefs = tjvm::localRefCount();
        n.receiverClass = tjvm::className(self);
        int number;
        bool throwNow;
        {
            Locked l;
            g_notices.push_back(n);
            // Counted under the same lock as the insertion, so that callbacks running at once get
            // different numbers. The count starts again at 1 after takeNotices has emptied the
            // list.
            number = static_cast<int>(g_notices.size());
            throwNow = !g_throwText.empty() && n.text == g_throwText;
            // Cleared on the first match, so a later notice with the same text goes through.
            if (throwNow) g_throwText.clear();
        }
        // With 2 set, the first call lowers it to 1 and the second to 0, which throws; at 0 the
        // counting stops. The exception is raised outside the lock, so no JNI call is made while
        // holding it.
        if (g_callsUntilThrow > 0 && InterlockedDecrement(&g_callsUntilThrow) == 0) throwNow = true;
        if (throwNow) throwIllegalState(env, "callback " + std::to_string(number));
        return tjvm::V();
    };
}

// JNI hands a static native its class and the others an object, so call() needs to know which kind
// a name is. A new static native must be added here, or it would be called on an instance.
const std::set<std::string>& staticNatives()
{
    static const std::set<std::string> names = {"hasWindowsInstaller", "hasWinInet", "loadAPIs", "unloadAPIs",
                                                "resolveInternalUIFlagNative"};
    return names;
}

} // namespace

// Both statics are initialized once, on the first call and in this order: the DLL is loaded, then
// the class is defined. Later calls only return the library.
tjvm::Library& library()
{
    static tjvm::Library lib("hvx6283e.dll");
    static bool defined = [] {
        tjvm::ClassDef(kClass)
            .method("msiNotifyInfo", "(Ljava/lang/String;)V", notice(false))
            .method("msiNotifyError", "(Ljava/lang/String;)V", notice(true))
            .staticMethod("getVersionMajor", "()S", [](JNIEnv* env, jobject, const jvalue*) {
                InterlockedIncrement(&g_versionCalls);
                if (g_versionThrows) throwIllegalState(env, "no version");
                return tjvm::S(g_versionMajor).value;
            })
            .define();
        return true;
    }();
    (void)defined;
    return lib;
}

HMODULE agent() { return library().module(); }

jobject control()
{
    // Called for its side effect: the class must be defined before an object of it can be
    // allocated.
    library();
    return tjvm::allocObject(kClass);
}

jvalue call(const char* name, const char* sig, const std::vector<tjvm::Arg>& args, jobject self)
{
    if (staticNatives().count(name)) return library().callStaticArgs(kClass, name, sig, args);
    return library().callArgs(nullptr, self ? self : control(), name, sig, args);
}

jvalue callWith(jobject self, const char* name, const char* sig, const std::vector<tjvm::Arg>& args)
{
    // Binding by kClass and not by the class of self is what lets an object of an unrelated class
    // reach the native.
    tjvm::Binding b = library().bind(kClass, name, sig);
    REQUIRE(b.fn != nullptr);
    return tjvm::callRawArgs(b.fn, nullptr, self, sig, args);
}

jint loadAPIs() { return call("loadAPIs", "()I", {}).i; }
void unloadAPIs(jint table) { call("unloadAPIs", "(I)V", {tjvm::I(table)}); }
void initCallback(jint table, jobject self) { call("initCallback", "(I)V", {tjvm::I(table)}, self); }
jint installProduct(jint table, const tjvm::Arg& path, const tjvm::Arg& commandLine)
{
    return call("installProduct", "(ILjava/lang/String;Ljava/lang/String;)I", {tjvm::I(table), path, commandLine}).i;
}

std::string text(jobject s) { return s ? tjvm::utf8(s) : "<null>"; }
std::string text(jvalue v) { return text(v.l); }

std::string thrown()
{
    tjvm::Thrown t = tjvm::takeException();
    if (!t) return "<none>";
    return t.className + ": " + t.message;
}

// ---- The table

const char* functionName(int number)
{
    // The index is the field number, so slot 0 is padding. The null entries at 1, 35 and 38 to 41
    // hold modules, the environment and callback data, not functions looked up by name; they must
    // stay, or every later name would shift.
    static const char* const names[kFields + 1] = {
        nullptr, nullptr, "MsiOpenPackageA", "MsiOpenProductA", "MsiOpenDatabaseA", "MsiCloseHandle",
        "MsiGetPropertyA", "MsiGetProductPropertyA", "MsiGetProductInfoA", "MsiQueryProductStateA",
        "MsiSetInternalUI", "MsiSetExternalUIA", "MsiEnableLogA", "MsiInstallProductA",
        "MsiConfigureProductExA", "MsiCloseAllHandles", "MsiGetSummaryInformationA",
        "MsiSummaryInfoGetPropertyA", "MsiApplyPatchA", "MsiSourceListAddSourceA",
        "MsiSourceListForceResolutionA", "MsiReinstallProductA", "MsiEnumProductsA", "MsiEnumPatchesA",
        "MsiDatabaseOpenViewA", "MsiViewExecute", "MsiViewFetch", "MsiViewClose",
        "MsiDatabaseApplyTransformA", "MsiRecordDataSize", "MsiRecordGetFieldCount", "MsiRecordIsNull",
        "MsiRecordGetStringA", "MsiRecordGetInteger", "MsiVerifyPackageA", nullptr, "CreateUrlCacheEntryA",
        "CommitUrlCacheEntryA", nullptr, nullptr, nullptr, nullptr, "MsiCreateRecord", "MsiRecordSetStringA",
    };
    return number >= 1 && number <= kFields ? names[number] : nullptr;
}

void* field(jint table, int number)
{
    // Going through uint32_t keeps an address above 0x7FFFFFFF from being sign-extended. Numbers
    // start at 1, so with 4-byte pointers field 13 lies at byte 48. Neither table nor number is
    // checked: a zero table would be dereferenced.
    return reinterpret_cast<void**>(static_cast<uintptr_t>(static_cast<uint32_t>(table)))[number - 1];
}

void setField(jint table, int number, void* value)
{
    reinterpret_cast<void**>(static_cast<uintptr_t>(static_cast<uint32_t>(table)))[number - 1] = value;
}

Table::Table() : table_(loadAPIs()) {}
Table::~Table()
{
    if (table_) unloadAPIs(table_);
}

namespace {

volatile LONG g_installerCalls = 0;
std::vector<UINT> g_answers;
size_t g_nextAnswer = 0;
volatile LONG g_answeredCalls = 0;

// Ignores its index and is always DWORD, so expanding a pack of N indices yields N parameters of
// 32 bits. counted<0, 1, 2> thus takes three words, 12 bytes.
template <size_t> using Word = DWORD;
template <size_t... I> UINT WINAPI counted(Word<I>...)
{
    InterlockedIncrement(&g_installerCalls);
    return 0;
}
// With answers {5, 7} the calls return 5, 7, 0, 0 and so on. The lock keeps two threads from
// taking the same answer.
template <size_t... I> UINT WINAPI answering(Word<I>...)
{
    InterlockedIncrement(&g_answeredCalls);
    Locked l;
    return g_nextAnswer < g_answers.size() ? g_answers[g_nextAnswer++] : 0;
}
template <size_t... I> std::pair<void*, void*> stubs(std::index_sequence<I...>)
{
    return {reinterpret_cast<void*>(&counted<I...>), reinterpret_cast<void*>(&answering<I...>)};
}

// The counting and the answering function for each field: what it takes off the stack (stdcall)
// must match the installer's function.
std::pair<void*, void*> stubsFor(int number)
{
    // A stdcall function removes its own arguments, so a stub with one word too few would leave
    // the caller's stack off by 4 bytes. Fields that are not functions get null stubs.
    switch (number) {
    case kCloseAllHandles:
        return stubs(std::make_index_sequence<0>{});
    case kCloseHandle: case kQueryProductState: case kViewClose: case kRecordGetFieldCount:
    case kVerifyPackage: case kCreateRecord:
        return stubs(std::make_index_sequence<1>{});
    case kOpenPackage: case kOpenProduct: case kSetInternalUI: case kInstallProduct: case kReinstallProduct:
    case kEnumProducts: case kViewExecute: case kViewFetch: case kRecordDataSize: case kRecordIsNull:
    case kRecordGetInteger:
        return stubs(std::make_index_sequence<2>{});
    case kOpenDatabase: case kSetExternalUI: case kEnableLog: case kSourceListForceResolution:
    case kDatabaseOpenView: case kDatabaseApplyTransform: case kRecordSetString:
        return stubs(std::make_index_sequence<3>{});
    case kGetProperty: case kGetProductProperty: case kGetProductInfo: case kConfigureProductEx:
    case kGetSummaryInformation: case kApplyPatch: case kSourceListAddSource: case kRecordGetString:
        return stubs(std::make_index_sequence<4>{});
    case kEnumPatches: case kCreateUrlCacheEntry:
        return stubs(std::make_index_sequence<5>{});
    case kSummaryInfoGetProperty:
        return stubs(std::make_index_sequence<7>{});
    case kCommitUrlCacheEntry:   // two FILETIMEs by value
        // Nine parameters, two of them two words wide: 7 + 2 * 2 = 11.
        return stubs(std::make_index_sequence<11>{});
    default:
        return {nullptr, nullptr};
    }
}

} // namespace

void countCalls(jint table)
{
    // Fields without a stub, such as the module handles and the listener, keep their values. An
    // answering stub set earlier is overwritten, so answerFrom has to come after this call.
    for (int number = 1; number <= kFields; ++number)
        if (void* stub = stubsFor(number).first) setField(table, number, stub);
    g_installerCalls = 0;
}

int installerCalls() { return static_cast<int>(g_installerCalls); }

// There is one queue of answers for the whole process. A second call replaces it, and a function
// that still has the answering stub from an earlier call would draw from the new queue as well.
// Calls answered here do not count in installerCalls.
void answerFrom(jint table, int number, std::vector<UINT> answers)
{
    void* stub = stubsFor(number).second;
    REQUIRE(stub != nullptr);
    {
        Locked l;
        g_answers = std::move(answers);
        g_nextAnswer = 0;
    }
    g_answeredCalls = 0;
    // Installed last, so that the first call through it already finds the new answers and a
    // counter at zero.
    setField(table, number, stub);
}

int answeredCalls() { return static_cast<int>(g_answeredCalls); }

// ---- What Java received

std::vector<Notice> takeNotices()
{
    Locked l;
    std::vector<Notice> out;
    out.swap(g_notices);
    return out;
}

void throwFromCall(int n) { InterlockedExchange(&g_callsUntilThrow, n); }

void throwOnText(const std::string& text)
{
    Locked l;
    g_throwText = text;
}

void setVersionMajor(jshort major, bool throws)
{
    g_versionMajor = major;
    g_versionThrows = throws;
    g_versionCalls = 0;
}

int versionMajorCalls() { return static_cast<int>(g_versionCalls); }

// ---- Helpers

const char* const kUnconvertible = "\xe2\x98\x83 snow";

namespace {
// Fails both the call that asks for the size and the one that converts, provided an explicit
// length is passed; with a length of -1 the text goes through. The call below does not come back
// here, because only the agent library's import is hooked, not this module's.
int WINAPI failMarked(UINT cp, DWORD flags, LPCWCH text, int length, LPSTR out, int size, LPCCH def, LPBOOL used)
{
    if (text && length > 0 && text[0] == 0x2603) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return WideCharToMultiByte(cp, flags, text, length, out, size, def, used);
}
} // namespace

UnconvertibleText::UnconvertibleText()
    : hook_(agent(), "kernel32.dll", "WideCharToMultiByte", reinterpret_cast<void*>(failMarked))
{
}

Thread::Thread(std::function<void()> fn) : fn_(std::move(fn))
{
    // The new thread may start before CreateThread returns, so fn_ is already set in the
    // initializer list. It receives this, which is why the object can be neither copied nor moved.
    thread_ = CreateThread(nullptr, 0, run, this, 0, &id_);
}

Thread::~Thread()
{
    if (thread_) {
        // The thread runs fn_ out of this object, so the object may not go before it ends. A
        // function that never returns therefore blocks the test here.
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
}

bool Thread::join(DWORD ms) { return thread_ && WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0; }

DWORD WINAPI Thread::run(void* self)
{
    static_cast<Thread*>(self)->fn_();
    return 0;
}

Event::Event(const char* role)
{
    static LONG counter = 0;
    // CreateEventA opens an existing event when the name is taken. The counter keeps two events of
    // the same role in this process from sharing one object.
    name_ = tst::uniqueName(role) + "_" + std::to_string(InterlockedIncrement(&counter));
    h_ = CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
}

Program::Program(const std::string& commandLine)
{
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessA needs a command line it may write to, hence the copy. With no application
    // name the program is taken from the start of the line, so a path with spaces has to go
    // through quoted().
    std::string line = commandLine;
    if (CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
    }
}

Program::~Program()
{
    if (!process_) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
    // TerminateProcess only starts the ending. Waiting up to five seconds gives the program time
    // to be gone, and its files released, before the next test.
    WaitForSingleObject(process_, 5000);
    CloseHandle(process_);
}

DWORD Program::exitCode(DWORD waitMs)
{
    // A program that never started gives the same value as one still running; started() tells them
    // apart.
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
    return std::string(dir, n) + "\\" + file;
}

} // namespace mt
