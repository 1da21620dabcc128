// Random number generator protocol (UEFI Specification 2.10, section 37.5).
#pragma once
#include "../Base.h"

#define EFI_RNG_PROTOCOL_GUID                                                      \
  {                                                                                \
    0x3152BCA5, 0xEADE, 0x433D, { 0x86, 0x2E, 0xC0, 0x1C, 0xDC, 0x29, 0x1F, 0x44 } \
  }

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL {
  EFI_STATUS (*GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize, EFI_RNG_ALGORITHM *RNGAlgorithmList);
  // A null RNGAlgorithm selects the driver's default algorithm.
  EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL *This, EFI_RNG_ALGORITHM *RNGAlgorithm, UINTN RNGValueLength, UINT8 *RNGValue);
};

inline constexpr EFI_GUID gEfiRngProtocolGuid = EFI_RNG_PROTOCOL_GUID;
