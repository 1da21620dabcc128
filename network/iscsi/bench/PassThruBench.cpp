// Sequential READ(16) of a tgt LUN through the driver's extended SCSI pass-through (the road the SCSI disk
// driver takes), in 64 KiB and in 1 MiB requests, one at a time, against libiscsi's iscsi-perf with the
// same request size and one request in flight (-m 1; it keeps 32 by default) on the same target in the
// same run; and the time from the binding's Start to a logged-in session with the pass-through installed.
// Each round pairs an equally long run of the two, the order swapped from round to round, so both meet the
// same machine load; the figures are the medians over the rounds, the ratio the median of the rounds'
// ratios. The start time is given for the first Start (what a boot meets: nothing cached yet) and as the
// median of a few Start and Stop cycles after it. Prints every figure. Not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/runtime/Runtime.h"
#include "host/services/Services.h"
#include "host/tcp/Tcp.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/iscsi/IscsiDriver.h"
#include "network/iscsi/IscsiSession.h"
#include "network/iscsi/tests/fixture/TgtFixture.h"

using iscsi_fixture::TgtTarget;

namespace {

constexpr const char *kInitiator = "iqn.2026-12.org.example.firmware:bench";

// MiB/s of reading from LBA 0 in requests of Blocks blocks, wrapping at the end of the Bytes-byte LUN, for
// Seconds (one pass over the LUN when Seconds is 0); -1 on a failure.
double ReadThrough(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P, UINT64 Bytes, UINT32 Blocks, double Seconds) {
  std::vector<UINT8> Buffer(Blocks * 512ull);
  UINT8 Sense[32];
  UINT8 Target[TARGET_MAX_BYTES];
  memset(Target, 0xFF, sizeof Target);
  Target[0] = 0;
  UINT64 Lun = 0;
  UINT8 LunBytes[8] = {0, 1, 0, 0, 0, 0, 0, 0};
  memcpy(&Lun, LunBytes, 8);
  auto Start = std::chrono::steady_clock::now();
  UINT64 Read = 0;
  double Elapsed = 0;
  for (UINT64 Lba = 0;; Lba += Blocks) {
    if (Lba * 512 >= Bytes) {
      if (Seconds == 0) break;
      Lba = 0;
    }
    if (Seconds > 0) {
      Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
      if (Elapsed >= Seconds) break;
    }
    UINT8 Cdb[16] = {0x88};
    for (int I = 0; I < 8; I++) Cdb[2 + I] = UINT8(Lba >> (56 - 8 * I));
    for (int I = 0; I < 4; I++) Cdb[10 + I] = UINT8(Blocks >> (24 - 8 * I));
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET R{};
    R.Timeout = 50000000;
    R.Cdb = Cdb;
    R.CdbLength = 16;
    R.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
    R.InDataBuffer = Buffer.data();
    R.InTransferLength = UINT32(Buffer.size());
    R.SenseData = Sense;
    R.SenseDataLength = sizeof Sense;
    EFI_STATUS Status = P->PassThru(P, Target, Lun, &R, nullptr);
    if (Status == EFI_SUCCESS && R.TargetStatus == 2 && (Sense[2] & 0x0F) == 6) {
      Lba -= Blocks;  // the new nexus's unit attention: read the same blocks again
      continue;
    }
    if (Status != EFI_SUCCESS || R.TargetStatus != 0) {
      std::fprintf(stderr, "READ at %llu failed: %llx status %u\n", (unsigned long long)Lba, (unsigned long long)Status,
                   R.TargetStatus);
      return -1;
    }
    Read += Buffer.size();
  }
  Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  return double(Read) / Elapsed / (1024.0 * 1024.0);
}

// iscsi-perf's MiB/s with Blocks-block requests, one in flight, run for Seconds: its running average as
// printed at its last whole second; -1 when it failed. The rate is taken from its request count, so no
// reading of its MB unit is needed.
double Perf(const TgtTarget &T, int Blocks, int Seconds) {
  iscsi_fixture::PerfResult R =
      iscsi_fixture::RunIscsiPerf(T, "iqn.2026-12.org.example.firmware:perf", Seconds, Blocks, 1);
  if (!R.Ok) {
    std::fprintf(stderr, "iscsi-perf failed:\n%s\n", R.Output.c_str());
    return -1;
  }
  return R.AverageIops * Blocks * 512.0 / (1024.0 * 1024.0);
}

double Median(std::vector<double> V) {
  if (V.empty()) return 0;
  std::sort(V.begin(), V.end());
  size_t N = V.size();
  return N % 2 == 1 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  int Rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (Rounds < 1) Rounds = 1;
  std::string Error;
  iscsi_fixture::TgtConfig Config;
  Config.LunBytes = 256ull << 20;
  auto T = TgtTarget::Start(Config, &Error);
  if (!T) {
    std::fprintf(stderr, "tgt: %s\n", Error.c_str());
    return 1;
  }
  testing_support::BootHostImage();
  host::runtime::Install({});
  host::services::InstallAll();
  host::tcp::Tcp4Service *Service = host::tcp::InstallTcp4Service();
  EFI_HANDLE Nic = host::tcp::Tcp4ServiceHandle(Service);
  if (InitializeIscsiImage(gImageHandle, gST) != EFI_SUCCESS) return 1;
  std::string Name = kInitiator;
  UINTN Size = Name.size() + 1;
  IscsiInitiatorNameService.Set(&IscsiInitiatorNameService, &Size, Name.data());
  ISCSI_ATTEMPT_RECORD A;
  InitDefaultAttempt(&A, 1);
  A.Configured = 1;
  A.IscsiMode = ISCSI_MODE_ENABLED;
  A.AuthenticationType = ISCSI_AUTH_TYPE_NONE;
  strcpy(A.MacText, "52:54:00:12:34:57");
  memcpy(A.LocalIp.v4.Addr, TgtTarget::AddressBytes, 4);
  A.SubnetMask.Addr[0] = 255;
  memcpy(A.TargetIp.v4.Addr, TgtTarget::AddressBytes, 4);
  A.TargetPort = T->Config().Port;
  strcpy(A.TargetName, T->Config().TargetName.c_str());
  A.Isid[0] = 0x80;
  A.BootLun[1] = 1;
  SaveAttemptVariable(&A);
  UINT8 Order = 1;
  gRT->SetVariable(const_cast<CHAR16 *>(u"AttemptOrder"), &IscsiFormSetGuid, ISCSI_VARIABLE_ATTRIBUTES, 1, &Order);

  // Start and Stop a few times: one login on a shared machine is at the mercy of its scheduler.
  constexpr int kStarts = 5;
  std::vector<double> StartMs;
  for (int I = 0; I < kStarts; I++) {
    if (I > 0) IscsiBindingV4.Stop(&IscsiBindingV4, Nic, 0, nullptr);
    auto Begin = std::chrono::steady_clock::now();
    if (IscsiBindingV4.Start(&IscsiBindingV4, Nic, nullptr) != EFI_SUCCESS ||
        gIscsiDriverState->SelectedContext == nullptr) {
      std::fprintf(stderr, "Start did not log in\n");
      return 1;
    }
    StartMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Begin).count());
    std::printf("driver start to logged-in session, start %d: %.2f ms\n", I + 1, StartMs.back());
  }
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P = &gIscsiDriverState->SelectedContext->PassThru;
  const UINT64 Bytes = T->Config().LunBytes;
  if (ReadThrough(P, Bytes, 2048, 0) < 0) return 1;  // warms the target's page cache

  constexpr int kRoundSeconds = 3;
  struct Size_ {
    const char *Name;
    UINT32 Blocks;
    std::vector<double> Ours, Theirs, Ratios;
  } Sizes[] = {{"64 KiB", 128, {}, {}, {}}, {"1 MiB", 2048, {}, {}, {}}};
  for (auto &S : Sizes) {
    for (int I = 0; I < Rounds; I++) {
      double Ours = 0, Theirs = 0;
      for (int Turn = 0; Turn < 2; Turn++) {
        if ((Turn == 0) == (I % 2 == 0)) {
          Ours = ReadThrough(P, Bytes, S.Blocks, kRoundSeconds);
          if (Ours < 0) return 1;
        } else {
          // Its running average at its last whole second: kRoundSeconds of reading.
          Theirs = Perf(*T, int(S.Blocks), kRoundSeconds + 1);
          if (Theirs < 0) return 1;
        }
      }
      S.Ours.push_back(Ours);
      S.Theirs.push_back(Theirs);
      S.Ratios.push_back(Ours / Theirs);
      std::printf("%s round %d (%s first): pass-through %.1f MiB/s, iscsi-perf %.1f MiB/s, ratio %.2f\n", S.Name, I + 1,
                  I % 2 == 0 ? "pass-through" : "iscsi-perf", Ours, Theirs, Ours / Theirs);
    }
  }
  IscsiBindingV4.Stop(&IscsiBindingV4, Nic, 0, nullptr);
  UnloadIscsiImage(gImageHandle);
  testing_support::ShutdownHostImage();
  std::vector<double> Later(StartMs.begin() + 1, StartMs.end());
  std::printf("driver start to logged-in session: first start %.2f ms, median of the %d later starts %.2f ms\n",
              StartMs[0], kStarts - 1, Median(Later));
  for (auto &S : Sizes) {
    std::printf("%s: median of %d rounds: pass-through %.1f MiB/s, iscsi-perf %.1f MiB/s, ratio %.2f\n", S.Name, Rounds,
                Median(S.Ours), Median(S.Theirs), Median(S.Ratios));
  }
  T->Stop();
  return 0;
}
