// The compressor's output checked by two decoders that share nothing with it: the host platform's
// decompress protocol, and an LHA tool (the body uses the block syntax of the "-lh5-" method, so a
// minimal archive header around it makes an archive the tool extracts). Also the sizing protocol, the
// exact bytes of the empty input, incompressible growth and allocation failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/debug/Debug.h"
#include "library/memory/testing/HostImage.h"
#include "shell/debug/Compress.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(testing_support::BootHostImage(), nullptr); }
  void TearDown() override { testing_support::ShutdownHostImage(); }
};

Bytes Compress(const Bytes &Input) {
  UINT64 Size = 0;
  EXPECT_EQ(CompressBuffer(Input.data(), Input.size(), nullptr, &Size), EFI_BUFFER_TOO_SMALL);
  Bytes Out(Size);
  UINT64 Room = Size;
  EXPECT_EQ(CompressBuffer(Input.data(), Input.size(), Out.data(), &Room), EFI_SUCCESS);
  EXPECT_EQ(Room, Size);
  return Out;
}

uint32_t Le32(const Bytes &Data, size_t At) {
  return Data[At] | Data[At + 1] << 8 | Data[At + 2] << 16 | static_cast<uint32_t>(Data[At + 3]) << 24;
}

// Text with the repetition of real prose: words drawn from a small vocabulary.
Bytes Text(size_t Size, unsigned Seed) {
  static const char *kWords[] = {"the",    "firmware", "variable", "boot",  "option", "device", "path",
                                 "memory", "map",      "shell",    "of",    "and",    "a",      "to",
                                 "driver", "handle",   "protocol", "block", "read",   "write",  "table"};
  std::mt19937 Random(Seed);
  std::string Out;
  while (Out.size() < Size) {
    Out += kWords[Random() % (sizeof(kWords) / sizeof(kWords[0]))];
    Out += Random() % 11 == 0 ? ".\n" : " ";
  }
  Out.resize(Size);
  return Bytes(Out.begin(), Out.end());
}

Bytes RandomBytes(size_t Size, unsigned Seed) {
  std::mt19937 Random(Seed);
  Bytes Out(Size);
  for (auto &Byte : Out) Byte = static_cast<uint8_t>(Random());
  return Out;
}

// CRC-16 of LHA archives (reflected polynomial 0xA001, start 0).
uint16_t LhaCrc16(const Bytes &Data) {
  uint16_t Crc = 0;
  for (uint8_t Byte : Data) {
    Crc ^= Byte;
    for (int Bit = 0; Bit < 8; Bit++) Crc = (Crc & 1) ? static_cast<uint16_t>((Crc >> 1) ^ 0xA001) : Crc >> 1;
  }
  return Crc;
}

// A level-0 LHA archive holding one "-lh5-" member whose body is our compressed body.
Bytes LhaArchive(const Bytes &Compressed, const Bytes &Original) {
  const std::string Name = "data.bin";
  Bytes Header;
  auto Put32 = [&](uint32_t Value) {
    for (int Index = 0; Index < 4; Index++) Header.push_back(static_cast<uint8_t>(Value >> (8 * Index)));
  };
  Header.push_back(0);  // header size, filled in below
  Header.push_back(0);  // checksum
  for (char Char : std::string("-lh5-")) Header.push_back(static_cast<uint8_t>(Char));
  Put32(static_cast<uint32_t>(Compressed.size() - 8));
  Put32(static_cast<uint32_t>(Original.size()));
  Put32(0x5A210000);  // 2025-01-01 00:00 as a DOS date and time
  Header.push_back(0x20);
  Header.push_back(0);  // level 0
  Header.push_back(static_cast<uint8_t>(Name.size()));
  for (char Char : Name) Header.push_back(static_cast<uint8_t>(Char));
  uint16_t Crc = LhaCrc16(Original);
  Header.push_back(static_cast<uint8_t>(Crc));
  Header.push_back(static_cast<uint8_t>(Crc >> 8));
  Header[0] = static_cast<uint8_t>(Header.size() - 2);
  uint8_t Sum = 0;
  for (size_t Index = 2; Index < Header.size(); Index++) Sum = static_cast<uint8_t>(Sum + Header[Index]);
  Header[1] = Sum;
  Bytes Archive = Header;
  Archive.insert(Archive.end(), Compressed.begin() + 8, Compressed.end());
  Archive.push_back(0);  // end of archive
  return Archive;
}

// Extracts the one member with lhasa; what it wrote, or an empty optional-like flag on failure.
bool LhaExtract(const Bytes &Archive, Bytes *Out, std::string *Log) {
  char Template[] = "/tmp/compress-lha-XXXXXX";
  if (mkdtemp(Template) == nullptr) return false;
  std::filesystem::path Dir(Template);
  {
    std::ofstream File(Dir / "a.lzh", std::ios::binary);
    File.write(reinterpret_cast<const char *>(Archive.data()), static_cast<std::streamsize>(Archive.size()));
  }
  std::string Command = "cd '" + Dir.string() + "' && lhasa -xq a.lzh > log.txt 2>&1";
  int Result = std::system(Command.c_str());
  std::ifstream LogFile(Dir / "log.txt");
  std::stringstream LogText;
  LogText << LogFile.rdbuf();
  *Log = LogText.str();
  std::ifstream Member(Dir / "data.bin", std::ios::binary);
  bool Extracted = Result == 0 && Member.good();
  if (Extracted) Out->assign(std::istreambuf_iterator<char>(Member), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(Dir);
  return Extracted;
}

// FNV-1a of the compressed bytes, to pin the encoder's choices.
uint64_t Fingerprint(const Bytes &Data) {
  uint64_t Hash = 0xCBF29CE484222325ULL;
  for (uint8_t Byte : Data) Hash = (Hash ^ Byte) * 0x100000001B3ULL;
  return Hash;
}

struct Vector {
  const char *Name;
  Bytes (*Make)();
};

const Vector kVectors[] = {
    {"empty", [] { return Bytes(); }},
    {"one byte", [] { return Bytes{0x5A}; }},
    {"300 equal bytes", [] { return Bytes(300, 'a'); }},
    {"text", [] { return Text(5000, 1); }},
    {"random", [] { return RandomBytes(4096, 2); }},
    {"text over 16 KiB", [] { return Text(20000, 3); }},
    {"text and random over 64 KiB",
     [] {
       Bytes Out = Text(40000, 4);
       Bytes Tail = RandomBytes(30000, 5);
       Out.insert(Out.end(), Tail.begin(), Tail.end());
       Bytes Again = Text(9000, 4);  // repeats the start from far beyond the window
       Out.insert(Out.end(), Again.begin(), Again.end());
       return Out;
     }},
    {"all 256 byte values",
     [] {
       Bytes Out;
       for (int Round = 0; Round < 3; Round++) {
         for (int Value = 0; Value < 256; Value++)
           Out.push_back(static_cast<uint8_t>(Round == 1 ? 255 - Value : Value));
       }
       return Out;
     }},
    {"long runs and matches past 256",
     [] {
       Bytes Out(1000, 0);
       Bytes Words = Text(3000, 6);
       Out.insert(Out.end(), Words.begin(), Words.end());
       Out.insert(Out.end(), Words.begin(), Words.end());
       Out.insert(Out.end(), 700, 0xFF);
       return Out;
     }},
};

TEST_F(CompressTest, EveryVectorDecodesWithThePlatformDecoderAndTheLhaTool) {
  for (const Vector &Case : kVectors) {
    SCOPED_TRACE(Case.Name);
    Bytes Input = Case.Make();
    Bytes Packed = Compress(Input);
    ASSERT_GE(Packed.size(), 9u);
    EXPECT_EQ(Le32(Packed, 0), Packed.size() - 8) << "compressed size counts the body and its final byte";
    EXPECT_EQ(Le32(Packed, 4), Input.size());
    EXPECT_EQ(Packed.back(), 0);

    Bytes Expanded;
    ASSERT_EQ(host::debug::DecompressBytes(Packed, Expanded), EFI_SUCCESS);
    EXPECT_TRUE(Expanded == Input);

    if (Input.empty()) continue;  // an archive member of size 0 is never decoded
    Bytes Extracted;
    std::string Log;
    ASSERT_TRUE(LhaExtract(LhaArchive(Packed, Input), &Extracted, &Log)) << Log;
    EXPECT_TRUE(Extracted == Input) << Log;
  }
}

TEST_F(CompressTest, OutputIsPinnedForEachVector) {
  // The encoder's choices (matches, blocks, trees) are fixed; a change here changes stored files.
  struct Pin {
    const char *Name;
    size_t Size;
    uint64_t Hash;
  };
  const Pin kPins[] = {
#include "CompressPins.inc"
  };
  ASSERT_EQ(sizeof(kPins) / sizeof(kPins[0]), sizeof(kVectors) / sizeof(kVectors[0]));
  for (size_t Index = 0; Index < sizeof(kVectors) / sizeof(kVectors[0]); Index++) {
    Bytes Packed = Compress(kVectors[Index].Make());
    EXPECT_EQ(Packed.size(), kPins[Index].Size) << kVectors[Index].Name;
    EXPECT_EQ(Fingerprint(Packed), kPins[Index].Hash)
        << kVectors[Index].Name << std::hex << " 0x" << Fingerprint(Packed);
  }
}

TEST_F(CompressTest, EmptyInputIsHeaderAndOneEmptyBlock) {
  // Block size 0, then the three one-symbol short forms (5+5, 9+9, 4+4 bits of zeros): 52 bits, flushed to
  // 7 bytes, and the final zero byte.
  Bytes Packed = Compress({});
  Bytes Expected = {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Packed == Expected);
}

TEST_F(CompressTest, TooSmallDestinationReportsTheExactSizeAndWritesOnlyInside) {
  Bytes Input = Text(3000, 7);
  Bytes Packed = Compress(Input);
  for (UINT64 Room : {UINT64{0}, UINT64{5}, UINT64{Packed.size() - 1}}) {
    Bytes Out(Packed.size() + 16, 0xEE);
    UINT64 Size = Room;
    EXPECT_EQ(CompressBuffer(Input.data(), Input.size(), Out.data(), &Size), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, Packed.size());
    for (size_t Index = Room; Index < Out.size(); Index++) ASSERT_EQ(Out[Index], 0xEE) << "room " << Room;
    for (size_t Index = 8; Index < Room; Index++) ASSERT_EQ(Out[Index], Packed[Index]) << "room " << Room;
  }
}

TEST_F(CompressTest, RandomInputGrowsByTheBlockOverheadOnly) {
  for (size_t Size : {size_t{1000}, size_t{50000}}) {
    Bytes Input = RandomBytes(Size, 9);
    Bytes Packed = Compress(Input);
    // Literals of random bytes cost about 8 bits each; per block the code tables add well under 1 %.
    EXPECT_LE(Packed.size(), Size + Size / 50 + 64) << Size;
  }
}

TEST_F(CompressTest, FailedAllocationsGiveOutOfResourcesAndLeakNothing) {
  Bytes Input = Text(30000, 10);  // crosses a window slide, which allocates too
  UINTN Before = host::OutstandingAllocations(nullptr);
  int Failures = 0;
  for (UINTN Nth = 1; Nth < 40; Nth++) {
    host::FailAllocationAfter(Nth);
    UINT64 Size = 1 << 20;
    Bytes Out(Size);
    EFI_STATUS Status = CompressBuffer(Input.data(), Input.size(), Out.data(), &Size);
    bool Failed = host::AllocationFailureHappened();
    host::FailAllocationAfter(0);
    if (Failed) {
      // The symbol buffer retries smaller, so only some failures are fatal.
      if (Status != EFI_SUCCESS) {
        EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Nth;
        Failures++;
      }
    } else {
      EXPECT_EQ(Status, EFI_SUCCESS);
      break;
    }
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Before) << Nth;
  }
  EXPECT_GE(Failures, 7);
}

}  // namespace
