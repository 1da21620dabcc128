// Shared by the driver tests: building IPv4/ICMP frames, reading what the driver sent, and reaching the
// driver's service record (its layout comes from the driver's header) for its drop counters.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "host/Firmware.h"
#include "host/network/Network.h"
#include "network/ipv4/Ip4Driver.h"

namespace ip4_test {

using Bytes = std::vector<UINT8>;

// Sums the data as big-endian 16-bit words, folds the carries back in and inverts the result,
// which is the Internet checksum IPv4 and ICMP share. FF FF 00 02 sums to 0x10001, folds to 2 and
// returns 0xFFFD. Run over data that already holds its correct checksum, it returns 0, which is
// how Decode tests a header.
inline UINT16 Checksum(const UINT8 *Data, size_t Length) {
  UINT32 Sum = 0;
  for (size_t I = 0; I + 1 < Length; I += 2) Sum += (UINT32)Data[I] << 8 | Data[I + 1];
  // An odd last byte counts as the high half of a word padded with zero: 01 02 03 sums as 0x0102 +
  // 0x0300.
  if (Length & 1) Sum += (UINT32)Data[Length - 1] << 8;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (UINT16)~Sum;
}

inline Bytes Pattern(size_t Length, UINT8 Seed = 0) {
  Bytes Out(Length);
  // The I / 253 term breaks the 256-byte period that I * 13 alone would have: with Seed 0, byte 0
  // is 0 but byte 256 is 1, so data displaced by 256 bytes does not compare equal.
  for (size_t I = 0; I < Length; ++I) Out[I] = (UINT8)(I * 13 + Seed + I / 253);
  return Out;
}

struct Address {
  UINT8 B[4];
};

// An IPv4 datagram (20-byte header, correct checksum) carrying Payload.
inline Bytes Ipv4(const Address &Src, const Address &Dst, UINT8 Protocol, const Bytes &Payload, UINT16 Id = 0x2222,
                  UINT16 OffsetBytes = 0, bool More = false) {
  // The vector starts zeroed, so fields not set below are 0. Payload can be at most 65515 bytes,
  // because the total length has to fit 16 bits.
  Bytes Out(20 + Payload.size());
  Out[0] = 0x45;
  Out[2] = (UINT8)(Out.size() >> 8);
  Out[3] = (UINT8)Out.size();
  Out[4] = (UINT8)(Id >> 8);
  Out[5] = (UINT8)Id;
  // The header counts offsets in units of 8 bytes, so OffsetBytes must be a multiple of 8. 1480
  // becomes 185 (0x00B9), or 0x20B9 with More set.
  UINT16 Fragment = (UINT16)(OffsetBytes / 8) | (More ? 0x2000 : 0);
  Out[6] = (UINT8)(Fragment >> 8);
  Out[7] = (UINT8)Fragment;
  Out[8] = 64;
  Out[9] = Protocol;
  std::memcpy(&Out[12], Src.B, 4);
  std::memcpy(&Out[16], Dst.B, 4);
  // Must follow every other header write and run while bytes 10 and 11 are still zero.
  UINT16 Sum = Checksum(Out.data(), 20);
  Out[10] = (UINT8)(Sum >> 8);
  Out[11] = (UINT8)Sum;
  std::copy(Payload.begin(), Payload.end(), Out.begin() + 20);
  return Out;
}

// An ICMP echo request (type 8) with a correct checksum.
inline Bytes EchoRequest(UINT16 Identifier, UINT16 Sequence, const Bytes &Data) {
  Bytes Out(8 + Data.size());
  Out[0] = 8;
  Out[4] = (UINT8)(Identifier >> 8);
  Out[5] = (UINT8)Identifier;
  Out[6] = (UINT8)(Sequence >> 8);
  Out[7] = (UINT8)Sequence;
  std::copy(Data.begin(), Data.end(), Out.begin() + 8);
  // Unlike the IPv4 header checksum, this one covers the data too, so it is taken after the copy.
  UINT16 Sum = Checksum(Out.data(), Out.size());
  Out[2] = (UINT8)(Sum >> 8);
  Out[3] = (UINT8)Sum;
  return Out;
}

// One IPv4 frame as sent, decoded.
struct SentDatagram {
  Address Src, Dst;
  UINT8 Protocol = 0;
  UINT8 Ttl = 0;
  UINT16 Id = 0;
  UINT16 Offset = 0;  // bytes
  bool More = false;
  bool DontFragment = false;
  bool ChecksumOk = false;
  // Header bytes beyond the fixed 20; empty for a plain header.
  Bytes Options;
  Bytes Payload;
  Bytes DestinationMac;
};

inline std::optional<SentDatagram> Decode(const host::network::Frame &F) {
  // 34 is the 14-byte Ethernet header plus the smallest IPv4 header, so the fixed fields can be
  // read below.
  if (F.size() < 34 || host::network::EtherTypeOf(F) != host::network::kEtherTypeIpv4) return std::nullopt;
  const UINT8 *P = F.data() + 14;
  size_t HeadLength = (P[0] & 0xF) * 4;
  size_t Total = (size_t)P[2] << 8 | P[3];
  // The frame may be longer than the datagram, since short Ethernet frames are padded; Payload is
  // cut by Total and leaves the padding out.
  if (HeadLength < 20 || Total < HeadLength || 14 + Total > F.size()) return std::nullopt;
  SentDatagram D;
  std::memcpy(D.Src.B, P + 12, 4);
  std::memcpy(D.Dst.B, P + 16, 4);
  D.Protocol = P[9];
  D.Ttl = P[8];
  D.Id = (UINT16)(P[4] << 8 | P[5]);
  UINT16 Fragment = (UINT16)(P[6] << 8 | P[7]);
  D.Offset = (UINT16)((Fragment & 0x1FFF) * 8);
  D.More = (Fragment & 0x2000) != 0;
  D.DontFragment = (Fragment & 0x4000) != 0;
  D.ChecksumOk = Checksum(P, HeadLength) == 0;
  D.Options.assign(P + 20, P + HeadLength);
  D.Payload.assign(P + HeadLength, P + Total);
  D.DestinationMac.assign(F.begin(), F.begin() + 6);
  return D;
}

// Joins the fragments of every datagram among Frames (by identification); whole payloads in the order
// their last piece arrived. Only datagrams whose pieces cover them exactly are returned.
inline std::vector<SentDatagram> Reassemble(const std::vector<host::network::Frame> &Frames) {
  // The key is the identification alone, so datagrams from different senders must not share one
  // while pieces are pending.
  std::map<UINT16, std::vector<SentDatagram>> Pieces;
  std::vector<SentDatagram> Out;
  for (const host::network::Frame &F : Frames) {
    auto D = Decode(F);
    if (!D) continue;
    auto &List = Pieces[D->Id];
    List.push_back(*D);
    // Sorting after each arrival lets pieces come in any order.
    std::sort(List.begin(), List.end(),
              [](const SentDatagram &A, const SentDatagram &B) { return A.Offset < B.Offset; });
    size_t Expected = 0;
    bool Complete = true;
    for (const SentDatagram &Piece : List) {
      // A gap, overlap or repeat shows up as an offset that differs from the bytes counted so far:
      // after a first piece of 1480 bytes the next must start at 1480.
      if (Piece.Offset != Expected) Complete = false;
      Expected += Piece.Payload.size();
    }
    if (!Complete || List.back().More) continue;
    // Addresses, options and the other header fields come from the piece at offset 0.
    SentDatagram Whole = List.front();
    Whole.Payload.clear();
    for (const SentDatagram &Piece : List)
      Whole.Payload.insert(Whole.Payload.end(), Piece.Payload.begin(), Piece.Payload.end());
    Whole.More = false;
    Out.push_back(Whole);
    // Forgetting the pieces lets a later datagram reuse the identification.
    Pieces.erase(D->Id);
  }
  return Out;
}

// The driver's record behind the IPv4 service binding on Nic (null when the driver is not started there).
inline IP4_NIC_SERVICE *ServiceOn(EFI_HANDLE Nic) {
  VOID *Sb = nullptr;
  if (host::SystemTable()->BootServices->HandleProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, &Sb) != EFI_SUCCESS) {
    return nullptr;
  }
  return ServiceOfFactory(static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Sb));
}

// The interface stays owned by the driver; callers must not free it. Null means the protocol is
// not on Nic.
inline EFI_IP4_CONFIG2_PROTOCOL *ConfigOn(EFI_HANDLE Nic) {
  VOID *Config = nullptr;
  if (host::SystemTable()->BootServices->HandleProtocol(Nic, &gEfiIp4Config2ProtocolGuid, &Config) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Config);
}

// Returns EFI_NOT_FOUND when Nic has no configuration protocol, otherwise whatever SetData
// answers.
inline EFI_STATUS SetManualAddress(EFI_HANDLE Nic, const Address &Station, const Address &Mask) {
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual;
  std::memcpy(Manual.Address.Addr, Station.B, 4);
  std::memcpy(Manual.SubnetMask.Addr, Mask.B, 4);
  EFI_IP4_CONFIG2_PROTOCOL *Config = ConfigOn(Nic);
  if (Config == nullptr) return EFI_NOT_FOUND;
  return Config->SetData(Config, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
}

}  // namespace ip4_test
