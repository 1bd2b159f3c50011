// NTServiceObject.createService, queryService and serviceExists against Wine's service
// control manager, through the test JVM; every printed byte is checked.
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NtService.h"
#include "ServiceSupport.h"
#include "check.h"
#include "intercept.h"
#include "testjvm.h"

namespace {

// Set as the password by each serviceObject caller, so that a search of the output for this text
// shows whether it was printed.
const char* const SECRET = "Pa55-w0rd-never-shown";
const char* const STRING_SIG = "Ljava/lang/String;";

// Lower case and without padding: 272 becomes "0x110".
std::string hex(unsigned v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}
// A null field is expected as the text "(null)", which keeps it apart from an empty string in the
// printed lines.
std::string orNull(const char* s) { return s ? s : "(null)"; }

// The lines createService prints before it calls CreateServiceA.
std::string header(const std::string& name, const char* dispName, const std::string& path, unsigned type,
                   unsigned start, unsigned errorControl, const char* group, const char* account,
                   const std::string& deps)
{
    // There is no password line here, and callers compare the whole output, so one extra line
    // would fail the test. The numbers are the ones passed to CreateServiceA: type already
    // includes the interactive bit.
    return "CreateService\n"
           "CreateService name    =" + name + "\n"
           "CreateService dispName=" + orNull(dispName) + "\n"
           "CreateService path    =" + path + "\n"
           "CreateService type    =" + hex(type) + "\n"
           "CreateService start   =" + hex(start) + "\n"
           "CreateService error   =" + hex(errorControl) + "\n"
           "CreateService group   =" + orNull(group) + "\n"
           "CreateService account =" + orNull(account) + "\n"
           "CreateService deps    =" + deps + "\n";
}

// ---- what the library hands to CreateServiceA -------------------------------------------

struct CreateCall {
    // The last error as the library left it just before the call. The tests expect 0, so a stale
    // error must have been cleared by then.
    DWORD errorOnEntry;
    DWORD type;
    // Kept apart from the strings below, which are empty both for a null pointer and for an empty
    // text.
    bool accountNull, passwordNull, depsNull;
    std::string account, password, deps;
};
// Global because the replacement is a plain function with no object to write into. Each
// CreateRecorder empties it, so only one recorder may be in use at a time.
std::vector<CreateCall> g_creates;
// Set by CreateRecorder from its hook; recordCreateServiceA calls through it and needs it to be
// filled first.
decltype(&CreateServiceA) g_realCreate = nullptr;

// A dependency list up to and including its double NUL (at most 256 bytes are looked at).
std::string multiSz(const char* p)
{
    // Starts at 1 because it looks at pairs. "tstA\0\0" matches at i = 5 and gives 6 bytes; an
    // empty list "\0\0" matches at i = 1 and gives 2.
    for (size_t i = 1; i < 256; ++i)
        if (p[i] == '\0' && p[i - 1] == '\0') return std::string(p, i + 1);
    // A text that no row expects, so a list without its double NUL fails the comparison.
    return "<unterminated>";
}

SC_HANDLE WINAPI recordCreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR dispName, DWORD access,
                                      DWORD type, DWORD start, DWORD errorControl, LPCSTR path,
                                      LPCSTR group, LPDWORD tag, LPCSTR deps, LPCSTR account,
                                      LPCSTR password)
{
    CreateCall c;
    // Must come before anything else that could change the thread's last error, such as the string
    // copies and the push_back below.
    c.errorOnEntry = GetLastError();
    c.type = type;
    c.accountNull = account == nullptr;
    c.passwordNull = password == nullptr;
    c.depsNull = deps == nullptr;
    // The texts are copied during the call because the library's buffers need not outlive it.
    c.account = account ? account : "";
    c.password = password ? password : "";
    c.deps = deps ? multiSz(deps) : "";
    g_creates.push_back(c);
    // Called last, so the error that the real function sets reaches the library without being
    // overwritten by the recording.
    return g_realCreate(manager, name, dispName, access, type, start, errorControl, path, group, tag,
                        deps, account, password);
}

// Records the library's CreateServiceA calls, which still reach Wine's service manager.
class CreateRecorder {
public:
    CreateRecorder()
        : hook_(svc::library().module(), "advapi32.dll", "CreateServiceA",
                reinterpret_cast<void*>(recordCreateServiceA))
    {
        // The hook is already in place here, but the original pointer is not yet stored. No
        // createService call may come before the constructor has finished.
        g_creates.clear();
        g_realCreate = hook_.original<decltype(&CreateServiceA)>();
    }
    bool active() const { return hook_.active(); }
    // Refers to the global list, so the contents are gone once another recorder is constructed.
    const std::vector<CreateCall>& calls() const { return g_creates; }
private:
    tst::ImportHook hook_;
};

// An object set up for createService.
jobject serviceObject(const char* dispName, int type, bool desktop, const std::string& path,
                      const char* account, const char* passwd)
{
    // Fills each field that createService prints or passes on except dependencies, which stays
    // null unless the test sets it.
    jobject o = svc::newServiceObject();
    tjvm::set(o, "dispName", dispName);
    tjvm::set(o, "type", type);
    tjvm::set(o, "desktop", desktop);
    tjvm::set(o, "start", SERVICE_DEMAND_START);
    tjvm::set(o, "errorControl", SERVICE_ERROR_NORMAL);
    tjvm::set(o, "path", path);
    tjvm::set(o, "group", "TstGroup");
    tjvm::set(o, "account", account);
    tjvm::set(o, "passwd", passwd);
    // A value that is none of the expected codes. It shows whether the native wrote returnCode: 0
    // after success, an error code after a refused creation, still 4242 when it never got that
    // far.
    tjvm::set(o, "returnCode", 4242);
    return o;
}

// Built from the iterator range, so NUL bytes inside the list are kept and counted.
std::string bytesOf(const std::vector<jbyte>& v) { return std::string(v.begin(), v.end()); }

// What queryService writes into the object.
struct Queried {
    // A std::string is built from this for the comparison, so it must not be null here. The case
    // of a missing display name is tested without checkQuery.
    const char* dispName;
    int type;
    bool desktop;
    int start, errorControl;
    std::string path;
    // Must not be null either; drivers, which have no account, use "".
    const char* account;
    std::string deps;
};

// queryService into `q`, which must succeed with its one line, and the fields it wrote.
void checkQuery(jobject q, const std::string& name, const Queried& e)
{
    // Works on an object the caller supplies, so the caller can preset fields beforehand and look
    // at them afterwards.
    svc::Call read = svc::queryService(q, name.c_str());
    CHECK_EQ(read.result.z, JNI_TRUE);
    CHECK_EQ(read.out, std::string("queryService\n"));
    // No exception for the first line here: unlike createService, queryService has to flush its
    // only line.
    CHECK_EQ(svc::flushProblems(read), std::string());
    CHECK_EQ(tjvm::getString(q, "dispName"), std::string(e.dispName));
    CHECK_EQ(tjvm::get(q, "type").i, e.type);
    CHECK_EQ(tjvm::get(q, "desktop").z, e.desktop ? JNI_TRUE : JNI_FALSE);
    CHECK_EQ(tjvm::get(q, "start").i, e.start);
    CHECK_EQ(tjvm::get(q, "errorControl").i, e.errorControl);
    CHECK_EQ(tjvm::getString(q, "path"), e.path);
    // The group is not part of Queried. Each service or prepared configuration checked here must
    // therefore use "TstGroup".
    CHECK_EQ(tjvm::getString(q, "group"), std::string("TstGroup"));
    CHECK_EQ(tjvm::getString(q, "account"), std::string(e.account));
    CHECK_EQ(bytesOf(svc::dependencies(q)), e.deps);
}

} // namespace

// ---- createService and the configuration read back -----------------------------------

TEST(create_service_types_and_read_them_back)
{
    // Each row follows one service through three stages: the fields set in Java, the arguments
    // that reach CreateServiceA, and the fields that queryService reads back.
    struct Row {
        const char* what;
        int type;
        bool desktop;
        const char* account;        // set in Java
        const char* path;           // null: the fixture
        // The type with SERVICE_INTERACTIVE_PROCESS (0x100) added when desktop is set: 0x10
        // becomes 0x110 and 0x20 becomes 0x120. The kernel driver row sets desktop as well, yet
        // its type stays 1.
        unsigned passedType;
        // Only the own process row passes its account on. For the share process and the kernel
        // driver the account set in Java is dropped and a null pointer is passed.
        const char* passedAccount;  // what CreateServiceA gets
        // Both process types pass the password even when the account is null; the two driver types
        // pass a null pointer.
        bool passwordPassed;
        // The interactive bit is split off again on reading: 0x110 comes back as type 0x10 with
        // desktop true.
        int readType;
        bool readDesktop;
        // A null account reads back as "LocalSystem" for the process types and as an empty string
        // for the drivers.
        const char* readAccount;
        const char* readPath;       // null: as created
    } rows[] = {
        {"own process, interactive", 0x10, true, nullptr, nullptr, 0x110, nullptr, true, 0x10, true, "LocalSystem", nullptr},
        {"own process with an account", 0x10, false, ".\\tstuser", nullptr, 0x10, ".\\tstuser", true, 0x10, false, ".\\tstuser", nullptr},
        {"share process: password, no account", 0x20, true, ".\\tstuser", nullptr, 0x120, nullptr, true, 0x20, true, "LocalSystem", nullptr},
        {"kernel driver", 1, true, ".\\tstuser", "\\??\\C:\\windows\\system32\\drivers\\tst.sys", 1, nullptr, false, 1, false, "", "C:\\windows\\system32\\drivers\\tst.sys"},
        {"file system driver", 2, false, nullptr, "\\??\\C:\\tstfs.sys", 2, nullptr, false, 2, false, "", "C:\\tstfs.sys"},
    };
    int index = 0;
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        // The index gives each row a service name of its own, so an entry left by one row cannot
        // disturb the next. The destructor removes the service at the end of each pass.
        svc::TestService service(tst::uniqueName("svc") + "_" + std::to_string(index++));
        std::string path = r.path ? r.path : svc::fixtureCommand("--stop-pending 100");
        jobject o = serviceObject("Tst display", r.type, r.desktop, path, r.account, SECRET);
        // Constructed before the call and destroyed at the end of the pass, so each row starts
        // with an empty list.
        CreateRecorder recorder;
        REQUIRE(recorder.active());
        svc::Call created = svc::createService(o, service.c_str());
        CHECK_EQ(created.result.z, JNI_TRUE);
        CHECK_EQ(created.out, header(service.name(), "Tst display", path, r.passedType, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, "TstGroup", r.passedAccount, "(null)") +
                                  "CreateService OK!!\n");
        // The first line, "CreateService", is exempt because createService does not flush it. Each
        // later line needs its own flush.
        CHECK_EQ(svc::flushProblems(created, true), std::string());
        CHECK_EQ(created.out.find(SECRET), std::string::npos);
        CHECK_EQ(tjvm::get(o, "returnCode").i, 0);
        // Exactly one call means that creation succeeded without the second attempt made for
        // existing entries. The count also has to hold before calls()[0] may be read.
        REQUIRE_EQ(recorder.calls().size(), 1u);
        const CreateCall& call = recorder.calls()[0];
        CHECK_EQ(call.errorOnEntry, 0u);
        CHECK_EQ(call.type, static_cast<DWORD>(r.passedType));
        CHECK_EQ(call.accountNull, r.passedAccount == nullptr);
        if (r.passedAccount) CHECK_EQ(call.account, std::string(r.passedAccount));
        // Passing the password is checked apart from printing it: it must reach CreateServiceA
        // where expected, but never the output.
        CHECK_EQ(call.passwordNull, !r.passwordPassed);
        if (r.passwordPassed) CHECK_EQ(call.password, std::string(SECRET));
        CHECK(call.depsNull);

        // A new object, so the values read back can only come from queryService and not from the
        // fields set for the creation.
        jobject q = svc::newServiceObject();
        // queryService has no password or return code to report; these two presets show that it
        // leaves both fields alone.
        tjvm::set(q, "passwd", "untouched");
        tjvm::set(q, "returnCode", 77);
        checkQuery(q, service.name(), {"Tst display", r.readType, r.readDesktop, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, r.readPath ? r.readPath : path, r.readAccount,
                                       std::string(1, '\0')});   // no dependencies: one 0 byte
        CHECK_EQ(tjvm::getString(q, "passwd"), std::string("untouched"));
        CHECK_EQ(tjvm::get(q, "returnCode").i, 77);
    }
}

TEST(create_service_dependencies_always_end_in_a_double_nul)
{
    using S = std::string;
    // The byte counts are given because a std::string made from a literal alone would end at the
    // first NUL. "tstA\0tstB" needs its 9 to keep the second name.
    struct Row {
        const char* what;
        bool array;
        S bytes;
        // The list is printed as a C string and so ends at the first NUL: "tstA\0+tstGrp\0\0"
        // shows only "tstA", and the empty array shows nothing.
        const char* printed;
        // NULs are added only as far as needed: 10 bytes ending in one NUL become 11, 4 bytes
        // without any become 6, the empty array becomes 2, and the well-formed 14 stay 14.
        S passed;   // the list CreateServiceA gets; "" with `array` false: a null pointer
    } rows[] = {
        {"no array", false, S(), "(null)", S()},
        {"well-formed list", true, S("tstA\0+tstGrp\0\0", 14), "tstA", S("tstA\0+tstGrp\0\0", 14)},
        {"list without its last NUL", true, S("tstA\0tstB\0", 10), "tstA", S("tstA\0tstB\0\0", 11)},
        {"list without final NULs", true, S("tstA\0tstB", 9), "tstA", S("tstA\0tstB\0\0", 11)},
        {"one name, no NUL", true, S("tstA"), "tstA", S("tstA\0\0", 6)},
        {"empty array", true, S(), "", S("\0\0", 2)},
    };
    int index = 0;
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        svc::TestService service(tst::uniqueName("svc") + "_" + std::to_string(index++));
        std::string path = svc::fixtureCommand();
        jobject o = serviceObject(nullptr, 0x10, false, path, nullptr, SECRET);
        // Overrides the group that serviceObject set, so that this test also covers a null display
        // name and a null group in the printed lines.
        tjvm::set(o, "group", nullptr);
        // Without an array the field stays null, which must reach CreateServiceA as a null pointer
        // and not as an empty list.
        if (r.array) svc::setDependencies(o, r.bytes);
        CreateRecorder recorder;
        REQUIRE(recorder.active());
        svc::Call created = svc::createService(o, service.c_str());
        CHECK_EQ(created.result.z, JNI_TRUE);
        CHECK_EQ(created.out, header(service.name(), nullptr, path, 0x10, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, nullptr, nullptr, r.printed) +
                                  "CreateService OK!!\n");
        CHECK_EQ(svc::flushProblems(created, true), std::string());
        REQUIRE_EQ(recorder.calls().size(), 1u);
        // Checked separately because the recorder stores "" for a null pointer.
        CHECK_EQ(recorder.calls()[0].depsNull, !r.array);
        CHECK_EQ(recorder.calls()[0].deps, r.passed);
        // The Java array is left as it was.
        if (r.array) CHECK_EQ(bytesOf(svc::dependencies(o)), r.bytes);
    }
}

TEST(create_service_replaces_an_existing_entry)
{
    svc::TestService service(tst::uniqueName("svc"));
    // This entry makes the library's first attempt fail with 1073 (ERROR_SERVICE_EXISTS). It has
    // no display name and other options, so the replacement can be told from it.
    REQUIRE(service.create(svc::fixtureCommand()));
    std::string path = svc::fixtureCommand("--stop-pending 100");
    jobject o = serviceObject("Replacement", 0x10, false, path, nullptr, SECRET);
    CreateRecorder recorder;
    svc::Call created = svc::createService(o, service.c_str());
    CHECK_EQ(created.result.z, JNI_TRUE);
    // A successful replacement prints the failure and the deletion, but no "CreateService OK!!"
    // after the second attempt.
    CHECK_EQ(created.out, header(service.name(), "Replacement", path, 0x10, SERVICE_DEMAND_START,
                                 SERVICE_ERROR_NORMAL, "TstGroup", nullptr, "(null)") +
                              "CreateService " + service.name() + " failed: 1073\n"
                              "CreateService existing broken service deleted\n");
    CHECK_EQ(svc::flushProblems(created, true), std::string());
    CHECK_EQ(tjvm::get(o, "returnCode").i, ERROR_SERVICE_EXISTS);   // from the first attempt
    // The first call meets the old entry; the second comes after its deletion.
    REQUIRE_EQ(recorder.calls().size(), 2u);
    // The failure of the first attempt must not remain as the last error when the second one
    // starts.
    CHECK_EQ(recorder.calls()[1].errorOnEntry, 0u);
    // The password must still be intact for the second attempt, and not already wiped after the
    // first.
    CHECK_EQ(recorder.calls()[1].password, std::string(SECRET));

    // Reads the stored entry to show that it is the new one, since the name alone would be the
    // same for both.
    jobject q = svc::newServiceObject();
    REQUIRE(svc::queryService(q, service.c_str()).result.z);
    CHECK_EQ(tjvm::getString(q, "dispName"), std::string("Replacement"));
    CHECK_EQ(tjvm::getString(q, "path"), path);
}

TEST(create_service_over_an_entry_marked_for_deletion)
{
    // The old entry stays, marked for deletion, while anyone keeps a handle to it.
    struct Row { const char* what; bool markedBefore; const char* tail; } rows[] = {
        {"marked by the replacement", false, " failed: 1073\nCreateService existing broken service deleted\nCreateService %s failed: 1072\n"},
        {"marked before the call", true, " failed: 1072\n"},
    };
    // One row lets the library itself mark the entry, so the first attempt gives 1073 and the
    // second 1072. In the other row the entry is already marked, the first attempt gives 1072 and
    // no replacement is tried.
    int index = 0;
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        svc::TestService service(tst::uniqueName("svc") + "_" + std::to_string(index++));
        REQUIRE(service.create(svc::fixtureCommand()));
        svc::Scm scm;
        // DELETE access is needed for the row that marks the entry through this same handle. The
        // handle must stay open during createService, or the entry would vanish and the creation
        // would succeed.
        SC_HANDLE held = scm.open(service.name(), DELETE | SERVICE_QUERY_STATUS);
        REQUIRE(held != nullptr);
        if (r.markedBefore) REQUIRE(DeleteService(held));
        std::string path = svc::fixtureCommand();
        jobject o = serviceObject("Tst", 0x10, false, path, nullptr, SECRET);
        svc::Call created = svc::createService(o, service.c_str());
        // Closed right after the call, before the checks, because the last one expects the entry
        // to disappear with this handle.
        CloseServiceHandle(held);
        std::string tail = r.tail;
        size_t at = tail.find("%s");
        // Only the first row repeats the service name in its second failure line; the other tail
        // has no placeholder.
        if (at != std::string::npos) tail.replace(at, 2, service.name());
        CHECK_EQ(created.result.z, JNI_FALSE);
        CHECK_EQ(created.out, header(service.name(), "Tst", path, 0x10, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, "TstGroup", nullptr, "(null)") +
                                  "CreateService " + service.name() + tail);
        CHECK_EQ(svc::flushProblems(created, true), std::string());
        // When the second attempt fails as well, its 1072 is what remains, not the 1073 of the
        // first attempt. After a successful replacement the 1073 stays.
        CHECK_EQ(tjvm::get(o, "returnCode").i, ERROR_SERVICE_MARKED_FOR_DELETE);
        CHECK(!svc::exists(service.name()));   // gone with the last handle
    }
}

TEST(create_service_keeps_an_entry_that_cannot_be_replaced)
{
    // Both steps of a replacement are refused in turn: opening the existing entry, and deleting it
    // once it is open.
    struct Row { const char* what; const char* function; void* standIn; } rows[] = {
        {"open refused", "OpenServiceA", reinterpret_cast<void*>(svc::refuseOpenServiceA)},
        {"deletion refused", "DeleteService", reinterpret_cast<void*>(svc::refuseDeleteService)},
    };
    int index = 0;
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        svc::TestService service(tst::uniqueName("svc") + "_" + std::to_string(index++));
        REQUIRE(service.create(svc::fixtureCommand()));
        std::string path = svc::fixtureCommand();
        jobject o = serviceObject("Tst", 0x10, false, path, nullptr, SECRET);
        // Declared outside the block so that the result outlives the hook, which is gone again
        // before the checks.
        svc::Call created;
        {
            // Wine's service manager never refuses its administrator.
            tst::ImportHook refusal(svc::library().module(), "advapi32.dll", r.function, r.standIn);
            REQUIRE(refusal.active());
            created = svc::createService(o, service.c_str());
        }
        CHECK_EQ(created.result.z, JNI_FALSE);
        // The output ends with the first failure: no deletion is reported, and no second attempt
        // adds a line.
        CHECK_EQ(created.out, header(service.name(), "Tst", path, 0x10, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, "TstGroup", nullptr, "(null)") +
                                  "CreateService " + service.name() + " failed: 1073\n");
        CHECK_EQ(svc::flushProblems(created, true), std::string());
        CHECK_EQ(tjvm::get(o, "returnCode").i, ERROR_SERVICE_EXISTS);
        // The entry has to survive, since a failed replacement must not cost the user the existing
        // service.
        CHECK(svc::exists(service.name()));
    }
}

TEST(create_service_failure_shows_no_password)
{
    // An interactive service must run as LocalSystem: the service manager refuses (87).
    svc::TestService service(tst::uniqueName("svc"));
    std::string path = svc::fixtureCommand();
    // Desktop together with an account is the combination that gets refused: the type becomes 0x10
    // + 0x100 = 0x110 while the account is still passed on.
    jobject o = serviceObject("Tst", 0x10, true, path, ".\\tstuser", SECRET);
    svc::Call created = svc::createService(o, service.c_str());
    CHECK_EQ(created.result.z, JNI_FALSE);
    CHECK_EQ(created.out, header(service.name(), "Tst", path, 0x110, SERVICE_DEMAND_START,
                                 SERVICE_ERROR_NORMAL, "TstGroup", ".\\tstuser", "(null)") +
                              "CreateService " + service.name() + " failed: 87\n");
    CHECK_EQ(svc::flushProblems(created, true), std::string());
    // The account does appear in the output, the password does not. The failure path is checked
    // here as the success path is in the types test.
    CHECK_EQ(created.out.find(SECRET), std::string::npos);
    CHECK_EQ(tjvm::get(o, "returnCode").i, ERROR_INVALID_PARAMETER);
    CHECK(!svc::exists(service.name()));
}

// ---- queryService ---------------------------------------------------------------------

namespace {

// A configuration laid out as the service manager does: the structure, then its strings,
// the dependency list last (so that a list cut off ends the buffer).
struct FakeConfig {
    // The raw service type as the manager would report it, with the interactive bit still
    // included.
    DWORD type;
    const char* path;
    const char* startName;
    const char* displayName;
    // False gives a null list pointer, which is a different answer from a list that is present but
    // empty.
    bool hasDeps;
    // Copied byte for byte with no NUL added, so a row can end its list in the middle of a name.
    std::string deps;
};
// Read by fakeQueryServiceConfigA on each call, so a row must store its configuration here before
// it queries.
FakeConfig g_fake;

// Follows the usual two-step use: a call with no buffer or too small a one reports the size and
// fails, and a second call with enough room gets the data.
BOOL WINAPI fakeQueryServiceConfigA(SC_HANDLE, LPQUERY_SERVICE_CONFIGA config, DWORD size, LPDWORD needed)
{
    const char* strings[] = {g_fake.path, "TstGroup", g_fake.startName, g_fake.displayName};
    // The size is exact, so the list ends with the buffer. The row cut off after 9 bytes needs 11
    // + 9 + 12 + 5 for its strings and 9 for the list, 46 bytes after the structure.
    DWORD total = sizeof(QUERY_SERVICE_CONFIGA) + static_cast<DWORD>(g_fake.deps.size());
    for (const char* s : strings)
        if (s) total += static_cast<DWORD>(std::strlen(s)) + 1;
    *needed = total;
    if (!config || size < total) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The strings start directly behind the structure, in the same buffer.
    char* p = reinterpret_cast<char*>(config + 1);
    // In the same order as strings above, since the loop pairs the two arrays by index.
    LPSTR* slots[] = {&config->lpBinaryPathName, &config->lpLoadOrderGroup,
                      &config->lpServiceStartName, &config->lpDisplayName};
    for (int i = 0; i < 4; ++i) {
        *slots[i] = nullptr;
        // A null string takes no room here, matching the size computed above, and its pointer
        // stays null.
        if (!strings[i]) continue;
        *slots[i] = p;
        std::strcpy(p, strings[i]);
        p += std::strlen(strings[i]) + 1;
    }
    config->dwServiceType = g_fake.type;
    config->dwStartType = SERVICE_AUTO_START;
    config->dwErrorControl = SERVICE_ERROR_SEVERE;
    config->dwTagId = 0;
    // By now p is behind the last string, so the list lies at the very end of the answer.
    config->lpDependencies = g_fake.hasDeps ? p : nullptr;
    std::memcpy(p, g_fake.deps.data(), g_fake.deps.size());
    return TRUE;
}

} // namespace

TEST(query_service_fields_from_the_configuration)
{
    // Wine keeps no dependency lists (QueryServiceConfigA gives an empty one): a prepared
    // configuration stands in for the service manager's answer.
    using S = std::string;
    struct Row {
        const char* what;
        FakeConfig config;
        int type;
        bool desktop;
        const char* path;
        const char* account;
        // A list with names gets its double NUL back: 9 bytes cut off inside a name become 11, and
        // "tstA\0" becomes 6. An empty or missing list becomes a single 0 byte.
        S deps;
    } rows[] = {
        {"dependency list", {0x10, "C:\\svc.exe", ".\\tstuser", "Disp", true, S("tstA\0+tstGrp\0\0", 14)},
         0x10, false, "C:\\svc.exe", ".\\tstuser", S("tstA\0+tstGrp\0\0", 14)},
        {"list cut off by the end of the answer", {0x10, "C:\\svc.exe", "LocalSystem", "Disp", true, S("tstA\0tstB", 9)},
         0x10, false, "C:\\svc.exe", "LocalSystem", S("tstA\0tstB\0\0", 11)},
        {"list cut off after a NUL", {0x10, "C:\\svc.exe", "LocalSystem", "Disp", true, S("tstA\0", 5)},
         0x10, false, "C:\\svc.exe", "LocalSystem", S("tstA\0\0", 6)},
        {"empty list", {0x10, "C:\\svc.exe", "LocalSystem", "Disp", true, S("\0\0", 2)},
         0x10, false, "C:\\svc.exe", "LocalSystem", S("\0", 1)},
        {"no list", {0x10, "C:\\svc.exe", "LocalSystem", "Disp", false, S()},
         0x10, false, "C:\\svc.exe", "LocalSystem", S("\0", 1)},
        {"interactive share process", {0x120, "C:\\svc.exe", "LocalSystem", "Disp", true, S("\0", 1)},
         0x20, true, "C:\\svc.exe", "LocalSystem", S("\0", 1)},
        {"own process keeps a \\??\\ path", {0x10, "\\??\\C:\\svc.exe", "LocalSystem", "Disp", true, S("\0", 1)},
         0x10, false, "\\??\\C:\\svc.exe", "LocalSystem", S("\0", 1)},
        {"recognizer driver", {8, "\\??\\C:\\rec.sys", "ignored", "Disp", true, S("\0", 1)},
         8, false, "C:\\rec.sys", "", S("\0", 1)},
    };
    // Only the configuration query is replaced; opening the service still goes to the real
    // manager, so an entry must exist under this name.
    svc::TestService service(tst::uniqueName("svc"));
    REQUIRE(service.create(svc::fixtureCommand()));
    tst::ImportHook fake(svc::library().module(), "advapi32.dll", "QueryServiceConfigA",
                         reinterpret_cast<void*>(fakeQueryServiceConfigA));
    REQUIRE(fake.active());
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        // Must come before checkQuery, whose query reads it through the hook.
        g_fake = r.config;
        checkQuery(svc::newServiceObject(), service.name(), {"Disp", r.type, r.desktop, SERVICE_AUTO_START,
                                                             SERVICE_ERROR_SEVERE, r.path, r.account, r.deps});
    }
    // No display name: the field becomes null.
    g_fake = {0x10, "C:\\svc.exe", "LocalSystem", nullptr, false, std::string()};
    jobject q = svc::newServiceObject();
    // Preset so that a null afterwards proves the field was overwritten, which a new object could
    // not show.
    tjvm::set(q, "dispName", "old");
    CHECK_EQ(svc::queryService(q, service.c_str()).result.z, JNI_TRUE);
    CHECK(tjvm::get(q, "dispName").l == nullptr);
}

TEST(query_service_failures_leave_the_object_alone)
{
    svc::TestService service(tst::uniqueName("svc"));
    REQUIRE(service.create(svc::fixtureCommand()));
    // A missing service prints nothing beyond the first line. A refused configuration adds its
    // error, 5 (ERROR_ACCESS_DENIED).
    struct Row { const char* what; const char* name; bool refuseQuery; const char* out; } rows[] = {
        {"no such service", "tst_no_such_service", false, "queryService\n"},
        {"configuration refused", service.c_str(), true, "queryService\nqueryServiceConfig error=5\n"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        jobject q = svc::newServiceObject();
        // Values that no query would return, so any field written before the failure would show.
        tjvm::set(q, "dispName", "keep");
        tjvm::set(q, "type", 99);
        svc::Call read;
        {
            // A pointer because only one row needs the hook. It is released at the end of the
            // block, before the results are checked.
            std::unique_ptr<tst::ImportHook> refusal;
            if (r.refuseQuery)
                refusal.reset(new tst::ImportHook(svc::library().module(), "advapi32.dll", "QueryServiceConfigA",
                                                  reinterpret_cast<void*>(svc::refuseQueryServiceConfigA)));
            read = svc::queryService(q, r.name);
        }
        CHECK_EQ(read.result.z, JNI_FALSE);
        CHECK_EQ(read.out, std::string(r.out));
        CHECK_EQ(svc::flushProblems(read), std::string());
        CHECK_EQ(tjvm::getString(q, "dispName"), std::string("keep"));
        CHECK_EQ(tjvm::get(q, "type").i, 99);
        // Never set on this object, so it must still be null: a failed query may not leave even an
        // empty list behind.
        CHECK(tjvm::get(q, "dependencies").l == nullptr);
    }
}

// ---- serviceExists --------------------------------------------------------------------

TEST(service_exists_answers)
{
    svc::TestService service(tst::uniqueName("svc"));
    REQUIRE(service.create(svc::fixtureCommand()));
    // 1 means present and 0 absent. An empty name and one with a backslash, which service names
    // may not contain, count as absent and not as an error.
    struct Row { const char* what; const char* name; jint expected; } rows[] = {
        {"existing service", service.c_str(), 1},
        {"no such service", "tst_no_such_service", 0},
        {"empty name", "", 0},
        {"invalid name", "tst\\invalid", 0},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        svc::Call c = svc::serviceExists(svc::newServiceObject(), r.name);
        CHECK_EQ(c.result.i, r.expected);
        CHECK_EQ(c.out, std::string("serviceExists\n"));
        CHECK_EQ(svc::flushProblems(c), std::string());
    }
}

TEST(service_exists_refusals_are_not_absence)
{
    // Wine's service manager never refuses its administrator: the refusals are intercepted.
    svc::TestService service(tst::uniqueName("svc"));
    REQUIRE(service.create(svc::fixtureCommand()));
    // Only the refused configuration prints a line with its error; a refused open is silent, and
    // the result alone tells it from absence.
    struct Row { const char* what; const char* function; void* standIn; const char* out; } rows[] = {
        {"open refused", "OpenServiceA", reinterpret_cast<void*>(svc::refuseOpenServiceA), "serviceExists\n"},
        {"configuration refused", "QueryServiceConfigA", reinterpret_cast<void*>(svc::refuseQueryServiceConfigA),
         "serviceExists\nserviceExists: failed to query service, err=5\n"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        tst::ImportHook refusal(svc::library().module(), "advapi32.dll", r.function, r.standIn);
        REQUIRE(refusal.active());
        svc::Call c = svc::serviceExists(svc::newServiceObject(), service.c_str());
        // 2 means that the question could not be answered. A 0 here would let a caller take an
        // existing service for a missing one.
        CHECK_EQ(c.result.i, 2);
        CHECK_EQ(c.out, std::string(r.out));
        CHECK_EQ(svc::flushProblems(c), std::string());
    }
}

TEST(service_exists_cannot_tell_without_the_name)
{
    // A name that cannot be converted (the conversion intercepted: Wine converts any text)
    // is no answer either way; the service must not be taken for absent.
    svc::TestService service(tst::uniqueName("svc"));
    REQUIRE(service.create(svc::fixtureCommand()));
    // Replaced only in the library's imports. The name passes through this conversion before any
    // service can be looked up.
    tst::ImportHook refusal(svc::library().module(), "kernel32.dll", "WideCharToMultiByte",
                            reinterpret_cast<void*>(svc::refuseWideCharToMultiByte));
    REQUIRE(refusal.active());
    svc::Call c = svc::serviceExists(svc::newServiceObject(), service.c_str());
    CHECK_EQ(c.result.i, 2);
    CHECK_EQ(c.out, std::string("serviceExists\ngetNativeString GetLastError: 1113\n"));
    // Confirms that the service was there all along, so the 2 above comes from the failed
    // conversion alone.
    CHECK(svc::exists(service.c_str()));
}

// ---- all four: no name, no service manager ----------------------------------------------

TEST(null_name_or_no_service_manager_gives_the_failure_value)
{
    struct Row {
        const char* method;
        svc::Call (*call)(jobject, const char*);
        // The result is a union, so this selects the member to read: i for serviceExists, z for
        // the other three.
        bool intResult;
        bool firstUnflushed;   // createService does not flush its first line
        const char* out;
    } rows[] = {
        {"createService", svc::createService, false, true, "CreateService\n"},
        {"deleteService", svc::deleteService, false, false, "deleteService\n"},
        {"queryService", svc::queryService, false, false, "queryService\n"},
        {"serviceExists", svc::serviceExists, true, false, "serviceExists\n"},
    };
    std::string name = tst::uniqueName("svc");
    // The first pass gives a null name with a working manager, the second a valid name with the
    // manager refused, so each failure is seen on its own.
    for (int refuseManager = 0; refuseManager < 2; ++refuseManager) {
        for (const Row& r : rows) {
            SCOPED_INFO(std::string(r.method) + (refuseManager ? ", manager refused" : ", null name"));
            // Completely set up, so that createService has no other reason to fail than the name
            // or the manager.
            jobject o = serviceObject("Tst", 0x10, false, svc::fixtureCommand(), nullptr, SECRET);
            svc::Call c;
            if (refuseManager) {
                // Lives only inside this branch, so it is gone before the checks below.
                tst::ImportHook refusal(svc::library().module(), "advapi32.dll", "OpenSCManagerA",
                                        reinterpret_cast<void*>(svc::refuseOpenSCManagerA));
                REQUIRE(refusal.active());
                c = r.call(o, name.c_str());
            } else {
                c = r.call(o, nullptr);
            }
            // serviceExists cannot tell without the manager: 2, never "absent".
            if (r.intResult) CHECK_EQ(c.result.i, refuseManager ? 2 : 0);
            else CHECK_EQ(c.result.z, JNI_FALSE);
            // Nothing follows the first line in either case: createService must give up before it
            // prints the fields, and no method reports the refusal.
            CHECK_EQ(c.out, std::string(r.out));
            CHECK_EQ(svc::flushProblems(c, r.firstUnflushed), std::string());
            CHECK(!tjvm::exceptionPending());
            // Still the preset value: returnCode is written only once a creation has been
            // attempted.
            CHECK_EQ(tjvm::get(o, "returnCode").i, 4242);
            // No service was ever made under this name, and none of the failed calls may have
            // created one.
            CHECK(!svc::exists(name));
        }
    }
}
