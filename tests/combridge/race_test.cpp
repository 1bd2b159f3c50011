// Java code on another thread changes a call's Java arguments while the server runs: their
// types, the arrays that carry them, the argument array's elements. What the bridge pinned and
// allocated for the call goes back from what it recorded when it converted the arguments, and
// the server's values land in the arrays the call was made with.
#include "bridge.h"

#include "check.h"

#include "../fixtures/vltserver/vltserver.h"

#include <functional>
#include <string>
#include <vector>

using namespace bt;

namespace {

constexpr long long kServerDateMillis = 946724400000LL;   // VLT_SERVER_DATE, 2000-01-01 12:00 in Berlin
constexpr long long kOtherMillis = 123456789LL;

// One argument: how it is made, what the other thread does to it, and what must hold after.
struct Arg {
    const char* name;
    std::function<jobject()> carrier;            // the Java value in ObjectVal (null: none)
    long long vt;
    std::function<jobject(JNIEnv*)> stranger;    // what the other thread puts into ObjectVal (or null)
    long long strangerVt;                        // the vt it sets (-1: leaves it)
    enum { InPlace, Nulled, Replaced } slot;     // the argument array's element: kept, null, another Jvariant
    std::function<void(jobject carrier)> checkCarrier;     // the server's value reached the call's array
    std::function<void(jobject stranger)> checkStranger;   // the other thread's array was not touched
};

// Global references: the other thread cannot use this thread's local ones.
struct Shared {
    jobjectArray args = nullptr;
    std::vector<jobject> jvariants;
    std::vector<jobject> strangers;
    const std::vector<Arg>* rows = nullptr;
};

DWORD WINAPI meddle(void* p)
{
    auto* s = static_cast<Shared*>(p);
    JNIEnv* env = tjvm::env();   // a Java thread of its own
    for (size_t i = 0; i < s->rows->size(); ++i) {
        const Arg& a = (*s->rows)[i];
        jobject jvariant = s->jvariants[i];
        if (a.stranger) {
            jobject local = a.stranger(env);
            s->strangers[i] = env->NewGlobalRef(local);
            tjvm::set(jvariant, "ObjectVal", tjvm::L(local));
        }
        if (a.strangerVt >= 0)
            tjvm::set(jvariant, "vt", tjvm::J(a.strangerVt));
        if (a.slot == Arg::Nulled)
            env->SetObjectArrayElement(s->args, static_cast<jsize>(i), nullptr);
        else if (a.slot == Arg::Replaced)
            env->SetObjectArrayElement(s->args, static_cast<jsize>(i), jv(VT_EMPTY));
    }
    return 0;
}

void WINAPI onInvoke(void* context)
{
    HANDLE t = CreateThread(nullptr, 0, meddle, context, 0, nullptr);
    if (t) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
}

std::string misuseText()
{
    std::string out;
    for (const std::string& m : tjvm::takeMisuses())
        out += m + "\n";
    return out;
}

} // namespace

TEST(arguments_changed_by_another_thread_during_the_call)
{
    int probe = newProbe();
    int kept = newProbe();
    LONG live = fixtureLive();
    const std::vector<Arg> rows = {
        {"int[] swapped for another int[]", [] { return tjvm::newIntArray({41}); }, VT_I4 | VT_BYREF,
         [](JNIEnv*) { return tjvm::newIntArray({5}); }, -1, Arg::InPlace,
         [](jobject a) { CHECK_EQ(element<jint>(a, 0), VLT_SERVER_I4); },
         [](jobject a) { CHECK_EQ(element<jint>(a, 0), 5); }},
        {"double[] retyped as int[]", [] { return tjvm::newDoubleArray({1}); }, VT_R8 | VT_BYREF,
         nullptr, VT_I4 | VT_BYREF, Arg::InPlace,
         [](jobject a) { CHECK_EQ(element<jdouble>(a, 0), VLT_SERVER_R8); }, nullptr},
        {"boolean[] dropped from the arguments", [] { return tjvm::newBooleanArray({JNI_FALSE}); }, VT_BOOL | VT_BYREF,
         nullptr, -1, Arg::Nulled,
         [](jobject a) { CHECK_EQ(element<jboolean>(a, 0), JNI_TRUE); }, nullptr},
        {"String[] swapped and retyped", [] { return tjvm::newStringArray({"in"}); }, VT_BSTR | VT_BYREF,
         [](JNIEnv*) { return tjvm::newStringArray({"other"}); }, VT_I4 | VT_BYREF, Arg::InPlace,
         [](jobject a) { CHECK(tjvm::utf16(tjvm::elements<jobject>(a)[0]) == std::u16string(u"server \u00e9t\u00e9")); },
         [](jobject a) { CHECK(tjvm::strings(a) == std::vector<std::string>({"other"})); }},
        {"Date[] swapped", [] { return tjvm::newObjectArray("java/util/Date", {newDate(0)}); }, VT_DATE | VT_BYREF,
         [](JNIEnv*) { return tjvm::newObjectArray("java/util/Date", {newDate(kOtherMillis)}); }, -1, Arg::InPlace,
         [](jobject a) { CHECK_EQ(dateMillis(tjvm::elements<jobject>(a)[0]), kServerDateMillis); },
         [](jobject a) { CHECK_EQ(dateMillis(tjvm::elements<jobject>(a)[0]), kOtherMillis); }},
        {"Object[] of a VARIANT replaced by another Jvariant", [] { return one("java/lang/Object", tjvm::str("x")); },
         VT_VARIANT | VT_BYREF, nullptr, -1, Arg::Replaced,
         [](jobject a) { CHECK_EQ(tjvm::toString(tjvm::elements<jobject>(a)[0]), std::string("7")); }, nullptr},
        {"Object[] of an array swapped and retyped", [] { return one("java/lang/Object", tjvm::newIntArray({1, 2})); },
         VT_ARRAY | VT_I4 | VT_BYREF,
         [](JNIEnv*) { return one("java/lang/Object", tjvm::newIntArray({3})); }, VT_ARRAY | VT_BSTR | VT_BYREF,
         Arg::InPlace,
         [](jobject a) { CHECK(tjvm::elements<jint>(tjvm::elements<jobject>(a)[0]) == std::vector<jint>({7, 8, 9})); },
         [](jobject a) { CHECK(tjvm::elements<jint>(tjvm::elements<jobject>(a)[0]) == std::vector<jint>({3})); }},
        {"Dispatch[] swapped", [=] { return one(kDispatch, dispatchObject(kept)); }, VT_DISPATCH | VT_BYREF,
         [](JNIEnv*) { return one(kDispatch, dispatchObject(0)); }, -1, Arg::InPlace,
         [=](jobject a) { CHECK_EQ(tjvm::get(tjvm::elements<jobject>(a)[0], "IDispatch").i, kept); },
         [](jobject a) { CHECK_EQ(tjvm::get(tjvm::elements<jobject>(a)[0], "IDispatch").i, 0); }},
        {"a string by value retyped", [] { return tjvm::str("plain"); }, VT_BSTR, nullptr, VT_I4, Arg::InPlace,
         nullptr, nullptr},
        {"a string array by value retyped", [] { return tjvm::newStringArray({"a"}); }, VT_ARRAY | VT_BSTR, nullptr,
         VT_EMPTY, Arg::InPlace, nullptr, nullptr},
        {"short[] retyped as empty", [] { return tjvm::newShortArray({1}); }, VT_I2 | VT_BYREF, nullptr, VT_EMPTY,
         Arg::InPlace, [](jobject a) { CHECK_EQ(element<jshort>(a, 0), VLT_SERVER_I2); }, nullptr},
        {"long[] taken away", [] { return tjvm::newLongArray({1}); }, VT_CY | VT_BYREF,
         [](JNIEnv*) { return static_cast<jobject>(nullptr); }, -1, Arg::Replaced,
         [](jobject a) { CHECK_EQ(element<jlong>(a, 0), VLT_SERVER_CY); }, nullptr},
    };

    AllocTracker tracker;
    std::vector<jobject> carriers;
    std::vector<jobject> values;
    for (const Arg& a : rows) {
        carriers.push_back(a.carrier());
        values.push_back(jvObject(a.vt, carriers.back()));
    }
    jobjectArray arguments = args(values);
    JNIEnv* env = tjvm::env();
    Shared shared;
    shared.rows = &rows;
    shared.args = static_cast<jobjectArray>(env->NewGlobalRef(arguments));
    for (jobject v : values)
        shared.jvariants.push_back(env->NewGlobalRef(v));
    shared.strangers.assign(rows.size(), nullptr);

    fixtureSetHook(onInvoke, &shared);
    jobject result = jv(VT_EMPTY);
    invoke(probe, arguments, dispid(probe, "Hooked"), DISPATCH_METHOD, result);
    fixtureSetHook(nullptr, nullptr);
    ComError e = takeComError();
    CHECK(!e.thrown);
    CHECK_EQ(e.message, std::string());

    // Nothing misused, nothing held or leaked: every pin went back to the array it came from.
    CHECK_EQ(misuseText(), std::string());
    CHECK_EQ(tjvm::pinCount(), 0);
    CHECK_EQ(tracker.outstanding(), std::string());
    CHECK_EQ(refCount(kept), 1u);
    CHECK_EQ(fixtureLive(), live);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_INFO(rows[i].name);
        if (rows[i].checkCarrier)
            rows[i].checkCarrier(carriers[i]);
        if (rows[i].checkStranger && shared.strangers[i])
            rows[i].checkStranger(shared.strangers[i]);
    }

    env->DeleteGlobalRef(shared.args);
    for (jobject g : shared.jvariants)
        env->DeleteGlobalRef(g);
    for (jobject g : shared.strangers)
        if (g)
            env->DeleteGlobalRef(g);
    CHECK_EQ(releaseObject(kept), 0);
    CHECK_EQ(releaseObject(probe), 0);
}
