// The host firmware program: boots a machine made of host directories, disk images and driver images, then
// one application (the Shell by default), and exits with how that run ended.
#include "host/firmware/Machine.h"
#include "host/network/Tap.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns the command line into a MachineConfig, boots that machine, runs one application on it and
// maps how the run ended to a process exit code. Options are consumed from the left until the
// first argument that is not an option, which names the application; what follows becomes its load
// options as 16-bit text. Bad usage exits with 2 before anything is booted, while boot, load and
// run failures give 1. Once BootMachine has been called, host::Shutdown runs on both the failing
// and the normal path.
void Usage() {
  std::fprintf(stderr,
               "usage: firmware [--volume DIR]... [--disk FILE]... [--varstore FILE] [--driver IMAGE]...\n"
               "                [--clock real|virtual] [--tap DEVICE]... [IMAGE [ARGS...]]\n"
               "IMAGE and drivers are paths, or names of built images (Shell, Ipv4Stack, ...).\n"
               "--tap attaches a NIC to a TAP device of the host (and starts Ipv4Stack on it).\n");
}

// A bare name means one of the built images.
std::string ResolveImage(const std::string &Name) {
  // A slash or a dot anywhere marks the name as a path, so "Shell" is looked up among the built
  // images while "Shell.so" and "./Shell" are used as given.
  if (Name.find('/') != std::string::npos || Name.find('.') != std::string::npos) return Name;
  return host::ImagePath(Name);
}

// The lead byte sets the sequence length and the first payload bits, then each continuation byte
// adds six more: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, one 16-bit unit.
std::u16string Widen(const std::string &Text) {
  std::u16string Wide;
  for (size_t Index = 0; Index < Text.size();) {
    // UTF-8 to UCS-2; anything outside the basic plane becomes '?'.
    unsigned char Lead = static_cast<unsigned char>(Text[Index]);
    char32_t Code = Lead;
    size_t Length = 1;
    if (Lead >= 0xF0) {
      Code = Lead & 0x07;
      Length = 4;
    } else if (Lead >= 0xE0) {
      Code = Lead & 0x0F;
      Length = 3;
    } else if (Lead >= 0xC0) {
      Code = Lead & 0x1F;
      Length = 2;
    }
    // The bound on the text size keeps a sequence cut off at the end of the argument from reading
    // past it.
    for (size_t More = 1; More < Length && Index + More < Text.size(); ++More) {
      Code = (Code << 6) | (static_cast<unsigned char>(Text[Index + More]) & 0x3F);
    }
    Wide.push_back(Code > 0xFFFF ? u'?' : static_cast<char16_t>(Code));
    Index += Length;
  }
  return Wide;
}

}  // namespace

int main(int argc, char **argv) {
  host::MachineConfig Config;
  Config.Clock = host::ClockMode::Real;
  Config.Console = host::ConsoleConfigForProcess();
  // Two 16550 UARTs, as a platform with serial consoles has them.
  Config.SerialPorts = {{.Uid = 0}, {.Uid = 1}};
  std::string Application;
  std::u16string Arguments;
  int Index = 1;
  for (; Index < argc; ++Index) {
    std::string Option = argv[Index];
    // Takes the option's operand and moves Index onto it, so the loop's own increment steps past
    // both. The next argument is taken whatever it looks like, even when it starts with dashes.
    auto Value = [&](const char *What) -> std::string {
      if (Index + 1 >= argc) {
        std::fprintf(stderr, "firmware: %s needs %s\n", Option.c_str(), What);
        Usage();
        std::exit(2);
      }
      return argv[++Index];
    };
    if (Option == "--volume") {
      Config.Volumes.push_back(Value("a directory"));
    } else if (Option == "--disk") {
      Config.Disks.push_back(Value("a file"));
    } else if (Option == "--varstore") {
      Config.VariableStore = Value("a file");
    } else if (Option == "--driver") {
      Config.Drivers.push_back(ResolveImage(Value("an image")));
    } else if (Option == "--tap") {
      std::string Device = Value("a TAP device name");
      std::string Error;
      auto Tap = host::network::TapWire::Attach(Device, &Error);
      if (Tap == nullptr) {
        std::fprintf(stderr, "firmware: --tap %s: %s\n", Device.c_str(), Error.c_str());
        return 2;
      }
      host::network::NicConfig Nic;
      Nic.Link = Tap;
      Nic.PollIntervalNs = 1000000;
      Nic.WithVlanConfig = true;
      // One MAC per NIC, after the default one.
      Nic.Mac[5] = static_cast<UINT8>(Nic.Mac[5] + Config.Nics.size());
      Config.Nics.push_back(Nic);
    } else if (Option == "--clock") {
      std::string Clock = Value("real or virtual");
      if (Clock == "real") {
        Config.Clock = host::ClockMode::Real;
      } else if (Clock == "virtual") {
        Config.Clock = host::ClockMode::Virtual;
      } else {
        Usage();
        return 2;
      }
    } else if (Option == "--help" || Option == "-h") {
      Usage();
      return 0;
    } else if (Option == "--") {
      ++Index;
      break;
    } else if (Option.rfind("--", 0) == 0) {
      std::fprintf(stderr, "firmware: unknown option %s\n", Option.c_str());
      Usage();
      return 2;
    } else {
      break;
    }
  }
  // A NIC is of use only with the IPv4 driver on it.
  if (!Config.Nics.empty()) {
    std::string Ipv4 = host::ImagePath("Ipv4Stack");
    bool Listed = false;
    // Paths are compared after ResolveImage, so an explicit "--driver Ipv4Stack" is recognised and
    // keeps its place in the start order; otherwise the driver is added last.
    for (const std::string &Driver : Config.Drivers) Listed |= Driver == Ipv4;
    if (!Listed) Config.Drivers.push_back(Ipv4);
  }
  if (Index < argc)
    Application = ResolveImage(argv[Index++]);
  else
    Application = host::ImagePath("Shell");
  for (; Index < argc; ++Index) {
    if (!Arguments.empty()) Arguments.push_back(u' ');
    Arguments += Widen(argv[Index]);
  }

  if (EFI_ERROR(host::BootMachine(Config))) {
    host::Shutdown();
    return 1;
  }
  host::BootResult Result = host::BootApplication(Application, Arguments);
  host::Shutdown();
  if (EFI_ERROR(Result.LoadStatus)) return 1;
  switch (Result.Outcome.How) {
    case host::RunEnd::Normal:
      return EFI_ERROR(Result.ExitStatus) ? 1 : 0;
    case host::RunEnd::Reset:
      return EFI_ERROR(Result.Outcome.ResetStatus) ? 1 : 0;
    // Input that ran out is an ordinary end for a piped or scripted run, so it counts as success;
    // a deadlock or the watchdog does not.
    case host::RunEnd::InputExhausted:
      return 0;
    case host::RunEnd::Deadlock:
    case host::RunEnd::Watchdog:
      return 1;
  }
  return 1;
}
