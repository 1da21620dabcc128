// Helpers the Driver1 commands share.
#include "Driver1Internal.h"

#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/support/ArgParser.h"
#include "shell/support/HandleIndex.h"

namespace driver1 {

// Small lookups and conversions that turn typed text into handles, firmware statuses into shell
// statuses and handle relations into counts, with failures folded into null, FALSE or 0 so that
// callers need no status of their own.
EFI_HANDLE HandleFromText(const CHAR16 *Text) {
  UINT64 Value = 0;
  if (Text == nullptr || EFI_ERROR(TextToUint64(Text, &Value, TRUE, FALSE))) return nullptr;
  return HandleFromIndex(static_cast<UINTN>(Value));
}

// The test attribute only asks whether the protocol is there; it opens nothing that would have to
// be closed.
BOOLEAN HandleHas(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  return Handle != nullptr && !EFI_ERROR(gBS->OpenProtocol(Handle, &Protocol, nullptr, gImageHandle, nullptr,
                                                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
}

// Any status not named here, warnings included, becomes SHELL_NOT_FOUND.
COMMAND_STATUS MapStatus(EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) return SHELL_SUCCESS;
  if (Status == EFI_SECURITY_VIOLATION) return SHELL_SECURITY_VIOLATION;
  if (Status == EFI_INVALID_PARAMETER) return SHELL_INVALID_PARAMETER;
  return SHELL_NOT_FOUND;
}

// Keeps the low byte of each character, enough for ASCII codes such as en-US. The caller releases
// the result; null means no value or no memory.
CHAR8 *LanguageOption(const CHAR16 *Value) {
  if (Value == nullptr) return nullptr;
  UINTN Length = WideLength(Value);
  auto *Out = static_cast<CHAR8 *>(PoolAllocZeroed(Length + 1));
  if (Out == nullptr) return nullptr;
  for (UINTN Index = 0; Index < Length; ++Index) Out[Index] = static_cast<CHAR8>(Value[Index]);
  return Out;
}

UINTN CountRelated(EFI_HANDLE Driver, EFI_HANDLE Controller, UINTN Mask) {
  UINTN Count = 0;
  if (EFI_ERROR(FindRelatedHandles(Driver, Controller, Mask, &Count, nullptr))) return 0;
  return Count;
}

UINTN CountChildren(EFI_HANDLE Controller) {
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  if (EFI_ERROR(FindChildControllers(Controller, &Count, &Buffer))) return 0;
  // Only the count is wanted, so the list is dropped at once.
  PoolRelease(Buffer);
  return Count;
}

}  // namespace driver1
