// libFuzzer target for the form's RouteConfig: what a configuration tool sends to the keyword area (or
// any block of the store). Bytes 0-1: the offset, 2-3: the width (both little-endian, folded into the
// store), the rest: the block's bytes. The driver holds two attempts on one NIC; after each call every
// attempt must still be a record that passes the variable-store check, and the counters must agree.
// A call may add, delete, reorder or change attempts: what it changed (the driver's and the form's
// state, the variables, the form's package list) is put back as it was booted before the next input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/runtime/Runtime.h"
#include "host/runtime/VariableStore.h"
#include "host/services/Services.h"
#include "library/lists/Lists.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/common/FormHelpers.h"
#include "network/iscsi/IscsiConfig.h"
#include "network/iscsi/IscsiDriver.h"
#include "uefi/Protocol/Hii.h"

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
  // The main page lists the attempts, as after the driver loaded them; their texts get their ids here,
  // so that a call which changes nothing leaves the state as it found it.
  if (EFI_ERROR(RebuildAttemptList())) abort();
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

// The state Boot leaves, which every input starts from.
struct Baseline {
  ISCSI_DRIVER_STATE Driver;
  ISCSI_FORM_CONTEXT Form;
  std::vector<ISCSI_ATTEMPT_RECORD> Attempts;
  std::vector<host::runtime::Variable> Variables;
  std::vector<UINT8> Packages;
};
Baseline gBaseline;
EFI_HII_DATABASE_PROTOCOL *gDatabase = nullptr;

// The driver's scratch text is rewritten by every call and means nothing between calls; the attempt
// list's head points at the records, which are compared one by one.
constexpr size_t kDriverKept = offsetof(ISCSI_DRIVER_STATE, NicList);
constexpr size_t kListAt = offsetof(ISCSI_DRIVER_STATE, AttemptList);
constexpr size_t kListEnd = kListAt + sizeof(LIST_LINK);

bool SameDriverState(const ISCSI_DRIVER_STATE *A, const ISCSI_DRIVER_STATE *B) {
  const auto *X = reinterpret_cast<const UINT8 *>(A);
  const auto *Y = reinterpret_cast<const UINT8 *>(B);
  return memcmp(X + kDriverKept, Y + kDriverKept, kListAt - kDriverKept) == 0 &&
         memcmp(X + kListEnd, Y + kListEnd, sizeof(ISCSI_DRIVER_STATE) - kListEnd) == 0;
}
// A record's link is where the list puts it.
constexpr size_t kRecordKept = offsetof(ISCSI_ATTEMPT_RECORD, NicIndex);

std::vector<ISCSI_ATTEMPT_RECORD> Attempts() {
  std::vector<ISCSI_ATTEMPT_RECORD> Out;
  LIST_LINK *Head = &gIscsiDriverState->AttemptList;
  for (LIST_LINK *L = ListFirst(Head); !ListIsHead(Head, L); L = ListNext(L))
    Out.push_back(*BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link));
  return Out;
}

std::vector<UINT8> Packages() {
  UINTN Size = 0;
  EFI_HII_HANDLE Handle = gIscsiFormContext->HiiHandle;
  if (gDatabase->ExportPackageLists(gDatabase, Handle, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) abort();
  std::vector<UINT8> Out(Size);
  auto *List = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Out.data());
  if (gDatabase->ExportPackageLists(gDatabase, Handle, &Size, List) != EFI_SUCCESS) abort();
  Out.resize(Size);
  return Out;
}

bool SameVariable(const host::runtime::Variable &A, const host::runtime::Variable &B) {
  return A.Name == B.Name && host::runtime::SameGuid(A.Guid, B.Guid) && A.Attributes == B.Attributes &&
         A.Data == B.Data;
}

// The same variables, in any order (a variable deleted and set again moves to the end).
bool SameVariables(const std::vector<host::runtime::Variable> &A, const std::vector<host::runtime::Variable> &B) {
  if (A.size() != B.size()) return false;
  for (const host::runtime::Variable &V : A) {
    bool Found = false;
    for (const host::runtime::Variable &W : B) Found |= SameVariable(V, W);
    if (!Found) return false;
  }
  return true;
}

bool Unchanged() {
  if (!SameDriverState(gIscsiDriverState, &gBaseline.Driver)) return false;
  if (memcmp(gIscsiFormContext, &gBaseline.Form, sizeof(ISCSI_FORM_CONTEXT)) != 0) return false;
  std::vector<ISCSI_ATTEMPT_RECORD> Now = Attempts();
  if (Now.size() != gBaseline.Attempts.size()) return false;
  for (size_t I = 0; I < Now.size(); ++I) {
    const auto *A = reinterpret_cast<const UINT8 *>(&Now[I]);
    const auto *B = reinterpret_cast<const UINT8 *>(&gBaseline.Attempts[I]);
    if (memcmp(A + kRecordKept, B + kRecordKept, sizeof(ISCSI_ATTEMPT_RECORD) - kRecordKept) != 0) return false;
  }
  return SameVariables(host::runtime::SnapshotVariables(), gBaseline.Variables) && Packages() == gBaseline.Packages;
}

void TakeBaseline() {
  if (gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gDatabase)) != EFI_SUCCESS)
    abort();
  if (gIscsiFormContext->Current != nullptr) abort();  // restoring would have to own it
  memcpy(&gBaseline.Driver, gIscsiDriverState, sizeof(ISCSI_DRIVER_STATE));
  memcpy(&gBaseline.Form, gIscsiFormContext, sizeof(ISCSI_FORM_CONTEXT));
  gBaseline.Attempts = Attempts();
  gBaseline.Variables = host::runtime::SnapshotVariables();
  gBaseline.Packages = Packages();
}

void Restore() {
  ISCSI_DRIVER_STATE *S = gIscsiDriverState;
  ForgetCurrentAttempt(nullptr);
  while (!ListIsEmpty(&S->AttemptList)) {
    LIST_LINK *L = ListFirst(&S->AttemptList);
    ListUnlink(L);
    PoolRelease(BASE_CR(L, ISCSI_ATTEMPT_RECORD, Link));
  }
  memcpy(reinterpret_cast<UINT8 *>(S) + kDriverKept, reinterpret_cast<const UINT8 *>(&gBaseline.Driver) + kDriverKept,
         sizeof(ISCSI_DRIVER_STATE) - kDriverKept);
  ListInit(&S->AttemptList);
  for (const ISCSI_ATTEMPT_RECORD &A : gBaseline.Attempts) {
    auto *Copy = static_cast<ISCSI_ATTEMPT_RECORD *>(PoolAllocCopy(sizeof A, &A));
    ListAddTail(&S->AttemptList, &Copy->Link);
  }
  memcpy(gIscsiFormContext, &gBaseline.Form, sizeof(ISCSI_FORM_CONTEXT));
  for (const host::runtime::Variable &V : host::runtime::SnapshotVariables()) {
    bool Kept = false;
    for (const host::runtime::Variable &B : gBaseline.Variables)
      Kept |= B.Name == V.Name && host::runtime::SameGuid(B.Guid, V.Guid);
    if (!Kept) host::runtime::WriteVariable(V.Name, V.Guid, V.Attributes, {});
  }
  for (const host::runtime::Variable &B : gBaseline.Variables) {
    if (host::runtime::WriteVariable(B.Name, B.Guid, B.Attributes, B.Data) != EFI_SUCCESS) abort();
  }
  // Reading a package list back costs as much as the call did: only when its texts or forms changed.
  auto *List = reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(gBaseline.Packages.data());
  if (Packages() != gBaseline.Packages &&
      gDatabase->UpdatePackageList(gDatabase, gIscsiFormContext->HiiHandle, List) != EFI_SUCCESS)
    abort();
  if (!Unchanged()) abort();  // the reset itself must leave the booted state
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static bool Booted = false;
  if (!Booted) {
    Boot();
    TakeBaseline();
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
  if (!Unchanged()) Restore();
  return 0;
}
