// Form update helpers of the menu application and the form publishers: IFR opcode builders over an
// OPCODE_STREAM, the splice of generated opcodes between two labels of a published form, form-set lookups in
// the HII database, a number formatter, platform configuration tokens, and small shared utilities.
// Strings and buffers returned are new pool buffers owned by the caller (PoolRelease).
#pragma once
#include "../../network/common/FormHelpers.h"
#include "../../uefi/Protocol/FormBrowser.h"
#include "../../uefi/Protocol/Hii.h"
#include "../../uefi/Uefi.h"

// Question flags the builders' callers use.
inline constexpr UINT8 FORM_QUESTION_CALLBACK = EFI_IFR_FLAG_CALLBACK;
inline constexpr UINT8 FORM_QUESTION_RESET_REQUIRED = EFI_IFR_FLAG_RESET_REQUIRED;
// The variable store of the checkboxes the builders make.
inline constexpr EFI_VARSTORE_ID FORM_CHECKBOX_VARSTORE_ID = 0x1000;

// Each builder appends to the stream (growing it as ReserveOpcodeSpace does) and returns the appended bytes,
// or null when the stream cannot grow (the stream is then unchanged).
// Copies Length bytes of Bytes, reserves Extra more (zeroed) for the caller, and writes the header: byte 0
// Opcode, byte 1 the scope bit (0x80) when Scope and Length + Extra. Length + Extra must stay below 128.
UINT8 *AppendOpcodeWithScope(OPCODE_STREAM *Stream, const VOID *Bytes, UINT8 Opcode, UINTN Length, UINTN Extra,
                             BOOLEAN Scope);
UINT8 *AddEndOpcode(OPCODE_STREAM *Stream);
// An action question with the callback flag.
UINT8 *AddActionOpcode(OPCODE_STREAM *Stream, EFI_QUESTION_ID QuestionId, EFI_STRING_ID Prompt, EFI_STRING_ID Help);
UINT8 *AddSubtitleOpcode(OPCODE_STREAM *Stream, EFI_STRING_ID Prompt, BOOLEAN Scope);
// A reference to a form of the same form set, without variable store.
UINT8 *AddGotoOpcode(OPCODE_STREAM *Stream, EFI_FORM_ID FormId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                     UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId);
// A reference to another form set (form id 0): 35 bytes with a device-path string, 33 without (DevicePathId 0).
UINT8 *AddGotoExOpcode(OPCODE_STREAM *Stream, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID QuestionId,
                       const EFI_GUID *FormSetGuid, EFI_STRING_ID DevicePathId);
// A one-of question of values of 1 << Size bytes (Size 0 to 3), then the option opcodes of Options and an end.
UINT8 *AddOneOfOpcode(OPCODE_STREAM *Stream, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId, UINT16 VarOffset,
                      EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 Size,
                      const OPCODE_STREAM *Options);
// An option whose value is as long as its IFR type needs.
UINT8 *AddOneOfOptionOpcode(OPCODE_STREAM *Stream, EFI_STRING_ID Text, UINT8 Flags, UINT8 Type, UINT64 Value);
// A 16-bit unsigned decimal numeric question of the checkbox store, from Minimum to Maximum.
UINT8 *AddNumeric16Opcode(OPCODE_STREAM *Stream, EFI_QUESTION_ID QuestionId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                          EFI_STRING_ID Help, UINT8 QuestionFlags, UINT16 Minimum, UINT16 Maximum);
// An ordered list of the checkbox store with at most MaxContainers entries, then the option opcodes of
// Options and an end.
UINT8 *AddOrderedListOpcode(OPCODE_STREAM *Stream, EFI_QUESTION_ID QuestionId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                            EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 MaxContainers, const OPCODE_STREAM *Options);
UINT8 *AddCheckboxOpcode(OPCODE_STREAM *Stream, EFI_QUESTION_ID QuestionId, UINT16 VarOffset, EFI_STRING_ID Prompt,
                         EFI_STRING_ID Help, UINT8 QuestionFlags, UINT8 CheckboxFlags);

// Replaces, in form FormId of form set FormSetGuid of the package list, what follows the start label (the
// first opcode of StartStream) by the rest of StartStream. With EndStream, the opcodes up to the end label
// (EndStream's first opcode) are dropped and the end label and what follows it stay; the end label must lie
// in the same form after the start label. Without EndStream nothing is dropped. The list is then updated in
// the HII database. EFI_NOT_FOUND, with nothing changed, when either label is missing; EFI_INVALID_PARAMETER
// for a null stream or a forms package whose opcodes run past its end; EFI_OUT_OF_RESOURCES.
EFI_STATUS ReplaceFormRange(EFI_HII_HANDLE HiiHandle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                            const OPCODE_STREAM *StartStream, const OPCODE_STREAM *EndStream);
// *Buffer receives the first form-set opcode of every forms package of the list, back to back, and *Size their
// bytes. EFI_NOT_FOUND when there is none.
EFI_STATUS CollectFormSets(EFI_HII_HANDLE HiiHandle, UINT8 **Buffer, UINTN *Size);
// The title, help and GUID of the last form set of the list whose class GUIDs include ClassGuid.
BOOLEAN FindClassFormSet(EFI_HII_HANDLE HiiHandle, const EFI_GUID *ClassGuid, EFI_STRING_ID *TitleId,
                         EFI_STRING_ID *HelpId, EFI_GUID *FormSetGuid);
// Every package-list handle of the database, then a null one; null when there is none.
EFI_HII_HANDLE *ListHiiHandles();
// Device-path text of the driver handle that published the list, or null.
CHAR16 *DriverPathOfHiiHandle(EFI_HII_HANDLE HiiHandle);
// Value in decimal ("-" for a negative value), or upper-case hexadecimal with flag 0x80; flag 0x20 fills with
// zeros to Width. Width 0: at most 37 characters; otherwise at most Width characters, the sign counting.
// EFI_INVALID_PARAMETER for a null buffer or BufferSize above 2,000,001 bytes; EFI_BUFFER_TOO_SMALL.
EFI_STATUS ValueToWideText(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width);

// Platform configuration tokens through the PCD protocol. Without the protocol reads give 0 (FALSE) and
// writes EFI_NOT_FOUND.
struct PCD_PROTOCOL;
PCD_PROTOCOL *LocatePcdService();
UINT32 GetPcd32ByToken(UINTN Token);
EFI_STATUS SetPcd32ByToken(UINTN Token, UINT32 Value);
BOOLEAN GetPcdBoolByToken(UINTN Token);

// The name of the controller (and child) as its driver gives it in the best language for PlatformLang
// (component name 2, default en-US) or Lang (component name, default eng); else the device-path text of the
// child, or of the controller. Null when there is nothing to show.
CHAR16 *ControllerDisplayName(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle);
// True when one instance of MultiInstancePath equals Instance byte for byte (null arguments: FALSE).
BOOLEAN IsDevicePathInstanceIn(const EFI_DEVICE_PATH_PROTOCOL *MultiInstancePath,
                               const EFI_DEVICE_PATH_PROTOCOL *Instance);
BOOLEAN IsZeroBuffer40(const VOID *Buffer);
// For events that only need to be signalled.
VOID IgnoreNotify(EFI_EVENT Event, VOID *Context);
