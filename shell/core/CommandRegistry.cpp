// The command sets of the Shell image, in registration order.
#include "shell/core/CommandRegistry.h"

#include "shell/commands/bcfg/BcfgCommands.h"
#include "shell/commands/driver1/Driver1Commands.h"
#include "shell/commands/level1/Level1Commands.h"
#include "shell/commands/level2/Level2Commands.h"
#include "shell/commands/level3/Level3Commands.h"
#include "shell/commands/network1/Network1Commands.h"
#include "shell/core/Mappings.h"
#include "shell/core/ShellSession.h"
#include "shell/debug/Debug1Commands.h"
#include "shell/support/MessagePrinter.h"
#include "shell/support/ProtocolNames.h"
#include "shell/support/ShellClient.h"

#include "ShellStrings.h"

namespace {

// The order of this array is the order of registration. Registration and withdrawal both walk the
// same array, so a set added here is covered by both.
const SHELL_COMMAND_SET *const kCommandSets[] = {
    &gLevel2CommandSet, &gLevel1CommandSet, &gLevel3CommandSet,   &gDriver1CommandSet,
    &gDebug1CommandSet, &gBcfgCommandSet,   &gNetwork1CommandSet,
};

// The functions are matched to the members of COMMAND_LIBRARY_ENGINE by position, so their order
// here must follow that structure.
const COMMAND_LIBRARY_ENGINE kEngine = {BuildStartupMappings, BuildConsistentTable, BuildConsistentName,
                                        FreeConsistentTable};

}  // namespace

VOID RegisterBuiltinCommands(EFI_HANDLE ImageHandle) {
  // The engine is handed over first, so it is in place before any command set is registered.
  SetCommandLibraryEngine(&kEngine);
  // The protocol names are published once for the image; the look-ups retry when this fails.
  InitHandleParsingStrings();
  RegisterCommandSets(ImageHandle, kCommandSets, ARRAY_SIZE(kCommandSets), RunUnbuiltCommand);
}

VOID WithdrawCommandSetPackages() {
  FreeHandleParsingStrings();
  WithdrawCommandSets(kCommandSets, ARRAY_SIZE(kCommandSets));
}

COMMAND_STATUS RunUnbuiltCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The client globals are rebound first because the command's name is read from gClientParameters
  // below.
  RebindShellClient();
  const CHAR16 *Name = u"?";
  // Without parameters or with an empty Argv the message still prints, naming the command "?".
  if (gClientParameters != nullptr && gClientParameters->Argc > 0) Name = gClientParameters->Argv[0];
  PrintHiiMarkedAt(PRINT_AT_CURSOR, PRINT_AT_CURSOR, nullptr, STR_SHELL_UNBUILT, gShellSession.HiiHandle, Name);
  return SHELL_UNSUPPORTED;
}

BOOLEAN IsUnbuiltCommand(const BUILTIN_COMMAND *Command) {
  // A command counts as unbuilt when its handler is this very function, the one passed to
  // RegisterCommandSets. A null command gives FALSE.
  return Command != nullptr && Command->Handler == RunUnbuiltCommand;
}
