// What the installer tests share: MSIControlWin32 as Java declares it (its message methods and
// getVersionMajor given bodies that record), the natives called as Java calls them, the function
// table's fields by number, stand-ins and small thread, event and program helpers.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "intercept.h"
#include "testjvm.h"

namespace mt {

extern const char* const kClass;   // com/corvane/hvx6283e/win32/MSIControlWin32

tjvm::Library& library();
HMODULE agent();
jobject control();                 // a new MSIControlWin32 (local reference of the case)

// ---- The natives, called on the current thread

// Any native by name and descriptor: static ones through the class, the others on `self`
// (control() when null).
jvalue call(const char* name, const char* sig, const std::vector<tjvm::Arg>& args, jobject self = nullptr);
// The same through the export's address with an object of any class (what a JVM would do for a
// subclass or a class the native was not written for).
jvalue callWith(jobject self, const char* name, const char* sig, const std::vector<tjvm::Arg>& args);

jint loadAPIs();
void unloadAPIs(jint table);
void initCallback(jint table, jobject self = nullptr);
jint installProduct(jint table, const tjvm::Arg& path, const tjvm::Arg& commandLine);

// A String result as UTF-8, "<null>" for null.
std::string text(jvalue v);
std::string text(jobject s);
// The pending exception as "class: message" ("<none>" without one), taken.
std::string thrown();

// ---- The function table as Java holds it: 43 fields of 32 bits, numbered from 1

enum Field : int {
    kMsiModule = 1, kOpenPackage, kOpenProduct, kOpenDatabase, kCloseHandle, kGetProperty,
    kGetProductProperty, kGetProductInfo, kQueryProductState, kSetInternalUI, kSetExternalUI,
    kEnableLog, kInstallProduct, kConfigureProductEx, kCloseAllHandles, kGetSummaryInformation,
    kSummaryInfoGetProperty, kApplyPatch, kSourceListAddSource, kSourceListForceResolution,
    kReinstallProduct, kEnumProducts, kEnumPatches, kDatabaseOpenView, kViewExecute, kViewFetch,
    kViewClose, kDatabaseApplyTransform, kRecordDataSize, kRecordGetFieldCount, kRecordIsNull,
    kRecordGetString, kRecordGetInteger, kVerifyPackage, kWinInetModule, kCreateUrlCacheEntry,
    kCommitUrlCacheEntry, kEnv, kListener, kNotifyInfo, kNotifyError, kCreateRecord, kRecordSetString,
};
constexpr int kFields = 43;
// The names loadAPIs binds fields 2..34 and 42, 43 (msi.dll), 36, 37 (wininet.dll) from.
const char* functionName(int field);   // null for the other fields

void* field(jint table, int number);
void setField(jint table, int number, void* value);
template <class F> void setFunction(jint table, int number, F fn) { setField(table, number, reinterpret_cast<void*>(fn)); }

// loadAPIs for a scope, unloadAPIs at its end.
class Table {
public:
    Table();
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    jint get() const { return table_; }
    explicit operator bool() const { return table_ != 0; }
    template <class F> void set(int number, F fn) { setFunction(table_, number, fn); }
private:
    jint table_;
};

// Replaces every installer and WinINet function of the table with one that counts its calls
// and returns 0 (its arguments untouched).
void countCalls(jint table);
int installerCalls();   // counted since the last countCalls

// Makes one function of the table answer `answers` in turn (then 0), its arguments untouched.
void answerFrom(jint table, int number, std::vector<UINT> answers);
int answeredCalls();    // calls of that function since answerFrom

// ---- What the Java side received

struct Notice {
    bool error;                 // msiNotifyError (else msiNotifyInfo)
    std::string text;
    DWORD thread;
    tjvm::Attach how;           // how that thread was attached at the call
    int localRefs;              // live local references of that thread at the call
    std::string receiverClass;  // class of the object the method ran on
};
std::vector<Notice> takeNotices();
// The n-th call of the message methods from now throws IllegalStateException("callback <k>")
// (k: its number among the notices not yet taken); 0: none throws.
void throwFromCall(int n);
// The first call of the message methods with this text from now throws the same way ("": none).
void throwOnText(const std::string& text);
// getVersionMajor's answer; with `throws` it raises IllegalStateException instead.
void setVersionMajor(jshort major, bool throws = false);
int versionMajorCalls();   // since the last setVersionMajor

// ---- Helpers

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

// Runs fn on a new thread; join() waits up to ms and says whether it ended.
class Thread {
public:
    explicit Thread(std::function<void()> fn);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    bool join(DWORD ms = INFINITE);
    DWORD id() const { return id_; }
private:
    static DWORD WINAPI run(void* self);
    std::function<void()> fn_;
    HANDLE thread_ = nullptr;
    DWORD id_ = 0;
};

// A named manual-reset event of this case.
class Event {
public:
    explicit Event(const char* role = "ev");
    ~Event() { CloseHandle(h_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    const std::string& name() const { return name_; }
    HANDLE get() const { return h_; }
    void set() { SetEvent(h_); }
    void reset() { ResetEvent(h_); }
    bool wait(DWORD ms) const { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }
private:
    std::string name_;
    HANDLE h_;
};

// A fixture program; ended (if still running) and closed when it goes.
class Program {
public:
    explicit Program(const std::string& commandLine);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    bool started() const { return process_ != nullptr; }
    DWORD exitCode(DWORD waitMs);   // 0xFFFFFFFF when it did not end in time
private:
    HANDLE process_ = nullptr;
};

std::string quoted(const std::string& path);
std::string systemPath(const char* file);   // "<system folder>\<file>"

} // namespace mt
