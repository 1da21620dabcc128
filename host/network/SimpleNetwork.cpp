#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/Firmware.h"
#include "host/network/Network.h"

namespace host::network {
namespace {

std::vector<std::unique_ptr<SimpleNetworkNic>> gNics;
std::vector<std::unique_ptr<AdapterInfo>> gAdapters;

void ForgetAll() {
  gNics.clear();
  gAdapters.clear();
}

void EnsureShutdownHook() {
  static bool Registered = false;
  if (!Registered) {
    AddShutdownHook(ForgetAll);
    Registered = true;
  }
}

// The records are not standard-layout (they hold vectors), so they are found by their interface.
SimpleNetworkNic *Nic(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  for (auto &N : gNics) {
    if (&N->Protocol == This) return N.get();
  }
  std::abort();  // an interface this stand-in never handed out
}

AdapterInfo *Adapter(EFI_ADAPTER_INFORMATION_PROTOCOL *This) {
  for (auto &A : gAdapters) {
    if (&A->Protocol == This) return A.get();
  }
  std::abort();
}

EFI_STATUS Start(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  SimpleNetworkNic *N = Nic(This);
  N->Calls.push_back("Start");
  if (N->Mode.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
  N->Mode.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

EFI_STATUS Stop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  SimpleNetworkNic *N = Nic(This);
  N->Calls.push_back("Stop");
  if (N->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (N->Mode.State == EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  N->Mode.State = EfiSimpleNetworkStopped;
  return EFI_SUCCESS;
}

EFI_STATUS Initialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) {
  SimpleNetworkNic *N = Nic(This);
  N->Calls.push_back("Initialize");
  if (N->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (N->Mode.State == EfiSimpleNetworkInitialized) return EFI_SUCCESS;
  if (N->Config.InitializeStatus != EFI_SUCCESS) return N->Config.InitializeStatus;
  N->Mode.State = EfiSimpleNetworkInitialized;
  N->Mode.MediaPresent = N->Config.LinkUp;
  return EFI_SUCCESS;
}

EFI_STATUS Reset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN) {
  Nic(This)->Calls.push_back("Reset");
  return Nic(This)->Mode.State == EfiSimpleNetworkInitialized ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS Shutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  SimpleNetworkNic *N = Nic(This);
  N->Calls.push_back("Shutdown");
  if (N->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
  // A real adapter forgets its filters when it shuts down.
  N->Mode.State = EfiSimpleNetworkStarted;
  N->Mode.ReceiveFilterSetting = 0;
  N->Mode.MCastFilterCount = 0;
  std::memset(N->Mode.MCastFilter, 0, sizeof N->Mode.MCastFilter);
  return EFI_SUCCESS;
}

EFI_STATUS ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable, BOOLEAN ResetMCastFilter,
                          UINTN MCastFilterCnt, EFI_MAC_ADDRESS *MCastFilter) {
  SimpleNetworkNic *N = Nic(This);
  N->Calls.push_back("ReceiveFilters");
  if (N->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
  if (((Enable | Disable) & ~N->Mode.ReceiveFilterMask) != 0) return EFI_INVALID_PARAMETER;
  N->Mode.ReceiveFilterSetting = (N->Mode.ReceiveFilterSetting | Enable) & ~Disable;
  if (ResetMCastFilter) {
    N->Mode.MCastFilterCount = 0;
  } else if (MCastFilterCnt != 0) {
    if (MCastFilterCnt > N->Mode.MaxMCastFilterCount || MCastFilter == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(N->Mode.MCastFilter, MCastFilter, MCastFilterCnt * sizeof(EFI_MAC_ADDRESS));
    N->Mode.MCastFilterCount = static_cast<UINT32>(MCastFilterCnt);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Unsupported3(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, EFI_MAC_ADDRESS *) { return EFI_UNSUPPORTED; }
EFI_STATUS Statistics(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, UINTN *, EFI_NETWORK_STATISTICS *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS MCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, EFI_IP_ADDRESS *, EFI_MAC_ADDRESS *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS NvData(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, UINTN, UINTN, VOID *) { return EFI_UNSUPPORTED; }

EFI_STATUS GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf) {
  SimpleNetworkNic *N = Nic(This);
  N->Calls.push_back("GetStatus");
  if (N->Config.GetStatusStatus != EFI_SUCCESS) return N->Config.GetStatusStatus;
  if (N->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
  if (InterruptStatus != nullptr) *InterruptStatus = 0;
  if (TxBuf != nullptr) *TxBuf = nullptr;
  if (N->Config.GetStatusSamplesMedia) N->Mode.MediaPresent = N->Config.LinkUp;
  return EFI_SUCCESS;
}

EFI_STATUS Transmit(EFI_SIMPLE_NETWORK_PROTOCOL *, UINTN, UINTN, VOID *, EFI_MAC_ADDRESS *, EFI_MAC_ADDRESS *,
                    UINT16 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS Receive(EFI_SIMPLE_NETWORK_PROTOCOL *, UINTN *, UINTN *, VOID *, EFI_MAC_ADDRESS *, EFI_MAC_ADDRESS *,
                   UINT16 *) {
  return EFI_NOT_READY;
}

EFI_STATUS GetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *This, const EFI_GUID *InformationType,
                          VOID **InformationBlock, UINTN *InformationBlockSize) {
  AdapterInfo *Info = Adapter(This);
  ++Info->GetInformationCalls;
  if (InformationType == nullptr || InformationBlock == nullptr || InformationBlockSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (std::memcmp(InformationType, &gEfiAdapterInfoMediaStateGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  if (Info->Config.GetInformationStatus != EFI_SUCCESS) return Info->Config.GetInformationStatus;
  VOID *Block = nullptr;
  EFI_STATUS Status = SystemTable()->BootServices->AllocatePool(EfiBootServicesData, sizeof(EFI_ADAPTER_INFO_MEDIA_STATE),
                                                                &Block);
  if (Status != EFI_SUCCESS) return Status;
  static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(Block)->MediaState = Info->Config.MediaState;
  *InformationBlock = Block;
  *InformationBlockSize = sizeof(EFI_ADAPTER_INFO_MEDIA_STATE);
  return EFI_SUCCESS;
}

EFI_STATUS SetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *, const EFI_GUID *, VOID *, UINTN) {
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS GetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL *, EFI_GUID **InfoTypesBuffer,
                             UINTN *InfoTypesBufferCount) {
  if (InfoTypesBuffer == nullptr || InfoTypesBufferCount == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Buffer = nullptr;
  EFI_STATUS Status = SystemTable()->BootServices->AllocatePool(EfiBootServicesData, sizeof(EFI_GUID), &Buffer);
  if (Status != EFI_SUCCESS) return Status;
  std::memcpy(Buffer, &gEfiAdapterInfoMediaStateGuid, sizeof(EFI_GUID));
  *InfoTypesBuffer = static_cast<EFI_GUID *>(Buffer);
  *InfoTypesBufferCount = 1;
  return EFI_SUCCESS;
}

// MAC node (IfType 1, Ethernet) and the end node.
std::vector<UINT8> MacDevicePath(const UINT8 (&Mac)[6]) {
  std::vector<UINT8> Path(sizeof(MAC_ADDR_DEVICE_PATH) + 4, 0);
  auto *Node = reinterpret_cast<MAC_ADDR_DEVICE_PATH *>(Path.data());
  Node->Header.Type = MESSAGING_DEVICE_PATH;
  Node->Header.SubType = MSG_MAC_ADDR_DP;
  Node->Header.Length[0] = sizeof(MAC_ADDR_DEVICE_PATH);
  std::memcpy(Node->MacAddress.Addr, Mac, 6);
  Node->IfType = 1;
  UINT8 *End = Path.data() + sizeof(MAC_ADDR_DEVICE_PATH);
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
  return Path;
}

}  // namespace

SimpleNetworkNic *InstallSimpleNetwork(const SimpleNetworkConfig &Config) {
  EnsureShutdownHook();
  auto Owned = std::make_unique<SimpleNetworkNic>();
  SimpleNetworkNic *N = Owned.get();
  N->Config = Config;
  N->Protocol = {EFI_SIMPLE_NETWORK_PROTOCOL_REVISION,
                 Start,
                 Stop,
                 Initialize,
                 Reset,
                 Shutdown,
                 ReceiveFilters,
                 Unsupported3,
                 Statistics,
                 MCastIpToMac,
                 NvData,
                 GetStatus,
                 Transmit,
                 Receive,
                 nullptr,
                 &N->Mode};
  EFI_SIMPLE_NETWORK_MODE &Mode = N->Mode;
  std::memset(&Mode, 0, sizeof Mode);
  Mode.State = Config.State;
  Mode.HwAddressSize = 6;
  Mode.MediaHeaderSize = 14;
  Mode.MaxPacketSize = 1500;
  Mode.ReceiveFilterMask = Config.ReceiveFilterMask;
  Mode.ReceiveFilterSetting = Config.ReceiveFilterSetting;
  Mode.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  Mode.MCastFilterCount = static_cast<UINT32>(std::min<size_t>(Config.MCastFilter.size(), MAX_MCAST_FILTER_CNT));
  for (UINT32 Index = 0; Index < Mode.MCastFilterCount; ++Index) Mode.MCastFilter[Index] = Config.MCastFilter[Index];
  std::memcpy(Mode.CurrentAddress.Addr, Config.Mac, 6);
  std::memcpy(Mode.PermanentAddress.Addr, Config.Mac, 6);
  std::memset(Mode.BroadcastAddress.Addr, 0xFF, 6);
  Mode.IfType = 1;
  Mode.MediaPresentSupported = Config.MediaPresentSupported;
  Mode.MediaPresent = Config.MediaPresent;

  // Registered before it is installed: a protocol notification may call it at once.
  gNics.push_back(std::move(Owned));
  EFI_BOOT_SERVICES *BS = SystemTable()->BootServices;
  if (Config.WithDevicePath) {
    N->DevicePath = MacDevicePath(Config.Mac);
    if (BS->InstallProtocolInterface(&N->Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                     N->DevicePath.data()) != EFI_SUCCESS) {
      gNics.pop_back();
      return nullptr;
    }
  }
  if (BS->InstallProtocolInterface(&N->Handle, &gEfiSimpleNetworkProtocolGuid, EFI_NATIVE_INTERFACE, &N->Protocol) !=
      EFI_SUCCESS) {
    gNics.pop_back();
    return nullptr;
  }
  return N;
}

AdapterInfo *InstallAdapterInformation(EFI_HANDLE Handle, const AdapterInfoConfig &Config) {
  EnsureShutdownHook();
  auto Owned = std::make_unique<AdapterInfo>();
  AdapterInfo *Info = Owned.get();
  Info->Config = Config;
  Info->Protocol = {GetInformation, SetInformation, GetSupportedTypes};
  gAdapters.push_back(std::move(Owned));
  if (SystemTable()->BootServices->InstallProtocolInterface(&Handle, &gEfiAdapterInformationProtocolGuid,
                                                            EFI_NATIVE_INTERFACE, &Info->Protocol) != EFI_SUCCESS) {
    gAdapters.pop_back();
    return nullptr;
  }
  return Info;
}

}  // namespace host::network
