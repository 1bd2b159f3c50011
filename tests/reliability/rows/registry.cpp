// Rows of RegistryControlWin32: the agent library's (with the hardware queries) and the patch
// library's copy, which asserts on a class table that lacks a class, field or constructor.
#include "../Sweep.h"

#include "check.h"

namespace {

using namespace rel;

// Describes, for each native registry call, a working baseline and the outcome expected when an
// argument goes bad, then chains the calls into families that run as a sequence. registryRows
// builds the same rows twice, once per library, and the patch flag adds assertions and a printed
// line where that library behaves differently. A row's base prepares the case's own key and
// returns the arguments, the call runs, and succeedsWhen looks at the result or at the registry
// itself, with an empty text meaning all is well. The small helpers turn keys into the jint form
// that Java passes and back. The hardware queries take no arguments and exist for the agent
// library alone.
const char kAgentClass[] = "com/corvane/hvx6283e/win32/RegistryControlWin32";
const char kPatchClass[] = "com/corvane/tools/registry/RegistryControlWin32";

// The class table a Java caller hands in: test-only result classes by slot, then Str.
jobjectArray classTable()
{
    // The order is the contract: the index of a name is the slot the native code reads. Slots 0 to
    // 5 hold one field named value, slot 6 holds five counters, and Str follows as slot 7, so the
    // full table has eight entries.
    static const char* const names[] = {
        "com/corvane/test/reliability/RegDword", "com/corvane/test/reliability/RegExpand",
        "com/corvane/test/reliability/RegString", "com/corvane/test/reliability/RegMulti",
        "com/corvane/test/reliability/RegBinary", "com/corvane/test/reliability/RegNone",
        "com/corvane/test/reliability/RegInfo",
    };
    // One signature per slot from 0 to 5, in the order of names: slot 0 is an int, slots 1 and 2
    // are Str objects, slots 3 to 5 are byte arrays. Slot 6 has other fields, which is why the
    // loop below stops at 6 and that class is defined by itself.
    static const char* const valueSigs[] = {"I", "Lcom/corvane/str/Str;", "Lcom/corvane/str/Str;", "[B", "[B", "[B"};
    // Baselines call classTable again and again, but the classes are defined on the first call;
    // later calls go straight to the lookup and build a new array from the same classes.
    static bool declared = false;
    if (!declared) {
        declared = true;
        for (int slot = 0; slot < 6; ++slot) tjvm::ClassDef(names[slot]).field("value", valueSigs[slot]).define();
        tjvm::ClassDef(names[6]).field("numSubkeys", "I").field("maxSubkeyLen", "I").field("numValues", "I")
            .field("maxValueNameLen", "I").field("maxValueDataLen", "I").define();
    }
    std::vector<jobject> slots;
    for (const char* n : names) slots.push_back(tjvm::findClass(n));
    // Must stay last: a text result needs its own class from slot 2 and Str from slot 7, and a
    // name added before this line would move Str.
    slots.push_back(tjvm::findClass("com/corvane/str/Str"));
    return tjvm::newObjectArray("java/lang/Class", slots);
}

// The step through UINT32 keeps the upper half zero where pointers have 64 bits: -1 becomes
// 0xFFFFFFFF, while a direct widening of the signed value would set all 64 bits.
HKEY keyOf(jint v) { return reinterpret_cast<HKEY>(static_cast<UINT_PTR>(static_cast<UINT32>(v))); }

// The size comes from the string object, so zero bytes inside the data are kept and no terminator
// is added. A caller that writes REG_SZ has to include the final NUL itself.
void setValue(Case& c, const char* name, DWORD type, const std::string& bytes)
{
    REQUIRE_EQ(RegSetValueExA(c.key(), name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                              static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
}

// An empty subkey name gives a second handle to the case's own key. The caller owns it and can
// close it without closing the handle that the case goes on using.
jint openedKey(Case& c)
{
    HKEY k = nullptr;
    REQUIRE_EQ(RegOpenKeyExA(c.key(), "", 0, KEY_READ, &k), ERROR_SUCCESS);
    return static_cast<jint>(reinterpret_cast<UINT_PTR>(k));
}

// A key handle that was open and is closed now.
jint closedKey(Case& c, int)
{
    // The number was once a real handle, unlike an invented one. The system may give it out again,
    // so a key opened between this close and the call under test could make it valid once more.
    jint k = openedKey(c);
    RegCloseKey(keyOf(k));
    return k;
}

// Answers in the form succeedsWhen wants: empty when the key opens, a message otherwise. Any
// failure to open counts as no key, a refused access included.
std::string keyExists(Case& c, const char* path)
{
    HKEY k;
    if (RegOpenKeyExA(c.key(), path, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::string("no key ") + path;
    RegCloseKey(k);
    return "";
}

void closeReturnedKey(Case&, const Result& r) { RegCloseKey(keyOf(r.i())); }

jbyteArray bytes(const std::string& b) { return tjvm::newByteArray(b); }

void registryRows(const char* lib, const char* cls)
{
    // Compares the text, not the pointers. The flag marks the places below where the two libraries
    // differ; the rest of each row is shared.
    const bool patch = std::string(lib) == kPatch;
    // What the patch library does by design with a table that lacks what it reads.
    const Expect asserts = skip("the patch library ends the process by an assertion here, as it must "
                                "(tests/patchsupport/registry/asserts_test.cpp)");

    Row& info = row(lib, cls, "getRegistryInfoNative", "(I[Ljava/lang/Class;)Ljava/lang/Object;")
        .roleList({Role::Handle, Role::Classes})
        .failsWithNull()
        .closedBy(closedKey)
        .watching(WatchRegistry)
        .base([](Case& c) { c.subkey("a"); return Args{c.keyHandle(), tjvm::L(classTable())}; })
        .succeedsWhen([](Case&, const Result& r) {
            // The base makes exactly one subkey, so 1 shows that the count was taken from this key
            // and stored in the object made from slot 6.
            return tjvm::get(r.l(), "numSubkeys").i == 1 ? "" : "numSubkeys is not 1";
        })
        // Only slot 6 is read.
        .when(1, Bad::ShortArray, succeeds("seven slots hold slot 6"))
        .whenLabel("with a null first element", succeeds("slot 0 is not read"));
    // Runs over all eight slots and leaves out 6, the one that is read. The space after the number
    // ends it within the longer label, which goes on with what was put there, as in "slot 6 null".
    for (int slot = 0; slot < 8; ++slot) {
        if (slot == 6) continue;
        info.whenLabel("slot " + std::to_string(slot) + " ", succeeds("only slot 6 is read"));
    }
    if (patch) {
        // A short array is not among these: it has seven slots, 0 to 6, so the class this call
        // needs is still there. The text value row further down does need slot 7 and asserts on
        // the same array.
        info.when(1, Bad::Null, asserts).when(1, Bad::EmptyArray, asserts)
            .whenLabel("slot 6 null", asserts).whenLabel("slot 6 java.lang.Object", asserts);
    }

    // On success the result is a new handle that belongs to the caller, so releases closes it;
    // without that each successful call would leave a key open. Argument indexes in when count
    // from 0, while the labels count from 1: index 1 here is "arg 2 (name)".
    row(lib, cls, "getRegistryKeyNative", "(ILjava/lang/String;I)I")
        .roleList({Role::Handle, Role::Name, Role::Value})
        .failsWith(0)
        .closedBy(closedKey)
        .watching(WatchRegistry)
        .base([](Case& c) { c.subkey("sub"); return Args{c.keyHandle(), "sub", tjvm::I(KEY_READ)}; })
        .releases(closeReturnedKey)
        .when(1, Bad::Empty, succeeds("an empty path opens the parent itself"));

    // The call closes what it is given, so the base opens a separate handle for it. Passing the
    // case's own key would leave the later steps of the case with a closed one.
    row(lib, cls, "releaseRegistryKeyNative", "(I)I")
        .roleList({Role::Handle})
        .failsUnless(ERROR_SUCCESS)
        .closedBy(closedKey)
        .watching(WatchRegistry)
        .base([](Case& c) { return Args{tjvm::I(openedKey(c))}; })
        // The key goes to RegCloseKey unchanged; the system takes the values from 0x80000000
        // on for predefined keys, which it "closes" without doing anything.
        .when(0, Bad::MinusOne, result(ERROR_SUCCESS));

    Row& value = row(lib, cls, "getRegistryValueNative", "(ILjava/lang/String;[Ljava/lang/Class;)Ljava/lang/Object;")
        .roleList({Role::Handle, Role::Name, Role::Classes})
        .failsWithNull()
        .closedBy(closedKey)
        .watching(WatchRegistry)
        .base([](Case& c) {
            // Four letters and the terminator make five bytes. The explicit length is needed
            // because a string built from the bare literal would end before the NUL.
            setValue(c, "val", REG_SZ, std::string("text\0", 5));
            return Args{c.keyHandle(), "val", tjvm::L(classTable())};
        })
        .succeedsWhen([](Case&, const Result& r) {
            // Two objects deep: the result's value field holds a Str, and the characters are in
            // that object's text field. A null Str is reported as a wrong value and is not read.
            jobject str = tjvm::get(r.l(), "value").l;
            return str && tjvm::getString(str, "text") == "text" ? "" : "the value is not \"text\"";
        })
        // A REG_SZ value reads slots 2 and 7.
        .whenLabel("with a null first element", succeeds("slot 0 is not read"));
    // The six slots that a text value leaves alone; 2 and 7 are missing from the list because a
    // bad class there does matter.
    for (int slot : {0, 1, 3, 4, 5, 6}) value.whenLabel("slot " + std::to_string(slot) + " ", succeeds("a text value reads slots 2 and 7"));
    if (patch) {
        // The short array ends at slot 6, so Str in slot 7 is out of reach and the text cannot be
        // built.
        value.when(2, Bad::Null, asserts).when(2, Bad::EmptyArray, asserts).when(2, Bad::ShortArray, asserts)
            .whenLabel("slot 2 ", asserts).whenLabel("slot 7 ", asserts);
    }

    // Both calls have the same signature and failure value, so one row description serves them;
    // they differ in what the base has to create.
    for (const char* method : {"getRegSubkeysNative", "getRegistryValuesNative"}) {
        bool subkeys = std::string(method) == "getRegSubkeysNative";
        row(lib, cls, method, "(I)[Ljava/lang/String;")
            .roleList({Role::Handle})
            .failsWithNull()
            .closedBy(closedKey)
            .watching(WatchRegistry)
            .base([subkeys](Case& c) {
                // Either branch leaves exactly two names to list. The check counts them and does
                // not depend on the order in which the registry returns them.
                if (subkeys) { c.subkey("one"); c.subkey("two"); }
                else { setValue(c, "one", REG_DWORD, std::string(4, '\1')); setValue(c, "two", REG_SZ, std::string("2\0", 2)); }
                return Args{c.keyHandle()};
            })
            .succeedsWhen([](Case&, const Result& r) {
                return tjvm::strings(r.l()).size() == 2 ? "" : "not the two names";
            });
    }

    // The check opens "made" by path and does not use the returned handle, so it shows that the
    // key really is in the registry. The handle still has to be closed, as with
    // getRegistryKeyNative.
    Row& create = row(lib, cls, "createRegistryKeyNative", "(ILjava/lang/String;II)I")
        .roleList({Role::Handle, Role::Name, Role::Value, Role::Value})
        .failsWith(0)
        .closedBy(closedKey)
        .watching(WatchRegistry)
        .base([](Case& c) { return Args{c.keyHandle(), "made", tjvm::I(REG_OPTION_NON_VOLATILE), tjvm::I(KEY_ALL_ACCESS)}; })
        .succeedsWhen([](Case& c, const Result&) { return keyExists(c, "made"); })
        .releases(closeReturnedKey)
        .when(1, Bad::Empty, succeeds("an empty path opens the parent itself"))
        .when(1, Bad::LoneHigh, succeeds("the name holds the code page's default character"))
        .when(1, Bad::LoneLow, succeeds("the name holds the code page's default character"))
        .when(1, Bad::NotInCodePage, succeeds("the name holds the code page's default character"));
    // This format is expected from the patch library's copy and is not listed for the agent's.
    if (patch) create.prints({"createRegistryKeyNative: %s\n"});

    // keyExists is turned round here: its empty answer means that the key opened, which after a
    // removal is the failure.
    row(lib, cls, "removeRegistryKeyNative", "(ILjava/lang/String;)Z")
        .roleList({Role::Handle, Role::Name})
        .failsWithBool(false)
        .closedBy(closedKey)
        .watching(WatchRegistry)
        .base([](Case& c) { c.subkey("gone"); return Args{c.keyHandle(), "gone"}; })
        .succeedsWhen([](Case& c, const Result&) { return keyExists(c, "gone").empty() ? "the key is still there" : ""; })
        // A key that is absent counts as removed.
        .when(1, Bad::LoneHigh, succeeds("no such key: absent counts as removed"))
        .when(1, Bad::LoneLow, succeeds("no such key: absent counts as removed"))
        .when(1, Bad::NotInCodePage, succeeds("no such key: absent counts as removed"));

    // Both setters are held to the same expectations. The data is "a" and three zero bytes, so a
    // length taken from the first NUL would store 1 byte and fail the check for 4.
    for (const char* method : {"setRegistryValueNative", "setRegistryValueNativeWin9x"}) {
        row(lib, cls, method, "(ILjava/lang/String;[BI)Z")
            .roleList({Role::Handle, Role::Name, Role::Bytes, Role::Value})
            .failsWithBool(false)
            .closedBy(closedKey)
            .watching(WatchRegistry)
            .base([](Case& c) { return Args{c.keyHandle(), "v", tjvm::L(bytes(std::string("a\0\0\0", 4))), tjvm::I(REG_BINARY)}; })
            .succeedsWhen([](Case& c, const Result&) {
                // With no data buffer the query returns just the type and the size, which is
                // enough to tell that four bytes arrived.
                DWORD type = 0, size = 0;
                return RegQueryValueExA(c.key(), "v", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size == 4
                           ? "" : "the value was not written";
            })
            .when(2, Bad::EmptyArray, succeeds("an empty value is a value"))
            // Value names may have up to 16383 characters.
            .whenLabel("arg 2 (name) 259 ", succeeds("a value name of that length is one"))
            .whenLabel("arg 2 (name) 260 ", succeeds("a value name of that length is one"))
            .whenLabel("arg 2 (name) 261 ", succeeds("a value name of that length is one"))
            .whenLabel("arg 2 (name) 1023 ", succeeds("a value name of that length is one"))
            .whenLabel("arg 2 (name) 1024 ", succeeds("a value name of that length is one"))
            .whenLabel("arg 2 (name) 1025 ", succeeds("a value name of that length is one"))
            .when(1, Bad::LoneHigh, succeeds("the name is written as the text Java gave"))
            .when(1, Bad::LoneLow, succeeds("the name is written as the text Java gave"))
            .when(1, Bad::NotInCodePage, succeeds("the name is written as the text Java gave"))
            .when(1, Bad::Empty, succeeds("the empty name is the key's default value"));
    }

    // The odd names that the setter accepts are accepted here too, but no value has them, so the
    // removal has nothing to do and reports success.
    row(lib, cls, "removeRegistryValueNative", "(ILjava/lang/String;)Z")
        .roleList({Role::Handle, Role::Name})
        .failsWithBool(false)
        .closedBy(closedKey)
        .watching(WatchRegistry)
        .base([](Case& c) { setValue(c, "gone", REG_DWORD, std::string(4, '\0')); return Args{c.keyHandle(), "gone"}; })
        .succeedsWhen([](Case& c, const Result&) {
            // With every output pointer null the query only answers whether the value exists.
            return RegQueryValueExA(c.key(), "gone", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS ? "the value is still there" : "";
        })
        .when(1, Bad::Empty, succeeds("no default value: absent counts as removed"))
        .whenLabel("arg 2 (name) 259 ", succeeds("no such value: absent counts as removed"))
        .whenLabel("arg 2 (name) 260 ", succeeds("no such value: absent counts as removed"))
        .whenLabel("arg 2 (name) 261 ", succeeds("no such value: absent counts as removed"))
        .whenLabel("arg 2 (name) 1023 ", succeeds("no such value: absent counts as removed"))
        .whenLabel("arg 2 (name) 1024 ", succeeds("no such value: absent counts as removed"))
        .whenLabel("arg 2 (name) 1025 ", succeeds("no such value: absent counts as removed"))
        .when(1, Bad::LoneHigh, succeeds("no such value: absent counts as removed"))
        .when(1, Bad::LoneLow, succeeds("no such value: absent counts as removed"))
        .when(1, Bad::NotInCodePage, succeeds("no such value: absent counts as removed"));
}

} // namespace

REL_ROWS(registry)
{
    registryRows(kAgent, kAgentClass);
    registryRows(kPatch, kPatchClass);

    // The hardware queries: no arguments, so only their baselines run here.
    row(kAgent, kAgentClass, "getCPU", "()I").failsSilently().base([](Case&) { return Args{}; })
        .succeedsWhen([](Case&, const Result& r) {
            // Accepts -1 or a number from 3 to 15: 3 and 15 pass, 0, 2 and 16 do not.
            jint v = r.i();
            return (v == -1 || (v >= 3 && v <= 15)) ? "" : "not a processor class code";
        });
    row(kAgent, kAgentClass, "getRAM", "()I").failsSilently().base([](Case&) { return Args{}; })
        .succeedsWhen([](Case&, const Result& r) { return r.i() > 0 ? "" : "no memory"; });
    // There is no check of the number itself, since it depends on the display; -1 is the failure
    // value.
    row(kAgent, kAgentClass, "getVideoRes", "()I").failsWith(-1).base([](Case&) { return Args{}; });

    // Keys made, written, read, listed and removed; keys and values that are not there.
    for (const char* lib : {kAgent, kPatch}) {
        // The steps follow the life of a key: made, opened, given a value, read, listed, then
        // emptied and removed. The opening bracket ends the method name, so
        // "setRegistryValueNative(" does not also pick the Win9x row, nor
        // "getRegistryValueNative(" the one that lists values.
        family(lib == kAgent ? "registry" : "patch registry", lib)
            .main("createRegistryKeyNative(")
            .main("getRegistryKeyNative(")
            .main("setRegistryValueNative(")
            .main("getRegistryValueNative(")
            .main("getRegSubkeysNative(")
            .main("getRegistryInfoNative(")
            .main("removeRegistryValueNative(")
            .main("removeRegistryKeyNative(")
            .failing("getRegistryKeyNative(", "arg 2 (name) 261 characters")
            .failing("getRegistryValueNative(", "arg 1 (handle) closed");
    }
    // These queries have no argument that could be bad, so the failing step is borrowed from the
    // registry rows: a key opened under handle 0.
    family("hardware").main("getCPU(").main("getRAM(").main("getVideoRes(").failing("getRegistryKeyNative(", "arg 1 (handle) 0");
}
