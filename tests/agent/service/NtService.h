// Calls into hvx6283e's NTServiceObject natives the way the JVM does, capturing what they print.
#pragma once
#include <jni.h>
#include <string>
#include <vector>

#include "testjvm.h"

namespace svc {

extern const char* const SERVICE_CLASS;   // com/corvane/hvx6283e/win32/NTServiceObject

tjvm::Library& library();
// A new NTServiceObject (fields as Java initialises them: null, 0, false).
jobject newServiceObject();

struct Call {
    jvalue result;
    std::string out;             // the exact bytes printed
    std::vector<long> flushes;   // how much of `out` had been printed at each fflush(stdout)
};
// "" when an fflush(stdout) followed each printed line (but the first when `exceptFirst`) and
// came nowhere else; otherwise both lists of positions.
std::string flushProblems(const Call& call, bool exceptFirst = false);
// `name` null passes a null Java string.
Call createService(jobject obj, const char* name);
Call deleteService(jobject obj, const char* name);
Call queryService(jobject obj, const char* name);
Call serviceExists(jobject obj, const char* name);

// The dependencies field as bytes.
std::vector<jbyte> dependencies(jobject obj);
// Sets the dependencies field to these bytes.
void setDependencies(jobject obj, const std::string& bytes);

} // namespace svc

namespace svc {
// Stand-ins for calls that Wine's service manager never refuses: they fail with
// ERROR_ACCESS_DENIED. Install them with tst::ImportHook on library().module().
BOOL WINAPI refuseDeleteService(SC_HANDLE service);
SC_HANDLE WINAPI refuseOpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);
SC_HANDLE WINAPI refuseOpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
// Fails every conversion with ERROR_NO_UNICODE_TRANSLATION (1113).
int WINAPI refuseWideCharToMultiByte(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL);
BOOL WINAPI refuseQueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config, DWORD size, LPDWORD needed);
} // namespace svc
