// type: print files as 8-bit or UCS-2 text.
#include "Level3Internal.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

using namespace level3;

const ARG_OPTION kTypeOptions[] = {{u"-a", ArgKindFlag}, {u"-u", ArgKindFlag}, {nullptr, ArgKindEnd}};

constexpr UINTN kTypeChunk = 4096;

// Every character of a chunk becomes at most two of its text (a line feed may become CR LF).
constexpr UINTN kTypeTextChars = 2 * kTypeChunk + 1;

// 8-bit text: a printable byte shows as itself, a line feed not after a carriage return becomes CR LF, any
// other control or upper byte shows as ".". Returns the characters put in Text.
UINTN ConvertNarrow(const UINT8 *Data, UINTN Size, CHAR16 *Text) {
  UINTN Length = 0;
  UINT8 Previous = 0;
  for (UINTN Index = 0; Index < Size; ++Index) {
    UINT8 Byte = Data[Index];
    if (Byte >= 0x20 && Byte <= 0x7E) {
      Text[Length++] = Byte;
    } else if (Byte == '\n') {
      if (Previous != '\r') Text[Length++] = u'\r';
      Text[Length++] = u'\n';
    } else {
      Text[Length++] = Byte == '\r' ? u'\r' : u'.';
    }
    Previous = Byte;
  }
  return Length;
}

// UCS-2 text: as 8-bit text, but only units below 0x20 show as "."; a mark 0xFEFF that begins the chunk
// is left out.
UINTN ConvertWide(const UINT8 *Data, UINTN Size, CHAR16 *Text) {
  UINTN Length = 0;
  CHAR16 Previous = 0;
  UINTN Count = Size / 2;
  UINTN Index = Count > 0 && Data[0] == 0xFF && Data[1] == 0xFE ? 1 : 0;
  for (; Index < Count; ++Index) {
    auto Char = static_cast<CHAR16>(Data[2 * Index] | (Data[2 * Index + 1] << 8));
    if (Char >= 0x20) {
      Text[Length++] = Char;
    } else if (Char == u'\n') {
      if (Previous != u'\r') Text[Length++] = u'\r';
      Text[Length++] = u'\n';
    } else {
      Text[Length++] = Char == u'\r' ? u'\r' : u'.';
    }
    Previous = Char;
  }
  return Length;
}

// Prints one chunk as plain text (no markers: a "%H" in the file is shown, not obeyed), written once
// rather than a character at a time. Line feeds are judged within the chunk only.
VOID PrintChunk(const UINT8 *Data, UINTN Size, BOOLEAN Wide, CHAR16 *Text) {
  UINTN Length = Wide ? ConvertWide(Data, Size, Text) : ConvertNarrow(Data, Size, Text);
  Text[Length] = 0;
  WriteToStdOut(Text);
}

// 0, 2 (read failure) or 21 (break).
COMMAND_STATUS TypeFile(const EFI_SHELL_FILE_INFO *Entry, BOOLEAN ForceAscii, BOOLEAN ForceWide) {
  auto *Buffer = static_cast<UINT8 *>(PoolAlloc(kTypeChunk));
  auto *Text = static_cast<CHAR16 *>(PoolAlloc(kTypeTextChars * sizeof(CHAR16)));
  COMMAND_STATUS Result = 0;
  if (Buffer == nullptr || Text == nullptr || EFI_ERROR(ClientRewindFile(Entry->Handle))) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L3_OPERATION_FAILED, u"type", Entry->FileName);
  }
  BOOLEAN First = TRUE;
  BOOLEAN Wide = ForceWide;
  while (Result == 0) {
    UINTN Size = kTypeChunk;
    if (EFI_ERROR(ClientReadFile(Entry->Handle, &Size, Buffer))) {
      Result = Fail(SHELL_INVALID_PARAMETER, STR_L3_OPERATION_FAILED, u"type", Entry->FileName);
      break;
    }
    if (First && !ForceAscii && !ForceWide) Wide = Size >= 2 && Buffer[0] == 0xFF && Buffer[1] == 0xFE;
    First = FALSE;
    PrintChunk(Buffer, Size, Wide, Text);
    if (IsBreakRequested()) Result = SHELL_ABORTED;
    if (Size < kTypeChunk) break;
  }
  PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"\r\n");
  PoolRelease(Text);
  PoolRelease(Buffer);
  return Result;
}

}  // namespace

COMMAND_STATUS RunTypeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kTypeOptions, FALSE, u"type", gShellLevel3HiiHandle, STR_L3_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  BOOLEAN Ascii = HasArgFlag(Package, u"-a");
  BOOLEAN Wide = HasArgFlag(Package, u"-u");
  if (Ascii && Wide) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L3_INVALID_ARG, u"type", u"-a & -u");
  } else if (CountPositionalArgs(Package) < 2) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_FEW_ARGS, u"type");
  }
  for (UINTN Position = 1; Result == 0 && GetPositionalArg(Package, Position) != nullptr; ++Position) {
    const CHAR16 *Argument = GetPositionalArg(Package, Position);
    EFI_SHELL_FILE_INFO *List = nullptr;
    EFI_STATUS Status = OpenFilesByPattern(Argument, EFI_FILE_MODE_READ, &List);
    if (Status == EFI_NOT_FOUND) {
      Say(STR_L3_FILE_NOT_FOUND, u"type", Argument);
      continue;
    }
    if (EFI_ERROR(Status)) {
      Result = Fail(SHELL_NOT_FOUND, STR_L3_CANNOT_OPEN, u"type", Argument);
      break;
    }
    for (EFI_SHELL_FILE_INFO *Entry = FirstEntry(List); Entry != nullptr; Entry = NextEntry(List, Entry)) {
      if (IsBreakRequested()) {
        Result = SHELL_ABORTED;
        break;
      }
      if (EFI_ERROR(Entry->Status) || Entry->Handle == nullptr) {
        Result = Fail(SHELL_NOT_FOUND, STR_L3_CANNOT_OPEN, u"type", Entry->FileName);
        continue;
      }
      if (Entry->Info != nullptr && (Entry->Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
        Result = Fail(SHELL_NOT_FOUND, STR_L3_IS_A_DIRECTORY, u"type", Entry->FileName);
        continue;
      }
      COMMAND_STATUS Typed = TypeFile(Entry, Ascii, Wide);
      if (Typed != 0) Result = Typed;
      if (Typed == SHELL_ABORTED) break;
    }
    ReleaseFileList(&List);
  }
  FreeArgPackage(Package);
  return Result;
}
