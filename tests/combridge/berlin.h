// For tests run with TZ=Europe/Berlin: Wine hands TZ on to the Windows environment, where
// msvcrt would read US daylight rules from it. Cleared before any case runs, so that the C
// runtime follows the Windows zone (Berlin), as it does on Windows.
#pragma once
#include "check.h"

#include <windows.h>

#include <cstdlib>
#include <ctime>

namespace bt {

inline const bool g_zoneFromWindows = [] {
    _putenv("TZ=");
    SetEnvironmentVariableA("TZ", nullptr);
    _tzset();
    return true;
}();

inline void requireBerlin()
{
    TIME_ZONE_INFORMATION tz;
    GetTimeZoneInformation(&tz);
    REQUIRE_EQ(tz.Bias, -60L);
    REQUIRE_EQ(tz.DaylightBias, -60L);
}

} // namespace bt
