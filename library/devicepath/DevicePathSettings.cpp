// Default of the image setting DevicePathAsText reads. This file holds nothing else, so an image that
// defines the setting itself keeps this object out of its link.
#include "DevicePath.h"

extern const BOOLEAN gDevicePathTextFullForm = FALSE;
