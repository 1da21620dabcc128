// The engine called with its own argument list, for the tests that set the mode flags themselves.
#pragma once
#include "library/print/Print.h"

inline UINTN Engine(VOID *Buffer, UINTN Size, FORMAT_FLAGS Flags, const VOID *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINTN Count = FormatIntoBuffer(Buffer, Size, Flags, Format, Args);
  VA_END(Args);
  return Count;
}
