// The store file format and its atomic replacement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "host/runtime/StoreFile.h"

namespace host::runtime {
namespace {

constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 NVBS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The damage cases rest on these sizes. "BootOrder" takes 20 bytes with its terminator and 4 of
// data, so its record is 56 bytes; "X" takes 4 and 1, so its record is 37. With the 32-byte header
// the file has 125 bytes. The two also differ in attributes.
std::vector<Variable> Sample() {
  return {Variable{u"BootOrder", kVendor, NVBS | EFI_VARIABLE_RUNTIME_ACCESS, {1, 0, 2, 0}},
          Variable{u"X", kVendor, NVBS, {0xFF}}};
}

std::vector<UINT8> ReadFile(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(In), {});
}

// Overwrites in place, without the temporary file of the code under test. The stream closes on
// return, so the bytes can be read back at once.
void WriteFile(const std::filesystem::path &Path, const std::vector<UINT8> &Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// Rewrites both checksums so that only the deeper checks can object.
void Reseal(std::vector<UINT8> &File) {
  // The order matters: the payload checksum sits in bytes 24 to 27, inside the 28 bytes the header
  // checksum covers, so the header has to be summed last.
  UINT32 PayloadCrc = Crc32(File.data() + 32, File.size() - 32);
  std::memcpy(&File[24], &PayloadCrc, 4);
  UINT32 HeaderCrc = Crc32(File.data(), 28);
  std::memcpy(&File[28], &HeaderCrc, 4);
}

TEST(RuntimeStoreFile, Crc32IsTheZlibOne) {
  // This is the published check value of CRC-32 for the nine digits; the length leaves out the
  // terminator.
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("", 0), 0u);
}

TEST(RuntimeStoreFile, VariablesRoundTrip) {
  std::vector<UINT8> File = EncodeContainer(kVariableFileMagic, EncodeVariables(Sample()));
  std::vector<UINT8> Payload;
  std::vector<Variable> Back;
  std::string Why;
  ASSERT_TRUE(DecodeContainer(kVariableFileMagic, File, &Payload, &Why)) << Why;
  ASSERT_TRUE(DecodeVariables(Payload, &Back, &Why)) << Why;
  ASSERT_EQ(Back.size(), 2u);
  EXPECT_EQ(Back[0].Name, u"BootOrder");
  EXPECT_EQ(Back[0].Attributes, NVBS | EFI_VARIABLE_RUNTIME_ACCESS);
  EXPECT_EQ(Back[0].Data, (std::vector<UINT8>{1, 0, 2, 0}));
  EXPECT_TRUE(SameGuid(Back[1].Guid, kVendor));
  // The payload is exactly what the store accounts for.
  EXPECT_EQ(Payload.size(), VariableFootprint(Sample()[0]) + VariableFootprint(Sample()[1]));
}

TEST(RuntimeStoreFile, StateRoundTrips) {
  // Offset and zone are negative so that a lost sign would show, and the offset needs more than 32
  // bits.
  PersistentState State{-123456789012LL, -480, EFI_TIME_ADJUST_DAYLIGHT, 77};
  std::vector<UINT8> Payload;
  std::string Why;
  ASSERT_TRUE(DecodeContainer(kStateFileMagic, EncodeContainer(kStateFileMagic, EncodeState(State)), &Payload, &Why));
  PersistentState Back;
  ASSERT_TRUE(DecodeState(Payload, &Back, &Why));
  EXPECT_EQ(Back.ClockOffsetSeconds, State.ClockOffsetSeconds);
  EXPECT_EQ(Back.TimeZone, -480);
  EXPECT_EQ(Back.Daylight, EFI_TIME_ADJUST_DAYLIGHT);
  EXPECT_EQ(Back.HighMonotonicCount, 77u);
}

// What names the generated test, so it must be a unique identifier. Damage edits an encoded sample
// file in place.
struct DamageCase {
  const char *What;
  std::function<void(std::vector<UINT8> &)> Damage;
};

class RuntimeDamagedStoreFile : public ::testing::TestWithParam<DamageCase> {};

// Either stage may refuse the file, and the records are decoded only if the container was
// accepted. In both cases Why has to be filled, since it is the only explanation a caller gets.
TEST_P(RuntimeDamagedStoreFile, IsRejected) {
  std::vector<UINT8> File = EncodeContainer(kVariableFileMagic, EncodeVariables(Sample()));
  GetParam().Damage(File);
  std::vector<UINT8> Payload;
  std::vector<Variable> Variables;
  std::string Why;
  bool Accepted =
      DecodeContainer(kVariableFileMagic, File, &Payload, &Why) && DecodeVariables(Payload, &Variables, &Why);
  EXPECT_FALSE(Accepted);
  EXPECT_FALSE(Why.empty());
}

// Offsets in the sample: header 32 bytes, then record 1 (header 32, name 20, data 4), then record 2.
constexpr size_t kRecord1 = 32, kRecord2 = 32 + 32 + 20 + 4;

// The cases without Reseal must be caught by the container's magic, sizes or checksums. Those with
// it carry matching checksums again, so they pass that stage unless the version is wrong, and test
// the checks on single records.
INSTANTIATE_TEST_SUITE_P(Damage, RuntimeDamagedStoreFile,
                         ::testing::Values(DamageCase{"Empty", [](auto &F) { F.clear(); }},
                                           DamageCase{"TruncatedHeader", [](auto &F) { F.resize(20); }},
                                           DamageCase{"TruncatedPayload", [](auto &F) { F.pop_back(); }},
                                           DamageCase{"TrailingByte", [](auto &F) { F.push_back(0); }},
                                           DamageCase{"FlippedDataBit", [](auto &F) { F.back() ^= 1; }},
                                           DamageCase{"FlippedHeaderBit", [](auto &F) { F[17] ^= 0x10; }},
                                           DamageCase{"WrongMagic", [](auto &F) { F[0] = 'X'; }},
                                           DamageCase{"NewerVersion",
                                                      [](auto &F) {
                                                        F[8] = 2;
                                                        Reseal(F);
                                                      }},
                                           DamageCase{"NameNotTerminated",
                                                      [](auto &F) {
                                                        // The name starts at kRecord1 + 32 and has 20 bytes,
                                                        // so offset 18 is its last character, the
                                                        // terminator.
                                                        F[kRecord1 + 32 + 18] = 'z';
                                                        Reseal(F);
                                                      }},
                                           DamageCase{"NameTerminatedEarly",
                                                      [](auto &F) {
                                                        // Offset 4 is the third character. The name would
                                                        // end after "Bo" while its recorded size still says
                                                        // 20 bytes.
                                                        F[kRecord1 + 32 + 4] = 0;
                                                        Reseal(F);
                                                      }},
                                           DamageCase{"DataBeyondTheEnd",
                                                      [](auto &F) {
                                                        // The low byte of the data size goes from 1 to 200,
                                                        // although one byte is left in the file. Without a
                                                        // bounds check the decoder would read past the end.
                                                        F[kRecord2 + 24] = 200;
                                                        Reseal(F);
                                                      }},
                                           DamageCase{"OddNameSize",
                                                      [](auto &F) {
                                                        // The name size goes from 20 to 19, and a name of
                                                        // two-byte characters cannot have an odd size.
                                                        F[kRecord1 + 20] = 19;
                                                        Reseal(F);
                                                      }},
                                           DamageCase{"VolatileRecord",
                                                      [](auto &F) {
                                                        // This removes the non-volatile bit from the
                                                        // attributes, and a volatile variable has no place
                                                        // in a file.
                                                        F[kRecord2 + 16] = EFI_VARIABLE_BOOTSERVICE_ACCESS;
                                                        Reseal(F);
                                                      }},
                                           DamageCase{"Duplicate",
                                                      [](auto &F) {
                                                        // The record is copied out first, because growing a
                                                        // vector can move its storage while its own elements
                                                        // are being inserted.
                                                        std::vector<UINT8> Again(F.begin() + kRecord2, F.end());
                                                        F.insert(F.end(), Again.begin(), Again.end());
                                                        // The header must state the longer payload, 93 + 37
                                                        // = 130 bytes. Otherwise the file would be refused
                                                        // for its size and the repeated variable would never
                                                        // be looked at.
                                                        UINT64 Size = F.size() - 32;
                                                        std::memcpy(&F[16], &Size, 8);
                                                        Reseal(F);
                                                      }}),
                         [](const auto &Info) { return std::string(Info.param.What); });

// Every test works on one path in a folder of its own, so the temporary and set-aside files beside
// it can come only from that test.
class RuntimeStoreFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = std::filesystem::temp_directory_path() / ("runtime-storefile-" + std::to_string(getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(Folder);
    std::filesystem::create_directories(Folder);
    Path = (Folder / "vars").string();
  }
  void TearDown() override {
    SetCommitHook(nullptr);
    std::filesystem::remove_all(Folder);
  }
  std::filesystem::path Folder;
  std::string Path;
};

TEST_F(RuntimeStoreFileOnDisk, ReplaceWritesTheWholeFileAndLeavesNoTemporary) {
  std::string Why;
  ASSERT_TRUE(ReplaceFileAtomically(Path, {1, 2, 3}, &Why)) << Why;
  // The second content is shorter than the first, so writing over the old bytes without replacing
  // the file would leave a 3 at the end.
  ASSERT_TRUE(ReplaceFileAtomically(Path, {4, 5}, &Why)) << Why;
  EXPECT_EQ(ReadFile(Path), (std::vector<UINT8>{4, 5}));
  EXPECT_FALSE(std::filesystem::exists(Path + ".tmp"));
  std::vector<UINT8> Bytes;
  EXPECT_EQ(ReadWholeFile(Path, &Bytes, &Why), ReadResult::Read);
  EXPECT_EQ(Bytes, (std::vector<UINT8>{4, 5}));
  // A missing file has its own result, which lets a caller tell a first start from a failed read.
  EXPECT_EQ(ReadWholeFile(Path + ".none", &Bytes, &Why), ReadResult::Missing);
}

TEST_F(RuntimeStoreFileOnDisk, ReplaceIntoAMissingFolderFailsAndSaysWhy) {
  std::string Why;
  EXPECT_FALSE(ReplaceFileAtomically((Folder / "no" / "vars").string(), {1}, &Why));
  // The failure comes at the first step, creating the temporary file. The missing folder is
  // reported and not made.
  EXPECT_NE(Why.find("create"), std::string::npos);
}

TEST_F(RuntimeStoreFileOnDisk, CrashBeforeTheRenameKeepsTheOldFile) {
  std::string Why;
  ASSERT_TRUE(ReplaceFileAtomically(Path, {1, 2, 3}, &Why)) << Why;
  // The hook ends a child process in the middle of the replacement, leaving the files as a crash
  // would. Exit code 7 proves that the hook ran, since a completed replacement would end with 0.
  EXPECT_EXIT(
      {
        SetCommitHook([](CommitStage) { _exit(7); });
        ReplaceFileAtomically(Path, {9, 9, 9, 9}, &Why);
        _exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(ReadFile(Path), (std::vector<UINT8>{1, 2, 3}));
  // The abandoned temporary holds the new bytes, complete; the next replacement simply reuses its name.
  EXPECT_EQ(ReadFile(Path + ".tmp"), (std::vector<UINT8>{9, 9, 9, 9}));
  ASSERT_TRUE(ReplaceFileAtomically(Path, {5}, &Why)) << Why;
  EXPECT_EQ(ReadFile(Path), (std::vector<UINT8>{5}));
  EXPECT_FALSE(std::filesystem::exists(Path + ".tmp"));
}

TEST_F(RuntimeStoreFileOnDisk, DamagedFilesAreSetAsideUnderFreshNames) {
  WriteFile(Path, {1});
  EXPECT_EQ(SetDamagedFileAside(Path), Path + ".corrupt");
  WriteFile(Path, {2});
  // The first name is taken, so a number is added instead of overwriting the earlier damaged file.
  // The returned path is where the file went.
  EXPECT_EQ(SetDamagedFileAside(Path), Path + ".corrupt.1");
  EXPECT_EQ(ReadFile(Path + ".corrupt"), (std::vector<UINT8>{1}));
  EXPECT_EQ(ReadFile(Path + ".corrupt.1"), (std::vector<UINT8>{2}));
  EXPECT_FALSE(std::filesystem::exists(Path));
  EXPECT_EQ(SetDamagedFileAside(Path), "");  // nothing there to move
}

}  // namespace
}  // namespace host::runtime
