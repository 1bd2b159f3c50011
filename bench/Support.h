// What the cases share: the libraries in the test JVM, receivers, a registry key and a folder of
// the run's own, and the COM server with calls of the bridge's natives.
#pragma once
#include "testjvm.h"

#include <windows.h>

#include <initializer_list>
#include <string>

namespace bench {

tjvm::Library& agent();    // hvx6283e.dll
tjvm::Library& bridge();   // veltaro.dll; this thread joins the multithreaded apartment

// An object of a class of the class path to call its instance natives on (no constructor runs).
jobject receiver(const char* cls);

// HKEY_CURRENT_USER\Software\CorvaneBench\<name>_<pid>, made empty and held open; removed with
// everything below it when the object goes.
class BenchKey {
public:
    explicit BenchKey(const std::string& name);
    ~BenchKey();
    BenchKey(const BenchKey&) = delete;
    BenchKey& operator=(const BenchKey&) = delete;
    HKEY get() const { return key_; }
    jint handle() const;   // as Java holds it
private:
    std::string path_;
    HKEY key_ = nullptr;
};

// %TEMP%\corvane-bench-<pid>\<name>\ made empty; removed with its files when the object goes.
class BenchFolder {
public:
    explicit BenchFolder(const std::string& name);
    ~BenchFolder();
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    const std::string& path() const { return path_; }   // with a trailing backslash
private:
    std::string path_;
};

// The COM server (bench/server): registered for the run on first use.
void useServer();
void unregisterServer();
void setShape(long rows, long cols);

// The bridge's natives, as Java calls them, on a Dispatch object.
jobject dispatchReceiver();
int createObject(const char* progId);
void releaseObject(int pointer);
void invoke(jobject self, int pointer, jobjectArray args, int dispid, int flags, jobject result);

constexpr const char* kJvariant = "com/ozmir/veltaro/Jvariant";
jobject jvariant(long long vt);                    // value fields zero
jobject jvariantObject(long long vt, jobject value);
jobjectArray jvariants(std::initializer_list<jobject> values);
long long vtOf(jobject jv);
jobject objectVal(jobject jv);
int intVal(jobject jv);
double doubleVal(jobject jv);
// A pending exception is a wrong result.
void expectNoException(const char* what);

} // namespace bench
