// Rows of the shell classes: shell links and installer shortcuts, fonts, DLL hooks, shared files
// and terminal services. Links lie in the case's folder; the hook is the dllreg tests' fixture
// DLL and the font the shell tests' TrueType copy.
#include "../Sweep.h"

#include "check.h"
#include "com_corvane_hvx_objs_DLLObject.h"
#include "programs.h"

namespace {

using namespace rel;

// Exercises the calls that touch the Windows shell: writing and reading link files, adding a font,
// calling a function exported by a DLL, and two small queries. Java objects carry the link
// properties, and the link files are written into the case's own folder. Rows that need a link to
// start from get it from createLink, so a fault there stops them in their base. The font row also
// changes the system's font table, which it has to undo at the end of the case. Two families then
// repeat the main calls, with fonts kept apart from links and hooks because their cost differs.
const char kShellLink[] = "com/corvane/hvx6283e/win32/ShellLinkObject";
const char kShortcut[] = "com/corvane/hvx6283e/win32/WIShortcutObject";
const char kFontFile[] = "com/corvane/hvx6283e/win32/FontFileObject";
const char kDllObject[] = "com/corvane/hvx/objs/DLLObject";
const char kSharedFile[] = "com/corvane/hvx6283e/win32/SharedFileWin32";
const char kWts[] = "com/corvane/hvx6283e/win32/WTS";

// Fills every property with a value that can be used, so that the alsoSelf cases can spoil one at
// a time. The arguments contain a space on purpose to be more than a single word.
jobject linkObject()
{
    jobject o = tjvm::newObject(kShellLink, "()V");
    tjvm::set(o, "path", "C:\\windows\\notepad.exe");
    tjvm::set(o, "args", "/a b");
    tjvm::set(o, "workDir", "C:\\windows");
    tjvm::set(o, "description", "sweep link");
    tjvm::set(o, "iconPath", "C:\\windows\\notepad.exe");
    tjvm::set(o, "iconPos", tjvm::I(1));
    tjvm::set(o, "hotkey", tjvm::S(0x0241));
    tjvm::set(o, "showCmd", tjvm::I(SW_SHOWNORMAL));
    return o;
}

// Names a different program and description from linkObject(). writeShortcutInfo is run on a link
// made from that object, so what it writes differs from what the file already holds.
jobject shortcutObject()
{
    jobject o = tjvm::newObject(kShortcut, "()V");
    tjvm::set(o, "path", "C:\\windows\\regedit.exe");
    tjvm::set(o, "description", "sweep shortcut");
    tjvm::set(o, "iconPath", "C:\\windows\\regedit.exe");
    tjvm::set(o, "iconPos", tjvm::I(0));
    return o;
}

// A link file of the case, written through createLink; its path.
std::string existingLink(Case& c)
{
    // The name differs from "a.lnk" and "long.lnk" in the rows below, so a case can have this link
    // and another one side by side.
    std::string file = c.path("made.lnk");
    Result r = callNative(kAgent, kShellLink, "createLink", "(Ljava/lang/String;)Z", c, {file}, linkObject());
    // Stops here when the link could not be written; the reading rows would otherwise report a
    // missing file as a fault of their own.
    REQUIRE(r.z());
    return file;
}

// A link file name of the case that fits the 260-unit buffer.
Row& linkNameLengths(Row& r, Expect fits)
{
    // 259 characters and the terminator fill the 260 units exactly, so this is the longest name
    // that still fits.
    return r.whenLabel("arg 1 (name) 259 ", fits);
}

// The NUL is added as a string of one character because a literal with it inside would end there.
// A reader that stops at the NUL sees a valid path, one that uses the length sees "tail" too.
jstring withNul(const char* text) { return tjvm::str(u16(text) + std::u16string(1, u'\0') + u"tail"); }

} // namespace

REL_ROWS(shell)
{
    // The whole chain is the first argument of linkNameLengths, which adds its length case to the
    // finished row.
    linkNameLengths(row(kAgent, kShellLink, "createLink", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .watching(WatchFiles)
        .on([](Case&) { return linkObject(); })
        .base([](Case& c) { return Args{c.path("a.lnk")}; })
        .succeedsWhen([](Case& c, const Result&) {
            // Asking for the attributes shows whether the file exists without opening it.
            return GetFileAttributesA(c.path("a.lnk").c_str()) == INVALID_FILE_ATTRIBUTES ? "no link file" : "";
        })
        .alsoSelf("a null path field", [](Case&, jobject o) { tjvm::set(o, "path", tjvm::L(nullptr)); }, failure())
        .alsoSelf("a description of 1100 characters", [](Case&, jobject o) { tjvm::set(o, "description", std::string(1100, 'd')); },
                  succeeds("the shell link object takes it"))
        .alsoSelf("a target with U+0000 in it (data: written as it is)",
                  [](Case&, jobject o) { tjvm::set(o, "path", tjvm::L(withNul("C:\\windows\\notepad.exe"))); },
                  succeeds("the text goes to the link object as it is")),
        succeeds("a link file name that fits the 260-unit buffer"));

    // Starts from an empty object, so a property found in it afterwards was read from the file and
    // not left over from writing.
    row(kAgent, kShellLink, "readLink", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .watching(WatchFiles)
        .on([](Case&) { return tjvm::newObject(kShellLink, "()V"); })
        .tolerates(kResultTexts, "a property that cannot be converted is null")
        .base([](Case& c) { return Args{existingLink(c)}; })
        .also("a file that is no link", [](Case& c, Args& a) { a[0] = c.file("no.lnk", "not a link"); }, failure())
        .also("a link whose description is 1100 characters long",
              [](Case& c, Args& a) {
                  jobject o = linkObject();
                  // 1100 characters are more than the 1024-byte buffer holds, so the text has to
                  // be cut. createLink accepts that length, as its own row expects, which makes it
                  // possible to prepare such a file.
                  tjvm::set(o, "description", std::string(1100, 'd'));
                  std::string file = c.path("long.lnk");
                  // Without this the case could pass to readLink a file that was never written,
                  // and the long description would not be tried at all.
                  REQUIRE(callNative(kAgent, kShellLink, "createLink", "(Ljava/lang/String;)Z", c, {file}, o).z());
                  a[0] = file;
              },
              succeeds("read into the 1024-byte buffer, cut at its end"));

    // The target is an existing link that is changed, unlike createLink, which starts from a name
    // with no file behind it.
    row(kAgent, kShortcut, "writeShortcutInfo", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .watching(WatchFiles)
        .on([](Case&) { return shortcutObject(); })
        .base([](Case& c) { return Args{existingLink(c)}; })
        .alsoSelf("a null description field", [](Case&, jobject o) { tjvm::set(o, "description", tjvm::L(nullptr)); }, failure());

    // The file comes from the other class's createLink, so this also shows that a link written
    // there can be read here.
    row(kAgent, kShortcut, "readShortcutInfo", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .watching(WatchFiles)
        .on([](Case&) { return tjvm::newObject(kShortcut, "()V"); })
        .tolerates(kResultTexts, "a property that cannot be converted is null")
        .base([](Case& c) { return Args{existingLink(c)}; });

    row(kAgent, kFontFile, "addFontNative", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .watching(WatchFiles)
        .base([](Case& c) {
            // The font is added under a path in the case's folder, so the copy can be removed
            // afterwards without touching the fixture that other cases use.
            std::string font = c.path("font.ttf");
            REQUIRE(CopyFileA(tst::binPath("shell_fonts\\DejaVuSans.ttf").c_str(), font.c_str(), FALSE));
            // Windows counts how often a font was added, so one removal may not be enough; the
            // loop ends at the first call that finds nothing to remove. It is registered before
            // the call under test and ends at once if that call added nothing. The path is
            // captured by value because base has returned by then.
            c.atEnd([font] { while (RemoveFontResourceA(font.c_str())) {} });
            return Args{font};
        })
        .tolerates({"SendMessageTimeoutA"}, "the font is added; telling the windows is a courtesy")
        .also("a file that is no font", [](Case& c, Args& a) { a[0] = c.file("no.ttf", "not a font"); }, failure());

    // Bad arguments may give any result but HOOK_CALLED, since the cause can lie in the library or
    // in the hook name. Where just the hook name is odd the library does load, so those cases ask
    // for exactly HOOK_NOT_EXPORTED. A name with a NUL inside or one of 32767 characters or more
    // is a plain failure instead.
    row(kAgent, kDllObject, "callHook", "(Ljava/lang/String;Ljava/lang/String;)I")
        .roleList({Role::Name, Role::Name})
        .failsWith(com_corvane_hvx_objs_DLLObject_LOAD_FAILED)
        .watching(WatchFiles)
        .prints({" get last error is: %d\n"})
        // A hook that cannot be found is not exported as far as the caller can tell.
        .givesUpToo([](const Result& r) { return r.i() != com_corvane_hvx_objs_DLLObject_HOOK_CALLED; })
        .tolerates({"CoInitialize"}, "the hook runs in the caller's apartment when none of its own can be made")
        .base([](Case&) { return Args{tst::binPath("regfix_full.dll"), "DllRegisterServer"}; })
        .succeedsWhen([](Case&, const Result& r) {
            // A library that merely loads is not enough: the baseline passes only if the exported
            // function was reached.
            return r.i() == com_corvane_hvx_objs_DLLObject_HOOK_CALLED ? "" : "the hook was not called";
        })
        // A library that loads but has no such export.
        .when(1, Bad::Empty, result(com_corvane_hvx_objs_DLLObject_HOOK_NOT_EXPORTED))
        .when(1, Bad::Length, result(com_corvane_hvx_objs_DLLObject_HOOK_NOT_EXPORTED))
        .when(1, Bad::LoneHigh, result(com_corvane_hvx_objs_DLLObject_HOOK_NOT_EXPORTED))
        .when(1, Bad::LoneLow, result(com_corvane_hvx_objs_DLLObject_HOOK_NOT_EXPORTED))
        .when(1, Bad::NotInCodePage, result(com_corvane_hvx_objs_DLLObject_HOOK_NOT_EXPORTED))
        .when(1, Bad::EmbeddedNul, failure())
        // Names too long for the counted strings of Windows are refused before the load.
        .whenLabel("arg 2 (name) 32767 ", failure())
        .whenLabel("arg 2 (name) 70000 ", failure());

    row(kAgent, kSharedFile, "installShared", "(I)Z")
        .roleList({Role::Value})
        .failsWithBool(false)
        .base([](Case&) { return Args{tjvm::I(0)}; });

    // The row treats false as its failure value, yet false is the right answer here. baselineGives
    // says so, otherwise a correct result would count as a failed baseline.
    row(kAgent, kWts, "hasTerminalServicesNative", "()Z")
        .failsWithBool(false)
        .base([](Case&) { return Args{}; })
        .baselineGives(resultBool(false));   // Wine is no terminal server

    // A link written and read (COM), a shortcut read, a library's hook called; a file that is
    // no link.
    family("shell links and hooks")
        .main("createLink(")
        .main("readLink(")
        .main("readShortcutInfo(")
        .main("callHook(")
        .fewer(500, "a shell link object costs some 30 ms under Wine")
        .failing("readLink(", "a file that is no link")
        .fewerFailures(500, "a shell link object costs some 30 ms under Wine");
    // The failing step uses the row's own case of a text file named like a font, which needs no
    // further preparation beyond the baseline.
    family("fonts")
        .main("addFontNative(")
        .fewer(2000, "each step copies a 700 KB font file and adds it to the system's font table")
        .failing("addFontNative(", "a file that is no font")
        .fewerFailures(2000, "the step's baseline copies the font file too");
}
