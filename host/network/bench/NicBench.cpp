// What the platform's network costs by itself: frames moved from the in-memory wire through the managed
// network to a consumer that recycles each one and posts its token again from a deferred call (the IPv4
// driver's pattern), and frames transmitted.
#include <benchmark/benchmark.h>

#include <cstring>

#include "host/Firmware.h"
#include "host/network/Network.h"

namespace {

using namespace host::network;

const UINT8 kNicMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const UINT8 kPeerMac[6] = {0x02, 0, 0, 0, 0, 2};

// One token is reused for the whole run, so at most one receive is outstanding at a time.
struct Consumer {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  UINT64 Frames = 0;
};

void Consume(VOID *Context) {
  auto *C = static_cast<Consumer *>(Context);
  // A token that completes with an error is neither counted nor posted again, which ends the
  // cycle, for instance when it is aborted.
  if (C->Token.Status != EFI_SUCCESS) return;
  ++C->Frames;
  // The buffer goes back before the token is posted again; RxData must not be used after this
  // signal.
  host::SystemTable()->BootServices->SignalEvent(C->Token.Packet.RxData->RecycleEvent);
  C->Mnp->Receive(C->Mnp, &C->Token);
}
// The event's notify just queues Consume at TPL_CALLBACK, so the token is not posted again from
// inside the signalling code.
void Notify(EFI_EVENT, VOID *Context) { DeferredCall()->QueueCall(TPL_CALLBACK, Consume, Context); }

EFI_MANAGED_NETWORK_PROTOCOL *Child(Nic *N) {
  EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  BS->HandleProtocol(NicHandle(N), &gEfiManagedNetworkServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb));
  EFI_HANDLE Handle = nullptr;
  Sb->CreateChild(Sb, &Handle);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  BS->HandleProtocol(Handle, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp));
  EFI_MANAGED_NETWORK_CONFIG_DATA Data{};
  Data.ProtocolTypeFilter = kEtherTypeIpv4;
  Data.EnableUnicastReceive = Data.EnableBroadcastReceive = TRUE;
  // With background polling off, the explicit PollNic calls do the moving and timer work does not
  // blur the measurement.
  Data.DisableBackgroundPolling = TRUE;
  Mnp->Configure(Mnp, &Data);
  return Mnp;
}

void BM_ReceiveAndRecycle(benchmark::State &State) {
  host::Boot();
  auto Wire = std::make_shared<MemoryWire>();
  NicConfig Config;
  Config.Link = Wire;
  Nic *N = InstallNic(Config);
  Consumer C;
  C.Mnp = Child(N);
  // The event has to be in the token before the first Receive below, which starts the cycle that
  // Consume then keeps going.
  host::SystemTable()->BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, &C, &C.Token.Event);
  C.Mnp->Receive(C.Mnp, &C.Token);
  // Arg is the Ethernet payload size; with the 14-byte header, 64 gives a frame of 78 bytes and
  // 1480 one of 1494.
  Frame F = EthernetFrame(kNicMac, kPeerMac, kEtherTypeIpv4, std::vector<UINT8>(static_cast<size_t>(State.range(0))));
  for (auto _ : State) {
    // A batch of 256 frames spreads the fixed cost of a poll over many frames.
    for (int Index = 0; Index < 256; ++Index) Wire->Inject(F);
    PollNic(N);
  }
  // Counts frames that reached the consumer, not frames injected, so a dropped frame does not
  // improve the result.
  State.SetItemsProcessed(static_cast<int64_t>(C.Frames));
  host::Shutdown();
}
BENCHMARK(BM_ReceiveAndRecycle)->Arg(64)->Arg(1480);

void BM_Transmit(benchmark::State &State) {
  host::Boot();
  auto Wire = std::make_shared<MemoryWire>();
  // Otherwise the wire would keep a copy of each frame sent, and memory use would grow with the
  // iterations.
  Wire->KeepSent = false;
  NicConfig Config;
  Config.Link = Wire;
  Nic *N = InstallNic(Config);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Child(N);
  std::vector<UINT8> Payload(static_cast<size_t>(State.range(0)));
  EFI_MAC_ADDRESS Destination{};
  std::memcpy(Destination.Addr, kPeerMac, 6);
  // The transmit data ends in a fragment table that already has room for one entry, which is all
  // this benchmark uses.
  std::vector<UINT8> Storage(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA));
  auto *Tx = reinterpret_cast<EFI_MANAGED_NETWORK_TRANSMIT_DATA *>(Storage.data());
  Tx->DestinationAddress = &Destination;
  Tx->ProtocolType = kEtherTypeIpv4;
  // HeaderLength stays 0 from the zeroed storage, so the network builds the media header from the
  // destination and type. DataLength must equal the sum of the fragments.
  Tx->DataLength = static_cast<UINT32>(Payload.size());
  Tx->FragmentCount = 1;
  Tx->FragmentTable[0] = {static_cast<UINT32>(Payload.size()), Payload.data()};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  // The notify does nothing, but Transmit needs a token with an event.
  host::SystemTable()->BootServices->CreateEvent(
      EVT_NOTIFY_SIGNAL, TPL_NOTIFY, [](EFI_EVENT, VOID *) {}, nullptr, &Token.Event);
  Token.Packet.TxData = Tx;
  for (auto _ : State) {
    Mnp->Transmit(Mnp, &Token);
    // The poll completes the token; until then it is still pending and could not be handed to
    // Transmit again.
    PollNic(N);
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()));
  host::Shutdown();
}
BENCHMARK(BM_Transmit)->Arg(64)->Arg(1480);

}  // namespace
