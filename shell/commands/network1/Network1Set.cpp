// The Network1 command set: its commands (ping and ifconfig), their help pages and package.
#include "Network1Commands.h"

#include "Network1Strings.h"

EFI_HII_HANDLE gShellNetwork1HiiHandle = nullptr;

namespace {

const SHELL_COMMAND_ROW kRows[] = {
    {u"ping", RunPingCommand, TRUE, STR_GET_HELP_PING},
    {u"ifconfig", RunIfconfigCommand, TRUE, STR_GET_HELP_IFCONFIG},
};

}  // namespace

extern const SHELL_COMMAND_SET gNetwork1CommandSet = {
    {0xF3D301BB, 0xF4A5, 0x45A8, {0xB0, 0xB7, 0xFA, 0x99, 0x9C, 0x62, 0x37, 0xAE}},
    Network1Strings,
    &gShellNetwork1HiiHandle,
    u"network1",
    nullptr,
    ShellCommandsManFile,
    kRows,
    ARRAY_SIZE(kRows),
    nullptr,
    0};
