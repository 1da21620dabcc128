// Number-to-text formatting for the network images.
#pragma once
#include "../../uefi/Uefi.h"

// Exactly Width upper-case hex digits of Value, zero-padded, then a terminating 0. BufferSize in bytes.
// EFI_INVALID_PARAMETER: null Buffer or BufferSize above 2,000,001; EFI_BUFFER_TOO_SMALL: fewer than
// Width + 1 characters of room.
EFI_STATUS FormatHexFixedWidth(CHAR16 *Buffer, UINTN BufferSize, UINT64 Value, UINTN Width);

// Value as text: upper-case hexadecimal with flag 0x80, otherwise decimal; with flag 0x20 zero-filled to
// Width. Width 0 allows 37 characters without fill; otherwise at most Width characters are written (the
// lowest digits). The same limits and errors as FormatHexFixedWidth, and EFI_BUFFER_TOO_SMALL when the
// text and its terminator do not fit.
EFI_STATUS FormatValueWide(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, UINT64 Value, UINTN Width);
// As FormatValueWide, with "-" before a negative decimal value (the sign counts in Width).
EFI_STATUS FormatSignedValueWide(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width);

inline constexpr UINTN FORMAT_VALUE_HEX = 0x80;
inline constexpr UINTN FORMAT_VALUE_ZERO_FILL = 0x20;
