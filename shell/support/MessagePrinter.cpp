// Colour-marker message printer and keyboard prompts.
#include "MessagePrinter.h"

#include "ShellClient.h"
#include "library/memory/Scoped.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"

namespace {

// Each work buffer holds 7999 characters and a terminator.
constexpr UINTN kWorkBufferBytes = 16000;
// Bounds below are in characters: 16000 bytes make 8000 slots, terminator included.
constexpr UINTN kWorkBufferChars = kWorkBufferBytes / sizeof(CHAR16);

// Case matters: a lower-case letter after the percent sign is left to the format engine.
BOOLEAN IsMarkerLetter(CHAR16 Char) {
  return Char == u'N' || Char == u'E' || Char == u'H' || Char == u'B' || Char == u'V';
}

// Copies Format into Dest with the percent sign of every marker doubled, so that the format engine
// passes the markers through unchanged. Text beyond the buffer is cut.
VOID ProtectMarkers(const CHAR16 *Format, CHAR16 *Dest) {
  UINTN Used = 0;
  for (const CHAR16 *Walk = Format; *Walk != 0; ++Walk) {
    BOOLEAN Marker = Walk[0] == u'%' && IsMarkerLetter(Walk[1]);
    UINTN Needed = Marker ? 3 : 1;
    // Stopping at equality keeps the last slot for the terminator, and counting a marker as three
    // keeps it from being split. "%HName%N" is stored as "%%HName%%N", which the engine turns back
    // into "%HName%N".
    if (Used + Needed >= kWorkBufferChars) break;
    if (Marker) {
      Dest[Used++] = u'%';
      Dest[Used++] = u'%';
      // Steps onto the letter here, so that the loop's own increment moves past it.
      Dest[Used++] = *++Walk;
    } else {
      Dest[Used++] = *Walk;
    }
  }
  Dest[Used] = 0;
}

// Only the foreground changes. With Normal 0x17 the background part is 0x10, so H gives 0x1F,
// while N returns 0x17 itself.
UINTN MarkerAttribute(CHAR16 Letter, UINTN Normal) {
  UINTN Background = Normal & 0x70;
  switch (Letter) {
    case u'E':
      return Background | 0x0E;
    case u'H':
      return Background | 0x0F;
    case u'B':
      return Background | 0x09;
    case u'V':
      return Background | 0x0A;
    default:
      return Normal;
  }
}

// Writes the Length characters at Text to standard output (Text is not terminated there).
EFI_STATUS WritePiece(CHAR16 *Text, UINTN Length) {
  if (Length == 0) return EFI_SUCCESS;
  // The piece is ended in place instead of being copied, so Text must be writable up to
  // Text[Length]. The saved character has to return because the caller looks at that percent sign
  // next.
  CHAR16 Saved = Text[Length];
  Text[Length] = 0;
  EFI_STATUS Status = WriteToStdOut(Text);
  Text[Length] = Saved;
  return Status;
}

}  // namespace

// Works in two passes: arguments are formatted first with the markers protected, then the result
// is written piece by piece, switching the console colour at each marker. Format must not be null.
// Output longer than the work buffer is cut.
EFI_STATUS WriteMarkedText(UINTN Column, UINTN Row, const CHAR16 *Format, VA_LIST Args) {
  // Both buffers are written and terminated before they are read: zeroing 32 KB for every printed line
  // would cost more than the line itself.
  PoolPtr<CHAR16> Protected(static_cast<CHAR16 *>(PoolAlloc(kWorkBufferBytes)));
  PoolPtr<CHAR16> Text(static_cast<CHAR16 *>(PoolAlloc(kWorkBufferBytes)));
  if (!Protected || !Text) return EFI_OUT_OF_RESOURCES;
  Text.Get()[0] = 0;  // the engine writes nothing for a format it refuses
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console = gST->ConOut;
  // Read before any marker takes effect, since it is both the base for the marker colours and the
  // value restored at the end.
  UINTN Normal = static_cast<UINTN>(Console->Mode->Attribute);

  ProtectMarkers(Format, Protected.Get());
  FormatWideToBufferV(Text.Get(), kWorkBufferBytes, Protected.Get(), Args);

  EFI_STATUS Status = EFI_SUCCESS;
  // The cursor moves only when both coordinates are given; one PRINT_AT_CURSOR leaves it in place.
  if (Column != PRINT_AT_CURSOR && Row != PRINT_AT_CURSOR) Console->SetCursorPosition(Console, Column, Row);

  CHAR16 *Walk = Text.Get();
  while (*Walk != 0) {
    CHAR16 *Percent = Walk;
    while (*Percent != 0 && *Percent != u'%') ++Percent;
    Status = WritePiece(Walk, static_cast<UINTN>(Percent - Walk));
    if (EFI_ERROR(Status) || *Percent == 0) break;

    // The first test keeps Percent[-1] inside the buffer. This case comes before the marker test,
    // so "^%H" shows a literal "%H" instead of changing colour.
    if (Percent != Text.Get() && Percent[-1] == u'^') {
      // "^%" shows as one percent sign: step back over the caret on the screen.
      INT32 CursorColumn = Console->Mode->CursorColumn;
      if (CursorColumn > 0) {
        Console->SetCursorPosition(Console, static_cast<UINTN>(CursorColumn - 1),
                                   static_cast<UINTN>(Console->Mode->CursorRow));
      }
      Status = WriteToStdOut(u"%");
      Walk = Percent + 1;
    } else if (IsMarkerLetter(Percent[1])) {
      Status = Console->SetAttribute(Console, MarkerAttribute(Percent[1], Normal));
      Walk = Percent + 2;
    } else {
      Status = WriteToStdOut(u"%");
      Walk = Percent + 1;
    }
    if (EFI_ERROR(Status)) break;
  }

  // Runs after a failed write too, so a colour does not leak into later output. The earlier error
  // takes precedence over this status.
  EFI_STATUS Restore = Console->SetAttribute(Console, Normal);
  if (!EFI_ERROR(Status)) Status = Restore;
  return Status;
}

EFI_STATUS PrintMarkedAtRaw(UINTN Column, UINTN Row, const CHAR16 *Format, ...) {
  if (Format == nullptr) return EFI_INVALID_PARAMETER;
  VA_LIST Args;
  VA_START(Args, Format);
  EFI_STATUS Status = WriteMarkedText(Column, Row, Format, Args);
  VA_END(Args);
  return Status;
}

EFI_STATUS PrintHiiCheckedText(UINTN Column, UINTN Row, const CHAR8 *Language, EFI_STRING_ID StringId,
                               EFI_HII_HANDLE HiiHandle, const print_check::ArgKind *Kinds, UINTN Count, ...) {
  CHAR16 *Format = HiiFetchString(HiiHandle, StringId, Language);
  if (Format == nullptr) return EFI_DEVICE_ERROR;
  // A translated text that asks for other arguments than the caller passes must not be formatted.
  if (!print_check::FormatMatches(Format, SAFE_STRING_MAX + 1, Kinds, Count)) {
    PoolRelease(Format);
    return EFI_INVALID_PARAMETER;
  }
  VA_LIST Args;
  VA_START(Args, Count);
  EFI_STATUS Status = WriteMarkedText(Column, Row, Format, Args);
  VA_END(Args);
  PoolRelease(Format);
  return Status;
}

// The answer is a pool UINT32 for the choice kinds and a pool string for free text, and the caller
// frees it. A null Answer means the reply is discarded. After a break or a read error the caller
// still receives a value: AnswerNone for an undecided choice, or the text typed so far.
EFI_STATUS PromptForAnswer(PROMPT_KIND Kind, const CHAR16 *Prompt, VOID **Answer) {
  if (Prompt != nullptr) PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%s", Prompt);
  switch (Kind) {
    case PromptYesNo:
    case PromptYesNoCancel:
    case PromptFreeText:
    case PromptQuitContinue:
    case PromptYesNoAllCancel:
    case PromptEnterContinue:
      break;
    default:
      // An unknown kind becomes a yes/no question, so the key switch below always has a case that
      // can end the loop.
      Kind = PromptYesNo;
      break;
  }

  UINT32 *Choice = nullptr;
  CHAR16 *Typed = nullptr;
  UINTN TypedSize = 0;
  if (Kind != PromptFreeText) {
    Choice = static_cast<UINT32 *>(PoolAlloc(sizeof(UINT32)));
    if (Choice == nullptr) {
      if (Answer != nullptr) *Answer = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    *Choice = AnswerNone;
  }

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input = gST->ConIn;
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_INPUT_KEY Key = {};
  for (BOOLEAN Done = FALSE; !Done;) {
    // Break is checked before each wait, except for quit/continue, where any key already ends the
    // prompt.
    if (Kind != PromptQuitContinue && IsBreakRequested()) {
      Status = EFI_ABORTED;
      break;
    }
    UINTN Index = 0;
    gBS->WaitForEvent(1, &Input->WaitForKey, &Index);
    Status = Input->ReadKeyStroke(Input, &Key);
    if (EFI_ERROR(Status)) break;
    CHAR16 Char = Key.UnicodeChar;
    // The yes/no/all/cancel prompt echoes printable keys only; the others echo whatever arrives.
    if (Kind != PromptYesNoAllCancel || (Char >= 0x20 && Char <= 0x7F)) {
      PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%c", Char);
    }
    CHAR16 Upper = UpcaseLatinChar(Char);
    switch (Kind) {
      case PromptYesNo:
      case PromptYesNoCancel:
      case PromptYesNoAllCancel:
        if (Upper == u'Y') {
          *Choice = AnswerYes;
        } else if (Upper == u'N') {
          *Choice = AnswerNo;
        } else if (Upper == u'C' && Kind != PromptYesNo) {
          *Choice = AnswerCancel;
        } else if (Upper == u'A' && Kind == PromptYesNoAllCancel) {
          *Choice = AnswerAll;
        }
        // Unrecognised keys leave AnswerNone in place, so the prompt keeps waiting.
        Done = *Choice != AnswerNone;
        break;
      // Clearing bit 0x20 folds case: q is 0x71 and becomes 0x51, Q. Any other key means continue.
      case PromptQuitContinue:
        *Choice = (Char & ~static_cast<CHAR16>(0x20)) == u'Q' ? AnswerQuit : AnswerContinue;
        Done = TRUE;
        break;
      case PromptEnterContinue:
        if (Char == CHAR_CARRIAGE_RETURN) {
          *Choice = AnswerContinue;
          Done = TRUE;
        }
        break;
      case PromptFreeText:
        if (Char == CHAR_CARRIAGE_RETURN) {
          Done = TRUE;
        } else if (Char != 0) {
          const CHAR16 One[2] = {Char, 0};
          if (GrowAppend(&Typed, &TypedSize, One, 1) == nullptr) {
            PoolRelease(Typed);
            Typed = nullptr;
            // This status also keeps the empty-answer step after the loop from presenting the
            // failure as an empty reply.
            Status = EFI_OUT_OF_RESOURCES;
            Done = TRUE;
          }
        }
        break;
    }
  }
  PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"\r\n");
  if (Kind == PromptFreeText && Typed == nullptr && Status != EFI_OUT_OF_RESOURCES) {
    // Enter alone is an empty answer, not a missing one.
    Typed = static_cast<CHAR16 *>(PoolAllocZeroed(sizeof(CHAR16)));
  }

  VOID *Result = Kind == PromptFreeText ? static_cast<VOID *>(Typed) : static_cast<VOID *>(Choice);
  if (Answer != nullptr) {
    *Answer = Result;
  } else
    PoolRelease(Result);
  return Status;
}

EFI_STATUS PromptWithHiiString(PROMPT_KIND Kind, EFI_STRING_ID StringId, EFI_HII_HANDLE HiiHandle, VOID **Answer) {
  CHAR16 *Prompt = HiiFetchString(HiiHandle, StringId, nullptr);
  EFI_STATUS Status = PromptForAnswer(Kind, Prompt, Answer);
  PoolRelease(Prompt);
  return Status;
}
