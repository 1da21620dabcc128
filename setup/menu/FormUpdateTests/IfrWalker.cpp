/*
 * Turns raw HII bytes into opcode lists for the tests. Bytes run from Export through Packages to
 * Walk, a chain that FormsOf drives, and FormBody then cuts one form out of the result by depth.
 * No state is kept between calls. Walk explains malformed input through its Error string, while
 * Packages stops quietly at the first header it can't accept.
 */
#include "IfrWalker.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/services/Services.h"

namespace ifr_walker {

namespace {
const uint8_t kExtensionGuid[16] = {0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41,
                                    0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE};
}

long Op::Label() const {
  // Layout: 2 header bytes, 16 of GUID, the extended opcode at 18, the number at 19 and 20. The
  // size test comes first to keep the later reads in range.
  if (Code != 0x5F || Bytes.size() != 21 || std::memcmp(Bytes.data() + 2, kExtensionGuid, 16) != 0 || Bytes[18] != 0)
    return -1;
  return U16(19);
}

bool Walk(const uint8_t *Package, size_t Size, std::vector<Op> *Out, std::string *Error) {
  if (Size < 4) return *Error = "shorter than a package header", false;
  uint32_t Header = (uint32_t)Package[0] | Package[1] << 8 | Package[2] << 16 | (uint32_t)Package[3] << 24;
  if ((Header >> 24) != 0x02) return *Error = "not a forms package", false;
  if ((Header & 0xFFFFFF) != Size) return *Error = "package length differs from its bytes", false;
  size_t Depth = 0;
  for (size_t At = 4; At < Size;) {
    if (Size - At < 2) return *Error = "opcode header cut at " + std::to_string(At), false;
    size_t Length = Package[At + 1] & 0x7F;
    bool Scope = (Package[At + 1] & 0x80) != 0;
    // The 7-bit length counts the header itself, so anything under 2 is refused; a zero would
    // never advance At.
    if (Length < 2 || Length > Size - At) return *Error = "opcode length past the end at " + std::to_string(At), false;
    Op O{Depth, Package[At], std::vector<uint8_t>(Package + At, Package + At + Length)};
    if (O.Code == 0x29) {
      if (Depth == 0) return *Error = "end without a scope at " + std::to_string(At), false;
      // The end takes the depth after the decrement, which equals its opener's: a form at depth 1
      // has contents at 2 and an end at 1.
      O.Depth = --Depth;
    } else if (Scope) {
      ++Depth;
    }
    Out->push_back(std::move(O));
    At += Length;
  }
  if (Depth != 0) return *Error = "a scope never closes", false;
  return true;
}

std::vector<std::vector<uint8_t>> Packages(const std::vector<uint8_t> &List) {
  std::vector<std::vector<uint8_t>> Out;
  if (List.size() < 20) return Out;
  for (size_t At = 20; At + 4 <= List.size();) {
    size_t Length = List[At] | List[At + 1] << 8 | List[At + 2] << 16;
    // A length under 4 can't cover the header, and zero would loop forever.
    if (Length < 4 || At + Length > List.size() || List[At + 3] == 0xDF) break;
    Out.emplace_back(List.begin() + (ptrdiff_t)At, List.begin() + (ptrdiff_t)(At + Length));
    At += Length;
  }
  return Out;
}

std::vector<uint8_t> Export(EFI_HII_HANDLE Handle) {
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  UINTN Size = 0;
  // The first call passes no buffer and just learns the size.
  if (Db->ExportPackageLists(Db, Handle, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
  std::vector<uint8_t> List(Size);
  if (Db->ExportPackageLists(Db, Handle, &Size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())) !=
      EFI_SUCCESS)
    return {};
  return List;
}

std::vector<Op> FormsOf(EFI_HII_HANDLE Handle) {
  for (const auto &P : Packages(Export(Handle))) {
    if (P[3] != 0x02) continue;
    std::vector<Op> Ops;
    std::string Error;
    EXPECT_TRUE(Walk(P.data(), P.size(), &Ops, &Error)) << Error;
    // After a failed walk this holds the opcodes read before the fault.
    return Ops;
  }
  ADD_FAILURE() << "no forms package";
  return {};
}

std::vector<Op> FormBody(const std::vector<Op> &Ops, uint16_t FormId) {
  std::vector<Op> Out;
  for (size_t I = 0; I < Ops.size(); ++I) {
    if (Ops[I].Code != 0x01 || Ops[I].U16(2) != FormId) continue;
    size_t Depth = Ops[I].Depth;
    // Nested ends have a greater depth, so they are copied and don't stop the loop.
    for (size_t J = I + 1; J < Ops.size() && !(Ops[J].Code == 0x29 && Ops[J].Depth == Depth); ++J)
      Out.push_back(Ops[J]);
    break;
  }
  return Out;
}

}  // namespace ifr_walker
