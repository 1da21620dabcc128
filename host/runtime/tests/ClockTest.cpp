// Calendar arithmetic and EFI_TIME validation of the real-time clock.
#include <gtest/gtest.h>

#include "host/runtime/Clock.h"

namespace host::runtime {
namespace {

// Nothing is validated here, so month 13 or hour 24 reaches the code under test exactly as given.
// The defaults make midnight with no fraction, an unspecified zone and no daylight flags, and a
// case spells out only the fields up to the one it varies.
EFI_TIME Make(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour = 0, UINT8 Minute = 0, UINT8 Second = 0,
              UINT32 Nanosecond = 0, INT16 TimeZone = EFI_UNSPECIFIED_TIMEZONE, UINT8 Daylight = 0) {
  EFI_TIME T{};
  T.Year = Year;
  T.Month = Month;
  T.Day = Day;
  T.Hour = Hour;
  T.Minute = Minute;
  T.Second = Second;
  T.Nanosecond = Nanosecond;
  T.TimeZone = TimeZone;
  T.Daylight = Daylight;
  return T;
}

// What becomes the last part of the generated test name, so it has to be unique within the suite
// and made of letters, digits and underscores.
struct TimeCase {
  const char *What;
  EFI_TIME Time;
  bool Valid;
};

class RuntimeTimeValidation : public ::testing::TestWithParam<TimeCase> {};

TEST_P(RuntimeTimeValidation, Fields) { EXPECT_EQ(IsValidTime(GetParam().Time), GetParam().Valid); }

// Most limits appear as a pair, the last accepted value beside the first refused one, such as zone
// 1440 and 1441. Zone 2046 is one below the unspecified marker 2047 and shows that only the marker
// itself escapes the range of 1440 minutes either way. For February, 1900 divides by 100 but not
// by 400 and has no 29th, while 2000 divides by 400 and has one.
INSTANTIATE_TEST_SUITE_P(
    Fields, RuntimeTimeValidation,
    ::testing::Values(
        TimeCase{"Ordinary", Make(2026, 6, 15, 12, 30, 45), true}, TimeCase{"FirstYear", Make(1900, 1, 1), true},
        TimeCase{"LastMoment", Make(9999, 12, 31, 23, 59, 59, 999999999), true},
        TimeCase{"YearTooEarly", Make(1899, 12, 31), false}, TimeCase{"YearTooLate", Make(10000, 1, 1), false},
        TimeCase{"MonthZero", Make(2026, 0, 1), false}, TimeCase{"MonthThirteen", Make(2026, 13, 1), false},
        TimeCase{"DayZero", Make(2026, 1, 0), false}, TimeCase{"April31", Make(2026, 4, 31), false},
        TimeCase{"December31", Make(2026, 12, 31), true}, TimeCase{"Feb29LeapYear", Make(2024, 2, 29), true},
        TimeCase{"Feb29CommonYear", Make(2026, 2, 29), false}, TimeCase{"Feb29Century", Make(1900, 2, 29), false},
        TimeCase{"Feb29FourCenturies", Make(2000, 2, 29), true}, TimeCase{"Feb30LeapYear", Make(2024, 2, 30), false},
        TimeCase{"Hour24", Make(2026, 1, 1, 24), false}, TimeCase{"Minute60", Make(2026, 1, 1, 0, 60), false},
        TimeCase{"Second60", Make(2026, 1, 1, 0, 0, 60), false},
        TimeCase{"NanosecondBillion", Make(2026, 1, 1, 0, 0, 0, 1000000000), false},
        TimeCase{"ZoneWest", Make(2026, 1, 1, 0, 0, 0, 0, -1440), true},
        TimeCase{"ZoneEast", Make(2026, 1, 1, 0, 0, 0, 0, 1440), true},
        TimeCase{"ZoneTooFarWest", Make(2026, 1, 1, 0, 0, 0, 0, -1441), false},
        TimeCase{"ZoneTooFarEast", Make(2026, 1, 1, 0, 0, 0, 0, 1441), false},
        TimeCase{"ZoneUnspecified", Make(2026, 1, 1, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE), true},
        TimeCase{"ZoneJustBelowUnspecified", Make(2026, 1, 1, 0, 0, 0, 0, 2046), false},
        TimeCase{"DaylightBoth", Make(2026, 1, 1, 0, 0, 0, 0, 60, EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT),
                 true},
        TimeCase{"DaylightUnknownBit", Make(2026, 1, 1, 0, 0, 0, 0, 60, 0x04), false}),
    [](const auto &Info) { return std::string(Info.param.What); });

TEST(RuntimeClock, CalendarRoundTripsAcrossMonthsAndLeapDays) {
  const EFI_TIME Samples[] = {Make(1900, 1, 1),
                              Make(1900, 3, 1),
                              Make(1970, 1, 1),
                              Make(2000, 2, 29, 23, 59, 59),
                              Make(2024, 12, 31, 1, 2, 3),
                              Make(2026, 1, 1),
                              Make(2100, 3, 1),
                              Make(9999, 12, 31, 23, 59, 59)};
  for (const EFI_TIME &T : Samples) {
    // Year 1 matches no sample, so a conversion that left the result untouched would fail on the
    // year.
    EFI_TIME Back = Make(1, 1, 1);
    CalendarFromSeconds(SecondsSince1900(T), &Back);
    EXPECT_EQ(Back.Year, T.Year);
    EXPECT_EQ(Back.Month, T.Month);
    EXPECT_EQ(Back.Day, T.Day);
    EXPECT_EQ(Back.Hour, T.Hour);
    EXPECT_EQ(Back.Minute, T.Minute);
    EXPECT_EQ(Back.Second, T.Second);
  }
  // Known distances: one common year, one leap day, the Unix epoch.
  EXPECT_EQ(SecondsSince1900(Make(1901, 1, 1)), 365LL * 86400);
  // The 29th lies between the two dates, which makes the distance two days; in a common year it
  // would be one.
  EXPECT_EQ(SecondsSince1900(Make(2024, 3, 1)) - SecondsSince1900(Make(2024, 2, 28)), 2LL * 86400);
  // The 70 years hold 17 leap days, 1904 to 1968: 70 * 365 + 17 = 25567 days, times 86400 seconds.
  EXPECT_EQ(UnixEpochSince1900(), 2208988800LL);
}

TEST(RuntimeClock, ReadingsOutsideTheCalendarAreClamped) {
  EFI_TIME T{};
  // Without the clamp this would read 10000-01-01 00:00:04, a year that IsValidTime refuses.
  CalendarFromSeconds(SecondsSince1900(Make(9999, 12, 31, 23, 59, 59)) + 5, &T);
  EXPECT_EQ(T.Year, 9999);
  EXPECT_EQ(T.Second, 59);
  // One second before the first representable moment would be 1899-12-31, so both the year and the
  // day tell whether the clamp worked.
  CalendarFromSeconds(-1, &T);
  EXPECT_EQ(T.Year, 1900);
  EXPECT_EQ(T.Day, 1);
}

}  // namespace
}  // namespace host::runtime
