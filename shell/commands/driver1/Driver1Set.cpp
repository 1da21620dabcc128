// The Driver1 command set: its commands (the driver model), their help pages, aliases and package.
// The commands are not in this build yet: each answers that it is not available.
#include "Driver1Commands.h"

#include "Driver1Strings.h"

EFI_HII_HANDLE gShellDriver1HiiHandle = nullptr;

namespace {

const CHAR16 *Driver1CommandsManFile() { return u"Driver1Commands"; }

const SHELL_COMMAND_ROW kRows[] = {
    {u"connect", nullptr, TRUE, 0},    {u"devices", nullptr, TRUE, 0},   {u"openinfo", nullptr, TRUE, 0},
    {u"disconnect", nullptr, TRUE, 0}, {u"reconnect", nullptr, TRUE, 0}, {u"unload", nullptr, TRUE, 0},
    {u"drvdiag", nullptr, TRUE, 0},    {u"dh", nullptr, TRUE, 0},        {u"drivers", nullptr, TRUE, 0},
    {u"devtree", nullptr, TRUE, 0},    {u"drvcfg", nullptr, TRUE, 0},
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
