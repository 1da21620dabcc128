// The Level2 command set: its commands (files, directories, mappings, variables, time and images), their help pages,
// aliases and package.
#include "Level2Commands.h"

#include "Level2Strings.h"

namespace {

// Describes the command set as constant tables: one row per command with its name, handler and
// help text, a list of aliases, and a descriptor that ties both to the string package. No code
// runs here; whoever registers the set reads gLevel2CommandSet. The third column is TRUE for every
// command except set.
const SHELL_COMMAND_ROW kRows[] = {
    {u"attrib", RunAttribCommand, TRUE, STR_GET_HELP_ATTRIB},
    {u"cd", RunCdCommand, TRUE, STR_GET_HELP_CD},
    {u"cp", RunCpCommand, TRUE, STR_GET_HELP_CP},
    {u"load", RunLoadCommand, TRUE, STR_GET_HELP_LOAD},
    {u"map", RunMapCommand, TRUE, STR_GET_HELP_MAP},
    {u"mkdir", RunMkdirCommand, TRUE, STR_GET_HELP_MKDIR},
    {u"mv", RunMvCommand, TRUE, STR_GET_HELP_MV},
    {u"parse", RunParseCommand, TRUE, STR_GET_HELP_PARSE},
    {u"reset", RunResetCommand, TRUE, STR_GET_HELP_RESET},
    {u"set", RunSetCommand, FALSE, STR_GET_HELP_SET},
    {u"ls", RunLsCommand, TRUE, STR_GET_HELP_LS},
    {u"rm", RunRmCommand, TRUE, STR_GET_HELP_RM},
    {u"vol", RunVolCommand, TRUE, STR_GET_HELP_VOL},
    {u"date", RunDateCommand, TRUE, STR_GET_HELP_DATE},
    {u"time", RunTimeCommand, TRUE, STR_GET_HELP_TIME},
    {u"timezone", RunTimeZoneCommand, TRUE, STR_GET_HELP_TIMEZONE},
};

// Each row gives the alias second and its replacement third. A replacement may carry an argument:
// "cd.." typed without a space becomes "cd ..".
const SHELL_ALIAS_ROW kAliases[] = {
    {u"vol", u"del", u"rm"},   {u"vol", u"dir", u"ls"},     {u"vol", u"copy", u"cp"},
    {u"vol", u"md", u"mkdir"}, {u"vol", u"cd..", u"cd .."}, {u"vol", u"cd\\", u"cd \\"},
    {u"vol", u"ren", u"mv"},   {u"vol", u"move", u"mv"},    {u"vol", u"mount", u"map"},
};

}  // namespace

// Both row counts are computed from the arrays, so adding a row needs no change here. The HII
// handle is passed by address so that registration can fill it in.
extern const SHELL_COMMAND_SET gLevel2CommandSet = {
    {0xF95A7CCC, 0x4C55, 0x4426, {0xA7, 0xB4, 0xDC, 0x89, 0x61, 0x95, 0x0B, 0xAE}},
    Level2Strings,
    &gShellLevel2HiiHandle,
    nullptr,
    nullptr,
    ShellCommandsManFile,
    kRows,
    ARRAY_SIZE(kRows),
    kAliases,
    ARRAY_SIZE(kAliases)};
