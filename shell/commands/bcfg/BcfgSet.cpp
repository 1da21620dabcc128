// The Bcfg command set: its commands (boot and driver options), their help pages, aliases and package.
// The commands are not in this build yet: each answers that it is not available.
#include "BcfgCommands.h"

#include "BcfgStrings.h"

EFI_HII_HANDLE gShellBcfgHiiHandle = nullptr;

namespace {

const SHELL_COMMAND_ROW kRows[] = {
    {u"bcfg", nullptr, FALSE, 0},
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
