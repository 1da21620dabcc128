// FindImagePdbName on hand-made PE32, PE32+ and TE headers, and on lld-linked aarch64 images loaded
// section by section the way a firmware loader places them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"

namespace {

void Put16(std::vector<UINT8> &B, size_t At, UINT16 V) { PutUnaligned16(&B[At], V); }
void Put32(std::vector<UINT8> &B, size_t At, UINT32 V) { PutUnaligned32(&B[At], V); }

enum class Layout { Pe32, Pe32Machine, Pe32Plus, UnknownMagic };

// A loaded image: MZ header, PE header at 0x80, a debug directory at 0x400 with the given entries,
// CodeView records at 0x600 onwards.
struct Entry {
  UINT32 Type;
  UINT32 Size;
  const char *Signature;  // null: no record
};

std::vector<UINT8> MakePe(Layout Kind, const std::vector<Entry> &Entries, UINT32 DirectoryCount = 16,
                          bool WithMz = true) {
  std::vector<UINT8> Image(0x1000, 0);
  size_t Pe = WithMz ? 0x80 : 0;
  if (WithMz) {
    Image[0] = 'M';
    Image[1] = 'Z';
    Put16(Image, 0x3C, static_cast<UINT16>(Pe));
  }
  std::memcpy(&Image[Pe], "PE\0\0", 4);
  bool Is32 = Kind == Layout::Pe32 || Kind == Layout::Pe32Machine;
  Put16(Image, Pe + 4, Kind == Layout::Pe32Machine ? 0x014C : 0xAA64);
  size_t Optional = Pe + 24;
  UINT16 Magic = Kind == Layout::Pe32           ? 0x10B
                 : Kind == Layout::Pe32Plus     ? 0x20B
                 : Kind == Layout::UnknownMagic ? 0x999
                                                : 0x10B;
  if (Kind == Layout::Pe32Machine) Magic = 0x20B;  // machine 0x14C alone picks the 32-bit layout
  Put16(Image, Optional, Magic);
  size_t CountAt = Optional + (Is32 ? 92 : 108);
  Put32(Image, CountAt, DirectoryCount);
  Put32(Image, CountAt + 4 + 6 * 8, 0x400);
  Put32(Image, CountAt + 4 + 6 * 8 + 4, static_cast<UINT32>(Entries.size() * 28));
  for (size_t Index = 0; Index < Entries.size(); ++Index) {
    size_t At = 0x400 + Index * 28;
    size_t Record = 0x600 + Index * 0x80;
    Put32(Image, At + 12, Entries[Index].Type);
    Put32(Image, At + 16, Entries[Index].Size);
    Put32(Image, At + 20, static_cast<UINT32>(Record));
    if (Entries[Index].Signature != nullptr) {
      std::string Signature = Entries[Index].Signature;
      std::memcpy(&Image[Record], Signature.data(), 4);
      size_t NameAt = Signature == "MTOC" ? 20 : Signature == "RSDS" ? 24 : 16;
      std::string Name = Signature + ".pdb";
      std::memcpy(&Image[Record + NameAt], Name.c_str(), Name.size() + 1);
    }
  }
  return Image;
}

std::string NameOf(const std::vector<UINT8> &Image) {
  const CHAR8 *Name = FindImagePdbName(Image.data());
  return Name == nullptr ? "<null>" : Name;
}

TEST(FindImagePdbName, HandMadePeHeaders) {
  struct Case {
    const char *What;
    std::vector<UINT8> Image;
    const char *Expected;
  } Cases[] = {
      {"PE32+ RSDS", MakePe(Layout::Pe32Plus, {{2, 30, "RSDS"}}), "RSDS.pdb"},
      {"PE32 NB10", MakePe(Layout::Pe32, {{2, 30, "NB10"}}), "NB10.pdb"},
      {"machine 0x14C MTOC", MakePe(Layout::Pe32Machine, {{2, 30, "MTOC"}}), "MTOC.pdb"},
      {"no MZ stub", MakePe(Layout::Pe32Plus, {{2, 30, "RSDS"}}, 16, false), "RSDS.pdb"},
      {"skips other types, empty records, unknown signatures",
       MakePe(Layout::Pe32Plus, {{1, 30, "RSDS"}, {2, 0, "RSDS"}, {2, 30, "XXXX"}, {2, 30, "NB10"}}), "NB10.pdb"},
      {"no CodeView entry", MakePe(Layout::Pe32Plus, {{4, 30, "RSDS"}}), "<null>"},
      {"empty debug directory", MakePe(Layout::Pe32Plus, {}), "<null>"},
      {"six data directories", MakePe(Layout::Pe32Plus, {{2, 30, "RSDS"}}, 6), "<null>"},
      {"unknown magic", MakePe(Layout::UnknownMagic, {{2, 30, "RSDS"}}), "<null>"},
  };
  for (const Case &C : Cases) EXPECT_EQ(NameOf(C.Image), C.Expected) << C.What;
}

TEST(FindImagePdbName, NoDebugDirectoryOrNoHeaders) {
  std::vector<UINT8> Image = MakePe(Layout::Pe32Plus, {{2, 30, "RSDS"}});
  Put32(Image, 0x80 + 24 + 108 + 4 + 6 * 8, 0);  // directory address 0
  EXPECT_EQ(NameOf(Image), "<null>");
  std::vector<UINT8> Garbage(256, 0x11);
  EXPECT_EQ(NameOf(Garbage), "<null>");
  EXPECT_EQ(FindImagePdbName(nullptr), nullptr);
}

// A TE image: 40-byte header in place of StrippedSize bytes of PE headers; every address inside is
// an RVA of the original image, so the loaded position is address + 40 - StrippedSize.
TEST(FindImagePdbName, TeHeaderAdjustsAddresses) {
  const UINT16 Stripped = 0x1C8;
  std::vector<UINT8> Image(0x800, 0);
  Image[0] = 'V';
  Image[1] = 'Z';
  Put16(Image, 6, Stripped);
  UINT32 DirectoryRva = 0x300;
  Put32(Image, 32, DirectoryRva);
  Put32(Image, 36, 28);
  size_t Directory = DirectoryRva + 40 - Stripped;
  UINT32 RecordRva = 0x380;
  Put32(Image, Directory + 12, 2);
  Put32(Image, Directory + 16, 40);
  Put32(Image, Directory + 20, RecordRva);
  size_t Record = RecordRva + 40 - Stripped;
  std::memcpy(&Image[Record], "RSDS", 4);
  std::memcpy(&Image[Record + 24], "te.pdb", 7);
  EXPECT_EQ(NameOf(Image), "te.pdb");
  Put32(Image, 32, 0);
  EXPECT_EQ(NameOf(Image), "<null>");
}

// ---- Real images ----

std::vector<UINT8> ReadFile(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(In), {});
}

// Places headers and sections at their RVAs, as the firmware's loader does.
std::vector<UINT8> LoadPe(const std::vector<UINT8> &File) {
  UINT32 Pe = GetUnaligned32(&File[0x3C]);
  UINT16 Sections = GetUnaligned16(&File[Pe + 6]);
  UINT16 OptionalSize = GetUnaligned16(&File[Pe + 20]);
  size_t Optional = Pe + 24;
  UINT32 ImageSize = GetUnaligned32(&File[Optional + 56]);
  UINT32 HeaderSize = GetUnaligned32(&File[Optional + 60]);
  std::vector<UINT8> Image(ImageSize, 0);
  std::memcpy(Image.data(), File.data(), std::min<size_t>(HeaderSize, File.size()));
  for (UINT16 Index = 0; Index < Sections; ++Index) {
    size_t Header = Optional + OptionalSize + Index * 40;
    UINT32 VirtualSize = GetUnaligned32(&File[Header + 8]);
    UINT32 Rva = GetUnaligned32(&File[Header + 12]);
    UINT32 RawSize = GetUnaligned32(&File[Header + 16]);
    UINT32 RawOffset = GetUnaligned32(&File[Header + 20]);
    std::memcpy(&Image[Rva], &File[RawOffset], std::min(VirtualSize, RawSize));
  }
  return Image;
}

// The same answer read independently from the file: debug entries by their file offsets.
std::string NameFromFile(const std::vector<UINT8> &File) {
  UINT32 Pe = GetUnaligned32(&File[0x3C]);
  size_t Optional = Pe + 24;
  UINT16 OptionalSize = GetUnaligned16(&File[Pe + 20]);
  UINT16 Sections = GetUnaligned16(&File[Pe + 6]);
  UINT32 DirectoryRva = GetUnaligned32(&File[Optional + 112 + 6 * 8]);
  UINT32 DirectorySize = GetUnaligned32(&File[Optional + 112 + 6 * 8 + 4]);
  if (DirectoryRva == 0) return "<null>";
  size_t Directory = 0;
  for (UINT16 Index = 0; Index < Sections; ++Index) {
    size_t Header = Optional + OptionalSize + Index * 40;
    UINT32 Rva = GetUnaligned32(&File[Header + 12]);
    UINT32 RawSize = GetUnaligned32(&File[Header + 16]);
    if (DirectoryRva >= Rva && DirectoryRva < Rva + RawSize)
      Directory = DirectoryRva - Rva + GetUnaligned32(&File[Header + 20]);
  }
  for (size_t At = Directory; At + 28 <= Directory + DirectorySize; At += 28) {
    if (GetUnaligned32(&File[At + 12]) != 2 || GetUnaligned32(&File[At + 16]) == 0) continue;
    size_t Record = GetUnaligned32(&File[At + 24]);
    if (std::memcmp(&File[Record], "RSDS", 4) == 0) return reinterpret_cast<const char *>(&File[Record + 24]);
  }
  return "<null>";
}

#ifdef PDB_PROBE_DIR
TEST(FindImagePdbName, LldLinkedProbeImages) {
  // Linked with a PDB: the RSDS record carries the name given to /pdbaltpath.
  std::vector<UINT8> Pdb = LoadPe(ReadFile(std::filesystem::path(PDB_PROBE_DIR) / "PdbProbePdb.efi"));
  EXPECT_EQ(NameOf(Pdb), "PdbProbePdb.pdb");
  // Linked with /debug:dwarf, lld writes a CodeView entry whose record is all zeros: no name to find.
  std::vector<UINT8> Dwarf = LoadPe(ReadFile(std::filesystem::path(PDB_PROBE_DIR) / "PdbProbeDwarf.efi"));
  EXPECT_EQ(NameOf(Dwarf), "<null>");
}
#endif

TEST(FindImagePdbName, ImagesOfTheAarch64Build) {
  std::filesystem::path Folder = AARCH64_IMAGE_DIR;
  if (Folder.empty()) GTEST_SKIP() << "EFI_AARCH64_IMAGES not set";
  ASSERT_TRUE(std::filesystem::is_directory(Folder)) << Folder;
  int Seen = 0;
  for (const auto &Item : std::filesystem::directory_iterator(Folder)) {
    if (Item.path().extension() != ".efi") continue;
    std::vector<UINT8> File = ReadFile(Item.path());
    // Every image is linked with its PDB name recorded, so the name is the file's own stem.
    EXPECT_EQ(NameOf(LoadPe(File)), Item.path().stem().string() + ".pdb") << Item.path();
    EXPECT_EQ(NameOf(LoadPe(File)), NameFromFile(File)) << Item.path();
    ++Seen;
  }
  EXPECT_GT(Seen, 0);
}

}  // namespace
