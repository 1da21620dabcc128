// alias: list, show, define and delete aliases.
#include "Level3Internal.h"

#include "library/memory/Memory.h"
#include "library/strings/Strings.h"
#include "shell/library/CommandLibrary.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

// Lists, shows, defines and deletes shell aliases through the shell protocol, which holds them; no
// alias is stored here. RunAliasCommand parses the line and strips quotes from the second word,
// then RunAlias picks one action from the flags and the number of words. Both display paths end in
// ShowOneAlias, and the changing paths in SetAliasReportingErrors. The handle defined here is
// shared by the set's commands, whose messages are looked up through it, so it must be filled in
// before a handler runs.
EFI_HII_HANDLE gShellLevel3HiiHandle = nullptr;

namespace {

using namespace level3;

const ARG_OPTION kAliasOptions[] = {{u"-v", ArgKindFlag}, {u"-d", ArgKindValue}, {nullptr, ArgKindEnd}};

COMMAND_STATUS ShowOneAlias(const CHAR16 *Name) {
  BOOLEAN Volatile = FALSE;
  const CHAR16 *Command = gClientShell->GetAlias(Name, &Volatile);
  if (Command == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_L3_INVALID_ARG, u"alias", Name);
  // The shell stores its own aliases as volatile variables; they are part of every start.
  if (IsBuiltinAliasName(Name)) Volatile = FALSE;
  Say(STR_L3_ALIAS_LINE, Volatile ? u'*' : u' ', Name, Command);
  return 0;
}

COMMAND_STATUS ShowAllAliases() {
  const CHAR16 *List = gClientShell->GetAlias(nullptr, nullptr);
  if (List == nullptr) return 0;
  // The list is "name;name;...;" and belongs to the shell: each name is copied out.
  CHAR16 *Names = static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(List), List));
  if (Names == nullptr) return 9;
  // With "ls;cp;" the first pass cuts at the first semicolon and shows ls, the second shows cp,
  // and Walk then stands on the terminator. A list without the last semicolon ends through Last
  // instead, as End + 1 would be past the text.
  for (CHAR16 *Walk = Names; *Walk != 0;) {
    CHAR16 *End = Walk;
    while (*End != 0 && *End != u';') ++End;
    BOOLEAN Last = *End == 0;
    *End = 0;
    if (*Walk != 0) ShowOneAlias(Walk);
    if (Last) break;
    Walk = End + 1;
  }
  PoolRelease(Names);
  return 0;
}

COMMAND_STATUS SetAliasReportingErrors(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Replace, BOOLEAN Volatile) {
  EFI_STATUS Status = gClientShell->SetAlias(Command, Alias, Replace, Volatile);
  // These two are errors too, so they must be tested before the general EFI_ERROR check to get
  // their own messages.
  if (Status == EFI_ACCESS_DENIED) return Fail(SHELL_ACCESS_DENIED, STR_L3_ACCESS_DENIED, u"alias");
  if (Status == EFI_NOT_FOUND) return Fail(SHELL_NOT_FOUND, STR_L3_ALIAS_MISSING, u"alias", Command);
  if (EFI_ERROR(Status)) return Fail(SHELL_DEVICE_ERROR, STR_L3_STATUS_ERROR, u"alias", Status);
  return 0;
}

COMMAND_STATUS RunAlias(ARG_PACKAGE *Package, const CHAR16 *First, const CHAR16 *Second) {
  BOOLEAN Third = GetPositionalArg(Package, 3) != nullptr;
  BOOLEAN Delete = HasArgFlag(Package, u"-d");
  BOOLEAN Volatile = HasArgFlag(Package, u"-v");

  if (Delete && Volatile) return Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_MANY_ARGS, u"alias");
  if (Delete) {
    const CHAR16 *Name = GetArgValue(Package, u"-d");
    if (Name == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_FEW_ARGS, u"alias");
    if (First != nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_MANY_ARGS, u"alias");
    // A null alias name asks SetAlias to delete the alias given as the command.
    return SetAliasReportingErrors(Name, nullptr, TRUE, FALSE);
  }
  if (Volatile) {
    if (Third) return Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_MANY_ARGS, u"alias");
    if (Second == nullptr) return Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_FEW_ARGS, u"alias");
    return SetAliasReportingErrors(Second, First, FALSE, TRUE);
  }
  if (Third) return Fail(SHELL_INVALID_PARAMETER, STR_L3_TOO_MANY_ARGS, u"alias");
  if (First == nullptr) return ShowAllAliases();
  if (Second == nullptr) return ShowOneAlias(First);
  // SetAlias takes the command first, so the words change places: "alias ls dir" passes dir, then
  // ls. With Replace FALSE an existing alias is refused, not overwritten.
  return SetAliasReportingErrors(Second, First, FALSE, FALSE);
}

}  // namespace

COMMAND_STATUS RunAliasCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ARG_PACKAGE *Package = nullptr;
  COMMAND_STATUS Result = 0;
  if (!StartBuiltinCommand(kAliasOptions, FALSE, u"alias", gShellLevel3HiiHandle, STR_L3_UNKNOWN_FLAG, &Package,
                           &Result)) {
    return Result;
  }
  const CHAR16 *First = GetPositionalArg(Package, 1);
  const CHAR16 *Second = GetPositionalArg(Package, 2);
  // A command given in double quotes loses them.
  CHAR16 *Unquoted = nullptr;
  UINTN Length = Second == nullptr ? 0 : WideLength(Second);
  if (Length >= 2 && Second[0] == u'"' && Second[Length - 1] == u'"') {
    // Length units are enough: the text without its quotes has Length - 2 characters plus a
    // terminator. For "ls -l" in quotes Length is 7 and 5 characters are copied.
    Unquoted = static_cast<CHAR16 *>(PoolAllocZeroed(Length * sizeof(CHAR16)));
    if (Unquoted == nullptr) {
      FreeArgPackage(Package);
      return 9;
    }
    WideCopyNChecked(Unquoted, Length, Second + 1, Length - 2);
    Second = Unquoted;
  }
  Result = RunAlias(Package, First, Second);
  PoolRelease(Unquoted);
  FreeArgPackage(Package);
  return Result;
}
