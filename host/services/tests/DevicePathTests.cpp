// Device-path utilities and text conversion, through the protocols as images find them.
#include <cstring>
#include <initializer_list>

#include "host/services/tests/ServicesFixture.h"

namespace host::services::testing {
namespace {

using Bytes = std::vector<UINT8>;

// Lays out the lowest Width bytes of Value with the low byte first, as device-path fields are
// stored: Le(0x1234, 2) gives 34 12. Higher bytes are dropped, and Width must not exceed 8,
// because a shift by 64 bits is undefined.
Bytes Le(UINT64 Value, int Width) {
  Bytes Out;
  for (int I = 0; I < Width; ++I) Out.push_back((UINT8)(Value >> (8 * I)));
  return Out;
}
Bytes L16(UINT64 V) { return Le(V, 2); }
Bytes L32(UINT64 V) { return Le(V, 4); }
Bytes L64(UINT64 V) { return Le(V, 8); }
// Terminate depends on the node type: the BBS and iSCSI names here end in a zero byte, while the
// URI fills its node up to the node's length.
Bytes Ascii(const char *S, bool Terminate) {
  Bytes Out(S, S + std::strlen(S));
  if (Terminate) Out.push_back(0);
  return Out;
}
// Adds a zero high byte to each character, so S must be plain ASCII. The two-byte terminator is
// part of the node data.
Bytes Ucs2(const char *S) {
  Bytes Out;
  for (; *S; ++S) Out.push_back((UINT8)*S), Out.push_back(0);
  Out.push_back(0), Out.push_back(0);
  return Out;
}
// GUID 12345678-9ABC-DEF0-0102-030405060708 in memory order.
Bytes TestGuid() {
  // The first three GUID fields are stored low byte first, and the last eight bytes in the order
  // they are printed.
  Bytes Out = L32(0x12345678);
  for (UINT8 B : L16(0x9ABC)) Out.push_back(B);
  for (UINT8 B : L16(0xDEF0)) Out.push_back(B);
  for (UINT8 B : {1, 2, 3, 4, 5, 6, 7, 8}) Out.push_back(B);
  return Out;
}
// Laid out as in TestGuid. This vendor GUID has a short name of its own, VenVt100, which the flag
// cases below rely on.
Bytes Vt100Guid() {
  Bytes Out = L32(0xDFA66065);
  for (UINT8 B : L16(0xB419)) Out.push_back(B);
  for (UINT8 B : L16(0x11D3)) Out.push_back(B);
  for (UINT8 B : {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}) Out.push_back(B);
  return Out;
}

// A node of the given type from the concatenated field bytes; the length is filled in.
Bytes Node(UINT8 Type, UINT8 SubType, std::initializer_list<Bytes> Fields) {
  Bytes Out = {Type, SubType, 0, 0};
  for (const Bytes &F : Fields) Out.insert(Out.end(), F.begin(), F.end());
  // The length counts the 4 header bytes as well, low byte first: a PCI node with two data bytes
  // gets 6.
  Out[2] = (UINT8)Out.size();
  Out[3] = (UINT8)(Out.size() >> 8);
  return Out;
}
Bytes B(std::initializer_list<UINT8> List) { return Bytes(List); }
Bytes Zeros(size_t N) { return Bytes(N, 0); }
Bytes End() { return {0x7F, 0xFF, 4, 0}; }
// Subtype 0x01 separates two instances and the path goes on after it, whereas the 0xFF of End
// finishes the whole path.
Bytes EndInstance() { return {0x7F, 0x01, 4, 0}; }
Bytes Path(std::initializer_list<Bytes> Nodes) {
  Bytes Out;
  for (const Bytes &N : Nodes) Out.insert(Out.end(), N.begin(), N.end());
  return Out;
}
// Gives a view of the vector's bytes and copies nothing, so the vector must outlive the use of the
// pointer.
const EFI_DEVICE_PATH_PROTOCOL *Dp(const Bytes &B) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B.data());
}

// The node stores the function before the device, the reverse of the text: Pci(0x1F, 2) is stored
// as 02 1F and printed as Pci(0x1F,0x2).
Bytes Pci(UINT8 Device, UINT8 Function) { return Node(1, 1, {B({Function, Device})}); }
// A compressed EISA identifier has the product number in the upper 16 bits and the letters PNP as
// 0x41D0 in the lower ones, so PNP0A03 is 0x0A0341D0.
Bytes PnpAcpi(UINT16 Id, UINT32 Uid) { return Node(2, 1, {L32((UINT32)Id << 16 | 0x41D0), L32(Uid)}); }
// The local address comes first in the node, but the text starts with the remote one, 192.168.0.1.
// The two ports are zero and do not appear in the text; protocol 6 prints as TCP and the byte 1 as
// Static.
Bytes Ipv4Node() {
  return Node(3, 12,
              {B({192, 168, 0, 2}), B({192, 168, 0, 1}), L16(0), L16(0), L16(6), B({1}), B({192, 168, 0, 254}),
               B({255, 255, 255, 0})});
}
Bytes Ipv6Node() {
  Bytes Local = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  Bytes Remote = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Protocol 17 prints as UDP, the origin byte 1 as StatelessAutoConfigure, the prefix length 64
  // as 0x40, and the all-zero gateway as two colons.
  return Node(3, 13, {Local, Remote, L16(0), L16(0), L16(17), B({1}), B({64}), Zeros(16)});
}
Bytes AtaNode() { return Node(3, 1, {B({1, 1}), L16(3)}); }
// The signature field is 16 bytes wide. An MBR signature uses 4 of them, so 12 zeros follow before
// the two bytes for partition format and signature type.
Bytes HdMbr() { return Node(4, 1, {L32(1), L64(0x800), L64(0x100000), L32(0x12345678), Zeros(12), B({1, 1})}); }
Bytes CdromNode() { return Node(4, 2, {L32(0), L64(0x10), L64(0x20)}); }
Bytes BbsNode() { return Node(5, 1, {L16(2), L16(0), Ascii("Disk0", true)}); }
Bytes UsbClassNode(UINT8 Class, UINT8 SubClass) {
  return Node(3, 15, {L16(0x46D), L16(0xC52B), B({Class, SubClass, 2})});
}

struct TextCase {
  // Becomes the last part of the test's name, so it must be unique in its table and made of
  // letters and digits.
  const char *Name;
  Bytes Node;
  const char *Text;
};

// Full forms (DisplayOnly and AllowShortcuts FALSE): each converts to its text and back to the same bytes.
const std::vector<TextCase> &FullForms() {
  // Built on the first call and kept, so the returned reference stays valid. Some fields print in
  // an unexpected order: the NVMe identifier starts with its last stored byte, and the iSCSI unit
  // number is read high byte first, so 00 01 and six zeros give 0x1000000000000. A node without a
  // text form of its own, or too short for its type, falls back to Path with type, subtype and raw
  // bytes: the PCI node with one data byte becomes Path(1,1,00).
  static const std::vector<TextCase> Cases = {
      {"Pci", Pci(0x1F, 2), "Pci(0x1F,0x2)"},
      {"PcCard", Node(1, 2, {B({3})}), "PcCard(0x3)"},
      {"MemoryMapped", Node(1, 3, {L32(11), L64(0x1000), L64(0x1FFF)}), "MemoryMapped(0xB,0x1000,0x1FFF)"},
      {"VenHwWithData", Node(1, 4, {TestGuid(), B({0xDE, 0xAD})}), "VenHw(12345678-9ABC-DEF0-0102-030405060708,DEAD)"},
      {"Ctrl", Node(1, 5, {L32(2)}), "Ctrl(0x2)"},
      {"AcpiPnp", PnpAcpi(0x0A03, 0), "Acpi(PNP0A03,0x0)"},
      {"AcpiOther", Node(2, 1, {L32(0x12345678), L32(1)}), "Acpi(0x12345678,0x1)"},
      {"AcpiAdr", Node(2, 3, {L32(0x80010100)}), "AcpiAdr(0x80010100)"},
      {"Ata", AtaNode(), "Ata(Secondary,Slave,0x3)"},
      {"Scsi", Node(3, 2, {L16(1), L16(2)}), "Scsi(0x1,0x2)"},
      {"Usb", Node(3, 5, {B({3, 0})}), "Usb(0x3,0x0)"},
      {"UsbClass", UsbClassNode(3, 1), "UsbClass(0x46D,0xC52B,0x3,0x1,0x2)"},
      {"Sata", Node(3, 18, {L16(0), L16(0xFFFF), L16(0)}), "Sata(0x0,0xFFFF,0x0)"},
      {"NVMe", Node(3, 23, {L32(1), B({8, 7, 6, 5, 4, 3, 2, 1})}), "NVMe(0x1,01-02-03-04-05-06-07-08)"},
      {"Mac", Node(3, 11, {B({0x52, 0x54, 0, 0x12, 0x34, 0x56}), Zeros(26), B({1})}), "MAC(525400123456,0x1)"},
      {"Ipv4", Ipv4Node(), "IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,255.255.255.0)"},
      {"Ipv4Dhcp", Node(3, 12, {Zeros(4), B({10, 0, 0, 1}), L16(0), L16(0), L16(17), B({0}), Zeros(8)}),
       "IPv4(10.0.0.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
      {"Ipv6", Ipv6Node(), "IPv6(fe80::1,UDP,StatelessAutoConfigure,2001:db8::5,0x40,::)"},
      {"Uart", Node(3, 14, {L32(0), L64(115200), B({8, 1, 1})}), "Uart(115200,8,N,1)"},
      {"UartDefaults", Node(3, 14, {L32(0), L64(0), B({0, 0, 0})}), "Uart(DEFAULT,DEFAULT,D,D)"},
      {"VenMsg", Node(3, 10, {Vt100Guid()}), "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)"},
      {"Uri", Node(3, 24, {Ascii("http://boot.example/x.efi", false)}), "Uri(http://boot.example/x.efi)"},
      {"Vlan", Node(3, 20, {L16(100)}), "Vlan(100)"},
      {"Iscsi",
       Node(3, 19,
            {L16(0), L16(0x1000), B({0, 1, 0, 0, 0, 0, 0, 0}), L16(1), Ascii("iqn.2026-01.org.example:disk", true)}),
       "iSCSI(iqn.2026-01.org.example:disk,0x1,0x1000000000000,None,None,CHAP_UNI,TCP)"},
      {"IscsiDigests", Node(3, 19, {L16(0), L16(0x080A), Zeros(8), L16(0), Ascii("t", true)}),
       "iSCSI(t,0x0,0x0,CRC32C,CRC32C,None,TCP)"},
      {"HdMbr", HdMbr(), "HD(1,MBR,0x12345678,0x800,0x100000)"},
      {"HdGpt", Node(4, 1, {L32(2), L64(0x22), L64(0x1000), TestGuid(), B({2, 2})}),
       "HD(2,GPT,12345678-9ABC-DEF0-0102-030405060708,0x22,0x1000)"},
      {"Cdrom", CdromNode(), "CDROM(0x0,0x10,0x20)"},
      {"VenMedia", Node(4, 3, {TestGuid()}), "VenMedia(12345678-9ABC-DEF0-0102-030405060708)"},
      {"FilePath", Node(4, 4, {Ucs2("\\EFI\\BOOT\\BOOTAA64.EFI")}), "\\EFI\\BOOT\\BOOTAA64.EFI"},
      {"Media", Node(4, 5, {TestGuid()}), "Media(12345678-9ABC-DEF0-0102-030405060708)"},
      {"FvFile", Node(4, 6, {TestGuid()}), "FvFile(12345678-9ABC-DEF0-0102-030405060708)"},
      {"Fv", Node(4, 7, {TestGuid()}), "Fv(12345678-9ABC-DEF0-0102-030405060708)"},
      {"Offset", Node(4, 8, {L32(0), L64(0x10), L64(0x20)}), "Offset(0x10,0x20)"},
      {"Bbs", BbsNode(), "BBS(HD,Disk0,0x0)"},
      {"UnknownSubtype", Node(3, 0x7E, {B({1, 2, 3})}), "Path(3,126,010203)"},
      {"UnknownNoData", Node(0x20, 1, {}), "Path(32,1)"},
      {"PciTooShort", Node(1, 1, {B({0})}), "Path(1,1,00)"},
  };
  return Cases;
}

class TextFormTest : public ServicesTest, public ::testing::WithParamInterface<TextCase> {};

// Converts the node to text and the expected text back to a node, and repeats both as a whole
// path. Parsing starts from the table's text, not from the text just produced, so an error shared
// by both directions cannot cancel out.
TEST_P(TextFormTest, NodeToTextAndBack) {
  const TextCase &C = GetParam();
  auto *ToText = Locate<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>(gEfiDevicePathToTextProtocolGuid);
  auto *FromText = Locate<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>(gEfiDevicePathFromTextProtocolGuid);
  ASSERT_NE(ToText, nullptr);
  ASSERT_NE(FromText, nullptr);
  EXPECT_EQ(Narrow(Take(ToText->ConvertDeviceNodeToText(Dp(C.Node), FALSE, FALSE))), C.Text);

  std::u16string Text = Widen(C.Text);
  EFI_DEVICE_PATH_PROTOCOL *Back = FromText->ConvertTextToDeviceNode(Text.c_str());
  ASSERT_NE(Back, nullptr);
  EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(Back), reinterpret_cast<UINT8 *>(Back) + C.Node.size()), C.Node);
  // The length stored in the node is checked too, since code that walks a path steps by it.
  EXPECT_EQ(Back->Length[0] | Back->Length[1] << 8, (int)C.Node.size());
  BS->FreePool(Back);

  // As a whole path: the node followed by the end node.
  Bytes Whole = Path({C.Node, End()});
  // The end node adds nothing to the text, so the expected string is the same as for the single
  // node. In the other direction the parser has to add the end node itself.
  EXPECT_EQ(Narrow(Take(ToText->ConvertDevicePathToText(Dp(Whole), FALSE, FALSE))), C.Text);
  EFI_DEVICE_PATH_PROTOCOL *WholeBack = FromText->ConvertTextToDevicePath(Text.c_str());
  ASSERT_NE(WholeBack, nullptr);
  EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(WholeBack), reinterpret_cast<UINT8 *>(WholeBack) + Whole.size()), Whole);
  BS->FreePool(WholeBack);
}

// Without the lambda the cases would be numbered; with it a failure report shows the name from the
// table.
INSTANTIATE_TEST_SUITE_P(Nodes, TextFormTest, ::testing::ValuesIn(FullForms()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct FlagCase {
  const char *Name;
  Bytes Node;
  // Passed straight on to ConvertDeviceNodeToText in this order, so FALSE, TRUE in the table asks
  // for the short names and TRUE, FALSE for the display form.
  BOOLEAN DisplayOnly, AllowShortcuts;
  const char *Text;
  bool ParsesBack;  // display-only forms drop fields and do not
};

class TextFlagTest : public ServicesTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(TextFlagTest, FlagsChooseTheForm) {
  const FlagCase &C = GetParam();
  auto *ToText = Locate<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>(gEfiDevicePathToTextProtocolGuid);
  auto *FromText = Locate<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>(gEfiDevicePathFromTextProtocolGuid);
  EXPECT_EQ(Narrow(Take(ToText->ConvertDeviceNodeToText(Dp(C.Node), C.DisplayOnly, C.AllowShortcuts))), C.Text);
  // The display form of the ATA node, for example, is Ata(0x3): controller and drive are gone, so
  // the original bytes cannot be rebuilt from it.
  if (!C.ParsesBack) return;
  std::u16string Text = Widen(C.Text);
  EFI_DEVICE_PATH_PROTOCOL *Back = FromText->ConvertTextToDeviceNode(Text.c_str());
  ASSERT_NE(Back, nullptr);
  EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(Back), reinterpret_cast<UINT8 *>(Back) + C.Node.size()), C.Node);
  BS->FreePool(Back);
}

// A short name is used where it loses nothing. UsbHID stands for class 3 and leaves subclass and
// protocol to print, UsbDeviceFirmwareUpdate stands for class 0xFE with subclass 1, and a VT100
// vendor node with extra data keeps its long form because VenVt100() has no place for the data. In
// the IPv6 zero-run case the address 2001:db8:0:0:1:0:0:1 has two runs of equal length, and the
// first one is shortened.
INSTANTIATE_TEST_SUITE_P(
    Flags, TextFlagTest,
    ::testing::Values(
        FlagCase{"PciRootShortcut", PnpAcpi(0x0A03, 0), FALSE, TRUE, "PciRoot(0x0)", true},
        FlagCase{"PcieRootShortcut", PnpAcpi(0x0A08, 1), FALSE, TRUE, "PcieRoot(0x1)", true},
        FlagCase{"SerialShortcut", PnpAcpi(0x0501, 0), FALSE, TRUE, "Serial(0x0)", true},
        FlagCase{"PnpWithoutShortcut", PnpAcpi(0x0A08, 1), FALSE, FALSE, "Acpi(PNP0A08,0x1)", true},
        FlagCase{"UnknownPnpKeepsAcpi", PnpAcpi(0x0C0F, 2), FALSE, TRUE, "Acpi(PNP0C0F,0x2)", true},
        FlagCase{"Vt100Shortcut", Node(3, 10, {Vt100Guid()}), FALSE, TRUE, "VenVt100()", true},
        FlagCase{"VendorWithDataNoShortcut", Node(3, 10, {Vt100Guid(), B({1})}), FALSE, TRUE,
                 "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D,01)", true},
        FlagCase{"UsbHidShortcut", UsbClassNode(3, 1), FALSE, TRUE, "UsbHID(0x46D,0xC52B,0x1,0x2)", true},
        FlagCase{"UsbFirmwareUpdate", UsbClassNode(0xFE, 1), FALSE, TRUE, "UsbDeviceFirmwareUpdate(0x46D,0xC52B,0x2)",
                 true},
        FlagCase{"UsbUnknownClass", UsbClassNode(0x42, 1), FALSE, TRUE, "UsbClass(0x46D,0xC52B,0x42,0x1,0x2)", true},
        FlagCase{"AtaDisplayOnly", AtaNode(), TRUE, FALSE, "Ata(0x3)", false},
        FlagCase{"Ipv4DisplayOnly", Ipv4Node(), TRUE, FALSE, "IPv4(192.168.0.1)", false},
        FlagCase{"Ipv6DisplayOnly", Ipv6Node(), TRUE, FALSE, "IPv6(fe80::1)", false},
        FlagCase{"Ipv6FirstLongestZeroRun",
                 Node(3, 13, {Zeros(16), B({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), Zeros(24)}),
                 TRUE, FALSE, "IPv6(2001:db8::1:0:0:1)", false},
        FlagCase{"HdDisplayOnly", HdMbr(), TRUE, FALSE, "HD(1,MBR,0x12345678)", false},
        FlagCase{"CdromDisplayOnly", CdromNode(), TRUE, FALSE, "CDROM(0x0)", false},
        FlagCase{"BbsDisplayOnly", BbsNode(), TRUE, FALSE, "BBS(HD,Disk0)", false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Nodes are joined by a slash and instances by a comma, so the instance end node has to reappear
// when the text is parsed. A file path keeps its own leading backslash after the slash.
TEST_F(ServicesTest, WholePathsJoinNodesAndInstances) {
  auto *ToText = Locate<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>(gEfiDevicePathToTextProtocolGuid);
  auto *FromText = Locate<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>(gEfiDevicePathFromTextProtocolGuid);
  struct {
    Bytes Path;
    const char *Text;
  } Cases[] = {
      {Path({PnpAcpi(0x0A03, 0), Pci(1, 0), EndInstance(), PnpAcpi(0x0A03, 1), Pci(2, 0), End()}),
       "PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x1)/Pci(0x2,0x0)"},
      {Path({PnpAcpi(0x0A03, 0), Pci(4, 0), HdMbr(), Node(4, 4, {Ucs2("\\EFI\\BOOT\\BOOTAA64.EFI")}), End()}),
       "PciRoot(0x0)/Pci(0x4,0x0)/HD(1,MBR,0x12345678,0x800,0x100000)/\\EFI\\BOOT\\BOOTAA64.EFI"},
      {Path({End()}), ""},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(Narrow(Take(ToText->ConvertDevicePathToText(Dp(C.Path), FALSE, TRUE))), C.Text);
    // An empty text does not parse back into a lone end node; the parser returns null for it, as
    // the next test checks.
    if (C.Text[0] == 0) continue;
    std::u16string Text = Widen(C.Text);
    EFI_DEVICE_PATH_PROTOCOL *Back = FromText->ConvertTextToDevicePath(Text.c_str());
    ASSERT_NE(Back, nullptr) << C.Text;
    EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(Back), reinterpret_cast<UINT8 *>(Back) + C.Path.size()), C.Path);
    BS->FreePool(Back);
  }
}

TEST_F(ServicesTest, FromTextRefusesMalformedNodes) {
  auto *FromText = Locate<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>(gEfiDevicePathFromTextProtocolGuid);
  EXPECT_EQ(FromText->ConvertTextToDevicePath(nullptr), nullptr);
  EXPECT_EQ(FromText->ConvertTextToDeviceNode(nullptr), nullptr);
  EXPECT_EQ(FromText->ConvertTextToDevicePath(u""), nullptr);
  // The cases cover missing parameters, numbers too large for their field (0x100 for a PCI device,
  // 65536 for a VLAN), wrong digit counts and unknown keywords. In the path ending in Sata(1,2)
  // the first two nodes are valid, yet the result is null and not a shortened path.
  for (const char *Text :
       {"Pci(0x1)", "Pci(0x100,0x0)", "Pci(x,0)", "Vlan(65536)", "MAC(52540012345,0x1)", "IPv4(256.1.1.1)",
        "IPv4(1.2.3)", "IPv6(1::2::3)", "IPv6(1:2:3:4:5:6:7:8:9)", "HD(1,XYZ,0,0,0)", "VenHw(not-a-guid)",
        "Uart(9600,8,Q,1)", "Ata(Tertiary,Master,0x0)", "PciRoot(0x0)/Pci(0x1,0x0)/Sata(1,2)", "NVMe(0x1,01-02-03)",
        "iSCSI(t,0x0,0x0,MD5,None,None,TCP)", "Path(1)", "Ctrl(99999999999999999999)"}) {
    std::u16string Wide = Widen(Text);
    EXPECT_EQ(FromText->ConvertTextToDevicePath(Wide.c_str()), nullptr) << Text;
  }
}

TEST_F(ServicesTest, FromTextTakesUnknownTextAsFilePath) {
  auto *FromText = Locate<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>(gEfiDevicePathFromTextProtocolGuid);
  EFI_DEVICE_PATH_PROTOCOL *File = FromText->ConvertTextToDeviceNode(u"readme.txt");
  ASSERT_NE(File, nullptr);
  // Text that matches no node form becomes a media file-path node, type 4 and subtype 4, with the
  // terminator stored along.
  Bytes Expected = Node(4, 4, {Ucs2("readme.txt")});
  EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(File), reinterpret_cast<UINT8 *>(File) + Expected.size()), Expected);
  BS->FreePool(File);
}

TEST_F(ServicesTest, ToTextRefusesNullAndMalformedPaths) {
  auto *ToText = Locate<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>(gEfiDevicePathToTextProtocolGuid);
  EXPECT_EQ(ToText->ConvertDevicePathToText(nullptr, FALSE, FALSE), nullptr);
  EXPECT_EQ(ToText->ConvertDeviceNodeToText(nullptr, FALSE, FALSE), nullptr);
  // The buffer is long enough to be read; the refusal has to come from the length field.
  Bytes Broken = {1, 1, 2, 0, 0, 0, 0x7F, 0xFF, 4, 0};  // length 2 is shorter than a node header
  EXPECT_EQ(ToText->ConvertDevicePathToText(Dp(Broken), FALSE, FALSE), nullptr);
}

TEST_F(ServicesTest, ConversionsGiveNullWhenThePoolIsExhausted) {
  auto *ToText = Locate<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>(gEfiDevicePathToTextProtocolGuid);
  auto *FromText = Locate<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>(gEfiDevicePathFromTextProtocolGuid);
  auto *U = Locate<EFI_DEVICE_PATH_UTILITIES_PROTOCOL>(gEfiDevicePathUtilitiesProtocolGuid);
  Bytes P = Path({PnpAcpi(0x0A03, 0), Pci(1, 0), End()});
  // The failure is set up again before each of the three calls, and after the protocols were
  // located and P was built, so that it hits the call under test.
  host::FailAllocationAfter(1);
  EXPECT_EQ(ToText->ConvertDevicePathToText(Dp(P), FALSE, TRUE), nullptr);
  host::FailAllocationAfter(1);
  EXPECT_EQ(FromText->ConvertTextToDevicePath(u"PciRoot(0x0)"), nullptr);
  host::FailAllocationAfter(1);
  EXPECT_EQ(U->AppendDevicePath(Dp(P), Dp(P)), nullptr);
  // Zero ends the simulated failures. The same conversion then succeeds, which shows that the
  // failed calls left the service usable.
  host::FailAllocationAfter(0);
  EXPECT_EQ(Take(ToText->ConvertDevicePathToText(Dp(P), FALSE, TRUE)), u"PciRoot(0x0)/Pci(0x1,0x0)");
}

class UtilitiesTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    U = Locate<EFI_DEVICE_PATH_UTILITIES_PROTOCOL>(gEfiDevicePathUtilitiesProtocolGuid);
    ASSERT_NE(U, nullptr);
  }
  // Takes a pool path from the protocol and frees it.
  Bytes TakePath(EFI_DEVICE_PATH_PROTOCOL *P) {
    // A null path becomes an empty vector, so an unexpected null shows up as a failed comparison
    // and not as a crash.
    if (P == nullptr) return {};
    // Size and contents are taken before the pool memory is released.
    size_t Size = U->GetDevicePathSize(P);
    Bytes Out(reinterpret_cast<UINT8 *>(P), reinterpret_cast<UINT8 *>(P) + Size);
    BS->FreePool(P);
    return Out;
  }
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *U = nullptr;
  // This path has 12 + 6 + 4 = 22 bytes and Bp has 6 + 4 = 10; the size checks below build on
  // these lengths.
  Bytes A = Path({PnpAcpi(0x0A03, 0), Pci(1, 0), End()});
  Bytes Bp = Path({Node(3, 20, {L16(5)}), End()});
};

TEST_F(UtilitiesTest, SizeAndDuplicate) {
  EXPECT_EQ(U->GetDevicePathSize(nullptr), 0u);
  EXPECT_EQ(U->GetDevicePathSize(Dp(A)), A.size());
  EXPECT_EQ(U->DuplicateDevicePath(nullptr), nullptr);
  EXPECT_EQ(TakePath(U->DuplicateDevicePath(Dp(A))), A);
  Bytes Multi = Path({Pci(1, 0), EndInstance(), Pci(2, 0), End()});
  // The size covers all instances up to the final end node, here 6 + 4 + 6 + 4 = 20 bytes, and
  // does not stop at the instance separator.
  EXPECT_EQ(U->GetDevicePathSize(Dp(Multi)), Multi.size());
  // A length of zero would keep a walk on the same node forever, so the path counts as malformed
  // and has size 0.
  Bytes Broken = {1, 1, 0, 0};
  EXPECT_EQ(U->GetDevicePathSize(Dp(Broken)), 0u);
  EXPECT_EQ(U->DuplicateDevicePath(Dp(Broken)), nullptr);
}

TEST_F(UtilitiesTest, AppendPathsWithNullSides) {
  // A null side counts as an empty path, and the result is still a complete path: a lone end node
  // when both sides are null.
  EXPECT_EQ(TakePath(U->AppendDevicePath(nullptr, nullptr)), End());
  EXPECT_EQ(TakePath(U->AppendDevicePath(Dp(A), nullptr)), A);
  EXPECT_EQ(TakePath(U->AppendDevicePath(nullptr, Dp(Bp))), Bp);
  // The end node of the first path is dropped and that of the second closes the result, so 22 + 10
  // - 4 = 28 bytes remain.
  EXPECT_EQ(TakePath(U->AppendDevicePath(Dp(A), Dp(Bp))),
            Path({PnpAcpi(0x0A03, 0), Pci(1, 0), Node(3, 20, {L16(5)}), End()}));
}

TEST_F(UtilitiesTest, AppendNode) {
  Bytes Vlan = Node(3, 20, {L16(7)});
  EXPECT_EQ(TakePath(U->AppendDeviceNode(nullptr, nullptr)), End());
  EXPECT_EQ(TakePath(U->AppendDeviceNode(Dp(A), nullptr)), A);
  EXPECT_EQ(TakePath(U->AppendDeviceNode(nullptr, Dp(Vlan))), Path({Vlan, End()}));
  EXPECT_EQ(TakePath(U->AppendDeviceNode(Dp(A), Dp(Vlan))), Path({PnpAcpi(0x0A03, 0), Pci(1, 0), Vlan, End()}));
  // A stated length of 3 is less than the 4-byte node header, so the node is refused and no path
  // is built.
  Bytes Short = {3, 20, 3, 0};
  EXPECT_EQ(U->AppendDeviceNode(Dp(A), Dp(Short)), nullptr);
}

TEST_F(UtilitiesTest, InstancesAppendAndWalk) {
  // Without an instance to append there is no result, but a null source is accepted and gives a
  // copy of the instance alone.
  EXPECT_EQ(U->AppendDevicePathInstance(Dp(A), nullptr), nullptr);
  EXPECT_EQ(TakePath(U->AppendDevicePathInstance(nullptr, Dp(Bp))), Bp);
  EXPECT_FALSE(U->IsDevicePathMultiInstance(Dp(A)));
  EXPECT_FALSE(U->IsDevicePathMultiInstance(nullptr));

  EFI_DEVICE_PATH_PROTOCOL *Multi = U->AppendDevicePathInstance(Dp(A), Dp(Bp));
  ASSERT_NE(Multi, nullptr);
  EXPECT_TRUE(U->IsDevicePathMultiInstance(Multi));
  // No bytes are lost, unlike in AppendDevicePath: the end node of A turns into an instance
  // separator of the same size, so 22 + 10 = 32.
  EXPECT_EQ(U->GetDevicePathSize(Multi), A.size() + Bp.size());

  // Walking gives each instance with its own end node, then a null cursor.
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Multi;
  UINTN Size = 0;
  // The returned instance is a separate pool allocation, which TakePath frees, while Cursor moves
  // on inside Multi. Multi must therefore stay allocated until the walk is over.
  EXPECT_EQ(TakePath(U->GetNextDevicePathInstance(&Cursor, &Size)), A);
  EXPECT_EQ(Size, A.size());
  ASSERT_NE(Cursor, nullptr);
  EXPECT_EQ(TakePath(U->GetNextDevicePathInstance(&Cursor, &Size)), Bp);
  EXPECT_EQ(Size, Bp.size());
  EXPECT_EQ(Cursor, nullptr);
  // Calling again with the null cursor is allowed: it returns null and sets Size to 0, so a loop
  // can end on either.
  EXPECT_EQ(U->GetNextDevicePathInstance(&Cursor, &Size), nullptr);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(U->GetNextDevicePathInstance(nullptr, &Size), nullptr);
  BS->FreePool(Multi);
}

// A path read from a variable may end with an end node longer than its 4-byte header: the joins take
// the nodes before it, not the start of that end node as if it were the last node's tail.
TEST_F(UtilitiesTest, JoinsDropALongEndNodeWhole) {
  // The length of 14 covers the header and ten bytes of data. If a join cut off just 4 bytes, the
  // first 10 bytes of this node would stay in the middle of the result.
  Bytes LongEnd = {0x7F, 0xFF, 14, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  Bytes Long = Path({PnpAcpi(0x0A03, 0), Pci(1, 0)});
  Long.insert(Long.end(), LongEnd.begin(), LongEnd.end());
  // Makes sure that the size includes the long end node, 12 + 6 + 14 = 32 bytes; the joins below
  // must keep the first 18 of them.
  ASSERT_EQ(U->GetDevicePathSize(Dp(Long)), Long.size());
  Bytes Vlan = Node(3, 20, {L16(7)});
  struct JoinCase {
    const char *Name;
    EFI_DEVICE_PATH_PROTOCOL *Joined;
    Bytes Expected;
  } Cases[] = {
      {"path", U->AppendDevicePath(Dp(Long), Dp(Bp)),
       Path({PnpAcpi(0x0A03, 0), Pci(1, 0), Node(3, 20, {L16(5)}), End()})},
      {"node", U->AppendDeviceNode(Dp(Long), Dp(Vlan)), Path({PnpAcpi(0x0A03, 0), Pci(1, 0), Vlan, End()})},
  };
  // The joined paths were already allocated while the table was set up. TakePath frees them here,
  // one per case.
  for (JoinCase &Case : Cases) EXPECT_EQ(TakePath(Case.Joined), Case.Expected) << Case.Name;
  // As an instance, the long end node becomes the end of the first instance and the second follows.
  EFI_DEVICE_PATH_PROTOCOL *Multi = U->AppendDevicePathInstance(Dp(Long), Dp(Bp));
  ASSERT_NE(Multi, nullptr);
  EXPECT_TRUE(U->IsDevicePathMultiInstance(Multi));
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Multi;
  UINTN Size = 0;
  // The first instance equals A, so it is returned with a plain 4-byte end node and without the
  // ten extra bytes.
  EXPECT_EQ(TakePath(U->GetNextDevicePathInstance(&Cursor, &Size)), A);
  EXPECT_EQ(TakePath(U->GetNextDevicePathInstance(&Cursor, &Size)), Bp);
  EXPECT_EQ(Cursor, nullptr);
  BS->FreePool(Multi);
}

TEST_F(UtilitiesTest, CreateNode) {
  // The length argument includes the header, so 6 leaves two data bytes, which must come back as
  // zero. A length of 3 cannot hold the header and gives null.
  EFI_DEVICE_PATH_PROTOCOL *N = U->CreateDeviceNode(3, 20, 6);
  ASSERT_NE(N, nullptr);
  EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(N), reinterpret_cast<UINT8 *>(N) + 6), Bytes({3, 20, 6, 0, 0, 0}));
  BS->FreePool(N);
  EXPECT_EQ(U->CreateDeviceNode(3, 20, 3), nullptr);
}

}  // namespace
}  // namespace host::services::testing
