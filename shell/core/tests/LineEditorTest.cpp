// The line editor on a grid console with scripted keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/runtime/Runtime.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/FileRecords.h"
#include "shell/core/LineEditor.h"
#include "shell/core/ShellSession.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

// Each UTF-16 unit becomes one char, so text survives unchanged as long as it is ASCII, as the
// names and keys in these tests are.
std::string Narrow(const std::u16string &Value) { return std::string(Value.begin(), Value.end()); }

// ---- A shell record that offers files for completion ----

struct FakeEntry {
  std::u16string Name;
  // Turned into the EFI_FILE_DIRECTORY attribute by FakeFindFiles; completion after "cd" depends
  // on it.
  bool Directory;
};

// What the pretended directory holds, in the order completion is to offer it. SetUp empties it,
// and a test fills it before typing a TAB.
std::vector<FakeEntry> gFiles;
// Empty stands for having no current directory: FakeGetCurDir then answers null.
std::u16string gCurDir;
std::vector<std::u16string> gPatterns;  // every pattern FindFiles was asked for

// One list entry together with the storage it points to: Info.FileName and Info.FullName point
// into Name, and Info.Info points to FileInfo. An entry must therefore stay where it is once it
// has been linked.
struct OfferedFile {
  EFI_SHELL_FILE_INFO Info;
  EFI_FILE_INFO FileInfo;
  std::u16string Name;
};
// Head of the list handed out. It stands for no file: FakeFindFiles sets up its Link and nothing
// else.
EFI_SHELL_FILE_INFO gHead;
std::vector<OfferedFile> gOffered;

char16_t Lower(char16_t C) { return C >= u'A' && C <= u'Z' ? static_cast<char16_t>(C - u'A' + u'a') : C; }

// An empty Prefix matches every name. The length check comes first because the loop indexes Text
// by Prefix's length.
bool StartsWithNoCase(const std::u16string &Text, const std::u16string &Prefix) {
  if (Prefix.size() > Text.size()) return false;
  for (size_t Index = 0; Index < Prefix.size(); ++Index) {
    if (Lower(Text[Index]) != Lower(Prefix[Index])) return false;
  }
  return true;
}

// Matches the part of Pattern after the last colon or backslash, without its closing star, against
// gFiles: "FS0:\work\f*" searches for names beginning with "f". The directory part is recorded in
// gPatterns but otherwise ignored, so the same files are offered in every directory.
EFI_STATUS FakeFindFiles(const CHAR16 *Pattern, EFI_SHELL_FILE_INFO **List) {
  std::u16string Text(Pattern);
  gPatterns.push_back(Text);
  size_t Cut = Text.find_last_of(u":\\");
  std::u16string Prefix = Text.substr(Cut == std::u16string::npos ? 0 : Cut + 1);
  if (!Prefix.empty() && Prefix.back() == u'*') Prefix.pop_back();
  gOffered.clear();
  gOffered.reserve(gFiles.size());
  for (const FakeEntry &File : gFiles) {
    if (!StartsWithNoCase(File.Name, Prefix)) continue;
    gOffered.push_back({});
    OfferedFile &Offered = gOffered.back();
    Offered.Name = File.Name;
    Offered.FileInfo.Attribute = File.Directory ? EFI_FILE_DIRECTORY : 0;
  }
  // Returns before List is written, so the caller's pointer keeps its value when nothing matches.
  if (gOffered.empty()) return EFI_NOT_FOUND;
  ListInit(&gHead.Link);
  // Pointers and links are set in a second pass, when gOffered has its final size. Set while the
  // vector was still being filled, they would rely on reserve alone to keep the entries from
  // moving.
  for (OfferedFile &Offered : gOffered) {
    Offered.Info.FileName = Offered.Name.c_str();
    Offered.Info.FullName = Offered.Name.c_str();
    Offered.Info.Info = &Offered.FileInfo;
    ListAddTail(&gHead.Link, &Offered.Info.Link);
  }
  *List = &gHead;
  return EFI_SUCCESS;
}

// The entries belong to gOffered and not to the pool, so clearing the vector releases them. Names
// taken from the list are gone after this call.
EFI_STATUS FakeFreeFileList(EFI_SHELL_FILE_INFO **List) {
  *List = nullptr;
  gOffered.clear();
  return EFI_SUCCESS;
}

// The pointer leads into gCurDir and holds until a test assigns a new directory. The file system
// asked about is ignored.
const CHAR16 *FakeGetCurDir(const CHAR16 *) { return gCurDir.empty() ? nullptr : gCurDir.c_str(); }

// Passes the text to the file record's own Write, so what is printed through this shell record
// reaches the same console as the editor's output.
EFI_STATUS FakeWriteFile(SHELL_FILE_HANDLE Handle, UINTN *Size, VOID *Buffer) {
  auto *File = static_cast<EFI_FILE_PROTOCOL *>(Handle);
  return File->Write(File, Size, Buffer);
}

EFI_SHELL_PARAMETERS_PROTOCOL gFakeParameters = {nullptr, 0, &StdInFileObject, &StdOutFileObject, &StdErrFileObject};

// The four functions set here are the ones this record offers; the others stay null. Code under
// test that begins to use another shell service needs a fake for it here.
EFI_SHELL_PROTOCOL gFakeShell = [] {
  EFI_SHELL_PROTOCOL Record{};
  Record.FindFiles = FakeFindFiles;
  Record.FreeFileList = FakeFreeFileList;
  Record.GetCurDir = FakeGetCurDir;
  Record.WriteFile = FakeWriteFile;
  return Record;
}();

// ---- A console input that fails ----

EFI_EVENT gFailingWait = nullptr;
EFI_STATUS FailingRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *) { return EFI_DEVICE_ERROR; }

class LineEditorTest : public ::testing::Test {
 protected:
  // Outstanding allocations before the shell's stores exist; TearDown expects to get back to this
  // number.
  UINTN Baseline = 0;
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
    ASSERT_EQ(host::InstallConsoles({}), EFI_SUCCESS);
    // Counted after the runtime and the consoles are installed, so that what they allocated does
    // not look like a leak of the editor.
    Baseline = host::OutstandingAllocations(nullptr);
    // Zeroing leaves list heads holding null pointers, which is not the same as an empty list, so
    // both heads used here are set up right after it.
    MemoryZero(&gShellSession, sizeof(gShellSession));
    ListInit(&gShellSession.ReturnedBuffers);
    ListInit(&gShellSession.History.Lines);
    // Zeroing left the editor in overwrite mode; the tests expect typing to insert from the start.
    gShellSession.History.InsertOn = TRUE;
    gShellSession.ShellRecord = &gFakeShell;
    // The message printer (history prompt) writes through the client library's standard output.
    gClientShell = &gFakeShell;
    gClientParameters = &gFakeParameters;
    InitCommandLibrary();
    gFiles.clear();
    gCurDir.clear();
    gPatterns.clear();
  }
  void TearDown() override {
    gClientShell = nullptr;
    gClientParameters = nullptr;
    // History, returned buffers and command library are all released before the count below, since
    // each may hold pool memory from the test.
    FreeCommandHistory();
    RestoreReturnedBuffers(nullptr);
    FreeCommandLibrary();
    // Everything the stores allocated has been given back.
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Baseline);
    testing_support::ShutdownHostImage();
  }

  // Types Keys and returns the line the editor gave back. Chars is the buffer's size in characters.
  std::string Type(const std::string &Keys, UINTN Chars = 200, EFI_STATUS *Result = nullptr) {
    // All keys are queued before the read begins. Keys has to contain one that ends the line, such
    // as {enter} or {f7}, or the editor runs out of input and does not return.
    EXPECT_TRUE(host::ConsoleKeys()->PushText(Keys)) << Keys;
    // Filled with '#' instead of zeros, so a terminator found inside the buffer is one the editor
    // wrote. The editor is told about Chars characters, not about the eight extra ones.
    std::vector<CHAR16> Buffer(Chars + 8, u'#');
    UINTN Size = Chars * sizeof(CHAR16);
    EFI_STATUS Status = StdInFileObject.Read(&StdInFileObject, &Size, Buffer.data());
    // A caller that passes Result takes over the check of the status.
    if (Result != nullptr)
      *Result = Status;
    else
      EXPECT_EQ(Status, EFI_SUCCESS) << Keys;
    std::u16string Line(Buffer.data());
    // The size comes back in bytes and without the terminator: "abc" reports 6.
    EXPECT_EQ(Size, Line.size() * sizeof(CHAR16)) << "size reported for " << Keys;
    return Narrow(Line);
  }

  // Lists the kept lines in list order, the oldest first. The cast works because the link is the
  // start of each POOL_BUFFER_NODE.
  std::vector<std::string> History() {
    std::vector<std::string> Out;
    LIST_LINK *Head = &gShellSession.History.Lines;
    for (LIST_LINK *Link = ListFirst(Head); !ListIsHead(Head, Link); Link = ListNext(Link)) {
      Out.push_back(Narrow(static_cast<const CHAR16 *>(reinterpret_cast<POOL_BUFFER_NODE *>(Link)->Buffer)));
    }
    return Out;
  }
};

TEST_F(LineEditorTest, EditingKeys) {
  struct Case {
    const char *Keys;
    const char *Line;
  };
  const Case Cases[] = {
      {"abc{enter}", "abc"},
      {"abc{left}{left}X{enter}", "aXbc"},
      {"abc{home}X{end}Y{enter}", "XabcY"},
      {"abc{home}{ins}XY{ins}Z{enter}", "XYZc"},  // overwrite, then insert again
      {"ab{ins}cd{ins}{enter}", "abcd"},          // overwrite at the end appends
      {"ab{bs}{bs}{bs}c{enter}", "c"},            // backspace at position 0 does nothing
      {"{del}x{enter}", "x"},                     // delete on an empty line does nothing
      {"abc{home}{del}{enter}", "bc"},
      {"abc{del}{enter}", "abc"},  // delete at the end does nothing
      {"abc{esc}d{enter}", "d"},
      {"a{left}{left}{right}{right}{right}b{enter}", "ab"},
      {"a\tb{enter}", "ab"},  // TAB with nothing to complete changes nothing
      {"{enter}", ""},
  };
  for (const Case &C : Cases) {
    // The insert mode outlives a line, so it is set again to keep one case from changing how the
    // next one types.
    gShellSession.History.InsertOn = TRUE;
    EXPECT_EQ(Type(C.Keys), C.Line) << C.Keys;
  }
}

TEST_F(LineEditorTest, InsertModeStopsAtAFullLineOverwriteReplaces) {
  // Five characters of buffer: four characters and the terminator.
  EXPECT_EQ(Type("abcdef{enter}", 5), "abcd");
  // The four characters fill the line, so in insert mode X finds no room and is dropped, even
  // though the cursor stands at the start.
  EXPECT_EQ(Type("abcd{home}X{enter}", 5), "abcd");
  // In overwrite mode a full line still takes keys as long as the cursor is on a character: w, x,
  // y and z replace a, b, c and d.
  EXPECT_EQ(Type("abcd{home}{ins}wxyz{enter}", 5), "wxyz");
  EXPECT_TRUE(gShellSession.History.InsertOn == FALSE);  // the mode is kept across lines
  // Still overwriting from the line before: P and Q replace c and d, then R and S stand at the end
  // of a full line and are dropped.
  EXPECT_EQ(Type("abcd{left}{left}PQRS{enter}", 5), "abPQ");
}

// Enter is pressed with the cursor two characters before the end. The text on row 3 has to stay
// whole and the cursor has to go to the start of row 4.
TEST_F(LineEditorTest, EnterEndsTheLineOnANewRow) {
  gST->ConOut->SetCursorPosition(gST->ConOut, 7, 3);
  EXPECT_EQ(Type("hello{left}{left}{enter}"), "hello");
  EXPECT_EQ(host::ConsoleGrid()->Row(3).substr(7, 5), "hello");
  EXPECT_EQ(host::ConsoleGrid()->CursorRow(), 4u);
  EXPECT_EQ(host::ConsoleGrid()->CursorColumn(), 0u);
}

TEST_F(LineEditorTest, BackspaceInAWrappedLineRedrawsTheRest) {
  host::ScreenGrid *Grid = host::ConsoleGrid();
  UINTN Columns = Grid->Columns();
  gST->ConOut->SetCursorPosition(gST->ConOut, Columns - 10, 2);
  // 15 characters from ten columns before the edge: ten on row 2, five on row 3.
  EXPECT_EQ(Type("abcdefghijklmno{left}{left}{left}{left}{left}{bs}{enter}"), "abcdefghiklmno");
  // Five steps left put the cursor on 'k', so backspace removes 'j'. The first row then takes 'k'
  // up from the second, which is left with "lmno".
  EXPECT_EQ(Grid->Row(2).substr(Columns - 10), "abcdefghik");
  // The first blank covers the place where 'o' stood before the text moved left; without it the
  // old letter would remain on the screen.
  EXPECT_EQ(Grid->Row(3).substr(0, 6), "lmno  ");
}

TEST_F(LineEditorTest, CursorFollowsTheLineAcrossRows) {
  host::ScreenGrid *Grid = host::ConsoleGrid();
  UINTN Columns = Grid->Columns();
  // 'a' and 'b' take the last two columns of row 5, 'c' and 'd' the first two of row 6. Three
  // steps left from behind 'd' lead back over the row edge to 'b'.
  gST->ConOut->SetCursorPosition(gST->ConOut, Columns - 2, 5);
  host::ConsoleKeys()->PushText("abcd{left}{left}{left}");
  // Read only part of the keys: the editor waits for the rest, so check the cursor from a key source
  // that ends here.
  CHAR16 Buffer[50];
  UINTN Size = sizeof(Buffer);
  // No Enter is queued, so the read cannot finish by itself; RunGuarded gives control back when
  // the keys run out, with the cursor where the editor left it.
  host::RunOutcome Outcome = host::RunGuarded([&] { StdInFileObject.Read(&StdInFileObject, &Size, Buffer); });
  EXPECT_EQ(Outcome.How, host::RunEnd::InputExhausted);
  EXPECT_EQ(Grid->CursorColumn(), Columns - 1);  // on 'b', the last column of the first row
  EXPECT_EQ(Grid->CursorRow(), 5u);
}

TEST_F(LineEditorTest, HistoryRecallAndItsLimit) {
  EXPECT_EQ(Type("first{enter}"), "first");
  EXPECT_EQ(Type("second{enter}"), "second");
  EXPECT_EQ(Type("{enter}"), "");  // empty lines are not kept
  EXPECT_EQ(History(), (std::vector<std::string>{"first", "second"}));
  struct Case {
    const char *Keys;
    const char *Line;
  };
  const Case Cases[] = {
      {"{up}{enter}", "second"},
      {"{up}{up}{up}{up}{enter}", "first"},     // the oldest stays
      {"{down}{enter}", "first"},               // from the start Down gives the oldest
      {"{down}{down}{down}{enter}", "second"},  // the newest stays
      {"{up}{up}{down}{enter}", "second"},
      {"long text{up}{enter}", "second"},  // recall replaces a longer line
  };
  for (const Case &C : Cases) {
    // Each case starts from the same two lines, because ending a case with Enter adds its line to
    // the history and would shift the next recall.
    FreeCommandHistory();
    Type("first{enter}");
    Type("second{enter}");
    EXPECT_EQ(Type(C.Keys), C.Line) << C.Keys;
    EXPECT_EQ(History().back(), C.Line);  // a recalled line is kept again
  }

  FreeCommandHistory();
  // One line more than the history keeps: line33 pushes out line1, leaving line2 to line33.
  for (int Index = 1; Index <= 33; ++Index) Type("line" + std::to_string(Index) + "{enter}");
  EXPECT_EQ(History().size(), 32u);
  std::string Up;
  // Forty steps are more than the 32 kept lines, so the recall also has to stop at the oldest one.
  for (int Index = 0; Index < 40; ++Index) Up += "{up}";
  EXPECT_EQ(Type(Up + "{enter}"), "line2");
}

TEST_F(LineEditorTest, RecallIsCutToTheBuffer) {
  Type("abcdefgh{enter}");
  // Four characters of buffer leave room for three and the terminator, so the recalled "abcdefgh"
  // comes back as "abc".
  EXPECT_EQ(Type("{up}{enter}", 4), "abc");
}

TEST_F(LineEditorTest, F7ListsTheHistoryAndReturnsAnEmptyLine) {
  Type("one{enter}");
  Type("two{enter}");
  host::ConsoleGrid()->ClearTranscript();
  // F7 ends the read without Enter, and the "ab" typed before it is dropped.
  EXPECT_EQ(Type("ab{f7}"), "");
  std::string Transcript = host::ConsoleGrid()->Transcript();
  EXPECT_NE(Transcript.find(" 1. one\n 2. two\n"), std::string::npos) << Transcript;
}

TEST_F(LineEditorTest, F7AsksBeforeAnEntryThatWouldNotFit) {
  for (int Index = 1; Index <= 30; ++Index) Type("line" + std::to_string(Index) + "{enter}");
  // The listing has to start on the first row, because the expected place of the question is
  // worked out from the screen's height alone.
  gST->ConOut->ClearScreen(gST->ConOut);
  host::ConsoleGrid()->ClearTranscript();
  // The Enter after F7 answers the question.
  EXPECT_EQ(Type("{f7}{enter}"), "");
  std::string Transcript = host::ConsoleGrid()->Transcript();
  size_t Prompt = Transcript.find("Press ENTER to continue:");
  ASSERT_NE(Prompt, std::string::npos) << Transcript;
  UINTN Rows = host::ConsoleGrid()->Rows();
  // From the first row: a blank line, then entries down to the row above the last one.
  std::string BeforePrompt = "line" + std::to_string(Rows - 2) + "\n";
  // Searches backwards from the question. On a screen of 25 rows, for example, the blank line
  // takes the first row and line1 to line23 the next 23, so the question lands on the last row.
  EXPECT_NE(Transcript.rfind(BeforePrompt, Prompt), std::string::npos) << Transcript;
  // The first hit in the whole transcript is the same as the first hit after the question, so this
  // entry was not printed ahead of it.
  EXPECT_EQ(Transcript.find("line" + std::to_string(Rows - 1) + "\n"),
            Transcript.find("line" + std::to_string(Rows - 1) + "\n", Prompt));
  EXPECT_NE(Transcript.find("30. line30\n", Prompt), std::string::npos) << Transcript;
  // The question used up the Enter; left in the queue, it would end the next line as soon as that
  // was read.
  EXPECT_EQ(host::ConsoleKeys()->Pending(), 0u);
}

TEST_F(LineEditorTest, ReadErrorEmptiesTheLine) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL Failing{};
  ASSERT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &gFailingWait), EFI_SUCCESS);
  // Signalled beforehand so that a wait for a key ends at once and the editor goes on to the read
  // that fails.
  gBS->SignalEvent(gFailingWait);
  Failing.ReadKeyStroke = FailingRead;
  Failing.WaitForKey = gFailingWait;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Saved = gST->ConIn;
  gST->ConIn = &Failing;
  // Starts with text in it, so the check for an empty line cannot pass on a buffer that was blank
  // anyway.
  CHAR16 Buffer[10] = {u'x', u'y'};
  UINTN Size = sizeof(Buffer);
  EXPECT_EQ(StdInFileObject.Read(&StdInFileObject, &Size, Buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(Buffer[0], 0);
  // Failing is a local variable, so the system table must have its real input back before the test
  // ends.
  gST->ConIn = Saved;
  gBS->CloseEvent(gFailingWait);
}

TEST_F(LineEditorTest, TooSmallBuffer) {
  CHAR16 Buffer[2];
  // Two bytes hold no more than the terminator. The least the editor accepts is one character and
  // the terminator, and it reports those 4 bytes in Size.
  UINTN Size = 2;
  EXPECT_EQ(ReadStdInLine(&StdInFileObject, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
}

TEST_F(LineEditorTest, CompletionOffersMatchingFiles) {
  // The dots come first, as in a real directory, and must not be offered for "f". The order of foo
  // and fab fixes the order in which repeated TABs offer them.
  gFiles = {{u".", true}, {u"..", true}, {u"foo", true}, {u"fab", false}, {u"my file.txt", false}};
  gCurDir = u"FS0:\\work";
  struct Case {
    const char *Keys;
    const char *Line;
  };
  // With "ls f", the TABs give foo, fab and foo again. In the last case backspace leaves "fo", so
  // the new search matches foo alone and starts a fresh cycle.
  const Case Cases[] = {
      {"cd f\t{enter}", "cd foo"},    // cd takes directories only
      {"CD f\t\t{enter}", "CD foo"},  // ... and cycles among them
      {"ls f\t{enter}", "ls foo"},
      {"ls f\t\t{enter}", "ls fab"},
      {"ls f\t\t\t{enter}", "ls foo"},  // after the last comes the first again
      {"type my\t{enter}", "type \"my file.txt\""},
      {"ls zz\t{enter}", "ls zz"},  // nothing found: nothing changes
      {"ls f\tx{enter}", "ls foox"},
      {"ls f\t{bs}\t{enter}", "ls foo"},  // another key ends the cycle; TAB starts again
  };
  for (const Case &C : Cases) EXPECT_EQ(Type(C.Keys), C.Line) << C.Keys;
}

TEST_F(LineEditorTest, CompletionPatternFollowsTheCurrentDirectory) {
  gFiles = {{u"foo", true}};
  struct Case {
    const char16_t *CurDir;
    const char *Keys;
    const char16_t *Pattern;
    const char *Line;
  };
  // Three rules decide the pattern: a relative name is put after the current directory, without
  // doubling the backslash of a root; a leading backslash keeps just the volume; a name with its
  // own volume is taken as typed. An opening quote is left out of the pattern.
  const Case Cases[] = {
      {u"FS0:\\work", "ls f\t{enter}", u"FS0:\\work\\f*", "ls foo"},
      {u"FS0:\\", "ls f\t{enter}", u"FS0:\\f*", "ls foo"},
      {u"FS0:\\work", "ls \\f\t{enter}", u"FS0:\\f*", "ls \\foo"},
      {u"FS0:\\work", "ls fs1:\\f\t{enter}", u"fs1:\\f*", "ls fs1:\\foo"},
      {u"", "ls f\t{enter}", u"f*", "ls foo"},
      {u"FS0:\\work", "ls \"f\t{enter}", u"FS0:\\work\\f*", "ls foo"},
  };
  for (const Case &C : Cases) {
    gCurDir = C.CurDir;
    gPatterns.clear();
    EXPECT_EQ(Type(C.Keys), C.Line) << C.Keys;
    // One TAB makes one search. The list was cleared before typing, so the first pattern belongs
    // to this case.
    ASSERT_EQ(gPatterns.size(), 1u) << C.Keys;
    EXPECT_EQ(Narrow(gPatterns[0]), Narrow(C.Pattern)) << C.Keys;
  }
}

}  // namespace
