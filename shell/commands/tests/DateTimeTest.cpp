// date, time and timezone against a scripted clock: GetTime answers what the test set, SetTime keeps
// what it is given when the host clock's own rules accept it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Level2Strings.h"
#include "host/console/Console.h"
#include "host/runtime/Clock.h"
#include "host/services/Services.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/commands/level2/Level2Commands.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "shell/support/tests/FakeShell.h"

namespace {

// Runs the date, time and timezone handlers directly and compares result code, console text and
// the clock they leave behind. The fixture boots the host image, publishes the command strings and
// puts two fakes into the runtime table; the fakes share gClock, gGetTimeStatus and gSetTimeCalls
// with the tests. Table rows name a clock before and after, so a refused command must also be
// shown to leave the time alone. The last test calls the text check on its own, without the
// fixture.
const EFI_GUID kLevel2Guid = {0xF95A7CCC, 0x4C55, 0x4426, {0xA7, 0xB4, 0xDC, 0x89, 0x61, 0x95, 0x0B, 0xAE}};

EFI_TIME gClock;
// An error code here makes the fake clock unreadable; SetUp puts it back to success, because the
// global outlives a test.
EFI_STATUS gGetTimeStatus = EFI_SUCCESS;
int gSetTimeCalls = 0;

EFI_STATUS FakeGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *) {
  // Leaves before *Time is written, so a caller gets no time together with an error.
  if (EFI_ERROR(gGetTimeStatus)) return gGetTimeStatus;
  *Time = gClock;
  return EFI_SUCCESS;
}

EFI_STATUS FakeSetTime(EFI_TIME *Time) {
  // Counted before the check, so a count of zero means SetTime was not called at all, not even
  // with a time it refused.
  ++gSetTimeCalls;
  // A refused time leaves gClock untouched, which is what the rows with an unchanged After clock
  // rely on.
  if (!host::runtime::IsValidTime(*Time)) return EFI_INVALID_PARAMETER;
  gClock = *Time;
  return EFI_SUCCESS;
}

// Zone is in minutes with the firmware's sign: UTC is local time plus Zone, so -60 shows as
// UTC+01:00. Fields that are not parameters stay zero.
EFI_TIME ClockAt(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute, UINT8 Second, INT16 Zone,
                 UINT8 Daylight = 0) {
  EFI_TIME Time = {};
  Time.Year = Year;
  Time.Month = Month;
  Time.Day = Day;
  Time.Hour = Hour;
  Time.Minute = Minute;
  Time.Second = Second;
  Time.TimeZone = Zone;
  Time.Daylight = Daylight;
  return Time;
}

class DateTimeCommandsTest : public ::testing::Test {
 protected:
  // The host image comes up first because everything after it, gRT included, is used through it.
  // The original clock functions are saved before the fakes replace them.
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::InstallConsoles({}), EFI_SUCCESS);
    ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
    InitCommandLibrary();
    gShellLevel2HiiHandle = HiiPublishPackages(&kLevel2Guid, nullptr, Level2Strings, nullptr);
    ASSERT_NE(gShellLevel2HiiHandle, nullptr);
    SavedGetTime = gRT->GetTime;
    SavedSetTime = gRT->SetTime;
    gRT->GetTime = FakeGetTime;
    gRT->SetTime = FakeSetTime;
    // Set again for each test, since these globals keep what the test before left in them.
    gClock = ClockAt(2024, 12, 31, 10, 15, 30, -60);
    gGetTimeStatus = EFI_SUCCESS;
    gSetTimeCalls = 0;
    Shell = new shell_test::FakeShell();
  }
  void TearDown() override {
    delete Shell;
    FreeCommandLibrary();
    // The saved functions go back before the host image is shut down, while gRT can still be
    // written.
    gRT->GetTime = SavedGetTime;
    gRT->SetTime = SavedSetTime;
    gShellLevel2HiiHandle = nullptr;
    testing_support::ShutdownHostImage();
  }

  // Data and Position are reset together, so the text returned belongs to this call alone even
  // when a table runs many commands on one fake shell.
  COMMAND_STATUS Run(COMMAND_HANDLER Handler, const std::vector<std::u16string> &Args, std::u16string *Output) {
    Shell->Out().Data.clear();
    Shell->Out().Position = 0;
    Shell->SetArgs(Args);
    COMMAND_STATUS Result = Handler(nullptr, gST);
    *Output = Shell->Out().Text();
    return Result;
  }

  shell_test::FakeShell *Shell = nullptr;
  decltype(EFI_RUNTIME_SERVICES::GetTime) SavedGetTime = nullptr;
  decltype(EFI_RUNTIME_SERVICES::SetTime) SavedSetTime = nullptr;
};

// Result 0 is success and 2 is the invalid-parameter code. Output is the whole console text, so a
// set that works is expected to print nothing.
struct ClockCase {
  const char *Name;
  EFI_TIME Before;
  COMMAND_HANDLER Handler;
  std::vector<std::u16string> Args;
  COMMAND_STATUS Result;
  std::u16string Output;
  EFI_TIME After;  // the clock afterwards
};

constexpr COMMAND_HANDLER Date = RunDateCommand;
constexpr COMMAND_HANDLER Time = RunTimeCommand;
constexpr COMMAND_HANDLER Zone = RunTimeZoneCommand;

TEST_F(DateTimeCommandsTest, ShowsAndSetsTheClock) {
  const EFI_TIME Base = ClockAt(2024, 12, 31, 10, 15, 30, -60);
  // Copies Base, applies one change and returns the copy, so a row spells out just the fields that
  // differ. The local Time hides the handler constant of that name.
  auto With = [&](auto Change) {
    EFI_TIME Time = Base;
    Change(Time);
    return Time;
  };
  // Several rows guard against narrowing: month 257 would become 1 in eight bits, and minutes 286
  // would become 30 and turn 05:286 into the listed zone 05:30. Both must be refused from the full
  // number.
  const std::vector<ClockCase> Cases = {
      {"date shows m/d/y", Base, Date, {u"date"}, 0, u"12/31/2024\r\n", Base},
      {"date -sfo",
       Base,
       Date,
       {u"date", u"-sfo"},
       0,
       u"ShellCommand,\"date\"\r\nDate,\"31\",\"12\",\"2024\"\r\n",
       Base},
      {"date two-digit year", Base, Date, {u"date", u"1/2/24"}, 0, u"", With([](EFI_TIME &T) {
         // Year 24 is taken as 2024, while 98 in the next row is taken as 1998. Time of day and
         // zone stay as they were.
         T.Month = 1, T.Day = 2, T.Year = 2024;
       })},
      {"date year 98 is 1998", Base, Date, {u"date", u"1/2/98"}, 0, u"", With([](EFI_TIME &T) {
         T.Month = 1, T.Day = 2, T.Year = 1998;
       })},
      {"date missing year", Base, Date, {u"date", u"1/2"}, 2, u"date: Invalid argument - '1/2'\r\n", Base},
      {"date dashes", Base, Date, {u"date", u"1-2-2024"}, 2, u"date: Invalid argument - '1-2-2024'\r\n", Base},
      {"date empty day refused by SetTime",
       Base,
       Date,
       {u"date", u"1//2024"},
       2,
       u"date: Invalid argument - '1//2024'\r\n",
       Base},
      {"date month that would wrap to 1",
       Base,
       Date,
       {u"date", u"257/1/2024"},
       2,
       u"date: Invalid argument - '257/1/2024'\r\n",
       Base},
      {"date two arguments", Base, Date, {u"date", u"1/2/24", u"x"}, 2, u"date: Too many arguments.\r\n", Base},
      {"date unknown flag", Base, Date, {u"date", u"-x"}, 2, u"date: Unknown flag - '-x'\r\n", Base},

      {"time with zone", Base, Time, {u"time"}, 0, u"10:15:30 (UTC+01:00)\r\n", Base},
      {"time local",
       With([](EFI_TIME &T) { T.TimeZone = 2047; }),
       Time,
       {u"time"},
       0,
       u"10:15:30 (LOCAL)\r\n",
       With([](EFI_TIME &T) { T.TimeZone = 2047; })},
      {"time west of UTC",
       With([](EFI_TIME &T) { T.TimeZone = 330; }),
       Time,
       {u"time"},
       0,
       u"10:15:30 (UTC-05:30)\r\n",
       With([](EFI_TIME &T) { T.TimeZone = 330; })},
      {"time -d adjusted",
       With([](EFI_TIME &T) { T.Daylight = 2; }),
       Time,
       {u"time", u"-d"},
       0,
       u"10:15:30 (UTC+01:00) DST: Adjusted\r\n",
       With([](EFI_TIME &T) { T.Daylight = 2; })},
      {"time -d bad daylight",
       With([](EFI_TIME &T) { T.Daylight = 9; }),
       Time,
       {u"time", u"-d"},
       0,
       u"10:15:30 (UTC+01:00)time: UEFI function 'gRT->GetTime' returned an incorrect value for: "
       u"TheTime.Daylight (9).\r\n",
       With([](EFI_TIME &T) { T.Daylight = 9; })},
      {"time -d 2 refused", Base, Time, {u"time", u"-d", u"2"}, 2, u"time: Bad value - '2' for flag - '-d'\r\n", Base},
      {"time -d -1 refused",
       Base,
       Time,
       {u"time", u"-d", u"-1"},
       2,
       u"time: Bad value - '-1' for flag - '-d'\r\n",
       Base},
      {"time -d 3 10:00", Base, Time, {u"time", u"-d", u"3", u"10:00"}, 0, u"", With([](EFI_TIME &T) {
         // Seconds that are not given become 0 instead of keeping the 30 of the base clock; the
         // zone is kept.
         T.Hour = 10, T.Minute = 0, T.Second = 0, T.Daylight = 3;
       })},
      {"time with seconds", Base, Time, {u"time", u"7:08:09"}, 0, u"", With([](EFI_TIME &T) {
         T.Hour = 7, T.Minute = 8, T.Second = 9;
       })},
      {"time -tz -60", Base, Time, {u"time", u"-tz", u"-60", u"10:00"}, 0, u"", With([](EFI_TIME &T) {
         // The sign turns round: -60 on the command line is stored as 60, since the clock field is
         // what must be added to local time to reach UTC.
         T.Hour = 10, T.Minute = 0, T.Second = 0, T.TimeZone = 60;
       })},
      {"time -tz _local alone", Base, Time, {u"time", u"-tz", u"_LOCAL"}, 0, u"", With([](EFI_TIME &T) {
         // Setting the zone alone keeps 10:15:30. The value 2047 is the UEFI mark for an
         // unspecified zone, and the word is accepted in capitals too.
         T.TimeZone = 2047;
       })},
      {"time -tz out of range",
       Base,
       Time,
       {u"time", u"-tz", u"+1500"},
       2,
       u"time: Bad value - '1500' for flag - '-tz'\r\n",
       Base},
      {"time -tz bad and -d bad",
       Base,
       Time,
       {u"time", u"-tz", u"x", u"-d", u"2"},
       2,
       u"time: Bad value - 'x' for flag - '-tz'\r\ntime: Bad value - '2' for flag - '-d'\r\n",
       Base},
      {"time empty minute", Base, Time, {u"time", u"10:"}, 2, u"time: Invalid argument - '10:'\r\n", Base},
      {"time hour out of range", Base, Time, {u"time", u"25:00"}, 2, u"time: Invalid argument - '25:00'\r\n", Base},
      {"time three separators", Base, Time, {u"time", u"1:2:3:4"}, 2, u"time: Invalid argument - '1:2:3:4'\r\n", Base},
      {"time two arguments", Base, Time, {u"time", u"1:00", u"2:00"}, 2, u"time: Too many arguments.\r\n", Base},

      {"timezone shows", Base, Zone, {u"timezone"}, 0, u"UTC+01:00\r\n", Base},
      {"timezone local",
       With([](EFI_TIME &T) { T.TimeZone = 2047; }),
       Zone,
       {u"timezone"},
       0,
       u"LOCAL\r\n",
       With([](EFI_TIME &T) { T.TimeZone = 2047; })},
      {"timezone -f local",
       With([](EFI_TIME &T) { T.TimeZone = 2047; }),
       Zone,
       {u"timezone", u"-f"},
       0,
       u"LOCAL    , Local Time\r\n",
       With([](EFI_TIME &T) { T.TimeZone = 2047; })},
      {"timezone -f Kathmandu",
       With([](EFI_TIME &T) { T.TimeZone = -345; }),
       Zone,
       {u"timezone", u"-f"},
       0,
       u"UTC+05:45, Kathmandu\r\n",
       With([](EFI_TIME &T) { T.TimeZone = -345; })},
      {"timezone -f unknown zone",
       With([](EFI_TIME &T) { T.TimeZone = -100; }),
       Zone,
       {u"timezone", u"-f"},
       0,
       u"UTC+01:40\r\nNo additional information known.",
       With([](EFI_TIME &T) { T.TimeZone = -100; })},
      {"timezone -s 05:30", Base, Zone, {u"timezone", u"-s", u"05:30"}, 0, u"", With([](EFI_TIME &T) {
         // 05:30 is 5 * 60 + 30 = 330 minutes east of UTC, stored as -330.
         T.TimeZone = -330;
       })},
      {"timezone -s -03:30", Base, Zone, {u"timezone", u"-s", u"-03:30"}, 0, u"", With([](EFI_TIME &T) {
         // The minus covers the minutes as well: -(3 * 60 + 30) = -210, stored as 210.
         T.TimeZone = 210;
       })},
      {"timezone -s _local", Base, Zone, {u"timezone", u"-s", u"_local"}, 0, u"", With([](EFI_TIME &T) {
         T.TimeZone = 2047;
       })},
      {"timezone -s not in table",
       Base,
       Zone,
       {u"timezone", u"-s", u"05:10"},
       2,
       u"timezone: Invalid argument - '05:10'\r\n",
       Base},
      {"timezone -s minutes folding into the table",
       Base,
       Zone,
       {u"timezone", u"-s", u"05:286"},
       2,
       u"timezone: Invalid argument - '05:286'\r\n",
       Base},
      {"timezone -s with -l",
       Base,
       Zone,
       {u"timezone", u"-s", u"05:30", u"-l"},
       2,
       u"timezone: Invalid argument - '-l or -f'\r\n",
       Base},
      {"timezone -s without value",
       Base,
       Zone,
       {u"timezone", u"-s"},
       2,
       u"timezone: Missing argument for flag - '-s'\r\n",
       Base},
      {"timezone argument", Base, Zone, {u"timezone", u"x"}, 2, u"timezone: Too many arguments.\r\n", Base},
  };
  for (const ClockCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each row starts from its own clock, so a row that sets the time cannot affect the next.
    gClock = C.Before;
    std::u16string Output;
    EXPECT_EQ(Run(C.Handler, C.Args, &Output), C.Result);
    EXPECT_EQ(Output, C.Output);
    EXPECT_EQ(gClock.Year, C.After.Year);
    EXPECT_EQ(gClock.Month, C.After.Month);
    EXPECT_EQ(gClock.Day, C.After.Day);
    EXPECT_EQ(gClock.Hour, C.After.Hour);
    EXPECT_EQ(gClock.Minute, C.After.Minute);
    EXPECT_EQ(gClock.Second, C.After.Second);
    EXPECT_EQ(gClock.TimeZone, C.After.TimeZone);
    EXPECT_EQ(gClock.Daylight, C.After.Daylight);
  }
}

TEST_F(DateTimeCommandsTest, ListsEveryZoneInOrder) {
  std::u16string Output;
  EXPECT_EQ(Run(Zone, {u"timezone", u"-l"}, &Output), 0u);
  // 41 is the length of the whole first line: 39 characters and the line end.
  EXPECT_EQ(Output.substr(0, 41), u"UTC-12:00, International Date Line West\r\n");
  size_t Lines = 0;
  // Counts line ends, stepping over both characters of each one.
  for (size_t At = Output.find(u"\r\n"); At != std::u16string::npos; At = Output.find(u"\r\n", At + 2)) ++Lines;
  EXPECT_EQ(Lines, 36u);
  EXPECT_NE(Output.find(u"UTC      , Greenwich"), std::u16string::npos);
  // The last 23 characters are the local entry with its line end; its name is blank-padded to the
  // nine characters of a name such as UTC-12:00.
  EXPECT_EQ(Output.substr(Output.size() - 23), u"LOCAL    , Local Time\r\n");
}

// With an unreadable clock, showing gives 7, the device error. Setting differs by command: date
// and timezone add an invalid-argument message and give 2, while time stops at 7.
TEST_F(DateTimeCommandsTest, ClockFailures) {
  gGetTimeStatus = EFI_DEVICE_ERROR;
  struct Failure {
    COMMAND_HANDLER Handler;
    std::vector<std::u16string> Args;
    COMMAND_STATUS Result;
    std::u16string Output;
  };
  const std::vector<Failure> Cases = {
      {Date, {u"date"}, 7, u"date: UEFI function 'gRT->GetTime' returned: Device Error\r\n"},
      {Date,
       {u"date", u"1/2/2024"},
       2,
       u"date: UEFI function 'gRT->GetTime' returned: Device Error\r\ndate: Invalid argument - '1/2/2024'\r\n"},
      {Time, {u"time", u"10:00"}, 7, u"time: UEFI function 'gRT->GetTime' returned: Device Error\r\n"},
      {Zone, {u"timezone"}, 7, u"timezone: UEFI function 'gRT->GetTime' returned: Device Error\r\n"},
      {Zone,
       {u"timezone", u"-s", u"05:30"},
       2,
       u"timezone: UEFI function 'gRT->GetTime' returned: Device Error\r\ntimezone: Invalid argument - '05:30'\r\n"},
  };
  for (const Failure &C : Cases) {
    std::u16string Output;
    EXPECT_EQ(Run(C.Handler, C.Args, &Output), C.Result);
    EXPECT_EQ(Output, C.Output);
  }
  // No command may write a time when it could not read the current one, whose other fields it has
  // to keep.
  EXPECT_EQ(gSetTimeCalls, 0);
}

TEST(ValidTimeText, Shapes) {
  struct Row {
    const CHAR16 *Text;
    CHAR16 Separator;
    // Both bounds are inclusive and count separators: "10" has none and fails a minimum of 1.
    UINTN Min, Max;
    BOOLEAN Minus;
    BOOLEAN Valid;
  };
  // The count is not enough. "/1/2" has its two separators but starts with one, and the empty text
  // fails even with a minimum of 0. A leading minus passes once, and only where Minus is set.
  const Row Rows[] = {
      {u"12/31/2024", u'/', 2, 2, FALSE, TRUE}, {u"12/31", u'/', 2, 2, FALSE, FALSE},
      {u"/1/2", u'/', 2, 2, FALSE, FALSE},      {u"1/2/3/4", u'/', 2, 2, FALSE, FALSE},
      {u"-05:00", u':', 1, 1, TRUE, TRUE},      {u"-05:00", u':', 1, 1, FALSE, FALSE},
      {u"--5:00", u':', 1, 1, TRUE, FALSE},     {u"5:0a", u':', 1, 2, FALSE, FALSE},
      {u"", u':', 0, 2, FALSE, FALSE},          {u"10", u':', 1, 2, FALSE, FALSE},
  };
  for (const Row &R : Rows) {
    EXPECT_EQ(IsValidTimeText(R.Text, R.Separator, R.Min, R.Max, R.Minus), R.Valid)
        << std::string(R.Text, R.Text + std::char_traits<char16_t>::length(R.Text));
  }
}

}  // namespace
