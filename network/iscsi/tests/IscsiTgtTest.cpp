// The session against a real target (Debian's tgt, through the fixture): logins with no
// authentication, one-way and mutual CHAP, refused secrets, and SCSI commands whose data is checked
// against the backing file.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/tcp/Tcp.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/iscsi/IscsiSession.h"
#include "network/iscsi/tests/fixture/TgtFixture.h"

namespace {

using iscsi_fixture::PatternByte;
using iscsi_fixture::TgtConfig;
using iscsi_fixture::TgtTarget;

// Each test starts its own target process, logs a session in over the host's TCP service and sends
// SCSI commands through it. The order is fixed: Start fills in Attempt and Context, UseChap may
// then change the credentials, Login creates the session from both, and Scsi needs that session
// logged in. Attempt, Session and the Sense buffer are shared fixture state, so sense data has to
// be read before the next command. Data is compared with the backing file as well as with what the
// session reads back, so an error made alike in both directions still shows.
constexpr const char *kInitiator = "iqn.2026-12.org.example.firmware:initiator";
// The number sits in the second of the eight bytes, the same layout that the text "1" gives.
const UINT8 kLun1[8] = {0, 1, 0, 0, 0, 0, 0, 0};

constexpr const char *kUser = "fw-initiator";
constexpr const char *kSecret = "initiator-sec-1";  // 15
constexpr const char *kTargetUser = "fw-target";
constexpr const char *kTargetSecret = "target-secret-22";  // 16

// Owns the target, the host image and at most one session. A test that logs in again must free the
// earlier session itself, because Login overwrites the pointer.
class Tgt : public ::testing::Test {
 protected:
  void Start(const TgtConfig &Config) {
    std::string Error;
    Target = TgtTarget::Start(Config, &Error);
    ASSERT_NE(Target, nullptr) << Error;
    testing_support::BootHostImage();
    Service = host::tcp::InstallTcp4Service();
    ASSERT_NE(Service, nullptr);
    memset(&Context, 0, sizeof Context);
    Context.Controller = host::tcp::Tcp4ServiceHandle(Service);
    Context.BindingHandle = gImageHandle;
    InitDefaultAttempt(&Attempt, 1);
    Attempt.Configured = 1;
    Attempt.IscsiMode = ISCSI_MODE_ENABLED;
    Attempt.AuthenticationType = ISCSI_AUTH_TYPE_NONE;
    memcpy(Attempt.LocalIp.v4.Addr, TgtTarget::AddressBytes, 4);
    // The local and the target address are the same bytes, so they share a subnet under any mask.
    const UINT8 Mask[4] = {255, 0, 0, 0};
    memcpy(Attempt.SubnetMask.Addr, Mask, 4);
    memcpy(Attempt.TargetIp.v4.Addr, TgtTarget::AddressBytes, 4);
    Attempt.TargetPort = Target->Config().Port;
    strcpy(Attempt.TargetName, Target->Config().TargetName.c_str());
    const UINT8 Isid[6] = {0x80, 0x00, 0x12, 0x34, 0x00, 0x01};
    memcpy(Attempt.Isid, Isid, 6);
    memcpy(Attempt.BootLun, kLun1, 8);
  }
  // Changes only the stored attempt, so it takes effect at the next Login. The reverse name and
  // secret are filled in for one-way CHAP too; ChapType tells the two apart.
  void UseChap(const char *Secret, UINT8 Type = ISCSI_CHAP_ONE_WAY, const char *ReverseSecret = kTargetSecret) {
    Attempt.AuthenticationType = ISCSI_AUTH_TYPE_CHAP;
    Attempt.ChapType = Type;
    strcpy(Attempt.ChapName, kUser);
    strcpy(Attempt.ChapSecret, Secret);
    strcpy(Attempt.ReverseChapName, kTargetUser);
    strcpy(Attempt.ReverseChapSecret, ReverseSecret);
  }
  // Session stays set when the login fails, so that the test or TearDown can still free it.
  EFI_STATUS Login() {
    Session = CreateSession(&Context, &Attempt, kInitiator);
    return PerformSessionLogin(Session);
  }
  // The session goes first, while the TCP service and the target it talks to still exist, then the
  // host image, then the target. Each step has its own check because Start can stop halfway.
  void TearDown() override {
    if (Session != nullptr) {
      TearDownSession(Session);
      FreeSession(Session);
    }
    if (Service != nullptr) testing_support::ShutdownHostImage();
    if (Target) Target->Stop();
  }

  // One command; the SCSI status and sense land in the returned packet.
  EFI_STATUS Scsi(std::vector<UINT8> Cdb, UINT8 Direction, std::vector<UINT8> *Data,
                  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Out = nullptr) {
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET R{};
    R.Timeout = 50000000;  // 5 s
    R.Cdb = Cdb.data();
    R.CdbLength = (UINT8)Cdb.size();
    R.DataDirection = Direction;
    if (Direction == EFI_EXT_SCSI_DATA_DIRECTION_READ) {
      R.InDataBuffer = Data->data();
      R.InTransferLength = (UINT32)Data->size();
    } else {
      R.OutDataBuffer = Data->data();
      R.OutTransferLength = (UINT32)Data->size();
    }
    R.SenseData = Sense;
    R.SenseDataLength = sizeof Sense;
    // The returned status tells only whether the exchange worked. A command the target rejects
    // still gives EFI_SUCCESS, with the SCSI status in R.TargetStatus and the details in Sense.
    EFI_STATUS Status = RunScsiCommand(Session, kLun1, &R);
    if (Out != nullptr) *Out = R;
    return Status;
  }
  // Builds a 16-byte command with the block address in bytes 2 to 9 and the block count in bytes
  // 10 to 13, high byte first. Address 1000 puts 03 E8 in bytes 8 and 9; 600 blocks put 02 58 in
  // bytes 12 and 13.
  static std::vector<UINT8> Rw16(UINT8 Op, UINT64 Lba, UINT32 Blocks) {
    std::vector<UINT8> C(16, 0);
    C[0] = Op;
    for (int I = 0; I < 8; I++) C[2 + I] = (UINT8)(Lba >> (56 - 8 * I));
    for (int I = 0; I < 4; I++) C[10 + I] = (UINT8)(Blocks >> (24 - 8 * I));
    return C;
  }
  // Test unit ready until the target has reported its unit attentions.
  void ClearUnitAttention() {
    std::vector<UINT8> None;
    // A target may hold more than one attention and reports them one command at a time, so the
    // loop asks up to four times and ends at the first good status.
    for (int I = 0; I < 4; I++) {
      EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET R;
      ASSERT_EQ(Scsi({0x00, 0, 0, 0, 0, 0}, EFI_EXT_SCSI_DATA_DIRECTION_READ, &None, &R), EFI_SUCCESS);
      if (R.TargetStatus == 0) return;
      ASSERT_EQ(R.TargetStatus, 0x02);
      ASSERT_GE(R.SenseDataLength, 14);
      // The low four bits of byte 2 are the sense key.
      EXPECT_EQ(Sense[2] & 0x0F, 0x06) << "not a unit attention";
    }
    FAIL() << "unit attention did not clear";
  }

  std::unique_ptr<TgtTarget> Target;
  host::tcp::Tcp4Service *Service = nullptr;
  ISCSI_CONTROLLER_CONTEXT Context;
  ISCSI_ATTEMPT_RECORD Attempt;
  ISCSI_SESSION_RECORD *Session = nullptr;
  UINT8 Sense[96] = {};
};

TEST_F(Tgt, LoginWithoutAuthenticationAndCommands) {
  Start({});
  // A failed ASSERT inside Start returns from Start only, so the test has to stop itself.
  if (HasFatalFailure()) return;
  ASSERT_EQ(Login(), EFI_SUCCESS);
  EXPECT_EQ(Session->State, ISCSI_SESSION_STATE_LOGGED_IN);
  EXPECT_NE(Session->Tsih, 0);
  EXPECT_EQ(Target->SessionCount(), 1);

  // The first command after the login meets the unit attention of the new nexus; the sense path
  // carries it to the caller.
  std::vector<UINT8> Inquiry(96);
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET R;
  ASSERT_EQ(Scsi({0x00, 0, 0, 0, 0, 0}, EFI_EXT_SCSI_DATA_DIRECTION_READ, &Inquiry, &R), EFI_SUCCESS);
  ASSERT_EQ(R.TargetStatus, 0x02);
  ASSERT_GE(R.SenseDataLength, 14);
  EXPECT_EQ(Sense[2] & 0x0F, 0x06);  // unit attention
  EXPECT_EQ(Sense[12], 0x29);        // power on, reset or bus device reset occurred
  ClearUnitAttention();

  // Byte 4 is the allocation length and matches the 96-byte buffer.
  ASSERT_EQ(Scsi({0x12, 0, 0, 0, 96, 0}, EFI_EXT_SCSI_DATA_DIRECTION_READ, &Inquiry, &R), EFI_SUCCESS);
  EXPECT_EQ(R.TargetStatus, 0);
  EXPECT_EQ(Inquiry[0] & 0x1F, 0) << "not a direct-access device";
  // The length now holds what arrived, and standard inquiry data has at least 36 bytes.
  EXPECT_GE(R.InTransferLength, 36u);

  // READ CAPACITY(16) answers with the last block address in bytes 0 to 7 and the block size in
  // bytes 8 to 11, high byte first. The last address 131071 means 131072 blocks of 512 bytes, 64
  // MiB.
  std::vector<UINT8> Capacity(32);
  ASSERT_EQ(
      Scsi({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, EFI_EXT_SCSI_DATA_DIRECTION_READ, &Capacity, &R),
      EFI_SUCCESS);
  EXPECT_EQ(R.TargetStatus, 0);
  UINT64 LastLba = 0;
  for (int I = 0; I < 8; I++) LastLba = LastLba << 8 | Capacity[I];
  UINT32 BlockSize = (UINT32)Capacity[8] << 24 | Capacity[9] << 16 | Capacity[10] << 8 | Capacity[11];
  EXPECT_EQ(LastLba, 131071u);
  EXPECT_EQ(BlockSize, 512u);

  // READ(16) at the start, across the middle and at the end, checked against the backing file.
  for (UINT64 Lba : {UINT64{0}, UINT64{65535}, UINT64{131071 - 255}}) {
    std::vector<UINT8> Data(256 * 512);
    // The last of the three reads starts at 130816 and ends exactly on block 131071.
    ASSERT_EQ(Scsi(Rw16(0x88, Lba, 256), EFI_EXT_SCSI_DATA_DIRECTION_READ, &Data, &R), EFI_SUCCESS) << Lba;
    EXPECT_EQ(R.TargetStatus, 0);
    EXPECT_EQ(R.InTransferLength, Data.size());
    EXPECT_EQ(Data, Target->ReadBacking(Lba * 512, Data.size())) << Lba;
  }

  // WRITE(16) of 300 KiB (immediate, unsolicited and solicited data), visible in the file and read back.
  std::vector<UINT8> Written(600 * 512);
  // I * 13 alone repeats every 256 bytes and would make all blocks equal; adding the block number
  // makes neighbouring blocks differ, so a swapped or shifted one is noticed.
  for (size_t I = 0; I < Written.size(); I++) Written[I] = (UINT8)(I * 13 + (I >> 9));
  ASSERT_EQ(Scsi(Rw16(0x8A, 1000, 600), EFI_EXT_SCSI_DATA_DIRECTION_WRITE, &Written, &R), EFI_SUCCESS);
  EXPECT_EQ(R.TargetStatus, 0);
  EXPECT_EQ(Target->ReadBacking(1000 * 512, Written.size()), Written);
  std::vector<UINT8> Back(Written.size());
  ASSERT_EQ(Scsi(Rw16(0x88, 1000, 600), EFI_EXT_SCSI_DATA_DIRECTION_READ, &Back, &R), EFI_SUCCESS);
  EXPECT_EQ(Back, Written);
  // The neighbours are untouched.
  EXPECT_EQ(Target->ReadBacking(999 * 512 + 511, 1)[0], PatternByte(999 * 512 + 511));
  // Block 1600 is the first one behind the 600 written from 1000 on.
  EXPECT_EQ(Target->ReadBacking(1600 * 512, 1)[0], PatternByte(1600 * 512));

  // A read past the end comes back as CHECK CONDITION with sense, not as data.
  std::vector<UINT8> Beyond(512);
  ASSERT_EQ(Scsi(Rw16(0x88, 131072, 1), EFI_EXT_SCSI_DATA_DIRECTION_READ, &Beyond, &R), EFI_SUCCESS);
  EXPECT_EQ(R.TargetStatus, 0x02);
  ASSERT_GE(R.SenseDataLength, 14);
  EXPECT_EQ(Sense[2] & 0x0F, 0x05);  // illegal request

  // The record stays allocated after this, so its state can be read; TearDown calls this again and
  // then frees it.
  TearDownSession(Session);
  EXPECT_EQ(Session->State, ISCSI_SESSION_STATE_FAILED);
}

TEST_F(Tgt, OneWayChap) {
  TgtConfig C;
  C.IncomingUser = kUser;
  C.IncomingSecret = kSecret;
  C.FillPattern = false;
  C.LunBytes = 1u << 20;
  Start(C);
  if (HasFatalFailure()) return;
  // No credentials, then a wrong secret: refused.
  EXPECT_NE(Login(), EFI_SUCCESS);
  FreeSession(Session);
  // Same length as the right secret and different only in the last character.
  UseChap("initiator-sec-X");
  EXPECT_EQ(Login(), EFI_PROTOCOL_ERROR);
  FreeSession(Session);
  // Without this, a later TearDown could free the same session twice.
  Session = nullptr;
  EXPECT_EQ(Target->SessionCount(), 0);
  UseChap(kSecret);
  ASSERT_EQ(Login(), EFI_SUCCESS);
  EXPECT_EQ(Target->SessionCount(), 1);
  ClearUnitAttention();
}

TEST_F(Tgt, MutualChap) {
  TgtConfig C;
  C.IncomingUser = kUser;
  C.IncomingSecret = kSecret;
  C.OutgoingUser = kTargetUser;
  C.OutgoingSecret = kTargetSecret;
  // The LUN is then all zeros, which the read at the end of the test expects.
  C.FillPattern = false;
  C.LunBytes = 1u << 20;
  Start(C);
  if (HasFatalFailure()) return;
  // The target answers our challenge with its own secret; one we do not expect is refused.
  UseChap(kSecret, ISCSI_CHAP_MUTUAL, "target-secret-XX");
  // Here the target accepts our secret and the check that fails is our own, hence a different
  // status from the EFI_PROTOCOL_ERROR of a login the target refuses.
  EXPECT_EQ(Login(), EFI_SECURITY_VIOLATION);
  FreeSession(Session);
  Session = nullptr;
  UseChap(kSecret, ISCSI_CHAP_MUTUAL);
  ASSERT_EQ(Login(), EFI_SUCCESS);
  ClearUnitAttention();
  std::vector<UINT8> Data(4096);
  ASSERT_EQ(Scsi(Rw16(0x88, 0, 8), EFI_EXT_SCSI_DATA_DIRECTION_READ, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, std::vector<UINT8>(4096, 0));
}

}  // namespace
