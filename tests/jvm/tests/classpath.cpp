// Classes of the class path: their shapes come from the class files the build compiles from
// java/ and tests/java/, their straight-line code runs, and what the tests or natives do
// against that shape is checked.
#include "testjvm.h"

#include "check.h"

#include <functional>

namespace {

const char* kShapes = "com/corvane/testfixture/Shapes";
const char* kProbe = "com/corvane/testfixture/JvmProbe";
const char* kJvariant = "com/ozmir/veltaro/Jvariant";
const char* kComException = "com/ozmir/veltaro/ComException";

tjvm::Library& fixture()
{
    // The library is loaded on the first call and not at program start, and the tests that call
    // this share the one instance.
    static tjvm::Library lib("jvmfixture.dll");
    return lib;
}

} // namespace

TEST(fields_constants_and_kinds_come_from_the_class_file)
{
    JNIEnv* e = tjvm::env();
    jclass shapes = e->FindClass(kShapes);
    REQUIRE(shapes != nullptr);
    struct Row { const char* name; const char* sig; bool isStatic; };
    const Row present[] = {
        {"count", "I", false}, {"name", "Ljava/lang/String;", false}, {"small", "B", false},
        {"COUNT", "I", true}, {"BIG", "J", true}, {"NAME", "Ljava/lang/String;", true},
    };
    for (auto& r : present) {
        SCOPED_INFO(r.name);
        // Static and instance fields have separate look-ups in JNI, so the row's flag decides
        // which one has to find the field.
        CHECK((r.isStatic ? e->GetStaticFieldID(shapes, r.name, r.sig) : e->GetFieldID(shapes, r.name, r.sig)) != nullptr);
    }
    CHECK_EQ(tjvm::getStatic(kShapes, "COUNT").i, 3);
    // 2^40 does not fit in 32 bits, so a constant cut down to an int would be noticed here.
    CHECK_EQ(tjvm::getStatic(kShapes, "BIG").j, 1LL << 40);
    CHECK_EQ(tjvm::getStatic(kShapes, "RATIO").d, 0.5);
    CHECK_EQ(tjvm::getStatic(kShapes, "ON").z, static_cast<jboolean>(JNI_TRUE));
    CHECK_EQ(tjvm::getStatic(kShapes, "LETTER").c, static_cast<jchar>('x'));
    CHECK_EQ(tjvm::utf8(tjvm::getStatic(kShapes, "NAME").l), std::string("shapes"));
    CHECK_EQ(tjvm::getStatic(kJvariant, "VT_BYREF").i, 0x4000);
    CHECK(e->IsAssignableFrom(shapes, e->FindClass("java/lang/Runnable")));
    jclass exception = e->FindClass(kComException);
    CHECK(e->IsAssignableFrom(exception, e->FindClass("java/lang/RuntimeException")));
    // A JDK superclass the test JVM does not model loads as an empty boot class.
    jclass canvas = e->FindClass("com/corvane/testfixture/Shapes$OnCanvas");
    REQUIRE(canvas != nullptr);
    CHECK_EQ(tjvm::toString(e->GetSuperclass(canvas)), std::string("class java.awt.Canvas"));
    // The empty superclass must not cost the subclass its own members.
    CHECK(e->GetFieldID(canvas, "hwnd", "I") != nullptr);
}

TEST(straight_line_code_runs_as_compiled)
{
    jobject s = tjvm::newObject(kShapes, "(ILjava/lang/String;B)V", 7, "seven", tjvm::B(-2));
    CHECK_EQ(tjvm::get(s, "count").i, 7);
    CHECK_EQ(tjvm::getString(s, "name"), std::string("seven"));
    CHECK_EQ(tjvm::utf8(tjvm::callJava(s, "getName", "()Ljava/lang/String;").l), std::string("seven"));
    // The byte must come back with its sign, as -2 and not 254.
    CHECK_EQ(tjvm::callJava(s, "getSmall", "()B").b, static_cast<jbyte>(-2));
    tjvm::callJava(s, "run", "()V");
    // Constructors that chain to this(...) and super(...), as the bridge's exception does.
    jobject x = tjvm::newObject(kComException, "(ILjava/lang/String;)V", tjvm::I(5), "why");
    // The values given to the outer constructor must arrive in the right places: 5 in the object's
    // own state and "why" as the Throwable message that toString prints. No source file was
    // passed, so that getter returns null.
    CHECK_EQ(tjvm::callJava(x, "getHResult", "()I").i, 5);
    CHECK_EQ(tjvm::toString(x), std::string("com.ozmir.veltaro.ComException: why"));
    CHECK(tjvm::callJava(x, "getSourceFile", "()Ljava/lang/String;").l == nullptr);
    jobject v = tjvm::newObject(kJvariant, "(JLjava/lang/Object;)V", tjvm::J(8), tjvm::L(tjvm::str("b")));
    CHECK_EQ(tjvm::get(v, "vt").j, 8LL);
    CHECK_EQ(tjvm::utf8(tjvm::get(v, "ObjectVal").l), std::string("b"));
    CHECK_EQ(tjvm::toString(tjvm::newObject("com/corvane/str/Str", "(Ljava/lang/String;)V", "wrapped")), std::string("wrapped"));
    // Code beyond that needs a body; without one a call is reported.
    CHECK_EQ(tjvm::callJava(s, "twice", "()I").i, 0);
    // The call above still returns, with 0 as its result, so the report is the only sign that no
    // code ran.
    CHECK(tjvm::takeMisuse("com/corvane/testfixture/Shapes.twice()I: its Java code is more than the test JVM runs"));
    // The body is added after s was created, and the existing object must pick it up: its count is
    // 7, so the next call returns 14.
    tjvm::ClassDef(kShapes).method("twice", "()I", [](JNIEnv*, jobject self, const jvalue*) {
        return tjvm::I(2 * tjvm::get(self, "count").i);
    }).define();
    CHECK_EQ(tjvm::callJava(s, "twice", "()I").i, 14);
}

TEST(a_test_gives_bodies_only_to_what_the_class_declares)
{
    // Each row holds a function that makes one disallowed change to a ClassDef, so the loop can
    // apply it to a fresh definition.
    struct Row { std::function<void(tjvm::ClassDef&)> add; const char* problem; };
    auto body = [](JNIEnv*, jobject, const jvalue*) { return tjvm::I(0); };
    const Row rows[] = {
        {[](tjvm::ClassDef& d) { d.field("renamed", "I"); }, "a test gives bodies to its methods, never field renamed I"},
        {[&](tjvm::ClassDef& d) { d.method("thrice", "()I", body); }, "its class file declares no method thrice ()I"},
        {[&](tjvm::ClassDef& d) { d.staticMethod("twice", "()I", body); }, "its class file declares no static method twice ()I"},
        {[&](tjvm::ClassDef& d) { d.staticMethod("add", "(II)I", body); }, "add(II)I is a native"},
        {[](tjvm::ClassDef& d) { d.nativeMethod("twice", "()I"); }, "never native twice ()I"},
        {[](tjvm::ClassDef& d) { d.staticField("COUNT", "I", 4); }, "never static field COUNT I"},
    };
    for (auto& r : rows) {
        SCOPED_INFO(r.problem);
        tjvm::ClassDef d(kShapes);
        r.add(d);
        CHECK(d.define() == nullptr);
        CHECK(tjvm::takeMisuse(std::string("tjvm::ClassDef::define: ") + kShapes + " comes from the class path"));
        // A refused definition must leave exactly one report, which was taken just above.
        CHECK(tjvm::misuses().empty());
    }
    CHECK(tjvm::ClassDef(kShapes, "java/lang/Exception").define() == nullptr);
    CHECK(tjvm::takeMisuse("its class file gives its superclass, interfaces and kind"));
    // One row tried to set COUNT to 4. The value from the class file must still be there, so a
    // refused definition changes nothing.
    CHECK_EQ(tjvm::getStatic(kShapes, "COUNT").i, 3);
}

TEST(natives_and_look_ups_must_match_the_java_class)
{
    tjvm::Library& lib = fixture();
    CHECK_EQ(lib.callStatic(kProbe, "notDeclared", "(I)I", 1).i, 0);
    CHECK(tjvm::takeMisuse("native com/corvane/testfixture/JvmProbe.notDeclared(I)I: the Java class declares no static native notDeclared(I)I"));
    lib.callStatic(kProbe, "add", "(I)I", 1);
    CHECK(tjvm::takeMisuse("the Java class declares no static native add(I)I"));
    jobject probe = tjvm::newObject(kProbe, "()V");
    // Here name and signature are right but the call goes through an object, while the class
    // declares the method static.
    lib.call(probe, "add", "(II)I", 1, 2);
    CHECK(tjvm::takeMisuse("the Java class declares add(II)I as a static native"));
    lib.callStatic(kShapes, "getName", "()Ljava/lang/String;");
    CHECK(tjvm::takeMisuse("the Java class declares getName()Ljava/lang/String; as a Java method, not a native"));
    lib.callStatic("com/corvane/testfixture/Nowhere", "add", "(II)I", 1, 2);
    CHECK(tjvm::takeMisuse("no class com/corvane/testfixture/Nowhere: no class file in"));
    // Look-ups by natives: a member the Java class lacks is reported besides the JVM's error.
    JNIEnv* e = tjvm::env();
    jclass shapes = e->FindClass(kShapes);
    // The type is part of a field look-up: count is an int, so asking for a long must fail. That
    // leaves two things to take, the pending Java exception and the misuse report.
    CHECK(e->GetFieldID(shapes, "count", "J") == nullptr);
    CHECK(tjvm::takeException().is("java/lang/NoSuchFieldError"));
    CHECK(tjvm::takeMisuse("GetFieldID: the Java class com.corvane.testfixture.Shapes declares no field count J (the native and java/ disagree)"));
    // twice exists as an instance method only, so the static look-up fails despite the matching
    // name and signature.
    CHECK(e->GetStaticMethodID(shapes, "twice", "()I") == nullptr);
    CHECK(tjvm::takeException().is("java/lang/NoSuchMethodError"));
    CHECK(tjvm::takeMisuse("GetStaticMethodID: the Java class com.corvane.testfixture.Shapes declares no static method twice ()I"));
    CHECK(tjvm::misuses().empty());
}

// What a library meets when the agent's copy of a class differs: hidden until shown again,
// or loaded without members. Failed look-ups there are the JVM's errors only.
TEST(classes_hidden_or_loaded_without_members)
{
    const char* inner = "com/corvane/testfixture/JvmProbe$Inner";
    // The class is looked up once while hidden and once after it is shown again, so the earlier
    // failure must not be remembered.
    tjvm::hideClass(inner);
    JNIEnv* e = tjvm::env();
    CHECK(e->FindClass(inner) == nullptr);
    CHECK(tjvm::takeException().is("java/lang/NoClassDefFoundError"));
    tjvm::unhideClass(inner);
    CHECK(e->FindClass(inner) != nullptr);
    // This has to come before the class is first loaded, since members can't be taken away later,
    // as the Shapes case below shows.
    CHECK(tjvm::loadClassWithout("com/ozmir/veltaro/Dispatch", {"IDispatch"}));
    jclass dispatch = e->FindClass("com/ozmir/veltaro/Dispatch");
    CHECK(e->GetFieldID(dispatch, "IDispatch", "I") == nullptr);
    CHECK(tjvm::takeException().is("java/lang/NoSuchFieldError"));
    // Only the named member is left out; the others can still be found.
    CHECK(e->GetStaticFieldID(dispatch, "DISPATCH_METHOD", "I") != nullptr);
    // This makes sure Shapes is loaded, so the next call is refused whichever tests ran before.
    tjvm::findClass(kShapes);
    CHECK(!tjvm::loadClassWithout(kShapes, {"count"}));   // too late: it is loaded
    CHECK(tjvm::takeMisuse("tjvm::loadClassWithout"));
    // The failed look-up of IDispatch must have left no report, unlike a look-up of a member that
    // the Java class itself lacks.
    CHECK(tjvm::misuses().empty());
}
