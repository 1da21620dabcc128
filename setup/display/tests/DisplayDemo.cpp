// A small stand-in browser that runs the FormDisplay driver image on the process's terminal, for checking
// by eye (or through tmux) that pages, editors and pop-ups draw correctly on a real terminal:
//   build/<dir>/setup/display/tests/form_display_demo [RESULT-FILE]
// It lists the two hot keys the driver registers, applies every value the engine returns, asks to save
// on Esc, and ends with an information pop-up. The outcome is printed after the console is restored, and
// written to RESULT-FILE when one is given.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/firmware/Machine.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/display/FormRenderer.h"
#include "setup/display/tests/fixture/FormFixture.h"
#include "uefi/Protocol/HiiPopup.h"

namespace {

using namespace display_test;

// Boots the host machine on the process's terminal, starts the driver image and then plays the
// browser: it renders one form, applies the answer and renders again until an action ends the
// loop. The hot key callback has no context argument, so it reaches the form through this pointer,
// which must be set before the image starts. Driver work runs inside the guard, and the outcome
// text is carried out of it for the report at the end.
display_test::FormBuilder *gForm = nullptr;
std::vector<std::u16string> gHotKeyHelps;

// Called while the driver starts, so the keys are in the form before its first page is drawn.
EFI_STATUS DemoAddHotKey(EFI_INPUT_KEY *Key, UINT32 Action, UINT16 DefaultId, CHAR16 *Help) {
  if (gForm == nullptr) return EFI_NOT_READY;
  gForm->HotKey(Key->ScanCode, Action, DefaultId, Help);
  return EFI_SUCCESS;
}

// Takes the engine's answer into the statement, as a browser would.
void Apply(RENDER_USER_INPUT &Input, RENDER_FORM *Form) {
  RENDER_STATEMENT *Statement = Input.SelectedStatement;
  // No statement means no question was answered, so the form stays as it was.
  if (Statement == nullptr) return;
  Form->HighlightedStatement = Statement;
  RENDER_VALUE &Value = Input.InputValue;
  UINT8 Opcode = Statement->OpCode[0];
  // These statements carry no value: only the highlight is recorded, and the form is not marked as
  // changed.
  if (Opcode == EFI_IFR_REF_OP || Opcode == EFI_IFR_ACTION_OP || Opcode == EFI_IFR_RESET_BUTTON_OP) return;
  // The engine hands over a pool buffer that now belongs to this side. It is freed even when the
  // statement has no buffer to copy into.
  if (Value.Buffer != nullptr) {
    if (Statement->CurrentValue.Buffer != nullptr) {
      // The shorter length bounds the copy, so a 40-byte answer for a 34-byte statement buffer
      // copies 34 bytes.
      size_t Length = std::min<size_t>(Value.BufferLen, Statement->CurrentValue.BufferLen);
      std::memcpy(Statement->CurrentValue.Buffer, Value.Buffer, Length);
    }
    gBS->FreePool(Value.Buffer);
    // Input belongs to the caller and outlives this call, so it must not keep a pointer to freed
    // memory.
    Value.Buffer = nullptr;
  }
  Statement->CurrentValue.Value = Value.Value;
  Form->SettingChangedFlag = TRUE;
}

}  // namespace

int main(int argc, char **argv) {
  host::MachineConfig Config;
  Config.Clock = host::ClockMode::Real;
  Config.Console = host::ConsoleConfigForProcess();
  Config.FormBrowser = false;  // this program is the browser
  if (host::BootMachine(Config) != EFI_SUCCESS) return 1;
  EFI_SYSTEM_TABLE *Table = host::SystemTable();
  // The code below reaches the boot services through gBS, so these are set before any of it runs.
  gImageHandle = host::FirmwareHandle();
  gST = Table;
  gBS = Table->BootServices;
  gRT = Table->RuntimeServices;

  std::string Outcome = "nothing";
  host::RunOutcome Run = host::RunGuarded([&] {
    display_test::FormBuilder Form;
    gForm = &Form;
    FORM_BROWSER_CONTROL_PROTOCOL Control{};
    Control.AddHotKey = DemoAddHotKey;
    EFI_HANDLE Browser = nullptr;
    // Must come before StartImage: the driver looks for this protocol as it starts and registers
    // no hot keys without it.
    gBS->InstallProtocolInterface(&Browser, &gFormBrowserControlProtocolGuid, EFI_NATIVE_INTERFACE, &Control);

    EFI_HANDLE Image = nullptr;
    if (host::LoadImageFile(host::ImagePath("FormDisplay"), &Image) != EFI_SUCCESS ||
        gBS->StartImage(Image, nullptr, nullptr) != EFI_SUCCESS) {
      Outcome = "the FormDisplay image did not start";
      return;
    }
    VOID *Interface = nullptr;
    gBS->LocateProtocol(&gFormRendererProtocolGuid, nullptr, &Interface);
    auto *Renderer = static_cast<FORM_RENDERER_PROTOCOL *>(Interface);
    gBS->LocateProtocol(&gEfiHiiPopupProtocolGuid, nullptr, &Interface);
    auto *Popup = static_cast<EFI_HII_POPUP_PROTOCOL *>(Interface);

    Form.Title(u"Display Check");
    Form.Subtitle(u"Questions");
    Form.Checkbox(u"Network boot", u"Boot from the network before the disks.", true);
    // The last argument is a value, not a position; 1 opens the page with "Full" chosen.
    Form.OneOf(u"Boot mode", u"How the machine starts.", {{u"Fast", 0}, {u"Full", 1}, {u"Minimal", 2}}, 1);
    Form.Numeric(u"Timeout", u"Seconds the boot menu waits.", EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC, 0, 60,
                 1, 5);
    Form.Date(u"System date", u"Month, day and year.", 2026, 12, 26);
    Form.String(u"Owner", u"Name of the owner.", 0, 16, u"Lab");
    Form.Text(u"Firmware", u"", u"1.0");
    Form.Ref(u"More settings", u"Another page.");

    Renderer->ClearDisplay();
    // The bound keeps the loop finite; running into it leaves the outcome at "nothing".
    for (int Round = 0; Round < 200; ++Round) {
      // A fresh record each round, so an old action or buffer is not taken for a new answer.
      RENDER_USER_INPUT Input = FreshUserInput();
      if (Renderer->RenderForm(Form.Form(), &Input) != EFI_SUCCESS) {
        Outcome = "RenderForm failed";
        return;
      }
      // Tested before the hot keys, because the exit action is nonzero too and would be reported
      // as one of them.
      if (Input.Action & RENDER_ACTION_FORM_EXIT) {
        UINTN Answer = Renderer->AskSaveChanges();
        // Back to the page with the edits kept; the round still counts towards the 200.
        if (Answer == RENDER_ACTION_CANCEL) continue;
        Outcome = Answer == RENDER_ACTION_SUBMIT ? "saved" : "discarded";
        break;
      }
      if (Input.Action != 0) {
        Outcome = "hot key action " + std::to_string(Input.Action);
        break;
      }
      Apply(Input, Form.Form());
    }
    // Preset, so a pop-up that leaves it unwritten counts as cancelled.
    EFI_HII_POPUP_SELECTION Selection = EfiHiiPopupSelectionCancel;
    Popup->CreatePopup(Popup, EfiHiiPopupStyleInfo, EfiHiiPopupTypeOkCancel, Form.Handle(),
                       Form.Str(u"The display check is over.\nPress Enter to leave."), &Selection);
    Outcome += Selection == EfiHiiPopupSelectionOk ? ", ok" : ", cancel";
    Renderer->ClearDisplay();
    // Renderer and Popup point into the image and must not be used after this.
    gBS->UnloadImage(Image);
    gForm = nullptr;
  });
  host::Shutdown();
  std::printf("display check: %s (%s)\n", Outcome.c_str(), Run.Message.c_str());
  if (argc > 1) {
    if (FILE *Result = std::fopen(argv[1], "w")) {
      std::fprintf(Result, "display check: %s (%s)\n", Outcome.c_str(), Run.Message.c_str());
      std::fclose(Result);
    }
  }
  // The exit status follows how the guarded run ended, not the outcome text.
  return Run.How == host::RunEnd::Normal ? 0 : 1;
}
