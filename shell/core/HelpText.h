// Help pages: man-page texts (a ".TH name section" title line, then ".SH NAME" style sections) found
// in a command set's HII string package, in a dynamic command's GetHelp, or in a "<name>.man" file
// along the path or beside the shell image. These routines find the page of a command and cut out the
// sections asked for.
//
// Sections are one string of names separated by commas ("NAME,SYNOPSIS"); null means every section.
// Every text handed out is a new pool string the caller frees.
#pragma once
#include "uefi/Uefi.h"
#include "uefi/Protocol/Shell.h"

// Shell-protocol member. The body lines of the selected sections of Command's page, each ended by
// "\r\n", in *HelpText. EFI_NOT_FOUND (and *HelpText null) when there is no page or none of the sections.
EFI_STATUS GetHelpText(const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText);

// The lookup behind GetHelpText: the command's HII page (built-in) or GetHelp (dynamic), then the man
// file ManFileName(.man). EFI_INVALID_PARAMETER for a null name or HelpText; on failure *HelpText is null.
EFI_STATUS LocateHelpText(const CHAR16 *ManFileName, const CHAR16 *Command, const CHAR16 *Sections, CHAR16 **HelpText);

// Reads File up to and including the first ".TH" title line. Success when that title names Command
// (the part after the last '/', '\' or ':'); EFI_NOT_FOUND when it names another command or there is no
// title. *Size is the line buffer's byte size (0 or more than 1024: 1024); *IsAscii as ClientReadLine.
EFI_STATUS FindManTitle(SHELL_FILE_HANDLE File, const CHAR16 *Command, UINTN *Size, BOOLEAN *IsAscii);

// Appends the body lines of the selected sections up to the next title (or the end) to *HelpText
// (may start null; *Size is its byte size, grown as needed). EFI_NOT_FOUND when nothing was collected.
EFI_STATUS ReadManSections(SHELL_FILE_HANDLE File, const CHAR16 *Sections, CHAR16 **HelpText, UINTN *Size,
                           BOOLEAN IsAscii);
