// libFuzzer target for what the host firmware reads from outside: the variable-store and state files,
// device-path text, HII package lists (string packages above all), and (host_disk_fuzz) disk images
// with their partition tables and FAT file systems.
//
// host_input_fuzz: byte 0 picks the road, the rest is the input. host_disk_fuzz: the input is the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/Firmware.h"
#include "host/firmware/Machine.h"
#include "host/runtime/Runtime.h"
#include "host/runtime/StoreFile.h"
#include "host/services/Services.h"
#include "host/storage/Storage.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/Hii.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

// Joins byte pairs, low byte first, up to the first zero character, drops an odd last byte and
// adds a terminator. The bytes 41 00 42 00 43 give "AB". The result is never empty, so its data
// pointer can go straight to code that expects a terminated string.
std::vector<CHAR16> Wide(const uint8_t *Data, size_t Size) {
  std::vector<CHAR16> Text;
  for (size_t At = 0; At + 1 < Size; At += 2) {
    CHAR16 Char = static_cast<CHAR16>(Data[At] | Data[At + 1] << 8);
    if (Char == 0) break;
    Text.push_back(Char);
  }
  Text.push_back(0);
  return Text;
}

// Sends the same bytes through the salvaging decoder, the plain decoders and the container check.
// The attribute is here because each build of this target calls only some of these functions, and
// the others would draw unused-function warnings.
[[maybe_unused]] void StoreFiles(const uint8_t *Data, size_t Size) {
  std::vector<UINT8> File(Data, Data + Size);
  std::vector<UINT8> Payload;
  std::string Why;
  std::vector<host::runtime::Variable> Salvaged;
  UINTN Damaged = 0;
  if (host::runtime::DecodeVariableFile(File, &Salvaged, &Damaged, &Why)) {
    // What was kept must write and read back the same.
    std::vector<host::runtime::Variable> Again;
    // An abort is what the fuzzer records as a finding. The round trip must decode, report no
    // damage and keep the number of variables; their contents are not compared.
    if (!host::runtime::DecodeVariableFile(host::runtime::EncodeVariableFile(Salvaged), &Again, &Damaged, &Why) ||
        Damaged != 0 || Again.size() != Salvaged.size())
      abort();
  }
  // The bytes as a whole file, and as a payload that passed the container check.
  for (const std::vector<UINT8> *Bytes : {&File, &Payload}) {
    std::vector<host::runtime::Variable> Variables;
    host::runtime::DecodeVariables(*Bytes, &Variables, &Why);
    host::runtime::PersistentState State;
    host::runtime::DecodeState(*Bytes, &State, &Why);
    // The first pass fills Payload after decoding the raw file, and the second pass then decodes
    // what is in it. The list holds pointers, not copies, so the second pass sees the filled
    // vector. Reversing the order would decode an empty payload.
    if (Bytes == &File) {
      host::runtime::DecodeContainer(host::runtime::kVariableFileMagic, File, &Payload, &Why);
      std::vector<UINT8> Other;
      // The same bytes are checked against the state file's magic as well; this payload is not
      // used further.
      host::runtime::DecodeContainer(host::runtime::kStateFileMagic, File, &Other, &Why);
    }
  }
}

[[maybe_unused]] void DevicePathText(const uint8_t *Data, size_t Size) {
  std::vector<CHAR16> Text = Wide(Data, Size);
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *From = host::services::DevicePathFromText();
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *To = host::services::DevicePathToText();
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Utilities = host::services::DevicePathUtilities();
  EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
  // The same text is parsed once as a whole path and once as a single node, since the two have
  // separate entry points.
  for (bool Node : {false, true}) {
    EFI_DEVICE_PATH_PROTOCOL *Path =
        Node ? From->ConvertTextToDeviceNode(Text.data()) : From->ConvertTextToDevicePath(Text.data());
    if (Path == nullptr) continue;
    // What the text made must walk and print again, in both forms. A node has no end node after it.
    for (BOOLEAN DisplayOnly : {FALSE, TRUE}) {
      for (BOOLEAN Shortcuts : {FALSE, TRUE}) {
        CHAR16 *Back = Node ? To->ConvertDeviceNodeToText(Path, DisplayOnly, Shortcuts)
                            : To->ConvertDevicePathToText(Path, DisplayOnly, Shortcuts);
        if (Back != nullptr) Bs->FreePool(Back);
      }
    }
    // Measuring and duplicating walk up to an end node. A lone node has none, so they would read
    // beyond its buffer.
    if (!Node) {
      Utilities->GetDevicePathSize(Path);
      EFI_DEVICE_PATH_PROTOCOL *Copy = Utilities->DuplicateDevicePath(Path);
      if (Copy != nullptr) Bs->FreePool(Copy);
    }
    // One boot serves all the inputs in this build, so a buffer kept here would add up over the
    // run.
    Bs->FreePool(Path);
  }
}

[[maybe_unused]] void PackageList(const uint8_t *Data, size_t Size) {
  std::vector<UINT8> List(sizeof(EFI_HII_PACKAGE_LIST_HEADER) + Size);
  // The list header is built here with a length that always matches the buffer, so the input is
  // spent on the packages and not on guessing a length. With 10 input bytes the length is 20 + 10
  // = 30.
  EFI_HII_PACKAGE_LIST_HEADER Header = {{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, UINT32(List.size())};
  std::memcpy(List.data(), &Header, sizeof Header);
  if (Size) std::memcpy(List.data() + sizeof Header, Data, Size);
  EFI_HII_DATABASE_PROTOCOL *Database = host::services::HiiDatabase();
  EFI_HII_STRING_PROTOCOL *Strings = host::services::HiiString();
  EFI_HII_HANDLE Handle = nullptr;
  if (Database->NewPackageList(Database, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr,
                               &Handle) != EFI_SUCCESS)
    return;
  char Languages[256];
  UINTN LanguagesSize = sizeof Languages;
  Strings->GetLanguages(Strings, Handle, reinterpret_cast<CHAR8 *>(Languages), &LanguagesSize);
  for (const char *Language : {"en-US", "fr-FR", "en"}) {
    // Tries ids 1 to 39 in three languages, 117 lookups in all. Id 0 is left out because it names
    // no string. Statuses are ignored, since a missing string or language is a normal answer here.
    for (EFI_STRING_ID Id = 1; Id < 40; Id++) {
      CHAR16 Text[512];
      // The size is in bytes, 1024 for 512 characters, and must be set again for each call because
      // GetString writes to it.
      UINTN TextSize = sizeof Text;
      Strings->GetString(Strings, reinterpret_cast<const CHAR8 *>(Language), Handle, Id, Text, &TextSize, nullptr);
    }
  }
  EFI_STRING_ID NewId = 0;
  // Edits the list after it was parsed, so the export below has to write out packages that mix
  // input with changes. The edits may be refused, for example when the list has no string 1.
  Strings->NewString(Strings, Handle, &NewId, reinterpret_cast<const CHAR8 *>("en-US"), nullptr, u"added", nullptr);
  Strings->SetString(Strings, Handle, 1, reinterpret_cast<const CHAR8 *>("en-US"), u"changed", nullptr);
  UINTN ExportSize = 0;
  // The first call has no room and only asks for the size; the second fills a buffer of exactly
  // that size.
  if (Database->ExportPackageLists(Database, Handle, &ExportSize, nullptr) == EFI_BUFFER_TOO_SMALL) {
    std::vector<UINT8> Export(ExportSize);
    Database->ExportPackageLists(Database, Handle, &ExportSize,
                                 reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Export.data()));
  }
  // The database outlives this input. A list left in it would make later results depend on earlier
  // inputs.
  Database->RemovePackageList(Database, Handle);
}

// Walks a directory tree: every entry's information, and up to 4 KiB of every file.
void Walk(EFI_FILE_PROTOCOL *Dir, int Depth) {
  // A damaged image can make a directory contain itself, so depth and entry count are both
  // bounded. The root is depth 0, which allows seven levels, with at most 200 reads in each
  // directory.
  if (Depth > 6) return;
  // EFI_FILE_INFO has 64-bit fields, so the byte buffer is aligned for them.
  alignas(8) UINT8 Entry[1024];
  for (int Count = 0; Count < 200; Count++) {
    UINTN Size = sizeof Entry;
    // A directory read that succeeds with size zero marks the end of the entries.
    if (Dir->Read(Dir, &Size, Entry) != EFI_SUCCESS || Size == 0) break;
    auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Entry);
    // The lengths include the terminator, two characters for "." and three for "..", so a name
    // such as ".x" is still visited. Following these entries would lead back to the same directory
    // or its parent.
    if (!std::memcmp(Info->FileName, u".", 4) || !std::memcmp(Info->FileName, u"..", 6)) continue;
    EFI_FILE_PROTOCOL *Child = nullptr;
    if (Dir->Open(Dir, &Child, Info->FileName, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) continue;
    if (Info->Attribute & EFI_FILE_DIRECTORY) {
      Walk(Child, Depth + 1);
    } else {
      UINT8 Buffer[4096];
      UINTN Read = sizeof Buffer;
      Child->Read(Child, &Read, Buffer);
    }
    Child->Close(Child);
  }
}

std::string gImagePath;

[[maybe_unused]] void DiskImage(const uint8_t *Data, size_t Size) {
  // Opening with "wb" cuts the file to nothing first, so a shorter image keeps no tail of the
  // previous one. It is closed before the disk is added, so the buffered bytes have reached the
  // file.
  FILE *File = std::fopen(gImagePath.c_str(), "wb");
  if (File == nullptr) return;
  if (Size) std::fwrite(Data, 1, Size, File);
  std::fclose(File);
  // Only what the disk readers use (time for the write, collation for names): a whole machine's consoles
  // and forms would cost more than the image.
  host::PlatformConfig Platform;
  Platform.OnLeak = [](const host::LeakReport &) {};
  host::Boot(Platform);
  // The steps run left to right and stop at the first failure: runtime, services, then the disk.
  // Once Boot has run, both ways out go through Shutdown, so the next input starts with a new
  // platform.
  if (host::runtime::Install({}) != EFI_SUCCESS || host::services::InstallAll() != EFI_SUCCESS ||
      host::AddDiskImage(gImagePath) == nullptr) {
    host::Shutdown();
    return;
  }
  EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (Bs->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles) == EFI_SUCCESS) {
    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Sfs = nullptr;
      EFI_FILE_PROTOCOL *Root = nullptr;
      if (Bs->HandleProtocol(Handles[Index], &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Sfs) != EFI_SUCCESS ||
          Sfs->OpenVolume(Sfs, &Root) != EFI_SUCCESS)
        continue;
      Walk(Root, 0);
      // A write goes through the allocation table and the directory too.
      EFI_FILE_PROTOCOL *New = nullptr;
      if (Root->Open(Root, &New, u"FUZZ.TXT", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0) ==
          EFI_SUCCESS) {
        // 600 bytes is more than one 512-byte sector, so the write does not end within the first.
        char Text[600];
        std::memset(Text, 'f', sizeof Text);
        UINTN Bytes = sizeof Text;
        New->Write(New, &Bytes, Text);
        // Delete also closes the handle, so no Close follows.
        New->Delete(New);
      }
      alignas(8) UINT8 Info[512];
      UINTN InfoSize = sizeof Info;
      Root->GetInfo(Root, &gEfiFileSystemInfoGuid, &InfoSize, Info);
      Root->Close(Root);
    }
    Bs->FreePool(Handles);
  }
  host::Shutdown();
}

}  // namespace

#ifdef HOST_DISK_FUZZ
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // mkdtemp replaces the X characters in place, so this must be a writable array. The unique
  // directory keeps fuzzers running side by side from overwriting each other's image.
  char Template[] = "/tmp/host-disk-fuzz-XXXXXX";
  if (mkdtemp(Template) == nullptr) abort();
  gImagePath = std::string(Template) + "/disk.img";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  DiskImage(Data, Size);
  return 0;
}
#else
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  host::MachineConfig Config;
  // The machine is booted once for the whole process, unlike the disk build, which boots for each
  // input.
  if (host::BootMachine(Config) != EFI_SUCCESS) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  // The remainder covers all byte values: 0x41 is 65, and 65 % 3 = 2 picks the package list. The
  // empty input was turned away above because it has no first byte to read.
  switch (Data[0] % 3) {
    case 0:
      StoreFiles(Data + 1, Size - 1);
      break;
    case 1:
      DevicePathText(Data + 1, Size - 1);
      break;
    case 2:
      PackageList(Data + 1, Size - 1);
      break;
  }
  return 0;
}
#endif
