// The platform configuration (PCD) protocol: dynamic platform settings read and written by token number.
// Each Get/Set member has an Ex form that names the token space by GUID.
#pragma once
#include "../Base.h"

// Declares the table of functions that read and write platform settings. A caller picks a setting
// by token number, alone or with a token space GUID, and must choose the member that matches the
// setting's data type. Getters return the bare value and so cannot report an error, while setters
// return a status. The table is shared with the firmware that publishes it, so members must keep
// their order and signatures.
#define PCD_PROTOCOL_GUID                                                          \
  {                                                                                \
    0x11B34006, 0xD85B, 0x4D0A, { 0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7 } \
  }

typedef VOID (*PCD_PROTOCOL_CALLBACK)(const EFI_GUID *CallBackGuid, UINTN CallBackToken, VOID *TokenData,
                                      UINTN TokenDataSize);

struct PCD_PROTOCOL {
  VOID (*SetSku)(UINTN SkuId);
  UINT8 (*Get8)(UINTN TokenNumber);
  UINT16 (*Get16)(UINTN TokenNumber);
  UINT32 (*Get32)(UINTN TokenNumber);
  UINT64 (*Get64)(UINTN TokenNumber);
  // Gives only the address of the data; its length comes from GetSize for the same token.
  VOID *(*GetPtr)(UINTN TokenNumber);
  BOOLEAN (*GetBool)(UINTN TokenNumber);
  UINTN (*GetSize)(UINTN TokenNumber);
  UINT8 (*Get8Ex)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT16 (*Get16Ex)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT32 (*Get32Ex)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT64 (*Get64Ex)(const EFI_GUID *Guid, UINTN TokenNumber);
  VOID *(*GetPtrEx)(const EFI_GUID *Guid, UINTN TokenNumber);
  BOOLEAN (*GetBoolEx)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINTN (*GetSizeEx)(const EFI_GUID *Guid, UINTN TokenNumber);
  EFI_STATUS (*Set8)(UINTN TokenNumber, UINT8 Value);
  EFI_STATUS (*Set16)(UINTN TokenNumber, UINT16 Value);
  EFI_STATUS (*Set32)(UINTN TokenNumber, UINT32 Value);
  EFI_STATUS (*Set64)(UINTN TokenNumber, UINT64 Value);
  // *SizeOfBuffer is in and out: when the data is larger than the token can hold, the call fails
  // and the maximum size comes back here.
  EFI_STATUS (*SetPtr)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
  EFI_STATUS (*SetBool)(UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS (*Set8Ex)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS (*Set16Ex)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS (*Set32Ex)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS (*Set64Ex)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
  EFI_STATUS (*SetPtrEx)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
  EFI_STATUS (*SetBoolEx)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS (*CallbackOnSet)(const EFI_GUID *Guid, UINTN TokenNumber, PCD_PROTOCOL_CALLBACK CallBackFunction);
  // Takes the same GUID, token and function that were given to CallbackOnSet.
  EFI_STATUS (*CancelCallback)(const EFI_GUID *Guid, UINTN TokenNumber, PCD_PROTOCOL_CALLBACK CallBackFunction);
  // Enumerates tokens: start with *TokenNumber 0 and pass back each answer; 0 comes back after the
  // last one.
  EFI_STATUS (*GetNextToken)(const EFI_GUID *Guid, UINTN *TokenNumber);
  EFI_STATUS (*GetNextTokenSpace)(const EFI_GUID **Guid);
};

inline constexpr EFI_GUID gPcdProtocolGuid = PCD_PROTOCOL_GUID;

// The platform's token numbers the images use.
#define ScreenHeightPcdToken 7
// Bare numbers that carry neither a type nor a token space; they must agree with the numbering of
// the platform's own settings database.
#define TestKeyBannerPcdToken 11
#define ScreenWidthPcdToken 14
#define SetupVerticalResolutionPcdToken 21
#define BootTimeoutPcdToken 22
#define SetupHorizontalResolutionPcdToken 23
