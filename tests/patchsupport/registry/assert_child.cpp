// Helper program of patchsupport.registry_asserts: loads the patch library under the test JVM
// and calls a registry export with the class table that the case name describes. Each
// assert_* case must end the program through the library's failed assertion; the parent
// checks the exit code and the report on standard error. The key to read comes from
// REG_ASSERT_KEY (made and removed by the parent).
#include <windows.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "testjvm.h"

namespace {

const char kClass[] = "com/corvane/tools/registry/RegistryControlWin32";

tjvm::Library& lib()
{
    static tjvm::Library l("Ostrela.dll");
    return l;
}

// Test-only result classes; com.corvane.str.Str and the registry class come from the class path.
void declareClasses()
{
    tjvm::ClassDef("com/corvane/test/RegDword").field("value", "I").define();
    tjvm::ClassDef("com/corvane/test/RegString").field("value", "Lcom/corvane/str/Str;").define();
    tjvm::ClassDef("com/corvane/test/RegBytes").field("value", "[B").define();
    tjvm::ClassDef("com/corvane/test/RegKeyInfo").field("numSubkeys", "I").field("maxSubkeyLen", "I")
        .field("numValues", "I").field("maxValueNameLen", "I").field("maxValueDataLen", "I").define();
    tjvm::ClassDef("com/corvane/test/NoValue").field("other", "I").define();
    tjvm::ClassDef("com/corvane/test/PartInfo").field("numSubkeys", "I").field("maxSubkeyLen", "I")
        .field("numValues", "I").field("maxValueNameLen", "I").define();
    tjvm::ClassDef("com/corvane/test/NoCtor").define();
}

jobjectArray table(const std::vector<std::pair<int, const char*>>& replace = {})
{
    declareClasses();
    const char* names[] = {
        "com/corvane/test/RegDword", "com/corvane/test/RegString", "com/corvane/test/RegString",
        "com/corvane/test/RegBytes", "com/corvane/test/RegBytes", "com/corvane/test/RegBytes",
        "com/corvane/test/RegKeyInfo", "com/corvane/str/Str",
    };
    std::vector<jobject> slots;
    for (int i = 0; i < 8; ++i) {
        const char* name = names[i];
        for (const auto& r : replace)
            if (r.first == i) name = r.second;
        slots.push_back(name ? tjvm::findClass(name) : nullptr);
    }
    return tjvm::newObjectArray("java/lang/Class", slots);
}

struct Key {
    HKEY key = nullptr;
    Key()
    {
        const char* path = std::getenv("REG_ASSERT_KEY");
        REQUIRE(path != nullptr);
        REQUIRE_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key), 0L);
    }
    ~Key() { RegCloseKey(key); }
    jint handle() const { return static_cast<jint>(reinterpret_cast<ULONG_PTR>(key)); }
};

jobject info(jobjectArray t)
{
    Key k;
    jobject self = tjvm::allocObject(kClass);
    return lib().call(self, "getRegistryInfoNative", "(I[Ljava/lang/Class;)Ljava/lang/Object;", k.handle(), tjvm::L(t)).l;
}

jobject value(const char* name, jobjectArray t)
{
    Key k;
    jobject self = tjvm::allocObject(kClass);
    return lib().call(self, "getRegistryValueNative", "(ILjava/lang/String;[Ljava/lang/Class;)Ljava/lang/Object;",
                      k.handle(), name, tjvm::L(t)).l;
}

} // namespace

TEST(assert_info_slot6_null) { info(table({{6, nullptr}})); }
TEST(assert_info_table_null) { declareClasses(); info(nullptr); }
TEST(assert_info_field_missing) { info(table({{6, "com/corvane/test/PartInfo"}})); }
TEST(assert_value_slot0_null) { value("dword", table({{0, nullptr}})); }
TEST(assert_value_field_missing) { value("dword", table({{0, "com/corvane/test/NoValue"}})); }
TEST(assert_value_slot7_null) { value("sz", table({{7, nullptr}})); }
TEST(assert_value_ctor_missing) { value("sz", table({{7, "com/corvane/test/NoCtor"}})); }

// The same calls with a complete table pass every check.
TEST(complete_table_passes)
{
    jobject i = info(table());
    REQUIRE(i != nullptr);
    CHECK_EQ(tjvm::get(i, "numValues").i, 2);
    jobject d = value("dword", table());
    REQUIRE(d != nullptr);
    CHECK_EQ(tjvm::get(d, "value").i, 7);
    jobject s = value("sz", table());
    REQUIRE(s != nullptr);
    CHECK_EQ(tjvm::getString(tjvm::get(s, "value").l, "text"), std::string("abc"));
}
