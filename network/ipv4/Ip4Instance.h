// Protocol instances: the IPv4 service binding's children and their EFI_IP4_PROTOCOL.
#pragma once
#include "Ip4Driver.h"

EFI_STATUS CreateIp4Child(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS DestroyIp4Child(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);
EFI_STATUS CleanIp4Instance(IP4_CHILD_INSTANCE *Instance);
// Cancels the instance's transmit and receive tokens: Token, or all of them when it is null.
EFI_STATUS CancelInstanceTokens(IP4_CHILD_INSTANCE *Instance, EFI_IP4_COMPLETION_TOKEN *Token);
// Each second: transmit tokens whose life ran out are cancelled.
VOID AgeInstanceTransmits(IP4_CHILD_INSTANCE *Instance);
// Joins or leaves a group (network order; null with a leave: all). See EFI_IP4_PROTOCOL.Groups.
EFI_STATUS ChangeMemberships(IP4_CHILD_INSTANCE *Instance, BOOLEAN Join, EFI_IPv4_ADDRESS *Group);
// Recomputes each interface's PromiscRecv and reconfigures the MNP child when the service-wide need changes.
VOID UpdateMnpPromiscuous(IP4_NIC_SERVICE *Service);
