/*
 * Implements the parts the reliability sweeps share: throwaway registry keys, folders, services
 * and environment variables for a test case, and the table of native methods with the judgement of
 * what a call returned. A case makes its key and folder on first request, and its end takes them
 * away again. Table files queue a function during static initialization; registerRows later runs
 * the queue, which fills the row and family lists through row() and family(). A sweep then hands a
 * row, an expectation and a result to judge, which answers with an empty string or the problem in
 * words. The list of folders still to be removed is shared between threads and has its own lock.
 */
#include "Sweep.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "check.h"
#include "tempdir.h"

namespace rel {

// ---------------------------------------------------------------------------------------
// Names and the case's own resources

const std::string& marker()
{
    // The process identifier and the start time: identifiers come round again in later runs.
    static const std::string m = [] {
        // The mask keeps the low 20 bits of the millisecond count, so at most five hex digits.
        // Process 4242 with a masked count of 0x1a2b3 gives "rlb4242x1a2b3"; the longest possible
        // text has 19 characters and fits the buffer.
        char text[32];
        std::snprintf(text, sizeof text, "rlb%lux%lx", GetCurrentProcessId(), GetTickCount() & 0xFFFFF);
        return std::string(text);
    }();
    return m;
}

namespace {

LONG g_caseNumber = 0;   // cases are made on several threads at once

// Folders that could not be removed at a case's end, when the loops defer them.
bool g_deferFolders = false;
// The lock is made on first use and never deleted, so it stays usable however late a case ends.
CRITICAL_SECTION* leftLock()
{
    static CRITICAL_SECTION* cs = [] {
        auto* c = new CRITICAL_SECTION;
        InitializeCriticalSection(c);
        return c;
    }();
    return cs;
}
// Hold leftLock() around any use of this list; the function itself does not take it.
std::vector<std::string>& leftFolders()
{
    static std::vector<std::string> f;
    return f;
}

// Tries the folders left so far once more; those that still cannot go stay on the list.
void retryLeftFolders()
{
    // The list is swapped out under the lock and worked on outside it, because deleting trees is
    // slow and would hold up cases ending on other threads. Folders that others add meanwhile
    // survive, since the remainder is appended rather than assigned.
    std::vector<std::string> again;
    EnterCriticalSection(leftLock());
    again.swap(leftFolders());
    LeaveCriticalSection(leftLock());
    if (again.empty()) return;
    std::vector<std::string> still;
    for (const auto& f : again) {
        tst::removeTree(f);
        if (tst::exists(f)) still.push_back(f);
    }
    EnterCriticalSection(leftLock());
    leftFolders().insert(leftFolders().end(), still.begin(), still.end());
    LeaveCriticalSection(leftLock());
}

const char kTestKeyParent[] = "Software\\CorvaneTest";

// Every service whose name begins with `prefix`: stopped and deleted.
void removeServices(const std::string& prefix)
{
    // Full access to the service manager normally needs an elevated process. When it is refused,
    // the function returns without removing or reporting anything.
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return;
    std::vector<std::string> names;
    std::vector<BYTE> buffer(256 * 1024);
    DWORD needed = 0, count = 0, resume = 0;
    if (EnumServicesStatusA(scm, SERVICE_TYPE_ALL, SERVICE_STATE_ALL, reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &needed, &count, &resume)) {
        auto* s = reinterpret_cast<ENUM_SERVICE_STATUSA*>(buffer.data());
        for (DWORD i = 0; i < count; ++i)
            if (std::strncmp(s[i].lpServiceName, prefix.c_str(), prefix.size()) == 0) names.push_back(s[i].lpServiceName);
    }
    for (const auto& name : names) {
    SC_HANDLE s = OpenServiceA(scm, name.c_str(), SERVICE_ALL_ACCESS);
    if (s) {
        SERVICE_STATUS status;
        // Windows only marks a service for deletion while it runs or has open handles. Hence the
        // wait for the stop, up to 50 times 100 ms or about five seconds, before DeleteService and
        // the closing of the handle.
        if (QueryServiceStatus(s, &status) && status.dwCurrentState != SERVICE_STOPPED) {
            ControlService(s, SERVICE_CONTROL_STOP, &status);
            for (int i = 0; i < 50 && QueryServiceStatus(s, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
                Sleep(100);
        }
        DeleteService(s);
        CloseServiceHandle(s);
    }
    }
    CloseServiceHandle(scm);
}

} // namespace

// InterlockedIncrement returns the new value, so the first case ends in "_1" and no two threads
// get the same number.
Case::Case() : name_(marker() + "_" + std::to_string(InterlockedIncrement(&g_caseNumber))) {}

Case::~Case() { finish(); }

void Case::recycle()
{
    // Cleanups run in reverse, so a later one may still use what an earlier step set up. They must
    // not call atEnd themselves: that could reallocate the vector while it is walked. Clearing it
    // afterwards keeps finish from running them a second time.
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
    cleanups_.clear();
    // The flag spares cases that never asked for a service name the enumeration of all services.
    if (service_) removeServices(name_);
    service_ = false;
    removeVariables();
}

void Case::removeVariables()
{
    // The block is a run of NUL-terminated "NAME=value" strings closed by an empty one. The names
    // are copied first, so the block can be freed before any variable is changed. For
    // "rlb1x2_1_A=5" the search from the second character finds "=" after 9 characters, and adding
    // 1 for the skipped first gives the 10 of the name.
    if (LPCH block = GetEnvironmentStringsA()) {
        std::vector<std::string> mine;
        for (const char* e = block; *e; e += std::strlen(e) + 1)
            if (std::strncmp(e, name_.c_str(), name_.size()) == 0) mine.emplace_back(e, std::strcspn(e + 1, "=") + 1);
        FreeEnvironmentStringsA(block);
        for (const auto& n : mine) SetEnvironmentVariableA(n.c_str(), nullptr);
    }
}

void Case::finish()
{
    // Makes a second call, such as the destructor's after an explicit finish, do nothing. A
    // finished case must not be used again: key_ and folder_ keep their values although what they
    // refer to is gone.
    if (finished_) return;
    finished_ = true;
    // Comes before the key and folder go, because cleanups may still use both.
    recycle();
    if (key_) {
        // Closed before the deletion, since a deleted registry key lingers until its last handle
        // is closed. The parent key is left in place because other cases keep theirs below it.
        RegCloseKey(key_);
        HKEY parent;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kTestKeyParent, 0, KEY_ALL_ACCESS, &parent) == ERROR_SUCCESS) {
            RegDeleteTreeA(parent, name_.c_str());
            RegDeleteKeyA(parent, name_.c_str());
            RegCloseKey(parent);
        }
    }
    if (!folder_.empty()) {
        // A child that ran in the folder may hold it a moment after its end (and the shell's
        // change notification a folder it wrote a link to).
        std::string f = folder_.substr(0, folder_.size() - 1);
        // Without deferral this tries up to 50 times, 20 ms apart, so a held folder costs about a
        // second. With deferral a single failed attempt puts it on the shared list and the loop
        // ends.
        for (int tries = 0; tries < 50; ++tries) {
            tst::removeTree(f);
            if (!tst::exists(f)) break;
            if (g_deferFolders) {
                EnterCriticalSection(leftLock());
                leftFolders().push_back(f);
                LeaveCriticalSection(leftLock());
                break;
            }
            Sleep(20);
        }
    }
    // This also gives a folder listed just above its second attempt at once.
    if (g_deferFolders) retryLeftFolders();
}

// The flag is read without a lock wherever a case ends, so change it while no other thread is
// finishing cases.
void deferStubbornFolders(bool on) { g_deferFolders = on; }

std::string removeLeftFolders()
{
    // Up to 100 rounds with 50 ms between them, so roughly five seconds plus the time the
    // deletions take.
    for (int tries = 0; tries < 100; ++tries) {
        retryLeftFolders();
        EnterCriticalSection(leftLock());
        bool none = leftFolders().empty();
        LeaveCriticalSection(leftLock());
        if (none) return "";
        Sleep(50);
    }
    std::string text;
    EnterCriticalSection(leftLock());
    for (const auto& f : leftFolders()) text += (text.empty() ? "" : ", ") + f;
    // Emptied so that a later call does not name the same folders again.
    leftFolders().clear();
    LeaveCriticalSection(leftLock());
    return text;
}

HKEY Case::key()
{
    if (!key_) {
        std::string path = keyPath();
        // RegCreateKeyExA also creates missing levels above, so the shared parent needs no step of
        // its own. On failure key_ goes back to null, and finish then has no handle to close.
        if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr) != ERROR_SUCCESS)
            key_ = nullptr;
        REQUIRE(key_ != nullptr);
    }
    return key_;
}

// Windows handles carry at most 32 significant bits, so narrowing to jint loses nothing in a
// 64-bit process either.
jint Case::keyHandle() { return static_cast<jint>(reinterpret_cast<UINT_PTR>(key())); }

std::string Case::keyPath() { return std::string(kTestKeyParent) + "\\" + name_; }

void Case::subkey(const std::string& path)
{
    HKEY k;
    REQUIRE_EQ(RegCreateKeyExA(key(), path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    // The handle is closed at once, so it cannot delay the removal of the tree at the case's end.
    RegCloseKey(k);
}

std::string Case::folder()
{
    if (folder_.empty()) {
        std::string path = tst::tempFolderA() + name_;
        REQUIRE(tst::freshFolder(path));
        // Set after the folder has been made. The trailing backslash is part of the value: path()
        // appends entries directly, and finish cuts it off again.
        folder_ = path + "\\";
    }
    return folder_;
}

std::string Case::file(const std::string& entry, const std::string& bytes)
{
    std::string p = path(entry);
    REQUIRE(tst::writeFile(p, bytes));
    return p;
}

std::string Case::service()
{
    // Only hands out a name and notes that one was asked for; creating the service is up to the
    // caller. As recycle lowers the flag, a repeated step has to ask again on every pass.
    service_ = true;
    return name_ + "_svc";
}

// ---------------------------------------------------------------------------------------
// Expectations and results

const char* badName(Bad kind)
{
    // There is no default label, so a compiler can warn when a new kind of Bad has no text here.
    switch (kind) {
    case Bad::Null: return "null";
    case Bad::Empty: return "empty";
    case Bad::Length: return "length";
    case Bad::LoneHigh: return "unpaired high surrogate";
    case Bad::LoneLow: return "unpaired low surrogate";
    case Bad::NotInCodePage: return "a character the code page lacks";
    case Bad::EmbeddedNul: return "embedded U+0000";
    case Bad::Zero: return "0";
    case Bad::MinusOne: return "-1";
    case Bad::MinusTwo: return "-2";
    case Bad::Foreign: return "0x12345678";
    case Bad::Closed: return "closed";
    case Bad::Negative: return "negative";
    case Bad::IntMax: return "Integer.MAX_VALUE";
    case Bad::IntMin: return "Integer.MIN_VALUE";
    case Bad::BelowRange: return "below its range";
    case Bad::AboveRange: return "above its range";
    case Bad::EmptyArray: return "empty array";
    case Bad::ShortArray: return "array shorter than read";
    case Bad::NullElement: return "null element";
    case Bad::WrongClass: return "object of the wrong class";
    case Bad::Custom: return "custom";
    }
    return "?";
}

std::string Result::text() const
{
    std::string s;
    // The type letter picks the union member to read, so it must be set correctly before the value
    // means anything. judge also fills a Result with the wanted value to word it the same way.
    switch (type) {
    case 'V': s = "void"; break;
    case 'Z': s = value.z ? "true" : "false"; break;
    case 'J': s = "long " + std::to_string(value.j); break;
    case 'L': s = value.l ? "a " + tjvm::className(value.l) : "null"; break;
    case 'B': s = "byte " + std::to_string(value.b); break;
    case 'S': s = "short " + std::to_string(value.s); break;
    case 'C': s = "char " + std::to_string(value.c); break;
    default: s = "int " + std::to_string(value.i); break;
    }
    if (thrown) s += ", " + thrown.className + (thrown.message.empty() ? "" : " \"" + thrown.message + "\"") + " pending";
    return s;
}

Expect failure() { return Expect{}; }
// Each builder fills one member of the union, and sameValue reads the member that the native's
// return type selects. The builder must therefore match the descriptor: resultLong for J,
// resultBool for Z.
Expect result(jint v) { Expect e; e.kind = Expect::Kind::Result; e.value.i = v; return e; }
Expect resultLong(jlong v) { Expect e; e.kind = Expect::Kind::Result; e.value.j = v; return e; }
Expect resultBool(bool v) { Expect e; e.kind = Expect::Kind::Result; e.value.z = v ? JNI_TRUE : JNI_FALSE; return e; }
Expect resultNull() { Expect e; e.kind = Expect::Kind::Result; e.value.l = nullptr; return e; }
Expect succeeds(std::string why, std::function<std::string(const Result&)> check)
{
    Expect e;
    e.kind = Expect::Kind::Succeeds;
    e.why = std::move(why);
    e.check = std::move(check);
    return e;
}
Expect throws(std::string cls, std::string why)
{
    Expect e;
    e.kind = Expect::Kind::Throws;
    e.cls = std::move(cls);
    e.why = std::move(why);
    return e;
}
Expect skip(std::string reason)
{
    Expect e;
    e.kind = Expect::Kind::Skip;
    e.why = std::move(reason);
    return e;
}

namespace {

bool sameValue(char type, const jvalue& a, const jvalue& b)
{
    // Booleans are compared by truth, so 2 equals JNI_TRUE. References are compared only as null
    // or not null; what an object holds is left to an expectation's check. Void results are always
    // equal, so a void row needs failsSilently or failsThrowing, or else its successes would count
    // as failures.
    switch (type) {
    case 'Z': return (a.z != JNI_FALSE) == (b.z != JNI_FALSE);
    case 'B': return a.b == b.b;
    case 'C': return a.c == b.c;
    case 'S': return a.s == b.s;
    case 'I': return a.i == b.i;
    case 'J': return a.j == b.j;
    case 'L': return (a.l == nullptr) == (b.l == nullptr);
    case 'V': return true;
    default: return a.j == b.j;
    }
}

// An error a JVM raises itself (a missing member, no memory): what a native leaves pending
// when a look-up or an allocation failed.
bool isJvmError(const tjvm::Thrown& t)
{
    return t && (t.is("java/lang/LinkageError") || t.is("java/lang/VirtualMachineError"));
}

} // namespace

bool isFailure(const Row& r, const Result& got)
{
    // An exception named by the row decides alone and the value is ignored. A silent void row
    // never shows a failure. Otherwise the value decides: after failsUnless(0), a result of 5 is a
    // failure and 0 is not. Other pending exceptions are not considered here; judge tests for
    // those.
    if (!r.failThrows.empty()) return got.thrown && got.thrown.is(r.failThrows.c_str());
    if (r.voidFailure) return false;
    bool same = sameValue(got.type, got.value, r.failValue);
    return r.failIsNot ? !same : same;
}

std::string judge(const Row& r, const Expect& e, const Result& got)
{
    std::string problem;
    switch (e.kind) {
    case Expect::Kind::Skip:
        return "";
    case Expect::Kind::Failure:
        if (!r.failThrows.empty()) {
            if (!got.thrown || !got.thrown.is(r.failThrows.c_str()))
                problem = "expected " + r.failThrows + " pending, got " + got.text();
        } else if (r.voidFailure) {
            // A failed look-up or allocation leaves a JVM error pending, which is accepted beside
            // a failure; other exceptions are reported.
            if (got.thrown && !isJvmError(got.thrown)) problem = "expected no exception, got " + got.text();
        } else if (!isFailure(r, got) || (got.thrown && !isJvmError(got.thrown))) {
            Result want;
            want.type = got.type;
            want.value = r.failValue;
            problem = std::string("expected the failure value ") + (r.failIsNot ? "(anything but " + want.text() + ")" : want.text()) +
                      ", got " + got.text();
        }
        break;
    case Expect::Kind::Result:
        if (!sameValue(got.type, got.value, e.value) || got.thrown) {
            Result want;
            want.type = got.type;
            want.value = e.value;
            problem = "expected " + want.text() + ", got " + got.text();
        }
        break;
    case Expect::Kind::Succeeds:
        if (got.thrown || isFailure(r, got)) problem = "expected success (" + e.why + "), got " + got.text();
        break;
    case Expect::Kind::Throws:
        // The returned value is not compared, as it has no meaning to Java while an exception is
        // pending.
        if (!got.thrown || !got.thrown.is(e.cls.c_str())) problem = "expected " + e.cls + " pending, got " + got.text();
        break;
    }
    // The extra check runs after the ordinary test has passed, so it need not handle a result
    // already known to be wrong. Skipped expectations returned earlier and never get here.
    if (problem.empty() && e.check) problem = e.check(got);
    return problem;
}

// ---------------------------------------------------------------------------------------
// Rows

namespace {

std::vector<std::pair<const char*, void (*)()>>& registrations()
{
    // A static inside the function exists as soon as the first registration needs it. A
    // namespace-level vector might not yet be constructed then, because the order of static
    // initialization across source files is not fixed.
    static std::vector<std::pair<const char*, void (*)()>> r;
    return r;
}

std::vector<std::unique_ptr<Row>>& ownedRows()
{
    // Held through pointers so that a Row keeps its address while the vector grows: row() hands
    // out references, and rows() lists plain pointers to the same objects. Families are kept the
    // same way.
    static std::vector<std::unique_ptr<Row>> r;
    return r;
}

std::vector<std::unique_ptr<Family>>& ownedFamilies()
{
    static std::vector<std::unique_ptr<Family>> f;
    return f;
}

} // namespace

RowsRegistration::RowsRegistration(const char* name, void (*fn)()) { registrations().push_back({name, fn}); }

void registerRows()
{
    static bool done = false;
    if (done) return;
    // Set before the loop, so a nested call returns at once. The flag has no lock; make the first
    // call before starting threads that may call this too.
    done = true;
    for (auto& r : registrations()) r.second();
}

std::vector<Row*>& rows()
{
    static std::vector<Row*> r;
    return r;
}

std::vector<Family*>& families()
{
    static std::vector<Family*> f;
    return f;
}

Row& row(const char* library, const char* cls, const char* method, const char* sig)
{
    ownedRows().push_back(std::make_unique<Row>());
    Row& r = *ownedRows().back();
    r.library = library;
    r.cls = cls;
    r.method = method;
    r.sig = sig;
    // Name and descriptor must both match, as overloads differ in the descriptor alone. Without a
    // match isStatic stays false and the row is added all the same.
    for (const auto& n : tjvm::nativeMethods(cls))
        if (n.name == method && n.sig == sig) r.isStatic = n.isStatic;
    rows().push_back(&r);
    return r;
}

Family& family(const char* name, const char* library)
{
    ownedFamilies().push_back(std::make_unique<Family>());
    Family& f = *ownedFamilies().back();
    f.name = name;
    f.library = library;
    families().push_back(&f);
    return f;
}

const Row* findRow(const std::string& cls, const std::string& method, const std::string& sig)
{
    for (const Row* r : rows())
        if (r->cls == cls && r->method == method && r->sig == sig) return r;
    return nullptr;
}

std::string Row::label() const
{
    // For class "a/b/Reg", method "open" and descriptor "(I)I" the label is "Reg.open(I)I".
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
    std::string c = cls.substr(cls.rfind('/') + 1);
    return c + "." + method + sig;
}

std::string Row::exportName() const
{
    // The rel:: prefix is needed because the member named library hides the function inside Row.
    tjvm::Binding b = rel::library(library).bind(cls.c_str(), method.c_str(), sig.c_str());
    return b.exportName.empty() ? "(not exported: " + b.problem + ")" : b.exportName;
}

// These setters replace the failure value but leave failIsNot alone, so one called after
// failsUnless would keep the inverted meaning.
Row& Row::failsWith(jint v) { failValue = jvalue{}; failValue.i = v; return *this; }
Row& Row::failsWithLong(jlong v) { failValue = jvalue{}; failValue.j = v; return *this; }
Row& Row::failsWithBool(bool v) { failValue = jvalue{}; failValue.z = v ? JNI_TRUE : JNI_FALSE; return *this; }
Row& Row::failsWithNull() { failValue = jvalue{}; return *this; }
Row& Row::failsThrowing(std::string c) { failThrows = std::move(c); return *this; }
const std::vector<std::string> kResultTexts = {"MultiByteToWideChar", "malloc after MultiByteToWideChar"};

Row& Row::failsSilently() { voidFailure = true; return *this; }
Row& Row::failsUnless(jint success) { failValue = jvalue{}; failValue.i = success; failIsNot = true; return *this; }
Row& Row::prints(std::vector<std::string> formats)
{
    // Appends, so several calls on one row add up.
    lines.insert(lines.end(), formats.begin(), formats.end());
    return *this;
}

} // namespace rel
