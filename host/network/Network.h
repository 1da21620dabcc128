// The host firmware's network stand-ins: a simple network interface whose link state and mode the test
// sets, and an adapter-information instance that reports a configurable media state. Small on purpose:
// enough for media detection; frames are not moved yet.
#pragma once
#include <string>
#include <vector>

#include "uefi/Uefi.h"
#include "uefi/Protocol/AdapterInformation.h"
#include "uefi/Protocol/SimpleNetwork.h"

namespace host::network {

struct SimpleNetworkConfig {
  EFI_SIMPLE_NETWORK_STATE State = EfiSimpleNetworkStopped;
  bool MediaPresentSupported = true;
  // The cable as it really is. The mode's MediaPresent follows it when the interface samples the link:
  // at Initialize, and at GetStatus when GetStatusSamplesMedia is set.
  bool LinkUp = true;
  bool GetStatusSamplesMedia = false;
  // What the mode says before anything sampled the link.
  bool MediaPresent = false;
  UINT8 Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  UINT32 ReceiveFilterMask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                             EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
  UINT32 ReceiveFilterSetting = 0;
  std::vector<EFI_MAC_ADDRESS> MCastFilter;
  // Failures to inject (EFI_SUCCESS: none).
  EFI_STATUS InitializeStatus = EFI_SUCCESS;
  EFI_STATUS GetStatusStatus = EFI_SUCCESS;
  // Install a device path (a MAC node) on the handle as well.
  bool WithDevicePath = true;
};

// One simple network interface on its own handle. Owned by the platform: gone at the next Boot/Shutdown.
struct SimpleNetworkNic {
  EFI_SIMPLE_NETWORK_PROTOCOL Protocol;
  EFI_SIMPLE_NETWORK_MODE Mode;
  SimpleNetworkConfig Config;
  EFI_HANDLE Handle = nullptr;
  std::vector<UINT8> DevicePath;
  // Every member called, by name ("Start", "Initialize", ...), in order.
  std::vector<std::string> Calls;
};

// Installs a simple network protocol (and a device path, unless turned off) on a new handle.
SimpleNetworkNic *InstallSimpleNetwork(const SimpleNetworkConfig &Config = {});

struct AdapterInfoConfig {
  // The MediaState the block reports, and the status GetInformation itself returns for it.
  EFI_STATUS MediaState = EFI_SUCCESS;
  EFI_STATUS GetInformationStatus = EFI_SUCCESS;
};

struct AdapterInfo {
  EFI_ADAPTER_INFORMATION_PROTOCOL Protocol;
  AdapterInfoConfig Config;
  UINTN GetInformationCalls = 0;
};

// Installs an adapter-information protocol with the media-state block on Handle.
AdapterInfo *InstallAdapterInformation(EFI_HANDLE Handle, const AdapterInfoConfig &Config = {});

}  // namespace host::network
