// The registry exports of RegistryControlWin32 through the test JVM, against Wine's real
// registry, each case under its own key HKCU\Software\CorvaneTest\<unique name>.
// Built for the agent library and, with REGISTRY_PATCH_LIBRARY, for the patch library's copy; each
// runs in code page 1252 and, under LANG=ja_JP.UTF-8, in the double-byte code page 932.
#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "check.h"
#include "codepage.h"
#include "hex.h"
#include "intercept.h"
#include "regkey.h"
#include "testjvm.h"

#ifdef REGISTRY_PATCH_LIBRARY
// Calls the registry natives the way Java would and checks them against the test's own direct
// Windows calls on the same key. Registry wraps the natives, TestKey prepares and inspects the
// key, and classTable builds the array of result classes that the reading natives fill objects
// from. Later tests patch the library's import table to count calls, change answers or make them
// fail, while the test's own calls still go straight to Windows. Those fakes share globals that a
// test or a scope object sets before the native runs, and the hooks must be in place only around
// the call under test.
#define REG_LIBRARY "Ostrela.dll"
#define REG_CLASS "com/corvane/tools/registry/RegistryControlWin32"
#else
#define REG_LIBRARY "hvx6283e.dll"
#define REG_CLASS "com/corvane/hvx6283e/win32/RegistryControlWin32"
#endif

namespace {

// Key handles travel through Java as int. HKEY_CURRENT_USER is 0x80000001, so the jint is
// negative, and code that checks handles must not take a negative value for a failure.
const jint kHKCU = static_cast<jint>(reinterpret_cast<ULONG_PTR>(HKEY_CURRENT_USER));

tjvm::Library& lib()
{
    // One load for the whole process: the hooks patch lib().module(), so they have to meet the
    // same module that the calls run in.
    static tjvm::Library l(REG_LIBRARY);
    return l;
}

// Wide text for the test's own registry calls.
std::wstring w(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
// wchar_t is 16 bits on Windows, so copying unit by unit keeps surrogate pairs and embedded nuls
// as they are.
std::u16string u(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }
std::u16string u(const char* ascii) { return std::u16string(ascii, ascii + std::strlen(ascii)); }
std::string ansi(const std::u16string& s)
{
    // The length -1 makes Windows count the terminating nul too, so "abc" gives n = 4 and the
    // resize below trims the result to 3 bytes. Text with an embedded nul would be cut at the
    // first one.
    int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const WCHAR*>(s.c_str()), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const WCHAR*>(s.c_str()), -1, &out[0], n, nullptr, nullptr);
    out.resize(n - 1);
    return out;
}
using tst::hex;
// The bytes are taken by length, so nuls inside the array survive into the string.
std::string bytesOf(jobject array)
{
    std::vector<jbyte> v = tjvm::elements<jbyte>(array);
    return std::string(v.begin(), v.end());
}

// The result classes a Java caller hands in by slot (test-only classes; the agent's own are not
// part of the contract), and com.corvane.str.Str from the class path. Each result class has a
// constructor that marks the object, to show that none runs.
const char* const kResultClasses[] = {
    "com/corvane/test/RegDword", "com/corvane/test/RegExpandString", "com/corvane/test/RegString",
    "com/corvane/test/RegMultiString", "com/corvane/test/RegBinary", "com/corvane/test/RegNone",
    "com/corvane/test/RegKeyInfo",
};

tjvm::Body markConstructed()
{
    // The flag stays false when the native allocates the object without running a constructor; the
    // tests read it back as JNI_FALSE to prove that.
    return [](JNIEnv*, jobject self, const jvalue*) { tjvm::set(self, "constructed", tjvm::Z(true)); return tjvm::V(); };
}

void declareClasses()
{
    // Indexed by the same slot as kResultClasses: an int for slot 0, a Str for slots 1 and 2, a
    // byte array for slots 3 to 5. Slot 6 has no single value and is declared separately below.
    const char* valueSigs[] = {"I", "Lcom/corvane/str/Str;", "Lcom/corvane/str/Str;", "[B", "[B", "[B"};
    for (int slot = 0; slot < 6; ++slot)
        tjvm::ClassDef(kResultClasses[slot]).field("value", valueSigs[slot]).field("constructed", "Z")
            .constructor("()V", markConstructed()).define();
    // Slot 6 holds five counts and lengths, which the native sets one by one by these field names.
    tjvm::ClassDef(kResultClasses[6]).field("numSubkeys", "I").field("maxSubkeyLen", "I").field("numValues", "I")
        .field("maxValueNameLen", "I").field("maxValueDataLen", "I").field("constructed", "Z")
        .constructor("()V", markConstructed()).define();
}

// The class table; `replace` puts other classes (or null) into some slots.
jobjectArray classTable(const std::vector<std::pair<int, const char*>>& replace = {}, int length = 8)
{
    // Declared again for every table, so a test can build one without having made a Registry
    // first.
    declareClasses();
    std::vector<jobject> slots;
    for (int i = 0; i < length; ++i) {
        // Slot 7 is the text class that goes inside the results of slots 1 and 2. A shorter length
        // cuts slots off the end: 7 drops the text class, 6 drops the key information class as
        // well.
        const char* name = i < 7 ? kResultClasses[i] : i == 7 ? "com/corvane/str/Str" : "java/lang/Object";
        for (const auto& r : replace)
            if (r.first == i) name = r.second;
        slots.push_back(name ? tjvm::findClass(name) : nullptr);
    }
    return tjvm::newObjectArray("java/lang/Class", slots);
}

// The Java object whose natives the tests call, and the natives by name and descriptor.
struct Registry {
    jobject self;
    // The result classes are declared first, so they exist before any native of this object can be
    // handed a table.
    Registry() { declareClasses(); self = tjvm::allocObject(REG_CLASS); }

    jobject info(jint key, jobjectArray table)
    { return lib().call(self, "getRegistryInfoNative", "(I[Ljava/lang/Class;)Ljava/lang/Object;", key, tjvm::L(table)).l; }
    // The path is an Arg, so a test can pass plain text, a Java string object or null through the
    // same wrapper.
    jint open(jint parent, tjvm::Arg path, jint sam = KEY_ALL_ACCESS)
    { return lib().call(self, "getRegistryKeyNative", "(ILjava/lang/String;I)I", parent, path, sam).i; }
    jint release(jint key)
    { return lib().call(self, "releaseRegistryKeyNative", "(I)I", key).i; }
    jobject value(jint key, tjvm::Arg name, jobjectArray table)
    { return lib().call(self, "getRegistryValueNative", "(ILjava/lang/String;[Ljava/lang/Class;)Ljava/lang/Object;", key, name, tjvm::L(table)).l; }
    jobject subkeys(jint key)
    { return lib().call(self, "getRegSubkeysNative", "(I)[Ljava/lang/String;", key).l; }
    jobject values(jint key)
    { return lib().call(self, "getRegistryValuesNative", "(I)[Ljava/lang/String;", key).l; }
    jint create(jint parent, tjvm::Arg path, jint options = REG_OPTION_NON_VOLATILE, jint sam = KEY_ALL_ACCESS)
    { return lib().call(self, "createRegistryKeyNative", "(ILjava/lang/String;II)I", parent, path, options, sam).i; }
    bool removeKey(jint parent, tjvm::Arg path)
    { return lib().call(self, "removeRegistryKeyNative", "(ILjava/lang/String;)Z", parent, path).z != 0; }
    bool set(jint key, tjvm::Arg name, jobject data, jint type)
    { return lib().call(self, "setRegistryValueNative", "(ILjava/lang/String;[BI)Z", key, name, tjvm::L(data), type).z != 0; }
    // Same descriptor as set, but for text types the bytes are ANSI here and UTF-16 there, except
    // REG_MULTI_SZ, which is ANSI in both.
    bool set9x(jint key, tjvm::Arg name, jobject data, jint type)
    { return lib().call(self, "setRegistryValueNativeWin9x", "(ILjava/lang/String;[BI)Z", key, name, tjvm::L(data), type).z != 0; }
    bool removeValue(jint key, tjvm::Arg name)
    { return lib().call(self, "removeRegistryValueNative", "(ILjava/lang/String;)Z", key, name).z != 0; }
};

// This case's own key under HKCU\Software\CorvaneTest, removed with everything below it.
struct TestKey : tst::TestKey {
    TestKey() : tst::TestKey("reg") {}
    // The same handle as a Java int. It is borrowed: the TestKey still owns it, so a test must not
    // release it through the natives.
    jint handle() const { return static_cast<jint>(reinterpret_cast<ULONG_PTR>(get())); }
    void setA(const char* name, DWORD type, const std::string& data) const
    {
        // The size is just data.size(); no terminator is added. That lets the rows store text
        // without a nul, or values of 0 bytes.
        REQUIRE_EQ(RegSetValueExA(get(), name, 0, type, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size())), 0L);
    }
    void setW(const std::u16string& name, DWORD type, const std::u16string& text) const
    {
        std::wstring n = w(name);
        // Two bytes for each UTF-16 unit and no terminator added, so callers append their own nul
        // to the text.
        REQUIRE_EQ(RegSetValueExW(get(), n.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.data()),
                                  static_cast<DWORD>(text.size() * 2)), 0L);
    }
    void subkey(const std::u16string& name) const
    {
        HKEY k;
        // Windows also creates the missing keys on the way, so subkey(u"parent\\child") makes two
        // keys.
        REQUIRE_EQ(RegCreateKeyExW(get(), w(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0L);
        RegCloseKey(k);
    }
    bool hasSubkey(const std::u16string& name) const
    {
        HKEY k;
        if (RegOpenKeyExW(get(), w(name).c_str(), 0, KEY_READ, &k) != 0) return false;
        RegCloseKey(k);
        return true;
    }
    // Type and raw data of a value as Windows keeps it (wide query); type 0xFFFFFFFF if absent.
    std::pair<DWORD, std::string> rawW(const std::u16string& name) const
    {
        DWORD type = 0, size = 0;
        std::wstring n = w(name);
        // The first call, with no buffer, fetches the type and size, and the second reads the
        // data. The type 0xFFFFFFFF marks a value that could not be queried, which differs from
        // one that exists with 0 bytes.
        if (RegQueryValueExW(get(), n.c_str(), nullptr, &type, nullptr, &size) != 0) return {0xFFFFFFFF, ""};
        std::string data(size, '\0');
        RegQueryValueExW(get(), n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
        data.resize(size);
        return {type, data};
    }
    std::pair<DWORD, std::string> rawA(const char* name) const
    {
        DWORD type = 0, size = 0;
        // For the text types Windows converts to the ANSI code page here, so the same value can
        // give other bytes than rawW; other types come back unchanged.
        if (RegQueryValueExA(get(), name, nullptr, &type, nullptr, &size) != 0) return {0xFFFFFFFF, ""};
        std::string data(size, '\0');
        RegQueryValueExA(get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
        data.resize(size);
        return {type, data};
    }
};

std::string utf16le(const std::u16string& s)
{
    // Takes the units as they lie in memory, low byte first on x86: u"a" becomes the bytes 61 00.
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// Names of a key as Windows enumerates them (wide).
std::vector<std::u16string> enumerated(HKEY key, bool subkeys)
{
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[512];
        // Reset on every turn, because Windows overwrites it with the length of the name found; a
        // short name would otherwise shrink the room offered for the next.
        DWORD n = 512;
        LONG rc = subkeys ? RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr)
                          : RegEnumValueW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr);
        // Ends on any code but success, which includes the normal end of the enumeration.
        if (rc != 0) break;
        names.push_back(u(std::wstring(name, n)));
    }
    return names;
}

std::vector<std::u16string> javaStrings(jobject array)
{
    std::vector<std::u16string> out;
    JNIEnv* env = tjvm::env();
    for (jsize i = 0; i < tjvm::arrayLength(array); ++i) {
        jobject e = env->GetObjectArrayElement(static_cast<jobjectArray>(array), i);
        // A null element becomes a visible marker, so the tests can tell an unfilled slot from an
        // empty name.
        out.push_back(e ? tjvm::utf16(e) : u"(null)");
    }
    return out;
}

} // namespace

TEST(code_page_of_this_run)
{
    // The texts in codepage.h depend on GetACP. Without this check a run whose locale did not take
    // effect would quietly test the same code page twice.
    CHECK_EQ(GetACP(), tst::expectedCodePage());
}

// Every value type, slot by slot of the class table.
TEST(value_of_each_type_by_its_slot)
{
    // How a row's result is compared: as an int, as the text inside a Str, as a byte array, or as
    // no object at all.
    enum Expect { Int, Text, Bytes, Null };
    struct Row {
        const char* name; DWORD type; std::string data; bool wide; std::u16string wideText;
        Expect expect; int slot; jint number; std::u16string text; std::string bytes;
    };
    // The length is given because the literal begins with nuls. Read low byte first these bytes
    // are 0x02010000, or 33619968; read high byte first they are 0x00000102, or 258.
    const std::string dword0102("\x00\x00\x01\x02", 4);
    // A 32-bit number needs at least 4 bytes: 3 give null, while 8 give the number in the first
    // four, here -1. Text ends at its first nul or at the end of the data, whichever comes first.
    // Multi strings keep their nuls, since they come back as bytes, and a multi string stored wide
    // comes back in ANSI form. Links, resource lists and 64-bit numbers have no slot and give
    // null.
    const std::vector<Row> rows = {
        {"dword", REG_DWORD, std::string("\x01\x02\x03\x04", 4), false, u"", Int, 0, 0x04030201, u"", ""},
        {"dword 00000102", REG_DWORD, dword0102, false, u"", Int, 0, 33619968, u"", ""},
        {"big endian 00000102", REG_DWORD_BIG_ENDIAN, dword0102, false, u"", Int, 0, 258, u"", ""},
        {"dword of 8 bytes", REG_DWORD, std::string("\xff\xff\xff\xff\x01\x00\x00\x00", 8), false, u"", Int, 0, -1, u"", ""},
        {"dword of 3 bytes", REG_DWORD, std::string("\x01\x02\x03", 3), false, u"", Null, 0, 0, u"", ""},
        {"big endian of 2 bytes", REG_DWORD_BIG_ENDIAN, std::string("\x01\x02", 2), false, u"", Null, 0, 0, u"", ""},
        {"dword of 0 bytes", REG_DWORD, "", false, u"", Null, 0, 0, u"", ""},
        {"sz", REG_SZ, "", true, std::u16string(u"abc\0", 4), Text, 2, 0, u"abc", ""},
        {"sz without nul", REG_SZ, "abc", false, u"", Text, 2, 0, u"abc", ""},
        {"sz with inner nul", REG_SZ, std::string("ab\0cd\0", 6), false, u"", Text, 2, 0, u"ab", ""},
        {"sz empty", REG_SZ, "", true, std::u16string(u"\0", 1), Text, 2, 0, u"", ""},
        {"sz of 0 bytes", REG_SZ, "", false, u"", Text, 2, 0, u"", ""},
        {"local sz", REG_SZ, "", true, tst::localNames()[1] + std::u16string(u"\0", 1), Text, 2, 0, tst::localNames()[1], ""},
        {"expand sz", REG_EXPAND_SZ, "", true, std::u16string(u"%SystemRoot%\\x\0", 15), Text, 1, 0, u"%SystemRoot%\\x", ""},
        {"multi sz", REG_MULTI_SZ, std::string("a\0bc\0\0", 6), false, u"", Bytes, 3, 0, u"", std::string("a\0bc\0\0", 6)},
        {"multi sz stored wide", REG_MULTI_SZ, "", true, std::u16string(u"a\0bc\0\0", 6), Bytes, 3, 0, u"", std::string("a\0bc\0\0", 6)},
        {"binary", REG_BINARY, std::string("\x00\xff\x7f\x80", 4), false, u"", Bytes, 4, 0, u"", std::string("\x00\xff\x7f\x80", 4)},
        {"binary of 0 bytes", REG_BINARY, "", false, u"", Bytes, 4, 0, u"", ""},
        {"none", REG_NONE, std::string("\x01\x02", 2), false, u"", Bytes, 5, 0, u"", std::string("\x01\x02", 2)},
        {"link", REG_LINK, std::string("\x41\x00", 2), false, u"", Null, 0, 0, u"", ""},
        {"resource list", REG_RESOURCE_LIST, std::string("\x00\x00\x00\x00", 4), false, u"", Null, 0, 0, u"", ""},
        {"qword", REG_QWORD, std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8), false, u"", Null, 0, 0, u"", ""},
    };
    TestKey key;
    // All rows are stored before any is read, so the key's largest value data is not 0. The rows
    // of 0 bytes depend on that: they expect an empty text or array, while the test after this one
    // expects null.
    for (const Row& r : rows) {
        if (r.wide) key.setW(u(r.name), r.type, r.wideText);
        else key.setA(r.name, r.type, r.data);
    }
    Registry reg;
    jobjectArray table = classTable();
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        jobject v = reg.value(key.handle(), r.name, table);
        if (r.expect == Null) {
            // Rows that expect null stop here, since there is no object to look into.
            CHECK(v == nullptr);
            continue;
        }
        REQUIRE(v != nullptr);
        CHECK_EQ(tjvm::className(v), std::string(kResultClasses[r.slot]));
        CHECK_EQ(tjvm::get(v, "constructed").z, JNI_FALSE);
        if (r.expect == Int) {
            CHECK_EQ(tjvm::get(v, "value").i, r.number);
        } else if (r.expect == Text) {
            jobject str = tjvm::get(v, "value").l;
            REQUIRE(str != nullptr);
            CHECK_EQ(tjvm::className(str), std::string("com/corvane/str/Str"));
            CHECK(tjvm::utf16(tjvm::get(str, "text").l) == r.text);
        } else {
            jobject bytes = tjvm::get(v, "value").l;
            REQUIRE(bytes != nullptr);
            // Compared as hex so that a failure shows the differing bytes, nuls included.
            CHECK_EQ(hex(bytesOf(bytes)), hex(r.bytes));
        }
    }
}

// Here both values have 0 bytes, so the key's largest data size is 0 too, and the native gives
// null instead of an empty object. One value with data under the same key is enough to change
// that, as the test above shows.
TEST(value_of_a_key_whose_largest_data_is_empty_is_null)
{
    TestKey key;
    key.setA("empty", REG_BINARY, "");
    key.setA("empty text", REG_SZ, "");
    Registry reg;
    jobjectArray table = classTable();
    CHECK(reg.value(key.handle(), "empty", table) == nullptr);
    CHECK(reg.value(key.handle(), "empty text", table) == nullptr);
}

namespace {
// RegQueryValueExA of the library: Windows' own answer, after `growFor` answers that the value
// grew (ERROR_MORE_DATA with 100 bytes more than asked for); every call counted.
struct GrowingValue {
    int calls = 0, growFor = 0;
    LONG (WINAPI* real)(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) = nullptr;
} g_growing;
LONG WINAPI growingQueryValue(HKEY k, LPCSTR n, LPDWORD z, LPDWORD t, LPBYTE d, LPDWORD l)
{
    ++g_growing.calls;
    // The first call always goes through to Windows; the faked growth starts with the second,
    // which is the read into a block of the size that the first call reported.
    if (g_growing.calls > 1 && g_growing.growFor > 0) {
        --g_growing.growFor;
        *l += 100;
        return ERROR_MORE_DATA;
    }
    return g_growing.real(k, n, z, t, d, l);
}
int g_infoCalls = 0;
LONG (WINAPI* g_realInfo)(HKEY, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, PFILETIME) = nullptr;
LONG WINAPI countedInfo(HKEY k, LPSTR c, LPDWORD cn, LPDWORD r, LPDWORD a, LPDWORD b, LPDWORD e, LPDWORD f, LPDWORD g,
                        LPDWORD h, LPDWORD i, PFILETIME t)
{
    // Counts the question for the key's largest value data, then passes it on unchanged.
    ++g_infoCalls;
    return g_realInfo(k, c, cn, r, a, b, e, f, g, h, i, t);
}
} // namespace

// Data is read into a buffer on the stack first and, when Windows says it needs more, again into
// a block of that size; the key's largest value data is asked for only for a value of 0 bytes.
TEST(values_of_every_size_read_exactly)
{
    TestKey key;
    struct Row { const char* name; DWORD type; std::string data; };
    std::vector<Row> rows;
    // 511, 512 and 513 lie on both sides of a 512-byte boundary; 4096 and 100000 need a block of
    // their own.
    for (size_t n : {1u, 511u, 512u, 513u, 4096u, 100000u}) {
        std::string bytes;
        // The pattern repeats only after 256 bytes, because 31 is odd, so data that is shifted or
        // cut short does not match.
        for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 31 + 7);
        rows.push_back({nullptr, REG_BINARY, bytes});
    }
    // With the nul these texts take 511, 512, 513 and 2001 bytes, so the terminator itself falls
    // on either side of the boundary.
    for (size_t n : {510u, 511u, 512u, 2000u}) rows.push_back({nullptr, REG_SZ, std::string(n, 'a' + n % 26) + '\0'});
    std::vector<std::string> names;
    for (size_t i = 0; i < rows.size(); ++i) names.push_back("v" + std::to_string(i));
    for (size_t i = 0; i < rows.size(); ++i) key.setA(names[i].c_str(), rows[i].type, rows[i].data);
    key.setA("empty", REG_BINARY, "");
    // A text of local letters: in a double-byte code page its ANSI form takes more bytes than
    // the stack buffer holds.
    std::u16string local;
    while (local.size() < 300) local += tst::localNames()[1];
    // The loop stops at 300 characters for either name. In 1252 that is 75 times a four-letter
    // name, or 300 bytes; in 932 it is 100 times a three-character name of two bytes each, or 600
    // bytes, plus the nul.
    key.setW(u"local", REG_SZ, local + u'\0');

    Registry reg;
    jobjectArray table = classTable();
    tst::ImportHook info(lib().module(), "advapi32.dll", "RegQueryInfoKeyA", reinterpret_cast<void*>(countedInfo));
    REQUIRE(info.active());
    g_realInfo = info.original<decltype(g_realInfo)>();
    // Cleared after the hook is in place, so the count covers just the reads that follow.
    g_infoCalls = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_INFO(names[i] + " of " + std::to_string(rows[i].data.size()) + " bytes");
        jobject v = reg.value(key.handle(), names[i].c_str(), table);
        REQUIRE(v != nullptr);
        if (rows[i].type == REG_BINARY)
            CHECK(bytesOf(tjvm::get(v, "value").l) == rows[i].data);
        else
            CHECK_EQ(tjvm::utf8(tjvm::get(tjvm::get(v, "value").l, "text").l), rows[i].data.substr(0, rows[i].data.size() - 1));
    }
    jobject l = reg.value(key.handle(), "local", table);
    REQUIRE(l != nullptr);
    CHECK(tjvm::utf16(tjvm::get(tjvm::get(l, "value").l, "text").l) == local);
    // None of the values read so far is empty, so the native had no reason to ask for the key's
    // largest data.
    CHECK_EQ(g_infoCalls, 0);
    jobject empty = reg.value(key.handle(), "empty", table);
    REQUIRE(empty != nullptr);
    CHECK_EQ(tjvm::arrayLength(tjvm::get(empty, "value").l), 0);
    // The empty value costs exactly one such question; its answer tells a 0-byte value in a key
    // with data from one in a key without.
    CHECK_EQ(g_infoCalls, 1);

    // A value that grows between Windows' answer and the read is read again, up to three times.
    tst::ImportHook query(lib().module(), "advapi32.dll", "RegQueryValueExA", reinterpret_cast<void*>(growingQueryValue));
    REQUIRE(query.active());
    g_growing.real = query.original<decltype(g_growing.real)>();
    g_growing.calls = 0;
    // "v4" has 4096 bytes. Call 1 reports that size, calls 2 and 3 claim growth, and call 4 reads
    // the data, which makes the 4 calls checked below.
    g_growing.growFor = 2;
    jobject grown = reg.value(key.handle(), "v4", table);
    REQUIRE(grown != nullptr);
    CHECK(bytesOf(tjvm::get(grown, "value").l) == rows[4].data);
    CHECK_EQ(g_growing.calls, 4);
    g_growing.calls = 0;
    // Now calls 2, 3 and 4 all claim growth. The native gives up after the fourth call and returns
    // null without raising a Java exception.
    g_growing.growFor = 3;
    CHECK(reg.value(key.handle(), "v4", table) == nullptr);
    CHECK_EQ(g_growing.calls, 4);
    CHECK(!tjvm::exceptionPending());
}

TEST(value_failures_are_null)
{
    TestKey key;
    // A default value exists on purpose: if the null name below were passed on to Windows, it
    // would select this value and give an object instead of null.
    key.setA("", REG_SZ, std::string("default\0", 8));   // the default value
    key.setA("x", REG_DWORD, std::string("\x01\x00\x00\x00", 4));
    Registry reg;
    jobjectArray table = classTable();
    CHECK(reg.value(key.handle(), "missing", table) == nullptr);
    CHECK(reg.value(0, "x", table) == nullptr);
    CHECK(reg.value(key.handle(), nullptr, table) == nullptr);   // not the default value
    // Opened through the native so that closing it does not touch the handle the TestKey still
    // needs.
    jint closed = reg.open(kHKCU, key.path().c_str());
    REQUIRE(closed != 0);
    CHECK_EQ(reg.release(closed), 0);
    CHECK(reg.value(closed, "x", table) == nullptr);
    // The default value is there by its empty name.
    jobject d = reg.value(key.handle(), "", table);
    REQUIRE(d != nullptr);
    CHECK_EQ(tjvm::utf8(tjvm::get(tjvm::get(d, "value").l, "text").l), std::string("default"));
}

TEST(key_information)
{
    TestKey key;
    key.subkey(u"a");
    key.subkey(u"abcd");
    // Sizes are chosen so that each maximum belongs to one item: "abcd" gives 4, "longname" gives
    // 8, and its 10 bytes beat the 4 of "x".
    key.setA("x", REG_DWORD, std::string(4, '\1'));
    key.setA("longname", REG_BINARY, std::string(10, '\2'));
    Registry reg;
    jobjectArray table = classTable();
    jobject info = reg.info(key.handle(), table);
    REQUIRE(info != nullptr);
    CHECK_EQ(tjvm::className(info), std::string(kResultClasses[6]));
    CHECK_EQ(tjvm::get(info, "constructed").z, JNI_FALSE);
    CHECK_EQ(tjvm::get(info, "numSubkeys").i, 2);
    CHECK_EQ(tjvm::get(info, "maxSubkeyLen").i, 4);
    CHECK_EQ(tjvm::get(info, "numValues").i, 2);
    CHECK_EQ(tjvm::get(info, "maxValueNameLen").i, 8);
    CHECK_EQ(tjvm::get(info, "maxValueDataLen").i, 10);

    HKEY emptyKey;
    REQUIRE_EQ(RegCreateKeyExA(key.get(), "empty", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &emptyKey, nullptr), 0L);
    // A key with nothing in it still gives an object, with five zeros; null is kept for a handle
    // that cannot be queried, such as the 0 below.
    jobject none = reg.info(static_cast<jint>(reinterpret_cast<ULONG_PTR>(emptyKey)), table);
    RegCloseKey(emptyKey);
    REQUIRE(none != nullptr);
    for (const char* f : {"numSubkeys", "maxSubkeyLen", "numValues", "maxValueNameLen", "maxValueDataLen"})
        CHECK_EQ(tjvm::get(none, f).i, 0);

    CHECK(reg.info(0, table) == nullptr);
}

// Names in the run's code page; in 932 they take more bytes than characters.
TEST(key_information_counts_local_names_as_windows_does)
{
    TestKey key;
    for (const auto& n : tst::localNames()) {
        key.subkey(n);
        key.setW(n, REG_SZ, std::u16string(u"v\0", 2));
    }
    DWORD subkeys, maxSubkey, values, maxValueName;
    // The expected lengths come from the same ANSI call made directly, because whether they count
    // bytes or characters is for Windows to say.
    REQUIRE_EQ(RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values,
                                &maxValueName, nullptr, nullptr, nullptr), 0L);
    Registry reg;
    jobject info = reg.info(key.handle(), classTable());
    REQUIRE(info != nullptr);
    CHECK_EQ(tjvm::get(info, "numSubkeys").i, 3);
    CHECK_EQ(tjvm::get(info, "maxSubkeyLen").i, static_cast<jint>(maxSubkey));
    CHECK_EQ(tjvm::get(info, "numValues").i, 3);
    CHECK_EQ(tjvm::get(info, "maxValueNameLen").i, static_cast<jint>(maxValueName));
}

TEST(subkeys_and_values_are_listed_as_windows_enumerates_them)
{
    TestKey key;
    std::vector<std::u16string> names = tst::localNames();
    names.push_back(u"plain");
    for (const auto& n : names) {
        key.subkey(n);
        // Two UTF-16 units make the four bytes 01 00 00 00, so a helper meant for text stores the
        // DWORD 1.
        key.setW(n, REG_DWORD, std::u16string(u"\1\0", 2));
    }
    Registry reg;
    jobject subkeys = reg.subkeys(key.handle());
    jobject values = reg.values(key.handle());
    REQUIRE(subkeys != nullptr);
    REQUIRE(values != nullptr);
    CHECK_EQ(tjvm::className(subkeys), std::string("[Ljava/lang/String;"));
    // Compared in order, so the native has to keep the order in which Windows enumerates.
    CHECK(javaStrings(subkeys) == enumerated(key.get(), true));
    CHECK(javaStrings(values) == enumerated(key.get(), false));
    CHECK_EQ(tjvm::arrayLength(subkeys), 4);
    std::vector<std::u16string> listed = javaStrings(values);
    // Compared as sets with the names that were created. The two checks above would also pass if
    // the native and the test's own enumeration missed the same name.
    CHECK(std::set<std::u16string>(names.begin(), names.end()) == std::set<std::u16string>(listed.begin(), listed.end()));
}

TEST(empty_key_lists_null)
{
    TestKey key;
    Registry reg;
    // Nothing to list gives null, not an array of length 0, so a Java caller has to test for null
    // before reading the length.
    CHECK(reg.subkeys(key.handle()) == nullptr);
    CHECK(reg.values(key.handle()) == nullptr);
    key.setA("only a value", REG_DWORD, std::string(4, '\0'));
    // Subkeys and values are judged apart: a value in the key does not turn the null list of
    // subkeys into an array.
    CHECK(reg.subkeys(key.handle()) == nullptr);
    CHECK_EQ(tjvm::arrayLength(reg.values(key.handle())), 1);
    CHECK(reg.subkeys(0) == nullptr);
    CHECK(reg.values(0) == nullptr);
}

TEST(many_names_keep_local_references_bounded)
{
    TestKey key;
    // JNI promises room for 16 local references unless a native asks for more, so a loop that kept
    // one string reference per name would go far past that with 60.
    for (int i = 0; i < 60; ++i) key.setA(("value" + std::to_string(i)).c_str(), REG_DWORD, std::string(4, '\0'));
    Registry reg;
    jobject values = reg.values(key.handle());
    REQUIRE(values != nullptr);
    CHECK_EQ(tjvm::arrayLength(values), 60);
}

namespace {
// RegQueryInfoKeyA of the library under test, with its reports changed.
struct InfoFault { int extraCount = 0; bool longestZero = false; };
// Set by InfoFaultScope. A plain function pointer cannot carry state, so fakeQueryInfo finds its
// settings here.
InfoFault* g_infoFault = nullptr;
using QueryInfoFn = LONG(WINAPI*)(HKEY, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, PFILETIME);
QueryInfoFn g_realQueryInfo = nullptr;
LONG WINAPI fakeQueryInfo(HKEY k, LPSTR c, LPDWORD cn, LPDWORD r, LPDWORD subkeys, LPDWORD maxSubkey, LPDWORD maxClass,
                          LPDWORD values, LPDWORD maxValueName, LPDWORD maxValueData, LPDWORD sd, PFILETIME t)
{
    LONG rc = g_realQueryInfo(k, c, cn, r, subkeys, maxSubkey, maxClass, values, maxValueName, maxValueData, sd, t);
    // The reports are changed only after a successful call, and only those the caller asked for,
    // since each output pointer may be null.
    if (rc == 0) {
        if (subkeys) *subkeys += g_infoFault->extraCount;
        if (values) *values += g_infoFault->extraCount;
        if (g_infoFault->longestZero) {
            if (maxSubkey) *maxSubkey = 0;
            if (maxValueName) *maxValueName = 0;
        }
    }
    return rc;
}
// While it lives, the library's key information is falsified by the given fault. The hook is
// declared after the fault and is therefore destroyed first, so the settings that g_infoFault
// points to outlast it.
struct InfoFaultScope {
    InfoFault fault;
    tst::ImportHook hook;
    explicit InfoFaultScope(InfoFault f)
        : fault(f), hook(lib().module(), "advapi32.dll", "RegQueryInfoKeyA", reinterpret_cast<void*>(fakeQueryInfo))
    {
        g_infoFault = &fault;
        g_realQueryInfo = hook.original<QueryInfoFn>();
    }
};
} // namespace

// Windows may enumerate fewer names than it counted (another process deleted some), or longer
// ones (renamed since): the rest stays null, or there is no list.
TEST(listing_that_ends_early_or_meets_a_longer_name)
{
    TestKey key;
    key.subkey(u"one");
    key.subkey(u"two");
    key.setA("first", REG_DWORD, std::string(4, '\0'));
    Registry reg;
    {
        // Two names too many are reported: the 2 subkeys become 4 slots and the single value
        // becomes 3. The array keeps the reported length, and the slots past the real names stay
        // null.
        InfoFaultScope scope({2, false});
        REQUIRE(scope.hook.active());
        jobject subkeys = reg.subkeys(key.handle());
        jobject values = reg.values(key.handle());
        REQUIRE(subkeys != nullptr);
        REQUIRE(values != nullptr);
        std::vector<std::u16string> s = javaStrings(subkeys), v = javaStrings(values);
        REQUIRE_EQ(s.size(), 4u);
        CHECK(s[0] != u"(null)");
        CHECK(s[1] != u"(null)");
        CHECK(s[2] == u"(null)");
        CHECK(s[3] == u"(null)");
        REQUIRE_EQ(v.size(), 3u);
        CHECK(v[0] == u"first");
        CHECK(v[1] == u"(null)");
    }
    {
        // A longest name of 0 leaves too little room for any of the real names, so Windows refuses
        // the first one and the native returns null instead of a partial list.
        InfoFaultScope scope({0, true});
        CHECK(reg.subkeys(key.handle()) == nullptr);
        CHECK(reg.values(key.handle()) == nullptr);
    }
}

namespace {
// The library's ANSI registry calls as Windows makes them where the ANSI code page is UTF-8
// (Windows 10 and later can be set so): text leaves the registry as UTF-8, up to three bytes for
// a UTF-16 unit, and a buffer too small for that form is refused with ERROR_MORE_DATA.
std::string toUtf8(const WCHAR* text, int units)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    // Skipped when there is nothing to convert, since WideCharToMultiByte treats a length of 0 as
    // an error; the result is then the empty string.
    if (n) WideCharToMultiByte(CP_UTF8, 0, text, units, &out[0], n, nullptr, nullptr);
    return out;
}
LONG utf8Name(LONG rc, const WCHAR* name, DWORD units, LPSTR out, LPDWORD capacity)
{
    if (rc != ERROR_SUCCESS) return rc;
    std::string bytes = toUtf8(name, static_cast<int>(units));
    // On entry the capacity includes room for the nul, and on success it is set to the length
    // without it. Three CJK characters take 9 bytes, so 9 is refused and 10 is enough.
    if (bytes.size() + 1 > *capacity) return ERROR_MORE_DATA;
    std::memcpy(out, bytes.c_str(), bytes.size() + 1);
    *capacity = static_cast<DWORD>(bytes.size());
    return ERROR_SUCCESS;
}
LONG WINAPI utf8EnumKey(HKEY k, DWORD i, LPSTR name, LPDWORD cch, LPDWORD, LPSTR, LPDWORD, PFILETIME t)
{
    // A registry key name has at most 255 characters, so this holds it with its nul; the tests'
    // value names are far shorter.
    WCHAR wide[256];
    DWORD n = 256;
    LONG rc = RegEnumKeyExW(k, i, wide, &n, nullptr, nullptr, nullptr, t);
    return utf8Name(rc, wide, n, name, cch);
}
LONG WINAPI utf8EnumValue(HKEY k, DWORD i, LPSTR name, LPDWORD cch, LPDWORD, LPDWORD, LPBYTE, LPDWORD)
{
    WCHAR wide[256];
    DWORD n = 256;
    LONG rc = RegEnumValueW(k, i, wide, &n, nullptr, nullptr, nullptr, nullptr);
    return utf8Name(rc, wide, n, name, cch);
}
LONG WINAPI utf8QueryValue(HKEY k, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size)
{
    std::wstring wideName(name, name + std::strlen(name));   // the tests' value names are ASCII
    BYTE stored[4096];
    DWORD t = 0, n = sizeof stored;
    LONG rc = RegQueryValueExW(k, wideName.c_str(), nullptr, &t, stored, &n);
    if (rc != ERROR_SUCCESS) return rc;
    std::string out(reinterpret_cast<const char*>(stored), n);
    // Only text is converted, as the real ANSI call does it. Half the byte count is the number of
    // UTF-16 units, and stored nuls are converted along with the rest.
    if (t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ)
        out = toUtf8(reinterpret_cast<const WCHAR*>(stored), static_cast<int>(n / 2));
    if (type) *type = t;
    // The caller's size is both input and output, so it is saved before it is overwritten. The
    // needed size is reported even when the buffer is too small, which lets the library allocate a
    // block and ask again.
    DWORD capacity = *size;
    *size = static_cast<DWORD>(out.size());
    if (out.size() > capacity) return ERROR_MORE_DATA;
    std::memcpy(data, out.data(), out.size());
    return ERROR_SUCCESS;
}
// What the library makes of those bytes: the run's code page decodes them.
std::u16string decodedAnsi(const std::string& bytes)
{
    // Sized first, then converted. The length is passed, so no terminator is needed or added.
    int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &out[0], n);
    return u(out);
}
} // namespace

// Three CJK characters are three UTF-16 units and nine UTF-8 bytes: the names and the text still
// come back where the ANSI code page is UTF-8.
TEST(names_and_text_that_take_three_bytes_a_unit_in_a_utf8_code_page)
{
    const std::u16string cjk = u"\u4e2d\u6587\u5b57";   // 中文字
    const std::string cjkUtf8 = "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97";
    TestKey key;
    key.subkey(cjk);
    // Two zero units are the four bytes of a DWORD 0; here just the value's name matters.
    key.setW(cjk, REG_DWORD, std::u16string(2, u'\0'));
    key.setW(u"sz", REG_SZ, cjk + std::u16string(1, u'\0'));
    key.setW(u"multi", REG_MULTI_SZ, cjk + std::u16string(2, u'\0'));
    Registry reg;
    jobjectArray table = classTable();
    // The registry itself holds ordinary UTF-16; the UTF-8 appears only in what these three calls
    // hand to the library.
    tst::ImportHook enumKey(lib().module(), "advapi32.dll", "RegEnumKeyExA", reinterpret_cast<void*>(utf8EnumKey));
    tst::ImportHook enumValue(lib().module(), "advapi32.dll", "RegEnumValueA", reinterpret_cast<void*>(utf8EnumValue));
    tst::ImportHook query(lib().module(), "advapi32.dll", "RegQueryValueExA", reinterpret_cast<void*>(utf8QueryValue));
    REQUIRE(enumKey.active() && enumValue.active() && query.active());

    jobject subkeys = reg.subkeys(key.handle());
    REQUIRE(subkeys != nullptr);
    // The expected name is not the CJK text: the library decodes the nine bytes in the run's own
    // code page. What the test proves is that no byte of them is lost for want of room.
    CHECK(javaStrings(subkeys) == std::vector<std::u16string>{decodedAnsi(cjkUtf8)});
    jobject values = reg.values(key.handle());
    REQUIRE(values != nullptr);
    std::vector<std::u16string> names = javaStrings(values);
    CHECK(std::set<std::u16string>(names.begin(), names.end())
          == (std::set<std::u16string>{decodedAnsi(cjkUtf8), u"sz", u"multi"}));

    jobject sz = reg.value(key.handle(), "sz", table);
    REQUIRE(sz != nullptr);
    CHECK(tjvm::utf16(tjvm::get(tjvm::get(sz, "value").l, "text").l) == decodedAnsi(cjkUtf8));
    jobject multi = reg.value(key.handle(), "multi", table);
    REQUIRE(multi != nullptr);
    // A multi string is handed over undecoded, so the nine bytes and both nuls come back exactly.
    CHECK(bytesOf(tjvm::get(multi, "value").l) == cjkUtf8 + std::string(2, '\0'));
}

TEST(keys_open_create_and_close)
{
    TestKey key;
    Registry reg;
    std::u16string local = tst::localNames()[1];   // in 932 its first character ends in byte 0x5C
    // Both parts of the path are missing at first, so one create call has to make "sub" and the
    // local name below it. A trail byte 0x5C must not be taken for a separator.
    jstring path = tjvm::str(u"sub\\" + local);

    jint created = reg.create(key.handle(), tjvm::L(path));
    REQUIRE(created != 0);
    CHECK(key.hasSubkey(u"sub\\" + local));
    jint again = reg.create(key.handle(), tjvm::L(path));   // an existing key is opened
    REQUIRE(again != 0);
    // Written through one handle and read through another, which shows that creating an existing
    // key opened that key and did not replace it.
    CHECK(reg.set(again, "v", tjvm::newByteArray(std::string("\1\0\0\0", 4)), REG_DWORD));
    jint opened = reg.open(key.handle(), tjvm::L(path), KEY_READ);
    REQUIRE(opened != 0);
    jobject v = reg.value(opened, "v", classTable());
    REQUIRE(v != nullptr);
    CHECK_EQ(tjvm::get(v, "value").i, 1);
    // The whole path counts as one subkey here, "sub"; a path split at the wrong byte would not
    // give this result together with the hasSubkey check above.
    CHECK_EQ(tjvm::arrayLength(reg.subkeys(key.handle())), 1);

    CHECK_EQ(reg.open(key.handle(), "missing"), 0);
    CHECK_EQ(reg.open(0, "Software"), 0);
    CHECK_EQ(reg.create(0, "x"), 0);
    for (jint k : {created, again, opened}) CHECK_EQ(reg.release(k), 0);
    // Closing the same handle again passes on the Windows error code, so 0 from release means that
    // the handle really was open.
    CHECK_EQ(reg.release(opened), ERROR_INVALID_HANDLE);

    // The root key's own handle value opens below it.
    jint byRoot = reg.open(kHKCU, key.path().c_str());
    CHECK_NE(byRoot, 0);
    CHECK_EQ(reg.release(byRoot), 0);
}

TEST(access_and_options_are_passed_to_windows)
{
    TestKey key;
    Registry reg;
    jint readOnly = reg.create(key.handle(), "ro", REG_OPTION_NON_VOLATILE, KEY_READ);
    REQUIRE(readOnly != 0);
    // KEY_READ does not include the right to set values. Success here would mean that the sam
    // argument was not passed on; the open call below is checked in the same way.
    CHECK(!reg.set(readOnly, "v", tjvm::newByteArray(std::string(4, '\0')), REG_DWORD));
    CHECK_EQ(reg.release(readOnly), 0);
    jint opened = reg.open(key.handle(), "ro", KEY_READ);
    REQUIRE(opened != 0);
    CHECK(!reg.set(opened, "v", tjvm::newByteArray(std::string(4, '\0')), REG_DWORD));
    CHECK_EQ(reg.release(opened), 0);

    jint vol = reg.create(key.handle(), "volatile", REG_OPTION_VOLATILE);
    REQUIRE(vol != 0);
    // Below a volatile key only volatile keys can be made.
    CHECK_EQ(reg.create(vol, "stable", REG_OPTION_NON_VOLATILE), 0);
    // The same parent accepts a volatile child, so the refusal above came from the options and not
    // from the handle.
    jint child = reg.create(vol, "child", REG_OPTION_VOLATILE);
    CHECK_NE(child, 0);
    CHECK_EQ(reg.release(child), 0);
    CHECK_EQ(reg.release(vol), 0);
}

TEST(create_announces_the_key_only_in_the_patch_library)
{
    TestKey key;
    Registry reg;
    std::string path = key.path() + "\\Test";
    jint k = 0;
    // The path starts at HKEY_CURRENT_USER and not at the test's key, so the printed line can be
    // compared with the full path.
    std::string out = tst::captureStdout([&] { k = reg.create(kHKCU, path.c_str()); });
    REQUIRE(k != 0);
    CHECK(key.hasSubkey(u"Test"));
#ifdef REGISTRY_PATCH_LIBRARY
    CHECK_EQ(out, "createRegistryKeyNative: " + path + "\n");
#else
    CHECK_EQ(out, std::string());
#endif
    CHECK_EQ(reg.release(k), 0);
}

TEST(remove_keys_and_values)
{
    TestKey key;
    Registry reg;
    std::u16string local = tst::localNames()[0];
    key.subkey(local);
    key.subkey(u"parent\\child");
    key.setW(local, REG_DWORD, std::u16string(u"\1\0", 2));

    CHECK(reg.removeKey(key.handle(), "absent"));                  // already gone counts as removed
    // Removal does not work through a tree: the child has to go first, then the parent, as the
    // next lines do.
    CHECK(!reg.removeKey(key.handle(), "parent"));                 // still has a subkey
    CHECK(key.hasSubkey(u"parent\\child"));
    CHECK(reg.removeKey(key.handle(), "parent\\child"));
    CHECK(reg.removeKey(key.handle(), "parent"));
    CHECK(!key.hasSubkey(u"parent"));
    CHECK(reg.removeKey(key.handle(), tjvm::L(tjvm::str(local))));
    CHECK(!key.hasSubkey(local));
    CHECK(!reg.removeKey(0, "x"));

    CHECK(reg.removeValue(key.handle(), "absent"));
    CHECK(reg.removeValue(key.handle(), tjvm::L(tjvm::str(local))));
    // The marker type for a value that cannot be found, so this value is really gone; a true
    // result alone would not show it, since removing an absent value also gives true.
    CHECK_EQ(key.rawW(local).first, 0xFFFFFFFFu);
    CHECK(!reg.removeValue(0, "x"));
}

TEST(set_values_write_exactly_the_bytes)
{
    TestKey key;
    Registry reg;
    const std::u16string local = tst::localNames()[2];
    struct Row { const char* what; bool win9x; std::u16string name; DWORD type; std::string data; };
    // Text rows carry UTF-16 bytes for the plain call and ANSI bytes for the 9x call. Both natives
    // write the given bytes without adding a terminator, so the rows include it.
    const std::vector<Row> rows = {
        {"sz", false, u"sz", REG_SZ, utf16le(std::u16string(u"abc\0", 4))},
        {"expand sz", false, u"ex", REG_EXPAND_SZ, utf16le(std::u16string(u"%TEMP%\\x\0", 9))},
        {"dword", false, u"dw", REG_DWORD, std::string("\x04\x03\x02\x01", 4)},
        {"binary of 0 bytes", false, u"bin0", REG_BINARY, ""},
        {"none", false, u"none", REG_NONE, std::string("\x00\x01", 2)},
        // A name outside the code page goes through the wide call unharmed.
        {"wide name", false, u"\u540d\u00e9\u0416", REG_SZ, utf16le(std::u16string(u"v\0", 2))},
        {"local name", false, local, REG_BINARY, "\x7f"},
        {"9x sz", true, u"sz9x", REG_SZ, std::string("abc\0", 4)},
        {"9x dword", true, u"dw9x", REG_DWORD, std::string("\x01\x00\x00\x00", 4)},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        jbyteArray data = tjvm::newByteArray(r.data);
        jstring name = tjvm::str(r.name);
        CHECK(r.win9x ? reg.set9x(key.handle(), tjvm::L(name), data, r.type) : reg.set(key.handle(), tjvm::L(name), data, r.type));
        CHECK_EQ(hex(bytesOf(data)), hex(r.data));   // the caller's array is unchanged
        // Read back through the same kind of call that wrote it, so Windows converts nothing in
        // between and the bytes can be compared directly.
        auto stored = r.win9x ? key.rawA(ansi(r.name).c_str()) : key.rawW(r.name);
        CHECK_EQ(stored.first, r.type);
        CHECK_EQ(hex(stored.second), hex(r.data));
    }
    // ANSI text written through the ANSI call reads back as the same text wide.
    CHECK(key.rawW(u"sz9x").second == utf16le(std::u16string(u"abc\0", 4)));
}

namespace {

// The two events fix the order of the threads: g_inSet says that the library has reached
// RegSetValueEx, and g_javaWrote says that the array has been changed and the call may go on.
HANDLE g_inSet = nullptr;
HANDLE g_javaWrote = nullptr;

// The library's RegSetValueEx: waits, once inside, until the other Java thread has written.
void waitForJava()
{
    // The signal comes before the wait; the test thread does not write until it arrives, so the
    // other way round both threads would wait for each other.
    SetEvent(g_inSet);
    WaitForSingleObject(g_javaWrote, INFINITE);
}
LONG WINAPI setAfterJavaWroteA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size)
{
    // The wait comes before the real call, so if data pointed into the Java array itself, Windows
    // would store the other thread's bytes.
    waitForJava();
    return RegSetValueExA(key, name, reserved, type, data, size);
}
LONG WINAPI setAfterJavaWroteW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size)
{
    waitForJava();
    return RegSetValueExW(key, name, reserved, type, data, size);
}

// Everything the second thread needs, passed by pointer, with its result written back. Both
// references in it have to be global, because a JNI local reference is valid only in the thread
// that made it.
struct SetCall {
    const char* method;
    jobject self;
    jint key;
    jbyteArray data;
    jint type;
    bool result;
};

DWORD WINAPI setOnJavaThread(void* p)
{
    auto* c = static_cast<SetCall*>(p);
    c->result = lib().call(c->self, c->method, "(ILjava/lang/String;[BI)Z", c->key, "v", tjvm::L(c->data), c->type).z != 0;
    return 0;
}

} // namespace

// While one Java thread sets a value from an array, another writes to the array: the value
// gets the bytes as they were, and the array keeps the other thread's writes (the bytes are
// never copied back).
TEST(java_writes_to_the_data_while_a_value_is_set_survive_it)
{
    TestKey key;
    Registry reg;
    JNIEnv* env = tjvm::env();
    jobject self = env->NewGlobalRef(reg.self);
    tst::ImportHook hookA(lib().module(), "advapi32.dll", "RegSetValueExA", reinterpret_cast<void*>(setAfterJavaWroteA));
    // Both forms are hooked because the method and type decide which one runs: REG_MULTI_SZ and
    // the 9x native use the ANSI call, REG_BINARY in the plain native the wide one.
    tst::ImportHook hookW(lib().module(), "advapi32.dll", "RegSetValueExW", reinterpret_cast<void*>(setAfterJavaWroteW));
    REQUIRE(hookA.active());
    REQUIRE(hookW.active());
    struct Row { const char* method; DWORD type; };
    const Row rows[] = {
        {"setRegistryValueNative", REG_BINARY}, {"setRegistryValueNative", REG_MULTI_SZ}, {"setRegistryValueNativeWin9x", REG_BINARY},
    };
    const std::string original("ab\0c\0\0", 6);
    for (const Row& r : rows) {
        SCOPED_INFO(std::string(r.method) + " " + std::to_string(r.type));
        jbyteArray local = tjvm::newByteArray(original);
        SetCall call{r.method, self, key.handle(), static_cast<jbyteArray>(env->NewGlobalRef(local)), static_cast<jint>(r.type), false};
        // Manual-reset events that start unsignalled, made anew for each row so that a signal from
        // the row before cannot let a thread through early.
        g_inSet = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_javaWrote = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, setOnJavaThread, &call, 0, nullptr);
        REQUIRE(thread != nullptr);
        // The native is now inside its registry call and has already fetched the bytes, so the
        // write below falls in the middle of the operation.
        CHECK_EQ(WaitForSingleObject(g_inSet, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
        const jbyte written[2] = {'X', 'Y'};
        env->SetByteArrayRegion(local, 0, 2, written);
        SetEvent(g_javaWrote);
        CHECK_EQ(WaitForSingleObject(thread, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(thread);
        CloseHandle(g_inSet);
        CloseHandle(g_javaWrote);
        CHECK(call.result);
        // A native that gave its bytes back to the array on return would have restored "ab" over
        // the "XY" written meanwhile.
        CHECK_EQ(hex(bytesOf(local)), hex(std::string("XY\0c\0\0", 6)));
        // The stored value still begins with "ab", so the bytes were taken before the other thread
        // wrote.
        CHECK_EQ(hex(key.rawA("v").second), hex(original));
        env->DeleteGlobalRef(call.data);
    }
    env->DeleteGlobalRef(self);
}

// REG_MULTI_SZ data is ANSI text in the code page, written through the ANSI call.
TEST(set_multi_string_takes_ansi_text)
{
    TestKey key;
    Registry reg;
    const std::u16string local = tst::localNames()[0];
    // Two strings, "a" and the local name, each ended by a nul, with one more nul to close the
    // list. ansiText below has the same layout in code page bytes.
    const std::u16string text = u"a" + std::u16string(1, u'\0') + local + std::u16string(2, u'\0');
    const std::string ansiText = std::string("a\0", 2) + ansi(local) + std::string("\0\0", 2);
    for (bool win9x : {false, true}) {
        SCOPED_INFO(win9x ? "9x" : "nt");
        // A name of its own for each native, so the second pass cannot find the value left by the
        // first.
        const std::u16string name = local + (win9x ? u"9x" : u"nt");
        jbyteArray data = tjvm::newByteArray(ansiText);
        jstring jname = tjvm::str(name);
        CHECK(win9x ? reg.set9x(key.handle(), tjvm::L(jname), data, REG_MULTI_SZ)
                    : reg.set(key.handle(), tjvm::L(jname), data, REG_MULTI_SZ));
        auto stored = key.rawW(name);
        CHECK_EQ(stored.first, static_cast<DWORD>(REG_MULTI_SZ));
        // The wide read shows that Windows took the bytes as ANSI and stored UTF-16; passed to the
        // wide call, they would have been stored unconverted.
        CHECK_EQ(hex(stored.second), hex(utf16le(text)));
        CHECK_EQ(hex(key.rawA(ansi(name).c_str()).second), hex(ansiText));
        // and it reads back through the class table as the same bytes
        jobject v = reg.value(key.handle(), tjvm::L(jname), classTable());
        REQUIRE(v != nullptr);
        CHECK_EQ(hex(bytesOf(tjvm::get(v, "value").l)), hex(ansiText));
    }
}

TEST(set_failures_are_false_and_write_nothing)
{
    TestKey key;
    // A null name that got through to Windows would overwrite this default value, so its bytes are
    // compared after every round.
    key.setA("", REG_SZ, std::string("keep\0", 5));
    Registry reg;
    for (bool win9x : {false, true})
        for (jint type : {REG_SZ, REG_MULTI_SZ, REG_DWORD}) {
            SCOPED_INFO(std::string(win9x ? "9x " : "") + std::to_string(type));
            auto set = [&](jint k, tjvm::Arg name, jobject data) {
                return win9x ? reg.set9x(k, name, data, type) : reg.set(k, name, data, type);
            };
            CHECK(!set(key.handle(), "nodata", nullptr));
            // No value may appear at all, not even an empty one.
            CHECK_EQ(key.rawA("nodata").first, 0xFFFFFFFFu);
            CHECK(!set(key.handle(), nullptr, tjvm::newByteArray(std::string(4, '\0'))));
            CHECK(!set(0, "x", tjvm::newByteArray(std::string(4, '\0'))));
            CHECK_EQ(hex(key.rawA("").second), hex(std::string("keep\0", 5)));   // default value untouched
        }
}

TEST(values_written_through_java_read_back_through_java)
{
    TestKey key;
    Registry reg;
    jobjectArray table = classTable();
    const std::u16string local = tst::localNames()[1];
    jstring name = tjvm::str(local);
    REQUIRE(reg.set(key.handle(), tjvm::L(name), tjvm::newByteArray(utf16le(local + u'\0')), REG_SZ));
    jobject v = reg.value(key.handle(), tjvm::L(name), table);
    REQUIRE(v != nullptr);
    CHECK(tjvm::utf16(tjvm::get(tjvm::get(v, "value").l, "text").l) == local);
    // The second write goes to the same name with another type and through the other native. It
    // replaces the value, so the read gives the number 258 and the list below still has one name.
    REQUIRE(reg.set9x(key.handle(), tjvm::L(name), tjvm::newByteArray(std::string("\0\0\x01\x02", 4)), REG_DWORD_BIG_ENDIAN));
    v = reg.value(key.handle(), tjvm::L(name), table);
    REQUIRE(v != nullptr);
    CHECK_EQ(tjvm::get(v, "value").i, 258);
    jobject names = reg.values(key.handle());
    REQUIRE(names != nullptr);
    CHECK(javaStrings(names) == std::vector<std::u16string>{local});
    CHECK(reg.removeValue(key.handle(), tjvm::L(name)));
    // Once the last value is gone the list is null again, as for a key that never had one.
    CHECK(reg.values(key.handle()) == nullptr);
}

namespace {
// Counts the registry calls of the library under test.
int g_registryCalls = 0;
// Makes two things for a function: a pointer for the real one and a wrapper that adds to
// g_registryCalls before passing its arguments on. The pointers stay null until CountRegistryCalls
// fills them.
#define COUNTED(fn, ret, params, args)                                                     \
    ret(WINAPI* g_real_##fn) params = nullptr;                                               \
    ret WINAPI counted_##fn params { ++g_registryCalls; return g_real_##fn args; }
COUNTED(RegOpenKeyExA, LONG, (HKEY k, LPCSTR p, DWORD o, REGSAM s, PHKEY r), (k, p, o, s, r))
COUNTED(RegCreateKeyExA, LONG, (HKEY k, LPCSTR p, DWORD z, LPSTR c, DWORD o, REGSAM s, const SECURITY_ATTRIBUTES* a, PHKEY r, LPDWORD d), (k, p, z, c, o, s, a, r, d))
COUNTED(RegDeleteKeyA, LONG, (HKEY k, LPCSTR p), (k, p))
COUNTED(RegDeleteValueA, LONG, (HKEY k, LPCSTR p), (k, p))
COUNTED(RegSetValueExA, LONG, (HKEY k, LPCSTR n, DWORD z, DWORD t, const BYTE* d, DWORD l), (k, n, z, t, d, l))
COUNTED(RegSetValueExW, LONG, (HKEY k, LPCWSTR n, DWORD z, DWORD t, const BYTE* d, DWORD l), (k, n, z, t, d, l))
COUNTED(RegQueryValueExA, LONG, (HKEY k, LPCSTR n, LPDWORD z, LPDWORD t, LPBYTE d, LPDWORD l), (k, n, z, t, d, l))
COUNTED(RegQueryInfoKeyA, LONG, (HKEY k, LPSTR c, LPDWORD cn, LPDWORD r, LPDWORD a, LPDWORD b, LPDWORD e, LPDWORD f, LPDWORD g, LPDWORD h, LPDWORD i, PFILETIME t), (k, c, cn, r, a, b, e, f, g, h, i, t))
#undef COUNTED

struct CountRegistryCalls {
    // The hooks are held by pointer, so they keep their addresses while the vector grows.
    std::vector<std::unique_ptr<tst::ImportHook>> hooks;
    // F is deduced from both the wrapper and the pointer, so a pair whose signatures differ does
    // not compile.
    template <class F> void hook(const char* name, F counted, F* real)
    {
        hooks.emplace_back(new tst::ImportHook(lib().module(), "advapi32.dll", name, reinterpret_cast<void*>(counted)));
        *real = hooks.back()->original<F>();
    }
    CountRegistryCalls()
    {
        // Every new counter starts from 0, so a count never includes calls from the row before.
        g_registryCalls = 0;
#define HOOK(fn) hook(#fn, counted_##fn, &g_real_##fn)
        HOOK(RegOpenKeyExA); HOOK(RegCreateKeyExA); HOOK(RegDeleteKeyA); HOOK(RegDeleteValueA);
        HOOK(RegSetValueExA); HOOK(RegSetValueExW); HOOK(RegQueryValueExA); HOOK(RegQueryInfoKeyA);
#undef HOOK
    }
    // One hook that did not take would make a count of 0 meaningless, so the tests require all of
    // them.
    bool active() const { for (auto& h : hooks) if (!h->active()) return false; return true; }
};

int WINAPI failingWideToMulti(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL)
{
    // This code is 1113, the number expected in the line that getNativeString prints.
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
}

// Each export that takes a name or path, with a name it cannot use: the failure value.
struct NameCall { const char* what; bool ansiOnly; std::function<bool(Registry&, jint, tjvm::Arg)> failed; };
// Each entry turns one export's own failure value, be it 0, false or null, into a plain true, so
// one loop can check them all. ansiOnly marks the calls that convert their name to the code page;
// only the plain native with REG_SZ does not.
std::vector<NameCall> nameCalls()
{
    return {
        {"getRegistryKeyNative", true, [](Registry& r, jint k, tjvm::Arg n) { return r.open(k, n) == 0; }},
        {"createRegistryKeyNative", true, [](Registry& r, jint k, tjvm::Arg n) { return r.create(k, n) == 0; }},
        {"removeRegistryKeyNative", true, [](Registry& r, jint k, tjvm::Arg n) { return !r.removeKey(k, n); }},
        {"removeRegistryValueNative", true, [](Registry& r, jint k, tjvm::Arg n) { return !r.removeValue(k, n); }},
        {"getRegistryValueNative", true, [](Registry& r, jint k, tjvm::Arg n) { return r.value(k, n, classTable()) == nullptr; }},
        {"setRegistryValueNativeWin9x", true, [](Registry& r, jint k, tjvm::Arg n) {
             return !r.set9x(k, n, tjvm::newByteArray(std::string("new\0", 4)), REG_SZ); }},
        {"setRegistryValueNative REG_MULTI_SZ", true, [](Registry& r, jint k, tjvm::Arg n) {
             return !r.set(k, n, tjvm::newByteArray(std::string("new\0\0", 5)), REG_MULTI_SZ); }},
        {"setRegistryValueNative REG_SZ", false, [](Registry& r, jint k, tjvm::Arg n) {
             return !r.set(k, n, tjvm::newByteArray(utf16le(std::u16string(u"new\0", 4))), REG_SZ); }},
    };
}
} // namespace

// A null name or path would mean the key itself (or its default value) to Windows: it never
// gets there.
TEST(names_that_cannot_be_converted_never_reach_the_registry)
{
    TestKey key;
    key.setA("", REG_SZ, std::string("keep\0", 5));
    key.subkey(u"child");
    Registry reg;
    HKEY childKey;
    // The calls get this child and not the test key, because a null path that slipped through
    // would name the handle's own key; the checks at the end would then find the child missing or
    // its default value changed.
    REQUIRE_EQ(RegOpenKeyExA(key.get(), "child", 0, KEY_ALL_ACCESS, &childKey), 0L);
    jint child = static_cast<jint>(reinterpret_cast<ULONG_PTR>(childKey));
    RegSetValueExA(childKey, "", 0, REG_SZ, reinterpret_cast<const BYTE*>("keep"), 5);
    for (bool unconvertible : {false, true})
        for (const NameCall& c : nameCalls()) {
            if (unconvertible && !c.ansiOnly) continue;   // the wide call converts nothing
            SCOPED_INFO(std::string(c.what) + (unconvertible ? " unconvertible" : " null"));
            jstring text = tjvm::str("some name");
            std::string out;
            bool failed = false;
            {
                // Lives just for this one call, so the test's own preparation and the later checks
                // run without the counting hooks.
                CountRegistryCalls counter;
                REQUIRE(counter.active());
                if (unconvertible) {
                    tst::ImportHook conv(lib().module(), "kernel32.dll", "WideCharToMultiByte",
                                         reinterpret_cast<void*>(failingWideToMulti));
                    REQUIRE(conv.active());
                    out = tst::captureStdout([&] { failed = c.failed(reg, child, tjvm::L(text)); });
                } else {
                    out = tst::captureStdout([&] { failed = c.failed(reg, child, nullptr); });
                }
                // A failure value alone could also come from Windows refusing the name; a count of
                // 0 shows that the native stopped before asking.
                CHECK_EQ(g_registryCalls, 0);
            }
            CHECK(failed);
            // A failed conversion leaves one line on standard output, while a null name fails in
            // silence. Neither leaves a Java exception behind.
            CHECK_EQ(out, unconvertible ? std::string("getNativeString GetLastError: 1113\n") : std::string());
            CHECK(key.hasSubkey(u"child"));
            CHECK_EQ(hex(key.rawA("").second), hex(std::string("keep\0", 5)));
            DWORD type, size = 0;
            CHECK_EQ(RegQueryValueExA(childKey, "", nullptr, &type, nullptr, &size), 0L);
            // "keep" and its nul: the child's default value has not been replaced by the bytes
            // that the calls tried to write.
            CHECK_EQ(size, 5u);
            CHECK(!tjvm::exceptionPending());
        }
    RegCloseKey(childKey);
}

namespace {
// malloc of the library under test, failing its n-th call.
int g_mallocCountdown = 0;
void* (*g_realMalloc)(size_t) = nullptr;
void* failingMalloc(size_t n)
{
    // Exactly one call fails. With a start of 2 the first call leaves 1 and succeeds, the second
    // reaches 0 and gets null, and later ones go below 0 and succeed again.
    if (--g_mallocCountdown == 0) return nullptr;
    return g_realMalloc(n);
}
struct MallocFault {
    tst::ImportHook hook;
    explicit MallocFault(int nth) : hook(lib().module(), "msvcrt.dll", "malloc", reinterpret_cast<void*>(failingMalloc))
    {
        g_mallocCountdown = nth;
        g_realMalloc = hook.original<void* (*)(size_t)>();
    }
    // At 0 or below the failing call has been made. Without this check a row that claims too many
    // allocations would run with no failure at all.
    bool reached() const { return g_mallocCountdown <= 0; }
};
} // namespace

// Every allocation of the exports and their helpers, made to fail in turn: the failure value.
TEST(allocation_failures_give_the_failure_value)
{
    TestKey key;
    key.setA("text", REG_SZ, std::string("abc\0", 4));
    // 601 bytes with the nul, too many for the stack buffer, so this value also needs the
    // allocation of a data block.
    key.setA("long", REG_SZ, std::string(600, 'l') + '\0');
    key.subkey(u"sub");
    Registry reg;
    jobjectArray table = classTable();
    // allocations is the number of malloc calls the native makes on its way. If a native gains an
    // allocation, its row has to grow with it, or the new one goes untested.
    struct Row { const char* what; int allocations; std::function<bool()> failed; };
    const std::vector<Row> rows = {
        // the name, the wide text of the value (the data fits the buffer on the stack)
        {"getRegistryValueNative", 2, [&] { return reg.value(key.handle(), "text", table) == nullptr; }},
        // the name, the data block of a value larger than that, the wide text
        {"getRegistryValueNative of a long value", 3, [&] { return reg.value(key.handle(), "long", table) == nullptr; }},
        // the name buffer, the wide text of the one name
        {"getRegSubkeysNative", 2, [&] { return reg.subkeys(key.handle()) == nullptr; }},
        {"getRegistryValuesNative", 2, [&] { return reg.values(key.handle()) == nullptr; }},
        {"getRegistryKeyNative", 1, [&] { return reg.open(key.handle(), "sub") == 0; }},
        {"setRegistryValueNative", 1, [&] {
             return !reg.set(key.handle(), "new", tjvm::newByteArray(utf16le(std::u16string(u"x\0", 2))), REG_SZ); }},
        {"setRegistryValueNativeWin9x", 1, [&] {
             return !reg.set9x(key.handle(), "new", tjvm::newByteArray(std::string("x\0", 2)), REG_SZ); }},
    };
    for (const Row& r : rows)
        for (int nth = 1; nth <= r.allocations; ++nth) {
            SCOPED_INFO(std::string(r.what) + " allocation " + std::to_string(nth));
            // Both results are kept outside the block, so malloc works normally again by the time
            // they are checked.
            bool failed = false, reached = false;
            {
                MallocFault fault(nth);
                REQUIRE(fault.hook.active());
                failed = r.failed();
                reached = fault.reached();
            }
            CHECK(reached);
            CHECK(failed);
            CHECK(!tjvm::exceptionPending());
            // The two set rows use this name; a failed allocation must not leave a value behind.
            CHECK_EQ(key.rawA("new").first, 0xFFFFFFFFu);
        }
}

#ifndef REGISTRY_PATCH_LIBRARY
// A class table that lacks what a result needs: null, never a crash; what the JVM raised on
// the way stays pending. (The patch library asserts instead: tests/patchsupport/registry.)
TEST(broken_class_tables_give_null)
{
    // Each class breaks one thing the natives rely on: the field is missing, has another type,
    // belongs to a class that cannot be instantiated, or the text class lacks a matching
    // constructor or is not a Str. PartInfo has every field but maxValueDataLen.
    tjvm::ClassDef("com/corvane/test/NoValue").field("other", "I").define();
    tjvm::ClassDef("com/corvane/test/LongValue").field("value", "J").define();
    tjvm::ClassDef("com/corvane/test/AbstractString").field("value", "Lcom/corvane/str/Str;").asAbstract().define();
    tjvm::ClassDef("com/corvane/test/NoCtor").define();
    tjvm::ClassDef("com/corvane/test/NotStr").constructor("(Ljava/lang/String;)V", [](JNIEnv*, jobject, const jvalue*) { return tjvm::V(); }).define();
    tjvm::ClassDef("com/corvane/test/PartInfo").field("numSubkeys", "I").field("maxSubkeyLen", "I").field("numValues", "I")
        .field("maxValueNameLen", "I").define();
    TestKey key;
    key.setA("dword", REG_DWORD, std::string(4, '\1'));
    key.setA("sz", REG_SZ, std::string("abc\0", 4));
    key.setA("bin", REG_BINARY, "\1");
    Registry reg;
    struct Row {
        const char* what; bool info; const char* value;
        // pending names the Java exception that must be left for the caller, or is null where the
        // native has to fail without one.
        std::vector<std::pair<int, const char*>> replace; int length; const char* pending;
    };
    // A field that cannot be found leaves the JVM's NoSuchFieldError pending, and an abstract
    // class its InstantiationException. A null slot or a table that is too short gives a quiet
    // null, and so does a wrong class in slot 7.
    const std::vector<Row> rows = {
        {"info: slot 6 null", true, nullptr, {{6, nullptr}}, 8, nullptr},
        {"info: table of 6", true, nullptr, {}, 6, nullptr},
        {"info: a field missing", true, nullptr, {{6, "com/corvane/test/PartInfo"}}, 8, "java/lang/NoSuchFieldError"},
        {"dword: slot 0 null", false, "dword", {{0, nullptr}}, 8, nullptr},
        {"dword: no value field", false, "dword", {{0, "com/corvane/test/NoValue"}}, 8, "java/lang/NoSuchFieldError"},
        {"dword: value of another type", false, "dword", {{0, "com/corvane/test/LongValue"}}, 8, "java/lang/NoSuchFieldError"},
        {"sz: slot 2 abstract", false, "sz", {{2, "com/corvane/test/AbstractString"}}, 8, "java/lang/InstantiationException"},
        {"sz: slot 7 null", false, "sz", {{7, nullptr}}, 8, nullptr},
        {"sz: table of 7", false, "sz", {}, 7, nullptr},
        {"sz: slot 7 without the constructor", false, "sz", {{7, "com/corvane/test/NoCtor"}}, 8, nullptr},
        {"sz: slot 7 not a Str", false, "sz", {{7, "com/corvane/test/NotStr"}}, 8, nullptr},
        {"binary: slot 4 null", false, "bin", {{4, nullptr}}, 8, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        jobjectArray table = classTable(r.replace, r.length);
        jobject result = r.info ? reg.info(key.handle(), table) : reg.value(key.handle(), r.value, table);
        CHECK(result == nullptr);
        // Taking the exception also clears it, so the next row does not start with one pending.
        tjvm::Thrown t = tjvm::takeException();
        if (r.pending) CHECK(t.is(r.pending));
        else CHECK(!t);
    }
    // A null table is treated like one without the needed slot, with no exception raised.
    CHECK(reg.info(key.handle(), nullptr) == nullptr);
    CHECK(reg.value(key.handle(), "dword", nullptr) == nullptr);
    CHECK(!tjvm::exceptionPending());
}
#endif

// Text values need only what the class table hands in: no class is looked up by name (one
// that another class loader defined would not be found, and every text would read as null).
namespace {
const JNINativeInterface_* g_realFunctions = nullptr;
// Counted in a global, because the JNI function table holds plain C function pointers with no room
// for state.
int g_findClassCalls = 0;
jclass JNICALL countingFindClass(JNIEnv* env, const char* name)
{
    ++g_findClassCalls;
    return g_realFunctions->FindClass(env, name);
}
} // namespace

TEST(text_values_need_no_class_looked_up_by_name)
{
    TestKey key;
    key.setA("sz", REG_SZ, std::string("abc\0", 4));
    key.setA("expand", REG_EXPAND_SZ, std::string("%x%\0", 4));
    Registry reg;
    jobjectArray table = classTable();
    JNIEnv* env = tjvm::env();
    g_realFunctions = env->functions;
    // A full copy of the table with one entry replaced, so every other JNI function behaves as
    // before. The copy lives on the stack, so env must point back to the real table before this
    // function ends.
    JNINativeInterface_ counting = *env->functions;
    counting.FindClass = countingFindClass;
    g_findClassCalls = 0;
    env->functions = &counting;
    jobject sz = reg.value(key.handle(), "sz", table);
    jobject expand = reg.value(key.handle(), "expand", table);
    // Restored before the first check: the checks and the tjvm helpers below may look up classes
    // themselves, and a REQUIRE that fails must not leave env pointing at the local copy.
    env->functions = g_realFunctions;
    CHECK_EQ(g_findClassCalls, 0);
    REQUIRE(sz != nullptr);
    REQUIRE(expand != nullptr);
    // The class still has to be right: it came from slot 7 of the table and not from a lookup.
    CHECK_EQ(tjvm::className(tjvm::get(sz, "value").l), std::string("com/corvane/str/Str"));
    CHECK_EQ(tjvm::className(tjvm::get(expand, "value").l), std::string("com/corvane/str/Str"));
}
