// A device-path-to-text stand-in that records the flags it was asked with.
#pragma once
#include <cstring>

#include "library/memory/Memory.h"
#include "uefi/Uefi.h"

namespace devicepath_testing {

struct TextRecorder {
  static inline int Calls = 0;
  // Starts at 2, neither TRUE nor FALSE, so a test can tell that Convert was never called.
  static inline BOOLEAN DisplayOnly = 2;
  static inline BOOLEAN AllowShortcuts = 2;

  static CHAR16 *Convert(const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN Display, BOOLEAN Shortcuts) {
    ++Calls;
    DisplayOnly = Display;
    AllowShortcuts = Shortcuts;
    static const CHAR16 Text[] = u"Recorded";
    // The caller releases the text, so it gets a pool copy and the static array stays untouched.
    return static_cast<CHAR16 *>(PoolAllocCopy(sizeof Text, Text));
  }
  static inline EFI_DEVICE_PATH_TO_TEXT_PROTOCOL Protocol = {nullptr, Convert};
};

}  // namespace devicepath_testing
