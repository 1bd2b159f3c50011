// Rows of NTServiceObject: creating, deleting and querying services, each case with a service
// name of its own (the fixture service program of the service tests).
#include "../Sweep.h"

#include "check.h"
#include "ServiceSupport.h"

namespace {

using namespace rel;

// Checks the native service calls against the real service manager, using one service name per
// case. A Java object supplies the settings for createService, while the rows that delete, query
// or look for a service first make one directly through the Windows API, so they do not depend on
// createService working. The outcome is read back from the service manager where a service should
// appear or vanish, and from the returned number for serviceExists. The family at the end joins
// the four calls into one life of a service: made, queried, found, deleted.
const char kClass[] = "com/corvane/hvx6283e/win32/NTServiceObject";

// An own-process service object as Java fills it before createService.
jobject serviceObject()
{
    // Only the fields a plain service needs are filled; dependencies, account, passwd and group
    // stay as the constructor leaves them, and single cases set them. The service name is not
    // among the fields because it is passed as the argument.
    jobject o = tjvm::newObject(kClass, "()V");
    tjvm::set(o, "dispName", "Sweep service");
    tjvm::set(o, "type", tjvm::I(SERVICE_WIN32_OWN_PROCESS));
    tjvm::set(o, "start", tjvm::I(SERVICE_DEMAND_START));
    tjvm::set(o, "errorControl", tjvm::I(SERVICE_ERROR_NORMAL));
    tjvm::set(o, "path", svc::fixtureCommand());
    return o;
}

// The case's service, made by the test itself (the case removes it at its end).
std::string existingService(Case& c)
{
    // The checks ask c.service() again after the call, so it has to give the same name throughout
    // one case.
    std::string name = c.service();
    svc::Scm scm;
    SC_HANDLE s = CreateServiceA(scm.get(), name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, svc::fixtureCommand().c_str(), nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
    REQUIRE(s != nullptr);
    // The handle must be closed before the call under test: Windows keeps a deleted service until
    // its last handle is closed, so an open one would make deleteService look as if it had failed.
    CloseServiceHandle(s);
    return name;
}

// These are the format strings before any values are filled in, so spaces and line ends have to
// match exactly. The list covers success and failure alike and is not a sequence that one run
// prints in full.
const std::vector<std::string> kCreateLines = {
    "CreateService\n", "CreateService name    =%s\n", "CreateService dispName=%s\n", "CreateService path    =%s\n",
    "CreateService type    =0x%x\n", "CreateService start   =0x%x\n", "CreateService error   =0x%x\n",
    "CreateService group   =%s\n", "CreateService account =%s\n", "CreateService deps    =%s\n",
    "CreateService OK!!\n", "CreateService %s failed: %d\n", "CreateService existing broken service deleted\n",
};
// The deleteKey lines belong here because they are printed on the same call, which is also why the
// deleteService row watches the registry as well as the services.
const std::vector<std::string> kDeleteLines = {
    "deleteService\n", "deleteService: trying to stop service\n", "deleteService: was able to stop service\n",
    "deleteService: wait loop over\n", "deleteService: deleting...\n", "deleteService: failed %d\n",
    "deleteKey: failed to open key, err=%d\n", "deleteKey: deleting key: %s\n", "deleteKey: failed to enum key %s, err=%d\n",
    "deleteKey: failed to delete key %s, err=%d\n",
};

// Names that the service manager takes: the code page's default character is a character of
// a name like any other.
Row& defaultCharacterNames(Row& r, Expect e)
{
    return r.when(0, Bad::LoneHigh, e).when(0, Bad::LoneLow, e).when(0, Bad::NotInCodePage, e);
}

} // namespace

REL_ROWS(service)
{
    // Each alsoSelf case changes one field of a valid object, so a failure can be put down to that
    // field. "RpcSs" is five bytes with no terminator, while Windows expects such a list to end in
    // two NULs, so success means they were added. An account of "LocalSystem", NUL and "x" has to
    // fail, because a C string would end at the NUL and name a different account from the one
    // given; a password with a NUL is passed on instead.
    Row& create = row(kAgent, kClass, "createService", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .watching(WatchServices | WatchRegistry)
        .on([](Case&) { return serviceObject(); })
        .prints(kCreateLines)
        .base([](Case& c) { return Args{c.service()}; })
        .succeedsWhen([](Case& c, const Result&) { return svc::exists(c.service()) ? "" : "no service was made"; })
        .alsoSelf("a null path field", [](Case&, jobject o) { tjvm::set(o, "path", tjvm::L(nullptr)); }, failure())
        .alsoSelf("a dependency list without its terminators",
                  [](Case&, jobject o) { tjvm::set(o, "dependencies", tjvm::L(tjvm::newByteArray(std::string("RpcSs")))); },
                  succeeds("the list gets its double NUL"))
        .alsoSelf("an account field with U+0000 in it",
                  [](Case&, jobject o) { tjvm::set(o, "account", tjvm::L(tjvm::str(u"LocalSystem" + std::u16string(1, u'\0') + u"x"))); },
                  failure())
        .alsoSelf("a password field with U+0000 in it (data: passed on)",
                  [](Case&, jobject o) { tjvm::set(o, "passwd", tjvm::L(tjvm::str(u"pw" + std::u16string(1, u'\0') + u"x"))); },
                  succeeds("the password goes to the service manager as it is"))
        .alsoSelf("a service type of 0", [](Case&, jobject o) { tjvm::set(o, "type", tjvm::I(0)); }, failure())
        .alsoSelf("a group field of 300 characters",
                  [](Case&, jobject o) { tjvm::set(o, "group", std::string(300, 'g')); }, succeeds("a load order group of any name"));
    // Added after the chain because the helper takes the finished row; index 0 is the service
    // name, the single argument.
    defaultCharacterNames(create, succeeds("a name with the default character is a name"));

    // The base has to create the service first, otherwise there would be nothing to delete and the
    // check that it is gone would prove nothing.
    row(kAgent, kClass, "deleteService", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .watching(WatchServices | WatchRegistry)
        .prints(kDeleteLines)
        .base([](Case& c) { return Args{existingService(c)}; })
        .succeedsWhen([](Case& c, const Result&) { return svc::exists(c.service()) ? "the service is still there" : ""; });

    // Works on a bare object instead of serviceObject(), so no setting is there before the query.
    // A configuration text that cannot be converted leaves a null and does not fail the call.
    row(kAgent, kClass, "queryService", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .watching(WatchServices)
        .on([](Case&) { return tjvm::newObject(kClass, "()V"); })
        .prints({"queryService\n", "queryServiceConfig error=%d\n"})
        .tolerates(kResultTexts, "a configuration text that cannot be converted is null")
        .base([](Case& c) { return Args{existingService(c)}; });

    // The answer has three values: 1 for a service that exists, 0 for none and 2 when it cannot be
    // told. With a bad name or a failing system call both 0 and 2 are accepted, but the baseline
    // has just made the service and must give exactly 1.
    row(kAgent, kClass, "serviceExists", "(Ljava/lang/String;)I")
        .roleList({Role::Name})
        .failsWith(0)
        // 2, "cannot be told", is what a failed manager, conversion or query gives.
        .givesUpToo([](const Result& r) { return r.i() == 2; })
        .watching(WatchServices)
        .prints({"serviceExists\n", "serviceExists: failed to query service, err=%d\n"})
        .base([](Case& c) { return Args{existingService(c)}; })
        .succeedsWhen([](Case&, const Result& r) { return r.i() == 1 ? "" : "not 1"; });

    // A service made, read and removed; the questions about a name no service has.
    family("services")
        .main("createService(")
        .main("queryService(")
        .main("serviceExists(")
        .main("deleteService(")
        .fewer(500, "each step makes a service and removes it, some 30 ms under Wine")
        .failing("serviceExists(", "arg 1 (name) 261 characters")
        .fewerFailures(500, "the step's baseline makes a service and removes it too");
}
