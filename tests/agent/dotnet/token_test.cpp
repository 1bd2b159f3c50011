// Strong-name tokens. Wine's StrongNameTokenFromPublicKey aborts the process, so the stand-in
// computes the real token (its agreement with the cache's own is shown by the cache round
// trip) and counts the blocks it hands out and gets back.
#include <windows.h>

#include <string>

#include "DotNetTest.h"
#include "check.h"

using namespace dntest;

namespace {

std::string bytesOf(jobject array)
{
    std::string out;
    for (jbyte b : tjvm::elements<jbyte>(array)) out += static_cast<char>(b);
    return out;
}

struct TokenRow {
    const char* name;
    TokenScript::Mode mode;
    bool emptyKey;
    bool given;      // a token comes back
    int calls;       // StrongNameTokenFromPublicKey calls
    int frees;       // StrongNameFreeBuffer calls
};

const TokenRow kTokenRows[] = {
    {"the test key's token", TokenScript::Mode::Real, false, true, 1, 1},
    {"the runtime gives none", TokenScript::Mode::Fails, false, false, 1, 0},
    {"true without a token", TokenScript::Mode::NoToken, false, false, 1, 0},
    {"true with an empty token (freed all the same)", TokenScript::Mode::EmptyToken, false, false, 1, 1},
    {"an empty key", TokenScript::Mode::Real, true, false, 0, 0},
};

} // namespace

TEST(strong_name_tokens)
{
    RuntimeFolder folder;
    DotNet dn;
    Runtime runtime(folder.path());
    REQUIRE(dn.load());
    const std::string key = testPublicKey();
    REQUIRE(!key.empty());
    const jint kUntouched = 0x7777;

    for (const TokenRow& row : kTokenRows) {
        SCOPED_INFO(row.name);
        g_token.mode = row.mode;
        g_token.calls = g_token.frees = g_token.foreignFrees = g_token.unpreset = 0;
        DotNet::setLastCode(kUntouched);
        jbyteArray jkey = tjvm::newByteArray(row.emptyKey ? std::string() : key);
        jbyteArray token = dn.token(jkey);
        CHECK_EQ(token != nullptr, row.given);
        if (token) {
            CHECK_EQ(hex(bytesOf(token)), hex(realToken(key)));
            CHECK_EQ(tjvm::arrayLength(token), 8);
            CHECK_EQ(hex(g_token.key), hex(key));
        }
        CHECK_EQ(g_token.calls, row.calls);
        CHECK_EQ(g_token.frees, row.frees);
        CHECK_EQ(g_token.foreignFrees, 0);
        CHECK_EQ(g_token.unpreset, 0);
        CHECK(g_token.outstanding.empty());   // every block handed out came back
        CHECK_EQ(tjvm::pinCount(), 0);
        CHECK_EQ(DotNet::lastCode(), kUntouched);
        CHECK(!tjvm::exceptionPending());
    }
}

// The key's bytes are handed back with mode 0: what the runtime wrote into them reaches Java.
TEST(key_bytes_come_back_with_mode_0)
{
    RuntimeFolder folder;
    DotNet dn;
    Runtime runtime(folder.path());
    REQUIRE(dn.load());
    const std::string key = testPublicKey();
    g_token.scribble = 0x5A;
    jbyteArray jkey = tjvm::newByteArray(key);
    CHECK(dn.token(jkey) != nullptr);
    CHECK_EQ(static_cast<int>(tjvm::elements<jbyte>(jkey)[0]), 0x5A);
    CHECK_EQ(tjvm::pinCount(), 0);
}
