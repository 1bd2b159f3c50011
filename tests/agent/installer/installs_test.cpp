// Real installs under Wine's msi with the packages wixl built: one registry value and one file,
// and a custom action that sends a message of each kind (Wine delivers those on another thread
// and heeds IDABORT only through the custom action's answer). The internal user interface stays
// at none: at any other level a message answered with 0 opens a message box and hangs headless.
// No product stays installed: each case removes what it installed, and the program removes
// what an earlier, crashed run left.
#include <windows.h>
#include <msi.h>

#include <set>
#include <string>
#include <vector>

#include "InstallerTest.h"
#include "capture.h"
#include "check.h"
#include "programs.h"
#include "tempdir.h"

using namespace mt;

namespace {

// These two codes come from macros and must match the product codes inside the packages:
// installed() and remove() look products up by them, so a code that differed would make the
// clean-up miss what a case installed.
const char kRegistryProduct[] = REGISTRY_PRODUCT;
const char kMessagesProduct[] = MESSAGES_PRODUCT;
// The key below HKEY_LOCAL_MACHINE where the registry package leaves its value "Installed". An
// install with CORVANEVALUE=custom is expected to leave "custom" there, which shows that the
// command line reached the package.
const char kRegistryKey[] = "Software\\CorvaneTest\\installs_registry";

std::string registryPackage() { return tst::binPath("installs_registry.msi"); }
std::string messagesPackage() { return tst::binPath("installs_messages.msi"); }

// Asks msi directly instead of going through the agent, so the cases can hold the agent's own
// answers against it. A state other than unknown counts as installed, and that includes a product
// that is merely advertised.
bool installed(const char* code) { return MsiQueryProductStateA(code) != INSTALLSTATE_UNKNOWN; }

// Asks first, so it can be called when nothing is installed. The result of the removal is dropped:
// this is clean-up, and the removals under test go through uninstall() instead. ReallySuppress
// keeps the installer from restarting the machine.
void remove(const char* code)
{
    if (installed(code)) MsiConfigureProductExA(code, 0, INSTALLSTATE_ABSENT, "REBOOT=ReallySuppress");
}

// For the whole program: no user interface of the installer's own, and neither product left
// installed before or after.
struct Program {
    Program()
    {
        // The level belongs to the whole process and has to be set before the removals below,
        // which already run the installer. g_program is a namespace-scope object, so this happens
        // before main starts.
        MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
        remove(kRegistryProduct);
        remove(kMessagesProduct);
    }
    ~Program()
    {
        remove(kRegistryProduct);
        remove(kMessagesProduct);
    }
} g_program;

// A case that installs: its products are gone when it ends, whatever happened.
struct Removes {
    // The recorded notices and the throwing rules are shared by the cases. Resetting them here
    // keeps a notice left over from an earlier case, or a throw rule it set with throwOnText, from
    // changing this one.
    Removes() { takeNotices(); throwFromCall(0); throwOnText(""); }
    // Works through msi itself, not through the table under test. The cases declare Removes ahead
    // of their Table, so this runs after the table has been destroyed and must not need it.
    ~Removes()
    {
        remove(kRegistryProduct);
        remove(kMessagesProduct);
    }
};

std::string installedValue()
{
    char value[64] = "";
    DWORD size = sizeof value;
    // RRF_RT_REG_SZ accepts a plain string and guarantees its terminating null. A missing key, a
    // value of another type and a string too long for the 64 bytes all end as "<absent>".
    LONG r = RegGetValueA(HKEY_LOCAL_MACHINE, kRegistryKey, "Installed", RRF_RT_REG_SZ, nullptr, value, &size);
    return r == ERROR_SUCCESS ? value : "<absent>";
}

std::string payloadPath()
{
    char folder[MAX_PATH] = "";
    // In a 32-bit process on 64-bit Windows this variable names the folder for 32-bit programs,
    // the one a 32-bit package installs into. If it is not set, folder stays empty and the path
    // starts at the backslash.
    GetEnvironmentVariableA("ProgramFiles", folder, MAX_PATH);
    return std::string(folder) + "\\CorvaneTestinstalls_registry\\payload.txt";
}

// The removal through the agent's own native method, unlike remove(). It returns the installer's
// code, 0 for success.
jint uninstall(jint table, const char* code)
{
    return call("uninstallProduct", "(ILjava/lang/String;)I", {tjvm::I(table), code}).i;
}

std::string productInfo(jint table, const char* code, const char* name)
{
    return text(call("getProductInfo", "(ILjava/lang/String;Ljava/lang/String;)Ljava/lang/String;", {tjvm::I(table), code, name}));
}

} // namespace

// The steps build on each other: the queries need the install, the repair needs the file deleted
// from a product that is still installed, and the closing checks repeat earlier queries to see
// their answers turn round after the removal.
TEST(a_package_is_installed_repaired_reconfigured_and_removed)
{
    Removes removes;
    Table table;
    REQUIRE(table);
    jint t = table.get();
    initCallback(t);
    // With the product already there, the install below would run as maintenance of the existing
    // product, and the value and file could be those of the earlier run.
    REQUIRE(!installed(kRegistryProduct));

    jint result = -1;
    std::string out = tst::captureStdout([&] { result = installProduct(t, registryPackage(), "CORVANEVALUE=custom"); });
    REQUIRE_EQ(result, 0);
    // Warnings, files in use, source and disk-space messages are printed by the handler, so empty
    // output means that none of them came up.
    CHECK_EQ(out, std::string());
    CHECK_EQ(installedValue(), std::string("custom"));
    CHECK_EQ(tst::readFile(payloadPath()), std::string("Corvane installer test payload\r\n"));
    // The installer's messages reached Java on the calling thread, none of them an error.
    std::vector<Notice> notices = takeNotices();
    // A floor, not a count: how many messages the installer sends is its own affair, but a plain
    // install sends well over a handful.
    CHECK_GT(notices.size(), 20u);
    for (const Notice& n : notices) {
        CHECK(!n.error);
        CHECK_EQ(n.thread, GetCurrentThreadId());
    }

    CHECK_EQ(call("queryProductState", "(ILjava/lang/String;)I", {tjvm::I(t), kRegistryProduct}).i, INSTALLSTATE_DEFAULT);
    std::string lower = kRegistryProduct;
    // Lowers the string in place. The installer lists codes in upper case, so this finds the
    // product only if the agent compares without regard to case.
    CharLowerA(&lower[0]);
    CHECK(call("isProductInstalled", "(ILjava/lang/String;)Z", {tjvm::I(t), lower}).z == JNI_TRUE);
    CHECK_EQ(productInfo(t, kRegistryProduct, "ProductName"), std::string("Corvane Test Registry"));
    CHECK_EQ(productInfo(t, kRegistryProduct, "VersionString"), std::string("1.2.3"));
    // An attribute the installer does not know comes back as a Java null, which text() shows as
    // "<null>", and not as an empty string.
    CHECK_EQ(productInfo(t, kRegistryProduct, "NoSuchAttribute"), std::string("<null>"));
    CHECK_EQ(text(call("enumPatches", "(ILjava/lang/String;I)Ljava/lang/String;", {tjvm::I(t), kRegistryProduct, tjvm::I(0)})),
             std::string("<null>"));

    jint product = call("openProduct", "(ILjava/lang/String;)I", {tjvm::I(t), kRegistryProduct}).i;
    // Taken before the next native call, since JNI does not allow most calls while an exception is
    // pending.
    CHECK_EQ(thrown(), std::string("<none>"));
    CHECK(product != 0);
    const char* sig = "(IILjava/lang/String;)Ljava/lang/String;";
    CHECK_EQ(text(call("getProductProperty", sig, {tjvm::I(t), tjvm::I(product), "ProductVersion"})), std::string("1.2.3"));
    CHECK_EQ(text(call("getPackageProperty", sig, {tjvm::I(t), tjvm::I(product), "ProductName"})),
             std::string("Corvane Test Registry"));
    CHECK_EQ(call("close", "(II)I", {tjvm::I(t), tjvm::I(product)}).i, 0);

    // A repair puts back a removed file.
    REQUIRE(DeleteFileA(payloadPath().c_str()));
    out = tst::captureStdout([&] {
        // A negative mode stands for the agent's own choice, 914, and the printed line shows the
        // mode after that choice. The deleted payload must then be back.
        result = call("repair", "(ILjava/lang/String;I)I", {tjvm::I(t), kRegistryProduct, tjvm::I(-1)}).i;
    });
    CHECK_EQ(result, 0);
    CHECK_EQ(out, std::string("repair mode: 914\n"));
    CHECK(tst::exists(payloadPath()));

    CHECK_EQ(call("configureProductEx", "(ILjava/lang/String;IILjava/lang/String;)I",
                  {tjvm::I(t), kRegistryProduct, tjvm::I(0), tjvm::I(INSTALLSTATE_LOCAL), nullptr}).i, 0);
    CHECK(installed(kRegistryProduct));

    CHECK_EQ(uninstall(t, kRegistryProduct), 0);
    CHECK(!installed(kRegistryProduct));
    CHECK_EQ(installedValue(), std::string("<absent>"));
    CHECK(!tst::exists(payloadPath()));
    CHECK_EQ(call("queryProductState", "(ILjava/lang/String;)I", {tjvm::I(t), kRegistryProduct}).i, INSTALLSTATE_UNKNOWN);
    CHECK(call("isProductInstalled", "(ILjava/lang/String;)Z", {tjvm::I(t), kRegistryProduct}).z == JNI_FALSE);
    CHECK_EQ(productInfo(t, kRegistryProduct, "ProductName"), std::string("<null>"));
    // A second removal is not taken for a success: the installer's code for an unknown product
    // (1605) reaches Java as it is.
    CHECK_EQ(uninstall(t, kRegistryProduct), static_cast<jint>(ERROR_UNKNOWN_PRODUCT));
    takeNotices();
}

TEST(installs_that_fail_leave_nothing)
{
    Removes removes;
    Table table;
    REQUIRE(table);
    initCallback(table.get());
    // A unique name keeps two runs of the program, or the remains of a crashed one, from sharing a
    // folder.
    std::string folder = tst::tempFolderA() + tst::uniqueName("msi") + "\\";
    REQUIRE(tst::freshFolder(folder));
    std::string plain = folder + "plain.msi";
    REQUIRE(tst::writeFile(plain, "no package"));
    struct Row { const char* what; std::string package; const char* commandLine; jint result; };
    // Wine's codes.
    const Row rows[] = {
        {"a missing package", folder + "missing.msi", nullptr, 2},
        {"a file that is no package", plain, nullptr, 1627},
        {"a property without its value", registryPackage(), "CORVANEVALUE", 1639},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        CHECK_EQ(installProduct(table.get(), row.package, row.commandLine), row.result);
        CHECK(!installed(kRegistryProduct));
        CHECK_EQ(installedValue(), std::string("<absent>"));
    }
    tst::removeTree(folder);
    takeNotices();
}

TEST(custom_action_messages_arrive_on_another_thread)
{
    Removes removes;
    Table table;
    REQUIRE(table);
    initCallback(table.get());
    jint result = -1;
    std::string out = tst::captureStdout([&] { result = installProduct(table.get(), messagesPackage(), nullptr); });
    // The error message was answered with IDABORT: the custom action ended the install.
    CHECK_EQ(result, static_cast<jint>(ERROR_INSTALL_USEREXIT));
    CHECK(!installed(kMessagesProduct));
    CHECK_EQ(out, std::string("WARNING: custom action warning\nRESOLVESOURCE\nOUTOFDISKSPACE\n"));
    std::vector<Notice> fromAction;
    // Notices from the calling thread are the installer's own progress; what is left came from the
    // custom action. Its source and disk-space messages are missing from the list because they are
    // printed and not passed to Java.
    for (const Notice& n : takeNotices())
        if (n.thread != GetCurrentThreadId()) fromAction.push_back(n);
    struct Expected { bool error; const char* text; };
    const Expected expected[] = {
        {false, "custom action warning"}, {false, "custom action user"}, {false, "custom action info"},
        {false, "Action "},   // Wine makes an action start's text itself
        {false, "custom action data"}, {true, "custom action error"},
    };
    // The loop below indexes six entries, so the case has to stop here if there are fewer.
    REQUIRE_EQ(fromAction.size(), 6u);
    // The custom action's messages may come on more than one thread; the set keeps each id once
    // for the detach check.
    std::set<DWORD> threads;
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_INFO(expected[i].text);
        CHECK_EQ(fromAction[i].error, expected[i].error);
        // Compares as many characters as the expected text has, so "Action " matches an action
        // start whatever time and name follow it.
        CHECK_EQ(fromAction[i].text.substr(0, std::string(expected[i].text).size()), std::string(expected[i].text));
        CHECK(fromAction[i].how == tjvm::Attach::AttachCurrentThread);
        threads.insert(fromAction[i].thread);
    }
    // Each thread the installer used was attached for its messages only.
    for (DWORD id : threads) CHECK(tjvm::attachInfo(id).detached);
}

TEST(a_custom_action_message_whose_callback_throws)
{
    Removes removes;
    Table table;
    REQUIRE(table);
    initCallback(table.get());
    // The user message is the second one the action sends: the warning before it still reaches
    // Java, the throw comes with this one, and the later error message is answered with IDABORT
    // all the same, hence the same result as without a throw.
    throwOnText("custom action user");
    jint result = -1;
    std::string out = tst::captureStdout([&] { result = installProduct(table.get(), messagesPackage(), nullptr); });
    CHECK_EQ(result, static_cast<jint>(ERROR_INSTALL_USEREXIT));
    tjvm::Thrown thrownBy = tjvm::takeException();
    CHECK(thrownBy.is("java/lang/IllegalStateException"));
    // The number after "callback " depends on how many messages the installer sent before the
    // action, so the check stops at the prefix.
    CHECK_EQ(thrownBy.message.rfind("callback ", 0), 0u);
    // Lines are still printed; Java hears nothing more after the throw.
    CHECK_EQ(out, std::string("WARNING: custom action warning\nRESOLVESOURCE\nOUTOFDISKSPACE\n"));
    std::vector<Notice> notices = takeNotices();
    REQUIRE(!notices.empty());
    CHECK_EQ(notices.back().text, std::string("custom action user"));
    CHECK(!installed(kMessagesProduct));
}

TEST(installer_logging_follows_enableLog)
{
    Removes removes;
    Table table;
    REQUIRE(table);
    std::string folder = tst::tempFolderA() + tst::uniqueName("msi") + "\\";
    REQUIRE(tst::freshFolder(folder));
    std::string log = folder + "install.log";
    const char* sig = "(IILjava/lang/String;I)I";
    // No initCallback in this case: the log is written by the installer itself and does not need
    // the Java callback.
    CHECK_EQ(call("enableLog", sig, {tjvm::I(table.get()), tjvm::I(INSTALLLOGMODE_INFO | INSTALLLOGMODE_ACTIONSTART), log,
                                     tjvm::I(0)}).i, 0);
    CHECK_EQ(installProduct(table.get(), registryPackage(), nullptr), 0);
    std::string logged = tst::readFile(log);
    CHECK(logged != "<absent>");
    CHECK(logged.find("InstallFiles") != std::string::npos);
    // A null file stops logging.
    CHECK_EQ(call("enableLog", sig, {tjvm::I(table.get()), tjvm::I(0), nullptr, tjvm::I(0)}).i, 0);
    CHECK_EQ(uninstall(table.get(), kRegistryProduct), 0);
    // The removal in between would have added its own lines, so an unchanged file shows that
    // logging had really stopped.
    CHECK_EQ(tst::readFile(log), logged);
    tst::removeTree(folder);
    takeNotices();
}

TEST(source_lists_of_an_installed_product)
{
    Removes removes;
    Table table;
    REQUIRE(table);
    jint t = table.get();
    REQUIRE_EQ(installProduct(t, registryPackage(), nullptr), 0);
    const char* add = "(ILjava/lang/String;Ljava/lang/String;Z)I";
    const char* force = "(ILjava/lang/String;Z)I";
    CHECK_EQ(call("addSource", add, {tjvm::I(t), kRegistryProduct, "C:\\corvane-sources\\", tjvm::Z(false)}).i, 0);
    CHECK_EQ(call("sourceListForceResolution", force, {tjvm::I(t), kRegistryProduct, tjvm::Z(false)}).i, 0);
    std::string out = tst::captureStdout([&] {
        // The result of the per-user call is not looked at here; the printed line shows that the
        // agent worked out a user name for it.
        call("addSource", add, {tjvm::I(t), kRegistryProduct, "C:\\corvane-sources\\", tjvm::Z(true)});
    });
    CHECK_EQ(out.rfind("native user: ", 0), 0u);
    CHECK_EQ(call("sourceListForceResolutionWin9x", force, {tjvm::I(t), kRegistryProduct, tjvm::Z(false)}).i, 0);
    // A well-formed code that belongs to no installed product: the installer's refusal must come
    // back instead of 0.
    CHECK_EQ(call("addSource", add, {tjvm::I(t), "{C0A7E5E1-5E55-4A11-9B00-00000000DEAD}", "C:\\s\\", tjvm::Z(false)}).i,
             static_cast<jint>(ERROR_UNKNOWN_PRODUCT));
    CHECK_EQ(uninstall(t, kRegistryProduct), 0);
    takeNotices();
}

TEST(the_user_interface_level_stays_none)
{
    Table table;
    REQUIRE(table);
    setVersionMajor(4);
    const char* sig = "(III)I";
    // Java's 5 is the installer's none (2), the level this program keeps.
    CHECK_EQ(call("setUILevelNative", sig, {tjvm::I(table.get()), tjvm::I(5), tjvm::I(0)}).i, INSTALLUILEVEL_NONE);
    // Called twice because the answer is the previous level: the first call reports the level set
    // at program start, the second the one that the first call set, which proves that 5 became
    // none.
    CHECK_EQ(call("setUILevelNative", sig, {tjvm::I(table.get()), tjvm::I(5), tjvm::I(0)}).i, INSTALLUILEVEL_NONE);
}
