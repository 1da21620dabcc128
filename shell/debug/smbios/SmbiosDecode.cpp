// SMBIOS structure display. Every field is read only when the structure's formatted area holds it, and
// the event log only within its log area.
#include "SmbiosDecode.h"

#include "SmbiosTable.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ShellClient.h"

namespace smbios {

namespace {

template <typename... Args>
VOID Out(print_check::WideFormat<Args...> Format, Args... Values) {
  PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, Format, Values...);
}

#define ROWS(Name) Name, ARRAY_SIZE(Name)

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

const VALUE_TEXT kProcessorFamilies2[] = {
    {0x100, 0x100, "ARMv7\n"},   {0x101, 0x101, "ARMv8\n"},   {0x104, 0x104, "SH-3\n"},
    {0x105, 0x105, "SH-4\n"},    {0x118, 0x118, "ARM\n"},     {0x119, 0x119, "StrongARM\n"},
    {0x12C, 0x12C, "6x86\n"},    {0x12D, 0x12D, "MediaGX\n"}, {0x12E, 0x12E, "MII\n"},
    {0x140, 0x140, "WinChip\n"}, {0x15E, 0x15E, "DSP\n"},     {0x1F4, 0x1F4, "Video Processor\n"},
};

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

struct BIT_TEXT {
  UINT8 Bit;
  const CHAR8 *Text;
};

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

const CHAR8 *const kLevelNames[] = {"SHOW_NONE", "SHOW_OUTLINE", "SHOW_NORMAL", "SHOW_DETAIL", "SHOW_ALL"};

// A structure's formatted area with bounded reads.
struct VIEW {
  const UINT8 *At;
  UINT32 Size;       // with strings
  UINT32 Formatted;  // formatted length
  UINT8 Level;
  UINT16 Version;  // major << 8 | minor
  BOOLEAN Holds(UINT32 Offset, UINT32 Width) const { return Offset + Width <= Formatted; }
  UINT8 B(UINT32 Offset) const { return Holds(Offset, 1) ? At[Offset] : 0; }
  UINT16 W(UINT32 Offset) const {
    return Holds(Offset, 2) ? static_cast<UINT16>(At[Offset] | (At[Offset + 1] << 8)) : 0;
  }
  UINT32 D(UINT32 Offset) const {
    return Holds(Offset, 4) ? static_cast<UINT32>(W(Offset)) | (static_cast<UINT32>(W(Offset + 2)) << 16) : 0;
  }
  UINT64 Q(UINT32 Offset) const {
    return Holds(Offset, 8) ? static_cast<UINT64>(D(Offset)) | (static_cast<UINT64>(D(Offset + 4)) << 32) : 0;
  }
  const CHAR8 *S(UINT32 Offset) const {
    const CHAR8 *Text = FindString(At, Size, B(Offset));
    return Text != nullptr ? Text : "";
  }
  BOOLEAN Since(UINT8 Major, UINT8 Minor) const { return Version >= ((Major << 8) | Minor); }
};

VOID StringField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 1)) Out(u"%a: %a\n", Caption, V.S(Offset));
}
VOID ByteField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 1)) Out(u"%a: %d\n", Caption, static_cast<UINT32>(V.B(Offset)));
}
VOID WordField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 2)) Out(u"%a: %d\n", Caption, static_cast<UINT32>(V.W(Offset)));
}
VOID HexWordField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 2)) Out(u"%a: 0x%x\n", Caption, static_cast<UINT32>(V.W(Offset)));
}
VOID HexDwordField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 4)) Out(u"%a: 0x%x\n", Caption, V.D(Offset));
}
VOID DwordField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 4)) Out(u"%a: %d\n", Caption, V.D(Offset));
}
VOID QwordField(const VIEW &V, const CHAR8 *Caption, UINT32 Offset) {
  if (V.Holds(Offset, 8)) Out(u"%a: 0x%lx\n", Caption, V.Q(Offset));
}

// Caption, then the raw value at SHOW_NORMAL or the text at the detail levels.
VOID ShowValue(UINT8 Level, const CHAR8 *Caption, const VALUE_TEXT *Rows, UINTN Count, UINT32 Value) {
  Out(u"%a", Caption);
  if (Level == SHOW_NONE) return;
  if (Level == SHOW_NORMAL || Level == SHOW_OUTLINE) {
    Out(u"0x%x\n", Value);
    return;
  }
  const CHAR8 *Text = Value <= 0xFFFF ? LookUpValueText(Rows, Count, static_cast<UINT16>(Value)) : nullptr;
  if (Text == nullptr) {
    Out(u"Undefined Value\n");
  } else {
    Out(u"%a\n", Text);
  }
}

VOID ShowBitList(const BIT_TEXT *Rows, UINTN Count, UINT32 Value) {
  UINT32 Named = 0;
  BOOLEAN Any = FALSE;
  for (UINTN Row = 0; Row < Count; Row++) {
    UINT32 Mask = 1u << Rows[Row].Bit;
    Named |= Mask;
    if ((Value & Mask) == 0) continue;
    Out(u"%s%a", Any ? u" | " : u"", Rows[Row].Text);
    Any = TRUE;
  }
  if (!Any && (Value & Named) == 0) Out(u"No Info");
  if ((Value & ~Named) != 0) Out(u"\r\nIt also has reserved bits set 1 --- reserved bits: 0x%x", Value & ~Named);
  Out(u"\n");
}

VOID ShowBits(UINT8 Level, const CHAR8 *Caption, const BIT_TEXT *Rows, UINTN Count, UINT32 Value) {
  Out(u"%a", Caption);
  if (Level == SHOW_NONE) return;
  if (Level <= SHOW_NORMAL) {
    Out(u"0x%x\n", Value);
    return;
  }
  ShowBitList(Rows, Count, Value);
}

VOID ShowBios(const VIEW &V) {
  StringField(V, "Vendor", 4);
  StringField(V, "BiosVersion", 5);
  HexWordField(V, "BiosSegment", 6);
  StringField(V, "BiosReleaseDate", 8);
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
    if (V.Holds(21, 0)) {
      UINT32 Count = V.B(19);
      UINT32 RecordLength = V.B(20);
      UINT32 After = 21 + Count * RecordLength;
      if (V.Since(2, 7) && V.Holds(After, 1)) StringField(V, "SKUNumber", After);
    }
  }
}

VOID ShowProcessor(const VIEW &V) {
  StringField(V, "SocketDesignation", 4);
  if (V.Holds(5, 1)) ShowValue(V.Level, "Processor Type: ", ROWS(kProcessorTypes), V.B(5));
  if (V.Holds(6, 1)) {
    UINT8 Family = V.B(6);
    if (Family == 0xFE && V.Since(2, 6) && V.Formatted > 40) {
      Out(u"Processor Family: ");
      if (V.Level == SHOW_NONE) {
      } else if (V.Level <= SHOW_NORMAL) {
        Out(u"0x%x\n", static_cast<UINT32>(V.W(40)));
      } else {
        const CHAR8 *Text = LookUpValueText(ROWS(kProcessorFamilies2), V.W(40));
        if (Text != nullptr) {
          Out(u"%a", Text);
        } else {
          Out(u"Undefined processor family and type\r\n");
        }
      }
    } else {
      Out(u"Processor Family: ");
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
  if (V.Holds(8, 8)) {
    Out(u"ProcessorId: \n");
    PrintHexDump(2, 0, 8, V.At + 8);
  }
  StringField(V, "ProcessorVersion", 16);
  if (V.Holds(17, 1)) {
    UINT8 Voltage = V.B(17);
    Out(u"Processor Voltage: ");
    if ((Voltage & 0x80) != 0) {
      Out(u"Processor current voltage = (%d/10)V\r\n", static_cast<UINT32>(Voltage & 0x7F));
    } else {
      if ((Voltage & 1) != 0) Out(u"5V is supported\r\n");
      if ((Voltage & 2) != 0) Out(u"3.3V is supported\r\n");
      if ((Voltage & 4) != 0) Out(u"2.9V is supported\r\n");
      for (UINT32 Bit = 3; Bit < 7; Bit++) {
        if ((Voltage & (1u << Bit)) != 0) Out(u"Error, reserved BIT %d must be zero\r\n", Bit);
      }
    }
  }
  WordField(V, "ExternalClock", 18);
  WordField(V, "MaxSpeed", 20);
  WordField(V, "CurrentSpeed", 22);
  if (V.Holds(24, 1)) {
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
    Out(u"%a\r\n", kCpuStates[Status & 7]);
  }
  if (V.Holds(25, 1)) ShowValue(V.Level, "Processor Upgrade: ", ROWS(kProcessorUpgrades), V.B(25));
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
  if (V.Since(3, 0)) {
    WordField(V, "CoreCount2", 42);
    WordField(V, "EnabledCoreCount2", 44);
    WordField(V, "ThreadCount2", 46);
  }
}

VOID ShowCache(const VIEW &V) {
  StringField(V, "SocketDesignation", 4);
  if (V.Holds(5, 2)) {
    UINT16 Configuration = V.W(5);
    Out(u"Cache Configuration: 0x%x\r\n", static_cast<UINT32>(Configuration));
    if (V.Level >= SHOW_DETAIL) {
      Out(u"Cache Level: %d\r\n", static_cast<UINT32>((Configuration & 7) + 1));
      Out(u"%s", (Configuration & 8) != 0 ? u"Socketed\r\n" : u"Not Socketed\r\n");
      static const CHAR16 *const kLocations[] = {u"Internal\r\n", u"External\r\n", u"Reserved\r\n", u"Unknown\r\n"};
      Out(u"%s", kLocations[(Configuration >> 5) & 3]);
      Out(u"%s", (Configuration & 0x80) != 0 ? u"Enabled\r\n" : u"Disabled\r\n");
      static const CHAR16 *const kPolicies[] = {u"Write Through\r\n", u"Write Back\r\n",
                                                u"Varies with Memory Address\r\n", u"Unknown\r\n"};
      Out(u"%s", kPolicies[(Configuration >> 8) & 3]);
    }
  }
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

VOID ShowStrings(const VIEW &V) {
  if (!V.Holds(4, 1)) return;
  UINT32 Count = V.B(4);
  Out(u"%a: %d\n", "StringCount", Count);
  for (UINT32 N = 1; N <= Count; N++) {
    const CHAR8 *Text = FindString(V.At, V.Size, static_cast<UINT8>(N));
    if (Text == nullptr) break;
    Out(u"%a\n", Text);
  }
}

VOID ShowDate(const UINT8 *Record) {
  UINT8 Year = Record[2];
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

UINT32 ReadD(const UINT8 *At) {
  return static_cast<UINT32>(At[0]) | (static_cast<UINT32>(At[1]) << 8) | (static_cast<UINT32>(At[2]) << 16) |
         (static_cast<UINT32>(At[3]) << 24);
}

VOID ShowManagementType(UINT32 Value) {
  Out(u"System Management Type: ");
  if ((Value & 0x80000000u) != 0) {
    Out(u"OEM assigned\r\n");
  } else if (Value <= 0x30) {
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
  UINT8 Format = Record[8];
  ShowValue(SHOW_DETAIL, "Event Log Variable Data Format Type: ", ROWS(kEventLogDataFormats), Format);
  auto Room = [&](UINT32 Bytes) { return 9 + Bytes <= Length; };
  switch (Format) {
    case 0:
      Out(u"No standard format data is available\r\n");
      break;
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
    case 4:
      if (!Room(8)) break;
      Out(u"POST Results Bitmap - First DWORD:\r\n");
      ShowBitList(ROWS(kPostBitmap1), ReadD(Record + 9));
      Out(u"POST Results Bitmap - Second DWORD:\r\n");
      ShowBitList(ROWS(kPostBitmap2), ReadD(Record + 13));
      break;
    case 5:
    case 6:
      if (!Room(4)) break;
      ShowManagementType(ReadD(Record + 9));
      if (Format == 6 && Room(8)) Out(u"multiple-event counter: 0x%x\r\n", ReadD(Record + 13));
      break;
    default:
      if (Format < 128) {
        Out(u"Unused, available for assignment by this specification\r\n");
      } else {
        Out(u"Available for system- and OEM-specific assignments\r\n");
      }
      break;
  }
}

VOID ShowEventLogArea(const VIEW &V) {
  UINT32 AreaLength = V.W(4);
  UINT32 HeaderStart = V.W(6);
  UINT32 DataStart = V.W(8);
  const UINT8 *Area = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(V.D(16)));
  if (Area == nullptr || AreaLength == 0) return;
  if (V.B(20) == 1 && HeaderStart + 16 <= AreaLength) {
    const UINT8 *Header = Area + HeaderStart;
    Out(u"System Event Log Header Type1 Format:\r\n");
    Out(u"OEMReserved: \n");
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
  UINT32 Offset = DataStart;
  // Each record carries its own length: one shorter than its fixed part, or one that passes the area,
  // ends the walk.
  while (Offset + 2 <= AreaLength) {
    const UINT8 *Record = Area + Offset;
    if (Record[0] == 0xFF) break;
    UINT32 Length = Record[1] & 0x7F;
    if (Length < 8 || Offset + Length > AreaLength) {
      Out(u"Event log record at offset 0x%x has a bad length: %d\r\n", Offset, Length);
      break;
    }
    ShowValue(SHOW_DETAIL, "Event Log Type: ", ROWS(kEventLogTypes), Record[0]);
    Out(u"Log Header Len: %d\r\n", Length);
    Out(u"%s", (Record[1] & 0x80) != 0 ? u"This record has been read\r\n" : u"This record has not been read\r\n");
    Out(u"Date/Time: ");
    UINT8 Year = Record[2];
    BOOLEAN DateValid = (Year <= 0x79 || (Year >= 0x80 && Year <= 0x99)) && (Year & 0x0F) <= 9;
    ShowDate(Record);
    if (DateValid && Length > 8) ShowRecordData(Record, Length);
    Offset += Length;
  }
}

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
    if (Width >= 2 && V.Level >= SHOW_DETAIL) {
      for (UINT32 N = 0; N < Count && V.Holds(23 + N * Width, 2); N++) {
        Out(u"Supported Event Log Type Descriptors %d:\r\n", N + 1);
        ShowValue(V.Level, "Event Log Type: ", ROWS(kEventLogTypes), V.B(23 + N * Width));
        ShowValue(V.Level, "Event Log Variable Data Format Type: ", ROWS(kEventLogDataFormats),
                  V.B(23 + N * Width + 1));
      }
    }
  }
  if (V.Level < SHOW_DETAIL || !V.Holds(20, 0)) return;
  if (Method != 3) {
    Out(u"Access Method %d has not supported\r\n", static_cast<UINT32>(Method));
    return;
  }
  ShowEventLogArea(V);
}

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

VOID ShowMemoryDevice(const VIEW &V) {
  HexWordField(V, "MemoryArrayHandle", 4);
  HexWordField(V, "MemoryErrorInformationHandle", 6);
  WordField(V, "TotalWidth", 8);
  WordField(V, "DataWidth", 10);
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
  if (V.Since(2, 6)) HexWordField(V, "Attributes", 27);
  if (V.Since(2, 7)) {
    DwordField(V, "ExtendedSize", 28);
    WordField(V, "ConfiguredMemoryClockSpeed", 32);
  }
  if (V.Since(2, 8)) {
    WordField(V, "MinimumVoltage", 34);
    WordField(V, "MaximumVoltage", 36);
    WordField(V, "ConfiguredVoltage", 38);
  }
}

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
  const CHAR8 *Text = LookUpValueText(ROWS(kBootStatus), Status);
  Out(u"%a\n", Text != nullptr ? Text : " Reserved for future assignment via this specification");
}

}  // namespace

const CHAR8 *LevelName(UINT8 Level) { return Level < ARRAY_SIZE(kLevelNames) ? kLevelNames[Level] : "Undefined type"; }

const CHAR8 *LookUpValueText(const VALUE_TEXT *Rows, UINTN Count, UINT16 Value) {
  for (UINTN Row = 0; Row < Count; Row++) {
    if (Value >= Rows[Row].Low && Value <= Rows[Row].High) return Rows[Row].Text;
  }
  return nullptr;
}

VOID ShowStructure(const UINT8 *At, UINT32 Size, UINT8 Level, UINT8 Major, UINT8 Minor) {
  if (Size < 4) return;
  VIEW V{At, Size, At[1] <= Size ? At[1] : Size, Level, static_cast<UINT16>((Major << 8) | Minor)};
  UINT8 Type = At[0];
  const CHAR8 *Name = LookUpValueText(ROWS(kStructureTypes), Type);
  Out(u"Structure Type:%a\n", Name != nullptr ? Name : " Undefined Value");
  Out(u"Format part Len : %d\r\n", static_cast<UINT32>(At[1]));
  Out(u"Structure Handle: %d\r\n", static_cast<UINT32>(At[2] | (At[3] << 8)));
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
    case 7:
      ShowCache(V);
      break;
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
    default:
      Out(u"Structure Type undefined!\r\n");
      break;
  }
}

}  // namespace smbios
