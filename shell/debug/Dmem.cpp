// dmem: dump memory or memory-mapped I/O, or the system table with the main configuration tables.
#include "Debug1Internal.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/PciRootBridgeIo.h"

namespace {

using namespace debug1;

// Settles an address and a size from the arguments, then prints a hex dump by one of two paths.
// With -mmio the bytes are first read through a PCI root bridge into a temporary buffer; otherwise
// the dump reads memory in place. A dump that starts at the system table is followed by a summary
// of its pointers and configuration tables. The command entry at the end frees the parsed
// arguments once the work is done.
const ARG_OPTION kDmemOptions[] = {{u"-mmio", ArgKindFlag}, {nullptr, ArgKindEnd}};

constexpr EFI_GUID kAcpi10Guid = {0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kAcpi20Guid = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
// This GUID, kAcpi10Guid and kSmbiosGuid differ only in the last byte of the first field (2F, 30,
// 31), so one wrong digit would match another table.
constexpr EFI_GUID kMpsGuid = {0xEB9D2D2F, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kSmbiosGuid = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kSmbios3Guid = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

// Walks the configuration table once and keeps the address of each known entry; a table that is
// absent is shown as 0. Both SMBIOS GUIDs fill the same variable, so if both are present the later
// entry wins.
VOID ShowSystemTable() {
  UINT64 Acpi10 = 0;
  UINT64 Acpi20 = 0;
  UINT64 Mps = 0;
  UINT64 Smbios = 0;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE &Entry = gST->ConfigurationTable[Index];
    auto Address = static_cast<UINT64>(reinterpret_cast<UINTN>(Entry.VendorTable));
    if (GuidEqual(&Entry.VendorGuid, &kAcpi10Guid)) Acpi10 = Address;
    if (GuidEqual(&Entry.VendorGuid, &kAcpi20Guid)) Acpi20 = Address;
    if (GuidEqual(&Entry.VendorGuid, &kMpsGuid)) Mps = Address;
    if (GuidEqual(&Entry.VendorGuid, &kSmbiosGuid) || GuidEqual(&Entry.VendorGuid, &kSmbios3Guid)) Smbios = Address;
  }
  auto Of = [](const VOID *Pointer) { return static_cast<UINT64>(reinterpret_cast<UINTN>(Pointer)); };
  Say(STR_D1_DMEM_SYSTEM_TABLE, Of(gST), gST->Hdr.HeaderSize, gST->Hdr.Revision, Of(gST->ConIn), Of(gST->ConOut),
      Of(gST->StdErr), Of(gST->RuntimeServices), Of(gST->BootServices), UINT64{0}, Acpi10, Acpi20, Mps, Smbios);
}

COMMAND_STATUS RunDmem(ARG_PACKAGE *Package) {
  UINTN Count = CountPositionalArgs(Package);
  // The command name counts as argument 0, so "dmem 1000 20" gives a count of 3, the largest
  // accepted.
  if (Count > 3) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"dmem");
  UINT64 Address = static_cast<UINT64>(reinterpret_cast<UINTN>(gST));
  UINT64 Size = sizeof(EFI_SYSTEM_TABLE);
  if (Count >= 2) {
    const CHAR16 *Text = GetPositionalArg(Package, 1);
    if (EFI_ERROR(TextToUint64(Text, &Address, TRUE, FALSE))) {
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, u"dmem", Text);
    }
    Size = 512;
  }
  if (Count == 3) {
    const CHAR16 *Text = GetPositionalArg(Package, 2);
    // The limit lets Size fit in UINTN, so the casts below lose no bits even where UINTN is 32
    // bits wide.
    if (EFI_ERROR(TextToUint64(Text, &Size, TRUE, FALSE)) || Size > MAX_UINTN / 2) {
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, u"dmem", Text);
    }
  }
  if (HasArgFlag(Package, u"-mmio")) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge = nullptr;
    if (EFI_ERROR(
            gBS->LocateProtocol(&gEfiPciRootBridgeIoProtocolGuid, nullptr, reinterpret_cast<VOID **>(&RootBridge)))) {
      return Fail(SHELL_NOT_FOUND, STR_D1_NO_ROOT_BRIDGE, u"dmem");
    }
    // A size of 0 still asks for one byte, so a null result can only mean that memory ran out.
    VOID *Buffer = PoolAllocZeroed(Size == 0 ? 1 : static_cast<UINTN>(Size));
    if (Buffer == nullptr) return SHELL_OUT_OF_RESOURCES;
    EFI_STATUS Status = RootBridge->Mem.Read(RootBridge, EfiPciWidthUint8, Address, static_cast<UINTN>(Size), Buffer);
    COMMAND_STATUS Result = SHELL_SUCCESS;
    if (EFI_ERROR(Status)) {
      Result = Fail(SHELL_NOT_FOUND, STR_D1_DMEM_MMIO_FAILED, u"dmem");
    } else {
      Say(STR_D1_DMEM_MMIO_HEADER, Address, Size);
      PrintHexDump(2, static_cast<UINTN>(Address), static_cast<UINTN>(Size), Buffer);
    }
    PoolRelease(Buffer);
    return Result;
  }
  Say(STR_D1_DMEM_HEADER, Address, Size);
  PrintHexDump(2, static_cast<UINTN>(Address), static_cast<UINTN>(Size), reinterpret_cast<const VOID *>(Address));
  // The test is on the address alone, so typing the system table's own address also brings the
  // summary, whatever size was given.
  if (Address == static_cast<UINT64>(reinterpret_cast<UINTN>(gST))) ShowSystemTable();
  return SHELL_SUCCESS;
}

}  // namespace

COMMAND_STATUS RunDmemCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kDmemOptions, FALSE, u"dmem", gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  Result = RunDmem(Package);
  FreeArgPackage(Package);
  return Result;
}
