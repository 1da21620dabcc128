/*
 * Brings up the host firmware in dependency order and runs applications on it. BootMachine boots
 * the platform, installs services, consoles, storage and network from the configuration, then
 * loads the drivers and connects them to the controllers. BootApplication relies on that state to
 * load and start one image under a guard, and ImagePath finds where built images lie.
 */
#include "host/firmware/Machine.h"

#include "host/debug/Debug.h"
#include "host/forms/Forms.h"
#include "host/forms/StandIns.h"
#include "host/platform/PlatformServices.h"
#include "host/runtime/Runtime.h"
#include "host/scsi/ScsiDisk.h"
#include "host/services/Services.h"
#include "host/storage/Storage.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace host {

// Stops at the first part that fails, prints which one and returns an error; what was installed
// before it stays in place. Drivers are the exception: one that cannot be loaded or started is
// reported and skipped, and the result is still EFI_SUCCESS.
EFI_STATUS BootMachine(const MachineConfig &Config) {
  PlatformConfig Platform;
  Platform.Clock = Config.Clock;
  Platform.OnLeak = Config.OnLeak;
  Boot(Platform);

  EFI_STATUS Status = runtime::Install(
      {.StorePath = Config.VariableStore, .StoreSize = Config.VariableStoreSize, .Clock = Config.Clock});
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "firmware: the variable store %s cannot be used\n", Config.VariableStore.c_str());
    return Status;
  }
  Status = services::InstallAll();
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "firmware: the platform services cannot be installed\n");
    return Status;
  }
  Status = platform::InstallPlatformServices();
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "firmware: the platform configuration services cannot be installed\n");
    return Status;
  }
  // The form browser comes before the drivers: the display engine registers its hot keys at its start.
  if (Config.FormBrowser) Status = forms::InstallFormBrowser();
  // Without a form browser, Status still holds the success of the previous step, so this check
  // passes.
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "firmware: the form browser cannot be installed\n");
    return Status;
  }
  Status = debug::InstallDecompress();
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "firmware: the decompress protocol cannot be installed\n");
    return Status;
  }
  Status = InstallConsoles(Config.Console);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "firmware: the consoles cannot be installed\n");
    return Status;
  }
  // The graphics output lives on the console output's handle, as a graphics console's does.
  if (!Config.GraphicsModes.empty()) {
    // Needs InstallConsoles to have run, since that is where ConsoleOutHandle is expected to come
    // from.
    Status = forms::InstallGraphicsOutput(Config.GraphicsModes, SystemTable()->ConsoleOutHandle);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "firmware: the graphics output cannot be installed\n");
      return Status;
    }
  }
  if (!Config.SerialPorts.empty()) {
    Status = InstallSerialPorts(Config.SerialPorts);
    // Each step runs only if the one before it succeeded, and a single message covers all three.
    if (!EFI_ERROR(Status)) Status = WriteConsoleVariables();
    if (!EFI_ERROR(Status)) Status = ConnectSerialConsoles();
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "firmware: the serial ports cannot be installed\n");
      return Status;
    }
  }
  for (const std::string &Directory : Config.Volumes) {
    if (AddHostVolume(Directory) == nullptr) {
      std::fprintf(stderr, "firmware: %s cannot be used as a volume\n", Directory.c_str());
      return EFI_NOT_FOUND;
    }
  }
  for (const std::string &Disk : Config.Disks) {
    if (AddDiskImage(Disk) == nullptr) {
      std::fprintf(stderr, "firmware: %s cannot be used as a disk\n", Disk.c_str());
      return EFI_NOT_FOUND;
    }
  }
  Status = scsi::InstallScsiDiskDriver();
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "firmware: the SCSI disk driver cannot be installed\n");
    return Status;
  }
  // The platform's network: deferred calls always, then the NICs, before any driver looks for them.
  Status = network::InstallDeferredCall();
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "firmware: the deferred procedure call protocol cannot be installed\n");
    return Status;
  }
  for (const network::NicConfig &Nic : Config.Nics) {
    if (network::InstallNic(Nic) == nullptr) {
      std::fprintf(stderr, "firmware: a NIC cannot be installed\n");
      return EFI_DEVICE_ERROR;
    }
  }
  for (const std::string &Driver : Config.Drivers) {
    EFI_HANDLE Image = nullptr;
    Status = LoadImageFile(Driver, &Image);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "firmware: driver %s cannot be loaded (0x%llx)\n", Driver.c_str(),
                   static_cast<unsigned long long>(Status));
      continue;
    }
    Status = SystemTable()->BootServices->StartImage(Image, nullptr, nullptr);
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "firmware: driver %s failed to start (0x%llx)\n", Driver.c_str(),
                   static_cast<unsigned long long>(Status));
    }
  }
  // Drivers bind to what is there, as a boot manager's connect-all would.
  if (!Config.Drivers.empty()) ConnectAllControllers();
  return EFI_SUCCESS;
}

// Connecting a controller can create new handles, such as a disk's partitions, which need
// connecting too. So passes repeat until the handle count stops changing, four at most. With 40
// handles growing to 46, the first two passes connect and the third sees 46 again and returns.
void ConnectAllControllers() {
  EFI_BOOT_SERVICES *BootServices = SystemTable()->BootServices;
  UINTN Before = 0;
  for (int Round = 0; Round < 4; ++Round) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (BootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles) != EFI_SUCCESS) return;
    // The buffer belongs to the caller of LocketHandleBuffer, so this early return has to free it
    // as well.
    if (Count == Before) {
      BootServices->FreePool(Handles);
      return;
    }
    for (UINTN Index = 0; Index < Count; ++Index)
      BootServices->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    BootServices->FreePool(Handles);
    Before = Count;
  }
}

// When loading fails, only LoadStatus is meaningful and nothing is started. Otherwise Outcome
// tells how the guarded run ended.
BootResult BootApplication(const std::string &Path, const std::u16string &Arguments) {
  BootResult Result;
  EFI_HANDLE Image = nullptr;
  Result.LoadStatus = LoadImageFile(Path, &Image);
  if (EFI_ERROR(Result.LoadStatus)) {
    std::fprintf(stderr, "firmware: %s cannot be loaded (0x%llx)\n", Path.c_str(),
                 static_cast<unsigned long long>(Result.LoadStatus));
    return Result;
  }
  std::u16string Options;
  // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is the name. The
  // options then read like a command line: "/x/App.so" with "-v" gives "App.so -v".
  std::string Name = Path.substr(Path.find_last_of('/') + 1);
  // Through unsigned char, so that a byte from 0x80 up is not sign-extended into a 0xFFxx
  // character. Bytes are widened one by one, not decoded as UTF-8.
  for (char Character : Name) Options.push_back(static_cast<unsigned char>(Character));
  if (!Arguments.empty()) {
    Options.push_back(u' ');
    Options += Arguments;
  }
  SetLoadOptions(Image, Options);
  // ExitStatus is written only if StartImage returns, so read it together with Outcome.
  Result.Outcome =
      RunGuarded([&] { Result.ExitStatus = SystemTable()->BootServices->StartImage(Image, nullptr, nullptr); });
  return Result;
}

// EFI_IMAGE_DIR wins when set and not empty. Otherwise the path is built from the running
// program's own location, independent of the working directory. The file is not checked for
// existence.
std::string ImagePath(const std::string &Name) {
  if (const char *Directory = std::getenv("EFI_IMAGE_DIR"); Directory != nullptr && *Directory != '\0') {
    return std::string(Directory) + "/" + Name + ".so";
  }
  // The program lives in <build>/host/firmware; the images in <build>/images.
  char Self[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from Length. If it fails, "." is
  // used and the path becomes relative to the working directory.
  ssize_t Length = readlink("/proc/self/exe", Self, sizeof Self - 1);
  std::string Directory = Length > 0 ? std::string(Self, static_cast<size_t>(Length)) : std::string(".");
  // Cuts the program's name: /b/host/firmware/prog leaves /b/host/firmware, and the two steps up
  // then lead to /b/images.
  Directory = Directory.substr(0, Directory.find_last_of('/'));
  return Directory + "/../../images/" + Name + ".so";
}

}  // namespace host
