// The opening every built-in command shares: bind the client library, select the collation instance,
// parse the words against the command's option table and report an unknown option.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Hii.h"
#include "ArgParser.h"

// TRUE when the command may go on; *Package (null when there were no words) is then the caller's to
// free with FreeArgPackage. FALSE with *Result set otherwise: an unknown option prints UnknownFlagId
// ("%H%s%N: Unknown flag - '%H%s%N'\r\n") with CommandName and the option and gives 2 (invalid
// parameter); any other parse failure gives 0 without output; no shell to bind to gives 14 (not found).
BOOLEAN StartBuiltinCommand(const ARG_OPTION *Table, BOOLEAN AllowNumbers, const CHAR16 *CommandName,
                            EFI_HII_HANDLE HiiHandle, EFI_STRING_ID UnknownFlagId, ARG_PACKAGE **Package,
                            UINT32 *Result);
