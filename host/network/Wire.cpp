// The in-memory wire and the frame builders used by scripted peers.
#include <cstring>

#include "host/network/Network.h"

namespace host::network {

// With the link down the frame is neither recorded nor shown to the peer. Peer runs inside this
// call, before the sender gets its result.
bool MemoryWire::Send(const UINT8 *Bytes, size_t Length) {
  if (!Up) return false;
  Frame F(Bytes, Bytes + Length);
  if (KeepSent) Sent.push_back(F);
  if (Peer) Peer(F);
  return true;
}

// Frames that wait while the link is down stay queued and can be read once it is up again; Out is
// untouched when the result is false.
bool MemoryWire::Receive(Frame &Out) {
  if (!Up || Inbound.empty()) return false;
  Out = std::move(Inbound.front());
  Inbound.pop_front();
  return true;
}

Frame EthernetFrame(const UINT8 (&Destination)[6], const UINT8 (&Source)[6], UINT16 EtherType,
                    const std::vector<UINT8> &Payload) {
  // No padding is added to reach the Ethernet minimum: a 2-byte payload gives a 16-byte frame.
  Frame F(14 + Payload.size());
  std::memcpy(F.data(), Destination, 6);
  std::memcpy(F.data() + 6, Source, 6);
  F[12] = static_cast<UINT8>(EtherType >> 8);
  F[13] = static_cast<UINT8>(EtherType);
  if (!Payload.empty()) std::memcpy(F.data() + 14, Payload.data(), Payload.size());
  return F;
}

Frame ArpFrame(UINT16 Operation, const UINT8 (&SenderMac)[6], const UINT8 (&SenderIp)[4], const UINT8 (&TargetMac)[6],
               const UINT8 (&TargetIp)[4]) {
  // The fixed ARP start: hardware type 1 (Ethernet), protocol type 0x0800 (IPv4), address lengths
  // 6 and 4, then the operation, high byte first.
  std::vector<UINT8> Arp = {
      0x00, 0x01, 0x08, 0x00, 6, 4, static_cast<UINT8>(Operation >> 8), static_cast<UINT8>(Operation)};
  Arp.insert(Arp.end(), SenderMac, SenderMac + 6);
  Arp.insert(Arp.end(), SenderIp, SenderIp + 4);
  Arp.insert(Arp.end(), TargetMac, TargetMac + 6);
  Arp.insert(Arp.end(), TargetIp, TargetIp + 4);
  static const UINT8 Broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Requests (operation 1) go to the broadcast address, while the ARP body keeps TargetMac as
  // given.
  return EthernetFrame(Operation == 1 ? Broadcast : TargetMac, SenderMac, kEtherTypeArp, Arp);
}

UINT16 EtherTypeOf(const Frame &F) { return F.size() < 14 ? 0 : static_cast<UINT16>(F[12] << 8 | F[13]); }

std::function<void(const Frame &)> ArpResponder(MemoryWire &Wire, const UINT8 (&Ip)[4], const UINT8 (&Mac)[6],
                                                std::function<void(const Frame &)> Next) {
  // The addresses are copied into the returned function, but the wire is held by pointer, so it
  // must outlive that function.
  UINT8 MyIp[4], MyMac[6];
  std::memcpy(MyIp, Ip, 4);
  std::memcpy(MyMac, Mac, 6);
  MemoryWire *Target = &Wire;
  return [Target, MyIp, MyMac, Next](const Frame &F) {
    // Offsets count from the frame start, with the ARP body at 14: operation at 20, sender MAC at
    // 22, sender IP at 28, target IP at 38. Hence 42 bytes at least.
    if (EtherTypeOf(F) == kEtherTypeArp && F.size() >= 42 && F[20] == 0 && F[21] == 1 &&
        std::memcmp(F.data() + 38, MyIp, 4) == 0) {
      UINT8 AskerMac[6], AskerIp[4];
      std::memcpy(AskerMac, F.data() + 22, 6);
      std::memcpy(AskerIp, F.data() + 28, 4);
      Target->Inject(ArpFrame(2, MyMac, MyIp, AskerMac, AskerIp));
      return;
    }
    if (Next) Next(F);
  };
}

}  // namespace host::network
