// The explanations behind "pci -i". Every register is read through the bounded readers of PciSpace, and
// every length taken from the device (link counts, table sizes, vendor lengths) is checked against
// what was read before anything of it is shown.
#include "PciExplain.h"

#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"

namespace pci {
namespace {

// Prints at the current cursor position and adds no line end, so each caller ends its own line.
// Args takes the exact types of the values, so the casts at the call sites decide which types the
// format is paired with.
template <typename... Args>
VOID Out(print_check::WideFormat<Args...> Format, Args... Values) {
  PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, Format, Values...);
}

// Extracts the inclusive bit range Low to High, shifted down to bit 0. A capability register of
// 0x0142 gives 0x0142 >> 4 = 0x14, masked with 0xF = 4 for bits 7:4. The range must be narrower
// than 32 bits, because the mask is built by shifting a 32-bit 1 by the width.
UINT32 Bits(UINT32 Value, UINT32 Low, UINT32 High) { return (Value >> Low) & ((1U << (High - Low + 1)) - 1); }
// Returns 0 or 1, never the bit in its place, so the result can be printed directly with %d. Index
// must be below 32.
UINT32 Bit(UINT32 Value, UINT32 Index) { return (Value >> Index) & 1; }

// ---- The PCI Express capability ----

// "  Label:" padded with blanks to Column, then the value.
VOID FieldText(UINTN Column, const CHAR16 *Label, const CHAR16 *Text) {
  // The limits below are fitted to this size: the label stops at index 90, the padding at 98, and
  // the terminator then lands at 98 at the latest. Change them together.
  CHAR16 Line[100];
  UINTN Length = 0;
  Line[Length++] = u' ';
  Line[Length++] = u' ';
  // A label that is too long is cut here without notice, which leaves room for the colon, a blank
  // and the terminator.
  for (const CHAR16 *Char = Label; *Char != 0 && Length < 90; Char++) Line[Length++] = *Char;
  Line[Length++] = u':';
  // The body runs before the test, so at least one blank separates label and value even when the
  // label already reaches Column. "Slot Implemented(8)" takes 22 characters with its indent and
  // colon, and gets 14 blanks to reach column 36.
  do {
    Line[Length++] = u' ';
  } while (Length < Column && Length < 98);
  Line[Length] = 0;
  Out(u"%s%E%s%N\r\n", static_cast<const CHAR16 *>(Line), Text);
}

// Formats the value first and hands it to FieldText as finished text, so numeric and textual
// fields share one layout. The formatted value has to fit 64 characters including the terminator;
// the buffer size is passed in bytes, not characters.
template <typename... Args>
VOID Field(UINTN Column, const CHAR16 *Label, print_check::WideFormat<Args...> Format, Args... Values) {
  CHAR16 Text[64];
  FormatWideToBuffer(Text, sizeof(Text), Format, Values...);
  FieldText(Column, Label, Text);
}

// Index is the bit's position in the register, while the number in parentheses in Label is plain
// text. The two have to be kept in step by hand.
VOID Flag(UINTN Column, const CHAR16 *Label, UINT32 Value, UINT32 Index) {
  Field(Column, Label, u"%d", Bit(Value, Index));
}

// Indexed directly by the 4-bit port type, so the order is fixed and the unassigned codes 2 and 3
// need their placeholders. The field can hold 11 to 15 as well, which is why the lookup is guarded
// by a test against 10.
const CHAR16 *const kPortTypes[] = {u"PCI Express Endpoint",
                                    u"Legacy PCI Express Endpoint",
                                    u"Unknown Type",
                                    u"Unknonw Type",
                                    u"Root Port of PCI Express Root Complex",
                                    u"Upstream Port of PCI Express Switch",
                                    u"Downstream Port of PCI Express Switch",
                                    u"PCI Express to PCI/PCI-X Bridge",
                                    u"PCI/PCI-X to PCI Express Bridge",
                                    u"Root Complex Integrated Endpoint",
                                    u"Root Complex Event Collector"};

// Speed code 1 is the first entry, so users subtract 1 after checking that the code is between 1
// and 3. A longer table needs that upper limit raised in both link decoders.
const CHAR16 *const kLinkSpeeds[] = {u"2.5 GT/s", u"5.0 GT/s", u"8.0 GT/s"};
// Multipliers for a separately printed power limit value; the two are not combined here. A value
// of 250 with scale code 1 stands for 250 x 0.1 = 25 watts. A 2-bit field indexes the table, so
// its four entries cover every code.
const CHAR16 *const kPowerScales[] = {u"1.0x", u"0.1x", u"0.01x", u"0.001x"};
// Shared by the attention and power indicator fields. Both are two bits wide, so no index can run
// past the fourth entry.
const CHAR16 *const kIndicators[] = {u"Reserved", u"On", u"Blink", u"Off"};

// Port types as a set of bits.
constexpr UINT32 Types(UINT32 A, UINT32 B = 31, UINT32 C = 31, UINT32 D = 31, UINT32 E = 31) {
  // Unused parameters default to 31 and all set the same filler bit, which IsOneOf refuses to
  // match. Types(4, 6) gives 0x80000050: bits 4 and 6 plus the filler.
  return (1U << A) | (1U << B) | (1U << C) | (1U << D) | (1U << E);
}
// The limit of 31 keeps the filler bit of Types from counting as a member and also keeps the shift
// within the width of the type.
BOOLEAN IsOneOf(UINT32 PortType, UINT32 Set) { return PortType < 31 && ((Set >> PortType) & 1) != 0; }

// What a decoder needs to know beyond its own register value. It is filled once from the
// capability register and passed by reference to each decoder; those that do not depend on the
// port type leave the parameter unnamed.
struct CONTEXT {
  UINT32 PortType;
};

// Decodes the size code shared by the payload and read request fields: the size is 128 shifted
// left by the code, so 0 is 128 bytes, 2 is 512 and 5 is 4096. The 3-bit field can also hold 6 and
// 7, which have no size and print as unknown.
VOID SizeField(UINTN Column, const CHAR16 *Label, UINT32 Code) {
  if (Code > 5) {
    FieldText(Column, Label, u"Unknown");
  } else {
    Field(Column, Label, u"%d bytes", 128U << Code);
  }
}

VOID DecodePcieCapRegister(UINT32 Value, const CONTEXT &Context) {
  Field(36, u"Capability Version(3:0)", u"0x%04x", Bits(Value, 0, 3));
  FieldText(36, u"Device/PortType(7:4)", Context.PortType <= 10 ? kPortTypes[Context.PortType] : u"Unknown Type");
  // The bit is shown just for root ports (4) and switch downstream ports (6), the same two types
  // for which GroupShown considers the slot registers.
  if (IsOneOf(Context.PortType, Types(4, 6))) Flag(36, u"Slot Implemented(8)", Value, 8);
  Field(36, u"Interrupt Message Number(13:9)", u"0x%05x", Bits(Value, 9, 13));
}

VOID DecodeDeviceCapabilities(UINT32 Value, const CONTEXT &Context) {
  SizeField(44, u"Max_Payload_Size Supported(2:0)", Bits(Value, 0, 2));
  Field(44, u"Phantom Functions Supported(4:3)", u"%d", Bits(Value, 3, 4));
  Field(44, u"Extended Tag Field Supported(5)", u"%d-bit Tag field supported", Bit(Value, 5) != 0 ? 8U : 5U);
  // The acceptable latencies are a property of endpoints, so they are limited to the endpoint
  // types 0, 1 and 9.
  if (IsOneOf(Context.PortType, Types(0, 1, 9))) {
    UINT32 L0s = Bits(Value, 6, 8);
    // The scale changes unit halfway: codes 0 to 3 give 64, 128, 256 and 512 ns, codes 4 to 6 give
    // 1, 2 and 4 us, and 7 means no limit. Subtracting 4 restarts the doubling at 1 us.
    if (L0s < 4) {
      Field(44, u"Endpoint L0s Acceptable Latency(8:6)", u"Maximum of %d ns", 64U << L0s);
    } else if (L0s < 7) {
      Field(44, u"Endpoint L0s Acceptable Latency(8:6)", u"Maximum of %d us", 1U << (L0s - 4));
    } else {
      FieldText(44, u"Endpoint L0s Acceptable Latency(8:6)", u"No limit");
    }
    UINT32 L1 = Bits(Value, 9, 11);
    // Here all codes are in microseconds: 0 is 1 us, 3 is 8 us and 6 is 64 us. Code 7 has no
    // number and means no limit.
    if (L1 < 7) {
      Field(44, u"Endpoint L1 Acceptable Latency(11:9)", u"Maximum of %d us", 1U << L1);
    } else {
      FieldText(44, u"Endpoint L1 Acceptable Latency(11:9)", u"No limit");
    }
  }
  Flag(44, u"Role-based Error Reporting(15)", Value, 15);
  // The captured limit is what a switch's upstream port received from the slot above it, so it is
  // shown for type 5 alone. The value needs the scale on the next line to be read as watts.
  if (Context.PortType == 5) {
    Field(44, u"Captured Slot Power Limit Value(25:18)", u"%d", Bits(Value, 18, 25));
    FieldText(44, u"Captured Slot Power Limit Scale(27:26)", kPowerScales[Bits(Value, 26, 27)]);
  }
  if (IsOneOf(Context.PortType, Types(0, 1, 9))) Flag(44, u"Function Level Reset Capability(28)", Value, 28);
}

VOID DecodeDeviceControl(UINT32 Value, const CONTEXT &Context) {
  Flag(44, u"Correctable Error Reporting Enable(0)", Value, 0);
  Flag(44, u"Non-Fatal Error Reporting Enable(1)", Value, 1);
  Flag(44, u"Fatal Error Reporting Enable(2)", Value, 2);
  Flag(44, u"Unsupported Request Reporting Enable(3)", Value, 3);
  Flag(44, u"Enable Relaxed Ordering(4)", Value, 4);
  SizeField(44, u"Max_Payload_Size(7:5)", Bits(Value, 5, 7));
  Flag(44, u"Extended Tag Field Enable(8)", Value, 8);
  Flag(44, u"Phantom Functions Enable(9)", Value, 9);
  Flag(44, u"Auxiliary (AUX) Power PM Enable(10)", Value, 10);
  Flag(44, u"Enable No Snoop(11)", Value, 11);
  // Uses the same coding as the payload size above, so a field value of 2 prints as 512 bytes.
  SizeField(44, u"Max_Read_Request_Size(14:12)", Bits(Value, 12, 14));
  // Bit 15 is a bridge setting, shown here for PCI Express to PCI/PCI-X bridges (7) alone.
  if (Context.PortType == 7) Flag(42, u"Bridge Configuration Retry Enable(15)", Value, 15);
}

VOID DecodeDeviceStatus(UINT32 Value, const CONTEXT &) {
  Flag(44, u"Correctable Error Detected(0)", Value, 0);
  Flag(44, u"Non-Fatal Error Detected(1)", Value, 1);
  Flag(44, u"Fatal Error Detected(2)", Value, 2);
  Flag(44, u"Unsupported Request Detected(3)", Value, 3);
  Flag(44, u"AUX Power Detected(4)", Value, 4);
  Flag(44, u"Transactions Pending(5)", Value, 5);
}

// The lookup tables for the power management and exit latency fields have exactly as many entries
// as their 2-bit or 3-bit fields have codes, so they are indexed without a range test. The speed
// code is the exception and is tested first.
VOID DecodeLinkCapabilities(UINT32 Value, const CONTEXT &) {
  static const CHAR16 *const kAspm[] = {u"Not Supported", u"L0s Supported", u"L1 Supported", u"L0s and L1 Supported"};
  static const CHAR16 *const kL0sExit[] = {u"Less than 64ns",
                                           u"64ns to less than 128ns",
                                           u"128ns to less than 256ns",
                                           u"256ns to less than 512ns",
                                           u"512ns to less than 1us",
                                           u"1us to less than 2us",
                                           u"2us-4us",
                                           u"More than 4us"};
  static const CHAR16 *const kL1Exit[] = {u"Less than 1us",
                                          u"1us to less than 2us",
                                          u"2us to less than 4us",
                                          u"4us to less than 8us",
                                          u"8us to less than 16us",
                                          u"16us to less than 32us",
                                          u"32us-64us",
                                          u"More than 64us"};
  UINT32 Speed = Bits(Value, 0, 3);
  FieldText(54, u"Maximum Link Speed(3:0)", Speed >= 1 && Speed <= 3 ? kLinkSpeeds[Speed - 1] : u"Unknown");
  // The width field is the lane count itself, not a code: 16 prints as x16. LaneCount reads the
  // same bits to size the secondary PCI Express capability.
  Field(54, u"Maximum Link Width(9:4)", u"x%d", Bits(Value, 4, 9));
  FieldText(54, u"Active State Power Management Support(11:10)", kAspm[Bits(Value, 10, 11)]);
  FieldText(54, u"L0s Exit Latency(14:12)", kL0sExit[Bits(Value, 12, 14)]);
  FieldText(54, u"L1 Exit Latency(17:15)", kL1Exit[Bits(Value, 15, 17)]);
  Flag(54, u"Clock Power Management(18)", Value, 18);
  Flag(54, u"Surprise Down Error Reporting Capable(19)", Value, 19);
  Flag(54, u"Data Link Layer Link Active Reporting Capable(20)", Value, 20);
  Flag(54, u"Link Bandwidth Notification Capability(21)", Value, 21);
  Field(54, u"Port Number(31:24)", u"0x%02x", Bits(Value, 24, 31));
}

VOID DecodeLinkControl(UINT32 Value, const CONTEXT &Context) {
  static const CHAR16 *const kAspm[] = {u"Disabled", u"L0s Entry Enabled", u"L1 Entry Enabled",
                                        u"L0s and L1 Entry Enabled"};
  FieldText(54, u"Active State Power Management Control(1:0)", kAspm[Bits(Value, 0, 1)]);
  // The boundary is left out for switch ports (5 and 6). Elsewhere the single bit selects between
  // 64 and 128 bytes.
  if (!IsOneOf(Context.PortType, Types(5, 6))) {
    Field(54, u"Read Completion Boundary (RCB)(3)", u"%d byte", Bit(Value, 3) != 0 ? 128U : 64U);
  }
  // Link Disable is hidden for the endpoint types, upstream ports and PCI Express to PCI bridges.
  // Of the types whose link group is explained, root ports and downstream ports are among those
  // that do show it.
  if (!IsOneOf(Context.PortType, Types(0, 1, 5, 7, 9))) Flag(54, u"Link Disable(4)", Value, 4);
  Flag(54, u"Common Clock Configuration(6)", Value, 6);
  Flag(54, u"Extended Synch(7)", Value, 7);
  Flag(54, u"Enable Clock Power Management(8)", Value, 8);
  Flag(54, u"Hardware Autonomous Width Disable(9)", Value, 9);
  Flag(54, u"Link Bandwidth Management Interrupt Enable(10)", Value, 10);
  Flag(54, u"Link Autonomous Bandwidth Interrupt Enable(11)", Value, 11);
}

// Width and speed here are what the link is running at now, laid out in the same bit positions as
// the maximum values in Link Capabilities, so the two blocks can be compared line by line.
VOID DecodeLinkStatus(UINT32 Value, const CONTEXT &) {
  UINT32 Speed = Bits(Value, 0, 3);
  FieldText(54, u"Current Link Speed(3:0)", Speed >= 1 && Speed <= 3 ? kLinkSpeeds[Speed - 1] : u"Reserved");
  Field(54, u"Negotiated Link Width(9:4)", u"x%d", Bits(Value, 4, 9));
  Flag(54, u"Link Training(11)", Value, 11);
  Flag(54, u"Slot Clock Configuration(12)", Value, 12);
  Flag(54, u"Data Link Layer Link Active(13)", Value, 13);
  Flag(54, u"Link Bandwidth Management Status(14)", Value, 14);
  Flag(54, u"Link Autonomous Bandwidth Status(15)", Value, 15);
}

VOID DecodeSlotCapabilities(UINT32 Value, const CONTEXT &) {
  Flag(54, u"Attention Button Present(0)", Value, 0);
  Flag(54, u"Power Controller Present(1)", Value, 1);
  Flag(54, u"MRL Sensor Present(2)", Value, 2);
  Flag(54, u"Attention Indicator Present(3)", Value, 3);
  Flag(54, u"Power Indicator Present(4)", Value, 4);
  Flag(54, u"Hot-Plug Surprise(5)", Value, 5);
  Flag(54, u"Hot-Plug Capable(6)", Value, 6);
  // Value and scale are printed as two separate fields. A raw 75 with scale 1.0x is 75 watts, and
  // the same 75 with 0.1x is 7.5 watts.
  Field(54, u"Slot Power Limit Value(14:7)", u"%d", Bits(Value, 7, 14));
  FieldText(54, u"Slot Power Limit Scale(16:15)", kPowerScales[Bits(Value, 15, 16)]);
  Flag(54, u"Electromechanical Interlock Present(17)", Value, 17);
  Flag(54, u"No Command Completed Support(18)", Value, 18);
  Field(54, u"Physical Slot Number(31:19)", u"%d", Bits(Value, 19, 31));
}

VOID DecodeSlotControl(UINT32 Value, const CONTEXT &) {
  Flag(54, u"Attention Button Pressed Enable(0)", Value, 0);
  Flag(54, u"Power Fault Detected Enable(1)", Value, 1);
  Flag(54, u"MRL Sensor Changed Enable(2)", Value, 2);
  Flag(54, u"Presence Detect Changed Enable(3)", Value, 3);
  Flag(54, u"Command Completed Interrupt Enable(4)", Value, 4);
  Flag(54, u"Hot-Plug Interrupt Enable(5)", Value, 5);
  FieldText(54, u"Attention Indicator Control(7:6)", kIndicators[Bits(Value, 6, 7)]);
  FieldText(54, u"Power Indicator Control(9:8)", kIndicators[Bits(Value, 8, 9)]);
  // The sense is inverted compared with the enable bits around it: a set bit means that power is
  // off.
  FieldText(54, u"Power Controller Control(10)", Bit(Value, 10) != 0 ? u"Power Off" : u"Power On");
  Flag(54, u"Electromechanical Interlock Control(11)", Value, 11);
  Flag(54, u"Data Link Layer State Changed Enable(12)", Value, 12);
}

VOID DecodeSlotStatus(UINT32 Value, const CONTEXT &) {
  Flag(41, u"Attention Button Pressed(0)", Value, 0);
  Flag(41, u"Power Fault Detected(1)", Value, 1);
  Flag(41, u"MRL Sensor Changed(2)", Value, 2);
  Flag(41, u"Presence Detect Changed(3)", Value, 3);
  Flag(41, u"Command Completed(4)", Value, 4);
  // The state bits 5, 6 and 7 are spelled out in words because a bare 0 or 1 would not tell which
  // state it means. The event bits around them stay as plain flags.
  FieldText(41, u"MRL Sensor State(5)", Bit(Value, 5) != 0 ? u"MRL  Opened" : u"MRL  Closed");
  FieldText(41, u"Presence Detect State(6)", Bit(Value, 6) != 0 ? u"Card Present in slot" : u"Slot Empty");
  FieldText(41, u"Electromechanical Interlock Status(7)",
            Bit(Value, 7) != 0 ? u"Electromechanical Interlock Engaged" : u"Electromechanical Interlock Disengaged");
  Flag(41, u"Data Link Layer State Changed(8)", Value, 8);
}

VOID DecodeRootControl(UINT32 Value, const CONTEXT &) {
  Flag(48, u"System Error on Correctable Error Enable(0)", Value, 0);
  Flag(48, u"System Error on Non-Fatal Error Enable(1)", Value, 1);
  Flag(48, u"System Error on Fatal Error Enable(2)", Value, 2);
  Flag(48, u"PME Interrupt Enable(3)", Value, 3);
  Flag(48, u"CRS Software Visibility Enable(4)", Value, 4);
}

VOID DecodeRootCapabilities(UINT32 Value, const CONTEXT &) { Flag(48, u"CRS Software Visibility(0)", Value, 0); }

VOID DecodeRootStatus(UINT32 Value, const CONTEXT &) {
  // The ID packs bus, device and function of the requester into 16 bits. It is shown raw: 0x0108
  // is bus 1, device 1, function 0.
  Field(48, u"PME Requester ID(15:0)", u"0x%04x", Bits(Value, 0, 15));
  Flag(48, u"PME Status(16)", Value, 16);
  Flag(48, u"PME Pending(17)", Value, 17);
}

// Ties each register row to the condition under which its fields are explained. GroupEnd marks the
// end of the table and must not be given to a real row, since the loop over the rows stops at it.
enum REGISTER_GROUP : UINT8 { GroupCapability, GroupDevice, GroupLink, GroupSlot, GroupRoot, GroupEnd };

// One row per register. The loop in ExplainPcieCapability reads the register as the row describes,
// prints Label, and calls Explain when the row's group applies to the port.
struct PCIE_REGISTER_DECODE_ENTRY {
  const CHAR16 *Label;  // with the offset inside the capability and the value
  UINT8 Offset;
  // This is the base-2 logarithm of the size in bytes: the reader uses 1 << Width, so 2 gives 4
  // bytes.
  UINT8 Width;  // 0: 8-bit, 1: 16-bit, 2: 32-bit
  // Null for registers that have no fields to break down; the raw line is then all that is
  // printed.
  VOID (*Explain)(UINT32 Value, const CONTEXT &Context);
  REGISTER_GROUP Group;
};

// Rows must stay in ascending offset order, because the loop stops at the first register that does
// not fit and assumes that none of the later ones would. Each label consumes the offset first and
// the value second. The first label has no line end, so the next pointer row completes the same
// output line.
const PCIE_REGISTER_DECODE_ENTRY kPcieRegisters[] = {
    {u"CapID(%2x):          %E%02x%N", 0x00, 0, nullptr, GroupCapability},
    {u"            NextCap Ptr(%2x):    %E%02x%N\r\n", 0x01, 0, nullptr, GroupCapability},
    {u"Cap Register(%2x):             %E%04x%N\r\n", 0x02, 1, DecodePcieCapRegister, GroupCapability},
    {u"Device Capabilities(%2x):      %E%08x%N\r\n", 0x04, 2, DecodeDeviceCapabilities, GroupDevice},
    {u"Device Control(%2x):           %E%04x%N\r\n", 0x08, 1, DecodeDeviceControl, GroupDevice},
    {u"Device Status(%2x):            %E%04x%N\r\n", 0x0A, 1, DecodeDeviceStatus, GroupDevice},
    {u"Link Capabilities(%2x):        %E%08x%N\r\n", 0x0C, 2, DecodeLinkCapabilities, GroupLink},
    {u"Link Control(%2x):             %E%04x%N\r\n", 0x10, 1, DecodeLinkControl, GroupLink},
    {u"Link Status(%2x):              %E%04x%N\r\n", 0x12, 1, DecodeLinkStatus, GroupLink},
    {u"Slot Capabilities(%2x):        %E%08x%N\r\n", 0x14, 2, DecodeSlotCapabilities, GroupSlot},
    {u"Slot Control(%2x):             %E%04x%N\r\n", 0x18, 1, DecodeSlotControl, GroupSlot},
    {u"Slot Status(%2x):              %E%04x%N\r\n", 0x1A, 1, DecodeSlotStatus, GroupSlot},
    {u"Root Control(%2x):             %E%04x%N\r\n", 0x1C, 1, DecodeRootControl, GroupRoot},
    {u"Root Capabilities(%2x):        %E%04x%N\r\n", 0x1E, 1, DecodeRootCapabilities, GroupRoot},
    {u"Root Status(%2x):              %E%08x%N\r\n", 0x20, 2, DecodeRootStatus, GroupRoot},
    {nullptr, 0, 0, nullptr, GroupEnd}};

// Decides whether a register's fields are explained; its raw line is printed either way. The
// capability register is needed in addition to the port type because a port of the right type may
// still have no slot.
BOOLEAN GroupShown(REGISTER_GROUP Group, UINT32 PortType, UINT16 CapabilityRegister) {
  switch (Group) {
    case GroupCapability:
    case GroupDevice:
      return TRUE;
    // Root complex integrated endpoints (9) and event collectors (10) sit inside the root complex
    // and have no link to describe.
    case GroupLink:
      return PortType != 9 && PortType != 10;
    // Two conditions have to hold: a port type that can have a slot, and the Slot Implemented bit.
    // A register of 0x0142 meets both (type 4, bit 8 set); 0x0042 has the type but not the bit, so
    // the slot fields stay hidden.
    case GroupSlot:
      return (PortType == 4 || PortType == 6) && Bit(CapabilityRegister, 8) != 0;
    case GroupRoot:
      return PortType == 4;
    default:
      return FALSE;
  }
}

// ---- Extended capabilities ----

// "    Name" padded to 31 characters; the caller prints the value.
VOID ExtendedName(const CHAR16 *Name) {
  // Holds four blanks of indent plus the name. The copy stops at index 40, so even an overlong
  // name leaves room for the terminator; such a name would merely push its value to the right.
  CHAR16 Line[48];
  UINTN Length = 0;
  for (; Length < 4; Length++) Line[Length] = u' ';
  for (const CHAR16 *Char = Name; *Char != 0 && Length < 40; Char++) Line[Length++] = *Char;
  while (Length < 4 + 31) Line[Length++] = u' ';
  Line[Length] = 0;
  Out(u"%s", static_cast<const CHAR16 *>(Line));
}
VOID Ext8(const CHAR16 *Name, UINT32 Value) {
  ExtendedName(Name);
  Out(u"%02x\r\n", Value);
}
VOID Ext16(const CHAR16 *Name, UINT32 Value) {
  ExtendedName(Name);
  Out(u"%04x\r\n", Value);
}
VOID Ext32(const CHAR16 *Name, UINT32 Value) {
  ExtendedName(Name);
  Out(u"%08x\r\n", Value);
}
VOID Ext64(const CHAR16 *Name, UINT64 Value) {
  ExtendedName(Name);
  Out(u"%16Lx\r\n", Value);
}
VOID Title(const CHAR16 *Text) { Out(u"  %s\r\n", Text); }

// The lanes of the PCI Express capability's maximum link width.
UINT32 LaneCount(const FUNCTION_SPACE *Space, UINT8 PcieOffset) {
  // Offset 0 means that the function has no PCI Express capability to take a width from. Without
  // this test, offset 0x0C of the standard header would be misread as Link Capabilities.
  if (PcieOffset == 0) return 0;
  return Bits(Read32(Space, PcieOffset + 0x0C), 4, 9);
}

UINT32 TphEntries(UINT32 Capability) {
  // Only a table located in the capability itself (location 01b) is part of it; the size field holds
  // the number of entries minus one.
  if (Bits(Capability, 9, 10) != 1) return 0;
  // A size field of 7 means 8 entries. Each entry takes 2 bytes, so the callers double the result
  // to get the table's length.
  return Bits(Capability, 16, 26) + 1;
}

// The count is held in the first control register, at offset 8, and applies to the whole
// capability. The field has three bits, so the result is at most 7.
UINT32 ResizableBarCount(const FUNCTION_SPACE *Space, UINT32 At) { return Bits(Read32(Space, At + 8), 5, 7); }

// The bytes the capability at At with this ID covers (what is dumped and must have been read).
UINT32 CapabilityLength(const FUNCTION_SPACE *Space, UINT32 At, UINT32 Id, UINT8 PcieOffset) {
  // Each length here must cover every offset that the matching explainer reads. An ID explained in
  // ExplainOne but absent here would fall to the default of 4, so its registers would be read
  // without having been checked and the dump would end after the header.
  switch (Id) {
    case 0x01:
      return 0x48;
    case 0x02:
    case 0x08:
      // 0x10 bytes of port registers and 12 for VC0 make 0x1C, and each extended channel adds 12
      // more. With two extended channels the length is 0x1C + 24 = 0x34.
      return 0x1C + 12 * Bits(Read32(Space, At + 4), 0, 2);
    case 0x03:
      return 0x0C;
    case 0x04:
      return 0x10;
    case 0x05:
      // A 16-byte fixed part followed by 16 bytes for each link entry, so three entries give 0x40.
      return 0x10 + 16 * Bits(Read32(Space, At + 4), 8, 15);
    case 0x06:
      return 0x0C;
    case 0x07:
      return 8;
    case 0x0A:
      return 0x14;
    case 0x0B: {
      UINT32 Length = Bits(Read32(Space, At + 4), 20, 31);
      // The device states its own total length. A stated length below 8 is raised to 8, because
      // the vendor header at offset 4 is read in any case and has to lie within what was checked.
      return Length < 8 ? 8 : Length;
    }
    case 0x0D:
      // The egress control vector exists only when bit 5 is set. The 40 bytes are the 8 of header
      // and registers plus the 32 that ExplainAcs prints, so the two numbers depend on each other.
      return Bit(Read16(Space, At + 4), 5) != 0 ? 40 : 8;
    case 0x0E:
      return 8;
    case 0x12:
      return 0x30;
    case 0x15: {
      UINT32 Count = ResizableBarCount(Space, At);
      // Each BAR has a capability and a control register, 8 bytes together, so two BARs give 4 +
      // 16 = 20. A count of 0 is treated as one pair, which keeps the control register holding the
      // count inside the checked range.
      return 4 + 8 * (Count == 0 ? 1 : Count);
    }
    case 0x16:
      // The last substate number plus 1 is the number of array bytes. A highest substate of 3
      // gives 0x10 + 4 = 0x14.
      return 0x10 + Bits(Read32(Space, At + 4), 0, 4) + 1;
    case 0x17:
      // With no table in the capability the length stays at 12 bytes. A size field of 63 means 64
      // entries and gives 12 + 128 = 140.
      return 0x0C + 2 * TphEntries(Read32(Space, At + 4));
    case 0x18:
      return 8;
    case 0x19:
      // Two bytes of equalization control per lane, so a x4 link gives 12 + 8 = 20. The lane count
      // comes from the PCI Express capability, not from this one.
      return 0x0C + 2 * LaneCount(Space, PcieOffset);
    default:
      // An unknown ID is credited with its 4-byte header alone, so the walk can still report it
      // and go on to the next capability.
      return 4;
  }
}

VOID ExplainAer(const FUNCTION_SPACE *Space, UINT32 At) {
  static const CHAR16 *const kFirst[] = {u"UncorrectableErrorStatus",
                                         u"UncorrectableErrorMask",
                                         u"UncorrectableErrorSeverity",
                                         u"CorrectableErrorStatus",
                                         u"CorrectableErrorMask",
                                         u"AdvancedErrorCapAndControl",
                                         u"HeaderLog1",
                                         u"HeaderLog2",
                                         u"HeaderLog3",
                                         u"HeaderLog4",
                                         u"RootErrorCommand",
                                         u"RootErrorStatus"};
  Title(u"Advanced Error Reporting");
  // The names are in register order, so the offset follows from the index: entry 0 is at 4 and
  // entry 11 at 0x30. Inserting or removing a name shifts all those after it.
  for (UINT32 Index = 0; Index < ARRAY_SIZE(kFirst); Index++) Ext32(kFirst[Index], Read32(Space, At + 4 + 4 * Index));
  // The error source identification register: ERR_COR's source in bits 15:0, ERR_FATAL/NONFATAL's in
  // bits 31:16.
  Ext16(u"ErrorSourceIdentification", Read16(Space, At + 0x36));
  Ext16(u"CorrectableErrorSourceIden", Read16(Space, At + 0x34));
  static const CHAR16 *const kPrefix[] = {u"TlpPrefixLog1", u"TlpPrefixLog2", u"TlpPrefixLog3", u"TlpPrefixLog4"};
  for (UINT32 Index = 0; Index < 4; Index++) Ext32(kPrefix[Index], Read32(Space, At + 0x38 + 4 * Index));
}

VOID ExplainVirtualChannel(const FUNCTION_SPACE *Space, UINT32 At) {
  UINT32 Capability1 = Read32(Space, At + 4);
  UINT32 Capability2 = Read32(Space, At + 8);
  Title(u"Virtual (Multi) Channel Capability");
  Ext32(u"ExtendedVcCount", Bits(Capability1, 0, 2));
  Ext32(u"PortCapability1", Capability1 >> 3);
  Ext32(u"PortCapability2", Bits(Capability2, 0, 23));
  Ext32(u"ArbitrationTableOffset", Capability2 >> 24);
  Ext16(u"PortVcControl", Read16(Space, At + 0x0C));
  Ext16(u"PortVcStatus", Read16(Space, At + 0x0E));
  // VC0's resources and one entry per extended VC.
  UINT32 Entries = Bits(Capability1, 0, 2) + 1;
  // Entries are 12 bytes apart starting at 0x10, so the second one is at 0x1C. There is always at
  // least VC0, and the printed numbers start at 1. CapabilityLength derives its size from the same
  // count field.
  for (UINT32 Index = 0; Index < Entries; Index++) {
    UINT32 Entry = At + 0x10 + 12 * Index;
    UINT32 Resource = Read32(Space, Entry);
    Out(u"  Virtual Channel Capability Extended Item[%x]\r\n", Index + 1);
    Ext32(u"ResourceCapability", Bits(Resource, 0, 23));
    Ext32(u"ArbitrationTableOffset", Resource >> 24);
    Ext32(u"ResourceControl", Read32(Space, Entry + 4));
    Ext16(u"ResourceStatus", Read16(Space, Entry + 0x0A));
  }
}

VOID ExplainLinkDeclaration(const FUNCTION_SPACE *Space, UINT32 At) {
  UINT32 Description = Read32(Space, At + 4);
  Title(u"Link Declaration");
  Ext32(u"ElementSelfDescription", Description);
  // Each link entry is 16 bytes: its description, a reserved word and the 64-bit link address.
  UINT32 Count = Bits(Description, 8, 15);
  // Index starts at 1 for the printed number, hence the subtraction in the offset: entry 1 is at
  // 0x10 and entry 2 at 0x20. A count of 0 prints no entries. Just the description word of each
  // entry is shown; the link address appears in the hex dump.
  for (UINT32 Index = 1; Index <= Count; Index++) {
    Out(u"    LinkEntry[%x]                  %08x\r\n", Index, Read32(Space, At + 0x10 + 16 * (Index - 1)));
  }
}

VOID ExplainAcs(const FUNCTION_SPACE *Space, UINT32 At) {
  UINT16 Capability = Read16(Space, At + 4);
  Title(u"ACS");
  Ext16(u"CapabilityRegister", Capability);
  Ext16(u"ControlRegister", Read16(Space, At + 6));
  // Without egress control there is no vector, and CapabilityLength has vouched for 8 bytes only.
  // Reading on would show bytes belonging to something else.
  if (Bit(Capability, 5) == 0) return;
  for (UINT32 Index = 0; Index < 32; Index++) {
    Out(u"    EgressControlVectorByte[%x]    %02x\r\n", Index + 1, static_cast<UINT32>(Read8(Space, At + 8 + Index)));
  }
}

VOID ExplainMulticast(const FUNCTION_SPACE *Space, UINT32 At) {
  Title(u"MultiCast Capability");
  Ext16(u"MultiCastCapability", Read16(Space, At + 4));
  Ext16(u"MulticastControl", Read16(Space, At + 6));
  static const CHAR16 *const kWide[] = {u"McBaseAddress", u"McReceiveAddress", u"McBlockAll", u"McBlockUntranslated",
                                        u"McOverlayBar"};
  // Five 64-bit registers from offset 8 end at 0x30, which is the length CapabilityLength gives
  // for this ID.
  for (UINT32 Index = 0; Index < 5; Index++) Ext64(kWide[Index], Read64(Space, At + 8 + 8 * Index));
}

VOID ExplainResizableBar(const FUNCTION_SPACE *Space, UINT32 At) {
  UINT32 Count = ResizableBarCount(Space, At);
  // The register pairs are 8 bytes apart: the capabilities are at 4, 12, 20 and the controls at 8,
  // 16, 24. With a count of 0 nothing is printed here, and the hex dump that follows still shows
  // the first pair.
  for (UINT32 Index = 0; Index < Count; Index++) {
    Out(u"  Resizeable Bar Capability [%x]\r\n", Index + 1);
    Ext32(u"ResizableBarCapability", Read32(Space, At + 4 + 8 * Index));
    Ext16(u"ResizableBarControl", Read32(Space, At + 8 + 8 * Index));
  }
}

VOID ExplainDpa(const FUNCTION_SPACE *Space, UINT32 At) {
  UINT32 Capability = Read32(Space, At + 4);
  Title(u"DPA");
  Ext16(u"DpaCapability", Capability);
  Ext16(u"DpaLatencyIndicator", Read32(Space, At + 8));
  Ext16(u"DpaStatus", Read16(Space, At + 0x0C));
  Ext16(u"DpaControl", Read16(Space, At + 0x0E));
  // Substate_Max (bits 4:0) is the last substate: the array holds one byte per substate 0 to it.
  UINT32 Last = Bits(Capability, 0, 4);
  // The bound is inclusive because the field names the last substate, not a count. A value of 3
  // prints four bytes, at 0x10 to 0x13, numbered 1 to 4.
  for (UINT32 Index = 0; Index <= Last; Index++) {
    Out(u"    DpaPowerAllocationArray[%x]    %02x\r\n", Index + 1,
        static_cast<UINT32>(Read8(Space, At + 0x10 + Index)));
  }
}

VOID ExplainTph(const FUNCTION_SPACE *Space, UINT32 At) {
  UINT32 Capability = Read32(Space, At + 4);
  Title(u"TPH");
  Ext32(u"TphRequesterCapability", Capability);
  Ext16(u"TphRequesterControl", Read32(Space, At + 8));
  UINT32 Entries = TphEntries(Capability);
  // No table in this capability means that the bytes after offset 0x0C are not part of it, so
  // neither a heading nor a dump is printed.
  if (Entries == 0) return;
  Out(u"    TphTable (optional):\r\n");
  // The dump takes a raw pointer and bypasses the bounded readers. It relies on
  // ExplainExtendedCapabilities having checked the full length, which CapabilityLength computes
  // from the same TphEntries result.
  PrintHexDump(8, At + 0x0C, 2 * Entries, Space->Bytes + At + 0x0C);
}

VOID ExplainSecondaryPcie(const FUNCTION_SPACE *Space, UINT32 At, UINT8 PcieOffset) {
  Title(u"Secondary PCI Express Extended Capability");
  Ext32(u"LinkControl3", Read32(Space, At + 4));
  Ext32(u"LaneErrorStatus", Read32(Space, At + 8));
  Out(u"    EqualizationControl:\r\n");
  // The capability does not state its own lane count, so the width is taken from Link
  // Capabilities. CapabilityLength uses the same function, which keeps this dump within the
  // checked bytes.
  UINT32 Lanes = LaneCount(Space, PcieOffset);
  PrintHexDump(8, At + 0x0C, 2 * Lanes, Space->Bytes + At + 0x0C);
}

// Prints the capability's block; FALSE for an ID without an explanation.
BOOLEAN ExplainOne(const FUNCTION_SPACE *Space, UINT32 At, UINT32 Id, UINT8 PcieOffset) {
  switch (Id) {
    case 0x01:
      ExplainAer(Space, At);
      return TRUE;
    case 0x02:
    case 0x08:
      ExplainVirtualChannel(Space, At);
      return TRUE;
    case 0x03:
      Title(u"Serial Number");
      Ext64(u"SerialNumber", Read64(Space, At + 4));
      return TRUE;
    case 0x04:
      Title(u"Power Budgeting");
      Ext8(u"DataSelect", Read8(Space, At + 4));
      Ext32(u"Data", Read32(Space, At + 8));
      // Only bit 0 of the byte is shown, so the value printed is 00 or 01.
      Ext8(u"PowerBudgetCapability", Bit(Read8(Space, At + 0x0C), 0));
      return TRUE;
    case 0x05:
      ExplainLinkDeclaration(Space, At);
      return TRUE;
    case 0x06:
      Title(u"Link Control");
      Ext32(u"RootComplexLinkCapabilities", Read32(Space, At + 4));
      Ext16(u"RootComplexLinkControl", Read16(Space, At + 8));
      Ext16(u"RootComplexLinkStatus", Read16(Space, At + 0x0A));
      return TRUE;
    case 0x07:
      Title(u"Event Collector Endpoint Association");
      Ext16(u"AssociationBitmap", Read32(Space, At + 4));
      return TRUE;
    case 0x0A:
      Title(u"RCRB");
      Ext16(u"VendorId", Read16(Space, At + 4));
      Ext16(u"DeviceId", Read16(Space, At + 6));
      Ext16(u"RcrbCapabilities", Read32(Space, At + 8));
      Ext16(u"RcrbControl", Read32(Space, At + 0x0C));
      return TRUE;
    case 0x0B:
      Title(u"VendorSpecific");
      Ext16(u"VendorSpecificHeader", Read32(Space, At + 4));
      return TRUE;
    case 0x0D:
      ExplainAcs(Space, At);
      return TRUE;
    case 0x0E:
      Title(u"ARI");
      Ext16(u"AriCapability", Read16(Space, At + 4));
      Ext16(u"AriControl", Read16(Space, At + 6));
      return TRUE;
    case 0x12:
      ExplainMulticast(Space, At);
      return TRUE;
    case 0x15:
      ExplainResizableBar(Space, At);
      return TRUE;
    case 0x16:
      ExplainDpa(Space, At);
      return TRUE;
    case 0x17:
      ExplainTph(Space, At);
      return TRUE;
    case 0x18:
      Title(u"Latency Tolerance Reporting");
      Ext16(u"MaxSnoopLatency", Read16(Space, At + 4));
      Ext16(u"MaxNoSnoopLatency", Read16(Space, At + 6));
      return TRUE;
    case 0x19:
      ExplainSecondaryPcie(Space, At, PcieOffset);
      return TRUE;
    default:
      return FALSE;
  }
}

// The bytes a known capability's dump shows: its length, except a vendor-specific one, whose dump is
// its own length field even when that is shorter than its header.
UINT32 DumpLength(const FUNCTION_SPACE *Space, UINT32 At, UINT32 Id, UINT8 PcieOffset) {
  // A stated length of 4 is checked as 8 bytes but dumped as 4. The dump can therefore be shorter
  // than the checked range but never longer.
  if (Id == 0x0B) return Bits(Read32(Space, At + 4), 20, 31);
  return CapabilityLength(Space, At, Id, PcieOffset);
}

}  // namespace

// Prints the registers that share the same place in all header layouts, from the IDs at 0x00 to
// BIST at 0x0F. The layout-specific part from 0x10 on is not touched, so this works for devices
// and bridges alike.
VOID ExplainHeader(const FUNCTION_SPACE *Space) {
  UINT16 Command = Read16(Space, 0x04);
  UINT16 Status = Read16(Space, 0x06);
  Out(u"\r\n");
  Out(u"Vendor ID(%x): %E%04x%N     Device ID(%x): %E%04x%N\r\n", 0x00U, static_cast<UINT32>(Read16(Space, 0x00)),
      0x02U, static_cast<UINT32>(Read16(Space, 0x02)));
  Out(u"Command(%x): %E%04x%N\r\n", 0x04U, static_cast<UINT32>(Command));
  // The flags are printed in two columns: the left one leaves its line open and the right one ends
  // it. Adding or dropping a single flag would shift the pairing of those that follow.
  Out(u"  (00)I/O space access enabled:       %E%d%N", Bit(Command, 0));
  Out(u"  (01)Memory space access enabled:    %E%d%N\r\n", Bit(Command, 1));
  Out(u"  (02)Behave as bus master:           %E%d%N", Bit(Command, 2));
  Out(u"  (03)Monitor special cycle enabled:  %E%d%N\r\n", Bit(Command, 3));
  Out(u"  (04)Mem Write & Invalidate enabled: %E%d%N", Bit(Command, 4));
  Out(u"  (05)Palette snooping is enabled:    %E%d%N\r\n", Bit(Command, 5));
  Out(u"  (06)Assert PERR# when parity error: %E%d%N", Bit(Command, 6));
  Out(u"  (07)Do address/data stepping:       %E%d%N\r\n", Bit(Command, 7));
  Out(u"  (08)SERR# driver enabled:           %E%d%N", Bit(Command, 8));
  Out(u"  (09)Fast back-to-back transact...:  %E%d%N\r\n\r\n", Bit(Command, 9));
  Out(u"Status(%x): %E%04x%N\r\n", 0x06U, static_cast<UINT32>(Status));
  Out(u"  (04)New Capabilities linked list:   %E%d%N", Bit(Status, 4));
  Out(u"  (05)66MHz Capable:                  %E%d%N\r\n", Bit(Status, 5));
  Out(u"  (07)Fast Back-to-Back Capable:      %E%d%N", Bit(Status, 7));
  Out(u"  (08)Master Data Parity Error:       %E%d%N\r\n", Bit(Status, 8));
  Out(u"  (09)DEVSEL timing:           ");
  // The names are padded on the left to eight characters each, so the right-hand column starts at
  // the same place whichever timing is shown.
  static const CHAR16 *const kDevsel[] = {u"    Fast", u"  Medium", u"    Slow", u"Reserved"};
  Out(u"%E%s%N", kDevsel[Bits(Status, 9, 10)]);
  Out(u"  (11)Signaled Target Abort:          %E%d%N\r\n", Bit(Status, 11));
  Out(u"  (12)Received Target Abort:          %E%d%N", Bit(Status, 12));
  Out(u"  (13)Received Master Abort:          %E%d%N\r\n", Bit(Status, 13));
  Out(u"  (14)Signaled System Error:          %E%d%N", Bit(Status, 14));
  Out(u"  (15)Detected Parity Error:          %E%d%N\r\n", Bit(Status, 15));
  Out(u"\r\n");
  Out(u"Revision ID(%x): %E%02x%N ", 0x08U, static_cast<UINT32>(Read8(Space, 0x08)));
  UINT8 Bist = Read8(Space, 0x0F);
  Out(u"BIST(%02x): ", 0x0FU);
  // Bit 7 says whether the device supports a self test at all. The completion code in bits 3:0 has
  // a meaning only then, so it is left out otherwise.
  if (Bit(Bist, 7) != 0) {
    Out(u"Capable,Return: %E%02x%N\r\n", Bits(Bist, 0, 3));
  } else {
    Out(u" Incapable\r\n");
  }
  Out(u"Cache Line Size(%x): %E%02x%N                 ", 0x0CU, static_cast<UINT32>(Read8(Space, 0x0C)));
  Out(u"Latency Timer(%x): %E%02x%N\r\n", 0x0DU, static_cast<UINT32>(Read8(Space, 0x0D)));
  UINT8 HeaderType = Read8(Space, 0x0E);
  Out(u"Header Type(%02x):    %E%02x%N, ", 0x0EU, static_cast<UINT32>(HeaderType));
  Out(u"%s", Bit(HeaderType, 7) != 0 ? u"Multi-function, " : u"Single function, ");
  static const CHAR16 *const kLayouts[] = {u"PCI device\r\n", u"P2P bridge\r\n", u"CardBus bridge\r\n"};
  // Bit 7 is the multi-function flag and has to be removed before the lookup. A header type of
  // 0x81 is a multi-function device with layout 1, a bridge. Layouts from 3 up have no entry in
  // the table.
  UINT32 Layout = Bits(HeaderType, 0, 6);
  Out(u"%s", Layout < 3 ? kLayouts[Layout] : u"Reserved\r\n");
  Out(u"Class: ");
  // Passes a pointer to the three class code bytes, 0x09 to 0x0B: programming interface, subclass
  // and base class, in that order.
  ShowPciClassName(Space->Bytes + 0x09, TRUE);
  Out(u"\r\n");
}

// Walks the register table from top to bottom. Each register that fits is read and its raw line
// printed, then its fields are explained if the port type calls for it. Reaching the end of the
// header is a normal end and returns Done; only a break by the user returns Stopped.
EXPLAIN ExplainPcieCapability(const FUNCTION_SPACE *Space, UINT8 CapabilityOffset) {
  // Read ahead of the table because the port type and the slot bit in it decide how the rows are
  // explained. The loop later prints the same register as a row of its own.
  UINT16 CapabilityRegister = Read16(Space, CapabilityOffset + 2);
  CONTEXT Context = {Bits(CapabilityRegister, 4, 7)};
  Out(u"\r\nPci Express device capability structure:\r\n");
  for (const PCIE_REGISTER_DECODE_ENTRY *Row = kPcieRegisters; Row->Group != GroupEnd; Row++) {
    // Polled once per register, so a break takes effect between two registers and never in the
    // middle of one block of fields.
    if (IsBreakRequested()) return EXPLAIN::Stopped;
    UINT32 Bytes = 1U << Row->Width;
    UINT32 At = CapabilityOffset + Row->Offset;
    // A capability near the end of the header has no more registers than were read.
    if (!Holds(Space, At, Bytes) || At + Bytes > kConfigSize) break;
    UINT32 Value = ReadField(Space, At, Bytes);
    PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, RuntimeFormat(Row->Label), static_cast<UINT32>(Row->Offset), Value);
    if (Row->Explain != nullptr && GroupShown(Row->Group, Context.PortType, CapabilityRegister)) {
      Row->Explain(Value, Context);
    }
  }
  return EXPLAIN::Done;
}

// Follows the chain of extended capabilities, and for each one checks its length, explains it and
// dumps its bytes. OnlyId limits the output to one ID, and kAllExtendedCapabilities lifts that
// limit. PcieOffset is needed just for the capability whose size depends on the link width.
VOID ExplainExtendedCapabilities(const FUNCTION_SPACE *Space, UINT8 PcieOffset, UINT32 OnlyId) {
  EXTENDED_WALK Walk;
  StartExtendedWalk(&Walk);
  // Walk carries the position from one call to the next, so it must be started once and not be
  // reset inside the loop. An offset of 0 marks the end of the chain.
  for (UINT32 At = NextExtendedCapability(Space, &Walk); At != 0; At = NextExtendedCapability(Space, &Walk)) {
    UINT32 Id = Read16(Space, At);
    // This check has to come before ExplainOne and the dump, which use the bytes without a length
    // test of their own. It also comes before the ID filter, so a capability that runs past what
    // was read ends the walk even when it is not the one asked for.
    if (!Holds(Space, At, CapabilityLength(Space, At, Id, PcieOffset))) return;
    if (OnlyId != kAllExtendedCapabilities && Id != OnlyId) continue;
    if (!ExplainOne(Space, At, Id, PcieOffset)) {
      Out(u"Unknown PCIe extended capability ID (%04xh).  No interpretation available.\r\n", Id);
      // An unknown ID has no known length, so no dump follows, but the walk goes on with the next
      // capability.
      continue;
    }
    PrintHexDump(4, At, DumpLength(Space, At, Id, PcieOffset), Space->Bytes + At);
  }
}

}  // namespace pci
