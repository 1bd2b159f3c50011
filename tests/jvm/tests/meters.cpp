// Counting what natives ask of the VM (tjvm::jniCounts), and the classes a library keeps as
// look-up caches on first use.
#include "testjvm.h"

#include "check.h"

#include "thread.h"

namespace {

const char* kProbe = "com/corvane/testfixture/JvmProbe";
const char* kThing = "com/corvane/testfixture/Counted";

tjvm::Library& fixture()
{
    static tjvm::Library lib("jvmfixture.dll");
    return lib;
}

// A callback that makes JNI calls of its own: they are the test's, not the native's.
void declareThing()
{
    tjvm::ClassDef(kThing)
        .method("apply", "(I)I", [](JNIEnv* env, jobject, const jvalue* a) {
            env->DeleteLocalRef(env->NewStringUTF("callback"));
            return tjvm::I(a[0].i * 10);
        })
        .define();
}

jint greetLength(const char* name)
{
    return tjvm::utf8(fixture().callStatic(kProbe, "greet", "(Ljava/lang/String;)Ljava/lang/String;", name).l).size();
}

} // namespace

TEST(natives_calls_counted_by_function)
{
    fixture();
    jstring name = tjvm::str("counts");
    tjvm::resetJniCounts();
    for (int i = 0; i < 3; ++i)
        fixture().callStatic(kProbe, "greet", "(Ljava/lang/String;)Ljava/lang/String;", tjvm::L(name));
    tjvm::JniCounts c = tjvm::jniCounts();
    CHECK_EQ(c.natives, 3);
    const std::map<std::string, long long> expected = {
        {"GetStringUTFChars", 3}, {"ReleaseStringUTFChars", 3}, {"NewStringUTF", 3}};
    CHECK(c.calls == expected);
    CHECK_EQ(c.totalCalls(), 9);
    CHECK_EQ(c.callsTo("NewStringUTF"), 3);
    CHECK_EQ(c.callsTo("FindClass"), 0);
    CHECK(c.jniTicks > 0);
    CHECK(c.nativeTicks > c.jniTicks);
    CHECK(c.meterTicks > 0);
    CHECK(c.meterTicks <= c.nativeTicks - c.jniTicks);
    // Calibrated again: the estimate stays within what the natives took.
    tjvm::calibrateMeters();
    CHECK(tjvm::jniCounts().meterTicks <= c.nativeTicks - c.jniTicks);

    // A native without JNI calls: counted and timed, no calls.
    tjvm::resetJniCounts();
    CHECK_EQ(fixture().callStatic(kProbe, "add", "(II)I", 2, 3).i, 5);
    c = tjvm::jniCounts();
    CHECK_EQ(c.natives, 1);
    CHECK_EQ(c.totalCalls(), 0);
    CHECK_EQ(c.jniTicks, 0ULL);
    CHECK(c.nativeTicks > 0);
}

TEST(the_tests_own_calls_and_callbacks_do_not_count)
{
    declareThing();
    tjvm::resetJniCounts();
    JNIEnv* env = tjvm::env();
    env->DeleteLocalRef(env->NewStringUTF("test code"));
    jobject thing = tjvm::newObject(kThing, "()V");
    CHECK_EQ(tjvm::callJava(thing, "apply", "(I)I", 1).i, 10);
    tjvm::JniCounts c = tjvm::jniCounts();
    CHECK_EQ(c.natives, 0);
    CHECK_EQ(c.totalCalls(), 0);

    // Inside a native: its own four calls (jni.h's C++ CallIntMethod calls CallIntMethodV),
    // whose time covers the callback's.
    tjvm::resetJniCounts();
    CHECK_EQ(fixture().callStatic(kProbe, "callBack", "(Ljava/lang/Object;I)I", thing, 4).i, 40);
    c = tjvm::jniCounts();
    const std::map<std::string, long long> expected = {
        {"GetObjectClass", 1}, {"GetMethodID", 1}, {"CallIntMethodV", 1}, {"ExceptionCheck", 1}};
    CHECK(c.calls == expected);
    CHECK_EQ(c.natives, 1);
}

TEST(counts_are_per_thread_and_reset)
{
    tjvm::resetJniCounts();
    CHECK(greetLength("a") > 0);
    {
        tst::Thread other([] {
            tjvm::resetJniCounts();
            CHECK(greetLength("b") > 0);
            CHECK_EQ(tjvm::jniCounts().natives, 1);
        });
    }
    CHECK_EQ(tjvm::jniCounts().natives, 1);   // this thread's own, not the other's
    tjvm::resetJniCounts();
    tjvm::JniCounts c = tjvm::jniCounts();
    CHECK_EQ(c.natives, 0);
    CHECK(c.calls.empty());
    CHECK_EQ(c.nativeTicks, 0ULL);
    CHECK(greetLength("c") > 0);
    CHECK_EQ(tjvm::jniCounts().natives, 1);
}

TEST(ticks_run_at_the_processor_rate)
{
    double rate = tjvm::ticksPerSecond();
    CHECK(rate > 1e8);
    unsigned long long a = tjvm::ticks();
    Sleep(20);
    double seconds = static_cast<double>(tjvm::ticks() - a) / rate;
    CHECK(seconds > 0.015);
    CHECK(seconds < 1.0);
}

// legal(48) keeps java.lang.Long's class on its first call and reuses it (a look-up cache);
// misuse(48) keeps java.lang.Integer's class twice: the second one is a leak.
TEST(a_class_kept_on_first_use_is_the_librarys)
{
    for (int i = 0; i < 3; ++i)
        CHECK_EQ(fixture().callStatic(kProbe, "legal", "(ILjava/lang/Object;)I", 48, nullptr).i, 1);
    CHECK_EQ(tjvm::globalRefsTo(tjvm::findClass("java/lang/Long")), 1);
    CHECK_EQ(tjvm::endOfCaseReport(), std::string());
    CHECK_EQ(fixture().callStatic(kProbe, "misuse", "(ILjava/lang/Object;)I", 48, nullptr).i, 0);
    std::string report = tjvm::endOfCaseReport();
    CHECK(report.find("end of case: 1 global reference(s) more than at its start (a java.lang.Class (java.lang.Integer)): a leak") !=
          std::string::npos);
    // Once the library gives its cache back, the next class it keeps is a cache again, and so
    // is a second reference it keeps when it gives back the first.
    CHECK_EQ(fixture().callStatic(kProbe, "legal", "(ILjava/lang/Object;)I", 49, nullptr).i, 1);
    CHECK_EQ(tjvm::globalRefsTo(tjvm::findClass("java/lang/Long")), 1);
    CHECK_EQ(tjvm::endOfCaseReport(), std::string());
    CHECK_EQ(fixture().callStatic(kProbe, "legal", "(ILjava/lang/Object;)I", 50, nullptr).i, 1);
    CHECK_EQ(tjvm::globalRefsTo(tjvm::findClass("java/lang/Long")), 1);
    CHECK_EQ(tjvm::endOfCaseReport(), std::string());
}

// The test program's own code (helpers of a library compiled into a test) keeps classes too.
TEST(the_test_programs_code_keeps_its_classes_as_well)
{
    JNIEnv* env = tjvm::env();
    jclass shortClass = tjvm::findClass("java/lang/Short");
    jobject kept = env->NewGlobalRef(shortClass);
    CHECK_EQ(tjvm::endOfCaseReport(), std::string());
    jobject second = env->NewGlobalRef(kept);   // the local one went with the report
    CHECK(tjvm::endOfCaseReport().find("1 global reference(s) more than at its start") != std::string::npos);
    env->DeleteGlobalRef(kept);
    CHECK_EQ(tjvm::endOfCaseReport(), std::string());   // the second one is the program's now
    env->DeleteGlobalRef(second);
}
