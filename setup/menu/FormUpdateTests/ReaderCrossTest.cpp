// The forms the form compiler writes and the opcodes the builders splice in, read by the host form browser's
// strict IFR reader: every item comes back as the question, store, condition or check it was written as.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "EveryKindForms.h"
#include "IfrWalker.h"
#include "host/Firmware.h"
#include "host/forms/Ifr.h"
#include "host/runtime/Runtime.h"
#include "host/services/Services.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/testing/HostImage.h"
#include "setup/menu/FormUpdate.h"

// Declared outside the unnamed namespace, because inside it these names would get internal linkage
// and not refer to the compiled arrays.
extern const UINT8 PlatformSetupForms[];
extern const UINT8 LabelFixtureForms[];
extern const UINT8 ClassFixtureForms[];

namespace {

using host::forms::FormSet;
using host::forms::ReadFormsPackage;

// The forms package of a compiled array (after its UINT32 length prefix).
std::vector<UINT8> PackageOf(const UINT8 *Array) {
  // The total counts its own 4 bytes, so a total of 104 gives a package of 100 bytes, from Array +
  // 4 up to Array + 104. It is copied out with memcpy because a byte array need not be aligned for
  // a UINT32.
  UINT32 Total;
  std::memcpy(&Total, Array, 4);
  return std::vector<UINT8>(Array + 4, Array + Total);
}

// A refusal is recorded as a non-fatal failure and the sets are returned anyway, so callers check
// the count before they use Sets[0].
std::vector<std::unique_ptr<FormSet>> Read(const std::vector<UINT8> &Package) {
  std::vector<std::unique_ptr<FormSet>> Sets;
  size_t Failed = 0;
  EXPECT_EQ(ReadFormsPackage(Package.data(), Package.size(), &Sets, &Failed), EFI_SUCCESS)
      << "refused at offset " << Failed;
  return Sets;
}

TEST(ReaderCross, EveryCompiledPackageIsRead) {
  for (const UINT8 *Array : {PlatformSetupForms, LabelFixtureForms, ClassFixtureForms, EveryKindForms}) {
    std::vector<UINT8> Package = PackageOf(Array);
    EXPECT_EQ(Read(Package).size(), 1u);
  }
}

TEST(ReaderCross, EveryKindComesBackAsWritten) {
  std::vector<UINT8> Package = PackageOf(EveryKindForms);
  auto Sets = Read(Package);
  ASSERT_EQ(Sets.size(), 1u);
  const FormSet &Set = *Sets[0];
  ASSERT_EQ(Set.Classes.size(), 1u);
  EXPECT_EQ(std::memcmp(&Set.Classes[0], &gEfiHiiPlatformSetupFormsetGuid, sizeof(EFI_GUID)), 0);
  const host::forms::VarStore *Data = Set.FindStore(EVERY_DATA);
  const host::forms::VarStore *Nv = Set.FindStore(EVERY_NV);
  ASSERT_NE(Data, nullptr);
  ASSERT_NE(Nv, nullptr);
  EXPECT_EQ(Data->Kind, host::forms::StoreKind::Buffer);
  EXPECT_EQ(Data->Name, u"Data");
  EXPECT_EQ(Data->Size, 64);
  EXPECT_EQ(Nv->Kind, host::forms::StoreKind::Efi);
  EXPECT_EQ(Nv->Attributes, 7u);

  // One row for each question: its id, opcode, store, offset and width in bytes. The offsets
  // follow the store's layout: EVERY_NAME starts at 8 and is 40 wide, so it ends at 48, where
  // EVERY_ORDER begins. A width of 0 means that the width isn't compared.
  struct Case {
    EFI_QUESTION_ID Id;
    UINT8 Code;
    EFI_VARSTORE_ID Store;
    UINT16 Offset;
    UINT16 Width;
  } Cases[] = {
      {EVERY_FLAG, EFI_IFR_CHECKBOX_OP, EVERY_DATA, 0, 1}, {EVERY_COUNT, EFI_IFR_NUMERIC_OP, EVERY_DATA, 2, 2},
      {EVERY_CHOICE, EFI_IFR_ONE_OF_OP, EVERY_DATA, 4, 4}, {EVERY_NAME, EFI_IFR_STRING_OP, EVERY_DATA, 8, 40},
      {EVERY_SECRET, EFI_IFR_PASSWORD_OP, EVERY_NV, 0, 8}, {EVERY_ORDER, EFI_IFR_ORDERED_LIST_OP, EVERY_DATA, 48, 4},
      {EVERY_DATE, EFI_IFR_DATE_OP, EVERY_DATA, 56, 4},    {EVERY_TIME, EFI_IFR_TIME_OP, EVERY_DATA, 60, 3},
      {EVERY_TO_OTHER, EFI_IFR_REF_OP, 0, 0, 0},           {EVERY_APPLY, EFI_IFR_ACTION_OP, 0, 0, 0},
  };
  for (const Case &C : Cases) {
    // Adds the question id to the message of any failure inside the loop.
    SCOPED_TRACE(C.Id);
    const host::forms::Statement *Q = Set.FindQuestion(C.Id);
    ASSERT_NE(Q, nullptr);
    EXPECT_EQ(Q->Code, C.Code);
    EXPECT_EQ(Q->VarStoreId, C.Store);
    EXPECT_EQ(Q->VarOffset, C.Offset);
    if (C.Width != 0) EXPECT_EQ(Q->Width, C.Width);
  }
  // The lookups from here on are used without a null check, because the loop above has already
  // stopped the test if one of these ids was not found.
  const host::forms::Statement *Count = Set.FindQuestion(EVERY_COUNT);
  EXPECT_EQ(Count->Minimum, 1u);
  EXPECT_EQ(Count->Maximum, 500u);
  EXPECT_EQ(Count->Step, 5u);
  ASSERT_EQ(Count->Defaults.size(), 1u);
  // The cast hands the macro a temporary copy, since it takes its arguments by reference.
  EXPECT_EQ((UINT16)Count->Defaults[0].Value.u16, 7);
  const host::forms::Statement *Choice = Set.FindQuestion(EVERY_CHOICE);
  ASSERT_EQ(Choice->Options.size(), 2u);
  EXPECT_EQ(Choice->Options[1].Flags & EFI_IFR_OPTION_DEFAULT, EFI_IFR_OPTION_DEFAULT);
  EXPECT_EQ((UINT32)Choice->Options[1].Value.u32, 2u);
  ASSERT_EQ(Choice->Checks.size(), 1u);
  EXPECT_EQ(Choice->Checks[0].Kind, host::forms::CheckKind::Inconsistent);
  // MaxSize counts characters while Width counts bytes: 20 CHAR16 characters make the 40 bytes in
  // the table above.
  EXPECT_EQ(Set.FindQuestion(EVERY_NAME)->MaxSize, 20);
  // Four containers in a width of 4 bytes means one byte for each entry.
  EXPECT_EQ(Set.FindQuestion(EVERY_ORDER)->MaxContainers, 4);
  EXPECT_EQ(Set.FindQuestion(EVERY_TO_OTHER)->RefFormId, EVERY_OTHER);
  EXPECT_TRUE(Set.FindQuestion(EVERY_APPLY)->HasRefresh);
  const host::forms::Statement *Secret = Set.FindQuestion(EVERY_SECRET);
  // The checks are compared by position, so their order in the list matters as well as their
  // kinds.
  ASSERT_EQ(Secret->Checks.size(), 2u);
  EXPECT_EQ(Secret->Checks[0].Kind, host::forms::CheckKind::NoSubmit);
  EXPECT_EQ(Secret->Checks[1].Kind, host::forms::CheckKind::Warning);
  EXPECT_EQ(Secret->Checks[1].Timeout, 5);

  // suppressif EVERY_FLAG == 0 or EVERY_COUNT in (3, 4), as the browser evaluates it.
  ASSERT_EQ(Choice->Conditions.size(), 1u);
  EXPECT_EQ(Choice->Conditions[0].Kind, host::forms::ConditionKind::Suppress);
  struct Values {
    UINT64 Flag, Count;
    // The rows try each half of the condition: counts 3 and 4 satisfy the list with the flag set,
    // count 5 with the flag set satisfies neither half, and flag 0 suppresses although 5 is not in
    // the list.
    bool Suppressed;
  } Table[] = {{1, 3, true}, {1, 4, true}, {1, 5, false}, {0, 5, true}};
  for (const Values &V : Table) {
    std::map<EFI_QUESTION_ID, UINT64> Current = {{EVERY_FLAG, V.Flag}, {EVERY_COUNT, V.Count}};
    // Stands in for the browser's current values; an id without a value gives nullopt rather than
    // zero, which would look like a cleared flag.
    auto Lookup = [&](EFI_QUESTION_ID Id) -> std::optional<UINT64> {
      auto It = Current.find(Id);
      if (It == Current.end()) return std::nullopt;
      return It->second;
    };
    EXPECT_EQ(host::forms::IsTrue(host::forms::Evaluate(*Choice->Conditions[0].Expr, Lookup)), V.Suppressed)
        << V.Flag << " " << V.Count;
  }
  const host::forms::Statement *Name = Set.FindQuestion(EVERY_NAME);
  ASSERT_EQ(Name->Conditions.size(), 1u);
  EXPECT_EQ(Name->Conditions[0].Kind, host::forms::ConditionKind::GrayOut);
}

TEST(ReaderCross, SplicedBuilderOpcodesAreRead) {
  // This test needs the host's HII services because it publishes and edits a form; the two tests
  // above read the compiled arrays directly.
  testing_support::BootHostImage();
  ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
  ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
  EFI_HII_HANDLE Hii = HiiPublishPackages(&EVERY_KIND_SET, nullptr, EveryKindForms, EveryKindStrings, nullptr);
  ASSERT_NE(Hii, nullptr);
  // Start carries the opening label and the new opcodes, End just the closing label, and Options
  // the choices that are nested in the one-of.
  OPCODE_STREAM *Start = AllocateOpcodeStream();
  OPCODE_STREAM *End = AllocateOpcodeStream();
  OPCODE_STREAM *Options = AllocateOpcodeStream();
  AddLabelOpcode(Start)->Number = EVERY_START;
  AddLabelOpcode(End)->Number = EVERY_END;
  AddOneOfOptionOpcode(Options, STR_OLD, 0, EFI_IFR_TYPE_NUM_SIZE_16, 10);
  AddOneOfOptionOpcode(Options, STR_AFTER, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_16, 20);
  AddSubtitleOpcode(Start, STR_OLD, FALSE);
  // The new questions use ids 0x30 to 0x34, by which they are looked up again after the splice.
  AddOneOfOpcode(Start, 0x30, EVERY_DATA, 10, STR_OLD, STR_AFTER, EFI_IFR_FLAG_CALLBACK, EFI_IFR_NUMERIC_SIZE_2,
                 Options);
  // This builder takes an offset but no store, so the store it picks is checked below against
  // FORM_CHECKBOX_VARSTORE_ID.
  AddCheckboxOpcode(Start, 0x31, 12, STR_OLD, STR_AFTER, 0, 0);
  AddGotoOpcode(Start, EVERY_OTHER, STR_OLD, STR_AFTER, 0, 0x32);
  // Unlike the plain goto above, this one names a form set, which the reader reports as
  // RefHasFormSet.
  AddGotoExOpcode(Start, STR_OLD, STR_AFTER, 0x33, &EVERY_KIND_SET, 0);
  // No flags are passed here, so the callback flag expected below must come from the builder.
  AddActionOpcode(Start, 0x34, STR_OLD, STR_AFTER);
  ASSERT_EQ(ReplaceFormRange(Hii, &EVERY_KIND_SET, EVERY_MAIN, Start, End), EFI_SUCCESS);
  FreeOpcodeStream(Start);
  FreeOpcodeStream(End);
  FreeOpcodeStream(Options);

  // The list is exported again so that the reader sees what the database now holds, not the
  // streams.
  std::vector<std::vector<UINT8>> Packages = ifr_walker::Packages(ifr_walker::Export(Hii));
  std::vector<UINT8> Forms;
  // With several forms packages the last one would be kept, whereas FormsOf takes the first.
  for (auto &P : Packages)
    if (P[3] == EFI_HII_PACKAGE_FORMS) Forms = P;
  auto Sets = Read(Forms);
  ASSERT_EQ(Sets.size(), 1u);
  const host::forms::Statement *OneOf = Sets[0]->FindQuestion(0x30);
  ASSERT_NE(OneOf, nullptr);
  // The width comes from EFI_IFR_NUMERIC_SIZE_2 and has to agree with the 16-bit type given to the
  // options.
  EXPECT_EQ(OneOf->Width, 2);
  ASSERT_EQ(OneOf->Options.size(), 2u);
  EXPECT_EQ((UINT16)OneOf->Options[1].Value.u16, 20);
  EXPECT_EQ(Sets[0]->FindQuestion(0x31)->VarStoreId, FORM_CHECKBOX_VARSTORE_ID);
  EXPECT_EQ(Sets[0]->FindQuestion(0x32)->RefFormId, EVERY_OTHER);
  EXPECT_TRUE(Sets[0]->FindQuestion(0x33)->RefHasFormSet);
  EXPECT_EQ(Sets[0]->FindQuestion(0x34)->QuestionFlags, EFI_IFR_FLAG_CALLBACK);
  EXPECT_NE(Sets[0]->FindQuestion(EVERY_FLAG), nullptr) << "what was before the start label stays";
  testing_support::ShutdownHostImage();
}

}  // namespace
