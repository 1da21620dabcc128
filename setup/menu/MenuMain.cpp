// Entry point of the MenuApp image.
#include "library/devicepath/DevicePath.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/menu/BootDescription.h"
#include "setup/menu/BootPlatform.h"

// The menus show device paths in full (never the display-only or shortcut forms) and print through a
// small console buffer.
extern const BOOLEAN gDevicePathTextFullForm = TRUE;
extern const UINTN gPrintToConsoleChars = 320;

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Every device and console is connected and the boot list follows the devices present before any page
  // is shown; a failure leaves the list as it was.
  ConnectEverything();
  RefreshAutoBootOptions();
  return EFI_SUCCESS;
}
