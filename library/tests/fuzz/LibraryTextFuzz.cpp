// libFuzzer target for the common library's text parsers and formatters fed from outside: IPv4 and IPv6
// address text (typed by users, read from forms and variables), and the print engine's run-time formats
// (HII texts are formats chosen by whoever wrote the package, with arguments the caller fixes).
//
// Byte 0 picks the road; the rest is the text (UCS-2, little-endian, or 8-bit for 8-bit formats).
#include <cstdint>
#include <cstring>
#include <vector>

#include "library/iptext/IpText.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/print/Print.h"

namespace {

std::vector<CHAR16> Wide(const uint8_t *Data, size_t Size) {
  std::vector<CHAR16> Text;
  for (size_t At = 0; At + 1 < Size; At += 2) {
    CHAR16 Char = static_cast<CHAR16>(Data[At] | Data[At + 1] << 8);
    if (Char == 0) break;
    Text.push_back(Char);
  }
  Text.push_back(0);
  return Text;
}

void Addresses(const std::vector<CHAR16> &Text) {
  EFI_IPv4_ADDRESS V4;
  EFI_IPv6_ADDRESS V6;
  CHAR16 *End = nullptr;
  ParseIpv4Text(Text.data(), &End, &V4);
  ParseIpv4TextWhole(Text.data(), &V4);
  ParseIpv6Text(Text.data(), &End, &V6);
  ParseIpv6TextWhole(Text.data(), &V6);
}

// Every argument is the same pointer to a buffer that reads as a number, a UCS-2 and an 8-bit string, a
// GUID, a time or a status, so any conversion of any format finds an argument it may read.
alignas(16) UINT8 gArgument[512];

template <typename Char>
bool FewArguments(const std::vector<Char> &Format) {
  UINTN Wanted = 0;
  for (Char C : Format) Wanted += (C == '%' || C == '*') ? 1 : 0;
  return Wanted <= 16;
}

#define SIXTEEN_ARGUMENTS A, A, A, A, A, A, A, A, A, A, A, A, A, A, A, A

void WideFormat(const std::vector<CHAR16> &Format) {
  if (!FewArguments(Format)) return;
  VOID *A = gArgument;
  CHAR16 Out[300];
  print_check::FormatWideToBufferRaw(Out, sizeof Out, Format.data(), SIXTEEN_ARGUMENTS);
  CHAR16 Small[5];
  print_check::FormatWideToBufferRaw(Small, sizeof Small, Format.data(), SIXTEEN_ARGUMENTS);
  CHAR16 *Appended = print_check::AppendFormatRaw(u"head ", Format.data(), SIXTEEN_ARGUMENTS);
  PoolRelease(Appended);
}

void AsciiFormat(const uint8_t *Data, size_t Size) {
  std::vector<CHAR8> Format(Data, Data + Size);
  Format.push_back(0);
  if (!FewArguments(Format)) return;
  VOID *A = gArgument;
  CHAR8 Out[300];
  print_check::FormatAsciiToBufferRaw(Out, sizeof Out, Format.data(), SIXTEEN_ARGUMENTS);
  CHAR8 Short[FORMAT_SHORT_BUFFER_SIZE];
  print_check::FormatAsciiShortRaw(Short, Format.data(), SIXTEEN_ARGUMENTS);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  testing_support::BootHostImage();
  const char16_t Text[] = u"argument";
  std::memcpy(gArgument, Text, sizeof Text);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  switch (Data[0] % 3) {
    case 0:
      Addresses(Wide(Data + 1, Size - 1));
      break;
    case 1:
      WideFormat(Wide(Data + 1, Size - 1));
      break;
    case 2:
      AsciiFormat(Data + 1, Size - 1);
      break;
  }
  return 0;
}
