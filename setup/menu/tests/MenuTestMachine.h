// Test support: a host machine with the menu library's code running as if inside an image (the image
// globals point at the machine), and its teardown.
#pragma once
#include <gtest/gtest.h>

#include "host/Firmware.h"
#include "host/firmware/Machine.h"
#include "library/devicepath/DevicePath.h"
#include "library/runtime/ImageGlobals.h"

namespace menu_test {

// Boots the machine; leaks of any image fail the test.
inline EFI_STATUS StartMachine(host::MachineConfig Config = {}) {
  Config.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
  EFI_STATUS Status = host::BootMachine(Config);
  if (EFI_ERROR(Status)) return Status;
  gImageHandle = host::FirmwareHandle();
  gST = host::SystemTable();
  gBS = gST->BootServices;
  gRT = gST->RuntimeServices;
  DevicePathForgetProtocols();
  return EFI_SUCCESS;
}

inline void StopMachine() {
  if (host::Booted()) {
    DevicePathForgetProtocols();
    host::Shutdown();
  }
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
}

}  // namespace menu_test
