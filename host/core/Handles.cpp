// The handle and protocol database: installing, opening, closing and finding protocol interfaces.
#include "Core.h"

#include <algorithm>
#include <cstdarg>

namespace host::core {
namespace {

// Open accepts each of these modes alone and the pair kByDriver | kExclusive; its switch refuses
// other combinations. Elsewhere they are tested as bits, so one mask can cover several modes.
constexpr UINT32 kByHandle = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL;
constexpr UINT32 kGet = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr UINT32 kTest = EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
constexpr UINT32 kByChild = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;

// Looks up the record of a GUID and makes one only when Create is set. The map and ProtocolOrder
// share the same pointer, and FreeAllHandles deletes through ProtocolOrder, so a new entry must go
// into both. Entries outlive their last interface, which keeps Interface::Protocol and
// registrations valid.
ProtocolEntry *EntryFor(const EFI_GUID &Guid, bool Create) {
  auto It = P().Protocols.find(Guid);
  if (It != P().Protocols.end()) return It->second;
  if (!Create) return nullptr;
  auto *Entry = new ProtocolEntry{Guid, {}, {}};
  P().Protocols.emplace(Guid, Entry);
  P().ProtocolOrder.push_back(Entry);
  return Entry;
}

// Handles keeps creation order for the searches, while LiveHandles answers AsHandle's membership
// test; a handle must be in both. InstallInterface gives the new handle its first interface at
// once.
Handle *NewHandle() {
  auto *H = new Handle;
  H->Order = P().NextHandleOrder++;
  P().Handles.push_back(H);
  P().LiveHandles.insert(H);
  return H;
}

// Takes the handle out of the list, the set and the lookup cache before freeing it, so AsHandle
// refuses the old pointer. RemoveInterface calls this once the handle has no interfaces left.
void DeleteHandle(Handle *H) {
  Platform &S = P();
  S.Handles.erase(std::remove(S.Handles.begin(), S.Handles.end(), H), S.Handles.end());
  S.LiveHandles.erase(H);
  // AsHandle compares against this cache before it looks in LiveHandles, so an entry left behind
  // would let a freed handle pass as live.
  for (Handle *&Last : S.LastLiveHandles) {
    if (Last == H) Last = nullptr;
  }
  // Open records naming the handle would otherwise pass to whatever handle later reuses its address.
  for (Handle *Other : S.Handles) {
    for (Interface *I : Other->Interfaces) {
      I->Opens.erase(std::remove_if(I->Opens.begin(), I->Opens.end(),
                                    [&](const OpenEntry &O) { return O.Agent == H || O.Controller == H; }),
                     I->Opens.end());
    }
  }
  delete H;
}

// Queues the interface on each registration before signalling its event, so a notification
// function finds it waiting. Both callers hold TPL_NOTIFY here, which keeps functions at that
// level or below from running halfway through the update.
void NotifyInstalled(Interface *I) {
  for (Registration *R : I->Protocol->Notifies) {
    R->Fresh.push_back(I);
    SignalEventCore(R->Notify);
  }
}

// Search and BsLocateProtocol dereference the front of Fresh, so an interface must leave these
// queues before it is freed. Reinstalling uses this too, to avoid queueing one interface twice.
void ForgetInterface(Interface *I) {
  for (Registration *R : I->Protocol->Notifies) {
    R->Fresh.erase(std::remove(R->Fresh.begin(), R->Fresh.end(), I), R->Fresh.end());
  }
}

// Unlinks the interface from the queues, its protocol and its handle, then frees it without
// looking at its open records. H itself is freed when this was its last interface, so callers must
// validate the handle again before using it afterwards.
void RemoveInterface(Handle *H, Interface *I) {
  ForgetInterface(I);
  auto &List = I->Protocol->Interfaces;
  List.erase(std::remove(List.begin(), List.end(), I), List.end());
  H->Interfaces.erase(std::remove(H->Interfaces.begin(), H->Interfaces.end(), I), H->Interfaces.end());
  delete I;
  if (H->Interfaces.empty()) DeleteHandle(H);
  // Installing advances MapKey as well, so a value read before either change no longer matches.
  ++P().MapKey;
}

// H may already have been freed by a driver's Stop, so it is checked against LiveHandles before
// FindInterface reads through it. The pointer is compared too: the same protocol back with another
// pointer counts as gone.
bool StillInstalled(Handle *H, const EFI_GUID &Protocol, VOID *Pointer) {
  if (!P().LiveHandles.count(H)) return false;
  Interface *I = FindInterface(H, Protocol);
  return I != nullptr && I->Pointer == Pointer;
}

// Asks every driver holding the interface BY_DRIVER to let go, then drops the informational opens.
// False (after reconnecting what was stopped) when something still holds it.
bool ReleaseUsers(Handle *H, const EFI_GUID &Protocol, VOID *Pointer) {
  // Each agent is asked at most once. Without this list, a driver whose disconnect succeeds but
  // whose open record stays would be picked again forever.
  std::vector<EFI_HANDLE> Tried;
  bool Failed = false;
  for (;;) {
    // DisconnectCore can run driver code that changes the open list or removes the interface or
    // the whole handle. Each pass therefore starts again from the handle and keeps no reference
    // into Opens across the call.
    if (!StillInstalled(H, Protocol, Pointer)) return true;
    Interface *I = FindInterface(H, Protocol);
    EFI_HANDLE Agent = nullptr;
    for (const OpenEntry &O : I->Opens) {
      if ((O.Attributes & kByDriver) && std::find(Tried.begin(), Tried.end(), O.Agent) == Tried.end()) {
        Agent = O.Agent;
        break;
      }
    }
    if (Agent == nullptr) break;
    Tried.push_back(Agent);
    if (EFI_ERROR(DisconnectCore(H, Agent, nullptr))) {
      Failed = true;
      break;
    }
  }
  if (!StillInstalled(H, Protocol, Pointer)) return true;
  Interface *I = FindInterface(H, Protocol);
  // Example: with one BY_DRIVER open and one GET_PROTOCOL open, the driver's record goes with its
  // disconnect and the other is dropped here, leaving the list empty and the result true. A
  // remaining BY_CHILD_CONTROLLER or EXCLUSIVE open makes the result false. After a failed
  // disconnect the informational records are kept.
  if (!Failed) {
    auto &Opens = I->Opens;
    Opens.erase(std::remove_if(Opens.begin(), Opens.end(),
                               [](const OpenEntry &O) { return (O.Attributes & (kByHandle | kGet | kTest)) != 0; }),
                Opens.end());
  }
  if (I->Opens.empty()) return true;
  ConnectCore(H, nullptr, nullptr, TRUE);
  return false;
}

// Bytes of the first instance of a device path, without its end node.
UINTN InstanceSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const auto *Node = Path;
  UINTN Size = 0;
  // The guard bounds the walk when no end node turns up. Example: nodes of 12 and 6 bytes followed
  // by the end node give 18.
  for (UINTN Guard = 0; Guard < 4096; ++Guard) {
    if (IsEndNode(Node)) break;
    UINT16 Length = NodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;  // malformed: stop rather than loop
    Size += Length;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + Length);
  }
  return Size;
}

// The key comes from the caller, so it is only compared as a pointer until the set confirms it. A
// key whose registration was dropped gives nullptr.
Registration *AsRegistration(VOID *Key) {
  auto *R = static_cast<Registration *>(Key);
  return P().Registrations.count(R) ? R : nullptr;
}

// Handles matching a search, in creation order. ByRegisterNotify yields one handle, consumed only if Take.
EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey, bool Take,
                  std::vector<EFI_HANDLE> &Found) {
  // Callers search twice into the same vector, first to look and then to take, so old results must
  // go first.
  Found.clear();
  switch (Type) {
    case AllHandles:
      for (Handle *H : P().Handles) Found.push_back(H);
      break;
    case ByProtocol: {
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (Handle *H : P().Handles) {
        if (FindInterface(H, *Protocol) != nullptr) Found.push_back(H);
      }
      break;
    }
    case ByRegisterNotify: {
      if (SearchKey == nullptr) return EFI_INVALID_PARAMETER;
      Registration *R = AsRegistration(SearchKey);
      if (R == nullptr) return EFI_INVALID_PARAMETER;
      // An empty queue falls through to EFI_NOT_FOUND below. With Take false the entry stays at
      // the front, and the next search returns the same handle.
      if (!R->Fresh.empty()) {
        Found.push_back(R->Fresh.front()->Owner);
        if (Take) R->Fresh.pop_front();
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  // No match is an error rather than an empty success, so a caller that gets EFI_SUCCESS has at
  // least one handle.
  return Found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// ---- boot-service entry points ----

EFI_STATUS BsInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                      VOID *Interface) {
  HOST_ENTER();
  if (Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // The caller is recorded as the interface's Installer, the field InterfacesInstalledBy counts
  // and reassigns.
  return InstallInterface(Handle, Protocol, Interface, true, HOST_CALLER());
}

EFI_STATUS BsUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  HOST_ENTER();
  return UninstallInterface(Handle, Protocol, Interface);
}

// Swaps the pointer inside the existing record instead of removing and installing it, so the
// handle survives even if this is its only interface. Users are released before the swap and
// drivers are offered the handle again after it.
EFI_STATUS BsReinstallProtocolInterface(EFI_HANDLE UserHandle, const EFI_GUID *Protocol, VOID *OldInterface,
                                        VOID *NewInterface) {
  HOST_ENTER();
  Handle *H = AsHandle(UserHandle);
  if (H == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  Interface *I = FindInterface(H, *Protocol);
  if (I == nullptr || I->Pointer != OldInterface) return EFI_NOT_FOUND;
  if (!ReleaseUsers(H, *Protocol, OldInterface)) return EFI_ACCESS_DENIED;
  // ReleaseUsers also returns true when the interface vanished while drivers were stopping. That
  // is EFI_NOT_FOUND here, because nothing is left to replace, whereas UninstallInterface counts
  // it as success.
  if (!StillInstalled(H, *Protocol, OldInterface)) return EFI_NOT_FOUND;
  I = FindInterface(H, *Protocol);
  EFI_TPL Old = RaiseTplCore(TPL_NOTIFY);
  I->Pointer = NewInterface;
  // The reinstalled interface counts as the newest one of its protocol.
  auto &List = I->Protocol->Interfaces;
  List.erase(std::remove(List.begin(), List.end(), I), List.end());
  List.push_back(I);
  // Clearing the queues first leaves exactly one entry for this interface, at the back of each
  // queue.
  ForgetInterface(I);
  NotifyInstalled(I);
  RestoreTplCore(Old);
  // Runs only after the TPL is restored and the new pointer is in place, so drivers that connect
  // see the new interface.
  ConnectCore(UserHandle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS BsHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  HOST_ENTER();
  // The open is made in the name of FirmwareHandle() with no controller, not in the name of the
  // calling image.
  return Open(Handle, Protocol, Interface, FirmwareHandle(), nullptr, kByHandle);
}

EFI_STATUS BsRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **RegistrationOut) {
  HOST_ENTER();
  if (Protocol == nullptr || RegistrationOut == nullptr) return EFI_INVALID_PARAMETER;
  // The parameter named Event hides the type of the same name, so the struct keyword is needed to
  // reach the type.
  struct Event *E = AsEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  auto *R = new Registration;
  // Creating the entry lets a caller register before the protocol is ever installed. The new queue
  // starts empty, so interfaces that already exist are not reported through this key.
  R->Protocol = EntryFor(*Protocol, true);
  R->Notify = E;
  R->Protocol->Notifies.push_back(R);
  P().Registrations.insert(R);
  *RegistrationOut = R;
  return EFI_SUCCESS;
}

EFI_STATUS BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                          UINTN *BufferSize, EFI_HANDLE *Buffer) {
  HOST_ENTER();
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = Search(SearchType, Protocol, SearchKey, false, Found);
  if (EFI_ERROR(Status)) return Status;
  // Checked after the search, so a null BufferSize with no match gives EFI_NOT_FOUND.
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // Example: three 8-byte handles need 24 bytes, so a size of 16 is changed to 24 and the call
  // returns EFI_BUFFER_TOO_SMALL. The search so far has consumed nothing, so a retry finds the
  // same registration entry.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Only now, with the buffer known to be large enough, is a ByRegisterNotify entry taken off its
  // queue.
  Search(SearchType, Protocol, SearchKey, true, Found);
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                UINTN *NoHandles, EFI_HANDLE **Buffer) {
  HOST_ENTER();
  EFI_HANDLE Caller = HOST_CALLER();
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = Search(SearchType, Protocol, SearchKey, false, Found);
  if (EFI_ERROR(Status)) return Status;
  VOID *Block = nullptr;
  // The block is allocated before anything is consumed, so a failed allocation leaves the
  // registration queue as it was. On success the block belongs to the caller, who frees it.
  Status = PoolAllocate(Caller, EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Block);
  if (EFI_ERROR(Status)) return Status;
  Search(SearchType, Protocol, SearchKey, true, Found);
  std::memcpy(Block, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *NoHandles = Found.size();
  *Buffer = static_cast<EFI_HANDLE *>(Block);
  return EFI_SUCCESS;
}

EFI_STATUS BsLocateProtocol(const EFI_GUID *Protocol, VOID *RegistrationKey, VOID **Interface) {
  HOST_ENTER();
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  // With a key, the registration's own queue supplies the interface and each success uses up one
  // entry. An unknown key gives EFI_NOT_FOUND here, while Search answers EFI_INVALID_PARAMETER.
  if (RegistrationKey != nullptr) {
    Registration *R = AsRegistration(RegistrationKey);
    if (R == nullptr || R->Fresh.empty()) return EFI_NOT_FOUND;
    *Interface = R->Fresh.front()->Pointer;
    R->Fresh.pop_front();
    return EFI_SUCCESS;
  }
  // A mere lookup must not create an entry. The front of the list is the longest installed
  // interface, since installing and reinstalling both append at the back.
  ProtocolEntry *Entry = EntryFor(*Protocol, false);
  if (Entry == nullptr || Entry->Interfaces.empty()) return EFI_NOT_FOUND;
  *Interface = Entry->Interfaces.front()->Pointer;
  return EFI_SUCCESS;
}

EFI_STATUS BsLocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device) {
  HOST_ENTER();
  return LocateDevicePathCore(Protocol, DevicePath, Device);
}

EFI_STATUS BsOpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                          EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  HOST_ENTER();
  return Open(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}

EFI_STATUS BsCloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                           EFI_HANDLE ControllerHandle) {
  HOST_ENTER();
  return Close(Handle, Protocol, AgentHandle, ControllerHandle);
}

EFI_STATUS BsOpenProtocolInformation(EFI_HANDLE UserHandle, const EFI_GUID *Protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount) {
  HOST_ENTER();
  EFI_HANDLE Caller = HOST_CALLER();
  Handle *H = AsHandle(UserHandle);
  if (H == nullptr || Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Interface *I = FindInterface(H, *Protocol);
  if (I == nullptr) return EFI_NOT_FOUND;
  VOID *Block = nullptr;
  UINTN Count = I->Opens.size();
  EFI_STATUS Status =
      PoolAllocate(Caller, EfiBootServicesData, Count * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &Block);
  if (EFI_ERROR(Status)) return Status;
  auto *Entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(Block);
  // The entries are copies, so later opens and closes do not show in the caller's block.
  for (UINTN Index = 0; Index < Count; ++Index) {
    const OpenEntry &O = I->Opens[Index];
    Entries[Index] = {O.Agent, O.Controller, O.Attributes, O.OpenCount};
  }
  *EntryBuffer = Entries;
  *EntryCount = Count;
  return EFI_SUCCESS;
}

EFI_STATUS BsProtocolsPerHandle(EFI_HANDLE UserHandle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  HOST_ENTER();
  EFI_HANDLE Caller = HOST_CALLER();
  Handle *H = AsHandle(UserHandle);
  if (H == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Block = nullptr;
  UINTN Count = H->Interfaces.size();
  EFI_STATUS Status = PoolAllocate(Caller, EfiBootServicesData, Count * sizeof(EFI_GUID *), &Block);
  if (EFI_ERROR(Status)) return Status;
  auto **Guids = static_cast<EFI_GUID **>(Block);
  // The block holds pointers into the protocol entries, not copies of the GUIDs. They stay valid
  // after the interface is removed, because entries live until FreeAllHandles; the caller owns
  // only the array.
  for (UINTN Index = 0; Index < Count; ++Index) Guids[Index] = &H->Interfaces[Index]->Protocol->Guid;
  *ProtocolBuffer = Guids;
  *ProtocolBufferCount = Count;
  return EFI_SUCCESS;
}

// One GUID and interface argument. The pairs are collected up front because a variable argument
// list cannot easily be walked backwards for the rollback.
struct Pair {
  const EFI_GUID *Guid;
  VOID *Interface;
};

// Installs all the pairs or none. The arguments are read and device paths checked before the first
// change, and a failure partway undoes the pairs already installed.
EFI_STATUS BsInstallMultipleProtocolInterfaces(EFI_HANDLE *UserHandle, ...) {
  HOST_ENTER();
  EFI_HANDLE Caller = HOST_CALLER();
  if (UserHandle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<Pair> Pairs;
  va_list Args;
  va_start(Args, UserHandle);
  for (;;) {
    auto *Guid = va_arg(Args, const EFI_GUID *);
    // Only a null GUID ends the list. A null interface pointer is an ordinary value and is kept.
    if (Guid == nullptr) break;
    auto *Interface = va_arg(Args, VOID *);
    Pairs.push_back({Guid, Interface});
  }
  va_end(Args);
  if (Pairs.empty()) return EFI_INVALID_PARAMETER;
  // A device path that some handle already carries exactly would give two handles one identity.
  for (const Pair &Item : Pairs) {
    if (!SameGuid(*Item.Guid, gEfiDevicePathProtocolGuid) || Item.Interface == nullptr) continue;
    // A local copy, because LocateDevicePathCore moves the pointer past the part it matched. If a
    // handle carries the whole path, the copy stops at the end node and the install is refused; if
    // a handle carries only a parent path, nodes remain and it goes ahead.
    auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Item.Interface);
    EFI_HANDLE Existing = nullptr;
    if (LocateDevicePathCore(&gEfiDevicePathProtocolGuid, &Path, &Existing) == EFI_SUCCESS && IsEndNode(Path)) {
      return EFI_ALREADY_STARTED;
    }
  }
  EFI_HANDLE Original = *UserHandle;
  // Held across the whole loop, so notification functions at this level or below wait until every
  // pair is in place. The restore inside InstallInterface only returns to this level.
  EFI_TPL Old = RaiseTplCore(TPL_NOTIFY);
  EFI_STATUS Status = EFI_SUCCESS;
  size_t Done = 0;
  for (; Done < Pairs.size(); ++Done) {
    Status = InstallInterface(UserHandle, Pairs[Done].Guid, Pairs[Done].Interface, true, Caller);
    if (EFI_ERROR(Status)) break;
  }
  if (EFI_ERROR(Status)) {
    // Done is the index of the pair that failed, so a failure at 2 removes 1 and then 0. The
    // handle is validated on each pass because removing its last interface frees it.
    while (Done-- > 0) {
      Handle *H = AsHandle(*UserHandle);
      Interface *I = H ? FindInterface(H, *Pairs[Done].Guid) : nullptr;
      if (I != nullptr) RemoveInterface(H, I);
    }
    *UserHandle = Original;
  }
  RestoreTplCore(Old);
  return Status;
}

EFI_STATUS BsUninstallMultipleProtocolInterfaces(EFI_HANDLE UserHandle, ...) {
  HOST_ENTER();
  EFI_HANDLE Caller = HOST_CALLER();
  std::vector<Pair> Pairs;
  va_list Args;
  va_start(Args, UserHandle);
  for (;;) {
    auto *Guid = va_arg(Args, const EFI_GUID *);
    if (Guid == nullptr) break;
    auto *Interface = va_arg(Args, VOID *);
    Pairs.push_back({Guid, Interface});
  }
  va_end(Args);
  EFI_STATUS Status = EFI_SUCCESS;
  size_t Done = 0;
  for (; Done < Pairs.size(); ++Done) {
    Status = UninstallInterface(UserHandle, Pairs[Done].Guid, Pairs[Done].Interface);
    if (EFI_ERROR(Status)) break;
  }
  // Replays in reverse, so a failure at index 2 reinstalls 1 and then 0. Target keeps its value
  // between passes: if the first install has to create a handle, the later ones join it.
  if (EFI_ERROR(Status)) {
    // Put back what was removed; the handle may have gone with its last protocol.
    EFI_HANDLE Target = AsHandle(UserHandle) ? UserHandle : nullptr;
    while (Done-- > 0) InstallInterface(&Target, Pairs[Done].Guid, Pairs[Done].Interface, true, Caller);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

}  // namespace

bool ValidHandle(EFI_HANDLE H) { return AsHandle(H) != nullptr; }

// Turns a caller's handle into a record without dereferencing it until it is known to be live.
// Null, freed or foreign pointers give nullptr, as does a call before the platform exists.
Handle *AsHandle(EFI_HANDLE H) {
  if (gPlatform == nullptr || H == nullptr) return nullptr;
  auto *Record = static_cast<Handle *>(H);
  // Most calls name the same one or two handles again and again (an image and the agent it opens with).
  Platform &S = P();
  if (Record == S.LastLiveHandles[0] || Record == S.LastLiveHandles[1]) return Record;
  if (!S.LiveHandles.count(Record)) return nullptr;
  // The slots hold the two latest set lookups, and hits do not reorder them. For A, B, A, B the
  // first two calls search the set and the rest are answered from the cache.
  S.LastLiveHandles[1] = S.LastLiveHandles[0];
  S.LastLiveHandles[0] = Record;
  return Record;
}

// InstallInterface refuses a second copy of a protocol on one handle, so the first match is the
// only one. H must be live, since it is read directly.
Interface *FindInterface(Handle *H, const EFI_GUID &Protocol) {
  for (Interface *I : H->Interfaces) {
    if (SameGuid(I->Protocol->Guid, Protocol)) return I;
  }
  return nullptr;
}

// A null *UserHandle asks for a new handle, which is written back. A null Pointer is accepted, so
// a protocol can be installed as a bare marker.
EFI_STATUS InstallInterface(EFI_HANDLE *UserHandle, const EFI_GUID *Protocol, VOID *Pointer, bool Notify,
                            EFI_HANDLE Installer) {
  if (UserHandle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  Handle *H = nullptr;
  if (*UserHandle != nullptr) {
    H = AsHandle(*UserHandle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    if (FindInterface(H, *Protocol) != nullptr) return EFI_INVALID_PARAMETER;
  }
  // The lists, the handle written back and the queues are all updated before the TPL drops again.
  EFI_TPL Old = RaiseTplCore(TPL_NOTIFY);
  if (H == nullptr) H = NewHandle();
  auto *I = new Interface{EntryFor(*Protocol, true), H, Pointer, {}, Installer};
  H->Interfaces.push_back(I);
  I->Protocol->Interfaces.push_back(I);
  *UserHandle = H;
  ++P().MapKey;
  if (Notify) NotifyInstalled(I);
  RestoreTplCore(Old);
  return EFI_SUCCESS;
}

EFI_STATUS UninstallInterface(EFI_HANDLE UserHandle, const EFI_GUID *Protocol, VOID *Pointer) {
  Handle *H = AsHandle(UserHandle);
  if (H == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  Interface *I = FindInterface(H, *Protocol);
  if (I == nullptr || I->Pointer != Pointer) return EFI_NOT_FOUND;
  if (!ReleaseUsers(H, *Protocol, Pointer)) return EFI_ACCESS_DENIED;
  if (!StillInstalled(H, *Protocol, Pointer)) return EFI_SUCCESS;  // a driver's Stop removed it already
  // The interface is looked up again because ReleaseUsers may have run driver code, after which
  // the earlier pointer can no longer be relied on.
  RemoveInterface(H, FindInterface(H, *Protocol));
  return EFI_SUCCESS;
}

// Skips ReleaseUsers: no driver is asked to stop, and the open records go with the interface. H
// may be freed as well.
void ForceRemoveInterface(Handle *H, Interface *I) { RemoveInterface(H, I); }

// Validates the request, finds the interface, settles conflicts for driver and exclusive opens,
// then records the open. Conflicts can run driver code through DisconnectCore.
EFI_STATUS Open(EFI_HANDLE UserHandle, const EFI_GUID *Protocol, VOID **Pointer, EFI_HANDLE Agent,
                EFI_HANDLE Controller, UINT32 Attributes) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes != kTest && Pointer == nullptr) return EFI_INVALID_PARAMETER;
  Handle *H = AsHandle(UserHandle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  switch (Attributes) {
    case kByChild:
      // A child open needs a controller other than the handle being opened, so a handle cannot
      // become its own child.
      if (!ValidHandle(Agent) || !ValidHandle(Controller) || UserHandle == Controller) return EFI_INVALID_PARAMETER;
      break;
    case kByDriver:
    case kByDriver | kExclusive:
      if (!ValidHandle(Agent) || !ValidHandle(Controller)) return EFI_INVALID_PARAMETER;
      break;
    case kExclusive:
      if (!ValidHandle(Agent)) return EFI_INVALID_PARAMETER;
      break;
    case kByHandle:
    case kGet:
    case kTest:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  Interface *I = FindInterface(H, *Protocol);
  if (I == nullptr) {
    if (Pointer != nullptr) *Pointer = nullptr;
    return EFI_UNSUPPORTED;
  }
  VOID *Found = I->Pointer;
  auto Give = [&](EFI_STATUS Status) {
    // EFI_ALREADY_STARTED is an error code but still hands over the interface, because the agent
    // already has it open. Other errors clear the output, and a test open leaves it untouched.
    if (Pointer != nullptr && Attributes != kTest) {
      *Pointer = EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED ? nullptr : Found;
    }
    return Status;
  };

  if (Attributes & (kByDriver | kExclusive)) {
    // The flags are judged only after the loop, so the agent's own open wins wherever it stands in
    // the list. Example: A holds BY_DRIVER|EXCLUSIVE; A asking BY_DRIVER gets EFI_ALREADY_STARTED,
    // while B gets EFI_ACCESS_DENIED.
    bool Exclusive = false;
    bool ByDriver = false;
    for (const OpenEntry &O : I->Opens) {
      if (O.Attributes & kExclusive) Exclusive = true;
      if (O.Attributes & kByDriver) ByDriver = true;
      // The same driver asking again: BY_DRIVER matches any of its driver opens, BY_DRIVER|EXCLUSIVE only its own kind.
      if ((Attributes & kByDriver) && (O.Attributes & kByDriver) && O.Agent == Agent &&
          (Attributes == kByDriver || O.Attributes == (kByDriver | kExclusive))) {
        return Give(EFI_ALREADY_STARTED);
      }
    }
    if (Exclusive) return Give(EFI_ACCESS_DENIED);
    if (ByDriver) {
      if (Attributes == kByDriver) return Give(EFI_ACCESS_DENIED);
      // Exclusive access takes the interface from the drivers using it, if they let go.
      std::vector<EFI_HANDLE> Tried;
      for (;;) {
        if (!StillInstalled(H, *Protocol, Found)) return Give(EFI_UNSUPPORTED);
        I = FindInterface(H, *Protocol);
        EFI_HANDLE Holder = nullptr;
        for (const OpenEntry &O : I->Opens) {
          if (O.Attributes & kByDriver) {
            Holder = O.Agent;
            break;
          }
        }
        if (Holder == nullptr) break;
        // A holder that was disconnected and is still listed will not let go, so the request is
        // denied instead of looping.
        if (std::find(Tried.begin(), Tried.end(), Holder) != Tried.end()) return Give(EFI_ACCESS_DENIED);
        Tried.push_back(Holder);
        if (EFI_ERROR(DisconnectCore(UserHandle, Holder, nullptr))) return Give(EFI_ACCESS_DENIED);
      }
    }
  }

  if (Attributes == kTest) return EFI_SUCCESS;
  if (Agent == nullptr && (Attributes == kByHandle || Attributes == kGet)) return Give(EFI_SUCCESS);
  for (OpenEntry &O : I->Opens) {
    // A repeat of the same agent, controller and mode shares one record: two identical opens leave
    // a single entry with OpenCount 2.
    if (O.Agent == Agent && O.Controller == Controller && O.Attributes == Attributes) {
      ++O.OpenCount;
      return Give(EFI_SUCCESS);
    }
  }
  I->Opens.push_back({Agent, Controller, Attributes, 1});
  return Give(EFI_SUCCESS);
}

// Removes every record of this agent and controller, whatever its mode or OpenCount, so one close
// ends several opens. A null Controller matches only records made without one.
EFI_STATUS Close(EFI_HANDLE UserHandle, const EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  Handle *H = AsHandle(UserHandle);
  if (H == nullptr || Protocol == nullptr || !ValidHandle(Agent)) return EFI_INVALID_PARAMETER;
  if (Controller != nullptr && !ValidHandle(Controller)) return EFI_INVALID_PARAMETER;
  Interface *I = FindInterface(H, *Protocol);
  if (I == nullptr) return EFI_NOT_FOUND;
  size_t Before = I->Opens.size();
  I->Opens.erase(std::remove_if(I->Opens.begin(), I->Opens.end(),
                                [&](const OpenEntry &O) { return O.Agent == Agent && O.Controller == Controller; }),
                 I->Opens.end());
  return I->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Measures the whole path, including further instances and the final end node, unlike
// InstanceSize. Example: nodes of 12 and 6 bytes and a 4-byte end node give 22. A length below the
// header size ends the count with what was added so far.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  const auto *Node = Path;
  UINTN Size = 0;
  for (UINTN Guard = 0; Guard < 65536; ++Guard) {
    UINT16 Length = NodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    Size += Length;
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + Length);
  }
  return Size;
}

// Finds the handle with the protocol whose device path is the longest leading part of the given
// one. The outputs are written only on success, with *DevicePath left at the first unmatched node.
EFI_STATUS LocateDevicePathCore(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device) {
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_DEVICE_PATH_PROTOCOL *Source = *DevicePath;
  UINTN SourceSize = InstanceSize(Source);
  Handle *Best = nullptr;
  UINTN BestSize = 0;
  for (Handle *H : P().Handles) {
    if (FindInterface(H, *Protocol) == nullptr) continue;
    Interface *Path = FindInterface(H, gEfiDevicePathProtocolGuid);
    if (Path == nullptr || Path->Pointer == nullptr) continue;
    auto *Candidate = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path->Pointer);
    UINTN Size = InstanceSize(Candidate);
    // The size test comes first so that memcmp never reads past the source's first instance.
    if (Size > SourceSize || std::memcmp(Candidate, Source, Size) != 0) continue;
    // Example: for an 18-byte source, a handle matching all 18 bytes beats one matching 12. On a
    // tie the earlier created handle stays, as only a larger size replaces it.
    if (Best == nullptr || Size > BestSize) {
      Best = H;
      BestSize = Size;
    }
  }
  if (Best == nullptr) return EFI_NOT_FOUND;
  *Device = Best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(Source) + BestSize);
  return EFI_SUCCESS;
}

// Drops records where the handle is the agent, under any controller. No driver is stopped, and
// records naming the handle only as controller stay.
void CloseOpensByAgent(EFI_HANDLE Agent) {
  for (Handle *H : P().Handles) {
    for (Interface *I : H->Interfaces) {
      I->Opens.erase(
          std::remove_if(I->Opens.begin(), I->Opens.end(), [&](const OpenEntry &O) { return O.Agent == Agent; }),
          I->Opens.end());
    }
  }
}

// Registrations hold a plain pointer to their event, so they must go before the event is freed, or
// NotifyInstalled would signal freed memory. Leaving the set as well makes AsRegistration refuse
// the old key.
void DropRegistrationsOf(Event *E) {
  Platform &S = P();
  for (ProtocolEntry *Entry : S.ProtocolOrder) {
    auto &List = Entry->Notifies;
    for (auto It = List.begin(); It != List.end();) {
      if ((*It)->Notify == E) {
        S.Registrations.erase(*It);
        delete *It;
        It = List.erase(It);
      } else {
        ++It;
      }
    }
  }
}

// Counts the installer's interfaces and, when NewInstaller is not null, hands them over in the
// same pass. A null NewInstaller only counts.
UINTN InterfacesInstalledBy(EFI_HANDLE Installer, EFI_HANDLE NewInstaller) {
  UINTN Count = 0;
  for (Handle *H : P().Handles) {
    for (Interface *I : H->Interfaces) {
      if (I->Installer != Installer) continue;
      ++Count;
      if (NewInstaller != nullptr) I->Installer = NewInstaller;
    }
  }
  return Count;
}

// Low is included and High is not: for 0x1000 to 0x2000, a pointer of 0x1000 matches and 0x2000
// does not. Only the interface's start address is tested.
bool AnyInterfaceIn(uintptr_t Low, uintptr_t High) {
  for (Handle *H : P().Handles) {
    for (Interface *I : H->Interfaces) {
      auto Address = reinterpret_cast<uintptr_t>(I->Pointer);
      if (Address >= Low && Address < High) return true;
    }
  }
  return false;
}

// Tears everything down without stopping drivers or signalling events. Interfaces are deleted
// directly because RemoveInterface would change the lists being walked. Registrations are freed
// through their protocol's Notifies list; the set holds the same pointers and is only cleared.
void FreeAllHandles() {
  Platform &S = P();
  for (Handle *H : S.Handles) {
    for (Interface *I : H->Interfaces) delete I;
    delete H;
  }
  S.Handles.clear();
  S.LiveHandles.clear();
  S.LastLiveHandles[0] = S.LastLiveHandles[1] = nullptr;
  for (ProtocolEntry *Entry : S.ProtocolOrder) {
    for (Registration *R : Entry->Notifies) delete R;
    delete Entry;
  }
  S.ProtocolOrder.clear();
  S.Protocols.clear();
  S.Registrations.clear();
}

// The service functions above are local to this source file, so callers reach them only through
// the pointers stored in this table.
void InstallHandleServices(EFI_BOOT_SERVICES &Bs) {
  Bs.InstallProtocolInterface = BsInstallProtocolInterface;
  Bs.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  Bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  Bs.HandleProtocol = BsHandleProtocol;
  Bs.RegisterProtocolNotify = BsRegisterProtocolNotify;
  Bs.LocateHandle = BsLocateHandle;
  Bs.LocateDevicePath = BsLocateDevicePath;
  Bs.OpenProtocol = BsOpenProtocol;
  Bs.CloseProtocol = BsCloseProtocol;
  Bs.OpenProtocolInformation = BsOpenProtocolInformation;
  Bs.ProtocolsPerHandle = BsProtocolsPerHandle;
  Bs.LocateHandleBuffer = BsLocateHandleBuffer;
  Bs.LocateProtocol = BsLocateProtocol;
  Bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
}

}  // namespace host::core
