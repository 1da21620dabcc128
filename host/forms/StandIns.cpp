#include "host/forms/StandIns.h"

#include <cstring>
#include <map>
#include <memory>

#include "host/Firmware.h"
#include "host/forms/ConfigText.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/HiiConfigAccess.h"
#include "uefi/Protocol/HiiConfigRouting.h"
#include "uefi/Protocol/Pcd.h"

namespace host::forms {
namespace {

EFI_BOOT_SERVICES *Bs() { return host::SystemTable()->BootServices; }

bool Present(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  return Bs()->LocateProtocol(&Guid, nullptr, &Interface) == EFI_SUCCESS;
}

EFI_STRING PoolText(const std::u16string &Text) {
  VOID *Out = nullptr;
  if (Bs()->AllocatePool(EfiBootServicesData, (Text.size() + 1) * 2, &Out) != EFI_SUCCESS) return nullptr;
  std::memcpy(Out, Text.c_str(), (Text.size() + 1) * 2);
  return static_cast<EFI_STRING>(Out);
}

// ---- Configuration routing ----

// The configuration access of the handle whose device path is the PATH of the text.
EFI_HII_CONFIG_ACCESS_PROTOCOL *AccessForPath(const std::u16string &Text) {
  size_t At = Text.find(u"&PATH=");
  if (At == std::u16string::npos) return nullptr;
  size_t End = Text.find(u'&', At + 1);
  std::u16string Digits = Text.substr(At + 6, End == std::u16string::npos ? std::u16string::npos : End - At - 6);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (Bs()->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    VOID *Path = nullptr, *Access = nullptr;
    if (Bs()->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, &Path) != EFI_SUCCESS) continue;
    std::u16string Header = ConfigHeader(EFI_GUID{}, u"", static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
    if (Header.substr(Header.find(u"&PATH=") + 6) != Digits) continue;
    if (Bs()->HandleProtocol(Handles[I], &gEfiHiiConfigAccessProtocolGuid, &Access) == EFI_SUCCESS)
      Found = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Access);
  }
  Bs()->FreePool(Handles);
  return Found;
}

EFI_STATUS RouteExtract(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *Request, EFI_STRING *Progress,
                        EFI_STRING *Results) {
  if (Request == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  *Results = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = AccessForPath(Request);
  if (Access == nullptr) return EFI_NOT_FOUND;
  return Access->ExtractConfig(Access, Request, Progress, Results);
}

EFI_STATUS RouteRoute(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *Configuration, EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Configuration);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = AccessForPath(Configuration);
  if (Access == nullptr) return EFI_NOT_FOUND;
  return Access->RouteConfig(Access, Configuration, Progress);
}

EFI_STATUS RouteExport(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, EFI_STRING *) { return EFI_UNSUPPORTED; }

EFI_STATUS RouteBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *Request, const UINT8 *Block,
                              UINTN BlockSize, EFI_STRING *Config, EFI_STRING *Progress) {
  if (Request == nullptr || Block == nullptr || Config == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  *Config = nullptr;
  std::u16string Text(Request);
  size_t At = Text.find(u"&OFFSET=");
  if (At == std::u16string::npos) return EFI_INVALID_PARAMETER;
  std::u16string Out = Text.substr(0, At);
  // Each "&OFFSET=..&WIDTH=.." of the request gets its value.
  while (At < Text.size()) {
    size_t Next = Text.find(u"&OFFSET=", At + 1);
    std::u16string Piece = Text.substr(At + 1, Next == std::u16string::npos ? std::u16string::npos : Next - At - 1);
    auto Blocks = ReadConfigBlocks(Piece + u"&VALUE=00");
    UINTN Offset = 0, Width = 0;
    size_t W = Piece.find(u"&WIDTH=");
    if (W == std::u16string::npos) return *Progress = const_cast<EFI_STRING>(Request) + At, EFI_INVALID_PARAMETER;
    Offset = std::stoul(std::string(Piece.begin() + 7, Piece.begin() + (long)W), nullptr, 16);
    Width = std::stoul(std::string(Piece.begin() + (long)W + 7, Piece.end()), nullptr, 16);
    (void)Blocks;
    if (Width == 0 || Offset + Width > BlockSize) {
      *Progress = const_cast<EFI_STRING>(Request) + At;
      return EFI_DEVICE_ERROR;
    }
    Out += u"&" + BlockText(Block, Offset, Width);
    At = Next == std::u16string::npos ? Text.size() : Next;
  }
  *Config = PoolText(Out);
  *Progress = const_cast<EFI_STRING>(Request) + Text.size();
  return *Config != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS RouteConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *Resp, UINT8 *Block,
                              UINTN *BlockSize, EFI_STRING *Progress) {
  if (Resp == nullptr || BlockSize == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Resp);
  auto Blocks = ReadConfigBlocks(Resp);
  if (!Blocks) return EFI_INVALID_PARAMETER;
  UINTN Needed = 0;
  for (const ConfigBlock &B : *Blocks) Needed = std::max<UINTN>(Needed, B.Offset + B.Bytes.size());
  if (Block == nullptr || Needed > *BlockSize) {
    *BlockSize = Needed;
    return Block == nullptr ? EFI_INVALID_PARAMETER : EFI_DEVICE_ERROR;
  }
  for (const ConfigBlock &B : *Blocks) std::memcpy(Block + B.Offset, B.Bytes.data(), B.Bytes.size());
  *Progress = const_cast<EFI_STRING>(Resp) + std::char_traits<char16_t>::length(Resp);
  return EFI_SUCCESS;
}

EFI_STATUS RouteAlt(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *, const EFI_GUID *, const CHAR16 *,
                    const EFI_DEVICE_PATH_PROTOCOL *, const UINT16 *, EFI_STRING *) {
  return EFI_NOT_FOUND;
}

EFI_HII_CONFIG_ROUTING_PROTOCOL gRouting = {RouteExtract,       RouteExport,        RouteRoute,
                                            RouteBlockToConfig, RouteConfigToBlock, RouteAlt};

// ---- PCD ----

std::map<UINTN, UINT64> gTokens;

UINT64 Get(UINTN Token) {
  auto It = gTokens.find(Token);
  return It == gTokens.end() ? 0 : It->second;
}
EFI_STATUS Put(UINTN Token, UINT64 Value) {
  gTokens[Token] = Value;
  return EFI_SUCCESS;
}

PCD_PROTOCOL MakePcd() {
  PCD_PROTOCOL P{};
  P.SetSku = [](UINTN) {};
  P.Get8 = [](UINTN T) { return (UINT8)Get(T); };
  P.Get16 = [](UINTN T) { return (UINT16)Get(T); };
  P.Get32 = [](UINTN T) { return (UINT32)Get(T); };
  P.Get64 = [](UINTN T) { return Get(T); };
  P.GetBool = [](UINTN T) { return (BOOLEAN)(Get(T) != 0); };
  P.GetSize = [](UINTN T) -> UINTN { return gTokens.count(T) != 0 ? 8 : 0; };
  P.Set8 = [](UINTN T, UINT8 V) { return Put(T, V); };
  P.Set16 = [](UINTN T, UINT16 V) { return Put(T, V); };
  P.Set32 = [](UINTN T, UINT32 V) { return Put(T, V); };
  P.Set64 = [](UINTN T, UINT64 V) { return Put(T, V); };
  P.SetBool = [](UINTN T, BOOLEAN V) { return Put(T, V != 0); };
  return P;
}
PCD_PROTOCOL gPcd = MakePcd();

// ---- Graphics output ----

struct Gop {
  EFI_GRAPHICS_OUTPUT_PROTOCOL Protocol;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info;
  std::vector<std::pair<UINT32, UINT32>> Modes;
};
std::vector<std::unique_ptr<Gop>> gGops;

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(const std::pair<UINT32, UINT32> &M) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION I{};
  I.HorizontalResolution = M.first;
  I.VerticalResolution = M.second;
  I.PixelFormat = PixelBltOnly;
  I.PixelsPerScanLine = M.first;
  return I;
}

EFI_STATUS QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Mode, UINTN *Size,
                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  Gop *G = reinterpret_cast<Gop *>(This);
  if (Size == nullptr || Info == nullptr || Mode >= G->Modes.size()) return EFI_INVALID_PARAMETER;
  VOID *Out = nullptr;
  if (Bs()->AllocatePool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &Out) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  *static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(Out) = InfoOf(G->Modes[Mode]);
  *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(Out);
  *Size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  return EFI_SUCCESS;
}

EFI_STATUS SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Mode) {
  Gop *G = reinterpret_cast<Gop *>(This);
  if (Mode >= G->Modes.size()) return EFI_UNSUPPORTED;
  G->Mode.Mode = Mode;
  G->Info = InfoOf(G->Modes[Mode]);
  return EFI_SUCCESS;
}

void ResetState() {
  gTokens.clear();
  gGops.clear();
}

void Hook() {
  static bool Hooked = false;
  if (!Hooked) host::AddShutdownHook(ResetState);
  Hooked = true;
}

}  // namespace

EFI_STATUS InstallConfigRoutingStandIn() {
  if (Present(gEfiHiiConfigRoutingProtocolGuid)) return EFI_SUCCESS;
  EFI_HANDLE Handle = nullptr;
  return Bs()->InstallProtocolInterface(&Handle, &gEfiHiiConfigRoutingProtocolGuid, EFI_NATIVE_INTERFACE, &gRouting);
}

EFI_STATUS InstallPcdStandIn() {
  Hook();
  if (Present(gPcdProtocolGuid)) return EFI_SUCCESS;
  gTokens.clear();
  EFI_HANDLE Handle = nullptr;
  return Bs()->InstallProtocolInterface(&Handle, &gPcdProtocolGuid, EFI_NATIVE_INTERFACE, &gPcd);
}

UINT64 PcdToken(UINTN Token) { return Get(Token); }
bool PcdTokenSet(UINTN Token) { return gTokens.count(Token) != 0; }

EFI_STATUS InstallGraphicsOutput(const std::vector<std::pair<UINT32, UINT32>> &Modes) {
  Hook();
  auto G = std::make_unique<Gop>();
  G->Modes = Modes;
  G->Protocol.QueryMode = QueryMode;
  G->Protocol.SetMode = SetMode;
  G->Protocol.Mode = &G->Mode;
  G->Mode.MaxMode = (UINT32)Modes.size();
  G->Mode.Info = &G->Info;
  G->Mode.SizeOfInfo = sizeof G->Info;
  if (!Modes.empty()) G->Info = InfoOf(Modes[0]);
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      Bs()->InstallProtocolInterface(&Handle, &gEfiGraphicsOutputProtocolGuid, EFI_NATIVE_INTERFACE, &G->Protocol);
  if (!EFI_ERROR(Status)) gGops.push_back(std::move(G));
  return Status;
}

}  // namespace host::forms
