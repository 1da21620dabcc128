// Everything an image needs to talk to the firmware: base types, tables and the core protocols.
#pragma once
#include "Base.h"
#include "SystemTable.h"
#include "Protocol/DevicePath.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleText.h"
