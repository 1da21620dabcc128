// PCD_PROTOCOL over the platform's token store. Tokens have a fixed size (1 for booleans, 4 for the 32-bit
// ones); a read of the wrong size gives 0 and a write of the wrong size EFI_INVALID_PARAMETER, as a typed
// token database would. Unknown tokens read as 0 and refuse writes with EFI_NOT_FOUND.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "host/Firmware.h"
#include "host/platform/PlatformServices.h"

namespace host::platform {
namespace {

// A value is kept in 64 bits whatever its Size in bytes; Size only decides which accessors match.
// Callbacks run in the order they were registered, and duplicates are kept.
struct Token {
  UINTN Size;
  UINT64 Value;
  std::vector<PCD_PROTOCOL_CALLBACK> Callbacks;
};

// The machine's tokens: kept across boots of the process (a reset), refilled by ResetPcdTokens.
std::map<UINTN, Token> &Tokens() {
  // The map's ascending key order is what GetNextToken walks by. Its nodes also stay put, so a
  // Token pointer holds until InstallPcd refills the map.
  static std::map<UINTN, Token> Store;
  return Store;
}
// False makes the next InstallPcd load the defaults.
bool gFilled = false;

// A Size of 0 matches a token of any size; otherwise a size mismatch looks the same as an unknown
// token.
Token *Find(UINTN Number, UINTN Size) {
  auto It = Tokens().find(Number);
  if (It == Tokens().end() || (Size != 0 && It->second.Size != Size)) return nullptr;
  return &It->second;
}

// Compares the contents, not the pointer, because each image may carry its own copy of the GUID.
// Null is not our space.
bool OurSpace(const EFI_GUID *Guid) {
  return Guid != nullptr && std::memcmp(Guid, &kPlatformTokenSpaceGuid, sizeof *Guid) == 0;
}

UINT64 Read(UINTN Number, UINTN Size) {
  Token *T = Find(Number, Size);
  return T == nullptr ? 0 : T->Value;
}

// Does its own lookup instead of calling Find, which could not tell an unknown token from a wrong
// size. The value is stored before the callbacks run, so a callback that reads the token sees the
// new value.
EFI_STATUS Write(UINTN Number, UINTN Size, UINT64 Value) {
  auto It = Tokens().find(Number);
  if (It == Tokens().end()) return EFI_NOT_FOUND;
  if (It->second.Size != Size) return EFI_INVALID_PARAMETER;
  It->second.Value = Value;
  // A callback may cancel itself: call a copy.
  std::vector<PCD_PROTOCOL_CALLBACK> Calls = It->second.Callbacks;
  // Callbacks get a pointer to this local copy: a change made through it reaches the callbacks
  // after it, but not the store.
  UINT64 Data = Value;
  for (PCD_PROTOCOL_CALLBACK Fn : Calls) Fn(nullptr, Number, &Data, Size);
  return EFI_SUCCESS;
}

// Tokens have one value each, with no variants per SKU, so there is nothing to select.
VOID SetSku(UINTN) {}
// Booleans have size 1 too, so this also reads them, as the raw stored value.
UINT8 Get8(UINTN T) { return (UINT8)Read(T, 1); }
UINT16 Get16(UINTN T) { return (UINT16)Read(T, 2); }
UINT32 Get32(UINTN T) { return (UINT32)Read(T, 4); }
UINT64 Get64(UINTN T) { return Read(T, 8); }
// No pointer tokens on this platform.
VOID *GetPtr(UINTN) { return nullptr; }
// Any nonzero value counts as true: after Set8 stores 2 in a one-byte token, this gives TRUE.
BOOLEAN GetBool(UINTN T) {
  Token *Found = Find(T, 1);
  return Found != nullptr && Found->Value != 0;
}
UINTN GetSize(UINTN T) {
  Token *Found = Find(T, 0);
  return Found == nullptr ? 0 : Found->Size;
}
// In the Ex getters a foreign or null GUID reads like an unknown token, as 0 or FALSE.
UINT8 Get8Ex(const EFI_GUID *G, UINTN T) { return OurSpace(G) ? Get8(T) : 0; }
UINT16 Get16Ex(const EFI_GUID *G, UINTN T) { return OurSpace(G) ? Get16(T) : 0; }
UINT32 Get32Ex(const EFI_GUID *G, UINTN T) { return OurSpace(G) ? Get32(T) : 0; }
UINT64 Get64Ex(const EFI_GUID *G, UINTN T) { return OurSpace(G) ? Get64(T) : 0; }
VOID *GetPtrEx(const EFI_GUID *, UINTN) { return nullptr; }
BOOLEAN GetBoolEx(const EFI_GUID *G, UINTN T) { return OurSpace(G) ? GetBool(T) : FALSE; }
UINTN GetSizeEx(const EFI_GUID *G, UINTN T) { return OurSpace(G) ? GetSize(T) : 0; }
EFI_STATUS Set8(UINTN T, UINT8 V) { return Write(T, 1, V); }
EFI_STATUS Set16(UINTN T, UINT16 V) { return Write(T, 2, V); }
EFI_STATUS Set32(UINTN T, UINT32 V) { return Write(T, 4, V); }
EFI_STATUS Set64(UINTN T, UINT64 V) { return Write(T, 8, V); }
// Size 0 is no wildcard in Write, and no token has that size: a known token gives
// EFI_INVALID_PARAMETER and an unknown one EFI_NOT_FOUND.
EFI_STATUS SetPtr(UINTN T, UINTN *Size, VOID *) { return Size == nullptr ? EFI_INVALID_PARAMETER : Write(T, 0, 0); }
// Stores exactly 1 or 0, whatever nonzero value the caller passes for true.
EFI_STATUS SetBool(UINTN T, BOOLEAN V) { return Write(T, 1, V ? 1 : 0); }
// In the Ex setters a foreign or null GUID gives EFI_NOT_FOUND, the same answer as an unknown
// token.
EFI_STATUS Set8Ex(const EFI_GUID *G, UINTN T, UINT8 V) { return OurSpace(G) ? Set8(T, V) : EFI_NOT_FOUND; }
EFI_STATUS Set16Ex(const EFI_GUID *G, UINTN T, UINT16 V) { return OurSpace(G) ? Set16(T, V) : EFI_NOT_FOUND; }
EFI_STATUS Set32Ex(const EFI_GUID *G, UINTN T, UINT32 V) { return OurSpace(G) ? Set32(T, V) : EFI_NOT_FOUND; }
EFI_STATUS Set64Ex(const EFI_GUID *G, UINTN T, UINT64 V) { return OurSpace(G) ? Set64(T, V) : EFI_NOT_FOUND; }
EFI_STATUS SetPtrEx(const EFI_GUID *G, UINTN T, UINTN *S, VOID *B) {
  return OurSpace(G) ? SetPtr(T, S, B) : EFI_NOT_FOUND;
}
EFI_STATUS SetBoolEx(const EFI_GUID *G, UINTN T, BOOLEAN V) { return OurSpace(G) ? SetBool(T, V) : EFI_NOT_FOUND; }

// Here a null Guid means the default token space and is accepted, unlike in the Ex accessors.
// Registering the same function twice makes it run twice per write.
EFI_STATUS CallbackOnSet(const EFI_GUID *Guid, UINTN T, PCD_PROTOCOL_CALLBACK Fn) {
  if (Fn == nullptr) return EFI_INVALID_PARAMETER;
  if (Guid != nullptr && !OurSpace(Guid)) return EFI_NOT_FOUND;
  Token *Found = Find(T, 0);
  if (Found == nullptr) return EFI_NOT_FOUND;
  Found->Callbacks.push_back(Fn);
  return EFI_SUCCESS;
}

// Removes only the first match, so a function registered twice needs two cancels.
EFI_STATUS CancelCallback(const EFI_GUID *Guid, UINTN T, PCD_PROTOCOL_CALLBACK Fn) {
  if (Fn == nullptr) return EFI_INVALID_PARAMETER;
  if (Guid != nullptr && !OurSpace(Guid)) return EFI_NOT_FOUND;
  Token *Found = Find(T, 0);
  if (Found == nullptr) return EFI_NOT_FOUND;
  auto It = std::find(Found->Callbacks.begin(), Found->Callbacks.end(), Fn);
  if (It == Found->Callbacks.end()) return EFI_NOT_FOUND;
  Found->Callbacks.erase(It);
  return EFI_SUCCESS;
}

// Token numbers in ascending order: 0 asks for the first; after the last, EFI_NOT_FOUND.
EFI_STATUS GetNextToken(const EFI_GUID *Guid, UINTN *TokenNumber) {
  if (TokenNumber == nullptr) return EFI_INVALID_PARAMETER;
  if (Guid != nullptr && !OurSpace(Guid)) return EFI_NOT_FOUND;
  // upper_bound finds the next greater key even if the given number is not a token. With tokens 3
  // and 7, 0 gives 3, 3 or 5 gives 7, and 7 gives the end.
  auto It = *TokenNumber == 0 ? Tokens().begin() : Tokens().upper_bound(*TokenNumber);
  if (It == Tokens().end()) return EFI_NOT_FOUND;
  *TokenNumber = It->first;
  return EFI_SUCCESS;
}

// Only the default token space and the platform's own.
EFI_STATUS GetNextTokenSpace(const EFI_GUID **Guid) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  // Null asks for the first space and gets the platform's; any other value ends the walk.
  if (*Guid == nullptr) {
    *Guid = &kPlatformTokenSpaceGuid;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The initialisers are positional, so their order must follow the members of PCD_PROTOCOL.
PCD_PROTOCOL gPcd = {
    SetSku,  Get8,     Get16,     Get32,         Get64,          GetPtr,       GetBool,          GetSize,
    Get8Ex,  Get16Ex,  Get32Ex,   Get64Ex,       GetPtrEx,       GetBoolEx,    GetSizeEx,        Set8,
    Set16,   Set32,    Set64,     SetPtr,        SetBool,        Set8Ex,       Set16Ex,          Set32Ex,
    Set64Ex, SetPtrEx, SetBoolEx, CallbackOnSet, CancelCallback, GetNextToken, GetNextTokenSpace};

}  // namespace

// Runs on each boot, but Defaults count only while gFilled is false; otherwise values written in
// an earlier boot are kept.
EFI_STATUS InstallPcd(const PcdDefaults &Defaults) {
  if (!gFilled) {
    Tokens() = {
        {ScreenHeightPcdToken, {4, Defaults.ScreenHeight, {}}},
        {TestKeyBannerPcdToken, {1, Defaults.TestKeyBanner ? 1u : 0u, {}}},
        {ScreenWidthPcdToken, {4, Defaults.ScreenWidth, {}}},
        {SetupVerticalResolutionPcdToken, {4, Defaults.SetupVerticalResolution, {}}},
        {BootTimeoutPcdToken, {4, Defaults.BootTimeout, {}}},
        {SetupHorizontalResolutionPcdToken, {4, Defaults.SetupHorizontalResolution, {}}},
    };
    gFilled = true;
  }
  // Callbacks lie in images of the last boot: none survives it.
  for (auto &[Number, T] : Tokens()) T.Callbacks.clear();
  // A null handle makes the boot services create a new one for the protocol.
  EFI_HANDLE Handle = nullptr;
  return host::SystemTable()->BootServices->InstallProtocolInterface(&Handle, &gPcdProtocolGuid, EFI_NATIVE_INTERFACE,
                                                                     &gPcd);
}

// Only clears the flag: the old values stay readable until the next InstallPcd replaces them.
void ResetPcdTokens() { gFilled = false; }

// Follows the rules of the protocol's getters, so a token that is unknown or not four bytes wide
// reads as 0.
UINT32 PcdValue32(UINTN Token) { return Get32(Token); }
BOOLEAN PcdValueBool(UINTN Token) { return GetBool(Token); }

}  // namespace host::platform
