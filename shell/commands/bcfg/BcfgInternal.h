// Shared by the files of bcfg: the parsed request and the helpers the actions have in common.
#pragma once
#include "BcfgCommands.h"
#include "BcfgStrings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/MessagePrinter.h"

enum BCFG_TARGET : UINT32 { BcfgTargetBoot = 0, BcfgTargetDriver = 1, BcfgTargetUnset = 2 };

enum BCFG_ACTION : UINT32 {
  BcfgActionDump = 0,
  BcfgActionAdd = 1,
  BcfgActionAddp = 2,
  BcfgActionAddh = 3,
  BcfgActionRm = 4,
  BcfgActionMv = 5,
  BcfgActionOpt = 6,
  BcfgActionMod = 7,
  BcfgActionModf = 8,
  BcfgActionModp = 9,
  BcfgActionModh = 10,
  BcfgActionUnset = 11,
};

// The parsed command line. The texts are pool copies owned by the request; Order is the order variable as
// read (null when empty), its entry count travels beside it.
struct BCFG_REQUEST {
  UINT32 Target;  // BCFG_TARGET
  UINT32 Action;  // BCFG_ACTION
  UINT16 Position;
  UINT16 Position2;
  UINTN HandleIndex;
  CHAR16 *FileName;
  CHAR16 *Description;
  UINT16 *Order;
  CHAR16 *OptText;
};

inline constexpr const CHAR16 *kBcfgName = u"bcfg";

template <typename... Args>
VOID BcfgSay(EFI_STRING_ID Message, Args... Values) {
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, Message, gShellBcfgHiiHandle, Values...);
}

// Prints a message whose first argument is "bcfg" and returns Result.
template <typename... Args>
COMMAND_STATUS BcfgFail(COMMAND_STATUS Result, EFI_STRING_ID Message, Args... Values) {
  BcfgSay(Message, kBcfgName, Values...);
  return Result;
}

// "Boot" or "Driver" + four hex digits of Number, and the order variable of the target.
VOID BcfgOptionName(CHAR16 *Name, UINTN NameChars, UINT32 Target, UINT16 Number);
const CHAR16 *BcfgOrderName(UINT32 Target);

// The device path of a file for add/addp and modf/modp (a new pool path in *Path). Prints its own
// messages; the command status of a failure, else SHELL_SUCCESS.
COMMAND_STATUS BcfgPathOfFile(const CHAR16 *FileName, BOOLEAN FromPartition, EFI_DEVICE_PATH_PROTOCOL **Path);
// TRUE when the handle has managing drivers, a parent or child controllers.
BOOLEAN BcfgHandleHasRelations(EFI_HANDLE Handle);
// The image's device: the DeviceHandle's path with the image's FilePath appended (new pool path).
EFI_STATUS GetDriverImagePath(EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL **DevicePath);

COMMAND_STATUS ModifyLoadOption(const BCFG_REQUEST *Request, UINTN OrderCount);
COMMAND_STATUS BcfgSetOptionalData(const BCFG_REQUEST *Request, UINTN OrderCount);
