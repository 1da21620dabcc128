// libFuzzer target for the stored IPv4 record: the check on an exact-size copy, then the load the driver
// does at start (through the variable store) into a scratch configuration state, whose items are freed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "network/ipv4/Ip4Driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static bool Booted = false;
  if (!Booted) {
    testing_support::BootHostImage();
    Booted = true;
  }
  std::vector<uint8_t> Exact(Data, Data + Size);
  EFI_STATUS Checked = CheckIp4StoredConfig(Size == 0 ? nullptr : Exact.data(), Size);
  static CHAR16 Name[] = u"525400123456";
  if (Size == 0 ||
      gRT->SetVariable(Name, &gEfiIp4Config2ProtocolGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                       Size, Exact.data()) != EFI_SUCCESS) {
    return 0;
  }
  IP4_CONFIG_STATE State;
  MemoryZero(&State, sizeof(State));
  State.Items[Ip4Config2DataTypePolicy].Attribute = IP4_CONFIG_ITEM_FIXED_SIZE;
  State.Items[Ip4Config2DataTypePolicy].Data = &State.PolicyData;
  State.Items[Ip4Config2DataTypePolicy].DataSize = sizeof(State.PolicyData);
  State.Items[Ip4Config2DataTypeInterfaceInfo].Attribute = IP4_CONFIG_ITEM_FIXED_SIZE;
  State.Items[Ip4Config2DataTypeInterfaceInfo].Data = &State.InterfaceInfo;
  State.Items[Ip4Config2DataTypeInterfaceInfo].DataSize = sizeof(State.InterfaceInfo);
  for (UINTN Type = 0; Type < IP4_CONFIG_ITEM_COUNT; ++Type) State.Items[Type].Status = EFI_NOT_FOUND;
  EFI_STATUS Loaded = LoadIp4StoredConfig(Name, &State);
  // What the check refuses, the load drops (and deletes); what it accepts, the load takes.
  if ((Checked == EFI_SUCCESS) != (Loaded == EFI_SUCCESS)) __builtin_trap();
  for (UINTN Type = Ip4Config2DataTypeManualAddress; Type < IP4_CONFIG_ITEM_COUNT; ++Type) {
    PoolRelease(State.Items[Type].Data);
  }
  gRT->SetVariable(Name, &gEfiIp4Config2ProtocolGuid, 0, 0, nullptr);
  return 0;
}
