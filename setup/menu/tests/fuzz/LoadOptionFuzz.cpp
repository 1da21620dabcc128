// libFuzzer target for the readers of load-option and device-path data that comes from variables: a
// Boot#### body, a single device path, and a multi-instance path such as HDDP or ConOut. Byte 0 picks the
// reader; the rest is the data. A reader must answer without reading outside the data.
#include <cstdint>
#include <cstring>
#include <vector>

#include "setup/menu/BootLoad.h"
#include "setup/menu/LoadOption.h"

// The readers run inside no image here; the entry stub still wants its main.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  // An exact-size copy, so that the sanitizer sees any read past the end.
  std::vector<UINT8> Body(Data + 1, Data + Size);
  UINT8 *Bytes = Body.empty() ? nullptr : Body.data();
  switch (Data[0] % 3) {
    case 0: {
      UINTN DescriptionBytes = 0;
      UINT16 PathListLength = 0;
      if (CheckLoadOptionData(Bytes, Body.size(), &DescriptionBytes, &PathListLength)) {
        // What a valid body promises holds.
        if (6 + DescriptionBytes + PathListLength > Body.size()) __builtin_trap();
      }
      break;
    }
    case 1: {
      UINTN PathSize = 0;
      if (DevicePathIsWellFormed(Bytes, Body.size(), &PathSize) && PathSize > Body.size()) __builtin_trap();
      break;
    }
    default:
      MultiInstancePathIsWellFormed(Bytes, Body.size());
      break;
  }
  return 0;
}
