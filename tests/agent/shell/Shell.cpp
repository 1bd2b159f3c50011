#include "Shell.h"

#include <objbase.h>

#include "capture.h"

namespace stest {

const char* const kShellLink = "com/corvane/hvx6283e/win32/ShellLinkObject";
const char* const kShortcut = "com/corvane/hvx6283e/win32/WIShortcutObject";
const char* const kFontFile = "com/corvane/hvx6283e/win32/FontFileObject";
const char* const kDllObject = "com/corvane/hvx/objs/DLLObject";
const char* const kSharedFile = "com/corvane/hvx6283e/win32/SharedFileWin32";
const char* const kWts = "com/corvane/hvx6283e/win32/WTS";

void declareClasses()
{
    const char* const kString = "Ljava/lang/String;";
    tjvm::ClassDef(kShellLink)
        .field("path", kString).field("args", kString).field("workDir", kString)
        .field("description", kString).field("iconPath", kString).field("iconPos", "I")
        .field("hotkey", "S").field("showCmd", "I").field("returnCode", "I")
        .define();
    tjvm::ClassDef(kShortcut)
        .field("path", kString).field("description", kString).field("iconPath", kString).field("iconPos", "I")
        .define();
    tjvm::ClassDef(kFontFile).define();
    tjvm::ClassDef(kDllObject)
        .staticField("HOOK_CALLED", "I", tjvm::I(1))
        .staticField("HOOK_NOT_EXPORTED", "I", tjvm::I(0))
        .staticField("LOAD_FAILED", "I", tjvm::I(-1))
        .staticField("HOOK_FAILED", "I", tjvm::I(-2))
        .field("errorCode", "I")
        .define();
    tjvm::ClassDef(kSharedFile).define();
    tjvm::ClassDef(kWts).define();
}

jobject newObject(const char* cls)
{
    declareClasses();
    return tjvm::newObject(cls, "()V");
}

tjvm::Library& library(const char* file)
{
    static tjvm::Library lib(file);
    return lib;
}

Call call(jobject self, const char* method, const char* sig, const std::vector<tjvm::Arg>& args)
{
    Call c;
    c.out = tst::captureStdout([&] { c.result = library().callArgs(nullptr, self, method, sig, args); });
    return c;
}

std::string apartment()
{
    // Asked by joining the multithreaded apartment and leaving it again at once.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (hr == RPC_E_CHANGED_MODE) return "sta";
    if (FAILED(hr)) return "unknown";
    CoUninitialize();
    return hr == S_OK ? "none" : "mta";
}

std::string stringField(jobject obj, const char* field)
{
    jobject value = tjvm::get(obj, field).l;
    return value ? tjvm::utf8(value) : "<null>";
}

} // namespace stest
