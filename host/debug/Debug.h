// Host stand-ins for the platform interfaces the shell's debug commands use: the decompress protocol and
// serial ports.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/CpuIo2.h"
#include "uefi/Protocol/Decompress.h"
#include "uefi/Protocol/PciRootBridgeIo.h"
#include "uefi/Protocol/SerialIo.h"

#include <functional>
#include <string>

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
  // A 16550 UART of the board: the handle also carries the device path ACPI(PNP0501, Uid), then a UART
  // node of the port's settings.
  bool Uart = false;
  UINT32 Uid = 0;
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

// One access through a host root bridge or CPU I/O 2: Space 'M' (memory), 'I' (I/O) or 'P' (PCI
// configuration, Address as the root bridge received it: bus << 24 | device << 16 | function << 8 |
// register, or an extended register in bits 32 and up), Width in bytes, the value read or written.
struct IoAccess {
  char Space;
  bool Write;
  UINT32 Width;
  UINT64 Address;
  UINT64 Value;
};

// What a root bridge decodes (its Configuration descriptors): a bus range on a segment, and memory and
// I/O windows (a window with Max <= Min is left out).
struct RootBridgeConfig {
  UINT32 Segment = 0;
  UINT8 BusMin = 0;
  UINT8 BusMax = 0xFF;
  UINT64 MemMin = 0;
  UINT64 MemMax = 0;
  UINT64 IoMin = 0;
  UINT64 IoMax = 0;
  // Configuration answers EFI_UNSUPPORTED (a bridge that publishes no descriptors).
  bool NoConfiguration = false;
  // Configuration answers EFI_DEVICE_ERROR.
  bool BrokenConfiguration = false;
  // Every configuration read answers EFI_DEVICE_ERROR.
  bool FailConfigReads = false;
};

// A PCI root bridge I/O protocol on a new handle. Memory and I/O read 0 where nothing was set;
// configuration space reads all ones for a function that is not there.
EFI_HANDLE InstallRootBridge(const RootBridgeConfig &Config);
// Gives the bridge a function with this configuration space (256 bytes, or 4096 for PCI Express).
bool AddPciFunction(EFI_HANDLE Bridge, UINT8 Bus, UINT8 Device, UINT8 Function, std::vector<UINT8> Config);
// Functions from text in the layout of lspci -xxxx: a line "[ssss:]bb:dd.f ..." begins a function, lines
// "oo: hh hh ..." give its bytes from offset oo. A function with bytes past 0xFF gets 4096 bytes of
// space, others 256; bytes not given are 0. Only functions of the bridge's segment (0 when the line
// names none) are added. Returns how many were added, or -1 for a line of neither kind.
int LoadPciDump(EFI_HANDLE Bridge, const std::string &Text);
// Bytes of the bridge's memory ('M') or I/O ('I') space.
void SetBridgeBytes(EFI_HANDLE Bridge, char Space, UINT64 Address, const std::vector<UINT8> &Bytes);
std::vector<IoAccess> &RootBridgeLog(EFI_HANDLE Bridge);
// The CPU I/O 2 protocol on a new handle, with memory and I/O spaces of its own (0 where unset).
EFI_HANDLE InstallCpuIo2();
std::vector<IoAccess> &CpuIo2Log();
// Bytes of the CPU I/O 2 memory space.
void SetCpuIo2Bytes(UINT64 Address, const std::vector<UINT8> &Bytes);
std::vector<UINT8> CpuIo2Bytes(UINT64 Address, size_t Count);
// Memory accesses that touch [Start, Start + Length) answer EFI_DEVICE_ERROR (Length 0: none).
void SetCpuIo2Fault(UINT64 Start, UINT64 Length);

}  // namespace host::debug
