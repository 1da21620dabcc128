// Fault injection on the variable services of the booted platform: the Nth following GetVariable or
// SetVariable call (optionally only calls for one name) fails with a chosen status, as a flaky or full
// store would. The runtime services must be installed first; a new Boot clears every fault.
//
//   host::boot::FailVariableCall(host::boot::VariableCall::Set, 2, EFI_DEVICE_ERROR);
#pragma once
#include <string>

#include "uefi/Uefi.h"

namespace host::boot {

enum class VariableCall { Get, Set };

// The Nth following call of that kind (1: the very next one) fails with Status; only one fails. With Name
// set only calls for that variable are counted. N = 0 cancels the fault of that kind.
void FailVariableCall(VariableCall Which, UINTN N, EFI_STATUS Status, const std::u16string &Name = u"");
// True once the injected failure of that kind has happened (a test sweeps N until a run is untouched).
bool VariableFailureHappened(VariableCall Which);
// Calls of that kind seen since the platform booted (counted whether or not a fault is armed).
UINTN VariableCallCount(VariableCall Which);

}  // namespace host::boot
