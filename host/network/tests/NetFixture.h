// A booted platform (virtual clock) with one NIC on an in-memory wire, and helpers to drive it.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/Firmware.h"
#include "host/network/Network.h"

namespace host::network::testing {

// Gives a test a freshly booted platform and an in-memory wire, then lets it build one NIC and
// protocol children on top. SetUp fills BS and Wire; the test may edit Config before MakeNic sets
// N, and CreateMnp and CreateArp need N because they find their service bindings on the NIC's
// handle. Events from Counter show how often something was signalled.
inline constexpr UINT8 kNicMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
inline constexpr UINT8 kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline constexpr UINT8 kOtherMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
inline constexpr UINT8 kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Counts the signals of an event (notify at TPL_NOTIFY, as network drivers create them).
struct SignalCounter {
  int Count = 0;
  EFI_EVENT Event = nullptr;
};

inline void CountSignal(EFI_EVENT, VOID *Context) { ++static_cast<SignalCounter *>(Context)->Count; }

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformConfig Platform;
    Platform.Clock = ClockMode::Virtual;
    Boot(Platform);
    BS = SystemTable()->BootServices;
    Wire = std::make_shared<MemoryWire>();
  }
  void TearDown() override {
    for (SignalCounter *C : Counters) delete C;
    Shutdown();
  }

  // Builds the NIC; call after adjusting Config.
  Nic *MakeNic() {
    Config.Link = Wire;
    N = InstallNic(Config);
    EXPECT_NE(N, nullptr);
    return N;
  }

  // The event keeps the counter's address as its context, so the counter lives on the heap and
  // stays in place when Counters grows.
  SignalCounter *Counter() {
    auto *C = new SignalCounter;
    EXPECT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, C, &C->Event), EFI_SUCCESS);
    Counters.push_back(C);
    return C;
  }

  // Goes through two handles: the service binding on the NIC's handle makes the child, then the
  // wanted protocol is looked up on the child's handle. The handle starts out null because a UEFI
  // service binding makes a new handle for null, but would install the protocol onto a handle it
  // was given.
  template <typename Protocol>
  Protocol *CreateChild(const EFI_GUID &Binding, const EFI_GUID &Guid, EFI_HANDLE *Child) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    EXPECT_EQ(BS->HandleProtocol(NicHandle(N), &Binding, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
    *Child = nullptr;
    EXPECT_EQ(Sb->CreateChild(Sb, Child), EFI_SUCCESS);
    Protocol *P = nullptr;
    EXPECT_EQ(BS->HandleProtocol(*Child, &Guid, reinterpret_cast<VOID **>(&P)), EFI_SUCCESS);
    return P;
  }

  EFI_MANAGED_NETWORK_PROTOCOL *CreateMnp(EFI_HANDLE *Child = nullptr) {
    EFI_HANDLE Local = nullptr;
    // A caller that passes null gets the protocol only and has no handle left to destroy the child
    // with.
    return CreateChild<EFI_MANAGED_NETWORK_PROTOCOL>(gEfiManagedNetworkServiceBindingProtocolGuid,
                                                     gEfiManagedNetworkProtocolGuid, Child ? Child : &Local);
  }
  EFI_ARP_PROTOCOL *CreateArp(EFI_HANDLE *Child = nullptr) {
    EFI_HANDLE Local = nullptr;
    return CreateChild<EFI_ARP_PROTOCOL>(gEfiArpServiceBindingProtocolGuid, gEfiArpProtocolGuid,
                                         Child ? Child : &Local);
  }

  static EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig(UINT16 Type) {
    EFI_MANAGED_NETWORK_CONFIG_DATA C{};
    C.ProtocolTypeFilter = Type;
    C.EnableUnicastReceive = TRUE;
    C.EnableMulticastReceive = TRUE;
    C.EnableBroadcastReceive = TRUE;
    C.FlushQueuesOnReset = TRUE;
    return C;
  }

  // The default payload is just the start of an IPv4 header: version 4, five header words, total
  // length 20.
  static Frame Ipv4Frame(const UINT8 (&Destination)[6], std::vector<UINT8> Payload = {0x45, 0, 0, 20}) {
    return EthernetFrame(Destination, kPeerMac, kEtherTypeIpv4, Payload);
  }

  EFI_BOOT_SERVICES *BS = nullptr;
  std::shared_ptr<MemoryWire> Wire;
  NicConfig Config;
  Nic *N = nullptr;
  std::vector<SignalCounter *> Counters;
};

}  // namespace host::network::testing
