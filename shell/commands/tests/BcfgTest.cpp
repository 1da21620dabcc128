// bcfg end to end: the shell engine in the test program over a host volume and an MBR disk made with
// mtools, command lines run as the prompt runs them, the variables then decoded by the independent decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/boot/VariableFaults.h"
#include "host/console/Console.h"
#include "host/runtime/Runtime.h"
#include "setup/menu/tests/LoadOptionDecoder.h"
#include "shell/core/Mappings.h"
#include "shell/core/tests/InProcessShell.h"
#include "shell/support/HandleIndex.h"
#include "uefi/Protocol/BlockIo.h"

// Drives bcfg command lines through a running shell and checks the console text, the status and
// the variables left behind. SetUp builds a scratch directory with a host volume and a disk image
// and starts the shell on both. The tests that examine variables put a known store in place with
// Load, execute a line with Run, then read the result back through DecodeStore. Table rows share
// one started machine, so each row relies on Load to remove what the row before it wrote.
// ImageMain is only a stub that reports success.
EFI_STATUS ImageMain(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<UINT8>;
using in_process_shell::Widen;
using in_process_shell::WriteHostFile;
using load_option_decoder::Decoded;
using load_option_decoder::DecodeStore;

// Standard error is folded into the text, so an empty result means the tool both succeeded and
// said nothing, which is what SetUp compares against. The number appended on failure is the raw
// wait status: on Linux a tool that exits with 1 adds "<exit 256>".
std::string HostShell(const std::string &Command) {
  std::string Out;
  FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) return "<no shell>";
  char Buffer[512];
  while (size_t Got = fread(Buffer, 1, sizeof Buffer, Pipe)) Out.append(Buffer, Got);
  int Status = pclose(Pipe);
  if (Status != 0) Out += "\n<exit " + std::to_string(Status) + ">";
  return Out;
}

// Low byte first, as UEFI structures store it: 0x1234 becomes 34 12.
void Put16(Bytes &B, UINT16 V) {
  B.push_back(V & 0xFF);
  B.push_back(V >> 8);
}

// A load option with one file-path node, built by hand.
Bytes Option(const std::u16string &Description, const std::u16string &File, const Bytes &Optional = {}) {
  // The node header is type 4, subtype 4 (a media file path) and a two-byte length, left at zero
  // until the name has been appended.
  Bytes Path = {4, 4, 0, 0};
  for (char16_t C : File) Put16(Path, C);
  Put16(Path, 0);
  // The length covers header, name and terminator: for "\x" that is 4 + 4 + 2 = 10. Only the low
  // byte is filled in, so a name may have at most 124 characters (4 + 248 + 2 = 254).
  Path[2] = static_cast<UINT8>(Path.size());
  // The end node closes the list. It stays out of the file node's own length but counts in the
  // list length written below, 14 bytes for the "\x" example.
  Path.insert(Path.end(), {0x7F, 0xFF, 4, 0});
  // Four attribute bytes, low byte first; the value 1 marks the option active and decodes as
  // attr=0x1.
  Bytes B = {1, 0, 0, 0};
  // The list length precedes the description, although the list itself follows it, so the path has
  // to be finished before the option is put together.
  Put16(B, static_cast<UINT16>(Path.size()));
  for (char16_t C : Description) Put16(B, C);
  Put16(B, 0);
  B.insert(B.end(), Path.begin(), Path.end());
  // Optional data has no length field: it is whatever remains after the path list, so it has to
  // come last.
  B.insert(B.end(), Optional.begin(), Optional.end());
  return B;
}

// Packs the numbers without count or terminator, so {0xA, 0xB} gives 0A 00 0B 00. A single number
// also serves as the value of BootNext.
Bytes Order(const std::vector<UINT16> &Numbers) {
  Bytes B;
  for (UINT16 N : Numbers) Put16(B, N);
  return B;
}

using Store = std::map<std::string, Bytes>;

struct Result {
  std::string Output;
  UINT64 Status;  // the command's status, low bits
};

// Every test gets its own directory, disk image and machine, so nothing carries over from one test
// to the next.
class BcfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char Template[] = "/tmp/bcfg-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    Volume = Dir / "volume";
    WriteHostFile(Volume / "a.efi", "MZ-a");
    WriteHostFile(Volume / "b.efi", "MZ-b");
    // The explicit length takes exactly five bytes, without a terminator; the -opt row expects
    // them back as 0102030405.
    WriteHostFile(Volume / "data.bin", std::string("\x01\x02\x03\x04\x05", 5));
    // Two names that match dup*.efi, for the row where a pattern is ambiguous.
    WriteHostFile(Volume / "dup1.efi", "1");
    WriteHostFile(Volume / "dup2.efi", "2");
    // An MBR disk whose one FAT partition holds the default boot file.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    std::string Image = (Dir / "disk.img").string();
    // The @@1M suffix makes mtools work 1 MiB into the image, which is sector 2048 of 512 bytes,
    // the start written to the partition table below.
    std::string Part = "'" + Image + "@@1M'";
    std::string Mbr(512, '\0');
    // Stores a 32-bit value low byte first at a byte offset: 2048 becomes 00 08 00 00.
    auto Put32 = [&](size_t At, UINT32 Value) {
      for (int Index = 0; Index < 4; ++Index) Mbr[At + Index] = static_cast<char>(Value >> (8 * Index));
    };
    // The disk signature. Its bytes lie on disk as 78 56 34 12, which is how the expected hd(...)
    // texts begin their signature field.
    Put32(440, 0x12345678);
    // The first partition entry starts at byte 446, and its fifth byte is the partition type, here
    // a FAT type.
    Mbr[446 + 4] = static_cast<char>(0x0C);
    // First sector and sector count of the partition: 2048 sectors from sector 2048 end at 4096,
    // the size the image is given below.
    Put32(446 + 8, 2048);
    Put32(446 + 12, 2048);
    // The 55 AA mark in the last two bytes identifies the sector as an MBR.
    Mbr[510] = static_cast<char>(0x55);
    Mbr[511] = static_cast<char>(0xAA);
    WriteHostFile(Image, Mbr);
    // Grows the one-sector file to 2 MiB, so that the partition area exists before mformat writes
    // into it.
    fs::resize_file(Image, 4096 * 512);
    ASSERT_EQ(HostShell("mformat -i " + Part + " -v BOOT ::"), "");
    ASSERT_EQ(HostShell("mmd -i " + Part + " ::/EFI ::/EFI/BOOT"), "");
    ASSERT_EQ(HostShell("mcopy -i " + Part + " '" + (Volume / "a.efi").string() + "' ::/EFI/BOOT/BOOTAA64.EFI"), "");
    host::MachineConfig Config;
    Config.Disks = {Image};
    Config.Volumes = {Volume.string()};
    // A leak report fails the test that is running, so a command that leaks is caught even if its
    // output is right.
    Config.OnLeak = [](const host::LeakReport &Report) { ADD_FAILURE() << Report.Text; };
    ASSERT_EQ(in_process_shell::Start(Config), EFI_SUCCESS);
    ASSERT_EQ(BuildStartupMappings(), EFI_SUCCESS);
    // Makes the host volume current, so that names without a drive, such as a.efi or data.bin, are
    // found there. The FAT partition of the disk is fs0.
    Run("fs1:");
  }
  void TearDown() override {
    // HandleActions may have built the handle index; it is released while the machine is still up.
    FreeHandleIndex();
    in_process_shell::Stop();
    // Comes last, because the machine was started on the image and the volume inside this
    // directory.
    fs::remove_all(Dir);
  }

  // Executes one command line and returns just the text that it added to the console.
  Result Run(const std::string &Line) {
    // The transcript keeps growing over the test, so its length is noted first and only the part
    // after it is returned.
    size_t Before = host::ConsoleGrid()->Transcript().size();
    std::u16string Text = Widen(Line);
    EFI_STATUS Status = EFI_SUCCESS;
    RunCommandLine(Text.c_str(), &Status);
    RestoreReturnedBuffers(nullptr);
    // An EFI error has the top bit of a 64-bit status set. The mask drops it, so EFI_NOT_FOUND,
    // 0x800000000000000E, compares as 14.
    return {host::ConsoleGrid()->Transcript().substr(Before), Status & 0xFFFFFFFF};
  }

  // Empties the store of global variables and writes the given ones (attributes 7).
  void Load(const Store &Variables) {
    for (const host::runtime::Variable &Var : host::runtime::SnapshotVariables()) {
      // PlatformLang lives under the same GUID but is the machine's language setting and not part
      // of a case, so it survives.
      if (host::runtime::SameGuid(Var.Guid, gEfiGlobalVariableGuid) && Var.Name != u"PlatformLang") {
        // Writing no data with attributes 0 deletes the variable.
        host::runtime::WriteVariable(Var.Name, Var.Guid, 0, {});
      }
    }
    for (const auto &[Name, Data] : Variables) {
      // Attributes 7 are non-volatile (1), boot service (2) and runtime access (4); the decoder
      // shows them as var=7.
      ASSERT_EQ(host::runtime::WriteVariable(Widen(Name), gEfiGlobalVariableGuid, 7, Data), EFI_SUCCESS) << Name;
    }
  }

  // Root of everything the test puts on the host disk, both the volume and disk.img.
  fs::path Dir;
  fs::path Volume;
};

// Position and option number agree here, so 3 is at once the first position past the end and the
// lowest free number.
const Store kThree = {{"BootOrder", Order({0, 1, 2})},
                      {"Boot0000", Option(u"Zero", u"\\0.efi")},
                      {"Boot0001", Option(u"One", u"\\1.efi")},
                      {"Boot0002", Option(u"Two", u"\\2.efi")}};

// Builds the text expected from the decoder for an option with attributes 7 that is active.
// Optional holds hex digits, and "-" stands for no optional data.
std::string Opt(const std::string &Description, const std::string &File, const std::string &Optional = "-") {
  return std::string("var=7 attr=0x1 desc=\"") + Description + "\" path=" + File + " opt=" + Optional;
}

// Command lines over a store; each expectation names a variable and its decoded text after the command
// (after the name; "<absent>" for a deleted one).
TEST_F(BcfgTest, CommandLines) {
  // The decoder's text for a file on the host volume, up to the file name; rows append the name
  // and the closing parenthesis.
  const std::string Vol = "01.04[2e56c373877e924bb3776bfbc96af0cb00000000];file(\\";
  // One command line against one store. Operands count positions in the order, not option numbers:
  // with the order 0, 1, 2, 4, "-opt 3" binds the hot key to Boot0004.
  struct Case {
    const char *Label;
    // The whole set of global variables before the command, apart from PlatformLang. A row that
    // needs a number to be taken has to list that variable: with Boot0000, Boot0001 and BootNext 2
    // in use, add picks 0003.
    Store Before;
    // In "mv 0 2" the entry is taken out first and then inserted at index 2, so A B C D becomes B
    // C A D. A caret keeps a quote for bcfg itself, so ^"ab^" is stored as text with its
    // terminator: 61 00 62 00 00 00.
    std::string Line;
    std::string Output;  // exact
    // Low bits of the status: 0 for success, 2 for an invalid parameter, 14 for not found.
    UINT64 Status;
    // Only the variables named here are checked; a row with an empty list tests just output and
    // status. Refused commands often name a variable here to show that it stayed as it was.
    std::vector<std::pair<std::string, std::string>> After;
  } Cases[] = {
      {"no action", {}, "bcfg boot", "bcfg: Too few arguments.\n", 2, {}},
      {"-opt without value", {}, "bcfg boot -opt", "bcfg: Missing argument for flag - '-opt'\n", 2, {}},
      {"unknown flag", {}, "bcfg boot dump -x", "bcfg: Unknown flag - '-x'\n", 2, {}},
      {"no target", {}, "bcfg system dump", "bcfg: Driver or Boot must be selected.\n", 2, {}},
      {"dump without order", {}, "bcfg boot dump", "No options found.\n", 0, {}},
      {"dump then a word", kThree, "bcfg boot dump all", "bcfg: Too many arguments\n", 2, {}},
      {"-v without dump",
       kThree,
       "bcfg boot -v rm 0",
       "bcfg: Invalid argument - '-v (without dump)'\n",
       2,
       {{"Boot0000", Opt("Zero", "file(\\0.efi)")}}},
      {"unknown action", kThree, "bcfg boot remove 0", "bcfg: Invalid argument - 'remove'\n", 2, {}},
      {"add needs three operands", kThree, "bcfg boot add 0 a.efi", "bcfg: Too few arguments.\n", 2, {}},
      {"position not hex", kThree, "bcfg boot add 0g a.efi \"A\"", "bcfg: Invalid argument - '0g'\n", 2, {}},
      {"rm past the end",
       kThree,
       "bcfg boot rm 3",
       "bcfg: Numbers must be under 3.\n",
       2,
       {{"BootOrder", "var=7 order=0000,0001,0002"}}},
      {"mv onto itself", kThree, "bcfg boot mv 1 1", "bcfg: Numbers must be under 3.\n", 2, {}},
      {"add appends past the end",
       kThree,
       "bcfg boot add 9 fs1:\\a.efi \"Added\"",
       "Target = 0003.\nbcfg: Add Boot0003 as 3\n",
       0,
       {{"BootOrder", "var=7 order=0000,0001,0002,0003"}, {"Boot0003", Opt("Added", Vol + "a.efi)")}}},
      {"add at the front takes the lowest free number",
       {{"BootOrder", Order({3, 0, 1})},
        {"Boot0003", Option(u"3", u"\\3")},
        {"Boot0000", Option(u"0", u"\\0")},
        {"Boot0001", Option(u"1", u"\\1")}},
       "bcfg boot add 0 a.efi Front",
       "Target = 0002.\nbcfg: Add Boot0002 as 0\n",
       0,
       {{"BootOrder", "var=7 order=0002,0003,0000,0001"}, {"Boot0002", Opt("Front", Vol + "a.efi)")}}},
      {"add skips an option outside the order and BootNext",
       {{"BootOrder", Order({0})},
        {"Boot0000", Option(u"0", u"\\0")},
        {"Boot0001", Option(u"Orphan", u"\\o")},
        {"BootNext", Order({2})}},
       "bcfg boot add 1 b.efi \"New\"",
       "Target = 0003.\nbcfg: Add Boot0003 as 1\n",
       0,
       {{"Boot0001", Opt("Orphan", "file(\\o)")},
        {"Boot0003", Opt("New", Vol + "b.efi)")},
        {"BootOrder", "var=7 order=0000,0003"}}},
      {"driver add",
       {},
       "bcfg driver add 0 fs1:\\b.efi \"Drv\"",
       "Target = 0000.\nbcfg: Add Driver0000 as 0\n",
       0,
       {{"DriverOrder", "var=7 order=0000"}, {"Driver0000", Opt("Drv", Vol + "b.efi)")}}},
      {"add of a missing file",
       kThree,
       "bcfg boot add 0 none.efi \"X\"",
       "bcfg: Cannot open file - 'none.efi'\n",
       2,
       {{"BootOrder", "var=7 order=0000,0001,0002"}}},
      {"add of a pattern with two matches",
       kThree,
       "bcfg boot add 0 dup*.efi \"X\"",
       "bcfg: The file 'dup*.efi' matches multiple files.\n",
       2,
       {{"Boot0003", "<absent>"}}},
      {"addp cuts the path at the partition",
       {},
       "bcfg boot addp 0 fs0:\\EFI\\BOOT\\BOOTAA64.EFI \"Part\"",
       "Target = 0000.\nbcfg: Add Boot0000 as 0\n",
       0,
       {{"Boot0000",
         Opt("Part", "hd(1,2048,2048,1,1,78563412000000000000000000000000);file(\\EFI\\BOOT\\BOOTAA64.EFI)")}}},
      {"rm",
       kThree,
       "bcfg boot rm 1",
       "",
       0,
       {{"BootOrder", "var=7 order=0000,0002"}, {"Boot0001", "<absent>"}, {"Boot0002", Opt("Two", "file(\\2.efi)")}}},
      {"rm of an entry whose variable is gone",
       {{"BootOrder", Order({7})}},
       "bcfg boot rm 0",
       "",
       0,
       {{"BootOrder", "<absent>"}}},
      {"mv",
       {{"BootOrder", Order({0xA, 0xB, 0xC, 0xD})}},
       "bcfg boot mv 0 2",
       "",
       0,
       {{"BootOrder", "var=7 order=000b,000c,000a,000d"}}},
      {"mv backwards",
       {{"BootOrder", Order({0xA, 0xB, 0xC, 0xD})}},
       "bcfg boot mv 3 1",
       "",
       0,
       {{"BootOrder", "var=7 order=000a,000d,000b,000c"}}},
      {"mod keeps the optional data",
       {{"BootOrder", Order({5})}, {"Boot0005", Option(u"Old", u"\\x", {9, 8, 7})}},
       "bcfg boot mod 0 \"New name\"",
       "",
       0,
       {{"Boot0005", Opt("New name", "file(\\x)", "090807")}}},
      {"modf",
       {{"BootOrder", Order({5})}, {"Boot0005", Option(u"Keep", u"\\x")}},
       "bcfg boot modf 0 fs1:\\b.efi",
       "",
       0,
       {{"Boot0005", Opt("Keep", Vol + "b.efi)")}}},
      {"modp without a partition changes nothing",
       {{"BootOrder", Order({5})}, {"Boot0005", Option(u"Keep", u"\\x")}},
       "bcfg boot modp 0 fs1:\\b.efi",
       "",
       2,
       {{"Boot0005", Opt("Keep", "file(\\x)")}}},
      {"mod of a corrupt option",
       {{"BootOrder", Order({5})}, {"Boot0005", Bytes{1, 0, 0, 0, 0, 0, 0, 0}}},
       "bcfg boot mod 0 X",
       "No options found.\n",
       14,
       {}},
      {"optional data from a file",
       {{"BootOrder", Order({5})}, {"Boot0005", Option(u"Keep", u"\\x", {0xEE})}},
       "bcfg boot -opt 0 data.bin",
       "",
       0,
       {{"Boot0005", Opt("Keep", "file(\\x)", "0102030405")}}},
      {"optional data as quoted text",
       {{"BootOrder", Order({5})}, {"Boot0005", Option(u"Keep", u"\\x")}},
       "bcfg boot -opt 0 ^\"ab^\"",
       "",
       0,
       {{"Boot0005", Opt("Keep", "file(\\x)", "610062000000")}}},
      {"optional data from a missing file",
       kThree,
       "bcfg boot -opt 0 nothere.bin",
       "bcfg: File not found - 'nothere.bin'\n",
       2,
       {}},
      {"optional data for a corrupt option",
       {{"BootOrder", Order({5})}, {"Boot0005", Bytes{1, 0, 0, 0, 40, 0, 0, 0, 0x7F, 0xFF, 4, 0}}},
       "bcfg boot -opt 0 data.bin",
       "bcfg: Variable 'Boot0005' corrupt.\n",
       2,
       {{"Boot0005", "var=7 INVALID path list past the data"}}},
      {"option index past the end",
       kThree,
       "bcfg boot -opt 3 data.bin",
       "bcfg: Invalid argument - 'Option Index'\n",
       2,
       {}},
      {"hot key",
       {{"BootOrder", Order({0, 1, 2, 4})}, {"Boot0004", Option(u"Four", u"\\4")}, {"Key0000", Bytes(10, 0)}},
       "bcfg boot -opt 3 0x40000200 0 0x42",
       "",
       0,
       {{"Key0001", "var=7 keydata=0x40000200 boot=0004 keys=0000/0042 crc=ok"}}},
      {"hot key of two keys in decimal",
       {{"BootOrder", Order({1})}, {"Boot0001", Option(u"One", u"\\1")}},
       "bcfg boot -opt 0 2147483648 23 0 0 98",
       "",
       0,
       {{"Key0000", "var=7 keydata=0x80000000 boot=0001 keys=0017/0000,0000/0062 crc=ok"}}},
      {"hot key for a missing option",
       {{"BootOrder", Order({1})}},
       "bcfg boot -opt 0 0x40000000 0 66",
       "bcfg: Unable to read from 'Boot0001'\n",
       2,
       {{"Key0000", "<absent>"}}},
      {"hot key with a key missing",
       kThree,
       "bcfg boot -opt 0 0x40000000 0",
       "bcfg: Invalid argument - ''\n",
       2,
       {{"Key0000", "<absent>"}}},
      {"hot key for a driver",
       {{"DriverOrder", Order({0})}},
       "bcfg driver -opt 0 1 2 3",
       "bcfg: Boot must be selected for hot key options.\n",
       2,
       {}},
  };
  for (const Case &C : Cases) {
    // Has to precede Run in every pass, since the previous row's variables are still in the store.
    Load(C.Before);
    Result R = Run(C.Line);
    EXPECT_EQ(R.Output, C.Output) << C.Label;
    EXPECT_EQ(R.Status, C.Status) << C.Label;
    auto Lines = DecodeStore();
    // An entry under this name belongs to the decoder itself and not to a variable; with one
    // present the row comparisons are not attempted.
    ASSERT_EQ(Decoded(Lines, "<decoder>"), "<absent>");
    for (const auto &[Name, Text] : C.After) {
      std::string Line = Decoded(Lines, Name);
      // A decoded line begins with the variable's name and one separator, so for Boot0000 nine
      // characters are cut. "<absent>" has no name in front and only eight characters, and substr
      // past its end would throw, so it is compared whole.
      EXPECT_EQ(Line == "<absent>" ? Line : Line.substr(Name.size() + 1), Text) << C.Label;
    }
  }
}

TEST_F(BcfgTest, DumpListsValidatesAndShowsOptionalData) {
  // The order names four options, of which 1 has no variable and 2 is malformed. In Boot0002 the
  // end node's bytes read as two more description characters, FF7F and 0004, so the data runs out
  // before a zero character appears.
  Load({{"BootOrder", Order({0, 1, 2, 3})},
        {"Boot0000", Option(u"Zero", u"\\0.efi")},
        // Boot0001 is missing.
        {"Boot0002", Bytes{1, 0, 4, 0, 'A', 0, 'B', 0, 0x7F, 0xFF, 4, 0}},  // description without terminator
        {"Boot0003", Option(u"Three", u"\\3.efi", {0x41, 0x42, 0x43})}});
  Result R = Run("bcfg boot dump -v");
  // A bad entry does not stop the listing: option 3 still prints, yet the command as a whole
  // reports the failure.
  EXPECT_EQ(R.Status, 2u);
  EXPECT_EQ(R.Output,
            "Option: 00. Variable: Boot0000   \n"
            "  Desc    - Zero\n"
            "  DevPath - \\0.efi\n"
            "  Optional- N\n"
            "bcfg: Unable to read from 'Boot0001'\n"
            "bcfg: Variable 'Boot0002' corrupt.\n"
            "Option: 03. Variable: Boot0003   \n"
            "  Desc    - Three\n"
            "  DevPath - \\3.efi\n"
            "  Optional- Y\n"
            "  00000000: 41 42 43                                         *ABC*\n")
      << R.Output;
}

TEST_F(BcfgTest, FailedWritesAreReported) {
  using host::boot::VariableCall;
  // Which and Name select the variable call that is made to fail; After shows what the store holds
  // once the command has given up.
  struct Case {
    const char *Label;
    VariableCall Which;
    std::u16string Name;
    std::string Line;
    std::string Output;
    // When the order cannot be written, the new Boot0003 stays in the store without being listed.
    // When a delete fails, the order still lists the entry.
    std::vector<std::pair<std::string, std::string>> After;
  } Cases[] = {
      {"order unreadable",
       VariableCall::Get,
       u"BootOrder",
       "bcfg boot add 0 a.efi X",
       "bcfg: Unable to read from 'BootOrder'\n",
       {{"BootOrder", "var=7 order=0000,0001,0002"}, {"Boot0003", "<absent>"}}},
      {"option write fails",
       VariableCall::Set,
       u"Boot0003",
       "bcfg boot add 0 a.efi X",
       "Target = 0003.\nbcfg: Unable to set Boot0003\n",
       {{"BootOrder", "var=7 order=0000,0001,0002"}, {"Boot0003", "<absent>"}}},
      {"order write fails",
       VariableCall::Set,
       u"BootOrder",
       "bcfg boot add 0 a.efi X",
       "Target = 0003.\nbcfg: Unable to write to 'BootOrder'\n",
       {{"BootOrder", "var=7 order=0000,0001,0002"},
        {"Boot0003", Opt("X", "01.04[2e56c373877e924bb3776bfbc96af0cb00000000];file(\\a.efi)")}}},
      {"rm delete fails",
       VariableCall::Set,
       u"Boot0001",
       "bcfg boot rm 1",
       "bcfg: Unable to write to 'Boot0001'\n",
       {{"BootOrder", "var=7 order=0000,0001,0002"}, {"Boot0001", Opt("One", "file(\\1.efi)")}}},
      {"mv write fails",
       VariableCall::Set,
       u"BootOrder",
       "bcfg boot mv 0 1",
       "bcfg: Unable to write to 'BootOrder'\n",
       {{"BootOrder", "var=7 order=0000,0001,0002"}}},
      {"mod write fails",
       VariableCall::Set,
       u"Boot0000",
       "bcfg boot mod 0 Y",
       "bcfg: Unable to set Boot0000\n",
       {{"Boot0000", Opt("Zero", "file(\\0.efi)")}}},
      {"key write fails",
       VariableCall::Set,
       u"Key0000",
       "bcfg boot -opt 0 0x40000000 0 66",
       "bcfg: Unable to set Key0000\n",
       {{"Key0000", "<absent>"}}},
  };
  for (const Case &C : Cases) {
    Load(kThree);
    // Set after Load, because Load writes BootOrder and the options itself and would run into the
    // failure.
    host::boot::FailVariableCall(C.Which, 1, EFI_DEVICE_ERROR, C.Name);
    Result R = Run(C.Line);
    // Proves that the command really reached the failing call; otherwise a matching message could
    // have another cause. It is asked before the next line resets the failure.
    EXPECT_TRUE(host::boot::VariableFailureHappened(C.Which)) << C.Label;
    // A count of 0 turns the failure off, so that the next row's Load can write again.
    host::boot::FailVariableCall(C.Which, 0, EFI_SUCCESS);
    EXPECT_EQ(R.Output, C.Output) << C.Label;
    EXPECT_EQ(R.Status, 2u) << C.Label;
    auto Lines = DecodeStore();
    for (const auto &[Name, Text] : C.After) {
      std::string Line = Decoded(Lines, Name);
      EXPECT_EQ(Line == "<absent>" ? Line : Line.substr(Name.size() + 1), Text) << C.Label;
    }
  }
}

// addh and modh name handles by the shell's handle numbers: a partition (it has a parent) gives its own
// device path for boot; unknown numbers and handles of the wrong kind are refused.
TEST_F(BcfgTest, HandleActions) {
  UINTN Count = 0;
  EFI_HANDLE *Blocks = nullptr;
  // The call allocates the array of handles, which the caller frees; the handles in it stay valid
  // after that.
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Blocks), EFI_SUCCESS);
  EFI_HANDLE Partition = nullptr;
  for (UINTN I = 0; I < Count; ++I) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    gBS->HandleProtocol(Blocks[I], &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo));
    // The whole disk carries Block I/O as well as its partition, and only the partition's media
    // sets LogicalPartition. The disk has a single partition, so one handle qualifies.
    if (BlockIo->Media->LogicalPartition) Partition = Blocks[I];
  }
  gBS->FreePool(Blocks);
  ASSERT_NE(Partition, nullptr);
  // Handles need their numbers before IndexFromHandle can be asked for one; an index that already
  // exists is kept.
  if (HandleIndexNext == 0) BuildHandleIndex();
  char Number[16];
  // Handle numbers are passed in hex without a prefix, as in the fff0 line below.
  std::snprintf(Number, sizeof(Number), "%zx", static_cast<size_t>(IndexFromHandle(Partition)));
  // Partition 1, starting at sector 2048 and 2048 sectors long, then the two type fields, then the
  // disk signature padded with zeros to 16 bytes.
  const std::string Hd = "hd(1,2048,2048,1,1,78563412000000000000000000000000)";

  Load({});
  Result R = Run(std::string("bcfg boot addh 0 ") + Number + " \"By handle\"");
  EXPECT_EQ(R.Output, "Target = 0000.\nbcfg: Add Boot0000 as 0\n");
  EXPECT_EQ(R.Status, 0u);
  auto Lines = DecodeStore();
  std::string Added = Decoded(Lines, "Boot0000");
  EXPECT_NE(Added.find("desc=\"By handle\""), std::string::npos) << Added;
  // The semicolon shows that nodes stand before the partition, unlike with addp, whose path begins
  // at hd. With " opt=-" directly after it, no file node follows.
  EXPECT_NE(Added.find(";" + Hd + " opt=-"), std::string::npos) << Added;

  R = Run("bcfg boot addh 0 fff0 \"None\"");
  EXPECT_EQ(R.Output, "bcfg: Invalid argument - 'Handle Number'\n");
  EXPECT_EQ(R.Status, 2u);
  // The handle that boot accepted is refused for a driver option, with the same message as an
  // unknown number.
  R = Run(std::string("bcfg driver addh 0 ") + Number + " \"Driver\"");
  EXPECT_EQ(R.Output, "bcfg: Invalid argument - 'Handle Number'\n");
  EXPECT_EQ(R.Status, 2u);

  // The option carries one byte of optional data, so that the check for opt=01 shows modh
  // replacing the path alone.
  Load({{"BootOrder", Order({5})}, {"Boot0005", Option(u"Keep", u"\\x", {1})}});
  R = Run(std::string("bcfg boot modh 0 ") + Number);
  EXPECT_EQ(R.Output, "");
  EXPECT_EQ(R.Status, 0u);
  Lines = DecodeStore();
  std::string Modified = Decoded(Lines, "Boot0005");
  EXPECT_NE(Modified.find("desc=\"Keep\""), std::string::npos) << Modified;
  EXPECT_NE(Modified.find(";" + Hd + " opt=01"), std::string::npos) << Modified;
  Load({{"DriverOrder", Order({5})}, {"Driver0005", Option(u"Keep", u"\\x")}});
  R = Run(std::string("bcfg driver modh 0 ") + Number);
  EXPECT_EQ(R.Output, "bcfg: Invalid argument - 'Handle should point to driver image.'\n");
  // For a driver, modh answers with 14 where addh answers with 2.
  EXPECT_EQ(R.Status, 14u);
}

// Looks for one phrase in each help output, so the rest of the page may be reworded without
// breaking the test.
TEST_F(BcfgTest, HelpPage) {
  Result R = Run("help bcfg");
  EXPECT_NE(R.Output.find("Manages the boot and driver options"), std::string::npos) << R.Output;
  R = Run("bcfg -?");
  EXPECT_NE(R.Output.find("BCFG driver|boot"), std::string::npos) << R.Output;
}

}  // namespace
