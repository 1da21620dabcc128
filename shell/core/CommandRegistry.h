// The command registry of the shell: the sixty-five built-in commands with their command sets,
// profiles and help pages, the built-in aliases, and the command library's shared state (what the
// dispatcher, the script engine and the mapping code read and write).
//
// The registry is filled once at start-up (RegisterBuiltinCommands) and read-only afterwards.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"
#include "uefi/Protocol/UnicodeCollation.h"
#include "uefi/Protocol/DevicePath.h"
#include "library/lists/Lists.h"

// Result of a command handler: 0, or the low bits of the matching EFI_STATUS error code.
typedef UINT32 COMMAND_STATUS;

inline constexpr COMMAND_STATUS SHELL_SUCCESS = 0;
inline constexpr COMMAND_STATUS SHELL_INVALID_PARAMETER = 2;
inline constexpr COMMAND_STATUS SHELL_UNSUPPORTED = 3;
inline constexpr COMMAND_STATUS SHELL_DEVICE_ERROR = 7;
inline constexpr COMMAND_STATUS SHELL_OUT_OF_RESOURCES = 9;
inline constexpr COMMAND_STATUS SHELL_VOLUME_CORRUPTED = 10;
inline constexpr COMMAND_STATUS SHELL_VOLUME_FULL = 11;
inline constexpr COMMAND_STATUS SHELL_NOT_FOUND = 14;
inline constexpr COMMAND_STATUS SHELL_ACCESS_DENIED = 15;
inline constexpr COMMAND_STATUS SHELL_ABORTED = 21;
inline constexpr COMMAND_STATUS SHELL_SECURITY_VIOLATION = 26;
inline constexpr COMMAND_STATUS SHELL_NOT_EQUAL = 27;

// The dispatcher passes a null image handle and the system table; the handler reads its words from the
// shell-parameters record through the client library.
typedef COMMAND_STATUS (*COMMAND_HANDLER)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef const CHAR16 *(*MAN_FILE_NAME_FN)();

struct BUILTIN_COMMAND {
  LIST_LINK Link;
  CHAR16 *Name;  // pool copy
  MAN_FILE_NAME_FN ManFileNameFn;
  COMMAND_HANDLER Handler;
  BOOLEAN AffectsLastError;
  EFI_HII_HANDLE HiiHandle;  // package holding the help page
  UINT16 HelpStringId;       // 0 while the set has no page for it
};
static_assert(sizeof(BUILTIN_COMMAND) == 64);

struct BUILTIN_ALIAS {
  LIST_LINK Link;
  CHAR16 *Command;
  CHAR16 *Alias;
};
static_assert(sizeof(BUILTIN_ALIAS) == 32);

// Pending request to end the running script (ScriptOnly) or the shell.
struct EXIT_REQUEST {
  BOOLEAN Requested;
  BOOLEAN ScriptOnly;
  UINT64 ExitCode;
};

struct SCRIPT_STACK_ENTRY;  // the script engine's
struct MAP_ENTRY;           // the mapping code's

struct COMMAND_LIBRARY_STATE {
  LIST_LINK Commands;  // BUILTIN_COMMAND, sorted by Name (case-insensitive)
  LIST_LINK Aliases;   // BUILTIN_ALIAS, sorted by Alias
  CHAR16 *Profiles;    // ";Driver1;Debug1;network1;" style, null while no profile was registered
  UINTN ProfilesSize;  // bytes allocated for Profiles
  LIST_LINK Scripts;   // SCRIPT_STACK_ENTRY, newest first
  LIST_LINK Maps;      // MAP_ENTRY
  MAP_ENTRY *CurrentMap;
  CHAR16 **GuidNames;
  UINTN GuidNameCount;
  EFI_UNICODE_COLLATION2_PROTOCOL *Collation;
  BOOLEAN EchoOn;
  EXIT_REQUEST Exit;
  UINTN FsCounter;
  UINTN BlkCounter;
};

// The one instance per image; valid after InitCommandLibrary.
extern COMMAND_LIBRARY_STATE gCommandLibrary;

// Empty lists, EchoOn TRUE, no exit request, no profiles. Safe to call again after FreeCommandLibrary.
VOID InitCommandLibrary();
// Frees every command, alias and the profile list (the lists end empty).
VOID FreeCommandLibrary();

// EFI_ALREADY_STARTED when the name is already known (case-insensitive), EFI_OUT_OF_RESOURCES when
// the record cannot be made. Profile may be null or empty.
EFI_STATUS AddBuiltinCommand(const CHAR16 *Name, COMMAND_HANDLER Handler, MAN_FILE_NAME_FN ManFileNameFn,
                             const CHAR16 *Profile, BOOLEAN AffectsLastError, EFI_HII_HANDLE HiiHandle,
                             UINT16 HelpStringId);
EFI_STATUS AddBuiltinAlias(const CHAR16 *Command, const CHAR16 *Alias);
// TRUE for a registered command or the CommandName of an installed dynamic command (case-insensitive).
BOOLEAN IsKnownCommand(const CHAR16 *Name);
// The registered record whose Name matches (case-insensitive), or null.
BUILTIN_COMMAND *FindBuiltinCommand(const CHAR16 *Name);
// "FS%d:" / "BLK%d:" from the counters (value before the increment); pool, caller frees.
CHAR16 *NextDefaultMapName(BOOLEAN IsBlockDevice);

// Publishes the seven command sets' string packages under their GUIDs with ImageHandle and registers
// their commands and built-in aliases. A set whose package cannot be published registers nothing.
VOID RegisterBuiltinCommands(EFI_HANDLE ImageHandle);
// Withdraws the packages RegisterBuiltinCommands published.
VOID WithdrawCommandSetPackages();

// Handler of every command whose implementation is not in this build: prints a message naming the
// command and returns SHELL_UNSUPPORTED.
COMMAND_STATUS RunUnbuiltCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
BOOLEAN IsUnbuiltCommand(const BUILTIN_COMMAND *Command);
