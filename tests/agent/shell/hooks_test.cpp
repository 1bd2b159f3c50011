// DLLObject.callHook with copies of the dllreg tests' fixture DLL: what the hook returns, what
// it leaves in the apartment, libraries that do not load, and the caller's COM state and the
// module after each call. A hook's exception ends the process: that case runs in a child.
#include <windows.h>

#include <string>

#include "HookBench.h"
#include "Shell.h"
#include "check.h"
#include "programs.h"

namespace {

const jint kPresetError = 4242;
const char kHookSig[] = "(Ljava/lang/String;Ljava/lang/String;)I";

jobject hookObject()
{
    jobject obj = stest::newObject(stest::kDllObject);
    tjvm::set(obj, "errorCode", kPresetError);
    return obj;
}

stest::Call callHook(jobject obj, const char* library, const char* function)
{
    return stest::call(obj, "callHook", kHookSig, {library, function});
}

// What the fixture records: its load, `middle`, its unload, in the caller's apartment.
std::string events(const std::string& name, const std::string& middle, const std::string& apartment = "none")
{
    return name + " load " + apartment + "\n" + middle + name + " unload " + apartment + "\n";
}

} // namespace

// The hook runs in an apartment of its own; what it returns decides the result (a failing
// HRESULT gives -2 and that value); what it left in the apartment is released before the
// library goes; the caller's thread and the process end as they were.
TEST(hooks_called)
{
    struct Row { const char* what; const char* settings; const char* function; jint result; jint errorCode; std::string events; };
    const Row rows[] = {
        {"returns S_OK", "", "DllRegisterServer", 1, kPresetError, events("a", "a register sta\n")},
        {"returns S_FALSE", "reg=1", "DllRegisterServer", 1, kPresetError, events("a", "a register sta\n")},
        {"returns E_FAIL", "reg=80004005", "DllRegisterServer", -2, static_cast<jint>(0x80004005),
         events("a", "a register sta\n")},
        {"returns another failure", "reg=80040201", "DllRegisterServer", -2, static_cast<jint>(0x80040201),
         events("a", "a register sta\n")},
        {"leaves a class object in the apartment", "leave", "DllRegisterServer", 1, kPresetError,
         events("a", "a register sta\na release\n")},
        {"fails and leaves a class object", "leave reg=80004005", "DllRegisterServer", -2, static_cast<jint>(0x80004005),
         events("a", "a register sta\na release\n")},
        {"not exported", "", "NoSuchHook", 0, kPresetError, events("a", "")},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        stest::HookBench bench;
        std::string dll = bench.add("a.dll", row.settings);
        jobject obj = hookObject();
        stest::Call c = callHook(obj, dll.c_str(), row.function);
        CHECK_EQ(c.result.i, row.result);
        CHECK_EQ(c.out, std::string());
        CHECK_EQ(tjvm::get(obj, "errorCode").i, row.errorCode);
        CHECK_EQ(bench.takeEvents(), row.events);
        CHECK_EQ(stest::apartment(), std::string("none"));
        CHECK(GetModuleHandleA(dll.c_str()) == nullptr);
    }
}

// Libraries that do not load: -1, the Windows error in errorCode and in the one line printed.
// The library's own folder is searched for what it needs.
TEST(libraries_that_do_not_load)
{
    stest::HookBench bench;
    std::string text = bench.dir() / "text.dll";
    REQUIRE(tst::writeFile(text, "This is no library."));
    std::string dependent = bench.add("dep.dll", "", "regfix_dep.dll", "lib");
    std::string refusing = bench.add("f.dll", "attach=fail");
    struct Row { const char* what; std::string library; DWORD error; };
    const Row rows[] = {
        {"a missing file", bench.dir() / "missing.dll", ERROR_MOD_NOT_FOUND},
        {"a text file", text, ERROR_BAD_EXE_FORMAT},
        {"a library whose own library is missing", dependent, ERROR_MOD_NOT_FOUND},
        {"a library that refuses to load", refusing, ERROR_DLL_INIT_FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        jobject obj = hookObject();
        stest::Call c = callHook(obj, row.library.c_str(), "DllRegisterServer");
        CHECK_EQ(c.result.i, -1);
        CHECK_EQ(tjvm::get(obj, "errorCode").i, static_cast<jint>(row.error));
        CHECK_EQ(c.out, " get last error is: " + std::to_string(row.error) + "\n");
        CHECK(bench.takeEvents().find("register") == std::string::npos);
        CHECK_EQ(stest::apartment(), std::string("none"));
    }
    // With its own library next to it, found in its folder (not the program's, not the current).
    REQUIRE(CopyFileA(tst::binPath("regdep\\regdep.dll").c_str(), (bench.dir() / "lib\\regdep.dll").c_str(), FALSE));
    jobject obj = hookObject();
    CHECK_EQ(callHook(obj, dependent.c_str(), "DllRegisterServer").result.i, 1);
    CHECK_EQ(tjvm::get(obj, "errorCode").i, kPresetError);
    CHECK(GetModuleHandleA(dependent.c_str()) == nullptr);
}

// A null library or function name: -1 and ERROR_INVALID_PARAMETER, nothing loaded.
TEST(null_names)
{
    stest::HookBench bench;
    std::string dll = bench.add("a.dll", "");
    struct Row { const char* library; const char* function; };
    const Row rows[] = {{nullptr, "DllRegisterServer"}, {dll.c_str(), nullptr}, {nullptr, nullptr}};
    for (const Row& row : rows) {
        jobject obj = hookObject();
        stest::Call c = callHook(obj, row.library, row.function);
        CHECK_EQ(c.result.i, -1);
        CHECK_EQ(tjvm::get(obj, "errorCode").i, static_cast<jint>(ERROR_INVALID_PARAMETER));
        CHECK_EQ(c.out, std::string(" get last error is: 87\n"));
        CHECK_EQ(bench.takeEvents(), std::string());
    }
}

// A caller already in an apartment keeps it: the single-threaded one is joined and left again,
// the multithreaded one (where CoInitialize fails) is not left.
TEST(caller_apartments_stay)
{
    struct Row { const char* apartment; DWORD init; };
    const Row rows[] = {{"sta", COINIT_APARTMENTTHREADED}, {"mta", COINIT_MULTITHREADED}};
    for (const Row& row : rows) {
        SCOPED_INFO(row.apartment);
        stest::HookBench bench;
        std::string dll = bench.add("a.dll", "");
        REQUIRE_EQ(CoInitializeEx(nullptr, row.init), S_OK);
        CHECK_EQ(callHook(hookObject(), dll.c_str(), "DllRegisterServer").result.i, 1);
        CHECK_EQ(bench.takeEvents(), events("a", std::string("a register ") + row.apartment + "\n", row.apartment));
        CHECK_EQ(stest::apartment(), std::string(row.apartment));
        CoUninitialize();
        CHECK_EQ(stest::apartment(), std::string("none"));
    }
}

// An exception in the hook is not caught: it ends the process (run in a child, next to a
// stand-in for Wine's debugger that lets it unwind, as Windows without a debugger does). COM is
// uninitialised as it passes, so what the hook left in the apartment is released; the library
// is not freed on that path.
TEST(exception_in_the_hook)
{
    stest::HookBench bench;
    std::string dll = bench.add("a.dll", "leave raise");
    std::string prog = bench.dir() / "prog";
    REQUIRE(CreateDirectoryA(prog.c_str(), nullptr));
    std::string child = prog + "\\hook_child.exe";
    REQUIRE(CopyFileA(tst::binPath("agent.shell.hook_child.exe").c_str(), child.c_str(), FALSE));
    REQUIRE(CopyFileA(tst::binPath("dllreg_nodebugger.exe").c_str(), (prog + "\\winedbg.exe").c_str(), FALSE));
    SetEnvironmentVariableA("HOOK_CHILD_AGENT", tst::binPath("hvx6283e.dll").c_str());
    SetEnvironmentVariableA("HOOK_CHILD_LIBRARY", dll.c_str());
    std::wstring command = L"\"" + std::wstring(child.begin(), child.end()) + L"\" hook_raises";
    DWORD exitCode = tst::runProgram(command);
    SetEnvironmentVariableA("HOOK_CHILD_AGENT", nullptr);
    SetEnvironmentVariableA("HOOK_CHILD_LIBRARY", nullptr);
    CHECK_EQ(exitCode, 0xE0424242u);
    std::string recorded = bench.takeEvents();
    const std::string expected = "a load none\na register sta\na release\n";
    CHECK_EQ(recorded.substr(0, expected.size()), expected);
    CHECK(recorded.find("unload") == std::string::npos);
}
