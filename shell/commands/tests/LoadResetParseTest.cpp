// load, reset and parse in the Shell image on a host machine: images and -sfo files on a host volume,
// typed lines in, the transcript, "lasterror" and the way the run ended read back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/firmware/Machine.h"
#include "host/runtime/Runtime.h"
#include "uefi/Protocol/Shell.h"

namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends and is
// complete before a shell opens it. Binary mode keeps "\r\n" and zero bytes as given, which the
// -sfo and UCS-2 inputs need. An existing file of the same name is replaced.
void WriteHostFile(const fs::path &Path, const std::string &Data) {
  fs::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Data;
}

// Both strings are cut from the console transcript by RunLines. Output is either empty or ends
// with a newline, so tests can compare it whole.
struct LineResult {
  std::string Output;     // what the line printed (the prompt after it left out)
  std::string LastError;  // "lasterror" right after it
};

// Lines can be shorter than the list of typed lines, because cutting stops at the first line whose
// marker is not in the transcript. Tests therefore check its size before they index it.
struct ShellRun {
  host::RunOutcome Outcome;
  std::string Transcript;
  std::vector<LineResult> Lines;  // one per typed line, up to a line that ended the run
  std::string OsIndications;      // "<absent>" or the value in hex after the run
};

// The transcript holds this text twice in different forms: as typed, with %lasterror% unexpanded,
// and on the next line as printed, for example "@@0xE". RunLines searches for the typed form to
// find where a command's output ends, then reads the value from the printed form.
constexpr const char *kMarker = "echo @@%lasterror%";

// Each line is followed by an echo of "lasterror" so that each line's output and result can be cut out.
ShellRun RunLines(const fs::path &Volume, const std::vector<std::string> &Lines,
                  const std::function<void()> &BeforeShell = {}) {
  // A new machine is booted for each call, so variables written in one run do not reach the next.
  host::MachineConfig Config;
  Config.Volumes.push_back(Volume.string());
  std::vector<host::LeakReport> Leaks;
  // The callback holds a reference to Leaks, so the list has to outlive the machine. It is read
  // only after Shutdown, when reports made during the teardown have arrived as well.
  Config.OnLeak = [&](const host::LeakReport &Report) { Leaks.push_back(Report); };
  EXPECT_EQ(host::BootMachine(Config), EFI_SUCCESS);
  // This has to come after the boot, since the variable services it uses belong to the running
  // machine, and before the shell starts, so that the typed commands find what it wrote.
  if (BeforeShell) BeforeShell();
  // The whole session is queued before the shell starts, and "\r" stands for the Enter key.
  // Changing to fs0: first lets the tests use bare names: "load drv.efi" then reports
  // 'FS0:\drv.efi'.
  std::string Keys = "fs0:\r";
  for (const std::string &Line : Lines) Keys += Line + "\r" + kMarker + "\r";
  // Without this closing line a shell that was not reset would go on waiting for input. With it,
  // such a run ends as RunEnd::Normal.
  Keys += "exit\r";
  EXPECT_TRUE(host::ConsoleKeys()->PushText(Keys));
  // The options keep a startup script and the version banner out of the session.
  host::BootResult Result = host::BootApplication(host::ImagePath("Shell"), u"-nostartup -noversion");
  ShellRun Run;
  Run.Outcome = Result.Outcome;
  // Transcript and variable are both read while the machine still exists, so these steps must stay
  // ahead of Shutdown.
  Run.Transcript = host::ConsoleGrid()->Transcript();
  std::vector<UINT8> Data;
  Run.OsIndications = "<absent>";
  // A variable that cannot be read, or whose size is not that of a UINT64, leaves the text at
  // "<absent>".
  if (host::runtime::ReadVariable(u"OsIndications", gEfiGlobalVariableGuid, &Data) == EFI_SUCCESS && Data.size() == 8) {
    UINT64 Value = 0;
    // The bytes are stored lowest first: {0x05, 0, 0, 0, 0, 0, 0, 0} gives 5, and the text is then
    // the decimal "5". The cast comes before the shift because a UINT8 is promoted to int, which
    // cannot be shifted by 32 bits or more.
    for (size_t Index = 0; Index < 8; ++Index) Value |= static_cast<UINT64>(Data[Index]) << (8 * Index);
    Run.OsIndications = std::to_string(Value);
  }
  host::Shutdown();
  // A reset stops the shell in the middle of a command, before it can release what it holds, so
  // leaks count as failures only for runs that ended in another way.
  if (Run.Outcome.How != host::RunEnd::Reset) {
    for (const host::LeakReport &Report : Leaks) ADD_FAILURE() << Report.Text;
  }

  // The search position only moves forward, so a line typed twice, or text that also occurs in
  // earlier output, is matched in the order of typing.
  size_t At = 0;
  for (const std::string &Line : Lines) {
    size_t Typed = Run.Transcript.find(Line + "\n", At);
    if (Typed == std::string::npos) break;
    size_t Start = Typed + Line.size() + 1;
    // A line that reset the machine is found as typed but has no marker after it. The loop stops
    // there and no result is stored for that line.
    size_t Marker = Run.Transcript.find(std::string(kMarker) + "\n", Start);
    if (Marker == std::string::npos) break;
    LineResult One;
    One.Output = Run.Transcript.substr(Start, Marker - Start);
    // The text before the marker ends with the prompt at which the marker was typed, as in
    // "msg\nFS0:\> ". Keeping everything up to the last newline leaves "msg\n". With no newline
    // there is nothing but the prompt, and the output becomes empty.
    size_t PromptStart = One.Output.rfind('\n');
    One.Output.resize(PromptStart == std::string::npos ? 0 : PromptStart + 1);
    // The extra 1 steps over the newline after the typed marker, so Value points at the start of
    // the printed line "@@0x0".
    size_t Value = Marker + std::string(kMarker).size() + 1;
    size_t End = Run.Transcript.find('\n', Value);
    // If the transcript ends without a newline, End is npos: substr takes the rest, and the search
    // for the next line fails and ends the loop.
    One.LastError = Run.Transcript.substr(Value, End - Value);
    if (One.LastError.rfind("@@", 0) == 0) One.LastError.erase(0, 2);
    Run.Lines.push_back(One);
    At = End;
  }
  return Run;
}

bool Has(const std::string &Text, const std::string &Part) { return Text.find(Part) != std::string::npos; }

class LoadResetParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    Volume = fs::temp_directory_path() / ("shell-loadreset-" + std::to_string(getpid()));
    // Leftovers of a run that was cut short have to go first, because copy_file fails when its
    // target already exists.
    fs::remove_all(Volume);
    fs::create_directories(Volume);
    fs::copy_file(host::ImagePath("ShellProbeDriver"), Volume / "drv.efi");
    fs::copy_file(host::ImagePath("FormDisplay"), Volume / "display.efi");
    fs::copy_file(host::ImagePath("ShellProbeApp"), Volume / "app.efi");
    // Plain text under an .efi name lets load find and read the file and fail only at recognising
    // an image.
    WriteHostFile(Volume / "bad.efi", "this is no image at all\n");
    fs::create_directories(Volume / "folder");
    // Two -sfo sections; values with escaped carets and quotes; a record of a table whose name begins
    // like another's.
    WriteHostFile(Volume / "two.sfo",
                  "ShellCommand,\"ls\"\r\n"
                  "VolumeInfo,\"LABEL\",\"100\",\"rw\",\"10\",\"512\"\r\n"
                  "FileInfo,\"fs0:\\one.txt\",\"11\",\"4096\",\"a\"\r\n"
                  "FileInfo,\"fs0:\\two ^^ ^\"q^\".txt\",\"22\",\"4096\",\"a\"\r\n"
                  "FileInfoExtra,\"not me\",\"0\"\r\n"
                  "ShellCommand,\"ls\"\r\n"
                  "FileInfo,\"fs0:\\second.txt\",\"33\",\"4096\",\"a\"\r\n");
  }
  void TearDown() override { fs::remove_all(Volume); }

  fs::path Volume;
};

// ---- load ----

struct LoadCase {
  const char *Line;
  const char *LastError;
  // These are matched as parts of the output, since a successful load also prints an address that
  // the table cannot know.
  std::vector<const char *> Shown;
  std::vector<const char *> NotShown;
};

TEST_F(LoadResetParseTest, LoadReportsEveryFileAndReturnsTheFirstError) {
  const LoadCase Cases[] = {
      {"load drv.efi", "0x0", {"Image 'FS0:\\drv.efi' loaded at ", " - Success"}, {}},
      {"load -nc drv.efi", "0x0", {"Image 'FS0:\\drv.efi' loaded at "}, {}},
      {"load display.efi", "0x0", {"Image 'FS0:\\display.efi' loaded at ", " - Success"}, {}},
      {"load app.efi", "0x7", {"Image 'FS0:\\app.efi' is not a driver."}, {"loaded at"}},
      {"load bad.efi", "0x7", {"Image 'FS0:\\bad.efi' is not an image."}, {}},
      {"load nosuch.efi", "0xE", {"load: File not found - 'nosuch.efi'"}, {}},
      // Each failure is reported and the first decides; a later success changes nothing.
      {"load nosuch.efi bad.efi drv.efi",
       "0xE",
       {"File not found - 'nosuch.efi'", "'FS0:\\bad.efi' is not an image.", "'FS0:\\drv.efi' loaded at"},
       {}},
      {"load bad.efi nosuch.efi", "0x7", {"'FS0:\\bad.efi' is not an image.", "File not found - 'nosuch.efi'"}, {}},
      {"load bad.efi drv.efi", "0x7", {"is not an image.", "'FS0:\\drv.efi' loaded at"}, {}},
      {"load", "0x2", {"load: Too few arguments."}, {}},
      {"load -x drv.efi", "0x2", {"load: Unknown flag - '-x'"}, {"loaded at"}},
  };
  std::vector<std::string> Lines;
  for (const LoadCase &Case : Cases) Lines.push_back(Case.Line);
  ShellRun Run = RunLines(Volume, Lines);
  EXPECT_EQ(Run.Outcome.How, host::RunEnd::Normal) << Run.Outcome.Message;
  // This is an ASSERT because the loop below indexes both lists with the same number.
  ASSERT_EQ(Run.Lines.size(), Lines.size()) << Run.Transcript;
  for (size_t Index = 0; Index < Lines.size(); ++Index) {
    const LoadCase &Case = Cases[Index];
    const LineResult &Got = Run.Lines[Index];
    EXPECT_EQ(Got.LastError, Case.LastError) << Case.Line << "\n" << Got.Output;
    for (const char *Part : Case.Shown)
      EXPECT_TRUE(Has(Got.Output, Part)) << Case.Line << ": " << Part << "\n" << Got.Output;
    for (const char *Part : Case.NotShown) EXPECT_FALSE(Has(Got.Output, Part)) << Case.Line << ": " << Part;
  }
}

// ---- reset ----

struct ResetCase {
  const char *Line;
  EFI_RESET_TYPE Type;
  std::u16string Data;  // without its terminator; the reset data carries it
  // An empty Data alone would be ambiguous: without data the reset carries no bytes at all, while
  // an empty string would still carry its two-byte terminator.
  bool HasData;
};

// Each character is written low byte first. "bye" becomes 62 00 79 00 65 00 followed by 00 00,
// eight bytes in all.
std::vector<UINT8> Ucs2WithTerminator(const std::u16string &Text) {
  std::vector<UINT8> Bytes;
  for (char16_t Char : Text) {
    Bytes.push_back(static_cast<UINT8>(Char & 0xFF));
    Bytes.push_back(static_cast<UINT8>(Char >> 8));
  }
  Bytes.push_back(0);
  Bytes.push_back(0);
  return Bytes;
}

TEST_F(LoadResetParseTest, ResetEndsTheRunWithTheChosenType) {
  const ResetCase Cases[] = {
      {"reset", EfiResetCold, u"", false},
      {"reset -c", EfiResetCold, u"", false},
      {"reset -c cold-data", EfiResetCold, u"cold-data", true},
      {"reset -w", EfiResetWarm, u"", false},
      {"reset -w boot-test", EfiResetWarm, u"boot-test", true},
      {"reset -s", EfiResetShutdown, u"", false},
      {"reset -s bye", EfiResetShutdown, u"bye", true},
  };
  // A reset ends the run, so each case needs a machine of its own, unlike the load and parse
  // tables that share one session.
  for (const ResetCase &Case : Cases) {
    ShellRun Run = RunLines(Volume, {Case.Line});
    ASSERT_EQ(Run.Outcome.How, host::RunEnd::Reset) << Case.Line << "\n" << Run.Transcript;
    EXPECT_EQ(Run.Outcome.ResetType, Case.Type) << Case.Line;
    EXPECT_EQ(Run.Outcome.ResetStatus, EFI_SUCCESS) << Case.Line;
    std::vector<UINT8> Expected = Case.HasData ? Ucs2WithTerminator(Case.Data) : std::vector<UINT8>{};
    EXPECT_EQ(Run.Outcome.ResetData, Expected) << Case.Line;
    EXPECT_EQ(Run.OsIndications, "<absent>") << Case.Line;
  }
}

TEST_F(LoadResetParseTest, ResetFwuiAsksForTheSetupScreenWhenTheFirmwareCan) {
  constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBsRt;
  // Bits already set in OsIndications stay.
  ShellRun Run = RunLines(Volume, {"reset -fwui -w"}, [&] {
    // The first byte is the lowest, so bit 0 is set here, which tells the command that the
    // firmware can open its setup screen.
    EXPECT_EQ(host::runtime::WriteVariable(u"OsIndicationsSupported", gEfiGlobalVariableGuid, kBsRt,
                                           {0x01, 0, 0, 0, 0, 0, 0, 0}),
              EFI_SUCCESS);
    EXPECT_EQ(
        host::runtime::WriteVariable(u"OsIndications", gEfiGlobalVariableGuid, kNvBsRt, {0x04, 0, 0, 0, 0, 0, 0, 0}),
        EFI_SUCCESS);
  });
  ASSERT_EQ(Run.Outcome.How, host::RunEnd::Reset) << Run.Transcript;
  EXPECT_EQ(Run.Outcome.ResetType, EfiResetWarm);
  // 0x04 was there before and the request adds 0x01, which makes 5. A result of "1" would mean
  // that the old bits were overwritten.
  EXPECT_EQ(Run.OsIndications, "5");

  // Supported, no OsIndications yet: it is created with the bit alone.
  Run = RunLines(Volume, {"reset -fwui"}, [&] {
    EXPECT_EQ(host::runtime::WriteVariable(u"OsIndicationsSupported", gEfiGlobalVariableGuid, kBsRt,
                                           {0x01, 0, 0, 0, 0, 0, 0, 0}),
              EFI_SUCCESS);
  });
  ASSERT_EQ(Run.Outcome.How, host::RunEnd::Reset);
  EXPECT_EQ(Run.OsIndications, "1");

  // Not supported: nothing written, the reset goes on.
  Run = RunLines(Volume, {"reset -fwui -s"}, [&] {
    // 0x10 leaves bit 0 clear, so the variable exists and is readable but does not offer the setup
    // screen.
    EXPECT_EQ(host::runtime::WriteVariable(u"OsIndicationsSupported", gEfiGlobalVariableGuid, kBsRt,
                                           {0x10, 0, 0, 0, 0, 0, 0, 0}),
              EFI_SUCCESS);
  });
  ASSERT_EQ(Run.Outcome.How, host::RunEnd::Reset);
  EXPECT_EQ(Run.Outcome.ResetType, EfiResetShutdown);
  EXPECT_EQ(Run.OsIndications, "<absent>");

  // OsIndicationsSupported cannot be read: no reset, result 3.
  Run = RunLines(Volume, {"reset -fwui"});
  EXPECT_EQ(Run.Outcome.How, host::RunEnd::Normal) << Run.Outcome.Message;
  ASSERT_EQ(Run.Lines.size(), 1u) << Run.Transcript;
  // The line has a result at all because the shell went on to run the marker after it. The
  // variable was not written in this run, and the earlier runs' values went with their machines.
  EXPECT_EQ(Run.Lines[0].LastError, "0x3");
  EXPECT_EQ(Run.OsIndications, "<absent>");
}

TEST_F(LoadResetParseTest, RefusedResetsLeaveTheMachineRunning) {
  const LoadCase Cases[] = {
      {"reset -w -s", "0x2", {"reset: Too many arguments."}, {}},
      {"reset -s -c", "0x2", {"reset: Too many arguments."}, {}},
      {"reset -w x -c y", "0x2", {"reset: Too many arguments."}, {}},
      {"reset now", "0x2", {"reset: Too many arguments."}, {}},
      {"reset -q", "0x2", {"reset: Unknown flag - '-q'"}, {}},
      // A refused reset does not ask for the setup screen either.
      {"reset -fwui -w -s", "0x2", {"reset: Too many arguments."}, {}},
  };
  std::vector<std::string> Lines;
  for (const LoadCase &Case : Cases) Lines.push_back(Case.Line);
  constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  ShellRun Run = RunLines(Volume, Lines, [&] {
    // Setup screen support is switched on so that "reset -fwui -w -s" could write OsIndications.
    // Its absence at the end then shows that the arguments are refused before anything is written.
    host::runtime::WriteVariable(u"OsIndicationsSupported", gEfiGlobalVariableGuid, kBsRt, {1, 0, 0, 0, 0, 0, 0, 0});
  });
  EXPECT_EQ(Run.Outcome.How, host::RunEnd::Normal) << Run.Outcome.Message;
  ASSERT_EQ(Run.Lines.size(), Lines.size()) << Run.Transcript;
  for (size_t Index = 0; Index < Lines.size(); ++Index) {
    EXPECT_EQ(Run.Lines[Index].LastError, Cases[Index].LastError) << Cases[Index].Line;
    for (const char *Part : Cases[Index].Shown) EXPECT_TRUE(Has(Run.Lines[Index].Output, Part)) << Cases[Index].Line;
  }
  EXPECT_EQ(Run.OsIndications, "<absent>");
}

// ---- parse ----

struct ParseCase {
  const char *Line;
  const char *LastError;
  const char *Output;  // exactly
};

// Columns count from 1 and the table name is column 1. A FileInfo record here has four values, so
// column 5 is its last and 6 is one past it. -s picks the section, the first by default, and -i a
// record of that table within it: "-i 3" prints nothing, as the first section has two FileInfo
// records and the third lies in the second section.
TEST_F(LoadResetParseTest, ParsePicksColumnsOfRecords) {
  // This is the message for a single record. Column 6 without -i meets two records and prints it
  // twice; with "-i 1" it appears once.
  const char *kMissing = "parse: Missing argument for flag - 'Column Index'\n";
  const ParseCase Cases[] = {
      {"parse two.sfo FileInfo 2", "0x0", "fs0:\\one.txt\nfs0:\\two ^ \"q\".txt\n"},
      {"parse two.sfo FileInfo 3 -i 2", "0x0", "22\n"},
      {"parse two.sfo FileInfo 3 -i 3", "0x0", ""},
      {"parse two.sfo VolumeInfo 1", "0x0", "VolumeInfo\n"},
      {"parse two.sfo VolumeInfo 6", "0x0", "512\n"},
      {"parse two.sfo FileInfo 2 -s 2", "0x0", "fs0:\\second.txt\n"},
      {"parse two.sfo FileInfo 2 -s 3", "0x0", ""},
      {"parse two.sfo FileInfoExtra 2", "0x0", "not me\n"},
      {"parse two.sfo FileInfo 0", "0x0", ""},
      // One past the last value: reported for each record; further out: nothing.
      {"parse two.sfo FileInfo 6", "0x2",
       "parse: Missing argument for flag - 'Column Index'\n"
       "parse: Missing argument for flag - 'Column Index'\n"},
      {"parse two.sfo FileInfo 7", "0x0", ""},
      {"parse two.sfo FileInfo 6 -i 1", "0x2", kMissing},
      {"parse nosuch.sfo FileInfo 2", "0xE", "parse: Cannot open file - 'nosuch.sfo'\n"},
      {"parse folder FileInfo 2", "0xE", "parse: 'folder' is not a file.\n"},
      {"parse two.sfo FileInfo", "0x2", "parse: Too few arguments.\n"},
      {"parse two.sfo FileInfo 2 extra", "0x2", "parse: Too many arguments.\n"},
      {"parse two.sfo FileInfo 2 -z", "0x2", "parse: Unknown flag - '-z'\n"},
  };
  std::vector<std::string> Lines;
  for (const ParseCase &Case : Cases) Lines.push_back(Case.Line);
  ShellRun Run = RunLines(Volume, Lines);
  EXPECT_EQ(Run.Outcome.How, host::RunEnd::Normal) << Run.Outcome.Message;
  ASSERT_EQ(Run.Lines.size(), Lines.size()) << Run.Transcript;
  for (size_t Index = 0; Index < Lines.size(); ++Index) {
    EXPECT_EQ(Run.Lines[Index].LastError, Cases[Index].LastError) << Cases[Index].Line;
    EXPECT_EQ(Run.Lines[Index].Output, Cases[Index].Output) << Cases[Index].Line;
  }
}

TEST_F(LoadResetParseTest, ParseReadsLsOutputFromAFileAndFromAPipe) {
  WriteHostFile(Volume / "a.txt", "alpha\n");
  WriteHostFile(Volume / "b.txt", "bravo bravo\n");
  // The order matters: the first line creates out.txt, which the second and fifth lines read. The
  // third and fourth take the listing straight from the pipe.
  ShellRun Run = RunLines(Volume, {"ls -sfo > out.txt", "parse out.txt FileInfo 2", "ls -sfo | parse FileInfo 2",
                                   "ls -sfo a.txt | parse FileInfo 3", "parse out.txt VolumeInfo 1"});
  EXPECT_EQ(Run.Outcome.How, host::RunEnd::Normal) << Run.Outcome.Message;
  ASSERT_EQ(Run.Lines.size(), 5u) << Run.Transcript;
  // Index 1 is the parse of the file and index 2 the parse of the pipe; both must show the same
  // names.
  for (size_t Index : {1u, 2u}) {
    const LineResult &Got = Run.Lines[Index];
    EXPECT_EQ(Got.LastError, "0x0");
    for (const char *Name : {"a.txt\n", "b.txt\n", "drv.efi\n", "two.sfo\n"}) {
      EXPECT_TRUE(Has(Got.Output, Name)) << Index << ": " << Name << "\n" << Got.Output;
    }
    // The records hold their values in quotes, and parse has to print them without.
    EXPECT_FALSE(Has(Got.Output, "\"")) << Got.Output;
  }
  // Column 3 is the file size, and "alpha\n" is 6 bytes long.
  EXPECT_EQ(Run.Lines[3].Output, "6\n");
  EXPECT_EQ(Run.Lines[4].Output, "VolumeInfo\n");
}

TEST_F(LoadResetParseTest, ParseReadsTheSameRecordsFromEveryKindOfInput) {
  const std::string Text = "ShellCommand,\"ls\"\r\nFileInfo,\"a.txt\",\"5\"\r\nFileInfo,\"b.txt\",\"6\"\r\n";
  // These two bytes are the UCS-2 byte order mark, low byte first. The loop then follows each
  // character with a zero byte, so both files hold the same text in different encodings.
  std::string Wide = "\xFF\xFE";
  for (char Char : Text) Wide += std::string{Char, '\0'};
  WriteHostFile(Volume / "narrow.sfo", Text);
  WriteHostFile(Volume / "wide.sfo", Wide);
  // Three sources, a named file, redirected input and a pipe, are each tried with both encodings.
  // "<a" marks the redirected file as ASCII, while plain "<" takes it as UCS-2.
  const char *Lines[] = {"parse narrow.sfo FileInfo 2",        "parse wide.sfo FileInfo 2",
                         "parse FileInfo 2 <a narrow.sfo",     "parse FileInfo 2 < wide.sfo",
                         "type narrow.sfo | parse FileInfo 2", "type wide.sfo | parse FileInfo 2"};
  ShellRun Run = RunLines(Volume, std::vector<std::string>(std::begin(Lines), std::end(Lines)));
  EXPECT_EQ(Run.Outcome.How, host::RunEnd::Normal) << Run.Outcome.Message;
  ASSERT_EQ(Run.Lines.size(), std::size(Lines)) << Run.Transcript;
  for (size_t Index = 0; Index < std::size(Lines); ++Index) {
    EXPECT_EQ(Run.Lines[Index].Output, "a.txt\nb.txt\n") << Lines[Index];
    EXPECT_EQ(Run.Lines[Index].LastError, "0x0") << Lines[Index];
  }
}

TEST_F(LoadResetParseTest, ParseWithoutPipedInputNeverWaitsForAKey) {
  // Standard input is the console: the line is taken as naming a file, and no key is read, so the
  // lines typed after it still run as commands.
  ShellRun Run = RunLines(Volume, {"parse FileInfo 2", "echo still-here"});
  EXPECT_EQ(Run.Outcome.How, host::RunEnd::Normal) << Run.Outcome.Message;
  // If parse had read keys from the console, it would have swallowed the marker or the echo line
  // typed after it, and fewer than two results could be cut out.
  ASSERT_EQ(Run.Lines.size(), 2u) << Run.Transcript;
  EXPECT_EQ(Run.Lines[0].Output, "parse: Too few arguments.\n");
  EXPECT_EQ(Run.Lines[0].LastError, "0x2");
  EXPECT_EQ(Run.Lines[1].Output, "still-here\n");
}

}  // namespace
