// Load options: the in-memory record of a Boot####, Driver####, SysPrep#### or PlatformRecovery####
// variable, and the rules by which those variables and their order variables are named, read, checked,
// numbered and written. Linked into MenuApp and the Shell (bcfg).
//
// Ownership: a filled LOAD_OPTION_RECORD owns Description, FilePath and OptionalData, and the ExitData a
// boot attempt left in it (ReleaseLoadOption frees these). Arrays and buffers returned are new pool memory the caller
// frees. The library keeps no state: every call reads the variables it needs and writes them back at once.
#pragma once
#include "uefi/Uefi.h"

enum LOAD_OPTION_KIND : UINT32 {
  OPTION_KIND_DRIVER = 0,
  OPTION_KIND_SYSPREP = 1,
  OPTION_KIND_BOOT = 2,
  OPTION_KIND_PLATFORM_RECOVERY = 3,
};
inline constexpr UINT32 OPTION_KIND_COUNT = 4;

inline constexpr UINTN LOAD_OPTION_NUMBER_UNASSIGNED = 0x10000;
inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr UINT32 LOAD_OPTION_HIDDEN = 0x00000008;

// Attributes of every load-option and order variable this library writes (non-volatile, boot-service and
// runtime access); PlatformRecovery#### is written without non-volatile.
inline constexpr UINT32 LOAD_OPTION_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct LOAD_OPTION_RECORD {
  UINTN Number;  // 0x0000-0xFFFF, or LOAD_OPTION_NUMBER_UNASSIGNED while it has no variable
  UINT32 Kind;   // LOAD_OPTION_KIND
  UINT32 Attributes;
  CHAR16 *Description;                 // owned, never null in a filled record
  EFI_DEVICE_PATH_PROTOCOL *FilePath;  // owned copy of the first device path
  UINT8 *OptionalData;                 // owned, null when there is none
  UINT32 OptionalDataSize;             // 0 exactly when OptionalData is null
  EFI_GUID VendorGuid;                 // GUID of the variable the record was read from
  EFI_STATUS BootStatus;               // result of the last boot attempt
  CHAR16 *ExitData;                    // exit data the started image returned
  UINTN ExitDataSize;
};

// Key#### body: the keys (EFI_INPUT_KEY, 4 bytes each) follow BootOption.
#pragma pack(push, 1)
struct EFI_KEY_OPTION {
  UINT32 KeyData;  // bits 30-31: number of keys; the rest: shift and modifier bits
  UINT32 BootOptionCrc;
  UINT16 BootOption;
};
#pragma pack(pop)
static_assert(sizeof(EFI_KEY_OPTION) == 10);

// Offset of the description in an EFI_LOAD_OPTION (after Attributes and FilePathListLength).
inline constexpr UINTN LOAD_OPTION_DESCRIPTION_OFFSET = 6;

// The variable prefix of a kind ("Driver", "SysPrep", "Boot", "PlatformRecovery"), or null.
const CHAR16 *LoadOptionPrefix(UINT32 Kind);
// The order variable of a kind ("DriverOrder", "SysPrepOrder", "BootOrder"), or null (PlatformRecovery).
const CHAR16 *LoadOptionOrderName(UINT32 Kind);
// Writes prefix + four upper-case hex digits into Name (at least 21 characters).
VOID FormatLoadOptionName(CHAR16 *Name, UINTN NameChars, UINT32 Kind, UINTN Number);
inline constexpr UINTN LOAD_OPTION_NAME_CHARS = 24;

// TRUE when Name is a load-option variable name; Kind and Number (each may be null) then receive them.
BOOLEAN ParseOptionVariableName(const CHAR16 *Name, UINT32 *Kind, UINT16 *Number);

// TRUE when Size bytes at Path hold a well-formed device path list: every node at least 4 bytes and inside
// the data, and the first path ended by an end-of-entire-path node of exactly 4 bytes. *PathSize (may be
// null) receives the first path's size, end node included.
BOOLEAN DevicePathIsWellFormed(const VOID *Path, UINTN Size, UINTN *PathSize);

// TRUE when Data holds a valid EFI_LOAD_OPTION body. On TRUE *DescriptionBytes (terminator included) and
// *PathListLength are set (each may be null). Reads nothing outside Data.
BOOLEAN CheckLoadOptionData(const UINT8 *Data, UINTN Size, UINTN *DescriptionBytes, UINT16 *PathListLength);

// Reads and validates one variable into Record (filled completely, VendorGuid included).
// EFI_INVALID_PARAMETER for a name that is no load-option name or data that fails the checks,
// EFI_NOT_FOUND for a missing variable, else GetVariable's or the allocation's failure.
EFI_STATUS ParseLoadOptionVariable(const CHAR16 *Name, const EFI_GUID *VendorGuid, LOAD_OPTION_RECORD *Record);

// Every valid boot option named by BootOrder, in that order (null when there is none or BootOrder is
// absent; *Count is then left as it was, so callers set it to 0 first). Options whose variable is missing
// or fails the checks are dropped from BootOrder and deleted; an option that cannot be read for another
// reason is left alone and only skipped.
LOAD_OPTION_RECORD *ReadAllBootOptions(UINTN *Count);

// Zeroes Record and fills it with owned copies. EFI_INVALID_PARAMETER for a null record, description or
// path, for exactly one of OptionalData and OptionalDataSize being zero, or a kind above 3.
EFI_STATUS InitLoadOptionRecord(LOAD_OPTION_RECORD *Record, UINTN Number, UINT32 Kind, UINT32 Attributes,
                                const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                const UINT8 *OptionalData, UINT32 OptionalDataSize);
// Free the owned fields, exit data included (and, for the array, the array). EFI_NOT_FOUND for a null
// pointer.
EFI_STATUS ReleaseLoadOption(LOAD_OPTION_RECORD *Record);
EFI_STATUS ReleaseLoadOptionArray(LOAD_OPTION_RECORD *Array, UINTN Count);

// The EFI_LOAD_OPTION body of a record (a null description is written empty) as a new pool buffer.
EFI_STATUS BuildLoadOptionBody(const LOAD_OPTION_RECORD *Record, UINT8 **Body, UINTN *Size);
// Writes the record as its variable (PlatformRecovery#### after a lock request, attributes 6).
EFI_STATUS WriteLoadOptionVariable(const LOAD_OPTION_RECORD *Record);

// The smallest number (kinds 0-2) not in the kind's order variable, not BootNext's (boot only), and whose
// variable does not exist. EFI_OUT_OF_RESOURCES when none is left.
EFI_STATUS FindFreeOptionNumber(UINT32 Kind, UINTN *Number);
// Appends the record's number (assigned first when needed) to the order variable and writes the option;
// a failed option write takes the number out again. EFI_ALREADY_STARTED when the number is in the order.
EFI_STATUS AddLoadOptionAt(LOAD_OPTION_RECORD *Record);
// Takes the number out of the kind's order variable and deletes the option variable.
EFI_STATUS DropLoadOption(UINTN Number, UINT32 Kind);
// Index of the first element equal to Record (kind, attributes, description, path bytes, optional data),
// or -1.
INTN SearchLoadOptions(const LOAD_OPTION_RECORD *Record, const LOAD_OPTION_RECORD *Array, UINTN Count);
// The boot maintenance manager's number for a new option of Prefix ("Boot" or "Driver"): the first not in
// "<Prefix>Order" whose variable does not exist.
UINT16 MaintFreeOptionNumber(const CHAR16 *Prefix);

// Global-variable helpers: a new pool buffer with the data, and a delete.
EFI_STATUS ReadGlobalVariable(const CHAR16 *Name, VOID **Data, UINTN *Size);
EFI_STATUS DeleteGlobalVariable(const CHAR16 *Name);
