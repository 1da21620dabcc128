// AppendFormat: a new pool string made of an old one and formatted text.
#include "Print.h"
#include "../memory/Memory.h"
#include "../strings/Strings.h"

CHAR16 *AppendFormatV(const CHAR16 *String, const CHAR16 *Format, VA_LIST Args) {
  VA_LIST Measure;
  VA_COPY(Measure, Args);
  UINTN Count = MeasureWideFormat(Format, Measure);
  VA_END(Measure);
  // The engine takes at most SAFE_STRING_MAX characters of buffer; a longer text cannot be built, and
  // its size must not wrap around.
  if (Count >= SAFE_STRING_MAX) return nullptr;
  UINTN Existing = String != nullptr ? WideLength(String) : 0;
  UINTN Size = (Count + 1) * sizeof(CHAR16) + (String != nullptr ? WideByteSize(String) : 0);
  CHAR16 *Result = static_cast<CHAR16 *>(PoolAlloc(Size));
  if (Result == nullptr) return nullptr;
  if (Existing != 0) MemoryCopy(Result, String, Existing * sizeof(CHAR16));
  Result[Existing] = 0;
  FormatIntoBuffer(Result + Existing, Count + 1, FORMAT_OUT_UCS2 | FORMAT_IN_UCS2, Format, Args);
  return Result;
}

namespace print_check {

CHAR16 *AppendFormatRaw(const CHAR16 *String, const CHAR16 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  CHAR16 *Result = AppendFormatV(String, Format, Args);
  VA_END(Args);
  return Result;
}

}  // namespace print_check
