// The shared helpers of common/: JNI look-ups with one contract (null, the JVM's error left
// pending), the handle <-> int casts, optional system functions, failure lines.
#include <windows.h>

#include <string>

#include "capture.h"
#include "holders/JniHolders.h"
#include "check.h"
#include "intercept.h"
#include "jni/JniHandles.h"
#include "jni/JniLookup.h"
#include "testjvm.h"
#include "win32/FailureLine.h"
#include "win32/OptionalFunction.h"

namespace {

jclass holderClass()
{
    return tjvm::ClassDef("com/corvane/test/Holder")
        .field("count", "I")
        .staticField("LIMIT", "I", 3)
        .method("twice", "()I", [](JNIEnv*, jobject self, const jvalue*) {
            return tjvm::I(2 * tjvm::get(self, "count").i);
        })
        .define();
}

using TickFn = DWORD (WINAPI*)();
DWORD WINAPI fixedTick() { return 4242; }

} // namespace

TEST(lookups_find_members)
{
    JNIEnv* env = tjvm::env();
    jclass cls = holderClass();
    jobject o = tjvm::allocObject("com/corvane/test/Holder");

    jfieldID count = jni::objectFieldID(env, o, "count", "I");
    REQUIRE(count != nullptr);
    env->SetIntField(o, count, 7);
    CHECK_EQ(tjvm::get(o, "count").i, 7);
    CHECK(jni::fieldID(env, cls, "count", "I") == count);
    CHECK(jni::staticFieldID(env, cls, "LIMIT", "I") != nullptr);
    CHECK(jni::objectMethodID(env, o, "twice", "()I") != nullptr);
    CHECK(!tjvm::exceptionPending());

}

TEST(each_failed_lookup_has_its_error_pending)
{
    JNIEnv* env = tjvm::env();
    jclass cls = holderClass();
    jobject o = tjvm::allocObject("com/corvane/test/Holder");
    struct Row { const char* what; bool (*look)(JNIEnv*, jclass, jobject); const char* error; };
    const Row rows[] = {
        {"class", [](JNIEnv* e, jclass, jobject) { return jni::findClass(e, "com/corvane/test/Missing") != nullptr; },
         "java/lang/NoClassDefFoundError"},
        {"field", [](JNIEnv* e, jclass, jobject obj) { return jni::objectFieldID(e, obj, "missing", "I") != nullptr; },
         "java/lang/NoSuchFieldError"},
        {"field type", [](JNIEnv* e, jclass c, jobject) { return jni::fieldID(e, c, "count", "J") != nullptr; },
         "java/lang/NoSuchFieldError"},
        {"static field", [](JNIEnv* e, jclass c, jobject) { return jni::staticFieldID(e, c, "count", "I") != nullptr; },
         "java/lang/NoSuchFieldError"},
        {"method", [](JNIEnv* e, jclass c, jobject) { return jni::methodID(e, c, "thrice", "()I") != nullptr; },
         "java/lang/NoSuchMethodError"},
        {"object method", [](JNIEnv* e, jclass, jobject obj) { return jni::objectMethodID(e, obj, "twice", "()J") != nullptr; },
         "java/lang/NoSuchMethodError"},
        {"static method", [](JNIEnv* e, jclass c, jobject) { return jni::staticMethodID(e, c, "twice", "()I") != nullptr; },
         "java/lang/NoSuchMethodError"},
    };
    for (const Row& row : rows) {
        CHECK(!row.look(env, cls, o));
        tjvm::Thrown thrown = tjvm::takeException();
        if (!thrown.is(row.error)) tst::fail(__FILE__, __LINE__, std::string(row.what) + ": " + thrown.className);
    }
    // A class or object that an earlier call failed to give: null, no new error.
    CHECK(jni::fieldID(env, nullptr, "count", "I") == nullptr);
    CHECK(jni::methodID(env, nullptr, "twice", "()I") == nullptr);
    CHECK(jni::objectFieldID(env, nullptr, "count", "I") == nullptr);
    CHECK(jni::objectMethodID(env, nullptr, "twice", "()I") == nullptr);
    CHECK(!tjvm::exceptionPending());
    // A caller that goes on clears explicitly.
    CHECK(jni::findClass(env, "com/corvane/test/Missing") == nullptr);
    CHECK(jni::clearPending(env));
    CHECK(!jni::clearPending(env));
    CHECK(!tjvm::exceptionPending());
}

TEST(several_fields_stop_at_the_first_missing)
{
    JNIEnv* env = tjvm::env();
    jclass cls = holderClass();
    jfieldID a = nullptr, b = nullptr;
    CHECK(jni::fieldIDs(env, cls, {{&a, "count", "I"}}));
    CHECK(a != nullptr);
    a = nullptr;
    CHECK(!jni::fieldIDs(env, cls, {{&a, "count", "I"}, {&b, "missing", "I"}}));
    CHECK(a != nullptr);
    CHECK(b == nullptr);
    CHECK(tjvm::takeException().is("java/lang/NoSuchFieldError"));
}

TEST(handles_keep_their_32_bits_both_ways)
{
    struct Row { jint value; };
    const Row rows[] = {{0}, {1}, {-1}, {0x7FFFFFFF}, {static_cast<jint>(0x80000002)}, {0x12345678}};
    for (const Row& row : rows) {
        HANDLE h = jni::toHandle<HANDLE>(row.value);
        CHECK_EQ(reinterpret_cast<UINT_PTR>(h), static_cast<UINT_PTR>(static_cast<DWORD>(row.value)));
        CHECK_EQ(jni::toJint(h), row.value);
        CHECK_EQ(jni::toJint(jni::toHandle<HKEY>(row.value)), row.value);
        unsigned long integral = jni::toHandle<unsigned long>(row.value);   // MSIHANDLE-like
        CHECK_EQ(integral, static_cast<unsigned long>(static_cast<DWORD>(row.value)));
        CHECK_EQ(jni::toJint(integral), row.value);
    }
    CHECK(jni::toHandle<HKEY>(static_cast<jint>(0x80000002)) == HKEY_LOCAL_MACHINE);
    CHECK(jni::toHandle<HANDLE>(0) == nullptr);
}

TEST(optional_functions_bound_by_name)
{
    HMODULE self = GetModuleHandleA(nullptr);
    CHECK(sys::optionalFunction<TickFn>("kernel32.dll", "GetTickCount") != nullptr);
    CHECK(sys::optionalFunction<TickFn>("kernel32.dll", "NoSuchFunction") == nullptr);
    CHECK(sys::optionalFunction<TickFn>("nosuchmodule.dll", "GetTickCount") == nullptr);
    CHECK(sys::procAddress<TickFn>(nullptr, "GetTickCount") == nullptr);
    {
        // Looked up at each call: a stand-in seen now is gone with its holder.
        tst::ProcStandIn fixed(self, "GetTickCount", reinterpret_cast<void*>(fixedTick));
        auto tick = sys::optionalFunction<TickFn>("kernel32.dll", "GetTickCount");
        REQUIRE(tick != nullptr);
        CHECK_EQ(tick(), 4242u);
    }
    CHECK(sys::optionalFunction<TickFn>("kernel32.dll", "GetTickCount") != fixedTick);
}

TEST(bound_once_keeps_the_first_address_found)
{
    HMODULE self = GetModuleHandleA(nullptr);
    static sys::OptionalFunction<TickFn> tick("kernel32.dll", "GetTickCount");
    {
        tst::ProcStandIn missing(self, "GetTickCount", nullptr);
        CHECK(tick.get() == nullptr);          // missing so far: looked up again later
        CHECK_EQ(missing.lookups(), 1);
    }
    {
        tst::ProcStandIn fixed(self, "GetTickCount", reinterpret_cast<void*>(fixedTick));
        REQUIRE(tick.get() != nullptr);
        CHECK_EQ(tick.get()(), 4242u);
        CHECK_EQ(fixed.lookups(), 1);
    }
    {
        tst::ProcStandIn other(self, "GetTickCount", nullptr);
        CHECK(tick.get() == fixedTick);        // bound: no look-up any more
        CHECK_EQ(other.lookups(), 0);
    }
}

TEST(failure_lines_take_the_error_once)
{
    std::string out = tst::captureStdout([] {
        SetLastError(ERROR_ACCESS_DENIED);
        CHECK_EQ(sys::printLastError("%s failed: %d\n", "OpenProcessToken"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        SetLastError(1460);
        CHECK_EQ(sys::printLastError("read error: %d\n"), 1460u);
        sys::printError(" last error is: %d\n", 0xFFFFFFFFu);
        sys::printError("%s failed: %d\n", "ExitWindowsEx", 31);
    });
    CHECK_EQ(out, std::string("OpenProcessToken failed: 5\nread error: 1460\n last error is: -1\nExitWindowsEx failed: 31\n"));
}

TEST(global_reference_deleted_once_unless_released)
{
    JNIEnv* env = tjvm::env();
    jstring text = tjvm::str("kept");
    int before = tjvm::globalRefCount();
    {
        hold::GlobalRef ref(env, text);
        REQUIRE(ref);
        CHECK_EQ(tjvm::globalRefCount(), before + 1);
        CHECK(env->IsSameObject(ref.get(), text));
        CHECK_EQ(env->GetObjectRefType(ref.get()), JNIGlobalRefType);
    }
    CHECK_EQ(tjvm::globalRefCount(), before);
    hold::GlobalRef none(env, nullptr);
    CHECK(!none);
    jobject handedOn = nullptr;
    {
        hold::GlobalRef ref(env, text);
        handedOn = ref.release();
    }
    CHECK_EQ(tjvm::globalRefCount(), before + 1);
    env->DeleteGlobalRef(handedOn);
    CHECK_EQ(tjvm::globalRefCount(), before);
}
