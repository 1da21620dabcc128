// Form-building helpers shared by the images that publish HII forms: a growable buffer of IFR opcodes,
// strings set in every language of a package list, a framed pop-up box, configuration headers of the image's
// own variable store, and the form browser's current data of that store.
// Strings and buffers returned are new pool buffers owned by the caller (PoolRelease) unless a line says
// otherwise.
#pragma once
#include "../../uefi/Uefi.h"
#include "../../uefi/Protocol/FormBrowser.h"
#include "../../uefi/Protocol/Hii.h"
#include "../../uefi/Protocol/HiiConfig.h"

// IFR opcodes appended back to back. Size is what Buffer holds, Used what is filled.
struct OPCODE_STREAM {
  UINT8 *Buffer;
  UINTN Size;
  UINTN Used;
};

inline constexpr UINTN OPCODE_STREAM_INITIAL_SIZE = 512;
inline constexpr UINTN OPCODE_STREAM_GROWTH = 512;

// A new empty stream of 512 bytes; null (nothing left allocated) when memory runs out.
OPCODE_STREAM *AllocateOpcodeStream();
// Length bytes at the end of the stream, now counted as used. When they do not fit, the buffer is replaced
// by a zeroed one of Size + Length + 512 bytes holding the old contents. Null, with the stream unchanged,
// when that allocation fails. The pointer is valid until the next reservation.
UINT8 *ReserveOpcodeSpace(OPCODE_STREAM *Stream, UINTN Length);
VOID FreeOpcodeStream(OPCODE_STREAM *Stream);
// Appends a 21-byte label (a GUID opcode of the extension opcodes, no scope); the caller sets ExtendOpCode
// (0, already zero) and Number. Null when the stream cannot grow.
EFI_IFR_GUID_LABEL *AddLabelOpcode(OPCODE_STREAM *Stream);

// Sets Text as string StringId in every language of the package list except the x-UEFI ones; with StringId
// 0 the string is created in the first such language and set under the new id in the others. Returns the
// id, or 0 when the list has no languages or a string call fails (the walk stops there).
EFI_STRING_ID SetStringAllLanguages(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *Text);

// Draws the lines (a null pointer ends them) centred in a box in attribute 0x17, restores the console's
// attribute, cursor and cursor visibility, and waits for a key, which is stored in *Key.
VOID ShowPopupBox(UINTN Attribute, EFI_INPUT_KEY *Key, ...);
// Twice the columns Text takes (narrow glyphs one column, wide ones two; 0xFFF0 and 0xFFF1 switch between
// them and take none). With LimitLength the count stops before the first character that would take the
// text past Limit columns; *Index (may be null) receives that character's index, or the text's length
// when every character fits.
UINTN WideDisplayWidth(const CHAR16 *Text, BOOLEAN LimitLength, UINTN Limit, UINTN *Index);

// The image's own variable store, which the header and browser-data routines below are about. Each image
// names it once at start-up; both pointers must stay valid.
VOID UseFormVarStore(const EFI_GUID *VarStoreGuid, const CHAR16 *VarStoreName);
// "GUID=<32 hex digits of the GUID bytes>&NAME=<4 hex digits per character>&PATH=<2 hex digits per byte
// of Handle's device path>", lower-case; nothing after "PATH=" for a null Handle. Null when the handle
// has no device path or memory runs out.
CHAR16 *BuildConfigHeader(EFI_HANDLE Handle);
// ExtractConfig of a buffer store of Size bytes at Block: Request's blocks through the router, or the whole
// store under Handle's header when Request is null or names no block ("OFFSET"); in that case *Progress is
// left at the end of Request (null for a null Request), since it must not point into the text made here.
EFI_STATUS ExtractBufferStore(EFI_HII_CONFIG_ROUTING_PROTOCOL *Router, EFI_HANDLE Handle, const CHAR16 *Request,
                              const VOID *Block, UINTN Size, EFI_STRING *Progress, EFI_STRING *Results);
// True when the GUID and NAME sections of Config equal the image's own (lower-case digits required).
BOOLEAN ConfigHeaderMatches(const CHAR16 *Config);
// True when both strings hold StartMarker and, after it, EndMarker, and the two spans from the start marker
// to the end marker are the same text.
BOOLEAN ConfigSectionsEqual(const CHAR16 *First, const CHAR16 *Second, const CHAR16 *StartMarker,
                            const CHAR16 *EndMarker);
// The form browser's data of the image's variable store (EFI_FORM_BROWSER2_PROTOCOL.BrowserCallback).
// Null Config: the browser's current values as a configuration response that always begins with the
// image's configuration header (BuildConfigHeader(null)), whether or not the browser gave one; an empty
// text when the browser has no values. The caller frees it.
// Given Config (with or without a configuration header): its block part goes to the browser as the new
// values; Config itself is returned on success (still the caller's).
// Null on any failure, or when the browser is absent.
CHAR16 *AccessBrowserData(const CHAR16 *Config);
