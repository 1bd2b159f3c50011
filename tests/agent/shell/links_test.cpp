// ShellLinkObject and WIShortcutObject through Wine's real shell link object, and a shortcut
// that Wine's installer made from a package of ours. What the library wrote is checked with the
// shell's own link object and, for the show command, in the file itself.
#include <windows.h>
#include <msi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>
#include <string>

#include "FilesTest.h"
#include "Shell.h"
#include "check.h"
#include "programs.h"
#include "tempdir.h"

namespace {

const jint kPresetReturnCode = 12345;

struct Link {
    std::string path, args, workDir, description, iconPath;
    jint iconPos = 0;
    jshort hotkey = 0;
    jint showCmd = 0;
};

std::string show(const Link& l)
{
    return "path=" + l.path + " args=" + l.args + " workDir=" + l.workDir + " description=" + l.description +
           " icon=" + l.iconPath + "," + std::to_string(l.iconPos) + " hotkey=" + std::to_string(l.hotkey) +
           " show=" + std::to_string(l.showCmd);
}

jobject linkObject(const Link& l)
{
    jobject obj = stest::newObject(stest::kShellLink);
    tjvm::set(obj, "path", l.path);
    tjvm::set(obj, "args", l.args);
    tjvm::set(obj, "workDir", l.workDir);
    tjvm::set(obj, "description", l.description);
    tjvm::set(obj, "iconPath", l.iconPath);
    tjvm::set(obj, "iconPos", l.iconPos);
    tjvm::set(obj, "hotkey", tjvm::S(l.hotkey));
    tjvm::set(obj, "showCmd", l.showCmd);
    tjvm::set(obj, "returnCode", kPresetReturnCode);
    return obj;
}

Link linkFields(jobject obj)
{
    Link l;
    l.path = stest::stringField(obj, "path");
    l.args = stest::stringField(obj, "args");
    l.workDir = stest::stringField(obj, "workDir");
    l.description = stest::stringField(obj, "description");
    l.iconPath = stest::stringField(obj, "iconPath");
    l.iconPos = tjvm::get(obj, "iconPos").i;
    l.hotkey = tjvm::get(obj, "hotkey").s;
    l.showCmd = tjvm::get(obj, "showCmd").i;
    return l;
}

jint returnCode(jobject obj) { return tjvm::get(obj, "returnCode").i; }

const char kNameToBoolean[] = "(Ljava/lang/String;)Z";

stest::Call createLink(jobject obj, const char* name) { return stest::call(obj, "createLink", kNameToBoolean, {name}); }
stest::Call readLink(jobject obj, const char* name) { return stest::call(obj, "readLink", kNameToBoolean, {name}); }
stest::Call writeShortcut(jobject obj, const char* name)
{
    return stest::call(obj, "writeShortcutInfo", kNameToBoolean, {name});
}
stest::Call readShortcut(jobject obj, const char* name)
{
    return stest::call(obj, "readShortcutInfo", kNameToBoolean, {name});
}

// The link as the shell's own link object reads it (the test's view).
struct ShellView {
    HRESULT load = E_FAIL;
    Link link;
};

ShellView readWithShell(const std::string& file)
{
    ShellView v;
    HRESULT init = CoInitialize(nullptr);
    IShellLinkA* link = nullptr;
    IPersistFile* persist = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                   reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)))) {
        std::wstring wide(file.begin(), file.end());
        v.load = persist->Load(wide.c_str(), STGM_READ);
        // Larger than the library's buffers, so that nothing is cut here.
        static char buffer[4096];
        WIN32_FIND_DATAA found;
        auto text = [&](HRESULT hr) { return SUCCEEDED(hr) ? std::string(buffer) : std::string("<failed>"); };
        v.link.path = text(link->GetPath(buffer, sizeof buffer, &found, 0));
        v.link.args = text(link->GetArguments(buffer, sizeof buffer));
        v.link.workDir = text(link->GetWorkingDirectory(buffer, sizeof buffer));
        v.link.description = text(link->GetDescription(buffer, sizeof buffer));
        int index = 0;
        v.link.iconPath = text(link->GetIconLocation(buffer, sizeof buffer, &index));
        v.link.iconPos = index;
        WORD hotkey = 0;
        link->GetHotkey(&hotkey);
        v.link.hotkey = static_cast<jshort>(hotkey);
        int showCmd = 0;
        link->GetShowCmd(&showCmd);
        v.link.showCmd = showCmd;
    }
    if (persist) persist->Release();
    if (link) link->Release();
    if (SUCCEEDED(init)) CoUninitialize();
    return v;
}

// The show command as the link file holds it (offset 60 of its header).
DWORD showCmdInFile(const std::string& file)
{
    std::string bytes = tst::readFile(file);
    DWORD v = 0xFFFFFFFF;
    if (bytes.size() >= 64) std::memcpy(&v, bytes.data() + 60, 4);
    return v;
}

std::string folderName() { return tst::uniqueName("shell"); }

// A full name of exactly `length` characters in `folder`: the folder, then 'n's, then ".lnk".
std::string nameOfLength(const std::string& folder, size_t length)
{
    return folder + std::string(length - folder.size() - 4, 'n') + ".lnk";
}

const Link kNotepad = {"C:\\windows\\notepad.exe", "-a \"b c\"", "C:\\windows", "Notepad for the tests",
                       "C:\\windows\\notepad.exe", 2, 0x0341, SW_SHOWMAXIMIZED};

} // namespace

// What createLink writes, readLink reads back. Wine writes the show command into the file but
// answers 1 for it after a load: readLink gives what the shell answers, the file holds the value.
TEST(link_round_trip)
{
    ftest::TempFolder folder(folderName());
    const Link rows[] = {
        kNotepad,
        {"C:\\windows\\regedit.exe", "", "", "", "", 0, 0, SW_SHOWMINNOACTIVE},
        {"C:\\windows\\system32\\cmd.exe", "/c exit", "C:\\", "x", "C:\\windows\\system32\\shell32.dll", 41,
         static_cast<jshort>((HOTKEYF_ALT | HOTKEYF_CONTROL) << 8 | VK_F5), SW_SHOWNORMAL},
    };
    int serial = 0;
    for (const Link& row : rows) {
        SCOPED_INFO(show(row));
        std::string file = folder / ("link" + std::to_string(++serial) + ".lnk");
        jobject written = linkObject(row);
        stest::Call c = createLink(written, file.c_str());
        CHECK_EQ(c.result.z, JNI_TRUE);
        CHECK_EQ(c.out, std::string());
        CHECK_EQ(returnCode(written), kPresetReturnCode);
        CHECK_EQ(showCmdInFile(file), static_cast<DWORD>(row.showCmd));
        ShellView shell = readWithShell(file);
        REQUIRE_EQ(shell.load, S_OK);

        jobject read = linkObject({"p", "a", "w", "d", "i", 7, 7, 7});
        c = readLink(read, file.c_str());
        CHECK_EQ(c.result.z, JNI_TRUE);
        CHECK_EQ(returnCode(read), kPresetReturnCode);
        Link expected = row;
        expected.showCmd = shell.link.showCmd;
        CHECK_EQ(show(linkFields(read)), show(expected));
        CHECK_EQ(show(shell.link), show(expected));
    }
}

// Texts longer than the 1,024-byte read buffer come back cut to 1,023 characters: the shell
// fills the buffer without a terminator then.
TEST(long_texts_come_back_cut)
{
    ftest::TempFolder folder(folderName());
    std::string file = folder / "long.lnk";
    Link l = kNotepad;
    l.description = std::string(2000, 'd');
    l.args = std::string(1500, 'a');
    REQUIRE_EQ(createLink(linkObject(l), file.c_str()).result.z, JNI_TRUE);
    jobject read = linkObject({});
    CHECK_EQ(readLink(read, file.c_str()).result.z, JNI_TRUE);
    CHECK_EQ(stest::stringField(read, "description"), std::string(1023, 'd'));
    CHECK_EQ(stest::stringField(read, "args"), std::string(1023, 'a'));
    // The shortcut class reads through the same buffers.
    jobject shortcut = stest::newObject(stest::kShortcut);
    CHECK_EQ(readShortcut(shortcut, file.c_str()).result.z, JNI_TRUE);
    CHECK_EQ(stest::stringField(shortcut, "description"), std::string(1023, 'd'));
}

// createLink over an existing link replaces it.
TEST(link_replaced)
{
    ftest::TempFolder folder(folderName());
    std::string file = folder / "a.lnk";
    REQUIRE_EQ(createLink(linkObject(kNotepad), file.c_str()).result.z, JNI_TRUE);
    Link second = {"C:\\windows\\regedit.exe", "-s", "C:\\", "second", "", 0, 0, SW_SHOWNORMAL};
    CHECK_EQ(createLink(linkObject(second), file.c_str()).result.z, JNI_TRUE);
    jobject read = linkObject({});
    CHECK_EQ(readLink(read, file.c_str()).result.z, JNI_TRUE);
    Link got = linkFields(read);
    got.showCmd = second.showCmd;
    CHECK_EQ(show(got), show(second));
}

// Failures: the HRESULT in returnCode, nothing saved, no field of a failed read changed.
TEST(link_failures)
{
    ftest::TempFolder folder(folderName());
    std::string text = folder / "text.lnk";
    REQUIRE(tst::writeFile(text, "not a shell link"));
    const Link preset = {"p", "a", "w", "d", "i", 7, 7, 7};
    struct Row { const char* what; bool create; std::string name; HRESULT code; };
    const Row rows[] = {
        {"a folder that does not exist", true, folder / "missing\\a.lnk", static_cast<HRESULT>(0x80070003)},
        {"a file that is not a link", false, text, E_FAIL},
        {"no such link", false, folder / "none.lnk", static_cast<HRESULT>(0x80070002)},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        jobject obj = linkObject(row.create ? kNotepad : preset);
        stest::Call c = row.create ? createLink(obj, row.name.c_str()) : readLink(obj, row.name.c_str());
        CHECK_EQ(c.result.z, JNI_FALSE);
        CHECK_EQ(c.out, std::string());
        CHECK_EQ(returnCode(obj), static_cast<jint>(row.code));
        if (!row.create) CHECK_EQ(show(linkFields(obj)), show(preset));
    }
    CHECK(!tst::exists(folder / "missing"));
    CHECK_EQ(tst::readFile(text), std::string("not a shell link"));
}

// Null names and fields: E_INVALIDARG before the link object is made, nothing saved.
TEST(null_name_and_fields)
{
    ftest::TempFolder folder(folderName());
    std::string file = folder / "a.lnk";
    for (bool create : {true, false}) {
        SCOPED_INFO(create ? "createLink" : "readLink");
        jobject obj = linkObject(kNotepad);
        stest::Call c = create ? createLink(obj, nullptr) : readLink(obj, nullptr);
        CHECK_EQ(c.result.z, JNI_FALSE);
        CHECK_EQ(returnCode(obj), static_cast<jint>(E_INVALIDARG));
    }
    for (const char* field : {"path", "args", "workDir", "description", "iconPath"}) {
        SCOPED_INFO(field);
        jobject obj = linkObject(kNotepad);
        tjvm::set(obj, field, nullptr);
        CHECK_EQ(createLink(obj, file.c_str()).result.z, JNI_FALSE);
        CHECK_EQ(returnCode(obj), static_cast<jint>(E_INVALIDARG));
        CHECK(!tst::exists(file));
    }
}

// A name longer than the 260-unit buffer is refused (ERROR_FILENAME_EXCED_RANGE), never cut:
// the cut name is another file, here an existing link that must stay as it is. A name of 259
// characters fits.
TEST(names_that_do_not_fit)
{
    ftest::TempFolder folder(folderName());
    std::string fits = nameOfLength(folder.path(), 259);
    REQUIRE_EQ(createLink(linkObject(kNotepad), fits.c_str()).result.z, JNI_TRUE);
    REQUIRE_EQ(readWithShell(fits).load, S_OK);
    const std::string before = tst::readFile(fits);
    // Its first 259 characters are the existing link's name.
    std::string tooLong = fits + std::string(40, 'x');
    Link other = {"C:\\windows\\regedit.exe", "", "", "other", "", 0, 0, 1};
    jobject obj = linkObject(other);
    stest::Call c = createLink(obj, tooLong.c_str());
    CHECK_EQ(c.result.z, JNI_FALSE);
    CHECK_EQ(returnCode(obj), static_cast<jint>(0x800700CE));
    CHECK_EQ(tst::readFile(fits), before);

    const Link preset = {"p", "a", "w", "d", "i", 7, 7, 7};
    obj = linkObject(preset);
    CHECK_EQ(readLink(obj, tooLong.c_str()).result.z, JNI_FALSE);
    CHECK_EQ(returnCode(obj), static_cast<jint>(0x800700CE));
    CHECK_EQ(show(linkFields(obj)), show(preset));

    jobject shortcut = stest::newObject(stest::kShortcut);
    tjvm::set(shortcut, "path", "C:\\windows\\regedit.exe");
    tjvm::set(shortcut, "description", "other");
    tjvm::set(shortcut, "iconPath", "");
    CHECK_EQ(writeShortcut(shortcut, tooLong.c_str()).result.z, JNI_FALSE);
    CHECK_EQ(readShortcut(shortcut, tooLong.c_str()).result.z, JNI_FALSE);
    CHECK_EQ(stest::stringField(shortcut, "description"), std::string("other"));
    CHECK_EQ(tst::readFile(fits), before);
}

// Each call initialises COM for itself and balances it only when that succeeded: a caller's
// apartment, single- or multithreaded, is the same afterwards.
TEST(caller_apartments_stay)
{
    ftest::TempFolder folder(folderName());
    std::string file = folder / "a.lnk";
    struct Row { const char* apartment; DWORD init; };
    const Row rows[] = {{"none", 0}, {"sta", COINIT_APARTMENTTHREADED}, {"mta", COINIT_MULTITHREADED}};
    for (const Row& row : rows) {
        SCOPED_INFO(row.apartment);
        bool joined = std::string(row.apartment) != "none";
        if (joined) REQUIRE_EQ(CoInitializeEx(nullptr, row.init), S_OK);
        REQUIRE_EQ(stest::apartment(), std::string(row.apartment));
        CHECK_EQ(createLink(linkObject(kNotepad), file.c_str()).result.z, JNI_TRUE);
        CHECK_EQ(stest::apartment(), std::string(row.apartment));
        CHECK_EQ(readLink(linkObject({}), file.c_str()).result.z, JNI_TRUE);
        CHECK_EQ(stest::apartment(), std::string(row.apartment));
        jobject shortcut = stest::newObject(stest::kShortcut);
        CHECK_EQ(readShortcut(shortcut, file.c_str()).result.z, JNI_TRUE);
        CHECK_EQ(writeShortcut(shortcut, file.c_str()).result.z, JNI_TRUE);
        CHECK_EQ(stest::apartment(), std::string(row.apartment));
        if (joined) CoUninitialize();
        // One CoUninitialize ends the caller's own initialisation: none was left behind.
        CHECK_EQ(stest::apartment(), std::string("none"));
    }
}

namespace {

const char kFixtureProduct[] = "{6C1B2A10-4E0D-4C3A-9F11-2D3E4F5A6B7C}";

// The fixture package installed by Wine's installer into the case's folder, removed again.
class Installed {
public:
    explicit Installed(const std::string& folder)
    {
        MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
        // Left over from a run that ended early.
        MsiConfigureProductA(kFixtureProduct, INSTALLLEVEL_DEFAULT, INSTALLSTATE_ABSENT);
        std::string properties = "TARGETDIR=" + folder;
        result_ = MsiInstallProductA(tst::binPath("shell_shortcut.msi").c_str(), properties.c_str());
    }
    ~Installed() { MsiConfigureProductA(kFixtureProduct, INSTALLLEVEL_DEFAULT, INSTALLSTATE_ABSENT); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
    UINT result() const { return result_; }
private:
    UINT result_;
};

} // namespace

// A shortcut made by Wine's installer (target file and hot key set in the package): its target,
// description and icon are changed, its arguments, working directory and hot key stay.
TEST(installer_shortcut)
{
    ftest::TempFolder folder(folderName());
    Installed package(folder.path());
    REQUIRE_EQ(package.result(), static_cast<UINT>(ERROR_SUCCESS));
    std::string file = folder / "App\\App.lnk";
    ShellView installed = readWithShell(file);
    REQUIRE_EQ(installed.load, S_OK);
    CHECK_EQ(installed.link.path, folder / "App\\app.txt");
    CHECK_EQ(installed.link.args, std::string("-fixture arg"));
    CHECK_EQ(installed.link.hotkey, static_cast<jshort>(835));

    jobject shortcut = stest::newObject(stest::kShortcut);
    stest::Call c = readShortcut(shortcut, file.c_str());
    CHECK_EQ(c.result.z, JNI_TRUE);
    CHECK_EQ(c.out, std::string());
    CHECK_EQ(stest::stringField(shortcut, "path"), installed.link.path);
    CHECK_EQ(stest::stringField(shortcut, "description"), std::string("Fixture shortcut"));
    CHECK_EQ(stest::stringField(shortcut, "iconPath"), installed.link.iconPath);
    CHECK_EQ(tjvm::get(shortcut, "iconPos").i, installed.link.iconPos);

    tjvm::set(shortcut, "path", "C:\\windows\\notepad.exe");
    tjvm::set(shortcut, "description", "Changed by the agent");
    tjvm::set(shortcut, "iconPath", "C:\\windows\\system32\\shell32.dll");
    tjvm::set(shortcut, "iconPos", 3);
    c = writeShortcut(shortcut, file.c_str());
    CHECK_EQ(c.result.z, JNI_TRUE);
    CHECK_EQ(c.out, std::string());
    ShellView changed = readWithShell(file);
    REQUIRE_EQ(changed.load, S_OK);
    Link expected = installed.link;
    expected.path = "C:\\windows\\notepad.exe";
    expected.description = "Changed by the agent";
    expected.iconPath = "C:\\windows\\system32\\shell32.dll";
    expected.iconPos = 3;
    CHECK_EQ(show(changed.link), show(expected));

    jobject again = stest::newObject(stest::kShortcut);
    CHECK_EQ(readShortcut(again, file.c_str()).result.z, JNI_TRUE);
    CHECK_EQ(stest::stringField(again, "path"), expected.path);
    CHECK_EQ(stest::stringField(again, "description"), expected.description);
    CHECK_EQ(stest::stringField(again, "iconPath"), expected.iconPath);
    CHECK_EQ(tjvm::get(again, "iconPos").i, 3);
}

// A shortcut that does not exist is not made; null names and fields change nothing; reading a
// file that is no link changes no field.
TEST(shortcut_failures)
{
    ftest::TempFolder folder(folderName());
    std::string file = folder / "a.lnk";
    REQUIRE_EQ(createLink(linkObject(kNotepad), file.c_str()).result.z, JNI_TRUE);
    const std::string before = tst::readFile(file);
    auto shortcut = [] {
        jobject obj = stest::newObject(stest::kShortcut);
        tjvm::set(obj, "path", "C:\\windows\\regedit.exe");
        tjvm::set(obj, "description", "changed");
        tjvm::set(obj, "iconPath", "C:\\windows\\regedit.exe");
        tjvm::set(obj, "iconPos", 1);
        return obj;
    };
    std::string missing = folder / "missing.lnk";
    CHECK_EQ(writeShortcut(shortcut(), missing.c_str()).result.z, JNI_FALSE);
    CHECK(!tst::exists(missing));
    CHECK_EQ(writeShortcut(shortcut(), nullptr).result.z, JNI_FALSE);
    CHECK_EQ(readShortcut(shortcut(), nullptr).result.z, JNI_FALSE);
    for (const char* field : {"path", "description", "iconPath"}) {
        SCOPED_INFO(field);
        jobject obj = shortcut();
        tjvm::set(obj, field, nullptr);
        CHECK_EQ(writeShortcut(obj, file.c_str()).result.z, JNI_FALSE);
        CHECK_EQ(tst::readFile(file), before);
    }
    std::string text = folder / "text.lnk";
    REQUIRE(tst::writeFile(text, "not a shell link"));
    jobject obj = shortcut();
    CHECK_EQ(readShortcut(obj, text.c_str()).result.z, JNI_FALSE);
    CHECK_EQ(stest::stringField(obj, "path"), std::string("C:\\windows\\regedit.exe"));
    CHECK_EQ(stest::stringField(obj, "description"), std::string("changed"));
    CHECK_EQ(tjvm::get(obj, "iconPos").i, 1);
}
