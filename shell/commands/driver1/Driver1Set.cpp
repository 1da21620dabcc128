// The Driver1 command set: its commands (the driver model), their help pages, aliases and package.
#include "Driver1Commands.h"

#include "Driver1Strings.h"

// Describes the command set as constant data: kRows ties each command name to its handler and help
// string, and gDriver1CommandSet joins the rows to the string package and the address of this
// handle. The handle starts null and is filled in through that address, so message printing must
// wait until the set is registered.
EFI_HII_HANDLE gShellDriver1HiiHandle = nullptr;

namespace {

const CHAR16 *Driver1CommandsManFile() { return u"Driver1Commands"; }

// The set takes its length from ARRAY_SIZE(kRows), so adding a row needs no count changed
// elsewhere.
const SHELL_COMMAND_ROW kRows[] = {
    {u"connect", ExecuteConnectCommand, TRUE, STR_GET_HELP_CONNECT},
    {u"devices", ExecuteDevicesCommand, TRUE, STR_GET_HELP_DEVICES},
    {u"openinfo", ExecuteOpeninfoCommand, TRUE, STR_GET_HELP_OPENINFO},
    {u"disconnect", ExecuteDisconnectCommand, TRUE, STR_GET_HELP_DISCONNECT},
    {u"reconnect", ExecuteReconnectCommand, TRUE, STR_GET_HELP_RECONNECT},
    {u"unload", ExecuteUnloadCommand, TRUE, STR_GET_HELP_UNLOAD},
    {u"drvdiag", ExecuteDrvdiagCommand, TRUE, STR_GET_HELP_DRVDIAG},
    {u"dh", ExecuteDhCommand, TRUE, STR_GET_HELP_DH},
    {u"drivers", ExecuteDriversCommand, TRUE, STR_GET_HELP_DRIVERS},
    {u"devtree", ExecuteDevtreeCommand, TRUE, STR_GET_HELP_DEVTREE},
    {u"drvcfg", ExecuteDrvcfgCommand, TRUE, STR_GET_HELP_DRVCFG},
};

}  // namespace

extern const SHELL_COMMAND_SET gDriver1CommandSet = {
    {0x0AF0B742, 0x63EC, 0x45BD, {0x8D, 0xB6, 0x71, 0xAD, 0x7F, 0x2F, 0xE8, 0xE8}},
    Driver1Strings,
    &gShellDriver1HiiHandle,
    u"Driver1",
    nullptr,
    Driver1CommandsManFile,
    kRows,
    ARRAY_SIZE(kRows),
    nullptr,
    0};
