// The shell's command library: the one interface between the shell engine and its command sets.
//
// It holds the registry of built-in commands and aliases, the profile list, the script stack and the
// mapping state commands may read, the exit request and the echo switch, the collation used for every
// case-insensitive name compare, and the opening every command shares (bind, parse, unknown flag,
// argument counts). Commands reach the shell only through this header, the shell protocol and the
// client library (shell/support).
//
// Adding a command set:
//   1. In the set's folder, write the handlers and one table:
//        const SHELL_COMMAND_ROW kRows[] = {{u"name", RunNameCommand, TRUE, STR_GET_HELP_NAME}, ...};
//        const SHELL_ALIAS_ROW kAliases[] = {{nullptr, u"alias", u"name"}};
//        extern const SHELL_COMMAND_SET gMySetCommandSet = {
//            PackageListGuid, MySetStrings, &gMySetHiiHandle, u"MySet", nullptr, ManFileFn,
//            kRows, ARRAY_SIZE(kRows), kAliases, ARRAY_SIZE(kAliases)};
//      and link the set's library to shell_command_library.
//   2. Add &gMySetCommandSet to kCommandSets in shell/core/CommandRegistry.cpp and the set's library to
//      SHELL_COMMAND_SETS in shell/CMakeLists.txt.
// A row with a null handler stays registered and answers that the command is not in this build.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/Hii.h"
#include "uefi/Protocol/Shell.h"
#include "uefi/Protocol/UnicodeCollation.h"
#include "library/lists/Lists.h"
#include "shell/support/ArgParser.h"

// ---- Command status ----
// Result of a command handler: 0, or the low bits of the matching EFI_STATUS error code.
typedef UINT32 COMMAND_STATUS;

inline constexpr COMMAND_STATUS SHELL_SUCCESS = 0;
inline constexpr COMMAND_STATUS SHELL_INVALID_PARAMETER = 2;
inline constexpr COMMAND_STATUS SHELL_UNSUPPORTED = 3;
inline constexpr COMMAND_STATUS SHELL_DEVICE_ERROR = 7;
inline constexpr COMMAND_STATUS SHELL_WRITE_PROTECTED = 8;
inline constexpr COMMAND_STATUS SHELL_OUT_OF_RESOURCES = 9;
inline constexpr COMMAND_STATUS SHELL_VOLUME_CORRUPTED = 10;
inline constexpr COMMAND_STATUS SHELL_VOLUME_FULL = 11;
inline constexpr COMMAND_STATUS SHELL_NOT_FOUND = 14;
inline constexpr COMMAND_STATUS SHELL_ACCESS_DENIED = 15;
inline constexpr COMMAND_STATUS SHELL_ABORTED = 21;
inline constexpr COMMAND_STATUS SHELL_SECURITY_VIOLATION = 26;
inline constexpr COMMAND_STATUS SHELL_NOT_EQUAL = 27;

// COMMAND_STATUS of an error status (its low bits).
inline COMMAND_STATUS CommandStatusOf(EFI_STATUS Status) { return static_cast<COMMAND_STATUS>(Status & 0xFFFFFFFF); }

// The dispatcher passes a null image handle and the system table; the handler reads its words from the
// shell-parameters record through the client library.
typedef COMMAND_STATUS (*COMMAND_HANDLER)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
typedef const CHAR16 *(*MAN_FILE_NAME_FN)();

// ---- Command sets ----
struct SHELL_COMMAND_ROW {
  const CHAR16 *Name;
  COMMAND_HANDLER Handler;  // null: not in this build
  BOOLEAN AffectsLastError;
  EFI_STRING_ID HelpStringId;  // in the set's package; 0 while the set has no page for it
};

struct SHELL_ALIAS_ROW {
  const CHAR16 *AfterCommand;  // added once this command of the set is registered; null: after the last
  const CHAR16 *Alias;
  const CHAR16 *Command;
};

struct SHELL_COMMAND_SET {
  EFI_GUID PackageListGuid;
  const UINT8 *Package;         // the set's string package (generated <Name>Strings.h)
  EFI_HII_HANDLE *HiiHandle;    // set when the package is published, before any handler runs
  const CHAR16 *Profile;        // null or empty for the sets every shell has
  const CHAR16 *SecondProfile;  // non-null: a second publication is tried under this profile when the
                                // first fails
  MAN_FILE_NAME_FN ManFileNameFn;
  const SHELL_COMMAND_ROW *Commands;  // in registration order
  UINTN CommandCount;
  const SHELL_ALIAS_ROW *Aliases;
  UINTN AliasCount;
};

// The man file of the sets whose pages are in "ShellCommands.man".
const CHAR16 *ShellCommandsManFile();

// Publishes each set's package under its GUID with ImageHandle and registers its commands and aliases,
// in list order. A set whose package cannot be published registers nothing. Rows without a handler get
// Unbuilt.
VOID RegisterCommandSets(EFI_HANDLE ImageHandle, const SHELL_COMMAND_SET *const *Sets, UINTN SetCount,
                         COMMAND_HANDLER Unbuilt);
// Withdraws the packages RegisterCommandSets published for these sets.
VOID WithdrawCommandSets(const SHELL_COMMAND_SET *const *Sets, UINTN SetCount);

// ---- Registry ----
struct BUILTIN_COMMAND {
  LIST_LINK Link;
  CHAR16 *Name;  // pool copy
  MAN_FILE_NAME_FN ManFileNameFn;
  COMMAND_HANDLER Handler;
  BOOLEAN AffectsLastError;
  EFI_HII_HANDLE HiiHandle;  // package holding the help page
  UINT16 HelpStringId;       // 0 while the set has no page for it
};

struct BUILTIN_ALIAS {
  LIST_LINK Link;
  CHAR16 *Command;
  CHAR16 *Alias;
};

// Pending request to end the running script (ScriptOnly) or the shell.
struct EXIT_REQUEST {
  BOOLEAN Requested;
  BOOLEAN ScriptOnly;
  UINT64 ExitCode;
};

struct SCRIPT_STACK_ENTRY;
struct MAP_ENTRY;  // the engine's (shell/core/Mappings.h)

// What the engine lends the commands for the mapping list (see SetCommandLibraryEngine).
struct COMMAND_LIBRARY_ENGINE {
  EFI_STATUS (*RebuildMappings)();
  EFI_STATUS (*BuildConsistentTable)(EFI_DEVICE_PATH_PROTOCOL ***TableOut);
  CHAR16 *(*BuildConsistentName)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Table);
  VOID (*FreeConsistentTable)(EFI_DEVICE_PATH_PROTOCOL **Table);
};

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
  BOOLEAN OutputHaltOff;  // a full-screen command runs that takes Ctrl-S itself
  EXIT_REQUEST Exit;
  UINTN FsCounter;
  UINTN BlkCounter;
  const COMMAND_LIBRARY_ENGINE *Engine;  // null until the engine lends it
};

// The one instance per image; valid after InitCommandLibrary. The engine reads and writes it; commands
// use the functions below.
extern COMMAND_LIBRARY_STATE gCommandLibrary;

// Empty lists, EchoOn TRUE, no exit request, no profiles, no engine. Safe to call again after
// FreeCommandLibrary.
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
// The registered commands in name order: the first, then the one after Command; null at the end.
const BUILTIN_COMMAND *FirstBuiltinCommand();
const BUILTIN_COMMAND *NextBuiltinCommand(const BUILTIN_COMMAND *Command);
// TRUE when Name is the command or the alias of a built-in alias (case-insensitive).
BOOLEAN IsBuiltinAliasName(const CHAR16 *Name);
// The first installed dynamic command whose CommandName matches (case-insensitive), or null.
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *LookupDynamicCommand(const CHAR16 *Name);

// ---- Collation ----
// Binds the collation instance whose languages best match PlatformLang. EFI_UNSUPPORTED without
// PlatformLang or without an instance whose languages match it.
EFI_STATUS BindCommandCollation();
// Binds only while nothing is bound: once bound, an instance stays for the image's life, so the per-command
// openings need not read PlatformLang again.
VOID EnsureCommandCollation();
// The bound instance, or null.
EFI_UNICODE_COLLATION2_PROTOCOL *CommandCollation();
// Case-insensitive compare of the command library (names, aliases, mappings): the bound collation
// instance, or a Latin case fold when none could be bound.
INTN CommandStriColl(const CHAR16 *First, const CHAR16 *Second);
// Wildcard match ignoring case ('*', '?', '[set]' with ranges): the collation's MetaiMatch, or a Latin
// fold when no instance is bound.
BOOLEAN MatchPattern(const CHAR16 *String, const CHAR16 *Pattern);

// ---- Exit request and echo ----
// Sets a request when none is pending, clears it when one is; stores ExitCode either way.
VOID ToggleExitRequest(BOOLEAN ScriptOnly, UINT64 ExitCode);
BOOLEAN ScriptEchoOn();
VOID SetScriptEcho(BOOLEAN On);
// A full-screen command that binds Ctrl-S (the editors' save) switches the shell's Ctrl-S output halt
// off while it runs, so that its drawing goes on and no key of the user's is taken to release it.
VOID SetOutputHaltEnabled(BOOLEAN Enabled);
BOOLEAN OutputHaltEnabled();

// ---- Script stack ----
// Ownership: a SCRIPT_RECORD and everything it points to (name, arguments, lines with their text and
// Data, loop variables) belong to the script stack and are freed when the record is popped.
struct SCRIPT_LINE {
  LIST_LINK Link;
  UINTN LineNumber;  // counting every line read, from 1
  CHAR16 *Text;      // the line as read (pool)
  VOID *Data;        // owned by the script-control command of this line (one pool block), else null
  BOOLEAN Reset;     // set when the engine reached the line by normal flow
};

struct SCRIPT_RECORD {
  CHAR16 *Name;   // the path as given (pool)
  CHAR16 **Argv;  // Argc pool strings; Argv[0] is the script's path
  UINTN Argc;
  LIST_LINK Lines;       // SCRIPT_LINE, in file order
  SCRIPT_LINE *Current;  // the line that runs now; script-control commands move it
  LIST_LINK LoopVars;    // SCRIPT_LOOP_VARIABLE, in order of creation
};

struct SCRIPT_STACK_ENTRY {
  LIST_LINK Link;
  SCRIPT_RECORD *Script;
};

struct SCRIPT_LOOP_VARIABLE {
  LIST_LINK Link;
  CHAR16 *Value;  // pool
  CHAR16 *Name;   // pool, percent sign included ("%a")
};

// With a record: pushes it (the stack takes it over) and returns it; null when the node cannot be
// made (then nothing is pushed and the caller still owns Script). With null: pops and frees the top
// record and returns the new top (null when none is left).
SCRIPT_RECORD *PushPopScript(SCRIPT_RECORD *Script);
// The running script (top of the stack), or null.
SCRIPT_RECORD *ActiveScript();
// Frees every record on the stack (shell exit).
VOID FreeAllScripts();
// Frees a record that is not on the stack, with its name, arguments, lines and loop variables.
VOID FreeScriptRecord(SCRIPT_RECORD *Script);

// Loop variables of Script; names compare exactly.
BOOLEAN IsLoopVariableSet(SCRIPT_RECORD *Script, const CHAR16 *Name);
// Copies Value into the variable Name (made at the tail when new). EFI_OUT_OF_RESOURCES.
EFI_STATUS SetLoopVariable(SCRIPT_RECORD *Script, const CHAR16 *Name, const CHAR16 *Value);
// Removes the first variable of that name; TRUE when one was removed.
BOOLEAN RemoveLoopVariable(SCRIPT_RECORD *Script, const CHAR16 *Name);

// ---- Mappings ----
// The engine lends its mapping operations once it runs (null: commands get EFI_UNSUPPORTED).
VOID SetCommandLibraryEngine(const COMMAND_LIBRARY_ENGINE *Engine);
// "FS%d:" / "BLK%d:" from the counters (value before the increment); pool, caller frees.
CHAR16 *NextDefaultMapName(BOOLEAN IsBlockDevice);
// Rebuilds every mapping (map -r). EFI_UNSUPPORTED without the engine.
EFI_STATUS RebuildMappings();
// The consistent-name table of every device; free with FreeMappingNameTable. EFI_UNSUPPORTED without
// the engine (*TableOut null).
EFI_STATUS BuildMappingNameTable(EFI_DEVICE_PATH_PROTOCOL ***TableOut);
// "HD0a1:" style name (pool, caller frees), or null when the device is not in Table.
CHAR16 *ConsistentMappingName(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Table);
VOID FreeMappingNameTable(EFI_DEVICE_PATH_PROTOCOL **Table);

// ---- The command opening ----
// TRUE when the command may go on; *Package (null when there were no words) is then the caller's to
// free with FreeArgPackage. FALSE with *Result set otherwise: an unknown option prints UnknownFlagId
// ("%H%s%N: Unknown flag - '%H%s%N'\r\n") with CommandName and the option and gives
// SHELL_INVALID_PARAMETER; any other parse failure gives 0 without output; no shell to bind to gives
// SHELL_NOT_FOUND.
BOOLEAN StartBuiltinCommand(const ARG_OPTION *Table, BOOLEAN AllowNumbers, const CHAR16 *CommandName,
                            EFI_HII_HANDLE HiiHandle, EFI_STRING_ID UnknownFlagId, ARG_PACKAGE **Package,
                            COMMAND_STATUS *Result);

// The whole opening of one command, argument counts included.
struct COMMAND_OPENING {
  const CHAR16 *Name;  // as the messages name the command
  const ARG_OPTION *Options;
  BOOLEAN AllowNumbers;         // "-5" is a positional word, not an option
  EFI_HII_HANDLE *HiiHandle;    // the set's package
  EFI_STRING_ID UnknownFlagId;  // "%s: Unknown flag - '%s'"
  UINTN MinWords;               // positional words counting the command's name; 0: no lower bound
  UINTN MaxWords;               // 0: no upper bound
  EFI_STRING_ID TooFewId;       // "%s: Too few arguments", with Name
  EFI_STRING_ID TooManyId;      // "%s: Too many arguments", with Name
};

// StartBuiltinCommand, then the counts (too many is checked first): a count outside the bounds prints
// its message, frees the package and gives SHELL_INVALID_PARAMETER.
BOOLEAN OpenCommand(const COMMAND_OPENING *Opening, ARG_PACKAGE **Package, COMMAND_STATUS *Result);
// OpenCommand, then Body on the parsed words; the package is freed afterwards.
COMMAND_STATUS RunOpenedCommand(const COMMAND_OPENING *Opening, COMMAND_STATUS (*Body)(ARG_PACKAGE *Package));
