// A reader of IFR forms packages written for the tests from the UEFI opcode tables, independent of the code
// under test: it splits a package into opcodes with their scope depth, and fails on a length past the end,
// an end without a scope, or a scope that never closes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Protocol/Hii.h"

namespace ifr_walker {

struct Op {
  size_t Depth;  // scopes open around it (an end opcode: the depth of the scope it closes)
  uint8_t Code;
  std::vector<uint8_t> Bytes;

  uint16_t U16(size_t Offset) const { return (uint16_t)(Bytes.at(Offset) | Bytes.at(Offset + 1) << 8); }
  // The label number of an extension-GUID label opcode, or -1.
  long Label() const;
  // Prompt of a statement or question (offset 2).
  uint16_t Prompt() const { return U16(2); }
};

// Opcodes of a forms package (its header included in Package). Error receives what is wrong.
bool Walk(const uint8_t *Package, size_t Size, std::vector<Op> *Out, std::string *Error);
// Packages (header included) of a package list, end package excluded.
std::vector<std::vector<uint8_t>> Packages(const std::vector<uint8_t> &List);
// The list as the HII database exports it now.
std::vector<uint8_t> Export(EFI_HII_HANDLE Handle);
// Opcodes of the first forms package of the list behind Handle; fails the test when it is broken.
std::vector<Op> FormsOf(EFI_HII_HANDLE Handle);
// The opcodes of form FormId (its form opcode and end excluded), at any depth.
std::vector<Op> FormBody(const std::vector<Op> &Ops, uint16_t FormId);

}  // namespace ifr_walker
