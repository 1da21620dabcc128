// A fresh virtual-clock platform for every test.
#pragma once
#include <gtest/gtest.h>

#include "host/Firmware.h"

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(host::PlatformConfig{}); }
  void TearDown() override { host::Shutdown(); }

  void Boot(const host::PlatformConfig &Config) {
    St = host::Boot(Config);
    Bs = St->BootServices;
  }

  EFI_SYSTEM_TABLE *St = nullptr;
  EFI_BOOT_SERVICES *Bs = nullptr;
};

// Distinct protocol GUIDs for tests.
inline EFI_GUID TestGuid(UINT32 N) { return EFI_GUID{0xC0DE0000 + N, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}; }
