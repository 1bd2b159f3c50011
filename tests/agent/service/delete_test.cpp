// NTServiceObject.deleteService against Wine's service control manager, with the fixture
// service stopped, running, slowly stopping and refusing stop, and the forced removal of
// the service's key when the service manager refuses the deletion.
#include <windows.h>
#include <string>
#include <vector>

#include "NtService.h"
#include "ServiceSupport.h"
#include "check.h"
#include "intercept.h"
#include "testjvm.h"
#include "win32/OptionalFunction.h"

namespace {

const char* const SERVICES_KEY = "System\\CurrentControlSet\\Services";

std::string keyOf(const std::string& service) { return std::string(SERVICES_KEY) + "\\" + service; }

// Every open error counts as absent, so a key that exists but denies KEY_READ would also be
// reported as missing.
bool keyExists(const std::string& path)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

bool createKey(const std::string& path)
{
    HKEY key;
    // Missing parent keys are created on the way, so one call for "...\\Parameters\\Deep" makes
    // both levels. A key that already exists is opened and counts as success.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Removes what a test left of a service key (the service manager's own deletion may not).
struct KeyCleanup {
    std::string path;
    // Takes the key and everything below it. The result is ignored because the key is usually gone
    // by then. path must be a full service key as keyOf builds it, since the whole subtree goes.
    ~KeyCleanup() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str()); }
};

std::string replaceName(std::string text, const std::string& name)
{
    // The search starts again at the front after each replacement, so every %s is filled, but a
    // name that itself contained %s would never let the loop end.
    for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, name);
    return text;
}

std::vector<DWORD> g_sleeps;
void WINAPI recordSleep(DWORD ms)
{
    g_sleeps.push_back(ms);
    Sleep(100);
}

// ---- registry refusals (none happen for Wine's administrator) -----------------------------

decltype(&RegDeleteKeyA) g_realDeleteKey = nullptr;
decltype(&RegOpenKeyExA) g_realOpenKey = nullptr;
int g_lockedAttempts = 0;

// "Locked" refuses deletion; from the fourth attempt on it gives in, so that a walk that
// tried again would end (and fail the count) instead of hanging.
LONG WINAPI lockedRegDeleteKeyA(HKEY parent, LPCSTR name)
{
    // The name is compared first, so the counter moves only for "Locked". Attempts 1 to 3 return
    // ERROR_ACCESS_DENIED, which is the err=5 in the expected text; other keys are really deleted.
    if (lstrcmpiA(name, "Locked") == 0 && ++g_lockedAttempts <= 3) return ERROR_ACCESS_DENIED;
    return g_realDeleteKey(parent, name);
}
LONG WINAPI refuseServicesRegOpenKeyExA(HKEY parent, LPCSTR name, DWORD options, REGSAM access, PHKEY out)
{
    // Only the services key itself is refused. A longer path below it, or any other key, still
    // opens normally. The null test is needed because RegOpenKeyExA accepts a null name.
    if (parent == HKEY_LOCAL_MACHINE && name && lstrcmpiA(name, SERVICES_KEY) == 0) return ERROR_ACCESS_DENIED;
    return g_realOpenKey(parent, name, options, access, out);
}
LONG WINAPI refuseRegEnumKeyExA(HKEY, DWORD, LPSTR, LPDWORD, LPDWORD, LPSTR, LPDWORD, PFILETIME)
{
    return ERROR_ACCESS_DENIED;
}

} // namespace

// Each row gets a service of its own, so a deletion still pending from one row cannot disturb the
// next. The exact printed text shows which path the native took, and the time shows whether it
// waited.
TEST(delete_service_in_each_state)
{
    struct Row {
        const char* what;
        const char* options;   // null: the service is not started
        bool create;
        jboolean result;
        const char* out;
        bool remains;
        // For the 2500 ms row the lower bound proves that the call waited for the fixture. The
        // native waits in steps of one second, so it notices the stop after about 3000 ms, within
        // the upper bound of 5000.
        DWORD minMs, maxMs;    // how long the call takes
    } rows[] = {
        {"stopped", nullptr, true, JNI_TRUE,
         "deleteService\ndeleteService: deleting...\n", false, 0, 2000},
        {"running, stops at once", "", true, JNI_TRUE,
         "deleteService\ndeleteService: trying to stop service\ndeleteService: deleting...\n", false, 0, 2000},
        {"running, stops within 3 seconds", "--stop-pending 2500", true, JNI_TRUE,
         "deleteService\ndeleteService: trying to stop service\ndeleteService: was able to stop service\n"
         "deleteService: wait loop over\ndeleteService: deleting...\n", false, 2500, 5000},
        {"refuses stop", "--refuse-stop", true, JNI_FALSE,
         "deleteService\ndeleteService: trying to stop service\n", true, 0, 2000},
        {"no such service", nullptr, false, JNI_FALSE, "deleteService\n", false, 0, 2000},
    };
    int index = 0;
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        svc::TestService service(tst::uniqueName("svc") + "_" + std::to_string(index++));
        if (r.create) {
            REQUIRE(service.create(svc::fixtureCommand(r.options ? r.options : "")));
            if (r.options) REQUIRE(service.start());
        }
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 0x20, or 32 ms.
        DWORD start = GetTickCount();
        svc::Call c = svc::deleteService(svc::newServiceObject(), service.c_str());
        DWORD took = GetTickCount() - start;
        CHECK_EQ(c.result.z, r.result);
        CHECK_EQ(c.out, std::string(r.out));
        CHECK_EQ(svc::flushProblems(c), std::string());
        CHECK_GE(took, r.minMs);
        CHECK_LE(took, r.maxMs);
        if (r.remains) {
            // The fixture did not accept the stop, so the native gave up before deleting and the
            // service must still be running.
            CHECK_EQ(svc::stateOf(service.name()), static_cast<DWORD>(SERVICE_RUNNING));
        } else {
            // A deleted service goes once its process has stopped.
            DWORD waited = GetTickCount();
            while (svc::exists(service.name()) && GetTickCount() - waited < 3000) Sleep(20);
            // The loop above ends either because the service is gone or because three seconds have
            // passed; this check tells the two apart.
            CHECK(!svc::exists(service.name()));
        }
    }
}

TEST(delete_service_waits_ten_seconds_at_most)
{
    // The ten one-second waits are recorded and cut to 100 ms, to keep the suite fast; the
    // fixture stays stop pending longer than that.
    svc::TestService service(tst::uniqueName("svc"));
    // Ten waits cut to 100 ms take about one second, well inside the 4000 ms phase. With a phase
    // shorter than that the native would see the service stopped and leave its loop early.
    REQUIRE(service.create(svc::fixtureCommand("--stop-pending 4000")));
    REQUIRE(service.start());
    g_sleeps.clear();
    svc::Call c;
    {
        tst::ImportHook sleep(svc::library().module(), "kernel32.dll", "Sleep", reinterpret_cast<void*>(recordSleep));
        // Without the hook the native would wait in real seconds and g_sleeps would stay empty.
        REQUIRE(sleep.active());
        c = svc::deleteService(svc::newServiceObject(), service.c_str());
    }
    CHECK_EQ(c.result.z, JNI_TRUE);   // marked for deletion while it stops
    // The line "was able to stop service" is absent here, unlike in the 2500 ms row above: the
    // loop ran out instead of seeing the stop.
    CHECK_EQ(c.out, std::string("deleteService\ndeleteService: trying to stop service\n"
                                "deleteService: wait loop over\ndeleteService: deleting...\n"));
    CHECK_EQ(svc::flushProblems(c), std::string());
    std::string sleeps;
    for (DWORD ms : g_sleeps) sleeps += std::to_string(ms) + " ";
    CHECK_EQ(sleeps, std::string("1000 1000 1000 1000 1000 1000 1000 1000 1000 1000 "));
    // A service marked for deletion stays visible to the service manager while its process runs,
    // so its state can still be read.
    CHECK_EQ(svc::stateOf(service.name()), static_cast<DWORD>(SERVICE_STOP_PENDING));
    // Gone once the fixture has ended its stop-pending phase.
    DWORD waited = GetTickCount();
    while (svc::exists(service.name()) && GetTickCount() - waited < 10000) Sleep(20);
    CHECK(!svc::exists(service.name()));
}

// With DeleteService refused, the native falls back to removing the service's registry key. It
// still returns false although the key is gone, because the service manager did not delete the
// service.
TEST(refused_deletion_removes_the_service_key)
{
    svc::TestService service(tst::uniqueName("svc"));
    REQUIRE(service.create(svc::fixtureCommand()));
    // Declared after the service, so it is destroyed first and clears the key before the service's
    // own clean-up runs.
    KeyCleanup cleanup{keyOf(service.name())};
    REQUIRE(createKey(keyOf(service.name()) + "\\Parameters\\Deep"));
    REQUIRE(createKey(keyOf(service.name()) + "\\Security"));
    svc::Call c;
    {
        // Wine's service manager never refuses its administrator.
        tst::ImportHook refusal(svc::library().module(), "advapi32.dll", "DeleteService",
                                reinterpret_cast<void*>(svc::refuseDeleteService));
        REQUIRE(refusal.active());
        c = svc::deleteService(svc::newServiceObject(), service.c_str());
    }
    CHECK_EQ(c.result.z, JNI_FALSE);
    // A key is announced when the walk enters it, before its subkeys, hence the order name,
    // Parameters, Deep, Security. The deletions themselves run from the bottom up, since
    // RegDeleteKeyA does not remove a key that has subkeys.
    CHECK_EQ(c.out, replaceName("deleteService\ndeleteService: deleting...\ndeleteService: failed 5\n"
                                "deleteKey: deleting key: %s\ndeleteKey: deleting key: Parameters\n"
                                "deleteKey: deleting key: Deep\ndeleteKey: deleting key: Security\n",
                                service.name()));
    CHECK_EQ(svc::flushProblems(c), std::string());
    CHECK(!keyExists(keyOf(service.name())));
}

// Each row makes one registry function fail during the fallback and checks the messages and what
// is left of the key.
TEST(forced_key_removal_stops_at_what_it_cannot_delete)
{
    struct Row {
        const char* what;
        const char* function;
        void* standIn;
        const char* tail;        // after "deleteService: failed 5\n"
        // True only where the walk got below Locked: Child is deleted before Locked itself is
        // refused.
        bool childGone;
    } rows[] = {
        {"subkey cannot be deleted", "RegDeleteKeyA", reinterpret_cast<void*>(lockedRegDeleteKeyA),
         "deleteKey: deleting key: %s\ndeleteKey: deleting key: Locked\ndeleteKey: deleting key: Child\n"
         "deleteKey: failed to delete key Locked, err=5\ndeleteKey: failed to delete key %s, err=5\n", true},
        {"key cannot be enumerated", "RegEnumKeyExA", reinterpret_cast<void*>(refuseRegEnumKeyExA),
         "deleteKey: deleting key: %s\ndeleteKey: failed to enum key %s, err=5\n"
         "deleteKey: failed to delete key %s, err=5\n", false},
        {"services key cannot be opened", "RegOpenKeyExA", reinterpret_cast<void*>(refuseServicesRegOpenKeyExA),
         "deleteKey: failed to open key, err=5\n", false},
    };
    int index = 0;
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        svc::TestService service(tst::uniqueName("svc") + "_" + std::to_string(index++));
        REQUIRE(service.create(svc::fixtureCommand()));
        std::string key = keyOf(service.name());
        KeyCleanup cleanup{key};
        // Locked is visited before Other, so Other can show whether the walk went on after the
        // refusal.
        REQUIRE(createKey(key + "\\Locked\\Child"));
        REQUIRE(createKey(key + "\\Other"));
        g_lockedAttempts = 0;
        svc::Call c;
        {
            tst::ImportHook refusal(svc::library().module(), "advapi32.dll", "DeleteService",
                                    reinterpret_cast<void*>(svc::refuseDeleteService));
            tst::ImportHook registry(svc::library().module(), "advapi32.dll", r.function, r.standIn);
            REQUIRE(refusal.active());
            REQUIRE(registry.active());
            g_realDeleteKey = sys::optionalFunction<decltype(&RegDeleteKeyA)>("advapi32.dll", "RegDeleteKeyA");
            g_realOpenKey = sys::optionalFunction<decltype(&RegOpenKeyExA)>("advapi32.dll", "RegOpenKeyExA");
            c = svc::deleteService(svc::newServiceObject(), service.c_str());
        }
        CHECK_EQ(c.result.z, JNI_FALSE);
        CHECK_EQ(c.out, "deleteService\ndeleteService: deleting...\ndeleteService: failed 5\n" +
                            replaceName(r.tail, service.name()));
        CHECK_EQ(svc::flushProblems(c), std::string());
        if (std::string(r.function) == "RegDeleteKeyA") CHECK_EQ(g_lockedAttempts, 1);   // one attempt, no loop
        // The walk ends at the first subkey it cannot delete: the later sibling stays.
        CHECK(keyExists(key + "\\Locked"));
        CHECK(keyExists(key + "\\Other"));
        CHECK_EQ(keyExists(key + "\\Locked\\Child"), !r.childGone);
    }
}

namespace {
std::string g_openAs;
decltype(&OpenServiceA) g_realOpenService = nullptr;
// Ignores the requested name and opens the service in g_openAs with the same access, so the native
// gets a valid handle while it still holds the odd name.
SC_HANDLE WINAPI openOtherServiceA(SC_HANDLE manager, LPCSTR, DWORD access)
{
    return g_realOpenService(manager, g_openAs.c_str(), access);
}
// Should the walk start after all, it deletes nothing (an empty name would name every
// service's key).
int g_deletions = 0;
LONG WINAPI countRegDeleteKeyA(HKEY, LPCSTR)
{
    ++g_deletions;
    return ERROR_ACCESS_DENIED;
}
} // namespace

// The native holds a handle to a real service but a name that is no single key name. It must fail
// without starting the key removal.
TEST(forced_key_removal_refuses_names_that_reach_outside_the_service_key)
{
    // The service manager refuses such names itself (123); here its open is made to succeed,
    // to show that the key removal would not follow the name elsewhere.
    svc::TestService service(tst::uniqueName("svc"));
    REQUIRE(service.create(svc::fixtureCommand()));
    struct Row { const char* what; std::string name; } rows[] = {
        {"subkey path", service.name() + "\\Sub"},
        {"forward slash", service.name() + "/Sub"},
        {"empty name", ""},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        g_openAs = service.name();
        svc::Call c;
        {
            tst::ImportHook open(svc::library().module(), "advapi32.dll", "OpenServiceA",
                                 reinterpret_cast<void*>(openOtherServiceA));
            tst::ImportHook refusal(svc::library().module(), "advapi32.dll", "DeleteService",
                                    reinterpret_cast<void*>(svc::refuseDeleteService));
            tst::ImportHook deletion(svc::library().module(), "advapi32.dll", "RegDeleteKeyA",
                                     reinterpret_cast<void*>(countRegDeleteKeyA));
            REQUIRE(open.active());
            REQUIRE(refusal.active());
            REQUIRE(deletion.active());
            // Must be set before the call below, because openOtherServiceA calls through it.
            g_realOpenService = open.original<decltype(&OpenServiceA)>();
            g_deletions = 0;
            c = svc::deleteService(svc::newServiceObject(), r.name.c_str());
        }
        CHECK_EQ(c.result.z, JNI_FALSE);
        // No "deleteKey:" line follows the failure, so the name was turned down before the walk
        // began; the zero count below confirms it.
        CHECK_EQ(c.out, std::string("deleteService\ndeleteService: deleting...\ndeleteService: failed 5\n"));
        CHECK_EQ(g_deletions, 0);
    }
}
