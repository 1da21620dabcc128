/*
 * Exchanges raw Ethernet frames with the Linux kernel through TAP devices, and runs network
 * namespaces together with the programs started in them. Attach opens a TAP in the caller's
 * namespace and CreateTap in a NetNamespace; both yield a TapWire with a non-blocking descriptor
 * for frames and a socket for interface flags. A NetNamespace is administered through the ip tool,
 * and Peers lists its background children so that Wait and Stop touch no other process. Its
 * destructor stops those children before deleting the namespace.
 */
#include "host/network/Tap.h"

#include "host/Firmware.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace host::network {
namespace {

void SleepMs(int Ms) {
  // Splits the time because tv_nsec must stay below one second: 1500 ms is 1 s and 500000000 ns.
  timespec Ts{Ms / 1000, static_cast<long>(Ms % 1000) * 1000000L};
  nanosleep(&Ts, nullptr);
}

// Runs a program (no shell) and waits; Output receives stdout and stderr. The exit status, or -1.
int RunProgram(const std::vector<std::string> &Arguments, std::string *Output) {
  int Pipe[2];
  // Close-on-exec drops the child's original pipe ends at execvp; the copies made by dup2 on 1 and
  // 2 stay open.
  if (pipe2(Pipe, O_CLOEXEC) != 0) return -1;
  pid_t Pid = fork();
  if (Pid < 0) {
    close(Pipe[0]);
    close(Pipe[1]);
    return -1;
  }
  if (Pid == 0) {
    dup2(Pipe[1], 1);
    dup2(Pipe[1], 2);
    std::vector<char *> Argv;
    for (const std::string &A : Arguments) Argv.push_back(const_cast<char *>(A.c_str()));
    Argv.push_back(nullptr);
    execvp(Argv[0], Argv.data());
    // Leaves without running the parent's exit handlers or flushing its copied stdio buffers. 127
    // is the shell's code for a command that could not be run.
    _exit(127);
  }
  // The parent's write end must go, or the read loop would never see end of file.
  close(Pipe[1]);
  std::string Text;
  char Buffer[4096];
  for (;;) {
    // The output is drained before waitpid: a child that filled the pipe would block and never
    // exit.
    ssize_t Got = read(Pipe[0], Buffer, sizeof Buffer);
    if (Got > 0) {
      Text.append(Buffer, static_cast<size_t>(Got));
    } else if (Got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(Pipe[0]);
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  if (Output != nullptr) *Output = Text;
  if (WIFEXITED(Status)) return WEXITSTATUS(Status);
  // Death by a signal is mapped as shells do: SIGKILL, 9, gives 137.
  return WIFSIGNALED(Status) ? 128 + WTERMSIG(Status) : -1;
}

int ExitCode(int Status) {
  if (WIFEXITED(Status)) return WEXITSTATUS(Status);
  return WIFSIGNALED(Status) ? 128 + WTERMSIG(Status) : -1;
}

}  // namespace

TapWire::~TapWire() {
  // Closing the descriptor also makes a non-persistent TAP device disappear.
  if (Fd >= 0) close(Fd);
  if (ControlSocket >= 0) close(ControlSocket);
}

bool TapWire::Send(const UINT8 *Bytes, size_t Length) {
  if (Fd < 0) return false;
  ssize_t Written = write(Fd, Bytes, Length);
  // A TAP takes one whole frame per write, so a short count is a failure and there is no remainder
  // to send.
  if (Written != static_cast<ssize_t>(Length)) {
    ++WriteErrors;
    return false;
  }
  return true;
}

bool TapWire::Receive(Frame &Out) {
  if (Fd < 0) return false;
  // Each read yields one frame and cuts off what does not fit, so the buffer is far larger than a
  // usual frame.
  UINT8 Buffer[65536];
  for (;;) {
    ssize_t Got = read(Fd, Buffer, sizeof Buffer);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) return false;  // EAGAIN: nothing waiting
    if (Got < 14) {
      // Unwanted frames are skipped within the call, so false means that nothing is waiting or the
      // read failed, not that a frame was dropped.
      ++Filtered;
      continue;
    }
    UINT16 Type = static_cast<UINT16>(Buffer[12] << 8 | Buffer[13]);
    // A VLAN's frames are judged by what the tag carries.
    if (Type == kEtherTypeVlan && Got >= 18) Type = static_cast<UINT16>(Buffer[16] << 8 | Buffer[17]);
    if (Type != kEtherTypeIpv4 && Type != kEtherTypeArp) {
      ++Filtered;
      continue;
    }
    // The frame is passed on unchanged, VLAN tag included; only the local Type looked behind the
    // tag.
    Out.assign(Buffer, Buffer + Got);
    return true;
  }
}

std::shared_ptr<TapWire> TapWire::Attach(const std::string &Device, std::string *Error) {
  auto Tap = std::make_shared<TapWire>();
  Tap->Device = Device;
  std::string Failure;
  // O_NONBLOCK lets Receive return at once when no frame is waiting.
  Tap->Fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (Tap->Fd < 0) {
    Failure = std::string("/dev/net/tun: ") + std::strerror(errno);
  } else {
    ifreq Request{};
    // Without IFF_NO_PI the kernel would put four bytes before each frame and shift every header
    // offset.
    Request.ifr_flags = IFF_TAP | IFF_NO_PI;
    // The zeroed structure and the limit of IFNAMSIZ - 1 keep the name terminated; a longer name
    // is cut.
    std::strncpy(Request.ifr_name, Device.c_str(), IFNAMSIZ - 1);
    if (ioctl(Tap->Fd, TUNSETIFF, &Request) != 0) {
      Failure = std::string("TUNSETIFF ") + Device + ": " + std::strerror(errno) +
                " (make it first: ip tuntap add dev " + Device + " mode tap user $USER)";
    } else {
      // Carries no traffic: interface ioctls need some socket, and it stays tied to the namespace
      // it was created in.
      Tap->ControlSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq Hw{};
      std::strncpy(Hw.ifr_name, Device.c_str(), IFNAMSIZ - 1);
      if (Tap->ControlSocket < 0 || ioctl(Tap->ControlSocket, SIOCGIFHWADDR, &Hw) != 0) {
        Failure = std::string("cannot read the MAC of ") + Device + ": " + std::strerror(errno);
      } else {
        std::memcpy(Tap->Mac, Hw.ifr_hwaddr.sa_data, 6);
      }
    }
  }
  // Returning null drops the only reference, and the destructor closes whichever descriptors were
  // opened.
  if (!Failure.empty()) {
    if (Error != nullptr) *Error = Failure;
    return nullptr;
  }
  return Tap;
}

bool TapWire::LinkUp() {
  if (ControlSocket < 0) return false;
  ifreq Request{};
  std::strncpy(Request.ifr_name, Device.c_str(), IFNAMSIZ - 1);
  // A failed ioctl, as when the device is gone, counts as link down.
  LinkWasUp = ioctl(ControlSocket, SIOCGIFFLAGS, &Request) == 0 && (Request.ifr_flags & IFF_UP) &&
              (Request.ifr_flags & IFF_RUNNING);
  // Stamped after a failure too, so LinkUpLately reuses a down answer just like an up one.
  LinkCheckedAt = static_cast<UINT64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  return LinkWasUp;
}

// The flags are read again only when the last answer is older than kLinkCheckNs: the ioctl costs about
// as much as a frame's own write.
bool TapWire::LinkUpLately() {
  UINT64 Now = static_cast<UINT64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // Zero means never checked. With the limit of 10 ms, an answer 4 ms old is reused and one 10 ms
  // old is fetched again.
  if (LinkCheckedAt != 0 && Now - LinkCheckedAt < kLinkCheckNs) return LinkWasUp;
  return LinkUp();
}

std::unique_ptr<NetNamespace> NetNamespace::Create(std::string *Error) {
  static int Counter = 0;
  // The constructor is private, which make_unique could not reach.
  std::unique_ptr<NetNamespace> Ns(new NetNamespace);
  Ns->Namespace = "efinet-" + std::to_string(getpid()) + "-" + std::to_string(++Counter);
  std::string Output;
  if (RunProgram({"ip", "netns", "add", Ns->Namespace}, &Output) != 0) {
    if (Error != nullptr) *Error = "ip netns add " + Ns->Namespace + " failed: " + Output;
    Ns->Namespace.clear();  // nothing to delete
    return nullptr;
  }
  if (RunProgram({"ip", "-n", Ns->Namespace, "link", "set", "lo", "up"}, &Output) != 0) {
    if (Error != nullptr) *Error = "loopback of " + Ns->Namespace + " cannot be brought up: " + Output;
    // The name is still set here, so destroying Ns deletes the namespace that was just added.
    return nullptr;
  }
  return Ns;
}

NetNamespace::~NetNamespace() {
  // Works on a copy because Stop erases pids from Peers during the loop.
  std::vector<pid_t> Running = Peers;
  for (pid_t Pid : Running) Stop(Pid, 500);
  if (!Namespace.empty()) RunProgram({"ip", "netns", "del", Namespace}, nullptr);
}

// Moves only the calling thread. After success the caller must pass Saved to Leave on every path,
// or the thread stays in the namespace.
bool NetNamespace::Enter(int &Saved, std::string *Error) {
  Saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int Target = open(("/var/run/netns/" + Namespace).c_str(), O_RDONLY | O_CLOEXEC);
  if (Saved < 0 || Target < 0 || setns(Target, CLONE_NEWNET) != 0) {
    if (Error != nullptr) *Error = "cannot enter namespace " + Namespace + ": " + std::strerror(errno);
    if (Target >= 0) close(Target);
    if (Saved >= 0) close(Saved);
    // Leave ignores -1, so a failed Enter needs no undoing.
    Saved = -1;
    return false;
  }
  close(Target);
  return true;
}

void NetNamespace::Leave(int Saved) {
  if (Saved < 0) return;
  setns(Saved, CLONE_NEWNET);
  close(Saved);
}

std::shared_ptr<TapWire> NetNamespace::CreateTap(const std::string &KernelAddress, std::string *Error,
                                                 const std::string &Device) {
  auto Tap = std::make_shared<TapWire>();
  Tap->Device = Device;
  int Saved = -1;
  if (!Enter(Saved, Error)) return nullptr;
  std::string Failure;
  // Opened while inside, so the device belongs to this namespace; the descriptor keeps working
  // after Leave.
  Tap->Fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (Tap->Fd < 0) {
    Failure = std::string("/dev/net/tun: ") + std::strerror(errno);
  } else {
    ifreq Request{};
    Request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(Request.ifr_name, Device.c_str(), IFNAMSIZ - 1);
    if (ioctl(Tap->Fd, TUNSETIFF, &Request) != 0) {
      Failure = std::string("TUNSETIFF ") + Device + ": " + std::strerror(errno);
    } else {
      Tap->ControlSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq Hw{};
      std::strncpy(Hw.ifr_name, Device.c_str(), IFNAMSIZ - 1);
      if (Tap->ControlSocket < 0 || ioctl(Tap->ControlSocket, SIOCGIFHWADDR, &Hw) != 0) {
        Failure = std::string("cannot read the MAC of ") + Device + ": " + std::strerror(errno);
      } else {
        std::memcpy(Tap->Mac, Hw.ifr_hwaddr.sa_data, 6);
      }
    }
  }
  // Comes before the failure check, so both outcomes return the thread to its own namespace.
  Leave(Saved);
  if (!Failure.empty()) {
    if (Error != nullptr) *Error = Failure;
    return nullptr;
  }
  std::string Output;
  // IPv6 off before the link comes up, so the kernel never starts its neighbour discovery on it.
  if (Run("echo 1 > /proc/sys/net/ipv6/conf/" + Device + "/disable_ipv6", &Output) != 0) {
    // A kernel without IPv6 has nothing to switch off; the wire filters IPv6 frames anyway.
  }
  // The thread is outside again, so the ip tool is told the namespace with -n.
  if (RunProgram({"ip", "-n", Namespace, "link", "set", Device, "up"}, &Output) != 0) {
    if (Error != nullptr) *Error = "cannot bring " + Device + " up: " + Output;
    return nullptr;
  }
  if (!KernelAddress.empty() &&
      RunProgram({"ip", "-n", Namespace, "addr", "add", KernelAddress, "dev", Device}, &Output) != 0) {
    if (Error != nullptr) *Error = "cannot give " + Device + " the address " + KernelAddress + ": " + Output;
    return nullptr;
  }
  return Tap;
}

int NetNamespace::Run(const std::string &Command, std::string *Output) {
  // Goes through sh, so redirections and pipes work in Command, and its special characters need
  // quoting.
  return RunProgram({"ip", "netns", "exec", Namespace, "sh", "-c", Command}, Output);
}

pid_t NetNamespace::Start(const std::vector<std::string> &Arguments, const std::string &LogPath) {
  if (Arguments.empty()) return -1;
  pid_t Pid = fork();
  if (Pid < 0) return -1;
  if (Pid == 0) {
    int Log = open(LogPath.empty() ? "/dev/null" : LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (Log >= 0) {
      dup2(Log, 1);
      dup2(Log, 2);
    }
    int Null = open("/dev/null", O_RDONLY);
    if (Null >= 0) dup2(Null, 0);
    // "ip netns exec" replaces itself with the program, so the pid is the program's.
    std::vector<std::string> Full = {"ip", "netns", "exec", Namespace};
    Full.insert(Full.end(), Arguments.begin(), Arguments.end());
    std::vector<char *> Argv;
    for (const std::string &A : Full) Argv.push_back(const_cast<char *>(A.c_str()));
    Argv.push_back(nullptr);
    execvp(Argv[0], Argv.data());
    _exit(127);
  }
  // Reached once the fork succeeded: a program that cannot be executed still gets a pid here and
  // shows up as exit status 127 in Wait.
  Peers.push_back(Pid);
  return Pid;
}

int NetNamespace::Wait(pid_t Pid, int TimeoutMilliseconds) {
  if (std::find(Peers.begin(), Peers.end(), Pid) == Peers.end()) return -1;
  // Polls every 10 ms and checks at least once. A timeout of 0 is a single look; 25 checks at
  // about 0, 10, 20 and 30 ms.
  for (int Waited = 0;; Waited += 10) {
    int Status = 0;
    pid_t Done = waitpid(Pid, &Status, WNOHANG);
    if (Done == Pid) {
      // Once reaped, the pid may be reused by the system, so it must leave Peers before anyone can
      // signal it.
      Peers.erase(std::remove(Peers.begin(), Peers.end(), Pid), Peers.end());
      return ExitCode(Status);
    }
    if (Done < 0 && errno != EINTR) {
      Peers.erase(std::remove(Peers.begin(), Peers.end(), Pid), Peers.end());
      return -1;
    }
    // The pid stays in Peers on a timeout, which is how Stop tells this -1 from the one for a lost
    // child.
    if (Waited >= TimeoutMilliseconds) return -1;
    SleepMs(10);
  }
}

int NetNamespace::Stop(pid_t Pid, int GraceMilliseconds) {
  if (std::find(Peers.begin(), Peers.end(), Pid) == Peers.end()) return -1;
  kill(Pid, SIGTERM);
  int Result = Wait(Pid, GraceMilliseconds);
  if (Result >= 0) return Result;
  // No longer listed means Wait found no such child, so the pid must not be killed.
  if (std::find(Peers.begin(), Peers.end(), Pid) == Peers.end()) return -1;
  kill(Pid, SIGKILL);
  int Status = 0;
  // SIGKILL cannot be caught or ignored, so this wait has no time limit.
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  Peers.erase(std::remove(Peers.begin(), Peers.end(), Pid), Peers.end());
  return ExitCode(Status);
}

int NetNamespace::Socket(int Domain, int Type, int Protocol) {
  int Saved = -1;
  if (!Enter(Saved, nullptr)) return -1;
  // A socket belongs to the namespace it was created in, so it stays usable there after Leave.
  int Fd = socket(Domain, Type | SOCK_CLOEXEC, Protocol);
  Leave(Saved);
  return Fd;
}

int NetNamespace::RunWhileFirmwareRuns(const std::vector<std::string> &Arguments, const std::string &LogPath,
                                       int Milliseconds) {
  pid_t Pid = Start(Arguments, LogPath);
  if (Pid <= 0) return -1;
  int Status = -1;
  // Each check is one non-blocking Wait, and Status turns non-negative when the program has ended.
  // On a timeout the result of Stop is discarded and -1 is returned.
  if (!WaitWhileFirmwareRuns([&] { return (Status = Wait(Pid, 0)) >= 0; }, Milliseconds)) Stop(Pid);
  return Status;
}

bool WaitWhileFirmwareRuns(const std::function<bool()> &Done, int Milliseconds) {
  EFI_BOOT_SERVICES *BS = SystemTable()->BootServices;
  for (int Waited = 0; Waited < Milliseconds; ++Waited) {
    if (Done()) return true;
    // Stall counts microseconds, so this is one millisecond. The time that Done takes is not
    // counted against the limit.
    BS->Stall(1000);
  }
  // One more look after the last stall; it also means Done is asked once when Milliseconds is zero
  // or negative.
  return Done();
}

}  // namespace host::network
