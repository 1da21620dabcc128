// Pieces shared by the device-path text conversions in both directions.
#pragma once
#include "uefi/Uefi.h"

namespace host::services::detail {

// Messaging vendor GUIDs with a shortcut text form (terminal types).
inline constexpr EFI_GUID kPcAnsiGuid = {0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID kVt100Guid = {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID kVt100PlusGuid = {
    0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
inline constexpr EFI_GUID kVtUtf8Guid = {0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};

struct NamedGuid {
  const char *Name;
  const EFI_GUID *Guid;
};
inline constexpr NamedGuid kTerminalShortcuts[] = {
    {"VenPcAnsi", &kPcAnsiGuid},
    {"VenVt100", &kVt100Guid},
    {"VenVt100Plus", &kVt100PlusGuid},
    {"VenUtf8", &kVtUtf8Guid},
};

// USB class codes with a shortcut text form; 0xFE classes are keyed by subclass as well.
struct UsbClassName {
  const char *Name;
  UINT8 Class;
  INT16 SubClass;  // -1: the text carries the subclass
};
inline constexpr UsbClassName kUsbClassShortcuts[] = {
    {"UsbAudio", 0x01, -1},
    {"UsbCDCControl", 0x02, -1},
    {"UsbHID", 0x03, -1},
    {"UsbImage", 0x06, -1},
    {"UsbPrinter", 0x07, -1},
    {"UsbMassStorage", 0x08, -1},
    {"UsbHub", 0x09, -1},
    {"UsbCDCData", 0x0A, -1},
    {"UsbSmartCard", 0x0B, -1},
    {"UsbVideo", 0x0E, -1},
    {"UsbDiagnostic", 0xDC, -1},
    {"UsbWireless", 0xE0, -1},
    {"UsbDeviceFirmwareUpdate", 0xFE, 1},
    {"UsbIrdaBridge", 0xFE, 2},
    {"UsbTestAndMeasurement", 0xFE, 3},
};

// ACPI HIDs (EISA PNP ids) with a shortcut text form.
struct AcpiName {
  const char *Name;
  UINT16 PnpId;
};
inline constexpr AcpiName kAcpiShortcuts[] = {
    {"PciRoot", 0x0A03},  {"PcieRoot", 0x0A08}, {"Floppy", 0x0604},
    {"Keyboard", 0x0301}, {"Serial", 0x0501},   {"ParallelPort", 0x0401},
};

inline constexpr const char *kBbsTypes[] = {nullptr, "Floppy", "HD", "CDROM", "PCMCIA", "USB", "Network"};
inline constexpr char kUartParity[] = {'D', 'N', 'E', 'O', 'M', 'S'};
inline constexpr const char *kUartStopBits[] = {"D", "1", "1.5", "2"};
inline constexpr const char *kIpv6Origins[] = {"Static", "StatelessAutoConfigure", "StatefulAutoConfigure"};

// iSCSI login option bits.
inline constexpr UINT16 kIscsiHeaderDigestCrc = 0x0002;
inline constexpr UINT16 kIscsiDataDigestCrc = 0x0008;
inline constexpr UINT16 kIscsiAuthNone = 0x0800;
inline constexpr UINT16 kIscsiChapUni = 0x1000;

inline bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return __builtin_memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

}  // namespace host::services::detail
