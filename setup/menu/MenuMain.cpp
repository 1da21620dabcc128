// Entry point of the MenuApp image.
#include "library/devicepath/DevicePath.h"
#include "library/print/Print.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/menu/BootPlatform.h"
#include "setup/menu/MenuForms.h"

// The menus show device paths in full (never the display-only or shortcut forms) and print through a
// small console buffer.
extern const BOOLEAN gDevicePathTextFullForm = TRUE;
extern const UINTN gPrintToConsoleChars = 320;

EFI_STATUS ImageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Every device and console is connected before any page is shown; the front page then brings the boot
  // list in step with the devices present.
  ConnectEverything();
  return StartMenuApplication(ImageHandle, SystemTable);
}
