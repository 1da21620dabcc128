// A scripted-renderer step for tests: the user gives an ordered list new entries. Hosted test code.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/Firmware.h"
#include "host/forms/ScriptedRenderer.h"

namespace host::forms {

// The list's new contents: Bytes (its entries in their own width), the rest of its containers zero.
inline RenderStep SetOrderedList(EFI_QUESTION_ID Question, std::vector<UINT8> Bytes) {
  return [=](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
    RENDER_STATEMENT *S = FindRenderedQuestion(Form, Question);
    Input->SelectedStatement = S;
    if (S == nullptr) {
      ADD_FAILURE() << "no ordered list " << Question;
      return;
    }
    Input->InputValue = S->CurrentValue;
    UINTN Size = S->CurrentValue.BufferLen;
    VOID *Buffer = nullptr;
    SystemTable()->BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer);
    std::memset(Buffer, 0, Size);
    std::memcpy(Buffer, Bytes.data(), std::min<size_t>(Size, Bytes.size()));
    Input->InputValue.Buffer = static_cast<UINT8 *>(Buffer);
    Input->InputValue.BufferLen = static_cast<UINT16>(Size);
  };
}

}  // namespace host::forms
