// libFuzzer target for configuration spaces: the capability walks and every explanation of "pci -i".
// Byte 0 bit 0 chooses one extended capability (its ID in byte 1) or all; the rest is the space: up to
// 256 bytes make a conventional function, more a PCI Express one of 4096 (the remainder zero).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell/core/tests/InProcessShell.h"
#include "shell/debug/pci/PciExplain.h"

EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (EFI_ERROR(in_process_shell::Start())) abort();
  // The explanations are formatted in full either way; drawing them on the host screen (which scrolls
  // and keeps a transcript of everything, without end) is not what this target tests.
  gShellSession.Parameters->StdOut = &NulFileObject;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2) return 0;
  UINT32 OnlyId = (Data[0] & 1) != 0 ? Data[1] : pci::kAllExtendedCapabilities;
  size_t Length = Size - 2;
  UINT32 SpaceSize = Length > pci::kConfigSize ? pci::kExtendedSize : pci::kConfigSize;
  if (Length > SpaceSize) Length = SpaceSize;
  // Exactly the space's size, so any read past it is caught.
  std::vector<uint8_t> Bytes(SpaceSize, 0);
  memcpy(Bytes.data(), Data + 2, Length);
  pci::FUNCTION_SPACE Space = {Bytes.data(), SpaceSize};

  pci::EXTENDED_WALK Walk;
  pci::StartExtendedWalk(&Walk);
  UINT32 Steps = 0;
  for (UINT32 At = pci::NextExtendedCapability(&Space, &Walk); At != 0;
       At = pci::NextExtendedCapability(&Space, &Walk)) {
    if (++Steps > pci::kExtendedSize / 4) abort();  // a walk longer than the space has headers
  }
  UINT8 Pcie = pci::FindPcieCapability(&Space);
  pci::ExplainHeader(&Space);
  if (Pcie != 0) pci::ExplainPcieCapability(&Space, Pcie);
  pci::ExplainExtendedCapabilities(&Space, Pcie, OnlyId);
  RestoreReturnedBuffers(nullptr);
  return 0;
}
