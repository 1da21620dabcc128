// The shell's single global state and its start-up options; the image entry point and the break keys.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"
#include "uefi/Protocol/Shell.h"
#include "uefi/Protocol/SimpleText.h"
#include "library/lists/Lists.h"

typedef UINT16 START_FLAG;
inline constexpr START_FLAG START_FLAG_STARTUP = 0x1;
inline constexpr START_FLAG START_FLAG_NO_STARTUP = 0x2;
inline constexpr START_FLAG START_FLAG_NO_CONSOLE_OUT = 0x4;
inline constexpr START_FLAG START_FLAG_NO_CONSOLE_IN = 0x8;
inline constexpr START_FLAG START_FLAG_NO_INTERRUPT = 0x10;
inline constexpr START_FLAG START_FLAG_NO_MAP = 0x20;
inline constexpr START_FLAG START_FLAG_NO_VERSION = 0x40;
inline constexpr START_FLAG START_FLAG_DELAY = 0x80;
inline constexpr START_FLAG START_FLAG_EXIT = 0x100;
inline constexpr START_FLAG START_FLAG_NO_NEST = 0x200;

struct START_OPTIONS {
  START_FLAG Flags;
  UINTN DelaySeconds;     // countdown before startup.nsh; 5 unless -delay or -nointerrupt
  CHAR16 *StartFile;      // pool, or null
  CHAR16 *StartFileArgs;  // pool, or null
};

// Line-editor state kept across lines.
struct COMMAND_HISTORY {
  LIST_LINK Lines;  // POOL_BUFFER_NODE, oldest first, at most 32
  BOOLEAN InsertOn;
};

struct DISPLACED_SHELL_NODE {
  LIST_LINK Link;
  EFI_SHELL_PROTOCOL *Interface;  // the record we replaced
  EFI_HANDLE Handle;              // where it was installed
};
static_assert(sizeof(DISPLACED_SHELL_NODE) == 32);

struct PIPE_STACK_NODE {
  LIST_LINK Link;
  SHELL_FILE_HANDLE PipeOut;
  SHELL_FILE_HANDLE PipeIn;
};
static_assert(sizeof(PIPE_STACK_NODE) == 32);

struct SCREEN_LOG;  // the console logger's record

struct SHELL_SESSION {
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters;
  EFI_SHELL_PROTOCOL *ShellRecord;  // set once the shell protocol is installed
  BOOLEAN PageBreakOn;
  BOOLEAN IsRoot;
  START_OPTIONS Start;
  LIST_LINK ReturnedBuffers;  // POOL_BUFFER_NODE, freed after each command line
  COMMAND_HISTORY History;
  EFI_HII_HANDLE HiiHandle;  // the shell's own string package
  UINTN ScreensKept;
  EFI_DEVICE_PATH_PROTOCOL *ImagePath;      // pool copy
  EFI_DEVICE_PATH_PROTOCOL *ImageFilePath;  // pool copy
  SCREEN_LOG *Logger;
  EFI_SHELL_PARAMETERS_PROTOCOL *ParentParameters;
  LIST_LINK DisplacedShells;  // DISPLACED_SHELL_NODE
  LIST_LINK PipeStack;        // PIPE_STACK_NODE, newest first
  EFI_HANDLE CtrlCNotify[4];
  EFI_HANDLE CtrlSNotify[4];
  BOOLEAN OutputHalted;
};

extern SHELL_SESSION gShellSession;

// Package-list GUID of the shell's own strings.
#define SHELL_STRINGS_PACKAGE_GUID                                                 \
  {                                                                                \
    0x7C04A583, 0x9E3E, 0x4F1C, { 0xAD, 0x65, 0xE0, 0x52, 0x68, 0xD0, 0xB4, 0xD1 } \
  }

// The whole shell: start-up, prompt loop, teardown. Returns the exit code of an exit request, else
// the status of the last step that ran.
EFI_STATUS ShellImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Key notification for Ctrl-C (signals ExecutionBreak) and Ctrl-S (halts output).
EFI_STATUS OnBreakKey(EFI_KEY_DATA *KeyData);

// Parks a pool buffer handed out by a shell-protocol member; it is freed after the current command
// line. Returns Buffer, or null (and frees Buffer) when the node cannot be made.
VOID *KeepReturnedBuffer(VOID *Buffer);
// Frees every parked buffer and puts SavedHead's list back as the parked list.
VOID RestoreReturnedBuffers(LIST_LINK *SavedHead);

// The parsed start-up options (used by the tests through the image only).
// Parses Argv into Start; prints the incorrect-argument message on a bad option.
EFI_STATUS ParseStartOptions(CHAR16 **Argv, UINTN Argc, START_OPTIONS *Start);

// Builds the shell's command-line text from its load options and the "ShellOpt" variable into *Line
// (pool, caller frees; null when neither exists). EFI_OUT_OF_RESOURCES when the text cannot be held.
EFI_STATUS BuildShellCommandLine(const VOID *LoadOptions, UINT32 LoadOptionsSize, CHAR16 **Line);

// True when the shell was started with -nonest.
BOOLEAN ShellNestingOff();
