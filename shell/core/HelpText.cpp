// Help text lookup: finding a command's man page and cutting out its sections.
#include "shell/core/HelpText.h"

#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/FileOps.h"
#include "shell/core/FileRecords.h"
#include "shell/core/Paths.h"
#include "shell/core/ShellSession.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"

namespace {

// The 1024 bytes are 512 CHAR16 units, terminator included. FindManTitle caps its caller's buffer
// size at this value, and ReadManSections uses it as it is.
constexpr UINTN kLineBytes = 1024;

// Lowers the code by 32 for a to z, so 'l' (108) becomes 'L' (76). Other characters, accented
// letters among them, come back unchanged and so compare exactly.
CHAR16 FoldLatin(CHAR16 Char) { return (Char >= u'a' && Char <= u'z') ? static_cast<CHAR16>(Char - 32) : Char; }

// The comparison is case-sensitive. A Text shorter than Prefix stops at its own terminator, which
// differs from the prefix character there, so nothing behind the terminator is read.
bool StartsWith(const CHAR16 *Text, const CHAR16 *Prefix) {
  for (; *Prefix != 0; ++Text, ++Prefix) {
    if (*Text != *Prefix) return false;
  }
  return true;
}

// TRUE when Text ends in Suffix, Latin letters compared without case.
bool EndsWithNoCase(const CHAR16 *Text, const CHAR16 *Suffix) {
  UINTN Length = WideLength(Text);
  UINTN SuffixLength = WideLength(Suffix);
  // Without this test the unsigned subtraction in the loop would wrap for a Text shorter than the
  // suffix.
  if (Length < SuffixLength) return false;
  for (UINTN Index = 0; Index < SuffixLength; ++Index) {
    if (FoldLatin(Text[Length - SuffixLength + Index]) != FoldLatin(Suffix[Index])) return false;
  }
  return true;
}

// One line of a page, cut at the buffer's size. Success also for a cut line and for the last line of
// a file without a final line end; EFI_END_OF_FILE only when no line is left.
EFI_STATUS ReadPageLine(SHELL_FILE_HANDLE File, CHAR16 *Line, UINTN Bytes, BOOLEAN *IsAscii) {
  // ClientReadLine takes the size by address, so it gets a copy and the caller's value stays fit
  // for the next line.
  UINTN Size = Bytes;
  EFI_STATUS Status = ClientReadLine(File, Line, &Size, TRUE, IsAscii);
  if (Status == EFI_BUFFER_TOO_SMALL) return EFI_SUCCESS;
  // A last line without a line end arrives together with the end-of-file status. It is handed over
  // as a normal line first, and the end is reported once a read leaves Line empty.
  if (Status == EFI_END_OF_FILE && Line[0] != 0) return EFI_SUCCESS;
  return Status;
}

// Whether Name is one of the comma-separated items of Sections (exact, case-sensitive).
bool SectionListed(const CHAR16 *Sections, const CHAR16 *Name, UINTN NameLength) {
  // Walks the list item by item, with End on the comma or terminator that closes the item. Blanks
  // are part of an item: in "NAME, SYNOPSIS" the second item starts with a blank and does not
  // match "SYNOPSIS".
  const CHAR16 *Item = Sections;
  for (;;) {
    const CHAR16 *End = Item;
    while (*End != 0 && *End != u',') ++End;
    // Comparing lengths first keeps "NAME" from matching a longer item such as "NAMES", and keeps
    // the memory comparison inside the item.
    if (static_cast<UINTN>(End - Item) == NameLength && MemoryCompare(Item, Name, NameLength * sizeof(CHAR16)) == 0) {
      return true;
    }
    if (*End == 0) return false;
    Item = End + 1;
  }
}

// Finds the title in an open page and cuts out the sections.
EFI_STATUS ReadPage(SHELL_FILE_HANDLE File, const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText) {
  // FindManTitle and ReadManSections share the file's read position: the first stops just behind
  // the title line, the second carries on from there. IsAscii, set while looking for the title,
  // tells the second how to read the rest.
  UINTN LineSize = kLineBytes;
  BOOLEAN IsAscii = FALSE;
  EFI_STATUS Status = FindManTitle(File, Command, &LineSize, &IsAscii);
  if (EFI_ERROR(Status)) return Status;
  // A size of zero goes with a null *HelpText, which LocateHelpText sets before any page is read.
  // GrowAppend takes the two as a pair.
  UINTN TextSize = 0;
  Status = ReadManSections(File, Sections, HelpText, &TextSize, IsAscii);
  if (EFI_ERROR(Status)) {
    // A failure can come after some lines were already appended. Dropping the partial text and
    // clearing the pointer lets the next source, or the next string of an image, start from
    // nothing and keeps the caller from freeing it twice.
    PoolRelease(*HelpText);
    *HelpText = nullptr;
  }
  return Status;
}

// A page held in memory (HII string or GetHelp text), read through a Unicode memory file.
EFI_STATUS ReadPageFromText(const CHAR16 *Text, const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText) {
  MEMORY_FILE *Memory = CreateMemoryFile(TRUE);
  if (Memory == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_FILE_PROTOCOL *File = &Memory->Interface;
  // The size leaves out the terminator, so the memory file holds just the characters of the page.
  UINTN Size = WideLength(Text) * sizeof(CHAR16);
  EFI_STATUS Status = File->Write(File, &Size, const_cast<CHAR16 *>(Text));
  // The write leaves the position behind the text, so it has to go back to the start before lines
  // can be read.
  if (!EFI_ERROR(Status)) Status = File->SetPosition(File, 0);
  if (!EFI_ERROR(Status)) Status = ReadPage(File, Command, Sections, HelpText);
  // Close also frees the memory file, so neither File nor Memory may be used after it. It runs on
  // the failure paths too.
  File->Close(File);
  return Status;
}

// The man file ManName along the path, else beside the shell image. Null when neither opens.
SHELL_FILE_HANDLE OpenManFile(const CHAR16 *ManName) {
  SHELL_FILE_HANDLE File = nullptr;
  // The path is searched first. A file that is found but cannot be opened does not end the lookup,
  // which then tries the shell's own directory.
  CHAR16 *Found = FindFileAlongPath(ManName);
  if (Found != nullptr) {
    EFI_STATUS Status = OpenFileByName(Found, &File, EFI_FILE_MODE_READ);
    PoolRelease(Found);
    if (!EFI_ERROR(Status)) return File;
    File = nullptr;
  }
  if (gShellSession.ImagePath == nullptr) return nullptr;
  CHAR16 *ImageName = GetFilePathFromDevicePath(gShellSession.ImagePath);
  if (ImageName == nullptr) return nullptr;
  // Cuts the image path behind its last '\' or ':'. For "FS0:\EFI\Shell.efi" Directory ends at 9,
  // which keeps "FS0:\EFI\" and gives "FS0:\EFI\ls.man" for "ls.man". With no separator there is
  // no directory to look in and the result is null.
  UINTN Directory = WideLength(ImageName);
  while (Directory > 0 && ImageName[Directory - 1] != u'\\' && ImageName[Directory - 1] != u':') --Directory;
  CHAR16 *Beside = Directory > 0 ? WideJoin(ImageName, Directory, ManName) : nullptr;
  PoolRelease(ImageName);
  if (Beside == nullptr) return nullptr;
  if (EFI_ERROR(OpenFileByName(Beside, &File, EFI_FILE_MODE_READ))) File = nullptr;
  PoolRelease(Beside);
  return File;
}

// The pages in the package list embedded in ImageName (found along the path): each string of the list
// is tried as a page until one names Command. The image is loaded, never started, and unloaded again.
EFI_STATUS ReadPageFromImage(const CHAR16 *ImageName, const CHAR16 *Command, const CHAR16 *Sections,
                             CHAR16 **HelpText) {
  CHAR16 *Found = FindFileAlongPath(ImageName);
  if (Found == nullptr) return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_PROTOCOL *Path = GetDevicePathFromFilePath(Found);
  PoolRelease(Found);
  if (Path == nullptr) return EFI_NOT_FOUND;
  EFI_HANDLE Image = nullptr;
  // LoadImage works from a device path, hence the conversion of the file name above. From here on
  // the paths below must reach UnloadImage.
  EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, Path, nullptr, 0, &Image);
  PoolRelease(Path);
  if (EFI_ERROR(Status)) return Status;

  VOID *PackageList = nullptr;
  // The firmware puts this protocol on the image handle when the image carries an HII resource
  // section. An image without one fails here, and the following steps are skipped through Status.
  Status = gBS->HandleProtocol(Image, &gEfiHiiPackageListProtocolGuid, &PackageList);
  auto *Database = static_cast<EFI_HII_DATABASE_PROTOCOL *>(nullptr);
  if (!EFI_ERROR(Status))
    Status = gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database));
  // The list is registered for a handle of its own that carries the shell's device path.
  EFI_HANDLE Owner = nullptr;
  if (!EFI_ERROR(Status) && gShellSession.ImagePath != nullptr) {
    Status = gBS->InstallProtocolInterface(&Owner, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                           gShellSession.ImagePath);
  }
  EFI_HII_HANDLE Hii = nullptr;
  if (!EFI_ERROR(Status)) {
    // Strings can be fetched only from a list registered in the HII database. PackageList was
    // obtained from the loaded image, so the image stays loaded until the list has been dealt
    // with.
    Status =
        Database->NewPackageList(Database, static_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(PackageList), Owner, &Hii);
  }
  if (!EFI_ERROR(Status)) {
    // This is the result when the list holds no string at all. Otherwise Status ends up as that of
    // the last string tried.
    Status = EFI_NOT_FOUND;
    // String ids start at 1, and the first id that yields no string ends the walk. The 32-bit
    // counter is bounded so that the cast to the 16-bit id cannot wrap.
    for (UINT32 Id = 1; Id <= 0xFFFE; ++Id) {
      CHAR16 *Page = HiiFetchString(Hii, static_cast<EFI_STRING_ID>(Id), nullptr);
      if (Page == nullptr) break;
      Status = ReadPageFromText(Page, Command, Sections, HelpText);
      PoolRelease(Page);
      if (!EFI_ERROR(Status)) break;
    }
    Database->RemovePackageList(Database, Hii);
  }
  // Teardown runs in reverse order: the list goes before the handle it is registered for, and the
  // image goes last. Owner is still null when the interface was never installed.
  if (Owner != nullptr) gBS->UninstallProtocolInterface(Owner, &gEfiDevicePathProtocolGuid, gShellSession.ImagePath);
  gBS->UnloadImage(Image);
  return Status;
}

}  // namespace

// Reads line by line until a title turns up, and that title alone settles the result, whether or
// not it matches. File is left behind the title line, which is where ReadManSections expects it.
EFI_STATUS FindManTitle(SHELL_FILE_HANDLE File, const CHAR16 *Command, UINTN *Size, BOOLEAN *IsAscii) {
  if (File == nullptr || Command == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  const CHAR16 *Name = Command;
  // Name moves behind each separator passed, so "fs0:\tools\ls" is compared as "ls".
  for (const CHAR16 *Walker = Command; *Walker != 0; ++Walker) {
    if (*Walker == u'/' || *Walker == u'\\' || *Walker == u':') Name = Walker + 1;
  }
  if (*Size == 0 || *Size > kLineBytes) *Size = kLineBytes;
  auto *Line = static_cast<CHAR16 *>(PoolAllocZeroed(*Size));
  if (Line == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Result = EFI_NOT_FOUND;
  for (;;) {
    EFI_STATUS Status = ReadPageLine(File, Line, *Size, IsAscii);
    if (Status == EFI_END_OF_FILE) break;
    if (EFI_ERROR(Status)) {
      Result = Status;
      break;
    }
    const CHAR16 *Text = Line;
    while (IsBlank(*Text)) ++Text;
    // The blank after the three letters is required, so a line starting with ".THX" is not taken
    // for a title.
    if (!StartsWith(Text, u".TH") || !IsBlank(Text[3])) continue;
    // The first title decides: its name must be a leading part of the command's name.
    Text += 3;
    while (IsBlank(*Text)) ++Text;
    // Compares up to the blank that ends the title's name, without case. ".TH ls 0" matches the
    // command "LS"; ".TH ls" with nothing behind the name meets the terminator and does not match.
    // When the command's name is the shorter one, its terminator differs from the title's
    // character and stops the loop.
    for (UINTN Index = 0;; ++Index) {
      if (IsBlank(Text[Index])) {
        Result = EFI_SUCCESS;
        break;
      }
      if (Text[Index] == 0 || FoldLatin(Text[Index]) != FoldLatin(Name[Index])) break;
    }
    break;
  }
  PoolRelease(Line);
  return Result;
}

// Selected tells whether the current section is wanted, and Collected whether anything was
// appended at all. Selected starts out false, so body lines ahead of the first section heading are
// dropped even when all sections are asked for.
EFI_STATUS ReadManSections(SHELL_FILE_HANDLE File, const CHAR16 *Sections, CHAR16 **HelpText, UINTN *Size,
                           BOOLEAN IsAscii) {
  if (File == nullptr || HelpText == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  auto *Line = static_cast<CHAR16 *>(PoolAllocZeroed(kLineBytes));
  if (Line == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status = EFI_SUCCESS;
  bool Selected = false;
  bool Collected = false;
  for (;;) {
    Status = ReadPageLine(File, Line, kLineBytes, &IsAscii);
    if (Status == EFI_END_OF_FILE) {
      Status = EFI_SUCCESS;
      break;
    }
    if (EFI_ERROR(Status)) break;
    if (Line[0] == u'#') continue;
    // A further title starts the page of another command in the same text.
    if (StartsWith(Line, u".TH")) break;
    if (StartsWith(Line, u".SH")) {
      const CHAR16 *Name = Line + 3;
      while (IsBlank(*Name)) ++Name;
      // Blanks are trimmed from both ends of the heading, so ".SH  NAME " still matches the item
      // "NAME".
      UINTN NameLength = WideLength(Name);
      while (NameLength > 0 && IsBlank(Name[NameLength - 1])) --NameLength;
      Selected = Sections == nullptr || SectionListed(Sections, Name, NameLength);
      continue;
    }
    if (!Selected) continue;
    // On failure the text gathered so far stays in *HelpText; ReadPage is the one that releases
    // it.
    if (GrowAppend(HelpText, Size, Line, 0) == nullptr || GrowAppend(HelpText, Size, u"\r\n", 0) == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Collected = true;
  }
  PoolRelease(Line);
  if (EFI_ERROR(Status)) return Status;
  // A wanted section whose heading is there but has no body lines counts as not found.
  return Collected ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Tries the sources in order: the registered command's own page, a man file, then pages inside an
// application image. A page from the first source is final even if it lacks the sections, whereas
// a man file that fails still lets the image be tried.
EFI_STATUS LocateHelpText(const CHAR16 *ManFileName, const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText) {
  if (ManFileName == nullptr || Command == nullptr || HelpText == nullptr) return EFI_INVALID_PARAMETER;
  *HelpText = nullptr;

  // A page of the shell's own command sets, or of a command another image supplies.
  CHAR16 *Page = nullptr;
  BUILTIN_COMMAND *Builtin = FindBuiltinCommand(Command);
  // A built-in command without a help string goes straight on to the man file. Dynamic commands
  // are asked only when no built-in has the name.
  if (Builtin != nullptr && Builtin->HelpStringId != 0) {
    Page = HiiFetchString(Builtin->HiiHandle, Builtin->HelpStringId, nullptr);
  } else if (Builtin == nullptr) {
    EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Dynamic = LookupDynamicCommand(Command);
    if (Dynamic != nullptr && Dynamic->GetHelp != nullptr) Page = Dynamic->GetHelp(Dynamic, "en");
  }
  if (Page != nullptr) {
    EFI_STATUS Status = ReadPageFromText(Page, Command, Sections, HelpText);
    PoolRelease(Page);
    return Status;
  }

  // A man file.
  CHAR16 *ManName = EndsWithNoCase(ManFileName, u".man") ? WideJoin(ManFileName, WideLength(ManFileName), u"")
                                                         : WideJoin(ManFileName, WideLength(ManFileName), u".man");
  if (ManName == nullptr) return EFI_OUT_OF_RESOURCES;
  SHELL_FILE_HANDLE File = OpenManFile(ManName);
  PoolRelease(ManName);
  if (File != nullptr) {
    EFI_STATUS Status = ReadPage(File, Command, Sections, HelpText);
    CloseFile(File);
    if (!EFI_ERROR(Status)) return Status;
  }

  // Pages embedded in the application image of that name.
  UINTN Length = WideLength(ManFileName);
  // Turns the man file's name into an image name: "ls.man" loses 4 characters and becomes
  // "ls.efi", "ls" also becomes "ls.efi", and "ls.efi" is copied as it is.
  if (EndsWithNoCase(ManFileName, u".man")) Length -= 4;
  CHAR16 *ImageName = EndsWithNoCase(ManFileName, u".efi") ? WideJoin(ManFileName, Length, u"")
                                                           : WideJoin(ManFileName, Length, u".efi");
  if (ImageName == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = ReadPageFromImage(ImageName, Command, Sections, HelpText);
  PoolRelease(ImageName);
  if (EFI_ERROR(Status)) {
    PoolRelease(*HelpText);
    *HelpText = nullptr;
  }
  return Status;
}

// Chooses which man file name and command name to search with, then leaves the work to
// LocateHelpText. A built-in's own man file name takes precedence over one derived from the
// command.
EFI_STATUS GetHelpText(const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText) {
  if (HelpText != nullptr) *HelpText = nullptr;
  if (Command == nullptr || HelpText == nullptr) return EFI_INVALID_PARAMETER;
  BUILTIN_COMMAND *Builtin = FindBuiltinCommand(Command);
  if (Builtin != nullptr && Builtin->ManFileNameFn != nullptr && Builtin->ManFileNameFn() != nullptr) {
    return LocateHelpText(Builtin->ManFileNameFn(), Command, Sections, HelpText);
  }
  UINTN Length = WideLength(Command);
  // "ls.efi" is looked up as "ls", both as man file and as title. The length test keeps a bare
  // ".efi" from turning into an empty name.
  if (Length > 4 && EndsWithNoCase(Command, u".efi")) {
    CHAR16 *Bare = WideJoin(Command, Length - 4, u"");
    if (Bare == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS Status = LocateHelpText(Bare, Bare, Sections, HelpText);
    PoolRelease(Bare);
    return Status;
  }
  return LocateHelpText(Command, Command, Sections, HelpText);
}
