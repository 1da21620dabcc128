// The encoder of the UEFI compression format (what the platform's decompress protocol reads).
#pragma once
#include "uefi/Uefi.h"

// Compresses SourceSize bytes of Source into Destination. *DestinationSize is the room on entry and, on
// success or EFI_BUFFER_TOO_SMALL, the size the whole output needs (8-byte header, body, final zero byte),
// so a call with a null Destination and size 0 measures it. EFI_OUT_OF_RESOURCES when the working
// storage cannot be had. Both buffers stay the caller's. Not re-entrant.
EFI_STATUS CompressBuffer(const VOID *Source, UINT64 SourceSize, VOID *Destination, UINT64 *DestinationSize);
