// connect, disconnect and reconnect: the driver model driven by hand, and the console connection they
// share.
#include "Driver1Internal.h"

#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/support/ArgParser.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/PciIo.h"

using namespace driver1;

namespace {

// Connects and disconnects drivers and controllers through the boot services and reports the
// results. The three commands read their own arguments; reconnect runs disconnect and then connect
// on the same command line, with gReconnecting set so that connect accepts a child handle. Console
// connection goes through ConnectConsoleDevices, which splits a console variable into device path
// instances and sends each to the USB or the general path routine. PackageGuard and HandleList
// free their memory on each return, so the commands can leave early.
const ARG_OPTION kConnectOptions[] = {{u"-c", ArgKindFlag}, {u"-r", ArgKindFlag}, {nullptr, ArgKindEnd}};
const ARG_OPTION kDisconnectOptions[] = {{u"-r", ArgKindFlag}, {u"-nc", ArgKindFlag}, {nullptr, ArgKindEnd}};
const ARG_OPTION kReconnectOptions[] = {{u"-r", ArgKindFlag}, {nullptr, ArgKindEnd}};

// connect -c, disconnect -r and reconnect -r walk these names from first to last.
const CHAR16 *const kConsoleVariables[] = {u"ConInDev", u"ConOutDev", u"ErrOutDev", u"ErrOut", u"ConIn", u"ConOut"};

// Set while reconnect runs: connect then takes one more (ignored) handle, the child.
BOOLEAN gReconnecting;

// Frees a package on every way out.
struct PackageGuard {
  ARG_PACKAGE *Package = nullptr;
  ~PackageGuard() { FreeArgPackage(Package); }
};

// The handle list of LocateHandleBuffer (pool), with its count.
struct HandleList {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  ~HandleList() { PoolRelease(Handles); }
  // Call it once per list: a second call would overwrite Handles and lose the first buffer.
  EFI_STATUS Locate(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol) {
    return gBS->LocateHandleBuffer(Type, Protocol, nullptr, &Count, &Handles);
  }
};

EFI_STATUS ConnectOneController(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                BOOLEAN Recursive) {
  // ConnectController expects a driver list ended by null; a null list pointer instead lets every
  // driver try.
  EFI_HANDLE List[2] = {Driver, nullptr};
  return gBS->ConnectController(Controller, Driver != nullptr ? List : nullptr, Remaining, Recursive);
}

// A USB class or WWID instance: connect every USB host controller with the USB node as remaining path.
EFI_STATUS ConnectUsbConsole(EFI_DEVICE_PATH_PROTOCOL *Instance) {
  HandleList Bridges;
  EFI_STATUS Status = Bridges.Locate(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid);
  if (EFI_ERROR(Status)) return Status;
  // Connecting the root bridges creates the PCI function handles, so this must come before the
  // search for PciIo below. Single failures are ignored because other bridges may still work.
  for (UINTN Index = 0; Index < Bridges.Count; ++Index)
    gBS->ConnectController(Bridges.Handles[Index], nullptr, nullptr, FALSE);
  HandleList Functions;
  if (EFI_ERROR(Functions.Locate(ByProtocol, &gEfiPciIoProtocolGuid))) return EFI_NOT_FOUND;
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Functions.Count; ++Index) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Functions.Handles[Index], &gEfiPciIoProtocolGuid, &Interface))) continue;
    auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
    UINT8 ClassCode[3] = {};
    // Three bytes from configuration offset 9 arrive as programming interface, subclass and base
    // class, so the base class is ClassCode[2].
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 9, 3, ClassCode))) continue;
    // Base class 0x0C (serial bus), subclass 0x03 (USB).
    if (ClassCode[2] != 0x0C || ClassCode[1] != 0x03) continue;
    // One controller that accepts the path is enough for success, but the loop goes on to the
    // remaining ones.
    if (!EFI_ERROR(gBS->ConnectController(Functions.Handles[Index], nullptr, Instance, FALSE))) Status = EFI_SUCCESS;
  }
  return Status;
}

// Any other instance: connect the nearest handle along the path, one level at a time, until the whole
// path exists.
EFI_STATUS ConnectPathConsole(EFI_DEVICE_PATH_PROTOCOL *Instance) {
  EFI_HANDLE Previous = nullptr;
  for (;;) {
    // LocateDevicePath moves Remaining past the part it matched, so each round starts again from
    // the whole instance.
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Instance;
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Handle))) return EFI_NOT_FOUND;
    // The same handle twice means the last connect created nothing nearer to the target. Without
    // this test the loop would never end for a device that is absent.
    if (Handle == Previous) return EFI_NOT_FOUND;
    Previous = Handle;
    if (EFI_ERROR(gBS->ConnectController(Handle, nullptr, Remaining, FALSE))) return EFI_NOT_FOUND;
    // Tested after the connect, so the final device is connected too. For a root/PCI/disk path the
    // rounds may reach the root bridge, then the PCI function, then the disk, where only the end
    // node remains.
    if (DevicePathNodeIsEnd(Remaining)) return EFI_SUCCESS;
  }
}

// Tries each variable and ignores the results, so one missing console does not hold up the others.
void ConnectAllConsoles() {
  for (const CHAR16 *Name : kConsoleVariables) ConnectConsoleDevices(Name);
}

UINT32 NumberOf(EFI_HANDLE Handle) { return static_cast<UINT32>(IndexFromHandle(Handle)); }

}  // namespace

// Succeeds when at least one instance of the variable connects. A variable with no usable instance
// gives EFI_UNSUPPORTED, one whose instances all fail gives EFI_NOT_FOUND, and a read error is
// passed on.
EFI_STATUS ConnectConsoleDevices(const CHAR16 *VariableName) {
  VOID *Value = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariableToPool(VariableName, &gEfiGlobalVariableGuid, &Value, &Size);
  if (EFI_ERROR(Status)) return Status;
  if (Value == nullptr) return EFI_NOT_FOUND;
  auto *Bytes = static_cast<UINT8 *>(Value);
  bool AnyInstance = false;
  bool Connected = false;
  UINTN Offset = 0;
  // Each instance is copied out with an end node of its own; a node that does not fit ends the walk.
  while (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Size) {
    UINTN Start = Offset;
    bool Last = false;
    bool Broken = false;
    for (;;) {
      // The header must lie inside the variable before its type and length are read.
      if (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) > Size) {
        Broken = true;
        break;
      }
      auto *Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
      // The length is stored low byte first: bytes 0x0C and 0x01 give 0x010C, or 268.
      UINTN Length = static_cast<UINTN>(Node->Length[0] | (Node->Length[1] << 8));
      // A length below the header size is refused as well; a length of 0 would keep Offset in
      // place forever.
      if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Offset + Length > Size) {
        Broken = true;
        break;
      }
      // Both end kinds close the instance, but only the entire end stops the outer walk. Offset
      // stays on the end node, which keeps that node out of InstanceSize.
      if (Node->Type == END_DEVICE_PATH_TYPE) {
        Last = Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
        break;
      }
      Offset += Length;
    }
    // The broken instance is not connected; results from those before it still count.
    if (Broken) break;
    UINTN InstanceSize = Offset - Start;
    auto *Instance =
        static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAlloc(InstanceSize + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
    if (Instance == nullptr) break;
    MemoryCopy(Instance, Bytes + Start, InstanceSize);
    DevicePathSetEnd(reinterpret_cast<UINT8 *>(Instance) + InstanceSize);
    // Steps over the end node to the start of the next instance.
    Offset += sizeof(EFI_DEVICE_PATH_PROTOCOL);
    if (InstanceSize != 0) {
      AnyInstance = true;
      // Only the first node is looked at, since a USB class or WWID path starts directly with that
      // node instead of a root bridge.
      bool Usb = Instance->Type == MESSAGING_DEVICE_PATH && (Instance->SubType == 15 || Instance->SubType == 16);
      EFI_STATUS InstanceStatus = Usb ? ConnectUsbConsole(Instance) : ConnectPathConsole(Instance);
      PoolRelease(Instance);
      // Such a status comes from the root bridge search, so it ends the walk; an instance that is
      // merely not found lets the next one be tried.
      if (Usb && InstanceStatus != EFI_SUCCESS && InstanceStatus != EFI_NOT_FOUND) {
        PoolRelease(Value);
        return InstanceStatus;
      }
      if (!EFI_ERROR(InstanceStatus)) Connected = true;
    } else {
      PoolRelease(Instance);
    }
    if (Last) break;
  }
  PoolRelease(Value);
  if (!AnyInstance) return EFI_UNSUPPORTED;
  return Connected ? EFI_SUCCESS : EFI_NOT_FOUND;
}

COMMAND_STATUS ExecuteConnectCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  PackageGuard Guard;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!StartBuiltinCommand(kConnectOptions, TRUE, u"connect", gShellDriver1HiiHandle, STR_D1_UNKNOWN_FLAG,
                           &Guard.Package, &Result)) {
    // Of the statuses that stop the command here, only SHELL_INVALID_PARAMETER reaches the caller;
    // the others become success.
    return Result == SHELL_INVALID_PARAMETER ? Result : SHELL_SUCCESS;
  }
  ARG_PACKAGE *Package = Guard.Package;
  // Positional argument 0 is not a handle: a count of 3 means two handles.
  UINTN Handles = CountPositionalArgs(Package) > 0 ? CountPositionalArgs(Package) - 1 : 0;
  BOOLEAN Consoles = HasArgFlag(Package, u"-c");
  BOOLEAN Recursive = HasArgFlag(Package, u"-r");
  // -c takes no handles and excludes -r, while -r allows one handle at most.
  if (Handles > (gReconnecting ? 3u : 2u) || (Consoles && Handles > 0) || (Recursive && Handles > 1) ||
      (Consoles && Recursive)) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"connect");
  }
  if (Consoles) {
    BOOLEAN AnyFailed = FALSE;
    for (const CHAR16 *Name : kConsoleVariables) {
      // A failure is remembered but the remaining variables are still tried.
      if (EFI_ERROR(ConnectConsoleDevices(Name))) AnyFailed = TRUE;
    }
    return AnyFailed ? SHELL_DEVICE_ERROR : SHELL_SUCCESS;
  }

  EFI_HANDLE Controller = nullptr;
  EFI_HANDLE Driver = nullptr;
  if (Handles >= 1) {
    const CHAR16 *Text = GetPositionalArg(Package, 1);
    Controller = HandleFromText(Text);
    if (Controller == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_HANDLE_NOT_FOUND, u"connect", Text);
  }
  if (Handles >= 2) {
    const CHAR16 *Text = GetPositionalArg(Package, 2);
    Driver = HandleFromText(Text);
    // The second handle must carry a driver binding; the first may be a controller or a driver.
    if (Driver == nullptr || !HandleHas(Driver, gEfiDriverBindingProtocolGuid)) {
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_HANDLE_NOT_FOUND, u"connect", Text);
    }
  }

  bool AnyConnected = false;
  // Any success makes the whole command succeed. Failures are printed only when Always is set, so
  // a sweep over all devices stays short.
  auto Report = [&](EFI_HANDLE Handle, EFI_STATUS Status, bool Always) {
    if (!EFI_ERROR(Status)) AnyConnected = true;
    if (Always || !EFI_ERROR(Status)) Say(STR_D1_CONNECT_RESULT, u"Connect", NumberOf(Handle), Status);
  };
  // A single handle that carries a driver binding is read as the driver to try on every device,
  // not as a controller.
  if (Controller == nullptr || (Driver == nullptr && HandleHas(Controller, gEfiDriverBindingProtocolGuid))) {
    // Every device, with every driver or with the one driver named.
    EFI_HANDLE Only = Controller;
    HandleList Devices;
    if (!EFI_ERROR(Devices.Locate(ByProtocol, &gEfiDevicePathProtocolGuid))) {
      for (UINTN Index = 0; Index < Devices.Count; ++Index) {
        // Both guards release their memory on this return as well.
        if (IsBreakRequested()) return SHELL_ABORTED;
        Report(Devices.Handles[Index], ConnectOneController(Devices.Handles[Index], Only, nullptr, Recursive), false);
      }
    }
  } else if (Driver == nullptr) {
    Report(Controller, ConnectOneController(Controller, nullptr, nullptr, Recursive), false);
  } else {
    // The user named this exact pair, so its result is shown even when it fails.
    Report(Controller, ConnectOneController(Controller, Driver, nullptr, Recursive), true);
  }
  if (!AnyConnected) {
    Say(STR_D1_CONNECT_NONE);
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}

COMMAND_STATUS ExecuteDisconnectCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  PackageGuard Guard;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!StartBuiltinCommand(kDisconnectOptions, TRUE, u"disconnect", gShellDriver1HiiHandle, STR_D1_UNKNOWN_FLAG,
                           &Guard.Package, &Result)) {
    return Result;
  }
  ARG_PACKAGE *Package = Guard.Package;
  UINTN Handles = CountPositionalArgs(Package) > 0 ? CountPositionalArgs(Package) - 1 : 0;
  // -r works on every handle in the system and therefore takes none as an argument.
  if (HasArgFlag(Package, u"-r")) {
    if (Handles > 0) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"disconnect");
    HandleList All;
    if (!EFI_ERROR(All.Locate(AllHandles, nullptr))) {
      for (UINTN Index = 0; Index < All.Count; ++Index) gBS->DisconnectController(All.Handles[Index], nullptr, nullptr);
    }
    // Disconnecting everything also takes the consoles away, so they are connected again unless
    // -nc asks otherwise.
    if (!HasArgFlag(Package, u"-nc")) ConnectAllConsoles();
    return SHELL_SUCCESS;
  }
  if (Handles == 0) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, u"disconnect");
  if (Handles > 3) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"disconnect");

  // Handles not given stay null, which DisconnectController takes as every driver or every child;
  // their numbers print as 0.
  EFI_HANDLE Given[3] = {};
  UINT32 Numbers[3] = {};
  for (UINTN Which = 0; Which < Handles; ++Which) {
    const CHAR16 *Text = GetPositionalArg(Package, Which + 1);
    Given[Which] = HandleFromText(Text);
    if (Given[Which] == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_HANDLE_NOT_FOUND, u"disconnect", Text);
    Numbers[Which] = NumberOf(Given[Which]);
  }
  if (Given[1] != nullptr && !HandleHas(Given[1], gEfiDriverBindingProtocolGuid)) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_NOT_VALID, u"disconnect", Numbers[1], u"driver handle");
  }
  EFI_STATUS Status = gBS->DisconnectController(Given[0], Given[1], Given[2]);
  Say(STR_D1_TRIPLE_RESULT, u"Disconnect", Numbers[0], Numbers[1], Numbers[2], Status);
  return MapStatus(Status);
}

// Both inner commands parse the command line again, so its handles and -r reach them without being
// passed on.
COMMAND_STATUS ExecuteReconnectCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  PackageGuard Guard;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  if (!StartBuiltinCommand(kReconnectOptions, TRUE, u"reconnect", gShellDriver1HiiHandle, STR_D1_UNKNOWN_FLAG,
                           &Guard.Package, &Result)) {
    return Result == SHELL_INVALID_PARAMETER ? Result : SHELL_SUCCESS;
  }
  gReconnecting = TRUE;
  Result = ExecuteDisconnectCommand(ImageHandle, SystemTable);
  // A failed disconnect skips the connect step and becomes the result.
  if (Result == SHELL_SUCCESS) {
    if (HasArgFlag(Guard.Package, u"-r")) ConnectAllConsoles();
    Result = ExecuteConnectCommand(ImageHandle, SystemTable);
  }
  // No return lies between setting and clearing the flag; one added there would leave later
  // connect commands accepting a third handle.
  gReconnecting = FALSE;
  return Result;
}
