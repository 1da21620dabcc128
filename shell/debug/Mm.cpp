// mm: read or write one item of memory, memory-mapped I/O, I/O ports or PCI (Express) configuration
// space, or walk items interactively.
#include "Debug1Internal.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "uefi/Protocol/CpuIo2.h"
#include "uefi/Protocol/PciRootBridgeIo.h"

namespace {

using namespace debug1;

// Reads or writes one naturally aligned item of 1, 2, 4 or 8 bytes in a chosen address space, or
// steps through items at a prompt. RunMm validates the arguments, then looks for the PCI root
// bridge that decodes the address, using DecodePci and BridgeDecodes. The bridge, the optional CPU
// I/O protocol and the width then go to AccessAddressSpace, which does the transfers for both the
// single access and the loop in Interact. PCI accesses require a bridge, while the other spaces
// can do without one.
const ARG_OPTION kMmOptions[] = {{u"-w", ArgKindValue}, {u"-mem", ArgKindFlag}, {u"-mmio", ArgKindFlag},
                                 {u"-io", ArgKindFlag}, {u"-pci", ArgKindFlag}, {u"-pcie", ArgKindFlag},
                                 {u"-n", ArgKindFlag},  {nullptr, ArgKindEnd}};

// The order is shared with kLabels and with kSpaceOptions in RunMm, both of which are tied to
// these values by index. A new space must take the same place in all three.
enum ACCESS_SPACE { SpaceMemory, SpaceMmio, SpaceIo, SpacePci, SpacePciExpress };

const EFI_STRING_ID kLabels[] = {STR_D1_MM_MEM, STR_D1_MM_MMIO, STR_D1_MM_IO, STR_D1_MM_PCI, STR_D1_MM_PCIE};

struct PCI_TARGET {
  UINT64 Segment;
  UINT64 Bus;
  UINT64 RootBridgeAddress;
};

// Splits the typed address into its fields and packs them again in the layout the root bridge
// protocol expects. The two spaces differ in register width, 8 bits for SpacePci and 12 for
// SpacePciExpress, which shifts the fields above it by 4 bits.
PCI_TARGET DecodePci(ACCESS_SPACE Space, UINT64 Address) {
  UINT64 Register = 0;
  UINT64 Function = 0;
  UINT64 Device = 0;
  PCI_TARGET Target = {};
  if (Space == SpacePci) {
    Register = Address & 0xFF;
    Function = (Address >> 8) & 0xFF;
    Device = (Address >> 16) & 0xFF;
    Target.Bus = (Address >> 24) & 0xFF;
    Target.Segment = (Address >> 32) & 0xFFFF;
  } else {
    Register = Address & 0xFFF;
    Function = (Address >> 12) & 0xFF;
    Device = (Address >> 20) & 0xFF;
    Target.Bus = (Address >> 28) & 0xFF;
    Target.Segment = (Address >> 36) & 0xFFFF;
  }
  UINT64 Base = Target.Bus << 24 | Device << 16 | Function << 8;
  // Registers from 256 on do not fit the low byte and go into the extended register field at bit
  // 32. For SpacePciExpress, 0x10200100 is bus 1, device 2, function 0, register 0x100, and
  // becomes 0x10001020000.
  Target.RootBridgeAddress = Register < 256 ? Base | Register : Base | Register << 32;
  return Target;
}

// TRUE when one of the bridge's descriptors of ResourceType contains Value.
BOOLEAN BridgeDecodes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge, UINT8 ResourceType, UINT64 Value) {
  // A bridge that cannot report its resources counts as not decoding the value, so RunMm goes on
  // to the next one.
  VOID *Resources = nullptr;
  if (Bridge->Configuration == nullptr || EFI_ERROR(Bridge->Configuration(Bridge, &Resources)) ||
      Resources == nullptr) {
    return FALSE;
  }
  const auto *Cursor = static_cast<const UINT8 *>(Resources);
  // A list longer than any real one is not walked further.
  for (UINTN Guard = 0; Guard < 256 && *Cursor == ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR; Guard++) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Descriptor;
    // Copied out because the descriptors are packed byte data and may lie at unaligned addresses.
    MemoryCopy(&Descriptor, Cursor, sizeof(Descriptor));
    if (Descriptor.ResType == ResourceType && Descriptor.AddrRangeMin <= Value && Value <= Descriptor.AddrRangeMax) {
      return TRUE;
    }
    Cursor += sizeof(Descriptor);
  }
  return FALSE;
}

// One item between Buffer and the address, by the space's road.
VOID AccessAddressSpace(ACCESS_SPACE Space, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge, EFI_CPU_IO2_PROTOCOL *CpuIo,
                        BOOLEAN Read, UINT64 Address, UINT32 WidthCode, UINT64 *Value) {
  // WidthCode is the base-2 logarithm of the item size, 0 to 3. These are also the values of the
  // 8-bit to 64-bit widths in both protocol enumerations, which is what makes the two casts below
  // valid.
  UINTN Bytes = static_cast<UINTN>(1) << WidthCode;
  auto Width = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(WidthCode);
  auto CpuWidth = static_cast<EFI_CPU_IO_PROTOCOL_WIDTH>(WidthCode);
  switch (Space) {
    case SpaceMemory:
      if (Read) {
        *Value = 0;
        MemoryCopy(Value, reinterpret_cast<const VOID *>(Address), Bytes);
      } else {
        MemoryCopy(reinterpret_cast<VOID *>(Address), Value, Bytes);
      }
      return;
    case SpaceMmio: {
      EFI_STATUS Status = EFI_UNSUPPORTED;
      // Three ways are tried in turn: the root bridge, the CPU I/O protocol, then a direct access.
      // Status starts as an error so that a missing bridge falls through to the next one.
      if (RootBridge != nullptr) {
        // For items under 8 bytes the protocol fills only the low part of *Value, so callers pass
        // it in as zero.
        Status = Read ? RootBridge->Mem.Read(RootBridge, Width, Address, 1, Value)
                      : RootBridge->Mem.Write(RootBridge, Width, Address, 1, Value);
      }
      if (EFI_ERROR(Status) && CpuIo != nullptr) {
        Status = Read ? CpuIo->Mem.Read(CpuIo, CpuWidth, Address, 1, Value)
                      : CpuIo->Mem.Write(CpuIo, CpuWidth, Address, 1, Value);
      }
      if (!EFI_ERROR(Status)) return;
      auto Mmio = static_cast<UINTN>(Address);
      if (Read) {
        *Value = Bytes == 1   ? MmioGet8(Mmio)
                 : Bytes == 2 ? MmioGet16(Mmio)
                 : Bytes == 4 ? MmioGet32(Mmio)
                              : MmioGet64(Mmio);
      } else if (Bytes == 1) {
        MmioPut8(Mmio, static_cast<UINT8>(*Value));
      } else if (Bytes == 2) {
        MmioPut16(Mmio, static_cast<UINT16>(*Value));
      } else if (Bytes == 4) {
        MmioPut32(Mmio, static_cast<UINT32>(*Value));
      } else {
        MmioPut64(Mmio, *Value);
      }
      return;
    }
    case SpaceIo: {
      EFI_STATUS Status = EFI_UNSUPPORTED;
      if (RootBridge != nullptr) {
        Status = Read ? RootBridge->Io.Read(RootBridge, Width, Address, 1, Value)
                      : RootBridge->Io.Write(RootBridge, Width, Address, 1, Value);
      }
      if (EFI_ERROR(Status) && CpuIo != nullptr) {
        Status = Read ? CpuIo->Io.Read(CpuIo, CpuWidth, Address, 1, Value)
                      : CpuIo->Io.Write(CpuIo, CpuWidth, Address, 1, Value);
      }
      // This processor has no port space: nothing answers.
      if (EFI_ERROR(Status) && Read) *Value = 0;
      return;
    }
    case SpacePci:
    case SpacePciExpress: {
      // RootBridge is used without a null test: RunMm returns early for both PCI spaces when no
      // bridge matches. The statuses are dropped, so after a failed read the caller prints
      // whatever *Value holds.
      UINT64 Target = DecodePci(Space, Address).RootBridgeAddress;
      if (Read) {
        RootBridge->Pci.Read(RootBridge, Width, Target, 1, Value);
      } else {
        RootBridge->Pci.Write(RootBridge, Width, Target, 1, Value);
      }
      return;
    }
  }
}

VOID PrintItem(ACCESS_SPACE Space, UINT64 Address, UINT32 Bytes, UINT64 Value) {
  Say(kLabels[Space]);
  Say(STR_D1_MM_ADDRESS, Address);
  // Two hexadecimal digits per byte, so a 4-byte item is padded to a width of 8.
  Say(STR_D1_MM_VALUE, static_cast<UINTN>(Bytes * 2), Value);
}

// Parses hexadecimal text not above Mask.
BOOLEAN ParseValue(const CHAR16 *Text, UINT64 Mask, UINT64 *Value) {
  return !EFI_ERROR(TextToUint64(Text, Value, TRUE, FALSE)) && *Value <= Mask;
}

// Shows an item, then acts on the answer: an empty line moves on, a value is written before moving
// on, and a dot or q leaves. Bad input stays at the same address, which is then read again. Every
// turn starts with a read, which matters for device registers that change when read.
COMMAND_STATUS Interact(ACCESS_SPACE Space, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge, EFI_CPU_IO2_PROTOCOL *CpuIo,
                        UINT64 Address, UINT32 WidthCode, UINT64 Mask) {
  UINT32 Bytes = 1U << WidthCode;
  for (;;) {
    UINT64 Value = 0;
    AccessAddressSpace(Space, RootBridge, CpuIo, TRUE, Address, WidthCode, &Value);
    PrintItem(Space, Address, Bytes, Value);
    Say(STR_D1_MM_PROMPT);
    CHAR16 *Line = nullptr;
    EFI_STATUS Status = PromptForAnswer(PromptFreeText, nullptr, reinterpret_cast<VOID **>(&Line));
    if (EFI_ERROR(Status) || Line == nullptr) {
      // Line belongs to this loop, and each way out of a turn has to release it.
      PoolRelease(Line);
      Say(STR_D1_LINE_END);
      // Only an abort becomes an error; other ends of input finish the command normally.
      return Status == EFI_ABORTED ? SHELL_ABORTED : SHELL_SUCCESS;
    }
    const CHAR16 *Text = Line;
    while (*Text == u' ' || *Text == u'\t') Text++;
    if (WideCompare(Text, u".") == 0 || WideCompare(Text, u"q") == 0 || WideCompare(Text, u"Q") == 0) {
      PoolRelease(Line);
      Say(STR_D1_LINE_END);
      return SHELL_SUCCESS;
    }
    if (*Text != 0) {
      UINT64 NewValue = 0;
      if (!ParseValue(Text, Mask, &NewValue)) {
        PoolRelease(Line);
        Say(STR_D1_LINE_END);
        Say(STR_D1_MM_BAD_INPUT, u"mm");
        continue;  // the same address again
      }
      AccessAddressSpace(Space, RootBridge, CpuIo, FALSE, Address, WidthCode, &NewValue);
    }
    PoolRelease(Line);
    Address += Bytes;
    Say(STR_D1_LINE_END);
  }
}

COMMAND_STATUS RunMm(ARG_PACKAGE *Package) {
  UINTN Count = CountPositionalArgs(Package);
  static const CHAR16 *const kSpaceOptions[] = {u"-mem", u"-mmio", u"-io", u"-pci", u"-pcie"};
  ACCESS_SPACE Space = SpaceMemory;
  UINTN Spaces = 0;
  for (UINTN Index = 0; Index < 5; Index++) {
    if (HasArgFlag(Package, kSpaceOptions[Index])) {
      Space = static_cast<ACCESS_SPACE>(Index);
      Spaces++;
    }
  }
  if (Count < 2) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, u"mm");
  // Count includes the command name, so 3 means an address and a value. Two space options at once
  // are refused with the same message as surplus arguments.
  if (Count > 3 || Spaces > 1) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"mm");
  UINT32 WidthCode = 0;
  if (HasArgFlag(Package, u"-w")) {
    const CHAR16 *Text = GetArgValue(Package, u"-w");
    if (Text == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_MISSING_VALUE, u"mm", u"-w");
    UINT64 Width = 0;
    if (EFI_ERROR(TextToUint64(Text, &Width, FALSE, FALSE)) || (Width != 1 && Width != 2 && Width != 4 && Width != 8)) {
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_BAD_VALUE, u"mm", Text, u"-w");
    }
    WidthCode = Width == 1 ? 0 : Width == 2 ? 1 : Width == 4 ? 2 : 3;
  }
  UINT32 Bytes = 1U << WidthCode;
  // The largest value an item can hold: 0xFF for one byte, 0xFFFFFFFF for four. Eight bytes need
  // their own case, as shifting a 64-bit value by 64 is undefined.
  UINT64 Mask = WidthCode == 3 ? MAX_UINT64 : (1ULL << (8 * Bytes)) - 1;
  const CHAR16 *AddressText = GetPositionalArg(Package, 1);
  UINT64 Address = 0;
  if (EFI_ERROR(TextToUint64(AddressText, &Address, TRUE, FALSE))) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, u"mm", AddressText);
  }
  // With -w 4, address 0x1002 is refused, since it leaves a remainder of 2.
  if (Address % Bytes != 0) return Fail(SHELL_INVALID_PARAMETER, STR_D1_MM_NOT_ALIGNED, u"mm", Address);

  EFI_CPU_IO2_PROTOCOL *CpuIo = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiCpuIo2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&CpuIo)))) {
    CpuIo = nullptr;
  }
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, nullptr, &HandleCount, &Handles))) {
    HandleCount = 0;
    Handles = nullptr;
  }
  BOOLEAN IsPci = Space == SpacePci || Space == SpacePciExpress;
  if (HandleCount == 0 && IsPci) return Fail(SHELL_NOT_FOUND, STR_D1_NO_ROOT_BRIDGE, u"mm");
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge = nullptr;
  PCI_TARGET Target = IsPci ? DecodePci(Space, Address) : PCI_TARGET{};
  // Stops at the first bridge that fits. For SpaceMemory no test below sets Fits, so RootBridge
  // stays null and the access goes straight to the address.
  for (UINTN Index = 0; Index < HandleCount && RootBridge == nullptr; Index++) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Candidate = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiPciRootBridgeIoProtocolGuid,
                                      reinterpret_cast<VOID **>(&Candidate)))) {
      continue;
    }
    BOOLEAN Fits = FALSE;
    if (Space == SpaceMmio) Fits = BridgeDecodes(Candidate, ACPI_ADDRESS_SPACE_TYPE_MEM, Address);
    if (Space == SpaceIo) Fits = BridgeDecodes(Candidate, ACPI_ADDRESS_SPACE_TYPE_IO, Address);
    if (IsPci) {
      // Bus numbers repeat across segments, so the segment has to match as well as the bus range.
      Fits = Candidate->SegmentNumber == Target.Segment &&
             BridgeDecodes(Candidate, ACPI_ADDRESS_SPACE_TYPE_BUS, Target.Bus);
    }
    if (Fits) RootBridge = Candidate;
  }
  // Only the handle array is freed here; the protocol interface kept in RootBridge does not live
  // in it.
  PoolRelease(Handles);
  // This return is what lets AccessAddressSpace use the bridge unchecked for PCI. SpaceMmio and
  // SpaceIo may go on without one.
  if (IsPci && RootBridge == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_D1_MM_BAD_PCI_ADDRESS, u"mm", Address);

  if (Count == 3) {
    const CHAR16 *ValueText = GetPositionalArg(Package, 2);
    UINT64 Value = 0;
    if (!ParseValue(ValueText, Mask, &Value))
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, u"mm", ValueText);
    // A value on the command line is written once, with neither a read before it nor a prompt
    // after it.
    AccessAddressSpace(Space, RootBridge, CpuIo, FALSE, Address, WidthCode, &Value);
    return SHELL_SUCCESS;
  }
  BOOLEAN InScript = ActiveScript() != nullptr;
  // A script must not stop at a prompt, so it takes the single-read path even without -n. The read
  // is carried out, but its result is printed only outside a script.
  if (InScript || HasArgFlag(Package, u"-n")) {
    UINT64 Value = 0;
    AccessAddressSpace(Space, RootBridge, CpuIo, TRUE, Address, WidthCode, &Value);
    if (!InScript) {
      PrintItem(Space, Address, Bytes, Value);
      Say(STR_D1_LINE_END);
    }
    return SHELL_SUCCESS;
  }
  return Interact(Space, RootBridge, CpuIo, Address, WidthCode, Mask);
}

}  // namespace

COMMAND_STATUS RunMmCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kMmOptions, FALSE, u"mm", gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package, &Result)) {
    return Result;
  }
  Result = RunMm(Package);
  FreeArgPackage(Package);
  return Result;
}
