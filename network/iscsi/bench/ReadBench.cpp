// Sequential READ of the whole 64 MiB LUN of a tgt target in 128 KiB READ(16) commands, one at a time,
// by the session code over the host TCP stand-in, then libiscsi's iscsi-perf (-m 1 -b 256: one
// outstanding 128 KiB read) on the same target. Prints both rates and their ratio. Not a test: run by
// hand from a release build; figures in ReadBench.txt.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/tcp/Tcp.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/iscsi/IscsiSession.h"
#include "network/iscsi/tests/fixture/TgtFixture.h"

using iscsi_fixture::TgtTarget;

static double ReadAll(ISCSI_SESSION_RECORD *S, UINT64 Bytes, bool Check, const TgtTarget &T) {
  const UINT32 Blocks = 256;
  std::vector<UINT8> Buffer(Blocks * 512);
  UINT8 Sense[32];
  const UINT8 Lun[8] = {0, 1, 0, 0, 0, 0, 0, 0};
  auto Start = std::chrono::steady_clock::now();
  for (UINT64 Lba = 0; Lba * 512 < Bytes; Lba += Blocks) {
    UINT8 Cdb[16] = {0x88};
    for (int I = 0; I < 8; I++) Cdb[2 + I] = (UINT8)(Lba >> (56 - 8 * I));
    Cdb[12] = Blocks >> 8;
    Cdb[13] = Blocks & 0xFF;
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET R{};
    R.Timeout = 50000000;
    R.Cdb = Cdb;
    R.CdbLength = 16;
    R.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
    R.InDataBuffer = Buffer.data();
    R.InTransferLength = (UINT32)Buffer.size();
    R.SenseData = Sense;
    R.SenseDataLength = sizeof Sense;
    EFI_STATUS Status = RunScsiCommand(S, Lun, &R);
    if (Status != EFI_SUCCESS || R.TargetStatus != 0) {
      // The unit attention of the new nexus: take it and read the same blocks again.
      if (Status == EFI_SUCCESS && R.TargetStatus == 2 && (Sense[2] & 0x0F) == 6) {
        Lba -= Blocks;
        continue;
      }
      std::fprintf(stderr, "READ at %llu failed: %llx status %u\n", (unsigned long long)Lba, (unsigned long long)Status,
                   R.TargetStatus);
      return -1;
    }
    if (Check && Buffer != T.ReadBacking(Lba * 512, Buffer.size())) {
      std::fprintf(stderr, "data differs at LBA %llu\n", (unsigned long long)Lba);
      return -1;
    }
  }
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  return (double)Bytes / Seconds / (1024.0 * 1024.0);
}

int main(int argc, char **argv) {
  int Rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::string Error;
  auto T = TgtTarget::Start({}, &Error);
  if (!T) {
    std::fprintf(stderr, "tgt: %s\n", Error.c_str());
    return 1;
  }
  testing_support::BootHostImage();
  auto *Service = host::tcp::InstallTcp4Service();
  ISCSI_CONTROLLER_CONTEXT Context{};
  Context.Controller = host::tcp::Tcp4ServiceHandle(Service);
  Context.BindingHandle = gImageHandle;
  ISCSI_ATTEMPT_RECORD A;
  InitDefaultAttempt(&A, 1);
  A.Configured = 1;
  A.AuthenticationType = ISCSI_AUTH_TYPE_NONE;
  memcpy(A.LocalIp.v4.Addr, TgtTarget::AddressBytes, 4);
  A.SubnetMask.Addr[0] = 255;
  memcpy(A.TargetIp.v4.Addr, TgtTarget::AddressBytes, 4);
  A.TargetPort = T->Config().Port;
  strcpy(A.TargetName, T->Config().TargetName.c_str());
  A.Isid[0] = 0x80;
  ISCSI_SESSION_RECORD *S = CreateSession(&Context, &A, "iqn.2026-12.org.example.firmware:bench");
  if (PerformSessionLogin(S) != EFI_SUCCESS) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  const UINT64 Bytes = T->Config().LunBytes;
  if (ReadAll(S, Bytes, true, *T) < 0) return 1;  // checked pass, also warms the target's page cache
  double Best = 0;
  for (int I = 0; I < Rounds; I++) {
    double Rate = ReadAll(S, Bytes, false, *T);
    if (Rate < 0) return 1;
    std::printf("session round %d: %.1f MiB/s\n", I + 1, Rate);
    if (Rate > Best) Best = Rate;
  }
  TearDownSession(S);
  FreeSession(S);
  testing_support::ShutdownHostImage();

  double PerfBest = 0;
  for (int I = 0; I < Rounds; I++) {
    std::string Out;
    auto Start = std::chrono::steady_clock::now();
    // iscsi-perf runs until stopped; it is stopped after 10 s, by then its running average is steady.
    int Rc = iscsi_fixture::RunTool(
        {"iscsi-perf", "-i", "iqn.2026-12.org.example.firmware:perf", "-m", "1", "-b", "256", T->Url()}, {}, &Out,
        10000);
    double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    // Its lines end "iops average N (R MB/s), ..." (MB there is 2^20 bytes: 2582 iops of 128 KiB = 322).
    size_t At = Out.rfind("iops average");
    double Rate = 0;
    if (At != std::string::npos) {
      size_t Open = Out.find('(', At);
      if (Open != std::string::npos) Rate = std::atof(Out.c_str() + Open + 1);
    }
    std::printf("iscsi-perf round %d (exit %d, %.1f s): %.1f MiB/s\n", I + 1, Rc, Seconds, Rate);
    if (Rate > PerfBest) PerfBest = Rate;
  }
  std::printf("best: session %.1f MiB/s, iscsi-perf %.1f MiB/s, ratio %.2f\n", Best, PerfBest,
              PerfBest > 0 ? Best / PerfBest : 0.0);
  T->Stop();
  return 0;
}
