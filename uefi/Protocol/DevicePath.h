// Device path nodes (UEFI Specification 2.10, chapter 10).
#pragma once
#include "../Base.h"

// Defines the binary layout of device path nodes and the function tables that build, split and
// convert whole paths. Each node structure begins with the same four-byte header: type and subtype
// tell a reader which structure to lay over the node, and the length tells it where the next node
// starts. A path is a run of nodes closed by an end node. The node bodies are byte-packed and
// their sizes or offsets are checked at compile time, because the same bytes are exchanged with
// firmware and other images.
#define EFI_DEVICE_PATH_PROTOCOL_GUID                                              \
  {                                                                                \
    0x09576E91, 0x6D3F, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } \
  }

// The header stands outside the packed region but needs no packing: it is made of bytes only, so
// it has no padding and may lie at any address, as nodes behind an odd-sized one do.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Length of the whole node, this header included, low byte first. It is split into two bytes to
  // avoid an unaligned 16-bit access: a 20-byte vendor node holds 0x14, 0x00. A value below 4
  // cannot describe a valid node.
  UINT8 Length[2];
};

#define HARDWARE_DEVICE_PATH 0x01
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
// An end node is a bare header of this type. Subtype 0xFF closes the whole path; subtype 0x01
// closes only one instance, and another instance follows. A walk that tests the type alone would
// therefore stop early on a multi-instance path.
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

// Hardware sub-types
#define HW_PCI_DP 0x01
#define HW_PCCARD_DP 0x02
#define HW_MEMMAP_DP 0x03
#define HW_VENDOR_DP 0x04
#define HW_CONTROLLER_DP 0x05
#define HW_BMC_DP 0x06
// ACPI sub-types
#define ACPI_DP 0x01
#define ACPI_EXTENDED_DP 0x02
#define ACPI_ADR_DP 0x03
// Messaging sub-types
#define MSG_ATAPI_DP 0x01
#define MSG_SCSI_DP 0x02
#define MSG_FIBRECHANNEL_DP 0x03
#define MSG_1394_DP 0x04
#define MSG_USB_DP 0x05
#define MSG_I2O_DP 0x06
// The numbering has gaps: 0x07, 0x08 and, further down, 0x1E have no name here. The values are
// fixed by the format, so the list must not be renumbered.
#define MSG_INFINIBAND_DP 0x09
#define MSG_VENDOR_DP 0x0A
#define MSG_MAC_ADDR_DP 0x0B
#define MSG_IPv4_DP 0x0C
#define MSG_IPv6_DP 0x0D
#define MSG_UART_DP 0x0E
#define MSG_USB_CLASS_DP 0x0F
#define MSG_USB_WWID_DP 0x10
#define MSG_DEVICE_LOGICAL_UNIT_DP 0x11
#define MSG_SATA_DP 0x12
#define MSG_ISCSI_DP 0x13
#define MSG_VLAN_DP 0x14
#define MSG_FIBRECHANNELEX_DP 0x15
#define MSG_SASEX_DP 0x16
#define MSG_NVME_NAMESPACE_DP 0x17
#define MSG_URI_DP 0x18
#define MSG_UFS_DP 0x19
#define MSG_SD_DP 0x1A
#define MSG_BLUETOOTH_DP 0x1B
#define MSG_WIFI_DP 0x1C
#define MSG_EMMC_DP 0x1D
#define MSG_DNS_DP 0x1F
// Media sub-types
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PROTOCOL_DP 0x05
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08
#define MEDIA_RAM_DISK_DP 0x09
// BBS sub-types
#define BBS_BBS_DP 0x01

#pragma pack(push, 1)
// The function byte comes before the device byte, the reverse of the usual way of writing a PCI
// address. Device 0x1F, function 2 is stored as 02 1F after the header.
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
};
// One layout serves the vendor subtypes of the hardware, messaging and media types. Vendor data
// may follow the GUID, and its size is the header's length minus 20.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
};
// HID holds a compressed identifier such as EISA_PNP_ID builds; UID tells apart devices that share
// the same HID.
struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
// The fixed part is 16 bytes. The strings behind it are null-terminated, and an empty one still
// takes its terminator, so they must be found by scanning and not at fixed offsets.
struct ACPI_EXTENDED_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
  UINT32 CID;
};
// More 32-bit ADR values may follow the first. The node length gives their number: (length - 4) /
// 4, so a 12-byte node holds two.
struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ADR;
};
struct ATAPI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  UINT16 Lun;
};
struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
};
struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};
struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};
// The 64-bit field lies at offset 8, straight after the header and the 32-bit namespace number,
// which gives the 16 bytes asserted below.
struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;
};
// The address field has a fixed width whatever the interface type: 4 + 32 + 1 gives 37 bytes.
// IfType tells how many of the 32 address bytes matter.
struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
};
// The single BOOLEAN byte puts GatewayIpAddress at offset 19, so packing is what keeps the node at
// 27 bytes. Fields behind it must be treated as unaligned.
struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
};
// Unlike the IPv4 node, this one has a prefix length in place of a subnet mask, and it stands
// before the gateway: 4 + 16 + 16 + 6 + 2 + 16 gives 60 bytes.
struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  EFI_IPv6_ADDRESS GatewayIpAddress;
};
struct UART_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;
  UINT8 StopBits;
};
struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
// The fixed part ends at offset 18, where the target name starts. The name's size comes from the
// header's length, so sizeof covers only the part before it.
struct ISCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 NetworkProtocol;
  UINT16 LoginOption;
  UINT64 Lun;
  UINT16 TargetPortalGroupTag;
  // CHAR8 TargetName[] follows
};
struct URI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // CHAR8 Uri[] follows
};
// Start and size are counted in logical blocks, not bytes. Packing removes the tail padding that
// the 64-bit fields would otherwise cause, leaving 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42 bytes.
struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  // How much of this is used depends on SignatureType: an MBR signature fills only the first four
  // bytes, a GUID all sixteen.
  UINT8 Signature[16];
  // Takes the MBR_TYPE_ values below, while SignatureType takes NO_DISK_SIGNATURE or a
  // SIGNATURE_TYPE_ value. Both sets use 1 and 2, so a mix-up would go unnoticed.
  UINT8 MBRType;
  UINT8 SignatureType;
};
struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};
// PathName is declared with one element but runs to the end of the node. A path of two characters
// plus its terminator takes 6 bytes, so the node is 4 + 6 = 10 bytes long.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
};
struct MEDIA_PROTOCOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
};
// Names a file inside a firmware volume; the volume itself is named by a MEDIA_FW_VOL_DEVICE_PATH
// node, whose layout is the same and which only the subtype tells apart.
struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
};
// String is the start of a null-terminated description of variable length, so the fixed part is
// the 8 bytes before it and sizeof counts one character more.
struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  CHAR8 String[1];
};
#pragma pack(pop)

// Node lengths as they appear in every device path a peer reads or writes.
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(sizeof(PCI_DEVICE_PATH) == 6);
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8);
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);
static_assert(sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) == 16);  // the three strings follow
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8);
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8);
static_assert(sizeof(SCSI_DEVICE_PATH) == 8);
static_assert(sizeof(USB_DEVICE_PATH) == 6);
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11);
static_assert(sizeof(SATA_DEVICE_PATH) == 10);
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);
static_assert(sizeof(IPv6_DEVICE_PATH) == 60);
static_assert(sizeof(UART_DEVICE_PATH) == 19);
static_assert(sizeof(VLAN_DEVICE_PATH) == 6);
static_assert(sizeof(ISCSI_DEVICE_PATH) == 18);  // the target name follows
static_assert(sizeof(URI_DEVICE_PATH) == 4);     // the URI follows
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);
static_assert(OFFSET_OF(FILEPATH_DEVICE_PATH, PathName) == 4);
static_assert(sizeof(MEDIA_PROTOCOL_DEVICE_PATH) == 20);
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24);
static_assert(OFFSET_OF(BBS_BBS_DEVICE_PATH, String) == 8);

// Use this rather than sizeof when computing a node's length: sizeof also counts the one declared
// CHAR16 and would give 6 instead of 4.
#define SIZE_OF_FILEPATH_DEVICE_PATH OFFSET_OF(FILEPATH_DEVICE_PATH, PathName)
#define MBR_TYPE_PCAT 0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
#define NO_DISK_SIGNATURE 0x00
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02
// Puts the product number in the upper half above the fixed lower half: 0x0A03 becomes 0x0A0341D0.
#define EISA_PNP_ID(id) ((UINT32)(((id) << 16) | 0x41D0))
#define EFI_PNP_ID(id) EISA_PNP_ID(id)

// Device path utilities protocol
#define EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID                                    \
  {                                                                                \
    0x0379BE4E, 0xD706, 0x437D, { 0xB0, 0x37, 0xED, 0xB8, 0x2F, 0xB7, 0x72, 0xA4 } \
  }
// Callers reach these functions by their position in the table, so the order of the members is
// part of the binary interface. The paths and nodes returned are new pool allocations that the
// caller frees; the inputs stay unchanged. A null result means failure.
struct EFI_DEVICE_PATH_UTILITIES_PROTOCOL {
  // The count is in bytes and includes the closing end node, so it is the size to use when copying
  // a path.
  UINTN (*GetDevicePathSize)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
  EFI_DEVICE_PATH_PROTOCOL *(*DuplicateDevicePath)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
  EFI_DEVICE_PATH_PROTOCOL *(*AppendDevicePath)(const EFI_DEVICE_PATH_PROTOCOL *Src1,
                                                const EFI_DEVICE_PATH_PROTOCOL *Src2);
  // Appends one node only and supplies the end node itself, whereas AppendDevicePath joins two
  // complete paths.
  EFI_DEVICE_PATH_PROTOCOL *(*AppendDeviceNode)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                const EFI_DEVICE_PATH_PROTOCOL *DeviceNode);
  EFI_DEVICE_PATH_PROTOCOL *(*AppendDevicePathInstance)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                        const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance);
  // Returns a copy of the current instance and moves the caller's pointer to the next one, or sets
  // it to null after the last. Keep the original pointer elsewhere if the path must be freed
  // later.
  EFI_DEVICE_PATH_PROTOCOL *(*GetNextDevicePathInstance)(EFI_DEVICE_PATH_PROTOCOL **DevicePathInstance,
                                                         UINTN *DevicePathInstanceSize);
  BOOLEAN (*IsDevicePathMultiInstance)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
  // NodeLength includes the four header bytes; the caller still has to fill in the body.
  EFI_DEVICE_PATH_PROTOCOL *(*CreateDeviceNode)(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength);
};

#define EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID                                      \
  {                                                                                \
    0x8B843E20, 0x8132, 0x4852, { 0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C } \
  }
// Both functions return a null-terminated string in pool memory that the caller frees. DisplayOnly
// permits a shorter text that may not convert back into the same node.
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  CHAR16 *(*ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                     BOOLEAN AllowShortcuts);
  CHAR16 *(*ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                     BOOLEAN AllowShortcuts);
};

#define EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID                                    \
  {                                                                                \
    0x05C99A21, 0xC70F, 0x4AD2, { 0x8A, 0x5F, 0x35, 0xDF, 0x33, 0x43, 0xF5, 0x1E } \
  }
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_PROTOCOL *(*ConvertTextToDeviceNode)(const CHAR16 *TextDeviceNode);
  EFI_DEVICE_PATH_PROTOCOL *(*ConvertTextToDevicePath)(const CHAR16 *TextDevicePath);
};

// Being inline, each constant is one object shared by the whole image, which gives callers an
// address to pass where a GUID pointer is expected; the macros alone are only initializers.
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiDevicePathUtilitiesProtocolGuid = EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiDevicePathToTextProtocolGuid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiDevicePathFromTextProtocolGuid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
