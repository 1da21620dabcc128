// Number-to-text formatting for the network images.
#pragma once
#include "../../uefi/Uefi.h"

// Exactly Width upper-case hex digits of Value, zero-padded, then a terminating 0. BufferSize in bytes.
// EFI_INVALID_PARAMETER: null Buffer or BufferSize above 2,000,001; EFI_BUFFER_TOO_SMALL: fewer than
// Width + 1 characters of room.
EFI_STATUS FormatHexFixedWidth(CHAR16 *Buffer, UINTN BufferSize, UINT64 Value, UINTN Width);
