// AssemblyProps missing or incomplete: null, with the JVM's error pending and lastHRESULTCode as
// it was. The class file is real, so each shape is made before the class's first use, in a
// process of its own: TEST_SHAPE names it (the CMake file runs each).
#include <windows.h>

#include <cstdlib>
#include <string>

#include "DotNetTest.h"
#include "check.h"

using namespace dntest;

namespace {

const jint kUntouched = 0x7777;

// queryAssemblyMetaDataNative over a scripted identity: null, with `error` pending.
void queryFailsWith(const char* error)
{
    RuntimeFolder folder;
    DotNet dn(false);
    Runtime runtime(folder.path());
    ScriptedMetadata metadata;
    REQUIRE(dn.load());
    DotNet::setLastCode(kUntouched);
    CHECK(dn.metadata("C:\\packages\\Corvane.Sample.dll") == nullptr);
    tjvm::Thrown thrown = tjvm::takeException();
    CHECK(thrown);
    CHECK_EQ(thrown.className, std::string(error));
    CHECK_EQ(DotNet::lastCode(), kUntouched);
    CHECK_EQ(g_import.calls.props, 2);   // the metadata was read, then the class failed
    CHECK_EQ(g_import.refs, 0);
}

} // namespace

TEST(assembly_props_of_this_shape)
{
    const char* shape = std::getenv("TEST_SHAPE");
    REQUIRE(shape != nullptr);
    const std::string which = shape;
    if (which == "no-class") {
        tjvm::hideClass(kPropsClass);
        queryFailsWith("java/lang/NoClassDefFoundError");
    } else if (which == "no-constructor") {
        REQUIRE(tjvm::loadClassWithout(kPropsClass, {"<init>"}));
        queryFailsWith("java/lang/NoSuchMethodError");
    } else if (which == "field-missing") {
        REQUIRE(tjvm::loadClassWithout(kPropsClass, {"revision"}));
        queryFailsWith("java/lang/NoSuchFieldError");
    } else {
        // The complete class: the same call succeeds, so the nulls came from the class alone.
        REQUIRE_EQ(which, std::string("complete"));
        RuntimeFolder folder;
        DotNet dn(false);
        Runtime runtime(folder.path());
        ScriptedMetadata metadata;
        REQUIRE(dn.load());
        jobject props = dn.metadata("C:\\packages\\Corvane.Sample.dll");
        REQUIRE(props != nullptr);
        CHECK_EQ(tjvm::getString(props, "name"), std::string("Corvane.Sample"));
        CHECK_EQ(g_import.refs, 0);
    }
}
