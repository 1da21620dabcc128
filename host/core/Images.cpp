// Loading, starting, exiting and unloading images. A host image is an ELF shared object; every load is
// its own private copy on disk, opened with dlopen, so that each load has its own globals.
#include "Core.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace host::core {
namespace {

#if defined(__x86_64__)
// MapImage compares this with the ELF header's machine field, because the image's code runs inside
// this process. There is no fallback branch, so a port to another architecture has to add its
// value here.
constexpr UINT16 kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr UINT16 kHostMachine = EM_AARCH64;
#endif

// Decides more than the reported memory types: StartImageCore unloads an image with this value as
// soon as it ends, even when it succeeded.
constexpr UINT16 kSubsystemApplication = 10;
constexpr UINT16 kSubsystemRuntimeDriver = 12;

// Leaked allocations of unloaded images belong to nobody that can load again.
char gUnloadedOwnerTag;
// The address of a private static object can't equal the handle of a live image, so it works as an
// owner tag that matches none of them.
EFI_HANDLE const kUnloadedOwner = &gUnloadedOwnerTag;

// Temporary image files still on disk, removed at process exit if Shutdown never ran.
std::vector<std::string> &TempFiles() {
  static std::vector<std::string> Files;
  return Files;
}

// An empty path is ignored, so CloseLibrary can be called for an image that never had a file, such
// as the firmware image. The list entry is erased by value, and the search stops at the first
// match because each generated name is listed once.
void RemoveTempFile(const std::string &Path) {
  if (Path.empty()) return;
  unlink(Path.c_str());
  auto &Files = TempFiles();
  for (auto It = Files.begin(); It != Files.end(); ++It) {
    if (*It == Path) {
      Files.erase(It);
      break;
    }
  }
}

void RemoveTempFilesAtExit() {
  for (const std::string &Path : TempFiles()) unlink(Path.c_str());
}

// Low and High stay 0 when no loaded object matches Path. The image then reports a size of 0,
// which BuildMap in Memory.cpp skips.
struct RangeQuery {
  const char *Path;
  uintptr_t Low = 0, High = 0;
};

// Callback for dl_iterate_phdr: returning 0 moves on to the next loaded object, returning 1 ends
// the walk. Objects are matched by name, so Path has to be the same string that was given to
// dlopen.
int FindRange(dl_phdr_info *Info, size_t, void *Data) {
  auto *Query = static_cast<RangeQuery *>(Data);
  if (Info->dlpi_name == nullptr || std::strcmp(Info->dlpi_name, Query->Path) != 0) return 0;
  // Starting from the extremes lets the first PT_LOAD segment set both bounds. With a load address
  // of 0x7000, segments at 0x0 (size 0x800) and 0x1000 (size 0x500) give Low 0x7000 and High
  // 0x8500, one past the last byte.
  uintptr_t Low = UINTPTR_MAX, High = 0;
  for (int Index = 0; Index < Info->dlpi_phnum; ++Index) {
    const ElfW(Phdr) &Segment = Info->dlpi_phdr[Index];
    if (Segment.p_type != PT_LOAD) continue;
    uintptr_t Start = Info->dlpi_addr + Segment.p_vaddr;
    Low = std::min(Low, Start);
    // p_memsz, unlike the size in the file, includes zero-initialised data, so addresses of such
    // globals also fall inside the range.
    High = std::max(High, Start + Segment.p_memsz);
  }
  Query->Low = Low;
  Query->High = High;
  return 1;
}

// The copy has no owner, so it never counts as a leak of the image it describes. Null comes back
// for a null path, a zero size or a failed allocation alike; callers keep that null and test for
// it before freeing.
EFI_DEVICE_PATH_PROTOCOL *CopyPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return nullptr;
  UINTN Size = DevicePathSize(Path);
  VOID *Copy = nullptr;
  if (Size == 0 || EFI_ERROR(PoolAllocate(nullptr, EfiBootServicesData, Size, &Copy))) return nullptr;
  std::memcpy(Copy, Path, Size);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

// Stops at Limit or at the first NUL, whichever comes first. Each unit from 0x80 up becomes one
// '?', so a surrogate pair yields two.
std::string Narrow(const CHAR16 *Text, size_t Limit) {
  std::string Out;
  for (size_t Index = 0; Index < Limit && Text[Index] != 0; ++Index) {
    Out += Text[Index] < 0x80 ? static_cast<char>(Text[Index]) : '?';
  }
  return Out;
}

// Joins the file-path nodes of a device path into one name ("\EFI\BOOT" + "X.EFI" -> "\EFI\BOOT\X.EFI").
bool FileNameOf(const EFI_DEVICE_PATH_PROTOCOL *Path, std::u16string &Name) {
  Name.clear();
  const auto *Node = Path;
  // Bounds the walk at 1024 nodes, so a path without an end node can't keep it going indefinitely.
  // A path that starts with its end node leaves Name empty and makes the result false.
  for (UINTN Guard = 0; Guard < 1024 && !IsEndNode(Node); ++Guard) {
    UINT16 Length = NodeLength(Node);
    // A length below the 4-byte header would make the unsigned subtraction below wrap around, and
    // a length of 0 would never advance to the next node.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    // One node of another kind rejects the whole path, so a remainder that still contains device
    // nodes is not taken for a file name.
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP) return false;
    const auto *Text = reinterpret_cast<const CHAR16 *>(reinterpret_cast<const UINT8 *>(Node) + 4);
    std::u16string Part;
    // The text fills the node after its 4-byte header: a Length of 16 leaves room for 6 units,
    // which is "X.EFI" with its terminator. The bound also covers text that has no terminator.
    for (UINTN Index = 0; Index < (Length - 4u) / 2 && Text[Index] != 0; ++Index) Part += Text[Index];
    // Adds a separator only where neither side has one: "\EFI\" followed by "X.EFI" gets none. An
    // empty part adds nothing.
    if (!Name.empty() && Name.back() != u'\\' && !Part.empty() && Part.front() != u'\\') Name += u'\\';
    Name += Part;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + Length);
  }
  return !Name.empty();
}

// Reads the file a device path names from the simple file system that carries the path's device part.
EFI_STATUS ReadFromFileSystem(EFI_DEVICE_PATH_PROTOCOL *DevicePath, std::vector<UINT8> &Bytes, EFI_HANDLE &Device,
                              EFI_DEVICE_PATH_PROTOCOL *&FilePath) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
  EFI_HANDLE FileSystemHandle = nullptr;
  // Remaining starts as the full path and is moved on to the part after the matched device, which
  // is what names the file.
  EFI_STATUS Status = LocateDevicePathCore(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &FileSystemHandle);
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
  std::u16string Name;
  if (!FileNameOf(Remaining, Name)) return EFI_NOT_FOUND;
  VOID *Pointer = nullptr;
  Status = Open(FileSystemHandle, &gEfiSimpleFileSystemProtocolGuid, &Pointer, FirmwareHandle(), nullptr,
                EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
  auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Pointer);
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) return EFI_DEVICE_ERROR;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, Name.c_str(), EFI_FILE_MODE_READ, 0);
  // The volume root is needed only to open the file, so it is closed before the result is checked
  // and no return path below has to do it.
  Root->Close(Root);
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
  // The record ends in a file name of variable length. The extra 512 bytes usually hold it; if
  // not, the call reports the size it needs and is repeated once.
  std::vector<UINT8> Info(SIZE_OF_EFI_FILE_INFO + 512);
  UINTN InfoSize = Info.size();
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.data());
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Info.resize(InfoSize);
    Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info.data());
  }
  if (EFI_ERROR(Status)) {
    File->Close(File);
    return EFI_DEVICE_ERROR;
  }
  EFI_FILE_INFO FileInfo;
  // Copies just the fixed part into a properly aligned structure, as the byte vector promises no
  // alignment for it.
  std::memcpy(&FileInfo, Info.data(), SIZE_OF_EFI_FILE_INFO);
  if (FileInfo.Attribute & EFI_FILE_DIRECTORY) {
    File->Close(File);
    return EFI_NOT_FOUND;
  }
  // Each EFI_NOT_FOUND return lies above this line, so when LoadImageCore falls back to the
  // load-file protocols, Bytes is still empty.
  Bytes.resize(FileInfo.FileSize);
  UINTN Size = Bytes.size();
  // An empty file skips the read and leaves Size at 0, so it passes the check below and is turned
  // down later by MapImage.
  Status = Bytes.empty() ? EFI_SUCCESS : File->Read(File, &Size, Bytes.data());
  File->Close(File);
  // A short read counts as a device error, so a truncated image never reaches MapImage.
  if (EFI_ERROR(Status) || Size != Bytes.size()) return EFI_DEVICE_ERROR;
  // The outputs are set only on success. FilePath points into the caller's DevicePath, so it lives
  // no longer than that does.
  Device = FileSystemHandle;
  FilePath = Remaining;
  return EFI_SUCCESS;
}

// Asks a load-file protocol for the file: version 2 for plain loads, the original for boot selections.
EFI_STATUS ReadFromLoadFile(BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL *DevicePath, std::vector<UINT8> &Bytes,
                            EFI_HANDLE &Device, EFI_DEVICE_PATH_PROTOCOL *&FilePath) {
  const EFI_GUID *Guid = BootPolicy ? &gEfiLoadFileProtocolGuid : &gEfiLoadFile2ProtocolGuid;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
  EFI_HANDLE Found = nullptr;
  if (EFI_ERROR(LocateDevicePathCore(Guid, &Remaining, &Found))) return EFI_NOT_FOUND;
  VOID *Pointer = nullptr;
  if (EFI_ERROR(Open(Found, Guid, &Pointer, FirmwareHandle(), nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_NOT_FOUND;
  }
  auto *Loader = static_cast<EFI_LOAD_FILE_PROTOCOL *>(Pointer);
  UINTN Size = 0;
  // The first call passes no buffer in order to learn the size. EFI_BUFFER_TOO_SMALL is the
  // expected answer; any other error is returned to the caller as it is.
  EFI_STATUS Status = Loader->LoadFile(Loader, Remaining, BootPolicy, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Bytes.resize(Size);
    Status = Loader->LoadFile(Loader, Remaining, BootPolicy, &Size, Bytes.data());
    // The second call may deliver less than it announced, so the vector is cut to the real size.
    // The minimum keeps a larger reported size from padding it with zeros.
    Bytes.resize(std::min<UINTN>(Size, Bytes.size()));
  }
  if (EFI_ERROR(Status)) return Status;
  Device = Found;
  FilePath = Remaining;
  return EFI_SUCCESS;
}

// Maps the image bytes: checks the format, writes a private copy and opens it.
EFI_STATUS MapImage(const std::vector<UINT8> &Bytes, Image &Img) {
  if (Bytes.size() >= 2 && Bytes[0] == 'M' && Bytes[1] == 'Z') return EFI_LOAD_ERROR;  // PE/COFF: not for this host
  // The size test comes first so that the magic comparison and the header copy stay inside the
  // buffer. Empty input ends here as unsupported.
  if (Bytes.size() < sizeof(ElfW(Ehdr)) || std::memcmp(Bytes.data(), ELFMAG, SELFMAG) != 0) return EFI_UNSUPPORTED;
  ElfW(Ehdr) Header;
  std::memcpy(&Header, Bytes.data(), sizeof Header);
  if (Header.e_ident[EI_CLASS] != ELFCLASS64 || Header.e_machine != kHostMachine) return EFI_UNSUPPORTED;
  // Only shared objects can be opened with dlopen; relocatable files and fixed-address executables
  // are refused before anything is written to disk.
  if (Header.e_type != ET_DYN) return EFI_LOAD_ERROR;

  static bool CleanupRegistered = false;
  if (!CleanupRegistered) {
    std::atexit(RemoveTempFilesAtExit);
    CleanupRegistered = true;
  }
  const char *Dir = std::getenv("TMPDIR");
  std::string Path = std::string(Dir != nullptr && *Dir != 0 ? Dir : "/tmp") + "/hostfw-image-XXXXXX.so";
  // The 3 is the length of the ".so" suffix after the X's. mkstemps rewrites the X's in place, so
  // from here on Path holds the real, unique name.
  int Fd = mkstemps(Path.data(), 3);
  if (Fd < 0) return EFI_OUT_OF_RESOURCES;
  TempFiles().push_back(Path);
  size_t Written = 0;
  while (Written < Bytes.size()) {
    // write may accept fewer bytes than asked, so the loop continues from where it stopped. An
    // error or a zero count ends it, and the length check below turns that into a failure.
    ssize_t Count = write(Fd, Bytes.data() + Written, Bytes.size() - Written);
    if (Count <= 0) break;
    Written += static_cast<size_t>(Count);
  }
  close(Fd);
  if (Written != Bytes.size()) {
    RemoveTempFile(Path);
    return EFI_OUT_OF_RESOURCES;
  }
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a run. RTLD_LOCAL
  // keeps one image's symbols from satisfying another's, which matters since each of them exports
  // EfiEntry.
  void *Library = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Library == nullptr) {
    std::fprintf(stderr, "host firmware: cannot load image: %s\n", dlerror());
    RemoveTempFile(Path);
    return EFI_LOAD_ERROR;
  }
  auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(Library, "EfiEntry"));
  if (Entry == nullptr) {
    dlclose(Library);
    RemoveTempFile(Path);
    return EFI_LOAD_ERROR;
  }
  // This symbol is optional. An image without it is treated as an application and is therefore
  // unloaded when it ends.
  const auto *Subsystem = static_cast<const UINT16 *>(dlsym(Library, "EfiImageSubsystem"));
  RangeQuery Query{Path.c_str()};
  dl_iterate_phdr(FindRange, &Query);
  // Img is filled in only after the last failure return, so on error the caller just deletes it
  // and has no library or file to release.
  Img.Library = Library;
  Img.TempPath = Path;
  Img.Entry = Entry;
  Img.Subsystem = Subsystem != nullptr ? *Subsystem : kSubsystemApplication;
  Img.Low = Query.Low;
  Img.High = Query.High;
  return EFI_SUCCESS;
}

// The library may be null. The firmware image takes this route in UnloadAllImages with neither a
// library nor a file.
void CloseLibrary(void *Library, const std::string &Path) {
  if (Library != nullptr) dlclose(Library);
  RemoveTempFile(Path);
}

EFI_STATUS LoadImageCore(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                         VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle, std::string Name) {
  // The parent must be a registered image. The firmware's own handle qualifies because
  // CreateFirmwareImage enters it in the same table.
  if (ImageHandle == nullptr || AsImage(ParentImageHandle) == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<UINT8> Bytes;
  EFI_HANDLE Device = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *FilePath = nullptr;
  if (SourceBuffer != nullptr) {
    const auto *Source = static_cast<const UINT8 *>(SourceBuffer);
    Bytes.assign(Source, Source + SourceSize);
    if (DevicePath != nullptr) {
      EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
      EFI_HANDLE Found = nullptr;
      // When a handle matches, FilePath is the rest of the path after it. Otherwise the whole path
      // is kept as the file path and Device stays null.
      if (LocateDevicePathCore(&gEfiDevicePathProtocolGuid, &Remaining, &Found) == EFI_SUCCESS) {
        Device = Found;
        FilePath = Remaining;
      } else {
        FilePath = DevicePath;
      }
    }
  } else {
    if (DevicePath == nullptr) return EFI_NOT_FOUND;
    EFI_STATUS Status = ReadFromFileSystem(DevicePath, Bytes, Device, FilePath);
    // Only EFI_NOT_FOUND leads to the second source. A device error is returned at once, so a
    // failed read isn't hidden by another protocol.
    if (Status == EFI_NOT_FOUND) Status = ReadFromLoadFile(BootPolicy, DevicePath, Bytes, Device, FilePath);
    if (EFI_ERROR(Status)) return Status;
  }

  // This function owns Img until it enters P().Images below. After that, UnloadCore or
  // UnloadAllImages deletes it.
  auto *Img = new Image;
  EFI_STATUS Status = MapImage(Bytes, *Img);
  if (EFI_ERROR(Status)) {
    delete Img;
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL &Info = Img->Info;
  Info.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Info.ParentHandle = ParentImageHandle;
  Info.SystemTable = &P().SystemTable;
  Info.DeviceHandle = Device;
  // A copy is required because FilePath points into the caller's buffer; LoadImageFile, for one,
  // passes a local vector that is gone after it returns.
  Info.FilePath = CopyPath(FilePath);
  Info.ImageBase = reinterpret_cast<VOID *>(Img->Low);
  Info.ImageSize = Img->High - Img->Low;
  if (Img->Subsystem == kSubsystemApplication) {
    Info.ImageCodeType = EfiLoaderCode;
    Info.ImageDataType = EfiLoaderData;
  } else if (Img->Subsystem == kSubsystemRuntimeDriver) {
    Info.ImageCodeType = EfiRuntimeServicesCode;
    Info.ImageDataType = EfiRuntimeServicesData;
  } else {
    Info.ImageCodeType = EfiBootServicesCode;
    Info.ImageDataType = EfiBootServicesData;
  }
  Img->LoadedDevicePath = CopyPath(DevicePath);
  // With no name given, the last component of the file path is used: "\EFI\BOOT\X.EFI" becomes
  // "X.EFI". Without a usable path, the load address stands in.
  if (Name.empty()) {
    std::u16string FileName;
    if (FilePath != nullptr && FileNameOf(FilePath, FileName)) {
      Name = Narrow(FileName.c_str(), FileName.size());
      size_t Slash = Name.find_last_of('\\');
      if (Slash != std::string::npos) Name = Name.substr(Slash + 1);
    } else {
      char Text[40];
      std::snprintf(Text, sizeof Text, "image@0x%llx", static_cast<unsigned long long>(Img->Low));
      Name = Text;
    }
  }
  Img->Name = Name;

  EFI_HANDLE Handle = nullptr;
  // A null Handle asks for a new one. The second interface then goes on that same handle.
  Status = InstallInterface(&Handle, &gEfiLoadedImageProtocolGuid, &Img->Info, true);
  if (!EFI_ERROR(Status)) {
    Status = InstallInterface(&Handle, &gEfiLoadedImageDevicePathProtocolGuid, Img->LoadedDevicePath, true);
  }
  if (EFI_ERROR(Status)) {
    if (Handle != nullptr) {
      core::Handle *Record = AsHandle(Handle);
      while (Record != nullptr && !Record->Interfaces.empty()) {
        ForceRemoveInterface(Record, Record->Interfaces.back());
        // The handle is looked up again after each removal, since it may cease to exist along with
        // its last interface and Record would then dangle.
        Record = AsHandle(Handle);
      }
    }
    // Freed only after the interfaces are gone, because they expose these pointers to other code.
    if (Info.FilePath) PoolFree(Info.FilePath);
    if (Img->LoadedDevicePath) PoolFree(Img->LoadedDevicePath);
    CloseLibrary(Img->Library, Img->TempPath);
    delete Img;
    return Status;
  }
  Img->Handle = Handle;
  // The table entry must exist before RefreshCodeRanges, which rebuilds the ranges from it.
  // Without the new range, OwnerOf could not attribute the image's calls and allocations to it.
  P().Images[Handle] = Img;
  RefreshCodeRanges();
  *ImageHandle = Handle;
  return EFI_SUCCESS;
}

// Removes an image from the platform, reporting what it left behind.
void UnloadCore(Image *Img) {
  Platform &S = P();
  // Kept in a local because the steps below still need it as a key and an owner value. The
  // caller's Img pointer is invalid after this function.
  EFI_HANDLE Handle = Img->Handle;
  CloseOpensByAgent(Handle);
  for (const EFI_GUID *Guid : {&gEfiLoadedImageDevicePathProtocolGuid, &gEfiLoadedImageProtocolGuid}) {
    // Looked up on each pass because removing the first interface may take the handle with it.
    core::Handle *Record = AsHandle(Handle);
    if (Record == nullptr) break;
    Interface *I = FindInterface(Record, *Guid);
    if (I != nullptr) ForceRemoveInterface(Record, I);
  }
  if (Img->Info.FilePath != nullptr) PoolFree(Img->Info.FilePath);
  if (Img->LoadedDevicePath != nullptr) PoolFree(Img->LoadedDevicePath);
  if (Img->OwnedLoadOptions != nullptr) PoolFree(Img->OwnedLoadOptions);

  UINTN Count = 0, Bytes = 0;
  // Counts allocations still charged to this handle. The path and load-option copies don't affect
  // it, since they were allocated without an owner.
  CountOwned(Handle, Count, Bytes);
  UINTN OpenEvents = EventsNotifyingInto(Img->Low, Img->High, false);
  UINTN Interfaces = InterfacesInstalledBy(Handle, kUnloadedOwner);
  if (Count != 0 || OpenEvents != 0 || Interfaces != 0) {
    LeakReport Report;
    Report.Image = Handle;
    Report.Name = Img->Name;
    Report.Allocations = Count;
    Report.Bytes = Bytes;
    Report.OpenEvents = OpenEvents;
    Report.Interfaces = Interfaces;
    char Text[320];
    std::snprintf(Text, sizeof Text,
                  "image %s unloaded with %llu allocation(s) (%llu bytes), %llu event(s) and %llu protocol "
                  "interface(s) left",
                  Img->Name.c_str(), static_cast<unsigned long long>(Count), static_cast<unsigned long long>(Bytes),
                  static_cast<unsigned long long>(OpenEvents), static_cast<unsigned long long>(Interfaces));
    Report.Text = Text;
    if (S.Config.ReportLeaks) {
      FlushOutput();
      std::fprintf(stderr, "host firmware: %s\n", Text);
    }
    S.Leaks.push_back(Report);
    // Handle values can be reused, so leaked blocks move to the tag. Otherwise a later image with
    // the same handle would be charged for them.
    S.Allocations.ForEach([&](uintptr_t, Allocation &A) {
      if (A.Owner == Handle) A.Owner = kUnloadedOwner;
    });
    if (S.Config.OnLeak) S.Config.OnLeak(Report);
  }
  S.Images.erase(Handle);
  RefreshCodeRanges();
  // Code that an event or an installed interface still points at stays mapped until Shutdown.
  if (OpenEvents != 0 || AnyInterfaceIn(Img->Low, Img->High)) {
    // The library and its file go on this list together, and UnloadAllImages closes both. The
    // Image record itself is still deleted below.
    S.Zombies.push_back({Img->Library, Img->TempPath});
  } else {
    CloseLibrary(Img->Library, Img->TempPath);
  }
  delete Img;
}

EFI_STATUS StartImageCore(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData, EFI_HANDLE Caller) {
  Image *Img = AsImage(ImageHandle);
  if (Img == nullptr || Img == P().FirmwareImage || Img->Started) return EFI_INVALID_PARAMETER;
  // Never reset, so an image can be started only once. Running, in contrast, is cleared when
  // control comes back.
  Img->Started = true;
  Img->Running = true;
  Img->StartCaller = Caller;
  // The TPL, tick depth and caller are kept in the image rather than in locals, so that they can
  // be read after a longjmp and by ExitCore.
  Img->StartTpl = P().Tpl;
  Img->StartTickDepth = P().TickDepth;
  Img->ExitData = nullptr;
  Img->ExitDataSize = 0;
  P().StartStack.push_back(Img);
  // Exit comes back here with longjmp; only Img (never changed after this point) is read afterwards.
  if (setjmp(Img->ExitJump) == 0) {
    Img->ExitStatus = Img->Entry(ImageHandle, &P().SystemTable);
  }
  auto &Stack = P().StartStack;
  // Pops up to and including Img, so entries above it are also marked as no longer running.
  while (!Stack.empty()) {
    Image *Top = Stack.back();
    Stack.pop_back();
    Top->Running = false;
    if (Top == Img) break;
  }
  // Exit may have come from a notification, inside a timer tick at a raised TPL.
  P().TickDepth = Img->StartTickDepth;
  if (P().Tpl > Img->StartTpl) RestoreTplCore(Img->StartTpl);
  // Copied out first because UnloadCore below deletes Img.
  EFI_STATUS Status = Img->ExitStatus;
  // The data goes to the caller only if both output pointers were given, and the caller must then
  // free it. Otherwise it is freed here. When there is no exit data, the outputs are left
  // untouched.
  if (Img->ExitData != nullptr) {
    if (ExitData != nullptr && ExitDataSize != nullptr) {
      *ExitData = Img->ExitData;
      *ExitDataSize = Img->ExitDataSize;
    } else {
      PoolFree(Img->ExitData);
    }
    Img->ExitData = nullptr;
  }
  // An application never stays; a driver stays only if its entry point succeeded.
  if (Img->Subsystem == kSubsystemApplication || EFI_ERROR(Status)) UnloadCore(Img);
  return Status;
}

EFI_STATUS ExitCore(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData) {
  Image *Img = AsImage(ImageHandle);
  if (Img == nullptr || Img == P().FirmwareImage) return EFI_INVALID_PARAMETER;
  // Exit on an image that was loaded but not started simply unloads it. There is no frame to jump
  // to, so this case returns normally.
  if (!Img->Started) {
    UnloadCore(Img);
    return EFI_SUCCESS;
  }
  // Only the innermost started image may exit. The jump target must still be on the call stack,
  // and jumping past another image's frame would skip its cleanup in StartImageCore.
  if (P().StartStack.empty() || P().StartStack.back() != Img) return EFI_INVALID_PARAMETER;
  Img->ExitStatus = ExitStatus;
  if (ExitData != nullptr && ExitDataSize != 0) {
    if (IsPool(ExitData)) {
      // Hands the buffer to whoever started the image. If it stayed charged to the exiting image,
      // UnloadCore would report it as a leak.
      SetOwner(ExitData, Img->StartCaller);
      Img->ExitData = ExitData;
    } else {
      VOID *Copy = nullptr;
      // Data outside the pool is copied, because the receiver is expected to free it as a pool
      // block. If the allocation fails, the exit still goes ahead, with no data and a size of 0.
      if (!EFI_ERROR(PoolAllocate(Img->StartCaller, EfiBootServicesData, ExitDataSize, &Copy))) {
        std::memcpy(Copy, ExitData, ExitDataSize);
        Img->ExitData = static_cast<CHAR16 *>(Copy);
      }
    }
    Img->ExitDataSize = Img->ExitData != nullptr ? ExitDataSize : 0;
  }
  // Does not return: control resumes at the setjmp in StartImageCore, so all results must be
  // stored in Img before this.
  std::longjmp(Img->ExitJump, 1);
}

EFI_STATUS UnloadImageCore(EFI_HANDLE ImageHandle) {
  Image *Img = AsImage(ImageHandle);
  if (Img == nullptr || Img == P().FirmwareImage) return EFI_INVALID_PARAMETER;
  // Unmapping code that is still on the stack would pull the floor from under it.
  if (Img->Running) return EFI_ACCESS_DENIED;
  if (Img->Started) {
    // A started image can be removed only if it has set an unload handler. One that was never
    // started needs none and skips this block.
    if (Img->Info.Unload == nullptr) return EFI_UNSUPPORTED;
    EFI_STATUS Status = Img->Info.Unload(ImageHandle);
    if (EFI_ERROR(Status)) return Status;
    // The handler may have unloaded the image itself, which would leave Img dangling. A handle
    // that is gone counts as success.
    Img = AsImage(ImageHandle);
    if (Img == nullptr) return EFI_SUCCESS;
  }
  UnloadCore(Img);
  return EFI_SUCCESS;
}

// ---- boot-service entry points ----

EFI_STATUS BsLoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                       VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  HOST_ENTER();
  // The empty name makes LoadImageCore derive one from the file path or the load address.
  return LoadImageCore(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle, {});
}

EFI_STATUS BsStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  HOST_ENTER();
  // The calling image is recorded as the starter and becomes the owner of any exit data.
  return StartImageCore(ImageHandle, ExitDataSize, ExitData, HOST_CALLER());
}

// Returns only when the request is refused or the image had not been started; otherwise control
// leaves through longjmp.
EFI_STATUS BsExit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData) {
  HOST_ENTER();
  return ExitCore(ImageHandle, ExitStatus, ExitDataSize, ExitData);
}

EFI_STATUS BsUnloadImage(EFI_HANDLE ImageHandle) {
  HOST_ENTER();
  return UnloadImageCore(ImageHandle);
}

}  // namespace

// Must run after each change to Images, since OwnerOf reads only this list. Images without a
// library, such as the firmware's, have no range.
void RefreshCodeRanges() {
  Platform &S = P();
  S.CodeRanges.clear();
  for (auto &[Handle, Img] : S.Images) {
    if (Img->Library != nullptr) S.CodeRanges.push_back({Img->Low, Img->High, Handle});
  }
}

EFI_HANDLE OwnerOf(const void *ReturnAddress) {
  if (gPlatform == nullptr) return nullptr;
  auto Address = reinterpret_cast<uintptr_t>(ReturnAddress);
  for (const Platform::CodeRange &Range : P().CodeRanges) {
    // High is exclusive, so an address equal to it lies outside. Addresses in no image's range
    // give null.
    if (Address >= Range.Low && Address < Range.High) return Range.Handle;
  }
  return nullptr;
}

// The handle is checked before the lookup, and handles that exist but carry no image also give
// null. The entry points above rely on this to validate their arguments.
Image *AsImage(EFI_HANDLE H) {
  if (gPlatform == nullptr || !ValidHandle(H)) return nullptr;
  auto It = P().Images.find(H);
  return It == P().Images.end() ? nullptr : It->second;
}

void CreateFirmwareImage() {
  auto *Img = new Image;
  Img->Name = "firmware";
  Img->Started = true;
  // Matches neither subsystem constant. LoadImageCore gives such images the boot-services memory
  // types, the same ones set here.
  Img->Subsystem = 11;
  Img->Info.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Img->Info.SystemTable = &P().SystemTable;
  Img->Info.ImageCodeType = EfiBootServicesCode;
  Img->Info.ImageDataType = EfiBootServicesData;
  EFI_HANDLE Handle = nullptr;
  InstallInterface(&Handle, &gEfiLoadedImageProtocolGuid, &Img->Info, true);
  Img->Handle = Handle;
  P().Images[Handle] = Img;
  RefreshCodeRanges();
  P().FirmwareImage = Img;
}

// Closes every library without calling unload handlers or reporting leaks, and includes those kept
// mapped by UnloadCore. Pointers to images or into their code are invalid afterwards.
void UnloadAllImages() {
  Platform &S = P();
  for (auto &[Handle, Img] : S.Images) {
    CloseLibrary(Img->Library, Img->TempPath);
    delete Img;
  }
  S.Images.clear();
  S.CodeRanges.clear();
  for (Zombie &Z : S.Zombies) CloseLibrary(Z.Library, Z.TempPath);
  S.Zombies.clear();
  S.StartStack.clear();
  S.FirmwareImage = nullptr;
}

// Drops the entries above Depth without unloading them: with 3 entries and a Depth of 1, the top
// two are marked not running and removed. A stack already that short is left alone.
void ResetStartStack(size_t Depth) {
  auto &Stack = P().StartStack;
  while (Stack.size() > Depth) {
    Stack.back()->Running = false;
    Stack.pop_back();
  }
}

void InstallImageServices(EFI_BOOT_SERVICES &Bs) {
  Bs.LoadImage = BsLoadImage;
  Bs.StartImage = BsStartImage;
  Bs.Exit = BsExit;
  Bs.UnloadImage = BsUnloadImage;
}

}  // namespace host::core

namespace host {
using namespace host::core;

EFI_STATUS LoadImageFile(const std::string &Path, EFI_HANDLE *ImageHandle, EFI_HANDLE Parent) {
  if (gPlatform == nullptr || ImageHandle == nullptr) return EFI_INVALID_PARAMETER;
  std::ifstream File(Path, std::ios::binary);
  if (!File) return EFI_NOT_FOUND;
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<UINT8> Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  std::string Name = Path.substr(Path.find_last_of('/') == std::string::npos ? 0 : Path.find_last_of('/') + 1);
  // FilePath: one file-path node with the file's name, then the end node.
  std::vector<UINT8> DevicePath;
  // Header, text and terminator: "X.EFI" needs 4 + 6 * 2 = 16 bytes. resize fills with zeros, so
  // the terminator needs no separate write.
  UINTN NodeSize = 4 + (Name.size() + 1) * sizeof(CHAR16);
  DevicePath.resize(NodeSize + 4);
  DevicePath[0] = MEDIA_DEVICE_PATH;
  DevicePath[1] = MEDIA_FILEPATH_DP;
  // The node length is stored low byte first; 16 becomes the bytes 16 and 0.
  DevicePath[2] = static_cast<UINT8>(NodeSize);
  DevicePath[3] = static_cast<UINT8>(NodeSize >> 8);
  for (size_t Index = 0; Index < Name.size(); ++Index) {
    // Each byte of the name becomes one 16-bit unit. The unsigned cast keeps bytes from 0x80 up
    // from being sign-extended to 0xFFxx.
    CHAR16 C = static_cast<unsigned char>(Name[Index]);
    std::memcpy(&DevicePath[4 + Index * 2], &C, 2);
  }
  UINT8 *End = &DevicePath[NodeSize];
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
  End[3] = 0;
  return LoadImageCore(FALSE, Parent != nullptr ? Parent : FirmwareHandle(),
                       reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath.data()), Bytes.data(), Bytes.size(),
                       ImageHandle, Name);
}

EFI_STATUS SetLoadOptions(EFI_HANDLE ImageHandle, const void *Data, UINT32 Size) {
  Image *Img = AsImage(ImageHandle);
  if (Img == nullptr || Img == P().FirmwareImage || (Data == nullptr && Size != 0)) return EFI_INVALID_PARAMETER;
  VOID *Copy = nullptr;
  if (Size != 0) {
    // Allocated before the old options are released, so a failure leaves the previous ones in
    // place. Having no owner, the copy isn't counted against the image.
    EFI_STATUS Status = PoolAllocate(nullptr, EfiBootServicesData, Size, &Copy);
    if (EFI_ERROR(Status)) return Status;
    std::memcpy(Copy, Data, Size);
  }
  if (Img->OwnedLoadOptions != nullptr) PoolFree(Img->OwnedLoadOptions);
  // Remembered apart from Info.LoadOptions, which the image can overwrite through its protocol.
  // UnloadCore frees this pointer, so it always releases the firmware's own copy. A Size of 0
  // clears both.
  Img->OwnedLoadOptions = Copy;
  Img->Info.LoadOptions = Copy;
  Img->Info.LoadOptionsSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS SetLoadOptions(EFI_HANDLE ImageHandle, const std::u16string &Text) {
  // The size is in bytes and includes the terminator: u"abc" gives (3 + 1) * 2 = 8.
  return SetLoadOptions(ImageHandle, Text.c_str(), static_cast<UINT32>((Text.size() + 1) * sizeof(CHAR16)));
}

bool IsImage(EFI_HANDLE Handle) { return AsImage(Handle) != nullptr; }

EFI_HANDLE ImageAt(const void *Address) { return OwnerOf(Address); }

}  // namespace host
