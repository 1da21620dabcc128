// A Linux network namespace made for one test, and a TAP device inside it as a NIC's wire, so that the real
// kernel IP stack is the peer. Nothing leaves the namespace: it holds only its loopback and the TAP.
// Needs root (CAP_NET_ADMIN) and /dev/net/tun; every failure is reported, never hidden.
//
//   std::string Error;
//   auto Ns = host::network::NetNamespace::Create(&Error);        // ASSERT_NE(Ns, nullptr) << Error;
//   auto Tap = Ns->CreateTap("10.9.0.1/24", &Error);               // kernel side address
//   host::network::NicConfig Config;  Config.Link = Tap;  ... InstallNic(Config) ...
//   std::string Out;  Ns->Run("ip neigh", &Out);
//   pid_t Peer = Ns->Start({"python3", "-c", "..."}, "/tmp/peer.log");  ...  Ns->Stop(Peer);
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/network/Network.h"

namespace host::network {

class TapWire : public Wire {
 public:
  ~TapWire() override;
  // The TAP device of that name in the caller's own namespace, as a wire. Attaching to one made
  // beforehand for this user (ip tuntap add dev NAME mode tap user USER) needs no privilege; otherwise
  // the device is made here, which needs CAP_NET_ADMIN, and goes when the wire does. Null, with *Error
  // set, on failure.
  static std::shared_ptr<TapWire> Attach(const std::string &Device, std::string *Error);
  bool Send(const UINT8 *Bytes, size_t Length) override;
  // Frames other than IPv4 and ARP, tagged or not (IPv6 above all), are dropped here and counted in Filtered.
  bool Receive(Frame &Out) override;
  // The interface is administratively up and running (carrier).
  bool LinkUp() override;
  // As LinkUp saw it at most kLinkCheckNs ago.
  bool LinkUpLately() override;
  int ReadableDescriptor() const override { return Fd; }
  static constexpr UINT64 kLinkCheckNs = 10000000;

  const std::string &Name() const { return Device; }
  // The kernel side's MAC address.
  const UINT8 (&KernelMac() const)[6] { return Mac; }
  UINT64 Filtered = 0;
  UINT64 WriteErrors = 0;

 private:
  friend class NetNamespace;
  int Fd = -1;
  int ControlSocket = -1;  // a socket inside the namespace, for the interface flags
  std::string Device;
  UINT8 Mac[6] = {};
  UINT64 LinkCheckedAt = 0;
  bool LinkWasUp = false;
};

class NetNamespace {
 public:
  // A fresh namespace with a unique name (ip netns add) and its loopback up. Null, with *Error set, when
  // it cannot be made.
  static std::unique_ptr<NetNamespace> Create(std::string *Error);
  // Stops every peer still running and deletes the namespace.
  ~NetNamespace();

  const std::string &Name() const { return Namespace; }
  // A TAP device made inside the namespace, brought up with the given kernel-side address ("a.b.c.d/n";
  // empty: none), IPv6 switched off on it. Null, with *Error set, on failure.
  std::shared_ptr<TapWire> CreateTap(const std::string &KernelAddress, std::string *Error,
                                     const std::string &Device = "tap0");
  // Runs a shell command inside the namespace and waits; returns its exit status (-1: could not run).
  // Output (may be null) receives stdout and stderr.
  int Run(const std::string &Command, std::string *Output = nullptr);
  // Starts a program inside the namespace without waiting; its output goes to LogPath (empty: discarded).
  // Returns its pid, or -1.
  pid_t Start(const std::vector<std::string> &Arguments, const std::string &LogPath = "");
  // Ends a program started here: SIGTERM, then SIGKILL after a grace time; returns its exit status
  // (128 + signal when killed), -1 when the pid is not one of ours.
  int Stop(pid_t Pid, int GraceMilliseconds = 2000);
  // Waits for a started program to end by itself (up to TimeoutMilliseconds); -1 on timeout (still running).
  int Wait(pid_t Pid, int TimeoutMilliseconds);
  // Opens a socket of the given kind inside the namespace (the caller closes it); -1 on failure.
  int Socket(int Domain, int Type, int Protocol);
  // Runs a program inside the namespace to its end while the firmware keeps running (its timers fire in
  // the stalls between checks), so that it can answer the program; stopped after Milliseconds. Its exit
  // status; -1 when it had to be stopped or could not start.
  int RunWhileFirmwareRuns(const std::vector<std::string> &Arguments, const std::string &LogPath,
                           int Milliseconds = 20000);

 private:
  NetNamespace() = default;
  bool Enter(int &Saved, std::string *Error);
  void Leave(int Saved);
  std::string Namespace;
  std::vector<pid_t> Peers;
};

// Checks Done every millisecond for up to Milliseconds, stalling in the firmware between checks so that
// its timers and polls run; Done's last answer.
bool WaitWhileFirmwareRuns(const std::function<bool()> &Done, int Milliseconds);

}  // namespace host::network
