/*
 * Creates Java objects, calls their natives through one shared library and returns each result
 * with the text printed. Calls load the default file unless a test has asked for another through
 * library first.
 */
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

// The contract classes come from their class files: nothing to declare.
void declareClasses() {}

jobject newObject(const char* cls)
{
    declareClasses();
    return tjvm::newObject(cls, "()V");
}

tjvm::Library& library(const char* file)
{
    // Built on the first call only; a file named in a later call is ignored.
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
    // S_OK means this call initialised COM, so there was no apartment before. S_FALSE means the
    // thread was already in the multithreaded one. Both add a reference, which CoUninitialize has
    // just released.
    return hr == S_OK ? "none" : "mta";
}

std::string stringField(jobject obj, const char* field)
{
    jobject value = tjvm::get(obj, field).l;
    return value ? tjvm::utf8(value) : "<null>";
}

} // namespace stest
