// ComException without its constructors: nothing is thrown in its place, and the JVM's own
// error of the failed look-up stays pending for Java to see, whichever form a failure takes.
// Calls go straight to the library here: the shared helpers would load the class the usual way.
#include "bridge.h"

#include "check.h"

#include <functional>

using namespace bt;

namespace {

constexpr const char* kInvokeSig = "(I[Lcom/ozmir/veltaro/Jvariant;IILcom/ozmir/veltaro/Jvariant;)V";

tjvm::Library& lib()
{
    static tjvm::Library* l = [] {
        tjvm::loadClassWithout(kComException, {"<init>"});
        return new tjvm::Library("veltaro.dll");
    }();
    return *l;
}

jobject receiver() { return tjvm::newObject(kDispatch, "(I)V", tjvm::I(0)); }

jobject text(const char* utf8)
{
    jobject v = tjvm::newObject(kJvariant, "()V");
    tjvm::set(v, "vt", tjvm::J(VT_BSTR));
    tjvm::set(v, "ObjectVal", tjvm::L(tjvm::str(utf8)));
    return v;
}

} // namespace

TEST(a_failure_without_its_constructor_leaves_the_lookup_error)
{
    lib().callStatic(kOleEnvironment, "DoOleInitialize", "()V");
    CHECK(!tjvm::exceptionPending());
    registerFixture();
    int probe = lib().call(receiver(), "CreateObjectVLT", "(Ljava/lang/String;)I", "VltFixture.Probe").i;
    REQUIRE(probe != 0);
    int raise = lib().call(receiver(), "IDispatch_GetIDsOfNames", "(ILjava/lang/String;)I", tjvm::I(probe), "Raise").i;
    struct Row {
        const char* what;
        std::function<void()> call;
    };
    const Row rows[] = {
        {"the code alone", [] { lib().call(receiver(), "CreateObjectVLT", "(Ljava/lang/String;)I", "No.Such.ProgId"); }},
        {"a native message", [=] {
             lib().call(receiver(), "IDispatch_Invoke", kInvokeSig, tjvm::I(probe),
                        tjvm::L(tjvm::newObjectArray(kJvariant, {text("FAIL:80004005")})), tjvm::I(raise),
                        tjvm::I(DISPATCH_METHOD), nullptr);
         }},
        {"a server's message", [=] {
             lib().call(receiver(), "IDispatch_Invoke", kInvokeSig, tjvm::I(probe),
                        tjvm::L(tjvm::newObjectArray(kJvariant, {text("DESC")})), tjvm::I(raise),
                        tjvm::I(DISPATCH_METHOD), nullptr);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        r.call();
        tjvm::Thrown t = tjvm::takeException();
        REQUIRE(t);
        CHECK_EQ(t.className, std::string("java/lang/NoSuchMethodError"));
    }
    CHECK_EQ(lib().call(receiver(), "ReleaseObject", "(I)I", tjvm::I(probe)).i, 0);
}
