// pci's explanations of a configuration space: the class-code names, the common header, the PCI Express
// capability register by register and the PCI Express extended capabilities.
#pragma once
#include "PciSpace.h"

namespace pci {

// One row of a class-name table; a table ends with a row whose name is null.
struct PCI_CLASS_NAME_ENTRY {
  UINT8 Code;
  const CHAR16 *Name;
  const PCI_CLASS_NAME_ENTRY *Next;  // the next level's table; null at the last level
};

// The base-class, subclass and programming-interface names of the class-code bytes {interface,
// subclass, base class}; "UNDEFINED" for an unknown code and every level below it.
VOID ClassNames(const UINT8 ClassCode[3], const CHAR16 *Names[3]);
// Prints "base - sub - interface", or "base - sub" without the interface.
VOID ShowPciClassName(const UINT8 ClassCode[3], BOOLEAN IncludeInterface);

// The common header, register by register.
VOID ExplainHeader(const FUNCTION_SPACE *Space);

enum class EXPLAIN : UINT8 { Done, Stopped };
// The PCI Express capability at CapabilityOffset; Stopped when a break request ended it.
EXPLAIN ExplainPcieCapability(const FUNCTION_SPACE *Space, UINT8 CapabilityOffset);

inline constexpr UINT32 kAllExtendedCapabilities = 0x10000;
// Every extended capability, or only those with the ID OnlyId (kAllExtendedCapabilities: all). The
// secondary PCI Express capability takes its lane count from the PCI Express capability at
// PcieOffset.
VOID ExplainExtendedCapabilities(const FUNCTION_SPACE *Space, UINT8 PcieOffset, UINT32 OnlyId);

}  // namespace pci
