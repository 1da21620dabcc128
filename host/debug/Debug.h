// Host stand-ins for the platform interfaces the shell's debug commands use: the decompress protocol and
// serial ports.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Decompress.h"
#include "uefi/Protocol/SerialIo.h"

#include <functional>

#include <cstdint>
#include <vector>

namespace host::debug {

// EFI_DECOMPRESS_PROTOCOL on a new handle of the current platform (call after host::Boot).
EFI_STATUS InstallDecompress();
// The interface itself.
EFI_DECOMPRESS_PROTOCOL *Decompress();
// GetInfo and Decompress on a whole buffer, for tests and host tools.
EFI_STATUS DecompressBytes(const std::vector<uint8_t> &Source, std::vector<uint8_t> &Out);

// One SetAttributes call as a port received it.
struct SerialSetting {
  UINT64 BaudRate;
  UINT32 ReceiveFifoDepth;
  UINT32 Timeout;
  UINT32 Parity;
  UINT8 DataBits;
  UINT32 StopBits;
};

struct SerialPortConfig {
  UINT64 BaudRate = 115200;
  UINT32 DataBits = 8;
  UINT32 Parity = NoParity;
  UINT32 StopBits = OneStopBit;
  // Settings the port cannot do: SetAttributes answers EFI_INVALID_PARAMETER and keeps its mode.
  std::function<bool(const SerialSetting &)> Refuses;
  // A dead device: every SetAttributes and Reset answers EFI_DEVICE_ERROR.
  bool Failing = false;
};

// A Serial I/O protocol on a new handle of the current platform; null when it cannot be installed. The
// port lives until the platform shuts down.
EFI_HANDLE InstallSerialPort(const SerialPortConfig &Config);
// Every SetAttributes call the port on that handle received, in order.
const std::vector<SerialSetting> &SerialCalls(EFI_HANDLE Port);

// One range of the host memory map.
struct MemoryRange {
  UINT32 Type;
  UINT64 Pages;
  UINT64 Attribute;
};

// Replaces the platform's GetMemoryMap by one that reports Ranges, in order, with descriptors of
// DescriptorSize bytes (at least the structure's size). Each range is host memory allocated for it
// (page-aligned, filled with a pattern) and kept until the platform shuts down or the next call.
// Returns each range's start.
std::vector<UINT64> InstallMemoryMap(const std::vector<MemoryRange> &Ranges, UINTN DescriptorSize);

}  // namespace host::debug
