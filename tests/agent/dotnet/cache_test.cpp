// The global assembly cache: a real round trip through Wine's fusion.dll with an assembly that
// mono's compiler built and signed, and the answers Wine never gives from a scripted cache.
#include <windows.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "DotNetTest.h"
#include "check.h"
#include "tempdir.h"

using namespace dntest;

namespace {

// Placed in lastHRESULTCode before a call. No row or check below expects this value as a real
// error code, so reading it back proves that the native did not write the field at all.
const jint kUntouched = 0x7777;

std::string bytesOf(jbyteArray array)
{
    std::string out;
    // jbyte is signed. The cast to char keeps the bit pattern, so bytes from 0x80 up reach hex()
    // unchanged.
    for (jbyte b : tjvm::elements<jbyte>(array)) out += static_cast<char>(b);
    return out;
}

// Removes the test assembly from the cache when the case ends, however it ends.
struct RemovedAtEnd {
    DotNet& dn;
    std::string name;
    ~RemovedAtEnd() { dn.uninstall(name); }
};

} // namespace

// Walks one assembly through absent, installed, removed and removed again, then tries two files
// that cannot be installed. Each step relies on the cache state that the step before it left, so
// the order matters.
TEST(real_cache_round_trip)
{
    RuntimeFolder folder;
    DotNet dn;
    Runtime runtime(folder.path());
    REQUIRE(dn.load());

    // The display name carries the key's token, computed through the native.
    std::string key = testPublicKey();
    // 12 bytes of header (two algorithm ids and the size), then the CryptoAPI key: 20 bytes of
    // headers and the 128-byte modulus of a 1024-bit RSA key. 12 + 20 + 128 = 160.
    REQUIRE_EQ(key.size(), 160u);
    jbyteArray token = dn.token(tjvm::newByteArray(key));
    REQUIRE(token != nullptr);
    std::string tokenHex = hex(bytesOf(token));
    CHECK_EQ(tokenHex.size(), 16u);
    // The native must hand the token block back through StrongNameFreeBuffer before it returns, so
    // the Java array has to be a copy.
    CHECK(g_token.outstanding.empty());
    std::string name = std::string(kAssemblyName) + ", Version=" + kAssemblyVersion +
                       ", Culture=neutral, PublicKeyToken=" + tokenHex;
    // The folder name is runtime prefix, version, culture and token joined by underscores. A
    // neutral culture is written as nothing, which leaves two underscores in a row:
    // v4.0_1.2.3.40000__ and the 16 digits.
    std::wstring installedFolder = cacheFolder(kAssemblyName) + L"v4.0_" + wide(kAssemblyVersion) + L"__" +
                                   wide(tokenHex) + L"\\";
    // Set up before the first install, so that a check failing later cannot leave the assembly in
    // the cache for the next run.
    RemovedAtEnd removed{dn, name};
    // The result is ignored because usually there is nothing to remove. The call may change the
    // last code, which is why the code is set again afterwards.
    dn.uninstall(name);   // left over from an interrupted run

    DotNet::setLastCode(kUntouched);
    CHECK(!dn.inCache(name));
    // The stored code is the low 16 bits of the HRESULT: 0x80070002 gives 2.
    CHECK_EQ(DotNet::lastCode(), 2);   // ERROR_FILE_NOT_FOUND

    DotNet::setLastCode(kUntouched);
    CHECK(dn.install(assemblyPath()));
    CHECK_EQ(DotNet::lastCode(), kUntouched);
    // The cache files the assembly under the token that the native computed from the key.
    CHECK(tst::exists(installedFolder + wide(kAssemblyName) + L".dll"));
    auto versions = subfolders(cacheFolder(kAssemblyName));
    // Exactly one version folder, so the install added this assembly and no earlier version is
    // lying beside it.
    REQUIRE_EQ(versions.size(), 1u);
    CHECK_EQ(utf8(versions[0]), "v4.0_" + std::string(kAssemblyVersion) + "__" + tokenHex);

    CHECK(dn.inCache(name));
    CHECK(dn.uninstall(name));
    CHECK(!tst::exists(installedFolder));
    CHECK(dn.uninstall(name));   // already gone: Wine answers S_FALSE, "already uninstalled"
    // The code was last set before the install, so this covers the install, the successful lookup
    // and both removals: none of them wrote it.
    CHECK_EQ(DotNet::lastCode(), kUntouched);
    CHECK(!dn.inCache(name));
    CHECK_EQ(DotNet::lastCode(), 2);

    DotNet::setLastCode(kUntouched);
    CHECK(!dn.install(utf8(folder.path()) + "absent.dll"));
    CHECK_EQ(DotNet::lastCode(), 2);
    std::string notAnAssembly = utf8(folder.path()) + "notes.txt";
    REQUIRE(tst::writeFile(notAnAssembly, "not an assembly\r\n"));
    DotNet::setLastCode(kUntouched);
    CHECK(!dn.install(notAnAssembly));
    // Only that some failure was recorded is checked. Which code fusion gives for a file that is
    // no assembly is left open.
    CHECK_NE(DotNet::lastCode(), kUntouched);
    // Neither failed install may leave a folder behind.
    CHECK(subfolders(cacheFolder(kAssemblyName)).empty());
}

namespace {

enum class Op { Query, Install, Uninstall };
const char* opName(Op op) { return op == Op::Query ? "query" : op == Op::Install ? "install" : "uninstall"; }

// One operation against one scripted cache. The script function changes a freshly reset
// CacheScript, so a row states only what differs from the defaults, under which every operation
// succeeds.
struct CacheRow {
    const char* name;
    Op op;
    std::function<void(CacheScript&)> script;
    bool result;
    jint code;   // lastHRESULTCode afterwards
};

const HRESULT kAccessDenied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
const HRESULT kSharingViolation = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
const HRESULT kFusionPrivate = static_cast<HRESULT>(0x80131047);   // FUSION_E_INVALID_NAME

// Shortens the uninstall rows. By those rows 0, 1, 3 and 4 count as removed, while 2, 5 and 6 give
// false without touching the last code.
void disposition(CacheScript& s, ULONG d) { s.disposition = d; }

// The cache object, for each operation: anything but S_OK with an object is a failure.
struct CreateRow {
    const char* name;
    std::function<void(CacheScript&)> script;
    jint code;
};
// The codes are low words again. A missing object despite S_OK is reported as E_POINTER,
// 0x80004003, hence 0x4003; S_FALSE is 1.
const CreateRow kCreateRows[] = {
    {"not created", [](CacheScript& s) { s.createResult = kAccessDenied; s.createGivesObject = false; }, 5},
    {"S_OK without an object", [](CacheScript& s) { s.createGivesObject = false; }, 0x4003},
    {"S_FALSE with an object", [](CacheScript& s) { s.createResult = S_FALSE; }, 1},
};

// Unlike creation, the operations themselves accept any success code, so S_FALSE passes here. The
// oversized row asks for 0x7FFFFFFF characters, nearly 4 GB; the allocation fails and
// E_OUTOFMEMORY, 0x8007000E, leaves 14.
const CacheRow kCacheRows[] = {
    // Queries: the first asks for the size only, the second decides.
    {"installed", Op::Query, [](CacheScript&) {}, true, kUntouched},
    {"in the cache but not installed", Op::Query,
     [](CacheScript& s) { s.queryFlags = 0; }, false, kUntouched},
    {"only the payload is resident", Op::Query, [](CacheScript& s) { s.queryFlags = ASSEMBLYINFO_FLAG_PAYLOADRESIDENT; }, false, kUntouched},
    {"installed, a success code other than S_OK", Op::Query, [](CacheScript& s) { s.queryResult = S_FALSE; }, true, kUntouched},
    {"not in the cache: size 0, the second query still runs", Op::Query,
     [](CacheScript& s) { s.sizeResult = kNotFound; s.sizeNeeded = 0; s.sizeFlags = 0; s.queryResult = kNotFound; }, false, 2},
    {"the second query fails", Op::Query, [](CacheScript& s) { s.queryResult = kFusionPrivate; }, false, 0x1047},
    {"a size that no block holds", Op::Query, [](CacheScript& s) { s.sizeNeeded = 0x7FFFFFFF; }, false, 14},
    // Installing.
    {"installed", Op::Install, [](CacheScript&) {}, true, kUntouched},
    {"installed, S_FALSE", Op::Install, [](CacheScript& s) { s.installResult = S_FALSE; }, true, kUntouched},
    {"refused", Op::Install, [](CacheScript& s) { s.installResult = kAccessDenied; }, false, 5},
    {"a fusion failure", Op::Install, [](CacheScript& s) { s.installResult = kFusionPrivate; }, false, 0x1047},
    // Removing: declined removals are false although the call succeeds.
    {"uninstalled", Op::Uninstall, [](CacheScript& s) { disposition(s, 1); }, true, kUntouched},
    {"still in use", Op::Uninstall, [](CacheScript& s) { disposition(s, 2); }, false, kUntouched},
    {"already uninstalled", Op::Uninstall, [](CacheScript& s) { disposition(s, 3); }, true, kUntouched},
    {"already uninstalled, S_FALSE (Wine's answer)", Op::Uninstall,
     [](CacheScript& s) { disposition(s, 3); s.uninstallResult = S_FALSE; }, true, kUntouched},
    {"delete pending", Op::Uninstall, [](CacheScript& s) { disposition(s, 4); }, true, kUntouched},
    {"has install references", Op::Uninstall, [](CacheScript& s) { disposition(s, 5); }, false, kUntouched},
    {"reference not found", Op::Uninstall, [](CacheScript& s) { disposition(s, 6); }, false, kUntouched},
    {"still in use, S_FALSE", Op::Uninstall, [](CacheScript& s) { disposition(s, 2); s.uninstallResult = S_FALSE; }, false, kUntouched},
    {"no disposition written", Op::Uninstall, [](CacheScript& s) { disposition(s, 0); }, true, kUntouched},
    {"the removal fails", Op::Uninstall, [](CacheScript& s) { s.uninstallResult = kSharingViolation; }, false, 32},
};

// Crosses each creation failure with the three operations, since all of them must fail alike: 3 x
// 3 = 9 rows, placed before the rows of kCacheRows.
std::vector<CacheRow> cacheRows()
{
    std::vector<CacheRow> rows;
    for (const CreateRow& c : kCreateRows)
        for (Op op : {Op::Query, Op::Install, Op::Uninstall}) rows.push_back({c.name, op, c.script, false, c.code});
    rows.insert(rows.end(), std::begin(kCacheRows), std::end(kCacheRows));
    return rows;
}

} // namespace

TEST(scripted_cache_answers)
{
    RuntimeFolder folder;
    DotNet dn;
    Runtime runtime(folder.path());
    ScriptedCache scripted;
    REQUIRE(dn.load());
    const std::u16string name = u"Corvane.Sample, Version=1.0.0.0, Culture=neutral";
    const std::u16string path = u"C:\\packages\\Corvane.Sample.dll";

    for (const CacheRow& row : cacheRows()) {
        SCOPED_INFO(std::string(opName(row.op)) + ": " + row.name);
        // The cache object is shared by all rows. Resetting it first clears the counters and the
        // previous script; doing so after row.script would wipe this row's settings.
        g_cache.reset();
        row.script(g_cache.script);
        DotNet::setLastCode(kUntouched);
        bool result = false;
        switch (row.op) {
        case Op::Query: result = dn.inCache(tjvm::L(tjvm::str(name))); break;
        case Op::Install: result = dn.install(tjvm::L(tjvm::str(path))); break;
        case Op::Uninstall: result = dn.uninstall(tjvm::L(tjvm::str(name))); break;
        }
        CHECK_EQ(result, row.result);
        CHECK_EQ(DotNet::lastCode(), row.code);
        const CacheCalls& calls = g_cache.calls;
        // Every operation creates its own cache object, exactly once, even when creation fails.
        CHECK_EQ(calls.creates, 1);
        CHECK_EQ(calls.createReserved, 0u);
        CHECK_EQ(g_cache.refs, 0);   // released before the call returned
        CHECK_EQ(joined(calls.problems), "");

        bool created = g_cache.script.createResult == S_OK && g_cache.script.createGivesObject;
        // Without a usable object nothing may be called on it. The continue also keeps the checks
        // below from indexing empty call lists.
        if (!created) {
            CHECK(calls.queries.empty() && calls.installed.empty() && calls.uninstalled.empty());
            continue;
        }
        // wchar_t is 16 bits on Windows, so this copies UTF-16 units one to one, without
        // conversion.
        const std::wstring wname(name.begin(), name.end()), wpath(path.begin(), path.end());
        switch (row.op) {
        case Op::Query: {
            bool huge = g_cache.script.sizeNeeded == 0x7FFFFFFF;
            // When the path buffer cannot be allocated, the second query must not run.
            REQUIRE_EQ(calls.queries.size(), huge ? 1u : 2u);
            const QueryCall& size = calls.queries[0];
            // QUERYASMINFO_FLAG_VALIDATE (1) and QUERYASMINFO_FLAG_GETSIZE (2) together.
            CHECK_EQ(size.flags, 3u);
            CHECK(size.name == wname);
            CHECK_EQ(size.cbAssemblyInfo, static_cast<ULONG>(sizeof(ASSEMBLY_INFO)));
            CHECK(!size.hasBuffer);
            CHECK_EQ(size.cchBuf, 0u);
            if (huge) break;
            const QueryCall& query = calls.queries[1];
            // A reported size of 0 still gets a buffer of one character, so the second query can
            // run and supply the real error. The default of 64 is passed on as 64.
            ULONG units = g_cache.script.sizeNeeded ? g_cache.script.sizeNeeded : 1;
            CHECK_EQ(query.flags, 3u);
            CHECK(query.name == wname);
            CHECK_EQ(query.cbAssemblyInfo, static_cast<ULONG>(sizeof(ASSEMBLY_INFO)));
            CHECK_EQ(query.flagsIn, 0u);   // a fresh ASSEMBLY_INFO: the size query's flags do not count
            CHECK(query.hasBuffer);
            CHECK_EQ(query.cchBuf, units);
            CHECK_GE(query.bufferBytes, units * sizeof(WCHAR));
            break;
        }
        case Op::Install:
            REQUIRE_EQ(calls.installed.size(), 1u);
            CHECK(calls.installed[0] == wpath);
            CHECK_EQ(calls.installFlags[0], 2u);   // force refresh
            break;
        case Op::Uninstall:
            REQUIRE_EQ(calls.uninstalled.size(), 1u);
            CHECK(calls.uninstalled[0] == wname);
            CHECK_EQ(calls.uninstallFlags[0], 0u);
            break;
        }
    }
}

// Names reach the cache as they are: any length, unpaired surrogates included.
TEST(names_reach_the_cache_unchanged)
{
    RuntimeFolder folder;
    DotNet dn;
    Runtime runtime(folder.path());
    ScriptedCache scripted;
    REQUIRE(dn.load());
    // The long name would overrun or be cut by a fixed-size buffer, and unpaired surrogates would
    // be lost in a conversion through standard UTF-8.
    const std::u16string names[] = {std::u16string(100000, u'n'), u"\xD800lone\xDC00", u""};
    for (const std::u16string& name : names) {
        SCOPED_INFO("length " + std::to_string(name.size()));
        g_cache.reset();
        // The default script answers "installed" and "uninstalled", so both calls succeed whatever
        // the name is.
        CHECK(dn.inCache(tjvm::L(tjvm::str(name))));
        CHECK(dn.uninstall(tjvm::L(tjvm::str(name))));
        const std::wstring wname(name.begin(), name.end());
        REQUIRE_EQ(g_cache.calls.queries.size(), 2u);
        // The name is passed twice, once for the size and once for the answer, and must be whole
        // both times.
        CHECK(g_cache.calls.queries[0].name == wname);
        CHECK(g_cache.calls.queries[1].name == wname);
        REQUIRE_EQ(g_cache.calls.uninstalled.size(), 1u);
        CHECK(g_cache.calls.uninstalled[0] == wname);
        CHECK_EQ(g_cache.refs, 0);
    }
}
