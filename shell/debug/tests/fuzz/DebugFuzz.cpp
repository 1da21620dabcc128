// libFuzzer target for what the debug commands read from files: dmpstore save files (checked whole, then
// set into the host variable store as dmpstore -l would) and compressed data (the platform decoder, and
// the compressor's output fed back to it, which must give the input again).
//
// Byte 0 of the input picks the road (and how a round trip asks for room); the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/debug/Debug.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/debug/Compress.h"
#include "shell/debug/DmpStoreFile.h"

namespace {

void LoadStoreFile(const uint8_t *Data, size_t Size) {
  if (!DmpStoreFileIsSound(Data, Size)) return;
  for (size_t Offset = 0; Offset < Size;) {
    UINT32 NameSize = GetUnaligned32(Data + Offset);
    UINT32 DataSize = GetUnaligned32(Data + Offset + 4);
    std::vector<CHAR16> Name(NameSize / 2);
    memcpy(Name.data(), Data + Offset + 8, NameSize);
    EFI_GUID Guid;
    memcpy(&Guid, Data + Offset + 8 + NameSize, sizeof(Guid));
    UINT32 Attributes = GetUnaligned32(Data + Offset + 24 + NameSize);
    if (Name.back() != 0) abort();  // the check promised a terminated name
    gRT->SetVariable(Name.data(), &Guid, Attributes, DataSize, const_cast<uint8_t *>(Data + Offset + 28 + NameSize));
    Offset += static_cast<size_t>(NameSize) + DataSize + 32;
  }
}

void Decompress(const uint8_t *Data, size_t Size) {
  if (Size >= 8 && GetUnaligned32(Data + 4) > (1u << 20)) return;  // keep each run small
  std::vector<uint8_t> Out;
  host::debug::DecompressBytes(std::vector<uint8_t>(Data, Data + Size), Out);
}

// Measure asks for the size first, as a caller without a bound does, and then compresses into exactly
// that; otherwise the stream goes into ample room at once (every compression costs a whole encode).
void RoundTrip(const uint8_t *Data, size_t Size, bool Measure) {
  UINT64 Packed = 0;
  std::vector<uint8_t> Stream;
  if (Measure) {
    if (CompressBuffer(Data, Size, nullptr, &Packed) != EFI_BUFFER_TOO_SMALL) abort();
    Stream.resize(Packed);
    if (CompressBuffer(Data, Size, Stream.data(), &Packed) != EFI_SUCCESS || Packed != Stream.size()) abort();
  } else {
    Stream.resize(Size + Size / 8 + 64);
    Packed = Stream.size();
    EFI_STATUS Status = CompressBuffer(Data, Size, Stream.data(), &Packed);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      if (Packed <= Stream.size()) abort();  // too small for a size that would have fitted
      Stream.resize(Packed);
      Status = CompressBuffer(Data, Size, Stream.data(), &Packed);
      if (Packed != Stream.size()) abort();
    }
    if (Status != EFI_SUCCESS || Packed > Stream.size()) abort();
    Stream.resize(Packed);
  }
  std::vector<uint8_t> Out;
  if (host::debug::DecompressBytes(Stream, Out) != EFI_SUCCESS) abort();
  if (Out.size() != Size || (Size != 0 && memcmp(Out.data(), Data, Size) != 0)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static bool Booted = testing_support::BootHostImage() != nullptr && host::debug::InstallDecompress() == EFI_SUCCESS;
  if (!Booted || Size == 0) return 0;
  // Byte 0 modulo 3 picks the road; the round trip measures first when the rest of it is even.
  switch (Data[0] % 3) {
    case 0:
      LoadStoreFile(Data + 1, Size - 1);
      break;
    case 1:
      Decompress(Data + 1, Size - 1);
      break;
    default:
      RoundTrip(Data + 1, Size - 1, (Data[0] / 3) % 2 == 0);
      break;
  }
  return 0;
}
