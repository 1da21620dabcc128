// The device manager page: references to the platform-setup form sets, with the forms of each network
// device gathered under its MAC address (and VLAN).
#include "DeviceManagerForms.h"
#include "MenuForms.h"
#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "network/common/FormHelpers.h"
#include "setup/menu/FormUpdate.h"

namespace {

// Builds the device manager's three pages at run time from the form sets that other drivers have
// published. BuildDeviceMenuForm scans all HII package lists, keeps the platform-setup form sets
// and asks IsNetworkFormSet how each belongs to the requested page. The main page links ordinary
// form sets directly and network ones through a list of MAC addresses, from which the user reaches
// a page for one device. DeviceMenuOnAction rebuilds the target page as its link is chosen. The
// address list and the chosen address are module state shared between these steps, so publishing
// comes first and withdrawing frees them.
constexpr UINT32 kDeviceMenuSignature = 0x42434D44;  // "DMCB"
// Lies above the ids of the address entries, which end at 0x2FFF, and below the first reference
// id, so the callback can tell the link apart by number.
constexpr EFI_QUESTION_ID kNetworkListQuestionId = 0x3FFF;
constexpr EFI_QUESTION_ID kFirstMacQuestionId = 0x2000;
// References get a running id per page; the network-device page counts from its own base so that no id
// repeats within the form set.
constexpr EFI_QUESTION_ID kFirstReferenceQuestionId = 0x4000;
// Starts where the main page's range ends: 0x4000 plus the 0x2000 references allowed per page.
constexpr EFI_QUESTION_ID kFirstDeviceReferenceQuestionId = 0x6000;
constexpr UINTN kMaxReferences = 0x2000;
// Question ids 0x2000-0x2FFF name the entries of the network-device list.
constexpr UINTN kMaxNetworkEntries = 0x1000;
constexpr UINTN kNetworkListGrowth = 10;
// The address field of a MAC node is always 32 bytes wide, so the interface type comes after 4
// header bytes and those 32.
constexpr UINT8 kMacNodeInterfaceTypeOffset = 36;
const EFI_GUID kPciIoProtocolGuid = {0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

MENU_FORM_SET gDeviceMenu = {
    kDeviceMenuSignature, nullptr, nullptr, {MenuExtractNothing, MenuRouteNothing, DeviceMenuOnAction}, {}};

// The list owns MacText. An entry's position is part of its question id, so entries must not be
// moved while the list page shows them.
struct NETWORK_ENTRY {
  CHAR16 *MacText;
  EFI_STRING_ID StringId;
};
NETWORK_ENTRY *gNetworkList = nullptr;
UINTN gNetworkCount = 0;
// Entries the array has room for; it can exceed gNetworkCount because emptying the list keeps the
// array.
UINTN gNetworkCapacity = 0;
// A copy of its own, not a pointer into the list, so it survives when the list is emptied for a
// rebuild. Null until the user has picked a device.
CHAR16 *gChosenMac = nullptr;

// Only the texts are freed; the array is kept for the next fill and released by
// WithdrawDeviceManager.
VOID EmptyNetworkList() {
  for (UINTN Index = 0; Index < gNetworkCount; ++Index) PoolRelease(gNetworkList[Index].MacText);
  gNetworkCount = 0;
}

// Adds the text (taking it) unless it is listed already or the list is full; TRUE when added.
BOOLEAN AddNetworkEntry(CHAR16 *MacText) {
  // Several form sets can belong to one device, yet its address must appear once. MacText is freed
  // on each refusal because the caller has given it up.
  for (UINTN Index = 0; Index < gNetworkCount; ++Index) {
    if (WideCompare(gNetworkList[Index].MacText, MacText) == 0) {
      PoolRelease(MacText);
      return FALSE;
    }
  }
  if (gNetworkCount >= kMaxNetworkEntries) {
    PoolRelease(MacText);
    return FALSE;
  }
  // Happens at 0, 10, 20 entries and so on. Count and capacity change only after the resize
  // succeeded, so a failure leaves the list usable.
  if (gNetworkCount == gNetworkCapacity) {
    UINTN Capacity = gNetworkCapacity + kNetworkListGrowth;
    auto *Grown = static_cast<NETWORK_ENTRY *>(
        PoolResize(sizeof(NETWORK_ENTRY) * gNetworkCapacity, sizeof(NETWORK_ENTRY) * Capacity, gNetworkList));
    if (Grown == nullptr) {
      PoolRelease(MacText);
      return FALSE;
    }
    gNetworkList = Grown;
    gNetworkCapacity = Capacity;
  }
  // String id 0 stands for failure. The entry is stored only after this step, so no listed device
  // lacks a prompt.
  EFI_STRING_ID Id = SetStringAllLanguages(gDeviceMenu.HiiHandle, 0, MacText);
  if (Id == 0) {
    PoolRelease(MacText);
    return FALSE;
  }
  gNetworkList[gNetworkCount++] = {MacText, Id};
  return TRUE;
}

// Decides whether a device path belongs on the form (see the page's rules for each form).
BOOLEAN ListNetworkDevices(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_FORM_ID FormId, BOOLEAN *IsNetwork) {
  // TRUE says only that the path has a MAC address; whether the form set belongs on the page is in
  // *IsNetwork. That flag is set but not cleared here, so a caller can gather the answer over
  // several paths.
  CHAR16 *Text = MacTextOfPath(Path);
  if (Text == nullptr) return FALSE;
  if (FormId == DEVICE_MANAGER_FORM_ID) {
    *IsNetwork = TRUE;
    PoolRelease(Text);
  } else if (FormId == NETWORK_DEVICE_LIST_FORM_ID) {
    // An address listed before leaves *IsNetwork alone, since it adds no new line.
    if (AddNetworkEntry(Text)) *IsNetwork = TRUE;
  } else {
    if (gChosenMac != nullptr && WideCompare(Text, gChosenMac) == 0) *IsNetwork = TRUE;
    PoolRelease(Text);
  }
  return TRUE;
}

// Whether the form set behind the package list is a network one for this form; for the network list the
// entries it adds are counted by the caller.
BOOLEAN IsNetworkFormSet(EFI_HII_HANDLE HiiHandle, EFI_FORM_ID FormId) {
  EFI_HII_DATABASE_PROTOCOL *Db =
      static_cast<EFI_HII_DATABASE_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiDatabaseProtocolGuid));
  EFI_HANDLE Driver = nullptr;
  if (Db == nullptr || Db->GetPackageListHandle(Db, HiiHandle, &Driver) != EFI_SUCCESS || Driver == nullptr)
    return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (gBS->HandleProtocol(Driver, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)) != EFI_SUCCESS)
    return FALSE;
  BOOLEAN IsNetwork = FALSE;
  // A MAC address in the driver's own path settles the question, and the children are not looked
  // at.
  if (ListNetworkDevices(Path, FormId, &IsNetwork)) return IsNetwork;
  // A controller's forms: its children (opened by child controller) may carry the MAC.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Device = nullptr;
  // Path has to lead to a handle exactly. Nodes left over would mean that only a parent was found,
  // whose children say nothing about this device.
  if (gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Device) != EFI_SUCCESS ||
      !DevicePathNodeIsEnd(Remaining))
    return FALSE;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (gBS->OpenProtocolInformation(Device, &kPciIoProtocolGuid, &Entries, &Count) != EFI_SUCCESS) return FALSE;
  for (UINTN Index = 0; Index < Count; ++Index) {
    // Other openers, such as the bus driver's own use of the controller, do not stand for a child
    // device.
    if ((Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) == 0) continue;
    EFI_DEVICE_PATH_PROTOCOL *ChildPath = nullptr;
    if (gBS->HandleProtocol(Entries[Index].ControllerHandle, &gEfiDevicePathProtocolGuid,
                            reinterpret_cast<VOID **>(&ChildPath)) != EFI_SUCCESS)
      continue;
    // For the network list the loop goes on, since each child can add an address of its own. The
    // other pages stop at the first child that has one.
    if (ListNetworkDevices(ChildPath, FormId, &IsNetwork) && FormId != NETWORK_DEVICE_LIST_FORM_ID) break;
  }
  PoolRelease(Entries);
  return IsNetwork;
}

// A reference to the form set from the page, under the page's next question id (at most kMaxReferences
// per page).
EFI_STATUS AddFormSetReference(OPCODE_STREAM *Start, EFI_HII_HANDLE HiiHandle, EFI_STRING_ID TitleId,
                               EFI_STRING_ID HelpId, const EFI_GUID *FormSet, EFI_QUESTION_ID FirstQuestionId,
                               EFI_QUESTION_ID *NextQuestionId) {
  CHAR16 *PathText = DriverPathOfHiiHandle(HiiHandle);
  // A driver without a path text gets id 0, which means no device path in the reference.
  EFI_STRING_ID PathId = PathText != nullptr ? SetStringAllLanguages(gDeviceMenu.HiiHandle, 0, PathText) : 0;
  PoolRelease(PathText);
  // On the main page 0x5FFF is the last id given; at 0x6000 the difference reaches 0x2000 and the
  // reference is refused, before ids run into the device page's range.
  if (*NextQuestionId - FirstQuestionId >= kMaxReferences) return EFI_OUT_OF_RESOURCES;
  if (AddGotoExOpcode(Start, TitleId, HelpId, (*NextQuestionId)++, FormSet, PathId) == nullptr)
    return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

}  // namespace

// The text identifies a device across the pages, so its format must be the same wherever it is
// compared. Address bytes starting 00 1B give "MAC:00:1B" and so on, and VLAN 10 adds "\000A". The
// caller frees the text; null means no usable MAC node or no memory.
CHAR16 *MacTextOfPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (Node != nullptr && !DevicePathNodeIsEnd(Node) &&
         !(Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_MAC_ADDR_DP))
    Node = DevicePathNodeNext(Node);
  if (Node == nullptr || DevicePathNodeIsEnd(Node)) return nullptr;
  const auto *Mac = reinterpret_cast<const UINT8 *>(Node);
  UINTN Length = Mac[2] | (Mac[3] << 8);
  // At least 37 bytes are needed to hold the interface type, and with it the whole address field
  // that the loop may read.
  if (Length < kMacNodeInterfaceTypeOffset + 1) return nullptr;
  UINT8 IfType = Mac[kMacNodeInterfaceTypeOffset];
  // Interface types 0 and 1 use 6-byte addresses; for others the full field is shown.
  UINTN Bytes = IfType == 0 || IfType == 1 ? 6 : 32;
  CHAR16 *Text = WideDuplicate(u"MAC:");
  for (UINTN Index = 0; Text != nullptr && Index < Bytes; ++Index) {
    // AppendFormat returns a new string, so the old one is freed each time. A null result ends the
    // loop and is what the caller gets.
    CHAR16 *Longer = Index == 0 ? AppendFormat(Text, u"%02X", (UINT32)Mac[4 + Index])
                                : AppendFormat(Text, u":%02X", (UINT32)Mac[4 + Index]);
    PoolRelease(Text);
    Text = Longer;
  }
  UINT16 Vlan = 0;
  for (Node = DevicePathNodeNext(Node); !DevicePathNodeIsEnd(Node); Node = DevicePathNodeNext(Node)) {
    // 4 header bytes and the 2-byte VLAN id make 6; a shorter node is passed over.
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_VLAN_DP &&
        (Node->Length[0] | (Node->Length[1] << 8)) >= 6) {
      UINT16 Id = GetUnaligned16(reinterpret_cast<const UINT8 *>(Node) + 4);
      // Id 0 means untagged and is ignored. With several VLAN nodes the last nonzero id counts.
      if (Id != 0) Vlan = Id;
    }
  }
  if (Text != nullptr && Vlan != 0) {
    CHAR16 *Longer = AppendFormat(Text, u"\\%04X", (UINT32)Vlan);
    PoolRelease(Text);
    Text = Longer;
  }
  return Text;
}

EFI_STATUS BuildDeviceMenuForm(EFI_FORM_ID FormId) {
  if (FormId != DEVICE_MANAGER_FORM_ID && FormId != NETWORK_DEVICE_LIST_FORM_ID && FormId != NETWORK_DEVICE_FORM_ID)
    return EFI_INVALID_PARAMETER;
  if (FormId == NETWORK_DEVICE_FORM_ID) {
    CHAR16 *Base = HiiFetchString(gDeviceMenu.HiiHandle, STR_NETWORK_DEVICE, nullptr);
    CHAR16 *Title = AppendFormat(nullptr, u"%s %s", Base != nullptr ? Base : u"Network Device",
                                 gChosenMac != nullptr ? gChosenMac : u"");
    if (Title != nullptr) SetStringAllLanguages(gDeviceMenu.HiiHandle, STR_NETWORK_DEVICE_TITLE, Title);
    PoolRelease(Base);
    PoolRelease(Title);
  }
  // Entries must start at index 0 again to match the question ids handed out below. The other
  // pages leave the list alone, so ids on a list page already shown stay valid.
  if (FormId == NETWORK_DEVICE_LIST_FORM_ID) EmptyNetworkList();
  OPCODE_STREAM *Start = AllocateOpcodeStream();
  OPCODE_STREAM *End = AllocateOpcodeStream();
  EFI_STATUS Status = Start != nullptr && End != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  EFI_IFR_GUID_LABEL *Label = EFI_ERROR(Status) ? nullptr : AddLabelOpcode(Start);
  // The labels mark the range of the form to be replaced, so FormId + 0x100 has to agree with the
  // label in the form's source. A failure of either label ends up as a null Label and stops the
  // build.
  if (Label != nullptr) Label->Number = static_cast<UINT16>(FormId + 0x100);
  Label = Label != nullptr ? AddLabelOpcode(End) : nullptr;
  if (Label != nullptr) Label->Number = DEVICE_LIST_END_LABEL;
  if (Label == nullptr) Status = EFI_OUT_OF_RESOURCES;
  BOOLEAN NetworkListAdded = FALSE;
  // One running question id per page, so that two form sets of one package list differ.
  EFI_QUESTION_ID FirstQuestionId =
      FormId == NETWORK_DEVICE_FORM_ID ? kFirstDeviceReferenceQuestionId : kFirstReferenceQuestionId;
  EFI_QUESTION_ID NextQuestionId = FirstQuestionId;
  EFI_HII_HANDLE *Handles = ListHiiHandles();
  for (UINTN Index = 0; Handles != nullptr && Handles[Index] != nullptr && !EFI_ERROR(Status); ++Index) {
    UINT8 *Sets = nullptr;
    UINTN Size = 0;
    if (EFI_ERROR(CollectFormSets(Handles[Index], &Sets, &Size))) continue;
    // The records are opcodes of varying length, so each is checked against the rest of the buffer
    // before the step to the next.
    for (UINTN At = 0; At + sizeof(EFI_IFR_FORM_SET) <= Size && !EFI_ERROR(Status);) {
      const auto *Set = reinterpret_cast<const EFI_IFR_FORM_SET *>(Sets + At);
      UINTN Length = Set->Header.Length;
      if (Length < sizeof(EFI_IFR_FORM_SET) || At + Length > Size) break;
      At += Length;
      // The low two bits give the number of class GUIDs behind the fixed part, 0 to 3.
      UINT8 Classes = Set->Flags & 0x3;
      BOOLEAN PlatformSetup = FALSE;
      for (UINT8 Class = 0; Class < Classes; ++Class) {
        if (sizeof(EFI_IFR_FORM_SET) + (Class + 1) * sizeof(EFI_GUID) > Length) break;
        EFI_GUID Guid;
        // Opcodes are packed and may be unaligned, so GUIDs are copied out before use.
        MemoryCopy(&Guid, reinterpret_cast<const UINT8 *>(Set) + sizeof(EFI_IFR_FORM_SET) + Class * sizeof(EFI_GUID),
                   sizeof Guid);
        if (GuidEqual(&Guid, &gEfiHiiPlatformSetupFormsetGuid)) PlatformSetup = TRUE;
      }
      if (!PlatformSetup) continue;
      EFI_GUID FormSet;
      MemoryCopy(&FormSet, &Set->Guid, sizeof FormSet);
      // IsNetworkFormSet appends to the list as it goes, so the entries from this index on are the
      // ones this form set brought. A second form set of the same device brings none and adds no
      // line.
      UINTN ListedBefore = gNetworkCount;
      BOOLEAN IsNetwork = IsNetworkFormSet(Handles[Index], FormId);
      if (FormId == NETWORK_DEVICE_LIST_FORM_ID) {
        for (UINTN Entry = ListedBefore; Entry < gNetworkCount && !EFI_ERROR(Status); ++Entry)
          if (AddGotoOpcode(Start, NETWORK_DEVICE_FORM_ID, gNetworkList[Entry].StringId, STR_NETWORK_DEVICE_HELP,
                            FORM_QUESTION_CALLBACK,
                            static_cast<EFI_QUESTION_ID>(kFirstMacQuestionId + Entry)) == nullptr)
            Status = EFI_OUT_OF_RESOURCES;
        continue;
      }
      if (FormId == DEVICE_MANAGER_FORM_ID && IsNetwork) {
        // All network form sets share one link on the main page; later ones are skipped without
        // adding another.
        if (!NetworkListAdded &&
            AddGotoOpcode(Start, NETWORK_DEVICE_LIST_FORM_ID, STR_NETWORK_DEVICE_LIST, STR_NETWORK_DEVICE_LIST_HELP,
                          FORM_QUESTION_CALLBACK, kNetworkListQuestionId) == nullptr)
          Status = EFI_OUT_OF_RESOURCES;
        NetworkListAdded = TRUE;
        continue;
      }
      if (FormId == NETWORK_DEVICE_FORM_ID && !IsNetwork) continue;
      CHAR16 *Title = MenuStringOrMissing(Handles[Index], Set->FormSetTitle);
      CHAR16 *Help = MenuStringOrMissing(Handles[Index], Set->Help);
      // The texts belong to another package list, and a form can only show strings of its own, so
      // they are copied into this one.
      EFI_STRING_ID TitleId = Title != nullptr ? SetStringAllLanguages(gDeviceMenu.HiiHandle, 0, Title) : 0;
      EFI_STRING_ID HelpId = Help != nullptr ? SetStringAllLanguages(gDeviceMenu.HiiHandle, 0, Help) : 0;
      PoolRelease(Title);
      PoolRelease(Help);
      Status = TitleId != 0 && HelpId != 0 ? AddFormSetReference(Start, Handles[Index], TitleId, HelpId, &FormSet,
                                                                 FirstQuestionId, &NextQuestionId)
                                           : EFI_OUT_OF_RESOURCES;
    }
    PoolRelease(Sets);
  }
  PoolRelease(Handles);
  // The page is replaced only when it was built completely; after an error the browser keeps the
  // earlier content.
  if (!EFI_ERROR(Status)) Status = ReplaceFormRange(gDeviceMenu.HiiHandle, &DeviceManagerFormSetId, FormId, Start, End);
  if (Start != nullptr) FreeOpcodeStream(Start);
  if (End != nullptr) FreeOpcodeStream(End);
  return Status;
}

// The form set has to be published before the build, which needs its HII handle for strings and
// forms.
EFI_STATUS PublishDeviceManager() {
  EFI_STATUS Status = PublishMenuFormSet(&gDeviceMenu, &DeviceManagerPathId, DeviceManagerForms, DeviceManagerStrings);
  if (!EFI_ERROR(Status)) BuildDeviceMenuForm(DEVICE_MANAGER_FORM_ID);
  return Status;
}

// The form set goes first, so that no callback can reach the list while it is being freed.
VOID WithdrawDeviceManager() {
  WithdrawMenuFormSet(&gDeviceMenu);
  EmptyNetworkList();
  PoolRelease(gNetworkList);
  gNetworkList = nullptr;
  // Must go to zero together with the pointer: a capacity left at 10 would let AddNetworkEntry
  // store into a null array after publishing again.
  gNetworkCapacity = 0;
  PoolRelease(gChosenMac);
  gChosenMac = nullptr;
}

EFI_STATUS DeviceMenuOnAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                              EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE *Value,
                              EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  // The changing action comes before the browser follows the link, so the target page is ready
  // when it opens.
  if (Action != EFI_BROWSER_ACTION_CHANGING) return EFI_UNSUPPORTED;
  if (Value == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  // Question id 0x2003 is entry 3 of the list. The range allows 0x1000 ids, so the index is
  // checked against the real count as well.
  if (QuestionId >= kFirstMacQuestionId && QuestionId < kFirstMacQuestionId + kMaxNetworkEntries) {
    UINTN Entry = QuestionId - kFirstMacQuestionId;
    if (Entry >= gNetworkCount) return EFI_INVALID_PARAMETER;
    // The copy is made before the old choice is freed, so running out of memory keeps the earlier
    // device chosen.
    CHAR16 *Chosen = WideDuplicate(gNetworkList[Entry].MacText);
    if (Chosen == nullptr) return EFI_OUT_OF_RESOURCES;
    PoolRelease(gChosenMac);
    gChosenMac = Chosen;
    BuildDeviceMenuForm(NETWORK_DEVICE_FORM_ID);
  } else if (QuestionId == kNetworkListQuestionId) {
    BuildDeviceMenuForm(NETWORK_DEVICE_LIST_FORM_ID);
  }
  return EFI_SUCCESS;
}
