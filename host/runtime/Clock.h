// The real-time clock behind GetTime and SetTime: calendar arithmetic, EFI_TIME validation, and a clock that
// is the host's real time plus an offset (Real mode) or a fixed start plus the platform's virtual time
// (Virtual mode). The clock ticks in whole seconds (Resolution 1).
#pragma once
#include "uefi/Uefi.h"

namespace host::runtime {

inline constexpr UINT32 kClockResolution = 1;       // counts per second
inline constexpr UINT32 kClockAccuracy = 50000000;  // 50 ppm, counted in units of 1e-6 ppm
inline constexpr UINT16 kVirtualStartYear = 2026;   // Virtual mode starts at 2026-01-01 00:00:00

bool IsLeapYear(UINT32 Year);
UINT8 DaysInMonth(UINT32 Year, UINT8 Month);
// Every field in its UEFI range: year 1900-9999, a real day of the month, nanoseconds below 1e9, time zone
// -1440..1440 or unspecified, and no daylight bits besides ADJUST and IN_DAYLIGHT.
bool IsValidTime(const EFI_TIME &Time);

// Seconds since 1900-01-01 00:00:00 of the calendar fields. Nanosecond is below the clock's resolution,
// and time zone and daylight are not applied: the clock keeps local time as it was set, like a PC
// real-time clock. (Seconds, not nanoseconds: 8100 years of nanoseconds overflow 64 bits.)
INT64 SecondsSince1900(const EFI_TIME &Time);
// The inverse; clamps to the representable range 1900-01-01 .. 9999-12-31 23:59:59. Nanosecond is set to
// zero; TimeZone and Daylight are left alone.
void CalendarFromSeconds(INT64 Seconds, EFI_TIME *Time);

// Seconds between 1900-01-01 and the Unix epoch.
INT64 UnixEpochSince1900();

}  // namespace host::runtime
