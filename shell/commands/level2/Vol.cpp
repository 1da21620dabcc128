// vol: show a volume's label and space, or set or clear the label.
#include "FileCommands.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"

namespace level2 {

namespace {

// Reduces its argument, or the current directory, to a volume root, optionally changes the label
// there, and then prints what the volume reports. RunVol checks the flags before it opens
// anything. Each later step runs only while Result is 0, so failures fall through to one shared
// cleanup that releases the information, the handle and the root name.
const ARG_OPTION kVolOptions[] = {{u"-d", ArgKindFlag}, {u"-n", ArgKindValue}, {nullptr, ArgKindEnd}};

BOOLEAN IsBadLabelChar(CHAR16 Char) {
  const CHAR16 *Bad = u"%^*+=[]|:;<>?/\" ";
  for (; *Bad != 0; ++Bad) {
    if (*Bad == Char) return TRUE;
  }
  return FALSE;
}

COMMAND_STATUS RunVol(ARG_PACKAGE *Package) {
  const CHAR16 *Volume = GetPositionalArg(Package, 1);
  if (Volume == nullptr) {
    Volume = ClientGetCurDir(nullptr);
    if (Volume == nullptr) return Fail(SHELL_NOT_FOUND, STR_L2_NO_CURRENT_DIR, u"vol");
  }
  UINTN Length = 0;
  while (Volume[Length] != 0 && Volume[Length] != u':' && Volume[Length] != u'\\') ++Length;
  // Three extra characters hold the colon, the backslash and the closing zero, the last supplied
  // by the zeroed memory. "fs0:\dir" gives Length 3 and the root "fs0:\"; a plain "fs0" gives the
  // same.
  auto *Root = static_cast<CHAR16 *>(PoolAllocZeroed((Length + 3) * sizeof(CHAR16)));
  if (Root == nullptr) return Fail(SHELL_OUT_OF_RESOURCES, STR_L2_ALLOC_FAILED, u"vol");
  MemoryCopy(Root, Volume, Length * sizeof(CHAR16));
  Root[Length] = u':';
  Root[Length + 1] = u'\\';
  const CHAR16 *RootName = Root;

  BOOLEAN Clear = HasArgFlag(Package, u"-d");
  // The flag and its value are read separately, so that "-n" without a value can be told from no
  // "-n" at all.
  BOOLEAN Name = HasArgFlag(Package, u"-n");
  const CHAR16 *Label = GetArgValue(Package, u"-n");
  COMMAND_STATUS Result = 0;
  if (Clear && Name) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_FLAG_CONFLICT, u"vol", u"-d", u"-n");
  } else if (Name && Label == nullptr) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_MISSING_FLAG_VALUE, u"vol", u"-n");
  } else if (Name && WideLength(Label) > 11) {
    Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_BAD_FLAG_VALUE, u"vol", Label, u"-n");
  } else if (Name) {
    for (const CHAR16 *Walk = Label; *Walk != 0 && Result == 0; ++Walk) {
      if (IsBadLabelChar(*Walk)) Result = Fail(SHELL_INVALID_PARAMETER, STR_L2_INVALID_ARG, u"vol", Label);
    }
  }
  SHELL_FILE_HANDLE Handle = nullptr;
  if (Result == 0) {
    // Write access is asked for only when the label changes, so a plain query doesn't need it.
    UINT64 Mode = (Clear || Name) ? (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) : EFI_FILE_MODE_READ;
    if (EFI_ERROR(gClientShell->OpenFileByName(Root, &Handle, Mode))) {
      // Keeps the cleanup from closing a handle that was never opened.
      Handle = nullptr;
      Result = Fail(SHELL_ACCESS_DENIED, STR_L2_CANNOT_OPEN, u"vol", static_cast<const CHAR16 *>(Root));
    }
  }
  EFI_FILE_SYSTEM_INFO *Info = nullptr;
  if (Result == 0) {
    Info = GetVolumeInfo(Handle);
    if (Info == nullptr) Result = Fail(SHELL_ACCESS_DENIED, STR_L2_FILE_ACCESS_ERROR, u"vol", RootName);
  }
  if (Result == 0 && (Clear || Name)) {
    const CHAR16 *NewLabel = Clear ? u"" : Label;
    UINTN LabelBytes = WideByteSize(NewLabel);
    // The label sits at the end of the structure, so its size varies. A new buffer is needed
    // because the one read from the volume may be too small for a longer label.
    UINTN Size = SIZE_OF_EFI_FILE_SYSTEM_INFO + LabelBytes;
    auto *Changed = static_cast<EFI_FILE_SYSTEM_INFO *>(PoolAllocZeroed(Size));
    if (Changed == nullptr) {
      Result = Fail(SHELL_OUT_OF_RESOURCES, STR_L2_ALLOC_FAILED, u"vol");
    } else {
      // The fixed part is copied first so that only the label and Size differ from what the volume
      // reported. Size has to be set after this copy, which would overwrite it with the old value.
      MemoryCopy(Changed, Info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
      MemoryCopy(Changed->VolumeLabel, NewLabel, LabelBytes);
      Changed->Size = Size;
      EFI_FILE_PROTOCOL *File = FileOf(Handle);
      if (EFI_ERROR(File->SetInfo(File, &gEfiFileSystemInfoGuid, Size, Changed))) {
        Result = Fail(SHELL_ACCESS_DENIED, STR_L2_FILE_ACCESS_ERROR, u"vol", RootName);
      }
      PoolRelease(Changed);
    }
    if (Result == 0) {
      PoolRelease(Info);
      // Read again so that the printed label is the one the volume now holds, not the one asked
      // for. The old block is released first, and the pointer then holds the new block or null for
      // the cleanup.
      Info = GetVolumeInfo(Handle);
      if (Info == nullptr) Result = Fail(SHELL_ACCESS_DENIED, STR_L2_FILE_ACCESS_ERROR, u"vol", RootName);
    }
  }
  if (Result == 0) {
    SayAtLineStart(STR_L2_VOLUME_LINES, static_cast<const CHAR16 *>(Info->VolumeLabel), Info->ReadOnly ? u"r" : u"rw",
                   Info->VolumeSize, Info->FreeSpace, Info->BlockSize);
  }
  PoolRelease(Info);
  if (Handle != nullptr) gClientShell->CloseFile(Handle);
  PoolRelease(Root);
  return Result;
}

}  // namespace

}  // namespace level2

COMMAND_STATUS RunVolCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return level2::RunWithParsedOptions(level2::kVolOptions, u"vol", 0, 2, level2::RunVol);
}
