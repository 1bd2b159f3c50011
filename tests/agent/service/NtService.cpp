/*
 * Runs one native method of NTServiceObject at a time and returns its result together with the
 * printed bytes and the output position at each fflush. The four wrappers go through callNative,
 * which hooks the library's fflush and points g_flushes at the Call being filled. flushProblems
 * later compares those positions with the line ends. That shared pointer allows only one call at a
 * time. The refuse functions are replacements for Windows imports that set an error and do nothing
 * else.
 */
#include "NtService.h"

#include <io.h>
#include <cstdio>

#include "capture.h"
#include "intercept.h"

namespace svc {

const char* const SERVICE_CLASS = "com/corvane/hvx6283e/win32/NTServiceObject";

tjvm::Library& library()
{
    // Constructed on the first call and shared from then on, so a hook put on library().module()
    // acts on the same module that callNative uses.
    static tjvm::Library lib("hvx6283e.dll");
    return lib;
}

jobject newServiceObject()
{
    return tjvm::newObject(SERVICE_CLASS, "()V");
}

namespace {

// Null outside callNative, in which case recordFflush only forwards.
std::vector<long>* g_flushes = nullptr;

// The test program's stdout is unbuffered, so the position of the capture file is what the
// library has printed so far.
int __cdecl recordFflush(FILE* stream)
{
    if (g_flushes && stream == stdout) g_flushes->push_back(_lseek(1, 0, SEEK_CUR));
    return std::fflush(stream);
}

Call callNative(jobject obj, const char* method, const char* sig, const char* name)
{
    Call c{};
    tjvm::Arg arg = name ? tjvm::Arg(std::string(name)) : tjvm::Arg(nullptr);
    tst::ImportHook flush(library().module(), "msvcrt.dll", "fflush", reinterpret_cast<void*>(recordFflush));
    // Set just around the captured call, because it points into the local c.
    g_flushes = &c.flushes;
    c.out = tst::captureStdout([&] { c.result = library().callArgs(nullptr, obj, method, sig, {arg}); });
    g_flushes = nullptr;
    return c;
}

} // namespace

// Compares two lists of offsets as text. With out "a\nbc\n" the ends are "2 5 ", which flushes {2,
// 5} match; exceptFirst leaves only "5 ".
std::string flushProblems(const Call& call, bool exceptFirst)
{
    std::string ends, flushes;
    bool first = true;
    for (size_t i = 0; i < call.out.size(); ++i) {
        if (call.out[i] != '\n') continue;
        if (!(first && exceptFirst)) ends += std::to_string(i + 1) + " ";
        first = false;
    }
    for (long at : call.flushes) flushes += std::to_string(at) + " ";
    return ends == flushes ? std::string() : "lines end at " + ends + "but fflush came at " + flushes;
}

Call createService(jobject obj, const char* name) { return callNative(obj, "createService", "(Ljava/lang/String;)Z", name); }
Call deleteService(jobject obj, const char* name) { return callNative(obj, "deleteService", "(Ljava/lang/String;)Z", name); }
Call queryService(jobject obj, const char* name) { return callNative(obj, "queryService", "(Ljava/lang/String;)Z", name); }
Call serviceExists(jobject obj, const char* name) { return callNative(obj, "serviceExists", "(Ljava/lang/String;)I", name); }

std::vector<jbyte> dependencies(jobject obj)
{
    // A null field and an empty array both come back as an empty vector.
    jobject array = tjvm::get(obj, "dependencies").l;
    return array ? tjvm::elements<jbyte>(array) : std::vector<jbyte>{};
}

void setDependencies(jobject obj, const std::string& bytes)
{
    tjvm::set(obj, "dependencies", tjvm::Arg(static_cast<jobject>(tjvm::newByteArray(bytes))));
}

} // namespace svc

namespace svc {
BOOL WINAPI refuseDeleteService(SC_HANDLE) { SetLastError(ERROR_ACCESS_DENIED); return FALSE; }
SC_HANDLE WINAPI refuseOpenServiceA(SC_HANDLE, LPCSTR, DWORD) { SetLastError(ERROR_ACCESS_DENIED); return nullptr; }
SC_HANDLE WINAPI refuseOpenSCManagerA(LPCSTR, LPCSTR, DWORD) { SetLastError(ERROR_ACCESS_DENIED); return nullptr; }
int WINAPI refuseWideCharToMultiByte(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL)
{
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
}
// Writes neither config nor needed, and error 5 differs from the insufficient-buffer answer a size
// request normally gets.
BOOL WINAPI refuseQueryServiceConfigA(SC_HANDLE, LPQUERY_SERVICE_CONFIGA, DWORD, LPDWORD)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
} // namespace svc
