// The function table: probes, loadAPIs and unloadAPIs against the real msi.dll and wininet.dll
// (and their absence), the results of every export for a table that is not one and for null or
// unconvertible arguments, and the busy-installer retry. Wine never creates the installer
// service's mutex "_MSIExecute": the retry rows answer its calls through intercepted imports,
// and one case makes the mutex itself.
#include <windows.h>
#include <msi.h>

#include <string>
#include <vector>

#include "InstallerTest.h"
#include "capture.h"
#include "check.h"

using namespace mt;

namespace {

// ---- FreeLibrary calls of the agent library

std::vector<HMODULE> g_freed;
// The hook patches only the agent's import, so the call below still reaches the real FreeLibrary.
// The module is noted first and then really released, which keeps its reference count right and
// leaves g_freed in the order of release.
BOOL WINAPI recordFreeLibrary(HMODULE module)
{
    g_freed.push_back(module);
    return FreeLibrary(module);
}
// Watches what the agent frees for as long as the object lives. The list is the global g_freed,
// because a WINAPI callback cannot carry an object, so two instances at once would share and clear
// each other's entries.
class FreedModules {
public:
    FreedModules() : hook_(agent(), "kernel32.dll", "FreeLibrary", reinterpret_cast<void*>(recordFreeLibrary))
    {
        // The hook is already in place when this runs, so a test starts from an empty list
        // whatever an earlier test left behind.
        g_freed.clear();
    }
    bool active() const { return hook_.active(); }
    // Swapping empties g_freed, so each call reports only the releases since the previous one.
    // Tests that check several loads in a loop depend on this.
    std::vector<HMODULE> take() { std::vector<HMODULE> out; out.swap(g_freed); return out; }
private:
    tst::ImportHook hook_;
};

// The test's own reference to both libraries, so that what the agent frees stays loaded and
// comparable.
class Loaded {
public:
    // Loaded by full system path, the same path the tests expect the agent to ask for, so both
    // sides hold the same module and their handles compare equal.
    Loaded() : msi_(LoadLibraryA(systemPath("msi.dll").c_str())), wininet_(LoadLibraryA(systemPath("wininet.dll").c_str())) {}
    ~Loaded() { FreeLibrary(wininet_); FreeLibrary(msi_); }
    // A copy would free the same two references a second time.
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
private:
    HMODULE msi_, wininet_;
};
// Built before the tests run and destroyed at exit. Without it the agent's last FreeLibrary could
// unmap a library, and the later comparisons by module address would have nothing to compare with.
const Loaded g_loaded;

// GetModuleHandleA adds no reference, so callers have nothing to free. It finds the module because
// g_loaded keeps it mapped.
HMODULE loaded(const char* dll) { return GetModuleHandleA(dll); }

} // namespace

// Each probe must balance its own load: two calls leave exactly two releases, in the order of the
// calls. The second half repeats the probes with the library's load answered by null.
TEST(probes_load_the_system_copies_and_free_them)
{
    FreedModules freed;
    REQUIRE(freed.active());
    CHECK(call("hasWindowsInstaller", "()Z", {}).z == JNI_TRUE);
    CHECK(call("hasWinInet", "()Z", {}).z == JNI_TRUE);
    std::vector<HMODULE> released = freed.take();
    REQUIRE_EQ(released.size(), 2u);
    CHECK(released[0] == loaded("msi.dll"));
    CHECK(released[1] == loaded("wininet.dll"));

    struct Row { const char* dll; const char* method; };
    for (const Row& row : {Row{"msi.dll", "hasWindowsInstaller"}, Row{"wininet.dll", "hasWinInet"}}) {
        SCOPED_INFO(row.dll);
        tst::LibraryStandIn absent(agent(), row.dll, nullptr);
        CHECK(call(row.method, "()Z", {}).z == JNI_FALSE);
        std::vector<std::string> asked = absent.requested();
        // One request means the probe does not fall back to a second path when the first load
        // fails.
        REQUIRE_EQ(asked.size(), 1u);
        CHECK_EQ(asked[0], systemPath(row.dll));   // never a bare name
        // A load that gave no module leaves nothing to release, so FreeLibrary must not be called
        // at all, not even with null.
        CHECK(freed.take().empty());
    }
}

// Checks the table against an independent lookup: every field with a function name must hold the
// address that GetProcAddress gives here for the same name. It then checks that unloading releases
// each module once.
TEST(table_fields_are_the_functions_of_msi_and_wininet)
{
    FreedModules freed;
    REQUIRE(freed.active());
    jint table = loadAPIs();
    REQUIRE(table != 0);
    CHECK(field(table, kMsiModule) == loaded("msi.dll"));
    CHECK(field(table, kWinInetModule) == loaded("wininet.dll"));
    for (int number = 1; number <= kFields; ++number) {
        SCOPED_INFO("field " + std::to_string(number));
        const char* name = functionName(number);
        // Fields without a function name are skipped here; the two modules and the callback
        // context have their own checks before and after the loop.
        if (!name) continue;
        // Only the two cache functions come from wininet.dll. The module has to be picked per
        // field, since a lookup in the wrong library would give null.
        HMODULE from = number == kCreateUrlCacheEntry || number == kCommitUrlCacheEntry ? loaded("wininet.dll")
                                                                                        : loaded("msi.dll");
        void* expected = reinterpret_cast<void*>(GetProcAddress(from, name));
        // Checked apart from the comparison, because a name missing from the real library would
        // otherwise pass as null equal to null.
        CHECK(expected != nullptr);
        CHECK(field(table, number) == expected);
    }
    // The callback context is empty until initCallback and an installing operation fill it.
    for (int number : {kEnv, kListener, kNotifyInfo, kNotifyError}) CHECK(field(table, number) == nullptr);

    unloadAPIs(table);
    std::vector<HMODULE> released = freed.take();
    // Unloading frees msi.dll first and wininet.dll second. A load that fails halfway frees them
    // the other way round, as a later test expects.
    REQUIRE_EQ(released.size(), 2u);
    CHECK(released[0] == loaded("msi.dll"));
    CHECK(released[1] == loaded("wininet.dll"));
    // Released: no longer a table.
    CHECK_EQ(call("close", "(II)I", {tjvm::I(table), tjvm::I(1)}).i, 6);
}

// An absent wininet.dll is not an error: the load succeeds, and only the module field and the two
// cache functions stay null. The msi.dll functions must still be filled in.
TEST(without_wininet_the_table_has_no_cache_functions)
{
    FreedModules freed;
    // Must be in place before loadAPIs, which asks for the library while it builds the table.
    tst::LibraryStandIn absent(agent(), "wininet.dll", nullptr);
    jint table = loadAPIs();
    REQUIRE(table != 0);
    CHECK_EQ(absent.requested().size(), 1u);
    for (int number : {kWinInetModule, kCreateUrlCacheEntry, kCommitUrlCacheEntry}) CHECK(field(table, number) == nullptr);
    CHECK(field(table, kVerifyPackage) != nullptr);
    CHECK(field(table, kRecordSetString) != nullptr);
    // Nothing to commit to: no exception.
    call("commitToInetCache", "(ILjava/lang/String;Ljava/lang/String;)V",
         {tjvm::I(table), "http://corvane.test/p.msi", "C:\\windows\\win.ini"});
    CHECK_EQ(thrown(), std::string("<none>"));
    unloadAPIs(table);
    std::vector<HMODULE> released = freed.take();
    // Only msi.dll is released; the null wininet.dll module must not be handed to FreeLibrary.
    REQUIRE_EQ(released.size(), 1u);
    CHECK(released[0] == loaded("msi.dll"));
}

// msi.dll is required and comes first. When it cannot be loaded the result is 0 and wininet.dll is
// not even asked for, so there is nothing to free.
TEST(without_msi_nothing_is_loaded)
{
    FreedModules freed;
    tst::LibraryStandIn noMsi(agent(), "msi.dll", nullptr);
    tst::LibraryStandIn noWinInet(agent(), "wininet.dll", nullptr);
    CHECK_EQ(loadAPIs(), 0);
    std::vector<std::string> asked = noMsi.requested();
    REQUIRE_EQ(asked.size(), 1u);
    CHECK_EQ(asked[0], systemPath("msi.dll"));
    CHECK(noWinInet.requested().empty());
    CHECK(freed.take().empty());
}

// Takes away one function at a time and expects the whole load to fail. This covers the cache
// functions too: a wininet.dll that is present but lacks one of them fails the load, while an
// absent wininet.dll is accepted.
TEST(a_missing_function_fails_the_load_and_frees_both_libraries)
{
    FreedModules freed;
    for (int number = 1; number <= kFields; ++number) {
        const char* name = functionName(number);
        if (!name) continue;
        SCOPED_INFO(name);
        // Scoped to one pass, so exactly one name is missing in each load.
        tst::ProcStandIn missing(agent(), name, nullptr);
        CHECK_EQ(loadAPIs(), 0);
        // A single lookup shows that the load gives up at the missing name and does not start
        // over.
        CHECK_EQ(missing.lookups(), 1);
        std::vector<HMODULE> released = freed.take();
        // Both modules are released on failure, the last loaded first. take() also clears the
        // list, so the next name starts from none.
        REQUIRE_EQ(released.size(), 2u);
        CHECK(released[0] == loaded("wininet.dll"));
        CHECK(released[1] == loaded("msi.dll"));
    }
}

namespace {

// What an export gives for bad input.
struct Expect {
    char kind;               // 'I' int, 'Z' false, 'L' null, 'T' the exception, 'V' nothing
    jint value = 0;
    std::string exception;   // "class: message"
};
Expect Int(jint v) { return {'I', v, ""}; }
Expect False() { return {'Z', 0, ""}; }
Expect Null() { return {'L', 0, ""}; }
// The class is fixed because every exception expected in these tables is an IOException, so a row
// gives only its message.
Expect Thrown(const std::string& message) { return {'T', 0, "java/io/IOException: " + message}; }
Expect Nothing() { return {'V', 0, ""}; }

// Shared by the two tests of bad input. The table argument is left out of args although sig
// includes it as the first I, because the tests insert it at the front just before the call.
struct Row {
    const char* method;
    const char* sig;
    std::vector<tjvm::Arg> args;   // after the table; "\x01" marks the argument to spoil
    Expect expect;
    bool nullable = false;         // null is a valid value of the spoilt argument
};

// Reads only the member that fits the export's return type. For 'T' and 'V' the returned value is
// ignored and the exception check alone decides.
void checkResult(const Row& row, jvalue v)
{
    switch (row.expect.kind) {
    case 'I': CHECK_EQ(v.i, row.expect.value); break;
    case 'Z': CHECK(v.z == JNI_FALSE); break;
    case 'L': CHECK_EQ(text(v), std::string("<null>")); break;
    default: break;
    }
    // Runs for every kind, so an export that returns the right failure value but also throws does
    // not pass.
    CHECK_EQ(thrown(), row.expect.kind == 'T' ? row.expect.exception : std::string("<none>"));
}

const char kCode[] = "{C0A7E5E1-5E55-4A11-9B00-0000000000FF}";
const char* const kSpoilt = "\x01";

} // namespace

// Runs every row against three values that are not a live table. Most exports report 6,
// ERROR_INVALID_HANDLE, as a result or within an exception; others answer with null, false or
// their own value, such as -2 for queryProductState and 0 for closeAll.
TEST(a_table_that_is_none_gives_each_exports_failure)
{
    const std::vector<Row> rows = {
        {"unloadAPIs", "(I)V", {}, Nothing()},
        {"openPackage", "(ILjava/lang/String;)I", {"p.msi"}, Thrown("MsiOpenPackage error: 6")},
        {"openProduct", "(ILjava/lang/String;)I", {kCode}, Thrown("MsiOpenProduct error: 6")},
        {"openPatch", "(ILjava/lang/String;)I", {"p.msp"}, Thrown("MsiOpenDatabase error: 6")},
        {"openDatabase", "(ILjava/lang/String;)I", {"p.msi"}, Thrown("MsiOpenDatabase error: 6")},
        {"close", "(II)I", {tjvm::I(1)}, Int(6)},
        {"closeAll", "(I)I", {}, Int(0)},
        {"getProperty", "(IILjava/lang/String;)Ljava/lang/String;", {tjvm::I(1), "ProductCode"}, Null()},
        {"getPackageProperty", "(IILjava/lang/String;)Ljava/lang/String;", {tjvm::I(1), "ProductCode"}, Null()},
        {"getProductProperty", "(IILjava/lang/String;)Ljava/lang/String;", {tjvm::I(1), "ProductCode"}, Null()},
        {"getProductInfo", "(ILjava/lang/String;Ljava/lang/String;)Ljava/lang/String;", {kCode, "ProductName"}, Null()},
        {"queryProductState", "(ILjava/lang/String;)I", {kCode}, Int(-2)},
        {"getSummaryInfoProperty", "(III)Ljava/lang/String;", {tjvm::I(1), tjvm::I(2)}, Null()},
        {"openDatabaseView", "(IILjava/lang/String;)I", {tjvm::I(1), "SELECT * FROM `Property`"},
         Thrown("MsiDatabaseOpenView error: 6")},
        {"executeView", "(II)Z", {tjvm::I(1)}, False()},
        {"fetchRecord", "(II)I", {tjvm::I(1)}, Int(0)},
        {"closeView", "(II)I", {tjvm::I(1)}, Int(6)},
        {"databaseApplyTransform", "(IILjava/lang/String;I)I", {tjvm::I(1), "t.mst", tjvm::I(0)}, Int(6)},
        {"getRecordFieldCount", "(II)I", {tjvm::I(1)}, Int(-1)},
        {"getRecordString", "(III)Ljava/lang/String;", {tjvm::I(1), tjvm::I(1)}, Null()},
        {"getRecordInteger", "(III)I", {tjvm::I(1), tjvm::I(3)}, Thrown("MsiRecordGetInteger failed, field=3")},
        {"isValidPackage", "(ILjava/lang/String;)Z", {"p.msi"}, False()},
        {"commitToInetCache", "(ILjava/lang/String;Ljava/lang/String;)V", {"http://corvane.test/", "C:\\p.msi"},
         Thrown("commit to cache error: 6")},
        {"initCallback", "(I)V", {}, Nothing()},
        {"setUILevelNative", "(III)I", {tjvm::I(5), tjvm::I(0)}, Int(0)},
        {"enableLog", "(IILjava/lang/String;I)I", {tjvm::I(0), "C:\\msi.log", tjvm::I(0)}, Int(6)},
        {"installProduct", "(ILjava/lang/String;Ljava/lang/String;)I", {"p.msi", "A=1"}, Int(6)},
        {"configureProductEx", "(ILjava/lang/String;IILjava/lang/String;)I",
         {kCode, tjvm::I(0), tjvm::I(3), nullptr}, Int(6)},
        {"uninstallProduct", "(ILjava/lang/String;)I", {kCode}, Int(6)},
        {"applyPatch", "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I",
         {"p.msp", nullptr, nullptr, tjvm::I(0)}, Int(6)},
        {"repair", "(ILjava/lang/String;I)I", {kCode, tjvm::I(-1)}, Int(6)},
        {"addSource", "(ILjava/lang/String;Ljava/lang/String;Z)I", {kCode, "C:\\src", tjvm::Z(false)}, Int(6)},
        {"addSourceWin9x", "(ILjava/lang/String;Ljava/lang/String;Z)I", {kCode, "C:\\src", tjvm::Z(true)}, Int(6)},
        {"sourceListForceResolution", "(ILjava/lang/String;Z)I", {kCode, tjvm::Z(true)}, Int(6)},
        {"sourceListForceResolutionWin9x", "(ILjava/lang/String;Z)I", {kCode, tjvm::Z(false)}, Int(6)},
        {"isProductInstalled", "(ILjava/lang/String;)Z", {kCode}, False()},
        {"enumPatches", "(ILjava/lang/String;I)Ljava/lang/String;", {kCode, tjvm::I(0)}, Null()},
    };
    jint released = loadAPIs();
    REQUIRE(released != 0);
    // The value was a real table a moment ago. It is kept to show that exports turn it away after
    // the release, which also means unloadAPIs itself must accept a second call on it.
    unloadAPIs(released);
    // Its address gives a value that is not zero and points to readable memory, yet has never been
    // a table.
    int local = 0;
    struct Bad { const char* what; jint table; };
    // The cast to jint keeps the whole address only where pointers are 32 bits wide, which is also
    // how a table travels through the Java signatures.
    const Bad tables[] = {
        {"0", 0}, {"released", released}, {"an address that is no table", static_cast<jint>(reinterpret_cast<uintptr_t>(&local))},
    };
    for (const Bad& bad : tables) {
        for (const Row& row : rows) {
            SCOPED_INFO(std::string(row.method) + " with the table " + bad.what);
            // A copy, because the same rows are used again for the next table value.
            std::vector<tjvm::Arg> args = row.args;
            args.insert(args.begin(), tjvm::I(bad.table));
            jvalue v{};
            std::string out = tst::captureStdout([&] { v = call(row.method, row.sig, args); });
            checkResult(row, v);
            // A rejected table is reported through the result or the exception only; nothing may
            // be printed.
            CHECK_EQ(out, std::string());
        }
    }
}

// Runs the rows with the marked argument replaced, first by null and then by text that cannot be
// converted. Most report 87, ERROR_INVALID_PARAMETER, and in every case no installer function may
// have been called.
TEST(null_and_unconvertible_arguments_reach_no_installer_call)
{
    const std::vector<Row> rows = {
        {"openPackage", "(ILjava/lang/String;)I", {kSpoilt}, Thrown("MsiOpenPackage error: 87")},
        {"openProduct", "(ILjava/lang/String;)I", {kSpoilt}, Thrown("MsiOpenProduct error: 87")},
        {"openPatch", "(ILjava/lang/String;)I", {kSpoilt}, Thrown("MsiOpenDatabase error: 87")},
        {"openDatabase", "(ILjava/lang/String;)I", {kSpoilt}, Thrown("MsiOpenDatabase error: 87")},
        {"getProperty", "(IILjava/lang/String;)Ljava/lang/String;", {tjvm::I(1), kSpoilt}, Null()},
        {"getPackageProperty", "(IILjava/lang/String;)Ljava/lang/String;", {tjvm::I(1), kSpoilt}, Null()},
        {"getProductProperty", "(IILjava/lang/String;)Ljava/lang/String;", {tjvm::I(1), kSpoilt}, Null()},
        {"getProductInfo", "(ILjava/lang/String;Ljava/lang/String;)Ljava/lang/String;", {kSpoilt, "ProductName"}, Null()},
        {"getProductInfo", "(ILjava/lang/String;Ljava/lang/String;)Ljava/lang/String;", {kCode, kSpoilt}, Null()},
        {"queryProductState", "(ILjava/lang/String;)I", {kSpoilt}, Int(-2)},
        {"openDatabaseView", "(IILjava/lang/String;)I", {tjvm::I(1), kSpoilt}, Thrown("MsiDatabaseOpenView error: 87")},
        {"databaseApplyTransform", "(IILjava/lang/String;I)I", {tjvm::I(1), kSpoilt, tjvm::I(0)}, Int(87)},
        {"isValidPackage", "(ILjava/lang/String;)Z", {kSpoilt}, False()},
        {"commitToInetCache", "(ILjava/lang/String;Ljava/lang/String;)V", {kSpoilt, "C:\\p.msi"},
         Thrown("commit to cache error: 87")},
        {"commitToInetCache", "(ILjava/lang/String;Ljava/lang/String;)V", {"http://corvane.test/", kSpoilt},
         Thrown("commit to cache error: 87")},
        {"installProduct", "(ILjava/lang/String;Ljava/lang/String;)I", {kSpoilt, "A=1"}, Int(87)},
        {"configureProductEx", "(ILjava/lang/String;IILjava/lang/String;)I",
         {kSpoilt, tjvm::I(0), tjvm::I(3), "A=1"}, Int(87)},
        {"uninstallProduct", "(ILjava/lang/String;)I", {kSpoilt}, Int(87)},
        {"applyPatch", "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I",
         {kSpoilt, "C:\\admin\\p.msi", "A=1", tjvm::I(2)}, Int(87)},
        {"repair", "(ILjava/lang/String;I)I", {kSpoilt, tjvm::I(-1)}, Int(87)},
        {"addSource", "(ILjava/lang/String;Ljava/lang/String;Z)I", {kSpoilt, "C:\\src", tjvm::Z(true)}, Int(87)},
        {"addSource", "(ILjava/lang/String;Ljava/lang/String;Z)I", {kCode, kSpoilt, tjvm::Z(false)}, Int(87)},
        {"addSourceWin9x", "(ILjava/lang/String;Ljava/lang/String;Z)I", {kSpoilt, "C:\\src", tjvm::Z(false)}, Int(87)},
        {"addSourceWin9x", "(ILjava/lang/String;Ljava/lang/String;Z)I", {kCode, kSpoilt, tjvm::Z(true)}, Int(87)},
        {"sourceListForceResolution", "(ILjava/lang/String;Z)I", {kSpoilt, tjvm::Z(true)}, Int(87)},
        {"sourceListForceResolutionWin9x", "(ILjava/lang/String;Z)I", {kSpoilt, tjvm::Z(true)}, Int(87)},
        {"isProductInstalled", "(ILjava/lang/String;)Z", {kSpoilt}, False()},
        {"enumPatches", "(ILjava/lang/String;I)Ljava/lang/String;", {kSpoilt, tjvm::I(0)}, Null()},
        // A command line, an administrative path or a log file may be null, but one that cannot
        // be converted must not turn into a null that means something else.
        {"installProduct", "(ILjava/lang/String;Ljava/lang/String;)I", {"p.msi", kSpoilt}, Int(87), true},
        {"configureProductEx", "(ILjava/lang/String;IILjava/lang/String;)I",
         {kCode, tjvm::I(0), tjvm::I(3), kSpoilt}, Int(87), true},
        {"applyPatch", "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I",
         {"p.msp", kSpoilt, nullptr, tjvm::I(2)}, Int(87), true},
        {"applyPatch", "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I",
         {"p.msp", nullptr, kSpoilt, tjvm::I(0)}, Int(87), true},
        {"enableLog", "(IILjava/lang/String;I)I", {tjvm::I(0), kSpoilt, tjvm::I(0)}, Int(87), true},
    };
    // A live table is needed so that the failure comes from the argument; with a bad table the
    // same exports would answer 6 instead of 87.
    Table table;
    REQUIRE(table);
    UnconvertibleText marked;
    REQUIRE(marked.active());
    // 1113 is ERROR_NO_UNICODE_TRANSLATION. The line is expected once per call for text that fails
    // to convert, and not at all for null.
    const std::string conversionLine = "getNativeString GetLastError: 1113\n";
    // The cast gives both elements the type const char*; a bare nullptr beside a pointer would
    // leave the list without a common type.
    for (const char* spoilt : {static_cast<const char*>(nullptr), kUnconvertible}) {
        for (const Row& row : rows) {
            // For these rows null is legal input and would reach the installer, so they take part
            // only in the unconvertible pass.
            if (row.nullable && !spoilt) continue;
            SCOPED_INFO(std::string(row.method) + (spoilt ? " with an unconvertible argument" : " with a null argument"));
            std::vector<tjvm::Arg> args;
            for (const tjvm::Arg& a : row.args) {
                // The marker is matched by its text, and nullText is tested first, so a null that
                // a row passes on purpose stays null and is not taken for the marker.
                bool isSpoilt = a.kind == tjvm::Arg::Kind::Text && !a.nullText && a.text == kSpoilt;
                args.push_back(isSpoilt ? tjvm::Arg(spoilt) : a);
            }
            args.insert(args.begin(), tjvm::I(table.get()));
            // Set again for each row, so the count checked below belongs to this call alone.
            countCalls(table.get());
            jvalue v{};
            std::string out = tst::captureStdout([&] { v = call(row.method, row.sig, args); });
            checkResult(row, v);
            CHECK_EQ(installerCalls(), 0);
            CHECK_EQ(out, spoilt ? conversionLine : std::string());
        }
    }
    // A null flag name: 0, and one that cannot be converted too.
    for (const char* name : {static_cast<const char*>(nullptr), kUnconvertible}) {
        jvalue v{};
        // Tested apart from the rows because this export takes no table.
        std::string out = tst::captureStdout([&] { v = call("resolveInternalUIFlagNative", "(Ljava/lang/String;)I", {name}); });
        CHECK_EQ(v.i, 0);
        CHECK_EQ(out, name ? conversionLine : std::string());
    }
}

namespace {

// ---- The busy-installer wait, through the agent library's kernel32 imports

struct WaitScript {
    DWORD openError = 0;     // 0: the mutex opens
    DWORD waitResult = WAIT_OBJECT_0;
    BOOL released = TRUE;
};
WaitScript g_script;
std::vector<DWORD> g_sleeps;
std::vector<std::string> g_opened;   // "<access> <inherit> <name>"
std::vector<HANDLE> g_handedOut;
int g_releases = 0;

HANDLE WINAPI fakeOpenMutexA(DWORD access, BOOL inherit, LPCSTR name)
{
    g_opened.push_back(std::to_string(access) + " " + std::to_string(inherit) + " " + (name ? name : "(null)"));
    if (g_script.openError) {
        // The library has to tell the errors apart: after ERROR_FILE_NOT_FOUND it sleeps and tries
        // again, after ERROR_ACCESS_DENIED it gives up.
        SetLastError(g_script.openError);
        return nullptr;
    }
    HANDLE h = CreateEventA(nullptr, TRUE, TRUE, nullptr);   // a real handle for the library to close
    g_handedOut.push_back(h);
    return h;
}
DWORD WINAPI fakeWaitForSingleObject(HANDLE h, DWORD ms)
{
    // Only handles given out by fakeOpenMutexA get the scripted answer. Other waits made by the
    // agent go to the real function and keep working.
    for (HANDLE mine : g_handedOut)
        if (h == mine) return g_script.waitResult;
    return WaitForSingleObject(h, ms);
}
BOOL WINAPI fakeReleaseMutex(HANDLE)
{
    // Counts the attempt even when it is scripted to fail. The real ReleaseMutex cannot be used,
    // since the handle belongs to an event and not to a mutex.
    ++g_releases;
    if (!g_script.released) SetLastError(ERROR_NOT_OWNER);
    return g_script.released;
}
// Returns at once, so rows with several waits of 1500 ms take no real time.
void WINAPI recordSleep(DWORD ms) { g_sleeps.push_back(ms); }

// Gives the values in order, separated by commas: 1500 and 1500 become "1500,1500", and an empty
// list becomes an empty string, which stands for no sleep.
std::string joined(const std::vector<DWORD>& values)
{
    std::string out;
    for (DWORD v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

} // namespace

// Drives the retry through close, whose function answers the listed codes in turn; 1618 is
// ERROR_INSTALL_ALREADY_RUNNING. With 1618, 1618, 0 and no mutex to open, the first two answers
// each cost a sleep of 1500 ms and the third is returned: three calls, result 0.
TEST(retry_rows)
{
    struct Row {
        const char* what;
        std::vector<UINT> answers;
        WaitScript script;
        int calls;
        const char* sleeps;
        jint result;
        int releases;
    };
    // In the rows with one call the second answer, 0, is never used: if the open, the wait or the
    // release fails, the library returns 1618 without a retry. The last row stays busy five times
    // and stops only because the sixth answer is 7, which is passed on unchanged.
    const Row rows[] = {
        {"not busy", {0}, {}, 1, "", 0, 0},
        {"no installation running: 1500 ms each time", {1618, 1618, 0}, {ERROR_FILE_NOT_FOUND}, 3, "1500,1500", 0, 0},
        {"the installation ended", {1618, 0}, {0, WAIT_OBJECT_0, TRUE}, 2, "500", 0, 1},
        {"the installation ended abandoning the mutex", {1618, 0}, {0, WAIT_ABANDONED, TRUE}, 2, "500", 0, 1},
        {"the mutex cannot be opened", {1618, 0}, {ERROR_ACCESS_DENIED}, 1, "", 1618, 0},
        {"the wait fails", {1618, 0}, {0, WAIT_FAILED, TRUE}, 1, "", 1618, 0},
        {"the wait answers what an endless one cannot", {1618, 0}, {0, WAIT_TIMEOUT, TRUE}, 1, "", 1618, 0},
        {"the release fails", {1618, 0}, {0, WAIT_OBJECT_0, FALSE}, 1, "", 1618, 1},
        {"busy on and on", {1618, 1618, 1618, 1618, 1618, 7}, {ERROR_FILE_NOT_FOUND}, 6, "1500,1500,1500,1500,1500", 7, 0},
    };
    Table table;
    REQUIRE(table);
    tst::ImportHook open(agent(), "kernel32.dll", "OpenMutexA", reinterpret_cast<void*>(fakeOpenMutexA));
    tst::ImportHook wait(agent(), "kernel32.dll", "WaitForSingleObject", reinterpret_cast<void*>(fakeWaitForSingleObject));
    tst::ImportHook release(agent(), "kernel32.dll", "ReleaseMutex", reinterpret_cast<void*>(fakeReleaseMutex));
    tst::ImportHook sleep(agent(), "kernel32.dll", "Sleep", reinterpret_cast<void*>(recordSleep));
    // Without all four hooks the rows would use real mutexes and real sleeps, so the test stops
    // here.
    REQUIRE(open.active() && wait.active() && release.active() && sleep.active());
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        g_script = row.script;
        g_sleeps.clear();
        g_opened.clear();
        // The system may give a closed handle's value out again. An old entry left in this list
        // could then make fakeWaitForSingleObject answer for an unrelated handle.
        g_handedOut.clear();
        g_releases = 0;
        answerFrom(table.get(), kCloseHandle, row.answers);
        CHECK_EQ(call("close", "(II)I", {tjvm::I(table.get()), tjvm::I(1)}).i, row.result);
        CHECK_EQ(answeredCalls(), row.calls);
        CHECK_EQ(joined(g_sleeps), std::string(row.sleeps));
        CHECK_EQ(g_releases, row.releases);
        // The 0 in the middle is the inherit flag. The name is compared exactly, without a
        // "Global\\" prefix.
        for (const std::string& o : g_opened) CHECK_EQ(o, std::to_string(MUTEX_ALL_ACCESS) + " 0 _MSIExecute");
        for (HANDLE h : g_handedOut) {
            DWORD flags;
            CHECK(!GetHandleInformation(h, &flags));   // closed on every path
        }
    }
}

namespace {

// Points to the event of the current case, and is null outside one so that the hook below then
// only forwards.
Event* g_waiting = nullptr;
DWORD WINAPI signalThenWait(HANDLE h, DWORD ms)
{
    // Signalled before the wait begins, because the wait cannot return until the holder lets go,
    // and the holder lets go only after this signal.
    if (g_waiting) g_waiting->set();
    return WaitForSingleObject(h, ms);
}

volatile LONG g_holderDone = 0;
bool g_doneAtRetry = false;
// Answers busy on odd calls and success on even ones. The counter is static and runs on across
// both cases, so each case must make exactly two calls: 1 and 2, then 3 and 4.
UINT WINAPI closeAfterHolder(MSIHANDLE)
{
    static int calls = 0;
    if (++calls % 2 == 1) return ERROR_INSTALL_ALREADY_RUNNING;
    // Taken at the moment of the retry: true only if the holder had finished its part before the
    // library called again.
    g_doneAtRetry = g_holderDone != 0;
    return ERROR_SUCCESS;
}

} // namespace

// While the installer service's mutex is held, a busy call waits for it; released or abandoned,
// the call goes on after 500 ms.
TEST(a_held_installer_mutex_is_waited_for)
{
    Table table;
    REQUIRE(table);
    table.set(kCloseHandle, closeAfterHolder);
    // Only the agent's Sleep is replaced. The holder's Sleep(50) below is the test's own call and
    // really waits.
    tst::ImportHook sleep(agent(), "kernel32.dll", "Sleep", reinterpret_cast<void*>(recordSleep));
    tst::ImportHook wait(agent(), "kernel32.dll", "WaitForSingleObject", reinterpret_cast<void*>(signalThenWait));
    REQUIRE(sleep.active() && wait.active());
    for (bool abandon : {false, true}) {
        SCOPED_INFO(abandon ? "abandoned" : "released");
        Event held("held"), waiting("waiting");
        g_waiting = &waiting;
        g_holderDone = 0;
        g_doneAtRetry = false;
        g_sleeps.clear();
        HANDLE mutex = nullptr;
        // The mutex is created on another thread because a mutex belongs to its thread: held by
        // the calling thread, the library's wait would succeed at once. The handle is written
        // before held is set and read only after held was waited for.
        Thread holder([&] {
            mutex = CreateMutexA(nullptr, TRUE, "_MSIExecute");
            held.set();
            waiting.wait(10000);
            Sleep(50);   // the library is in its wait by now, or about to be: either way it must wait
            // Set before the mutex is given up, so a retry that really waited cannot see 0.
            InterlockedExchange(&g_holderDone, 1);
            // In the abandoned case the thread ends while it still owns the mutex, and the
            // library's wait then returns WAIT_ABANDONED.
            if (!abandon) ReleaseMutex(mutex);
        });
        REQUIRE(held.wait(10000));
        REQUIRE(mutex != nullptr);
        CHECK_EQ(call("close", "(II)I", {tjvm::I(table.get()), tjvm::I(1)}).i, 0);
        CHECK(g_doneAtRetry);
        CHECK_EQ(joined(g_sleeps), std::string("500"));
        // The thread uses mutex and both events by reference, so it has to end before they go out
        // of scope.
        CHECK(holder.join(10000));
        // Closing the last handle removes the name. If the mutex still existed, the next case's
        // CreateMutexA would only open it, without making the new holder its owner.
        CloseHandle(mutex);
        g_waiting = nullptr;
    }
}

// Feeds a busy answer to the one installer function behind each export and counts the calls. Two
// calls mean the export retried; one means it took 1618 as the final answer.
TEST(exports_that_meet_a_busy_installer_retry)
{
    struct Row {
        const char* method;
        const char* sig;
        std::vector<tjvm::Arg> args;
        // The table field that answerFrom replaces. It can differ from what the export's name
        // suggests: openPatch goes through kOpenDatabase, and uninstallProduct through
        // kConfigureProductEx.
        int field;
        std::vector<UINT> answers;
        int calls;
    };
    const std::vector<Row> rows = {
        {"openPackage", "(ILjava/lang/String;)I", {"p.msi"}, kOpenPackage, {1618, 0}, 2},
        {"openProduct", "(ILjava/lang/String;)I", {kCode}, kOpenProduct, {1618, 0}, 2},
        {"openPatch", "(ILjava/lang/String;)I", {"p.msp"}, kOpenDatabase, {1618, 0}, 2},
        {"openDatabase", "(ILjava/lang/String;)I", {"p.msi"}, kOpenDatabase, {1618, 0}, 2},
        {"close", "(II)I", {tjvm::I(1)}, kCloseHandle, {1618, 0}, 2},
        {"closeAll", "(I)I", {}, kCloseAllHandles, {1618, 0}, 2},
        {"isValidPackage", "(ILjava/lang/String;)Z", {"p.msi"}, kVerifyPackage, {1618, 0}, 2},
        {"installProduct", "(ILjava/lang/String;Ljava/lang/String;)I", {"p.msi", nullptr}, kInstallProduct, {1618, 0}, 2},
        {"configureProductEx", "(ILjava/lang/String;IILjava/lang/String;)I", {kCode, tjvm::I(0), tjvm::I(3), nullptr},
         kConfigureProductEx, {1618, 0}, 2},
        {"uninstallProduct", "(ILjava/lang/String;)I", {kCode}, kConfigureProductEx, {1618, 0}, 2},
        {"applyPatch", "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I",
         {"p.msp", nullptr, nullptr, tjvm::I(0)}, kApplyPatch, {1618, 0}, 2},
        {"repair", "(ILjava/lang/String;I)I", {kCode, tjvm::I(0)}, kReinstallProduct, {1618, 0}, 2},
        {"addSource", "(ILjava/lang/String;Ljava/lang/String;Z)I", {kCode, "C:\\src", tjvm::Z(false)},
         kSourceListAddSource, {1618, 0}, 2},
        {"addSourceWin9x", "(ILjava/lang/String;Ljava/lang/String;Z)I", {kCode, "C:\\src", tjvm::Z(false)},
         kSourceListAddSource, {1618, 0}, 2},
        {"sourceListForceResolution", "(ILjava/lang/String;Z)I", {kCode, tjvm::Z(false)},
         kSourceListForceResolution, {1618, 0}, 2},
        {"sourceListForceResolutionWin9x", "(ILjava/lang/String;Z)I", {kCode, tjvm::Z(false)},
         kSourceListForceResolution, {1618, 0}, 2},
        {"isProductInstalled", "(ILjava/lang/String;)Z", {kCode}, kEnumProducts, {1618, ERROR_NO_MORE_ITEMS}, 2},
        {"enumPatches", "(ILjava/lang/String;I)Ljava/lang/String;", {kCode, tjvm::I(0)}, kEnumPatches,
         {1618, ERROR_NO_MORE_ITEMS}, 2},
        // Called once, without the retry.
        {"enableLog", "(IILjava/lang/String;I)I", {tjvm::I(0), nullptr, tjvm::I(0)}, kEnableLog, {1618}, 1},
        {"setUILevelNative", "(III)I", {tjvm::I(5), tjvm::I(0)}, kSetInternalUI, {1618}, 1},
        {"databaseApplyTransform", "(IILjava/lang/String;I)I", {tjvm::I(1), "t.mst", tjvm::I(0)},
         kDatabaseApplyTransform, {1618}, 1},
        {"closeView", "(II)I", {tjvm::I(1)}, kViewClose, {1618}, 1},
        {"queryProductState", "(ILjava/lang/String;)I", {kCode}, kQueryProductState, {1618}, 1},
    };
    Table table;
    REQUIRE(table);
    // The callback context starts out empty, so it is set up once before the rows that run
    // installing operations.
    initCallback(table.get());
    // Only Sleep is intercepted here. The mutex is really looked up, so the expected sleeps hold
    // only while no "_MSIExecute" exists on the system.
    tst::ImportHook sleep(agent(), "kernel32.dll", "Sleep", reinterpret_cast<void*>(recordSleep));
    REQUIRE(sleep.active());
    for (const Row& row : rows) {
        SCOPED_INFO(row.method);
        g_sleeps.clear();
        std::vector<tjvm::Arg> args = row.args;
        args.insert(args.begin(), tjvm::I(table.get()));
        answerFrom(table.get(), row.field, row.answers);
        // The returned value and the output are dropped on purpose, as they differ between
        // exports; what counts here is the number of calls, the sleeps and that nothing was
        // thrown.
        tst::captureStdout([&] { call(row.method, row.sig, args); });
        CHECK_EQ(thrown(), std::string("<none>"));
        CHECK_EQ(answeredCalls(), row.calls);
        // Wine has no "_MSIExecute": each retry sleeps as when no installation runs.
        CHECK_EQ(joined(g_sleeps), std::string(row.calls == 2 ? "1500" : ""));
        takeNotices();
    }
}
