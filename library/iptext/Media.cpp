// Is a cable connected? The adapter-information media state answers directly where the adapter offers
// it; otherwise the simple network interface is asked, and cycled so that it samples the link again.
#include "IpText.h"

#include "../memory/Memory.h"
#include "../runtime/ImageGlobals.h"
#include "../../uefi/Protocol/AdapterInformation.h"

// Handle itself is asked first; its device path is searched only when it lacks the protocol. *Snp
// is written on success alone, so a caller must test the returned handle before using the
// interface.
EFI_HANDLE FindSimpleNetworkOfHandle(EFI_HANDLE Handle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp) {
  VOID *Interface = nullptr;
  EFI_HANDLE Found = Handle;
  if (Handle == nullptr) return nullptr;
  if (gBS->HandleProtocol(Handle, &gEfiSimpleNetworkProtocolGuid, &Interface) != EFI_SUCCESS) {
    VOID *PathInterface = nullptr;
    if (gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &PathInterface) != EFI_SUCCESS) return nullptr;
    auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathInterface);
    Found = nullptr;
    // LocateDevicePath picks the handle whose own path is the longest leading part of this one, so
    // a child of an adapter resolves to the adapter.
    if (gBS->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &Path, &Found) != EFI_SUCCESS) return nullptr;
    if (gBS->HandleProtocol(Found, &gEfiSimpleNetworkProtocolGuid, &Interface) != EFI_SUCCESS) return nullptr;
  }
  if (Snp != nullptr) *Snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(Interface);
  return Found;
}

// Initialize, read MediaPresent, Shutdown: the interface is started on entry and on a clean exit.
static EFI_STATUS SampleWhileStarted(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, BOOLEAN *MediaPresent) {
  // Any status but success becomes EFI_DEVICE_ERROR, and Shutdown is skipped because the interface
  // did not get past the started state.
  if (Snp->Initialize(Snp, 0, 0) != EFI_SUCCESS) return EFI_DEVICE_ERROR;
  *MediaPresent = Snp->Mode->MediaPresent;
  return Snp->Shutdown(Snp);
}

EFI_STATUS ProbeMediaBySimpleNetwork(EFI_HANDLE Handle, BOOLEAN *MediaPresent) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (MediaPresent == nullptr || FindSimpleNetworkOfHandle(Handle, &Snp) == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
  if (!Mode->MediaPresentSupported) return EFI_UNSUPPORTED;
  // With both outputs null the call serves to refresh Mode->MediaPresent; no transmit buffer is
  // recycled.
  EFI_STATUS Status = Snp->GetStatus(Snp, nullptr, nullptr);
  if (EFI_ERROR(Status)) return Status;
  // Only TRUE ends the probe here. FALSE may be an old sample, so the link is read again after a
  // fresh Initialize.
  if (Mode->MediaPresent) {
    *MediaPresent = TRUE;
    return EFI_SUCCESS;
  }

  switch (Mode->State) {
    case EfiSimpleNetworkInitialized: {
      // Shutdown may clear the filters: keep them to put back afterwards.
      UINT32 Mask = Mode->ReceiveFilterMask;
      UINT32 Setting = Mode->ReceiveFilterSetting;
      UINTN MCastCount = Mode->MCastFilterCount;
      // The saved list goes into a fixed array, so the driver's count is capped to its size.
      if (MCastCount > MAX_MCAST_FILTER_CNT) MCastCount = MAX_MCAST_FILTER_CNT;
      EFI_MAC_ADDRESS MCast[MAX_MCAST_FILTER_CNT];
      MemoryCopy(MCast, Mode->MCastFilter, MCastCount * sizeof(EFI_MAC_ADDRESS));
      if (EFI_ERROR(Status = Snp->Shutdown(Snp))) return Status;
      if (EFI_ERROR(Status = Snp->Stop(Snp))) return Status;
      if (EFI_ERROR(Status = Snp->Start(Snp))) return Status;
      if (Snp->Initialize(Snp, 0, 0) != EFI_SUCCESS) return EFI_DEVICE_ERROR;
      *MediaPresent = Mode->MediaPresent;
      // The old setting is enabled and the supported bits that were off are disabled: mask 0x1F
      // with setting 0x03 disables 0x1C. With no saved multicast address the list is reset
      // instead.
      return Snp->ReceiveFilters(Snp, Setting, Mask ^ Setting, MCastCount == 0, MCastCount,
                                 MCastCount == 0 ? nullptr : MCast);
    }
    // Reached only if GetStatus succeeded on a stopped interface. An error from sampling is kept
    // even if Stop fails too.
    case EfiSimpleNetworkStopped:
      if (EFI_ERROR(Status = Snp->Start(Snp))) return Status;
      Status = SampleWhileStarted(Snp, MediaPresent);
      // Stopped again in every case, as it was found.
      if (Snp->Stop(Snp) != EFI_SUCCESS && !EFI_ERROR(Status)) Status = EFI_DEVICE_ERROR;
      return Status;
    case EfiSimpleNetworkStarted:
      return SampleWhileStarted(Snp, MediaPresent);
    default:
      return EFI_DEVICE_ERROR;
  }
}

// *MediaState is preset to EFI_SUCCESS and keeps that value when a later step fails, so it says
// something about the link only when the returned status is a success.
EFI_STATUS QueryLinkMediaState(EFI_HANDLE Handle, EFI_STATUS *MediaState) {
  if (MediaState == nullptr) return EFI_INVALID_PARAMETER;
  *MediaState = EFI_SUCCESS;
  EFI_HANDLE SnpHandle = FindSimpleNetworkOfHandle(Handle, nullptr);
  if (SnpHandle == nullptr) return EFI_INVALID_PARAMETER;

  VOID *Interface = nullptr;
  if (gBS->HandleProtocol(SnpHandle, &gEfiAdapterInformationProtocolGuid, &Interface) == EFI_SUCCESS) {
    auto *Aip = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL *>(Interface);
    VOID *Block = nullptr;
    UINTN BlockSize = 0;
    EFI_STATUS Status = Aip->GetInformation(Aip, &gEfiAdapterInfoMediaStateGuid, &Block, &BlockSize);
    if (Status == EFI_SUCCESS) {
      // A block too short to hold the state is no answer: fall back to the simple network probe.
      BOOLEAN Usable = Block != nullptr && BlockSize >= sizeof(EFI_ADAPTER_INFO_MEDIA_STATE);
      if (Usable) *MediaState = static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(Block)->MediaState;
      // GetInformation allocates the block and leaves it to the caller, so it is released whether
      // usable or not, after the state has been copied out.
      PoolRelease(Block);
      if (Usable) return EFI_SUCCESS;
    } else if (Status != EFI_UNSUPPORTED) {
      // Only EFI_UNSUPPORTED leads on to the probe; other failures are the result of the query.
      return Status;
    }
  }

  BOOLEAN MediaPresent = FALSE;
  EFI_STATUS Status = ProbeMediaBySimpleNetwork(SnpHandle, &MediaPresent);
  if (!EFI_ERROR(Status)) *MediaState = MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA;
  return Status;
}
