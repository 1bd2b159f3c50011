// nativeSendMessage and getSystemUptime. NetAlertRaiseEx exists in Wine but aborts the process,
// so every alert goes to a stand-in that records what the library raised; the tick counts are
// Wine's own, with stand-ins for the 49.7-day wrap and for systems without GetTickCount64.
#include <windows.h>

#include <string>
#include <vector>

#include "capture.h"
#include "check.h"
#include "hex.h"
#include "installer_support.h"

using namespace it;

namespace {

// One call as the library made it, with the strings copied because the caller's buffers may be
// gone when the test looks.
struct Alert {
    std::wstring type;
    std::string record;
    DWORD size = 0;
    std::wstring source;
};
std::vector<Alert> g_alerts;
DWORD g_alertStatus = 0;

DWORD WINAPI fakeNetAlertRaiseEx(LPCWSTR type, LPVOID record, DWORD size, LPCWSTR source)
{
    Alert a;
    a.type = type ? type : L"(null)";
    // Copied by size, not as a C string: the header has zero bytes in it, and the copy would end
    // there.
    a.record.assign(static_cast<const char*>(record), size);
    a.size = size;
    a.source = source ? source : L"(null)";
    g_alerts.push_back(a);
    SetLastError(ERROR_ACCESS_DENIED);   // unrelated to the status it returns
    return g_alertStatus;
}

// Every alert of the case goes to the stand-in.
class AlertStandIn {
public:
    explicit AlertStandIn(DWORD status = 0)
        : standIn_(ostrela(), "NetAlertRaiseEx", reinterpret_cast<void*>(fakeNetAlertRaiseEx))
    {
        g_alerts.clear();
        g_alertStatus = status;
    }
private:
    tst::ProcStandIn standIn_;
};

std::string send(const tjvm::Arg& message)
{
    return tst::captureStdout([&] { nativeSendMessage(message); });
}

const char kRaised[] = "Administrative alert raised successfully.\n";
// The length 8 is needed: without it the string would end at the first zero byte and hold only
// five bytes.
const std::string kHeader("\xff\xff\xff\xff\x01\x00\x00\x00", 8);   // no error code, one string

} // namespace

TEST(alert_records_carry_the_text_in_the_code_page)
{
    // The expected bytes below, such as FC for U+00FC, hold only in this code page.
    REQUIRE_EQ(GetACP(), 1252u);
    // If the process already had netapi32 loaded, the check after each alert could not show that
    // the library released it.
    REQUIRE(GetModuleHandleA("netapi32.dll") == nullptr);
    // With the accented letter added it makes 10,000 characters, which are 10,001 bytes in UTF-8
    // but 10,000 in the code page. That letter comes last, so a cut-off text would lose it.
    std::string long10000(9999, 'x');
    struct Row { const char* what; std::string text; std::string bytes; };
    // The literals are split before "e" and "5" because a hex escape takes in every hex digit that
    // follows it.
    const Row rows[] = {
        {"empty", "", ""},
        {"code page 1252", "Gr\xc3\xbc\xc3\x9f" "e, caf\xc3\xa9 \xe2\x80\x93 \xe2\x82\xac" "5",
         "Gr\xfc\xdf" "e, caf\xe9 \x96 \x80" "5"},
        {"10,000 characters", long10000 + "\xc3\xa9", long10000 + "\xe9"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        AlertStandIn standIn;
        CHECK_EQ(send(row.text), std::string(kRaised));
        REQUIRE_EQ(g_alerts.size(), 1u);
        const Alert& a = g_alerts[0];
        CHECK(a.type == L"USER");
        CHECK(a.source == L"Corvane");
        // Header, text and one closing zero: 9 bytes for the empty text, 10,009 for the longest.
        CHECK_EQ(a.size, 8 + row.bytes.size() + 1);
        CHECK_EQ(tst::hex(a.record), tst::hex(kHeader + row.bytes + std::string(1, '\0')));
        // netapi32 was loaded for the call only.
        CHECK(GetModuleHandleA("netapi32.dll") == nullptr);
    }
}

TEST(alert_failures_print_the_status_or_the_load_error)
{
    {
        SCOPED_INFO("refused: the status, not the last error");
        AlertStandIn standIn(2102);   // NERR_WkstaNotStarted
        // The fake sets the last error to 5, so 2102 can only come from the returned status.
        CHECK_EQ(send("text"), std::string("NetAlertRaiseEx failed: 2102\n"));
        CHECK_EQ(g_alerts.size(), 1u);
    }
    {
        SCOPED_INFO("no netapi32.dll: nothing raised, the load error printed");
        AlertStandIn standIn;
        tst::LibraryStandIn noNetapi(ostrela(), "netapi32.dll", nullptr);
        CHECK_EQ(send("text"), std::string("NetAlertRaiseEx failed: 126\n"));
        CHECK(g_alerts.empty());
        // Asked for by its full path in the system folder, never by its bare name.
        std::vector<std::string> asked = noNetapi.requested();
        CHECK_EQ(asked.size(), 1u);
        if (!asked.empty()) CHECK_EQ(asked[0], systemPath("netapi32.dll"));
    }
    {
        SCOPED_INFO("netapi32.dll without NetAlertRaiseEx");
        tst::ProcStandIn noFunction(ostrela(), "NetAlertRaiseEx", nullptr);
        // 127 is ERROR_PROC_NOT_FOUND: here the DLL loads and only the look-up fails, so it also
        // has to be released on this path.
        CHECK_EQ(send("text"), std::string("NetAlertRaiseEx failed: 127\n"));
        CHECK_EQ(noFunction.lookups(), 1);
        CHECK(GetModuleHandleA("netapi32.dll") == nullptr);
    }
}

TEST(no_alert_without_a_text)
{
    AlertStandIn standIn;
    // A null message is not an empty one: the empty text in the rows above raises a 9-byte record,
    // null raises nothing and prints nothing.
    CHECK_EQ(send(nullptr), std::string());
    // Created after the null case, so that one ran with the real conversion. 1113 is
    // ERROR_NO_UNICODE_TRANSLATION, the error failMarked sets.
    UnconvertibleText marked;
    REQUIRE(marked.active());
    // Only the conversion's own line.
    CHECK_EQ(send(kUnconvertible), std::string("getNativeString GetLastError: 1113\n"));
    CHECK(g_alerts.empty());
}

namespace {

ULONGLONG g_tickCount64 = 0;
DWORD g_tickCount = 0;
ULONGLONG WINAPI fakeGetTickCount64() { return g_tickCount64; }
DWORD WINAPI fakeGetTickCount() { return g_tickCount; }

} // namespace

TEST(uptime_is_the_system_tick_count)
{
    ULONGLONG before = GetTickCount64();
    jlong uptime = getSystemUptime();
    ULONGLONG after = GetTickCount64();
    // The two readings around the call bound the result; equality is allowed because the count
    // moves in steps of several milliseconds.
    CHECK_LE(static_cast<jlong>(before), uptime);
    CHECK_LE(uptime, static_cast<jlong>(after));

    // Without GetTickCount64 (before Vista): the 32-bit count.
    tst::ProcStandIn noTickCount64(ostrela(), "GetTickCount64", nullptr);
    DWORD before32 = GetTickCount();
    uptime = getSystemUptime();
    DWORD after32 = GetTickCount();
    CHECK_LE(static_cast<jlong>(before32), uptime);
    CHECK_LE(uptime, static_cast<jlong>(after32));
    CHECK_EQ(noTickCount64.lookups(), 1);
}

TEST(uptime_past_the_32_bit_wrap)
{
    {
        SCOPED_INFO("GetTickCount64 beyond 2^32: no wrap after 49.7 days");
        tst::ProcStandIn tickCount64(ostrela(), "GetTickCount64", reinterpret_cast<void*>(fakeGetTickCount64));
        // Cut to 32 bits this would come back as 5, and the next value as 1.
        g_tickCount64 = 0x100000005ULL;
        CHECK_EQ(getSystemUptime(), 0x100000005LL);
        g_tickCount64 = 0x2000000001ULL;
        CHECK_EQ(getSystemUptime(), 0x2000000001LL);
        CHECK_EQ(tickCount64.lookups(), 2);   // looked up at each call
    }
    {
        SCOPED_INFO("only GetTickCount: widened without sign");
        tst::ProcStandIn noTickCount64(ostrela(), "GetTickCount64", nullptr);
        // GetTickCount is reached through the library's import table and GetTickCount64 through a
        // look-up at run time, so they need different kinds of interception.
        tst::ImportHook tickCount(ostrela(), "kernel32.dll", "GetTickCount", reinterpret_cast<void*>(fakeGetTickCount));
        REQUIRE(tickCount.active());
        // Sign extension would turn 0xFFFFFFF0 into -16 instead of 4294967280; 0x80000000 is the
        // first value with the top bit set.
        for (DWORD ticks : {0xFFFFFFF0UL, 0x80000000UL, 0UL}) {
            g_tickCount = ticks;
            CHECK_EQ(getSystemUptime(), static_cast<jlong>(ticks));
        }
    }
}
