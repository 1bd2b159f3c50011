// A library loaded where Jvariant (or one of its fields) is missing: it loads, and calls that
// would need the missing identifiers fail cleanly. Built twice: without the class, and with
// a class that lacks byteVal (ONLOAD_MISSING_FIELD). Calls go straight to the library here:
// the shared helpers would load it the usual way first.
#include "bridge.h"

#include "check.h"

using namespace bt;

namespace {

constexpr const char* kInvokeSig = "(I[Lcom/ozmir/veltaro/Jvariant;IILcom/ozmir/veltaro/Jvariant;)V";

tjvm::Library& lib()
{
    static tjvm::Library* l = [] {
#ifdef ONLOAD_MISSING_FIELD
        tjvm::loadClassWithout(kJvariant, {"byteVal"});
#else
        tjvm::hideClass(kJvariant);
#endif
        auto* made = new tjvm::Library("veltaro.dll");
        made->callStatic(kOleEnvironment, "DoOleInitialize", "()V");
        return made;
    }();
    return *l;
}

jobject receiver() { return tjvm::newObject(kDispatch, "(I)V", tjvm::I(0)); }

} // namespace

TEST(the_library_loads_anyway)
{
    CHECK(lib().loaded());
    CHECK_EQ(lib().onLoadVersion(), static_cast<jint>(JNI_VERSION_1_2));
    CHECK(!tjvm::exceptionPending());   // the failed look-up's exception was cleared
#ifdef ONLOAD_MISSING_FIELD
    // No identifiers kept, so no class kept either.
    CHECK_EQ(tjvm::globalRefsTo(tjvm::findClass(kJvariant)), 0);
#endif
}

TEST(calls_needing_jvariant_fail_cleanly)
{
    lib();
#ifndef ONLOAD_MISSING_FIELD
    // The class exists by now, but the library never resolved its fields.
    tjvm::unhideClass(kJvariant);
#endif
    registerFixture();
    int probe = lib().call(receiver(), "CreateObjectVLT", "(Ljava/lang/String;)I", "VltFixture.Probe").i;
    REQUIRE(probe != 0);
    int id = lib().call(receiver(), "IDispatch_GetIDsOfNames", "(ILjava/lang/String;)I", tjvm::I(probe), "Report").i;
    CHECK_EQ(id, 1);
    jobjectArray a = tjvm::newObjectArray(kJvariant, {tjvm::allocObject(kJvariant)});
    lib().call(receiver(), "IDispatch_Invoke", kInvokeSig, tjvm::I(probe), tjvm::L(a), tjvm::I(id), tjvm::I(1), nullptr);
    ComError e = takeComError();
    CHECK_EQ(hex(e.hr), hex(E_FAIL));
    CHECK_EQ(e.message, std::string("Bad return code from JVariant2OleVariant()."));
    lib().call(receiver(), "IDispatch_Invoke", kInvokeSig, tjvm::I(probe), nullptr, tjvm::I(id), tjvm::I(1),
               tjvm::L(tjvm::allocObject(kJvariant)));
    e = takeComError();
    CHECK_EQ(hex(e.hr), hex(E_FAIL));
    CHECK_EQ(e.message, std::string("Bad return code from ConvertOleReturnValue()."));
    // Without arguments or result holder, nothing needs the fields.
    lib().call(receiver(), "IDispatch_Invoke", kInvokeSig, tjvm::I(probe), nullptr, tjvm::I(id), tjvm::I(1), nullptr);
    CHECK(!tjvm::exceptionPending());
    CHECK_EQ(lib().call(receiver(), "ReleaseObject", "(I)I", tjvm::I(probe)).i, 0);
}
