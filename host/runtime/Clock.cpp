/*
 * Converts between EFI_TIME calendar fields and seconds counted from 1900, by way of a day number
 * relative to 1970. SecondsSince1900 goes in through DaysFromCivil and CalendarFromSeconds comes
 * back through CivilFromDays, with kDays1900 shifting between the two origins. The code keeps no
 * state. The conversion to seconds checks nothing itself, so fields have to pass IsValidTime
 * first, as RtSetTime makes sure.
 */
#include "host/runtime/Clock.h"

namespace host::runtime {
namespace {

constexpr INT64 kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (valid for every year we accept).
constexpr INT64 DaysFromCivil(INT64 Year, UINT32 Month, UINT32 Day) {
  // Years start in March here, which puts the leap day last: 2024-02-29 is day 365, counted from
  // 0, of year 2023.
  Year -= Month <= 2;
  const INT64 Era = (Year >= 0 ? Year : Year - 399) / 400;
  const INT64 YearOfEra = Year - Era * 400;
  // The fraction gives the days before each month, counted from March: 0 for March, 31 for April,
  // 61 for May.
  const INT64 DayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
  const INT64 DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + DayOfEra - 719468;
}

void CivilFromDays(INT64 Days, INT64 *Year, UINT32 *Month, UINT32 *Day) {
  Days += 719468;
  const INT64 Era = (Days >= 0 ? Days : Days - 146096) / 146097;
  const INT64 DayOfEra = Days - Era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096, this is
  // 146096 - 100 + 4 - 1 = 145999, which gives year 399; without the last term it would give 400.
  const INT64 YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  const INT64 DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  const INT64 MonthIndex = (5 * DayOfYear + 2) / 153;
  *Day = static_cast<UINT32>(DayOfYear - (153 * MonthIndex + 2) / 5 + 1);
  *Month = static_cast<UINT32>(MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9);
  *Year = YearOfEra + Era * 400 + (*Month <= 2);
}

constexpr INT64 kDays1900 = DaysFromCivil(1900, 1, 1);

}  // namespace

bool IsLeapYear(UINT32 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

UINT8 DaysInMonth(UINT32 Year, UINT8 Month) {
  static constexpr UINT8 Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Month < 1 || Month > 12) return 0;
  return Month == 2 && IsLeapYear(Year) ? 29 : Days[Month - 1];
}

bool IsValidTime(const EFI_TIME &Time) {
  if (Time.Year < 1900 || Time.Year > 9999) return false;
  if (Time.Month < 1 || Time.Month > 12) return false;
  if (Time.Day < 1 || Time.Day > DaysInMonth(Time.Year, Time.Month)) return false;
  if (Time.Hour > 23 || Time.Minute > 59 || Time.Second > 59) return false;
  if (Time.Nanosecond > 999999999) return false;
  if (Time.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (Time.TimeZone < -1440 || Time.TimeZone > 1440)) return false;
  if (Time.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) return false;
  return true;
}

INT64 SecondsSince1900(const EFI_TIME &Time) {
  const INT64 Days = DaysFromCivil(Time.Year, Time.Month, Time.Day) - kDays1900;
  return Days * kSecondsPerDay + Time.Hour * 3600 + Time.Minute * 60 + Time.Second;
}

void CalendarFromSeconds(INT64 Seconds, EFI_TIME *Time) {
  constexpr INT64 kLast = DaysFromCivil(10000, 1, 1) - kDays1900;  // first day we cannot show
  // RtGetTime adds an offset to the clock, so the sum can leave the range; a negative one would
  // also make the remainder below negative.
  if (Seconds < 0) Seconds = 0;
  if (Seconds >= kLast * kSecondsPerDay) Seconds = kLast * kSecondsPerDay - 1;
  INT64 Year;
  UINT32 Month, Day;
  CivilFromDays(Seconds / kSecondsPerDay + kDays1900, &Year, &Month, &Day);
  const INT64 OfDay = Seconds % kSecondsPerDay;
  Time->Year = static_cast<UINT16>(Year);
  Time->Month = static_cast<UINT8>(Month);
  Time->Day = static_cast<UINT8>(Day);
  Time->Hour = static_cast<UINT8>(OfDay / 3600);
  Time->Minute = static_cast<UINT8>(OfDay / 60 % 60);
  Time->Second = static_cast<UINT8>(OfDay % 60);
  Time->Pad1 = 0;
  Time->Nanosecond = 0;
  Time->Pad2 = 0;
}

// kDays1900 is -25567, so this is 2208988800.
INT64 UnixEpochSince1900() { return -kDays1900 * kSecondsPerDay; }

}  // namespace host::runtime
