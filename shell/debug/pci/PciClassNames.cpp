// The class-code names: base class, subclass and programming interface, as the PCI class-code
// assignments name them. Each table ends with a row whose name is null.
#include "PciExplain.h"

#include "shell/support/MessagePrinter.h"

namespace pci {
namespace {

// A subclass without defined programming interfaces.
const PCI_CLASS_NAME_ENTRY kNoInterface[] = {{0x00, u"", nullptr}, {0x00, nullptr, nullptr}};

// Rows hold a code, a name and the table for the next level down. Both subclasses here point to
// kNoInterface, which has a row for interface 0 only, so class 00h, subclass 01h with interface
// 00h is found at all three levels, while interface 01h under it comes out as "UNDEFINED".
const PCI_CLASS_NAME_ENTRY kPre20[] = {{0x00, u"All devices other than VGA", kNoInterface},
                                       {0x01, u"VGA-compatible devices", kNoInterface},
                                       {0x00, nullptr, nullptr}};

// The last four codes are the first four with 80h added, and their texts add bus mastering: 0Ah
// becomes 8Ah. The lookup compares the whole byte and does not test bits, so a combination without
// a row of its own, such as 81h, is reported as "UNDEFINED". A new combination needs its own row.
const PCI_CLASS_NAME_ENTRY kIdeInterfaces[] = {
    {0x00, u"ISA Compatibility mode-only controller", nullptr},
    {0x05, u"PCI native mode-only controller", nullptr},
    {0x0A, u"ISA Compatibility mode controller, supports both channels switched to PCI native mode", nullptr},
    {0x0F, u"PCI native mode controller, supports both channels switched to ISA compatibility mode", nullptr},
    {0x80, u"ISA Compatibility mode-only controller, supports bus mastering", nullptr},
    {0x85, u"PCI native mode-only controller, supports bus mastering", nullptr},
    {0x8A,
     u"ISA Compatibility mode controller, supports both channels switched to PCI native mode, supports bus "
     u"mastering",
     nullptr},
    {0x8F,
     u"PCI native mode controller, supports both channels switched to ISA compatibility mode, supports bus "
     u"mastering",
     nullptr},
    {0x00, nullptr, nullptr}};
// There is no row for interface 00h. The end row also carries code 00h, but FindRow tests the name
// before the code, so 01h/05h/00h gives "UNDEFINED" and not a match on the end row.
const PCI_CLASS_NAME_ENTRY kAtaInterfaces[] = {
    {0x20, u"ADMA single stepping", nullptr}, {0x30, u"ADMA continuous operation", nullptr}, {0x00, nullptr, nullptr}};
// The last column is null in interface tables because the interface is the third and last level;
// ClassNames copies that null into its table pointer, and the loop then ends without using it.
const PCI_CLASS_NAME_ENTRY kSataInterfaces[] = {{0x00, u"Vendor specific", nullptr},
                                                {0x01, u"AHCI 1.0", nullptr},
                                                {0x02, u"Serial Storage Bus", nullptr},
                                                {0x00, nullptr, nullptr}};
// Interface 01h has the same text as 02h in the SATA table. Codes have meaning only under their
// own subclass, so the tables cannot be merged.
const PCI_CLASS_NAME_ENTRY kSasInterfaces[] = {
    {0x00, u"SAS", nullptr}, {0x01, u"Serial Storage Bus", nullptr}, {0x00, nullptr, nullptr}};
// Class code 01h/08h/02h is resolved here to "NVM Express", after kBaseClasses gave "Mass Storage
// Controller" and kMassStorage gave "Non-volatile memory subsystem".
const PCI_CLASS_NAME_ENTRY kNvmInterfaces[] = {{0x00, u"Vendor specific", nullptr},
                                               {0x01, u"NVMHCI 1.0", nullptr},
                                               {0x02, u"NVM Express", nullptr},
                                               {0x03, u"NVM Express administrative controller", nullptr},
                                               {0x00, nullptr, nullptr}};
// Only 00h and 01h are known here; from 02h up, the first two names still appear and just the
// interface name falls back to "UNDEFINED".
const PCI_CLASS_NAME_ENTRY kUfsInterfaces[] = {
    {0x00, u"Vendor specific", nullptr}, {0x01, u"UFSHCI", nullptr}, {0x00, nullptr, nullptr}};
// The third column chooses the table in which the interface byte is looked up. A subclass without
// interfaces of its own must still point to kNoInterface: with a null there, even interface 00h
// would be reported as "UNDEFINED".
const PCI_CLASS_NAME_ENTRY kMassStorage[] = {{0x00, u"SCSI", kNoInterface},
                                             {0x01, u"IDE controller", kIdeInterfaces},
                                             {0x02, u"Floppy disk controller", kNoInterface},
                                             {0x03, u"IPI controller", kNoInterface},
                                             {0x04, u"RAID controller", kNoInterface},
                                             {0x05, u"ATA controller with ADMA interface", kAtaInterfaces},
                                             {0x06, u"Serial ATA controller", kSataInterfaces},
                                             {0x07, u"Serial Attached SCSI (SAS) controller", kSasInterfaces},
                                             {0x08, u"Non-volatile memory subsystem", kNvmInterfaces},
                                             {0x09, u"Universal Flash Storage (UFS) controller", kUfsInterfaces},
                                             {0x80, u"Other mass storage controller", kNoInterface},
                                             {0x00, nullptr, nullptr}};

// The 80h row is an ordinary row and no catch-all. Subclass 80h gives "Other network controller",
// but an unlisted one such as 09h gives "UNDEFINED", and so does the interface below it.
const PCI_CLASS_NAME_ENTRY kNetwork[] = {{0x00, u"Ethernet controller", kNoInterface},
                                         {0x01, u"Token ring controller", kNoInterface},
                                         {0x02, u"FDDI controller", kNoInterface},
                                         {0x03, u"ATM controller", kNoInterface},
                                         {0x04, u"ISDN controller", kNoInterface},
                                         {0x05, u"WorldFip controller", kNoInterface},
                                         {0x06, u"PICMG 2.14 Multi Computing", kNoInterface},
                                         {0x07, u"InfiniBand controller", kNoInterface},
                                         {0x08, u"Host fabric controller", kNoInterface},
                                         {0x80, u"Other network controller", kNoInterface},
                                         {0x00, nullptr, nullptr}};

// Interface tables stand above the subclass table that takes their address, because a name must be
// declared before an initializer can use it. Keep that order when adding one.
const PCI_CLASS_NAME_ENTRY kVgaInterfaces[] = {
    {0x00, u"VGA compatible", nullptr}, {0x01, u"8514 compatible", nullptr}, {0x00, nullptr, nullptr}};
// Only subclass 00h has distinct interfaces: 03h/00h/01h ends in "8514 compatible", whereas
// 03h/02h/01h ends in "UNDEFINED" because kNoInterface has no row 01h.
const PCI_CLASS_NAME_ENTRY kDisplay[] = {{0x00, u"VGA/8514 controller", kVgaInterfaces},
                                         {0x01, u"XGA controller", kNoInterface},
                                         {0x02, u"3D controller", kNoInterface},
                                         {0x80, u"Other display controller", kNoInterface},
                                         {0x00, nullptr, nullptr}};

// Interface 80h marks the same 1.0 interface with vendor extensions. Values between 00h and 80h
// have no row and are not rounded to either one.
const PCI_CLASS_NAME_ENTRY kHdaInterfaces[] = {{0x00, u"High Definition Audio 1.0", nullptr},
                                               {0x80, u"High Definition Audio 1.0 with vendor extensions", nullptr},
                                               {0x00, nullptr, nullptr}};
// Subclasses 01h and 03h are both audio, but only 03h leads to kHdaInterfaces, so an interface of
// 80h is named under 03h and is "UNDEFINED" under 01h.
const PCI_CLASS_NAME_ENTRY kMultimedia[] = {{0x00, u"Video device", kNoInterface},
                                            {0x01, u"Audio device", kNoInterface},
                                            {0x02, u"Computer Telephony device", kNoInterface},
                                            {0x03, u"High Definition Audio device", kHdaInterfaces},
                                            {0x80, u"Other multimedia device", kNoInterface},
                                            {0x00, nullptr, nullptr}};

// The two codes are not adjacent: 05h/02h/10h is the CXL 2.0 memory device, and the values 01h to
// 0Fh between them are unknown to the lookup.
const PCI_CLASS_NAME_ENTRY kCxlInterfaces[] = {
    {0x00, u"Vendor specific", nullptr}, {0x10, u"CXL 2.0 memory device", nullptr}, {0x00, nullptr, nullptr}};
// The class byte 05h in kBaseClasses leads here. Only the CXL row continues to a table of its own;
// the RAM, flash and "other" rows accept interface 00h alone.
const PCI_CLASS_NAME_ENTRY kMemory[] = {{0x00, u"RAM memory controller", kNoInterface},
                                        {0x01, u"Flash memory controller", kNoInterface},
                                        {0x02, u"CXL memory device", kCxlInterfaces},
                                        {0x80, u"Other memory controller", kNoInterface},
                                        {0x00, nullptr, nullptr}};

// Interface 00h repeats the subclass name, so an ordinary bridge prints as "Bridge Device -
// PCI/PCI bridge - PCI/PCI bridge" when the interface is included, and 01h changes the last part
// to "Subtractive decode".
const PCI_CLASS_NAME_ENTRY kP2pInterfaces[] = {
    {0x00, u"PCI/PCI bridge", nullptr}, {0x01, u"Subtractive decode", nullptr}, {0x00, nullptr, nullptr}};
// The interface tells how the bridge presents itself: 00h for transparent mode and 01h for
// end-point mode.
const PCI_CLASS_NAME_ENTRY kRacewayInterfaces[] = {
    {0x00, u"Transparent mode", nullptr}, {0x01, u"End-point mode", nullptr}, {0x00, nullptr, nullptr}};
// The interface says which side of the bridge faces the host processor: 40h for the primary side,
// 80h for the secondary. There is no row for 00h, so a bridge that reports 06h/09h/00h has its
// interface shown as "UNDEFINED".
const PCI_CLASS_NAME_ENTRY kSemiTransparentInterfaces[] = {{0x40,
                                                            u"Primary PCI bus side facing the system host "
                                                            u"processor",
                                                            nullptr},
                                                           {0x80,
                                                            u"Secondary PCI bus side facing the system host "
                                                            u"processor",
                                                            nullptr},
                                                           {0x00, nullptr, nullptr}};
// Reached from bridge subclass 0Bh only. Code 00h is a real row here with a name, distinct from
// the end row that has the same code and a null name.
const PCI_CLASS_NAME_ENTRY kAdvancedSwitchingInterfaces[] = {
    {0x00, u"Custom", nullptr}, {0x01, u"ASI-SIG Defined Portal", nullptr}, {0x00, nullptr, nullptr}};
// Five of the subclasses lead to tables of their own: 04h, 08h, 09h and 0Bh are bridges whose
// interface byte changes the meaning, and the others use kNoInterface. Class code 06h/04h/01h
// therefore reads "Bridge Device - PCI/PCI bridge - Subtractive decode".
const PCI_CLASS_NAME_ENTRY kBridge[] = {{0x00, u"Host/PCI bridge", kNoInterface},
                                        {0x01, u"PCI/ISA bridge", kNoInterface},
                                        {0x02, u"PCI/EISA bridge", kNoInterface},
                                        {0x03, u"PCI/Micro Channel bridge", kNoInterface},
                                        {0x04, u"PCI/PCI bridge", kP2pInterfaces},
                                        {0x05, u"PCI/PCMCIA bridge", kNoInterface},
                                        {0x06, u"NuBus bridge", kNoInterface},
                                        {0x07, u"CardBus bridge", kNoInterface},
                                        {0x08, u"RACEway bridge", kRacewayInterfaces},
                                        {0x09, u"Semi-transparent PCI/PCI bridge", kSemiTransparentInterfaces},
                                        {0x0A, u"InfiniBand/PCI host bridge", kNoInterface},
                                        {0x0B, u"Advanced Switching to PCI host bridge", kAdvancedSwitchingInterfaces},
                                        {0x80, u"Other bridge type", kNoInterface},
                                        {0x00, nullptr, nullptr}};

// The rows are laid out two to a line, so the end row shares its line with 06h. A new code has to
// go before that end row; anything after it is never reached by FindRow.
const PCI_CLASS_NAME_ENTRY kSerialInterfaces[] = {
    {0x00, u"Generic XT-compatible serial controller", nullptr}, {0x01, u"16450-compatible serial controller", nullptr},
    {0x02, u"16550-compatible serial controller", nullptr},      {0x03, u"16650-compatible serial controller", nullptr},
    {0x04, u"16750-compatible serial controller", nullptr},      {0x05, u"16850-compatible serial controller", nullptr},
    {0x06, u"16950-compatible serial controller", nullptr},      {0x00, nullptr, nullptr}};
// Codes 00h to 03h describe the port or controller on the host side, and FEh the IEEE1284 target
// device at the other end. The gap between 03h and FEh costs nothing because rows are searched and
// not indexed.
const PCI_CLASS_NAME_ENTRY kParallelInterfaces[] = {{0x00, u"Parallel port", nullptr},
                                                    {0x01, u"Bi-directional parallel port", nullptr},
                                                    {0x02, u"ECP 1.X compliant parallel port", nullptr},
                                                    {0x03, u"IEEE1284 controller", nullptr},
                                                    {0xFE, u"IEEE1284 target device", nullptr},
                                                    {0x00, nullptr, nullptr}};
// Codes 01h to 04h name the serial interface that a Hayes compatible modem presents, in the same
// order as 01h to 04h in kSerialInterfaces, which stops at a later code. The two tables are
// separate and must be changed separately.
const PCI_CLASS_NAME_ENTRY kModemInterfaces[] = {{0x00, u"Generic modem", nullptr},
                                                 {0x01, u"Hayes compatible modem, 16450-compatible interface", nullptr},
                                                 {0x02, u"Hayes compatible modem, 16550-compatible interface", nullptr},
                                                 {0x03, u"Hayes compatible modem, 16650-compatible interface", nullptr},
                                                 {0x04, u"Hayes compatible modem, 16750-compatible interface", nullptr},
                                                 {0x00, nullptr, nullptr}};
// The serial, parallel and modem rows have interface tables; the multiport controller, GPIB and
// Smart Card rows do not. Class code 07h/00h/02h ends in "16550-compatible serial controller",
// while 07h/02h/02h ends in "UNDEFINED".
const PCI_CLASS_NAME_ENTRY kCommunication[] = {
    {0x00, u"Serial controller", kSerialInterfaces},         {0x01, u"Parallel port", kParallelInterfaces},
    {0x02, u"Multiport serial controller", kNoInterface},    {0x03, u"Modem", kModemInterfaces},
    {0x04, u"GPIB (IEEE 488.1/2) controller", kNoInterface}, {0x05, u"Smart Card", kNoInterface},
    {0x80, u"Other communication device", kNoInterface},     {0x00, nullptr, nullptr}};

// Codes 00h to 02h are the 8259-style controllers by bus, then the numbering jumps to 10h and 20h
// for the APIC kinds. A value such as 03h has no row.
const PCI_CLASS_NAME_ENTRY kPicInterfaces[] = {{0x00, u"Generic 8259 PIC", nullptr},
                                               {0x01, u"ISA PIC", nullptr},
                                               {0x02, u"EISA PIC", nullptr},
                                               {0x10, u"IO APIC interrupt controller", nullptr},
                                               {0x20, u"IO(x) APIC interrupt controller", nullptr},
                                               {0x00, nullptr, nullptr}};
// The codes follow the same generic, ISA, EISA order as the PIC and timer tables.
const PCI_CLASS_NAME_ENTRY kDmaInterfaces[] = {{0x00, u"Generic 8237 DMA controller", nullptr},
                                               {0x01, u"ISA DMA controller", nullptr},
                                               {0x02, u"EISA DMA controller", nullptr},
                                               {0x00, nullptr, nullptr}};
// Code 03h breaks the generic, ISA, EISA pattern and names the High Performance Event Timer, so
// class code 08h/02h/03h is the HPET.
const PCI_CLASS_NAME_ENTRY kTimerInterfaces[] = {{0x00, u"Generic 8254 system timer", nullptr},
                                                 {0x01, u"ISA system timer", nullptr},
                                                 {0x02, u"EISA system timers", nullptr},
                                                 {0x03, u"High Performance Event Timer", nullptr},
                                                 {0x00, nullptr, nullptr}};
// Unlike the PIC, DMA and timer tables this one has no EISA row, so interface 02h is "UNDEFINED"
// here.
const PCI_CLASS_NAME_ENTRY kRtcInterfaces[] = {
    {0x00, u"Generic RTC controller", nullptr}, {0x01, u"ISA RTC controller", nullptr}, {0x00, nullptr, nullptr}};
// The interface byte separates controllers with the standard register interface, 01h, from those
// with a vendor specific one, 02h.
const PCI_CLASS_NAME_ENTRY kSdInterfaces[] = {{0x00, u"SD host controller", nullptr},
                                              {0x01, u"SD host controller, standard interface", nullptr},
                                              {0x02, u"SD host controller, vendor specific interface", nullptr},
                                              {0x00, nullptr, nullptr}};
// The first four subclasses and the SD host controller lead to interface tables; hot-plug, IOMMU
// and event collector rows accept interface 00h alone. Class code 08h/05h/01h gives "SD host
// controller, standard interface".
const PCI_CLASS_NAME_ENTRY kSystemPeripherals[] = {{0x00, u"PIC", kPicInterfaces},
                                                   {0x01, u"DMA controller", kDmaInterfaces},
                                                   {0x02, u"System timer", kTimerInterfaces},
                                                   {0x03, u"RTC controller", kRtcInterfaces},
                                                   {0x04, u"Generic PCI Hot-Plug controller", kNoInterface},
                                                   {0x05, u"SD Host controller", kSdInterfaces},
                                                   {0x06, u"IOMMU", kNoInterface},
                                                   {0x07, u"Root Complex Event Collector", kNoInterface},
                                                   {0x80, u"Other system peripheral", kNoInterface},
                                                   {0x00, nullptr, nullptr}};

// Code 10h is the legacy kind of gameport, and no value between 00h and 10h is named.
const PCI_CLASS_NAME_ENTRY kGameportInterfaces[] = {
    {0x00, u"Generic", nullptr}, {0x10, u"Legacy", nullptr}, {0x00, nullptr, nullptr}};
// Only the gameport row has an interface table, so 09h/04h/10h ends in "Legacy" but 09h/02h/10h
// ends in "UNDEFINED".
const PCI_CLASS_NAME_ENTRY kInput[] = {{0x00, u"Keyboard controller", kNoInterface},
                                       {0x01, u"Digitizer (pen)", kNoInterface},
                                       {0x02, u"Mouse controller", kNoInterface},
                                       {0x03, u"Scanner controller", kNoInterface},
                                       {0x04, u"Gameport controller", kGameportInterfaces},
                                       {0x80, u"Other input controller", kNoInterface},
                                       {0x00, nullptr, nullptr}};

// Just two subclasses exist here; 01h to 7Fh are not folded into either the generic or the "other"
// row.
const PCI_CLASS_NAME_ENTRY kDocking[] = {{0x00, u"Generic docking station", kNoInterface},
                                         {0x80, u"Other type of docking station", kNoInterface},
                                         {0x00, nullptr, nullptr}};

// The codes are sparse, stepping from 02h to 10h and then by 10h for each family. That is why the
// tables are searched by the Code column; a position in the array says nothing about the code.
const PCI_CLASS_NAME_ENTRY kProcessors[] = {{0x00, u"386", kNoInterface},
                                            {0x01, u"486", kNoInterface},
                                            {0x02, u"Pentium", kNoInterface},
                                            {0x10, u"Alpha", kNoInterface},
                                            {0x20, u"PowerPC", kNoInterface},
                                            {0x30, u"MIPS", kNoInterface},
                                            {0x40, u"Co-processor", kNoInterface},
                                            {0x80, u"Other processor", kNoInterface},
                                            {0x00, nullptr, nullptr}};

// Interface 10h tells an OpenHCI controller from a plain IEEE 1394 one at 00h.
const PCI_CLASS_NAME_ENTRY kFirewireInterfaces[] = {
    {0x00, u"IEEE 1394", nullptr}, {0x10, u"IEEE 1394 OpenHCI", nullptr}, {0x00, nullptr, nullptr}};
// Host controller types step by 10h from UHCI to USB4. The last two codes are different in kind:
// 80h means that no specific interface is given, and FEh marks a USB device, which is not a host
// controller at all.
const PCI_CLASS_NAME_ENTRY kUsbInterfaces[] = {{0x00, u"UHCI", nullptr},
                                               {0x10, u"OHCI", nullptr},
                                               {0x20, u"EHCI", nullptr},
                                               {0x30, u"xHCI", nullptr},
                                               {0x40, u"USB4 host interface", nullptr},
                                               {0x80, u"No specific programming interface", nullptr},
                                               {0xFE, u"USB device (not host controller)", nullptr},
                                               {0x00, nullptr, nullptr}};
// The three codes name the way system software talks to the IPMI controller: SMIC, keyboard
// controller style or block transfer.
const PCI_CLASS_NAME_ENTRY kIpmiInterfaces[] = {{0x00, u"SMIC interface", nullptr},
                                                {0x01, u"Keyboard controller style interface", nullptr},
                                                {0x02, u"Block transfer interface", nullptr},
                                                {0x00, nullptr, nullptr}};
// Class code 0Ch/03h/30h passes through the USB row to kUsbInterfaces and reads "Serial Bus
// Controllers - USB - xHCI". The FireWire and IPMI rows also have tables, and the remaining buses
// have none.
const PCI_CLASS_NAME_ENTRY kSerialBus[] = {{0x00, u"IEEE 1394", kFirewireInterfaces},
                                           {0x01, u"ACCESS.bus", kNoInterface},
                                           {0x02, u"SSA", kNoInterface},
                                           {0x03, u"USB", kUsbInterfaces},
                                           {0x04, u"Fibre Channel", kNoInterface},
                                           {0x05, u"System Management Bus", kNoInterface},
                                           {0x06, u"InfiniBand (deprecated)", kNoInterface},
                                           {0x07, u"IPMI", kIpmiInterfaces},
                                           {0x08, u"SERCOS Interface Standard", kNoInterface},
                                           {0x09, u"CANbus", kNoInterface},
                                           {0x0A, u"MIPI I3C host controller interface", kNoInterface},
                                           {0x80, u"Other serial bus controller", kNoInterface},
                                           {0x00, nullptr, nullptr}};

// Both interfaces belong to subclass 01h, so a UWB radio reads "Consumer IR controller - UWB radio
// controller" after the class name.
const PCI_CLASS_NAME_ENTRY kConsumerIrInterfaces[] = {
    {0x00, u"Consumer IR controller", nullptr}, {0x10, u"UWB radio controller", nullptr}, {0x00, nullptr, nullptr}};
// Subclasses are grouped by their high digit: 1xh for radio, 2xh for Ethernet and 4xh for
// cellular. The grouping is only in the numbering; the lookup needs the exact code, so 22h is
// "UNDEFINED".
const PCI_CLASS_NAME_ENTRY kWireless[] = {{0x00, u"iRDA compatible controller", kNoInterface},
                                          {0x01, u"Consumer IR controller", kConsumerIrInterfaces},
                                          {0x10, u"RF controller", kNoInterface},
                                          {0x11, u"Bluetooth controller", kNoInterface},
                                          {0x12, u"Broadband controller", kNoInterface},
                                          {0x20, u"Ethernet (802.11a - 5 GHz)", kNoInterface},
                                          {0x21, u"Ethernet (802.11b - 2.4 GHz)", kNoInterface},
                                          {0x40, u"Cellular controller/modem", kNoInterface},
                                          {0x41, u"Cellular controller/modem plus Ethernet (802.11)", kNoInterface},
                                          {0x80, u"Other wireless controller", kNoInterface},
                                          {0x00, nullptr, nullptr}};

// The single interface is 00h, and any other value under I2O has no name.
const PCI_CLASS_NAME_ENTRY kI2oInterfaces[] = {{0x00, u"Message FIFO at offset 40h", nullptr},
                                               {0x00, nullptr, nullptr}};
// With one subclass, the class byte 0Eh followed by anything but 00h gives "UNDEFINED" for the
// subclass and the interface.
const PCI_CLASS_NAME_ENTRY kIntelligentIo[] = {{0x00, u"I2O Architecture", kI2oInterfaces}, {0x00, nullptr, nullptr}};

// Numbering starts at 01h. Subclass 00h has no row here, and FindRow stops at the end row before
// comparing its code, so 0Fh/00h/00h gives the class name followed by two "UNDEFINED" entries.
const PCI_CLASS_NAME_ENTRY kSatellite[] = {{0x01, u"TV", kNoInterface},
                                           {0x02, u"Audio", kNoInterface},
                                           {0x03, u"Voice", kNoInterface},
                                           {0x04, u"Data", kNoInterface},
                                           {0x80, u"Other satellite communication controller", kNoInterface},
                                           {0x00, nullptr, nullptr}};

// The named uses sit at 00h and 10h, with 80h for the rest; none has interfaces beyond 00h.
const PCI_CLASS_NAME_ENTRY kEncryption[] = {{0x00, u"Network and computing encryption/decryption", kNoInterface},
                                            {0x10, u"Entertainment encryption/decryption", kNoInterface},
                                            {0x80, u"Other encryption/decryption", kNoInterface},
                                            {0x00, nullptr, nullptr}};

// The text of row 10h is split into two adjacent literals that the compiler joins, so the space at
// the end of the first one is needed to keep "frequency" and "test" apart.
const PCI_CLASS_NAME_ENTRY kSignalProcessing[] = {
    {0x00, u"DPIO modules", kNoInterface},
    {0x01, u"Performance counters", kNoInterface},
    {0x10,
     u"Communications synchronization plus time and frequency "
     u"test/measurement",
     kNoInterface},
    {0x20, u"Management card", kNoInterface},
    {0x80, u"Other data acquisition/signal processing controller", kNoInterface},
    {0x00, nullptr, nullptr}};

// One subclass with one interface: only 12h/00h/00h is named at all three levels.
const PCI_CLASS_NAME_ENTRY kAccelerators[] = {{0x00, u"Processing accelerator", kNoInterface},
                                              {0x00, nullptr, nullptr}};
// As with the accelerators, only subclass 00h and interface 00h are known.
const PCI_CLASS_NAME_ENTRY kInstrumentation[] = {{0x00, u"Non-essential instrumentation function", kNoInterface},
                                                 {0x00, nullptr, nullptr}};
// Gives class FFh a table of its own so that FFh/00h/00h is found at every level and does not fall
// back to "UNDEFINED" for the subclass and interface.
const PCI_CLASS_NAME_ENTRY kUnassigned[] = {{0x00, u"", kNoInterface}, {0x00, nullptr, nullptr}};

// The root of the tree, where ClassNames starts. The first row and the end row both have code 00h
// and differ only in the name, so a real row must never have a null name: it would cut off every
// row after it. Codes 14h to FEh are absent, and such a class gives "UNDEFINED" three times.
const PCI_CLASS_NAME_ENTRY kBaseClasses[] = {
    {0x00, u"Pre 2.0 device", kPre20},
    {0x01, u"Mass Storage Controller", kMassStorage},
    {0x02, u"Network Controller", kNetwork},
    {0x03, u"Display Controller", kDisplay},
    {0x04, u"Multimedia Device", kMultimedia},
    {0x05, u"Memory Controller", kMemory},
    {0x06, u"Bridge Device", kBridge},
    {0x07, u"Simple Communications Controllers", kCommunication},
    {0x08, u"Base System Peripherals", kSystemPeripherals},
    {0x09, u"Input Devices", kInput},
    {0x0A, u"Docking Stations", kDocking},
    {0x0B, u"Processors", kProcessors},
    {0x0C, u"Serial Bus Controllers", kSerialBus},
    {0x0D, u"Wireless Controllers", kWireless},
    {0x0E, u"Intelligent IO Controllers", kIntelligentIo},
    {0x0F, u"Satellite Communications Controllers", kSatellite},
    {0x10, u"Encryption/Decryption Controllers", kEncryption},
    {0x11, u"Data Acquisition & Signal Processing Controllers", kSignalProcessing},
    {0x12, u"Processing Accelerators", kAccelerators},
    {0x13, u"Non-Essential Instrumentation", kInstrumentation},
    {0xFF, u"Device does not fit in any defined classes", kUnassigned},
    {0x00, nullptr, nullptr}};

// Searches one table from the top and gives the first row with this code, or null. A null table is
// accepted, which lets ClassNames go on calling it after a level has failed.
const PCI_CLASS_NAME_ENTRY *FindRow(const PCI_CLASS_NAME_ENTRY *Table, UINT8 Code) {
  // The name is tested before the code is compared. Otherwise code 00h would match the end row in
  // tables without a row for it, such as kSatellite, and a null name would reach the print call.
  for (; Table != nullptr && Table->Name != nullptr; Table++) {
    if (Table->Code == Code) return Table;
  }
  return nullptr;
}

}  // namespace

// Fills Names with class, subclass and interface in that order, walking down one table per level.
// ClassCode is in configuration space order, lowest byte first: the interface at [0], the subclass
// at [1] and the class at [2]. No entry of Names is left null, and the texts are literals, so they
// stay valid after the return and are not to be freed.
VOID ClassNames(const UINT8 ClassCode[3], const CHAR16 *Names[3]) {
  const PCI_CLASS_NAME_ENTRY *Table = kBaseClasses;
  for (UINTN Level = 0; Level < 3; Level++) {
    // The index runs backwards because the class is the highest byte. For the bytes 02h 08h 01h,
    // level 0 looks up 01h in kBaseClasses, level 1 looks up 08h in kMassStorage and level 2 looks
    // up 02h in kNvmInterfaces.
    const PCI_CLASS_NAME_ENTRY *Row = FindRow(Table, ClassCode[2 - Level]);
    Names[Level] = Row != nullptr ? Row->Name : u"UNDEFINED";
    // After a miss the table becomes null, so the lower levels are "UNDEFINED" too. A subclass has
    // no meaning without its class, and searching an older table would give a wrong name.
    Table = Row != nullptr ? Row->Next : nullptr;
  }
}

// ClassCode must point to the three class-code bytes as they lie in configuration space. All three
// names are looked up in either case; IncludeInterface decides only whether the third is printed.
VOID ShowPciClassName(const UINT8 ClassCode[3], BOOLEAN IncludeInterface) {
  const CHAR16 *Names[3];
  ClassNames(ClassCode, Names);
  if (IncludeInterface) {
    // The text goes out at the current cursor position and without a line end, so the caller can
    // continue the same line.
    PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%s - %s - %s", Names[0], Names[1], Names[2]);
  } else {
    PrintMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, u"%s - %s", Names[0], Names[1]);
  }
}

}  // namespace pci
