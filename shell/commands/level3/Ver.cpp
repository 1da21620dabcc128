// ver: the shell's and the firmware's versions.
#include "Level3Internal.h"

#include "library/runtime/ImageGlobals.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

using namespace level3;

// Prints the shell version and, unless a terse flag is given, the supplier and firmware details.
// RunVerCommand parses the flags and checks the argument count, RunVer picks the message, and the
// parsed package is freed once either a message or an error has been printed.
const ARG_OPTION kVerOptions[] = {{u"-s", ArgKindFlag},
                                  {u"-terse", ArgKindFlag},
                                  {u"-t", ArgKindFlag},
                                  {u"-_pa", ArgKindFlag},
                                  {nullptr, ArgKindEnd}};

UINTN CursorRow() { return static_cast<UINTN>(gST->ConOut->Mode->CursorRow); }

COMMAND_STATUS RunVer(ARG_PACKAGE *Package) {
  BOOLEAN Terse = HasArgFlag(Package, u"-terse") || HasArgFlag(Package, u"-t");
  UINT32 Major = gClientShell->MajorVersion;
  UINT32 Minor = gClientShell->MinorVersion;
  // Without -s the terse flags drop the supplier and firmware lines; with -s they are refused,
  // since that form is a single line already.
  if (!HasArgFlag(Package, u"-s")) {
    PrintHiiMarkedAt(0, CursorRow(), nullptr, STR_L3_VERSION_LINE, gShellLevel3HiiHandle, u"Interactive", Major, Minor);
    if (!Terse) {
      Say(STR_L3_SUPPLIER_LINE, u"Vandrel");
      UINT32 Revision = gST->Hdr.Revision;
      // The revision keeps its major part in the upper 16 bits and its minor part in the lower 16:
      // 0x00020046 gives 2 and 70.
      Say(STR_L3_FIRMWARE_LINE, Revision >> 16, Revision & 0xFFFF, static_cast<const CHAR16 *>(gST->FirmwareVendor),
          gST->FirmwareRevision);
    }
    return 0;
  }
  if (Terse) return Fail(SHELL_INVALID_PARAMETER, STR_L3_FLAG_CONFLICT, u"ver", u"-t or -terse", u"-s");
  PrintHiiMarkedAt(0, CursorRow(), nullptr, STR_L3_VERSION_SHORT, gShellLevel3HiiHandle, Major, Minor);
  return 0;
}

}  // namespace

COMMAND_STATUS RunVerCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kVerOptions, FALSE, u"ver", gShellLevel3HiiHandle, STR_L3_UNKNOWN_FLAG, &Package, &Result)) {
    return Result;
  }
  // The command's own name counts as a positional argument, so a plain call has one.
  if (CountPositionalArgs(Package) > 1) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_MANY_ARGS, u"ver");
  } else {
    Result = RunVer(Package);
    if (HasArgFlag(Package, u"-_pa")) PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%d\r\n", 64);
  }
  FreeArgPackage(Package);
  return Result;
}
