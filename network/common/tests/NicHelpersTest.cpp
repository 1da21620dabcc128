// NIC helpers on the host firmware: MAC text with and without VLAN, the managed-network fallback,
// service-binding children, the NIC under a child, install notifications, unloading a driver, deferred
// calls and the task-priority lock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/network/Network.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/common/DeferredWork.h"
#include "network/common/NicHelpers.h"
#include "uefi/Protocol/DeferredCall.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/ManagedNetwork.h"
#include "uefi/Protocol/ServiceBinding.h"

namespace {

constexpr EFI_GUID kTestProtocol = {0x6d3b0e55, 0x1c7a, 0x4f0e, {0x9a, 0x11, 0x20, 0x31, 0x42, 0x53, 0x64, 0x75}};

// Both ForgetDeferredCalls calls fall inside the life of the host image: after boot and before
// shutdown. Keep that order when adding set-up steps, and keep the pair, so that no deferred-call
// state passes from one test to the next.
class NicHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    ForgetDeferredCalls();
  }
  void TearDown() override {
    ForgetDeferredCalls();
    testing_support::ShutdownHostImage();
  }
  // The formatted text is pool memory that the caller must release, so it is copied into a string
  // first. On failure Text may still be null; the marker "<error>" is returned instead, which
  // matches no expected address, and the exact status is available through Status.
  static std::u16string MacText(EFI_HANDLE Handle, EFI_STATUS *Status = nullptr) {
    CHAR16 *Text = nullptr;
    EFI_STATUS Result = FormatNicMacString(Handle, &Text);
    if (Status != nullptr) *Status = Result;
    if (EFI_ERROR(Result)) return u"<error>";
    std::u16string Out(Text);
    PoolRelease(Text);
    return Out;
  }
  // A handle carrying only a device path: Base's path (without its end) followed by Extra nodes.
  EFI_HANDLE PathHandle(const std::vector<UINT8> &Base, const std::vector<UINT8> &Extra) {
    // The firmware keeps a pointer to these bytes, so they must outlive the handle. Paths owns
    // them until the fixture is destroyed, after TearDown. When Paths grows, the inner vectors are
    // moved and their heap buffers stay where they are, so earlier handles keep valid paths. Base
    // must finish with a four-byte end node, which is cut off here.
    std::vector<UINT8> &Path = Paths.emplace_back(Base.begin(), Base.end() - 4);
    Path.insert(Path.end(), Extra.begin(), Extra.end());
    // A fresh end node closes the path; its length field is 4, low byte first, as device path
    // nodes store it.
    Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, 0xFF, 4, 0});
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Path.data()),
              EFI_SUCCESS);
    return Handle;
  }
  // The node is six bytes long: a four-byte header, then the id with its low byte first. For 0xFAB
  // the last two bytes are 0xAB and 0x0F.
  static std::vector<UINT8> VlanNode(UINT16 Id) {
    return {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, static_cast<UINT8>(Id), static_cast<UINT8>(Id >> 8)};
  }
  // Declared as a member rather than a local of PathHandle because the installed device paths
  // point straight into these buffers.
  std::vector<std::vector<UINT8>> Paths;
};

host::network::SimpleNetworkNic *MakeNic() {
  host::network::SimpleNetworkConfig Config;
  const UINT8 Mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  std::memcpy(Config.Mac, Mac, 6);
  return host::network::InstallSimpleNetwork(Config);
}

TEST_F(NicHelpersTest, MacTextNamesTheVlanToo) {
  host::network::SimpleNetworkNic *Nic = MakeNic();
  ASSERT_NE(Nic, nullptr);
  // No VLAN node lies on the NIC's own path, so the text is the twelve hex digits alone, without a
  // separator.
  EXPECT_EQ(MacText(Nic->Handle), u"001122AABBCC");
  EXPECT_EQ(VlanIdOfHandle(Nic->Handle), 0);
  // A VLAN handle has no simple network of its own: the MAC comes from the NIC along its path.
  EFI_HANDLE Vlan = PathHandle(Nic->DevicePath, VlanNode(5));
  EXPECT_EQ(VlanIdOfHandle(Vlan), 5);
  // With a VLAN, one backslash and the id as four upper-case hex digits follow the address: 5
  // becomes 0005, and 0xFAB below becomes 0FAB.
  EXPECT_EQ(MacText(Vlan), u"001122AABBCC\\0005");
  EFI_HANDLE HighVlan = PathHandle(Nic->DevicePath, VlanNode(0xFAB));
  EXPECT_EQ(MacText(HighVlan), u"001122AABBCC\\0FAB");
  // Nothing to read the address from.
  EFI_HANDLE Bare = nullptr;
  int Dummy = 0;
  // The handle needs some protocol to exist at all. This one gives it neither a device path nor
  // any network interface, so every way to an address is closed.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Bare, &kTestProtocol, EFI_NATIVE_INTERFACE, &Dummy), EFI_SUCCESS);
  // Starting from success makes the check below depend on the status that the helper really
  // returned.
  EFI_STATUS Status = EFI_SUCCESS;
  MacText(Bare, &Status);
  EXPECT_TRUE(EFI_ERROR(Status));
  EXPECT_EQ(VlanIdOfHandle(Bare), 0);
  // The NIC is a good one here, so the refusal can only come from the null output pointer.
  EXPECT_EQ(FormatNicMacString(Nic->Handle, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(NicHelpersTest, VlanIdIsReadFromTheFirstVlanNodeOnly) {
  // A single 12-byte ACPI node and the end node: the smallest base that PathHandle can extend,
  // with no NIC behind it. Reading the VLAN id needs only the path.
  const std::vector<UINT8> Root = {ACPI_DEVICE_PATH,     ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
                                   END_DEVICE_PATH_TYPE, 0xFF,    4,  0};
  std::vector<UINT8> Two = VlanNode(7);
  std::vector<UINT8> Second = VlanNode(9);
  Two.insert(Two.end(), Second.begin(), Second.end());
  // The path reads root, VLAN 7, VLAN 9, end. The walk stops at 7; a walk that kept the last match
  // would give 9.
  EXPECT_EQ(VlanIdOfHandle(PathHandle(Root, Two)), 7);
  // Zero is the answer for a path without a VLAN node, the same as for a handle without any path.
  EXPECT_EQ(VlanIdOfHandle(PathHandle(Root, {})), 0);
}

// A managed-network service binding whose children report a fixed mode while unconfigured.
struct FakeMnpService {
  EFI_SERVICE_BINDING_PROTOCOL Binding;  // first: the binding pointer leads back here
  EFI_MANAGED_NETWORK_PROTOCOL Mnp{};
  // Created counts only requests that got past CreateStatus, so a refused one leaves it unchanged.
  int Created = 0, Destroyed = 0;
  EFI_STATUS CreateStatus = EFI_SUCCESS;

  // Only GetModeData is filled in; the other entries of Mnp stay null. A helper that began to call
  // another managed-network function on the child would therefore crash here and need a fuller
  // fake.
  FakeMnpService() : Binding{Create, Destroy} { Mnp.GetModeData = ModeData; }
  static FakeMnpService *Of(EFI_SERVICE_BINDING_PROTOCOL *This) { return reinterpret_cast<FakeMnpService *>(This); }
  // A null *Child makes the firmware create a new handle for the child. The forced status is
  // tested first, so a refused request neither counts nor touches *Child. Every child carries the
  // same Mnp instance.
  static EFI_STATUS Create(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
    FakeMnpService *Self = Of(This);
    if (Self->CreateStatus != EFI_SUCCESS) return Self->CreateStatus;
    ++Self->Created;
    return gBS->InstallProtocolInterface(Child, &gEfiManagedNetworkProtocolGuid, EFI_NATIVE_INTERFACE, &Self->Mnp);
  }
  // The uninstall must name the same interface pointer that Create installed. As it is the only
  // protocol Create put on a new child, its removal also ends the child's handle.
  static EFI_STATUS Destroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
    FakeMnpService *Self = Of(This);
    ++Self->Destroyed;
    return gBS->UninstallProtocolInterface(Child, &gEfiManagedNetworkProtocolGuid, &Self->Mnp);
  }
  // The mode is filled in although the status is an error, as a managed-network child does before
  // it is configured. A caller that wants the address has to accept EFI_NOT_STARTED as an answer
  // with valid data.
  static EFI_STATUS ModeData(EFI_MANAGED_NETWORK_PROTOCOL *, EFI_MANAGED_NETWORK_CONFIG_DATA *,
                             EFI_SIMPLE_NETWORK_MODE *Mode) {
    std::memset(Mode, 0, sizeof *Mode);
    Mode->HwAddressSize = 6;
    const UINT8 Mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::memcpy(Mode->CurrentAddress.Addr, Mac, 6);
    return EFI_NOT_STARTED;
  }
};

TEST_F(NicHelpersTest, MacFallsBackToATemporaryManagedNetworkChild) {
  FakeMnpService Service;
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                          EFI_NATIVE_INTERFACE, &Service.Binding),
            EFI_SUCCESS);
  EFI_MAC_ADDRESS Mac{};
  UINTN Size = 0;
  // The controller has neither a simple network nor a device path, so the address can only come
  // from ModeData through a child. Success here shows that EFI_NOT_STARTED was not passed on as a
  // failure.
  ASSERT_EQ(ReadNicMacAddress(Controller, &Mac, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(Mac.Addr[0], 0x02);
  EXPECT_EQ(Mac.Addr[5], 0x01);
  // Both counts are read before MacText below, which goes through the service again and can raise
  // them.
  EXPECT_EQ(Service.Created, 1);
  EXPECT_EQ(Service.Destroyed, 1) << "the temporary child was left behind";
  EXPECT_EQ(MacText(Controller), u"020000000001");
  // The first failing step's status comes back.
  Service.CreateStatus = EFI_OUT_OF_RESOURCES;
  // Create hands this status back before it makes a child, and the helper must return it unchanged
  // rather than replace it with a general error.
  EXPECT_EQ(ReadNicMacAddress(Controller, &Mac, &Size), EFI_OUT_OF_RESOURCES);
}

TEST_F(NicHelpersTest, BindingChildrenComeAndGo) {
  FakeMnpService Service;
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                          EFI_NATIVE_INTERFACE, &Service.Binding),
            EFI_SUCCESS);
  // Left null on purpose, so that the service makes a new handle and the check after the call
  // proves that it was passed back.
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(CreateBindingChild(Controller, gImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Child),
            EFI_SUCCESS);
  ASSERT_NE(Child, nullptr);
  VOID *Interface = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(DestroyBindingChild(Controller, gImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, Child),
            EFI_SUCCESS);
  EXPECT_EQ(Service.Destroyed, 1);
  // No such service on the controller: the open fails and nothing is called.
  EFI_HANDLE Other = nullptr;
  EXPECT_TRUE(EFI_ERROR(CreateBindingChild(Controller, gImageHandle, &kTestProtocol, &Other)));
  // Still 1 from the first child: the failed open must not have reached the service's Create.
  EXPECT_EQ(Service.Created, 1);
}

TEST_F(NicHelpersTest, FindNicHandleFollowsTheDriversOpening) {
  // Three handles take part. Child carries the protocol, Agent stands for the driver that opens
  // it, and Nic is named as the controller in that open. The lookup goes from Child through the
  // open record back to Nic.
  int Interface = 0;
  EFI_HANDLE Nic = nullptr, Child = nullptr, Agent = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Nic, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, &Interface),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallProtocolInterface(&Child, &kTestProtocol, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallProtocolInterface(&Agent, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, &Interface),
            EFI_SUCCESS);
  VOID *Opened = nullptr;
  // A look without BY_DRIVER leads nowhere.
  ASSERT_EQ(gBS->OpenProtocol(Child, &kTestProtocol, &Opened, Agent, Nic, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(FindNicHandle(Child, &kTestProtocol), nullptr);
  // Agent, controller and protocol are the same as in the first open; only the attribute differs,
  // so it alone decides the result.
  ASSERT_EQ(gBS->OpenProtocol(Child, &kTestProtocol, &Opened, Agent, Nic, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_EQ(FindNicHandle(Child, &kTestProtocol), Nic);
  // Child does not carry this protocol, so there are no open records to search and the answer is
  // null, not a stale handle.
  EXPECT_EQ(FindNicHandle(Child, &gEfiManagedNetworkProtocolGuid), nullptr);
  EXPECT_EQ(gBS->CloseProtocol(Child, &kTestProtocol, Agent, Nic), EFI_SUCCESS);
}

int gNotified = 0;
VOID CountNotify(EFI_EVENT, VOID *Context) {
  // A notification must bring back the context given at registration and run at callback level;
  // both are checked on every call, wherever the signal came from.
  ++gNotified;
  EXPECT_EQ(Context, &gNotified);
  EXPECT_EQ(host::CurrentTpl(), static_cast<EFI_TPL>(TPL_CALLBACK));
}

TEST_F(NicHelpersTest, InstallNotificationSeesEarlierAndLaterInstances) {
  int Interface = 0;
  EFI_HANDLE Early = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Early, &kTestProtocol, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  // The counter is global and must be cleared before the registration, because the first
  // notification arrives during that call.
  gNotified = 0;
  VOID *Registration = nullptr;
  EFI_EVENT Event = NotifyOnProtocolInstall(&kTestProtocol, CountNotify, &gNotified, &Registration);
  ASSERT_NE(Event, nullptr);
  EXPECT_EQ(gNotified, 1) << "signalled once at once";
  EFI_HANDLE Late = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Late, &kTestProtocol, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  // The test runs at application level, below the callback level, so the notification has already
  // run when the install returns.
  EXPECT_EQ(gNotified, 2);
  VOID *Found = nullptr;
  // Registration is the key that ties the lookup to this event; it finds an instance that the
  // registration has not yet handed out.
  EXPECT_EQ(gBS->LocateProtocol(&kTestProtocol, Registration, &Found), EFI_SUCCESS);
  EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
}

// A driver of a pretend image: its Start takes the controller's test protocol BY_DRIVER.
struct TestDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first
  EFI_COMPONENT_NAME_PROTOCOL Name{};
  EFI_COMPONENT_NAME2_PROTOCOL Name2{};
  int Stops = 0;

  // The last two fields, the image handle and the driver binding handle, are null until Install
  // knows the handle.
  TestDriver() : Binding{Supported, Start, Stop, 0x10, nullptr, nullptr} {}
  static TestDriver *Of(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<TestDriver *>(This); }
  // A test open only asks whether the protocol is present. It returns no interface and leaves no
  // record, so nothing has to be closed.
  static EFI_STATUS Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
    return gBS->OpenProtocol(Controller, &kTestProtocol, nullptr, This->DriverBindingHandle, Controller,
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  }
  // The interface itself is not used; what counts is the open record. While it stands, another
  // driver's BY_DRIVER open of the same protocol is refused.
  static EFI_STATUS Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
    VOID *Interface = nullptr;
    return gBS->OpenProtocol(Controller, &kTestProtocol, &Interface, This->DriverBindingHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  // The close must name the same agent and controller as Start did, or the record would stay and
  // keep the controller taken.
  static EFI_STATUS Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
    ++Of(This)->Stops;
    return gBS->CloseProtocol(Controller, &kTestProtocol, This->DriverBindingHandle, Controller);
  }
  // Installs the binding and both component names on a new handle, which also stands for the image.
  EFI_HANDLE Install() {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &Binding,
                                                     &gEfiComponentNameProtocolGuid, &Name,
                                                     &gEfiComponentName2ProtocolGuid, &Name2, nullptr),
              EFI_SUCCESS);
    // Both fields must be set before the controller is connected, since Start and Stop pass
    // DriverBindingHandle as the agent of their opens.
    Binding.DriverBindingHandle = Handle;
    Binding.ImageHandle = Handle;
    return Handle;
  }
};

TEST_F(NicHelpersTest, UnloadStopsAndRemovesOnlyThisImagesDriver) {
  TestDriver Ours, Theirs;
  EFI_HANDLE OurImage = Ours.Install();
  EFI_HANDLE TheirImage = Theirs.Install();
  int Interface = 0;
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Controller, &kTestProtocol, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  // The list ends with a null entry. Both drivers support the controller, so the preferred order
  // decides that ours is tried first and takes it.
  EFI_HANDLE Preferred[] = {OurImage, nullptr};
  ASSERT_EQ(gBS->ConnectController(Controller, Preferred, nullptr, FALSE), EFI_SUCCESS);

  EXPECT_EQ(UnloadNetworkDriver(OurImage), EFI_SUCCESS);
  // Exactly one stop: our driver managed one controller, and the unload had to disconnect it
  // before removing the protocols.
  EXPECT_EQ(Ours.Stops, 1);
  EXPECT_EQ(Theirs.Stops, 0);
  VOID *Found = nullptr;
  for (const EFI_GUID *Guid :
       {&gEfiDriverBindingProtocolGuid, &gEfiComponentNameProtocolGuid, &gEfiComponentName2ProtocolGuid}) {
    EXPECT_NE(gBS->HandleProtocol(OurImage, Guid, &Found), EFI_SUCCESS);
    EXPECT_EQ(gBS->HandleProtocol(TheirImage, Guid, &Found), EFI_SUCCESS);
  }
  // The controller is free again for the other driver.
  EFI_HANDLE Next[] = {TheirImage, nullptr};
  // This can succeed only if our BY_DRIVER record is gone; otherwise the Start of the other driver
  // would be refused.
  EXPECT_EQ(gBS->ConnectController(Controller, Next, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gBS->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
}

// The deferred-call protocol the platform provides; a minimal one when the platform has none yet.
struct QueuedCall {
  EFI_TPL Tpl;
  DEFERRED_PROCEDURE Procedure;
  VOID *Context;
};
std::vector<QueuedCall> gQueue;
// The call is only stored, with the level it asked for; nothing runs before FakeDispatch.
EFI_STATUS FakeQueue(EFI_TPL Tpl, DEFERRED_PROCEDURE Procedure, VOID *Context) {
  gQueue.push_back({Tpl, Procedure, Context});
  return EFI_SUCCESS;
}
// Calls run in the order they were queued. Each is copied and taken off the queue before it runs,
// because the procedure may queue another and so move the vector's storage. The loop looks at the
// queue again after each call, so late arrivals run in the same dispatch.
EFI_STATUS FakeDispatch() {
  if (gQueue.empty()) return EFI_NOT_FOUND;
  while (!gQueue.empty()) {
    QueuedCall Call = gQueue.front();
    gQueue.erase(gQueue.begin());
    EFI_TPL Old = gBS->RaiseTPL(Call.Tpl);
    Call.Procedure(Call.Context);
    gBS->RestoreTPL(Old);
  }
  return EFI_SUCCESS;
}
DEFERRED_CALL_PROTOCOL gFakeDeferredCalls = {FakeQueue, FakeDispatch};

std::vector<EFI_TPL> gRanAt;
// Context serves only as a flag. A non-null one queues a second call with a null context, which
// queues nothing, so one request leaves exactly two entries in gRanAt.
VOID RecordTpl(VOID *Context) {
  gRanAt.push_back(host::CurrentTpl());
  if (Context != nullptr) QueueDeferredCall(RecordTpl, nullptr);  // queued while dispatching: runs too
}

TEST_F(NicHelpersTest, DeferredCallsRunAtCallbackLevelWhenDispatched) {
  VOID *Existing = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gDeferredCallProtocolGuid, nullptr, &Existing))) {
    // Without the protocol nothing can be queued, and nothing is run.
    EXPECT_EQ(QueueDeferredCall(RecordTpl, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(RunDeferredCalls(), EFI_NOT_FOUND);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(
        gBS->InstallProtocolInterface(&Handle, &gDeferredCallProtocolGuid, EFI_NATIVE_INTERFACE, &gFakeDeferredCalls),
        EFI_SUCCESS);
  }
  ASSERT_EQ(LocateDeferredCalls(), EFI_SUCCESS);
  // Both vectors are global and may hold entries from an earlier run of the test in the same
  // process.
  gRanAt.clear();
  gQueue.clear();
  // Queued from a notification level, the work waits for the dispatch.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(QueueDeferredCall(RecordTpl, &gRanAt), EFI_SUCCESS);
  gBS->RestoreTPL(Old);
  RunDeferredCalls();
  // Two entries: the queued call and the one it queued itself. Callback level, not TPL_NOTIFY,
  // shows that the work runs at its own level and not at the level of the code that queued it.
  EXPECT_EQ(gRanAt, (std::vector<EFI_TPL>{TPL_CALLBACK, TPL_CALLBACK}));
}

TEST_F(NicHelpersTest, TplLockRaisesOnceAndRestores) {
  TPL_LOCK_RECORD Lock;
  InitTplLock(&Lock, TPL_NOTIFY);
  EXPECT_EQ(Lock.State, static_cast<UINTN>(TPL_LOCK_RELEASED));
  ASSERT_EQ(TryTakeTplLock(&Lock), EFI_SUCCESS);
  EXPECT_EQ(host::CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(Lock.SavedTpl, static_cast<EFI_TPL>(TPL_APPLICATION));
  // A second take is refused and must leave SavedTpl alone. If it stored the present level, the
  // release below would return to TPL_NOTIFY instead of TPL_APPLICATION.
  EXPECT_EQ(TryTakeTplLock(&Lock), EFI_ACCESS_DENIED);
  EXPECT_EQ(host::CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  ReleaseTplLock(&Lock);
  EXPECT_EQ(Lock.State, static_cast<UINTN>(TPL_LOCK_RELEASED));
  EXPECT_EQ(host::CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

}  // namespace
