// Console handles in the system table, key reads, key notifications and key events, through the real
// boot services.
#include <gtest/gtest.h>

#include <cstring>

#include "host/Firmware.h"
#include "host/console/Console.h"

namespace host {
namespace {

// Drives the installed consoles as an image would, through the system table and protocol pointers,
// and checks the results on the in-memory grid and the key script. Keys pushed into ConsoleKeys()
// wait there until a read, an event check or the poll timer makes the input poll its source; only
// then do they reach the queue and run notifications. Each test gets a fresh boot from the
// fixture. A test that needs another configuration shuts that boot down and calls Start again,
// which also renews the table and protocol pointers.
constexpr UINT32 kLeftCtrl = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;
constexpr UINT32 kRightCtrl = EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED;
constexpr UINT32 kLeftShift = EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED;

// The order in Start matters: consoles need a booted platform, and the input-ex protocol is looked
// up on the handle that InstallConsoles puts in the system table. A fatal failure during SetUp
// keeps the test body from running.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { Shutdown(); }
  void Start(const ConsoleConfig &Config) {
    Boot();
    ASSERT_EQ(InstallConsoles(Config), EFI_SUCCESS);
    St = SystemTable();
    Bs = St->BootServices;
    ASSERT_EQ(
        Bs->HandleProtocol(St->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, reinterpret_cast<VOID **>(&InEx)),
        EFI_SUCCESS);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On a failed read
  // the caller gets the zeroed key.
  EFI_KEY_DATA ReadEx() {
    EFI_KEY_DATA Key{};
    EXPECT_EQ(InEx->ReadKeyStrokeEx(InEx, &Key), EFI_SUCCESS);
    return Key;
  }

  EFI_SYSTEM_TABLE *St = nullptr;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *InEx = nullptr;
};

// Gives the GUID only when the device path is exactly one hardware vendor node followed by the end
// node, and null otherwise. The step to the next node uses just the low length byte, which is
// enough for a vendor node without data: 4 header bytes and a 16-byte GUID make 20. The result
// points into the handle's own path, so it must not outlive it.
const EFI_GUID *VendorOf(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (Bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)) != EFI_SUCCESS) {
    return nullptr;
  }
  if (Path->Type != HARDWARE_DEVICE_PATH || Path->SubType != HW_VENDOR_DP) return nullptr;
  auto *Next = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(Path) + Path->Length[0]);
  if (Next->Type != END_DEVICE_PATH_TYPE || Next->SubType != END_ENTIRE_DEVICE_PATH_SUBTYPE) return nullptr;
  return &reinterpret_cast<VENDOR_DEVICE_PATH *>(Path)->Guid;
}

TEST_F(ConsoleTest, SystemTableNamesTheConsolesWithAValidCrc) {
  VOID *Interface = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(St->ConsoleInHandle, &gEfiSimpleTextInProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, St->ConIn);
  EXPECT_EQ(Bs->HandleProtocol(St->ConsoleOutHandle, &gEfiSimpleTextOutProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, St->ConOut);
  // Without SeparateStdErr, standard error is the same interface on the same handle as ConOut.
  EXPECT_EQ(St->StdErr, St->ConOut);
  EXPECT_EQ(St->StandardErrorHandle, St->ConsoleOutHandle);
  ASSERT_NE(VendorOf(Bs, St->ConsoleInHandle), nullptr);
  EXPECT_EQ(std::memcmp(VendorOf(Bs, St->ConsoleInHandle), &gHostConsoleInGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(std::memcmp(VendorOf(Bs, St->ConsoleOutHandle), &gHostConsoleOutGuid, sizeof(EFI_GUID)), 0);

  EFI_TABLE_HEADER Header = St->Hdr;
  UINT32 Stored = Header.CRC32;
  // The CRC is defined over the table with its own CRC field zero, so the field is cleared for the
  // calculation and put back before anything else uses the table.
  St->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  EXPECT_EQ(Bs->CalculateCrc32(St, St->Hdr.HeaderSize, &Crc), EFI_SUCCESS);
  St->Hdr.CRC32 = Stored;
  EXPECT_EQ(Crc, Stored);
  EXPECT_EQ(St->ConOut->Mode->Mode, 0);
  EXPECT_EQ(St->ConOut->Mode->MaxMode, 3);
}

// The handle is copied first because the test still needs it after the removal, to show that the
// protocol itself is gone and not just the table's pointer.
TEST_F(ConsoleTest, RemoveConsolesClearsTheTable) {
  EFI_HANDLE In = St->ConsoleInHandle;
  RemoveConsoles();
  EXPECT_EQ(St->ConIn, nullptr);
  EXPECT_EQ(St->ConOut, nullptr);
  EXPECT_EQ(St->StdErr, nullptr);
  VOID *Interface = nullptr;
  EXPECT_NE(Bs->HandleProtocol(In, &gEfiSimpleTextInProtocolGuid, &Interface), EFI_SUCCESS);
}

// The grid outlives the boot that made it, so a test can look at the screen after a run has ended.
// The next install starts with an empty one.
TEST_F(ConsoleTest, ScreenStaysReadableAfterShutdownUntilTheNextInstall) {
  St->ConOut->OutputString(St->ConOut, u"last words");
  ScreenGrid *Grid = ConsoleGrid();
  Shutdown();
  EXPECT_EQ(ConsoleGrid(), Grid);
  EXPECT_EQ(ConsoleGrid()->Dump(), "last words\n");
  Boot();
  ASSERT_EQ(InstallConsoles(), EFI_SUCCESS);
  EXPECT_EQ(ConsoleGrid()->Dump(), "");
}

// Each stream is written once and both grids are compared whole, so text that leaked from one to
// the other would fail the test.
TEST_F(ConsoleTest, SeparateStdErrHasItsOwnScreen) {
  Shutdown();
  ConsoleConfig Config;
  Config.SeparateStdErr = true;
  Config.StdErrScreen = ScreenKind::Grid;
  Start(Config);
  ASSERT_NE(StdErrGrid(), nullptr);
  EXPECT_NE(St->StandardErrorHandle, St->ConsoleOutHandle);
  EXPECT_EQ(std::memcmp(VendorOf(Bs, St->StandardErrorHandle), &gHostStdErrGuid, sizeof(EFI_GUID)), 0);
  St->StdErr->OutputString(St->StdErr, u"oops\r\n");
  St->ConOut->OutputString(St->ConOut, u"fine\r\n");
  EXPECT_EQ(StdErrGrid()->Dump(), "oops\n");
  EXPECT_EQ(ConsoleGrid()->Dump(), "fine\n");
}

// The extra size takes number 3, after the modes 0 to 2 that exist by default, and raises MaxMode
// from 3 to 4. InitialMode can therefore name it.
TEST_F(ConsoleTest, ExtraModeAndInitialModeAreConfigurable) {
  Shutdown();
  ConsoleConfig Config;
  Config.ExtraColumns = 132;
  Config.ExtraRows = 43;
  Config.InitialMode = 3;
  Start(Config);
  UINTN Columns = 0, Rows = 0;
  EXPECT_EQ(St->ConOut->Mode->MaxMode, 4);
  EXPECT_EQ(St->ConOut->Mode->Mode, 3);
  ASSERT_EQ(St->ConOut->QueryMode(St->ConOut, 3, &Columns, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Columns, 132u);
  EXPECT_EQ(Rows, 43u);
  EXPECT_EQ(ConsoleGrid()->Columns(), 132u);
  EXPECT_EQ(St->ConOut->QueryMode(St->ConOut, 1, &Columns, &Rows), EFI_SUCCESS);  // 80x50 exists on a grid
  EXPECT_EQ(Rows, 50u);
}

TEST_F(ConsoleTest, ReadKeyStrokeAndExReportTheSameKeysTheirOwnWay) {
  // Typed twice: once read with ReadKeyStrokeEx, once with ReadKeyStroke.
  ASSERT_TRUE(ConsoleKeys()->PushText("a{up}{ctrl-c}\x1b[1;5D"));
  ASSERT_TRUE(ConsoleKeys()->PushText("a{up}{ctrl-c}\x1b[1;5D"));
  struct Expect {
    UINT16 Scan;
    CHAR16 ExChar, PlainChar;
    UINT32 Shift;
  };
  // The escape sequence ending in 1;5D is Ctrl with the left arrow. ReadKeyStroke has no shift
  // state, so Ctrl-C becomes 'c' - 'a' + 1 = 3, while the arrow keeps its scan code and loses the
  // Ctrl.
  const Expect Keys[] = {
      {SCAN_NULL, u'a', u'a', 0}, {SCAN_UP, 0, 0, 0}, {SCAN_NULL, u'c', 0x03, kLeftCtrl}, {SCAN_LEFT, 0, 0, kLeftCtrl}};
  for (const Expect &K : Keys) {
    EFI_KEY_DATA Data = ReadEx();
    EXPECT_EQ(Data.Key.ScanCode, K.Scan);
    EXPECT_EQ(Data.Key.UnicodeChar, K.ExChar);
    EXPECT_EQ(Data.KeyState.KeyShiftState, K.Shift);
  }
  for (const Expect &K : Keys) {
    EFI_INPUT_KEY Key{};
    ASSERT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &Key), EFI_SUCCESS);
    EXPECT_EQ(Key.ScanCode, K.Scan);
    EXPECT_EQ(Key.UnicodeChar, K.PlainChar);
  }
  // Both rounds have used up the eight keys, so the next read finds nothing.
  EFI_INPUT_KEY Key{};
  EXPECT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &Key), EFI_NOT_READY);
  EXPECT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InEx->ReadKeyStrokeEx(InEx, nullptr), EFI_INVALID_PARAMETER);
}

// A script is taken whole or not at all: the valid "ab" before an unknown or unclosed name must
// not stay pending. A doubled opening brace types one literal brace.
TEST_F(ConsoleTest, UnknownKeyNameIsRefusedWhole) {
  EXPECT_FALSE(ConsoleKeys()->PushText("ab{nosuchkey}"));
  EXPECT_FALSE(ConsoleKeys()->PushText("ab{up"));
  EXPECT_EQ(ConsoleKeys()->Pending(), 0u);
  EXPECT_TRUE(ConsoleKeys()->PushText("{{x}"));
  EXPECT_EQ(ReadEx().Key.UnicodeChar, u'{');
}

// Globals, because a key notification function receives only the key and no context pointer. Tests
// set the counter to zero before they push keys.
int gNotified = 0;
EFI_KEY_DATA gNotifiedKey{};
EFI_STATUS CountNotify(EFI_KEY_DATA *Key) {
  ++gNotified;
  // Copied by value: the pointer refers to a local of TextInput::Notify and is dead once this
  // returns.
  gNotifiedKey = *Key;
  return EFI_SUCCESS;
}

// The Reg fields describe the registration, the Key fields the key that is typed, and Called
// whether the one should answer to the other.
struct NotifyCase {
  const char *Name;
  UINT16 RegScan;
  CHAR16 RegChar;
  UINT32 RegShift;
  EFI_KEY_TOGGLE_STATE RegToggle;
  UINT16 KeyScan;
  CHAR16 KeyChar;
  UINT32 KeyShift;
  bool Called;
};

class KeyNotifyTest : public ConsoleTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(KeyNotifyTest, MatchesScanCharacterAndValidShiftState) {
  const NotifyCase &C = GetParam();
  EFI_KEY_DATA Reg{};
  Reg.Key = {C.RegScan, C.RegChar};
  Reg.KeyState = {C.RegShift, C.RegToggle};
  VOID *Handle = nullptr;
  ASSERT_EQ(InEx->RegisterKeyNotify(InEx, &Reg, CountNotify, &Handle), EFI_SUCCESS);
  gNotified = 0;
  ConsoleKeys()->PushKey(C.KeyScan, C.KeyChar, C.KeyShift);
  // Checking the event polls the source, which runs the notification before any key is read.
  EXPECT_EQ(Bs->CheckEvent(InEx->WaitForKeyEx), EFI_SUCCESS);
  EXPECT_EQ(gNotified, C.Called ? 1 : 0);
  // Notified or not, the key is still there to be read.
  EFI_KEY_DATA Read = ReadEx();
  EXPECT_EQ(Read.Key.UnicodeChar, C.KeyChar);
  EXPECT_EQ(InEx->UnregisterKeyNotify(InEx, Handle), EFI_SUCCESS);
}

// A registered shift state counts only with its valid bit set, and is then compared exactly: left
// and right Ctrl differ, and the valid bit alone demands no modifier. Ctrl with 'c' also answers
// to 0x03, with or without a shift state. In the last case the key arrives with toggle state 0,
// since no SetState was called, and so misses the registered Caps Lock.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyNotifyTest,
    ::testing::Values(
        NotifyCase{"CtrlCWithLeftCtrl", 0, u'c', kLeftCtrl, 0, 0, u'c', kLeftCtrl, true},
        NotifyCase{"RightCtrlRegistrationIgnoresLeftCtrl", 0, u'c', kRightCtrl, 0, 0, u'c', kLeftCtrl, false},
        NotifyCase{"ControlCharacterFormMatchesCtrlLetter", 0, 0x03, kLeftCtrl, 0, 0, u'c', kLeftCtrl, true},
        NotifyCase{"ControlCharacterWithoutShiftState", 0, 0x03, 0, 0, 0, u'c', kLeftCtrl, true},
        NotifyCase{"NoShiftStateMeansAnyShiftState", 0, u'c', 0, 0, 0, u'c', kLeftCtrl, true},
        NotifyCase{"ValidButEmptyShiftStateWantsNoModifier", 0, u'c', EFI_SHIFT_STATE_VALID, 0, 0, u'c', kLeftCtrl,
                   false},
        NotifyCase{"PlainLetter", 0, u'q', 0, 0, 0, u'q', 0, true},
        NotifyCase{"OtherLetter", 0, u'q', 0, 0, 0, u'w', 0, false},
        NotifyCase{"ScanCodeKey", SCAN_F1, 0, 0, 0, SCAN_F1, 0, kLeftShift, true},
        NotifyCase{"ScanCodeWithWrongShift", SCAN_F1, 0, EFI_SHIFT_STATE_VALID, 0, SCAN_F1, 0, kLeftShift, false},
        NotifyCase{"ToggleStateCompared", 0, u'a', 0, EFI_TOGGLE_STATE_VALID | EFI_CAPS_LOCK_ACTIVE, 0, u'a', 0,
                   false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(ConsoleTest, RegistrationsAreCountedOnceAndCanBeRemoved) {
  EFI_KEY_DATA Reg{};
  Reg.Key.UnicodeChar = u'x';
  VOID *First = nullptr, *Second = nullptr;
  ASSERT_EQ(InEx->RegisterKeyNotify(InEx, &Reg, CountNotify, &First), EFI_SUCCESS);
  ASSERT_EQ(InEx->RegisterKeyNotify(InEx, &Reg, CountNotify, &Second), EFI_SUCCESS);
  // Registering the same key and function again returns the first handle. One removal therefore
  // ends it, and the second removal finds nothing.
  EXPECT_EQ(First, Second);
  gNotified = 0;
  ConsoleKeys()->PushText("x");
  ReadEx();
  EXPECT_EQ(gNotified, 1);
  EXPECT_EQ(InEx->UnregisterKeyNotify(InEx, First), EFI_SUCCESS);
  EXPECT_EQ(InEx->UnregisterKeyNotify(InEx, First), EFI_INVALID_PARAMETER);
  // The key is still read as usual, but the count stays at 1 because the registration is gone.
  ConsoleKeys()->PushText("x");
  ReadEx();
  EXPECT_EQ(gNotified, 1);
  EXPECT_EQ(InEx->RegisterKeyNotify(InEx, nullptr, CountNotify, &First), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InEx->RegisterKeyNotify(InEx, &Reg, nullptr, &First), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InEx->RegisterKeyNotify(InEx, &Reg, CountNotify, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InEx->UnregisterKeyNotify(InEx, nullptr), EFI_INVALID_PARAMETER);
}

// The script hands over a key only when the queue is empty. The first check moves 'a' into the
// queue and the second leaves 'b' pending, so Reset discards 'a' and the next read returns 'b'.
TEST_F(ConsoleTest, ScriptedKeysArriveOneAtATime) {
  ConsoleKeys()->PushText("ab");
  EXPECT_EQ(Bs->CheckEvent(St->ConIn->WaitForKey), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(St->ConIn->WaitForKey), EFI_SUCCESS);  // polled again: 'a' is still unread
  EXPECT_EQ(ConsoleInput()->QueuedKeys(), 1u);
  EXPECT_EQ(ConsoleKeys()->Pending(), 1u);
  // Reset drops what arrived; what has not arrived yet is still to be typed.
  EXPECT_EQ(St->ConIn->Reset(St->ConIn, FALSE), EFI_SUCCESS);
  EXPECT_EQ(ConsoleInput()->QueuedKeys(), 0u);
  EXPECT_EQ(ReadEx().Key.UnicodeChar, u'b');
  EXPECT_EQ(Bs->CheckEvent(St->ConIn->WaitForKey), EFI_NOT_READY);
}

// The loop has no exit of its own: RunGuarded ends it when a wait finds the queue empty and the
// script exhausted. Four characters make three keys, since the linefeed after a carriage return is
// not a key of its own.
TEST_F(ConsoleTest, WaitForKeyReturnsForScriptedKeysThenInputRunsOut) {
  ConsoleKeys()->PushText("hi\r\n");
  std::u16string Typed;
  RunOutcome Outcome = RunGuarded([&] {
    for (;;) {
      // Starts at a value the wait cannot return for a single event, so the check for 0 proves
      // that it was written.
      UINTN Index = 99;
      EFI_EVENT Event = St->ConIn->WaitForKey;
      ASSERT_EQ(Bs->WaitForEvent(1, &Event, &Index), EFI_SUCCESS);
      EXPECT_EQ(Index, 0u);
      EFI_INPUT_KEY Key;
      ASSERT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &Key), EFI_SUCCESS);
      Typed.push_back(Key.UnicodeChar);
    }
  });
  EXPECT_EQ(Outcome.How, RunEnd::InputExhausted);
  EXPECT_EQ(Typed, u"hi\r");
}

// The queue is empty throughout, so the script's setting alone decides whether input counts as
// exhausted. A plain CheckEvent answers EFI_NOT_READY.
TEST_F(ConsoleTest, ScriptWithoutEndKeepsTheInputAlive) {
  ConsoleKeys()->SetEndAtExhaustion(false);
  EXPECT_EQ(Bs->CheckEvent(InEx->WaitForKeyEx), EFI_NOT_READY);
  EXPECT_FALSE(ConsoleInput()->InputExhausted());
  ConsoleKeys()->SetEndAtExhaustion(true);
  EXPECT_TRUE(ConsoleInput()->InputExhausted());
}

TEST_F(ConsoleTest, SetStateIsAcceptedAndReported) {
  EFI_KEY_TOGGLE_STATE State = EFI_TOGGLE_STATE_VALID | EFI_NUM_LOCK_ACTIVE;
  EXPECT_EQ(InEx->SetState(InEx, &State), EFI_SUCCESS);
  // The toggle state is stamped on a key as it arrives from the source, if the key brings none
  // itself, so SetState has to come before the read.
  ConsoleKeys()->PushText("k");
  EXPECT_EQ(ReadEx().KeyState.KeyToggleState, State);
  // Without the valid bit the state is refused, whatever lock bits it has.
  EFI_KEY_TOGGLE_STATE NotValid = EFI_CAPS_LOCK_ACTIVE;
  EXPECT_EQ(InEx->SetState(InEx, &NotValid), EFI_UNSUPPORTED);
  EXPECT_EQ(InEx->SetState(InEx, nullptr), EFI_INVALID_PARAMETER);
}

// Nothing here reads a key or checks an event, so only the poll timer can have run the
// notification. The count is 1 however often the timer fires, because a key leaves the source
// once.
TEST_F(ConsoleTest, PollTimerDeliversNotificationsWhileNobodyReads) {
  Shutdown();
  ConsoleConfig Config;
  Config.PollIntervalMs = 10;
  Start(Config);
  EFI_KEY_DATA Reg{};
  Reg.Key.UnicodeChar = u'c';
  Reg.KeyState.KeyShiftState = kLeftCtrl;
  VOID *Handle = nullptr;
  ASSERT_EQ(InEx->RegisterKeyNotify(InEx, &Reg, CountNotify, &Handle), EFI_SUCCESS);
  gNotified = 0;
  ConsoleKeys()->PushText("{ctrl-c}");
  AdvanceTime(25'000'000);
  EXPECT_EQ(gNotified, 1);
  EXPECT_EQ(gNotifiedKey.KeyState.KeyShiftState, kLeftCtrl);
}

}  // namespace
}  // namespace host
