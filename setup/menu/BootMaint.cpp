// The boot maintenance manager: menus of the boot options, driver options and console devices, the pages
// built from them when the user opens one, and the variables written when the browser submits BmmData.
#include "BootMaint.h"

#include "BootMaintForms.h"
#include "MenuForms.h"
#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/memory/Scoped.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "network/common/FormHelpers.h"
#include "setup/display/FormRenderer.h"
#include "setup/menu/BootDescription.h"
#include "setup/menu/BootLoad.h"
#include "setup/menu/BootPlatform.h"
#include "setup/menu/FormUpdate.h"
#include "setup/menu/LoadOption.h"
#include "uefi/Protocol/HiiPopup.h"
#include "uefi/Protocol/Pcd.h"
#include "uefi/Guid/TerminalTypes.h"
#include "uefi/Protocol/SerialIo.h"

namespace {

// Keeps the form's data in two copies, gLive, which the browser reads and writes, and gSaved, the
// state last applied, and turns differences between them into UEFI variable writes.
// PublishBootMaint publishes the form set first, then loads the menus and terminals, then fills
// both copies. A browser callback enters through MaintMenuOnAction, which pulls the browser's data
// into gLive, builds a page or records an answer, and pushes gLive back. A submission enters
// through MaintMenuRoute, which runs the Apply steps in a fixed order and stops at the first
// failure. The store refers to options and consoles by menu position or option number, so code
// that reloads a menu must also refresh the fields derived from it.
constexpr UINT32 kMaintSignature = 0x6B636243;  // "Cbck"
constexpr EFI_QUESTION_ID kBackQuestion = 0x1001;
constexpr EFI_QUESTION_ID kCommitPage = 0x110B, kDiscardPage = 0x110C, kBootFromFile = 0x110D;
constexpr EFI_QUESTION_ID kTimeoutQuestion = 0x1012, kBootNextQuestion = 0x1204;
// Question ids are a base plus a box's place, and the three console bases are 0x64 apart, so a
// page with more than 100 boxes would run into the ids of the next one.
constexpr EFI_QUESTION_ID kConsoleInBase = 0x140E, kConsoleOutBase = 0x1472, kConsoleErrBase = 0x14D6;
constexpr EFI_QUESTION_ID kBootOrderQuestion = 0x153C, kDriverOrderQuestion = 0x16CC;
constexpr EFI_QUESTION_ID kBootDeleteBase = 0x185C, kDriverDeleteBase = 0x18C0;
constexpr EFI_QUESTION_ID kConsoleModeQuestion = 0x1C64;
// A terminal's link has the id kComReferenceBase + its index in gTerminals; OnChanging subtracts
// the base to get the index back.
constexpr EFI_QUESTION_ID kComReferenceBase = 0x5000;
// These six bases are evenly spaced, 0x64 (100) apart. OnChanged recovers the terminal from any of
// the ids by a remainder with MAINT_MENU_MAX, so the spacing has to stay a multiple of that
// constant and the six ranges have to stay together.
constexpr EFI_QUESTION_ID kBaudQuestionBase = 0x19EC, kDataBitsQuestionBase = 0x1A50, kStopBitsQuestionBase = 0x1AB4,
                          kParityQuestionBase = 0x1B18, kTerminalTypeQuestionBase = 0x1B7C,
                          kFlowControlQuestionBase = 0x1BE0;
// Marks an item that is not a BBS option. BuildOrderArray and BuildDeletePage treat every other
// value as a legacy device type.
constexpr UINT16 kNoLegacyType = 0xFFFF;
// Load option attribute that asks for drivers to be reconnected after this driver is loaded;
// ApplyNewOption sets it for driver options alone.
constexpr UINT32 kForceReconnect = 0x00000002;

// The position in this table is the Kind used throughout: 0 input, 1 output, 2 error output. The
// device variables below, gConsoleMenus and MAINT_TERMINAL::InConsole follow the same order.
const CHAR16 *const kConsoleVariables[] = {u"ConIn", u"ConOut", u"ErrOut"};
const CHAR16 *const kConsoleDeviceVariables[] = {u"ConInDev", u"ConOutDev", u"ErrOutDev"};

// Vendor GUIDs of the terminal types; a console instance ending in one of them is a serial terminal.
struct MAINT_ITEM {
  // The order arrays of the store hold this value plus 1, because 0 ends them.
  UINT16 Number;  // option number, for load options
  BOOLEAN IsBootNext;
  // Carries the ticked box over to the deletion loop of ApplyDeletions, which clears the boxes
  // before it deletes anything.
  BOOLEAN DeleteMark;
  UINT16 LegacyType;  // BBS device type, or kNoLegacyType
  BOOLEAN InUse;      // consoles: the instance is in the console variable
  // A pool copy owned by the item; FreeMenu releases it.
  EFI_DEVICE_PATH_PROTOCOL *Path;
  EFI_STRING_ID DisplayId;
  EFI_STRING_ID HelpId;
};

struct MAINT_MENU {
  // A pool array with room fixed when the menu is loaded. Entries from Count on are unused, and
  // FreeMenu does not look at them.
  MAINT_ITEM *Items;
  UINTN Count;
};

// A serial terminal: a 16550 UART behind an ACPI PNP0501 node. Path is the port's device path with its
// UART node holding the attributes chosen; the console variables carry it with a vendor node of its type.
struct MAINT_TERMINAL {
  // A pool copy owned by the terminal. The settings below are stored a second time in its UART
  // node, so WriteUartNode has to follow a change to them.
  EFI_DEVICE_PATH_PROTOCOL *Path;
  UINT32 Uid;
  UINT64 BaudRate;
  UINT8 DataBits, Parity, StopBits;  // UART node values (parity 1-5, stop bits 1-3)
  UINT8 TypeIndex, FlowControl;
  BOOLEAN InConsole[3];  // ConIn, ConOut, ErrOut
  EFI_STRING_ID DisplayId;
};

// The store holds a place in this table, not the rate. Entry 0 is also the fallback for a rate or
// an index that is not in the table, so it has to remain a sensible default.
const UINT32 kBaudRates[] = {115200, 57600, 38400, 19200, 9600, 7200, 4800, 3600, 2400, 2000,
                             1800,   1200,  600,   300,   150,  134,  110,  75,   50};
const CHAR16 *const kParityNames[] = {u"None", u"Even", u"Odd", u"Mark", u"Space"};
const CHAR16 *const kStopBitNames[] = {u"One", u"One And A Half", u"Two"};
// Has to be in the order of kTerminalTypeGuids: one index picks the name shown here and the GUID
// written into the console variables.
const CHAR16 *const kTerminalTypeNames[] = {u"PC_ANSI", u"VT_100", u"VT_100_PLUS", u"VT_UTF8", u"TTY_TERM"};
const CHAR16 *const kFlowNames[] = {u"None", u"Hardware"};
constexpr UINTN kTerminalMax = MAINT_MENU_MAX;

MENU_FORM_SET gMaint = {kMaintSignature, nullptr, nullptr, {MaintMenuExtract, MaintMenuRoute, MaintMenuOnAction}, {}};
// gLive follows the browser; gSaved is what was last stored. An Apply step that finds its field
// equal in both does nothing, so clearing or setting a field in both copies is how a change is
// made to vanish without a write.
MAINT_FORM_DATA gLive, gSaved;
MAINT_MENU gBootMenu, gDriverMenu, gConsoleMenus[3];
MAINT_TERMINAL *gTerminals = nullptr;
UINTN gTerminalCount = 0;
// Set by OnChanging when a terminal's link is followed; OnChanged uses it to accept attribute
// answers of that terminal alone.
UINTN gCurrentTerminal = 0;
// Moved on by OnChanging. A commit or discard counts as going to the main form, so by the time
// OnChanged handles it, gPreviousForm names the page being left.
EFI_FORM_ID gCurrentForm = MAINT_MAIN_FORM, gPreviousForm = MAINT_MAIN_FORM;
// Makes the main page be built once per publication; it is set only after a successful build, so a
// failed one is tried again at the next opening.
BOOLEAN gMainPageBuilt = FALSE;
// Set while a page is being built and read by FinishMaintPage, which then adds the commit action.
BOOLEAN gPageHasCommit = FALSE;
// A file was chosen for a new boot or driver option and its description page is shown: committing the
// page adds the option even when nothing was typed (it is then named by its number).
BOOLEAN gPendingOption[2] = {FALSE, FALSE};
// An owned pool copy that stays until another file is chosen or the form set is withdrawn, since
// ApplyNewOption needs it after the explorer has closed.
EFI_DEVICE_PATH_PROTOCOL *gChosenFile = nullptr;
// The manager's own setup text mode, which the mode page shows; the console itself is not switched.
UINTN gSetupColumns = 80, gSetupRows = 25;
// The stream of the page under construction, opening with the label where the form is to be
// changed. It outlives the build and is freed by the next StartMaintPage or by WithdrawBootMaint.
OPCODE_STREAM *gPageStart = nullptr;
MAINT_FORM_DATA *const kBothCopies[] = {&gLive, &gSaved};
OPCODE_STREAM *gPageEnd = nullptr;

EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  return static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiConfigRoutingProtocolGuid));
}

UINT16 LegacyTypeOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr || Path->Type != BBS_DEVICE_PATH || Path->SubType != BBS_BBS_DP) return kNoLegacyType;
  // The device type occupies bytes 4 and 5, after the 4-byte node header, so a shorter node has
  // none. Node lengths are little-endian byte pairs.
  if ((Path->Length[0] | (Path->Length[1] << 8)) < 6) return kNoLegacyType;
  return GetUnaligned16(reinterpret_cast<const UINT8 *>(Path) + 4);
}

BOOLEAN IsTerminalPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != nullptr && !DevicePathNodeIsEnd(Node);
       Node = DevicePathNodeNext(Node)) {
    // Stops at the end of the first instance too, so Last is the final node of that instance.
    if (Node->Type == END_DEVICE_PATH_TYPE) break;
    Last = Node;
  }
  // 20 bytes are the 4-byte header and the 16-byte GUID compared below; a shorter vendor node
  // would be read past its end.
  if (Last == nullptr || Last->Type != MESSAGING_DEVICE_PATH || Last->SubType != MSG_VENDOR_DP ||
      (Last->Length[0] | (Last->Length[1] << 8)) < 20)
    return FALSE;
  for (const EFI_GUID *Guid : kTerminalTypeGuids)
    if (MemoryCompare(reinterpret_cast<const UINT8 *>(Last) + 4, Guid, sizeof *Guid) == 0) return TRUE;
  return FALSE;
}

// Leaves an empty menu, so it can be called again, or on a menu that was never loaded. The loaders
// call it first, which means a load that fails early leaves no old items behind.
VOID FreeMenu(MAINT_MENU *Menu) {
  for (UINTN Index = 0; Index < Menu->Count; ++Index) PoolRelease(Menu->Items[Index].Path);
  PoolRelease(Menu->Items);
  Menu->Items = nullptr;
  Menu->Count = 0;
}

// Adds a new string, since id 0 asks for one, and returns its id, or 0 on failure, which callers
// test. Null or empty text becomes a single space.
EFI_STRING_ID NewString(const CHAR16 *Text) {
  return SetStringAllLanguages(gMaint.HiiHandle, 0, Text != nullptr && Text[0] != 0 ? Text : u" ");
}

// Adds an item for a load option; display = description, help = device-path text.
EFI_STATUS AddOptionItem(MAINT_MENU *Menu, const LOAD_OPTION_RECORD *Option, BOOLEAN HasBootNext, UINT16 BootNext,
                         BOOLEAN CountsLegacy) {
  // There is no capacity check here: the caller has to allocate one slot for each option it may
  // add.
  MAINT_ITEM *Item = &Menu->Items[Menu->Count];
  MemoryZero(Item, sizeof *Item);
  Item->Number = static_cast<UINT16>(Option->Number);
  Item->IsBootNext = HasBootNext && BootNext == Option->Number;
  // Driver options pass CountsLegacy as FALSE, so they are neither merged in the order array nor
  // left off the delete page.
  Item->LegacyType = CountsLegacy ? LegacyTypeOf(Option->FilePath) : kNoLegacyType;
  Item->Path = DevicePathClone(Option->FilePath);
  PoolPtr<CHAR16> Help(DevicePathAsText(Option->FilePath, FALSE, FALSE));
  Item->DisplayId = NewString(Option->Description);
  Item->HelpId = NewString(Help.Get());
  // Count has not grown yet, so FreeMenu will not see this slot and its path has to be released
  // here.
  if (Item->Path == nullptr || Item->DisplayId == 0 || Item->HelpId == 0) {
    PoolRelease(Item->Path);
    return EFI_OUT_OF_RESOURCES;
  }
  ++Menu->Count;
  return EFI_SUCCESS;
}

// The active, shown boot options in BootOrder order (invalid ones leave BootOrder on the way).
EFI_STATUS LoadBootOptionsIntoMenu() {
  FreeMenu(&gBootMenu);
  VOID *Order = nullptr;
  UINTN OrderSize = 0;
  // The contents are not used, just the fact that the variable can be read. Without it the menu
  // stays empty and the automatic reading below is not started.
  if (EFI_ERROR(ReadGlobalVariable(u"BootOrder", &Order, &OrderSize))) return EFI_NOT_FOUND;
  PoolRelease(Order);
  VOID *Next = nullptr;
  UINTN NextSize = 0;
  UINT16 BootNext = 0;
  // BootNext counts only when it is exactly one 16-bit number; with any other size no option is
  // marked.
  BOOLEAN HasBootNext = !EFI_ERROR(ReadGlobalVariable(u"BootNext", &Next, &NextSize)) && NextSize == 2;
  if (HasBootNext) BootNext = GetUnaligned16(Next);
  PoolRelease(Next);
  UINTN Count = 0;
  LOAD_OPTION_RECORD *Options = ReadAllBootOptions(&Count);
  if (Options == nullptr) return EFI_SUCCESS;
  EFI_STATUS Status = EFI_SUCCESS;
  // Sized for every option read, although inactive and hidden ones are skipped, so AddOptionItem
  // cannot run out of slots.
  gBootMenu.Items = static_cast<MAINT_ITEM *>(PoolAllocZeroed(sizeof(MAINT_ITEM) * Count));
  if (gBootMenu.Items == nullptr) Status = EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); ++Index) {
    const LOAD_OPTION_RECORD *Option = &Options[Index];
    // Skipped options remain in BootOrder. A menu position is therefore not a BootOrder position,
    // which is why ReorderVariable works with option numbers.
    if ((Option->Attributes & LOAD_OPTION_ACTIVE) == 0 || (Option->Attributes & LOAD_OPTION_HIDDEN) != 0) continue;
    Status = AddOptionItem(&gBootMenu, Option, HasBootNext, BootNext, TRUE);
  }
  // Reached after a failure as well; the items added so far stay in the menu, each with its own
  // copy of the path.
  ReleaseLoadOptionArray(Options, Count);
  return Status;
}

EFI_STATUS LoadDriverOptionsIntoMenu() {
  FreeMenu(&gDriverMenu);
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(ReadGlobalVariable(u"DriverOrder", &Data, &Size))) return EFI_NOT_FOUND;
  PoolPtr<UINT16> Order(static_cast<UINT16 *>(Data));
  UINTN Count = Size / sizeof(UINT16);
  // The extra slot keeps the allocation from having size 0 when DriverOrder is empty.
  gDriverMenu.Items = static_cast<MAINT_ITEM *>(PoolAllocZeroed(sizeof(MAINT_ITEM) * (Count + 1)));
  if (gDriverMenu.Items == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); ++Index) {
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    FormatLoadOptionName(Name, LOAD_OPTION_NAME_CHARS, OPTION_KIND_DRIVER, GetUnaligned16(&Order[Index]));
    LOAD_OPTION_RECORD Option;
    // An option that cannot be read is passed over and its number stays in DriverOrder. Unlike the
    // boot menu, this one also lists inactive options.
    if (EFI_ERROR(ParseLoadOptionVariable(Name, &gEfiGlobalVariableGuid, &Option))) continue;
    Status = AddOptionItem(&gDriverMenu, &Option, FALSE, 0, FALSE);
    ReleaseLoadOption(&Option);
  }
  return Status;
}

// The console devices of ConInDev, ConOutDev or ErrOutDev that are not serial terminals.
EFI_STATUS BuildConsoleMenu(UINTN Kind) {
  MAINT_MENU *Menu = &gConsoleMenus[Kind];
  FreeMenu(Menu);
  VOID *Devices = nullptr;
  UINTN DevicesSize = 0;
  if (EFI_ERROR(ReadGlobalVariable(kConsoleDeviceVariables[Kind], &Devices, &DevicesSize))) return EFI_NOT_FOUND;
  PoolPtr<UINT8> DeviceData(static_cast<UINT8 *>(Devices));
  VOID *Used = nullptr;
  UINTN UsedSize = 0;
  // The result is not checked: without the variable nothing is in use and every box starts clear.
  ReadGlobalVariable(kConsoleVariables[Kind], &Used, &UsedSize);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> InUse(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Used));
  if (!MultiInstancePathIsWellFormed(DeviceData.Get(), DevicesSize)) return EFI_NOT_FOUND;
  // A damaged console variable is treated as absent, while damaged device data, one line up, ends
  // the load, since there would be nothing to list.
  if (InUse && !MultiInstancePathIsWellFormed(reinterpret_cast<UINT8 *>(InUse.Get()), UsedSize)) InUse.Reset();
  Menu->Items = static_cast<MAINT_ITEM *>(PoolAllocZeroed(sizeof(MAINT_ITEM) * MAINT_MENU_MAX));
  if (Menu->Items == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Offset = 0;
  // The store has MAINT_MENU_MAX boxes per console kind, so later devices are not listed.
  // TakeInstance moves Offset past the instance it returns.
  while (Offset < DevicesSize && Menu->Count < MAINT_MENU_MAX) {
    EFI_DEVICE_PATH_PROTOCOL *Instance = TakeInstance(DeviceData.Get(), DevicesSize, &Offset);
    if (Instance == nullptr) break;
    // Serial terminals get their boxes from gTerminals; listing them here as well would give one
    // device two boxes.
    if (IsTerminalPath(Instance)) {
      PoolRelease(Instance);
      continue;
    }
    MAINT_ITEM *Item = &Menu->Items[Menu->Count];
    Item->Path = Instance;
    Item->InUse = IsDevicePathInstanceIn(InUse.Get(), Instance);
    PoolPtr<CHAR16> Text(DevicePathAsText(Instance, FALSE, FALSE));
    Item->DisplayId = NewString(Text.Get());
    Item->HelpId = Item->DisplayId;
    // The failed instance is not counted yet, so it is freed here, while the earlier items stay
    // for FreeMenu.
    if (Item->DisplayId == 0) {
      PoolRelease(Instance);
      return EFI_OUT_OF_RESOURCES;
    }
    ++Menu->Count;
  }
  return EFI_SUCCESS;
}

// ---- Serial terminals ----

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Length[0] | (Node->Length[1] << 8); }

// The UART node of Path that follows an ACPI PNP0501 node (*Uid receives that node's UID), or null.
EFI_DEVICE_PATH_PROTOCOL *UartNodeOf(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT32 *Uid) {
  // The UART node has to come directly after the PNP0501 node; any node in between means no match.
  // The first such pair wins.
  const EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != nullptr && Node->Type != END_DEVICE_PATH_TYPE;
       Node = DevicePathNodeNext(Node)) {
    // A node is at least its 4-byte header. A smaller length would let the walk stand still or
    // step inside a node.
    if (NodeLength(Node) < 4) return nullptr;
    // 19 bytes reach through the stop bits at byte 18, and 12 bytes of the ACPI node hold its
    // hardware id at byte 4 and its UID at byte 8. Callers read and write at these offsets without
    // checking again.
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_UART_DP && NodeLength(Node) >= 19 &&
        Previous != nullptr && Previous->Type == ACPI_DEVICE_PATH && Previous->SubType == ACPI_DP &&
        NodeLength(Previous) >= 12 && GetUnaligned32(reinterpret_cast<const UINT8 *>(Previous) + 4) == 0x050141D0) {
      if (Uid != nullptr) *Uid = GetUnaligned32(reinterpret_cast<const UINT8 *>(Previous) + 8);
      // The const is dropped for WriteUartNode, which changes the node inside the terminal's own
      // copy of the path; other callers must not write through it.
      return const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
    }
    Previous = Node;
  }
  return nullptr;
}

// Copies the settings into the terminal's path: rate at byte 8, data bits at 16, parity at 17,
// stop bits at 18. TerminalInstance copies that path, so settings changed without this call would
// not reach the console variables.
VOID WriteUartNode(const MAINT_TERMINAL *Terminal) {
  auto *Uart = reinterpret_cast<UINT8 *>(UartNodeOf(Terminal->Path, nullptr));
  if (Uart == nullptr) return;
  UINT64 Rate = Terminal->BaudRate;
  // Copied bytewise because a device path gives no guarantee that the field is aligned for a
  // 64-bit store.
  MemoryCopy(Uart + 8, &Rate, sizeof Rate);
  Uart[16] = Terminal->DataBits;
  Uart[17] = Terminal->Parity;
  Uart[18] = Terminal->StopBits;
}

// The terminal's path with a vendor node of its type, as the console variables hold it.
EFI_DEVICE_PATH_PROTOCOL *TerminalInstance(const MAINT_TERMINAL *Terminal) {
  struct {
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Node = {{{MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, gEfiPcAnsiGuid},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
  // An index outside the table falls back to entry 0, as in TakeTerminalIndexes.
  Node.Vendor.Guid =
      *kTerminalTypeGuids[Terminal->TypeIndex < ARRAY_SIZE(kTerminalTypeGuids) ? Terminal->TypeIndex : 0];
  // Returns a new pool path that the caller frees, or null when it could not be built. The
  // terminal's own path stays without a vendor node, which is what IsTerminalInstance expects of
  // it.
  return DevicePathJoin(Terminal->Path, &Node.Vendor.Header);
}

// True when Instance is the terminal's path (its UART node's attributes aside) and one terminal vendor
// node; *Type receives the type's index and *Uart the instance's UART node.
BOOLEAN IsTerminalInstance(const EFI_DEVICE_PATH_PROTOCOL *Instance, const MAINT_TERMINAL *Terminal, UINT8 *Type,
                           const UINT8 **Uart) {
  const EFI_DEVICE_PATH_PROTOCOL *Mine = Terminal->Path;
  const EFI_DEVICE_PATH_PROTOCOL *Theirs = Instance;
  // Both paths are walked in step. An instance stored with 115200 baud still matches a terminal
  // now set to 9600, because the UART nodes are compared by type, subtype and length, while all
  // other nodes have to be equal byte for byte.
  for (; Mine->Type != END_DEVICE_PATH_TYPE; Mine = DevicePathNodeNext(Mine), Theirs = DevicePathNodeNext(Theirs)) {
    if (Theirs->Type == END_DEVICE_PATH_TYPE || NodeLength(Theirs) != NodeLength(Mine)) return FALSE;
    BOOLEAN IsUart = Mine->Type == MESSAGING_DEVICE_PATH && Mine->SubType == MSG_UART_DP;
    if (IsUart ? Theirs->Type != Mine->Type || Theirs->SubType != Mine->SubType
               : MemoryCompare(Mine, Theirs, NodeLength(Mine)) != 0)
      return FALSE;
    // May be set even if a later node fails to match, so *Uart means something only when the
    // result is TRUE.
    if (IsUart && Uart != nullptr) *Uart = reinterpret_cast<const UINT8 *>(Theirs);
  }
  // The instance has to go on with exactly one vendor node of 20 bytes, header and GUID, and then
  // end. The bare port path without a terminal type is not a match.
  if (Theirs->Type != MESSAGING_DEVICE_PATH || Theirs->SubType != MSG_VENDOR_DP || NodeLength(Theirs) != 20)
    return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *After = DevicePathNodeNext(Theirs);
  if (After->Type != END_DEVICE_PATH_TYPE) return FALSE;
  for (UINT8 Index = 0; Index < ARRAY_SIZE(kTerminalTypeGuids); ++Index) {
    if (MemoryCompare(reinterpret_cast<const UINT8 *>(Theirs) + 4, kTerminalTypeGuids[Index], sizeof(EFI_GUID)) != 0)
      continue;
    if (Type != nullptr) *Type = Index;
    return TRUE;
  }
  return FALSE;
}

// Lets ApplyConsoleSelection recognise an old entry of a listed terminal whatever settings and
// type it was stored with, so the entry is replaced and not kept beside the new one.
BOOLEAN IsInstanceOfAnyTerminal(const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  for (UINTN Index = 0; Index < gTerminalCount; ++Index)
    if (IsTerminalInstance(Instance, &gTerminals[Index], nullptr, nullptr)) return TRUE;
  return FALSE;
}

VOID FreeTerminals() {
  for (UINTN Index = 0; Index < gTerminalCount; ++Index) PoolRelease(gTerminals[Index].Path);
  PoolRelease(gTerminals);
  gTerminals = nullptr;
  gTerminalCount = 0;
}

// The serial ports behind PNP0501 nodes, by UID; their settings from the port, replaced by what the
// console variables hold for them.
EFI_STATUS LoadTerminals() {
  // Works in three passes: collect the ports sorted by UID, overlay what the console variables
  // hold for them, then write the final settings into the paths and make the display strings. The
  // strings come last because their text is made from the path, UART node included.
  FreeTerminals();
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // A platform without serial ports is a normal case: the list stays empty and the load succeeds.
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiSerialIoProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return EFI_SUCCESS;
  PoolPtr<EFI_HANDLE> Held(Handles);
  gTerminals = static_cast<MAINT_TERMINAL *>(PoolAllocZeroed(sizeof(MAINT_TERMINAL) * (Count + 1)));
  if (gTerminals == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < Count && gTerminalCount < kTerminalMax; ++Index) {
    UINT32 Uid = 0;
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathOfHandle(Handles[Index]);
    VOID *Interface = nullptr;
    // A port whose path has no UART node behind a PNP0501 node is left out, since its settings
    // could not be stored in the path.
    if (Path == nullptr || UartNodeOf(Path, &Uid) == nullptr ||
        gBS->HandleProtocol(Handles[Index], &gEfiSerialIoProtocolGuid, &Interface) != EFI_SUCCESS)
      continue;
    const SERIAL_IO_MODE *Mode = static_cast<EFI_SERIAL_IO_PROTOCOL *>(Interface)->Mode;
    MAINT_TERMINAL Terminal = {};
    Terminal.Path = DevicePathClone(Path);
    if (Terminal.Path == nullptr) return EFI_OUT_OF_RESOURCES;
    Terminal.Uid = Uid;
    // Without a mode the port gets 115200 baud, 8 data bits, parity value 1 (none) and stop bit
    // value 1 (one).
    Terminal.BaudRate = Mode != nullptr ? Mode->BaudRate : 115200;
    Terminal.DataBits = static_cast<UINT8>(Mode != nullptr ? Mode->DataBits : 8);
    Terminal.Parity = static_cast<UINT8>(Mode != nullptr ? Mode->Parity : 1);
    Terminal.StopBits = static_cast<UINT8>(Mode != nullptr ? Mode->StopBits : 1);
    // Insertion into a list kept in ascending UID order: with UID 1 stored and UID 0 arriving, UID
    // 1 moves to place 1 and UID 0 takes place 0. Equal UIDs stay in the order found. Entries move
    // as whole structures, so path ownership moves with them.
    UINTN At = gTerminalCount++;
    while (At > 0 && gTerminals[At - 1].Uid > Uid) {
      gTerminals[At] = gTerminals[At - 1];
      --At;
    }
    gTerminals[At] = Terminal;
  }
  // A terminal has one set of settings for all three variables. When they disagree the last one
  // read wins, so ErrOut overrides ConOut and ConOut overrides ConIn.
  for (UINTN Kind = 0; Kind < 3; ++Kind) {
    VOID *Data = nullptr;
    UINTN Size = 0;
    if (EFI_ERROR(ReadGlobalVariable(kConsoleVariables[Kind], &Data, &Size))) continue;
    PoolPtr<UINT8> Paths(static_cast<UINT8 *>(Data));
    // A variable that does not parse is ignored, and the terminals keep the settings they have so
    // far.
    if (!MultiInstancePathIsWellFormed(Paths.Get(), Size)) continue;
    for (UINTN Offset = 0; Offset < Size;) {
      PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Instance(TakeInstance(Paths.Get(), Size, &Offset));
      if (!Instance) break;
      for (UINTN Index = 0; Index < gTerminalCount; ++Index) {
        MAINT_TERMINAL *Terminal = &gTerminals[Index];
        UINT8 Type = 0;
        const UINT8 *Uart = nullptr;
        if (!IsTerminalInstance(Instance.Get(), Terminal, &Type, &Uart)) continue;
        Terminal->InConsole[Kind] = TRUE;
        Terminal->TypeIndex = Type;
        if (Uart != nullptr) {
          Terminal->BaudRate = GetUnaligned64(Uart + 8);
          Terminal->DataBits = Uart[16];
          Terminal->Parity = Uart[17];
          Terminal->StopBits = Uart[18];
        }
      }
    }
  }
  for (UINTN Index = 0; Index < gTerminalCount; ++Index) {
    WriteUartNode(&gTerminals[Index]);
    PoolPtr<CHAR16> Text(DevicePathAsText(gTerminals[Index].Path, FALSE, FALSE));
    gTerminals[Index].DisplayId = NewString(Text.Get());
  }
  return EFI_SUCCESS;
}

// The six attribute indexes of each terminal in the data, from its settings.
VOID FillTerminalIndexes() {
  for (UINTN Index = 0; Index < gTerminalCount; ++Index) {
    const MAINT_TERMINAL *T = &gTerminals[Index];
    UINT8 Baud = 0;
    // A rate missing from the table leaves Baud at 0, so 230400 would be shown as 115200, and
    // taking the indexes back would then set 115200.
    for (UINT8 Rate = 0; Rate < ARRAY_SIZE(kBaudRates); ++Rate)
      if (kBaudRates[Rate] == T->BaudRate) Baud = Rate;
    gLive.BaudRate[Index] = Baud;
    // The inverse of TakeTerminalIndexes. 9600 baud, 7 data bits, even parity and one stop bit
    // become 4, 2, 1 and 0: place 4 in kBaudRates, 7 - 5, 2 - 1 and 1 - 1. Values out of range get
    // the index of 8 bits, no parity or one stop bit.
    gLive.DataBits[Index] = T->DataBits >= 5 && T->DataBits <= 8 ? static_cast<UINT8>(T->DataBits - 5) : 3;
    gLive.Parity[Index] = T->Parity >= 1 && T->Parity <= 5 ? static_cast<UINT8>(T->Parity - 1) : 0;
    gLive.StopBits[Index] = T->StopBits >= 1 && T->StopBits <= 3 ? static_cast<UINT8>(T->StopBits - 1) : 0;
    gLive.TerminalType[Index] = T->TypeIndex;
    gLive.FlowControl[Index] = T->FlowControl;
  }
}

// Every terminal takes its settings from the indexes in the data; its UART node follows.
VOID TakeTerminalIndexes() {
  for (UINTN Index = 0; Index < gTerminalCount; ++Index) {
    MAINT_TERMINAL *T = &gTerminals[Index];
    // The indexes come from the browser, so each is bounded before use and replaced by the same
    // default FillTerminalIndexes uses. Index 2 for the data bits gives 7, and index 9 gives 8.
    T->BaudRate = kBaudRates[gLive.BaudRate[Index] < ARRAY_SIZE(kBaudRates) ? gLive.BaudRate[Index] : 0];
    T->DataBits = static_cast<UINT8>((gLive.DataBits[Index] <= 3 ? gLive.DataBits[Index] : 3) + 5);
    T->Parity = static_cast<UINT8>((gLive.Parity[Index] <= 4 ? gLive.Parity[Index] : 0) + 1);
    T->StopBits = static_cast<UINT8>((gLive.StopBits[Index] <= 2 ? gLive.StopBits[Index] : 0) + 1);
    T->TypeIndex = gLive.TerminalType[Index] < ARRAY_SIZE(kTerminalTypeGuids) ? gLive.TerminalType[Index] : 0;
    T->FlowControl = gLive.FlowControl[Index] <= 1 ? gLive.FlowControl[Index] : 0;
    // Has to come after the settings above, because the node is a copy of them.
    WriteUartNode(T);
  }
}

// Option number + 1 for each item in menu order; of a run of legacy options of one device type only the
// first counts (options in between that are not legacy do not end the run).
VOID BuildOrderArray(const MAINT_MENU *Menu, UINT32 *Array) {
  // The unused tail has to be 0, since readers stop at the first 0. That is also why numbers are
  // stored plus 1: options 0003, 0000 and 0001 give 4, 1, 2, 0, and Boot0000 is not taken for the
  // end.
  MemoryZero(Array, sizeof(UINT32) * MAINT_MENU_MAX);
  UINTN Used = 0;
  UINT16 LastLegacy = kNoLegacyType;
  for (UINTN Index = 0; Index < Menu->Count && Used < MAINT_MENU_MAX; ++Index) {
    const MAINT_ITEM *Item = &Menu->Items[Index];
    if (Item->LegacyType != kNoLegacyType) {
      // With items of types 2, 2, none, 2 and 3, the first, third and fifth are entered:
      // LastLegacy is still 2 when the fourth arrives.
      if (Item->LegacyType == LastLegacy) continue;
      LastLegacy = Item->LegacyType;
    }
    Array[Used++] = static_cast<UINT32>(Item->Number) + 1;
  }
}

UINT16 StoredTimeout() {
  VOID *Data = nullptr;
  UINTN Size = 0;
  UINT16 Timeout = static_cast<UINT16>(GetPcd32ByToken(BootTimeoutPcdToken));
  // The platform value stands unless the variable exists and is exactly 16 bits wide.
  if (!EFI_ERROR(ReadGlobalVariable(u"Timeout", &Data, &Size)) && Size == sizeof(UINT16))
    Timeout = GetUnaligned16(Data);
  PoolRelease(Data);
  return Timeout;
}

// The number of the text mode of the setup text mode, or Current when none has that size.
UINT16 SetupTextModeNumber(UINT16 Current) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  // Without a usable console output the caller's number is handed back unchanged.
  if (Out == nullptr || Out->Mode == nullptr) return Current;
  for (INT32 Mode = 0; Mode < Out->Mode->MaxMode; ++Mode) {
    UINTN Columns = 0, Rows = 0;
    // Mode numbers can have gaps, and QueryMode fails for those. The first mode of the right size
    // is taken; the initial 80 by 25 is mode 0, which UEFI fixes at that size.
    if (Out->QueryMode(Out, static_cast<UINTN>(Mode), &Columns, &Rows) == EFI_SUCCESS && Columns == gSetupColumns &&
        Rows == gSetupRows)
      return static_cast<UINT16>(Mode);
  }
  return Current;
}

// The store holds the option's place in gBootMenu, not its number. Any reload of that menu can
// shift the places, so this has to run again afterwards; if no item is marked the value is
// MAINT_NO_BOOT_NEXT.
VOID FillBootNextIndex() {
  gLive.BootNext = MAINT_NO_BOOT_NEXT;
  for (UINTN Index = 0; Index < gBootMenu.Count; ++Index)
    if (gBootMenu.Items[Index].IsBootNext) gLive.BootNext = static_cast<UINT32>(Index);
}

// Lays out the boxes of each kind with the listed devices first and the terminals after them: with
// two devices and two terminals, the terminals have boxes 2 and 3. BuildConsolePage and
// ApplyConsoleSelection rely on the same layout.
VOID FillConsoleBoxes() {
  UINT8 *Boxes[] = {gLive.ConsoleInput, gLive.ConsoleOutput, gLive.ConsoleError};
  for (UINTN Kind = 0; Kind < 3; ++Kind) {
    MemoryZero(Boxes[Kind], MAINT_MENU_MAX);
    for (UINTN Index = 0; Index < gConsoleMenus[Kind].Count; ++Index)
      Boxes[Kind][Index] = gConsoleMenus[Kind].Items[Index].InUse ? 1 : 0;
    for (UINTN Index = 0; Index < gTerminalCount && gConsoleMenus[Kind].Count + Index < MAINT_MENU_MAX; ++Index)
      Boxes[Kind][gConsoleMenus[Kind].Count + Index] = gTerminals[Index].InConsole[Kind] ? 1 : 0;
  }
}

// Needs the menus and the terminals loaded, since most fields are derived from them. The zero fill
// also clears the delete boxes, the typed texts and the editing flags.
VOID FillMaintData() {
  MemoryZero(&gLive, sizeof gLive);
  gLive.BootTimeout = StoredTimeout();
  FillBootNextIndex();
  BuildOrderArray(&gBootMenu, gLive.BootOrder);
  BuildOrderArray(&gDriverMenu, gLive.DriverOrder);
  gLive.ConsoleMode = SetupTextModeNumber(0);
  FillConsoleBoxes();
  FillTerminalIndexes();
  gLive.DriverReconnect = 1;
  // Has to be last: with equal copies nothing counts as changed, and a submission without edits
  // writes no variable.
  MemoryCopy(&gSaved, &gLive, sizeof gLive);
}

// ---- Browser data ----

CHAR16 *WholeStoreRequest() {
  PoolPtr<CHAR16> Header(BuildConfigHeader(gMaint.DriverHandle));
  if (!Header) return nullptr;
  return AppendFormat(Header.Get(), u"&OFFSET=0&WIDTH=%016lx", (UINT64)sizeof(MAINT_FORM_DATA));
}

VOID ReadBrowserData() {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  PoolPtr<CHAR16> Text(AccessBrowserData(nullptr));
  if (Router == nullptr || !Text || Text[0] == 0) return;
  MAINT_FORM_DATA Data;
  // Starting from gLive keeps the present value of any field the text does not mention, and
  // converting into a local copy means a failed conversion leaves gLive as it was.
  MemoryCopy(&Data, &gLive, sizeof Data);
  UINTN Size = sizeof Data;
  EFI_STRING Progress = nullptr;
  if (!EFI_ERROR(Router->ConfigToBlock(Router, Text.Get(), reinterpret_cast<UINT8 *>(&Data), &Size, &Progress)))
    MemoryCopy(&gLive, &Data, sizeof Data);
}

// The counterpart of ReadBrowserData: what a callback changed in gLive is put back into the
// browser, which would otherwise show, and later submit, its older values.
VOID WriteBrowserData() {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  PoolPtr<CHAR16> Request(WholeStoreRequest());
  if (Router == nullptr || !Request) return;
  EFI_STRING Results = nullptr, Progress = nullptr;
  if (EFI_ERROR(Router->BlockToConfig(Router, Request.Get(), reinterpret_cast<UINT8 *>(&gLive), sizeof gLive, &Results,
                                      &Progress)))
    return;
  AccessBrowserData(Results);
  PoolRelease(Results);
}

// ---- Pages ----

// The page built last; question ids (the commit and discard actions among them) must not repeat in the
// form set, so a page is emptied when another one is built.
EFI_FORM_ID gBuiltPage = 0;

// Replaces what lies between the label numbered FormId and the label 0xFFFF with nothing. If a
// stream or a label cannot be allocated the page keeps its contents.
VOID ClearMaintPage(EFI_FORM_ID FormId) {
  OPCODE_STREAM *Start = AllocateOpcodeStream();
  OPCODE_STREAM *End = AllocateOpcodeStream();
  EFI_IFR_GUID_LABEL *Label = Start != nullptr && End != nullptr ? AddLabelOpcode(Start) : nullptr;
  if (Label != nullptr) Label->Number = FormId;
  Label = Label != nullptr ? AddLabelOpcode(End) : nullptr;
  if (Label != nullptr) {
    Label->Number = 0xFFFF;
    ReplaceFormRange(gMaint.HiiHandle, &MaintFormSetId, FormId, Start, End);
  }
  if (Start != nullptr) FreeOpcodeStream(Start);
  if (End != nullptr) FreeOpcodeStream(End);
}

BOOLEAN StartMaintPage(EFI_FORM_ID FormId) {
  // The main page is exempt: it stays in place while another page is shown, and it is built once.
  if (FormId != MAINT_MAIN_FORM && gBuiltPage != 0 && gBuiltPage != FormId) ClearMaintPage(gBuiltPage);
  if (FormId != MAINT_MAIN_FORM) gBuiltPage = FormId;
  // The streams of the page before are kept until now; freeing them here means a build that
  // stopped halfway leaks nothing.
  if (gPageStart != nullptr) FreeOpcodeStream(gPageStart);
  if (gPageEnd != nullptr) FreeOpcodeStream(gPageEnd);
  gPageStart = AllocateOpcodeStream();
  gPageEnd = AllocateOpcodeStream();
  EFI_IFR_GUID_LABEL *Label = gPageStart != nullptr && gPageEnd != nullptr ? AddLabelOpcode(gPageStart) : nullptr;
  // The main form has its own pair of labels; every other page uses its form id and 0xFFFF, as
  // ClearMaintPage does. The numbers have to match labels in the form, since they tell where the
  // new opcodes go.
  if (Label != nullptr) Label->Number = FormId == MAINT_MAIN_FORM ? MAINT_MAIN_START : FormId;
  Label = Label != nullptr ? AddLabelOpcode(gPageEnd) : nullptr;
  if (Label != nullptr) Label->Number = FormId == MAINT_MAIN_FORM ? MAINT_MAIN_END : 0xFFFF;
  // FALSE means a stream or label is missing. Callers have to stop adding opcodes then, because
  // gPageStart may be null, and they do so by chaining on Built.
  return Label != nullptr;
}

// Records whether the page has a commit action. A page with one gets no back link, because its
// commit and discard actions already lead to the main form. It has to run before FinishMaintPage,
// which reads the flag.
BOOLEAN AddBackToMainRef(BOOLEAN HasCommit) {
  gPageHasCommit = HasCommit;
  if (HasCommit) return TRUE;
  return AddGotoOpcode(gPageStart, MAINT_MAIN_FORM, STR_BACK, STR_BACK, 0, kBackQuestion) != nullptr;
}

// Adds the closing actions and puts the page into the form. Built carries the result of all steps
// before, so builders can pass on a failure without handling it, and a half-built page never
// replaces what the form holds.
EFI_STATUS FinishMaintPage(EFI_FORM_ID FormId, BOOLEAN Built) {
  if (!Built) return EFI_OUT_OF_RESOURCES;
  if (gPageHasCommit && (AddSubtitleOpcode(gPageStart, STR_BLANK, FALSE) == nullptr ||
                         AddActionOpcode(gPageStart, kCommitPage, STR_COMMIT, STR_COMMIT) == nullptr))
    return EFI_OUT_OF_RESOURCES;
  if (FormId != MAINT_MAIN_FORM && AddActionOpcode(gPageStart, kDiscardPage, STR_DISCARD, STR_DISCARD) == nullptr)
    return EFI_OUT_OF_RESOURCES;
  return ReplaceFormRange(gMaint.HiiHandle, &MaintFormSetId, FormId, gPageStart, gPageEnd);
}

EFI_STATUS BuildMainPage() {
  BOOLEAN Built = StartMaintPage(MAINT_MAIN_FORM);
  gPageHasCommit = FALSE;
  // The first three entries use the form id as question id too, which is how OnChanging learns the
  // page being opened. Boot-from-file points back at the main form, as its work is done in the
  // callback.
  struct {
    EFI_FORM_ID Form;
    EFI_STRING_ID Prompt, Help;
    EFI_QUESTION_ID Question;
  } const References[] = {
      {BOOT_OPTIONS_FORM, STR_BOOT_OPTIONS, STR_BOOT_OPTIONS_HELP, BOOT_OPTIONS_FORM},
      {DRIVER_OPTIONS_FORM, STR_DRIVER_OPTIONS, STR_DRIVER_OPTIONS_HELP, DRIVER_OPTIONS_FORM},
      {CONSOLE_OPTIONS_FORM, STR_CONSOLE_OPTIONS, STR_CONSOLE_OPTIONS_HELP, CONSOLE_OPTIONS_FORM},
      {MAINT_MAIN_FORM, STR_BOOT_FROM_FILE, STR_BOOT_FROM_FILE_HELP, kBootFromFile},
  };
  for (const auto &R : References)
    Built = Built && AddGotoOpcode(gPageStart, R.Form, R.Prompt, R.Help, FORM_QUESTION_CALLBACK, R.Question) != nullptr;
  // Form sets of other drivers that belong in this manager.
  EFI_HII_HANDLE *Handles = ListHiiHandles();
  for (UINTN Index = 0; Built && Handles != nullptr && Handles[Index] != nullptr; ++Index) {
    EFI_STRING_ID Title = 0, Help = 0;
    EFI_GUID FormSet;
    // Other form sets are found by their class GUID, and those of another class are passed over.
    if (!FindClassFormSet(Handles[Index], &MaintClassId, &Title, &Help, &FormSet)) continue;
    PoolPtr<CHAR16> TitleText(MenuStringOrMissing(Handles[Index], Title));
    PoolPtr<CHAR16> HelpText(MenuStringOrMissing(Handles[Index], Help));
    PoolPtr<CHAR16> PathText(DriverPathOfHiiHandle(Handles[Index]));
    // Id 0 stands for no device path, and the link is then made without one.
    EFI_STRING_ID PathId = PathText ? NewString(PathText.Get()) : 0;
    Built = AddGotoExOpcode(gPageStart, NewString(TitleText.Get()), NewString(HelpText.Get()), 0, &FormSet, PathId) !=
            nullptr;
  }
  PoolRelease(Handles);
  Built = Built && AddSubtitleOpcode(gPageStart, STR_BLANK, FALSE) != nullptr;
  // With no boot options there is nothing to choose, so the question is left out.
  if (Built && gBootMenu.Count > 0) {
    PoolPtr<OPCODE_STREAM> Options(AllocateOpcodeStream());
    BOOLEAN AnyNext = FALSE;
    for (UINTN Index = 0; Options && Index < gBootMenu.Count && Built; ++Index) {
      const MAINT_ITEM *Item = &gBootMenu.Items[Index];
      AnyNext = AnyNext || Item->IsBootNext;
      // The value is the item's place in gBootMenu, the meaning FillBootNextIndex and
      // ApplyBootNext give the field.
      Built = AddOneOfOptionOpcode(Options.Get(), Item->DisplayId, Item->IsBootNext ? EFI_IFR_OPTION_DEFAULT : 0,
                                   EFI_IFR_TYPE_NUM_SIZE_32, Index) != nullptr;
    }
    // The closing choice stands for no boot-next option and becomes the default when no item is
    // marked, so exactly one default exists as long as at most one item is marked.
    Built =
        Built && Options &&
        AddOneOfOptionOpcode(Options.Get(), STR_NONE, AnyNext ? 0 : EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_32,
                             MAINT_NO_BOOT_NEXT) != nullptr &&
        AddOneOfOpcode(gPageStart, kBootNextQuestion, FORM_CHECKBOX_VARSTORE_ID, OFFSET_OF(MAINT_FORM_DATA, BootNext),
                       STR_BOOT_NEXT, STR_BOOT_NEXT_HELP, 0, EFI_IFR_NUMERIC_SIZE_4, Options.Get()) != nullptr;
    if (Options) {
      // Release takes the stream out of the pool pointer first; otherwise the pointer would free
      // it again at the end of the block. The other pages with option streams do the same.
      FreeOpcodeStream(Options.Release());
    }
  }
  Built = Built && AddNumeric16Opcode(gPageStart, kTimeoutQuestion, OFFSET_OF(MAINT_FORM_DATA, BootTimeout),
                                      STR_TIMEOUT, STR_TIMEOUT_HELP, FORM_QUESTION_CALLBACK, 0, 0xFFFF) != nullptr;
  return FinishMaintPage(MAINT_MAIN_FORM, Built);
}

// Delete checkboxes: question base + i and byte i, where i is the item's place in the whole menu, so that
// the page and the submitted data agree on which option a box stands for.
EFI_STATUS BuildDeletePage(EFI_FORM_ID FormId) {
  BOOLEAN Boot = FormId == DELETE_BOOT_FORM;
  MAINT_MENU *Menu = Boot ? &gBootMenu : &gDriverMenu;
  UINT8 *Boxes = Boot ? gLive.BootDelete : gLive.DriverDelete;
  UINT8 *SavedBoxes = Boot ? gSaved.BootDelete : gSaved.DriverDelete;
  UINT8 *Confirmed = Boot ? gLive.BootDeleteConfirmed : gLive.DriverDeleteConfirmed;
  UINT16 Offset = Boot ? OFFSET_OF(MAINT_FORM_DATA, BootDelete) : OFFSET_OF(MAINT_FORM_DATA, DriverDelete);
  EFI_QUESTION_ID Base = Boot ? kBootDeleteBase : kDriverDeleteBase;
  BOOLEAN Built = StartMaintPage(FormId) && AddBackToMainRef(TRUE);
  for (UINTN Index = 0; Built && Index < Menu->Count && Index < MAINT_MENU_MAX; ++Index) {
    MAINT_ITEM *Item = &Menu->Items[Index];
    // Legacy options cannot be deleted here. Skipping one leaves a gap in the question ids but
    // does not shift the boxes after it.
    if (Item->LegacyType != kNoLegacyType) continue;
    Item->DeleteMark = FALSE;
    // A tick the user did not confirm by an answer on this page is left over from earlier. It is
    // cleared in both copies so that it neither shows nor counts as a change.
    if (Boxes[Index] != 0 && Confirmed[Index] == 0) Boxes[Index] = SavedBoxes[Index] = 0;
    Built =
        AddCheckboxOpcode(gPageStart, static_cast<EFI_QUESTION_ID>(Base + Index), static_cast<UINT16>(Offset + Index),
                          Item->DisplayId, Item->HelpId, FORM_QUESTION_CALLBACK, 0) != nullptr;
  }
  return FinishMaintPage(FormId, Built);
}

// True when both arrays (ended by 0) hold the same entries in any order.
BOOLEAN SameEntries(const UINT32 *First, const UINT32 *Second) {
  UINTN FirstCount = 0, SecondCount = 0;
  while (FirstCount < MAINT_MENU_MAX && First[FirstCount] != 0) ++FirstCount;
  while (SecondCount < MAINT_MENU_MAX && Second[SecondCount] != 0) ++SecondCount;
  if (FirstCount != SecondCount) return FALSE;
  // Counts each entry of First in both arrays, so duplicates matter: 1, 2, 2 and 2, 1, 1 have
  // equal lengths but differ, since 1 occurs once in the first and twice in the second. The cost
  // is quadratic in the list length.
  for (UINTN Index = 0; Index < FirstCount; ++Index) {
    UINTN InFirst = 0, InSecond = 0;
    for (UINTN Other = 0; Other < FirstCount; ++Other) {
      InFirst += First[Other] == First[Index];
      InSecond += Second[Other] == First[Index];
    }
    if (InFirst != InSecond) return FALSE;
  }
  return TRUE;
}

EFI_STATUS BuildOrderPage(EFI_FORM_ID FormId) {
  BOOLEAN Boot = FormId == BOOT_ORDER_FORM;
  MAINT_MENU *Menu = Boot ? &gBootMenu : &gDriverMenu;
  UINT32 *Array = Boot ? gLive.BootOrder : gLive.DriverOrder;
  const UINT32 *Saved = Boot ? gSaved.BootOrder : gSaved.DriverOrder;
  // Rebuilt while unchanged, and whenever it no longer names the options listed (a browser that opened
  // the store before an option was added hands back the older array).
  UINT32 Fresh[MAINT_MENU_MAX];
  BuildOrderArray(Menu, Fresh);
  // An edited order that still names the same options is kept, so reopening the page before
  // submitting shows the user's order. In all other cases the menu's order replaces it.
  if (MemoryCompare(Array, Saved, sizeof Fresh) == 0 || !SameEntries(Array, Fresh))
    MemoryCopy(Array, Fresh, sizeof Fresh);
  BOOLEAN Built = StartMaintPage(FormId) && AddBackToMainRef(TRUE);
  PoolPtr<OPCODE_STREAM> Options(Built ? AllocateOpcodeStream() : nullptr);
  Built = Built && Options;
  for (UINTN Entry = 0; Built && Entry < MAINT_MENU_MAX && Array[Entry] != 0; ++Entry) {
    const MAINT_ITEM *Item = nullptr;
    // Entries are option numbers plus 1, so they are looked up by number and not used as places.
    // The choices are added in the array's order, which is the order shown.
    for (UINTN Index = 0; Index < Menu->Count && Item == nullptr; ++Index)
      if (Menu->Items[Index].Number + 1u == Array[Entry]) Item = &Menu->Items[Index];
    if (Item == nullptr) continue;
    Built = AddOneOfOptionOpcode(Options.Get(), Item->DisplayId, 0, EFI_IFR_TYPE_NUM_SIZE_32, Array[Entry]) != nullptr;
  }
  // The array length is passed as the largest number of entries, matching the MAINT_MENU_MAX
  // 32-bit slots of the field.
  Built = Built &&
          AddOrderedListOpcode(gPageStart, Boot ? kBootOrderQuestion : kDriverOrderQuestion,
                               Boot ? OFFSET_OF(MAINT_FORM_DATA, BootOrder) : OFFSET_OF(MAINT_FORM_DATA, DriverOrder),
                               STR_CHANGE_ORDER, STR_CHANGE_ORDER, 0, MAINT_MENU_MAX, Options.Get()) != nullptr;
  if (Options) FreeOpcodeStream(Options.Release());
  return FinishMaintPage(FormId, Built);
}

EFI_STATUS BuildConsolePage(EFI_FORM_ID FormId) {
  // FormId is the question id handed over by OnChanging; anything but the input and output forms
  // is taken as the error output.
  UINTN Kind = FormId == CONSOLE_IN_FORM ? 0 : FormId == CONSOLE_OUT_FORM ? 1 : 2;
  static const EFI_QUESTION_ID Bases[] = {kConsoleInBase, kConsoleOutBase, kConsoleErrBase};
  static const UINT16 Offsets[] = {OFFSET_OF(MAINT_FORM_DATA, ConsoleInput), OFFSET_OF(MAINT_FORM_DATA, ConsoleOutput),
                                   OFFSET_OF(MAINT_FORM_DATA, ConsoleError)};
  UINT8 *Boxes[] = {gLive.ConsoleInput, gLive.ConsoleOutput, gLive.ConsoleError};
  BOOLEAN Built = StartMaintPage(FormId) && AddBackToMainRef(TRUE);
  const MAINT_MENU *Menu = &gConsoleMenus[Kind];
  for (UINTN Index = 0; Built && Index < Menu->Count; ++Index) {
    const MAINT_ITEM *Item = &Menu->Items[Index];
    // The boxes restart from what is stored each time the page is built, so ticks made earlier and
    // not submitted are dropped.
    Boxes[Kind][Index] = Item->InUse ? 1 : 0;
    Built = AddCheckboxOpcode(gPageStart, static_cast<EFI_QUESTION_ID>(Bases[Kind] + Index),
                              static_cast<UINT16>(Offsets[Kind] + Index), Item->DisplayId, Item->HelpId,
                              FORM_QUESTION_CALLBACK, Item->InUse ? EFI_IFR_CHECKBOX_DEFAULT : 0) != nullptr;
  }
  // Terminals take the boxes after the devices, and the limit keeps Box inside the array of the
  // store.
  for (UINTN Index = 0; Built && Index < gTerminalCount && Menu->Count + Index < MAINT_MENU_MAX; ++Index) {
    const MAINT_TERMINAL *Terminal = &gTerminals[Index];
    UINTN Box = Menu->Count + Index;
    Boxes[Kind][Box] = Terminal->InConsole[Kind] ? 1 : 0;
    Built =
        AddCheckboxOpcode(gPageStart, static_cast<EFI_QUESTION_ID>(Bases[Kind] + Box),
                          static_cast<UINT16>(Offsets[Kind] + Box), Terminal->DisplayId, Terminal->DisplayId,
                          FORM_QUESTION_CALLBACK, Terminal->InConsole[Kind] ? EFI_IFR_CHECKBOX_DEFAULT : 0) != nullptr;
  }
  return FinishMaintPage(FormId, Built);
}

EFI_STATUS BuildConsoleModePage() {
  // The mode numbers may have changed with the console, so the number is looked up again from the
  // remembered size.
  gLive.ConsoleMode = SetupTextModeNumber(gLive.ConsoleMode);
  BOOLEAN Built = StartMaintPage(CONSOLE_MODE_FORM) && AddBackToMainRef(TRUE);
  PoolPtr<OPCODE_STREAM> Options(Built ? AllocateOpcodeStream() : nullptr);
  Built = Built && Options;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  for (INT32 Mode = 0; Built && Out != nullptr && Out->Mode != nullptr && Mode < Out->Mode->MaxMode; ++Mode) {
    UINTN Columns = 0, Rows = 0;
    // A number the console does not support gets no choice. The choices keep the real mode number
    // as value, so gaps do not matter.
    if (Out->QueryMode(Out, static_cast<UINTN>(Mode), &Columns, &Rows) != EFI_SUCCESS) continue;
    CHAR16 Text[48];
    FormatWideToBuffer(Text, sizeof Text, u"%d x %d", (UINT32)Columns, (UINT32)Rows);
    BOOLEAN IsSetup = Columns == gSetupColumns && Rows == gSetupRows;
    Built = AddOneOfOptionOpcode(Options.Get(), NewString(Text), IsSetup ? EFI_IFR_OPTION_DEFAULT : 0,
                                 EFI_IFR_TYPE_NUM_SIZE_16, static_cast<UINT64>(Mode)) != nullptr;
  }
  // The choice takes effect at once for this manager; it asks for no reset, which would only lose it.
  Built = Built && AddOneOfOpcode(gPageStart, kConsoleModeQuestion, FORM_CHECKBOX_VARSTORE_ID,
                                  OFFSET_OF(MAINT_FORM_DATA, ConsoleMode), STR_CONSOLE_MODE_SET, STR_CONSOLE_MODE_SET,
                                  0, EFI_IFR_NUMERIC_SIZE_2, Options.Get()) != nullptr;
  if (Options) FreeOpcodeStream(Options.Release());
  return FinishMaintPage(CONSOLE_MODE_FORM, Built);
}

EFI_STATUS BuildComPage() {
  BOOLEAN Built = StartMaintPage(COM_FORM) && AddBackToMainRef(FALSE);
  // The link's question id carries the terminal's index, and OnChanging builds the attribute page
  // from it. All links lead to the same form, whose contents are replaced for the chosen terminal.
  for (UINTN Index = 0; Built && Index < gTerminalCount; ++Index)
    Built = AddGotoOpcode(gPageStart, COM_ATTRIBUTES_FORM, gTerminals[Index].DisplayId, gTerminals[Index].DisplayId,
                          FORM_QUESTION_CALLBACK, static_cast<EFI_QUESTION_ID>(kComReferenceBase + Index)) != nullptr;
  return FinishMaintPage(COM_FORM, Built);
}

// One of the six attribute one-ofs of the current terminal: its options' texts, values 0 to Count - 1,
// the default at DefaultIndex.
BOOLEAN AddTerminalOneOf(EFI_QUESTION_ID QuestionId, UINT16 Offset, EFI_STRING_ID Prompt, const CHAR16 *const *Names,
                         UINTN Count, UINTN DefaultIndex) {
  PoolPtr<OPCODE_STREAM> Options(AllocateOpcodeStream());
  BOOLEAN Built = Options ? TRUE : FALSE;
  for (UINTN Index = 0; Built && Index < Count; ++Index) {
    CHAR16 Number[16];
    const CHAR16 *Text = Names != nullptr ? Names[Index] : nullptr;
    // Without names the texts are the baud rates, so Count must then not exceed the size of
    // kBaudRates.
    if (Text == nullptr) {
      FormatWideToBuffer(Number, sizeof Number, u"%d", kBaudRates[Index]);
      Text = Number;
    }
    // The value is the index itself in one byte, which is the form FillTerminalIndexes and
    // TakeTerminalIndexes use in the store.
    Built = AddOneOfOptionOpcode(Options.Get(), NewString(Text), Index == DefaultIndex ? EFI_IFR_OPTION_DEFAULT : 0,
                                 EFI_IFR_TYPE_NUM_SIZE_8, Index) != nullptr;
  }
  Built = Built && AddOneOfOpcode(gPageStart, QuestionId, FORM_CHECKBOX_VARSTORE_ID, Offset, Prompt, Prompt,
                                  FORM_QUESTION_CALLBACK, EFI_IFR_NUMERIC_SIZE_1, Options.Get()) != nullptr;
  if (Options) FreeOpcodeStream(Options.Release());
  return Built;
}

EFI_STATUS BuildComAttributesPage(UINTN Terminal) {
  BOOLEAN Built = StartMaintPage(COM_ATTRIBUTES_FORM) && AddBackToMainRef(TRUE);
  static const CHAR16 *const kDataBitNames[] = {u"5", u"6", u"7", u"8"};
  // Shifts both question id and store offset: the parity of terminal 2 is question 0x1B1A and byte
  // 2 of the Parity array. The arrays have one byte per terminal, so terminals do not share
  // answers.
  UINT16 At = static_cast<UINT16>(Terminal);
  Built =
      Built &&
      AddTerminalOneOf(static_cast<EFI_QUESTION_ID>(kBaudQuestionBase + At), OFFSET_OF(MAINT_FORM_DATA, BaudRate) + At,
                       STR_COM_BAUD_RATE, nullptr, ARRAY_SIZE(kBaudRates), 0) &&
      AddTerminalOneOf(static_cast<EFI_QUESTION_ID>(kDataBitsQuestionBase + At),
                       OFFSET_OF(MAINT_FORM_DATA, DataBits) + At, STR_COM_DATA_BITS, kDataBitNames, 4, 3) &&
      AddTerminalOneOf(static_cast<EFI_QUESTION_ID>(kParityQuestionBase + At), OFFSET_OF(MAINT_FORM_DATA, Parity) + At,
                       STR_COM_PARITY, kParityNames, 5, 0) &&
      AddTerminalOneOf(static_cast<EFI_QUESTION_ID>(kStopBitsQuestionBase + At),
                       OFFSET_OF(MAINT_FORM_DATA, StopBits) + At, STR_COM_STOP_BITS, kStopBitNames, 3, 0) &&
      AddTerminalOneOf(static_cast<EFI_QUESTION_ID>(kTerminalTypeQuestionBase + At),
                       OFFSET_OF(MAINT_FORM_DATA, TerminalType) + At, STR_COM_TERMINAL_TYPE, kTerminalTypeNames, 5,
                       0) &&
      AddTerminalOneOf(static_cast<EFI_QUESTION_ID>(kFlowControlQuestionBase + At),
                       OFFSET_OF(MAINT_FORM_DATA, FlowControl) + At, STR_COM_FLOW_CONTROL, kFlowNames, 2, 0);
  return FinishMaintPage(COM_ATTRIBUTES_FORM, Built);
}

// ---- Applying changes ----

VOID ClearUnconfirmedDeletes() {
  for (UINTN Index = 0; Index < MAINT_MENU_MAX; ++Index) {
    if (gPreviousForm != DELETE_BOOT_FORM && gLive.BootDelete[Index] != 0 && gLive.BootDeleteConfirmed[Index] == 0)
      gLive.BootDelete[Index] = gSaved.BootDelete[Index] = 0;
    if (gPreviousForm != DELETE_DRIVER_FORM && gLive.DriverDelete[Index] != 0 &&
        gLive.DriverDeleteConfirmed[Index] == 0)
      gLive.DriverDelete[Index] = gSaved.DriverDelete[Index] = 0;
  }
}

// The casts exist because SetVariable takes non-const pointers; the name, GUID and data are inputs
// to it. Returns the firmware's status unchanged.
EFI_STATUS WriteGlobal(const CHAR16 *Name, UINTN Size, const VOID *Data) {
  return gRT->SetVariable(const_cast<CHAR16 *>(Name), const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid),
                          LOAD_OPTION_VARIABLE_ATTRIBUTES, Size, const_cast<VOID *>(Data));
}

// A failed step: which field, and why.
struct ROUTE_FAILURE {
  // Set by a step before it can fail. MaintMenuRoute looks for this offset in the submitted text
  // to report where processing stopped.
  UINT16 Offset;
  EFI_STATUS Status;
};

EFI_STATUS ApplyBootNext(ROUTE_FAILURE *Failure) {
  Failure->Offset = OFFSET_OF(MAINT_FORM_DATA, BootNext);
  // Nothing is written when the choice is unchanged, which spares the variable store a needless
  // write.
  if (gLive.BootNext == gSaved.BootNext) return EFI_SUCCESS;
  // The place comes from the browser and is used as an index below, so a value beyond the menu is
  // refused.
  if (gLive.BootNext != MAINT_NO_BOOT_NEXT && gLive.BootNext >= gBootMenu.Count) return EFI_INVALID_PARAMETER;
  for (UINTN Index = 0; Index < gBootMenu.Count; ++Index) gBootMenu.Items[Index].IsBootNext = FALSE;
  EFI_STATUS Status;
  if (gLive.BootNext == MAINT_NO_BOOT_NEXT) {
    Status = DeleteGlobalVariable(u"BootNext");
    // A variable that is already absent is the wanted result, not a failure.
    if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
  } else {
    MAINT_ITEM *Item = &gBootMenu.Items[gLive.BootNext];
    // The store holds a place but the variable holds an option number: place 2 with item number
    // 0007 writes 7.
    Status = WriteGlobal(u"BootNext", sizeof(UINT16), &Item->Number);
    if (!EFI_ERROR(Status)) Item->IsBootNext = TRUE;
  }
  if (!EFI_ERROR(Status)) gSaved.BootNext = gLive.BootNext;
  return Status;
}

EFI_STATUS ApplyDeletions(BOOLEAN Boot, ROUTE_FAILURE *Failure) {
  MAINT_MENU *Menu = Boot ? &gBootMenu : &gDriverMenu;
  UINT8 *Boxes = Boot ? gLive.BootDelete : gLive.DriverDelete;
  UINT8 *Confirmed = Boot ? gLive.BootDeleteConfirmed : gLive.DriverDeleteConfirmed;
  const UINT8 *Saved = Boot ? gSaved.BootDelete : gSaved.DriverDelete;
  Failure->Offset = Boot ? OFFSET_OF(MAINT_FORM_DATA, BootDelete) : OFFSET_OF(MAINT_FORM_DATA, DriverDelete);
  if (MemoryCompare(Boxes, Saved, MAINT_MENU_MAX) == 0) return EFI_SUCCESS;
  // The ticks are copied to the items before the boxes are cleared. After the reload below the
  // places stand for other options, so boxes left set would mark the wrong ones.
  for (UINTN Index = 0; Index < Menu->Count && Index < MAINT_MENU_MAX; ++Index)
    Menu->Items[Index].DeleteMark = Boxes[Index] != 0;
  MemoryZero(Boxes, MAINT_MENU_MAX);
  MemoryZero(Confirmed, MAINT_MENU_MAX);
  EFI_STATUS Status = EFI_SUCCESS;
  // Stops at the first failure; options deleted before it stay deleted.
  for (UINTN Index = 0; Index < Menu->Count && !EFI_ERROR(Status); ++Index) {
    const MAINT_ITEM *Item = &Menu->Items[Index];
    if (!Item->DeleteMark) continue;
    Status = DropLoadOption(Item->Number, Boot ? OPTION_KIND_BOOT : OPTION_KIND_DRIVER);
    // A BootNext that names a deleted option would point at nothing, so it goes together with the
    // option.
    if (!EFI_ERROR(Status) && Boot && Item->IsBootNext) {
      Status = DeleteGlobalVariable(u"BootNext");
      if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
    }
  }
  // The menus follow what is now stored, whether or not every deletion went through.
  if (Boot) {
    LoadBootOptionsIntoMenu();
    FillBootNextIndex();
    // Only the place changed, or the choice vanished with its option. Saving it at once keeps that
    // from counting as a user's edit of boot-next later.
    gSaved.BootNext = gLive.BootNext;
    // The order is rebuilt from what remains and saved as well, so the ApplyBootOrder step that
    // follows finds nothing changed.
    BuildOrderArray(&gBootMenu, gLive.BootOrder);
    MemoryCopy(gSaved.BootOrder, gLive.BootOrder, sizeof gLive.BootOrder);
  } else {
    LoadDriverOptionsIntoMenu();
    BuildOrderArray(&gDriverMenu, gLive.DriverOrder);
    MemoryCopy(gSaved.DriverOrder, gLive.DriverOrder, sizeof gLive.DriverOrder);
  }
  return Status;
}

// The order variable with each entry's number moved to the entry's position; entries beyond the
// variable's length and numbers not in it are skipped, and no number ever leaves the variable (the browser
// may hand back an array older than the variable).
EFI_STATUS ReorderVariable(const CHAR16 *Name, const UINT32 *Array) {
  // Example: a variable of 1, 2, 3, 4 and an array of 4, 2, 0 name numbers 3 and 1. First 3 moves
  // to the front, giving 3, 1, 2, 4; then 1 is already in place 1. Numbers the array does not
  // name, hidden options for one, follow in their old order.
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(ReadGlobalVariable(Name, &Data, &Size))) return EFI_OUT_OF_RESOURCES;
  PoolPtr<UINT8> Order(static_cast<UINT8 *>(Data));
  UINTN Count = Size / sizeof(UINT16), Position = 0;
  for (UINTN Entry = 0; Entry < MAINT_MENU_MAX && Array[Entry] != 0 && Position < Count; ++Entry) {
    // An entry is a 16-bit number plus 1, so 0x10000 (number 0xFFFF) is the largest valid one; a
    // larger value would be cut to some other option's number.
    if (Array[Entry] > 0x10000) continue;
    UINT16 Number = static_cast<UINT16>(Array[Entry] - 1);
    // The search starts behind the numbers already placed, so an entry repeated in the array is
    // not found again and cannot undo an earlier move.
    UINTN Found = Position;
    while (Found < Count && GetUnaligned16(Order.Get() + Found * 2) != Number) ++Found;
    if (Found == Count) continue;
    // Shifts the numbers between up by one, which frees the target slot without losing any of
    // them.
    for (UINTN At = Found; At > Position; --At)
      PutUnaligned16(Order.Get() + At * 2, GetUnaligned16(Order.Get() + (At - 1) * 2));
    PutUnaligned16(Order.Get() + Position * 2, Number);
    ++Position;
  }
  // The count in whole numbers sets the size, so an odd trailing byte in the old variable is not
  // written back.
  return WriteGlobal(Name, Count * sizeof(UINT16), Order.Get());
}

EFI_STATUS ApplyBootOrder(ROUTE_FAILURE *Failure) {
  Failure->Offset = OFFSET_OF(MAINT_FORM_DATA, BootOrder);
  if (MemoryCompare(gLive.BootOrder, gSaved.BootOrder, sizeof gLive.BootOrder) == 0) return EFI_SUCCESS;
  EFI_STATUS Status = ReorderVariable(u"BootOrder", gLive.BootOrder);
  if (EFI_ERROR(Status)) return Status;
  // The items now stand in the new order, so the boot-next place has to be found again. It is
  // saved right away, since the option it names is the same.
  LoadBootOptionsIntoMenu();
  FillBootNextIndex();
  gSaved.BootNext = gLive.BootNext;
  return EFI_SUCCESS;
}

// The time-out is both the variable the boot path reads and the platform token it falls back on.
EFI_STATUS ApplyTimeout(ROUTE_FAILURE *Failure) {
  Failure->Offset = OFFSET_OF(MAINT_FORM_DATA, BootTimeout);
  if (gLive.BootTimeout == gSaved.BootTimeout) return EFI_SUCCESS;
  UINT16 Timeout = gLive.BootTimeout;
  // The variable is written first, and the platform token changes only after that succeeded, so a
  // failed write leaves both at the old value.
  EFI_STATUS Status = WriteGlobal(u"Timeout", sizeof Timeout, &Timeout);
  if (EFI_ERROR(Status)) return Status;
  SetPcd32ByToken(BootTimeoutPcdToken, Timeout);
  gSaved.BootTimeout = Timeout;
  return EFI_SUCCESS;
}

// DriverOrder rewritten in one write, as BootOrder is.
EFI_STATUS ApplyDriverOrder(ROUTE_FAILURE *Failure) {
  Failure->Offset = OFFSET_OF(MAINT_FORM_DATA, DriverOrder);
  if (MemoryCompare(gLive.DriverOrder, gSaved.DriverOrder, sizeof gLive.DriverOrder) == 0) return EFI_SUCCESS;
  EFI_STATUS Status = ReorderVariable(u"DriverOrder", gLive.DriverOrder);
  if (EFI_ERROR(Status)) return Status;
  // Needed because the order page and the delete boxes work by place in this menu, and the places
  // have changed.
  LoadDriverOptionsIntoMenu();
  return EFI_SUCCESS;
}

EFI_STATUS ApplyConsoleMode(ROUTE_FAILURE *Failure) {
  Failure->Offset = OFFSET_OF(MAINT_FORM_DATA, ConsoleMode);
  if (gLive.ConsoleMode == gSaved.ConsoleMode) return EFI_SUCCESS;
  UINTN Columns = 0, Rows = 0;
  // A mode the console does not know is refused before anything is remembered.
  if (gST->ConOut == nullptr || gST->ConOut->QueryMode(gST->ConOut, gLive.ConsoleMode, &Columns, &Rows) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  // The size is kept, not the mode number; SetupTextModeNumber turns it back into a number for the
  // console in use.
  gSetupColumns = Columns;
  gSetupRows = Rows;
  gSaved.ConsoleMode = gLive.ConsoleMode;
  return EFI_SUCCESS;
}

// The message is an extra: without the popup protocol nothing is shown, and the caller still
// returns its error.
VOID ShowConsoleRefusal(EFI_STRING_ID Message) {
  auto *Popup = static_cast<EFI_HII_POPUP_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiPopupProtocolGuid));
  EFI_HII_POPUP_SELECTION Selection = EfiHiiPopupSelectionOk;
  if (Popup != nullptr)
    Popup->CreatePopup(Popup, EfiHiiPopupStyleError, EfiHiiPopupTypeOk, gMaint.HiiHandle, Message, &Selection);
}

// The variable is replaced in one write by the chosen devices and terminals (each with the vendor node of
// its type); instances no listed device or terminal stands for are kept. An empty input or output
// selection is refused: it would leave no console. Force: rewritten even when the boxes are unchanged
// (the terminals' attributes changed).
EFI_STATUS ApplyConsoleSelection(UINTN Kind, BOOLEAN Force, ROUTE_FAILURE *Failure) {
  UINT8 *Boxes[] = {gLive.ConsoleInput, gLive.ConsoleOutput, gLive.ConsoleError};
  const UINT8 *Saved[] = {gSaved.ConsoleInput, gSaved.ConsoleOutput, gSaved.ConsoleError};
  static const UINT16 Offsets[] = {OFFSET_OF(MAINT_FORM_DATA, ConsoleInput), OFFSET_OF(MAINT_FORM_DATA, ConsoleOutput),
                                   OFFSET_OF(MAINT_FORM_DATA, ConsoleError)};
  // With Force the offset stays as MaintMenuRoute set it, at the changed terminal attribute,
  // because the boxes are then not the reason for the write.
  if (!Force) Failure->Offset = Offsets[Kind];
  if (!Force && MemoryCompare(Boxes[Kind], Saved[Kind], MAINT_MENU_MAX) == 0) return EFI_SUCCESS;
  MAINT_MENU *Menu = &gConsoleMenus[Kind];
  UINT8 *Paths = nullptr;
  UINTN Size = 0;
  // Runs on every return below, so the list built so far is freed on errors as well as after the
  // write.
  auto Free = OnScopeExit([&] { PoolRelease(Paths); });
  BOOLEAN AnyChosen = FALSE;
  for (UINTN Index = 0; Index < Menu->Count; ++Index) {
    if (Boxes[Kind][Index] == 0) continue;
    AnyChosen = TRUE;
    if (!AppendInstance(&Paths, &Size, Menu->Items[Index].Path)) return EFI_OUT_OF_RESOURCES;
  }
  // TerminalInstance uses the UART node as it is now, so changed attributes have to be taken into
  // the terminals before this runs.
  for (UINTN Index = 0; Index < gTerminalCount && Menu->Count + Index < MAINT_MENU_MAX; ++Index) {
    if (Boxes[Kind][Menu->Count + Index] == 0) continue;
    AnyChosen = TRUE;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Instance(TerminalInstance(&gTerminals[Index]));
    if (!Instance || !AppendInstance(&Paths, &Size, Instance.Get())) return EFI_OUT_OF_RESOURCES;
  }
  // Error output, kind 2, may be empty. For the other two the refusal comes before any write, so
  // the stored variable stays as it was.
  if (!AnyChosen && Kind != 2) {
    ShowConsoleRefusal(Kind == 0 ? STR_NO_CONSOLE_INPUT : STR_NO_CONSOLE_OUTPUT);
    return EFI_INVALID_PARAMETER;
  }
  VOID *Old = nullptr;
  UINTN OldSize = 0;
  if (!EFI_ERROR(ReadGlobalVariable(kConsoleVariables[Kind], &Old, &OldSize)) &&
      MultiInstancePathIsWellFormed(static_cast<UINT8 *>(Old), OldSize)) {
    UINTN Offset = 0;
    while (Offset < OldSize) {
      EFI_DEVICE_PATH_PROTOCOL *Instance = TakeInstance(static_cast<UINT8 *>(Old), OldSize, &Offset);
      if (Instance == nullptr) break;
      // The boxes have already decided about a listed instance: it was added above or deselected.
      // Any other instance, such as a console device absent from the device variable, is appended
      // behind the chosen ones.
      BOOLEAN Listed = IsInstanceOfAnyTerminal(Instance);
      for (UINTN Index = 0; Index < Menu->Count && !Listed; ++Index)
        Listed = DevicePathByteSize(Instance) == DevicePathByteSize(Menu->Items[Index].Path) &&
                 MemoryCompare(Instance, Menu->Items[Index].Path, DevicePathByteSize(Instance)) == 0;
      // AppendInstance is called just for unlisted instances, so a FALSE result here means that
      // the list could not grow.
      BOOLEAN Kept = Listed || AppendInstance(&Paths, &Size, Instance);
      PoolRelease(Instance);
      if (!Kept) {
        PoolRelease(Old);
        return EFI_OUT_OF_RESOURCES;
      }
    }
  }
  PoolRelease(Old);
  // An empty list is stored by deleting the variable, and deleting one that does not exist counts
  // as success below. This is how an error output without any box ends.
  EFI_STATUS Status =
      Size > 0 ? WriteGlobal(kConsoleVariables[Kind], Size, Paths) : DeleteGlobalVariable(kConsoleVariables[Kind]);
  if (Status == EFI_NOT_FOUND && Size == 0) Status = EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  // The marks change after the write succeeded, so that pages built after a failure still show
  // what is stored.
  for (UINTN Index = 0; Index < Menu->Count; ++Index) Menu->Items[Index].InUse = Boxes[Kind][Index] != 0;
  for (UINTN Index = 0; Index < gTerminalCount && Menu->Count + Index < MAINT_MENU_MAX; ++Index)
    gTerminals[Index].InConsole[Kind] = Boxes[Kind][Menu->Count + Index] != 0;
  return EFI_SUCCESS;
}

// The first attribute array of the terminals that differs from the saved copy (its offset), or 0.
UINT16 ChangedTerminalArray() {
  // The result 0 means no change, so none of these arrays may be the first field of
  // MAINT_FORM_DATA. Bytes beyond gTerminalCount are not compared, as no terminal uses them.
  static const UINT16 Offsets[] = {OFFSET_OF(MAINT_FORM_DATA, BaudRate),     OFFSET_OF(MAINT_FORM_DATA, DataBits),
                                   OFFSET_OF(MAINT_FORM_DATA, StopBits),     OFFSET_OF(MAINT_FORM_DATA, Parity),
                                   OFFSET_OF(MAINT_FORM_DATA, TerminalType), OFFSET_OF(MAINT_FORM_DATA, FlowControl)};
  for (UINT16 Offset : Offsets)
    if (MemoryCompare(reinterpret_cast<UINT8 *>(&gLive) + Offset, reinterpret_cast<UINT8 *>(&gSaved) + Offset,
                      gTerminalCount) != 0)
      return Offset;
  return 0;
}

// A bounded copy of a typed text of the store (the browser may fill the field without a terminator).
VOID CopyTypedText(CHAR16 *Out, const CHAR16 *Field, UINTN Chars) {
  // Out needs room for Chars + 1 characters, as a field filled to the end gets its terminator
  // behind the last one copied.
  UINTN Length = 0;
  while (Length < Chars && GetUnaligned16(&Field[Length]) != 0) {
    Out[Length] = GetUnaligned16(&Field[Length]);
    ++Length;
  }
  Out[Length] = 0;
}

EFI_STATUS ApplyNewOption(BOOLEAN Boot, ROUTE_FAILURE *Failure) {
  const CHAR16 *Description = Boot ? gLive.BootDescription : gLive.DriverDescription;
  const CHAR16 *Data = Boot ? gLive.BootOptionalData : gLive.DriverOptionalData;
  BOOLEAN DescriptionChanged = MemoryCompare(Description, Boot ? gSaved.BootDescription : gSaved.DriverDescription,
                                             sizeof gLive.BootDescription) != 0;
  // Points at the description if that was edited, otherwise at the optional data, and is set
  // before the first return that can fail.
  Failure->Offset = Boot ? (DescriptionChanged ? OFFSET_OF(MAINT_FORM_DATA, BootDescription)
                                               : OFFSET_OF(MAINT_FORM_DATA, BootOptionalData))
                         : (DescriptionChanged ? OFFSET_OF(MAINT_FORM_DATA, DriverDescription)
                                               : OFFSET_OF(MAINT_FORM_DATA, DriverOptionalData));
  // Only while the file's description page is shown: a browser that opened the store before the option
  // was added still holds the old texts, which must not add it a second time.
  if (!gPendingOption[Boot ? 0 : 1]) return EFI_SUCCESS;
  if (gChosenFile == nullptr) return EFI_NOT_FOUND;
  const CHAR16 *Prefix = Boot ? u"Boot" : u"Driver";
  UINT16 Number = MaintFreeOptionNumber(Prefix);
  CHAR16 Text[MAINT_DESCRIPTION_CHARS + 1];
  CopyTypedText(Text, Description, MAINT_DESCRIPTION_CHARS);
  // An untyped description becomes the option's variable name, such as Boot0003 for number 3.
  if (Text[0] == 0) FormatWideToBuffer(Text, sizeof Text, u"%s%04X", Prefix, (UINT32)Number);
  CHAR16 Optional[MAINT_OPTIONAL_DATA_CHARS + 1];
  CopyTypedText(Optional, Data, MAINT_OPTIONAL_DATA_CHARS);
  // The size counts bytes with the terminator: "abc" gives (3 + 1) * 2 = 8. An empty text gives 0,
  // and the option then has no optional data.
  UINT32 OptionalSize = Optional[0] != 0 ? static_cast<UINT32>((WideLength(Optional) + 1) * sizeof(CHAR16)) : 0;
  UINT32 Attributes = LOAD_OPTION_ACTIVE | (!Boot && gLive.DriverReconnect != 0 ? kForceReconnect : 0);
  LOAD_OPTION_RECORD Record;
  EFI_STATUS Status =
      InitLoadOptionRecord(&Record, Number, Boot ? OPTION_KIND_BOOT : OPTION_KIND_DRIVER, Attributes, Text, gChosenFile,
                           OptionalSize != 0 ? reinterpret_cast<UINT8 *>(Optional) : nullptr, OptionalSize);
  if (EFI_ERROR(Status)) return EFI_OUT_OF_RESOURCES;
  // Stores the option. The record is released right after, whatever the outcome, and the status is
  // looked at only then.
  Status = AddLoadOptionAt(&Record);
  ReleaseLoadOption(&Record);
  if (EFI_ERROR(Status)) return Status;
  // Cleared on success alone. The submission that follows a commit calls this function again and
  // must find nothing pending, while a failed attempt can be repeated.
  gPendingOption[Boot ? 0 : 1] = FALSE;
  if (Boot) {
    gLive.BootEditing = 0;
    // Brings the new option into the menu and the order array, so pages opened next list it.
    LoadBootOptionsIntoMenu();
    BuildOrderArray(&gBootMenu, gLive.BootOrder);
  } else {
    gLive.DriverEditing = 0;
    gLive.DriverReconnect = 1;
    LoadDriverOptionsIntoMenu();
    BuildOrderArray(&gDriverMenu, gLive.DriverOrder);
  }
  return EFI_SUCCESS;
}

// "&OFFSET=" and four hexadecimal digits of Offset in Configuration (upper-case digits first), or null.
EFI_STRING FindOffsetElement(EFI_STRING Configuration, UINT16 Offset) {
  // Two passes because the digits may come in either case: offset 0x00AB is tried as 00AB, then as
  // 00ab. An element that starts earlier and merely covers the offset is not found. The result
  // points into Configuration, so it must not be freed.
  for (UINTN Pass = 0; Pass < 2; ++Pass) {
    CHAR16 Element[24];
    if (Pass == 0)
      FormatWideToBuffer(Element, sizeof Element, u"&OFFSET=%04X", (UINT32)Offset);
    else
      FormatWideToBuffer(Element, sizeof Element, u"&OFFSET=%04x", (UINT32)Offset);
    UINTN Length = WideLength(Element);
    for (EFI_STRING At = Configuration; *At != 0; ++At)
      if (WideCompareN(At, Element, Length) == 0) return At;
  }
  return nullptr;
}

// ---- Files chosen in the explorer ----

CHAR16 *LastComponent(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  PoolPtr<CHAR16> Text(DevicePathAsText(Path, FALSE, FALSE));
  if (!Text) return nullptr;
  const CHAR16 *Last = Text.Get();
  // Text without a backslash is returned whole; \EFI\BOOT\BOOTAA64.EFI gives BOOTAA64.EFI. The
  // result is a new pool string for the caller.
  for (const CHAR16 *At = Text.Get(); *At != 0; ++At)
    if (*At == u'\\') Last = At + 1;
  return WideDuplicate(Last);
}

VOID ShowDescriptionPage(EFI_FORM_ID FormId) {
  BOOLEAN Boot = FormId == BOOT_DESCRIPTION_FORM;
  // Texts typed before are kept while the editing flag is set. Otherwise both copies are cleared,
  // so the page starts empty and the clearing does not count as an edit.
  if (Boot ? gLive.BootEditing == 0 : gLive.DriverEditing == 0) {
    for (MAINT_FORM_DATA *Data : kBothCopies) {
      MemoryZero(Boot ? Data->BootDescription : Data->DriverDescription, sizeof Data->BootDescription);
      MemoryZero(Boot ? Data->BootOptionalData : Data->DriverOptionalData, sizeof Data->BootOptionalData);
    }
  }
  PoolPtr<CHAR16> Name(LastComponent(gChosenFile));
  BOOLEAN Built = StartMaintPage(FormId);
  // The page skips FinishMaintPage, whose commit and discard actions belong to the other pages;
  // this form is answered through its own commit and discard questions in OnChanged.
  gPageHasCommit = FALSE;
  Built = Built && AddSubtitleOpcode(gPageStart, NewString(Name ? Name.Get() : u" "), FALSE) != nullptr;
  if (!Built || EFI_ERROR(ReplaceFormRange(gMaint.HiiHandle, &MaintFormSetId, FormId, gPageStart, gPageEnd))) return;
  auto *Browser = static_cast<EFI_FORM_BROWSER2_PROTOCOL *>(LocateProtocolOrNull(&gEfiFormBrowser2ProtocolGuid));
  if (Browser == nullptr) return;
  EFI_HII_HANDLE Handle = gMaint.HiiHandle;
  EFI_GUID FormSet = MaintFormSetId;
  // SendForm returns when the user leaves the form, so the flag is set for just that time.
  // ApplyNewOption does nothing outside it, and the reset covers leaving without either action.
  gPendingOption[Boot ? 0 : 1] = TRUE;
  Browser->SendForm(Browser, &Handle, 1, &FormSet, FormId, nullptr, nullptr);
  gPendingOption[Boot ? 0 : 1] = FALSE;
}

BOOLEAN RememberChosenFile(EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  // The copy is made before the old path is freed, so a failed allocation keeps the previous
  // choice.
  EFI_DEVICE_PATH_PROTOCOL *Copy = DevicePathClone(FilePath);
  if (Copy == nullptr) return FALSE;
  PoolRelease(gChosenFile);
  gChosenFile = Copy;
  return TRUE;
}

BOOLEAN OnBootFileChosen(EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  // Without a copy of the path there is nothing to describe, and the page is not shown; the
  // handler returns TRUE all the same.
  if (RememberChosenFile(FilePath)) ShowDescriptionPage(BOOT_DESCRIPTION_FORM);
  return TRUE;
}

BOOLEAN OnDriverFileChosen(EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  if (RememberChosenFile(FilePath)) ShowDescriptionPage(DRIVER_DESCRIPTION_FORM);
  return TRUE;
}

// Boots the file without writing a variable for it; the explorer stays shown when the boot returns.
BOOLEAN BootChosenFile(EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  PoolPtr<CHAR16> Name(LastComponent(FilePath));
  if (!Name) return FALSE;
  LOAD_OPTION_RECORD Record;
  // The record exists in memory alone; its number 0 is a placeholder and does not refer to
  // Boot0000.
  if (EFI_ERROR(
          InitLoadOptionRecord(&Record, 0, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, Name.Get(), FilePath, nullptr, 0)))
    return FALSE;
  gST->ConOut->SetAttribute(gST->ConOut, EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK);
  gST->ConOut->ClearScreen(gST->ConOut);
  auto *Control = static_cast<FORM_BROWSER_CONTROL_PROTOCOL *>(LocateProtocolOrNull(&gFormBrowserControlProtocolGuid));
  // A reset that earlier changes still require is dealt with before control goes to the chosen
  // file.
  if (Control != nullptr && Control->QueryResetNeeded()) ResetWithPopup();
  // The console mode is switched for the duration of the boot and switched back as soon as the
  // image returns, before the browser draws again.
  SwitchConsoleMode(FALSE);
  BootLoadOption(&Record);
  SwitchConsoleMode(TRUE);
  ReleaseLoadOption(&Record);
  return FALSE;
}

VOID PickFile(FILE_CHOSEN_HANDLER Handler) {
  EFI_DEVICE_PATH_PROTOCOL *Chosen = nullptr;
  // The handler does the work while the explorer is open; the path handed back is not needed and
  // is freed.
  PickFileFromVolumes(Handler, &Chosen);
  PoolRelease(Chosen);
}

EFI_STATUS OnChanging(EFI_QUESTION_ID QuestionId) {
  // Translates the question into the page it leads to: commit and discard go to the main form, a
  // terminal link to the attributes form, and otherwise the id itself is taken as the page.
  EFI_FORM_ID Page = QuestionId == kCommitPage || QuestionId == kDiscardPage ? MAINT_MAIN_FORM
                     : QuestionId >= 0x5000 && QuestionId <= 0x5FFF          ? COM_ATTRIBUTES_FORM
                                                                             : QuestionId;
  // Opening the boot delete page and then committing gives current main, previous delete, which
  // the commit and discard code relies on. The time-out question, 0x1012, is below the limit as
  // well, so it is recorded like a page and the discard code can test for it. Larger ids, such as
  // single boxes, leave the trail alone.
  if (Page < 0x10FF) {
    gPreviousForm = gCurrentForm;
    gCurrentForm = Page;
  }
  switch (QuestionId) {
    case ADD_BOOT_OPTION:
    case ADD_DRIVER_FILE:
      PickFile(QuestionId == ADD_BOOT_OPTION ? OnBootFileChosen : OnDriverFileChosen);
      // The option was added (or not) in a session of its own; this session's data stays as it was, so
      // that leaving it asks nothing.
      ReadBrowserData();
      return EFI_SUCCESS;
    case kBootFromFile:
      PickFile(BootChosenFile);
      return EFI_SUCCESS;
    case DELETE_BOOT_OPTION:
    case DELETE_DRIVER_OPTION:
      // The question id is used as the form id, so each pair of constants, like DELETE_BOOT_OPTION
      // and DELETE_BOOT_FORM, has to keep one value. The order and console pages depend on this
      // too.
      return BuildDeletePage(QuestionId);
    case CHANGE_BOOT_ORDER:
    case CHANGE_DRIVER_ORDER:
      return BuildOrderPage(QuestionId);
    case CONSOLE_IN_PAGE:
    case CONSOLE_OUT_PAGE:
    case CONSOLE_ERR_PAGE:
      return BuildConsolePage(QuestionId);
    case CONSOLE_MODE_PAGE:
      return BuildConsoleModePage();
    case COM_PAGE:
      return BuildComPage();
    default:
      break;
  }
  if (QuestionId >= kComReferenceBase && QuestionId < kComReferenceBase + kTerminalMax) {
    gCurrentTerminal = QuestionId - kComReferenceBase;
    // The id range allows kTerminalMax terminals, so the index is checked against those present
    // before a page is built.
    if (gCurrentTerminal < gTerminalCount) return BuildComAttributesPage(gCurrentTerminal);
  }
  return EFI_SUCCESS;
}

EFI_STATUS OnChanged(EFI_QUESTION_ID QuestionId, EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *Request) {
  switch (QuestionId) {
    case BOOT_DESCRIPTION:
    case BOOT_OPTIONAL_DATA:
      // Tells ShowDescriptionPage that the texts are being edited and must not be cleared if the
      // page is shown again.
      gLive.BootEditing = 1;
      return EFI_SUCCESS;
    case DRIVER_DESCRIPTION:
    case DRIVER_OPTIONAL_DATA:
      gLive.DriverEditing = 1;
      return EFI_SUCCESS;
    case BOOT_DESCRIPTION_COMMIT:
    case DRIVER_DESCRIPTION_COMMIT: {
      BOOLEAN Boot = QuestionId == BOOT_DESCRIPTION_COMMIT;
      ClearUnconfirmedDeletes();
      (Boot ? gLive.BootEditing : gLive.DriverEditing) = 0;
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
      // The option is added here, typed or not, so that a commit never leaves silently without it; the
      // submission that follows then finds nothing changed.
      ROUTE_FAILURE Failure;
      EFI_STATUS Status = gPendingOption[Boot ? 0 : 1] ? ApplyNewOption(Boot, &Failure) : EFI_SUCCESS;
      if (!EFI_ERROR(Status)) {
        // Making the copies equal is what leaves the submission nothing to do for this option.
        // After a failure they keep differing and the pending flag stays set.
        MemoryCopy(Boot ? gSaved.BootDescription : gSaved.DriverDescription,
                   Boot ? gLive.BootDescription : gLive.DriverDescription, sizeof gLive.BootDescription);
        MemoryCopy(Boot ? gSaved.BootOptionalData : gSaved.DriverOptionalData,
                   Boot ? gLive.BootOptionalData : gLive.DriverOptionalData, sizeof gLive.BootOptionalData);
        gSaved.DriverReconnect = gLive.DriverReconnect;
        MemoryCopy(Boot ? gSaved.BootOrder : gSaved.DriverOrder, Boot ? gLive.BootOrder : gLive.DriverOrder,
                   sizeof gLive.BootOrder);
      }
      return Status;
    }
    case BOOT_DESCRIPTION_DISCARD:
    case DRIVER_DESCRIPTION_DISCARD: {
      BOOLEAN Boot = QuestionId == BOOT_DESCRIPTION_DISCARD;
      // Both copies are cleared, so the dropped texts neither reappear on the next page nor look
      // like an edit.
      for (MAINT_FORM_DATA *Data : kBothCopies) {
        MemoryZero(Boot ? Data->BootDescription : Data->DriverDescription, sizeof Data->BootDescription);
        MemoryZero(Boot ? Data->BootOptionalData : Data->DriverOptionalData, sizeof Data->BootOptionalData);
      }
      (Boot ? gLive.BootEditing : gLive.DriverEditing) = 0;
      gPendingOption[Boot ? 0 : 1] = FALSE;
      if (!Boot) gLive.DriverReconnect = 1;
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
      return EFI_SUCCESS;
    }
    case kCommitPage:
      // Done before the submission, which would otherwise carry out leftover ticks. The writes
      // themselves happen in MaintMenuRoute when the browser submits.
      ClearUnconfirmedDeletes();
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
      return EFI_SUCCESS;
    case kDiscardPage:
      // Just the page being left is undone, so edits made on other pages survive. Delete boxes go
      // back to empty, the others to the saved values.
      if (gPreviousForm == DELETE_BOOT_FORM) MemoryZero(gLive.BootDelete, sizeof gLive.BootDelete);
      if (gPreviousForm == BOOT_ORDER_FORM) MemoryCopy(gLive.BootOrder, gSaved.BootOrder, sizeof gLive.BootOrder);
      if (gPreviousForm == DELETE_DRIVER_FORM) MemoryZero(gLive.DriverDelete, sizeof gLive.DriverDelete);
      if (gPreviousForm == DRIVER_ORDER_FORM)
        MemoryCopy(gLive.DriverOrder, gSaved.DriverOrder, sizeof gLive.DriverOrder);
      if (gPreviousForm == kTimeoutQuestion) gLive.BootTimeout = gSaved.BootTimeout;
      *Request = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
      return EFI_SUCCESS;
    default:
      break;
  }
  if (QuestionId >= kBootDeleteBase && QuestionId < kBootDeleteBase + MAINT_MENU_MAX) {
    // The id gives the box: 0x1860 - 0x185C is box 4. Unticking takes the confirmation back.
    gLive.BootDeleteConfirmed[QuestionId - kBootDeleteBase] = Value->b ? 1 : 0;
  } else if (QuestionId >= kDriverDeleteBase && QuestionId < kDriverDeleteBase + MAINT_MENU_MAX) {
    gLive.DriverDeleteConfirmed[QuestionId - kDriverDeleteBase] = Value->b ? 1 : 0;
  } else if (QuestionId >= kBaudQuestionBase && QuestionId < kFlowControlQuestionBase + MAINT_MENU_MAX &&
             (QuestionId - kBaudQuestionBase) % MAINT_MENU_MAX == gCurrentTerminal) {
    TakeTerminalIndexes();
  }
  // Console selections are taken when the page is submitted.
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MaintMenuExtract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Request, EFI_STRING *Progress,
                            EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  // A null Request passes this check and goes on to ExtractBufferStore; a request for another
  // store is turned away with Progress still at its start.
  if (Request != nullptr && !ConfigHeaderMatches(Request)) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) return EFI_NOT_FOUND;
  // Answers from gLive, so the browser sees edits that have not been stored yet.
  return ExtractBufferStore(Router, gMaint.DriverHandle, Request, &gLive, sizeof gLive, Progress, Results);
}

EFI_STATUS MaintMenuRoute(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Configuration,
                          EFI_STRING *Progress) {
  if (Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (Configuration == nullptr) return EFI_INVALID_PARAMETER;
  if (!ConfigHeaderMatches(Configuration)) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) return EFI_NOT_FOUND;
  UINTN Size = sizeof gLive;
  EFI_STRING Stop = nullptr;
  // Converts straight into gLive; fields absent from the text keep their values. gSaved still
  // holds the old state, and the steps below find the changes by comparing the two.
  EFI_STATUS Status = Router->ConfigToBlock(Router, Configuration, reinterpret_cast<UINT8 *>(&gLive), &Size, &Stop);
  if (EFI_ERROR(Status)) {
    *Progress = Stop != nullptr ? Stop : Configuration;
    return EFI_INVALID_PARAMETER;
  }
  ROUTE_FAILURE Failure = {0, EFI_SUCCESS};
  // Has to be first: the boot-next value is a place in the menu as the page showed it, and the
  // deletions and the reordering below reload that menu and shift the places.
  Status = ApplyBootNext(&Failure);
  if (!EFI_ERROR(Status)) Status = ApplyDeletions(TRUE, &Failure);
  // Once a step has failed, the rest are skipped. What earlier steps wrote stays written; nothing
  // is rolled back.
  if (!EFI_ERROR(Status)) Status = ApplyBootOrder(&Failure);
  if (!EFI_ERROR(Status)) Status = ApplyTimeout(&Failure);
  if (!EFI_ERROR(Status)) Status = ApplyDeletions(FALSE, &Failure);
  if (!EFI_ERROR(Status)) Status = ApplyDriverOrder(&Failure);
  if (!EFI_ERROR(Status)) Status = ApplyConsoleMode(&Failure);
  // Changed terminal attributes rewrite all three console variables.
  UINT16 TerminalArray = EFI_ERROR(Status) ? 0 : ChangedTerminalArray();
  if (TerminalArray != 0) {
    // Has to precede the console step, which writes the terminals' paths, so that the new
    // attributes are in their UART nodes.
    TakeTerminalIndexes();
    Failure.Offset = TerminalArray;
  }
  for (UINTN Kind = 0; Kind < 3 && !EFI_ERROR(Status); ++Kind)
    Status = ApplyConsoleSelection(Kind, TerminalArray != 0, &Failure);
  // These two act just while a description page is shown, so an ordinary submission passes through
  // them unchanged.
  if (!EFI_ERROR(Status)) Status = ApplyNewOption(TRUE, &Failure);
  if (!EFI_ERROR(Status)) Status = ApplyNewOption(FALSE, &Failure);
  if (EFI_ERROR(Status)) {
    // Points Progress at the element of the field that failed. If the text has no element starting
    // there, Progress stays at the beginning.
    EFI_STRING At = FindOffsetElement(Configuration, Failure.Offset);
    if (At != nullptr) *Progress = At;
    // Other errors, such as a failed variable write, are all reported as EFI_NOT_FOUND.
    if (Status == EFI_INVALID_PARAMETER || Status == EFI_OUT_OF_RESOURCES) return Status;
    return EFI_NOT_FOUND;
  }
  // Reached when all steps succeeded. After a failure the fields not yet saved keep differing, so
  // the next submission tries them again.
  MemoryCopy(&gSaved, &gLive, sizeof gLive);
  *Progress = Configuration + WideLength(Configuration);
  return EFI_SUCCESS;
}

EFI_STATUS MaintMenuOnAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                             EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE *Value,
                             EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED &&
      Action != EFI_BROWSER_ACTION_FORM_OPEN)
    return EFI_UNSUPPORTED;
  // Value is required for both answer actions, but ActionRequest just for CHANGED, where OnChanged
  // may ask the browser to submit or discard. Opening a form needs neither.
  if (Action == EFI_BROWSER_ACTION_CHANGING && Value == nullptr) return EFI_INVALID_PARAMETER;
  if (Action == EFI_BROWSER_ACTION_CHANGED && (Value == nullptr || ActionRequest == nullptr))
    return EFI_INVALID_PARAMETER;
  // Comes before the dispatch so that handlers work on what the user sees, not on values from an
  // earlier callback.
  ReadBrowserData();
  EFI_STATUS Status = EFI_SUCCESS;
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN) {
    if (QuestionId == MAINT_OPEN_QUESTION && !gMainPageBuilt) {
      // The automatic options are brought up to date first, so the boot-next indexes match the page.
      RefreshAutoBootOptions();
      // The reload follows the refresh because places in the old menu may no longer fit. Place and
      // order are then saved too, so the update does not look like an edit by the user.
      LoadBootOptionsIntoMenu();
      FillBootNextIndex();
      gSaved.BootNext = gLive.BootNext;
      BuildOrderArray(&gBootMenu, gLive.BootOrder);
      MemoryCopy(gSaved.BootOrder, gLive.BootOrder, sizeof gLive.BootOrder);
      Status = BuildMainPage();
      gMainPageBuilt = !EFI_ERROR(Status);
    }
  } else if (Action == EFI_BROWSER_ACTION_CHANGING) {
    Status = OnChanging(QuestionId);
  } else {
    Status = OnChanged(QuestionId, Value, ActionRequest);
  }
  // Runs after a failed handler as well, so the browser and gLive agree when the callback returns.
  WriteBrowserData();
  return Status;
}

EFI_STATUS PublishBootMaint() {
  UseFormVarStore(&MaintFormSetId, u"BmmData");
  // Comes before the loads below, since they create their display strings through
  // gMaint.HiiHandle. If it fails nothing has been loaded.
  EFI_STATUS Status = PublishMenuFormSet(&gMaint, &MaintPathId, BootMaintForms, BootMaintStrings);
  if (EFI_ERROR(Status)) return Status;
  gCurrentForm = gPreviousForm = MAINT_MAIN_FORM;
  // Page state from an earlier publication is reset, because the new form set has none of the
  // built pages.
  gMainPageBuilt = FALSE;
  gBuiltPage = 0;
  // The results of the loads are not checked: a missing variable is normal and leaves that menu
  // empty, and the form set works without it.
  LoadBootOptionsIntoMenu();
  LoadDriverOptionsIntoMenu();
  for (UINTN Kind = 0; Kind < 3; ++Kind) BuildConsoleMenu(Kind);
  LoadTerminals();
  // Last, because the order arrays, the boxes and the terminal indexes are taken from the menus
  // and terminals just loaded.
  FillMaintData();
  return EFI_SUCCESS;
}

VOID WithdrawBootMaint() {
  // The form set goes first, so the menus, terminals and streams its callbacks use are released
  // only afterwards.
  WithdrawMenuFormSet(&gMaint);
  FreeMenu(&gBootMenu);
  FreeMenu(&gDriverMenu);
  for (MAINT_MENU &Menu : gConsoleMenus) FreeMenu(&Menu);
  FreeTerminals();
  PoolRelease(gChosenFile);
  gChosenFile = nullptr;
  if (gPageStart != nullptr) FreeOpcodeStream(gPageStart);
  if (gPageEnd != nullptr) FreeOpcodeStream(gPageEnd);
  // StartMaintPage frees non-null streams, so pointers left standing would be freed a second time
  // after the next publication.
  gPageStart = gPageEnd = nullptr;
}
