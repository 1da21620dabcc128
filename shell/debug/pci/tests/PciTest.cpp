// pci end to end over host root bridges filled from lspci -xxxx text. The same text is decoded by
// lspci -F (pciutils); the tests compare our fields with its.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "host/debug/Debug.h"
#include "shell/core/tests/InProcessShell.h"
#include "shell/debug/tests/HostCommand.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

using in_process_shell::ReadHostFile;

const std::string kFixtures = std::string(EFI_SOURCE_DIR) + "/shell/debug/pci/tests/fixtures/";

using host_command::Capture;

// lspci's decoding of a dump file (numeric IDs, every detail), or of one slot of it.
std::string Lspci(const std::string &File, const std::string &Options) {
  // lspci's messages are thrown away, so a failed run shows only in its exit code. The check is an
  // EXPECT because a fatal assertion cannot be used in a function that returns a value; the output
  // is returned even then.
  int Code = 0;
  std::string Out = Capture("lspci -F " + File + " " + Options + " 2>/dev/null", &Code);
  EXPECT_EQ(Code, 0) << File << Options;
  return Out;
}

// The lines of lspci's section for one slot ("bb:dd.f" or "ssss:bb:dd.f").
std::string Section(const std::string &Text, const std::string &Slot) {
  // The space after the slot anchors the match to a device's title line, and a slot without its
  // segment also matches the tail of "ssss:bb:dd.f". The section runs to the blank line between
  // devices, or to the end of the text for the last one. An unknown slot gives an empty string.
  size_t Start = Text.find(Slot + " ");
  if (Start == std::string::npos) return "";
  size_t End = Text.find("\n\n", Start);
  return Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
}

// The first capture of Pattern in Text, or "<none>".
std::string Match(const std::string &Text, const std::string &Pattern) {
  std::smatch Found;
  // Ignoring case lets one pattern read our capital digits and lspci's small ones. In this grammar
  // '.' does not cross a line end while [^]*? does, so a pattern with '.*' stays on the register's
  // own line and one with [^]*? may reach its continuation lines. Only group 1 is returned, so
  // every pattern needs one.
  if (!std::regex_search(Text, Found, std::regex(Pattern, std::regex::icase))) return "<none>";
  return Found[1].str();
}

// Our hexadecimal digits are capitals, lspci's small letters.
std::string Lower(std::string Text) {
  // The cast to unsigned char comes first because tolower is undefined for a negative value, which
  // a plain char of 0x80 or more can be.
  for (char &C : Text) C = static_cast<char>(tolower(static_cast<unsigned char>(C)));
  return Text;
}

// The value of our "  Label(bits):   value" line.
std::string Ours(const std::string &Out, const std::string &Label) {
  // The two spaces before the label keep it from matching the tail of a longer label, where a
  // single space precedes the word. The bit range belongs to the label, since registers reuse
  // names. The 3 added below is those two spaces and the colon. An absent label gives "<no ...>",
  // which the flag test looks for and on which Hex throws.
  size_t At = Out.find("  " + Label + ":");
  if (At == std::string::npos) return "<no " + Label + ">";
  size_t Value = Out.find_first_not_of(' ', At + Label.size() + 3);
  size_t End = Out.find('\n', Value);
  return Out.substr(Value, End - Value);
}

// The value of our extended-capability field "    Name      value" after the block titled Title.
std::string OursExtended(const std::string &Out, const std::string &Title, const std::string &Name) {
  size_t Block = Out.find("\n  " + Title + "\n");
  if (Block == std::string::npos) return "<no block " + Title + ">";
  // The space after the name keeps a field from matching a longer name that begins alike, and the
  // 5 below is the line break and the four spaces. The search starts at the title but does not
  // stop at the next block, so ask only for fields that the titled block has; otherwise a later
  // block could supply the value.
  size_t At = Out.find("\n    " + Name + " ", Block);
  if (At == std::string::npos) return "<no field " + Name + ">";
  size_t Value = Out.find_first_not_of(' ', At + 5 + Name.size());
  return Out.substr(Value, Out.find('\n', Value) - Value);
}

unsigned long Hex(const std::string &Text) { return std::stoul(Text, nullptr, 16); }

// The pci line for a slot "bb:dd.f", with Options after it.
std::string LineFor(const std::string &Slot, const std::string &Options) {
  unsigned Bus = 0, Device = 0, Function = 0;
  // The parts are read and printed again in hexadecimal, which is how pci takes them: "00:0a.0"
  // becomes "pci 0 a 0". A slot with a segment in front does not yield three numbers and fails
  // here. Options is appended as it is, so it must begin with its own space.
  EXPECT_EQ(sscanf(Slot.c_str(), "%x:%x.%x", &Bus, &Device, &Function), 3) << Slot;
  char Line[64];
  snprintf(Line, sizeof(Line), "pci %x %x %x", Bus, Device, Function);
  return Line + Options;
}

// What one command line left behind: its text without carriage returns, and the shell's last error
// as hexadecimal text such as "0x0" or "0xE".
struct Outcome {
  std::string Output;
  std::string LastError;
};

// Each test gets a freshly started shell without root bridges of its own; a test that needs the
// fixture devices calls InstallFixtures first. That lets other tests run with no bridge at all, or
// with bridges they set up themselves.
class PciTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no command is run in a
  // shell that did not start.
  void SetUp() override { ASSERT_EQ(in_process_shell::Start({}), EFI_SUCCESS); }
  void TearDown() override { in_process_shell::Stop(); }

  // Segment 0 decodes buses 0 to 3 and segment 1 buses 0x40 to 0x41, each from its fixture file.
  void InstallFixtures() {
    host::debug::RootBridgeConfig Zero;
    Zero.BusMin = 0;
    Zero.BusMax = 3;
    Segment0 = host::debug::InstallRootBridge(Zero);
    ASSERT_NE(Segment0, nullptr);
    // LoadPciDump's result is compared with the number of functions in the file, so a dump that is
    // only partly understood is noticed here. Adding a function to a fixture means changing this
    // number, and the 2 for the second segment below.
    ASSERT_EQ(host::debug::LoadPciDump(Segment0, ReadHostFile(kFixtures + "segment0.txt")), 15);
    host::debug::RootBridgeConfig One;
    One.Segment = 1;
    One.BusMin = 0x40;
    One.BusMax = 0x41;
    Segment1 = host::debug::InstallRootBridge(One);
    ASSERT_NE(Segment1, nullptr);
    ASSERT_EQ(host::debug::LoadPciDump(Segment1, ReadHostFile(kFixtures + "segment1.txt")), 2);
  }

  Outcome Run(const std::string &Line) {
    in_process_shell::LineOutcome Line_ = in_process_shell::RunLine(Line);
    Outcome Out;
    for (char C : Line_.Output) {
      // The console's line ends lose their carriage return, so that the expected texts and
      // patterns can be written with a plain line feed.
      if (C != '\r') Out.Output.push_back(C);
    }
    Out.LastError = Line_.LastError;
    return Out;
  }

  EFI_HANDLE Segment0 = nullptr;
  EFI_HANDLE Segment1 = nullptr;
};

struct ListedFunction {
  unsigned Segment, Bus, Device, Function, Vendor, DeviceId, Interface;
  // The order looks at the address alone, so a set holds one entry per function and can be
  // searched by address whatever IDs were read. The equality below compares the IDs and the
  // interface as well; the listing test uses the first to find an entry and the second to check
  // it.
  bool operator<(const ListedFunction &O) const {
    return std::tie(Segment, Bus, Device, Function) < std::tie(O.Segment, O.Bus, O.Device, O.Function);
  }
  bool operator==(const ListedFunction &O) const {
    return std::tie(Segment, Bus, Device, Function, Vendor, DeviceId, Interface) ==
           std::tie(O.Segment, O.Bus, O.Device, O.Function, O.Vendor, O.DeviceId, O.Interface);
  }
};

std::set<ListedFunction> LspciListing(const std::string &File) {
  std::set<ListedFunction> Out;
  // -n gives numeric IDs, -D puts the segment in front of every slot, and -v adds the programming
  // interface to the title line. The pattern relies on all three.
  std::string Text = Lspci(File, "-n -D -v");
  std::regex Row(R"(([0-9a-f]{4}):([0-9a-f]{2}):([0-9a-f]{2})\.([0-7]) [0-9a-f]{4}: ([0-9a-f]{4}):([0-9a-f]{4})(.*))");
  for (std::sregex_iterator It(Text.begin(), Text.end(), Row), End; It != End; ++It) {
    const std::smatch &M = *It;
    // The interface is looked for only in the rest of the title line, which the last group holds.
    // When lspci shows none, it is entered as 0, the value our listing prints for such a function.
    std::string Interface = Match(M[7].str(), R"(prog-if ([0-9a-f]+))");
    Out.insert({static_cast<unsigned>(Hex(M[1])), static_cast<unsigned>(Hex(M[2])), static_cast<unsigned>(Hex(M[3])),
                static_cast<unsigned>(Hex(M[4])), static_cast<unsigned>(Hex(M[5])), static_cast<unsigned>(Hex(M[6])),
                Interface == "<none>" ? 0U : static_cast<unsigned>(Hex(Interface))});
  }
  return Out;
}

// Compares the plain listing with lspci's, function by function and across both segments. The
// functions are matched by address, then by vendor, device and interface; the row count guards
// against rows that lspci does not have.
TEST_F(PciTest, ListingOfTwoSegmentsAgreesWithLspci) {
  InstallFixtures();
  // Function 1 of a single-function device answers too; it is not part of the device.
  std::vector<UINT8> Stray(256, 0);
  // The vendor ID is stored low byte first, so these two bytes read as 0x1AF4. An ID other than
  // all ones makes the function answer, which is what would tempt a scan to list it.
  Stray[0] = 0xF4;
  Stray[1] = 0x1A;
  ASSERT_TRUE(host::debug::AddPciFunction(Segment0, 0, 2, 1, Stray));
  Outcome Out = Run("pci");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  // The column heading must be the very first output, hence the comparison with position 0 and not
  // just with "found".
  EXPECT_EQ(Out.Output.find("   Seg  Bus  Dev  Func\n   ---  ---  ---  ----\n"), 0U) << Out.Output;

  std::set<ListedFunction> Ours;
  // One function takes two lines: the address with its class names, then the IDs. The pattern
  // spans both, so a function whose second line is absent or malformed is not counted.
  std::regex Row(R"( +([0-9A-F]{2}) +([0-9A-F]{2}) +([0-9A-F]{2}) +([0-9A-F]{2}) ==> [^\n]*\n +Vendor ([0-9A-F]{4}) )"
                 R"(Device ([0-9A-F]{4}) Prog Interface ([0-9A-F]+)\n)");
  // Rows are counted apart from the set because the set drops a second entry with the same
  // address. The count therefore exposes a function listed twice, and the stray function 1, which
  // is in neither fixture file.
  size_t Rows = 0;
  for (std::sregex_iterator It(Out.Output.begin(), Out.Output.end(), Row), End; It != End; ++It, ++Rows) {
    const std::smatch &M = *It;
    Ours.insert({static_cast<unsigned>(Hex(M[1])), static_cast<unsigned>(Hex(M[2])), static_cast<unsigned>(Hex(M[3])),
                 static_cast<unsigned>(Hex(M[4])), static_cast<unsigned>(Hex(M[5])), static_cast<unsigned>(Hex(M[6])),
                 static_cast<unsigned>(Hex(M[7]))});
  }
  std::set<ListedFunction> Theirs = LspciListing(kFixtures + "segment0.txt");
  std::set<ListedFunction> Second = LspciListing(kFixtures + "segment1.txt");
  Theirs.insert(Second.begin(), Second.end());
  EXPECT_EQ(Rows, Theirs.size()) << Out.Output;
  for (const ListedFunction &F : Theirs) {
    // count finds the entry by address only; the == then compares vendor, device and interface. An
    // entry with the right address but a wrong ID fails in the second half.
    EXPECT_TRUE(Ours.count(F) == 1 && *Ours.find(F) == F)
        << std::hex << F.Segment << ":" << F.Bus << ":" << F.Device << "." << F.Function << " " << F.Vendor << ":"
        << F.DeviceId << " " << F.Interface;
  }
}

// Checks the names at the end of a listing's address line. The line feed that is searched for
// right after them proves that the listing stops at the subclass and does not add the interface
// name.
TEST_F(PciTest, ClassNamesOfTheListing) {
  InstallFixtures();
  Outcome Out = Run("pci");
  // Slot is the exact text of the segment, bus, device and function columns with their spacing, so
  // these cases also hold the column layout fixed.
  const struct {
    const char *Slot;
    const char *Names;
  } kCases[] = {
      {"00   00   00    00", "Bridge Device - Host/PCI bridge"},
      {"00   00   01    00", "Bridge Device - PCI/PCI bridge"},
      {"00   00   04    00", "Bridge Device - CardBus bridge"},
      {"00   00   09    00", "Serial Bus Controllers - USB"},
      {"00   00   0A    00", "Mass Storage Controller - Non-volatile memory subsystem"},
      // Base class 0x14 is not assigned: every level is undefined.
      {"00   00   05    00", "UNDEFINED - UNDEFINED"},
      {"01   41   00    00", "Network Controller - Ethernet controller"},
  };
  for (const auto &Case : kCases) {
    EXPECT_NE(Out.Output.find(std::string(Case.Slot) + " ==> " + Case.Names + "\n"), std::string::npos)
        << Case.Slot << "\n"
        << Out.Output;
  }
}

// Port-type names as lspci words them.
const std::map<std::string, std::string> kPortTypes = {
    {"PCI Express Endpoint", "Endpoint"},
    {"Legacy PCI Express Endpoint", "Legacy Endpoint"},
    {"Root Port of PCI Express Root Complex", "Root Port"},
    {"Upstream Port of PCI Express Switch", "Upstream Port"},
    {"Downstream Port of PCI Express Switch", "Downstream Port"},
    {"PCI Express to PCI/PCI-X Bridge", "PCI-Express to PCI/PCI-X Bridge"},
    {"Root Complex Integrated Endpoint", "Root Complex Integrated Endpoint"},
    {"Root Complex Event Collector", "Root Complex Event Collector"},
};

// lspci's "Speed 8GT/s" as our "8.0 GT/s".
std::string Speed(const std::string &Theirs) {
  if (Theirs == "2.5GT/s") return "2.5 GT/s";
  if (Theirs == "5GT/s") return "5.0 GT/s";
  if (Theirs == "8GT/s") return "8.0 GT/s";
  return Theirs;
}

// Compares the decoded values of the PCI Express capability with lspci's for functions of several
// port types. Which register groups are expected depends on what lspci prints for the function, so
// the test also checks that link, slot and root fields are left out where they do not apply.
TEST_F(PciTest, ExpressCapabilityFieldsAgreeWithLspci) {
  InstallFixtures();
  // -nn adds the numeric IDs in brackets next to the names; the vendor and device comparison below
  // reads them from there.
  std::string All = Lspci(kFixtures + "segment0.txt", "-vvv -nn");
  const char *kSlots[] = {"00:01.0", "01:00.0", "02:00.0", "03:00.0", "00:06.0", "00:07.0", "00:08.0", "00:0a.0"};
  for (const char *Slot : kSlots) {
    SCOPED_TRACE(Slot);
    std::string Theirs = Section(All, Slot);
    ASSERT_FALSE(Theirs.empty());
    Outcome Out = Run(LineFor(Slot, " -i"));
    ASSERT_EQ(Out.LastError, "0x0") << Out.Output;
    const std::string &O = Out.Output;

    // Our two IDs stand on separate fields and are joined with a colon to look like lspci's pair.
    // The colon in lspci's pattern also steps over the bracketed class code, which has four digits
    // and no colon.
    EXPECT_EQ(Lower(Match(O, R"(Vendor ID\(0\): ([0-9a-f]{4}))") + ":" + Match(O, R"(Device ID\(2\): ([0-9a-f]{4}))")),
              Match(Theirs, R"(\[([0-9a-f]{4}:[0-9a-f]{4})\])"));
    // lspci leaves the revision out when it is 0, so an absent one is taken as "00".
    std::string Revision = Match(Theirs, R"(\(rev ([0-9a-f]{2})\))");
    EXPECT_EQ(Lower(Match(O, R"(Revision ID\(8\): ([0-9a-f]{2}))")), Revision == "<none>" ? "00" : Revision);
    // The lspci pattern takes the text between the version and the first comma, without a
    // "(Slot+)" or "(Slot-)" that may follow it. A port type that is not in kPortTypes makes at()
    // throw, which fails the test.
    EXPECT_EQ(kPortTypes.at(Ours(O, "Device/PortType(7:4)")),
              Match(Theirs, R"(Express \(v\d\) ([^,(]+?)(?: \(Slot.\))?,)"));
    EXPECT_EQ("v" + std::to_string(Hex(Ours(O, "Capability Version(3:0)"))), Match(Theirs, R"(Express \((v\d)\))"));
    EXPECT_EQ(Hex(Ours(O, "Interrupt Message Number(13:9)")), Hex(Match(Theirs, R"(, MSI ([0-9a-f]{2}))")));
    if (Theirs.find("(Slot+)") != std::string::npos) EXPECT_EQ(Ours(O, "Slot Implemented(8)"), "1");
    EXPECT_EQ(Ours(O, "Max_Payload_Size Supported(2:0)"), Match(Theirs, R"(DevCap:\s+MaxPayload (\d+ bytes))"));
    EXPECT_EQ(Ours(O, "Phantom Functions Supported(4:3)"), Match(Theirs, R"(PhantFunc (\d))"));
    // DevCap has a MaxPayload of its own, so the pattern starts at "DevCtl:". It must be able to
    // cross lines, because the enabled payload size stands on a continuation line of that
    // register.
    EXPECT_EQ(Ours(O, "Max_Payload_Size(7:5)"), Match(Theirs, R"(DevCtl:[^]*?MaxPayload (\d+ bytes))"));
    EXPECT_EQ(Ours(O, "Max_Read_Request_Size(14:12)"), Match(Theirs, R"(MaxReadReq (\d+ bytes))"));
    // A function for which lspci shows no link registers must not have them decoded by us either;
    // the else branch checks that.
    if (Theirs.find("LnkCap:") != std::string::npos) {
      EXPECT_EQ(Ours(O, "Maximum Link Speed(3:0)"), Speed(Match(Theirs, R"(LnkCap:.*Speed ([0-9.]+GT/s))")));
      EXPECT_EQ(Ours(O, "Maximum Link Width(9:4)"), Match(Theirs, R"(LnkCap:.*Width (x\d+))"));
      // The two sides print the port number in different bases: ours is read as hexadecimal and
      // lspci's as decimal, so port 16 is "10" here and "16" there. They are compared as numbers
      // for that reason.
      EXPECT_EQ(Hex(Ours(O, "Port Number(31:24)")), std::stoul(Match(Theirs, R"(Port #(\d+))")));
      EXPECT_EQ(Ours(O, "Current Link Speed(3:0)"), Speed(Match(Theirs, R"(LnkSta:\s+Speed ([0-9.]+GT/s))")));
      EXPECT_EQ(Ours(O, "Negotiated Link Width(9:4)"), Match(Theirs, R"(LnkSta:.*Width (x\d+))"));
    } else {
      EXPECT_EQ(O.find("Maximum Link Speed(3:0)"), std::string::npos);
    }
    // lspci prints the slot registers only where a slot exists. There the fields are compared;
    // elsewhere the capability offset line must still be shown, without its bit fields.
    if (Theirs.find("SltCap:") != std::string::npos) {
      EXPECT_EQ(Ours(O, "Physical Slot Number(31:19)"), Match(Theirs, R"(Slot #(\d+))"));
      EXPECT_EQ(Ours(O, "Hot-Plug Capable(6)"), Match(Theirs, R"(HotPlug([+-]))") == "+" ? "1" : "0");
      // This field is worded rather than shown as a bit, so lspci's sign is translated into our
      // two phrases.
      EXPECT_EQ(Ours(O, "Presence Detect State(6)"),
                Match(Theirs, R"(SltSta:\s+Status:.*PresDet([+-]))") == "+" ? "Card Present in slot" : "Slot Empty");
    } else {
      // Slot registers print their raw values only.
      EXPECT_NE(O.find("Slot Capabilities(14):"), std::string::npos);
      EXPECT_EQ(O.find("Attention Button Present(0)"), std::string::npos);
    }
    // The root control, capability and status fields are decoded for a root port alone. For the
    // other functions, the requester ID serves as the sign that they were left out.
    if (Theirs.find("Root Port") != std::string::npos) {
      EXPECT_EQ(Hex(Ours(O, "PME Requester ID(15:0)")), Hex(Match(Theirs, R"(PME ReqID ([0-9a-f]{4}))")));
      EXPECT_EQ(Ours(O, "CRS Software Visibility(0)"),
                Match(Theirs, R"(RootCap: CRSVisible([+-]))") == "+" ? "1" : "0");
    } else {
      EXPECT_EQ(O.find("PME Requester ID(15:0)"), std::string::npos);
    }
  }
}

// Every one-bit field of the PCI Express capability that lspci shows as "+" or "-", wherever both show it.
TEST_F(PciTest, ExpressFlagsAgreeWithLspci) {
  InstallFixtures();
  std::string All = Lspci(kFixtures + "segment0.txt", "-vvv");
  // Pairs one label of ours with the lspci pattern for the same bit. Flag names recur, so most
  // patterns begin with the register's name, and some have a leading space: " FatalErr" must not
  // match inside "NonFatalErr", nor " BWInt" inside "AutBWInt". The bit number in our label does
  // the same job, as in "Command Completed(4)".
  const struct {
    const char *Ours;
    const char *Theirs;  // lspci's flag, its sign captured
  } kFlags[] = {
      {"Role-based Error Reporting(15)", R"(DevCap:[^]*?RBE([+-]))"},
      {"Function Level Reset Capability(28)", R"(DevCap:[^]*?FLReset([+-]))"},
      {"Correctable Error Reporting Enable(0)", R"(DevCtl:\s+CorrErr([+-]))"},
      {"Non-Fatal Error Reporting Enable(1)", R"(DevCtl:.*NonFatalErr([+-]))"},
      {"Fatal Error Reporting Enable(2)", R"(DevCtl:.* FatalErr([+-]))"},
      {"Unsupported Request Reporting Enable(3)", R"(DevCtl:.*UnsupReq([+-]))"},
      {"Enable Relaxed Ordering(4)", R"(RlxdOrd([+-]))"},
      {"Extended Tag Field Enable(8)", R"(DevCtl:[^]*?ExtTag([+-]))"},
      {"Phantom Functions Enable(9)", R"(DevCtl:[^]*?PhantFunc([+-]))"},
      {"Auxiliary (AUX) Power PM Enable(10)", R"(DevCtl:[^]*?AuxPwr([+-]))"},
      {"Enable No Snoop(11)", R"(NoSnoop([+-]))"},
      {"Bridge Configuration Retry Enable(15)", R"(BrConfRtry([+-]))"},
      {"Correctable Error Detected(0)", R"(DevSta:\s+CorrErr([+-]))"},
      {"Fatal Error Detected(2)", R"(DevSta:.* FatalErr([+-]))"},
      {"AUX Power Detected(4)", R"(DevSta:.*AuxPwr([+-]))"},
      {"Transactions Pending(5)", R"(TransPend([+-]))"},
      {"Clock Power Management(18)", R"(LnkCap:[^]*?ClockPM([+-]))"},
      {"Surprise Down Error Reporting Capable(19)", R"(LnkCap:[^]*?Surprise([+-]))"},
      {"Data Link Layer Link Active Reporting Capable(20)", R"(LLActRep([+-]))"},
      {"Link Bandwidth Notification Capability(21)", R"(BwNot([+-]))"},
      {"Link Disable(4)", R"(LnkCtl:.*Disabled([+-]))"},
      {"Common Clock Configuration(6)", R"(CommClk([+-]))"},
      {"Extended Synch(7)", R"(ExtSynch([+-]))"},
      {"Enable Clock Power Management(8)", R"(LnkCtl:[^]*?ClockPM([+-]))"},
      {"Hardware Autonomous Width Disable(9)", R"(AutWidDis([+-]))"},
      {"Link Bandwidth Management Interrupt Enable(10)", R"( BWInt([+-]))"},
      {"Link Autonomous Bandwidth Interrupt Enable(11)", R"(AutBWInt([+-]))"},
      {"Link Training(11)", R"(LnkSta:[^]*? Train([+-]))"},
      {"Slot Clock Configuration(12)", R"(SlotClk([+-]))"},
      {"Data Link Layer Link Active(13)", R"(DLActive([+-]))"},
      {"Link Bandwidth Management Status(14)", R"( BWMgmt([+-]))"},
      {"Link Autonomous Bandwidth Status(15)", R"(ABWMgmt([+-]))"},
      {"Attention Button Present(0)", R"(SltCap:\s+AttnBtn([+-]))"},
      {"Power Controller Present(1)", R"(SltCap:.*PwrCtrl([+-]))"},
      {"MRL Sensor Present(2)", R"(SltCap:.*MRL([+-]))"},
      {"Attention Indicator Present(3)", R"(SltCap:.*AttnInd([+-]))"},
      {"Power Indicator Present(4)", R"(SltCap:.*PwrInd([+-]))"},
      {"Hot-Plug Surprise(5)", R"(SltCap:.*Surprise([+-]))"},
      {"Electromechanical Interlock Present(17)", R"(SltCap:[^]*?Interlock([+-]))"},
      {"No Command Completed Support(18)", R"(NoCompl([+-]))"},
      {"Attention Button Pressed Enable(0)", R"(SltCtl:\s+Enable: AttnBtn([+-]))"},
      {"Power Fault Detected Enable(1)", R"(SltCtl:.*PwrFlt([+-]))"},
      {"MRL Sensor Changed Enable(2)", R"(SltCtl:.*MRL([+-]))"},
      {"Presence Detect Changed Enable(3)", R"(SltCtl:.*PresDet([+-]))"},
      {"Command Completed Interrupt Enable(4)", R"(SltCtl:.*CmdCplt([+-]))"},
      {"Hot-Plug Interrupt Enable(5)", R"(HPIrq([+-]))"},
      {"Data Link Layer State Changed Enable(12)", R"(LinkChg([+-]))"},
      {"Attention Button Pressed(0)", R"(SltSta:\s+Status: AttnBtn([+-]))"},
      {"Power Fault Detected(1)", R"(SltSta:.*PowerFlt([+-]))"},
      {"Command Completed(4)", R"(SltSta:.*CmdCplt([+-]))"},
      {"MRL Sensor Changed(2)", R"(Changed: MRL([+-]))"},
      {"Presence Detect Changed(3)", R"(Changed:.*PresDet([+-]))"},
      {"Data Link Layer State Changed(8)", R"(LinkState([+-]))"},
      {"System Error on Correctable Error Enable(0)", R"(ErrCorrectable([+-]))"},
      {"System Error on Non-Fatal Error Enable(1)", R"(ErrNon-Fatal([+-]))"},
      {"System Error on Fatal Error Enable(2)", R"(ErrFatal([+-]))"},
      {"PME Interrupt Enable(3)", R"(PMEIntEna([+-]))"},
      {"CRS Software Visibility Enable(4)", R"(RootCtl:.*CRSVisible([+-]))"},
      {"PME Status(16)", R"(PMEStatus([+-]))"},
      {"PME Pending(17)", R"(PMEPending([+-]))"},
  };
  const char *kSlots[] = {"00:01.0", "01:00.0", "02:00.0", "03:00.0", "00:06.0", "00:07.0", "00:08.0", "00:0a.0"};
  // Pairs that one side does not show are skipped without a failure, so a misspelt label or
  // pattern would go unnoticed. Counting the comparisons, and asking for more than 150 at the end,
  // keeps the test from passing with little compared.
  size_t Compared = 0;
  for (const char *Slot : kSlots) {
    SCOPED_TRACE(Slot);
    // lspci's flags of the PCI Express capability only: its block ends at the next capability.
    std::string Theirs = Section(All, Slot);
    size_t Express = Theirs.find("] Express (");
    ASSERT_NE(Express, std::string::npos);
    // If no capability follows, find gives npos and the difference is still far larger than the
    // text, so substr takes everything to the end.
    Theirs = Theirs.substr(Express, Theirs.find("\tCapabilities: [", Express) - Express);
    std::string O = Run(LineFor(Slot, " -i")).Output;
    for (const auto &Flag : kFlags) {
      std::string Sign = Match(Theirs, Flag.Theirs);
      std::string Value = Ours(O, Flag.Ours);
      if (Sign == "<none>" || Value.compare(0, 4, "<no ") == 0) continue;
      EXPECT_EQ(Value, Sign == "+" ? "1" : "0") << Flag.Ours;
      Compared++;
    }
    // The MRL sensor's state: lspci's "MRL+" is an open latch.
    std::string Latch = Match(Theirs, R"(SltSta:\s+Status:.*MRL([+-]))");
    if (Latch != "<none>") EXPECT_EQ(Ours(O, "MRL Sensor State(5)"), Latch == "+" ? "MRL  Opened" : "MRL  Closed");
  }
  EXPECT_GT(Compared, 150U);
}

// Each extended capability lspci lists, by offset, and the block of ours that explains it.
TEST_F(PciTest, ExtendedCapabilitiesAreWalkedAsLspciWalksThem) {
  InstallFixtures();
  std::string All = Lspci(kFixtures + "segment0.txt", "-vvv");
  const char *kSlots[] = {"00:01.0", "01:00.0", "02:00.0", "03:00.0", "00:07.0", "00:08.0"};
  for (const char *Slot : kSlots) {
    SCOPED_TRACE(Slot);
    std::string Theirs = Section(All, Slot);
    std::vector<unsigned long> TheirOffsets;
    // Extended capabilities are told apart by their three-digit offset and version, as in "[100
    // v1]". The standard ones have two-digit offsets and do not match.
    std::regex Cap(R"(Capabilities: \[([0-9a-f]{3}) v\d\])");
    for (std::sregex_iterator It(Theirs.begin(), Theirs.end(), Cap), End; It != End; ++It) {
      TheirOffsets.push_back(Hex((*It)[1]));
    }
    ASSERT_FALSE(TheirOffsets.empty());
    Outcome Out = Run(LineFor(Slot, " -i"));
    // Every capability's block (a title with an indent of two) is followed by its dump (an indent of
    // four), which begins at the capability's own offset; an unknown one has its line and no dump.
    std::vector<unsigned long> OurOffsets;
    // Reading starts at the PCI Express part, so the configuration dump and header explanation
    // before it cannot supply titles or rows. If that heading is absent, substr throws and the
    // test fails.
    std::istringstream Lines(Out.Output.substr(Out.Output.find("Pci Express device capability structure:")));
    std::string Text;
    // Set by a title and cleared by the first dump row after it, so one offset is taken per block
    // and the following rows of the same dump are passed over. Lines of field values have an
    // indent of four but no eight-digit address, and change nothing.
    bool Pending = false;
    std::regex Title(R"(  [A-Za-z].*)");
    std::regex Row(R"(    ([0-9A-F]{8}): .*)");
    std::smatch Found;
    while (std::getline(Lines, Text)) {
      if (std::regex_match(Text, Title)) {
        Pending = true;
      } else if (Pending && std::regex_match(Text, Found, Row)) {
        OurOffsets.push_back(Hex(Found[1]));
        Pending = false;
      }
    }
    for (size_t Index = 0; Index < TheirOffsets.size(); Index++) {
      unsigned long At = TheirOffsets[Index];
      // When lspci reports an ID it does not know, that capability is expected to be the last in
      // its list. It has no dump whose offset could be compared, so our message for an unknown ID
      // is checked instead.
      if (Theirs.find("Extended Capability ID") != std::string::npos && At == TheirOffsets.back()) {
        EXPECT_NE(Out.Output.find("Unknown PCIe extended capability ID"), std::string::npos);
        continue;
      }
      // The check goes one way: each offset of lspci's must appear among ours. Additional blocks
      // on our side do not fail it.
      EXPECT_NE(std::find(OurOffsets.begin(), OurOffsets.end(), At), OurOffsets.end()) << std::hex << At << "\n"
                                                                                       << Out.Output;
    }
  }
}

// Our extended blocks show raw register values where lspci shows decoded ones. The test therefore
// extracts the bits itself and compares the result with lspci's wording, one function of the
// fixture after another.
TEST_F(PciTest, ExtendedCapabilityFieldsAgreeWithLspci) {
  InstallFixtures();
  std::string All = Lspci(kFixtures + "segment0.txt", "-vvv");

  std::string Port = Section(All, "00:01.0");
  std::string O = Run("pci 0 1 0 -i").Output;
  // The error source register: ERR_COR's source is bits 15:0.
  EXPECT_EQ(Lower(OursExtended(O, "Advanced Error Reporting", "CorrectableErrorSourceIden")),
            Match(Port, R"(ERR_COR: ([0-9a-f]{4}))"));
  EXPECT_EQ(Lower(OursExtended(O, "Advanced Error Reporting", "ErrorSourceIdentification")),
            Match(Port, R"(ERR_FATAL/NONFATAL: ([0-9a-f]{4}))"));
  // lspci prints the header log as a row of words, and its first word is our HeaderLog1.
  EXPECT_EQ(Hex(OursExtended(O, "Advanced Error Reporting", "HeaderLog1")),
            Hex(Match(Port, R"(HeaderLog: ([0-9a-f]{8}))")));
  unsigned long Acs = Hex(OursExtended(O, "ACS", "CapabilityRegister"));
  // Bit 5 of the capability register is the egress control flag. The vector bytes looked for below
  // belong to this capability.
  EXPECT_EQ((Acs >> 5) & 1, Match(Port, R"(ACSCap:.*EgressCtrl([+-]))") == "+" ? 1UL : 0UL);
  EXPECT_NE(O.find("    EgressControlVectorByte[1]    A5\n"), std::string::npos);
  EXPECT_NE(O.find("    EgressControlVectorByte[20]    "), std::string::npos);
  unsigned long Link3 = Hex(OursExtended(O, "Secondary PCI Express Extended Capability", "LinkControl3"));
  EXPECT_EQ((Link3 >> 1) & 1, Match(Port, R"(LnkEquIntrruptEn([+-]))") == "+" ? 1UL : 0UL);
  // Each bit stands for one lane: 0x0C has bits 2 and 3 set, which lspci words as lanes 2 and 3.
  unsigned long LaneErrors = Hex(OursExtended(O, "Secondary PCI Express Extended Capability", "LaneErrorStatus"));
  EXPECT_EQ(LaneErrors, 0x0CUL);
  EXPECT_NE(Port.find("LaneErr at lane: 2 3"), std::string::npos);
  // Four lanes of the link: eight bytes of equalization control.
  EXPECT_NE(O.find("    EqualizationControl:\n        0000017C: 00 7F 01 7F 02 7F 03 7F"), std::string::npos) << O;

  std::string Endpoint = Section(All, "03:00.0");
  O = Run("pci 3 0 0 -i").Output;
  std::string Serial = Match(Endpoint, R"(Device Serial Number ([0-9a-f-]+))");
  // lspci separates the bytes of the serial number with dashes. Without them the text is a single
  // 64-bit hexadecimal number, like ours.
  Serial.erase(std::remove(Serial.begin(), Serial.end(), '-'), Serial.end());
  EXPECT_EQ(Hex(OursExtended(O, "Serial Number", "SerialNumber")), std::stoull(Serial, nullptr, 16));
  // Bits 9:0 are the value and bits 12:10 the scale, each step of which multiplies by 32, a shift
  // of 5. For example 0x0803 has value 3 and scale 2, so it is 3 << 10, or 3072 ns.
  auto Latency = [](unsigned long Raw) { return (Raw & 0x3FF) << (5 * ((Raw >> 10) & 7)); };
  EXPECT_EQ(std::to_string(Latency(Hex(OursExtended(O, "Latency Tolerance Reporting", "MaxSnoopLatency")))),
            Match(Endpoint, R"(Max snoop latency: (\d+)ns)"));
  EXPECT_EQ(std::to_string(Latency(Hex(OursExtended(O, "Latency Tolerance Reporting", "MaxNoSnoopLatency")))),
            Match(Endpoint, R"(Max no snoop latency: (\d+)ns)"));
  // Bits 15:8 hold the next function number, which lspci prints in decimal.
  EXPECT_EQ(std::to_string((Hex(OursExtended(O, "ARI", "AriCapability")) >> 8) & 0xFF),
            Match(Endpoint, R"(Next Function: (\d+))"));
  // Bits 12:8 hold the size as a power of two in megabytes: a control value of 0x0800 has 8 there,
  // so the BAR is 1 << 8, or 256MB.
  unsigned long BarControl = Hex(OursExtended(O, "Resizeable Bar Capability [1]", "ResizableBarControl"));
  EXPECT_EQ(std::to_string(1UL << ((BarControl >> 8) & 0x1F)) + "MB",
            Match(Endpoint, R"(BAR 0: current size: (\d+MB))"));
  EXPECT_EQ(O.find("Resizeable Bar Capability [2]"), std::string::npos);
  // VC0 and the one extended VC, as lspci lists them.
  EXPECT_EQ(std::to_string(
                (Hex(OursExtended(O, "Virtual Channel Capability Extended Item[2]", "ResourceControl")) >> 24) & 7),
            Match(Endpoint, R"(VC1:[^]*?ID=(\d))"));
  // Our items count from 1 and lspci's channels from 0, so Item[1] is VC0. The low byte of its
  // control register is the map of traffic classes that lspci shows as TC/VC.
  EXPECT_EQ(Hex(OursExtended(O, "Virtual Channel Capability Extended Item[1]", "ResourceControl")) & 0xFF,
            Hex(Match(Endpoint, R"(VC0:[^]*?TC/VC=([0-9a-f]{2}))")));
  // The steering table lies in the capability: its four entries are dumped.
  EXPECT_NE(Endpoint.find("Steering table in TPH capability structure"), std::string::npos);
  EXPECT_NE(O.find("    TphTable (optional):\n        00000184: 10 00 11 00 12 00 13 00"), std::string::npos) << O;
  std::string Vendor = OursExtended(O, "VendorSpecific", "VendorSpecificHeader");
  // The vendor-specific header has its ID in bits 15:0 and its length in bits 31:20. The revision
  // lies between them and is not compared.
  EXPECT_EQ(Hex(Vendor) & 0xFFFF, Hex(Match(Endpoint, R"(Vendor Specific Information: ID=([0-9a-f]{4}))")));
  EXPECT_EQ(Hex(Vendor) >> 20, Hex(Match(Endpoint, R"(Len=([0-9a-f]{3}))")));
  EXPECT_NE(O.find("Unknown PCIe extended capability ID (07F0h).  No interpretation available.\n"), std::string::npos);

  std::string Collector = Section(All, "00:08.0");
  O = Run("pci 0 8 0 -i").Output;
  // Bit n of the bitmap stands for device n, so devices 7 and 9 make 0x280.
  unsigned long Bitmap = Hex(OursExtended(O, "Event Collector Endpoint Association", "AssociationBitmap"));
  EXPECT_EQ(Bitmap, (1UL << 7) | (1UL << 9));
  EXPECT_NE(Collector.find("RCiEP at Device(s): 7, 9"), std::string::npos);
  // Link entries are 16 bytes apart: the second is the one lspci reads at 0x128.
  unsigned long Second = Hex(Match(O, R"(    LinkEntry\[2\] +([0-9a-f]{8}))"));
  // lspci numbers the links from 0, so its Link1 is our LinkEntry[2]. Of the descriptor, bits
  // 23:16 are the target component and bit 0 says that the link is valid. There are two links,
  // hence no LinkEntry[3].
  EXPECT_EQ((Second >> 16) & 0xFF, Hex(Match(Collector, R"(Link1:\s+Desc:.*TargetComponent=([0-9a-f]+))")));
  EXPECT_EQ((Second & 1) != 0, Match(Collector, R"(Link1:.*LinkValid([+-]))") == "+");
  EXPECT_EQ(O.find("LinkEntry[3]"), std::string::npos);

  std::string Downstream = Section(All, "02:00.0");
  O = Run("pci 2 0 0 -i").Output;
  // The field in bits 5:0 holds the number of groups less one, so 0x1F would mean 32.
  EXPECT_EQ(std::to_string((Hex(OursExtended(O, "MultiCast Capability", "MultiCastCapability")) & 0x3F) + 1),
            Match(Downstream, R"(MaxGroups (\d+))"));
}

// The power allocation array has one byte more than the Substate_Max field says, because substate
// 0 counts too. The test pins both ends of the array.
TEST_F(PciTest, DynamicPowerAllocationShowsEverySubstate) {
  InstallFixtures();
  std::string O = Run("pci 3 0 0 -i").Output;
  // Substate_Max is bits 4:0 (17 here): substates 0 to 17, one byte each.
  EXPECT_EQ(Hex(OursExtended(O, "DPA", "DpaCapability")) & 0x1F, 17UL);
  EXPECT_NE(O.find("    DpaPowerAllocationArray[1]    F0\n"), std::string::npos) << O;
  // The index counts from 1 and is printed in hexadecimal: 18 substates run from [1] to [12], so
  // [12] is substate 17. An entry [13] would be a byte past the array.
  EXPECT_NE(O.find("    DpaPowerAllocationArray[12]    DF\n"), std::string::npos);
  EXPECT_EQ(O.find("    DpaPowerAllocationArray[13]"), std::string::npos);
}

// With -ec and an ID, the explanation must be limited to that capability. Each case looks for the
// chosen title and then for the absence of the others.
TEST_F(PciTest, OnlyTheChosenExtendedCapabilityIsExplained) {
  InstallFixtures();
  // The ID after -ec is hexadecimal, so "12" is 0x12. IDs 2 and 8 share one title, which is why
  // the virtual channel block appears in two cases. An ID without an interpretation can be chosen
  // too and gives only its message.
  const struct {
    const char *Line;
    const char *Title;
  } kCases[] = {
      {"pci 0 1 0 -i -ec 1", "  Advanced Error Reporting\n"},
      {"pci 0 1 0 -i -ec d", "  ACS\n"},
      {"pci 0 1 0 -i -ec 19", "  Secondary PCI Express Extended Capability\n"},
      {"pci 1 0 0 -i -ec 8", "  Virtual (Multi) Channel Capability\n"},
      {"pci 2 0 0 -i -ec 12", "  MultiCast Capability\n"},
      {"pci 3 0 0 -i -ec 2", "  Virtual (Multi) Channel Capability\n"},
      {"pci 3 0 0 -i -ec 3", "  Serial Number\n"},
      {"pci 3 0 0 -i -ec b", "  VendorSpecific\n"},
      {"pci 3 0 0 -i -ec e", "  ARI\n"},
      {"pci 3 0 0 -i -ec 15", "  Resizeable Bar Capability [1]\n"},
      {"pci 3 0 0 -i -ec 16", "  DPA\n"},
      {"pci 3 0 0 -i -ec 17", "  TPH\n"},
      {"pci 3 0 0 -i -ec 18", "  Latency Tolerance Reporting\n"},
      {"pci 3 0 0 -i -ec 7f0", "Unknown PCIe extended capability ID (07F0h)"},
      {"pci 0 7 0 -i -ec a", "  RCRB\n"},
      {"pci 0 7 0 -i -ec 4", "  Power Budgeting\n"},
      {"pci 0 8 0 -i -ec 5", "  Link Declaration\n"},
      {"pci 0 8 0 -i -ec 6", "  Link Control\n"},
      {"pci 0 8 0 -i -ec 7", "  Event Collector Endpoint Association\n"},
  };
  const char *kTitles[] = {"  Advanced Error Reporting\n",
                           "  ACS\n",
                           "  Serial Number\n",
                           "  ARI\n",
                           "  DPA\n",
                           "  TPH\n",
                           "  Latency Tolerance Reporting\n",
                           "  RCRB\n",
                           "  Link Declaration\n",
                           "  Virtual (Multi) Channel Capability\n",
                           "Unknown PCIe extended capability ID"};
  for (const auto &Case : kCases) {
    Outcome Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, "0x0") << Case.Line;
    EXPECT_NE(Out.Output.find(Case.Title), std::string::npos) << Case.Line << "\n" << Out.Output;
    // The whole extended space is still dumped.
    EXPECT_NE(Out.Output.find("Start dumping PCIex extended configuration space (0x100 - 0xFFF)."), std::string::npos);
    for (const char *Other : kTitles) {
      // The case's own title is passed over. The test is for containment and not equality because
      // the case for an unknown ID includes the number, while the entry in kTitles stops before
      // it.
      if (std::string(Case.Title).find(Other) != std::string::npos) continue;
      EXPECT_EQ(Out.Output.find(Other), std::string::npos) << Case.Line << " shows " << Other;
    }
  }
}

// Covers the parsing of the arguments and the search for the bridge. The exact last error is
// checked, while the message may stand anywhere in the output.
TEST_F(PciTest, ArgumentsAndFailures) {
  InstallFixtures();
  // The numbers are hexadecimal and the refused ones are just past their ranges: bus 100 after FF,
  // device 20 after 1F, function 8 after 7. The ID 10000 is past FFFF and is also the value of
  // kAllExtendedCapabilities, so it must not be accepted from the command line. Status 0x2 is for
  // bad arguments and 0xE for no bridge: bus 7 lies outside segment 0's buses 0 to 3. The last
  // case succeeds and shows that function 0 is the default.
  const struct {
    const char *Line;
    const char *Message;
    const char *Status;
  } kCases[] = {
      {"pci 0", "pci: Too few arguments.\n", "0x2"},
      {"pci 0 0 0 0", "pci: Too many arguments.\n", "0x2"},
      {"pci 100 0", "pci: Invalid argument - '100'\n", "0x2"},
      {"pci 0 20", "pci: Invalid argument - '20'\n", "0x2"},
      {"pci 0 0 8", "pci: Invalid argument - '8'\n", "0x2"},
      {"pci 0 0 g", "pci: Invalid parameter - 'g'. Must be hexadecimal.\n", "0x2"},
      {"pci 0 0 -s zz", "pci: Invalid parameter - 'zz'. Must be hexadecimal.\n", "0x2"},
      {"pci 0 0 -i -ec 10000", "pci: Invalid argument - '10000'\n", "0x2"},
      {"pci 0 0 -ec", "pci: Missing argument for flag - '-ec'\n", "0x2"},
      {"pci 0 0 -s", "pci: Missing argument for flag - '-s'\n", "0x2"},
      {"pci -q", "pci: Unknown flag - '-q'\n", "0x2"},
      {"pci 0 0 -s 5", "pci: Cannot find protocol interface for segment 5, bus 0.\n", "0xE"},
      {"pci 7 0", "pci: Cannot find protocol interface for segment 0, bus 7.\n", "0xE"},
      {"pci 41 0 -s 1", "  PCI Segment 01 Bus 41 Device 00 Func 00 [EFI 0141000000]\n", "0x0"},
  };
  for (const auto &Case : kCases) {
    Outcome Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, Case.Status) << Case.Line << "\n" << Out.Output;
    EXPECT_NE(Out.Output.find(Case.Message), std::string::npos) << Case.Line << "\n" << Out.Output;
  }
}

// Functions without a reachable PCI Express capability get the header explanation and nothing of
// the PCI Express parts, although -i is given.
TEST_F(PciTest, ConventionalFunctionsShowNoExpressParts) {
  InstallFixtures();
  // The cases differ in how the search for the capability can end: among them are a CardBus
  // header, which keeps its list pointer elsewhere than the other types, and a list that loops.
  // The host bridge's programming interface has an empty name, so its class line ends after the
  // dash.
  const struct {
    const char *Line;
    const char *Present;
  } kCases[] = {
      {"pci 0 3 0 -i", "Header Type(0E):    00, Single function, PCI device\n"},
      {"pci 0 4 0 -i", "Header Type(0E):    02, Single function, CardBus bridge\n"},
      {"pci 0 9 0 -i", "Class: Serial Bus Controllers - USB - xHCI\n"},  // its capability list loops
      {"pci 0 0 0 -i", "Class: Bridge Device - Host/PCI bridge - \n"},
  };
  for (const auto &Case : kCases) {
    Outcome Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, "0x0") << Case.Line;
    EXPECT_NE(Out.Output.find(Case.Present), std::string::npos) << Case.Line << "\n" << Out.Output;
    // Both the dump of the extended space and the explanation of the capability must be absent;
    // either one would mean that a capability had been taken as found.
    EXPECT_EQ(Out.Output.find("Start dumping PCIex"), std::string::npos) << Case.Line;
    EXPECT_EQ(Out.Output.find("Pci Express device capability structure"), std::string::npos) << Case.Line;
  }
}

// Compares flags of the command and status registers with lspci's for a conventional function, a
// port and an endpoint. Our lines carry the bit number in parentheses, which keeps the two
// registers' similar wording apart.
TEST_F(PciTest, HeaderExplanationAgreesWithLspci) {
  InstallFixtures();
  std::string All = Lspci(kFixtures + "segment0.txt", "-vvv");
  const struct {
    const char *Slot;
    const char *Line;
  } kCases[] = {{"00:03.0", "pci 0 3 0 -i"}, {"00:01.0", "pci 0 1 0 -i"}, {"03:00.0", "pci 3 0 0 -i"}};
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Slot);
    std::string Theirs = Section(All, Case.Slot);
    std::string O = Run(Case.Line).Output;
    // Turns lspci's sign into our digit. A flag that lspci does not show also becomes "0", so each
    // pattern has to match the wording of its output.
    auto Plus = [&](const std::string &Pattern) { return Match(Theirs, Pattern) == "+" ? "1" : "0"; };
    EXPECT_EQ(Match(O, R"(\(01\)Memory space access enabled: +(\d))"), Plus(R"(Control:.*Mem([+-]))"));
    EXPECT_EQ(Match(O, R"(\(02\)Behave as bus master: +(\d))"), Plus(R"(BusMaster([+-]))"));
    EXPECT_EQ(Match(O, R"(\(04\)New Capabilities linked list: +(\d))"), Plus(R"(Status: Cap([+-]))"));
    EXPECT_EQ(Match(O, R"(\(07\)Fast Back-to-Back Capable: +(\d))"), Plus(R"(Status:.*FastB2B([+-]))"));
    // We capitalise the timing's name and lspci does not, so ours is put in small letters first.
    std::string Devsel = Match(O, R"(\(09\)DEVSEL timing: +(\w+))");
    for (char &C : Devsel) C = static_cast<char>(tolower(C));
    EXPECT_EQ(Devsel, Match(Theirs, R"(DEVSEL=(\w+))"));
    EXPECT_EQ(Match(O, R"(Cache Line Size\(c\): ([0-9a-f]{2}))"), "10");  // lspci shows it as 64 bytes
    // The register counts units of four bytes: 0x10 is 16 units, and 16 times 4 is 64.
    EXPECT_NE(Theirs.find("Cache Line Size: 64 bytes"), std::string::npos);
  }
  std::string O = Run("pci 3 0 0 -i").Output;
  EXPECT_NE(O.find("BIST(0F): Capable,Return: 00\n"), std::string::npos) << O;
  // Bit 7 of the header type marks a device with several functions, and the remaining bits are the
  // layout. 0x80 is therefore multi-function with layout 0.
  EXPECT_NE(O.find("Header Type(0E):    80, Multi-function, PCI device\n"), std::string::npos);
}

// Our dumps, read back into bytes, decode in lspci exactly as the fixture itself does.
TEST_F(PciTest, DumpedBytesDecodeAsTheFixture) {
  InstallFixtures();
  const char *kSlots[] = {"00:01.0", "03:00.0", "00:08.0", "00:04.0"};
  std::string All = Lspci(kFixtures + "segment0.txt", "-xxxx");
  for (const char *Slot : kSlots) {
    SCOPED_TRACE(Slot);
    std::string O = Run(LineFor(Slot, "")).Output;
    std::vector<unsigned> Bytes;
    // A dump row has an indent of two, an eight-digit address and sixteen bytes. The separator may
    // be a space or a dash, since a row may be divided by a dash. Rows of another indent are not
    // taken.
    std::regex Row(R"(\n  ([0-9A-F]{8}): ((?:[0-9A-F]{2}[ -]){15}[0-9A-F]{2}))");
    for (std::sregex_iterator It(O.begin(), O.end(), Row), End; It != End; ++It) {
      unsigned long At = Hex((*It)[1]);
      // Every row must start where the bytes gathered so far end. That catches a gap, a repeated
      // row and rows out of order, and proves that the extended part continues the first 256
      // bytes.
      ASSERT_EQ(At, Bytes.size()) << O;
      std::string Hexes = (*It)[2];
      // Each byte takes three characters, two digits and a separator. Sixteen of them make 47
      // characters, so the last one starts at 45.
      for (size_t Index = 0; Index < Hexes.size(); Index += 3) Bytes.push_back(Hex(Hexes.substr(Index, 2)));
    }
    std::string Text = std::string(Slot) + " Read back\n";
    for (size_t At = 0; At < Bytes.size(); At += 16) {
      char Label[8];
      // Writes the layout of lspci's own dumps, which -F reads: offsets have two digits below
      // 0x100 and three from there on, so "f0:" is followed by "100:".
      snprintf(Label, sizeof(Label), At < 0x100 ? "%02zx:" : "%03zx:", At);
      Text += Label;
      for (size_t Index = At; Index < At + 16; Index++) {
        char Byte[4];
        snprintf(Byte, sizeof(Byte), " %02x", Bytes[Index]);
        Text += Byte;
      }
      Text += "\n";
    }
    char Name[] = "/tmp/pci-readback-XXXXXX";
    // mkstemp writes the name it chose over the XXXXXX, so Name has to be a writable array and
    // holds the real path only after this call.
    int Fd = mkstemp(Name);
    ASSERT_GE(Fd, 0);
    ASSERT_EQ(write(Fd, Text.data(), Text.size()), static_cast<ssize_t>(Text.size()));
    // Closed before lspci opens the file by name, and removed right after lspci has run, so a
    // failing comparison leaves no file behind.
    close(Fd);
    std::string Back = Lspci(Name, "-vvv -xxxx");
    unlink(Name);
    // -s restricts the fixture to this slot, so both texts describe one function and can be
    // compared whole, decoded fields and raw bytes alike.
    std::string Original = Lspci(kFixtures + "segment0.txt", "-vvv -xxxx -s " + std::string(Slot));
    EXPECT_EQ(Back, Original);
  }
}

// Capability lists that loop or run out of the space must neither hang the command nor make it
// fail. What was read before the bad link is still shown.
TEST_F(PciTest, HostileCapabilityChainsEnd) {
  InstallFixtures();
  // A standard list that loops: the walk ends without the PCI Express capability.
  Outcome Loop = Run("pci 0 9 0 -i");
  EXPECT_EQ(Loop.LastError, "0x0");
  EXPECT_EQ(Loop.Output.find("Pci Express device capability structure"), std::string::npos);
  // An extended capability that would run past 4 KiB ends the walk; the one before it is shown.
  Outcome Out = Run("pci 0 a 0 -i");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_NE(Out.Output.find("  Serial Number\n"), std::string::npos) << Out.Output;
  // The capability after the serial number is the one that does not fit, so its title must not
  // appear.
  EXPECT_EQ(Out.Output.find("  Advanced Error Reporting\n"), std::string::npos);

  // An extended list that comes back to its start, and a PCI Express capability at the end of the
  // header whose registers would lie past it.
  std::vector<UINT8> Space(4096, 0);
  Space[0] = 0xF4;
  Space[1] = 0x1A;
  // Bit 4 of the status register says that a capability list exists; without it the pointer at
  // 0x34 would not be followed. The pointer leads to 0xF8, where ID 0x10 is the PCI Express
  // capability, and the 2 at 0xFA is its version.
  Space[6] = 0x10;
  Space[0x34] = 0xF8;
  Space[0xF8] = 0x10;
  Space[0xFA] = 0x02;
  // Stores a value low byte first, the order in which the configuration space is read.
  auto Put32 = [&](size_t At, uint32_t V) {
    for (int I = 0; I < 4; I++) Space[At + I] = static_cast<UINT8>(V >> (8 * I));
  };
  // A header holds the ID in bits 15:0, the version in 19:16 and the next offset in 31:20. This
  // one is 0x14010003: ID 3, version 1, next at 0x140. The one at 0x140 points back to 0x100, and
  // the walk ends there because that slot has been visited.
  Put32(0x100, 0x0003 | 1 << 16 | 0x140 << 20);
  Put32(0x140, 0x0018 | 1 << 16 | 0x100 << 20);
  ASSERT_TRUE(host::debug::AddPciFunction(Segment0, 3, 1, 0, Space));
  Out = Run("pci 3 1 0 -i");
  EXPECT_EQ(Out.LastError, "0x0");
  size_t First = Out.Output.find("  Serial Number\n");
  EXPECT_NE(First, std::string::npos) << Out.Output;
  // The search goes on behind the first title. A second one would mean that the loop had been
  // followed round again.
  EXPECT_EQ(Out.Output.find("  Serial Number\n", First + 1), std::string::npos);
  // Device Capabilities, 4 bytes into the capability, occupies 0xFC to 0xFF and still fits. Device
  // Control, 8 bytes in, would start at 0x100, so the explanation must end before it.
  EXPECT_NE(Out.Output.find("Device Capabilities( 4):"), std::string::npos) << Out.Output;
  EXPECT_EQ(Out.Output.find("Device Control( 8):"), std::string::npos);
}

// Several bridges are added one after another, and the earlier ones stay installed. Each new one
// has a segment number of its own, so that -s picks it out and not the first bridge, which covers
// every bus.
TEST_F(PciTest, BridgesWithoutDescriptorsAndFailingReads) {
  host::debug::RootBridgeConfig Open;
  Open.NoConfiguration = true;
  EFI_HANDLE Bridge = host::debug::InstallRootBridge(Open);
  ASSERT_NE(Bridge, nullptr);
  std::vector<UINT8> Space(256, 0);
  // Vendor 0x8086, low byte first, and base class 2 at 0x0B. The subclass byte stays 0, and the
  // two together give the names expected below.
  Space[0] = 0x86;
  Space[1] = 0x80;
  Space[0x0B] = 0x02;
  ASSERT_TRUE(host::debug::AddPciFunction(Bridge, 0x80, 0x1F, 0, Space));
  // Without descriptors the bridge covers every bus.
  Outcome Out = Run("pci");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_NE(Out.Output.find("    00   80   1F    00 ==> Network Controller - Ethernet controller\n"), std::string::npos)
      << Out.Output;
  // The function number is left out and defaults to 0. Finding bus 0x80 here shows that the search
  // for one function also takes a bridge without descriptors as covering all buses.
  EXPECT_EQ(Run("pci 80 1f").LastError, "0x0");

  host::debug::RootBridgeConfig Failing;
  Failing.Segment = 2;
  Failing.FailConfigReads = true;
  ASSERT_NE(host::debug::InstallRootBridge(Failing), nullptr);
  Out = Run("pci 0 0 -s 2");
  // The bridge is found but its reads fail, so the status is 0xF, access denied, and not the 0xE
  // of a bridge that was not found.
  EXPECT_EQ(Out.LastError, "0xF");
  EXPECT_NE(Out.Output.find("pci: Cannot read configuration data.\n"), std::string::npos) << Out.Output;

  // A bridge whose descriptors cannot be had ends the listing, and the search for a function's bridge.
  host::debug::RootBridgeConfig Broken;
  Broken.Segment = 3;
  Broken.BrokenConfiguration = true;
  ASSERT_NE(host::debug::InstallRootBridge(Broken), nullptr);
  Out = Run("pci");
  // The listing ends with an error even though the first bridge could be listed, because the
  // bridges before the broken one do not hide its failure.
  EXPECT_EQ(Out.LastError, "0xE");
  EXPECT_NE(Out.Output.find("pci: Handle protocol or configuration error.\n"), std::string::npos) << Out.Output;
  Out = Run("pci 0 0 -s 3");
  EXPECT_EQ(Out.LastError, "0xE");
  EXPECT_NE(Out.Output.find("pci: Cannot find protocol interface for segment 3, bus 0.\n"), std::string::npos)
      << Out.Output;
}

// No fixtures are installed, so no handle carries the root bridge protocol. The message names the
// protocol and the status is 0xE, not found.
TEST_F(PciTest, NoRootBridge) {
  Outcome Out = Run("pci");
  EXPECT_EQ(Out.LastError, "0xE");
  EXPECT_NE(Out.Output.find("pci: Protocol - PciRootBridgeIo not found.\n"), std::string::npos) << Out.Output;
}

TEST_F(PciTest, BreakRequestEndsTheListingAsAborted) {
  InstallFixtures();
  ASSERT_NE(gShellProtocolRecord.ExecutionBreak, nullptr);
  // The break is signalled before the command starts, so it is already pending when the listing
  // first looks for it. The expected 0x15 is the status for aborted.
  gBS->SignalEvent(gShellProtocolRecord.ExecutionBreak);
  Outcome Out = Run("pci");
  EXPECT_EQ(Out.LastError, "0x15") << Out.Output;
}

// The configuration spaces of this machine's own devices, where the kernel lets us read them.
TEST_F(PciTest, ThisMachinesDevicesAgreeWithLspci) {
  host::debug::RootBridgeConfig Config;
  // Without descriptors the bridge covers every bus, so the machine's devices can be loaded
  // whatever bus numbers they have.
  Config.NoConfiguration = true;
  EFI_HANDLE Bridge = host::debug::InstallRootBridge(Config);
  ASSERT_NE(Bridge, nullptr);
  std::string Dump;
  std::vector<std::string> Slots;
  std::error_code Error;
  // With the error code given, a directory that cannot be opened yields no entries instead of an
  // exception, and the test then skips itself below.
  for (const auto &Entry : std::filesystem::directory_iterator("/sys/bus/pci/devices", Error)) {
    std::string Name = Entry.path().filename().string();  // ssss:bb:dd.f
    // The bridge is given no segment number, so only devices of segment 0 are taken.
    if (Name.compare(0, 5, "0000:") != 0) continue;
    std::string Bytes = ReadHostFile(Entry.path() / "config");
    // The kernel gives an ordinary user only the first 64 bytes, the standard header. A shorter
    // read does not even hold that and is passed over.
    if (Bytes.size() < 64) continue;
    // Rounded up to one of the two sizes a function's space can have, with zeros for what was not
    // read. lspci later decodes the same padded bytes, so both sides see the same space. A
    // capability pointer into the zeros finds ID 0 and no next capability, which ends the list.
    Bytes.resize(Bytes.size() > 256 ? 4096 : 256, '\0');
    std::string Text = Name.substr(5) + " Host device\n";
    for (size_t At = 0; At < Bytes.size(); At += 16) {
      char Label[8];
      snprintf(Label, sizeof(Label), At < 0x100 ? "%02zx:" : "%03zx:", At);
      Text += Label;
      for (size_t Index = At; Index < At + 16; Index++) {
        char Byte[4];
        // The cast keeps a byte of 0x80 or more from being extended with its sign, which would
        // print eight digits instead of two.
        snprintf(Byte, sizeof(Byte), " %02x", static_cast<unsigned char>(Bytes[Index]));
        Text += Byte;
      }
      Text += "\n";
    }
    // The blank line separates one device from the next, both for reading the dump and for
    // Section, which ends a device's text there.
    Dump += Text + "\n";
    Slots.push_back(Name.substr(5));
  }
  // Skipped and not failed, since a container or a virtual machine may have no PCI devices to
  // show.
  if (Slots.empty()) GTEST_SKIP() << "this machine shows no PCI devices";
  ASSERT_EQ(host::debug::LoadPciDump(Bridge, Dump), static_cast<int>(Slots.size()));
  char Name[] = "/tmp/pci-host-XXXXXX";
  int Fd = mkstemp(Name);
  ASSERT_GE(Fd, 0);
  ASSERT_EQ(write(Fd, Dump.data(), Dump.size()), static_cast<ssize_t>(Dump.size()));
  close(Fd);
  std::string All = Lspci(Name, "-vvv -nn");
  unlink(Name);
  for (const std::string &Slot : Slots) {
    SCOPED_TRACE(Slot);
    std::string Theirs = Section(All, Slot);
    Outcome Out = Run(LineFor(Slot, " -i"));
    ASSERT_EQ(Out.LastError, "0x0") << Out.Output;
    EXPECT_EQ(Lower(Match(Out.Output, R"(Vendor ID\(0\): ([0-9a-f]{4}))") + ":" +
                    Match(Out.Output, R"(Device ID\(2\): ([0-9a-f]{4}))")),
              Match(Theirs, R"(\[([0-9a-f]{4}:[0-9a-f]{4})\])"));
    std::string Express = Match(Theirs, R"(Express \(v\d\) ([^,(]+?)(?: \(Slot.\))?,)");
    // Conventional devices, and those of which only the first 64 bytes could be read, have no such
    // line in lspci's text. Only their IDs are compared.
    if (Express != "<none>") {
      EXPECT_EQ(kPortTypes.at(Ours(Out.Output, "Device/PortType(7:4)")), Express);
      EXPECT_EQ(Ours(Out.Output, "Max_Payload_Size Supported(2:0)"),
                Match(Theirs, R"(DevCap:\s+MaxPayload (\d+ bytes))"));
    }
  }
}

}  // namespace
