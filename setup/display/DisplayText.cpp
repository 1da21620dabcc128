// Line breaking and printing of display strings. Strings may switch between narrow (one column) and
// wide (two columns) characters with the 0xFFF0 and 0xFFF1 markers; text starts narrow.
#include "setup/display/FormLayout.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"

namespace {

inline constexpr UINTN WIDE_ATTRIBUTE = 0x80;

bool IsBreak(CHAR16 Char) { return Char == u'\r' || Char == u'\n'; }

// The marker in force at Index (the last one before it).
CHAR16 MarkerAt(const CHAR16 *String, UINTN Index) {
  CHAR16 Marker = NARROW_CHAR;
  for (UINTN Scan = 0; Scan < Index && String[Scan] != 0; ++Scan) {
    if (String[Scan] == NARROW_CHAR || String[Scan] == WIDE_CHAR) Marker = String[Scan];
  }
  return Marker;
}

}  // namespace

UINTN DisplayWidth(const CHAR16 *String) {
  if (String == nullptr) return 0;
  UINTN Columns = 0;
  bool Wide = false;
  for (; *String != 0; ++String) {
    if (*String == NARROW_CHAR || *String == WIDE_CHAR) {
      Wide = *String == WIDE_CHAR;
      continue;
    }
    Columns += Wide ? 2 : 1;
  }
  return Columns;
}

CHAR16 *NextDisplayLine(const CHAR16 *String, UINTN Width, UINTN *Index) {
  if (String == nullptr || Index == nullptr || String[*Index] == 0) return nullptr;
  UINTN Start = *Index;
  // A narrow marker right before a break stands for an empty piece: skip both.
  if (String[Start] == NARROW_CHAR && IsBreak(String[Start + 1])) {
    Start += 2;
    if (IsBreak(String[Start]) && String[Start] != String[Start - 1]) ++Start;
    if (String[Start] == 0) {
      *Index = Start;
      return nullptr;
    }
  }
  CHAR16 Marker = MarkerAt(String, Start);
  bool Wide = Marker == WIDE_CHAR;
  UINTN Columns = 0;
  UINTN End = Start;
  UINTN Next = Start;
  UINTN LastBlank = 0;
  bool HaveBlank = false;
  for (UINTN Scan = Start;; ++Scan) {
    CHAR16 Char = String[Scan];
    if (Char == 0) {
      End = Next = Scan;
      break;
    }
    if (IsBreak(Char)) {
      End = Scan;
      Next = Scan + 1;
      if (IsBreak(String[Next]) && String[Next] != Char) ++Next;
      break;
    }
    if (Char == NARROW_CHAR || Char == WIDE_CHAR) {
      Wide = Char == WIDE_CHAR;
      continue;
    }
    UINTN CharColumns = Wide ? 2 : 1;
    if (Columns + CharColumns > Width) {
      if (HaveBlank) {
        End = LastBlank;
        Next = LastBlank + 1;
      } else {
        // Always make progress, even at a width narrower than one character.
        End = Next = (Scan == Start) ? Scan + 1 : Scan;
      }
      break;
    }
    if (Char == u' ') {
      LastBlank = Scan;
      HaveBlank = true;
    }
    Columns += CharColumns;
  }
  UINTN Length = End - Start;
  CHAR16 *Line = static_cast<CHAR16 *>(PoolAlloc((Length + 2) * sizeof(CHAR16)));
  if (Line == nullptr) return nullptr;
  Line[0] = Marker;
  MemoryCopy(Line + 1, String + Start, Length * sizeof(CHAR16));
  Line[Length + 1] = 0;
  *Index = Next;
  return Line;
}

UINTN CountDisplayLines(const CHAR16 *String, UINTN Width) {
  UINTN Lines = 0;
  UINTN Index = 0;
  for (;;) {
    CHAR16 *Line = NextDisplayLine(String, Width, &Index);
    if (Line == nullptr) break;
    PoolRelease(Line);
    ++Lines;
  }
  return Lines == 0 ? 1 : Lines;
}

UINTN PrintAt(UINTN Width, UINTN Column, UINTN Row, const CHAR16 *String) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Attribute = static_cast<UINTN>(Out->Mode->Attribute) & 0x7F;
  Out->SetCursorPosition(Out, Column, Row);
  // One run of characters of the same width at a time; each run goes out in its own call.
  CHAR16 Run[128];
  UINTN RunLength = 0;
  bool Wide = false;
  UINTN Columns = 0;
  auto Flush = [&]() {
    if (RunLength == 0) return;
    Run[RunLength] = 0;
    if (Wide) Out->SetAttribute(Out, Attribute | WIDE_ATTRIBUTE);
    Out->OutputString(Out, Run);
    if (Wide) Out->SetAttribute(Out, Attribute);
    RunLength = 0;
  };
  if (String != nullptr) {
    for (const CHAR16 *Scan = String; *Scan != 0; ++Scan) {
      if (*Scan == NARROW_CHAR || *Scan == WIDE_CHAR) {
        bool NowWide = *Scan == WIDE_CHAR;
        if (NowWide != Wide) Flush();
        Wide = NowWide;
        continue;
      }
      if (IsBreak(*Scan)) continue;
      UINTN CharColumns = Wide ? 2 : 1;
      if (Width != 0 && Columns + CharColumns > Width) break;
      if (RunLength + 1 >= sizeof(Run) / sizeof(Run[0])) Flush();
      Run[RunLength++] = *Scan;
      Columns += CharColumns;
    }
  }
  Flush();
  Wide = false;
  while (Columns < Width) {
    if (RunLength + 1 >= sizeof(Run) / sizeof(Run[0])) Flush();
    Run[RunLength++] = u' ';
    ++Columns;
  }
  Flush();
  return Columns;
}

UINTN PrintAtWithAttribute(UINTN Width, UINTN Column, UINTN Row, UINTN Attribute, const CHAR16 *String) {
  gST->ConOut->SetAttribute(gST->ConOut, Attribute);
  return PrintAt(Width, Column, Row, String);
}
