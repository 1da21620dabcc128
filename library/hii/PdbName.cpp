// The debug file name a linker records in a PE/COFF or TE image: the CodeView record that the debug
// data directory points at. Addresses are those of the loaded image (RVAs from its base).
#include "HiiHelpers.h"

#include "../memory/Memory.h"

static constexpr UINT16 kDosSignature = 0x5A4D;     // "MZ"
static constexpr UINT16 kTeSignature = 0x5A56;      // "VZ"
static constexpr UINT32 kPeSignature = 0x00004550;  // "PE\0\0"
static constexpr UINT16 kMachineI386 = 0x014C;
static constexpr UINT16 kMagicPe32 = 0x010B;
static constexpr UINT16 kMagicPe32Plus = 0x020B;
static constexpr UINT32 kDebugDirectoryIndex = 6;
static constexpr UINTN kTeHeaderSize = 40;
static constexpr UINTN kDebugEntrySize = 28;
static constexpr UINT32 kDebugTypeCodeView = 2;

const CHAR8 *FindImagePdbName(const VOID *ImageBase) {
  if (ImageBase == nullptr) return nullptr;
  auto *Base = static_cast<const UINT8 *>(ImageBase);
  const UINT8 *Header = Base;
  if (GetUnaligned16(Base) == kDosSignature) Header = Base + GetUnaligned16(Base + 0x3C);

  // Where the debug directory lies, its size, and what to add to every address inside it.
  UINTN DirectoryAddress, DirectorySize;
  INTN Adjust = 0;
  if (GetUnaligned16(Header) == kTeSignature) {
    // A TE image drops StrippedSize bytes of headers and puts its own 40-byte header in their place.
    UINT16 StrippedSize = GetUnaligned16(Header + 6);
    DirectoryAddress = GetUnaligned32(Header + 32);
    DirectorySize = GetUnaligned32(Header + 36);
    if (DirectoryAddress == 0) return nullptr;
    Adjust = static_cast<INTN>(kTeHeaderSize) - static_cast<INTN>(StrippedSize);
  } else if (GetUnaligned32(Header) == kPeSignature) {
    UINT16 Machine = GetUnaligned16(Header + 4);
    const UINT8 *Optional = Header + 24;
    UINT16 Magic = GetUnaligned16(Optional);
    UINTN CountOffset;
    if (Machine == kMachineI386 || Magic == kMagicPe32) {
      CountOffset = 92;
    } else if (Magic == kMagicPe32Plus) {
      CountOffset = 108;
    } else {
      return nullptr;
    }
    if (GetUnaligned32(Optional + CountOffset) <= kDebugDirectoryIndex) return nullptr;
    const UINT8 *Entry = Optional + CountOffset + 4 + kDebugDirectoryIndex * 8;
    DirectoryAddress = GetUnaligned32(Entry);
    DirectorySize = GetUnaligned32(Entry + 4);
    if (DirectoryAddress == 0) return nullptr;
  } else {
    return nullptr;
  }

  const UINT8 *Directory = Base + DirectoryAddress + Adjust;
  for (UINTN Offset = 0; Offset + kDebugEntrySize <= DirectorySize; Offset += kDebugEntrySize) {
    const UINT8 *Entry = Directory + Offset;
    if (GetUnaligned32(Entry + 12) != kDebugTypeCodeView || GetUnaligned32(Entry + 16) == 0) continue;
    const UINT8 *Record = Base + GetUnaligned32(Entry + 20) + Adjust;
    UINT32 Signature = GetUnaligned32(Record);
    if (Signature == SIGNATURE_32('M', 'T', 'O', 'C')) return reinterpret_cast<const CHAR8 *>(Record + 20);
    if (Signature == SIGNATURE_32('R', 'S', 'D', 'S')) return reinterpret_cast<const CHAR8 *>(Record + 24);
    if (Signature == SIGNATURE_32('N', 'B', '1', '0')) return reinterpret_cast<const CHAR8 *>(Record + 16);
  }
  return nullptr;
}
