/*
 * Serves EFI Simple Network and Adapter Information interfaces from records kept in two global
 * lists. An install function fills a record, puts it in its list and registers the interface with
 * the boot services; later calls arrive with only the interface pointer, which is matched back to
 * its record. Mode.State moves between stopped, started and initialized and gates most network
 * calls. With a Link configured, Transmit sends frames over it and queues their buffers for
 * GetStatus to hand back, while Receive takes frames from it through the receive filters. A
 * shutdown hook empties both lists.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/Firmware.h"
#include "host/network/Network.h"

namespace host::network {
namespace {

// Held by pointer so that a record keeps its address when the vector grows: the installed
// interface, its Mode pointer and the device path all point at or into the record.
std::vector<std::unique_ptr<SimpleNetworkNic>> gNics;
std::vector<std::unique_ptr<AdapterInfo>> gAdapters;

// Pointers returned by the install functions dangle after this, so none may be kept past a
// shutdown.
void ForgetAll() {
  gNics.clear();
  gAdapters.clear();
}

// The flag is never cleared, so the hook is added once per process however many records are
// installed.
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
    // The match is on the address of the embedded interface, so a caller that passes a copy of the
    // structure ends in the abort below.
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

// Callers log before they check state, so refused calls are listed too. Transmit, Receive and
// MCastIpToMac do not log.
void Log(SimpleNetworkNic *N, const char *Name) {
  if (N->LogCalls) N->Calls.push_back(Name);
}

// A configured Link is asked for its live state and overrides the fixed LinkUp flag.
bool CableUp(SimpleNetworkNic *N) { return N->Config.Link ? N->Config.Link->LinkUp() : N->Config.LinkUp; }

EFI_STATUS Start(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  SimpleNetworkNic *N = Nic(This);
  Log(N, "Start");
  // An initialized adapter counts as already started too.
  if (N->Mode.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
  N->Mode.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

EFI_STATUS Stop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  SimpleNetworkNic *N = Nic(This);
  Log(N, "Stop");
  if (N->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  // An initialized adapter has to go through Shutdown, which takes it back to started, before it
  // can be stopped.
  if (N->Mode.State == EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  N->Mode.State = EfiSimpleNetworkStopped;
  return EFI_SUCCESS;
}

// The two unnamed arguments, the extra buffer sizes, are ignored.
EFI_STATUS Initialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) {
  SimpleNetworkNic *N = Nic(This);
  Log(N, "Initialize");
  if (N->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  // A repeated call succeeds without sampling the cable again.
  if (N->Mode.State == EfiSimpleNetworkInitialized) return EFI_SUCCESS;
  // A configured failure leaves the state at started, so the caller may try again or call Stop.
  if (N->Config.InitializeStatus != EFI_SUCCESS) return N->Config.InitializeStatus;
  N->Mode.State = EfiSimpleNetworkInitialized;
  N->Mode.MediaPresent = CableUp(N);
  return EFI_SUCCESS;
}

// Changes nothing in the record; it only reports whether the adapter is initialized.
EFI_STATUS Reset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN) {
  Log(Nic(This), "Reset");
  return Nic(This)->Mode.State == EfiSimpleNetworkInitialized ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS Shutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  SimpleNetworkNic *N = Nic(This);
  Log(N, "Shutdown");
  if (N->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
  // A real adapter forgets its filters when it shuts down.
  N->Mode.State = EfiSimpleNetworkStarted;
  // With no bit set FilterAccepts refuses every frame, so after Shutdown and a new Initialize the
  // caller must set its filters again.
  N->Mode.ReceiveFilterSetting = 0;
  N->Mode.MCastFilterCount = 0;
  std::memset(N->Mode.MCastFilter, 0, sizeof N->Mode.MCastFilter);
  return EFI_SUCCESS;
}

EFI_STATUS ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable, BOOLEAN ResetMCastFilter,
                          UINTN MCastFilterCnt, EFI_MAC_ADDRESS *MCastFilter) {
  SimpleNetworkNic *N = Nic(This);
  Log(N, "ReceiveFilters");
  if (N->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
  // Checked before anything changes, so an unsupported bit in either argument leaves the current
  // setting as it was.
  if (((Enable | Disable) & ~N->Mode.ReceiveFilterMask) != 0) return EFI_INVALID_PARAMETER;
  // Disable is applied last and wins for a bit named in both: from 0, Enable 0x05 with Disable
  // 0x01 gives 0x04.
  N->Mode.ReceiveFilterSetting = (N->Mode.ReceiveFilterSetting | Enable) & ~Disable;
  // A reset takes precedence, and any list passed along with it is ignored. With neither a reset
  // nor a list, the stored addresses stay in force.
  if (ResetMCastFilter) {
    N->Mode.MCastFilterCount = 0;
  } else if (MCastFilterCnt != 0) {
    if (MCastFilterCnt > N->Mode.MaxMCastFilterCount || MCastFilter == nullptr) return EFI_INVALID_PARAMETER;
    // The new list replaces the old one from the first slot; entries past the new count may remain
    // but are not consulted.
    std::memcpy(N->Mode.MCastFilter, MCastFilter, MCastFilterCnt * sizeof(EFI_MAC_ADDRESS));
    N->Mode.MCastFilterCount = static_cast<UINT32>(MCastFilterCnt);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Unsupported3(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, EFI_MAC_ADDRESS *) { return EFI_UNSUPPORTED; }
EFI_STATUS Statistics(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, UINTN *, EFI_NETWORK_STATISTICS *) {
  return EFI_UNSUPPORTED;
}

// RFC 1112 (IPv4: 01-00-5E and the low 23 bits) and RFC 2464 (IPv6: 33-33 and the low 32 bits).
EFI_STATUS MCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6, EFI_IP_ADDRESS *IP, EFI_MAC_ADDRESS *MAC) {
  SimpleNetworkNic *N = Nic(This);
  if (!N->Config.Link) return EFI_UNSUPPORTED;
  if (IP == nullptr || MAC == nullptr) return EFI_INVALID_PARAMETER;
  if (N->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
  // EFI_MAC_ADDRESS is longer than the six bytes an Ethernet address uses, so the tail is zeroed.
  std::memset(MAC, 0, sizeof *MAC);
  if (IPv6) {
    // IPv6 multicast addresses all begin with FF; a unicast address has no such mapping.
    if (IP->v6.Addr[0] != 0xFF) return EFI_INVALID_PARAMETER;
    MAC->Addr[0] = 0x33;
    MAC->Addr[1] = 0x33;
    // For example ff02::1:ff00:1234 ends in FF 00 12 34 and becomes 33-33-FF-00-12-34.
    std::memcpy(MAC->Addr + 2, IP->v6.Addr + 12, 4);
    return EFI_SUCCESS;
  }
  // Accepts 224 to 239 as the first byte, whose upper four bits are 1110.
  if ((IP->v4.Addr[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;
  MAC->Addr[0] = 0x01;
  MAC->Addr[1] = 0x00;
  MAC->Addr[2] = 0x5E;
  MAC->Addr[3] = IP->v4.Addr[1] & 0x7F;
  MAC->Addr[4] = IP->v4.Addr[2];
  MAC->Addr[5] = IP->v4.Addr[3];
  return EFI_SUCCESS;
}
EFI_STATUS NvData(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, UINTN, UINTN, VOID *) { return EFI_UNSUPPORTED; }

EFI_STATUS GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf) {
  SimpleNetworkNic *N = Nic(This);
  Log(N, "GetStatus");
  // Comes before the state check, so a configured failure is returned even from a stopped adapter.
  if (N->Config.GetStatusStatus != EFI_SUCCESS) return N->Config.GetStatusStatus;
  if (N->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
  if (InterruptStatus != nullptr) *InterruptStatus = 0;
  if (TxBuf != nullptr) *TxBuf = nullptr;
  // After Initialize this is the one place that refreshes MediaPresent; without the option a cable
  // change stays unseen until the adapter is initialized anew.
  if (N->Config.GetStatusSamplesMedia) N->Mode.MediaPresent = CableUp(N);
  // Hands back one buffer per call, oldest first. A call without TxBuf leaves the queue alone, and
  // a null result means nothing is waiting.
  if (TxBuf != nullptr && !N->Recycled.empty()) {
    *TxBuf = N->Recycled.front();
    N->Recycled.pop_front();
  }
  return EFI_SUCCESS;
}

// Frames go out at once, so a buffer is recycled as soon as Transmit returns.
EFI_STATUS Transmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize, VOID *Buffer,
                    EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol) {
  SimpleNetworkNic *N = Nic(This);
  if (!N->Config.Link) return EFI_UNSUPPORTED;
  if (N->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (BufferSize < N->Mode.MediaHeaderSize) return EFI_BUFFER_TOO_SMALL;
  auto *Bytes = static_cast<UINT8 *>(Buffer);
  // As 802.1Q-capable hardware does, a tagged frame may carry a whole packet besides its tag.
  bool Tagged = HeaderSize == 0 && BufferSize >= 18 && Bytes[12] == 0x81 && Bytes[13] == 0x00;
  // With a MaxPacketSize of 1500 the limit is 1514 bytes, or 1518 for a tagged frame. The tag is
  // only looked for when HeaderSize is 0, because otherwise the buffer's header has not been
  // written yet.
  if (BufferSize > N->Mode.MediaHeaderSize + N->Mode.MaxPacketSize + (Tagged ? 4 : 0)) return EFI_INVALID_PARAMETER;
  // A nonzero HeaderSize asks for the header to be built here, over the first 14 bytes of the
  // caller's buffer; with zero the caller has already written it.
  if (HeaderSize != 0) {
    if (HeaderSize != N->Mode.MediaHeaderSize || DestAddr == nullptr || Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::memcpy(Bytes, DestAddr->Addr, 6);
    std::memcpy(Bytes + 6, (SrcAddr != nullptr ? SrcAddr : &N->Mode.CurrentAddress)->Addr, 6);
    // Protocol arrives in host order and goes out high byte first: 0x0800 becomes 08 00.
    Bytes[12] = static_cast<UINT8>(*Protocol >> 8);
    Bytes[13] = static_cast<UINT8>(*Protocol);
  }
  // A buffer whose send failed is not queued, so GetStatus will not return it and it remains the
  // caller's.
  if (!N->Config.Link->Send(Bytes, BufferSize)) return EFI_DEVICE_ERROR;
  if (N->Recycled.size() < 64) N->Recycled.push_back(Buffer);
  return EFI_SUCCESS;
}

// What the receive filters let through, as an adapter's hardware filter would.
bool FilterAccepts(const SimpleNetworkNic *N, const UINT8 *Destination) {
  UINT32 Setting = N->Mode.ReceiveFilterSetting;
  if (Setting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) return true;
  static const UINT8 Broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Tested before the group bit, which is also set in FF; otherwise broadcast would be judged by
  // the multicast settings.
  if (std::memcmp(Destination, Broadcast, 6) == 0) return (Setting & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) != 0;
  // The lowest bit of the first byte marks a group address. Such a frame passes with all multicast
  // enabled, or when multicast is enabled and its address is in the list.
  if (Destination[0] & 1) {
    if (Setting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) return true;
    if (!(Setting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST)) return false;
    for (UINT32 Index = 0; Index < N->Mode.MCastFilterCount; ++Index) {
      if (std::memcmp(N->Mode.MCastFilter[Index].Addr, Destination, 6) == 0) return true;
    }
    return false;
  }
  return (Setting & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST) &&
         std::memcmp(Destination, N->Mode.CurrentAddress.Addr, 6) == 0;
}

EFI_STATUS Receive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize, UINTN *BufferSize, VOID *Buffer,
                   EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol) {
  SimpleNetworkNic *N = Nic(This);
  // Without a Link the adapter looks like a silent wire, whatever its state.
  if (!N->Config.Link) return EFI_NOT_READY;
  if (N->Mode.State != EfiSimpleNetworkInitialized) return EFI_NOT_STARTED;
  if (BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // A held frame has already passed the filters and is not judged again, even if they changed
  // since.
  if (!N->HasHeld) {
    for (;;) {
      if (!N->Config.Link->Receive(N->Held)) return EFI_NOT_READY;
      // The 14 bytes of Ethernet header are required because the addresses and type are read from
      // them below. Rejected frames are counted and skipped within the same call, until one passes
      // or the wire is empty.
      if (N->Held.size() >= 14 && FilterAccepts(N, N->Held.data())) break;
      ++N->FramesFiltered;
    }
    N->HasHeld = true;
  }
  // A frame that does not fit stays for the next call with a larger buffer.
  if (*BufferSize < N->Held.size()) {
    *BufferSize = N->Held.size();
    // HasHeld stays true and BufferSize now tells the caller how much room to bring.
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, N->Held.data(), N->Held.size());
  *BufferSize = N->Held.size();
  if (HeaderSize != nullptr) *HeaderSize = N->Mode.MediaHeaderSize;
  if (DestAddr != nullptr) {
    std::memset(DestAddr, 0, sizeof *DestAddr);
    std::memcpy(DestAddr->Addr, N->Held.data(), 6);
  }
  if (SrcAddr != nullptr) {
    std::memset(SrcAddr, 0, sizeof *SrcAddr);
    std::memcpy(SrcAddr->Addr, N->Held.data() + 6, 6);
  }
  // Bytes 08 06 give 0x0806. For a tagged frame this is the tag's own type, 0x8100, not that of
  // the packet inside.
  if (Protocol != nullptr) *Protocol = static_cast<UINT16>(N->Held[12] << 8 | N->Held[13]);
  N->HasHeld = false;
  return EFI_SUCCESS;
}

EFI_STATUS GetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *This, const EFI_GUID *InformationType,
                          VOID **InformationBlock, UINTN *InformationBlockSize) {
  AdapterInfo *Info = Adapter(This);
  // Counts every call, including those refused below.
  ++Info->GetInformationCalls;
  if (InformationType == nullptr || InformationBlock == nullptr || InformationBlockSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (std::memcmp(InformationType, &gEfiAdapterInfoMediaStateGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  if (Info->Config.GetInformationStatus != EFI_SUCCESS) return Info->Config.GetInformationStatus;
  // The result is allocated from the boot services pool and passes to the caller, who has to free
  // it.
  VOID *Block = nullptr;
  EFI_STATUS Status =
      SystemTable()->BootServices->AllocatePool(EfiBootServicesData, sizeof(EFI_ADAPTER_INFO_MEDIA_STATE), &Block);
  if (Status != EFI_SUCCESS) return Status;
  EFI_STATUS State = Info->Config.MediaState;
  if (Info->Config.Link) State = Info->Config.Link->LinkUp() ? EFI_SUCCESS : EFI_NO_MEDIA;
  // The cable's condition travels in the block: the call itself returns success even when
  // MediaState is EFI_NO_MEDIA.
  static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(Block)->MediaState = State;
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
  // The list holds the one type that GetInformation answers; it too is a pool allocation for the
  // caller to free.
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
  // Length is a little-endian pair, and the high byte keeps the zero from the vector's fill
  // because the node is shorter than 256 bytes.
  Node->Header.Length[0] = sizeof(MAC_ADDR_DEVICE_PATH);
  std::memcpy(Node->MacAddress.Addr, Mac, 6);
  Node->IfType = 1;
  UINT8 *End = Path.data() + sizeof(MAC_ADDR_DEVICE_PATH);
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  // The end node consists of nothing but its four-byte header.
  End[2] = 4;
  return Path;
}

}  // namespace

// Returns a record still owned by gNics, or null when an interface cannot be installed.
SimpleNetworkNic *InstallSimpleNetwork(const SimpleNetworkConfig &Config) {
  EnsureShutdownHook();
  auto Owned = std::make_unique<SimpleNetworkNic>();
  SimpleNetworkNic *N = Owned.get();
  N->Config = Config;
  // Filled by position, so the order must follow the protocol's declaration. The null is the
  // WaitForPacket event, so clients have to poll Receive.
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
  // Taken from the configuration, so an adapter can be presented as already started or initialized
  // by someone else.
  Mode.State = Config.State;
  Mode.HwAddressSize = 6;
  Mode.MediaHeaderSize = 14;
  Mode.MaxPacketSize = Config.MaxPacketSize;
  Mode.ReceiveFilterMask = Config.ReceiveFilterMask;
  Mode.ReceiveFilterSetting = Config.ReceiveFilterSetting;
  Mode.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  // Addresses beyond the capacity of the mode's array are dropped: with room for 16, a list of 20
  // keeps the first 16.
  Mode.MCastFilterCount = static_cast<UINT32>(std::min<size_t>(Config.MCastFilter.size(), MAX_MCAST_FILTER_CNT));
  for (UINT32 Index = 0; Index < Mode.MCastFilterCount; ++Index) Mode.MCastFilter[Index] = Config.MCastFilter[Index];
  std::memcpy(Mode.CurrentAddress.Addr, Config.Mac, 6);
  std::memcpy(Mode.PermanentAddress.Addr, Config.Mac, 6);
  std::memset(Mode.BroadcastAddress.Addr, 0xFF, 6);
  Mode.IfType = 1;
  Mode.MultipleTxSupported = Config.Link != nullptr;
  Mode.MediaPresentSupported = Config.MediaPresentSupported;
  // The configured value stands, even with a Link, until Initialize or a sampling GetStatus asks
  // the cable.
  Mode.MediaPresent = Config.MediaPresent;

  // Registered before it is installed: a protocol notification may call it at once.
  gNics.push_back(std::move(Owned));
  EFI_BOOT_SERVICES *BS = SystemTable()->BootServices;
  if (Config.WithDevicePath) {
    // Kept in the record because the installed interface is the vector's own storage, which must
    // not be resized or reassigned while installed.
    N->DevicePath = MacDevicePath(Config.Mac);
    if (BS->InstallProtocolInterface(&N->Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                     N->DevicePath.data()) != EFI_SUCCESS) {
      gNics.pop_back();
      return nullptr;
    }
  }
  // Uses the handle that the device path install filled in, so both protocols share it. Coming
  // second, it lets a notification on this protocol find the path already there.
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
  // In the list before the install, since Adapter aborts on an interface it cannot find.
  gAdapters.push_back(std::move(Owned));
  if (SystemTable()->BootServices->InstallProtocolInterface(&Handle, &gEfiAdapterInformationProtocolGuid,
                                                            EFI_NATIVE_INTERFACE, &Info->Protocol) != EFI_SUCCESS) {
    gAdapters.pop_back();
    return nullptr;
  }
  return Info;
}

}  // namespace host::network
