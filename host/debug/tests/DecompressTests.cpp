// The platform decoder of the UEFI compression format against hostile input: crafted streams that lie
// about sizes, over-subscribe codes, count past a table or point before the start, and bit flips and
// garbage swept over valid streams. Each must fail with EFI_INVALID_PARAMETER, never read or write out of
// bounds (the sanitizers watch) and never loop.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/debug/Debug.h"
#include "library/memory/testing/HostImage.h"
#include "shell/debug/Compress.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a stream bit by bit (most significant first), then the 8-byte header in front.
struct StreamWriter {
  Bytes Body;
  // Bits taken in the last byte. Starting at 8 makes the first Put open a new byte.
  int Used = 8;
  // Writes the low Count bits of Value, highest first. Put(3, 5) on an empty writer leaves the
  // byte 0xA0, and the next Put continues at the fourth bit.
  void Put(int Count, uint64_t Value) {
    for (int Bit = Count - 1; Bit >= 0; Bit--) {
      if (Used == 8) {
        Body.push_back(0);
        Used = 0;
      }
      if ((Value >> Bit) & 1) Body.back() |= static_cast<uint8_t>(0x80 >> Used);
      Used++;
    }
  }
  // The header holds the compressed and then the original size, both little-endian. A negative
  // SizeField means the true body size; any other value lets a case lie about it.
  Bytes Finish(uint32_t OriginalSize, int64_t SizeField = -1) const {
    Bytes Out(8);
    uint32_t Compressed = SizeField < 0 ? static_cast<uint32_t>(Body.size()) : static_cast<uint32_t>(SizeField);
    for (int Index = 0; Index < 4; Index++) {
      Out[Index] = static_cast<uint8_t>(Compressed >> (8 * Index));
      Out[4 + Index] = static_cast<uint8_t>(OriginalSize >> (8 * Index));
    }
    Out.insert(Out.end(), Body.begin(), Body.end());
    return Out;
  }
};

// A block of Symbols symbols whose three sets are one-symbol short forms.
void SingleSymbolBlock(StreamWriter &W, uint32_t Symbols, uint32_t Literal, uint32_t DistanceBits) {
  // In each set a count of zero says that the symbol after it is the only one and takes no bits.
  // The block is therefore complete after these 52 bits, however many symbols it announces, except
  // for extra distance bits a match may need.
  W.Put(16, Symbols);
  W.Put(5, 0);
  W.Put(5, 0);
  W.Put(9, 0);
  W.Put(9, Literal);
  W.Put(4, 0);
  W.Put(4, DistanceBits);
}

class DecompressTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(testing_support::BootHostImage(), nullptr); }
  void TearDown() override { testing_support::ShutdownHostImage(); }

  // The first call passes no output and a size of zero only to learn the size needed; the second
  // has to succeed with exactly that much room.
  Bytes Packed(const Bytes &Input) {
    UINT64 Size = 0;
    CompressBuffer(Input.data(), Input.size(), nullptr, &Size);
    Bytes Out(Size);
    EXPECT_EQ(CompressBuffer(Input.data(), Input.size(), Out.data(), &Size), EFI_SUCCESS);
    return Out;
  }
};

struct Hostile {
  const char *Name;
  Bytes (*Make)();
};

const Hostile kHostile[] = {
    {"shorter than the header",
     [] {
       return Bytes{1, 0, 0, 0, 0};
     }},
    {"compressed size beyond the source",
     [] {
       StreamWriter W;
       SingleSymbolBlock(W, 1, 'A', 0);
       // The body is 7 bytes long (52 bits rounded up), while the header claims 1000.
       return W.Finish(1, 1000);
     }},
    {"original size beyond what the blocks hold",
     [] {
       StreamWriter W;
       SingleSymbolBlock(W, 2, 'A', 0);
       return W.Finish(100);
     }},
    {"block of zero symbols while output is due",
     [] {
       StreamWriter W;
       W.Put(16, 0);
       W.Put(32, 0);
       return W.Finish(1);
     }},
    {"literal set symbol past the set",
     [] {
       StreamWriter W;
       // The literal and length set has 510 symbols, 0 to 509, so 510 is the first invalid one.
       SingleSymbolBlock(W, 1, 510, 0);
       return W.Finish(1);
     }},
    {"match before the start of the output",
     [] {
       StreamWriter W;
       SingleSymbolBlock(W, 1, 256, 5);  // length 3 at a distance of at least 16
       // Supplies the four extra bits of the distance. Zeros give the smallest one, 16, while no
       // output exists yet.
       W.Put(4, 0);
       W.Put(8, 0);
       return W.Finish(3);
     }},
    {"match longer than the output left",
     [] {
       StreamWriter W;
       SingleSymbolBlock(W, 1, 'A', 0);
       SingleSymbolBlock(W, 1, 509, 0);  // length 256 after one byte, of ten
       return W.Finish(10);
     }},
    {"over-subscribed code-length code",
     [] {
       StreamWriter W;
       W.Put(16, 1);
       W.Put(5, 3);
       // Three codes of one bit each, where a single bit can tell only two apart.
       W.Put(3, 1);
       W.Put(3, 1);
       W.Put(3, 1);
       // The format places a 2-bit count of skipped zero lengths after the third length; zero
       // skips none.
       W.Put(2, 0);
       W.Put(64, 0);
       return W.Finish(1);
     }},
    {"code length past 16 bits",
     [] {
       StreamWriter W;
       W.Put(16, 1);
       W.Put(5, 1);
       // A 3-bit length of 7 is open-ended: each one-bit after it adds one until a zero-bit ends
       // it. The ones that follow carry the length past 16.
       W.Put(3, 7);
       W.Put(12, 0xFFF);  // 7 and ten more one-bits
       W.Put(8, 0);
       return W.Finish(1);
     }},
    {"zero run counting past the literal table",
     [] {
       StreamWriter W;
       W.Put(16, 1);
       // Code-length code: symbols 1 and 2, one bit each.
       W.Put(5, 3);
       // Lengths 0, 1, 1 leave symbol 0 unused and give symbol 1 the code 0 and symbol 2 the code
       // 1.
       W.Put(3, 0);
       W.Put(3, 1);
       W.Put(3, 1);
       W.Put(2, 0);
       W.Put(9, 5);    // five literal lengths
       W.Put(1, 1);    // code 2: a run of 20 + 9 bits
       W.Put(9, 100);  // 120 zeros, far past five
       W.Put(32, 0);
       return W.Finish(1);
     }},
    {"literal count past the set",
     [] {
       StreamWriter W;
       W.Put(16, 1);
       W.Put(5, 0);
       W.Put(5, 3);
       // The 9-bit count field can hold 511, one more than the 510 symbols of the set.
       W.Put(9, 511);
       W.Put(64, 0);
       return W.Finish(1);
     }},
};

TEST_F(DecompressTest, CraftedHostileStreamsAreRejected) {
  for (const Hostile &Case : kHostile) {
    Bytes Stream = Case.Make();
    Bytes Out;
    EXPECT_EQ(host::debug::DecompressBytes(Stream, Out), EFI_INVALID_PARAMETER) << Case.Name;
  }
}

TEST_F(DecompressTest, TheCraftedFormsDecodeWhenTheyAreHonest) {
  // Guards the crafted cases: the same forms, told the truth, decode.
  StreamWriter W;
  // All three symbols share the zero-bit code, so the block alone produces the whole output.
  SingleSymbolBlock(W, 3, 'A', 0);
  Bytes Out;
  ASSERT_EQ(host::debug::DecompressBytes(W.Finish(3), Out), EFI_SUCCESS);
  EXPECT_EQ(std::string(Out.begin(), Out.end()), "AAA");

  StreamWriter Match;
  SingleSymbolBlock(Match, 1, 'B', 0);
  SingleSymbolBlock(Match, 1, 257, 0);  // length 4 at distance 0 (the previous byte)
  // The match copies bytes it has just written: one literal plus a length of 4 gives five.
  ASSERT_EQ(host::debug::DecompressBytes(Match.Finish(5), Out), EFI_SUCCESS);
  EXPECT_EQ(std::string(Out.begin(), Out.end()), "BBBBB");
}

TEST_F(DecompressTest, DestinationSmallerThanTheOriginalIsRejected) {
  Bytes Stream = Packed(Bytes(100, 'x'));
  EFI_DECOMPRESS_PROTOCOL *Protocol = host::debug::Decompress();
  UINT32 Size = 0;
  UINT32 Scratch = 0;
  ASSERT_EQ(Protocol->GetInfo(Protocol, Stream.data(), static_cast<UINT32>(Stream.size()), &Size, &Scratch),
            EFI_SUCCESS);
  EXPECT_EQ(Size, 100u);
  Bytes Out(99);
  // Words of 8 bytes keep the scratch area aligned, and the extra one covers a size that is not a
  // multiple of 8.
  std::vector<uint64_t> Work(Scratch / 8 + 1);
  EXPECT_EQ(Protocol->Decompress(Protocol, Stream.data(), static_cast<UINT32>(Stream.size()), Out.data(), 99,
                                 Work.data(), Scratch),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->Decompress(Protocol, Stream.data(), static_cast<UINT32>(Stream.size()), Out.data(), 99,
                                 Work.data(), Scratch - 1),
            EFI_INVALID_PARAMETER);
}

TEST_F(DecompressTest, BitFlipsAndTruncationsOfValidStreamsNeverMisbehave) {
  // A fixed seed makes the text, and so each flipped bit, the same on every run.
  std::mt19937 Random(42);
  std::string Text;
  while (Text.size() < 6000) Text += "memory map and variable store " + std::to_string(Random() % 97) + "\n";
  Bytes Input(Text.begin(), Text.end());
  Bytes Stream = Packed(Input);
  int Rejected = 0;
  // Bit 64 is the first one after the 8-byte header, so both size fields stay truthful. Steps of 7
  // land on a different bit position in each successive byte.
  for (size_t Bit = 64; Bit < Stream.size() * 8; Bit += 7) {
    Bytes Flipped = Stream;
    Flipped[Bit / 8] ^= static_cast<uint8_t>(0x80 >> (Bit % 8));
    Bytes Out;
    EFI_STATUS Status = host::debug::DecompressBytes(Flipped, Out);
    if (Status == EFI_SUCCESS) {
      // A flip can still leave a decodable stream with other contents, so only the size promised
      // by the header is checked.
      EXPECT_EQ(Out.size(), Input.size());
    } else {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
      Rejected++;
    }
  }
  EXPECT_GT(Rejected, 0);
  for (size_t Cut = 9; Cut < Stream.size(); Cut += 13) {
    Bytes Short(Stream.begin(), Stream.begin() + static_cast<std::ptrdiff_t>(Cut));
    // The size field is patched to the shortened body, so the decoder has to notice that it runs
    // out of bits instead of stopping at the size check. A Cut of 300 leaves 292 bytes, stored as
    // 0x24, 0x01.
    Short[0] = static_cast<uint8_t>(Cut - 8);
    Short[1] = static_cast<uint8_t>((Cut - 8) >> 8);
    Bytes Out;
    EXPECT_EQ(host::debug::DecompressBytes(Short, Out), EFI_INVALID_PARAMETER) << Cut;
  }
}

TEST_F(DecompressTest, RandomGarbageNeverMisbehaves) {
  std::mt19937 Random(7);
  for (int Round = 0; Round < 2000; Round++) {
    Bytes Garbage(8 + Random() % 200);
    for (auto &Byte : Garbage) Byte = static_cast<uint8_t>(Random());
    // The compressed size is made truthful so that the garbage gets past the header and reaches
    // the block decoder.
    uint32_t Body = static_cast<uint32_t>(Garbage.size() - 8);
    for (int Index = 0; Index < 4; Index++) Garbage[Index] = static_cast<uint8_t>(Body >> (8 * Index));
    Garbage[6] = Garbage[7] = 0;  // at most 64 KiB out
    Bytes Out;
    EFI_STATUS Status = host::debug::DecompressBytes(Garbage, Out);
    // Random bits may happen to decode, so success is allowed; no other status is.
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER);
  }
}

}  // namespace
