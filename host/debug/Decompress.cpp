// The platform's decompress protocol: a decoder of the UEFI compression format written from the format's
// description (block header, the three prefix-code sets, literals, lengths and distances). Hostile input
// is expected: every read is bounded by the declared compressed size, every copy by the output and what
// has been produced, and every code-length table is checked before use.
#include "host/debug/Debug.h"

#include "host/Firmware.h"

#include <cstring>
#include <new>

namespace host::debug {
namespace {

constexpr int kLiteralSetSize = 510;  // 256 literals + lengths 3..256
constexpr int kDistanceSetSize = 14;  // bit counts 0..13 of the distance
constexpr int kLengthSetSize = 19;    // code-length codes
constexpr int kMaxBits = 16;
constexpr int kFastBits = 10;

// A canonical prefix code: a direct table for codes of up to kFastBits bits, and the per-length counts
// with the symbols in code order for the longer ones.
struct PrefixCode {
  uint16_t Count[kMaxBits + 1];
  uint16_t Symbol[kLiteralSetSize];
  // Entry: symbol << 5 | length; 0 when no short code starts with these bits.
  uint16_t Fast[1 << kFastBits];
  int Single;  // >= 0: the set has one symbol, coded with no bits
};

struct DecoderState {
  const uint8_t *Data;  // the body, after the 8-byte header
  uint64_t DataBits;    // bits the body holds
  uint64_t BitsUsed;
  uint64_t Window;  // next bits, most significant first
  int WindowBits;
  uint64_t NextByte;
  bool Broken;

  PrefixCode Literals;
  PrefixCode Distances;
  PrefixCode Lengths;
  uint8_t LiteralLength[kLiteralSetSize];
  uint8_t SmallLength[kLengthSetSize];
};

void Refill(DecoderState &S) {
  while (S.WindowBits <= 56) {
    uint64_t Byte = S.NextByte < S.DataBits / 8 ? S.Data[S.NextByte] : 0;  // zeros past the end
    S.NextByte++;
    S.Window |= Byte << (56 - S.WindowBits);
    S.WindowBits += 8;
  }
}

uint32_t Peek(DecoderState &S, int Count) {
  if (S.WindowBits < Count) Refill(S);
  return Count == 0 ? 0 : static_cast<uint32_t>(S.Window >> (64 - Count));
}

void Skip(DecoderState &S, int Count) {
  S.Window <<= Count;
  S.WindowBits -= Count;
  S.BitsUsed += static_cast<uint64_t>(Count);
  if (S.BitsUsed > S.DataBits) S.Broken = true;
}

uint32_t Bits(DecoderState &S, int Count) {
  uint32_t Value = Peek(S, Count);
  Skip(S, Count);
  return Value;
}

// Builds Code from Length[0..SetSize). False when the lengths over-subscribe the code space.
bool BuildCode(PrefixCode &Code, const uint8_t *Length, int SetSize) {
  std::memset(Code.Count, 0, sizeof(Code.Count));
  std::memset(Code.Fast, 0, sizeof(Code.Fast));
  Code.Single = -1;
  for (int Symbol = 0; Symbol < SetSize; Symbol++) Code.Count[Length[Symbol]]++;
  Code.Count[0] = 0;
  int Room = 1;
  for (int Bits = 1; Bits <= kMaxBits; Bits++) {
    Room = Room * 2 - Code.Count[Bits];
    if (Room < 0) return false;
  }
  uint16_t Offset[kMaxBits + 2] = {};
  for (int Bits = 1; Bits <= kMaxBits; Bits++)
    Offset[Bits + 1] = static_cast<uint16_t>(Offset[Bits] + Code.Count[Bits]);
  for (int Symbol = 0; Symbol < SetSize; Symbol++) {
    if (Length[Symbol] != 0) Code.Symbol[Offset[Length[Symbol]]++] = static_cast<uint16_t>(Symbol);
  }
  // Short codes: canonical values per length, in symbol order.
  uint32_t Value = 0;
  int Index = 0;
  for (int Bits = 1; Bits <= kFastBits; Bits++) {
    for (int Entry = 0; Entry < Code.Count[Bits]; Entry++, Index++, Value++) {
      uint32_t First = Value << (kFastBits - Bits);
      uint32_t Span = 1U << (kFastBits - Bits);
      for (uint32_t Fill = 0; Fill < Span; Fill++) {
        Code.Fast[First + Fill] = static_cast<uint16_t>(Code.Symbol[Index] << 5 | Bits);
      }
    }
    Value <<= 1;
  }
  return true;
}

void SingleCode(PrefixCode &Code, int Symbol) {
  std::memset(Code.Count, 0, sizeof(Code.Count));
  Code.Single = Symbol;
}

// The next symbol of Code; marks the state broken when the bits name no symbol.
int ReadSymbol(DecoderState &S, const PrefixCode &Code) {
  if (Code.Single >= 0) return Code.Single;
  uint32_t Ahead = Peek(S, kFastBits);
  uint16_t Entry = Code.Fast[Ahead];
  if (Entry != 0) {
    Skip(S, Entry & 31);
    return Entry >> 5;
  }
  // A longer code: walk the lengths, one bit at a time.
  uint32_t Bits16 = Peek(S, kMaxBits);
  int32_t First = 0;
  int32_t Index = 0;
  int32_t Value = 0;
  for (int Bits = 1; Bits <= kMaxBits; Bits++) {
    Value |= static_cast<int32_t>((Bits16 >> (kMaxBits - Bits)) & 1);
    int32_t Count = Code.Count[Bits];
    if (Value - First < Count) {
      Skip(S, Bits);
      return Code.Symbol[Index + Value - First];
    }
    Index += Count;
    First = (First + Count) << 1;
    Value <<= 1;
  }
  S.Broken = true;
  return 0;
}

// The code-length code, or the distance code: count, lengths (3 bits, 7 and up extended by one-bits),
// and for the code-length set a 2-bit run of zeros after the third entry.
bool ReadSmallCode(DecoderState &S, PrefixCode &Code, int SetSize, int CountBits, bool ZeroRunAfterThird) {
  int Count = static_cast<int>(Bits(S, CountBits));
  if (Count == 0) {
    int Symbol = static_cast<int>(Bits(S, CountBits));
    if (Symbol >= SetSize) return false;
    SingleCode(Code, Symbol);
    return !S.Broken;
  }
  if (Count > SetSize) return false;
  std::memset(S.SmallLength, 0, sizeof(S.SmallLength));
  int Index = 0;
  while (Index < Count) {
    int Length = static_cast<int>(Bits(S, 3));
    if (Length == 7) {
      while (Bits(S, 1) == 1) {
        if (++Length > kMaxBits || S.Broken) return false;
      }
    }
    S.SmallLength[Index++] = static_cast<uint8_t>(Length);
    if (ZeroRunAfterThird && Index == 3) Index += static_cast<int>(Bits(S, 2));
  }
  if (S.Broken) return false;
  return BuildCode(Code, S.SmallLength, SetSize);
}

bool ReadLiteralCode(DecoderState &S) {
  int Count = static_cast<int>(Bits(S, 9));
  if (Count == 0) {
    int Symbol = static_cast<int>(Bits(S, 9));
    if (Symbol >= kLiteralSetSize) return false;
    SingleCode(S.Literals, Symbol);
    return !S.Broken;
  }
  if (Count > kLiteralSetSize) return false;
  std::memset(S.LiteralLength, 0, sizeof(S.LiteralLength));
  int Index = 0;
  while (Index < Count && !S.Broken) {
    int Code = ReadSymbol(S, S.Lengths);
    if (Code > 2) {
      S.LiteralLength[Index++] = static_cast<uint8_t>(Code - 2);
      continue;
    }
    int Run = Code == 0 ? 1 : Code == 1 ? static_cast<int>(Bits(S, 4)) + 3 : static_cast<int>(Bits(S, 9)) + 20;
    if (Run > Count - Index) return false;
    Index += Run;  // already zero
  }
  if (S.Broken) return false;
  return BuildCode(S.Literals, S.LiteralLength, kLiteralSetSize);
}

EFI_STATUS Expand(const uint8_t *Source, uint32_t SourceSize, uint8_t *Out, uint32_t OutSize, DecoderState &S) {
  uint32_t Body = Source[0] | Source[1] << 8 | Source[2] << 16 | static_cast<uint32_t>(Source[3]) << 24;
  uint32_t Original = Source[4] | Source[5] << 8 | Source[6] << 16 | static_cast<uint32_t>(Source[7]) << 24;
  if (Body > SourceSize - 8 || Original > OutSize) return EFI_INVALID_PARAMETER;
  std::memset(&S, 0, sizeof(S));
  S.Data = Source + 8;
  S.DataBits = static_cast<uint64_t>(Body) * 8;

  uint32_t Done = 0;
  uint32_t BlockLeft = 0;
  while (Done < Original) {
    if (BlockLeft == 0) {
      BlockLeft = Bits(S, 16);
      if (BlockLeft == 0 || S.Broken) return EFI_INVALID_PARAMETER;
      if (!ReadSmallCode(S, S.Lengths, kLengthSetSize, 5, true) || !ReadLiteralCode(S) ||
          !ReadSmallCode(S, S.Distances, kDistanceSetSize, 4, false)) {
        return EFI_INVALID_PARAMETER;
      }
    }
    BlockLeft--;
    int Symbol = ReadSymbol(S, S.Literals);
    if (S.Broken) return EFI_INVALID_PARAMETER;
    if (Symbol < 256) {
      Out[Done++] = static_cast<uint8_t>(Symbol);
      continue;
    }
    uint32_t Length = static_cast<uint32_t>(Symbol) - 253;
    int DistanceBits = ReadSymbol(S, S.Distances);
    uint32_t Distance = DistanceBits <= 1 ? static_cast<uint32_t>(DistanceBits)
                                          : (1U << (DistanceBits - 1)) + Bits(S, DistanceBits - 1);
    if (S.Broken || Distance >= Done || Length > Original - Done) return EFI_INVALID_PARAMETER;
    const uint8_t *From = Out + Done - Distance - 1;
    for (uint32_t Index = 0; Index < Length; Index++) Out[Done + Index] = From[Index];  // may overlap
    Done += Length;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInfo(EFI_DECOMPRESS_PROTOCOL *, VOID *Source, UINT32 SourceSize, UINT32 *DestinationSize,
                          UINT32 *ScratchSize) {
  if (Source == nullptr || DestinationSize == nullptr || ScratchSize == nullptr || SourceSize < 8) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *Bytes = static_cast<const uint8_t *>(Source);
  uint32_t Body = Bytes[0] | Bytes[1] << 8 | Bytes[2] << 16 | static_cast<uint32_t>(Bytes[3]) << 24;
  if (Body > SourceSize - 8) return EFI_INVALID_PARAMETER;
  *DestinationSize = Bytes[4] | Bytes[5] << 8 | Bytes[6] << 16 | static_cast<uint32_t>(Bytes[7]) << 24;
  *ScratchSize = sizeof(DecoderState);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DecompressData(EFI_DECOMPRESS_PROTOCOL *, VOID *Source, UINT32 SourceSize, VOID *Destination,
                                 UINT32 DestinationSize, VOID *Scratch, UINT32 ScratchSize) {
  if (Source == nullptr || SourceSize < 8 || Scratch == nullptr || ScratchSize < sizeof(DecoderState) ||
      (Destination == nullptr && DestinationSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // The scratch buffer comes from the pool; its start is aligned for the state.
  auto *State = new (Scratch) DecoderState;
  return Expand(static_cast<const uint8_t *>(Source), SourceSize, static_cast<uint8_t *>(Destination), DestinationSize,
                *State);
}

EFI_DECOMPRESS_PROTOCOL gDecompress = {GetInfo, DecompressData};

}  // namespace

EFI_DECOMPRESS_PROTOCOL *Decompress() { return &gDecompress; }

EFI_STATUS InstallDecompress() {
  EFI_HANDLE Handle = nullptr;
  return SystemTable()->BootServices->InstallProtocolInterface(&Handle, &gEfiDecompressProtocolGuid,
                                                               EFI_NATIVE_INTERFACE, &gDecompress);
}

EFI_STATUS DecompressBytes(const std::vector<uint8_t> &Source, std::vector<uint8_t> &Out) {
  UINT32 Size = 0;
  UINT32 Scratch = 0;
  std::vector<uint8_t> Copy(Source);
  if (Copy.size() > 0xFFFFFFFFu) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = GetInfo(nullptr, Copy.data(), static_cast<UINT32>(Copy.size()), &Size, &Scratch);
  if (EFI_ERROR(Status)) return Status;
  Out.assign(Size, 0);
  std::vector<uint64_t> Work((Scratch + 7) / 8);
  return DecompressData(nullptr, Copy.data(), static_cast<UINT32>(Copy.size()), Out.data(), Size, Work.data(), Scratch);
}

}  // namespace host::debug
