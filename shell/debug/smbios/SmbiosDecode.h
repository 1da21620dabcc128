// Field-by-field display of SMBIOS structures at the viewer's display levels.
#pragma once
#include "uefi/Uefi.h"

namespace smbios {

inline constexpr UINT8 SHOW_NONE = 0;
inline constexpr UINT8 SHOW_OUTLINE = 1;
inline constexpr UINT8 SHOW_NORMAL = 2;
inline constexpr UINT8 SHOW_DETAIL = 3;
inline constexpr UINT8 SHOW_ALL = 4;

// "SHOW_NONE" to "SHOW_ALL", or "Undefined type".
const CHAR8 *LevelName(UINT8 Level);

struct VALUE_TEXT {
  UINT16 Low;  // the row holds Low..High inclusive
  UINT16 High;
  const CHAR8 *Text;
};

// The text of the first row holding Value, or null.
const CHAR8 *LookUpValueText(const VALUE_TEXT *Rows, UINTN Count, UINT16 Value);

// Prints the structure of Size bytes at At for an entry point of version Major.Minor.
VOID ShowStructure(const UINT8 *At, UINT32 Size, UINT8 Level, UINT8 Major, UINT8 Minor);

}  // namespace smbios
