// AssemblyProps missing or incomplete: null, with the JVM's error pending and lastHRESULTCode as
// it was. The class is declared step by step (a class cannot lose members), so these cases run
// in their order, in a program of their own.
#include <windows.h>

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

tjvm::ClassDef withFields(bool revision)
{
    tjvm::ClassDef c(kPropsClass);
    c.field("publicKeyBlob", "[B").field("name", "Ljava/lang/String;").field("locale", "Ljava/lang/String;")
        .field("hashAlgorithm", "J").field("major", "S").field("minor", "S").field("build", "S");
    if (revision) c.field("revision", "S");
    return c;
}

} // namespace

TEST(no_assembly_props_class)
{
    queryFailsWith("java/lang/NoClassDefFoundError");
}

TEST(no_constructor_without_arguments)
{
    REQUIRE(withFields(false).constructor("(I)V").define() != nullptr);
    queryFailsWith("java/lang/NoSuchMethodError");
}

TEST(a_field_missing)
{
    REQUIRE(tjvm::ClassDef(kPropsClass).constructor("()V").extend() != nullptr);
    queryFailsWith("java/lang/NoSuchFieldError");
}

// With the last field the same call succeeds: the nulls above came from the class alone.
TEST(the_complete_class)
{
    REQUIRE(tjvm::ClassDef(kPropsClass).field("revision", "S").extend() != nullptr);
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
