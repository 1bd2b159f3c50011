/*
 * Gives the benchmark cases their shared fixtures: the two native libraries, a registry key, a
 * folder, the COM server and helpers for Jvariant objects. Libraries and server are set up on
 * first use and kept for later calls. A COM case gets its object from createObject, which
 * registers the server and goes through the bridge, calls it with invoke, and gives it back with
 * releaseObject. Setup failures surface as Wrong through expect.
 */
#include "Support.h"

#include "Bench.h"
#include "server/benchserver.h"
#include "tempdir.h"
#include "win32/OptionalFunction.h"

namespace bench {

tjvm::Library& agent()
{
    static tjvm::Library lib("hvx6283e.dll");
    return lib;
}

tjvm::Library& bridge()
{
    // Allocated and not deleted, so no Library destructor runs for it at exit. DoOleInitialize
    // runs once, on the thread that calls bridge() first.
    static tjvm::Library* lib = [] {
        auto* l = new tjvm::Library("veltaro.dll");
        l->callStatic("com/ozmir/veltaro/OleEnvironment", "DoOleInitialize", "()V");
        return l;
    }();
    return *lib;
}

jobject receiver(const char* cls) { return tjvm::allocObject(cls); }

BenchKey::BenchKey(const std::string& name)
    : path_("Software\\CorvaneBench\\" + name + "_" + std::to_string(GetCurrentProcessId()))
{
    // Clears what an earlier process with the same id may have left behind.
    RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
    RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    expect(key_ != nullptr, "cannot make HKCU\\" + path_);
}

BenchKey::~BenchKey()
{
    // The handle is closed before the tree that it refers to is deleted.
    if (key_) RegCloseKey(key_);
    RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
}

// Cut to 32 bits, the width of a Java int.
jint BenchKey::handle() const { return static_cast<jint>(reinterpret_cast<ULONG_PTR>(key_)); }

BenchFolder::BenchFolder(const std::string& name)
    : path_(tst::tempFolderA() + "corvane-bench-" + std::to_string(GetCurrentProcessId()) + "\\" + name + "\\")
{
    // The parent is shared by the run's folders, so it may exist already; the result is ignored
    // and freshFolder decides.
    CreateDirectoryA((tst::tempFolderA() + "corvane-bench-" + std::to_string(GetCurrentProcessId())).c_str(), nullptr);
    expect(tst::freshFolder(path_), "cannot make " + path_);
}

BenchFolder::~BenchFolder()
{
    tst::removeTree(path_);
    // Removes only an empty folder, so the parent stays while another BenchFolder is still in it.
    RemoveDirectoryA((tst::tempFolderA() + "corvane-bench-" + std::to_string(GetCurrentProcessId())).c_str());
}

namespace {

HMODULE serverModule()
{
    static HMODULE m = LoadLibraryA("benchserver.dll");
    return m;
}

} // namespace

void useServer()
{
    // Tried once; a failure is remembered and makes each later call throw too.
    static bool registered = [] {
        auto reg = sys::procAddress<HRESULT(WINAPI*)()>(serverModule(), "DllRegisterServer");
        return reg && SUCCEEDED(reg());
    }();
    expect(registered, "benchserver.dll cannot be registered");
}

// Comes after the last use of the server, because useServer does not register it a second time.
void unregisterServer()
{
    if (auto unreg = sys::procAddress<HRESULT(WINAPI*)()>(serverModule(), "DllUnregisterServer")) unreg();
}

void setShape(long rows, long cols)
{
    auto set = sys::procAddress<BenchSetShapeFn>(serverModule(), "BenchSetShape");
    expect(set != nullptr, "benchserver.dll has no BenchSetShape");
    set(rows, cols);
}

namespace {

const char* const kInvokeSig = "(I[Lcom/ozmir/veltaro/Jvariant;IILcom/ozmir/veltaro/Jvariant;)V";

} // namespace

jobject dispatchReceiver()
{
    // Loads the library and initialises OLE before the object is made.
    bridge();
    return tjvm::newObject("com/ozmir/veltaro/Dispatch", "(I)V", tjvm::I(0));
}

void expectNoException(const char* what)
{
    // Takes the exception before testing it, so it is no longer pending when Wrong is thrown.
    tjvm::Thrown t = tjvm::takeException();
    expect(!t, std::string(what) + " threw " + t.className + ": " + t.message);
}

// Returns the interface pointer as a Java int; the caller owes it a releaseObject.
int createObject(const char* progId)
{
    useServer();
    int p = bridge().call(dispatchReceiver(), "CreateObjectVLT", "(Ljava/lang/String;)I", progId).i;
    expectNoException("CreateObjectVLT");
    expect(p != 0, std::string("no ") + progId);
    return p;
}

void releaseObject(int pointer)
{
    bridge().call(dispatchReceiver(), "ReleaseObject", "(I)I", tjvm::I(pointer));
}

void invoke(jobject self, int pointer, jobjectArray args, int dispid, int flags, jobject result)
{
    bridge().call(self, "IDispatch_Invoke", kInvokeSig, tjvm::I(pointer), tjvm::L(args), tjvm::I(dispid),
                  tjvm::I(flags), tjvm::L(result));
}

jobject jvariant(long long vt)
{
    jobject v = tjvm::allocObject(kJvariant);
    tjvm::set(v, "vt", tjvm::J(vt));
    return v;
}

jobject jvariantObject(long long vt, jobject value)
{
    jobject v = jvariant(vt);
    tjvm::set(v, "ObjectVal", tjvm::L(value));
    return v;
}

jobjectArray jvariants(std::initializer_list<jobject> values)
{
    return tjvm::newObjectArray(kJvariant, std::vector<jobject>(values));
}

long long vtOf(jobject jv) { return tjvm::get(jv, "vt").j; }
jobject objectVal(jobject jv) { return tjvm::get(jv, "ObjectVal").l; }
int intVal(jobject jv) { return tjvm::get(jv, "intVal").i; }
double doubleVal(jobject jv) { return tjvm::get(jv, "doubleVal").d; }

} // namespace bench
