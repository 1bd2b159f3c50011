/*
 * Converts between an instant and local wall-clock time by shifting milliseconds with the zone's
 * biases, which are minutes to add to local time to get UTC. Both directions ask the C runtime
 * only whether daylight saving applies, then use DaylightBias or StandardBias on top of Bias.
 * Nothing is kept between calls: each conversion reads the zone settings anew.
 */
#include "OleDate.h"

#include <cmath>
#include <ctime>

namespace vlt {
namespace {

constexpr long long kEpochFileTime = 116444736000000000LL;   // 1970-01-01 00:00 in 100 ns units
constexpr long long kTicksPerMs = 10000;
constexpr long long kMsPerMinute = 60000;

// 0 is Sunday: 1970 gives 97 + 1970 + 1 - 4 - 1577 = 487, and 487 % 7 = 4, a Thursday.
int weekdayOfNewYear(int y)
{
    return ((y - 1581) / 4 + y + (y - 1201) / 400 - (y - 1501) / 100 - 1577) % 7;
}

// Whether the C runtime puts these local calendar fields in daylight saving time.
bool isDaylightTime(const SYSTEMTIME& st)
{
    std::tm fields = {};
    fields.tm_year = (st.wYear < 1970 ? equivalentYear(st.wYear) : st.wYear) - 1900;
    fields.tm_mon = st.wMonth - 1;
    fields.tm_mday = st.wDay;
    fields.tm_hour = st.wHour;
    fields.tm_min = st.wMinute;
    fields.tm_sec = st.wSecond;
    fields.tm_isdst = -1;
    if (std::mktime(&fields) == static_cast<std::time_t>(-1))
        return false;
    return fields.tm_isdst == 1;
}

// Milliseconds since the epoch -> calendar fields; false outside FILETIME's range.
bool millisToSystemTime(long long ms, SYSTEMTIME* st)
{
    // The limits keep the multiplication below from overflowing and the tick count from going
    // negative; kMinMs itself gives tick 0.
    constexpr long long kMaxMs = (0x7FFFFFFFFFFFFFFFLL - kEpochFileTime) / kTicksPerMs;
    constexpr long long kMinMs = -kEpochFileTime / kTicksPerMs;
    if (ms < kMinMs || ms > kMaxMs)
        return false;
    ULARGE_INTEGER ticks;
    ticks.QuadPart = static_cast<ULONGLONG>(kEpochFileTime + ms * kTicksPerMs);
    FILETIME ft = {ticks.LowPart, ticks.HighPart};
    return FileTimeToSystemTime(&ft, st) != FALSE;
}

} // namespace

int equivalentYear(int year)
{
    if (year < 1918)
        return year;
    int w = weekdayOfNewYear(year);
    int y = 1970;
    // Ends by 1978, as 1970 to 1978 cover all seven weekdays; 1969, a Wednesday, becomes 1975.
    while (weekdayOfNewYear(y) != w)
        ++y;
    return y;
}

HRESULT javaTimeToDate(double millis, DATE* out)
{
    TIME_ZONE_INFORMATION tz;
    GetTimeZoneInformation(&tz);
    // Far outside FILETIME's range (or not a number): refused before any integer arithmetic.
    if (!(std::fabs(millis) < 1e16))
        return E_INVALIDARG;
    long long standard = static_cast<long long>(millis) - tz.Bias * kMsPerMinute;
    SYSTEMTIME st;
    if (!millisToSystemTime(standard, &st))
        return E_INVALIDARG;
    // The standard-time fields decide, since the wall-clock ones depend on the answer.
    long long bias = isDaylightTime(st) ? tz.DaylightBias : tz.StandardBias;
    if (!millisToSystemTime(standard - bias * kMsPerMinute, &st))
        return E_INVALIDARG;
    return SystemTimeToVariantTime(&st, out) ? S_OK : E_INVALIDARG;
}

HRESULT dateToJavaTime(DATE date, long long* millis)
{
    SYSTEMTIME st;
    if (!VariantTimeToSystemTime(date, &st))
        return E_INVALIDARG;
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft))
        return E_INVALIDARG;
    TIME_ZONE_INFORMATION tz;
    GetTimeZoneInformation(&tz);
    long long bias = isDaylightTime(st) ? tz.DaylightBias : tz.StandardBias;
    ULARGE_INTEGER ticks = {{ft.dwLowDateTime, ft.dwHighDateTime}};
    // The wall-clock fields were counted as if UTC, so the biases are added: 01:00 on 1970-01-01
    // with Bias -60 and StandardBias 0 gives 3600000 - 3600000 = 0.
    long long ms = (static_cast<long long>(ticks.QuadPart) - kEpochFileTime) / kTicksPerMs;
    *millis = ms + tz.Bias * kMsPerMinute + bias * kMsPerMinute;
    return S_OK;
}

} // namespace vlt
