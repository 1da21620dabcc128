// Decompress protocol: expands data in the UEFI compression format (UEFI Specification, chapter on
// compression algorithms).
#pragma once
#include "../Base.h"

#define EFI_DECOMPRESS_PROTOCOL_GUID                                               \
  {                                                                                \
    0xD8117CFE, 0x94A6, 0x11D4, { 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } \
  }

struct EFI_DECOMPRESS_PROTOCOL {
  // The sizes of the expanded data and of the scratch buffer Decompress needs.
  EFI_STATUS (*GetInfo)
  (EFI_DECOMPRESS_PROTOCOL *This, VOID *Source, UINT32 SourceSize, UINT32 *DestinationSize, UINT32 *ScratchSize);
  // EFI_INVALID_PARAMETER when the source is corrupt.
  EFI_STATUS (*Decompress)
  (EFI_DECOMPRESS_PROTOCOL *This, VOID *Source, UINT32 SourceSize, VOID *Destination, UINT32 DestinationSize,
   VOID *Scratch, UINT32 ScratchSize);
};

inline constexpr EFI_GUID gEfiDecompressProtocolGuid = EFI_DECOMPRESS_PROTOCOL_GUID;
