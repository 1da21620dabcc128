// A whole host machine in one call: the platform with its runtime services, consoles, services, volumes and
// disks, the drivers started, then one application booted. The firmware program and end-to-end tests share it.
//
//   host::MachineConfig Config;                     // grid screen, key script, virtual clock
//   Config.Volumes.push_back(Directory);
//   host::BootMachine(Config);
//   host::ConsoleKeys()->PushText("ver{enter}exit{enter}");
//   host::BootResult Result = host::BootApplication(host::ImagePath("Shell"), u"-nostartup");
//   host::Shutdown();
#pragma once
#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/console/SerialTerminals.h"
#include "host/network/Network.h"

#include <string>
#include <vector>

namespace host {

struct MachineConfig {
  ClockMode Clock = ClockMode::Virtual;
  ConsoleConfig Console;      // default: grid screen and scripted keys
  std::string VariableStore;  // empty: variables live for this boot only
  UINT64 VariableStoreSize = 64 * 1024;
  std::vector<std::string> Volumes;      // host directories, in mapping order
  std::vector<std::string> Disks;        // disk-image files
  std::vector<std::string> Drivers;      // driver images started before the application, in order
  std::vector<network::NicConfig> Nics;  // NICs (simple network, managed network, ARP) on their wires
  std::function<void(const LeakReport &)> OnLeak;
  // The host form browser (and its control protocol); off for a program that brings its own.
  bool FormBrowser = true;
  // A graphics output with these modes (width, height); none when empty.
  std::vector<std::pair<UINT32, UINT32>> GraphicsModes = {{800, 600}, {1024, 768}, {1280, 720}, {1920, 1080}};
  // Serial ports with terminals (host/console/SerialTerminals.h). With any, the platform writes the console
  // variables (ConIn, ConOut, ErrOut when absent; the *Dev ones always) and connects the ports as they ask.
  std::vector<SerialPortSpec> SerialPorts;
};

// Boots the platform and installs every area. Fails (with a message on stderr) when any part cannot be
// set up; a driver that fails to start is reported and skipped, as real firmware does.
EFI_STATUS BootMachine(const MachineConfig &Config);

// Connects every handle recursively, as a boot manager's connect-all does, and again while the drivers
// made new handles (a NIC's iSCSI disk is a handle of its own, not a child of the NIC).
void ConnectAllControllers();

struct BootResult {
  EFI_STATUS LoadStatus = EFI_SUCCESS;  // LoadImage
  EFI_STATUS ExitStatus = EFI_SUCCESS;  // what StartImage returned (when it ran)
  RunOutcome Outcome;                   // how the run ended
};

// Loads the application at Path and starts it with the load options "<file name> <Arguments>" (as a boot
// manager passes a command line: the image name first), guarded so that a reset or exhausted input ends it.
BootResult BootApplication(const std::string &Path, const std::u16string &Arguments = u"");

// Where the build put an image: <images dir>/<Name>.so. The images dir is $EFI_IMAGE_DIR when set, else the
// build's images folder next to this program.
std::string ImagePath(const std::string &Name);

}  // namespace host
