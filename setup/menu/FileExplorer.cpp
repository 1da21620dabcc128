// The file explorer of the boot maintenance manager: the volumes, then the directories walked from them,
// shown in a nested session; a chosen file's device path goes to the caller's handler, and new files and
// folders are created in the directory being shown.
#include "BootMaint.h"
#include "FileExplorerForms.h"
#include "MenuForms.h"
#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "network/common/FormHelpers.h"
#include "setup/menu/FormUpdate.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

// Runs a browser session in which one list of entries, first the volumes and later a directory's
// contents, becomes menu questions. PickFileFromVolumes sets up the shared globals, fills the list
// and waits in the browser, which calls ExplorerOnAction; that maps a question id back to an entry
// and lists the directory or passes on the file. A new list is built aside and swapped in once
// complete, then BuildExplorerPage splices it between two labels. The remembered path is the
// session's result and also the place for new items. PublishFileExplorer must come first, because
// strings, page and browser use its HII handle.
constexpr UINT32 kExplorerSignature = 0x42435845;  // "EXCB"
// Set in the id of a question that stands for an entry. The two creation links lie below 0x7000
// and lack it, so one test tells them apart.
constexpr EFI_QUESTION_ID kEntryFlag = 0x8000;
// A rebuild moves the numbering on by this much. The first page of a session starts at 200, so
// entry 3 gets 203 | 0x8000, which is 0x80CB.
constexpr UINTN kBaseStep = 200;
// Entries take (base + i) | 0x8000, so base + count stays below 0x8000.
constexpr UINTN kMaxEntries = 0x7FFF - kBaseStep;
// A rebuild adds gRebuilds % 0x1000 to these, giving 0x5000 to 0x5FFF and 0x6000 to 0x6FFF, so the
// two ranges cannot meet.
constexpr EFI_QUESTION_ID kNewFileBase = 0x5000, kNewFolderBase = 0x6000;
constexpr UINTN kNameChars = 20;  // a typed name and its terminator
constexpr UINTN kReadBufferSize = 1112;

// Declared ahead of its body because the table in gExplorer needs its address.
EFI_STATUS ExplorerOnAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                            EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                            EFI_BROWSER_ACTION_REQUEST *ActionRequest);

MENU_FORM_SET gExplorer = {
    kExplorerSignature, nullptr, nullptr, {MenuExtractNothing, MenuRouteNothing, ExplorerOnAction}, {}};

// One line of the page. PathText and Path belong to the entry and go with it in FreeEntries;
// Volume is just a handle and is not released.
struct EXPLORER_ENTRY {
  EFI_HANDLE Volume;
  CHAR16 *PathText;  // from the volume's root
  EFI_DEVICE_PATH_PROTOCOL *Path;
  EFI_STRING_ID DisplayId;
  // A volume also has IsDirectory set, so choosing it lists its root like any directory. This flag
  // serves to keep the creation links off the volume page.
  BOOLEAN IsVolume;
  BOOLEAN IsDirectory;
};

// Replaced as a whole by ListVolumes and ListDirectory. A pointer to an entry is dead after either
// of them succeeds.
EXPLORER_ENTRY *gEntries = nullptr;
UINTN gEntryCount = 0;
// May be null; a chosen file then ends the session at once.
FILE_CHOSEN_HANDLER gHandler = nullptr;
// An owned clone, not a pointer into the list, so it survives the list being replaced.
EFI_DEVICE_PATH_PROTOCOL *gRemembered = nullptr;
CHAR16 *gFilter = nullptr;
// The number of entry 0 on the current page, without the flag. EntryOfQuestion subtracts it, so it
// must change together with the page.
UINTN gBase = 0;
// Counts on across sessions, unlike gBase, which PickFileFromVolumes resets.
UINTN gRebuilds = 0;
CHAR16 gNewFileName[kNameChars];
CHAR16 gNewFolderName[kNameChars];

VOID FreeEntries(EXPLORER_ENTRY *Entries, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    PoolRelease(Entries[Index].PathText);
    PoolRelease(Entries[Index].Path);
  }
  PoolRelease(Entries);
}

// Clears the pointer and the count along with the memory, so a second call finds nothing left to
// free.
VOID FreeExplorerMenu() {
  FreeEntries(gEntries, gEntryCount);
  gEntries = nullptr;
  gEntryCount = 0;
}

// String id 0 asks for a new string; the result is its id, or 0 on failure, which ENTRY_LIST::Add
// checks.
EFI_STRING_ID NewString(const CHAR16 *Text) { return SetStringAllLanguages(gExplorer.HiiHandle, 0, Text); }

// A growable list of entries under construction.
struct ENTRY_LIST {
  EXPLORER_ENTRY *Items = nullptr;
  UINTN Count = 0;
  UINTN Capacity = 0;
  // Takes ownership of PathText whatever the outcome, so callers can pass a fresh allocation
  // straight in, even a null one. Display is not kept, because its text goes into the string
  // package.
  BOOLEAN Add(EFI_HANDLE Volume, CHAR16 *PathText, const CHAR16 *Display, BOOLEAN IsVolume, BOOLEAN IsDirectory) {
    PoolPtr<CHAR16> Text(PathText);
    // A null text means that the caller's allocation failed. The cap keeps the largest number, 200
    // + 32567 - 1 = 32766, below the flag bit.
    if (!Text || Count >= kMaxEntries) return FALSE;
    if (Count == Capacity) {
      // Capacity runs 16, 32, 64 and so on. The old block is released without touching the
      // strings, as the copied entries now own them.
      UINTN Grown = Capacity == 0 ? 16 : Capacity * 2;
      auto *Bigger = static_cast<EXPLORER_ENTRY *>(PoolAllocZeroed(sizeof(EXPLORER_ENTRY) * Grown));
      if (Bigger == nullptr) return FALSE;
      if (Items != nullptr) MemoryCopy(Bigger, Items, sizeof(EXPLORER_ENTRY) * Count);
      PoolRelease(Items);
      Items = Bigger;
      Capacity = Grown;
    }
    EXPLORER_ENTRY *Entry = &Items[Count];
    Entry->Volume = Volume;
    Entry->Path = DevicePathForFile(Volume, Text.Get());
    Entry->DisplayId = NewString(Display);
    Entry->IsVolume = IsVolume;
    Entry->IsDirectory = IsDirectory;
    // Count has not moved yet, so the half-filled slot is not part of the list and FreeEntries
    // will not reach it. Its path must therefore be released here.
    if (Entry->Path == nullptr || Entry->DisplayId == 0) {
      PoolRelease(Entry->Path);
      return FALSE;
    }
    // The text is handed over last, when nothing can fail any more; until then the scoped pointer
    // frees it on return.
    Entry->PathText = Text.Release();
    ++Count;
    return TRUE;
  }
};

// Gives "label, [device path]" in a new pool buffer. An empty label and an unreadable one get
// different substitute texts, and a literal stands in if even those strings cannot be fetched.
CHAR16 *VolumeDisplay(EFI_FILE_PROTOCOL *Root, EFI_HANDLE Handle) {
  PoolPtr<CHAR16> PathText(DevicePathAsText(DevicePathOfHandle(Handle), FALSE, FALSE));
  UINTN Size = 0;
  // A call with size 0 asks for the needed size, so EFI_BUFFER_TOO_SMALL is the good answer here.
  EFI_STATUS Status = Root->GetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, &Size, nullptr);
  PoolPtr<CHAR16> Label;
  if (Status == EFI_BUFFER_TOO_SMALL && Size >= sizeof(CHAR16)) {
    // One zeroed character more than was asked for, so the label ends in a null even if the file
    // system returns none.
    Label.Reset(static_cast<CHAR16 *>(PoolAllocZeroed(Size + sizeof(CHAR16))));
    if (Label && Root->GetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, &Size, Label.Get()) != EFI_SUCCESS)
      Label.Reset();
  }
  PoolPtr<CHAR16> Missing(
      HiiFetchString(gExplorer.HiiHandle, Label ? STR_NO_VOLUME_LABEL : STR_NO_FILE_SYSTEM_INFO, nullptr));
  const CHAR16 *Shown = Label && Label[0] != 0 ? Label.Get() : Missing ? Missing.Get() : u"NO VOLUME LABEL";
  return AppendFormat(nullptr, u"%s, [%s]", Shown, PathText ? PathText.Get() : u"");
}

// Having no file system at all counts as success and leaves the list as it was.
EFI_STATUS ListVolumes() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return EFI_SUCCESS;
  ENTRY_LIST List;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); ++Index) {
    VOID *Interface = nullptr;
    EFI_FILE_PROTOCOL *Root = nullptr;
    // A volume that cannot be opened, such as a drive without readable media, is left out and does
    // not fail the listing.
    if (gBS->HandleProtocol(Handles[Index], &gEfiSimpleFileSystemProtocolGuid, &Interface) != EFI_SUCCESS ||
        static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface)->OpenVolume(
            static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface), &Root) != EFI_SUCCESS)
      continue;
    PoolPtr<CHAR16> Display(VolumeDisplay(Root, Handles[Index]));
    Root->Close(Root);
    // The path "\" makes the entry stand for the volume's root, which ListDirectory can open like
    // another directory.
    if (!Display || !List.Add(Handles[Index], WideDuplicate(u"\\"), Display.Get(), TRUE, TRUE))
      Status = EFI_OUT_OF_RESOURCES;
  }
  PoolRelease(Handles);
  if (EFI_ERROR(Status)) {
    FreeEntries(List.Items, List.Count);
    return Status;
  }
  // The old list goes after the new one is complete, so a failure above leaves the old one in
  // place.
  FreeExplorerMenu();
  gEntries = List.Items;
  gEntryCount = List.Count;
  return EFI_SUCCESS;
}

EFI_STATUS BuildExplorerPage() {
  // Checks the numbers after the coming step, with one step to spare. With 100 entries a base of
  // 32200 still moves to 32400, but 32400 + 400 + 100 is over 32767, so the numbering restarts at
  // 200.
  if (gBase + 2 * kBaseStep + gEntryCount > 0x7FFF) gBase = 0;
  gBase += kBaseStep;
  ++gRebuilds;
  OPCODE_STREAM *Start = AllocateOpcodeStream();
  OPCODE_STREAM *End = AllocateOpcodeStream();
  // Covers the failing returns as well as the good one; the streams are not needed once
  // ReplaceFormRange has returned.
  auto Free = OnScopeExit([&] {
    if (Start != nullptr) FreeOpcodeStream(Start);
    if (End != nullptr) FreeOpcodeStream(End);
  });
  // The label must be the first opcode of its stream, because the splice takes that opcode as the
  // pattern to look for in the form.
  EFI_IFR_GUID_LABEL *Label = Start != nullptr && End != nullptr ? AddLabelOpcode(Start) : nullptr;
  if (Label != nullptr) Label->Number = EXPLORER_START;
  Label = Label != nullptr ? AddLabelOpcode(End) : nullptr;
  if (Label == nullptr) return EFI_OUT_OF_RESOURCES;
  Label->Number = EXPLORER_END;
  BOOLEAN AnyFile = FALSE;
  for (UINTN Index = 0; Index < gEntryCount; ++Index) AnyFile = AnyFile || !gEntries[Index].IsVolume;
  BOOLEAN Built = TRUE;
  // The volume page gets no creation links, since no directory has been entered yet.
  if (AnyFile) {
    EFI_QUESTION_ID Step = static_cast<EFI_QUESTION_ID>(gRebuilds % 0x1000);
    Built = AddGotoOpcode(Start, NEW_FILE_FORM, STR_NEW_FILE, STR_NEW_FILE_HELP, FORM_QUESTION_CALLBACK,
                          static_cast<EFI_QUESTION_ID>(kNewFileBase + Step)) != nullptr &&
            AddGotoOpcode(Start, NEW_FOLDER_FORM, STR_NEW_FOLDER, STR_NEW_FOLDER_HELP, FORM_QUESTION_CALLBACK,
                          static_cast<EFI_QUESTION_ID>(kNewFolderBase + Step)) != nullptr &&
            AddSubtitleOpcode(Start, STR_BLANK, FALSE) != nullptr;
  }
  for (UINTN Index = 0; Built && Index < gEntryCount; ++Index) {
    const EXPLORER_ENTRY *Entry = &gEntries[Index];
    // The order of the list is the order of the numbers, which lets EntryOfQuestion find the entry
    // by subtraction alone.
    EFI_QUESTION_ID Id = static_cast<EFI_QUESTION_ID>((gBase + Index) | kEntryFlag);
    // A directory is a link back to the same form, whose content is replaced before it is shown
    // again; a file is a plain action.
    Built = Entry->IsDirectory ? AddGotoOpcode(Start, EXPLORER_FORM, Entry->DisplayId, STR_BLANK,
                                               FORM_QUESTION_CALLBACK, Id) != nullptr
                               : AddActionOpcode(Start, Id, Entry->DisplayId, STR_BLANK) != nullptr;
  }
  if (!Built) return EFI_OUT_OF_RESOURCES;
  return ReplaceFormRange(gExplorer.HiiHandle, &ExplorerFormSetId, EXPLORER_FORM, Start, End);
}

// The entry a question stands for, or null for one of no current entry.
EXPLORER_ENTRY *EntryOfQuestion(EFI_QUESTION_ID QuestionId) {
  UINTN Id = QuestionId & 0x7FFF;
  // Id is unsigned, so the test against gBase has to come before the subtraction, or a smaller id
  // would wrap to a huge index.
  if ((QuestionId & kEntryFlag) == 0 || Id < gBase || Id - gBase >= gEntryCount) return nullptr;
  return &gEntries[Id - gBase];
}

BOOLEAN RememberChosenPath(const EXPLORER_ENTRY *Entry) {
  // Cloned before the old path is released, so running out of memory keeps the earlier choice.
  EFI_DEVICE_PATH_PROTOCOL *Copy = DevicePathClone(Entry->Path);
  if (Copy == nullptr) return FALSE;
  PoolRelease(gRemembered);
  gRemembered = Copy;
  return TRUE;
}

VOID LowerCaseInPlace(CHAR16 *Text) {
  for (; Text != nullptr && *Text != 0; ++Text)
    if (*Text >= u'A' && *Text <= u'Z') *Text = static_cast<CHAR16>(*Text - u'A' + u'a');
}

// No filter, no ".", a "." only in front, or an extension (lower-cased, from the last ".") found within
// the filter text.
BOOLEAN PassesFilter(const CHAR16 *Name) {
  if (gFilter == nullptr || gFilter[0] == 0) return TRUE;
  const CHAR16 *Dot = nullptr;
  for (const CHAR16 *At = Name; *At != 0; ++At)
    if (*At == u'.') Dot = At;
  // With the filter ".efi", "BOOT.EFI" gives ".efi" and passes, "notes.txt" does not, and "readme"
  // and ".profile" pass without a comparison.
  if (Dot == nullptr || Dot == Name) return TRUE;
  PoolPtr<CHAR16> Extension(WideDuplicate(Dot));
  if (!Extension) return FALSE;
  LowerCaseInPlace(Extension.Get());
  UINTN Length = WideLength(Extension.Get());
  // Tries the extension at each position of the filter, so one text could hold several extensions.
  // A shorter piece matches as well: ".ef" is found in ".efi".
  for (const CHAR16 *At = gFilter; *At != 0; ++At)
    if (WideCompareN(At, Extension.Get(), Length) == 0) return TRUE;
  return FALSE;
}

// The directory's entries replace the list: its directories first, then its files that pass the filter.
EFI_STATUS ListDirectory(const EXPLORER_ENTRY *Directory) {
  VOID *Interface = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (gBS->HandleProtocol(Directory->Volume, &gEfiSimpleFileSystemProtocolGuid, &Interface) != EFI_SUCCESS ||
      static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface)->OpenVolume(
          static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface), &Root) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  auto CloseRoot = OnScopeExit([&] { Root->Close(Root); });
  EFI_FILE_PROTOCOL *Dir = nullptr;
  if (Root->Open(Root, &Dir, Directory->PathText, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) return EFI_NOT_FOUND;
  auto CloseDir = OnScopeExit([&] { Dir->Close(Dir); });
  PoolPtr<UINT8> Buffer(static_cast<UINT8 *>(PoolAllocZeroed(kReadBufferSize + sizeof(CHAR16))));
  if (!Buffer) return EFI_OUT_OF_RESOURCES;
  ENTRY_LIST List;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Pass = 0; Pass < 2 && !EFI_ERROR(Status); ++Pass) {
    // The second pass reads the same directory again, so it has to be rewound.
    Dir->SetPosition(Dir, 0);
    for (;;) {
      UINTN Size = kReadBufferSize;
      // A size of 0 marks the end of the directory. A record too short to hold a name of one
      // character ends the pass too.
      if (Dir->Read(Dir, &Size, Buffer.Get()) != EFI_SUCCESS || Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) break;
      // Clears what an earlier, longer record left behind; the two bytes beyond the read size
      // guarantee that the name is terminated.
      MemoryZero(Buffer.Get() + Size, kReadBufferSize + sizeof(CHAR16) - Size);
      const auto *Info = reinterpret_cast<const EFI_FILE_INFO *>(Buffer.Get());
      BOOLEAN IsDirectory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
      // Pass 0 keeps directories and pass 1 files, which gives the order without sorting.
      if (IsDirectory != (Pass == 0)) continue;
      if (!IsDirectory && !PassesFilter(Info->FileName)) continue;
      PoolPtr<CHAR16> Display(IsDirectory ? AppendFormat(nullptr, u"<%s>", Info->FileName)
                                          : WideDuplicate(Info->FileName));
      // The entry keeps the full path from the root, while the shown text is just the name, in
      // angle brackets for a directory.
      if (!Display || !List.Add(Directory->Volume, AppendPathSegment(Directory->PathText, Info->FileName),
                                Display.Get(), FALSE, IsDirectory)) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
    }
  }
  if (EFI_ERROR(Status)) {
    FreeEntries(List.Items, List.Count);
    return Status;
  }
  FreeExplorerMenu();
  gEntries = List.Items;
  gEntryCount = List.Count;
  return BuildExplorerPage();
}

// The directory of the remembered path: its volume and its path text from the root. Paths that do not end
// in file-path nodes below a file system are refused.
EFI_STATUS RememberedDirectory(EFI_FILE_PROTOCOL **Root, CHAR16 **Directory) {
  if (gRemembered == nullptr) return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_PROTOCOL *Rest = gRemembered;
  EFI_HANDLE Volume = nullptr;
  VOID *Interface = nullptr;
  // On success Rest has moved past the volume's own nodes and points to the file-path part.
  if (gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Rest, &Volume) != EFI_SUCCESS ||
      gBS->HandleProtocol(Volume, &gEfiSimpleFileSystemProtocolGuid, &Interface) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  PoolPtr<CHAR16> Text(WideDuplicate(u""));
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Rest; Text && !DevicePathNodeIsEnd(Node);
       Node = DevicePathNodeNext(Node)) {
    UINTN Length = Node->Length[0] | (Node->Length[1] << 8);
    // Six bytes are the four of the node header and one character; a shorter node could hold no
    // name.
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP || Length < 6) return EFI_NOT_FOUND;
    // The copy is bounded by the node's length, so it does not depend on a terminator inside the
    // node.
    PoolPtr<CHAR16> Name(WideDuplicateN(reinterpret_cast<const CHAR16 *>(reinterpret_cast<const UINT8 *>(Node) + 4),
                                        (Length - 4) / sizeof(CHAR16)));
    if (!Name) return EFI_OUT_OF_RESOURCES;
    // Nodes "\EFI" and "BOOT" give "\EFI\BOOT". The first name is taken as it is, since joining it
    // to the empty text would put a second backslash in front.
    Text.Reset(Text[0] == 0 ? WideDuplicate(Name.Get()) : AppendPathSegment(Text.Get(), Name.Get()));
  }
  if (!Text) return EFI_OUT_OF_RESOURCES;
  // No file-path nodes at all means the volume itself, whose directory is the root.
  if (Text[0] == 0) Text.Reset(WideDuplicate(u"\\"));
  if (!Text) return EFI_OUT_OF_RESOURCES;
  auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
  // Opened last, so an error return leaves the caller no root to close.
  EFI_STATUS Status = FileSystem->OpenVolume(FileSystem, Root);
  if (EFI_ERROR(Status)) return Status;
  *Directory = Text.Release();
  return EFI_SUCCESS;
}

// Works on the remembered directory, and afterwards the new item's path takes that place, so it
// becomes the result of the session.
EFI_STATUS CreateFileOrFolder(const CHAR16 *Name, BOOLEAN IsFile) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  CHAR16 *Directory = nullptr;
  EFI_STATUS Status = RememberedDirectory(&Root, &Directory);
  if (EFI_ERROR(Status)) return Status;
  auto CloseRoot = OnScopeExit([&] { Root->Close(Root); });
  PoolPtr<CHAR16> Held(Directory);
  PoolPtr<CHAR16> Path(AppendPathSegment(Directory, Name));
  if (!Path) return EFI_OUT_OF_RESOURCES;
  EFI_FILE_PROTOCOL *Made = nullptr;
  // UEFI accepts the create mode together with read and write, not alone. The directory attribute
  // is what makes a folder.
  Status = Root->Open(Root, &Made, Path.Get(), EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                      IsFile ? 0 : EFI_FILE_DIRECTORY);
  if (EFI_ERROR(Status)) return Status;
  Made->Close(Made);
  // The item exists by now, so failing to build its path does not fail the call; the remembered
  // path then stays as it was.
  EFI_DEVICE_PATH_PROTOCOL *Rest = gRemembered;
  EFI_HANDLE Volume = nullptr;
  if (gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Rest, &Volume) == EFI_SUCCESS) {
    EFI_DEVICE_PATH_PROTOCOL *New = DevicePathForFile(Volume, Path.Get());
    if (New != nullptr) {
      PoolRelease(gRemembered);
      gRemembered = New;
    }
  }
  return EFI_SUCCESS;
}

// The typed name into a buffer of 20 characters; a longer one is refused and leaves the name empty.
EFI_STATUS TakeTypedName(CHAR16 *Buffer, EFI_STRING_ID StringId) {
  // Emptied first, so a failed fetch or a refused name cannot leave an earlier name to be created.
  Buffer[0] = 0;
  PoolPtr<CHAR16> Text(HiiFetchString(gExplorer.HiiHandle, StringId, nullptr));
  if (!Text) return EFI_SUCCESS;
  if (EFI_ERROR(WideCopyChecked(Buffer, kNameChars, Text.Get()))) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS ExplorerOnAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                            EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE *Value,
                            EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  // CHANGING and CHANGED are the two lowest action values, and later ones such as retrieve or form
  // open are declined.
  if (Action > EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (Value == nullptr) return EFI_INVALID_PARAMETER;
  if (Action == EFI_BROWSER_ACTION_CHANGING) {
    if ((QuestionId & kEntryFlag) == 0) return EFI_SUCCESS;
    EXPLORER_ENTRY *Entry = EntryOfQuestion(QuestionId);
    if (Entry == nullptr) return EFI_INVALID_PARAMETER;
    // A directory is remembered too, because CreateFileOrFolder puts new items there.
    if (!RememberChosenPath(Entry)) return EFI_OUT_OF_RESOURCES;
    if (!Entry->IsDirectory) return EFI_SUCCESS;
    // The entry is freed with the list it belongs to.
    EXPLORER_ENTRY Directory = *Entry;
    // The copied struct needs a text of its own, which is released below. Its Path still belongs
    // to the old list and must not be used after the call.
    Directory.PathText = WideDuplicate(Entry->PathText);
    if (Directory.PathText == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS Status = ListDirectory(&Directory);
    PoolRelease(Directory.PathText);
    return Status;
  }
  if (ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  switch (QuestionId) {
    case NEW_FILE_NAME:
      return TakeTypedName(gNewFileName, Value->string);
    case NEW_FOLDER_NAME:
      return TakeTypedName(gNewFolderName, Value->string);
    case NEW_FILE_CREATE:
    case NEW_FOLDER_CREATE: {
      CHAR16 *Name = QuestionId == NEW_FILE_CREATE ? gNewFileName : gNewFolderName;
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
      EFI_STATUS Status = EFI_SUCCESS;
      // With an empty name the form just closes and nothing is created.
      if (Name[0] != 0) Status = CreateFileOrFolder(Name, QuestionId == NEW_FILE_CREATE);
      // Cleared after success and failure alike, so the next visit to the form starts empty.
      Name[0] = 0;
      return Status;
    }
    case NEW_FILE_DISCARD:
    case NEW_FOLDER_DISCARD:
      (QuestionId == NEW_FILE_DISCARD ? gNewFileName : gNewFolderName)[0] = 0;
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
      return EFI_SUCCESS;
    default:
      break;
  }
  if ((QuestionId & kEntryFlag) == 0) return EFI_SUCCESS;
  EXPLORER_ENTRY *Entry = EntryOfQuestion(QuestionId);
  if (Entry == nullptr) return EFI_INVALID_PARAMETER;
  if (Entry->IsDirectory) return EFI_SUCCESS;
  if (!RememberChosenPath(Entry)) return EFI_OUT_OF_RESOURCES;
  // The handler decides: TRUE closes the session, FALSE keeps it open for another choice.
  if (gHandler == nullptr || gHandler(gRemembered)) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
  return EFI_SUCCESS;
}

}  // namespace

// Joins a path and a name in a new pool buffer, then folds "." and ".." segments in place. Returns
// null for a null argument, an overlong text or no memory.
CHAR16 *AppendPathSegment(const CHAR16 *Path, const CHAR16 *Name) {
  if (Path == nullptr || Name == nullptr) return nullptr;
  UINTN PathLength = WideLength(Path), NameLength = WideLength(Name);
  if (PathLength > SAFE_STRING_MAX || NameLength > SAFE_STRING_MAX) return nullptr;
  // Two more characters, for the separator and the terminator. Folding can just shorten the text,
  // so this size is enough.
  UINTN Chars = PathLength + NameLength + 2;
  auto *Text = static_cast<CHAR16 *>(PoolAllocZeroed(Chars * sizeof(CHAR16)));
  if (Text == nullptr) return nullptr;
  MemoryCopy(Text, Path, PathLength * sizeof(CHAR16));
  UINTN Length = PathLength;
  // The root already ends in its separator: "\" and "EFI" give "\EFI", not "\\EFI".
  if (!(PathLength == 1 && Path[0] == u'\\')) Text[Length++] = u'\\';
  MemoryCopy(Text + Length, Name, NameLength * sizeof(CHAR16));
  Length += NameLength;
  Text[Length] = 0;
  // "\.\" becomes "\", and "\segment\..\" becomes "\" (a ".." at the very end stays).
  for (BOOLEAN Changed = TRUE; Changed;) {
    Changed = FALSE;
    for (UINTN At = 0; At + 2 < Length; ++At) {
      if (Text[At] == u'\\' && Text[At + 1] == u'.' && Text[At + 2] == u'\\') {
        // Moves the tail with its terminator down over an overlapping range. "\.\b" has length 4,
        // so 3 characters move and "\b" remains.
        MemoryCopy(Text + At, Text + At + 2, (Length - At - 1) * sizeof(CHAR16));
        Length -= 2;
        Changed = TRUE;
        break;
      }
      if (Text[At] == u'\\' && Text[At + 1] == u'.' && Text[At + 2] == u'.' && At + 3 < Length &&
          Text[At + 3] == u'\\') {
        UINTN SegmentStart = At;
        while (SegmentStart > 0 && Text[SegmentStart - 1] != u'\\') --SegmentStart;
        if (SegmentStart == 0) continue;  // no segment before the "..": left as it is
        // Text[SegmentStart - 1] is the backslash before the segment; keep it and what follows the "..\".
        MemoryCopy(Text + SegmentStart, Text + At + 4, (Length - At - 3) * sizeof(CHAR16));
        // For "\a\..\b" the match is at 2 and the segment starts at 1, so the length drops by 5,
        // from 7 to 2, leaving "\b". The scan then restarts, since folding can bring new pairs
        // together.
        Length -= At + 4 - SegmentStart;
        Changed = TRUE;
        break;
      }
    }
  }
  return Text;
}

// Runs one session at a time, as its state is global. FilePath must not be null; it receives a
// path that the caller then owns, or null if nothing was remembered.
EFI_STATUS PickFileFromVolumes(FILE_CHOSEN_HANDLER Handler, EFI_DEVICE_PATH_PROTOCOL **FilePath) {
  if (FilePath == nullptr) return EFI_INVALID_PARAMETER;
  *FilePath = nullptr;
  gBase = 0;
  gHandler = Handler;
  PoolRelease(gRemembered);
  gRemembered = nullptr;
  PoolRelease(gFilter);
  gFilter = WideDuplicate(u".efi");
  LowerCaseInPlace(gFilter);
  gNewFileName[0] = gNewFolderName[0] = 0;
  // Failures do not return early, because the filter and the list still have to be released below.
  EFI_STATUS Status = gFilter != nullptr ? ListVolumes() : EFI_OUT_OF_RESOURCES;
  if (!EFI_ERROR(Status)) Status = BuildExplorerPage();
  auto *Browser = static_cast<EFI_FORM_BROWSER2_PROTOCOL *>(LocateProtocolOrNull(&gEfiFormBrowser2ProtocolGuid));
  if (!EFI_ERROR(Status) && Browser != nullptr) {
    EFI_HII_HANDLE Handle = gExplorer.HiiHandle;
    EFI_GUID FormSet = ExplorerFormSetId;
    // Returns when the user leaves the form; the callbacks that set gRemembered run inside this
    // call.
    Browser->SendForm(Browser, &Handle, 1, &FormSet, 0, nullptr, nullptr);
  }
  *FilePath = gRemembered;
  // The caller owns the path now. Keeping it here would make the next session release it a second
  // time.
  gRemembered = nullptr;
  PoolRelease(gFilter);
  gFilter = nullptr;
  FreeExplorerMenu();
  gHandler = nullptr;
  return Status;
}

EFI_STATUS PublishFileExplorer() {
  return PublishMenuFormSet(&gExplorer, &ExplorerPathId, FileExplorerForms, FileExplorerStrings);
}

VOID WithdrawFileExplorer() { WithdrawMenuFormSet(&gExplorer); }
