// Host PCI root bridges and CPU I/O 2: memory, I/O and configuration spaces kept as sparse byte maps,
// every access logged (space, width, address, value) for a test to assert on. Configuration space is
// per function (256 or 4096 bytes), so a loader can fill functions from dumps of real machines.
#include "host/debug/Debug.h"

#include "host/Firmware.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

namespace host::debug {
namespace {

// Serves emulated PCI root bridge and CPU I/O accesses from byte maps held in memory. Root bridge
// callbacks cast the interface pointer back to the owning RootBridge, while the CPU I/O callbacks
// ignore theirs and use the single gCpuIo. Memory and I/O transfers go through Access and
// configuration transfers through PciAccess; both add one log entry per item moved. The setup
// helpers write the maps directly and leave the log alone. A bridge has to be installed before
// functions, dumps or bytes can be attached to its handle, and a shutdown hook frees all the
// state.
struct Space {
  std::map<UINT64, UINT8> Bytes;
  // An address that was never written reads as zero here, unlike configuration space, where an
  // absent byte reads as 0xFF.
  UINT8 Unset = 0;
  // Assembles the value low byte first: 0x34 at Address and 0x12 at Address + 1 give 0x1234. It
  // uses find, so a read never creates an entry. Width must not exceed 8, or the shift would leave
  // the 64-bit value.
  UINT64 Read(UINT64 Address, UINT32 Width) const {
    UINT64 Value = 0;
    for (UINT32 Index = 0; Index < Width; Index++) {
      auto Found = Bytes.find(Address + Index);
      Value |= static_cast<UINT64>(Found == Bytes.end() ? Unset : Found->second) << (8 * Index);
    }
    return Value;
  }
  // Stores the low Width bytes, lowest first, and drops the rest of Value. Writing 0x1234 with
  // Width 2 at 0x10 puts 0x34 at 0x10 and 0x12 at 0x11.
  void Write(UINT64 Address, UINT32 Width, UINT64 Value) {
    for (UINT32 Index = 0; Index < Width; Index++) Bytes[Address + Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
};

// One installed bridge. The address of Protocol is handed to the firmware, so the object must
// neither move nor be freed while the interface is in use.
struct RootBridge {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Protocol;  // first: the interface pointer leads back to the bridge
  RootBridgeConfig Config;
  Space Mem;
  Space Io;
  std::map<UINT32, std::vector<UINT8>> Functions;  // bus << 16 | device << 8 | function
  std::vector<IoAccess> Log;
  // Filled once by InstallRootBridge. Configuration gives out a pointer into this buffer, so
  // growing it later would leave callers with a dangling pointer.
  std::vector<UINT8> Resources;
  EFI_HANDLE Handle = nullptr;
};

// State of the one CPU I/O instance. Its callbacks reach it through gCpuIo, so the position of
// Protocol does not matter here.
struct CpuIo {
  EFI_CPU_IO2_PROTOCOL Protocol;
  Space Mem;
  Space Io;
  UINT64 FaultStart = 0;  // memory [FaultStart, FaultStart + FaultLength) answers EFI_DEVICE_ERROR
  UINT64 FaultLength = 0;
  std::vector<IoAccess> Log;
  EFI_HANDLE Handle = nullptr;
};

// Held by unique_ptr so that growth of the vector moves only the pointers and the published
// protocol addresses stay valid.
std::vector<std::unique_ptr<RootBridge>> gBridges;
std::unique_ptr<CpuIo> gCpuIo;
int gHook = -1;

// Bridges and CPU I/O share one hook, registered by whichever is installed first. A non-negative
// gHook makes later calls do nothing.
void EnsureHook() {
  if (gHook < 0)
    gHook = AddShutdownHook([] {
      gBridges.clear();
      gCpuIo.reset();
    });
}

// The cast holds only for a pointer to the Protocol member of a RootBridge, because a first member
// shares the address of its object.
RootBridge *BridgeOf(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This) { return reinterpret_cast<RootBridge *>(This); }

// Width codes 0-3 (one item each of 1, 2, 4, 8 bytes); the FIFO and fill forms are not modelled.
bool WidthBytes(UINT32 Width, UINT32 *Bytes) {
  // Codes above 3 fail and leave *Bytes untouched. The limit also keeps an item within a UINT64:
  // code 2 gives 4 bytes and code 3 gives 8.
  if (Width > 3) return false;
  *Bytes = 1U << Width;
  return true;
}

// Moves Count items between Buffer and Where. Arguments are checked before the loop, so a rejected
// call moves and logs nothing, and a Count of zero succeeds without an entry. With width code 1,
// Address 0x80 and Count 2, the log gains 2-byte entries at 0x80 and 0x82.
EFI_STATUS Access(Space &Where, std::vector<IoAccess> &Log, char Name, bool Write, UINT32 Width, UINT64 Address,
                  UINTN Count, VOID *Buffer) {
  UINT32 Bytes = 0;
  if (Buffer == nullptr || !WidthBytes(Width, &Bytes)) return EFI_INVALID_PARAMETER;
  auto *Cursor = static_cast<UINT8 *>(Buffer);
  for (UINTN Item = 0; Item < Count; Item++, Address += Bytes, Cursor += Bytes) {
    // Cleared for each item because memcpy fills only the first Bytes bytes; the upper part must
    // be zero in the log. Treating those bytes as the low part of Value relies on a little-endian
    // host.
    UINT64 Value = 0;
    if (Write) {
      std::memcpy(&Value, Cursor, Bytes);
      Where.Write(Address, Bytes, Value);
    } else {
      Value = Where.Read(Address, Bytes);
      std::memcpy(Cursor, &Value, Bytes);
    }
    // Logged after the transfer, so a read entry carries the value the caller received.
    Log.push_back({Name, Write, Bytes, Address, Value});
  }
  return EFI_SUCCESS;
}

// This and the next three callbacks differ only in map, tag and direction. They share the bridge's
// log with configuration accesses, which keeps the order across all three spaces.
EFI_STATUS EFIAPI MemRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                          UINT64 Address, UINTN Count, VOID *Buffer) {
  RootBridge *B = BridgeOf(This);
  return Access(B->Mem, B->Log, 'M', false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI MemWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                           UINT64 Address, UINTN Count, VOID *Buffer) {
  RootBridge *B = BridgeOf(This);
  return Access(B->Mem, B->Log, 'M', true, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI IoRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                         UINT64 Address, UINTN Count, VOID *Buffer) {
  RootBridge *B = BridgeOf(This);
  return Access(B->Io, B->Log, 'I', false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI IoWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                          UINT64 Address, UINTN Count, VOID *Buffer) {
  RootBridge *B = BridgeOf(This);
  return Access(B->Io, B->Log, 'I', true, Width, Address, Count, Buffer);
}

// Configuration addresses: register (bits 0-7, or bits 32-63 when non-zero), function, device, bus.
EFI_STATUS PciAccess(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, bool Write, UINT32 Width, UINT64 Address, UINTN Count,
                     VOID *Buffer) {
  RootBridge *B = BridgeOf(This);
  UINT32 Bytes = 0;
  if (Buffer == nullptr || !WidthBytes(Width, &Bytes)) return EFI_INVALID_PARAMETER;
  // Tested before the loop, so a failing read leaves Buffer and the log untouched. Writes still go
  // through.
  if (!Write && B->Config.FailConfigReads) return EFI_DEVICE_ERROR;
  auto *Cursor = static_cast<UINT8 *>(Buffer);
  for (UINTN Item = 0; Item < Count; Item++, Cursor += Bytes) {
    UINT32 Extended = static_cast<UINT32>(Address >> 32);
    // Only the register advances from item to item; the function key stays the same, so a long
    // transfer cannot run into the next function. Address 0x0000010000020300 selects register
    // 0x100 of device 2, function 3 on bus 0.
    UINT32 Register =
        (Extended != 0 ? Extended : static_cast<UINT32>(Address & 0xFF)) + static_cast<UINT32>(Item) * Bytes;
    UINT32 Key = static_cast<UINT32>((Address >> 8) & 0xFFFFFF);  // bus, device, function
    auto Found = B->Functions.find(Key);
    UINT64 Value = 0;
    if (Write) {
      std::memcpy(&Value, Cursor, Bytes);
      // A write to an absent function changes nothing but still succeeds and is logged.
      if (Found != B->Functions.end()) {
        // Bytes past the end of the function are dropped, so a 256-byte function ignores writes to
        // extended registers.
        for (UINT32 Index = 0; Index < Bytes && Register + Index < Found->second.size(); Index++) {
          Found->second[Register + Index] = static_cast<UINT8>(Value >> (8 * Index));
        }
      }
    } else {
      for (UINT32 Index = 0; Index < Bytes; Index++) {
        // Absent functions and registers past the end read as all ones, as on a real PCI bus. A
        // 4-byte read at register 0xFE of a 256-byte function returns two stored bytes in the low
        // half and 0xFFFF in the high half.
        bool Present = Found != B->Functions.end() && Register + Index < Found->second.size();
        Value |= static_cast<UINT64>(Present ? Found->second[Register + Index] : 0xFF) << (8 * Index);
      }
      std::memcpy(Cursor, &Value, Bytes);
    }
    // The entry holds the caller's encoded address plus the item's byte offset, not the decoded
    // register number.
    B->Log.push_back({'P', Write, Bytes, Address + Item * Bytes, Value});
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                          UINT64 Address, UINTN Count, VOID *Buffer) {
  return PciAccess(This, false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                           UINT64 Address, UINTN Count, VOID *Buffer) {
  return PciAccess(This, true, Width, Address, Count, Buffer);
}

// Returns the bridge's own descriptor list. The caller borrows it and must not free it; it lives
// until the bridge is destroyed. NoConfiguration wins when both failure switches are set.
EFI_STATUS EFIAPI Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources) {
  if (Resources == nullptr) return EFI_INVALID_PARAMETER;
  if (BridgeOf(This)->Config.NoConfiguration) return EFI_UNSUPPORTED;
  if (BridgeOf(This)->Config.BrokenConfiguration) return EFI_DEVICE_ERROR;
  *Resources = BridgeOf(This)->Resources.data();
  return EFI_SUCCESS;
}

// The members a test does not exercise, typed for each slot.
template <typename... Args>
EFI_STATUS EFIAPI Unsupported(Args...) {
  return EFI_UNSUPPORTED;
}

// Appends the raw bytes of one descriptor. Fields not assigned here stay zero from the
// initialiser.
void AddDescriptor(std::vector<UINT8> &Out, UINT8 Type, UINT64 Min, UINT64 Max) {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D = {};
  D.Desc = ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR;
  // The length field excludes the type byte and the two length bytes before the payload, hence the
  // 3.
  D.Len = sizeof(D) - 3;
  D.ResType = Type;
  D.AddrRangeMin = Min;
  D.AddrRangeMax = Max;
  // Min and Max are both inclusive: bus range 0 to 0xFF has length 0x100.
  D.AddrLen = Max - Min + 1;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(&D);
  Out.insert(Out.end(), Bytes, Bytes + sizeof(D));
}

// Tests two half-open ranges for overlap. With a fault at [0x1000, 0x1010), 4 bytes at 0xFFE end
// at 0x1002 and hit it, while 4 bytes at 0xFFC end at 0x1000 and miss. An invalid width answers
// false so that Access can report the parameter error. gCpuIo must be set.
bool TouchesFault(UINT32 Width, UINT64 Address, UINTN Count) {
  UINT32 Bytes = 0;
  if (gCpuIo->FaultLength == 0 || Count == 0 || !WidthBytes(Width, &Bytes)) return false;
  UINT64 End = Address + static_cast<UINT64>(Count) * Bytes;  // exclusive
  return Address < gCpuIo->FaultStart + gCpuIo->FaultLength && End > gCpuIo->FaultStart;
}

EFI_STATUS EFIAPI CpuMemRead(EFI_CPU_IO2_PROTOCOL *, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                             VOID *Buffer) {
  // One overlapping byte fails the whole transfer before Access runs, so nothing is stored, copied
  // or logged.
  if (TouchesFault(Width, Address, Count)) return EFI_DEVICE_ERROR;
  return Access(gCpuIo->Mem, gCpuIo->Log, 'M', false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI CpuMemWrite(EFI_CPU_IO2_PROTOCOL *, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                              VOID *Buffer) {
  if (TouchesFault(Width, Address, Count)) return EFI_DEVICE_ERROR;
  return Access(gCpuIo->Mem, gCpuIo->Log, 'M', true, Width, Address, Count, Buffer);
}
// Port accesses skip the fault check: the window covers memory addresses only.
EFI_STATUS EFIAPI CpuIoRead(EFI_CPU_IO2_PROTOCOL *, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                            VOID *Buffer) {
  return Access(gCpuIo->Io, gCpuIo->Log, 'I', false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI CpuIoWrite(EFI_CPU_IO2_PROTOCOL *, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                             VOID *Buffer) {
  return Access(gCpuIo->Io, gCpuIo->Log, 'I', true, Width, Address, Count, Buffer);
}

// Returns a borrowed pointer, or null for a handle that belongs to no bridge in the list. A bridge
// gets there only after its protocol was installed.
RootBridge *Find(EFI_HANDLE Handle) {
  for (auto &Each : gBridges) {
    if (Each->Handle == Handle) return Each.get();
  }
  return nullptr;
}

}  // namespace

// Completes the function table and resource list before publishing them, since callers can use the
// interface as soon as it is installed. If installation fails, the unique_ptr frees the bridge and
// the result is null.
EFI_HANDLE InstallRootBridge(const RootBridgeConfig &Config) {
  EnsureHook();
  auto Bridge = std::make_unique<RootBridge>();
  Bridge->Config = Config;
  // Assigning the address to a typed slot lets the compiler deduce Args, so each slot gets an
  // instance with its exact signature.
  Bridge->Protocol.PollMem = &Unsupported;
  Bridge->Protocol.PollIo = &Unsupported;
  Bridge->Protocol.Mem = {MemRead, MemWrite};
  Bridge->Protocol.Io = {IoRead, IoWrite};
  Bridge->Protocol.Pci = {PciRead, PciWrite};
  Bridge->Protocol.CopyMem = &Unsupported;
  Bridge->Protocol.Map = &Unsupported;
  Bridge->Protocol.Unmap = &Unsupported;
  Bridge->Protocol.AllocateBuffer = &Unsupported;
  Bridge->Protocol.FreeBuffer = &Unsupported;
  Bridge->Protocol.Flush = &Unsupported;
  Bridge->Protocol.GetAttributes = &Unsupported;
  Bridge->Protocol.SetAttributes = &Unsupported;
  Bridge->Protocol.Configuration = Configuration;
  Bridge->Protocol.SegmentNumber = Config.Segment;
  AddDescriptor(Bridge->Resources, ACPI_ADDRESS_SPACE_TYPE_BUS, Config.BusMin, Config.BusMax);
  // A memory or I/O window is described only when Max is above Min, so equal bounds, such as both
  // zero, mean no window. The bus range is described in every case.
  if (Config.MemMax > Config.MemMin)
    AddDescriptor(Bridge->Resources, ACPI_ADDRESS_SPACE_TYPE_MEM, Config.MemMin, Config.MemMax);
  if (Config.IoMax > Config.IoMin)
    AddDescriptor(Bridge->Resources, ACPI_ADDRESS_SPACE_TYPE_IO, Config.IoMin, Config.IoMax);
  // The end tag is where a walker of the list stops. The byte after it is the checksum, and ACPI
  // takes zero as a valid one.
  Bridge->Resources.push_back(ACPI_END_TAG_DESCRIPTOR);
  Bridge->Resources.push_back(0);
  EFI_HANDLE Handle = nullptr;
  if (SystemTable()->BootServices->InstallProtocolInterface(&Handle, &gEfiPciRootBridgeIoProtocolGuid,
                                                            EFI_NATIVE_INTERFACE, &Bridge->Protocol) != EFI_SUCCESS) {
    return nullptr;
  }
  Bridge->Handle = Handle;
  // Moving the unique_ptr leaves the bridge where it is, so the installed interface pointer stays
  // good.
  gBridges.push_back(std::move(Bridge));
  return Handle;
}

// Stores a full configuration space under the key PciAccess looks up, replacing an earlier
// function at the same place. Bus 1, device 0x1F, function 3 gives key 0x011F03.
bool AddPciFunction(EFI_HANDLE Bridge, UINT8 Bus, UINT8 Device, UINT8 Function, std::vector<UINT8> Config) {
  RootBridge *B = Find(Bridge);
  if (B == nullptr || Device > 31 || Function > 7 || (Config.size() != 256 && Config.size() != 4096)) return false;
  B->Functions[static_cast<UINT32>(Bus) << 16 | static_cast<UINT32>(Device) << 8 | Function] = std::move(Config);
  return true;
}

// Reads a text dump made of function headers followed by rows of hex bytes. Everything is parsed
// into a local list first, so a return of -1 leaves the bridge unchanged. Otherwise the result is
// the number of functions stored, zero for an empty text.
int LoadPciDump(EFI_HANDLE Bridge, const std::string &Text) {
  RootBridge *B = Find(Bridge);
  if (B == nullptr) return -1;
  struct Parsed {
    UINT32 Key;
    std::vector<UINT8> Bytes;
    // False for a function of another segment. Its rows still have to be parsed into some entry,
    // which is dropped at the end.
    bool Mine;
  };
  std::vector<Parsed> Functions;
  std::istringstream Lines(Text);
  std::string Line;
  while (std::getline(Lines, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string First = Line.substr(0, Line.find(' '));
    unsigned Segment = 0, Bus = 0, Device = 0, Function = 0;
    // The dot tells a header such as 00:1f.3 from a row offset such as 10:.
    if (First.find('.') != std::string::npos) {
      if (std::sscanf(First.c_str(), "%x:%x:%x.%x", &Segment, &Bus, &Device, &Function) != 4) {
        // The four-part scan of 00:1f.3 stores 0 in Segment and 0x1F in Bus before it stops at the
        // dot. Segment must be cleared again; the second scan overwrites Bus.
        Segment = 0;
        if (std::sscanf(First.c_str(), "%x:%x.%x", &Bus, &Device, &Function) != 3) return -1;
      }
      if (Bus > 0xFF || Device > 31 || Function > 7) return -1;
      Functions.push_back({Bus << 16 | Device << 8 | Function, {}, Segment == B->Config.Segment});
      continue;
    }
    unsigned Offset = 0;
    // A row needs a header before it and an offset that ends in a colon.
    if (Functions.empty() || First.size() < 2 || First.back() != ':' ||
        std::sscanf(First.c_str(), "%x:", &Offset) != 1) {
      return -1;
    }
    std::istringstream Values(Line.substr(First.size()));
    std::string Hex;
    std::vector<UINT8> &Bytes = Functions.back().Bytes;
    while (Values >> Hex) {
      if (Offset >= 4096) return -1;
      // A gap between rows is filled with zeros: a row at 40: after one at 00: leaves 0x10 to 0x3F
      // zero.
      if (Bytes.size() <= Offset) Bytes.resize(Offset + 1, 0);
      Bytes[Offset++] = static_cast<UINT8>(std::stoul(Hex, nullptr, 16));
    }
  }
  int Added = 0;
  for (Parsed &Each : Functions) {
    if (!Each.Mine) continue;
    // Pads to one of the two sizes AddPciFunction also accepts. A 64-byte dump becomes 256 bytes,
    // and anything above 256 becomes 4096.
    Each.Bytes.resize(Each.Bytes.size() > 256 ? 4096 : 256, 0);
    B->Functions[Each.Key] = std::move(Each.Bytes);
    Added++;
  }
  return Added;
}

void SetBridgeBytes(EFI_HANDLE Bridge, char SpaceName, UINT64 Address, const std::vector<UINT8> &Bytes) {
  RootBridge *B = Find(Bridge);
  if (B == nullptr) return;
  Space &Where = SpaceName == 'I' ? B->Io : B->Mem;
  for (size_t Index = 0; Index < Bytes.size(); Index++) Where.Bytes[Address + Index] = Bytes[Index];
}

// The reference is mutable, so a test can clear the log between steps. Unknown handles share one
// static vector, which keeps the reference valid.
std::vector<IoAccess> &RootBridgeLog(EFI_HANDLE Bridge) {
  static std::vector<IoAccess> None;
  RootBridge *B = Find(Bridge);
  return B != nullptr ? B->Log : None;
}

// Starts with empty maps, an empty log and no fault window.
EFI_HANDLE InstallCpuIo2() {
  EnsureHook();
  gCpuIo = std::make_unique<CpuIo>();
  gCpuIo->Protocol.Mem = {CpuMemRead, CpuMemWrite};
  gCpuIo->Protocol.Io = {CpuIoRead, CpuIoWrite};
  EFI_HANDLE Handle = nullptr;
  if (SystemTable()->BootServices->InstallProtocolInterface(&Handle, &gEfiCpuIo2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                                            &gCpuIo->Protocol) != EFI_SUCCESS) {
    return nullptr;
  }
  gCpuIo->Handle = Handle;
  return Handle;
}

// The null test sits in the loop condition, so the call does nothing while no CPU I/O instance
// exists.
void SetCpuIo2Bytes(UINT64 Address, const std::vector<UINT8> &Bytes) {
  for (size_t Index = 0; gCpuIo != nullptr && Index < Bytes.size(); Index++)
    gCpuIo->Mem.Bytes[Address + Index] = Bytes[Index];
}

// Reads past the log and the fault window, so a test can inspect memory without changing what it
// asserts on. Unwritten bytes come back as zero, and the result is empty without an instance.
std::vector<UINT8> CpuIo2Bytes(UINT64 Address, size_t Count) {
  std::vector<UINT8> Out;
  for (size_t Index = 0; gCpuIo != nullptr && Index < Count; Index++) {
    Out.push_back(static_cast<UINT8>(gCpuIo->Mem.Read(Address + Index, 1)));
  }
  return Out;
}

// Replaces the previous window; a Length of zero turns the fault off.
void SetCpuIo2Fault(UINT64 Start, UINT64 Length) {
  if (gCpuIo == nullptr) return;
  gCpuIo->FaultStart = Start;
  gCpuIo->FaultLength = Length;
}

std::vector<IoAccess> &CpuIo2Log() {
  static std::vector<IoAccess> None;
  return gCpuIo != nullptr ? gCpuIo->Log : None;
}

}  // namespace host::debug
