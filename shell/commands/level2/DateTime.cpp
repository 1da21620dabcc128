// date, time, timezone: show and set the firmware clock through GetTime and SetTime.
//
// Time zones follow EFI_TIME.TimeZone (local time = UTC - TimeZone, in minutes); on screen an offset is
// always written the UTC+hh:mm way round, so a TimeZone of -60 shows as "UTC+01:00".
#include "Level2Commands.h"

#include "Level2Strings.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"

namespace {

// Implements three shell commands that display or change the firmware clock. Each entry point
// hands an opening description and a body to RunOpenedCommand, and the body works on the parsed
// arguments. To set something, a body reads the whole clock into an EFI_TIME, overwrites the
// fields the user named and writes the structure back, so the other fields keep their values.
// Date, time and zone texts pass IsValidTimeText before TakeField cuts them into numbers; calendar
// and clock ranges are left for SetTime to refuse. The constant below marks local time and is not
// an offset, so it must not be negated or split into hours.
constexpr INT16 kLocalZone = EFI_UNSPECIFIED_TIMEZONE;

const ARG_OPTION kDateOptions[] = {{u"-sfo", ArgKindFlag}, {nullptr, ArgKindEnd}};
const ARG_OPTION kTimeOptions[] = {{u"-d", ArgKindValue}, {u"-tz", ArgKindValue}, {nullptr, ArgKindEnd}};
const ARG_OPTION kZoneOptions[] = {
    {u"-l", ArgKindFlag}, {u"-f", ArgKindFlag}, {u"-s", ArgKindTimeValue}, {nullptr, ArgKindEnd}};

struct TIME_ZONE_TEXT {
  INT16 TimeZone;
  EFI_STRING_ID Text;
};

// Searched from the first row.
const TIME_ZONE_TEXT kTimeZones[] = {
    {720, STR_L2_TZ_M12},   {660, STR_L2_TZ_M11},   {600, STR_L2_TZ_M10},   {540, STR_L2_TZ_M9},
    {480, STR_L2_TZ_M8},    {420, STR_L2_TZ_M7},    {360, STR_L2_TZ_M6},    {300, STR_L2_TZ_M5},
    {270, STR_L2_TZ_M430},  {240, STR_L2_TZ_M4},    {210, STR_L2_TZ_M330},  {180, STR_L2_TZ_M3},
    {120, STR_L2_TZ_M2},    {60, STR_L2_TZ_M1},     {0, STR_L2_TZ_0},       {-60, STR_L2_TZ_P1},
    {-120, STR_L2_TZ_P2},   {-180, STR_L2_TZ_P3},   {-210, STR_L2_TZ_P330}, {-240, STR_L2_TZ_P4},
    {-270, STR_L2_TZ_P430}, {-300, STR_L2_TZ_P5},   {-330, STR_L2_TZ_P530}, {-345, STR_L2_TZ_P545},
    {-360, STR_L2_TZ_P6},   {-390, STR_L2_TZ_P630}, {-420, STR_L2_TZ_P7},   {-480, STR_L2_TZ_P8},
    {-540, STR_L2_TZ_P9},   {-570, STR_L2_TZ_P930}, {-600, STR_L2_TZ_P10},  {-660, STR_L2_TZ_P11},
    {-720, STR_L2_TZ_P12},  {-780, STR_L2_TZ_P13},  {-840, STR_L2_TZ_P14},  {kLocalZone, STR_L2_TZ_LOCAL},
};
static_assert(sizeof(kTimeZones) / sizeof(kTimeZones[0]) == 36);

// The parameter is wider than the table's INT16, so a large value is compared in full and cannot
// match a row through its low bits. An offset without a row, such as 15, gives nullptr.
const TIME_ZONE_TEXT *FindZone(INT32 TimeZone) {
  for (const TIME_ZONE_TEXT &Row : kTimeZones) {
    if (Row.TimeZone == TimeZone) return &Row;
  }
  return nullptr;
}

template <typename... Args>
VOID Say(EFI_STRING_ID Message, Args... Values) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellLevel2HiiHandle, Values...);
}

EFI_STATUS ReadClock(const CHAR16 *Command, EFI_TIME *Time) {
  EFI_STATUS Status = gRT->GetTime(Time, nullptr);
  // The failure is reported here, so callers only turn the status into their own result.
  if (EFI_ERROR(Status)) Say(STR_L2_FUNCTION_FAILED, Command, u"gRT->GetTime", Status);
  return Status;
}

// The "+" or "-" and the hours and minutes of a zone, written the UTC+hh:mm way.
const CHAR16 *ZoneSign(INT32 TimeZone) { return TimeZone <= 0 ? u"+" : u"-"; }
// The sign is dropped before dividing because ZoneSign supplies it separately: -330 gives "+", 5
// and 30.
int ZoneHours(INT32 TimeZone) { return (TimeZone < 0 ? -TimeZone : TimeZone) / 60; }
int ZoneMinutes(INT32 TimeZone) { return (TimeZone < 0 ? -TimeZone : TimeZone) % 60; }

// One field of a date or time text, up to Separator or the end; *Walker moves past the separator.
// *Present tells whether the field held any digit. Values that do not convert read as all ones.
UINT64 TakeField(const CHAR16 **Walker, CHAR16 Separator, BOOLEAN *Present) {
  CHAR16 Field[24] = {};
  UINTN Length = 0;
  const CHAR16 *At = *Walker;
  for (; *At != 0 && *At != Separator; ++At) {
    // One slot stays free for the terminator, so up to 23 characters are kept. A longer field
    // clears its first character, which marks it as unconvertible after the loop.
    if (Length + 1 < sizeof(Field) / sizeof(Field[0])) {
      Field[Length] = *At;
    } else {
      Field[0] = 0;  // too long to be any clock value
    }
    ++Length;
  }
  // The last field ends at the terminator, which must not be stepped over; a further call then
  // finds an empty field.
  if (*At == Separator) ++At;
  *Walker = At;
  *Present = Length != 0;
  // An empty field returns 0 just like a typed zero, so only Present tells them apart.
  if (Length == 0) return 0;
  if (Field[0] == 0) return ~static_cast<UINT64>(0);
  return TextToUintn(Field);
}

}  // namespace

// Only the first field is sure to hold a digit. Later ones may be empty: "12//" passes with two
// separators, so callers must handle absent fields themselves.
BOOLEAN IsValidTimeText(const CHAR16 *Text, CHAR16 Separator, UINTN MinSeparators, UINTN MaxSeparators,
                        BOOLEAN AllowMinus) {
  if (Text == nullptr) return FALSE;
  if (AllowMinus && *Text == u'-') ++Text;
  if (*Text < u'0' || *Text > u'9') return FALSE;
  UINTN Separators = 0;
  for (; *Text != 0; ++Text) {
    if (*Text == Separator) {
      ++Separators;
    } else if (*Text < u'0' || *Text > u'9') {
      return FALSE;
    }
  }
  return Separators >= MinSeparators && Separators <= MaxSeparators;
}

namespace {

// ---- date -------------------------------------------------------------------------------------------

// Reads mm/dd/yyyy into Time. An empty field leaves the value SetTime refuses (0xFF, 0xFFFF for the
// year); a value too large for its field is refused here rather than cut to its low bits.
BOOLEAN ReadDateText(const CHAR16 *Text, EFI_TIME *Time) {
  if (!IsValidTimeText(Text, u'/', 2, 2, FALSE)) return FALSE;
  const CHAR16 *Walker = Text;
  BOOLEAN Present = FALSE;
  UINT64 Month = TakeField(&Walker, u'/', &Present);
  if (!Present) Month = 0xFF;
  UINT64 Day = TakeField(&Walker, u'/', &Present);
  if (!Present) Day = 0xFF;
  UINT64 Year = TakeField(&Walker, u'/', &Present);
  if (!Present) Year = 0xFFFF;
  // This check must come before the narrowing casts, or a month of 257 would be stored as 1. A
  // value that fits but is no month, such as 13, goes on to SetTime.
  if (Month > 0xFF || Day > 0xFF || Year > 0xFFFF) return FALSE;
  // Years 0 to 97 become 2000 to 2097, while 98 and 99 become 1998 and 1999.
  if (Year < 100) Year += Year < 98 ? 2000 : 1900;
  Time->Month = static_cast<UINT8>(Month);
  Time->Day = static_cast<UINT8>(Day);
  Time->Year = static_cast<UINT16>(Year);
  return TRUE;
}

COMMAND_STATUS RunDate(ARG_PACKAGE *Package) {
  if (GetPositionalArg(Package, 2) != nullptr) {
    Say(STR_L2_TOO_MANY_ARGS, u"date");
    return SHELL_INVALID_PARAMETER;
  }
  const CHAR16 *Text = GetPositionalArg(Package, 1);
  EFI_TIME Time = {};
  if (Text == nullptr) {
    if (EFI_ERROR(ReadClock(u"date", &Time))) return SHELL_DEVICE_ERROR;
    if (HasArgFlag(Package, u"-sfo")) {
      Say(STR_L2_SFO_HEADER, u"date");
      Say(STR_L2_SFO_DATE, static_cast<int>(Time.Day), static_cast<int>(Time.Month), static_cast<int>(Time.Year));
    } else {
      Say(STR_L2_DATE_LINE, static_cast<int>(Time.Month), static_cast<int>(Time.Day), static_cast<int>(Time.Year));
    }
    return 0;
  }
  // The order matters: ReadClock must fill Time before ReadDateText replaces month, day and year,
  // so that the time of day and zone are written back as read. The chain stops at the first
  // failure, so SetTime is not reached after one.
  bool Done = IsValidTimeText(Text, u'/', 2, 2, FALSE) && !EFI_ERROR(ReadClock(u"date", &Time)) &&
              ReadDateText(Text, &Time) && !EFI_ERROR(gRT->SetTime(&Time));
  if (Done) return 0;
  Say(STR_L2_INVALID_ARG, u"date", Text);
  return SHELL_INVALID_PARAMETER;
}

// ---- time -------------------------------------------------------------------------------------------

VOID ShowTimeLine(const EFI_TIME &Time) {
  int Hour = Time.Hour, Minute = Time.Minute, Second = Time.Second;
  // Split like an offset, the local marker 2047 would read as 34 hours and 7 minutes.
  if (Time.TimeZone == kLocalZone) {
    Say(STR_L2_TIME_LINE_LOCAL, Hour, Minute, Second);
  } else {
    Say(STR_L2_TIME_LINE, Hour, Minute, Second, ZoneSign(Time.TimeZone), ZoneHours(Time.TimeZone),
        ZoneMinutes(Time.TimeZone));
  }
}

VOID ShowDaylight(const EFI_TIME &Time) {
  // Two flag bits give the four named cases; a value with further bits set is printed as a number.
  switch (Time.Daylight) {
    case 0:
      Say(STR_L2_DST_NOT_AFFECTED);
      break;
    case 1:
      Say(STR_L2_DST_AFFECTED);
      break;
    case 2:
      Say(STR_L2_DST_ADJUSTED);
      break;
    case 3:
      Say(STR_L2_DST_AFFECTED_ADJUSTED);
      break;
    default:
      Say(STR_L2_BAD_FUNCTION_VALUE, u"time", u"gRT->GetTime", u"TheTime.Daylight", static_cast<int>(Time.Daylight));
      break;
  }
}

// The -tz value in minutes (UTC+ sense), or FALSE when it is out of range.
BOOLEAN ReadZoneValue(const CHAR16 *Value, INT32 *Zone, const CHAR16 **Shown) {
  *Shown = Value;
  if (CommandStriColl(Value, u"_local") == 0) {
    *Zone = kLocalZone;
    return TRUE;
  }
  bool Negative = false;
  // Shown moves past the sign together with Value, so for "-1500" the caller's message names
  // "1500".
  if (*Value == u'+' || *Value == u'-') {
    Negative = *Value == u'-';
    ++Value;
    *Shown = Value;
  }
  UINT64 Minutes = TextToUintn(Value);
  // A lone sign is refused. The upper limit keeps the cast to INT32 exact and still admits 2047,
  // the local marker.
  if (*Value == 0 || Minutes > 2047) return FALSE;
  INT32 Signed = Negative ? -static_cast<INT32>(Minutes) : static_cast<INT32>(Minutes);
  // Offsets may reach one day either way. An unsigned 2047 passes as the local zone, while -2047
  // fails the range.
  if (Signed != kLocalZone && (Signed < -1440 || Signed > 1440)) return FALSE;
  *Zone = Signed;
  return TRUE;
}

// Hour, minute and optional second of hh:mm[:ss] into Time.
BOOLEAN ReadTimeText(const CHAR16 *Text, EFI_TIME *Time) {
  const CHAR16 *Walker = Text;
  BOOLEAN Present = FALSE;
  // Present is not checked for the hour because RunTime has already run IsValidTimeText, so the
  // text starts with a digit.
  UINT64 Hour = TakeField(&Walker, u':', &Present);
  UINT64 Minute = TakeField(&Walker, u':', &Present);
  if (!Present) Minute = 0xFF;
  // After "12:30" the walker stands at the end, so the seconds become 0 rather than keeping the
  // clock's value.
  UINT64 Second = *Walker != 0 ? TakeField(&Walker, u':', &Present) : 0;
  if (Hour > 0xFF || Minute > 0xFF || Second > 0xFF) return FALSE;
  Time->Hour = static_cast<UINT8>(Hour);
  Time->Minute = static_cast<UINT8>(Minute);
  Time->Second = static_cast<UINT8>(Second);
  return TRUE;
}

COMMAND_STATUS RunTime(ARG_PACKAGE *Package) {
  EFI_TIME Time = {};
  // The clock is read before the arguments are looked at, so an unreadable clock ends every form
  // of the command with a device error.
  if (EFI_ERROR(ReadClock(u"time", &Time))) return SHELL_DEVICE_ERROR;
  if (GetPositionalArg(Package, 2) != nullptr) {
    Say(STR_L2_TOO_MANY_ARGS, u"time");
    return SHELL_INVALID_PARAMETER;
  }
  const CHAR16 *Text = GetPositionalArg(Package, 1);
  BOOLEAN HasDaylight = HasArgFlag(Package, u"-d");
  const CHAR16 *Daylight = GetArgValue(Package, u"-d");
  const CHAR16 *ZoneText = GetArgValue(Package, u"-tz");
  BOOLEAN HasZone = HasArgFlag(Package, u"-tz");

  // A -d without a value asks for display. It returns before the time text and -tz are examined,
  // so nothing is set.
  if (HasDaylight && Daylight == nullptr) {
    ShowTimeLine(Time);
    ShowDaylight(Time);
    return 0;
  }
  if (Text == nullptr && !HasDaylight && !HasZone) {
    ShowTimeLine(Time);
    Say(STR_L2_LINE_END);
    return 0;
  }

  // A bad zone is only noted at first, so that a bad -d value is reported in the same run; either
  // one ends the command before the clock is written.
  bool Refused = false;
  INT32 Zone = 0;
  if (HasZone) {
    const CHAR16 *Shown = ZoneText != nullptr ? ZoneText : u"";
    if (ZoneText == nullptr || !ReadZoneValue(ZoneText, &Zone, &Shown)) {
      Say(STR_L2_BAD_FLAG_VALUE, u"time", Shown, u"-tz");
      Refused = true;
    }
  }
  UINT8 DaylightValue = 0;
  if (Daylight != nullptr) {
    // A leading minus is mapped to 2, which the next check refuses. Only 0, 1 and 3 can be set,
    // although ShowDaylight can also display 2.
    UINT64 Value = *Daylight == u'-' ? 2 : TextToUintn(Daylight);
    if (Value != 0 && Value != 1 && Value != 3) {
      Say(STR_L2_BAD_FLAG_VALUE, u"time", Daylight, u"-d");
      return SHELL_INVALID_PARAMETER;
    }
    DaylightValue = static_cast<UINT8>(Value);
  }
  if (Refused) return SHELL_INVALID_PARAMETER;

  bool Done = Text == nullptr || IsValidTimeText(Text, u':', 1, 2, FALSE);
  // This second read makes the fields the user did not name go back with values read just before
  // the write.
  Done = Done && !EFI_ERROR(ReadClock(u"time", &Time));
  if (Done && Text != nullptr) Done = ReadTimeText(Text, &Time);
  if (Done) {
    // The -tz value counts the UTC+ way and EFI_TIME the other, so 60 is stored as -60. The local
    // marker is copied as it is. Hour and minute are not shifted to suit the new zone.
    if (HasZone) Time.TimeZone = static_cast<INT16>(Zone == kLocalZone ? kLocalZone : -Zone);
    if (Daylight != nullptr) Time.Daylight = DaylightValue;
    Done = !EFI_ERROR(gRT->SetTime(&Time));
  }
  if (Done) return 0;
  Say(STR_L2_INVALID_ARG, u"time", Text != nullptr ? Text : u"");
  return SHELL_INVALID_PARAMETER;
}

// ---- timezone ---------------------------------------------------------------------------------------

// [-]hh:mm into an EFI_TIME zone from the table, or FALSE.
BOOLEAN ReadZoneText(const CHAR16 *Text, INT32 *Zone) {
  if (!IsValidTimeText(Text, u':', 1, 1, TRUE)) return FALSE;
  // TakeField would take the minus as part of the hour field, so the walker starts behind it.
  bool Negative = *Text == u'-';
  const CHAR16 *Walker = Negative ? Text + 1 : Text;
  BOOLEAN Present = FALSE;
  UINT64 Hours = TakeField(&Walker, u':', &Present);
  UINT64 Minutes = TakeField(&Walker, u':', &Present);
  // Minutes of 60 and more would otherwise fold into a zone of the table through their low bits.
  if (Hours > 24 || Minutes >= 60) return FALSE;
  INT32 Value = static_cast<INT32>(Hours) * 60;
  // The typed sign is the UTC+ one and is reversed here, then the minutes move the value further
  // from zero: "05:30" gives -300 and then -330, "-04:30" gives 240 and then 270.
  if (!Negative) Value = -Value;
  Value = Value >= 0 ? Value + static_cast<INT32>(Minutes) : Value - static_cast<INT32>(Minutes);
  // Only offsets with a row are accepted, so "05:15" fails. The table's local row is ruled out
  // because the word _local selects it in SetZone.
  if (Value == kLocalZone || FindZone(Value) == nullptr) return FALSE;
  *Zone = Value;
  return TRUE;
}

COMMAND_STATUS SetZone(const CHAR16 *Value) {
  EFI_TIME Time = {};
  bool Done;
  if (CommandStriColl(Value, u"_local") == 0) {
    Done = !EFI_ERROR(ReadClock(u"timezone", &Time));
    Time.TimeZone = kLocalZone;
  } else {
    INT32 Zone = 0;
    Done = IsValidTimeText(Value, u':', 1, 1, TRUE) && !EFI_ERROR(ReadClock(u"timezone", &Time)) &&
           ReadZoneText(Value, &Zone);
    // Zone is still 0 when an earlier step failed, but Done is then false and keeps Time from
    // being written.
    Time.TimeZone = static_cast<INT16>(Zone);
  }
  if (Done && !EFI_ERROR(gRT->SetTime(&Time))) return 0;
  Say(STR_L2_INVALID_ARG, u"timezone", Value);
  return SHELL_INVALID_PARAMETER;
}

COMMAND_STATUS RunTimeZone(ARG_PACKAGE *Package) {
  if (CountPositionalArgs(Package) >= 2) {
    Say(STR_L2_TOO_MANY_ARGS, u"timezone");
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN List = HasArgFlag(Package, u"-l");
  BOOLEAN Full = HasArgFlag(Package, u"-f");
  if (HasArgFlag(Package, u"-s")) {
    if (List || Full) {
      Say(STR_L2_INVALID_ARG, u"timezone", u"-l or -f");
      return SHELL_INVALID_PARAMETER;
    }
    const CHAR16 *Value = GetArgValue(Package, u"-s");
    if (Value == nullptr) {
      Say(STR_L2_MISSING_FLAG_VALUE, u"timezone", u"-s");
      return SHELL_INVALID_PARAMETER;
    }
    return SetZone(Value);
  }
  // Listing does not need the clock, and when both flags are given -l wins over -f.
  if (List) {
    for (const TIME_ZONE_TEXT &Row : kTimeZones) Say(Row.Text);
    return 0;
  }
  EFI_TIME Time = {};
  if (EFI_ERROR(ReadClock(u"timezone", &Time))) return SHELL_DEVICE_ERROR;
  INT32 Zone = Time.TimeZone;
  // The table has a row for the local marker, so Row is not null in the local branch below;
  // removing that row would break the -f output there.
  const TIME_ZONE_TEXT *Row = FindZone(Zone);
  if (Zone == kLocalZone) {
    if (Full) {
      Say(Row->Text);
    } else {
      Say(STR_L2_ZONE_LOCAL);
    }
  } else if (Row != nullptr && Full) {
    Say(Row->Text);
  } else {
    Say(STR_L2_ZONE_LINE, ZoneSign(Zone), ZoneHours(Zone), ZoneMinutes(Zone));
    // An offset the table lacks, such as -15, is still printed as "+", 0 and 15, and -f adds this
    // message.
    if (Row == nullptr && Full) Say(STR_L2_ZONE_NO_INFO);
  }
  return 0;
}

// Time and timezone take negative numbers ("-60", "-05:00") as option values, not as options.
const COMMAND_OPENING kDateOpening = {
    u"date", kDateOptions, FALSE, &gShellLevel2HiiHandle, STR_L2_UNKNOWN_FLAG, 0, 0, 0, 0};
// The four zeros are the word bounds and their messages. With no bound set at the opening, each
// body has to refuse surplus words itself.
const COMMAND_OPENING kTimeOpening = {u"time", kTimeOptions, TRUE, &gShellLevel2HiiHandle, STR_L2_UNKNOWN_FLAG, 0, 0, 0,
                                      0};
const COMMAND_OPENING kZoneOpening = {
    u"timezone", kZoneOptions, TRUE, &gShellLevel2HiiHandle, STR_L2_UNKNOWN_FLAG, 0, 0, 0, 0};

}  // namespace

COMMAND_STATUS RunDateCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return RunOpenedCommand(&kDateOpening, RunDate); }
COMMAND_STATUS RunTimeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return RunOpenedCommand(&kTimeOpening, RunTime); }
COMMAND_STATUS RunTimeZoneCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  return RunOpenedCommand(&kZoneOpening, RunTimeZone);
}
