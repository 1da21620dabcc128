// SMBIOS structure display. Every field is read only when the structure's formatted area holds it, and
// the event log only within its log area.
#include "SmbiosDecode.h"

#include "SmbiosTable.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"

namespace smbios {

namespace {

// Turns one SMBIOS structure into text on the console. ShowStructure is the way in: it wraps the
// caller's bytes, the display level and the table version in a VIEW, prints the common header and
// hands the VIEW to the printer for that structure type. Those printers read through the VIEW's
// bounded readers, turn codes and bit sets into words with the constant tables, and send the text
// through Out. No state is kept between calls. The event log printer alone goes on to read memory
// outside the structure, at an address the structure supplies.
template <typename... Args>
VOID Out(print_check::WideFormat<Args...> Format, Args... Values) {
  PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, Format, Values...);
}

// Expands to two arguments, the table and its row count, so a call cannot pair one table with
// another's length. It needs a real array in scope: given a pointer, ARRAY_SIZE would no longer
// yield the number of rows.
#define ROWS(Name) Name, ARRAY_SIZE(Name)

// Names for the header line of ShowStructure, which has no space after its colon, hence the
// leading space in each text. A type in the gap from 44 to 125, or above 127, finds no row and
// prints as undefined. A new type needs a row here and a case in the switch of ShowStructure.
const VALUE_TEXT kStructureTypes[] = {
    {0, 0, " BIOS Information"},
    {1, 1, " System Information"},
    {2, 2, " Base Board Information"},
    {3, 3, " System Enclosure"},
    {4, 4, " Processor Information"},
    {5, 5, " Memory Controller Information "},
    {6, 6, " Memory Module Information "},
    {7, 7, " Cache Information "},
    {8, 8, " Port Connector Information "},
    {9, 9, " System Slots "},
    {10, 10, " On Board Devices Information  "},
    {11, 11, " OEM Strings"},
    {12, 12, " System Configuration Options "},
    {13, 13, " BIOS Language Information "},
    {14, 14, " Group Associations "},
    {15, 15, " System Event Log "},
    {16, 16, " Physical Memory Array "},
    {17, 17, " Memory Device "},
    {18, 18, " 32-bit Memory Error Information "},
    {19, 19, " Memory Array Mapped Address "},
    {20, 20, " Memory Device Mapped Address  "},
    {21, 21, " Built-in Pointing Device "},
    {22, 22, " Portable Battery "},
    {23, 23, " System Reset "},
    {24, 24, " Hardware Security "},
    {25, 25, " System Power Controls "},
    {26, 26, " Voltage Probe "},
    {27, 27, " Cooling Device "},
    {28, 28, " Temperature Probe "},
    {29, 29, " Electrical Current Probe "},
    {30, 30, " Out-of-Band Remote Access  "},
    {31, 31, " Boot Integrity Services (BIS) Entry Point "},
    {32, 32, " System Boot Information "},
    {33, 33, " 64-bit Memory Error Information "},
    {34, 34, " Management Device "},
    {35, 35, " Management Device Component "},
    {36, 36, " Management Device Threshold Data "},
    {37, 37, " Memory Channel "},
    {38, 38, " IPMI Device Information "},
    {39, 39, " System Power Supply"},
    {40, 40, " Additional Information"},
    {41, 41, " Onboard Devices Extended Information"},
    {42, 42, " Management Controller Host Interface"},
    {43, 43, " TPM Device"},
    {126, 126, " Inactive"},
    {127, 127, " End-of-Table"},
};

// Zero is a named value here, whereas many of the other tables start at 1 and so report a zero
// byte as undefined.
const VALUE_TEXT kWakeUpTypes[] = {
    {0, 0, " Reserved"},   {1, 1, " Other"},      {2, 2, " Unknown"},      {3, 3, " APM Timer"},
    {4, 4, " Modem Ring"}, {5, 5, " LAN Remote"}, {6, 6, " Power Switch"}, {7, 7, " AC Power Restored"},
};

const VALUE_TEXT kBoardTypes[] = {
    {1, 1, " Unknown"},
    {2, 2, " Other"},
    {3, 3, " Server Blade"},
    {4, 4, " Connectivity Switch"},
    {5, 5, " System Management Module"},
    {6, 6, " Processor Module"},
    {7, 7, " I/O Module"},
    {8, 8, " Memory Module"},
    {9, 9, " Daughter board"},
    {10, 10, " Motherboard"},
    {11, 11, " Processor/Memory Module"},
    {12, 12, " Processor/IO Module "},
    {13, 13, " Interconnect Board"},
};

// Keys are seven bits wide: ShowChassis strips bit 7, the lock flag, before the lookup. Without
// that a locked desktop, 0x83, would match no row instead of row 3.
const VALUE_TEXT kChassisTypes[] = {
    {1, 1, "  Other"},
    {2, 2, "  Unknown"},
    {3, 3, "  Desktop"},
    {4, 4, "  Low Profile Desktop"},
    {5, 5, "  Pizza Box"},
    {6, 6, "  Mini Tower"},
    {7, 7, "  Tower"},
    {8, 8, "  Portable"},
    {9, 9, "  LapTop"},
    {10, 10, "  Notebook"},
    {11, 11, "  Hand Held"},
    {12, 12, "  Docking Station"},
    {13, 13, "  All in One"},
    {14, 14, "  Sub Notebook"},
    {15, 15, "  Space-saving"},
    {16, 16, "  Lunch Box"},
    {17, 17, "  Main Server Chassis"},
    {18, 18, "  Expansion Chassis"},
    {19, 19, "  SubChassis"},
    {20, 20, "  Sub Notebook"},
    {21, 21, "  Bus Expansion Chassis"},
    {22, 22, "  Peripheral Chassis"},
    {23, 23, "  RAID Chassis"},
    {24, 24, "  Rack Mount Chassis"},
    {25, 25, "  Sealed-case PC"},
    {26, 26, "  Multi-system Chassis"},
    {27, 27, "  CompactPCI"},
    {28, 28, "  AdvancedTCA"},
    {29, 29, "  Blade"},
    {30, 30, "  Blade Enclosure"},
    {31, 31, "  Tablet"},
    {32, 32, "  Convertible"},
    {33, 33, "  Detachable"},
    {34, 34, "  IoT Gateway"},
    {35, 35, "  Embedded PC"},
    {36, 36, "  Mini PC"},
};

// Shared by the boot-up, power supply and thermal states of a chassis, three separate bytes that
// use the same codes.
const VALUE_TEXT kChassisStates[] = {
    {1, 1, " Other"},   {2, 2, " Unknown"},  {3, 3, " Safe"},
    {4, 4, " Warning"}, {5, 5, " Critical"}, {6, 6, " Non-recoverable"},
};

const VALUE_TEXT kSecurityStates[] = {
    {1, 1, " Other"},
    {2, 2, " Unknown"},
    {3, 3, " None"},
    {4, 4, " External interface locked out"},
    {5, 5, " External interface enabled"},
};

const VALUE_TEXT kProcessorTypes[] = {
    {1, 1, " Other"},          {2, 2, " Unknown"},       {3, 3, " Central Processor"},
    {4, 4, " Math Processor"}, {5, 5, " DSP Processor"}, {6, 6, " Video Processor"},
};

// Processor families: exact keys only, so 16-bit codes never read as ranges.
const VALUE_TEXT kProcessorFamilies[] = {
    {1, 1, "Other\n"},
    {2, 2, "Unknown\n"},
    {3, 3, "8086\n"},
    {4, 4, "80286\n"},
    {5, 5, "Intel386 processor\n"},
    {6, 6, "Intel486 processor\n"},
    {7, 7, "8087\n"},
    {8, 8, "80287\n"},
    {9, 9, "80387\n"},
    {10, 10, "80487\n"},
    {11, 11, "Pentium processor Family\n"},
    {12, 12, "Pentium Pro processor\n"},
    {13, 13, "Pentium II processor\n"},
    {14, 14, "Pentium processor with MMX technology\n"},
    {15, 15, "Celeron processor\n"},
    {16, 16, "Pentium II Xeon processor\n"},
    {17, 17, "Pentium III processor\n"},
    {18, 18, "M1 Family\n"},
    {19, 19, "M2 Family\n"},
    {20, 20, "Intel Celeron M processor\n"},
    {21, 21, "Intel Pentium 4 HT processor\n"},
    {24, 24, "AMD Duron Processor Family\n"},
    {25, 25, "K5 Family\n"},
    {26, 26, "K6 Family\n"},
    {27, 27, "K6-2\n"},
    {28, 28, "K6-3\n"},
    {29, 29, "AMD Althon Processor Family\n"},
    {30, 30, "AMD 29000 Family\n"},
    {31, 31, "K6-2+\n"},
    {32, 32, "Power PC Family\n"},
    {33, 33, "Power PC 601\n"},
    {34, 34, "Power PC 603\n"},
    {35, 35, "Power PC 603+\n"},
    {36, 36, "Power PC 604\n"},
    {37, 37, "Power PC 620\n"},
    {38, 38, "Power PC x704\n"},
    {39, 39, "Power PC 750\n"},
    {40, 40, "Intel(R) Core(TM) Duo processor\n"},
    {41, 41, "Intel(R) Core(TM) Duo mobile processor\n"},
    {42, 42, "Intel(R) Core(TM) Solo mobile processor\n"},
    {43, 43, "Intel(R) Atom(TM) processor\n"},
    {44, 44, "Intel(R) Core(TM) M processor\n"},
    {45, 45, "Intel(R) Core(TM) m3 processor\n"},
    {46, 46, "Intel(R) Core(TM) m5 processor\n"},
    {47, 47, "Intel(R) Core(TM) m7 processor\n"},
    {48, 48, "Alpha Family\n"},
    {49, 49, "Alpha 21064\n"},
    {50, 50, "Alpha 21066\n"},
    {51, 51, "Alpha 21164\n"},
    {52, 52, "Alpha 21164PC\n"},
    {53, 53, "Alpha 21164a\n"},
    {54, 54, "Alpha 21264\n"},
    {55, 55, "Alpha 21364\n"},
    {56, 56, "AMD Turion II Ultra Dual-Core Mobile M Processor Family\n"},
    {57, 57, "AMD Turion II Dual-Core Mobile M Processor Family\n"},
    {58, 58, "AMD Athlon II Dual-Core M Processor Family\n"},
    {59, 59, "AMD Opteron 6100 Series Processor\n"},
    {60, 60, "AMD Opteron 4100 Series Processor\n"},
    {61, 61, "AMD Opteron 6200 Series Processor\n"},
    {62, 62, "AMD Opteron 4200 Series Processor\n"},
    {63, 63, "AMD FX Series Processor\n"},
    {64, 64, "MIPS Family\n"},
    {65, 65, "MIPS R4000\n"},
    {66, 66, "MIPS R4200\n"},
    {67, 67, "MIPS R4400\n"},
    {68, 68, "MIPS R4600\n"},
    {69, 69, "MIPS R10000\n"},
    {70, 70, "AMD C-Series Processor\n"},
    {71, 71, "AMD E-Series Processor\n"},
    {72, 72, "AMD A-Series Processor\n"},
    {73, 73, "AMD G-Series Processor\n"},
    {74, 74, "AMD Z-Series Processor\n"},
    {75, 75, "AMD R-Series Processor\n"},
    {76, 76, "AMD Opteron 4300 Series Processor\n"},
    {77, 77, "AMD Opteron 6300 Series Processor\n"},
    {78, 78, "AMD Opteron 3300 Series Processor\n"},
    {79, 79, "AMD FirePro Series Processor\n"},
    {80, 80, "SPARC Family\n"},
    {81, 81, "SuperSPARC\n"},
    {82, 82, "microSPARC II\n"},
    {83, 83, "microSPARC IIep\n"},
    {84, 84, "UltraSPARC\n"},
    {85, 85, "UltraSPARC II\n"},
    {86, 86, "UltraSPARC IIi\n"},
    {87, 87, "UltraSPARC III\n"},
    {88, 88, "UltraSPARC IIIi\n"},
    {96, 96, "68040 Family\n"},
    {97, 97, "68xxx\n"},
    {98, 98, "68000\n"},
    {99, 99, "68010\n"},
    {100, 100, "68020\n"},
    {101, 101, "68030\n"},
    {102, 102, "AMD Athlon(TM) X4 Quad-Core Processor Family\n"},
    {103, 103, "AMD Opteron(TM) X1000 Series Processor\n"},
    {104, 104, "AMD Opteron(TM) X2000 Series APU\n"},
    {105, 105, "AMD Opteron(TM) A-Series Processor\n"},
    {106, 106, "AMD Opteron(TM) X3000 Series APU\n"},
    {107, 107, "AMD Zen Processor Family\n"},
    {112, 112, "Hobbit Family\n"},
    {120, 120, "Crusoe TM5000 Family\n"},
    {121, 121, "Crusoe TM3000 Family\n"},
    {122, 122, "Efficeon TM8000 Family\n"},
    {128, 128, "Weitek\n"},
    {130, 130, "Itanium processor\n"},
    {131, 131, "AMD Athlon64 Processor Family\n"},
    {132, 132, "AMD Opteron Processor Family\n"},
    {133, 133, "AMD Sempron Processor Family\n"},
    {134, 134, "AMD Turion64 Mobile Technology\n"},
    {135, 135, "Dual-Core AMD Opteron Processor Family\n"},
    {136, 136, "AMD Athlon 64X2 DualCore Processor Family\n"},
    {137, 137, "AMD Turion 64X2 Mobile Technology\n"},
    {138, 138, "Quad-Core AMD Opteron Processor Family\n"},
    {139, 139, "Third Generation AMD Opteron Processor Family\n"},
    {140, 140, "AMD Phenom FX Quad-Core Processor Family\n"},
    {141, 141, "AMD Phenom X4 Quad-Core Processor Family\n"},
    {142, 142, "AMD Phenom X2 Dual-Core Processor Family\n"},
    {143, 143, "AMD Athlon X2 Dual-Core Processor Family\n"},
    {144, 144, "PA-RISC Family\n"},
    {145, 145, "PA-RISC 8500\n"},
    {146, 146, "PA-RISC 8000\n"},
    {147, 147, "PA-RISC 7300LC\n"},
    {148, 148, "PA-RISC 7200\n"},
    {149, 149, "PA-RISC 7100LC\n"},
    {150, 150, "PA-RISC 7100\n"},
    {160, 160, "V30 Family\n"},
    {161, 161, "Quad-Core Intel(R) Xeon(R) processor 3200 Series\n"},
    {162, 162, "Dual-Core Intel(R) Xeon(R) processor 3000 Series\n"},
    {163, 163, "Quad-Core Intel(R) Xeon(R) processor 5300 Series\n"},
    {164, 164, "Dual-Core Intel(R) Xeon(R) processor 5100 Series\n"},
    {165, 165, "Dual-Core Intel(R) Xeon(R) processor 5000 Series\n"},
    {166, 166, "Dual-Core Intel(R) Xeon(R) processor LV\n"},
    {167, 167, "Dual-Core Intel(R) Xeon(R) processor ULV\n"},
    {168, 168, "Dual-Core Intel(R) Xeon(R) processor 7100 Series\n"},
    {169, 169, "Quad-Core Intel(R) Xeon(R) processor 5400 Series\n"},
    {170, 170, "Quad-Core Intel(R) Xeon(R) processor\n"},
    {171, 171, "Dual-Core Intel(R) Xeon(R) processor 5200 Series\n"},
    {172, 172, "Dual-Core Intel(R) Xeon(R) processor 7200 Series\n"},
    {173, 173, "Quad-Core Intel(R) Xeon(R) processor 7300 Series\n"},
    {174, 174, "Quad-Core Intel(R) Xeon(R) processor 7400 Series\n"},
    {175, 175, "Multi-Core Intel(R) Xeon(R) processor 7400 Series\n"},
    {176, 176, "Pentium III Xeon processor\n"},
    {177, 177, "Pentium III Processor with Intel SpeedStep Technology\n"},
    {178, 178, "Pentium 4 processor\n"},
    {179, 179, "Intel Xeon processor\n"},
    {180, 180, "AS400 Family\n"},
    {181, 181, "Intel Xeon processor MP\n"},
    {182, 182, "AMD Althon XP Processor Family\n"},
    {183, 183, "AMD Althon MP Promcessor Family\n"},
    {184, 184, "Intel Itanium 2 processor\n"},
    {185, 185, "Intel Penium M processor\n"},
    {186, 186, "Intel Celeron D processor\n"},
    {187, 187, "Intel Pentium D processor\n"},
    {188, 188, "Intel Pentium Processor Extreme Edition\n"},
    {189, 189, "Intel(R) Core(TM) Solo Processor\n"},
    {191, 191, "Intel(R) Core(TM)2 Duo Processor\n"},
    {192, 192, "Intel(R) Core(TM)2 Solo processor\n"},
    {193, 193, "Intel(R) Core(TM)2 Extreme processor\n"},
    {194, 194, "Intel(R) Core(TM)2 Quad processor\n"},
    {195, 195, "Intel(R) Core(TM)2 Extreme mobile processor\n"},
    {196, 196, "Intel(R) Core(TM)2 Duo mobile processor\n"},
    {197, 197, "Intel(R) Core(TM)2 Solo mobile processor\n"},
    {198, 198, "Intel(R) Core(TM) i7 processor\n"},
    {199, 199, "Dual-Core Intel(R) Celeron(R) processor\n"},
    {200, 200, "IBM 390 Family\n"},
    {201, 201, "G4\n"},
    {202, 202, "G5\n"},
    {203, 203, "G6\n"},
    {204, 204, "zArchitecture\n"},
    {205, 205, "Intel(R) Core(TM) i5 processor\n"},
    {206, 206, "Intel(R) Core(TM) i3 processor\n"},
    {207, 207, "Intel(R) Core(TM) i9 processor\n"},
    {210, 210, "ViaC7M\n"},
    {211, 211, "ViaC7D\n"},
    {212, 212, "ViaC7\n"},
    {213, 213, "Eden\n"},
    {214, 214, "Multi-Core Intel(R) Xeon(R) processor\n"},
    {215, 215, "Dual-Core Intel(R) Xeon(R) processor 3xxx Series\n"},
    {216, 216, "Quad-Core Intel(R) Xeon(R) processor 3xxx Series\n"},
    {218, 218, "Dual-Core Intel(R) Xeon(R) processor 5xxx Series\n"},
    {219, 219, "Quad-Core Intel(R) Xeon(R) processor 5xxx Series\n"},
    {221, 221, "Dual-Core Intel(R) Xeon(R) processor 7xxx Series\n"},
    {222, 222, "Quad-Core Intel(R) Xeon(R) processor 7xxx Series\n"},
    {223, 223, "Multi-Core Intel(R) Xeon(R) processor 7xxx Series\n"},
    {224, 224, "Multi-Core Intel(R) Xeon(R) processor 3400 Series\n"},
    {228, 228, "AMD Opteron 3000 Series Processor\n"},
    {229, 229, "AMD Sempron II Processor Family\n"},
    {230, 230, "Embedded AMD Opteron Quad-Core Processor Family\n"},
    {231, 231, "AMD Phenom Triple-Core Processor Family\n"},
    {232, 232, "AMD Turion Ultra Dual-Core Mobile Processor Family\n"},
    {233, 233, "AMD Turion Dual-Core Mobile Processor Family\n"},
    {234, 234, "AMD Athlon Dual-Core Processor Family\n"},
    {235, 235, "AMD Sempron SI Processor Family\n"},
    {236, 236, "AMD Phenom II Processor Family\n"},
    {237, 237, "AMD Althon II Processor Family\n"},
    {238, 238, "Six-Core AMD Opteron Processor Family\n"},
    {239, 239, "AMD Sempron M Processor Family\n"},
    {250, 250, "i860\n"},
    {251, 251, "i960\n"},
};

// Keys for the 16-bit family word, used when the one-byte family holds 0xFE. As in the table
// above, each text brings its own line end, so ShowProcessor prints it without adding one; a row
// without it would run into the next field.
const VALUE_TEXT kProcessorFamilies2[] = {
    {0x100, 0x100, "ARMv7\n"},   {0x101, 0x101, "ARMv8\n"},   {0x104, 0x104, "SH-3\n"},
    {0x105, 0x105, "SH-4\n"},    {0x118, 0x118, "ARM\n"},     {0x119, 0x119, "StrongARM\n"},
    {0x12C, 0x12C, "6x86\n"},    {0x12D, 0x12D, "MediaGX\n"}, {0x12E, 0x12E, "MII\n"},
    {0x140, 0x140, "WinChip\n"}, {0x15E, 0x15E, "DSP\n"},     {0x1F4, 0x1F4, "Video Processor\n"},
};

// The texts have no leading space because the caption already ends in one, and no line end because
// ShowValue adds it. Tables whose texts do start with spaces just show a wider gap after the
// caption.
const VALUE_TEXT kProcessorUpgrades[] = {
    {1, 1, "Other"},
    {2, 2, "Unknown"},
    {3, 3, "Daughter Board"},
    {4, 4, "ZIF Socket"},
    {5, 5, "Replaceable Piggy Back"},
    {6, 6, "None"},
    {7, 7, "LIF Socket"},
    {8, 8, "Slot 1"},
    {9, 9, "Slot 2"},
    {10, 10, "370-pin socket"},
    {11, 11, "Slot A"},
    {12, 12, "Slot M"},
    {13, 13, "Socket 423"},
    {14, 14, "Socket A (Socket 462)"},
    {15, 15, "Socket 478"},
    {16, 16, "Socket 754"},
    {17, 17, "Socket 940"},
    {18, 18, "Socket 939"},
    {19, 19, "Socket mPGA604"},
    {20, 20, "Socket LGA771"},
    {21, 21, "Socket LGA775"},
    {22, 22, "Socket S1"},
    {23, 23, "Socket AM2"},
    {24, 24, "Socket F (1207)"},
    {25, 25, "Socket LGA1366"},
    {26, 26, "Socket G34"},
    {27, 27, "Socket AM3"},
    {28, 28, "Socket C32"},
    {29, 29, "Socket LGA1156"},
    {30, 30, "Socket LGA1567"},
    {31, 31, "Socket PGA988A"},
    {32, 32, "Socket BGA1288"},
    {33, 33, "Socket rPGA988B"},
    {34, 34, "Socket BGA1023"},
    {35, 35, "Socket BGA1224"},
    {36, 36, "Socket LGA1155"},
    {37, 37, "Socket LGA1356"},
    {38, 38, "Socket LGA2011"},
    {39, 39, "Socket FS1"},
    {40, 40, "Socket FS2"},
    {41, 41, "Socket FM1"},
    {42, 42, "Socket FM2"},
    {43, 43, "Socket LGA2011-3"},
    {44, 44, "Socket LGA1356-3"},
    {45, 45, "Socket LGA1150"},
    {46, 46, "Socket BGA1168"},
    {47, 47, "Socket BGA1234"},
    {48, 48, "Socket BGA1364"},
    {49, 49, "Socket AM4"},
    {50, 50, "Socket LGA1151"},
    {51, 51, "Socket BGA1356"},
    {52, 52, "Socket BGA1440"},
    {53, 53, "Socket BGA1515"},
    {54, 54, "Socket LGA3647-1"},
    {55, 55, "Socket SP3"},
    {56, 56, "Socket SP3r2"},
    {57, 57, "Socket LGA2066"},
    {58, 58, "Socket BGA1392"},
    {59, 59, "Socket BGA1510"},
    {60, 60, "Socket BGA1528"},
};

const VALUE_TEXT kCacheErrorTypes[] = {
    {1, 1, "Other"},  {2, 2, "Unknown"},        {3, 3, "None"},
    {4, 4, "Parity"}, {5, 5, "Single-bit ECC"}, {6, 6, "Multi-bit ECC"},
};
const VALUE_TEXT kCacheTypes[] = {
    {1, 1, "Other"}, {2, 2, "Unknown"}, {3, 3, "Instruction"}, {4, 4, "Data"}, {5, 5, "Unified"},
};
const VALUE_TEXT kCacheAssociativity[] = {
    {1, 1, "Other"},
    {2, 2, "Unknown"},
    {3, 3, "Direct Mapped"},
    {4, 4, "2-way Set-Associative"},
    {5, 5, "4-way Set-Associative"},
    {6, 6, "Fully Associative"},
    {7, 7, "8-way Set-Associative"},
    {8, 8, "16-way Set-Associative"},
    {9, 9, "12-way Set-Associative"},
    {10, 10, "24-way Set-Associative"},
    {11, 11, "32-way Set-Associative"},
    {12, 12, "48-way Set-Associative"},
    {13, 13, "64-way Set-Associative"},
    {14, 14, "20-way Set-Associative"},
};

// The codes are sparse: after 10 they resume at 0xA0. Lookup compares keys and does not index by
// them, so gaps cost nothing and a code inside one, such as 0x50, comes out as undefined.
const VALUE_TEXT kMemoryArrayLocations[] = {
    {1, 1, "  Other"},
    {2, 2, "  Unknown"},
    {3, 3, "  System board or motherboard"},
    {4, 4, "  ISA add-on card"},
    {5, 5, "  EISA add-on card"},
    {6, 6, "  PCI add-on card"},
    {7, 7, "  MCA add-on card"},
    {8, 8, "  PCMCIA add-on card"},
    {9, 9, "  Proprietary add-on card"},
    {10, 10, "  NuBus"},
    {0xA0, 0xA0, "  PC-98/C20 add-on card"},
    {0xA1, 0xA1, "  PC-98/C24 add-on card"},
    {0xA2, 0xA2, "  PC-98/E add-on card"},
    {0xA3, 0xA3, "  PC-98/Local bus add-on card"},
};
const VALUE_TEXT kMemoryArrayUses[] = {
    {1, 1, " Other"},        {2, 2, " Unknown"},          {3, 3, " System memory"}, {4, 4, " Video memory"},
    {5, 5, " Flash memory"}, {6, 6, " Non-volatile RAM"}, {7, 7, " Cache memory"},
};
const VALUE_TEXT kMemoryErrorCorrection[] = {
    {1, 1, "  Other"},          {2, 2, "  Unknown"},       {3, 3, "  None"}, {4, 4, "  Parity"},
    {5, 5, "  Single-bit ECC"}, {6, 6, "  Multi-bit ECC"}, {7, 7, "  CRC"},
};

const VALUE_TEXT kMemoryFormFactors[] = {
    {1, 1, "  Other"},
    {2, 2, "  Unknown"},
    {3, 3, "  SIMM"},
    {4, 4, "  SIP"},
    {5, 5, "  Chip"},
    {6, 6, "  DIP"},
    {7, 7, "  ZIP"},
    {8, 8, "  Proprietary Card"},
    {9, 9, "  DIMM"},
    {10, 10, "  TSOP"},
    {11, 11, "  Row of chips"},
    {12, 12, "  RIMM"},
    {13, 13, "  SODIMM"},
    {14, 14, "  SRIMM"},
    {15, 15, "  FB-DIMM"},
};
const VALUE_TEXT kMemoryDeviceTypes[] = {
    {1, 1, "  Other"},    {2, 2, "  Unknown"},  {3, 3, "  DRAM"},     {4, 4, "  EDRAM"},
    {5, 5, "  VRAM"},     {6, 6, "  SRAM"},     {7, 7, "  RAM"},      {8, 8, "  ROM"},
    {9, 9, "  FLASH"},    {10, 10, "  EEPROM"}, {11, 11, "  FEPROM"}, {12, 12, "  EPROM"},
    {13, 13, "  CDRAM"},  {14, 14, "  3DRAM"},  {15, 15, "  SDRAM"},  {16, 16, "  SGRAM"},
    {17, 17, "  RDRAM"},  {18, 18, "  DDR"},    {19, 19, "  DDR2"},   {20, 20, "  DDR2 FB-DIMM"},
    {24, 24, "  DDR3"},   {25, 25, "  FBD2"},   {26, 26, "  DDR4"},   {27, 27, "  LPDDR"},
    {28, 28, "  LPDDR2"}, {29, 29, "  LPDDR3"}, {30, 30, "  LPDDR4"}, {31, 31, "  Logical non-volatile device"},
};

// The last two rows are ranges, so 130 finds the vendor text and 200 the product text. Codes 9 to
// 127 have no row on purpose of the lookup: ShowBoot supplies its own reserved text for them.
const VALUE_TEXT kBootStatus[] = {
    {0, 0, " No errors detected"},
    {1, 1, " No bootable media"},
    {2, 2, " Normal operating system failed to load"},
    {3, 3, " Firmware-detected hardware failure, including 'unknown' failure types"},
    {4, 4, " Operating system-detected hardware failure"},
    {5, 5, " User-requested boot, usually via a keystroke"},
    {6, 6, " System security violation"},
    {7, 7, " Previously-requested image"},
    {8, 8, " A system watchdog timer expired, causing the system to reboot."},
    {128, 191, " Vendor/OEM-specific implementations"},
    {192, 255, " Product-specific implementations"},
};

// The rows cover every byte value from 0 to 255 without a gap, so looking up a type byte here
// cannot fail. Row 255 is reachable from the descriptor list in ShowEventLog; in the log itself
// that value stops the walk before any lookup.
const VALUE_TEXT kEventLogTypes[] = {
    {0, 0, " Reserved."},
    {1, 1, " Single-bit ECC memory error"},
    {2, 2, " Multi-bit ECC memory error"},
    {3, 3, " Parity memory error"},
    {4, 4, " Bus time-out"},
    {5, 5, " I/O Channel Check"},
    {6, 6, " Software NMI"},
    {7, 7, " POST Memory Resize"},
    {8, 8, " POST Error"},
    {9, 9, " PCI Parity Error"},
    {10, 10, " PCI System Error"},
    {11, 11, " CPU Failure"},
    {12, 12, " EISA FailSafe Timer time-out"},
    {13, 13, " Correctable memory log disabled"},
    {14, 14, " Logging disabled for a specific Event Type"},
    {15, 15, " Reserved"},
    {16, 16, " System Limit Exceeded"},
    {17, 17, " Asynchronous hardware timer expired and issued a system reset"},
    {18, 18, " System configuration information"},
    {19, 19, " Hard-disk information"},
    {20, 20, " System reconfigured"},
    {21, 21, " Uncorrectable CPU-complex error"},
    {22, 22, " Log Area Reset/Cleared"},
    {23, 23, " System boot"},
    {24, 127, " Unused, available for assignment"},
    {128, 254, " Available for system- and OEM-specific assignments"},
    {255, 255, " End of log"},
};

// Covers all byte values too. The same codes steer the switch in ShowRecordData, which decides how
// the bytes after the format byte are read, so a change to one calls for a look at the other.
const VALUE_TEXT kEventLogDataFormats[] = {
    {0, 0, " None "},
    {1, 1, " Handle "},
    {2, 2, " Multiple-Event "},
    {3, 3, " Multiple-Event Handle "},
    {4, 4, " POST Results Bitmap "},
    {5, 5, " System Management Type"},
    {6, 6, " Multiple-Event System Management Type "},
    {7, 127, " Unused "},
    {128, 255, " OEM assigned "},
};

// Consulted by ShowManagementType for values up to 0x30 only. Single codes and ranges are mixed:
// 0x22 falls in the fan row 0x20 to 0x27. Zero has no row and prints as undefined.
const VALUE_TEXT kSystemManagementTypes[] = {
    {1, 1, " +2.5V Out of range, #2 "},
    {2, 2, " +3.3V Out of range "},
    {3, 3, " +5V Out of range "},
    {4, 4, " -5V Out of range "},
    {5, 5, " +12V Out of range "},
    {6, 6, " -12V Out of range "},
    {7, 0x0F, " Reserved for future out-of-range voltage levels "},
    {0x10, 0x10, " System board temperature out of range "},
    {0x11, 0x11, " Processor #1 temperature out of range "},
    {0x12, 0x12, " Processor #2 temperature out of range "},
    {0x13, 0x13, " Processor #3 temperature out of range "},
    {0x14, 0x14, " Processor #4 temperature out of range "},
    {0x15, 0x1F, " Reserved for future out-of-range temperatures"},
    {0x20, 0x27, " Fan n (n = 0 to 7) Out of range "},
    {0x28, 0x2F, " Reserved for future assignment via this specification "},
    {0x30, 0x30, " Chassis secure switch activated "},
};

// One named bit of a flag field. Unlike VALUE_TEXT, where one row is picked, several of these rows
// can apply to a single value, and ShowBitList prints each that is set.
struct BIT_TEXT {
  // Bit number counted from the least significant bit. It must stay below 32, because ShowBitList
  // shifts a 32-bit one by it.
  UINT8 Bit;
  const CHAR8 *Text;
};

// All 32 bits have a row, including those called reserved, so ShowBitList names each set bit of
// this field and has nothing left over for its reserved-bits line.
const BIT_TEXT kBiosCharacteristics[] = {
    {0, " Reserved"},
    {1, " Reserved"},
    {2, " Unknown"},
    {3, " BIOS Characteristics Not Supported"},
    {4, " ISA is supported"},
    {5, " MCA is supported"},
    {6, " EISA is supported"},
    {7, " PCI is supported"},
    {8, " PC Card (PCMCIA) is supported"},
    {9, " Plug and Play is supported"},
    {10, " APM is supported"},
    {11, " BIOS is Upgradeable (Flash)"},
    {12, " BIOS shadowing is allowed"},
    {13, " VL-VESA is supported"},
    {14, " ESCD support is available"},
    {15, " Boot from CD is supported"},
    {16, " Selectable Boot is supported"},
    {17, " BIOS ROM is socketed"},
    {18, " Boot From PC Card (PCMCIA) is supported"},
    {19, " EDD (Enhanced Disk Driver) Specification is supported"},
    {20, " Int 13h - Japanese Floppy for NEC 9800 1.2mb (3.5, 1k Bytes/Sector, 360 RPM) is supported"},
    {21, " Int 13h - Japanese Floppy for Toshiba 1.2mb (3.5, 360 RPM) is supported"},
    {22, " Int 13h - 5.25 / 360 KB Floppy Services are supported"},
    {23, " Int 13h - 5.25 /1.2MB Floppy Services are supported"},
    {24, " Int 13h - 3.5 / 720 KB Floppy Services are supported"},
    {25, " Int 13h - 3.5 / 2.88 MB Floppy Services are supported"},
    {26, " Int 5h, Print Screen Service is supported"},
    {27, " Int 9h, 8042 Keyboard services are supported"},
    {28, " Int 14h, Serial Services are supported"},
    {29, " Int 17h, Printer Services are supported"},
    {30, " Int 10h, CGA/Mono Video Services are supported"},
    {31, " NEC PC-98"},
};
const BIT_TEXT kBiosExtension1[] = {
    {0, " ACPI supported"},         {1, " USB Legacy is supported"},  {2, " AGP is supported"},
    {3, " I2O boot is supported"},  {4, " LS-120 boot is supported"}, {5, " ATAPI ZIP Drive boot is supported"},
    {6, " 1394 boot is supported"}, {7, " Smart battery supported"},
};
// Bits 5 to 7 have no row. If firmware sets one, ShowBitList reports it in hexadecimal as a
// reserved bit; a value of 0x28 prints the UEFI text for bit 3 and then reserved bits 0x20.
const BIT_TEXT kBiosExtension2[] = {
    {0, " BIOS Boot Specification supported"},
    {1, " Function key-initiated Network Service boot supported"},
    {2, " Enable Targeted Content Distribution"},
    {3, " UEFI Specification is supported"},
    {4, " The SMBIOS table describes a virtual machine"},
};
const BIT_TEXT kBoardFeatures[] = {
    {0, " Hosting board"}, {1, " Requires at least one daughter board or auxiliary card"},
    {2, " Removable"},     {3, " Replaceable"},
    {4, " Hot swappable"},
};
// Starts at bit 1. Bit 0 is left out, so a set bit 0 is reported as reserved and not given a name.
// The field is 16 bits wide and bits 10 to 15 are treated the same way.
const BIT_TEXT kProcessorCharacteristics[] = {
    {1, " Unknown"},
    {2, " 64-bit Capable"},
    {3, " Multi-Core"},
    {4, " Hardware Thread"},
    {5, " Execute Protection"},
    {6, " Enhanced Virtualization"},
    {7, " Power/Performance Control"},
    {8, " 128-bit Capable"},
    {9, " Arm64 SoC ID"},
};
const BIT_TEXT kSramTypes[] = {
    {0, " Other"},          {1, " Unknown"},     {2, " Non-Burst"},    {3, " Burst"},
    {4, " Pipeline Burst"}, {5, " Synchronous"}, {6, " Asynchronous"},
};
// Bit 0 is left out here as well and shows up as a reserved bit when set. Memory modules commonly
// set more than one of these bits, which is why this is a bit list and not a value table.
const BIT_TEXT kMemoryTypeDetails[] = {
    {1, " Other"},
    {2, " Unknown"},
    {3, " Fast-paged"},
    {4, " Static column"},
    {5, " Pseudo-static"},
    {6, " RAMBUS"},
    {7, " Synchronous"},
    {8, " CMOS"},
    {9, " EDO"},
    {10, " Window DRAM"},
    {11, " Cache DRAM"},
    {12, " Non-volatile"},
    {13, " Registered (Buffered)"},
    {14, " Unbuffered (Unregistered)"},
    {15, " LRDIMM"},
};
const VALUE_TEXT kMemoryTechnologies[] = {
    {1, 1, " Other"},
    {2, 2, " Unknown"},
    {3, 3, " DRAM"},
    {4, 4, " NVDIMM-N"},
    {5, 5, " NVDIMM-F"},
    {6, 6, " NVDIMM-P"},
    {7, 7, " Intel persistent memory"},
};
const BIT_TEXT kMemoryModeCapabilities[] = {
    {1, " Other"},
    {2, " Unknown"},
    {3, " Volatile memory"},
    {4, " Byte-accessible persistent memory"},
    {5, " Block-accessible persistent memory"},
};
// The reserved and OEM bits have rows of their own, so a set bit 20 prints its reserved text in
// the list and is not counted among the unnamed bits at the end.
const BIT_TEXT kPostBitmap1[] = {
    {0, " Channel 2 Timer error "},
    {1, " Master PIC (8259 #1) error "},
    {2, " Slave PIC (8259 #2) error "},
    {3, " CMOS Battery Failure "},
    {4, " CMOS System Options Not Set "},
    {5, " CMOS Checksum Error "},
    {6, " CMOS Configuration Error "},
    {7, " Mouse and Keyboard Swapped "},
    {8, " Keyboard Locked "},
    {9, " Keyboard Not Functional "},
    {10, " Keyboard Controller Not Functional "},
    {11, " CMOS Memory Size Different "},
    {12, " Memory Decreased in Size "},
    {13, " Cache Memory Error "},
    {14, " Floppy Drive 0 Error "},
    {15, " Floppy Drive 1 Error "},
    {16, " Floppy Controller Failure "},
    {17, " Number of ATA Drives Reduced Error "},
    {18, " CMOS Time Not Set "},
    {19, " DDC Monitor Configuration Change "},
    {20, " Reserved, set to 0 "},
    {21, " Reserved, set to 0 "},
    {22, " Reserved, set to 0 "},
    {23, " Reserved, set to 0 "},
    {24, " Second DWORD has valid data "},
    {25, " Reserved, set to 0 "},
    {26, " Reserved, set to 0 "},
    {27, " Reserved, set to 0 "},
    {28, " Normally 0; available for OEM assignment "},
    {29, " Normally 0; available for OEM assignment "},
    {30, " Normally 0; available for OEM assignment "},
    {31, " Normally 0; available for OEM assignment "},
};
// Bit numbers restart at 0 for the second DWORD: ShowRecordData reads the bitmap as two separate
// 32-bit values and passes each to ShowBitList with its own table.
const BIT_TEXT kPostBitmap2[] = {
    {0, " Normally 0; available for OEM assignment "},
    {1, " Normally 0; available for OEM assignment "},
    {2, " Normally 0; available for OEM assignment "},
    {3, " Normally 0; available for OEM assignment "},
    {4, " Normally 0; available for OEM assignment "},
    {5, " Normally 0; available for OEM assignment "},
    {6, " Normally 0; available for OEM assignment "},
    {7, " PCI Memory Conflict "},
    {8, " PCI I/O Conflict "},
    {9, " PCI IRQ Conflict "},
    {10, " PNP Memory Conflict "},
    {11, " PNP 32 bit Memory Conflict "},
    {12, " PNP I/O Conflict "},
    {13, " PNP IRQ Conflict "},
    {14, " PNP DMA Conflict "},
    {15, " Bad PNP Serial ID Checksum "},
    {16, " Bad PNP Resource Data Checksum "},
    {17, " Static Resource Conflict "},
    {18, " NVRAM Checksum Error, NVRAM Cleared "},
    {19, " System Board Device Resource Conflict "},
    {20, " Primary Output Device Not Found "},
    {21, " Primary Input Device Not Found "},
    {22, " Primary Boot Device Not Found "},
    {23, " NVRAM Cleared By Jumper "},
    {24, " NVRAM Data Invalid, NVRAM Cleared "},
    {25, " FDC Resource Conflict "},
    {26, " Primary ATA Controller Resource Conflict "},
    {27, " Secondary ATA Controller Resource Conflict "},
    {28, " Parallel Port Resource Conflict "},
    {29, " Serial Port 1 Resource Conflict "},
    {30, " Serial Port 2 Resource Conflict "},
    {31, " Audio Resource Conflict "},
};

// Serves both the internal and the external connector byte of a port. Zero is a real value meaning
// no connector, so it has a row and does not print as undefined.
const VALUE_TEXT kConnectorTypes[] = {
    {0, 0, "None"},
    {1, 1, "Centronics"},
    {2, 2, "Mini Centronics"},
    {3, 3, "Proprietary"},
    {4, 4, "DB-25 pin male"},
    {5, 5, "DB-25 pin female"},
    {6, 6, "DB-15 pin male"},
    {7, 7, "DB-15 pin female"},
    {8, 8, "DB-9 pin male"},
    {9, 9, "DB-9 pin female"},
    {10, 10, "RJ-11"},
    {11, 11, "RJ-45"},
    {12, 12, "50 Pin MiniSCSI"},
    {13, 13, "Mini-DIN"},
    {14, 14, "Micro-DIN"},
    {15, 15, "PS/2"},
    {16, 16, "Infrared"},
    {17, 17, "HP-HIL"},
    {18, 18, "Access Bus (USB)"},
    {19, 19, "SSA SCSI"},
    {20, 20, "Circular DIN-8 male"},
    {21, 21, "Circular DIN-8 female"},
    {22, 22, "On Board IDE"},
    {23, 23, "On Board Floppy"},
    {24, 24, "9 Pin Dual Inline (pin 10 cut)"},
    {25, 25, "25 Pin Dual Inline (pin 26 cut)"},
    {26, 26, "50 Pin Dual Inline"},
    {27, 27, "68 Pin Dual Inline"},
    {28, 28, "On Board Sound Input from CD-ROM"},
    {29, 29, "Mini-Centronics Type-14"},
    {30, 30, "Mini-Centronics Type-26"},
    {31, 31, "Mini-jack (headphones)"},
    {32, 32, "BNC"},
    {33, 33, "1394"},
    {34, 34, "SAS/SATA Plug Receptacle"},
    {35, 35, "USB Type-C Receptacle"},
    {0xA0, 0xA0, "PC-98"},
    {0xA1, 0xA1, "PC-98Hireso"},
    {0xA2, 0xA2, "PC-H98"},
    {0xA3, 0xA3, "PC-98Note"},
    {0xA4, 0xA4, "PC-98Full"},
    {0xFF, 0xFF, "Other"},
};
const VALUE_TEXT kPortTypes[] = {
    {0, 0, "None"},
    {1, 1, "Parallel Port XT/AT Compatible"},
    {2, 2, "Parallel Port PS/2"},
    {3, 3, "Parallel Port ECP"},
    {4, 4, "Parallel Port EPP"},
    {5, 5, "Parallel Port ECP/EPP"},
    {6, 6, "Serial Port XT/AT Compatible"},
    {7, 7, "Serial Port 16450 Compatible"},
    {8, 8, "Serial Port 16550 Compatible"},
    {9, 9, "Serial Port 16550A Compatible"},
    {10, 10, "SCSI Port"},
    {11, 11, "MIDI Port"},
    {12, 12, "Joy Stick Port"},
    {13, 13, "Keyboard Port"},
    {14, 14, "Mouse Port"},
    {15, 15, "SSA SCSI"},
    {16, 16, "USB"},
    {17, 17, "FireWire (IEEE P1394)"},
    {18, 18, "PCMCIA Type I"},
    {19, 19, "PCMCIA Type II"},
    {20, 20, "PCMCIA Type III"},
    {21, 21, "Cardbus"},
    {22, 22, "Access Bus Port"},
    {23, 23, "SCSI II"},
    {24, 24, "SCSI Wide"},
    {25, 25, "PC-98"},
    {26, 26, "PC-98-Hireso"},
    {27, 27, "PC-H98"},
    {28, 28, "Video Port"},
    {29, 29, "Audio Port"},
    {30, 30, "Modem Port"},
    {31, 31, "Network Port"},
    {32, 32, "SATA"},
    {33, 33, "SAS"},
    {34, 34, "MFDP (Multi-Function Display Port)"},
    {35, 35, "Thunderbolt"},
    {0xA0, 0xA0, "8251 Compatible"},
    {0xA1, 0xA1, "8251 FIFO Compatible"},
    {0xFF, 0xFF, "Other"},
};
// ShowSlotId branches on these same codes as plain numbers, for example 4, 5 and 7, and on the run
// 0xA5 to 0xB6. When a row is added, decide there as well how the slot ID of the new type should
// be read.
const VALUE_TEXT kSlotTypes[] = {
    {1, 1, "Other"},
    {2, 2, "Unknown"},
    {3, 3, "ISA"},
    {4, 4, "MCA"},
    {5, 5, "EISA"},
    {6, 6, "PCI"},
    {7, 7, "PC Card (PCMCIA)"},
    {8, 8, "VL-VESA"},
    {9, 9, "Proprietary"},
    {10, 10, "Processor Card Slot"},
    {11, 11, "Proprietary Memory Card Slot"},
    {12, 12, "I/O Riser Card Slot"},
    {13, 13, "NuBus"},
    {14, 14, "PCI - 66MHz Capable"},
    {15, 15, "AGP"},
    {16, 16, "AGP 2X"},
    {17, 17, "AGP 4X"},
    {18, 18, "PCI-X"},
    {19, 19, "AGP 8X"},
    {20, 20, "M.2 Socket 1-DP (Mechanical Key A)"},
    {21, 21, "M.2 Socket 1-SD (Mechanical Key E)"},
    {22, 22, "M.2 Socket 2 (Mechanical Key B)"},
    {23, 23, "M.2 Socket 3 (Mechanical Key M)"},
    {24, 24, "MXM Type I"},
    {25, 25, "MXM Type II"},
    {26, 26, "MXM Type III (standard connector)"},
    {27, 27, "MXM Type III (HE connector)"},
    {28, 28, "MXM Type IV"},
    {29, 29, "MXM 3.0 Type A"},
    {30, 30, "MXM 3.0 Type B"},
    {31, 31, "PCI Express Gen 2 SFF-8639"},
    {32, 32, "PCI Express Gen 3 SFF-8639"},
    {33, 33, "PCI Express Mini 52-pin (CEM spec. 2.0) with bottom-side keep-outs"},
    {34, 34, "PCI Express Mini 52-pin (CEM spec. 2.0) without bottom-side keep-outs"},
    {35, 35, "PCI Express Mini 76-pin (CEM spec. 2.0)"},
    {0xA0, 0xA0, "PC-98/C20"},
    {0xA1, 0xA1, "PC-98/C24"},
    {0xA2, 0xA2, "PC-98/E"},
    {0xA3, 0xA3, "PC-98/Local Bus"},
    {0xA4, 0xA4, "PC-98/Card"},
    {0xA5, 0xA5, "PCI Express"},
    {0xA6, 0xA6, "PCI Express x1"},
    {0xA7, 0xA7, "PCI Express x2"},
    {0xA8, 0xA8, "PCI Express x4"},
    {0xA9, 0xA9, "PCI Express x8"},
    {0xAA, 0xAA, "PCI Express x16"},
    {0xAB, 0xAB, "PCI Express Gen 2"},
    {0xAC, 0xAC, "PCI Express Gen 2 x1"},
    {0xAD, 0xAD, "PCI Express Gen 2 x2"},
    {0xAE, 0xAE, "PCI Express Gen 2 x4"},
    {0xAF, 0xAF, "PCI Express Gen 2 x8"},
    {0xB0, 0xB0, "PCI Express Gen 2 x16"},
    {0xB1, 0xB1, "PCI Express Gen 3"},
    {0xB2, 0xB2, "PCI Express Gen 3 x1"},
    {0xB3, 0xB3, "PCI Express Gen 3 x2"},
    {0xB4, 0xB4, "PCI Express Gen 3 x4"},
    {0xB5, 0xB5, "PCI Express Gen 3 x8"},
    {0xB6, 0xB6, "PCI Express Gen 3 x16"},
};
const VALUE_TEXT kSlotWidths[] = {
    {1, 1, " Other"},        {2, 2, " Unknown"},      {3, 3, " 8 bit"},      {4, 4, " 16 bit"},
    {5, 5, " 32 bit"},       {6, 6, " 64 bit"},       {7, 7, " 128 bit"},    {8, 8, " 1x or x1"},
    {9, 9, " 2x or x2"},     {10, 10, " 4x or x4"},   {11, 11, " 8x or x8"}, {12, 12, " 12x or x12"},
    {13, 13, " 16x or x16"}, {14, 14, " 32x or x32"},
};
const VALUE_TEXT kSlotUsages[] = {
    {1, 1, " Other"}, {2, 2, " Unknown"}, {3, 3, " Available"}, {4, 4, " In use"}, {5, 5, " Unavailable"},
};
const VALUE_TEXT kSlotLengths[] = {
    {1, 1, " Other"},
    {2, 2, " Unknown"},
    {3, 3, " Short length"},
    {4, 4, " Long Length"},
};
const BIT_TEXT kSlotCharacteristics1[] = {
    {0, " Characteristics Unknown"},
    {1, " Provides 5.0 Volts"},
    {2, " Provides 3.3 Volts"},
    {3, " Slot's opening is shared with another slot"},
    {4, " PC Card slot supports PC Card-16"},
    {5, " PC Card slot supports CardBus"},
    {6, " PC Card slot supports Zoom Video"},
    {7, " PC Card slot supports Modem Ring Resume"},
};
const BIT_TEXT kSlotCharacteristics2[] = {
    {0, " PCI slot supports Power Management Event (PME#) signal"},
    {1, " Slot supports hot-plug devices"},
    {2, " PCI slot supports SMBus signal"},
    {3, " PCIe slot supports bifurcation"},
};
// Used for two structure types, 10 and 41. Both keep an enabled flag in bit 7 of the type byte and
// mask it off before looking here, so keys above 0x7F could not match.
const VALUE_TEXT kOnboardDeviceTypes[] = {
    {1, 1, "  Other"},           {2, 2, "  Unknown"},          {3, 3, "  Video"}, {4, 4, "  SCSI Controller"},
    {5, 5, "  Ethernet"},        {6, 6, "  Token Ring"},       {7, 7, "  Sound"}, {8, 8, "  PATA Controller"},
    {9, 9, "  SATA Controller"}, {10, 10, "  SAS Controller"},
};
const VALUE_TEXT kMemoryErrorTypes[] = {
    {1, 1, "  Other"},
    {2, 2, "  Unknown"},
    {3, 3, "  OK"},
    {4, 4, "  Bad read"},
    {5, 5, "  Parity error"},
    {6, 6, "  Single-bit error"},
    {7, 7, "  Double-bit error"},
    {8, 8, "  Multi-bit error"},
    {9, 9, "  Nibble error"},
    {10, 10, "  Checksum error"},
    {11, 11, "  CRC error"},
    {12, 12, "  Corrected single-bit error"},
    {13, 13, "  Corrected error"},
    {14, 14, "  Uncorrectable error"},
};
const VALUE_TEXT kMemoryErrorGranularities[] = {
    {1, 1, "  Other"},
    {2, 2, "  Unknown"},
    {3, 3, "  Device level"},
    {4, 4, "  Memory partition level"},
};
const VALUE_TEXT kMemoryErrorOperations[] = {
    {1, 1, "  Other"}, {2, 2, "  Unknown"}, {3, 3, "  Read"}, {4, 4, "  Write"}, {5, 5, "  Partial write"},
};
const VALUE_TEXT kPointingTypes[] = {
    {1, 1, "  Other"},      {2, 2, "  Unknown"},      {3, 3, "  Mouse"},
    {4, 4, "  Track Ball"}, {5, 5, "  Track Point"},  {6, 6, "  Glide Point"},
    {7, 7, "  Touch Pad"},  {8, 8, "  Touch Screen"}, {9, 9, "  Optical Sensor"},
};
const VALUE_TEXT kPointingInterfaces[] = {
    {1, 1, " Other"},
    {2, 2, " Unknown"},
    {3, 3, " Serial"},
    {4, 4, " PS/2"},
    {5, 5, " Infrared"},
    {6, 6, " HP-HIL"},
    {7, 7, " Bus mouse"},
    {8, 8, " ADB (Apple Desktop Bus)"},
    {0xA0, 0xA0, " Bus mouse DB-9"},
    {0xA1, 0xA1, " Bus mouse micro-DIN"},
    {0xA2, 0xA2, " USB"},
};
const VALUE_TEXT kBatteryChemistries[] = {
    {1, 1, " Other "},
    {2, 2, " Unknown "},
    {3, 3, " Lead Acid "},
    {4, 4, " Nickel Cadmium "},
    {5, 5, " Nickel metal hydride "},
    {6, 6, " Lithium-ion "},
    {7, 7, " Zinc air "},
    {8, 8, " Lithium Polymer "},
};
// Keys come from the top three bits of a byte, so only 0 to 7 can arrive; 0 and 7 have no row.
// Probes and cooling devices share this table.
const VALUE_TEXT kProbeStatus[] = {
    {1, 1, " Other "},        {2, 2, " Unknown "},  {3, 3, " OK "},
    {4, 4, " Non-critical "}, {5, 5, " Critical "}, {6, 6, " Non-recoverable "},
};
// Keys come from the low five bits of the byte that also holds the probe status, so a row above 31
// could not be reached.
const VALUE_TEXT kProbeLocations[] = {
    {1, 1, " Other "},
    {2, 2, " Unknown "},
    {3, 3, " Processor "},
    {4, 4, " Disk "},
    {5, 5, " Peripheral Bay "},
    {6, 6, " System Management Module "},
    {7, 7, " Motherboard "},
    {8, 8, " Memory Module "},
    {9, 9, " Processor Module "},
    {10, 10, " Power Unit "},
    {11, 11, " Add-in Card "},
    {12, 12, " Front Panel Board "},
    {13, 13, " Back Panel Board "},
    {14, 14, " Power System Board "},
    {15, 15, " Drive Back Plane "},
};
// The key is a five-bit field as for probe locations. Rows 16 and 17 still fit below the limit of
// 31, and 10 to 15 print as undefined.
const VALUE_TEXT kCoolingTypes[] = {
    {1, 1, " Other "},
    {2, 2, " Unknown "},
    {3, 3, " Fan "},
    {4, 4, " Centrifugal Blower "},
    {5, 5, " Chip Fan "},
    {6, 6, " Cabinet Fan "},
    {7, 7, " Power Supply Fan "},
    {8, 8, " Heat Pipe "},
    {9, 9, " Integrated Refrigeration "},
    {16, 16, " Active Cooling "},
    {17, 17, " Passive Cooling "},
};
const VALUE_TEXT kManagementDeviceTypes[] = {
    {1, 1, " Other "},
    {2, 2, " Unknown "},
    {3, 3, " National Semiconductor LM75 "},
    {4, 4, " National Semiconductor LM78 "},
    {5, 5, " National Semiconductor LM79 "},
    {6, 6, " National Semiconductor LM80 "},
    {7, 7, " National Semiconductor LM81 "},
    {8, 8, " Analog Devices ADM9240 "},
    {9, 9, " Dallas Semiconductor DS1780 "},
    {10, 10, " Maxim 1617 "},
    {11, 11, " Genesys GL518SM "},
    {12, 12, " Winbond W83781D "},
    {13, 13, " Holtek HT82H791 "},
};
const VALUE_TEXT kManagementAddressTypes[] = {
    {1, 1, " Other "}, {2, 2, " Unknown "}, {3, 3, " I/O Port "}, {4, 4, " Memory "}, {5, 5, " SM Bus "},
};
const VALUE_TEXT kMemoryChannelTypes[] = {
    {1, 1, " Other "},
    {2, 2, " Unknown "},
    {3, 3, " RamBus "},
    {4, 4, " SyncLink "},
};
// The last row takes in everything from 5 up, so each byte value has a text and the undefined
// branch of ShowValue is not reached for this table.
const VALUE_TEXT kIpmiInterfaces[] = {
    {0, 0, " Unknown "},
    {1, 1, " KCS: Keyboard Controller Style "},
    {2, 2, " SMIC: Server Management Interface Chip "},
    {3, 3, " BT: Block Transfer "},
    {4, 4, " SSIF: SMBus System Interface "},
    {5, 255, " Reserved for future assignment by this specification "},
};
// Mixes a range with two single codes. Values 0x41 to 0xEF and 0xF1 to 0xFF lie between or beyond
// them and print as undefined.
const VALUE_TEXT kHostInterfaces[] = {
    {0, 0x3F, " Reserved "},
    {0x40, 0x40, " Network Host Interface "},
    {0xF0, 0xF0, " OEM-defined "},
};
const BIT_TEXT kTpmCharacteristics[] = {
    {2, " TPM Device Characteristics are not supported"},
    {3, " Family configurable via firmware update"},
    {4, " Family configurable via platform software support"},
    {5, " Family configurable via OEM proprietary mechanism"},
};

const VALUE_TEXT kErrorDetectingMethods[] = {
    {1, 1, "Other"},      {2, 2, "Unknown"},    {3, 3, "None"},        {4, 4, "8-bit Parity"},
    {5, 5, "32-bit ECC"}, {6, 6, "64-bit ECC"}, {7, 7, "128-bit ECC"}, {8, 8, "CRC"},
};
// Used twice by ShowMemoryController, once for what the controller can do and once for what is
// enabled. It is a bit list, while the detecting method just before it in the structure is a
// single code.
const BIT_TEXT kErrorCorrectingCapabilities[] = {
    {0, "Other"},
    {1, "Unknown"},
    {2, "None"},
    {3, "Single-Bit Error Correcting"},
    {4, "Double-Bit Error Correcting"},
    {5, "Error Scrubbing"},
};
const VALUE_TEXT kInterleaves[] = {
    {1, 1, "Other"},
    {2, 2, "Unknown"},
    {3, 3, "One-Way Interleave"},
    {4, 4, "Two-Way Interleave"},
    {5, 5, "Four-Way Interleave"},
    {6, 6, "Eight-Way Interleave"},
    {7, 7, "Sixteen-Way Interleave"},
};
const BIT_TEXT kMemorySpeeds[] = {
    {0, " Other"}, {1, " Unknown"}, {2, " 70ns"}, {3, " 60ns"}, {4, " 50ns"},
};
// Shared by the supported types of a memory controller and the current type of a memory module.
// Both are 16-bit fields, so bits 11 to 15 would be reported as reserved.
const BIT_TEXT kModuleTypes[] = {
    {0, " Other"}, {1, " Unknown"}, {2, " Standard"}, {3, " Fast Page Mode"}, {4, " EDO"},    {5, " Parity"},
    {6, " ECC"},   {7, " SIMM"},    {8, " DIMM"},     {9, " Burst EDO"},      {10, " SDRAM"},
};
const BIT_TEXT kModuleVoltages[] = {{0, " 5V"}, {1, " 3.3V"}, {2, " 2.9V"}};
const BIT_TEXT kModuleErrorStatus[] = {
    {0, " Uncorrectable errors received"},
    {1, " Correctable errors received"},
    {2, " Error Status information should be obtained from the event log"},
};

// LevelName uses the level as an index, so the order of these names has to follow the numeric
// values of the SHOW_ constants. Adding a level in the middle means adding its name at the same
// position.
const CHAR8 *const kLevelNames[] = {"SHOW_NONE", "SHOW_OUTLINE", "SHOW_NORMAL", "SHOW_DETAIL", "SHOW_ALL"};

// A structure's formatted area with bounded reads.
struct VIEW {
  // Borrowed from the caller of ShowStructure and not copied, so the bytes must stay in place
  // while the structure is printed. Code that reads from At directly has to ask Holds first for
  // the whole span.
  const UINT8 *At;
  // Used for finding strings, which lie behind the formatted area. The fixed fields are bounded by
  // Formatted instead, so that string bytes are not mistaken for fields of a short structure.
  UINT32 Size;       // with strings
  // ShowStructure takes this from the structure's length byte and caps it at Size. It is therefore
  // at most 255, and each reader that checks against it stays inside the caller's buffer.
  UINT32 Formatted;  // formatted length
  UINT8 Level;
  // Packed so that a plain comparison orders versions correctly: 2.7 becomes 0x0207 and 3.0
  // becomes 0x0300. It is the version given for the whole table, not one stored in the structure.
  UINT16 Version;  // major << 8 | minor
  // True when the Width bytes from Offset all lie in the formatted area. A width of zero asks only
  // that the area reaches Offset: Holds(21, 0) needs 21 bytes. The offsets used here come from
  // small byte products, at most about 65000, so the 32-bit sum does not wrap.
  BOOLEAN Holds(UINT32 Offset, UINT32 Width) const { return Offset + Width <= Formatted; }
  // A byte outside the area reads as zero, which looks the same as a stored zero. Callers that
  // must tell the two apart test Holds first; those that use the result as a count rely on zero
  // meaning no entries.
  UINT8 B(UINT32 Offset) const { return Holds(Offset, 1) ? At[Offset] : 0; }
  // Little-endian and put together from single bytes, since fields such as the one at offset 5 are
  // not aligned. The bytes 34 12 give 0x1234. If only the first byte is inside, the result is zero
  // and not half a value.
  UINT16 W(UINT32 Offset) const {
    return Holds(Offset, 2) ? static_cast<UINT16>(At[Offset] | (At[Offset + 1] << 8)) : 0;
  }
  // The check covers all four bytes before either half is read. Leaving it to the two W calls
  // would let a field cut in the middle return its low half as if it were the full value.
  UINT32 D(UINT32 Offset) const {
    return Holds(Offset, 4) ? static_cast<UINT32>(W(Offset)) | (static_cast<UINT32>(W(Offset + 2)) << 16) : 0;
  }
  // Same scheme for eight bytes: low half first, and nothing unless the whole field is held.
  UINT64 Q(UINT32 Offset) const {
    return Holds(Offset, 8) ? static_cast<UINT64>(D(Offset)) | (static_cast<UINT64>(D(Offset + 4)) << 32) : 0;
  }
  // The byte at Offset is a string number, not text. FindString looks it up in the complete
  // structure, strings included. A number with no string behind it becomes an empty text, so the
  // result can go straight to a print call without a null check.
  const CHAR8 *S(UINT32 Offset) const {
    const CHAR8 *Text = FindString(At, Size, B(Offset));
    return Text != nullptr ? Text : "";
  }
  // Tells whether the table's version is at least Major.Minor. With a 3.0 table Since(2, 7) holds,
  // as 0x0300 is above 0x0207. This does not prove that a field is present: firmware may state a
  // new version and still store a short structure, so Holds is needed too.
  BOOLEAN Since(UINT8 Major, UINT8 Minor) const { return Version >= ((Major << 8) | Minor); }
};

// Prints nothing when the string number itself lies outside the structure, but prints the caption
// with an empty value when the number leads to no string. Like the other field printers below it
// takes no notice of V.Level.
VOID StringField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 1)) Out(u"%a: %a\n", Caption, V.S(Offset));
}
// The numeric field printers skip absent fields silently, so a printer can list the fields of the
// newest layout and a shorter structure simply shows fewer lines.
VOID ByteField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 1)) Out(u"%a: %d\n", Caption, static_cast<UINT32>(V.B(Offset)));
}
VOID WordField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 2)) Out(u"%a: %d\n", Caption, static_cast<UINT32>(V.W(Offset)));
}
// For handles, offsets and other values that are easier to compare in hexadecimal. The width
// tested, two bytes, must match the width read, or the reader would return zero for a field
// reported as present.
VOID HexWordField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 2)) Out(u"%a: 0x%x\n", Caption, static_cast<UINT32>(V.W(Offset)));
}
VOID HexDwordField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 4)) Out(u"%a: 0x%x\n", Caption, V.D(Offset));
}
VOID DwordField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 4)) Out(u"%a: %d\n", Caption, V.D(Offset));
}
// The length modifier in the format is required: the value is 64 bits wide, and the plain form
// used for DWORD fields does not describe it.
VOID QwordField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 8)) Out(u"%a: 0x%lx\n", Caption, V.Q(Offset));
}

// Caption, then the raw value at SHOW_NORMAL or the text at the detail levels.
VOID ShowValue(UINT8 Level, const CHAR8 *Caption, const VALUE_TEXT *Rows, UINTN Count, UINT32 Value) {
  Out(u"%a", Caption);
  // With SHOW_NONE only the caption has gone out by now, without a line end.
  if (Level == SHOW_NONE) return;
  if (Level == SHOW_NORMAL || Level == SHOW_OUTLINE) {
    Out(u"0x%x\n", Value);
    return;
  }
  // Rows have 16-bit keys, so larger values are turned away before the cast. Otherwise 0x10003
  // would be cut down to 3 and print the text of row 3.
  const CHAR8 *Text = Value <= 0xFFFF ? LookUpValueText(Rows, Count, static_cast<UINT16>(Value)) : nullptr;
  if (Text == nullptr) {
    Out(u"Undefined Value\n");
  } else {
    Out(u"%a\n", Text);
  }
}

// Prints the names of all set bits, joined by a bar, then any set bits that have no row. Example
// with the SRAM table, whose rows cover 0x7F: the value 0x88 prints Burst for bit 3 and then
// reserved bits 0x80. The closing line end is printed in each case.
VOID ShowBitList(const BIT_TEXT *Rows, UINTN Count, UINT32 Value) {
  UINT32 Named = 0;
  BOOLEAN Any = FALSE;
  for (UINTN Row = 0; Row < Count; Row++) {
    UINT32 Mask = 1u << Rows[Row].Bit;
    // Collected for each row, set or not, because the mask of known bits is needed after the loop
    // to find the unknown ones.
    Named |= Mask;
    if ((Value & Mask) == 0) continue;
    Out(u"%s%a", Any ? u" | " : u"", Rows[Row].Text);
    Any = TRUE;
  }
  // Reached by zero and also by a value made up of unnamed bits only; the latter prints this and
  // then the reserved line that follows.
  if (!Any && (Value & Named) == 0) Out(u"No Info");
  if ((Value & ~Named) != 0) Out(u"\r\nIt also has reserved bits set 1 --- reserved bits: 0x%x", Value & ~Named);
  Out(u"\n");
}

// The bit-field counterpart of ShowValue, with the same levels: caption only, raw hexadecimal, or
// words. Callers test Holds themselves, since this receives a value and cannot tell a missing
// field from a zero one.
VOID ShowBits(UINT8 Level, const CHAR8 *Caption, const BIT_TEXT *Rows, UINTN Count, UINT32 Value) {
  Out(u"%a", Caption);
  if (Level == SHOW_NONE) return;
  // Compares levels by order, so the SHOW_ constants must keep rising from none to all. SHOW_NONE
  // has already returned above.
  if (Level <= SHOW_NORMAL) {
    Out(u"0x%x\n", Value);
    return;
  }
  ShowBitList(Rows, Count, Value);
}

// Prints type 0. The gates are layered: Since decides whether the table's version knows the later
// fields, and the field printers decide whether this structure is long enough to hold them.
VOID ShowBios(const VIEW &V) {
  StringField(V, "Vendor", 4);
  StringField(V, "BiosVersion", 5);
  HexWordField(V, "BiosSegment", 6);
  StringField(V, "BiosReleaseDate", 8);
  // The byte counts 64 KB units less one: 0 means 64 KB, 0x0F means 1024 KB and 0xFF means 16384
  // KB. Since zero is a valid size, presence is tested with Holds and not by looking at the value.
  if (V.Holds(9, 1)) Out(u"BiosSize:  %d KB\r\n", (static_cast<UINT32>(V.B(9)) + 1) * 64);
  if (V.Holds(10, 4)) ShowBits(V.Level, "BIOS Characteristics: ", ROWS(kBiosCharacteristics), V.D(10));
  if (V.Holds(18, 1)) ShowBits(V.Level, "BIOS Characteristics Extension Byte1: ", ROWS(kBiosExtension1), V.B(18));
  if (V.Holds(19, 1)) ShowBits(V.Level, "BIOS Characteristics Extension Byte2: ", ROWS(kBiosExtension2), V.B(19));
  if (V.Since(2, 4)) {
    ByteField(V, "SystemBiosMajorRelease", 20);
    ByteField(V, "SystemBiosMinorRelease", 21);
    ByteField(V, "EmbeddedControllerFirmwareMajorRelease", 22);
    ByteField(V, "EmbeddedControllerFirmwareMinorRelease", 23);
  }
  // The extended size is a word whose low 14 bits are the amount and whose top two bits are the
  // unit: 0x0020 prints 32 MB, 0x4010 prints 16 GB. Units other than zero are shown as GB.
  if (V.Since(3, 1) && V.Formatted > 24) {
    UINT16 Extended = V.W(24);
    Out(u"ExtendedBiosSize:  %d %s\r\n", static_cast<UINT32>(Extended & 0x3FFF), (Extended >> 14) == 0 ? u"MB" : u"GB");
  }
}

VOID ShowSystem(const VIEW &V) {
  StringField(V, "Manufacturer", 4);
  StringField(V, "ProductName", 5);
  StringField(V, "Version", 6);
  StringField(V, "SerialNumber", 7);
  // The dump reads straight from At and not through a bounded reader, so all 16 bytes must be
  // checked beforehand. They appear in stored order; the fields of the identifier are not
  // rearranged into the usual dashed form.
  if (V.Holds(8, 16)) {
    Out(u"Uuid: \n");
    PrintHexDump(2, 0, 16, V.At + 8);
  }
  if (V.Holds(24, 1)) ShowValue(V.Level, "System Wakeup Type: ", ROWS(kWakeUpTypes), V.B(24));
  if (V.Since(2, 4)) {
    StringField(V, "SKUNumber", 25);
    StringField(V, "Family", 26);
  }
}

// Prints type 2. The string fields are one byte each, while the chassis handle at offset 11 takes
// two, which is why the board type comes at 13.
VOID ShowBaseBoard(const VIEW &V) {
  StringField(V, "Manufacturer", 4);
  StringField(V, "ProductName", 5);
  StringField(V, "Version", 6);
  StringField(V, "SerialNumber", 7);
  StringField(V, "AssetTag", 8);
  if (V.Holds(9, 1)) ShowBits(V.Level, "Base Board Feature Flags: ", ROWS(kBoardFeatures), V.B(9));
  StringField(V, "LocationInChassis", 10);
  HexWordField(V, "ChassisHandle", 11);
  if (V.Holds(13, 1)) ShowValue(V.Level, "Base Board Board Type: ", ROWS(kBoardTypes), V.B(13));
}

VOID ShowChassis(const VIEW &V) {
  StringField(V, "Manufacturer", 4);
  if (V.Holds(5, 1)) {
    // Type and lock share one byte. 0x83 gives type 3, desktop, and the lock line below at the
    // detail levels. At SHOW_NORMAL the raw number printed is the masked type, without the lock
    // bit.
    ShowValue(V.Level, "System Enclosure or Chassis Type: ", ROWS(kChassisTypes), V.B(5) & 0x7F);
    if (V.Level >= SHOW_DETAIL && (V.B(5) & 0x80) != 0) Out(u"Chassis Lock present\r\n");
  }
  StringField(V, "Version", 6);
  StringField(V, "SerialNumber", 7);
  StringField(V, "AssetTag", 8);
  if (V.Holds(9, 1)) ShowValue(V.Level, "Boot-up State: ", ROWS(kChassisStates), V.B(9));
  if (V.Holds(10, 1)) ShowValue(V.Level, "Power Supply State: ", ROWS(kChassisStates), V.B(10));
  if (V.Holds(11, 1)) ShowValue(V.Level, "Thermal State: ", ROWS(kChassisStates), V.B(11));
  if (V.Holds(12, 1)) ShowValue(V.Level, "Security Status: ", ROWS(kSecurityStates), V.B(12));
  if (V.Since(2, 3)) {
    HexDwordField(V, "OemDefined", 13);
    ByteField(V, "Height", 17);
    ByteField(V, "NumberofPowerCords", 18);
    // A width of zero asks only that both count bytes at 19 and 20 are inside, since there may be
    // no elements. It also makes V.Formatted at least 21, so the subtraction of 21 further down
    // cannot wrap to a huge length.
    if (V.Holds(21, 0)) {
      UINT32 Count = V.B(19);
      UINT32 RecordLength = V.B(20);
      // The element list has no fixed size, so the field behind it has no fixed offset. Two
      // elements of three bytes put it at 21 + 2 * 3 = 27. Both factors are bytes, so the product
      // stays below 65536.
      UINT32 After = 21 + Count * RecordLength;
      ByteField(V, "ContainedElementCount", 19);
      ByteField(V, "ContainedElementRecordLength", 20);
      // Each element: its type (bit 7: a structure type, else a board type), then the minimum and
      // maximum count. Only what the formatted area holds is shown.
      UINT32 Shown = V.Formatted - 21 < Count * RecordLength ? V.Formatted - 21 : Count * RecordLength;
      // Skips heading and dump when there are no elements, when their length is zero, or when the
      // formatted area ends right at offset 21.
      if (Shown != 0) {
        Out(u"ContainedElements: \n");
        PrintHexDump(2, 0, Shown, V.At + 21);
      }
      // After is computed from the stated counts, not from the number of bytes dumped. If the list
      // is cut short, After lies outside the area and the field is skipped, so element bytes are
      // not read as a string number.
      if (V.Since(2, 7) && V.Holds(After, 1)) StringField(V, "SKUNumber", After);
    }
  }
}

VOID ShowProcessor(const VIEW &V) {
  StringField(V, "SocketDesignation", 4);
  if (V.Holds(5, 1)) ShowValue(V.Level, "Processor Type: ", ROWS(kProcessorTypes), V.B(5));
  if (V.Holds(6, 1)) {
    UINT8 Family = V.B(6);
    // 0xFE in the one-byte family says that the real code is the word at offset 40. If the version
    // or length rules that word out, the byte itself is looked up in the else branch, where 0xFE
    // has no row and prints as undefined.
    if (Family == 0xFE && V.Since(2, 6) && V.Formatted > 40) {
      Out(u"Processor Family: ");
      if (V.Level == SHOW_NONE) {
      } else if (V.Level <= SHOW_NORMAL) {
        Out(u"0x%x\n", static_cast<UINT32>(V.W(40)));
      } else {
        // The word may exceed 0xFF, so it needs its own table: 0x101 finds ARMv8. It is compared
        // as a whole, and its low byte is not tried against the one-byte families.
        const CHAR8 *Text = LookUpValueText(ROWS(kProcessorFamilies2), V.W(40));
        if (Text != nullptr) {
          Out(u"%a", Text);
        } else {
          Out(u"Undefined processor family and type\r\n");
        }
      }
    } else {
      Out(u"Processor Family: ");
      // This branch is empty on purpose of the level rule used by ShowValue: SHOW_NONE leaves the
      // caption alone. ShowValue itself is not used because the family texts end their own line
      // and the undefined message differs.
      if (V.Level == SHOW_NONE) {
      } else if (V.Level <= SHOW_NORMAL) {
        Out(u"0x%x\n", static_cast<UINT32>(Family));
      } else {
        const CHAR8 *Text = LookUpValueText(ROWS(kProcessorFamilies), Family);
        if (Text != nullptr) {
          Out(u"%a", Text);
        } else {
          Out(u"Undefined processor family and type\r\n");
        }
      }
    }
  }
  StringField(V, "ProcessorManufacture", 7);
  // The eight bytes of the processor ID are dumped uninterpreted. As with other dumps, the full
  // span is checked first because At is read directly.
  if (V.Holds(8, 8)) {
    Out(u"ProcessorId: \n");
    PrintHexDump(2, 0, 8, V.At + 8);
  }
  StringField(V, "ProcessorVersion", 16);
  if (V.Holds(17, 1)) {
    UINT8 Voltage = V.B(17);
    Out(u"Processor Voltage: ");
    // Bit 7 selects between two readings of the byte. Set, the low seven bits are tenths of a
    // volt: 0x8C prints (12/10)V, left as a fraction since no floating point is used. Clear, the
    // low bits are a set of supported voltages.
    if ((Voltage & 0x80) != 0) {
      Out(u"Processor current voltage = (%d/10)V\r\n", static_cast<UINT32>(Voltage & 0x7F));
    } else {
      if ((Voltage & 1) != 0) Out(u"5V is supported\r\n");
      if ((Voltage & 2) != 0) Out(u"3.3V is supported\r\n");
      if ((Voltage & 4) != 0) Out(u"2.9V is supported\r\n");
      // Covers bits 3 to 6; bit 7 is known to be clear in this branch. 0x0A therefore prints 3.3V
      // for bit 1 and an error line for bit 3.
      for (UINT32 Bit = 3; Bit < 7; Bit++) {
        if ((Voltage & (1u << Bit)) != 0) Out(u"Error, reserved BIT %d must be zero\r\n", Bit);
      }
      // No voltage named: the line still ends.
      if (Voltage == 0) Out(u"\r\n");
    }
  }
  WordField(V, "ExternalClock", 18);
  WordField(V, "MaxSpeed", 20);
  WordField(V, "CurrentSpeed", 22);
  if (V.Holds(24, 1)) {
    // Bit 6 tells whether the socket is filled and bits 0 to 2 give the state: 0x41 is a populated
    // socket with the CPU enabled. The other bits are not shown.
    UINT8 Status = V.B(24);
    Out(u"Processor Status: ");
    Out(u"%s", (Status & 0x40) != 0 ? u"CPU Socket Populated\r\n" : u"CPU Socket Unpopulated\r\n");
    static const CHAR8 *const kCpuStates[] = {"CPU Unknown",
                                              "CPU Enabled",
                                              "CPU Disabled by User via BIOS Setup",
                                              "CPU Disabled By BIOS (POST Error)",
                                              "CPU is Idle, waiting to be enabled",
                                              "Reserved",
                                              "Reserved",
                                              "Other"};
    // The mask leaves 0 to 7 and the table has eight entries, so the index needs no check.
    // Dropping one of the two identical reserved entries would break that.
    Out(u"%a\r\n", kCpuStates[Status & 7]);
  }
  if (V.Holds(25, 1)) ShowValue(V.Level, "Processor Upgrade: ", ROWS(kProcessorUpgrades), V.B(25));
  // Later fields are grouped by the version that brought them in, and each is still checked
  // against the length when printed.
  if (V.Since(2, 1)) {
    HexWordField(V, "L1CacheHandle", 26);
    HexWordField(V, "L2CacheHandle", 28);
    HexWordField(V, "L3CacheHandle", 30);
  }
  if (V.Since(2, 3)) {
    StringField(V, "SerialNumber", 32);
    StringField(V, "AssetTag", 33);
    StringField(V, "PartNumber", 34);
  }
  if (V.Since(2, 5)) {
    ByteField(V, "CoreCount", 35);
    ByteField(V, "EnabledCoreCount", 36);
    ByteField(V, "ThreadCount", 37);
    if (V.Holds(38, 2)) ShowBits(V.Level, "Processor Characteristics: ", ROWS(kProcessorCharacteristics), V.W(38));
  }
  // These are word-sized counts, separate from the byte counts at 35 to 37, and both sets are
  // printed when present. They start at 42, behind the two-byte family at 40.
  if (V.Since(3, 0)) {
    WordField(V, "CoreCount2", 42);
    WordField(V, "EnabledCoreCount2", 44);
    WordField(V, "ThreadCount2", 46);
  }
}

VOID ShowCache(const VIEW &V) {
  StringField(V, "SocketDesignation", 4);
  if (V.Holds(5, 2)) {
    // Several small fields packed into one word. 0x0180 reads as level 1 (stored 0, plus one), not
    // socketed, internal (bits 5 and 6 zero), enabled (bit 7) and write back (bits 8 and 9 equal
    // 1). The raw word is printed first, at any level that gets here.
    UINT16 Configuration = V.W(5);
    Out(u"Cache Configuration: 0x%x\r\n", static_cast<UINT32>(Configuration));
    if (V.Level >= SHOW_DETAIL) {
      Out(u"Cache Level: %d\r\n", static_cast<UINT32>((Configuration & 7) + 1));
      Out(u"%s", (Configuration & 8) != 0 ? u"Socketed\r\n" : u"Not Socketed\r\n");
      static const CHAR16 *const kLocations[] = {u"Internal\r\n", u"External\r\n", u"Reserved\r\n", u"Unknown\r\n"};
      // Two bits select from four strings, so the index is in range by construction; the same goes
      // for the policy table below. The strings carry their own line ends.
      Out(u"%s", kLocations[(Configuration >> 5) & 3]);
      Out(u"%s", (Configuration & 0x80) != 0 ? u"Enabled\r\n" : u"Disabled\r\n");
      static const CHAR16 *const kPolicies[] = {u"Write Through\r\n", u"Write Back\r\n",
                                                u"Varies with Memory Address\r\n", u"Unknown\r\n"};
      Out(u"%s", kPolicies[(Configuration >> 8) & 3]);
    }
  }
  // The size words are printed as stored, in hexadecimal, with no conversion to bytes or KB. The
  // wider pair for version 3.1 at the end is handled the same way.
  HexWordField(V, "MaximumCacheSize", 7);
  HexWordField(V, "InstalledSize", 9);
  if (V.Holds(11, 2)) ShowBits(V.Level, "SupportedSRAMType: ", ROWS(kSramTypes), V.W(11));
  if (V.Holds(13, 2)) ShowBits(V.Level, "CurrentSRAMType: ", ROWS(kSramTypes), V.W(13));
  if (V.Since(2, 1)) {
    ByteField(V, "CacheSpeed", 15);
    if (V.Holds(16, 1)) ShowValue(V.Level, "Error Correction Type: ", ROWS(kCacheErrorTypes), V.B(16));
    if (V.Holds(17, 1)) ShowValue(V.Level, "System Cache Type: ", ROWS(kCacheTypes), V.B(17));
    if (V.Holds(18, 1)) ShowValue(V.Level, "Associativity: ", ROWS(kCacheAssociativity), V.B(18));
  }
  if (V.Since(3, 1)) {
    HexDwordField(V, "MaximumCacheSize2", 19);
    HexDwordField(V, "InstalledSize2", 23);
  }
}

// Serves types 11 and 12, whose formatted area holds just a count. The texts are in the string
// area, so they are fetched by number with the full Size and not through fields.
VOID ShowStrings(const VIEW &V) {
  if (!V.Holds(4, 1)) return;
  UINT32 Count = V.B(4);
  Out(u"%a: %d\n", "StringCount", Count);
  // String numbers start at 1. The counter is 32 bits wide so that a count of 255 ends the loop,
  // where an 8-bit counter would wrap; the cast loses nothing because N does not exceed Count.
  for (UINT32 N = 1; N <= Count; N++) {
    const CHAR8 *Text = FindString(V.At, V.Size, static_cast<UINT8>(N));
    // A count larger than the number of strings present ends at the first missing one, and later
    // numbers are not tried.
    if (Text == nullptr) break;
    Out(u"%a\n", Text);
  }
}

// Prints the time stamp in bytes 2 to 7 of a log record, held as binary-coded decimal, so printing
// in hexadecimal gives the decimal digits: a year byte of 0x15 prints 2015. The caller must have
// made sure of eight bytes. Only the year is checked; the other parts print as they are.
VOID ShowDate(const UINT8 *Record) {
  UINT8 Year = Record[2];
  // A two-digit year needs a century: up to 0x79 it is 20xx, from 0x80 to 0x99 it is 19xx. A low
  // digit above 9, as in 0x1A, is not decimal and is refused, as is 0x9A or higher.
  if (Year <= 0x79 && (Year & 0x0F) <= 9) {
    Out(u"20");
  } else if (Year >= 0x80 && Year <= 0x99 && (Year & 0x0F) <= 9) {
    Out(u"19");
  } else {
    Out(u"error\r\n");
    return;
  }
  Out(u"%02x/%02x/%02x, %x:%x:%x\r\n", static_cast<UINT32>(Year), static_cast<UINT32>(Record[3]),
      static_cast<UINT32>(Record[4]), static_cast<UINT32>(Record[5]), static_cast<UINT32>(Record[6]),
      static_cast<UINT32>(Record[7]));
}

// Reads a little-endian value byte by byte, as record data may start at an odd address. It has no
// bounds check of its own, so call it only after Room has confirmed the bytes.
UINT32 ReadD(const UINT8 *At) {
  return static_cast<UINT32>(At[0]) | (static_cast<UINT32>(At[1]) << 8) | (static_cast<UINT32>(At[2]) << 16) |
         (static_cast<UINT32>(At[3]) << 24);
}

// The value is sorted into bands, and the order matters: bit 31 marks OEM values whatever the rest
// holds, so it is tested first. Up to 0x30 the table decides, 0x10000 to 0x1FFFF refers to a probe
// or cooling device, and the remainder is reserved.
VOID ShowManagementType(UINT32 Value) {
  Out(u"System Management Type: ");
  if ((Value & 0x80000000u) != 0) {
    Out(u"OEM assigned\r\n");
  } else if (Value <= 0x30) {
    // The cast to 16 bits is lossless because this branch has already limited the value to 0x30.
    // Zero gets here as well and finds no row.
    const CHAR8 *Text = LookUpValueText(ROWS(kSystemManagementTypes), static_cast<UINT16>(Value));
    Out(u"%a\n", Text != nullptr ? Text : "Undefined Value");
  } else if (Value >= 0x10000 && Value <= 0x1FFFF) {
    Out(u"A system-management probe or cooling device is out-of-range\r\n");
  } else {
    Out(u"Reserved for future assignment via this specification\r\n");
  }
}

// Record data from offset 9 onward, within the Length bytes of the record.
VOID ShowRecordData(const UINT8 *Record, UINT32 Length) {
  // Byte 8 is the format code, so the record must be at least nine bytes long; ShowEventLogArea
  // tests that before the call.
  UINT8 Format = Record[8];
  // The level is fixed at SHOW_DETAIL because the log is walked only at the detail levels, and the
  // record printers are not given a VIEW to take a level from.
  ShowValue(SHOW_DETAIL, "Event Log Variable Data Format Type: ", ROWS(kEventLogDataFormats), Format);
  // Bytes counts from offset 9, where the variable data begins, so Room(4) needs a record of at
  // least 13 bytes. Each read of record data below depends on such a test, since records differ in
  // length.
  auto Room = [&](UINT32 Bytes) { return 9 + Bytes <= Length; };
  switch (Format) {
    case 0:
      Out(u"No standard format data is available\r\n");
      break;
    // Formats 1 and 3 both start with a two-byte handle. Format 3 adds a four-byte counter behind
    // it at offset 11, hence the second test for six bytes; a record that stops after the handle
    // still shows the handle.
    case 1:
    case 3:
      if (!Room(2)) break;
      Out(u"SMBIOS structure associated with the hardware element that failed\r\n");
      Out(u"Structure handle = 0x%x\r\n", static_cast<UINT32>(Record[9] | (Record[10] << 8)));
      if (Format == 3 && Room(6)) Out(u"multiple-event counter: 0x%x\r\n", ReadD(Record + 11));
      break;
    case 2:
      if (Room(4)) Out(u"multiple-event counter: 0x%x\r\n", ReadD(Record + 9));
      break;
    // The two DWORDs are shown together or not at all: a record with fewer than eight data bytes
    // prints only its format line.
    case 4:
      if (!Room(8)) break;
      Out(u"POST Results Bitmap - First DWORD:\r\n");
      ShowBitList(ROWS(kPostBitmap1), ReadD(Record + 9));
      Out(u"POST Results Bitmap - Second DWORD:\r\n");
      ShowBitList(ROWS(kPostBitmap2), ReadD(Record + 13));
      break;
    // Format 6 is format 5 with a counter appended at offset 13. The shared part needs four bytes
    // and the counter four more.
    case 5:
    case 6:
      if (!Room(4)) break;
      ShowManagementType(ReadD(Record + 9));
      if (Format == 6 && Room(8)) Out(u"multiple-event counter: 0x%x\r\n", ReadD(Record + 13));
      break;
    // Formats without a defined layout are named but their bytes are not dumped. Codes 7 to 127
    // are unassigned; 128 and up belong to the system maker.
    default:
      if (Format < 128) {
        Out(u"Unused, available for assignment by this specification\r\n");
      } else {
        Out(u"Available for system- and OEM-specific assignments\r\n");
      }
      break;
  }
}

// Prints the log that a type 15 structure points to: an optional header, then the records.
// ShowEventLog calls it only for the memory-mapped access method and when the address field is
// present. Offsets within the log are checked against the area length the structure states, as the
// log lies outside the VIEW and its readers do not cover it.
VOID ShowEventLogArea(const VIEW &V) {
  UINT32 AreaLength = V.W(4);
  UINT32 HeaderStart = V.W(6);
  UINT32 DataStart = V.W(8);
  // The field is a 32-bit physical address used directly as a pointer, which works only where
  // physical memory is mapped one to one, as UEFI boot services arrange.
  const UINT8 *Area = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(V.D(16)));
  if (Area == nullptr || AreaLength == 0) return;
  // Only header format 1 has a known layout, and it takes 16 bytes. Both offsets come from 16-bit
  // fields, so the sum cannot wrap. If the format byte is missing it reads as zero, and the header
  // is skipped while the records are still shown.
  if (V.B(20) == 1 && HeaderStart + 16 <= AreaLength) {
    const UINT8 *Header = Area + HeaderStart;
    Out(u"System Event Log Header Type1 Format:\r\n");
    Out(u"OEMReserved: \n");
    // The first five bytes are dumped as a block; the named single-byte fields follow from offset
    // 5.
    PrintHexDump(2, 0, 5, Header);
    Out(u"Multiple Event Time Window: %d\r\n", static_cast<UINT32>(Header[5]));
    Out(u"Multiple Event Count Increment: %d\r\n", static_cast<UINT32>(Header[6]));
    Out(u"Pre-boot Event Log Reset - CMOS Address: 0x%x\r\n", static_cast<UINT32>(Header[7]));
    Out(u"Pre-boot Event Log Reset - CMOS Bit Index: 0x%x\r\n", static_cast<UINT32>(Header[8]));
    Out(u"CMOS Checksum - Starting Offset: 0x%x\r\n", static_cast<UINT32>(Header[9]));
    Out(u"CMOS Checksum - Byte Count: 0x%x\r\n", static_cast<UINT32>(Header[10]));
    Out(u"CMOS Checksum - Checksum Offset: 0x%x\r\n", static_cast<UINT32>(Header[11]));
    Out(u"Header Revision: 0x%x\r\n", static_cast<UINT32>(Header[15]));
  }
  Out(u"\r\nSystem Event Log records:\r\n");
  // Record positions are counted from the start of the area, not from the end of the header, so
  // they do not depend on whether a header was printed.
  UINT32 Offset = DataStart;
  // Each record carries its own length: one shorter than its fixed part, or one that passes the area,
  // ends the walk.
  while (Offset + 2 <= AreaLength) {
    const UINT8 *Record = Area + Offset;
    // A type of 0xFF marks the end of the log. It is tested before the length because an end
    // marker need not carry a usable one.
    if (Record[0] == 0xFF) break;
    // The length byte also holds a flag: bit 7 says whether the record has been read and the low
    // seven bits are the length. 0x90 is a record of 16 bytes that has been read, and no record
    // exceeds 127 bytes.
    UINT32 Length = Record[1] & 0x7F;
    // Eight bytes cover type, length and time stamp, all read below without further checks. The
    // lower limit also keeps the walk moving: a length of zero would leave Offset unchanged and
    // loop for ever.
    if (Length < 8 || Offset + Length > AreaLength) {
      Out(u"Event log record at offset 0x%x has a bad length: %d\r\n", Offset, Length);
      break;
    }
    ShowValue(SHOW_DETAIL, "Event Log Type: ", ROWS(kEventLogTypes), Record[0]);
    Out(u"Log Header Len: %d\r\n", Length);
    Out(u"%s", (Record[1] & 0x80) != 0 ? u"This record has been read\r\n" : u"This record has not been read\r\n");
    Out(u"Date/Time: ");
    UINT8 Year = Record[2];
    // Repeats the year test of ShowDate, which prints its verdict but does not return it. The two
    // must be changed together, or records would show a valid date and lose their data, or the
    // reverse.
    BOOLEAN DateValid = (Year <= 0x79 || (Year >= 0x80 && Year <= 0x99)) && (Year & 0x0F) <= 9;
    ShowDate(Record);
    // With a bad year the rest of this record is not decoded, but the walk goes on, since its
    // length has passed the check. A record of exactly eight bytes has no format byte.
    if (DateValid && Length > 8) ShowRecordData(Record, Length);
    Offset += Length;
  }
}

// Prints type 15 in two stages: first the fields of the structure itself, then, at the detail
// levels, the log it refers to. Lower levels therefore do not touch memory outside the structure.
VOID ShowEventLog(const VIEW &V) {
  WordField(V, "LogAreaLength", 4);
  HexWordField(V, "LogHeaderStartOffset", 6);
  HexWordField(V, "LogDataStartOffset", 8);
  UINT8 Method = V.B(10);
  if (V.Holds(10, 1) && V.Level >= SHOW_DETAIL) {
    Out(u"Access Method: ");
    static const CHAR16 *const kMethods[] = {
        u"Indexed I/O: 1 8-bit index port, 1 8-bit data port\r\n",
        u"Indexed I/O: 2 8-bit index ports, 1 8-bit data port\r\n",
        u"Indexed I/O: 1 16-bit index port, 1 8-bit data port\r\n",
        u"Memory-mapped physical 32-bit address.\r\n",
        u"Available via General-Purpose NonVolatile Data functions\r\n",
    };
    // Guards the table index, which has entries for 0 to 4. Codes from 128 up belong to the vendor
    // and those in between are unassigned.
    if (Method <= 4) {
      Out(u"%s", kMethods[Method]);
    } else if (Method >= 128) {
      Out(u"BIOS Vendor/OEM-specific \r\n");
    } else {
      Out(u"Available for future assignment via this specification\r\n");
    }
  }
  if (V.Holds(11, 1) && V.Level >= SHOW_DETAIL) {
    UINT8 Status = V.B(11);
    Out(u"Log Status: ");
    // Validity is mentioned only when its bit is set, while the full flag gets a line either way.
    // Bits 2 to 7 should be zero and are shown in hexadecimal if they are not: 0x05 prints the
    // valid line, the not full line and 0x4.
    if ((Status & 1) != 0) Out(u"Log area valid\r\n");
    Out(u"%s", (Status & 2) != 0 ? u"Log area full\r\n" : u"Log area not full\r\n");
    if ((Status & 0xFC) != 0) Out(u"Reserved bits not zero - 0x%x\r\n", static_cast<UINT32>(Status & 0xFC));
  }
  HexDwordField(V, "LogChangeToken", 12);
  HexDwordField(V, "AccessMethodAddress", 16);
  if (V.Since(2, 1) && V.Holds(20, 1) && V.Level >= SHOW_DETAIL) {
    UINT8 Format = V.B(20);
    Out(u"Log Header Format: ");
    if (Format == 0) {
      Out(u"No Header\r\n");
    } else if (Format == 1) {
      Out(u"Type 1 log header\r\n");
    } else if (Format >= 128) {
      Out(u"BIOS Vendor/OEM-specific format\r\n");
    } else {
      Out(u"Available for future\r\n");
    }
  }
  if (V.Since(2, 1)) {
    ByteField(V, "NumberOfSupportedLogTypeDescriptors", 21);
    ByteField(V, "LengthOfLogTypeDescriptor", 22);
    UINT32 Count = V.B(21);
    UINT32 Width = V.B(22);
    // Each descriptor is read as two bytes, type and format, so a narrower width is not walked.
    // This also excludes zero, with which each step would show the same bytes again.
    if (Width >= 2 && V.Level >= SHOW_DETAIL) {
      // Steps by the stated width and not by two, so longer descriptors keep their extra bytes
      // unread: with a width of 3 the second one starts at 26. The length check stops a count that
      // runs past the structure.
      for (UINT32 N = 0; N < Count && V.Holds(23 + N * Width, 2); N++) {
        Out(u"Supported Event Log Type Descriptors %d:\r\n", N + 1);
        ShowValue(V.Level, "Event Log Type: ", ROWS(kEventLogTypes), V.B(23 + N * Width));
        ShowValue(V.Level, "Event Log Variable Data Format Type: ", ROWS(kEventLogDataFormats),
                  V.B(23 + N * Width + 1));
      }
    }
  }
  // Twenty bytes are needed for the address at 16 to 19. The format byte at 20 is not demanded, as
  // structures older than version 2.1 may lack it.
  if (V.Level < SHOW_DETAIL || !V.Holds(20, 0)) return;
  // Only method 3 gives an address that can be read as memory. The others go through index ports
  // or firmware calls, and for them the log is reported as not available here.
  if (Method != 3) {
    Out(u"Access Method %d has not supported\r\n", static_cast<UINT32>(Method));
    return;
  }
  ShowEventLogArea(V);
}

// Prints type 16. The maximum capacity appears as the stored 32-bit number; from version 2.7 a
// separate 64-bit field follows, and no attempt is made to pick the one that applies.
VOID ShowMemoryArray(const VIEW &V) {
  if (V.Holds(4, 1)) ShowValue(V.Level, "Physical Memory Array Location: ", ROWS(kMemoryArrayLocations), V.B(4));
  if (V.Holds(5, 1)) ShowValue(V.Level, "Physical Memory Array Use: ", ROWS(kMemoryArrayUses), V.B(5));
  if (V.Holds(6, 1))
    ShowValue(V.Level, "Physical Memory Array Error Correction: ", ROWS(kMemoryErrorCorrection), V.B(6));
  HexDwordField(V, "MaximumCapacity", 7);
  HexWordField(V, "MemoryErrorInformationHandle", 11);
  WordField(V, "NumberOfMemoryDevices", 13);
  if (V.Since(2, 7)) QwordField(V, "ExtendedMaximumCapacity", 15);
}

// Prints type 17, the layout that has grown most often, so the fields are grouped by version. The
// offsets must be kept as they are: each group starts where the one before it ends.
VOID ShowMemoryDevice(const VIEW &V) {
  HexWordField(V, "MemoryArrayHandle", 4);
  HexWordField(V, "MemoryErrorInformationHandle", 6);
  WordField(V, "TotalWidth", 8);
  WordField(V, "DataWidth", 10);
  // Shown as the stored number with no unit. In SMBIOS 0x7FFF sends the reader to the extended
  // size, so a large module prints 32767 here and its real size at offset 28.
  WordField(V, "Size", 12);
  if (V.Holds(14, 1)) ShowValue(V.Level, "Memory Device Form Factor: ", ROWS(kMemoryFormFactors), V.B(14));
  ByteField(V, "DeviceSet", 15);
  StringField(V, "DeviceLocator", 16);
  StringField(V, "BankLocator", 17);
  if (V.Holds(18, 1)) ShowValue(V.Level, "Memory Device Type: ", ROWS(kMemoryDeviceTypes), V.B(18));
  if (V.Holds(19, 2)) ShowBits(V.Level, "Memory Device Type Detail: ", ROWS(kMemoryTypeDetails), V.W(19));
  if (V.Since(2, 3)) {
    WordField(V, "Speed", 21);
    StringField(V, "Manufacturer", 23);
    StringField(V, "SerialNumber", 24);
    StringField(V, "AssetTag", 25);
    StringField(V, "PartNumber", 26);
  }
  // Attributes is one byte (bits 3:0 the rank); the extended size follows it.
  if (V.Since(2, 6) && V.Holds(27, 1)) Out(u"%a: 0x%x\n", "Attributes", static_cast<UINT32>(V.B(27)));
  // Offset 28 depends on the attributes field being one byte at 27. The extended size is printed
  // in decimal, unlike the sizes further down.
  if (V.Since(2, 7)) {
    DwordField(V, "ExtendedSize", 28);
    WordField(V, "ConfiguredMemoryClockSpeed", 32);
  }
  if (V.Since(2, 8)) {
    WordField(V, "MinimumVoltage", 34);
    WordField(V, "MaximumVoltage", 36);
    WordField(V, "ConfiguredVoltage", 38);
  }
  // From here the fields mix widths: a byte at 40, a word at 41, a string number at 43, four words
  // from 44 and four 64-bit sizes from 52, ending at 84. Each is tested by itself, so a structure
  // that stops between them prints what it has.
  if (V.Since(3, 2)) {
    if (V.Holds(40, 1)) ShowValue(V.Level, "Memory Technology: ", ROWS(kMemoryTechnologies), V.B(40));
    if (V.Holds(41, 2)) {
      ShowBits(V.Level, "Memory Operating Mode Capability: ", ROWS(kMemoryModeCapabilities), V.W(41));
    }
    StringField(V, "FirwareVersion", 43);
    HexWordField(V, "ModuleManufacturerID", 44);
    HexWordField(V, "ModuleProductID", 46);
    HexWordField(V, "MemorySubsystemControllerManufacturerID", 48);
    HexWordField(V, "MemorySubsystemControllerProductID", 50);
    QwordField(V, "NonVolatileSize", 52);
    QwordField(V, "VolatileSize", 60);
    QwordField(V, "CacheSize", 68);
    QwordField(V, "LogicalSize", 76);
  }
}

// Prints type 19. The 32-bit addresses and, from version 2.7, the 64-bit ones are both shown as
// stored, so the reader has to judge which pair is in use.
VOID ShowArrayMapped(const VIEW &V) {
  HexDwordField(V, "StartingAddress", 4);
  HexDwordField(V, "EndingAddress", 8);
  HexWordField(V, "MemoryArrayHandle", 12);
  ByteField(V, "PartitionWidth", 14);
  if (V.Since(2, 7)) {
    QwordField(V, "ExtendedStartingAddress", 15);
    QwordField(V, "ExtendedEndingAddress", 23);
  }
}

VOID ShowBoot(const VIEW &V) {
  // The reserved bytes are dumped only when all six are there, because the dump reads from At
  // directly.
  if (V.Holds(4, 6)) {
    Out(u"Reserved: \n");
    PrintHexDump(2, 0, 6, V.At + 4);
  }
  if (!V.Holds(10, 1)) return;
  UINT8 Status = V.B(10);
  Out(u"System Boot Status: ");
  if (V.Level == SHOW_NONE) return;
  if (V.Level <= SHOW_NORMAL) {
    Out(u"0x%x\n", static_cast<UINT32>(Status));
    return;
  }
  // This follows the levels of ShowValue by hand because a status without a row, such as 9 to 127,
  // is to be called reserved and not undefined.
  const CHAR8 *Text = LookUpValueText(ROWS(kBootStatus), Status);
  Out(u"%a\n", Text != nullptr ? Text : " Reserved for future assignment via this specification");
}

// Prints type 5, whose last field comes after a list of slot handles, so its position depends on
// the slot count.
VOID ShowMemoryController(const VIEW &V) {
  if (V.Holds(4, 1)) ShowValue(V.Level, "Error Detecting Method: ", ROWS(kErrorDetectingMethods), V.B(4));
  if (V.Holds(5, 1)) ShowBits(V.Level, "Error Correcting Capability: ", ROWS(kErrorCorrectingCapabilities), V.B(5));
  if (V.Holds(6, 1)) ShowValue(V.Level, "Supported Interleave: ", ROWS(kInterleaves), V.B(6));
  if (V.Holds(7, 1)) ShowValue(V.Level, "Current Interleave: ", ROWS(kInterleaves), V.B(7));
  // Read ahead of its place in the layout because the size line needs it. If the structure ends
  // before offset 14 it is zero, and the handle loop does not run.
  UINT32 Slots = V.B(14);
  // The byte is a power of two in MB, and shifting a 32-bit one by 32 or more is undefined, hence
  // the limit. A value of 5 with four slots prints 32 * 4 = 128 MB.
  if (V.Holds(8, 1) && V.B(8) < 32) {
    UINT32 Module = 1u << V.B(8);
    Out(u"Maximum Memory Module Size: %d * %d = %d MB\r\n", Module, Slots, Module * Slots);
  }
  if (V.Holds(9, 2)) ShowBits(V.Level, "Supported Speeds: ", ROWS(kMemorySpeeds), V.W(9));
  if (V.Holds(11, 2)) ShowBits(V.Level, "Supported Memory Types: ", ROWS(kModuleTypes), V.W(11));
  if (V.Holds(13, 1)) ShowBits(V.Level, "Memory Module Voltage: ", ROWS(kModuleVoltages), V.B(13));
  ByteField(V, "AssociatedMemorySlotNum", 14);
  UINT32 N = 0;
  // Two bytes per slot from offset 15. The length test ends the list if the stated number of slots
  // is larger than what the structure holds.
  for (; N < Slots && V.Holds(15 + N * 2, 2); N++)
    Out(u"Handle%d: 0x%04x\r\n", N + 1, static_cast<UINT32>(V.W(15 + N * 2)));
  // The position follows from the stated slot count, not from how many handles were printed: four
  // slots put the byte at 15 + 8 = 23. With a shortened list the test fails and a handle byte is
  // not mistaken for this field.
  if (V.Since(2, 1) && V.Holds(15 + Slots * 2, 1))
    ShowBits(V.Level, "Enabled Error Correcting Capabilities: ", ROWS(kErrorCorrectingCapabilities),
             V.B(15 + Slots * 2));
}

// Decodes one size byte of a memory module. The low seven bits are a power of two in MB or one of
// three special codes, and bit 7 is the bank type: 0x85 prints 32 MB and double-bank. Called for
// both the installed and the enabled size.
VOID ShowModuleSize(const VIEW &V, const CHAR8 *Caption, UINT8 Value) {
  Out(u"%a", Caption);
  if (V.Level == SHOW_NONE) return;
  if (V.Level <= SHOW_NORMAL) {
    Out(u"0x%x\n", static_cast<UINT32>(Value));
    return;
  }
  UINT8 Size = Value & 0x7F;
  // The special codes 0x7D to 0x7F come first; what is left is a size only below 32, the limit for
  // the shift. Values 32 to 0x7C have no meaning here. The bank line follows in each of these
  // cases.
  if (Size == 0x7D) {
    Out(u"Size is not determinable\r\n");
  } else if (Size == 0x7E) {
    Out(u"Module is installed, but no memory has been enabled\r\n");
  } else if (Size == 0x7F) {
    Out(u"Not Installed\r\n");
  } else if (Size < 32) {
    Out(u"%d MB\r\n", 1u << Size);
  } else {
    Out(u"Undefined Value\n");
  }
  Out(u"%s", (Value & 0x80) != 0 ? u"Double-bank connection\r\n" : u"Single-bank connection\r\n");
}

VOID ShowMemoryModule(const VIEW &V) {
  StringField(V, "SocketDesignation", 4);
  if (V.Holds(5, 1)) Out(u"Bank Connections: 0x%x\r\n", static_cast<UINT32>(V.B(5)));
  ByteField(V, "CurrentSpeed", 6);
  if (V.Holds(7, 2)) ShowBits(V.Level, "Current Memory Type: ", ROWS(kModuleTypes), V.W(7));
  if (V.Holds(9, 1)) ShowModuleSize(V, "Installed Size: ", V.B(9));
  if (V.Holds(10, 1)) ShowModuleSize(V, "Enabled Size: ", V.B(10));
  if (V.Holds(11, 1)) ShowBits(V.Level, "Error Status: ", ROWS(kModuleErrorStatus), V.B(11));
}

// Prints type 8. Each designator is followed by the connector type of the same side, and one table
// serves both sides.
VOID ShowPortConnector(const VIEW &V) {
  StringField(V, "InternalReferenceDesignator", 4);
  if (V.Holds(5, 1)) ShowValue(V.Level, "Internal Connector Type: ", ROWS(kConnectorTypes), V.B(5));
  StringField(V, "ExternalReferenceDesignator", 6);
  if (V.Holds(7, 1)) ShowValue(V.Level, "External Connector Type: ", ROWS(kConnectorTypes), V.B(7));
  if (V.Holds(8, 1)) ShowValue(V.Level, "Port Type: ", ROWS(kPortTypes), V.B(8));
}

// The meaning of the slot ID depends on the slot type, so this reads both. The caller has checked
// the ID word at offset 9, which implies that the type byte at 5 is present. Below the detail
// levels the number is shown without interpretation.
VOID ShowSlotId(const VIEW &V) {
  UINT8 Type = V.B(5);
  UINT16 Id = V.W(9);
  Out(u" Slot Id:");
  if (V.Level < SHOW_DETAIL) {
    Out(u" 0x%x\n", static_cast<UINT32>(Id));
    return;
  }
  // Codes 4 and 5 are the MCA and EISA rows of kSlotTypes. For these buses the ID is a slot number
  // from 1 to 15, and other values are reported as an error without being shown.
  if (Type == 4 || Type == 5) {
    Out(u"%s", Type == 4 ? u" the logical Micro Channel slot number is:" : u" the logical EISA slot number is:");
    if (Id >= 1 && Id <= 15) {
      Out(u" %d\r\n", static_cast<UINT32>(Id));
    } else {
      Out(u" error, not 1-15.\r\n");
    }
  } else if (Type == 7) {
    Out(u" Identifies the Adapter Number is: %d\r\n", static_cast<UINT32>(Id));
  } else if (Type == 6 || (Type >= 14 && Type <= 18) || (Type >= 0xA5 && Type <= 0xB6)) {
    Out(u" the value present in the Slot Number field of the PCI Interrupt Routing table entry that is associated "
        u"with this slot is: %d\r\n",
        static_cast<UINT32>(Id));
  } else {
    Out(u" undefined Slot Id\r\n");
  }
}

VOID ShowSlot(const VIEW &V) {
  StringField(V, "SlotDesignation", 4);
  if (V.Holds(5, 1)) ShowValue(V.Level, "System Slot Type: ", ROWS(kSlotTypes), V.B(5));
  if (V.Holds(6, 1)) ShowValue(V.Level, "System Slot Data Bus Width: ", ROWS(kSlotWidths), V.B(6));
  if (V.Holds(7, 1)) ShowValue(V.Level, "System Slot Current Usage: ", ROWS(kSlotUsages), V.B(7));
  if (V.Holds(8, 1)) ShowValue(V.Level, "System Slot Length: ", ROWS(kSlotLengths), V.B(8));
  if (V.Holds(9, 2)) ShowSlotId(V);
  if (V.Holds(11, 1)) ShowBits(V.Level, "Slot Characteristics 1: ", ROWS(kSlotCharacteristics1), V.B(11));
  if (V.Since(2, 1) && V.Holds(12, 1))
    ShowBits(V.Level, "Slot Characteristics 2: ", ROWS(kSlotCharacteristics2), V.B(12));
  if (V.Since(2, 6)) {
    HexWordField(V, "SegmentGroupNum", 13);
    if (V.Holds(15, 1)) Out(u"%a: 0x%x\n", "BusNum", static_cast<UINT32>(V.B(15)));
    if (V.Holds(16, 1)) Out(u"%a: 0x%x\n", "DevFuncNum", static_cast<UINT32>(V.B(16)));
  }
  // The peer count at 18 is the required byte; the bus width at 17 lies before it and is then
  // present as well.
  if (V.Since(3, 2) && V.Holds(18, 1)) {
    ByteField(V, "DataBusWidth", 17);
    UINT32 Count = V.B(18);
    Out(u"%a: %d\n", "PeerGroupingCount", Count);
    // Peer groups are five bytes each from offset 19, so the third begins at 29. Holds covers the
    // complete group, which is what allows the direct reads through Group below.
    for (UINT32 N = 0; N < Count && V.Holds(19 + N * 5, 5); N++) {
      const UINT8 *Group = V.At + 19 + N * 5;
      Out(u"Peer %d: Segment 0x%x Bus 0x%x DevFunc 0x%x Width %d\r\n", N + 1,
          static_cast<UINT32>(Group[0] | (Group[1] << 8)), static_cast<UINT32>(Group[2]), static_cast<UINT32>(Group[3]),
          static_cast<UINT32>(Group[4]));
    }
  }
}

// Prints type 10, which stores no device count: pairs of type and string number run from offset 4
// to the end of the formatted area. A length of 8 means two devices, and a single byte left over
// is ignored.
VOID ShowOnboardDevices(const VIEW &V) {
  for (UINT32 Offset = 4; V.Holds(Offset, 2); Offset += 2) {
    // Bit 7 is the enabled flag and the rest is the type: 0x85 is an enabled Ethernet device.
    UINT8 Type = V.B(Offset);
    Out(u"%s", (Type & 0x80) != 0 ? u"Device Enabled\n" : u"Device Disabled\n");
    ShowValue(V.Level, "Onboard Device Type: ", ROWS(kOnboardDeviceTypes), Type & 0x7F);
    Out(u"Description String: %a\n", V.S(Offset + 1));
  }
}

// Prints type 13. Only a count of languages is shown, together with the current one, whose string
// number sits at 21 behind fifteen reserved bytes starting at 6.
VOID ShowLanguages(const VIEW &V) {
  ByteField(V, "InstallableLanguages", 4);
  if (V.Since(2, 1)) {
    ByteField(V, "Flags", 5);
    if (V.Level >= SHOW_DETAIL && V.Holds(5, 1)) {
      Out(u"%s", (V.B(5) & 1) != 0 ? u"Abbreviated format\r\n" : u"Long format\r\n");
    }
  }
  if (V.Holds(6, 15)) {
    Out(u"Reserved: \n");
    PrintHexDump(2, 0, 15, V.At + 6);
  }
  StringField(V, "CurrentLanguages", 21);
}

VOID ShowGroup(const VIEW &V) {
  StringField(V, "GroupName", 4);
  // No member count is stored; it follows from the length, three bytes per member: a type byte and
  // a handle word. A formatted length of 11 gives two members. The test for three bytes keeps a
  // cut-off last member from printing.
  for (UINT32 N = 0, Offset = 5; V.Holds(Offset, 3); N++, Offset += 3) {
    Out(u"ItemType %d: %d\n", N + 1, static_cast<UINT32>(V.B(Offset)));
    Out(u"ItemHandle %d: %d\n", N + 1, static_cast<UINT32>(V.W(Offset + 1)));
  }
}

// One printer for types 18 and 33, which differ in the width of the two addresses. With 32-bit
// addresses the resolution is at 11 + 4 + 4 = 19, with 64-bit ones at 11 + 8 + 8 = 27. Wide
// selects the second layout.
VOID ShowMemoryError(const VIEW &V, BOOLEAN Wide) {
  if (V.Holds(4, 1)) ShowValue(V.Level, "Memory Error Type: ", ROWS(kMemoryErrorTypes), V.B(4));
  if (V.Holds(5, 1)) ShowValue(V.Level, "Memory Error Granularity: ", ROWS(kMemoryErrorGranularities), V.B(5));
  if (V.Holds(6, 1)) ShowValue(V.Level, "Memory Error Operation: ", ROWS(kMemoryErrorOperations), V.B(6));
  HexDwordField(V, "VendorSyndrome", 7);
  if (Wide) {
    QwordField(V, "MemoryArrayErrorAddress", 11);
    QwordField(V, "DeviceErrorAddress", 19);
    HexDwordField(V, "ErrorResolution", 27);
  } else {
    HexDwordField(V, "MemoryArrayErrorAddress", 11);
    HexDwordField(V, "DeviceErrorAddress", 15);
    HexDwordField(V, "ErrorResolution", 19);
  }
}

// Prints type 20. It carries two handles, one to the device and one to the mapped address of its
// array, which tie it to structures printed elsewhere. The 64-bit addresses from version 2.7 start
// at 19.
VOID ShowDeviceMapped(const VIEW &V) {
  HexDwordField(V, "StartingAddress", 4);
  HexDwordField(V, "EndingAddress", 8);
  HexWordField(V, "MemoryDeviceHandle", 12);
  HexWordField(V, "MemoryArrayMappedAddressHandle", 14);
  ByteField(V, "PartitionRowPosition", 16);
  ByteField(V, "InterleavePosition", 17);
  ByteField(V, "InterleavedDataDepth", 18);
  if (V.Since(2, 7)) {
    QwordField(V, "ExtendedStartingAddress", 19);
    QwordField(V, "ExtendedEndingAddress", 27);
  }
}

VOID ShowPointing(const VIEW &V) {
  if (V.Holds(4, 1)) ShowValue(V.Level, "Pointing Device Type: ", ROWS(kPointingTypes), V.B(4));
  if (V.Holds(5, 1)) ShowValue(V.Level, "Pointing Device Interface: ", ROWS(kPointingInterfaces), V.B(5));
  ByteField(V, "NumberOfButtons", 6);
}

// Prints type 22. The battery has two sets of identification fields, plain strings at the start
// and the SBDS values from offset 14 on; both are shown without deciding which is filled in.
VOID ShowBattery(const VIEW &V) {
  StringField(V, "Location", 4);
  StringField(V, "Manufacturer", 5);
  StringField(V, "ManufactureDate", 6);
  StringField(V, "SerialNumber", 7);
  StringField(V, "DeviceName", 8);
  if (V.Holds(9, 1)) ShowValue(V.Level, "Portable Battery Device Chemistry: ", ROWS(kBatteryChemistries), V.B(9));
  WordField(V, "DeviceCapacity", 10);
  WordField(V, "DesignVoltage", 12);
  StringField(V, "SBDSVersionNumber", 14);
  ByteField(V, "MaximumErrorInBatteryData", 15);
  HexWordField(V, "SBDSSerialNumber", 16);
  if (V.Holds(18, 2)) {
    // A date packed in 16 bits: the day in bits 0 to 4, the month in bits 5 to 8 and the years
    // since 1980 in the top seven. 0x2821 splits into day 1, month 1 and 20 years, printed as
    // 2000.
    UINT16 Date = V.W(18);
    Out(u"SBDS Manufacture Date: %02d/%02d/%4d\r\n", static_cast<UINT32>((Date >> 5) & 0x0F),
        static_cast<UINT32>(Date & 0x1F), static_cast<UINT32>(1980 + (Date >> 9)));
  }
  StringField(V, "SBDSDeviceChemistry", 20);
  ByteField(V, "DesignCapacityMultiplier", 21);
  HexDwordField(V, "OEMSpecific", 22);
}

VOID ShowReset(const VIEW &V) {
  if (V.Holds(4, 1)) {
    // Bit fields in one byte. 0x33 means a watchdog is present (bit 5), the boot option is 1,
    // operating system (bits 1 and 2), the option on limit is 2, system utilities (bits 3 and 4),
    // and reset is enabled (bit 0).
    UINT8 Capabilities = V.B(4);
    Out(u"Reset Capabilities: 0x%x\r\n", static_cast<UINT32>(Capabilities));
    if (V.Level >= SHOW_DETAIL) {
      Out(u"%s", (Capabilities & 0x20) != 0 ? u"The system contains a watchdog timer\r\n"
                                            : u"The system does not contain a watchdog timer\r\n");
      // Indexed by two-bit fields, so four entries are enough and no range check is needed. The
      // entries end their own lines, which is why the formats using them have no line end.
      static const CHAR16 *const kBoot[] = {u"Reserved, do not use\r\n", u"Operating system\r\n",
                                            u"System utilities\r\n", u"Do not reboot\r\n"};
      Out(u"Boot Option: %s", kBoot[(Capabilities >> 1) & 3]);
      Out(u"Boot Option on Limit: %s", kBoot[(Capabilities >> 3) & 3]);
      Out(u"%s", (Capabilities & 1) != 0 ? u"The system reset is enabled by the user\n"
                                         : u"The system reset is disabled by the user\n");
    }
  }
  HexWordField(V, "ResetCount", 5);
  HexWordField(V, "ResetLimit", 7);
  HexWordField(V, "TimerInterval", 9);
  HexWordField(V, "Timeout", 11);
}

VOID ShowSecurity(const VIEW &V) {
  if (!V.Holds(4, 1)) return;
  // Four two-bit states, the first in the top bits. 0x46 splits into 1, 0, 1 and 2: power-on
  // password enabled, keyboard password disabled, administrator password enabled, front panel
  // reset not implemented. They are spelled out at each level that gets here.
  UINT8 Settings = V.B(4);
  static const CHAR16 *const kStates[] = {u"Disabled\r\n", u"Enabled\r\n", u"Not Implemented\r\n", u"Unknown\r\n"};
  Out(u"Power-on Password Status: %s", kStates[(Settings >> 6) & 3]);
  Out(u"Keyboard Password Status: %s", kStates[(Settings >> 4) & 3]);
  Out(u"Administrator Password Status: %s", kStates[(Settings >> 2) & 3]);
  Out(u"Front Panel Reset Status: %s", kStates[Settings & 3]);
}

VOID ShowPowerControls(const VIEW &V) {
  static const CHAR8 *const kCaptions[] = {"NextScheduledPowerOnMonth", "NextScheduledPowerOnDayOfMonth",
                                           "NextScheduledPowerOnHour", "NextScheduledPowerOnMinute",
                                           "NextScheduledPowerOnSecond"};
  // Five single bytes from offset 4, in the order of the captions. Hexadecimal output suits them
  // because SMBIOS stores them as binary-coded decimal: 0x12 stands for twelve.
  for (UINT32 N = 0; N < 5; N++) {
    if (V.Holds(4 + N, 1)) Out(u"%a: 0x%x\n", kCaptions[N], static_cast<UINT32>(V.B(4 + N)));
  }
}

// Voltage, temperature and current probes share one layout.
VOID ShowProbe(const VIEW &V, const CHAR8 *LocationCaption) {
  StringField(V, "Description", 4);
  if (V.Holds(5, 1)) {
    // Location in the low five bits, status in the top three. 0x67 splits into location 7,
    // motherboard, and status 3, OK.
    UINT8 LocationAndStatus = V.B(5);
    ShowValue(V.Level, LocationCaption, ROWS(kProbeLocations), LocationAndStatus & 0x1F);
    ShowValue(V.Level, "Status: ", ROWS(kProbeStatus), LocationAndStatus >> 5);
  }
  // The readings are shown as raw words in hexadecimal. Their units differ between voltage,
  // temperature and current, and this shared printer does not convert them.
  HexWordField(V, "MaximumValue", 6);
  HexWordField(V, "MinimumValue", 8);
  HexWordField(V, "Resolution", 10);
  HexWordField(V, "Tolerance", 12);
  HexWordField(V, "Accuracy", 14);
  HexDwordField(V, "OEMDefined", 16);
  HexWordField(V, "NominalValue", 20);
}

VOID ShowCooling(const VIEW &V) {
  HexWordField(V, "TemperatureProbeHandle", 4);
  if (V.Holds(6, 1)) {
    // Packed like the byte of a probe, but with a device type in the low five bits: 0x63 is status
    // 3, OK, and type 3, a fan. Here the status is printed first.
    UINT8 TypeAndStatus = V.B(6);
    ShowValue(V.Level, "Cooling Device Status: ", ROWS(kProbeStatus), TypeAndStatus >> 5);
    ShowValue(V.Level, "Cooling Device Type: ", ROWS(kCoolingTypes), TypeAndStatus & 0x1F);
  }
  ByteField(V, "CoolingUnitGroup", 7);
  HexDwordField(V, "OEMDefined", 8);
  // The two last fields came with different versions, so each has its own gate in addition to the
  // length check.
  if (V.Since(2, 2)) HexWordField(V, "NominalSpeed", 12);
  if (V.Since(2, 7)) StringField(V, "Description", 14);
}

VOID ShowRemoteAccess(const VIEW &V) {
  StringField(V, "ManufacturerName", 4);
  if (!V.Holds(5, 1)) return;
  // Bit 1 is the outbound connection and bit 0 the inbound one. Other bits are not reported.
  UINT8 Connections = V.B(5);
  Out(u"%s", (Connections & 2) != 0 ? u"Outbound Connection Enabled\r\n" : u"Outbound Connection Disabled\r\n");
  Out(u"%s", (Connections & 1) != 0 ? u"Inbound Connection Enabled\r\n" : u"Inbound Connection Disabled\r\n");
}

VOID ShowManagementDevice(const VIEW &V) {
  StringField(V, "Description", 4);
  if (V.Holds(5, 1)) ShowValue(V.Level, "Management Device Type: ", ROWS(kManagementDeviceTypes), V.B(5));
  HexDwordField(V, "Address", 6);
  if (V.Holds(10, 1)) ShowValue(V.Level, "Management Device Address Type: ", ROWS(kManagementAddressTypes), V.B(10));
}

// Prints type 35, which holds only a description and three handles. They are printed as numbers
// and not followed to the structures they name.
VOID ShowManagementComponent(const VIEW &V) {
  StringField(V, "Description", 4);
  HexWordField(V, "ManagementDeviceHandle", 5);
  HexWordField(V, "ComponentHandle", 7);
  HexWordField(V, "ThresholdHandle", 9);
}

VOID ShowThresholds(const VIEW &V) {
  // The order matches the layout, lower before upper for each severity, since the caption's index
  // also gives the offset of the word: entry 3 is read at 4 + 3 * 2 = 10.
  static const CHAR8 *const kCaptions[] = {"LowerThresholdNonCritical",    "UpperThresholdNonCritical",
                                           "LowerThresholdCritical",       "UpperThresholdCritical",
                                           "LowerThresholdNonRecoverable", "UpperThresholdNonRecoverable"};
  for (UINT32 N = 0; N < 6; N++) HexWordField(V, kCaptions[N], 4 + N * 2);
}

VOID ShowMemoryChannel(const VIEW &V) {
  if (V.Holds(4, 1)) ShowValue(V.Level, "Memory Channel Type: ", ROWS(kMemoryChannelTypes), V.B(4));
  ByteField(V, "MaximumChannelLoad", 5);
  ByteField(V, "MemoryDeviceCount", 6);
  UINT32 Count = V.B(6);
  // Each device takes three bytes from offset 7, a load byte and then its handle, so the handle of
  // entry N is at 8 + N * 3. A missing count byte reads as zero and nothing is listed.
  for (UINT32 N = 0; N < Count && V.Holds(7 + N * 3, 3); N++) {
    Out(u"Device Load: 0x%02x,", static_cast<UINT32>(V.B(7 + N * 3)));
    Out(u"Device Handle: 0x%04x\r\n", static_cast<UINT32>(V.W(8 + N * 3)));
  }
}

VOID ShowIpmi(const VIEW &V) {
  if (V.Holds(4, 1)) ShowValue(V.Level, "Interface Type: ", ROWS(kIpmiInterfaces), V.B(4));
  if (V.Holds(5, 1)) Out(u"%a: 0x%x\n", "IPMISpecificationRevision", static_cast<UINT32>(V.B(5)));
  if (V.Holds(6, 1)) Out(u"%a: 0x%x\n", "I2CSlaveAddress", static_cast<UINT32>(V.B(6)));
  if (V.Holds(7, 1)) Out(u"%a: 0x%x\n", "NVStorageDeviceAddress", static_cast<UINT32>(V.B(7)));
  // Printed as the full stored 64-bit value, with any flag bits firmware keeps in it left in
  // place.
  QwordField(V, "BaseAddress", 8);
}

VOID ShowPowerSupply(const VIEW &V) {
  ByteField(V, "PowerUnitGroup", 4);
  StringField(V, "Location", 5);
  StringField(V, "DeviceName", 6);
  StringField(V, "Manufacturer", 7);
  StringField(V, "SerialNumber", 8);
  StringField(V, "AssetTagNumber", 9);
  StringField(V, "ModelPartNumber", 10);
  StringField(V, "RevisionLevel", 11);
  HexWordField(V, "MaxPowerCapacity", 12);
  if (V.Holds(14, 2)) {
    // Packed characteristics. 0x11A2 gives type 4, switching (bits 10 to 13), status 3, OK (bits 7
    // to 9), range switching 4, auto-switch (bits 3 to 6), and of the three low flags only present
    // is set: plugged in, present, not hot replaceable.
    UINT16 C = V.W(14);
    Out(u"Power Supply Characteristics: 0x%x\r\n", static_cast<UINT32>(C));
    if (V.Level >= SHOW_DETAIL) {
      static const CHAR16 *const kTypes[] = {u"Reserved", u"Other", u"Unknown",   u"Linear",   u"Switching",
                                             u"Battery",  u"UPS",   u"Converter", u"Regulator"};
      static const CHAR16 *const kStatus[] = {u"Reserved", u"Other", u"Unknown", u"OK", u"Non-critical", u"Critical"};
      static const CHAR16 *const kSwitching[] = {u"Reserved",    u"Other",      u"Unknown",       u"Manual",
                                                 u"Auto-switch", u"Wide range", u"Not applicable"};
      UINT32 Type = (C >> 10) & 0x0F;
      UINT32 Status = (C >> 7) & 7;
      UINT32 Switching = (C >> 3) & 0x0F;
      // These fields can hold more values than their tables have entries, for example 15 for a
      // type against nine names. Each index is therefore compared with the table size, and the
      // excess is shown as reserved.
      Out(u"Power supply type: %s\r\n", Type < ARRAY_SIZE(kTypes) ? kTypes[Type] : u"Reserved");
      Out(u"Status: %s\r\n", Status < ARRAY_SIZE(kStatus) ? kStatus[Status] : u"Reserved");
      Out(u"Input voltage range switching: %s\r\n",
          Switching < ARRAY_SIZE(kSwitching) ? kSwitching[Switching] : u"Reserved");
      Out(u"%s",
          (C & 4) != 0 ? u"Power supply is unplugged from the wall\r\n" : u"Power supply is plugged in the wall\r\n");
      Out(u"%s", (C & 2) != 0 ? u"Power supply is present\r\n" : u"Power supply is not present\r\n");
      Out(u"%s", (C & 1) != 0 ? u"Power supply is hot replaceable\r\n" : u"Power supply is not hot replaceable\r\n");
    }
  }
  HexWordField(V, "InputVoltageProbeHandle", 16);
  HexWordField(V, "CoolingDeviceHandle", 18);
  HexWordField(V, "InputCurrentProbeHandle", 20);
}

VOID ShowAdditional(const VIEW &V) {
  ByteField(V, "NumberOfAdditionalInformationEntries", 4);
  UINT32 Count = V.B(4);
  UINT32 Offset = 5;
  for (UINT32 N = 0; N < Count && V.Holds(Offset, 5); N++) {
    // The entry's first byte is its full length, including the five fixed bytes: length, a handle
    // word, an offset byte and a string number. The loop condition has already made sure that
    // these five are inside.
    UINT32 Length = V.B(Offset);
    // An entry shorter than its fixed part, or one past the structure, ends the list.
    if (Length < 5 || !V.Holds(Offset, Length)) break;
    Out(u"Referenced Handle: 0x%x, Offset: 0x%x\r\n", static_cast<UINT32>(V.W(Offset + 1)),
        static_cast<UINT32>(V.B(Offset + 3)));
    StringField(V, "String", Offset + 4);
    Out(u"%a: \n", "Value");
    // What remains after the fixed part is the value, and its width varies. The length check above
    // keeps this subtraction from going negative. An entry of 7 bytes at offset 5 has its value at
    // 10 and 11, and the next entry starts at 12.
    PrintHexDump(2, 0, Length - 5, V.At + Offset + 5);
    Offset += Length;
  }
}

// Prints type 41, which describes one device, whereas type 10 packs several into a structure. The
// type byte is split the same way, with the enabled flag in bit 7.
VOID ShowOnboardExtended(const VIEW &V) {
  StringField(V, "ReferenceDesignation", 4);
  if (V.Holds(5, 1)) {
    UINT8 Type = V.B(5);
    Out(u"%s", (Type & 0x80) != 0 ? u"Device Enabled\n" : u"Device Disabled\n");
    ShowValue(V.Level, "Onboard Device Type: ", ROWS(kOnboardDeviceTypes), Type & 0x7F);
  }
  ByteField(V, "DeviceTypeInstance", 6);
  HexWordField(V, "SegmentGroupNum", 7);
  if (V.Holds(9, 1)) Out(u"%a: 0x%x\n", "BusNum", static_cast<UINT32>(V.B(9)));
  if (V.Holds(10, 1)) Out(u"%a: 0x%x\n", "DevFuncNum", static_cast<UINT32>(V.B(10)));
}

VOID ShowHostInterface(const VIEW &V) {
  if (V.Holds(4, 1)) ShowValue(V.Level, "Management Controller Interface Type: ", ROWS(kHostInterfaces), V.B(4));
  ByteField(V, "InterfaceTypeSpecificDataLength", 5);
  UINT32 Length = V.B(5);
  // The block is dumped in full or not at all: if the stated length passes the formatted area,
  // only the length has been printed.
  if (Length != 0 && V.Holds(6, Length)) {
    Out(u"%a: \n", "InterfaceTypeSpecificData");
    PrintHexDump(2, 0, Length, V.At + 6);
  }
}

VOID ShowTpm(const VIEW &V) {
  if (V.Holds(4, 4)) {
    // Four vendor characters plus room for a terminator, since the field in the structure has none
    // and the text is printed as a string.
    CHAR8 Vendor[5];
    CopyAnchor(V.At + 4, 4, Vendor);
    Out(u"%a: %a\n", "VendorID", static_cast<const CHAR8 *>(Vendor));
  }
  ByteField(V, "MajorSpecVersion", 8);
  ByteField(V, "MinorSpecVersion", 9);
  HexDwordField(V, "FirmwareVersion1", 10);
  HexDwordField(V, "FirmwareVersion2", 14);
  StringField(V, "Description", 18);
  // The field is eight bytes wide and all of it must be present, though only the low half is
  // passed on: the named bits are 2 to 5. The next field accordingly starts at 27.
  if (V.Holds(19, 8)) ShowBits(V.Level, "Characteristics: ", ROWS(kTpmCharacteristics), V.D(19));
  HexDwordField(V, "OemDefined", 27);
}

}  // namespace

// Accepts any byte: a level past the table gives a fixed text and not a read beyond the array. The
// result is constant storage and must not be freed.
const CHAR8 *LevelName(UINT8 Level) { return Level < ARRAY_SIZE(kLevelNames) ? kLevelNames[Level] : "Undefined type"; }

// Both ends of a row are inclusive, and the first matching row wins, so a narrow row must come
// before a range that contains it. Returns null when no row matches; callers have to test for
// that, and several use it to choose their own wording.
const CHAR8 *LookUpValueText(const VALUE_TEXT *Rows, UINTN Count, UINT16 Value) {
  for (UINTN Row = 0; Row < Count; Row++) {
    if (Value >= Rows[Row].Low && Value <= Rows[Row].High) return Rows[Row].Text;
  }
  return nullptr;
}

// Size is the full length including strings, and Major and Minor give the version of the table.
// The caller must supply At with Size readable bytes; everything else is checked here or in the
// VIEW.
VOID ShowStructure(const UINT8 *At, UINT32 Size, UINT8 Level, UINT8 Major, UINT8 Minor) {
  // Type, length and handle take four bytes and are read directly below. Anything shorter is
  // dropped without output.
  if (Size < 4) return;
  // The stated length is capped at what the caller supplied: a length byte of 0x30 with a Size of
  // 20 leaves 20. All later bounds checks rest on this. A stated length that is too small just
  // makes the fields count as absent.
  VIEW V{At, Size, At[1] <= Size ? At[1] : Size, Level, static_cast<UINT16>((Major << 8) | Minor)};
  UINT8 Type = At[0];
  const CHAR8 *Name = LookUpValueText(ROWS(kStructureTypes), Type);
  Out(u"Structure Type:%a\n", Name != nullptr ? Name : " Undefined Value");
  // Shows the length as stored, before the cap, so a structure that claims more than it has can be
  // recognized by comparing the two.
  Out(u"Format part Len : %d\r\n", static_cast<UINT32>(At[1]));
  Out(u"Structure Handle: %d\r\n", static_cast<UINT32>(At[2] | (At[3] << 8)));
  // The header lines are the whole outline. This tests for that one level only, so SHOW_NONE goes
  // on to the type printers.
  if (Level == SHOW_OUTLINE) return;
  switch (Type) {
    case 0:
      ShowBios(V);
      break;
    case 1:
      ShowSystem(V);
      break;
    case 2:
      ShowBaseBoard(V);
      break;
    case 3:
      ShowChassis(V);
      break;
    case 4:
      ShowProcessor(V);
      break;
    case 5:
      ShowMemoryController(V);
      break;
    case 6:
      ShowMemoryModule(V);
      break;
    case 7:
      ShowCache(V);
      break;
    // Both types have the same layout, a count followed by strings, and differ only in the name
    // printed above.
    case 11:
    case 12:
      ShowStrings(V);
      break;
    case 15:
      ShowEventLog(V);
      break;
    case 16:
      ShowMemoryArray(V);
      break;
    case 17:
      ShowMemoryDevice(V);
      break;
    case 19:
      ShowArrayMapped(V);
      break;
    case 8:
      ShowPortConnector(V);
      break;
    case 9:
      ShowSlot(V);
      break;
    case 10:
      ShowOnboardDevices(V);
      break;
    case 13:
      ShowLanguages(V);
      break;
    case 14:
      ShowGroup(V);
      break;
    case 18:
    case 33:
      // The type itself selects the address width: 33 is the 64-bit form.
      ShowMemoryError(V, Type == 33);
      break;
    case 20:
      ShowDeviceMapped(V);
      break;
    case 21:
      ShowPointing(V);
      break;
    case 22:
      ShowBattery(V);
      break;
    case 23:
      ShowReset(V);
      break;
    case 24:
      ShowSecurity(V);
      break;
    case 25:
      ShowPowerControls(V);
      break;
    case 26:
      // The three probe types share one printer, and the caption is what tells them apart in the
      // output.
      ShowProbe(V, "Voltage Probe - Location: ");
      break;
    case 27:
      ShowCooling(V);
      break;
    case 28:
      ShowProbe(V, "Temperature Probe - Location: ");
      break;
    case 29:
      ShowProbe(V, "Electrical Current Probe - Location: ");
      break;
    case 30:
      ShowRemoteAccess(V);
      break;
    case 34:
      ShowManagementDevice(V);
      break;
    case 35:
      ShowManagementComponent(V);
      break;
    case 36:
      ShowThresholds(V);
      break;
    case 37:
      ShowMemoryChannel(V);
      break;
    case 38:
      ShowIpmi(V);
      break;
    case 39:
      ShowPowerSupply(V);
      break;
    case 40:
      ShowAdditional(V);
      break;
    case 41:
      ShowOnboardExtended(V);
      break;
    case 42:
      ShowHostInterface(V);
      break;
    case 43:
      ShowTpm(V);
      break;
    case 31:
      Out(u"This structure is Type31, reserved by BIS (Boot Integrity Services)\r\n");
      break;
    case 32:
      ShowBoot(V);
      break;
    case 126:
      Out(u"Inactive structure --- Needn't interpret it.\r\n");
      break;
    case 127:
      Out(u"This structure indicates the End-of-table!\r\n");
      break;
    // Reached by types 44 to 125 and from 128 up, which have no printer. The header lines have
    // been printed by then, so the structure is still visible in the listing.
    default:
      Out(u"Structure Type undefined!\r\n");
      break;
  }
}

}  // namespace smbios
