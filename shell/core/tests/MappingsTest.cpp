// Mappings, consistent names, current directories, shell paths, file lists and handle numbers, run in
// the shell engine on a host machine with two host volumes and an MBR disk image with two FAT
// partitions (made with mformat, copied into with mcopy).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "InProcessShell.h"
#include "host/runtime/Runtime.h"
#include "library/devicepath/DevicePath.h"
#include "shell/core/FileOps.h"
#include "shell/core/Mappings.h"
#include "shell/core/Paths.h"
#include "shell/support/HandleIndex.h"
#include "shell/support/PathHelpers.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/UsbIo.h"

// The engine runs in this program; no image entry is ever called.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;

std::string Narrow(const std::u16string &Value) { return std::string(Value.begin(), Value.end()); }
// Null becomes the text "<null>", so a missing result can be compared and printed like any other.
std::string Narrow(const CHAR16 *Value) { return Value == nullptr ? "<null>" : Narrow(std::u16string(Value)); }

// Takes a pool string, frees it and gives its text.
std::string Take(CHAR16 *Value) {
  // The text is copied before the release, as Value is gone afterwards.
  std::string Text = Narrow(Value);
  PoolRelease(Value);
  return Text;
}

// Runs a host command and joins its error output to its normal output. An empty result therefore
// means that the command succeeded and had nothing to say, which is what MakeDisk checks for.
std::string RunHost(const std::string &Command) {
  std::string Out;
  FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) return "<popen failed>";
  char Buffer[512];
  while (size_t Count = fread(Buffer, 1, sizeof Buffer, Pipe)) Out.append(Buffer, Count);
  int Status = pclose(Pipe);
  // This is the wait status from pclose, not the bare exit code: on Linux an exit code of 1 shows
  // as 256.
  if (Status != 0) Out += "<exit " + std::to_string(Status) + ">";
  return Out;
}

void WriteHostFile(const fs::path &Path, const std::string &Data) {
  fs::create_directories(Path.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the data is in the file
  // before a host tool or the machine opens it. An existing file is replaced.
  std::ofstream(Path, std::ios::binary) << Data;
}

// Builds a path from its text through the firmware's own converter, so no such device has to
// exist. The result is a pool block for the caller to release; it is null when the converter is
// not there.
EFI_DEVICE_PATH_PROTOCOL *PathFromText(const std::u16string &Text) {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, &Interface))) return nullptr;
  FromText = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(Interface);
  return FromText->ConvertTextToDevicePath(Text.c_str());
}

// The names in list order, which the tests compare as they come: new and replaced mappings go to
// the end.
std::vector<std::string> MapNames() {
  std::vector<std::string> Names;
  LIST_LINK *Head = &gCommandLibrary.Maps;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    Names.push_back(Narrow(reinterpret_cast<MAP_ENTRY *>(Link)->Name));
  }
  return Names;
}

// FullName of every entry, in list order.
std::vector<std::string> FullNames(EFI_SHELL_FILE_INFO *List) {
  std::vector<std::string> Names;
  // A failed search leaves a null list, which counts here as no names.
  if (List == nullptr) return Names;
  // List itself is the head and not a file, so the walk starts at the entry after it.
  for (LIST_LINK *Link = ListFirst(&List->Link); !ListIsHead(&List->Link, Link); Link = ListNext(Link)) {
    Names.push_back(Narrow(reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link)->FullName));
  }
  return Names;
}

// The fixture: FS volumes vol0 and vol1, and disk.img with two FAT partitions.
class MappingsTest : public ::testing::Test {
 protected:
  fs::path Dir;
  // Outstanding allocations of the started shell before it has any mappings; TearDown expects this
  // number again.
  UINTN Baseline = 0;

  void SetUp() override {
    // An array and not a string constant, because mkdtemp writes the folder's final name over the
    // X's.
    char Template[] = "/tmp/shell-map-test-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    // Keeps mtools from refusing a disk layout it finds odd. It has to be in the environment
    // before MakeDisk starts the tools, which inherit it.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    WriteHostFile(Dir / "vol0/top.txt", "top");
    // Its one-letter name makes "FS2:a" a file path that could be mistaken for the bare volume.
    WriteHostFile(Dir / "vol0/a", "one-letter name");
    WriteHostFile(Dir / "vol0/docs/a.txt", "a");
    // The upper-case ending shows whether patterns such as "*.txt" ignore case.
    WriteHostFile(Dir / "vol0/docs/b.TXT", "b");
    WriteHostFile(Dir / "vol0/docs/notes.md", "n");
    WriteHostFile(Dir / "vol0/sub1/x.txt", "x");
    WriteHostFile(Dir / "vol0/sub3/deep/y.txt", "y");
    WriteHostFile(Dir / "vol0/efi/tools/tool.efi", "t");
    fs::create_directories(Dir / "vol0/sub2");
    fs::create_directories(Dir / "vol0/empty");
    fs::create_directories(Dir / "vol1");
    // The image must be complete before Start, which hands it to the machine as a disk.
    MakeDisk();

    host::MachineConfig Config;
    Config.Volumes = {(Dir / "vol0").string(), (Dir / "vol1").string()};
    Config.Disks = {(Dir / "disk.img").string()};
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    // Counted after Start and before the first mappings, so the allocations of the shell itself
    // are left out and those of the mappings are included.
    Baseline = host::OutstandingAllocations(nullptr);
    ASSERT_EQ(BuildStartupMappings(), EFI_SUCCESS);
  }

  void TearDown() override {
    // Everything a test may have left in the shell's stores goes before the count: mappings,
    // open-file records, handle numbers and returned buffers.
    FreeMappings();
    FreeOpenFileList();
    FreeHandleIndex();
    RestoreReturnedBuffers(nullptr);
    // A null value deletes the variable. The mapping code sets "cwd" and "path", and both would
    // otherwise count as allocated.
    StoreShellVar(u"cwd", nullptr, TRUE);
    StoreShellVar(u"path", nullptr, TRUE);
    // Comes before Stop, because Stop also releases what the baseline includes and the numbers
    // would no longer match.
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Baseline);
    in_process_shell::Stop();
    std::error_code Ignored;
    fs::remove_all(Dir, Ignored);
  }

  // MBR with two FAT partitions of 4 MiB each (1 MiB and 5 MiB in); a file on the first.
  void MakeDisk() {
    std::string Mbr(512, '\0');
    // Writes a value with its lowest byte first, as the partition table wants it: 8192, which is
    // 0x2000, becomes 00 20 00 00.
    auto Put32 = [&](size_t At, UINT32 Value) {
      for (int Byte = 0; Byte < 4; ++Byte) Mbr[At + Byte] = char(Value >> (8 * Byte));
    };
    // Table entries are 16 bytes each from offset 446. The partitions start at sectors 2048 and
    // 10240, which is 1 MiB and 5 MiB, and are 8192 sectors long, so the first ends where the
    // second begins.
    for (int Entry = 0; Entry < 2; ++Entry) {
      // Byte 4 of an entry is the partition type; 0x06 is a FAT16 type.
      Mbr[446 + 16 * Entry + 4] = char(0x06);
      Put32(446 + 16 * Entry + 8, 2048 + Entry * 8192);
      Put32(446 + 16 * Entry + 12, 8192);
    }
    // The disk's signature. It is part of the device path of each MBR partition.
    Put32(440, 0x12345678);
    // The last two bytes, 0x55 and 0xAA, mark the sector as a boot record; without them the
    // partition table is not recognised.
    Mbr[510] = char(0x55);
    Mbr[511] = char(0xAA);
    WriteHostFile(Dir / "disk.img", Mbr);
    // Lengthens the file from its one sector to 18432 sectors, 9 MiB: the gap before the first
    // partition and both partitions. mformat then writes inside it.
    fs::resize_file(Dir / "disk.img", (2048 + 2 * 8192) * 512);
    std::string Image = (Dir / "disk.img").string();
    // Each file system as large as its partition, not the rest of the disk.
    ASSERT_EQ(RunHost("mformat -i '" + Image + "@@1M' -T 8192 -v PARTONE ::"), "");
    ASSERT_EQ(RunHost("mformat -i '" + Image + "@@5M' -T 8192 -v PARTTWO ::"), "");
    // Lies beside the volume folders and not in them, so it does not turn up in searches of FS2:
    // or FS3:.
    WriteHostFile(Dir / "onfat.txt", "on fat");
    ASSERT_EQ(RunHost("mcopy -i '" + Image + "@@1M' '" + (Dir / "onfat.txt").string() + "' ::/ONFAT.TXT"), "");
  }

  // Gives the device behind a mapping name as text, so that two names can be compared by their
  // device. The path belongs to the mapping and is not released here; the text is released by
  // Take.
  std::string DeviceText(const CHAR16 *Name) {
    const EFI_DEVICE_PATH_PROTOCOL *Path = GetDevicePathFromMap(Name);
    return Path == nullptr ? "<none>" : Take(DevicePathAsText(Path, FALSE, FALSE));
  }
};

// ---- Name builder pieces ----

TEST_F(MappingsTest, LetterNumbersAndHexTextAlternate) {
  struct Row {
    UINT64 Value;
    const char *Letters;
  };
  // The letters a to y are the digits 0 to 24 of a base-25 number, and z is not used. 25 is one 25
  // and no units, "ba"; 650 is 625 + 25 + 0, "bba".
  const Row Rows[] = {{0, "a"}, {24, "y"}, {25, "ba"}, {650, "bba"}};
  for (const Row &Case : Rows) {
    CHAR16 *Text = nullptr;
    UINTN Size = 0;
    ASSERT_EQ(AppendLetterNumber(&Text, &Size, Case.Value), EFI_SUCCESS);
    EXPECT_EQ(Take(Text), Case.Letters) << Case.Value;
  }
  struct HexRow {
    BOOLEAN Digital;
    const char16_t *Hex;
    const char *Spelled;
  };
  // In digits each hex character is written as a decimal number, A as 10 and F as 15, with 1
  // spelled "16" so that it cannot be read as the start of 10 to 15. In letters 1 is b and A is k.
  // The dash is skipped.
  const HexRow HexRows[] = {
      {TRUE, u"1A", "1610"}, {FALSE, u"1A", "bk"}, {TRUE, u"09-fF", "091515"}, {FALSE, u"09-fF", "ajpp"}};
  for (const HexRow &Case : HexRows) {
    CONSISTENT_NAME_STATE State = {};
    State.Digital = Case.Digital;
    ASSERT_EQ(AppendSerialHexText(&State, Case.Hex), EFI_SUCCESS);
    EXPECT_EQ(Take(State.Serial), Case.Spelled);
    // Each part turns the mode over, so the next part is spelled the other way and the border
    // between the two stays visible without a separator.
    EXPECT_EQ(State.Digital, !Case.Digital);
  }
}

TEST_F(MappingsTest, ConsistentNamesOfSyntheticPaths) {
  struct Row {
    const char16_t *Path;
    const char *Name;
  };
  // After the type and the table index 0 come the numbers of the path, spelled in letters and
  // digits by turns. Scsi(0x1,0x0) with partition 1 gives b, 0, b. Secondary slave is drive 3 and
  // gives d. Port 0 and 65535 followed by CDROM entry 0 give a, 65535, a, 0.
  const Row Rows[] = {
      {u"PciRoot(0x0)/Pci(0x1,0x1)/Ata(Primary,Master,0x0)/HD(1,MBR,0x12345678,0x800,0x1000)", "HD0a1:"},
      {u"PciRoot(0x0)/Pci(0x1,0x1)/Ata(Primary,Master,0x0)/HD(2,MBR,0x12345678,0x1800,0x1000)", "HD0a2:"},
      {u"PciRoot(0x0)/Pci(0x1,0x1)/Ata(Secondary,Slave,0x0)", "F0d:"},
      {u"PciRoot(0x0)/Pci(0x1,0x1)/Scsi(0x1,0x0)/HD(1,MBR,0x12345678,0x800,0x1000)", "HD0b0b:"},
      {u"PciRoot(0x0)/Pci(0x1,0x1)/Sata(0x0,0xFFFF,0x0)/CDROM(0x0,0x0,0x0)", "CD0a65535a0:"},
      {u"PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0604,0x1)", "FP0b:"},
  };
  for (const Row &Case : Rows) {
    // The devices exist as text alone; the name is built from the nodes of the path.
    EFI_DEVICE_PATH_PROTOCOL *Path = PathFromText(Case.Path);
    ASSERT_NE(Path, nullptr) << Narrow(std::u16string(Case.Path));
    // A table holding just this device's key path: index 0.
    EFI_DEVICE_PATH_PROTOCOL *Table[2] = {MappingKeyPath(Path), nullptr};
    ASSERT_NE(Table[0], nullptr);
    EXPECT_EQ(Take(BuildConsistentName(Path, Table)), Case.Name) << Narrow(std::u16string(Case.Path));
    // Both paths are pool blocks of this test, and the count in TearDown would show either one if
    // it were kept.
    PoolRelease(Table[0]);
    PoolRelease(Path);
  }
}

// The ATA and partition nodes fall away, so all drives and partitions behind one controller share
// a key path and with it the number in their consistent names.
TEST_F(MappingsTest, KeyPathKeepsControllerNodesOnly) {
  EFI_DEVICE_PATH_PROTOCOL *Path =
      PathFromText(u"PciRoot(0x0)/Pci(0x1,0x1)/Ata(Primary,Master,0x0)/HD(1,MBR,0x1,0x800,0x1000)");
  ASSERT_NE(Path, nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Key = MappingKeyPath(Path);
  // Printed in its long form, where PciRoot(0x0) reads Acpi(PNP0A03,0x0).
  EXPECT_EQ(Take(DevicePathAsText(Key, FALSE, FALSE)), "Acpi(PNP0A03,0x0)/Pci(0x1,0x1)");
  PoolRelease(Key);
  PoolRelease(Path);
  // A USB device whose USB I/O cannot be found has no consistent name.
  Path = PathFromText(u"PciRoot(0x0)/Pci(0x1D,0x0)/Usb(0x1,0x0)");
  ASSERT_NE(Path, nullptr);
  // Checks that the third node really was built as a USB node, whose length is 6: four bytes of
  // header, the port and the interface. The length is a byte pair that may lie at an odd address,
  // hence the unaligned read.
  ASSERT_EQ(GetUnaligned16(DevicePathNodeNext(DevicePathNodeNext(Path))->Length), 6u);
  EFI_DEVICE_PATH_PROTOCOL *Table[2] = {MappingKeyPath(Path), nullptr};
  EXPECT_EQ(Take(BuildConsistentName(Path, Table)), "<null>");
  PoolRelease(Table[0]);
  PoolRelease(Path);
}

// ---- The start-up mappings ----

TEST_F(MappingsTest, StartupMappingsNameEveryVolumeAndBlockDevice) {
  // Each of the four file systems has two names side by side, a numbered one and its consistent
  // one; the three block devices have just a BLK name. That makes 4 x 2 + 3 = 11.
  EXPECT_EQ(MapNames(), (std::vector<std::string>{"FS0:", "HD0b:", "FS1:", "HD0c:", "FS2:", "F1:", "FS3:", "F2:",
                                                  "BLK0:", "BLK1:", "BLK2:"}));
  // FS2 and FS3 are the host volumes, BLK0 the whole disk.
  EXPECT_EQ(DeviceText(u"FS0:"), DeviceText(u"BLK1:"));
  EXPECT_EQ(DeviceText(u"HD0c:"), DeviceText(u"BLK2:"));
  // Names are found in any case and without their colon, so "fs2" is FS2:.
  EXPECT_EQ(DeviceText(u"fs2"), DeviceText(u"F1:"));
  // Three directories for each file system, in FS order. FindFileAlongPath depends on this order
  // when several volumes hold the same file.
  EXPECT_EQ(Narrow(GetEnv(u"path")),
            "FS0:\\efi\\tools\\;FS0:\\efi\\boot\\;FS0:\\;FS1:\\efi\\tools\\;FS1:\\efi\\boot\\;FS1:\\;"
            "FS2:\\efi\\tools\\;FS2:\\efi\\boot\\;FS2:\\;FS3:\\efi\\tools\\;FS3:\\efi\\boot\\;FS3:\\");
  // Rebuilding gives the same names, not more.
  ASSERT_EQ(BuildStartupMappings(), EFI_SUCCESS);
  EXPECT_EQ(MapNames().size(), 11u);
}

TEST_F(MappingsTest, MapFromDevicePathJoinsEveryNameAndEndsThePath) {
  // Works on a clone, because the path returned for a mapping belongs to that mapping, and SetMap
  // below changes the mappings while the path is still needed.
  EFI_DEVICE_PATH_PROTOCOL *Copy = DevicePathClone(GetDevicePathFromMap(u"FS2:"));
  ASSERT_NE(Copy, nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Walker = Copy;
  EXPECT_EQ(Narrow(GetMapFromDevicePath(&Walker)), "FS2:;F1:");
  // The call moves the pointer past the volume's part of the path. Here the path is the volume and
  // nothing more, so the end node is left.
  EXPECT_TRUE(DevicePathNodeIsEnd(Walker));
  ASSERT_EQ(SetMap(Copy, u"usb1:"), EFI_SUCCESS);
  // Walker stands at the end of the path after the first call and has to be set back before it can
  // be used again.
  Walker = Copy;
  EXPECT_EQ(Narrow(GetMapFromDevicePath(&Walker)), "FS2:;F1:;usb1:");
  PoolRelease(Copy);

  EFI_DEVICE_PATH_PROTOCOL *Unknown = PathFromText(u"PciRoot(0x0)/Pci(0x9,0x0)");
  Walker = Unknown;
  EXPECT_EQ(GetMapFromDevicePath(&Walker), nullptr);
  // With no mapping found, the caller's pointer stays where it was.
  EXPECT_EQ(Walker, Unknown);
  // Walker points into this path, so it is the original pointer that is released.
  PoolRelease(Unknown);
}

TEST_F(MappingsTest, SetMapReplacesDeletesAndRefuses) {
  // Kept as text before the change, as a mapping's path need not outlive a SetMap.
  std::string Fs3 = DeviceText(u"FS3:");
  // An existing name gets the new device and moves to the end of the list.
  ASSERT_EQ(SetMap(GetDevicePathFromMap(u"FS3:"), u"FS0:"), EFI_SUCCESS);
  EXPECT_EQ(DeviceText(u"FS0:"), Fs3);
  EXPECT_EQ(MapNames().back(), "FS0:");

  // A null device path means deletion, and the name is matched in any case. A second deletion
  // finds nothing and says so.
  EXPECT_EQ(SetMap(nullptr, u"fs0:"), EFI_SUCCESS);
  EXPECT_EQ(GetDevicePathFromMap(u"FS0:"), nullptr);
  EXPECT_EQ(SetMap(nullptr, u"fs0:"), EFI_NOT_FOUND);
  // A mapping name has to end in a colon, even for a deletion, although lookups accept a name
  // without one.
  EXPECT_EQ(SetMap(nullptr, u"FS1"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetMap(GetDevicePathFromMap(u"FS1:"), nullptr), EFI_INVALID_PARAMETER);
  // A path that leads to no device in this machine cannot be given a name.
  EFI_DEVICE_PATH_PROTOCOL *NoDevice = PathFromText(u"PciRoot(0x0)/Pci(0x9,0x0)");
  EXPECT_EQ(SetMap(NoDevice, u"x:"), EFI_INVALID_PARAMETER);
  PoolRelease(NoDevice);
  // A block device without a file system can be named too.
  EXPECT_EQ(SetMap(GetDevicePathFromMap(u"BLK0:"), u"disk:"), EFI_SUCCESS);
}

// Deleting or replacing the current mapping never leaves CurrentMap on a freed entry.
TEST_F(MappingsTest, CurrentMappingSurvivesSetMapAndRemap) {
  ASSERT_EQ(SetCurDir(nullptr, u"FS2:\\docs"), EFI_SUCCESS);
  EXPECT_EQ(Narrow(GetCurDir(nullptr)), "FS2:\\docs");

  // A rebuild finds the current mapping again, with its directory.
  ASSERT_EQ(BuildStartupMappings(), EFI_SUCCESS);
  // The rebuild replaces the entries, so the current mapping has to be looked up anew by name; the
  // old pointer would lead to a released entry.
  ASSERT_NE(gCommandLibrary.CurrentMap, nullptr);
  EXPECT_EQ(Narrow(gCommandLibrary.CurrentMap->Name), "FS2:");
  EXPECT_EQ(Narrow(GetCurDir(u"fs2:")), "FS2:\\docs");

  // Replaced: the name stays current on its new device, at the root.
  ASSERT_EQ(SetMap(GetDevicePathFromMap(u"FS3:"), u"FS2:"), EFI_SUCCESS);
  ASSERT_NE(gCommandLibrary.CurrentMap, nullptr);
  EXPECT_EQ(Narrow(gCommandLibrary.CurrentMap->Name), "FS2:");
  // A mapping at its root is shown as the bare name, without a backslash. The directory \docs
  // belonged to the old device and is not carried over.
  EXPECT_EQ(Narrow(GetCurDir(nullptr)), "FS2:");

  // Deleted: no current mapping, no cwd, relative names resolve to nothing.
  ASSERT_EQ(SetMap(nullptr, u"FS2:"), EFI_SUCCESS);
  EXPECT_EQ(gCommandLibrary.CurrentMap, nullptr);
  EXPECT_EQ(GetCurDir(nullptr), nullptr);
  EXPECT_EQ(GetDevicePathFromFilePath(u"x.txt"), nullptr);
  // A path with a leading backslash still needs a current volume to start from, so it fails like a
  // relative one.
  EXPECT_EQ(SetCurDir(nullptr, u"\\docs"), EFI_NOT_FOUND);
}

TEST_F(MappingsTest, RemapDropsCurrentMappingThatVanished) {
  // A rebuild makes just the shell's own names, so this one does not come back. Its volume is
  // still there as FS2:, yet the current mapping is dropped and not moved over to that name.
  ASSERT_EQ(SetMap(GetDevicePathFromMap(u"FS2:"), u"mine:"), EFI_SUCCESS);
  ASSERT_EQ(SetCurDir(nullptr, u"mine:\\docs"), EFI_SUCCESS);
  ASSERT_EQ(BuildStartupMappings(), EFI_SUCCESS);
  EXPECT_EQ(gCommandLibrary.CurrentMap, nullptr);
  EXPECT_EQ(GetCurDir(nullptr), nullptr);
}

// ---- Current directories and path conversions ----

TEST_F(MappingsTest, SetCurDirForms) {
  struct Step {
    const char16_t *FileSystem;
    const char16_t *Dir;
    EFI_STATUS Status;
    const char *Cwd;  // "cwd" afterwards
  };
  // The steps run in order and build on each other: every mapping remembers its directory, so
  // "fs3:" leads to \keep, stored two steps before, and the last step returns FS2: to \x.
  // SetCurDir does not ask whether a directory exists, as nothing named keep or x is on the
  // volumes.
  const Step Steps[] = {
      {nullptr, u"FS2:\\a\\b\\..\\", EFI_SUCCESS, "FS2:\\a"},
      {nullptr, u"\\x", EFI_SUCCESS, "FS2:\\x"},
      {u"FS3", u"keep", EFI_SUCCESS, "FS2:\\x"},  // not current: cwd unchanged
      {nullptr, u"fs3:", EFI_SUCCESS, "FS3:\\keep"},
      {nullptr, u"FS3:\\", EFI_SUCCESS, "FS3:"},
      {nullptr, u"nosuch:\\x", EFI_NOT_FOUND, "FS3:"},
      {u"nosuch:", u"x", EFI_INVALID_PARAMETER, "FS3:"},
      {u"FS3:", u"FS3:\\x", EFI_INVALID_PARAMETER, "FS3:"},
      {nullptr, nullptr, EFI_INVALID_PARAMETER, "FS3:"},
      {nullptr, u"FS2:", EFI_SUCCESS, "FS2:\\x"},
  };
  for (const Step &Case : Steps) {
    EXPECT_EQ(SetCurDir(Case.FileSystem, Case.Dir), Case.Status)
        << (Case.Dir != nullptr ? Narrow(std::u16string(Case.Dir)) : "<null>");
    // Checked after failed steps too, which must leave "cwd" as it was.
    EXPECT_EQ(Narrow(GetCurDir(nullptr)), Case.Cwd);
  }
  EXPECT_EQ(Narrow(GetCurDir(u"FS3")), "FS3:");
  EXPECT_EQ(GetCurDir(u"nosuch:"), nullptr);
}

TEST_F(MappingsTest, ShellPathsToDevicePathsAndBack) {
  ASSERT_EQ(SetCurDir(nullptr, u"FS2:\\docs"), EFI_SUCCESS);
  struct Row {
    const char16_t *Path;
    const char *Back;  // GetFilePathFromDevicePath of the result
  };
  // The way back starts from the device path, so it gives the volume's first mapping name and a
  // path without dots, however the input was written.
  const Row Rows[] = {
      {u"a.txt", "FS2:\\docs\\a.txt"},
      {u"..\\top.txt", "FS2:\\top.txt"},
      {u"\\efi\\boot", "FS2:\\efi\\boot"},
      {u"FS3:\\x\\y", "FS3:\\x\\y"},
      {u"fs3:", "FS3:\\"},  // the root
      {u"FS3:\\", "FS3:\\"},
      {u"FS2:a", "FS2:\\a"},         // a one-letter name is a file, not the root
      {u"F1:\\docs", "FS2:\\docs"},  // the first mapping of that volume names it
      {u"HD0b:\\ONFAT.TXT", "FS0:\\ONFAT.TXT"},
      {u"nosuch:\\x", "<null>"},
  };
  for (const Row &Case : Rows) {
    EFI_DEVICE_PATH_PROTOCOL *Path = GetDevicePathFromFilePath(Case.Path);
    // The device path is needed until its text has been made; it is released after the comparison,
    // the text by Take.
    std::string Back = Path == nullptr ? "<null>" : Take(GetFilePathFromDevicePath(Path));
    EXPECT_EQ(Back, Case.Back) << Narrow(std::u16string(Case.Path));
    PoolRelease(Path);
  }
  // A path with a node that is not a file path has no shell path.
  EFI_DEVICE_PATH_PROTOCOL *Odd = DevicePathJoin(GetDevicePathFromMap(u"FS2:"), GetDevicePathFromMap(u"BLK0:"));
  EXPECT_EQ(Take(GetFilePathFromDevicePath(Odd)), "<null>");
  PoolRelease(Odd);
}

TEST_F(MappingsTest, OneLetterNameOpensTheFileNotTheRoot) {
  SHELL_FILE_HANDLE Handle = nullptr;
  ASSERT_EQ(OpenFileByName(u"FS2:a", &Handle, EFI_FILE_MODE_READ), EFI_SUCCESS);
  // FileProtoIsDirectory answers with a status: EFI_NOT_FOUND here means an open file that is no
  // directory.
  EXPECT_EQ(FileProtoIsDirectory(Handle), EFI_NOT_FOUND);
  char Buffer[32] = {};
  UINTN Size = sizeof(Buffer);
  ASSERT_EQ(FileProtoRead(Handle, &Size, Buffer), EFI_SUCCESS);
  // Size came back as the number of bytes read, 15, and bounds the text, as the file has no
  // terminator.
  EXPECT_EQ(std::string(Buffer, Size), "one-letter name");
  CloseFile(Handle);
  ASSERT_EQ(OpenFileByName(u"FS2:", &Handle, EFI_FILE_MODE_READ), EFI_SUCCESS);
  EXPECT_EQ(FileProtoIsDirectory(Handle), EFI_SUCCESS);
  CloseFile(Handle);
}

TEST_F(MappingsTest, CommandLibraryPathHelpers) {
  ASSERT_EQ(SetCurDir(nullptr, u"FS2:\\docs"), EFI_SUCCESS);
  // Gives FS3: a directory while FS2: stays current. "FS3:x" below then has to start at \sub and
  // not at \docs.
  ASSERT_EQ(SetCurDir(u"FS3:", u"sub"), EFI_SUCCESS);
  struct Row {
    const char16_t *Path;
    const char *Full;
  };
  // A name without a volume starts at FS2:\docs, one with a volume at that volume's own directory,
  // and a backslash or slash after the volume starts at the root. "FS2:.\a\..\b" becomes
  // \docs\.\a\..\b and then \docs\b.
  const Row Rows[] = {
      {u"..\\x", "FS2:\\x"},
      {u"x", "FS2:\\docs\\x"},
      {u"\\x", "FS2:\\x"},
      {u"/y/z", "FS2:\\y\\z"},
      {u"FS3:x", "FS3:\\sub\\x"},
      {u"FS3:\\x", "FS3:\\x"},
      {u"FS2:.\\a\\..\\b", "FS2:\\docs\\b"},
  };
  for (const Row &Case : Rows) {
    EXPECT_EQ(Take(MakeFullPath(Case.Path)), Case.Full) << Narrow(std::u16string(Case.Path));
  }
  EXPECT_EQ(IsDirectoryPath(u"FS2:\\docs"), EFI_SUCCESS);
  EXPECT_EQ(IsDirectoryPath(u"a.txt"), EFI_NOT_FOUND);
  EXPECT_EQ(IsDirectoryPath(u"FS3:\\"), EFI_SUCCESS);
  // A name that does not exist is no directory, although its open fails with the same EFI_NOT_FOUND.
  EXPECT_NE(IsDirectoryPath(u"nothere"), EFI_SUCCESS);
  EXPECT_EQ(IsFilePath(u"a.txt"), EFI_SUCCESS);
  EXPECT_EQ(IsFilePath(u"FS2:\\docs"), EFI_NOT_FOUND);
  EXPECT_NE(IsFilePath(u"nothere.txt"), EFI_SUCCESS);

  EXPECT_EQ(Take(FindFileAlongPath(u"a.txt")), "a.txt");
  EXPECT_EQ(Take(FindFileAlongPath(u"tool.efi")), "FS2:\\efi\\tools\\tool.efi");
  EXPECT_EQ(Take(FindFileAlongPath(u"none.efi")), "<null>");
}

// ---- Opening by name and file lists ----

TEST_F(MappingsTest, SpecialNamesOpenTheShellsOwnRecords) {
  struct Row {
    const char16_t *Name;
    UINT64 Mode;
    EFI_STATUS Status;
    EFI_FILE_PROTOCOL *Record;
  };
  // Each stream opens for its own direction: output and errors for writing, input for reading. The
  // null file takes either, and its name is matched in any case.
  const Row Rows[] = {
      {u">o", EFI_FILE_MODE_READ, EFI_INVALID_PARAMETER, nullptr},
      {u">o", EFI_FILE_MODE_WRITE, EFI_SUCCESS, &StdOutFileObject},
      {u">e", EFI_FILE_MODE_WRITE, EFI_SUCCESS, &StdErrFileObject},
      {u">i", EFI_FILE_MODE_WRITE, EFI_INVALID_PARAMETER, nullptr},
      {u">i", EFI_FILE_MODE_READ, EFI_SUCCESS, &StdInFileObject},
      {u"nul", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, EFI_SUCCESS, &NulFileObject},
      {u"NULL", EFI_FILE_MODE_READ, EFI_SUCCESS, &NulFileObject},
      {u"nosuch:\\x", EFI_FILE_MODE_READ, EFI_NOT_FOUND, nullptr},
  };
  for (const Row &Case : Rows) {
    // Starts as a pointer that is not null, so the failing rows show that a failed open clears the
    // handle.
    SHELL_FILE_HANDLE Handle = reinterpret_cast<SHELL_FILE_HANDLE>(1);
    EXPECT_EQ(OpenFileByName(Case.Name, &Handle, Case.Mode), Case.Status) << Narrow(std::u16string(Case.Name));
    EXPECT_EQ(Handle, Case.Record) << Narrow(std::u16string(Case.Name));
  }
  // A shell variable opens as a file; a non-volatile one not for writing.
  SHELL_FILE_HANDLE Handle = nullptr;
  // The last argument says whether the variable is volatile; FALSE stores it as non-volatile.
  ASSERT_EQ(StoreShellVar(u"kept", u"v", FALSE), EFI_SUCCESS);
  EXPECT_EQ(OpenFileByName(u">vkept", &Handle, EFI_FILE_MODE_WRITE), EFI_INVALID_PARAMETER);
  ASSERT_EQ(OpenFileByName(u">vkept", &Handle, EFI_FILE_MODE_READ), EFI_SUCCESS);
  CloseFile(Handle);
  // A non-volatile variable is meant to last, so it is deleted to leave the variable store as the
  // test found it.
  StoreShellVar(u"kept", nullptr, FALSE);
}

TEST_F(MappingsTest, CreateAndDeleteByName) {
  SHELL_FILE_HANDLE Handle = nullptr;
  ASSERT_EQ(CreateFile(u"FS3:\\made.txt", 0, &Handle), EFI_SUCCESS);
  // Four bytes, the letters without the terminator. On return it holds the number of bytes
  // written.
  UINTN Size = 4;
  ASSERT_EQ(FileProtoWrite(Handle, &Size, const_cast<char *>("data")), EFI_SUCCESS);
  ASSERT_EQ(CloseFile(Handle), EFI_SUCCESS);
  // FS3: is the second host folder, so the result can be checked from outside the shell.
  EXPECT_TRUE(fs::exists(Dir / "vol1/made.txt"));
  EXPECT_EQ(DeleteFileByName(u"FS3:\\made.txt"), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(Dir / "vol1/made.txt"));
  EXPECT_EQ(CreateFile(u"nosuch:\\x", 0, &Handle), EFI_NOT_FOUND);
}

TEST_F(MappingsTest, FindFilesPatterns) {
  struct Row {
    const char16_t *Pattern;
    EFI_STATUS Status;
    std::vector<std::string> Names;
  };
  // A pattern has to start with a known mapping; a relative one is refused. Each star stands for
  // one level: "\*\*.txt" finds neither \top.txt nor \sub3\deep\y.txt. Without a wildcard,
  // "\docs\" names the directory itself and not what is in it.
  const Row Rows[] = {
      {u"FS2:\\docs\\*.txt", EFI_SUCCESS, {"FS2:\\docs\\a.txt", "FS2:\\docs\\b.TXT"}},
      {u"FS2:\\docs\\", EFI_SUCCESS, {"FS2:\\docs"}},
      {u"FS2:\\", EFI_SUCCESS, {"FS2:\\"}},
      // ".." matches too; its FullName is the cleaned path, the parent.
      {u"fs2:\\docs\\?.*", EFI_SUCCESS, {"FS2:\\", "FS2:\\docs\\a.txt", "FS2:\\docs\\b.TXT"}},
      {u"FS2:\\docs\\[ab].txt", EFI_SUCCESS, {"FS2:\\docs\\a.txt", "FS2:\\docs\\b.TXT"}},
      // Plain files and directories without a match on the way do not end the search.
      {u"FS2:\\*\\*.txt", EFI_SUCCESS, {"FS2:\\docs\\a.txt", "FS2:\\docs\\b.TXT", "FS2:\\sub1\\x.txt"}},
      {u"FS2:\\*\\*\\y.txt", EFI_SUCCESS, {"FS2:\\sub3\\deep\\y.txt"}},
      {u"HD0b:\\*", EFI_SUCCESS, {"FS0:\\ONFAT.TXT"}},
      {u"FS2:\\docs\\*.none", EFI_NOT_FOUND, {}},
      {u"docs\\*.txt", EFI_INVALID_PARAMETER, {}},
      {u"nosuch:\\*", EFI_INVALID_PARAMETER, {}},
  };
  for (const Row &Case : Rows) {
    // Starts as a pointer that is not null. The rows without a match rely on FindFiles clearing
    // it, since FullNames would otherwise follow it.
    EFI_SHELL_FILE_INFO *List = reinterpret_cast<EFI_SHELL_FILE_INFO *>(1);
    EXPECT_EQ(FindFiles(Case.Pattern, &List), Case.Status) << Narrow(std::u16string(Case.Pattern));
    std::vector<std::string> Names = FullNames(List);
    // Sorted so that the result does not depend on the order in which the host lists its folders.
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(Names, Case.Names) << Narrow(std::u16string(Case.Pattern));
    if (List != nullptr) FreeFileList(&List);
  }
}

TEST_F(MappingsTest, FileListEntriesCarryNamesAndInfo) {
  EFI_SHELL_FILE_INFO *List = nullptr;
  ASSERT_EQ(FindFiles(u"FS2:\\docs\\*", &List), EFI_SUCCESS);
  bool SawDot = false;
  for (LIST_LINK *Link = ListFirst(&List->Link); !ListIsHead(&List->Link, Link); Link = ListNext(Link)) {
    auto *Entry = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link);
    EXPECT_EQ(Entry->Status, EFI_SUCCESS);
    // FindFiles describes the files and leaves them closed; OpenFileList is the call that fills in
    // handles.
    EXPECT_EQ(Entry->Handle, nullptr);
    ASSERT_NE(Entry->Info, nullptr);
    EXPECT_EQ(Narrow(Entry->FileName), Narrow(Entry->Info->FileName));
    SawDot |= Narrow(Entry->FileName) == ".";
    if (Narrow(Entry->FileName) == "notes.md") {
      // notes.md was written with the single letter n.
      EXPECT_EQ(Entry->Info->FileSize, 1u);
      EXPECT_EQ(Narrow(Entry->FullName), "FS2:\\docs\\notes.md");
    }
  }
  EXPECT_TRUE(SawDot);
  FreeFileList(&List);

  // An empty directory has no entries but "." and ".."; FindFilesInDir lists them.
  SHELL_FILE_HANDLE Empty = nullptr;
  // An opened directory handle is enough for FindFilesInDir: it works out the full names from the
  // handle's own path.
  ASSERT_EQ(OpenFileByName(u"FS2:\\empty", &Empty, EFI_FILE_MODE_READ), EFI_SUCCESS);
  ASSERT_EQ(FindFilesInDir(Empty, &List), EFI_SUCCESS);
  // Full names are cleaned: "." is the directory itself, ".." its parent.
  EXPECT_EQ(FullNames(List), (std::vector<std::string>{"FS2:\\empty\\", "FS2:\\"}));
  FreeFileList(&List);
  CloseFile(Empty);

  // The root of vol1 has no "." and nothing else: nothing to list.
  SHELL_FILE_HANDLE Root = nullptr;
  ASSERT_EQ(OpenFileByName(u"FS3:\\", &Root, EFI_FILE_MODE_READ), EFI_SUCCESS);
  EXPECT_EQ(FindFilesInDir(Root, &List), EFI_NOT_FOUND);
  EXPECT_EQ(List, nullptr);
  CloseFile(Root);
}

TEST_F(MappingsTest, OpenFileListRelativeToCurrentDirectory) {
  ASSERT_EQ(SetCurDir(nullptr, u"FS2:\\docs"), EFI_SUCCESS);
  struct Row {
    const char16_t *Pattern;
    EFI_STATUS Status;
    std::vector<std::string> Names;
  };
  const Row Rows[] = {
      {u"*.txt", EFI_SUCCESS, {"FS2:\\docs\\a.txt", "FS2:\\docs\\b.TXT"}},
      {u".\\a.txt", EFI_SUCCESS, {"FS2:\\docs\\a.txt"}},
      {u"\\*.txt", EFI_SUCCESS, {"FS2:\\top.txt"}},
      {u"..\\sub1\\*", EFI_SUCCESS, {"FS2:\\", "FS2:\\sub1\\", "FS2:\\sub1\\x.txt"}},
      {u"none*", EFI_NOT_FOUND, {}},
  };
  for (const Row &Case : Rows) {
    // OpenFileList adds its matches to a list the caller provides, so a head without a file is
    // made and set up as an empty list first.
    EFI_SHELL_FILE_INFO *List = NewShellFileInfo(nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(List, nullptr);
    ListInit(&List->Link);
    // OpenFileList takes a writable pattern, so it gets a copy and not the constant in the table.
    std::u16string Pattern = Case.Pattern;
    EXPECT_EQ(OpenFileList(Pattern.data(), EFI_FILE_MODE_READ, &List), Case.Status) << Narrow(Pattern);
    std::vector<std::string> Names = FullNames(List);
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(Names, Case.Names) << Narrow(Pattern);
    for (LIST_LINK *Link = ListFirst(&List->Link); !ListIsHead(&List->Link, Link); Link = ListNext(Link)) {
      auto *Entry = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link);
      EXPECT_EQ(Entry->Status, EFI_SUCCESS);
      EXPECT_NE(Entry->Handle, nullptr);
    }
    // Closes the open handles as well and releases the head, which exists even when nothing was
    // found.
    FreeFileList(&List);
  }
  EFI_SHELL_FILE_INFO *NoHead = nullptr;
  std::u16string Pattern = u"*.txt";
  // There is no list to add to, and the call does not make one.
  EXPECT_EQ(OpenFileList(Pattern.data(), EFI_FILE_MODE_READ, &NoHead), EFI_INVALID_PARAMETER);
}

// A search down plain directory names gives the names as the volume spells them, and on a case-sensitive
// host folder holding several spellings takes the exact one or, with none, none of them.
TEST_F(MappingsTest, SearchThroughPlainNamesKeepsTheVolumesSpelling) {
  // Pair and PAIR are two folders on a case-sensitive host, while the shell treats names as equal
  // in any case.
  WriteHostFile(Dir / "vol0/twins/Pair/lower.txt", "l");
  WriteHostFile(Dir / "vol0/twins/PAIR/upper.txt", "u");
  WriteHostFile(Dir / "vol0/twins/file/not-a-dir.txt", "f");
  WriteHostFile(Dir / "vol0/twins/plain", "a file where a directory is asked for");
  struct Row {
    const char16_t *Pattern;
    EFI_STATUS Status;
    std::vector<std::string> Names;
  };
  // "pair" could mean either folder and is exactly neither, so nothing is found. "FILE" is not
  // exact either, but has a single candidate and is accepted as file. "plain" is a file, so
  // nothing can lie below it.
  const Row Rows[] = {
      {u"FS2:\\SUB3\\Deep\\*.txt", EFI_SUCCESS, {"FS2:\\sub3\\deep\\y.txt"}},
      {u"fs2:\\sub3\\deep\\Y.TXT", EFI_SUCCESS, {"FS2:\\sub3\\deep\\y.txt"}},
      {u"FS2:\\twins\\Pair\\*.txt", EFI_SUCCESS, {"FS2:\\twins\\Pair\\lower.txt"}},
      {u"FS2:\\twins\\PAIR\\*.txt", EFI_SUCCESS, {"FS2:\\twins\\PAIR\\upper.txt"}},
      {u"FS2:\\twins\\pair\\*.txt", EFI_NOT_FOUND, {}},
      {u"FS2:\\twins\\plain\\*", EFI_NOT_FOUND, {}},
      {u"FS2:\\twins\\nosuch\\*", EFI_NOT_FOUND, {}},
      {u"FS2:\\twins\\FILE\\*.txt", EFI_SUCCESS, {"FS2:\\twins\\file\\not-a-dir.txt"}},
  };
  for (const Row &Case : Rows) {
    EFI_SHELL_FILE_INFO *List = nullptr;
    EXPECT_EQ(FindFiles(Case.Pattern, &List), Case.Status) << Narrow(std::u16string(Case.Pattern));
    EXPECT_EQ(FullNames(List), Case.Names) << Narrow(std::u16string(Case.Pattern));
    if (List != nullptr) FreeFileList(&List);
  }
  // The directories opened on the way down are closed again, also in the searches that stopped
  // halfway.
  EXPECT_EQ(CountOpenFiles(), 0u);
}

// OpenFileList opens every match; each handle is known to the open-file list under its volume's names, so
// that it turns back into a shell path, and the list is empty again once the entries are freed.
TEST_F(MappingsTest, OpenFileListHandlesCarryTheVolumeNames) {
  // Asked for through F1:, the volume's second name, while the full names below begin with FS2:,
  // its first.
  std::u16string Pattern = u"F1:\\sub3\\deep\\*";
  EFI_SHELL_FILE_INFO *List = NewShellFileInfo(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(List, nullptr);
  ListInit(&List->Link);
  ASSERT_EQ(OpenFileList(Pattern.data(), EFI_FILE_MODE_READ, &List), EFI_SUCCESS);
  // Compared in list order: the directory itself from ".", its parent from "..", then the file.
  EXPECT_EQ(FullNames(List),
            (std::vector<std::string>{"FS2:\\sub3\\deep\\", "FS2:\\sub3\\", "FS2:\\sub3\\deep\\y.txt"}));
  for (LIST_LINK *Link = ListFirst(&List->Link); !ListIsHead(&List->Link, Link); Link = ListNext(Link)) {
    auto *Entry = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link);
    ASSERT_EQ(Entry->Status, EFI_SUCCESS) << Narrow(Entry->FullName);
    EXPECT_EQ(Narrow(PathOfOpenFile(Entry->Handle)), "FS2:;F1:") << Narrow(Entry->FullName);
  }
  // The dot entries are opened like any other match, so three names mean three handles.
  EXPECT_EQ(CountOpenFiles(), 3u);
  FreeFileList(&List);
  EXPECT_EQ(CountOpenFiles(), 0u);
}

// The open-file list stays exact while its table grows and shrinks back: every handle finds its own
// entry, the newest first when a handle is remembered twice.
TEST_F(MappingsTest, OpenFileListLookupsSurviveGrowth) {
  // The addresses of the elements serve as handles and are not read as files. The vector is made
  // at its full size, so the addresses stay valid and distinct.
  std::vector<UINT64> Handles(3000);
  std::vector<std::u16string> Paths;
  for (size_t Index = 0; Index < Handles.size(); ++Index)
    Paths.push_back(in_process_shell::Widen("FS" + std::to_string(Index) + ":"));
  for (size_t Index = 0; Index < Handles.size(); ++Index) {
    ASSERT_EQ(RememberOpenFile(&Handles[Index], reinterpret_cast<const CHAR16 *>(Paths[Index].c_str())),
              &Handles[Index]);
  }
  // A second record for a handle that is already known. It hides the older one and does not
  // replace it, so the count goes up to 3001.
  ASSERT_NE(RememberOpenFile(&Handles[7], u"newer"), nullptr);
  EXPECT_EQ(CountOpenFiles(), Handles.size() + 1);
  EXPECT_EQ(Narrow(PathOfOpenFile(&Handles[7])), "newer");
  // Removes the newest record alone; after it the older path of the same handle shows again.
  EXPECT_TRUE(ForgetOpenFile(&Handles[7]));
  EXPECT_EQ(Narrow(PathOfOpenFile(&Handles[7])), "FS7:");
  // Taking out every other handle leaves gaps all through the table, so the lookups that follow
  // have to get past them. 1500 records remain.
  for (size_t Index = 0; Index < Handles.size(); Index += 2) EXPECT_TRUE(ForgetOpenFile(&Handles[Index]));
  for (size_t Index = 0; Index < Handles.size(); ++Index) {
    const CHAR16 *Path = PathOfOpenFile(&Handles[Index]);
    if (Index % 2 == 0) {
      EXPECT_EQ(Path, nullptr) << Index;
    } else {
      ASSERT_NE(Path, nullptr) << Index;
      EXPECT_EQ(Narrow(Path), Narrow(Paths[Index])) << Index;
    }
  }
  // This handle was forgotten above; a second time there is nothing to remove, and the count must
  // not change.
  EXPECT_FALSE(ForgetOpenFile(&Handles[0]));
  EXPECT_EQ(CountOpenFiles(), Handles.size() / 2);
  FreeOpenFileList();
  EXPECT_EQ(CountOpenFiles(), 0u);
  EXPECT_EQ(PathOfOpenFile(&Handles[1]), nullptr);
}

// A search below a directory that a list still holds open starts from it instead of walking down from the
// root, and finds what that walk finds; a held directory that was renamed or deleted since is not taken,
// and the holder's own handle keeps its read position.
TEST_F(MappingsTest, SearchesBelowHeldDirectoriesFindWhatAWalkFinds) {
  const char16_t *Patterns[] = {
      u"FS2:\\sub3\\*", u"FS2:\\sub3\\deep\\*", u"FS2:\\docs\\*.txt", u"FS2:\\docs\\A.TXT",   u"FS2:\\DOCS\\*",
      u"FS2:\\docs\\",  u"FS2:\\sub1\\x.txt",   u"FS2:\\sub2\\*",     u"FS2:\\efi\\tools\\*", u"FS2:\\docs\\none*"};
  // Closes what it opened before it returns, so that no search leaves a directory open for the
  // next one to start from.
  auto Search = [&](const char16_t *Pattern, EFI_STATUS *Status) {
    EFI_SHELL_FILE_INFO *List = NewShellFileInfo(nullptr, nullptr, nullptr, nullptr);
    ListInit(&List->Link);
    std::u16string Text = Pattern;
    *Status = OpenFileList(Text.data(), EFI_FILE_MODE_READ, &List);
    std::vector<std::string> Names = FullNames(List);
    FreeFileList(&List);
    return Names;
  };
  // The answers with no directory held open, taken first as the measure for the same searches
  // later.
  std::vector<std::vector<std::string>> Walked;
  std::vector<EFI_STATUS> WalkedStatus;
  for (const char16_t *Pattern : Patterns) {
    EFI_STATUS Status = EFI_SUCCESS;
    Walked.push_back(Search(Pattern, &Status));
    WalkedStatus.push_back(Status);
  }
  std::u16string All = u"FS2:\\*";
  EFI_SHELL_FILE_INFO *Held = NewShellFileInfo(nullptr, nullptr, nullptr, nullptr);
  ListInit(&Held->Link);
  // Opens everything in the root of FS2:, so docs, sub1, sub2, sub3, efi and empty are all held
  // open from here on.
  ASSERT_EQ(OpenFileList(All.data(), EFI_FILE_MODE_READ, &Held), EFI_SUCCESS);
  for (size_t Index = 0; Index < std::size(Patterns); ++Index) {
    EFI_STATUS Status = EFI_SUCCESS;
    // Order counts as well: the names are compared as they come, unsorted.
    EXPECT_EQ(Search(Patterns[Index], &Status), Walked[Index]) << Narrow(std::u16string(Patterns[Index]));
    EXPECT_EQ(Status, WalkedStatus[Index]) << Narrow(std::u16string(Patterns[Index]));
  }

  SHELL_FILE_HANDLE Docs = nullptr;
  for (LIST_LINK *Link = ListFirst(&Held->Link); !ListIsHead(&Held->Link, Link); Link = ListNext(Link)) {
    auto *Entry = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link);
    if (Narrow(Entry->FullName) == "FS2:\\docs") Docs = Entry->Handle;
  }
  ASSERT_NE(Docs, nullptr);
  EFI_FILE_INFO *Read = nullptr;
  // Reads the first entry through the held handle, which leaves its position just before "..".
  ASSERT_EQ(FileProtoFirstEntry(Docs, &Read), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Read->FileName), ".");
  EFI_STATUS Status = EFI_SUCCESS;
  // The two dot entries, a.txt, b.TXT and notes.md. The search has to read this directory from its
  // start without moving the handle the list holds.
  EXPECT_EQ(Search(u"FS2:\\docs\\*", &Status).size(), 5u);
  BOOLEAN NoMore = FALSE;
  // Goes on from where the first read stopped; had the search used this handle, another entry or
  // the end would come here.
  ASSERT_EQ(FileProtoNextEntry(Docs, Read, &NoMore), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Read->FileName), "..");
  PoolRelease(Read);

  // sub1 renamed and empty deleted through handles of their own, while the list still holds both.
  SHELL_FILE_HANDLE Change = nullptr;
  ASSERT_EQ(OpenFileByName(u"FS2:\\sub1", &Change, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE), EFI_SUCCESS);
  EFI_FILE_INFO *Info = FileProtoGetInfo(Change);
  ASSERT_NE(Info, nullptr);
  // The name follows the fixed part of the record, so the buffer needs room for that part and for
  // "moved" with its terminator.
  std::vector<UINT8> Renamed(SIZE_OF_EFI_FILE_INFO + sizeof(u"moved"));
  // The fixed part is copied from the directory's present record, so that setting it changes the
  // name and leaves the other values alone.
  std::memcpy(Renamed.data(), Info, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(Renamed.data() + SIZE_OF_EFI_FILE_INFO, u"moved", sizeof(u"moved"));
  // The record's own length has to include the new name, which is not as long as the old one.
  reinterpret_cast<EFI_FILE_INFO *>(Renamed.data())->Size = Renamed.size();
  PoolRelease(Info);
  ASSERT_EQ(FileProtoSetInfo(Change, reinterpret_cast<EFI_FILE_INFO *>(Renamed.data())), EFI_SUCCESS);
  CloseFile(Change);
  ASSERT_EQ(OpenFileByName(u"FS2:\\empty", &Change, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE), EFI_SUCCESS);
  // Deleting also closes the handle, so no CloseFile follows.
  ASSERT_EQ(DeleteFile(Change), EFI_SUCCESS);
  // The held handle was opened as sub1, but the directory now has another name. Taking the handle
  // by its old name would find x.txt where no such path exists any more.
  EXPECT_EQ(Search(u"FS2:\\sub1\\*", &Status), std::vector<std::string>{});
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(Search(u"FS2:\\moved\\x.txt", &Status), std::vector<std::string>{"FS2:\\moved\\x.txt"});
  EXPECT_EQ(Search(u"FS2:\\empty\\*", &Status), std::vector<std::string>{});
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  // Releases the handles of the renamed and the deleted directory too; both must leave the
  // open-file list.
  FreeFileList(&Held);
  EXPECT_EQ(CountOpenFiles(), 0u);
}

TEST_F(MappingsTest, OpenFilesByPatternDropsQuotesAndDuplicates) {
  ASSERT_EQ(SetCurDir(nullptr, u"FS2:\\docs"), EFI_SUCCESS);
  EFI_SHELL_FILE_INFO *List = nullptr;
  // The quotes go before the search, also those in the middle: "a.t""xt" asks for a.txt.
  ASSERT_EQ(OpenFilesByPattern(u"\"a.t\"\"xt\"", EFI_FILE_MODE_READ, &List), EFI_SUCCESS);
  EXPECT_EQ(FullNames(List), (std::vector<std::string>{"FS2:\\docs\\a.txt"}));
  // The same file again through another pattern is not listed twice.
  ASSERT_EQ(OpenFilesByPattern(u"a.*", EFI_FILE_MODE_READ, &List), EFI_SUCCESS);
  EXPECT_EQ(FullNames(List), (std::vector<std::string>{"FS2:\\docs\\a.txt"}));
  // Clears List as well as freeing it, so the next call starts a new list and does not add to the
  // old one.
  ReleaseFileList(&List);
  EXPECT_EQ(OpenFilesByPattern(u"none*", EFI_FILE_MODE_READ, &List), EFI_NOT_FOUND);
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(FileExistsByPattern(u"b.txt"), EFI_SUCCESS);
  EXPECT_EQ(FileExistsByPattern(u"c.txt"), EFI_NOT_FOUND);
}

TEST_F(MappingsTest, DirectoryHandleTurnsBackIntoItsShellPath) {
  SHELL_FILE_HANDLE Handle = nullptr;
  ASSERT_EQ(OpenFileByName(u"F1:\\sub3\\deep", &Handle, EFI_FILE_MODE_READ), EFI_SUCCESS);
  // The handle carries all names of its volume, joined by semicolons and with the first mapping in
  // front, although it was opened through F1:.
  EXPECT_EQ(Narrow(PathOfOpenFile(Handle)), "FS2:;F1:");
  EFI_SHELL_FILE_INFO *List = nullptr;
  ASSERT_EQ(FindFilesInDir(Handle, &List), EFI_SUCCESS);
  std::vector<std::string> Names = FullNames(List);
  // The full name is made from the handle alone and begins with the first of those names.
  EXPECT_NE(std::find(Names.begin(), Names.end(), "FS2:\\sub3\\deep\\y.txt"), Names.end());
  FreeFileList(&List);
  CloseFile(Handle);
  // The closed handle serves here as a key to look up and is not used as a file.
  EXPECT_EQ(PathOfOpenFile(Handle), nullptr);
}

// Every allocation of a rebuild and of a wildcard search may fail: nothing leaks (the fixture counts
// the pool at the end) and nothing crashes; the result is an error or the full answer.
TEST_F(MappingsTest, FailedAllocationsLeakNothing) {
  ASSERT_EQ(SetCurDir(nullptr, u"FS2:\\docs"), EFI_SUCCESS);
  // Each round makes a later allocation fail, until a round finishes without reaching the chosen
  // one. The bound of 5000 just keeps a sweep that never gets there from running on.
  for (UINTN Nth = 1; Nth < 5000; Nth++) {
    host::FailAllocationAfter(Nth, nullptr);
    EFI_STATUS Status = BuildStartupMappings();
    // Read before the injection is switched off on the next line, and kept for the decision below.
    bool Failed = host::AllocationFailureHappened();
    host::FailAllocationAfter(0, nullptr);
    // Strings handed out by the shell during the round are released here, so that they do not pile
    // up over the sweep.
    RestoreReturnedBuffers(nullptr);
    if (!Failed) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(MapNames().size(), 11u);
      EXPECT_GT(Nth, 20u);  // the sweep went through the rebuild's allocations
      break;
    }
  }
  for (UINTN Nth = 1; Nth < 5000; Nth++) {
    EFI_SHELL_FILE_INFO *List = nullptr;
    host::FailAllocationAfter(Nth, nullptr);
    // The first sweep ended on a rebuild without a failure, so the mappings are complete here and
    // a shortfall comes from the search alone.
    EFI_STATUS Status = FindFiles(u"FS2:\\*\\*.txt", &List);
    bool Failed = host::AllocationFailureHappened();
    host::FailAllocationAfter(0, nullptr);
    // A failed search must not hand out the part of the list it had already built.
    if (EFI_ERROR(Status)) EXPECT_EQ(List, nullptr);
    UINTN Found = FullNames(List).size();
    if (List != nullptr) FreeFileList(&List);
    RestoreReturnedBuffers(nullptr);
    if (!Failed) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      // docs\a.txt, docs\b.TXT and sub1\x.txt.
      EXPECT_EQ(Found, 3u);
      // Guards the test itself: a sweep that ended after a few rounds would have exercised little
      // of the search.
      EXPECT_GT(Nth, 20u);
      break;
    }
  }
  EXPECT_EQ(CountOpenFiles(), 0u);
}

// A change of directory or mapping that runs out of memory at any allocation changes nothing: the
// current mapping, its directory and "cwd" stay together.
TEST_F(MappingsTest, FailedChangesLeaveMappingsAsTheyWere) {
  struct Change {
    const char16_t *FileSystem;
    const char16_t *Dir;
    const char *Cwd;  // after the change went through
  };
  // Each change starts from FS2:\docs. They cover moving to another volume, moving within the
  // current one, naming a bare volume, and setting the directory of a volume given by name.
  const Change Changes[] = {
      {nullptr, u"FS3:\\sub", "FS3:\\sub"},
      {nullptr, u"\\other", "FS2:\\other"},
      {nullptr, u"FS3:", "FS3:\\sub"},  // a bare name keeps the directory the first change gave it
      {u"FS2:", u"deep", "FS2:\\deep"},
  };
  for (const Change &C : Changes) {
    SCOPED_TRACE(Narrow(std::u16string(C.Dir)));
    bool Completed = false;
    for (UINTN Nth = 1; Nth < 200 && !Completed; Nth++) {
      // Puts the start back with the injection off, since the round before may have gone through
      // and moved the current directory.
      ASSERT_EQ(SetCurDir(nullptr, u"FS2:\\docs"), EFI_SUCCESS);
      RestoreReturnedBuffers(nullptr);
      host::FailAllocationAfter(Nth, nullptr);
      EFI_STATUS Status = SetCurDir(C.FileSystem, C.Dir);
      bool Failed = host::AllocationFailureHappened();
      host::FailAllocationAfter(0, nullptr);
      if (EFI_ERROR(Status)) {
        // The arguments are valid, so the injected failure is the one reason this call may have to
        // fail.
        EXPECT_TRUE(Failed);
        EXPECT_EQ(Narrow(GetCurDir(nullptr)), "FS2:\\docs") << Nth;
        ASSERT_NE(gCommandLibrary.CurrentMap, nullptr);
        EXPECT_EQ(Narrow(gCommandLibrary.CurrentMap->Name), "FS2:");
        EXPECT_EQ(Narrow(GetCurDir(u"FS2:")), "FS2:\\docs");
      } else {
        EXPECT_EQ(Narrow(GetCurDir(nullptr)), C.Cwd);
        // A change can succeed although an allocation failed on the way. The sweep therefore goes
        // on until a round meets no failure at all.
        Completed = !Failed;
      }
      RestoreReturnedBuffers(nullptr);
    }
    EXPECT_TRUE(Completed);
  }

  // Replacing the current mapping: out of memory, the name keeps its device and stays current.
  ASSERT_EQ(SetCurDir(nullptr, u"FS2:\\docs"), EFI_SUCCESS);
  const EFI_DEVICE_PATH_PROTOCOL *Before = GetDevicePathFromMap(u"FS2:");
  ASSERT_NE(Before, nullptr);
  // Kept as bytes and not as a pointer, because the mapping that owns the path may be replaced.
  std::vector<UINT8> OldPath(reinterpret_cast<const UINT8 *>(Before),
                             reinterpret_cast<const UINT8 *>(Before) + DevicePathByteSize(Before));
  // A copy of its own, so that Target does not depend on the FS3: mapping while FS2: is being
  // changed.
  EFI_DEVICE_PATH_PROTOCOL *Target = DevicePathClone(GetDevicePathFromMap(u"FS3:"));
  ASSERT_NE(Target, nullptr);
  bool Replaced = false;
  for (UINTN Nth = 1; Nth < 200 && !Replaced; Nth++) {
    host::FailAllocationAfter(Nth, nullptr);
    EFI_STATUS Status = SetMap(Target, u"FS2:");
    host::FailAllocationAfter(0, nullptr);
    if (EFI_ERROR(Status)) {
      const EFI_DEVICE_PATH_PROTOCOL *Now = GetDevicePathFromMap(u"FS2:");
      ASSERT_NE(Now, nullptr) << Nth;
      // The same bytes mean the same device: a failed replacement must not have removed the old
      // mapping first.
      EXPECT_EQ(std::vector<UINT8>(reinterpret_cast<const UINT8 *>(Now),
                                   reinterpret_cast<const UINT8 *>(Now) + DevicePathByteSize(Now)),
                OldPath);
      ASSERT_NE(gCommandLibrary.CurrentMap, nullptr);
      EXPECT_EQ(Narrow(GetCurDir(nullptr)), "FS2:\\docs");
    } else {
      Replaced = true;
      // The replacement went through, so the name stays current at the root of its new device and
      // \docs is gone.
      EXPECT_EQ(Narrow(GetCurDir(nullptr)), "FS2:");
    }
    RestoreReturnedBuffers(nullptr);
  }
  EXPECT_TRUE(Replaced);
  PoolRelease(Target);
}

// ---- Handle numbers and relationships ----

TEST_F(MappingsTest, HandleNumbersStayStable) {
  UINTN Count = 0;
  EFI_HANDLE *All = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &All), EFI_SUCCESS);
  // Numbers start at 1 and follow the firmware's own order of handles, so the first handle in this
  // buffer has number 1 and the last has Count.
  EXPECT_EQ(HandleFromIndex(1), All[0]);
  EXPECT_EQ(IndexFromHandle(All[Count - 1]), Count);
  EXPECT_EQ(HandleFromIndex(Count + 1), nullptr);
  PoolRelease(All);

  // A new handle gets the next number; once gone, its number gives nothing and is not reused.
  EFI_HANDLE Added = nullptr;
  // Just an address to install as the interface; nothing in this test calls block I/O through it.
  // It is static so that it stays valid while installed.
  static UINT8 Dummy;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Added, &gEfiBlockIoProtocolGuid, EFI_NATIVE_INTERFACE, &Dummy), EFI_SUCCESS);
  UINTN AddedIndex = IndexFromHandle(Added);
  EXPECT_EQ(AddedIndex, Count + 1);
  EXPECT_EQ(HandleFromIndex(AddedIndex), Added);
  // Removing a handle's last protocol removes the handle, so its number no longer leads to
  // anything.
  ASSERT_EQ(gBS->UninstallProtocolInterface(Added, &gEfiBlockIoProtocolGuid, &Dummy), EFI_SUCCESS);
  EXPECT_EQ(HandleFromIndex(AddedIndex), nullptr);
  EFI_HANDLE Later = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Later, &gEfiBlockIoProtocolGuid, EFI_NATIVE_INTERFACE, &Dummy), EFI_SUCCESS);
  // A user may still have the old number in mind, so a later handle has to get a higher one, even
  // if the firmware gives it the same address.
  EXPECT_GT(IndexFromHandle(Later), AddedIndex);
  gBS->UninstallProtocolInterface(Later, &gEfiBlockIoProtocolGuid, &Dummy);
}

TEST_F(MappingsTest, HandleRolesOfDiskAndPartitions) {
  EFI_HANDLE *Blocks = GetHandlesWithProtocol(&gEfiBlockIoProtocolGuid);
  ASSERT_NE(Blocks, nullptr);
  // The whole disk is the one whose path has no partition node.
  EFI_HANDLE Disk = nullptr;
  for (UINTN Index = 0; Blocks[Index] != nullptr; Index++) {
    // Partition nodes print as HD(...), so the block device whose text has none is the whole disk.
    // Host volumes do not come up here, as they have no block I/O.
    if (Take(DevicePathAsText(DevicePathOfHandle(Blocks[Index]), FALSE, FALSE)).find("HD(") == std::string::npos) {
      Disk = Blocks[Index];
    }
  }
  PoolRelease(Blocks);
  ASSERT_NE(Disk, nullptr);

  UINTN Count = 0;
  EFI_HANDLE *Children = nullptr;
  // This form of the call, without a driver, refuses to look for children; ClassifyHandles is used
  // for that below.
  EXPECT_EQ(FindRelatedHandles(nullptr, Disk, HANDLE_ROLE_CHILD, &Count, &Children), EFI_INVALID_PARAMETER);
  // The firmware's partition code made the two partitions as children of the disk.
  ASSERT_EQ(FindRelatedHandles(nullptr, Disk, HANDLE_ROLE_PARENT, &Count, nullptr), EFI_NOT_FOUND);
  UINTN All = 0;
  EFI_HANDLE *Handles = nullptr;
  HANDLE_ROLE *Roles = nullptr;
  // Gives two arrays of the same length, where Roles[Index] belongs to Handles[Index]. The caller
  // releases both.
  ASSERT_EQ(ClassifyHandles(nullptr, Disk, &All, &Handles, &Roles), EFI_SUCCESS);
  UINTN ChildCount = 0;
  UINTN BusDrivers = 0;
  for (UINTN Index = 0; Index < All; Index++) {
    constexpr HANDLE_ROLE kChild = HANDLE_ROLE_DEVICE | HANDLE_ROLE_CHILD;
    // Roles are sets of bits, so both bits have to be present; a test for any of them would also
    // count plain devices.
    if ((Roles[Index] & kChild) == kChild) ChildCount++;
    if ((Roles[Index] & (HANDLE_ROLE_DEVICE_DRIVER | HANDLE_ROLE_BUS_DRIVER)) ==
        (HANDLE_ROLE_DEVICE_DRIVER | HANDLE_ROLE_BUS_DRIVER)) {
      BusDrivers++;
    }
    if (Handles[Index] == Disk) EXPECT_EQ(Roles[Index] & 0x500, 0x500u);
  }
  EXPECT_EQ(ChildCount, 2u);
  // The partition code manages the disk and makes children of it, so it has the device-driver and
  // the bus-driver role at once.
  EXPECT_EQ(BusDrivers, 1u);
  PoolRelease(Handles);
  PoolRelease(Roles);

  // A partition's parent is the disk.
  EFI_HANDLE Partition = nullptr;
  {
    // LocateDevicePath moves the pointer it is given, so Walker goes along a clone while Path
    // keeps the start for the release.
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathClone(GetDevicePathFromMap(u"BLK1:"));
    EFI_DEVICE_PATH_PROTOCOL *Walker = Path;
    ASSERT_EQ(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Walker, &Partition), EFI_SUCCESS);
    PoolRelease(Path);
  }
  EFI_HANDLE *Parents = nullptr;
  ASSERT_EQ(FindRelatedHandles(nullptr, Partition, HANDLE_ROLE_PARENT, &Count, &Parents), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(Parents[0], Disk);
  // The array ends with a null handle behind its Count entries, so it can be walked without the
  // count.
  EXPECT_EQ(Parents[1], nullptr);
  PoolRelease(Parents);

  // No driver offers component names here: the device path's text names the device.
  CHAR16 *Name = nullptr;
  constexpr UINT32 kBoth = EFI_DEVICE_NAME_USE_COMPONENT_NAME | EFI_DEVICE_NAME_USE_DEVICE_PATH;
  ASSERT_EQ(GetDeviceName(Partition, kBoth, nullptr, &Name), EFI_SUCCESS);
  // The expected text is made with both text options on, unlike elsewhere in these tests.
  EXPECT_EQ(Take(Name), Take(DevicePathAsText(DevicePathOfHandle(Partition), TRUE, TRUE)));
  // With the device path not allowed as a source, there is nothing left to name the partition by.
  // With no source chosen at all, the call is refused.
  EXPECT_EQ(GetDeviceName(Partition, EFI_DEVICE_NAME_USE_COMPONENT_NAME, nullptr, &Name), EFI_NOT_FOUND);
  EXPECT_EQ(GetDeviceName(Partition, 0, nullptr, &Name), EFI_INVALID_PARAMETER);
}

// A driver that manages the disk names it, and names each partition as the disk's child.
EFI_HANDLE gNamedDisk;
// The language code the driver was last asked in, so that a test can see which of the driver's
// languages was picked.
std::string gAskedLanguage;
// Answers for the disk alone: with no child the name is the disk's, with a child it is a
// partition's. The language is noted first, so it is recorded for refused controllers as well.
EFI_STATUS FakeControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE Controller, EFI_HANDLE Child,
                              const CHAR8 *Language, CHAR16 **Name) {
  gAskedLanguage = reinterpret_cast<const char *>(Language);
  if (Controller != gNamedDisk) return EFI_UNSUPPORTED;
  // Static, because the pointer handed out has to stay valid after the return.
  static CHAR16 DiskName[] = u"Fake Disk";
  static CHAR16 PartitionName[] = u"Fake Partition";
  *Name = Child == nullptr ? DiskName : PartitionName;
  return EFI_SUCCESS;
}

TEST_F(MappingsTest, DeviceNamesComeFromTheManagingDriver) {
  EFI_HANDLE Disk = nullptr;
  EFI_HANDLE Partition = nullptr;
  for (const char16_t *Name : {u"BLK0:", u"BLK1:"}) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathClone(GetDevicePathFromMap(Name));
    EFI_DEVICE_PATH_PROTOCOL *Walker = Path;
    // The fourth character of the mapping name, 0 or 1, decides which handle is filled in. BLK0:
    // is the whole disk and BLK1: its first partition.
    ASSERT_EQ(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Walker, Name[3] == u'0' ? &Disk : &Partition),
              EFI_SUCCESS);
    PoolRelease(Path);
  }
  gNamedDisk = Disk;
  // Stands for the driver's binding by its address alone; no function of it is called here.
  static UINT8 Binding;
  static EFI_COMPONENT_NAME2_PROTOCOL Names = {nullptr, FakeControllerName,
                                               reinterpret_cast<const CHAR8 *>("fr-FR;en-US")};
  // Null makes the first installation create a new handle, and the second adds its protocol to
  // that same handle.
  EFI_HANDLE Driver = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Driver, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Binding),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallProtocolInterface(&Driver, &gEfiComponentName2ProtocolGuid, EFI_NATIVE_INTERFACE, &Names),
            EFI_SUCCESS);
  VOID *Interface = nullptr;
  // Opening a protocol of the disk as its driver is what makes Driver the managing one. Without
  // this the name search would have no reason to ask it.
  ASSERT_EQ(gBS->OpenProtocol(Disk, &gEfiDevicePathProtocolGuid, &Interface, Driver, Disk, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  struct Row {
    EFI_HANDLE Device;
    const char *Language;
    const char *Name;
    const char *Asked;
  };
  // "en" is not one of the driver's languages, so the related en-US is used. For the partition the
  // driver of its parent disk is asked, with the partition as the child.
  const Row Rows[] = {
      {Disk, "en-US", "Fake Disk", "en-US"},
      {Disk, nullptr, "Fake Disk", "fr-FR"},  // no PlatformLang: the driver's first language
      {Partition, "en", "Fake Partition", "en-US"},
  };
  for (const Row &Case : Rows) {
    CHAR16 *Name = nullptr;
    EXPECT_EQ(GetDeviceName(Case.Device, EFI_DEVICE_NAME_USE_COMPONENT_NAME,
                            reinterpret_cast<CHAR8 *>(const_cast<char *>(Case.Language)), &Name),
              EFI_SUCCESS);
    // Take releases the name, so GetDeviceName has to return a pool copy and not the driver's own
    // static text.
    EXPECT_EQ(Take(Name), Case.Name);
    EXPECT_EQ(gAskedLanguage, Case.Asked);
  }
  UINTN Count = 0;
  EFI_HANDLE *Managing = nullptr;
  // Both bits together ask for the handles of drivers that manage the disk, without the drivers of
  // anything else.
  constexpr HANDLE_ROLE kManaging = HANDLE_ROLE_DRIVER_BINDING | HANDLE_ROLE_DEVICE_DRIVER;
  ASSERT_EQ(FindRelatedHandles(nullptr, Disk, kManaging, &Count, &Managing), EFI_SUCCESS);
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(Managing[0], Driver);
  PoolRelease(Managing);

  // The open is closed before the protocols go, and the handle disappears with its last one. The
  // interfaces live in this test, so they must not remain in the machine.
  gBS->CloseProtocol(Disk, &gEfiDevicePathProtocolGuid, Driver, Disk);
  gBS->UninstallProtocolInterface(Driver, &gEfiComponentName2ProtocolGuid, &Names);
  gBS->UninstallProtocolInterface(Driver, &gEfiDriverBindingProtocolGuid, &Binding);
}

TEST_F(MappingsTest, HandlesWithAnyProtocolListEachOnce) {
  // The list of protocols ends with a null pointer, like the list of handles that comes back.
  const EFI_GUID *Both[] = {&gEfiBlockIoProtocolGuid, &gEfiSimpleFileSystemProtocolGuid, nullptr};
  EFI_HANDLE *Handles = GetHandlesWithAnyProtocol(Both);
  ASSERT_NE(Handles, nullptr);
  UINTN Count = 0;
  while (Handles[Count] != nullptr) Count++;
  // Disk + two partitions (both protocols on each partition) + two host volumes.
  EXPECT_EQ(Count, 5u);
  PoolRelease(Handles);
  const EFI_GUID *None[] = {&gEfiUsbIoProtocolGuid, nullptr};
  // No handle at all gives null and not an empty list, so there is nothing to release.
  EXPECT_EQ(GetHandlesWithAnyProtocol(None), nullptr);
}

}  // namespace

namespace {

// Reads the variable from the machine's store and not through the shell, so it also works after
// the shell's run has ended. An absent variable is told apart from an empty one.
std::string StoredShellVariable(const std::u16string &Name) {
  std::vector<UINT8> Data;
  if (host::runtime::ReadVariable(Name, gShellVariableGuid, &Data, nullptr) != EFI_SUCCESS) return "<absent>";
  std::string Text;
  // The value is UCS-2 with the low byte first, so every second byte is a character. The bound
  // leaves out a single byte at the end.
  for (size_t Index = 0; Index + 1 < Data.size(); Index += 2) Text += static_cast<char>(Data[Index]);
  return Text;
}

// The Shell image makes its mappings at start-up; a mapping name on its own line changes the current
// file system, and the prompt shows it.
TEST(MappingsMachine, StartupMappingsAndChangingTheCurrentFileSystem) {
  char Template[] = "/tmp/shell-map-machine-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  fs::path Dir = Template;
  fs::create_directories(Dir / "vol0/docs");
  host::MachineConfig Config;
  Config.Volumes = {(Dir / "vol0").string()};
  ASSERT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  // Queued before the boot, as the shell runs inside the BootApplication call. An unknown mapping
  // comes first, to show that the shell reports it and goes on.
  ASSERT_TRUE(host::ConsoleKeys()->PushText("nosuch:{enter}fs0:{enter}F0:{enter}"));
  host::BootResult Result = host::BootApplication(host::ImagePath("Shell"), u"-nostartup");
  // Transcript and variables belong to the machine, so they are copied before Shutdown takes them
  // away. The checks come after the cleanup, so a failed one leaves no folder behind.
  std::string Transcript = host::ConsoleGrid()->Transcript();
  std::string Cwd = StoredShellVariable(u"cwd");
  std::string Path = StoredShellVariable(u"path");
  host::Shutdown();
  std::error_code Ignored;
  fs::remove_all(Dir, Ignored);

  EXPECT_EQ(Result.LoadStatus, EFI_SUCCESS);
  EXPECT_NE(Transcript.find("'nosuch:' is not a valid mapping."), std::string::npos) << Transcript;
  // The prompt after "fs0:" followed by the next typed line: the name is shown as the mapping
  // spells it, not as it was typed.
  EXPECT_NE(Transcript.find("FS0:\\> F0:"), std::string::npos) << Transcript;
  // "FS0:\> " does not contain this text, so the match can come from the last prompt alone.
  EXPECT_NE(Transcript.find("F0:\\> "), std::string::npos) << Transcript;
  // The run ended with the input, in the middle of the shell's life.
  EXPECT_EQ(Cwd, "F0:");
  // The one volume has the names FS0: and F0:, but its directories are listed once, under the
  // first.
  EXPECT_EQ(Path, "FS0:\\efi\\tools\\;FS0:\\efi\\boot\\;FS0:\\");
}

}  // namespace
