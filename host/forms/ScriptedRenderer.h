// A stand-in for the display engine that answers RenderForm from a script, so that the form browser can
// be tested without drawing: each step sees the page (RENDER_FORM) and writes the user's answer. Every
// page shown is recorded. When the script is over, RenderForm fails with EFI_ABORTED, which ends the
// browser's session.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "setup/display/FormRenderer.h"

namespace host::forms {

// What one page showed.
struct RenderedPage {
  EFI_FORM_ID FormId = 0;
  UINT32 Status = 0;
  bool Changed = false;
  std::vector<EFI_QUESTION_ID> Questions;  // shown questions in order, nested ones after their parent
  std::vector<EFI_QUESTION_ID> Grayed;
  std::map<EFI_QUESTION_ID, UINT64> Numbers;               // current values of numeric, one-of and checkbox questions
  std::map<EFI_QUESTION_ID, std::vector<UINT64>> Options;  // option values of one-of questions
  std::map<EFI_QUESTION_ID, std::u16string> Texts;         // current values of string questions
  std::vector<UINT16> HotKeys;                             // scan codes
};

using RenderStep = std::function<void(RENDER_FORM *, RENDER_USER_INPUT *)>;

class ScriptedRenderer {
 public:
  // Installs FORM_RENDERER_PROTOCOL on a new handle; the destructor uninstalls it.
  ScriptedRenderer();
  ~ScriptedRenderer();
  ScriptedRenderer(const ScriptedRenderer &) = delete;
  ScriptedRenderer &operator=(const ScriptedRenderer &) = delete;

  ScriptedRenderer &Then(RenderStep Step);
  // Answers of AskSaveChanges in order (RENDER_ACTION_SUBMIT, _DISCARD or _CANCEL); none left: cancel.
  ScriptedRenderer &AnswerSave(UINTN Answer);

  std::vector<RenderedPage> Pages;
  UINTN SaveQuestions = 0;
  UINTN Clears = 0;

  // Steps.
  static RenderStep Choose(EFI_QUESTION_ID Question);                   // Enter on a reference, action or reset button
  static RenderStep SetNumber(EFI_QUESTION_ID Question, UINT64 Value);  // numeric, one-of, checkbox
  static RenderStep SetText(EFI_QUESTION_ID Question, const std::u16string &Text);  // string, password
  static RenderStep Press(RENDER_ACTION Action, UINT16 DefaultId = 0);              // a hot key
  static RenderStep Escape();
  static RenderStep Acknowledge(RENDER_ACTION Action = 0);  // answers a browser-status message
  // Runs Fn (a nested SendForm, say) as the step; the page gets no answer.
  static RenderStep Run(std::function<void()> Fn);

 private:
  EFI_HANDLE Handle = nullptr;
  FORM_RENDERER_PROTOCOL Protocol{};
  std::deque<RenderStep> Steps;
  std::deque<UINTN> SaveAnswers;
  friend struct ScriptedRendererAccess;
};

// The record of a shown question, or null.
RENDER_STATEMENT *FindRenderedQuestion(RENDER_FORM *Form, EFI_QUESTION_ID Question);

}  // namespace host::forms
