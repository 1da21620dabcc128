// ls: list files and directories, optionally recursively, filtered by attributes, or as -sfo records.
#include "FileCommands.h"

#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"

namespace level2 {

namespace {

// Lists files and directories as text lines or as -sfo records. RunLs turns the options into a
// LIST_CONTEXT and the typed path into a directory and a pattern, then fetches the messages and
// calls ListLevel. ListLevel prints one directory and, with -r, calls itself for the
// subdirectories; the levels share the one context, which carries the filter in and the "found
// something" flag out. Time stamps are shifted to the clock's time zone before an entry is
// printed.
const ARG_OPTION kLsOptions[] = {
    {u"-r", ArgKindFlag}, {u"-a", ArgKindPrefix}, {u"-sfo", ArgKindFlag}, {nullptr, ArgKindEnd}};

// The five bits that the -a letters can name. A bare -a sets this mask too, so IsShown needs
// AttributeCount to tell the two cases apart.
constexpr UINT64 kAllAttributes =
    EFI_FILE_READ_ONLY | EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_DIRECTORY | EFI_FILE_ARCHIVE;

const UINT8 kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
BOOLEAN IsLeapYear(UINT16 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// Month is 1 to 12. ConvertStamps checks the range before the conversion gets here.
UINTN DaysIn(UINT8 Month, UINT16 Year) {
  if (Month == 2 && IsLeapYear(Year)) return 29;
  return kMonthDays[(Month - 1) % 12];
}

BOOLEAN EndsWithNoCase(const CHAR16 *Name, const CHAR16 *Suffix) {
  UINTN Length = WideLength(Name);
  UINTN SuffixLength = WideLength(Suffix);
  // The length test comes first so that the offset cannot wrap below zero. For "a.efi" and ".efi"
  // the offset is 5 - 4 = 1.
  return Length >= SuffixLength && SameTextNoCase(Name + Length - SuffixLength, Suffix);
}

// The messages printed for every entry, fetched once for the whole listing rather than once per line. A
// message the package lacks stays null and prints nothing, as a fetch for each line would.
struct ENTRY_MESSAGES {
  PoolPtr<CHAR16> Entry;
  PoolPtr<CHAR16> Name;
  PoolPtr<CHAR16> NameDir;
  PoolPtr<CHAR16> NameExecutable;
  PoolPtr<CHAR16> SfoFile;
};

// Has to run before ListLevel, which prints from these messages. Each PoolPtr takes over its
// fetched string and frees it with the context.
VOID FetchEntryMessages(ENTRY_MESSAGES *Messages) {
  auto Fetch = [](EFI_STRING_ID Id) { return HiiFetchString(gShellLevel2HiiHandle, Id, nullptr); };
  Messages->Entry.Reset(Fetch(STR_L2_LIST_ENTRY));
  Messages->Name.Reset(Fetch(STR_L2_LIST_NAME));
  Messages->NameDir.Reset(Fetch(STR_L2_LIST_NAME_DIR));
  Messages->NameExecutable.Reset(Fetch(STR_L2_LIST_NAME_EXECUTABLE));
  Messages->SfoFile.Reset(Fetch(STR_L2_SFO_FILE_INFO));
}

// Prints a fetched message at Column of the cursor's row (PRINT_AT_CURSOR: at the cursor).
template <typename... Args>
VOID SayFetched(UINTN Column, const PoolPtr<CHAR16> &Message, Args... Values) {
  if (Message) PrintMarkedAt(Column, PRINT_AT_CURSOR, RuntimeFormat(Message.Get()), Values...);
}

// One instance serves the whole listing: RunLs fills it, and the recursion passes the same pointer
// down.
struct LIST_CONTEXT {
  BOOLEAN Recursive;
  // 0 means that -a was not given.
  UINT64 Mask;
  BOOLEAN Sfo;
  // Letters typed after -a, repeats included; stays 0 for a bare -a.
  UINTN AttributeCount;
  // Set by whichever level shows an entry first and not cleared again; the outermost level reads
  // it at the end.
  BOOLEAN FoundAny;
  ENTRY_MESSAGES Messages;
};

// Without -a, hidden and system entries are left out. With letters, an entry needs the named bits
// together: "-ard" shows read-only directories, not read-only files. A bare -a has the full mask
// with a count of 0 and shows everything, while the five letters typed out give a count of 5 and
// demand all five bits.
BOOLEAN IsShown(const LIST_CONTEXT *Context, UINT64 Attribute) {
  if (Context->Mask == 0) return (Attribute & (EFI_FILE_HIDDEN | EFI_FILE_SYSTEM)) == 0;
  if (Context->Mask != kAllAttributes || Context->AttributeCount == 5) {
    return (Attribute & Context->Mask) == Context->Mask;
  }
  return TRUE;
}

// Changes the stamps in place, so it may run only once per entry: the stamp keeps its old
// TimeZone, and a second run would shift it again. If the clock cannot be read, the stamps stay as
// the file system gave them.
VOID ConvertStamps(EFI_FILE_INFO *Info) {
  EFI_TIME Now;
  if (EFI_ERROR(gRT->GetTime(&Now, nullptr))) return;
  EFI_TIME *Stamps[] = {&Info->CreateTime, &Info->LastAccessTime, &Info->ModificationTime};
  for (EFI_TIME *Stamp : Stamps) {
    // An unspecified zone gives no offset to convert from, and a month outside 1 to 12 would not
    // fit the month table.
    if (Stamp->TimeZone != EFI_UNSPECIFIED_TIMEZONE && Stamp->Month >= 1 && Stamp->Month <= 12) {
      ConvertToLocalTime(Stamp, Now.TimeZone);
    }
  }
}

// The volume record of -sfo, asked from the first entry with an open handle, else from its name.
VOID PrintVolumeRecord(EFI_SHELL_FILE_INFO *List) {
  EFI_FILE_SYSTEM_INFO *Info = nullptr;
  EFI_SHELL_FILE_INFO *First = FirstEntry(List);
  for (EFI_SHELL_FILE_INFO *Entry = First; Entry != nullptr; Entry = NextEntry(List, Entry)) {
    if (Entry->Handle != nullptr) {
      Info = GetVolumeInfo(Entry->Handle);
      // Only the first open handle is asked; if it yields no information, the lookup by name below
      // takes over.
      break;
    }
  }
  if (Info == nullptr && First != nullptr) {
    CHAR16 *Name = QualifyListPath(First->FullName);
    SHELL_FILE_HANDLE Handle = nullptr;
    if (Name != nullptr && !EFI_ERROR(gClientShell->OpenFileByName(Name, &Handle, EFI_FILE_MODE_READ))) {
      Info = GetVolumeInfo(Handle);
      gClientShell->CloseFile(Handle);
    }
    PoolRelease(Name);
  }
  // Without the volume's information there is nothing true to print, so the record is left out.
  if (Info == nullptr) return;
  SayAtLineStart(STR_L2_SFO_VOLUME_INFO, static_cast<const CHAR16 *>(Info->VolumeLabel), Info->VolumeSize,
                 Info->ReadOnly ? u"TRUE" : u"FALSE", Info->FreeSpace, static_cast<UINT64>(Info->BlockSize));
  PoolRelease(Info);
}

// Entry->Info must not be null; ListLevel skips such entries first. The values follow the order
// the message expects: hour, minute, second, day, month, year, for creation, access and
// modification in turn.
VOID PrintFileRecord(const LIST_CONTEXT *Context, const EFI_SHELL_FILE_INFO *Entry) {
  const EFI_FILE_INFO *Info = Entry->Info;
  UINT64 Attribute = Info->Attribute;
  const EFI_TIME &C = Info->CreateTime;
  const EFI_TIME &A = Info->LastAccessTime;
  const EFI_TIME &M = Info->ModificationTime;
  // Widens the 8-bit and 16-bit time fields to one 32-bit type for the formatter.
  auto U = [](UINT32 Value) { return Value; };
  SayFetched(0, Context->Messages.SfoFile, Entry->FullName, Info->FileSize, Info->PhysicalSize,
             (Attribute & EFI_FILE_ARCHIVE) ? u"a" : u"", (Attribute & EFI_FILE_DIRECTORY) ? u"d" : u"",
             (Attribute & EFI_FILE_HIDDEN) ? u"h" : u"", (Attribute & EFI_FILE_READ_ONLY) ? u"r" : u"",
             (Attribute & EFI_FILE_SYSTEM) ? u"s" : u"", U(C.Hour), U(C.Minute), U(C.Second), U(C.Day), U(C.Month),
             U(C.Year), U(A.Hour), U(A.Minute), U(A.Second), U(A.Day), U(A.Month), U(A.Year), U(M.Hour), U(M.Minute),
             U(M.Second), U(M.Day), U(M.Month), U(M.Year));
}

// Works in two passes: print what matches Pattern in this directory, then descend into its
// subdirectories with the same Pattern. A failed search in the first pass is not an error in
// itself, since matches may still lie deeper.
COMMAND_STATUS ListLevel(LIST_CONTEXT *Context, const CHAR16 *DirectoryPath, const CHAR16 *Pattern, BOOLEAN Outermost) {
  CHAR16 *Search =
      EndsWithSeparator(DirectoryPath) ? Concat(DirectoryPath, Pattern) : Concat(DirectoryPath, u"\\", Pattern);
  if (Search == nullptr) return SHELL_OUT_OF_RESOURCES;
  PathNormalize(Search);

  COMMAND_STATUS Result = 0;
  EFI_SHELL_FILE_INFO *List = nullptr;
  // With the pattern "*" the search for the subdirectories below would be this very search again: its
  // list is kept for them instead.
  BOOLEAN KeepForRecursion = Context->Recursive && WideCompare(Pattern, u"*") == 0;
  EFI_SHELL_FILE_INFO *Children = nullptr;
  if (!EFI_ERROR(OpenFilesByPattern(Search, EFI_FILE_MODE_READ, &List))) {
    if (FirstEntry(List) == nullptr) {
      ReleaseFileList(&List);
      PoolRelease(Search);
      return 0;
    }
    // The header and the volume record belong to the whole output, so nested levels do not repeat
    // them.
    if (Context->Sfo && Outermost) {
      SayAtLineStart(STR_L2_SFO_HEADER, u"ls");
      PrintVolumeRecord(List);
    }
    UINT64 Files = 0;
    UINT64 Bytes = 0;
    UINT64 Directories = 0;
    BOOLEAN HeaderShown = FALSE;
    for (EFI_SHELL_FILE_INFO *Entry = FirstEntry(List); Entry != nullptr; Entry = NextEntry(List, Entry)) {
      if (IsBreakRequested()) {
        Result = SHELL_ABORTED;
        break;
      }
      if (Entry->Info == nullptr) continue;
      ConvertStamps(Entry->Info);
      // Filtered entries leave before the counters and FoundAny, so they appear in neither the
      // totals nor the result.
      if (!IsShown(Context, Entry->Info->Attribute)) continue;
      BOOLEAN Directory = IsDirectoryEntry(Entry);
      if (Context->Sfo) {
        PrintFileRecord(Context, Entry);
      } else {
        // The header waits for the first entry that passes the filter, so a directory with nothing
        // to show gets none.
        if (!HeaderShown) {
          CHAR16 *Where = WideDuplicate(Search);
          if (Where != nullptr) PathTrimLastItem(Where);
          CHAR16 *Shown = QualifyListPath(Where);
          SayAtLineStart(STR_L2_LIST_HEADER, static_cast<const CHAR16 *>(Shown != nullptr ? Shown : Search));
          PoolRelease(Shown);
          PoolRelease(Where);
          HeaderShown = TRUE;
        }
        const ENTRY_MESSAGES &Messages = Context->Messages;
        // Ends before the name, which one of the three messages below adds at the cursor.
        SayFetched(PRINT_AT_CURSOR, Messages.Entry, static_cast<const EFI_TIME *>(&Entry->Info->ModificationTime),
                   Directory ? u"<DIR>" : u"", (Entry->Info->Attribute & EFI_FILE_READ_ONLY) ? u'r' : u' ',
                   Entry->Info->FileSize);
        const CHAR16 *Name = Entry->FileName;
        if (Directory) {
          SayFetched(PRINT_AT_CURSOR, Messages.NameDir, Name);
        } else if (WideLength(Name) >= 4 && (EndsWithNoCase(Name, u".nsh") || EndsWithNoCase(Name, u".efi"))) {
          SayFetched(PRINT_AT_CURSOR, Messages.NameExecutable, Name);
        } else {
          SayFetched(PRINT_AT_CURSOR, Messages.Name, Name);
        }
        if (Directory) {
          ++Directories;
        } else {
          ++Files;
          Bytes += Entry->Info->FileSize;
        }
      }
      Context->FoundAny = TRUE;
    }
    // The counters are local, so the totals cover this directory without its subdirectories.
    if (!Context->Sfo && Result != SHELL_ABORTED) Say(STR_L2_LIST_SUMMARY, Files, Bytes, Directories);
    if (KeepForRecursion) {
      // Ownership moves to Children, and the common release near the end frees the list.
      Children = List;
    } else {
      ReleaseFileList(&List);
    }
  }

  if (Context->Recursive && Result == 0) {
    CHAR16 *All = nullptr;
    // A pattern such as "*.efi" would miss most subdirectories, so they are looked up with "*"
    // instead.
    if (!KeepForRecursion) {
      All = EndsWithSeparator(DirectoryPath) ? Concat(DirectoryPath, u"*") : Concat(DirectoryPath, u"\\*");
      if (All == nullptr) {
        Result = SHELL_OUT_OF_RESOURCES;
      } else {
        PathNormalize(All);
        if (EFI_ERROR(OpenFilesByPattern(All, EFI_FILE_MODE_READ, &Children))) Children = nullptr;
      }
    }
    for (EFI_SHELL_FILE_INFO *Entry = FirstEntry(Children); Entry != nullptr && Result == 0;
         Entry = NextEntry(Children, Entry)) {
      if (IsBreakRequested()) {
        Result = SHELL_ABORTED;
        break;
      }
      // "." and ".." lead back to this directory and its parent; following them would recurse
      // without end.
      if (!IsDirectoryEntry(Entry) || IsDotName(Entry->FileName)) continue;
      // Entry->FullName belongs to Children, so that list has to outlive the nested call.
      Result = ListLevel(Context, Entry->FullName, Pattern, FALSE);
    }
    PoolRelease(All);
  }
  if (Children != nullptr) ReleaseFileList(&Children);
  PoolRelease(Search);
  // Only the outermost level reports "not found". A nested level without matches returns 0,
  // because any other value would end its parent's loop and skip the directories that follow.
  if (Outermost && !Context->FoundAny && (Result == 0)) return SHELL_NOT_FOUND;
  return Result;
}

COMMAND_STATUS RunLs(ARG_PACKAGE *Package) {
  // The command name counts as one, so at most one path is accepted.
  if (CountPositionalArgs(Package) >= 3) return Fail(SHELL_INVALID_PARAMETER, STR_L2_TOO_MANY_ARGS, u"ls");

  LIST_CONTEXT Context = {};
  Context.Recursive = HasArgFlag(Package, u"-r");
  Context.Sfo = HasArgFlag(Package, u"-sfo");
  if (HasArgFlag(Package, u"-a")) {
    const CHAR16 *Letters = GetArgValue(Package, u"-a");
    if (Letters == nullptr || *Letters == 0) {
      Context.Mask = kAllAttributes;
    } else {
      for (const CHAR16 *Walk = Letters; *Walk != 0; ++Walk) {
        switch (*Walk) {
          case u'r':
          case u'R':
            Context.Mask |= EFI_FILE_READ_ONLY;
            break;
          case u'h':
          case u'H':
            Context.Mask |= EFI_FILE_HIDDEN;
            break;
          case u's':
          case u'S':
            Context.Mask |= EFI_FILE_SYSTEM;
            break;
          case u'd':
          case u'D':
            Context.Mask |= EFI_FILE_DIRECTORY;
            break;
          case u'a':
          case u'A':
            Context.Mask |= EFI_FILE_ARCHIVE;
            break;
          default:
            // Nothing has been allocated by hand yet, so returning from here leaks nothing.
            return Fail(SHELL_INVALID_PARAMETER, STR_L2_BAD_ATTRIBUTE_LETTERS, u"ls", Letters);
        }
        ++Context.AttributeCount;
      }
    }
  }

  const CHAR16 *Typed = GetPositionalArg(Package, 1);
  CHAR16 *Directory = nullptr;
  CHAR16 *Pattern = nullptr;
  if (Typed == nullptr) {
    const CHAR16 *Current = ClientGetCurDir(nullptr);
    if (Current == nullptr) return Fail(SHELL_NOT_FOUND, STR_L2_NO_CURRENT_DIR, u"ls");
    Directory = Concat(Current, u"\\");
    Pattern = WideDuplicate(u"*");
  } else {
    CHAR16 *Full = nullptr;
    if (!HasColon(Typed)) {
      const CHAR16 *Current = ClientGetCurDir(nullptr);
      if (Current == nullptr) return Fail(SHELL_NOT_FOUND, STR_L2_NO_CURRENT_DIR, u"ls");
      // A path without a colon names no mapping and is taken relative to the current directory.
      Full = Concat(Current, u"\\", Typed);
    } else {
      Full = WideDuplicate(Typed);
    }
    if (Full == nullptr) return SHELL_OUT_OF_RESOURCES;
    // An existing directory is listed by its content: "ls efi" searches for "*" inside it.
    if (!EFI_ERROR(IsDirectoryName(Typed))) {
      Directory = Full;
      Pattern = WideDuplicate(u"*");
    } else {
      // The last item becomes the pattern (a file name or a wildcard).
      Directory = WideDuplicate(Full);
      if (Directory != nullptr && PathTrimLastItem(Directory)) {
        // The length left after trimming is the offset of the last item in Full. If
        // "fs0:\efi\*.efi" is trimmed to "fs0:\efi\", 9 characters, the pattern is the text from
        // index 9, "*.efi".
        Pattern = WideDuplicate(Full + WideLength(Directory));
      } else {
        Pattern = WideDuplicate(u"*");
      }
      PoolRelease(Full);
    }
  }
  if (Directory == nullptr || Pattern == nullptr) {
    PoolRelease(Directory);
    PoolRelease(Pattern);
    return SHELL_OUT_OF_RESOURCES;
  }

  EFI_TIME Now;
  // Read here only to report a broken clock once; ConvertStamps passes over the same failure
  // silently for each entry, and the listing goes on.
  EFI_STATUS TimeStatus = gRT->GetTime(&Now, nullptr);
  if (EFI_ERROR(TimeStatus)) Say(STR_L2_FUNCTION_FAILED, u"ls", u"gRT->GetTime", TimeStatus);

  FetchEntryMessages(&Context.Messages);
  COMMAND_STATUS Result = ListLevel(&Context, Directory, Pattern, TRUE);
  // An abort by the user prints no message; its status is still returned.
  if (Result == SHELL_NOT_FOUND) {
    Say(STR_L2_LIST_NOT_FOUND, u"ls", static_cast<const CHAR16 *>(Directory));
  } else if (Result != 0 && Result != SHELL_ABORTED) {
    Say(STR_L2_INVALID_ARG, u"ls", static_cast<const CHAR16 *>(Directory));
  }
  PoolRelease(Directory);
  PoolRelease(Pattern);
  return Result;
}

}  // namespace

// TimeZone is in minutes, with UTC = local time + TimeZone, so the shift is the old zone minus the
// new one. Example: 23:30 in zone 0 moved to zone -60 shifts by 60; minute 90 becomes 30 with
// carry 1, hour 24 becomes 0 with carry 1, and the day goes up by one. The stamp's own zone must
// be specified and its month valid.
VOID ConvertToLocalTime(EFI_TIME *Time, INT16 LocalTimeZone) {
  if (Time->TimeZone == LocalTimeZone || LocalTimeZone == EFI_UNSPECIFIED_TIMEZONE) return;
  INTN Shift = static_cast<INTN>(Time->TimeZone) - static_cast<INTN>(LocalTimeZone);
  INTN Minute = static_cast<INTN>(Time->Minute) + Shift;
  // Rounds down for negative values too, where plain division would round toward zero: minute -30
  // gives -(89 / 60) = -1, and -30 + 60 = 30.
  INTN HourCarry = Minute >= 0 ? Minute / 60 : -((59 - Minute) / 60);
  Minute -= HourCarry * 60;
  INTN Hour = static_cast<INTN>(Time->Hour) + HourCarry;
  // The same rounding for hours: -1 gives -(24 / 24) = -1, which makes it hour 23 of the day
  // before.
  INTN DayCarry = Hour >= 0 ? Hour / 24 : -((23 - Hour) / 24);
  Hour -= DayCarry * 24;
  INTN Day = static_cast<INTN>(Time->Day) + DayCarry;
  INTN Month = Time->Month;
  INTN Year = Time->Year;
  if (Day > static_cast<INTN>(DaysIn(static_cast<UINT8>(Month), static_cast<UINT16>(Year)))) {
    // The length of the old month is subtracted before Month moves on: January 32 becomes February
    // 1.
    Day -= static_cast<INTN>(DaysIn(static_cast<UINT8>(Month), static_cast<UINT16>(Year)));
    if (++Month == 13) {
      Month = 1;
      ++Year;
    }
  } else if (Day < 1) {
    // Going back needs the length of the new month, so Month changes first: day 0 of March 2024
    // becomes February 0 + 29 = 29.
    if (--Month == 0) {
      Month = 12;
      --Year;
    }
    Day += static_cast<INTN>(DaysIn(static_cast<UINT8>(Month), static_cast<UINT16>(Year)));
  }
  Time->Minute = static_cast<UINT8>(Minute);
  Time->Hour = static_cast<UINT8>(Hour);
  Time->Day = static_cast<UINT8>(Day);
  Time->Month = static_cast<UINT8>(Month);
  Time->Year = static_cast<UINT16>(Year);
}

}  // namespace level2

COMMAND_STATUS RunLsCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return level2::RunWithParsedOptions(level2::kLsOptions, u"ls", level2::RunLs);
}
