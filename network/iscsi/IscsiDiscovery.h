// Discovery of an attempt's initiator data and target over DHCPv4, and of a target's address by DNS.
#pragma once
#include "../../uefi/Uefi.h"
#include "IscsiAttempt.h"

// Runs DHCPv4 on Controller for attempt A (agent Image): waits up to 20 s for media (EFI_NO_MEDIA, with
// the console message, without), sets the NIC's IPv4 policy to static, and from the acknowledged lease
// writes A's address, mask, router, DNS servers and DHCP server, and (when A takes its target from DHCP)
// the target of its root path. Nothing of A changes unless the whole lease is usable.
EFI_STATUS DiscoverByDhcp4(EFI_HANDLE Image, EFI_HANDLE Controller, ISCSI_ATTEMPT_RECORD *A);

// Resolves A's TargetUrl over the NIC's DNS4 service binding: with A's own DNS servers when it has any
// (learnt by its DHCP), else those of the NIC's IPv4 configuration. The first address of the answer.
EFI_STATUS ResolveTargetUrl(EFI_HANDLE Image, EFI_HANDLE Controller, ISCSI_ATTEMPT_RECORD *A,
                            EFI_IPv4_ADDRESS *Address);

// Polls (every 0.1 s, up to Timeout in 100-ns units) while the NIC reports its media as not ready; the
// state in *Media (EFI_TIMEOUT when still not ready at the end).
EFI_STATUS WaitForLinkMedia(EFI_HANDLE Controller, UINT64 Timeout, EFI_STATUS *Media);
// Waits up to 20 s for media; without, prints the console's error line and returns EFI_NO_MEDIA.
EFI_STATUS RequireLinkMedia(EFI_HANDLE Controller);

// DHCPv6 for attempt A on Controller (agent Image): without media EFI_NO_MEDIA; an attempt that does not
// take its target from DHCP needs nothing more (the IPv6 stack assigns the address). Otherwise an
// Information-request asks for DNS servers and the boot-file URL (and its parameters); the Reply that
// names a usable "iscsi:" URL gives A its target and DNS servers, nothing of A changes otherwise.
EFI_STATUS DiscoverByDhcp6(EFI_HANDLE Image, EFI_HANDLE Controller, ISCSI_ATTEMPT_RECORD *A);
// What ReadDhcp6BootInfo takes from a DHCPv6 Reply's options (Options: the option area, Length bytes):
// EFI_SUCCESS and A written, or the refusal's status with A untouched.
EFI_STATUS ReadDhcp6BootOptions(const UINT8 *Options, UINTN Length, ISCSI_ATTEMPT_RECORD *A);
// Resolves A's TargetUrl over the NIC's DNS6 service binding (AAAA): with A's own DNS servers when it has
// any (learnt by DHCPv6), else those of the NIC's IPv6 configuration.
EFI_STATUS ResolveTargetUrl6(EFI_HANDLE Image, EFI_HANDLE Controller, ISCSI_ATTEMPT_RECORD *A,
                             EFI_IPv6_ADDRESS *Address);
