// PermissionsWinNT.InitializeNative: advapi32 loaded from the system directory and its eleven
// security functions bound in order, once per process. The binding is process-wide, so the
// failures run here, in a program of their own, before the one binding that succeeds.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "FilesTest.h"
#include "Permissions.h"
#include "check.h"
#include "intercept.h"
#include "tempdir.h"
#include "win32/OptionalFunction.h"

namespace {

const char* const kFunctions[] = {
    "GetNamedSecurityInfoA", "SetNamedSecurityInfoA", "LookupAccountSidA", "LookupAccountNameA",
    "BuildExplicitAccessWithNameA", "SetEntriesInAclA", "GetAce", "GetFileSecurityA",
    "GetSecurityDescriptorDacl", "GetSecurityDescriptorOwner", "GetSecurityDescriptorGroup",
};

std::string systemAdvapi()
{
    char dir[MAX_PATH];
    UINT n = GetSystemDirectoryA(dir, MAX_PATH);
    return std::string(dir, n) + "\\advapi32.dll";
}

// A PermissionsWinNT without the forwarders of the other programs.
jobject newObject()
{
    ptest::declareClass();
    return tjvm::newObject(ptest::kClass, "()V");
}

jboolean initialize(jobject self)
{
    return ptest::library().call(self, "InitializeNative", "()Z").z;
}

std::vector<HMODULE> g_freed;
BOOL WINAPI recordFreeLibrary(HMODULE module)
{
    g_freed.push_back(module);
    return FreeLibrary(module);
}

// Stand-ins for all eleven look-ups: the real functions, but `missing` is not found.
std::vector<std::unique_ptr<tst::ProcStandIn>> lookUps(HMODULE library, const char* missing)
{
    std::vector<std::unique_ptr<tst::ProcStandIn>> out;
    for (const char* name : kFunctions) {
        void* fn = missing && std::string(name) == missing ? nullptr : sys::optionalFunction<void*>("advapi32.dll", name);
        out.push_back(std::make_unique<tst::ProcStandIn>(library, name, fn));
    }
    return out;
}

} // namespace

// Without the DLL nothing is bound, and the natives that need it fail without calling anything.
TEST(advapi32_that_does_not_load)
{
    jobject self = newObject();
    HMODULE m = ptest::library().module();
    REQUIRE(m);
    tst::LibraryStandIn noAdvapi(m, "advapi32.dll", nullptr);
    CHECK_EQ(initialize(self), JNI_FALSE);
    // By its full path in the system directory, never by a bare name.
    std::vector<std::string> asked = noAdvapi.requested();
    REQUIRE_EQ(asked.size(), 1u);
    CHECK_EQ(asked[0], systemAdvapi());

    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    tjvm::set(self, "numberTrustee", 1);
    tjvm::set(self, "owner", "Administrators");
    tjvm::set(self, "group", "Administrators");
    tjvm::set(self, "trustee", tjvm::L(tjvm::newStringArray({"Everyone"})));
    tjvm::set(self, "mask", tjvm::L(tjvm::newLongArray({GENERIC_READ})));
    tjvm::set(self, "mode", tjvm::L(tjvm::newByteArray(std::vector<jbyte>{SET_ACCESS})));
    tjvm::set(self, "inherit", tjvm::L(tjvm::newLongArray({0})));
    auto& lib = ptest::library();
    CHECK_EQ(lib.call(self, "getNumberOfTrusteeNative", "(Ljava/lang/String;)I", file).i, 0);
    CHECK_EQ(lib.call(self, "getFilePermissionsNative", "(Ljava/lang/String;)Z", file).z, JNI_FALSE);
    CHECK_EQ(lib.call(self, "setFilePermissionsNative", "(Ljava/lang/String;)Z", file).z, JNI_FALSE);
    CHECK_EQ(tjvm::get(self, "numberTrustee").i, 1);
    // The volume test needs none of them.
    CHECK_EQ(lib.call(self, "ntFileSystemNative", "(Ljava/lang/String;)Z", "C:\\").z, JNI_TRUE);
}

// The functions are looked up in order; the first one missing ends the binding, the library
// is given back, and a later call starts again from the first.
TEST(a_missing_function_ends_the_binding)
{
    jobject self = newObject();
    HMODULE m = ptest::library().module();
    tst::ImportHook freeHook(m, "kernel32.dll", "FreeLibrary", reinterpret_cast<void*>(recordFreeLibrary));
    REQUIRE(freeHook.active());
    const size_t count = sizeof kFunctions / sizeof kFunctions[0];
    for (size_t missing = 0; missing < count; ++missing) {
        SCOPED_INFO(kFunctions[missing]);
        auto standIns = lookUps(m, kFunctions[missing]);
        g_freed.clear();
        CHECK_EQ(initialize(self), JNI_FALSE);
        for (size_t j = 0; j < count; ++j) CHECK_EQ(standIns[j]->lookups(), j <= missing ? 1 : 0);
        REQUIRE_EQ(g_freed.size(), 1u);
        CHECK(g_freed[0] == GetModuleHandleA("advapi32.dll"));
    }
}

// Bound once: a second call neither loads nor looks anything up again.
TEST(binding_succeeds_once)
{
    jobject self = newObject();
    HMODULE m = ptest::library().module();
    // The reference taken here is the one the library keeps.
    HMODULE advapi = LoadLibraryA(systemAdvapi().c_str());
    REQUIRE(advapi);
    tst::LibraryStandIn load(m, "advapi32.dll", advapi);
    auto standIns = lookUps(m, nullptr);
    CHECK_EQ(initialize(self), JNI_TRUE);
    CHECK_EQ(initialize(self), JNI_TRUE);
    CHECK_EQ(load.requested().size(), 1u);
    for (const auto& s : standIns) CHECK_EQ(s->lookups(), 1);

    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    ptest::FileSecurity own = ptest::fileSecurity(file);
    REQUIRE(own.read);
    CHECK_EQ(ptest::library().call(self, "getNumberOfTrusteeNative", "(Ljava/lang/String;)I", file).i,
             static_cast<jint>(own.dacl.size()));
}
