// The benchmarks' exact figures, in make test: every case of bench/ once at a small size, its
// results checked by the case, and the JNI calls of its export counted by function after a
// warm-up pass (the first use of a library fills its caches). No times.
#include "Bench.h"
#include "Support.h"

#include "check.h"

#include <map>
#include <string>

namespace {

using Calls = std::map<std::string, long long>;

// What one pass at the smoke size makes: `natives` export calls, each making `perCall`, and
// `extra` besides (rows and elements of one call, the last read of a pipe).
struct Expected {
    const char* name;
    long long natives;
    Calls perCall;
    Calls extra;
};

Calls total(const Expected& e)
{
    Calls all;
    for (auto& c : e.perCall) all[c.first] += c.second * e.natives;
    for (auto& c : e.extra) all[c.first] += c.second;
    return all;
}

std::string show(const Calls& calls)
{
    std::string out;
    for (auto& c : calls) out += (out.empty() ? "" : ", ") + c.first + " " + std::to_string(c.second);
    return out;
}

// The look-ups that no export makes on a path taken per call or per element.
const char* const kLookUps[] = {"FindClass", "GetFieldID", "GetMethodID", "GetStaticFieldID", "GetStaticMethodID"};

const Calls kString = {{"GetStringLength", 1}, {"GetStringRegion", 1}};
Calls plus(Calls a, const Calls& b)
{
    for (auto& c : b) a[c.first] += c.second;
    return a;
}

// A call of IDispatch_Invoke around what its arguments and result take.
const Calls kInvoke = {{"ExceptionOccurred", 1}, {"SetLongField", 1}};
// An array result: its outermost Java array made (and checked), stored into ObjectVal.
const Calls kArrayResult = plus(kInvoke, {{"PushLocalFrame", 1}, {"PopLocalFrame", 1}, {"SetObjectField", 1},
                                          {"DeleteLocalRef", 1}, {"ExceptionCheck", 1}});
// One Jvariant argument read: the array's length, its element, vt and ObjectVal.
const Calls kArgument = {{"GetArrayLength", 1}, {"GetObjectArrayElement", 1}, {"ExceptionCheck", 1},
                         {"GetLongField", 1}, {"GetObjectField", 1}, {"DeleteLocalRef", 2}};
const Calls kGet = plus(plus(plus(kInvoke, kArgument), kString), {{"IsInstanceOf", 1}, {"SetIntField", 1}});
// A class of the class table, recognised as the one kept.
const Calls kSlot = {{"GetArrayLength", 1}, {"GetObjectArrayElement", 1}, {"IsSameObject", 1}, {"DeleteLocalRef", 1}};
// A registry value: the name, the result class's slot, the result object.
const Calls kValue = plus(plus(kString, kSlot), {{"AllocObject", 1}});

const Expected kExpected[] = {
    // One region store per row of the last dimension.
    {"IDispatch_Invoke, a VT_ARRAY | VT_R8 result to double[]", 1,
     plus(kArrayResult, {{"NewDoubleArray", 1}, {"SetDoubleArrayRegion", 1}, {"ExceptionCheck", 1}}), {}},
    {"IDispatch_Invoke, a two-dimensional VT_R8 result to double[][]", 1,   // 4 rows of 3
     plus(kArrayResult, {{"NewObjectArray", 1}}),
     {{"NewDoubleArray", 4}, {"SetDoubleArrayRegion", 4}, {"ExceptionCheck", 3 * 4}, {"SetObjectArrayElement", 4},
      {"DeleteLocalRef", 4}}},
    {"IDispatch_Invoke, a VT_ARRAY | VT_BOOL result to boolean[]", 1,
     plus(kArrayResult, {{"NewBooleanArray", 1}, {"SetBooleanArrayRegion", 1}, {"ExceptionCheck", 1}}), {}},
    {"IDispatch_Invoke, a VT_ARRAY | VT_I4 result to int[]", 1,
     plus(kArrayResult, {{"NewIntArray", 1}, {"SetIntArrayRegion", 1}, {"ExceptionCheck", 1}}), {}},
    // Strings become objects: element by element.
    {"IDispatch_Invoke, a VT_ARRAY | VT_BSTR result to String[]", 1, plus(kArrayResult, {{"NewObjectArray", 1}}),
     {{"NewString", 12}, {"SetObjectArrayElement", 12}, {"DeleteLocalRef", 12}, {"ExceptionCheck", 12}}},
    // The array's class tested, its length asked, one region copy out of it.
    {"IDispatch_Invoke, a double[] argument to VT_ARRAY | VT_R8", 1,
     plus(plus(kInvoke, kArgument), {{"IsInstanceOf", 1}, {"GetArrayLength", 2}, {"GetDoubleArrayRegion", 1},
                                     {"ExceptionCheck", 1}, {"SetDoubleField", 1}}), {}},
    // The Str wrapper's slot as well, and the text.
    {"getRegistryValueNative, REG_SZ values", 20,
     plus(plus(kValue, kSlot), {{"NewString", 1}, {"NewObjectV", 1}, {"ExceptionCheck", 1}, {"SetObjectField", 1},
                                {"DeleteLocalRef", 2}}), {}},
    {"getRegistryValueNative, REG_DWORD values", 20, plus(kValue, {{"SetIntField", 1}}), {}},
    {"getRegistryValueNative, REG_BINARY values", 20,
     plus(kValue, {{"NewByteArray", 1}, {"SetByteArrayRegion", 1}, {"ExceptionCheck", 1}, {"SetObjectField", 1},
                   {"DeleteLocalRef", 1}}), {}},
    {"IDispatch_Invoke, a one-argument property get (String to VT_I4)", 10, kGet, {}},
    {"IDispatch_Invoke, the same get on an apartment-threaded object, from the bridge's apartment", 10, kGet, {}},
    {"getLastModifiedNative, a file's last-write time", 20, kString, {}},
    {"getFlagsNative, a file's attributes", 20, kString, {}},
    // One call for the whole list: a string per name.
    {"getRegSubkeysNative, a key's subkeys", 1, {{"NewObjectArray", 1}},
     {{"NewString", 20}, {"SetObjectArrayElement", 20}, {"ExceptionCheck", 20}, {"DeleteLocalRef", 20}}},
    {"getRegistryValuesNative, a key's value names", 1, {{"NewObjectArray", 1}},
     {{"NewString", 20}, {"SetObjectArrayElement", 20}, {"ExceptionCheck", 20}, {"DeleteLocalRef", 20}}},
    // Four reads of 64 KB, then the end of the pipe.
    {"readFromHandle(int, byte[], int, int), 64 KB asked", 5, {{"GetArrayLength", 1}},
     {{"SetByteArrayRegion", 4}, {"ExceptionCheck", 4}}},
};

const Expected* expectedFor(const std::string& name)
{
    for (const Expected& e : kExpected)
        if (name == e.name) return &e;
    return nullptr;
}

} // namespace

TEST(every_case_has_its_figures)
{
    for (bench::Case* c : bench::cases()) {
        SCOPED_INFO(c->name());
        CHECK(expectedFor(c->name()) != nullptr);
    }
}

TEST(jni_calls_of_each_export_call)
{
    for (bench::Case* c : bench::cases()) {
        SCOPED_INFO(c->name());
        const Expected* e = expectedFor(c->name());
        if (!e) continue;
        tjvm::JniCounts counts;
        try {
            counts = bench::countCalls(*c, c->smokeSize());
        } catch (const bench::Wrong& w) {
            tst::fail(__FILE__, __LINE__, std::string("wrong result: ") + w.what());
            continue;
        }
        CHECK_EQ(counts.natives, e->natives);
        CHECK_EQ(show(counts.calls), show(total(*e)));
        for (const char* lookUp : kLookUps) CHECK_EQ(counts.callsTo(lookUp), 0);
    }
    bench::unregisterServer();
}
