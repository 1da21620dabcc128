// Debug support protocol (UEFI Specification, debugger support chapter): only the leading instruction
// set field is read here; the callback members are not described.
#pragma once
#include "../Base.h"

#define EFI_DEBUG_SUPPORT_PROTOCOL_GUID                                            \
  {                                                                                \
    0x2755590C, 0x6F3C, 0x42FA, { 0x9E, 0xA4, 0xA3, 0xBA, 0x54, 0x3C, 0xDA, 0x25 } \
  }

typedef UINT32 EFI_INSTRUCTION_SET_ARCHITECTURE;
inline constexpr EFI_INSTRUCTION_SET_ARCHITECTURE IsaIa32 = 0x014C;
inline constexpr EFI_INSTRUCTION_SET_ARCHITECTURE IsaX64 = 0x8664;
inline constexpr EFI_INSTRUCTION_SET_ARCHITECTURE IsaIpf = 0x0200;
inline constexpr EFI_INSTRUCTION_SET_ARCHITECTURE IsaEbc = 0x0EBC;
inline constexpr EFI_INSTRUCTION_SET_ARCHITECTURE IsaArm = 0x01C2;
inline constexpr EFI_INSTRUCTION_SET_ARCHITECTURE IsaAArch64 = 0xAA64;

struct EFI_DEBUG_SUPPORT_PROTOCOL {
  EFI_INSTRUCTION_SET_ARCHITECTURE Isa;
  VOID *Members[6];  // GetMaximumProcessorIndex, RegisterPeriodicCallback, RegisterExceptionCallback,
                     // InvalidateInstructionCache
};

inline constexpr EFI_GUID gEfiDebugSupportProtocolGuid = EFI_DEBUG_SUPPORT_PROTOCOL_GUID;
