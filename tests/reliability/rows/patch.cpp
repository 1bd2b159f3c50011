// Rows of the patch library's Win32Installer: the shutdown window, restart (through the guards:
// nothing restarts), alerts (through the stand-in of Wine's aborting NetAlertRaiseEx), uptime
// and process start times. logMessage is the patch tests' recording body.
#include "../Sweep.h"

#include "check.h"
#include "installer_support.h"

namespace {

using namespace rel;

const char kClass[] = "com/corvane/apps/patch/service/installer/Win32Installer";

Args ready()
{
    it::library();
    it::takeLog();
    return Args{};
}

std::string ownProgram()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, n);
}

} // namespace

REL_ROWS(patch)
{
    row(kPatch, kClass, "nativeInit", "()I")
        .failsWith(0)
        .base([](Case&) { return ready(); })
        .releases([](Case& c, const Result&) { callNative(kPatch, kClass, "nativeCleanup", "()Z", c, {}); });

    row(kPatch, kClass, "nativeShuttingDown", "()Z")
        .failsSilently()
        .base([](Case&) { return ready(); })
        .baselineGives(resultBool(false));   // no session ends here

    row(kPatch, kClass, "nativeCleanup", "()Z")
        .failsWithBool(false)
        .base([](Case& c) {
            Args a = ready();
            REQUIRE(callNative(kPatch, kClass, "nativeInit", "()I", c, {}).i() != 0);
            return a;
        });

    row(kPatch, kClass, "nativeReboot", "(Z)I")
        .roleList({Role::Value})
        .failsUnless(0)
        .tolerates({"OpenProcessToken", "LookupPrivilegeValueA", "AdjustTokenPrivileges", "InitiateSystemShutdownA",
                    "NewStringUTF"},
                   "the restart is asked for without the privilege too, through ExitWindowsEx when the shutdown "
                   "service refuses; a log line that cannot be made leaves the JVM's error pending after the request")
        .base([](Case&) { Args a = ready(); a.push_back(tjvm::Z(false)); return a; });

    row(kPatch, kClass, "nativeSendMessage", "(Ljava/lang/String;)V")
        .roleList({Role::Data})
        .failsSilently()
        .prints({"NetAlertRaiseEx failed: %d\n", "Administrative alert raised successfully.\n"})
        .base([](Case&) { Args a = ready(); a.push_back("patch installed"); return a; })
        .succeedsWhen([](Case&, const Result& r) {
            return r.out == "Administrative alert raised successfully.\n" ? "" : "not raised: " + r.out;
        })
        .when(0, Bad::Null, succeeds("no text: no alert, nothing printed",
                                    [](const Result& r) { return r.out.empty() ? "" : "printed " + r.out; }));

    row(kPatch, kClass, "getSystemUptime", "()J")
        .failsSilently()
        .base([](Case&) { return ready(); })
        .succeedsWhen([](Case&, const Result& r) { return r.j() > 0 ? "" : "no uptime"; });

    row(kPatch, kClass, "getProcessCreationTime", "(Ljava/lang/String;)[I")
        .roleList({Role::Name})
        .failsWithNull()
        .base([](Case&) { Args a = ready(); a.push_back(ownProgram()); return a; })
        // Other processes come and go (the count of calls with them): each one that cannot be
        // opened or read is passed over, and the program named is found all the same.
        .tolerates({"OpenProcess", "EnumProcessModules", "GetModuleFileNameExA"},
                   "a process that cannot be opened or read is not the one named")
        .succeedsWhen([](Case&, const Result& r) { return tjvm::elements<jint>(r.l()).size() == 7 ? "" : "not 7 fields"; });

    // The shutdown window made, asked and removed, the uptime, an alert; an alert without text.
    family("patch installer", kPatch)
        .main("nativeInit(")
        .main("nativeShuttingDown(")
        .main("nativeCleanup(")
        .main("getSystemUptime(")
        .main("nativeSendMessage(")
        .failing("nativeSendMessage(", "arg 1 (data text) null");
    // Every process of the system looked through for the program named; one not running.
    family("program start time", kPatch)
        .main("getProcessCreationTime(")
        .fewer(50, "each call reads the modules of every process, a quarter of a second under Wine")
        .failing("getProcessCreationTime(", "arg 1 (name) 261 characters")
        .fewerFailures(50, "each call reads the modules of every process, a quarter of a second under Wine");
}
