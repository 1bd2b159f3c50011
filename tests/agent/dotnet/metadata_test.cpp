// An assembly file's identity into AssemblyProps. Wine's GetAssemblyMDImport gives no metadata
// object, so the identities come from a scripted IMetaDataAssemblyImport; Wine's own function
// is called on the failure path.
#include <windows.h>

#include <functional>
#include <string>

#include "DotNetTest.h"
#include "check.h"

using namespace dntest;

namespace {

// Put into the last code before each native call. None of the codes in kFailureRows equals it, so
// finding it afterwards means the call stored nothing.
const jint kUntouched = 0x7777;
// The high bit is clear, so SUCCEEDED holds for it. A cut name must therefore still give an
// object, with the last code untouched.
const HRESULT kTruncated = static_cast<HRESULT>(0x00131106);   // CLDB_S_TRUNCATION

// The letters cycle from a to z, so index 26 is 'a' again. A shorter result is always a prefix of
// a longer one, which lets repeated(1023) stand for what is left of repeated(1500) after the cut.
std::u16string repeated(size_t n)
{
    std::u16string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char16_t>(u'a' + i % 26);
    return s;
}

// What the Java object should hold. The defaults fit an identity that no row has changed, so a row
// states only its differences; name has no default here and is filled in by the test.
struct Expected {
    std::u16string name;
    // False means that the Java field is null, not an empty array.
    bool keySet = true;
    bool localeSet = false;
    std::u16string locale;
    // Wide enough for an unsigned 32-bit value: 0x80000000 must come back as 2147483648, and sign
    // extension on the way would make it negative.
    jlong hash = 0x8004;
    // Java's short is signed, so a part above 32767 wraps by 65536: 40000 becomes -25536 and 65535
    // becomes -1.
    jshort version[4] = {1, 2, 3, 4};
};

// script edits a freshly reset identity before the call, and expect then edits the matching
// Expected.
struct MetadataRow {
    const char* name;
    std::function<void(Identity&)> script;
    std::function<void(Expected&)> expect;
};

// Sizes and lengths count the terminating NUL. "de-DE" needs localeSize 6, and a name buffer of
// 1024 holds 1023 characters. localeSizeAfter is the length reported once the buffer is filled:
// 1000 for a buffer of 3 must be cut back to 3, which leaves "de".
const MetadataRow kMetadataRows[] = {
    {"a culture of five characters",
     [](Identity& i) { i.localeSize = 6; i.locale = u"de-DE"; },
     [](Expected& e) { e.localeSet = true; e.locale = u"de-DE"; }},
    {"version parts above 32767 read as negative shorts",
     [](Identity& i) { i.version[0] = 40000; i.version[1] = 65535; i.version[2] = 32768; i.version[3] = 32767; },
     [](Expected& e) { e.version[0] = -25536; e.version[1] = -1; e.version[2] = -32768; e.version[3] = 32767; }},
    {"a hash algorithm with the high bit widens without sign",
     [](Identity& i) { i.hashAlgorithm = 0x80000000; },
     [](Expected& e) { e.hash = 0x80000000LL; }},
    {"the largest hash algorithm value",
     [](Identity& i) { i.hashAlgorithm = 0xFFFFFFFF; },
     [](Expected& e) { e.hash = 0xFFFFFFFFLL; }},
    {"no public key: publicKeyBlob as constructed",
     [](Identity& i) { i.hasKey = false; },
     [](Expected& e) { e.keySet = false; }},
    {"a neutral culture (cbLocale 1) gives the empty string",
     [](Identity& i) { i.localeSize = 1; },
     [](Expected& e) { e.localeSet = true; }},
    {"no locale buffer (cbLocale 0): locale as constructed",
     [](Identity& i) { i.localeSize = 0; i.locale = u"ignored"; },
     [](Expected&) {}},
    {"a locale length beyond the buffer is clamped",
     [](Identity& i) { i.localeSize = 3; i.locale = u"de"; i.localeSizeAfter = 1000; },
     [](Expected& e) { e.localeSet = true; e.locale = u"de"; }},
    {"a locale length of 0 afterwards gives the empty string",
     [](Identity& i) { i.localeSize = 6; i.locale = u"de-DE"; i.localeSizeAfter = 0; },
     [](Expected& e) { e.localeSet = true; }},
    {"a reported name length of 0 gives the empty string",
     [](Identity& i) { i.nameLength = 0; },
     [](Expected& e) { e.name = u""; }},
    {"a reported name length of 1 gives the empty string",
     [](Identity& i) { i.nameLength = 1; },
     [](Expected& e) { e.name = u""; }},
    {"a name that fills the buffer (1023 characters)",
     [](Identity& i) { i.name = repeated(1023); },
     [](Expected& e) { e.name = repeated(1023); }},
    {"a name longer than the buffer is cut at 1023 characters",
     [](Identity& i) { i.name = repeated(1500); i.propsResult = kTruncated; },
     [](Expected& e) { e.name = repeated(1023); }},
    {"processor and OS lists",
     [](Identity& i) { i.processors = 2; i.systems = 3; },
     [](Expected&) {}},
};

} // namespace

// The libraries are loaded once for the whole table, so a row must leave nothing behind that the
// next one could see.
TEST(metadata_fills_assembly_props)
{
    RuntimeFolder folder;
    DotNet dn;
    Runtime runtime(folder.path());
    ScriptedMetadata scripted;
    REQUIRE(dn.load());
    const std::string file = "C:\\packages\\Corvane.Sample.dll";

    for (const MetadataRow& row : kMetadataRows) {
        SCOPED_INFO(row.name);
        // Clears the previous row's identity and call counts; the exact counts checked below hold
        // for one call only.
        g_import.reset();
        row.script(g_import.identity);
        Expected expected;
        // Copied after script and before expect: a row that renames the assembly need not repeat
        // the name, while the truncation row can still replace its 1500 characters with 1023.
        expected.name = g_import.identity.name;
        row.expect(expected);
        DotNet::setLastCode(kUntouched);

        jobject props = dn.metadata(file);
        REQUIRE(props != nullptr);
        CHECK(tjvm::isInstance(props, kPropsClass));
        CHECK_EQ(DotNet::lastCode(), kUntouched);
        CHECK(tjvm::utf16(tjvm::get(props, "name").l) == expected.name);
        jobject key = tjvm::get(props, "publicKeyBlob").l;
        CHECK_EQ(key != nullptr, expected.keySet);
        if (key) {
            std::string bytes;
            for (jbyte b : tjvm::elements<jbyte>(key)) bytes += static_cast<char>(b);
            CHECK_EQ(hex(bytes), hex(g_import.identity.key));
        }
        jobject locale = tjvm::get(props, "locale").l;
        // Null and the empty string are different answers: cbLocale 0 leaves the field null,
        // cbLocale 1 must give a string of length 0.
        CHECK_EQ(locale != nullptr, expected.localeSet);
        if (locale) CHECK(tjvm::utf16(locale) == expected.locale);
        CHECK_EQ(tjvm::get(props, "hashAlgorithm").j, expected.hash);
        CHECK_EQ(tjvm::get(props, "major").s, expected.version[0]);
        CHECK_EQ(tjvm::get(props, "minor").s, expected.version[1]);
        CHECK_EQ(tjvm::get(props, "build").s, expected.version[2]);
        CHECK_EQ(tjvm::get(props, "revision").s, expected.version[3]);

        // How the metadata was asked: the path, the interface, buffers of the reported sizes.
        const MetadataCalls& calls = g_import.calls;
        CHECK_EQ(joined(calls.problems), "");
        CHECK_EQ(calls.opens, 1);
        CHECK(calls.path == wide(file));
        CHECK(calls.iidAsked);
        CHECK_EQ(calls.scopes, 1);
        // The first call asks for the sizes, the second fills buffers allocated to them.
        CHECK_EQ(calls.props, 2);
        CHECK_EQ(calls.nameCapacity, 1024u);
        const Identity& id = g_import.identity;
        CHECK_EQ(calls.localeCapacity, id.localeSize);
        // The size is in characters but the block is in bytes, so 6 characters need at least 12. A
        // larger block is fine, hence the lower bound here and for the two lists below.
        CHECK_GE(calls.localeBytes, id.localeSize * sizeof(WCHAR));
        CHECK_EQ(calls.processorCount, id.processors);
        CHECK_GE(calls.processorBytes, id.processors * sizeof(DWORD));
        CHECK_EQ(calls.systemCount, id.systems);
        CHECK_GE(calls.systemBytes, id.systems * sizeof(OSINFO));
        CHECK_EQ(g_import.refs, 0);   // released before the call returned
    }
}

namespace {

// script gets the whole fake and not just its identity, since some rows change how the file opens.
struct FailureRow {
    const char* name;
    std::function<void(FakeImport&)> script;
    // The low 16 bits of the HRESULT: E_FAIL, 0x80004005, is stored as 0x4005, and
    // HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) as 11.
    jint code;
    int scopes, props;   // calls that got that far
};

// The rows follow the order of the steps, and the last three stop between the two property calls
// with 14, the low half of E_OUTOFMEMORY. In 32 bits, 0x40000000 DWORDs wrap to 0 bytes and
// 0x15555556 OSINFOs of 12 bytes wrap to 8, so an unchecked product would allocate a tiny block.
// 0x7FFFFFFF characters do not wrap, but 0xFFFFFFFE bytes cannot be had.
const FailureRow kFailureRows[] = {
    {"the file does not open", [](FakeImport& f) { f.open.result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); f.open.givesObject = false; }, 2, 0, 0},
    {"S_OK without an object", [](FakeImport& f) { f.open.givesObject = false; }, 0x4003, 0, 0},
    {"a positive code with an object (which is released)", [](FakeImport& f) { f.open.result = 0x78; }, 0x78, 0, 0},
    {"no assembly in the file", [](FakeImport& f) { f.identity.scopeResult = static_cast<HRESULT>(0x80131130); }, 0x1130, 1, 0},
    {"the size query fails", [](FakeImport& f) { f.identity.sizesResult = E_FAIL; }, 0x4005, 1, 1},
    {"the properties fail", [](FakeImport& f) { f.identity.propsResult = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT); }, 11, 1, 2},
    {"a locale size that no block holds", [](FakeImport& f) { f.identity.localeSize = 0x7FFFFFFF; }, 14, 1, 1},
    {"a processor count whose size overflows", [](FakeImport& f) { f.identity.processors = 0x40000000; }, 14, 1, 1},
    {"an OS count whose size overflows", [](FakeImport& f) { f.identity.systems = 0x15555556; }, 14, 1, 1},
};

} // namespace

// Each failure must give null and a code, and end at the expected step: the counts show that
// nothing further was asked of the metadata.
TEST(metadata_failures)
{
    RuntimeFolder folder;
    DotNet dn;
    Runtime runtime(folder.path());
    ScriptedMetadata scripted;
    REQUIRE(dn.load());
    for (const FailureRow& row : kFailureRows) {
        SCOPED_INFO(row.name);
        g_import.reset();
        row.script(g_import);
        DotNet::setLastCode(kUntouched);
        CHECK(dn.metadata("C:\\packages\\Corvane.Sample.dll") == nullptr);
        // Java learns of the failure from null and the last code alone.
        CHECK(!tjvm::exceptionPending());
        CHECK_EQ(DotNet::lastCode(), row.code);
        CHECK_EQ(g_import.calls.opens, 1);
        CHECK_EQ(g_import.calls.scopes, row.scopes);
        CHECK_EQ(g_import.calls.props, row.props);
        CHECK_EQ(joined(g_import.calls.problems), "");
        // An object handed out before the failure is released as well, also when the open itself
        // returned a positive code.
        CHECK_EQ(g_import.refs, 0);
    }
}

// Wine's own GetAssemblyMDImport answers the positive 0x78 and hands out nothing.
TEST(wine_metadata_gives_nothing)
{
    RuntimeFolder folder;
    DotNet dn;
    Runtime runtime(folder.path());
    REQUIRE(dn.load());
    DotNet::setLastCode(kUntouched);
    CHECK(dn.metadata(assemblyPath()) == nullptr);
    // This is 0x78 in decimal. The scripted row with that code hands out an object and this call
    // does not, yet both end in null and the same code.
    CHECK_EQ(DotNet::lastCode(), 120);
}
