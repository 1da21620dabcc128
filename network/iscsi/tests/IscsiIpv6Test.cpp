// IscsiLink over IPv6 against real peers: a veth link from the test's own namespace (the firmware's
// side, interface fw6) to a namespace holding dnsmasq (router advertisements, stateful DHCPv6 with the
// boot-file URL and DNS servers, DNS with AAAA records) and tgt listening on [fd00:9::1]. The platform's
// IPv6 stand-ins (TCP6, DHCPv6, DNS6) speak through the kernel on fw6: the DHCPv6 client leases the
// initiator's address at start, as a firmware IPv6 stack does. The IscsiLink image logs in over TCP6,
// the platform's SCSI disk driver reads and writes the FAT volume on the LUN, and the boot firmware table
// describes the IPv6 session (decoded by the independent decoder).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/acpi/Acpi.h"
#include "host/dns/Dns.h"
#include "host/firmware/Machine.h"
#include "host/network/Dhcp6.h"
#include "host/network/Network.h"
#include "host/network/Tap.h"
#include "host/runtime/Runtime.h"
#include "host/tcp/Tcp.h"
#include "network/iscsi/IscsiAttempt.h"
#include "network/iscsi/tests/fixture/AttemptRecords.h"
#include "network/iscsi/tests/fixture/TgtFixture.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/ExtScsiPassThru.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

using iscsi_fixture::RunTool;
using iscsi_fixture::TgtTarget;

// Boot stores this name with its terminating zero byte in the I_NAME variable.
constexpr const char *kInitiator = "iqn.2026-12.org.example.firmware:six";
// The same address serves as tgt's portal, as the DNS server and as the answer for target6.test.
// Checks compare it as text with inet_ntop output, so it must stay in the shortest lower-case
// form: fd00:9:0::1 would name the same host and fail.
constexpr const char *kServer = "fd00:9::1";
// The veth end, its sysctls, the route check and the TCP6 and DHCPv6 services have to use the same
// interface, so they share this name.
constexpr const char *kFirmwareSide = "fw6";

// A file that cannot be opened reads as an empty string, which suits the use here: log text for
// failure messages.
std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// Path is relative to the per-interface IPv6 directory, as in fw6/accept_dad, and is resolved in
// the network namespace of the test process.
bool WriteSysctl(const std::string &Path, const std::string &Value) {
  std::ofstream Out("/proc/sys/net/ipv6/conf/" + Path);
  Out << Value;
  return static_cast<bool>(Out);
}

// Gives the compressed form, so sixteen zero bytes become "::" and an address can be compared
// directly with kServer or with the decoder's text.
std::string Text6(const UINT8 *Bytes) {
  char Out[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, Bytes, Out, sizeof Out);
  return Out;
}

// The link, the server namespace and tgt, made once for the test.
struct Ipv6World {
  // Declared before Target so that it is destroyed after it: tgt runs inside this namespace.
  std::unique_ptr<host::network::NetNamespace> Ns;
  std::unique_ptr<TgtTarget> Target;
  std::string FatAt;  // mtools spec of the LUN's FAT partition
  // The expected content of the LUN's first block, compared with what the disk driver reads back.
  std::vector<UINT8> Mbr;

  // The private network comes first because fw6 is then created inside it and not among the host's
  // own interfaces. A false return leaves the world partly built, and the caller must not boot
  // with it.
  bool Make(std::string *Error) {
    if (!iscsi_fixture::EnterPrivateNetwork(Error)) return false;
    Ns = host::network::NetNamespace::Create(Error);
    if (Ns == nullptr) return false;
    std::string Out;
    // Removes a link left by an earlier run. It fails when there is none, so the result is
    // ignored.
    RunTool({"ip", "link", "del", kFirmwareSide}, {}, &Out);
    if (RunTool({"ip", "link", "add", kFirmwareSide, "type", "veth", "peer", "name", "srv6", "netns", Ns->Name()}, {},
                &Out) != 0) {
      *Error = "veth: " + Out;
      return false;
    }
    // Without duplicate address detection an address is usable at once instead of staying
    // tentative. This is set while the link is still down, because bringing it up creates the
    // link-local address.
    WriteSysctl(std::string(kFirmwareSide) + "/accept_dad", "0");
    // The value 2 accepts router advertisements even where forwarding is enabled. Boot waits for
    // the route they bring.
    WriteSysctl(std::string(kFirmwareSide) + "/accept_ra", "2");
    // The server's address has to exist before tgt starts below, since tgt listens on exactly that
    // address.
    if (Ns->Run("echo 0 > /proc/sys/net/ipv6/conf/srv6/accept_dad && ip addr add " + std::string(kServer) +
                    "/64 dev srv6 nodad && ip link set srv6 up",
                &Out) != 0 ||
        RunTool({"ip", "link", "set", kFirmwareSide, "up"}, {}, &Out) != 0) {
      *Error = "link: " + Out;
      return false;
    }
    iscsi_fixture::TgtConfig Config;
    Config.FillPattern = false;
    // The brackets keep the colons of the address apart from the colon before a port.
    Config.Portal = std::string("[") + kServer + "]";
    Config.Namespace = Ns->Name();
    Target = TgtTarget::Start(Config, Error);
    if (Target == nullptr) return false;
    // The greeting is the text the test later expects from HELLO.TXT, so the two strings must
    // change together.
    return iscsi_fixture::MakeFatLun(*Target, "greetings over IPv6\n", &Mbr, &FatAt, Error);
  }
};

// With FromDhcp the target fields stay as BaseAttempt left them, and the driver has to fill them
// from the boot-file URL. ByName counts only for a static attempt, where it stores target6.test in
// place of the address. For a DHCP row it changes nothing here, as the name is then in the URL.
std::vector<UINT8> Ipv6Attempt(const TgtTarget &Target, bool FromDhcp, UINT8 IpMode, bool ByName) {
  ISCSI_ATTEMPT_RECORD A = iscsi_fixture::BaseAttempt("52:54:00:12:34:56", IpMode, 0x06);
  A.InitiatorInfoFromDhcp = FromDhcp;
  A.TargetInfoFromDhcp = FromDhcp;
  A.ConnectTimeout = 5000;
  if (!FromDhcp && ByName) {
    A.TargetIsUrl = 1;
    strcpy(A.TargetUrl, "target6.test");
  } else if (!FromDhcp) {
    inet_pton(AF_INET6, kServer, A.TargetIp.v6.Addr);
  }
  if (!FromDhcp) {
    A.TargetPort = Target.Config().Port;
    strcpy(A.TargetName, Target.Config().TargetName.c_str());
    // The LUN field has eight bytes and the number sits in the second, so LUN 1 is 00 01 00 00 00
    // 00 00 00, which the boot table shows as 0001000000000000.
    A.BootLun[1] = 1;
  }
  return iscsi_fixture::RecordBytes(A);
}

// The file system of the iSCSI LUN's partition.
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *IscsiVolume() {
  EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (Bs->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) {
    return nullptr;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  for (UINTN I = 0; I < Count && Fs == nullptr; ++I) {
    VOID *Path = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, &Path))) continue;
    bool Iscsi = false;
    // Looks at each node and not just the last, because a partition's path continues after the
    // iSCSI node. The length is two little-endian bytes that include the node's header: 0x18, 0x01
    // means 0x118, or 280 bytes to the next node.
    for (auto *N = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path); N->Type != END_DEVICE_PATH_TYPE;
         N = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(N) +
                                                          (N->Length[0] | (N->Length[1] << 8)))) {
      Iscsi |= N->Type == MESSAGING_DEVICE_PATH && N->SubType == MSG_ISCSI_DP;
    }
    VOID *F = nullptr;
    if (Iscsi && !EFI_ERROR(Bs->HandleProtocol(Handles[I], &gEfiSimpleFileSystemProtocolGuid, &F))) {
      Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(F);
    }
  }
  Bs->FreePool(Handles);
  return Fs;
}

// The first block of the disk the SCSI disk driver made over the pass-through.
std::vector<UINT8> FirstBlockOfTheLun() {
  EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  std::vector<UINT8> Block;
  if (Bs->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) {
    return Block;
  }
  for (UINTN I = 0; I < Count && Block.empty(); ++I) {
    VOID *Interface = nullptr;
    Bs->HandleProtocol(Handles[I], &gEfiBlockIoProtocolGuid, &Interface);
    auto *Disk = static_cast<EFI_BLOCK_IO_PROTOCOL *>(Interface);
    // Partitions on the LUN carry the iSCSI node too, but their block 0 is the start of the
    // partition and not the MBR. The size check matches the fixed 512-byte buffer below.
    if (Disk->Media->LogicalPartition || Disk->Media->BlockSize != 512) continue;
    VOID *Path = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, &Path))) continue;
    bool Iscsi = false;
    for (auto *N = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path); N->Type != END_DEVICE_PATH_TYPE;
         N = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(N) +
                                                          (N->Length[0] | (N->Length[1] << 8)))) {
      Iscsi |= N->Type == MESSAGING_DEVICE_PATH && N->SubType == MSG_ISCSI_DP;
    }
    if (!Iscsi) continue;
    Block.resize(512);
    // A failed read empties the block again, so the loop tries the next handle and a total failure
    // returns an empty vector, which cannot equal the expected MBR.
    if (Disk->ReadBlocks(Disk, Disk->Media->MediaId, 0, 512, Block.data()) != EFI_SUCCESS) Block.clear();
  }
  Bs->FreePool(Handles);
  return Block;
}

// Returns one string per line of decoder output, in order, since the test picks lines by index. No
// table, or more than one, gives an empty result.
std::vector<std::string> DecodedIbft() {
  std::vector<std::vector<UINT8>> Tables = host::acpi::FindTables("iBFT");
  if (Tables.size() != 1) return {};
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char Path[] = "/tmp/ibft6-XXXXXX";
  int Fd = mkstemp(Path);
  if (Fd < 0) return {};
  bool Written = write(Fd, Tables[0].data(), Tables[0].size()) == ssize_t(Tables[0].size());
  close(Fd);
  std::string Out;
  // A short write gives -1 without running the decoder, so it fails the same exit check as a
  // decoding error.
  int Exit = Written ? RunTool({"python3", EFI_SOURCE_DIR "/network/iscsi/tests/ibft_decode.py", Path}, {}, &Out) : -1;
  unlink(Path);
  EXPECT_EQ(Exit, 0) << Out;
  std::vector<std::string> Lines;
  std::istringstream In(Out);
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  return Lines;
}

// Plain copies of what one boot produced, because the machine is already shut down when the checks
// run. The starting values of the counters are ones the checks reject, so a step that was skipped
// cannot pass as a good result.
struct Booted {
  int Sessions = -1;
  int SessionsAfterStop = -1;
  UINTN Tcp6ChildrenAfterStop = 99;
  // Stays zero when the variable is missing or has another size.
  ISCSI_ATTEMPT_RECORD Stored{};
  std::string Leased;
  std::vector<UINT8> Block0;
  std::string Hello;
  bool Wrote = false;
  std::vector<std::string> Ibft;
  std::vector<host::dns::Dns4Question> Questions;
  std::vector<host::network::Dhcp6Sent> Messages;
  std::string ServerLog;
};

// One boot with dnsmasq handing out BootFileUrl: the image loaded, every controller connected.
Booted Boot(Ipv6World &World, const std::vector<UINT8> &Attempt, const std::string &BootFileUrl, bool WriteFile) {
  Booted Out;
  std::string Flush;
  // Drops the address leased in the previous boot. The link-local address has another scope and
  // survives, and DHCPv6 and router advertisements depend on it.
  RunTool({"ip", "-6", "addr", "flush", "dev", kFirmwareSide, "scope", "global"}, {}, &Flush);
  std::string Log = "/tmp/iscsi6-dnsmasq-" + std::to_string(getpid()) + ".log";
  std::string Leases = "/tmp/iscsi6-leases-" + std::to_string(getpid());
  // An old lease file would let dnsmasq remember clients of an earlier boot.
  unlink(Leases.c_str());
  // The host's own configuration, resolver and hosts files are shut out, so answers come from
  // these options alone. The boot-file URL is offered in static rows as well, where the attempt
  // does not ask for its target by DHCP. The short advertisement interval keeps the wait below
  // brief.
  pid_t Server =
      World.Ns->Start({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                       "--interface=srv6", "--bind-interfaces", "--enable-ra", "--ra-param=srv6,3",
                       "--dhcp-range=fd00:9::50,fd00:9::60,64,1h", "--dhcp-option=option6:bootfile-url," + BootFileUrl,
                       "--dhcp-option=option6:dns-server,[" + std::string(kServer) + "]",
                       "--address=/target6.test/" + std::string(kServer), "--dhcp-leasefile=" + Leases,
                       "--pid-file=", "--user=root", "--log-dhcp", "--log-queries"},
                      Log);
  EXPECT_GT(Server, 0);
  // The router advertisement makes the server's prefix on-link on our side.
  bool Routed = false;
  // Waits about ten seconds at most, 200 tries of 50 ms. DHCPv6 leases an address without a
  // prefix, so the route to the server must come from the advertisement before TCP6 can connect.
  for (int I = 0; I < 200 && !Routed; ++I) {
    std::string Routes;
    RunTool({"ip", "-6", "route", "show", "fd00:9::/64", "dev", kFirmwareSide}, {}, &Routes);
    Routed = Routes.find("fd00:9::/64") != std::string::npos;
    if (!Routed) usleep(50000);
  }
  EXPECT_TRUE(Routed) << "no router advertisement from dnsmasq:\n" << ReadFile(Log);

  host::MachineConfig Machine;
  // dnsmasq and tgt are real processes, so the machine's time has to run at their pace.
  Machine.Clock = host::ClockMode::Real;
  host::network::NicConfig Nic;
  auto Wire = std::make_shared<host::network::MemoryWire>();  // link up; IPv6 runs on fw6
  Wire->KeepSent = false;
  Nic.Link = Wire;
  Nic.WithDhcp4 = false;
  Machine.Nics.push_back(Nic);
  EXPECT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
  EXPECT_EQ(host::acpi::InstallAcpi(), EFI_SUCCESS);
  // The TCP6, DHCPv6 and DNS6 services are all installed on this handle before the controllers are
  // connected, so that the driver finds them when it is offered the NIC.
  EFI_HANDLE NicHandle = host::network::NicHandle(host::network::Nics()[0]);
  host::tcp::Tcp6ServiceConfig Tcp;
  Tcp.Controller = NicHandle;
  Tcp.Interface = kFirmwareSide;
  host::tcp::Tcp6Service *Stack = host::tcp::InstallTcp6Service(Tcp);
  EXPECT_NE(Stack, nullptr);
  host::network::Dhcp6ServiceConfig Dhcp;
  Dhcp.Controller = NicHandle;
  Dhcp.Interface = kFirmwareSide;
  // The lease is taken during installation, which is why the address can be read before the image
  // is even loaded.
  Dhcp.AutoConfigure = true;
  host::network::Dhcp6Service *Client = host::network::InstallDhcp6Service(Dhcp);
  EXPECT_NE(Client, nullptr) << ReadFile(Log);
  // The DNS6 service takes the same configuration type as the IPv4 one. No server is set here.
  host::dns::Dns4ServiceConfig Dns;
  Dns.Controller = NicHandle;
  host::dns::Dns6Service *Resolver = host::dns::InstallDns6Service(Dns);
  EXPECT_NE(Resolver, nullptr);
  if (Client != nullptr) {
    EFI_IPv6_ADDRESS Leased = host::network::Dhcp6LeasedAddress(Client);
    Out.Leased = Text6(Leased.Addr);
  }

  EFI_HANDLE Driver = nullptr;
  EFI_BOOT_SERVICES *Bs = host::SystemTable()->BootServices;
  EXPECT_EQ(host::LoadImageFile(host::ImagePath("IscsiLink"), &Driver), EFI_SUCCESS);
  EXPECT_EQ(Bs->StartImage(Driver, nullptr, nullptr), EFI_SUCCESS);
  std::vector<UINT8> Name(kInitiator, kInitiator + strlen(kInitiator) + 1);
  // The three variables must be in place before the controllers are connected, because that is
  // when the login happens. The 1 in AttemptOrder selects the variable named Attempt 1.
  host::runtime::WriteVariable(u"I_NAME", gIscsiInitiatorNameGuid, ISCSI_VARIABLE_ATTRIBUTES, Name);
  host::runtime::WriteVariable(u"Attempt 1", gIscsiInitiatorNameGuid, ISCSI_VARIABLE_ATTRIBUTES, Attempt);
  host::runtime::WriteVariable(u"AttemptOrder", IscsiFormSetGuid, ISCSI_VARIABLE_ATTRIBUTES, {1});
  host::ConnectAllControllers();

  Out.Sessions = World.Target->SessionCount();
  std::vector<UINT8> Stored;
  // Read back after the login because the driver records its results in the attempt: the resolved
  // target, the local address and the DHCP outcome. The size check keeps the copy within the
  // structure.
  if (host::runtime::ReadVariable(u"Attempt 1", gIscsiInitiatorNameGuid, &Stored) == EFI_SUCCESS &&
      Stored.size() == sizeof Out.Stored) {
    memcpy(&Out.Stored, Stored.data(), sizeof Out.Stored);
  }
  Out.Block0 = FirstBlockOfTheLun();
  if (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = IscsiVolume(); Fs != nullptr) {
    EFI_FILE_PROTOCOL *Root = nullptr, *File = nullptr;
    if (Fs->OpenVolume(Fs, &Root) == EFI_SUCCESS) {
      if (Root->Open(Root, &File, const_cast<CHAR16 *>(u"HELLO.TXT"), EFI_FILE_MODE_READ, 0) == EFI_SUCCESS) {
        char Read[128] = {};
        // Size goes in as the capacity and comes back as the bytes read: 128 becomes 20 for the
        // greeting, so the zero padding stays out of Hello.
        UINTN Size = sizeof Read;
        if (File->Read(File, &Size, Read) == EFI_SUCCESS) Out.Hello.assign(Read, Size);
        File->Close(File);
      }
      // Creating a file needs the read and write modes along with the create flag.
      if (WriteFile && Root->Open(Root, &File, const_cast<CHAR16 *>(u"SIX.TXT"),
                                  EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0) == EFI_SUCCESS) {
        std::string Text = "written over TCP6\n";
        UINTN Size = Text.size();
        // The flush pushes cached data out to the LUN, where mtype looks for it later.
        Out.Wrote = File->Write(File, &Size, Text.data()) == EFI_SUCCESS && File->Flush(File) == EFI_SUCCESS;
        File->Close(File);
      }
      Root->Close(Root);
    }
  }
  // The table, questions and messages are collected while the session and the services still
  // exist.
  Out.Ibft = DecodedIbft();
  if (Resolver != nullptr) Out.Questions = host::dns::Dns6Questions(Resolver);
  if (Client != nullptr) Out.Messages = host::network::Dhcp6Messages(Client);
  // Stopping the NIC logs the session out and gives every TCP6 child back.
  Bs->DisconnectController(NicHandle, nullptr, nullptr);
  // tgt notices the logout in its own time, so this polls for up to two seconds, 100 tries of 20
  // ms, before the count is taken.
  for (int I = 0; I < 100 && World.Target->SessionCount() != 0; ++I) usleep(20000);
  Out.SessionsAfterStop = World.Target->SessionCount();
  if (Stack != nullptr) Out.Tcp6ChildrenAfterStop = host::tcp::Tcp6ChildCount(Stack);
  host::Shutdown();
  // A session that outlived the disconnect gets two more seconds after the shutdown. One left over
  // would spoil the next row, which expects exactly one.
  for (int I = 0; I < 100 && World.Target->SessionCount() != 0; ++I) usleep(20000);
  World.Ns->Stop(Server);
  // Read after the server has stopped, so its last lines are included, and before the file is
  // removed.
  Out.ServerLog = ReadFile(Log);
  unlink(Log.c_str());
  unlink(Leases.c_str());
  return Out;
}

// The rows share one link, one tgt and one LUN, while each gets its own dnsmasq and its own
// machine.
TEST(IscsiIpv6, LogsInOverTcp6FromStaticDhcpv6AndDnsTargets) {
  Ipv6World World;
  std::string Error;
  ASSERT_TRUE(World.Make(&Error)) << Error;
  const TgtTarget &Target = *World.Target;
  const std::string Port = std::to_string(Target.Config().Port);
  const std::string Name = Target.Config().TargetName;
  struct Row {
    const char *What;
    UINT8 IpMode;
    bool FromDhcp;
    // What dnsmasq hands out, also in rows that take their target from the attempt.
    std::string Url;
    // In a static row this puts the name into the attempt. In a DHCP row it only tells the checks
    // that the URL holds a name.
    bool ByName;
    bool Usable;
  };
  // The fields after the server are protocol, port, LUN and target name, with the protocol left
  // empty. Port 3260 would give iscsi:[fd00:9::1]::3260:1: and then the name. The brackets
  // separate the address from the fields.
  const std::string Literal = "iscsi:[fd00:9::1]::" + Port + ":1:" + Name;
  const std::vector<Row> Rows = {
      {"a static IPv6 portal", ISCSI_IP_MODE_IP6, false, Literal, false, true},
      // Resolved with the DNS servers of the NIC's IPv6 configuration (the platform's lease).
      {"a host name typed in the attempt", ISCSI_IP_MODE_IP6, false, Literal, true, true},
      {"a boot-file URL with an IPv6 literal", ISCSI_IP_MODE_IP6, true, Literal, false, true},
      {"a boot-file URL with a host name resolved over DNS6", ISCSI_IP_MODE_IP6, true,
       "iscsi:target6.test::" + Port + ":1:" + Name, true, true},
      // Only the IPv6 binding runs here (no TCP4): autoconfigure goes over IPv6 at once.
      {"autoconfigure", ISCSI_IP_MODE_AUTOCONFIG, true, Literal, false, true},
      {"a boot-file URL whose port is out of range", ISCSI_IP_MODE_IP6, true, "iscsi:[fd00:9::1]::70000:1:" + Name,
       false, false},
  };
  for (size_t I = 0; I < Rows.size(); ++I) {
    const Row &R = Rows[I];
    SCOPED_TRACE(R.What);
    // Only the first row writes SIX.TXT, and its content is checked at the end of that row.
    Booted B = Boot(World, Ipv6Attempt(Target, R.FromDhcp, R.IpMode, R.ByName), R.Url, I == 0);
    const ISCSI_ATTEMPT_RECORD &A = B.Stored;
    // The platform's stack leased its address by Solicit, Advertise, Request, Reply.
    auto FirstOf = [&](UINT8 Type) {
      for (size_t M = 0; M < B.Messages.size(); ++M)
        if (B.Messages[M].Type == Type) return M;
      // A type that was never sent counts as coming after the last message, so a missing Solicit
      // fails the comparison below.
      return B.Messages.size();
    };
    EXPECT_LT(FirstOf(1), FirstOf(3)) << B.ServerLog;  // a Solicit, and after it a Request
    EXPECT_EQ(B.Leased.rfind("fd00:9::", 0), 0u) << B.Leased;
    // Port 70000 does not fit in 16 bits (the limit is 65535), and the whole URL has to be
    // refused: no session, and no target name taken from its valid part.
    if (!R.Usable) {
      EXPECT_EQ(B.Sessions, 0);
      EXPECT_EQ(A.DhcpSucceeded, 0);
      EXPECT_EQ(std::string(A.TargetName), "");
      continue;
    }
    EXPECT_EQ(B.Sessions, 1) << B.ServerLog;
    EXPECT_EQ(B.SessionsAfterStop, 0);
    EXPECT_EQ(B.Tcp6ChildrenAfterStop, 0u);
    // Holds for names too: the driver stores the address it resolved next to the name.
    EXPECT_EQ(Text6(A.TargetIp.v6.Addr), kServer);
    EXPECT_EQ(Text6(A.LocalIp.v6.Addr), B.Leased);
    // The lease is a single address with no prefix length of its own, so it is recorded as a /128
    // host address.
    EXPECT_EQ(A.PrefixLength, 128);
    EXPECT_EQ(B.Block0, World.Mbr);
    EXPECT_EQ(B.Hello, "greetings over IPv6\n");
    if (R.FromDhcp) {
      EXPECT_EQ(A.DhcpSucceeded, 1);
      EXPECT_EQ(std::string(A.TargetName), Name);
      EXPECT_EQ(A.TargetPort, Target.Config().Port);
      EXPECT_EQ(A.BootLun[1], 1);
      EXPECT_EQ(Text6(A.PrimaryDns.v6.Addr), kServer);
      // The discovery's Information-request asked for DNS servers and the boot-file URL.
      bool Asked = false;
      for (const host::network::Dhcp6Sent &M : B.Messages) Asked |= M.Type == 11;
      EXPECT_TRUE(Asked);
    }
    // In the DHCP row with a host name the driver has to set this flag and the name itself, from
    // the URL.
    EXPECT_EQ(A.TargetIsUrl, R.ByName ? 1 : 0);
    if (R.ByName) {
      EXPECT_EQ(std::string(A.TargetUrl), "target6.test");
      // Ends the test here if empty, because the next lines index the first question.
      ASSERT_FALSE(B.Questions.empty());
      EXPECT_EQ(B.Questions[0].Name, "target6.test");
      EXPECT_EQ(B.Questions[0].Server, kServer);
    } else {
      // An address literal must not cause a DNS query.
      EXPECT_TRUE(B.Questions.empty());
    }
    if (R.IpMode == ISCSI_IP_MODE_AUTOCONFIG) {
      EXPECT_EQ(A.AutoConfigResult, ISCSI_AUTOCONFIG_IP6);
      EXPECT_EQ(A.AutoConfigSucceeded, 1);
    }
    // The boot table describes the session by the version it used: IPv6 addresses in its 16-byte fields.
    std::string Lines;
    for (const std::string &L : B.Ibft) Lines += L + "\n";
    // Guards the fixed indexes 3 and 4 below.
    ASSERT_EQ(B.Ibft.size(), 5u) << Lines;
    // The decoder shows origin 3 for DHCP and 1 for a static attempt. A static row also prints
    // dns1=::, even though its local address came from the lease.
    const std::string Origin = R.FromDhcp ? "3" : "1";
    const std::string Dns = R.FromDhcp ? kServer : "::";
    // Compares only the start of the line. The closing space matters: without it, dns2=::1 would
    // also match.
    EXPECT_EQ(B.Ibft[3].rfind("nic 0 flags=7 ip=" + B.Leased + " prefix=128 origin=" + Origin +
                                  " gateway=:: dns1=" + Dns + " dns2=:: ",
                              0),
              0u)
        << Lines;
    EXPECT_EQ(B.Ibft[4].rfind("target 0 flags=3 ip=fd00:9::1 port=" + Port + " lun=0001000000000000 ", 0), 0u) << Lines;
    if (I == 0) {
      EXPECT_TRUE(B.Wrote);
      std::string Out;
      // mtype reads the FAT partition directly, without the firmware's file system, so it proves
      // that the write reached the LUN.
      EXPECT_EQ(RunTool({"mtype", "-i", World.FatAt, "::SIX.TXT"}, {}, &Out), 0) << Out;
      EXPECT_EQ(Out, "written over TCP6\n");
    }
  }
}

}  // namespace
