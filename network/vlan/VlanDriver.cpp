// The VLAN configuration driver: on every NIC with the VLAN configuration protocol it publishes a form, on a
// child handle of the NIC, that adds a VLAN (id and priority) or removes configured ones, and reconnects the
// controller after each change so that network stacks start on the new VLAN device.
#include "VlanDriver.h"

#include "VlanFormForms.h"
#include "library/devicepath/DevicePath.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "network/common/FormHelpers.h"
#include "network/common/NameTable.h"
#include "network/common/NicHelpers.h"
#include "setup/menu/FormUpdate.h"
#include "uefi/Protocol/LoadedImage.h"

// Start builds one private record per controller, hangs the form on a child handle and installs
// the record on the controller under this tag, where Stop finds it again. The form callbacks
// recover the same record from the access interface embedded in it. Values being edited live in
// the browser's buffer and configured VLANs in the VLAN protocol; the driver itself keeps only the
// order of the listed ids. That order ties each check box to an id, so marks must be used before
// RebuildVlanList renumbers the rows. Teardown takes two steps: the form child goes first, then
// the tag and the record.
const EFI_GUID VlanPrivateTag = {0xE4F61863, 0xFE2C, 0x4B56, {0xA8, 0xF4, 0x08, 0x51, 0x9B, 0xC4, 0x39, 0xDF}};

namespace {

const CHAR16 kStoreName[] = u"VlanNvData";

// One entry serves both name protocols, since it lists the three-letter and the two-letter code;
// the null pair ends the table.
LANGUAGE_NAME_ENTRY gDriverNameTable[] = {
    {const_cast<CHAR8 *>("eng;en"), const_cast<CHAR16 *>(u"VLAN Configuration Driver")}, {nullptr, nullptr}};

EFI_STATUS LookUpVlanDriverName1(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  // The last argument picks the language code style: TRUE for the older protocol's three-letter
  // codes, FALSE in the routine below for the newer style.
  return LookupNameByLanguage(Language, This->SupportedLanguages, gDriverNameTable, Name, TRUE);
}
EFI_STATUS LookUpVlanDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  return LookupNameByLanguage(Language, This->SupportedLanguages, gDriverNameTable, Name, FALSE);
}
EFI_STATUS RefuseVlanControllerName1(EFI_COMPONENT_NAME_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, const CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS RefuseVlanControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, const CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}

EFI_COMPONENT_NAME_PROTOCOL gVlanComponentName = {LookUpVlanDriverName1, RefuseVlanControllerName1, "eng"};
EFI_COMPONENT_NAME2_PROTOCOL gVlanComponentName2 = {LookUpVlanDriverName2, RefuseVlanControllerName2, "en"};

// Works only because VlanFormAccess is embedded in the record by value: its offset is subtracted
// from the interface's address. The signature is not checked here.
VLAN_FORM_PRIVATE *PrivateOfAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  return BASE_CR(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This), VLAN_FORM_PRIVATE, VlanFormAccess);
}

// Looked up at each use rather than cached; the result can be null, so callers test it before
// calling through it.
EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  return static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiConfigRoutingProtocolGuid));
}

// "<header>&OFFSET=0&WIDTH=<104>" for the image's store; Handle may be null.
CHAR16 *WholeStoreRequest(EFI_HANDLE Handle) {
  CHAR16 *Header = BuildConfigHeader(Handle);
  if (Header == nullptr) return nullptr;
  // The store is 104 bytes, or 0x68, so the request ends in WIDTH=0000000000000068. The cast makes
  // the argument match the 64-bit format. The caller releases the returned string.
  CHAR16 *Request = AppendFormat(Header, u"&OFFSET=0&WIDTH=%016lx", (UINT64)sizeof(VLAN_NV_DATA));
  PoolRelease(Header);
  return Request;
}

// Serves the browser's read of the store from a zeroed local block. Progress starts at the
// beginning of the request, so an early return reports that nothing was processed.
EFI_STATUS ExtractVlanForm(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request, EFI_STRING *Progress,
                           EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  *Results = nullptr;
  // A null request skips the header check and is passed on to ExtractBufferStore; one for another
  // store is turned away before the router is needed.
  if (Request != nullptr && !ConfigHeaderMatches(Request)) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) return EFI_NOT_READY;
  VLAN_NV_DATA Data;
  MemoryZero(&Data, sizeof Data);  // the form always opens on VLAN 0, priority 0, nothing marked
  return ExtractBufferStore(Router, PrivateOfAccess(This)->FormChild, Request, &Data, sizeof Data, Progress, Results);
}

// Nothing is stored, but what comes in must still be a valid store: a block outside it, an id above 4094
// or a priority above 7 is refused.
EFI_STATUS RouteVlanForm(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                         EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Configuration);
  if (!ConfigHeaderMatches(Configuration)) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) return EFI_NOT_READY;
  VLAN_NV_DATA Data;
  MemoryZero(&Data, sizeof Data);
  UINTN Size = sizeof Data;
  EFI_STRING Stop = nullptr;
  // Decodes into a scratch block purely to validate it. Fields the configuration string does not
  // mention stay zero and so pass the range checks.
  EFI_STATUS Status = Router->ConfigToBlock(Router, Configuration, reinterpret_cast<UINT8 *>(&Data), &Size, &Stop);
  if (EFI_ERROR(Status)) {
    *Progress = Stop != nullptr ? Stop : const_cast<EFI_STRING>(Configuration);
    // Too small would mean the caller's buffer is short, but here the fixed 104-byte store was
    // exceeded, so the configuration itself is reported as invalid.
    return Status == EFI_BUFFER_TOO_SMALL ? EFI_INVALID_PARAMETER : Status;
  }
  if (Data.VlanId > VLAN_MAX_ID || Data.Priority > VLAN_MAX_PRIORITY) return EFI_INVALID_PARAMETER;
  *Progress = Configuration + WideLength(Configuration);
  // Progress now points at the terminating null, which tells the caller that the whole string was
  // accepted.
  return EFI_SUCCESS;
}

// Fetches the values as currently edited, which the user may not have submitted yet. Data is
// zeroed before anything can fail, and the text from the browser is released on every path.
EFI_STATUS ReadBrowserStore(VLAN_NV_DATA *Data) {
  MemoryZero(Data, sizeof *Data);
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  CHAR16 *Text = AccessBrowserData(nullptr);
  if (Text == nullptr || Router == nullptr) {
    if (Text != nullptr) PoolRelease(Text);
    return EFI_NOT_FOUND;
  }
  UINTN Size = sizeof *Data;
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = Router->ConfigToBlock(Router, Text, reinterpret_cast<UINT8 *>(Data), &Size, &Progress);
  PoolRelease(Text);
  return Status;
}

// The reverse of ReadBrowserStore: the block becomes a configuration string covering all 104
// bytes, which then replaces the browser's values. A caller should therefore start from a block it
// has just read, or unrelated fields are overwritten.
EFI_STATUS WriteBrowserStore(VLAN_NV_DATA *Data) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Router = Routing();
  if (Router == nullptr) return EFI_NOT_FOUND;
  CHAR16 *Request = WholeStoreRequest(nullptr);
  if (Request == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STRING Results = nullptr, Progress = nullptr;
  EFI_STATUS Status =
      Router->BlockToConfig(Router, Request, reinterpret_cast<UINT8 *>(Data), sizeof *Data, &Results, &Progress);
  PoolRelease(Request);
  if (EFI_ERROR(Status)) return Status;
  // Passing a string sets the browser's data, whereas null in ReadBrowserStore fetches it; here
  // the result matters only as a success flag.
  Status = AccessBrowserData(Results) != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  PoolRelease(Results);
  return Status;
}

// Connects, recursively, the handle of the VLAN device VlanId when its path leads exactly to one, else
// the controller itself.
VOID ConnectVlanDevice(VLAN_FORM_PRIVATE *Private, UINT16 VlanId) {
  // The VLAN node and the end node sit back to back so that the pair forms a complete device path
  // to append. The length is stored as low byte, then high byte, hence the zero after each sizeof.
  struct {
    VLAN_DEVICE_PATH Vlan;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Node = {{{MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {sizeof(VLAN_DEVICE_PATH), 0}}, VlanId},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathJoin(Private->ParentDevicePath, &Node.Vlan.Header);
  EFI_HANDLE Target = Private->Controller;
  if (Path != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    EFI_HANDLE Found = nullptr;
    // LocateDevicePath returns the closest handle and advances Remaining past the part that
    // matched. If VLAN 5 has no device yet, the match may stop at the NIC with the VLAN node left
    // over; only an end node proves the handle is the VLAN's own.
    if (gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Found) == EFI_SUCCESS &&
        DevicePathNodeIsEnd(Remaining))
      Target = Found;
    PoolRelease(Path);
  }
  gBS->ConnectController(Target, nullptr, nullptr, TRUE);
}

// Handles the form's questions as read, act, write back: the edited values are fetched, the add,
// remove or enter action runs, and the adjusted values return to the browser. Add and remove act
// on CHANGED, entering the menu on CHANGING; other questions fall through and get their values
// back unaltered.
EFI_STATUS OnVlanFormAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                            EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                            EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN || Action == EFI_BROWSER_ACTION_FORM_CLOSE) return EFI_SUCCESS;
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  VLAN_FORM_PRIVATE *Private = PrivateOfAccess(This);
  VLAN_NV_DATA Data;
  if (EFI_ERROR(ReadBrowserStore(&Data))) return EFI_NOT_FOUND;
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = Private->VlanConfig;
  if (Action == EFI_BROWSER_ACTION_CHANGED && QuestionId == ADD_VLAN_QUESTION_ID) {
    Vlan->Set(Vlan, Data.VlanId, Data.Priority);  // the list shows what the protocol holds afterwards
    RebuildVlanList(Private);
    // Runs after Set because the VLAN's handle can be found by its path only once the device
    // exists.
    ConnectVlanDevice(Private, Data.VlanId);
    if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
    // Clears the entry fields for the next addition; this must follow the uses of VlanId above.
    Data.VlanId = 0;
    Data.Priority = 0;
  } else if (Action == EFI_BROWSER_ACTION_CHANGED && QuestionId == REMOVE_VLAN_QUESTION_ID) {
    // Marks are matched by row to the ids saved at the last rebuild: with rows 5 and 20, a mark in
    // RemoveMarks[1] removes VLAN 20. Rebuilding before this loop would overwrite VlanIds and pair
    // the marks with other VLANs.
    for (UINTN Index = 0; Index < Private->VlanCount; ++Index) {
      if (Data.RemoveMarks[Index] != 0) Vlan->Remove(Vlan, Private->VlanIds[Index]);
    }
    RebuildVlanList(Private);
    // With no VLAN left, the controller is connected again so that drivers can start on the NIC
    // itself.
    if (Private->VlanCount == 0) gBS->ConnectController(Private->Controller, nullptr, nullptr, TRUE);
    if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
    // The rows have been renumbered, so an old mark would now select whichever VLAN moved into its
    // place.
    MemoryZero(Data.RemoveMarks, sizeof Data.RemoveMarks);
  } else if (Action == EFI_BROWSER_ACTION_CHANGING && QuestionId == ENTER_MENU_QUESTION_ID) {
    // Refreshes the rows before the menu is shown, picking up VLANs changed outside this form.
    RebuildVlanList(Private);
  }
  WriteBrowserStore(&Data);
  return EFI_SUCCESS;
}

// Fields not named here are zero, and copying the whole template keeps them so. RemoveVlanForm
// relies on null pointers, and ListStrings on zero ids, to tell what has not been created yet.
VLAN_FORM_PRIVATE gTemplate = {VLAN_FORM_PRIVATE_SIGNATURE, {ExtractVlanForm, RouteVlanForm, OnVlanFormAction}};

}  // namespace

// Asks the protocol for all VLANs, builds one check box per VLAN behind a start label, and swaps
// the result for what lies between the two labels in the form. Both opcode streams and the found
// entries are released on every path, whatever failed.
EFI_STATUS RebuildVlanList(VLAN_FORM_PRIVATE *Private) {
  EFI_VLAN_CONFIG_PROTOCOL *Vlan = Private->VlanConfig;
  UINT16 Count = 0;
  EFI_VLAN_FIND_DATA *Entries = nullptr;
  // A failed Find is treated as an empty list, so the old rows are still replaced rather than left
  // on screen.
  if (EFI_ERROR(Vlan->Find(Vlan, nullptr, &Count, &Entries))) {
    Count = 0;
    Entries = nullptr;
  }
  // VlanIds, ListStrings and RemoveMarks each hold 100 elements, so the cap keeps every index
  // below inside them.
  if (Count > VLAN_MAX_LISTED) Count = VLAN_MAX_LISTED;
  Private->VlanCount = Count;
  OPCODE_STREAM *Start = AllocateOpcodeStream();
  OPCODE_STREAM *End = AllocateOpcodeStream();
  EFI_STATUS Status = Start != nullptr && End != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  // Each step runs only if the one before succeeded, so a single null test on Label afterwards
  // covers a failed stream or either failed label.
  EFI_IFR_GUID_LABEL *Label = Status == EFI_SUCCESS ? AddLabelOpcode(Start) : nullptr;
  if (Label != nullptr) Label->Number = VLAN_LIST_START_LABEL;
  Label = Label != nullptr ? AddLabelOpcode(End) : nullptr;
  if (Label != nullptr) Label->Number = VLAN_LIST_END_LABEL;
  if (Label == nullptr) Status = EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); ++Index) {
    CHAR16 Text[40];
    // The size is in bytes, 80 for 40 characters. VLAN 5 with priority 0 reads "  VLAN ID:   5,
    // Priority:0", well within it.
    FormatWideToBuffer(Text, sizeof Text, u"  VLAN ID:%4d, Priority:%d", (UINT32)Entries[Index].VlanId,
                       (UINT32)Entries[Index].Priority);
    // Each row keeps its string from one rebuild to the next, so the package does not grow.
    EFI_STRING_ID Id = SetStringAllLanguages(Private->HiiHandle, Private->ListStrings[Index], Text);
    if (Id == 0) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Private->ListStrings[Index] = Id;
    // The menu's check box helper binds its own store; the rows bind RemoveMarks of this one.
    EFI_IFR_CHECKBOX Box{};
    Box.Question.Header.Prompt = Id;
    Box.Question.Header.Help = STR_SELECT_REMOVE;
    // Question id and store offset happen to be equal: VlanId and Priority occupy bytes 0 to 2, so
    // row 0 is question 3 at offset 3 and row 99 is question 102 at offset 102. Changing the
    // store's layout moves the offsets but not the question ids.
    Box.Question.QuestionId = (EFI_QUESTION_ID)(Index + VLAN_LIST_FIRST_QUESTION);
    Box.Question.VarStoreId = VLAN_NVDATA_ID;
    Box.Question.VarStoreInfo.VarOffset = (UINT16)(OFFSET_OF(VLAN_NV_DATA, RemoveMarks) + Index);
    if (AppendOpcodeWithScope(Start, &Box, EFI_IFR_CHECKBOX_OP, sizeof Box, 0, FALSE) == nullptr)
      Status = EFI_OUT_OF_RESOURCES;
    // Records which VLAN this row stands for; the remove action has no other link from a mark to
    // an id.
    Private->VlanIds[Index] = Entries[Index].VlanId;
  }
  // The form is touched only when all rows were built, so a failure part way leaves the displayed
  // list as it was.
  if (!EFI_ERROR(Status)) Status = ReplaceFormRange(Private->HiiHandle, &VlanFormSetId, VLAN_FORM_ID, Start, End);
  if (Entries != nullptr) PoolRelease(Entries);
  if (Start != nullptr) FreeOpcodeStream(Start);
  if (End != nullptr) FreeOpcodeStream(End);
  return Status;
}

// Builds the form in dependent steps: device path, child handle, link to the controller, packages,
// then titles. It returns at the first failure without undoing earlier steps; the caller must then
// call RemoveVlanForm, which skips what was never made.
EFI_STATUS InstallVlanForm(VLAN_FORM_PRIVATE *Private) {
  struct {
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Node = {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, VlanFormSetId},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
  Private->FormDevicePath = DevicePathJoin(Private->ParentDevicePath, &Node.Vendor.Header);
  if (Private->FormDevicePath == nullptr) return EFI_OUT_OF_RESOURCES;
  // FormChild is null on entry, which makes the firmware create a new handle and store it there.
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(&Private->FormChild, &gEfiDevicePathProtocolGuid, Private->FormDevicePath,
                                             &gEfiHiiConfigAccessProtocolGuid, &Private->VlanFormAccess, nullptr);
  if (EFI_ERROR(Status)) {
    Private->FormChild = nullptr;
    return Status;
  }
  VOID *Interface = nullptr;
  // Opening on behalf of the child records FormChild as a child of the controller, which is how a
  // disconnect knows to pass it to VlanBindingStop.
  Status = gBS->OpenProtocol(Private->Controller, &gEfiVlanConfigProtocolGuid, &Interface, Private->DriverHandle,
                             Private->FormChild, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) return Status;
  Private->HiiHandle = HiiPublishPackages(&VlanFormSetId, Private->FormChild, VlanFormForms, VlanFormStrings, nullptr);
  if (Private->HiiHandle == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = FormatNicMacString(Private->Controller, &Private->MacText);
  if (EFI_ERROR(Status)) return Status;
  CHAR16 Title[91];
  FormatWideToBuffer(Title, sizeof Title, u"VLAN Configuration (MAC:%s)", Private->MacText);
  if (SetStringAllLanguages(Private->HiiHandle, STR_FORMSET_HELP, Title) == 0 ||
      SetStringAllLanguages(Private->HiiHandle, STR_DEVICE_TITLE, Title) == 0)
    return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

// Undoes a full or partial InstallVlanForm and nulls each field it releases, so a second call does
// nothing. If the protocols cannot be uninstalled, it returns early with the form's memory and
// packages intact.
EFI_STATUS RemoveVlanForm(VLAN_FORM_PRIVATE *Private) {
  if (Private->FormChild != nullptr) {
    EFI_STATUS Status =
        gBS->CloseProtocol(Private->Controller, &gEfiVlanConfigProtocolGuid, Private->DriverHandle, Private->FormChild);
    (void)Status;  // not opened yet when the install stopped early
    Status = gBS->UninstallMultipleProtocolInterfaces(Private->FormChild, &gEfiDevicePathProtocolGuid,
                                                      Private->FormDevicePath, &gEfiHiiConfigAccessProtocolGuid,
                                                      &Private->VlanFormAccess, nullptr);
    // The child handle is still in use, so the link closed above is opened again; without it a
    // later disconnect would no longer see the child.
    if (EFI_ERROR(Status)) {
      VOID *Interface = nullptr;
      gBS->OpenProtocol(Private->Controller, &gEfiVlanConfigProtocolGuid, &Interface, Private->DriverHandle,
                        Private->FormChild, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      return Status;
    }
    Private->FormChild = nullptr;
  }
  // Freed only after the uninstall, because until then the child handle still refers to this path.
  if (Private->FormDevicePath != nullptr) PoolRelease(Private->FormDevicePath);
  Private->FormDevicePath = nullptr;
  if (Private->MacText != nullptr) PoolRelease(Private->MacText);
  Private->MacText = nullptr;
  if (Private->HiiHandle != nullptr) HiiWithdrawPackages(Private->HiiHandle);
  Private->HiiHandle = nullptr;
  return EFI_SUCCESS;
}

BOOLEAN IsVlanFormSet(const EFI_GUID *Guid) { return MemoryCompare(Guid, &VlanFormSetId, sizeof *Guid) == 0; }

// Probes by opening the protocol exactly as Start will, so a controller already held by a driver
// is refused, then closes it again to leave no trace.
EFI_STATUS VlanBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiVlanConfigProtocolGuid, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(Controller, &gEfiVlanConfigProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Claims the VLAN protocol, creates the record and the form, and publishes the tag last, so the
// tag is found only on a controller whose form is complete. Every failure after the claim meets at
// one cleanup block.
EFI_STATUS VlanBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  VOID *Interface = nullptr;
  if (gBS->OpenProtocol(Controller, &VlanPrivateTag, &Interface, This->DriverBindingHandle, Controller,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
    return EFI_ALREADY_STARTED;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiVlanConfigProtocolGuid, &Interface, This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  auto *Vlan = static_cast<EFI_VLAN_CONFIG_PROTOCOL *>(Interface);
  VOID *Path = nullptr;
  Status = gBS->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &Path, This->DriverBindingHandle, Controller,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  VLAN_FORM_PRIVATE *Private = nullptr;
  if (!EFI_ERROR(Status)) {
    Private = static_cast<VLAN_FORM_PRIVATE *>(PoolAllocZeroed(sizeof(VLAN_FORM_PRIVATE)));
    if (Private == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  if (!EFI_ERROR(Status)) {
    MemoryCopy(Private, &gTemplate, sizeof *Private);
    Private->Controller = Controller;
    Private->DriverHandle = This->DriverBindingHandle;
    Private->VlanConfig = Vlan;
    Private->ParentDevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
    Status = InstallVlanForm(Private);
  }
  if (!EFI_ERROR(Status)) {
    EFI_HANDLE Handle = Controller;
    // The record itself is the tag's interface, so Stop gets it back by opening the tag.
    Status =
        gBS->InstallProtocolInterface(&Handle, const_cast<EFI_GUID *>(&VlanPrivateTag), EFI_NATIVE_INTERFACE, Private);
  }
  if (EFI_ERROR(Status)) {
    // Private is null when the device path or the allocation failed; then only the claim on the
    // VLAN protocol needs releasing.
    if (Private != nullptr) {
      RemoveVlanForm(Private);
      PoolRelease(Private);
    }
    gBS->CloseProtocol(Controller, &gEfiVlanConfigProtocolGuid, This->DriverBindingHandle, Controller);
  }
  return Status;
}

// Called first with the form child, which removes the form but keeps the record, then with no
// children, which removes the tag, frees the record and gives up the VLAN protocol. Any other set
// of children is refused.
EFI_STATUS VlanBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN ChildCount,
                           EFI_HANDLE *ChildHandles) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &VlanPrivateTag, &Interface, This->DriverBindingHandle, Controller,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  auto *Private = static_cast<VLAN_FORM_PRIVATE *>(Interface);
  if (ChildCount == 1 && ChildHandles[0] == Private->FormChild) return RemoveVlanForm(Private);
  if (ChildCount != 0) return EFI_DEVICE_ERROR;
  // The tag must go before the record is freed, or the controller would keep an interface pointing
  // at released memory.
  Status = gBS->UninstallProtocolInterface(Controller, const_cast<EFI_GUID *>(&VlanPrivateTag), Private);
  if (EFI_ERROR(Status)) return Status;
  PoolRelease(Private);
  return gBS->CloseProtocol(Controller, &gEfiVlanConfigProtocolGuid, This->DriverBindingHandle, Controller);
}

// The two null handles are filled in by InitializeVlanImage before the binding is installed.
EFI_DRIVER_BINDING_PROTOCOL VlanFormBinding = {
    VlanBindingSupported, VlanBindingStart, VlanBindingStop, 0x0A, nullptr, nullptr};

// Sets the unload routine, the form's store identity and the binding's handles before installing
// the protocols, since the firmware may call the binding as soon as it is installed. A missing
// loaded image protocol only means no unload routine is set.
EFI_STATUS InitializeVlanImage(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *Loaded = nullptr;
  if (!EFI_ERROR(gBS->OpenProtocol(Image, &gEfiLoadedImageProtocolGuid, &Loaded, Image, nullptr,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->Unload = UnloadNetworkDriver;
  UseFormVarStore(&VlanFormSetId, kStoreName);
  VlanFormBinding.ImageHandle = Image;
  VlanFormBinding.DriverBindingHandle = Image;
  EFI_HANDLE Handle = Image;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &VlanFormBinding,
                                                &gEfiComponentNameProtocolGuid, &gVlanComponentName,
                                                &gEfiComponentName2ProtocolGuid, &gVlanComponentName2, nullptr);
}
