// Driver health with a recording browser, consoles, connecting every device, hot keys and the memory-usage
// bins, over the host's stand-ins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/boot/BootDevices.h"
#include "host/boot/PlatformTables.h"
#include "host/firmware/Machine.h"
#include "setup/menu/tests/MenuTestMachine.h"
#include "host/runtime/Runtime.h"
#include "library/hii/HiiHelpers.h"
#include "EnglishStrings.h"
#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/menu/BootLoad.h"
#include "setup/menu/BootPlatform.h"
#include "setup/menu/LoadOption.h"
#include "uefi/Protocol/FormBrowser.h"
#include "uefi/Protocol/SimpleText.h"

// Each test runs on a machine started for it, sets up devices, variables or tables in the host,
// calls a boot-platform routine, then checks what came out: a status, a call count, a variable's
// bytes, the console transcript or a picked option. Device paths are built as raw bytes, so stored
// console variables can be compared byte for byte. Much of the state is global, such as the
// recording browser pointer, the hot key list and the system table, so a test must put its pieces
// in place before it calls the routine.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

using host::boot::AppendEnd;
using host::boot::AppendFileNode;
using host::boot::AppendNode;
using host::boot::Bytes;

// Returns an ACPI root node and a PCI node with function 0, without an end node, so that a caller
// can append child nodes first. A finished path needs Ended or AppendEnd.
Bytes Pci(UINT8 Device) {
  Bytes P;
  AppendNode(P, 2, 1, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
  return AppendNode(P, 1, 1, {0, Device});
}
// Takes its argument by value, so the caller's bytes stay open for more nodes, whereas AppendEnd
// used directly closes the caller's own buffer.
Bytes Ended(Bytes P) { return AppendEnd(P); }

// Instances joined into one multi-instance path.
Bytes MultiInstance(const std::vector<Bytes> &Instances) {
  Bytes Out;
  for (size_t I = 0; I < Instances.size(); ++I) {
    Bytes One = Instances[I];
    // Each input must already finish with a four-byte end node, whose subtype sits three bytes
    // from the back. For three instances, the first two get subtype 0x01 and the last keeps its
    // end-of-path subtype, so a walker goes on to the next instance.
    if (I + 1 < Instances.size()) One[One.size() - 3] = 0x01;  // end of instance
    Out.insert(Out.end(), One.begin(), One.end());
  }
  return Out;
}

// The form browser stand-in: records each SendForm.
struct RecordingBrowser {
  EFI_FORM_BROWSER2_PROTOCOL Protocol;
  std::vector<EFI_GUID> FormSets;
};
// Points at the fixture's Browser, so it must be set before a form is sent and is valid only while
// that fixture lives.
RecordingBrowser *gBrowser;
EFI_STATUS RecordSendForm(const EFI_FORM_BROWSER2_PROTOCOL *, EFI_HII_HANDLE *, UINTN Count, EFI_GUID *FormSet,
                          EFI_FORM_ID, const EFI_SCREEN_DESCRIPTOR *, EFI_BROWSER_ACTION_REQUEST *) {
  // Only calls that name exactly one form set are recorded. Others still return success, so the
  // size of FormSets is not a count of all calls.
  if (Count == 1 && FormSet != nullptr) gBrowser->FormSets.push_back(*FormSet);
  return EFI_SUCCESS;
}

class BootPlatform : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, though TearDown still runs.
  void SetUp() override { ASSERT_EQ(menu_test::StartMachine(), EFI_SUCCESS); }
  void TearDown() override { menu_test::StopMachine(); }
  // Puts the recording browser in place of the host's.
  void UseRecordingBrowser() {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (gBS->LocateHandleBuffer(ByProtocol, &gEfiFormBrowser2ProtocolGuid, nullptr, &Count, &Handles) == EFI_SUCCESS) {
      for (UINTN I = 0; I < Count; ++I) {
        VOID *Interface = nullptr;
        gBS->HandleProtocol(Handles[I], &gEfiFormBrowser2ProtocolGuid, &Interface);
        // Uninstalling needs the exact interface pointer that was installed, which is why it is
        // fetched from the handle first. A browser left in place could be located ahead of the
        // recording one.
        gBS->UninstallProtocolInterface(Handles[I], &gEfiFormBrowser2ProtocolGuid, Interface);
      }
      PoolRelease(Handles);
    }
    // Only SendForm is filled in. The rest of the protocol is zero from the fixture's initialiser,
    // so code under test that calls another member would jump through a null pointer.
    Browser.Protocol.SendForm = RecordSendForm;
    gBrowser = &Browser;
    EFI_HANDLE Handle = nullptr;
    // A failed assertion in a helper returns from the helper only, and the calling test carries
    // on.
    ASSERT_EQ(
        gBS->InstallProtocolInterface(&Handle, &gEfiFormBrowser2ProtocolGuid, EFI_NATIVE_INTERFACE, &Browser.Protocol),
        EFI_SUCCESS);
  }
  RecordingBrowser Browser{};
};

TEST_F(BootPlatform, RepairConfigureAndHealthyDrivers) {
  UseRecordingBrowser();
  // One package list in the database, for the configuration form to be offered to.
  const EFI_GUID ListGuid = {0x5A5A0001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_NE(HiiPublishPackages(&ListGuid, gImageHandle, EnglishStrings, nullptr), nullptr);
  EFI_HANDLE Controller = host::boot::AddPlainDevice({Ended(Pci(1))});
  host::boot::DriverHealthRecord Healthy;
  host::boot::AddDriverHealth({}, &Healthy);
  host::boot::DriverHealthRecord Sick;
  host::boot::DriverHealthFixture Fixture;
  Fixture.DriverStatus = EfiDriverHealthStatusRepairRequired;
  Fixture.Controller = Controller;
  // These match the outcome checked below: the first status leads to one repair, the second to one
  // configuration form, and the third needs no action.
  Fixture.ControllerStatuses = {EfiDriverHealthStatusRepairRequired, EfiDriverHealthStatusConfigurationRequired,
                                EfiDriverHealthStatusHealthy};
  Fixture.RepairProgressSteps = 2;
  host::boot::AddDriverHealth(Fixture, &Sick);
  // The transcript already holds earlier output, so its length is kept and only text added by the
  // repair run is searched.
  size_t Before = host::ConsoleGrid()->Transcript().size();
  RunDriverHealthRepair(0);
  EXPECT_TRUE(Healthy.StatusCalls.empty());  // a healthy driver is not asked about its controllers
  EXPECT_EQ(Sick.Repairs, 1u);
  ASSERT_EQ(Browser.FormSets.size(), 1u);
  EXPECT_TRUE(GuidEqual(&Browser.FormSets[0], &gDriverHealthFormSetGuid));
  std::string Shown = host::ConsoleGrid()->Transcript().substr(Before);
  EXPECT_NE(Shown.find("[BDS]RepairNotify: 1/2\n[BDS]RepairNotify: 2/2\n"), std::string::npos) << Shown;
}

TEST_F(BootPlatform, RepairsAreBounded) {
  UseRecordingBrowser();
  EFI_HANDLE Controller = host::boot::AddPlainDevice({Ended(Pci(2))});
  host::boot::DriverHealthRecord Stuck;
  host::boot::DriverHealthFixture Fixture;
  Fixture.DriverStatus = EfiDriverHealthStatusFailed;
  Fixture.Controller = Controller;
  // The one status still asks for repair however often a repair is made, so only the routine's own
  // limit ends the run. Eleven depths of ten rounds give the 110 expected below, a figure that
  // must follow any change to either limit.
  Fixture.ControllerStatuses = {EfiDriverHealthStatusRepairRequired};
  host::boot::AddDriverHealth(Fixture, &Stuck);
  RunDriverHealthRepair(0);
  // Ten rounds at each of the depths 0 to 10.
  EXPECT_EQ(Stuck.Repairs, 110u);
}

TEST_F(BootPlatform, RebootRequiredResetsWarm) {
  EFI_HANDLE Controller = host::boot::AddPlainDevice({Ended(Pci(3))});
  host::boot::DriverHealthFixture Fixture;
  Fixture.DriverStatus = EfiDriverHealthStatusRebootRequired;
  Fixture.Controller = Controller;
  Fixture.ControllerStatuses = {EfiDriverHealthStatusRebootRequired};
  host::boot::AddDriverHealth(Fixture, nullptr);
  // A reset does not return to its caller, so the call runs under a guard that reports how it
  // ended and with which reset type.
  host::RunOutcome Outcome = host::RunGuarded([] { RunDriverHealthRepair(0); });
  EXPECT_EQ(Outcome.How, host::RunEnd::Reset);
  EXPECT_EQ(Outcome.ResetType, EfiResetWarm);
}

TEST_F(BootPlatform, ConsoleInstancesThatCannotConnectLeaveTheVariable) {
  host::boot::AddPlainDevice({Ended(Pci(4))});
  host::boot::AddPlainDevice({Ended(Pci(5))});
  Bytes Reachable = Ended(Pci(4));
  Bytes Display = Pci(5);
  AppendEnd(AppendNode(Display, 2, 3, {0x00, 0x01, 0x00, 0x80}));  // AcpiAdr behind the display controller
  // No device was added for PCI device 6, so this instance cannot connect. It stands between two
  // good ones in ConOut, which checks that cutting it out joins its neighbours correctly.
  Bytes Gone = Pci(6);
  AppendEnd(AppendNode(Gone, 3, 14, Bytes(15, 0)));
  ASSERT_EQ(
      host::runtime::WriteVariable(u"ConOut", gEfiGlobalVariableGuid, 7, MultiInstance({Reachable, Gone, Display})),
      EFI_SUCCESS);
  EXPECT_EQ(AttachConsoleVariable(ConsoleConOut), EFI_SUCCESS);
  std::vector<UINT8> After;
  ASSERT_EQ(host::runtime::ReadVariable(u"ConOut", gEfiGlobalVariableGuid, &After), EFI_SUCCESS);
  // The display instance stays although nothing was added for its last node: its controller,
  // device 5, is present. The survivors keep their order and a proper separator.
  EXPECT_EQ(After, MultiInstance({Reachable, Display}));

  ASSERT_EQ(host::runtime::WriteVariable(u"ErrOut", gEfiGlobalVariableGuid, 7, Gone), EFI_SUCCESS);
  // With its only instance dropped, nothing is left to store, so the variable itself is deleted
  // and the call reports not found.
  EXPECT_EQ(AttachConsoleVariable(ConsoleErrOut), EFI_NOT_FOUND);
  EXPECT_EQ(host::runtime::ReadVariable(u"ErrOut", gEfiGlobalVariableGuid, &After), EFI_NOT_FOUND);
  EXPECT_EQ(AttachConsoleVariable(ConsoleConIn), EFI_UNSUPPORTED);  // no variable

  // A malformed variable is walked no further than its first bad node.
  Bytes Bad = Reachable;
  // Byte 2 is the low byte of the first node's length. It falls from 12, a four-byte header plus
  // eight data bytes, to 2, which is shorter than the header itself.
  Bad[2] = 2;
  ASSERT_EQ(host::runtime::WriteVariable(u"ConOut", gEfiGlobalVariableGuid, 7, Bad), EFI_SUCCESS);
  EXPECT_EQ(AttachConsoleVariable(ConsoleConOut), EFI_NOT_FOUND);
}

TEST_F(BootPlatform, WorkingConsolesStayBound) {
  EFI_HANDLE Handle = gST->ConsoleOutHandle;
  UINT32 Crc = gST->Hdr.CRC32;
  // No device was added at PCI device 7, so the variable names a console that cannot be found
  // while the system table already holds a working one.
  ASSERT_EQ(host::runtime::WriteVariable(u"ConOut", gEfiGlobalVariableGuid, 7, Ended(Pci(7))), EFI_SUCCESS);
  EXPECT_FALSE(BindSystemConsoles(u"ConOut", &gEfiSimpleTextOutProtocolGuid, &gST->ConsoleOutHandle,
                                  reinterpret_cast<VOID **>(&gST->ConOut)));
  AttachStandardConsoles();
  EXPECT_EQ(gST->ConsoleOutHandle, Handle);
  // The header checksum covers the console fields, so an equal value backs up the handle check:
  // the table was not altered.
  EXPECT_EQ(gST->Hdr.CRC32, Crc);
}

TEST_F(BootPlatform, ConnectEverythingDispatchesUntilNothingIsNew) {
  int Calls = 0;
  // The dispatcher reports new drivers on calls 1 and 2 and none on call 3. Connecting must
  // therefore repeat after each success and stop at the third, and that last not-found is not
  // passed on as a failure.
  ASSERT_EQ(host::boot::InstallDxeServices([&] { return ++Calls < 3 ? EFI_SUCCESS : EFI_NOT_FOUND; }), EFI_SUCCESS);
  EXPECT_EQ(ConnectEverything(), EFI_SUCCESS);
  EXPECT_EQ(Calls, 3);
}

// A path that stops growing asks the dispatcher for new drivers, only at the application level, and ends
// with the dispatcher's answer when nothing more is found.
TEST_F(BootPlatform, ConnectingAPathDispatchesAtApplicationLevel) {
  int Calls = 0;
  ASSERT_EQ(host::boot::InstallDxeServices([&] { return ++Calls < 2 ? EFI_SUCCESS : EFI_NOT_FOUND; }), EFI_SUCCESS);
  host::boot::AddPlainDevice({Ended(Pci(8))});
  Bytes Deeper = Pci(8);
  // Adds a SATA node below the PCI device. No handle exists for it, so the walk reaches the
  // controller and can get no further.
  AppendEnd(AppendNode(Deeper, 3, 18, {0, 0, 0xFF, 0xFF, 0, 0}));
  auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Deeper.data());
  EXPECT_EQ(ConnectDevicePathNodes(Path, nullptr), EFI_NOT_FOUND);
  // The first dispatch succeeds, so the walk is tried again; the second finds nothing and ends it.
  EXPECT_EQ(Calls, 2);
  // Above application level the result is the same, but the count must stay at 2, showing that the
  // dispatcher was not called.
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(ConnectDevicePathNodes(Path, nullptr), EFI_NOT_FOUND);
  gBS->RestoreTPL(Old);
  EXPECT_EQ(Calls, 2);
  Bytes Whole = Ended(Pci(8));
  EFI_HANDLE Reached = nullptr;
  EXPECT_EQ(ConnectDevicePathNodes(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Whole.data()), &Reached), EFI_SUCCESS);
  EXPECT_NE(Reached, nullptr);
}

// Scan code and toggle state stay zero. With the default shift argument the shift-valid bit is
// clear too, so the key carries no shift information.
EFI_KEY_DATA Key(CHAR16 Char, UINT32 Shift = 0) {
  EFI_KEY_DATA K{};
  K.Key.UnicodeChar = Char;
  K.KeyState.KeyShiftState = Shift;
  return K;
}

TEST_F(BootPlatform, HotKeys) {
  Bytes Path;
  AppendEnd(AppendFileNode(Path, u"\\hot.efi"));
  LOAD_OPTION_RECORD Option;
  ASSERT_EQ(InitLoadOptionRecord(&Option, 3, OPTION_KIND_BOOT, LOAD_OPTION_ACTIVE, u"Hot",
                                 reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), nullptr, 0),
            EFI_SUCCESS);
  // A pick is resolved by option number, so option 3 has to exist as a variable before any stroke
  // is sent.
  ASSERT_EQ(WriteLoadOptionVariable(&Option), EFI_SUCCESS);
  ReleaseLoadOption(&Option);
  // Puts an entry straight on the global list without registering it with the console; the strokes
  // are handed to OnHotkeyStroke directly.
  auto Add = [](std::vector<EFI_KEY_DATA> Keys, UINT16 Boot, bool None) {
    auto *Entry = static_cast<HOTKEY_ENTRY *>(PoolAllocZeroed(sizeof(HOTKEY_ENTRY)));
    for (size_t I = 0; I < Keys.size(); ++I) Entry->Keys[I] = Keys[I];
    Entry->KeyCount = Keys.size();
    Entry->BootOption = Boot;
    Entry->SelectsNoOption = None;
    ListAddTail(&gHotkeyList, &Entry->Link);
  };
  Add({Key(u'a'), Key(u'b')}, 3, false);
  Add({Key(u'z')}, 9, true);
  // For the sequence a, b: the stroke x after a drops the partial match, so a following b picks
  // nothing, while a then b completes it. Control with a does not count as a plain a. The z entry
  // is matched but marked as selecting no option, so it yields nothing.
  struct Case {
    const char *Label;
    std::vector<EFI_KEY_DATA> Strokes;
    bool Picks;
  } Cases[] = {
      {"both strokes in order", {Key(u'a'), Key(u'b')}, true},
      {"a wrong second stroke starts again", {Key(u'a'), Key(u'x'), Key(u'b')}, false},
      {"restart then match", {Key(u'a'), Key(u'x'), Key(u'a'), Key(u'b')}, true},
      {"other shift state", {Key(u'a', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED), Key(u'b')}, false},
      {"a hot key for no option", {Key(u'z')}, false},
  };
  for (const Case &C : Cases) {
    for (EFI_KEY_DATA Stroke : C.Strokes) {
      // Strokes are delivered at notify level, and the pick is taken only after the level is
      // restored, because variable services may not be used that high.
      EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
      OnHotkeyStroke(&Stroke);
      gBS->RestoreTPL(Old);
    }
    LOAD_OPTION_RECORD Picked;
    EFI_STATUS Status = TakeHotkeyOption(&Picked);
    EXPECT_EQ(Status, C.Picks ? EFI_SUCCESS : EFI_NOT_FOUND) << C.Label;
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(Picked.Number, 3u);
      ReleaseLoadOption(&Picked);
    }
    // Reset the partial matches between cases.
    for (LIST_LINK *L = ListFirst(&gHotkeyList); !ListIsHead(&gHotkeyList, L); L = ListNext(L)) {
      // The cast from link to entry holds only while Link is the first member of HOTKEY_ENTRY.
      reinterpret_cast<HOTKEY_ENTRY *>(L)->Position = 0;
    }
  }
  // A pick whose option has gone is a failed parse, and the pick is spent.
  Add({Key(u'q')}, 0x44, false);
  EFI_KEY_DATA Q = Key(u'q');
  OnHotkeyStroke(&Q);
  LOAD_OPTION_RECORD Picked;
  EXPECT_EQ(TakeHotkeyOption(&Picked), EFI_NOT_FOUND);
  EXPECT_EQ(TakeHotkeyOption(&Picked), EFI_NOT_FOUND);

  // Stopping removes each key's registration: registering again afterwards makes a new one.
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, &Interface), EFI_SUCCESS);
  auto *TextIn = static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(Interface);
  EFI_KEY_DATA A = Key(u'a');
  VOID *First = nullptr;
  ASSERT_EQ(TextIn->RegisterKeyNotify(TextIn, &A, OnHotkeyStroke, &First), EFI_SUCCESS);
  VOID *Again = nullptr;
  // Registering the same key and function again returns the existing handle instead of adding a
  // second registration.
  ASSERT_EQ(TextIn->RegisterKeyNotify(TextIn, &A, OnHotkeyStroke, &Again), EFI_SUCCESS);
  EXPECT_EQ(Again, First);
  StopHotkeyService();
  EXPECT_TRUE(ListIsEmpty(&gHotkeyList));
  VOID *After = nullptr;
  ASSERT_EQ(TextIn->RegisterKeyNotify(TextIn, &A, OnHotkeyStroke, &After), EFI_SUCCESS);
  EXPECT_EQ(TextIn->UnregisterKeyNotify(TextIn, After), EFI_SUCCESS);
  EXPECT_NE(TextIn->UnregisterKeyNotify(TextIn, After), EFI_SUCCESS);  // gone, and the old one with it
}

TEST_F(BootPlatform, MemoryTypeInformationBins) {
  // Usage above the previous size gives usage plus a quarter, rounded down: 20 + 5 = 25. Lower
  // usage keeps the previous size, except under default settings, where 50 + 12 = 62. A nonzero
  // result below 4 is raised to 4, as with 2 + 0. An existing variable is left alone when the size
  // does not change.
  struct Case {
    const char *Label;
    UINT32 BootMode;
    UINT32 Previous;
    UINT32 Current;
    bool Exists;
    int Written;  // pages written for the bin, -1: nothing written
  } Cases[] = {
      {"recovery mode touches nothing", BOOT_IN_RECOVERY_MODE, 100, 50, false, -1},
      {"well under the previous: kept", BOOT_WITH_FULL_CONFIGURATION, 100, 50, true, -1},
      {"kept, but written when absent", BOOT_WITH_FULL_CONFIGURATION, 100, 50, false, 100},
      {"default settings shrink it", BOOT_WITH_DEFAULT_SETTINGS, 100, 50, true, 62},
      {"grown past the previous", BOOT_WITH_FULL_CONFIGURATION, 10, 20, true, 25},
      {"small values become 4", BOOT_WITH_FULL_CONFIGURATION, 1, 2, true, 4},
      {"zero stays zero", BOOT_WITH_FULL_CONFIGURATION, 0, 0, true, -1},
  };
  for (const Case &C : Cases) {
    // Writing empty data deletes the variable, so no case sees what the one before it stored.
    host::runtime::WriteVariable(u"MemoryTypeInformation", gMemoryTypeInformationGuid, 0, {});
    // Eight recognisable bytes show whether the variable was rewritten, since a real update stores
    // a whole table.
    std::vector<UINT8> Sentinel = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    if (C.Exists) {
      ASSERT_EQ(host::runtime::WriteVariable(u"MemoryTypeInformation", gMemoryTypeInformationGuid, 3, Sentinel),
                EFI_SUCCESS);
    }
    ASSERT_EQ(host::boot::InstallHobList(C.BootMode, {{EfiBootServicesData, C.Previous}, {EfiRuntimeServicesData, 7}}),
              EFI_SUCCESS);
    // The usage list has the two types in the opposite order to the HOB list, so entries must be
    // matched by type and not by index. The result follows the HOB order.
    ASSERT_EQ(host::boot::InstallMemoryUsage({{EfiRuntimeServicesData, 7}, {EfiBootServicesData, C.Current}}),
              EFI_SUCCESS);
    UpdateMemoryTypeInformation();
    std::vector<UINT8> Data;
    UINT32 Attributes = 0;
    EFI_STATUS Status =
        host::runtime::ReadVariable(u"MemoryTypeInformation", gMemoryTypeInformationGuid, &Data, &Attributes);
    if (C.Written < 0) {
      if (C.Exists) {
        EXPECT_EQ(Data, Sentinel) << C.Label;
      } else {
        EXPECT_EQ(Status, EFI_NOT_FOUND) << C.Label;
      }
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS) << C.Label;
    EXPECT_EQ(Attributes, 3u) << C.Label;
    // Two bins and a closing entry, at eight bytes each.
    ASSERT_EQ(Data.size(), 24u) << C.Label;
    auto *Bins = reinterpret_cast<const MEMORY_TYPE_BIN *>(Data.data());
    EXPECT_EQ(Bins[0].Type, static_cast<UINT32>(EfiBootServicesData)) << C.Label;
    EXPECT_EQ(Bins[0].NumberOfPages, static_cast<UINT32>(C.Written)) << C.Label;
    // Previous and current are both 7 here, so the bin stays at 7 even under default settings,
    // with no quarter added.
    EXPECT_EQ(Bins[1].NumberOfPages, 7u) << C.Label;
    EXPECT_EQ(Bins[2].Type, 15u) << C.Label;
  }
}

}  // namespace
