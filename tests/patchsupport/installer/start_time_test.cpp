// getProcessCreationTime against Wine's real process and module lists: fixture programs that
// wait, one of them with a fixture DLL loaded, their start times taken from the handles that
// CreateProcessA gave, in UTC (the run's zone is Asia/Kolkata, 5:30 away). Stand-ins only where
// Wine cannot be made to fail: processes that cannot be opened, times that cannot be had, lists
// that fill their buffer, psapi.dll missing.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "check.h"
#include "installer_support.h"
#include "programs.h"

using namespace it;

namespace {

std::string waiterPath() { return tst::binPath("patch_waiter.exe"); }
std::string modulePath() { return tst::binPath("patch_loaded_module.dll"); }
// The test's own running program, so a process with this path is sure to be listed without
// starting a waiter.
std::string ownPath() { return tst::binPath("patchsupport.installer.start_time.exe"); }

std::string upper(std::string s)
{
    // The cast to unsigned char matters: std::toupper is undefined for a negative char other than
    // EOF, which a path byte above 127 can be.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Year, month, day, hour, minute, second, millisecond; the day of the week is left out. No time
// zone is applied, so a UTC FILETIME stays in UTC. A failed conversion gives an empty list, which
// show() prints as "null".
std::vector<jint> fieldsOf(const FILETIME& time)
{
    SYSTEMTIME t;
    if (!FileTimeToSystemTime(&time, &t)) return {};
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

// Reads the start time through the handle kept since creation, so no lookup by path or pid is
// involved and the value is independent of the search under test.
std::vector<jint> startTime(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
    return fieldsOf(created);
}

// Text form for comparisons, with a space after each number: {2024, 1} becomes "2024 1 ". A failed
// startTime() would also read "null", which is why Waiter requires its time to be non-empty.
std::string show(const std::vector<jint>& v)
{
    if (v.empty()) return "null";
    std::string out;
    for (jint x : v) out += std::to_string(x) + " ";
    return out;
}

// A waiting fixture program, ready once it has loaded what it was given.
class Waiter {
public:
    explicit Waiter(bool withModule = false)
        : program_(quoted(waiterPath()) + " " + ready_.name() + " " + release_.name() +
                   (withModule ? " " + quoted(modulePath()) : ""))
    {
        REQUIRE(program_.started());
        // Waiting on the process as well ends the wait early if the program exits without
        // signalling, for instance with code 3 when the DLL did not load. That gives WAIT_OBJECT_0
        // + 1 and fails the check at once instead of after 20 seconds.
        HANDLE both[2] = {ready_.get(), program_.process()};
        REQUIRE_EQ(WaitForMultipleObjects(2, both, FALSE, 20000), WAIT_OBJECT_0);
        time_ = startTime(program_.process());
        REQUIRE(!time_.empty());
    }
    ~Waiter()
    {
        // Without the release the program would wait out its minute and still be listed during the
        // next test, where it would match the same path.
        release_.set();
        program_.exitCode(10000);
    }
    DWORD pid() const { return program_.pid(); }
    const std::vector<jint>& time() const { return time_; }
private:
    // The events must be declared before program_: members are initialised in declaration order,
    // and the command line of program_ uses the names of both events.
    Event ready_, release_;
    Program program_;
    std::vector<jint> time_;
};

// Two waiters whose start times differ (a millisecond's resolution), in the order the system
// lists them.
struct TwoWaiters {
    std::unique_ptr<Waiter> a, b;
    // These two point into a or b and own nothing. They follow the system's listing order, which
    // need not be the order of creation.
    const Waiter* first = nullptr;
    const Waiter* second = nullptr;
    explicit TwoWaiters(bool secondWithModule = false)
    {
        a.reset(new Waiter);
        // Keeps the two creation times apart; with equal times a test could not tell which process
        // was matched.
        Sleep(30);
        b.reset(new Waiter(secondWithModule));
        REQUIRE(a->time() != b->time());
        std::vector<DWORD> ids(4096);
        DWORD bytes = 0;
        REQUIRE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes));
        // EnumProcesses reports bytes, not entries, so the count is divided by the size of an id;
        // the unused tail must go before the searches below.
        ids.resize(bytes / sizeof(DWORD));
        auto ia = std::find(ids.begin(), ids.end(), a->pid());
        auto ib = std::find(ids.begin(), ids.end(), b->pid());
        REQUIRE(ia != ids.end() && ib != ids.end());
        // Both iterators point into the same vector, so the smaller one is listed earlier. If b is
        // at position 5 and a at 9, first is b although a started earlier.
        first = ia < ib ? a.get() : b.get();
        second = ia < ib ? b.get() : a.get();
    }
};

std::vector<jint> query(const tjvm::Arg& path) { return times(getProcessCreationTime(path)); }

// Bias is UTC minus local time in minutes, so 5:30 ahead of UTC is -330. In a zone equal to UTC, a
// result given in local time would pass unnoticed.
void requireUtcIsNotLocal()
{
    TIME_ZONE_INFORMATION zone;
    GetTimeZoneInformation(&zone);
    REQUIRE_EQ(zone.Bias, -330L);
}

} // namespace

TEST(start_time_of_a_running_program_in_any_letter_case)
{
    requireUtcIsNotLocal();
    // Precondition for the last check: were psapi.dll already loaded in this program, its presence
    // after the call would say nothing about the search.
    REQUIRE(GetModuleHandleA("psapi.dll") == nullptr);
    TwoWaiters w;
    std::string path = waiterPath();
    // The module path as Windows reports it, in any other case: the first of the two listed.
    for (const std::string& asked : {path, upper(path), lower(path)}) {
        SCOPED_INFO(asked);
        CHECK_EQ(show(query(asked)), show(w.first->time()));
    }
    CHECK(GetModuleHandleA("psapi.dll") == nullptr);   // loaded for the call only
}

TEST(start_time_of_the_process_that_loaded_a_library)
{
    TwoWaiters w(true);
    // Only b loaded the DLL, so its time is expected wherever b stands in the list. The next line
    // shows that the executable's path still selects by listing order.
    CHECK_EQ(show(query(upper(modulePath()))), show(w.b->time()));
    CHECK_EQ(show(query(waiterPath())), show(w.first->time()));
}

TEST(no_time_without_a_match)
{
    Waiter w;
    std::string path = waiterPath();
    // Near misses of a program that is running: no path, an unused name, the path without ".exe",
    // with a trailing space, its directory alone, and a DLL that this waiter was not given.
    const std::string unmatched[] = {
        "", tst::binPath("patch_nothing_runs_this.exe"), path.substr(0, path.size() - 4), path + " ",
        path.substr(0, path.find_last_of('\\')), modulePath(),
    };
    std::string result;
    for (const std::string& asked : unmatched) {
        SCOPED_INFO(asked);
        // An ordinary miss must print nothing; the failed text conversion further down does print
        // a line.
        CHECK_EQ(tst::captureStdout([&] { result = show(query(asked)); }), std::string());
        CHECK_EQ(result, std::string("null"));
    }
    CHECK_EQ(show(query(nullptr)), std::string("null"));
    UnconvertibleText marked;
    REQUIRE(marked.active());
    CHECK_EQ(tst::captureStdout([&] { result = show(query(kUnconvertible)); }),
             std::string("getNativeString GetLastError: 1113\n"));
    CHECK_EQ(result, std::string("null"));
}

namespace {

// Kernel calls of the search, passed on to Wine unless a case makes them fail.
struct SearchCalls {
    std::vector<DWORD> opened;            // process ids, in the order asked
    std::set<HANDLE> open;                // handles given out and not yet closed
    int closes = 0;
    DWORD refuseOpen = 0;                 // this pid (or every one when ~0) cannot be opened
    bool refuseTimes = false, refuseConversion = false;
    FILETIME created = {};                // served instead of the real start when set
};
SearchCalls g_search;

HANDLE WINAPI hookOpenProcess(DWORD access, BOOL inherit, DWORD pid)
{
    // Recorded before any refusal, so opened also holds the processes that could not be opened.
    g_search.opened.push_back(pid);
    // Accepts just these rights without inheritance. A search asking for anything else opens no
    // process and finds nothing, which makes the tests expecting a time fail.
    if (access != (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ) || inherit) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (g_search.refuseOpen == pid || g_search.refuseOpen == ~0UL) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HANDLE h = OpenProcess(access, inherit, pid);
    if (h) g_search.open.insert(h);
    return h;
}
BOOL WINAPI hookCloseHandle(HANDLE h)
{
    // Handles that did not come from hookOpenProcess are closed but not counted. erase() returns 1
    // only while the handle is still tracked, so closing it twice counts once.
    if (g_search.open.erase(h)) ++g_search.closes;
    return CloseHandle(h);
}
BOOL WINAPI hookGetProcessTimes(HANDLE process, LPFILETIME created, LPFILETIME exited, LPFILETIME kernel, LPFILETIME user)
{
    if (g_search.refuseTimes) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The real call comes first, so the other three times are genuine and a failure is passed on.
    // Only the creation time is replaced, and an all-zero created means no replacement.
    BOOL ok = GetProcessTimes(process, created, exited, kernel, user);
    if (ok && (g_search.created.dwLowDateTime || g_search.created.dwHighDateTime)) *created = g_search.created;
    return ok;
}
BOOL WINAPI hookFileTimeToSystemTime(const FILETIME* time, LPSYSTEMTIME out)
{
    if (g_search.refuseConversion) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return FileTimeToSystemTime(time, out);
}

class SearchHooks {
public:
    SearchHooks()
        : open_(ostrela(), "kernel32.dll", "OpenProcess", reinterpret_cast<void*>(hookOpenProcess)),
          close_(ostrela(), "kernel32.dll", "CloseHandle", reinterpret_cast<void*>(hookCloseHandle)),
          times_(ostrela(), "kernel32.dll", "GetProcessTimes", reinterpret_cast<void*>(hookGetProcessTimes)),
          convert_(ostrela(), "kernel32.dll", "FileTimeToSystemTime", reinterpret_cast<void*>(hookFileTimeToSystemTime))
    {
        g_search = SearchCalls();
    }
    bool active() const { return open_.active() && close_.active() && times_.active() && convert_.active(); }
    // Every process handle the search opened was closed, once.
    bool allClosed() const { return g_search.open.empty(); }
private:
    tst::ImportHook open_, close_, times_, convert_;
};

// Position in the order of opening. A pid that was never asked for gives the largest size_t, which
// sorts after any real position.
size_t indexOf(DWORD pid)
{
    auto it = std::find(g_search.opened.begin(), g_search.opened.end(), pid);
    return it == g_search.opened.end() ? ~size_t(0) : static_cast<size_t>(it - g_search.opened.begin());
}

} // namespace

TEST(every_field_in_order_in_utc)
{
    SearchHooks hooks;
    REQUIRE(hooks.active());
    // 2024-01-07 08:09:10.123 UTC, a Sunday: month 1, then the day of the month (7), not of the week (0).
    SYSTEMTIME chosen = {2024, 1, 0, 7, 8, 9, 10, 123};
    // SystemTimeToFileTime ignores the day of the week. hookGetProcessTimes then serves this time
    // for whichever process matches, so the expected text is fixed.
    REQUIRE(SystemTimeToFileTime(&chosen, &g_search.created));
    CHECK_EQ(show(query(ownPath())), std::string("2024 1 7 8 9 10 123 "));
    CHECK(hooks.allClosed());
}

TEST(processes_that_cannot_be_opened_are_passed_over)
{
    TwoWaiters w;
    SearchHooks hooks;
    REQUIRE(hooks.active());
    g_search.refuseOpen = w.first->pid();
    CHECK_EQ(show(query(waiterPath())), show(w.second->time()));
    CHECK(indexOf(w.first->pid()) < indexOf(w.second->pid()));
    CHECK(hooks.allClosed());
    // allClosed() also holds when nothing was opened through the hook; this shows that handles
    // really passed through it.
    CHECK(g_search.closes > 0);

    g_search = SearchCalls();
    g_search.refuseOpen = ~0UL;
    CHECK_EQ(show(query(waiterPath())), std::string("null"));
    CHECK(hooks.allClosed());
}

TEST(times_that_cannot_be_had_end_the_search)
{
    TwoWaiters w;
    for (bool conversion : {false, true}) {
        SCOPED_INFO(conversion ? "FileTimeToSystemTime refused" : "GetProcessTimes refused");
        SearchHooks hooks;
        REQUIRE(hooks.active());
        // One refusal per round, set after SearchHooks has cleared the state. Unlike a process
        // that cannot be opened, a matching one without a time stops the search.
        g_search.refuseTimes = !conversion;
        g_search.refuseConversion = conversion;
        CHECK_EQ(show(query(waiterPath())), std::string("null"));
        // The second waiter would have matched: it was never asked.
        CHECK_EQ(g_search.opened.back(), w.first->pid());
        CHECK(hooks.allClosed());
    }
}

namespace {

// The search's psapi functions, through stand-ins that call Wine's (kernel32's K32 forms).
struct ListCalls {
    std::vector<DWORD> processSizes;
    std::vector<std::pair<DWORD, DWORD>> moduleSizes;   // (pid, bytes)
    bool processesFullOnce = false, modulesFullOnce = false;
    bool processesAlwaysFull = false, modulesAlwaysFull = false;
    std::set<DWORD> modulesCut;                          // pids whose first module list was "cut"
};
ListCalls g_lists;

BOOL WINAPI standInEnumProcesses(DWORD* ids, DWORD bytes, DWORD* returned)
{
    g_lists.processSizes.push_back(bytes);
    if (g_lists.processesAlwaysFull) {
        *returned = bytes;
        return TRUE;
    }
    BOOL ok = K32EnumProcesses(ids, bytes, returned);
    // The size was pushed above, so a count of 1 means the first call. The ids are real; only the
    // returned size claims a full buffer.
    if (ok && g_lists.processesFullOnce && g_lists.processSizes.size() == 1) *returned = bytes;
    return ok;
}
BOOL WINAPI standInEnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* returned)
{
    DWORD pid = GetProcessId(process);
    g_lists.moduleSizes.push_back({pid, bytes});
    if (g_lists.modulesAlwaysFull) {
        *returned = bytes;
        return TRUE;
    }
    BOOL ok = K32EnumProcessModules(process, modules, bytes, returned);
    // insert().second is true the first time a pid is seen, so each process has one list reported
    // as full and its next one answered truthfully.
    if (ok && g_lists.modulesFullOnce && g_lists.modulesCut.insert(pid).second) *returned = bytes;
    return ok;
}

std::vector<DWORD> moduleSizesOf(DWORD pid)
{
    std::vector<DWORD> sizes;
    for (auto& s : g_lists.moduleSizes)
        if (s.first == pid) sizes.push_back(s.second);
    return sizes;
}

std::string sizes(const std::vector<DWORD>& v)
{
    std::string out;
    for (DWORD x : v) out += std::to_string(x) + " ";
    return out;
}

// The search loads psapi.dll for the call only, so its functions are replaced by name with
// ProcStandIn, not through the import table as in SearchHooks.
class ListStandIns {
public:
    ListStandIns()
        : processes_(ostrela(), "EnumProcesses", reinterpret_cast<void*>(standInEnumProcesses)),
          modules_(ostrela(), "EnumProcessModules", reinterpret_cast<void*>(standInEnumProcessModules))
    {
        g_lists = ListCalls();
    }
private:
    tst::ProcStandIn processes_, modules_;
};

// Allocations of a megabyte or more get an address that nothing may touch (the always-full
// stand-ins never write), so the doubling can run to the largest size a DWORD holds.
char g_untouchable[1];
// The threshold is 1048576 bytes. Doubling from 4096 reaches it at the ninth size and from 128 at
// the fourteenth, so the gigabyte requests take no memory.
void* __cdecl hookMalloc(size_t bytes) { return bytes >= (1u << 20) ? g_untouchable : std::malloc(bytes); }
void __cdecl hookFree(void* p)
{
    // The shared address never came from the heap, so passing it to std::free would be undefined.
    if (p != g_untouchable) std::free(p);
}

} // namespace

TEST(lists_that_fill_the_first_buffer_are_asked_again_doubled)
{
    Waiter w;
    ListStandIns standIns;
    g_lists.processesFullOnce = true;
    g_lists.modulesFullOnce = true;
    CHECK_EQ(show(query(waiterPath())), show(w.time()));
    CHECK_EQ(sizes(g_lists.processSizes), std::string("4096 8192 "));
    // Filtered by pid because the search also asks for the modules of other processes it opens on
    // the way.
    CHECK_EQ(sizes(moduleSizesOf(w.pid())), std::string("128 256 "));
}

TEST(a_list_whose_doubled_size_would_not_fit_ends_the_search)
{
    Waiter w;
    tst::ImportHook allocate(ostrela(), "msvcrt.dll", "malloc", reinterpret_cast<void*>(hookMalloc));
    tst::ImportHook release(ostrela(), "msvcrt.dll", "free", reinterpret_cast<void*>(hookFree));
    REQUIRE(allocate.active() && release.active());
    {
        SCOPED_INFO("process list");
        ListStandIns standIns;
        g_lists.processesAlwaysFull = true;
        CHECK_EQ(show(query(waiterPath())), std::string("null"));
        // 4096 * 2^19 is 2^31, the twentieth size. One more doubling would be 2^32, which wraps to
        // 0 in a DWORD.
        REQUIRE_EQ(g_lists.processSizes.size(), 20u);   // 4 KB doubled up to 2 GB
        CHECK_EQ(g_lists.processSizes.back(), 0x80000000UL);
    }
    {
        SCOPED_INFO("module list");
        ListStandIns standIns;
        g_lists.modulesAlwaysFull = true;
        SearchHooks hooks;
        REQUIRE(hooks.active());
        CHECK_EQ(show(query(waiterPath())), std::string("null"));
        REQUIRE(!g_lists.moduleSizes.empty());
        CHECK_EQ(g_lists.moduleSizes.back().second, 0x80000000UL);   // 128 bytes doubled up to 2 GB
        // 128 * 2^24 is 2^31, which makes 25 sizes.
        CHECK_EQ(g_lists.moduleSizes.size(), 25u);                   // of the first process opened, then no other
        CHECK(hooks.allClosed());
    }
}

TEST(without_psapi_there_is_no_time)
{
    Waiter w;
    {
        tst::LibraryStandIn noPsapi(ostrela(), "psapi.dll", nullptr);
        CHECK_EQ(show(query(waiterPath())), std::string("null"));
        std::vector<std::string> asked = noPsapi.requested();
        REQUIRE_EQ(asked.size(), 1u);
        // One request, by full system path, so a psapi.dll elsewhere on the DLL search path is not
        // picked up.
        CHECK_EQ(asked[0], systemPath("psapi.dll"));
    }
    for (const char* missing : {"EnumProcesses", "EnumProcessModules", "GetModuleFileNameExA"}) {
        SCOPED_INFO(missing);
        tst::ProcStandIn noFunction(ostrela(), missing, nullptr);
        CHECK_EQ(show(query(waiterPath())), std::string("null"));
        // Even when a function is missing, the library that was loaded to look for it must be
        // released.
        CHECK(GetModuleHandleA("psapi.dll") == nullptr);
    }
    CHECK_EQ(show(query(waiterPath())), show(w.time()));
}

namespace {
const JNINativeInterface_* g_realJni = nullptr;
// Behaves as the JNI function does when memory runs out: returns null with an OutOfMemoryError
// pending. It goes through the saved table for its own JNI calls.
jintArray JNICALL failNewIntArray(JNIEnv* env, jsize)
{
    jclass cls = g_realJni->FindClass(env, "java/lang/OutOfMemoryError");
    if (cls) g_realJni->ThrowNew(env, cls, "int[]");
    return nullptr;
}
} // namespace

TEST(no_room_for_the_result_leaves_the_error_for_java)
{
    Waiter w;
    SearchHooks hooks;
    REQUIRE(hooks.active());
    JNIEnv* env = tjvm::env();
    const JNINativeInterface_* saved = env->functions;
    // A copy with one entry replaced leaves the VM's own table untouched for other users of it.
    JNINativeInterface_ table = *saved;
    g_realJni = saved;
    table.NewIntArray = failNewIntArray;
    env->functions = &table;
    jobject result = getProcessCreationTime(waiterPath());
    // Restored before the checks, which use JNI themselves, and before the local table goes out of
    // scope.
    env->functions = saved;
    CHECK(result == nullptr);
    CHECK(tjvm::takeException().is("java/lang/OutOfMemoryError"));
    CHECK(hooks.allClosed());
}
