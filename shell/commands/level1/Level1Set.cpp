// The Level1 command set: its commands (script control), their help pages, aliases and package.
#include "Level1Commands.h"

#include "Level1Strings.h"

namespace {

// Ties each script-control command name to its handler and help text, and bundles that table with
// the string package into the one record that is registered for the set.
const SHELL_COMMAND_ROW kRows[] = {
    {u"stall", RunStallCommand, FALSE, STR_GET_HELP_STALL},    {u"for", RunForCommand, FALSE, STR_GET_HELP_FOR},
    {u"goto", RunGotoCommand, FALSE, STR_GET_HELP_GOTO},       {u"if", RunIfCommand, FALSE, STR_GET_HELP_IF},
    {u"shift", RunShiftCommand, FALSE, STR_GET_HELP_SHIFT},    {u"exit", RunExitCommand, TRUE, STR_GET_HELP_EXIT},
    {u"else", RunElseCommand, FALSE, STR_GET_HELP_ELSE},       {u"endif", RunEndIfCommand, FALSE, STR_GET_HELP_ENDIF},
    {u"endfor", RunEndForCommand, FALSE, STR_GET_HELP_ENDFOR},
};

}  // namespace

// The record holds the address of the HII handle because the handle is still null when this
// constant is initialized. The extern gives the constant external linkage, which a namespace-scope
// const lacks by default.
extern const SHELL_COMMAND_SET gLevel1CommandSet = {
    {0xDEC5DAA4, 0x6781, 0x4820, {0x9C, 0x63, 0xA7, 0xB0, 0xE4, 0xF1, 0xDB, 0x31}},
    Level1Strings,
    &gShellLevel1HiiHandle,
    nullptr,
    nullptr,
    ShellCommandsManFile,
    kRows,
    ARRAY_SIZE(kRows),
    nullptr,
    0};
