// The driver model on the host platform: Supported over the TCP4 service binding, Start logging stored
// attempts in to a real tgt target and installing the pass-through on a child handle, the
// pass-through against that target (enumeration, device-path nodes, errors, a dropped connection),
// Stop, the exit-boot-services abort, and the initiator-name protocol.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "host/acpi/Acpi.h"
#include "host/runtime/Runtime.h"
#include "host/scsi/ScsiDisk.h"
#include "host/services/Services.h"
#include "host/tcp/Tcp.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/iscsi/IscsiDriver.h"
#include "network/iscsi/IscsiIbft.h"
#include "network/iscsi/IscsiSession.h"
#include "network/iscsi/tests/fixture/TgtFixture.h"
#include "uefi/Protocol/AdapterInformation.h"
#include "uefi/Protocol/NetworkInterfaceIdentifier.h"
#include "uefi/Protocol/SimpleNetwork.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/Dhcp4.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

using iscsi_fixture::PatternByte;
using iscsi_fixture::TgtTarget;

// The name is already in lower case. Set stores names in lower case, as InitiatorNameRules shows,
// so the boot table tests can compare this text with the decoder's output unchanged.
constexpr const char *kInitiator = "iqn.2026-12.org.example.firmware:initiator";
// LUN 1 in the eight-byte SCSI form, with the number in byte 1. It is kept as bytes and copied
// with memcpy into a UINT64, so the memory order stays the wire order whatever the integer value
// comes out as. The decoder prints the same bytes as 0001000000000000.
const UINT8 kLun1[8] = {0, 1, 0, 0, 0, 0, 0, 0};
// The host TCP service's default NIC MAC, as the attempts store it.
constexpr const char *kMacText = "52:54:00:12:34:57";

// A platform with a NIC that carries the host TCP4 service binding and the driver's entry run.
class IscsiDriver : public ::testing::Test {
 protected:
  // The driver's entry runs last, when variables, boot services, the NIC with its TCP4 binding and
  // ACPI are in place. A fatal failure here skips the test body, but GoogleTest still calls
  // TearDown.
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
    ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
    Service = host::tcp::InstallTcp4Service();
    ASSERT_NE(Service, nullptr);
    Nic = host::tcp::Tcp4ServiceHandle(Service);
    ASSERT_EQ(host::acpi::InstallAcpi(), EFI_SUCCESS);
    ASSERT_EQ(InitializeIscsiImage(gImageHandle, gST), EFI_SUCCESS);
    ASSERT_NE(gIscsiDriverState, nullptr);
  }
  // The order matters. Stop comes first because a started controller still holds TCP children, and
  // only after it does a count other than zero mean a leak. The unload follows while the host
  // image is still up, and the target goes last so that it can still answer a logout.
  void TearDown() override {
    // Started is set after a failed Start as well, so this also checks that Stop succeeds on a NIC
    // whose Start found nothing to log in to.
    if (Started) EXPECT_EQ(Stop(), EFI_SUCCESS);
    EXPECT_EQ(host::tcp::Tcp4ChildCount(Service), 0u) << "a TCP child was left behind";
    // A test that unloads the image itself sets Unloaded, because the unload must run once only.
    if (!Unloaded) EXPECT_EQ(UnloadIscsiImage(gImageHandle), EFI_SUCCESS);
    testing_support::ShutdownHostImage();
    if (Target) Target->Stop();
  }
  // An ASSERT in a helper returns from the helper only, not from the test. Callers therefore check
  // HasFatalFailure() straight afterwards, before anything uses Target. Call this before
  // MakeAttempt, which copies the port and target name from the running target.
  void StartTarget(const iscsi_fixture::TgtConfig &Config = {}) {
    std::string Error;
    Target = TgtTarget::Start(Config, &Error);
    ASSERT_NE(Target, nullptr) << Error;
  }
  // Tests that log in call this before Start. The size counts the terminating zero and is passed
  // by pointer, because Set may write a size back.
  void SetInitiatorName() {
    std::string Name = kInitiator;
    UINTN Size = Name.size() + 1;
    ASSERT_EQ(IscsiInitiatorNameService.Set(&IscsiInitiatorNameService, &Size, Name.data()), EFI_SUCCESS);
  }
  // A configured, enabled IPv4 attempt of this NIC at the fixture's target.
  ISCSI_ATTEMPT_RECORD MakeAttempt(UINT8 Index) {
    ISCSI_ATTEMPT_RECORD A;
    InitDefaultAttempt(&A, Index);
    A.Configured = 1;
    A.IscsiMode = ISCSI_MODE_ENABLED;
    A.IpMode = ISCSI_IP_MODE_IP4;
    A.AuthenticationType = ISCSI_AUTH_TYPE_NONE;
    // The MAC text ties an attempt to a NIC. Tests that want another NIC's attempt change only its
    // last byte, from 57 to 58.
    strcpy(A.MacText, kMacText);
    memcpy(A.LocalIp.v4.Addr, TgtTarget::AddressBytes, 4);
    const UINT8 Mask[4] = {255, 0, 0, 0};
    memcpy(A.SubnetMask.Addr, Mask, 4);
    memcpy(A.TargetIp.v4.Addr, TgtTarget::AddressBytes, 4);
    // Without a started target the attempt gets the standard iSCSI port 3260 and a made-up name.
    // That is enough for tests that never log in, such as the Supported matrix and the hand-built
    // boot tables.
    A.TargetPort = Target ? Target->Config().Port : 3260;
    strcpy(A.TargetName, Target ? Target->Config().TargetName.c_str() : "iqn.2026-12.org.example.firmware:disk0");
    // The last byte is the attempt index, so attempt 2 gets 80 00 12 34 00 02. The ISIDs must
    // differ: by the iSCSI standard a login with the same initiator name, ISID and target portal
    // group replaces the earlier session instead of adding one.
    const UINT8 Isid[6] = {0x80, 0x00, 0x12, 0x34, 0x00, Index};
    memcpy(A.Isid, Isid, 6);
    memcpy(A.BootLun, kLun1, 8);
    return A;
  }
  // Writes the records first and then the AttemptOrder variable, whose data is one index byte for
  // each attempt in order of preference. With {2, 1} attempt 2 is preferred. Records stored
  // earlier stay in their variables but no longer count once the order leaves them out.
  void Store(const std::vector<ISCSI_ATTEMPT_RECORD> &Attempts, const std::vector<UINT8> &Order) {
    // The ASSERT leaves only this helper, so after a failed save the order is not written and the
    // caller carries on with the failure recorded.
    for (const auto &A : Attempts) ASSERT_EQ(SaveAttemptVariable(&A), EFI_SUCCESS);
    ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"AttemptOrder"), &IscsiFormSetGuid, ISCSI_VARIABLE_ATTRIBUTES,
                               Order.size(), const_cast<UINT8 *>(Order.data())),
              EFI_SUCCESS);
  }
  // Calls the binding directly rather than through ConnectController, which would not hand back
  // the driver's own status. Tests compare exact codes such as EFI_NOT_FOUND and EFI_ABORTED.
  EFI_STATUS Start() {
    EFI_STATUS Status = IscsiBindingV4.Start(&IscsiBindingV4, Nic, nullptr);
    Started = TRUE;  // the tag stays on a failed Start too
    return Status;
  }
  // Clears Started before the call, so TearDown does not stop the NIC a second time even when this
  // Stop fails. Zero children asks for the controller itself to be stopped, not just a child
  // handle.
  EFI_STATUS Stop() {
    Started = FALSE;
    return IscsiBindingV4.Stop(&IscsiBindingV4, Nic, 0, nullptr);
  }
  // Null when no attempt logged in, so tests assert on it before they follow the pointer.
  ISCSI_CONTROLLER_CONTEXT *Selected() { return gIscsiDriverState->SelectedContext; }
  // Returns null when nothing is selected, when the context has no child handle, or when the child
  // lacks the protocol. Callers need only one null check for all three.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThruOfChild() {
    if (Selected() == nullptr || Selected()->ChildHandle == nullptr) return nullptr;
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Selected()->ChildHandle, &gEfiExtScsiPassThruProtocolGuid, &Interface))) {
      return nullptr;
    }
    return static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL *>(Interface);
  }
  // One command through the pass-through of the selected context.
  EFI_STATUS Scsi(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P, std::vector<UINT8> Cdb, std::vector<UINT8> *Data,
                  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Out = nullptr) {
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET R{};
    // UEFI counts this timeout in units of 100 ns, so 50,000,000 is five seconds.
    R.Timeout = 50000000;
    // The CDB is taken by value because the packet wants a writable pointer. The copy lives until
    // this function returns, which is long enough for a blocking call.
    R.Cdb = Cdb.data();
    R.CdbLength = (UINT8)Cdb.size();
    R.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
    // An empty vector means a command without data, such as test unit ready. It is sent as a null
    // pointer with length 0, since a null pointer with a length is refused as a bad parameter.
    R.InDataBuffer = Data->empty() ? nullptr : Data->data();
    R.InTransferLength = (UINT32)Data->size();
    // The sense buffer is a fixture member, so the pointer in a packet copied to Out is still
    // valid after the return. The next command reuses the same buffer.
    R.SenseData = Sense;
    R.SenseDataLength = sizeof Sense;
    UINT8 TargetId[TARGET_MAX_BYTES];
    // The driver's one target has 0 in byte 0 and 0xFF in the rest, the same id that GetNextTarget
    // hands out. An id of 0xFF throughout would mean "start the enumeration" instead.
    memset(TargetId, 0xFF, sizeof TargetId);
    TargetId[0] = 0;
    UINT64 Lun;
    memcpy(&Lun, kLun1, 8);
    // The null event makes the call blocking, so the packet holds the final result when it
    // returns.
    EFI_STATUS Status = P->PassThru(P, TargetId, Lun, &R, nullptr);
    // Copied whatever the status is, because a check condition arrives as EFI_SUCCESS and shows
    // only in the packet's TargetStatus.
    if (Out != nullptr) *Out = R;
    return Status;
  }
  // Builds a READ(10) command: opcode 0x28, the block address big-endian in bytes 2 to 5 and the
  // block count big-endian in bytes 7 and 8. Read10(8, 8) gives 28 00 00 00 00 08 00 00 08 00 and
  // asks for 4096 bytes.
  static std::vector<UINT8> Read10(UINT32 Lba, UINT16 Blocks) {
    return {0x28,       0, (UINT8)(Lba >> 24),   (UINT8)(Lba >> 16), (UINT8)(Lba >> 8),
            (UINT8)Lba, 0, (UINT8)(Blocks >> 8), (UINT8)Blocks,      0};
  }
  // Test unit ready until the new nexus has reported its unit attention.
  void ClearUnitAttention(EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P) {
    std::vector<UINT8> None;
    // Four tries bound the loop. Every try must return EFI_SUCCESS, because a pending unit
    // attention is a SCSI status and not a failure of the call. The first status of 0 ends the
    // loop.
    for (int I = 0; I < 4; I++) {
      EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET R;
      ASSERT_EQ(Scsi(P, {0x00, 0, 0, 0, 0, 0}, &None, &R), EFI_SUCCESS);
      if (R.TargetStatus == 0) return;
    }
    FAIL() << "unit attention did not clear";
  }
  // Offset is a byte position in the backing file, not a block number: data read from block 8 is
  // checked from 8 * 512 = 4096. The check stops at the first difference, so a wrong read gives
  // one failure and not thousands.
  void ExpectBlocks(const std::vector<UINT8> &Data, UINT64 Offset) {
    for (size_t I = 0; I < Data.size(); ++I) {
      if (Data[I] != PatternByte(Offset + I)) {
        ADD_FAILURE() << "byte " << I << " differs from the backing file";
        return;
      }
    }
  }

  // The published boot firmware tables through the independent decoder: one line per structure, or a
  // failure with the decoder's complaint. Empty when none is published.
  std::vector<std::string> DecodedIbft() {
    // No table is a valid answer and gives an empty list. More than one counts as a failure,
    // because publishing a new table has to replace the old one.
    std::vector<std::vector<UINT8>> Tables = host::acpi::FindTables("iBFT");
    if (Tables.empty()) return {};
    EXPECT_EQ(Tables.size(), 1u) << "one table at a time";
    std::string Out;
    // The decoder's output holds either the description or its complaint, so the same string
    // serves as the failure message and as the source of the lines.
    int Exit = Decode(Tables[0], &Out);
    EXPECT_EQ(Exit, 0) << Out;
    std::vector<std::string> Lines;
    std::istringstream In(Out);
    for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
    return Lines;
  }
  // Passes the table to the Python decoder through a temporary file and returns its exit code: 0
  // for an accepted table and 1 for a refused one. A file that could not be written gives -1, so
  // the tests that expect a refusal compare with exactly 1 and do not mistake one for the other.
  static int Decode(const std::vector<UINT8> &Table, std::string *Out) {
    // This must be a writable array, because mkstemp replaces the six X characters in place.
    char Path[] = "/tmp/ibft-XXXXXX";
    int Fd = mkstemp(Path);
    if (Fd < 0 || write(Fd, Table.data(), Table.size()) != ssize_t(Table.size())) return -1;
    close(Fd);
    int Exit = iscsi_fixture::RunTool({"python3", EFI_SOURCE_DIR "/network/iscsi/tests/ibft_decode.py", Path}, {}, Out);
    unlink(Path);
    return Exit;
  }
  // Builds the line the decoder prints for one target. Chap is a printf format whose %d takes the
  // entry number, since each target points to the NIC structure of its own entry. Names replaces
  // the four credential fields, which otherwise print as "-". Flags is 3 for the entry to boot
  // from and 1 for the others.
  std::string TargetLine(int Entry, int Flags, const char *Chap = "chap=0 nic=%d strings=1", const char *Names = "") {
    // The longest format in use expands to fewer than 30 characters, and snprintf cuts off
    // anything that would not fit.
    char Head[64];
    snprintf(Head, sizeof Head, Chap, Entry);
    return "target " + std::to_string(Entry) + " flags=" + std::to_string(Flags) +
           " ip=127.0.0.1 port=" + std::to_string(Target->Config().Port) + " lun=0001000000000000 " + Head +
           " name=" + Target->Config().TargetName +
           (*Names ? std::string(" ") + Names : " chap_name=- chap_secret=- rchap_name=- rchap_secret=-");
  }
  // Builds the NIC line for an attempt from MakeAttempt. Flags are 7 for entry 0 and 5 for the
  // rest: bit 1 marks the structure chosen for booting, which is the first one only. Origin 1
  // stands for a manually set address; an attempt configured by DHCP shows 3.
  static std::string NicLine(int Entry, const char *Mac = kMacText) {
    return "nic " + std::to_string(Entry) + " flags=" + (Entry == 0 ? "7" : "5") +
           " ip=127.0.0.1 prefix=8 origin=1 gateway=0.0.0.0 dns1=0.0.0.0 dns2=0.0.0.0 dhcp=0.0.0.0 vlan=0 mac=" + Mac +
           " pci=0000 host=-";
  }

  // Null in tests that need no peer. MakeAttempt then uses its fixed values and TearDown has
  // nothing to stop.
  std::unique_ptr<TgtTarget> Target;
  host::tcp::Tcp4Service *Service = nullptr;
  EFI_HANDLE Nic = nullptr;
  // Tells TearDown whether a Stop is still due. Start and Stop maintain it; a test that calls the
  // binding or the unload directly has to keep it right by hand.
  BOOLEAN Started = FALSE;
  BOOLEAN Unloaded = FALSE;
  UINT8 Sense[96] = {};
};

// A device path of one node and the end node.
std::vector<UINT8> PathOfNode(UINT8 Type, UINT8 SubType, UINT16 Length) {
  // Length is the whole node with its four-byte header, so the four-byte end node starts at index
  // Length. For a 37-byte MAC node the vector has 41 bytes and the end node sits at 37. The body
  // stays zero.
  std::vector<UINT8> P(Length + 4, 0);
  P[0] = Type;
  P[1] = SubType;
  P[2] = (UINT8)Length;
  P[3] = (UINT8)(Length >> 8);
  P[Length] = END_DEVICE_PATH_TYPE;
  P[Length + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  P[Length + 2] = 4;
  return P;
}

// Each row asks Supported about one handle, one remaining path and one set of stored attempts.
// Supported starts nothing, so the rows can share the NIC. The last part checks how the answer
// changes between a Start and the matching Stop.
TEST_F(IscsiDriver, SupportedMatrix) {
  EFI_HANDLE Bare = nullptr;
  UINTN Dummy = 0;
  // This creates a real handle that carries DHCP4 but not TCP4. The interface is just an address
  // that nobody calls, and the same address has to be given when it is uninstalled.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Bare, &gEfiDhcp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Dummy),
            EFI_SUCCESS);
  std::vector<UINT8> MacOnly = PathOfNode(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH));
  // The four extra bytes leave room for a target name after the fixed part of the node.
  std::vector<UINT8> IscsiNode = PathOfNode(MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, sizeof(ISCSI_DEVICE_PATH) + 4);
  auto Path = [](std::vector<UINT8> &P) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(P.data()); };

  ISCSI_ATTEMPT_RECORD Dhcp = MakeAttempt(1);
  Dhcp.InitiatorInfoFromDhcp = 1;
  ISCSI_ATTEMPT_RECORD Url = MakeAttempt(2);
  Url.TargetIsUrl = 1;
  ISCSI_ATTEMPT_RECORD DisabledDhcp = MakeAttempt(3);
  // Paired with the first attempt, this shows that a disabled attempt's needs do not count: the
  // same NIC without DHCP4 is then supported.
  DisabledDhcp.IscsiMode = ISCSI_MODE_DISABLED;
  DisabledDhcp.InitiatorInfoFromDhcp = 1;
  // It needs DHCP like the first attempt but has another MAC, so its needs must not count against
  // this NIC.
  ISCSI_ATTEMPT_RECORD OtherNic = MakeAttempt(4);
  OtherNic.InitiatorInfoFromDhcp = 1;
  strcpy(OtherNic.MacText, "52:54:00:12:34:58");

  struct Row {
    const char *What;
    EFI_DRIVER_BINDING_PROTOCOL *Binding;
    bool OnNic;
    std::vector<UINT8> *Remaining;
    std::vector<ISCSI_ATTEMPT_RECORD> Stored;
    EFI_STATUS Expected;
  };
  std::vector<Row> Rows = {
      {"a handle without the TCP4 service binding", &IscsiBindingV4, false, nullptr, {}, EFI_UNSUPPORTED},
      {"the NIC, no attempts", &IscsiBindingV4, true, nullptr, {}, EFI_SUCCESS},
      {"the IPv6 binding on a NIC without TCP6", &IscsiBindingV6, true, nullptr, {}, EFI_UNSUPPORTED},
      {"a remaining path without an iSCSI node", &IscsiBindingV4, true, &MacOnly, {}, EFI_UNSUPPORTED},
      {"a remaining path with an iSCSI node", &IscsiBindingV4, true, &IscsiNode, {}, EFI_SUCCESS},
      {"an attempt needing DHCP, no DHCP4 binding", &IscsiBindingV4, true, nullptr, {Dhcp}, EFI_UNSUPPORTED},
      {"an attempt naming its target by host name, no DNS4", &IscsiBindingV4, true, nullptr, {Url}, EFI_UNSUPPORTED},
      {"a disabled attempt needing DHCP", &IscsiBindingV4, true, nullptr, {DisabledDhcp}, EFI_SUCCESS},
      {"another NIC's attempt needing DHCP", &IscsiBindingV4, true, nullptr, {OtherNic}, EFI_SUCCESS},
  };
  for (auto &R : Rows) {
    std::vector<UINT8> Order;
    for (const auto &A : R.Stored) Order.push_back(A.AttemptIndex);
    if (Order.empty()) {
      // A size of 0 deletes the variable, so that no order from before takes effect. The result is
      // not checked, because deleting a variable that does not exist returns an error, as on the
      // first row.
      gRT->SetVariable(const_cast<CHAR16 *>(u"AttemptOrder"), &IscsiFormSetGuid, 0, 0, nullptr);
      for (const auto &A : R.Stored) SaveAttemptVariable(&A);
    } else {
      Store(R.Stored, Order);
    }
    EFI_DEVICE_PATH_PROTOCOL *Remaining = R.Remaining ? Path(*R.Remaining) : nullptr;
    EXPECT_EQ(R.Binding->Supported(R.Binding, R.OnNic ? Nic : Bare, Remaining), R.Expected) << R.What;
  }

  // Once started (even without an attempt to log in) the NIC is the driver's.
  gRT->SetVariable(const_cast<CHAR16 *>(u"AttemptOrder"), &IscsiFormSetGuid, 0, 0, nullptr);
  // Start finds no attempt but still marks the NIC as taken. That is why Supported answers
  // EFI_ALREADY_STARTED next and why a Stop is needed to free it.
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  EXPECT_EQ(IscsiBindingV4.Supported(&IscsiBindingV4, Nic, nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Stop(), EFI_SUCCESS);
  EXPECT_EQ(IscsiBindingV4.Supported(&IscsiBindingV4, Nic, nullptr), EFI_SUCCESS);
  gBS->UninstallProtocolInterface(Bare, &gEfiDhcp4ServiceBindingProtocolGuid, &Dummy);
}

TEST_F(IscsiDriver, StartWithoutUsableAttemptsFails) {
  SetInitiatorName();
  // No AttemptOrder at all (the defaults the entry wrote are not configured).
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  EXPECT_EQ(Selected(), nullptr);
  // Undoes the failed Start, so that the second half begins with an unclaimed NIC.
  EXPECT_EQ(Stop(), EFI_SUCCESS);
  // An order that lists only another NIC's attempt.
  ISCSI_ATTEMPT_RECORD Other = MakeAttempt(1);
  strcpy(Other.MacText, "52:54:00:12:34:58");
  Store({Other}, {1});
  EXPECT_EQ(Start(), EFI_NOT_FOUND);
  // An attempt for another MAC is not even loaded into the driver's list, as opposed to being
  // loaded and then skipped.
  EXPECT_EQ(gIscsiDriverState->AttemptCount, 0);
}

// SetUp has already run the entry once. TearDown then unloads that first instance and expects
// success, so the refused second entry must leave the driver's state intact.
TEST_F(IscsiDriver, SecondLoadIsRefused) { EXPECT_EQ(InitializeIscsiImage(gImageHandle, gST), EFI_ACCESS_DENIED); }

// Two kinds of refusal are told apart: a bad size or terminator gives EFI_INVALID_PARAMETER, while
// a well-terminated text that is no acceptable iqn name gives EFI_PROTOCOL_ERROR. After every row
// the name is read back, to prove that a refused Set changed nothing.
TEST_F(IscsiDriver, InitiatorNameRules) {
  struct Row {
    std::vector<char> Bytes;
    // Given apart from the bytes, so that a row can claim a size that does not fit its text. An
    // honest size is the text plus one: "iqn.2026-12.org.example:a" has 25 characters and is sent
    // as 26.
    UINTN Size;
    EFI_STATUS Expected;
    const char *Stored;  // what I_NAME holds afterwards, null: unchanged
  };
  auto Z = [](const char *Text) {
    std::vector<char> V(Text, Text + strlen(Text) + 1);
    return V;
  };
  std::vector<Row> Rows = {
      {Z("iqn.2026-12.org.example:a"), 26, EFI_SUCCESS, "iqn.2026-12.org.example:a"},
      {Z("IQN.2026-12.ORG.EXAMPLE:B"), 26, EFI_SUCCESS, "iqn.2026-12.org.example:b"},
      {Z("iqn."), 5, EFI_SUCCESS, "iqn."},
      {Z("iqn.x"), 0, EFI_INVALID_PARAMETER, nullptr},
      {Z("iqn.x"), 4, EFI_INVALID_PARAMETER, nullptr},                       // no room for the terminator
      {Z("iqn.abc"), 5, EFI_INVALID_PARAMETER, nullptr},                     // last byte is no terminator
      {{'i', 'q', 'n', '.', 0, 'a', 0}, 7, EFI_INVALID_PARAMETER, nullptr},  // a zero inside
      {Z("iqn.2026-12.org.example:a b"), 28, EFI_PROTOCOL_ERROR, nullptr},
      {Z("iqn.2026-12.org.example:a_b"), 28, EFI_PROTOCOL_ERROR, nullptr},
      {Z("eui.0123456789abcdef"), 21, EFI_PROTOCOL_ERROR, nullptr},
  };
  std::string Last;
  for (auto &R : Rows) {
    std::vector<char> Buffer = R.Bytes;
    // The padding keeps the buffer larger than any size in the rows and fills the space behind the
    // text with zeros.
    Buffer.resize(240, 0);
    UINTN Size = R.Size;
    EXPECT_EQ(IscsiInitiatorNameService.Set(&IscsiInitiatorNameService, &Size, Buffer.data()), R.Expected)
        << R.Bytes.data();
    // The first row is accepted, so Last already holds a name when the first refusal is compared
    // with it.
    if (R.Stored != nullptr) Last = R.Stored;
    char Read[ISCSI_NAME_MAX_SIZE] = {};
    UINTN ReadSize = sizeof Read;
    ASSERT_EQ(IscsiInitiatorNameService.Get(&IscsiInitiatorNameService, &ReadSize, Read), EFI_SUCCESS);
    EXPECT_EQ(std::string(Read), Last) << R.Bytes.data();
  }
  // One byte over the limit. The call both refuses it and writes the largest accepted size, 224
  // with the terminator, back to the caller.
  std::vector<char> Long(225, 'a');
  UINTN Size = Long.size();
  EXPECT_EQ(IscsiInitiatorNameService.Set(&IscsiInitiatorNameService, &Size, Long.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 224u);
  char Small[4];
  UINTN SmallSize = sizeof Small;
  // The last accepted name was "iqn.", which needs 4 + 1 = 5 bytes. A four-byte buffer is too
  // small by just the terminator, and the needed size is reported back.
  EXPECT_EQ(IscsiInitiatorNameService.Get(&IscsiInitiatorNameService, &SmallSize, Small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(SmallSize, Last.size() + 1);
}

// Follows one login from end to end: driver state, stored record, the child's device path,
// enumeration, the iSCSI node built and parsed back, a read, and Stop. Later parts reuse TargetId,
// T and Lun from the enumeration, so their order matters.
TEST_F(IscsiDriver, StartLogsInAndInstallsThePassThrough) {
  StartTarget();
  if (HasFatalFailure()) return;
  SetInitiatorName();
  Store({MakeAttempt(1)}, {1});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Target->SessionCount(), 1);
  ASSERT_NE(Selected(), nullptr);
  EXPECT_EQ(gIscsiDriverState->SelectedAttemptIndex, 1);
  EXPECT_EQ(gIscsiDriverState->CurrentNicIndex, 1);
  // Reads the variable and not the list in memory, so this checks that Start wrote the result
  // back. The returned copy is pool memory, which the test frees.
  ISCSI_ATTEMPT_RECORD *Stored = ReadAttemptVariable(1);
  ASSERT_NE(Stored, nullptr);
  EXPECT_EQ(Stored->LoggedIn, 1);
  EXPECT_EQ(Stored->InIbft, 1);
  gBS->FreePool(Stored);

  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P = PassThruOfChild();
  ASSERT_NE(P, nullptr);
  EXPECT_EQ(P->Mode->AdapterId, 2u);
  // In UEFI 1 is the physical and 2 the logical attribute. The value 3 sets both and leaves out
  // the flag for non-blocking I/O.
  EXPECT_EQ(P->Mode->Attributes, 3u);
  EXPECT_EQ(P->Mode->IoAlign, 4u);

  // The child's device path: the NIC, then an IPv4 node that says the address is static and names no
  // local port.
  VOID *PathInterface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Selected()->ChildHandle, &gEfiDevicePathProtocolGuid, &PathInterface), EFI_SUCCESS);
  auto *Node = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathInterface);
  const IPv4_DEVICE_PATH *Ip = nullptr;
  bool SawMac = false;
  // Steps from node to node by the little-endian length in bytes 2 and 3 until the end node.
  while (!(Node->Type == END_DEVICE_PATH_TYPE)) {
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_MAC_ADDR_DP) SawMac = true;
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_IPv4_DP) {
      Ip = reinterpret_cast<const IPv4_DEVICE_PATH *>(Node);
    }
    Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(Node) +
                                                        (Node->Length[0] | (Node->Length[1] << 8)));
  }
  EXPECT_TRUE(SawMac);
  ASSERT_NE(Ip, nullptr);
  // EXPECT_EQ takes its arguments by reference, and a field of a packed structure cannot be bound
  // that way. The values are copied to locals first.
  UINT16 LocalPort = Ip->LocalPort, RemotePort = Ip->RemotePort;  // the node is packed
  EXPECT_EQ(LocalPort, 0);
  EXPECT_EQ(RemotePort, Target->Config().Port);
  EXPECT_TRUE(Ip->StaticIpAddress);
  EXPECT_EQ(Ip->SubnetMask.Addr[0], 255);

  // Enumeration: one target, one LUN.
  UINT8 TargetId[TARGET_MAX_BYTES];
  // All 0xFF asks for the first target. The call writes the id into the same buffer, so handing it
  // back asks for the one after it, and there is none.
  memset(TargetId, 0xFF, sizeof TargetId);
  UINT8 *T = TargetId;
  ASSERT_EQ(P->GetNextTarget(P, &T), EFI_SUCCESS);
  EXPECT_EQ(TargetId[0], 0);
  EXPECT_EQ(TargetId[15], 0xFF);
  EXPECT_EQ(P->GetNextTarget(P, &T), EFI_NOT_FOUND);
  // Filled with 0xFF again so that the LUN enumeration also starts at the beginning. It writes
  // both the target id and the LUN; passing that LUN back ends the list.
  memset(TargetId, 0xFF, sizeof TargetId);
  UINT64 Lun = 0;
  ASSERT_EQ(P->GetNextTargetLun(P, &T, &Lun), EFI_SUCCESS);
  EXPECT_EQ(memcmp(&Lun, kLun1, 8), 0);
  EXPECT_EQ(P->GetNextTargetLun(P, &T, &Lun), EFI_NOT_FOUND);
  // An id that the enumeration never gave out is a bad parameter, unlike the end of the list,
  // which is EFI_NOT_FOUND.
  TargetId[0] = 7;
  EXPECT_EQ(P->GetNextTarget(P, &T), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->GetNextTargetLun(P, &T, &Lun), EFI_INVALID_PARAMETER);
  TargetId[0] = 0;

  // The iSCSI node: 18 fixed bytes and the terminated target name, login without authentication.
  EFI_DEVICE_PATH_PROTOCOL *IscsiPath = nullptr;
  // Lun + 1 is a LUN the target entry does not have. This is checked before the successful call,
  // while IscsiPath is still null.
  EXPECT_EQ(P->BuildDevicePath(P, TargetId, Lun + 1, &IscsiPath), EFI_NOT_FOUND);
  EXPECT_EQ(P->BuildDevicePath(P, TargetId, Lun, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(P->BuildDevicePath(P, TargetId, Lun, &IscsiPath), EFI_SUCCESS);
  const std::string &Name = Target->Config().TargetName;
  const UINT8 *B = reinterpret_cast<const UINT8 *>(IscsiPath);
  EXPECT_EQ(B[0], MESSAGING_DEVICE_PATH);
  EXPECT_EQ(B[1], MSG_ISCSI_DP);
  // The length is stored low byte first and counts the fixed part, the name and its zero. A
  // 40-character name would give 18 + 40 + 1 = 59.
  EXPECT_EQ(size_t(B[2] | (B[3] << 8)), 18 + Name.size() + 1);
  EXPECT_EQ(B[4] | (B[5] << 8), 0);       // TCP
  EXPECT_EQ(B[6] | (B[7] << 8), 0x0800);  // no authentication
  EXPECT_EQ(memcmp(B + 8, kLun1, 8), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(B + 18)), Name);
  UINT8 Back[TARGET_MAX_BYTES] = {};
  UINT8 *BackPtr = Back;
  UINT64 BackLun = 0;
  EXPECT_EQ(P->GetTargetLun(P, IscsiPath, &BackPtr, &BackLun), EFI_SUCCESS);
  EXPECT_EQ(Back[0], 0);
  EXPECT_EQ(BackLun, Lun);
  // The low length byte alone is enough here: a name takes at most 224 bytes with its zero, and 18
  // + 224 = 242 still fits in one byte.
  std::vector<UINT8> Other(B, B + B[2]);
  // Flips one bit in the name's last character, just before the zero. The node stays well formed
  // and only the name differs, so the refusal must come from comparing names.
  Other[18 + Name.size() - 1] ^= 1;  // another target's name
  EXPECT_EQ(P->GetTargetLun(P, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Other.data()), &BackPtr, &BackLun),
            EFI_UNSUPPORTED);
  gBS->FreePool(IscsiPath);
  EXPECT_EQ(P->ResetChannel(P), EFI_UNSUPPORTED);
  EXPECT_EQ(P->ResetTargetLun(P, TargetId, Lun), EFI_UNSUPPORTED);

  ClearUnitAttention(P);
  std::vector<UINT8> Data(4096);
  ASSERT_EQ(Scsi(P, Read10(8, 8), &Data), EFI_SUCCESS);
  ExpectBlocks(Data, 8 * 512);

  // Stopped here and not left to TearDown, so the state afterwards can be checked. The session
  // count is read without waiting, so the logout has to be complete when Stop returns.
  EXPECT_EQ(Stop(), EFI_SUCCESS);
  EXPECT_EQ(Target->SessionCount(), 0);
  EXPECT_FALSE(gIscsiDriverState->AttemptSelected);
  EXPECT_EQ(gIscsiDriverState->NicCount, 0);
}

// Both attempts are logged in to test them, but only the first in the order keeps its session. The
// other keeps its LoggedIn and InIbft marks although its session is closed, because the boot table
// describes every attempt that passed.
TEST_F(IscsiDriver, TwoAttemptsAreBothCheckedAndTheFirstInOrderKept) {
  StartTarget();
  if (HasFatalFailure()) return;
  SetInitiatorName();
  Store({MakeAttempt(1), MakeAttempt(2)}, {2, 1});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(gIscsiDriverState->SelectedAttemptIndex, 2);
  EXPECT_EQ(gIscsiDriverState->AttemptCount, 2);
  EXPECT_EQ(Target->SessionCount(), 1) << "only the kept session stays logged in";
  for (UINT8 Index : {1, 2}) {
    ISCSI_ATTEMPT_RECORD *A = FindAttemptByIndex(&gIscsiDriverState->AttemptList, Index);
    ASSERT_NE(A, nullptr);
    EXPECT_EQ(A->LoggedIn, 1) << int(Index);
    EXPECT_EQ(A->InIbft, 1) << int(Index);
  }
  ASSERT_NE(Selected(), nullptr);
  EXPECT_EQ(Selected()->Session->Attempt->AttemptIndex, 2);
  // A Start of the same controller again is no new start.
  EXPECT_EQ(Start(), EFI_SUCCESS);
  // Still one session, so the repeated Start neither logged in again nor dropped the kept session.
  EXPECT_EQ(Target->SessionCount(), 1);
}

TEST_F(IscsiDriver, AttemptThatCannotLogInIsSkipped) {
  StartTarget();
  if (HasFatalFailure()) return;
  SetInitiatorName();
  ISCSI_ATTEMPT_RECORD Wrong = MakeAttempt(1);
  // The portal can be reached but has no target of this name, so the login itself fails and not
  // the connection.
  strcpy(Wrong.TargetName, "iqn.2026-12.org.example.firmware:nothing-here");
  // The failing attempt is first in the order, so attempt 2 can be selected only if Start goes on
  // after a failure.
  Store({Wrong, MakeAttempt(2)}, {1, 2});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(gIscsiDriverState->SelectedAttemptIndex, 2);
  EXPECT_EQ(gIscsiDriverState->ValidSinglePathCount, 1);
  EXPECT_EQ(FindAttemptByIndex(&gIscsiDriverState->AttemptList, 1)->LoggedIn, 0);
}

// Separates errors that belong to the caller or the SCSI target from a broken connection. Only the
// latter may cause a new login, which the next test covers.
TEST_F(IscsiDriver, PassThroughReturnsCallerAndScsiResultsWithoutRelogin) {
  StartTarget();
  if (HasFatalFailure()) return;
  SetInitiatorName();
  Store({MakeAttempt(1)}, {1});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P = PassThruOfChild();
  ASSERT_NE(P, nullptr);
  ClearUnitAttention(P);
  // A new login needs a new TCP connection, so an unchanged connect count at the end proves that
  // none took place.
  UINT64 Connects = host::tcp::Tcp4Stats(Service).ConnectsStarted;

  UINT8 TargetId[TARGET_MAX_BYTES];
  memset(TargetId, 0xFF, sizeof TargetId);
  TargetId[0] = 0;
  UINT64 Lun;
  memcpy(&Lun, kLun1, 8);
  std::vector<UINT8> Cdb = Read10(0, 1);
  std::vector<UINT8> Data(512);
  struct Row {
    const char *What;
    UINT8 Direction;
    VOID *In;
    UINT32 InLength;
    VOID *CdbPointer;
    EFI_STATUS Expected;
  };
  // Each row spoils one field of an otherwise valid one-block read. The direction values run from
  // 0 to 2, so 3 is the first one out of range.
  std::vector<Row> Rows = {
      {"a direction out of range", 3, Data.data(), 512, Cdb.data(), EFI_INVALID_PARAMETER},
      {"a null buffer with a length", EFI_EXT_SCSI_DATA_DIRECTION_READ, nullptr, 512, Cdb.data(),
       EFI_INVALID_PARAMETER},
      {"no CDB", EFI_EXT_SCSI_DATA_DIRECTION_READ, Data.data(), 512, nullptr, EFI_INVALID_PARAMETER},
  };
  for (auto &R : Rows) {
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet{};
    Packet.Timeout = 50000000;
    Packet.Cdb = R.CdbPointer;
    Packet.CdbLength = 10;
    Packet.DataDirection = R.Direction;
    Packet.InDataBuffer = R.In;
    Packet.InTransferLength = R.InLength;
    EXPECT_EQ(P->PassThru(P, TargetId, Lun, &Packet, nullptr), R.Expected) << R.What;
  }
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet{};
  Packet.Cdb = Cdb.data();
  EXPECT_EQ(P->PassThru(P, TargetId, Lun, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The driver has target 0 only. The id is set back afterwards so that it names a valid target
  // again.
  TargetId[0] = 1;
  EXPECT_EQ(P->PassThru(P, TargetId, Lun, &Packet, nullptr), EFI_INVALID_PARAMETER);
  TargetId[0] = 0;

  // Eight blocks asked for into a one-block buffer: the target's overflow is the caller's answer.
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Out;
  std::vector<UINT8> Small(512);
  // The command asks for 8 * 512 = 4096 bytes while the buffer takes 512, so the target reports
  // more data than the initiator allowed.
  EXPECT_EQ(Scsi(P, Read10(0, 8), &Small, &Out), EFI_BAD_BUFFER_SIZE);
  // A check condition (a block past the end) comes back as SCSI status, not as a transport failure.
  std::vector<UINT8> One(512);
  EXPECT_EQ(Scsi(P, Read10(0x7FFFFFF0, 1), &One, &Out), EFI_SUCCESS);
  // Status 2 is CHECK CONDITION. The call itself succeeded, so a caller must look at TargetStatus
  // before using the data.
  EXPECT_EQ(Out.TargetStatus, 0x02);
  EXPECT_EQ(host::tcp::Tcp4Stats(Service).ConnectsStarted, Connects) << "no re-login for these";
  // And the session still works.
  ASSERT_EQ(Scsi(P, Read10(3, 1), &One), EFI_SUCCESS);
  ExpectBlocks(One, 3 * 512);
}

TEST_F(IscsiDriver, DroppedConnectionIsLoggedInAgainAndTheCommandRetried) {
  StartTarget();
  if (HasFatalFailure()) return;
  SetInitiatorName();
  Store({MakeAttempt(1)}, {1});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P = PassThruOfChild();
  ASSERT_NE(P, nullptr);
  ClearUnitAttention(P);
  UINT64 Connects = host::tcp::Tcp4Stats(Service).ConnectsStarted;

  // The connection goes away under the session.
  ISCSI_CONNECTION_RECORD *C = FirstConnection(Selected()->Session);
  ASSERT_NE(C, nullptr);
  int Socket = host::tcp::Tcp4ChildSocket(C->Channel.TcpChild);
  ASSERT_GE(Socket, 0);
  ASSERT_EQ(shutdown(Socket, SHUT_RDWR), 0);

  std::vector<UINT8> Data(2048);
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Out;
  // One call has to notice the dead connection, log in again and send the command again, without
  // the caller repeating it for that reason.
  EFI_STATUS Status = Scsi(P, Read10(16, 4), &Data, &Out);
  // The new nexus may first report its unit attention; the data must then come through.
  if (Status == EFI_SUCCESS && Out.TargetStatus == 0x02) Status = Scsi(P, Read10(16, 4), &Data, &Out);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Out.TargetStatus, 0);
  ExpectBlocks(Data, 16 * 512);
  // Exactly one more connect, which covers the possible second read above too: the renewed session
  // must be kept and not set up again for each command.
  EXPECT_EQ(host::tcp::Tcp4Stats(Service).ConnectsStarted, Connects + 1);
  EXPECT_EQ(Selected()->Session->State, ISCSI_SESSION_STATE_LOGGED_IN);
}

TEST_F(IscsiDriver, ExitBootServicesOnlyResetsTheConnections) {
  StartTarget();
  if (HasFatalFailure()) return;
  SetInitiatorName();
  Store({MakeAttempt(1)}, {1});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ISCSI_CONTROLLER_CONTEXT *Context = Selected();
  ASSERT_NE(Context, nullptr);
  // Kept to compare with the context after the event, which shows that the session record was
  // neither freed nor replaced.
  ISCSI_SESSION_RECORD *Session = Context->Session;
  UINTN Children = host::tcp::Tcp4ChildCount(Service);
  // Only the driver's event is signalled. A real ExitBootServices would end the boot services that
  // the rest of the test and TearDown use.
  ASSERT_EQ(gBS->SignalEvent(Context->ExitBootServicesEvent), EFI_SUCCESS);
  EXPECT_EQ(Context->Session, Session) << "nothing is freed in the notification";
  EXPECT_EQ(Session->State, ISCSI_SESSION_STATE_FAILED);
  // The children are still there after the notification. TearDown then runs Stop and expects the
  // count to reach zero.
  EXPECT_EQ(host::tcp::Tcp4ChildCount(Service), Children);
  // The reset reaches the target.
  for (int I = 0; I < 200 && Target->SessionCount() != 0; ++I) host::tcp::PollTcp4Service(Service);
  for (int I = 0; I < 50 && Target->SessionCount() != 0; ++I) usleep(20000);
  EXPECT_EQ(Target->SessionCount(), 0);
  // Stop still releases everything.
}

// What a user meets: the LUN's partition table and FAT volume, made by mkfs.fat and mtools, become a
// block device and a file system through the pass-through; files read and written there are what
// mtools sees in the backing file.
TEST_F(IscsiDriver, FatVolumeOnTheLunIsReadAndWritten) {
  iscsi_fixture::TgtConfig Config;
  // The usual test pattern is left out, because this LUN gets a partition table and a FAT volume
  // instead.
  Config.FillPattern = false;
  StartTarget(Config);
  if (HasFatalFailure()) return;
  // One MBR partition from block 2048 to the end, FAT inside it, one file on it.
  const UINT64 Blocks = Config.LunBytes / 512;
  const std::string Text = "greetings from the target\n";
  std::vector<UINT8> Mbr;
  std::string At, Out;
  // The volume has to be on the LUN before the disks are connected further down, since that is
  // when the partition and the file system are looked for.
  ASSERT_TRUE(iscsi_fixture::MakeFatLun(*Target, Text, &Mbr, &At, &Out)) << Out;

  SetInitiatorName();
  Store({MakeAttempt(1)}, {1});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Disks = host::scsi::ConnectScsiDisks(Selected()->ChildHandle);
  ASSERT_EQ(Disks.size(), 1u);
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Disks[0], &gEfiBlockIoProtocolGuid, &Interface), EFI_SUCCESS);
  auto *Disk = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface);
  EXPECT_EQ(Disk->Media->BlockSize, 512u);
  // LastBlock is the address of the last block and not the number of blocks, hence the minus one.
  EXPECT_EQ(Disk->Media->LastBlock, Blocks - 1);
  std::vector<UINT8> Block0(512);
  ASSERT_EQ(Disk->ReadBlocks(Disk, Disk->Media->MediaId, 0, 512, Block0.data()), EFI_SUCCESS);
  EXPECT_EQ(Block0, Mbr);

  // The file system sits on the partition, below the disk in the device path.
  UINTN Count2 = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count2, &Handles),
            EFI_SUCCESS);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  // Looks through all file systems of the host and takes the first whose device path has both an
  // iSCSI node and a hard drive node. Without that check a volume from elsewhere could be picked.
  // Handles without a device path are skipped.
  for (UINTN I = 0; I < Count2 && Fs == nullptr; ++I) {
    VOID *Path = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, &Path))) continue;
    bool HasIscsi = false, HasHd = false;
    for (auto *N = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path); N->Type != END_DEVICE_PATH_TYPE;
         N = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(N) +
                                                          (N->Length[0] | (N->Length[1] << 8)))) {
      HasIscsi |= N->Type == MESSAGING_DEVICE_PATH && N->SubType == MSG_ISCSI_DP;
      HasHd |= N->Type == MEDIA_DEVICE_PATH && N->SubType == MEDIA_HARDDRIVE_DP;
    }
    if (!HasIscsi || !HasHd) continue;
    VOID *F = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiSimpleFileSystemProtocolGuid, &F))) {
      Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(F);
    }
  }
  // LocateHandleBuffer allocates the array and the caller frees it. Fs is an interface pointer and
  // does not depend on the array.
  gBS->FreePool(Handles);
  ASSERT_NE(Fs, nullptr) << "no file system on the iSCSI partition";
  EFI_FILE_PROTOCOL *Root = nullptr;
  ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Root->Open(Root, &File, u"HELLO.TXT", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  char Read[128] = {};
  UINTN Size = sizeof Read;
  ASSERT_EQ(File->Read(File, &Size, Read), EFI_SUCCESS);
  // Read sets Size to the bytes it delivered. The file has 26 bytes and the buffer 128, so this
  // also checks that the read stopped at the end of the file.
  EXPECT_EQ(std::string(Read, Size), Text);
  File->Close(File);

  std::string Written;
  // The 3000 lines come to 85,890 bytes, or 168 blocks of 512, so the write covers many blocks and
  // cannot pass by getting a single one right.
  for (int I = 0; I < 3000; ++I) Written += "line " + std::to_string(I) + " written over iSCSI\n";
  ASSERT_EQ(Root->Open(Root, &File, u"NEW.TXT", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
            EFI_SUCCESS);
  Size = Written.size();
  ASSERT_EQ(File->Write(File, &Size, Written.data()), EFI_SUCCESS);
  // Flush and both Close calls come before mtype, which reads the backing file directly and sees
  // only what has reached the target.
  ASSERT_EQ(File->Flush(File), EFI_SUCCESS);
  File->Close(File);
  Root->Close(Root);

  ASSERT_EQ(iscsi_fixture::RunTool({"mtype", "-i", At, "::NEW.TXT"}, {}, &Out), 0) << Out;
  EXPECT_EQ(Out, Written);
  // The disk drivers sit on the child handle, so they are disconnected before TearDown stops the
  // NIC and takes that handle away.
  host::scsi::DisconnectScsiDisks(Selected()->ChildHandle);
}

// ---- The boot firmware table --------------------------------------------------------------------------

TEST_F(IscsiDriver, BootTableDescribesEveryCheckedAttemptTheKeptOneFirst) {
  iscsi_fixture::TgtConfig Config;
  Config.IncomingUser = "firmware-initiator";
  Config.IncomingSecret = "initiator-secret";
  Config.OutgoingUser = "the-target";
  Config.OutgoingSecret = "target-secret-16";
  StartTarget(Config);
  if (HasFatalFailure()) return;
  SetInitiatorName();
  // Three attempts at the same target, all with mutual CHAP but the second with one-way CHAP.
  std::vector<ISCSI_ATTEMPT_RECORD> Attempts;
  for (UINT8 Index : {1, 2, 3}) {
    ISCSI_ATTEMPT_RECORD A = MakeAttempt(Index);
    A.AuthenticationType = ISCSI_AUTH_TYPE_CHAP;
    // Attempt 2 uses one-way CHAP but still has the reverse name and secret stored. Its table
    // entry must show "-" for them, since the CHAP type decides what is written and not the
    // contents of the fields.
    A.ChapType = Index == 2 ? ISCSI_CHAP_ONE_WAY : ISCSI_CHAP_MUTUAL;
    strcpy(A.ChapName, "firmware-initiator");
    strcpy(A.ChapSecret, "initiator-secret");
    strcpy(A.ReverseChapName, "the-target");
    strcpy(A.ReverseChapSecret, "target-secret-16");
    Attempts.push_back(A);
  }
  // Tgt answers a one-way login of an account that has an outgoing one too.
  Store(Attempts, {3, 1, 2});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(gIscsiDriverState->SelectedAttemptIndex, 3);
  const std::string Mutual =
      "chap_name=firmware-initiator chap_secret=initiator-secret rchap_name=the-target rchap_secret=target-secret-16";
  const std::string OneWay = "chap_name=firmware-initiator chap_secret=initiator-secret rchap_name=- rchap_secret=-";
  std::string Name = kInitiator;
  // The order {3, 1, 2} makes attempt 3 entry 0, attempt 1 entry 1 and attempt 2 entry 2, which is
  // why the one-way entry comes last. The control structure has 18 bytes with room for two
  // entries, and each further one adds two 2-byte offsets: 18 + 4 = 22. The initiator name, 42
  // characters and a zero, ends the table at offset 2048 - 43 = 2005.
  std::vector<std::string> Expected = {
      "table length=2048 oem_id=VNDREL oem_table_id=HOSTFW  ",
      "control length=22 flags=0 extensions=0 entries=3",
      "initiator flags=3 name=" + Name + " name_offset=" + std::to_string(2048 - Name.size() - 1),
      NicLine(0),
      TargetLine(0, 3, "chap=2 nic=%d strings=5", Mutual.c_str()),
      NicLine(1),
      TargetLine(1, 1, "chap=2 nic=%d strings=5", Mutual.c_str()),
      NicLine(2),
      TargetLine(2, 1, "chap=1 nic=%d strings=3", OneWay.c_str()),
  };
  EXPECT_EQ(DecodedIbft(), Expected);
  // Stop of the only NIC leaves nothing to describe: the table goes.
  EXPECT_EQ(Stop(), EFI_SUCCESS);
  EXPECT_TRUE(host::acpi::FindTables("iBFT").empty());
  std::vector<UINT8> Xsdt = host::acpi::Xsdt();
  UINT8 Sum = 0;
  // The bytes of an ACPI table must add up to 0 modulo 256. Taking the boot table out changes the
  // XSDT's entries, so its checksum has to be worked out again.
  for (UINT8 B : Xsdt) Sum = UINT8(Sum + B);
  EXPECT_EQ(Sum, 0) << "the XSDT checksum follows the tables";
}

TEST_F(IscsiDriver, BootTableOfOneStaticAttempt) {
  StartTarget();
  if (HasFatalFailure()) return;
  SetInitiatorName();
  Store({MakeAttempt(1)}, {1});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::string Name = kInitiator;
  std::vector<std::string> Expected = {
      "table length=2048 oem_id=VNDREL oem_table_id=HOSTFW  ",
      "control length=18 flags=0 extensions=0 entries=1",
      "initiator flags=3 name=" + Name + " name_offset=" + std::to_string(2048 - Name.size() - 1),
      NicLine(0),
      TargetLine(0, 3),
  };
  EXPECT_EQ(DecodedIbft(), Expected);

  // The decoder refuses what an operating system could not use.
  std::vector<UINT8> Good = host::acpi::FindTables("iBFT").at(0);
  // Works on a copy and sets byte 9, the ACPI checksum, so that the sum is 0 again. The decoder
  // must then refuse the altered table for its structure and not for its checksum.
  auto Fixed = [](std::vector<UINT8> T) {
    T[9] = 0;
    UINT8 Sum = 0;
    for (UINT8 B : T) Sum = UINT8(Sum + B);
    T[9] = UINT8(-Sum);
    return T;
  };
  // The control structure starts at byte 48, and the offset of the first target is at byte 12
  // within it, low byte first.
  UINT16 TargetAt = UINT16(Good[48 + 12] | Good[48 + 13] << 8);
  std::vector<UINT8> Flipped = Good, Overlapping = Good, Unterminated = Good;
  // This copy keeps its old checksum: one flipped bit always changes the sum, so the checksum
  // alone must catch it.
  Flipped[100] ^= 1;
  // Bytes 36 and 37 of the target structure hold the offset of the name and byte 34 the low part
  // of its length. The new offset points eight bytes before the target structure.
  Overlapping[TargetAt + 36] = UINT8(TargetAt - 8);  // the target name inside the NIC structure
  Overlapping[TargetAt + 37] = UINT8((TargetAt - 8) >> 8);
  Unterminated[TargetAt + 34]--;  // the name one byte shorter than its zero says
  std::string Out;
  EXPECT_EQ(Decode(Flipped, &Out), 1) << Out;
  EXPECT_EQ(Decode(Fixed(Overlapping), &Out), 1) << Out;
  EXPECT_EQ(Decode(Fixed(Unterminated), &Out), 1) << Out;
}

// The second NIC's Stop republishes the table with the first NIC's attempt only.
TEST_F(IscsiDriver, StopRepublishesTheTableWithoutTheStoppedNic) {
  StartTarget();
  if (HasFatalFailure()) return;
  host::tcp::Tcp4ServiceConfig Second;
  // Only the last MAC byte differs from the default NIC, and it matches the MAC text given to
  // attempt 2 below.
  Second.Mac[5] = 0x58;
  host::tcp::Tcp4Service *Other = host::tcp::InstallTcp4Service(Second);
  ASSERT_NE(Other, nullptr);
  EFI_HANDLE OtherNic = host::tcp::Tcp4ServiceHandle(Other);
  SetInitiatorName();
  ISCSI_ATTEMPT_RECORD OnOther = MakeAttempt(2);
  strcpy(OnOther.MacText, "52:54:00:12:34:58");
  Store({MakeAttempt(1), OnOther}, {1, 2});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The Start helper works on Nic only, so the second NIC is started directly. Started does not
  // cover it, and it has to be stopped in this test.
  ASSERT_EQ(IscsiBindingV4.Start(&IscsiBindingV4, OtherNic, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Target->SessionCount(), 2);
  std::vector<std::string> Both = DecodedIbft();
  // Three lines for table, control and initiator, then a NIC and a target line for each attempt: 3
  // + 2 * 2 = 7. With one attempt left it is 5.
  ASSERT_EQ(Both.size(), 7u);
  EXPECT_EQ(Both[1], "control length=18 flags=0 extensions=0 entries=2");
  EXPECT_EQ(Both[5], NicLine(1, "52:54:00:12:34:58"));
  EXPECT_EQ(IscsiBindingV4.Stop(&IscsiBindingV4, OtherNic, 0, nullptr), EFI_SUCCESS);
  std::vector<std::string> One = DecodedIbft();
  ASSERT_EQ(One.size(), 5u);
  EXPECT_EQ(One[1], "control length=18 flags=0 extensions=0 entries=1");
  EXPECT_EQ(One[3], NicLine(0));
  EXPECT_EQ(One[4], TargetLine(0, 3));
}

// Unloading the image stops every controller it started: the session ends and the table goes.
TEST_F(IscsiDriver, UnloadStopsTheControllersAndRemovesTheTable) {
  StartTarget();
  if (HasFatalFailure()) return;
  SetInitiatorName();
  Store({MakeAttempt(1)}, {1});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(host::acpi::FindTables("iBFT").size(), 1u);
  // Both flags are set before the unload, so that TearDown neither stops the NIC nor unloads the
  // image again, even if the assertion fails.
  Started = FALSE;
  Unloaded = TRUE;
  ASSERT_EQ(UnloadIscsiImage(gImageHandle), EFI_SUCCESS);
  EXPECT_TRUE(host::acpi::FindTables("iBFT").empty());
  for (int I = 0; I < 50 && Target->SessionCount() != 0; ++I) usleep(20000);
  EXPECT_EQ(Target->SessionCount(), 0);
}

// The table built straight from a driver state, without logins: the cases no target gives cheaply.
class IscsiBootTable : public IscsiDriver {
 protected:
  // Puts a copy of the record on the driver's list, marked as if a login had succeeded. Link is
  // set after the copy, which would overwrite it. The pointer to the listed record is returned so
  // that a test can take a mark back. Table entries follow the order of the calls.
  ISCSI_ATTEMPT_RECORD *Add(ISCSI_ATTEMPT_RECORD A) {
    auto *R = static_cast<ISCSI_ATTEMPT_RECORD *>(PoolAllocZeroed(sizeof A));
    *R = A;
    R->NicIndex = 1;
    R->InIbft = 1;
    R->LoggedIn = 1;
    ListAddTail(&gIscsiDriverState->AttemptList, &R->Link);
    gIscsiDriverState->AttemptCount++;
    return R;
  }
  void AddNic() {
    // The index 1 and the MAC match what Add and MakeAttempt write. Bus 1, device 2, function 3
    // pack into 0x0100 + (2 << 3) + 3 = 0x0113, the pci value the tests expect.
    auto *N = static_cast<ISCSI_NIC_ENTRY *>(PoolAllocZeroed(sizeof(ISCSI_NIC_ENTRY)));
    N->NicIndex = 1;
    N->MacLength = 6;
    const UINT8 Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
    memcpy(N->Mac.Addr, Mac, 6);
    N->VlanId = 12;
    N->PciBus = 1;
    N->PciDevice = 2;
    N->PciFunction = 3;
    ListAddTail(&gIscsiDriverState->NicList, &N->Link);
    gIscsiDriverState->NicCount++;
  }
  // Sets the selection by hand with no session behind it. Started stays FALSE, so TearDown does
  // not call Stop.
  void Select(UINT8 Index, UINT8 Valid) {
    gIscsiDriverState->AttemptSelected = TRUE;
    gIscsiDriverState->SelectedAttemptIndex = Index;
    gIscsiDriverState->SinglePathCount = gIscsiDriverState->ValidSinglePathCount = Valid;
  }
  // Fills a text field to its limit: Size - 1 characters and the closing zero.
  static void Fill(CHAR8 *Field, size_t Size, char C) {
    memset(Field, C, Size - 1);
    Field[Size - 1] = 0;
  }
};

// Eight attempts with the longest names and secrets need more than 2048 bytes: the table grows instead
// of letting the strings run into the structures (ASan watches the buffer).
TEST_F(IscsiBootTable, EightAttemptsWithTheLongestStringsFit) {
  memset(gIscsiDriverState->InitiatorName, 'i', ISCSI_NAME_MAX_SIZE - 1);
  memcpy(gIscsiDriverState->InitiatorName, "iqn.", 4);
  AddNic();
  for (UINT8 Index = 1; Index <= 8; ++Index) {
    ISCSI_ATTEMPT_RECORD A = MakeAttempt(Index);
    A.AuthenticationType = ISCSI_AUTH_TYPE_CHAP;
    A.ChapType = ISCSI_CHAP_MUTUAL;
    // Each target gets its own letter, 'b' to 'i', so the eight names differ while all have the
    // full length.
    Fill(A.TargetName, sizeof A.TargetName, char('a' + Index));
    memcpy(A.TargetName, "iqn.", 4);
    Fill(A.ChapName, sizeof A.ChapName, 'n');
    Fill(A.ChapSecret, sizeof A.ChapSecret, 's');
    Fill(A.ReverseChapName, sizeof A.ReverseChapName, 'r');
    Fill(A.ReverseChapSecret, sizeof A.ReverseChapSecret, 't');
    Add(A);
  }
  Select(1, 8);
  ASSERT_EQ(InstallBootFirmwareTable(), EFI_SUCCESS);
  std::vector<std::string> Lines = DecodedIbft();
  // Three leading lines and two for each of the eight attempts. The strings of one attempt take
  // 512 bytes, so the length in the next check is 1456 + 224 + 8 * 512 = 5776.
  ASSERT_EQ(Lines.size(), 3u + 16u);
  // 1456 bytes of structures, then 224 bytes of initiator name and 8 x (223 + 126 + 16 + 126 + 16 + 5).
  EXPECT_EQ(Lines[0], "table length=5776 oem_id=VNDREL oem_table_id=HOSTFW  ");
  // Two entries fit in the basic 18 bytes and the other six add four bytes each: 18 + 6 * 4 = 42.
  EXPECT_EQ(Lines[1], "control length=42 flags=0 extensions=0 entries=8");
  // The target line of an entry is at index 4 + 2 * Entry, right after its NIC line. Every target
  // must name its own NIC structure although all eight attempts share one NIC.
  for (int Entry = 0; Entry < 8; ++Entry) {
    EXPECT_NE(Lines[4 + 2 * Entry].find("chap=2 nic=" + std::to_string(Entry) + " strings=5"), std::string::npos)
        << Lines[4 + 2 * Entry];
  }
  EXPECT_NE(Lines[3].find("vlan=12 mac=52:54:00:12:34:57 pci=0113"), std::string::npos) << Lines[3];
}

TEST_F(IscsiBootTable, WhichAttemptsAreWrittenAndHow) {
  AddNic();
  strcpy(gIscsiDriverState->InitiatorName, kInitiator);
  ISCSI_ATTEMPT_RECORD Six = MakeAttempt(1);
  Six.IpMode = ISCSI_IP_MODE_AUTOCONFIG;
  Six.AutoConfigResult = ISCSI_AUTOCONFIG_IP6;
  // Together with the IPv6 result this makes the expected origin 3, for DHCP, and the prefix comes
  // from PrefixLength, not from the IPv4 mask that MakeAttempt set.
  Six.InitiatorInfoFromDhcp = 1;
  Six.PrefixLength = 64;
  const UINT8 Local[16] = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const UINT8 Remote[16] = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(Six.LocalIp.v6.Addr, Local, 16);
  memcpy(Six.TargetIp.v6.Addr, Remote, 16);
  memcpy(Six.PrimaryDns.v6.Addr, Remote, 16);
  ISCSI_ATTEMPT_RECORD Krb = MakeAttempt(2);
  Krb.AuthenticationType = ISCSI_AUTH_TYPE_KRB;
  ISCSI_ATTEMPT_RECORD NotChecked = MakeAttempt(3);
  ISCSI_ATTEMPT_RECORD Holed = MakeAttempt(4);
  const UINT8 Mask[4] = {255, 0, 255, 0};
  memcpy(Holed.SubnetMask.Addr, Mask, 4);
  Add(Six);
  Add(Krb);
  // Add always sets InIbft, so the mark is taken back afterwards through the returned pointer.
  Add(NotChecked)->InIbft = 0;
  Add(Holed);
  Select(1, 3);
  ASSERT_EQ(InstallBootFirmwareTable(), EFI_SUCCESS);
  std::vector<std::string> Lines = DecodedIbft();
  // Of the four attempts only the first and the last are written: 3 + 2 * 2 = 7 lines.
  ASSERT_EQ(Lines.size(), 7u);
  EXPECT_EQ(Lines[1], "control length=18 flags=0 extensions=0 entries=2");
  // An autoconfigured attempt that logged in over IPv6 is described by its IPv6 addresses.
  EXPECT_EQ(Lines[3],
            "nic 0 flags=7 ip=fd00::2 prefix=64 origin=3 gateway=:: dns1=fd00::1 dns2=:: dhcp=:: vlan=12 "
            "mac=52:54:00:12:34:57 pci=0113 host=-");
  EXPECT_NE(Lines[4].find("ip=fd00::1 "), std::string::npos) << Lines[4];
  // A mask with a hole has no prefix; the attempt is entry 1 (the Kerberos and unchecked ones take none).
  EXPECT_NE(Lines[5].find("nic 1 flags=5 ip=127.0.0.1 prefix=0 origin=1"), std::string::npos) << Lines[5];

  // The selected attempt not written: no entries at all, the initiator still described.
  gIscsiDriverState->SelectedAttemptIndex = 2;
  ASSERT_EQ(InstallBootFirmwareTable(), EFI_SUCCESS);
  Lines = DecodedIbft();
  ASSERT_EQ(Lines.size(), 3u);
  EXPECT_EQ(Lines[1], "control length=18 flags=0 extensions=0 entries=0");

  // MPIO with only Kerberos attempts: nothing to describe, the earlier table goes.
  gIscsiDriverState->MpioMode = TRUE;
  gIscsiDriverState->MpioCount = gIscsiDriverState->MpioKrbCount = 1;
  ASSERT_EQ(InstallBootFirmwareTable(), EFI_SUCCESS);
  EXPECT_TRUE(host::acpi::FindTables("iBFT").empty());
  // Three installs, two removals: the second call replaced the first table, and the third removed
  // the second without publishing another.
  EXPECT_EQ(host::acpi::UninstallCount(), 2u);
}

}  // namespace

namespace {

TEST_F(IscsiDriver, ControllerAndChildAreNamed) {
  StartTarget();
  if (HasFatalFailure()) return;
  SetInitiatorName();
  Store({MakeAttempt(1)}, {1});
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(IscsiBindingV4.DriverBindingHandle, &gEfiComponentName2ProtocolGuid, &Interface),
            EFI_SUCCESS);
  auto *Names2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(Interface);
  ASSERT_EQ(gBS->HandleProtocol(IscsiBindingV4.DriverBindingHandle, &gEfiComponentNameProtocolGuid, &Interface),
            EFI_SUCCESS);
  auto *Names1 = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(Interface);
  CHAR16 *Name = nullptr;
  // Before Start there is no controller context to take a name from.
  EXPECT_EQ(Names2->GetControllerName(Names2, Nic, nullptr, "en", &Name), EFI_UNSUPPORTED) << "not started yet";
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Narrows each 16-bit character to one byte, which is enough because the expected names are
  // plain ASCII.
  auto Text = [](const CHAR16 *T) { return std::string(T, T + std::char_traits<char16_t>::length(T)); };
  struct Row {
    const char *What;
    EFI_HANDLE Child;
    const char *Language;
    // Selects the older protocol, which takes three-letter ISO 639-2 codes such as "eng"; the
    // newer one takes tags such as "en". Both must give the same name.
    bool Iso639;
    EFI_STATUS Expected;
  };
  EFI_HANDLE Other = Nic;  // a handle that is no child of this controller
  std::vector<Row> Rows = {
      {"the NIC", nullptr, "en", false, EFI_SUCCESS},
      {"its pass-through child", Selected()->ChildHandle, "en", false, EFI_SUCCESS},
      {"the NIC, ISO 639-2", nullptr, "eng", true, EFI_SUCCESS},
      {"a handle that is no child", Other, "en", false, EFI_UNSUPPORTED},
      {"another language", nullptr, "fr", false, EFI_UNSUPPORTED},
  };
  for (const Row &R : Rows) {
    // Reset for each row so that a name from the row before cannot pass for this one's result.
    Name = nullptr;
    EFI_STATUS Status = R.Iso639 ? Names1->GetControllerName(Names1, Nic, R.Child, R.Language, &Name)
                                 : Names2->GetControllerName(Names2, Nic, R.Child, R.Language, &Name);
    EXPECT_EQ(Status, R.Expected) << R.What;
    if (Status == EFI_SUCCESS) EXPECT_EQ(Text(Name), "iSCSI (IPv4, NicIndex=1)") << R.What;
  }
  EXPECT_EQ(Names2->GetControllerName(Names2, Nic, nullptr, nullptr, &Name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Names2->GetDriverName(Names2, "en", &Name), EFI_SUCCESS);
  EXPECT_EQ(Text(Name), "iSCSI Driver");
}

}  // namespace

namespace {

// A NIC with iSCSI offload: adapter information whose network-boot record says so, beside a pass-through.
struct OffloadAdapter {
  EFI_ADAPTER_INFORMATION_PROTOCOL Info;
  BOOLEAN Offload;
};
// Global because the protocol functions below read the offload answer from here. The test can then
// change it between two Starts without installing the protocol again.
OffloadAdapter gOffload;

// Answers for the network boot record only and refuses every other type. The block comes from the
// pool because under this protocol the caller frees it, so the address of a static object would
// not do.
EFI_STATUS OffloadInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *, const EFI_GUID *Type, VOID **Block, UINTN *Size) {
  if (memcmp(Type, &gEfiAdapterInfoNetworkBootGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  auto *B = static_cast<EFI_ADAPTER_INFO_NETWORK_BOOT *>(PoolAllocZeroed(sizeof(EFI_ADAPTER_INFO_NETWORK_BOOT)));
  B->iScsiIpv4BootCapablity = TRUE;
  B->OffloadCapability = gOffload.Offload;
  *Block = B;
  *Size = sizeof *B;
  return EFI_SUCCESS;
}
// The tests never store information through the adapter. The IPv6 adapter further down uses this
// function too.
EFI_STATUS OffloadSetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *, const EFI_GUID *, VOID *, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS OffloadTypes(EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID **Types, UINTN *Count) {
  *Types = static_cast<EFI_GUID *>(PoolAllocZeroed(sizeof(EFI_GUID)));
  **Types = gEfiAdapterInfoNetworkBootGuid;
  *Count = 1;
  return EFI_SUCCESS;
}

TEST_F(IscsiDriver, AnOffloadAdapterTakesPrecedence) {
  StartTarget();
  if (HasFatalFailure()) return;
  SetInitiatorName();
  Store({MakeAttempt(1)}, {1});
  gOffload.Info = {OffloadInformation, OffloadSetInformation, OffloadTypes};
  // All its function pointers are null, so a call through it would crash the test. Only its
  // presence on the adapter's handle matters.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL Theirs{};  // another driver's, never called here
  EFI_HANDLE Adapter = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Adapter, &gEfiAdapterInformationProtocolGuid, &gOffload.Info,
                                                   &gEfiExtScsiPassThruProtocolGuid, &Theirs, nullptr),
            EFI_SUCCESS);
  struct Row {
    BOOLEAN Offload;
    EFI_STATUS Expected;
    int Sessions;
  };
  // The same NIC is started twice with no Stop between. The aborted Start opens no session and
  // must not keep the next one from logging in once the adapter no longer claims offload.
  for (const Row &R : {Row{TRUE, EFI_ABORTED, 0}, Row{FALSE, EFI_SUCCESS, 1}}) {
    gOffload.Offload = R.Offload;
    EXPECT_EQ(Start(), R.Expected) << int(R.Offload);
    EXPECT_EQ(Target->SessionCount(), R.Sessions) << int(R.Offload);
  }
  // Stops the driver while the adapter's protocols are still installed; they are removed
  // afterwards with the same pointers.
  EXPECT_EQ(Stop(), EFI_SUCCESS);
  gBS->UninstallMultipleProtocolInterfaces(Adapter, &gEfiAdapterInformationProtocolGuid, &gOffload.Info,
                                           &gEfiExtScsiPassThruProtocolGuid, &Theirs, nullptr);
}

// The iSCSI node of the pass-through names how the session logged in.
TEST_F(IscsiDriver, DevicePathNodeNamesTheLoginOption) {
  struct Row {
    const char *What;
    UINT8 Auth, ChapType;
    // The login options of the UEFI iSCSI node: 0x0800 means no authentication and 0x1000 CHAP in
    // one direction. Mutual CHAP sets neither bit, so its value is 0.
    UINT16 Option;
  };
  for (const Row &R : {Row{"no authentication", ISCSI_AUTH_TYPE_NONE, 0, 0x0800},
                       Row{"one-way CHAP", ISCSI_AUTH_TYPE_CHAP, ISCSI_CHAP_ONE_WAY, 0x1000},
                       Row{"mutual CHAP", ISCSI_AUTH_TYPE_CHAP, ISCSI_CHAP_MUTUAL, 0}}) {
    iscsi_fixture::TgtConfig Config;
    // Only the CHAP rows give the target accounts. The attempt always carries the names and
    // secrets, so the first row also checks that they have no effect without CHAP.
    if (R.Auth == ISCSI_AUTH_TYPE_CHAP) {
      Config.IncomingUser = "firmware-initiator";
      Config.IncomingSecret = "initiator-secret";
      Config.OutgoingUser = "the-target";
      Config.OutgoingSecret = "target-secret-16";
    }
    // The target of the row before is stopped before the next one starts. Its session has already
    // ended through the Stop at the bottom of the loop.
    if (Target) Target->Stop();
    StartTarget(Config);
    if (HasFatalFailure()) return;
    SetInitiatorName();
    // Made anew in each row because every started target may have its own port and name.
    ISCSI_ATTEMPT_RECORD A = MakeAttempt(1);
    A.AuthenticationType = R.Auth;
    A.ChapType = R.ChapType;
    strcpy(A.ChapName, "firmware-initiator");
    strcpy(A.ChapSecret, "initiator-secret");
    strcpy(A.ReverseChapName, "the-target");
    strcpy(A.ReverseChapSecret, "target-secret-16");
    Store({A}, {1});
    ASSERT_EQ(Start(), EFI_SUCCESS) << R.What;
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P = PassThruOfChild();
    ASSERT_NE(P, nullptr) << R.What;
    UINT8 TargetId[TARGET_MAX_BYTES];
    memset(TargetId, 0xFF, sizeof TargetId);
    TargetId[0] = 0;
    UINT64 Lun;
    memcpy(&Lun, kLun1, 8);
    EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
    ASSERT_EQ(P->BuildDevicePath(P, TargetId, Lun, &Node), EFI_SUCCESS) << R.What;
    const UINT8 *B = reinterpret_cast<const UINT8 *>(Node);
    EXPECT_EQ(B[6] | (B[7] << 8), R.Option) << R.What;
    gBS->FreePool(Node);
    EXPECT_EQ(Stop(), EFI_SUCCESS) << R.What;
  }
}

}  // namespace

namespace {

// A NIC's adapter information that lists the UNDI IPv6 support record (or not) and says Ipv6Support.
struct Ipv6Adapter {
  EFI_ADAPTER_INFORMATION_PROTOCOL Info;
  BOOLEAN Listed;
  BOOLEAN Supported;
};
// Global for the same reason as gOffload: the functions look up each row's answers here.
Ipv6Adapter gIpv6Adapter;

// Answers even when Listed is false. Whether the record counts is therefore left to the type list,
// which the last row of the test relies on.
EFI_STATUS Ipv6Information(EFI_ADAPTER_INFORMATION_PROTOCOL *, const EFI_GUID *Type, VOID **Block, UINTN *Size) {
  if (memcmp(Type, &gEfiAdapterInfoUndiIpv6SupportGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  auto *B = static_cast<BOOLEAN *>(PoolAllocZeroed(1));
  *B = gIpv6Adapter.Supported;
  *Block = B;
  *Size = 1;
  return EFI_SUCCESS;
}
// Always returns one type. When the IPv6 record is not listed, it names the media state record
// instead, so the list is never empty.
EFI_STATUS Ipv6Types(EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID **Types, UINTN *Count) {
  *Types = static_cast<EFI_GUID *>(PoolAllocZeroed(sizeof(EFI_GUID)));
  **Types = gIpv6Adapter.Listed ? gEfiAdapterInfoUndiIpv6SupportGuid : gEfiAdapterInfoMediaStateGuid;
  *Count = 1;
  return EFI_SUCCESS;
}

TEST_F(IscsiDriver, Ipv6CapabilityOfTheNic) {
  gIpv6Adapter.Info = {Ipv6Information, OffloadSetInformation, Ipv6Types};
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL Undi{};
  EFI_SIMPLE_NETWORK_PROTOCOL Snp{};  // never called: only its presence marks the NIC's handle
  struct Row {
    const char *What;
    bool WithUndi, UndiIpv6, WithInfo, Listed, InfoIpv6;
    EFI_STATUS Status;
    BOOLEAN Supported;
  };
  // The third row makes both sources disagree: the interface identifier says no, adapter
  // information says yes, and the identifier wins. The last row has a yes that is not listed,
  // which must count as no answer at all.
  const Row Rows[] = {
      {"neither record", false, false, false, false, false, EFI_NOT_FOUND, FALSE},
      {"the interface identifier says yes", true, true, true, true, false, EFI_SUCCESS, TRUE},
      {"the interface identifier says no, before adapter information", true, false, true, true, true, EFI_SUCCESS,
       FALSE},
      {"adapter information says no", false, false, true, true, false, EFI_SUCCESS, FALSE},
      {"adapter information says yes", false, false, true, true, true, EFI_SUCCESS, TRUE},
      {"adapter information without the IPv6 record", false, false, true, false, true, EFI_NOT_FOUND, FALSE},
  };
  for (const Row &R : Rows) {
    // Every row gets a handle of its own. Removing all its protocols at the end of the row makes
    // the handle disappear, so nothing carries over.
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiSimpleNetworkProtocolGuid, EFI_NATIVE_INTERFACE, &Snp),
              EFI_SUCCESS);
    Undi.Ipv6Supported = R.UndiIpv6;
    gIpv6Adapter.Listed = R.Listed;
    gIpv6Adapter.Supported = R.InfoIpv6;
    if (R.WithUndi) {
      gBS->InstallProtocolInterface(&Handle, &gEfiNetworkInterfaceIdentifierProtocolGuid31, EFI_NATIVE_INTERFACE,
                                    &Undi);
    }
    if (R.WithInfo) {
      gBS->InstallProtocolInterface(&Handle, &gEfiAdapterInformationProtocolGuid, EFI_NATIVE_INTERFACE,
                                    &gIpv6Adapter.Info);
    }
    BOOLEAN Supported = FALSE;
    EXPECT_EQ(NicSupportsIp6(Handle, IscsiBindingV6.DriverBindingHandle, &Supported), R.Status) << R.What;
    // The flag has a meaning only on success, so rows that expect EFI_NOT_FOUND do not check it.
    if (R.Status == EFI_SUCCESS) EXPECT_EQ(Supported, R.Supported) << R.What;
    if (R.WithInfo) gBS->UninstallProtocolInterface(Handle, &gEfiAdapterInformationProtocolGuid, &gIpv6Adapter.Info);
    if (R.WithUndi) gBS->UninstallProtocolInterface(Handle, &gEfiNetworkInterfaceIdentifierProtocolGuid31, &Undi);
    gBS->UninstallProtocolInterface(Handle, &gEfiSimpleNetworkProtocolGuid, &Snp);
  }
}

TEST_F(IscsiDriver, Ipv6BindingSupportsWhatItsAttemptsNeed) {
  UINTN Dummy[3] = {};
  // Supported needs the TCP6 binding only to be present, so the address of a dummy is enough. Each
  // protocol has its own element of the array, which is also the pointer used to remove it.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Nic, &gEfiTcp6ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Dummy[0]),
            EFI_SUCCESS);
  ISCSI_ATTEMPT_RECORD Dhcp6 = MakeAttempt(1);
  Dhcp6.IpMode = ISCSI_IP_MODE_IP6;
  Dhcp6.InitiatorInfoFromDhcp = 1;
  ISCSI_ATTEMPT_RECORD Named6 = MakeAttempt(2);
  Named6.IpMode = ISCSI_IP_MODE_IP6;
  Named6.TargetIsUrl = 1;
  ISCSI_ATTEMPT_RECORD Dhcp4 = MakeAttempt(3);
  Dhcp4.InitiatorInfoFromDhcp = 1;
  // It does not ask for DHCP with any flag. The mode alone makes DHCP6 necessary, because
  // autoconfiguration may end up using IPv6.
  ISCSI_ATTEMPT_RECORD Auto = MakeAttempt(4);
  Auto.IpMode = ISCSI_IP_MODE_AUTOCONFIG;
  struct Row {
    const char *What;
    std::vector<ISCSI_ATTEMPT_RECORD> Stored;
    bool WithDhcp6, WithDns6;
    EFI_STATUS Expected;
  };
  const std::vector<Row> Rows = {
      {"no attempts", {}, false, false, EFI_SUCCESS},
      {"an IPv6 attempt needing DHCP, no DHCP6", {Dhcp6}, false, false, EFI_UNSUPPORTED},
      {"an IPv6 attempt needing DHCP, with DHCP6", {Dhcp6}, true, false, EFI_SUCCESS},
      {"an autoconfigure attempt, no DHCP6", {Auto}, false, false, EFI_UNSUPPORTED},
      {"an IPv6 attempt naming its target by host name, no DNS6", {Named6}, true, false, EFI_UNSUPPORTED},
      {"an IPv6 attempt naming its target by host name, with DNS6", {Named6}, true, true, EFI_SUCCESS},
      {"an IPv4 attempt needing DHCP does not ask for DHCP6", {Dhcp4}, false, false, EFI_SUCCESS},
  };
  for (const Row &R : Rows) {
    std::vector<UINT8> Order;
    for (const auto &A : R.Stored) Order.push_back(A.AttemptIndex);
    if (Order.empty()) {
      gRT->SetVariable(const_cast<CHAR16 *>(u"AttemptOrder"), &IscsiFormSetGuid, 0, 0, nullptr);
    } else {
      Store(R.Stored, Order);
    }
    // The extra bindings exist for one row only and are removed after the check, so a later row
    // cannot pass because of an earlier one.
    if (R.WithDhcp6) {
      gBS->InstallProtocolInterface(&Nic, &gEfiDhcp6ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Dummy[1]);
    }
    if (R.WithDns6) {
      gBS->InstallProtocolInterface(&Nic, &gEfiDns6ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Dummy[2]);
    }
    EXPECT_EQ(IscsiBindingV6.Supported(&IscsiBindingV6, Nic, nullptr), R.Expected) << R.What;
    if (R.WithDhcp6) gBS->UninstallProtocolInterface(Nic, &gEfiDhcp6ServiceBindingProtocolGuid, &Dummy[1]);
    if (R.WithDns6) gBS->UninstallProtocolInterface(Nic, &gEfiDns6ServiceBindingProtocolGuid, &Dummy[2]);
  }
  // Dummy lives on this function's stack, so the interface is taken off the NIC before the test
  // returns and TearDown runs.
  gBS->UninstallProtocolInterface(Nic, &gEfiTcp6ServiceBindingProtocolGuid, &Dummy[0]);
}

}  // namespace
