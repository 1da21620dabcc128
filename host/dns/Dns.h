// The host firmware's DNSv4 and DNSv6: service bindings on a NIC's handle and EFI_DNS4_PROTOCOL /
// EFI_DNS6_PROTOCOL children that ask real servers for A (DNSv4) or AAAA (DNSv6, RFC 3596) records over
// UDP (RFC 1035), to servers of their own version, so a driver above (iSCSI) resolves host names against
// a real peer (dnsmasq in a test's namespace). Both versions behave alike in what follows.
//
// Timing: HostNameToIp only sends; the token completes in the child's Poll (a consumer polls until its
// event fires). Each configured server is asked in turn, 2 s each (RetryInterval when set), RetryCount
// rounds (1 when 0); then the token completes with EFI_TIMEOUT. A name the server does not know completes
// with EFI_NOT_FOUND, an answer without A records with EFI_DEVICE_ERROR. The answer (H2AData and its
// IpList) is pool memory the caller frees. The cache switch is accepted and ignored.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace host::dns {

struct Dns4ServiceConfig {
  // The handle to install the service binding on (a NIC's handle); null: a handle of its own.
  EFI_HANDLE Controller = nullptr;
  // Makes the UDP socket of one lookup; default socket(AF_INET or AF_INET6, SOCK_DGRAM). A test points
  // it into the network namespace where its server runs.
  std::function<int()> OpenSocket;
  UINT16 ServerPort = 53;
};

// One question sent: the name and the server it went to ("a.b.c.d", or the IPv6 text form).
struct Dns4Question {
  std::string Name;
  std::string Server;
};

class Dns4Service;

// Installs the service binding. The platform owns it; it goes at the next Boot/Shutdown. Null on failure.
Dns4Service *InstallDns4Service(const Dns4ServiceConfig &Config = {});
EFI_HANDLE Dns4ServiceHandle(Dns4Service *S);
UINTN Dns4ChildCount(Dns4Service *S);
const std::vector<Dns4Question> &Dns4Questions(Dns4Service *S);

class Dns6Service;  // a Dns4Service whose children ask for AAAA records

Dns6Service *InstallDns6Service(const Dns4ServiceConfig &Config = {});
const std::vector<Dns4Question> &Dns6Questions(Dns6Service *S);

}  // namespace host::dns
