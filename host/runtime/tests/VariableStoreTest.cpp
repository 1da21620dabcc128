// The UEFI variable rules of the store, without files or tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/runtime/VariableStore.h"
#include "uefi/Guid/HardwareErrorVariable.h"

namespace host::runtime {
namespace {

// This is the GUID that Set and Get use by default. kOther exists so that a test can store the
// same name twice under different GUIDs.
constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOther = {0x87654321, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr UINT32 AW = EFI_VARIABLE_APPEND_WRITE;

// Variable data is compared as raw bytes, so the text is copied without a terminating zero.
std::vector<UINT8> Bytes(const std::string &Text) { return std::vector<UINT8>(Text.begin(), Text.end()); }

// An empty Data is passed as size 0 with a null pointer, which is the form that deletes a
// variable, or does nothing when EFI_VARIABLE_APPEND_WRITE is set. Anything else goes in with its
// byte count and no terminator.
EFI_STATUS Set(VariableStore &Store, const CHAR16 *Name, UINT32 Attributes, const std::string &Data,
               const EFI_GUID &Guid = kVendor) {
  return Store.SetVariable(Name, &Guid, Attributes, Data.size(), Data.empty() ? nullptr : Data.data());
}

// Data of a variable, or the status text when it cannot be read.
std::string Get(const VariableStore &Store, const CHAR16 *Name, const EFI_GUID &Guid = kVendor,
                UINT32 *Attributes = nullptr) {
  char Buffer[256];
  // Size is in and out: it offers the 256 bytes of Buffer and comes back as the length of the
  // data. Data longer than that would be returned as a status text, not cut short.
  UINTN Size = sizeof Buffer;
  EFI_STATUS Status = Store.GetVariable(Name, &Guid, Attributes, &Size, Buffer);
  // Error codes carry the top bit, so it is masked off to get a short number: EFI_NOT_FOUND is the
  // top bit plus 14 and becomes "status 14", the text the tests compare with.
  if (EFI_ERROR(Status)) return "status " + std::to_string(Status & ~MAX_BIT);
  return std::string(Buffer, Size);
}

struct SetCase {
  // This becomes the last part of the generated test name, so it must be unique within the table
  // and made of letters, digits or underscores.
  const char *What;
  UINT32 Attributes;
  EFI_GUID Guid;
  EFI_STATUS Expected;
};

class RuntimeNewVariableAttributes : public ::testing::TestWithParam<SetCase> {};

// Each case starts from an empty store, so the count afterwards shows whether a refused call left
// something behind: 1 after success, 0 after any other status.
TEST_P(RuntimeNewVariableAttributes, AreCheckedBeforeAnythingIsStored) {
  const SetCase &Case = GetParam();
  VariableStore Store(4096);
  EXPECT_EQ(Store.SetVariable(u"HwErrRec0001", &Case.Guid, Case.Attributes, 3, "abc"), Case.Expected);
  EXPECT_EQ(Store.Variables().size(), Case.Expected == EFI_SUCCESS ? 1u : 0u);
}

// Runtime access needs boot service access as well, so RT or NV|RT alone is refused. The
// authenticated bits are known but give EFI_UNSUPPORTED, while the unknown bit 0x100 gives
// EFI_INVALID_PARAMETER. The two refused hardware error rows each spoil one condition of the
// accepted one: the GUID, or the non-volatile bit. An append to a missing variable creates it.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuntimeNewVariableAttributes,
    ::testing::Values(
        SetCase{"BootServiceOnly", BS, kVendor, EFI_SUCCESS}, SetCase{"BootAndRuntime", BS | RT, kVendor, EFI_SUCCESS},
        SetCase{"NonVolatile", NV | BS | RT, kVendor, EFI_SUCCESS},
        SetCase{"RuntimeWithoutBootService", RT, kVendor, EFI_INVALID_PARAMETER},
        SetCase{"NonVolatileRuntimeWithoutBootService", NV | RT, kVendor, EFI_INVALID_PARAMETER},
        SetCase{"NonVolatileWithoutBootService", NV, kVendor, EFI_INVALID_PARAMETER},
        SetCase{"AuthenticatedWrite", NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, kVendor, EFI_UNSUPPORTED},
        SetCase{"TimeBasedAuthenticated", NV | BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, kVendor,
                EFI_UNSUPPORTED},
        SetCase{"EnhancedAuthenticated", NV | BS | EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS, kVendor,
                EFI_UNSUPPORTED},
        SetCase{"UnknownBit", BS | 0x100, kVendor, EFI_INVALID_PARAMETER},
        SetCase{"HardwareErrorUnderItsGuid", NV | BS | RT | HR, gEfiHardwareErrorVariableGuid, EFI_SUCCESS},
        SetCase{"HardwareErrorUnderAnotherGuid", NV | BS | RT | HR, kVendor, EFI_INVALID_PARAMETER},
        SetCase{"HardwareErrorVolatile", BS | RT | HR, gEfiHardwareErrorVariableGuid, EFI_INVALID_PARAMETER},
        SetCase{"AppendCreates", BS | AW, kVendor, EFI_SUCCESS}),
    [](const auto &Info) { return std::string(Info.param.What); });

// Each call spoils one argument and keeps the others valid. Null data is refused here because the
// size is 1; with size 0 it is a legal way to delete.
TEST(RuntimeVariableStore, RefusesBadArguments) {
  VariableStore Store(4096);
  EXPECT_EQ(Store.SetVariable(nullptr, &kVendor, BS, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.SetVariable(u"A", nullptr, BS, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.SetVariable(u"", &kVendor, BS, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.SetVariable(u"A", &kVendor, BS, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Store.Variables().empty());
}

// What a second SetVariable does to an existing variable "Var" created with BS|RT and data "old".
struct UpdateCase {
  const char *What;
  UINT32 Attributes;
  // An empty string here reaches the store as size 0 and a null pointer, through Set.
  std::string Data;
  EFI_STATUS Expected;
  std::string After;  // the variable's data afterwards, or "status 14" when gone
};

class RuntimeExistingVariable : public ::testing::TestWithParam<UpdateCase> {};

// The first Set is an ASSERT because the expected result means nothing unless "old" is really
// there. The data is read back even when the update is refused, to show that it did not change.
TEST_P(RuntimeExistingVariable, Update) {
  const UpdateCase &Case = GetParam();
  VariableStore Store(4096);
  ASSERT_EQ(Set(Store, u"Var", BS | RT, "old"), EFI_SUCCESS);
  EXPECT_EQ(Set(Store, u"Var", Case.Attributes, Case.Data), Case.Expected);
  EXPECT_EQ(Get(Store, u"Var"), Case.After);
}

// The append bit is left out when attributes are compared, so BS|RT|AW matches the stored BS|RT
// and "old" plus "er" gives "older". Attributes of 0 delete even when data is given. A size of 0
// deletes only if the attributes match, and with the append bit it changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Rules, RuntimeExistingVariable,
    ::testing::Values(UpdateCase{"Replace", BS | RT, "new", EFI_SUCCESS, "new"},
                      UpdateCase{"Append", BS | RT | AW, "er", EFI_SUCCESS, "older"},
                      UpdateCase{"AppendNothingIsNoOp", BS | RT | AW, "", EFI_SUCCESS, "old"},
                      UpdateCase{"DeleteBySizeZero", BS | RT, "", EFI_SUCCESS, "status 14"},
                      UpdateCase{"DeleteByNoAttributes", 0, "new", EFI_SUCCESS, "status 14"},
                      UpdateCase{"OtherAttributes", BS, "new", EFI_INVALID_PARAMETER, "old"},
                      UpdateCase{"OtherAttributesEvenToDelete", NV | BS | RT, "", EFI_INVALID_PARAMETER, "old"},
                      UpdateCase{"AppendWithOtherAttributes", BS | AW, "x", EFI_INVALID_PARAMETER, "old"}),
    [](const auto &Info) { return std::string(Info.param.What); });

// Both ways to delete report EFI_NOT_FOUND when there is nothing to delete, but an empty append
// succeeds. It must not create an empty variable, which the last check confirms.
TEST(RuntimeVariableStore, DeletingOrAppendingNothingToAMissingVariable) {
  VariableStore Store(4096);
  EXPECT_EQ(Set(Store, u"Missing", BS, ""), EFI_NOT_FOUND);
  EXPECT_EQ(Set(Store, u"Missing", 0, "x"), EFI_NOT_FOUND);
  EXPECT_EQ(Set(Store, u"Missing", BS | AW, ""), EFI_SUCCESS);
  EXPECT_TRUE(Store.Variables().empty());
}

// Three variables must live side by side: the same name under two GUIDs, and a name that differs
// only in case. A lookup that ignored case or the GUID would return the wrong text for at least
// one of them.
TEST(RuntimeVariableStore, NamesAndGuidsAreBothPartOfTheKey) {
  VariableStore Store(4096);
  ASSERT_EQ(Set(Store, u"Var", BS, "one"), EFI_SUCCESS);
  ASSERT_EQ(Set(Store, u"Var", BS, "two", kOther), EFI_SUCCESS);
  ASSERT_EQ(Set(Store, u"var", BS, "three"), EFI_SUCCESS);
  EXPECT_EQ(Get(Store, u"Var"), "one");
  EXPECT_EQ(Get(Store, u"Var", kOther), "two");
  EXPECT_EQ(Get(Store, u"var"), "three");
}

TEST(RuntimeVariableStore, GetVariableReportsSizeAndAttributes) {
  VariableStore Store(4096);
  ASSERT_EQ(Set(Store, u"Var", NV | BS | RT | AW, "12345"), EFI_SUCCESS);
  UINT32 Attributes = 0;
  // Two bytes are too few for the five stored, so the call must report the needed size and the
  // attributes but leave the buffer alone.
  UINTN Size = 2;
  char Buffer[8] = {};
  EXPECT_EQ(Store.GetVariable(u"Var", &kVendor, &Attributes, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(Attributes, NV | BS | RT);  // append is an operation, not a stored attribute
  EXPECT_EQ(Buffer[0], 0);
  // A size of 0 with a null buffer is the usual way to ask for the length. It sets Size to 5, so
  // Size has to be set again before the next call.
  Size = 0;
  EXPECT_EQ(Store.GetVariable(u"Var", &kVendor, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  // With room for the data a null buffer is an error, since there would be nowhere to copy it.
  Size = 8;
  EXPECT_EQ(Store.GetVariable(u"Var", &kVendor, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetVariable(nullptr, &kVendor, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetVariable(u"Var", nullptr, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetVariable(u"Var", &kVendor, nullptr, nullptr, Buffer), EFI_INVALID_PARAMETER);
  // Size has not been set again since it was 8, so this also relies on the refused calls above not
  // shrinking it below 5.
  EXPECT_EQ(Store.GetVariable(u"Var", &kVendor, nullptr, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(std::string(Buffer, 5), "12345");
  EXPECT_EQ(Store.GetVariable(u"Nope", &kVendor, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  // An empty name is simply not found when reading, whereas SetVariable refuses it as a bad
  // argument.
  EXPECT_EQ(Store.GetVariable(u"", &kVendor, nullptr, &Size, Buffer), EFI_NOT_FOUND);
}

// Walks the whole store the way a caller does, growing the buffer on EFI_BUFFER_TOO_SMALL.
std::vector<std::u16string> WalkNames(const VariableStore &Store) {
  std::vector<std::u16string> Names;
  // The walk starts from an empty name, so the buffer begins as a single zero character. That is
  // too small for any real name and makes the first call on a filled store take the growing path.
  std::vector<CHAR16> Name(1, 0);
  EFI_GUID Guid{};
  for (;;) {
    // The call overwrites Size, so it is set to the full buffer again on each round.
    UINTN Size = Name.size() * sizeof(CHAR16);
    EFI_STATUS Status = Store.GetNextVariableName(&Size, Name.data(), &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      EXPECT_GT(Size, Name.size() * sizeof(CHAR16));
      // Growing keeps the characters already there, so the next call continues from the same name.
      // For "A" the needed size is 4 bytes, which makes 2 elements.
      Name.resize(Size / sizeof(CHAR16));
      continue;
    }
    if (Status == EFI_NOT_FOUND) break;
    EXPECT_EQ(Status, EFI_SUCCESS);
    if (Status != EFI_SUCCESS) break;
    // The name is read up to its terminator, because the buffer may still have the length of an
    // earlier, longer name.
    Names.emplace_back(Name.data());
  }
  return Names;
}

// The deleted "LongerName" must not appear, and "A" appears twice because it exists under two
// GUIDs; the list holds names without their GUIDs. The buffer grows from 1 to 2 elements for "A",
// then to 23 for the 22 characters of the last name and its terminator.
TEST(RuntimeVariableStore, GetNextVariableNameWalksEveryVariableOnce) {
  VariableStore Store(4096);
  ASSERT_EQ(Set(Store, u"A", NV | BS, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(Store, u"LongerName", BS, "2"), EFI_SUCCESS);
  ASSERT_EQ(Set(Store, u"A", BS, "3", kOther), EFI_SUCCESS);
  ASSERT_EQ(Set(Store, u"LongerName", 0, "x"), EFI_SUCCESS);
  ASSERT_EQ(Set(Store, u"EvenLongerNameThanThat", NV | BS | RT, "4"), EFI_SUCCESS);
  EXPECT_EQ(WalkNames(Store), (std::vector<std::u16string>{u"A", u"A", u"EvenLongerNameThanThat"}));
  EXPECT_TRUE(WalkNames(VariableStore(4096)).empty());
}

TEST(RuntimeVariableStore, GetNextVariableNameRefusesWhatItCannotContinueFrom) {
  VariableStore Store(4096);
  ASSERT_EQ(Set(Store, u"Abc", BS, "1"), EFI_SUCCESS);
  CHAR16 Name[8] = u"Abc";
  EFI_GUID Guid = kOther;
  UINTN Size = sizeof Name;
  EXPECT_EQ(Store.GetNextVariableName(&Size, Name, &Guid), EFI_INVALID_PARAMETER);  // right name, wrong GUID
  // The name and GUID now match a stored variable, so the short size alone must cause the refusal:
  // 6 bytes hold "Abc" but not its terminator.
  Guid = kVendor;
  Size = 3 * sizeof(CHAR16);  // the terminator lies beyond the size given
  EXPECT_EQ(Store.GetNextVariableName(&Size, Name, &Guid), EFI_INVALID_PARAMETER);
  Size = sizeof Name;
  // "Abc" is the only variable, so a valid request to continue from it reaches the end of the
  // walk.
  EXPECT_EQ(Store.GetNextVariableName(&Size, Name, &Guid), EFI_NOT_FOUND);
  EXPECT_EQ(Store.GetNextVariableName(nullptr, Name, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetNextVariableName(&Size, nullptr, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.GetNextVariableName(&Size, Name, nullptr), EFI_INVALID_PARAMETER);
  // An empty name restarts the walk. Its 2 bytes hold the terminator but not the answer, which
  // needs 4 characters or 8 bytes, and the buffer must stay empty so that the caller can retry.
  Name[0] = 0;
  Size = sizeof(CHAR16);
  EXPECT_EQ(Store.GetNextVariableName(&Size, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4 * sizeof(CHAR16));
  EXPECT_EQ(Name[0], 0);
}

TEST(RuntimeVariableStore, QueryVariableInfoMatchesWhatSetVariableAccepts) {
  constexpr UINT64 Capacity = 1024;
  VariableStore Store(Capacity);
  UINT64 Maximum = 0, Remaining = 0, Largest = 0;
  ASSERT_EQ(Store.QueryVariableInfo(NV | BS, &Maximum, &Remaining, &Largest), EFI_SUCCESS);
  EXPECT_EQ(Maximum, Capacity);
  EXPECT_EQ(Remaining, Capacity);
  // The largest size covers name and data together, so only the fixed overhead of one variable is
  // taken off.
  EXPECT_EQ(Largest, Capacity - kVariableOverhead);

  // The largest variable fills the empty store exactly; one byte more is over the maximum.
  const UINT64 NameBytes = 2 * sizeof(CHAR16);
  // A variable that could not fit even an empty store gives EFI_INVALID_PARAMETER, not the
  // EFI_OUT_OF_RESOURCES of a store that is merely full. The name "V" counts with its terminator,
  // 4 bytes in all.
  EXPECT_EQ(Set(Store, u"V", NV | BS, std::string(Largest - NameBytes + 1, 'x')), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Set(Store, u"V", NV | BS, std::string(Largest - NameBytes, 'x')), EFI_SUCCESS);
  ASSERT_EQ(Store.QueryVariableInfo(NV | BS, &Maximum, &Remaining, &Largest), EFI_SUCCESS);
  EXPECT_EQ(Remaining, 0u);

  // The volatile store is counted on its own.
  ASSERT_EQ(Store.QueryVariableInfo(BS | RT, &Maximum, &Remaining, &Largest), EFI_SUCCESS);
  EXPECT_EQ(Remaining, Capacity);
  ASSERT_EQ(Set(Store, u"W", BS, "abc"), EFI_SUCCESS);
  ASSERT_EQ(Store.QueryVariableInfo(BS, &Maximum, &Remaining, &Largest), EFI_SUCCESS);
  // Each variable costs its overhead, its name with terminator and its data: here the overhead, 4
  // bytes and 3 bytes.
  EXPECT_EQ(Remaining, Capacity - kVariableOverhead - NameBytes - 3);
}

TEST(RuntimeVariableStore, FullStoreRefusesWithoutChangingAnything) {
  VariableStore Store(256);
  ASSERT_EQ(Set(Store, u"A", NV | BS, std::string(100, 'a')), EFI_SUCCESS);
  ASSERT_EQ(Set(Store, u"B", NV | BS, std::string(80, 'b')), EFI_SUCCESS);
  UINT64 Maximum, Remaining, Largest;
  ASSERT_EQ(Store.QueryVariableInfo(NV | BS, &Maximum, &Remaining, &Largest), EFI_SUCCESS);
  // Two one-letter names take 4 bytes each and the data 100 + 80, so 68 bytes less two overheads
  // remain.
  EXPECT_EQ(Remaining, 256u - 2 * (kVariableOverhead + 4) - 180);

  // The data alone would fit, but the new variable also needs its overhead and name. The append
  // and the replacement after it already have theirs, so they go just one byte over.
  EXPECT_EQ(Set(Store, u"C", NV | BS, std::string(Remaining, 'c')), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(Store, u"A", NV | BS | AW, std::string(Remaining + 1, 'a')), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(Store, u"B", NV | BS, std::string(80 + Remaining + 1, 'b')), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Get(Store, u"A"), std::string(100, 'a'));
  EXPECT_EQ(Get(Store, u"B"), std::string(80, 'b'));
  EXPECT_EQ(Get(Store, u"C"), "status 14");

  // Exactly what is left still fits, and a replacement may grow into it.
  EXPECT_EQ(Set(Store, u"B", NV | BS, std::string(80 + Remaining, 'b')), EFI_SUCCESS);
}

// The query applies the same attribute rules as storing a variable: runtime or non-volatile access
// without boot service access is refused, and so is a hardware error record without the
// non-volatile bit.
TEST(RuntimeVariableStore, QueryVariableInfoRefusesBadAttributes) {
  VariableStore Store(1024);
  UINT64 A, B, C;
  EXPECT_EQ(Store.QueryVariableInfo(0, &A, &B, &C), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.QueryVariableInfo(RT, &A, &B, &C), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.QueryVariableInfo(NV, &A, &B, &C), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.QueryVariableInfo(BS | RT | HR, &A, &B, &C), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.QueryVariableInfo(NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, &A, &B, &C), EFI_UNSUPPORTED);
  EXPECT_EQ(Store.QueryVariableInfo(NV | BS, nullptr, &B, &C), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Store.QueryVariableInfo(NV | BS | RT | HR, &A, &B, &C), EFI_SUCCESS);
}

TEST(RuntimeVariableStore, FailedCommitLeavesTheStoreAsItWas) {
  bool Fail = false;
  std::vector<Variable> Committed;
  // The callback gets the non-volatile variables as a whole list, not just the change. Fail lets
  // the test turn it from success to failure between calls.
  VariableStore Store(4096, [&](const std::vector<Variable> &NonVolatile) -> EFI_STATUS {
    if (Fail) return EFI_DEVICE_ERROR;
    Committed = NonVolatile;
    return EFI_SUCCESS;
  });
  ASSERT_EQ(Set(Store, u"Kept", NV | BS, "v1"), EFI_SUCCESS);
  ASSERT_EQ(Set(Store, u"Volatile", BS, "v"), EFI_SUCCESS);
  ASSERT_EQ(Committed.size(), 1u);  // volatile variables never reach the commit
  EXPECT_EQ(Committed[0].Data, Bytes("v1"));

  Fail = true;
  // Replacing, deleting and creating must each return the callback's own status and leave the old
  // contents readable, so a change may not become visible before its commit succeeds.
  EXPECT_EQ(Set(Store, u"Kept", NV | BS, "v2"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(Store, u"Kept", NV | BS, ""), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(Store, u"New", NV | BS, "n"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Get(Store, u"Kept"), "v1");
  EXPECT_EQ(Get(Store, u"New"), "status 14");
  // A volatile change needs no commit and still works.
  EXPECT_EQ(Set(Store, u"Volatile", BS, "w"), EFI_SUCCESS);
}

TEST(RuntimeVariableStore, LoadedVariablesKeepTheirPlaceAndVolatileOnesAreKept) {
  VariableStore Store(64);
  ASSERT_EQ(Set(Store, u"V", BS, "v"), EFI_SUCCESS);
  // More than the capacity: nothing is dropped, there is just no room for more.
  Store.LoadNonVolatile({Variable{u"Big", kVendor, NV | BS, std::vector<UINT8>(100, 7)}});
  // "Big" was loaded after "V" was set and still comes first, so loaded variables go ahead of the
  // volatile ones.
  EXPECT_EQ(WalkNames(Store), (std::vector<std::u16string>{u"Big", u"V"}));
  UINT64 A, Remaining, C;
  ASSERT_EQ(Store.QueryVariableInfo(NV | BS, &A, &Remaining, &C), EFI_SUCCESS);
  // The 100 data bytes alone exceed the capacity of 64, so the remaining space must stop at 0 and
  // not wrap to a huge unsigned number.
  EXPECT_EQ(Remaining, 0u);
  EXPECT_EQ(Set(Store, u"X", NV | BS, "x"), EFI_OUT_OF_RESOURCES);
  // Deleting frees space, so it must work even while the store is over its capacity.
  EXPECT_EQ(Set(Store, u"Big", NV | BS, ""), EFI_SUCCESS);
}

}  // namespace
}  // namespace host::runtime
