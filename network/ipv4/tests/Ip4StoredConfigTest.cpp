// The stored-record check over hostile bytes: every one-byte change and every truncation of a full
// record, resealed so the checksum passes and only the structure is judged. An accepted record must
// never lead a reader outside it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "library/memory/testing/HostImage.h"
#include "network/ipv4/Ip4Driver.h"

namespace {

using Bytes = std::vector<UINT8>;

void Seal(Bytes &Record) {
  if (Record.size() < 2) return;
  Record[0] = Record[1] = 0;
  UINT32 Sum = 0;
  for (size_t I = 0; I + 1 < Record.size(); I += 2) Sum += (UINT32)Record[I] << 8 | Record[I + 1];
  if (Record.size() & 1) Sum += (UINT32)Record.back() << 8;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  UINT16 Field = (UINT16)~Sum;
  Record[0] = (UINT8)(Field >> 8);
  Record[1] = (UINT8)Field;
}

// A record with all four storable items, laid out as written by the driver.
Bytes FullRecord() {
  Bytes R = {0,  0, 4,  0,  72, 0, 0, 0,  4,  0, 0, 0, 1,  0, 0,  0, 64,  0,   0,   0, 8, 0, 0, 0, 2, 0,
             0,  0, 60, 0,  0,  0, 4, 0,  0,  0, 3, 0, 0,  0, 52, 0, 0,   0,   8,   0, 0, 0, 4, 0, 0, 0,
             10, 0, 0,  53, 10, 0, 0, 54, 10, 0, 0, 1, 10, 0, 0,  2, 255, 255, 255, 0, 0, 0, 0, 0};
  Seal(R);
  return R;
}

// What a reader may rely on once a record is accepted, checked from the bytes alone.
void ExpectInside(const Bytes &R) {
  ASSERT_GE(R.size(), 4u);
  UINT16 Count = (UINT16)(R[2] | R[3] << 8);
  size_t TableEnd = 4 + 12 * (size_t)Count;
  ASSERT_LE(TableEnd, R.size());
  UINT32 Types = 0;
  for (size_t K = 0; K < Count; ++K) {
    const UINT8 *E = &R[4 + 12 * K];
    size_t Offset = E[0] | E[1] << 8;
    UINT32 Size, Type;
    std::memcpy(&Size, E + 4, 4);
    std::memcpy(&Type, E + 8, 4);
    EXPECT_GE(Offset, TableEnd);
    EXPECT_LE(Offset + (size_t)Size, R.size());
    EXPECT_TRUE(Type >= 1 && Type <= 4);
    EXPECT_EQ(Types & (1U << Type), 0u);
    Types |= 1U << Type;
    if (Type == 1) EXPECT_EQ(Size, 4u);
  }
}

class Ip4StoredConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::BootHostImage(); }
  void TearDown() override { testing_support::ShutdownHostImage(); }
};

TEST_F(Ip4StoredConfigCheck, AcceptsTheFullRecord) {
  Bytes R = FullRecord();
  EXPECT_EQ(CheckIp4StoredConfig(R.data(), R.size()), EFI_SUCCESS);
  R[60] ^= 1;  // checksum no longer matches
  EXPECT_EQ(CheckIp4StoredConfig(R.data(), R.size()), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(CheckIp4StoredConfig(nullptr, 0), EFI_VOLUME_CORRUPTED);
}

TEST_F(Ip4StoredConfigCheck, EveryOneByteChangeAndTruncationStaysInside) {
  const Bytes Full = FullRecord();
  size_t Accepted = 0;
  for (size_t At = 2; At < Full.size(); ++At) {
    for (int Value = 0; Value < 256; ++Value) {
      Bytes R = Full;
      R[At] = (UINT8)Value;
      Seal(R);
      // A copy of exactly the record's size, so ASan sees any read past it.
      auto *Exact = new UINT8[R.size()];
      std::memcpy(Exact, R.data(), R.size());
      if (CheckIp4StoredConfig(Exact, R.size()) == EFI_SUCCESS) {
        ++Accepted;
        ExpectInside(R);
      }
      delete[] Exact;
    }
  }
  EXPECT_GT(Accepted, 0u);
  for (size_t Length = 0; Length < Full.size(); ++Length) {
    Bytes R(Full.begin(), Full.begin() + Length);
    Seal(R);
    auto *Exact = new UINT8[Length == 0 ? 1 : Length];
    if (Length > 0) std::memcpy(Exact, R.data(), Length);
    if (CheckIp4StoredConfig(Exact, Length) == EFI_SUCCESS) ExpectInside(R);
    delete[] Exact;
  }
}

TEST_F(Ip4StoredConfigCheck, RandomRecordsStayInside) {
  std::mt19937 Random(1234);
  for (int Round = 0; Round < 200000; ++Round) {
    size_t Length = Random() % 96;
    Bytes R(Length);
    for (UINT8 &B : R) B = (UINT8)Random();
    // Mostly small counts and in-range offsets, or nothing would get past the table check.
    if (Length >= 4) {
      R[2] = (UINT8)(Random() % 6);
      R[3] = 0;
      for (size_t K = 0; K < R[2] && 4 + 12 * K + 12 <= Length; ++K) {
        R[4 + 12 * K] = (UINT8)(Random() % (Length + 8));
        R[4 + 12 * K + 1] = 0;
        R[4 + 12 * K + 5] = R[4 + 12 * K + 6] = R[4 + 12 * K + 7] = 0;
        R[4 + 12 * K + 4] = (UINT8)(Random() % 16);
        R[4 + 12 * K + 8] = (UINT8)(Random() % 6);
        R[4 + 12 * K + 9] = R[4 + 12 * K + 10] = R[4 + 12 * K + 11] = 0;
      }
    }
    Seal(R);
    auto *Exact = new UINT8[Length == 0 ? 1 : Length];
    if (Length > 0) std::memcpy(Exact, R.data(), Length);
    if (CheckIp4StoredConfig(Exact, Length) == EFI_SUCCESS) ExpectInside(R);
    delete[] Exact;
  }
}

}  // namespace
