// sermode: list the serial ports, or set one port's baud rate, parity, data bits and stop bits.
#include "Debug1Internal.h"

#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/HandleIndex.h"
#include "uefi/Protocol/SerialIo.h"

namespace {

using namespace debug1;

// Shows the settings of serial ports, or changes those of one port. Ports are named by their shell
// handle number, so RunSerMode builds the handle index before ListPorts or SetPort compares
// numbers from IndexFromHandle with the one typed. Both find the ports by protocol and open them
// through SerialOf. ParityLetter and ParseParity use the same letter order, so a letter shown in
// the list can be typed back.
const ARG_OPTION kNoOptions[] = {{nullptr, ArgKindEnd}};

// The letters stand in EFI_PARITY_TYPE order, so the value is the index: 1 gives N, 2 gives E.
// Values from 6 on show as U.
CHAR16 ParityLetter(UINT32 Parity) {
  static const CHAR16 kLetters[] = u"DNEOMS";
  return Parity < 6 ? kLetters[Parity] : u'U';
}

// Indexed by EFI_STOP_BITS_TYPE, in which 2 means one and a half stop bits and 3 means two.
const CHAR16 *StopBitsText(UINT32 StopBits) {
  static const CHAR16 *const kTexts[] = {u"Default", u"1", u"1.5", u"2"};
  return StopBits < 4 ? kTexts[StopBits] : u"Unknown";
}

// Opening with GET_PROTOCOL needs no matching close, so callers just use the pointer. Null means
// the handle no longer offers the protocol.
EFI_SERIAL_IO_PROTOCOL *SerialOf(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Handle, &gEfiSerialIoProtocolGuid, &Interface, gImageHandle, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  return static_cast<EFI_SERIAL_IO_PROTOCOL *>(Interface);
}

// Lists every port, or only the one with handle number Only (0: all).
COMMAND_STATUS ListPorts(UINTN Only) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSerialIoProtocolGuid, nullptr, &Count, &Handles))) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_SERMODE_NO_PORTS, u"sermode");
  }
  UINTN Listed = 0;
  COMMAND_STATUS Result = SHELL_SUCCESS;
  for (UINTN Index = 0; Index < Count; Index++) {
    UINTN Number = IndexFromHandle(Handles[Index]);
    // 0 can stand for all ports because RunSerMode refuses it as a typed number.
    if (Only != 0 && Number != Only) continue;
    EFI_SERIAL_IO_PROTOCOL *Serial = SerialOf(Handles[Index]);
    if (Serial == nullptr) {
      Result = Fail(SHELL_NOT_FOUND, STR_D1_SERMODE_NO_PORTS, u"sermode");
      break;
    }
    Say(STR_D1_SERMODE_PORT, static_cast<UINT32>(Number), static_cast<UINT64>(reinterpret_cast<UINTN>(Handles[Index])),
        Serial->Mode->BaudRate, static_cast<UINT32>(ParityLetter(Serial->Mode->Parity)),
        static_cast<INT32>(Serial->Mode->DataBits), StopBitsText(Serial->Mode->StopBits));
    Listed++;
  }
  PoolRelease(Handles);
  // Reached with nothing listed when Only is a number that belongs to no serial port. An error set
  // in the loop is kept and not reported twice.
  if (Result == SHELL_SUCCESS && Listed == 0) Result = Fail(SHELL_NOT_FOUND, STR_D1_SERMODE_NO_SUCH_PORT, u"sermode");
  return Result;
}

BOOLEAN ParseParity(const CHAR16 *Text, EFI_PARITY_TYPE *Parity) {
  static const CHAR16 kLetters[] = u"DNEOMS";
  // Exactly one character is accepted; testing the first for the terminator keeps the second test
  // inside the string.
  if (Text[0] == 0 || Text[1] != 0) return FALSE;
  for (UINT32 Index = 0; Index < 6; Index++) {
    // Adding the distance between the cases, 32, lets n match N.
    if (Text[0] == kLetters[Index] || Text[0] == kLetters[Index] + (u'a' - u'A')) {
      *Parity = static_cast<EFI_PARITY_TYPE>(Index);
      return TRUE;
    }
  }
  return FALSE;
}

// Needs all five values, which RunSerMode guarantees. They are parsed before any port is looked
// up, so a bad argument leaves the hardware unchanged.
COMMAND_STATUS SetPort(ARG_PACKAGE *Package, UINT64 Number) {
  UINT64 Baud = 0;
  UINT64 DataBits = 0;
  UINT64 Stop = 0;
  EFI_PARITY_TYPE Parity = DefaultParity;
  const CHAR16 *BaudText = GetPositionalArg(Package, 2);
  const CHAR16 *ParityText = GetPositionalArg(Package, 3);
  const CHAR16 *DataText = GetPositionalArg(Package, 4);
  const CHAR16 *StopText = GetPositionalArg(Package, 5);
  if (EFI_ERROR(TextToUint64(BaudText, &Baud, FALSE, FALSE))) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, u"sermode", BaudText);
  }
  if (!ParseParity(ParityText, &Parity)) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, u"sermode", ParityText);
  }
  // The data bits a UART can frame.
  if (EFI_ERROR(TextToUint64(DataText, &DataBits, FALSE, FALSE)) || DataBits < 5 || DataBits > 8) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, u"sermode", DataText);
  }
  EFI_STOP_BITS_TYPE StopBits = DefaultStopBits;
  if (EFI_ERROR(TextToUint64(StopText, &Stop, FALSE, FALSE)) || (Stop != 0 && Stop != 1 && Stop != 2 && Stop != 15)) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, u"sermode", StopText);
  }
  // The typed number is not the enumeration value: 2 means two stop bits, which is value 3 in the
  // enumeration, and 15 stands for 1.5, which is value 2.
  StopBits = Stop == 0 ? DefaultStopBits : Stop == 1 ? OneStopBit : Stop == 2 ? TwoStopBits : OneFiveStopBits;

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSerialIoProtocolGuid, nullptr, &Count, &Handles))) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_SERMODE_NO_PORTS, u"sermode");
  }
  COMMAND_STATUS Result = SHELL_INVALID_PARAMETER;
  BOOLEAN Seen = FALSE;
  for (UINTN Index = 0; Index < Count && !Seen; Index++) {
    if (IndexFromHandle(Handles[Index]) != Number) continue;
    Seen = TRUE;
    EFI_SERIAL_IO_PROTOCOL *Serial = SerialOf(Handles[Index]);
    // SetAttributes replaces all settings together, so the current FIFO depth and timeout are
    // passed back to keep them as they are.
    EFI_STATUS Status = Serial == nullptr
                            ? EFI_NOT_FOUND
                            : Serial->SetAttributes(Serial, Baud, Serial->Mode->ReceiveFifoDepth, Serial->Mode->Timeout,
                                                    Parity, static_cast<UINT8>(DataBits), StopBits);
    UINT32 Shown = static_cast<UINT32>(Number);
    if (!EFI_ERROR(Status)) {
      // The success message goes through Fail as well, with SHELL_SUCCESS, so that every outcome
      // sets Result the same way.
      Result = Fail(SHELL_SUCCESS, STR_D1_SERMODE_SET, Shown);
    } else if (Status == EFI_INVALID_PARAMETER) {
      Result = Fail(SHELL_UNSUPPORTED, STR_D1_SERMODE_UNSUPPORTED, u"sermode", Shown);
    } else if (Status == EFI_DEVICE_ERROR) {
      Result = Fail(SHELL_ACCESS_DENIED, STR_D1_SERMODE_DEVICE_ERROR, u"sermode", Shown);
    } else {
      Result = Fail(SHELL_ACCESS_DENIED, STR_D1_SERMODE_FAILED, u"sermode", Shown);
    }
  }
  PoolRelease(Handles);
  if (!Seen) Result = Fail(SHELL_INVALID_PARAMETER, STR_D1_SERMODE_NOT_SERIAL, u"sermode", static_cast<UINT32>(Number));
  return Result;
}

COMMAND_STATUS RunSerMode(ARG_PACKAGE *Package) {
  // Leaves out the command name. Valid counts are 0 to list all ports, 1 to list one and 5 to set
  // one, as in "sermode 3 115200 N 8 1"; 2 to 4 would be an incomplete setting.
  UINTN Values = CountPositionalArgs(Package) - 1;
  if (Values > 5) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_MANY, u"sermode");
  if (Values >= 2 && Values <= 4) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, u"sermode");
  BuildHandleIndex();
  if (Values == 0) return ListPorts(0);
  UINT64 Number = 0;
  const CHAR16 *Text = GetPositionalArg(Package, 1);
  // The handle number is parsed as hexadecimal, unlike the baud rate, data bits and stop bits in
  // SetPort.
  if (EFI_ERROR(TextToUint64(Text, &Number, TRUE, FALSE)) || Number == 0) {
    return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, u"sermode", Text);
  }
  if (Values == 1) return ListPorts(static_cast<UINTN>(Number));
  return SetPort(Package, Number);
}

}  // namespace

COMMAND_STATUS RunSerModeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kNoOptions, TRUE, u"sermode", gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  Result = Package == nullptr ? ListPorts(0) : RunSerMode(Package);
  FreeArgPackage(Package);
  return Result;
}
