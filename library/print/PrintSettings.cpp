// Default of the image setting PrintToConsole reads. This file holds nothing else, so an image that
// defines the setting itself keeps this object out of its link.
#include "Print.h"

extern const UINTN gPrintToConsoleChars = 320;
