// The shell's message printer and keyboard prompts.
//
// Messages are format strings, usually fetched by identifier from a command set's HII string package.
// Colour markers in the formatted text switch the console attribute while it is written: %H white,
// %E yellow, %B light blue, %V light green (each on the current background), %N back to the attribute
// in force when the call began; ^% shows a single percent sign. The text itself goes to the shell's
// standard output (which may be redirected), the attribute changes to the console.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"
#include "library/print/Print.h"

// Column and Row of all ones: print at the cursor.
inline constexpr UINTN PRINT_AT_CURSOR = ~static_cast<UINTN>(0);

enum PROMPT_KIND : UINT32 {
  PromptYesNo = 0,
  PromptYesNoCancel = 1,
  PromptFreeText = 2,
  PromptQuitContinue = 3,
  PromptYesNoAllCancel = 4,
  PromptEnterContinue = 5,
};

enum PROMPT_ANSWER : UINT32 {
  AnswerYes = 0,
  AnswerNo = 1,
  AnswerCancel = 2,
  AnswerQuit = 3,
  AnswerContinue = 4,
  AnswerAll = 5,
  AnswerNone = 6,  // no answer yet; never returned
};

// Formats Format with Args and writes it with its markers interpreted. Output longer than 7999
// characters is cut. Returns the status of the last write or attribute change.
EFI_STATUS WriteMarkedText(UINTN Column, UINTN Row, const CHAR16 *Format, VA_LIST Args);

// The C-variadic body behind PrintMarkedAt.
EFI_STATUS PrintMarkedAtRaw(UINTN Column, UINTN Row, const CHAR16 *Format, ...);

// EFI_INVALID_PARAMETER for a null Format. A literal format is checked against its arguments when the
// call compiles; wrap a run-time format in RuntimeFormat.
template <typename... Args>
EFI_STATUS PrintMarkedAt(UINTN Column, UINTN Row, print_check::WideFormat<Args...> Format, Args... Values) {
  if (!Format.Usable()) return EFI_INVALID_PARAMETER;
  return PrintMarkedAtRaw(Column, Row, Format.Text, print_check::Pass(Values)...);
}

// Fetches the string (Language null: the best language) and prints it with WriteMarkedText.
// EFI_DEVICE_ERROR, nothing printed, when the string does not exist. The arguments are checked against
// the fetched text before anything is formatted: a mismatch prints nothing and gives EFI_INVALID_PARAMETER.
EFI_STATUS PrintHiiCheckedText(UINTN Column, UINTN Row, const CHAR8 *Language, EFI_STRING_ID StringId,
                               EFI_HII_HANDLE HiiHandle, const print_check::ArgKind *Kinds, UINTN Count, ...);
template <typename... Args>
EFI_STATUS PrintHiiMarkedAt(UINTN Column, UINTN Row, const CHAR8 *Language, EFI_STRING_ID StringId,
                            EFI_HII_HANDLE HiiHandle, Args... Values) {
  constexpr print_check::ArgKind Kinds[sizeof...(Args) + 1] = {print_check::KindOf<Args>()...,
                                                               print_check::ArgKind::Other};
  return PrintHiiCheckedText(Column, Row, Language, StringId, HiiHandle, Kinds, sizeof...(Args),
                             print_check::Pass(Values)...);
}

// Prints Prompt (when not null, markers interpreted) and waits for an answer of Kind (an unknown kind
// acts as PromptYesNo). *Answer (may be null) receives a pool buffer the caller frees: a UINT32
// PROMPT_ANSWER, or for PromptFreeText the typed UCS-2 text. EFI_ABORTED when the shell's execution
// break is signalled while waiting.
EFI_STATUS PromptForAnswer(PROMPT_KIND Kind, const CHAR16 *Prompt, VOID **Answer);
// The same with the prompt fetched from the package (best language).
EFI_STATUS PromptWithHiiString(PROMPT_KIND Kind, EFI_STRING_ID StringId, EFI_HII_HANDLE HiiHandle, VOID **Answer);
