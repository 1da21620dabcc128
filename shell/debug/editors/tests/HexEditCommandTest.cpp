// "hexedit" run from the shell's command line with scripted keys (and a scripted pointer) on the screen
// grid; the screen and the bytes left in the file, on the disk image or in memory are compared.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "host/console/Pointer.h"
#include "host/debug/Debug.h"
#include "host/storage/Storage.h"
#include "shell/core/Mappings.h"
#include "shell/core/tests/InProcessShell.h"
#include "uefi/Protocol/BlockIo.h"

// Runs whole editor sessions: keys are queued first, the command line then runs to its end in an
// in-process shell, and the bytes left behind are compared with those expected. The base fixture
// splits the start in two, Boot for the shell and Map for the device names, so that a test can add
// volumes, disks or a pointer in between. Run ties a session together and keeps the shell's last
// error for the checks. Tables cover editing keys, round trips, command lines, save faults and
// disk ranges; single tests cover prompts, memory and the pointer.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;
using in_process_shell::Narrow;
using in_process_shell::ReadHostFile;
using in_process_shell::Widen;
using in_process_shell::WriteHostFile;

bool Has(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }

// Taking integers allows zero bytes and values above 0x7F, which a plain string literal would cut
// short or make awkward to write.
std::string Bytes(std::initializer_list<int> Values) {
  std::string Out;
  for (int Value : Values) Out += static_cast<char>(Value);
  return Out;
}

// Each byte holds its own index modulo 256, so after a cut or paste the value of a byte tells
// where it came from.
std::string Counting(size_t Count) {
  std::string Out;
  for (size_t Index = 0; Index < Count; Index++) Out += static_cast<char>(Index);
  return Out;
}

// Dir holds everything a test makes. Only its vol subdirectory is the first volume, so disk images
// and extra volumes can lie beside it without showing up among the files of fs0.
class HexEditCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/hexedit-command-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    Config.Volumes = {(Dir / "vol").string()};
    fs::create_directories(Dir / "vol");
  }
  // Passing false leaves CPU I/O out, which makes memory unreachable for the editor. Volumes,
  // disks and pointers are added after this call and before Map.
  void Boot(bool CpuIo = true) {
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    if (CpuIo) ASSERT_NE(host::debug::InstallCpuIo2(), nullptr);
    Booted = true;
  }
  // Names are given to the devices present at this moment, so a disk or volume added later would
  // have none. Changing to fs0 also sets the current directory that file names without a mapping
  // depend on.
  void Map() {
    ASSERT_EQ(BuildStartupMappings(), EFI_SUCCESS);
    Run("fs0:");
  }
  void TearDown() override {
    // Boot sets the flag as its last step, so a shell that failed to start is not stopped here.
    if (Booted) in_process_shell::Stop();
    std::error_code Ignored;
    // Some tests take write permission away; it is given back before the tree is deleted. Errors
    // go to Ignored, so cleaning up cannot throw.
    for (const auto &Entry : fs::recursive_directory_iterator(Dir, Ignored)) {
      fs::permissions(Entry.path(), fs::perms::owner_all, fs::perm_options::add, Ignored);
    }
    fs::remove_all(Dir, Ignored);
  }
  fs::path File(const std::string &Name) const { return Dir / "vol" / Name; }
  // Runs a line with the keys queued; returns what it wrote to the screen.
  std::string Run(const std::string &Line, const std::string &Keys = "") {
    // The keys must be queued before the line runs, because RunCommandLine returns only when the
    // editor has ended.
    if (!Keys.empty()) EXPECT_TRUE(host::ConsoleKeys()->PushText(Keys));
    // The transcript keeps growing over a test; remembering its length lets Run return just the
    // part this line added.
    size_t Before = host::ConsoleGrid()->Transcript().size();
    std::u16string Text = Widen(Line);
    EFI_STATUS Status = EFI_SUCCESS;
    RunCommandLine(Text.c_str(), &Status);
    // The variable may be unset, and then LastError becomes an empty string instead of keeping the
    // value of an earlier run.
    const CHAR16 *Value = GetEnv(u"lasterror");
    LastError = Value != nullptr ? Narrow(Value) : "";
    return host::ConsoleGrid()->Transcript().substr(Before);
  }
  // The mapping name the shell gave a block device.
  std::string MapNameOf(EFI_HANDLE Device) {
    // Tries blk0 to blk15 and skips names that are not mapped. An empty result means no name
    // matched, and callers assert against that.
    for (int Index = 0; Index < 16; Index++) {
      std::u16string Name = Widen("blk" + std::to_string(Index));
      const EFI_DEVICE_PATH_PROTOCOL *Path = GetDevicePathFromMap(Name.c_str());
      if (Path == nullptr) continue;
      // LocateDevicePath advances the pointer it is given, so it gets a separate variable. The
      // path itself is not changed, which is why casting const away is acceptable.
      auto *Walk = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
      EFI_HANDLE Handle = nullptr;
      // LocateDevicePath answers with the closest handle along the path, so success alone does not
      // prove a match; the handle is compared too.
      if (gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Walk, &Handle) == EFI_SUCCESS && Handle == Device) {
        return "blk" + std::to_string(Index);
      }
    }
    return "";
  }

  host::MachineConfig Config;
  fs::path Dir;
  std::string LastError;
  bool Booted = false;
};

// For tests that need nothing added between Boot and Map: when the test body starts, the shell
// runs and fs0 is the current directory.
class HexEditFileTest : public HexEditCommandTest {
 protected:
  void SetUp() override {
    HexEditCommandTest::SetUp();
    Boot();
    Map();
  }
};

// Before and After are strings with a length, since they contain zero bytes. A typed digit shifts
// the byte left by four bits and enters at the bottom: 4 on 00 gives 04, and a following 1 gives
// 41 and moves on to the next byte. On 'A', 0x41, a 1 therefore gives 0x11.
struct EditCase {
  const char *Name;
  std::string Before;
  const char *Keys;
  std::string After;
};

// Each starts on the high digit of byte 1 and ends saving under the same name.
const EditCase kEditCases[] = {
    {"DigitsShiftIntoTheByte", Bytes({0, 0}), "4", Bytes({4, 0})},
    {"HighThenLowThenNextByte", Bytes({0, 0}), "41f", Bytes({0x41, 0x0F})},
    {"TypedAtTheEndAppends", "", "4142", "AB"},
    {"LowDigitOfByte16GoesToTheNextRow", std::string(17, '\0'),
     "{end}7"
     "12",
     std::string(15, '\0') + Bytes({0x07, 0x12})},
    {"AppendingFillsTheRowAndOpensTheNext", std::string(15, '\0'), "{end}abcd",
     std::string(15, '\0') + Bytes({0xAB, 0xCD})},
    {"BackspaceDeletesTheByteBefore", "ABCD", "{right}{right}{bs}", "ACD"},
    {"BackspaceOnTheFirstByteDoesNothing", "AB", "{bs}1", Bytes({0x11, 'B'})},
    {"DeleteRemovesTheByteUnderTheCursor", "ABCD", "{right}{del}", "ACD"},
    {"DeleteAfterTheLastByteDoesNothing", "AB", "{end}{del}3", "AB" + Bytes({3})},
    {"UpKeepsTheByte", std::string(40, '\0'), "{down}{right}ff{up}11",
     std::string(2, '\0') + Bytes({0x11}) + std::string(14, '\0') + Bytes({0xFF}) + std::string(22, '\0')},
    {"DownOntoAShortRowGoesAfterItsLastByte", std::string(20, '\0'), "{end}{down}5",
     std::string(20, '\0') + Bytes({5})},
    {"LeftFromByte1GoesToTheRowAbove", std::string(17, '\0'), "{down}{left}9", std::string(15, '\0') + Bytes({9, 0})},
    {"RightFromByte16GoesToTheNextRow", std::string(17, '\0'), "{end}{right}6", std::string(16, '\0') + Bytes({6})},
    {"PageDownAndUp", std::string(16 * 40, '\0'), "{pgdn}1{pgup}2",
     Bytes({2}) + std::string(16 * 23 - 1, '\0') + Bytes({0x01}) + std::string(16 * 17 - 1, '\0')},
    {"GoToOffset", std::string(32, '\0'), "{ctrl-g}11{enter}ee",
     std::string(17, '\0') + Bytes({0xEE}) + std::string(14, '\0')},
    {"GoToOffsetPastTheEndStays", std::string(2, '\0'), "{ctrl-g}2{enter}e", Bytes({0x0E, 0})},
    // Raw Tab and Enter are no control keys: they must not open the disk or memory prompts.
    {"RawTabAndEnterDoNothing", Bytes({0}), "{tab}{enter}5", Bytes({5})},
    {"CutBytes5To8AndPasteAtByte1", Counting(16),
     "{right}{right}{right}{right}{ctrl-t}{right}{right}{right}{ctrl-d}{ctrl-x}{home}{ctrl-v}",
     Bytes({4, 5, 6, 7, 0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15})},
    {"PasteKeepsTheCursorOnItsByte", Counting(4), "{ctrl-t}{right}{ctrl-d}{ctrl-x}{ctrl-v}{ctrl-v}ff",
     Bytes({0, 1, 0, 1, 0xFF, 3})},
    // Select Start after an earlier Select End is refused, so Cut has no block.
    {"SelectStartAfterTheEndIsRefused", Counting(4), "{ctrl-d}{right}{ctrl-t}{ctrl-x}", Counting(4)},
};

// Some results follow from the screen layout. Page Down moves 23 rows on the 25-row console, so
// its digit lands on byte 16 * 23 = 368. End on a full row stops at the low digit of byte 16, so
// one digit completes that byte and the next one starts the row below. Go To Offset reads
// hexadecimal: 11 is byte 17.
class HexEditTable : public HexEditFileTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(HexEditTable, LeavesTheFileAsTyped) {
  const EditCase &Case = GetParam();
  WriteHostFile(File("a.bin"), Case.Before);
  // Enter accepts the file name offered at the save prompt. After a save the buffer counts as
  // unmodified, so Ctrl-Q leaves without a question and needs no answer key.
  Run("hexedit a.bin", std::string(Case.Keys) + "{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(File("a.bin")), Case.After);
  EXPECT_EQ(LastError, "0x0");
}

INSTANTIATE_TEST_SUITE_P(Cases, HexEditTable, ::testing::ValuesIn(kEditCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct RoundTripCase {
  const char *Name;
  std::string Data;
};

// The seed is fixed, so every run gets the same data. Unsigned overflow wraps by definition, and
// the byte is taken from bit 16 upward because the low bits of such a generator repeat after very
// short cycles.
std::string Scrambled(size_t Size) {
  std::string Out(Size, '\0');
  UINT32 Seed = 12345;
  for (char &Byte : Out) {
    Seed = Seed * 1103515245 + 12345;
    Byte = static_cast<char>(Seed >> 16);
  }
  return Out;
}

// The sizes lie around the 16-byte row: none, part of one, exactly one, and one byte more. The
// large one is 2101251 bytes, which leaves 3 bytes in its last row.
const RoundTripCase kRoundTrips[] = {
    {"Empty", ""},
    {"OneFFByte", Bytes({0xFF})},
    {"FifteenBytes", Counting(15)},
    {"ExactlyOneRow", Counting(16)},
    {"ZerosAndARowAndOne", std::string(17, '\0')},
    {"MoreThan2MiB", Scrambled((2u << 20) + 4099)},
};

class HexEditRoundTrip : public HexEditFileTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Saved under another name (always written) and byte for byte the same.
TEST_P(HexEditRoundTrip, SavesEveryByteBack) {
  WriteHostFile(File("a.bin"), GetParam().Data);
  Run("hexedit a.bin", "{ctrl-s}copy.bin{enter}{ctrl-q}");
  // Checked before the contents so that the Empty case compares a file that was really written.
  ASSERT_TRUE(fs::exists(File("copy.bin")));
  EXPECT_EQ(ReadHostFile(File("copy.bin")), GetParam().Data);
  EXPECT_EQ(ReadHostFile(File("a.bin")), GetParam().Data);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexEditRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A failed allocation while editing and saving ends cleanly and leaves a file the user could have made:
// the old one, or the buffer as the screen showed it (never a half-built buffer, never a deleted file).
// Each allocation of the session (about 300) is failed in turn.
TEST_F(HexEditFileTest, FailedAllocationsLeaveAWholeFile) {
  // The keys cut AB, paste it after D and append 05, giving CDAB 05. If the paste fails the result
  // is CD 05; if the cut fails nothing is moved and 05 follows ABCD; if no save succeeds the old
  // ABCD stays.
  const std::set<std::string> Possible = {"ABCD", "CDAB\x05", "CD\x05", "ABCD\x05"};
  bool Untouched = false;
  // Nth moves the failure one allocation further each round. The loop ends at the first round in
  // which no allocation failed, which means the whole session has been covered; 3000 is just a
  // bound against running on.
  for (UINTN Nth = 1; Nth < 3000 && !Untouched; ++Nth) {
    // A save that failed half-way may leave its complete temporary copy beside the file; start afresh.
    for (const auto &Entry : fs::directory_iterator(File(""))) fs::remove_all(Entry.path());
    WriteHostFile(File("a.bin"), "ABCD");
    // A session cut short by a failure can leave keys unread, and they would be taken as the start
    // of the next one.
    host::ConsoleKeys()->Clear();
    // The trailing Exit and No end a session that a failure left open (an abandoned run would leave the
    // shell half-way through its line).
    ASSERT_TRUE(host::ConsoleKeys()->PushText(
        "{ctrl-t}{right}{ctrl-d}{ctrl-x}{end}{ctrl-v}5{ctrl-s}{enter}{ctrl-q}y{ctrl-q}n{ctrl-q}n"));
    // Armed after the file and the keys are ready, so the count starts with the session and not
    // with its preparation.
    host::FailAllocationAfter(Nth);
    host::RunOutcome Outcome = host::RunGuarded([] {
      EFI_STATUS Status = EFI_SUCCESS;
      RunCommandLine(u"hexedit a.bin", &Status);
    });
    // Read before the failure is switched off, so that the answer belongs to this round.
    Untouched = !host::AllocationFailureHappened();
    host::FailAllocationAfter(0);
    EXPECT_NE(Outcome.How, host::RunEnd::Deadlock) << Nth;
    std::string Left = ReadHostFile(File("a.bin"));
    EXPECT_TRUE(Possible.count(Left) == 1) << Nth << ": " << Left;
    if (Untouched) EXPECT_EQ(Left, "CDAB\x05") << Nth;
    size_t Files = 0;
    // Leftover files do not fail the test. The .fatattrs entry is left out of the count, and when
    // more than one other file remains the names are printed with the round number.
    for (const auto &Entry : fs::directory_iterator(File(""))) Files += Entry.path().filename() != ".fatattrs";
    if (Files > 1) {
      for (const auto &Entry : fs::directory_iterator(File("")))
        printf("%d %s\n", (int)Nth, Entry.path().filename().c_str());
    }
  }
  EXPECT_TRUE(Untouched);
}

TEST_F(HexEditFileTest, RowsShowOffsetDigitsAndCharacters) {
  WriteHostFile(File("a.bin"), Counting(16) + Bytes({0x1F, 0x20, 0x7F, 0xFF, 0x41}));
  Run("hexedit a.bin", "{ctrl-q}");
  // The raw transcript is searched because the row contains 0x7F and 0xFF, which are shown as
  // characters of their own; 0x1F appears as a dot.
  std::u16string Shown = host::ConsoleGrid()->RawTranscript();
  // Offset, sixteen bytes with the wider gap after the eighth, then the characters from column 59.
  std::u16string Row1 = u"00000000 00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  ................";
  std::u16string Row2 = u"00000010 1f 20 7f ff 41";
  // The character column starts at 59 for a short row too: the 23 characters so far are followed
  // by 36 blanks where the missing bytes would be.
  Row2 += std::u16string(59 - Row2.size(), u' ');
  // The literal is split because a hexadecimal escape takes every hex digit after it: written
  // together, the A would become part of the escape for FF.
  Row2 +=
      u". \x7F\xFF"
      u"A";
  // 59 + 16 = 75, so the eleven character cells without a byte must be blank as well.
  Row2 += std::u16string(75 - Row2.size(), u' ');
  EXPECT_NE(Shown.find(Row1), std::u16string::npos);
  EXPECT_NE(Shown.find(Row2), std::u16string::npos);
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "UEFI HEXEDIT a.bin"));
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "2 Lines Read"));
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "|OVR|   Help: Ctrl-E"));
}

// 32 bytes fill two rows exactly, and a third, empty one is counted. Offset 1f is the last byte,
// Right moves to the empty row, and the digit typed there becomes byte 33.
TEST_F(HexEditFileTest, AFileOf32BytesEndsWithAnEmptyRowToTypeIn) {
  WriteHostFile(File("a.bin"), std::string(32, 'x'));
  Run("hexedit a.bin", "{ctrl-g}1f{enter}{right}7{ctrl-s}{enter}{ctrl-q}");
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "3 Lines Read"));
  EXPECT_EQ(ReadHostFile(File("a.bin")), std::string(32, 'x') + Bytes({7}));
}

// Quitting an untouched buffer leaves nothing on the volume; the second run types two bytes and
// saves, and only then does the file exist.
TEST_F(HexEditFileTest, AMissingFileIsMadeOnlyWhenSaved) {
  Run("hexedit new.bin", "{ctrl-q}");
  EXPECT_FALSE(fs::exists(File("new.bin")));
  Run("hexedit new.bin", "c0de{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(File("new.bin")), Bytes({0xC0, 0xDE}));
}

// NewFile0.bin is taken beforehand, so the search for a free name has to go on to number 1.
TEST_F(HexEditFileTest, WithoutANameTheFileGetsAFreeOne) {
  WriteHostFile(File("NewFile0.bin"), "x");
  Run("hexedit", "ab{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(File("NewFile1.bin")), Bytes({0xAB}));
}

TEST_F(HexEditFileTest, SaveUnderAnotherNameAsksBeforeOverwriting) {
  WriteHostFile(File("a.bin"), "A");
  WriteHostFile(File("b.bin"), "B");
  // No at the overwrite question returns to the editor with the change still in the buffer, so the
  // second save can put it in c.bin. The digit turns 0x41 into 0x15, and a.bin keeps its old byte
  // because neither save used its name.
  Run("hexedit a.bin", "5{ctrl-s}b.bin{enter}n{ctrl-s}c.bin{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(File("b.bin")), "B");
  EXPECT_EQ(ReadHostFile(File("c.bin")), Bytes({0x15}));
  EXPECT_EQ(ReadHostFile(File("a.bin")), "A");
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "File exists. Overwrite (Yes/No/Cancel) ? "));
}

TEST_F(HexEditFileTest, ExitAsksAndEachAnswerDoesWhatItSays) {
  WriteHostFile(File("a.bin"), "A");
  // Cancel stays, another key asks again, No leaves the file.
  Run("hexedit a.bin", "7{ctrl-q}cq{ctrl-q}n");
  EXPECT_EQ(ReadHostFile(File("a.bin")), "A");
  Run("hexedit a.bin", "7{ctrl-q}y");
  // The second run starts from 0x41 again, which shifted by the digit 7 gives 0x17.
  EXPECT_EQ(ReadHostFile(File("a.bin")), Bytes({0x17}));
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "Buffer modified. Save (Yes/No/Cancel) ? "));
}

TEST_F(HexEditFileTest, AReadOnlyFileRefusesEditsAndSaving) {
  WriteHostFile(File("a.bin"), "AB");
  fs::permissions(File("a.bin"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // Typing, Delete, Backspace and Cut are refused on the buffer itself, so it stays unmodified and
  // the final Ctrl-Q asks nothing. The save is refused separately, and neither refusal makes the
  // command fail.
  Run("hexedit a.bin", "12{del}{right}{bs}{ctrl-t}{ctrl-d}{ctrl-x}{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(File("a.bin")), "AB");
  std::string Shown = host::ConsoleGrid()->Transcript();
  EXPECT_TRUE(Has(Shown, "Read Only File Can Not Be Modified"));
  EXPECT_TRUE(Has(Shown, "Access Denied"));
  EXPECT_EQ(LastError, "0x0");
}

TEST_F(HexEditFileTest, OpenFileSwitchesAndAFailedOpenKeepsTheCurrentOne) {
  WriteHostFile(File("a.bin"), "A");
  WriteHostFile(File("b.bin"), "B");
  fs::create_directory(File("sub"));
  // The first open needs no answer because nothing has changed yet. The digit typed after its
  // failure does change a.bin, so the second open asks first and takes n before the new name. The
  // digit 2 on 'B', 0x42, then gives 0x22.
  Run("hexedit a.bin", "{ctrl-o}sub{enter}1{ctrl-o}nb.bin{enter}2{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(File("a.bin")), "A");
  EXPECT_EQ(ReadHostFile(File("b.bin")), Bytes({0x22}));
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "Read error on file sub"));
}

TEST_F(HexEditFileTest, HelpShowsTheKeysAndClosesOnlyOnCtrlW) {
  WriteHostFile(File("a.bin"), Bytes({0}));
  Run("hexedit a.bin", "{ctrl-e}{esc}5{ctrl-w}7{ctrl-s}{enter}{ctrl-q}");
  // Had the 5 typed on the help screen reached the buffer, the byte would be 0x57 instead of 07.
  EXPECT_EQ(ReadHostFile(File("a.bin")), Bytes({7}));
  std::string Shown = host::ConsoleGrid()->Transcript();
  EXPECT_TRUE(Has(Shown, "Ctrl-M       F10           Open Memory"));
  EXPECT_TRUE(Has(Shown, "Use Ctrl-W to exit this help"));
}

TEST_F(HexEditFileTest, ControlKeysDecodedFromTheShiftState) {
  WriteHostFile(File("a.bin"), Bytes({0}));
  // Ctrl-I reported with its shift state opens a disk; Esc at the prompt abandons it. Ctrl-Alt-S is no
  // control key.
  host::ConsoleKeys()->PushKey(SCAN_NULL, u'i', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED);
  host::ConsoleKeys()->PushText("{esc}");
  host::ConsoleKeys()->PushKey(SCAN_NULL, u's',
                               EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED | EFI_LEFT_ALT_PRESSED);
  host::ConsoleKeys()->PushText("{f12}{ctrl-q}");
  // No keys are passed here: the queue already holds them in the order pushed above. The F12 among
  // them has no binding and produces the Unknown Command message.
  Run("hexedit a.bin");
  std::string Shown = host::ConsoleGrid()->Transcript();
  EXPECT_TRUE(Has(Shown, "Block Device to Open: "));
  EXPECT_TRUE(Has(Shown, "Unknown Command"));
  EXPECT_FALSE(Has(Shown, "File to Save"));
}

struct LineCase {
  const char *Name;
  const char *Line;
  const char *Message;
  const char *LastError;
};

// 0x2 goes with a command line refused for its arguments; 0x3 goes with a well-formed line whose
// directory or device could not be opened.
const LineCase kLineCases[] = {
    {"DiskWithTwoValues", "hexedit -d blk0 0", "hexedit: Too few arguments.", "0x2"},
    {"DiskWithFourValues", "hexedit -d blk0 0 1 2", "hexedit: Too many arguments.", "0x2"},
    {"DiskSizeNotANumber", "hexedit -d blk0 0 zz", "hexedit: Missing argument for flag - '-d'", "0x2"},
    {"TwoFiles", "hexedit a b", "hexedit: Too many arguments.", "0x2"},
    {"FileFlagWithoutName", "hexedit -f", "hexedit: Too few arguments.", "0x2"},
    {"UnacceptableName", "hexedit a?b", "hexedit: Invalid argument - 'a?b'", "0x2"},
    {"MemoryWithOneValue", "hexedit -m 100", "hexedit: Too few arguments.", "0x2"},
    {"UnknownFlag", "hexedit -z", "hexedit: Unknown flag - '-z'", "0x2"},
    {"Directory", "hexedit sub", "Read error on file sub: Invalid Parameter", "0x3"},
    {"DiskThatIsNotMapped", "hexedit -d nodisk 0 1", "Cannot Find Device", "0x3"},
};

class HexEditLineTable : public HexEditFileTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(HexEditLineTable, PrintsTheMessage) {
  // Made for every case although one row names it; the other lines do not refer to it.
  fs::create_directory(File("sub"));
  std::string Shown = Run(GetParam().Line);
  EXPECT_TRUE(Has(Shown, GetParam().Message)) << "[" << Shown << "]";
  EXPECT_EQ(LastError, GetParam().LastError);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexEditLineTable, ::testing::ValuesIn(kLineCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Map is not called, so there is no current directory. The message is the same with and without a
// file name, but the last error differs: 0x2 with a name and 0xE without.
TEST_F(HexEditCommandTest, AFileNeedsACurrentDirectory) {
  Boot();
  std::string Shown = Run("hexedit a.bin");
  EXPECT_TRUE(Has(Shown, "hexedit: Current directory not specified.")) << Shown;
  EXPECT_EQ(LastError, "0x2");
  Shown = Run("hexedit");
  EXPECT_TRUE(Has(Shown, "hexedit: Current directory not specified.")) << Shown;
  EXPECT_EQ(LastError, "0xE");
}

// Saving must never lose the file: a full volume, or one that cannot rename, leaves the old bytes.
struct SaveFaultCase {
  const char *Name;
  UINT64 SpaceLimit;
  bool NoRename;
};

// The file takes 4000 bytes, so a complete second copy beside it would need 8000 and cannot fit
// into 6000. The second row adds a volume that ignores changes of file information, the call by
// which UEFI renames a file.
const SaveFaultCase kSaveFaults[] = {
    {"FullVolume", 6000, false},
    {"FullVolumeWithoutRename", 6000, true},
};

class HexEditSaveFaults : public HexEditCommandTest, public ::testing::WithParamInterface<SaveFaultCase> {};

TEST_P(HexEditSaveFaults, KeepTheOldFileAndTheEditorOpen) {
  Boot();
  fs::create_directories(Dir / "small");
  std::string Old = Counting(4000);
  WriteHostFile(Dir / "small" / "a.bin", Old);
  host::HostVolumeOptions Options;
  Options.SpaceLimit = GetParam().SpaceLimit;
  Options.IgnoreFileInfoChanges = GetParam().NoRename;
  // The volume has to exist before Map, which then names it fs1 after the configured fs0.
  ASSERT_NE(host::AddHostVolume((Dir / "small").string(), Options), nullptr);
  Map();
  Run("fs1:");
  // Exit's save fails, so the editor stays; No then leaves.
  Run("hexedit a.bin", "{ctrl-g}10{enter}ffff{ctrl-q}y{ctrl-q}n");
  // The failed save must not have touched even the two bytes at offset 0x10 that were edited, so
  // the whole file is compared.
  EXPECT_EQ(ReadHostFile(Dir / "small" / "a.bin"), Old);
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "Write File Failed"));
  EXPECT_EQ(LastError, "0x0");
}

INSTANTIATE_TEST_SUITE_P(Cases, HexEditSaveFaults, ::testing::ValuesIn(kSaveFaults),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(HexEditCommandTest, SavingWithoutRenameStillReplacesTheFile) {
  Boot();
  fs::create_directories(Dir / "plain");
  WriteHostFile(Dir / "plain" / "a.bin", "AB");
  host::HostVolumeOptions Options;
  Options.IgnoreFileInfoChanges = true;
  ASSERT_NE(host::AddHostVolume((Dir / "plain").string(), Options), nullptr);
  Map();
  Run("fs1:");
  Run("hexedit a.bin", "{del}{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(Dir / "plain" / "a.bin"), "B");
  // One entry left in the directory shows that no temporary copy remains beside the replaced file.
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "plain"), fs::directory_iterator()), 1);
}

struct DiskCase {
  const char *Name;
  UINT32 BlockSize;
  UINT64 Blocks;
  const char *Range;  // first block and count as typed
  bool Readable;
};

// On 8 blocks, 6 2 covers blocks 6 and 7 and just fits, while 7 2 would need block 8. In the
// wrapping row 2 + (2^64 - 1) becomes 1, which would pass a check made on the sum alone.
const DiskCase kDiskCases[] = {
    {"EndsOnTheLastBlock512", 512, 8, "6 2", true},
    {"OneBlockPastTheEnd512", 512, 8, "7 2", false},
    {"EndsOnTheLastBlock4096", 4096, 4, "0x2 2", true},
    {"OneBlockPastTheEnd4096", 4096, 4, "3 2", false},
    // First block + count wraps past 2^64: refused, not read from block 0.
    {"CountThatWraps", 512, 8, "2 0xFFFFFFFFFFFFFFFF", false},
};

class HexEditDiskTable : public HexEditCommandTest, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(HexEditDiskTable, ReadsOnlyBlocksOnTheMediumAndWritesThemBack) {
  const DiskCase &Case = GetParam();
  Boot();
  std::string Image;
  // Each block is filled with its own letter, so data read from or written to a wrong block would
  // be noticed.
  for (UINT64 Block = 0; Block < Case.Blocks; Block++)
    Image += std::string(Case.BlockSize, static_cast<char>('a' + Block));
  WriteHostFile(Dir / "disk.img", Image);
  host::DiskImageOptions Options;
  Options.BlockSize = Case.BlockSize;
  // The medium demands buffers on a 512-byte boundary, which an ordinary pool allocation does not
  // promise.
  Options.IoAlign = 512;
  EFI_HANDLE Disk = host::AddDiskImage((Dir / "disk.img").string(), Options);
  ASSERT_NE(Disk, nullptr);
  Map();
  std::string Name = MapNameOf(Disk);
  ASSERT_FALSE(Name.empty());
  std::string Shown = Run("hexedit -d " + Name + " " + Case.Range, "00{f2}y{ctrl-q}");
  std::string First = Case.Range;
  // Base 0 accepts both notations used in the table, 6 as well as 0x2.
  UINT64 FirstBlock = std::stoull(First.substr(0, First.find(' ')), nullptr, 0);
  std::string Expected = Image;
  if (Case.Readable) {
    // Two zero digits push the old letter out of the first byte. For the range 6 2 with 512-byte
    // blocks that byte is 6 * 512 = 3072.
    Expected[FirstBlock * Case.BlockSize] = 0;
    EXPECT_EQ(LastError, "0x0");
    EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "Dangerous to save disk/mem buffer."));
    EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "UEFI HEXEDIT " + Name));
  } else {
    EXPECT_TRUE(Has(Shown, "Invalid Offset + Size")) << Shown;
    EXPECT_EQ(LastError, "0x3");
  }
  // The whole image is compared in the refused cases too, where not a single byte may differ.
  EXPECT_EQ(ReadHostFile(Dir / "disk.img"), Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexEditDiskTable, ::testing::ValuesIn(kDiskCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A disk of three 512-byte blocks filled with a, b and c. It is added between Boot and Map so that
// it receives the name the tests type.
class HexEditDiskTest : public HexEditCommandTest {
 protected:
  void SetUp() override {
    HexEditCommandTest::SetUp();
    Boot();
    WriteHostFile(Dir / "disk.img", std::string(512, 'a') + std::string(512, 'b') + std::string(512, 'c'));
    Disk = host::AddDiskImage((Dir / "disk.img").string());
    ASSERT_NE(Disk, nullptr);
    Map();
    Name = MapNameOf(Disk);
    ASSERT_FALSE(Name.empty());
  }
  EFI_HANDLE Disk = nullptr;
  std::string Name;
};

TEST_F(HexEditDiskTest, AShortenedBufferIsPaddedWithZeros) {
  // Only block 1 is read. Two deletions leave 510 bytes, and since a disk is written in whole
  // blocks the missing two are filled with zeros; the neighbouring blocks must stay as they were.
  Run("hexedit -d " + Name + " 1 1", "{del}{del}{f2}y{ctrl-q}");
  EXPECT_EQ(ReadHostFile(Dir / "disk.img"),
            std::string(512, 'a') + std::string(510, 'b') + std::string(2, '\0') + std::string(512, 'c'));
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "Disk/Mem Buffer Length should not be changed"));
}

TEST_F(HexEditDiskTest, NoAnswerLeavesTheDisk) {
  // Declining the write keeps the buffer modified, so Ctrl-Q asks again and needs its own No.
  Run("hexedit -d " + Name + " 0 1", "00{f2}n{ctrl-q}n");
  EXPECT_EQ(ReadHostFile(Dir / "disk.img"), std::string(512, 'a') + std::string(512, 'b') + std::string(512, 'c'));
}

// The key callback receives nothing but the key data, so the test passes the disk to it through
// this global.
EFI_BLOCK_IO_PROTOCOL *gSwappedDisk = nullptr;

// Bound to F12: the medium is swapped while the editor runs.
EFI_STATUS SwapMedium(EFI_KEY_DATA *) {
  // Block I/O calls carry the media ID the caller saw earlier; after this step a write with the
  // old ID is answered with EFI_MEDIA_CHANGED.
  gSwappedDisk->Media->MediaId++;
  return EFI_SUCCESS;
}

TEST_F(HexEditDiskTest, AChangedMediumIsNotWritten) {
  ASSERT_EQ(gBS->HandleProtocol(Disk, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&gSwappedDisk)), EFI_SUCCESS);
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *Input = nullptr;
  ASSERT_EQ(
      gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, reinterpret_cast<VOID **>(&Input)),
      EFI_SUCCESS);
  EFI_KEY_DATA Key = {};
  Key.Key.ScanCode = SCAN_F12;
  VOID *Registration = nullptr;
  ASSERT_EQ(Input->RegisterKeyNotify(Input, &Key, SwapMedium, &Registration), EFI_SUCCESS);
  // F12 stands between the edit and the save, so the block was read under the old ID and is
  // written after the change. The failed write leaves the buffer modified, hence the No at the
  // end.
  Run("hexedit -d " + Name + " 0 1", "00{f12}{f2}y{ctrl-q}n");
  Input->UnregisterKeyNotify(Input, Registration);
  EXPECT_EQ(ReadHostFile(Dir / "disk.img"), std::string(512, 'a') + std::string(512, 'b') + std::string(512, 'c'));
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "BufferSave: Problems Writing"));
}

TEST_F(HexEditDiskTest, OpenDiskAsksForTheRange) {
  WriteHostFile(File("a.bin"), "A");
  Run("fs0:");
  // The count is asked again while it is 0 or no number.
  Run("hexedit a.bin", "{f9}" + Name + "{enter}2{enter}0{enter}x{enter}1{enter}00{f2}y{ctrl-q}");
  // Block 2 starts at byte 1024; the single zero there shows that the start typed at the prompt
  // was used and that the refused counts did not shift it.
  EXPECT_EQ(ReadHostFile(Dir / "disk.img"),
            std::string(512, 'a') + std::string(512, 'b') + std::string(1, '\0') + std::string(511, 'c'));
  EXPECT_EQ(ReadHostFile(File("a.bin")), "A");
}

class HexEditMemoryTest : public HexEditFileTest {};

TEST_F(HexEditMemoryTest, EditsAndWritesTheRangeBack) {
  host::debug::SetCpuIo2Bytes(0x1000, {1, 2, 3, 4});
  std::string Shown = Run("hexedit -m 0x1000 4", "{right}ff{f2}y{ctrl-q}");
  // Five bytes are read although four were edited: the fifth must still be 0, so nothing was
  // written past the range.
  EXPECT_EQ(host::debug::CpuIo2Bytes(0x1000, 5), (std::vector<UINT8>{1, 0xFF, 3, 4, 0}));
  EXPECT_EQ(LastError, "0x0");
}

TEST_F(HexEditMemoryTest, ALengthChangeIsWarnedOnceAndTheLengthReadIsWritten) {
  host::debug::SetCpuIo2Bytes(0x2000, {1, 2, 3, 4, 5});
  // Both digits typed at the end lengthen the buffer, from 4 bytes to 5 and then 6, yet the
  // warning may appear once. Home and 9 turn 01 into 0x19, and the save writes the first 4 bytes,
  // so the 5 at 0x2004 survives.
  Run("hexedit -m 0x2000 4", "{end}7{right}8{home}9{f2}y{ctrl-q}");
  std::string Shown = host::ConsoleGrid()->Transcript();
  size_t First = Shown.find("Disk/Mem Buffer Length should not be changed");
  ASSERT_NE(First, std::string::npos);
  EXPECT_EQ(Shown.find("Disk/Mem Buffer Length should not be changed", First + 1), std::string::npos);
  EXPECT_EQ(host::debug::CpuIo2Bytes(0x2000, 5), (std::vector<UINT8>{0x19, 2, 3, 4, 5}));
}

TEST_F(HexEditCommandTest, WithoutCpuIoFilesStillEditAndMemoryIsOutOfReach) {
  // False leaves CPU I/O uninstalled; file editing must not depend on it.
  Boot(false);
  Map();
  WriteHostFile(File("a.bin"), "A");
  Run("hexedit a.bin", "5{ctrl-s}{enter}{ctrl-q}");
  EXPECT_EQ(ReadHostFile(File("a.bin")), Bytes({0x15}));
  std::string Shown = Run("hexedit -m 0x1000 4");
  EXPECT_TRUE(Has(Shown, "Memory Specified Not Accessible")) << Shown;
  EXPECT_EQ(LastError, "0x3");
}

TEST_F(HexEditMemoryTest, AnInaccessibleRangeIsReported) {
  host::debug::SetCpuIo2Fault(0x3000, 0x100);
  // The range runs from 0x2FF0 to 0x300F, so its second half lies in the faulty area and a partly
  // readable range is refused as a whole. The next one wraps: its end would come out at 0x10.
  std::string Shown = Run("hexedit -m 0x2FF0 0x20");
  EXPECT_TRUE(Has(Shown, "Memory Specified Not Accessible")) << Shown;
  EXPECT_EQ(LastError, "0x3");
  Shown = Run("hexedit -m 0xFFFFFFFFFFFFFFF0 0x20");
  EXPECT_TRUE(Has(Shown, "Memory Specified Not Accessible")) << Shown;
}

TEST_F(HexEditMemoryTest, OpenMemoryChecksTheRange) {
  WriteHostFile(File("a.bin"), "A");
  host::debug::SetCpuIo2Bytes(0x4000, {9});
  host::debug::SetCpuIo2Fault(0x5000, 0x10);
  // Past 4 GiB is refused; an inaccessible range reloads the file; then a good one is read.
  Run("hexedit a.bin",
      "{f10}FFFFFFF0{enter}20{enter}{f10}5000{enter}0{enter}4{enter}{f10}4000{enter}1{enter}1{f2}y{ctrl-q}");
  std::string Shown = host::ConsoleGrid()->Transcript();
  EXPECT_TRUE(Has(Shown, "Invalid parameter"));
  EXPECT_TRUE(Has(Shown, "Read Device Error!"));
  // The prompts read hexadecimal, so FFFFFFF0 + 20 goes past 4 GiB. In the last range the digit 1
  // shifts the stored 09 to 0x91.
  EXPECT_EQ(host::debug::CpuIo2Bytes(0x4000, 1), (std::vector<UINT8>{0x91}));
  EXPECT_EQ(ReadHostFile(File("a.bin")), "A");
}

TEST_F(HexEditFileTest, ALargerConsoleShowsMoreRows) {
  Run("mode 100 31");
  WriteHostFile(File("a.bin"), std::string(16 * 40, '\0'));
  // Page Down moves by 29 rows on 31; the title and status rows span 100 columns.
  Run("hexedit a.bin", "{pgdn}1{ctrl-s}{enter}{ctrl-q}");
  std::string Expected(16 * 40, '\0');
  // The title and status rows leave 29 of the 31 rows for data, so Page Down lands on byte 16 * 29
  // = 464.
  Expected[16 * 29] = 1;
  EXPECT_EQ(ReadHostFile(File("a.bin")), Expected);
  // 0x1C0 is 16 * 28, the last of the 29 rows on the first screen.
  EXPECT_TRUE(Has(host::ConsoleGrid()->Transcript(), "000001C0 "));
  // Puts the console back to the size the other layouts are worked out for.
  Run("mode 80 25");
}

// The pointer: movement scaled to cells, a click placing the cursor, a drag selecting bytes. The editor
// looks at the pointer once a key; each pointer state is followed by a key without effect (F12) so that
// every state gets a look of its own, in order among the keys.
class HexEditPointerTest : public HexEditCommandTest {
 protected:
  // The pointer is installed after Boot, which provides the firmware services, and before the
  // editor starts. A resolution of 0 stands for an axis that reports no usable movement.
  void StartWith(UINT64 ResolutionX, UINT64 ResolutionY) {
    Boot();
    host::PointerConfig Pointer;
    Pointer.ResolutionX = ResolutionX;
    Pointer.ResolutionY = ResolutionY;
    ASSERT_NE(host::InstallPointer(Pointer), nullptr);
    Map();
  }
  void Keys(const std::string &Text) { ASSERT_TRUE(host::ConsoleKeys()->PushText(Text)); }
  void Pointer(INT32 X, INT32 Y, bool Left) {
    // Stores how many keys are queued ahead of this state's own F12; Commit turns that into a
    // position once the whole script is known.
    Moves.push_back({{X, Y, Left, false}, host::ConsoleKeys()->Pending()});
    Keys("{f12}");
  }
  // Hands the states to the device, each due just before the key that follows it.
  void Commit() {
    // Commit must come after the last key is queued, since the positions are counted from the end
    // of the queue. Total - Before - 1 is the number of keys behind the state's F12: with two
    // states followed by five keys Total is 7 and the values are 6 and 5.
    size_t Total = host::ConsoleKeys()->Pending();
    for (const auto &[Move, Before] : Moves) host::ConsolePointer()->Push(Move, Total - Before - 1);
    Moves.clear();
  }
  std::vector<std::pair<host::PointerMove, size_t>> Moves;
};

// On 80 x 25 with resolution 1, 5 counts are 8 columns and 2 counts one row; the pointer starts on the
// high digit of byte 1 (column 10, row 2).
TEST_F(HexEditPointerTest, AClickPlacesTheCursorOnTheByteToTheRightOfABlank) {
  StartWith(1, 1);
  WriteHostFile(File("a.bin"), std::string(40, '\0'));
  Pointer(5, 2, true);  // column 18 (the blank after byte 3), row 3
  // The state with the button released ends the click, so the typing that follows is not part of a
  // drag.
  Pointer(0, 0, false);
  Keys("ff{ctrl-s}{enter}{ctrl-q}");
  Commit();
  Run("hexedit a.bin");
  std::string Expected(40, '\0');
  // The blank belongs to the byte on its right, the fourth of the second row, which has index 3
  // there.
  Expected[16 + 3] = static_cast<char>(0xFF);
  EXPECT_EQ(ReadHostFile(File("a.bin")), Expected);
}

TEST_F(HexEditPointerTest, ADragSelectsTheBytesToCut) {
  StartWith(1, 1);
  WriteHostFile(File("a.bin"), Counting(32));
  Pointer(0, 0, true);
  // The drag starts on byte 1 at column 10 and ends at column 18, a blank that counts for byte 4.
  // Bytes 1 to 4 are selected, so the cut leaves the file from index 4 on.
  Pointer(5, 0, true);
  Pointer(0, 0, false);
  Keys("{ctrl-x}{ctrl-s}{enter}{ctrl-q}");
  Commit();
  Run("hexedit a.bin");
  EXPECT_EQ(ReadHostFile(File("a.bin")), Counting(32).substr(4));
}

TEST_F(HexEditPointerTest, AnAxisOfResolution0IsIgnored) {
  StartWith(0, 1);
  WriteHostFile(File("a.bin"), std::string(20, '\0'));
  // The 500 counts on the axis without resolution must neither move the pointer nor divide by
  // zero. The 2 counts on the other axis still give one row, so the click lands on byte 16.
  Pointer(500, 2, true);
  Pointer(0, 0, false);
  Keys("ff{ctrl-s}{enter}{ctrl-q}");
  Commit();
  Run("hexedit a.bin");
  std::string Expected(20, '\0');
  Expected[16] = static_cast<char>(0xFF);
  EXPECT_EQ(ReadHostFile(File("a.bin")), Expected);
}

TEST_F(HexEditPointerTest, TheTextEditorFollowsAClick) {
  StartWith(1, 1);
  WriteHostFile(File("a.txt"), "abc\ndef\n");
  // 2 counts are 2 * 8 / 5 = 3.2 columns, cut to 3. Column 4 is just behind def, so the typed
  // character is appended to the line.
  Pointer(2, 2, true);  // 3 columns right, one row down: line 2, column 4
  Pointer(0, 0, false);
  Keys("!{ctrl-s}{enter}{ctrl-q}");
  Commit();
  Run("edit a.txt");
  EXPECT_EQ(ReadHostFile(File("a.txt")), "abc\ndef!\n");
}

TEST_F(HexEditPointerTest, TheTextEditorIgnoresAnAxisOfResolution0) {
  StartWith(1, 0);
  WriteHostFile(File("a.txt"), "abc\ndef\n");
  Pointer(2, 100, true);
  Pointer(0, 0, false);
  Keys("!{ctrl-s}{enter}{ctrl-q}");
  Commit();
  Run("edit a.txt");
  EXPECT_EQ(ReadHostFile(File("a.txt")), "abc!\ndef\n");
}

}  // namespace
