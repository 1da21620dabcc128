// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL: the text forms of the UEFI Specification 2.10, section 10.6.
// Nodes are read bytewise within their own Length; a node too short for its type is shown generically
// as Path(type,subtype,hex) so that it still converts back to the same bytes.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/services/DevicePathText.h"
#include "host/services/Services.h"
#include "host/services/ServicesInternal.h"

namespace host::services {
namespace {
using namespace detail;

// Collects the output as UTF-16. The helpers only ever append to Out, so a caller can note its
// size and later cut back to it to undo a partial node.
class Text {
 public:
  // The step through unsigned char stops sign extension where char is signed: byte 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  void Put(const char *Ascii) {
    while (*Ascii) Out += (char16_t)(unsigned char)*Ascii++;
  }
  void Put(std::u16string_view S) { Out += S; }
  [[gnu::format(printf, 2, 3)]] void Printf(const char *Format, ...) {
    // vsnprintf cuts longer results to 127 characters. Text of unbounded length (URIs, target
    // names, file paths, BBS descriptions) must therefore be appended to Out directly, and hex
    // dumps go one byte at a time.
    char Buffer[128];
    va_list Args;
    va_start(Args, Format);
    vsnprintf(Buffer, sizeof Buffer, Format, Args);
    va_end(Args);
    Put(Buffer);
  }
  // Takes a byte pointer because a GUID inside a packed node need not be aligned. Data1 to Data3
  // print as numbers, Data4 as bytes in stored order.
  void Guid(const UINT8 *At) {
    EFI_GUID G = LoadLe<EFI_GUID>(At);
    Printf("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3, G.Data4[0], G.Data4[1],
           G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  }
  // Leading zeros are kept and there are no separators, so two digits always stand for exactly one
  // byte.
  void HexBytes(const UINT8 *At, size_t Count) {
    for (size_t I = 0; I < Count; ++I) Printf("%02X", At[I]);
  }
  void Ipv4(const UINT8 *At) { Printf("%u.%u.%u.%u", At[0], At[1], At[2], At[3]); }
  // RFC 5952: lower-case groups, the longest run of two or more zero groups written "::".
  void Ipv6(const UINT8 *At) {
    UINT16 Group[8];
    // Groups are stored high byte first: bytes 0x20, 0x01 give 0x2001.
    for (int I = 0; I < 8; ++I) Group[I] = (UINT16)(At[2 * I] << 8 | At[2 * I + 1]);
    // A BestStart of -1 means no run was found; with length 0 it can match no index in the print
    // loop, so all eight groups are then written out.
    int BestStart = -1, BestLength = 0;
    for (int I = 0; I < 8;) {
      if (Group[I] != 0) {
        ++I;
        continue;
      }
      int J = I;
      while (J < 8 && Group[J] == 0) ++J;
      // The strict comparison keeps the first of equally long runs, and a lone zero group stays
      // "0". For 2001:db8:0:0:1:0:0:1 the run at index 2 wins and the result is 2001:db8::1:0:0:1.
      if (J - I > BestLength && J - I >= 2) BestStart = I, BestLength = J - I;
      I = J;
    }
    for (int I = 0; I < 8; ++I) {
      if (I == BestStart) {
        Put("::");
        // One less than the run length, since the loop's own increment supplies the last step.
        I += BestLength - 1;
        continue;
      }
      // The group right after "::" gets no colon because "::" already separates it. For the
      // loopback address the run covers groups 0 to 6, and group 7 follows directly as "::1".
      if (I != 0 && I != BestStart + BestLength) Put(":");
      Printf("%x", Group[I]);
    }
  }
  std::u16string Out;
};

void Generic(Text &T, const UINT8 *Node, size_t Length) {
  T.Printf("Path(%u,%u", Node[0], Node[1]);
  // A node with only its four header bytes prints as Path(type,subtype), without a trailing comma.
  if (Length > 4) {
    T.Put(",");
    T.HexBytes(Node + 4, Length - 4);
  }
  T.Put(")");
}

// The GUID fills bytes 4 to 19 and vendor data starts at 20. The GUID is read unconditionally, so
// callers must first check that Length covers it.
void Vendor(Text &T, const char *Name, const UINT8 *Node, size_t Length) {
  T.Printf("%s(", Name);
  T.Guid(Node + 4);
  if (Length > 20) {
    T.Put(",");
    T.HexBytes(Node + 20, Length - 20);
  }
  T.Put(")");
}

void NetworkProtocol(Text &T, UINT16 Protocol) {
  if (Protocol == 6)
    T.Put("TCP");
  else if (Protocol == 17)
    T.Put("UDP");
  else
    T.Printf("0x%X", Protocol);
}

// Appends one node's text; false when the node is not one of the known forms (or too short for it).
bool KnownNode(Text &T, const UINT8 *N, size_t Length, bool DisplayOnly, bool AllowShortcuts) {
  UINT8 Type = N[0], SubType = N[1];
  // Offsets count from the start of the node, header included, so the payload begins at 4. These
  // readers check no bounds; each case has to test Length before using them.
  auto U16 = [&](size_t At) { return LoadLe<UINT16>(N + At); };
  auto U32 = [&](size_t At) { return LoadLe<UINT32>(N + At); };
  auto U64 = [&](size_t At) { return LoadLe<UINT64>(N + At); };
  switch (Type) {
    case HARDWARE_DEVICE_PATH:
      switch (SubType) {
        case HW_PCI_DP:
          // Fixed-size nodes need an exact match. A longer node is refused too, so its extra bytes
          // show up in the generic form instead of being dropped.
          if (Length != sizeof(PCI_DEVICE_PATH)) return false;
          // The function is stored before the device but the text names the device first: bytes 4
          // and 5 of 0x00, 0x1F give Pci(0x1F,0x0).
          T.Printf("Pci(0x%X,0x%X)", N[5], N[4]);
          return true;
        case HW_PCCARD_DP:
          if (Length != 5) return false;
          T.Printf("PcCard(0x%X)", N[4]);
          return true;
        case HW_MEMMAP_DP:
          if (Length != sizeof(MEMMAP_DEVICE_PATH)) return false;
          T.Printf("MemoryMapped(0x%X,0x%llX,0x%llX)", U32(4), (unsigned long long)U64(8), (unsigned long long)U64(16));
          return true;
        case HW_VENDOR_DP:
          // Only a minimum applies here, because vendor data of any length may follow the GUID.
          if (Length < sizeof(VENDOR_DEVICE_PATH)) return false;
          Vendor(T, "VenHw", N, Length);
          return true;
        case HW_CONTROLLER_DP:
          if (Length != sizeof(CONTROLLER_DEVICE_PATH)) return false;
          T.Printf("Ctrl(0x%X)", U32(4));
          return true;
      }
      return false;
    case ACPI_DEVICE_PATH:
      if (SubType == ACPI_DP && Length == sizeof(ACPI_HID_DEVICE_PATH)) {
        UINT32 Hid = U32(4), Uid = U32(8);
        // The low half 0x41D0 is the compressed EISA form of "PNP" and the high half is the
        // product number. 0x0A0341D0 with UID 0 gives PciRoot(0x0) with shortcuts and
        // Acpi(PNP0A03,0x0) without.
        if ((Hid & 0xFFFF) == 0x41D0) {
          if (AllowShortcuts)
            for (const AcpiName &A : kAcpiShortcuts)
              if (A.PnpId == (Hid >> 16)) {
                T.Printf("%s(0x%X)", A.Name, Uid);
                return true;
              }
          T.Printf("Acpi(PNP%04X,0x%X)", Hid >> 16, Uid);
        } else {
          // Other vendors' ids are not decoded; all 32 bits are printed in hex.
          T.Printf("Acpi(0x%08X,0x%X)", Hid, Uid);
        }
        return true;
      }
      // Only one _ADR value is printed, so a node that lists several is left to the generic form,
      // which keeps them all.
      if (SubType == ACPI_ADR_DP && Length == sizeof(ACPI_ADR_DEVICE_PATH)) {
        T.Printf("AcpiAdr(0x%X)", U32(4));
        return true;
      }
      return false;
    case MESSAGING_DEVICE_PATH:
      switch (SubType) {
        case MSG_ATAPI_DP:
          if (Length != sizeof(ATAPI_DEVICE_PATH)) return false;
          // The text has just two words for each of these fields, so any value above 1 would be
          // lost; such nodes go to the generic form.
          if (N[4] > 1 || N[5] > 1) return false;
          if (DisplayOnly)
            T.Printf("Ata(0x%X)", U16(6));
          else
            T.Printf("Ata(%s,%s,0x%X)", N[4] ? "Secondary" : "Primary", N[5] ? "Slave" : "Master", U16(6));
          return true;
        case MSG_SCSI_DP:
          if (Length != sizeof(SCSI_DEVICE_PATH)) return false;
          T.Printf("Scsi(0x%X,0x%X)", U16(4), U16(6));
          return true;
        case MSG_USB_DP:
          if (Length != sizeof(USB_DEVICE_PATH)) return false;
          T.Printf("Usb(0x%X,0x%X)", N[4], N[5]);
          return true;
        case MSG_USB_CLASS_DP: {
          if (Length != sizeof(USB_CLASS_DEVICE_PATH)) return false;
          UINT16 Vid = U16(4), Pid = U16(6);
          UINT8 Class = N[8], Sub = N[9], Proto = N[10];
          if (AllowShortcuts)
            for (const UsbClassName &C : kUsbClassShortcuts) {
              // Class 0xFE has several rows, so a subclass mismatch must move on to the next row.
              // Subclass 2 reaches UsbIrdaBridge; subclass 5 matches none and ends up as
              // UsbClass(...).
              if (C.Class != Class) continue;
              if (C.SubClass < 0) {
                T.Printf("%s(0x%X,0x%X,0x%X,0x%X)", C.Name, Vid, Pid, Sub, Proto);
                return true;
              }
              // Here the name already implies the subclass, so the text leaves it out.
              if (C.SubClass == Sub) {
                T.Printf("%s(0x%X,0x%X,0x%X)", C.Name, Vid, Pid, Proto);
                return true;
              }
            }
          T.Printf("UsbClass(0x%X,0x%X,0x%X,0x%X,0x%X)", Vid, Pid, Class, Sub, Proto);
          return true;
        }
        case MSG_SATA_DP:
          if (Length != sizeof(SATA_DEVICE_PATH)) return false;
          T.Printf("Sata(0x%X,0x%X,0x%X)", U16(4), U16(6), U16(8));
          return true;
        case MSG_NVME_NAMESPACE_DP: {
          if (Length != sizeof(NVME_NAMESPACE_DEVICE_PATH)) return false;
          T.Printf("NVMe(0x%X,", U32(4));
          // The EUI-64 is shown most significant byte first.
          for (int I = 7; I >= 0; --I) T.Printf(I ? "%02X-" : "%02X", N[8 + I]);
          T.Put(")");
          return true;
        }
        case MSG_MAC_ADDR_DP: {
          if (Length != sizeof(MAC_ADDR_DEVICE_PATH)) return false;
          UINT8 IfType = N[36];
          T.Put("MAC(");
          // Interface types 0 and 1 use six-byte addresses; for others the whole 32-byte field is
          // shown.
          T.HexBytes(N + 4, IfType <= 1 ? 6 : 32);
          T.Printf(",0x%X)", IfType);
          return true;
        }
        case MSG_IPv4_DP: {
          // The older 19-byte form lacks the gateway and subnet mask.
          if (Length != sizeof(IPv4_DEVICE_PATH) && Length != 19) return false;
          T.Put("IPv4(");
          // The remote address at offset 8 comes first; the local one at offset 4 follows the
          // protocol and the address origin.
          T.Ipv4(N + 8);
          if (!DisplayOnly) {
            T.Put(",");
            NetworkProtocol(T, U16(16));
            T.Put(N[18] ? ",Static," : ",DHCP,");
            T.Ipv4(N + 4);
            // Without this test the 19-byte form would be read past its end, as the gateway starts
            // at offset 19.
            if (Length == sizeof(IPv4_DEVICE_PATH)) {
              T.Put(",");
              T.Ipv4(N + 19);
              T.Put(",");
              T.Ipv4(N + 23);
            }
          }
          T.Put(")");
          return true;
        }
        case MSG_IPv6_DP: {
          // The 43-byte form ends with the address origin at offset 42, so it has no prefix length
          // or gateway.
          if (Length != sizeof(IPv6_DEVICE_PATH) && Length != 43) return false;
          // The origin indexes the three entries of kIpv6Origins, so larger values must be refused
          // before anything is printed.
          if (N[42] > 2) return false;
          T.Put("IPv6(");
          T.Ipv6(N + 20);
          if (!DisplayOnly) {
            T.Put(",");
            NetworkProtocol(T, U16(40));
            T.Printf(",%s,", kIpv6Origins[N[42]]);
            T.Ipv6(N + 4);
            if (Length == sizeof(IPv6_DEVICE_PATH)) {
              T.Printf(",0x%X,", N[43]);
              T.Ipv6(N + 44);
            }
          }
          T.Put(")");
          return true;
        }
        case MSG_UART_DP: {
          if (Length != sizeof(UART_DEVICE_PATH)) return false;
          UINT64 Baud = U64(8);
          UINT8 DataBits = N[16], Parity = N[17], StopBits = N[18];
          // Both values are used as table indexes below and must be in range first.
          if (Parity >= sizeof kUartParity || StopBits >= ARRAY_SIZE(kUartStopBits)) return false;
          T.Put("Uart(");
          // Zero for baud rate or data bits is spelled DEFAULT. Baud 115200 with data bits 8,
          // parity 1 and stop bits 1 gives Uart(115200,8,N,1).
          if (Baud == 0)
            T.Put("DEFAULT,");
          else
            T.Printf("%llu,", (unsigned long long)Baud);
          if (DataBits == 0)
            T.Put("DEFAULT,");
          else
            T.Printf("%u,", DataBits);
          T.Printf("%c,%s)", kUartParity[Parity], kUartStopBits[StopBits]);
          return true;
        }
        case MSG_VENDOR_DP:
          if (Length < sizeof(VENDOR_DEVICE_PATH)) return false;
          // The shortcut has empty parentheses and no room for data, so a node with bytes after
          // the GUID takes the long VenMsg form.
          if (AllowShortcuts && Length == sizeof(VENDOR_DEVICE_PATH)) {
            EFI_GUID G = LoadLe<EFI_GUID>(N + 4);
            for (const NamedGuid &S : kTerminalShortcuts)
              if (SameGuid(G, *S.Guid)) {
                T.Printf("%s()", S.Name);
                return true;
              }
          }
          Vendor(T, "VenMsg", N, Length);
          return true;
        case MSG_URI_DP:
          T.Put("Uri(");
          // The string need not be terminated; the node's Length also ends it. A bare header gives
          // Uri().
          for (size_t I = 4; I < Length && N[I] != 0; ++I) T.Out += (char16_t)N[I];
          T.Put(")");
          return true;
        case MSG_VLAN_DP:
          if (Length != sizeof(VLAN_DEVICE_PATH)) return false;
          T.Printf("Vlan(%u)", U16(4));
          return true;
        case MSG_ISCSI_DP: {
          constexpr size_t Fixed = sizeof(ISCSI_DEVICE_PATH);
          if (Length < Fixed) return false;
          UINT16 Protocol = U16(4), Options = U16(6);
          UINT64 Lun = 0;
          // Bytes 00 01 followed by six zero bytes give 0x1000000000000.
          for (int I = 0; I < 8; ++I) Lun = Lun << 8 | N[8 + I];  // the LUN is kept in network order
          T.Put("iSCSI(");
          for (size_t I = Fixed; I < Length && N[I] != 0; ++I) T.Out += (char16_t)N[I];
          // The no-authentication bit outranks the CHAP bit, and with neither set the text is
          // CHAP_BI. Options 0x1002 print as CRC32C,None,CHAP_UNI.
          T.Printf(",0x%X,0x%llX,%s,%s,%s,", U16(16), (unsigned long long)Lun,
                   (Options & kIscsiHeaderDigestCrc) ? "CRC32C" : "None",
                   (Options & kIscsiDataDigestCrc) ? "CRC32C" : "None",
                   (Options & kIscsiAuthNone)  ? "None"
                   : (Options & kIscsiChapUni) ? "CHAP_UNI"
                                               : "CHAP_BI");
          if (Protocol == 0)
            T.Put("TCP)");
          else
            T.Printf("0x%X)", Protocol);
          return true;
        }
      }
      return false;
    case MEDIA_DEVICE_PATH:
      switch (SubType) {
        case MEDIA_HARDDRIVE_DP: {
          if (Length != sizeof(HARDDRIVE_DEVICE_PATH)) return false;
          UINT8 SignatureType = N[41];
          T.Printf("HD(%u,", U32(4));
          // An MBR signature uses only the first four bytes of the 16-byte field at offset 24; a
          // GPT one uses them all.
          if (SignatureType == SIGNATURE_TYPE_MBR) {
            T.Printf("MBR,0x%08X", U32(24));
          } else if (SignatureType == SIGNATURE_TYPE_GUID) {
            T.Put("GPT,");
            T.Guid(N + 24);
          } else {
            T.Printf("%u,0", SignatureType);
          }
          if (!DisplayOnly) T.Printf(",0x%llX,0x%llX", (unsigned long long)U64(8), (unsigned long long)U64(16));
          T.Put(")");
          return true;
        }
        case MEDIA_CDROM_DP:
          if (Length != sizeof(CDROM_DEVICE_PATH)) return false;
          if (DisplayOnly)
            T.Printf("CDROM(0x%X)", U32(4));
          else
            T.Printf("CDROM(0x%X,0x%llX,0x%llX)", U32(4), (unsigned long long)U64(8), (unsigned long long)U64(16));
          return true;
        case MEDIA_VENDOR_DP:
          if (Length < sizeof(VENDOR_DEVICE_PATH)) return false;
          Vendor(T, "VenMedia", N, Length);
          return true;
        case MEDIA_FILEPATH_DP:
          // Reads whole 16-bit units only, so an odd last byte is ignored. The path is written
          // bare, with no name or parentheses around it.
          for (size_t I = 4; I + 1 < Length; I += 2) {
            char16_t C = LoadLe<char16_t>(N + I);
            if (C == 0) break;
            T.Out += C;
          }
          return true;
        case MEDIA_PROTOCOL_DP:
        case MEDIA_PIWG_FW_FILE_DP:
        case MEDIA_PIWG_FW_VOL_DP:
          // All three types hold just a GUID after the header, 4 + 16 bytes, and differ only in
          // the name printed.
          if (Length != 20) return false;
          T.Put(SubType == MEDIA_PROTOCOL_DP ? "Media(" : SubType == MEDIA_PIWG_FW_FILE_DP ? "FvFile(" : "Fv(");
          T.Guid(N + 4);
          T.Put(")");
          return true;
        case MEDIA_RELATIVE_OFFSET_RANGE_DP:
          if (Length != sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH)) return false;
          // The range starts at offset 8 because bytes 4 to 7 are reserved.
          T.Printf("Offset(0x%llX,0x%llX)", (unsigned long long)U64(8), (unsigned long long)U64(16));
          return true;
      }
      return false;
    case BBS_DEVICE_PATH: {
      // Eight bytes cover the header, device type and status flag; the description after them may
      // be absent.
      if (SubType != BBS_BBS_DP || Length < 8) return false;
      UINT16 DeviceType = U16(4);
      T.Put("BBS(");
      // Entry 0 of the table is null, so type 0 prints as 0x0, as do types beyond the table in
      // hex, such as 0x80.
      if (DeviceType < ARRAY_SIZE(kBbsTypes) && kBbsTypes[DeviceType] != nullptr)
        T.Put(kBbsTypes[DeviceType]);
      else
        T.Printf("0x%X", DeviceType);
      T.Put(",");
      for (size_t I = 8; I < Length && N[I] != 0; ++I) T.Out += (char16_t)N[I];
      if (!DisplayOnly) T.Printf(",0x%X", U16(6));
      T.Put(")");
      return true;
    }
    // Matters for single-node conversion; the path loop handles end nodes itself and never passes
    // them here.
    case END_DEVICE_PATH_TYPE:
      if (SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
        T.Put(",");
        return true;
      }
      // Succeeds without adding text, so the final end node does not appear as Path(...).
      if (SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return true;
      return false;
  }
  return false;
}

void NodeText(Text &T, const EFI_DEVICE_PATH_PROTOCOL *Node, bool DisplayOnly, bool AllowShortcuts) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Node);
  size_t Length = NodeLength(Node);
  size_t Mark = T.Out.size();
  if (!KnownNode(T, Bytes, Length, DisplayOnly, AllowShortcuts)) {
    // Drops whatever the failed attempt may have appended, while the text of earlier nodes stays.
    T.Out.resize(Mark);
    Generic(T, Bytes, Length);
  }
}

// The text of one node as a new pool string the caller frees; null for a null or malformed node.
CHAR16 *ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  // Only the minimum size can be checked here; the caller must make sure that as many bytes as the
  // node's Length claims are readable.
  if (DeviceNode == nullptr || NodeLength(DeviceNode) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  Text T;
  NodeText(T, DeviceNode, DisplayOnly, AllowShortcuts);
  return PoolString(T.Out);
}

// Nodes are joined by "/"; an end-of-instance node shows as "," and starts the next instance.
// The result is a new pool string the caller frees; null for a null or malformed path.
CHAR16 *ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  // Must come before the loop, which has no bound of its own and stops only at the end-entire
  // node.
  if (PathSize(DevicePath) == 0) return nullptr;
  Text T;
  bool StartOfInstance = true;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsEndEntire(Node); Node = NextNode(Node)) {
    // Caught before the separator logic, otherwise the comma would come out as "/,". Two instances
    // read like PciRoot(0x0)/Pci(0x1F,0x0),PciRoot(0x1).
    if (IsEndInstance(Node)) {
      T.Put(",");
      StartOfInstance = true;
      continue;
    }
    if (!StartOfInstance) T.Put("/");
    NodeText(T, Node, DisplayOnly, AllowShortcuts);
    StartOfInstance = false;
  }
  return PoolString(T.Out);
}

// Initialised by position: the node converter must come first, then the path converter.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL gToText = {ConvertDeviceNodeToText, ConvertDevicePathToText};

}  // namespace

// Every call returns the same static table, so callers must not free it.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToText() { return &gToText; }

}  // namespace host::services
