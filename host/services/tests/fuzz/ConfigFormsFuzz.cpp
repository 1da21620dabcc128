// libFuzzer target for configuration strings and forms packages from outside: the routing's block conversions
// and its dispatch by PATH, the form helpers' header checks and browser-data text, and forms packages that pass
// the HII database's checks going through the label splice and the form-set lookups, and the host browser's
// strict IFR reader with its expression evaluator.
//
// Byte 0 picks the road; the rest is the input (UCS-2, little-endian, for the text roads).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/Firmware.h"
#include "host/forms/Ifr.h"
#include "host/services/Services.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "network/common/FormHelpers.h"
#include "setup/menu/FormUpdate.h"
#include "uefi/Protocol/HiiConfig.h"

namespace {

const EFI_GUID kStoreGuid = {0x01234567, 0x89AB, 0xCDEF, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
const EFI_GUID kListGuid = {0xF0220001, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
// VenHw of 20 bytes filled with 0xAA, then the end node: the PATH the fake driver answers to.
UINT8 gPath[24] = {0x01, 0x04, 0x14, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                   0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x7F, 0xFF, 0x04, 0x00};

std::vector<CHAR16> Wide(const uint8_t *Data, size_t Size) {
  std::vector<CHAR16> Text;
  for (size_t At = 0; At + 1 < Size; At += 2) {
    CHAR16 Char = static_cast<CHAR16>(Data[At] | Data[At + 1] << 8);
    if (Char == 0) break;
    Text.push_back(Char);
  }
  Text.push_back(0);
  return Text;
}

// A driver that converts with the routing itself, as a form publisher does.
UINT8 gDriverBlock[40];
EFI_STATUS DriverExtract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Request, EFI_STRING *Progress,
                         EFI_STRING *Results) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = host::services::ConfigRouting();
  return R->BlockToConfig(R, Request, gDriverBlock, sizeof gDriverBlock, Results, Progress);
}
EFI_STATUS DriverRoute(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Configuration, EFI_STRING *Progress) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = host::services::ConfigRouting();
  UINTN Size = sizeof gDriverBlock;
  return R->ConfigToBlock(R, Configuration, gDriverBlock, &Size, Progress);
}
EFI_HII_CONFIG_ACCESS_PROTOCOL gAccess = {DriverExtract, DriverRoute, nullptr};

// A Progress must point into the text or at its terminator.
void CheckProgress(const std::vector<CHAR16> &Text, const CHAR16 *Progress) {
  if (Progress != nullptr && (Progress < Text.data() || Progress > Text.data() + Text.size() - 1)) abort();
}

void Conversions(std::vector<CHAR16> &Text) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = host::services::ConfigRouting();
  UINT8 Block[64] = {};
  UINTN Size = sizeof Block;
  EFI_STRING Progress = nullptr, Config = nullptr;
  R->ConfigToBlock(R, Text.data(), Block, &Size, &Progress);
  CheckProgress(Text, Progress);
  if (Size > sizeof Block) {
    std::vector<UINT8> Bigger(Size < 0x10000 ? Size : 0);
    UINTN Again = Bigger.size();
    R->ConfigToBlock(R, Text.data(), Bigger.data(), &Again, &Progress);
  }
  if (R->BlockToConfig(R, Text.data(), Block, sizeof Block, &Config, &Progress) == EFI_SUCCESS) {
    // What came out converts back.
    UINT8 Back[64] = {};
    UINTN BackSize = sizeof Back;
    EFI_STRING Second = nullptr;
    if (R->ConfigToBlock(R, Config, Back, &BackSize, &Second) != EFI_SUCCESS) abort();
    host::SystemTable()->BootServices->FreePool(Config);
  } else {
    CheckProgress(Text, Progress);
  }
}

void Routing(std::vector<CHAR16> &Text) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *R = host::services::ConfigRouting();
  EFI_STRING Progress = nullptr, Results = nullptr;
  if (R->ExtractConfig(R, Text.data(), &Progress, &Results) == EFI_SUCCESS)
    host::SystemTable()->BootServices->FreePool(Results);
  CheckProgress(Text, Progress);
  R->RouteConfig(R, Text.data(), &Progress);
  CheckProgress(Text, Progress);
}

void Headers(std::vector<CHAR16> &Text) {
  ConfigHeaderMatches(Text.data());
  ConfigSectionsEqual(Text.data(), Text.data(), u"&NAME=", u"&PATH=");
  // No browser is installed: both directions answer null after looking at the text.
  if (AccessBrowserData(Text.data()) != nullptr) abort();
}

void Forms(const uint8_t *Data, size_t Size) {
  if (Size < 4) return;
  // Bytes 0-3: label numbers of the start and end streams; the rest is the forms package body.
  UINT16 StartLabel = (UINT16)(Data[0] | Data[1] << 8), EndLabel = (UINT16)(Data[2] | Data[3] << 8);
  Data += 4, Size -= 4;
  if (Size > 0xFFFF) return;
  std::vector<UINT8> List(20 + 4 + Size + 4);
  std::memcpy(List.data(), &kListGuid, 16);
  UINT32 Length = (UINT32)List.size(), Package = (UINT32)(4 + Size) | (EFI_HII_PACKAGE_FORMS << 24);
  std::memcpy(List.data() + 16, &Length, 4);
  std::memcpy(List.data() + 20, &Package, 4);
  if (Size != 0) std::memcpy(List.data() + 24, Data, Size);
  const UINT8 End[4] = {4, 0, 0, EFI_HII_PACKAGE_END};
  std::memcpy(List.data() + 24 + Size, End, 4);
  EFI_HII_DATABASE_PROTOCOL *Db = host::services::HiiDatabase();
  EFI_HII_HANDLE Hii = nullptr;
  if (Db->NewPackageList(Db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr, &Hii) !=
      EFI_SUCCESS)
    return;
  // The form set and form of the first such opcodes, so the splice gets past its tracking.
  EFI_GUID Set{};
  UINT16 Form = 0;
  for (size_t At = 0; At + 2 <= Size && (Data[At + 1] & 0x7F) >= 2;) {
    size_t OpLength = Data[At + 1] & 0x7F;
    if (At + OpLength > Size) break;
    if (Data[At] == EFI_IFR_FORM_SET_OP && OpLength >= 18) std::memcpy(&Set, Data + At + 2, 16);
    if (Data[At] == EFI_IFR_FORM_OP && OpLength >= 4 && Form == 0) Form = (UINT16)(Data[At + 2] | Data[At + 3] << 8);
    At += OpLength;
  }
  OPCODE_STREAM *Start = AllocateOpcodeStream();
  OPCODE_STREAM *Stop = AllocateOpcodeStream();
  AddLabelOpcode(Start)->Number = StartLabel;
  AddSubtitleOpcode(Start, 1, FALSE);
  AddLabelOpcode(Stop)->Number = EndLabel;
  ReplaceFormRange(Hii, &Set, Form, Start, Stop);
  ReplaceFormRange(Hii, &Set, Form, Start, nullptr);
  FreeOpcodeStream(Start);
  FreeOpcodeStream(Stop);
  EFI_STRING_ID Title, Help;
  EFI_GUID Found;
  FindClassFormSet(Hii, &gEfiHiiPlatformSetupFormsetGuid, &Title, &Help, &Found);
  Db->RemovePackageList(Db, Hii);
}

// The browser's strict reader on the bytes as a forms package, then every condition and check it kept
// evaluated with questions of made-up values.
void BrowserReader(const uint8_t *Data, size_t Size) {
  if (Size > 0xFFFFF) return;
  std::vector<UINT8> Package(4 + Size);
  UINT32 Header = (UINT32)(4 + Size) | (EFI_HII_PACKAGE_FORMS << 24);
  std::memcpy(Package.data(), &Header, 4);
  if (Size != 0) std::memcpy(Package.data() + 4, Data, Size);
  std::vector<std::unique_ptr<host::forms::FormSet>> Sets;
  if (host::forms::ReadFormsPackage(Package.data(), Package.size(), &Sets) != EFI_SUCCESS) return;
  auto Lookup = [](EFI_QUESTION_ID Id) -> std::optional<UINT64> {
    if (Id % 3 == 0) return std::nullopt;
    return Id * 7;
  };
  for (const auto &Set : Sets)
    for (const auto &Q : Set->Statements) {
      for (const host::forms::Condition &C : Q->Conditions) host::forms::IsTrue(host::forms::Evaluate(*C.Expr, Lookup));
      for (const host::forms::Check &C : Q->Checks) host::forms::Evaluate(C.Expr, Lookup);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  testing_support::BootHostImage();
  if (host::services::InstallAll() != EFI_SUCCESS) abort();
  EFI_HANDLE Driver = nullptr;
  if (host::SystemTable()->BootServices->InstallMultipleProtocolInterfaces(&Driver, &gEfiDevicePathProtocolGuid, gPath,
                                                                           &gEfiHiiConfigAccessProtocolGuid, &gAccess,
                                                                           nullptr) != EFI_SUCCESS)
    abort();
  UseFormVarStore(&kStoreGuid, u"Ab");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  std::vector<CHAR16> Text = Wide(Data + 1, Size - 1);
  switch (Data[0] % 5) {
    case 0:
      Conversions(Text);
      break;
    case 1:
      Routing(Text);
      break;
    case 2:
      Headers(Text);
      break;
    case 3:
      Forms(Data + 1, Size - 1);
      break;
    case 4:
      BrowserReader(Data + 1, Size - 1);
      break;
  }
  return 0;
}
