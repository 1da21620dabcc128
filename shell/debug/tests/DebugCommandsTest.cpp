// The Debug1 commands end to end: the shell engine in the test program over a host volume and the host
// variable store. dmpstore files are read and crafted by an independent Python reader and writer (CRC by
// zlib); compressed files are checked with the platform decoder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/console/Console.h"
#include "host/debug/Debug.h"
#include "network/iscsi/IscsiAttempt.h"
#include "shell/debug/Compress.h"
#include "shell/core/Mappings.h"
#include "shell/core/tests/InProcessShell.h"
#include "shell/support/HandleIndex.h"
#include "uefi/Protocol/BlockIo.h"
#include "shell/debug/tests/HostCommand.h"

// The tests drive the shell through in_process_shell, so this entry point has nothing to do but
// return success.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;
using in_process_shell::Narrow;
using in_process_shell::ReadHostFile;
using in_process_shell::Widen;
using in_process_shell::WriteHostFile;

// The sum of the UEFI attribute bits non-volatile (1), boot service access (2) and runtime access
// (4). Tests that pass 3 leave out runtime access, and those that pass 2 keep boot service access
// alone.
constexpr UINT32 kNvBsRt = 7;
// The UEFI global variable GUID. It is the one dmpstore and setvar use here when the command line
// names neither -guid nor -all.
const EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// A second GUID for variables that a plain dmpstore must not touch. It must stay equal to
// kVendorText, which the same tests paste into command lines and JSON.
const EFI_GUID kVendor = {0x12345678, 0x9ABC, 0xDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
// The lower case form of kVendor, as the Python reader prints it. The shell prints GUIDs in upper
// case, so expectations on shell output spell it out again in upper case.
const char *kVendorText = "12345678-9abc-def0-1122-334455667788";

// Makes a new directory under /tmp. mkdtemp writes the chosen name over the X characters, so it
// gets a writable, zero-terminated copy rather than the string itself. An empty path means
// failure, and the fixtures assert on that before they boot.
fs::path MakeScratch(const char *Name) {
  std::string Template = std::string("/tmp/") + Name + "-XXXXXX";
  std::vector<char> Buffer(Template.begin(), Template.end());
  Buffer.push_back(0);
  if (mkdtemp(Buffer.data()) == nullptr) return {};
  return fs::path(Buffer.data());
}

using Outcome = in_process_shell::LineOutcome;

bool Has(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }

using host_command::Capture;

// The path is in single quotes for the host shell, so a source directory with spaces works.
// Subcommand and arguments are appended after it by Python().
std::string FileTool() { return std::string("python3 '") + EFI_SOURCE_DIR + "/shell/debug/tests/dmpstore_file.py'"; }

// One scratch directory is the host volume, and one machine runs over it at a time. Boot and Halt
// may be called many times in a test, which is how tests restart the machine or let host tools
// look at its files. The directory outlives those restarts.
class DebugCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Volume = MakeScratch("debug-cmds");
    ASSERT_FALSE(Volume.empty());
    Boot("");
  }
  // The machine goes down before its volume is deleted. The error_code form of remove_all keeps a
  // leftover file from throwing out of the teardown.
  void TearDown() override {
    Halt();
    std::error_code Ignored;
    fs::remove_all(Volume, Ignored);
  }
  // Starts a machine over Volume. Store is the path of the variable store file, and callers pass
  // an empty string when no store has to outlive the machine. Disks are image files added as block
  // devices. Call Halt first when a machine is already up.
  void Boot(const std::string &Store, const std::vector<std::string> &Disks = {}) {
    host::MachineConfig Config;
    Config.Volumes = {Volume.string()};
    Config.Disks = Disks;
    Config.VariableStore = Store;
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    ASSERT_EQ(BuildStartupMappings(), EFI_SUCCESS);
    // Set after both assertions, since an ASSERT returns from Boot at once. Halt reads this flag
    // to decide whether there is a machine to stop.
    Running = true;
    // Makes the volume current, so test lines can give bare names such as log.txt for files
    // written with WriteHostFile(Volume / ...).
    Run("fs0:");
  }
  // Can be called twice: tests that halt by themselves are halted again by TearDown, and the flag
  // turns the second call into nothing. The handle index is dropped while the machine whose
  // handles it numbers is still up.
  void Halt() {
    if (!Running) return;
    FreeHandleIndex();
    in_process_shell::Stop();
    Running = false;
  }
  Outcome Run(const std::string &Line) { return in_process_shell::RunLine(Line); }
  // Sets a variable directly through the runtime services, not through the command under test. The
  // length comes from Data.size(), so zeros inside the data are stored. A failed ASSERT ends this
  // helper but not the test that called it.
  void SetVar(const std::u16string &Name, const EFI_GUID &Guid, const std::string &Data, UINT32 Attributes = kNvBsRt) {
    // The cast is there because SetVariable takes its data through a non-const pointer.
    ASSERT_EQ(gRT->SetVariable(Name.c_str(), &Guid, Attributes, Data.size(), const_cast<char *>(Data.data())),
              EFI_SUCCESS);
  }
  // The data, or "<absent>".
  std::string GetVar(const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes = nullptr) {
    char Buffer[4096];
    // In and out: the room in Buffer before the call, the length of the data after it. The result
    // string is cut to that length, so zero bytes in the data survive.
    UINTN Size = sizeof(Buffer);
    UINT32 Attr = 0;
    // Any status but success reads as absent, and Attributes is then left alone. That is why
    // callers set their own variable to 0 first.
    if (gRT->GetVariable(Name.c_str(), &Guid, &Attr, &Size, Buffer) != EFI_SUCCESS) return "<absent>";
    if (Attributes != nullptr) *Attributes = Attr;
    return std::string(Buffer, Size);
  }
  // Arguments go through the host shell as they are, so callers put single quotes around paths and
  // JSON. Code receives the tool's result, which the tests take as 0 for a well-formed file and
  // non-zero for a damaged one.
  std::string Python(const std::string &Arguments, int *Code) { return Capture(FileTool() + " " + Arguments, Code); }

  fs::path Volume;
  bool Running = false;
};

// ---- eficompress and efidecompress ----

TEST_F(DebugCommandsTest, CompressAndDecompressRoundTripAndReplaceLongerOutputs) {
  std::string Text;
  // 7919 shares no factor with 1000, so the numbers run 0, 919, 838 and so on through all of 0 to
  // 999 before they repeat. The 2000 lines make 49,780 bytes whose wording repeats and whose
  // numbers do not follow a simple run.
  for (int Line = 0; Line < 2000; Line++) Text += "line " + std::to_string(Line * 7919 % 1000) + " of the boot log\n";
  WriteHostFile(Volume / "log.txt", Text);
  // Older, longer outputs: a write over them must not leave their tails.
  WriteHostFile(Volume / "log.cmp", std::string(200000, 'X'));
  // 200,000 bytes is longer than both the text and its compressed form, so a write that did not
  // shorten the file would leave Y characters behind the 49,780 expected bytes.
  WriteHostFile(Volume / "back.txt", std::string(200000, 'Y'));

  Outcome Out = Run("eficompress log.txt log.cmp");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  std::string Packed = ReadHostFile(Volume / "log.cmp");
  std::vector<uint8_t> Expanded;
  // The platform decoder judges the compressed file on its own, before efidecompress is tried. A
  // mistake shared by the two shell commands would otherwise cancel out.
  ASSERT_EQ(host::debug::DecompressBytes(std::vector<uint8_t>(Packed.begin(), Packed.end()), Expanded), EFI_SUCCESS);
  EXPECT_EQ(std::string(Expanded.begin(), Expanded.end()), Text);
  // Guards against output that decodes well but hardly compresses: for 49,780 bytes of input the
  // file must stay under 16,593.
  EXPECT_LT(Packed.size(), Text.size() / 3);

  Out = Run("efidecompress log.cmp back.txt");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(ReadHostFile(Volume / "back.txt"), Text);
  // Neither command may leave a side file ending in .part or .old next to its output. The search
  // covers the whole path, which is fine because the scratch directory's own name holds no dot.
  for (auto &Entry : fs::directory_iterator(Volume)) {
    EXPECT_EQ(Entry.path().string().find(".part"), std::string::npos) << Entry.path();
    EXPECT_EQ(Entry.path().string().find(".old"), std::string::npos) << Entry.path();
  }
}

TEST_F(DebugCommandsTest, EmptyFileCompressesToAHeaderThatDecompressionRefuses) {
  WriteHostFile(Volume / "empty.bin", "");
  EXPECT_EQ(Run("eficompress empty.bin empty.cmp").LastError, "0x0");
  // Even an empty input has a full stream: 8 bytes of header, 7 bytes for one empty block and the
  // final zero byte make 16.
  EXPECT_EQ(ReadHostFile(Volume / "empty.cmp").size(), 16u);
  // An original size of 0 is what "not a compressed file" means to efidecompress.
  Outcome Out = Run("efidecompress empty.cmp out.bin");
  EXPECT_EQ(Out.LastError, "0xE");
  EXPECT_TRUE(Has(Out.Output, "does not appear to be a compressed file")) << Out.Output;
}

// One command line with what it must give, shared by the argument tests of many commands.
// LastError is compared as text, so "0x2" must match the shell's own spelling. Each string in
// Shown has to occur somewhere in the output, in no fixed order.
struct LineCase {
  const char *Line;
  const char *LastError;
  std::vector<const char *> Shown;
};

// Runs refused lines of both compression commands over one fixed set of files. A line that
// succeeds does not belong in this suite, because the test also checks that nothing was written.
class CompressionMessages : public DebugCommandsTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(CompressionMessages, ResultAndMessage) {
  WriteHostFile(Volume / "plain.txt", "plain text, not compressed at all\n");
  WriteHostFile(Volume / "keep.txt", "old contents");
  fs::create_directories(Volume / "dir");
  // A compressed stream cut short: its header promises more than the body holds.
  std::string Text(5000, 'q');
  // Replaces every seventh character: position 0 becomes a, 7 becomes h, 14 becomes o, 21 becomes
  // v and 28 becomes c. The text is then more than a single run of q.
  for (size_t Index = 0; Index < Text.size(); Index += 7) Text[Index] = static_cast<char>('a' + Index % 26);
  WriteHostFile(Volume / "text.txt", Text);
  ASSERT_EQ(Run("eficompress text.txt good.cmp").LastError, "0x0");
  std::string Good = ReadHostFile(Volume / "good.cmp");
  // Keeps the header whole and drops the second half of the file, so the sizes written in the
  // header no longer fit the file's length.
  WriteHostFile(Volume / "cut.cmp", Good.substr(0, Good.size() / 2));

  const LineCase &Case = GetParam();
  Outcome Out = Run(Case.Line);
  EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
  for (const char *Part : Case.Shown)
    EXPECT_TRUE(Has(Out.Output, Part)) << Case.Line << ": " << Part << "\n" << Out.Output;
  // Checked after each row, also for rows that do not name keep.txt. The rows that do name it must
  // find their fault before they replace the file.
  EXPECT_EQ(ReadHostFile(Volume / "keep.txt"), "old contents") << "a failed command left its output as it was";
  EXPECT_FALSE(fs::exists(Volume / "new.bin")) << "a failed command made no output";
}

// Wrong argument counts, unknown flags and directories give 0x2. A missing source, or one that is
// not a compressed stream, gives 0xE. The row with cut.cmp belongs to the second group: a wrong
// size in the header is noticed before any decoding, unlike the damaged body in the test below.
INSTANTIATE_TEST_SUITE_P(
    Debug1, CompressionMessages,
    ::testing::Values(
        LineCase{"eficompress plain.txt", "0x2", {"eficompress: Too few arguments."}},
        LineCase{"eficompress a b c", "0x2", {"eficompress: Too many arguments."}},
        LineCase{"eficompress nosuch.txt new.bin", "0xE", {"eficompress: File not found - 'nosuch.txt'"}},
        LineCase{"eficompress dir new.bin", "0x2", {"eficompress: Directories are not permitted - 'dir'"}},
        LineCase{"eficompress plain.txt dir", "0x2", {"eficompress: Directories are not permitted - 'dir'"}},
        LineCase{"eficompress -x plain.txt new.bin", "0x2", {"eficompress: Unknown flag - '-x'"}},
        LineCase{"efidecompress plain.txt keep.txt",
                 "0xE",
                 {"The file does not appear to be a compressed file.  Cannot continue. \"plain.txt\""}},
        LineCase{"efidecompress cut.cmp keep.txt", "0xE", {"does not appear to be a compressed file"}},
        LineCase{"efidecompress nosuch.cmp new.bin", "0xE", {"efidecompress: File not found - 'nosuch.cmp'"}},
        LineCase{"efidecompress good.cmp", "0x2", {"efidecompress: Too few arguments."}}));

TEST_F(DebugCommandsTest, CorruptBodyFailsDecompressionAndKeepsTheOldOutput) {
  std::string Text;
  // Squares modulo 26 repeat every 26 characters, so this text may pack into very few bytes. The
  // damage loop further down therefore checks Packed.size() as well as its own end of 40. The
  // largest square, 2999 times 2999, still fits an int.
  for (int Index = 0; Index < 3000; Index++) Text += static_cast<char>('a' + (Index * Index) % 26);
  WriteHostFile(Volume / "text.txt", Text);
  ASSERT_EQ(Run("eficompress text.txt good.cmp").LastError, "0x0");
  std::string Packed = ReadHostFile(Volume / "good.cmp");
  // Damage the first block's tables; the header still promises the same sizes.
  for (size_t Index = 10; Index < 40 && Index < Packed.size(); Index++) Packed[Index] = static_cast<char>(0xFF);
  WriteHostFile(Volume / "bad.cmp", Packed);
  WriteHostFile(Volume / "keep.txt", "old contents");
  Outcome Out = Run("efidecompress bad.cmp keep.txt");
  // Not the 0xE of a file that does not look compressed: the header passes its checks here and the
  // decoder itself gives up. By then the command must not yet have touched keep.txt.
  EXPECT_EQ(Out.LastError, "0x7") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Unable to decompress: ")) << Out.Output;
  EXPECT_EQ(ReadHostFile(Volume / "keep.txt"), "old contents");
}

// ---- dmpstore ----

class DmpStoreMessages : public DebugCommandsTest, public ::testing::WithParamInterface<LineCase> {};

// The directory and one global variable are all the rows need. Rows for no match rely on Lang
// being no match for NoSuchName.
TEST_P(DmpStoreMessages, ResultAndMessage) {
  fs::create_directories(Volume / "dir");
  // Three bytes, which the last table row expects back as DataSize 0x03 and the dump 65 6E 67.
  SetVar(u"Lang", kGlobal, "eng");
  const LineCase &Case = GetParam();
  Outcome Out = Run(Case.Line);
  EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
  for (const char *Part : Case.Shown)
    EXPECT_TRUE(Has(Out.Output, Part)) << Case.Line << ": " << Part << "\n" << Out.Output;
}

// The message for no match names just the filters in force: GUID and name by default, the name
// alone with -all, the GUID alone with -guid. In standard format the same case still prints one
// VariableInfo line, with the asked name and GUID and three empty fields for attributes, size and
// data. Conflicts that involve loading or saving name the pair as '-l or -s' whichever of the two
// was typed.
INSTANTIATE_TEST_SUITE_P(
    Debug1, DmpStoreMessages,
    ::testing::Values(
        LineCase{"dmpstore -all -guid 12345678-9abc-def0-1122-334455667788",
                 "0x2",
                 {"dmpstore: Flags conflict with - '-all' and '-guid'"}},
        LineCase{"dmpstore -l a -s b", "0x2", {"dmpstore: Flags conflict with - '-l' and '-s'"}},
        LineCase{"dmpstore -s a -d", "0x2", {"dmpstore: Flags conflict with - '-l or -s' and '-d'"}},
        LineCase{"dmpstore -l a -sfo", "0x2", {"dmpstore: Flags conflict with - '-l or -s' and '-sfo'"}},
        LineCase{"dmpstore a b", "0x2", {"dmpstore: Too many arguments."}},
        LineCase{"dmpstore -z", "0x2", {"dmpstore: Unknown flag - '-z'"}},
        LineCase{"dmpstore -guid 1234", "0x2", {"dmpstore: Invalid argument - '1234'"}},
        LineCase{"dmpstore -guid 12345678-9abc-def0-1122-33445566778", "0x2", {"dmpstore: Invalid argument"}},
        LineCase{"dmpstore -s", "0x2", {"dmpstore: Missing argument for flag - '-s'"}},
        LineCase{"dmpstore -l", "0x2", {"dmpstore: Missing argument for flag - '-l'"}},
        LineCase{"dmpstore -l nosuch.bin", "0x2", {"dmpstore: Cannot open file - 'nosuch.bin'"}},
        LineCase{"dmpstore -l dir", "0x2", {"dmpstore: The file 'dir' is a directory."}},
        LineCase{"dmpstore -s dir", "0x2", {"dmpstore: The file 'dir' is a directory."}},
        LineCase{"dmpstore NoSuchName",
                 "0xE",
                 {"dmpstore: No matching variables found. Guid 8BE4DF61-93CA-11D2-AA0D-00E098032B8C, Name NoSuchName"}},
        LineCase{"dmpstore -all NoSuchName", "0xE", {"dmpstore: No matching variables found. Name NoSuchName"}},
        LineCase{"dmpstore -guid 12345678-9abc-def0-1122-334455667788",
                 "0xE",
                 {"dmpstore: No matching variables found. Guid 12345678-9ABC-DEF0-1122-334455667788"}},
        LineCase{"dmpstore -sfo NoSuchName",
                 "0xE",
                 {"ShellCommand,\"dmpstore\"",
                  "VariableInfo,\"NoSuchName\",\"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\",\"\",\"\",\"\""}},
        LineCase{"dmpstore -all -sfo NoSuch*", "0xE", {"VariableInfo,\"NoSuch*\",\"\",\"\",\"\",\"\""}},
        LineCase{"dmpstore Lang", "0x0", {"Variable NV+RT+BS '", ":Lang' DataSize = 0x03", "65 6E 67"}}));

// The five variables each meet or miss one filter. Boot0001 and Boot0002 match Boot000* but differ
// in attributes, BootOrder fails the pattern, Boot0003 matches it under another GUID, and Other
// has boot service access alone.
TEST_F(DebugCommandsTest, ShowSelectsByPatternAndGuidAndPrintsStandardFormat) {
  SetVar(u"Boot0001", kGlobal, "one");
  SetVar(u"Boot0002", kGlobal, "two", 3);
  // The explicit length of 4 matters: without it the string would end at the first zero byte.
  SetVar(u"BootOrder", kGlobal, std::string("\x01\x00\x02\x00", 4));
  SetVar(u"Boot0003", kVendor, "vendor");
  SetVar(u"Other", kGlobal, "x", 2);

  Outcome Out = Run("dmpstore Boot000*");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_TRUE(Has(Out.Output, ":Boot0001' DataSize = 0x03")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Variable NV+BS '")) << Out.Output;
  EXPECT_FALSE(Has(Out.Output, "Boot0003")) << "other GUIDs only with -all";
  EXPECT_FALSE(Has(Out.Output, "BootOrder"));

  // -all lifts the GUID filter, so the vendor's Boot0003 is found. Its record lists attributes 0x7
  // before size 0x6, and the data is the word vendor as hex digits without spaces.
  Out = Run("dmpstore -all -sfo Boot0003");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_TRUE(Has(Out.Output, "ShellCommand,\"dmpstore\"")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output,
                  "VariableInfo,\"Boot0003\","
                  "\"12345678-9ABC-DEF0-1122-334455667788\",\"0x7\",\"0x6\",\"76656e646f72\""))
      << Out.Output;

  Out = Run("dmpstore Other");
  EXPECT_TRUE(Has(Out.Output, "Variable BS '")) << Out.Output;
}

TEST_F(DebugCommandsTest, SfoOutputReadsBackThroughParse) {
  SetVar(u"Timeout", kGlobal, std::string("\x05\x00", 2));
  // Counting the record's name as column 1, column 5 is the data size and column 6 the data. The
  // two stored bytes 05 00 must come back as 0500 and 0x2, through a redirected file and a second
  // command.
  WriteHostFile(Volume / "run.nsh",
                "dmpstore -sfo Timeout > out.txt\r\nparse out.txt VariableInfo 6\r\nparse out.txt VariableInfo 5\r\n");
  Outcome Out = Run("run.nsh");
  EXPECT_TRUE(Has(Out.Output, "0500")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "0x2")) << Out.Output;
}

TEST_F(DebugCommandsTest, DeleteRemovesOnlyTheSelectedVariablesAndReportsEach) {
  SetVar(u"Boot0001", kGlobal, "one");
  SetVar(u"Boot0002", kGlobal, "two");
  SetVar(u"Keep", kGlobal, "k");
  // The question mark stands for one character, so both Boot variables match and Keep does not.
  // The report is one line per variable with its own status.
  Outcome Out = Run("dmpstore -d Boot000?");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Delete variable '8BE4DF61-93CA-11D2-AA0D-00E098032B8C:Boot0001': Success"))
      << Out.Output;
  EXPECT_EQ(GetVar(u"Boot0001", kGlobal), "<absent>");
  EXPECT_EQ(GetVar(u"Boot0002", kGlobal), "<absent>");
  EXPECT_EQ(GetVar(u"Keep", kGlobal), "k");
}

// Deleting while the store is being listed could make a walk lose its place. With 600 names,
// checking the first and the last shows that the command got through the whole list.
TEST_F(DebugCommandsTest, HundredsOfVariablesAreWalkedAndDeleted) {
  for (int Index = 0; Index < 600; Index++) {
    std::u16string Name = Widen("Many" + std::to_string(Index));
    SetVar(Name, kVendor, "v", 3);
  }
  Outcome Out = Run("dmpstore -guid 12345678-9abc-def0-1122-334455667788 -d Many*");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_EQ(GetVar(u"Many0", kVendor), "<absent>");
  EXPECT_EQ(GetVar(u"Many599", kVendor), "<absent>");
}

TEST_F(DebugCommandsTest, IscsiChapSecretsAreMaskedWhenShownAndKeptWhenSaved) {
  // Zero-filled first, because the copies below bring no terminator: the bytes after the 9 or 15
  // copied ones have to be zero already.
  ISCSI_ATTEMPT_RECORD Record = {};
  Record.AttemptIndex = 1;
  std::memcpy(Record.ChapName, "initiator", 9);
  std::memcpy(Record.ChapSecret, "SECRETVALUE1234", 15);
  std::memcpy(Record.ReverseChapSecret, "REVERSESECRET99", 15);
  std::string Bytes(reinterpret_cast<const char *>(&Record), sizeof(Record));
  SetVar(u"Attempt 1", gIscsiInitiatorNameGuid, Bytes, 3);

  // -all is needed because the record is stored under the iSCSI initiator's GUID, not the global
  // one.
  Outcome Out = Run("dmpstore -all");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_TRUE(Has(Out.Output, "Attempt 1")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "initiator"));
  // Both secrets contain the word SECRET, so one search of the character column covers them. The
  // hex column is searched apart, for 53 45 43 52, the bytes of SECR.
  EXPECT_FALSE(Has(Out.Output, "SECRET")) << Out.Output;
  EXPECT_FALSE(Has(Out.Output, "53 45 43 52")) << "not even as hex";
  Out = Run("dmpstore -all -sfo \"Attempt 1\"");
  // Standard format prints the data without spaces, so the search string is the packed hex of
  // SECRE. Masked bytes come out as 2a, the asterisk.
  EXPECT_FALSE(Has(Out.Output, "5345435245")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "2a2a2a2a")) << Out.Output;

  // Masking belongs to the display. A save must hold the true bytes, or loading the file again
  // would overwrite the secret with asterisks.
  ASSERT_EQ(Run("dmpstore -all -s attempts.bin").LastError, "0x0");
  int Code = 0;
  std::string Records = Python("read '" + (Volume / "attempts.bin").string() + "'", &Code);
  ASSERT_EQ(Code, 0) << Records;
  std::string Hex;
  // Spells the secret as lower case hex, the form in which the reader prints data. The unsigned
  // type keeps a byte of 0x80 or more from being widened to a negative number.
  for (unsigned char Char : std::string("SECRETVALUE1234")) {
    char Two[3];
    std::snprintf(Two, sizeof(Two), "%02x", Char);
    Hex += Two;
  }
  EXPECT_TRUE(Has(Records, Hex)) << "the file keeps the real secret";
  EXPECT_EQ(GetVar(u"Attempt 1", gIscsiInitiatorNameGuid), Bytes) << "the store keeps it too";
}

TEST_F(DebugCommandsTest, SavedFilesReadBackWithTheIndependentReader) {
  SetVar(u"Boot0001", kGlobal, std::string("\x01\x02\x03", 3));
  SetVar(u"Vendor", kVendor, "vendor-data", 3);
  WriteHostFile(Volume / "old.bin", std::string(5000, 'Z'));  // an older save file is replaced
  Outcome Out = Run("dmpstore -all -s old.bin");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Save variable to file: old.bin.")) << Out.Output;
  int Code = 0;
  // The reader fails on stray bytes after the last record, so a tail of the 5000 Z characters left
  // from the older file would show up as a non-zero code.
  std::string Records = Python("read '" + (Volume / "old.bin").string() + "'", &Code);
  ASSERT_EQ(Code, 0) << Records;
  // Matches one whole record as text, so the reader's key order and lower case GUID are part of
  // the expectation. The attributes must be those given to SetVar, 7 here and 3 below.
  EXPECT_TRUE(Has(Records,
                  "{\"attributes\": 7, \"data\": \"010203\", \"guid\": \"8be4df61-93ca-11d2-aa0d-00e098032b8c\", "
                  "\"name\": \"Boot0001\"}"))
      << Records;
  EXPECT_TRUE(Has(Records, "{\"attributes\": 3, \"data\": \"76656e646f722d64617461\", \"guid\": \"" +
                               std::string(kVendorText) + "\", \"name\": \"Vendor\"}"))
      << Records;
}

TEST_F(DebugCommandsTest, CraftedFilesLoadAndOnlyGlobalRecordsWithoutAll) {
  // The text ends up inside single quotes on a host command line, so it must hold no single quote
  // itself.
  std::string Json = std::string(
                         "[{\"name\": \"Boot0009\", \"guid\": \"8be4df61-93ca-11d2-aa0d-00e098032b8c\", "
                         "\"attributes\": 7, \"data\": \"0a0b\"}, {\"name\": \"Vend\", \"guid\": \"") +
                     kVendorText + "\", \"attributes\": 3, \"data\": \"ff\"}]";
  int Code = 0;
  Python("write '" + Json + "' '" + (Volume / "in.bin").string() + "'", &Code);
  ASSERT_EQ(Code, 0);
  // Without -all the load takes the records of the global GUID and passes over the others. The
  // skipped Vend record is not an error: the command still ends with 0x0.
  Outcome Out = Run("dmpstore -l in.bin");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Load and set variables from file: in.bin.")) << Out.Output;
  EXPECT_EQ(GetVar(u"Boot0009", kGlobal), std::string("\x0a\x0b", 2));
  EXPECT_EQ(GetVar(u"Vend", kVendor), "<absent>");
  // Loads the same file again. Boot0009 exists by now, and setting it once more must not count as
  // a failure either.
  Out = Run("dmpstore -all -l in.bin");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  UINT32 Attributes = 0;
  EXPECT_EQ(GetVar(u"Vend", kVendor, &Attributes), "\xff");
  EXPECT_EQ(Attributes, 3u);
}

// One way to damage a file of two records that is otherwise well formed. Name also becomes part of
// the test's name, so it must stay unique within the table.
struct CorruptCase {
  const char *Name;
  std::string Damage;  // JSON fields added to the second record, or a tail record
};

class CorruptLoadFiles : public DebugCommandsTest, public ::testing::WithParamInterface<CorruptCase> {};

// Checks that dmpstore validates the whole file before it sets anything. The damage sits in or
// after the second record, so a loader that set records as it read them would already have stored
// First.
TEST_P(CorruptLoadFiles, AreRefusedWholeAndSetNothing) {
  const CorruptCase &Case = GetParam();
  std::string First = "{\"name\": \"First\", \"guid\": \"8be4df61-93ca-11d2-aa0d-00e098032b8c\", \"data\": \"01\"}";
  // Left without its closing brace on purpose. Each Damage string adds fields and then closes the
  // object, or closes it and appends a tail entry.
  std::string Second = "{\"name\": \"Second\", \"guid\": \"8be4df61-93ca-11d2-aa0d-00e098032b8c\", \"data\": \"0203\"";
  std::string Json = "[" + First + ", " + Second + Case.Damage + "]";
  int Code = 0;
  std::string Log = Python("write '" + Json + "' '" + (Volume / "bad.bin").string() + "'", &Code);
  ASSERT_EQ(Code, 0) << Log;
  Outcome Out = Run("dmpstore -l bad.bin");
  EXPECT_EQ(Out.LastError, "0xA") << Case.Name << "\n" << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "dmpstore: Incorrect file format.")) << Case.Name << "\n" << Out.Output;
  // This is the heart of the test: First is undamaged, yet it must not appear in the store.
  EXPECT_EQ(GetVar(u"First", kGlobal), "<absent>") << Case.Name << ": the good record before the damage was set";
  // The independent reader agrees the file is damaged.
  Python("read '" + (Volume / "bad.bin").string() + "' 2>/dev/null", &Code);
  EXPECT_NE(Code, 0) << Case.Name;
}

// Each row breaks one rule of the record layout. The odd name has 7 bytes where names are 16-bit
// characters. The wrapping row gives 4294967294 and 40, whose 32-bit sum is 38, so a check on the
// sum alone would accept it. An empty name, a name without its final zero and a name with a zero
// in the middle are refused as well, and so are 3 or 8 stray bytes after a good record.
INSTANTIATE_TEST_SUITE_P(
    Debug1, CorruptLoadFiles,
    ::testing::Values(CorruptCase{"flipped CRC", ", \"crc\": 305419896}"},
                      CorruptCase{"three extra bytes", "}, {\"tail\": \"000102\"}"},
                      CorruptCase{"a lone short header", "}, {\"tail\": \"0400000000000000\"}"},
                      CorruptCase{"odd name size", ", \"raw_name\": \"53006500630000\"}"},
                      CorruptCase{"name size 0", ", \"raw_name\": \"\"}"},
                      CorruptCase{"name without its zero", ", \"raw_name\": \"53006500\"}"},
                      CorruptCase{"zero inside the name", ", \"raw_name\": \"530000006500630000000000\"}"},
                      CorruptCase{"name size past the end", ", \"name_size\": 4000}"},
                      CorruptCase{"data size past the end", ", \"data_size\": 4294967295}"},
                      CorruptCase{"sizes whose sum wraps 32 bits", ", \"name_size\": 4294967294, \"data_size\": 40}"}),
    [](const ::testing::TestParamInfo<CorruptCase> &Info) {
      // Test names may hold letters, digits and underscores, so anything else becomes an
      // underscore: "flipped CRC" turns into flipped_CRC.
      std::string Name;
      for (char Char : std::string(Info.param.Name))
        Name += std::isalnum(static_cast<unsigned char>(Char)) ? Char : '_';
      return Name;
    });

TEST_F(DebugCommandsTest, SaveAndLoadRoundTripBetweenTwoVariableStores) {
  // SetUp has already booted a machine without a store file, so it is stopped before one with a
  // named store can start.
  Halt();
  // The stores lie beside the volume, not in it. They stay out of fs0:, where all.bin is, and
  // TearDown does not remove them, so the end of the test does.
  fs::path StoreA = Volume.parent_path() / (Volume.filename().string() + "-a.store");
  fs::path StoreB = Volume.parent_path() / (Volume.filename().string() + "-b.store");
  Boot(StoreA.string());
  SetVar(u"Boot0001", kGlobal, std::string("\x09\x00\x00\x00", 4));
  SetVar(u"Vendor1", kVendor, std::string(300, 'v'), 3);
  Outcome Out = Run("dmpstore -all -s all.bin");
  ASSERT_EQ(Out.LastError, "0x0") << Out.Output;
  Halt();

  Boot(StoreB.string());
  // Shows that the second store starts without the variable. Otherwise the load below would prove
  // nothing.
  EXPECT_EQ(GetVar(u"Vendor1", kVendor), "<absent>");
  Out = Run("dmpstore -all -l all.bin");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  UINT32 Attributes = 0;
  EXPECT_EQ(GetVar(u"Boot0001", kGlobal, &Attributes), std::string("\x09\x00\x00\x00", 4));
  EXPECT_EQ(Attributes, kNvBsRt);
  EXPECT_EQ(GetVar(u"Vendor1", kVendor, &Attributes), std::string(300, 'v'));
  EXPECT_EQ(Attributes, 3u);
  // Stops and starts the machine on the same store file, so what is read next comes from the file
  // and not from the memory of the machine that loaded it.
  Halt();
  // Persisted in store B across a reboot.
  Boot(StoreB.string());
  EXPECT_EQ(GetVar(u"Vendor1", kVendor), std::string(300, 'v'));
  // The machine lets go of store B before the files are removed. TearDown's own Halt then finds
  // nothing to do.
  Halt();
  std::error_code Ignored;
  for (const fs::path &Store : {StoreA, StoreB}) {
    fs::remove(Store, Ignored);
    // A second file with .state added to the store's name is removed too. Failures are ignored, so
    // it does not matter if there is none.
    fs::remove(Store.string() + ".state", Ignored);
  }
}

// ---- setvar ----

struct SetVarCase {
  const char *Line;
  const char *LastError;
  // Rows whose data contains zeros build this with an explicit length, since a plain literal would
  // stop at the first one.
  std::string Stored;  // the bytes of Var afterwards ("<absent>" when not set)
  UINT32 Attributes;   // checked when set
};

class SetVarForms : public DebugCommandsTest, public ::testing::WithParamInterface<SetVarCase> {};

// Runs one setvar line, then reads Var back through the runtime services. The stored bytes are
// compared, not the command's own report of them. Each row relies on Var being absent when its
// test starts.
TEST_P(SetVarForms, StoreTheBytesInTheHostStore) {
  const SetVarCase &Case = GetParam();
  Outcome Out = Run(Case.Line);
  EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
  UINT32 Attributes = 0;
  EXPECT_EQ(GetVar(u"Var", kGlobal, &Attributes), Case.Stored) << Case.Line;
  if (Case.Stored != "<absent>") EXPECT_EQ(Attributes, Case.Attributes) << Case.Line;
}

// A number takes as many bytes as its written digits need, rounded up to 1, 2, 4 or 8 and stored
// low byte first: 0x0001 gives 2 bytes, 0x12345 gives 4, and 17 digits are refused. S stores 8-bit
// text, L 16-bit text, H hex pairs and P a device path with its end node, 20 plus 4 bytes here.
// Without a prefix, AB is read as hex and XY, which is not hex, as text. Several parts are joined
// in order. -rt with -nv gives 7, so -rt brings boot service access along.
INSTANTIATE_TEST_SUITE_P(
    Debug1, SetVarForms,
    ::testing::Values(
        SetVarCase{"setvar Var -bs =0x1234", "0x0", std::string("\x34\x12", 2), 2},
        SetVarCase{"setvar Var -bs =0x0001", "0x0", std::string("\x01\x00", 2), 2},
        SetVarCase{"setvar Var -bs =0x1", "0x0", "\x01", 2},
        SetVarCase{"setvar Var -bs =0x12345", "0x0", std::string("\x45\x23\x01\x00", 4), 2},
        SetVarCase{"setvar Var -bs =0x123456789", "0x0", std::string("\x89\x67\x45\x23\x01\x00\x00\x00", 8), 2},
        SetVarCase{"setvar Var -bs =SAB", "0x0", "AB", 2},
        SetVarCase{"setvar Var -bs =LAB", "0x0", std::string("A\0B\0", 4), 2},
        SetVarCase{"setvar Var -bs =H0A0B", "0x0", "\x0a\x0b", 2},
        SetVarCase{"setvar Var -bs =0A0B", "0x0", "\x0a\x0b", 2}, SetVarCase{"setvar Var -bs =AB", "0x0", "\xab", 2},
        SetVarCase{"setvar Var -bs =XY", "0x0", "XY", 2},
        SetVarCase{"setvar Var -rt -nv =0x01 =SAB =H0C", "0x0",
                   "\x01"
                   "AB\x0c",
                   7},
        SetVarCase{"setvar Var -bs =PVenHw(12345678-9ABC-DEF0-1122-334455667788)", "0x0",
                   std::string("\x01\x04\x14\x00\x78\x56\x34\x12\xbc\x9a\xf0\xde\x11\x22\x33\x44\x55\x66\x77\x88"
                               "\x7f\xff\x04\x00",
                               24),
                   2},
        SetVarCase{"setvar Var -bs =0x12345678901234567", "0xF", "<absent>", 0},
        SetVarCase{"setvar Var -bs =0xZZ", "0xF", "<absent>", 0},
        SetVarCase{"setvar Var -bs =H0A0", "0xF", "<absent>", 0},
        SetVarCase{"setvar Var -bs 0x12", "0xF", "<absent>", 0},
        SetVarCase{"setvar Var -bs -bs =0x12", "0x2", "<absent>", 0}, SetVarCase{"setvar -bs", "0x2", "<absent>", 0},
        SetVarCase{"setvar Var -guid 1234 =0x12", "0x2", "<absent>", 0},
        SetVarCase{"setvar Var", "0xF", "<absent>", 0}));

TEST_F(DebugCommandsTest, SetVarShowsAVariableAndKeepsTheAttributesOfAnExistingOne) {
  SetVar(u"Shown", kVendor, "\x01\xff", 3);
  // With no data on the line, setvar shows the variable instead of changing it. In the table above
  // the same form fails with 0xF, because Var does not exist there.
  Outcome Out = Run(std::string("setvar Shown -guid ") + kVendorText);
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_TRUE(Has(Out.Output, "12345678-9ABC-DEF0-1122-334455667788 - Shown - 0002 Bytes")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "\n01 FF \n")) << Out.Output;

  // -rt asks for runtime access, but the variable exists with attributes 3 and keeps them. The
  // data alone changes, from two bytes to one.
  Out = Run(std::string("setvar Shown -guid ") + kVendorText + " -rt =0x22");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  UINT32 Attributes = 0;
  EXPECT_EQ(GetVar(u"Shown", kVendor, &Attributes), "\x22");
  EXPECT_EQ(Attributes, 3u) << "an existing variable keeps its own attributes";

  Out = Run("setvar Var -bs =0xZZ");
  EXPECT_TRUE(Has(Out.Output, "setvar: Invalid argument - '=0xZZ'")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "setvar: Unable to set - 8BE4DF61-93CA-11D2-AA0D-00E098032B8C - Var")) << Out.Output;
  // Without the conversion protocol a path cannot be made.
  EFI_HANDLE Handle = nullptr;
  // Room for exactly one handle. LocateHandle succeeds only if no more than one handle carries the
  // protocol, so removing it from that handle leaves the shell with none.
  UINTN Size = sizeof(Handle);
  VOID *FromText = nullptr;
  ASSERT_EQ(gBS->LocateHandle(ByProtocol, &gEfiDevicePathFromTextProtocolGuid, nullptr, &Size, &Handle), EFI_SUCCESS);
  ASSERT_EQ(gBS->HandleProtocol(Handle, &gEfiDevicePathFromTextProtocolGuid, &FromText), EFI_SUCCESS);
  ASSERT_EQ(gBS->UninstallProtocolInterface(Handle, &gEfiDevicePathFromTextProtocolGuid, FromText), EFI_SUCCESS);
  Out = Run("setvar Var -bs =PVenHw(12345678-9ABC-DEF0-1122-334455667788)");
  // The path in this line is the one that succeeds in the table above, so the missing protocol is
  // the sole reason for the failure.
  EXPECT_EQ(Out.LastError, "0xF");
  EXPECT_TRUE(Has(Out.Output, "setvar: DevicePathFromText conversion was not successful.")) << Out.Output;
  EXPECT_EQ(GetVar(u"Var", kGlobal), "<absent>");
  // Puts the same interface back on the same handle, so that the machine is again as it was before
  // the test took the protocol away.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathFromTextProtocolGuid, EFI_NATIVE_INTERFACE, FromText),
            EFI_SUCCESS);
}

// ---- comp ----

// The difference starts comp printed for File1, in order.
std::vector<UINT64> ReportedStarts(const std::string &Output) {
  // Collects the address on the line after each "File1:" heading. File2's block is not matched, so
  // each difference counts once. The addresses are printed in hex and start at 1, as the golden
  // test below shows with 00000003 for the third byte.
  std::vector<UINT64> Starts;
  std::regex Line("File1: [^\\n]*\\n  ([0-9A-Fa-f]{8}):");
  for (auto It = std::sregex_iterator(Output.begin(), Output.end(), Line); It != std::sregex_iterator(); ++It) {
    Starts.push_back(std::stoull((*It)[1].str(), nullptr, 16));
  }
  return Starts;
}

struct ComparePair {
  const char *Name;
  std::string First;
  std::string Second;
};

// Compares comp with the host's cmp on the same two files, to have a judge that shares no code
// with it.
class CompAgainstCmp : public DebugCommandsTest, public ::testing::WithParamInterface<ComparePair> {};

TEST_P(CompAgainstCmp, StartsAreBytesCmpReports) {
  const ComparePair &Case = GetParam();
  WriteHostFile(Volume / "a.bin", Case.First);
  WriteHostFile(Volume / "b.bin", Case.Second);
  // -n all lifts the limit on reported differences. With a limit in force the list of starts could
  // be cut short.
  Outcome Out = Run("comp -n all a.bin b.bin");
  // The code is received but not checked, as cmp itself ends with a non-zero status when files
  // differ.
  int Code = 0;
  std::string Cmp =
      Capture("cmp -l '" + (Volume / "a.bin").string() + "' '" + (Volume / "b.bin").string() + "' 2>&1", &Code);
  std::set<UINT64> Differing;
  std::istringstream Lines(Cmp);
  std::string Text;
  while (std::getline(Lines, Text)) {
    std::smatch Match;
    // A line of cmp -l holds the position, in decimal and counted from 1, and the two byte values.
    // The position alone is kept. It needs no conversion, because comp counts from 1 too.
    if (std::regex_search(Text, Match, std::regex("^\\s*(\\d+)\\s+\\d+\\s+\\d+")))
      Differing.insert(std::stoull(Match[1]));
    // cmp stops at the end of the shorter file and says so. For abc against abc plus a zero byte
    // it reports byte 3, so position 4 is added, which is also where comp reports its difference.
    if (std::regex_search(Text, Match, std::regex("EOF on .* after byte (\\d+)"))) {
      // Every byte past the shorter file differs.
      UINT64 Shorter = std::stoull(Match[1]);
      for (UINT64 At = Shorter + 1; At <= std::max(Case.First.size(), Case.Second.size()); At++) Differing.insert(At);
    }
    // An empty file gets other wording without a byte number. All positions of the other file then
    // count as different, from 1 on.
    if (std::regex_search(Text, Match, std::regex("EOF on .* which is empty"))) {
      for (UINT64 At = 1; At <= std::max(Case.First.size(), Case.Second.size()); At++) Differing.insert(At);
    }
  }
  std::vector<UINT64> Starts = ReportedStarts(Out.Output);
  EXPECT_EQ(Out.LastError, Differing.empty() ? "0x0" : "0x1B") << Case.Name << "\n" << Out.Output;
  EXPECT_EQ(Starts.empty(), Differing.empty()) << Case.Name << "\n" << Out.Output << Cmp;
  // Both tools must agree on the first differing byte, since nothing before it could have shifted
  // the comparison.
  if (!Starts.empty() && !Differing.empty()) EXPECT_EQ(Starts.front(), *Differing.begin()) << Case.Name;
  // The check goes one way. Each start must be a byte that cmp lists, but a byte cmp lists need
  // not start a difference of its own.
  for (UINT64 Start : Starts) EXPECT_TRUE(Differing.count(Start)) << Case.Name << ": " << Start << "\n" << Out.Output;
  // Strictly rising starts rule out a difference reported twice or out of order.
  for (size_t Index = 1; Index < Starts.size(); Index++) EXPECT_GT(Starts[Index], Starts[Index - 1]) << Case.Name;
}

// A small linear congruential generator, so the same seed gives the same bytes on each run.
// Unsigned arithmetic wraps by definition, and the shift by 16 skips the low bits, which repeat
// quickly in such generators.
std::string Noise(size_t Size, unsigned Seed) {
  std::string Out(Size, 0);
  for (auto &Char : Out) Char = static_cast<char>((Seed = Seed * 1103515245 + 12345) >> 16);
  return Out;
}

// The pairs cover equal files, a file that ends early, an empty one, and data that is shifted
// rather than changed, as in the inserted run of 8 characters. In the long pair the differences
// start at bytes 5001 and 10002, thousands of equal bytes apart.
INSTANTIATE_TEST_SUITE_P(
    Debug1, CompAgainstCmp,
    ::testing::Values(ComparePair{"identical", "same bytes here\n", "same bytes here\n"},
                      ComparePair{"one byte changed", "ABCDEFGHIJ", "ABXDEFGHIJ"},
                      ComparePair{"trailing zero", "abc", std::string("abc\0", 4)},
                      ComparePair{"scattered", "0123456789abcdefghij0123456789", "0x234567z9abcdefgh!j01234567Q9"},
                      ComparePair{"inserted run", "HEADERtail-of-file", "HEADERxxxxxxxxtail-of-file"},
                      ComparePair{"all different", Noise(300, 1), Noise(300, 2)},
                      ComparePair{"one empty", "", "not empty"},
                      ComparePair{
                          "long files, far apart",
                          std::string(5000, 'a') + "X" + std::string(5000, 'b') + "YY" + std::string(300, 'c'),
                          std::string(5000, 'a') + "Q" + std::string(5000, 'b') + "ZZ" + std::string(300, 'c')}),
    [](const ::testing::TestParamInfo<ComparePair> &Info) {
      std::string Name;
      for (char Char : std::string(Info.param.Name))
        Name += std::isalnum(static_cast<unsigned char>(Char)) ? Char : '_';
      return Name;
    });

TEST_F(DebugCommandsTest, CompReportsAreExactForGoldenCases) {
  WriteHostFile(Volume / "a.txt", "ABCDEFGHIJ");
  WriteHostFile(Volume / "b.txt", "ABXDEFGHIJ");
  // Without options the report shows four bytes from the difference on, here CDEF against XDEF.
  // The address 00000003 is the third byte, counted from 1.
  Outcome Out = Run("comp a.txt b.txt");
  EXPECT_EQ(Out.LastError, "0x1B");
  EXPECT_TRUE(Has(Out.Output,
                  "Difference # 1:\nFile1: a.txt\n  00000003: 43 44 45 46    *CDEF*\n"
                  "File2: b.txt\n  00000003: 58 44 45 46    *XDEF*\n[difference(s) encountered]\n"))
      << Out.Output;

  WriteHostFile(Volume / "c.txt", "abc");
  WriteHostFile(Volume / "d.txt", std::string("abc\0", 4));
  // The first file ends where the difference starts, so its dump is the end mark alone. The second
  // shows its extra zero byte and then its own end mark. A zero byte prints as a dot in the
  // character column.
  Out = Run("comp c.txt d.txt");
  EXPECT_EQ(Out.LastError, "0x1B");
  EXPECT_TRUE(Has(Out.Output,
                  "Difference # 1:\nFile1: c.txt\n  00000004: <EOF>    **\n"
                  "File2: d.txt\n  00000004: 00 <EOF>    *.*\n[difference(s) encountered]\n"))
      << Out.Output;

  Out = Run("comp a.txt a.txt");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_TRUE(Has(Out.Output, "[no differences encountered]")) << Out.Output;

  // The limit of reported differences, and the bytes shown per difference.
  WriteHostFile(Volume / "e.txt", "xAxxxxBxxxxCxxxxDxxxx");
  WriteHostFile(Volume / "f.txt", "x1xxxx2xxxx3xxxx4xxxx");
  // The letters A to D stand at positions 2, 7, 12 and 17. With -n 2 the report ends after the
  // first two, and -n all brings back the other two.
  Out = Run("comp -n 2 -s 1 e.txt f.txt");
  EXPECT_EQ(ReportedStarts(Out.Output), (std::vector<UINT64>{2, 7})) << Out.Output;
  Out = Run("comp -n all -s 1 e.txt f.txt");
  EXPECT_EQ(ReportedStarts(Out.Output), (std::vector<UINT64>{2, 7, 12, 17})) << Out.Output;
}

// Most lines compare a.txt with itself, so the contents cannot cause an error and the arguments
// alone decide. The last row shows that the word all is accepted in capitals as well.
TEST_F(DebugCommandsTest, CompArgumentErrors) {
  WriteHostFile(Volume / "a.txt", "a");
  const LineCase kCases[] = {
      {"comp a.txt", "0x2", {"comp: Too few arguments."}},
      {"comp a.txt a.txt a.txt", "0x2", {"comp: Too many arguments."}},
      {"comp a.txt nosuch.txt", "0xE", {"comp: File not found - 'nosuch.txt'"}},
      {"comp -n 0 a.txt a.txt", "0x2", {"comp: Bad value - '0' for flag - '-n'"}},
      {"comp -n many a.txt a.txt", "0x2", {"comp: Bad value - 'many' for flag - '-n'"}},
      {"comp -s 0 a.txt a.txt", "0x2", {"comp: Bad value - '0' for flag - '-s'"}},
      {"comp -n ALL a.txt a.txt", "0x0", {"[no differences encountered]"}},
  };
  for (const LineCase &Case : kCases) {
    Outcome Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
    for (const char *Part : Case.Shown) EXPECT_TRUE(Has(Out.Output, Part)) << Case.Line << "\n" << Out.Output;
  }
}

// ---- setsize and dblk on a disk image ----

std::string HostShell(const std::string &Command) {
  int Code = 0;
  // Error output is merged in, so a tool's complaint lands in the test's failure message.
  std::string Out = Capture(Command + " 2>&1", &Code);
  // A command that succeeds silently returns an empty string, which lets callers compare with "".
  // The added exit line makes sure a silent failure does not look the same.
  if (Code != 0) Out += "\n<exit " + std::to_string(Code) + ">";
  return Out;
}

// The bytes of a hex dump the shell printed ("  OFFSET: xx xx ... *chars*" rows).
std::string DumpedBytes(const std::string &Output) {
  // Turns a printed hex dump back into bytes, so it can be compared with the source as a whole.
  // Lines that are not dump rows, such as headings, are skipped.
  std::string Bytes;
  std::istringstream Lines(Output);
  std::string Line;
  // A row is indentation, eight hex digits, a colon and the byte columns. The character class does
  // not include the asterisk, so the match stops where the character column begins and that text
  // is not read as hex.
  std::regex RowPattern("^\\s+[0-9A-Fa-f]{8}: ([0-9A-Fa-f -]+)\\*");
  while (std::getline(Lines, Line)) {
    std::smatch Match;
    if (!std::regex_search(Line, Match, RowPattern)) continue;
    std::string Row = Match[1].str();
    // A dash may stand between byte columns in place of a space. It has to go before the row is
    // split at white space.
    for (char &Char : Row) Char = Char == '-' ? ' ' : Char;
    std::istringstream Hex(Row);
    std::string Token;
    while (Hex >> Token) {
      Bytes += static_cast<char>(std::stoi(Token, nullptr, 16));
    }
  }
  return Bytes;
}

// Gives the machine a real disk image with one FAT partition, so that host tools can check from
// outside what the shell wrote. The tests use fs0: for that partition and blk0: for the whole
// disk.
class DiskCommandsTest : public DebugCommandsTest {
 protected:
  // Does not call the base SetUp, because the machine has to boot with the disk and the image must
  // be complete before that.
  void SetUp() override {
    Volume = MakeScratch("debug-disk");
    ASSERT_FALSE(Volume.empty());
    // Tells mtools to skip its plausibility checks on the disk's geometry, which a tiny image may
    // not pass.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    Image = Volume.parent_path() / (Volume.filename().string() + ".img");
    // In mtools syntax @@1M is the offset of the file system in the image. It must match the
    // partition's first sector: 2048 times 512 bytes is 1 MiB.
    Part = "'" + Image.string() + "@@1M'";
    std::string Mbr(512, '\0');
    auto Put32 = [&](size_t At, UINT32 Value) {
      for (int Index = 0; Index < 4; ++Index) Mbr[At + Index] = static_cast<char>(Value >> (8 * Index));
    };
    // The first partition entry starts at byte 446 of the boot record. Its type is at offset 4,
    // its first sector at offset 8 and its sector count at offset 12, the last two in
    // little-endian order.
    Mbr[446 + 4] = static_cast<char>(0x0C);
    Put32(446 + 8, 2048);
    Put32(446 + 12, 2048);
    // The two signature bytes end the 512-byte sector. They mark it as a boot record, without
    // which the partition entry would not count.
    Mbr[510] = static_cast<char>(0x55);
    Mbr[511] = static_cast<char>(0xAA);
    WriteHostFile(Image, Mbr);
    // Extends the one-sector file with zeros to 4096 sectors, 2 MiB: 2048 sectors up to the
    // partition and the 2048 of the partition itself.
    fs::resize_file(Image, 4096 * 512);
    ASSERT_EQ(HostShell("mformat -i " + Part + " -v DEBUGDISK ::"), "");
    Boot("", {Image.string()});
  }
  // The base teardown comes first, as it stops the machine that has the image open. The image lies
  // outside the scratch directory and needs its own removal.
  void TearDown() override {
    DebugCommandsTest::TearDown();
    std::error_code Ignored;
    fs::remove(Image, Ignored);
  }
  fs::path Image;
  std::string Part;
};

TEST_F(DiskCommandsTest, SetSizeChangesSizesAsMdirSees) {
  // One size for several files, which are created when they do not exist. The next command cuts
  // other.bin down again, so the test covers growing and shrinking. 5000 is read as decimal, and
  // 0x10 as 16.
  Outcome Out = Run("setsize 5000 fs0:\\grow.bin fs0:\\other.bin");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Size changed on 'fs0:\\grow.bin'.")) << Out.Output;
  Out = Run("setsize 0x10 fs0:\\other.bin");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  // Nearly 100 MB cannot fit a partition of 1 MiB, so the command has to fail.
  EXPECT_EQ(Run("setsize 99999999 fs0:\\huge.bin").LastError, "0xB");
  // The machine must be down before mtools reads the image, so that the two do not work on it at
  // the same time.
  Halt();
  std::string Listing = HostShell("mdir -i " + Part + " ::/");
  EXPECT_TRUE(std::regex_search(Listing, std::regex("BIN\\s+5000 .*grow\\.bin"))) << Listing;
  EXPECT_TRUE(std::regex_search(Listing, std::regex("BIN\\s+16 .*other\\.bin"))) << Listing;
  // Compares the content and not just the size: the bytes gained by growing must read as zeros.
  EXPECT_EQ(HostShell("mtype -i " + Part + " ::/grow.bin"), std::string(5000, '\0'));
  Boot("", {Image.string()});
}

TEST_F(DiskCommandsTest, SetSizeArgumentErrors) {
  // fs9: is no mapping. As the first file it gives "File not specified", after a good file it
  // gives "Cannot open file" with the name.
  const LineCase kCases[] = {
      {"setsize 10", "0x2", {"setsize: Too few arguments."}},
      {"setsize ten fs0:\\a.bin", "0x2", {"setsize: A valid size must be specified"}},
      {"setsize 10 fs9:\\a.bin", "0x2", {"setsize: File not specified"}},
      {"setsize 10 fs0:\\a.bin fs9:\\b.bin", "0x2", {"setsize: Cannot open file - 'fs9:\\b.bin'"}},
  };
  for (const LineCase &Case : kCases) {
    Outcome Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
    for (const char *Part : Case.Shown) EXPECT_TRUE(Has(Out.Output, Part)) << Case.Line << "\n" << Out.Output;
  }
}

TEST_F(DiskCommandsTest, DblkShowsTheBytesXxdReadsFromTheImage) {
  // Offset and Size are in bytes of the image, and say where xxd must look to see what the line
  // should show.
  struct Read {
    const char *Line;
    UINT64 Offset;
    UINT64 Size;
  };
  // Block numbers are typed in hex: 800 is block 2048, the partition's first sector, at byte
  // 1,048,576. The last line asks for more blocks than are shown, as the dump ends after 16 blocks
  // or 8192 bytes.
  const Read kReads[] = {
      {"dblk blk0:", 0, 512}, {"dblk blk0: 800 2", 0x800 * 512, 1024}, {"dblk blk0: 0 20", 0, 16 * 512}};
  for (const Read &Case : kReads) {
    Outcome Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, "0x0") << Case.Line << "\n" << Out.Output;
    char Header[64];
    std::snprintf(Header, sizeof(Header), "Size %08llX bytes", static_cast<unsigned long long>(Case.Size));
    EXPECT_TRUE(Has(Out.Output, Header) || Has(Out.Output, "Size " + std::string(Header + 5))) << Out.Output;
    // Plain hex output comes in several lines, so the line ends are removed before the digits are
    // taken two at a time.
    std::string Hex = HostShell("xxd -p -s " + std::to_string(Case.Offset) + " -l " + std::to_string(Case.Size) + " '" +
                                Image.string() + "' | tr -d '\\n'");
    std::string Expected;
    for (size_t At = 0; At + 1 < Hex.size(); At += 2)
      Expected += static_cast<char>(std::stoi(Hex.substr(At, 2), nullptr, 16));
    // Catches a short read or an error text from xxd before it is compared with the dump.
    EXPECT_EQ(Expected.size(), Case.Size);
    EXPECT_TRUE(DumpedBytes(Out.Output) == Expected) << Case.Line << "\n" << Out.Output.substr(0, 600);
    // The protocol's address is shown whole: it is one of the block I/O interfaces.
    std::smatch Shown;
    ASSERT_TRUE(std::regex_search(Out.Output, Shown, std::regex("BlkIo ([0-9A-F]+)"))) << Out.Output;
    UINT64 Address = std::stoull(Shown[1].str(), nullptr, 16);
    UINTN Count = 0;
    // LocateHandleBuffer allocates this array and the caller has to free it, which happens right
    // after the loop.
    EFI_HANDLE *Handles = nullptr;
    ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
    bool Known = false;
    for (UINTN Index = 0; Index < Count; Index++) {
      VOID *Interface = nullptr;
      gBS->HandleProtocol(Handles[Index], &gEfiBlockIoProtocolGuid, &Interface);
      // One match among the interfaces is enough. A printed address cut to 32 bits would equal
      // none of them where the real ones lie higher.
      Known = Known || reinterpret_cast<uintptr_t>(Interface) == Address;
    }
    gBS->FreePool(Handles);
    EXPECT_TRUE(Known) << Shown[0];
  }
  // The last row asks for a block far beyond the image's 4096. The arguments are valid, so it ends
  // as a read error, 0x7, and not as 0x2.
  const LineCase kCases[] = {
      {"dblk", "0x2", {"dblk: Too few arguments."}},
      {"dblk blk0: 0 1 2", "0x2", {"dblk: Too many arguments."}},
      {"dblk blk0: 0 0", "0x2", {"dblk: Invalid argument - '0'"}},
      {"dblk blk0: zz", "0x2", {"dblk: Invalid argument - 'zz'"}},
      {"dblk blk9:", "0x2", {"dblk: Invalid argument - 'blk9:'"}},
      {"dblk blk0: 100000", "0x7", {"dblk: Read file error - 'BlockIo'"}},
  };
  for (const LineCase &Case : kCases) {
    Outcome Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
    for (const char *Part : Case.Shown) EXPECT_TRUE(Has(Out.Output, Part)) << Case.Line << "\n" << Out.Output;
  }
}

// Saves a small file, fills the disk from the host, then tries a larger save over it. The failed
// save must leave the first file byte for byte and no partial file beside it.
TEST_F(DiskCommandsTest, SaveThatCannotBeWrittenKeepsTheOlderSaveFile) {
  SetVar(u"Small", kVendor, "small", 3);
  ASSERT_EQ(Run("dmpstore -all -s fs0:\\vars.bin").LastError, "0x0");
  Halt();
  std::string Old = HostShell("mtype -i " + Part + " ::/vars.bin");
  // Checks that the first save holds the variable's data, so that the later comparison with Old
  // means something.
  ASSERT_TRUE(Has(Old, "small")) << Old;
  // Fill the volume so that a larger save no longer fits.
  std::smatch Free;
  std::string Listing = HostShell("mdir -i " + Part + " ::/");
  // mdir groups the digits of the free space with spaces. The loop below takes those out before
  // the number is converted.
  ASSERT_TRUE(std::regex_search(Listing, Free, std::regex("([0-9 ]+) bytes free"))) << Listing;
  std::string Digits;
  for (char Char : Free[1].str())
    if (Char != ' ') Digits += Char;
  fs::path Filler = Volume.parent_path() / (Volume.filename().string() + ".fill");
  // Leaves 4096 bytes free, well below the 20,000 bytes that Large alone adds to the save.
  WriteHostFile(Filler, std::string(std::stoul(Digits) - 4096, 'F'));
  ASSERT_EQ(HostShell("mcopy -i " + Part + " '" + Filler.string() + "' ::/filler.bin"), "");
  fs::remove(Filler);
  Boot("", {Image.string()});
  // Set again, since this machine boots without a store file and the first one is gone.
  SetVar(u"Small", kVendor, "small", 3);
  SetVar(u"Large", kVendor, std::string(20000, 'L'), 3);

  Outcome Out = Run("dmpstore -all -s fs0:\\vars.bin");
  EXPECT_EQ(Out.LastError, "0x7") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "dmpstore: Write file error - 'fs0:\\vars.bin'")) << Out.Output;
  Halt();
  // The old contents must survive a whole failed save, so the command may replace the file only
  // after the new data has been written.
  EXPECT_EQ(HostShell("mtype -i " + Part + " ::/vars.bin"), Old);
  Listing = HostShell("mdir -i " + Part + " ::/");
  // Searches the listing for the name of a side file. No file this test makes has "part" in its
  // name.
  EXPECT_FALSE(Has(Listing, "part")) << Listing;
  Boot("", {Image.string()});
}

// ---- mode ----

TEST_F(DebugCommandsTest, ModeListsAndSetsTheHostConsoleModes) {
  // The asterisk marks the current mode, 80 by 25 at the start. The order of the list is the order
  // of the mode numbers that the checks below read from ConOut.
  Outcome Out = Run("mode");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_TRUE(Has(Out.Output,
                  "Available modes for console output device.\n  Col    80 Row    25  *\n"
                  "  Col    80 Row    50   \n  Col   100 Row    31   \n"))
      << Out.Output;
  Out = Run("mode 100 31");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(gST->ConOut->Mode->Mode, 2);
  Out = Run("mode");
  EXPECT_TRUE(Has(Out.Output, "  Col   100 Row    31  *")) << Out.Output;
  // Arguments may be hex: 0x50 and 0x32 are 80 and 50, the second mode listed, with number 1.
  EXPECT_EQ(Run("mode 0x50 0x32").LastError, "0x0");
  EXPECT_EQ(gST->ConOut->Mode->Mode, 1);
  const LineCase kCases[] = {
      {"mode 132 60", "0x2", {"mode: No matching mode found to set"}},
      {"mode 80", "0x2", {"mode: Too few arguments."}},
      {"mode 80 25 1", "0x2", {"mode: Too many arguments."}},
      {"mode wide 25", "0x2", {"mode: Invalid argument - 'wide'", "mode: No matching mode found to set"}},
  };
  for (const LineCase &Case : kCases) {
    Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
    for (const char *Part : Case.Shown) EXPECT_TRUE(Has(Out.Output, Part)) << Case.Line << "\n" << Out.Output;
  }
  // The rows above include 80 25, a valid pair, with an argument too many. Mode 1 still being set
  // shows that a refused line changed nothing.
  EXPECT_EQ(gST->ConOut->Mode->Mode, 1) << "a failed mode command leaves the mode";
}

// ---- sermode ----

class SerModeTest : public DebugCommandsTest {
 protected:
  // Installs three ports: one with default settings, one that refuses some settings, and one whose
  // device fails. Tests pick them by handle, so each outcome of the command has a port that leads
  // to it.
  void SetUp() override {
    DebugCommandsTest::SetUp();
    Good = host::debug::InstallSerialPort({});
    host::debug::SerialPortConfig Picky;
    Picky.BaudRate = 9600;
    // Refuses fewer than 7 data bits or a rate above 115200. The command's own check allows 5 and
    // 6 data bits, so a request for 5 gets as far as the port and is turned down there.
    Picky.Refuses = [](const host::debug::SerialSetting &Setting) {
      return Setting.DataBits < 7 || Setting.BaudRate > 115200;
    };
    Fussy = host::debug::InstallSerialPort(Picky);
    host::debug::SerialPortConfig Dead;
    Dead.Failing = true;
    Broken = host::debug::InstallSerialPort(Dead);
    ASSERT_TRUE(Good != nullptr && Fussy != nullptr && Broken != nullptr);
    // Built after the ports are installed, so that their handles have numbers for Number() and
    // Shown() to look up.
    ASSERT_EQ(BuildHandleIndex(), EFI_SUCCESS);
  }
  // The handle's number as a user types it, in hex without padding. Shown() gives the form
  // messages use, with at least two digits: number 5 is "5" here and "05" there.
  std::string Number(EFI_HANDLE Handle) {
    char Text[32];
    std::snprintf(Text, sizeof(Text), "%llX", static_cast<unsigned long long>(IndexFromHandle(Handle)));
    return Text;
  }
  std::string Shown(EFI_HANDLE Handle) {
    char Text[32];
    std::snprintf(Text, sizeof(Text), "%02llX", static_cast<unsigned long long>(IndexFromHandle(Handle)));
    return Text;
  }
  EFI_HANDLE Good = nullptr;
  EFI_HANDLE Fussy = nullptr;
  EFI_HANDLE Broken = nullptr;
};

TEST_F(SerModeTest, ListsEveryPortAndOnePort) {
  Outcome Out = Run("sermode");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  // The handle's value is shown whole, not cut to 32 bits.
  char Value[32];
  // The field is at least eight digits wide, and a longer value is printed in full. An output cut
  // to 32 bits would fail the check for high addresses.
  std::snprintf(Value, sizeof(Value), "(%08llX)", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Good)));
  EXPECT_TRUE(Has(Out.Output, Number(Good) + Value)) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, ") - (115200, N, 8, 1)")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, ") - (9600, N, 8, 1)")) << Out.Output;
  Out = Run("sermode " + Number(Fussy));
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_TRUE(Has(Out.Output, "(9600, N, 8, 1)")) << Out.Output;
  // Asking for one port must not list the other, which runs at 115200.
  EXPECT_FALSE(Has(Out.Output, "115200")) << Out.Output;
  // Handle 1 is expected not to be a serial port. The settings table below relies on that too.
  Out = Run("sermode 1");
  EXPECT_EQ(Out.LastError, "0xE");
  EXPECT_TRUE(Has(Out.Output, "sermode: No serial port or specified serial port found.")) << Out.Output;
}

struct SerialCase {
  const char *Port;  // "good", "fussy", "broken" or a handle number
  const char *Settings;
  const char *LastError;
  const char *Shown;
  bool Reached;                         // SetAttributes was called
  // The values are the rate, two fields that the test does not compare, then parity, data bits and
  // stop bits.
  host::debug::SerialSetting Expected;  // its arguments when it was
};

class SerModeSettings : public SerModeTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerModeSettings, ReachThePortAsGiven) {
  const SerialCase &Case = GetParam();
  std::string Which = Case.Port;
  // A name that is none of the three leaves Port null, and the text itself is used as the handle
  // number.
  EFI_HANDLE Port = Which == "good" ? Good : Which == "fussy" ? Fussy : Which == "broken" ? Broken : nullptr;
  std::string Target = Port != nullptr ? Number(Port) : Which;
  Outcome Out = Run("sermode " + Target + " " + Case.Settings);
  EXPECT_EQ(Out.LastError, Case.LastError) << Case.Settings << "\n" << Out.Output;
  std::string Message = Case.Shown;
  // %h stands for the port's number, which is not known until the port is installed. It is filled
  // in with the two-digit form that messages print.
  size_t At = Message.find("%h");
  if (At != std::string::npos && Port != nullptr) Message.replace(At, 2, Shown(Port));
  EXPECT_TRUE(Has(Out.Output, Message)) << Case.Settings << "\n" << Out.Output;
  if (Port == nullptr) return;
  const auto &Calls = host::debug::SerialCalls(Port);
  // The port is new in each test, so there must be exactly one call when the settings reach it and
  // none when the command refuses them itself.
  ASSERT_EQ(Calls.size(), Case.Reached ? 1u : 0u) << Case.Settings;
  if (!Case.Reached) return;
  const auto &Got = Calls.back();
  EXPECT_EQ(Got.BaudRate, Case.Expected.BaudRate);
  EXPECT_EQ(Got.Parity, Case.Expected.Parity);
  EXPECT_EQ(Got.DataBits, Case.Expected.DataBits);
  EXPECT_EQ(Got.StopBits, Case.Expected.StopBits);
  // The command line cannot set the FIFO depth or the timeout. The port's current values must be
  // passed back, not the zeros that stand in Expected.
  EXPECT_EQ(Got.ReceiveFifoDepth, 16u) << "the port's own FIFO depth is kept";
  EXPECT_EQ(Got.Timeout, 1000000u) << "and its timeout";
}

// Parity letters work in both cases and give d 0, n 1, e 2, o 3, m 4 and s 5. Stop bits 0, 1, 15
// and 2 give 0, 1, 2 and 3, where 15 means one and a half. Data bits run from 5 to 8, so 4 and 9
// are refused. 0x1C200 is 115200. Where Reached is false the command must stop before it calls the
// port. The fussy and broken ports are reached and then refuse or fail, which gives two different
// messages.
INSTANTIATE_TEST_SUITE_P(
    Debug1, SerModeSettings,
    ::testing::Values(
        SerialCase{"good", "9600 e 7 2", "0x0", "Mode set on handle %h successfully.", true, {9600, 0, 0, 2, 7, 3}},
        SerialCase{"good", "57600 O 5 15", "0x0", "successfully.", true, {57600, 0, 0, 3, 5, 2}},
        SerialCase{"good", "0x1C200 m 6 0", "0x0", "successfully.", true, {115200, 0, 0, 4, 6, 0}},
        SerialCase{"good", "1200 S 8 1", "0x0", "successfully.", true, {1200, 0, 0, 5, 8, 1}},
        SerialCase{"good", "1200 d 8 1", "0x0", "successfully.", true, {1200, 0, 0, 0, 8, 1}},
        SerialCase{"good", "9600 n 4 1", "0x2", "sermode: Invalid argument - '4'", false, {}},
        SerialCase{"good", "9600 n 9 1", "0x2", "sermode: Invalid argument - '9'", false, {}},
        SerialCase{"good", "9600 x 8 1", "0x2", "sermode: Invalid argument - 'x'", false, {}},
        SerialCase{"good", "9600 n 8 3", "0x2", "sermode: Invalid argument - '3'", false, {}},
        SerialCase{"good", "fast n 8 1", "0x2", "sermode: Invalid argument - 'fast'", false, {}},
        SerialCase{"fussy",
                   "9600 n 5 1",
                   "0x3",
                   "sermode: One or more of the new settings is not supported on handle %h.",
                   true,
                   {9600, 0, 0, 1, 5, 1}},
        SerialCase{"fussy", "19200 n 8 1", "0x0", "successfully.", true, {19200, 0, 0, 1, 8, 1}},
        SerialCase{"broken",
                   "9600 n 8 1",
                   "0xF",
                   "sermode: The serial device on handle %h is not functioning correctly.",
                   true,
                   {9600, 0, 0, 1, 8, 1}},
        SerialCase{"1", "9600 n 8 1", "0x2", "sermode: Handle 01 is not a serial device handle.", false, {}},
        SerialCase{"1", "9600", "0x2", "sermode: Too few arguments.", false, {}},
        SerialCase{"1", "9600 n 8 1 7", "0x2", "sermode: Too many arguments.", false, {}}));

// ---- memmap and dmem over a host memory map of real host memory ----

class MemoryCommandsTest : public DebugCommandsTest {
 protected:
  void SetUp() override {
    DebugCommandsTest::SetUp();
    // Type 0 gets 1 page, type 7 gets 8 and type 14 gets 15, each with its own attribute value.
    // With no two alike, a row or total that mixes up types cannot pass by chance.
    for (UINT32 Type = 0; Type < 15; Type++) Ranges.push_back({Type, Type + 1ULL, 0xF + Type});
    // Two types beyond the known ones, with the higher number first, so that the summary has to
    // sort them.
    Ranges.push_back({0x80000001, 2, 0x8000000000000000ULL});
    Ranges.push_back({0x70000000, 1, 0x1});
    Starts = host::debug::InstallMemoryMap(Ranges, 48);
    ASSERT_EQ(Starts.size(), Ranges.size());
  }
  std::vector<host::debug::MemoryRange> Ranges;
  // Starts[N] is the address given to Ranges[N]. The tests rely on this pairing, for example
  // Starts[7] for the Available range.
  std::vector<UINT64> Starts;
};

std::string Hex16(UINT64 Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%016llX", static_cast<unsigned long long>(Value));
  return Text;
}

TEST_F(MemoryCommandsTest, MemMapListsEveryDescriptorAndTotalsByType) {
  static const char *kShort[] = {"Reserved", "LoaderCode", "LoaderData", "BS_Code",  "BS_Data",
                                 "RT_Code",  "RT_Data",    "Available",  "Unusable", "ACPI_Recl",
                                 "ACPI_NVS", "MMIO",       "MMIO_Port",  "PalCode",  "Persistent"};
  Outcome Out = Run("memmap");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Type       Start            End              # Pages          Attributes\n"));
  for (size_t Index = 0; Index < Ranges.size(); Index++) {
    std::string Name = Index < 15 ? std::string(kShort[Index]) : "";
    char Type[16];
    std::snprintf(Type, sizeof(Type), "%08X   ", Ranges[Index].Type);
    // The name column is 11 wide: a known name is padded to that, and an unknown type is 8 hex
    // digits and 3 spaces. The end address is the range's last byte, so the 8 pages of type 7 end
    // at start plus 7FFF hex.
    std::string Line = (Index < 15 ? (Name + std::string(11 - Name.size(), ' ')) : std::string(Type)) +
                       Hex16(Starts[Index]) + "-" + Hex16(Starts[Index] + Ranges[Index].Pages * 4096 - 1) + " " +
                       Hex16(Ranges[Index].Pages) + " " + Hex16(Ranges[Index].Attribute) + "\n";
    EXPECT_TRUE(Has(Out.Output, Line)) << Line << Out.Output;
  }
  EXPECT_TRUE(Has(Out.Output, "  Reserved  :              1 Pages (4,096 Bytes)\n")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "  Persistent:             15 Pages (61,440 Bytes)\n")) << Out.Output;
  EXPECT_FALSE(Has(Out.Output, "  Unusable  :")) << "not part of the summary";
  // The other types in ascending order after the known ones.
  size_t Low = Out.Output.find("  70000000  :              1 Pages (4,096 Bytes)\n");
  size_t High = Out.Output.find("  80000001  :              2 Pages (8,192 Bytes)\n");
  EXPECT_NE(Low, std::string::npos) << Out.Output;
  EXPECT_NE(High, std::string::npos);
  EXPECT_LT(Low, High);
  // 1..15 pages for types 0..14 less Reserved (1), Unusable (9), MMIO (12), MMIO_Port (13), plus 3 others.
  UINT64 Pages = 120 - 1 - 9 - 12 - 13 + 3;
  // 88 pages are 360,448 bytes, which is less than 1 MiB, so the figure in megabytes is 0. Total
  // also goes into the failure message.
  char Total[128];
  std::snprintf(Total, sizeof(Total), "Total Memory: %14llu MB (%llu",
                static_cast<unsigned long long>(Pages * 4096 >> 20), static_cast<unsigned long long>(Pages * 4096));
  EXPECT_TRUE(Has(Out.Output, "              -------------- \nTotal Memory:")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Total Memory:              0 MB (360,448 Bytes)")) << Out.Output << Total;
  EXPECT_EQ(Pages * 4096, 360448u);
  EXPECT_EQ(Run("memmap extra").LastError, "0x2");
}

TEST_F(MemoryCommandsTest, MemMapStandardFormatReadsBackThroughParse) {
  Outcome Out = Run("memmap -sfo");
  EXPECT_EQ(Out.LastError, "0x0");
  EXPECT_TRUE(Has(Out.Output, "ShellCommand,\"memmap\"\n")) << Out.Output;
  // Standard format prints addresses without leading zeros, so they are stripped from the expected
  // text.
  EXPECT_TRUE(Has(Out.Output, "MemoryMap,\"BootServiceCode\",\"" +
                                  Hex16(Starts[3]).substr(Hex16(Starts[3]).find_first_not_of('0'))))
      << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "MemoryMap,\"MemoryMappedIOPortSpace\"")) << Out.Output;
  EXPECT_FALSE(Has(Out.Output, "80000001")) << "no line for the other types";
  // The first value is the total in bytes, then one value per type in the command's own order and
  // not by type number: after Reserved with 4096 come the boot service, runtime and loader types.
  // Each is the type's page count times 4096. Types left out of the total still have their own
  // value, such as 36864 for the 9 pages of Unusable.
  EXPECT_TRUE(Has(Out.Output,
                  "MemoryMapSummary,\"360448\",\"4096\",\"16384\",\"20480\",\"24576\",\"28672\",\"8192\","
                  "\"12288\",\"32768\",\"49152\",\"53248\",\"36864\",\"40960\",\"45056\",\"57344\",\"61440\""))
      << Out.Output;
  // The record has 17 columns, counting its name as the first. Column 2 is the total and column 17
  // the value for Persistent, so reading both tests the two ends of the line.
  WriteHostFile(Volume / "m.nsh",
                "memmap -sfo > map.txt\r\nparse map.txt MemoryMapSummary 2\r\nparse map.txt MemoryMapSummary 17\r\n");
  Out = Run("m.nsh");
  EXPECT_TRUE(Has(Out.Output, "\n360448\n")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "\n61440\n")) << Out.Output;
}

TEST_F(MemoryCommandsTest, DmemDumpsHostMemoryAndTheSystemTable) {
  const UINT64 Range = Starts[7];  // an Available range: host memory with its pattern
  char Line[128];
  // dmem reads both arguments as hex, so 40 asks for 64 bytes. Starting 16 bytes into the range
  // shows that the address is taken exactly and not from the start of the range.
  std::snprintf(Line, sizeof(Line), "dmem %llx 40", static_cast<unsigned long long>(Range + 16));
  Outcome Out = Run(Line);
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Memory Address " + Hex16(Range + 16) + " 40 Bytes")) << Out.Output;
  // The map's ranges are memory of this very process, so the expected bytes can be read through
  // the address itself.
  std::string Expected(reinterpret_cast<const char *>(Range + 16), 0x40);
  EXPECT_TRUE(DumpedBytes(Out.Output) == Expected) << Out.Output;

  // Without arguments dmem shows the system table, 78 hex or 120 bytes, and then explains the
  // fields it finds there.
  Out = Run("dmem");
  EXPECT_EQ(Out.LastError, "0x0");
  UINT64 Table = reinterpret_cast<UINTN>(gST);
  EXPECT_TRUE(Has(Out.Output, "Memory Address " + Hex16(Table) + " 78 Bytes")) << Out.Output;
  EXPECT_TRUE(DumpedBytes(Out.Output) == std::string(reinterpret_cast<const char *>(gST), 120));
  EXPECT_TRUE(Has(Out.Output, "Valid EFI Header at Address " + Hex16(Table))) << Out.Output;
  char Header[96];
  std::snprintf(Header, sizeof(Header), "System: Table Structure size %08X revision %08X", gST->Hdr.HeaderSize,
                gST->Hdr.Revision);
  EXPECT_TRUE(Has(Out.Output, Header)) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "ConOut (" + Hex16(reinterpret_cast<UINTN>(gST->ConOut)) + ")")) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "Boot Services    " + Hex16(reinterpret_cast<UINTN>(gBS)))) << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "SAL System Table 0000000000000000")) << Out.Output;

  // The last row needs a PCI root bridge, which this fixture does not install. MmTest does.
  const LineCase kCases[] = {
      {"dmem 1 2 3", "0x2", {"dmem: Too many arguments."}},
      {"dmem zz", "0x2", {"dmem: Invalid argument - 'zz'"}},
      {"dmem -mmio 1000", "0xE", {"dmem: Protocol - PciRootBridgeIo not found."}},
  };
  for (const LineCase &Case : kCases) {
    Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
    for (const char *Part : Case.Shown) EXPECT_TRUE(Has(Out.Output, Part)) << Case.Line << "\n" << Out.Output;
  }
}

// ---- mm ----

class MmTest : public MemoryCommandsTest {
 protected:
  // Lays out the address spaces so that the one serving an access can be told from the logs. The
  // low bridge has buses 0 to 7F and small memory and I/O windows, the high bridge has the buses
  // from 80 on, and the CPU I/O 2 protocol is there for addresses outside the windows.
  void SetUp() override {
    MemoryCommandsTest::SetUp();
    host::debug::RootBridgeConfig Low;
    Low.BusMax = 0x7F;
    Low.MemMin = 0x40000000;
    Low.MemMax = 0x4FFFFFFF;
    Low.IoMin = 0x1000;
    Low.IoMax = 0x1FFF;
    BridgeLow = host::debug::InstallRootBridge(Low);
    host::debug::RootBridgeConfig High;
    High.BusMin = 0x80;
    BridgeHigh = host::debug::InstallRootBridge(High);
    ASSERT_TRUE(BridgeLow != nullptr && BridgeHigh != nullptr);
    ASSERT_NE(host::debug::InstallCpuIo2(), nullptr);
    // An ordinary configuration space of 256 bytes. The first four bytes are read low byte first,
    // so F4 1A comes back as 0x1AF4.
    std::vector<UINT8> Config(256, 0);
    Config[0] = 0xF4;
    Config[1] = 0x1A;
    Config[2] = 0x00;
    Config[3] = 0x10;
    ASSERT_TRUE(host::debug::AddPciFunction(BridgeLow, 0, 1, 0, Config));
    // The full 4096 bytes of PCI Express. The marker lies at 0x100, the first register that an
    // ordinary PCI address cannot reach.
    std::vector<UINT8> Express(4096, 0);
    Express[0x100] = 0x78;
    Express[0x101] = 0x56;
    Express[0x102] = 0x34;
    Express[0x103] = 0x12;
    ASSERT_TRUE(host::debug::AddPciFunction(BridgeHigh, 0x80, 2, 1, Express));
    host::debug::SetBridgeBytes(BridgeLow, 'M', 0x40000010, {0x78, 0x56, 0x34, 0x12});
  }
  EFI_HANDLE BridgeLow = nullptr;
  EFI_HANDLE BridgeHigh = nullptr;
};

// Searches the whole log for an access that agrees in all five fields. Other entries do not
// matter, so a test can ask for its accesses in any order. Width is in bytes.
bool Logged(const std::vector<host::debug::IoAccess> &Log, char Space, bool Write, UINT32 Width, UINT64 Address,
            UINT64 Value) {
  for (const auto &Entry : Log) {
    if (Entry.Space == Space && Entry.Write == Write && Entry.Width == Width && Entry.Address == Address &&
        Entry.Value == Value) {
      return true;
    }
  }
  return false;
}

TEST_F(MmTest, EachSpaceGoesThroughItsRoadAndIsLogged) {
  // Address and value are in hex, and -w is the width in bytes. -n shows one value and ends, where
  // mm would otherwise prompt for new values.
  Outcome Out = Run("mm 40000010 -w 4 -mmio -n");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "MMIO  0x0000000040000010 : 0x12345678\n")) << Out.Output;
  EXPECT_TRUE(Logged(host::debug::RootBridgeLog(BridgeLow), 'M', false, 4, 0x40000010, 0x12345678));

  // A value on the line makes this a single write. Without -w the width is one byte, as the log
  // entry shows.
  EXPECT_EQ(Run("mm 40000020 AB -mmio").LastError, "0x0");
  EXPECT_TRUE(Logged(host::debug::RootBridgeLog(BridgeLow), 'M', true, 1, 0x40000020, 0xAB));

  // Outside every bridge's window: the CPU I/O 2 protocol serves it.
  EXPECT_EQ(Run("mm 90000000 -w 2 -mmio -n").LastError, "0x0");
  EXPECT_TRUE(Logged(host::debug::CpuIo2Log(), 'M', false, 2, 0x90000000, 0));
  // 1004 lies in the low bridge's I/O window of 1000 to 1FFF, so the bridge logs it. The read of
  // 3000 below is outside and goes to the CPU I/O 2 protocol.
  EXPECT_EQ(Run("mm 1004 BEEF -w 2 -io").LastError, "0x0");
  EXPECT_TRUE(Logged(host::debug::RootBridgeLog(BridgeLow), 'I', true, 2, 0x1004, 0xBEEF));
  Out = Run("mm 1004 -w 2 -io -n");
  EXPECT_TRUE(Has(Out.Output, "IO  0x0000000000001004 : 0xBEEF\n")) << Out.Output;
  EXPECT_EQ(Run("mm 3000 -io -n").LastError, "0x0");
  EXPECT_TRUE(Logged(host::debug::CpuIo2Log(), 'I', false, 1, 0x3000, 0));

  // PCI: bus 0, device 1, function 0, register 0 on the low bridge.
  Out = Run("mm 00010000 -w 2 -pci -n");
  EXPECT_TRUE(Has(Out.Output, "PCI  0x0000000000010000 : 0x1AF4\n")) << Out.Output;
  EXPECT_TRUE(Logged(host::debug::RootBridgeLog(BridgeLow), 'P', false, 2, 0x00010000, 0x1AF4));
  // Register 4 of the same function. Reading it back in the next line shows that the write reached
  // the function's data and not just the log.
  EXPECT_EQ(Run("mm 00010004 0006 -w 2 -pci").LastError, "0x0");
  EXPECT_TRUE(Has(Run("mm 00010004 -w 2 -pci -n").Output, ": 0x0006")) << "written into the function";
  Out = Run("mm 00020000 -w 4 -pci -n");
  EXPECT_TRUE(Has(Out.Output, ": 0xFFFFFFFF")) << "no function there: all ones\n" << Out.Output;
  // PCI Express: bus 0x80, device 2, function 1, register 0x100 on the high bridge, the register in the
  // extended field of the root bridge's address.
  Out = Run("mm 800201100 -w 4 -pcie -n");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "PCIE  0x0000000800201100 : 0x12345678\n")) << Out.Output;
  // The command takes the bus, device, function and a three-digit register as 80, 02, 01 and 100.
  // The root bridge wants the register in the upper 32 bits and 80 02 01 00 below it, so the two
  // forms of the address differ.
  EXPECT_TRUE(Logged(host::debug::RootBridgeLog(BridgeHigh), 'P', false, 4, 0x0000010080020100ULL, 0x12345678));

  // System memory: real host memory of the map.
  char Line[96];
  // Without a space flag mm works on system memory. The test can then read the result through the
  // same address, as the map's ranges belong to this process.
  std::snprintf(Line, sizeof(Line), "mm %llx 5AA5 -w 2", static_cast<unsigned long long>(Starts[7] + 8));
  EXPECT_EQ(Run(Line).LastError, "0x0");
  EXPECT_EQ(*reinterpret_cast<const UINT16 *>(Starts[7] + 8), 0x5AA5);
}

TEST_F(MmTest, ArgumentErrors) {
  // Some rows test how two arguments fit together: 1001 is not a multiple of width 2, and 12345
  // does not fit in one byte. The address 100010000 has more than 32 bits, too many for the
  // eight-digit form of -pci.
  const LineCase kCases[] = {
      {"mm 1001 -w 2", "0x2", {"mm: Address parameter 0000000000001001 is not aligned."}},
      {"mm 0 -w 3", "0x2", {"mm: Bad value - '3' for flag - '-w'"}},
      {"mm 80000000 12345 -w 1", "0x2", {"mm: Invalid argument - '12345'"}},
      {"mm", "0x2", {"mm: Too few arguments."}},
      {"mm 1 2 3", "0x2", {"mm: Too many arguments."}},
      {"mm 0 -mmio -io", "0x2", {"mm: Too many arguments."}},
      {"mm xyz", "0x2", {"mm: Invalid argument - 'xyz'"}},
      {"mm 100010000 -pci -n", "0x2", {"mm: Address parameter 0000000100010000 is not a valid PCI/PCIE address."}},
      {"mm 0 -z", "0x2", {"mm: Unknown flag - '-z'"}},
  };
  for (const LineCase &Case : kCases) {
    Outcome Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
    for (const char *Part : Case.Shown) EXPECT_TRUE(Has(Out.Output, Part)) << Case.Line << "\n" << Out.Output;
  }
}

TEST_F(MmTest, InteractiveWalkKeepsWritesRejectsAndQuits) {
  // The walk goes one byte at a time from the start of the Available range. The bytes at offsets 0
  // to 3 are the ones the keys below answer for.
  auto *Bytes = reinterpret_cast<UINT8 *>(Starts[7]);
  UINT8 First = Bytes[0];
  // The keys are queued before the command starts, since Run does not return until the walk has
  // ended. The answers are: keep byte 0, write 55 to byte 1, a bad value for byte 2, then 66 for
  // it after two spaces, and q at byte 3.
  host::ConsoleKeys()->PushText("{enter}55{enter}zz{enter}  66{enter}q{enter}");
  char Line[64];
  std::snprintf(Line, sizeof(Line), "mm %llx", static_cast<unsigned long long>(Starts[7]));
  Outcome Out = Run(Line);
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_EQ(Bytes[0], First) << "an empty line keeps the value";
  EXPECT_EQ(Bytes[1], 0x55);
  EXPECT_EQ(Bytes[2], 0x66) << "after a bad line the same address is asked again";
  EXPECT_TRUE(Has(Out.Output, "mm: Input had incorrect format")) << Out.Output;
  // Byte 3 is still offered, because q is typed at its prompt. Byte 4 must not be offered.
  EXPECT_TRUE(Has(Out.Output, "MEM  0x" + Hex16(Starts[7] + 3).substr(0) + " : ")) << Out.Output;
  EXPECT_FALSE(Has(Out.Output, "0x" + Hex16(Starts[7] + 4))) << "q ends the walk";
}

// Uses the plain fixture, which installs no root bridge and no CPU I/O 2 protocol. An I/O access
// then still succeeds and reads 0 here, while PCI configuration has no other way and fails.
TEST_F(DebugCommandsTest, MmWithoutRootBridgeOrCpuIo) {
  Outcome Out = Run("mm 60 -io -n");
  EXPECT_EQ(Out.LastError, "0x0") << Out.Output;
  EXPECT_TRUE(Has(Out.Output, "IO  0x0000000000000060 : 0x00\n")) << Out.Output;
  Out = Run("mm 0 -pci -n");
  EXPECT_EQ(Out.LastError, "0xE");
  EXPECT_TRUE(Has(Out.Output, "mm: Protocol - PciRootBridgeIo not found.")) << Out.Output;
}

// ---- loadpcirom over option ROMs made here ----

struct RomImage {
  // The defaults describe an EFI boot service driver for AArch64, uncompressed and not the last
  // image. Each case then sets just the fields it is about.
  UINT8 CodeType = 3;  // 0 legacy, 3 EFI
  UINT16 Subsystem = 11;
  UINT16 MachineType = 0xAA64;
  UINT16 Compression = 0;
  std::string Payload;  // the EFI image bytes (compressed already when Compression is 1)
  bool Last = false;
  bool BadPcir = false;
  bool ZeroLength = false;
};

// One image: the ROM header at 0, PCIR at 0x1C, the payload at 0x40, padded to 512-byte units.
std::string MakeRomImage(const RomImage &Image) {
  // The headers take 64 bytes and are filled in after the payload is added, because two of their
  // fields hold the final length.
  std::string Out(0x40, '\0');
  auto Put16 = [&](size_t At, UINT16 Value) {
    Out[At] = static_cast<char>(Value);
    Out[At + 1] = static_cast<char>(Value >> 8);
  };
  Out += Image.Payload;
  // Rounds up to whole 512-byte units: a payload of 700 bytes plus the 64 of the headers is 764,
  // which makes 2 units or 1024 bytes.
  size_t Units = (Out.size() + 511) / 512;
  Out.resize(Units * 512, '\0');
  Put16(0, 0xAA55);
  Put16(2, static_cast<UINT16>(Units));
  Put16(4, 0x0EF1);
  Put16(8, Image.Subsystem);
  Put16(0x0A, Image.MachineType);
  Put16(0x0C, Image.Compression);
  // The two offsets that tie the parts together: the EFI image at 0x40 and the PCIR structure at
  // 0x1C. Moving either part means changing its field too.
  Put16(0x16, 0x40);
  Put16(0x18, 0x1C);
  // One wrong letter in the signature is the whole damage of the corrupt PCIR case.
  std::memcpy(&Out[0x1C], Image.BadPcir ? "PCIX" : "PCIR", 4);
  Put16(0x1C + 0x0A, 0x18);
  // The length in the PCIR structure is what leads to the next image. ZeroLength clears this field
  // and leaves the size in the ROM header as it is.
  Put16(0x1C + 0x10, Image.ZeroLength ? 0 : static_cast<UINT16>(Units));
  Out[0x1C + 0x14] = static_cast<char>(Image.CodeType);
  // The top bit of this byte marks the last image, which is how a reader of the ROM knows where to
  // stop.
  Out[0x1C + 0x15] = static_cast<char>(Image.Last ? 0x80 : 0);
  return Out;
}

// A real driver image, for the cases that must load. The last test of the file checks that it is
// not empty, so a missing build shows up there by name.
std::string ProbeDriverBytes() { return ReadHostFile(host::ImagePath("ShellProbeDriver")); }

// Without a destination the first call just reports the size needed. The second fills a string of
// exactly that size.
std::string Compressed(const std::string &Data) {
  UINT64 Size = 0;
  CompressBuffer(Data.data(), Data.size(), nullptr, &Size);
  std::string Out(Size, '\0');
  CompressBuffer(Data.data(), Data.size(), Out.data(), &Size);
  return Out;
}

struct RomCase {
  const char *Name;
  // A function and not a list, so the images are made when the test runs. The table is built when
  // tests are registered, which is too early to depend on reading the driver file.
  std::vector<RomImage> (*Images)();
  const char *Result;                // the load result printed
  std::vector<const char *> Shown;   // also printed
  std::vector<const char *> Absent;  // never printed
};

class LoadPciRomCases : public DebugCommandsTest, public ::testing::WithParamInterface<RomCase> {};

TEST_P(LoadPciRomCases, WalkTheImagesOfTheFile) {
  const RomCase &Case = GetParam();
  std::string Rom;
  // Images follow each other without gaps, so an image's number in the messages is its place in
  // the list, counted from 0.
  for (const RomImage &Image : Case.Images()) Rom += MakeRomImage(Image);
  WriteHostFile(Volume / "card.rom", Rom);
  Outcome Out = Run("loadpcirom -nc card.rom");
  // Holds for all rows, also where nothing could be loaded. The command reports that in its
  // printed result and not in the last error.
  EXPECT_EQ(Out.LastError, "0x0") << Case.Name << "\n" << Out.Output;
  EXPECT_TRUE(Has(Out.Output, std::string("Image 'card.rom' load result: ") + Case.Result)) << Case.Name << "\n"
                                                                                            << Out.Output;
  for (const char *Part : Case.Shown)
    EXPECT_TRUE(Has(Out.Output, Part)) << Case.Name << ": " << Part << "\n" << Out.Output;
  for (const char *Part : Case.Absent)
    EXPECT_FALSE(Has(Out.Output, Part)) << Case.Name << ": " << Part << "\n" << Out.Output;
}

INSTANTIATE_TEST_SUITE_P(Debug1, LoadPciRomCases,
                         ::testing::Values(RomCase{"legacy then EFI",
                                                   [] {
                                                     // The legacy image is passed over without a message,
                                                     // but it still counts: the driver is image 1 and the
                                                     // garbage is image 2. One loaded driver is enough
                                                     // for Success, even with a failure after it.
                                                     RomImage Legacy;
                                                     Legacy.CodeType = 0;
                                                     Legacy.Payload = std::string(700, '\x90');
                                                     RomImage Efi;
                                                     Efi.Payload = ProbeDriverBytes();
                                                     RomImage Garbage;
                                                     Garbage.Payload = "not an image";
                                                     Garbage.Last = true;
                                                     return std::vector<RomImage>{Legacy, Efi, Garbage};
                                                   },
                                                   "Success",
                                                   {"loadpcirom: File 'card.rom' Image 2 unable to load."},
                                                   {"Image 0 unable", "Image 1 unable"}},
                                           RomCase{"compressed EFI image",
                                                   [] {
                                                     // The payload is compressed with this program's own
                                                     // compressor and has to be unpacked before the load.
                                                     RomImage Efi;
                                                     Efi.Compression = 1;
                                                     Efi.Payload = Compressed(ProbeDriverBytes());
                                                     Efi.Last = true;
                                                     return std::vector<RomImage>{Efi};
                                                   },
                                                   "Success",
                                                   {},
                                                   {"unable to load"}},
                                           RomCase{"foreign machine type, not loadable",
                                                   [] {
                                                     // The payload is no image for any machine. The
                                                     // message shows that loading was tried all the same
                                                     // and that the foreign machine type did not rule it
                                                     // out beforehand.
                                                     RomImage Efi;
                                                     Efi.MachineType = 0x8664;
                                                     Efi.Payload = std::string(600, 'x');
                                                     Efi.Last = true;
                                                     return std::vector<RomImage>{Efi};
                                                   },
                                                   "Not Found",
                                                   {"loadpcirom: File 'card.rom' Image 0 unable to load."},
                                                   {}},
                                           RomCase{"corrupt PCIR",
                                                   [] {
                                                     // The driver itself is good, so nothing but the
                                                     // broken signature keeps it from loading. The walk
                                                     // ends there without an "unable to load" message.
                                                     RomImage Efi;
                                                     Efi.BadPcir = true;
                                                     Efi.Payload = ProbeDriverBytes();
                                                     return std::vector<RomImage>{Efi};
                                                   },
                                                   "Not Found",
                                                   {},
                                                   {"unable to load"}},
                                           RomCase{"image length 0 ends the walk",
                                                   [] {
                                                     // Without a length there is no way to find the next
                                                     // image. The good driver behind it must not be
                                                     // reached, and no message may mention image 1.
                                                     RomImage Zero;
                                                     Zero.CodeType = 0;
                                                     Zero.ZeroLength = true;
                                                     RomImage Efi;
                                                     Efi.Payload = ProbeDriverBytes();
                                                     return std::vector<RomImage>{Zero, Efi};
                                                   },
                                                   "Not Found",
                                                   {"loadpcirom: File 'card.rom' Image 0 is corrupt."},
                                                   {"Image 1"}},
                                           RomCase{"an application is not a driver",
                                                   [] {
                                                     // Subsystem 10 is an EFI application. The payload
                                                     // would load, so Not Found without a message shows
                                                     // that the header's field alone made the command
                                                     // skip it.
                                                     RomImage Efi;
                                                     Efi.Subsystem = 10;
                                                     Efi.Payload = ProbeDriverBytes();
                                                     Efi.Last = true;
                                                     return std::vector<RomImage>{Efi};
                                                   },
                                                   "Not Found",
                                                   {},
                                                   {"unable to load"}},
                                           RomCase{"damaged compressed image is skipped",
                                                   [] {
                                                     // Cut to 200 bytes, the stream cannot be unpacked.
                                                     // The image is dropped before a load is tried, hence
                                                     // no "unable to load" message.
                                                     RomImage Efi;
                                                     Efi.Compression = 1;
                                                     Efi.Payload = Compressed(ProbeDriverBytes()).substr(0, 200);
                                                     Efi.Last = true;
                                                     return std::vector<RomImage>{Efi};
                                                   },
                                                   "Not Found",
                                                   {},
                                                   {"unable to load"}}),
                         [](const ::testing::TestParamInfo<RomCase> &Info) {
                           std::string Name;
                           for (char Char : std::string(Info.param.Name))
                             Name += std::isalnum(static_cast<unsigned char>(Char)) ? Char : '_';
                           return Name;
                         });

TEST_F(DebugCommandsTest, LoadPciRomArgumentsAndFiles) {
  // Without the probe driver the cases above would fail for reasons that have nothing to do with
  // ROM files. This message names the cause.
  ASSERT_FALSE(ProbeDriverBytes().empty()) << "the ROM cases need the probe driver (EFI_IMAGE_DIR)";
  // Two bytes are less than a ROM header, so the file is corrupt from its first image on. The file
  // opens, though, and the last error stays 0x0, unlike for a pattern that matches no file.
  WriteHostFile(Volume / "short.rom", "AB");
  fs::create_directories(Volume / "roms.dir");
  const LineCase kCases[] = {
      {"loadpcirom", "0x2", {"loadpcirom: Too few arguments."}},
      {"loadpcirom nosuch*.rom", "0xF", {"loadpcirom: Cannot open file - 'nosuch*.rom'"}},
      {"loadpcirom -nc short.rom",
       "0x0",
       {"loadpcirom: File 'short.rom' Image 0 is corrupt.", "load result: Not Found"}},
      {"loadpcirom short.rom", "0x0", {"load result: Not Found"}},
  };
  for (const LineCase &Case : kCases) {
    Outcome Out = Run(Case.Line);
    EXPECT_EQ(Out.LastError, Case.LastError) << Case.Line << "\n" << Out.Output;
    for (const char *Part : Case.Shown) EXPECT_TRUE(Has(Out.Output, Part)) << Case.Line << "\n" << Out.Output;
  }
}

}  // namespace
