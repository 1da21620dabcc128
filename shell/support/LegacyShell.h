// The older shell's interfaces, used by the client library only when no EFI_SHELL_PROTOCOL exists:
// the per-image shell interface (arguments and standard streams) and the shell environment. Only the
// leading members of the environment that the client library calls are spelled out; the record is
// never allocated here, only read through the pointer the older shell installed.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleFileSystem.h"

#define LEGACY_SHELL_ENVIRONMENT_GUID                                              \
  {                                                                                \
    0x47C7B221, 0xC42A, 0x11D2, { 0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }
#define LEGACY_SHELL_INTERFACE_GUID                                                \
  {                                                                                \
    0x47C7B223, 0xC42A, 0x11D2, { 0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }
// The environment's SGuid member carries this value in the version the client library accepts.
#define LEGACY_SHELL_ENVIRONMENT_SIGNATURE                                         \
  {                                                                                \
    0xD2C18636, 0x40E5, 0x4EB5, { 0xA3, 0x1B, 0x36, 0x69, 0x5F, 0xD4, 0x2C, 0x87 } \
  }

struct LEGACY_SHELL_ENVIRONMENT {
  VOID *Execute;
  VOID *AddCmd;
  VOID *AddProt;
  VOID *GetProt;
  CHAR16 *(*CurDir)(const CHAR16 *DeviceName);
  VOID *FileMetaArg;
  VOID *FreeFileList;
  VOID *NewShell;
  BOOLEAN (*BatchIsActive)();
  VOID *FreeResources;
  EFI_GUID SGuid;
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  VOID (*EnablePageBreak)(INT32 StartRow, BOOLEAN AutoWrap);
  VOID (*DisablePageBreak)();
  BOOLEAN (*GetPageBreak)();
  VOID *SetKeyFilter;
  VOID *GetKeyFilter;
  BOOLEAN (*GetExecutionBreak)();
  // Further members follow in the installed record; the client library does not use them.
};

struct LEGACY_SHELL_INTERFACE {
  EFI_HANDLE ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL *Info;
  CHAR16 **Argv;
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  EFI_FILE_PROTOCOL *StdIn;
  EFI_FILE_PROTOCOL *StdOut;
  EFI_FILE_PROTOCOL *StdErr;
  VOID *ArgInfo;
  BOOLEAN EchoOn;
};

inline constexpr EFI_GUID gLegacyShellEnvironmentGuid = LEGACY_SHELL_ENVIRONMENT_GUID;
inline constexpr EFI_GUID gLegacyShellInterfaceGuid = LEGACY_SHELL_INTERFACE_GUID;
inline constexpr EFI_GUID gLegacyShellEnvironmentSignature = LEGACY_SHELL_ENVIRONMENT_SIGNATURE;
