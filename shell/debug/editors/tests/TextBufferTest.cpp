// The text editor's document against real files: byte-exact round trips over a table of fixtures, and
// saves that fail part way (full volume, a volume that ignores renames, read-only files) leaving the old
// file as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "host/storage/Storage.h"
#include "shell/core/Mappings.h"
#include "shell/core/tests/InProcessShell.h"
#include "shell/debug/editors/EditorFrame.h"
#include "shell/debug/editors/TextBuffer.h"

// Runs the editor's load and save calls inside an in-process shell, with a temporary host
// directory mounted as fs0:, and checks the results from the host side. A test writes a fixture
// straight to the directory, loads it into the global gFileBuffer, often edits that buffer by
// hand, stores it, then compares the bytes on disk, the directory listing and the status bar text.
// Because gFileBuffer and the status bar are shared globals, the fixture sets them up before each
// test and frees them afterwards. Hand edits must set Modified, or a store to the buffer's own
// name writes nothing.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;
using in_process_shell::Narrow;
using in_process_shell::ReadHostFile;
using in_process_shell::WriteHostFile;

// mkdtemp overwrites the X characters in place, so the template has to be a writable array.
// Failure comes back as an empty path, which SetUp checks for.
fs::path MakeScratch() {
  char Template[] = "/tmp/text-buffer-XXXXXX";
  return mkdtemp(Template) != nullptr ? fs::path(Template) : fs::path();
}

// Widens each byte to a little-endian 16-bit unit by adding a zero byte, so "A\r\n" becomes 41 00
// 0D 00 0A 00. No byte order mark is added; callers put kBom in front.
std::string Ucs2(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    Out += C;
    Out += '\0';
  }
  return Out;
}

// The fixture table below uses this string while it is being built, so it must stay defined above
// the table.
const std::string kBom = "\xFF\xFE";

// Common fixture. Derived fixtures change Options before calling this SetUp, since the volume is
// created from Options here.
class TextBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = MakeScratch();
    ASSERT_FALSE(Dir.empty());
    // The shell must be running before the volume is added, and the volume must exist before the
    // mappings are built, or the fs0: paths in the tests would not resolve.
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    ASSERT_NE(host::AddHostVolume(Dir.string(), Options), nullptr);
    ASSERT_EQ(BuildStartupMappings(), EFI_SUCCESS);
    ASSERT_EQ(InitFileBuffer(), EFI_SUCCESS);
    ResetStatusBar();
  }
  void TearDown() override {
    FreeFileBuffer();
    FreeStatusBar();
    in_process_shell::Stop();
    std::error_code Ignored;
    // One test takes the write permission off f.txt, so it is given back before the cleanup. In
    // other tests the file may not exist; the error_code overloads keep that from throwing.
    fs::permissions(Dir / "f.txt", fs::perms::owner_all, fs::perm_options::add, Ignored);
    fs::remove_all(Dir, Ignored);
  }
  // Returns the names in the volume's root, without those starting with a dot. Tests use it to
  // show that a save left no extra file behind. Directory iteration has no fixed order, hence the
  // sort.
  std::vector<std::string> Listing() {
    std::vector<std::string> Names;
    for (auto &Entry : fs::directory_iterator(Dir)) {
      if (Entry.path().filename().string()[0] != '.') Names.push_back(Entry.path().filename().string());
    }
    std::sort(Names.begin(), Names.end());
    return Names;
  }
  std::string Status() { return Narrow(StatusBarText()); }

  host::MachineConfig Config;
  host::HostVolumeOptions Options;
  fs::path Dir;
};

// One fixture: the file's exact bytes, and the encoding and line count expected after loading.
// Name becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
struct RoundTrip {
  const char *Name;
  std::string Bytes;
  UINT8 Encoding;
  UINTN Lines;
};

std::string Repeat(const std::string &Piece, size_t Count) {
  std::string Out;
  Out.reserve(Piece.size() * Count);
  for (size_t I = 0; I < Count; I++) Out += Piece;
  return Out;
}

// LF (10) and CR (13) are not adjacent in this sequence, so they count as two separate line ends
// and the text loads as three lines.
std::string AllBytes() {
  std::string Out;
  for (int I = 0; I < 256; I++) Out += static_cast<char>(I);
  return Out;
}

// Lines is the number of line ends plus one, so text after the last end counts even when empty. CR
// LF and LF CR pairs are one end: "\r\r\n\n\n\r\r" splits into CR, CR LF, LF, LF CR, CR, giving
// six lines. Without a mark, the 16-bit text is read as bytes, where a zero separates CR from LF,
// so that pair counts twice and gives three lines. Strings with embedded zeros need an explicit
// length, or they would be cut at the first one.
const RoundTrip kRoundTrips[] = {
    {"Ucs2BomCrLf", kBom + Ucs2("A\r\n"), TEXT_ENCODING_UNICODE, 2},
    {"Ucs2BomNoFinalEnd", kBom + Ucs2("one\ntwo\r\nthree"), TEXT_ENCODING_UNICODE, 3},
    {"Ucs2BomMixedEnds", kBom + Ucs2("a\nb\r\nc\n\rd\re\n"), TEXT_ENCODING_UNICODE, 6},
    {"Ucs2BomNonLatin", kBom + std::string("\x3A\x04\x00\xD8\x0A\x00\xAC\x20", 8), TEXT_ENCODING_UNICODE, 2},
    {"Ucs2WithoutBomIsBytes", Ucs2("hi\r\nthere"), TEXT_ENCODING_ASCII, 3},
    {"EightBitHighBytes", "caf\xE9\r\n\x80\x9F\xA0\xFE\n", TEXT_ENCODING_ASCII, 3},
    {"EveryLineEndMixed", "lf\ncrlf\r\nlfcr\n\rcr\rnone", TEXT_ENCODING_ASCII, 5},
    {"DoubleLineEnds", "\r\r\n\n\n\r\r", TEXT_ENCODING_ASCII, 6},
    {"FinalLineEnd", "last\n", TEXT_ENCODING_ASCII, 2},
    {"NoFinalLineEnd", "last", TEXT_ENCODING_ASCII, 1},
    {"NulBytes", std::string("a\0b\n\0\0\n\0", 8), TEXT_ENCODING_ASCII, 3},
    {"Ucs2NulUnits", kBom + Ucs2(std::string("x\0y\r\n\0", 6)), TEXT_ENCODING_UNICODE, 2},
    {"SingleFF", "\xFF", TEXT_ENCODING_ASCII, 1},
    {"AllByteValues", AllBytes(), TEXT_ENCODING_ASCII, 3},
    {"Empty", "", TEXT_ENCODING_ASCII, 1},
    {"MoreThanTwoMiB", Repeat("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\r\n", 40000),
     TEXT_ENCODING_ASCII, 40001},
    {"Ucs2MoreThanTwoMiB", kBom + Ucs2(Repeat("line of text\n", 100000)), TEXT_ENCODING_UNICODE, 100001},
    {"MillionCharLine", Repeat("x", 1100000) + "\n" + Repeat("y", 3000000), TEXT_ENCODING_ASCII, 2},
    {"Ucs2MillionCharLine", kBom + Ucs2(Repeat("z", 1200000)), TEXT_ENCODING_UNICODE, 1},
};

class RoundTripTable : public TextBufferTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTable, LoadThenSaveGivesTheSameBytes) {
  const RoundTrip &Case = GetParam();
  WriteHostFile(Dir / "f.txt", Case.Bytes);
  ASSERT_EQ(LoadFileBuffer(u"fs0:\\f.txt", FALSE), EFI_SUCCESS) << Status();
  EXPECT_EQ(gFileBuffer.Encoding, Case.Encoding);
  EXPECT_EQ(gFileBuffer.LineCount, Case.Lines);
  // Without the flag, the store to the file's own name would be skipped and the comparison below
  // would pass without testing anything.
  gFileBuffer.Modified = TRUE;
  ASSERT_EQ(StoreFileBuffer(u"fs0:\\f.txt"), EFI_SUCCESS) << Status();
  // The strings are compared inside EXPECT_TRUE so that a failure does not print megabytes of
  // text.
  EXPECT_TRUE(ReadHostFile(Dir / "f.txt") == Case.Bytes) << "own name";
  ASSERT_EQ(StoreFileBuffer(u"fs0:\\copy.txt"), EFI_SUCCESS) << Status();
  EXPECT_TRUE(ReadHostFile(Dir / "copy.txt") == Case.Bytes) << "new name";
  EXPECT_EQ(Listing(), (std::vector<std::string>{"copy.txt", "f.txt"}));
  // Saving under another name moves the buffer to that name.
  EXPECT_EQ(Narrow(gFileBuffer.Path), "fs0:\\copy.txt");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RoundTripTable, ::testing::ValuesIn(kRoundTrips),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TextBufferTest, LoadReportsLinesAndStates) {
  WriteHostFile(Dir / "f.txt", kBom + Ucs2("A\r\n"));
  ASSERT_EQ(LoadFileBuffer(u"fs0:\\f.txt", FALSE), EFI_SUCCESS);
  EXPECT_EQ(Status(), "2 Lines Read");
  TEXT_EDIT_LINE *First = gFileBuffer.FirstLine;
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(First->Length, 1u);
  EXPECT_EQ(First->EndKind, LINE_END_CRLF);
  EXPECT_EQ(gFileBuffer.ActiveLine, First);

  WriteHostFile(Dir / "empty.txt", "");
  ASSERT_EQ(LoadFileBuffer(u"fs0:\\empty.txt", FALSE), EFI_SUCCESS);
  // An empty file is reported as zero lines, yet the buffer still holds one empty line to edit.
  EXPECT_EQ(Status(), "0 Lines Read");
  EXPECT_EQ(gFileBuffer.LineCount, 1u);
}

// One load that must fail, with the status code and the exact status bar text expected.
struct LoadFailure {
  const char *Name;
  std::string Bytes;
  const char16_t *Path;
  EFI_STATUS Status;
  const char *Message;
};

class LoadFailureTable : public TextBufferTest, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(LoadFailureTable, LeavesTheBufferAndSaysWhy) {
  const LoadFailure &Case = GetParam();
  WriteHostFile(Dir / "f.txt", Case.Bytes);
  fs::create_directory(Dir / "sub");
  // keep.txt does not exist; loading it gives the buffer a known path, which the failed load must
  // leave unchanged.
  ASSERT_EQ(LoadFileBuffer(u"fs0:\\keep.txt", TRUE), EFI_SUCCESS);
  EXPECT_EQ(LoadFileBuffer(Case.Path, FALSE), Case.Status);
  EXPECT_EQ(Status(), Case.Message);
  EXPECT_EQ(Narrow(gFileBuffer.Path), "fs0:\\keep.txt");
  EXPECT_FALSE(fs::exists(Dir / "none")) << "the probe made a directory";
}

// OddUcs2 has a mark followed by a single byte, which is half a 16-bit unit. The other two rows
// ignore f.txt and fail on the path itself.
const LoadFailure kLoadFailures[] = {
    {"OddUcs2", "\xFF\xFE\x41", u"fs0:\\f.txt", EFI_LOAD_ERROR, "File Format Wrong"},
    {"Directory", "", u"fs0:\\sub", EFI_INVALID_PARAMETER, "Directory Can Not Be Edited"},
    {"MissingDirectory", "", u"fs0:\\none\\x.txt", EFI_NOT_FOUND, "Invalid File Name or Current-working-directory"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoadFailureTable, ::testing::ValuesIn(kLoadFailures),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TextBufferTest, NewFileIsNotCreatedUntilSaved) {
  ASSERT_EQ(LoadFileBuffer(u"fs0:\\new.txt", FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Listing().empty());
  gFileBuffer.Modified = TRUE;
  ASSERT_EQ(StoreFileBuffer(u"fs0:\\new.txt"), EFI_SUCCESS);
  // A new buffer is saved as Unicode, so even with no text the file holds the two-byte mark.
  EXPECT_EQ(ReadHostFile(Dir / "new.txt"), std::string("\xFF\xFE", 2));
  EXPECT_EQ(Status(), "1 Lines Wrote");
}

TEST_F(TextBufferTest, UnmodifiedOwnFileIsNotWritten) {
  WriteHostFile(Dir / "f.txt", "abc\n");
  ASSERT_EQ(LoadFileBuffer(u"fs0:\\f.txt", FALSE), EFI_SUCCESS);
  gFileBuffer.FirstLine->Text[0] = u'X';  // changed behind the flag's back: must not reach the disk
  // The name differs from the loaded one only in case and must still count as the buffer's own
  // file, so the store succeeds without writing and the status from the load stays.
  EXPECT_EQ(StoreFileBuffer(u"fs0:\\F.TXT"), EFI_SUCCESS);
  EXPECT_EQ(ReadHostFile(Dir / "f.txt"), "abc\n");
  EXPECT_EQ(Status(), "2 Lines Read");
}

TEST_F(TextBufferTest, TypedLastLineTakesThePreviousLineEnd) {
  WriteHostFile(Dir / "f.txt", "a\n\rb");
  ASSERT_EQ(LoadFileBuffer(u"fs0:\\f.txt", FALSE), EFI_SUCCESS);
  TEXT_EDIT_LINE *Added = AppendTextLine();
  ASSERT_NE(Added, nullptr);
  // Room has to be made before Text is written; the test then sets Length itself.
  ASSERT_EQ(GrowTextLine(Added, 1), EFI_SUCCESS);
  Added->Text[0] = u'c';
  Added->Length = 1;
  gFileBuffer.Modified = TRUE;
  ASSERT_EQ(StoreFileBuffer(u"fs0:\\f.txt"), EFI_SUCCESS);
  // "b" had no end in the file; it takes the LF CR of the line before it.
  EXPECT_EQ(ReadHostFile(Dir / "f.txt"), "a\n\rb\n\rc");
}

// Lengths, not terminators, decide what is joined: "a\0b" and "c\0d" are three characters each and
// give six, zeros included.
TEST_F(TextBufferTest, JoinKeepsEmbeddedNulAndUnterminatedText) {
  WriteHostFile(Dir / "f.txt", std::string("a\0b\nc\0d", 7));
  ASSERT_EQ(LoadFileBuffer(u"fs0:\\f.txt", FALSE), EFI_SUCCESS);
  TEXT_EDIT_LINE *First = gFileBuffer.FirstLine;
  TEXT_EDIT_LINE *Second = BASE_CR(ListNext(&First->Entry), TEXT_EDIT_LINE, Entry);
  ASSERT_EQ(JoinTextLines(First, Second), EFI_SUCCESS);
  EXPECT_EQ(First->Length, 6u);
  // JoinTextLines leaves the second line in the list, so the caller removes it. Unlink first, so
  // the list never points at freed memory, then release the text before the line that holds its
  // pointer, and lower LineCount to match.
  ListUnlink(&Second->Entry);
  PoolRelease(Second->Text);
  PoolRelease(Second);
  gFileBuffer.LineCount--;
  gFileBuffer.Modified = TRUE;
  ASSERT_EQ(StoreFileBuffer(u"fs0:\\f.txt"), EFI_SUCCESS);
  EXPECT_EQ(ReadHostFile(Dir / "f.txt"), std::string("a\0bc\0d", 6));
}

TEST_F(TextBufferTest, ReadOnlyFileRefusesToSave) {
  WriteHostFile(Dir / "f.txt", "keep me\r\n");
  fs::permissions(Dir / "f.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // A read-only file still loads; the refusal comes at the store, which keeps Modified set so the
  // edits still count as unsaved.
  ASSERT_EQ(LoadFileBuffer(u"fs0:\\f.txt", FALSE), EFI_SUCCESS);
  EXPECT_TRUE(gFileBuffer.ReadOnly);
  gFileBuffer.Modified = TRUE;
  EXPECT_EQ(StoreFileBuffer(u"fs0:\\f.txt"), EFI_ACCESS_DENIED);
  EXPECT_EQ(Status(), "Read Only File Can Not Be Saved");
  EXPECT_TRUE(gFileBuffer.Modified);
  EXPECT_EQ(ReadHostFile(Dir / "f.txt"), "keep me\r\n");
  EXPECT_EQ(Listing(), std::vector<std::string>{"f.txt"});
}

TEST_F(TextBufferTest, DirectoryTargetIsNotReplaced) {
  fs::create_directory(Dir / "sub");
  WriteHostFile(Dir / "sub" / "inside", "x");
  ASSERT_EQ(LoadFileBuffer(u"fs0:\\f.txt", FALSE), EFI_SUCCESS);
  gFileBuffer.Modified = TRUE;
  EXPECT_EQ(StoreFileBuffer(u"fs0:\\sub"), EFI_LOAD_ERROR);
  EXPECT_EQ(Status(), "Directory Can Not Be Saved");
  EXPECT_EQ(ReadHostFile(Dir / "sub" / "inside"), "x");
}

class FullVolumeTest : public TextBufferTest {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which creates the volume from Options.
    Options.SpaceLimit = 6000;
    TextBufferTest::SetUp();
  }
};

// Old file of 2000 bytes on a volume of 6000; the new contents (about 7000 bytes) cannot be written.
TEST_F(FullVolumeTest, FailedWriteLeavesTheOldFileWhole) {
  // 222 lines of 9 bytes plus 2 make 2000. Replacing the 8 characters of the first line with 5000
  // gives 6992, over the limit of 6000.
  std::string Old = Repeat("old line\n", 222) + "xx";
  WriteHostFile(Dir / "f.txt", Old);
  ASSERT_EQ(LoadFileBuffer(u"fs0:\\f.txt", FALSE), EFI_SUCCESS);
  ASSERT_EQ(GrowTextLine(gFileBuffer.FirstLine, 5000), EFI_SUCCESS);
  for (UINTN I = 0; I < 5000; I++) gFileBuffer.FirstLine->Text[I] = u'n';
  gFileBuffer.FirstLine->Length = 5000;
  gFileBuffer.Modified = TRUE;
  EXPECT_EQ(StoreFileBuffer(u"fs0:\\f.txt"), EFI_LOAD_ERROR);
  EXPECT_EQ(Status(), "Write File Failed");
  EXPECT_TRUE(gFileBuffer.Modified);
  EXPECT_TRUE(ReadHostFile(Dir / "f.txt") == Old);
  EXPECT_EQ(Listing(), std::vector<std::string>{"f.txt"});

  // Once the text fits, the same save goes through.
  gFileBuffer.FirstLine->Length = 500;
  ASSERT_EQ(StoreFileBuffer(u"fs0:\\f.txt"), EFI_SUCCESS) << Status();
  // 2000 - 8 + 500 = 2492 bytes. Together with the old 2000 that is 4492, so both copies fit on
  // the volume at once.
  EXPECT_EQ(fs::file_size(Dir / "f.txt"), Old.size() - 8 + 500);
  EXPECT_EQ(Listing(), std::vector<std::string>{"f.txt"});
}

class IgnoredRenameTest : public TextBufferTest {
 protected:
  void SetUp() override {
    Options.IgnoreFileInfoChanges = TRUE;
    TextBufferTest::SetUp();
  }
};

// A volume that answers success to a rename and does nothing must not cost the old file.
TEST_F(IgnoredRenameTest, OldFileStays) {
  WriteHostFile(Dir / "f.txt", "precious\n");
  ASSERT_EQ(LoadFileBuffer(u"fs0:\\f.txt", FALSE), EFI_SUCCESS);
  // Cuts the first line to "pre", so a save that reached f.txt would show up as different bytes.
  gFileBuffer.FirstLine->Length = 3;
  gFileBuffer.Modified = TRUE;
  // The store has to report failure even though the volume answered success to the rename, and the
  // listing below shows that its new copy is gone too.
  EXPECT_EQ(StoreFileBuffer(u"fs0:\\f.txt"), EFI_LOAD_ERROR);
  EXPECT_EQ(ReadHostFile(Dir / "f.txt"), "precious\n");
  EXPECT_EQ(Listing(), std::vector<std::string>{"f.txt"});
}

}  // namespace
