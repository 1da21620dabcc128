// Booting load options on a host machine: a test application records how it was started; short forms
// are expanded over host volumes and an mtools-made disk; the image check is compared with llvm-readobj
// on lld-linked PE files and damaged copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/boot/BootDevices.h"
#include "host/firmware/Machine.h"
#include "host/runtime/Runtime.h"
#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/menu/BootDescription.h"
#include "setup/menu/BootLoad.h"
#include "setup/menu/LoadOption.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/SimpleFileSystem.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;
using host::boot::AppendEnd;
using host::boot::AppendFileNode;
using host::boot::AppendNode;
using host::boot::Bytes;

constexpr EFI_GUID kProbeGuid = {0x6C2F0D5E, 0x2B7A, 0x4E1D, {0x9A, 0x51, 0x0B, 0x07, 0x7A, 0x11, 0x22, 0x33}};

std::string ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}
void WriteFile(const fs::path &Path, const std::string &Data) {
  fs::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Data;
}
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
Bytes Wide(const std::u16string &Text) {
  Bytes B;
  for (char16_t C : Text) B.push_back(static_cast<UINT8>(C)), B.push_back(static_cast<UINT8>(C >> 8));
  B.push_back(0);
  B.push_back(0);
  return B;
}

// What the probe saw, or "<not started>".
std::string ProbeRecord() {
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
  if (Data.size() == 3) Out += "-";
  host::runtime::WriteVariable(u"BootProbeRecord", kProbeGuid, 0, {});
  return Out;
}

class BootLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/boot-load-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    std::string Probe = ReadFile(host::ImagePath("MenuBootProbe"));
    ASSERT_FALSE(Probe.empty());
    WriteFile(Dir / "volume" / "EFI" / "BOOT" / "BOOTAA64.EFI", Probe);
    WriteFile(Dir / "volume" / "app.efi", Probe);
    WriteFile(Dir / "volume" / "driver.efi", ReadFile(host::ImagePath("FormDisplay")));
    WriteFile(Dir / "volume" / "text.efi", std::string(200, 'x'));
    fs::create_directories(Dir / "volume" / "folder.efi");
    Config.Volumes = {(Dir / "volume").string()};
    Config.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
  }
  void Boot() {
    ASSERT_EQ(host::BootMachine(Config), EFI_SUCCESS);
    gImageHandle = host::FirmwareHandle();
    gST = host::SystemTable();
    gBS = gST->BootServices;
    gRT = gST->RuntimeServices;
    DevicePathForgetProtocols();
  }
  void TearDown() override {
    if (host::Booted()) {
      DevicePathForgetProtocols();
      host::Shutdown();
    }
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    fs::remove_all(Dir);
  }
  // The device path of the Nth file system (as bytes, end node included).
  Bytes VolumePath(UINTN Index = 0) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    EXPECT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles),
              EFI_SUCCESS);
    Bytes Out;
    if (Index < Count) {
      EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handles[Index]);
      auto *Raw = reinterpret_cast<const UINT8 *>(Path);
      Out.assign(Raw, Raw + DevicePathByteSize(Path));
    }
    PoolRelease(Handles);
    return Out;
  }
  static Bytes WithoutEnd(Bytes Path) {
    Path.resize(Path.size() - 4);
    return Path;
  }

  host::MachineConfig Config;
  fs::path Dir;
};

TEST_F(BootLoad, OptionsBootAndLeaveNoBootCurrent) {
  Boot();
  const Bytes Marker(reinterpret_cast<const UINT8 *>(&gAutoBootOptionMarkerGuid),
                     reinterpret_cast<const UINT8 *>(&gAutoBootOptionMarkerGuid) + 16);
  Bytes Seventeen(17);
  for (size_t I = 0; I < Seventeen.size(); ++I) Seventeen[I] = static_cast<UINT8>(I + 1);
  Bytes Volume = WithoutEnd(VolumePath());
  auto OnVolume = [&](const std::u16string &File) {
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
  for (const Case &C : Cases) {
    LOAD_OPTION_RECORD Option;
    ASSERT_EQ(
        InitLoadOptionRecord(&Option, C.Number, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, u"Probe",
                             reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(C.Path.data())),
                             C.Optional.empty() ? nullptr : C.Optional.data(), static_cast<UINT32>(C.Optional.size())),
        EFI_SUCCESS)
        << C.Label;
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
  EXPECT_EQ(Order, (std::vector<UINT8>{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0}));
  std::vector<UINT8> Zero;
  EXPECT_EQ(host::runtime::ReadVariable(u"Boot0000", gEfiGlobalVariableGuid, &Zero), EFI_SUCCESS);
}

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
  EXPECT_EQ(Option.ExitDataSize, sizeof(u"probe refused"));
  // A second attempt frees the first exit data before it starts.
  BootLoadOption(&Option);
  EXPECT_EQ(Narrow(Option.ExitData), "probe refused");
  PoolRelease(Option.ExitData);
  ReleaseLoadOption(&Option);

  LOAD_OPTION_RECORD Driver;
  ASSERT_EQ(InitLoadOptionRecord(&Driver, 1, OPTION_KIND_DRIVER, LOAD_OPTION_ACTIVE, u"D",
                                 reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), nullptr, 0),
            EFI_SUCCESS);
  BootLoadOption(&Driver);
  EXPECT_EQ(Driver.BootStatus, EFI_INVALID_PARAMETER);
  ReleaseLoadOption(&Driver);
  BootLoadOption(nullptr);
}

// A whole disk with two FAT partitions yields the default file on each in turn; a partition short form
// finds its partition wherever the disk sits.
TEST_F(BootLoad, WholeDiskAndPartitionShortForms) {
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  std::string Image = (Dir / "disk.img").string();
  std::string Mbr(512, '\0');
  auto Put32 = [&](size_t At, UINT32 Value) {
    for (int Index = 0; Index < 4; ++Index) Mbr[At + Index] = static_cast<char>(Value >> (8 * Index));
  };
  Put32(440, 0xCAFE0001);
  for (int Part = 0; Part < 2; ++Part) {
    Mbr[446 + 16 * Part + 4] = static_cast<char>(0x0C);
    Put32(446 + 16 * Part + 8, 2048 + 4096 * Part);
    Put32(446 + 16 * Part + 12, 4096);
  }
  Mbr[510] = static_cast<char>(0x55);
  Mbr[511] = static_cast<char>(0xAA);
  WriteFile(Image, Mbr);
  fs::resize_file(Image, (2048 + 8192) * 512);
  std::string Probe = (Dir / "volume" / "app.efi").string();
  for (const char *Offset : {"1M", "3M"}) {
    std::string Part = "'" + Image + "@@" + Offset + "'";
    ASSERT_EQ(HostShell("mformat -i " + Part + " -T 4096 ::"), "");
    ASSERT_EQ(HostShell("mmd -i " + Part + " ::/EFI ::/EFI/BOOT"), "");
    ASSERT_EQ(HostShell("mcopy -i " + Part + " '" + Probe + "' ::/EFI/BOOT/BOOTAA64.EFI"), "");
  }
  Config.Disks = {Image};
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
  const EFI_DEVICE_PATH_PROTOCOL *Node = Full;
  while (!(Node->Type == 4 && Node->SubType == 1)) Node = DevicePathNodeNext(Node);
  LOAD_OPTION_RECORD Option;
  ASSERT_EQ(InitLoadOptionRecord(&Option, 0x20, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, u"Short", Node, nullptr, 0),
            EFI_SUCCESS);
  PoolRelease(Full);
  EFI_DEVICE_PATH_PROTOCOL *Expanded = NextBootDevicePath(Option.FilePath, nullptr);
  ASSERT_NE(Expanded, nullptr);
  CHAR16 *Text = DevicePathAsText(Expanded, FALSE, FALSE);
  EXPECT_NE(Narrow(Text).find("HD(2,MBR,0xCAFE0001"), std::string::npos) << Narrow(Text);
  EXPECT_EQ(Narrow(Text).find("HD(2,MBR,0xCAFE0001"), Narrow(Text).rfind("HD("));
  PoolRelease(Text);
  EXPECT_EQ(NextBootDevicePath(Option.FilePath, Expanded), nullptr);
  PoolRelease(Expanded);
  BootLoadOption(&Option);
  EXPECT_EQ(Option.BootStatus, EFI_SUCCESS);
  EXPECT_EQ(ProbeRecord(), "current=0000 parent=0 options=-");
  ReleaseLoadOption(&Option);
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
  if (Text.find("<exit") != std::string::npos || Text.find("error") != std::string::npos) return "error";
  std::string Verdict;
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
  UINT32 Pe = static_cast<UINT8>(App[0x3C]) | static_cast<UINT8>(App[0x3D]) << 8;
  auto Mangled = [&](size_t At, char Value) {
    std::string Copy = App;
    Copy[At] = Value;
    return Copy;
  };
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
TEST(ImageCheck, AgreesWithLlvmReadobj) { FAIL() << "lld-link and llvm-readobj are needed (see ./run)"; }
#endif

}  // namespace
