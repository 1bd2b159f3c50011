// Registry reads and enumerations of RegistryControlWin32 against the ANSI registry calls.
#include "Bench.h"
#include "Support.h"

#include <cstring>
#include <memory>

namespace bench {
namespace {

// Times registry reads and listings of the native side against the ANSI registry functions.
// ValueRead writes n values of one type and fetches each by name; Enumeration fills a key with n
// subkeys or values and fetches all names in one call. Both fill a BenchKey in prepare and drop it
// in finish. The export passes check content as well as success, against text rebuilt from the
// index or a list taken beforehand.
const char* const kRegistry = "com/corvane/hvx6283e/win32/RegistryControlWin32";
// Takes the key as an int, the value's name and the class table, and returns an object whose class
// depends on the value's type.
const char* const kValueSig = "(ILjava/lang/String;[Ljava/lang/Class;)Ljava/lang/Object;";

// The result classes a Java caller hands in by slot (the benchmark's own), and Str.
const char* const kSlots[] = {
    "com/corvane/test/bench/RegDword", "com/corvane/test/bench/RegExpandString", "com/corvane/test/bench/RegString",
    "com/corvane/test/bench/RegMultiString", "com/corvane/test/bench/RegBinary", "com/corvane/test/bench/RegNone",
    "com/corvane/test/bench/RegKeyInfo", "com/corvane/str/Str",
};

// Defines the result classes, then returns their Class objects in the order of kSlots, which
// callers rely on since a class is known by its slot. Slots 0 to 5 get a single field "value": an
// int, then two Str, then three byte arrays. Slot 6 gets five int counts. Slot 7, Str, is only
// looked up here, not defined.
jobjectArray classTable()
{
    const char* valueSigs[] = {"I", "Lcom/corvane/str/Str;", "Lcom/corvane/str/Str;", "[B", "[B", "[B"};
    for (int slot = 0; slot < 6; ++slot) tjvm::ClassDef(kSlots[slot]).field("value", valueSigs[slot]).define();
    tjvm::ClassDef(kSlots[6]).field("numSubkeys", "I").field("maxSubkeyLen", "I").field("numValues", "I")
        .field("maxValueNameLen", "I").field("maxValueDataLen", "I").define();
    std::vector<jobject> classes;
    for (const char* c : kSlots) classes.push_back(tjvm::findClass(c));
    return tjvm::newObjectArray("java/lang/Class", classes);
}

// Used both to write the values and to check them, so the expected text needs no storage: index 12
// gives "value number 12".
std::string valueText(long i) { return "value number " + std::to_string(i); }

// getRegistryValueNative over n values of one key, each read once, against RegQueryValueExA.
class ValueRead : public Case {
public:
    // The default makes a plain ValueRead the REG_SZ case.
    explicit ValueRead(DWORD type = REG_SZ) : type_(type) {}
    std::string name() const override
    {
        return std::string("getRegistryValueNative, ") + (type_ == REG_SZ ? "REG_SZ" : type_ == REG_DWORD ? "REG_DWORD" : "REG_BINARY") +
               " values";
    }
    std::string raw() const override { return "RegQueryValueExA"; }
    std::string item() const override { return "read"; }
    std::vector<long> sizes() const override { return {1000, 10000}; }
    long smokeSize() const override { return 20; }
    double goal() const override { return 1.2; }
    // main skips such cases, so only the REG_SZ variant gets a row in its table.
    bool countsOnly() const override { return type_ != REG_SZ; }

    void prepare(long n) override
    {
        key_.reset(new BenchKey("values"));
        // The same object serves both sizes and finish leaves these lists alone. Without clearing,
        // a run of 10000 would begin with the 1000 names of the run before, and index i would no
        // longer match value i.
        names_.clear();
        ansiNames_.clear();
        for (long i = 0; i < n; ++i) {
            std::string name = "v" + std::to_string(i), text = valueText(i);
            DWORD number = static_cast<DWORD>(i);
            const BYTE* data = type_ == REG_DWORD ? reinterpret_cast<const BYTE*>(&number) : reinterpret_cast<const BYTE*>(text.c_str());
            // Text is stored with its terminating NUL, binary without it. For i = 12 the text has
            // 15 characters, so REG_SZ takes 16 bytes, REG_BINARY 15 and REG_DWORD 4.
            DWORD size = type_ == REG_DWORD ? 4 : static_cast<DWORD>(text.size() + (type_ == REG_SZ ? 1 : 0));
            expect(RegSetValueExA(key_->get(), name.c_str(), 0, type_, data, size) == ERROR_SUCCESS, "cannot write " + name);
            ansiNames_.push_back(name);
            names_.push_back(tjvm::str(name));
        }
        table_ = classTable();
        self_ = receiver(kRegistry);
    }
    void exportPass() override
    {
        JNIEnv* env = tjvm::env();
        for (size_t i = 0; i < names_.size(); ++i) {
            jobject r = agent().call(self_, "getRegistryValueNative", kValueSig, key_->handle(), tjvm::L(names_[i]),
                                     tjvm::L(table_)).l;
            expect(r != nullptr, "no value " + ansiNames_[i]);
            // The field to read in the jvalue depends on the type: i for a REG_DWORD, otherwise l,
            // a reference of its own that is released apart from r.
            jvalue v = tjvm::get(r, "value");
            if (type_ == REG_DWORD) {
                expect(v.i == static_cast<jint>(i), "wrong number in " + ansiNames_[i]);
            } else if (type_ == REG_SZ) {
                expect(tjvm::toString(v.l) == valueText(static_cast<long>(i)), "wrong text in " + ansiNames_[i]);
                env->DeleteLocalRef(v.l);
            } else {
                // Only the length is compared for binary values, not the bytes.
                expect(tjvm::arrayLength(v.l) == static_cast<jsize>(valueText(static_cast<long>(i)).size()),
                       "wrong bytes in " + ansiNames_[i]);
                env->DeleteLocalRef(v.l);
            }
            // Released on each round; otherwise up to 10000 local references would pile up in one
            // pass.
            env->DeleteLocalRef(r);
        }
    }
    void rawPass() override
    {
        for (size_t i = 0; i < ansiNames_.size(); ++i) {
            BYTE data[256];
            // size goes in as the buffer's capacity and comes back as the value's length, so it
            // must be set afresh for each read. The longest text, "value number 9999", needs 18
            // bytes with its NUL, well within 256.
            DWORD type = 0, size = sizeof data;
            LONG rc = RegQueryValueExA(key_->get(), ansiNames_[i].c_str(), nullptr, &type, data, &size);
            expect(rc == ERROR_SUCCESS && type == type_ && size > 0, "raw read of " + ansiNames_[i]);
        }
    }
    void finish() override { key_.reset(); }

private:
    DWORD type_;
    std::unique_ptr<BenchKey> key_;
    std::vector<jstring> names_;
    std::vector<std::string> ansiNames_;
    jobjectArray table_ = nullptr;
    jobject self_ = nullptr;
};

// getRegSubkeysNative or getRegistryValuesNative of a key with n entries, against
// RegQueryInfoKeyA and RegEnumKeyExA / RegEnumValueA into a buffer.
class Enumeration : public Case {
public:
    explicit Enumeration(bool subkeys) : subkeys_(subkeys) {}
    std::string name() const override
    {
        return subkeys_ ? "getRegSubkeysNative, a key's subkeys" : "getRegistryValuesNative, a key's value names";
    }
    std::string raw() const override { return subkeys_ ? "RegQueryInfoKeyA + RegEnumKeyExA" : "RegQueryInfoKeyA + RegEnumValueA"; }
    std::string item() const override { return "name"; }
    std::vector<long> sizes() const override { return {1000, 10000}; }
    long smokeSize() const override { return 20; }
    double goal() const override { return 1.2; }

    void prepare(long n) override
    {
        key_.reset(new BenchKey(subkeys_ ? "subkeys" : "valuenames"));
        for (long i = 0; i < n; ++i) {
            std::string name = "entry" + std::to_string(i);
            if (subkeys_) {
                HKEY sub = nullptr;
                expect(RegCreateKeyExA(key_->get(), name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr) ==
                           ERROR_SUCCESS, "cannot make " + name);
                // Only the subkey's existence matters. Closing at once keeps a run of 10000 from
                // holding as many open handles.
                RegCloseKey(sub);
            } else {
                DWORD v = 1;
                expect(RegSetValueExA(key_->get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) ==
                           ERROR_SUCCESS, "cannot write " + name);
            }
        }
        count_ = n;
        self_ = receiver(kRegistry);
        // Must come last: enumerate reads the filled key and checks its count against count_.
        expected_ = enumerate();
    }
    void exportPass() override
    {
        jobject names = agent().call(self_, subkeys_ ? "getRegSubkeysNative" : "getRegistryValuesNative",
                                     "(I)[Ljava/lang/String;", key_->handle()).l;
        expect(names && tjvm::arrayLength(names) == count_, "wrong number of names");
        // The vectors are compared element by element, so the native must return the names in the
        // same order as the raw enumeration, not merely the same set.
        expect(tjvm::strings(names) == expected_, "names differ from the raw enumeration");
        tjvm::env()->DeleteLocalRef(names);
    }
    // Does the whole work again, count query and string building included, but checks only how
    // many names came back.
    void rawPass() override { expect(enumerate().size() == expected_.size(), "raw enumeration"); }
    void finish() override
    {
        key_.reset();
        expected_.clear();
    }

private:
    // Asks the key for its entry count and longest name, then fetches the names by index into one
    // buffer sized for the longest. Serves as both the source of expected_ and the work timed in
    // rawPass.
    std::vector<std::string> enumerate()
    {
        std::vector<std::string> names;
        DWORD count = 0, longest = 0;
        // The two calls fill different outputs of the same function: the first asks for the number
        // and longest name of the subkeys, the second for those of the values.
        LONG rc = subkeys_
            ? RegQueryInfoKeyA(key_->get(), nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
            : RegQueryInfoKeyA(key_->get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr);
        expect(rc == ERROR_SUCCESS && static_cast<long>(count) == count_, "raw count");
        names.reserve(count);
        // The reported length leaves out the NUL: with "entry999" as the longest name it is 8, and
        // the buffer needs 9.
        std::vector<char> name(longest + 1);
        for (DWORD i = 0; i < count; ++i) {
            // Set again for each name, because the call replaces the capacity with the length of
            // the name it found. Left alone, a short name would make the next, longer one fail.
            DWORD length = longest + 1;
            FILETIME written;
            rc = subkeys_ ? RegEnumKeyExA(key_->get(), i, name.data(), &length, nullptr, nullptr, nullptr, &written)
                          : RegEnumValueA(key_->get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
            expect(rc == ERROR_SUCCESS, "raw enumeration");
            names.emplace_back(name.data(), length);
        }
        return names;
    }

    bool subkeys_;
    std::unique_ptr<BenchKey> key_;
    long count_ = 0;
    jobject self_ = nullptr;
    std::vector<std::string> expected_;   // what a raw enumeration found
};

BENCH_CASE(20, ValueRead);
BENCH_CASE(21, ValueRead(REG_DWORD));
BENCH_CASE(22, ValueRead(REG_BINARY));
// true lists subkeys, false lists value names.
BENCH_CASE(50, Enumeration(true));
BENCH_CASE(51, Enumeration(false));

} // namespace
} // namespace bench
