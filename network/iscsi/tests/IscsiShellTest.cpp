// What a user meets on the host machine: a tgt target whose LUN holds an MBR and a FAT partition, the
// IscsiLink image loaded and the platform's connect-all run; the platform's SCSI disk driver binds to
// the pass-through, and in the Shell `map -r` shows the file system, whose files are listed, read and
// written, the writes checked in the backing file with mtools. tgt lists the session while it is kept
// and none after the NIC is disconnected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/firmware/Machine.h"
#include "host/runtime/Runtime.h"
#include "host/tcp/Tcp.h"
#include "network/iscsi/IscsiAttempt.h"
#include "network/iscsi/tests/fixture/AttemptRecords.h"
#include "network/iscsi/tests/fixture/TgtFixture.h"
#include "uefi/Protocol/ExtScsiPassThru.h"

namespace {

using iscsi_fixture::RunTool;
using iscsi_fixture::TgtTarget;

constexpr const char *kInitiator = "iqn.2026-12.org.example.firmware:shell";

// The stored attempt a user would have made in the form: this NIC, static addresses, no CHAP.
std::vector<UINT8> AttemptRecord(const TgtTarget &Target) {
  ISCSI_ATTEMPT_RECORD A = iscsi_fixture::BaseAttempt("52:54:00:12:34:57", ISCSI_IP_MODE_IP4, 0x01);
  memcpy(A.LocalIp.v4.Addr, TgtTarget::AddressBytes, 4);
  A.SubnetMask.Addr[0] = 255;
  memcpy(A.TargetIp.v4.Addr, TgtTarget::AddressBytes, 4);
  A.TargetPort = Target.Config().Port;
  strcpy(A.TargetName, Target.Config().TargetName.c_str());
  A.BootLun[1] = 1;
  return iscsi_fixture::RecordBytes(A);
}

size_t Count(const std::string &Text, const std::string &Part) {
  size_t Found = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + Part.size())) Found++;
  return Found;
}

TEST(IscsiShell, LunFileSystemInTheShell) {
  iscsi_fixture::TgtConfig Config;
  Config.FillPattern = false;
  std::string Error;
  std::unique_ptr<TgtTarget> Target = TgtTarget::Start(Config, &Error);
  ASSERT_NE(Target, nullptr) << Error;

  // One MBR partition from block 2048 on, FAT inside it, two files on it.
  const std::string Image = Target->BackingPath();
  const UINT64 Blocks = Config.LunBytes / 512, First = 2048, Size = Blocks - First;
  std::vector<UINT8> Mbr(512, 0);
  UINT8 *E = Mbr.data() + 446;
  E[4] = 0x0C;
  for (int I = 0; I < 4; ++I) {
    E[8 + I] = UINT8(First >> (8 * I));
    E[12 + I] = UINT8(Size >> (8 * I));
  }
  Mbr[440] = 0x21;
  Mbr[510] = 0x55;
  Mbr[511] = 0xAA;
  ASSERT_TRUE(Target->WriteBacking(0, Mbr));
  std::string Out;
  ASSERT_EQ(RunTool({"mkfs.fat", "--offset", std::to_string(First), "-n", "NETDISK", Image, std::to_string(Size / 2)},
                    {}, &Out),
            0)
      << Out;
  const std::string At = Image + "@@" + std::to_string(First * 512);
  char Local[] = "/tmp/iscsi-shell-XXXXXX";
  int Fd = mkstemp(Local);
  ASSERT_GE(Fd, 0);
  std::string Big;
  for (int I = 0; Big.size() < 300000; ++I) Big += "record " + std::to_string(I) + " of the big file\n";
  ASSERT_EQ(write(Fd, Big.data(), Big.size()), ssize_t(Big.size()));
  close(Fd);
  ASSERT_EQ(RunTool({"mcopy", "-i", At, Local, "::BIG.TXT"}, {}, &Out), 0) << Out;
  ASSERT_EQ(RunTool({"sh", "-c", "printf 'hello from the target\\r\\n' > " + std::string(Local)}, {}, &Out), 0);
  ASSERT_EQ(RunTool({"mcopy", "-i", At, Local, "::HELLO.TXT"}, {}, &Out), 0) << Out;
  unlink(Local);

  host::MachineConfig Machine;
  Machine.Clock = host::ClockMode::Real;
  ASSERT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
  host::tcp::Tcp4Service *Service = host::tcp::InstallTcp4Service();
  ASSERT_NE(Service, nullptr);
  EFI_HANDLE Nic = host::tcp::Tcp4ServiceHandle(Service);
  EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
  EFI_HANDLE Driver = nullptr;
  ASSERT_EQ(host::LoadImageFile(host::ImagePath("IscsiLink"), &Driver), EFI_SUCCESS);
  ASSERT_EQ(Bs->StartImage(Driver, nullptr, nullptr), EFI_SUCCESS);
  // What an earlier boot's form stored (the image's first load wrote the default records).
  std::vector<UINT8> Name(kInitiator, kInitiator + strlen(kInitiator) + 1);
  ASSERT_EQ(host::runtime::WriteVariable(u"I_NAME", gIscsiInitiatorNameGuid, ISCSI_VARIABLE_ATTRIBUTES, Name),
            EFI_SUCCESS);
  ASSERT_EQ(host::runtime::WriteVariable(u"Attempt 1", gIscsiInitiatorNameGuid, ISCSI_VARIABLE_ATTRIBUTES,
                                         AttemptRecord(*Target)),
            EFI_SUCCESS);
  ASSERT_EQ(host::runtime::WriteVariable(u"AttemptOrder", IscsiFormSetGuid, ISCSI_VARIABLE_ATTRIBUTES, {1}),
            EFI_SUCCESS);

  host::ConnectAllControllers();
  EXPECT_EQ(Target->SessionCount(), 1);
  EXPECT_NE(Target->Show().find(kInitiator), std::string::npos) << Target->Show();

  ASSERT_TRUE(
      host::ConsoleKeys()->PushText("map -r\r"
                                    "ls fs0:\\\r"
                                    "type fs0:\\HELLO.TXT\r"
                                    "echo written through the shell >a fs0:\\SHELL.TXT\r"
                                    "cp fs0:\\BIG.TXT fs0:\\COPY.TXT\r"
                                    "exit\r"));
  host::BootResult Result = host::BootApplication(host::ImagePath("Shell"), u"-nostartup -noversion");
  std::string Transcript = host::ConsoleGrid()->Transcript();
  EXPECT_EQ(Result.Outcome.How, host::RunEnd::Normal) << Result.Outcome.Message << Transcript;
  // The file system on the partition, below the iSCSI node of the disk.
  EXPECT_NE(Transcript.find("FS0:"), std::string::npos) << Transcript;
  EXPECT_NE(Transcript.find("iSCSI("), std::string::npos) << Transcript;
  EXPECT_NE(Transcript.find("HD(1,MBR,"), std::string::npos) << Transcript;
  EXPECT_NE(Transcript.find("BIG.TXT"), std::string::npos) << Transcript;
  EXPECT_NE(Transcript.find("HELLO.TXT"), std::string::npos) << Transcript;
  EXPECT_NE(Transcript.find("hello from the target"), std::string::npos) << Transcript;
  EXPECT_EQ(Count(Transcript, "Error"), 0u) << Transcript;

  ASSERT_EQ(RunTool({"mtype", "-i", At, "::SHELL.TXT"}, {}, &Out), 0) << Out;
  EXPECT_EQ(Out, "written through the shell\r\n");
  ASSERT_EQ(RunTool({"mtype", "-i", At, "::COPY.TXT"}, {}, &Out), 0) << Out;
  EXPECT_TRUE(Out == Big) << "the copy differs from the file (" << Out.size() << " bytes)";
  EXPECT_EQ(Target->SessionCount(), 1) << "the session is kept while the NIC is started";

  // Stop: the platform takes the NIC away from the driver; the disk and the session go with it.
  EXPECT_EQ(Bs->DisconnectController(Nic, nullptr, nullptr), EFI_SUCCESS);
  for (int I = 0; I < 100 && Target->SessionCount() != 0; ++I) usleep(20000);
  EXPECT_EQ(Target->SessionCount(), 0) << Target->Show();
  UINTN Left = 0;
  EFI_HANDLE *Handles = nullptr;
  if (Bs->LocateHandleBuffer(ByProtocol, &gEfiExtScsiPassThruProtocolGuid, nullptr, &Left, &Handles) == EFI_SUCCESS) {
    Bs->FreePool(Handles);
  }
  EXPECT_EQ(Left, 0u) << "a pass-through was left behind";
  host::Shutdown();
}

}  // namespace
