// Java time (milliseconds since 1970-01-01 00:00 UTC) and OLE DATE (local wall-clock time),
// both ways, with the C runtime's daylight-saving rules and the zone's biases.
#pragma once
#include <windows.h>
#include <oleauto.h>

namespace vlt {

// S_OK, or E_INVALIDARG when the instant lies outside what FILETIME / DATE can hold.
HRESULT javaTimeToDate(double millis, DATE* out);
HRESULT dateToJavaTime(DATE date, long long* millis);

// The year whose 1 January falls on the same weekday, from 1970 on (the C runtime knows no
// daylight saving before 1970); years before 1918 stay as they are.
int equivalentYear(int year);

} // namespace vlt
