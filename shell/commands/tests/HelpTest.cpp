// Help pages and the help command, run by the shell engine inside the test program with a host volume
// for man files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/commands/level3/Level3Commands.h"
#include "shell/core/HelpText.h"
#include "shell/core/Mappings.h"
#include "shell/core/tests/InProcessShell.h"

// Checks help text at two levels: direct calls to GetHelpText, which compare status and raw text
// with "\r\n" line ends, and whole command lines, which compare printed output with "\n" and the
// last error. The fixture starts a shell on a scratch folder for each test, and tests drop man
// files into that folder for the lookup to find. Two tables hold most of the cases, and both use
// the same sample page. The remaining tests cover the search path, dynamic commands, application
// images and the sorted name list. The entry point here does nothing; the tests call the shell's
// code directly.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;
using in_process_shell::Narrow;
using in_process_shell::Widen;
using in_process_shell::WriteHostFile;

using in_process_shell::MarkedUcs2;

using Outcome = in_process_shell::LineOutcome;

// GoogleTest builds a new fixture object for each test, so no man file, alias or variable file in
// the folder is carried over through it. TearDown runs even when SetUp fails, so Stop may follow a
// start that did not succeed.
class HelpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Scratch.Made());
    ASSERT_EQ(in_process_shell::StartOnFolder(Volume), EFI_SUCCESS);
  }
  // Runs before the members are destroyed, so the shell stops while its folder object still
  // exists.
  void TearDown() override { in_process_shell::Stop(); }

  Outcome Run(const std::string &Line) { return in_process_shell::RunLine(Line); }

  in_process_shell::ScratchFolder Scratch{"shell-help"};
  // Refers into Scratch, so it must stay declared after it: members are initialised in order of
  // declaration.
  const fs::path &Volume = Scratch.Path();
};

// ---- Lookups through the shell protocol's GetHelpText ----

const std::string kToolPage =
    "# a comment before the title\n"
    ".TH tool 1 \"A tool\"\n"
    ".SH NAME\n"
    "Does tool things.\n"
    ".SH SYNOPSIS\n"
    "TOOL [-x]\n"
    "# not shown\n"
    ".SH OPTIONS\n"
    "  -x - Does x.\r\n"
    ".SH EXAMPLES\n"
    "  tool -x\n"
    ".TH other 1\n"
    ".SH NAME\n"
    "Another page.\n";

// One lookup: an optional man file to write, the arguments for GetHelpText, and the result. Text
// is compared only when Status is a success.
struct LookupCase {
  const char *Name;
  const char *FileName;  // written to the volume's root (null: none)
  std::string FileData;
  const char16_t *Command;
  // Section names separated by commas, as in "EXAMPLES,SYNOPSIS".
  const char16_t *Sections;  // null: all
  EFI_STATUS Status;
  std::string Text;
};

class LookupTable : public HelpTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTable, TextAndStatus) {
  const LookupCase &Case = GetParam();
  if (Case.FileName != nullptr) WriteHostFile(Volume / Case.FileName, Case.FileData);
  // A pointer that is neither null nor valid, so the null check for failing cases proves that
  // GetHelpText cleared it itself.
  CHAR16 *Text = reinterpret_cast<CHAR16 *>(1);
  EFI_STATUS Status = gShellProtocolRecord.GetHelpText(Case.Command, Case.Sections, &Text);
  EXPECT_EQ(Status, Case.Status) << Case.Name;
  if (EFI_ERROR(Case.Status)) {
    EXPECT_EQ(Text, nullptr) << Case.Name;
  } else {
    EXPECT_EQ(Narrow(Text), Case.Text) << Case.Name;
  }
  // Goes by the real status, not the expected one, so text from an unexpected success is released
  // too.
  if (!EFI_ERROR(Status)) PoolRelease(Text);
}

// The sample page shows the rules. "EXAMPLES,SYNOPSIS" returns the synopsis first, because
// sections come out in file order, not in the order asked. "AME,XSYNOPSIS" finds nothing, since
// each item must equal a whole name. Only the first title counts: "other" fails although a later
// title in the same file names it, while "toolx" succeeds because the title's "tool" is its
// leading part. Lines starting with # are dropped, and both "\n" and "\r\n" endings come back as
// "\r\n".
INSTANTIATE_TEST_SUITE_P(
    Pages, LookupTable,
    ::testing::Values(
        LookupCase{"BuiltinNameSection", nullptr, "", u"ls", u"NAME", EFI_SUCCESS,
                   "Lists the contents of a directory or file information.\r\n"},
        LookupCase{"BuiltinIgnoresCase", nullptr, "", u"LS", u"NAME", EFI_SUCCESS,
                   "Lists the contents of a directory or file information.\r\n"},
        LookupCase{"BuiltinOfLevel1", nullptr, "", u"goto", u"SYNOPSIS", EFI_SUCCESS, " \r\nGOTO label\r\n"},
        LookupCase{"BuiltinMissingSection", nullptr, "", u"ls", u"NOSUCH", EFI_NOT_FOUND, ""},
        LookupCase{"ManFileSectionsInFileOrder", "tool.man", kToolPage, u"tool", u"EXAMPLES,SYNOPSIS", EFI_SUCCESS,
                   "TOOL [-x]\r\n  tool -x\r\n"},
        LookupCase{"ManFileAllSectionsEndAtNextTitle", "tool.man", kToolPage, u"tool", nullptr, EFI_SUCCESS,
                   "Does tool things.\r\nTOOL [-x]\r\n  -x - Does x.\r\n  tool -x\r\n"},
        LookupCase{"ManFileUcs2", "tool.man", MarkedUcs2(kToolPage), u"tool", u"NAME", EFI_SUCCESS,
                   "Does tool things.\r\n"},
        LookupCase{"SectionNamesAreCaseSensitive", "tool.man", kToolPage, u"tool", u"name", EFI_NOT_FOUND, ""},
        LookupCase{"SectionNamesAreWholeItems", "tool.man", kToolPage, u"tool", u"AME,XSYNOPSIS", EFI_NOT_FOUND, ""},
        LookupCase{"EfiNameUsesTheManFile", "tool.man", kToolPage, u"tool.EFI", u"NAME", EFI_SUCCESS,
                   "Does tool things.\r\n"},
        LookupCase{"PathPartOfTheNameIsDropped", "tool.man", kToolPage, u"fs0:\\tool", u"NAME", EFI_SUCCESS,
                   "Does tool things.\r\n"},
        LookupCase{"FirstTitleNamesAnotherCommand", "other.man", kToolPage, u"other", u"NAME", EFI_NOT_FOUND, ""},
        LookupCase{"TitleNameIsALeadingPart", "toolx.man", kToolPage, u"toolx", u"NAME", EFI_SUCCESS,
                   "Does tool things.\r\n"},
        LookupCase{"TitleEndingAfterTheNameDoesNotMatch", "bare.man", ".TH bare\n.SH NAME\nBare.\n", u"bare", u"NAME",
                   EFI_NOT_FOUND, ""},
        LookupCase{"TitleWithTab", "tab.man", "  .TH\ttab\t0\n.SH NAME\nTabbed.\n", u"tab", u"NAME", EFI_SUCCESS,
                   "Tabbed.\r\n"},
        LookupCase{"NoTitleAtAll", "notitle.man", ".SH NAME\nNone.\n", u"notitle", u"NAME", EFI_NOT_FOUND, ""},
        LookupCase{"NoPageAnywhere", nullptr, "", u"nosuch", nullptr, EFI_NOT_FOUND, ""}),
    [](const ::testing::TestParamInfo<LookupCase> &Info) { return std::string(Info.param.Name); });

TEST_F(HelpTest, ManFileAlongThePath) {
  // Put in a subfolder rather than the root, so the lookup depends on the path variable set next.
  WriteHostFile(Volume / "docs" / "tool.man", kToolPage);
  Run("set path fs0:\\docs");
  CHAR16 *Text = nullptr;
  ASSERT_EQ(gShellProtocolRecord.GetHelpText(u"tool", u"NAME", &Text), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Text), "Does tool things.\r\n");
  PoolRelease(Text);
}

TEST_F(HelpTest, NullArguments) {
  CHAR16 *Text = nullptr;
  // Null sections are valid and mean all of them, so the error here comes from the null command,
  // and in the next call from the null result pointer.
  EXPECT_EQ(gShellProtocolRecord.GetHelpText(nullptr, nullptr, &Text), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gShellProtocolRecord.GetHelpText(u"ls", nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Called directly because GetHelpText has no parameter that matches this first one.
  EXPECT_EQ(LocateHelpText(nullptr, u"ls", nullptr, &Text), EFI_INVALID_PARAMETER);
}

// Every command built here has a page with every section the help command asks for by default.
TEST_F(HelpTest, EveryBuiltCommandHasAPage) {
  const LIST_LINK *Head = &gCommandLibrary.Commands;
  for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
    // The cast from link to command relies on the link being at the start of BUILTIN_COMMAND.
    auto *Command = reinterpret_cast<BUILTIN_COMMAND *>(Link);
    if (IsUnbuiltCommand(Command)) continue;
    for (const char16_t *Section : {u"NAME", u"SYNOPSIS", u"OPTIONS", u"DESCRIPTION", u"EXAMPLES"}) {
      CHAR16 *Text = nullptr;
      // EXPECT rather than ASSERT, so one run reports every missing section; the message gives the
      // command and section.
      EXPECT_EQ(gShellProtocolRecord.GetHelpText(Command->Name, Section, &Text), EFI_SUCCESS)
          << Narrow(Command->Name) << " " << Narrow(Section);
      PoolRelease(Text);
    }
  }
}

// ---- The help command ----

TEST_F(HelpTest, ListsEveryCommandInOrderAndEndsWithUsage) {
  Outcome Out = Run("help");
  EXPECT_EQ(Out.LastError, "0x0");
  // Position 0 means the list starts with alias and has no heading. Names are padded to 14 columns
  // before the dash: "alias" takes 9 spaces, "timezone" takes 6.
  EXPECT_EQ(Out.Output.find("alias         - Displays, creates, or deletes UEFI Shell aliases.\n"), 0u) << Out.Output;
  // The leading newline ties the match to the start of a line, so text inside a description cannot
  // satisfy it.
  EXPECT_NE(Out.Output.find("\nattrib        - Displays or changes"), std::string::npos);
  EXPECT_NE(Out.Output.find("\ntimezone      - Displays or sets time zone information.\n"), std::string::npos);
  // Names in collation order: each listed name comes after the one before.
  size_t Alias = Out.Output.find("alias "), Cd = Out.Output.find("\ncd "), Ls = Out.Output.find("\nls "),
         Type = Out.Output.find("\ntype ");
  EXPECT_LT(Alias, Cd);
  EXPECT_LT(Cd, Ls);
  EXPECT_LT(Ls, Type);
  const std::string Usage = "\nHelp usage:help [cmd|pattern|special] [-usage] [-verbose] [-section name][-b]\n";
  // Stops the test when the output is shorter than the usage text; the subtraction below would
  // otherwise wrap around.
  ASSERT_GE(Out.Output.size(), Usage.size());
  EXPECT_EQ(Out.Output.substr(Out.Output.size() - Usage.size()), Usage);
}

// One command line with its full printed output and the last error it leaves.
struct HelpCase {
  const char *Name;
  const char *Line;
  std::string Expected;
  // Hexadecimal text: "0x0" on success, "0x2" for the command line errors in the table, "0xE" when
  // no help is found.
  const char *LastError;
};

class HelpCommandTable : public HelpTest, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(HelpCommandTable, TranscriptAndLastError) {
  const HelpCase &Case = GetParam();
  // Written for every case, though only "help tool" needs it; the patterns in the table do not
  // match its name.
  WriteHostFile(Volume / "tool.man", kToolPage);
  // Without it "help dir" would have no alias to follow to the page of ls.
  StoreAlias(u"ls", u"dir", TRUE);  // as the shell stores its built-in aliases at start
  Outcome Out = Run(Case.Line);
  EXPECT_EQ(Out.Output, Case.Expected) << Case.Name;
  EXPECT_EQ(Out.LastError, Case.LastError) << Case.Name;
}

// The NAME and SYNOPSIS sections, which is what -usage prints. The line holding a single space is
// part of the page text and must be kept.
const std::string kLsUsage =
    "Lists the contents of a directory or file information.\n"
    " \n"
    "LS [-r] [-a[attrib]][-sfo][file]\n";
const std::string kLsExamples =
    " \n"
    "  * Lists fs0:\\efi.\n"
    "    Shell> ls fs0:\\efi\n"
    "  * Lists every image below the current directory.\n"
    "    Shell> ls -r *.efi\n";
// The five default sections in order: NAME and SYNOPSIS from kLsUsage, then OPTIONS, DESCRIPTION
// and EXAMPLES. It is built at run time from the two strings above and must stay below them, since
// objects in one source file are initialised from top to bottom.
const std::string kLsDefault = kLsUsage +
                               " \n"
                               "  -r           - Lists subdirectories recursively.\n"
                               "  -a           - Lists files with the attributes given (a, s, h, r, d), all files "
                               "without letters.\n"
                               "  -sfo         - Shows the output in standard format.\n"
                               "  file         - The file or directory to list (wildcards allowed).\n"
                               " \n"
                               "  Lists the files of a directory; hidden and system files are left out unless -a "
                               "is given.\n" +
                               kLsExamples;

// Some cases rest on how flags combine. With -usage and -section NAME together the section wins
// and only NAME is printed; adding -v turns the line into a conflict. A -? after a command gives
// the same text as help with that command's name, and "help -?" shows the page of help itself. A
// pattern prints the pages of all matches in name order: "e*" gives eight lines, from echo to
// exit. Two plain names are too many, so several commands can only be chosen by a pattern.
INSTANTIATE_TEST_SUITE_P(
    Command, HelpCommandTable,
    ::testing::Values(HelpCase{"Usage", "help ls -usage", kLsUsage, "0x0"},
                      HelpCase{"SectionTakesTheRest", "help ls -section EXAMPLES", kLsExamples, "0x0"},
                      HelpCase{"Default", "help ls", kLsDefault, "0x0"},
                      HelpCase{"AliasShowsItsCommand", "help dir -usage", kLsUsage, "0x0"},
                      HelpCase{"QuestionMarkArgument", "ls -?", kLsDefault, "0x0"},
                      HelpCase{"QuestionMarkAlone", "help -? -usage",
                               "Displays the UEFI Shell command list or verbose command help.\n \n"
                               "HELP [cmd | pattern | special] [-usage] [-verbose] [-section sectionname][-b]\n",
                               "0x0"},
                      HelpCase{"PatternSelectsCommands", "help e* -section NAME",
                               "Controls script file command echoing or displays a message.\n"
                               "Full screen editor for ASCII or UCS-2 files.\n"
                               "Compresses a file in the UEFI compression format.\n"
                               "Decompresses a file in the UEFI compression format.\n"
                               "Identifies the code executed when 'if' is FALSE.\n"
                               "Ends a 'for' loop.\n"
                               "Ends the block of a script controlled by an 'if' statement.\n"
                               "Exits the UEFI Shell or the current script.\n",
                               "0x0"},
                      HelpCase{"PatternOverBothEditors", "help *edit -section NAME",
                               "Full screen editor for ASCII or UCS-2 files.\n"
                               "Full screen hex editor for files, block devices or memory.\n",
                               "0x0"},
                      HelpCase{"ApplicationManFile", "help tool -usage", "Does tool things.\nTOOL [-x]\n", "0x0"},
                      HelpCase{"UsageWithSectionIsNoConflict", "help ls -usage -section NAME",
                               "Lists the contents of a directory or file information.\n", "0x0"},
                      HelpCase{"Conflict", "help ls -usage -v -section NAME", "help: Parameters conflict\n", "0x2"},
                      HelpCase{"TooManyArguments", "help ls cd", "help: Too many arguments\n", "0x2"},
                      HelpCase{"UnknownFlag", "help -x", "help: Unknown flag - '-x'\n", "0x2"},
                      HelpCase{"NoSuchCommand", "help nosuch", "No help could be found for command 'nosuch'.\n", "0xE"},
                      HelpCase{"Special", "help special",
                               "Character    Description\n"
                               "---------    ---------------------------------------------- \n"
                               "<newline>    Ends a command line.\n"
                               "<space>      Ends an argument, if it is not in a quotation.\n"
                               "#            Starts a comment.\n"
                               ">            Used for output redirection.\n"
                               "<            Used for input redirection.\n"
                               "|            Used for pipe command support.\n"
                               "%            Used to delimit a variable or an argument.\n"
                               "\"            Used to delimit a quotation.\n"
                               "^            Prevents the next character from being\n"
                               "             interpreted as having special meaning.\n"
                               "             Can be used inside quoted strings.\n"
                               "*, ?, [, ]   Wildcards to specify multiple similar file names.\n",
                               "0x0"}),
    [](const ::testing::TestParamInfo<HelpCase> &Info) { return std::string(Info.param.Name); });

// A command another image supplies, with its page from GetHelp.
CHAR16 *DynamicHelp(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, const CHAR8 *) {
  // Ends with an empty line on purpose: the test below checks that a lookup keeps it and the help
  // command cuts it.
  static const char16_t kPage[] = u".TH dyncmd 0\r\n.SH NAME\r\nSupplied elsewhere.\r\n\r\n";
  // The size includes the terminator. Text from GetHelp is the caller's to free, so it must be a
  // pool copy and not the static array.
  return static_cast<CHAR16 *>(PoolAllocCopy(sizeof(kPage), kPage));
}
// Fills the protocol's handler slot; the test only asks for help and never runs dyncmd.
UINT64 DynamicRun(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *, EFI_SYSTEM_TABLE *, EFI_SHELL_PARAMETERS_PROTOCOL *,
                  EFI_SHELL_PROTOCOL *) {
  return 0;
}

TEST_F(HelpTest, DynamicCommandPageAndListing) {
  // Static because the handle database keeps a pointer to it: a failed ASSERT leaves the test
  // before the uninstall at the end, and the record must still exist then.
  static EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL Dynamic = {u"dyncmd", DynamicRun, DynamicHelp};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(
      gBS->InstallProtocolInterface(&Handle, &gEfiShellDynamicCommandProtocolGuid, EFI_NATIVE_INTERFACE, &Dynamic),
      EFI_SUCCESS);
  CHAR16 *Text = nullptr;
  // Asked for with different capitals than the registered "dyncmd", so this also checks that case
  // is ignored for dynamic commands.
  ASSERT_EQ(gShellProtocolRecord.GetHelpText(u"DynCmd", u"NAME", &Text), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Text), "Supplied elsewhere.\r\n\r\n");
  PoolRelease(Text);
  // The section's trailing blank line is cut from the printed text.
  EXPECT_EQ(Run("help dyn* -section NAME").Output, "Supplied elsewhere.\n");
  std::string List = Run("help").Output;
  // The listing takes its description from the page's NAME section, in the same 14-column layout
  // as built-in commands.
  EXPECT_NE(List.find("\ndyncmd        - Supplied elsewhere.\n"), std::string::npos) << List;
  gBS->UninstallProtocolInterface(Handle, &gEfiShellDynamicCommandProtocolGuid, &Dynamic);
}

// An application image without a package list of its own has no page; it is loaded and unloaded again.
TEST_F(HelpTest, ImageWithoutPackageList) {
  // Copied under another name, so the lookup below has to get from "probe" to probe.efi.
  fs::copy_file(host::ImagePath("ShellProbeApp"), Volume / "probe.efi");
  CHAR16 *Text = reinterpret_cast<CHAR16 *>(1);
  // Any error is accepted here; the exact code is checked through the help command, which reports
  // 0xE.
  EXPECT_TRUE(EFI_ERROR(gShellProtocolRecord.GetHelpText(u"probe", u"NAME", &Text)));
  EXPECT_EQ(Text, nullptr);
  Outcome Out = Run("help probe.efi");
  // The message repeats the name as typed, extension included.
  EXPECT_EQ(Out.Output, "No help could be found for command 'probe.efi'.\n");
  EXPECT_EQ(Out.LastError, "0xE");
}

TEST_F(HelpTest, VerboseShowsEverySection) {
  Outcome Out = Run("help ls -v");
  // For ls the page has no sections beyond the five defaults, so -v prints the same text as no
  // flag.
  EXPECT_EQ(Out.Output, kLsDefault);
}

TEST_F(HelpTest, InsertSortedNameKeepsCollationOrder) {
  CHAR16 *Buffer = nullptr;
  UINTN Size = 0;
  // Given out of order and in mixed case. Buffer and Size pass from call to call, and each insert
  // may replace the buffer.
  for (const char16_t *Name : {u"mv", u"Cd", u"", u"ls", u"attrib", u"zz"}) {
    ASSERT_EQ(InsertSortedName(&Buffer, &Size, Name), EFI_SUCCESS);
  }
  // A null name is accepted and must leave the list unchanged.
  EXPECT_EQ(InsertSortedName(&Buffer, &Size, nullptr), EFI_SUCCESS);
  // Size counts bytes, terminators included, so dividing by the character size gives the number of
  // units.
  std::u16string All(reinterpret_cast<char16_t *>(Buffer), Size / sizeof(CHAR16));
  // The length is explicit because the names are separated by nulls, where the plain constructor
  // would stop: 7 for attrib, then 3 each for Cd, ls, mv and zz, 19 in all. Cd after attrib shows
  // that the order ignores case, since by character code the capital would come first.
  EXPECT_EQ(All, std::u16string(u"attrib\0Cd\0ls\0mv\0zz\0", 19));
  PoolRelease(Buffer);
}

}  // namespace
