// Serial ports and their terminals: the console variables the platform writes, connecting as those
// variables ask, line and type changes that move the device paths, and taking the devices down. Paths are
// read back by a small decoder of the public node layouts written here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/console/SerialTerminals.h"
#include "host/runtime/Runtime.h"
#include "uefi/Protocol/SerialIo.h"

namespace host {
namespace {

using Bytes = std::vector<UINT8>;

// Upper case without leading zeros, the form the expected texts use: 0x050141D0 becomes "50141D0".
std::string Hex(UINT64 Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// One instance: nodes as "Acpi(HID,UID)", "Uart(baud,data,parity,stop)", "Vt(name)", "HwVen" joined by "/".
std::string NodeText(const UINT8 *Node, size_t Length) {
  // Reads four little-endian bytes one at a time, so the node needs no alignment. At counts from
  // the start of the node, whose header takes the first four bytes.
  auto U32 = [&](size_t At) {
    return static_cast<UINT32>(Node[At] | Node[At + 1] << 8 | Node[At + 2] << 16 | Node[At + 3] << 24);
  };
  if (Node[0] == 2 && Node[1] == 1 && Length == 12) return "Acpi(" + Hex(U32(4)) + "," + Hex(U32(8)) + ")";
  // Four reserved bytes follow the header, so the 64-bit baud rate starts at 8, with data bits,
  // parity and stop bits in the single bytes after it.
  if (Node[0] == 3 && Node[1] == 0x0E && Length == 19) {
    UINT64 Baud = U32(8) | static_cast<UINT64>(U32(12)) << 32;
    return "Uart(" + std::to_string(Baud) + "," + std::to_string(Node[16]) + "," + std::to_string(Node[17]) + "," +
           std::to_string(Node[18]) + ")";
  }
  if (Node[0] == 3 && Node[1] == 0x0A && Length == 20) {
    static const struct {
      UINT32 Data1;
      const char *Name;
    } kTypes[] = {{0xE0C14753, "PcAnsi"},
                  {0xDFA66065, "Vt100"},
                  {0xAD15A0D6, "VtUtf8"},
                  {0x7BAEC70B, "Vt100Plus"},
                  {0x7D916D80, "Tty"}};
    // Only the first 32 bits of the GUID are compared, which is enough to tell these five apart.
    for (const auto &Type : kTypes)
      if (U32(4) == Type.Data1) return std::string("Vt(") + Type.Name + ")";
    return "Vt(?)";
  }
  // The node's GUID is not looked at, so any hardware vendor node reads the same.
  if (Node[0] == 1 && Node[1] == 4) return "HwVen";
  // A known node with the wrong length also ends here: a UART node of 18 bytes reads "Node(3,14)",
  // and the comparison fails visibly.
  return "Node(" + std::to_string(Node[0]) + "," + std::to_string(Node[1]) + ")";
}

// Every instance of a multi-instance path, separated by " ; ".
std::string PathsText(const Bytes &Data) {
  // Instance collects the nodes of the path being read; Out takes it over only when an end node
  // closes it.
  std::string Out, Instance;
  for (size_t At = 0; At + 4 <= Data.size();) {
    size_t Length = Data[At + 2] | Data[At + 3] << 8;
    // A length below the header's own four bytes could keep the loop from advancing, and one past
    // the data would make NodeText read outside it.
    if (Length < 4 || At + Length > Data.size()) return Out + "<malformed>";
    if (Data[At] == 0x7F) {
      Out += (Out.empty() ? "" : " ; ") + Instance;
      Instance.clear();
      // Subtype 0xFF ends the whole path and must be the last node in the data; any other subtype
      // ends just this instance, and reading goes on.
      if (Data[At + 1] == 0xFF) return At + Length == Data.size() ? Out : Out + "<trailing>";
    } else {
      Instance += (Instance.empty() ? "" : "/") + NodeText(&Data[At], Length);
    }
    At += Length;
  }
  // Reached when the data runs out before the final end node, empty data included.
  return Out + "<no end>";
}

// Any failed read gives "<absent>", so a comparison reports it as a plain text difference.
std::string VariableText(const char16_t *Name, UINT32 *Attributes = nullptr) {
  Bytes Data;
  if (runtime::ReadVariable(Name, gEfiGlobalVariableGuid, &Data, Attributes) != EFI_SUCCESS) return "<absent>";
  return PathsText(Data);
}

std::string HandlePathText(EFI_HANDLE Handle) {
  VOID *Path = nullptr;
  if (Handle == nullptr ||
      SystemTable()->BootServices->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path) != EFI_SUCCESS)
    return "<none>";
  const auto *At = static_cast<const UINT8 *>(Path);
  // A path in memory carries no total size, so the nodes are walked up to the first end node,
  // whose four bytes are then added.
  size_t Size = 0;
  while (At[Size] != 0x7F) Size += At[Size + 2] | At[Size + 3] << 8;
  return PathsText(Bytes(At, At + Size + 4));
}

// Joins complete paths into one multi-instance path. Each must bring its own four-byte end node;
// an empty list gives empty data.
Bytes Multi(const std::vector<Bytes> &Paths) {
  Bytes Out;
  for (size_t Index = 0; Index < Paths.size(); ++Index) {
    Out.insert(Out.end(), Paths[Index].begin(), Paths[Index].end());
    // The end node is 7F FF 04 00, so its subtype is the third byte from the end. Changing FF to
    // 01 lets the path go on, and the last path keeps its FF.
    if (Index + 1 < Paths.size()) Out[Out.size() - 3] = 0x01;  // end of this instance
  }
  return Out;
}

const std::string kPort0 = "Acpi(50141D0,0)";
const std::string kPort1 = "Acpi(50141D0,1)";

// Starts a firmware with variables, consoles and two serial ports, but leaves the ports
// unconnected, so that a test can write console variables before ConnectSerialConsoles reads them.
class SerialTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Boot();
    ASSERT_EQ(runtime::Install({}), EFI_SUCCESS);
    ASSERT_EQ(InstallConsoles({}), EFI_SUCCESS);
    ASSERT_EQ(InstallSerialPorts({{.Uid = 0}, {.Uid = 1}}), EFI_SUCCESS);
    Bs = SystemTable()->BootServices;
  }
  void TearDown() override { Shutdown(); }
  // Works only while the port is connected, since its serial handle is null otherwise. A failed
  // lookup is recorded but does not stop the test, and the result is then null.
  EFI_SERIAL_IO_PROTOCOL *Io(UINT32 Uid) {
    VOID *Interface = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(SerialIoHandle(Uid), &gEfiSerialIoProtocolGuid, &Interface), EFI_SUCCESS);
    return static_cast<EFI_SERIAL_IO_PROTOCOL *>(Interface);
  }
  EFI_BOOT_SERVICES *Bs = nullptr;
};

TEST_F(SerialTerminalTest, FreshPlatformNamesItsConsolesAndTheFirstTerminal) {
  ASSERT_EQ(WriteConsoleVariables(), EFI_SUCCESS);
  ASSERT_EQ(ConnectSerialConsoles(), EFI_SUCCESS);
  const std::string Terminal0 = kPort0 + "/Uart(115200,8,1,1)/Vt(PcAnsi)";
  const std::string Terminal1 = kPort1 + "/Uart(115200,8,1,1)/Vt(PcAnsi)";
  UINT32 Attributes = 0;
  EXPECT_EQ(VariableText(u"ConOut", &Attributes), "HwVen ; " + Terminal0);
  // Non-volatile (1), boot service (2) and runtime (4) access. The device lists below have 6, the
  // same without the non-volatile bit.
  EXPECT_EQ(Attributes, 7u);
  EXPECT_EQ(VariableText(u"ConIn"), "HwVen ; " + Terminal0);
  EXPECT_EQ(VariableText(u"ErrOut"), "HwVen ; " + Terminal0);
  // The device lists are volatile and hold every terminal that exists.
  for (const char16_t *Name : {u"ConInDev", u"ConOutDev", u"ErrOutDev"}) {
    EXPECT_EQ(VariableText(Name, &Attributes), "HwVen ; " + Terminal0 + " ; " + Terminal1);
    EXPECT_EQ(Attributes, 6u);
  }
  // Each level adds a node to its parent's path: the controller has the ACPI node, the serial
  // device adds the UART node and the terminal adds the vendor node.
  EXPECT_EQ(HandlePathText(SerialControllerHandle(0)), kPort0);
  EXPECT_EQ(HandlePathText(SerialIoHandle(0)), kPort0 + "/Uart(115200,8,1,1)");
  // Port 1 gets a terminal although ConOut, ConIn and ErrOut name just port 0's.
  EXPECT_EQ(HandlePathText(TerminalHandle(1)), Terminal1);
  // The terminal is a console: what is written to it shows on its own screen.
  VOID *Out = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(TerminalHandle(0), &gEfiSimpleTextOutProtocolGuid, &Out), EFI_SUCCESS);
  auto *Text = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Out);
  Text->OutputString(Text, const_cast<CHAR16 *>(u"on the line"));
  EXPECT_EQ(TerminalGrid(0)->Row(0).substr(0, 11), "on the line");
  VOID *In = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(TerminalHandle(0), &gEfiSimpleTextInputExProtocolGuid, &In), EFI_SUCCESS);
}

// A variable that already exists keeps its value, while a missing one, here ConIn, still gets the
// default.
TEST_F(SerialTerminalTest, StoredConsoleVariablesAreKept) {
  const Bytes Mine = TerminalPath({.Uid = 1, .BaudRate = 9600}, 3);
  ASSERT_EQ(runtime::WriteVariable(u"ConOut", gEfiGlobalVariableGuid, 7, Mine), EFI_SUCCESS);
  ASSERT_EQ(WriteConsoleVariables(), EFI_SUCCESS);
  EXPECT_EQ(VariableText(u"ConOut"), kPort1 + "/Uart(9600,8,1,1)/Vt(VtUtf8)");
  EXPECT_EQ(VariableText(u"ConIn"), "HwVen ; " + kPort0 + "/Uart(115200,8,1,1)/Vt(PcAnsi)");
}

// What the console variables name decides each port's line and terminal type.
TEST_F(SerialTerminalTest, PortsAreConnectedAsTheConsoleVariablesAsk) {
  // One variable, the instances written to it, and the terminals expected on both ports. With no
  // instances the variable is not written at all.
  struct Case {
    const char *Name;
    const char16_t *Variable;
    std::vector<Bytes> Instances;
    std::string Port0, Port1;  // terminal paths after the connect
  };
  const std::string Default0 = kPort0 + "/Uart(115200,8,1,1)/Vt(PcAnsi)";
  const std::string Default1 = kPort1 + "/Uart(115200,8,1,1)/Vt(PcAnsi)";
  Bytes WithTail = TerminalPath({.Uid = 0}, 1);
  // Puts a 20-byte hardware vendor node in front of the four-byte end node. The path stays well
  // formed, but the terminal node is no longer its last.
  WithTail.insert(WithTail.end() - 4, {1, 4, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Bytes UnknownType = TerminalPath({.Uid = 0}, 1);
  // The last 20 bytes are the 16-byte GUID and the four-byte end node, so this flips the GUID's
  // first byte and leaves all lengths intact.
  UnknownType[UnknownType.size() - 20] ^= 0xFF;
  // Parity and stop bits appear as their enum values: no parity is 1, even is 2, two stop bits are
  // 3. For the line the UART cannot do, 9 data bits and then 230400 baud are skipped, and the
  // third instance, 2400 baud, is taken.
  const Case Cases[] = {
      {"nothing named", u"ConOut", {}, Default0, Default1},
      {"UTF-8 on port 0",
       u"ConOut",
       {TerminalPath({.Uid = 0}, 3)},
       kPort0 + "/Uart(115200,8,1,1)/Vt(VtUtf8)",
       Default1},
      {"port 1 at 9600 7E1, VT100, from ConIn",
       u"ConIn",
       {TerminalPath({.Uid = 1, .BaudRate = 9600, .DataBits = 7, .Parity = EvenParity}, 1)},
       Default0,
       kPort1 + "/Uart(9600,7,2,1)/Vt(Vt100)"},
      {"first instance of a port wins",
       u"ErrOut",
       {TerminalPath({.Uid = 0}, 4), TerminalPath({.Uid = 0}, 2), TerminalPath({.Uid = 1, .StopBits = TwoStopBits}, 2)},
       kPort0 + "/Uart(115200,8,1,1)/Vt(Tty)",
       kPort1 + "/Uart(115200,8,1,3)/Vt(Vt100Plus)"},
      {"a node after the terminal is not a terminal path", u"ConOut", {WithTail}, Default0, Default1},
      {"an unknown vendor node is not a terminal type", u"ConOut", {UnknownType}, Default0, Default1},
      {"a port that does not exist", u"ConOut", {TerminalPath({.Uid = 7}, 1)}, Default0, Default1},
      {"a line the UART cannot do is passed over for the next instance",
       u"ConOut",
       {TerminalPath({.Uid = 0, .DataBits = 9}, 1), TerminalPath({.Uid = 0, .BaudRate = 230400}, 1),
        TerminalPath({.Uid = 0, .BaudRate = 2400}, 2)},
       kPort0 + "/Uart(2400,8,1,1)/Vt(Vt100Plus)",
       Default1},
      {"zeros in the UART node are the defaults",
       u"ConOut",
       {TerminalPath({.Uid = 1, .BaudRate = 0, .DataBits = 0, .Parity = DefaultParity, .StopBits = DefaultStopBits},
                     1)},
       Default0,
       kPort1 + "/Uart(115200,8,1,1)/Vt(Vt100)"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Restarts the firmware for each case, so that neither variables nor connected terminals carry
    // over. The first round takes down what the fixture itself set up.
    TearDown();
    SetUp();
    if (!C.Instances.empty())
      ASSERT_EQ(runtime::WriteVariable(C.Variable, gEfiGlobalVariableGuid, 7, Multi(C.Instances)), EFI_SUCCESS);
    ASSERT_EQ(ConnectSerialConsoles(), EFI_SUCCESS);
    EXPECT_EQ(HandlePathText(TerminalHandle(0)), C.Port0);
    EXPECT_EQ(HandlePathText(TerminalHandle(1)), C.Port1);
    EXPECT_EQ(VariableText(u"ConOutDev"), "HwVen ; " + C.Port0 + " ; " + C.Port1);
  }
}

TEST_F(SerialTerminalTest, ConnectingWithAnotherTypeOrLineChangesTheChildren) {
  ASSERT_EQ(ConnectSerialConsoles(), EFI_SUCCESS);
  // Kept to show that later changes alter these same handles rather than replace them.
  EFI_HANDLE Serial = SerialIoHandle(0), Terminal = TerminalHandle(0);
  // A second connect without a remaining path changes nothing.
  Bs->ConnectController(SerialControllerHandle(0), nullptr, nullptr, TRUE);
  EXPECT_EQ(SerialIoHandle(0), Serial);
  EXPECT_EQ(TerminalHandle(0), Terminal);
  // The remaining path: the vendor node and the end of a VT100+ terminal path.
  const Bytes Full = TerminalPath({}, 2);
  // The last 24 bytes are the 20-byte vendor node and the four-byte end node. The UART node is
  // left out because the path is handed to the serial handle, which already stands for it.
  Bytes Vt100Plus(Full.end() - 24, Full.end());
  EXPECT_EQ(
      Bs->ConnectController(Serial, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Vt100Plus.data()), FALSE),
      EFI_SUCCESS);
  EXPECT_EQ(TerminalHandle(0), Terminal);
  EXPECT_EQ(TerminalTypeIndex(0), 2);
  EXPECT_EQ(HandlePathText(Terminal), kPort0 + "/Uart(115200,8,1,1)/Vt(Vt100Plus)");
  // The device list must follow the new type too, or it would name a terminal path that no longer
  // exists.
  EXPECT_EQ(VariableText(u"ConInDev").find(kPort0 + "/Uart(115200,8,1,1)/Vt(Vt100Plus)") != std::string::npos, true);

  // New line settings move the UART node of both children.
  EFI_SERIAL_IO_PROTOCOL *Port = Io(0);
  // The first two zeros are the baud-independent FIFO depth and timeout. Odd parity and two stop
  // bits both have the value 3, hence "7,3,3" below.
  ASSERT_EQ(Port->SetAttributes(Port, 19200, 0, 0, OddParity, 7, TwoStopBits), EFI_SUCCESS);
  EXPECT_EQ(Port->Mode->BaudRate, 19200u);
  EXPECT_EQ(HandlePathText(Serial), kPort0 + "/Uart(19200,7,3,3)");
  EXPECT_EQ(HandlePathText(Terminal), kPort0 + "/Uart(19200,7,3,3)/Vt(Vt100Plus)");
  // Zeros ask for the defaults.
  ASSERT_EQ(Port->SetAttributes(Port, 0, 0, 0, DefaultParity, 0, DefaultStopBits), EFI_SUCCESS);
  EXPECT_EQ(HandlePathText(Serial), kPort0 + "/Uart(115200,8,1,1)");
}

TEST_F(SerialTerminalTest, SettingsTheUartCannotDoAreRefused) {
  ASSERT_EQ(ConnectSerialConsoles(), EFI_SUCCESS);
  struct Case {
    const char *Name;
    UINT64 Baud;
    EFI_PARITY_TYPE Parity;
    UINT8 DataBits;
    EFI_STOP_BITS_TYPE StopBits;
  };
  // Most values lie just outside the accepted range: data bits run from 5 to 8, space parity is 5
  // and two stop bits are 3. The last rate is twice 115200.
  const Case Cases[] = {
      {"four data bits", 9600, NoParity, 4, OneStopBit},
      {"nine data bits", 9600, NoParity, 9, OneStopBit},
      {"parity past space", 9600, static_cast<EFI_PARITY_TYPE>(6), 8, OneStopBit},
      {"stop bits past two", 9600, NoParity, 8, static_cast<EFI_STOP_BITS_TYPE>(4)},
      {"one and a half stop bits with eight data bits", 9600, NoParity, 8, OneFiveStopBits},
      {"a rate past what the UART's clock divides to", 230400, NoParity, 8, OneStopBit},
  };
  EFI_SERIAL_IO_PROTOCOL *Port = Io(1);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A refusal must change nothing, so the mode and the terminal's path are checked after each
    // one.
    EXPECT_EQ(Port->SetAttributes(Port, C.Baud, 0, 0, C.Parity, C.DataBits, C.StopBits), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Port->Mode->BaudRate, 115200u);
    EXPECT_EQ(HandlePathText(TerminalHandle(1)), kPort1 + "/Uart(115200,8,1,1)/Vt(PcAnsi)");
  }
  // One and a half stop bits are accepted with five data bits, so the refusal above was for the
  // combination and not for the stop bits alone.
  EXPECT_EQ(Port->SetAttributes(Port, 110, 0, 0, NoParity, 5, OneFiveStopBits), EFI_SUCCESS);
}

TEST_F(SerialTerminalTest, DisconnectTakesTheChildrenAwayAndAConnectBringsThemBack) {
  ASSERT_EQ(ConnectSerialConsoles(), EFI_SUCCESS);
  ASSERT_EQ(Bs->DisconnectController(SerialControllerHandle(1), nullptr, nullptr), EFI_SUCCESS);
  // Disconnecting the controller removes both levels below it, the serial device and the terminal,
  // and the device list drops that terminal while port 0's stays.
  EXPECT_EQ(SerialIoHandle(1), nullptr);
  EXPECT_EQ(TerminalHandle(1), nullptr);
  EXPECT_EQ(VariableText(u"ConOutDev"), "HwVen ; " + kPort0 + "/Uart(115200,8,1,1)/Vt(PcAnsi)");
  // TRUE makes the connect recursive, so one call on the controller brings back the serial device
  // and then the terminal on top of it.
  EXPECT_EQ(Bs->ConnectController(SerialControllerHandle(1), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(HandlePathText(TerminalHandle(1)), kPort1 + "/Uart(115200,8,1,1)/Vt(PcAnsi)");
  // SetUp has already installed Uid 1, and installing it again is refused.
  EXPECT_EQ(InstallSerialPorts({{.Uid = 1}}), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace host
