// help: the command list with a line per command, or sections of one command's help page.
#include "Level3Internal.h"

#include "library/memory/Scoped.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

using namespace level3;

// Prints the command list or chosen sections of help pages, and supplies the sorted name list and
// help printer declared in Level3Commands.h. RunHelpCommand turns its flags into a topic and a
// section list, gathers built-in and dynamic command names through InsertSortedName, then walks
// them in order. A name that matches the topic, or the topic's alias target, goes to
// PrintCommandSummary; when that fails, dynamic commands of the same name are tried. A topic that
// matches no name is handed to the shell's help lookup as it stands.
const ARG_OPTION kHelpOptions[] = {{u"-usage", ArgKindFlag},
                                   {u"-section", ArgKindRestOfLine},
                                   {u"-verbose", ArgKindFlag},
                                   {u"-v", ArgKindFlag},
                                   {nullptr, ArgKindEnd}};

CHAR16 FoldLatin(CHAR16 Char) { return (Char >= u'a' && Char <= u'z') ? static_cast<CHAR16>(Char - 32) : Char; }

// '*' and '?' without case, for when no collation instance could be bound.
bool FallbackMatch(const CHAR16 *String, const CHAR16 *Pattern) {
  // Both pointers advance together until a star or an end. "ls" against "*s" first tries "ls" with
  // "s", which fails, then "s" with "s", which matches.
  for (;; ++String, ++Pattern) {
    if (*Pattern == u'*') {
      while (*Pattern == u'*') ++Pattern;
      if (*Pattern == 0) return true;
      // The rest of the pattern begins with a character that needs a partner, so the empty end of
      // String need not be tried.
      for (; *String != 0; ++String) {
        if (FallbackMatch(String, Pattern)) return true;
      }
      return false;
    }
    // True only when both end together; a '?' does not match the end of String.
    if (*Pattern == 0 || *String == 0) return *Pattern == *String;
    if (*Pattern != u'?' && FoldLatin(*Pattern) != FoldLatin(*String)) return false;
  }
}

bool NameMatches(const CHAR16 *Name, const CHAR16 *Pattern) {
  if (Name == nullptr || Pattern == nullptr) return false;
  EFI_UNICODE_COLLATION_PROTOCOL *Collation = CommandCollation();
  if (Collation != nullptr) {
    return Collation->MetaiMatch(Collation, const_cast<CHAR16 *>(Name), const_cast<CHAR16 *>(Pattern));
  }
  return FallbackMatch(Name, Pattern);
}

// Every installed dynamic command (pool array, caller frees; null when there is none).
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL **GetDynamicCommands(UINTN *Count) {
  *Count = 0;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiShellDynamicCommandProtocolGuid, nullptr, &HandleCount, &Handles))) {
    return nullptr;
  }
  auto *Commands = static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL **>(
      PoolAllocZeroed((HandleCount + 1) * sizeof(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *)));
  // A failed allocation skips the loop but still reaches the release of Handles.
  for (UINTN Index = 0; Commands != nullptr && Index < HandleCount; ++Index) {
    VOID *Interface = nullptr;
    // Commands without a name are skipped, so callers may use CommandName unchecked, and *Count
    // can be below HandleCount.
    if (!EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiShellDynamicCommandProtocolGuid, &Interface)) &&
        Interface != nullptr && static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(Interface)->CommandName != nullptr) {
      Commands[(*Count)++] = static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(Interface);
    }
  }
  PoolRelease(Handles);
  return Commands;
}

// The topic's alias target when the topic is an alias, else null (owned by the shell).
const CHAR16 *AliasTarget(const CHAR16 *Topic) {
  if (gClientShell == nullptr || gClientShell->GetAlias == nullptr) return nullptr;
  BOOLEAN Volatile = FALSE;
  return gClientShell->GetAlias(Topic, &Volatile);
}

// For "help cat" with cat an alias of type, the name type matches through Alias.
bool TopicMatches(const CHAR16 *Name, const CHAR16 *Topic, const CHAR16 *Alias) {
  return NameMatches(Name, Topic) || (Alias != nullptr && NameMatches(Name, Alias));
}

VOID SayHelpFailure(EFI_STATUS Status, const CHAR16 *Name) {
  Say(Status == EFI_DEVICE_ERROR ? STR_L3_BAD_HELP : STR_L3_NO_HELP, Name);
}

}  // namespace

EFI_STATUS InsertSortedName(CHAR16 **Buffer, UINTN *BufferSize, const CHAR16 *Name) {
  if (Buffer == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Name == nullptr || *Name == 0) return EFI_SUCCESS;
  UINTN NameSize = WideByteSize(Name);
  // A null buffer counts as empty whatever *BufferSize holds.
  UINTN OldSize = *Buffer == nullptr ? 0 : *BufferSize;
  auto *Grown = static_cast<CHAR16 *>(PoolResize(OldSize, OldSize + NameSize, *Buffer));
  if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
  *Buffer = Grown;
  *BufferSize = OldSize + NameSize;

  UINTN OldCount = OldSize / sizeof(CHAR16);
  // Place counts characters, not bytes. Putting "help" into a list of "cls" and "ver" steps from 0
  // to 4 and stops at "ver"; equal names go after those already there.
  UINTN Place = 0;
  while (Place < OldCount && CommandStriColl(Grown + Place, Name) <= 0) Place += WideLength(Grown + Place) + 1;
  // The tail must move before the name is written over its old place. In that example 4 characters
  // go from 4 to 9, and the 10 bytes of "help" with its terminator fill the gap.
  MemoryCopy(Grown + Place + NameSize / sizeof(CHAR16), Grown + Place, (OldCount - Place) * sizeof(CHAR16));
  MemoryCopy(Grown + Place, Name, NameSize);
  return EFI_SUCCESS;
}

EFI_STATUS PrintCommandSummary(const CHAR16 *Command, const CHAR16 *Sections, BOOLEAN Verbose) {
  if (gClientShell == nullptr) return EFI_UNSUPPORTED;
  CHAR16 *Found = nullptr;
  EFI_STATUS Status = gClientShell->GetHelpText(Command, Sections, &Found);
  // Takes ownership before the status check, so the text is freed on every return.
  PoolPtr<CHAR16> Text(Found);
  if (EFI_ERROR(Status)) return Status;
  if (!Text) return EFI_NOT_FOUND;
  UINTN Length = WideLength(Text.Get());
  while (Length > 0 && (Text[Length - 1] == u'\n' || Text[Length - 1] == u'\r' || Text[Length - 1] == u' ')) {
    Text[--Length] = 0;
  }
  // A text of only line ends and blanks has shrunk to nothing and counts as no help.
  if (Length == 0) return EFI_NOT_FOUND;
  const CHAR16 *Shown = Text.Get();
  if (Verbose) {
    PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%H%-14s%N- %s\r\n", Command, Shown);
  } else {
    PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%N%s\r\n", Shown);
  }
  return EFI_SUCCESS;
}

COMMAND_STATUS RunHelpCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kHelpOptions, FALSE, u"help", gShellLevel3HiiHandle, STR_L3_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  // Topic and Section come from the package and are used to the end, so it is kept until the
  // command returns.
  auto FreePackage = OnScopeExit([&] { FreeArgPackage(Package); });
  bool Usage = HasArgFlag(Package, u"-usage");
  bool Verbose = HasArgFlag(Package, u"-verbose") || HasArgFlag(Package, u"-v");
  const CHAR16 *Section = GetArgValue(Package, u"-section");
  bool HasSection = HasArgFlag(Package, u"-section");
  // Only all three together conflict. With two of them the chain below decides: -section goes
  // before -usage, and -usage before -verbose.
  if (Usage && HasSection && Verbose) return Fail(SHELL_INVALID_PARAMETER, STR_L3_PARAM_CONFLICT, u"help");
  if (GetPositionalArg(Package, 2) != nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_MANY_ARGS, u"help");

  const CHAR16 *Topic = GetPositionalArg(Package, 1);
  const CHAR16 *Sections = u"NAME";
  BOOLEAN Brief = FALSE;
  if (Topic == nullptr && HasArgFlag(Package, u"-?")) Topic = u"help";
  if (Topic == nullptr) {
    Topic = u"*";
    Brief = TRUE;
  } else if (HasSection) {
    Sections = Section != nullptr ? Section : u"";
  } else if (Usage) {
    Sections = u"NAME,SYNOPSIS";
  } else if (Verbose) {
    Sections = nullptr;
  } else {
    Sections = u"NAME,SYNOPSIS,OPTIONS,DESCRIPTION,EXAMPLES";
  }

  if (CommandStriColl(Topic, u"special") == 0) {
    Say(STR_L3_HELP_SPECIAL_HEADER);
    PoolPtr<CHAR16> Table(HiiFetchString(gShellLevel3HiiHandle, STR_L3_HELP_SPECIAL_TABLE, nullptr));
    if (Table) PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%s", static_cast<const CHAR16 *>(Table.Get()));
    return 0;
  }

  // The names of every built-in and dynamic command, in collation order.
  CHAR16 *NameList = nullptr;
  // Captures NameList by reference, so it frees the buffer as last resized, not the null it starts
  // with.
  auto FreeNames = OnScopeExit([&] { PoolRelease(NameList); });
  UINTN NamesSize = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (const BUILTIN_COMMAND *Command = FirstBuiltinCommand(); !EFI_ERROR(Status) && Command != nullptr;
       Command = NextBuiltinCommand(Command)) {
    Status = InsertSortedName(&NameList, &NamesSize, Command->Name);
  }
  UINTN DynamicCount = 0;
  PoolPtr<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *> Dynamic(GetDynamicCommands(&DynamicCount));
  for (UINTN Index = 0; !EFI_ERROR(Status) && Index < DynamicCount; ++Index) {
    Status = InsertSortedName(&NameList, &NamesSize, Dynamic[Index]->CommandName);
  }
  if (EFI_ERROR(Status)) return SHELL_OUT_OF_RESOURCES;
  const CHAR16 *Names = NameList;

  const CHAR16 *Alias = AliasTarget(Topic);
  bool Matched = false;
  bool Printed = false;
  UINTN Count = NamesSize / sizeof(CHAR16);
  // Count is in characters, and each step passes a name and its terminator.
  for (UINTN Place = 0; Place < Count && !IsBreakRequested(); Place += WideLength(Names + Place) + 1) {
    const CHAR16 *Name = Names + Place;
    if (!TopicMatches(Name, Topic, Alias)) continue;
    Matched = true;
    Status = PrintCommandSummary(Name, Sections, Brief);
    if (!EFI_ERROR(Status)) {
      Printed = true;
      continue;
    }
    // Another image may supply a command of this name with its own help.
    bool Found = false;
    for (UINTN Index = 0; Index < DynamicCount && !IsBreakRequested(); ++Index) {
      if (!NameMatches(Dynamic[Index]->CommandName, Name)) continue;
      Status = PrintCommandSummary(Dynamic[Index]->CommandName, Sections, Brief);
      if (EFI_ERROR(Status)) {
        SayHelpFailure(Status, Dynamic[Index]->CommandName);
      } else {
        Found = true;
      }
    }
    if (Found) {
      Printed = true;
    } else {
      // Status comes from the last dynamic command tried, or from the first attempt when none
      // matched.
      SayHelpFailure(Status, Name);
    }
  }

  if (!Matched) {
    // An application with a help file of its own.
    Status = PrintCommandSummary(Topic, Sections, FALSE);
    if (EFI_ERROR(Status)) {
      SayHelpFailure(Status, Topic);
      Result = SHELL_NOT_FOUND;
    } else {
      Printed = true;
    }
  } else if (!Printed) {
    // Names matched but none had help to print; one printed page is enough for success.
    Result = SHELL_NOT_FOUND;
  }
  // Holds both for plain "help" and for an explicit "help *".
  if (WideCompare(Topic, u"*") == 0) Say(STR_L3_HELP_USAGE);
  return Result;
}
