// Not a test: run by hand (build/<dir>/network/ipv4/bench/ipv4_bench [count]); figures in Ip4Bench.txt.
//  1. Receive and deliver datagrams on the in-memory wire to one protocol instance: whole datagrams, and
//     datagrams of three fragments each (datagrams per second, wall clock).
//  2. The round-trip time of ping from the kernel to our stack over a TAP in a namespace, against the
//     kernel pinging its own address in the same namespace (needs root); then, in paired rounds as in 3,
//     against the kernel pinging the kernel of a second namespace over a veth pair.
//  3. Echo round trips from the firmware to the kernel as the Shell's ping makes them (an instance on the
//     default address, protocol 1, waiting by Poll and a 50 us Stall), timed on the platform clock in
//     nanoseconds, against the kernel pinging the same address from the namespace. The two run in
//     paired rounds, interleaved (which side goes first alternates), so that a change in the machine's
//     load hits both; the figure is the median over the rounds of each round's ratio of medians.
//  4. Datagram throughput over the same TAP: UDP datagrams from our stack to a kernel socket, against the
//     kernel sending the same datagrams to our stack.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/firmware/Machine.h"
#include "host/network/Network.h"
#include "host/network/Tap.h"
#include "network/ipv4/tests/Ip4TestSupport.h"

namespace {

using namespace ip4_test;

const UINT8 kNicMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const UINT8 kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const Address kPeer = {{10, 0, 0, 1}};
const Address kStation = {{10, 0, 0, 2}};
const Address kMask = {{255, 255, 255, 0}};

struct Receiver {
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_IP4_COMPLETION_TOKEN Token = {};
  UINT64 Delivered = 0;
  UINT64 Bytes = 0;
};

// Each delivery is counted, recycled, and the token queued again.
void OnDelivered(EFI_EVENT, VOID *Context) {
  auto *R = static_cast<Receiver *>(Context);
  if (R->Token.Status == EFI_SUCCESS && R->Token.Packet.RxData != nullptr) {
    ++R->Delivered;
    R->Bytes += R->Token.Packet.RxData->DataLength;
    host::SystemTable()->BootServices->SignalEvent(R->Token.Packet.RxData->RecycleSignal);
  }
  R->Ip4->Receive(R->Ip4, &R->Token);
}

// The platform on the virtual clock with Ipv4Stack on one NIC over Wire, the station's address set; the
// NIC's handle, or null.
EFI_HANDLE BootOnMemoryWire(const std::shared_ptr<host::network::MemoryWire> &Wire, UINTN Buffers) {
  Wire->KeepSent = false;
  host::MachineConfig Machine;
  Machine.Clock = host::ClockMode::Virtual;
  host::network::NicConfig Nic;
  Nic.Link = Wire;
  std::memcpy(Nic.Mac, kNicMac, 6);
  if (Buffers != 0) Nic.ReceiveBuffers = Nic.FramesPerPoll = Buffers;
  Machine.Nics.push_back(Nic);
  Machine.Drivers.push_back(host::ImagePath("Ipv4Stack"));
  if (host::BootMachine(Machine) != EFI_SUCCESS) return nullptr;
  EFI_HANDLE Handle = host::network::NicHandle(host::network::Nics()[0]);
  SetManualAddress(Handle, kStation, kMask);
  return Handle;
}

// An IPv4 instance on the NIC's default address for one protocol.
struct Instance {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
};

Instance OpenInstance(EFI_HANDLE Nic, UINT8 Protocol, UINT8 Ttl) {
  EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
  Instance I;
  BS->HandleProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&I.Sb));
  I.Sb->CreateChild(I.Sb, &I.Child);
  BS->HandleProtocol(I.Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&I.Ip4));
  EFI_IP4_CONFIG_DATA Config = {};
  Config.DefaultProtocol = Protocol;
  Config.AcceptIcmpErrors = Protocol == 1;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = Ttl;
  I.Ip4->Configure(I.Ip4, &Config);
  return I;
}

void CloseInstance(Instance &I) {
  I.Ip4->Cancel(I.Ip4, nullptr);
  I.Ip4->Configure(I.Ip4, nullptr);
  I.Sb->DestroyChild(I.Sb, I.Child);
}

double ReceiveRun(UINT64 Count, size_t Payload, size_t FragmentSize) {
  auto Wire = std::make_shared<host::network::MemoryWire>();
  EFI_HANDLE Handle = BootOnMemoryWire(Wire, 512);
  if (Handle == nullptr) return 0;
  EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
  Instance I = OpenInstance(Handle, 17, 0);
  Receiver R;
  R.Ip4 = I.Ip4;
  BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDelivered, &R, &R.Token.Event);
  R.Ip4->Receive(R.Ip4, &R.Token);

  // The frames are built once; injecting copies them.
  Bytes Data = Pattern(Payload);
  std::vector<host::network::Frame> Frames;
  for (size_t Offset = 0; Offset < Data.size(); Offset += FragmentSize) {
    size_t Length = std::min(FragmentSize, Data.size() - Offset);
    Bytes Piece(Data.begin() + Offset, Data.begin() + Offset + Length);
    bool More = Offset + Length < Data.size();
    Frames.push_back(host::network::EthernetFrame(kNicMac, kPeerMac, host::network::kEtherTypeIpv4,
                                                  Ipv4(kPeer, kStation, 17, Piece, 1, (UINT16)Offset, More)));
  }
  auto Start = std::chrono::steady_clock::now();
  UINT16 Id = 1;
  for (UINT64 Sent = 0; Sent < Count;) {
    for (int Batch = 0; Batch < 100 && Sent < Count; ++Batch, ++Sent, ++Id) {
      for (host::network::Frame F : Frames) {
        F[14 + 4] = (UINT8)(Id >> 8);
        F[14 + 5] = (UINT8)Id;
        // The identification is covered by the header checksum.
        F[14 + 10] = F[14 + 11] = 0;
        UINT16 New = Checksum(F.data() + 14, 20);
        F[14 + 10] = (UINT8)(New >> 8);
        F[14 + 11] = (UINT8)New;
        Wire->Inject(std::move(F));
      }
    }
    host::AdvanceTime(10000000);
  }
  host::AdvanceTime(50000000);
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  std::printf("  %llu of %llu datagrams of %zu bytes (%zu frames each) delivered in %.3f s: %.0f datagrams/s\n",
              (unsigned long long)R.Delivered, (unsigned long long)Count, Payload, Frames.size(), Seconds,
              R.Delivered / Seconds);
  CloseInstance(I);
  BS->CloseEvent(R.Token.Event);
  host::Shutdown();
  return R.Delivered / Seconds;
}

// Our own road for one echo, with nothing between: a scripted peer on the in-memory wire answers each
// request as it is sent, and the firmware sends and waits as the Shell's ping does. Microseconds per echo.
double EchoOnMemoryWire(int Count) {
  auto Wire = std::make_shared<host::network::MemoryWire>();
  host::network::MemoryWire *W = Wire.get();
  Wire->Peer = host::network::ArpResponder(*Wire, kPeer.B, kPeerMac, [W](const host::network::Frame &F) {
    std::optional<SentDatagram> D = Decode(F);
    if (!D || D->Protocol != 1 || D->Payload.size() < 8 || D->Payload[0] != 8) return;
    Bytes Reply = D->Payload;
    Reply[0] = 0;
    Reply[2] = Reply[3] = 0;
    UINT16 Sum = Checksum(Reply.data(), Reply.size());
    Reply[2] = (UINT8)(Sum >> 8);
    Reply[3] = (UINT8)Sum;
    W->Inject(
        host::network::EthernetFrame(kNicMac, kPeerMac, host::network::kEtherTypeIpv4, Ipv4(D->Dst, D->Src, 1, Reply)));
  });
  EFI_HANDLE Handle = BootOnMemoryWire(Wire, 0);
  if (Handle == nullptr) return 0;
  EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
  Instance I = OpenInstance(Handle, 1, 128);
  EFI_IP4_PROTOCOL *Ip4 = I.Ip4;
  Bytes Message = EchoRequest(0, 1, Pattern(8));
  EFI_IP4_TRANSMIT_DATA Tx = {};
  std::memcpy(Tx.DestinationAddress.Addr, kPeer.B, 4);
  Tx.TotalDataLength = (UINT32)Message.size();
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {(UINT32)Message.size(), Message.data()};
  EFI_IP4_COMPLETION_TOKEN Send = {}, Reply = {};
  BS->CreateEvent(0, 0, nullptr, nullptr, &Send.Event);
  BS->CreateEvent(0, 0, nullptr, nullptr, &Reply.Event);
  Send.Packet.TxData = &Tx;
  int Answered = 0;
  auto Start = std::chrono::steady_clock::now();
  for (int K = 0; K < Count + 1; ++K) {
    if (K == 1) Start = std::chrono::steady_clock::now();  // the first one resolves the peer's address
    Reply.Status = EFI_NOT_READY;
    Ip4->Receive(Ip4, &Reply);
    Send.Status = EFI_NOT_READY;
    Ip4->Transmit(Ip4, &Send);
    for (int Tries = 0; Reply.Status == EFI_NOT_READY && Tries < 1000; ++Tries) {
      Ip4->Poll(Ip4);
      if (Reply.Status == EFI_NOT_READY) BS->Stall(50);
    }
    if (Reply.Status == EFI_SUCCESS && Reply.Packet.RxData != nullptr) {
      Answered += K > 0;
      BS->SignalEvent(Reply.Packet.RxData->RecycleSignal);
    }
    for (int Tries = 0; Send.Status == EFI_NOT_READY && Tries < 1000; ++Tries) Ip4->Poll(Ip4);
  }
  double Us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - Start).count() / Count;
  std::printf("  %d of %d echoes answered on the in-memory wire: %.2f us each\n", Answered, Count, Us);
  CloseInstance(I);
  BS->CloseEvent(Send.Event);
  BS->CloseEvent(Reply.Event);
  host::Shutdown();
  return Us;
}

std::string Rtt(host::network::NetNamespace &Ns, const char *Target) {
  std::string Out;
  std::string Log = "/tmp/ip4bench-ping.log";
  pid_t Pid = Ns.Start({"ping", "-c", "200", "-i", "0.005", "-q", Target}, Log);
  EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
  while (Ns.Wait(Pid, 0) < 0) BS->Stall(1000);
  FILE *F = std::fopen(Log.c_str(), "r");
  char Line[256];
  while (F != nullptr && std::fgets(Line, sizeof(Line), F) != nullptr) {
    if (std::strstr(Line, "rtt") != nullptr) Out = Line;
  }
  if (F != nullptr) std::fclose(F);
  return Out.empty() ? "ping failed\n" : Out;
}

// The average of ping's summary line ("rtt min/avg/max/mdev = a/b/c/d ms"); 0 when there is none.
double AverageRtt(const std::string &Summary) {
  double Min = 0, Average = 0;
  const char *Values = std::strstr(Summary.c_str(), "= ");
  if (Values == nullptr || std::sscanf(Values, "= %lf/%lf", &Min, &Average) != 2) return 0;
  return Average;
}

// The round trips (ms) of Count echo requests sent the way the Shell's ping sends them and waits for them,
// on the platform clock; lost ones are left out.
struct EchoParts {
  std::vector<double> TransmitMs;  // from Transmit's call to its return
  int FirstPoll = 0;               // replies found by the first Poll after Transmit
};

std::vector<double> FirmwarePing(EFI_IP4_PROTOCOL *Ip4, int Count, UINT16 &Sequence, EchoParts *Parts = nullptr) {
  EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
  std::vector<double> Rtts;
  for (int K = 0; K < Count; ++K) {
    Bytes Message = EchoRequest(0, ++Sequence, Pattern(8));
    EFI_IP4_TRANSMIT_DATA Tx = {};
    Tx.DestinationAddress = {{10, 9, 0, 1}};
    Tx.TotalDataLength = (UINT32)Message.size();
    Tx.FragmentCount = 1;
    Tx.FragmentTable[0] = {(UINT32)Message.size(), Message.data()};
    EFI_IP4_COMPLETION_TOKEN Send = {}, Reply = {};
    BS->CreateEvent(0, 0, nullptr, nullptr, &Send.Event);
    BS->CreateEvent(0, 0, nullptr, nullptr, &Reply.Event);
    Send.Packet.TxData = &Tx;
    Reply.Status = EFI_NOT_READY;
    Ip4->Receive(Ip4, &Reply);
    UINT64 Start = host::NowNanoseconds();
    Ip4->Transmit(Ip4, &Send);
    if (Parts != nullptr) Parts->TransmitMs.push_back((host::NowNanoseconds() - Start) / 1e6);
    for (int Polls = 0; Reply.Status == EFI_NOT_READY && host::NowNanoseconds() - Start < 1000000000ULL; ++Polls) {
      Ip4->Poll(Ip4);
      if (Parts != nullptr && Polls == 0 && Reply.Status != EFI_NOT_READY) ++Parts->FirstPoll;
      if (Reply.Status == EFI_NOT_READY) BS->Stall(50);
    }
    UINT64 End = host::NowNanoseconds();
    if (Reply.Status == EFI_SUCCESS && Reply.Packet.RxData != nullptr) {
      Rtts.push_back((End - Start) / 1e6);
      BS->SignalEvent(Reply.Packet.RxData->RecycleSignal);
    } else {
      Ip4->Cancel(Ip4, &Reply);
    }
    Ip4->Cancel(Ip4, &Send);
    BS->CloseEvent(Send.Event);
    BS->CloseEvent(Reply.Event);
    // Until the next request the Shell's ping goes on as it waits for a reply: Poll, then a 50 us Stall.
    for (UINT64 Gap = host::NowNanoseconds() + 5000000; host::NowNanoseconds() < Gap;) {
      Ip4->Poll(Ip4);
      BS->Stall(50);
    }
  }
  return Rtts;
}

// The round trips (ms) of the kernel pinging Target from the namespace, one per reply line.
std::vector<double> KernelPing(host::network::NetNamespace &Ns, const char *Target, int Count) {
  std::string Log = "/tmp/ip4bench-ping.log";
  pid_t Pid = Ns.Start({"ping", "-c", std::to_string(Count), "-i", "0.005", Target}, Log);
  EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
  while (Ns.Wait(Pid, 0) < 0) BS->Stall(1000);
  std::vector<double> Rtts;
  FILE *F = std::fopen(Log.c_str(), "r");
  char Line[256];
  while (F != nullptr && std::fgets(Line, sizeof(Line), F) != nullptr) {
    if (const char *Time = std::strstr(Line, "time=")) Rtts.push_back(std::atof(Time + 5));
  }
  if (F != nullptr) std::fclose(F);
  return Rtts;
}

double Median(std::vector<double> Values) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  size_t Mid = Values.size() / 2;
  return Values.size() % 2 ? Values[Mid] : (Values[Mid - 1] + Values[Mid]) / 2;
}

// Paired, interleaved rounds of echo round trips: the firmware's to the kernel's address and the
// kernel's own to the same address.
void EchoComparison(host::network::NetNamespace &Ns, EFI_HANDLE Nic, int Rounds, int Batch) {
  Instance I = OpenInstance(Nic, 1, 128);
  EFI_IP4_PROTOCOL *Ip4 = I.Ip4;
  UINT16 Sequence = 0;
  FirmwarePing(Ip4, 5, Sequence);  // ARP and first-use costs out of the figures
  // What one empty Poll costs: the floor under every wait of ours.
  auto Before = std::chrono::steady_clock::now();
  for (int K = 0; K < 20000; ++K) Ip4->Poll(Ip4);
  double PollUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - Before).count() / 20000;
  std::printf("  one Poll with nothing to receive: %.2f us\n", PollUs);
  std::vector<double> AllOurs, AllKernel, Ratios;
  EchoParts Parts;
  for (int Round = 0; Round < Rounds; ++Round) {
    std::vector<double> Ours, Kernel;
    if (Round % 2 == 0) {
      Ours = FirmwarePing(Ip4, Batch, Sequence, &Parts);
      Kernel = KernelPing(Ns, "10.9.0.1", Batch);
    } else {
      Kernel = KernelPing(Ns, "10.9.0.1", Batch);
      Ours = FirmwarePing(Ip4, Batch, Sequence, &Parts);
    }
    if (Ours.empty() || Kernel.empty() || Median(Kernel) <= 0) continue;
    Ratios.push_back(Median(Ours) / Median(Kernel));
    AllOurs.insert(AllOurs.end(), Ours.begin(), Ours.end());
    AllKernel.insert(AllKernel.end(), Kernel.begin(), Kernel.end());
  }
  CloseInstance(I);
  std::sort(Ratios.begin(), Ratios.end());
  std::printf("  firmware (as ping does it): %zu replies, median %.3f ms\n", AllOurs.size(), Median(AllOurs));
  std::printf("  kernel from the namespace:  %zu replies, median %.3f ms\n", AllKernel.size(), Median(AllKernel));
  std::printf(
      "  of the firmware's: Transmit returns after %.3f ms (median); %d of %zu replies found by the first Poll\n",
      Median(Parts.TransmitMs), Parts.FirstPoll, Parts.TransmitMs.size());
  if (Ratios.empty()) {
    std::printf("  ratio firmware / kernel: no paired round completed\n");
    return;
  }
  std::printf("  ratio per round (sorted):");
  for (double R : Ratios) std::printf(" %.2f", R);
  std::printf("\n  ratio firmware / kernel (median of %zu paired rounds): %.2f (goal: 1.5 or less)\n", Ratios.size(),
              Median(Ratios));
}

// A veth pair from Ns to a second namespace, 10.8.0.1 on Ns's side and 10.8.0.2 on the other: the peer for
// the kernel pinging another kernel. Null (and a line saying why) when it cannot be made.
std::unique_ptr<host::network::NetNamespace> VethPeer(host::network::NetNamespace &Ns) {
  std::string Error, Output;
  auto Other = host::network::NetNamespace::Create(&Error);
  if (Other == nullptr) {
    std::printf("  no second namespace: %s\n", Error.c_str());
    return nullptr;
  }
  if (Ns.Run("ip link add veth-a type veth peer name veth-b netns " + Other->Name() +
                 " && ip addr add 10.8.0.1/24 dev veth-a && ip link set veth-a up",
             &Output) != 0 ||
      Other->Run("ip addr add 10.8.0.2/24 dev veth-b && ip link set veth-b up", &Output) != 0) {
    std::printf("  no veth pair: %s", Output.c_str());
    return nullptr;
  }
  return Other;
}

// Paired, interleaved rounds of the kernel pinging our stack over the TAP and pinging the kernel of another
// namespace over a veth pair; the firmware runs (its waits woken by the TAP) while the kernel pings it.
void KernelToUsComparison(host::network::NetNamespace &Ns, int Rounds, int Batch) {
  auto Other = VethPeer(Ns);
  if (Other == nullptr) return;
  KernelPing(Ns, "10.8.0.2", 3);  // the neighbour entries out of the figures
  KernelPing(Ns, "10.9.0.2", 3);
  std::vector<double> AllOurs, AllVeth, Ratios;
  for (int Round = 0; Round < Rounds; ++Round) {
    std::vector<double> Ours, Veth;
    if (Round % 2 == 0) {
      Ours = KernelPing(Ns, "10.9.0.2", Batch);
      Veth = KernelPing(Ns, "10.8.0.2", Batch);
    } else {
      Veth = KernelPing(Ns, "10.8.0.2", Batch);
      Ours = KernelPing(Ns, "10.9.0.2", Batch);
    }
    if (Ours.empty() || Veth.empty() || Median(Veth) <= 0) continue;
    Ratios.push_back(Median(Ours) / Median(Veth));
    AllOurs.insert(AllOurs.end(), Ours.begin(), Ours.end());
    AllVeth.insert(AllVeth.end(), Veth.begin(), Veth.end());
  }
  std::sort(Ratios.begin(), Ratios.end());
  std::printf("  kernel -> our stack over the TAP: %zu replies, median %.3f ms\n", AllOurs.size(), Median(AllOurs));
  std::printf("  kernel -> kernel over a veth pair: %zu replies, median %.3f ms\n", AllVeth.size(), Median(AllVeth));
  if (Ratios.empty()) {
    std::printf("  ratio: no paired round completed\n");
    return;
  }
  std::printf("  ratio per round (sorted):");
  for (double R : Ratios) std::printf(" %.2f", R);
  std::printf(
      "\n  ratio kernel -> our stack / kernel -> kernel (median of %zu paired rounds): %.2f (goal: 2 or less)\n",
      Ratios.size(), Median(Ratios));
}

void DatagramRun(host::network::NetNamespace &Ns, EFI_HANDLE Nic, int Count) {
  EFI_BOOT_SERVICES *BS = host::SystemTable()->BootServices;
  int Socket = Ns.Socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in Bound = {};
  Bound.sin_family = AF_INET;
  Bound.sin_port = htons(9999);
  Bound.sin_addr.s_addr = htonl(0x0A090001);
  bind(Socket, reinterpret_cast<sockaddr *>(&Bound), sizeof(Bound));
  int Size = 8 << 20;
  setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &Size, sizeof(Size));
  fcntl(Socket, F_SETFL, O_NONBLOCK);
  Instance I = OpenInstance(Nic, 17, 64);
  Receiver R;
  R.Ip4 = I.Ip4;

  // Ours to the kernel: UDP from port 40000 to 9999, checksum 0.
  Bytes Udp(8 + 512);
  Udp[0] = 0x9C;
  Udp[1] = 0x40;
  Udp[2] = 0x27;
  Udp[3] = 0x0F;
  Udp[4] = (UINT8)(Udp.size() >> 8);
  Udp[5] = (UINT8)Udp.size();
  EFI_IP4_TRANSMIT_DATA Tx = {};
  Tx.DestinationAddress = {{10, 9, 0, 1}};
  Tx.TotalDataLength = (UINT32)Udp.size();
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {(UINT32)Udp.size(), Udp.data()};
  std::vector<UINT8> Got(2048);
  int Received = 0;
  auto Drain = [&] {
    while (recv(Socket, Got.data(), Got.size(), 0) > 0) ++Received;
  };
  auto Start = std::chrono::steady_clock::now();
  for (int K = 0; K < Count; ++K) {
    EFI_IP4_COMPLETION_TOKEN Token = {};
    BS->CreateEvent(0, 0, nullptr, nullptr, &Token.Event);
    Token.Packet.TxData = &Tx;
    R.Ip4->Transmit(R.Ip4, &Token);
    while (Token.Status == EFI_NOT_READY) R.Ip4->Poll(R.Ip4);
    BS->CloseEvent(Token.Event);
    if (K % 64 == 0) Drain();
  }
  for (int Wait = 0; Wait < 200 && Received < Count; ++Wait) {
    Drain();
    usleep(1000);
  }
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  double OursRate = Received / Seconds;
  std::printf("  ours -> kernel:  %d of %d in %.3f s: %.0f datagrams/s\n", Received, Count, Seconds, OursRate);

  // The kernel to ours, counted as the instance delivers them.
  BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDelivered, &R, &R.Token.Event);
  R.Ip4->Receive(R.Ip4, &R.Token);
  sockaddr_in To = {};
  To.sin_family = AF_INET;
  To.sin_port = htons(40000);
  To.sin_addr.s_addr = htonl(0x0A090002);
  std::vector<UINT8> Payload(512, 0x5A);
  Start = std::chrono::steady_clock::now();
  for (int K = 0; K < Count; ++K) {
    while (sendto(Socket, Payload.data(), Payload.size(), 0, reinterpret_cast<sockaddr *>(&To), sizeof(To)) < 0) {
      R.Ip4->Poll(R.Ip4);
    }
    // Let the firmware keep up, as it would with its own poll.
    if (K % 16 == 0) R.Ip4->Poll(R.Ip4);
  }
  for (int Wait = 0; Wait < 2000 && R.Delivered < (UINT64)Count; ++Wait) BS->Stall(100);
  Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  double KernelRate = R.Delivered / Seconds;
  std::printf("  kernel -> ours:  %llu of %d in %.3f s: %.0f datagrams/s\n", (unsigned long long)R.Delivered, Count,
              Seconds, KernelRate);
  if (KernelRate > 0) std::printf("  ratio ours -> kernel / kernel -> ours: %.2f\n", OursRate / KernelRate);
  CloseInstance(I);
  BS->CloseEvent(R.Token.Event);
  close(Socket);
}

void PingRun() {
  std::string Error;
  auto Ns = host::network::NetNamespace::Create(&Error);
  if (Ns == nullptr) {
    std::printf("  no namespace: %s\n", Error.c_str());
    return;
  }
  auto Tap = Ns->CreateTap("10.9.0.1/24", &Error);
  if (Tap == nullptr) {
    std::printf("  no TAP: %s\n", Error.c_str());
    return;
  }
  host::MachineConfig Machine;
  Machine.Clock = host::ClockMode::Real;
  host::network::NicConfig Nic;
  Nic.Link = Tap;
  Nic.PollIntervalNs = 1000000;
  Machine.Nics.push_back(Nic);
  Machine.Drivers.push_back(host::ImagePath("Ipv4Stack"));
  host::BootMachine(Machine);
  EFI_HANDLE Handle = host::network::NicHandle(host::network::Nics()[0]);
  SetManualAddress(Handle, {{10, 9, 0, 2}}, kMask);
  std::string Ours = Rtt(*Ns, "10.9.0.2"), Kernel = Rtt(*Ns, "10.9.0.1");
  std::printf("  kernel -> our stack:   %s", Ours.c_str());
  std::printf("  kernel -> itself:      %s", Kernel.c_str());
  double OursAvg = AverageRtt(Ours), KernelAvg = AverageRtt(Kernel);
  if (OursAvg > 0 && KernelAvg > 0) {
    std::printf("  ratio kernel -> our stack / kernel -> itself (averages): %.2f\n", OursAvg / KernelAvg);
  }
  std::printf("the kernel pinging our stack against another kernel (31 rounds of 40 each way, 5 ms apart):\n");
  KernelToUsComparison(*Ns, 31, 40);
  std::printf("echo round trips to the kernel at 10.9.0.1 (31 rounds of 40 each way, 5 ms apart):\n");
  EchoComparison(*Ns, Handle, 31, 40);
  std::printf("UDP datagrams of 512 bytes over the TAP (20000 each way):\n");
  DatagramRun(*Ns, Handle, 20000);
  host::Shutdown();
}

}  // namespace

int main(int Argc, char **Argv) {
  UINT64 Count = Argc > 1 ? std::strtoull(Argv[1], nullptr, 10) : 100000;
  std::printf("receive and deliver on the in-memory wire:\n");
  ReceiveRun(Count, 512, 2000);
  ReceiveRun(Count, 3000, 1480);
  std::printf("our own road for one echo (Transmit, Poll, the reply delivered), nothing between:\n");
  EchoOnMemoryWire(20000);
  std::printf("ping round trips over the TAP (200 each, 5 ms apart):\n");
  PingRun();
  return 0;
}
