// libFuzzer target for the DHCPv4 client's reading of server replies: the IPv4 and UDP headers, the BOOTP
// fields, the options, and Parse over the acknowledged packet. The client's transaction id is 01020304 and
// its MAC 52:54:00:12:34:56, as in the seeds.
#include <cstdint>

#include "host/network/Network.h"
#include "library/memory/testing/HostImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static bool Booted = false;
  if (!Booted) {
    testing_support::BootHostImage();
    Booted = true;
  }
  static const UINT8 Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  host::network::FeedDhcp4Reply(Data, Size, 0x01020304, Mac);
  return 0;
}
