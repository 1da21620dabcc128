// The host firmware's network: everything below an IPv4 driver.
//
//   wire (MemoryWire | TapWire)  ->  simple network (SNP)  ->  managed network (MNP) service binding and
//   children, ARP service binding and children; plus the deferred procedure call protocol.
//
// A NIC is one handle carrying SNP, a device path with a MAC node, adapter information (media state), the
// MNP service binding and the ARP service binding. The same NIC code runs over both wires.
//
// Timing rules the drivers above can rely on:
// - Completions are never signalled inside the call that posted the token: a Transmit's token and a
//   Receive's token are completed by the NIC's poll (the background timer every PollIntervalNs, or an
//   explicit MNP Poll), at TPL_CALLBACK, and after each consumer event it signals the poll dispatches
//   the deferred calls (DEFERRED_CALL_PROTOCOL.DispatchCalls).
// - Cancel is the exception the UEFI Specification asks for: MNP Cancel and ARP Cancel complete the
//   aborted tokens / requests (status EFI_ABORTED, events signalled) and dispatch deferred calls before
//   they return. Callers walking their own lists while cancelling must tolerate that.
// - An ARP resolution ends (answer or retries used up) inside the poll, likewise with a dispatch after
//   the events are signalled.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uefi/Uefi.h"
#include "uefi/Protocol/AdapterInformation.h"
#include "uefi/Protocol/Arp.h"
#include "uefi/Protocol/DeferredCall.h"
#include "uefi/Protocol/ManagedNetwork.h"
#include "uefi/Protocol/SimpleNetwork.h"

namespace host::network {

// One Ethernet frame: media header (destination, source, EtherType) and data.
using Frame = std::vector<UINT8>;

inline constexpr UINT16 kEtherTypeIpv4 = 0x0800;
inline constexpr UINT16 kEtherTypeArp = 0x0806;
inline constexpr UINT16 kEtherTypeIpv6 = 0x86DD;
inline constexpr UINT16 kEtherTypeVlan = 0x8100;  // an 802.1Q tag follows the addresses

// The medium under a NIC. Not thread-safe; used from the platform's one thread.
class Wire {
 public:
  virtual ~Wire() = default;
  // Puts one frame on the wire; false when the wire cannot take it (link down, write error).
  virtual bool Send(const UINT8 *Bytes, size_t Length) = 0;
  // The next frame that arrived for the NIC; false when none is waiting. Never blocks.
  virtual bool Receive(Frame &Out) = 0;
  virtual bool LinkUp() = 0;
  // The link as seen a few milliseconds ago at most, for the traffic path (every frame and poll asks),
  // where an exact answer may cost a system call each time.
  virtual bool LinkUpLately() { return LinkUp(); }
  // A descriptor that becomes readable when a frame arrives (-1: none), so that waits can end on it.
  virtual int ReadableDescriptor() const { return -1; }
};

// A wire in memory with a scripted peer: unit tests and benchmarks, under the virtual clock.
class MemoryWire : public Wire {
 public:
  // Called for every frame the NIC sends (after it is recorded in Sent); may Inject answers.
  std::function<void(const Frame &)> Peer;
  // Every frame the NIC sent, oldest first (kept while KeepSent is set).
  std::vector<Frame> Sent;
  bool KeepSent = true;
  bool Up = true;

  // Queues a frame towards the NIC; it arrives at the NIC's next poll.
  void Inject(Frame F) { Inbound.push_back(std::move(F)); }
  size_t Waiting() const { return Inbound.size(); }

  bool Send(const UINT8 *Bytes, size_t Length) override;
  bool Receive(Frame &Out) override;
  bool LinkUp() override { return Up; }

 private:
  std::deque<Frame> Inbound;
};

// Frame-building helpers for scripted peers and tests (addresses in network order).
Frame EthernetFrame(const UINT8 (&Destination)[6], const UINT8 (&Source)[6], UINT16 EtherType,
                    const std::vector<UINT8> &Payload);
// An ARP packet (Ethernet, IPv4) in its frame. Operation 1 request, 2 reply. A request goes to the
// broadcast MAC, a reply to TargetMac.
Frame ArpFrame(UINT16 Operation, const UINT8 (&SenderMac)[6], const UINT8 (&SenderIp)[4], const UINT8 (&TargetMac)[6],
               const UINT8 (&TargetIp)[4]);
// A scripted peer that answers ARP requests for Ip with Mac; chain Next for everything else.
std::function<void(const Frame &)> ArpResponder(MemoryWire &Wire, const UINT8 (&Ip)[4], const UINT8 (&Mac)[6],
                                                std::function<void(const Frame &)> Next = nullptr);
UINT16 EtherTypeOf(const Frame &F);

// Counters of one NIC: where frames went and why they were dropped.
struct NicStatistics {
  UINT64 FramesSent = 0;
  UINT64 FramesReceived = 0;    // frames the SNP took from the wire and handed to the NIC
  UINT64 DroppedFiltered = 0;   // frames the SNP receive filters refused
  UINT64 DroppedUnclaimed = 0;  // frames no child accepted
  UINT64 DroppedNoBuffer = 0;   // copies lost because every receive buffer was in use
  UINT64 DroppedQueueFull = 0;  // queued copies pushed out of a child's full queue (the oldest goes)
  UINT64 DroppedTimeout = 0;    // queued copies older than the child's ReceivedQueueTimeoutValue
  UINT64 DroppedOnReset = 0;    // queued copies flushed by Configure / DestroyChild
  UINT64 TransmitFailures = 0;  // frames the wire refused (token completed with an error)
  UINT64 ArpRequestsSent = 0;
  UINT64 ArpRepliesSent = 0;
  UINT64 ArpResolutionsFailed = 0;
};

struct NicConfig {
  UINT8 Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  UINT32 MaxPacketSize = 1500;  // SNP MaxPacketSize: the largest payload of one frame
  std::shared_ptr<Wire> Link;   // null: a NIC whose wire is always down and takes nothing
  // Bounded receive buffers: at most this many frame copies are queued or handed out at once.
  UINTN ReceiveBuffers = 128;
  // At most this many copies wait in one child's queue for its Receive tokens.
  UINTN ChildQueueLimit = 64;
  // Background polling period.
  UINT64 PollIntervalNs = 10000000;
  // Frames taken from the wire in one poll at most (the rest wait for the next).
  UINTN FramesPerPoll = 256;
  bool WithAdapterInformation = true;
  bool WithArp = true;
  // The DHCPv4 service binding and its client (Dhcp4.cpp).
  bool WithDhcp4 = true;
  // EFI_VLAN_CONFIG_PROTOCOL on the NIC (VlanConfig.h); tests that want it mostly install it themselves.
  bool WithVlanConfig = false;
  // ARP defaults for a child configured with 0 (100 ns units / count).
  UINT32 ArpEntryTimeout = 4000000000U;  // 400 s
  UINT32 ArpRetryCount = 2;
  UINT32 ArpRetryTimeout = 10000000;  // 1 s
  // Entries learned from the wire the ARP cache keeps; beyond, the one due to expire first goes, so a
  // flood of senders cannot grow it without end. Entries added through the protocol count too.
  size_t ArpCacheLimit = 256;
};

class Nic;

// Installs a NIC on a new handle (and the deferred-call protocol, if not there yet). The platform owns it;
// it goes at the next Boot/Shutdown. Null on failure.
Nic *InstallNic(const NicConfig &Config);
// Every NIC installed since Boot, in order.
std::vector<Nic *> Nics();
EFI_HANDLE NicHandle(Nic *N);
EFI_SIMPLE_NETWORK_PROTOCOL *NicSimpleNetwork(Nic *N);
const NicStatistics &NicStats(Nic *N);
// Runs one poll at TPL_CALLBACK, as the background timer does (from a test at TPL_APPLICATION).
void PollNic(Nic *N);
// Live MNP children / ARP children of the NIC (configured or not).
UINTN MnpChildCount(Nic *N);
UINTN ArpChildCount(Nic *N);
// Receive buffers currently queued in children or handed to consumers and not yet recycled.
UINTN ReceiveBuffersInUse(Nic *N);
// Fuzzing: a DHCP server's reply (an IPv4 datagram as it comes off the wire) read by clients in every
// state that reads replies, with no link under them.
void FeedDhcp4Reply(const UINT8 *Ip, size_t Length, UINT32 Xid, const UINT8 (&Mac)[6]);
// Live DHCPv4 children of the NIC.
UINTN Dhcp4ChildCount(Nic *N);
// Installs the DHCPv4 service binding on the NIC's handle (InstallNic does it when WithDhcp4 is set).
EFI_STATUS InstallDhcp4Service(Nic *N);
// The ARP driver leaves the NIC: every ARP child is destroyed and the ARP service binding uninstalled.
EFI_STATUS StopArpService(Nic *N);

// ---- VLANs over a NIC (the VLAN configuration protocol of VlanConfig.h drives these) ----

// The NIC or VLAN whose service bindings are on Handle, or null.
Nic *NicOfHandle(EFI_HANDLE Handle);
// A VLAN of the physical NIC Parent on Handle (which already carries the VLAN's device path): the MNP,
// ARP and DHCPv4 service bindings the parent has, over the parent's simple network interface and poll.
// Frames sent on it carry the tag (Priority, VlanId); tagged frames with its id reach it untagged. Null
// on failure, with nothing left installed.
Nic *InstallVlanNic(Nic *Parent, EFI_HANDLE Handle, UINT16 VlanId, UINT8 Priority);
// The priority the VLAN's frames carry from now on.
void SetVlanPriority(Nic *Vlan, UINT8 Priority);
// Destroys the VLAN's children (the drivers holding them are stopped as the children's protocols go),
// uninstalls its service bindings and forgets it. EFI_ACCESS_DENIED, the VLAN kept, when a holder refuses
// to stop or receive buffers are still handed out.
EFI_STATUS RemoveVlanNic(Nic *Vlan);
// The VLAN of that id over the physical NIC, or null.
Nic *VlanNic(Nic *Parent, UINT16 VlanId);
// Destroys the DHCPv4 children of the NIC and uninstalls its service binding; EFI_ACCESS_DENIED when a
// child's holder refuses to let it go.
EFI_STATUS RemoveDhcp4Service(Nic *N);

// Installs DEFERRED_CALL_PROTOCOL on a handle of its own once per boot (later calls do nothing).
EFI_STATUS InstallDeferredCall();
// The installed interface, or null.
DEFERRED_CALL_PROTOCOL *DeferredCall();

// ---- The bare simple-network stand-in (media tests; no MNP or ARP on it) -------------------------------

struct SimpleNetworkConfig {
  EFI_SIMPLE_NETWORK_STATE State = EfiSimpleNetworkStopped;
  bool MediaPresentSupported = true;
  // The cable as it really is. The mode's MediaPresent follows it when the interface samples the link:
  // at Initialize, and at GetStatus when GetStatusSamplesMedia is set. With a wire, LinkUp is the wire's.
  bool LinkUp = true;
  bool GetStatusSamplesMedia = false;
  // What the mode says before anything sampled the link.
  bool MediaPresent = false;
  UINT8 Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  UINT32 MaxPacketSize = 1500;
  UINT32 ReceiveFilterMask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                             EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                             EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  UINT32 ReceiveFilterSetting = 0;
  std::vector<EFI_MAC_ADDRESS> MCastFilter;
  // Failures to inject (EFI_SUCCESS: none).
  EFI_STATUS InitializeStatus = EFI_SUCCESS;
  EFI_STATUS GetStatusStatus = EFI_SUCCESS;
  // Install a device path (a MAC node) on the handle as well.
  bool WithDevicePath = true;
  // Transmit and Receive move frames over this wire (null: Transmit is unsupported, Receive finds nothing).
  std::shared_ptr<Wire> Link;
};

// One simple network interface on its own handle. Owned by the platform: gone at the next Boot/Shutdown.
struct SimpleNetworkNic {
  EFI_SIMPLE_NETWORK_PROTOCOL Protocol;
  EFI_SIMPLE_NETWORK_MODE Mode;
  SimpleNetworkConfig Config;
  EFI_HANDLE Handle = nullptr;
  std::vector<UINT8> DevicePath;
  // Every member called, by name ("Start", "Initialize", ...), in order (Transmit/Receive are not logged).
  std::vector<std::string> Calls;
  UINT64 FramesFiltered = 0;  // frames Receive took from the wire and dropped by the receive filters
  bool LogCalls = true;       // a NIC polling many times a second turns the log off
  // Receive: a frame taken from the wire that did not fit the caller's buffer yet.
  Frame Held;
  bool HasHeld = false;
  // Transmit buffers GetStatus hands back.
  std::deque<VOID *> Recycled;
};

// Installs a simple network protocol (and a device path, unless turned off) on a new handle.
SimpleNetworkNic *InstallSimpleNetwork(const SimpleNetworkConfig &Config = {});

struct AdapterInfoConfig {
  // The MediaState the block reports, and the status GetInformation itself returns for it.
  EFI_STATUS MediaState = EFI_SUCCESS;
  EFI_STATUS GetInformationStatus = EFI_SUCCESS;
  // When set, the media state follows this wire's link (EFI_SUCCESS up, EFI_NO_MEDIA down).
  std::shared_ptr<Wire> Link;
};

struct AdapterInfo {
  EFI_ADAPTER_INFORMATION_PROTOCOL Protocol;
  AdapterInfoConfig Config;
  UINTN GetInformationCalls = 0;
};

// Installs an adapter-information protocol with the media-state block on Handle.
AdapterInfo *InstallAdapterInformation(EFI_HANDLE Handle, const AdapterInfoConfig &Config = {});

}  // namespace host::network
