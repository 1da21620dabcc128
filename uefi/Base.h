// UEFI base types, status codes and GUIDs (UEFI Specification 2.10, section 2.3).
// Freestanding: no hosted header is included, the compiler's predefined macros give the widths.
#pragma once

// Gives the other UEFI headers their vocabulary: fixed-width integers, handles, GUIDs, addresses,
// time, and the status values that calls return. Widths come from the compiler and structure sizes
// are pinned by static assertions where the layout is shared with firmware. Statuses are built by
// ENCODE_ERROR and ENCODE_WARNING and tested by EFI_ERROR, which all rest on the top bit of a
// 64-bit value. EFIAPI expands to nothing, so function pointers use whatever calling convention
// the compiler is set to.
typedef __UINT8_TYPE__ UINT8;
typedef __UINT16_TYPE__ UINT16;
typedef __UINT32_TYPE__ UINT32;
typedef __UINT64_TYPE__ UINT64;
typedef __INT8_TYPE__ INT8;
typedef __INT16_TYPE__ INT16;
typedef __INT32_TYPE__ INT32;
typedef __INT64_TYPE__ INT64;
// Native-width integers are fixed at 64 bits; the pointer-size assertion below stops a build where
// they would not match a pointer.
typedef UINT64 UINTN;
typedef INT64 INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(void *) == 8, "64-bit targets only");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
// Being nullptr, it converts to pointers but not to integers, so a zero count or status has to be
// written as 0.
#define NULL nullptr
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define EFIAPI

typedef __builtin_va_list VA_LIST;
#define VA_START(ap, last) __builtin_va_start(ap, last)
#define VA_ARG(ap, type) __builtin_va_arg(ap, type)
#define VA_END(ap) __builtin_va_end(ap)
#define VA_COPY(dst, src) __builtin_va_copy(dst, src)

#define OFFSET_OF(type, field) __builtin_offsetof(type, field)
// Needs a true array; given a pointer, such as an array parameter, it divides the pointer's size
// and yields a wrong count.
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
// The first character lands in the lowest byte, so 'A', 'B' gives 0x4241 and reads as "AB" in
// little-endian memory. The UINT8 cast keeps a negative char from spreading its sign bits.
#define SIGNATURE_16(a, b) ((UINT16)(UINT8)(a) | ((UINT16)(UINT8)(b) << 8))
// Each half is widened before the shift, so its top bit cannot run into the sign of an int.
#define SIGNATURE_32(a, b, c, d) ((UINT32)SIGNATURE_16(a, b) | ((UINT32)SIGNATURE_16(c, d) << 16))
#define SIGNATURE_64(a, b, c, d, e, f, g, h) \
  ((UINT64)SIGNATURE_32(a, b, c, d) | ((UINT64)SIGNATURE_32(e, f, g, h) << 32))
// Leads from an embedded member back to the record that holds it.
#define BASE_CR(ptr, type, field) ((type *)((UINT8 *)(ptr)-OFFSET_OF(type, field)))
#define MAX_UINT8 ((UINT8)0xFF)
#define MAX_UINT16 ((UINT16)0xFFFF)
#define MAX_UINT32 ((UINT32)0xFFFFFFFF)
#define MAX_UINT64 ((UINT64)0xFFFFFFFFFFFFFFFFULL)
#define MAX_UINTN MAX_UINT64
#define MAX_INTN ((INTN)0x7FFFFFFFFFFFFFFFLL)
#define MAX_INT32 ((INT32)0x7FFFFFFF)
#define MAX_INT64 ((INT64)0x7FFFFFFFFFFFFFFFLL)

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// The link of a circular doubly linked list (UEFI's LIST_ENTRY: forward, then back). The
// shell's file lists hand it between images; library/lists has the routines.
struct LIST_LINK {
  LIST_LINK *Next;
  LIST_LINK *Prev;
};
static_assert(sizeof(LIST_LINK) == 16);

typedef UINTN EFI_STATUS;
// Handles and events are both plain VOID pointers, so the compiler does not notice when one is
// passed for the other.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};
// The views share the same 16 bytes, with IPv4 in the first four. The UINT32 member raises the
// alignment to 4, which the byte arrays alone would not give.
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};

#define MAX_BIT 0x8000000000000000ULL
// Sets the top bit: code 14 becomes 0x800000000000000E.
#define ENCODE_ERROR(code) ((EFI_STATUS)(MAX_BIT | (code)))
#define ENCODE_WARNING(code) ((EFI_STATUS)(code))
// Reads the status as signed, so a set top bit makes it negative. Warnings such as 4 stay positive
// and do not count as errors; code that cares must compare them by name.
#define EFI_ERROR(status) (((INTN)(EFI_STATUS)(status)) < 0)

#define EFI_SUCCESS 0ULL
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_ICMP_ERROR ENCODE_ERROR(22)
#define EFI_TFTP_ERROR ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_CRC_ERROR ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA ENCODE_ERROR(28)
#define EFI_END_OF_FILE ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR(33)
#define EFI_IP_ADDRESS_CONFLICT ENCODE_ERROR(34)
#define EFI_HTTP_ERROR ENCODE_ERROR(35)

#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING(5)
#define EFI_WARN_FILE_SYSTEM ENCODE_WARNING(6)
#define EFI_WARN_RESET_REQUIRED ENCODE_WARNING(7)

// Task priority levels.
#define TPL_APPLICATION 4
// A higher number is a higher priority: work at one level can be interrupted only by events of a
// level above it.
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define TPL_HIGH_LEVEL 31

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
// The pad bytes complete the layout: 8 bytes up to Pad1, 4 of nanoseconds, then 4 for zone,
// daylight and Pad2.
static_assert(sizeof(EFI_TIME) == 16);
#define EFI_TIME_ADJUST_DAYLIGHT 0x01
#define EFI_TIME_IN_DAYLIGHT 0x02
// Stands outside the valid offsets of -1440 to 1440 minutes, so test for it before doing
// arithmetic with TimeZone.
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
