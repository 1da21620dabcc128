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
