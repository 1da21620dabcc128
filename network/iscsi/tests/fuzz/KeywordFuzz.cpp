// libFuzzer target for the form's RouteConfig: what a configuration tool sends to the keyword area (or
// any block of the store). Bytes 0-1: the offset, 2-3: the width (both little-endian, folded into the
// store), the rest: the block's bytes. The driver holds two attempts on one NIC; after each call every
// attempt must still be a record that passes the variable-store check, and the counters must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/runtime/Runtime.h"
#include "host/services/Services.h"
#include "library/lists/Lists.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/common/FormHelpers.h"
#include "network/iscsi/IscsiConfig.h"
#include "network/iscsi/IscsiDriver.h"

namespace {

void AddAttempt(UINT8 Index) {
  auto *A = static_cast<ISCSI_ATTEMPT_RECORD *>(PoolAllocZeroed(sizeof(ISCSI_ATTEMPT_RECORD)));
  InitDefaultAttempt(A, Index);
  A->Configured = 1;
  A->NicIndex = 1;
  A->IscsiMode = ISCSI_MODE_ENABLED;
  A->AuthenticationType = ISCSI_AUTH_TYPE_CHAP;
  A->ChapType = ISCSI_CHAP_MUTUAL;
  strcpy(A->MacText, "52:54:00:12:34:57");
  strcpy(A->TargetName, "iqn.2026-12.org.example:t");
  SaveAttemptVariable(A);
  ListAddTail(&gIscsiDriverState->AttemptList, &A->Link);
  gIscsiDriverState->AttemptCount++;
  gIscsiDriverState->SinglePathCount++;
}

void Boot() {
  testing_support::BootHostImage();
  host::runtime::Install({});
  host::services::InstallAll();
  if (EFI_ERROR(InitializeIscsiImage(gImageHandle, gST))) abort();
  char Name[] = "iqn.2026-12.org.example:fuzz";
  UINTN Size = sizeof Name;
  IscsiInitiatorNameService.Set(&IscsiInitiatorNameService, &Size, Name);
  auto *Nic = static_cast<ISCSI_NIC_ENTRY *>(PoolAllocZeroed(sizeof(ISCSI_NIC_ENTRY)));
  Nic->NicIndex = 1;
  Nic->MacLength = 6;
  const UINT8 Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
  memcpy(Nic->Mac.Addr, Mac, 6);
  ListAddTail(&gIscsiDriverState->NicList, &Nic->Link);
  gIscsiDriverState->NicCount = 1;
  gIscsiDriverState->CurrentNicIndex = 1;
  UINT8 Order[2] = {1, 2};
  AddAttempt(1);
  AddAttempt(2);
  gRT->SetVariable(const_cast<CHAR16 *>(u"AttemptOrder"), &IscsiFormSetGuid, ISCSI_VARIABLE_ATTRIBUTES, 2, Order);
}

void Check() {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  UINTN Count = 0, Single = 0, Mpio = 0;
  for (LIST_LINK *L = ListFirst(&S->AttemptList); !ListIsHead(&S->AttemptList, L); L = ListNext(L)) {
    auto *A = BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link);
    if (!CheckAttemptRecord(A, sizeof *A, A->AttemptIndex)) abort();
    ++Count;
    if (A->IscsiMode == ISCSI_MODE_ENABLED) ++Single;
    if (A->IscsiMode == ISCSI_MODE_ENABLED_FOR_MPIO) ++Mpio;
  }
  if (Count != S->AttemptCount || Single != S->SinglePathCount || Mpio != S->MpioCount) abort();
  if ((Mpio > 0) != (S->MpioMode != 0)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static bool Booted = false;
  if (!Booted) {
    Boot();
    Booted = true;
  }
  if (Size < 4) return 0;
  const size_t Store = sizeof(ISCSI_CONFIG_IFR_NVDATA);
  size_t Offset = (Data[0] | Data[1] << 8) % Store;
  size_t Width = 1 + (Data[2] | Data[3] << 8) % 600;
  if (Width > Store - Offset) Width = Store - Offset;
  CHAR16 *Header = BuildConfigHeader(gIscsiFormContext->DriverHandle);
  if (Header == nullptr) return 0;
  std::u16string Config(reinterpret_cast<const char16_t *>(Header));
  PoolRelease(Header);
  char Numbers[64];
  snprintf(Numbers, sizeof Numbers, "&OFFSET=%zx&WIDTH=%zx&VALUE=", Offset, Width);
  for (const char *C = Numbers; *C; ++C) Config.push_back(char16_t(*C));
  // The value is one little-endian number, most significant digit first.
  static const char Hex[] = "0123456789abcdef";
  for (size_t I = Width; I-- > 0;) {
    UINT8 B = 4 + I < Size ? Data[4 + I] : 0;
    Config.push_back(char16_t(Hex[B >> 4]));
    Config.push_back(char16_t(Hex[B & 15]));
  }
  EFI_STRING Progress = nullptr;
  gIscsiFormContext->Access.RouteConfig(&gIscsiFormContext->Access, reinterpret_cast<EFI_STRING>(Config.data()),
                                        &Progress);
  Check();
  return 0;
}
