// The input path without a NIC: header checks and reassembly driven through PreprocessIp4Packet on a
// service with one configured interface (10.0.0.2/24).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "host/Firmware.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "network/ipv4/Ip4Driver.h"

namespace {

constexpr UINT32 Ip(UINT32 A, UINT32 B, UINT32 C, UINT32 D) { return A << 24 | B << 16 | C << 8 | D; }
constexpr UINT32 kStation = Ip(10, 0, 0, 2);
constexpr UINT32 kPeer = Ip(10, 0, 0, 1);

using Bytes = std::vector<UINT8>;

// The Internet checksum over big-endian 16-bit words. An odd last byte counts as the high half of
// a word, and carries are folded back in: a sum of 0x1FFFE becomes 0xFFFF, whose complement is 0.
// The result is a number, so callers store its high byte first.
UINT16 Checksum(const UINT8 *Data, size_t Length) {
  UINT32 Sum = 0;
  for (size_t I = 0; I + 1 < Length; I += 2) Sum += (UINT32)Data[I] << 8 | Data[I + 1];
  if (Length & 1) Sum += (UINT32)Data[Length - 1] << 8;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (UINT16)~Sum;
}

// The defaults describe a whole UDP datagram from the peer to this station; a test changes just
// what it is about. Offset must be a multiple of 8, since the header stores it in units of 8
// bytes.
struct Datagram {
  UINT32 Src = kPeer;
  UINT32 Dst = kStation;
  UINT16 Id = 0x1234;
  UINT8 Protocol = 17;
  UINT16 Offset = 0;  // bytes
  bool More = false;
  bool DontFragment = false;
  Bytes Options;
  Bytes Payload;
};

// A datagram on the wire with a correct checksum.
Bytes Build(const Datagram &D) {
  // The header length is stored in 4-byte words, so Options must be padded to a multiple of 4.
  // Four option bytes give 24, stored as 0x46 together with version 4.
  size_t HeadLength = 20 + D.Options.size();
  Bytes Out(HeadLength + D.Payload.size());
  size_t Total = Out.size();
  Out[0] = (UINT8)(0x40 | (HeadLength / 4));
  Out[2] = (UINT8)(Total >> 8);
  Out[3] = (UINT8)Total;
  Out[4] = (UINT8)(D.Id >> 8);
  Out[5] = (UINT8)D.Id;
  // The offset shares its 16 bits with the flags. Offset 1480 with more fragments to come is 185 |
  // 0x2000, or 0x20B9.
  UINT16 Fragment = (UINT16)(D.Offset / 8) | (D.More ? 0x2000 : 0) | (D.DontFragment ? 0x4000 : 0);
  Out[6] = (UINT8)(Fragment >> 8);
  Out[7] = (UINT8)Fragment;
  Out[8] = 64;
  Out[9] = D.Protocol;
  for (int I = 0; I < 4; ++I) {
    Out[12 + I] = (UINT8)(D.Src >> (24 - 8 * I));
    Out[16 + I] = (UINT8)(D.Dst >> (24 - 8 * I));
  }
  std::copy(D.Options.begin(), D.Options.end(), Out.begin() + 20);
  // The checksum covers the header alone and is taken while its own field is still zero. The
  // options have to be in place by now, because they are part of the header.
  UINT16 Sum = Checksum(Out.data(), HeadLength);
  Out[10] = (UINT8)(Sum >> 8);
  Out[11] = (UINT8)Sum;
  std::copy(D.Payload.begin(), D.Payload.end(), Out.begin() + HeadLength);
  return Out;
}

Bytes Pattern(size_t Length) {
  Bytes Out(Length);
  // Multiplying by 7 alone would repeat after 256 bytes. The slow second term breaks that, so
  // index 0 gives 0 and index 256 gives 1, and a piece put back at the wrong place shows up in the
  // comparison.
  for (size_t I = 0; I < Length; ++I) Out[I] = (UINT8)(I * 7 + I / 251);
  return Out;
}

// Copies the bytes out, so the result stays valid after the packet has been freed.
Bytes Contents(const PACKET_BUFFER *Packet) {
  Bytes Out(Packet->TotalSize);
  PacketCopyFront(Packet, Packet->TotalSize, Out.data());
  return Out;
}

class Ip4InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    // The baseline is taken after the host image has booted and before the first allocation of the
    // fixture, so TearDown can ask for exactly the same number.
    Before = host::OutstandingAllocations(nullptr);
    Service = static_cast<IP4_NIC_SERVICE *>(PoolAllocZeroed(sizeof(IP4_NIC_SERVICE)));
    // Zeroed memory is not yet an empty list, so each head needs its own initialisation before
    // anything walks it.
    ListInit(&Service->Interfaces);
    ListInit(&Service->Children);
    ListInit(&Service->Groups);
    InitReassemblyTable(Service);
    Interface = static_cast<IP4_LINK_INTERFACE *>(PoolAllocZeroed(sizeof(IP4_LINK_INTERFACE)));
    ListInit(&Interface->Instances);
    Interface->Address = kStation;
    Interface->SubnetMask = Ip(255, 255, 255, 0);
    Interface->Broadcast = kStation | 0xFF;
    Interface->Configured = TRUE;
    ListAddTail(&Service->Interfaces, &Interface->Link);
  }
  void TearDown() override {
    // The table lives inside the service and may still hold fragments, so it is emptied before the
    // service is released. The count is compared after all releases and before the host image goes
    // away.
    CleanReassemblyTable(Service);
    PoolRelease(Interface);
    PoolRelease(Service);
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Before) << "packets or entries leaked";
    testing_support::ShutdownHostImage();
  }

  // Feeds one frame as the link receive would; returns the status and, on success, the datagram's data
  // (the packet is freed).
  EFI_STATUS Feed(const Bytes &Frame, Bytes *Data = nullptr, UINT32 Flags = 0) {
    PACKET_BUFFER *Packet = PacketAlloc((UINT32)Frame.size());
    UINT8 *Room = PacketClaimSpace(Packet, (UINT32)Frame.size(), FALSE);
    std::memcpy(Room, Frame.data(), Frame.size());
    auto *Head = reinterpret_cast<IP4_HEAD *>(Room);
    // The length comes from the frame's own header, which some cases falsify, so it is capped at
    // the frame size. A claimed 16 bytes gives no options; without the test below, 16 - 20 would
    // wrap to a huge unsigned length.
    UINT32 HeadLength = std::min<UINT32>(Ip4HeadLength(Head), (UINT32)Frame.size());
    UINT32 OptionLength = HeadLength > 20 ? HeadLength - 20 : 0;
    // The packet is passed by address because the call can swap it for another one or keep it and
    // clear the pointer. Whatever is left in Packet afterwards is freed here. A fragment that does
    // not complete its datagram counts as an error status.
    EFI_STATUS Status = PreprocessIp4Packet(Service, &Packet, Head, Room + 20, OptionLength, Flags);
    if (!EFI_ERROR(Status) && Data != nullptr) *Data = Contents(Packet);
    if (Packet != nullptr) PacketFree(Packet);
    return Status;
  }

  UINTN Entries() const { return Service->ReassemblyCount; }

  UINTN Before = 0;
  IP4_NIC_SERVICE *Service = nullptr;
  IP4_LINK_INTERFACE *Interface = nullptr;
};

// Mangle is a plain function pointer, so the lambdas in the table cannot capture anything.
struct HeaderCase {
  const char *Name;
  void (*Mangle)(Bytes &Frame);
  bool Accepted;
};

// Recomputes the checksum after a change, so that a frame is refused for the changed field and not
// for a stale checksum. The length is taken from the changed header: 0x4F means 60 bytes, which is
// just what a 20-byte header with 40 bytes of payload offers.
void Fix(Bytes &F) {
  F[10] = F[11] = 0;
  UINT16 Sum = Checksum(F.data(), (F[0] & 0xF) * 4);
  F[10] = (UINT8)(Sum >> 8);
  F[11] = (UINT8)Sum;
}

TEST_F(Ip4InputTest, HeaderChecks) {
  const HeaderCase Cases[] = {
      {"well formed", [](Bytes &) {}, true},
      {"link padding behind the datagram is trimmed", [](Bytes &F) { F.resize(F.size() + 6, 0xEE); }, true},
      {"frame shorter than its total length", [](Bytes &F) { F.pop_back(); }, false},
      {"version 6",
       [](Bytes &F) {
         F[0] = 0x65;
         Fix(F);
       },
       false},
      {"header length 4 words",
       [](Bytes &F) {
         F[0] = 0x44;
         Fix(F);
       },
       false},
      {"header longer than the datagram",
       [](Bytes &F) {
         // The header now claims 15 words, 60 bytes, while the total length says 40.
         F[0] = 0x4F;
         F[2] = 0;
         F[3] = 40;
         Fix(F);
       },
       false},
      {"wrong checksum", [](Bytes &F) { F[10] ^= 0x01; }, false},
      {"checksum field 0 does not skip the check", [](Bytes &F) { F[10] = F[11] = 0; }, false},
      {"not for this host",
       [](Bytes &F) {
         F[19] = 77;
         Fix(F);
       },
       false},
      {"subnet broadcast",
       [](Bytes &F) {
         F[19] = 255;
         Fix(F);
       },
       true},
      {"limited broadcast from our subnet",
       [](Bytes &F) {
         F[16] = F[17] = F[18] = F[19] = 255;
         Fix(F);
       },
       true},
      {"limited broadcast from outside every subnet",
       [](Bytes &F) {
         F[16] = F[17] = F[18] = F[19] = 255;
         F[12] = 192;
         Fix(F);
       },
       false},
      {"fragment offset beyond 65,535",
       [](Bytes &F) {
         // The largest offset, 0x1FFF, stands for 65,528 bytes. With 40 bytes of payload the
         // datagram would end at 65,568.
         F[6] = 0x1F;
         F[7] = 0xFF;
         Fix(F);
       },
       false},
  };
  Datagram D;
  D.Payload = Pattern(40);
  for (const HeaderCase &Case : Cases) {
    Bytes Frame = Build(D);
    Case.Mangle(Frame);
    Bytes Data;
    EFI_STATUS Status = Feed(Frame, &Data);
    EXPECT_EQ(!EFI_ERROR(Status), Case.Accepted) << Case.Name;
    if (Case.Accepted && !EFI_ERROR(Status)) EXPECT_EQ(Data, D.Payload) << Case.Name;
  }
  // Refused frames must not leave an entry behind either, including the one that looks like a
  // fragment.
  EXPECT_EQ(Entries(), 0u);
}

TEST_F(Ip4InputTest, OptionsChecks) {
  // For the route options the second byte is the length and the third a pointer that starts at 4.
  // Length 7 holds one address; pointer 4 means that it is still to be used, and pointer 8 lies
  // past the end, so the source route is complete. In the 0x44 row a length of 12 is claimed in a
  // list of 4 bytes.
  struct OptionCase {
    const char *Name;
    Bytes Options;
    bool Accepted;
  } Cases[] = {
      {"NOPs and EOL", {1, 1, 1, 0}, true},
      {"record route, empty", {7, 7, 4, 0, 0, 0, 0, 0}, true},
      {"record route, length 2", {7, 2, 4, 0}, false},
      {"loose source route not at its end", {0x83, 7, 4, 0, 0, 0, 0, 0}, false},
      {"loose source route completed", {0x83, 7, 8, 1, 2, 3, 4, 0}, true},
      {"option length beyond the list", {0x44, 12, 0, 0}, false},
      {"length byte missing", {1, 1, 1, 0x44}, false},
      {"unknown option, length 1", {0x44, 1, 0, 0}, false},
  };
  for (const OptionCase &Case : Cases) {
    Datagram D;
    D.Options = Case.Options;
    D.Payload = Pattern(16);
    Bytes Data;
    EXPECT_EQ(!EFI_ERROR(Feed(Build(D), &Data)), Case.Accepted) << Case.Name;
  }
}

// Offset and Length count payload bytes. Each piece must lie inside the payload it is cut from.
struct Piece {
  UINT16 Offset;
  UINT16 Length;
  bool More;
};

// Cuts Payload into the given pieces (fragments of one datagram, sent in the order listed).
std::vector<Bytes> Fragments(const Bytes &Payload, const std::vector<Piece> &Pieces, UINT16 Id = 0x4321) {
  std::vector<Bytes> Out;
  for (const Piece &P : Pieces) {
    Datagram D;
    // The pieces share the ID as well as the default addresses and protocol, which makes them
    // fragments of one datagram.
    D.Id = Id;
    D.Offset = P.Offset;
    D.More = P.More;
    D.Payload.assign(Payload.begin() + P.Offset, Payload.begin() + P.Offset + P.Length);
    Out.push_back(Build(D));
  }
  return Out;
}

TEST_F(Ip4InputTest, ReassemblesInEveryOrder) {
  const Bytes Payload = Pattern(3000);
  // Overlapping pieces are cut from the same payload, so they agree on the shared bytes. In the
  // predecessor case the second piece runs from 1000 to 2960 and repeats 480 bytes of the first,
  // which ends at 1480.
  struct OrderCase {
    const char *Name;
    std::vector<Piece> Pieces;
  } Cases[] = {
      {"in order", {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}}},
      {"reverse", {{2960, 40, false}, {1480, 1480, true}, {0, 1480, true}}},
      {"last first", {{2960, 40, false}, {0, 1480, true}, {1480, 1480, true}}},
      {"duplicate middle", {{0, 1480, true}, {1480, 1480, true}, {1480, 1480, true}, {2960, 40, false}}},
      {"overlaps the end of its predecessor", {{0, 1480, true}, {1000, 1960, true}, {2960, 40, false}}},
      {"overlaps the start of its successor", {{1480, 1520, false}, {0, 2000, true}}},
      {"one covering smaller ones", {{8, 8, true}, {800, 16, true}, {0, 2960, true}, {2960, 40, false}}},
      {"same start, longer one second", {{0, 800, true}, {0, 1600, true}, {1600, 1400, false}}},
      {"same start, shorter one second", {{0, 1600, true}, {0, 800, true}, {1600, 1400, false}}},
      {"many small ones shuffled",
       {{64, 64, true}, {2944, 56, false}, {0, 64, true}, {128, 1408, true}, {1536, 1408, true}}},
  };
  for (const OrderCase &Case : Cases) {
    // The cases all use the same ID, so each depends on the previous one having left nothing in
    // the table.
    std::vector<Bytes> Frames = Fragments(Payload, Case.Pieces);
    Bytes Data;
    UINTN Complete = 0;
    for (const Bytes &Frame : Frames) {
      if (!EFI_ERROR(Feed(Frame, &Data))) ++Complete;
    }
    // Exactly one fragment may complete the datagram. Zero would mean that a gap was seen where
    // there is none, and two that a piece was delivered again.
    EXPECT_EQ(Complete, 1u) << Case.Name;
    EXPECT_EQ(Data, Payload) << Case.Name;
    EXPECT_EQ(Entries(), 0u) << Case.Name;
    // The byte count must return to zero too, even where overlapping or duplicate pieces were
    // trimmed or dropped.
    EXPECT_EQ(Service->ReassemblyBytes, 0u) << Case.Name;
  }
}

TEST_F(Ip4InputTest, RefusesBrokenFragments) {
  const Bytes Payload = Pattern(2048);
  struct BrokenCase {
    const char *Name;
    Datagram Fragment;
  };
  Datagram DontFragment;
  DontFragment.Offset = 8;
  DontFragment.DontFragment = true;
  DontFragment.Payload = Pattern(16);
  // 1,001 is 125 * 8 + 1, so no following fragment could start where this one ends.
  Datagram Odd;
  Odd.More = true;
  Odd.Payload = Pattern(1001);
  Datagram Empty;
  Empty.More = true;
  Empty.Offset = 64;
  const BrokenCase Cases[] = {
      {"don't-fragment set", DontFragment}, {"non-last fragment of 1,001 bytes", Odd}, {"empty fragment", Empty}};
  for (const BrokenCase &Case : Cases) {
    EXPECT_TRUE(EFI_ERROR(Feed(Build(Case.Fragment)))) << Case.Name;
    EXPECT_EQ(Entries(), 0u) << Case.Name;
  }
}

TEST_F(Ip4InputTest, TeardropPairDeliversNothingAndAgesOut) {
  const Bytes Payload = Pattern(64);
  // The second fragment lies inside the first and claims to be the last one.
  std::vector<Bytes> Frames = Fragments(Payload, {{0, 40, true}, {24, 8, false}});
  // The first piece holds bytes 0 to 39, while the second ends the datagram at 32. The
  // contradiction delivers nothing, but the entry stays until it ages out.
  for (const Bytes &Frame : Frames) EXPECT_TRUE(EFI_ERROR(Feed(Frame)));
  EXPECT_EQ(Entries(), 1u);
  // Each call counts as one second. The entry must survive one call fewer than its lifetime and go
  // with the next, which pins the limit from both sides.
  for (int Second = 0; Second < IP4_REASSEMBLY_LIFE - 1; ++Second) AgeReassemblyTable(Service);
  EXPECT_EQ(Entries(), 1u);
  AgeReassemblyTable(Service);
  EXPECT_EQ(Entries(), 0u);
  EXPECT_EQ(Service->Counters.ReassemblyExpired, 1u);
}

TEST_F(Ip4InputTest, DataBeyondTheLastFragmentIsDropped) {
  const Bytes Payload = Pattern(144);
  // The "last" fragment ends at 96, but another fragment holds bytes up to 144.
  std::vector<Bytes> Frames = Fragments(Payload, {{0, 48, true}, {96, 48, true}, {48, 48, false}});
  for (const Bytes &Frame : Frames) EXPECT_TRUE(EFI_ERROR(Feed(Frame)));
  // Here the entry is dropped as soon as the last fragment arrives, without waiting for its time
  // to run out.
  EXPECT_EQ(Entries(), 0u);
}

TEST_F(Ip4InputTest, ReassemblyIsBounded) {
  const Bytes Payload = Pattern(64);
  // Many datagrams that never complete: the oldest go, the table stays inside its bounds.
  for (UINT16 Id = 0; Id < 200; ++Id) {
    // Each ID opens an entry of its own, and the lone first piece promises more that never comes.
    std::vector<Bytes> Frames = Fragments(Payload, {{0, 16, true}}, Id);
    EXPECT_TRUE(EFI_ERROR(Feed(Frames[0])));
    EXPECT_LE(Entries(), (UINTN)IP4_REASSEMBLY_MAX_ENTRIES);
  }
  EXPECT_GT(Service->Counters.ReassemblyEvicted, 0u);
  // A datagram started after the flood still completes.
  Bytes Data;
  // ID 999 lies outside the flood's 0 to 199, so these pieces cannot join an entry that is still
  // held.
  std::vector<Bytes> Frames = Fragments(Payload, {{0, 32, true}, {32, 32, false}}, 999);
  EXPECT_TRUE(EFI_ERROR(Feed(Frames[0])));
  EXPECT_FALSE(EFI_ERROR(Feed(Frames[1], &Data)));
  EXPECT_EQ(Data, Payload);
}

TEST_F(Ip4InputTest, BigDatagramsAreBoundedByBytes) {
  // 60 KB datagrams missing their last piece: held bytes stay under the byte bound.
  const Bytes Payload = Pattern(60000);
  for (UINT16 Id = 0; Id < 40; ++Id) {
    // Both pieces have more fragments to follow, and their lengths are multiples of 8, so they are
    // well formed and kept. They end at 59,992; 40 such datagrams offer about 2.4 million bytes in
    // total.
    std::vector<Bytes> Frames = Fragments(Payload, {{0, 30000, true}, {30000, 29992, true}}, Id);
    for (const Bytes &Frame : Frames) EXPECT_TRUE(EFI_ERROR(Feed(Frame)));
    EXPECT_LE(Service->ReassemblyBytes, (UINTN)IP4_REASSEMBLY_MAX_BYTES);
  }
  // Proves that the limit was really reached; otherwise the check in the loop could pass without
  // anything having been evicted.
  EXPECT_GT(Service->Counters.ReassemblyEvicted, 0u);
}

}  // namespace
