// ConnectController and DisconnectController over driver bindings.
#include <string>
#include <vector>

#include "CoreFixture.h"
#include "FakeDriver.h"

namespace {

// Checks which drivers ConnectController starts and in which order, and how DisconnectController
// and ReinstallProtocolInterface stop them. Tests install fake drivers that write their calls to
// the shared Log, create a controller carrying the Bus protocol, and compare the log with the
// expected sequence. Drivers are installed before the connect, and the log is cleared between
// steps so that a comparison sees one step alone.
class DriverTest : public CoreTest {
 protected:
  EFI_HANDLE Controller() {
    // A null handle makes the install create a new one, so each call yields a fresh controller.
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &Bus, EFI_NATIVE_INTERFACE, &BusInterface), EFI_SUCCESS);
    return Handle;
  }
  EFI_GUID Bus = TestGuid(20), Device = TestGuid(21), Other = TestGuid(22);
  int BusInterface = 0;
  std::vector<std::string> Log;
};

TEST_F(DriverTest, TheHighestVersionThatSupportsTheControllerStartsFirst) {
  // Unrelated has the highest version but is bound to Other. Its refusal and Old's leave no line
  // in the log, as the expected list shows.
  FakeDriver Old("old", Bus, 0x10, &Log), New("new", Bus, 0x20, &Log), Unrelated("unrelated", Other, 0x30, &Log);
  for (FakeDriver *D : {&Old, &New, &Unrelated}) ASSERT_EQ(D->Install(), EFI_SUCCESS);
  EFI_HANDLE Handle = Controller();
  ASSERT_EQ(Bs->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // "new" takes the bus BY_DRIVER, so "old" finds it taken (ACCESS_DENIED from its Supported).
  EXPECT_EQ(Log, (std::vector<std::string>{"new.Supported", "new.Start"}));
  Log.clear();
  EXPECT_EQ(Bs->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_NOT_FOUND) << "already managed";
  EXPECT_TRUE(Log.empty());
}

TEST_F(DriverTest, TheCallersDriverListComesBeforeVersionOrder) {
  FakeDriver Old("old", Bus, 0x10, &Log), New("new", Bus, 0x20, &Log);
  ASSERT_EQ(Old.Install(), EFI_SUCCESS);
  ASSERT_EQ(New.Install(), EFI_SUCCESS);
  EFI_HANDLE Handle = Controller();
  // The list ends with a null handle. Version 0x10 goes first here although 0x20 is installed, and
  // then holds the bus.
  EFI_HANDLE Preferred[] = {Old.Binding.DriverBindingHandle, nullptr};
  ASSERT_EQ(Bs->ConnectController(Handle, Preferred, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"old.Supported", "old.Start"}));
}

TEST_F(DriverTest, NoDriverMeansNotFound) {
  EFI_HANDLE Handle = Controller();
  EXPECT_EQ(Bs->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS) << "nothing to disconnect";
}

TEST_F(DriverTest, RecursiveConnectReachesChildrenAndDisconnectStopsThemFirst) {
  FakeDriver BusDriver("bus", Bus, 1, &Log), DeviceDriver("device", Device, 1, &Log);
  // Starting the bus driver creates a child with the Device protocol, which gives the device
  // driver something to bind to.
  BusDriver.MakeChild = true;
  BusDriver.Produces = Device;
  ASSERT_EQ(BusDriver.Install(), EFI_SUCCESS);
  ASSERT_EQ(DeviceDriver.Install(), EFI_SUCCESS);
  EFI_HANDLE Handle = Controller();
  // The final TRUE carries the connect on to the new child, hence the device lines after the bus
  // lines.
  ASSERT_EQ(Bs->ConnectController(Handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"bus.Supported", "bus.Start", "device.Supported", "device.Start"}));
  ASSERT_NE(BusDriver.Child, nullptr);

  Log.clear();
  // The handle value is kept because the last check uses it after the child is gone.
  EFI_HANDLE Child = BusDriver.Child;
  // The child's own driver must let go before the bus driver can remove the child.
  ASSERT_EQ(Bs->DisconnectController(Child, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Log, std::vector<std::string>{"device.Stop"});
  Log.clear();
  ASSERT_EQ(Bs->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"bus.StopChildren", "bus.Stop"}));
  VOID *Interface;
  EXPECT_EQ(Bs->HandleProtocol(Child, &Device, &Interface), EFI_INVALID_PARAMETER) << "child handle destroyed";
}

TEST_F(DriverTest, DisconnectingTheOnlyChildStopsTheControllerToo) {
  FakeDriver BusDriver("bus", Bus, 1, &Log);
  BusDriver.MakeChild = true;
  BusDriver.Produces = Device;
  ASSERT_EQ(BusDriver.Install(), EFI_SUCCESS);
  EFI_HANDLE Handle = Controller();
  ASSERT_EQ(Bs->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Log.clear();
  int NotAChild = 0;
  EFI_HANDLE Stranger = nullptr;
  // Stranger is a real handle but no child of the controller, so the disconnect fails before a
  // driver is stopped.
  ASSERT_EQ(Bs->InstallProtocolInterface(&Stranger, &Other, EFI_NATIVE_INTERFACE, &NotAChild), EFI_SUCCESS);
  EXPECT_EQ(Bs->DisconnectController(Handle, nullptr, Stranger), EFI_NOT_FOUND);
  EXPECT_TRUE(Log.empty());
  ASSERT_EQ(Bs->DisconnectController(Handle, BusDriver.Binding.DriverBindingHandle, BusDriver.Child), EFI_SUCCESS);
  // That was its only child, so the controller stops as well.
  EXPECT_EQ(Log, (std::vector<std::string>{"bus.StopChildren", "bus.Stop"}));
}

TEST_F(DriverTest, ReinstallRestartsTheDriversOfTheInterface) {
  FakeDriver Driver("d", Bus, 1, &Log);
  ASSERT_EQ(Driver.Install(), EFI_SUCCESS);
  EFI_HANDLE Handle = Controller();
  ASSERT_EQ(Bs->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Log.clear();
  int Replacement = 0;
  // The driver is stopped to release the old interface and then connected again to the new one.
  ASSERT_EQ(Bs->ReinstallProtocolInterface(Handle, &Bus, &BusInterface, &Replacement), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"d.Stop", "d.Supported", "d.Start"}));
  VOID *Interface;
  ASSERT_EQ(Bs->HandleProtocol(Handle, &Bus, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Replacement);
  Driver.RefuseStop = true;
  // The two interfaces swap roles here: Replacement is the installed one and must stay so when the
  // stop is refused.
  EXPECT_EQ(Bs->ReinstallProtocolInterface(Handle, &Bus, &Replacement, &BusInterface), EFI_ACCESS_DENIED);
  ASSERT_EQ(Bs->HandleProtocol(Handle, &Bus, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Replacement) << "a refused reinstall keeps the old interface";
  Driver.RefuseStop = false;
}

TEST_F(DriverTest, ADriverThatRefusesToStopMakesDisconnectFail) {
  FakeDriver Stubborn("s", Bus, 1, &Log);
  ASSERT_EQ(Stubborn.Install(), EFI_SUCCESS);
  EFI_HANDLE Handle = Controller();
  ASSERT_EQ(Bs->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Stubborn.RefuseStop = true;
  // The only managing driver refused, so none was stopped, and that is reported as EFI_NOT_FOUND.
  EXPECT_EQ(Bs->DisconnectController(Handle, nullptr, nullptr), EFI_NOT_FOUND);
  Stubborn.RefuseStop = false;
  EXPECT_EQ(Bs->DisconnectController(Handle, nullptr, nullptr), EFI_SUCCESS);
}

}  // namespace
