// The platform's DHCPv6 client (RFC 8415): a service binding on a NIC's handle and EFI_DHCP6_PROTOCOL
// children that speak DHCPv6 over UDP on a kernel interface (port 546 to the All_DHCP_Relay_Agents_and_
// Servers group ff02::1:2, port 547), so a driver above (iSCSI) meets a real server (dnsmasq in a test's
// namespace).
//
// - Start (after Configure with an IA_NA descriptor) runs Solicit, Advertise, Request, Reply: the first
//   Advertise that offers an address is taken (the configured callback sees it first and may refuse it
//   with an error); the Reply's address binds the IA (state Dhcp6Bound). With AssignLeasedAddress the
//   address is then put on the interface (as /128, no duplicate detection), as a firmware's IPv6 stack
//   configures what it leased; the routes come from the server's router advertisements.
// - InfoRequest sends Information-request with the caller's option request and options (and the client
//   id when asked) and hands every Reply of that transaction to the callback until one is taken
//   (EFI_SUCCESS from it); EFI_NO_RESPONSE when the retransmissions end first. Both calls are synchronous
//   (the timeout event of InfoRequest and IaInfoEvent are not carried: EFI_UNSUPPORTED). Retransmission
//   follows RFC 8415 section 15 with the caller's IRT, MRC, MRT, MRD (seconds), without random factor;
//   an exchange without MRC and MRD ends after 120 s.
// - EFI_NO_MAPPING while the interface has no usable link-local address (still tentative).
// - RenewRebind, Decline and Release answer EFI_UNSUPPORTED; Stop leaves Dhcp6Bound for Dhcp6Init.
// - The DUID is a DUID-LL of the NIC's MAC; packets and options are as on the wire.
#pragma once
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace host::network {

struct Dhcp6ServiceConfig {
  EFI_HANDLE Controller = nullptr;  // the NIC's handle (required)
  std::string Interface;            // the kernel interface the client speaks on (required)
  UINT8 Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  bool AssignLeasedAddress = true;
  // Lease an address at install (a Start of a child of its own), as a firmware IPv6 stack does when
  // the network asks for stateful configuration. The install fails when no lease is bound.
  bool AutoConfigure = false;
  UINT32 AutoConfigureSeconds = 10;
};

// One message the client sent: its type and the option codes it carried.
struct Dhcp6Sent {
  UINT8 Type;
  std::vector<UINT16> Options;
};

class Dhcp6Service;

// Installs the service binding. The platform owns it; it goes at the next Boot/Shutdown. Null on failure.
Dhcp6Service *InstallDhcp6Service(const Dhcp6ServiceConfig &Config);
UINTN Dhcp6ChildCount(Dhcp6Service *S);
const std::vector<Dhcp6Sent> &Dhcp6Messages(Dhcp6Service *S);
// The address AutoConfigure leased (all zero when none).
EFI_IPv6_ADDRESS Dhcp6LeasedAddress(Dhcp6Service *S);

}  // namespace host::network
