// CHAP encodings, the response digest and the random source.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "uefi/Protocol/Rng.h"
#include "network/iscsi/IscsiChap.h"

namespace {

// Checks the conversions between CHAP text and bytes, the MD5 response and the random filler. The
// conversion tests state the capacity of the output and, when decoding, surround or pre-fill it
// with marker bytes, so a write beyond the field is seen as well as a wrong result. The response
// is compared with a published MD5 value by choosing inputs that join up to a known message. The
// image is booted for each test because the last one installs a protocol through gBS.
class Chap : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::BootHostImage(); }
  void TearDown() override { testing_support::ShutdownHostImage(); }
};

TEST_F(Chap, HexTextDecoding) {
  struct Case {
    const char *Text;
    UINT32 Capacity;
    EFI_STATUS Status;
    std::vector<UINT8> Bytes;
  } Cases[] = {
      {"0x0aFF", 16, EFI_SUCCESS, {0x0A, 0xFF}},
      {"0aff", 16, EFI_SUCCESS, {0x0A, 0xFF}},   // no prefix, lower case: the same
      {"0XABC", 16, EFI_SUCCESS, {0xAB, 0x0C}},  // odd: last digit in the low half
      {"0x", 16, EFI_INVALID_PARAMETER, {}},
      {"", 16, EFI_INVALID_PARAMETER, {}},
      {"0x12zz", 16, EFI_INVALID_PARAMETER, {}},
      {"0x112233", 2, EFI_BUFFER_TOO_SMALL, {}},  // bounded by the caller's field
  };
  for (const Case &C : Cases) {
    UINT8 Out[16];
    memset(Out, 0xEE, sizeof Out);
    // Starts at a value no case expects, so the 0 required after a failure must have been written
    // by the decoder.
    UINT32 Length = 99;
    EXPECT_EQ(HexTextToBytes(Out, C.Capacity, &Length, C.Text), C.Status) << C.Text;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(std::vector<UINT8>(Out, Out + Length), C.Bytes) << C.Text;
    } else {
      EXPECT_EQ(Length, 0u);
      // With capacity 2 this looks at Out[2], the first byte behind the field. With capacity 16
      // the array has no byte behind it, so the last one is taken, which none of these short texts
      // reaches.
      EXPECT_EQ(Out[C.Capacity < 16 ? C.Capacity : 15], 0xEE) << "wrote past the field: " << C.Text;
    }
  }
}

TEST_F(Chap, ChallengeLongerThanFieldIsRefused) {
  // The digits decode to one byte more than the largest challenge, the smallest excess there is;
  // the eight extra bytes of Field catch an overrun.
  std::string Text = "0x" + std::string(2 * ISCSI_CHAP_MAX_CHALLENGE + 2, 'A');
  std::vector<UINT8> Field(ISCSI_CHAP_MAX_CHALLENGE + 8, 0x11);
  UINT32 Length = 0;
  EXPECT_EQ(HexTextToBytes(Field.data(), ISCSI_CHAP_MAX_CHALLENGE, &Length, Text.c_str()), EFI_BUFFER_TOO_SMALL);
  for (size_t I = ISCSI_CHAP_MAX_CHALLENGE; I < Field.size(); I++) EXPECT_EQ(Field[I], 0x11);
}

TEST_F(Chap, BytesToHexText) {
  UINT8 Zero[16] = {};
  CHAR8 Text[40];
  // Size is the capacity going in and the used length coming out: two characters of prefix, 32
  // digits for 16 bytes and the terminator make 35.
  UINT32 Size = sizeof Text;
  EXPECT_EQ(BytesToHexText(Zero, Text, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 35u);
  EXPECT_EQ(std::string(Text), "0x" + std::string(32, '0'));
  UINT8 Bytes[16] = {0xDE, 0xAD, 0xBE, 0xEF};
  // Has to be set again, because the call before left the used length in it.
  Size = sizeof Text;
  BytesToHexText(Bytes, Text, &Size);
  EXPECT_EQ(std::string(Text).substr(0, 10), "0xDEADBEEF");
  // One byte short: the digits would fit but not the terminator.
  Size = 34;
  EXPECT_EQ(BytesToHexText(Bytes, Text, &Size), EFI_BUFFER_TOO_SMALL);
  // Enough room again, so the null pointer is the only thing wrong with the last call.
  Size = 35;
  EXPECT_EQ(BytesToHexText(Bytes, nullptr, &Size), EFI_INVALID_PARAMETER);
}

// RFC 1994 response: MD5(identifier || secret || challenge).
TEST_F(Chap, ResponseMatchesKnownDigest) {
  // MD5 of the 5 bytes 0x01 'a' 'b' 'c' 0x02.
  const UINT8 Secret[] = {'a', 'b', 'c'};
  const UINT8 Challenge[] = {0x02};
  UINT8 Out[16];
  ASSERT_EQ(ComputeChapResponse(1, Secret, 3, Challenge, 1, Out), EFI_SUCCESS);
  // Independently: MD5("") is d41d8cd98f00b204e9800998ecf8427e; check with an empty secret/challenge
  // and identifier folded in.
  UINT8 Empty[16];
  // The hashed message is 'a', then "bc", then nothing, which is "abc". A null challenge has to be
  // accepted when its length is 0.
  ASSERT_EQ(ComputeChapResponse(0x100 | 'a', reinterpret_cast<const UINT8 *>("bc"), 2, nullptr, 0, Empty), EFI_SUCCESS);
  // Identifier is one byte: 0x161 -> 'a'; MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
  const UINT8 Abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                         0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(memcmp(Empty, Abc, 16), 0);
  // Out covers the five bytes 01 61 62 63 02, so it must not equal the digest of "abc".
  EXPECT_NE(memcmp(Out, Abc, 16), 0);
}

TEST_F(Chap, RandomBytesDiffer) {
  std::set<std::vector<UINT8>> Seen;
  for (int I = 0; I < 64; I++) {
    std::vector<UINT8> B(16);
    FillRandomBytes(B.data(), B.size());
    Seen.insert(B);
  }
  // The set drops duplicates, so 64 entries mean that no two draws were equal; for 16 random bytes
  // a chance repeat is out of the question.
  EXPECT_EQ(Seen.size(), 64u);
}

// Fills with one recognisable value, so the caller can tell that its bytes came from here and not
// from another source.
EFI_STATUS FixedRng(EFI_RNG_PROTOCOL *, EFI_RNG_ALGORITHM *, UINTN Length, UINT8 *Value) {
  memset(Value, 0xA5, Length);
  return EFI_SUCCESS;
}

TEST_F(Chap, RandomBytesComeFromTheRngProtocolWhenThereIsOne) {
  // The first member, GetInfo, is null: FillRandomBytes has to manage with GetRNG alone.
  EFI_RNG_PROTOCOL Rng = {nullptr, FixedRng};
  EFI_HANDLE Handle = nullptr;
  // A null handle asks the boot services to create a new one.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiRngProtocolGuid, EFI_NATIVE_INTERFACE, &Rng), EFI_SUCCESS);
  UINT8 B[16];
  FillRandomBytes(B, sizeof B);
  EXPECT_EQ(std::vector<UINT8>(B, B + 16), std::vector<UINT8>(16, 0xA5));
  // Rng lives on the stack, so it must be uninstalled before the test returns or the handle
  // database would keep a dangling pointer.
  gBS->UninstallProtocolInterface(Handle, &gEfiRngProtocolGuid, &Rng);
}

}  // namespace
