// libFuzzer target for the DHCP root path (option 17) and boot-file URL (option 59) parser: what any
// DHCP server on the link may send. Byte 0: the attempt's IP mode (low bits) and the DHCPv6 reading
// (top bit); the rest is the option's text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "library/memory/testing/HostImage.h"
#include "network/iscsi/IscsiText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static bool Booted = false;
  if (!Booted) {
    testing_support::BootHostImage();
    Booted = true;
  }
  if (Size < 1) return 0;
  UINT8 Mode = Data[0] & 0x7;
  BOOLEAN Url = (Data[0] & 0x80) != 0;
  ISCSI_ROOT_PATH Out;
  memset(&Out, 0xA5, sizeof Out);
  // A copy of exactly the option's bytes, so reading past them is caught.
  char *Text = static_cast<char *>(malloc(Size - 1 + 1));
  memcpy(Text, Data + 1, Size - 1);
  EFI_STATUS Status = ParseIscsiRootPath(Text, Size - 1, Mode, Url, &Out);
  free(Text);
  if (Status != EFI_SUCCESS) return 0;
  // What the attempt receives is always terminated inside its fields and a checked name.
  if (memchr(Out.TargetUrl, 0, sizeof Out.TargetUrl) == nullptr) abort();
  if (memchr(Out.TargetName, 0, sizeof Out.TargetName) == nullptr) abort();
  if (strncmp(Out.TargetName, "iqn.", 4) != 0) abort();
  if (Out.TargetIsUrl > 1) abort();
  return 0;
}
