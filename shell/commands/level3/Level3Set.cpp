// The Level3 command set: its commands (the console, aliases and help), their help pages, aliases and package.
#include "Level3Commands.h"

#include "Level3Strings.h"

namespace {

// Describes the command set as constant tables: each row ties a command name to its handler and
// help string, and the set object at the end gathers rows, aliases and string package for
// registration.
const SHELL_COMMAND_ROW kRows[] = {
    {u"type", RunTypeCommand, TRUE, STR_GET_HELP_TYPE},    {u"touch", RunTouchCommand, TRUE, STR_GET_HELP_TOUCH},
    {u"ver", RunVerCommand, TRUE, STR_GET_HELP_VER},       {u"alias", RunAliasCommand, TRUE, STR_GET_HELP_ALIAS},
    {u"cls", RunClsCommand, TRUE, STR_GET_HELP_CLS},       {u"echo", RunEchoCommand, FALSE, STR_GET_HELP_ECHO},
    {u"pause", RunPauseCommand, TRUE, STR_GET_HELP_PAUSE}, {u"getmtc", RunGetMtcCommand, TRUE, STR_GET_HELP_GETMTC},
    {u"help", RunHelpCommand, TRUE, STR_GET_HELP_HELP},
};

const SHELL_ALIAS_ROW kAliases[] = {
    {nullptr, u"cat", u"type"},
};

}  // namespace

// The handle is given by address so that registration can fill it in. Both tables are passed with
// their size, so they need no end row.
extern const SHELL_COMMAND_SET gLevel3CommandSet = {
    {0x4344558D, 0x4EF9, 0x4725, {0xB1, 0xE4, 0x33, 0x76, 0xE8, 0xD6, 0x97, 0x4F}},
    Level3Strings,
    &gShellLevel3HiiHandle,
    nullptr,
    nullptr,
    ShellCommandsManFile,
    kRows,
    ARRAY_SIZE(kRows),
    kAliases,
    ARRAY_SIZE(kAliases)};
