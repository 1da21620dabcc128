// Shared fixture of the storage tests: a booted platform and a scratch host directory.
#pragma once
#include "host/Firmware.h"
#include "host/storage/Storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace storage_test {

namespace fs = std::filesystem;

// Goes straight to the host file system, past the firmware's protocols, so a test can compare the
// bytes on disk. A path that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadHostFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

// An existing file is truncated. The temporary stream is closed at the end of its statement, so
// the bytes are with the host before the function returns.
inline void WriteHostFile(const fs::path &Path, const std::string &Data) {
  fs::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Data;
}

class StorageTest : public ::testing::Test {
 protected:
  // Boot has to come first: the system table is read right after it. A failed ASSERT leaves SetUp
  // with Dir still empty.
  void SetUp() override {
    host::Boot();
    Bs = host::SystemTable()->BootServices;
    // mkdtemp overwrites the six X in place, so this must be a writable array and not a pointer to
    // a literal.
    char Template[] = "/tmp/storage-test-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
  }
  void TearDown() override {
    // Handles are closed while the platform is still up. One that a test closed or deleted itself
    // must have left the list through Forget, or it would be closed twice here.
    for (EFI_FILE_PROTOCOL *F : Opened) F->Close(F);
    host::Shutdown();
    // The error_code overloads report failures without throwing out of the tear-down.
    std::error_code Ignored;
    // Read-only files and directories must not stop the clean-up.
    for (auto &Entry : fs::recursive_directory_iterator(Dir, Ignored))
      fs::permissions(Entry.path(), fs::perms::owner_all, fs::perm_options::add, Ignored);
    fs::remove_all(Dir, Ignored);
  }

  // Publishes Dir and opens its root (closed at tear-down).
  EFI_FILE_PROTOCOL *MountRoot(const host::HostVolumeOptions &Options = {}) {
    // EXPECT is used because the ASSERT macros need a function returning void; the null case
    // therefore returns by hand.
    Volume = host::AddHostVolume(Dir.string(), Options);
    EXPECT_NE(Volume, nullptr);
    if (!Volume) return nullptr;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Sfs = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Volume, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Sfs), EFI_SUCCESS);
    EFI_FILE_PROTOCOL *Root = nullptr;
    EXPECT_EQ(Sfs->OpenVolume(Sfs, &Root), EFI_SUCCESS);
    Opened.push_back(Root);
    return Root;
  }

  // Opens Name below From; the handle is closed at tear-down unless the test closes or deletes it first
  // (then it calls Forget).
  EFI_STATUS Open(EFI_FILE_PROTOCOL *From, const std::u16string &Name, UINT64 Mode, EFI_FILE_PROTOCOL **Out,
                  UINT64 Attributes = 0) {
    *Out = nullptr;
    // Out is cleared beforehand so that a handle from an earlier call is not mistaken for this
    // one. A failed open adds nothing to Opened.
    EFI_STATUS Status = From->Open(From, Out, Name.c_str(), Mode, Attributes);
    if (Status == EFI_SUCCESS) Opened.push_back(*Out);
    return Status;
  }
  // Drops the pointer without closing it; a handle that is not listed changes nothing.
  void Forget(EFI_FILE_PROTOCOL *F) { std::erase(Opened, F); }

  static std::vector<UINT8> GetInfo(EFI_FILE_PROTOCOL *F, const EFI_GUID &Type, EFI_STATUS *Status = nullptr) {
    UINTN Size = 0;
    // A size of 0 and no buffer asks for the needed size, which comes back with
    // EFI_BUFFER_TOO_SMALL. Another status skips the second call and is reported as it is.
    EFI_STATUS S = F->GetInfo(F, &Type, &Size, nullptr);
    std::vector<UINT8> Buffer(Size);
    if (S == EFI_BUFFER_TOO_SMALL) S = F->GetInfo(F, &Type, &Size, Buffer.data());
    if (Status) *Status = S;
    // Callers can test for failure with empty(), since a failed query returns no bytes.
    Buffer.resize(S == EFI_SUCCESS ? Size : 0);
    return Buffer;
  }
  static std::vector<UINT8> FileInfo(EFI_FILE_PROTOCOL *F) { return GetInfo(F, gEfiFileInfoGuid); }
  // A view into B, not a copy: B must be non-empty and outlive the pointer.
  static const EFI_FILE_INFO *AsInfo(const std::vector<UINT8> &B) {
    return reinterpret_cast<const EFI_FILE_INFO *>(B.data());
  }
  static std::u16string NameOf(EFI_FILE_PROTOCOL *F) {
    auto B = FileInfo(F);
    // The root's name is the empty string, so a failed query needs a text of its own to be told
    // apart from it.
    return B.empty() ? u"<no info>" : std::u16string(AsInfo(B)->FileName);
  }

  // Every entry a directory handle lists, from its start.
  static std::vector<std::u16string> List(EFI_FILE_PROTOCOL *D) {
    std::vector<std::u16string> Names;
    EXPECT_EQ(D->SetPosition(D, 0), EFI_SUCCESS);
    for (;;) {
      // The bytes are read as an EFI_FILE_INFO, whose 64-bit fields need this alignment.
      alignas(8) UINT8 Buffer[1024];
      // Read overwrites Size with the length of the entry, so it is set again on each round.
      // Success with a size of 0 marks the end of the directory.
      UINTN Size = sizeof Buffer;
      EFI_STATUS S = D->Read(D, &Size, Buffer);
      EXPECT_EQ(S, EFI_SUCCESS);
      if (S != EFI_SUCCESS || Size == 0) break;
      Names.push_back(reinterpret_cast<EFI_FILE_INFO *>(Buffer)->FileName);
    }
    return Names;
  }

  static EFI_STATUS WriteText(EFI_FILE_PROTOCOL *F, const std::string &Text) {
    UINTN Size = Text.size();
    EFI_STATUS S = F->Write(F, &Size, Text.data());
    // A short write reported as success becomes an error: 3 of 5 bytes written gives
    // EFI_DEVICE_ERROR.
    return S == EFI_SUCCESS && Size != Text.size() ? EFI_DEVICE_ERROR : S;
  }
  // Reads from the handle's current position, not from the start. With 600 bytes left the chunks
  // are 256, 256 and 88, and a read of 0 ends the loop; a read error ends it the same way.
  static std::string ReadAll(EFI_FILE_PROTOCOL *F) {
    std::string Out;
    for (;;) {
      char Chunk[256];
      UINTN Size = sizeof Chunk;
      if (F->Read(F, &Size, Chunk) != EFI_SUCCESS || Size == 0) break;
      Out.append(Chunk, Size);
    }
    return Out;
  }

  EFI_BOOT_SERVICES *Bs = nullptr;
  fs::path Dir;
  EFI_HANDLE Volume = nullptr;
  // Handles TearDown still has to close; MountRoot and Open add to it.
  std::vector<EFI_FILE_PROTOCOL *> Opened;
};

// One row opens Start from the root, then Name from that handle. ShownName is null where Expected
// is an error, as there is no handle to ask.
struct PathCase {
  const char *Title;
  const char16_t *Start;  // opened from the root first; u"" starts at the root itself
  const char16_t *Name;
  EFI_STATUS Expected;
  const char16_t *ShownName;  // EFI_FILE_INFO.FileName of the opened handle
};

// Path forms and what they open, on a tree holding Dir\Sub\File.TXT and top.txt (both file systems).
inline const PathCase kPathCases[] = {
    {"relative, other case", u"", u"dir\\sub\\file.txt", EFI_SUCCESS, u"File.TXT"},
    {"absolute with . and ..", u"", u"\\DIR\\.\\SUB\\..\\Sub\\FILE.txt", EFI_SUCCESS, u"File.TXT"},
    {"up to the root and down", u"", u"dir\\sub\\..\\..\\top.txt", EFI_SUCCESS, u"top.txt"},
    {"empty name reopens the root", u"", u"", EFI_SUCCESS, u""},
    {"backslash is the root", u"", u"\\", EFI_SUCCESS, u""},
    {"trailing backslash", u"", u"dir\\", EFI_SUCCESS, u"Dir"},
    {"nothing above the root", u"", u"..", EFI_NOT_FOUND, nullptr},
    {"missing directory", u"", u"nope\\top.txt", EFI_NOT_FOUND, nullptr},
    {"file used as directory", u"", u"top.txt\\x", EFI_NOT_FOUND, nullptr},
    {"relative from a directory", u"dir", u"SUB\\file.txt", EFI_SUCCESS, u"File.TXT"},
    {"parent from a directory", u"dir", u"..\\TOP.TXT", EFI_SUCCESS, u"top.txt"},
    {"absolute from a directory", u"dir\\sub", u"\\top.txt", EFI_SUCCESS, u"top.txt"},
    {"empty name reopens a directory", u"dir\\sub", u"", EFI_SUCCESS, u"Sub"},
    {"empty name reopens a file", u"top.txt", u"", EFI_SUCCESS, u"top.txt"},
    {"relative name from a file", u"top.txt", u"x", EFI_NOT_FOUND, nullptr},
    {"the attribute store is hidden", u"", u".fatattrs", EFI_NOT_FOUND, nullptr},
};

inline constexpr UINT64 kRead = EFI_FILE_MODE_READ;
inline constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
// UEFI accepts the create bit only together with read and write, hence the full set.
inline constexpr UINT64 kCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

}  // namespace storage_test
