// The protocols of the fixture image driver (FixtureImageDriver.cpp): it binds to controllers that carry
// the controller protocol and makes one child per controller, carrying the child protocol and a device
// path one Pci(0x1,0x0) node below the controller's.
#pragma once
#include "uefi/Uefi.h"

inline constexpr EFI_GUID kFixtureImageControllerGuid = {
    0x3E7D9A40, 0x5B21, 0x4C8F, {0x9E, 0x6A, 0x21, 0x7C, 0x44, 0x90, 0x1B, 0x01}};
inline constexpr EFI_GUID kFixtureImageChildGuid = {
    0x3E7D9A40, 0x5B21, 0x4C8F, {0x9E, 0x6A, 0x21, 0x7C, 0x44, 0x90, 0x1B, 0x02}};

// The driver's name (component name 2, "en-US").
#define FIXTURE_IMAGE_DRIVER_NAME u"Fixture Image Bus Driver"
