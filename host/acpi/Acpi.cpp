// RSDP, XSDT and the ACPI table protocol of the host firmware (see Acpi.h).
#include "host/acpi/Acpi.h"

#include <cstring>
#include <map>
#include <memory>

#include "host/Firmware.h"
#include "uefi/Protocol/AcpiTable.h"

namespace host::acpi {
namespace {

// The XSDT buffer has room for this many entries and never grows, because the RSDP publishes its
// address once. InstallTable refuses a table beyond the limit.
constexpr UINTN kXsdtEntries = 64;

struct State {
  // The configuration table and the RSDP hold raw addresses into this State, so it lives on the
  // heap and must not move or be copied while installed.
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER Rsdp = {};
  // Packed in a byte buffer: the entries follow the 36-byte header without padding.
  alignas(8) UINT8 Xsdt[sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 8 * kXsdtEntries] = {};
  std::map<UINTN, std::unique_ptr<std::vector<UINT8>>> Installed;  // by key, in install order
  // Keys only rise within one State and are never handed out again, so the key of an uninstalled
  // table finds nothing.
  UINTN NextKey = 1;
  UINTN Installs = 0, Uninstalls = 0;
  EFI_HANDLE Handle = nullptr;
};

// Null before InstallAcpi and again after Shutdown; the protocol functions then answer
// EFI_NOT_READY and the readers return empty results.
State *Current = nullptr;

UINT8 Sum(const UINT8 *Bytes, size_t Length) {
  UINT8 S = 0;
  for (size_t I = 0; I < Length; ++I) S = UINT8(S + Bytes[I]);
  return S;
}

// The old checksum byte is zeroed first so that it does not count in the sum. If the other bytes
// sum to 0xF0 modulo 256, the byte becomes 0x10 and the whole table sums to 0.
void FixChecksum(UINT8 *Table, size_t Length, size_t ChecksumAt) {
  Table[ChecksumAt] = 0;
  Table[ChecksumAt] = UINT8(-Sum(Table, Length));
}

EFI_ACPI_DESCRIPTION_HEADER *XsdtHeader() { return reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>(Current->Xsdt); }

// Writes the whole list anew after each change, so no gap is left by a removed table. Entries
// start at offset 36, which is not a multiple of 8, hence the memcpy. Old addresses past the last
// entry may stay in the buffer but lie outside Length.
void RebuildXsdt() {
  UINT8 *Entries = Current->Xsdt + sizeof(EFI_ACPI_DESCRIPTION_HEADER);
  UINTN Count = 0;
  for (auto &[Key, Table] : Current->Installed) {
    UINT64 Address = reinterpret_cast<UINT64>(Table->data());
    memcpy(Entries + 8 * Count++, &Address, 8);
  }
  // Length goes in before the checksum, which covers that field and runs over that many bytes. Two
  // tables give 36 + 16 = 52.
  XsdtHeader()->Length = UINT32(sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 8 * Count);
  FixChecksum(Current->Xsdt, XsdtHeader()->Length, offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum));
}

EFI_STATUS EFIAPI InstallTable(EFI_ACPI_TABLE_PROTOCOL *, VOID *Buffer, UINTN Size, UINTN *Key) {
  if (Current == nullptr) return EFI_NOT_READY;
  if (Buffer == nullptr || Key == nullptr || Size < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) return EFI_INVALID_PARAMETER;
  const auto *Header = static_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(Buffer);
  // Tables later trusts the Length in the header to know how many bytes to read, so it has to
  // match the copy exactly.
  if (Header->Length != Size) return EFI_BAD_BUFFER_SIZE;
  if (Current->Installed.size() >= kXsdtEntries) return EFI_OUT_OF_RESOURCES;
  auto Copy = std::make_unique<std::vector<UINT8>>(static_cast<const UINT8 *>(Buffer),
                                                   static_cast<const UINT8 *>(Buffer) + Size);
  // Only the copy gets the new checksum; the caller's buffer is left as it was and may be freed
  // after the call.
  FixChecksum(Copy->data(), Size, offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum));
  *Key = Current->NextKey++;
  Current->Installed.emplace(*Key, std::move(Copy));
  RebuildXsdt();
  Current->Installs++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallTable(EFI_ACPI_TABLE_PROTOCOL *, UINTN Key) {
  if (Current == nullptr) return EFI_NOT_READY;
  auto It = Current->Installed.find(Key);
  if (It == Current->Installed.end()) return EFI_NOT_FOUND;
  // This frees the table's bytes while the XSDT still lists their address, so the rebuild must
  // follow at once.
  Current->Installed.erase(It);
  RebuildXsdt();
  Current->Uninstalls++;
  return EFI_SUCCESS;
}

EFI_ACPI_TABLE_PROTOCOL Protocol = {InstallTable, UninstallTable};

// Longer text is cut and no terminating zero is written: "AB" in a field of 6 becomes "AB" and
// four blanks.
void Padded(UINT8 *Out, const std::string &Text, size_t Size) {
  memset(Out, ' ', Size);
  memcpy(Out, Text.data(), Text.size() < Size ? Text.size() : Size);
}

}  // namespace

EFI_STATUS InstallAcpi(const AcpiConfig &Config) {
  static bool HookAdded = false;
  if (!HookAdded) {
    HookAdded = true;
    AddShutdownHook([] {
      delete Current;
      Current = nullptr;
    });
  }
  EFI_BOOT_SERVICES *Bs = SystemTable()->BootServices;
  delete Current;
  Current = new State();
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER &R = Current->Rsdp;
  memcpy(&R.Signature, "RSD PTR ", 8);
  Padded(R.OemId, Config.OemId, 6);
  auto *X = XsdtHeader();
  memcpy(&X->Signature, "XSDT", 4);
  X->Revision = 1;
  Padded(X->OemId, Config.OemId, 6);
  Padded(reinterpret_cast<UINT8 *>(&X->OemTableId), Config.OemTableId, 8);
  X->OemRevision = 1;
  memcpy(&X->CreatorId, "HOST", 4);
  X->CreatorRevision = 1;
  // With nothing installed yet this leaves a valid XSDT of 36 bytes, the header alone.
  RebuildXsdt();
  if (Config.Acpi10Only) {
    R.Revision = 0;
    R.RsdtAddress = 0;
    FixChecksum(reinterpret_cast<UINT8 *>(&R), 20, offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, Checksum));
  } else {
    R.Revision = 2;
    R.Length = sizeof R;
    R.XsdtAddress = reinterpret_cast<UINT64>(Current->Xsdt);
    // The order matters: the first checksum covers bytes 0 to 19, and the extended one covers the
    // full structure including the first checksum's byte. Changing any field afterwards breaks one
    // or both.
    FixChecksum(reinterpret_cast<UINT8 *>(&R), 20, offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, Checksum));
    FixChecksum(reinterpret_cast<UINT8 *>(&R), sizeof R,
                offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, ExtendedChecksum));
  }
  EFI_STATUS Status =
      Bs->InstallConfigurationTable(Config.Acpi10Only ? &gEfiAcpi10TableGuid : &gEfiAcpi20TableGuid, &Current->Rsdp);
  if (EFI_ERROR(Status) || !Config.WithProtocol) return Status;
  return Bs->InstallProtocolInterface(&Current->Handle, &gEfiAcpiTableProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol);
}

std::vector<std::vector<UINT8>> Tables() {
  std::vector<std::vector<UINT8>> Out;
  if (Current == nullptr) return Out;
  // Read through the XSDT's addresses, as an operating system would.
  const auto *X = XsdtHeader();
  // An XSDT of 52 bytes gives (52 - 36) / 8 = 2 entries.
  UINTN Count = (X->Length - sizeof(EFI_ACPI_DESCRIPTION_HEADER)) / 8;
  for (UINTN I = 0; I < Count; ++I) {
    UINT64 Address = 0;
    memcpy(&Address, Current->Xsdt + sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 8 * I, 8);
    const auto *T = reinterpret_cast<const UINT8 *>(Address);
    UINT32 Length = 0;
    // The table's length is the 32-bit field right after its 4-byte signature.
    memcpy(&Length, T + 4, 4);
    Out.emplace_back(T, T + Length);
  }
  return Out;
}

std::vector<std::vector<UINT8>> FindTables(const char Signature[4]) {
  std::vector<std::vector<UINT8>> Out;
  for (auto &T : Tables()) {
    // Exactly four bytes are compared, so Signature needs no terminating zero.
    if (memcmp(T.data(), Signature, 4) == 0) Out.push_back(T);
  }
  return Out;
}

std::vector<UINT8> Xsdt() {
  if (Current == nullptr) return {};
  return std::vector<UINT8>(Current->Xsdt, Current->Xsdt + XsdtHeader()->Length);
}

UINTN InstallCount() { return Current ? Current->Installs : 0; }
UINTN UninstallCount() { return Current ? Current->Uninstalls : 0; }

}  // namespace host::acpi
