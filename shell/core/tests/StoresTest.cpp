// Shell variables, aliases and the shell's own file records, run inside a host image with a variable
// store (and a grid console for the standard streams).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/Firmware.h"
#include "host/console/Console.h"
#include "host/runtime/Runtime.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "library/strings/Strings.h"
#include "shell/core/CommandRegistry.h"
#include "shell/core/Environment.h"
#include "shell/core/FileRecords.h"
#include "shell/core/ShellSession.h"
#include "uefi/Protocol/Shell.h"

namespace {

std::u16string Text(const CHAR16 *Value) { return Value != nullptr ? std::u16string(Value) : u"<null>"; }

// Cuts each character to its low byte, so it suits the ASCII text used here. It makes names and
// values printable in failure messages.
std::string Narrow(const std::u16string &Value) { return std::string(Value.begin(), Value.end()); }

// The raw bytes a value should have in the store: u"one" gives 6 bytes, or 8 with its terminator.
std::vector<UINT8> Bytes(const std::u16string &Value, bool WithTerminator = false) {
  std::vector<UINT8> Data((Value.size() + (WithTerminator ? 1 : 0)) * 2);
  // c_str() has a zero after the last character, so copying one character more for the terminator
  // stays in range. The test for empty avoids calling memcpy with a data() that may be null.
  if (!Data.empty()) std::memcpy(Data.data(), Value.c_str(), Data.size());
  return Data;
}

// A shell variable as the store holds it: value text and attributes; "<absent>" when there is none.
std::u16string StoredValue(const std::u16string &Name, UINT32 *Attributes = nullptr) {
  std::vector<UINT8> Data;
  if (host::runtime::ReadVariable(Name, gShellVariableGuid, &Data, Attributes) != EFI_SUCCESS) return u"<absent>";
  // The length comes from the byte count because shell variables are stored without a terminator.
  // A stored terminator would appear as an extra character and fail the comparison.
  return std::u16string(reinterpret_cast<const char16_t *>(Data.data()), Data.size() / 2);
}

// The names of the in-memory variable list in order, "name=value" each.
std::vector<std::string> ListedVariables() {
  std::vector<std::string> Out;
  for (LIST_LINK *Link = ListFirst(&gEnvVarList); !ListIsHead(&gEnvVarList, Link); Link = ListNext(Link)) {
    // The cast holds only while the list link is the first member of ENV_VAR_ENTRY.
    auto *Entry = reinterpret_cast<ENV_VAR_ENTRY *>(Link);
    Out.push_back(Narrow(Entry->Name) + "=" + Narrow(Entry->Value));
  }
  return Out;
}

// Uses the same "name=value" form as ListedVariables and the order of the store, so comparing the
// two checks content and order at once. The GUID test leaves out aliases and other vendors'
// variables.
std::vector<std::string> StoredShellVariables() {
  std::vector<std::string> Out;
  for (const auto &Var : host::runtime::SnapshotVariables()) {
    if (!host::runtime::SameGuid(Var.Guid, gShellVariableGuid)) continue;
    std::u16string Value(reinterpret_cast<const char16_t *>(Var.Data.data()), Var.Data.size() / 2);
    Out.push_back(Narrow(Var.Name) + "=" + Narrow(Value));
  }
  return Out;
}

// Boot and Down are separate from SetUp and TearDown so that a test can restart with another
// configuration: it calls Down, then Boot with the new settings, and TearDown takes that second
// boot down.
class StoresTest : public ::testing::Test {
 protected:
  // Allocations outstanding after the host services are installed but before the stores allocate
  // anything. Down expects to come back to exactly this number.
  UINTN Baseline = 0;
  void SetUp() override { Boot({}); }
  void TearDown() override { Down(); }

  // An ASSERT that fails in here returns from Boot alone; the calling test carries on with the
  // failure recorded.
  void Boot(const host::runtime::RuntimeConfig &Config) {
    testing_support::BootHostImage();
    ASSERT_EQ(host::runtime::Install(Config), EFI_SUCCESS);
    ASSERT_EQ(host::InstallConsoles({}), EFI_SUCCESS);
    Baseline = host::OutstandingAllocations(nullptr);
    // The session is a global that outlives a test. It has to be cleared before ListInit, because
    // clearing it afterwards would wipe the list head inside it.
    MemoryZero(&gShellSession, sizeof(gShellSession));
    ListInit(&gShellSession.ReturnedBuffers);
    ListInit(&gEnvVarList);
    InitCommandLibrary();
    // The command comes first and the alias second. SetAliasRules relies on this pair: neither
    // "dir" nor "ls" may be redefined.
    ASSERT_EQ(AddBuiltinAlias(u"ls", u"dir"), EFI_SUCCESS);
    ASSERT_EQ(AddBuiltinAlias(u"cd ..", u"cd.."), EFI_SUCCESS);
    // Comes after the runtime is installed, since it fills the list from the store. With a
    // StorePath that already has content, this brings back the variables of the boot before.
    ASSERT_EQ(LoadEnvList(&gEnvVarList), EFI_SUCCESS);
  }
  // Everything the shell side holds must be released before the count, or it would look like a
  // leak. The host image goes down last because it does the counting.
  void Down() {
    RestoreReturnedBuffers(nullptr);
    FreeEnvList(&gEnvVarList);
    FreeCommandLibrary();
    // Everything the stores allocated has been given back.
    EXPECT_EQ(host::OutstandingAllocations(nullptr), Baseline);
    testing_support::ShutdownHostImage();
  }
};

// ---- Shell variables ----

TEST_F(StoresTest, SetEnvRefusesOnlyTheExactNamesTheShellWrites) {
  // NoNest tells whether the session carries START_FLAG_NO_NEST. "nonesting" is refused without
  // that flag and accepted with it; the other names don't depend on it.
  struct Case {
    const CHAR16 *Name;
    bool NoNest;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {nullptr, false, EFI_INVALID_PARAMETER},
      {u"", false, EFI_INVALID_PARAMETER},
      {u"cwd", false, EFI_INVALID_PARAMETER},
      {u"lasterror", false, EFI_INVALID_PARAMETER},
      {u"profiles", false, EFI_INVALID_PARAMETER},
      {u"uefishellsupport", false, EFI_INVALID_PARAMETER},
      {u"uefishellversion", false, EFI_INVALID_PARAMETER},
      {u"uefiversion", false, EFI_INVALID_PARAMETER},
      {u"nonesting", false, EFI_INVALID_PARAMETER},
      {u"nonesting", true, EFI_SUCCESS},
      {u"CWD", false, EFI_SUCCESS},  // the check is case-sensitive
      {u"Path", false, EFI_SUCCESS},
      {u"path", false, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    // Assigns the whole flag word, so the flag of one case doesn't carry over into the next.
    gShellSession.Start.Flags = C.NoNest ? START_FLAG_NO_NEST : 0;
    EXPECT_EQ(SetEnv(C.Name, u"v", TRUE), C.Expected) << Narrow(Text(C.Name)) << " nonest=" << C.NoNest;
  }
  // Path and path are two variables.
  EXPECT_EQ(StoredValue(u"Path"), u"v");
  EXPECT_EQ(StoredValue(u"path"), u"v");
  // "CWD" was accepted above, yet "cwd" is still absent: names differ by case, and a refused call
  // writes nothing.
  EXPECT_EQ(StoredValue(u"cwd"), u"<absent>");
}

TEST_F(StoresTest, ValuesAndAttributesReachTheStoreWithoutTerminator) {
  ASSERT_EQ(SetEnv(u"vol", u"one", TRUE), EFI_SUCCESS);
  ASSERT_EQ(SetEnv(u"nv", u"two", FALSE), EFI_SUCCESS);
  std::vector<UINT8> Data;
  UINT32 Attributes = 0;
  ASSERT_EQ(host::runtime::ReadVariable(u"vol", gShellVariableGuid, &Data, &Attributes), EFI_SUCCESS);
  // Three characters make exactly 6 bytes; a stored terminator would make it 8.
  EXPECT_EQ(Data, Bytes(u"one"));
  // Attribute bit 0x2 is boot service access and bit 0x1 is non-volatile, so a volatile variable
  // has 0x2 and a lasting one 0x3.
  EXPECT_EQ(Attributes, 0x2u);
  ASSERT_EQ(host::runtime::ReadVariable(u"nv", gShellVariableGuid, &Data, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Attributes, 0x3u);

  UINT32 Seen = 0;
  EXPECT_EQ(Text(GetEnvEx(u"nv", &Seen)), u"two");
  EXPECT_EQ(Seen, 0x3u);
  // The expected answers below alternate between TRUE, FALSE and TRUE, so each one differs from
  // what the variable held before the call and an output left unwritten would be noticed.
  BOOLEAN Volatile = FALSE;
  ASSERT_EQ(QueryVarVolatility(u"vol", &Volatile), EFI_SUCCESS);
  EXPECT_TRUE(Volatile);
  ASSERT_EQ(QueryVarVolatility(u"nv", &Volatile), EFI_SUCCESS);
  EXPECT_FALSE(Volatile);
  // A missing variable is not an error here: the call succeeds and answers volatile. This matches
  // the file test in which redirecting into a new variable creates a volatile one.
  ASSERT_EQ(QueryVarVolatility(u"absent", &Volatile), EFI_SUCCESS);
  EXPECT_TRUE(Volatile);
}

TEST_F(StoresTest, EmptyValueDeletesTheVariable) {
  ASSERT_EQ(SetEnv(u"x", u"1", FALSE), EFI_SUCCESS);
  // Deletion has to clear both places, the in-memory list and the store, which is why the checks
  // that follow look at each of them.
  EXPECT_EQ(SetEnv(u"x", u"", FALSE), EFI_SUCCESS);
  EXPECT_EQ(GetEnv(u"x"), nullptr);
  EXPECT_EQ(StoredValue(u"x"), u"<absent>");
  EXPECT_TRUE(ListedVariables().empty());
  // Deleting what is not there says so.
  EXPECT_EQ(SetEnv(u"x", nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(StoresTest, GetEnvWithoutNameListsEveryNameOnce) {
  for (const CHAR16 *Name : {u"alpha", u"b", u"gamma"}) ASSERT_EQ(SetEnv(Name, u"v", TRUE), EFI_SUCCESS);
  ASSERT_EQ(SetEnv(u"b", u"again", TRUE), EFI_SUCCESS);  // replacing keeps one entry
  const CHAR16 *Names = GetEnv(nullptr);
  ASSERT_NE(Names, nullptr);
  // The names follow one another, each with its own zero, and one more zero closes the list: 6 + 2
  // + 6 + 1 = 15 characters. The length is given because a plain constructor would stop at the
  // first zero.
  const std::u16string Expected(u"alpha\0b\0gamma\0\0", 15);
  EXPECT_EQ(std::u16string(Names, Expected.size()), Expected);
}

TEST_F(StoresTest, VariableWrittenStraightIntoTheStoreIsFoundAndListed) {
  // Written through the host after Boot has loaded the list, so the list knows nothing of it.
  // GetEnv has to fall back to the store and add an entry, and so it must run before the list is
  // checked.
  ASSERT_EQ(host::runtime::WriteVariable(u"outside", gShellVariableGuid, 0x3, Bytes(u"hello")), EFI_SUCCESS);
  EXPECT_EQ(Text(GetEnv(u"outside")), u"hello");
  EXPECT_EQ(ListedVariables(), std::vector<std::string>{"outside=hello"});
}

TEST_F(StoresTest, LoadEnvListGrowsItsBuffersForLongNamesAndValues) {
  const std::u16string LongName(100, u'n');    // 202 bytes: more than the first name buffer
  const std::u16string LongValue(1500, u'v');  // 3000 bytes: more than the first value buffer
  ASSERT_EQ(host::runtime::WriteVariable(u"short", gShellVariableGuid, 0x2, Bytes(u"s")), EFI_SUCCESS);
  // Placed between two short variables, so the load must also continue correctly after its buffers
  // have grown.
  ASSERT_EQ(host::runtime::WriteVariable(LongName, gShellVariableGuid, 0x2, Bytes(LongValue)), EFI_SUCCESS);
  // Has another GUID and must be passed over, which leaves three entries.
  ASSERT_EQ(host::runtime::WriteVariable(u"Other", gEfiGlobalVariableGuid, 0x2, Bytes(u"x")), EFI_SUCCESS);
  ASSERT_EQ(host::runtime::WriteVariable(u"after", gShellVariableGuid, 0x2, Bytes(u"a")), EFI_SUCCESS);
  // The load in Boot ran on an empty store, so the list is dropped and read again now that there
  // is something to find.
  FreeEnvList(&gEnvVarList);
  ASSERT_EQ(LoadEnvList(&gEnvVarList), EFI_SUCCESS);
  EXPECT_EQ(ListedVariables(), StoredShellVariables());
  EXPECT_EQ(ListedVariables().size(), 3u);
  EXPECT_EQ(Text(GetEnv(LongName.c_str())), LongValue);
}

TEST_F(StoresTest, FailedWriteKeepsTheOldValue) {
  Down();
  // A store of 2048 bytes has room for "old" but not for Huge, whose 2000 characters take 4000
  // bytes.
  Boot({.StoreSize = 2048});
  const std::u16string Huge(2000, u'h');
  struct Case {
    BOOLEAN OldVolatile;
    BOOLEAN NewVolatile;
  };
  // The two mixed cases are the hard ones. UEFI doesn't change the attributes of an existing
  // variable in place, so the old one must be deleted first and put back with its old attributes
  // when the new write fails.
  for (Case C : {Case{TRUE, TRUE}, Case{FALSE, FALSE}, Case{TRUE, FALSE}, Case{FALSE, TRUE}}) {
    ASSERT_EQ(SetEnv(u"keep", u"old", C.OldVolatile), EFI_SUCCESS);
    EXPECT_TRUE(EFI_ERROR(SetEnv(u"keep", Huge.c_str(), C.NewVolatile)));
    UINT32 Attributes = 0;
    EXPECT_EQ(StoredValue(u"keep", &Attributes), u"old") << int(C.OldVolatile) << int(C.NewVolatile);
    EXPECT_EQ(Attributes, C.OldVolatile ? 0x2u : 0x3u);
    EXPECT_EQ(ListedVariables(), std::vector<std::string>{"keep=old"});
    // Removes the variable so that the next combination creates it afresh with its own volatility.
    ASSERT_EQ(SetEnv(u"keep", u"", TRUE), EFI_SUCCESS);
  }
  // A variable that did not exist is not left behind in the list.
  EXPECT_TRUE(EFI_ERROR(SetEnv(u"fresh", Huge.c_str(), TRUE)));
  EXPECT_TRUE(ListedVariables().empty());
}

// A value written over a longer, a shorter or an equal one leaves no trace of the old one, in the list or
// the store; an old value too long for the short read path is still kept when a write fails.
TEST_F(StoresTest, ValuesReplacedInTurnReadBackExactly) {
  const std::u16string Long(300, u'l');
  // Goes from long to short, deletes, creates again, grows, repeats an equal value, then jumps to
  // 300 characters, back to one and up to 301. A leftover tail would show, for example, as "9"
  // reading back as "92345".
  const std::u16string Sequence[] = {u"12345", u"9", u"", u"42", u"abcdefgh", u"abcdefgh", Long, u"z", Long + u"m"};
  for (const std::u16string &Value : Sequence) {
    ASSERT_EQ(SetEnv(u"x", Value.c_str(), TRUE), EFI_SUCCESS) << Narrow(Value);
    if (Value.empty()) {
      EXPECT_EQ(GetEnv(u"x"), nullptr);
      EXPECT_EQ(StoredValue(u"x"), u"<absent>");
      continue;
    }
    EXPECT_EQ(Text(GetEnv(u"x")), Value);
    EXPECT_EQ(StoredValue(u"x"), Value);
    EXPECT_EQ(ListedVariables(), std::vector<std::string>{"x=" + Narrow(Value)});
  }
}

TEST_F(StoresTest, FailedWriteKeepsALongOldValue) {
  Down();
  Boot({.StoreSize = 2048});
  const std::u16string Old(100, u'o');
  ASSERT_EQ(SetEnv(u"keep", Old.c_str(), TRUE), EFI_SUCCESS);
  // Asks for a different volatility as well as too large a value, so the 100-character old value
  // must be kept somewhere while it is out of the store.
  EXPECT_TRUE(EFI_ERROR(SetEnv(u"keep", std::u16string(2000, u'h').c_str(), FALSE)));
  UINT32 Attributes = 0;
  EXPECT_EQ(StoredValue(u"keep", &Attributes), Old);
  EXPECT_EQ(Attributes, 0x2u);
  EXPECT_EQ(ListedVariables(), std::vector<std::string>{"keep=" + Narrow(Old)});
}

TEST_F(StoresTest, ChangingVolatilityRewritesTheVariable) {
  ASSERT_EQ(SetEnv(u"x", u"1", TRUE), EFI_SUCCESS);
  ASSERT_EQ(SetEnv(u"x", u"2", FALSE), EFI_SUCCESS);
  UINT32 Attributes = 0;
  EXPECT_EQ(StoredValue(u"x", &Attributes), u"2");
  // The value alone would not show the change; 0x3 proves that the volatile variable became a
  // non-volatile one.
  EXPECT_EQ(Attributes, 0x3u);
}

TEST_F(StoresTest, ApplyEnvAssignmentsThenReplaceEnvSetRestoresTheEarlierSet) {
  ASSERT_EQ(SetEnv(u"keep", u"nv", FALSE), EFI_SUCCESS);
  ASSERT_EQ(SetEnv(u"temp", u"vol", TRUE), EFI_SUCCESS);
  // A second list, filled from the store, serves as the snapshot that is put back further down.
  LIST_LINK Saved;
  ListInit(&Saved);
  ASSERT_EQ(LoadEnvList(&Saved), EFI_SUCCESS);

  // The assignments are writable arrays because the call takes pointers to non-const text, and a
  // null pointer ends the list.
  CHAR16 A[] = u"a=1";
  CHAR16 B[] = u"b=x=y";
  CHAR16 NoName[] = u"=z";
  CHAR16 *Assignments[] = {A, B, NoName, nullptr};
  ASSERT_EQ(ApplyEnvAssignments(Assignments), EFI_SUCCESS);
  // The new set replaces the whole old one, so "keep" and "temp" are gone. "b=x=y" is split at its
  // first equals sign into b and "x=y", and "=z" is skipped without an error because it has no
  // name.
  EXPECT_EQ(StoredShellVariables(), (std::vector<std::string>{"a=1", "b=x=y"}));
  UINT32 Attributes = 0;
  StoredValue(u"a", &Attributes);
  EXPECT_EQ(Attributes, 0x2u);
  // The in-memory list follows the store at once.
  EXPECT_EQ(ListedVariables(), StoredShellVariables());

  ASSERT_EQ(ReplaceEnvSet(&Saved), EFI_SUCCESS);
  // The snapshot is used up by the call, so the test has nothing left to free; the allocation
  // count in Down would show entries left behind.
  EXPECT_TRUE(ListIsEmpty(&Saved));
  EXPECT_EQ(StoredValue(u"keep", &Attributes), u"nv");
  EXPECT_EQ(Attributes, 0x3u);
  EXPECT_EQ(StoredValue(u"temp", &Attributes), u"vol");
  EXPECT_EQ(Attributes, 0x2u);
  EXPECT_EQ(StoredValue(u"a"), u"<absent>");
  EXPECT_EQ(ListedVariables(), StoredShellVariables());

  // A null array stands for an empty set: it clears the non-volatile "keep" too and still reports
  // success.
  ASSERT_EQ(ApplyEnvAssignments(nullptr), EFI_SUCCESS);
  EXPECT_TRUE(StoredShellVariables().empty());
  EXPECT_TRUE(ListedVariables().empty());
}

TEST_F(StoresTest, ReplaceEnvSetReportsTheFirstFailureAndWritesTheRest) {
  Down();
  Boot({.StoreSize = 2048});
  const std::u16string Huge(2000, u'h');
  // These strings must outlive the call, since the array below points straight into their buffers.
  std::u16string Assign1 = u"big=" + Huge;
  std::u16string Assign2 = u"small=1";
  CHAR16 *Assignments[] = {Assign1.data(), Assign2.data(), nullptr};
  // The first assignment doesn't fit into the store and supplies the error, but the loop goes on:
  // "small" must still be written and the list must match the store.
  EXPECT_TRUE(EFI_ERROR(ApplyEnvAssignments(Assignments)));
  EXPECT_EQ(StoredShellVariables(), std::vector<std::string>{"small=1"});
  EXPECT_EQ(ListedVariables(), StoredShellVariables());
}

TEST_F(StoresTest, NonVolatileVariablesAndAliasesOutliveTheFirmware) {
  char Path[] = "/tmp/shell-stores-XXXXXX";
  int Fd = mkstemp(Path);
  ASSERT_GE(Fd, 0);
  close(Fd);
  // mkstemp serves only to get an unused name. Its empty file is removed so that the first boot
  // starts with no store file.
  std::remove(Path);
  // Ends the boot made by SetUp before one with a store file takes its place.
  Down();
  Boot({.StorePath = Path});
  ASSERT_EQ(SetEnv(u"kept", u"yes", FALSE), EFI_SUCCESS);
  ASSERT_EQ(SetEnv(u"lost", u"no", TRUE), EFI_SUCCESS);
  ASSERT_EQ(SetAlias(u"echo kept", u"ek", FALSE, FALSE), EFI_SUCCESS);
  ASSERT_EQ(SetAlias(u"echo lost", u"el", FALSE, TRUE), EFI_SUCCESS);
  // Going down and booting again on the same path acts as a restart: only what was written to the
  // file can come back.
  Down();
  Boot({.StorePath = Path});
  // Aliases are kept under a GUID of their own, so "ek" doesn't appear among the variables and is
  // looked up with GetAlias.
  EXPECT_EQ(ListedVariables(), std::vector<std::string>{"kept=yes"});
  EXPECT_EQ(Text(GetAlias(u"ek", nullptr)), u"echo kept");
  EXPECT_EQ(GetAlias(u"el", nullptr), nullptr);
  std::remove(Path);
  std::remove((std::string(Path) + ".state").c_str());
}

// Runs Step with the Nth allocation failing, N = 1, 2, ... until a run completes untouched; Check runs
// after every try.
template <typename StepFn, typename CheckFn>
void SweepAllocationFailures(StepFn Step, CheckFn Check) {
  // The limit keeps a step that fails again and again from looping forever; reaching it is
  // reported as a failure below.
  for (UINTN N = 1; N < 200; ++N) {
    host::FailAllocationAfter(N);
    EFI_STATUS Status = Step();
    bool Failed = host::AllocationFailureHappened();
    // Switched off before Check runs, because Check allocates strings and lists of its own.
    host::FailAllocationAfter(0);
    Check(N, Failed, Status);
    // Check has already seen this run with Failed false, so callers can test the result of the
    // untouched run there too.
    if (!Failed) return;
  }
  ADD_FAILURE() << "the step never completed";
}

TEST_F(StoresTest, OutOfMemoryKeepsListAndStoreInStep) {
  ASSERT_EQ(SetEnv(u"a", u"old", TRUE), EFI_SUCCESS);
  // Taken with "a" in place. Replacing its entry must not change the number of allocations,
  // whether the call fails or succeeds.
  UINTN Before = host::OutstandingAllocations(nullptr);
  // The new value also changes the volatility, so the failures strike while the old variable has
  // to be removed and written anew.
  SweepAllocationFailures([] { return SetEnv(u"a", u"new value", FALSE); },
                          [&](UINTN N, bool Failed, EFI_STATUS Status) {
                            EXPECT_EQ(ListedVariables(), StoredShellVariables()) << N;
                            EXPECT_EQ(host::OutstandingAllocations(nullptr), Before) << N;
                            if (Failed) {
                              EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << N;
                              // Holds for each failing N, so the next try starts from the same
                              // state as the first.
                              EXPECT_EQ(StoredValue(u"a"), u"old") << N;
                            } else {
                              EXPECT_EQ(Status, EFI_SUCCESS);
                            }
                          });
  EXPECT_EQ(StoredValue(u"a"), u"new value");

  ASSERT_EQ(SetEnv(u"b", u"2", TRUE), EFI_SUCCESS);
  // The list must start out empty, or the check that a failed load leaves it empty would mean
  // nothing.
  FreeEnvList(&gEnvVarList);
  Before = host::OutstandingAllocations(nullptr);
  SweepAllocationFailures([] { return LoadEnvList(&gEnvVarList); },
                          [&](UINTN N, bool Failed, EFI_STATUS Status) {
                            // The run that completes fills the list and so holds more memory than
                            // Before; its result is checked after the sweep.
                            if (!Failed) return;
                            EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << N;
                            EXPECT_TRUE(ListIsEmpty(&gEnvVarList)) << N;
                            EXPECT_EQ(host::OutstandingAllocations(nullptr), Before) << N;
                          });
  EXPECT_EQ(ListedVariables(), StoredShellVariables());
}

// ---- Aliases ----

TEST_F(StoresTest, AliasesAreStoredUnderTheLoweredNameWithTheirTerminator) {
  // The command is the first argument and the alias name the second, followed by the replace and
  // volatile flags.
  ASSERT_EQ(SetAlias(u"echo Hi", u"MyAlias", FALSE, FALSE), EFI_SUCCESS);
  std::vector<UINT8> Data;
  UINT32 Attributes = 0;
  ASSERT_EQ(host::runtime::ReadVariable(u"myalias", gShellAliasGuid, &Data, &Attributes), EFI_SUCCESS);
  // Unlike a shell variable, an alias is stored with its terminator: 7 characters and the zero
  // make 16 bytes.
  EXPECT_EQ(Data, Bytes(u"echo Hi", true));
  EXPECT_EQ(Attributes, 0x3u);
  // Starts as TRUE so that the FALSE expected below must have been written by GetAlias.
  BOOLEAN Volatile = TRUE;
  EXPECT_EQ(Text(GetAlias(u"MYALIAS", &Volatile)), u"echo Hi");
  EXPECT_FALSE(Volatile);
}

TEST_F(StoresTest, SetAliasRules) {
  // Gives the cases an alias that is not built in. "Mine" without replace must collide with it,
  // and "mine" with replace must overwrite it.
  ASSERT_EQ(SetAlias(u"echo old", u"mine", FALSE, TRUE), EFI_SUCCESS);
  struct Case {
    const CHAR16 *Command;
    const CHAR16 *Alias;
    BOOLEAN Replace;
    EFI_STATUS Expected;
  };
  // A null Alias means delete, and Command then holds the name of the alias to remove. A null or
  // empty Command is refused before anything is looked up under "x". The order matters: the
  // refusal of "Mine" comes before the replacement that succeeds.
  const Case Cases[] = {
      {u"type", u"dir", TRUE, EFI_ACCESS_DENIED},  // a built-in alias
      {u"type", u"DIR", TRUE, EFI_ACCESS_DENIED},  // compared without regard to case
      {u"type", u"ls", TRUE, EFI_ACCESS_DENIED},   // the command of a built-in alias
      {u"dir", nullptr, TRUE, EFI_ACCESS_DENIED},  // deleting a built-in alias
      {nullptr, u"x", TRUE, EFI_INVALID_PARAMETER},
      {u"", u"x", TRUE, EFI_INVALID_PARAMETER},
      {u"echo new", u"Mine", FALSE, EFI_ACCESS_DENIED},  // exists, no replace
      {u"echo new", u"mine", TRUE, EFI_SUCCESS},
      {u"nothere", nullptr, TRUE, EFI_NOT_FOUND},  // deleting an absent alias
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(SetAlias(C.Command, C.Alias, C.Replace, TRUE), C.Expected)
        << Narrow(Text(C.Command)) << " / " << Narrow(Text(C.Alias));
  }
  EXPECT_EQ(Text(GetAlias(u"mine", nullptr)), u"echo new");
  EXPECT_EQ(SetAlias(u"mine", nullptr, TRUE, TRUE), EFI_SUCCESS);
  EXPECT_EQ(GetAlias(u"mine", nullptr), nullptr);
}

TEST_F(StoresTest, GetAliasWithoutNameJoinsEveryAliasName) {
  ASSERT_EQ(SetAlias(u"a", u"one", FALSE, TRUE), EFI_SUCCESS);
  ASSERT_EQ(SetAlias(u"b", u"two", FALSE, FALSE), EFI_SUCCESS);
  ASSERT_EQ(SetEnv(u"notalias", u"v", TRUE), EFI_SUCCESS);
  // Each name is followed by a semicolon, the last one too. The built-in aliases and the variable
  // "notalias" don't appear, while volatile and non-volatile aliases both do.
  EXPECT_EQ(Text(GetAlias(nullptr, nullptr)), u"one;two;");
}

// ---- File records ----

// Reads everything left in a file, Chunk bytes at a time.
std::vector<UINT8> ReadAll(EFI_FILE_PROTOCOL *File, UINTN Chunk) {
  std::vector<UINT8> Out;
  // The guard turns a file that never reports its end into a test failure instead of a hang.
  for (int Guard = 0; Guard < 10000; ++Guard) {
    std::vector<UINT8> Buffer(Chunk);
    UINTN Size = Chunk;
    // Size goes in as the room available and comes back as the bytes read. An error also ends the
    // loop, so a failed read shows up as missing data in the caller's comparison.
    if (File->Read(File, &Size, Buffer.data()) != EFI_SUCCESS || Size == 0) return Out;
    Out.insert(Out.end(), Buffer.begin(), Buffer.begin() + static_cast<long>(Size));
  }
  ADD_FAILURE() << "the file never came to an end";
  return Out;
}

// Size counts bytes, two for each character, and leaves the terminator out. What the file writes
// back into Size is dropped here.
EFI_STATUS WriteText(EFI_FILE_PROTOCOL *File, const std::u16string &Value) {
  UINTN Size = Value.size() * 2;
  return File->Write(File, &Size, Value.c_str());
}

// Gives the bytes a Unicode file should hold: the mark 0xFEFF in little-endian order, then the
// text. "hello" gives 2 + 10 = 12 bytes.
std::vector<UINT8> Marked(const std::u16string &Value) {
  std::vector<UINT8> Out{0xFF, 0xFE};
  std::vector<UINT8> Body = Bytes(Value);
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

TEST_F(StoresTest, UnicodeMemoryFileStartsWithTheMark) {
  MEMORY_FILE *Memory = CreateMemoryFile(TRUE);
  ASSERT_NE(Memory, nullptr);
  EFI_FILE_PROTOCOL *File = &Memory->Interface;
  EXPECT_EQ(File->Revision, 0x10000u);
  ASSERT_EQ(WriteText(File, u"hello"), EFI_SUCCESS);
  ASSERT_EQ(File->SetPosition(File, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(File, 4), Marked(u"hello"));

  // Writing inside the file leaves what follows.
  ASSERT_EQ(File->SetPosition(File, 2), EFI_SUCCESS);
  ASSERT_EQ(WriteText(File, u"J"), EFI_SUCCESS);
  ASSERT_EQ(File->SetPosition(File, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(File, 64), Marked(u"Jello"));

  // The end at 12 is the last position allowed. A refused move leaves the position where the last
  // read put it.
  EXPECT_EQ(File->SetPosition(File, 13), EFI_INVALID_PARAMETER);
  UINT64 Position = 0;
  ASSERT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 12u);

  UINTN InfoSize = 10;
  // The buffer is viewed as an EFI_FILE_INFO below, whose 64-bit fields need 8-byte alignment.
  alignas(8) UINT8 Info[100] = {};
  EXPECT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info), EFI_BUFFER_TOO_SMALL);
  // The fixed fields take 80 bytes and the one-character name 2 more, padded to 88. The size
  // needed comes back even though the call fails.
  EXPECT_EQ(InfoSize, 88u);
  InfoSize = sizeof(Info);
  ASSERT_EQ(File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info), EFI_SUCCESS);
  auto *FileInfo = reinterpret_cast<EFI_FILE_INFO *>(Info);
  EXPECT_EQ(FileInfo->Size, 88u);
  EXPECT_EQ(FileInfo->FileSize, 12u);
  EXPECT_EQ(FileInfo->PhysicalSize, 12u);
  EXPECT_EQ(File->GetInfo(File, &gShellVariableGuid, &InfoSize, Info), EFI_UNSUPPORTED);
  // A memory file has nothing beneath it, so opening a name relative to it finds nothing.
  EXPECT_EQ(File->Open(File, nullptr, u"x", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
}

TEST_F(StoresTest, AsciiMemoryFileHoldsEightBitText) {
  MEMORY_FILE *Memory = CreateMemoryFile(FALSE);
  ASSERT_NE(Memory, nullptr);
  EFI_FILE_PROTOCOL *File = &Memory->Interface;
  const std::u16string Long(3000, u'z');  // grows the buffer more than once
  ASSERT_EQ(WriteText(File, u"ab"), EFI_SUCCESS);
  ASSERT_EQ(WriteText(File, Long), EFI_SUCCESS);
  // The text goes in as 16-bit characters but is kept as one byte each, 2 + 3000, and no mark is
  // added.
  EXPECT_EQ(Memory->FileSize, 3002u);
  ASSERT_EQ(File->SetPosition(File, 0), EFI_SUCCESS);
  std::vector<UINT8> Expected{'a', 'b'};
  Expected.insert(Expected.end(), 3000, 'z');
  EXPECT_EQ(ReadAll(File, 1000), Expected);
  File->Close(File);
}

TEST_F(StoresTest, OutOfMemoryLeavesFilesUnchanged) {
  MEMORY_FILE *Memory = CreateMemoryFile(TRUE);
  ASSERT_NE(Memory, nullptr);
  ASSERT_EQ(WriteText(&Memory->Interface, u"abc"), EFI_SUCCESS);
  // Its 4000 bytes need a larger buffer, so the single failing allocation hits the growth of the
  // file.
  const std::u16string Long(2000, u'z');
  host::FailAllocationAfter(1);
  EXPECT_EQ(WriteText(&Memory->Interface, Long), EFI_OUT_OF_RESOURCES);
  host::FailAllocationAfter(0);
  // Still the mark and "abc", 2 + 6 bytes. Neither size nor position may move when the write
  // fails, or later writes would leave a gap.
  EXPECT_EQ(Memory->FileSize, 8u);
  EXPECT_EQ(Memory->Position, 8u);
  Memory->Interface.Close(&Memory->Interface);

  ASSERT_EQ(SetEnv(u"v", u"old", TRUE), EFI_SUCCESS);
  ENV_VAR_FILE *Out = CreateEnvVarFile(u"v");
  ASSERT_NE(Out, nullptr);
  // The same file record is used for all tries. A failed write must not keep its "+" for later, or
  // the successful one would give more than the "old+" expected below.
  SweepAllocationFailures([&] { return WriteText(&Out->Interface, u"+"); },
                          [&](UINTN N, bool Failed, EFI_STATUS Status) {
                            EXPECT_EQ(ListedVariables(), StoredShellVariables()) << N;
                            if (Failed) EXPECT_EQ(StoredValue(u"v"), u"old") << N;
                          });
  EXPECT_EQ(StoredValue(u"v"), u"old+");
  Out->Interface.Close(&Out->Interface);
}

TEST_F(StoresTest, VariableRedirectionDropsTheLastLineEndAtClose) {
  // echo hello >v x, then echo a >>v x
  ENV_VAR_FILE *Out = CreateEnvVarFile(u"x");
  ASSERT_NE(Out, nullptr);
  ASSERT_EQ(WriteText(&Out->Interface, u"hello\r\n"), EFI_SUCCESS);
  // Each write reaches the store at once with its line end; the CR LF is taken off only when the
  // file is closed.
  EXPECT_EQ(StoredValue(u"x"), u"hello\r\n");
  ASSERT_EQ(Out->Interface.Close(&Out->Interface), EFI_SUCCESS);
  EXPECT_EQ(StoredValue(u"x"), u"hello");
  // Opening a variable that exists appends to it, and since the line end was dropped at close the
  // new text joins on directly as "helloa".
  Out = CreateEnvVarFile(u"x");
  ASSERT_NE(Out, nullptr);
  ASSERT_EQ(WriteText(&Out->Interface, u"a\r\n"), EFI_SUCCESS);
  ASSERT_EQ(Out->Interface.Close(&Out->Interface), EFI_SUCCESS);
  UINT32 Attributes = 0;
  EXPECT_EQ(StoredValue(u"x", &Attributes), u"helloa");
  EXPECT_EQ(Attributes, 0x2u);
  EXPECT_EQ(ListedVariables(), std::vector<std::string>{"x=helloa"});
}

TEST_F(StoresTest, VariableFileKeepsTheVolatilityItFound) {
  ASSERT_EQ(SetEnv(u"nv", u"1", FALSE), EFI_SUCCESS);
  ENV_VAR_FILE *Out = CreateEnvVarFile(u"nv");
  ASSERT_NE(Out, nullptr);
  ASSERT_EQ(WriteText(&Out->Interface, u"2"), EFI_SUCCESS);
  ASSERT_EQ(Out->Interface.Close(&Out->Interface), EFI_SUCCESS);
  UINT32 Attributes = 0;
  EXPECT_EQ(StoredValue(u"nv", &Attributes), u"12");
  // Appending to a non-volatile variable must keep it non-volatile, although a variable created
  // this way is volatile.
  EXPECT_EQ(Attributes, 0x3u);
}

TEST_F(StoresTest, VariableFileReadsComeToAnEnd) {
  ASSERT_EQ(SetEnv(u"v", u"abc", TRUE), EFI_SUCCESS);
  ENV_VAR_FILE *In = CreateEnvVarFile(u"v");
  ASSERT_NE(In, nullptr);
  EFI_FILE_PROTOCOL *File = &In->Interface;
  // Zero bytes and a null buffer ask how much is needed: 2 for the mark and 6 for "abc".
  UINTN Size = 0;
  EXPECT_EQ(File->Read(File, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 8u);
  EXPECT_EQ(ReadAll(File, 4), Marked(u"abc"));
  Size = 0;
  EXPECT_EQ(File->Read(File, &Size, nullptr), EFI_SUCCESS);  // at the end nothing is needed
  // Going back to the start reads the same value again; so does a second view of the variable.
  ASSERT_EQ(File->SetPosition(File, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(File, 5), Marked(u"abc"));
  // The second record has a position of its own, so it starts at the mark while the first one
  // stands at its end.
  ENV_VAR_FILE *Again = CreateEnvVarFile(u"v");
  ASSERT_NE(Again, nullptr);
  EXPECT_EQ(ReadAll(&Again->Interface, 100), Marked(u"abc"));
  EXPECT_EQ(Again->Interface.Close(&Again->Interface), EFI_SUCCESS);
  // Delete removes the variable although it returns EFI_NOT_FOUND. It also ends the record, so no
  // Close follows, and Down would count a record left over.
  EXPECT_EQ(File->Delete(File), EFI_NOT_FOUND);
  EXPECT_EQ(StoredValue(u"v"), u"<absent>");
  EXPECT_TRUE(ListedVariables().empty());
}

// A byte file as a file system gives one: what the 8-bit wrapper sits on.
struct RawFile {
  // Must stay the first member, because Of turns a pointer to it back into the RawFile. The calls
  // not set in the constructor remain null, so the wrapper may use just the five given there.
  EFI_FILE_PROTOCOL Protocol{};
  std::string Data;
  UINT64 Position = 0;
  bool Closed = false;

  static RawFile *Of(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<RawFile *>(This); }
  RawFile() {
    Protocol.Revision = 0x10000;
    Protocol.Close = [](EFI_FILE_PROTOCOL *This) -> EFI_STATUS {
      Of(This)->Closed = true;
      return EFI_SUCCESS;
    };
    Protocol.Read = [](EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) -> EFI_STATUS {
      RawFile *File = Of(This);
      // A position at or past the end leaves nothing to read, and the subtraction can't wrap below
      // zero.
      UINTN Left = File->Position < File->Data.size() ? File->Data.size() - File->Position : 0;
      // A read near the end is cut short through *Size and still succeeds; at the end it gives
      // zero bytes, which callers take as end of file.
      if (*Size > Left) *Size = Left;
      std::memcpy(Buffer, File->Data.data() + File->Position, *Size);
      File->Position += *Size;
      return EFI_SUCCESS;
    };
    Protocol.Write = [](EFI_FILE_PROTOCOL *This, UINTN *Size, const VOID *Buffer) -> EFI_STATUS {
      RawFile *File = Of(This);
      // Overwrites what lies at the position and lengthens the data when the write runs past the
      // end. The position must not lie beyond the end, as replace would throw.
      File->Data.replace(File->Position, *Size, static_cast<const char *>(Buffer), *Size);
      File->Position += *Size;
      return EFI_SUCCESS;
    };
    Protocol.GetPosition = [](EFI_FILE_PROTOCOL *This, UINT64 *Position) -> EFI_STATUS {
      *Position = Of(This)->Position;
      return EFI_SUCCESS;
    };
    Protocol.SetPosition = [](EFI_FILE_PROTOCOL *This, UINT64 Position) -> EFI_STATUS {
      Of(This)->Position = Position;
      return EFI_SUCCESS;
    };
  }
};

TEST_F(StoresTest, WrappedFileShowsEightBitTextAsUnicode) {
  RawFile Inner;
  Inner.Data = "abc";
  WRAPPED_FILE *Wrapped = WrapFileForShell(&Inner.Protocol);
  ASSERT_NE(Wrapped, nullptr);
  EFI_FILE_PROTOCOL *File = &Wrapped->Interface;

  // A 3-byte file read with a 4-byte buffer at its start: the mark and one character.
  CHAR16 Buffer[4] = {};
  UINTN Size = 4;
  ASSERT_EQ(File->Read(File, &Size, Buffer), EFI_SUCCESS);
  // The 4 bytes hold the mark and one character, though just one byte was taken from the inner
  // file; the mark is made up by the wrapper.
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Buffer[0], 0xFEFF);
  EXPECT_EQ(Buffer[1], u'a');
  EXPECT_EQ(ReadAll(File, 5), Bytes(u"bc"));  // an odd size is taken as the even size below it

  // Writes narrow; the caller's size is left as it was.
  Size = 4;
  ASSERT_EQ(File->Write(File, &Size, u"de"), EFI_SUCCESS);
  EXPECT_EQ(Size, 4u);
  // The 4 bytes of wide text became 2 narrow ones, placed at offset 3 where the reads had left the
  // inner file.
  EXPECT_EQ(Inner.Data, "abcde");
  ASSERT_EQ(File->SetPosition(File, 0), EFI_SUCCESS);
  // Going back to position 0 brings the mark back as well, although the inner file doesn't contain
  // one.
  EXPECT_EQ(ReadAll(File, 64), Marked(u"abcde"));
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  EXPECT_TRUE(Inner.Closed);
}

TEST_F(StoresTest, EmptyWrappedFileGivesTheMarkOnce) {
  RawFile Inner;
  WRAPPED_FILE *Wrapped = WrapFileForShell(&Inner.Protocol);
  ASSERT_NE(Wrapped, nullptr);
  // An empty file still gives the 2 bytes of the mark and then ends. A mark given on each read
  // would run into the guard in ReadAll.
  EXPECT_EQ(ReadAll(&Wrapped->Interface, 64), Marked(u""));
  Wrapped->Interface.Close(&Wrapped->Interface);
}

TEST_F(StoresTest, DeletingAMemoryFileFreesIt) {
  UINTN Before = host::OutstandingAllocations(nullptr);
  MEMORY_FILE *Memory = CreateMemoryFile(TRUE);
  ASSERT_NE(Memory, nullptr);
  ASSERT_EQ(WriteText(&Memory->Interface, u"text"), EFI_SUCCESS);
  // Delete takes the place of Close here: it frees both the record and its buffer, so the file
  // must not be touched afterwards.
  EXPECT_EQ(Memory->Interface.Delete(&Memory->Interface), EFI_SUCCESS);
  EXPECT_EQ(host::OutstandingAllocations(nullptr), Before);
}

// A shell record whose named files are memory files made from gNamedFiles.
std::vector<std::pair<std::u16string, std::vector<UINT8>>> gNamedFiles;
// Recorded by CloseFile, because closing frees the memory file and its position can't be asked for
// later.
UINT64 gPositionAtClose = 0;

EFI_FILE_PROTOCOL *AsFile(SHELL_FILE_HANDLE Handle) { return static_cast<EFI_FILE_PROTOCOL *>(Handle); }

// Fills in just the calls needed to open a file by name, move in it, read it and close it; the
// rest of the record stays null.
EFI_SHELL_PROTOCOL MakeFileShell() {
  EFI_SHELL_PROTOCOL Record{};
  Record.OpenFileByName = [](const CHAR16 *Name, SHELL_FILE_HANDLE *Handle, UINT64) -> EFI_STATUS {
    for (const auto &[FileName, Data] : gNamedFiles) {
      if (FileName != Name) continue;
      MEMORY_FILE *File = CreateMemoryFile(FALSE);
      if (File == nullptr) return EFI_OUT_OF_RESOURCES;
      // Comes from the pool because the memory file frees its buffer at close. The extra byte
      // keeps the request above zero for an empty file.
      File->Buffer = PoolAllocZeroed(Data.size() + 1);
      if (!Data.empty()) MemoryCopy(File->Buffer, Data.data(), Data.size());
      File->BufferSize = Data.size() + 1;
      File->FileSize = Data.size();
      File->Position = File->FileSize > 0 ? 1 : 0;  // not at the start, to see it put back
      *Handle = &File->Interface;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  };
  Record.GetFilePosition = [](SHELL_FILE_HANDLE Handle, UINT64 *Position) {
    return AsFile(Handle)->GetPosition(AsFile(Handle), Position);
  };
  Record.SetFilePosition = [](SHELL_FILE_HANDLE Handle, UINT64 Position) {
    return AsFile(Handle)->SetPosition(AsFile(Handle), Position);
  };
  Record.ReadFile = [](SHELL_FILE_HANDLE Handle, UINTN *Size, VOID *Buffer) {
    return AsFile(Handle)->Read(AsFile(Handle), Size, Buffer);
  };
  Record.CloseFile = [](SHELL_FILE_HANDLE Handle) {
    // Has to come before Close, which frees the file.
    AsFile(Handle)->GetPosition(AsFile(Handle), &gPositionAtClose);
    return AsFile(Handle)->Close(AsFile(Handle));
  };
  return Record;
}

TEST_F(StoresTest, StartsWithUnicodeMark) {
  EFI_SHELL_PROTOCOL Shell = MakeFileShell();
  // The session now points at a local variable, so the pointer must be cleared again before this
  // test returns.
  gShellSession.ShellRecord = &Shell;
  // Covers a marked file, plain text, a file too short to hold the mark and an empty one. The last
  // three share one answer, EFI_BUFFER_TOO_SMALL.
  gNamedFiles = {{u"uni", {0xFF, 0xFE, 'a', 0}}, {u"ascii", {'a', 'b', 'c'}}, {u"short", {0xFF}}, {u"empty", {}}};
  struct Case {
    const CHAR16 *Name;
    EFI_STATUS Expected;
  };
  for (Case C : {Case{u"uni", EFI_SUCCESS}, Case{u"ascii", EFI_BUFFER_TOO_SMALL}, Case{u"short", EFI_BUFFER_TOO_SMALL},
                 Case{u"empty", EFI_BUFFER_TOO_SMALL}, Case{u"absent", EFI_NOT_FOUND}}) {
    // No file here can be at position 99, so finding it afterwards would mean the file was opened
    // but not closed.
    gPositionAtClose = 99;
    EXPECT_EQ(StartsWithUnicodeMark(C.Name), C.Expected) << Narrow(C.Name);
    if (C.Expected != EFI_NOT_FOUND) {
      // MakeFileShell opens files at position 1, or 0 when they are empty, and that is the
      // position expected again at close.
      bool Empty = WideCompare(C.Name, u"empty") == 0;
      EXPECT_EQ(gPositionAtClose, Empty ? 0u : 1u) << Narrow(C.Name);  // the position is put back
    }
  }
  gShellSession.ShellRecord = nullptr;
  gNamedFiles.clear();
}

TEST_F(StoresTest, NulAndStandardStreams) {
  UINTN Size = 6;
  EXPECT_EQ(NulFileObject.Write(&NulFileObject, &Size, u"abc"), EFI_SUCCESS);
  CHAR16 Buffer[4];
  Size = sizeof(Buffer);
  EXPECT_EQ(NulFileObject.Read(&NulFileObject, &Size, Buffer), EFI_SUCCESS);
  // The null file takes what is written and gives nothing back: a read succeeds with zero bytes,
  // which means end of file.
  EXPECT_EQ(Size, 0u);
  for (EFI_FILE_PROTOCOL *Record : {&StdInFileObject, &StdOutFileObject, &StdErrFileObject, &NulFileObject}) {
    UINT64 Position = 0;
    EXPECT_EQ(Record->Open(Record, nullptr, u"x", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
    EXPECT_EQ(Record->GetPosition(Record, &Position), EFI_UNSUPPORTED);
    EXPECT_EQ(Record->SetPosition(Record, 0), EFI_UNSUPPORTED);
    EXPECT_EQ(Record->Flush(Record), EFI_SUCCESS);
    // These records are shared objects and not allocated ones. Closing succeeds without ending
    // them, and they are used again below.
    EXPECT_EQ(Record->Close(Record), EFI_SUCCESS);
  }
  Size = 2;
  // Each stream works in one direction: output can't be read and input can't be written.
  EXPECT_EQ(StdOutFileObject.Read(&StdOutFileObject, &Size, Buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(StdInFileObject.Write(&StdInFileObject, &Size, Buffer), EFI_UNSUPPORTED);

  // Standard output: the mark is skipped, and nothing beyond Size is printed.
  const CHAR16 Unterminated[] = {0xFEFF, u'h', u'i', u'!', u'X'};
  // 8 bytes are four characters, the mark and "hi!". The X after them must not appear, as the text
  // has no terminator to stop at.
  Size = 8;
  host::ConsoleGrid()->ClearTranscript();
  EXPECT_EQ(StdOutFileObject.Write(&StdOutFileObject, &Size, Unterminated), EFI_SUCCESS);
  Size = 8;
  // The size covers a, b, a zero and c, but printing stops at the zero, so the transcript gains
  // only "ab".
  EXPECT_EQ(StdOutFileObject.Write(&StdOutFileObject, &Size, u"ab\0cd"), EFI_SUCCESS);
  EXPECT_EQ(host::ConsoleGrid()->Transcript(), "hi!ab");

  // With console output switched off the write is refused, and the transcript stays as it was.
  gShellSession.Start.Flags = START_FLAG_NO_CONSOLE_OUT;
  Size = 4;
  EXPECT_EQ(StdOutFileObject.Write(&StdOutFileObject, &Size, u"no"), EFI_UNSUPPORTED);
  EXPECT_EQ(host::ConsoleGrid()->Transcript(), "hi!ab");
}

}  // namespace
