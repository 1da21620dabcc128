// Creating the console handles and choosing their back ends.
#include "host/console/Console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>

#include "host/Firmware.h"
#include "host/console/RawTerminal.h"
#include "host/console/ScreenStreams.h"

namespace host {
namespace {

#pragma pack(push, 1)
// Packed because device-path nodes follow each other without gaps: the end node must start at byte
// 20, right after the vendor node.
struct ConsoleDevicePath {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

ConsoleDevicePath MakePath(const EFI_GUID &Guid) {
  ConsoleDevicePath Path{};
  // The node length is two bytes, low byte first; 20 fits in the low one, so the high one is 0.
  Path.Vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {static_cast<UINT8>(sizeof(VENDOR_DEVICE_PATH)), 0}};
  Path.Vendor.Guid = Guid;
  Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
  return Path;
}

struct OutputConsole {
  std::unique_ptr<TextOutput> Out;
  ConsoleDevicePath Path{};
  EFI_HANDLE Handle = nullptr;
  // Borrowed from the screen device that Out owns, so it is valid only as long as Out.
  ScreenGrid *Grid = nullptr;
  bool Terminal = false;
  int Fd = -1;
};

// Lives on the heap and stays at one address, because the device paths inside it are installed as
// protocol interfaces by pointer.
struct Consoles {
  std::unique_ptr<TextInput> In;
  ConsoleDevicePath InPath{};
  EFI_HANDLE InHandle = nullptr;
  KeyScript *Script = nullptr;
  OutputConsole Out;
  OutputConsole Err;  // used only with a separate StdErr
  bool SeparateErr = false;
  bool Raw = false;
};

std::unique_ptr<Consoles> gConsoles;
// The consoles last removed: kept alive (and their grid readable) until the next install, since an image
// unloaded after the shutdown hooks may still hold their interfaces.
std::unique_ptr<Consoles> gRetired;
bool gHookAdded = false;

// A configured size counts only when both numbers are set. With 120x0 the terminal is asked and
// its answer replaces both; if it gives none, the result is 80x25 and the 120 is dropped.
void TerminalSize(int Fd, const ConsoleConfig &Config, UINTN &Columns, UINTN &Rows) {
  Columns = Config.TerminalColumns;
  Rows = Config.TerminalRows;
  winsize Size{};
  if ((!Columns || !Rows) && ioctl(Fd, TIOCGWINSZ, &Size) == 0 && Size.ws_col && Size.ws_row) {
    Columns = Size.ws_col;
    Rows = Size.ws_row;
  }
  if (!Columns || !Rows) Columns = 80, Rows = 25;
}

// The position in the list is the text mode number. 80x50 keeps its place even when Tall is false,
// so that 100x31 stays mode 2 and an extra size becomes mode 3.
std::vector<TextModeSize> ModeList(bool Tall, UINTN ExtraColumns, UINTN ExtraRows) {
  std::vector<TextModeSize> Modes = {{80, 25, true}, {80, 50, Tall}, {100, 31, true}};
  if (ExtraColumns && ExtraRows) Modes.push_back({ExtraColumns, ExtraRows, true});
  return Modes;
}

EFI_STATUS MakeOutput(OutputConsole &Console, ScreenKind Kind, int Fd, const ConsoleConfig &Config,
                      const EFI_GUID &Guid) {
  std::unique_ptr<ScreenDevice> Device;
  std::vector<TextModeSize> Modes;
  if (Kind == ScreenKind::Terminal) {
    UINTN Columns, Rows;
    TerminalSize(Fd, Config, Columns, Rows);
    Device = std::make_unique<AnsiScreen>(Fd, Columns, Rows);
    // 80x50 needs a terminal that tall; the terminal's own size is offered when it goes beyond 100x31.
    bool Larger = Columns >= 80 && Rows >= 25 && (Columns > 100 || Rows > 31) && !(Columns == 80 && Rows == 50);
    // A 120x40 terminal gets 80x25, 80x50 marked false (40 rows are too few), 100x31 and its own
    // 120x40. An 80x50 terminal adds nothing, since mode 1 already has that size.
    Modes = ModeList(Rows >= 50, Larger ? Columns : 0, Larger ? Rows : 0);
    Console.Terminal = true;
  } else if (Kind == ScreenKind::Plain) {
    Device = std::make_unique<PlainScreen>(Fd);
    Modes = ModeList(true, Config.ExtraColumns, Config.ExtraRows);
  } else {
    auto Grid = std::make_unique<ScreenGrid>();
    // The pointer is taken before ownership moves on to Device and then to the TextOutput.
    Console.Grid = Grid.get();
    Device = std::move(Grid);
    Modes = ModeList(true, Config.ExtraColumns, Config.ExtraRows);
  }
  // An out-of-range mode falls back to 0: with three modes, InitialMode 3 gives mode 0. This must
  // come before Modes is moved away below.
  UINTN Initial = Config.InitialMode < Modes.size() ? Config.InitialMode : 0;
  Console.Out = std::make_unique<TextOutput>(std::move(Device), std::move(Modes), Initial);
  Console.Path = MakePath(Guid);
  Console.Fd = Fd;
  // Handle is null on entry, which asks for a new handle. The path and the output object have to
  // be complete by now, as their addresses become the interfaces.
  return SystemTable()->BootServices->InstallMultipleProtocolInterfaces(
      &Console.Handle, &gEfiSimpleTextOutProtocolGuid, Console.Out->Protocol(), &gEfiDevicePathProtocolGuid,
      &Console.Path, nullptr);
}

// Drops the handle but keeps Out, so that a removed console can still be read. After a failed
// install the handle is null and there is nothing to uninstall.
void RemoveOutput(OutputConsole &Console) {
  if (Console.Handle && Booted()) {
    SystemTable()->BootServices->UninstallMultipleProtocolInterfaces(
        Console.Handle, &gEfiSimpleTextOutProtocolGuid, Console.Out->Protocol(), &gEfiDevicePathProtocolGuid,
        &Console.Path, nullptr);
  }
  Console.Handle = nullptr;
}

}  // namespace

ConsoleConfig ConsoleConfigForProcess() {
  ConsoleConfig Config;
  bool InTerminal = isatty(STDIN_FILENO);
  bool OutTerminal = isatty(STDOUT_FILENO);
  Config.Input = InTerminal ? KeyInputKind::Terminal : KeyInputKind::Stream;
  Config.InputFd = STDIN_FILENO;
  // The terminal screen needs both sides: with keys piped in, output is plain even when it goes to
  // a terminal.
  Config.Screen = InTerminal && OutTerminal ? ScreenKind::Terminal : ScreenKind::Plain;
  Config.ScreenFd = STDOUT_FILENO;
  Config.PollIntervalMs = 20;
  return Config;
}

EFI_STATUS InstallConsoles(const ConsoleConfig &Config) {
  if (!Booted()) return EFI_NOT_READY;
  RemoveConsoles();
  // RemoveConsoles has just parked the previous set here; pointers obtained from the accessors for
  // it end at this line.
  gRetired.reset();
  if (!gHookAdded) {
    gHookAdded = true;
    AddShutdownHook(RemoveConsoles);
    SetOutputFlush(FlushHeldOutput);
  }
  auto State = std::make_unique<Consoles>();

  std::unique_ptr<KeySource> Source;
  KeyInputKind Input = Config.Input;
  if (Input == KeyInputKind::Terminal) {
    State->Raw = EnterRawMode(Config.InputFd, Config.Screen == ScreenKind::Terminal ? Config.ScreenFd : -1);
    if (!State->Raw) Input = KeyInputKind::Stream;  // not a terminal after all: read it as a stream
  }
  if (Input == KeyInputKind::Script) {
    auto Script = std::make_unique<KeyScript>();
    Script->SetEndAtExhaustion(Config.EndAtExhaustion);
    State->Script = Script.get();
    Source = std::move(Script);
  } else {
    Source = std::make_unique<DescriptorKeySource>(Config.InputFd, Input == KeyInputKind::Terminal);
  }
  State->In = std::make_unique<TextInput>(std::move(Source));
  State->InPath = MakePath(gHostConsoleInGuid);

  Consoles &C = *State;
  // Published before anything is installed, so that RemoveConsoles can undo a partial install. C
  // stays valid, as only the owning pointer moves.
  gConsoles = std::move(State);
  EFI_BOOT_SERVICES *Services = SystemTable()->BootServices;
  EFI_STATUS Status = C.In->Start(Config.PollIntervalMs);
  if (Status == EFI_SUCCESS) {
    Status = Services->InstallMultipleProtocolInterfaces(&C.InHandle, &gEfiSimpleTextInProtocolGuid, C.In->Protocol(),
                                                         &gEfiSimpleTextInputExProtocolGuid, C.In->ProtocolEx(),
                                                         &gEfiDevicePathProtocolGuid, &C.InPath, nullptr);
  }
  if (Status == EFI_SUCCESS) Status = MakeOutput(C.Out, Config.Screen, Config.ScreenFd, Config, gHostConsoleOutGuid);
  if (Status == EFI_SUCCESS && Config.SeparateStdErr) {
    C.SeparateErr = true;
    Status = MakeOutput(C.Err, Config.StdErrScreen, Config.StdErrFd, Config, gHostStdErrGuid);
  }
  // The system table has not been touched yet; RemoveConsoles copes with outputs that were not
  // created and handles that are still null.
  if (Status != EFI_SUCCESS) {
    RemoveConsoles();
    return Status;
  }

  EFI_SYSTEM_TABLE *St = SystemTable();
  St->ConsoleInHandle = C.InHandle;
  St->ConIn = C.In->Protocol();
  St->ConsoleOutHandle = C.Out.Handle;
  St->ConOut = C.Out.Out->Protocol();
  const OutputConsole &Err = C.SeparateErr ? C.Err : C.Out;
  St->StandardErrorHandle = Err.Handle;
  St->StdErr = Err.Out->Protocol();
  UpdateTableCrc(&St->Hdr);
  return EFI_SUCCESS;
}

void RemoveConsoles() {
  FlushHeldOutput();
  if (!gConsoles) return;
  Consoles &C = *gConsoles;
  if (Booted()) {
    EFI_SYSTEM_TABLE *St = SystemTable();
    // Cleared only if the entry is still this console's, so that a replacement set by an image
    // survives.
    if (St->ConIn == C.In->Protocol()) St->ConIn = nullptr, St->ConsoleInHandle = nullptr;
    if (C.Out.Out && St->ConOut == C.Out.Out->Protocol()) St->ConOut = nullptr, St->ConsoleOutHandle = nullptr;
    // StdErr may point at either output, depending on SeparateErr, so both are compared.
    for (OutputConsole *Console : {&C.Out, &C.Err}) {
      if (Console->Out && St->StdErr == Console->Out->Protocol())
        St->StdErr = nullptr, St->StandardErrorHandle = nullptr;
    }
    UpdateTableCrc(&St->Hdr);
    if (C.InHandle) {
      St->BootServices->UninstallMultipleProtocolInterfaces(C.InHandle, &gEfiSimpleTextInProtocolGuid, C.In->Protocol(),
                                                            &gEfiSimpleTextInputExProtocolGuid, C.In->ProtocolEx(),
                                                            &gEfiDevicePathProtocolGuid, &C.InPath, nullptr);
    }
    RemoveOutput(C.Out);
    RemoveOutput(C.Err);
  }
  C.In->Stop();
  // Without raw mode, each terminal screen gets its restore sequence written directly to its
  // descriptor.
  if (C.Raw) {
    RestoreTerminal();
  } else {
    for (OutputConsole *Console : {&C.Out, &C.Err}) {
      if (Console->Out && Console->Terminal) WriteAll(Console->Fd, AnsiScreen::RestoreSequence());
    }
  }
  // Parked rather than destroyed. A second RemoveConsoles returns early above and leaves this set
  // readable.
  gRetired = std::move(gConsoles);
}

namespace {
// The installed set comes first, then the removed one; null only when neither exists.
Consoles *Latest() { return gConsoles ? gConsoles.get() : gRetired.get(); }
}  // namespace

ScreenGrid *ConsoleGrid() { return Latest() ? Latest()->Out.Grid : nullptr; }
ScreenGrid *StdErrGrid() { return Latest() && Latest()->SeparateErr ? Latest()->Err.Grid : nullptr; }
KeyScript *ConsoleKeys() { return Latest() ? Latest()->Script : nullptr; }
TextOutput *ConsoleOutput() { return Latest() ? Latest()->Out.Out.get() : nullptr; }
TextInput *ConsoleInput() { return Latest() ? Latest()->In.get() : nullptr; }

}  // namespace host
