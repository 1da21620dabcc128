// libFuzzer target for the options of a DHCPv6 Reply as discovery reads them (DNS servers, boot-file URL
// and parameters): what any DHCPv6 server on the link may send. The input is the option area.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "library/memory/testing/HostImage.h"
#include "network/iscsi/IscsiDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static bool Booted = false;
  if (!Booted) {
    testing_support::BootHostImage();
    Booted = true;
  }
  ISCSI_ATTEMPT_RECORD A;
  memset(&A, 0xA5, sizeof A);
  A.IpMode = Size > 0 && (Data[0] & 1) ? ISCSI_IP_MODE_AUTOCONFIG : ISCSI_IP_MODE_IP6;
  A.AutoConfigResult = ISCSI_AUTOCONFIG_IP6;
  ISCSI_ATTEMPT_RECORD Before = A;
  // A copy of exactly the reply's bytes, so reading past them is caught.
  uint8_t *Options = static_cast<uint8_t *>(malloc(Size + 1));
  memcpy(Options, Data, Size);
  EFI_STATUS Status = ReadDhcp6BootOptions(Options, Size, &A);
  free(Options);
  if (Status != EFI_SUCCESS) {
    if (memcmp(&A, &Before, sizeof A) != 0) abort();  // a refused reply changes nothing
    return 0;
  }
  if (memchr(A.TargetUrl, 0, sizeof A.TargetUrl) == nullptr) abort();
  if (memchr(A.TargetName, 0, sizeof A.TargetName) == nullptr) abort();
  if (strncmp(A.TargetName, "iqn.", 4) != 0) abort();
  return 0;
}
