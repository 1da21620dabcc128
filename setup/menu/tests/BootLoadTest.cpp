// Booting load options on a host machine: a test application records how it was started; short forms
// are expanded over host volumes and an mtools-made disk; the image check is compared with llvm-readobj
// on lld-linked PE files and damaged copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/boot/BootDevices.h"
#include "host/boot/PlatformTables.h"
#include "host/firmware/Machine.h"
#include "setup/menu/tests/MenuTestMachine.h"
#include "host/runtime/Runtime.h"
#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/menu/BootDescription.h"
#include "setup/menu/BootLoad.h"
#include "setup/menu/LoadOption.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/SimpleFileSystem.h"

// Starts load options on a host machine and checks which file ran, with what data, and what status
// the option record keeps. SetUp only lays out files and fills Config; a test adds what else the
// machine needs, calls Boot, and then works with BootLoadOption or the path functions. The probe
// application leaves a variable behind, which ProbeRecord turns into one line of text and deletes,
// so that the next start is judged alone. Other tests look at cached partition paths, at
// allocation counts, and at IsPeApplicationImage beside llvm-readobj.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;
using host::boot::AppendEnd;
using host::boot::AppendFileNode;
using host::boot::AppendNode;
using host::boot::Bytes;

// The vendor GUID of the BootProbeRecord variable. The probe has to store its record under the
// same GUID, or each start would read as "<not started>".
constexpr EFI_GUID kProbeGuid = {0x6C2F0D5E, 0x2B7A, 0x4E1D, {0x9A, 0x51, 0x0B, 0x07, 0x7A, 0x11, 0x22, 0x33}};

// A file that cannot be opened gives an empty string and no error, which is why SetUp checks the
// probe's content before using it.
std::string ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}
// Creates the parent directories first, so SetUp can write deep paths such as EFI/BOOT without
// preparing them. An existing file is replaced.
void WriteFile(const fs::path &Path, const std::string &Data) {
  fs::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Data;
}
// Returns standard output and error together. A silent success is the empty string, so callers can
// compare with "". A failure adds the raw wait status from pclose, so exit code 1 shows as "<exit
// 256>".
std::string HostShell(const std::string &Command) {
  std::string Out;
  FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) return "<no shell>";
  char Buffer[512];
  while (size_t Got = fread(Buffer, 1, sizeof Buffer, Pipe)) Out.append(Buffer, Got);
  int Status = pclose(Pipe);
  if (Status != 0) Out += "\n<exit " + std::to_string(Status) + ">";
  return Out;
}
std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; Text != nullptr && *Text; ++Text) Out += static_cast<char>(*Text);
  return Out;
}
// Gives UTF-16 bytes, low byte first, with a terminating zero character: u"exit" becomes 10 bytes.
// The terminator counts as part of the optional data when the result is stored in an option.
Bytes Wide(const std::u16string &Text) {
  Bytes B;
  for (char16_t C : Text) B.push_back(static_cast<UINT8>(C)), B.push_back(static_cast<UINT8>(C >> 8));
  B.push_back(0);
  B.push_back(0);
  return B;
}

// The open path is 18 bytes long: a 12-byte ACPI node and a 6-byte PCI node. The check with
// another MAC address further down relies on that length to find its byte.
Bytes Pci(UINT8 Device) {
  Bytes P;
  AppendNode(P, 2, 1, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
  return AppendNode(P, 1, 1, {0, Device});
}

// What the probe saw, or "<not started>".
std::string ProbeRecord() {
  // The record starts with two bytes for the current boot number, low byte first, and one for the
  // parent flag; the remaining bytes are the options. The bytes 01 00 00 07 read "current=0001
  // parent=0 options=07". Fewer than three bytes count as no start.
  std::vector<UINT8> Data;
  if (host::runtime::ReadVariable(u"BootProbeRecord", kProbeGuid, &Data) != EFI_SUCCESS || Data.size() < 3) {
    return "<not started>";
  }
  char Text[64];
  std::snprintf(Text, sizeof(Text), "current=%04x parent=%d options=", Data[0] | Data[1] << 8, Data[2]);
  std::string Out = Text;
  for (size_t I = 3; I < Data.size(); ++I) {
    std::snprintf(Text, sizeof(Text), "%02x", Data[I]);
    Out += Text;
  }
  // A dash marks a start without options, so it cannot be mistaken for a line that was cut off.
  if (Data.size() == 3) Out += "-";
  // Writing no data with attributes 0 deletes the variable. Without this, a case whose image never
  // starts would see the record of the case before it.
  host::runtime::WriteVariable(u"BootProbeRecord", kProbeGuid, 0, {});
  return Out;
}

// SetUp leaves the machine switched off: volumes and disks are taken from Config when Boot starts
// it, so a test that needs a disk has to call MakeTwoPartitionDisk before Boot.
class BootLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/boot-load-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    std::string Probe = ReadFile(host::ImagePath("MenuBootProbe"));
    ASSERT_FALSE(Probe.empty());
    // BOOTAA64.EFI under EFI/BOOT is the default boot file for removable media on AArch64. The
    // same probe is also stored as app.efi, so that options can name a file outright.
    WriteFile(Dir / "volume" / "EFI" / "BOOT" / "BOOTAA64.EFI", Probe);
    WriteFile(Dir / "volume" / "app.efi", Probe);
    // The next three entries must all be refused for different reasons: an image that is a driver
    // and no application, 200 bytes without any headers, and a directory whose name looks like an
    // image.
    WriteFile(Dir / "volume" / "driver.efi", ReadFile(host::ImagePath("FormDisplay")));
    WriteFile(Dir / "volume" / "text.efi", std::string(200, 'x'));
    fs::create_directories(Dir / "volume" / "folder.efi");
    Config.Volumes = {(Dir / "volume").string()};
  }
  void Boot() { ASSERT_EQ(menu_test::StartMachine(Config), EFI_SUCCESS); }
  void TearDown() override {
    // The machine stops before its directory is deleted, because the volume is served from there.
    menu_test::StopMachine();
    fs::remove_all(Dir);
  }
  // The device path of the Nth file system (as bytes, end node included).
  Bytes VolumePath(UINTN Index = 0) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    EXPECT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles),
              EFI_SUCCESS);
    Bytes Out;
    // An index past the last volume leaves the result empty. The path itself belongs to the
    // handle, so its bytes are copied out, while the handle buffer is the caller's to release.
    if (Index < Count) {
      EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handles[Index]);
      auto *Raw = reinterpret_cast<const UINT8 *>(Path);
      Out.assign(Raw, Raw + DevicePathByteSize(Path));
    }
    PoolRelease(Handles);
    return Out;
  }
  // An MBR disk (signature CAFE0001) with two FAT partitions, each holding the probe as the default file.
  void MakeTwoPartitionDisk() {
    // Switches off the consistency check with which mtools may reject a small image. The setting
    // is inherited by the commands that HostShell runs.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    std::string Image = (Dir / "disk.img").string();
    std::string Mbr(512, '\0');
    // Stores the value low byte first, as the partition table needs it, whatever the byte order of
    // the host.
    auto Put32 = [&](size_t At, UINT32 Value) {
      for (int Index = 0; Index < 4; ++Index) Mbr[At + Index] = static_cast<char>(Value >> (8 * Index));
    };
    Put32(440, 0xCAFE0001);
    // Partition entries are 16 bytes long and start at byte 446. The type is at offset 4, the
    // first sector at 8 and the sector count at 12. The first partition covers sectors 2048 to
    // 6143, the second 6144 to 10239.
    for (int Part = 0; Part < 2; ++Part) {
      Mbr[446 + 16 * Part + 4] = static_cast<char>(0x0C);
      Put32(446 + 16 * Part + 8, 2048 + 4096 * Part);
      Put32(446 + 16 * Part + 12, 4096);
    }
    Mbr[510] = static_cast<char>(0x55);
    Mbr[511] = static_cast<char>(0xAA);
    WriteFile(Image, Mbr);
    // Extends the 512-byte file with zeros to 10240 sectors, or 5 MiB, which ends exactly with the
    // second partition.
    fs::resize_file(Image, (2048 + 8192) * 512);
    std::string Probe = (Dir / "volume" / "app.efi").string();
    // The byte offsets of the two partitions: 2048 * 512 is 1 MiB and 6144 * 512 is 3 MiB. They
    // have to agree with the first sectors in the table above, or the file systems would lie
    // outside their partitions.
    for (const char *Offset : {"1M", "3M"}) {
      std::string Part = "'" + Image + "@@" + Offset + "'";
      ASSERT_EQ(HostShell("mformat -i " + Part + " -T 4096 ::"), "");
      ASSERT_EQ(HostShell("mmd -i " + Part + " ::/EFI ::/EFI/BOOT"), "");
      ASSERT_EQ(HostShell("mcopy -i " + Part + " '" + Probe + "' ::/EFI/BOOT/BOOTAA64.EFI"), "");
    }
    Config.Disks = {Image};
  }
  // The whole disk's device path (the block device that is no partition).
  EFI_DEVICE_PATH_PROTOCOL *WholeDisk() {
    // The result belongs to its handle and must not be released. It is null when there is no block
    // device or when all of them are partitions; with several whole disks, the last one found is
    // returned.
    UINTN Count = 0;
    EFI_HANDLE *Blocks = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *Disk = nullptr;
    if (gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Blocks) != EFI_SUCCESS) {
      return nullptr;
    }
    for (UINTN I = 0; I < Count; ++I) {
      EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
      gBS->HandleProtocol(Blocks[I], &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo));
      if (!BlockIo->Media->LogicalPartition) Disk = DevicePathOfHandle(Blocks[I]);
    }
    PoolRelease(Blocks);
    return Disk;
  }
  static Bytes WithoutEnd(Bytes Path) {
    // An end node is 4 bytes long. The path has to be closed, since the size would wrap round on
    // anything shorter than 4 bytes.
    Path.resize(Path.size() - 4);
    return Path;
  }

  // Read by Boot when the machine starts; a change after that has no effect on the running
  // machine.
  host::MachineConfig Config;
  fs::path Dir;
};

// Runs a table of options through BootLoadOption and checks three things after each: the status in
// the record, what the probe saw, and that BootCurrent is gone, whether the start worked or not.
TEST_F(BootLoad, OptionsBootAndLeaveNoBootCurrent) {
  Boot();
  const Bytes Marker(reinterpret_cast<const UINT8 *>(&gAutoBootOptionMarkerGuid),
                     reinterpret_cast<const UINT8 *>(&gAutoBootOptionMarkerGuid) + 16);
  // One byte longer than the 16-byte marker, with a different value in each byte, so a shortened
  // or shifted copy would show in the probe's text.
  Bytes Seventeen(17);
  for (size_t I = 0; I < Seventeen.size(); ++I) Seventeen[I] = static_cast<UINT8>(I + 1);
  Bytes Volume = WithoutEnd(VolumePath());
  auto OnVolume = [&](const std::u16string &File) {
    // Works on a copy, so Volume stays open and can be extended again for the next case.
    Bytes P = Volume;
    return AppendEnd(AppendFileNode(P, File));
  };
  Bytes ShortFile;
  AppendEnd(AppendFileNode(ShortFile, u"\\app.efi"));
  Bytes Legacy;
  AppendEnd(AppendNode(Legacy, 5, 1, {2, 0, 0, 0, 0, 0, 'X', 0}));
  struct Case {
    const char *Label;
    Bytes Path;
    Bytes Optional;
    UINTN Number;  // stored under this number first, unless unassigned
    EFI_STATUS Status;
    std::string Probe;
  } Cases[] = {
      {"stored option passes all its optional data", OnVolume(u"\\app.efi"), Seventeen, 1, EFI_SUCCESS,
       "current=0001 parent=0 options=0102030405060708090a0b0c0d0e0f1011"},
      {"the automatic marker is never passed", OnVolume(u"\\app.efi"), Marker, 2, EFI_SUCCESS,
       "current=0002 parent=0 options=-"},
      {"whole medium boots the default file", VolumePath(), {}, 3, EFI_SUCCESS, "current=0003 parent=0 options=-"},
      {"file on any volume", ShortFile, {}, 4, EFI_SUCCESS, "current=0004 parent=0 options=-"},
      {"an unstored option gets a variable of its own",
       OnVolume(u"\\app.efi"),
       {7},
       LOAD_OPTION_NUMBER_UNASSIGNED,
       EFI_SUCCESS,
       "current=0000 parent=0 options=07"},
      {"a boot-service driver is not booted", OnVolume(u"\\driver.efi"), {}, 5, EFI_NOT_FOUND, "<not started>"},
      {"a file that is no image", OnVolume(u"\\text.efi"), {}, 6, EFI_NOT_FOUND, "<not started>"},
      {"a directory", OnVolume(u"\\folder.efi"), {}, 7, EFI_NOT_FOUND, "<not started>"},
      {"a missing file", OnVolume(u"\\none.efi"), {}, 8, EFI_NOT_FOUND, "<not started>"},
      {"a legacy option", Legacy, {}, 9, EFI_UNSUPPORTED, "<not started>"},
  };
  // The probe's record is read in each round, including those where nothing may start, so a
  // wrongly started image is noticed in its own case.
  for (const Case &C : Cases) {
    LOAD_OPTION_RECORD Option;
    ASSERT_EQ(
        InitLoadOptionRecord(&Option, C.Number, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, u"Probe",
                             reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(C.Path.data())),
                             C.Optional.empty() ? nullptr : C.Optional.data(), static_cast<UINT32>(C.Optional.size())),
        EFI_SUCCESS)
        << C.Label;
    // Storing the option first gives its number a variable, which the probe then reports as the
    // current one. The unassigned case skips this and gets number 0000, which the other cases
    // leave free.
    if (C.Number != LOAD_OPTION_NUMBER_UNASSIGNED) ASSERT_EQ(AddLoadOptionAt(&Option), EFI_SUCCESS) << C.Label;
    BootLoadOption(&Option);
    EXPECT_EQ(Option.BootStatus, C.Status) << C.Label;
    EXPECT_EQ(ProbeRecord(), C.Probe) << C.Label;
    std::vector<UINT8> Current;
    EXPECT_EQ(host::runtime::ReadVariable(u"BootCurrent", gEfiGlobalVariableGuid, &Current), EFI_NOT_FOUND) << C.Label;
    ReleaseLoadOption(&Option);
  }
  // The unstored option was written as Boot0000 without joining BootOrder.
  std::vector<UINT8> Order;
  ASSERT_EQ(host::runtime::ReadVariable(u"BootOrder", gEfiGlobalVariableGuid, &Order), EFI_SUCCESS);
  // Each entry takes two bytes, low byte first: 0001 to 0009 in the order they were added, with
  // 0000 missing although its variable exists.
  EXPECT_EQ(Order, (std::vector<UINT8>{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0}));
  std::vector<UINT8> Zero;
  EXPECT_EQ(host::runtime::ReadVariable(u"Boot0000", gEfiGlobalVariableGuid, &Zero), EFI_SUCCESS);
}

// With "exit" as its optional data the probe ends with an error and a text of its own. The record
// has to keep both, replace the text on a second attempt and free it at the end.
TEST_F(BootLoad, ExitDataReachesTheRecordAndIsReplaced) {
  Boot();
  Bytes Path = WithoutEnd(VolumePath());
  AppendEnd(AppendFileNode(Path, u"\\app.efi"));
  Bytes Exit = Wide(u"exit");
  LOAD_OPTION_RECORD Option;
  ASSERT_EQ(InitLoadOptionRecord(&Option, 1, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, u"Probe",
                                 reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Exit.data(),
                                 static_cast<UINT32>(Exit.size())),
            EFI_SUCCESS);
  ASSERT_EQ(AddLoadOptionAt(&Option), EFI_SUCCESS);
  BootLoadOption(&Option);
  EXPECT_EQ(Option.BootStatus, EFI_ABORTED);
  EXPECT_EQ(Narrow(Option.ExitData), "probe refused");
  // The size is in bytes and includes the terminator: 13 characters and the zero make 14, or 28
  // bytes.
  EXPECT_EQ(Option.ExitDataSize, sizeof(u"probe refused"));
  // A second attempt frees the first exit data before it starts.
  BootLoadOption(&Option);
  EXPECT_EQ(Narrow(Option.ExitData), "probe refused");
  // Releasing the record frees its exit data (the test's leak check would see it otherwise).
  UINTN Held = host::OutstandingAllocations(nullptr);
  ReleaseLoadOption(&Option);
  EXPECT_EQ(host::OutstandingAllocations(nullptr), Held - 4);  // description, path, optional data, exit data
  EXPECT_EQ(Option.ExitData, nullptr);

  LOAD_OPTION_RECORD Driver;
  ASSERT_EQ(InitLoadOptionRecord(&Driver, 1, OPTION_KIND_DRIVER, LOAD_OPTION_ACTIVE, u"D",
                                 reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), nullptr, 0),
            EFI_SUCCESS);
  // A record of the driver kind is refused before any file is looked for: its path is the one that
  // started the probe above, yet the status is EFI_INVALID_PARAMETER.
  BootLoadOption(&Driver);
  EXPECT_EQ(Driver.BootStatus, EFI_INVALID_PARAMETER);
  ReleaseLoadOption(&Driver);
  // Nothing can be compared here; the call only has to return on a null record.
  BootLoadOption(nullptr);
}

// A whole disk with two FAT partitions yields the default file on each in turn; a partition short form
// finds its partition wherever the disk sits.
TEST_F(BootLoad, WholeDiskAndPartitionShortForms) {
  // Has to come before Boot, because the disk is attached when the machine starts.
  MakeTwoPartitionDisk();
  Boot();
  // The whole disk: the block device without partitions.
  UINTN Count = 0;
  EFI_HANDLE *Blocks = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Blocks), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *Disk = nullptr;
  for (UINTN I = 0; I < Count; ++I) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    gBS->HandleProtocol(Blocks[I], &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo));
    if (!BlockIo->Media->LogicalPartition) Disk = DevicePathOfHandle(Blocks[I]);
  }
  PoolRelease(Blocks);
  ASSERT_NE(Disk, nullptr);
  std::vector<std::string> Texts;
  EFI_DEVICE_PATH_PROTOCOL *Candidate = nullptr;
  // The previous candidate is the cursor: null asks for the first one and null comes back after
  // the last. The limit of five inside the loop ends the test if the cursor ever stops moving on.
  while ((Candidate = NextBootDevicePath(Disk, Candidate)) != nullptr) {
    CHAR16 *Text = DevicePathAsText(Candidate, FALSE, FALSE);
    Texts.push_back(Narrow(Text));
    PoolRelease(Text);
    ASSERT_LT(Texts.size(), 5u);
  }
  ASSERT_EQ(Texts.size(), 2u);
  EXPECT_NE(Texts[0].find("HD(1,MBR,0xCAFE0001"), std::string::npos) << Texts[0];
  EXPECT_NE(Texts[0].find("\\EFI\\BOOT\\BOOTAA64.EFI"), std::string::npos) << Texts[0];
  EXPECT_NE(Texts[1].find("HD(2,MBR,0xCAFE0001"), std::string::npos) << Texts[1];

  // The second partition's node alone, then the file: found, and booted.
  EFI_DEVICE_PATH_PROTOCOL *Second = NextBootDevicePath(Disk, nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Full = NextBootDevicePath(Disk, Second);
  PoolRelease(Second);
  ASSERT_NE(Full, nullptr);
  // Walks to the hard-drive node (type 4, subtype 1). The rest of the path from there is the short
  // form: partition and file, without the hardware in front. The loop has no other end, so it
  // relies on that node being present.
  const EFI_DEVICE_PATH_PROTOCOL *Node = Full;
  while (!(Node->Type == 4 && Node->SubType == 1)) Node = DevicePathNodeNext(Node);
  LOAD_OPTION_RECORD Option;
  ASSERT_EQ(InitLoadOptionRecord(&Option, 0x20, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, u"Short", Node, nullptr, 0),
            EFI_SUCCESS);
  // Node points into Full, so Full may be released only after the record has been filled with its
  // own copy of the path.
  PoolRelease(Full);
  EFI_DEVICE_PATH_PROTOCOL *Expanded = NextBootDevicePath(Option.FilePath, nullptr);
  ASSERT_NE(Expanded, nullptr);
  CHAR16 *Text = DevicePathAsText(Expanded, FALSE, FALSE);
  EXPECT_NE(Narrow(Text).find("HD(2,MBR,0xCAFE0001"), std::string::npos) << Narrow(Text);
  // The first match is also the last "HD(" in the text, so the expansion put the disk's path in
  // front of the node without repeating the node itself.
  EXPECT_EQ(Narrow(Text).find("HD(2,MBR,0xCAFE0001"), Narrow(Text).rfind("HD("));
  PoolRelease(Text);
  // Only one partition fits the short form, so asking for a second candidate gives null.
  EXPECT_EQ(NextBootDevicePath(Option.FilePath, Expanded), nullptr);
  PoolRelease(Expanded);
  BootLoadOption(&Option);
  EXPECT_EQ(Option.BootStatus, EFI_SUCCESS);
  // The record says 0x20 but was never stored, so the probe sees the number it was given when
  // booted, 0000.
  EXPECT_EQ(ProbeRecord(), "current=0000 parent=0 options=-");
  ReleaseLoadOption(&Option);
}

// Copies the bytes up to and including the end node, so two paths can be compared after the
// originals have been released.
std::vector<UINT8> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const auto *Raw = reinterpret_cast<const UINT8 *>(Path);
  return std::vector<UINT8>(Raw, Raw + DevicePathByteSize(Path));
}

// A partition short form is found by a full connect once, then from the HDDP cache without one; a cache
// whose first instance no longer connects moves the working one to the front; a damaged cache is rebuilt.
TEST_F(BootLoad, PartitionCacheInHddp) {
  MakeTwoPartitionDisk();
  Boot();
  // The count shows whether a full connect took place, since that runs the dispatcher. Returning
  // EFI_NOT_FOUND reports that nothing new was dispatched.
  int Dispatches = 0;
  ASSERT_EQ(host::boot::InstallDxeServices([&] {
              ++Dispatches;
              return EFI_NOT_FOUND;
            }),
            EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *First = NextBootDevicePath(WholeDisk(), nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Second = NextBootDevicePath(WholeDisk(), First);
  ASSERT_NE(Second, nullptr);
  // The partition's own path (up to its hard-drive node) and the short form: that node and the file.
  const EFI_DEVICE_PATH_PROTOCOL *Node = Second;
  while (!(Node->Type == 4 && Node->SubType == 1)) Node = DevicePathNodeNext(Node);
  // Ends behind the hard-drive node, so the file node is left out. This is the form in which a
  // partition is kept in the HDDP variable.
  Bytes Partition(reinterpret_cast<const UINT8 *>(Second), reinterpret_cast<const UINT8 *>(DevicePathNodeNext(Node)));
  AppendEnd(Partition);
  Bytes Short(reinterpret_cast<const UINT8 *>(Node), reinterpret_cast<const UINT8 *>(Node) + DevicePathByteSize(Node));
  auto *ShortPath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Short.data());
  std::vector<UINT8> Expected = PathBytes(Second);
  PoolRelease(First);
  PoolRelease(Second);

  // Returns the first expansion as bytes and frees the path, so the calls below leave nothing
  // behind. No candidate gives an empty vector, which cannot equal Expected.
  auto Expand = [&] {
    EFI_DEVICE_PATH_PROTOCOL *Got = NextBootDevicePath(ShortPath, nullptr);
    std::vector<UINT8> Bytes = Got == nullptr ? std::vector<UINT8>{} : PathBytes(Got);
    PoolRelease(Got);
    return Bytes;
  };
  // A variable that does not exist gives an empty vector, so a missing cache fails the comparison
  // and is not mistaken for an old value.
  auto Hddp = [] {
    std::vector<UINT8> Data;
    host::runtime::ReadVariable(u"HDDP", gHddpVariableGuid, &Data);
    return Data;
  };
  EXPECT_EQ(Expand(), Expected);
  EXPECT_GT(Dispatches, 0);
  EXPECT_EQ(Hddp(), Partition);
  // Remembers the count so far; an equal count after the next expansion means that the cache alone
  // was enough.
  int AfterScan = Dispatches;
  EXPECT_EQ(Expand(), Expected);
  EXPECT_EQ(Dispatches, AfterScan);  // from the cache: no full connect

  // A stale instance first: the same partition behind a controller that is gone.
  Bytes Stale = Pci(9);
  // The hard-drive node is 42 bytes long: a 4-byte header and 38 bytes of data. The stale path
  // names the right partition, so only connecting it can show that its controller is missing.
  Stale.insert(Stale.end(), Short.begin(), Short.begin() + 42);  // the hard-drive node
  AppendEnd(Stale);
  Bytes Both = Stale;
  // Third byte from the end is the subtype of the 4-byte end node. 0x01 ends only one instance, so
  // the path appended next becomes the second instance of the same cache.
  Both[Both.size() - 3] = 0x01;
  Both.insert(Both.end(), Partition.begin(), Partition.end());
  ASSERT_EQ(host::runtime::WriteVariable(u"HDDP", gHddpVariableGuid, 3, Both), EFI_SUCCESS);
  EXPECT_EQ(Expand(), Expected);
  // The expected result has the same two instances in the opposite order. The stale one is kept,
  // behind the one that connected.
  Bytes Moved = Partition;
  Moved[Moved.size() - 3] = 0x01;
  Moved.insert(Moved.end(), Stale.begin(), Stale.end());
  EXPECT_EQ(Hddp(), Moved);

  // A damaged cache: deleted, then rebuilt by the scan.
  Bytes Damaged = Partition;
  // Sets the first node's length to 2, less than the 4 bytes of its own header, so no walk over
  // the cache can get past it.
  Damaged[2] = 2;
  ASSERT_EQ(host::runtime::WriteVariable(u"HDDP", gHddpVariableGuid, 3, Damaged), EFI_SUCCESS);
  EXPECT_EQ(Expand(), Expected);
  EXPECT_EQ(Hddp(), Partition);
}

// Feeds 13 different paths into a cache that starts as null, then repeats one of them. The cache
// keeps 12 instances with the newest first, so device 1 drops out at the 13th.
TEST_F(BootLoad, RememberPartitionPathCollapsesAndCaps) {
  Boot();
  auto PathOf = [](UINT8 Device) {
    Bytes P = Pci(Device);
    return AppendEnd(P);
  };
  EFI_DEVICE_PATH_PROTOCOL *Cache = nullptr;
  for (UINT8 Device = 1; Device <= 13; ++Device) {
    Bytes P = PathOf(Device);
    // The cache is passed by its address because a call may put a new path in its place; the
    // pointer held before must not be used afterwards.
    RememberPartitionPath(&Cache, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(P.data()));
  }
  // Walks the nodes by their stored lengths across all instances and collects the device number of
  // each PCI node, the second data byte behind the 4-byte header. It reads Cache by reference and
  // so sees later changes.
  auto Instances = [&] {
    std::vector<int> Devices;
    const auto *Data = reinterpret_cast<const UINT8 *>(Cache);
    UINTN Size = DevicePathByteSize(Cache);
    for (UINTN At = 0; At + 4 <= Size; At += Data[At + 2] | Data[At + 3] << 8) {
      if (Data[At] == 1 && Data[At + 1] == 1) Devices.push_back(Data[At + 5]);
    }
    return Devices;
  };
  EXPECT_EQ(Instances(), (std::vector<int>{13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
  Bytes Again = PathOf(7);
  RememberPartitionPath(&Cache, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Again.data()));
  // Device 7 moves to the front and its old place closes up. The list still has 12 entries, so a
  // repeated path pushes nothing out.
  EXPECT_EQ(Instances(), (std::vector<int>{7, 13, 12, 11, 10, 9, 8, 6, 5, 4, 3, 2}));
  PoolRelease(Cache);
}

// USB devices named by class or serial number are found wherever they are plugged in; a network boot path
// fits a load-file handle whose address nodes differ, and boots through it.
TEST_F(BootLoad, UsbAndLoadFileShortForms) {
  Boot();
  // Stays open because both handles are built on it: the USB device itself and the file system on
  // a partition beneath it.
  Bytes Stick = Pci(0x1D);
  AppendNode(Stick, 3, 5, {1, 0});  // USB(1,0)
  host::boot::UsbDeviceFixture Usb;
  Usb.Path = Stick;
  AppendEnd(Usb.Path);
  Usb.Device.IdVendor = 0x1234;
  Usb.Device.IdProduct = 0x5678;
  Usb.Device.StrSerialNumber = 3;
  Usb.Interface.InterfaceNumber = 0;
  // The class triple of a mass-storage interface with SCSI commands and bulk-only transport. It is
  // set on the interface and not on the device, so a class match has to look there.
  Usb.Interface.InterfaceClass = 8;
  Usb.Interface.InterfaceSubClass = 6;
  Usb.Interface.InterfaceProtocol = 0x50;
  Usb.Strings = {{3, u"ABC123XYZ"}};
  Usb.BlockIo = true;
  ASSERT_NE(host::boot::AddUsbDevice(Usb), nullptr);
  host::boot::PlainDeviceFixture Volume;
  Volume.Path = Stick;
  AppendEnd(AppendNode(Volume.Path, 4, 1, Bytes(38, 0)));
  Volume.FileSystem = true;
  ASSERT_NE(host::boot::AddPlainDevice(Volume), nullptr);
  // The file system is on the partition handle, so the expected expansion includes the partition
  // node and then the default boot file, not just the USB device's own path.
  Bytes Expected = WithoutEnd(Volume.Path);
  AppendEnd(AppendFileNode(Expected, u"\\EFI\\BOOT\\BOOTAA64.EFI"));

  // Vendor and product go in low byte first. 0xFFFF for these two and 0xFF for the class, subclass
  // and protocol stand for any value.
  auto Class = [](UINT16 Vendor, UINT16 Product, UINT8 C, UINT8 S, UINT8 P) {
    Bytes Path;
    AppendNode(Path, 3, 15,
               {static_cast<UINT8>(Vendor), static_cast<UINT8>(Vendor >> 8), static_cast<UINT8>(Product),
                static_cast<UINT8>(Product >> 8), C, S, P});
    return AppendEnd(Path);
  };
  // The data is the interface number, vendor 0x1234 and product 0x5678, each low byte first, and
  // then the serial number in UTF-16 without a terminator, so the node's length gives the length
  // of the text.
  auto Wwid = [](UINT16 Interface, const std::u16string &Serial) {
    Bytes Data = {static_cast<UINT8>(Interface), 0, 0x34, 0x12, 0x78, 0x56};
    for (char16_t C : Serial) Data.push_back(static_cast<UINT8>(C)), Data.push_back(0);
    Bytes Path;
    AppendNode(Path, 3, 16, Data);
    return AppendEnd(Path);
  };
  // A serial number fits when the device's own number ends with it: "XYZ" fits "ABC123XYZ" but
  // "ABC" does not. The refused cases differ from the device in a single respect.
  struct Case {
    const char *Label;
    Bytes Path;
    bool Found;
  } Cases[] = {
      {"class from the interface", Class(0x1234, 0x5678, 8, 6, 0x50), true},
      {"every field a wildcard", Class(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF), true},
      {"another vendor", Class(0x1111, 0xFFFF, 0xFF, 0xFF, 0xFF), false},
      {"another class", Class(0xFFFF, 0xFFFF, 3, 0xFF, 0xFF), false},
      {"serial number ending", Wwid(0, u"123XYZ"), true},
      {"whole serial number", Wwid(0, u"ABC123XYZ"), true},
      {"the serial number's last characters", Wwid(0, u"XYZ"), true},
      {"serial number not at the end", Wwid(0, u"ABC"), false},
      {"another interface", Wwid(1, u"XYZ"), false},
  };
  for (const Case &C : Cases) {
    EFI_DEVICE_PATH_PROTOCOL *Got =
        NextBootDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(C.Path.data()), nullptr);
    EXPECT_EQ(Got != nullptr, C.Found) << C.Label;
    if (Got != nullptr) {
      EXPECT_EQ(PathBytes(Got), Expected) << C.Label;
      EFI_DEVICE_PATH_PROTOCOL *Next =
          NextBootDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(C.Path.data()), Got);
      // Only one device is plugged in, so no second candidate may follow. Got serves as the cursor
      // in that call and is released afterwards.
      EXPECT_EQ(Next, nullptr) << C.Label;
      PoolRelease(Next);
    }
    PoolRelease(Got);
  }

  // The network boot handle: MAC, IPv4 with the lease the firmware got, and DNS.
  Bytes Mac = {0x02, 0, 0, 0, 0, 0x01};
  Mac.resize(32, 0);
  Mac.push_back(1);
  Bytes LeaseIp(23, 0);
  LeaseIp[0] = 10;
  host::boot::PlainDeviceFixture Net;
  Net.Path = Pci(0x1E);
  AppendNode(Net.Path, 3, 11, Mac);
  AppendNode(Net.Path, 3, 12, LeaseIp);
  AppendEnd(AppendNode(Net.Path, 3, 31, {0, 4, 4, 4, 4}));
  Net.LoadFile = true;
  std::string Probe = ReadFile(host::ImagePath("MenuBootProbe"));
  Net.LoadFileData.assign(Probe.begin(), Probe.end());
  ASSERT_NE(host::boot::AddPlainDevice(Net), nullptr);
  // The stored path has an older address, starting with 192 instead of 10, and lacks the DNS node.
  // It still has to fit the handle, because these parts may change from one lease to the next,
  // while the PCI and MAC nodes agree.
  Bytes Stored = Pci(0x1E);
  AppendNode(Stored, 3, 11, Mac);
  Bytes OldIp(23, 0);
  OldIp[0] = 192;
  AppendEnd(AppendNode(Stored, 3, 12, OldIp));
  LOAD_OPTION_RECORD Option;
  ASSERT_EQ(InitLoadOptionRecord(&Option, 0x30, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, u"PXE",
                                 reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Stored.data()), nullptr, 0),
            EFI_SUCCESS);
  ASSERT_EQ(AddLoadOptionAt(&Option), EFI_SUCCESS);
  BootLoadOption(&Option);
  EXPECT_EQ(Option.BootStatus, EFI_SUCCESS);
  EXPECT_EQ(ProbeRecord(), "current=0030 parent=0 options=-");
  // Another MAC does not fit.
  Bytes Other = Stored;
  Other[18 + 4 + 5] = 0x09;  // the MAC's last byte (after PciRoot and Pci, 18 bytes, and its header)
  // These two checks confirm that a MAC node really starts at byte 18, so the byte changed above
  // lies in the address and not in some other node.
  ASSERT_EQ(Other[18], 3);
  ASSERT_EQ(Other[19], 11);
  // The record owns its path, so the old one is released before it is replaced. The new one is a
  // pool copy, because ReleaseLoadOption will free it.
  PoolRelease(Option.FilePath);
  Option.FilePath = DevicePathClone(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Other.data()));
  EXPECT_EQ(NextBootDevicePath(Option.FilePath, nullptr), nullptr);
  ReleaseLoadOption(&Option);
}

// A network boot that delivers a disk image: the image becomes a RAM disk whose file system gives the
// default boot file; a RAM disk that yields nothing bootable is destroyed, and its pages are given back even
// when no disk appears for them.
TEST_F(BootLoad, DiskImagesFromLoadFileBecomeRamDisks) {
  Boot();
  struct Case {
    const char *Label;
    bool Service;     // a RAM-disk protocol is there
    bool FileSystem;  // the RAM disk carries a file system
    bool Expanded;
  } Cases[] = {
      {"no disk appears", false, false, false},  // first: the service, once installed, stays
      {"disk with a file system", true, true, true},
      {"disk without a file system", true, false, false},
  };
  Bytes Mac = {0x02, 0, 0, 0, 0, 0x07};
  Mac.resize(32, 0);
  Mac.push_back(1);
  Bytes Uri;
  for (char C : std::string("http://boot/disk.img")) Uri.push_back(static_cast<UINT8>(C));
  // Each case gets a PCI device number of its own, 0x10 onwards, so its load-file handle has a
  // path that no earlier case used.
  UINT8 Device = 0x10;
  for (const Case &C : Cases) {
    // New in each round, so the counts checked below belong to this case alone. They stay zero
    // when no service was installed for it.
    host::boot::RamDiskCounts Counts;
    if (C.Service) {
      bool WithFs = C.FileSystem;
      ASSERT_EQ(host::boot::InstallRamDiskService(
                    [WithFs](EFI_HANDLE, const Bytes &DiskPath) {
                      if (!WithFs) return;
                      host::boot::PlainDeviceFixture Fs;
                      // Drops the disk path's 4-byte end node and adds a partition node, so the
                      // file system appears beneath the RAM disk and can be found from the disk's
                      // path.
                      Fs.Path.assign(DiskPath.begin(), DiskPath.end() - 4);
                      AppendEnd(AppendNode(Fs.Path, 4, 1, Bytes(38, 0)));
                      Fs.FileSystem = true;
                      host::boot::AddPlainDevice(Fs);
                    },
                    &Counts),
                EFI_SUCCESS);
    }
    host::boot::PlainDeviceFixture Net;
    Net.Path = Pci(Device++);
    AppendNode(Net.Path, 3, 11, Mac);
    AppendEnd(AppendNode(Net.Path, 3, 24, Uri));
    Net.LoadFile = true;
    Net.DeliversDiskImage = true;
    // Makes 12388 bytes, three full pages and 100 bytes of a fourth. An allocation or release that
    // forgot to round up would miss the last page.
    Net.LoadFileData.assign(3 * 4096 + 100, 0x5A);
    EFI_HANDLE Loader = host::boot::AddPlainDevice(Net);
    ASSERT_NE(Loader, nullptr);
    // Taken after the device was installed, so only what the expansion allocates can change the
    // number.
    UINTN Before = host::OutstandingAllocations(nullptr);
    EFI_DEVICE_PATH_PROTOCOL *Got =
        ExpandLoadFilePath(Loader, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Net.Path.data()));
    EXPECT_EQ(Got != nullptr, C.Expanded) << C.Label;
    if (Got != nullptr) {
      CHAR16 *Text = DevicePathAsText(Got, FALSE, FALSE);
      std::string Shown = Narrow(Text);
      PoolRelease(Text);
      EXPECT_NE(Shown.find("/Path(4,9,"), std::string::npos) << Shown;  // the RAM-disk node
      EXPECT_NE(Shown.find("\\EFI\\BOOT\\BOOTAA64.EFI"), std::string::npos) << Shown;
      EXPECT_EQ(Counts.Unregistered, 0u);
      EFI_DEVICE_PATH_PROTOCOL *Disk = RamDiskPathOf(Got);
      // The path from RamDiskPathOf is a separate one to release. Destroying the disk does not
      // free it, and Got has to be released as well.
      ASSERT_NE(Disk, nullptr);
      DestroyRamDisk(Disk);
      PoolRelease(Disk);
      PoolRelease(Got);
    }
    EXPECT_EQ(Counts.Registered, C.Service ? 1u : 0u) << C.Label;
    // In the case with a file system the disk was unregistered by the DestroyRamDisk call above.
    // In the case without one, the expansion itself had to do it before returning null.
    EXPECT_EQ(Counts.Unregistered, C.Service ? 1u : 0u) << C.Label;
    // Every page of the image is back.
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Before) << C.Label;
    if (C.FileSystem) {
      // Booting the URI short form: the RAM disk's file system holds no image, so the disk goes again.
      Bytes Short;
      // The path is the URI node alone, so the boot has to find the load-file handle first and
      // then get the image from it.
      AppendEnd(AppendNode(Short, 3, 24, Uri));
      LOAD_OPTION_RECORD Option;
      ASSERT_EQ(InitLoadOptionRecord(&Option, 0x40, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, u"HTTP",
                                     reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Short.data()), nullptr, 0),
                EFI_SUCCESS);
      ASSERT_EQ(AddLoadOptionAt(&Option), EFI_SUCCESS);
      BootLoadOption(&Option);
      EXPECT_EQ(Option.BootStatus, EFI_NOT_FOUND);
      // Each candidate asked for loads the image again; every disk made goes.
      EXPECT_GT(Counts.Registered, 1u);
      EXPECT_EQ(Counts.Unregistered, Counts.Registered);
      UINTN OwnedByTheRecord = 2;  // its description and path
      // The record still holds its description and path here, since it is released only
      // afterwards; anything beyond these two would be left over from the boot.
      EXPECT_EQ(host::OutstandingAllocations(nullptr), Before + OwnedByTheRecord);
      ReleaseLoadOption(&Option);
    }
    // Takes the loader away, so the URI in a later case cannot be matched by the handle of this
    // one.
    host::boot::RemoveBootDevice(Loader);
  }
}

// Firmware-volume files: a path to the volume, and a memory-mapped short path re-rooted on a volume; the
// PE32 section when there is one, the whole file otherwise.
TEST_F(BootLoad, FirmwareVolumeFiles) {
  Boot();
  std::string Probe = ReadFile(host::ImagePath("MenuBootProbe"));
  // The three names differ only in their last byte, so a lookup that compared less than the whole
  // GUID would find the wrong file.
  const EFI_GUID WithSection = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  const EFI_GUID WholeFile = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
  const EFI_GUID Missing = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 10}};
  // The node's 20 bytes of data are a memory type in four bytes, the start address at offset 4 and
  // the last address at offset 12. The end is inclusive: 0x80000000 gives 0x800FFFFF, a range of 1
  // MiB.
  auto MemMap = [](UINT64 Start) {
    Bytes Data(20, 0);
    Data[0] = 11;  // memory-mapped I/O
    std::memcpy(Data.data() + 4, &Start, 8);
    UINT64 End = Start + 0xFFFFF;
    std::memcpy(Data.data() + 12, &End, 8);
    Bytes Path;
    return AppendNode(Path, 1, 3, Data);
  };
  Bytes Volume = MemMap(0x80000000);
  AppendEnd(Volume);
  // Both files hold the same probe. The flag chooses whether it is wrapped in a PE32 section or is
  // the whole file, so each way of reading a file is taken once.
  ASSERT_NE(host::boot::AddFirmwareVolume(Volume, {{WithSection, Bytes(Probe.begin(), Probe.end()), true},
                                                   {WholeFile, Bytes(Probe.begin(), Probe.end()), false}}),
            nullptr);
  auto FileNode = [](const EFI_GUID &Name) {
    Bytes Data(sizeof(EFI_GUID));
    std::memcpy(Data.data(), &Name, sizeof(Name));
    return Data;
  };
  auto OnVolume = [&](const EFI_GUID &Name) {
    Bytes Path = WithoutEnd(Volume);
    return AppendEnd(AppendNode(Path, 4, 6, FileNode(Name)));
  };
  // No volume was installed at this address, so the path can only work when its file name is
  // looked up on the volume that does exist.
  Bytes Elsewhere = MemMap(0x90000000);
  AppendEnd(AppendNode(Elsewhere, 4, 6, FileNode(WithSection)));
  struct Case {
    const char *Label;
    Bytes Path;
    EFI_STATUS Status;
  } Cases[] = {
      {"PE32 section", OnVolume(WithSection), EFI_SUCCESS},
      {"whole file", OnVolume(WholeFile), EFI_SUCCESS},
      {"no such file", OnVolume(Missing), EFI_NOT_FOUND},
      {"memory-mapped short path", Elsewhere, EFI_SUCCESS},
  };
  // Counts up by one per case, so no option is stored under a number that is already taken.
  UINTN Number = 0x50;
  for (const Case &C : Cases) {
    LOAD_OPTION_RECORD Option;
    ASSERT_EQ(InitLoadOptionRecord(&Option, Number++, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, u"FV",
                                   reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(C.Path.data()), nullptr, 0),
              EFI_SUCCESS);
    ASSERT_EQ(AddLoadOptionAt(&Option), EFI_SUCCESS);
    BootLoadOption(&Option);
    EXPECT_EQ(Option.BootStatus, C.Status) << C.Label;
    // Checks the start in both directions: a success must have run the probe, and a failure must
    // not have.
    EXPECT_EQ(ProbeRecord() != "<not started>", C.Status == EFI_SUCCESS) << C.Label;
    ReleaseLoadOption(&Option);
  }
}

#if defined(PE_PROBE_DIR) && defined(LLVM_READOBJ)
// What llvm-readobj makes of a file: "error", or the optional-header magic and subsystem it reports.
std::string ReadobjVerdict(const std::string &Bytes) {
  char Path[] = "/tmp/pe-check-XXXXXX";
  int Fd = mkstemp(Path);
  if (Fd < 0) return "<no file>";
  FILE *Out = fdopen(Fd, "wb");
  fwrite(Bytes.data(), 1, Bytes.size(), Out);
  fclose(Out);
  std::string Text = HostShell(std::string(LLVM_READOBJ) + " --file-headers " + Path);
  std::remove(Path);
  // A non-zero exit and an error message on a zero exit are treated alike, because the tool's
  // output and its exit status come back in one text.
  if (Text.find("<exit") != std::string::npos || Text.find("error") != std::string::npos) return "error";
  std::string Verdict;
  // For an application the result looks like "Magic: 0x20B;Subsystem:
  // IMAGE_SUBSYSTEM_EFI_APPLICATION (0xA);". The 0x in the key skips a magic line whose value is
  // not a number. A missing key gives a text starting with "no ", which the caller treats like an
  // error.
  for (const char *Key : {"Magic: 0x", "Subsystem: "}) {
    size_t At = Text.find(Key);
    if (At == std::string::npos) return "no " + std::string(Key);
    Verdict += Text.substr(At, Text.find('\n', At) - At) + ";";
  }
  return Verdict;
}

TEST(ImageCheck, AgreesWithLlvmReadobj) {
  std::string App = ReadFile(fs::path(PE_PROBE_DIR) / "App.efi");
  std::string Driver = ReadFile(fs::path(PE_PROBE_DIR) / "Driver.efi");
  ASSERT_GT(App.size(), 0x200u);
  // The offset of the PE signature, of which the low two bytes are enough for this file. The casts
  // matter: a char of 0x80 or more may be negative and would set the high bits of the result.
  UINT32 Pe = static_cast<UINT8>(App[0x3C]) | static_cast<UINT8>(App[0x3D]) << 8;
  // Changes one byte in a copy, so a refusal can be put down to that byte alone.
  auto Mangled = [&](size_t At, char Value) {
    std::string Copy = App;
    Copy[At] = Value;
    return Copy;
  };
  // Offsets count from the PE signature: 4 bytes of signature and 20 of file header put the
  // optional header at 0x18. Its 0xF0 bytes end at 0x108, the shortest length accepted, and the
  // subsystem is at 0x44 within it. Writing 0x0C into the low byte of its magic turns 0x20B into
  // 0x20C.
  struct Case {
    const char *Label;
    std::string Bytes;
    bool Accepted;
  } Cases[] = {
      {"application", App, true},
      {"boot-service driver", Driver, false},
      {"headers only", App.substr(0, Pe + 0x108), true},
      {"one byte short of the headers", App.substr(0, Pe + 0x107), false},
      {"63 bytes", App.substr(0, 63), false},
      {"no MZ", Mangled(0, 'X'), false},
      {"no PE signature", Mangled(Pe + 1, 'X'), false},
      {"PE offset past the end", Mangled(0x3D, '\x7F'), false},
      {"unknown optional-header magic", Mangled(Pe + 0x18, 0x0C), false},
      {"subsystem 11", Mangled(Pe + 0x18 + 0x44, 11), false},
      {"subsystem 13", Mangled(Pe + 0x18 + 0x44, 13), false},
  };
  for (const Case &C : Cases) {
    // The length is passed along with the data, so the shortened copies test that the check stays
    // within what it was given.
    bool Ours = IsPeApplicationImage(reinterpret_cast<const UINT8 *>(C.Bytes.data()), C.Bytes.size());
    EXPECT_EQ(Ours, C.Accepted) << C.Label;
    std::string Verdict = ReadobjVerdict(C.Bytes);
    if (Verdict == "error" || Verdict.rfind("no ", 0) == 0) {
      // llvm-readobj also wants the section table: it may refuse a file whose headers we accept, never
      // the other way round... except that a refused file must be one our check refuses or a truncation.
      EXPECT_TRUE(!Ours || C.Bytes.size() < App.size()) << C.Label << ": " << Verdict;
      continue;
    }
    bool ReadobjAccepts =
        Verdict.find("IMAGE_SUBSYSTEM_EFI_APPLICATION (0xA)") != std::string::npos &&
        (Verdict.find("Magic: 0x20B") != std::string::npos || Verdict.find("Magic: 0x10B") != std::string::npos);
    EXPECT_EQ(Ours, ReadobjAccepts) << C.Label << ": " << Verdict;
  }
}
#else
// Fails instead of skipping, so a build without the two tools cannot pass as if the comparison had
// been made.
TEST(ImageCheck, AgreesWithLlvmReadobj) { FAIL() << "lld-link and llvm-readobj are needed (see ./run)"; }
#endif

}  // namespace
