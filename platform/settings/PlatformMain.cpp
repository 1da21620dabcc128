// The platform configuration driver: a form that chooses the preferred graphics resolution for the next
// boot, kept in the PlatformConfig variable and copied into the screen width and height tokens at start.
#include "PlatformSetupForms.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "network/common/FormHelpers.h"
#include "setup/menu/FormUpdate.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/HiiConfig.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/Pcd.h"

namespace {

// Layout of the stored variable. Values written at an earlier start are read back through it, so
// its size and field order have to stay as they are.
struct PREFERRED_RESOLUTION_RECORD {
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
};
static_assert(sizeof(PREFERRED_RESOLUTION_RECORD) == 8);

#pragma pack(push, 1)
// The block exchanged with the form browser: 32 bytes of text, then the index at offset 32, 36
// bytes in all. Packing and the size check hold the layout that the question's offset relies on.
struct MAIN_FORM_STATE {
  CHAR16 CurrentResolution[16];
  UINT32 NextModeIndex;
};
#pragma pack(pop)
static_assert(sizeof(MAIN_FORM_STATE) == 36);

// Needed beside the status of ReadPlatformConfig, which also succeeds for a value too short to be
// a record.
constexpr UINT64 kRecordLoaded = 1ull << 0;
constexpr UINT64 kRecordLonger = 1ull << 63;
constexpr EFI_QUESTION_ID kResolutionQuestionId = 2;
// Non-volatile, so the choice outlives the reset after which ImageMain applies it. Runtime access
// is valid only together with boot service access.
constexpr UINT32 kConfigAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Not const, because the variable services take the name through a non-const pointer.
CHAR16 kVariableName[] = u"PlatformConfig";
const CHAR16 kStoreName[] = u"MainFormState";

struct VENDOR_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
// A vendor node followed by the end node. Node lengths are two bytes, low byte first, and both
// sizes fit in the low one.
VENDOR_PATH gVendorPath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, PlatformConfigPathId},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// Stays null when the protocol is not found at start; extracting and routing then answer
// EFI_NOT_READY.
EFI_HII_CONFIG_ROUTING_PROTOCOL *gRouting = nullptr;
EFI_HII_HANDLE gHiiHandle = nullptr;
// Non-null only while the driver still waits for a usable graphics output. Whoever closes the
// event clears it, so that unloading does not close it twice.
EFI_EVENT gGraphicsEvent = nullptr;
VOID *gGraphicsRegistration = nullptr;
// The resolutions of the graphics output's modes, {width, height} per mode in mode order.
UINT32 *gModes = nullptr;
// Number of pairs in gModes, and zero whenever that is null. Loops and range checks go by this
// count, so with no modes the array is not touched.
UINTN gModeCount = 0;

EFI_STATUS ExtractResolutionForm(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                 EFI_STRING *Progress, EFI_STRING *Results);
EFI_STATUS RouteResolutionForm(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                               EFI_STRING *Progress);
EFI_STATUS OnResolutionFormAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                  EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                  EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// The browser and the routing protocol reach the driver through this table; its initialiser is why
// the three functions are declared ahead of their definitions.
EFI_HII_CONFIG_ACCESS_PROTOCOL gConfigAccess = {ExtractResolutionForm, RouteResolutionForm, OnResolutionFormAction};

// Reads PlatformConfig into *Record (zeros where the stored value is shorter). *Flags: kRecordLoaded when
// a whole record was read, kRecordLonger when the stored value was longer than one.
EFI_STATUS ReadPlatformConfig(PREFERRED_RESOLUTION_RECORD *Record, UINT64 *Flags) {
  // Cleared first, so the record is defined even when the read fails.
  MemoryZero(Record, sizeof *Record);
  *Flags = 0;
  VOID *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariableToPool(kVariableName, &PlatformConfigFormSetId, &Data, &Size);
  if (EFI_ERROR(Status)) return Status;
  // At most one record is copied. A 4-byte value fills the width, leaves the height 0 and sets no
  // flag; a 12-byte value gives its first 8 bytes and sets both flags.
  MemoryCopy(Record, Data, Size < sizeof *Record ? Size : sizeof *Record);
  PoolRelease(Data);
  if (Size >= sizeof *Record) *Flags |= kRecordLoaded;
  if (Size > sizeof *Record) *Flags |= kRecordLonger;
  return EFI_SUCCESS;
}

// The form's store: the stored resolution as text ("Unset" without one) and the index of the first mode
// with that resolution (0 when none has it).
EFI_STATUS FillMainFormState(MAIN_FORM_STATE *State) {
  MemoryZero(State, sizeof *State);
  PREFERRED_RESOLUTION_RECORD Record;
  UINT64 Flags = 0;
  EFI_STATUS Status = ReadPlatformConfig(&Record, &Flags);
  // A missing variable is the normal state before the first choice: the flags are then 0 and the
  // text becomes "Unset". Other errors go to the caller.
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  if ((Flags & kRecordLoaded) == 0) {
    FormatWideToBuffer(State->CurrentResolution, sizeof State->CurrentResolution, u"Unset");
    return EFI_SUCCESS;
  }
  // The format reads 64-bit arguments, hence the casts of the 32-bit sizes.
  FormatWideToBuffer(State->CurrentResolution, sizeof State->CurrentResolution, u"%Ldx%Ld",
                     (UINT64)Record.HorizontalResolution, (UINT64)Record.VerticalResolution);
  for (UINTN Index = 0; Index < gModeCount; ++Index) {
    // With modes 640x480, 800x600 and 1024x768, a record of 800x600 matches the pair at 2 and 3
    // and gives index 1. The first match wins when modes share a resolution.
    if (gModes[2 * Index] == Record.HorizontalResolution && gModes[2 * Index + 1] == Record.VerticalResolution) {
      State->NextModeIndex = (UINT32)Index;
      break;
    }
  }
  return EFI_SUCCESS;
}

// Requests for another store are not this driver's: EFI_NOT_FOUND, so that a router tries the next one.
EFI_STATUS ExtractResolutionForm(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                 EFI_STRING *Progress, EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  *Results = nullptr;
  if (Request != nullptr && !ConfigHeaderMatches(Request)) return EFI_NOT_FOUND;
  if (gRouting == nullptr) return EFI_NOT_READY;
  // The store is rebuilt from the variable on each call, so what is extracted is what was last
  // stored, not what an earlier call returned.
  MAIN_FORM_STATE State;
  EFI_STATUS Status = FillMainFormState(&State);
  if (EFI_ERROR(Status)) return Status;
  // No request asks for the whole store.
  CHAR16 *Whole = nullptr;
  if (Request == nullptr) {
    CHAR16 *Header = BuildConfigHeader(gImageHandle);
    // The 36 bytes are written in hexadecimal as the format requires, so the request ends in
    // WIDTH=24.
    if (Header != nullptr) Whole = AppendFormat(Header, u"&OFFSET=0&WIDTH=%x", (UINT32)sizeof State);
    PoolRelease(Header);
    if (Whole == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  // On success the result text is allocated by the routing protocol and passes to the caller, who
  // frees it.
  Status = gRouting->BlockToConfig(gRouting, Request != nullptr ? Request : Whole, reinterpret_cast<UINT8 *>(&State),
                                   sizeof State, Results, Progress);
  if (Whole != nullptr) {
    *Progress = nullptr;  // it must not point into the text this call made
    PoolRelease(Whole);
  }
  return Status;
}

EFI_STATUS RouteResolutionForm(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                               EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Configuration);
  if (!ConfigHeaderMatches(Configuration)) return EFI_NOT_FOUND;
  if (gRouting == nullptr) return EFI_NOT_READY;
  MAIN_FORM_STATE State;
  // Starting from the current state means that a configuration naming only part of the store
  // leaves the other bytes as they are; without an index in it, the present one is kept.
  EFI_STATUS Status = FillMainFormState(&State);
  if (EFI_ERROR(Status)) return Status;
  UINTN Size = sizeof State;
  Status = gRouting->ConfigToBlock(gRouting, Configuration, reinterpret_cast<UINT8 *>(&State), &Size, Progress);
  if (EFI_ERROR(Status)) return Status;
  // The index comes from the caller, so it is checked before it reaches gModes. Until a graphics
  // output has been read the count is 0, and every index is refused.
  if (State.NextModeIndex >= gModeCount) {
    *Progress = const_cast<EFI_STRING>(Configuration);
    return EFI_INVALID_PARAMETER;
  }
  // The size is stored rather than the index, and FillMainFormState looks it up again in the
  // current mode list. Index 1 takes elements 2 and 3.
  PREFERRED_RESOLUTION_RECORD Record = {gModes[2 * State.NextModeIndex], gModes[2 * State.NextModeIndex + 1]};
  Status = gRT->SetVariable(kVariableName, const_cast<EFI_GUID *>(&PlatformConfigFormSetId), kConfigAttributes,
                            sizeof Record, &Record);
  // Nothing was stored, so progress goes back to the start of the configuration.
  if (EFI_ERROR(Status)) *Progress = const_cast<EFI_STRING>(Configuration);
  return Status;
}

EFI_STATUS OnResolutionFormAction(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                  EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                  EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  // The form's two closing questions do their work on a change. Other actions are declined, and
  // for other questions the browser's request is left untouched.
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  if (QuestionId == COMMIT_QUESTION_ID) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
  if (QuestionId == DISCARD_QUESTION_ID) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
  return EFI_SUCCESS;
}

// Builds the one-of of the modes and splices it in after the resolution label. The mode list stays on
// success and is dropped on failure.
EFI_STATUS InsertResolutionList() {
  // Two streams are needed: the options are collected apart and handed to the question, which goes
  // into Start behind the label. Both are released at the end whether or not a step failed.
  OPCODE_STREAM *Options = AllocateOpcodeStream();
  OPCODE_STREAM *Start = AllocateOpcodeStream();
  EFI_STATUS Status = Options != nullptr && Start != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < gModeCount && !EFI_ERROR(Status); ++Index) {
    CHAR16 Text[32];
    FormatWideToBuffer(Text, sizeof Text, u"%Ldx%Ld", (UINT64)gModes[2 * Index], (UINT64)gModes[2 * Index + 1]);
    // Id 0 asks for a new string, and a returned 0 means that none could be made.
    EFI_STRING_ID Id = SetStringAllLanguages(gHiiHandle, 0, Text);
    if (Id == 0) {
      Status = EFI_OUT_OF_RESOURCES;
    } else if (AddOneOfOptionOpcode(Options, Id, 0, EFI_IFR_TYPE_NUM_SIZE_32, Index) == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  if (!EFI_ERROR(Status)) {
    // The label has to come first in the stream: ReplaceFormRange uses it to find the place in the
    // form, so its number must be that of the label in the form itself.
    EFI_IFR_GUID_LABEL *Label = AddLabelOpcode(Start);
    if (Label == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      Label->ExtendOpCode = 0;
      Label->Number = RESOLUTION_LIST_LABEL;
      // Binds the question to offset 32 of the store, where the browser reads the current choice
      // and writes the new one.
      if (AddOneOfOpcode(Start, kResolutionQuestionId, MAIN_FORM_STATE_ID, OFFSET_OF(MAIN_FORM_STATE, NextModeIndex),
                         STR_CHANGE_RESOLUTION, STR_CHANGE_RESOLUTION_HELP, 0, EFI_IFR_NUMERIC_SIZE_4,
                         Options) == nullptr)
        Status = EFI_OUT_OF_RESOURCES;
    }
  }
  if (!EFI_ERROR(Status)) Status = ReplaceFormRange(gHiiHandle, &PlatformConfigFormSetId, MAIN_FORM_ID, Start, nullptr);
  if (Options != nullptr) FreeOpcodeStream(Options);
  if (Start != nullptr) FreeOpcodeStream(Start);
  return Status;
}

// Completes the form from the first graphics output whose modes can all be read; until then it keeps
// waiting for more graphics outputs.
VOID OnGraphicsOutputInstalled(EFI_EVENT Event, VOID *Context) {
  // A notify registration announces only outputs installed after it: at the first signal the output
  // that is already there is tried too.
  static BOOLEAN TriedPresent = FALSE;
  // One signal may stand for several outputs, so the loop goes on to the next after each unusable
  // one. It ends when a list is in place or no further output is found; in the latter case the
  // event stays open for later installs.
  for (;;) {
    VOID *Interface = nullptr;
    if (!TriedPresent) {
      // Set before the lookup, so that a failed one moves on to the registration instead of
      // repeating the same search forever.
      TriedPresent = TRUE;
      if (gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) continue;
    } else if (gBS->LocateProtocol(&gEfiGraphicsOutputProtocolGuid, gGraphicsRegistration, &Interface) != EFI_SUCCESS) {
      return;
    }
    auto *Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Interface);
    UINT32 Count = Gop->Mode != nullptr ? Gop->Mode->MaxMode : 0;
    if (Count == 0) continue;
    // Two 32-bit numbers per mode: three modes take 24 bytes.
    gModes = static_cast<UINT32 *>(PoolAllocZeroed(sizeof(UINT32) * 2 * Count));
    if (gModes == nullptr) continue;
    // Set ahead of the list because InsertResolutionList takes the modes from the globals, not
    // from arguments.
    gModeCount = Count;
    bool Read = true;
    for (UINT32 Mode = 0; Mode < Count && Read; ++Mode) {
      UINTN Size = 0;
      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
      // QueryMode allocates the information for each mode, so it is released as soon as the two
      // sizes are copied. The first failure ends the reading, as a partial list would be missing
      // modes.
      Read = Gop->QueryMode(Gop, Mode, &Size, &Info) == EFI_SUCCESS && Info != nullptr;
      if (Read) {
        gModes[2 * Mode] = Info->HorizontalResolution;
        gModes[2 * Mode + 1] = Info->VerticalResolution;
        PoolRelease(Info);
      }
    }
    if (Read && !EFI_ERROR(InsertResolutionList())) {
      // Closing the event keeps a later output from adding a second list or replacing gModes,
      // whose indices the form now uses.
      gBS->CloseEvent(gGraphicsEvent);
      gGraphicsEvent = nullptr;
      return;
    }
    // Goes back to the empty state before the next output is tried, so that its modes do not leak
    // and no index into them is accepted.
    PoolRelease(gModes);
    gModes = nullptr;
    gModeCount = 0;
  }
}

// The event is closed first so that no notification can rebuild the list while it is being torn
// down. The form is withdrawn next, and the protocols it calls go last.
EFI_STATUS UnloadPlatformConfigImage(EFI_HANDLE ImageHandle) {
  if (gGraphicsEvent != nullptr) {
    gBS->CloseEvent(gGraphicsEvent);
    gGraphicsEvent = nullptr;
  }
  PoolRelease(gModes);
  gModes = nullptr;
  gModeCount = 0;
  if (gHiiHandle != nullptr) HiiWithdrawPackages(gHiiHandle);
  gHiiHandle = nullptr;
  gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDevicePathProtocolGuid, &gVendorPath,
                                           &gEfiHiiConfigAccessProtocolGuid, &gConfigAccess, nullptr);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gRouting = static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(LocateProtocolOrNull(&gEfiHiiConfigRoutingProtocolGuid));
  VOID *Loaded = nullptr;
  if (gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Loaded) == EFI_SUCCESS)
    static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->Unload = UnloadPlatformConfigImage;

  // A stored choice takes effect now, at the start after it was made.
  PREFERRED_RESOLUTION_RECORD Record;
  UINT64 Flags = 0;
  // A value shorter than a record reads without error but lacks the flag, so the screen tokens
  // then keep the values they had.
  if (!EFI_ERROR(ReadPlatformConfig(&Record, &Flags)) && (Flags & kRecordLoaded) != 0) {
    SetPcd32ByToken(ScreenWidthPcdToken, Record.HorizontalResolution);
    SetPcd32ByToken(ScreenHeightPcdToken, Record.VerticalResolution);
  }

  // A non-null handle puts the protocols on the image's own handle, the one the packages are
  // published with below. The copy is there because the call takes a pointer to the handle.
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, &gVendorPath,
                                                             &gEfiHiiConfigAccessProtocolGuid, &gConfigAccess, nullptr);
  if (EFI_ERROR(Status)) return Status;
  UseFormVarStore(&PlatformConfigFormSetId, kStoreName);
  gHiiHandle =
      HiiPublishPackages(&PlatformConfigPathId, ImageHandle, PlatformSetupForms, PlatformSetupStrings, nullptr);
  // The event does not exist yet, so only the protocols have to be taken back.
  if (gHiiHandle == nullptr) {
    gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDevicePathProtocolGuid, &gVendorPath,
                                             &gEfiHiiConfigAccessProtocolGuid, &gConfigAccess, nullptr);
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGraphicsOutputInstalled, nullptr, &gGraphicsEvent);
  // Registration comes before the signal because the callback uses gGraphicsRegistration, and an
  // output installed after this point is then announced.
  if (!EFI_ERROR(Status))
    Status = gBS->RegisterProtocolNotify(&gEfiGraphicsOutputProtocolGuid, gGraphicsEvent, &gGraphicsRegistration);
  // Signalled by hand, since an output installed before the registration would not trigger it.
  if (!EFI_ERROR(Status)) Status = gBS->SignalEvent(gGraphicsEvent);
  // Undoes the steps in reverse order. The event is null if creating it was what failed, and the
  // check covers that case.
  if (EFI_ERROR(Status)) {
    if (gGraphicsEvent != nullptr) gBS->CloseEvent(gGraphicsEvent);
    gGraphicsEvent = nullptr;
    HiiWithdrawPackages(gHiiHandle);
    gHiiHandle = nullptr;
    gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDevicePathProtocolGuid, &gVendorPath,
                                             &gEfiHiiConfigAccessProtocolGuid, &gConfigAccess, nullptr);
    return Status;
  }
  return EFI_SUCCESS;
}
