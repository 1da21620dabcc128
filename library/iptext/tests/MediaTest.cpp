// Media detection against the host firmware's simple network and adapter-information stand-ins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/network/Network.h"
#include "library/iptext/IpText.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"

namespace {

using host::network::SimpleNetworkConfig;
using Calls = std::vector<std::string>;

// The host image is booted before each test body and shut down after it, so the bodies can install
// interfaces and call boot services directly.
class MediaDetection : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::BootHostImage(); }
  void TearDown() override { testing_support::ShutdownHostImage(); }
};

// Compares the exact sequence of driver calls as well as the answer. When GetStatus samples a live
// link, one call is enough; when it does not, MediaPresent stays FALSE and the full cycle must
// follow, ending with ReceiveFilters.
TEST_F(MediaDetection, ProbeCyclesEachStateAndRestoresIt) {
  struct Case {
    const char *What;
    EFI_SIMPLE_NETWORK_STATE State;
    bool LinkUp;
    bool GetStatusSamples;
    EFI_STATUS Status;
    BOOLEAN Present;
    Calls Expected;
  } Cases[] = {
      {"initialized, GetStatus already knows",
       EfiSimpleNetworkInitialized,
       true,
       true,
       EFI_SUCCESS,
       TRUE,
       {"GetStatus"}},
      {"initialized, resampled",
       EfiSimpleNetworkInitialized,
       true,
       false,
       EFI_SUCCESS,
       TRUE,
       {"GetStatus", "Shutdown", "Stop", "Start", "Initialize", "ReceiveFilters"}},
      {"initialized, cable out",
       EfiSimpleNetworkInitialized,
       false,
       false,
       EFI_SUCCESS,
       FALSE,
       {"GetStatus", "Shutdown", "Stop", "Start", "Initialize", "ReceiveFilters"}},
      // GetStatus fails on a stopped interface in this stand-in, as on real ones: that error is returned.
      {"stopped", EfiSimpleNetworkStopped, true, false, EFI_NOT_STARTED, FALSE, {"GetStatus"}},
  };
  for (const Case &C : Cases) {
    SimpleNetworkConfig Config;
    Config.State = C.State;
    Config.LinkUp = C.LinkUp;
    Config.GetStatusSamplesMedia = C.GetStatusSamples;
    // Each case installs an interface of its own and probes it by handle, so the recorded calls
    // belong to that case alone.
    host::network::SimpleNetworkNic *Nic = host::network::InstallSimpleNetwork(Config);
    ASSERT_NE(Nic, nullptr);
    // 2 is neither TRUE nor FALSE, so a probe that reports success without writing its output
    // fails the comparison below.
    BOOLEAN Present = 2;
    EXPECT_EQ(ProbeMediaBySimpleNetwork(Nic->Handle, &Present), C.Status) << C.What;
    // The output is compared on success only: in the stopped case the probe returns the GetStatus
    // error before it writes anything.
    if (C.Status == EFI_SUCCESS) EXPECT_EQ(Present, C.Present) << C.What;
    EXPECT_EQ(Nic->Calls, C.Expected) << C.What;
    // The state must be back to where the case began, whether the interface was cycled or left
    // alone.
    EXPECT_EQ(Nic->Mode.State, static_cast<UINT32>(C.State)) << C.What;
  }
}

// An interface whose GetStatus works in every state, so the stopped and started cycles are reached.
EFI_STATUS GetStatusAnyState(EFI_SIMPLE_NETWORK_PROTOCOL *, UINT32 *, VOID **) { return EFI_SUCCESS; }

// Covers the two switch branches that need GetStatus to succeed first. The stopped interface gets
// Start and Stop around the sampling; the started one gets just Initialize and Shutdown. The
// EFI_TIMEOUT case shows that the driver's own Initialize error is replaced by EFI_DEVICE_ERROR.
TEST_F(MediaDetection, ProbeFromStoppedAndStartedStates) {
  struct Case {
    EFI_SIMPLE_NETWORK_STATE State;
    EFI_STATUS InitializeStatus;
    EFI_STATUS Status;
    Calls Expected;
  } Cases[] = {
      {EfiSimpleNetworkStopped, EFI_SUCCESS, EFI_SUCCESS, {"Start", "Initialize", "Shutdown", "Stop"}},
      {EfiSimpleNetworkStarted, EFI_SUCCESS, EFI_SUCCESS, {"Initialize", "Shutdown"}},
      // A failing Initialize is a device error; a stopped interface is stopped again.
      {EfiSimpleNetworkStopped, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {"Start", "Initialize", "Stop"}},
      {EfiSimpleNetworkStarted, EFI_TIMEOUT, EFI_DEVICE_ERROR, {"Initialize"}},
  };
  for (const Case &C : Cases) {
    SimpleNetworkConfig Config;
    Config.State = C.State;
    Config.InitializeStatus = C.InitializeStatus;
    host::network::SimpleNetworkNic *Nic = host::network::InstallSimpleNetwork(Config);
    ASSERT_NE(Nic, nullptr);
    // The replacement neither samples the link nor records itself, which is why "GetStatus" is
    // absent from the expected calls and why MediaPresent has to come from the cycle.
    Nic->Protocol.GetStatus = GetStatusAnyState;
    BOOLEAN Present = FALSE;
    EXPECT_EQ(ProbeMediaBySimpleNetwork(Nic->Handle, &Present), C.Status);
    if (C.Status == EFI_SUCCESS) EXPECT_TRUE(Present);
    EXPECT_EQ(Nic->Calls, C.Expected);
    EXPECT_EQ(Nic->Mode.State, static_cast<UINT32>(C.State));
  }
}

// Starts with two filter bits and one multicast address, so the probe takes the path that passes
// the saved list rather than the reset. Both the bits and the list must survive the Shutdown and
// Initialize in between.
TEST_F(MediaDetection, ProbeRestoresReceiveFilters) {
  SimpleNetworkConfig Config;
  Config.State = EfiSimpleNetworkInitialized;
  Config.ReceiveFilterSetting = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  EFI_MAC_ADDRESS Group = {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x16}};
  Config.MCastFilter = {Group};
  host::network::SimpleNetworkNic *Nic = host::network::InstallSimpleNetwork(Config);
  ASSERT_NE(Nic, nullptr);
  BOOLEAN Present = FALSE;
  ASSERT_EQ(ProbeMediaBySimpleNetwork(Nic->Handle, &Present), EFI_SUCCESS);
  EXPECT_EQ(Nic->Mode.ReceiveFilterSetting, Config.ReceiveFilterSetting);
  ASSERT_EQ(Nic->Mode.MCastFilterCount, 1u);
  // The last byte, 0x16, is the one nonzero tail byte of the address installed above, so it shows
  // that the entry was put back and not just the count.
  EXPECT_EQ(Nic->Mode.MCastFilter[0].Addr[5], 0x16);
}

TEST_F(MediaDetection, ProbeRefusals) {
  BOOLEAN Present;
  SimpleNetworkConfig Unsupported;
  Unsupported.MediaPresentSupported = false;
  host::network::SimpleNetworkNic *Nic = host::network::InstallSimpleNetwork(Unsupported);
  EXPECT_EQ(ProbeMediaBySimpleNetwork(Nic->Handle, &Present), EFI_UNSUPPORTED);
  // The support flag is checked before GetStatus, so a refused interface sees no calls at all.
  EXPECT_TRUE(Nic->Calls.empty());
  // This handle leads to no simple network interface, neither directly nor by device path; it
  // gives the same status as a null handle.
  EXPECT_EQ(ProbeMediaBySimpleNetwork(host::FirmwareHandle(), &Present), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ProbeMediaBySimpleNetwork(nullptr, &Present), EFI_INVALID_PARAMETER);
}

TEST_F(MediaDetection, SimpleNetworkFoundAlongTheDevicePath) {
  host::network::SimpleNetworkNic *Nic = host::network::InstallSimpleNetwork();
  ASSERT_NE(Nic, nullptr);
  // A child (say an IP instance) whose path is the NIC's MAC node and one more node.
  std::vector<UINT8> ChildPath(Nic->DevicePath.begin(), Nic->DevicePath.end() - 4);
  // A VLAN node: type, subtype, length 6 as a little-endian pair, then VLAN id 5 in the same byte
  // order.
  const UINT8 Vlan[6] = {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, 5, 0};
  ChildPath.insert(ChildPath.end(), Vlan, Vlan + 6);
  // The node that ends the whole path, 4 bytes long. The adapter's own end node was cut off above,
  // since a path that ended there would hide the VLAN node.
  const UINT8 End[4] = {0x7F, 0xFF, 4, 0};
  ChildPath.insert(ChildPath.end(), End, End + 4);
  EFI_HANDLE Child = nullptr;
  // Child is null on entry, so a new handle is created. It carries a device path and no simple
  // network protocol, which forces the search along the path.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Child, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, ChildPath.data()),
            EFI_SUCCESS);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  // The result is the adapter's handle, not the child's, and the interface comes from that same
  // handle.
  EXPECT_EQ(FindSimpleNetworkOfHandle(Child, &Snp), Nic->Handle);
  EXPECT_EQ(Snp, &Nic->Protocol);
  EXPECT_EQ(FindSimpleNetworkOfHandle(Nic->Handle, &Snp), Nic->Handle);
  EXPECT_EQ(FindSimpleNetworkOfHandle(host::FirmwareHandle(), &Snp), nullptr);
}

// Where the adapter answers, its answer is set against the link: no media with the link up, media
// with it down. A result taken from the probe by mistake would therefore differ. With
// EFI_UNSUPPORTED and the link down, the probe decides and gives EFI_NO_MEDIA.
TEST_F(MediaDetection, QueryPrefersAdapterInformation) {
  struct Case {
    const char *What;
    bool WithAip;
    EFI_STATUS AipStatus;
    EFI_STATUS AipMedia;
    bool LinkUp;
    bool Supported;
    EFI_STATUS Status;
    EFI_STATUS MediaState;
  } Cases[] = {
      {"adapter says no media", true, EFI_SUCCESS, EFI_NO_MEDIA, true, true, EFI_SUCCESS, EFI_NO_MEDIA},
      {"adapter says media", true, EFI_SUCCESS, EFI_SUCCESS, false, true, EFI_SUCCESS, EFI_SUCCESS},
      {"adapter still detecting", true, EFI_SUCCESS, EFI_NOT_READY, false, true, EFI_SUCCESS, EFI_NOT_READY},
      {"adapter unsupported: probe", true, EFI_UNSUPPORTED, EFI_SUCCESS, false, true, EFI_SUCCESS, EFI_NO_MEDIA},
      {"adapter fails", true, EFI_DEVICE_ERROR, EFI_SUCCESS, true, true, EFI_DEVICE_ERROR, EFI_SUCCESS},
      {"no adapter info: probe, cable in", false, EFI_SUCCESS, EFI_SUCCESS, true, true, EFI_SUCCESS, EFI_SUCCESS},
      {"no adapter info: probe, cable out", false, EFI_SUCCESS, EFI_SUCCESS, false, true, EFI_SUCCESS, EFI_NO_MEDIA},
      {"no adapter info, no detection", false, EFI_SUCCESS, EFI_SUCCESS, true, false, EFI_UNSUPPORTED, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SimpleNetworkConfig Config;
    Config.State = EfiSimpleNetworkInitialized;
    Config.LinkUp = C.LinkUp;
    Config.MediaPresentSupported = C.Supported;
    host::network::SimpleNetworkNic *Nic = host::network::InstallSimpleNetwork(Config);
    ASSERT_NE(Nic, nullptr);
    if (C.WithAip) {
      // The media state comes first in this initializer and the call's status second, the reverse
      // of their order in Case.
      ASSERT_NE(host::network::InstallAdapterInformation(Nic->Handle, {C.AipMedia, C.AipStatus}), nullptr);
    }
    // No case expects EFI_ABORTED, so a query that left the output unwritten would be noticed. The
    // failing cases expect EFI_SUCCESS here, the value preset by the query.
    EFI_STATUS MediaState = EFI_ABORTED;
    EXPECT_EQ(QueryLinkMediaState(Nic->Handle, &MediaState), C.Status) << C.What;
    EXPECT_EQ(MediaState, C.MediaState) << C.What;
  }
  EFI_STATUS MediaState;
  // With no simple network interface to be found, the query is refused before adapter information
  // is looked for.
  EXPECT_EQ(QueryLinkMediaState(host::FirmwareHandle(), &MediaState), EFI_INVALID_PARAMETER);
}

}  // namespace
