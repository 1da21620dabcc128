// The TCPv6 stand-in on the loopback interface against a listener of the test's own: when it answers
// EFI_NO_MAPPING, what a connection carries, and what its mode data and device path say.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "host/Firmware.h"
#include "host/tcp/Tcp.h"
#include "uefi/Protocol/DevicePath.h"

namespace host::tcp {
namespace {

// Binding to port zero lets the kernel pick a free port, and getsockname reads the choice back, so
// no fixed number can clash with another process. Port is stored in host byte order, the order the
// configuration and the device-path checks use. The listen backlog holds a finished handshake,
// which lets a test start the connection first and call accept afterwards on the same thread.
struct Listener6 {
  int Fd = -1;
  UINT16 Port = 0;
  Listener6() {
    Fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 A{};
    A.sin6_family = AF_INET6;
    A.sin6_addr = in6addr_loopback;
    bind(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A);
    listen(Fd, 4);
    socklen_t Len = sizeof A;
    getsockname(Fd, reinterpret_cast<sockaddr *>(&A), &Len);
    Port = ntohs(A.sin6_port);
  }
  ~Listener6() { close(Fd); }
};

// Notify function shared by all token events. The context is the bool that Wait watches, so that
// bool must live as long as its event can still be signalled.
void SetDone(EFI_EVENT, VOID *Context) { *static_cast<bool *>(Context) = true; }

class Tcp6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformConfig Platform;
    Platform.Clock = ClockMode::Real;
    Boot(Platform);
    BS = SystemTable()->BootServices;
    Tcp6ServiceConfig Config;
    Config.Interface = "lo";
    Service = InstallTcp6Service(Config);
    // A fatal failure here skips the test body, but the framework still runs TearDown, so Boot
    // stays paired with Shutdown.
    ASSERT_NE(Service, nullptr);
    ASSERT_EQ(BS->HandleProtocol(Tcp6ServiceHandle(Service), &gEfiTcp6ServiceBindingProtocolGuid,
                                 reinterpret_cast<VOID **>(&Binding)),
              EFI_SUCCESS);
  }
  void TearDown() override { Shutdown(); }

  // The handle goes back through the parameter because DestroyChild needs it later, while the
  // tests talk to the returned interface. The checks are EXPECT because the ASSERT forms return
  // void and cannot be used in a function with a result.
  EFI_TCP6_PROTOCOL *NewChild(EFI_HANDLE *Handle) {
    EXPECT_EQ(Binding->CreateChild(Binding, Handle), EFI_SUCCESS);
    EFI_TCP6_PROTOCOL *Tcp = nullptr;
    EXPECT_EQ(BS->HandleProtocol(*Handle, &gEfiTcp6ProtocolGuid, reinterpret_cast<VOID **>(&Tcp)), EFI_SUCCESS);
    return Tcp;
  }
  // Starts from an all-zero structure, so setting only the last address byte to 1 gives ::1.
  // Without StationLoopback the station stays ::, the unspecified address, and the stack has to
  // choose one. The station port stays 0 either way, which leaves the local port open.
  static EFI_TCP6_CONFIG_DATA Active(UINT16 Port, bool StationLoopback) {
    EFI_TCP6_CONFIG_DATA C{};
    C.HopLimit = 64;
    if (StationLoopback) C.AccessPoint.StationAddress.Addr[15] = 1;
    C.AccessPoint.RemoteAddress.Addr[15] = 1;
    C.AccessPoint.RemotePort = Port;
    C.AccessPoint.ActiveFlag = TRUE;
    return C;
  }
  // The bound is 5000 polls, not a length of time. Success means only that the event fired; how
  // the operation ended is in the token's Status. The flag must be false on entry, or the loop
  // ends before the first poll.
  EFI_STATUS Wait(EFI_TCP6_PROTOCOL *Tcp, bool *Done) {
    for (int I = 0; I < 5000 && !*Done; ++I) Tcp->Poll(Tcp);
    return *Done ? EFI_SUCCESS : EFI_TIMEOUT;
  }

  EFI_BOOT_SERVICES *BS = nullptr;
  Tcp6Service *Service = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
};

TEST_F(Tcp6Test, ConfigureAnswers) {
  struct Row {
    const char *What;
    EFI_TCP6_CONFIG_DATA Config;
    EFI_STATUS Status;
  };
  // Each variant below changes one field of a configuration that is otherwise accepted, so the
  // status in its row can be traced to that field. Here the remote address becomes ::.
  EFI_TCP6_CONFIG_DATA NoRemote = Active(80, true);
  NoRemote.AccessPoint.RemoteAddress.Addr[15] = 0;
  EFI_TCP6_CONFIG_DATA Multicast = Active(80, true);
  // The address becomes ff00::1, and a first byte of 0xFF marks IPv6 multicast.
  Multicast.AccessPoint.RemoteAddress.Addr[0] = 0xFF;
  EFI_TCP6_CONFIG_DATA Passive = Active(80, true);
  Passive.AccessPoint.ActiveFlag = FALSE;
  EFI_TCP6_CONFIG_DATA Elsewhere = Active(80, true);
  Elsewhere.AccessPoint.StationAddress.Addr[0] = 0xFD;  // no such address on the interface
  const std::vector<Row> Rows = {
      // The loopback has no global address: nothing the stack could pick for an unspecified station.
      {"an unspecified station without a global address", Active(80, false), EFI_NO_MAPPING},
      {"a station address the interface has", Active(80, true), EFI_SUCCESS},
      {"a station address the interface lacks", Elsewhere, EFI_NO_MAPPING},
      {"an active open without a remote address", NoRemote, EFI_INVALID_PARAMETER},
      {"a multicast remote address", Multicast, EFI_INVALID_PARAMETER},
      {"a passive open", Passive, EFI_UNSUPPORTED},
  };
  for (const Row &R : Rows) {
    EFI_HANDLE Child = nullptr;
    // A new child for each row keeps the configuration accepted in one row from influencing the
    // next.
    EFI_TCP6_PROTOCOL *Tcp = NewChild(&Child);
    EFI_TCP6_CONFIG_DATA Config = R.Config;
    EXPECT_EQ(Tcp->Configure(Tcp, &Config), R.Status) << R.What;
    EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
  }
}

TEST_F(Tcp6Test, ConnectionCarriesBytesAndReportsItsStation) {
  Listener6 Peer;
  EFI_HANDLE Child = nullptr;
  EFI_TCP6_PROTOCOL *Tcp = NewChild(&Child);
  EFI_TCP6_CONFIG_DATA Config = Active(Peer.Port, true);
  ASSERT_EQ(Tcp->Configure(Tcp, &Config), EFI_SUCCESS);
  bool Connected = false;
  EFI_TCP6_CONNECTION_TOKEN Connect{};
  ASSERT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDone, &Connected, &Connect.CompletionToken.Event),
            EFI_SUCCESS);
  ASSERT_EQ(Tcp->Connect(Tcp, &Connect), EFI_SUCCESS);
  // This blocks without polling the child, so Connect must already have started the handshake; the
  // kernel finishes it from the backlog. The token is completed only later, while Wait polls.
  int Accepted = accept(Peer.Fd, nullptr, nullptr);
  ASSERT_GE(Accepted, 0);
  ASSERT_EQ(Wait(Tcp, &Connected), EFI_SUCCESS);
  ASSERT_EQ(Connect.CompletionToken.Status, EFI_SUCCESS);

  char Out[] = "over six";
  EFI_TCP6_TRANSMIT_DATA Tx{};
  Tx.Push = TRUE;
  // The size includes the terminating zero: eight characters and one more make 9 bytes. The peer
  // therefore receives a complete string that can be compared as one. The single fragment has to
  // cover the same 9 bytes.
  Tx.DataLength = sizeof Out;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {sizeof Out, Out};
  bool Sent = false;
  EFI_TCP6_IO_TOKEN Send{};
  Send.Packet.TxData = &Tx;
  ASSERT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDone, &Sent, &Send.CompletionToken.Event), EFI_SUCCESS);
  ASSERT_EQ(Tcp->Transmit(Tcp, &Send), EFI_SUCCESS);
  ASSERT_EQ(Wait(Tcp, &Sent), EFI_SUCCESS);
  char Got[sizeof Out] = {};
  // TCP may deliver the bytes in pieces, so MSG_WAITALL holds the call until all nine have
  // arrived.
  ASSERT_EQ(recv(Accepted, Got, sizeof Got, MSG_WAITALL), ssize_t(sizeof Got));
  EXPECT_STREQ(Got, Out);

  const char Back[] = "and back";
  ASSERT_EQ(send(Accepted, Back, sizeof Back, 0), ssize_t(sizeof Back));
  char In[32] = {};
  EFI_TCP6_RECEIVE_DATA Rx{};
  // DataLength is the room offered on the way in, 32 here, and the count received on the way out,
  // 9 for the text and its terminator.
  Rx.DataLength = sizeof In;
  Rx.FragmentCount = 1;
  Rx.FragmentTable[0] = {sizeof In, In};
  bool Received = false;
  EFI_TCP6_IO_TOKEN Receive{};
  Receive.Packet.RxData = &Rx;
  ASSERT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDone, &Received, &Receive.CompletionToken.Event),
            EFI_SUCCESS);
  ASSERT_EQ(Tcp->Receive(Tcp, &Receive), EFI_SUCCESS);
  ASSERT_EQ(Wait(Tcp, &Received), EFI_SUCCESS);
  EXPECT_EQ(Rx.DataLength, sizeof Back);
  EXPECT_STREQ(In, Back);

  // The station as the kernel used it, the interface's addresses with their prefixes (pool memory).
  EFI_TCP6_CONFIG_DATA Seen{};
  EFI_IP6_MODE_DATA Mode{};
  // Starts at a state other than the expected one, so Established can only have come from
  // GetModeData.
  EFI_TCP6_CONNECTION_STATE State = Tcp4StateClosed;
  ASSERT_EQ(Tcp->GetModeData(Tcp, &State, &Seen, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(State, Tcp4StateEstablished);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(Seen.AccessPoint.StationAddress.Addr[15], 1);
  EXPECT_NE(Seen.AccessPoint.StationPort, 0);
  bool Listed = false;
  // The interface may list several addresses in any order, so one match anywhere is enough: last
  // byte 1 with a 128-bit prefix, as ::1 has.
  for (UINT32 I = 0; I < Mode.AddressCount; ++I) {
    Listed |= Mode.AddressList[I].Address.Addr[15] == 1 && Mode.AddressList[I].PrefixLength == 128;
  }
  EXPECT_TRUE(Listed);
  if (Mode.AddressList != nullptr) BS->FreePool(Mode.AddressList);
  if (Mode.RouteTable != nullptr) BS->FreePool(Mode.RouteTable);

  // The child's device path ends in one 60-byte IPv6 node with both ends of the connection.
  VOID *Path = nullptr;
  ASSERT_EQ(BS->HandleProtocol(Child, &gEfiDevicePathProtocolGuid, &Path), EFI_SUCCESS);
  auto *N = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  IPv6_DEVICE_PATH Copy{};
  const IPv6_DEVICE_PATH *Node = nullptr;
  // Each step adds the node's own length, stored low byte first: 0x3C, 0x00 moves on by 60. The
  // walk stops at the end node, and a later IPv6 node would replace an earlier one in Copy.
  for (; N->Type != END_DEVICE_PATH_TYPE; N = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
                                              reinterpret_cast<UINT8 *>(N) + (N->Length[0] | N->Length[1] << 8))) {
    if (N->Type == MESSAGING_DEVICE_PATH && N->SubType == MSG_IPv6_DP) {
      std::memcpy(&Copy, N, sizeof Copy);  // nodes are byte-packed
      Node = &Copy;
    }
  }
  ASSERT_NE(Node, nullptr);
  EXPECT_EQ(Node->Header.Length[0], sizeof(IPv6_DEVICE_PATH));
  EXPECT_EQ(Node->RemotePort, Peer.Port);
  EXPECT_EQ(Node->LocalPort, Seen.AccessPoint.StationPort);
  EXPECT_EQ(Node->Protocol, 6);
  EXPECT_EQ(Node->PrefixLength, 128);

  // The peer's reset ends the next receive.
  linger L{1, 0};
  // Lingering switched on with a timeout of zero makes close send a reset instead of an orderly
  // end of stream. Without it the receive below would not report a reset.
  setsockopt(Accepted, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  close(Accepted);
  // The token and its event are used again, so their inputs must be set back: a flag still true
  // would end Wait at once, and the first receive left DataLength at 9.
  Received = false;
  Rx.DataLength = sizeof In;
  Rx.FragmentTable[0] = {sizeof In, In};
  ASSERT_EQ(Tcp->Receive(Tcp, &Receive), EFI_SUCCESS);
  ASSERT_EQ(Wait(Tcp, &Received), EFI_SUCCESS);
  EXPECT_EQ(Receive.CompletionToken.Status, EFI_CONNECTION_RESET);
  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
}

}  // namespace
}  // namespace host::tcp
