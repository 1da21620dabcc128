/*
 * Plays the user for the form browser: each RenderForm call first records the page, then takes the
 * next queued step and lets it fill in the user's input. The protocol functions get no instance
 * argument, so they reach the renderer through one static pointer, which the constructor sets. The
 * step factories return closures that look a question up only when its page is shown, so a script
 * can be queued before the form exists. Save answers wait in a queue of their own, which
 * AskSaveChanges consumes.
 */
#include "host/forms/ScriptedRenderer.h"

#include <cstring>

#include "host/Firmware.h"

namespace host::forms {

struct ScriptedRendererAccess {
  // The renderer constructed last; a newer one takes over all calls from an older one.
  static ScriptedRenderer *Current;

  static EFI_STATUS RenderForm(RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
    ScriptedRenderer *R = Current;
    if (R == nullptr || Form == nullptr || Input == nullptr) return EFI_INVALID_PARAMETER;
    RenderedPage Page;
    Page.FormId = Form->FormId;
    Page.Status = Form->BrowserStatus;
    Page.Changed = Form->SettingChangedFlag != 0;
    Record(&Form->StatementList, &Page);
    for (LIST_LINK *L = Form->HotKeyList.Next; L != &Form->HotKeyList; L = L->Next)
      Page.HotKeys.push_back(HotKeyFromLink(L)->KeyData->ScanCode);
    // Stored before the script is checked, so the page that ends the session is recorded too: two
    // steps and three calls leave three pages.
    R->Pages.push_back(Page);
    if (R->Steps.empty()) return EFI_ABORTED;
    // The step leaves the queue before it runs. A step made by Run may open a nested form and
    // re-enter RenderForm, which must then find the following step and not this one again.
    RenderStep Step = std::move(R->Steps.front());
    R->Steps.pop_front();
    Step(Form, Input);
    return EFI_SUCCESS;
  }

  static void Record(LIST_LINK *Head, RenderedPage *Page) {
    for (LIST_LINK *L = Head->Next; L != Head; L = L->Next) {
      RENDER_STATEMENT *S = StatementFromLink(L);
      // The low seven bits are the opcode's length and the top bit marks a scope: 0x8E is 14 bytes
      // with a scope.
      UINT8 Length = S->OpCode[1] & 0x7F;
      // A question takes at least 13 bytes: the 2-byte opcode header and 11 bytes of question
      // header. The id sits at offset 6, after header, prompt and help. GUID opcodes can be as
      // long but hold no question id there.
      if (Length > 12 && S->OpCode[0] != EFI_IFR_GUID_OP) {
        EFI_QUESTION_ID Id;
        std::memcpy(&Id, S->OpCode + 6, 2);
        Page->Questions.push_back(Id);
        if ((S->Attribute & STATEMENT_ATTRIBUTE_GRAYED) != 0) Page->Grayed.push_back(Id);
        UINT8 Type = S->CurrentValue.Type;
        if (Type <= EFI_IFR_TYPE_BOOLEAN) {
          UINT64 N = 0;
          // Types 0 to 3 are 1, 2, 4 and 8 bytes wide, so type 2 copies 1 << 2 = 4 bytes. N starts
          // at zero, which clears the bytes not copied.
          std::memcpy(&N, &S->CurrentValue.Value, Type == EFI_IFR_TYPE_BOOLEAN ? 1 : (size_t)1 << Type);
          Page->Numbers[Id] = N;
        }
        if (Type == EFI_IFR_TYPE_STRING && S->CurrentValue.Buffer != nullptr) {
          const CHAR16 *Text = reinterpret_cast<const CHAR16 *>(S->CurrentValue.Buffer);
          std::u16string Value;
          // BufferLen counts bytes, and the text may fill the buffer without a terminator, so both
          // limits are needed.
          for (size_t I = 0; I < S->CurrentValue.BufferLen / 2 && Text[I] != 0; ++I) Value.push_back(Text[I]);
          Page->Texts[Id] = Value;
        }
        // A question without options gets no entry in Options, since the first push creates it.
        for (LIST_LINK *O = S->OptionList.Next; O != &S->OptionList; O = O->Next) {
          EFI_IFR_ONE_OF_OPTION *Op = OptionFromLink(O)->OptionOpCode;
          UINT64 N = 0;
          std::memcpy(&N, reinterpret_cast<UINT8 *>(Op) + 6, Op->Type <= 3 ? (size_t)1 << Op->Type : 1);
          Page->Options[Id].push_back(N);
        }
      }
      // Done for statements that are not questions as well, because questions may be nested below
      // them.
      Record(&S->NestedStatementList, Page);
    }
  }

  static VOID ClearDisplay() {
    if (Current != nullptr) ++Current->Clears;
  }

  static UINTN AskSaveChanges() {
    ScriptedRenderer *R = Current;
    if (R == nullptr) return RENDER_ACTION_CANCEL;
    // Counted even when no answer is queued, so a test can notice an unexpected question.
    ++R->SaveQuestions;
    if (R->SaveAnswers.empty()) return RENDER_ACTION_CANCEL;
    UINTN Answer = R->SaveAnswers.front();
    R->SaveAnswers.pop_front();
    return Answer;
  }
};

ScriptedRenderer *ScriptedRendererAccess::Current = nullptr;

RENDER_STATEMENT *FindIn(LIST_LINK *Head, EFI_QUESTION_ID Question) {
  for (LIST_LINK *L = Head->Next; L != Head; L = L->Next) {
    RENDER_STATEMENT *S = StatementFromLink(L);
    EFI_QUESTION_ID Id = 0;
    if ((S->OpCode[1] & 0x7F) > 12) std::memcpy(&Id, S->OpCode + 6, 2);
    if (Id == Question) return S;
    // Nested statements are searched before the next sibling, the same order in which Record lists
    // them.
    if (RENDER_STATEMENT *Nested = FindIn(&S->NestedStatementList, Question); Nested != nullptr) return Nested;
  }
  return nullptr;
}

RENDER_STATEMENT *FindRenderedQuestion(RENDER_FORM *Form, EFI_QUESTION_ID Question) {
  return FindIn(&Form->StatementList, Question);
}

ScriptedRenderer::ScriptedRenderer() {
  Protocol.RenderForm = ScriptedRendererAccess::RenderForm;
  Protocol.ClearDisplay = ScriptedRendererAccess::ClearDisplay;
  Protocol.AskSaveChanges = ScriptedRendererAccess::AskSaveChanges;
  ScriptedRendererAccess::Current = this;
  host::SystemTable()->BootServices->InstallProtocolInterface(&Handle, &gFormRendererProtocolGuid, EFI_NATIVE_INTERFACE,
                                                              &Protocol);
}

ScriptedRenderer::~ScriptedRenderer() {
  // The host may have been shut down before the renderer is destroyed; boot services are called
  // only while it is up.
  if (host::Booted() && Handle != nullptr)
    host::SystemTable()->BootServices->UninstallProtocolInterface(Handle, &gFormRendererProtocolGuid, &Protocol);
  // An older renderer must not disconnect a newer one that has taken over.
  if (ScriptedRendererAccess::Current == this) ScriptedRendererAccess::Current = nullptr;
}

ScriptedRenderer &ScriptedRenderer::Then(RenderStep Step) {
  Steps.push_back(std::move(Step));
  return *this;
}

ScriptedRenderer &ScriptedRenderer::AnswerSave(UINTN Answer) {
  SaveAnswers.push_back(Answer);
  return *this;
}

RenderStep ScriptedRenderer::Choose(EFI_QUESTION_ID Question) {
  return [=](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
    Input->SelectedStatement = FindRenderedQuestion(Form, Question);
  };
}

RenderStep ScriptedRenderer::SetNumber(EFI_QUESTION_ID Question, UINT64 Value) {
  return [=](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
    RENDER_STATEMENT *S = FindRenderedQuestion(Form, Question);
    Input->SelectedStatement = S;
    if (S == nullptr) return;
    // Starts from the current value so that the type and the other fields stay as the browser gave
    // them; only the value is then replaced.
    Input->InputValue = S->CurrentValue;
    std::memcpy(&Input->InputValue.Value, &Value, sizeof Value);
  };
}

RenderStep ScriptedRenderer::SetText(EFI_QUESTION_ID Question, const std::u16string &Text) {
  return [=](RENDER_FORM *Form, RENDER_USER_INPUT *Input) {
    RENDER_STATEMENT *S = FindRenderedQuestion(Form, Question);
    Input->SelectedStatement = S;
    if (S == nullptr) return;
    Input->InputValue = S->CurrentValue;
    // In bytes, with the terminator: a text of 3 characters takes 8.
    UINTN Size = (Text.size() + 1) * sizeof(CHAR16);
    VOID *Buffer = nullptr;
    // A fresh pool buffer replaces the copied pointer, which still refers to the statement's own
    // buffer. The step does not free it; it passes on with the input.
    host::SystemTable()->BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer);
    std::memcpy(Buffer, Text.c_str(), Size);
    Input->InputValue.Buffer = static_cast<UINT8 *>(Buffer);
    Input->InputValue.BufferLen = static_cast<UINT16>(Size);
  };
}

RenderStep ScriptedRenderer::Press(RENDER_ACTION Action, UINT16 DefaultId) {
  return [=](RENDER_FORM *, RENDER_USER_INPUT *Input) {
    Input->Action = Action;
    Input->DefaultId = DefaultId;
  };
}

RenderStep ScriptedRenderer::Escape() {
  return [](RENDER_FORM *, RENDER_USER_INPUT *Input) { Input->Action = RENDER_ACTION_FORM_EXIT; };
}

RenderStep ScriptedRenderer::Acknowledge(RENDER_ACTION Action) {
  return [=](RENDER_FORM *, RENDER_USER_INPUT *Input) { Input->Action = Action; };
}

RenderStep ScriptedRenderer::Run(std::function<void()> Fn) {
  return [=](RENDER_FORM *, RENDER_USER_INPUT *) { Fn(); };
}

}  // namespace host::forms
