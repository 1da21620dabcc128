// The text editor's document and its file format.
#include "TextBuffer.h"

#include "EditorFrame.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/strings/Strings.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"
#include "uefi/Protocol/SimpleFileSystem.h"

// Holds the one open document as a linked list of lines and moves it between memory and disk.
// Loading reads the whole file, picks 8-bit or UCS-2 from the byte-order mark, then cuts the text
// into lines that remember their own line end. Storing runs the same lines through a buffered byte
// stream into a temporary file, which then takes the target's name. All functions share this
// global, so InitFileBuffer must succeed before lines are added, loaded or freed. Editing helpers
// change a line's text only; they leave the Modified flag to their callers.
TEXT_FILE_BUFFER gFileBuffer = {};

namespace {

// UEFI accepts the create mode only together with read and write.
constexpr UINT64 kReadWriteCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

// The link is embedded in the line, so the line's address comes from subtracting the field offset.
// The list head lies in no line and must not be passed here.
TEXT_EDIT_LINE *LineOf(LIST_LINK *Link) { return BASE_CR(Link, TEXT_EDIT_LINE, Entry); }

VOID SetCountStatus(UINTN Count, const CHAR16 *What) {
  CHAR16 Text[48] = {};
  FormatWideToBuffer(Text, sizeof(Text), u"%lu %s", static_cast<UINT64>(Count), What);
  SetStatusBarText(Text);
}

// Positions count from 1. Document row 1 is paired with screen row 2, so text starts one row below
// the top of the screen.
VOID ResetView() {
  gFileBuffer.ScreenPos = {2, 1};
  gFileBuffer.CursorPos = {1, 1};
  gFileBuffer.PointerPos = {2, 1};
  gFileBuffer.ViewOrigin = {1, 1};
}

// Copies the name before releasing the old one, so a failed allocation keeps the previous name.
// The comparison up front also covers a caller that passes the buffer's own Path, which would
// otherwise be released while in use.
EFI_STATUS TakeName(const CHAR16 *Name) {
  if (gFileBuffer.Path != nullptr && WideCompare(gFileBuffer.Path, Name) == 0) return EFI_SUCCESS;
  CHAR16 *Copy = WideDuplicate(Name);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  PoolRelease(gFileBuffer.Path);
  gFileBuffer.Path = Copy;
  return EFI_SUCCESS;
}

// Gathers output in one buffer and writes it out whenever it fills, so a line of any length goes out in
// pieces.
struct OUTPUT_STREAM {
  // Holds TEXT_OUTPUT_BUFFER_SIZE bytes, allocated and released by the code that sets up the
  // stream; not touched when File is null.
  UINT8 *Buffer;
  UINTN Used;
  SHELL_FILE_HANDLE File;  // null: only count
  // Bytes put into the stream, including those still waiting in Buffer. StoreFileBuffer compares
  // it with the finished file's size.
  UINT64 Total;
  // The first failure stays here, and later flushes then write nothing.
  EFI_STATUS Status;
};

// Must run once more after the last byte, because PutByte flushes only when it finds the buffer
// full.
VOID FlushOutput(OUTPUT_STREAM *Out) {
  if (Out->Used == 0 || EFI_ERROR(Out->Status)) return;
  UINTN Size = Out->Used;
  EFI_STATUS Status = ClientWriteFile(Out->File, &Size, Out->Buffer);
  if (EFI_ERROR(Status)) {
    Out->Status = Status;
  } else if (Size != Out->Used) {
    // A write that reports success but took fewer bytes than asked is treated as a full volume.
    Out->Status = EFI_VOLUME_FULL;
  }
  Out->Used = 0;
}

inline VOID PutByte(OUTPUT_STREAM *Out, UINT8 Byte) {
  Out->Total++;
  if (Out->File == nullptr) return;
  if (Out->Used == TEXT_OUTPUT_BUFFER_SIZE) FlushOutput(Out);
  Out->Buffer[Out->Used++] = Byte;
}

// UCS-2 goes out low byte first, matching the FF FE mark. An 8-bit file gets the low byte alone,
// which reverses the widening done on load.
VOID PutChar(OUTPUT_STREAM *Out, CHAR16 Char, BOOLEAN Wide) {
  PutByte(Out, static_cast<UINT8>(Char & 0xFF));
  if (Wide) PutByte(Out, static_cast<UINT8>(Char >> 8));
}

// The order of the tests gives the order of the bytes: LFCR passes the first two and yields 0A 0D,
// while CRLF passes the last two and yields 0D 0A.
VOID PutLineEnd(OUTPUT_STREAM *Out, LINE_END_KIND Kind, BOOLEAN Wide) {
  if (Kind == LINE_END_LF || Kind == LINE_END_LFCR) PutChar(Out, 0x0A, Wide);
  if (Kind == LINE_END_CR || Kind == LINE_END_CRLF || Kind == LINE_END_LFCR) PutChar(Out, 0x0D, Wide);
  if (Kind == LINE_END_CRLF) PutChar(Out, 0x0A, Wide);
}

// The lines as the file holds them: every line but the last ends with its own kind, or, for a line that
// had none, with the nearest earlier line's (CR LF when none had one).
VOID EmitLines(OUTPUT_STREAM *Out) {
  BOOLEAN Wide = gFileBuffer.Encoding == TEXT_ENCODING_UNICODE;
  // Starts as CR LF and is replaced only by real kinds, so PutLineEnd never receives
  // LINE_END_NONE. With kinds LF, NONE, CRLF, NONE, the first two lines end in LF, the third in CR
  // LF and the last in nothing.
  LINE_END_KIND Inherited = LINE_END_CRLF;
  if (gFileBuffer.LineList == nullptr) return;
  for (LIST_LINK *Link = ListFirst(gFileBuffer.LineList); !ListIsHead(gFileBuffer.LineList, Link);
       Link = ListNext(Link)) {
    TEXT_EDIT_LINE *Line = LineOf(Link);
    if (Out->File == nullptr) {
      // Counting needs no walk over the characters. In UCS-2, "ab" with CR LF followed by "c"
      // gives 4 + 4 + 2 = 10 bytes.
      Out->Total += Wide ? 2 * static_cast<UINT64>(Line->Length) : Line->Length;
    } else {
      for (UINTN Index = 0; Index < Line->Length; Index++) PutChar(Out, Line->Text[Index], Wide);
    }
    if (Line->EndKind != LINE_END_NONE) Inherited = Line->EndKind;
    if (!ListIsLast(gFileBuffer.LineList, Link)) PutLineEnd(Out, Inherited, Wide);
    if (EFI_ERROR(Out->Status)) return;
  }
  FlushOutput(Out);
}

// The part of a path after its last "\" or ":".
const CHAR16 *LeafOf(const CHAR16 *Path) {
  const CHAR16 *Leaf = Path;
  for (const CHAR16 *Walk = Path; *Walk != 0; Walk++) {
    if (*Walk == u'\\' || *Walk == u':') Leaf = Walk + 1;
  }
  return Leaf;
}

// A name beside Target that does not exist yet, or null.
CHAR16 *UnusedSiblingName(const CHAR16 *Target, const CHAR16 *Suffix) {
  for (UINTN Counter = 0; Counter < 1000; Counter++) {
    CHAR16 *Name = AppendFormat(nullptr, u"%s.%s%u", Target, Suffix, static_cast<UINT32>(Counter));
    if (Name == nullptr) return nullptr;
    SHELL_FILE_HANDLE Probe = nullptr;
    EFI_STATUS Status = OpenNamedFile(Name, &Probe, EFI_FILE_MODE_READ, 0);
    if (Status == EFI_NOT_FOUND) return Name;
    if (!EFI_ERROR(Status)) ClientCloseFile(&Probe);
    PoolRelease(Name);
  }
  return nullptr;
}

// Renames an open file within its directory and checks that the volume really did it.
EFI_STATUS RenameOpenFile(SHELL_FILE_HANDLE File, const CHAR16 *NewLeaf) {
  EFI_FILE_INFO *Info = ClientGetFileInfo(File);
  if (Info == nullptr) return EFI_DEVICE_ERROR;
  UINTN NameBytes = WideByteSize(NewLeaf);
  auto *Renamed = static_cast<EFI_FILE_INFO *>(PoolAllocZeroed(SIZE_OF_EFI_FILE_INFO + NameBytes));
  if (Renamed == nullptr) {
    PoolRelease(Info);
    return EFI_OUT_OF_RESOURCES;
  }
  MemoryCopy(Renamed, Info, SIZE_OF_EFI_FILE_INFO);
  MemoryCopy(Renamed->FileName, NewLeaf, NameBytes);
  // The structure has a variable length, so Size must follow the new name instead of the old one.
  Renamed->Size = SIZE_OF_EFI_FILE_INFO + NameBytes;
  PoolRelease(Info);
  EFI_STATUS Status = gClientFileOps.SetFileInfo(File, Renamed);
  PoolRelease(Renamed);
  if (EFI_ERROR(Status)) return Status;
  // A success status alone is not trusted: the name is read again and must match, otherwise the
  // caller gets EFI_ACCESS_DENIED.
  Info = ClientGetFileInfo(File);
  if (Info == nullptr) return EFI_DEVICE_ERROR;
  BOOLEAN Done = SameFileName(Info->FileName, NewLeaf);
  PoolRelease(Info);
  return Done ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

}  // namespace

EFI_STATUS InitFileBuffer() {
  // Also works on the very first call, since the global starts zeroed and FreeFileBuffer skips the
  // lines when there is no list.
  FreeFileBuffer();
  gFileBuffer.Encoding = TEXT_ENCODING_UNICODE;
  gFileBuffer.InsertMode = TRUE;
  ResetView();
  gFileBuffer.LineList = static_cast<LIST_LINK *>(PoolAllocZeroed(sizeof(LIST_LINK)));
  if (gFileBuffer.LineList == nullptr) return EFI_OUT_OF_RESOURCES;
  ListInit(gFileBuffer.LineList);
  return EFI_SUCCESS;
}

VOID FreeFileBuffer() {
  // Lines go before the list head, because emptying the list still reads the head.
  if (gFileBuffer.LineList != nullptr) FreeTextLines();
  PoolRelease(gFileBuffer.LineList);
  PoolRelease(gFileBuffer.Path);
  MemoryZero(&gFileBuffer, sizeof(gFileBuffer));
}

TEXT_EDIT_LINE *AppendTextLine() {
  auto *Line = static_cast<TEXT_EDIT_LINE *>(PoolAllocZeroed(sizeof(TEXT_EDIT_LINE)));
  if (Line == nullptr) return nullptr;
  Line->Tag = TEXT_EDIT_LINE_TAG;
  // Room for the terminator only. Capacity stays 0 because it never counts the terminator.
  Line->Text = static_cast<CHAR16 *>(PoolAllocZeroed(sizeof(CHAR16)));
  if (Line->Text == nullptr) {
    PoolRelease(Line);
    return nullptr;
  }
  // Both allocations have succeeded by now, so a failure above leaves the list and the count
  // unchanged.
  gFileBuffer.LineCount++;
  ListAddTail(gFileBuffer.LineList, &Line->Entry);
  if (gFileBuffer.FirstLine == nullptr) gFileBuffer.FirstLine = Line;
  return Line;
}

VOID FreeTextLines() {
  while (!ListIsEmpty(gFileBuffer.LineList)) {
    TEXT_EDIT_LINE *Line = LineOf(ListFirst(gFileBuffer.LineList));
    ListUnlink(&Line->Entry);
    PoolRelease(Line->Text);
    PoolRelease(Line);
  }
  // These pointers referred to lines just released. The list head itself stays allocated, ready
  // for new lines.
  gFileBuffer.FirstLine = nullptr;
  gFileBuffer.ActiveLine = nullptr;
  gFileBuffer.LineCount = 0;
}

// For names that have not been tried on disk; LoadFileBuffer calls TakeName directly after opening
// or proving the name.
EFI_STATUS SetTextFileName(const CHAR16 *Name) {
  if (!IsAcceptableFileName(Name)) return EFI_INVALID_PARAMETER;
  return TakeName(Name);
}

// Allocates exactly what is needed, with no slack, and may move the text, so pointers into
// Line->Text must be fetched again afterwards. On failure the line keeps its old text and
// capacity.
EFI_STATUS GrowTextLine(TEXT_EDIT_LINE *Line, UINTN Needed) {
  if (Needed <= Line->Capacity && Line->Text != nullptr) return EFI_SUCCESS;
  // One more for the terminator drawing and searching use.
  auto *Text = static_cast<CHAR16 *>(PoolAllocZeroed((Needed + 1) * sizeof(CHAR16)));
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Line->Text != nullptr) MemoryCopy(Text, Line->Text, Line->Length * sizeof(CHAR16));
  PoolRelease(Line->Text);
  Line->Text = Text;
  Line->Capacity = Needed;
  return EFI_SUCCESS;
}

// Line keeps its own EndKind and Next is not changed, so the caller decides which line end
// survives.
EFI_STATUS JoinTextLines(TEXT_EDIT_LINE *Line, const TEXT_EDIT_LINE *Next) {
  UINTN Total = Line->Length + Next->Length;
  EFI_STATUS Status = GrowTextLine(Line, Total);
  if (EFI_ERROR(Status)) return Status;
  MemoryCopy(Line->Text + Line->Length, Next->Text, Next->Length * sizeof(CHAR16));
  Line->Length = Total;
  // Needed when Line already had spare capacity, where old characters may follow the text. The
  // slot exists because each allocation holds one character more than Capacity.
  Line->Text[Total] = 0;
  return EFI_SUCCESS;
}

// Column counts from 1, and values outside 1 to Length do nothing. For "abcd" and column 2, two
// characters move from index 2 to index 1, giving "acd". Source and destination can overlap, so
// MemoryCopy has to cope with that.
VOID DeleteTextChar(TEXT_EDIT_LINE *Line, UINTN Column) {
  if (Column == 0 || Column > Line->Length) return;
  MemoryCopy(Line->Text + Column - 1, Line->Text + Column, (Line->Length - Column) * sizeof(CHAR16));
  Line->Length--;
  Line->Text[Line->Length] = 0;
}

// Appends to whatever lines exist, so callers empty the list first. Count is in characters, not
// bytes, and zero adds no line at all. For "a", CR, LF, "b" the first pass stops at index 1,
// stores "a" as CRLF and resumes at 3; the second stores "b" with no end.
EFI_STATUS SplitIntoTextLines(const VOID *Data, UINTN Count, BOOLEAN Wide) {
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  auto CharAt = [&](UINTN Index) -> CHAR16 {
    return Wide ? static_cast<CHAR16>(Bytes[2 * Index] | (Bytes[2 * Index + 1] << 8)) : Bytes[Index];
  };
  UINTN Start = 0;
  UINTN Index = 0;
  while (Count != 0) {
    LINE_END_KIND Kind = LINE_END_NONE;
    UINTN EndLength = 0;
    while (Index < Count) {
      CHAR16 Char = CharAt(Index);
      if (Char == 0x0D || Char == 0x0A) {
        // Looking one character ahead pairs greedily from the left: CR CR LF is a CR and then a
        // CRLF, while LF CR LF is an LFCR and then an LF. Past the end, zero stands in and matches
        // neither.
        CHAR16 After = Index + 1 < Count ? CharAt(Index + 1) : 0;
        if (Char == 0x0D) {
          Kind = After == 0x0A ? LINE_END_CRLF : LINE_END_CR;
        } else {
          Kind = After == 0x0D ? LINE_END_LFCR : LINE_END_LF;
        }
        EndLength = Kind == LINE_END_CRLF || Kind == LINE_END_LFCR ? 2 : 1;
        break;
      }
      Index++;
    }
    TEXT_EDIT_LINE *Line = AppendTextLine();
    if (Line == nullptr || EFI_ERROR(GrowTextLine(Line, Index - Start))) return EFI_OUT_OF_RESOURCES;
    if (Wide) {
      MemoryCopy(Line->Text, Bytes + 2 * Start, (Index - Start) * sizeof(CHAR16));
    } else {
      for (UINTN Walk = Start; Walk < Index; Walk++) Line->Text[Walk - Start] = Bytes[Walk];
    }
    Line->Length = Index - Start;
    Line->EndKind = Kind;
    // Count never changes, so this is the loop's normal way out: no line end means the text is
    // used up.
    if (Kind == LINE_END_NONE) break;
    Index += EndLength;
    Start = Index;
    // A line end as the last thing in the file leaves an empty last line.
  }
  return EFI_SUCCESS;
}

UINT64 TextFileContentSize() {
  // A stream without a file only counts, so no buffer is needed.
  OUTPUT_STREAM Counter = {};
  EmitLines(&Counter);
  return Counter.Total;
}

// The current document is kept until the new file has been read and its format accepted; failures
// before that leave the old lines and name in place. A name that does not exist yet opens as an
// empty document. Recover only suppresses the line count message.
EFI_STATUS LoadFileBuffer(const CHAR16 *Name, BOOLEAN Recover) {
  SHELL_FILE_HANDLE File = nullptr;
  UINT64 FileSize = 0;
  BOOLEAN ReadOnly = FALSE;
  EFI_STATUS Status = OpenForEditing(Name, &File);
  if (!EFI_ERROR(Status)) {
    if (File == nullptr) {
      SetStatusBarText(u"Disk Error");
      return EFI_LOAD_ERROR;
    }
    EFI_FILE_INFO *Info = ClientGetFileInfo(File);
    if (Info == nullptr) {
      ClientCloseFile(&File);
      SetStatusBarText(u"Read File Failed");
      return EFI_LOAD_ERROR;
    }
    BOOLEAN Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
    ReadOnly = (Info->Attribute & EFI_FILE_READ_ONLY) != 0;
    FileSize = Info->FileSize;
    PoolRelease(Info);
    if (Directory) {
      ClientCloseFile(&File);
      SetStatusBarText(u"Directory Can Not Be Edited");
      return EFI_INVALID_PARAMETER;
    }
  } else if (Status != EFI_NOT_FOUND) {
    SetStatusBarText(u"Read File Failed");
    return EFI_LOAD_ERROR;
  } else {
    // Prove the file could be made, then leave no trace of it (straight through the shell, so that the
    // probe makes no missing directories either).
    Status = ProveFileCanBeMade(Name);
    if (EFI_ERROR(Status)) {
      if (Status == EFI_WRITE_PROTECTED || Status == EFI_ACCESS_DENIED || Status == EFI_NO_MEDIA ||
          Status == EFI_MEDIA_CHANGED) {
        SetStatusBarText(u"Access Denied");
      } else if (Status == EFI_DEVICE_ERROR || Status == EFI_VOLUME_CORRUPTED || Status == EFI_VOLUME_FULL) {
        SetStatusBarText(u"Disk Error");
      } else {
        SetStatusBarText(u"Invalid File Name or Current-working-directory");
      }
      return Status;
    }
    // The existing document is dropped only now, after the probe succeeded. File stays null, so
    // the reading part below is skipped.
    gFileBuffer.ReadOnly = FALSE;
    Status = TakeName(Name);
    if (EFI_ERROR(Status)) return Status;
    FreeTextLines();
    gFileBuffer.Modified = FALSE;
  }

  if (File != nullptr) {
    UINT8 *Data = nullptr;
    // 8-bit text doubles in size when widened to CHAR16, so sizes beyond half the address range
    // are refused before the casts to UINTN.
    if (FileSize > static_cast<UINTN>(-1) / 2) {
      ClientCloseFile(&File);
      return EFI_OUT_OF_RESOURCES;
    }
    if (FileSize != 0) {
      Data = static_cast<UINT8 *>(PoolAlloc(static_cast<UINTN>(FileSize)));
      if (Data == nullptr) {
        ClientCloseFile(&File);
        return EFI_OUT_OF_RESOURCES;
      }
      UINTN Size = static_cast<UINTN>(FileSize);
      Status = ClientReadFile(File, &Size, Data);
      if (EFI_ERROR(Status) || Size != FileSize) {
        PoolRelease(Data);
        ClientCloseFile(&File);
        SetStatusBarText(u"Read File Failed");
        return EFI_LOAD_ERROR;
      }
    }
    ClientCloseFile(&File);
    // The size test comes first because Data is null for an empty file.
    BOOLEAN Wide = FileSize >= 2 && Data[0] == 0xFF && Data[1] == 0xFE;
    // After the two-byte mark, an odd size would leave half a character at the end.
    if (Wide && (FileSize & 1) != 0) {
      PoolRelease(Data);
      SetStatusBarText(u"File Format Wrong");
      return EFI_LOAD_ERROR;
    }
    Status = TakeName(Name);
    if (EFI_ERROR(Status)) {
      PoolRelease(Data);
      return Status;
    }
    FreeTextLines();
    gFileBuffer.Modified = FALSE;
    gFileBuffer.ReadOnly = ReadOnly;
    gFileBuffer.Encoding = Wide ? TEXT_ENCODING_UNICODE : TEXT_ENCODING_ASCII;
    // The mark is skipped here and written again by StoreFileBuffer. A six-byte file, for example,
    // yields (6 - 2) / 2 = 2 characters.
    Status = Wide ? SplitIntoTextLines(Data + 2, static_cast<UINTN>(FileSize - 2) / 2, TRUE)
                  : SplitIntoTextLines(Data, static_cast<UINTN>(FileSize), FALSE);
    PoolRelease(Data);
    if (EFI_ERROR(Status)) return Status;
  }

  ResetView();
  if (!Recover) SetCountStatus(gFileBuffer.LineCount, u"Lines Read");
  // Editing needs at least one line to stand on. It is added after the message, so an empty file
  // reports 0 lines, and it writes no bytes when stored.
  if (gFileBuffer.LineCount == 0 && AppendTextLine() == nullptr) return EFI_OUT_OF_RESOURCES;
  gFileBuffer.ActiveLine = gFileBuffer.FirstLine;
  gFileBuffer.Modified = FALSE;
  gFileBuffer.RedrawAll = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS StoreFileBuffer(const CHAR16 *Name) {
  // Decided before the name can change below. Unmodified or read-only state stops a save only to
  // the document's own file; saving under another name goes ahead.
  BOOLEAN OwnFile = SameFileName(Name, gFileBuffer.Path);
  if (OwnFile && !gFileBuffer.Modified) return EFI_SUCCESS;
  if (OwnFile && gFileBuffer.ReadOnly) {
    SetStatusBarText(u"Read Only File Can Not Be Saved");
    return EFI_ACCESS_DENIED;
  }

  SHELL_FILE_HANDLE Old = nullptr;
  UINT64 Attributes = 0;
  EFI_STATUS Status = OpenNamedFile(Name, &Old, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (!EFI_ERROR(Status)) {
    EFI_FILE_INFO *Info = ClientGetFileInfo(Old);
    if (Info == nullptr) {
      ClientCloseFile(&Old);
      SetStatusBarText(u"Write File Failed");
      return EFI_LOAD_ERROR;
    }
    // The replacement inherits the old file's attributes except read-only.
    Attributes = Info->Attribute & ~static_cast<UINT64>(EFI_FILE_READ_ONLY);
    BOOLEAN Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
    PoolRelease(Info);
    if (Directory) {
      ClientCloseFile(&Old);
      SetStatusBarText(u"Directory Can Not Be Saved");
      return EFI_LOAD_ERROR;
    }
  } else {
    Old = nullptr;
  }

  // The temporary file must sit in the target's directory, since RenameOpenFile changes only the
  // last part of a path.
  CHAR16 *TempName = UnusedSiblingName(Name, u"new");
  SHELL_FILE_HANDLE New = nullptr;
  if (TempName == nullptr || EFI_ERROR(OpenNamedFile(TempName, &New, kReadWriteCreate, Attributes))) {
    PoolRelease(TempName);
    if (Old != nullptr) ClientCloseFile(&Old);
    SetStatusBarText(u"Create File Failed");
    return EFI_LOAD_ERROR;
  }

  OUTPUT_STREAM Out = {};
  Out.File = New;
  Out.Buffer = static_cast<UINT8 *>(PoolAlloc(TEXT_OUTPUT_BUFFER_SIZE));
  Status = Out.Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  if (!EFI_ERROR(Status)) {
    if (gFileBuffer.Encoding == TEXT_ENCODING_UNICODE) {
      // Sent through PutByte so that the mark counts in Out.Total: one UCS-2 line "ab" makes 2 + 4
      // = 6 bytes.
      PutByte(&Out, 0xFF);
      PutByte(&Out, 0xFE);
    }
    EmitLines(&Out);
    Status = Out.Status;
  }
  PoolRelease(Out.Buffer);
  // Flushed before the size check and the renames, which depend on the contents having reached the
  // volume.
  if (!EFI_ERROR(Status)) Status = gClientFileOps.FlushFile(New);
  if (!EFI_ERROR(Status)) {
    // The new file must hold every byte before the old one goes.
    UINT64 Size = 0;
    EFI_FILE_INFO *Info = ClientGetFileInfo(New);
    if (Info != nullptr) Size = Info->FileSize;
    PoolRelease(Info);
    if (Info == nullptr || Size != Out.Total) Status = EFI_DEVICE_ERROR;
  }

  CHAR16 *BackupName = nullptr;
  if (!EFI_ERROR(Status) && Old != nullptr) {
    // Move the old file aside first, so that a failed rename can still put it back.
    BackupName = UnusedSiblingName(Name, u"old");
    // Old stays open through both renames; its handle is what allows the name to be restored. For
    // "a.txt", the old file becomes "a.txt.old0", then "a.txt.new0" becomes "a.txt".
    Status = BackupName == nullptr ? EFI_OUT_OF_RESOURCES : RenameOpenFile(Old, LeafOf(BackupName));
    if (EFI_ERROR(Status)) {
      PoolRelease(BackupName);
      // A null BackupName later means that the old file was not moved and needs no renaming back.
      BackupName = nullptr;
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = RenameOpenFile(New, LeafOf(Name));
    if (EFI_ERROR(Status) && BackupName != nullptr) RenameOpenFile(Old, LeafOf(Name));
  }
  if (EFI_ERROR(Status)) {
    // Removes the temporary file, whichever step failed. The document stays marked as modified, so
    // the save can be tried again.
    ClientDeleteFile(&New);
    if (Old != nullptr) ClientCloseFile(&Old);
    PoolRelease(BackupName);
    PoolRelease(TempName);
    SetStatusBarText(u"Write File Failed");
    return Status == EFI_OUT_OF_RESOURCES ? EFI_OUT_OF_RESOURCES : EFI_LOAD_ERROR;
  }
  ClientCloseFile(&New);
  if (Old != nullptr) {
    // The new contents are in place; a backup that cannot be removed only leaves a spare copy.
    if (ClientDeleteFile(&Old) != EFI_SUCCESS) ClientCloseFile(&Old);
  }
  PoolRelease(BackupName);
  PoolRelease(TempName);

  gFileBuffer.Modified = FALSE;
  SetCountStatus(gFileBuffer.LineCount, u"Lines Wrote");
  // Saving under another name makes that file the document's own, so later saves compare against
  // it.
  if (!OwnFile && EFI_ERROR(SetTextFileName(Name))) return EFI_OUT_OF_RESOURCES;
  gFileBuffer.ReadOnly = FALSE;
  return EFI_SUCCESS;
}
