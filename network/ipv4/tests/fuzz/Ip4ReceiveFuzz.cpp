// libFuzzer target for what a NIC hands the IPv4 stack: IPv4 datagrams (header, options, fragments and
// their reassembly, ICMP and IGMP, delivery to instances) and ARP packets (the host's ARP cache and its
// replies), through the driver started in this process on a NIC over the in-memory wire.
//
// The input is a run of records: kind (1 byte), length (2 bytes, big-endian), bytes. The kind's low two
// bits pick what the record is; the other bits vary it:
//   0  an IPv4 datagram whose header checksum (and ICMP/IGMP/UDP checksum, bit 2) is made right
//   1  an IPv4 datagram as it is
//   2  an ARP packet
//   3  time passes: the first byte (modulo 32), in 100 ms steps
// Bit 3 sends the frame to the broadcast address instead of the NIC's. Each input starts from a fresh set
// of instances (one reading UDP, one raw reader of every protocol in a multicast group, one ICMP instance
// that never reads) and ends with them destroyed and the reassembly table emptied.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host/Firmware.h"
#include "host/firmware/Machine.h"
#include "host/network/Network.h"
#include "library/runtime/ImageGlobals.h"
#include "network/ipv4/Ip4Driver.h"
#include "network/ipv4/Ip4Route.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

const UINT8 kNicMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const UINT8 kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const UINT8 kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const UINT8 kPeerIp[4] = {10, 0, 0, 1};

std::shared_ptr<host::network::MemoryWire> gWire;
EFI_HANDLE gNic = nullptr;
EFI_SERVICE_BINDING_PROTOCOL *gFactory = nullptr;
IP4_NIC_SERVICE *gService = nullptr;
EFI_LOADED_IMAGE_PROTOCOL gLoaded;

UINT16 Checksum(const UINT8 *Data, size_t Length, UINT32 Sum = 0) {
  for (size_t I = 0; I + 1 < Length; I += 2) Sum += (UINT32)Data[I] << 8 | Data[I + 1];
  if (Length & 1) Sum += (UINT32)Data[Length - 1] << 8;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (UINT16)~Sum;
}

void Put16(UINT8 *At, UINT16 Value) {
  At[0] = (UINT8)(Value >> 8);
  At[1] = (UINT8)Value;
}

// Makes the header checksum right, and the upper layer's too when asked (first fragments only).
void FixChecksums(std::vector<UINT8> &D, bool Upper) {
  if (D.size() < 20) return;
  size_t HeadLength = (D[0] & 0xF) * 4u;
  if (HeadLength < 20 || HeadLength > D.size()) return;
  D[10] = D[11] = 0;
  Put16(&D[10], Checksum(D.data(), HeadLength));
  size_t Total = (size_t)D[2] << 8 | D[3];
  if (!Upper || Total > D.size() || Total < HeadLength || ((D[6] & 0x1F) | D[7]) != 0) return;
  UINT8 *Body = D.data() + HeadLength;
  size_t Length = Total - HeadLength;
  if ((D[9] == 1 || D[9] == 2) && Length >= 4) {
    Body[2] = Body[3] = 0;
    Put16(Body + 2, Checksum(Body, Length));
  } else if (D[9] == 17 && Length >= 8) {
    Body[6] = Body[7] = 0;
    UINT32 Pseudo = 17 + (UINT32)Length;
    for (int I = 12; I < 20; I += 2) Pseudo += (UINT32)D[I] << 8 | D[I + 1];
    Put16(Body + 6, Checksum(Body, Length, Pseudo));
  }
}

struct Child {
  EFI_HANDLE Handle = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_IP4_COMPLETION_TOKEN Token = {};
  bool Reads = false;
};

// A completed receive is read, recycled and posted again, as a consumer that keeps up does.
VOID EFIAPI OnReceived(EFI_EVENT, VOID *Context) {
  auto *C = static_cast<Child *>(Context);
  // An ICMP error comes with its data as a datagram does; anything else ends the reading.
  if ((C->Token.Status != EFI_SUCCESS && C->Token.Status != EFI_ICMP_ERROR) || C->Token.Packet.RxData == nullptr)
    return;
  EFI_IP4_RECEIVE_DATA *Rx = C->Token.Packet.RxData;
  volatile UINT8 Sink = 0;
  for (UINT32 K = 0; K < Rx->FragmentCount; ++K) {
    const auto *Bytes = static_cast<const UINT8 *>(Rx->FragmentTable[K].FragmentBuffer);
    for (UINT32 B = 0; B < Rx->FragmentTable[K].FragmentLength; ++B) Sink = Sink + Bytes[B];
  }
  if (Rx->HeaderLength != 0) Sink = Sink + reinterpret_cast<const UINT8 *>(Rx->Header)[Rx->HeaderLength - 1];
  if (Rx->OptionsLength != 0) Sink = Sink + static_cast<const UINT8 *>(Rx->Options)[Rx->OptionsLength - 1];
  gBS->SignalEvent(Rx->RecycleSignal);
  C->Token.Packet.RxData = nullptr;
  C->Ip4->Receive(C->Ip4, &C->Token);
}

bool Make(Child &C, UINT8 Protocol, bool Any, bool Raw, bool Reads) {
  if (gFactory->CreateChild(gFactory, &C.Handle) != EFI_SUCCESS) return false;
  gBS->HandleProtocol(C.Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&C.Ip4));
  EFI_IP4_CONFIG_DATA Config = {};
  Config.DefaultProtocol = Protocol;
  Config.AcceptAnyProtocol = Any;
  Config.AcceptIcmpErrors = TRUE;
  Config.AcceptBroadcast = TRUE;
  Config.AcceptPromiscuous = Raw;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  Config.RawData = Raw;
  if (C.Ip4->Configure(C.Ip4, &Config) != EFI_SUCCESS) return false;
  C.Reads = Reads;
  if (Reads) {
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReceived, &C, &C.Token.Event);
    C.Ip4->Receive(C.Ip4, &C.Token);
  }
  return true;
}

void Destroy(Child &C) {
  if (C.Handle != nullptr) gFactory->DestroyChild(gFactory, C.Handle);
  if (C.Token.Event != nullptr) gBS->CloseEvent(C.Token.Event);
  C = Child();
}

void Run(UINT64 Milliseconds) { host::AdvanceTime(Milliseconds * 1000000ULL); }

// Pool allocations other than the default route table's cache, which keeps (a bounded number of) the
// destinations replies went to.
UINTN HeldAllocations() {
  UINTN Count = host::OutstandingAllocations(nullptr);
  ROUTE_TABLE *Table = gService->DefaultRouteTable;
  for (UINTN Bucket = 0; Table != nullptr && Bucket < ROUTE_CACHE_BUCKETS; ++Bucket) {
    for (LIST_LINK *L = Table->CacheBuckets[Bucket].Next; L != &Table->CacheBuckets[Bucket]; L = L->Next) --Count;
  }
  return Count;
}

}  // namespace

namespace {

void RunInput(const uint8_t *Data, size_t Size) {
  Child Udp, Raw, Quiet;
  bool Made =
      Make(Udp, 17, false, false, true) && Make(Raw, 0, true, true, true) && Make(Quiet, 1, false, false, false);
  if (Made) {
    EFI_IPv4_ADDRESS Group = {{224, 1, 2, 3}};
    Raw.Ip4->Groups(Raw.Ip4, TRUE, &Group);
  }
  size_t At = 0;
  for (int Records = 0; Made && At + 3 <= Size && Records < 64; ++Records) {
    UINT8 Kind = Data[At];
    size_t Length = (size_t)Data[At + 1] << 8 | Data[At + 2];
    At += 3;
    if (Length > Size - At) Length = Size - At;
    std::vector<UINT8> Body(Data + At, Data + At + Length);
    At += Length;
    const UINT8(&To)[6] = (Kind & 8) ? kBroadcastMac : kNicMac;
    switch (Kind & 3) {
      case 0:
        FixChecksums(Body, (Kind & 4) != 0);
        [[fallthrough]];
      case 1:
        gWire->Inject(host::network::EthernetFrame(To, kPeerMac, host::network::kEtherTypeIpv4, Body));
        break;
      case 2:
        gWire->Inject(host::network::EthernetFrame(To, kPeerMac, host::network::kEtherTypeArp, Body));
        break;
      case 3:
        Run(Body.empty() ? 100 : 100ULL * (Body[0] % 32));
        continue;
    }
    // One poll takes the frame in, as the background timer would; no time needs to pass.
    host::network::PollNic(host::network::Nics()[0]);
  }
  host::network::PollNic(host::network::Nics()[0]);
  Destroy(Udp);
  Destroy(Raw);
  Destroy(Quiet);
  // What is left half-assembled would only age out two minutes later.
  CleanReassemblyTable(gService);
  InitReassemblyTable(gService);
}

}  // namespace

// The driver is started by hand below; the runtime's image entry wants a main all the same.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gWire = std::make_shared<host::network::MemoryWire>();
  gWire->KeepSent = false;
  host::MachineConfig Machine;
  Machine.Clock = host::ClockMode::Virtual;
  Machine.FormBrowser = false;
  Machine.OnLeak = [](const host::LeakReport &Report) {
    std::fprintf(stderr, "%s\n", Report.Text.c_str());
    abort();
  };
  host::network::NicConfig Nic;
  Nic.Link = gWire;
  std::memcpy(Nic.Mac, kNicMac, 6);
  Machine.Nics.push_back(Nic);
  if (host::BootMachine(Machine) != EFI_SUCCESS) abort();
  gST = host::SystemTable();
  gBS = gST->BootServices;
  gRT = gST->RuntimeServices;
  gNic = host::network::NicHandle(host::network::Nics()[0]);
  gWire->Peer = host::network::ArpResponder(*gWire, kPeerIp, kPeerMac);
  // The driver as an image of its own, started in this process so its code is the code covered.
  gLoaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  gLoaded.SystemTable = gST;
  EFI_HANDLE Image = nullptr;
  if (gBS->InstallProtocolInterface(&Image, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &gLoaded) !=
      EFI_SUCCESS)
    abort();
  gImageHandle = Image;
  if (InitializeIp4Image(Image, gST) != EFI_SUCCESS) abort();
  gBS->ConnectController(gNic, nullptr, nullptr, TRUE);
  if (gBS->HandleProtocol(gNic, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&gFactory)) !=
      EFI_SUCCESS)
    abort();
  gService = ServiceOfFactory(gFactory);
  VOID *Config = nullptr;
  gBS->HandleProtocol(gNic, &gEfiIp4Config2ProtocolGuid, &Config);
  auto *Config2 = static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Config);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {{{10, 0, 0, 2}}, {{255, 255, 255, 0}}};
  if (Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof Manual, &Manual) != EFI_SUCCESS) abort();
  EFI_IPv4_ADDRESS Gateway = {{10, 0, 0, 1}};
  Config2->SetData(Config2, Ip4Config2DataTypeGateway, sizeof Gateway, &Gateway);
  Run(50);
  // The first instances make what the interface keeps for its life (its ARP child and the like).
  RunInput(nullptr, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  UINTN Before = HeldAllocations();
  RunInput(Data, Size);
  // A reply may still wait for its next hop's address: let the resolution answer or give up first.
  for (int Poll = 0; Poll < 3 && HeldAllocations() > Before; ++Poll) host::network::PollNic(host::network::Nics()[0]);
  if (HeldAllocations() > Before) Run(3500);
  // Pool memory is tracked by the platform, not by the leak checker: what the input made must be gone.
  if (HeldAllocations() > Before) {
    std::fprintf(stderr, "%zu pool allocations left behind\n", (size_t)(HeldAllocations() - Before));
    abort();
  }
  return 0;
}
