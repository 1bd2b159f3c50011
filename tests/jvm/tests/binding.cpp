// Binding and calling natives as the 32-bit JVM does: JNI names, stdcall decoration and stack
// balance, JNI_OnLoad, native frames, exceptions, calls back into Java, threads.
#include "testjvm.h"

#include "check.h"

#include <cstring>

namespace {

const char* kProbe = "com/corvane/testfixture/JvmProbe";
const char* kThing = "com/corvane/testfixture/Thing";

// The function-local static loads the DLL at the first call and keeps that one object for every
// later caller. Tests that use it therefore share one module, and whatever state the DLL keeps
// carries over between them.
tjvm::Library& fixture()
{
    static tjvm::Library lib("jvmfixture.dll");
    return lib;
}

// JvmProbe comes from the class path (tests/java); Thing is a test-only class.
void declareThing()
{
    // Each test that creates a Thing calls this first, so no such test relies on another having
    // run before it. The define() at the end of the chain completes the class, so the field and
    // methods have to be added before it.
    tjvm::ClassDef(kThing)
        .field("count", "I")
        .method("apply", "(I)I", [](JNIEnv* env, jobject, const jvalue* a) {
            // ThrowNew only makes the exception pending and C++ carries on, so for -1 the lambda
            // still returns -10. The calling native has to look for the exception rather than
            // trust the number.
            if (a[0].i < 0) env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "negative");
            return tjvm::I(a[0].i * 10);
        })
        .method("toString", "()Ljava/lang/String;", [](JNIEnv*, jobject self, const jvalue*) {
            jvalue v{};
            // The text is built from the field at the time of the call: with count set to 3 it is
            // "thing#3".
            v.l = tjvm::str("thing#" + std::to_string(tjvm::get(self, "count").i));
            return v;
        })
        .define();
}

} // namespace

TEST(jni_names_and_argument_sizes)
{
    // The byte count starts at 8, for the JNIEnv pointer and the class or object, then adds 4 per
    // parameter, or 8 for J and D. So (JD)V gives 8 + 8 + 8 = 24, and (ZBCSIFJD)V gives 8 + 6 * 4
    // + 2 * 8 = 48.
    struct Row { const char* cls; const char* method; const char* sig; const char* shortName; const char* longName; int bytes; };
    // The long name is the short name, two underscores and the mangled parameter types without the
    // return type, so an empty parameter list leaves a bare "__" at the end. Characters outside
    // ASCII are escaped by their UTF-16 value, not their UTF-8 bytes: C3 A9 is U+00E9 and becomes
    // _000e9.
    static const Row rows[] = {
        {"com/corvane/hvx6283e/win32/RegistryControlWin32", "getCPU", "()I",
         "Java_com_corvane_hvx6283e_win32_RegistryControlWin32_getCPU",
         "Java_com_corvane_hvx6283e_win32_RegistryControlWin32_getCPU__", 8},
        {"a/B", "under_score", "(I)V", "Java_a_B_under_1score", "Java_a_B_under_1score__I", 12},
        {"a/B", "m", "(Ljava/lang/String;[I[[Ljava/lang/Object;)V", "Java_a_B_m",
         "Java_a_B_m__Ljava_lang_String_2_3I_3_3Ljava_lang_Object_2", 20},
        {"a/Outer$Inner", "run", "(JD)V", "Java_a_Outer_00024Inner_run", "Java_a_Outer_00024Inner_run__JD", 24},
        {"a/B", "caf\xC3\xA9", "(ZBCSIFJD)V", "Java_a_B_caf_000e9", "Java_a_B_caf_000e9__ZBCSIFJD", 48},
        {"a/B", "x\xE2\x82\xAC", "()V", "Java_a_B_x_020ac", "Java_a_B_x_020ac__", 8},
    };
    for (auto& r : rows) {
        SCOPED_INFO(std::string(r.cls) + "." + r.method + r.sig);
        CHECK_EQ(tjvm::jniShortName(r.cls, r.method), std::string(r.shortName));
        CHECK_EQ(tjvm::jniLongName(r.cls, r.method, r.sig), std::string(r.longName));
        CHECK_EQ(tjvm::jniArgBytes(r.sig), r.bytes);
    }
    // Taken one by one: ';' gives _2, '[' gives _3, '_' gives _1, '/' gives a plain underscore and
    // '$' gives _00024. The double underscore in the result is the '/' followed by the start of
    // the '$' escape.
    CHECK_EQ(tjvm::mangle("a;[_/$"), std::string("a_2_3_1__00024"));
    // A descriptor with no closing parenthesis yields -1, which can't be mistaken for a size
    // because even an empty parameter list takes 8 bytes.
    CHECK_EQ(tjvm::jniArgBytes("(I"), -1);
}

TEST(loads_like_System_loadLibrary)
{
    tjvm::Library& lib = fixture();
    REQUIRE(lib.loaded());
    CHECK(lib.hasOnLoad());
    CHECK_EQ(lib.onLoadVersion(), static_cast<jint>(JNI_VERSION_1_8));
    CHECK(lib.callStatic(kProbe, "sameVm", "()Z").z);   // JNI_OnLoad got this VM
    tjvm::Library again("jvmfixture.dll");              // loaded once: JNI_OnLoad does not run twice
    CHECK(again.module() == lib.module());
    CHECK_EQ(again.onLoadVersion(), static_cast<jint>(JNI_VERSION_1_8));

    tjvm::Library bad("jvmfixture_badver.dll");
    CHECK(bad.hasOnLoad());   // found as "JNI_OnLoad", the second name the JVM tries
    // The rejected version stays readable after the failure, and the rejection itself arrives as a
    // misuse report that the next check takes.
    CHECK_EQ(bad.onLoadVersion(), static_cast<jint>(0x00020000));
    CHECK(tjvm::takeMisuse("JNI_OnLoad of jvmfixture_badver.dll: returned the unsupported JNI version 0x00020000"));
    tjvm::Library none("no_such_library.dll");
    CHECK(!none.loaded());
    CHECK(tjvm::takeMisuse("tjvm::Library: LoadLibraryA(\"no_such_library.dll\") failed with error 126"));
    // Calling through a library that failed to load must end in a report, not in a jump through a
    // null pointer. The result is ignored here, as only the report matters.
    none.callStatic(kProbe, "add", "(II)I", 1, 2);
    CHECK(tjvm::takeMisuse("native com/corvane/testfixture/JvmProbe.add(II)I: the library is not loaded"));
}

TEST(arguments_and_results_of_every_type)
{
    declareThing();
    tjvm::Library& lib = fixture();
    CHECK_EQ(lib.callStatic(kProbe, "add", "(II)I", 2, 3).i, 5);
    CHECK_EQ(lib.callStatic(kProbe, "add", "(II)I", tjvm::I(-7), tjvm::I(2)).i, -5);
    // 1 << 40 doesn't fit in 32 bits, so losing or swapping one of the two stack words of a long
    // would change the sum.
    CHECK_EQ(lib.callStatic(kProbe, "addLong", "(JJ)J", 1LL << 40, tjvm::J(-5)).j, (1LL << 40) - 5);
    CHECK_EQ(lib.callStatic(kProbe, "mulDouble", "(DF)D", 1.5, 2.0f).d, 3.0);
    CHECK_EQ(lib.callStatic(kProbe, "half", "(F)F", tjvm::F(3.0f)).f, 1.5f);
    CHECK_EQ(lib.callStatic(kProbe, "negate", "(Z)Z", true).z, static_cast<jboolean>(JNI_FALSE));
    CHECK_EQ(lib.callStatic(kProbe, "negate", "(Z)Z", false).z, static_cast<jboolean>(JNI_TRUE));
    // The plain int 127 is accepted for a B parameter, and adding one wraps to -128 in the signed
    // byte.
    CHECK_EQ(lib.callStatic(kProbe, "nextByte", "(B)B", 127).b, static_cast<jbyte>(-128));
    CHECK_EQ(lib.callStatic(kProbe, "upper", "(C)C", tjvm::C('q')).c, static_cast<jchar>('Q'));
    CHECK_EQ(lib.callStatic(kProbe, "negShort", "(S)S", -5).s, static_cast<jshort>(5));

    // The word layout: every argument enters the checksum in its own place.
    long long h = 7;
    h = h * 31 + (1LL << 33);
    // The terms follow the parameter order: 7 is the start value, then come the long, 2.5 scaled
    // by 1000, true as 1, the length of "abcd" and the byte -3. Multiplying by 31 at each step
    // makes the order count, so two swapped arguments give another result even if their sum is the
    // same.
    h = h * 31 + 2500;
    h = h * 31 + 1;
    h = h * 31 + 4;
    h = h * 31 - 3;
    CHECK_EQ(lib.callStatic(kProbe, "mix", "(IJDZLjava/lang/String;B)J", 7, 1LL << 33, 2.5, true, "abcd", -3).j, h);

    jvalue greeting = lib.callStatic(kProbe, "greet", "(Ljava/lang/String;)Ljava/lang/String;", "W\xC3\xB6rld");
    CHECK_EQ(tjvm::utf8(greeting.l), std::string("Hello, W\xC3\xB6rld!"));
    jvalue reversed = lib.callStatic(kProbe, "reverse", "([I)[I", tjvm::newIntArray({1, 2, 3}));
    CHECK(tjvm::elements<jint>(reversed.l) == std::vector<jint>({3, 2, 1}));

    jobject probe = tjvm::newObject(kProbe, "()V");
    tjvm::set(probe, "base", 10);
    CHECK_EQ(lib.call(probe, "plusBase", "(I)I", 5).i, 15);
    // Two JNI references to one object may have different handle values, so identity is tested
    // with IsSameObject and not by comparing pointers.
    CHECK(tjvm::env()->IsSameObject(lib.call(probe, "self", "()Lcom/corvane/testfixture/JvmProbe;").l, probe));
    // Here the class is named explicitly beside the object; the instance is still the one with
    // base 10, hence 10 + 1 = 11.
    CHECK_EQ(lib.callAs(kProbe, probe, "plusBase", "(I)I", 1).i, 11);
}

TEST(names_overloads_and_nested_classes)
{
    tjvm::Library& lib = fixture();
    // Both overloads share one short name, so each is exported under its long name, which the
    // table below confirms. The argument types alone don't pick the function; the descriptor does.
    CHECK_EQ(lib.callStatic(kProbe, "over", "(I)I", 21).i, 42);
    CHECK_EQ(lib.callStatic(kProbe, "over", "(Ljava/lang/String;)I", "four").i, 4);
    CHECK_EQ(lib.callStatic(kProbe, "under_score", "(I)I", 1).i, 2);
    CHECK_EQ(lib.callStatic(kProbe, "caf\xC3\xA9", "(I)I", 1).i, 3);
    CHECK_EQ(lib.callStatic("com/corvane/testfixture/JvmProbe$Inner", "twice", "(I)I", 8).i, 16);
    struct Row { const char* name; const char* sig; const char* exportName; };
    // For mix the suffix is 8 for the two leading pointers plus 4 + 8 + 8 + 4 + 4 + 4 for I, J, D,
    // Z, the string and B, which makes @40.
    static const Row rows[] = {
        {"add", "(II)I", "_Java_com_corvane_testfixture_JvmProbe_add@16"},
        {"over", "(I)I", "_Java_com_corvane_testfixture_JvmProbe_over__I@12"},
        {"over", "(Ljava/lang/String;)I", "_Java_com_corvane_testfixture_JvmProbe_over__Ljava_lang_String_2@12"},
        {"mix", "(IJDZLjava/lang/String;B)J", "_Java_com_corvane_testfixture_JvmProbe_mix@40"},
    };
    for (auto& r : rows) {
        SCOPED_INFO(r.exportName);
        tjvm::Binding b = lib.bind(kProbe, r.name, r.sig);
        CHECK(b.fn != nullptr);
        CHECK_EQ(b.exportName, std::string(r.exportName));
        CHECK_EQ(b.problem, std::string());
    }
}

TEST(exports_the_jvm_would_not_bind)
{
    // The problem texts are only matched as part of the message, so a row may stop before the end
    // of what bind() reports.
    struct Row { const char* name; const char* sig; const char* problem; };
    static const Row rows[] = {
        {"undecorated", "(I)I", "exported as \"Java_com_corvane_testfixture_JvmProbe_undecorated\" only: the export must be "
                                "the stdcall-decorated \"_Java_com_corvane_testfixture_JvmProbe_undecorated@12\""},
        {"noUnderscore", "(I)I", "exported as \"Java_com_corvane_testfixture_JvmProbe_noUnderscore@12\" only"},
        {"missing", "(I)I", "no export \"_Java_com_corvane_testfixture_JvmProbe_missing@12\" (nor "
                            "\"_Java_com_corvane_testfixture_JvmProbe_missing__I@12\")"},
        {"greet", "(Ljava/lang/String;I)Ljava/lang/String;",
         "exported as \"_Java_com_corvane_testfixture_JvmProbe_greet@12\", but the descriptor (Ljava/lang/String;I)Ljava/lang/String; gives @16"},
    };
    tjvm::Library& lib = fixture();
    for (auto& r : rows) {
        SCOPED_INFO(r.name);
        tjvm::Binding b = lib.bind(kProbe, r.name, r.sig);
        CHECK(b.fn == nullptr);
        CHECK(b.problem.find(r.problem) != std::string::npos);
        std::vector<tjvm::Arg> args = {tjvm::I(1)};
        // The character after the opening parenthesis tells whether the first parameter is an
        // object. The arguments have to fit the descriptor, so that the call is reported for its
        // binding and not for its arguments.
        if (r.sig[1] == 'L') args = {tjvm::Arg("x"), tjvm::I(1)};
        // A call that can't be bound yields a zero result along with the same problem text that
        // bind() gave.
        CHECK_EQ(lib.callStaticArgs(kProbe, r.name, r.sig, args).i, 0);
        CHECK(tjvm::takeMisuse(std::string("native ") + kProbe + "." + r.name + r.sig + ": " + r.problem));
    }
}

TEST(the_stack_check_catches_a_wrong_size_and_cdecl)
{
    tjvm::Library& lib = fixture();
    // A 2-int function exported under the 3-int name: it reads two and removes 16 bytes of 20.
    CHECK_EQ(lib.callStatic(kProbe, "wrongSize", "(III)I", 1, 2, 4).i, 3);
    CHECK(tjvm::takeMisuse("native com/corvane/testfixture/JvmProbe.wrongSize(III)I: the native removed 16 bytes of "
                           "arguments from the stack, the descriptor gives 20 (wrong @N in the export)"));
    CHECK_EQ(lib.callStatic(kProbe, "tooMuch", "(II)I", 1, 2).i, 3);
    CHECK(tjvm::takeMisuse("native com/corvane/testfixture/JvmProbe.tooMuch(II)I: the native removed 20 bytes of "
                           "arguments from the stack, the descriptor gives 16 (wrong @N in the export)"));
    // Under cdecl the caller removes the arguments, so the function takes off 0 of the 8 + 4 = 12
    // bytes. The arguments lie in the same places as for stdcall, which is why the result is still
    // correct.
    CHECK_EQ(lib.callStatic(kProbe, "cdeclStyle", "(I)I", 5).i, 15);
    CHECK(tjvm::takeMisuse("native com/corvane/testfixture/JvmProbe.cdeclStyle(I)I: the native removed 0 bytes of "
                           "arguments from the stack, the descriptor gives 12 (a cdecl function, not __stdcall)"));
    // The caller's stack is intact afterwards.
    for (int i = 0; i < 3; ++i) CHECK_EQ(lib.callStatic(kProbe, "add", "(II)I", i, 40).i, 40 + i);
}

TEST(wrong_arguments_from_the_test_are_reported)
{
    struct Row { std::vector<tjvm::Arg> args; const char* problem; };
    const Row rows[] = {
        {{1}, "1 arguments for 2 parameters"},
        {{"x", 2}, "argument 1: text for the parameter type I"},
        {{tjvm::J(1), 2}, "argument 1: a long for the parameter type int"},
        {{1.5, 2}, "argument 1: a floating-point number for the parameter type I"},
        {{tjvm::L(nullptr), 2}, "argument 1: a reference for the parameter type int"},
    };
    tjvm::Library& lib = fixture();
    for (auto& r : rows) {
        SCOPED_INFO(r.problem);
        // The result is not checked, since each row is about the report for an argument list that
        // doesn't fit (II)I.
        lib.callStaticArgs(kProbe, "add", "(II)I", r.args);
        CHECK(tjvm::takeMisuse(std::string("native com/corvane/testfixture/JvmProbe.add(II)I: ") + r.problem));
    }
    // Both arrays are valid references, so this mismatch can only be found from the class of the
    // object passed.
    lib.callStatic(kProbe, "reverse", "([I)[I", tjvm::newByteArray(std::string("ab")));
    CHECK(tjvm::takeMisuse("argument 1: a [B for the parameter type [I"));
}

TEST(exceptions_stay_pending_for_java)
{
    tjvm::Library& lib = fixture();
    lib.callStatic(kProbe, "fail", "(Ljava/lang/String;)V", "MsiOpenPackage error: 1619");
    CHECK(tjvm::exceptionPending());
    // Java would have thrown: calling on is a mistake of the test.
    lib.callStatic(kProbe, "add", "(II)I", 1, 1);
    CHECK(tjvm::takeMisuse("add(II)I: called with an exception pending (java.io.IOException: MsiOpenPackage error: 1619)"));
    // Taking the exception also clears it, as the last check shows. It is still the IOException
    // from the first call, so the reported call in between didn't replace it.
    tjvm::Thrown t = tjvm::takeException();
    CHECK(t.is("java/io/IOException"));
    CHECK_EQ(t.className, std::string("java/io/IOException"));
    CHECK_EQ(t.message, std::string("MsiOpenPackage error: 1619"));
    CHECK(!tjvm::exceptionPending());
}

TEST(natives_call_back_into_java)
{
    declareThing();
    tjvm::Library& lib = fixture();
    jobject thing = tjvm::newObject(kThing, "()V");
    tjvm::set(thing, "count", 3);
    CHECK_EQ(lib.callStatic(kProbe, "callBack", "(Ljava/lang/Object;I)I", thing, 4).i, 40);
    // The -1 comes back from the native while the exception thrown in apply is still pending. It
    // must be taken before the next call into the library, or that call would be reported.
    CHECK_EQ(lib.callStatic(kProbe, "callBack", "(Ljava/lang/Object;I)I", thing, -1).i, -1);
    tjvm::Thrown t = tjvm::takeException();
    CHECK_EQ(t.className, std::string("java/lang/IllegalStateException"));
    CHECK_EQ(t.message, std::string("negative"));
    CHECK_EQ(tjvm::utf8(lib.callStatic(kProbe, "describe", "(Ljava/lang/Object;)Ljava/lang/String;", thing).l), std::string("thing#3"));
    CHECK_EQ(tjvm::utf8(lib.callStatic(kProbe, "describe", "(Ljava/lang/Object;)Ljava/lang/String;", tjvm::box(tjvm::I(5))).l),
             std::string("5"));

    // Java code calling a native: bound through the loaded libraries, or RegisterNatives.
    JNIEnv* e = tjvm::env();
    jclass probe = e->FindClass(kProbe);
    // This goes through the JNI function table as Java code would, without naming a library, so it
    // depends on fixture() having loaded the DLL already.
    CHECK_EQ(e->CallStaticIntMethod(probe, e->GetStaticMethodID(probe, "add", "(II)I"), 20, 22), 42);
    jobject p = tjvm::newObject(kProbe, "()V");
    tjvm::set(p, "base", 100);
    CHECK_EQ(e->CallIntMethod(p, e->GetMethodID(probe, "plusBase", "(I)I"), 1), 101);
    CHECK_EQ(lib.callStatic(kProbe, "registerNatives", "()I").i, static_cast<jint>(JNI_OK));
    // The order matters: registerNatives has to run first, because it supplies the function that
    // both of these calls reach.
    CHECK_EQ(lib.callStatic(kProbe, "registered", "(I)I", 5).i, 105);
    CHECK_EQ(tjvm::callJavaStatic(kProbe, "registered", "(I)I", 6).i, 106);
}

TEST(native_frames_own_their_locals)
{
    tjvm::Library& lib = fixture();
    // Counts are compared with a starting value, since references made earlier may still be alive
    // in this frame.
    int before = tjvm::localRefCount();
    CHECK_EQ(lib.callStatic(kProbe, "sumLocals", "(I)I", 100).i, 600);
    CHECK_EQ(tjvm::localRefCount(), before);   // the native's locals ended with its frame
    jvalue r = lib.callStatic(kProbe, "greet", "(Ljava/lang/String;)Ljava/lang/String;", "x");
    // Exactly one more means that the Java string made for the argument "x" left no reference
    // behind in the caller's frame.
    CHECK_EQ(tjvm::localRefCount(), before + 1);   // the result lives on in the caller's frame
    CHECK_EQ(tjvm::env()->GetObjectRefType(r.l), JNILocalRefType);
    CHECK_EQ(tjvm::pinCount(), 0);
    int globals = tjvm::globalRefCount();
    lib.callStatic(kProbe, "misuse", "(ILjava/lang/Object;)I", 27, tjvm::newObject("java/lang/Object", "()V"));
    CHECK(tjvm::takeMisuse("DeleteGlobalRef: deleted global reference (deleted twice?)"));
    // The second delete is reported and otherwise has no effect; if it were counted, the total
    // would end up below its starting value.
    CHECK_EQ(tjvm::globalRefCount(), globals);
}

TEST(threads_attached_by_native_code)
{
    tjvm::Library& lib = fixture();
    // GetEnv before attaching, attach, attach again (same env), locals live, detach, GetEnv after.
    CHECK_EQ(lib.callStatic(kProbe, "onThread", "(I)I", 0).i, 63);
    // The result is the same as for 0, so the string characters still held show up only in the
    // report made when the thread detaches.
    CHECK_EQ(lib.callStatic(kProbe, "onThread", "(I)I", 1).i, 63);
    CHECK(tjvm::takeMisuse("DetachCurrentThread: GetStringUTFChars of a java.lang.String still held (missing ReleaseStringUTFChars)"));
}

TEST(results_that_are_no_good)
{
    struct Row { int which; const char* problem; };
    static const Row rows[] = {
        {0, "returned an unusable reference: deleted local reference"},
        {1, "returned a java.lang.Integer for the return type Ljava/lang/String;"},
        {2, "returned an unusable reference: not a JNI reference (0x00001234)"},
    };
    tjvm::Library& lib = fixture();
    for (auto& r : rows) {
        SCOPED_INFO(r.problem);
        // An unusable or wrongly typed result is replaced by null, so the test never gets hold of
        // the bad reference.
        CHECK(lib.callStatic(kProbe, "badReturn", "(I)Ljava/lang/String;", r.which).l == nullptr);
        CHECK(tjvm::takeMisuse(std::string("native com/corvane/testfixture/JvmProbe.badReturn(I)Ljava/lang/String;: ") + r.problem));
    }
}

TEST(raw_function_pointers)
{
    declareThing();
    tjvm::Library& lib = fixture();
    // GetProcAddress needs the full decorated export name, as there is no descriptor here to
    // derive it from: two ints give @16, and plusBase with one int gives @12.
    auto add = reinterpret_cast<void*>(GetProcAddress(lib.module(), "_Java_com_corvane_testfixture_JvmProbe_add@16"));
    auto plusBase = reinterpret_cast<void*>(GetProcAddress(lib.module(), "_Java_com_corvane_testfixture_JvmProbe_plusBase@12"));
    REQUIRE(add && plusBase);
    CHECK_EQ(tjvm::callStaticRaw(add, kProbe, "(II)I", 20, 3).i, 23);
    jobject probe = tjvm::newObject(kProbe, "()V");
    tjvm::set(probe, "base", 5);
    CHECK_EQ(tjvm::callRaw(plusBase, probe, "(I)I", 1).i, 6);
    // The stack check works for raw calls too.
    tjvm::callStaticRaw(add, kProbe, "(I)I", 1);
    // One int makes 8 + 4 = 12 bytes, but add still removes the 16 of its two-int form. Its second
    // operand was never passed, so the sum means nothing and isn't checked.
    CHECK(tjvm::takeMisuse("the native removed 16 bytes of arguments from the stack, the descriptor gives 12"));
}
