/*
 * Builds firmware tables and driver-health protocol instances from data a test supplies and
 * publishes them through the boot services of the running platform. One State object holds the
 * data, because the platform is given pointers into it: the DXE table, the HOB bytes, the usage
 * bins and the driver-health holders must outlive their installation. The first use of that state
 * registers a shutdown hook that empties its containers. Health calls come back with the interface
 * pointer alone, from which the callbacks recover their holder with its script and counters.
 */
#include "host/boot/PlatformTables.h"

#include <cstring>
#include <memory>

#include "host/Firmware.h"
#include "uefi/Guid/DxeServices.h"

namespace host::boot {
namespace {

// Protocol must stay the first member: GetHealth and Repair cast the interface pointer they
// receive straight back to the holder.
struct DriverHealthHolder {
  EFI_DRIVER_HEALTH_PROTOCOL Protocol;
  DriverHealthFixture Fixture;
  DriverHealthRecord *Record;
  UINTN Reports = 0;
  EFI_HANDLE Handle = nullptr;
};

struct State {
  DXE_SERVICES Dxe{};
  std::function<EFI_STATUS()> Dispatch;
  std::vector<UINT8> Hobs;
  std::vector<MEMORY_TYPE_BIN> Usage;
  // Held by pointer, so that growth of the vector does not move a holder whose Protocol address is
  // installed.
  std::vector<std::unique_ptr<DriverHealthHolder>> Drivers;
};

State &Current() {
  static State Instance;
  static bool HookAdded = false;
  if (!HookAdded) {
    HookAdded = true;
    host::AddShutdownHook([] {
      State &S = Current();
      S.Dispatch = {};
      S.Hobs.clear();
      S.Usage.clear();
      S.Drivers.clear();
    });
  }
  return Instance;
}

EFI_STATUS Dispatch() {
  State &S = Current();
  return S.Dispatch ? S.Dispatch() : EFI_NOT_FOUND;
}

template <typename T>
void Put(std::vector<UINT8> &Out, const T &Value) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(&Value);
  Out.insert(Out.end(), Bytes, Bytes + sizeof(T));
}

EFI_STATUS GetHealth(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                     EFI_DRIVER_HEALTH_STATUS *Status, EFI_DRIVER_HEALTH_HII_MESSAGE **Messages, EFI_HII_HANDLE *Form) {
  auto *H = reinterpret_cast<DriverHealthHolder *>(This);
  if (Status == nullptr) return EFI_INVALID_PARAMETER;
  if (Messages != nullptr) *Messages = nullptr;
  if (Form != nullptr) *Form = nullptr;
  if (Controller == nullptr) {
    if (Child != nullptr) return EFI_INVALID_PARAMETER;
    *Status = H->Fixture.DriverStatus;
    return EFI_SUCCESS;
  }
  // Recorded before the match test, so requests for other controllers and for children show up
  // too; driver-wide queries have returned above and do not.
  if (H->Record != nullptr) H->Record->StatusCalls.push_back({Controller, Child});
  if (Controller != H->Fixture.Controller || Child != nullptr) return EFI_UNSUPPORTED;
  // With statuses A, B the calls give A, B, B, as the index stops at the last entry. The list
  // cannot be empty here, since AddDriverHealth fills in one healthy status.
  const auto &List = H->Fixture.ControllerStatuses;
  *Status = List[std::min(H->Reports, List.size() - 1)];
  H->Reports++;
  if (Messages != nullptr && H->Fixture.Messages != nullptr) {
    // The array comes from pool so that the caller can free it, and it ends with an entry whose
    // handle is null. If the allocation fails, the status is still reported, without messages.
    VOID *Buffer = nullptr;
    if (host::SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 2 * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE),
                                                        &Buffer) == EFI_SUCCESS) {
      auto *List2 = static_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(Buffer);
      List2[0] = {H->Fixture.Messages, 1, 0};
      List2[1] = {nullptr, 0, 0};
      *Messages = List2;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Repair(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE, EFI_HANDLE, EFI_DRIVER_HEALTH_REPAIR_NOTIFY Notify) {
  auto *H = reinterpret_cast<DriverHealthHolder *>(This);
  if (H->Record != nullptr) H->Record->Repairs++;
  for (UINTN Step = 1; Notify != nullptr && Step <= H->Fixture.RepairProgressSteps; Step++) {
    Notify(Step, H->Fixture.RepairProgressSteps);
  }
  return H->Fixture.RepairResult;
}

}  // namespace

EFI_STATUS InstallDxeServices(std::function<EFI_STATUS()> DispatchFn) {
  State &S = Current();
  S.Dispatch = std::move(DispatchFn);
  std::memset(&S.Dxe, 0, sizeof(S.Dxe));
  S.Dxe.Hdr.Signature = 0x565245535F455844ULL;  // "DXE_SERV"
  S.Dxe.Hdr.HeaderSize = sizeof(S.Dxe);
  S.Dxe.Dispatch = Dispatch;
  return host::SystemTable()->BootServices->InstallConfigurationTable(&gDxeServicesTableGuid, &S.Dxe);
}

EFI_STATUS InstallHobList(UINT32 BootMode, const std::vector<MEMORY_TYPE_BIN> &Previous) {
  State &S = Current();
  S.Hobs.clear();
  EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
  Handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(Handoff), 0};
  Handoff.Version = 9;
  Handoff.BootMode = BootMode;
  Put(S.Hobs, Handoff);
  if (!Previous.empty()) {
    EFI_HOB_GUID_TYPE Guided{};
    // For two bins this is the GUID header plus three bins, the end entry included. A reader steps
    // to the next record by this length, so it must match the bytes put below.
    size_t Length = sizeof(Guided) + (Previous.size() + 1) * sizeof(MEMORY_TYPE_BIN);
    Guided.Header = {EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(Length), 0};
    Guided.Name = gMemoryTypeInformationGuid;
    Put(S.Hobs, Guided);
    for (const MEMORY_TYPE_BIN &Bin : Previous) Put(S.Hobs, Bin);
    Put(S.Hobs, MEMORY_TYPE_BIN{15, 0});
  }
  Put(S.Hobs, EFI_HOB_GENERIC_HEADER{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0});
  // The address is taken after the last Put, since appending may reallocate the vector.
  return host::SystemTable()->BootServices->InstallConfigurationTable(&gHobListGuid, S.Hobs.data());
}

EFI_STATUS InstallMemoryUsage(const std::vector<MEMORY_TYPE_BIN> &Usage) {
  State &S = Current();
  S.Usage = Usage;
  S.Usage.push_back({15, 0});
  return host::SystemTable()->BootServices->InstallConfigurationTable(&gMemoryTypeInformationGuid, S.Usage.data());
}

EFI_HANDLE AddDriverHealth(const DriverHealthFixture &Fixture, DriverHealthRecord *Record) {
  auto Holder = std::make_unique<DriverHealthHolder>();
  Holder->Protocol.GetHealthStatus = GetHealth;
  Holder->Protocol.Repair = Repair;
  Holder->Fixture = Fixture;
  if (Holder->Fixture.ControllerStatuses.empty()) Holder->Fixture.ControllerStatuses = {EfiDriverHealthStatusHealthy};
  Holder->Record = Record;
  if (host::SystemTable()->BootServices->InstallProtocolInterface(
          &Holder->Handle, &gEfiDriverHealthProtocolGuid, EFI_NATIVE_INTERFACE, &Holder->Protocol) != EFI_SUCCESS) {
    return nullptr;
  }
  EFI_HANDLE Handle = Holder->Handle;
  Current().Drivers.push_back(std::move(Holder));
  return Handle;
}

}  // namespace host::boot
