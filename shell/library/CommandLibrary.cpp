// The command library's registry, command sets, collation, exit request, echo switch and the mapping
// operations the engine lends.
#include "shell/library/CommandLibrary.h"

#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"

// Shared state behind the functions below: registered commands and aliases in sorted lists, the
// bound collation, the exit request and the mapping engine. InitCommandLibrary has to run before
// anything is added, because inserting needs initialised list heads. RegisterCommandSets then
// publishes each set's strings and feeds its rows through AddBuiltinCommand and AddBuiltinAlias,
// and lookups compare names with CommandStriColl. A collation or engine set before
// InitCommandLibrary is lost, since that call zeroes the whole structure.
COMMAND_LIBRARY_STATE gCommandLibrary;

namespace {

// The registry's recent answers (see FindBuiltinCommand); cleared whenever the command list changes.
struct RECENT_LOOKUP {
  // Room for 31 characters and the terminator; longer names are still looked up, but their answers
  // are not kept.
  CHAR16 Name[32];
  BUILTIN_COMMAND *Command;  // null: no such command
};
struct RECENT_LOOKUPS {
  // Compared by address only, to notice that another collation has been bound since.
  EFI_UNICODE_COLLATION2_PROTOCOL *Collation;  // the collation the answers were found with
  UINTN Count;
  UINTN Next;  // the slot the next answer replaces once all are used
  UINTN Last;  // the slot last answered from: a line asks for its word several times running
  RECENT_LOOKUP Entries[8];
};
RECENT_LOOKUPS gRecentLookups;

// Resetting Count is enough: Entries is read only below Count, and Last is checked against Count
// before use. Next may keep its old value, because refilling the slots brings it back to 0.
VOID ForgetRecentLookups() { gRecentLookups.Count = 0; }

// The caller owns the copy and gives it back with PoolRelease; callers check for null, the sign of
// a failed allocation.
CHAR16 *CopyName(const CHAR16 *Text) {
  UINTN Size = WideByteSize(Text);
  return static_cast<CHAR16 *>(PoolAllocCopy(Size, Text));
}

// Inserts Entry in front of the first entry whose key is larger (the list stays sorted).
template <typename RECORD>
void InsertSorted(LIST_LINK *Head, RECORD *Entry, CHAR16 *RECORD::*Key) {
  // RECORD must begin with its Link, since list links are cast straight to records here and in the
  // lookups. An equal key also stops the walk, so a duplicate lands in front of the earlier entry.
  // The order follows the comparison in force at insertion; lookups test for equality along the
  // list and do not rely on it.
  LIST_LINK *Position = ListFirst(Head);
  while (!ListIsHead(Head, Position) && CommandStriColl(reinterpret_cast<RECORD *>(Position)->*Key, Entry->*Key) < 0) {
    Position = ListNext(Position);
  }
  // ListAddTail on an entry inserts just before it.
  ListAddTail(Position, &Entry->Link);
}

bool ProfileListed(const CHAR16 *Profile) {
  return gCommandLibrary.Profiles != nullptr && WideFind(gCommandLibrary.Profiles, Profile) != nullptr;
}

EFI_STATUS AppendProfile(const CHAR16 *Profile) {
  // A missing or empty profile counts as success, so a command can be registered without one.
  if (Profile == nullptr || *Profile == 0 || ProfileListed(Profile)) return EFI_SUCCESS;
  // The list has the form ";A;B;". With no list yet, the 1 stands for the leading semicolon; the 2
  // below is the closing semicolon and the terminator. Adding "Bc" to ";A;" takes 3 + 2 + 2 = 7
  // characters, or 14 bytes, for ";A;Bc;" and its terminator.
  UINTN Old = gCommandLibrary.Profiles == nullptr ? 1 : WideLength(gCommandLibrary.Profiles);
  UINTN NewSize = (Old + WideLength(Profile) + 2) * sizeof(CHAR16);
  CHAR16 *List = static_cast<CHAR16 *>(PoolAllocZeroed(NewSize));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  if (gCommandLibrary.Profiles == nullptr) {
    List[0] = u';';
  } else {
    WideCopyChecked(List, NewSize / sizeof(CHAR16), gCommandLibrary.Profiles);
  }
  WideAppendChecked(List, NewSize / sizeof(CHAR16), Profile);
  WideAppendChecked(List, NewSize / sizeof(CHAR16), u";");
  // The old list goes only after the new one is complete, so a failed allocation leaves the
  // profiles as they were.
  PoolRelease(gCommandLibrary.Profiles);
  gCommandLibrary.Profiles = List;
  gCommandLibrary.ProfilesSize = NewSize;
  return EFI_SUCCESS;
}

void AddAliasesAfter(const SHELL_COMMAND_SET &Set, const CHAR16 *Command) {
  for (UINTN Index = 0; Index < Set.AliasCount; ++Index) {
    const SHELL_ALIAS_ROW &Row = Set.Aliases[Index];
    // A null Command selects the rows tied to no command. Otherwise the names must be identical,
    // case included, unlike in command lookup.
    bool Due = Command == nullptr ? Row.AfterCommand == nullptr
                                  : Row.AfterCommand != nullptr && WideCompare(Row.AfterCommand, Command) == 0;
    if (Due) AddBuiltinAlias(Row.Command, Row.Alias);
  }
}

// Stores the handle in the set itself, null on failure. RegisterSet reads it from there for each
// command, and WithdrawCommandSets uses it to undo the publishing.
bool PublishSet(const SHELL_COMMAND_SET &Set, EFI_HANDLE ImageHandle) {
  *Set.HiiHandle = HiiPublishPackages(&Set.PackageListGuid, ImageHandle, Set.Package, nullptr);
  return *Set.HiiHandle != nullptr;
}

void RegisterSet(const SHELL_COMMAND_SET &Set, const CHAR16 *Profile, COMMAND_HANDLER Unbuilt) {
  for (UINTN Index = 0; Index < Set.CommandCount; ++Index) {
    const SHELL_COMMAND_ROW &Row = Set.Commands[Index];
    // A row without a handler gets Unbuilt. If that is null too, AddBuiltinCommand refuses the row
    // and the loop goes on.
    COMMAND_HANDLER Handler = Row.Handler != nullptr ? Row.Handler : Unbuilt;
    // The result is not examined: a name that is already known keeps its first registration, and
    // the rest of the set still goes in.
    AddBuiltinCommand(Row.Name, Handler, Set.ManFileNameFn, Profile, Row.AffectsLastError, *Set.HiiHandle,
                      Row.HelpStringId);
    AddAliasesAfter(Set, Row.Name);
  }
  AddAliasesAfter(Set, nullptr);
}

}  // namespace

VOID InitCommandLibrary() {
  ForgetRecentLookups();
  // This drops pointers without releasing them, so a library already in use has to go through
  // FreeCommandLibrary first.
  MemoryZero(&gCommandLibrary, sizeof(gCommandLibrary));
  // A zeroed head is not an empty list, which has to point to itself; the functions that test Next
  // for null recognise a library that was never initialised.
  ListInit(&gCommandLibrary.Commands);
  ListInit(&gCommandLibrary.Aliases);
  ListInit(&gCommandLibrary.Scripts);
  ListInit(&gCommandLibrary.Maps);
  gCommandLibrary.EchoOn = TRUE;
  gCommandLibrary.OutputHaltOff = FALSE;
}

VOID FreeCommandLibrary() {
  // The kept answers point at the records released below, so they must not outlive them.
  ForgetRecentLookups();
  LIST_LINK *Head = &gCommandLibrary.Commands;
  while (Head->Next != nullptr && !ListIsEmpty(Head)) {
    auto *Command = reinterpret_cast<BUILTIN_COMMAND *>(ListFirst(Head));
    // Unlinking comes before releasing because the link lies inside the record. Once the loop ends
    // the head is a valid empty list again.
    ListUnlink(&Command->Link);
    PoolRelease(Command->Name);
    PoolRelease(Command);
  }
  Head = &gCommandLibrary.Aliases;
  while (Head->Next != nullptr && !ListIsEmpty(Head)) {
    auto *Alias = reinterpret_cast<BUILTIN_ALIAS *>(ListFirst(Head));
    ListUnlink(&Alias->Link);
    PoolRelease(Alias->Command);
    PoolRelease(Alias->Alias);
    PoolRelease(Alias);
  }
  PoolRelease(gCommandLibrary.Profiles);
  gCommandLibrary.Profiles = nullptr;
  gCommandLibrary.ProfilesSize = 0;
}

BUILTIN_COMMAND *FindBuiltinCommand(const CHAR16 *Name) {
  if (Name == nullptr || gCommandLibrary.Commands.Next == nullptr) return nullptr;
  // Each line looks its command word up several times (alias, kind, run) and a script's loop repeats a
  // few words: recent answers are kept for the exact same text under the same collation.
  RECENT_LOOKUPS &Recent = gRecentLookups;
  // The same text can match a different command under another collation, so a change of collation
  // discards the answers.
  if (Recent.Collation != gCommandLibrary.Collation) {
    Recent.Count = 0;
    Recent.Collation = gCommandLibrary.Collation;
  }
  // Last can be stale after a reset, hence the bound. A kept null is a real answer, "no such
  // command", and is returned without walking the list.
  if (Recent.Last < Recent.Count) {
    const CHAR16 *Kept = Recent.Entries[Recent.Last].Name;
    if (Kept[0] == Name[0] && WideCompare(Kept, Name) == 0) return Recent.Entries[Recent.Last].Command;
  }
  for (UINTN Index = 0; Index < Recent.Count; ++Index) {
    const CHAR16 *Kept = Recent.Entries[Index].Name;
    // Kept text is compared exactly, so "ls" and "LS" take separate slots even when both lead to
    // the same command.
    if (Kept[0] == Name[0] && WideCompare(Kept, Name) == 0) {
      Recent.Last = Index;
      return Recent.Entries[Index].Command;
    }
  }
  BUILTIN_COMMAND *Found = nullptr;
  const LIST_LINK *Head = &gCommandLibrary.Commands;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    auto *Command = reinterpret_cast<BUILTIN_COMMAND *>(Link);
    if (CommandStriColl(Command->Name, Name) == 0) {
      Found = Command;
      break;
    }
  }
  UINTN Length = WideLength(Name);
  constexpr UINTN kSlots = sizeof(Recent.Entries) / sizeof(Recent.Entries[0]);
  if (Length < sizeof(Recent.Entries[0].Name) / sizeof(CHAR16)) {
    UINTN Slot = Recent.Count < kSlots ? Recent.Count++ : Recent.Next;
    // Next moves on whenever its own slot is filled. Starting from 0, eight answers fill slots 0
    // to 7 and bring Next back to 0, the oldest, so the ninth replaces slot 0 and the tenth slot
    // 1.
    if (Slot == Recent.Next) Recent.Next = (Recent.Next + 1) % kSlots;
    MemoryCopy(Recent.Entries[Slot].Name, Name, (Length + 1) * sizeof(CHAR16));
    Recent.Entries[Slot].Command = Found;
    Recent.Last = Slot;
  }
  return Found;
}

const BUILTIN_COMMAND *FirstBuiltinCommand() {
  const LIST_LINK *Head = &gCommandLibrary.Commands;
  if (Head->Next == nullptr || ListIsEmpty(Head)) return nullptr;
  return reinterpret_cast<const BUILTIN_COMMAND *>(ListFirst(Head));
}

// Command must still be linked in the list. The list is circular, so its end shows as the head,
// which is not a record and must not be cast to one.
const BUILTIN_COMMAND *NextBuiltinCommand(const BUILTIN_COMMAND *Command) {
  if (Command == nullptr) return nullptr;
  const LIST_LINK *Next = ListNext(&Command->Link);
  if (ListIsHead(&gCommandLibrary.Commands, Next)) return nullptr;
  return reinterpret_cast<const BUILTIN_COMMAND *>(Next);
}

BOOLEAN IsKnownCommand(const CHAR16 *Name) {
  if (Name == nullptr) return FALSE;
  // Built-in commands come first, and handles are searched only when none matches. Dynamic
  // commands are never kept among the recent answers, so they may come and go without clearing
  // them.
  return FindBuiltinCommand(Name) != nullptr || LookupDynamicCommand(Name) != nullptr;
}

EFI_STATUS AddBuiltinCommand(const CHAR16 *Name, COMMAND_HANDLER Handler, MAN_FILE_NAME_FN ManFileNameFn,
                             const CHAR16 *Profile, BOOLEAN AffectsLastError, EFI_HII_HANDLE HiiHandle,
                             UINT16 HelpStringId) {
  if (Name == nullptr || Handler == nullptr) return EFI_INVALID_PARAMETER;
  // Refuses names of dynamic commands as well as built-in ones. This check also records "no such
  // command" for the new name among the recent answers.
  if (IsKnownCommand(Name)) return EFI_ALREADY_STARTED;
  auto *Command = static_cast<BUILTIN_COMMAND *>(PoolAllocZeroed(sizeof(BUILTIN_COMMAND)));
  if (Command == nullptr) return EFI_OUT_OF_RESOURCES;
  Command->Name = CopyName(Name);
  // Everything that can fail happens before the record is linked, so failure only has to release
  // it and its name.
  if (Command->Name == nullptr || AppendProfile(Profile) != EFI_SUCCESS) {
    PoolRelease(Command->Name);
    PoolRelease(Command);
    return EFI_OUT_OF_RESOURCES;
  }
  Command->ManFileNameFn = ManFileNameFn;
  Command->Handler = Handler;
  Command->AffectsLastError = AffectsLastError;
  Command->HiiHandle = HiiHandle;
  Command->HelpStringId = HelpStringId;
  InsertSorted(&gCommandLibrary.Commands, Command, &BUILTIN_COMMAND::Name);
  // Without this, the null kept by the check above would go on hiding the command just added.
  ForgetRecentLookups();
  return EFI_SUCCESS;
}

// Neither name is checked against the registry, so an alias may repeat or may name a command that
// does not exist.
EFI_STATUS AddBuiltinAlias(const CHAR16 *Command, const CHAR16 *Alias) {
  if (Command == nullptr || Alias == nullptr) return EFI_INVALID_PARAMETER;
  auto *Record = static_cast<BUILTIN_ALIAS *>(PoolAllocZeroed(sizeof(BUILTIN_ALIAS)));
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  Record->Command = CopyName(Command);
  Record->Alias = CopyName(Alias);
  if (Record->Command == nullptr || Record->Alias == nullptr) {
    PoolRelease(Record->Command);
    PoolRelease(Record->Alias);
    PoolRelease(Record);
    return EFI_OUT_OF_RESOURCES;
  }
  InsertSorted(&gCommandLibrary.Aliases, Record, &BUILTIN_ALIAS::Alias);
  return EFI_SUCCESS;
}

BOOLEAN IsBuiltinAliasName(const CHAR16 *Name) {
  if (Name == nullptr) return FALSE;
  const LIST_LINK *Head = &gCommandLibrary.Aliases;
  if (Head->Next == nullptr) return FALSE;
  for (const LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    const auto *Alias = reinterpret_cast<const BUILTIN_ALIAS *>(Link);
    // Either side of a pair counts: with command "dir" and alias "ls", both names give TRUE.
    if (CommandStriColl(Name, Alias->Command) == 0 || CommandStriColl(Name, Alias->Alias) == 0) return TRUE;
  }
  return FALSE;
}

EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *LookupDynamicCommand(const CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Finding no handle at all is reported as an error too, and simply means there is no dynamic
  // command.
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiShellDynamicCommandProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; ++Index) {
    VOID *Interface = nullptr;
    // Opening with GET_PROTOCOL needs no matching CloseProtocol. The interface stays the property
    // of whoever installed it, so the pointer returned is good only while it remains installed.
    if (EFI_ERROR(gBS->OpenProtocol(Handles[Index], &gEfiShellDynamicCommandProtocolGuid, &Interface, gImageHandle,
                                    nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      continue;
    }
    auto *Command = static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(Interface);
    if (Command->CommandName != nullptr && CommandStriColl(Command->CommandName, Name) == 0) Found = Command;
  }
  PoolRelease(Handles);
  return Found;
}

const CHAR16 *ShellCommandsManFile() { return u"ShellCommands"; }

VOID RegisterCommandSets(EFI_HANDLE ImageHandle, const SHELL_COMMAND_SET *const *Sets, UINTN SetCount,
                         COMMAND_HANDLER Unbuilt) {
  for (UINTN Index = 0; Index < SetCount; ++Index) {
    const SHELL_COMMAND_SET &Set = *Sets[Index];
    // Commands need the published handle for their help strings, so a set that cannot be published
    // registers nothing. A set with a second profile gets one more attempt, and its commands are
    // then listed under that profile.
    if (PublishSet(Set, ImageHandle)) {
      RegisterSet(Set, Set.Profile, Unbuilt);
    } else if (Set.SecondProfile != nullptr && PublishSet(Set, ImageHandle)) {
      RegisterSet(Set, Set.SecondProfile, Unbuilt);
    }
  }
}

VOID WithdrawCommandSets(const SHELL_COMMAND_SET *const *Sets, UINTN SetCount) {
  for (UINTN Index = 0; Index < SetCount; ++Index) {
    EFI_HII_HANDLE *Handle = Sets[Index]->HiiHandle;
    // The handle is cleared afterwards, so a repeated call skips the set. Commands already
    // registered keep the handle value they were given.
    if (*Handle != nullptr) HiiWithdrawPackages(*Handle);
    *Handle = nullptr;
  }
}

// ---- Collation ----

EFI_STATUS BindCommandCollation() {
  CHAR8 *Read = nullptr;
  EFI_STATUS Status =
      ReadVariableToPool(u"PlatformLang", &gEfiGlobalVariableGuid, reinterpret_cast<VOID **>(&Read), nullptr);
  PoolPtr<CHAR8> Language(Read);
  // The language is read before looking for an existing binding, so an unreadable PlatformLang
  // gives EFI_UNSUPPORTED even when a collation is bound.
  if (EFI_ERROR(Status) || !Language) return EFI_UNSUPPORTED;
  // The first binding stays; a later change of PlatformLang does not replace it.
  if (gCommandLibrary.Collation != nullptr) return EFI_SUCCESS;
  UINTN Count = 0;
  EFI_HANDLE *Found = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiUnicodeCollation2ProtocolGuid, nullptr, &Count, &Found))) {
    return EFI_UNSUPPORTED;
  }
  PoolPtr<EFI_HANDLE> Handles(Found);
  Status = EFI_UNSUPPORTED;
  for (UINTN Index = 0; Index < Count && EFI_ERROR(Status); ++Index) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->OpenProtocol(Handles[Index], &gEfiUnicodeCollation2ProtocolGuid, &Interface, gImageHandle,
                                    nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      continue;
    }
    auto *Collation = static_cast<EFI_UNICODE_COLLATION2_PROTOCOL *>(Interface);
    // Only whether some supported language fits matters here; the returned string is released at
    // the end of each round. The first instance that fits ends the loop.
    PoolPtr<CHAR8> Best(ChooseBestLanguage(Collation->SupportedLanguages, FALSE, Language.Get(), nullptr));
    if (Best) {
      gCommandLibrary.Collation = Collation;
      Status = EFI_SUCCESS;
    }
  }
  return Status;
}

VOID EnsureCommandCollation() {
  // Failure is acceptable, because comparison and matching both have a fallback for a null
  // collation.
  if (gCommandLibrary.Collation == nullptr) BindCommandCollation();
}

EFI_UNICODE_COLLATION2_PROTOCOL *CommandCollation() { return gCommandLibrary.Collation; }

INTN CommandStriColl(const CHAR16 *First, const CHAR16 *Second) {
  EFI_UNICODE_COLLATION2_PROTOCOL *Collation = gCommandLibrary.Collation;
  if (Collation != nullptr) {
    return Collation->StriColl(Collation, const_cast<CHAR16 *>(First), const_cast<CHAR16 *>(Second));
  }
  // No instance matched PlatformLang: fold Latin letters rather than call through a null pointer.
  for (;; ++First, ++Second) {
    // Equal characters need no folding.
    if (*First == *Second) {
      if (*First == 0) return 0;
      continue;
    }
    CHAR16 A = UpcaseLatinChar(*First);
    CHAR16 B = UpcaseLatinChar(*Second);
    // Reached only when the raw characters differ. For "ls" and "LT", l and L fold alike and the
    // loop goes on, then S - T = 83 - 84 = -1. A shorter name sorts first: "cd" against "cd1"
    // gives 0 - 49.
    if (A != B || A == 0) return static_cast<INTN>(A) - static_cast<INTN>(B);
  }
}

namespace {

CHAR16 Fold(CHAR16 Char) { return UpcaseLatinChar(Char); }

// '*', '?' and '[set]' with ranges, ignoring Latin case; used when no collation is bound.
BOOLEAN FallbackMatch(const CHAR16 *String, const CHAR16 *Pattern) {
  for (;;) {
    CHAR16 P = *Pattern;
    if (P == 0) return *String == 0;
    if (P == u'*') {
      while (*Pattern == u'*') ++Pattern;
      // A trailing star takes whatever is left, including nothing.
      if (*Pattern == 0) return TRUE;
      // Tries the remaining pattern at each position. For "a.nsh" and "*.nsh", ".nsh" fails at "a"
      // and matches one character later. The empty end need not be tried, as the remaining pattern
      // starts with something that needs a character.
      for (; *String != 0; ++String) {
        if (FallbackMatch(String, Pattern)) return TRUE;
      }
      return FALSE;
    }
    // Must follow the star case, since a star can match an empty rest, and precede the others,
    // which each consume one character.
    if (*String == 0) return FALSE;
    if (P == u'?') {
      ++String;
      ++Pattern;
      continue;
    }
    if (P == u'[') {
      const CHAR16 *Walk = Pattern + 1;
      BOOLEAN Hit = FALSE;
      CHAR16 Previous = 0;
      for (; *Walk != 0 && *Walk != u']'; ++Walk) {
        // A dash forms a range only between two characters; in "[a-]" it stands for itself. For
        // "[a-f]" and "C", "a" is first tested alone, then A <= C <= F hits. A reversed range such
        // as "[f-a]" matches only "f".
        if (*Walk == u'-' && Previous != 0 && Walk[1] != 0 && Walk[1] != u']') {
          if (Fold(*String) >= Fold(Previous) && Fold(*String) <= Fold(Walk[1])) Hit = TRUE;
          ++Walk;
          // The upper bound cannot begin another range, so in "[a-c-e]" the second dash is literal
          // and "d" does not match.
          Previous = 0;
          continue;
        }
        if (Fold(*Walk) == Fold(*String)) Hit = TRUE;
        Previous = *Walk;
      }
      // A set without its closing bracket matches nothing, and neither does "[]", because the
      // first closing bracket always ends the set.
      if (!Hit || *Walk == 0) return FALSE;
      Pattern = Walk + 1;
      ++String;
      continue;
    }
    if (Fold(P) != Fold(*String)) return FALSE;
    ++String;
    ++Pattern;
  }
}

}  // namespace

BOOLEAN MatchPattern(const CHAR16 *String, const CHAR16 *Pattern) {
  if (String == nullptr || Pattern == nullptr) return FALSE;
  EFI_UNICODE_COLLATION_PROTOCOL *Collation = CommandCollation();
  if (Collation != nullptr) {
    return Collation->MetaiMatch(Collation, const_cast<CHAR16 *>(String), const_cast<CHAR16 *>(Pattern));
  }
  return FallbackMatch(String, Pattern);
}

// ---- Exit request and echo ----

VOID ToggleExitRequest(BOOLEAN ScriptOnly, UINT64 ExitCode) {
  EXIT_REQUEST &Exit = gCommandLibrary.Exit;
  // A second call while a request is pending withdraws it, so callers must not repeat the call to
  // confirm an exit.
  if (!Exit.Requested) {
    Exit.Requested = TRUE;
    Exit.ScriptOnly = ScriptOnly;
  } else {
    Exit.Requested = FALSE;
    Exit.ScriptOnly = FALSE;
  }
  // Stored in both cases, so the code means something only while Requested is set.
  Exit.ExitCode = ExitCode;
}

BOOLEAN ScriptEchoOn() { return gCommandLibrary.EchoOn; }

VOID SetScriptEcho(BOOLEAN On) { gCommandLibrary.EchoOn = On; }

// Kept inverted, so the zeroed state means that output halting is enabled.
VOID SetOutputHaltEnabled(BOOLEAN Enabled) { gCommandLibrary.OutputHaltOff = !Enabled; }

BOOLEAN OutputHaltEnabled() { return !gCommandLibrary.OutputHaltOff; }

// ---- Mappings ----

VOID SetCommandLibraryEngine(const COMMAND_LIBRARY_ENGINE *Engine) { gCommandLibrary.Engine = Engine; }

CHAR16 *NextDefaultMapName(BOOLEAN IsBlockDevice) {
  // 100 is a size in bytes, room for 50 characters. The caller owns the name and releases it.
  auto *Name = static_cast<CHAR16 *>(PoolAllocZeroed(100));
  if (Name == nullptr) return nullptr;
  if (IsBlockDevice) {
    // Each kind has its own counter, which advances only once memory is at hand: two block devices
    // and one file system get BLK0:, BLK1: and FS0:.
    FormatWideToBuffer(Name, 100, u"BLK%d:", static_cast<UINT32>(gCommandLibrary.BlkCounter++));
  } else {
    FormatWideToBuffer(Name, 100, u"FS%d:", static_cast<UINT32>(gCommandLibrary.FsCounter++));
  }
  return Name;
}

EFI_STATUS RebuildMappings() {
  const COMMAND_LIBRARY_ENGINE *Engine = gCommandLibrary.Engine;
  return Engine != nullptr ? Engine->RebuildMappings() : EFI_UNSUPPORTED;
}

EFI_STATUS BuildMappingNameTable(EFI_DEVICE_PATH_PROTOCOL ***TableOut) {
  const COMMAND_LIBRARY_ENGINE *Engine = gCommandLibrary.Engine;
  // Clearing the table lets the caller pass it on to FreeMappingNameTable, which ignores null.
  if (Engine == nullptr) {
    *TableOut = nullptr;
    return EFI_UNSUPPORTED;
  }
  return Engine->BuildConsistentTable(TableOut);
}

CHAR16 *ConsistentMappingName(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Table) {
  const COMMAND_LIBRARY_ENGINE *Engine = gCommandLibrary.Engine;
  // Null also stands for "no engine", so callers need to check the name before using it.
  return Engine != nullptr ? Engine->BuildConsistentName(DevicePath, Table) : nullptr;
}

VOID FreeMappingNameTable(EFI_DEVICE_PATH_PROTOCOL **Table) {
  const COMMAND_LIBRARY_ENGINE *Engine = gCommandLibrary.Engine;
  // The table goes back to the engine that built it, so the engine must not be exchanged while a
  // table is in use.
  if (Engine != nullptr && Table != nullptr) Engine->FreeConsistentTable(Table);
}
