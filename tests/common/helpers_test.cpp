// The shared helpers of common/: JNI look-ups with one contract (null, the JVM's error left
// pending), the handle <-> int casts, optional system functions, failure lines.
#include <windows.h>

#include <string>

#include "capture.h"
#include "holders/JniHolders.h"
#include "check.h"
#include "intercept.h"
#include "jni/JniCache.h"
#include "jni/JniHandles.h"
#include "jni/JniLookup.h"
#include "testjvm.h"
#include "win32/FailureLine.h"
#include "win32/OptionalFunction.h"

namespace {

// Instance field, static field and instance method give the look-ups both hits and near misses,
// such as count asked for as a static. Both tests that use the class call this before allocObject,
// which names it by string.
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

// What the caches below resolve: a class's int field "count", counted.
struct CountField {
    jfieldID count;
};
// Shared by the three caches below, so a test sets it to 0 before it compares the count.
int g_resolved = 0;
// Passed to each cache as its resolver. On false the error from fieldID stays pending for the
// caller. The count goes up before the look-up, so failed attempts are counted too.
bool resolveCount(JNIEnv* env, jclass cls, CountField& m)
{
    ++g_resolved;
    m.count = jni::fieldID(env, cls, "count", "I");
    return m.count != nullptr;
}
// Lives as long as the program. Its test expects the first get to fail, so nothing may define
// com/corvane/test/Later before that.
jni::NamedClassCache<CountField> g_later("com/corvane/test/Later", resolveCount);
jni::NamedClassCache<CountField> g_noCount("com/corvane/test/NoCount", resolveCount);
// Two slots: CountA and CountB fill them, and CountC then shows what happens when there is no
// room.
jni::ClassCache<CountField, 2> g_handedIn(resolveCount);

// Without the field the class itself is found and only resolveCount fails, which gives
// NoSuchFieldError instead of NoClassDefFoundError.
jclass countingClass(const char* name, bool withCount = true)
{
    tjvm::ClassDef c(name);
    if (withCount) c.field("count", "I");
    return c.define();
}

using TickFn = DWORD (WINAPI*)();
// Has the signature and calling convention of GetTickCount, so it can be called through TickFn.
// The fixed result shows which function was reached.
DWORD WINAPI fixedTick() { return 4242; }

} // namespace

TEST(lookups_find_members)
{
    JNIEnv* env = tjvm::env();
    jclass cls = holderClass();
    jobject o = tjvm::allocObject("com/corvane/test/Holder");

    jfieldID count = jni::objectFieldID(env, o, "count", "I");
    REQUIRE(count != nullptr);
    // Writing through the ID and reading back by name shows that the ID means this field, not just
    // that it is non-null.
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
    // The lambdas capture nothing, so they convert to plain function pointers. Each one takes the
    // class and the object, though it uses at most one of them.
    struct Row { const char* what; bool (*look)(JNIEnv*, jclass, jobject); const char* error; };
    // Several rows ask for a name that exists, but with another type or kind: count is an int and
    // not static, and twice returns an int. JNI matches name, descriptor and static or instance
    // together, so these must fail as well.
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
        // Taken in each round, because the next row's JNI look-up must not start with an exception
        // pending.
        tjvm::Thrown thrown = tjvm::takeException();
        // Reports by hand so that the message names the row and the class really thrown.
        if (!thrown.is(row.error)) tst::fail(__FILE__, __LINE__, std::string(row.what) + ": " + thrown.className);
    }
    // A class or object that an earlier call failed to give: null, no new error.
    CHECK(jni::fieldID(env, nullptr, "count", "I") == nullptr);
    CHECK(jni::methodID(env, nullptr, "twice", "()I") == nullptr);
    CHECK(jni::objectFieldID(env, nullptr, "count", "I") == nullptr);
    CHECK(jni::objectMethodID(env, nullptr, "twice", "()I") == nullptr);
    // One check covers the four null calls, since nothing between them takes an exception.
    CHECK(!tjvm::exceptionPending());
    // A caller that goes on clears explicitly.
    CHECK(jni::findClass(env, "com/corvane/test/Missing") == nullptr);
    CHECK(jni::clearPending(env));
    // The result says whether there was anything to clear, so the second call gives false.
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
    // Emptied so that the non-null value checked below can only come from the second call.
    a = nullptr;
    // count is stored before missing fails, so a partial result remains. A caller must go by the
    // return value, not by an ID that happens to be set.
    CHECK(!jni::fieldIDs(env, cls, {{&a, "count", "I"}, {&b, "missing", "I"}}));
    CHECK(a != nullptr);
    CHECK(b == nullptr);
    CHECK(tjvm::takeException().is("java/lang/NoSuchFieldError"));
}

TEST(handles_keep_their_32_bits_both_ways)
{
    struct Row { jint value; };
    // The values with the top bit set matter most: as jint they are negative, as handles they are
    // large unsigned numbers.
    const Row rows[] = {{0}, {1}, {-1}, {0x7FFFFFFF}, {static_cast<jint>(0x80000002)}, {0x12345678}};
    for (const Row& row : rows) {
        HANDLE h = jni::toHandle<HANDLE>(row.value);
        // Going through DWORD takes the 32 bits as unsigned before any widening, so -1 is expected
        // as 0xFFFFFFFF.
        CHECK_EQ(reinterpret_cast<UINT_PTR>(h), static_cast<UINT_PTR>(static_cast<DWORD>(row.value)));
        CHECK_EQ(jni::toJint(h), row.value);
        CHECK_EQ(jni::toJint(jni::toHandle<HKEY>(row.value)), row.value);
        unsigned long integral = jni::toHandle<unsigned long>(row.value);   // MSIHANDLE-like
        CHECK_EQ(integral, static_cast<unsigned long>(static_cast<DWORD>(row.value)));
        CHECK_EQ(jni::toJint(integral), row.value);
    }
    // As a Java int this predefined key is -2147483646, and it must still arrive as the same
    // constant.
    CHECK(jni::toHandle<HKEY>(static_cast<jint>(0x80000002)) == HKEY_LOCAL_MACHINE);
    CHECK(jni::toHandle<HANDLE>(0) == nullptr);
}

TEST(optional_functions_bound_by_name)
{
    // The module of the running program. GetModuleHandleA adds no reference, so there is nothing
    // to free.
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
    // Compares addresses, because the value of the real tick count cannot be predicted.
    CHECK(sys::optionalFunction<TickFn>("kernel32.dll", "GetTickCount") != fixedTick);
}

TEST(bound_once_keeps_the_first_address_found)
{
    HMODULE self = GetModuleHandleA(nullptr);
    // The three blocks build on this one object and must stay in order: a miss, the first hit,
    // then no look-up at all.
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
        // Two get() calls but one look-up: the second call used the kept address.
        CHECK_EQ(fixed.lookups(), 1);
    }
    {
        // Would answer null if it were asked, so a repeated look-up would show both in the address
        // and in the count.
        tst::ProcStandIn other(self, "GetTickCount", nullptr);
        CHECK(tick.get() == fixedTick);        // bound: no look-up any more
        CHECK_EQ(other.lookups(), 0);
    }
}

TEST(failure_lines_take_the_error_once)
{
    std::string out = tst::captureStdout([] {
        SetLastError(ERROR_ACCESS_DENIED);
        // The printed error is also returned, so a caller need not ask GetLastError again after
        // output that may have changed it.
        CHECK_EQ(sys::printLastError("%s failed: %d\n", "OpenProcessToken"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        SetLastError(1460);
        CHECK_EQ(sys::printLastError("read error: %d\n"), 1460u);
        // The format prints the DWORD as signed, so 0xFFFFFFFF comes out as -1.
        sys::printError(" last error is: %d\n", 0xFFFFFFFFu);
        sys::printError("%s failed: %d\n", "ExitWindowsEx", 31);
    });
    CHECK_EQ(out, std::string("OpenProcessToken failed: 5\nread error: 1460\n last error is: -1\nExitWindowsEx failed: 31\n"));
}

TEST(global_reference_deleted_once_unless_released)
{
    JNIEnv* env = tjvm::env();
    jstring text = tjvm::str("kept");
    // Counts are compared with this start value, as other global references may already exist.
    int before = tjvm::globalRefCount();
    {
        hold::GlobalRef ref(env, text);
        REQUIRE(ref);
        CHECK_EQ(tjvm::globalRefCount(), before + 1);
        // A global reference is another handle to the same object, so the handles themselves
        // cannot be compared with ==.
        CHECK(env->IsSameObject(ref.get(), text));
        CHECK_EQ(env->GetObjectRefType(ref.get()), JNIGlobalRefType);
    }
    CHECK_EQ(tjvm::globalRefCount(), before);
    hold::GlobalRef none(env, nullptr);
    CHECK(!none);
    jobject handedOn = nullptr;
    {
        hold::GlobalRef ref(env, text);
        // Ownership passes to handedOn: the end of the block deletes nothing, and the count stays
        // one higher until DeleteGlobalRef below.
        handedOn = ref.release();
    }
    CHECK_EQ(tjvm::globalRefCount(), before + 1);
    env->DeleteGlobalRef(handedOn);
    CHECK_EQ(tjvm::globalRefCount(), before);
}

TEST(a_class_found_by_name_is_kept_once_with_its_members)
{
    JNIEnv* env = tjvm::env();
    int globals = tjvm::globalRefCount();
    // Not there yet: the look-up's error pending, nothing kept, asked again next time.
    CHECK(g_later.get(env) == nullptr);
    CHECK(tjvm::takeException().is("java/lang/NoClassDefFoundError"));
    jclass later = countingClass("com/corvane/test/Later");
    g_resolved = 0;
    const jni::Resolved<CountField>* r = g_later.get(env);
    REQUIRE(r != nullptr);
    CHECK(env->IsSameObject(r->cls, later));
    CHECK(r->members.count == jni::fieldID(env, later, "count", "I"));
    // The same address again, so the entry was neither copied nor rebuilt.
    CHECK(g_later.get(env) == r);
    CHECK_EQ(g_resolved, 1);
    CHECK_EQ(tjvm::globalRefsTo(later), 1);
    // A member that is missing: nothing kept, the error pending, tried again.
    countingClass("com/corvane/test/NoCount", false);
    for (int i = 0; i < 2; ++i) {
        CHECK(g_noCount.get(env) == nullptr);
        CHECK(tjvm::takeException().is("java/lang/NoSuchFieldError"));
    }
    // One for Later and one for each of the two failed tries on NoCount.
    CHECK_EQ(g_resolved, 3);
    CHECK_EQ(tjvm::globalRefCount(), globals + 1);
    // String, once per library.
    jclass string = jni::stringClass(env);
    REQUIRE(string != nullptr);
    CHECK(jni::stringClass(env) == string);
    CHECK(env->IsSameObject(string, tjvm::findClass("java/lang/String")));
    // Later and String. This needs stringClass to be first used in this test, otherwise globals
    // would already include its reference.
    CHECK_EQ(tjvm::globalRefCount(), globals + 2);
    // Matches the two references still held here, Later's and String's.
    tjvm::keepRefs(2);
}

TEST(classes_handed_in_are_kept_up_to_the_capacity)
{
    JNIEnv* env = tjvm::env();
    jclass a = countingClass("com/corvane/test/CountA"), b = countingClass("com/corvane/test/CountB"),
           c = countingClass("com/corvane/test/CountC");
    g_resolved = 0;
    CountField m{};
    CHECK(g_handedIn.get(env, a, m));
    CHECK(m.count == jni::fieldID(env, a, "count", "I"));
    CHECK(g_handedIn.get(env, a, m));
    CHECK(g_handedIn.get(env, b, m));
    CHECK(m.count == jni::fieldID(env, b, "count", "I"));
    CHECK(g_handedIn.get(env, a, m));
    CHECK(g_handedIn.get(env, b, m));
    // Five calls, two look-ups: one for each class.
    CHECK_EQ(g_resolved, 2);
    // A third class is not kept: its members are looked up at each use.
    for (int i = 0; i < 2; ++i) {
        CHECK(g_handedIn.get(env, c, m));
        CHECK(m.count == jni::fieldID(env, c, "count", "I"));
    }
    // The two from before plus one for each use of CountC.
    CHECK_EQ(g_resolved, 4);
    CHECK_EQ(tjvm::globalRefsTo(a), 1);
    CHECK_EQ(tjvm::globalRefsTo(b), 1);
    CHECK_EQ(tjvm::globalRefsTo(c), 0);
    // CountA is still answered without a look-up, so CountC did not push it out.
    CHECK(g_handedIn.get(env, a, m));
    CHECK_EQ(g_resolved, 4);
    // A class without the member: false, its error pending, nothing kept.
    jclass none = countingClass("com/corvane/test/CountNone", false);
    CHECK(!g_handedIn.get(env, none, m));
    CHECK(tjvm::takeException().is("java/lang/NoSuchFieldError"));
    CHECK_EQ(tjvm::globalRefsTo(none), 0);
    // A null class gives false without an error of its own. The exception of the call before had
    // to be taken first for the next check to show this.
    CHECK(!g_handedIn.get(env, nullptr, m));
    CHECK(!tjvm::exceptionPending());
    tjvm::keepRefs(2);
}
