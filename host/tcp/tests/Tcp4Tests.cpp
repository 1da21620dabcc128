// The TCPv4 stand-in against peers on loopback sockets owned by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "host/Firmware.h"
#include "host/network/Network.h"
#include "host/tcp/Tcp.h"
#include "uefi/Protocol/DevicePath.h"

namespace host::tcp {
namespace {

// A listening socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
  int Fd = -1;
  UINT16 Port = 0;
  // Port 0 in the bind address lets the kernel pick a free port, and getsockname after the bind
  // reads it back for the tests to connect to. The backlog lets the kernel finish a handshake
  // before Accept is called, so one thread can connect first and accept afterwards.
  explicit Listener(int Backlog = 8) {
    Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A);
    listen(Fd, Backlog);
    socklen_t Len = sizeof A;
    getsockname(Fd, reinterpret_cast<sockaddr *>(&A), &Len);
    Port = ntohs(A.sin_port);
  }
  // Closes the listening socket alone; a descriptor returned by Accept stays open and is the
  // test's to close.
  ~Listener() { close(Fd); }
  // Blocks until a connection is queued, so the tests call it once the child's connect has
  // completed.
  int Accept() { return accept(Fd, nullptr, nullptr); }
};

// What a notify function saw. Events hold a raw pointer to it as their context, so it has to
// outlive any signal of its event.
struct Flagged {
  bool Signalled = false;
  EFI_TPL SeenTpl = 0;
  bool DeferredRan = false;
};

// Records the task level at the moment of the signal, which lets a test check the level a
// completion is delivered at.
void SetFlag(EFI_EVENT, VOID *Context) {
  auto *F = static_cast<Flagged *>(Context);
  F->Signalled = true;
  F->SeenTpl = CurrentTpl();
}

// Boots a fresh firmware with one TCPv4 service for each test. Children come from the service
// binding, and the flags made by NewFlag belong to the fixture.
class Tcp4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformConfig Platform;
    // The peers are real kernel sockets, so waits for them have to take real time.
    Platform.Clock = ClockMode::Real;
    Boot(Platform);
    BS = SystemTable()->BootServices;
    Service = InstallTcp4Service();
    ASSERT_NE(Service, nullptr);
    ASSERT_EQ(BS->HandleProtocol(Tcp4ServiceHandle(Service), &gEfiTcp4ServiceBindingProtocolGuid,
                                 reinterpret_cast<VOID **>(&Binding)),
              EFI_SUCCESS);
  }
  // The firmware goes down first: its events still point at the flags, which are freed only
  // afterwards.
  void TearDown() override {
    Shutdown();
    for (Flagged *F : Flags) delete F;
  }

  // Creates an unconfigured child and returns its protocol. The handle is handed out only when the
  // caller asks, for tests that destroy the child or look at its other protocols.
  EFI_TCP4_PROTOCOL *NewChild(EFI_HANDLE *Handle = nullptr) {
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    EFI_TCP4_PROTOCOL *Tcp = nullptr;
    EXPECT_EQ(BS->HandleProtocol(Child, &gEfiTcp4ProtocolGuid, reinterpret_cast<VOID **>(&Tcp)), EFI_SUCCESS);
    if (Handle != nullptr) *Handle = Child;
    return Tcp;
  }

  EFI_TCP4_CONFIG_DATA ActiveConfig(UINT16 Port, const UINT8 (&Remote)[4] = kLoopback) {
    EFI_TCP4_CONFIG_DATA C{};
    C.TypeOfService = 8;
    C.TimeToLive = 255;
    C.AccessPoint.UseDefaultAddress = FALSE;
    std::memcpy(C.AccessPoint.StationAddress.Addr, kLoopback, 4);
    std::memcpy(C.AccessPoint.SubnetMask.Addr, kMask, 4);
    std::memcpy(C.AccessPoint.RemoteAddress.Addr, Remote, 4);
    C.AccessPoint.RemotePort = Port;
    C.AccessPoint.ActiveFlag = TRUE;
    // 2 MiB for each direction. The device path test reads the receive size back through
    // GetModeData, and the large transmit is sized well above the send buffer.
    Option.ReceiveBufferSize = 2097152;
    Option.SendBufferSize = 2097152;
    Option.DataRetries = 6;
    Option.KeepAliveProbes = 4;
    Option.EnableWindowScaling = TRUE;
    C.ControlOption = &Option;
    return C;
  }

  // The event notifies at TPL_NOTIFY, and the flag is kept in Flags so that TearDown can free it.
  // A token can be posted again with the same event after the test clears Signalled.
  Flagged *NewFlag(EFI_EVENT *Event) {
    auto *F = new Flagged;
    Flags.push_back(F);
    EXPECT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetFlag, F, Event), EFI_SUCCESS);
    return F;
  }

  // Polls until the flag is up or about two seconds have passed.
  bool PollUntil(EFI_TCP4_PROTOCOL *Tcp, const Flagged *F) {
    // The limit counts polls, not time: a poll with nothing to do waits about a millisecond, while
    // one that finds work returns sooner.
    for (int I = 0; I < 2000 && !F->Signalled; ++I) Tcp->Poll(Tcp);
    return F->Signalled;
  }

  // Connects a new child to L; the peer's end of the connection in *Peer.
  EFI_TCP4_PROTOCOL *Connected(Listener &L, int *Peer, EFI_HANDLE *Handle = nullptr) {
    // Takes a child through configure, connect and completion, and accepts last, when the
    // connection is sure to be in the listener's queue. The options are those of ActiveConfig.
    EFI_TCP4_PROTOCOL *Tcp = NewChild(Handle);
    EFI_TCP4_CONFIG_DATA C = ActiveConfig(L.Port);
    EXPECT_EQ(Tcp->Configure(Tcp, &C), EFI_SUCCESS);
    // The engine keeps a pointer to the token while the connect is pending, so this local may go
    // out of scope only because the polling below sees it complete.
    EFI_TCP4_CONNECTION_TOKEN Token{};
    Flagged *F = NewFlag(&Token.CompletionToken.Event);
    EXPECT_EQ(Tcp->Connect(Tcp, &Token), EFI_SUCCESS);
    EXPECT_TRUE(PollUntil(Tcp, F));
    EXPECT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
    *Peer = L.Accept();
    return Tcp;
  }

  static constexpr UINT8 kLoopback[4] = {127, 0, 0, 1};
  static constexpr UINT8 kMask[4] = {255, 0, 0, 0};
  EFI_BOOT_SERVICES *BS = nullptr;
  Tcp4Service *Service = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_TCP4_OPTION Option{};
  std::vector<Flagged *> Flags;
};

TEST_F(Tcp4Test, ConnectCompletesInPollAtNotifyLevelNotInsideConnect) {
  Listener L;
  EFI_TCP4_PROTOCOL *Tcp = NewChild();
  EFI_TCP4_CONFIG_DATA C = ActiveConfig(L.Port);
  ASSERT_EQ(Tcp->Configure(Tcp, &C), EFI_SUCCESS);
  EFI_TCP4_CONNECTION_TOKEN Token{};
  Flagged *F = NewFlag(&Token.CompletionToken.Event);
  ASSERT_EQ(Tcp->Connect(Tcp, &Token), EFI_SUCCESS);
  // Connect only starts the attempt. Even on loopback, where the handshake is almost immediate,
  // the completion has to wait for a poll.
  EXPECT_FALSE(F->Signalled);
  ASSERT_TRUE(PollUntil(Tcp, F));
  EXPECT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(F->SeenTpl, TPL_NOTIFY);
  EFI_TCP4_CONNECTION_STATE State;
  ASSERT_EQ(Tcp->GetModeData(Tcp, &State, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(State, Tcp4StateEstablished);
  // One attempt uses up the configuration, so a second Connect is refused until Configure(NULL)
  // has been called.
  EXPECT_EQ(Tcp->Connect(Tcp, &Token), EFI_ACCESS_DENIED);
  EXPECT_EQ(Tcp4Stats(Service).ConnectsCompleted, 1u);
}

// A deferred call queued by the token's notify function runs before Poll returns.
void RunDeferred(VOID *Context) { static_cast<Flagged *>(Context)->DeferredRan = true; }
// Runs as the notify function at TPL_NOTIFY and queues the real work for TPL_CALLBACK, so
// DeferredRan becomes true only if something dispatches the queue later.
void QueueDeferred(EFI_EVENT, VOID *Context) {
  host::network::DeferredCall()->QueueCall(TPL_CALLBACK, RunDeferred, Context);
}

TEST_F(Tcp4Test, DeferredCallsAreDispatchedAfterACompletion) {
  Listener L;
  EFI_TCP4_PROTOCOL *Tcp = NewChild();
  EFI_TCP4_CONFIG_DATA C = ActiveConfig(L.Port);
  ASSERT_EQ(Tcp->Configure(Tcp, &C), EFI_SUCCESS);
  Flagged F;
  EFI_TCP4_CONNECTION_TOKEN Token{};
  ASSERT_EQ(BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueDeferred, &F, &Token.CompletionToken.Event),
            EFI_SUCCESS);
  ASSERT_EQ(Tcp->Connect(Tcp, &Token), EFI_SUCCESS);
  // QueueDeferred does not set Signalled, so the loop watches the token's status instead. This
  // relies on Connect having set it to EFI_NOT_READY; a zeroed token reads as EFI_SUCCESS.
  for (int I = 0; I < 2000 && Token.CompletionToken.Status == EFI_NOT_READY; ++I) Tcp->Poll(Tcp);
  EXPECT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_TRUE(F.DeferredRan);
}

TEST_F(Tcp4Test, RefusedConnectIsReportedThroughTheToken) {
  UINT16 Port;
  {
    // The listener lives just long enough to learn a port number. Once the block ends nothing
    // listens there, and loopback answers a connect with a refusal.
    Listener Gone;
    Port = Gone.Port;
  }
  EFI_TCP4_PROTOCOL *Tcp = NewChild();
  EFI_TCP4_CONFIG_DATA C = ActiveConfig(Port);
  ASSERT_EQ(Tcp->Configure(Tcp, &C), EFI_SUCCESS);
  EFI_TCP4_CONNECTION_TOKEN Token{};
  Flagged *F = NewFlag(&Token.CompletionToken.Event);
  // A refusal is not a return value of Connect, even if the kernel reports it at once: the call
  // succeeds and the error arrives with the token.
  ASSERT_EQ(Tcp->Connect(Tcp, &Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Tcp, F));
  EXPECT_EQ(Token.CompletionToken.Status, EFI_CONNECTION_REFUSED);
  EXPECT_EQ(Tcp4Stats(Service).ConnectsFailed, 1u);
}

TEST_F(Tcp4Test, CancelAbortsAPendingConnectBeforeReturning) {
  // A full accept queue drops further SYNs, so the connect stays pending.
  Listener L(0);
  // Connections that are never accepted, kept open until the end so that they go on occupying the
  // queue.
  std::vector<int> Fillers;
  for (int I = 0; I < 4; ++I) {
    // Non-blocking, because a connect that meets the full queue would otherwise hang the test
    // itself.
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(L.Port);
    connect(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A);
    Fillers.push_back(Fd);
  }
  // Gives the kernel 50 ms to settle the fillers' handshakes before the child tries its own.
  usleep(50000);
  EFI_TCP4_PROTOCOL *Tcp = NewChild();
  EFI_TCP4_CONFIG_DATA C = ActiveConfig(L.Port);
  ASSERT_EQ(Tcp->Configure(Tcp, &C), EFI_SUCCESS);
  EFI_TCP4_CONNECTION_TOKEN Token{};
  Flagged *F = NewFlag(&Token.CompletionToken.Event);
  ASSERT_EQ(Tcp->Connect(Tcp, &Token), EFI_SUCCESS);
  for (int I = 0; I < 20; ++I) Tcp->Poll(Tcp);
  // How many connections a backlog of 0 admits is up to the kernel. If the child got through there
  // is no pending connect to cancel, so the test is skipped rather than failed.
  if (F->Signalled) {
    for (int Fd : Fillers) close(Fd);
    GTEST_SKIP() << "the kernel completed the connect despite the full queue";
  }
  // No poll comes between Cancel and the checks: the token must be aborted and its event signalled
  // by the time Cancel returns.
  EXPECT_EQ(Tcp->Cancel(Tcp, &Token.CompletionToken), EFI_SUCCESS);
  EXPECT_TRUE(F->Signalled);
  EXPECT_EQ(Token.CompletionToken.Status, EFI_ABORTED);
  // The first Cancel took the token off the child, so the same token is now unknown.
  EXPECT_EQ(Tcp->Cancel(Tcp, &Token.CompletionToken), EFI_NOT_FOUND);
  EFI_TCP4_CONNECTION_STATE State;
  Tcp->GetModeData(Tcp, &State, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(State, Tcp4StateClosed);
  for (int Fd : Fillers) close(Fd);
}

TEST_F(Tcp4Test, TransmitSendsEveryFragmentInOrder) {
  Listener L;
  int Peer;
  EFI_TCP4_PROTOCOL *Tcp = Connected(L, &Peer);
  char A[] = "hello ", B[] = "world";
  // The transmit structure already holds one fragment entry, so room for one more makes a table of
  // two.
  UINT8 Buffer[sizeof(EFI_TCP4_TRANSMIT_DATA) + sizeof(EFI_TCP4_FRAGMENT_DATA)]{};
  auto *Tx = reinterpret_cast<EFI_TCP4_TRANSMIT_DATA *>(Buffer);
  Tx->Push = TRUE;
  // The total has to equal the sum of the fragments: 6 + 5 = 11. The terminating zeros of the two
  // strings are not counted.
  Tx->DataLength = 11;
  Tx->FragmentCount = 2;
  Tx->FragmentTable[0] = {6, A};
  Tx->FragmentTable[1] = {5, B};
  EFI_TCP4_IO_TOKEN Token{};
  Token.Packet.TxData = Tx;
  Flagged *F = NewFlag(&Token.CompletionToken.Event);
  ASSERT_EQ(Tcp->Transmit(Tcp, &Token), EFI_SUCCESS);
  EXPECT_EQ(Tcp->Transmit(Tcp, &Token), EFI_ACCESS_DENIED);  // the same event is queued already
  ASSERT_TRUE(PollUntil(Tcp, F));
  EXPECT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
  // Zero-filled and larger than the 11 bytes expected, so the received text is terminated for the
  // string comparison.
  char Got[16]{};
  ASSERT_EQ(recv(Peer, Got, sizeof Got, 0), 11);
  EXPECT_STREQ(Got, "hello world");
  close(Peer);
}

TEST_F(Tcp4Test, ALongFragmentTableGoesOutWhole) {
  Listener L;
  int Peer;
  EFI_TCP4_PROTOCOL *Tcp = Connected(L, &Peer);
  constexpr UINT32 kFragments = 150;
  std::vector<UINT8> Data(kFragments * 3);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<UINT8>(I);
  // One entry more than needed, since the structure brings its first one along.
  std::vector<UINT8> Buffer(sizeof(EFI_TCP4_TRANSMIT_DATA) + kFragments * sizeof(EFI_TCP4_FRAGMENT_DATA));
  auto *Tx = reinterpret_cast<EFI_TCP4_TRANSMIT_DATA *>(Buffer.data());
  Tx->DataLength = static_cast<UINT32>(Data.size());
  Tx->FragmentCount = kFragments;
  for (UINT32 I = 0; I < kFragments; ++I) Tx->FragmentTable[I] = {3, Data.data() + 3 * I};
  EFI_TCP4_IO_TOKEN Token{};
  Token.Packet.TxData = Tx;
  Flagged *F = NewFlag(&Token.CompletionToken.Event);
  ASSERT_EQ(Tcp->Transmit(Tcp, &Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Tcp, F));
  EXPECT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
  std::vector<UINT8> Got(Data.size());
  size_t Have = 0;
  // TCP keeps no message boundaries, so the 450 bytes may arrive in several pieces. An error or an
  // early end leaves the tail of Got zero and the comparison fails.
  while (Have < Got.size()) {
    ssize_t N = recv(Peer, Got.data() + Have, Got.size() - Have, 0);
    if (N <= 0) break;
    Have += static_cast<size_t>(N);
  }
  EXPECT_EQ(Got, Data);
  close(Peer);
}

TEST_F(Tcp4Test, LargeTransmitCompletesOnlyWhenAllBytesAreOut) {
  Listener L;
  int Peer;
  EFI_TCP4_PROTOCOL *Tcp = Connected(L, &Peer);
  // 8 MiB is four times the send buffer asked for, so the transmit is meant to need many polls,
  // with the engine remembering how much of the token has been sent.
  std::vector<UINT8> Data(8u << 20);
  // I * 7 alone repeats every 256 bytes. Adding I >> 12 shifts the pattern in each 4096-byte
  // block: byte 0 is 0 and byte 4096 is 1, so a block in the wrong place is noticed.
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<UINT8>(I * 7 + (I >> 12));
  std::vector<UINT8> Got;
  // The peer has to drain the connection while this thread polls; otherwise the buffers fill up
  // and the transmit cannot finish.
  std::thread Reader([&] {
    UINT8 Chunk[65536];
    while (Got.size() < Data.size()) {
      ssize_t N = recv(Peer, Chunk, sizeof Chunk, 0);
      if (N <= 0) break;
      Got.insert(Got.end(), Chunk, Chunk + N);
    }
  });
  EFI_TCP4_TRANSMIT_DATA Tx{};
  Tx.DataLength = static_cast<UINT32>(Data.size());
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {Tx.DataLength, Data.data()};
  EFI_TCP4_IO_TOKEN Token{};
  Token.Packet.TxData = &Tx;
  Flagged *F = NewFlag(&Token.CompletionToken.Event);
  ASSERT_EQ(Tcp->Transmit(Tcp, &Token), EFI_SUCCESS);
  // Far more polls than PollUntil allows, because each one may move just part of the data.
  for (int I = 0; I < 100000 && !F->Signalled; ++I) Tcp->Poll(Tcp);
  // Got is written by the reader without a lock, so it may be looked at only after the join.
  Reader.join();
  EXPECT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(Got, Data);
  close(Peer);
}

TEST_F(Tcp4Test, ReceiveCompletesWithWhatArrivedAndCutsTheTable) {
  Listener L;
  int Peer;
  EFI_TCP4_PROTOCOL *Tcp = Connected(L, &Peer);
  UINT8 First[4]{}, Second[100]{};
  UINT8 Buffer[sizeof(EFI_TCP4_RECEIVE_DATA) + sizeof(EFI_TCP4_FRAGMENT_DATA)]{};
  auto *Rx = reinterpret_cast<EFI_TCP4_RECEIVE_DATA *>(Buffer);
  Rx->DataLength = 104;
  Rx->FragmentCount = 2;
  Rx->FragmentTable[0] = {4, First};
  Rx->FragmentTable[1] = {100, Second};
  EFI_TCP4_IO_TOKEN Token{};
  Token.Packet.RxData = Rx;
  Flagged *F = NewFlag(&Token.CompletionToken.Event);
  ASSERT_EQ(Tcp->Receive(Tcp, &Token), EFI_SUCCESS);
  for (int I = 0; I < 5; ++I) Tcp->Poll(Tcp);
  EXPECT_FALSE(F->Signalled);  // nothing sent yet
  // 7 bytes for a table of 4 + 100: the first fragment is filled with "abcd", the second takes
  // "efg" and its length is cut from 100 to 3. The token completes without waiting for the other
  // 97.
  ASSERT_EQ(send(Peer, "abcdefg", 7, 0), 7);
  ASSERT_TRUE(PollUntil(Tcp, F));
  EXPECT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(Rx->DataLength, 7u);
  EXPECT_EQ(Rx->FragmentTable[0].FragmentLength, 4u);
  EXPECT_EQ(Rx->FragmentTable[1].FragmentLength, 3u);
  EXPECT_EQ(std::memcmp(First, "abcd", 4), 0);
  EXPECT_EQ(std::memcmp(Second, "efg", 3), 0);
  close(Peer);
}

TEST_F(Tcp4Test, PeerFinEndsReceivesOnceTheDataIsRead) {
  Listener L;
  int Peer;
  EFI_TCP4_PROTOCOL *Tcp = Connected(L, &Peer);
  ASSERT_EQ(send(Peer, "xy", 2, 0), 2);
  // Closes just the sending half, so the FIN follows "xy" in the stream and the data has to be
  // delivered first.
  shutdown(Peer, SHUT_WR);
  UINT8 Byte[8];
  EFI_TCP4_RECEIVE_DATA Rx{};
  Rx.DataLength = 8;
  Rx.FragmentCount = 1;
  Rx.FragmentTable[0] = {8, Byte};
  EFI_TCP4_IO_TOKEN Token{};
  Token.Packet.RxData = &Rx;
  Flagged *F = NewFlag(&Token.CompletionToken.Event);
  ASSERT_EQ(Tcp->Receive(Tcp, &Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Tcp, F));
  EXPECT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(Rx.DataLength, 2u);
  F->Signalled = false;
  // The first completion cut both lengths to 2. They are set back to 8 because they describe the
  // buffer again when the token is reused.
  Rx.DataLength = 8;
  Rx.FragmentTable[0].FragmentLength = 8;
  ASSERT_EQ(Tcp->Receive(Tcp, &Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(Tcp, F));
  EXPECT_EQ(Token.CompletionToken.Status, EFI_CONNECTION_FIN);
  // The first receive after the data learns of the FIN through its token. From then on the child
  // knows, and Receive returns the status itself without queueing anything.
  EXPECT_EQ(Tcp->Receive(Tcp, &Token), EFI_CONNECTION_FIN);
  EXPECT_EQ(Tcp4Stats(Service).FinsSeen, 1u);
  close(Peer);
}

TEST_F(Tcp4Test, PeerResetEndsEveryPendingToken) {
  Listener L;
  int Peer;
  EFI_TCP4_PROTOCOL *Tcp = Connected(L, &Peer);
  UINT8 Byte[8];
  EFI_TCP4_RECEIVE_DATA Rx{};
  Rx.DataLength = 8;
  Rx.FragmentCount = 1;
  Rx.FragmentTable[0] = {8, Byte};
  EFI_TCP4_IO_TOKEN Token{};
  Token.Packet.RxData = &Rx;
  Flagged *F = NewFlag(&Token.CompletionToken.Event);
  ASSERT_EQ(Tcp->Receive(Tcp, &Token), EFI_SUCCESS);
  // Lingering with a zero timeout makes close send a reset instead of a FIN.
  linger Lg{1, 0};
  setsockopt(Peer, SOL_SOCKET, SO_LINGER, &Lg, sizeof Lg);
  close(Peer);
  ASSERT_TRUE(PollUntil(Tcp, F));
  EXPECT_EQ(Token.CompletionToken.Status, EFI_CONNECTION_RESET);
  EXPECT_EQ(Tcp->Receive(Tcp, &Token), EFI_CONNECTION_RESET);
}

TEST_F(Tcp4Test, AbortiveCloseResetsThePeerAndAbortsPendingTokens) {
  Listener L;
  int Peer;
  EFI_TCP4_PROTOCOL *Tcp = Connected(L, &Peer);
  UINT8 Byte[8];
  EFI_TCP4_RECEIVE_DATA Rx{};
  Rx.DataLength = 8;
  Rx.FragmentCount = 1;
  Rx.FragmentTable[0] = {8, Byte};
  EFI_TCP4_IO_TOKEN RxToken{};
  RxToken.Packet.RxData = &Rx;
  Flagged *RxFlag = NewFlag(&RxToken.CompletionToken.Event);
  ASSERT_EQ(Tcp->Receive(Tcp, &RxToken), EFI_SUCCESS);
  EFI_TCP4_CLOSE_TOKEN Close{};
  Close.AbortOnClose = TRUE;
  Flagged *CloseFlag = NewFlag(&Close.CompletionToken.Event);
  ASSERT_EQ(Tcp->Close(Tcp, &Close), EFI_SUCCESS);
  // The two tokens end at different times: the pending receive is aborted before Close returns,
  // while the close token waits for the next poll, even though an abortive close has nothing to
  // wait for.
  EXPECT_TRUE(RxFlag->Signalled);
  EXPECT_EQ(RxToken.CompletionToken.Status, EFI_ABORTED);
  EXPECT_FALSE(CloseFlag->Signalled);
  ASSERT_TRUE(PollUntil(Tcp, CloseFlag));
  EXPECT_EQ(Close.CompletionToken.Status, EFI_SUCCESS);
  char Got;
  // The reset reaches the peer as an error; a graceful close would have given 0 here.
  EXPECT_EQ(recv(Peer, &Got, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(Peer);
  // The instance goes back to work only through a new configuration.
  EFI_TCP4_CONNECTION_TOKEN Again{};
  NewFlag(&Again.CompletionToken.Event);
  EXPECT_EQ(Tcp->Connect(Tcp, &Again), EFI_ACCESS_DENIED);
  ASSERT_EQ(Tcp->Configure(Tcp, nullptr), EFI_SUCCESS);
  EFI_TCP4_CONFIG_DATA C = ActiveConfig(L.Port);
  ASSERT_EQ(Tcp->Configure(Tcp, &C), EFI_SUCCESS);
  EXPECT_EQ(Tcp->Connect(Tcp, &Again), EFI_SUCCESS);
}

TEST_F(Tcp4Test, GracefulCloseSendsFinAndEndsWhenThePeerCloses) {
  Listener L;
  int Peer;
  EFI_TCP4_PROTOCOL *Tcp = Connected(L, &Peer);
  EFI_TCP4_CLOSE_TOKEN Close{};
  Flagged *F = NewFlag(&Close.CompletionToken.Event);
  ASSERT_EQ(Tcp->Close(Tcp, &Close), EFI_SUCCESS);
  // Enough polls for the FIN to go out and for a close token that completed too early to be caught
  // below.
  for (int I = 0; I < 20; ++I) Tcp->Poll(Tcp);
  char Got;
  EXPECT_EQ(recv(Peer, &Got, 1, 0), 0);  // our FIN
  // Our FIN alone does not finish a graceful close; the token stays pending until the peer has
  // closed its side as well.
  EXPECT_FALSE(F->Signalled);
  close(Peer);
  ASSERT_TRUE(PollUntil(Tcp, F));
  EXPECT_EQ(Close.CompletionToken.Status, EFI_SUCCESS);
  // A closed connection is no reset: further calls are refused as such.
  UINT8 Byte = 0;
  EFI_TCP4_TRANSMIT_DATA Tx{};
  Tx.DataLength = 1;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {1, &Byte};
  EFI_TCP4_IO_TOKEN Io{};
  Io.Packet.TxData = &Tx;
  NewFlag(&Io.CompletionToken.Event);
  EXPECT_EQ(Tcp->Transmit(Tcp, &Io), EFI_ACCESS_DENIED);
}

TEST_F(Tcp4Test, BackgroundPollCompletesTokensWithoutExplicitPolls) {
  Listener L;
  EFI_TCP4_PROTOCOL *Tcp = NewChild();
  EFI_TCP4_CONFIG_DATA C = ActiveConfig(L.Port);
  ASSERT_EQ(Tcp->Configure(Tcp, &C), EFI_SUCCESS);
  EFI_TCP4_CONNECTION_TOKEN Token{};
  // A plain event without a notify function, as WaitForEvent needs one it can wait for. The test
  // never calls Poll, so the connect has to be completed by the service's own timer.
  ASSERT_EQ(BS->CreateEvent(0, 0, nullptr, nullptr, &Token.CompletionToken.Event), EFI_SUCCESS);
  ASSERT_EQ(Tcp->Connect(Tcp, &Token), EFI_SUCCESS);
  UINTN Index;
  ASSERT_EQ(BS->WaitForEvent(1, &Token.CompletionToken.Event, &Index), EFI_SUCCESS);
  EXPECT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
}

TEST_F(Tcp4Test, DevicePathCarriesTheIpv4NodeWithTheRealLocalPort) {
  Listener L;
  int Peer;
  EFI_HANDLE Child;
  EFI_TCP4_PROTOCOL *Tcp = Connected(L, &Peer, &Child);
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(BS->HandleProtocol(Child, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)), EFI_SUCCESS);
  // Device path nodes are packed, so they are walked as bytes: type, subtype, then a 16-bit length
  // with the low byte first.
  const UINT8 *P = reinterpret_cast<const UINT8 *>(Path);
  ASSERT_EQ(P[0], MESSAGING_DEVICE_PATH);
  ASSERT_EQ(P[1], MSG_MAC_ADDR_DP);
  // Steps over the MAC node by its own length to reach the IPv4 node.
  P += P[2] | (P[3] << 8);
  ASSERT_EQ(P[0], MESSAGING_DEVICE_PATH);
  ASSERT_EQ(P[1], MSG_IPv4_DP);
  ASSERT_EQ(P[2], 27);
  IPv4_DEVICE_PATH Node;
  // Copied out because a node may start at any byte offset.
  std::memcpy(&Node, P, sizeof Node);
  sockaddr_in Remote{};
  socklen_t Len = sizeof Remote;
  getpeername(Peer, reinterpret_cast<sockaddr *>(&Remote), &Len);
  // The configuration left the station port 0, so the peer's view of the connection is the
  // independent source for the port the kernel chose.
  EXPECT_EQ(Node.LocalPort, ntohs(Remote.sin_port));
  EXPECT_EQ(Node.RemotePort, L.Port);
  // 6 is the IP protocol number of TCP.
  EXPECT_EQ(Node.Protocol, 6);
  EXPECT_EQ(Node.StaticIpAddress, 1);
  EXPECT_EQ(std::memcmp(Node.SubnetMask.Addr, kMask, 4), 0);
  P += 27;
  EXPECT_EQ(P[0], END_DEVICE_PATH_TYPE);
  // Mode data reports the connection's real local end as well.
  EFI_TCP4_CONFIG_DATA Mode{};
  EFI_TCP4_OPTION Got{};
  // The caller supplies the option buffer. GetModeData fills it and must leave the pointer in
  // place, which is checked below.
  Mode.ControlOption = &Got;
  ASSERT_EQ(Tcp->GetModeData(Tcp, nullptr, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode.AccessPoint.StationPort, Node.LocalPort);
  EXPECT_EQ(Got.ReceiveBufferSize, 2097152u);
  EXPECT_EQ(Mode.ControlOption, &Got);
  // Configure(NULL) takes the device path away again.
  ASSERT_EQ(Tcp->Configure(Tcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(BS->HandleProtocol(Child, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)), EFI_UNSUPPORTED);
  close(Peer);
}

TEST_F(Tcp4Test, RoutesAreKeptPerChild) {
  EFI_HANDLE Child;
  EFI_TCP4_PROTOCOL *Tcp = NewChild(&Child);
  EFI_IPv4_ADDRESS Zero{}, Gateway{{10, 0, 0, 1}};
  EXPECT_EQ(Tcp->Routes(Tcp, FALSE, &Zero, &Zero, &Gateway), EFI_NOT_STARTED);
  // Nothing has to listen on this port: Configure does not contact the remote end.
  EFI_TCP4_CONFIG_DATA C = ActiveConfig(3260);
  ASSERT_EQ(Tcp->Configure(Tcp, &C), EFI_SUCCESS);
  EXPECT_EQ(Tcp->Routes(Tcp, FALSE, &Zero, &Zero, &Gateway), EFI_SUCCESS);
  // Adding the same route twice is refused and leaves the list at one entry, so a single delete
  // empties it and a second delete finds nothing.
  EXPECT_EQ(Tcp->Routes(Tcp, FALSE, &Zero, &Zero, &Gateway), EFI_ACCESS_DENIED);
  ASSERT_EQ(Tcp4ChildRoutes(Child).size(), 1u);
  EXPECT_EQ(Tcp4ChildRoutes(Child)[0].Gateway[3], 1);
  EXPECT_EQ(Tcp->Routes(Tcp, TRUE, &Zero, &Zero, &Gateway), EFI_SUCCESS);
  EXPECT_EQ(Tcp->Routes(Tcp, TRUE, &Zero, &Zero, &Gateway), EFI_NOT_FOUND);
}

// One way to spoil a good configuration and the status Configure should give. Change is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct ConfigCase {
  const char *Name;
  void (*Change)(EFI_TCP4_CONFIG_DATA &);
  EFI_STATUS Expected;
};

TEST_F(Tcp4Test, ConfigureRefusesBadAccessPoints) {
  const ConfigCase Cases[] = {
      {"mask with a hole",
       [](EFI_TCP4_CONFIG_DATA &C) {
         C.AccessPoint.SubnetMask = {{255, 0, 255, 0}};
       },
       EFI_INVALID_PARAMETER},
      {"no station address", [](EFI_TCP4_CONFIG_DATA &C) { C.AccessPoint.StationAddress = {}; }, EFI_INVALID_PARAMETER},
      {"no remote address", [](EFI_TCP4_CONFIG_DATA &C) { C.AccessPoint.RemoteAddress = {}; }, EFI_INVALID_PARAMETER},
      {"no remote port", [](EFI_TCP4_CONFIG_DATA &C) { C.AccessPoint.RemotePort = 0; }, EFI_INVALID_PARAMETER},
      {"passive open", [](EFI_TCP4_CONFIG_DATA &C) { C.AccessPoint.ActiveFlag = FALSE; }, EFI_UNSUPPORTED},
      {"default address ignores the station",
       [](EFI_TCP4_CONFIG_DATA &C) {
         C.AccessPoint.UseDefaultAddress = TRUE;
         C.AccessPoint.StationAddress = {};
       },
       EFI_SUCCESS},
  };
  for (const ConfigCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each case gets its own child, because one successful Configure would make the next fail with
    // EFI_ACCESS_DENIED whatever its contents.
    EFI_TCP4_PROTOCOL *Tcp = NewChild();
    EFI_TCP4_CONFIG_DATA C = ActiveConfig(3260);
    Case.Change(C);
    EXPECT_EQ(Tcp->Configure(Tcp, &C), Case.Expected);
  }
  EFI_TCP4_PROTOCOL *Tcp = NewChild();
  EFI_TCP4_CONFIG_DATA C = ActiveConfig(3260);
  ASSERT_EQ(Tcp->Configure(Tcp, &C), EFI_SUCCESS);
  EXPECT_EQ(Tcp->Configure(Tcp, &C), EFI_ACCESS_DENIED);
}

TEST_F(Tcp4Test, MembersCheckTheirArgumentsAndState) {
  EFI_TCP4_PROTOCOL *Tcp = NewChild();
  EFI_TCP4_CONNECTION_TOKEN Connect{};
  NewFlag(&Connect.CompletionToken.Event);
  UINT8 Byte[4];
  EFI_TCP4_TRANSMIT_DATA Tx{};
  Tx.DataLength = 4;
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {4, Byte};
  EFI_TCP4_IO_TOKEN Io{};
  NewFlag(&Io.CompletionToken.Event);
  Io.Packet.TxData = &Tx;
  EXPECT_EQ(Tcp->Connect(Tcp, &Connect), EFI_NOT_STARTED);
  EXPECT_EQ(Tcp->Transmit(Tcp, &Io), EFI_NOT_STARTED);
  EXPECT_EQ(Tcp->Poll(Tcp), EFI_NOT_STARTED);
  // The child is still unconfigured, yet a null token gives EFI_INVALID_PARAMETER: the argument is
  // checked before the state.
  EXPECT_EQ(Tcp->Connect(Tcp, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Tcp->Accept(Tcp, nullptr), EFI_INVALID_PARAMETER);
  EFI_TCP4_CONFIG_DATA C = ActiveConfig(3260);
  ASSERT_EQ(Tcp->Configure(Tcp, &C), EFI_SUCCESS);
  EXPECT_EQ(Tcp->Transmit(Tcp, &Io), EFI_ACCESS_DENIED);  // not connected
  Tx.DataLength = 5;                                      // does not match the fragments
  // The child is not connected here either, but the length mismatch, 5 against a fragment of 4, is
  // reported ahead of that.
  EXPECT_EQ(Tcp->Transmit(Tcp, &Io), EFI_INVALID_PARAMETER);
  EFI_TCP4_RECEIVE_DATA Rx{};
  Rx.DataLength = 8;  // more than the fragments hold
  Rx.FragmentCount = 1;
  Rx.FragmentTable[0] = {4, Byte};
  // The packet pointers share storage, so this replaces the transmit data set above.
  Io.Packet.RxData = &Rx;
  EXPECT_EQ(Tcp->Receive(Tcp, &Io), EFI_INVALID_PARAMETER);
  // None of the refused calls may have left the token queued.
  EXPECT_EQ(Tcp->Cancel(Tcp, &Io.CompletionToken), EFI_NOT_FOUND);
}

TEST_F(Tcp4Test, DestroyChildAbortsItsTokensAndClosesTheSocket) {
  Listener L;
  int Peer;
  EFI_HANDLE Child;
  EFI_TCP4_PROTOCOL *Tcp = Connected(L, &Peer, &Child);
  UINT8 Byte[8];
  EFI_TCP4_RECEIVE_DATA Rx{};
  Rx.DataLength = 8;
  Rx.FragmentCount = 1;
  Rx.FragmentTable[0] = {8, Byte};
  EFI_TCP4_IO_TOKEN Token{};
  Token.Packet.RxData = &Rx;
  Flagged *F = NewFlag(&Token.CompletionToken.Event);
  ASSERT_EQ(Tcp->Receive(Tcp, &Token), EFI_SUCCESS);
  ASSERT_EQ(Tcp4ChildCount(Service), 1u);
  // Destroying the child completes its tokens before returning, so the receive buffer and token on
  // this stack are no longer in use afterwards.
  ASSERT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
  EXPECT_TRUE(F->Signalled);
  EXPECT_EQ(Token.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(Tcp4ChildCount(Service), 0u);
  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_UNSUPPORTED);
  char Got;
  // Either a FIN or a reset will do; what matters is that the socket does not stay open.
  EXPECT_LE(recv(Peer, &Got, 1, 0), 0);
  close(Peer);
}

// After a run of quick answers the wait looks at the socket without sleeping; once the peer falls silent
// the wait must go back to sleeping, or every firmware loop polling an idle connection burns a core.
TEST_F(Tcp4Test, APeerThatFallsSilentIsWaitedForAsleep) {
  Listener L;
  int Peer;
  EFI_TCP4_PROTOCOL *Tcp = Connected(L, &Peer);
  constexpr int kAnswers = 40;
  // Sends one byte at a time at short intervals to build up the run of quick answers. MSG_NOSIGNAL
  // keeps a broken connection from killing the test process.
  std::thread Answers([Peer] {
    for (int I = 0; I < kAnswers; ++I) {
      usleep(800);  // long enough that a wait that never sleeps would show below
      send(Peer, "x", 1, MSG_NOSIGNAL);
    }
  });
  UINT8 Byte = 0;
  EFI_TCP4_RECEIVE_DATA Rx{};
  EFI_TCP4_IO_TOKEN Token{};
  Token.Packet.RxData = &Rx;
  Flagged *F = NewFlag(&Token.CompletionToken.Event);
  // Rearms the one token for a single byte. The lengths are set each time because a completed
  // receive may have changed them.
  auto Post = [&] {
    Rx.DataLength = 1;
    Rx.FragmentCount = 1;
    Rx.FragmentTable[0] = {1, &Byte};
    F->Signalled = false;
    return Tcp->Receive(Tcp, &Token);
  };
  for (int Got = 0; Got < kAnswers;) {
    ASSERT_EQ(Post(), EFI_SUCCESS);
    ASSERT_TRUE(PollUntil(Tcp, F));
    ASSERT_EQ(Token.CompletionToken.Status, EFI_SUCCESS);
    Got += static_cast<int>(Rx.DataLength);
  }
  // After the join no more bytes can arrive, so the receive posted next stays pending through the
  // whole measurement.
  Answers.join();

  ASSERT_EQ(Post(), EFI_SUCCESS);
  auto Clock = [](clockid_t Id) {
    timespec T{};
    clock_gettime(Id, &T);
    return T.tv_sec * 1e3 + T.tv_nsec / 1e6;
  };
  // CPU time is taken for this thread alone, since it is the one that polls.
  double Wall = Clock(CLOCK_MONOTONIC), Cpu = Clock(CLOCK_THREAD_CPUTIME_ID);
  for (int I = 0; I < 200; ++I) Tcp->Poll(Tcp);
  Wall = Clock(CLOCK_MONOTONIC) - Wall;
  Cpu = Clock(CLOCK_THREAD_CPUTIME_ID) - Cpu;
  EXPECT_FALSE(F->Signalled);
  // 200 polls of about 1 ms should take some 200 ms; the lower bound of 150 leaves room for timer
  // inaccuracy.
  EXPECT_GE(Wall, 150.0);  // about 1 ms a poll: each one waited
  // With 200 ms of wall time the thread may use less than 60 ms of CPU. A loop that never slept
  // would come close to the full 200.
  EXPECT_LT(Cpu, Wall * 0.3) << "the polls of a silent peer spun: " << Cpu << " ms of CPU in " << Wall << " ms";
  close(Peer);
}

// Under the virtual clock an idle poll moves time, so a consumer's time-out fires against a silent peer.
TEST(Tcp4VirtualClock, PollingASilentPeerLetsATimeoutFire) {
  PlatformConfig Platform;
  // Boots on its own instead of using the fixture, which always runs on the real clock.
  Platform.Clock = ClockMode::Virtual;
  Boot(Platform);
  EFI_BOOT_SERVICES *BS = SystemTable()->BootServices;
  Tcp4Service *S = InstallTcp4Service();
  EFI_SERVICE_BINDING_PROTOCOL *Sb;
  BS->HandleProtocol(Tcp4ServiceHandle(S), &gEfiTcp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb));
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Sb->CreateChild(Sb, &Child), EFI_SUCCESS);
  EFI_TCP4_PROTOCOL *Tcp;
  BS->HandleProtocol(Child, &gEfiTcp4ProtocolGuid, reinterpret_cast<VOID **>(&Tcp));
  Listener L;
  EFI_TCP4_CONFIG_DATA C{};
  C.AccessPoint.UseDefaultAddress = TRUE;
  C.AccessPoint.RemoteAddress = {{127, 0, 0, 1}};
  C.AccessPoint.RemotePort = L.Port;
  C.AccessPoint.ActiveFlag = TRUE;
  ASSERT_EQ(Tcp->Configure(Tcp, &C), EFI_SUCCESS);
  EFI_TCP4_CONNECTION_TOKEN Connect{};
  BS->CreateEvent(0, 0, nullptr, nullptr, &Connect.CompletionToken.Event);
  ASSERT_EQ(Tcp->Connect(Tcp, &Connect), EFI_SUCCESS);
  for (int I = 0; I < 2000 && Connect.CompletionToken.Status == EFI_NOT_READY; ++I) Tcp->Poll(Tcp);
  ASSERT_EQ(Connect.CompletionToken.Status, EFI_SUCCESS);
  int Peer = L.Accept();
  UINT8 Byte[4];
  EFI_TCP4_RECEIVE_DATA Rx{};
  Rx.DataLength = 4;
  Rx.FragmentCount = 1;
  Rx.FragmentTable[0] = {4, Byte};
  EFI_TCP4_IO_TOKEN Token{};
  Token.Packet.RxData = &Rx;
  BS->CreateEvent(0, 0, nullptr, nullptr, &Token.CompletionToken.Event);
  ASSERT_EQ(Tcp->Receive(Tcp, &Token), EFI_SUCCESS);
  EFI_EVENT Timer;
  ASSERT_EQ(BS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  // Timer units are 100 ns, so 10000 of them make a millisecond.
  ASSERT_EQ(BS->SetTimer(Timer, TimerRelative, 50 * 10000), EFI_SUCCESS);  // 50 ms
  int Polls = 0;
  // Poll is the only thing in the loop meant to move virtual time forward. The limit of 1000 turns
  // a clock that stands still into a failure instead of an endless loop.
  while (BS->CheckEvent(Timer) != EFI_SUCCESS && Polls < 1000) {
    Tcp->Poll(Tcp);
    ++Polls;
  }
  EXPECT_LT(Polls, 1000);
  // The time-out must not disturb the receive, which is still pending until it is cancelled.
  EXPECT_EQ(Token.CompletionToken.Status, EFI_NOT_READY);
  EXPECT_EQ(Tcp->Cancel(Tcp, &Token.CompletionToken), EFI_SUCCESS);
  EXPECT_EQ(Token.CompletionToken.Status, EFI_ABORTED);
  close(Peer);
  Shutdown();
}

}  // namespace
}  // namespace host::tcp
