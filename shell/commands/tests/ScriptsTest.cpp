// Scripts end to end: script files on a host volume run by the shell engine inside the test program,
// each case checked by its console transcript and "lasterror".
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/core/Mappings.h"
#include "shell/core/Script.h"
#include "shell/core/tests/InProcessShell.h"

// The shell code is called directly inside this program and not started as an image, so this entry
// point has nothing to do. It stands outside the unnamed namespace to keep external linkage.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;
using in_process_shell::Narrow;
using in_process_shell::Widen;
using in_process_shell::WriteHostFile;

// UCS-2 with the 0xFEFF mark, as editors on the firmware write scripts.
void WriteUcs2File(const fs::path &Path, const std::string &Text) {
  WriteHostFile(Path, in_process_shell::MarkedUcs2(Text));
}

using Outcome = in_process_shell::LineOutcome;

// Each test gets its own scratch folder and a freshly started shell, so variables, echo state and
// exit requests do not carry over from one test to the next.
class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both steps are ASSERTs: without the folder there is no volume to start on, and without a
    // started shell the test body must not run.
    ASSERT_TRUE(Scratch.Made());
    ASSERT_EQ(in_process_shell::StartOnFolder(Volume), EFI_SUCCESS);
  }
  void TearDown() override {
    // Whatever way a script ended, by its last line, an error, exit or goto, the engine must have
    // taken it off as the active one. This is checked before Stop, while the shell's state is
    // still there.
    EXPECT_EQ(ActiveScript(), nullptr);
    in_process_shell::Stop();
  }

  Outcome Run(const std::string &Line) { return in_process_shell::RunLine(Line); }

  in_process_shell::ScratchFolder Scratch{"shell-scripts"};
  // The reference is bound to Scratch's own path, so Scratch has to be declared first; members are
  // initialised in the order of their declaration.
  const fs::path &Volume = Scratch.Path();
};

struct ScriptCase {
  const char *Name;
  std::string Script;     // written to FS0:\t.nsh
  const char *Line;       // the command line that runs it
  // This is compared exactly, error messages included. While echo is on it also holds the prompt
  // and each script line before that line's output, as in "FS0:\> echo a\na\n".
  std::string Expected;   // the whole transcript of the run
  // "0x99" here means that the run left the variable as the test body had set it; another value
  // was stored by a command or by the script's exit.
  const char *LastError;  // afterwards
};

class ScriptTable : public ScriptsTest, public ::testing::WithParamInterface<ScriptCase> {};

// Each case runs one script in a new shell. The helper files are written for all cases, though
// only some use them, so patterns in a case have to allow for x1.txt and x2.txt being on the
// volume.
TEST_P(ScriptTable, TranscriptAndLastError) {
  const ScriptCase &Case = GetParam();
  WriteHostFile(Volume / "t.nsh", Case.Script);
  // The "/b" ends this script alone and stores 5 in "lasterror", so a calling script goes on and
  // can print 0x5. The last line must not show up in a transcript.
  WriteHostFile(Volume / "inner.nsh", "@echo -off\necho inner %1\nexit /b 5\necho never\n");
  // These two empty files are what *.txt expands to in the ListLoop case, giving FS0:\x1.txt and
  // then FS0:\x2.txt.
  WriteHostFile(Volume / "x1.txt", "");
  WriteHostFile(Volume / "x2.txt", "");
  // A start value that the cases do not otherwise produce separates "not touched" from "set to
  // success": echo leaves 0x99 standing, while type and a bare "exit /b" store 0x0.
  StoreShellVar(u"lasterror", u"0x99", TRUE);
  Outcome Out = Run(Case.Line);
  EXPECT_EQ(Out.Output, Case.Expected) << Case.Name;
  EXPECT_EQ(Out.LastError, Case.LastError) << Case.Name << "\n" << Out.Output;
}

const std::string kOff = "@echo -off\n";

INSTANTIATE_TEST_SUITE_P(
    Engine, ScriptTable,
    ::testing::Values(
        ScriptCase{"Arguments", kOff + "echo [%0] [%1] [%2] [%3] [%9]\n", "t.nsh one two",
                   "[FS0:\\t.nsh] [one] [two] [] []\n", "0x99"},
        ScriptCase{"EchoShowsEachLineWithThePrompt", "echo a\n", "t.nsh", "FS0:\\> echo a\na\n", "0x99"},
        ScriptCase{"AtHidesOneLineAndKeepsEcho", "@echo hidden\necho shown\n", "t.nsh",
                   "hidden\nFS0:\\> echo shown\nshown\n", "0x99"},
        ScriptCase{"LabelsAndCommentsDoNotRun", kOff + "# a comment\n:label\necho after # trailing\n", "t.nsh",
                   "after\n", "0x99"},
        ScriptCase{"EscapedColonAndHash", kOff + "echo ^:x ^# y\n", "t.nsh", ":x # y\n", "0x99"},
        ScriptCase{"FailingCommandGoesOn", kOff + "nosuch\necho still\n", "t.nsh",
                   "'nosuch' is not recognized as an internal or external command, operable program, or script "
                   "file.\nstill\n",
                   "0xE"},
        ScriptCase{"FailingIfEndsTheScript", kOff + "\necho one\nif a == b\nendif\necho two\n", "t.nsh",
                   "one\nNo matching 'Then' for 'If' statement found. Line: 4\n"
                   "Script Error Status: Aborted (line number 4)\n",
                   "0x99"},
        ScriptCase{"NestedExitBEndsOnlyTheInnerScript", kOff + "inner.nsh deep\necho back %lasterror%\n", "t.nsh",
                   "inner deep\nback 0x5\n", "0x5"},
        ScriptCase{"ExitBWithoutCode", kOff + "exit /b\necho never\n", "t.nsh", "", "0x0"},
        ScriptCase{"ShiftMovesTheArguments", kOff + "shift\necho %0 %1\nshift\necho %0 %1\nshift\necho end\n",
                   "t.nsh a b", "a b\nb \nshift: Too few arguments\nend\n", "0x99"},
        // Loops.
        ScriptCase{"ListLoop", kOff + "for %a in x \"y z\" *.txt\n  echo [%a]\nendfor\n", "t.nsh",
                   "[x]\n[y z]\n[FS0:\\x1.txt]\n[FS0:\\x2.txt]\n", "0x99"},
        ScriptCase{"PatternWithoutMatches", kOff + "for %a in *.none\necho [%a]\nendfor\n", "t.nsh", "[*.none]\n",
                   "0x99"},
        ScriptCase{"RunUp", kOff + "for %i run (1 3)\necho %i\nendfor\n", "t.nsh", "1\n2\n3\n", "0x99"},
        ScriptCase{"RunDown", kOff + "for %i run (3 1)\necho %i\nendfor\n", "t.nsh", "3\n2\n1\n", "0x99"},
        ScriptCase{"RedirectToAVariable", kOff + "echo hi >v x\necho [%x%]\n", "t.nsh", "[hi]\n", "0x99"},
        ScriptCase{"AppendToAVariable", kOff + "echo a >v x\necho b >>v x\necho [%x%]\n", "t.nsh", "[ab]\n", "0x99"},
        ScriptCase{"RedirectToNul", kOff + "echo hidden > NUL\necho shown\n", "t.nsh", "shown\n", "0x99"},
        // type ends what it shows with a line of its own.
        ScriptCase{"RedirectToAFileAndTypeIt", kOff + "echo filed > f.txt\ntype f.txt\n", "t.nsh", "filed\n\n", "0x0"},
        ScriptCase{"ErrorRedirectionLeavesOutputAlone", kOff + "echo shown 2>v e\necho [%e%]\n", "t.nsh", "shown\n[]\n",
                   "0x99"},
        ScriptCase{"PipeOfTwoCommands", kOff + "echo a | echo b\n", "t.nsh", "b\n", "0x99"},
        ScriptCase{"PipeOfThreeCommands", kOff + "echo a | echo b | echo c\n", "t.nsh", "c\n", "0x99"},
        ScriptCase{"RunOnce", kOff + "for %i run (5 5)\necho %i\nendfor\n", "t.nsh", "5\n", "0x99"},
        ScriptCase{"RunWithStep", kOff + "for %i run (1 10 4)\necho %i\nendfor\n", "t.nsh", "1\n5\n9\n", "0x99"},
        ScriptCase{"RunHex", kOff + "for %i run (0x1E 0x20)\necho %i\nendfor\n", "t.nsh", "30\n31\n32\n", "0x99"},
        ScriptCase{"RunNeverEntered", kOff + "for %i run (5 1 1)\necho %i\nendfor\necho after\n", "t.nsh", "after\n",
                   "0x99"},
        ScriptCase{"NestedLoops", kOff + "for %a in 1 2\nfor %b in x y\necho %a%b\nendfor\nendfor\n", "t.nsh",
                   "1x\n1y\n2x\n2y\n", "0x99"},
        ScriptCase{"SameNameInnerLoopLeavesTheVariable",
                   kOff + "for %a in 1 2\nfor %a in x\nendfor\necho [%a]\nendfor\necho [%a]\n", "t.nsh",
                   "[x]\n[x]\n[%a]\n", "0x99"},
        ScriptCase{"GotoLeavesALoop",
                   kOff + "for %a in 1 2 3\nif %a == 2 then\ngoto out\nendif\necho %a\nendfor\n:out\necho done\n",
                   "t.nsh", "1\ndone\n", "0x99"},
        ScriptCase{"GotoBackwardsWraps",
                   kOff + "goto second\n:first\necho first\ngoto end\n:second\necho second\ngoto first\n:end\n",
                   "t.nsh", "second\nfirst\n", "0x99"},
        // Labels and first words longer than a short word, alike in all but their last character.
        ScriptCase{
            "GotoALongLabel",
            kOff + "goto a_label_well_beyond_thirty_two_characters_y\n:a_label_well_beyond_thirty_two_characters_x\n"
                   "echo x\n:a_label_well_beyond_thirty_two_characters_y\necho y\n"
                   "if 1 == 2 then\nan_unknown_first_word_beyond_thirty_two_characters\nelse\necho else\nendif\n",
            "t.nsh", "y\nelse\n", "0x99"},
        ScriptCase{"GotoIntoALoopFails", kOff + "goto inside\nfor %a in 1\n:inside\nendfor\n", "t.nsh",
                   "No matching ':inside' for 'Goto' statement found. Line: 2\n"
                   "Script Error Status: Aborted (line number 2)\n",
                   "0x99"},
        ScriptCase{"BadRunOperandIsRefused", kOff + "for %a run (1 5x)\necho %a\nendfor\n", "t.nsh",
                   "The argument '(1 5x' is incorrect. Line: 2\nScript Error Status: Aborted (line number 2)\n",
                   "0x99"},
        ScriptCase{"OperandOfSevenCharacters", kOff + "for %a run (1 1234567)\nendfor\n", "t.nsh",
                   "The argument '(1 1234567' is incorrect. Line: 2\nScript Error Status: Aborted (line number 2)\n",
                   "0x99"},
        ScriptCase{"RunWithoutParenthesis", kOff + "for %a run 1 5\nendfor\n", "t.nsh",
                   "The argument '1 5' is incorrect. Line: 2\nScript Error Status: Aborted (line number 2)\n", "0x99"},
        ScriptCase{"RunFollowedByAWord", kOff + "for %a run (1 5) x\nendfor\n", "t.nsh",
                   "Script Error Status: Aborted (line number 2)\n", "0x99"},
        ScriptCase{"StepZeroIsRefused", kOff + "for %a run (1 5 0)\nendfor\n", "t.nsh",
                   "The argument '(1 5 0' is incorrect. Line: 2\nScript Error Status: Aborted (line number 2)\n",
                   "0x99"},
        ScriptCase{"BadIndexVariable", kOff + "for a in x\nendfor\n", "t.nsh",
                   "The script's Indexvar 'a' is incorrect\nScript Error Status: Aborted (line number 2)\n", "0x99"},
        ScriptCase{"BadKeyword", kOff + "for %a of x\nendfor\n", "t.nsh",
                   "The argument 'of' is incorrect. Line: 2\nScript Error Status: Aborted (line number 2)\n", "0x99"},
        ScriptCase{"ForWithoutEndFor", kOff + "for %a in x\necho %a\n", "t.nsh",
                   "No matching 'EndFor' for 'For' statement found. Line: 2\n"
                   "Script Error Status: Aborted (line number 2)\n",
                   "0x99"},
        ScriptCase{"EndForWithoutFor", kOff + "endfor\n", "t.nsh",
                   "No matching 'For' for 'EndFor' statement found. Line: 2\n"
                   "Script Error Status: Aborted (line number 2)\n",
                   "0x99"},
        // if, else, endif.
        ScriptCase{"IfElse",
                   kOff + "if a == a then\necho yes\nelse\necho no\nendif\nif a == b then\necho yes\n"
                          "else\necho no\nendif\n",
                   "t.nsh", "yes\nno\n", "0x99"},
        ScriptCase{"NestedIfInSkippedBranch",
                   kOff + "if 1 == 2 then\nif 1 == 1 then\necho inner\nelse\necho inner-else\nendif\nelse\n"
                          "echo outer-else\nendif\n",
                   "t.nsh", "outer-else\n", "0x99"},
        ScriptCase{"OrShortCut", kOff + "if 1 == 1 or !!! then\necho yes\nendif\n", "t.nsh", "yes\n", "0x99"},
        ScriptCase{"AndShortCut", kOff + "if 1 == 2 and !!! then\necho yes\nelse\necho no\nendif\n", "t.nsh", "no\n",
                   "0x99"},
        ScriptCase{"AndOrLeftToRight", kOff + "if 1 == 1 and 1 == 2 or 2 == 2 then\necho yes\nendif\n", "t.nsh",
                   "yes\n", "0x99"},
        ScriptCase{"FalseAndSkipsALaterOr", kOff + "if 1 == 2 and 1 == 1 or 2 == 2 then\necho yes\nendif\n", "t.nsh",
                   "", "0x99"},
        ScriptCase{"LineEndingAfterAndIsASyntaxError", kOff + "if 1 == 2 or 1 == 1 and\necho wrong\nendif\n", "t.nsh",
                   "No matching 'Then' for 'If' statement found. Line: 2\n"
                   "Script Error Status: Aborted (line number 2)\n",
                   "0x99"},
        ScriptCase{"LineEndingAfterOrIsASyntaxError", kOff + "if 1 == 2 or\necho wrong\nendif\n", "t.nsh",
                   "No matching 'Then' for 'If' statement found. Line: 2\n"
                   "Script Error Status: Aborted (line number 2)\n",
                   "0x99"},
        ScriptCase{"ThenNotLast", kOff + "if a == a then extra\nendif\n", "t.nsh",
                   "if: Then cannot be followed by anything\nScript Error Status: Aborted (line number 2)\n", "0x99"},
        ScriptCase{"IfWithoutEndIf", kOff + "if a == a then\n", "t.nsh",
                   "No matching 'EndIf' for 'If' statement found. Line: 2\n"
                   "Script Error Status: Aborted (line number 2)\n",
                   "0x99"},
        ScriptCase{"ElseWithoutIf", kOff + "else\n", "t.nsh",
                   "No matching 'If' for 'Else' statement found. Line: 2\n"
                   "Script Error Status: Aborted (line number 2)\n",
                   "0x99"},
        ScriptCase{"ErrorCodeOperand",
                   kOff + "nosuch.efi\nif %lasterror% == efierror(14) then\necho notfound\n"
                          "endif\n",
                   "t.nsh",
                   "'nosuch.efi' is not recognized as an internal or external command, operable program, or "
                   "script file.\nnotfound\n",
                   "0xE"},
        ScriptCase{"ExitEndsTheShellFromAScript", kOff + "exit 3\necho never\n", "t.nsh", "", "0x0"}));

// Conditions: each line is "if <condition> then" in a script that prints T or F.
struct ConditionCase {
  // The text goes into the script unchanged, so %1 in it is replaced by the script's argument at
  // run time.
  const char *Condition;
  // Anything other than "T" or "F" is taken as the start of an error message, and the test then
  // also expects the script to abort.
  const char *Expected;  // "T", "F", or the message printed
};

// This is a separate fixture type from ScriptTable because its parameter is a different struct;
// the shell set up by ScriptsTest is shared by both.
class ConditionTable : public ScriptsTest, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(ConditionTable, Evaluates) {
  const ConditionCase &Case = GetParam();
  WriteHostFile(Volume / "c.nsh", kOff + "if " + Case.Condition + " then\necho T\nelse\necho F\nendif\n");
  // This gives "exist" and "available" a file to find. The pattern *.nsh would match c.nsh as
  // well.
  WriteHostFile(Volume / "here.nsh", "");
  // Names are separated by semicolons and have to match whole: profile(Net) is true, but
  // profile(Debug1) is false although Debug12 begins with it.
  StoreShellVar(u"profiles", u";Debug12;Net;", TRUE);
  // "Hello" becomes %1. Compared with "hello" it differs by case, so "%1 == hello" is false and
  // the same condition with /i is true.
  Outcome Out = Run("c.nsh Hello");
  std::string Expected = Case.Expected;
  if (Expected != "T" && Expected != "F") {
    // Only the beginning is compared, since the message may go on and the abort line follows it.
    // The second check makes sure that the abort was reported too.
    EXPECT_EQ(Out.Output.substr(0, Expected.size()), Expected) << Case.Condition << "\n" << Out.Output;
    EXPECT_NE(Out.Output.find("Script Error Status: Aborted (line number 2)"), std::string::npos) << Out.Output;
  } else {
    // Exactly one letter and a newline are allowed, so a stray message next to the right answer
    // still fails the case.
    EXPECT_EQ(Out.Output, Expected + "\n") << Case.Condition;
  }
}

// Operands that read as numbers are compared as numbers: "10 gt 9" is true, but with /s they are
// text and '1' sorts before '9', so it is false. Hex digits count without a prefix, which makes
// "abc eq ABC" true, while xyz is no number and differs from XYZ by case. The operators starting
// with u compare unsigned: -1 is below 0 for lt, yet above it for ugt, since its bits then form
// the largest value.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ConditionTable,
    ::testing::Values(
        ConditionCase{"%1 == hello", "F"}, ConditionCase{"/i %1 == hello", "T"}, ConditionCase{"/i xyz ne XYZ", "F"},
        ConditionCase{"/i XYZ lt xyz", "F"}, ConditionCase{"/i xyz eq XYZ", "T"}, ConditionCase{"/i xyz lt XYZW", "T"},
        ConditionCase{"xyz ne XYZ", "T"}, ConditionCase{"XYZ lt xyz", "T"}, ConditionCase{"abc eq ABC", "T"},
        ConditionCase{"10 gt 9", "T"}, ConditionCase{"/s 10 gt 9", "F"}, ConditionCase{"-1 lt 0", "T"},
        ConditionCase{"-1 ult 0", "F"}, ConditionCase{"-1 ugt 0", "T"}, ConditionCase{"5 ge 5", "T"},
        ConditionCase{"5 le 4", "F"}, ConditionCase{"5 uge 6", "F"}, ConditionCase{"5 ule 5", "T"},
        ConditionCase{"abc == 0xABC", "T"}, ConditionCase{"0x10 eq 16", "T"}, ConditionCase{"b gte a", "T"},
        ConditionCase{"not a == a", "F"}, ConditionCase{"not a == b", "T"}, ConditionCase{"efierror(14) == 0xe", "T"},
        ConditionCase{"pierror(14) == oemerror(14)", "T"},
        ConditionCase{"efierror(x) == 1", "Syntax after analyzing efierror"}, ConditionCase{"isint(12a)", "T"},
        ConditionCase{"isint(12g)", "F"}, ConditionCase{"isint(-5)", "T"}, ConditionCase{"isint(-)", "F"},
        ConditionCase{"isint(--5)", "F"}, ConditionCase{"isint(-0x1F)", "T"},
        ConditionCase{"isint 12", "Syntax after analyzing isint"}, ConditionCase{"exist here.nsh", "T"},
        ConditionCase{"exist(*.nsh)", "T"}, ConditionCase{"exists(nothere.txt)", "F"},
        ConditionCase{"exist", "Syntax after analyzing exist(s)"}, ConditionCase{"available(here.nsh)", "T"},
        ConditionCase{"available(gone.efi)", "F"}, ConditionCase{"profile(Net)", "T"},
        ConditionCase{"profile(Debug1)", "F"}, ConditionCase{"profile Net", "Syntax after analyzing profile"},
        ConditionCase{"a foo b", "Binary operator not found first in 'foo'"},
        ConditionCase{"a == b c", "Syntax after b"}, ConditionCase{"a ==", "Syntax after analyzing a"}));

// These words get their meaning from the script engine, which tracks loops, branches and
// arguments. Typed at the prompt, each has to be refused with a message that names it.
TEST_F(ScriptsTest, ScriptOnlyCommandsAreRefusedAtThePrompt) {
  const struct {
    const char *Line;
    const char *Message;
  } Cases[] = {
      {"for %a in x", "The command 'for' is incorrect outside of a script"},
      {"endfor", "The command 'endfor' is incorrect outside of a script"},
      {"if a == a then", "The command 'if' is incorrect outside of a script"},
      {"else", "The command 'Else' is incorrect outside of a script"},
      {"endif", "The command 'Endif' is incorrect outside of a script"},
      {"goto x", "The command 'Goto' is incorrect outside of a script"},
      {"shift", "The command 'shift' is incorrect outside of a script"},
  };
  // One shell serves all the lines, so a refused command must not leave a state behind that
  // changes how the next one is answered.
  for (const auto &Case : Cases) {
    Outcome Out = Run(Case.Line);
    EXPECT_NE(Out.Output.find(Case.Message), std::string::npos) << Case.Line << "\n" << Out.Output;
  }
}

TEST_F(ScriptsTest, StallAndExitAtThePrompt) {
  const struct {
    const char *Line;
    // An empty string is found in any output, so for "stall 0x10" this checks nothing and only the
    // result counts.
    const char *Shown;
    const char *LastError;
  } Cases[] = {
      {"stall 0x10", "", "0x0"},
      {"stall 10 20", "stall: Too many arguments", "0x0"},
      {"stall", "stall: Too few arguments", "0x0"},
      {"stall zz", "stall: Invalid argument - 'zz'", "0x0"},
      {"stall -q", "stall: Unknown flag - '-q'", "0x0"},
      {"exit zz", "exit: Invalid argument - 'zz'", "0x2"},
      {"exit -q", "exit: Unknown flag - '-q'", "0x2"},
  };
  for (const auto &Case : Cases) {
    // The value is set anew before each line so that the 0x2 of a refused exit cannot be taken for
    // the result of the line after it.
    StoreShellVar(u"lasterror", u"0x0", TRUE);
    Outcome Out = Run(Case.Line);
    EXPECT_NE(Out.Output.find(Case.Shown), std::string::npos) << Case.Line << "\n" << Out.Output;
    EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line;
    // An exit with a bad argument or flag must be refused completely. A request left set here
    // would end the shell although the command had reported an error.
    EXPECT_FALSE(gCommandLibrary.Exit.Requested) << Case.Line;
  }
  // At the prompt /b is ignored: the request ends the shell.
  Run("exit /b 7");
  // This part has to come last, because the request stays set in the shared command library and
  // would break the checks in the loop above.
  EXPECT_TRUE(gCommandLibrary.Exit.Requested);
  EXPECT_FALSE(gCommandLibrary.Exit.ScriptOnly);
  EXPECT_EQ(gCommandLibrary.Exit.ExitCode, 7u);
}

// A plain exit differs from "exit /b": it ends the script it stands in and its callers, and leaves
// the request for the shell to act on after the scripts have returned.
TEST_F(ScriptsTest, ExitInsideAScriptEndsEveryScriptAndLeavesTheRequest) {
  WriteHostFile(Volume / "t.nsh", kOff + "inner2.nsh\necho never\n");
  // The script is called from t.nsh, whose next line would print "never". The empty output shows
  // that the caller stopped as well, and the exit code 4 comes through both levels unchanged.
  WriteHostFile(Volume / "inner2.nsh", "exit 4\n");
  Outcome Out = Run("t.nsh");
  EXPECT_EQ(Out.Output, "");  // the caller's echo state holds in the scripts it calls
  // The request is still set after Run has returned, so the engine does not use it up while it
  // ends the scripts.
  EXPECT_TRUE(gCommandLibrary.Exit.Requested);
  EXPECT_EQ(gCommandLibrary.Exit.ExitCode, 4u);
}

// The state is checked in both directions, so neither a fixed "on" nor a fixed "off" after a
// script could pass for a real restore.
TEST_F(ScriptsTest, EchoStateIsRestoredAfterTheOutermostScript) {
  WriteHostFile(Volume / "t.nsh", "@echo -off\necho a\n");
  Run("t.nsh");
  // The script switched echo off for itself, and the prompt must still have it on afterwards.
  EXPECT_TRUE(gCommandLibrary.EchoOn);
  Run("echo -off");
  // Now the prompt's own setting is off and the script turns it on. The same file is rewritten,
  // since the first run has finished with it.
  WriteHostFile(Volume / "t.nsh", "echo -on\n");
  Run("t.nsh");
  EXPECT_FALSE(gCommandLibrary.EchoOn);
}

TEST_F(ScriptsTest, Ucs2ScriptsAndLineNumbersCountDroppedLines) {
  WriteUcs2File(Volume / "u.nsh", "@echo -off\r\n\r\n#c\r\necho wide %1\r\nendif\r\n");
  Outcome Out = Run("u.nsh arg");
  EXPECT_EQ(Out.Output,
            "wide arg\nNo matching 'If' for 'EndIf' statement found. Line: 5\n"
            "Script Error Status: Aborted (line number 5)\n");
}

TEST_F(ScriptsTest, LongLinesAreCutAt7999Characters) {
  // Together with the five characters of "echo " the line is 8105 characters long, well past the
  // limit.
  std::string Word(8100, 'x');
  WriteHostFile(Volume / "t.nsh", kOff + "echo " + Word + "\n");
  Outcome Out = Run("t.nsh");
  // The cut applies to the whole line, command included: 7999 less 5 for "echo " leaves 7994
  // letters, and the newline that echo adds makes 7995.
  EXPECT_EQ(Out.Output.size(), 7999u - 5u + 1u);
}

TEST_F(ScriptsTest, ScriptNamedWithoutItsExtensionAndMissingScripts) {
  // %0 is the path under which the script was found, not the word typed, so printing it shows what
  // the search came up with.
  WriteHostFile(Volume / "t.nsh", kOff + "echo found %0\n");
  // Found with the extension the search appended.
  EXPECT_EQ(Run("t").Output, "found FS0:\\t.NSH\n");
  std::u16string Path = u"FS0:\\missing.nsh";
  // The engine is called directly here, past the search that would reject an unknown name first,
  // to see how it answers a path with no file behind it: it returns an error and leaves no active
  // script, which TearDown checks.
  EXPECT_EQ(InterpretScript(Path.c_str(), Path.c_str(), gShellSession.Parameters), EFI_INVALID_PARAMETER);
}

}  // namespace
