// HII packages, the HII database protocol and the HII string protocol
// (UEFI Specification 2.10, chapters 33 and 34).
#pragma once
#include "../Base.h"
#include "DevicePath.h"

// Describes HII data at two levels: the packed byte layout of package lists, and the protocol
// tables that store and query them. A publisher builds a list header, packages and an end package,
// gives it to NewPackageList, and uses the returned EFI_HII_HANDLE to name that list in later
// database and string calls. Strings are addressed by handle, language and EFI_STRING_ID, which is
// how forms refer to text. The structures inside the pack region are overlaid on raw bytes, so
// changing a field's size or order breaks parsing of existing data.
typedef VOID *EFI_HII_HANDLE;
typedef CHAR16 *EFI_STRING;
typedef UINT16 EFI_STRING_ID;
typedef UINT16 EFI_IMAGE_ID;
typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_DEFAULT_ID;

#pragma pack(push, 1)

// Package list: this header, packages, and an end package.
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  // A reader advances from here by each package's Length until it meets the end package. The
  // smallest list is 24 bytes: this 20-byte header plus a 4-byte end package.
  UINT32 PackageLength;  // whole list, this header included
};

// Length and Type share one little-endian 32-bit word, with Type in the top byte. A strings
// package of 0x34 bytes is stored as 0x04000034. Length cannot exceed 0xFFFFFF, so larger content
// must be split into several packages.
struct EFI_HII_PACKAGE_HEADER {
  UINT32 Length : 24;  // whole package, this header included
  UINT32 Type : 8;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

// A filter value for database queries and not the type of a stored package.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
// Terminates the list. The package is just a header, so its Length is 4.
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

struct EFI_HII_GUID_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  EFI_GUID Guid;
  // UINT8 Data[] follows
};

// A device-path package holds the device path of the driver handle that published the list.
struct EFI_HII_DEVICE_PATH_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  // EFI_DEVICE_PATH_PROTOCOL DevicePath[] follows
};

// Forms package: IFR opcodes follow the header.
struct EFI_HII_FORM_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
};

// Length counts this two-byte header too, so a walker adds it to reach the next opcode. Scope set
// means the following opcodes are nested in this one until a matching end opcode. A second byte of
// 0x82 means length 2 with a scope opened.
struct EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  UINT8 Length : 7;
  UINT8 Scope : 1;
};

// String package.
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  // Covers the header with the whole language tag. For "en-US" it is 46 fixed bytes plus 6 with
  // the terminator, which gives 52.
  UINT32 HdrSize;
  // Measured from the start of the package, and leads to the first string block.
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];  // ASCII RFC 4646 tag, zero-terminated
};
// Evaluates to 46 (4 + 4 + 4 + 32 + 2). sizeof would also count one byte of Language, so use this
// when adding the real tag length.
#define EFI_HII_STRING_PACKAGE_HDR_FIXED_SIZE OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, Language)

// String IDs are not stored in the blocks. A reader starts at 1 and counts: a string or duplicate
// block uses one ID, a multi-string block uses StringCount, and a skip block passes over
// SkipCount. A text block (ID 1) followed by a skip of 3 (IDs 2 to 4) gives the next block ID 5.
struct EFI_HII_STRING_BLOCK {
  UINT8 BlockType;
};

#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE 0x20
// SKIP2 has the lower code but the wider, 16-bit count; the digit is the size of the count in
// bytes.
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40  // carried as BlockType2 of an EXT2 block

struct EFI_HII_SIBT_END_BLOCK {
  EFI_HII_STRING_BLOCK Header;
};
struct EFI_HII_SIBT_STRING_SCSU_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  // Text runs to its zero byte; the array of one only marks where it starts. The block's size has
  // to be found by scanning.
  UINT8 StringText[1];
};
struct EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT8 StringText[1];
};
struct EFI_HII_SIBT_STRINGS_SCSU_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  UINT8 StringText[1];
};
struct EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  UINT8 StringText[1];
};
struct EFI_HII_SIBT_STRING_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  // Sits at offset 1 because of the packing, so the characters are not 2-byte aligned. "Hi" takes
  // 1 + 6 = 7 bytes, terminator included.
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_STRINGS_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  // Holds StringCount zero-terminated strings back to back, so the next block is found only by
  // walking through all of them.
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  CHAR16 StringText[1];
};
struct EFI_HII_SIBT_DUPLICATE_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  // The earlier ID whose text is reused. The block still consumes an ID of its own.
  EFI_STRING_ID StringId;
};
struct EFI_HII_SIBT_SKIP1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 SkipCount;
};
struct EFI_HII_SIBT_SKIP2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
};
// The EXT blocks differ in the width of Length. It lets a reader step over a BlockType2 it does
// not know.
struct EFI_HII_SIBT_EXT1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT8 Length;  // whole block
};
struct EFI_HII_SIBT_EXT2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT16 Length;
};
struct EFI_HII_SIBT_EXT4_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
};

typedef UINT32 EFI_HII_FONT_STYLE;
#define EFI_HII_FONT_STYLE_NORMAL 0x00000000
#define EFI_HII_FONT_STYLE_BOLD 0x00000001
#define EFI_HII_FONT_STYLE_ITALIC 0x00000002
#define EFI_HII_FONT_STYLE_EMBOSS 0x00010000
#define EFI_HII_FONT_STYLE_OUTLINE 0x00020000
#define EFI_HII_FONT_STYLE_SHADOW 0x00040000
#define EFI_HII_FONT_STYLE_UNDERLINE 0x00080000
#define EFI_HII_FONT_STYLE_DBL_UNDER 0x00100000

// Defines the font that later *_FONT string blocks select through FontIdentifier. It consumes no
// string ID. FontName starts at offset 11, so a one-character name gives Length 11 + 4 = 15.
struct EFI_HII_SIBT_FONT_BLOCK {
  EFI_HII_SIBT_EXT2_BLOCK Header;
  UINT8 FontId;
  UINT16 FontSize;
  EFI_HII_FONT_STYLE FontStyle;
  CHAR16 FontName[1];
};

struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;  // character cell height in pixels
  CHAR16 FontName[1];
};

struct EFI_KEY_DESCRIPTOR {
  UINT32 Key;
  CHAR16 Unicode;
  CHAR16 ShiftedUnicode;
  CHAR16 AltGrUnicode;
  CHAR16 ShiftedAltGrUnicode;
  UINT16 Modifier;
  UINT16 AffectedAttribute;
};

// Descriptors start at byte 23, right after DescriptorCount, and take 16 bytes each. With two of
// them, the first byte after the descriptors is 23 + 32 = 55.
struct EFI_HII_KEYBOARD_LAYOUT {
  UINT16 LayoutLength;
  EFI_GUID Guid;
  // Counted from the start of this layout, not from the package.
  UINT32 LayoutDescriptorStringOffset;
  UINT8 DescriptorCount;
  // EFI_KEY_DESCRIPTOR Descriptors[] follows
};

#pragma pack(pop)

// HII database protocol.
#define EFI_HII_DATABASE_PROTOCOL_GUID                                             \
  {                                                                                \
    0xEF9FC172, 0xA1B2, 0x4693, { 0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42 } \
  }

typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
#define EFI_HII_DATABASE_NOTIFY_NEW_PACK 0x00000001
#define EFI_HII_DATABASE_NOTIFY_REMOVE_PACK 0x00000002
#define EFI_HII_DATABASE_NOTIFY_EXPORT_PACK 0x00000004
#define EFI_HII_DATABASE_NOTIFY_ADD_PACK 0x00000008

typedef EFI_STATUS (*EFI_HII_DATABASE_NOTIFY)(UINT8 PackageType, const EFI_GUID *PackageGuid,
                                              const EFI_HII_PACKAGE_HEADER *Package, EFI_HII_HANDLE Handle,
                                              EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

struct EFI_HII_DATABASE_PROTOCOL {
  // Handle receives the database's key for the new list. DriverHandle ties the list to a driver
  // and can be read back through GetPackageListHandle.
  EFI_STATUS(*NewPackageList)
  (const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
   EFI_HII_HANDLE *Handle);
  EFI_STATUS (*RemovePackageList)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
  // Works package type by package type: types present in PackageList replace the stored ones, and
  // the handle stays valid.
  EFI_STATUS(*UpdatePackageList)
  (const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle, const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
  // HandleBufferLength is in bytes, not handles: three handles need 24 on a 64-bit platform. If
  // the buffer is too small the call reports the needed size, so callers usually ask twice.
  // PackageGuid is used only with the GUID package type.
  EFI_STATUS(*ListPackageLists)
  (const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType, const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
   EFI_HII_HANDLE *Handle);
  // A null Handle exports every list. BufferSize goes in as capacity and comes back as the size
  // used or needed.
  EFI_STATUS(*ExportPackageLists)
  (const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle, UINTN *BufferSize,
   EFI_HII_PACKAGE_LIST_HEADER *Buffer);
  EFI_STATUS(*RegisterPackageNotify)
  (const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType, const EFI_GUID *PackageGuid,
   EFI_HII_DATABASE_NOTIFY PackageNotifyFn, EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE *NotifyHandle);
  EFI_STATUS (*UnregisterPackageNotify)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HANDLE NotificationHandle);
  EFI_STATUS(*FindKeyboardLayouts)
  (const EFI_HII_DATABASE_PROTOCOL *This, UINT16 *KeyGuidBufferLength, EFI_GUID *KeyGuidBuffer);
  EFI_STATUS(*GetKeyboardLayout)
  (const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid, UINT16 *KeyboardLayoutLength,
   EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
  EFI_STATUS (*SetKeyboardLayout)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid);
  // Maps a package list handle to the driver handle given to NewPackageList, not the other way
  // round.
  EFI_STATUS(*GetPackageListHandle)
  (const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE PackageListHandle, EFI_HANDLE *DriverHandle);
};

// HII string protocol.
#define EFI_HII_STRING_PROTOCOL_GUID                                               \
  {                                                                                \
    0x0FD96974, 0x23AA, 0x4CDC, { 0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A } \
  }

struct EFI_HII_STRING_PROTOCOL {
  // StringId is an output: the database picks the ID. A null StringFontInfo means the default
  // font.
  EFI_STATUS(*NewString)
  (const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID *StringId, const CHAR8 *Language,
   const CHAR16 *LanguageName, const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo);
  // Language comes before PackageList here, unlike in the other calls. StringSize is in bytes with
  // the terminator, and is updated to the needed size when the buffer is too small.
  EFI_STATUS(*GetString)
  (const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
   EFI_STRING String, UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
  EFI_STATUS(*SetString)
  (const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, const CHAR8 *Language,
   const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo);
  // Returns one ASCII string of language tags separated by semicolons, not an array.
  EFI_STATUS(*GetLanguages)
  (const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, CHAR8 *Languages, UINTN *LanguagesSize);
  EFI_STATUS(*GetSecondaryLanguages)
  (const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, const CHAR8 *PrimaryLanguage,
   CHAR8 *SecondaryLanguages, UINTN *SecondaryLanguagesSize);
};

// inline makes all including sources share one object, while constexpr keeps the value usable at
// compile time.
inline constexpr EFI_GUID gEfiHiiDatabaseProtocolGuid = EFI_HII_DATABASE_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiHiiStringProtocolGuid = EFI_HII_STRING_PROTOCOL_GUID;

// The package list an image carries in its resources; the interface is the list's header itself.
inline constexpr EFI_GUID gEfiHiiPackageListProtocolGuid = {
    0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC}};
