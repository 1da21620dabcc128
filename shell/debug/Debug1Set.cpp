// The Debug1 command set: its commands (memory, devices, variables and the editors), their help pages, aliases and
// package. Rows without a handler answer that the command is not in this build.
#include "Debug1Commands.h"

#include "Debug1Strings.h"
#include "editors/HexEditor.h"
#include "editors/TextEditor.h"
#include "smbios/SmbiosView.h"

namespace {

// Binds typed command words to handlers and help string ids, and publishes them in one constant
// record. The man-file function and both tables are private to this file and are reached through
// gDebug1CommandSet. The record holds the address of the package handle, not its value, so a
// handle assigned later is still seen by a reader that goes through it.
const CHAR16 *Debug1CommandsManFile() { return u"Debug1Commands"; }

const SHELL_COMMAND_ROW kRows[] = {
    {u"setsize", RunSetSizeCommand, TRUE, STR_GET_HELP_SETSIZE},
    {u"comp", RunCompCommand, TRUE, STR_GET_HELP_COMP},
    {u"mode", RunModeCommand, TRUE, STR_GET_HELP_MODE},
    {u"memmap", RunMemMapCommand, TRUE, STR_GET_HELP_MEMMAP},
    {u"eficompress", RunEfiCompressCommand, TRUE, STR_GET_HELP_EFICOMPRESS},
    {u"efidecompress", RunEfiDecompressCommand, TRUE, STR_GET_HELP_EFIDECOMPRESS},
    {u"dmem", RunDmemCommand, TRUE, STR_GET_HELP_DMEM},
    {u"loadpcirom", RunLoadPciRomCommand, TRUE, STR_GET_HELP_LOADPCIROM},
    {u"mm", RunMmCommand, TRUE, STR_GET_HELP_MM},
    {u"setvar", RunSetVarCommand, TRUE, STR_GET_HELP_SETVAR},
    {u"sermode", RunSerModeCommand, TRUE, STR_GET_HELP_SERMODE},
    {u"pci", ExecutePciCommand, TRUE, STR_GET_HELP_PCI},
    {u"smbiosview", RunSmbiosViewCommand, TRUE, STR_GET_HELP_SMBIOSVIEW},
    {u"dmpstore", RunDmpStoreCommand, TRUE, STR_GET_HELP_DMPSTORE},
    {u"dblk", RunDblkCommand, TRUE, STR_GET_HELP_DBLK},
    {u"edit", ExecuteEditCommand, TRUE, STR_GET_HELP_EDIT},
    {u"hexedit", ExecuteHexeditCommand, TRUE, STR_GET_HELP_HEXEDIT},
};

// The target must be a command name from kRows: here "mem" leads to "dmem".
const SHELL_ALIAS_ROW kAliases[] = {
    {nullptr, u"mem", u"dmem"},
};

}  // namespace

// A const at namespace scope has internal linkage by default in C++, and extern makes it visible
// to other source files. Both row counts come from ARRAY_SIZE, so a new row needs no count changed
// here.
extern const SHELL_COMMAND_SET gDebug1CommandSet = {
    {0x25F200AA, 0xD3CB, 0x470A, {0xBF, 0x51, 0xE7, 0xD1, 0x62, 0xD2, 0x2E, 0x6F}},
    Debug1Strings,
    &gShellDebug1HiiHandle,
    u"Debug1",
    nullptr,
    Debug1CommandsManFile,
    kRows,
    ARRAY_SIZE(kRows),
    kAliases,
    ARRAY_SIZE(kAliases)};
