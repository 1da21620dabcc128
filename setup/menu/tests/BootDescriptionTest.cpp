// Boot-device descriptions over host fixtures (USB, disk information, NVMe, network and plain handles),
// ATA strings checked against hdparm, and the automatic boot options kept in step with the devices.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "LoadOptionDecoder.h"
#include "host/Firmware.h"
#include "host/boot/BootDevices.h"
#include "host/firmware/Machine.h"
#include "setup/menu/tests/MenuTestMachine.h"
#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/menu/BootDescription.h"
#include "setup/menu/LoadOption.h"
#include "uefi/Protocol/DiskInfo.h"

// Builds boot devices from host fixtures, has the menu code describe them, and compares the texts
// and the stored boot options with fixed expectations. A device path is put together node by node,
// the fixture becomes a handle, and DescribeBootDevice turns that handle into pool text, which
// Take copies and frees. ATA strings also pass through hdparm, so an outside tool confirms the
// fixture's encoding before the description is judged. The refresh test works on the variable
// store: it changes the devices between calls of RefreshAutoBootOptions and reads the result back
// through DecodeStore.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

using host::boot::AppendEnd;
using host::boot::AppendFileNode;
using host::boot::AppendNode;
using host::boot::Bytes;
using load_option_decoder::Decoded;
using load_option_decoder::DecodeStore;

// Keeps the low byte of each character, which is enough for the ASCII texts compared here. A null
// pointer gives an empty string, so a caller that must tell null from empty has to test for it
// first, as Take does.
std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; Text != nullptr && *Text; ++Text) Out += static_cast<char>(*Text);
  return Out;
}

// Takes over the pool text: it is copied and then released, so the caller must not use the pointer
// again. Null becomes "<null>", which keeps a missing description apart from an empty one.
std::string Take(CHAR16 *Text) {
  if (Text == nullptr) return "<null>";
  std::string Out = Narrow(Text);
  PoolRelease(Text);
  return Out;
}

// Returns an open path of 18 bytes: a 12-byte ACPI node and a 6-byte PCI node, whose data is
// function 0 and then the device number. The caller may append nodes and has to close the path
// with an end node.
Bytes Pci(UINT8 Device) {
  Bytes P;
  AppendNode(P, 2, 1, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});  // PciRoot(0)
  return AppendNode(P, 1, 1, {0, Device});
}
// Takes the path by value because AppendEnd changes its argument; a temporary such as Pci(3) can
// then be closed within one expression.
Bytes Ended(Bytes P) { return AppendEnd(P); }

// ATA identify data: the strings in ATA order (the first character of each pair in the word's high byte).
Bytes AtaIdentify(const std::string &Model, const std::string &Serial) {
  // Identify data is 256 words of 16 bits, hence 512 bytes; what Put does not fill stays zero.
  Bytes Data(512, 0);
  auto Put = [&](size_t Offset, std::string Text, size_t Length) {
    // ATA strings have a fixed length and are padded with blanks, not zeros. The lengths used are
    // even, so the pairwise loop below never reads past the end of Text.
    Text.resize(Length, ' ');
    for (size_t I = 0; I < Length; I += 2) {
      // Swaps each pair of characters: "QEMU" is stored as the bytes E, Q, U, M, so that on a
      // little-endian reading the first word is 0x5145, with Q in the high byte.
      Data[Offset + I] = static_cast<UINT8>(Text[I + 1]);
      Data[Offset + I + 1] = static_cast<UINT8>(Text[I]);
    }
  };
  Data[0] = 0x40;
  // The offsets are in bytes, twice the ATA word numbers: the serial number starts at word 10, the
  // firmware revision at word 23 and the model at word 27.
  Put(20, Serial, 20);
  Put(46, "1.0", 8);
  Put(54, Model, 40);
  return Data;
}

// Writes the identify data as hexadecimal words to a temporary file, feeds it to hdparm and
// returns the trimmed value behind "Field:". When hdparm cannot run or does not print the field,
// the result is empty, and the caller's comparison with the original string fails.
std::string HdparmField(const Bytes &Identify, const std::string &Field) {
  char Path[] = "/tmp/identify-XXXXXX";
  int Fd = mkstemp(Path);
  FILE *Out = fdopen(Fd, "w");
  for (size_t Word = 0; Word < 256; ++Word) {
    // Joins the bytes low first: E (0x45) and Q (0x51) print as 5145. The shift binds tighter than
    // the bitwise or, so no brackets are needed. Eight words go on a line.
    std::fprintf(Out, "%04x%c", Identify[2 * Word] | Identify[2 * Word + 1] << 8, Word % 8 == 7 ? '\n' : ' ');
  }
  std::fclose(Out);
  std::string Text;
  FILE *Pipe = popen((std::string("hdparm --Istdin < ") + Path).c_str(), "r");
  char Line[512];
  // Reads on after a match until hdparm has finished writing, so the last matching line wins.
  while (Pipe != nullptr && std::fgets(Line, sizeof(Line), Pipe) != nullptr) {
    std::string L(Line);
    size_t At = L.find(Field + ":");
    if (At == std::string::npos) continue;
    Text = L.substr(At + Field.size() + 1);
    // For a value of blanks only, find_first_not_of returns npos and the whole text is erased. The
    // next line then gets npos + 1, which is 0, and erases from the start of an already empty
    // string.
    Text.erase(0, Text.find_first_not_of(" \t"));
    Text.erase(Text.find_last_not_of(" \t\n") + 1);
  }
  if (Pipe != nullptr) pclose(Pipe);
  std::remove(Path);
  return Text;
}

// Gives each test a newly started machine, so handles and variables of one test do not show up in
// the next. If the start fails, the fatal assertion in SetUp keeps the test body from running,
// while TearDown still runs.
class BootDescriptions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(menu_test::StartMachine(), EFI_SUCCESS); }
  void TearDown() override { menu_test::StopMachine(); }
};

// Runs of blanks shrink to one and leading blanks go, but a single trailing blank stays: "a    b
// " becomes "a b ". Text of blanks only becomes empty. Nothing here needs a machine, so the test
// does without the fixture class.
TEST(CollapseSpaces, Table) {
  struct Case {
    const char16_t *In;
    const char *Out;
  } Cases[] = {
      {u"  ACME Flash  Disk ", "ACME Flash Disk "}, {u"", ""}, {u"   ", ""}, {u"a", "a"}, {u"a    b   ", "a b "},
  };
  for (const Case &C : Cases) {
    // A writable copy, since CollapseSpaces takes a mutable pointer and a string literal must not
    // be changed. The string's data ends in a zero, which Narrow needs to stop.
    std::u16string Text = C.In;
    EXPECT_EQ(Narrow(CollapseSpaces(reinterpret_cast<CHAR16 *>(Text.data()))), C.Out);
  }
}

// The devices stay installed while the table runs, so the cases use different PCI device numbers
// to keep their paths apart. An expected text therefore comes from the handle passed in and not
// from an earlier device with the same path.
TEST_F(BootDescriptions, DescribersOverFixtures) {
  Bytes Mac = {0x02, 0, 0, 0, 0, 0x01};
  // The MAC node holds an address field of 32 bytes, of which six are used here, followed by one
  // byte for the interface type: 33 bytes of data in all.
  Mac.resize(32, 0);
  Mac.push_back(1);  // interface type
  Bytes Ipv6(56, 0);
  Bytes Uri;
  for (char C : std::string("http://x/")) Uri.push_back(static_cast<UINT8>(C));
  // Make is a function so that a device is installed only when its case is reached, not while the
  // table is built. Cases that need Mac, Ipv6 or Uri capture them by reference.
  struct Case {
    const char *Label;
    std::function<EFI_HANDLE()> Make;
    const char *Expected;
  } Cases[] = {
      {"USB strings with blanks and no serial",
       [] {
         host::boot::UsbDeviceFixture F;
         F.Path = Pci(1);
         AppendEnd(AppendNode(F.Path, 3, 5, {1, 0}));
         F.Device.StrManufacturer = 1;
         F.Device.StrProduct = 2;
         // Index 3 has no entry in F.Strings, so the serial number cannot be read. The description
         // then ends in the blank behind the product name.
         F.Device.StrSerialNumber = 3;
         F.Strings = {{1, u"  ACME"}, {2, u"Flash  Disk"}};
         return host::boot::AddUsbDevice(F);
       },
       "UEFI ACME Flash Disk "},
      {"USB without strings falls through to the generic text",
       [] {
         host::boot::UsbDeviceFixture F;
         F.Path = Pci(2);
         AppendEnd(AppendNode(F.Path, 3, 5, {1, 0}));
         return host::boot::AddUsbDevice(F);
       },
       "UEFI USB Device"},
      {"SCSI inquiry",
       [] {
         host::boot::DiskInfoFixture F;
         F.Path = Ended(Pci(3));
         F.Interface = gEfiDiskInfoScsiInterfaceGuid;
         F.Inquiry.assign(96, 0);
         std::string Text = "QEMU    QEMU CD-ROM     ";
         // Vendor and product stand at bytes 8 and 16 of the inquiry data, 8 and 16 characters
         // long and padded with blanks. Collapsing turns the 24 characters into "QEMU QEMU CD-ROM
         // " with one blank left at the end.
         std::copy(Text.begin(), Text.end(), F.Inquiry.begin() + 8);
         return host::boot::AddDiskInfoDevice(F);
       },
       "UEFI QEMU QEMU CD-ROM "},
      {"SCSI inquiry that fails falls through",
       [] {
         host::boot::DiskInfoFixture F;
         F.Path = Ended(Pci(4));
         // No inquiry data is set, so the disk-information text fails. The path holds no messaging
         // node either, which leaves the most general wording.
         F.Interface = gEfiDiskInfoScsiInterfaceGuid;
         return host::boot::AddDiskInfoDevice(F);
       },
       "UEFI Misc Device"},
      {"SD card",
       [] {
         host::boot::DiskInfoFixture F;
         F.Path = Pci(5);
         AppendEnd(AppendNode(F.Path, 3, 26, {0}));
         F.Interface = gEfiDiskInfoSdMmcInterfaceGuid;
         return host::boot::AddDiskInfoDevice(F);
       },
       "UEFI SD Device"},
      {"eMMC",
       [] {
         host::boot::DiskInfoFixture F;
         F.Path = Pci(6);
         // SD and eMMC devices carry the same disk-information interface GUID. Only the subtype of
         // the last path node tells them apart: 26 for SD, 29 for eMMC.
         AppendEnd(AppendNode(F.Path, 3, 29, {0}));
         F.Interface = gEfiDiskInfoSdMmcInterfaceGuid;
         return host::boot::AddDiskInfoDevice(F);
       },
       "UEFI eMMC Device"},
      {"PXE over IPv6 on a VLAN",
       [&] {
         host::boot::PlainDeviceFixture F;
         F.Path = Pci(7);
         AppendNode(F.Path, 3, 11, Mac);
         // The VLAN identifier is stored low byte first, so {5, 0} is VLAN 5. The node sits
         // between the MAC and the IP node and adds " VLAN5" inside the brackets.
         AppendNode(F.Path, 3, 20, {5, 0});
         AppendEnd(AppendNode(F.Path, 3, 13, Ipv6));
         F.LoadFile = true;
         return host::boot::AddPlainDevice(F);
       },
       "UEFI PXEv6 (MAC:020000000001 VLAN5)"},
      {"HTTP over IPv6 on a VLAN",
       [&] {
         host::boot::PlainDeviceFixture F;
         F.Path = Pci(8);
         AppendNode(F.Path, 3, 11, Mac);
         AppendNode(F.Path, 3, 20, {5, 0});
         AppendNode(F.Path, 3, 13, Ipv6);
         // The URI node behind the IP node is what turns the text from PXE into HTTP; the rest of
         // the path is built as in the PXE case above.
         AppendEnd(AppendNode(F.Path, 3, 24, Uri));
         F.LoadFile = true;
         return host::boot::AddPlainDevice(F);
       },
       "UEFI HTTPv6 (MAC:020000000001 VLAN5)"},
      {"PXE over IPv4",
       [&] {
         host::boot::PlainDeviceFixture F;
         F.Path = Pci(9);
         AppendNode(F.Path, 3, 11, Mac);
         AppendEnd(AppendNode(F.Path, 3, 12, Bytes(23, 0)));
         F.LoadFile = true;
         return host::boot::AddPlainDevice(F);
       },
       "UEFI PXEv4 (MAC:020000000001)"},
      {"load file named by its file node",
       [] {
         host::boot::PlainDeviceFixture F;
         F.Path = Pci(10);
         AppendEnd(AppendFileNode(F.Path, u"\\boot\\net.efi"));
         F.LoadFile = true;
         return host::boot::AddPlainDevice(F);
       },
       "UEFI \\boot\\net.efi"},
      {"file system on a lone end node",
       [] {
         host::boot::PlainDeviceFixture F;
         AppendEnd(F.Path);
         F.FileSystem = true;
         return host::boot::AddPlainDevice(F);
       },
       "UEFI Non-Block Boot Device"},
      {"controller with removable medium",
       [] {
         host::boot::PlainDeviceFixture F;
         F.Path = Pci(11);
         // A controller node is a hardware node (type 1), not a messaging node, so the path names
         // no bus and the removable medium decides the wording.
         AppendEnd(AppendNode(F.Path, 1, 5, {0, 0, 0, 0}));
         F.BlockIo = true;
         F.Removable = true;
         return host::boot::AddPlainDevice(F);
       },
       "UEFI Removable Disk"},
      {"floppy",
       [] {
         host::boot::PlainDeviceFixture F;
         // Differs from the PCI root node in the ACPI identifier: 0x04, 0x06 stands for PNP0604, a
         // floppy controller, where the root has 0x03, 0x0A for PNP0A03.
         AppendEnd(AppendNode(F.Path, 2, 1, {0xD0, 0x41, 0x04, 0x06, 0, 0, 0, 0}));
         F.BlockIo = true;
         return host::boot::AddPlainDevice(F);
       },
       "UEFI Floppy"},
      {"SATA fixed",
       [] {
         host::boot::PlainDeviceFixture F;
         F.Path = Pci(12);
         AppendEnd(AppendNode(F.Path, 3, 18, {0, 0, 0xFF, 0xFF, 0, 0}));
         F.BlockIo = true;
         return host::boot::AddPlainDevice(F);
       },
       "UEFI Hard Drive"},
      {"SATA removable",
       [] {
         host::boot::PlainDeviceFixture F;
         F.Path = Pci(13);
         AppendEnd(AppendNode(F.Path, 3, 18, {0, 0, 0xFF, 0xFF, 0, 0}));
         F.BlockIo = true;
         F.Removable = true;
         return host::boot::AddPlainDevice(F);
       },
       "UEFI DVD/CDROM"},
      {"SCSI behind a logical unit",
       [] {
         host::boot::PlainDeviceFixture F;
         F.Path = Pci(14);
         AppendNode(F.Path, 3, 2, {0, 0, 0, 0});
         // The logical-unit node comes last and says nothing about the bus, so the describer has
         // to look at the SCSI node before it.
         AppendEnd(AppendNode(F.Path, 3, 17, {0}));
         F.BlockIo = true;
         return host::boot::AddPlainDevice(F);
       },
       "UEFI SCSI Device"},
      {"messaging node not at the end",
       [] {
         host::boot::PlainDeviceFixture F;
         F.Path = Pci(15);
         // Two messaging nodes in one path: the USB node comes first and the ATAPI node last. The
         // expected "Hard Drive" instead of "USB Device" shows that the last one decides.
         AppendNode(F.Path, 3, 5, {1, 0});
         AppendEnd(AppendNode(F.Path, 3, 1, {0, 0, 0, 0}));
         F.BlockIo = true;
         return host::boot::AddPlainDevice(F);
       },
       "UEFI Hard Drive"},
  };
  for (const Case &C : Cases) {
    EFI_HANDLE Handle = C.Make();
    ASSERT_NE(Handle, nullptr) << C.Label;
    EXPECT_EQ(Take(DescribeBootDevice(Handle)), C.Expected) << C.Label;
  }
}

// Compares in two steps: hdparm must first read back the strings the fixture was built from, which
// proves the byte order and the offsets, and only then is the description compared with them. The
// one-letter case puts each letter in the second byte of its pair with blanks all round.
TEST_F(BootDescriptions, AtaStringsMatchHdparm) {
  struct Case {
    const char *Model;
    const char *Serial;
  } Cases[] = {{"QEMU HARDDISK", "QM00001"}, {"WDC WD10EZEX-08WN4A0", "WD-WCC6Y4KJ1234"}, {"A", "B"}};
  for (const Case &C : Cases) {
    host::boot::DiskInfoFixture F;
    F.Path = Ended(Pci(20));
    F.Interface = gEfiDiskInfoAhciInterfaceGuid;
    F.Identify = AtaIdentify(C.Model, C.Serial);
    EFI_HANDLE Handle = host::boot::AddDiskInfoDevice(F);
    std::string Model = HdparmField(F.Identify, "Model Number");
    std::string Serial = HdparmField(F.Identify, "Serial Number");
    ASSERT_EQ(Model, C.Model) << "hdparm";
    ASSERT_EQ(Serial, C.Serial) << "hdparm";
    // Both padded fields collapse to one trailing blank, so the last case reads "UEFI A B ".
    EXPECT_EQ(Take(DescribeBootDevice(Handle)), "UEFI " + Model + " " + Serial + " ");
    // The rounds share the path Pci(20), so the device has to go before the next one is added.
    host::boot::RemoveBootDevice(Handle);
  }
  // IDE takes the same path; a failing identify gives no text of its own.
  host::boot::DiskInfoFixture F;
  F.Path = Ended(Pci(21));
  F.Interface = gEfiDiskInfoIdeInterfaceGuid;
  // Calls the disk-information describer directly, because DescribeBootDevice would go on to a
  // generic text and hide the null result.
  EXPECT_EQ(Take(DescribeDiskInfoDevice(host::boot::AddDiskInfoDevice(F))), "<null>");
}

// The identify data belongs to the controller, while the description is asked for on a namespace
// handle. The describer has to find the controller through the shared start of the two paths and
// send it an identify command, which the fixture records.
TEST_F(BootDescriptions, NvmeIdentify) {
  std::vector<host::boot::NvmeCommandRecord> Commands;
  host::boot::NvmeControllerFixture Controller;
  Controller.Path = Ended(Pci(22));
  Controller.Identify.assign(4096, 0);
  std::string Serial = "SN-0042             ";
  std::string Model = "QEMU NVMe Ctrl                          ";
  // Serial and model fill their fields of 20 and 40 characters with blanks. In the data the serial
  // number comes first, at byte 4, and the model at byte 24; the description puts the model first.
  std::copy(Serial.begin(), Serial.end(), Controller.Identify.begin() + 4);
  std::copy(Model.begin(), Model.end(), Controller.Identify.begin() + 24);
  Controller.Commands = &Commands;
  ASSERT_NE(host::boot::AddNvmeController(Controller), nullptr);
  host::boot::PlainDeviceFixture Namespace;
  Namespace.Path = Pci(22);
  // The namespace number is stored low byte first in four bytes and followed by an eight-byte
  // identifier. The 7 set here is the last part of the description.
  AppendEnd(AppendNode(Namespace.Path, 3, 23, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Namespace.BlockIo = true;
  EFI_HANDLE Handle = host::boot::AddPlainDevice(Namespace);
  EXPECT_EQ(Take(DescribeBootDevice(Handle)), "UEFI QEMU NVMe Ctrl SN-0042 7");
  // One identify command is enough. It goes to the admin queue (type 0) with opcode 6 and asks for
  // the controller's data (Cdw10 = 1), which belongs to no namespace. The timeout counts units of
  // 100 ns, so 50000000 is 5 seconds.
  ASSERT_EQ(Commands.size(), 1u);
  EXPECT_EQ(Commands[0].Opcode, 6);
  EXPECT_EQ(Commands[0].NamespaceId, 0u);
  EXPECT_EQ(Commands[0].Cdw10, 1u);
  EXPECT_EQ(Commands[0].Timeout, 50000000u);
  EXPECT_EQ(Commands[0].TransferLength, 4096u);
  EXPECT_EQ(Commands[0].QueueType, 0);
}

// The automatic options follow the devices: removable media first, partitions never, duplicates numbered,
// users' options and legacy ones kept, vanished devices dropped, new ones appended.
TEST_F(BootDescriptions, RefreshFollowsTheDevices) {
  // Uses the device number for both the PCI node and the SATA port, so each path is unique. The
  // SATA node gives "UEFI DVD/CDROM" for removable media and "UEFI Hard Drive" for fixed ones,
  // which makes equal names that have to be numbered.
  auto Plain = [](UINT8 Device, bool Removable, bool Logical = false) {
    host::boot::PlainDeviceFixture F;
    F.Path = Pci(Device);
    AppendEnd(AppendNode(F.Path, 3, 18, {Device, 0, 0xFF, 0xFF, 0, 0}));
    F.BlockIo = true;
    F.Removable = Removable;
    F.LogicalPartition = Logical;
    return host::boot::AddPlainDevice(F);
  };
  EFI_HANDLE FixedA = Plain(1, false);
  Plain(2, true);
  Plain(3, false);
  Plain(4, false, true);  // a partition
  host::boot::PlainDeviceFixture Fs;
  AppendEnd(Fs.Path);
  Fs.FileSystem = true;
  host::boot::AddPlainDevice(Fs);
  // A user's option and a legacy option stay whatever happens.
  LOAD_OPTION_RECORD User;
  Bytes UserPath;
  AppendEnd(AppendFileNode(UserPath, u"\\user.efi"));
  // Carries no optional data and so no marker; that is what sets a user's option apart from an
  // automatic one.
  ASSERT_EQ(InitLoadOptionRecord(&User, 0x10, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, u"Mine",
                                 reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(UserPath.data()), nullptr, 0),
            EFI_SUCCESS);
  ASSERT_EQ(AddLoadOptionAt(&User), EFI_SUCCESS);
  ReleaseLoadOption(&User);
  Bytes Legacy;
  AppendEnd(AppendNode(Legacy, 5, 1, {2, 0, 0, 0, 0, 0, 'X', 0}));
  // This one does carry the automatic marker, yet it must survive because its path starts with a
  // legacy boot node (type 5). The marker alone is thus not enough reason to delete an option.
  ASSERT_EQ(InitLoadOptionRecord(&User, 0x11, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, u"Legacy",
                                 reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Legacy.data()),
                                 reinterpret_cast<const UINT8 *>(&gAutoBootOptionMarkerGuid), 16),
            EFI_SUCCESS);
  ASSERT_EQ(AddLoadOptionAt(&User), EFI_SUCCESS);
  ReleaseLoadOption(&User);

  ASSERT_EQ(RefreshAutoBootOptions(), EFI_SUCCESS);
  auto Lines = DecodeStore();
  const std::string Marker = "4eac0881119f594d850ee21a522c59b2";
  // Cuts out the text between the quotes after desc=. A line without a description is returned
  // whole, so "<absent>" can be compared too. Lines is captured by reference, so the lambda sees
  // the new content after a later DecodeStore.
  auto Desc = [&](const std::string &Name) {
    std::string Line = Decoded(Lines, Name);
    size_t At = Line.find("desc=\"");
    return At == std::string::npos ? Line : Line.substr(At + 6, Line.find('"', At + 6) - At - 6);
  };
  // The two options already stored keep their place at the front, and the new ones follow:
  // removable device 2, fixed devices 1 and 3, then the file system. Attributes 7 are
  // non-volatile, boot-service and runtime access together.
  EXPECT_EQ(Decoded(Lines, "BootOrder"), "BootOrder var=7 order=0010,0011,0000,0001,0002,0003");
  EXPECT_EQ(Desc("Boot0000"), "UEFI DVD/CDROM");
  EXPECT_EQ(Desc("Boot0001"), "UEFI Hard Drive");
  EXPECT_EQ(Desc("Boot0002"), "UEFI Hard Drive 2");
  EXPECT_EQ(Desc("Boot0003"), "UEFI Non-Block Boot Device");
  EXPECT_EQ(Decoded(Lines, "Boot0004"), "<absent>");
  EXPECT_NE(Decoded(Lines, "Boot0001").find("opt=" + Marker), std::string::npos) << Decoded(Lines, "Boot0001");

  // Nothing changed: nothing is written.
  ASSERT_EQ(RefreshAutoBootOptions(), EFI_SUCCESS);
  EXPECT_EQ(DecodeStore(), Lines);

  // The first fixed disk goes, a removable one comes. The second fixed disk is now the only "UEFI Hard
  // Drive", so its numbered option no longer matches and is made again; the freed numbers are reused.
  ASSERT_EQ(host::boot::RemoveBootDevice(FixedA), EFI_SUCCESS);
  Plain(5, true);
  ASSERT_EQ(RefreshAutoBootOptions(), EFI_SUCCESS);
  Lines = DecodeStore();
  EXPECT_EQ(Desc("Boot0000"), "UEFI DVD/CDROM");
  EXPECT_EQ(Desc("Boot0001"), "UEFI DVD/CDROM 2");
  // The bracketed part is the PCI node's data, function 00 and device 05, which proves that number
  // 0001 now belongs to the new removable device.
  EXPECT_NE(Decoded(Lines, "Boot0001").find("01.01[0005]"), std::string::npos) << Decoded(Lines, "Boot0001");
  EXPECT_EQ(Desc("Boot0002"), "UEFI Hard Drive");
  EXPECT_NE(Decoded(Lines, "Boot0002").find("01.01[0003]"), std::string::npos) << Decoded(Lines, "Boot0002");
  EXPECT_EQ(Desc("Boot0003"), "UEFI Non-Block Boot Device");
  EXPECT_EQ(Desc("Boot0004"), "<absent>");
  EXPECT_EQ(Desc("Boot0010"), "Mine");
  EXPECT_EQ(Desc("Boot0011"), "Legacy");
  // Options that still match keep their order (0000, 0003), and those made again or added go to
  // the end. So 0001 and 0002 now come after 0003, although their numbers are lower.
  EXPECT_EQ(Decoded(Lines, "BootOrder"), "BootOrder var=7 order=0010,0011,0000,0003,0001,0002");
}

}  // namespace
