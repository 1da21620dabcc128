// UTF-8 encoding of console characters (basic plane only, as CHAR16 holds).
#pragma once
#include <string>

#include "uefi/Uefi.h"

namespace host {

// Encodes each CHAR16 by itself in one, two or three bytes; 0x20AC, for instance, becomes E2 82
// AC. AppendUtf8 adds to what Out already holds, which lets ToUtf8 build its result character by
// character.
inline void AppendUtf8(std::string &Out, CHAR16 Char) {
  if (Char < 0x80) {
    Out.push_back(static_cast<char>(Char));
  } else if (Char < 0x800) {
    Out.push_back(static_cast<char>(0xC0 | (Char >> 6)));
    Out.push_back(static_cast<char>(0x80 | (Char & 0x3F)));
  } else {
    Out.push_back(static_cast<char>(0xE0 | (Char >> 12)));
    Out.push_back(static_cast<char>(0x80 | ((Char >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (Char & 0x3F)));
  }
}

inline std::string ToUtf8(const std::u16string &Text) {
  std::string Out;
  for (CHAR16 Char : Text) AppendUtf8(Out, Char);
  return Out;
}

}  // namespace host
