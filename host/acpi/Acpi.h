// The host firmware's ACPI: an RSDP (revision 2) in the configuration table under the ACPI 2.0 GUID, an
// XSDT that lists the installed tables, and EFI_ACPI_TABLE_PROTOCOL, which copies a table, fixes its
// checksum, lists it in the XSDT (whose checksum follows) and takes it out again by its key.
//
// Tests read back what a driver published with Tables / FindTable: copies of the listed tables as the
// XSDT points at them, so a decoder sees the bytes an operating system would.
#pragma once
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace host::acpi {

struct AcpiConfig {
  // The platform's OEM identifiers in the RSDP and the XSDT header (a table publisher copies them).
  std::string OemId = "VNDREL";         // 6 bytes, padded with blanks
  std::string OemTableId = "HOSTFW  ";  // 8 bytes, padded with blanks
  // RSDP revision 0 (ACPI 1.0: no XSDT address) under the ACPI 1.0 GUID, with an RSDT address of 0:
  // a platform whose tables cannot be reached.
  bool Acpi10Only = false;
  bool WithProtocol = true;
};

// Installs the RSDP, the XSDT and (WithProtocol) the protocol. Everything goes at Shutdown.
EFI_STATUS InstallAcpi(const AcpiConfig &Config = {});

// The tables the XSDT lists now, in its order (the XSDT's own bytes not included).
std::vector<std::vector<UINT8>> Tables();
// The listed tables with this signature, in XSDT order.
std::vector<std::vector<UINT8>> FindTables(const char Signature[4]);
// The XSDT as it stands (header and entries), for checksum checks.
std::vector<UINT8> Xsdt();
// Install and uninstall calls the protocol answered with success, since InstallAcpi.
UINTN InstallCount();
UINTN UninstallCount();

}  // namespace host::acpi
