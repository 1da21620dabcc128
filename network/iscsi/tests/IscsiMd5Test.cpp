// MD5 through the driver's header: known digests (RFC 1321 suite, a CHAP-shaped input), the same digest
// whatever the split of the input, and the context's life rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "network/iscsi/IscsiMd5.h"

namespace {

// The first test feeds the same bytes to one context in pieces of several sizes and compares the
// finished digest, as lowercase hex text, with one expected string. Data flows from Md5Of, which
// runs a whole init, update and final sequence on its own context, through Hex into the
// comparison. The second test keeps one context across all its steps, so each expected status
// depends on the state the calls before it left, and its lines can't be reordered.
std::string Hex(const UINT8 *Digest) {
  static const char Digits[] = "0123456789abcdef";
  std::string S;
  for (UINTN I = 0; I < ISCSI_MD5_DIGEST_SIZE; ++I) {
    S += Digits[Digest[I] >> 4];
    S += Digits[Digest[I] & 15];
  }
  return S;
}

// Split must not be zero, because the loop advances by it. The last piece is cut to what is left:
// 80 bytes with a split of 63 go in as 63 and 17. Empty data makes no update call, so the final
// call directly follows the init.
std::string Md5Of(const std::vector<UINT8> &Data, UINTN Split) {
  ISCSI_MD5_CONTEXT Context;
  EXPECT_EQ(IscsiMd5Init(&Context), EFI_SUCCESS);
  for (UINTN At = 0; At < Data.size(); At += Split) {
    UINTN N = std::min<UINTN>(Split, Data.size() - At);
    EXPECT_EQ(IscsiMd5Update(&Context, Data.data() + At, N), EFI_SUCCESS);
  }
  UINT8 Digest[ISCSI_MD5_DIGEST_SIZE];
  EXPECT_EQ(IscsiMd5Final(&Context, Digest), EFI_SUCCESS);
  return Hex(Digest);
}

std::vector<UINT8> Bytes(const std::string &S) { return std::vector<UINT8>(S.begin(), S.end()); }

TEST(IscsiMd5, KnownDigestsWhateverTheSplit) {
  std::vector<UINT8> Chap = {7};  // identifier, secret, challenge: the CHAP response input
  for (char C : std::string("secretsecret")) Chap.push_back(static_cast<UINT8>(C));
  for (int I = 0; I < 16; ++I) Chap.push_back(static_cast<UINT8>(I));
  std::vector<UINT8> Mega(1000000);
  // The period 251 shares no factor with the 64-byte MD5 block, so adjacent blocks differ and a
  // lost or repeated one changes the digest.
  for (size_t I = 0; I < Mega.size(); ++I) Mega[I] = static_cast<UINT8>(I % 251);
  const struct {
    const char *Name;
    std::vector<UINT8> Data;
    const char *Digest;
  } Cases[] = {
      {"empty", {}, "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", Bytes("abc"), "900150983cd24fb0d6963f7d28e17f72"},
      {"80 digits", Bytes("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"chap response input", Chap, "6ecf51cbe0f7ac32d9cd952f3fd639c0"},
      {"one million bytes", Mega, "35efddb2811ce9ecbdfa17f18472e604"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The sizes lie around MD5's 64-byte block: 63 leaves a block one byte short, 64 fills it
    // exactly and 65 carries one byte over. 1 << 20 is 1048576, more than the largest input, so
    // everything goes in with one call.
    for (UINTN Split : {UINTN{1}, UINTN{3}, UINTN{63}, UINTN{64}, UINTN{65}, UINTN{1} << 20}) {
      // The million bytes would need 1000000 calls at split 1 and 333334 at split 3; from 63 on it
      // is 15874 or fewer.
      if (Case.Data.size() > 4096 && Split < 63) continue;
      EXPECT_EQ(Md5Of(Case.Data, Split), Case.Digest) << "split " << Split;
    }
  }
}

TEST(IscsiMd5, ContextLifeRules) {
  ISCSI_MD5_CONTEXT Context;
  // The refusals of update and final below need known contents here, since an uninitialised local
  // could hold anything.
  std::memset(&Context, 0, sizeof Context);
  UINT8 Digest[ISCSI_MD5_DIGEST_SIZE];
  EXPECT_EQ(IscsiMd5Init(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IscsiMd5Update(&Context, "a", 1), EFI_INVALID_PARAMETER);  // never started
  EXPECT_EQ(IscsiMd5Final(&Context, Digest), EFI_INVALID_PARAMETER);
  ASSERT_EQ(IscsiMd5Init(&Context), EFI_SUCCESS);
  EXPECT_EQ(IscsiMd5Update(&Context, nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IscsiMd5Update(&Context, nullptr, 0), EFI_SUCCESS);
  // Abandoning releases the library's state; the context is ended and may start again.
  EXPECT_EQ(IscsiMd5Final(&Context, nullptr), EFI_SUCCESS);
  EXPECT_EQ(IscsiMd5Final(&Context, Digest), EFI_INVALID_PARAMETER);
  ASSERT_EQ(IscsiMd5Init(&Context), EFI_SUCCESS);
  ASSERT_EQ(IscsiMd5Update(&Context, "abc", 3), EFI_SUCCESS);
  ASSERT_EQ(IscsiMd5Final(&Context, Digest), EFI_SUCCESS);
  EXPECT_EQ(Hex(Digest), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
