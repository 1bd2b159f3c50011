// Out of memory on demand: the JNI calls that allocate fail as HotSpot fails them when the heap
// is exhausted, the n-th one after tjvm::failAllocation(n), and only in native code.
#include "testjvm.h"

#include "check.h"

#include <cstring>
#include <functional>
#include <string>

namespace {

const char* kProbe = "com/corvane/testfixture/JvmProbe";

tjvm::Library& fixture()
{
    static tjvm::Library lib("jvmfixture.dll");
    return lib;
}

// One allocating JNI call, made by a native of this program (called through callStaticRaw, so
// in a native frame). Its result: 1 when the call gave what it allocates, 0 when it gave
// nothing; the thread's pending exception tells the rest.
using Allocation = std::function<bool(JNIEnv*, jobject arg)>;
Allocation g_allocation;

jint JNICALL allocateOnce(JNIEnv* env, jclass, jobject arg)
{
    return g_allocation(env, arg) ? 1 : 0;
}

jint callAllocation(jobject arg)
{
    return tjvm::callStaticRaw(reinterpret_cast<void*>(&allocateOnce), kProbe, "(Ljava/lang/Object;)I",
                               tjvm::L(arg)).i;
}

struct Row {
    const char* name;
    bool raises;              // an OutOfMemoryError is pending after the failure
    const char* argument;     // what the native gets: "string", "ints", "object"
    Allocation allocate;
};

const Row kRows[] = {
    {"NewString", true, "string", [](JNIEnv* e, jobject) { const jchar c[] = {'a'}; return e->NewString(c, 1) != nullptr; }},
    {"NewStringUTF", true, "string", [](JNIEnv* e, jobject) { return e->NewStringUTF("a") != nullptr; }},
    {"NewIntArray", true, "string", [](JNIEnv* e, jobject) { return e->NewIntArray(3) != nullptr; }},
    {"NewByteArray", true, "string", [](JNIEnv* e, jobject) { return e->NewByteArray(3) != nullptr; }},
    {"NewObjectArray", true, "string", [](JNIEnv* e, jobject) {
        jclass cls = e->FindClass("java/lang/String");
        return cls && e->NewObjectArray(2, cls, nullptr) != nullptr; }},
    {"NewObject", true, "string", [](JNIEnv* e, jobject) {
        jclass cls = e->FindClass("java/lang/Object");
        jmethodID init = cls ? e->GetMethodID(cls, "<init>", "()V") : nullptr;
        return init && e->NewObject(cls, init) != nullptr; }},
    {"AllocObject", true, "string", [](JNIEnv* e, jobject) {
        jclass cls = e->FindClass("java/lang/Object");
        return cls && e->AllocObject(cls) != nullptr; }},
    {"GetStringChars", true, "string", [](JNIEnv* e, jobject s) {
        const jchar* p = e->GetStringChars(static_cast<jstring>(s), nullptr);
        if (p) e->ReleaseStringChars(static_cast<jstring>(s), p);
        return p != nullptr; }},
    {"GetStringUTFChars", true, "string", [](JNIEnv* e, jobject s) {
        const char* p = e->GetStringUTFChars(static_cast<jstring>(s), nullptr);
        if (p) e->ReleaseStringUTFChars(static_cast<jstring>(s), p);
        return p != nullptr; }},
    {"GetStringCritical", true, "string", [](JNIEnv* e, jobject s) {
        const jchar* p = e->GetStringCritical(static_cast<jstring>(s), nullptr);
        if (p) e->ReleaseStringCritical(static_cast<jstring>(s), p);
        return p != nullptr; }},
    {"GetIntArrayElements", true, "ints", [](JNIEnv* e, jobject a) {
        jint* p = e->GetIntArrayElements(static_cast<jintArray>(a), nullptr);
        if (p) e->ReleaseIntArrayElements(static_cast<jintArray>(a), p, JNI_ABORT);
        return p != nullptr; }},
    {"GetPrimitiveArrayCritical", true, "ints", [](JNIEnv* e, jobject a) {
        void* p = e->GetPrimitiveArrayCritical(static_cast<jarray>(a), nullptr);
        if (p) e->ReleasePrimitiveArrayCritical(static_cast<jarray>(a), p, JNI_ABORT);
        return p != nullptr; }},
    {"NewGlobalRef", false, "object", [](JNIEnv* e, jobject o) {
        jobject g = e->NewGlobalRef(o);
        if (g) e->DeleteGlobalRef(g);
        return g != nullptr; }},
    {"NewWeakGlobalRef", false, "object", [](JNIEnv* e, jobject o) {
        jweak w = e->NewWeakGlobalRef(o);
        if (w) e->DeleteWeakGlobalRef(w);
        return w != nullptr; }},
    {"NewLocalRef", false, "object", [](JNIEnv* e, jobject o) { return e->NewLocalRef(o) != nullptr; }},
    {"PushLocalFrame", true, "object", [](JNIEnv* e, jobject) {
        if (e->PushLocalFrame(4) != JNI_OK) return false;
        e->PopLocalFrame(nullptr);
        return true; }},
    {"EnsureLocalCapacity", true, "object", [](JNIEnv* e, jobject) { return e->EnsureLocalCapacity(4) == JNI_OK; }},
    {"ToReflectedField", true, "object", [](JNIEnv* e, jobject) {
        jclass cls = e->FindClass("com/corvane/testfixture/JvmProbe");
        jfieldID f = cls ? e->GetFieldID(cls, "base", "I") : nullptr;
        return f && e->ToReflectedField(cls, f, JNI_FALSE) != nullptr; }},
};

jobject argumentFor(const char* kind)
{
    std::string k = kind;
    if (k == "string") return tjvm::str("text");
    if (k == "ints") return tjvm::newIntArray({1, 2, 3});
    return tjvm::allocObject("java/lang/Object");
}

} // namespace

TEST(each_allocating_call_fails_as_hotspot_fails_it)
{
    for (const Row& row : kRows) {
        SCOPED_INFO(row.name);
        jobject arg = argumentFor(row.argument);
        g_allocation = row.allocate;
        CHECK_EQ(callAllocation(arg), 1);                    // works while nothing is planned
        CHECK(!tjvm::allocationFailed());

        tjvm::failAllocation(0);
        CHECK_EQ(callAllocation(arg), 0);
        CHECK(tjvm::allocationFailed());
        // NewObject fails in the NewObjectV it is made of: the family's name begins it.
        CHECK_EQ(tjvm::failedAllocation().compare(0, std::strlen(row.name), row.name), 0);
        tjvm::Thrown thrown = tjvm::takeException();
        CHECK_EQ(static_cast<bool>(thrown), row.raises);
        if (thrown) CHECK_EQ(thrown.className, std::string("java/lang/OutOfMemoryError"));

        CHECK_EQ(callAllocation(arg), 1);                    // one failure, then the heap has room
        CHECK_EQ(tjvm::endOfCaseReport(), std::string());
    }
}

TEST(only_calls_made_by_natives_count)
{
    fixture();   // its JNI_OnLoad is native code too
    int before = tjvm::allocationCount();
    tjvm::str("made by the test");
    tjvm::newIntArray({1});
    CHECK_EQ(tjvm::allocationCount(), before);

    // greet: GetStringUTFChars, then NewStringUTF.
    jobject greeting = fixture().callStatic(kProbe, "greet", "(Ljava/lang/String;)Ljava/lang/String;", "Ann").l;
    CHECK_EQ(tjvm::utf8(greeting), std::string("Hello, Ann!"));
    CHECK_EQ(tjvm::allocationCount(), before + 2);
}

TEST(the_nth_allocation_from_now_fails)
{
    // The second allocation of greet is its result string: no pin stays behind, the error is pending.
    tjvm::failAllocation(1);
    jobject greeting = fixture().callStatic(kProbe, "greet", "(Ljava/lang/String;)Ljava/lang/String;", "Bo").l;
    CHECK(greeting == nullptr);
    CHECK(tjvm::allocationFailed());
    CHECK_EQ(tjvm::pinCount(), 0);
    CHECK_EQ(tjvm::takeException().className, std::string("java/lang/OutOfMemoryError"));

    // The first: greet stops before its own buffer.
    tjvm::failAllocation(0);
    CHECK(fixture().callStatic(kProbe, "greet", "(Ljava/lang/String;)Ljava/lang/String;", "Cy").l == nullptr);
    CHECK_EQ(tjvm::takeException().className, std::string("java/lang/OutOfMemoryError"));

    // A plan beyond what the call allocates does not fire; -1 cancels one.
    tjvm::failAllocation(2);
    CHECK_EQ(tjvm::utf8(fixture().callStatic(kProbe, "greet", "(Ljava/lang/String;)Ljava/lang/String;", "Di").l),
             std::string("Hello, Di!"));
    CHECK(!tjvm::allocationFailed());
    tjvm::failAllocation(-1);
    CHECK_EQ(tjvm::utf8(fixture().callStatic(kProbe, "greet", "(Ljava/lang/String;)Ljava/lang/String;", "Ed").l),
             std::string("Hello, Ed!"));
}

TEST(a_plan_ends_with_its_case)
{
    tjvm::failAllocation(0);
    CHECK_EQ(tjvm::endOfCaseReport(), std::string());
    CHECK_EQ(tjvm::allocationCount(), 0);
    CHECK_EQ(tjvm::utf8(fixture().callStatic(kProbe, "greet", "(Ljava/lang/String;)Ljava/lang/String;", "Flo").l),
             std::string("Hello, Flo!"));
}

TEST(the_natives_of_a_class_of_the_class_path)
{
    std::vector<tjvm::NativeMethod> natives = tjvm::nativeMethods(kProbe);
    bool greet = false, plusBase = false, reverse = false;
    for (const auto& n : natives) {
        if (n.name == "greet" && n.sig == "(Ljava/lang/String;)Ljava/lang/String;") greet = n.isStatic;
        if (n.name == "plusBase") plusBase = !n.isStatic && n.sig == "(I)I";
        if (n.name == "reverse") reverse = n.sig == "([I)[I";
        CHECK(n.name != "base");   // a field, not a method
    }
    CHECK(greet);
    CHECK(plusBase);
    CHECK(reverse);
    CHECK(tjvm::nativeMethods("com/corvane/testfixture/NoSuchClass").empty());
    CHECK(tjvm::takeMisuse("no class com/corvane/testfixture/NoSuchClass"));
}
