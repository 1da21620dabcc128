// Dispatch of command lines, "lasterror", the exit request, Execute in place and image start, with the
// engine running inside the test program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "host/services/Services.h"
#include "library/devicepath/DevicePath.h"
#include "library/strings/Strings.h"
#include "shell/core/tests/InProcessShell.h"

// The engine runs inside this program, which is no image of its own.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

// Command handlers get no test data through their parameters, so these globals carry the status to
// return in and the variable's value out.
COMMAND_STATUS gNextStatus = SHELL_SUCCESS;
std::u16string gSeenVariable;

COMMAND_STATUS ReturnNextStatus(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return gNextStatus; }

// Raises the exit request with code 7 and returns the same 7, so a test can follow one number
// through both the request and the command's status.
COMMAND_STATUS RequestExit(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ToggleExitRequest(FALSE, 7);
  return 7;
}

// Records the value of the variable named by its first argument (or "<absent>").
COMMAND_STATUS ReadVariable(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  // Argv[0] is the command's own name, so the variable name is the second word. A missing word and
  // an undefined variable both give a null Value.
  const CHAR16 *Value = gShellSession.Parameters->Argc > 1 ? GetEnv(gShellSession.Parameters->Argv[1]) : nullptr;
  gSeenVariable = Value != nullptr ? Value : u"<absent>";
  return SHELL_SUCCESS;
}

// Counts occurrences that do not overlap. Part must not be empty: the search would then find the
// same position again without end.
size_t Count(const std::string &Text, const std::string &Part) {
  size_t Found = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + Part.size())) Found++;
  return Found;
}

// Keeps the low byte of each character, so a Latin-1 letter such as U+00E9 becomes the single byte
// E9. A null pointer gives an empty string.
std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; Text != nullptr && *Text != 0; Text++) Out += static_cast<char>(*Text);
  return Out;
}

// Starts the shell and adds four commands whose results the tests control. Config is a member so
// that a derived fixture can fill it before this SetUp reads it.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    // The fifth argument says whether the command's status is recorded in "lasterror". "failing"
    // and "quietfail" share a handler and differ just in that flag and the name.
    ASSERT_EQ(AddBuiltinCommand(u"failing", ReturnNextStatus, nullptr, nullptr, TRUE, nullptr, 0), EFI_SUCCESS);
    ASSERT_EQ(AddBuiltinCommand(u"quietfail", ReturnNextStatus, nullptr, nullptr, FALSE, nullptr, 0), EFI_SUCCESS);
    ASSERT_EQ(AddBuiltinCommand(u"leave", RequestExit, nullptr, nullptr, TRUE, nullptr, 0), EFI_SUCCESS);
    ASSERT_EQ(AddBuiltinCommand(u"readvar", ReadVariable, nullptr, nullptr, TRUE, nullptr, 0), EFI_SUCCESS);
  }
  void TearDown() override { in_process_shell::Stop(); }

  // Tells an undefined variable from one that is defined but empty.
  std::string LastError() {
    const CHAR16 *Value = GetEnv(u"lasterror");
    return Value != nullptr ? Narrow(Value) : "<absent>";
  }
  std::string Transcript() { return host::ConsoleGrid()->Transcript(); }

  host::MachineConfig Config;
};

TEST_F(DispatchTest, EveryRegisteredCommandIsThereWithItsSetsProfileAndAliases) {
  UINTN Count = 0;
  for (LIST_LINK *Link = ListFirst(&gCommandLibrary.Commands); !ListIsHead(&gCommandLibrary.Commands, Link);
       Link = ListNext(Link)) {
    Count++;
  }
  // Adding or removing a built-in command changes the 65; the 4 are those registered in SetUp.
  EXPECT_EQ(Count, 65u + 4u);  // and the four of this test
  ASSERT_NE(gCommandLibrary.Profiles, nullptr);
  // Each profile name has a semicolon on both sides, the first and last included, so a name can be
  // looked up together with its delimiters.
  EXPECT_EQ(Narrow(gCommandLibrary.Profiles), ";Driver1;Debug1;network1;");
  const struct {
    const CHAR16 *Name;
    BOOLEAN AffectsLastError;
    const char *ManFile;
  } Rows[] = {
      {u"set", FALSE, "ShellCommands"},     {u"echo", FALSE, "ShellCommands"}, {u"bcfg", FALSE, "ShellCommands"},
      {u"stall", FALSE, "ShellCommands"},   {u"exit", TRUE, "ShellCommands"},  {u"dh", TRUE, "Driver1Commands"},
      {u"hexedit", TRUE, "Debug1Commands"}, {u"ping", TRUE, "ShellCommands"},  {u"LS", TRUE, "ShellCommands"},
  };
  for (const auto &Row : Rows) {
    // The lookup ignores case, as the "LS" row shows. The ASSERT guards the dereferences below it.
    BUILTIN_COMMAND *Command = FindBuiltinCommand(Row.Name);
    ASSERT_NE(Command, nullptr) << Narrow(Row.Name);
    EXPECT_EQ(Command->AffectsLastError, Row.AffectsLastError) << Narrow(Row.Name);
    EXPECT_EQ(Narrow(Command->ManFileNameFn()), Row.ManFile) << Narrow(Row.Name);
    EXPECT_NE(Command->HiiHandle, nullptr) << Narrow(Row.Name);
  }
  std::string Aliases;
  for (LIST_LINK *Link = ListFirst(&gCommandLibrary.Aliases); !ListIsHead(&gCommandLibrary.Aliases, Link);
       Link = ListNext(Link)) {
    // The cast from link to record holds only while the link is the first member of BUILTIN_ALIAS.
    auto *Alias = reinterpret_cast<BUILTIN_ALIAS *>(Link);
    Aliases += Narrow(Alias->Alias) + "=" + Narrow(Alias->Command) + ";";
  }
  // Comparing one joined string checks the order of the list as well as its content: the aliases
  // come out sorted by name.
  EXPECT_EQ(Aliases,
            "cat=type;cd..=cd ..;cd\\=cd \\;copy=cp;del=rm;dir=ls;md=mkdir;mem=dmem;mount=map;move=mv;ren=mv;");
}

TEST_F(DispatchTest, LastErrorIsRecordedOnlyForCommandsThatAffectIt) {
  // The rows run in order in one shell, so "lasterror" carries over from row to row. A command's
  // failure shows in CommandStatus while the line itself still succeeds; "endif" outside a script
  // is the row where the line fails. The expected values drop the error bit of the status:
  // EFI_NOT_FOUND reads as 0xE.
  const struct {
    const CHAR16 *Line;
    COMMAND_STATUS Returns;
    EFI_STATUS Result;
    EFI_STATUS CommandStatus;
    const char *LastError;
  } Cases[] = {
      {u"failing", SHELL_NOT_FOUND, EFI_SUCCESS, EFI_NOT_FOUND, "0xE"},
      {u"failing", SHELL_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, "0x0"},
      {u"quietfail", SHELL_INVALID_PARAMETER, EFI_SUCCESS, EFI_INVALID_PARAMETER, "0x0"},
      {u"FAILING  # case and comment do not matter", SHELL_ACCESS_DENIED, EFI_SUCCESS, EFI_ACCESS_DENIED, "0xF"},
      {u"nosuchword", SHELL_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, "0xE"},
      {u"pci 0", SHELL_SUCCESS, EFI_SUCCESS, EFI_INVALID_PARAMETER, "0x2"},  // a built-in's own status
      {u"endif", SHELL_SUCCESS, EFI_ABORTED, EFI_UNSUPPORTED, "0x2"},
      {u"", SHELL_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, "0x2"},
      {u"   # only a comment", SHELL_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, "0x2"},
  };
  for (const auto &Case : Cases) {
    // Matters only for the rows that run "failing" or "quietfail"; the others take their status
    // from the shell or from a real built-in.
    gNextStatus = Case.Returns;
    EFI_STATUS CommandStatus = EFI_SUCCESS;
    EXPECT_EQ(RunCommandLine(Case.Line, &CommandStatus), Case.Result) << Narrow(Case.Line);
    EXPECT_EQ(CommandStatus, Case.CommandStatus) << Narrow(Case.Line);
    EXPECT_EQ(LastError(), Case.LastError) << Narrow(Case.Line);
    RestoreReturnedBuffers(nullptr);
  }
  std::string Text = Transcript();
  EXPECT_NE(Text.find("'nosuchword' is not recognized"), std::string::npos) << Text;
  EXPECT_NE(Text.find("pci: Too few arguments."), std::string::npos) << Text;
  // Only the line that failed as a line (the keyword outside a script) shows the error line.
  EXPECT_EQ(Text.find("Command Error Status"), Text.rfind("Command Error Status")) << Text;
  EXPECT_NE(Text.find("Command Error Status: Aborted"), std::string::npos) << Text;
}

TEST_F(DispatchTest, RedirectionThatCannotBeSetUpRunsNothing) {
  // No file system is current here, so no file target can be opened; an absent variable holds no input.
  const struct {
    const CHAR16 *Line;
    EFI_STATUS Result;
  } Cases[] = {
      {u"echo hi > out.txt", EFI_NOT_FOUND},
      {u"echo hi >>a out.txt", EFI_NOT_FOUND},
      {u"echo hi 2> err.txt", EFI_NOT_FOUND},
      {u"echo hi <v name", EFI_INVALID_PARAMETER},
      {u"echo x | echo y", EFI_SUCCESS},
      {u"echo \"a > b\"", EFI_SUCCESS},
      {u"echo a>b", EFI_SUCCESS},
      {u"echo a ^> b", EFI_SUCCESS},
      {u"echo \"a | b\"", EFI_SUCCESS},
  };
  for (const auto &Case : Cases) EXPECT_EQ(RunCommandLine(Case.Line, nullptr), Case.Result) << Narrow(Case.Line);
  std::string Text = Transcript();
  // One message for each of the first four rows: three file targets and the absent variable.
  EXPECT_EQ(Count(Text, "Unable to redirect file."), 4u) << Text;
  EXPECT_NE(Text.find("a > b\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("a | b\n"), std::string::npos) << Text;
}

TEST_F(DispatchTest, FileListsDropCaseInsensitiveDuplicatesAndFreeWhole) {
  // Builds a list entry as a zeroed pool block with its name in a second pool block, so that the
  // shell's own free functions can release both.
  auto Entry = [](const CHAR16 *FullName) {
    auto *Info = static_cast<EFI_SHELL_FILE_INFO *>(PoolAllocZeroed(sizeof(EFI_SHELL_FILE_INFO)));
    if (FullName != nullptr) Info->FullName = static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(FullName), FullName));
    return Info;
  };
  // The list head is itself a file entry, without a name. The loops stop when they come back to
  // it, and the casts from link to entry need Link to be the first member.
  EFI_SHELL_FILE_INFO *List = Entry(nullptr);
  ListInit(&List->Link);
  // The third name repeats the first and the fourth repeats the second, apart from case. The
  // earlier spelling stays, so three entries remain.
  for (const CHAR16 *Name : {u"FS0:\\A.TXT", u"fs0:\\b.txt", u"fs0:\\a.txt", u"FS0:\\B.TXT", u"fs0:\\c"}) {
    ListAddTail(&List->Link, &Entry(Name)->Link);
  }
  EXPECT_EQ(RemoveDupInFileList(&List), EFI_SUCCESS);
  std::string Names;
  for (LIST_LINK *Link = ListFirst(&List->Link); !ListIsHead(&List->Link, Link); Link = ListNext(Link)) {
    Names += Narrow(reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link)->FullName) + ";";
  }
  EXPECT_EQ(Names, "FS0:\\A.TXT;fs0:\\b.txt;fs0:\\c;");

  // The copy is released on its own while the original is still in the list, so the two must not
  // share the name's memory.
  auto *Copy = CopyShellFileInfo(reinterpret_cast<EFI_SHELL_FILE_INFO *>(ListFirst(&List->Link)), FALSE);
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(Narrow(Copy->FullName), "FS0:\\A.TXT");
  FreeShellFileInfo(Copy);

  EXPECT_EQ(FreeFileList(&List), EFI_SUCCESS);
  // FreeFileList takes the address of the pointer and sets it to null, which is why the second
  // call gets a null list and reports an invalid parameter.
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(FreeFileList(&List), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RemoveDupInFileList(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DispatchTest, FileListDuplicatesKeepTheFirstOfEachNameInListOrder) {
  auto Entry = [](const CHAR16 *FullName) {
    auto *Info = static_cast<EFI_SHELL_FILE_INFO *>(PoolAllocZeroed(sizeof(EFI_SHELL_FILE_INFO)));
    if (FullName != nullptr) Info->FullName = static_cast<CHAR16 *>(PoolAllocCopy(WideByteSize(FullName), FullName));
    return Info;
  };
  // Names lists the entries in order, with nullptr for one without a name. Kept is the expected
  // rest, each name followed by a semicolon.
  struct Case {
    std::vector<const CHAR16 *> Names;
    std::string Kept;
  };
  const Case Cases[] = {
      // Later names sorting first must not move ahead of earlier ones.
      {{u"z", u"Y", u"x", u"y", u"Z"}, "z;Y;x;"},
      // Latin-1 letters fold as the collation folds them; the division sign and y-diaeresis do not.
      {{u"\u00E9t\u00E9", u"\u00C9T\u00C9", u"\u00F7", u"\u00D7", u"\u00FF", u"\u00DF"},
       "\xE9t\xE9;\xF7;\xD7;\xFF;\xDF;"},
      // Three of a kind apart, with entries without a name kept wherever they are.
      {{u"a", nullptr, u"b", u"A", nullptr, u"a", u"B"}, "a;(none);b;(none);"},
      {{u"only"}, "only;"},
      {{}, ""},
      // Prefixes are not duplicates.
      {{u"ab", u"a", u"AB", u"abc"}, "ab;a;abc;"},
      // Names already in rising order: nothing goes, unless two of them are one name.
      {{u"a", nullptr, u"b", u"c"}, "a;(none);b;c;"},
      {{u"a", u"b", u"c", u"C"}, "a;b;c;"},
      {{u"A", u"a", u"b"}, "A;b;"},
      // A directory's listing: "." and ".." out of order, and a second spelling of one of them.
      {{u"fs0:\\d", u"fs0:", u"fs0:\\d\\a", u"fs0:\\d\\b", u"FS0:", u"FS0:\\D"}, "fs0:\\d;fs0:;fs0:\\d\\a;fs0:\\d\\b;"},
  };
  // The collation the shell binds for "en" (this fixture sets no PlatformLang); the Latin-1 cases need it.
  EFI_UNICODE_COLLATION2_PROTOCOL *Unbound = gCommandLibrary.Collation;
  // The earlier collation is kept in Unbound and put back at the end. The checks in between are
  // EXPECTs, which do not leave the test early, so the restore is reached even when one fails.
  gCommandLibrary.Collation = host::services::UnicodeCollation();
  for (const Case &C : Cases) {
    // Every case gets a fresh list. The case without names leaves just the head, which must come
    // through unchanged.
    EFI_SHELL_FILE_INFO *List = Entry(nullptr);
    ListInit(&List->Link);
    for (const CHAR16 *Name : C.Names) ListAddTail(&List->Link, &Entry(Name)->Link);
    EXPECT_EQ(RemoveDupInFileList(&List), EFI_SUCCESS);
    std::string Names;
    for (LIST_LINK *Link = ListFirst(&List->Link); !ListIsHead(&List->Link, Link); Link = ListNext(Link)) {
      const CHAR16 *Name = reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link)->FullName;
      Names += (Name == nullptr ? std::string("(none)") : Narrow(Name)) + ";";
    }
    EXPECT_EQ(Names, C.Kept);
    EXPECT_EQ(FreeFileList(&List), EFI_SUCCESS);
  }
  // Names falling all the way, too far from rising order for a binary search, with one name twice.
  std::vector<std::u16string> Falling;
  // Counts down from index 59, "nCh", to index 0, "nAa": the first letter is the index divided by
  // 26, the second the remainder.
  for (int Index = 59; Index >= 0; --Index)
    Falling.push_back(u"n" + std::u16string(1, u'A' + Index / 26) + std::u16string(1, u'a' + Index % 26));
  // Matches "nBh", index 33, when case is ignored. It stands last in the list, so it is the entry
  // that has to go.
  Falling.push_back(u"NBH");
  EFI_SHELL_FILE_INFO *List = Entry(nullptr);
  ListInit(&List->Link);
  for (const std::u16string &Name : Falling)
    ListAddTail(&List->Link, &Entry(reinterpret_cast<const CHAR16 *>(Name.c_str()))->Link);
  EXPECT_EQ(RemoveDupInFileList(&List), EFI_SUCCESS);
  std::vector<std::u16string> Kept;
  for (LIST_LINK *Link = ListFirst(&List->Link); !ListIsHead(&List->Link, Link); Link = ListNext(Link)) {
    Kept.emplace_back(reinterpret_cast<const char16_t *>(reinterpret_cast<EFI_SHELL_FILE_INFO *>(Link)->FullName));
  }
  // Without the added duplicate, the input is exactly the expected result: 60 names in their first
  // order.
  Falling.pop_back();
  EXPECT_EQ(Kept, Falling);
  EXPECT_EQ(FreeFileList(&List), EFI_SUCCESS);
  gCommandLibrary.Collation = Unbound;
}

TEST_F(DispatchTest, AnExitRequestHandsTheCommandsStatusBackAsItIs) {
  // An ordinary command's status stays out of the return value, but here RunCommandLine returns
  // the 7 itself, because the command raised an exit request.
  EXPECT_EQ(RunCommandLine(u"leave", nullptr), 7u);
  EXPECT_TRUE(gCommandLibrary.Exit.Requested);
  EXPECT_EQ(gCommandLibrary.Exit.ExitCode, 7u);
  // The first call, made inside "leave", set the request and this second one clears it, so the
  // function works as a switch.
  ToggleExitRequest(FALSE, 0);
  EXPECT_FALSE(gCommandLibrary.Exit.Requested);
  EXPECT_EQ(Transcript().find("Command Error Status"), std::string::npos);
}

TEST_F(DispatchTest, ExecuteInPlaceRunsWithItsEnvironmentAndPutsTheSetBack) {
  // FALSE stores the variable as non-volatile and TRUE as volatile. The attribute check at the end
  // depends on this one being non-volatile.
  ASSERT_EQ(StoreShellVar(u"keep", u"old", FALSE), EFI_SUCCESS);
  // The flag and the "nonesting" variable are both set before Execute is called, so that the line
  // runs inside this shell and its handler can write gSeenVariable.
  gShellSession.Start.Flags = START_FLAG_NO_NEST;
  ASSERT_EQ(StoreShellVar(u"nonesting", u"True", TRUE), EFI_SUCCESS);
  CHAR16 Assignment[] = u"given=yes";
  // The environment is an array of "name=value" strings closed by a null pointer.
  CHAR16 *Environment[] = {Assignment, nullptr};
  CHAR16 Line[] = u"readvar given";
  // Starts as an error, so the success expected below can only come from Execute writing it.
  EFI_STATUS StatusCode = EFI_LOAD_ERROR;
  EFI_HANDLE Parent = gImageHandle;
  EXPECT_EQ(Execute(&Parent, Line, Environment, &StatusCode), EFI_SUCCESS);
  EXPECT_EQ(StatusCode, EFI_SUCCESS);
  EXPECT_EQ(gSeenVariable, u"yes");
  CHAR16 Other[] = u"readvar keep";
  // The environment replaces the variable set and does not add to it: "keep" exists in the shell
  // but is absent for this command.
  EXPECT_EQ(Execute(&Parent, Other, Environment, &StatusCode), EFI_SUCCESS);
  EXPECT_EQ(gSeenVariable, u"<absent>");
  // Afterwards the earlier set is back, non-volatile value included.
  EXPECT_EQ(RunCommandLine(u"readvar keep", nullptr), EFI_SUCCESS);
  EXPECT_EQ(gSeenVariable, u"old");
  // The variable given for the run must not leak into the shell's own set.
  EXPECT_EQ(RunCommandLine(u"readvar given", nullptr), EFI_SUCCESS);
  EXPECT_EQ(gSeenVariable, u"<absent>");
  UINT32 Attributes = 0;
  // The value alone would not show how the variable was restored. The attributes prove that it did
  // not come back as volatile.
  ASSERT_NE(GetEnvEx(u"keep", &Attributes), nullptr);
  EXPECT_EQ(Attributes, SHELL_VAR_NON_VOLATILE_ATTRIBUTES);
}

// Adds a volume backed by a temporary host folder that holds two probe images, so that the tests
// can start images through device paths.
class ImageStartTest : public DispatchTest {
 protected:
  void SetUp() override {
    // The process id in the name keeps test programs that run at the same time out of each other's
    // folder.
    Folder = std::filesystem::temp_directory_path() / ("shell-a-images-" + std::to_string(getpid()));
    std::filesystem::create_directories(Folder);
    for (const char *Name : {"ShellProbeApp.so", "ShellProbeDriver.so"}) {
      // ImagePath takes the name without its extension, so the last three characters, ".so", are
      // cut off.
      std::filesystem::copy_file(host::ImagePath(std::string(Name).substr(0, std::string(Name).size() - 3)),
                                 Folder / Name, std::filesystem::copy_options::overwrite_existing);
    }
    // The volume has to be in Config before the base SetUp, which starts the shell from it.
    Config.Volumes.push_back(Folder.string());
    DispatchTest::SetUp();
  }
  // The shell stops first, so the folder is not removed while it still serves as a volume.
  void TearDown() override {
    DispatchTest::TearDown();
    std::filesystem::remove_all(Folder);
  }
  // Builds a device path for a file on the first handle that has a file system, or returns null
  // when there is none. The caller releases the result with PoolRelease. A function that returns a
  // value cannot use ASSERT, so the callers check for null.
  EFI_DEVICE_PATH_PROTOCOL *PathOf(const CHAR16 *File) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    EXPECT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles),
              EFI_SUCCESS);
    EFI_DEVICE_PATH_PROTOCOL *Path = Count > 0 ? DevicePathForFile(Handles[0], File) : nullptr;
    PoolRelease(Handles);
    return Path;
  }
  std::filesystem::path Folder;
};

TEST_F(ImageStartTest, AnApplicationGetsItsWordsAndItsStatusComesBack) {
  EFI_DEVICE_PATH_PROTOCOL *Path = PathOf(u"\\ShellProbeApp.so");
  ASSERT_NE(Path, nullptr);
  EFI_HANDLE Parent = gImageHandle;
  // The first row's 3 matches the words "probe", "one" and the quoted "two three" as one, and the
  // bare name gives 1. The second row shows an error status coming back unchanged.
  const struct {
    const CHAR16 *Line;
    EFI_STATUS ImageStatus;
  } Cases[] = {
      {u"probe one \"two three\"", 3},
      {u"probe fail", EFI_NOT_FOUND},
      {u"probe", 1},
  };
  for (const auto &Case : Cases) {
    EFI_STATUS ImageStatus = EFI_SUCCESS;
    // The call's own result says whether the image was started; what the image returned comes back
    // through the last argument. That is why "probe fail" still expects success here.
    EXPECT_EQ(StartImageWithParameters(&Parent, Path, Case.Line, nullptr, &ImageStatus), EFI_SUCCESS);
    EXPECT_EQ(ImageStatus, Case.ImageStatus) << Narrow(Case.Line);
  }
  // The same path serves all three starts and still belongs to the test afterwards.
  PoolRelease(Path);
}

TEST_F(ImageStartTest, ADriverIsRefusedWithAnError) {
  EFI_DEVICE_PATH_PROTOCOL *Path = PathOf(u"\\ShellProbeDriver.so");
  ASSERT_NE(Path, nullptr);
  EFI_HANDLE Parent = gImageHandle;
  EFI_STATUS ImageStatus = EFI_SUCCESS;
  // A driver is refused in the call's own result, and the message on the console tells the user
  // why.
  EXPECT_EQ(StartImageWithParameters(&Parent, Path, u"driver", nullptr, &ImageStatus), EFI_UNSUPPORTED);
  EXPECT_NE(Transcript().find("The image is not an application."), std::string::npos);
  // A null parent handle is an invalid parameter, even with a usable path.
  EXPECT_EQ(StartImageWithParameters(nullptr, Path, u"x", nullptr, nullptr), EFI_INVALID_PARAMETER);
  PoolRelease(Path);
}

}  // namespace
