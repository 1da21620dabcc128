// Serial ports, the host serial driver and the host terminal driver.
#include "host/console/SerialTerminals.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "host/Firmware.h"
#include "host/console/TextInput.h"
#include "host/console/TextOutput.h"
#include "uefi/Guid/TerminalTypes.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/SimpleText.h"

namespace host {
namespace {

// Puts simulated serial ports and their terminals into the firmware's handle database and keeps
// the console variables in step with them. InstallSerialPorts publishes a controller handle per
// port and two driver bindings; the serial driver then hangs a serial I/O child on a controller,
// and the terminal driver hangs a text console on that child. Both drivers find their Port by
// handle in gState, and both change its device paths when settings change. InstallSerialPorts must
// run before ConnectSerialConsoles, which reads the console variables to choose each port's line
// settings and terminal type.
constexpr UINT32 kGlobalNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kGlobalVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr size_t kUartNodeSize = sizeof(UART_DEVICE_PATH);
constexpr size_t kVendorNodeSize = sizeof(VENDOR_DEVICE_PATH);

using Bytes = std::vector<UINT8>;

EFI_BOOT_SERVICES *Bs() { return SystemTable()->BootServices; }

// The length counts the 4-byte header and is stored low byte first: an 8-byte body gives 12,
// written as 0x0C 0x00. An empty body may come with a null pointer, as PutEnd does.
void PutNode(Bytes &Path, UINT8 Type, UINT8 SubType, const void *Body, size_t BodySize) {
  size_t Length = 4 + BodySize;
  Path.push_back(Type);
  Path.push_back(SubType);
  Path.push_back(static_cast<UINT8>(Length));
  Path.push_back(static_cast<UINT8>(Length >> 8));
  const auto *At = static_cast<const UINT8 *>(Body);
  Path.insert(Path.end(), At, At + BodySize);
}

void PutEnd(Bytes &Path, UINT8 SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE) {
  PutNode(Path, END_DEVICE_PATH_TYPE, SubType, nullptr, 0);
}

// The path without its end node.
Bytes Body(const Bytes &Path) { return Bytes(Path.begin(), Path.end() - 4); }

void PutUart(Bytes &Path, const SerialPortSpec &Line) {
  UART_DEVICE_PATH Node{};
  Node.BaudRate = Line.BaudRate;
  Node.DataBits = Line.DataBits;
  Node.Parity = static_cast<UINT8>(Line.Parity);
  Node.StopBits = static_cast<UINT8>(Line.StopBits);
  // PutNode writes its own header, so the struct's first 4 bytes are skipped. Node starts zeroed,
  // so a field not set above goes out as zero.
  PutNode(Path, MESSAGING_DEVICE_PATH, MSG_UART_DP, reinterpret_cast<const UINT8 *>(&Node) + 4, kUartNodeSize - 4);
}

Bytes ControllerPathOf(UINT32 Uid) {
  Bytes Path;
  UINT32 Ids[2] = {EISA_PNP_ID(0x0501), Uid};
  PutNode(Path, ACPI_DEVICE_PATH, ACPI_DP, Ids, sizeof Ids);
  PutEnd(Path);
  return Path;
}

Bytes SerialPathOf(UINT32 Uid, const SerialPortSpec &Line) {
  Bytes Path = Body(ControllerPathOf(Uid));
  PutUart(Path, Line);
  PutEnd(Path);
  return Path;
}

// Type indexes kTerminalTypeGuids without a range check, so it must be 0 or a value that
// TypeOfNode returned.
Bytes TerminalPathOf(const Bytes &SerialPath, UINTN Type) {
  Bytes Path = Body(SerialPath);
  PutNode(Path, MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, kTerminalTypeGuids[Type], sizeof(EFI_GUID));
  PutEnd(Path);
  return Path;
}

struct Port;

// Grid and Keys are borrowed: Out owns the grid and In owns the key script. The protocols and the
// path buffer installed on Handle live in here too, so the object has to outlast anyone who may
// still hold them.
struct Terminal {
  EFI_HANDLE Handle = nullptr;
  Bytes Path;
  UINTN Type = 0;
  ScreenGrid *Grid = nullptr;
  KeyScript *Keys = nullptr;
  std::unique_ptr<TextOutput> Out;
  std::unique_ptr<TextInput> In;
};

struct SerialInterface {
  EFI_SERIAL_IO_PROTOCOL Protocol;  // first: the interface leads back to its port
  // Set at install to the Port that contains this struct.
  Port *Owner;
};

// Must stay at one address: the protocol points at Mode, Owner points back at the port, and the
// firmware holds pointers into it. That is why ports are held by unique_ptr and not by value in
// the vector.
struct Port {
  SerialPortSpec Line;  // the settings as they stand (the spec's until a child sets others)
  SerialInterface Io{};
  // Callers of the protocol see this directly; ApplyLine keeps its line settings equal to Line.
  SERIAL_IO_MODE Mode{};
  EFI_HANDLE Controller = nullptr;
  Bytes ControllerPath;
  // Null while the serial driver has no child here.
  EFI_HANDLE Serial = nullptr;
  // Kept up to date even without a child. While a child exists its buffer is the installed
  // interface, so change it through Repath only.
  Bytes SerialPath;
  std::unique_ptr<Terminal> Term;
};

// The firmware holds pointers to the bindings and name tables, so they live as long as the ports
// do.
struct SerialState {
  EFI_DRIVER_BINDING_PROTOCOL SerialBinding{};
  EFI_DRIVER_BINDING_PROTOCOL TerminalBinding{};
  EFI_COMPONENT_NAME2_PROTOCOL SerialNames{};
  EFI_COMPONENT_NAME2_PROTOCOL TerminalNames{};
  std::vector<std::unique_ptr<Port>> Ports;
};

// Null before the first install and after a shutdown; the port lookups then find nothing, and the
// drivers answer EFI_UNSUPPORTED.
std::unique_ptr<SerialState> gState;
// Terminals taken down, and the whole state after a shutdown: kept until the next install, since an image
// unloaded after the shutdown hooks may still hold their interfaces.
std::vector<std::unique_ptr<Terminal>> gRetired;
std::unique_ptr<SerialState> gRetiredState;
// Never cleared, so the shutdown hook is registered once however often ports are installed.
bool gHooked = false;

// Field picks which handle to compare: Controller for the serial driver, Serial for the terminal
// driver. A null handle is turned away first, since it would otherwise match a port whose serial
// child does not exist.
Port *PortWhere(EFI_HANDLE Port::*Field, EFI_HANDLE Handle) {
  if (!gState || Handle == nullptr) return nullptr;
  for (auto &Each : gState->Ports)
    if ((*Each).*Field == Handle) return Each.get();
  return nullptr;
}

Port *PortOfUid(UINT32 Uid) {
  if (!gState) return nullptr;
  for (auto &Each : gState->Ports)
    if (Each->Line.Uid == Uid) return Each.get();
  return nullptr;
}

// A null path counts as ended, so the drivers treat "no remaining path" and "nothing left in it"
// alike.
bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node == nullptr || Node->Type == END_DEVICE_PATH_TYPE; }

UINT16 LengthOf(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINT16>(Node->Length[0] | Node->Length[1] << 8);
}

// Zero (or the default member) stands for the UART's default.
void UseDefaults(SerialPortSpec &Line) {
  if (Line.BaudRate == 0) Line.BaudRate = 115200;
  if (Line.DataBits == 0) Line.DataBits = 8;
  if (Line.Parity == DefaultParity) Line.Parity = NoParity;
  if (Line.StopBits == DefaultStopBits) Line.StopBits = OneStopBit;
}

// What a 16550 can do: 5 to 8 data bits, a parity up to space, one to two stop bits (one and a half only
// with five data bits), a divisor of its 1.8432 MHz clock at most 115200 baud.
bool LineIsValid(const SerialPortSpec &Line) {
  // Expects defaults to be filled in already, as its callers do through UseDefaults or ReadUart.
  // For example 5 data bits with one and a half stop bits pass, while 8 data bits with the same
  // stop bits fail.
  return Line.DataBits >= 5 && Line.DataBits <= 8 && Line.Parity <= SpaceParity && Line.StopBits <= TwoStopBits &&
         (Line.StopBits != OneFiveStopBits || Line.DataBits == 5) && Line.BaudRate <= 115200;
}

// A UART node's settings, defaults filled in; false for another node.
bool ReadUart(const EFI_DEVICE_PATH_PROTOCOL *Node, SerialPortSpec *Line) {
  // The exact length is what makes the copy below stay inside the node. On a mismatch Line is left
  // untouched.
  if (Node->Type != MESSAGING_DEVICE_PATH || Node->SubType != MSG_UART_DP || LengthOf(Node) != kUartNodeSize)
    return false;
  UART_DEVICE_PATH Uart;
  // Copied out because a node inside a packed path need not be aligned for its wider fields.
  std::memcpy(&Uart, Node, sizeof Uart);
  Line->BaudRate = Uart.BaudRate;
  Line->DataBits = Uart.DataBits;
  Line->Parity = static_cast<EFI_PARITY_TYPE>(Uart.Parity);
  Line->StopBits = static_cast<EFI_STOP_BITS_TYPE>(Uart.StopBits);
  UseDefaults(*Line);
  return true;
}

// The terminal type a vendor node names, -1 for any other node.
int TypeOfNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The exact length means a vendor node that carries data after its GUID is not taken for a
  // terminal type.
  if (Node->Type != MESSAGING_DEVICE_PATH || Node->SubType != MSG_VENDOR_DP || LengthOf(Node) != kVendorNodeSize)
    return -1;
  for (size_t Index = 0; Index < std::size(kTerminalTypeGuids); ++Index) {
    if (std::memcmp(reinterpret_cast<const UINT8 *>(Node) + 4, kTerminalTypeGuids[Index], sizeof(EFI_GUID)) == 0)
      return static_cast<int>(Index);
  }
  return -1;
}

// Compares the line settings only; the Uid plays no part.
bool SameLine(const SerialPortSpec &A, const SerialPortSpec &B) {
  return A.BaudRate == B.BaudRate && A.DataBits == B.DataBits && A.Parity == B.Parity && A.StopBits == B.StopBits;
}

// A new device path on the handle (the old buffer stays valid until the reinstall is done).
void Repath(EFI_HANDLE Handle, Bytes &Current, Bytes Next) {
  // With no handle yet, only the stored bytes change; SerialStart relies on this when it applies
  // the line before its child exists.
  if (Handle != nullptr)
    Bs()->ReinstallProtocolInterface(Handle, &gEfiDevicePathProtocolGuid, Current.data(), Next.data());
  // Moving the vector hands over its buffer, so the address just installed stays the one Current
  // holds. A copy here would leave the firmware pointing at freed memory.
  Current = std::move(Next);
}

void RefreshDevVariables();

// ---- Serial I/O ----

Port *PortOfIo(EFI_SERIAL_IO_PROTOCOL *This) { return reinterpret_cast<SerialInterface *>(This)->Owner; }

// Updates both records of the settings, Line and the published Mode, before the paths are rebuilt
// from them. The Uid is not taken over from the argument.
void ApplyLine(Port &P, const SerialPortSpec &Line) {
  P.Line.BaudRate = Line.BaudRate;
  P.Line.DataBits = Line.DataBits;
  P.Line.Parity = Line.Parity;
  P.Line.StopBits = Line.StopBits;
  P.Mode.BaudRate = Line.BaudRate;
  P.Mode.DataBits = Line.DataBits;
  P.Mode.Parity = Line.Parity;
  P.Mode.StopBits = Line.StopBits;
  // The UART node follows the line, and the terminal's path with it.
  Repath(P.Serial, P.SerialPath, SerialPathOf(P.Line.Uid, P.Line));
  // Has to follow the serial path's update, because the terminal path is built by extending
  // P.SerialPath.
  if (P.Term) Repath(P.Term->Handle, P.Term->Path, TerminalPathOf(P.SerialPath, P.Term->Type));
}

EFI_STATUS EFIAPI SerialReset(EFI_SERIAL_IO_PROTOCOL *) { return EFI_SUCCESS; }

// The request is checked as a whole before anything is stored, so a refused call leaves the port
// as it was.
EFI_STATUS EFIAPI SerialSetAttributes(EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate, UINT32 ReceiveFifoDepth,
                                      UINT32 Timeout, EFI_PARITY_TYPE Parity, UINT8 DataBits,
                                      EFI_STOP_BITS_TYPE StopBits) {
  Port &P = *PortOfIo(This);
  // Zero (or the default member) keeps the UART's default.
  SerialPortSpec Line = P.Line;
  Line.BaudRate = BaudRate;
  Line.DataBits = DataBits;
  Line.Parity = Parity;
  Line.StopBits = StopBits;
  UseDefaults(Line);
  if (!LineIsValid(Line)) return EFI_INVALID_PARAMETER;
  // Zero picks the same values the port starts with: a depth of 16 and a timeout of 1000000
  // microseconds, one second.
  P.Mode.ReceiveFifoDepth = ReceiveFifoDepth != 0 ? ReceiveFifoDepth : 16;
  P.Mode.Timeout = Timeout != 0 ? Timeout : 1000000;
  // An unchanged line skips the reinstall of the device paths, so a new timeout alone does not
  // disturb whoever uses them.
  if (!SameLine(Line, P.Line)) ApplyLine(P, Line);
  RefreshDevVariables();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SerialSetControl(EFI_SERIAL_IO_PROTOCOL *, UINT32) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI SerialGetControl(EFI_SERIAL_IO_PROTOCOL *, UINT32 *Control) {
  if (Control == nullptr) return EFI_INVALID_PARAMETER;
  *Control = 0;
  return EFI_SUCCESS;
}
// The line goes nowhere: what is written is taken, nothing ever arrives.
EFI_STATUS EFIAPI SerialWrite(EFI_SERIAL_IO_PROTOCOL *, UINTN *Size, VOID *) {
  // Size is left as it came, which tells the caller that every byte was written.
  return Size == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
// A count of zero with EFI_TIMEOUT is how a silent line looks to a polling caller.
EFI_STATUS EFIAPI SerialRead(EFI_SERIAL_IO_PROTOCOL *, UINTN *Size, VOID *) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  *Size = 0;
  return EFI_TIMEOUT;
}

// ---- Serial driver: controller → serial I/O child ----

EFI_STATUS EFIAPI SerialSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  Port *P = PortWhere(&Port::Controller, Controller);
  if (P == nullptr) return EFI_UNSUPPORTED;
  SerialPortSpec Line = P->Line;
  // A remaining path must begin with a valid UART node; without one, the port's current settings
  // stand.
  if (!IsEnd(Remaining) && (!ReadUart(Remaining, &Line) || !LineIsValid(Line))) return EFI_UNSUPPORTED;
  // A running child still gives success when the path asks for other settings, so that Start gets
  // called to change them. With the line at 115200 baud, a node for 9600 passes here, while a node
  // equal to the line is already started.
  if (P->Serial != nullptr && (IsEnd(Remaining) || SameLine(Line, P->Line))) return EFI_ALREADY_STARTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SerialStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  Port *P = PortWhere(&Port::Controller, Controller);
  if (P == nullptr) return EFI_UNSUPPORTED;
  SerialPortSpec Line = P->Line;
  if (!IsEnd(Remaining) && (!ReadUart(Remaining, &Line) || !LineIsValid(Line))) return EFI_UNSUPPORTED;
  // The child stays and only its line changes. Passing the current FIFO depth and timeout back
  // keeps them from falling to their defaults.
  if (P->Serial != nullptr) {
    return P->Io.Protocol.SetAttributes(&P->Io.Protocol, Line.BaudRate, P->Mode.ReceiveFifoDepth, P->Mode.Timeout,
                                        Line.Parity, Line.DataBits, Line.StopBits);
  }
  VOID *Path = nullptr;
  // Claims the controller for this driver. When the claim is refused, nothing has been changed
  // yet.
  EFI_STATUS Status = Bs()->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &Path, This->DriverBindingHandle,
                                         Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  // Done before the install, so the child appears with its final path and mode.
  ApplyLine(*P, Line);
  EFI_HANDLE Child = nullptr;
  Status = Bs()->InstallMultipleProtocolInterfaces(&Child, &gEfiSerialIoProtocolGuid, &P->Io.Protocol,
                                                   &gEfiDevicePathProtocolGuid, P->SerialPath.data(), nullptr);
  if (EFI_ERROR(Status)) {
    // Gives the claim back, or a later start would find the controller still taken.
    Bs()->CloseProtocol(Controller, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  P->Serial = Child;
  // Records the child under its controller, which is how the firmware finds it when it disconnects
  // the controller.
  Bs()->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &Path, This->DriverBindingHandle, Child,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SerialStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                             EFI_HANDLE *ChildHandles) {
  Port *P = PortWhere(&Port::Controller, Controller);
  if (P == nullptr) return EFI_UNSUPPORTED;
  // The firmware stops the children first and then calls once more with none; that last call
  // releases the claim made in SerialStart.
  if (Children == 0) {
    return Bs()->CloseProtocol(Controller, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, Controller);
  }
  for (UINTN Index = 0; Index < Children; ++Index) {
    if (ChildHandles[Index] != P->Serial) continue;
    Bs()->CloseProtocol(Controller, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, P->Serial);
    EFI_STATUS Status =
        Bs()->UninstallMultipleProtocolInterfaces(P->Serial, &gEfiSerialIoProtocolGuid, &P->Io.Protocol,
                                                  &gEfiDevicePathProtocolGuid, P->SerialPath.data(), nullptr);
    // The uninstall is refused while someone still holds the serial interface. The child record
    // closed above is opened again, so the parent and child stay linked as before.
    if (EFI_ERROR(Status)) {
      VOID *Path = nullptr;
      Bs()->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &Path, This->DriverBindingHandle, P->Serial,
                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      return Status;
    }
    // Line and SerialPath are kept, so the next start without a path comes up with the last
    // settings.
    P->Serial = nullptr;
  }
  return EFI_SUCCESS;
}

// ---- Terminal driver: serial I/O → terminal child ----

EFI_STATUS EFIAPI TerminalSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  Port *P = PortWhere(&Port::Serial, Controller);
  if (P == nullptr) return EFI_UNSUPPORTED;
  // No remaining path means terminal type 0, the first entry of the GUID table.
  int Type = IsEnd(Remaining) ? 0 : TypeOfNode(Remaining);
  if (Type < 0) return EFI_UNSUPPORTED;
  // A connect that names no type leaves a running terminal as it is; only a different named type
  // lets Start run again.
  if (P->Term && (IsEnd(Remaining) || static_cast<UINTN>(Type) == P->Term->Type)) return EFI_ALREADY_STARTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TerminalStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  Port *P = PortWhere(&Port::Serial, Controller);
  if (P == nullptr) return EFI_UNSUPPORTED;
  int Type = IsEnd(Remaining) ? 0 : TypeOfNode(Remaining);
  if (Type < 0) return EFI_UNSUPPORTED;
  if (P->Term) {
    // The terminal on the line now talks another way.
    P->Term->Type = static_cast<UINTN>(Type);
    // The handle, screen and key script stay the same; only the vendor node at the end of the path
    // differs.
    Repath(P->Term->Handle, P->Term->Path, TerminalPathOf(P->SerialPath, P->Term->Type));
    RefreshDevVariables();
    return EFI_SUCCESS;
  }
  VOID *Io = nullptr;
  EFI_STATUS Status = Bs()->OpenProtocol(Controller, &gEfiSerialIoProtocolGuid, &Io, This->DriverBindingHandle,
                                         Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  // Held locally until everything is installed, so a failure on the way frees it and P->Term stays
  // empty.
  auto Term = std::make_unique<Terminal>();
  Term->Type = static_cast<UINTN>(Type);
  Term->Path = TerminalPathOf(P->SerialPath, Term->Type);
  auto Grid = std::make_unique<ScreenGrid>();
  // The raw pointer is taken before the move below, which leaves Grid empty; Keys is handled the
  // same way.
  Term->Grid = Grid.get();
  Term->Out = std::make_unique<TextOutput>(std::move(Grid),
                                           std::vector<TextModeSize>{{80, 25, true}, {80, 50, false}, {100, 31, true}});
  auto Keys = std::make_unique<KeyScript>();
  Keys->SetEndAtExhaustion(false);  // a terminal nobody types on is not the end of a run
  Term->Keys = Keys.get();
  Term->In = std::make_unique<TextInput>(std::move(Keys));
  Status = Term->In->Start(0);
  if (!EFI_ERROR(Status)) {
    // One call installs all four interfaces or none, so a failure leaves no half-built console
    // handle behind.
    Status = Bs()->InstallMultipleProtocolInterfaces(&Term->Handle, &gEfiSimpleTextInProtocolGuid, Term->In->Protocol(),
                                                     &gEfiSimpleTextInputExProtocolGuid, Term->In->ProtocolEx(),
                                                     &gEfiSimpleTextOutProtocolGuid, Term->Out->Protocol(),
                                                     &gEfiDevicePathProtocolGuid, Term->Path.data(), nullptr);
  }
  if (EFI_ERROR(Status)) {
    Term->In->Stop();
    Bs()->CloseProtocol(Controller, &gEfiSerialIoProtocolGuid, This->DriverBindingHandle, Controller);
    return Status;
  }
  Bs()->OpenProtocol(Controller, &gEfiSerialIoProtocolGuid, &Io, This->DriverBindingHandle, Term->Handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  // Must come before the refresh, which lists the terminals it finds in P->Term.
  P->Term = std::move(Term);
  RefreshDevVariables();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TerminalStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                               EFI_HANDLE *ChildHandles) {
  Port *P = PortWhere(&Port::Serial, Controller);
  if (P == nullptr) return EFI_UNSUPPORTED;
  if (Children == 0) {
    return Bs()->CloseProtocol(Controller, &gEfiSerialIoProtocolGuid, This->DriverBindingHandle, Controller);
  }
  for (UINTN Index = 0; Index < Children; ++Index) {
    // Term is tested on each pass because stopping it moves it out of the port; a handle listed
    // twice is then skipped.
    if (!P->Term || ChildHandles[Index] != P->Term->Handle) continue;
    Terminal &T = *P->Term;
    Bs()->CloseProtocol(Controller, &gEfiSerialIoProtocolGuid, This->DriverBindingHandle, T.Handle);
    EFI_STATUS Status = Bs()->UninstallMultipleProtocolInterfaces(
        T.Handle, &gEfiSimpleTextInProtocolGuid, T.In->Protocol(), &gEfiSimpleTextInputExProtocolGuid,
        T.In->ProtocolEx(), &gEfiSimpleTextOutProtocolGuid, T.Out->Protocol(), &gEfiDevicePathProtocolGuid,
        T.Path.data(), nullptr);
    if (EFI_ERROR(Status)) {
      VOID *Io = nullptr;
      Bs()->OpenProtocol(Controller, &gEfiSerialIoProtocolGuid, &Io, This->DriverBindingHandle, T.Handle,
                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      return Status;
    }
    // Input stops only once the uninstall has succeeded, so a refused stop leaves a terminal that
    // still works.
    T.In->Stop();
    T.Handle = nullptr;
    // Moved aside rather than freed, and the move empties P->Term, so the port can take a new
    // terminal.
    gRetired.push_back(std::move(P->Term));
  }
  RefreshDevVariables();
  return EFI_SUCCESS;
}

// ---- Driver names ----

EFI_STATUS DriverName(const CHAR8 *Language, CHAR16 **Name, const CHAR16 *Text) {
  // Only the exact codes "en-US" and "en" match, so "en-GB" is unsupported. The caller gets a
  // pointer to a constant string and must neither change nor free it.
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (std::strcmp(Language, "en-US") != 0 && std::strcmp(Language, "en") != 0) return EFI_UNSUPPORTED;
  *Name = const_cast<CHAR16 *>(Text);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SerialDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language, CHAR16 **Name) {
  return DriverName(Language, Name, u"Host Serial Port Driver");
}
EFI_STATUS EFIAPI TerminalDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language, CHAR16 **Name) {
  return DriverName(Language, Name, u"Host Serial Terminal Driver");
}
EFI_STATUS EFIAPI NoControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, const CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}

// ---- Console variables ----

// The instances of a multi-instance path, each without its end node.
std::vector<Bytes> Instances(const Bytes &Data) {
  std::vector<Bytes> Out;
  Bytes Current;
  // At grows only by lengths already checked against what is left, so the subtraction cannot wrap.
  for (size_t At = 0; Data.size() - At >= 4;) {
    size_t Length = Data[At + 2] | Data[At + 3] << 8;
    // A length below 4 could not even cover the header, and zero would loop forever. Parsing stops
    // there and keeps the instances completed so far.
    if (Length < 4 || Length > Data.size() - At) break;
    if (Data[At] == END_DEVICE_PATH_TYPE) {
      // An instance counts only when its end node is reached; trailing nodes without one are
      // dropped. For example A, end-instance, B, end-entire gives A and B.
      Out.push_back(Current);
      Current.clear();
      if (Data[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    } else {
      Current.insert(Current.end(), Data.begin() + At, Data.begin() + At + Length);
    }
    At += Length;
  }
  return Out;
}

// The reverse of Instances: two parts come out as A, end-instance, B, end-entire. An empty list
// gives no bytes at all, not a lone end node.
Bytes Join(const std::vector<Bytes> &Parts) {
  Bytes Out;
  for (size_t Index = 0; Index < Parts.size(); ++Index) {
    Out.insert(Out.end(), Parts[Index].begin(), Parts[Index].end());
    PutEnd(Out, Index + 1 < Parts.size() ? END_INSTANCE_DEVICE_PATH_SUBTYPE : END_ENTIRE_DEVICE_PATH_SUBTYPE);
  }
  return Out;
}

bool ReadGlobal(const CHAR16 *Name, Bytes *Data) {
  UINTN Size = 0;
  EFI_RUNTIME_SERVICES *Rt = SystemTable()->RuntimeServices;
  // Asking with size zero makes an existing variable answer "buffer too small" and report its
  // size; any other answer is treated as absent.
  if (Rt->GetVariable(const_cast<CHAR16 *>(Name), const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid), nullptr, &Size,
                      nullptr) != EFI_BUFFER_TOO_SMALL)
    return false;
  Data->resize(Size);
  return Rt->GetVariable(const_cast<CHAR16 *>(Name), const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid), nullptr, &Size,
                         Data->data()) == EFI_SUCCESS;
}

// Writing zero bytes deletes the variable, which RefreshDevVariables uses when there are no
// devices.
EFI_STATUS WriteGlobal(const CHAR16 *Name, UINT32 Attributes, const Bytes &Data) {
  return SystemTable()->RuntimeServices->SetVariable(const_cast<CHAR16 *>(Name),
                                                     const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid), Attributes,
                                                     Data.size(), const_cast<UINT8 *>(Data.data()));
}

// The device path on a console handle of the system table, without its end node; empty when none.
Bytes PathOnHandle(EFI_HANDLE Handle) {
  VOID *Path = nullptr;
  if (Handle == nullptr || Bs()->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path) != EFI_SUCCESS ||
      Path == nullptr)
    return {};
  Bytes Out;
  const auto *Node = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path);
  // Stops at the first end node of either kind, so a multi-instance path yields its first instance
  // only.
  while (!IsEnd(Node)) {
    const auto *At = reinterpret_cast<const UINT8 *>(Node);
    Out.insert(Out.end(), At, At + LengthOf(Node));
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(At + LengthOf(Node));
  }
  return Out;
}

// The three console kinds: variable, device variable, system-table handle.
struct ConsoleKind {
  const CHAR16 *Name;
  const CHAR16 *DevName;
  EFI_HANDLE EFI_SYSTEM_TABLE::*Handle;
};
const ConsoleKind kKinds[] = {{u"ConIn", u"ConInDev", &EFI_SYSTEM_TABLE::ConsoleInHandle},
                              {u"ConOut", u"ConOutDev", &EFI_SYSTEM_TABLE::ConsoleOutHandle},
                              {u"ErrOut", u"ErrOutDev", &EFI_SYSTEM_TABLE::StandardErrorHandle}};

// Rebuilds each list from scratch, with the system table's own console first and then the
// terminals in port order, so a stopped terminal drops out by itself. Does nothing before boot or
// without ports installed.
void RefreshDevVariables() {
  if (!Booted() || !gState || SystemTable()->RuntimeServices == nullptr) return;
  for (const ConsoleKind &Kind : kKinds) {
    std::vector<Bytes> Devices;
    Bytes Own = PathOnHandle(SystemTable()->*Kind.Handle);
    if (!Own.empty()) Devices.push_back(Own);
    // A terminal child carries both input and output, so it is listed for all three kinds.
    for (auto &P : gState->Ports)
      if (P->Term) Devices.push_back(Body(P->Term->Path));
    WriteGlobal(Kind.DevName, kGlobalVolatile, Devices.empty() ? Bytes{} : Join(Devices));
  }
}

// Runs as a shutdown hook. It stops the terminals' input and sets the state aside without
// uninstalling anything, so interface pointers held elsewhere still point at live memory.
void DropState() {
  if (!gState) return;
  for (auto &P : gState->Ports)
    if (P->Term) P->Term->In->Stop();
  gRetiredState = std::move(gState);
}

bool StartsWith(const Bytes &Whole, const Bytes &Prefix) {
  return Whole.size() >= Prefix.size() && std::equal(Prefix.begin(), Prefix.end(), Whole.begin());
}

}  // namespace

// May be called again to add ports: the drivers are set up only when there is no state yet. A Uid
// must be new both to the installed ports and within the list.
EFI_STATUS InstallSerialPorts(const std::vector<SerialPortSpec> &Ports) {
  if (!Booted()) return EFI_NOT_READY;
  if (!gHooked) {
    gHooked = true;
    AddShutdownHook(DropState);
  }
  // All Uids are checked before anything is installed, so a bad list adds no port. With Uids 0, 1,
  // 0 the first and third clash and the call is refused.
  for (size_t A = 0; A < Ports.size(); ++A) {
    if (PortOfUid(Ports[A].Uid) != nullptr) return EFI_INVALID_PARAMETER;
    for (size_t B = A + 1; B < Ports.size(); ++B)
      if (Ports[A].Uid == Ports[B].Uid) return EFI_INVALID_PARAMETER;
  }
  if (!gState) {
    // What the last shutdown or stop set aside is freed here, when a new state is about to begin.
    gRetiredState.reset();
    gRetired.clear();
    gState = std::make_unique<SerialState>();
    gState->SerialBinding = {SerialSupported, SerialStart, SerialStop, 0x10, nullptr, nullptr};
    gState->TerminalBinding = {TerminalSupported, TerminalStart, TerminalStop, 0x10, nullptr, nullptr};
    gState->SerialNames = {SerialDriverName, NoControllerName, "en-US;en"};
    gState->TerminalNames = {TerminalDriverName, NoControllerName, "en-US;en"};
    std::pair<EFI_DRIVER_BINDING_PROTOCOL *, EFI_COMPONENT_NAME2_PROTOCOL *> Drivers[] = {
        {&gState->SerialBinding, &gState->SerialNames}, {&gState->TerminalBinding, &gState->TerminalNames}};
    for (auto [Binding, Names] : Drivers) {
      // Starts as null for each driver, so each binding gets a handle of its own.
      EFI_HANDLE Handle = nullptr;
      EFI_STATUS Status = Bs()->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, Binding,
                                                                  &gEfiComponentName2ProtocolGuid, Names, nullptr);
      if (EFI_ERROR(Status)) return Status;
      // No loaded image stands behind these drivers, so the new handle serves as image handle too.
      // The Start and Stop functions pass DriverBindingHandle as the agent that opens protocols.
      Binding->ImageHandle = Handle;
      Binding->DriverBindingHandle = Handle;
    }
  }
  for (const SerialPortSpec &Spec : Ports) {
    auto P = std::make_unique<Port>();
    P->Line = Spec;
    P->Mode = {0, 1000000, Spec.BaudRate, 16, Spec.DataBits, Spec.Parity, Spec.StopBits};
    P->Io.Protocol = {0x00010000,       SerialReset,      SerialSetAttributes,
                      SerialSetControl, SerialGetControl, SerialWrite,
                      SerialRead,       &P->Mode,         nullptr};
    P->Io.Owner = P.get();
    P->ControllerPath = ControllerPathOf(Spec.Uid);
    P->SerialPath = SerialPathOf(Spec.Uid, Spec);
    // Only the device path goes on the controller; the serial and terminal children appear when
    // the drivers are connected.
    EFI_STATUS Status = Bs()->InstallProtocolInterface(&P->Controller, &gEfiDevicePathProtocolGuid,
                                                       EFI_NATIVE_INTERFACE, P->ControllerPath.data());
    if (EFI_ERROR(Status)) return Status;
    // Added only after the install succeeded; ports handled earlier in the list stay installed if
    // a later one fails.
    gState->Ports.push_back(std::move(P));
  }
  return EFI_SUCCESS;
}

// Looks through the console variables for a path that leads to each port. A port with a match gets
// the line and terminal type named there, and a port without one is connected with its own
// settings and type 0.
EFI_STATUS ConnectSerialConsoles() {
  if (!gState) return EFI_NOT_READY;
  std::vector<Bytes> Named;
  for (const ConsoleKind &Kind : kKinds) {
    Bytes Data;
    if (!ReadGlobal(Kind.Name, &Data)) continue;
    // Gathered in the order ConIn, ConOut, ErrOut; the first match wins, so ConIn decides when
    // they disagree about a port.
    for (Bytes &Instance : Instances(Data)) Named.push_back(std::move(Instance));
  }
  for (auto &Each : gState->Ports) {
    Port &P = *Each;
    Bytes Prefix = Body(P.ControllerPath);
    const Bytes *Chosen = nullptr;
    for (const Bytes &Instance : Named) {
      // The controller, a UART node, a terminal vendor node and nothing after it.
      if (!StartsWith(Instance, Prefix) || Instance.size() != Prefix.size() + kUartNodeSize + kVendorNodeSize) continue;
      SerialPortSpec Line;
      const auto *Uart = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Instance.data() + Prefix.size());
      const auto *Vendor =
          reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Instance.data() + Prefix.size() + kUartNodeSize);
      // ReadUart insists on the exact UART node length, which confirms that the vendor node really
      // starts where Vendor points.
      if (ReadUart(Uart, &Line) && LineIsValid(Line) && TypeOfNode(Vendor) >= 0) {
        Chosen = &Instance;
        break;
      }
    }
    if (Chosen == nullptr) {
      // Recursive, so the terminal driver also runs on the serial child that this connect creates.
      Bs()->ConnectController(P.Controller, nullptr, nullptr, TRUE);
      continue;
    }
    // Copied because a remaining path needs an end node, which the instances were stripped of.
    // This one holds the UART and vendor nodes; the serial driver reads just the first.
    Bytes Uart(Chosen->begin() + Prefix.size(), Chosen->end());
    PutEnd(Uart);
    Bytes Vendor(Chosen->begin() + Prefix.size() + kUartNodeSize, Chosen->end());
    PutEnd(Vendor);
    // Connected one level at a time so that each driver gets the part of the path meant for it.
    // The terminal step needs the serial handle that this step creates.
    Bs()->ConnectController(P.Controller, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Uart.data()), FALSE);
    if (P.Serial != nullptr)
      Bs()->ConnectController(P.Serial, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Vendor.data()), FALSE);
  }
  return EFI_SUCCESS;
}

// Fills in only the console variables that are missing, so a choice already stored is kept. A
// failed write does not stop the others; the last error is returned.
EFI_STATUS WriteConsoleVariables() {
  if (!Booted() || SystemTable()->RuntimeServices == nullptr) return EFI_NOT_READY;
  EFI_STATUS Result = EFI_SUCCESS;
  for (const ConsoleKind &Kind : kKinds) {
    Bytes Existing;
    if (ReadGlobal(Kind.Name, &Existing)) continue;
    std::vector<Bytes> Chosen;
    Bytes Own = PathOnHandle(SystemTable()->*Kind.Handle);
    if (!Own.empty()) Chosen.push_back(Own);
    if (gState && !gState->Ports.empty()) {
      const Port &First = *gState->Ports.front();
      // The path is computed, not read from a handle, so it can name the first port's terminal
      // before any driver is connected. Type 0 matches what a plain connect would start.
      Chosen.push_back(Body(TerminalPathOf(SerialPathOf(First.Line.Uid, First.Line), 0)));
    }
    if (Chosen.empty()) continue;
    EFI_STATUS Status = WriteGlobal(Kind.Name, kGlobalNv, Join(Chosen));
    if (EFI_ERROR(Status)) Result = Status;
  }
  RefreshDevVariables();
  return Result;
}

// Null when no port has this Uid, which includes the time after a shutdown.
EFI_HANDLE SerialControllerHandle(UINT32 Uid) {
  Port *P = PortOfUid(Uid);
  return P != nullptr ? P->Controller : nullptr;
}
EFI_HANDLE SerialIoHandle(UINT32 Uid) {
  Port *P = PortOfUid(Uid);
  return P != nullptr ? P->Serial : nullptr;
}
EFI_HANDLE TerminalHandle(UINT32 Uid) {
  Port *P = PortOfUid(Uid);
  return P != nullptr && P->Term ? P->Term->Handle : nullptr;
}
// The terminal keeps ownership. After a stop the grid lives on with the retired terminal, until
// the first install that follows a shutdown.
ScreenGrid *TerminalGrid(UINT32 Uid) {
  Port *P = PortOfUid(Uid);
  return P != nullptr && P->Term ? P->Term->Grid : nullptr;
}
KeyScript *TerminalKeys(UINT32 Uid) {
  Port *P = PortOfUid(Uid);
  return P != nullptr && P->Term ? P->Term->Keys : nullptr;
}
int TerminalTypeIndex(UINT32 Uid) {
  Port *P = PortOfUid(Uid);
  return P != nullptr && P->Term ? static_cast<int>(P->Term->Type) : -1;
}

// Computed from the Uid alone, so it works without any port installed.
std::vector<UINT8> SerialControllerPath(UINT32 Uid) { return ControllerPathOf(Uid); }
// TypeIndex must lie within the terminal type table. The result matches a started terminal's path
// when the line settings and type are the same.
std::vector<UINT8> TerminalPath(const SerialPortSpec &Line, UINTN TypeIndex) {
  return TerminalPathOf(SerialPathOf(Line.Uid, Line), TypeIndex);
}

}  // namespace host
