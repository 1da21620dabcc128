// The handle and protocol database: install/uninstall, open-protocol rules, look-ups and notifications.
#include <cstring>
#include <vector>

#include "CoreFixture.h"
#include "FakeDriver.h"

namespace {

// Drives the boot services through Bs and checks statuses, interface pointers and open records
// against one another. Most interfaces are plain integers, since the tests look only at their
// addresses; device paths are the exception, because their bytes are compared. NewHandle builds
// the starting objects, Opens reads back the open records, and the FakeDriver log shows when a
// driver was started or stopped. Steps within a test build on earlier ones, so moving a line can
// change what later lines should return.
constexpr UINT32 kByHandle = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL;
constexpr UINT32 kGet = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr UINT32 kTest = EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
constexpr UINT32 kByChild = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;

// A device path of PCI nodes (device numbers as given) and the end node.
std::vector<UINT8> PciPath(std::initializer_list<UINT8> Devices) {
  std::vector<UINT8> Path;
  // A node is six bytes: type, subtype, the length as low and high byte, function 0, then the
  // device number. PciPath({1, 2}) is therefore two nodes of 6 bytes plus the 4-byte end node, 16
  // bytes in all.
  for (UINT8 Device : Devices) Path.insert(Path.end(), {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, Device});
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}
// The result points into the vector's storage, so the vector has to outlive its use as an
// interface and must not grow meanwhile.
EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<UINT8> &Bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

class HandleTest : public CoreTest {
 protected:
  // A null handle on input asks for a new one, so two calls with the same GUID give two separate
  // handles. A failed install is reported but does not end the test, and null is returned.
  EFI_HANDLE NewHandle(const EFI_GUID &Guid, VOID *Interface) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens(EFI_HANDLE Handle, const EFI_GUID &Guid) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    EXPECT_EQ(Bs->OpenProtocolInformation(Handle, &Guid, &Entries, &Count), EFI_SUCCESS);
    // The entries are copied out first because the array is a pool allocation that the caller has
    // to free.
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Result(Entries, Entries + Count);
    Bs->FreePool(Entries);
    return Result;
  }
  // The integers are never read; their distinct addresses let a test tell which interface came
  // back.
  EFI_GUID A = TestGuid(1), B = TestGuid(2), C = TestGuid(3);
  int InterfaceA = 0, InterfaceB = 0, InterfaceC = 0;
};

TEST_F(HandleTest, InstallFindUninstallAndTheHandleGoesWithItsLastProtocol) {
  EFI_HANDLE Handle = NewHandle(A, &InterfaceA);
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &B, EFI_NATIVE_INTERFACE, &InterfaceB), EFI_SUCCESS);
  // A handle holds one interface per protocol, so a second A is refused even though its interface
  // differs from the first.
  EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &A, EFI_NATIVE_INTERFACE, &InterfaceC), EFI_INVALID_PARAMETER);
  VOID *Found = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Handle, &B, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &InterfaceB);
  EXPECT_EQ(Bs->HandleProtocol(Handle, &C, &Found), EFI_UNSUPPORTED);
  // The interface has to match as well as the GUID: A is on the handle, but with InterfaceA, so
  // nothing is removed.
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &A, &InterfaceB), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &A, &InterfaceA), EFI_SUCCESS);
  ASSERT_EQ(Bs->HandleProtocol(Handle, &B, &Found), EFI_SUCCESS);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &B, &InterfaceB), EFI_SUCCESS);
  // The status tells the two cases apart: a live handle lacking the protocol gave EFI_UNSUPPORTED
  // for C above, while a handle that no longer exists gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(Bs->HandleProtocol(Handle, &B, &Found), EFI_INVALID_PARAMETER) << "handle should be gone";
}

TEST_F(HandleTest, InvalidHandlesAreRefused) {
  int NotAHandle = 0;
  // Points at real memory that was never given out as a handle, so the refusals below depend on
  // the core recognising its own handles, not on a null check.
  EFI_HANDLE Bogus = &NotAHandle;
  VOID *Found;
  EFI_GUID **Guids;
  UINTN Count;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries;
  EXPECT_EQ(Bs->HandleProtocol(Bogus, &A, &Found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->HandleProtocol(nullptr, &A, &Found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->OpenProtocol(Bogus, &A, &Found, nullptr, nullptr, kGet), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->ProtocolsPerHandle(Bogus, &Guids, &Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->OpenProtocolInformation(Bogus, &A, &Entries, &Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Bogus, &A, nullptr), EFI_INVALID_PARAMETER);
  // A non-null value means "add to this handle", so the bogus one is refused and not replaced by a
  // new handle.
  EXPECT_EQ(Bs->InstallProtocolInterface(&Bogus, &A, EFI_NATIVE_INTERFACE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->InstallProtocolInterface(nullptr, &A, EFI_NATIVE_INTERFACE, nullptr), EFI_INVALID_PARAMETER);
  // The agent is a genuine handle here, which leaves the first argument as the reason for the
  // refusal.
  EXPECT_EQ(Bs->CloseProtocol(Bogus, &A, host::FirmwareHandle(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->DisconnectController(Bogus, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->ConnectController(Bogus, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
}

TEST_F(HandleTest, OpenProtocolFollowsTheAttributeRules) {
  EFI_HANDLE Handle = NewHandle(A, &InterfaceA);
  EFI_HANDLE AgentOne = NewHandle(B, &InterfaceB);
  EFI_HANDLE AgentTwo = NewHandle(B, &InterfaceB);
  EFI_HANDLE Controller = NewHandle(C, &InterfaceC);
  // The rows run in order against one handle and leave their records behind. "Other driver" is
  // denied only because the "driver" row already holds A for AgentOne, and the record checks after
  // the loop count what the successful rows left.
  struct Step {
    const char *What;
    const EFI_GUID *Guid;
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
    EFI_STATUS Expected;
    bool InterfaceOut;  // whether *Interface comes back as the interface
  } Steps[] = {
      {"get", &A, AgentOne, nullptr, kGet, EFI_SUCCESS, true},
      {"get again counts", &A, AgentOne, nullptr, kGet, EFI_SUCCESS, true},
      {"by handle", &A, AgentOne, nullptr, kByHandle, EFI_SUCCESS, true},
      {"test", &A, AgentOne, nullptr, kTest, EFI_SUCCESS, false},
      {"driver", &A, AgentOne, Controller, kByDriver, EFI_SUCCESS, true},
      {"same driver again", &A, AgentOne, Controller, kByDriver, EFI_ALREADY_STARTED, true},
      {"other driver", &A, AgentTwo, Controller, kByDriver, EFI_ACCESS_DENIED, false},
      {"child", &A, AgentTwo, Controller, kByChild, EFI_SUCCESS, true},
      {"child of itself", &A, AgentTwo, Handle, kByChild, EFI_INVALID_PARAMETER, false},
      {"driver without controller", &A, AgentTwo, nullptr, kByDriver, EFI_INVALID_PARAMETER, false},
      {"exclusive without agent", &A, nullptr, nullptr, kExclusive, EFI_INVALID_PARAMETER, false},
      {"no attribute", &A, AgentOne, nullptr, 0, EFI_INVALID_PARAMETER, false},
      {"two attributes", &A, AgentOne, nullptr, kGet | kByHandle, EFI_INVALID_PARAMETER, false},
      {"missing protocol", &C, AgentOne, nullptr, kGet, EFI_UNSUPPORTED, false},
  };
  for (const Step &S : Steps) {
    // A marker that is no real interface, so a match with InterfaceA shows that this very call
    // wrote the pointer and that it is not left over from the row before.
    VOID *Interface = reinterpret_cast<VOID *>(0x1);
    EXPECT_EQ(Bs->OpenProtocol(Handle, S.Guid, &Interface, S.Agent, S.Controller, S.Attributes), S.Expected) << S.What;
    // EFI_ALREADY_STARTED belongs here too: the repeated driver open fails but still delivers the
    // interface.
    if (S.InterfaceOut) EXPECT_EQ(Interface, &InterfaceA) << S.What;
  }
  // A test open returns no interface, so it may pass null for the output; a get open may not.
  EXPECT_EQ(Bs->OpenProtocol(Handle, &A, nullptr, AgentOne, nullptr, kTest), EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(Handle, &A, nullptr, AgentOne, nullptr, kGet), EFI_INVALID_PARAMETER);
  // Starts out non-null, so the null seen afterwards proves that the failing call cleared it.
  VOID *Cleared = &InterfaceB;
  EXPECT_EQ(Bs->OpenProtocol(Handle, &C, &Cleared, AgentOne, nullptr, kGet), EFI_UNSUPPORTED);
  EXPECT_EQ(Cleared, nullptr);

  // Records: GET (twice), BY_HANDLE, BY_DRIVER and the child; TEST leaves none.
  auto Entries = Opens(Handle, A);
  ASSERT_EQ(Entries.size(), 4u);
  EXPECT_EQ(Entries[0].Attributes, kGet);
  // The two identical get opens share one record with a count of 2, and the repeated driver open
  // added nothing, which is why six successful opens that leave a trace are not needed to explain
  // four records.
  EXPECT_EQ(Entries[0].OpenCount, 2u);
  EXPECT_EQ(Entries[1].Attributes, kByHandle);
  EXPECT_EQ(Entries[2].Attributes, kByDriver);
  EXPECT_EQ(Entries[2].ControllerHandle, Controller);
  EXPECT_EQ(Entries[3].Attributes, kByChild);

  // Closing matches on agent and controller together. AgentTwo with Controller fits only the child
  // record, so the list goes from 4 to 3 and a second close finds nothing.
  EXPECT_EQ(Bs->CloseProtocol(Handle, &A, AgentTwo, Controller), EFI_SUCCESS);
  EXPECT_EQ(Bs->CloseProtocol(Handle, &A, AgentTwo, Controller), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->CloseProtocol(Handle, &C, AgentTwo, Controller), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->CloseProtocol(Handle, &A, nullptr, Controller), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Opens(Handle, A).size(), 3u);
}

TEST_F(HandleTest, ExclusiveOpensShutOthersOut) {
  EFI_HANDLE Handle = NewHandle(A, &InterfaceA);
  EFI_HANDLE App = NewHandle(B, &InterfaceB);
  EFI_HANDLE Driver = NewHandle(B, &InterfaceB);
  VOID *Interface;
  ASSERT_EQ(Bs->OpenProtocol(Handle, &A, &Interface, App, nullptr, kExclusive), EFI_SUCCESS);
  // App is not a driver the core could disconnect, so opens by driver, by driver with exclusive,
  // and exclusive alone are all denied.
  EXPECT_EQ(Bs->OpenProtocol(Handle, &A, &Interface, Driver, Handle, kByDriver), EFI_ACCESS_DENIED);
  EXPECT_EQ(Bs->OpenProtocol(Handle, &A, &Interface, Driver, Handle, kByDriver | kExclusive), EFI_ACCESS_DENIED);
  EXPECT_EQ(Bs->OpenProtocol(Handle, &A, &Interface, Driver, nullptr, kExclusive), EFI_ACCESS_DENIED);
  // A plain get is allowed beside an exclusive holder, and its record does not block the driver's
  // exclusive open further down.
  EXPECT_EQ(Bs->OpenProtocol(Handle, &A, &Interface, Driver, nullptr, kGet), EFI_SUCCESS);
  // An exclusive holder that is not a driver cannot be asked to let go: uninstall is refused.
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &A, &InterfaceA), EFI_ACCESS_DENIED);
  // The controller is null because App opened with a null controller; the close has to name the
  // same pair.
  ASSERT_EQ(Bs->CloseProtocol(Handle, &A, App, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(Handle, &A, &Interface, Driver, Handle, kByDriver | kExclusive), EFI_SUCCESS);
  // The same agent and controller asking again is told it already has the interface, not that
  // access is denied.
  EXPECT_EQ(Bs->OpenProtocol(Handle, &A, &Interface, Driver, Handle, kByDriver | kExclusive), EFI_ALREADY_STARTED);
}

TEST_F(HandleTest, ExclusiveRequestDisconnectsTheDriverThatHoldsIt) {
  std::vector<std::string> Log;
  FakeDriver Driver("d", A, 1, &Log);
  ASSERT_EQ(Driver.Install(), EFI_SUCCESS);
  EFI_HANDLE Controller = NewHandle(A, &InterfaceA);
  // Connecting runs the driver's Supported and then Start, which leaves A open by driver on the
  // controller.
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Log.back(), "d.Start");
  EFI_HANDLE App = NewHandle(B, &InterfaceB);
  VOID *Interface;
  // Unlike a plain driver open, an exclusive request makes the core disconnect the present driver
  // first, so it succeeds and the log ends in a stop.
  EXPECT_EQ(Bs->OpenProtocol(Controller, &A, &Interface, App, nullptr, kExclusive), EFI_SUCCESS);
  EXPECT_EQ(Log.back(), "d.Stop");
  // App has to let go before the reconnect below, since its exclusive open would make the driver's
  // trial open in Supported fail.
  ASSERT_EQ(Bs->CloseProtocol(Controller, &A, App, nullptr), EFI_SUCCESS);

  // A driver that will not stop keeps the interface.
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Driver.RefuseStop = true;
  EXPECT_EQ(Bs->OpenProtocol(Controller, &A, &Interface, App, Controller, kByDriver | kExclusive), EFI_ACCESS_DENIED);
  EXPECT_EQ(Log.back(), "d.Refused");
  // With the refusal lifted, the disconnect can release the controller while Driver and Log still
  // exist.
  Driver.RefuseStop = false;
  EXPECT_EQ(Bs->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(HandleTest, UninstallStopsDriversAndIsRefusedWhenTheyWillNot) {
  std::vector<std::string> Log;
  FakeDriver Driver("d", A, 1, &Log);
  ASSERT_EQ(Driver.Install(), EFI_SUCCESS);
  EFI_HANDLE Controller = NewHandle(A, &InterfaceA);
  // The second protocol keeps the handle alive once A is gone, so the last look-up reports
  // EFI_UNSUPPORTED and not an invalid handle.
  ASSERT_EQ(Bs->InstallProtocolInterface(&Controller, &B, EFI_NATIVE_INTERFACE, &InterfaceB), EFI_SUCCESS);
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Driver.RefuseStop = true;
  Log.clear();
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &A, &InterfaceA), EFI_ACCESS_DENIED);
  VOID *Interface;
  EXPECT_EQ(Bs->HandleProtocol(Controller, &A, &Interface), EFI_SUCCESS);
  Driver.RefuseStop = false;
  // Drops the entry from the refused attempt, so the comparison below sees just the one stop of
  // the successful uninstall.
  Log.clear();
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &A, &InterfaceA), EFI_SUCCESS);
  EXPECT_EQ(Log, std::vector<std::string>{"d.Stop"});
  EXPECT_EQ(Bs->HandleProtocol(Controller, &A, &Interface), EFI_UNSUPPORTED);
}

TEST_F(HandleTest, UninstallRefusedWhileAChildHoldsTheInterfaceAndTheDriverComesBack) {
  std::vector<std::string> Log;
  EFI_HANDLE Controller = NewHandle(A, &InterfaceA);
  EFI_HANDLE Agent = NewHandle(B, &InterfaceB);
  EFI_HANDLE Child = NewHandle(C, &InterfaceC);
  VOID *Interface;
  // This record belongs to Agent, not to the driver, so stopping the driver cannot remove it, and
  // it alone makes the uninstall fail.
  ASSERT_EQ(Bs->OpenProtocol(Controller, &A, &Interface, Agent, Child, kByChild), EFI_SUCCESS);
  FakeDriver Driver("d", A, 1, &Log);
  ASSERT_EQ(Driver.Install(), EFI_SUCCESS);
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Forgets the first connect, so that what follows comes from the uninstall attempt alone.
  Log.clear();
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &A, &InterfaceA), EFI_ACCESS_DENIED);
  // The driver was stopped in the attempt and then connected again.
  EXPECT_EQ(Log, (std::vector<std::string>{"d.Stop", "d.Supported", "d.Start"}));
}

TEST_F(HandleTest, OpenRecordsNamingAVanishedHandleGoWithIt) {
  EFI_HANDLE Controller = NewHandle(A, &InterfaceA);
  EFI_HANDLE Agent = NewHandle(B, &InterfaceB);
  EFI_HANDLE Child = NewHandle(C, &InterfaceC);
  VOID *Interface;
  ASSERT_EQ(Bs->OpenProtocol(Controller, &A, &Interface, Agent, Child, kByChild), EFI_SUCCESS);
  // Child now appears in both roles: as the controller of the first record and as the agent of
  // this one.
  ASSERT_EQ(Bs->OpenProtocol(Controller, &A, &Interface, Child, nullptr, kGet), EFI_SUCCESS);
  ASSERT_EQ(Opens(Controller, A).size(), 2u);
  // C is the only protocol on Child, so removing it ends the handle, and both records on
  // Controller go, from 2 to 0.
  ASSERT_EQ(Bs->UninstallProtocolInterface(Child, &C, &InterfaceC), EFI_SUCCESS);
  EXPECT_TRUE(Opens(Controller, A).empty());
}

TEST_F(HandleTest, ProtocolsPerHandleListsInInstallOrder) {
  // B goes on before A, so a list in the order of the test's own GUID numbers would not pass.
  EFI_HANDLE Handle = NewHandle(B, &InterfaceB);
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &A, EFI_NATIVE_INTERFACE, &InterfaceA), EFI_SUCCESS);
  EFI_GUID **Guids = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->ProtocolsPerHandle(Handle, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(std::memcmp(Guids[0], &B, sizeof B), 0);
  EXPECT_EQ(std::memcmp(Guids[1], &A, sizeof A), 0);
  // The array is the caller's to free; the GUIDs it points to are not freed here.
  Bs->FreePool(Guids);
}

TEST_F(HandleTest, LocateHandleSearchesAndSizesItsBuffer) {
  EFI_HANDLE First = NewHandle(A, &InterfaceA);
  EFI_HANDLE Other = NewHandle(B, &InterfaceB);
  EFI_HANDLE Second = NewHandle(A, &InterfaceC);
  // A size of zero asks how much room is needed. Two handles carry A, so Size becomes twice the
  // size of a handle, and the next call passes that exact size back.
  UINTN Size = 0;
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &A, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE Found[4] = {};
  ASSERT_EQ(Bs->LocateHandle(ByProtocol, &A, nullptr, &Size, Found), EFI_SUCCESS);
  EXPECT_EQ(Found[0], First);
  EXPECT_EQ(Found[1], Second);
  // Size is both input and output, so it is set again to the full four entries; the failures below
  // then cannot come from a short buffer.
  Size = sizeof Found;
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &C, nullptr, &Size, Found), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, nullptr, nullptr, &Size, Found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &A, nullptr, nullptr, Found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, nullptr, &Size, Found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->LocateHandle(static_cast<EFI_LOCATE_SEARCH_TYPE>(7), &A, nullptr, &Size, Found), EFI_INVALID_PARAMETER);

  UINTN Count = 0;
  EFI_HANDLE *All = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &All), EFI_SUCCESS);
  std::vector<EFI_HANDLE> AllList(All, All + Count);
  Bs->FreePool(All);
  // Checks membership and not the count, because handles from outside this test, such as the
  // firmware's, are listed too.
  EXPECT_NE(std::find(AllList.begin(), AllList.end(), Other), AllList.end());
  EXPECT_NE(std::find(AllList.begin(), AllList.end(), host::FirmwareHandle()), AllList.end());
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &C, nullptr, &Count, &All), EFI_NOT_FOUND);
  // Both variables still hold values from the successful call, so zero and null show that the
  // failing call reset them.
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(All, nullptr);
}

int gNotifications = 0;
void CountNotification(EFI_EVENT, VOID *) { ++gNotifications; }

TEST_F(HandleTest, ProtocolNotifyReportsEachNewInterfaceOnce) {
  // The counter is global because the callback is a plain function, so it has to be cleared before
  // use.
  gNotifications = 0;
  EFI_EVENT Event;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotification, nullptr, &Event), EFI_SUCCESS);
  VOID *Registration = nullptr;
  ASSERT_EQ(Bs->RegisterProtocolNotify(&A, Event, &Registration), EFI_SUCCESS);
  VOID *Interface;
  // The registration starts with nothing to report, so even a look-up for A by this key fails
  // until an install follows.
  EXPECT_EQ(Bs->LocateProtocol(&A, Registration, &Interface), EFI_NOT_FOUND);
  EFI_HANDLE First = NewHandle(A, &InterfaceA);
  EFI_HANDLE Second = NewHandle(A, &InterfaceB);
  NewHandle(B, &InterfaceC);  // another protocol: no notification
  EXPECT_EQ(gNotifications, 2);
  EFI_HANDLE Found = nullptr;
  UINTN Size = sizeof Found;
  // A search by registration returns one new handle and moves on. The LocateProtocol call below
  // uses the same key, so it gives the second interface, and a third search finds nothing left.
  ASSERT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, First);
  ASSERT_EQ(Bs->LocateProtocol(&A, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &InterfaceB);
  Size = sizeof Found;
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_NOT_FOUND);
  // Reinstalling makes the interface new again.
  ASSERT_EQ(Bs->ReinstallProtocolInterface(Second, &A, &InterfaceB, &InterfaceC), EFI_SUCCESS);
  // Two installs and one reinstall of A make three; the install of B did not count.
  EXPECT_EQ(gNotifications, 3);
  ASSERT_EQ(Bs->LocateProtocol(&A, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &InterfaceC);
  // InterfaceC has already taken the place of InterfaceB on this handle, so the old interface no
  // longer matches.
  EXPECT_EQ(Bs->ReinstallProtocolInterface(Second, &A, &InterfaceB, &InterfaceC), EFI_NOT_FOUND);
  // Closing the event ends the registration.
  ASSERT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
  NewHandle(A, &InterfaceA);
  EXPECT_EQ(gNotifications, 3);
}

TEST_F(HandleTest, LocateDevicePathPicksTheLongestMatchAndAdvancesThePath) {
  // Target has the nodes 1, 2 and 5. Root and Bridge are prefixes of it with one and two nodes,
  // while Other differs in its first node and can never match.
  auto Root = PciPath({1});
  auto Bridge = PciPath({1, 2});
  auto Other = PciPath({3});
  auto Target = PciPath({1, 2, 5});
  EFI_HANDLE RootHandle = NewHandle(gEfiDevicePathProtocolGuid, AsPath(Root));
  EFI_HANDLE BridgeHandle = NewHandle(gEfiDevicePathProtocolGuid, AsPath(Bridge));
  NewHandle(gEfiDevicePathProtocolGuid, AsPath(Other));
  ASSERT_EQ(Bs->InstallProtocolInterface(&RootHandle, &A, EFI_NATIVE_INTERFACE, &InterfaceA), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&BridgeHandle, &B, EFI_NATIVE_INTERFACE, &InterfaceB), EFI_SUCCESS);

  struct Case {
    const EFI_GUID *Guid;
    EFI_STATUS Expected;
    EFI_HANDLE Device;
    // Bytes the path pointer should move: one matched node is 6 and two are 12. For A the longer
    // Bridge match does not count, because only RootHandle carries A.
    size_t Consumed;
  } Cases[] = {
      {&gEfiDevicePathProtocolGuid, EFI_SUCCESS, BridgeHandle, 12},
      {&A, EFI_SUCCESS, RootHandle, 6},
      {&B, EFI_SUCCESS, BridgeHandle, 12},
      {&C, EFI_NOT_FOUND, nullptr, 0},
  };
  for (const Case &K : Cases) {
    // Set anew for each case, since a successful call moves the pointer forward.
    EFI_DEVICE_PATH_PROTOCOL *Path = AsPath(Target);
    EFI_HANDLE Device = nullptr;
    EXPECT_EQ(Bs->LocateDevicePath(K.Guid, &Path, &Device), K.Expected);
    if (K.Expected != EFI_SUCCESS) continue;
    EXPECT_EQ(Device, K.Device);
    // For the 12-byte cases the remaining path starts at the node for device 5, the part that no
    // handle covers.
    EXPECT_EQ(reinterpret_cast<UINT8 *>(Path) - Target.data(), static_cast<ptrdiff_t>(K.Consumed));
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_HANDLE Device;
  EXPECT_EQ(Bs->LocateDevicePath(&A, &Path, &Device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->LocateDevicePath(&A, nullptr, &Device), EFI_INVALID_PARAMETER);
}

TEST_F(HandleTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE Handle = nullptr;
  // The arguments are pairs of GUID and interface ended by a null. The third pair repeats A on the
  // same handle and fails, so the first two are taken back and Handle is null again.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &A, &InterfaceA, &B, &InterfaceB, &A, &InterfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Handle, nullptr);
  VOID *Interface;
  EXPECT_EQ(Bs->LocateProtocol(&B, nullptr, &Interface), EFI_NOT_FOUND);

  auto Path = PciPath({7});
  // Equal bytes at another address: the duplicate check has to compare the path's contents, not
  // its pointer.
  auto Same = PciPath({7});
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, AsPath(Path), &A, &InterfaceA,
                                                  nullptr),
            EFI_SUCCESS);
  EFI_HANDLE Duplicate = nullptr;
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Duplicate, &B, &InterfaceB, &gEfiDevicePathProtocolGuid,
                                                  AsPath(Same), nullptr),
            EFI_ALREADY_STARTED);
  // B came before the refused path in the list, yet no handle is left over to carry it.
  EXPECT_EQ(Duplicate, nullptr);

  // Uninstalling with one wrong interface puts the others back.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &A, &InterfaceA, &gEfiDevicePathProtocolGuid, &InterfaceB,
                                                    nullptr),
            EFI_INVALID_PARAMETER);
  // A was named before the pair that fails, so finding it with its old interface shows that it was
  // restored.
  ASSERT_EQ(Bs->HandleProtocol(Handle, &A, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &InterfaceA);
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &A, &InterfaceA, &gEfiDevicePathProtocolGuid, AsPath(Path),
                                                    nullptr),
            EFI_SUCCESS);
  // Both protocols are gone and the handle with them, hence an invalid handle and not a missing
  // protocol.
  EXPECT_EQ(Bs->HandleProtocol(Handle, &A, &Interface), EFI_INVALID_PARAMETER);
}

}  // namespace
