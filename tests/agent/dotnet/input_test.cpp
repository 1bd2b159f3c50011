// What bad input and calls out of order get: false or null, lastHRESULTCode as it was, nothing
// called, printed or raised.
#include <windows.h>

#include <string>

#include "DotNetTest.h"
#include "check.h"

using namespace dntest;

namespace {

const jint kUntouched = 0x7777;

// Every operation with the given arguments; true when each gave false or null.
bool allRefused(DotNet& dn, const tjvm::Arg& text, jbyteArray key)
{
    bool refused = true;
    refused &= !dn.inCache(text);
    refused &= !dn.install(text);
    refused &= !dn.uninstall(text);
    refused &= dn.metadata(text) == nullptr;
    refused &= dn.token(key) == nullptr;
    return refused;
}

} // namespace

TEST(operations_need_loaded_tables)
{
    RuntimeFolder folder;
    DotNet dn;
    Runtime runtime(folder.path());
    ScriptedCache cache;
    ScriptedMetadata metadata;
    DotNet::setLastCode(kUntouched);
    jbyteArray key = tjvm::newByteArray(testPublicKey());

    // Before any load, and after an unload.
    CHECK(allRefused(dn, "Corvane.Sample", key));
    CHECK(dn.directory() == nullptr);
    REQUIRE(dn.load());
    CHECK(dn.unload());
    CHECK(allRefused(dn, "Corvane.Sample", key));
    CHECK(dn.directory() == nullptr);

    CHECK_EQ(g_cache.calls.creates, 0);
    CHECK_EQ(g_import.calls.opens, 0);
    CHECK_EQ(g_token.calls, 0);
    CHECK_EQ(DotNet::lastCode(), kUntouched);
    CHECK(!tjvm::exceptionPending());
}

TEST(null_arguments)
{
    RuntimeFolder folder;
    DotNet dn;
    Runtime runtime(folder.path());
    ScriptedCache cache;
    ScriptedMetadata metadata;
    REQUIRE(dn.load());
    DotNet::setLastCode(kUntouched);
    CHECK(allRefused(dn, tjvm::Arg(static_cast<const char*>(nullptr)), nullptr));
    CHECK_EQ(g_cache.calls.creates, 0);
    CHECK_EQ(g_import.calls.opens, 0);
    CHECK_EQ(g_token.calls, 0);
    CHECK_EQ(DotNet::lastCode(), kUntouched);
    CHECK(!tjvm::exceptionPending());
}
