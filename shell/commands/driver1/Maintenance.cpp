// unload and drvdiag: unloading a driver image and running the diagnostics drivers offer.
#include "Driver1Internal.h"

#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/support/ArgParser.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/ShellClient.h"
#include "shell/support/ProtocolNames.h"
#include "uefi/Protocol/DriverSupport.h"
#include "uefi/Protocol/LoadedImage.h"

using namespace driver1;

namespace {

// Unloads one driver image, and lists or runs driver diagnostics over combinations of driver,
// controller and child. Both commands parse their options into a guarded package and resolve the
// handle texts before they act on a driver. Unloading then asks for confirmation unless told not
// to. Diagnostics build a null-terminated driver list, find the controllers of each driver in turn
// and pass each combination to one helper, which either prints an entry or calls the driver.
// Failures do not stop that walk; the latest one becomes the command's result.
const ARG_OPTION kUnloadOptions[] = {
    {u"-n", ArgKindFlag}, {u"-v", ArgKindFlag}, {u"-verbose", ArgKindFlag}, {nullptr, ArgKindEnd}};
const ARG_OPTION kDrvdiagOptions[] = {{u"-c", ArgKindFlag}, {u"-s", ArgKindFlag},  {u"-e", ArgKindFlag},
                                      {u"-m", ArgKindFlag}, {u"-l", ArgKindValue}, {nullptr, ArgKindEnd}};

// Owns the parsed arguments, so the early returns in both commands need no cleanup of their own.
struct PackageGuard {
  ARG_PACKAGE *Package = nullptr;
  ~PackageGuard() { FreeArgPackage(Package); }
};

// Role masks for FindRelatedHandles: this one selects the controllers of a driver, the next one
// the children a driver has under one controller.
constexpr UINTN kManagedController = HANDLE_ROLE_DEVICE | HANDLE_ROLE_CONTROLLER;
constexpr UINTN kMadeChild = HANDLE_ROLE_DEVICE | HANDLE_ROLE_CHILD;

// Stands for "no mode flag given". RunOne returns before opening any protocol in this mode, so the
// value never reaches RunDiagnostics.
constexpr UINT32 kListMode = 3;

// Runs (or lists) the diagnostics of one driver on one controller and child (null: the controller alone).
EFI_STATUS RunOne(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child, UINT32 Mode, const CHAR8 *Language) {
  UINT32 Numbers[3] = {static_cast<UINT32>(IndexFromHandle(Driver)), static_cast<UINT32>(IndexFromHandle(Controller)),
                       static_cast<UINT32>(IndexFromHandle(Child))};
  if (Mode == kListMode) {
    Say(STR_D1_DIAG_ENTRY, Numbers[0], Numbers[1], Numbers[2]);
    return EFI_SUCCESS;
  }
  // No language: version 2. "xx-..." (an RFC 4646 tag): version 2 only; any other code: version 1 only.
  bool Version2 = Language == nullptr || (Language[0] != 0 && Language[1] != 0 && Language[2] == '-');
  // "en-US" has '-' at index 2 and selects version 2, while "eng" has 'g' there and selects
  // version 1. There is no fallback to the other version when the driver lacks the chosen one.
  const EFI_GUID &Guid = Version2 ? gEfiDriverDiagnostics2ProtocolGuid : gEfiDriverDiagnosticsProtocolGuid;
  VOID *Interface = nullptr;
  // GET_PROTOCOL only fetches the interface and needs no matching CloseProtocol.
  EFI_STATUS Status =
      gBS->OpenProtocol(Driver, &Guid, &Interface, gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    // Both protocol versions have the same member layout, so one cast serves either; they differ
    // in the format of the language codes.
    auto *Diagnostics = static_cast<EFI_DRIVER_DIAGNOSTICS2_PROTOCOL *>(Interface);
    CHAR8 *Best = Version2 ? PickDriverLanguage(Diagnostics->SupportedLanguages, Language)
                           : ChooseBestLanguage(Diagnostics->SupportedLanguages, TRUE, Language,
                                                Diagnostics->SupportedLanguages, nullptr);
    EFI_GUID *ErrorType = nullptr;
    UINTN Size = 0;
    CHAR16 *Buffer = nullptr;
    Status = Diagnostics->RunDiagnostics(Diagnostics, Controller, Child, Mode, Best != nullptr ? Best : "", &ErrorType,
                                         &Size, &Buffer);
    PoolRelease(Best);
    PoolRelease(ErrorType);
    PoolRelease(Buffer);
  }
  // Also reached when the protocol could not be opened, so a driver without it is reported with
  // that status.
  Say(STR_D1_TRIPLE_RESULT, u"DrvDiag", Numbers[0], Numbers[1], Numbers[2], Status);
  return Status;
}

}  // namespace

COMMAND_STATUS ExecuteUnloadCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  PackageGuard Guard;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!StartBuiltinCommand(kUnloadOptions, TRUE, u"unload", gShellDriver1HiiHandle, STR_D1_UNKNOWN_FLAG, &Guard.Package,
                           &Result)) {
    return Result;
  }
  // Position 0 holds the command name, so "unload 5A" counts 2 and gives 1 handle. The test for 0
  // keeps the unsigned subtraction from wrapping.
  UINTN Handles = CountPositionalArgs(Guard.Package) > 0 ? CountPositionalArgs(Guard.Package) - 1 : 0;
  if (Handles > 1) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"unload");
  if (Handles == 0) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, u"unload");
  const CHAR16 *Text = GetPositionalArg(Guard.Package, 1);
  EFI_HANDLE Handle = HandleFromText(Text);
  if (Handle == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_HANDLE_NOT_FOUND, u"unload", Text);
  // Taken before UnloadImage, because the handle may no longer exist when the result line prints
  // its number.
  UINT32 Number = static_cast<UINT32>(IndexFromHandle(Handle));
  if (HasArgFlag(Guard.Package, u"-v") || HasArgFlag(Guard.Package, u"-verbose")) {
    CHAR16 *Dump = DumpProtocolOnHandle(Handle, &gEfiLoadedImageProtocolGuid, TRUE);
    if (Dump != nullptr) Say(STR_D1_UNLOAD_VERBOSE, static_cast<const CHAR16 *>(Dump));
    PoolRelease(Dump);
  }
  if (!HasArgFlag(Guard.Package, u"-n")) {
    Say(STR_D1_UNLOAD_CONFIRM, Number);
    VOID *Answer = nullptr;
    EFI_STATUS Status = PromptForAnswer(PromptYesNo, nullptr, &Answer);
    // The answer is read only after the prompt succeeded and returned a buffer; a failed prompt
    // therefore counts as "no".
    bool Yes = !EFI_ERROR(Status) && Answer != nullptr && *static_cast<UINT32 *>(Answer) == AnswerYes;
    PoolRelease(Answer);
    // Declining is a normal outcome, not an error.
    if (!Yes) return SHELL_SUCCESS;
  }
  EFI_STATUS Status = gBS->UnloadImage(Handle);
  Say(STR_D1_CONNECT_RESULT, u"Unload", Number, Status);
  return MapStatus(Status);
}

COMMAND_STATUS ExecuteDrvdiagCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  PackageGuard Guard;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!StartBuiltinCommand(kDrvdiagOptions, TRUE, u"drvdiag", gShellDriver1HiiHandle, STR_D1_UNKNOWN_FLAG,
                           &Guard.Package, &Result)) {
    // Parse failures other than an invalid parameter are all reported as SHELL_NOT_FOUND.
    return Result == SHELL_INVALID_PARAMETER ? Result : SHELL_NOT_FOUND;
  }
  ARG_PACKAGE *Package = Guard.Package;
  UINTN Handles = CountPositionalArgs(Package) > 0 ? CountPositionalArgs(Package) - 1 : 0;
  // The mode flags exclude each other: "-s -e" adds up to 2 and is refused below, while 0 selects
  // listing.
  UINTN Modes = (HasArgFlag(Package, u"-s") ? 1 : 0) + (HasArgFlag(Package, u"-e") ? 1 : 0) +
                (HasArgFlag(Package, u"-m") ? 1 : 0);
  if (Handles > 3 || Modes > 1) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"drvdiag");
  CHAR8 *Language = nullptr;
  if (HasArgFlag(Package, u"-l")) {
    if (GetArgValue(Package, u"-l") == nullptr) {
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_MISSING_VALUE, u"drvdiag", u"-l");
    }
    Language = LanguageOption(GetArgValue(Package, u"-l"));
  }
  // Declared right after Language is set, so the returns from here on release it. The return above
  // happens while Language is still null.
  struct LanguageGuard {
    CHAR8 *Text;
    ~LanguageGuard() { PoolRelease(Text); }
  } OwnedLanguage{Language};
  UINT32 Mode = HasArgFlag(Package, u"-s")   ? EfiDriverDiagnosticTypeStandard
                : HasArgFlag(Package, u"-e") ? EfiDriverDiagnosticTypeExtended
                : HasArgFlag(Package, u"-m") ? EfiDriverDiagnosticTypeManufacturing
                                             : kListMode;

  // A handle text that names no handle is refused, as drvcfg does, rather than taken as "all".
  EFI_HANDLE Given[3] = {};
  // Fills driver, controller and child in that order. "drvdiag 5A 7B" sets Given[0] and Given[1]
  // and leaves Given[2] null, which later means that no child was named.
  for (UINTN Which = 0; Which < Handles; ++Which) {
    const CHAR16 *Text = GetPositionalArg(Package, Which + 1);
    Given[Which] = HandleFromText(Text);
    if (Given[Which] == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_HANDLE_NOT_FOUND, u"drvdiag", Text);
  }
  BOOLEAN AllChildren = HasArgFlag(Package, u"-c");
  // -c asks for all children, which contradicts naming a single one.
  if (AllChildren && Given[2] != nullptr) return SHELL_INVALID_PARAMETER;

  EFI_HANDLE *Drivers = nullptr;
  if (Given[0] != nullptr) {
    // The second, zeroed slot is the terminator that the driver loop stops at, giving a named
    // driver the same list form as the lookup below.
    Drivers = static_cast<EFI_HANDLE *>(PoolAllocZeroed(2 * sizeof(EFI_HANDLE)));
    if (Drivers == nullptr) return SHELL_OUT_OF_RESOURCES;
    Drivers[0] = Given[0];
  } else {
    // Null-terminated list of protocols; a driver offering either version qualifies.
    const EFI_GUID *Both[3] = {&gEfiDriverDiagnosticsProtocolGuid, &gEfiDriverDiagnostics2ProtocolGuid, nullptr};
    Drivers = GetHandlesWithAnyProtocol(Both);
  }
  // Only the lookup can leave this null, since a failed allocation has already returned.
  if (Drivers == nullptr) {
    Say(STR_D1_PROTOCOL_REQUIRED, u"drvdiag", u"gEfiDriverDiagnosticsProtocolGuid",
        static_cast<const EFI_GUID *>(&gEfiDriverDiagnosticsProtocolGuid));
    Say(STR_D1_PROTOCOL_REQUIRED, u"drvdiag", u"gEfiDriverDiagnostics2ProtocolGuid",
        static_cast<const EFI_GUID *>(&gEfiDriverDiagnostics2ProtocolGuid));
    return SHELL_NOT_FOUND;
  }
  if (Mode == kListMode) Say(STR_D1_DIAG_AVAILABLE);
  // Keeps the latest failure. A later success does not clear it, so one failed run is enough to
  // make the command fail.
  EFI_STATUS Last = EFI_SUCCESS;
  for (UINTN Index = 0; Drivers[Index] != nullptr; ++Index) {
    // Checked once per driver, when the previous driver's controller list is already released and
    // only Drivers remains to be freed.
    if (IsBreakRequested()) {
      PoolRelease(Drivers);
      return SHELL_ABORTED;
    }
    EFI_HANDLE Driver = Drivers[Index];
    UINTN ControllerCount = 0;
    EFI_HANDLE *Controllers = nullptr;
    // A named controller is used as given, without checking that this driver manages it.
    if (Given[1] != nullptr) {
      Controllers = static_cast<EFI_HANDLE *>(PoolAllocZeroed(2 * sizeof(EFI_HANDLE)));
      if (Controllers != nullptr) {
        Controllers[0] = Given[1];
        ControllerCount = 1;
      }
    } else if (EFI_ERROR(FindRelatedHandles(Driver, nullptr, kManagedController, &ControllerCount, &Controllers))) {
      // A failed lookup is treated as a driver without controllers, so the controller loop is
      // skipped.
      ControllerCount = 0;
    }
    if (Mode == kListMode) {
      Say(STR_D1_DIAG_DRIVER, static_cast<UINT32>(IndexFromHandle(Driver)));
      if (ControllerCount == 0) {
        Say(STR_D1_DIAG_NO_CONTROLLER);
      } else {
        Say(STR_D1_LINE_END);
      }
    }
    for (UINTN Which = 0; Which < ControllerCount; ++Which) {
      EFI_HANDLE Controller = Controllers[Which];
      EFI_STATUS Status = EFI_SUCCESS;
      if (Given[2] != nullptr) {
        Status = RunOne(Driver, Controller, Given[2], Mode, Language);
      } else if (AllChildren) {
        UINTN ChildCount = 0;
        EFI_HANDLE *Children = nullptr;
        // With -c the controller itself runs first, with no child, and then its children. A
        // failing child replaces Status but a succeeding one leaves it, so a controller failure
        // survives if all children succeed.
        Status = RunOne(Driver, Controller, nullptr, Mode, Language);
        if (!EFI_ERROR(FindRelatedHandles(Driver, Controller, kMadeChild, &ChildCount, &Children))) {
          for (UINTN Child = 0; Child < ChildCount; ++Child) {
            EFI_STATUS ChildStatus = RunOne(Driver, Controller, Children[Child], Mode, Language);
            if (EFI_ERROR(ChildStatus)) Status = ChildStatus;
          }
          PoolRelease(Children);
        }
      } else {
        Status = RunOne(Driver, Controller, nullptr, Mode, Language);
      }
      if (EFI_ERROR(Status)) Last = Status;
    }
    PoolRelease(Controllers);
  }
  PoolRelease(Drivers);
  return MapStatus(Last);
}
