// The iSCSI Boot Firmware Table: the initiator, and for each attempt an operating system should log in
// to again its NIC and its target, published through the ACPI table protocol.
#include "IscsiIbft.h"

#include "../../library/hii/HiiHelpers.h"
#include "../../library/memory/Memory.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../../library/strings/Strings.h"
#include "../../uefi/Protocol/AcpiTable.h"
#include "IscsiDriver.h"

namespace {

// Rounds up to the next multiple of 8 and leaves multiples alone: 74 gives 80, 80 stays 80.
UINTN Align8(UINTN Value) { return (Value + 7) & ~UINTN(7); }

// The OEM identifiers of the XSDT (or RSDT). EFI_NOT_FOUND: no RSDP; EFI_UNSUPPORTED: no root table.
EFI_STATUS ReadRootTableHeader(const EFI_ACPI_DESCRIPTION_HEADER **Root) {
  VOID *Table = nullptr;
  // The ACPI 2.0 entry is preferred because its root pointer can carry a 64-bit XSDT address; the
  // 1.0 entry is only a fallback.
  if (EFI_ERROR(LookUpSystemConfigTable(&gEfiAcpi20TableGuid, &Table)) &&
      EFI_ERROR(LookUpSystemConfigTable(&gEfiAcpi10TableGuid, &Table))) {
    Table = nullptr;
  }
  const auto *Rsdp = static_cast<const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *>(Table);
  if (Rsdp == nullptr) return EFI_NOT_FOUND;
  // The revision is tested first because an ACPI 1.0 root pointer ends before XsdtAddress, so that
  // field must not be read there. A newer one with a zero XSDT address still falls back to the
  // RSDT.
  UINT64 Address = Rsdp->Revision > 1 && Rsdp->XsdtAddress != 0 ? Rsdp->XsdtAddress : Rsdp->RsdtAddress;
  if (Address == 0) return EFI_UNSUPPORTED;
  *Root = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(static_cast<UINTN>(Address));
  return EFI_SUCCESS;
}

// Disabled attempts, Kerberos attempts and those not marked InIbft are left out. In multipath mode
// an attempt must also be enabled for MPIO; otherwise any enabled mode passes.
BOOLEAN DescribedInIbft(const ISCSI_ATTEMPT_RECORD *A) {
  const ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  if (A->IscsiMode == ISCSI_MODE_DISABLED || A->AuthenticationType == ISCSI_AUTH_TYPE_KRB || !A->InIbft) return FALSE;
  return !S->MpioMode || A->IscsiMode == ISCSI_MODE_ENABLED_FOR_MPIO;
}

// The attempts the table describes, entry 0 the selected one; none when the selected one is not
// described. Returns how many were put into Out.
UINTN CollectEntries(ISCSI_ATTEMPT_RECORD *Out[ISCSI_MAX_ATTEMPTS]) {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  if (!S->AttemptSelected) return 0;
  ISCSI_ATTEMPT_RECORD *Selected = FindAttemptByIndex(&S->AttemptList, S->SelectedAttemptIndex);
  if (Selected == nullptr || !DescribedInIbft(Selected)) return 0;
  UINTN Count = 0;
  // The selected attempt goes first whatever its list position, since the table builder gives
  // entry 0 different flags. With list order 3, 1, 2 and attempt 1 selected, the result is 1, 3,
  // 2.
  Out[Count++] = Selected;
  for (LIST_LINK *L = ListFirst(&S->AttemptList); !ListIsHead(&S->AttemptList, L) && Count < ISCSI_MAX_ATTEMPTS;
       L = ListNext(L)) {
    auto *A = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
    if (A != Selected && DescribedInIbft(A)) Out[Count++] = A;
  }
  return Count;
}

BOOLEAN UsesChap(const ISCSI_ATTEMPT_RECORD *A) { return A->AuthenticationType == ISCSI_AUTH_TYPE_CHAP; }
BOOLEAN UsesMutualChap(const ISCSI_ATTEMPT_RECORD *A) { return UsesChap(A) && A->ChapType == ISCSI_CHAP_MUTUAL; }

// Bytes the attempt's strings take on the heap, terminators included.
UINTN HeapBytesOf(const ISCSI_ATTEMPT_RECORD *A) {
  // These conditions must match the pushes in InstallBootFirmwareTable, or the table is sized
  // wrongly. One-way CHAP with a 20-character target name, a 5-character CHAP name and a
  // 12-character secret needs 21 + 6 + 13 = 40 bytes.
  UINTN Bytes = AsciiLengthBounded(A->TargetName, sizeof A->TargetName) + 1;
  if (UsesChap(A)) {
    Bytes += AsciiLengthBounded(A->ChapName, sizeof A->ChapName) + 1;
    Bytes += AsciiLengthBounded(A->ChapSecret, sizeof A->ChapSecret) + 1;
  }
  if (UsesMutualChap(A)) {
    Bytes += AsciiLengthBounded(A->ReverseChapName, sizeof A->ReverseChapName) + 1;
    Bytes += AsciiLengthBounded(A->ReverseChapSecret, sizeof A->ReverseChapSecret) + 1;
  }
  return Bytes;
}

// An attempt that logged in over IPv6 is described with its IPv6 addresses.
BOOLEAN DescribedAsIp6(const ISCSI_ATTEMPT_RECORD *A) {
  return A->IpMode == ISCSI_IP_MODE_IP6 ||
         (A->IpMode == ISCSI_IP_MODE_AUTOCONFIG && A->AutoConfigResult == ISCSI_AUTOCONFIG_IP6);
}

UINT8 MaskPrefix(const EFI_IPv4_ADDRESS &Mask) {
  UINT32 M = (UINT32)Mask.Addr[0] << 24 | (UINT32)Mask.Addr[1] << 16 | (UINT32)Mask.Addr[2] << 8 | Mask.Addr[3];
  UINT8 Length = 0;
  while (Length < 32 && (M & (0x80000000u >> Length)) != 0) ++Length;
  // A mask with a hole has no prefix length.
  return Length < 32 && (M << Length) != 0 ? 0 : Length;
}

// Address: the 16 bytes of an attempt's address field (packed, so taken as bytes).
VOID StoreAddress(const ISCSI_ATTEMPT_RECORD *A, const UINT8 *Address, UINT8 *Out) {
  // The choice follows the attempt's IP mode, not the address bytes, so all addresses of one
  // attempt are written in the same family.
  if (DescribedAsIp6(A)) {
    MemoryCopy(Out, Address, 16);
  } else {
    StoreIp4AsMapped(reinterpret_cast<const EFI_IPv4_ADDRESS *>(Address), Out);
  }
}

// Keeps only the low 16 bits, so lengths and table offsets passed here must stay below 65536.
VOID Put16(UINT8 *At, UINTN Value) { PutUnaligned16(At, (UINT16)Value); }

// Structure header: ID, version 1, length, index, flags.
VOID PutStructureHeader(UINT8 *At, UINT8 Id, UINT16 Length, UINT8 Index, UINT8 Flags) {
  At[0] = Id;
  At[1] = 1;
  Put16(At + 2, Length);
  At[4] = Index;
  At[5] = Flags;
}

// Pushes Text and writes its length and offset at Field (two UINT16). FALSE when it would not fit.
BOOLEAN PushField(UINT8 *Table, UINTN *Heap, UINTN Floor, const CHAR8 *Text, UINTN Size, UINT8 *Field) {
  UINTN Length = AsciiLengthBounded(Text, Size);
  if (!PushIbftHeapString(Table, Heap, Floor, Text, Length)) return FALSE;
  // The recorded length leaves out the terminator, although the heap holds one.
  Put16(Field, Length);
  // The push has just moved *Heap down to the first byte of this string, so it now is the string's
  // offset from the table start.
  Put16(Field + 2, *Heap);
  return TRUE;
}

}  // namespace

// The heap grows downwards from the table end towards Floor, the end of the fixed structures. With
// *Heap at 1024, a 20-character string lands at 1003 to 1022, its terminator at 1023, and *Heap
// becomes 1003. On FALSE neither the table nor *Heap has changed.
BOOLEAN PushIbftHeapString(UINT8 *Table, UINTN *Heap, UINTN Floor, const CHAR8 *Text, UINTN Length) {
  // The first comparison keeps the unsigned subtraction in the second from wrapping to a huge free
  // size.
  if (*Heap < Floor || *Heap - Floor < Length + 1) return FALSE;
  *Heap -= Length + 1;
  MemoryCopy(Table + *Heap, Text, Length);
  Table[*Heap + Length] = 0;
  return TRUE;
}

VOID StoreIp4AsMapped(const EFI_IPv4_ADDRESS *Address, UINT8 Out[16]) {
  MemoryZero(Out, 16);
  Out[10] = 0xFF;
  Out[11] = 0xFF;
  MemoryCopy(Out + 12, Address->Addr, 4);
}

// Adding the result to the summed bytes gives 0 modulo 256: 0x90 and 0x80 sum to 0x10 after the
// carry is lost, so 0xF0 is returned.
UINT8 NegatedByteSum(const UINT8 *Bytes, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN I = 0; I < Length; ++I) Sum = (UINT8)(Sum + Bytes[I]);
  return (UINT8)(0 - Sum);
}

UINTN IbftTableLength(UINTN Entries, UINTN HeapBytes) {
  // Each entry adds two 16-bit offsets behind the first 10 bytes, so three entries need 22 bytes;
  // up to two use the fixed length. InstallBootFirmwareTable repeats this formula and the layout
  // in End, so the two must change together.
  UINTN ControlLength = Entries > 2 ? 10 + 4 * Entries : IBFT_CONTROL_LENGTH;
  UINTN End = Align8(IBFT_HEADER_LENGTH + ControlLength) + Align8(IBFT_INITIATOR_LENGTH) +
              Entries * (Align8(IBFT_NIC_LENGTH) + Align8(IBFT_TARGET_LENGTH));
  UINTN Needed = Align8(End + HeapBytes);
  // Padding up to the minimum falls between the structures and the strings, because strings are
  // placed from the end.
  return Needed > IBFT_MIN_TABLE_LENGTH ? Needed : IBFT_MIN_TABLE_LENGTH;
}

EFI_STATUS InstallBootFirmwareTable() {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  if (S == nullptr) return EFI_NOT_READY;
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiAcpiTableProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto *Acpi = static_cast<EFI_ACPI_TABLE_PROTOCOL *>(Interface);
  const EFI_ACPI_DESCRIPTION_HEADER *Root = nullptr;
  Status = ReadRootTableHeader(&Root);
  if (Status == EFI_NOT_FOUND || Status == EFI_UNSUPPORTED) return EFI_SUCCESS;  // nowhere to publish

  // The old table is removed before the checks below, so a configuration with nothing left to
  // describe also loses its stale table. If removal fails, the key is kept for another try.
  if (S->IbftTableKey != 0) {
    Status = Acpi->UninstallAcpiTable(Acpi, S->IbftTableKey);
    if (EFI_ERROR(Status)) return Status;
    S->IbftTableKey = 0;
  }
  // In multipath mode there is nothing to publish once every counted attempt uses Kerberos, for
  // example 3 of 3.
  if (S->MpioMode ? S->MpioKrbCount >= S->MpioCount : S->ValidSinglePathCount == 0) return EFI_SUCCESS;

  // What is written, counted first: the control structure and the table are sized from it.
  ISCSI_ATTEMPT_RECORD *Entries[ISCSI_MAX_ATTEMPTS];
  // Count may be 0, in which case the table describes just the initiator.
  UINTN Count = CollectEntries(Entries);
  UINTN NameLength = AsciiLengthBounded(S->InitiatorName, sizeof S->InitiatorName);
  UINTN HeapBytes = NameLength + 1;
  for (UINTN I = 0; I < Count; ++I) HeapBytes += HeapBytesOf(Entries[I]);
  UINTN Length = IbftTableLength(Count, HeapBytes);
  // Zeroed memory matters: fields not written below, such as CHAP fields of an attempt without
  // CHAP, must read as 0.
  auto *Table = static_cast<UINT8 *>(PoolAllocZeroed(Length));
  if (Table == nullptr) return EFI_OUT_OF_RESOURCES;

  auto *Header = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>(Table);
  Header->Signature = SIGNATURE_32('i', 'B', 'F', 'T');
  Header->Length = (UINT32)Length;
  Header->Revision = 1;
  MemoryCopy(Header->OemId, Root->OemId, sizeof Header->OemId);
  MemoryCopy(&Header->OemTableId, &Root->OemTableId, sizeof Header->OemTableId);

  UINT8 *Control = Table + IBFT_HEADER_LENGTH;
  UINTN ControlLength = Count > 2 ? 10 + 4 * Count : IBFT_CONTROL_LENGTH;
  PutStructureHeader(Control, IBFT_ID_CONTROL, (UINT16)ControlLength, 0, 0);
  UINTN InitiatorAt = Align8(IBFT_HEADER_LENGTH + ControlLength);
  Put16(Control + 8, InitiatorAt);
  UINT8 *Initiator = Table + InitiatorAt;
  PutStructureHeader(Initiator, IBFT_ID_INITIATOR, IBFT_INITIATOR_LENGTH, 0, 3);

  UINTN Heap = Length;
  // First byte behind the last target structure; strings may fill the space down to here but not
  // below.
  UINTN Floor =
      InitiatorAt + Align8(IBFT_INITIATOR_LENGTH) + Count * (Align8(IBFT_NIC_LENGTH) + Align8(IBFT_TARGET_LENGTH));
  BOOLEAN Fits = PushField(Table, &Heap, Floor, S->InitiatorName, sizeof S->InitiatorName, Initiator + 70);

  UINTN At = InitiatorAt + Align8(IBFT_INITIATOR_LENGTH);
  for (UINTN I = 0; I < Count && Fits; ++I) {
    ISCSI_ATTEMPT_RECORD *A = Entries[I];
    UINT8 *Nic = Table + At;
    UINT8 *Target = Nic + Align8(IBFT_NIC_LENGTH);
    // The control structure holds a NIC and target offset pair per entry: entry 1 uses bytes 14
    // and 16.
    Put16(Control + 10 + 4 * I, At);
    Put16(Control + 12 + 4 * I, At + Align8(IBFT_NIC_LENGTH));
    At += Align8(IBFT_NIC_LENGTH) + Align8(IBFT_TARGET_LENGTH);

    // The flags differ in bit 1, which is set for entry 0 alone; the target flags below follow the
    // same pattern.
    PutStructureHeader(Nic, IBFT_ID_NIC, IBFT_NIC_LENGTH, (UINT8)I, I == 0 ? 7 : 5);
    StoreAddress(A, A->LocalIp.v6.Addr, Nic + 6);
    Nic[22] = DescribedAsIp6(A) ? A->PrefixLength : MaskPrefix(A->SubnetMask);
    Nic[23] = A->InitiatorInfoFromDhcp ? 3 : 1;
    StoreAddress(A, A->Gateway.v6.Addr, Nic + 24);
    StoreAddress(A, A->PrimaryDns.v6.Addr, Nic + 40);
    StoreAddress(A, A->SecondaryDns.v6.Addr, Nic + 56);
    StoreAddress(A, A->DhcpServer.v6.Addr, Nic + 72);
    ISCSI_NIC_ENTRY *Entry = FindNicByIndex(A->NicIndex);
    // Without a matching NIC record the VLAN id, MAC and PCI location stay 0, but the entry is
    // still written.
    if (Entry != nullptr) {
      Put16(Nic + 88, Entry->VlanId);
      MemoryCopy(Nic + 90, Entry->Mac.Addr, 6);
      // Packs bus, device and function into 16 bits: bus 2, device 3, function 1 gives 0x0219.
      Put16(Nic + 96, (Entry->PciBus << 8) | (Entry->PciDevice << 3) | Entry->PciFunction);
    }

    PutStructureHeader(Target, IBFT_ID_TARGET, IBFT_TARGET_LENGTH, (UINT8)I, I == 0 ? 3 : 1);
    StoreAddress(A, A->TargetIp.v6.Addr, Target + 6);
    Put16(Target + 22, A->TargetPort);
    MemoryCopy(Target + 24, A->BootLun, 8);
    // Mutual CHAP is tested first because UsesChap is true for it as well.
    Target[32] = UsesMutualChap(A) ? 2 : UsesChap(A) ? 1 : 0;
    // Ties the target to the NIC structure written with the same index in this pass.
    Target[33] = (UINT8)I;
    Fits = PushField(Table, &Heap, Floor, A->TargetName, sizeof A->TargetName, Target + 34);
    if (Fits && UsesChap(A)) {
      Fits = PushField(Table, &Heap, Floor, A->ChapName, sizeof A->ChapName, Target + 38) &&
             PushField(Table, &Heap, Floor, A->ChapSecret, sizeof A->ChapSecret, Target + 42);
    }
    if (Fits && UsesMutualChap(A)) {
      Fits = PushField(Table, &Heap, Floor, A->ReverseChapName, sizeof A->ReverseChapName, Target + 46) &&
             PushField(Table, &Heap, Floor, A->ReverseChapSecret, sizeof A->ReverseChapSecret, Target + 50);
    }
  }
  // Strings already pushed may include secrets, hence the wipe before release. The previous table
  // is already uninstalled here, so none stays published.
  if (!Fits) {
    // The table was sized for its strings; a miss here is a fault, never a table with overlapping parts.
    MemoryZero(Table, Length);
    PoolRelease(Table);
    return EFI_BUFFER_TOO_SMALL;
  }
  // Must come after the last write to the table. The checksum field is still 0 while summing, so
  // storing the result makes the whole table sum to 0.
  Header->Checksum = NegatedByteSum(Table, Length);
  // The ACPI protocol keeps its own copy, which is why this buffer can be wiped and freed right
  // after.
  Status = Acpi->InstallAcpiTable(Acpi, Table, Length, &S->IbftTableKey);
  // A zero key keeps later install and remove calls from uninstalling a table that was never
  // published.
  if (EFI_ERROR(Status)) S->IbftTableKey = 0;
  // The table carries CHAP secrets: wipe the working copy.
  MemoryZero(Table, Length);
  PoolRelease(Table);
  return Status;
}

EFI_STATUS RemoveBootFirmwareTable() {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  // Having no table installed counts as success, so repeated calls do no harm.
  if (S == nullptr || S->IbftTableKey == 0) return EFI_SUCCESS;
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiAcpiTableProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto *Acpi = static_cast<EFI_ACPI_TABLE_PROTOCOL *>(Interface);
  Status = Acpi->UninstallAcpiTable(Acpi, S->IbftTableKey);
  // The key survives a failed uninstall, so a later call can try again.
  if (!EFI_ERROR(Status)) S->IbftTableKey = 0;
  return Status;
}
