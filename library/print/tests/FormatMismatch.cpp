// Compiled by CTest with one MISMATCH_* macro at a time: each must fail to compile. Without a macro the
// file must compile, so that a failure really comes from the argument check.
#include "library/print/Print.h"

void Calls(CHAR8 *Narrow, CHAR16 *Wide, const EFI_GUID *Guid, INT32 Small, UINT64 Large) {
  FormatAsciiToBuffer(Narrow, 8, "%d %lx %a %p %r", Small, Large, "x", Guid, Large);
  FormatWideToBuffer(Wide, 16, u"%s %g %*d %c", u"w", Guid, Large, Small, u'c');
  PrintToConsole(u"%t", static_cast<const EFI_TIME *>(nullptr));
#if defined(MISMATCH_INT32_FOR_LONG)
  FormatAsciiToBuffer(Narrow, 8, "%lx", Small);
#elif defined(MISMATCH_INT64_FOR_INT)
  FormatAsciiToBuffer(Narrow, 8, "%d", Large);
#elif defined(MISMATCH_INT_FOR_STATUS)
  PrintToConsole(u"%r", 5);
#elif defined(MISMATCH_INT_FOR_WIDTH)
  PrintToConsole(u"%*d", 4, Small);
#elif defined(MISMATCH_NARROW_TEXT_FOR_S)
  PrintToConsole(u"%s", "narrow");
#elif defined(MISMATCH_WIDE_TEXT_FOR_A)
  FormatAsciiToBuffer(Narrow, 8, "%a", u"wide");
#elif defined(MISMATCH_MISSING_ARGUMENT)
  FormatWideToBuffer(Wide, 16, u"%d %d", Small);
#elif defined(MISMATCH_EXTRA_ARGUMENT)
  AppendFormat(nullptr, u"%d", Small, Small);
#elif defined(MISMATCH_INT_FOR_POINTER)
  FormatAsciiShort(Narrow, "%p", Small);
#elif defined(MISMATCH_TEXT_FOR_GUID)
  PrintToConsole(u"%g", u"guid");
#endif
}
