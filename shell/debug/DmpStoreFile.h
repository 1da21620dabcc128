// The save files of dmpstore: records of NameSize (u32), DataSize (u32), the UCS-2 name with its zero,
// the vendor GUID, Attributes (u32), the data and a CRC-32 of the record's preceding bytes.
#pragma once
#include "uefi/Uefi.h"

// TRUE when every record lies inside the file (sizes in 64-bit arithmetic), its name size is even and at
// least 2 with the last unit its only zero, its CRC (boot service CalculateCrc32) matches, and the
// records end exactly at Size.
BOOLEAN DmpStoreFileIsSound(const UINT8 *File, UINT64 Size);
