// The Bcfg command set: bcfg, its help page and its package.
#include "BcfgCommands.h"

#include "BcfgStrings.h"

EFI_HII_HANDLE gShellBcfgHiiHandle = nullptr;

namespace {

const SHELL_COMMAND_ROW kRows[] = {
    {u"bcfg", ExecuteBcfgCommand, FALSE, STR_GET_HELP_BCFG},
};

}  // namespace

extern const SHELL_COMMAND_SET gBcfgCommandSet = {
    {0x5F5F605D, 0x1583, 0x4A2D, {0xA6, 0xB2, 0xEB, 0x12, 0xDA, 0xB4, 0xA2, 0xB6}},
    BcfgStrings,
    &gShellBcfgHiiHandle,
    u"Debug1",
    u"Install1",
    ShellCommandsManFile,
    kRows,
    ARRAY_SIZE(kRows),
    nullptr,
    0};
