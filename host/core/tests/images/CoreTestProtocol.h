// The protocol through which the core's test images talk back to the test that started them.
#pragma once
#include "uefi/Uefi.h"

#define CORE_TEST_PROTOCOL_GUID                                                    \
  {                                                                                \
    0x5E0F3C1A, 0x7B2D, 0x4C8E, { 0x9A, 0x61, 0x2F, 0x44, 0xD0, 0x13, 0x8B, 0x7C } \
  }

struct CORE_TEST_PROTOCOL {
  // Tells the test a value; the test inspects the platform from inside this call.
  VOID (*Report)(CORE_TEST_PROTOCOL *This, EFI_HANDLE Image, UINTN Value);
  // An image the "nest" command loads from memory and starts.
  const VOID *ChildImage;
  UINTN ChildImageSize;
};

inline constexpr EFI_GUID gCoreTestProtocolGuid = CORE_TEST_PROTOCOL_GUID;
