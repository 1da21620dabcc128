// The Debug1 command set: its commands (memory, devices, variables and the editors), their help pages, aliases and
// package. The commands are not in this build yet: each answers that it is not available.
#include "Debug1Commands.h"

#include "Debug1Strings.h"
#include "editors/TextEditor.h"

EFI_HII_HANDLE gShellDebug1HiiHandle = nullptr;

namespace {

const CHAR16 *Debug1CommandsManFile() { return u"Debug1Commands"; }

const SHELL_COMMAND_ROW kRows[] = {
    {u"setsize", nullptr, TRUE, 0},     {u"comp", nullptr, TRUE, 0},
    {u"mode", nullptr, TRUE, 0},        {u"memmap", nullptr, TRUE, 0},
    {u"eficompress", nullptr, TRUE, 0}, {u"efidecompress", nullptr, TRUE, 0},
    {u"dmem", nullptr, TRUE, 0},        {u"loadpcirom", nullptr, TRUE, 0},
    {u"mm", nullptr, TRUE, 0},          {u"setvar", nullptr, TRUE, 0},
    {u"sermode", nullptr, TRUE, 0},     {u"pci", nullptr, TRUE, 0},
    {u"smbiosview", nullptr, TRUE, 0},  {u"dmpstore", nullptr, TRUE, 0},
    {u"dblk", nullptr, TRUE, 0},        {u"edit", ExecuteEditCommand, TRUE, 0},
    {u"hexedit", nullptr, TRUE, 0},
};

const SHELL_ALIAS_ROW kAliases[] = {
    {nullptr, u"mem", u"dmem"},
};

}  // namespace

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
