// pci: lists every PCI function behind the root bridges, or dumps and explains one function's
// configuration space. Configuration space is only ever read.
#include "PciExplain.h"
#include "shell/debug/Debug1Internal.h"
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/PciRootBridgeIo.h"

namespace {

using namespace pci;
using debug1::Fail;
using debug1::Say;

const ARG_OPTION kPciOptions[] = {
    {u"-s", ArgKindValue}, {u"-i", ArgKindFlag}, {u"-ec", ArgKindValue}, {nullptr, ArgKindEnd}};

// The bus ranges of a root bridge's descriptors. A bridge without descriptors covers every bus.
struct BUS_RANGES {
  // Kept apart from Count because a bridge may have descriptors with no bus range among them.
  // Count is then 0 with this FALSE, and the bridge covers no bus instead of every bus.
  BOOLEAN NoDescriptors;
  UINT32 Count;
  // Min and Max are parallel arrays with both ends inclusive; only the first Count entries are
  // set.
  UINT8 Min[16];
  UINT8 Max[16];
};

// Gives the protocol of one handle and its bus ranges. Success with NoDescriptors still TRUE means
// that the bridge does not report its resources, and the caller decides what that stands for.
EFI_STATUS OpenRootBridgeResources(EFI_HANDLE Handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL **RootBridge,
                                   BUS_RANGES *Ranges) {
  Ranges->NoDescriptors = TRUE;
  Ranges->Count = 0;
  EFI_STATUS Status =
      gBS->HandleProtocol(Handle, &gEfiPciRootBridgeIoProtocolGuid, reinterpret_cast<VOID **>(RootBridge));
  if (EFI_ERROR(Status)) return Status;
  VOID *Resources = nullptr;
  Status = (*RootBridge)->Configuration(*RootBridge, &Resources);
  if (Status == EFI_UNSUPPORTED) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  if (Resources == nullptr) return EFI_SUCCESS;
  Ranges->NoDescriptors = FALSE;
  const auto *Cursor = static_cast<const UINT8 *>(Resources);
  // A list longer than any real one is not walked further.
  for (UINTN Guard = 0; Guard < 64 && *Cursor == ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR; Guard++) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Descriptor;
    // A descriptor is 46 bytes long, so those after the first are not aligned for their 64-bit
    // fields; the copy gives an aligned one to read from.
    MemoryCopy(&Descriptor, Cursor, sizeof(Descriptor));
    // Reversed ranges, ranges that start above bus FFh and ranges beyond the array's room are
    // passed over. One that merely ends too high is cut: 80h to 1FFh is stored as 80h to FFh.
    if (Descriptor.ResType == ACPI_ADDRESS_SPACE_TYPE_BUS && Ranges->Count < ARRAY_SIZE(Ranges->Min) &&
        Descriptor.AddrRangeMin <= Descriptor.AddrRangeMax && Descriptor.AddrRangeMin <= 0xFF) {
      Ranges->Min[Ranges->Count] = static_cast<UINT8>(Descriptor.AddrRangeMin);
      Ranges->Max[Ranges->Count] = static_cast<UINT8>(Descriptor.AddrRangeMax > 0xFF ? 0xFF : Descriptor.AddrRangeMax);
      Ranges->Count++;
    }
    Cursor += sizeof(Descriptor);
  }
  return EFI_SUCCESS;
}

// Without descriptors the bridge is taken to cover every bus.
VOID CoverEveryBus(BUS_RANGES *Ranges) {
  if (!Ranges->NoDescriptors) return;
  Ranges->Count = 1;
  Ranges->Min[0] = 0;
  Ranges->Max[0] = 0xFF;
}

// Builds the address form that the root bridge protocol takes, with eight bits for a register
// below 100h and the upper 32 bits for a larger one. Bus 1, device 2, function 3 gives 01020310h
// for register 10h, and 0000010001020300h for register 100h.
UINT64 ConfigAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  UINT64 Base = static_cast<UINT64>(Bus) << 24 | static_cast<UINT64>(Device) << 16 | static_cast<UINT64>(Function) << 8;
  return Register < 0x100 ? Base | Register : Base | static_cast<UINT64>(Register) << 32;
}

// The handles with a root bridge: first with room for one, again with the size asked for.
EFI_STATUS LocateRootBridges(PoolPtr<EFI_HANDLE> *Handles, UINTN *Count) {
  UINTN Size = sizeof(EFI_HANDLE);
  Handles->Reset(static_cast<EFI_HANDLE *>(PoolAlloc(Size)));
  if (!*Handles) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = gBS->LocateHandle(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, nullptr, &Size, Handles->Get());
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Handles->Reset(static_cast<EFI_HANDLE *>(PoolAlloc(Size)));
    if (!*Handles) return EFI_OUT_OF_RESOURCES;
    Status = gBS->LocateHandle(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, nullptr, &Size, Handles->Get());
  }
  *Count = EFI_ERROR(Status) ? 0 : Size / sizeof(EFI_HANDLE);
  // Finding no root bridge is not a failure here: Count is 0, and RunPci reports that case itself.
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

// Tries every device and function on the buses of each bridge and prints a line for those that
// answer. A bridge that cannot be opened ends the whole listing with an error.
COMMAND_STATUS ListFunctions(const EFI_HANDLE *Handles, UINTN Count) {
  BOOLEAN HeadingShown = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge = nullptr;
    BUS_RANGES Ranges;
    if (EFI_ERROR(OpenRootBridgeResources(Handles[Index], &RootBridge, &Ranges))) {
      return Fail(SHELL_NOT_FOUND, STR_PCI_HANDLE_ERROR, u"pci");
    }
    CoverEveryBus(&Ranges);
    for (UINT32 Range = 0; Range < Ranges.Count; Range++) {
      for (UINT32 Bus = Ranges.Min[Range]; Bus <= Ranges.Max[Range]; Bus++) {
        for (UINT32 Device = 0; Device < 32; Device++) {
          for (UINT32 Function = 0; Function < 8; Function++) {
            if (IsBreakRequested()) return SHELL_ABORTED;
            UINT16 Vendor = 0xFFFF;
            if (EFI_ERROR(RootBridge->Pci.Read(RootBridge, EfiPciWidthUint16, ConfigAddress(Bus, Device, Function, 0),
                                               1, &Vendor))) {
              Vendor = 0xFFFF;
            }
            if (Vendor == 0xFFFF) {
              // A device must implement function 0, so without it the other seven are not tried. A
              // gap at a later function is normal and only skips that one.
              if (Function == 0) break;
              continue;
            }
            UINT8 Header[16];
            // The status of the header read is not looked at, so this fill decides what appears
            // for bytes that the read does not deliver.
            MemoryFill(Header, sizeof(Header), 0xFF);
            RootBridge->Pci.Read(RootBridge, EfiPciWidthUint8, ConfigAddress(Bus, Device, Function, 0), sizeof(Header),
                                 Header);
            if (!HeadingShown) {
              Say(STR_PCI_LIST_HEADING);
              HeadingShown = TRUE;
            }
            Say(STR_PCI_LIST_ROW, static_cast<UINT32>(RootBridge->SegmentNumber), Bus, Device, Function);
            // Offset 09h is the interface byte, followed by subclass and class, which is the order
            // ClassNames expects.
            ShowPciClassName(Header + 0x09, FALSE);
            // The IDs are stored low byte first: the bytes 34h 12h give 1234h. The interface, left
            // out of the names above, is printed here as a number.
            Say(STR_PCI_LIST_IDS, static_cast<UINT32>(Header[0] | Header[1] << 8),
                static_cast<UINT32>(Header[2] | Header[3] << 8), static_cast<UINT32>(Header[9]));
            // Bit 7 of the header type marks a multi-function device. Without it functions 1 to 7
            // are not tried, since some devices answer for them as copies of function 0.
            if (Function == 0 && (Header[0x0E] & 0x80) == 0) break;
          }
        }
        if (Bus == 0xFF) break;
      }
    }
  }
  return SHELL_SUCCESS;
}

// A hexadecimal argument not above Limit; prints the message and gives FALSE otherwise.
BOOLEAN ParseHex(const CHAR16 *Text, UINT64 Limit, UINT64 *Value) {
  if (!CheckNumberSyntax(Text, TRUE, FALSE, FALSE)) {
    Say(STR_PCI_NOT_HEX, u"pci", Text);
    return FALSE;
  }
  // The limit keeps each value inside its field of the configuration address: a device of "20" is
  // 32 and is refused against 1Fh.
  if (EFI_ERROR(TextToUint64(Text, Value, TRUE, FALSE)) || *Value > Limit) {
    Say(STR_D1_INVALID_ARG, u"pci", Text);
    return FALSE;
  }
  return TRUE;
}

// Parses the arguments, finds the bridge whose segment and bus ranges match, then dumps the
// function and, with -i, explains it. Function and segment are 0 when not given.
COMMAND_STATUS ShowFunction(ARG_PACKAGE *Package, const EFI_HANDLE *Handles, UINTN Count) {
  UINT64 Segment = 0;
  UINT64 Bus = 0;
  UINT64 Device = 0;
  UINT64 Function = 0;
  UINT64 OnlyId = kAllExtendedCapabilities;
  if (const CHAR16 *Text = GetArgValue(Package, u"-s")) {
    if (!ParseHex(Text, 0xFFFFFFFF, &Segment)) return SHELL_INVALID_PARAMETER;
  }
  if (!ParseHex(GetPositionalArg(Package, 1), 0xFF, &Bus)) return SHELL_INVALID_PARAMETER;
  if (!ParseHex(GetPositionalArg(Package, 2), 0x1F, &Device)) return SHELL_INVALID_PARAMETER;
  if (const CHAR16 *Text = GetPositionalArg(Package, 3)) {
    if (!ParseHex(Text, 7, &Function)) return SHELL_INVALID_PARAMETER;
  }
  if (const CHAR16 *Text = GetArgValue(Package, u"-ec")) {
    if (!ParseHex(Text, 0xFFFF, &OnlyId)) return SHELL_INVALID_PARAMETER;
  }

  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge = nullptr;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Candidate = nullptr;
    BUS_RANGES Ranges;
    if (EFI_ERROR(OpenRootBridgeResources(Handles[Index], &Candidate, &Ranges))) break;
    if (Candidate->SegmentNumber != Segment) continue;
    BOOLEAN Covers = Ranges.NoDescriptors;
    for (UINT32 Range = 0; Range < Ranges.Count && !Covers; Range++) {
      Covers = Ranges.Min[Range] <= Bus && Bus <= Ranges.Max[Range];
    }
    if (Covers) {
      RootBridge = Candidate;
      break;
    }
  }
  if (RootBridge == nullptr) {
    return Fail(SHELL_NOT_FOUND, STR_PCI_NO_BRIDGE, u"pci", static_cast<UINT32>(Segment), static_cast<UINT32>(Bus));
  }

  // Sized for the extended space from the start, so that the second read can go directly behind
  // the first and Space.Bytes stays valid.
  PoolPtr<UINT8> Bytes(static_cast<UINT8 *>(PoolAllocZeroed(kExtendedSize)));
  if (!Bytes) return Fail(SHELL_OUT_OF_RESOURCES, STR_D1_NO_MEMORY, u"pci");
  auto B = static_cast<UINT32>(Bus);
  auto D = static_cast<UINT32>(Device);
  auto F = static_cast<UINT32>(Function);
  if (EFI_ERROR(
          RootBridge->Pci.Read(RootBridge, EfiPciWidthUint8, ConfigAddress(B, D, F, 0), kConfigSize, Bytes.Get()))) {
    return Fail(SHELL_ACCESS_DENIED, STR_PCI_READ_ERROR, u"pci");
  }
  // Size states how many bytes were really read. It grows only after the extended read succeeds,
  // and the extended capabilities are explained only then.
  FUNCTION_SPACE Space = {Bytes.Get(), kConfigSize};
  auto S = static_cast<UINT32>(Segment);
  Say(STR_PCI_FUNCTION_TITLE, S, B, D, F, S, B, D, F);
  PrintHexDump(2, 0, 0x40, Space.Bytes);
  Say(STR_D1_LINE_END);
  PrintHexDump(2, 0x40, kConfigSize - 0x40, Space.Bytes + 0x40);

  UINT8 PcieOffset = FindPcieCapability(&Space);
  if (PcieOffset != 0) {
    // The count is in 32-bit units, hence the division by 4. A failure here is not reported; the
    // command goes on with the basic space.
    if (!EFI_ERROR(RootBridge->Pci.Read(RootBridge, EfiPciWidthUint32, ConfigAddress(B, D, F, kConfigSize),
                                        (kExtendedSize - kConfigSize) / 4, Bytes.Get() + kConfigSize))) {
      Space.Size = kExtendedSize;
      if (!IsBreakRequested()) {
        Say(STR_PCI_EXTENDED_TITLE);
        PrintHexDump(2, kConfigSize, kExtendedSize - kConfigSize, Space.Bytes + kConfigSize);
      }
    }
  }
  if (!HasArgFlag(Package, u"-i")) return SHELL_SUCCESS;
  ExplainHeader(&Space);
  if (PcieOffset == 0 || IsBreakRequested()) return SHELL_SUCCESS;
  if (ExplainPcieCapability(&Space, PcieOffset) == EXPLAIN::Stopped) return SHELL_SUCCESS;
  if (Space.Size == kExtendedSize) ExplainExtendedCapabilities(&Space, PcieOffset, static_cast<UINT32>(OnlyId));
  return SHELL_SUCCESS;
}

// The command name counts as a word: one word lists everything, three or four give bus, device and
// optional function, and two lack the device.
COMMAND_STATUS RunPci(ARG_PACKAGE *Package) {
  UINTN Words = CountPositionalArgs(Package);
  if (Words == 2) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, u"pci");
  if (Words > 4) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"pci");
  static const CHAR16 *const kValued[] = {u"-ec", u"-s"};
  for (const CHAR16 *Flag : kValued) {
    if (HasArgFlag(Package, Flag) && GetArgValue(Package, Flag) == nullptr) {
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_MISSING_VALUE, u"pci", Flag);
    }
  }
  PoolPtr<EFI_HANDLE> Handles;
  UINTN Count = 0;
  EFI_STATUS Status = LocateRootBridges(&Handles, &Count);
  // Tested before the general case so that a lack of memory is not reported as a missing root
  // bridge.
  if (Status == EFI_OUT_OF_RESOURCES) return Fail(SHELL_OUT_OF_RESOURCES, STR_D1_NO_MEMORY, u"pci");
  if (EFI_ERROR(Status) || Count == 0) return Fail(SHELL_NOT_FOUND, STR_PCI_NO_ROOT_BRIDGE, u"pci");
  if (Words == 1) return ListFunctions(Handles.Get(), Count);
  return ShowFunction(Package, Handles.Get(), Count);
}

}  // namespace

COMMAND_STATUS ExecutePciCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  // On FALSE, Result already holds the status to return, and there is no package to free on this
  // path.
  if (!StartBuiltinCommand(kPciOptions, FALSE, u"pci", gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package, &Result)) {
    return Result;
  }
  // RunPci has many early returns; keeping it separate lets all of them pass through the one
  // FreeArgPackage call.
  Result = RunPci(Package);
  FreeArgPackage(Package);
  return Result;
}
