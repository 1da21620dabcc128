// Form-building helpers: opcode streams, strings in every language, the pop-up box, configuration headers
// and the browser's data of the image's variable store.
#include "FormHelpers.h"

#include "../../library/devicepath/DevicePath.h"
#include "../../library/hii/HiiHelpers.h"
#include "../../library/memory/Memory.h"
#include "../../library/memory/Scoped.h"
#include "../../library/print/Print.h"
#include "../../library/runtime/ImageGlobals.h"
#include "../../library/strings/Strings.h"

namespace {

constexpr UINT8 kPopupAttribute = 0x17;  // light grey on blue
constexpr CHAR16 kNarrowMarker = 0xFFF0;
constexpr CHAR16 kWideMarker = 0xFFF1;
constexpr CHAR16 kHorizontal = 0x2500, kVertical = 0x2502, kTopLeft = 0x250C, kTopRight = 0x2510, kBottomLeft = 0x2514,
                 kBottomRight = 0x2518;

// Both stay null until UseFormVarStore runs; until then the header and browser-data routines
// return null. Only the pointers are kept.
const EFI_GUID *gVarStoreGuid = nullptr;
const CHAR16 *gVarStoreName = nullptr;

// Located at every use rather than kept: an image outlives no browser, but a kept pointer would outlive
// the platform in the host tests, which boot a new one per case.
EFI_FORM_BROWSER2_PROTOCOL *Browser() {
  return static_cast<EFI_FORM_BROWSER2_PROTOCOL *>(LocateProtocolOrNull(&gEfiFormBrowser2ProtocolGuid));
}

// Value must be below 16. Lower case matters because ConfigSectionsEqual compares headers as exact
// text.
CHAR16 LowerHexDigit(UINTN Value) { return static_cast<CHAR16>(Value < 10 ? u'0' + Value : u'a' + Value - 10); }

// Writes the bytes as two lower-case hexadecimal digits each; returns the position after them.
CHAR16 *PutHexBytes(CHAR16 *At, const UINT8 *Bytes, UINTN Count) {
  // The high half goes first, so 0x3C becomes "3c". With a Count of 0 Bytes is not read, which
  // lets BuildConfigHeader pass a null path.
  for (UINTN Index = 0; Index < Count; ++Index) {
    *At++ = LowerHexDigit(Bytes[Index] >> 4);
    *At++ = LowerHexDigit(Bytes[Index] & 0xF);
  }
  return At;
}

CHAR16 *PutText(CHAR16 *At, const CHAR16 *Text) {
  while (*Text != 0) *At++ = *Text++;
  // No terminator is written: the result is the place for the next piece, and the caller ends the
  // text after the last one.
  return At;
}

BOOLEAN StartsWith(const CHAR16 *Text, const CHAR16 *Prefix) {
  return WideCompareN(Text, Prefix, WideLength(Prefix)) == 0;
}

// The block part of a configuration text: after "GUID=...&NAME=...&PATH=...&" when it has a header, the
// whole text otherwise. Points into Config.
const CHAR16 *SkipConfigHeader(const CHAR16 *Config) {
  if (!StartsWith(Config, u"GUID=")) return Config;
  const CHAR16 *Path = WideFind(Config, u"&PATH=");
  // A header without a path section has no block part, so the result is the empty text at the end
  // of Config.
  if (Path == nullptr) return Config + WideLength(Config);
  // 6 is the length of "&PATH=". From "...&PATH=0104&OFFSET=0" the walk passes "0104" and the
  // result is "OFFSET=0"; when nothing follows the path, it is the terminator.
  const CHAR16 *At = Path + 6;
  while (*At != 0 && *At != u'&') ++At;
  return *At == u'&' ? At + 1 : At;
}

// Prints Count characters of Text at (Column, Row).
VOID PrintAt(UINTN Column, UINTN Row, const CHAR16 *Text, UINTN Count) {
  // OutputString takes terminated text, and Count may end in the middle of Text, so the piece is
  // copied first. When memory runs out the piece is simply not drawn.
  auto *Line = static_cast<CHAR16 *>(PoolAlloc((Count + 1) * sizeof(CHAR16)));
  if (Line == nullptr) return;
  MemoryCopy(Line, Text, Count * sizeof(CHAR16));
  Line[Count] = 0;
  gST->ConOut->SetCursorPosition(gST->ConOut, Column, Row);
  gST->ConOut->OutputString(gST->ConOut, Line);
  PoolRelease(Line);
}

// A border or body row of the box: Left, Width copies of Fill, Right.
VOID PrintBoxRow(UINTN Column, UINTN Row, CHAR16 Left, CHAR16 Fill, CHAR16 Right, UINTN Width) {
  // Two borders and the terminator come on top of Width: for 10 columns, 13 characters with the
  // borders at 0 and 11 and the terminator at 12.
  auto *Line = static_cast<CHAR16 *>(PoolAlloc((Width + 3) * sizeof(CHAR16)));
  if (Line == nullptr) return;
  Line[0] = Left;
  for (UINTN Index = 0; Index < Width; ++Index) Line[1 + Index] = Fill;
  Line[Width + 1] = Right;
  Line[Width + 2] = 0;
  gST->ConOut->SetCursorPosition(gST->ConOut, Column, Row);
  gST->ConOut->OutputString(gST->ConOut, Line);
  PoolRelease(Line);
}

}  // namespace

OPCODE_STREAM *AllocateOpcodeStream() {
  auto *Stream = static_cast<OPCODE_STREAM *>(PoolAllocZeroed(sizeof(OPCODE_STREAM)));
  if (Stream == nullptr) return nullptr;
  Stream->Buffer = static_cast<UINT8 *>(PoolAllocZeroed(OPCODE_STREAM_INITIAL_SIZE));
  if (Stream->Buffer == nullptr) {
    PoolRelease(Stream);
    return nullptr;
  }
  Stream->Size = OPCODE_STREAM_INITIAL_SIZE;
  return Stream;
}

UINT8 *ReserveOpcodeSpace(OPCODE_STREAM *Stream, UINTN Length) {
  if (Stream == nullptr) return nullptr;
  // Keeps Size + Length + growth below from wrapping. Since Used is at most Size, it covers Used +
  // Length as well.
  if (Length > MAX_UINTN - Stream->Size - OPCODE_STREAM_GROWTH) return nullptr;
  if (Stream->Used + Length > Stream->Size) {
    // With 500 of 512 bytes used, a 21-byte label does not fit, and the new buffer has 512 + 21 +
    // 512 = 1045 bytes.
    UINTN NewSize = Stream->Size + Length + OPCODE_STREAM_GROWTH;
    auto *Grown = static_cast<UINT8 *>(PoolAllocZeroed(NewSize));
    if (Grown == nullptr) return nullptr;
    MemoryCopy(Grown, Stream->Buffer, Stream->Used);
    // The old buffer goes only after the copy, so a failed allocation loses nothing, but pointers
    // from earlier reservations die here.
    PoolRelease(Stream->Buffer);
    Stream->Buffer = Grown;
    Stream->Size = NewSize;
  }
  UINT8 *At = Stream->Buffer + Stream->Used;
  Stream->Used += Length;
  return At;
}

VOID FreeOpcodeStream(OPCODE_STREAM *Stream) {
  if (Stream == nullptr) return;
  PoolRelease(Stream->Buffer);
  PoolRelease(Stream);
}

EFI_IFR_GUID_LABEL *AddLabelOpcode(OPCODE_STREAM *Stream) {
  UINT8 *At = ReserveOpcodeSpace(Stream, sizeof(EFI_IFR_GUID_LABEL));
  if (At == nullptr) return nullptr;
  // Clears the scope bit along with the fields the caller fills, so the label needs no closing
  // opcode.
  MemoryZero(At, sizeof(EFI_IFR_GUID_LABEL));
  auto *Label = reinterpret_cast<EFI_IFR_GUID_LABEL *>(At);
  Label->Header.OpCode = EFI_IFR_GUID_OP;
  Label->Header.Length = sizeof(EFI_IFR_GUID_LABEL);
  GuidCopy(&Label->Guid, &gIfrExtensionOpsGuid);
  return Label;
}

EFI_STRING_ID SetStringAllLanguages(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *Text) {
  auto *Strings = static_cast<EFI_HII_STRING_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiStringProtocolGuid));
  if (Strings == nullptr || Text == nullptr) return 0;
  CHAR8 *Languages = HiiQueryLanguages(HiiHandle);
  if (Languages == nullptr) return 0;
  EFI_STRING_ID Id = StringId;
  BOOLEAN Any = FALSE;
  CHAR8 *Next = Languages;
  while (*Next != 0) {
    CHAR8 *Language = Next;
    while (*Next != 0 && *Next != ';') ++Next;
    // The list is cut up in place: the separator becomes the terminator of Language. The last
    // entry has none, so Next stays on the final zero and the outer loop ends.
    if (*Next == ';') *Next++ = 0;
    if (*Language == 0 || AsciiCompareN(Language, "x-UEFI", 6) == 0) continue;
    // For "en-US;fr-FR" and StringId 0, NewString stores the new id in Id during the first round,
    // so the second round takes the SetString branch with that id.
    EFI_STATUS Status = Id == 0 ? Strings->NewString(Strings, HiiHandle, &Id, Language, nullptr, Text, nullptr)
                                : Strings->SetString(Strings, HiiHandle, Id, Language, Text, nullptr);
    // Languages set before the failure keep the new text; nothing is rolled back.
    if (EFI_ERROR(Status)) {
      PoolRelease(Languages);
      return 0;
    }
    Any = TRUE;
  }
  PoolRelease(Languages);
  // A list holding only skipped entries gives 0 even when the caller passed an existing id.
  return Any ? Id : 0;
}

UINTN WideDisplayWidth(const CHAR16 *Text, BOOLEAN LimitLength, UINTN Limit, UINTN *Index) {
  UINTN Columns = 0;
  UINTN Step = 1;
  UINTN At = 0;
  for (; Text != nullptr && Text[At] != 0; ++At) {
    // Markers are handled before the limit test, so one that follows the last fitting character is
    // passed over and does not count as cut text.
    if (Text[At] == kNarrowMarker) {
      Step = 1;
      continue;
    }
    if (Text[At] == kWideMarker) {
      Step = 2;
      continue;
    }
    // With Limit 5 and a wide marker followed by three characters, two take 4 columns and the
    // third would need 6: the walk stops at index 3 and the result is 8.
    if (LimitLength && Columns + Step > Limit) break;
    Columns += Step;
  }
  if (Index != nullptr) *Index = At;
  return Columns * 2;
}

VOID ShowPopupBox(UINTN Attribute, EFI_INPUT_KEY *Key, ...) {
  (VOID) Attribute;  // every caller asks for the box's own colours
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  VA_LIST Args;
  UINTN Count = 0, Widest = 0;
  VA_START(Args, Key);
  // The first pass over the arguments only counts and measures, since the box must be placed
  // before anything is drawn. The closing null must be passed as a pointer.
  for (const CHAR16 *Line = VA_ARG(Args, const CHAR16 *); Line != nullptr; Line = VA_ARG(Args, const CHAR16 *)) {
    ++Count;
    UINTN Width = WideDisplayWidth(Line, FALSE, 0, nullptr) / 2;
    if (Width > Widest) Widest = Width;
  }
  VA_END(Args);

  // Read before the first change to the console, so the values put back after drawing are the
  // caller's own.
  INT32 SavedAttribute = Out->Mode->Attribute;
  INT32 SavedColumn = Out->Mode->CursorColumn, SavedRow = Out->Mode->CursorRow;
  BOOLEAN SavedVisible = Out->Mode->CursorVisible;
  // Defaults in case QueryMode fails and leaves them unset.
  UINTN Columns = 80, Rows = 25;
  Out->QueryMode(Out, (UINTN)Out->Mode->Mode, &Columns, &Rows);
  Out->EnableCursor(Out, FALSE);
  Out->SetAttribute(Out, kPopupAttribute);

  // Width is the room inside the borders. On 80 columns a widest line of 20 gives Left = (80 - 22)
  // / 2 = 29; one of 100 is held to 78 and Left becomes 0.
  UINTN Width = Columns >= 2 && Widest > Columns - 2 ? Columns - 2 : Widest;
  UINTN Left = Columns >= Width + 2 ? (Columns - Width - 2) / 2 : 0;
  // Two rows go to the borders and one stays free. On 25 rows, 5 lines give Top = (25 - 5 - 3) / 2
  // = 8; 30 lines are held to 22, and the bottom border lands on row 23 of 0 to 24.
  UINTN Shown = Rows >= 3 && Count > Rows - 3 ? Rows - 3 : Count;
  UINTN Top = Rows >= Shown + 3 ? (Rows - Shown - 3) / 2 : 0;

  PrintBoxRow(Left, Top, kTopLeft, kHorizontal, kTopRight, Width);
  // Starts the arguments over for drawing. Shown never exceeds Count, so the loop does not read
  // past the lines; surplus lines are dropped.
  VA_START(Args, Key);
  for (UINTN Index = 0; Index < Shown; ++Index) {
    const CHAR16 *Line = VA_ARG(Args, const CHAR16 *);
    UINTN Row = Top + 1 + Index;
    // The empty row comes first because the text is then printed over its blanks.
    PrintBoxRow(Left, Row, kVertical, u' ', kVertical, Width);
    UINTN Cut = 0;
    UINTN LineWidth = WideDisplayWidth(Line, TRUE, Width, &Cut) / 2;
    // Cut is the index where the text stopped fitting; anything but the terminator there means the
    // line is too wide. With Width 78 and narrow text, 75 characters and three dots fill the row.
    if (Line[Cut] != 0) {
      // Too wide: what fits less three characters, then an ellipsis.
      UINTN Keep = Cut >= 3 ? Cut - 3 : 0;
      PrintAt(Left + 1, Row, Line, Keep);
      Out->OutputString(Out, u"...");
    } else {
      // A line of 9 columns in a box of 20 starts (20 - 9) / 2 = 5 columns inside the left border.
      PrintAt(Left + 1 + (Width - LineWidth) / 2, Row, Line, Cut);
    }
  }
  VA_END(Args);
  PrintBoxRow(Left, Top + 1 + Shown, kBottomLeft, kHorizontal, kBottomRight, Width);

  // The console state is put back before the wait for a key. The box itself is not erased, so
  // clearing it is up to the caller.
  Out->EnableCursor(Out, SavedVisible);
  Out->SetCursorPosition(Out, (UINTN)SavedColumn, (UINTN)SavedRow);
  Out->SetAttribute(Out, (UINTN)SavedAttribute);

  EFI_INPUT_KEY Pressed{};
  for (;;) {
    // Reading before waiting picks up a key that is already there. Only EFI_NOT_READY keeps the
    // loop going; any other error ends it too, so a failing console cannot hang the box.
    EFI_STATUS Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Pressed);
    if (Status != EFI_NOT_READY) break;
    UINTN Which = 0;
    gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Which);
  }
  if (Key != nullptr) *Key = Pressed;
}

VOID UseFormVarStore(const EFI_GUID *VarStoreGuid, const CHAR16 *VarStoreName) {
  gVarStoreGuid = VarStoreGuid;
  gVarStoreName = VarStoreName;
}

CHAR16 *BuildConfigHeader(EFI_HANDLE Handle) {
  if (gVarStoreGuid == nullptr || gVarStoreName == nullptr) return nullptr;
  UINTN PathBytes = 0;
  const UINT8 *Path = nullptr;
  if (Handle != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = DevicePathOfHandle(Handle);
    if (DevicePath == nullptr) return nullptr;
    Path = reinterpret_cast<const UINT8 *>(DevicePath);
    PathBytes = DevicePathByteSize(DevicePath);
  }
  UINTN NameLength = WideLength(gVarStoreName);
  // "GUID=" 32 "&NAME=" 4 per character "&PATH=" 2 per byte, and the terminator.
  UINTN Characters = 5 + 32 + 6 + 4 * NameLength + 6 + 2 * PathBytes + 1;
  auto *Header = static_cast<CHAR16 *>(PoolAlloc(Characters * sizeof(CHAR16)));
  if (Header == nullptr) return nullptr;
  CHAR16 *At = PutText(Header, u"GUID=");
  // The bytes are taken in memory order, so on a little-endian machine a first GUID field of
  // 0x12345678 is written "78563412".
  At = PutHexBytes(At, reinterpret_cast<const UINT8 *>(gVarStoreGuid), sizeof(EFI_GUID));
  At = PutText(At, u"&NAME=");
  for (UINTN Index = 0; Index < NameLength; ++Index) {
    UINT16 Char = gVarStoreName[Index];
    // Four digits per character, highest first: 'A' (0x0041) becomes "0041".
    for (INTN Shift = 12; Shift >= 0; Shift -= 4) *At++ = LowerHexDigit((Char >> Shift) & 0xF);
  }
  At = PutText(At, u"&PATH=");
  At = PutHexBytes(At, Path, PathBytes);
  *At = 0;
  return Header;
}

BOOLEAN ConfigSectionsEqual(const CHAR16 *First, const CHAR16 *Second, const CHAR16 *StartMarker,
                            const CHAR16 *EndMarker) {
  if (First == nullptr || Second == nullptr) return FALSE;
  const CHAR16 *StartA = WideFind(First, StartMarker);
  const CHAR16 *StartB = WideFind(Second, StartMarker);
  if (StartA == nullptr || StartB == nullptr) return FALSE;
  // The end marker is searched for after the start marker, so the start marker's own text cannot
  // supply it.
  UINTN Skip = WideLength(StartMarker);
  const CHAR16 *EndA = WideFind(StartA + Skip, EndMarker);
  const CHAR16 *EndB = WideFind(StartB + Skip, EndMarker);
  if (EndA == nullptr || EndB == nullptr) return FALSE;
  UINTN Length = (UINTN)(EndA - StartA);
  // Lengths are compared first, so a section that is merely the beginning of the other does not
  // match.
  return Length == (UINTN)(EndB - StartB) && WideCompareN(StartA, StartB, Length) == 0;
}

BOOLEAN ConfigHeaderMatches(const CHAR16 *Config) {
  // A null handle leaves the path empty, which does no harm: only the GUID and NAME sections are
  // compared. Config still needs its "&PATH=", which marks the end of the name.
  CHAR16 *Own = BuildConfigHeader(nullptr);
  if (Own == nullptr) return FALSE;
  BOOLEAN Match =
      ConfigSectionsEqual(Config, Own, u"GUID=", u"&NAME=") && ConfigSectionsEqual(Config, Own, u"&NAME=", u"&PATH=");
  PoolRelease(Own);
  return Match;
}

CHAR16 *AccessBrowserData(const CHAR16 *Config) {
  EFI_FORM_BROWSER2_PROTOCOL *Form = Browser();
  if (Form == nullptr || gVarStoreGuid == nullptr || gVarStoreName == nullptr) return nullptr;
  if (Config != nullptr) {
    // The browser gets the store's GUID and name as separate arguments, so the text passed on
    // starts after the header.
    const CHAR16 *Block = SkipConfigHeader(Config);
    UINTN Size = WideByteSize(Block);
    EFI_STATUS Status =
        Form->BrowserCallback(Form, &Size, const_cast<CHAR16 *>(Block), FALSE, gVarStoreGuid, gVarStoreName);
    return EFI_ERROR(Status) ? nullptr : const_cast<CHAR16 *>(Config);
  }

  CHAR16 Probe = 0;
  // The call with no room asks for the size: EFI_BUFFER_TOO_SMALL with Size filled in is the
  // expected answer, and success means there are no values.
  UINTN Size = 0;
  EFI_STATUS Status = Form->BrowserCallback(Form, &Size, &Probe, TRUE, gVarStoreGuid, gVarStoreName);
  if (Status == EFI_SUCCESS) return static_cast<CHAR16 *>(PoolAllocZeroed(sizeof(CHAR16)));
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) return nullptr;
  // The extra zeroed character keeps the data terminated whatever the browser writes within Size.
  // PoolPtr frees the buffer on the early returns below.
  PoolPtr<CHAR16> Data(static_cast<CHAR16 *>(PoolAllocZeroed(Size + sizeof(CHAR16))));
  if (!Data) return nullptr;
  Status = Form->BrowserCallback(Form, &Size, Data.Get(), TRUE, gVarStoreGuid, gVarStoreName);
  if (EFI_ERROR(Status)) return nullptr;
  if (StartsWith(Data.Get(), u"GUID=") || Data[0] == 0) return Data.Release();
  // The browser gives the block part only: put the store's own header in front.
  PoolPtr<CHAR16> Header(BuildConfigHeader(nullptr));
  if (!Header) return nullptr;
  UINTN HeaderLength = WideLength(Header.Get()), DataLength = WideLength(Data.Get());
  // The two extra characters are a joining "&" and the terminator.
  auto *Full = static_cast<CHAR16 *>(PoolAlloc((HeaderLength + 1 + DataLength + 1) * sizeof(CHAR16)));
  if (Full != nullptr) {
    CHAR16 *At = PutText(Full, Header.Get());
    // A block may come as "OFFSET=..." or "&OFFSET=..."; the separator is added only to the first
    // form, so there is exactly one.
    if (Data[0] != u'&') *At++ = u'&';
    At = PutText(At, Data.Get());
    *At = 0;
  }
  return Full;
}

EFI_STATUS ExtractBufferStore(EFI_HII_CONFIG_ROUTING_PROTOCOL *Router, EFI_HANDLE Handle, const CHAR16 *Request,
                              const VOID *Block, UINTN Size, EFI_STRING *Progress, EFI_STRING *Results) {
  // A request that is only a header has no "OFFSET" and counts as asking for the whole store.
  BOOLEAN Whole = Request == nullptr || WideFind(Request, u"OFFSET") == nullptr;
  if (!Whole) {
    return Router->BlockToConfig(Router, const_cast<EFI_STRING>(Request), static_cast<const UINT8 *>(Block), Size,
                                 Results, Progress);
  }
  CHAR16 *Header = BuildConfigHeader(Handle);
  if (Header == nullptr) return EFI_OUT_OF_RESOURCES;
  // One block covers the whole store: a Size of 512 gives "&OFFSET=0&WIDTH=0000000000000200".
  // Header is still owned here and is freed whether or not this succeeds.
  CHAR16 *Made = AppendFormat(Header, u"&OFFSET=0&WIDTH=%016lx", (UINT64)Size);
  PoolRelease(Header);
  if (Made == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STRING Ignored = nullptr;
  // The router's progress would point into Made, which is freed below, so it goes to a local.
  EFI_STATUS Status = Router->BlockToConfig(Router, Made, static_cast<const UINT8 *>(Block), Size, Results, &Ignored);
  *Progress = Request == nullptr ? nullptr : const_cast<EFI_STRING>(Request) + WideLength(Request);
  PoolRelease(Made);
  return Status;
}
