// The command registry and the built-in command table.
#include "shell/core/CommandRegistry.h"

#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/commands/level1/Level1Commands.h"
#include "shell/commands/level2/Level2Commands.h"
#include "shell/commands/level3/Level3Commands.h"
#include "shell/debug/Debug1Commands.h"
#include "shell/core/ShellSession.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"

#include "Debug1Strings.h"
#include "Level1Strings.h"
#include "Level2Strings.h"
#include "Level3Strings.h"
#include "ShellStrings.h"
#include "UnbuiltBcfgStrings.h"
#include "UnbuiltDriver1Strings.h"
#include "UnbuiltNetwork1Strings.h"

COMMAND_LIBRARY_STATE gCommandLibrary;

namespace {

const CHAR16 *ShellCommandsManFile() { return u"ShellCommands"; }
const CHAR16 *Driver1CommandsManFile() { return u"Driver1Commands"; }
const CHAR16 *Debug1CommandsManFile() { return u"Debug1Commands"; }

// Handles of the packages this registry published; withdrawn at the end of the shell.
EFI_HII_HANDLE gDriver1HiiHandle;
EFI_HII_HANDLE gBcfgHiiHandle;
EFI_HII_HANDLE gNetwork1HiiHandle;

struct COMMAND_SET {
  EFI_GUID PackageListGuid;
  const UINT8 *Package;
  EFI_HII_HANDLE *HiiHandle;
  const CHAR16 *Profile;
  MAN_FILE_NAME_FN ManFileNameFn;
};

enum SET_INDEX : UINT8 { SetLevel2, SetLevel1, SetLevel3, SetDriver1, SetDebug1, SetBcfg, SetNetwork1, SetCount };

struct COMMAND_ROW {
  const CHAR16 *Name;
  SET_INDEX Set;
  BOOLEAN AffectsLastError;
  COMMAND_HANDLER Handler;  // null: not in this build
};

struct ALIAS_ROW {
  SET_INDEX Set;
  const CHAR16 *AfterCommand;  // the aliases are added once this command is registered
  const CHAR16 *Alias;
  const CHAR16 *Command;
};

const COMMAND_SET kSets[SetCount] = {
    {{0xF95A7CCC, 0x4C55, 0x4426, {0xA7, 0xB4, 0xDC, 0x89, 0x61, 0x95, 0x0B, 0xAE}},
     Level2Strings,
     &gShellLevel2HiiHandle,
     nullptr,
     ShellCommandsManFile},
    {{0xDEC5DAA4, 0x6781, 0x4820, {0x9C, 0x63, 0xA7, 0xB0, 0xE4, 0xF1, 0xDB, 0x31}},
     Level1Strings,
     &gShellLevel1HiiHandle,
     nullptr,
     ShellCommandsManFile},
    {{0x4344558D, 0x4EF9, 0x4725, {0xB1, 0xE4, 0x33, 0x76, 0xE8, 0xD6, 0x97, 0x4F}},
     Level3Strings,
     &gShellLevel3HiiHandle,
     nullptr,
     ShellCommandsManFile},
    {{0x0AF0B742, 0x63EC, 0x45BD, {0x8D, 0xB6, 0x71, 0xAD, 0x7F, 0x2F, 0xE8, 0xE8}},
     UnbuiltDriver1Strings,
     &gDriver1HiiHandle,
     u"Driver1",
     Driver1CommandsManFile},
    {{0x25F200AA, 0xD3CB, 0x470A, {0xBF, 0x51, 0xE7, 0xD1, 0x62, 0xD2, 0x2E, 0x6F}},
     Debug1Strings,
     &gShellDebug1HiiHandle,
     u"Debug1",
     Debug1CommandsManFile},
    {{0x5F5F605D, 0x1583, 0x4A2D, {0xA6, 0xB2, 0xEB, 0x12, 0xDA, 0xB4, 0xA2, 0xB6}},
     UnbuiltBcfgStrings,
     &gBcfgHiiHandle,
     u"Debug1",
     ShellCommandsManFile},
    {{0xF3D301BB, 0xF4A5, 0x45A8, {0xB0, 0xB7, 0xFA, 0x99, 0x9C, 0x62, 0x37, 0xAE}},
     UnbuiltNetwork1Strings,
     &gNetwork1HiiHandle,
     u"network1",
     ShellCommandsManFile},
};

// Registration order within each set, as the sets are registered.
const COMMAND_ROW kCommands[] = {
    {u"attrib", SetLevel2, TRUE, RunAttribCommand},
    {u"cd", SetLevel2, TRUE, RunCdCommand},
    {u"cp", SetLevel2, TRUE, RunCpCommand},
    {u"load", SetLevel2, TRUE, RunLoadCommand},
    {u"map", SetLevel2, TRUE, RunMapCommand},
    {u"mkdir", SetLevel2, TRUE, RunMkdirCommand},
    {u"mv", SetLevel2, TRUE, RunMvCommand},
    {u"parse", SetLevel2, TRUE, RunParseCommand},
    {u"reset", SetLevel2, TRUE, RunResetCommand},
    {u"set", SetLevel2, FALSE, RunSetCommand},
    {u"ls", SetLevel2, TRUE, RunLsCommand},
    {u"rm", SetLevel2, TRUE, RunRmCommand},
    {u"vol", SetLevel2, TRUE, RunVolCommand},
    {u"date", SetLevel2, TRUE, RunDateCommand},
    {u"time", SetLevel2, TRUE, RunTimeCommand},
    {u"timezone", SetLevel2, TRUE, RunTimeZoneCommand},
    {u"stall", SetLevel1, FALSE, RunStallCommand},
    {u"for", SetLevel1, FALSE, RunForCommand},
    {u"goto", SetLevel1, FALSE, RunGotoCommand},
    {u"if", SetLevel1, FALSE, RunIfCommand},
    {u"shift", SetLevel1, FALSE, RunShiftCommand},
    {u"exit", SetLevel1, TRUE, RunExitCommand},
    {u"else", SetLevel1, FALSE, RunElseCommand},
    {u"endif", SetLevel1, FALSE, RunEndIfCommand},
    {u"endfor", SetLevel1, FALSE, RunEndForCommand},
    {u"type", SetLevel3, TRUE, RunTypeCommand},
    {u"touch", SetLevel3, TRUE, RunTouchCommand},
    {u"ver", SetLevel3, TRUE, RunVerCommand},
    {u"alias", SetLevel3, TRUE, RunAliasCommand},
    {u"cls", SetLevel3, TRUE, RunClsCommand},
    {u"echo", SetLevel3, FALSE, RunEchoCommand},
    {u"pause", SetLevel3, TRUE, RunPauseCommand},
    {u"getmtc", SetLevel3, TRUE, RunGetMtcCommand},
    {u"help", SetLevel3, TRUE, RunHelpCommand},
    {u"connect", SetDriver1, TRUE, nullptr},
    {u"devices", SetDriver1, TRUE, nullptr},
    {u"openinfo", SetDriver1, TRUE, nullptr},
    {u"disconnect", SetDriver1, TRUE, nullptr},
    {u"reconnect", SetDriver1, TRUE, nullptr},
    {u"unload", SetDriver1, TRUE, nullptr},
    {u"drvdiag", SetDriver1, TRUE, nullptr},
    {u"dh", SetDriver1, TRUE, nullptr},
    {u"drivers", SetDriver1, TRUE, nullptr},
    {u"devtree", SetDriver1, TRUE, nullptr},
    {u"drvcfg", SetDriver1, TRUE, nullptr},
    {u"setsize", SetDebug1, TRUE, nullptr},
    {u"comp", SetDebug1, TRUE, nullptr},
    {u"mode", SetDebug1, TRUE, nullptr},
    {u"memmap", SetDebug1, TRUE, nullptr},
    {u"eficompress", SetDebug1, TRUE, RunEfiCompressCommand},
    {u"efidecompress", SetDebug1, TRUE, RunEfiDecompressCommand},
    {u"dmem", SetDebug1, TRUE, nullptr},
    {u"loadpcirom", SetDebug1, TRUE, nullptr},
    {u"mm", SetDebug1, TRUE, nullptr},
    {u"setvar", SetDebug1, TRUE, nullptr},
    {u"sermode", SetDebug1, TRUE, nullptr},
    {u"pci", SetDebug1, TRUE, nullptr},
    {u"smbiosview", SetDebug1, TRUE, nullptr},
    {u"dmpstore", SetDebug1, TRUE, RunDmpStoreCommand},
    {u"dblk", SetDebug1, TRUE, nullptr},
    {u"edit", SetDebug1, TRUE, nullptr},
    {u"hexedit", SetDebug1, TRUE, nullptr},
    {u"bcfg", SetBcfg, FALSE, nullptr},
    {u"ping", SetNetwork1, TRUE, nullptr},
    {u"ifconfig", SetNetwork1, TRUE, nullptr},
};
static_assert(ARRAY_SIZE(kCommands) == 65);

const ALIAS_ROW kAliases[] = {
    {SetLevel2, u"vol", u"del", u"rm"},     {SetLevel2, u"vol", u"dir", u"ls"},
    {SetLevel2, u"vol", u"copy", u"cp"},    {SetLevel2, u"vol", u"md", u"mkdir"},
    {SetLevel2, u"vol", u"cd..", u"cd .."}, {SetLevel2, u"vol", u"cd\\", u"cd \\"},
    {SetLevel2, u"vol", u"ren", u"mv"},     {SetLevel2, u"vol", u"move", u"mv"},
    {SetLevel2, u"vol", u"mount", u"map"},  {SetLevel3, nullptr, u"cat", u"type"},
    {SetDebug1, nullptr, u"mem", u"dmem"},
};

// Help pages of the commands built here, in their sets' packages; a command not listed has none yet.
struct HELP_PAGE_ROW {
  const CHAR16 *Name;
  EFI_STRING_ID StringId;
};

const HELP_PAGE_ROW kHelpPages[] = {
    {u"stall", STR_GET_HELP_STALL},
    {u"for", STR_GET_HELP_FOR},
    {u"goto", STR_GET_HELP_GOTO},
    {u"if", STR_GET_HELP_IF},
    {u"shift", STR_GET_HELP_SHIFT},
    {u"exit", STR_GET_HELP_EXIT},
    {u"else", STR_GET_HELP_ELSE},
    {u"endif", STR_GET_HELP_ENDIF},
    {u"endfor", STR_GET_HELP_ENDFOR},
    {u"attrib", STR_GET_HELP_ATTRIB},
    {u"cd", STR_GET_HELP_CD},
    {u"cp", STR_GET_HELP_CP},
    {u"map", STR_GET_HELP_MAP},
    {u"mkdir", STR_GET_HELP_MKDIR},
    {u"mv", STR_GET_HELP_MV},
    {u"set", STR_GET_HELP_SET},
    {u"ls", STR_GET_HELP_LS},
    {u"rm", STR_GET_HELP_RM},
    {u"vol", STR_GET_HELP_VOL},
    {u"date", STR_GET_HELP_DATE},
    {u"time", STR_GET_HELP_TIME},
    {u"timezone", STR_GET_HELP_TIMEZONE},
    {u"load", STR_GET_HELP_LOAD},
    {u"parse", STR_GET_HELP_PARSE},
    {u"reset", STR_GET_HELP_RESET},
    {u"type", STR_GET_HELP_TYPE},
    {u"eficompress", STR_GET_HELP_EFICOMPRESS},
    {u"efidecompress", STR_GET_HELP_EFIDECOMPRESS},
    {u"dmpstore", STR_GET_HELP_DMPSTORE},
    {u"touch", STR_GET_HELP_TOUCH},
    {u"ver", STR_GET_HELP_VER},
    {u"alias", STR_GET_HELP_ALIAS},
    {u"cls", STR_GET_HELP_CLS},
    {u"echo", STR_GET_HELP_ECHO},
    {u"pause", STR_GET_HELP_PAUSE},
    {u"getmtc", STR_GET_HELP_GETMTC},
    {u"help", STR_GET_HELP_HELP},
};

EFI_STRING_ID HelpPageOf(const CHAR16 *Name) {
  for (const HELP_PAGE_ROW &Row : kHelpPages) {
    if (WideCompare(Row.Name, Name) == 0) return Row.StringId;
  }
  return 0;
}

CHAR16 *CopyName(const CHAR16 *Text) {
  UINTN Size = WideByteSize(Text);
  return static_cast<CHAR16 *>(PoolAllocCopy(Size, Text));
}

// Inserts Entry in front of the first entry whose key is larger (the list stays sorted).
template <typename RECORD>
void InsertSorted(LIST_LINK *Head, RECORD *Entry, CHAR16 *RECORD::*Key) {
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
  if (Profile == nullptr || *Profile == 0 || ProfileListed(Profile)) return EFI_SUCCESS;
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
  PoolRelease(gCommandLibrary.Profiles);
  gCommandLibrary.Profiles = List;
  gCommandLibrary.ProfilesSize = NewSize;
  return EFI_SUCCESS;
}

void AddAliasesAfter(SET_INDEX Set, const CHAR16 *Command) {
  for (const ALIAS_ROW &Row : kAliases) {
    if (Row.Set != Set) continue;
    bool Due = Command == nullptr ? Row.AfterCommand == nullptr
                                  : Row.AfterCommand != nullptr && WideCompare(Row.AfterCommand, Command) == 0;
    if (Due) AddBuiltinAlias(Row.Command, Row.Alias);
  }
}

bool PublishSet(SET_INDEX Set, EFI_HANDLE ImageHandle) {
  const COMMAND_SET &Info = kSets[Set];
  *Info.HiiHandle = HiiPublishPackages(&Info.PackageListGuid, ImageHandle, Info.Package, nullptr);
  return *Info.HiiHandle != nullptr;
}

void RegisterSet(SET_INDEX Set, const CHAR16 *Profile) {
  const COMMAND_SET &Info = kSets[Set];
  for (const COMMAND_ROW &Row : kCommands) {
    if (Row.Set != Set) continue;
    COMMAND_HANDLER Handler = Row.Handler != nullptr ? Row.Handler : RunUnbuiltCommand;
    AddBuiltinCommand(Row.Name, Handler, Info.ManFileNameFn, Profile, Row.AffectsLastError, *Info.HiiHandle,
                      HelpPageOf(Row.Name));
    AddAliasesAfter(Set, Row.Name);
  }
  AddAliasesAfter(Set, nullptr);
}

}  // namespace

VOID InitCommandLibrary() {
  MemoryZero(&gCommandLibrary, sizeof(gCommandLibrary));
  ListInit(&gCommandLibrary.Commands);
  ListInit(&gCommandLibrary.Aliases);
  ListInit(&gCommandLibrary.Scripts);
  ListInit(&gCommandLibrary.Maps);
  gCommandLibrary.EchoOn = TRUE;
}

VOID FreeCommandLibrary() {
  LIST_LINK *Head = &gCommandLibrary.Commands;
  while (Head->Next != nullptr && !ListIsEmpty(Head)) {
    auto *Command = reinterpret_cast<BUILTIN_COMMAND *>(ListFirst(Head));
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
  const LIST_LINK *Head = &gCommandLibrary.Commands;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    auto *Command = reinterpret_cast<BUILTIN_COMMAND *>(Link);
    if (CommandStriColl(Command->Name, Name) == 0) return Command;
  }
  return nullptr;
}

BOOLEAN IsKnownCommand(const CHAR16 *Name) {
  if (Name == nullptr) return FALSE;
  return FindBuiltinCommand(Name) != nullptr || LookupDynamicCommand(Name) != nullptr;
}

EFI_STATUS AddBuiltinCommand(const CHAR16 *Name, COMMAND_HANDLER Handler, MAN_FILE_NAME_FN ManFileNameFn,
                             const CHAR16 *Profile, BOOLEAN AffectsLastError, EFI_HII_HANDLE HiiHandle,
                             UINT16 HelpStringId) {
  if (Name == nullptr || Handler == nullptr) return EFI_INVALID_PARAMETER;
  if (IsKnownCommand(Name)) return EFI_ALREADY_STARTED;
  auto *Command = static_cast<BUILTIN_COMMAND *>(PoolAllocZeroed(sizeof(BUILTIN_COMMAND)));
  if (Command == nullptr) return EFI_OUT_OF_RESOURCES;
  Command->Name = CopyName(Name);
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
  return EFI_SUCCESS;
}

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

CHAR16 *NextDefaultMapName(BOOLEAN IsBlockDevice) {
  auto *Name = static_cast<CHAR16 *>(PoolAllocZeroed(100));
  if (Name == nullptr) return nullptr;
  if (IsBlockDevice) {
    FormatWideToBuffer(Name, 100, u"BLK%d:", static_cast<UINT32>(gCommandLibrary.BlkCounter++));
  } else {
    FormatWideToBuffer(Name, 100, u"FS%d:", static_cast<UINT32>(gCommandLibrary.FsCounter++));
  }
  return Name;
}

VOID RegisterBuiltinCommands(EFI_HANDLE ImageHandle) {
  for (UINT8 Set = 0; Set < SetCount; Set++) {
    auto Index = static_cast<SET_INDEX>(Set);
    if (Index == SetBcfg) {
      // bcfg belongs to Debug1, or to Install1 where Debug1 could not take it.
      if (PublishSet(Index, ImageHandle)) {
        RegisterSet(Index, kSets[Index].Profile);
      } else if (PublishSet(Index, ImageHandle)) {
        RegisterSet(Index, u"Install1");
      }
      continue;
    }
    if (PublishSet(Index, ImageHandle)) RegisterSet(Index, kSets[Index].Profile);
  }
}

VOID WithdrawCommandSetPackages() {
  for (const COMMAND_SET &Info : kSets) {
    if (*Info.HiiHandle != nullptr) HiiWithdrawPackages(*Info.HiiHandle);
    *Info.HiiHandle = nullptr;
  }
}

COMMAND_STATUS RunUnbuiltCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RebindShellClient();
  const CHAR16 *Name = u"?";
  if (gClientParameters != nullptr && gClientParameters->Argc > 0) Name = gClientParameters->Argv[0];
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_UNBUILT, gShellSession.HiiHandle, Name);
  return SHELL_UNSUPPORTED;
}

BOOLEAN IsUnbuiltCommand(const BUILTIN_COMMAND *Command) {
  return Command != nullptr && Command->Handler == RunUnbuiltCommand;
}
