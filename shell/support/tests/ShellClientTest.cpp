/*
 * Exercises the client library's binding to a shell and the helpers built on it: line reading,
 * file opening, growing strings and hex dumps. The library keeps its binding in globals, which the
 * fixture's fake shell fills and the tests compare with the records they installed. Tests that
 * need another shell, or none, delete the fake one first and create a new one at the end, so they
 * leave the bound state they were given. Where a test swaps an interface or a boot service for its
 * own, it puts the old one back before its locals go out of scope.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FakeShell.h"
#include "host/console/Console.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "shell/support/LegacyShell.h"
#include "shell/support/ShellClient.h"
#include "uefi/Protocol/Shell.h"

namespace {

class ShellClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::InstallConsoles({}), EFI_SUCCESS);
    Shell = new shell_test::FakeShell();
  }
  void TearDown() override {
    delete Shell;
    testing_support::ShutdownHostImage();
  }

  // Stores one byte per character and rewinds, since reading starts at Position.
  static void Fill(shell_test::MemoryFile &File, const std::string &Bytes) {
    File.Data.assign(Bytes.begin(), Bytes.end());
    File.Position = 0;
  }
  // Stores two bytes per character. No byte order mark is added; a caller that wants one puts
  // U+FEFF at the front of the text.
  static void FillWide(shell_test::MemoryFile &File, const std::u16string &Text) {
    File.Data.resize(Text.size() * 2);
    std::memcpy(File.Data.data(), Text.data(), File.Data.size());
    File.Position = 0;
  }
  // Every line ClientReadLineAlloc gives, joined with "|".
  static std::u16string AllLines(shell_test::MemoryFile &File, BOOLEAN *IsAscii) {
    std::u16string Out;
    // The bound turns a reader that never reports the end into a failed comparison instead of a
    // hang.
    for (int Guard = 0; Guard < 20; ++Guard) {
      CHAR16 *Line = ClientReadLineAlloc(File.Handle(), IsAscii);
      if (Line == nullptr) return Out;
      // The separator goes before every line but the first, so empty lines stay visible: "\n\nx"
      // is two empty lines and "x", which gives "||x".
      if (Guard > 0) Out += u"|";
      Out += Line;
      // Each line is a separate allocation that belongs to the caller.
      PoolRelease(Line);
    }
    return Out + u"<no end>";
  }

  shell_test::FakeShell *Shell = nullptr;
};

TEST_F(ShellClientTest, ReadsLinesOfBothEncodings) {
  struct Case {
    std::string Bytes;
    bool Wide;
    const char16_t *Lines;
    BOOLEAN Ascii;
  } Cases[] = {
      {"one\r\ntwo\nthree", false, u"one|two|three", TRUE},
      {"cr\r\r\r\nend\n", false, u"cr|end", TRUE},
      {"\n\nx", false, u"||x", TRUE},
      {"", false, u"", TRUE},
      {"a", false, u"a", TRUE},
  };
  // Carriage returns in front of a line feed are dropped however many there are, and a line feed
  // at the very end opens no further line: "cr\r\r\r\nend\n" gives just "cr" and "end".
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Bytes);
    shell_test::MemoryFile File;
    Fill(File, C.Bytes);
    BOOLEAN IsAscii = FALSE;
    EXPECT_EQ(AllLines(File, &IsAscii), C.Lines);
    // An empty file has no bytes to tell an encoding from, so the flag is not checked for it.
    if (!C.Bytes.empty()) EXPECT_EQ(IsAscii, C.Ascii);
  }
  shell_test::MemoryFile Wide;
  // The leading U+FEFF marks the file as wide and must not show up in the first line. IsAscii
  // starts as TRUE here, so the FALSE at the end has to come from the reader.
  FillWide(Wide, u"\uFEFFfirst line\r\nsecond\u00E9\n");
  BOOLEAN IsAscii = TRUE;
  EXPECT_EQ(AllLines(Wide, &IsAscii), u"first line|second\u00E9");
  EXPECT_FALSE(IsAscii);
}

TEST_F(ShellClientTest, ShortBufferReportsTheWholeLine) {
  shell_test::MemoryFile File;
  Fill(File, "abcdef\nxy\n");
  // Room for three characters and the terminator.
  CHAR16 Buffer[4];
  UINTN Size = sizeof(Buffer);
  BOOLEAN IsAscii = FALSE;
  EXPECT_EQ(ClientReadLine(File.Handle(), Buffer, &Size, FALSE, &IsAscii), EFI_BUFFER_TOO_SMALL);
  // The size reported is in bytes and covers the terminator: six letters and a NUL make 7
  // characters, or 14 bytes.
  EXPECT_EQ(Size, 7u * 2);
  EXPECT_EQ(File.Position, 0u);  // back at the line's start for a retry

  // Size is both input and output, so it has to be set again before each call.
  Size = sizeof(Buffer);
  // With truncation asked for, the status is the same but the buffer holds the part that fits, and
  // the rest of the line ("def") is skipped. The next call therefore starts at "xy".
  EXPECT_EQ(ClientReadLine(File.Handle(), Buffer, &Size, TRUE, &IsAscii), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(Buffer), u"abc");
  Size = sizeof(Buffer);
  EXPECT_EQ(ClientReadLine(File.Handle(), Buffer, &Size, TRUE, &IsAscii), EFI_SUCCESS);  // the next line
  EXPECT_EQ(std::u16string(Buffer), u"xy");
  Size = sizeof(Buffer);
  EXPECT_EQ(ClientReadLine(File.Handle(), Buffer, &Size, TRUE, &IsAscii), EFI_END_OF_FILE);
  EXPECT_EQ(ClientReadLine(nullptr, Buffer, &Size, TRUE, &IsAscii), EFI_INVALID_PARAMETER);
}

// Rebinding keeps what is still installed but follows an interface replaced under either protocol, and a
// record changed in place.
TEST_F(ShellClientTest, RebindFollowsReplacedInterfaces) {
  ASSERT_EQ(RebindShellClient(), EFI_SUCCESS);
  EXPECT_EQ(gClientParameters, &Shell->Parameters());
  EXPECT_EQ(gClientShell, &Shell->Protocol());

  // The copy has the same members at another address, so only a rebind that looks up the installed
  // interface again can pass.
  EFI_SHELL_PARAMETERS_PROTOCOL OtherParameters = Shell->Parameters();
  ASSERT_EQ(gBS->ReinstallProtocolInterface(gImageHandle, &gEfiShellParametersProtocolGuid, &Shell->Parameters(),
                                            &OtherParameters),
            EFI_SUCCESS);
  EXPECT_EQ(RebindShellClient(), EFI_SUCCESS);
  EXPECT_EQ(gClientParameters, &OtherParameters);

  EFI_SHELL_PROTOCOL OtherShell = Shell->Protocol();
  ASSERT_EQ(gBS->ReinstallProtocolInterface(gImageHandle, &gEfiShellProtocolGuid, &Shell->Protocol(), &OtherShell),
            EFI_SUCCESS);
  EXPECT_EQ(RebindShellClient(), EFI_SUCCESS);
  EXPECT_EQ(gClientShell, &OtherShell);

  auto Flush = [](SHELL_FILE_HANDLE) -> EFI_STATUS { return EFI_DEVICE_ERROR; };
  // The library keeps file functions of its own in gClientFileOps. Here the interface pointer
  // stays the same and only a member changes, so a rebind that compared pointers alone would leave
  // the old function in place.
  OtherShell.FlushFile = Flush;
  EXPECT_EQ(RebindShellClient(), EFI_SUCCESS);
  EXPECT_EQ(gClientFileOps.FlushFile, OtherShell.FlushFile);

  // Put the fixture's records back for its teardown.
  ASSERT_EQ(gBS->ReinstallProtocolInterface(gImageHandle, &gEfiShellProtocolGuid, &OtherShell, &Shell->Protocol()),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->ReinstallProtocolInterface(gImageHandle, &gEfiShellParametersProtocolGuid, &OtherParameters,
                                            &Shell->Parameters()),
            EFI_SUCCESS);
  // This last rebind makes the library let go of the two local records before they go out of
  // scope.
  EXPECT_EQ(RebindShellClient(), EFI_SUCCESS);
  EXPECT_EQ(gClientShell, &Shell->Protocol());
  EXPECT_EQ(gClientParameters, &Shell->Parameters());
}

TEST_F(ShellClientTest, EndOfFileAndSize) {
  shell_test::MemoryFile File;
  Fill(File, "12345");
  UINT64 Size = 0;
  EXPECT_EQ(ClientGetFileSize(File.Handle(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 5u);
  // Asking for the size must not move the position; were it left at 5, the file would already seem
  // to be at its end.
  EXPECT_FALSE(ClientAtEndOfFile(File.Handle()));
  File.Position = 5;
  EXPECT_TRUE(ClientAtEndOfFile(File.Handle()));
  // The end-of-file check has to leave the position where it found it.
  EXPECT_EQ(File.Position, 5u);
  EXPECT_EQ(ClientRewindFile(File.Handle()), EFI_SUCCESS);
  EXPECT_EQ(File.Position, 0u);
}

TEST_F(ShellClientTest, StandardOutputAndBinding) {
  // An empty text succeeds and adds nothing, as the exact "hi" below confirms.
  EXPECT_EQ(WriteToStdOut(u""), EFI_SUCCESS);
  EXPECT_EQ(WriteToStdOut(u"hi"), EFI_SUCCESS);
  EXPECT_EQ(Shell->Out().Text(), u"hi");
  EXPECT_EQ(RebindShellClient(), EFI_SUCCESS);
  EXPECT_EQ(gClientShell, &Shell->Protocol());
  EXPECT_FALSE(IsBreakRequested());
  gBS->SignalEvent(Shell->Protocol().ExecutionBreak);
  EXPECT_TRUE(IsBreakRequested());
  EXPECT_FALSE(IsBreakRequested());  // the check consumed the signal

  // With the shell gone, binding finds nothing, and each helper must answer for itself: writing is
  // unsupported, no break is reported and a variable reads as null.
  delete Shell;
  Shell = nullptr;
  EXPECT_EQ(BindShellClient(gImageHandle), EFI_NOT_FOUND);
  EXPECT_EQ(WriteToStdOut(u"lost"), EFI_UNSUPPORTED);
  EXPECT_FALSE(IsBreakRequested());
  EXPECT_EQ(ClientGetEnv(u"path"), nullptr);
  Shell = new shell_test::FakeShell();
}

// Takes the place of the boot services' AllocatePool, so that every allocation made through the
// table fails.
EFI_STATUS RefusingAllocatePool(EFI_MEMORY_TYPE, UINTN, VOID **) { return EFI_OUT_OF_RESOURCES; }

// As with PoolResize, a text that cannot grow stays as it was and is still the caller's.
TEST_F(ShellClientTest, GrowAppendFailureKeepsTheText) {
  CHAR16 *Text = nullptr;
  UINTN Size = 0;
  // The first text is built with the real allocator, so there is something to lose when the next
  // append fails.
  ASSERT_NE(GrowAppend(&Text, &Size, u"kept", 0), nullptr);
  CHAR16 *Before = Text;
  UINTN SizeBefore = Size;
  auto Saved = gBS->AllocatePool;
  gBS->AllocatePool = RefusingAllocatePool;
  EXPECT_EQ(GrowAppend(&Text, &Size, u" and a much longer tail than the room left", 0), nullptr);
  // Without a size the old pointer counts as no buffer. An address of 1 would fault if it were
  // read or freed, and a failed call must leave it as it is.
  CHAR16 *Fresh = reinterpret_cast<CHAR16 *>(0x1);
  EXPECT_EQ(GrowAppend(&Fresh, nullptr, u"new", 0), nullptr);
  // The allocator is put back ahead of the checks, so the rest of the test and the teardown run
  // with the real one.
  gBS->AllocatePool = Saved;
  EXPECT_EQ(Text, Before);
  EXPECT_EQ(Size, SizeBefore);
  EXPECT_EQ(std::u16string(Text), u"kept");
  EXPECT_EQ(Fresh, reinterpret_cast<CHAR16 *>(0x1));
  PoolRelease(Text);
}

TEST_F(ShellClientTest, GrowAppend) {
  CHAR16 *Copy = nullptr;
  // The last argument limits how many characters are taken, and 0 takes the whole text: 3 of
  // "abcdef" gives "abc".
  EXPECT_NE(GrowAppend(&Copy, nullptr, u"abcdef", 3), nullptr);
  EXPECT_EQ(std::u16string(Copy), u"abc");
  PoolRelease(Copy);

  CHAR16 *Text = reinterpret_cast<CHAR16 *>(0x1);  // with *Size 0 the old pointer is not used
  UINTN Size = 0;
  GrowAppend(&Text, &Size, u"one", 0);
  // A null source leaves the text as it is.
  GrowAppend(&Text, &Size, nullptr, 0);
  GrowAppend(&Text, &Size, u" two three four", 0);
  GrowAppend(&Text, &Size, u"!?", 1);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"one two three four!");
  // Size is the room in the buffer in bytes and may exceed what the text needs, hence the lower
  // bound: 19 characters and the terminator take 40 bytes.
  EXPECT_GE(Size, sizeof(u"one two three four!"));
  PoolRelease(Text);

  // An empty text on a fresh buffer still has to make room for the terminator.
  CHAR16 *Empty = nullptr;
  UINTN EmptySize = 0;
  ASSERT_NE(GrowAppend(&Empty, &EmptySize, u"", 0), nullptr);
  EXPECT_EQ(std::u16string(Empty), u"");
  PoolRelease(Empty);
}

TEST_F(ShellClientTest, HexDumps) {
  Shell->Out().ToConsole = false;
  const char Letters[] = "ABCDEFGHIJKLMNOPQR";
  // Eighteen bytes make one full row of 16 and a second row of two at offset 0x10. The short row
  // is padded so that its text column lines up with the one above.
  PrintHexDump(2, 0, 18, Letters);
  EXPECT_EQ(Shell->Out().Text(),
            u"  00000000: 41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50  *ABCDEFGHIJKLMNOP*\r\n"
            u"  00000010: 51 52                                            *QR*\r\n");

  const UINT8 Bytes[] = {'{', 'z', 0x01, '~'};
  // The string form indents by four spaces and differs in what it shows as text: 0x7B and 0x7E
  // become dots here, while the printing form below shows them as "{" and "~". Both put a dot for
  // 0x01.
  CHAR16 *Dump = HexDumpToString(nullptr, sizeof(Bytes), Bytes);
  ASSERT_NE(Dump, nullptr);
  EXPECT_EQ(std::u16string(Dump), u"    00000000: 7B 7A 01 7E                                      *.z..*\r\n");
  PoolRelease(Dump);
  Shell->Out().Data.clear();
  Shell->Out().Position = 0;
  // The offset only changes the label: the row is numbered 00000020, but the bytes are still read
  // from the start of the array.
  PrintHexDump(0, 0x20, sizeof(Bytes), Bytes);
  EXPECT_EQ(Shell->Out().Text(), u"00000020: 7B 7A 01 7E                                      *{z.~*\r\n");

  // Data that looks like a colour marker is data.
  Shell->Out().Data.clear();
  Shell->Out().Position = 0;
  Shell->Out().ToConsole = true;
  const char Marked[] = "%H";
  PrintHexDump(0, 0, 2, Marked);
  EXPECT_EQ(Shell->Out().Text(), u"00000000: 25 48                                            *%H*\r\n");
}

TEST_F(ShellClientTest, FileProtoRefusesNullHandles) {
  UINT64 Value = 0;
  UINTN Size = 0;
  EXPECT_EQ(FileProtoFlush(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileProtoGetPosition(nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileProtoRead(nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileProtoGetInfo(nullptr), nullptr);
  EXPECT_EQ(FileProtoIsDirectory(nullptr), EFI_INVALID_PARAMETER);
  shell_test::MemoryFile File;
  EXPECT_EQ(FileProtoGetPosition(File.Handle(), nullptr), EFI_INVALID_PARAMETER);
  // For a handle that is good but no directory, EFI_NOT_FOUND is the negative answer.
  EXPECT_EQ(FileProtoIsDirectory(File.Handle()), EFI_NOT_FOUND);
}

TEST_F(ShellClientTest, ShellOnAnotherHandleIsFoundByLookup) {
  delete Shell;
  Shell = nullptr;
  EFI_SHELL_PROTOCOL Elsewhere = {};
  // A null handle makes the install create a new one, so the protocol sits somewhere other than on
  // the image handle.
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, &Elsewhere),
            EFI_SUCCESS);
  EXPECT_EQ(BindShellClient(gImageHandle), EFI_SUCCESS);
  EXPECT_EQ(gClientShell, &Elsewhere);
  EXPECT_EQ(gClientParameters, nullptr);
  EXPECT_EQ(WriteToStdOut(u"x"), EFI_UNSUPPORTED);  // no standard output without parameters
  UnbindShellClient(gImageHandle);
  EXPECT_EQ(gClientShell, &Elsewhere);  // not opened on the image: it stays bound
  // The unbind left the pointer in place, so the test clears it before the local record it points
  // to goes away.
  gClientShell = nullptr;
  gBS->UninstallProtocolInterface(Handle, &gEfiShellProtocolGuid, &Elsewhere);
  Shell = new shell_test::FakeShell();
}

BOOLEAN gLegacyBreak = FALSE;
// Returns a plain flag, so unlike the ExecutionBreak event a check does not use it up.
BOOLEAN LegacyBreak() { return gLegacyBreak; }

TEST_F(ShellClientTest, OlderShellNeedsBothProtocolsAndTheSignature) {
  delete Shell;
  Shell = nullptr;
  LEGACY_SHELL_ENVIRONMENT Environment = {};
  Environment.GetExecutionBreak = LegacyBreak;
  LEGACY_SHELL_INTERFACE Interface = {};
  shell_test::MemoryFile Out;
  Interface.StdOut = &Out.Protocol;
  // The install call takes the address of a handle; a copy of gImageHandle adds the protocol to
  // the image without exposing the global.
  EFI_HANDLE Image = gImageHandle;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Image, &gLegacyShellEnvironmentGuid, EFI_NATIVE_INTERFACE, &Environment),
            EFI_SUCCESS);
  EXPECT_EQ(BindShellClient(gImageHandle), EFI_NOT_FOUND);  // no interface, and no signature yet
  ASSERT_EQ(gBS->InstallProtocolInterface(&Image, &gLegacyShellInterfaceGuid, EFI_NATIVE_INTERFACE, &Interface),
            EFI_SUCCESS);
  // Both protocols are present now, and the bind is still refused because SGuid does not hold the
  // signature.
  EXPECT_EQ(BindShellClient(gImageHandle), EFI_NOT_FOUND);
  Environment.SGuid = gLegacyShellEnvironmentSignature;
  EXPECT_EQ(BindShellClient(gImageHandle), EFI_SUCCESS);
  EXPECT_EQ(gClientLegacyEnvironment, &Environment);
  EXPECT_EQ(gClientLegacyInterface, &Interface);

  EXPECT_FALSE(IsBreakRequested());
  gLegacyBreak = TRUE;
  EXPECT_TRUE(IsBreakRequested());
  // The older console proxy counts characters unless the output is redirected.
  EXPECT_EQ(WriteToStdOut(u"abcd"), EFI_SUCCESS);
  // The count passed on is 4 for four characters, and the memory file takes it as bytes, so 4
  // bytes are stored. With RedirArgc set, the two characters of "ab" count as 4 bytes, which makes
  // 8 in all.
  EXPECT_EQ(Out.Data.size(), 4u);
  Interface.RedirArgc = 1;
  EXPECT_EQ(WriteToStdOut(u"ab"), EFI_SUCCESS);
  EXPECT_EQ(Out.Data.size(), 8u);

  // These protocols are on the image handle itself, so the unbind does clear the pointers. It runs
  // before the interfaces are removed and their local records end.
  UnbindShellClient(gImageHandle);
  EXPECT_EQ(gClientLegacyEnvironment, nullptr);
  EXPECT_EQ(gClientLegacyInterface, nullptr);
  gBS->UninstallProtocolInterface(gImageHandle, &gLegacyShellInterfaceGuid, &Interface);
  gBS->UninstallProtocolInterface(gImageHandle, &gLegacyShellEnvironmentGuid, &Environment);
  Shell = new shell_test::FakeShell();
}

// The shell record holds plain function pointers, which cannot carry state, so the recorders below
// share these globals. gOpened has to be set before the first call, because both create and open
// hand out its handle.
std::vector<std::u16string> gFileCalls;
shell_test::MemoryFile *gOpened = nullptr;
UINT64 gAttributeSet = 0;

EFI_STATUS RecordCreate(const CHAR16 *Name, UINT64 Attributes, SHELL_FILE_HANDLE *Handle) {
  gFileCalls.push_back(u"create " + std::u16string(Name));
  *Handle = gOpened->Handle();
  return EFI_SUCCESS;
}
EFI_STATUS RecordOpen(const CHAR16 *Name, SHELL_FILE_HANDLE *Handle, UINT64 Mode) {
  gFileCalls.push_back(u"open " + std::u16string(Name));
  *Handle = gOpened->Handle();
  return EFI_SUCCESS;
}
EFI_STATUS RecordClose(SHELL_FILE_HANDLE) {
  gFileCalls.push_back(u"close");
  return EFI_SUCCESS;
}
// Keeps only the attribute and adds nothing to gFileCalls, so the expected call lists below do not
// mention it.
EFI_STATUS RecordSetInfo(SHELL_FILE_HANDLE, const EFI_FILE_INFO *Info) {
  gAttributeSet = Info->Attribute;
  return EFI_SUCCESS;
}

TEST_F(ShellClientTest, OpenNamedFileMakesTheParentAndSetsAttributes) {
  shell_test::MemoryFile File;
  gOpened = &File;
  gFileCalls.clear();
  Shell->Protocol().CreateFile = RecordCreate;
  Shell->Protocol().OpenFileByName = RecordOpen;
  Shell->Protocol().CloseFile = RecordClose;
  Shell->Protocol().SetFileInfo = RecordSetInfo;
  SHELL_FILE_HANDLE Handle = nullptr;
  const UINT64 Create = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

  EXPECT_EQ(OpenNamedFile(u"fs0:/dir//new.txt", &Handle, Create, EFI_FILE_ARCHIVE), EFI_SUCCESS);
  // The parent is created and closed before the file is opened. Its name is tidied, with slashes
  // turned to backslashes and the doubled one dropped, while the open call gets the name exactly
  // as the caller wrote it.
  EXPECT_EQ(gFileCalls, (std::vector<std::u16string>{u"create fs0:\\dir\\", u"close", u"open fs0:/dir//new.txt"}));
  EXPECT_EQ(gAttributeSet, EFI_FILE_ARCHIVE);
  EXPECT_EQ(Handle, File.Handle());

  gFileCalls.clear();
  // The case above left EFI_FILE_ARCHIVE here; without the reset the zero check below would fail.
  gAttributeSet = 0;
  EXPECT_EQ(OpenNamedFile(u"nul", &Handle, Create, EFI_FILE_ARCHIVE), EFI_SUCCESS);
  EXPECT_EQ(gFileCalls, (std::vector<std::u16string>{u"open nul"}));  // no parent, no attributes
  EXPECT_EQ(gAttributeSet, 0u);

  gFileCalls.clear();
  // A directory is made by the create call alone, with no open after it.
  EXPECT_EQ(OpenNamedFile(u"fs0:\\sub", &Handle, Create, EFI_FILE_DIRECTORY), EFI_SUCCESS);
  EXPECT_EQ(gFileCalls, (std::vector<std::u16string>{u"create fs0:\\sub"}));
  EXPECT_EQ(OpenNamedFile(nullptr, &Handle, Create, 0), EFI_INVALID_PARAMETER);
}

}  // namespace
