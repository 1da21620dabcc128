// EFI_HII_DATABASE_PROTOCOL: package lists with their own copies of the packages, package
// notifications, export. Keyboard layouts are not kept (EFI_NOT_FOUND).
#include <algorithm>
#include <cstring>

#include "host/services/HiiStore.h"
#include "host/services/Services.h"
#include "host/services/ServicesInternal.h"
#include "uefi/Protocol/FormBrowser.h"

namespace host::services {
namespace detail {
namespace {

// Keeps HII package lists in memory, splits incoming binary lists into checked private copies, and
// calls registered listeners when packages arrive, leave or are exported. Incoming bytes pass
// through ReadPackages before the database is touched, so a malformed list changes nothing. Lists
// and registrations live in two vectors that ResetHiiDatabase clears together; FindList turns a
// handle into its record, for the string protocol as well. Listeners run inside the call that
// triggers them and may call back into the database, which is why UpdatePackageList looks its
// handle up again after each notification.
struct Notification {
  EFI_HANDLE Handle;
  UINT8 PackageType;
  EFI_GUID PackageGuid;
  EFI_HII_DATABASE_NOTIFY Function;
  EFI_HII_DATABASE_NOTIFY_TYPE Kinds;
};

// Lists stay in the order they were added.
std::vector<std::unique_ptr<HiiPackageList>> gLists;
// In order of registration, which is also the order in which NotifyPackage calls the functions.
std::vector<std::unique_ptr<Notification>> gNotifications;

// Handles are opaque numbers, never addresses and never handed out twice: a handle kept after its list
// was removed can not come to name another list. The values are not valid addresses, so a caller that
// dereferences one faults at once.
void *NewHandle() {
  // One counter serves both package lists and notifications, so the two kinds of handle can not
  // collide. It is raised before use and shifted by 4: the first handle ends in 0x10, the second
  // in 0x20, and none is null.
  static UINTN Counter = 0;
  return reinterpret_cast<void *>((UINTN)0x4849490000000000ULL + (++Counter << 4));
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

// Packages lie at any byte offset within a list, so the header is copied to an aligned local
// before its length bit-field is read.
UINT32 PackageLength(const UINT8 *At) {
  EFI_HII_PACKAGE_HEADER H;
  std::memcpy(&H, At, sizeof H);
  return H.Length;
}

// The GUID directly follows the 4-byte package header. For other package types, or one too short
// to hold a GUID, the result is false and *Guid is left unset.
bool GuidOfPackage(const HiiPackage &P, EFI_GUID *Guid) {
  if (P.Type != EFI_HII_PACKAGE_TYPE_GUID || P.Bytes.size() < sizeof(EFI_HII_GUID_PACKAGE_HDR)) return false;
  std::memcpy(Guid, P.Bytes.data() + 4, sizeof *Guid);
  return true;
}

// A forms package: opcodes that fit the package, and scopes that all close (an end never without one).
bool FormsPackageIsWhole(const UINT8 *Package, size_t Length) {
  // Byte 1 of an opcode holds its length in the low 7 bits and the scope flag in bit 7. In a
  // 12-byte package, 0x86 at offset 5 means 6 bytes and a new scope (Depth 1, At 10); an end
  // opcode with length 2 then brings Depth to 0 and At to 12, so the package is whole.
  size_t Depth = 0;
  for (size_t At = sizeof(EFI_HII_PACKAGE_HEADER); At < Length;) {
    if (Length - At < 2) return false;
    size_t OpLength = Package[At + 1] & 0x7F;
    // A length below 2 would not cover the opcode's own header, and a length of 0 would keep the
    // loop in place forever.
    if (OpLength < 2 || OpLength > Length - At) return false;
    if (Package[At] == EFI_IFR_END_OP) {
      if (Depth == 0) return false;
      --Depth;
    } else if ((Package[At + 1] & 0x80) != 0) {
      ++Depth;
    }
    At += OpLength;
  }
  return Depth == 0;
}

// A device-path package: nodes within the package, the last one the end of the entire path.
bool DevicePathPackageIsWhole(const UINT8 *Package, size_t Length) {
  // The caller has already checked that Length covers the package header, so the unsigned
  // subtraction can not wrap. Each later step stays within Length because of the check on
  // NodeLength.
  for (size_t At = sizeof(EFI_HII_PACKAGE_HEADER); Length - At >= 4;) {
    // Little-endian, byte by byte: 0x0C then 0x00 is a node of 12 bytes.
    size_t NodeLength = Package[At + 2] | Package[At + 3] << 8;
    if (NodeLength < 4 || NodeLength > Length - At) return false;
    if (Package[At] == END_DEVICE_PATH_TYPE && Package[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return At + NodeLength == Length;
    At += NodeLength;
  }
  // Fewer than 4 bytes are left and no end node was met. An empty package body ends here too.
  return false;
}

// A simple-font package: its narrow (22 bytes) and wide (44 bytes) glyphs as counted lie within it. The
// package's length bounds it; bytes after the glyph arrays (padding) are allowed and ignored.
// A font package: its header size and the offset of its glyph blocks lie within it.
bool FontPackageIsWhole(UINT8 Type, const UINT8 *Package, size_t Length) {
  if (Type == EFI_HII_PACKAGE_SIMPLE_FONTS) {
    if (Length < 8) return false;
    size_t Narrow = LoadLe<UINT16>(Package + 4), Wide = LoadLe<UINT16>(Package + 6);
    // Two narrow glyphs and one wide need 8 + 44 + 44 = 96 bytes. The counts are 16 bits wide, so
    // the sum can not overflow.
    return 8 + Narrow * 22 + Wide * 44 <= Length;
  }
  // Header, HdrSize, GlyphBlockOffset, the cell's glyph info (10 bytes), FontStyle, then the family name.
  constexpr size_t FixedHeader = 4 + 4 + 4 + 10 + 4;
  // The 2 extra bytes leave room for at least one character of the family name, its terminator, so
  // the shortest header is 28 bytes.
  if (Length < FixedHeader + 2) return false;
  UINT32 HeaderSize = LoadLe<UINT32>(Package + 4), GlyphBlocks = LoadLe<UINT32>(Package + 8);
  // Glyph blocks may not overlap the header and must start before the package ends, which leaves
  // at least one byte for them.
  return HeaderSize >= FixedHeader + 2 && HeaderSize <= Length && GlyphBlocks >= HeaderSize && GlyphBlocks < Length;
}

// Splits and checks a package list: lengths within the list, an end package exactly at its end,
// string packages well formed. The end package itself is not returned.
EFI_STATUS ReadPackages(const EFI_HII_PACKAGE_LIST_HEADER *List, std::vector<HiiPackage> *Out) {
  const UINT8 *Base = reinterpret_cast<const UINT8 *>(List);
  // The list header is a 16-byte GUID followed by the total length, which counts the header and
  // the end package. The shortest list accepted is therefore 20 + 4 = 24 bytes.
  UINT32 Total = LoadLe<UINT32>(Base + 16);
  if (Total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER)) return EFI_INVALID_PARAMETER;
  size_t At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (;;) {
    // At never exceeds Total, so the subtraction can not wrap. This check comes before the package
    // header is read, as that read needs 4 bytes.
    if (Total - At < sizeof(EFI_HII_PACKAGE_HEADER)) return EFI_INVALID_PARAMETER;
    UINT32 Length = PackageLength(Base + At);
    UINT8 Type = Base[At + 3];
    if (Length < sizeof(EFI_HII_PACKAGE_HEADER) || Length > Total - At) return EFI_INVALID_PARAMETER;
    // With a total of 40, a 16-byte package at 20 leads to the end package at 36, and 36 + 4
    // matches. An end package that stops earlier makes the whole list invalid, as does a list that
    // runs out without one.
    if (Type == EFI_HII_PACKAGE_END) return At + Length == Total ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    HiiPackage P;
    P.Type = Type;
    P.Bytes.assign(Base + At, Base + At + Length);
    if (Type == EFI_HII_PACKAGE_STRINGS) {
      // The parsed table is kept beside the raw bytes: the string protocol works on the table,
      // while export copies the bytes.
      auto Parsed = ParseStringPackage(P.Bytes.data(), P.Bytes.size());
      if (!Parsed) return EFI_INVALID_PARAMETER;
      P.Strings = std::make_unique<HiiStringPackage>(std::move(*Parsed));
    }
    if (Type == EFI_HII_PACKAGE_TYPE_GUID && Length < sizeof(EFI_HII_GUID_PACKAGE_HDR)) return EFI_INVALID_PARAMETER;
    if (Type == EFI_HII_PACKAGE_FORMS && !FormsPackageIsWhole(P.Bytes.data(), Length)) return EFI_INVALID_PARAMETER;
    if (Type == EFI_HII_PACKAGE_DEVICE_PATH && !DevicePathPackageIsWhole(P.Bytes.data(), Length))
      return EFI_INVALID_PARAMETER;
    if ((Type == EFI_HII_PACKAGE_FONTS || Type == EFI_HII_PACKAGE_SIMPLE_FONTS) &&
        !FontPackageIsWhole(Type, P.Bytes.data(), Length))
      return EFI_INVALID_PARAMETER;
    // Packages found before a later failure stay in Out, so callers must drop the vector when the
    // status is an error.
    Out->push_back(std::move(P));
    At += Length;
  }
}

// Wraps a device path, its end node included, in a package header: a 24-byte path gives a 28-byte
// package. Size must be the non-zero result of PathSize for the same path.
HiiPackage DevicePathPackage(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Size) {
  HiiPackage P;
  P.Type = EFI_HII_PACKAGE_DEVICE_PATH;
  P.Bytes.resize(sizeof(EFI_HII_PACKAGE_HEADER) + Size);
  EFI_HII_PACKAGE_HEADER H;
  H.Length = (UINT32)P.Bytes.size();
  H.Type = EFI_HII_PACKAGE_DEVICE_PATH;
  std::memcpy(P.Bytes.data(), &H, sizeof H);
  std::memcpy(P.Bytes.data() + sizeof H, Path, Size);
  return P;
}

void NotifyAll(const HiiPackageList &List, EFI_HII_DATABASE_NOTIFY_TYPE Kind) {
  // The package vector may change under a notification function; walk a snapshot by index.
  for (size_t I = 0; I < List.Packages.size(); ++I) NotifyPackage(List.Packages[I], List.Handle, Kind);
}

// Compares addresses only and does not read through List, so it can be asked about a record that
// has already been destroyed.
bool Listed(const HiiPackageList *List) {
  return std::any_of(gLists.begin(), gLists.end(), [&](const auto &L) { return L.get() == List; });
}

// Counts the 20-byte list header and the 4-byte end package that is not stored, so a list without
// packages still exports as 24 bytes.
size_t ExportSize(const HiiPackageList &List) {
  size_t Size = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  for (const HiiPackage &P : List.Packages) Size += P.Bytes.size();
  return Size;
}

// Out must have room for ExportSize bytes. The returned pointer is just past the end package,
// which lets the caller write several lists back to back.
UINT8 *ExportInto(const HiiPackageList &List, UINT8 *Out) {
  UINT32 Size = (UINT32)ExportSize(List);
  std::memcpy(Out, &List.Guid, sizeof List.Guid);
  StoreLe<UINT32>(Out + 16, Size);
  Out += sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (const HiiPackage &P : List.Packages) {
    std::memcpy(Out, P.Bytes.data(), P.Bytes.size());
    Out += P.Bytes.size();
  }
  // The end package is rebuilt here because ReadPackages drops it: a 24-bit little-endian length
  // of 4, then the type.
  const UINT8 End[4] = {4, 0, 0, EFI_HII_PACKAGE_END};
  std::memcpy(Out, End, sizeof End);
  return Out + sizeof End;
}

EFI_STATUS NewPackageList(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                          EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  if (PackageList == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  auto List = std::make_unique<HiiPackageList>();
  // Taken before the packages are parsed, since the duplicate check below needs the GUID. Two
  // lists with the same GUID and a null driver handle count as duplicates too.
  std::memcpy(&List->Guid, &PackageList->PackageListGuid, sizeof List->Guid);
  List->DriverHandle = DriverHandle;
  // A list GUID is published once per driver handle.
  for (const auto &Other : gLists)
    if (SameGuid(Other->Guid, List->Guid) && Other->DriverHandle == DriverHandle) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = ReadPackages(PackageList, &List->Packages);
  if (EFI_ERROR(Status)) return Status;
  // A driver's device path is added only when the list brings none of its own. A driver handle
  // without the protocol, or with a malformed path of size 0, is no error: the list just goes
  // without that package.
  if (DriverHandle != nullptr && std::none_of(List->Packages.begin(), List->Packages.end(), [](const HiiPackage &P) {
        return P.Type == EFI_HII_PACKAGE_DEVICE_PATH;
      })) {
    void *Path = nullptr;
    if (host::SystemTable()->BootServices->HandleProtocol(DriverHandle, &gEfiDevicePathProtocolGuid, &Path) ==
            EFI_SUCCESS &&
        Path != nullptr) {
      size_t Size = PathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
      if (Size != 0) List->Packages.push_back(DevicePathPackage(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), Size));
    }
  }
  List->Handle = NewHandle();
  // The move below empties List, so the record is reached through this pointer. Since the vector
  // owns records through unique_ptr, their addresses hold when it grows.
  HiiPackageList *Record = List.get();
  // Published only once nothing can fail any more, and before the listeners run, so that they can
  // look up the new handle.
  gLists.push_back(std::move(List));
  *Handle = Record->Handle;
  NotifyAll(*Record, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  return EFI_SUCCESS;
}

EFI_STATUS RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle) {
  HiiPackageList *List = FindList(Handle);
  if (List == nullptr) return EFI_NOT_FOUND;
  // Announced before the erase, while the handle still resolves and listeners can read the
  // packages.
  NotifyAll(*List, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  // A notification function may have removed the list already.
  auto It = std::find_if(gLists.begin(), gLists.end(), [&](const auto &L) { return L.get() == List; });
  if (It != gLists.end()) gLists.erase(It);
  return EFI_SUCCESS;
}

// Each package of the new list replaces every package of its type (GUID packages: of its GUID).
EFI_STATUS UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle,
                             const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  if (PackageList == nullptr) return EFI_INVALID_PARAMETER;
  HiiPackageList *List = FindList(Handle);
  if (List == nullptr) return EFI_NOT_FOUND;
  std::vector<HiiPackage> Incoming;
  // Parsed into a separate vector first, so that a malformed update leaves the list and its change
  // count as they were.
  EFI_STATUS Status = ReadPackages(PackageList, &Incoming);
  if (EFI_ERROR(Status)) return Status;
  // Raised once per call, however many packages are replaced, and before the listeners run, so
  // they already see the new count. An update with no packages but the end package raises it too.
  ++List->Changes;
  // With one incoming forms package, a list of strings, forms, forms loses both forms packages and
  // keeps the strings. The GUID comparison applies only when both packages yield a GUID; for other
  // types a matching type is enough.
  auto Replaced = [&](const HiiPackage &Old) {
    for (const HiiPackage &New : Incoming) {
      if (New.Type != Old.Type) continue;
      EFI_GUID A, B;
      if (GuidOfPackage(New, &A) && GuidOfPackage(Old, &B) && !SameGuid(A, B)) continue;
      return true;
    }
    return false;
  };
  for (size_t I = 0; I < List->Packages.size();) {
    if (!Replaced(List->Packages[I])) {
      ++I;
      continue;
    }
    // Listeners hear of the package while it is still in the list.
    NotifyPackage(List->Packages[I], Handle, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
    // The listener may have removed the list, which leaves List dangling. Asking by handle is
    // reliable because handles are not reused; the update then ends with success, as nothing is
    // left to change.
    if (FindList(Handle) == nullptr) return EFI_SUCCESS;
    if (I < List->Packages.size()) List->Packages.erase(List->Packages.begin() + (ptrdiff_t)I);
  }
  for (HiiPackage &New : Incoming) {
    // New packages go to the end, so a replaced package does not keep its old place in the list.
    List->Packages.push_back(std::move(New));
    NotifyPackage(List->Packages.back(), Handle, EFI_HII_DATABASE_NOTIFY_ADD_PACK);
    if (FindList(Handle) == nullptr) return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *, UINT8 PackageType, const EFI_GUID *PackageGuid,
                            UINTN *HandleBufferLength, EFI_HII_HANDLE *Handle) {
  if (HandleBufferLength == nullptr) return EFI_INVALID_PARAMETER;
  if (*HandleBufferLength > 0 && Handle == nullptr) return EFI_INVALID_PARAMETER;
  // A GUID is required for the GUID package type and refused for any other, including the
  // all-types value.
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> Found;
  for (const auto &List : gLists) {
    // Asking for all types matches even a list that holds no packages.
    bool Match = PackageType == EFI_HII_PACKAGE_TYPE_ALL;
    for (const HiiPackage &P : List->Packages) {
      if (Match) break;
      if (P.Type != PackageType) continue;
      EFI_GUID G;
      Match = PackageGuid == nullptr || (GuidOfPackage(P, &G) && SameGuid(G, *PackageGuid));
    }
    if (Match) Found.push_back(List->Handle);
  }
  // Reported ahead of any size check, and *HandleBufferLength stays unchanged.
  if (Found.empty()) return EFI_NOT_FOUND;
  UINTN Needed = Found.size() * sizeof(EFI_HII_HANDLE);
  // A length of 0 with a null Handle passes the checks above and serves as a size query. Three
  // matching lists need 24 bytes with 8-byte handles; each list appears once, however many of its
  // packages match.
  if (*HandleBufferLength < Needed) {
    *HandleBufferLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *HandleBufferLength = Needed;
  std::memcpy(Handle, Found.data(), Needed);
  return EFI_SUCCESS;
}

// One list, or every list one after the other when Handle is null.
EFI_STATUS ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle, UINTN *BufferSize,
                              EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*BufferSize > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<HiiPackageList *> Lists;
  if (Handle != nullptr) {
    HiiPackageList *List = FindList(Handle);
    if (List == nullptr) return EFI_NOT_FOUND;
    Lists.push_back(List);
  } else {
    for (const auto &L : gLists) Lists.push_back(L.get());
  }
  size_t Needed = 0;
  for (HiiPackageList *L : Lists) Needed += ExportSize(*L);
  // Tested before anyone is notified, so a plain size query does not trigger export notifications.
  // With a null handle and an empty database Needed is 0, and the call succeeds with nothing
  // written.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (HiiPackageList *L : Lists) NotifyAll(*L, EFI_HII_DATABASE_NOTIFY_EXPORT_PACK);
  // Notification functions may have changed the database: measure again before writing.
  Lists.erase(std::remove_if(Lists.begin(), Lists.end(), [](HiiPackageList *L) { return !Listed(L); }), Lists.end());
  size_t Written = 0;
  for (HiiPackageList *L : Lists) Written += ExportSize(*L);
  // A list that grew during the notifications can make a buffer that was large enough too small.
  // The caller gets the new size and must call again, which notifies the listeners again.
  if (*BufferSize < Written) {
    *BufferSize = Written;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT8 *Out = reinterpret_cast<UINT8 *>(Buffer);
  for (HiiPackageList *L : Lists) Out = ExportInto(*L, Out);
  *BufferSize = Written;
  return EFI_SUCCESS;
}

EFI_STATUS RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8 PackageType, const EFI_GUID *PackageGuid,
                                 EFI_HII_DATABASE_NOTIFY PackageNotifyFn, EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                 EFI_HANDLE *NotifyHandle) {
  constexpr EFI_HII_DATABASE_NOTIFY_TYPE AllKinds =
      EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK | EFI_HII_DATABASE_NOTIFY_EXPORT_PACK |
      EFI_HII_DATABASE_NOTIFY_ADD_PACK;
  if (PackageNotifyFn == nullptr || NotifyHandle == nullptr) return EFI_INVALID_PARAMETER;
  // At least one kind must be asked for, and a bit outside the four known kinds is refused.
  if (NotifyType == 0 || (NotifyType & ~AllKinds) != 0) return EFI_INVALID_PARAMETER;
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  // Registering the same function twice is accepted: each registration has its own handle, and the
  // function is called once for each.
  auto N = std::make_unique<Notification>();
  N->PackageType = PackageType;
  if (PackageGuid != nullptr)
    std::memcpy(&N->PackageGuid, PackageGuid, sizeof N->PackageGuid);
  else
    std::memset(&N->PackageGuid, 0, sizeof N->PackageGuid);
  N->Function = PackageNotifyFn;
  N->Kinds = NotifyType;
  N->Handle = NewHandle();
  *NotifyHandle = N->Handle;
  gNotifications.push_back(std::move(N));
  return EFI_SUCCESS;
}

EFI_STATUS UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE NotificationHandle) {
  auto It = std::find_if(gNotifications.begin(), gNotifications.end(),
                         [&](const auto &N) { return N->Handle == NotificationHandle; });
  // Handles from NewHandle are never null, so the search above can not match a null one; it is
  // told apart here only for its status.
  if (NotificationHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (It == gNotifications.end()) return EFI_NOT_FOUND;
  // Unregistering from within a listener does not stop the round in progress, as NotifyPackage has
  // already collected its functions.
  gNotifications.erase(It);
  return EFI_SUCCESS;
}

// This and the next two members check only the pointer they name, then report that nothing was
// found. Lengths passed in are not modified.
EFI_STATUS FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *KeyGuidBufferLength, EFI_GUID *) {
  if (KeyGuidBufferLength == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
EFI_STATUS GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *KeyboardLayoutLength,
                             EFI_HII_KEYBOARD_LAYOUT *) {
  if (KeyboardLayoutLength == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}
EFI_STATUS SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *KeyGuid) {
  if (KeyGuid == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

// An unknown list handle is an invalid parameter here, unlike in the members above that answer not
// found. The driver handle returned may be null, when the list was published without one.
EFI_STATUS GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE PackageListHandle,
                                EFI_HANDLE *DriverHandle) {
  if (DriverHandle == nullptr) return EFI_INVALID_PARAMETER;
  HiiPackageList *List = FindList(PackageListHandle);
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  *DriverHandle = List->DriverHandle;
  return EFI_SUCCESS;
}

// The initializers are positional, so their order must follow the members of the protocol
// structure.
EFI_HII_DATABASE_PROTOCOL gDatabase = {
    NewPackageList,     RemovePackageList,     UpdatePackageList,       ListPackageLists,
    ExportPackageLists, RegisterPackageNotify, UnregisterPackageNotify, FindKeyboardLayouts,
    GetKeyboardLayout,  SetKeyboardLayout,     GetPackageListHandle,
};

}  // namespace

// The pointer stays good until that list is erased; adding or removing other lists does not move
// the record. Code that calls listeners must look the handle up again before using the record
// further.
HiiPackageList *FindList(EFI_HII_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  for (const auto &L : gLists)
    if (L->Handle == Handle) return L.get();
  return nullptr;
}

void NotifyPackage(const HiiPackage &Package, EFI_HII_HANDLE Handle, EFI_HII_DATABASE_NOTIFY_TYPE Kind) {
  EFI_GUID PackageGuid;
  bool HasGuid = GuidOfPackage(Package, &PackageGuid);
  // Copy what the call needs: the function may register, unregister or change packages.
  std::vector<UINT8> Bytes = Package.Bytes;
  UINT8 Type = Package.Type;
  // Functions are gathered before the first call, since a listener that registers or unregisters
  // would invalidate the loop over gNotifications. A function registered during the round is first
  // called at the next event.
  std::vector<EFI_HII_DATABASE_NOTIFY> Calls;
  for (const auto &N : gNotifications) {
    // Kinds is a bit mask: a registration for new and remove is passed over when Kind is add.
    if ((N->Kinds & Kind) == 0 || N->PackageType != Type) continue;
    if (Type == EFI_HII_PACKAGE_TYPE_GUID && (!HasGuid || !SameGuid(N->PackageGuid, PackageGuid))) continue;
    Calls.push_back(N->Function);
  }
  // The package pointer refers to the local copy and the GUID to a local variable, so a listener
  // that needs them after it returns must copy them.
  for (EFI_HII_DATABASE_NOTIFY Fn : Calls)
    Fn(Type, HasGuid ? &PackageGuid : nullptr, reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(Bytes.data()), Handle,
       Kind);
}

// Drops everything without telling the listeners. The handle counter goes on, so handles from
// before the reset do not come to name later lists.
void ResetHiiDatabase() {
  gLists.clear();
  gNotifications.clear();
}

}  // namespace detail

EFI_HII_DATABASE_PROTOCOL *HiiDatabase() { return &detail::gDatabase; }

// The views point into the stored packages and own nothing: they hold only until the list is
// changed or removed. An unknown handle gives an empty result, just like a list without packages
// of that type.
std::vector<HiiPackageView> HiiPackagesOfList(EFI_HII_HANDLE Handle, UINT8 PackageType) {
  std::vector<HiiPackageView> Out;
  detail::HiiPackageList *List = detail::FindList(Handle);
  if (List == nullptr) return Out;
  for (const detail::HiiPackage &P : List->Packages)
    if (PackageType == EFI_HII_PACKAGE_TYPE_ALL || P.Type == PackageType)
      Out.push_back({reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(P.Bytes.data()), P.Bytes.size()});
  return Out;
}

// A list starts at 1, so 0 means the handle is unknown. A caller can keep the value and compare it
// later to learn whether the packages have changed.
UINT64 HiiListChangeCount(EFI_HII_HANDLE Handle) {
  detail::HiiPackageList *List = detail::FindList(Handle);
  return List == nullptr ? 0 : List->Changes;
}

bool HiiPackageListGuid(EFI_HII_HANDLE Handle, EFI_GUID *Guid) {
  detail::HiiPackageList *List = detail::FindList(Handle);
  if (List == nullptr || Guid == nullptr) return false;
  *Guid = List->Guid;
  return true;
}

// Several drivers may publish the same list GUID; the list added first wins.
EFI_HII_HANDLE HiiPackageListWithGuid(const EFI_GUID &Guid) {
  for (const auto &List : detail::gLists) {
    if (std::memcmp(&List->Guid, &Guid, sizeof Guid) == 0) return List->Handle;
  }
  return nullptr;
}

}  // namespace host::services
