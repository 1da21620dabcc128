// The menu application's simple-font package: narrow glyphs for the characters the firmware's own font
// lacks, published for the image while the menus run.
#pragma once
#include "../../uefi/Protocol/Hii.h"
#include "../../uefi/Uefi.h"

// Publishes the package as its own list (FrontPageFontListId) for ImageHandle; null when refused. The
// package is 3,484 bytes: eight narrow glyphs declared (U+05D0 to U+05D6, then an empty entry), no wide
// ones, zeros to the end.
EFI_HII_HANDLE PublishMenuFont(EFI_HANDLE ImageHandle);
