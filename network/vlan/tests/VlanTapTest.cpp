// A VLAN added in the VLAN form, end to end against the Linux kernel: a TAP in a network namespace of its
// own (real clock) with a kernel VLAN interface on it. Ipv4Stack starts on the VLAN device the form
// reconnects, the firmware and the kernel ping each other over it (ARP both ways), and tshark on the TAP
// decodes the 802.1Q tag, id and priority of every frame. Removing the VLAN in the form stops the
// traffic. On a kernel built without VLAN interfaces (no 802.1Q support at all) the peer on the TAP is
// vlan_peer.py, an IPv4 host on the VLAN written from the public formats; the test says so in its output.
// These fail, never skip, when the namespace, the TAP, ip, ping, python3 or tshark are missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "host/Firmware.h"
#include "host/firmware/Machine.h"
#include "host/forms/Forms.h"
#include "host/forms/ScriptedRenderer.h"
#include "host/network/Network.h"
#include "host/network/Tap.h"
#include "host/network/VlanConfig.h"
#include "host/services/Services.h"
#include "uefi/Protocol/Ip4.h"
#include "uefi/Protocol/Ip4Config2.h"

namespace {

using R = host::forms::ScriptedRenderer;

const EFI_GUID kFormSet = {0xE2B62474, 0xBFDF, 0x41CC, {0x96, 0xDC, 0x40, 0x8B, 0x1D, 0x5D, 0xB0, 0x40}};
constexpr EFI_QUESTION_ID kVlanId = 1, kPriority = 2, kFirstRow = 3, kAdd = 0x1000, kRemove = 0x2000, kEnter = 0x3000;
constexpr UINT16 kVlan = 5;
constexpr UINT8 kPriorityBits = 3;

std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

UINT16 Checksum(const std::vector<UINT8> &Data) {
  UINT32 Sum = 0;
  for (size_t Index = 0; Index + 1 < Data.size(); Index += 2) Sum += Data[Index] << 8 | Data[Index + 1];
  if (Data.size() % 2) Sum += Data.back() << 8;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return static_cast<UINT16>(~Sum);
}

class VlanTap : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Error;
    Ns = host::network::NetNamespace::Create(&Error);
    ASSERT_NE(Ns, nullptr) << Error;
    Tap = Ns->CreateTap("", &Error);
    ASSERT_NE(Tap, nullptr) << Error;
    std::string Out;
    // The peer tags its own frames with priority 5, so the capture tells the two directions apart.
    if (Ns->Run("ip link add link tap0 name tap0.5 type vlan id 5 egress-qos-map 0:5", &Out) != 0) {
      ASSERT_NE(Out.find("Unknown device type"), std::string::npos) << Out;
      KernelVlan = false;
      std::cout << "note: this kernel has no VLAN interfaces; the VLAN peer is " VLAN_PEER "\n";
    } else {
      ASSERT_EQ(Ns->Run("echo 1 > /proc/sys/net/ipv6/conf/tap0.5/disable_ipv6 && "
                        "ip addr add 10.5.0.1/24 dev tap0.5 && ip link set tap0.5 up",
                        &Out),
                0)
          << Out;
    }
    host::MachineConfig Machine;
    Machine.Clock = host::ClockMode::Real;
    Machine.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
    host::network::NicConfig Nic;
    Nic.Link = Tap;
    Nic.PollIntervalNs = 1000000;
    Machine.Nics.push_back(Nic);
    Machine.Drivers.push_back(host::ImagePath("Ipv4Stack"));
    Machine.Drivers.push_back(host::ImagePath("VlanSetup"));
    ASSERT_EQ(host::BootMachine(Machine), EFI_SUCCESS);
    BS = host::SystemTable()->BootServices;
    NicHandle = host::network::NicHandle(host::network::Nics()[0]);
    ASSERT_EQ(host::network::InstallVlanConfig(NicHandle), EFI_SUCCESS);
    ASSERT_EQ(BS->ConnectController(NicHandle, nullptr, nullptr, TRUE), EFI_SUCCESS);
    Log = "/tmp/vlantap-" + std::to_string(getpid()) + ".log";
    Capture = "/tmp/vlantap-" + std::to_string(getpid()) + ".pcap";
  }
  void TearDown() override {
    host::Shutdown();
    Ns.reset();
    unlink(Log.c_str());
    unlink(Capture.c_str());
    unlink((Log + ".tshark").c_str());
  }

  bool WaitUntil(const std::function<bool()> &Done, int Milliseconds) {
    return host::network::WaitWhileFirmwareRuns(Done, Milliseconds);
  }

  int RunPeer(const std::vector<std::string> &Arguments, int Milliseconds = 20000) {
    return Ns->RunWhileFirmwareRuns(Arguments, Log, Milliseconds);
  }

  // Runs the VLAN form with a script: the browser's result.
  EFI_STATUS Send() {
    EFI_HII_HANDLE Form = host::services::HiiPackageListWithGuid(kFormSet);
    EFI_FORM_BROWSER2_PROTOCOL *B = host::forms::FormBrowser();
    EFI_GUID Guid = kFormSet;
    return B->SendForm(B, &Form, 1, &Guid, 0, nullptr, nullptr);
  }

  // One echo request from an IPv4 instance on the controller to the kernel's VLAN address; whether the
  // reply came within two seconds.
  bool FirmwarePings(EFI_HANDLE Controller) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    if (BS->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)) !=
        EFI_SUCCESS) {
      return false;
    }
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(Sb->CreateChild(Sb, &Child), EFI_SUCCESS);
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    EXPECT_EQ(BS->HandleProtocol(Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4)), EFI_SUCCESS);
    EFI_IP4_CONFIG_DATA Config = {};
    Config.DefaultProtocol = 1;
    Config.UseDefaultAddress = TRUE;
    Config.TimeToLive = 64;
    EXPECT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
    std::vector<UINT8> Echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'v', 'l', 'a', 'n'};
    UINT16 Sum = Checksum(Echo);
    Echo[2] = static_cast<UINT8>(Sum >> 8);
    Echo[3] = static_cast<UINT8>(Sum);
    EFI_IP4_TRANSMIT_DATA Tx = {};
    Tx.DestinationAddress = {{10, 5, 0, 1}};
    Tx.TotalDataLength = static_cast<UINT32>(Echo.size());
    Tx.FragmentCount = 1;
    Tx.FragmentTable[0] = {static_cast<UINT32>(Echo.size()), Echo.data()};
    EFI_IP4_COMPLETION_TOKEN Sent = {}, Reply = {};
    BS->CreateEvent(0, 0, nullptr, nullptr, &Sent.Event);
    BS->CreateEvent(0, 0, nullptr, nullptr, &Reply.Event);
    Sent.Packet.TxData = &Tx;
    Reply.Status = EFI_NOT_READY;
    EXPECT_EQ(Ip4->Receive(Ip4, &Reply), EFI_SUCCESS);
    EXPECT_EQ(Ip4->Transmit(Ip4, &Sent), EFI_SUCCESS);
    bool Answered = false;
    WaitUntil(
        [&] {
          if (Reply.Status == EFI_NOT_READY) return false;
          EFI_IP4_RECEIVE_DATA *Rx = Reply.Packet.RxData;
          if (Reply.Status == EFI_SUCCESS && Rx != nullptr) {
            const auto *Icmp = static_cast<const UINT8 *>(Rx->FragmentTable[0].FragmentBuffer);
            Answered = Rx->FragmentTable[0].FragmentLength >= 8 && Icmp[0] == 0 && Icmp[4] == 0x12 && Icmp[5] == 0x34;
            BS->SignalEvent(Rx->RecycleSignal);
          }
          return true;
        },
        2000);
    Ip4->Cancel(Ip4, nullptr);
    Ip4->Configure(Ip4, nullptr);
    Sb->DestroyChild(Sb, Child);
    BS->CloseEvent(Sent.Event);
    BS->CloseEvent(Reply.Event);
    return Answered;
  }

  std::unique_ptr<host::network::NetNamespace> Ns;
  std::shared_ptr<host::network::TapWire> Tap;
  EFI_BOOT_SERVICES *BS = nullptr;
  EFI_HANDLE NicHandle = nullptr;
  // Pings of the peer to the firmware's VLAN address: the kernel's ping, or the fallback peer's.
  std::vector<std::string> PeerPing(int Count) {
    if (KernelVlan) return {"ping", "-c", std::to_string(Count), "-i", "0.2", "-W", "2", "10.5.0.2"};
    return {"python3", VLAN_PEER, "ping", "tap0", "5", "5", "10.5.0.1", "10.5.0.2", std::to_string(Count)};
  }

  std::string Log, Capture;
  bool KernelVlan = true;
};

TEST_F(VlanTap, AVlanAddedInTheFormCarriesIpv4TaggedOnTheWire) {
  pid_t Shark = Ns->Start({"tshark", "-q", "-i", "tap0", "-w", Capture}, Log + ".tshark");
  ASSERT_GT(Shark, 0);
  ASSERT_TRUE(WaitUntil([&] { return access(Capture.c_str(), F_OK) == 0; }, 10000)) << "tshark did not start:\n"
                                                                                    << ReadFile(Log + ".tshark");
  WaitUntil([] { return false; }, 300);

  R Renderer;
  Renderer.Then(R::Choose(kEnter))
      .Then(R::SetNumber(kVlanId, kVlan))
      .Then(R::SetNumber(kPriority, kPriorityBits))
      .Then(R::Choose(kAdd));
  EXPECT_EQ(Send(), EFI_ABORTED);
  EFI_HANDLE Vlan = host::network::VlanChild(NicHandle, kVlan);
  ASSERT_NE(Vlan, nullptr);
  // The form's reconnect started the IPv4 driver on the VLAN device.
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  ASSERT_EQ(BS->HandleProtocol(Vlan, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config)), EFI_SUCCESS)
      << "Ipv4Stack is not running on the VLAN device";
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof Policy, &Policy), EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {{{10, 5, 0, 2}}, {{255, 255, 255, 0}}};
  EFI_STATUS Status = Config->SetData(Config, Ip4Config2DataTypeManualAddress, sizeof Manual, &Manual);
  ASSERT_TRUE(Status == EFI_SUCCESS || Status == EFI_NOT_READY) << Status;
  WaitUntil([] { return false; }, 200);

  // Ours first, so that our ARP request goes out; then the peer's.
  pid_t Answering =
      KernelVlan ? 0 : Ns->Start({"python3", VLAN_PEER, "answer", "tap0", "5", "5", "10.5.0.1", "10.5.0.2"});
  if (!KernelVlan) WaitUntil([] { return false; }, 500);
  EXPECT_TRUE(FirmwarePings(Vlan)) << "no echo reply from the peer over the VLAN";
  if (Answering > 0) Ns->Stop(Answering);
  // The kernel forgets what it learnt from our request, so it asks for us again.
  if (KernelVlan) Ns->Run("ip neigh flush dev tap0.5");
  int Peer = RunPeer(PeerPing(3));
  EXPECT_EQ(Peer, 0) << ReadFile(Log);
  EXPECT_NE(ReadFile(Log).find("3 received"), std::string::npos) << ReadFile(Log);
  if (KernelVlan) {
    std::string Neighbours;
    Ns->Run("ip neigh show dev tap0.5", &Neighbours);
    EXPECT_NE(Neighbours.find("52:54:00:12:34:56"), std::string::npos) << Neighbours;
  }

  // Removing the VLAN in the form takes its device, and the stack on it, away.
  R Remove;
  Remove.Then(R::Choose(kEnter)).Then(R::SetNumber(kFirstRow, 1)).Then(R::Choose(kRemove));
  EXPECT_EQ(Send(), EFI_ABORTED);
  EXPECT_EQ(host::network::VlanChild(NicHandle, kVlan), nullptr);
  EXPECT_NE(RunPeer(PeerPing(1)), 0) << "still answered after the remove";

  WaitUntil([] { return false; }, 300);
  Ns->Stop(Shark);
  std::string Decoded;
  ASSERT_EQ(Ns->Run("tshark -r " + Capture +
                        " -T fields -E 'separator=|' -e eth.src -e vlan.id -e vlan.priority -e arp.opcode "
                        "-e icmp.type 2>/dev/null",
                    &Decoded),
            0)
      << Decoded;
  // Every frame of ours is tagged with the VLAN and the priority chosen in the form; the peer's carry its
  // own priority. Among ours: an ARP request and reply, echo requests and replies.
  std::istringstream Lines(Decoded);
  std::string Line;
  int Ours = 0, Untagged = 0, WrongTag = 0, ArpRequests = 0, ArpReplies = 0, EchoRequests = 0, EchoReplies = 0,
      Kernel = 0;
  while (std::getline(Lines, Line)) {
    std::vector<std::string> F;
    std::stringstream Fields(Line);
    for (std::string Part; std::getline(Fields, Part, '|');) F.push_back(Part);
    F.resize(5);
    if (F[0] != "52:54:00:12:34:56") {
      if (F[1] == "5" && F[2] == "5") ++Kernel;
      continue;
    }
    ++Ours;
    if (F[1].empty()) {
      ++Untagged;
      continue;
    }
    if (F[1] != "5" || F[2] != "3") ++WrongTag;
    ArpRequests += F[3] == "1";
    ArpReplies += F[3] == "2";
    EchoRequests += F[4] == "8";
    EchoReplies += F[4] == "0";
  }
  EXPECT_GT(Ours, 0) << Decoded;
  EXPECT_EQ(Untagged, 0) << Decoded;
  EXPECT_EQ(WrongTag, 0) << Decoded;
  EXPECT_GE(ArpRequests, 1) << Decoded;
  EXPECT_GE(ArpReplies, 1) << Decoded;
  EXPECT_GE(EchoRequests, 1) << Decoded;
  EXPECT_GE(EchoReplies, 3) << Decoded;
  EXPECT_GT(Kernel, 0) << Decoded;
}

}  // namespace
