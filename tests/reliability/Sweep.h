// The reliability sweeps: every native of the contract classes against bad input, against
// failing Windows calls and JNI allocations, in leak loops, fuzzed and called from eight threads.
//
// They share one table: a row per native (class, method, descriptor), made in the table file of
// its subsystem (tests/reliability/rows/*.cpp). A row gives a role to each parameter (from which
// the bad values follow), the export's failure value, a baseline (a call that works, made in the
// case's own key, folder or service), and what each sweep needs beyond that. Every sweep first
// checks that the table covers every native of the class path and every export of the built
// libraries, so an export without a row fails each of them, naming it.
//
// How to add the rows of a subsystem (or of one more Java class):
//  1. Write tests/reliability/rows/<subsystem>.cpp with a REL_ROWS(<name>) block that adds a
//     rel::Row for each native (rel::row(...) below). Give each parameter its role, the
//     failure value (failsWith), a baseline (baseline: arguments of a call that works, made in
//     the Case's sandbox; succeeds: how its success shows; releases: what frees what a success
//     hands to Java), the lines it may print (prints), and where the bad values do not give the
//     failure value, what they give instead (when, with the reason in the text).
//  2. Add the file to REL_ROW_SOURCES in tests/reliability/CMakeLists.txt.
//  3. In the same block, add a rel::Family (family(...) below) for the leak loops: the rows
//     whose baselines make the subsystem's main path, and a bad case of one of them for its
//     failure path.
//  Then run the sweeps: reliability.badinput, reliability.failcalls.*, reliability.leaks.*
//  (ctest -R reliability). REL_ONLY=<text> runs only the rows (or
//  families) whose label (name) holds the text.
#pragma once
#include <jni.h>
#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testjvm.h"

namespace rel {

// ---------------------------------------------------------------------------------------
// The case's own resources

// A registry key, a folder and names of the case's own. All of them carry the process's
// marker (marker()), so that the sweeps can find anything a case made outside them.
class Case {
public:
    Case();
    ~Case();
    Case(const Case&) = delete;
    Case& operator=(const Case&) = delete;

    const std::string& name() const { return name_; }    // "<marker>_<n>"
    // HKCU\Software\CorvaneTest\<name>, made on first use and removed with all below it.
    HKEY key();
    jint keyHandle();                                     // the HKEY as Java holds it
    std::string keyPath();                                // below HKEY_CURRENT_USER
    void subkey(const std::string& path);                 // made below key()
    // %TEMP%\<name>\ made empty on first use and removed with all in it.
    std::string folder();
    std::string path(const std::string& entry) { return folder() + entry; }
    std::string file(const std::string& entry, const std::string& bytes = "x");   // writes it; its path
    // A service name of the case ("<name>_svc"); services whose names begin with the case's
    // name are removed at the end.
    std::string service();
    // Environment variables whose names begin with the case's name are removed at the end.
    // Runs at the end of the case, before the key and folder go (last added first).
    void atEnd(std::function<void()> fn) { cleanups_.push_back(std::move(fn)); }
    // Ends the case now: the cleanups, then the service, variables, key and folder go. The
    // destructor does it when it was not done.
    void finish();
    // Makes the case ready for the same step once more (the loops): the cleanups run and the
    // services and variables go, while the key and folder stay with what the step left there.
    void recycle();

private:
    void removeVariables();
    std::string name_;
    HKEY key_ = nullptr;
    std::string folder_;
    bool service_ = false;
    bool finished_ = false;
    std::vector<std::function<void()>> cleanups_;
};

// For loops of many cases: a case folder that cannot be removed at once (still held a moment)
// is tried again at later cases' ends instead of waited for; removeLeftFolders() waits for the
// rest and names those that stayed ("" when none).
void deferStubbornFolders(bool on);
std::string removeLeftFolders();

// The marker in every name a sweep makes: "rlb<pid>x<start time>".
const std::string& marker();

// ---------------------------------------------------------------------------------------
// Rows

// What a parameter is: the bad values a sweep gives it follow from its role.
enum class Role : unsigned char {
    Name,           // String: a name, path, command line, ProgID or member name
    Data,           // String: text that is data (a value written, an alert text)
    Handle,         // int: a kernel object, registry key or pipe handle
    ProcessHandle,  // int: a process or pipe handle of the process exports (-1 and -2 too)
    Pointer,        // int or long: a COM interface pointer
    Offset,         // int: an offset into an array
    Length,         // int: a length within an array
    Choice,         // int: one of a fixed set (a root, type or mode); see Row::choice
    ProcessId,      // int: a process identifier
    Value,          // any value (flags, identifiers, times, booleans): no bad value of its own
    Bytes,          // byte[]
    Strings,        // String[]
    Classes,        // Class[]: a class table
    Object,         // an object of the declared class (or any class for Object)
};

// The kinds of bad value.
enum class Bad : unsigned char {
    Null, Empty, Length, LoneHigh, LoneLow, NotInCodePage, EmbeddedNul,   // strings
    Zero, MinusOne, MinusTwo, Foreign, Closed,                            // handles and pointers
    Negative, IntMax, IntMin, BelowRange, AboveRange,                     // numbers
    EmptyArray, ShortArray, NullElement, WrongClass,                      // arrays and objects
    Custom,
};
const char* badName(Bad kind);

// What a call gave.
struct Result {
    char type = 'V';             // the descriptor's return type ('L' for any reference)
    jvalue value{};
    tjvm::Thrown thrown;         // what was left pending (taken)
    std::string out;             // what it printed
    jint i() const { return value.i; }
    jlong j() const { return value.j; }
    bool z() const { return value.z != JNI_FALSE; }
    jobject l() const { return value.l; }
    std::string text() const;    // "int 0", "null", "ComException 0x80070057" ...
};

// What a case must end with.
struct Expect {
    enum class Kind { Failure, Result, Succeeds, Throws, Skip };
    Kind kind = Kind::Failure;
    jvalue value{};              // Result
    std::string cls;             // Throws: the exception's class (JNI form)
    std::string why;             // Succeeds, Skip: the documented result or the reason
    std::function<std::string(const Result&)> check;   // more: "" or the problem
};
Expect failure();                                     // the row's failure value
Expect result(jint v);
Expect resultLong(jlong v);
Expect resultBool(bool v);
Expect resultNull();
Expect succeeds(std::string why, std::function<std::string(const Result&)> check = nullptr);
Expect throws(std::string cls, std::string why = "");
Expect skip(std::string reason);                      // not applicable, with the reason

using Args = std::vector<tjvm::Arg>;
struct Row;

// A bad case of the row's own (an array field shorter than the native reads, ...): it changes
// the baseline's arguments (or the case's state) before the call.
struct Custom {
    std::string label;
    std::function<void(Case&, Args&)> apply;
    Expect expect;
    std::function<void(Case&, jobject self)> onSelf;   // changes the receiving object instead
};

struct Override {
    int param;                   // -1: any parameter
    Bad kind;
    Expect expect;
    std::string label;           // when not empty: the cases whose label holds this text
};

struct Row {
    std::string cls, method, sig;   // JNI class name, method, descriptor
    std::string library;            // "hvx6283e.dll"
    std::vector<Role> roles;        // one per parameter
    bool isStatic = false;          // from the class file
    // The failure value: of the return type, or an exception (failsThrowing).
    jvalue failValue{};
    std::string failThrows;         // non-empty: failure is this exception pending
    bool voidFailure = false;       // a native without a failure value of its own
    bool failIsNot = false;         // failure is any value but failValue (an error code)

    std::function<Args(Case&)> baseline;
    std::function<jobject(Case&)> self;                       // the receiving object
    std::function<std::string(Case&, const Result&)> baselineCheck;
    Expect baselineExpect = succeeds("the baseline");               // what the baseline gives
    std::function<void(Case&, const Result&)> release;        // frees what a success gives Java
    std::vector<std::string> lines;                           // printed formats it may print
    std::vector<Override> overrides;
    std::vector<Custom> customs;
    std::vector<int> lengths;                                 // more string lengths to try
    std::vector<std::pair<int, std::pair<jint, jint>>> choices;   // param -> valid range
    std::function<jint(Case&, int param)> closed;             // a closed handle for that parameter
    unsigned watch = 0;                                       // places watched (Watch bits)
    std::string skipAll;                                      // the whole row not applicable: why

    // Sweep 2
    // Calls whose failure may still give success (a fallback, a courtesy call): "Name" for
    // any call of that name, "Name after Other" for one right after a call of the other.
    std::vector<std::string> tolerated;
    // Under a failed call, results that give up too beyond the failure value (an empty text
    // where Windows gave none, another error code): null when only the failure value does.
    std::function<bool(const Result&)> alsoGivesUp;
    std::string noFaults;                                     // calls cannot be failed: why

    std::string label() const;                                // "Class.method(sig)"
    std::string exportName() const;                           // as the JVM binds it
    size_t params() const { return roles.size(); }

    // Builders
    Row& roleList(std::vector<Role> r) { roles = std::move(r); return *this; }
    Row& failsWith(jint v);
    Row& failsWithLong(jlong v);
    Row& failsWithBool(bool v);
    Row& failsWithNull();
    Row& failsThrowing(std::string cls);
    Row& failsSilently();                                     // no failure value of its own
    Row& failsUnless(jint success);                           // any other value is a failure (code)
    Row& base(std::function<Args(Case&)> fn) { baseline = std::move(fn); return *this; }
    Row& on(std::function<jobject(Case&)> fn) { self = std::move(fn); return *this; }
    Row& succeedsWhen(std::function<std::string(Case&, const Result&)> fn) { baselineCheck = std::move(fn); return *this; }
    Row& baselineGives(Expect e) { baselineExpect = std::move(e); return *this; }
    Row& releases(std::function<void(Case&, const Result&)> fn) { release = std::move(fn); return *this; }
    Row& prints(std::vector<std::string> formats);
    Row& when(int param, Bad kind, Expect e) { overrides.push_back({param, kind, std::move(e), ""}); return *this; }
    Row& when(Bad kind, Expect e) { overrides.push_back({-1, kind, std::move(e), ""}); return *this; }
    // For the cases whose label holds `fragment`; before the kind's own (when) in precedence.
    Row& whenLabel(std::string fragment, Expect e) { overrides.push_back({-1, Bad::Custom, std::move(e), std::move(fragment)}); return *this; }
    Row& also(std::string label, std::function<void(Case&, Args&)> fn, Expect e)
    { customs.push_back({std::move(label), std::move(fn), std::move(e), nullptr}); return *this; }
    Row& alsoSelf(std::string label, std::function<void(Case&, jobject)> fn, Expect e)
    { customs.push_back({std::move(label), nullptr, std::move(e), std::move(fn)}); return *this; }
    Row& lengthsToo(std::vector<int> l) { lengths.insert(lengths.end(), l.begin(), l.end()); return *this; }
    Row& choice(int param, jint lo, jint hi) { choices.push_back({param, {lo, hi}}); return *this; }
    Row& closedBy(std::function<jint(Case&, int)> fn) { closed = std::move(fn); return *this; }
    Row& watching(unsigned w) { watch |= w; return *this; }
    Row& notApplicable(std::string why) { skipAll = std::move(why); return *this; }
    // `why` says why each of those failures leaves the result a success (for the reader).
    Row& tolerates(std::vector<std::string> calls, const char* why)
    {
        (void)why;
        tolerated.insert(tolerated.end(), calls.begin(), calls.end());
        return *this;
    }
    Row& givesUpToo(std::function<bool(const Result&)> fn) { alsoGivesUp = std::move(fn); return *this; }
    Row& withoutFaults(std::string why) { noFaults = std::move(why); return *this; }
};

// A text of a result is null when its conversion from the code page fails (newJavaString):
// the export gives the rest of its result as it is. For Row::tolerates.
extern const std::vector<std::string> kResultTexts;

// Places the bad-input sweep watches for entries of the marker outside the case's own.
enum Watch : unsigned {
    WatchRegistry = 1,      // HKCU, HKCU\Software, HKCU\Software\CorvaneTest, HKLM\Software
    WatchFiles = 2,         // C:\, the Windows folder, %TEMP%, the program's folder
    WatchServices = 4,      // the service manager's services
    WatchEnvironment = 8,   // the process environment
};

// A new row of the table (the class must be one of the class path; its natives' static flag
// comes from the class file).
Row& row(const char* library, const char* cls, const char* method, const char* sig);
std::vector<Row*>& rows();
const Row* findRow(const std::string& cls, const std::string& method, const std::string& sig);

// Libraries of the rows.
constexpr const char* kAgent = "hvx6283e.dll";
constexpr const char* kBridge = "veltaro.dll";
constexpr const char* kPatch = "Ostrela.dll";

// The table files register their rows through this (run once, before the first case).
struct RowsRegistration {
    RowsRegistration(const char* name, void (*fn)());
};
#define REL_ROWS(name) \
    static void rel_rows_##name(); \
    static ::rel::RowsRegistration rel_rows_reg_##name(#name, rel_rows_##name); \
    static void rel_rows_##name()
void registerRows();   // runs every registration once

// ---------------------------------------------------------------------------------------
// Families: a subsystem's main path and one failure path, for the leak loops and the
// concurrency sweep. A step is a row's baseline, or one of its bad cases, judged as the
// bad-input sweep judges it. Each step has a Case of its own, made once and recycled after
// every call (its key and folder stay), or made afresh for every call (freshCases).
struct Family {
    std::string name;                                      // "registry"
    std::string library = kAgent;                          // the rows' library
    // Steps: a text that names one row ("RegistryControlWin32.createRegistryKeyNative(") and
    // "" for its baseline, or a text that names one of its bad cases ("arg 2 (name) null").
    std::vector<std::pair<std::string, std::string>> mainPath, failurePath;
    int calls = 10000;                                     // calls of the main path (in passes of its steps)
    std::string fewerWhy;                                  // why calls is below 10000
    int failureCalls = 10000;                              // calls of the failure path
    std::string fewerFailuresWhy;
    // What the ledger may hold more after the loops than after the warm-up ("heap block": 2):
    // caches that fill later than the warm-up; `allowanceWhy` says which.
    std::map<std::string, int> allowance;
    std::string allowanceWhy;
    std::string freshWhy;                                  // not empty: a new Case for every call, why

    Family& main(std::string row, std::string bad = "") { mainPath.push_back({std::move(row), std::move(bad)}); return *this; }
    Family& failing(std::string row, std::string bad) { failurePath.push_back({std::move(row), std::move(bad)}); return *this; }
    Family& fewer(int n, std::string why) { calls = n; fewerWhy = std::move(why); return *this; }
    Family& fewerFailures(int n, std::string why) { failureCalls = n; fewerFailuresWhy = std::move(why); return *this; }
    Family& allows(std::map<std::string, int> a, std::string why) { allowance = std::move(a); allowanceWhy = std::move(why); return *this; }
    Family& freshCases(std::string why) { freshWhy = std::move(why); return *this; }
};
// A new family (made in a table file's REL_ROWS block, after its rows).
Family& family(const char* name, const char* library = kAgent);
std::vector<Family*>& families();

// ---------------------------------------------------------------------------------------
// Calling

tjvm::Library& library(const std::string& file);
// While one lives, standard output goes to a file of the sweep's, and each call made with
// what it prints takes what the file gained during it: for loops of many calls, in which the
// program itself prints nothing.
class LoopOutput {
public:
    LoopOutput();
    ~LoopOutput();
    LoopOutput(const LoopOutput&) = delete;
    LoopOutput& operator=(const LoopOutput&) = delete;
};

// How a call is made: Judged in the case's folder (a relative path lands there) with what it
// prints; Looped with what it prints, in the process's current directory (the loops' own
// folder); Quietly on any thread, what it prints going to standard output.
enum class How { Judged, Looped, Quietly };
// Calls the row's native with these arguments as Java does, and takes a pending exception.
// `lastMinute` changes the arguments right before the call, when nothing else can take a
// handle value any more (a closed handle). `self` is the receiving object of an instance
// native (null: the row's, or a new one).
Result call(const Row& r, Case& c, Args args, const std::function<void(Args&)>& lastMinute = nullptr,
            jobject self = nullptr, How how = How::Judged);
// The same for any native by class, method and descriptor (for main paths of families).
Result callNative(const char* library, const char* cls, const char* method, const char* sig, Case& c,
                  Args args, jobject self = nullptr, const std::function<void(Args&)>& lastMinute = nullptr);

// Lines of `out` that none of the printf formats prints ("" when there are none).
std::string printedProblems(const std::vector<std::string>& formats, const std::string& out);

// The problem with a result for this expectation ("" when it holds).
std::string judge(const Row& r, const Expect& e, const Result& got);
bool isFailure(const Row& r, const Result& got);

// The exports of a loaded library: undecorated-or-not names as its export table lists them.
std::vector<std::string> exportsOf(HMODULE module);
// The contract classes of the class path (JNI names), without the test fixtures.
std::vector<std::string> contractClasses();
// Problems of coverage: natives without a row, rows without a native, exports without a native.
std::vector<std::string> coverageProblems();

// Entries carrying the marker in the watched places, and the case's own key and folder if
// they are still there: made by a case that is gone ("" when none).
std::string outsideChanges(unsigned watch);

// Stand-ins that every sweep keeps for calls that would harm the machine (a reboot, a
// scheduled deletion, the Windows folder's WININIT.INI, the administrative alert): installed
// once, before the first case. They record what they are asked and answer as Windows would.
void installGuards();
// Live objects of the fixture COM servers that are loaded: the references the libraries hold.
long liveFixtureObjects();

struct GuardLog {
    int reboots = 0, shutdowns = 0, scheduled = 0, alerts = 0;
};
GuardLog& guardLog();

// Text of `n` characters: the prefix, then 'x' up to n (the prefix cut when longer).
std::u16string padded(const std::u16string& prefix, size_t n);
std::u16string u16(const std::string& ascii);

} // namespace rel
