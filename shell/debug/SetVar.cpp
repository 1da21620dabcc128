// setvar: show one UEFI variable, or set it from data arguments ("=0x..", "=S..", "=L..", "=H..",
// "=P.." / "=--..", bare hex or text), joined in argument order.
#include "Debug1Internal.h"

#include "library/devicepath/DevicePath.h"
#include "library/memory/Memory.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/DevicePath.h"

namespace {

using namespace debug1;

// Shows a UEFI variable or writes it from typed data. RunSetVar refuses repeated flags, settles
// the GUID and branches on the argument count: a name alone goes to ShowVariable, a name with data
// to SetFromArguments. The latter runs BuildVariableData twice over the same arguments, first to
// add up the size and then to fill one buffer, so both passes have to agree on the width of every
// form.
const ARG_OPTION kSetVarOptions[] = {{u"-guid", ArgKindValue},
                                     {u"-bs", ArgKindFlag},
                                     {u"-rt", ArgKindFlag},
                                     {u"-nv", ArgKindFlag},
                                     {nullptr, ArgKindEnd}};

// The two failures are kept apart because the caller prints a different message for a malformed
// argument than for a device path that could not be converted.
enum DATA_ERROR { DataOk, DataBadForm, DataNoConversion };

// An empty text passes, so a bare "=" or "=H" is accepted and adds zero bytes.
BOOLEAN AllHex(const CHAR16 *Text, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (!CharIsHexDigit(Text[Index])) return FALSE;
  }
  return TRUE;
}

// Writes the bytes of one data text at Out (null: only counts them) and adds their number to *Size.
DATA_ERROR BuildVariableData(const CHAR16 *Text, UINT8 *Out, UINTN *Size) {
  UINTN Length = WideLength(Text);
  // The first characters choose the form before plain text is considered. So "=Hello" is read as
  // the H form and refused, because "ello" is not hex; "=SHello" stores the word.
  if (Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) {
    const CHAR16 *Digits = Text + 2;
    UINTN Count = Length - 2;
    // Sixteen digits fill the 64-bit Value; more would shift the leading ones out.
    if (Count > 16 || !AllHex(Digits, Count)) return DataBadForm;
    UINT64 Value = 0;
    for (UINTN Index = 0; Index < Count; Index++) Value = Value << 4 | HexDigitCharValue(Digits[Index]);
    // The width follows the number of digits typed, not the value: "0x123" has three digits and
    // takes two bytes, 23 01, while "0x0001" also takes two, 01 00.
    UINTN Width = Count == 0 ? 0 : Count <= 2 ? 1 : Count <= 4 ? 2 : Count <= 8 ? 4 : 8;
    for (UINTN Index = 0; Out != nullptr && Index < Width; Index++)
      Out[Index] = static_cast<UINT8>(Value >> (8 * Index));
    *Size += Width;
    return DataOk;
  }
  if (Text[0] == u'S') {
    // One byte is kept per character, the low half, and no terminator is stored.
    for (UINTN Index = 1; Out != nullptr && Index < Length; Index++) Out[Index - 1] = static_cast<UINT8>(Text[Index]);
    *Size += Length - 1;
    return DataOk;
  }
  if (Text[0] == u'L') {
    // Characters keep their 16-bit form, again without a terminator: "=Lab" adds four bytes.
    if (Out != nullptr) MemoryCopy(Out, Text + 1, (Length - 1) * sizeof(CHAR16));
    *Size += (Length - 1) * sizeof(CHAR16);
    return DataOk;
  }
  if (Text[0] == u'H') {
    // Digits pair up in typed order, so "=H0123" gives 01 23, where "=0x0123" gives 23 01.
    if ((Length - 1) % 2 != 0 || !AllHex(Text + 1, Length - 1)) return DataBadForm;
    for (UINTN Index = 1; Out != nullptr && Index < Length; Index += 2) {
      Out[(Index - 1) / 2] =
          static_cast<UINT8>(HexDigitCharValue(Text[Index]) << 4 | HexDigitCharValue(Text[Index + 1]));
    }
    *Size += (Length - 1) / 2;
    return DataOk;
  }
  if (Text[0] == u'P' || (Text[0] == u'-' && Text[1] == u'-')) {
    const CHAR16 *Path = Text + (Text[0] == u'P' ? 1 : 2);
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
    // The converter is an optional firmware protocol, so its absence is an ordinary outcome here.
    if (EFI_ERROR(
            gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, reinterpret_cast<VOID **>(&FromText)))) {
      return DataNoConversion;
    }
    EFI_DEVICE_PATH_PROTOCOL *Binary = FromText->ConvertTextToDevicePath(Path);
    if (Binary == nullptr) return DataNoConversion;
    UINTN PathSize = DevicePathByteSize(Binary);
    if (Out != nullptr) MemoryCopy(Out, Binary, PathSize);
    *Size += PathSize;
    // The converted path is a fresh pool allocation on every call, so the measuring pass has to
    // release it too.
    PoolRelease(Binary);
    return DataOk;
  }
  // Text that happens to be an even run of hex digits becomes bytes: "=cafe" gives CA FE, while
  // "=abc" has an odd length and falls through to three text bytes.
  if (Length % 2 == 0 && AllHex(Text, Length)) {
    for (UINTN Index = 0; Out != nullptr && Index < Length; Index += 2) {
      Out[Index / 2] = static_cast<UINT8>(HexDigitCharValue(Text[Index]) << 4 | HexDigitCharValue(Text[Index + 1]));
    }
    *Size += Length / 2;
    return DataOk;
  }
  for (UINTN Index = 0; Out != nullptr && Index < Length; Index++) Out[Index] = static_cast<UINT8>(Text[Index]);
  *Size += Length;
  return DataOk;
}

// The number of times Option was typed.
UINTN CountOption(const ARG_PACKAGE *Package, const CHAR16 *Option) {
  UINTN Count = 0;
  if (Package == nullptr) return 0;
  // The list is circular with the package as its head, so coming back to the head ends the walk.
  for (const LIST_LINK *Link = Package->Next; Link != Package; Link = Link->Next) {
    const auto *Item = reinterpret_cast<const ARG_ITEM *>(Link);
    if (Item->Name != nullptr && WideCompare(Item->Name, Option) == 0) Count++;
  }
  return Count;
}

COMMAND_STATUS ShowVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  UINTN Size = 0;
  // Asking with a size of zero makes the firmware answer "buffer too small" and put the needed
  // size in Size. Outright success means there are no bytes to show, and the print loop then never
  // touches the null Data.
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, nullptr, &Size, nullptr);
  UINT8 *Data = nullptr;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Data = static_cast<UINT8 *>(PoolAlloc(Size));
    Status = Data == nullptr ? EFI_OUT_OF_RESOURCES : gRT->GetVariable(Name, Guid, nullptr, &Size, Data);
  }
  if (EFI_ERROR(Status)) {
    PoolRelease(Data);
    return Fail(SHELL_ACCESS_DENIED, STR_D1_SETVAR_GET_FAILED, u"setvar", Guid, Name);
  }
  Say(STR_D1_SETVAR_SHOW, Guid, Name, static_cast<UINT32>(Size));
  for (UINTN Index = 0; Index < Size; Index++) Say(STR_D1_SETVAR_BYTE, static_cast<UINT32>(Data[Index]));
  Say(STR_D1_LINE_END);
  PoolRelease(Data);
  return SHELL_SUCCESS;
}

COMMAND_STATUS SetFromArguments(const ARG_PACKAGE *Package, const CHAR16 *Name, const EFI_GUID *Guid) {
  UINT32 Attributes = 0;
  UINTN Existing = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, &Attributes, &Existing, nullptr);
  // Either status means the variable exists, so its present attributes are reused and the typed
  // flags have no effect. The flags count only for a new variable.
  if (Status != EFI_BUFFER_TOO_SMALL && Status != EFI_SUCCESS) {
    Attributes = 0;
    if (HasArgFlag(Package, u"-bs")) Attributes |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
    // UEFI requires boot service access along with runtime access, so -rt sets both.
    if (HasArgFlag(Package, u"-rt")) Attributes |= EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    if (HasArgFlag(Package, u"-nv")) Attributes |= EFI_VARIABLE_NON_VOLATILE;
  }
  UINTN Count = CountPositionalArgs(Package);
  // Measure first, then fill one buffer in argument order.
  UINTN Size = 0;
  for (UINTN Position = 2; Position < Count; Position++) {
    const CHAR16 *Argument = GetPositionalArg(Package, Position);
    // The measuring pass also validates, so a bad last argument is reported before anything is
    // written.
    DATA_ERROR Error = Argument[0] != u'=' ? DataBadForm : BuildVariableData(Argument + 1, nullptr, &Size);
    if (Error != DataOk) {
      if (Error == DataBadForm) {
        Say(STR_D1_INVALID_ARG, u"setvar", Argument);
      } else {
        Say(STR_D1_SETVAR_NO_DEVICE_PATH, u"setvar");
      }
      return Fail(SHELL_ACCESS_DENIED, STR_D1_SETVAR_SET_FAILED, u"setvar", Guid, Name);
    }
  }
  // One byte is requested even for empty data, so a null result can only mean lack of memory. A
  // total size of zero still reaches SetVariable, which deletes the variable.
  auto *Data = static_cast<UINT8 *>(PoolAllocZeroed(Size == 0 ? 1 : Size));
  if (Data == nullptr) return Fail(SHELL_OUT_OF_RESOURCES, STR_D1_NO_MEMORY, u"setvar");
  UINTN Filled = 0;
  for (UINTN Position = 2; Position < Count; Position++) {
    // Data + Filled is worked out before the call advances Filled, so every argument lands right
    // behind the one before. For "=0x12 =Sab" the writes start at 0 and 1, and Filled ends at 3.
    BuildVariableData(GetPositionalArg(Package, Position) + 1, Data + Filled, &Filled);
  }
  // A path that converted once and not again (or a size that changed) is not set half-built.
  Status = Filled == Size ? gRT->SetVariable(Name, Guid, Attributes, Size, Data) : EFI_DEVICE_ERROR;
  PoolRelease(Data);
  if (EFI_ERROR(Status)) return Fail(SHELL_ACCESS_DENIED, STR_D1_SETVAR_SET_FAILED, u"setvar", Guid, Name);
  return SHELL_SUCCESS;
}

COMMAND_STATUS RunSetVar(ARG_PACKAGE *Package) {
  static const CHAR16 *const kOptions[] = {u"-guid", u"-bs", u"-rt", u"-nv"};
  for (const CHAR16 *Option : kOptions) {
    if (CountOption(Package, Option) > 1)
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_DUPLICATE_FLAG, u"setvar", Option);
  }
  if (CountPositionalArgs(Package) < 2) return Fail(SHELL_INVALID_PARAMETER, STR_D1_TOO_FEW, u"setvar");
  // The global variable GUID applies unless -guid replaces it.
  EFI_GUID Guid = gEfiGlobalVariableGuid;
  if (HasArgFlag(Package, u"-guid")) {
    const CHAR16 *Text = GetArgValue(Package, u"-guid");
    if (Text == nullptr || EFI_ERROR(ParseGuidText(Text, &Guid))) {
      // When -guid came without a value, the message names the option itself.
      return Fail(SHELL_INVALID_PARAMETER, STR_D1_INVALID_ARG, u"setvar", Text != nullptr ? Text : u"-guid");
    }
  }
  const CHAR16 *Name = GetPositionalArg(Package, 1);
  if (CountPositionalArgs(Package) == 2) return ShowVariable(Name, &Guid);
  return SetFromArguments(Package, Name, &Guid);
}

}  // namespace

COMMAND_STATUS RunSetVarCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  // On a false return Result already holds the status to hand back, and RunSetVar is not entered.
  if (!StartBuiltinCommand(kSetVarOptions, FALSE, u"setvar", gShellDebug1HiiHandle, STR_D1_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  Result = RunSetVar(Package);
  FreeArgPackage(Package);
  return Result;
}
