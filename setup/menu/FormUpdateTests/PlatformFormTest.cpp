// The resolution form as the form compiler writes it, completed at run time the way the driver completes it:
// the one-of of modes spliced after its label, read back by the test's own IFR reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IfrWalker.h"
#include "PlatformSetupForms.h"
#include "host/Firmware.h"
#include "host/runtime/Runtime.h"
#include "host/services/Services.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/testing/HostImage.h"
#include "setup/menu/FormUpdate.h"

namespace {

TEST(PlatformForm, ResolutionsGoRightAfterTheLabel) {
  testing_support::BootHostImage();
  ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
  ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
  EFI_HII_HANDLE Hii =
      HiiPublishPackages(&PlatformConfigPathId, nullptr, PlatformSetupForms, PlatformSetupStrings, nullptr);
  ASSERT_NE(Hii, nullptr);

  OPCODE_STREAM *Start = AllocateOpcodeStream();
  OPCODE_STREAM *Options = AllocateOpcodeStream();
  // The label has to be the first opcode of the stream: its number marks the place in the form
  // where the splice happens.
  AddLabelOpcode(Start)->Number = RESOLUTION_LIST_LABEL;
  const char16_t *Modes[] = {u"640x480", u"800x600", u"1024x768"};
  std::vector<EFI_STRING_ID> Texts;
  for (UINT32 Index = 0; Index < 3; ++Index) {
    // Passing id 0 asks for a new string, whose id comes back; the ids are kept to compare with
    // the options' prompts later.
    EFI_STRING_ID Id = SetStringAllLanguages(Hii, 0, Modes[Index]);
    ASSERT_NE(Id, 0);
    Texts.push_back(Id);
    ASSERT_NE(AddOneOfOptionOpcode(Options, Id, 0, EFI_IFR_TYPE_NUM_SIZE_32, Index), nullptr);
  }
  // Question 2 is stored in MAIN_FORM_STATE_ID at offset 32, four bytes wide; the same three
  // numbers are read back from the raw opcode below.
  ASSERT_NE(AddOneOfOpcode(Start, 2, MAIN_FORM_STATE_ID, 32, STR_CHANGE_RESOLUTION, STR_CHANGE_RESOLUTION_HELP, 0,
                           EFI_IFR_NUMERIC_SIZE_4, Options),
            nullptr);
  ASSERT_EQ(ReplaceFormRange(Hii, &PlatformConfigFormSetId, MAIN_FORM_ID, Start, nullptr), EFI_SUCCESS);
  FreeOpcodeStream(Start);
  FreeOpcodeStream(Options);

  // Reads a new export from the database, so the freed streams play no part in what is checked.
  std::vector<ifr_walker::Op> Ops = ifr_walker::FormsOf(Hii);
  std::vector<ifr_walker::Op> Body = ifr_walker::FormBody(Ops, MAIN_FORM_ID);
  std::vector<uint8_t> Codes;
  for (const auto &Op : Body) Codes.push_back(Op.Code);
  // The end code here closes the one-of. The form's own end is left out by FormBody, and the two
  // actions show that what followed the label is still there.
  EXPECT_EQ(Codes, (std::vector<uint8_t>{EFI_IFR_STRING_OP, EFI_IFR_GUID_OP, EFI_IFR_ONE_OF_OP,
                                         EFI_IFR_ONE_OF_OPTION_OP, EFI_IFR_ONE_OF_OPTION_OP, EFI_IFR_ONE_OF_OPTION_OP,
                                         EFI_IFR_END_OP, EFI_IFR_ACTION_OP, EFI_IFR_ACTION_OP}));
  // Fatal on purpose, since the checks below index up to Body[8].
  ASSERT_EQ(Body.size(), 9u);
  EXPECT_EQ(Body[1].Label(), RESOLUTION_LIST_LABEL);
  // In a question opcode the header, prompt and help take 2 bytes each, which puts the question id
  // at 6, the store id at 8 and the offset at 10.
  EXPECT_EQ(Body[2].U16(6), 2) << "question id";
  EXPECT_EQ(Body[2].U16(8), MAIN_FORM_STATE_ID);
  EXPECT_EQ(Body[2].U16(10), 32) << "offset of the next mode index";
  for (size_t I = 0; I < 3; ++I) {
    EXPECT_EQ(Body[3 + I].Prompt(), Texts[I]);
    // An option has its text id at 2, flags at 4, type at 5 and value at 6. This reads the low
    // half of the 32-bit value, enough for indexes 0 to 2.
    EXPECT_EQ(Body[3 + I].U16(6), I) << "value = mode index";
  }
  EXPECT_EQ(Body[7].U16(6), COMMIT_QUESTION_ID);
  EXPECT_EQ(Body[8].U16(6), DISCARD_QUESTION_ID);
  // The form set still carries its class, so the device manager lists it.
  EFI_STRING_ID Title = 0, Help = 0;
  EFI_GUID Set{};
  EXPECT_TRUE(FindClassFormSet(Hii, &gEfiHiiPlatformSetupFormsetGuid, &Title, &Help, &Set));
  EXPECT_EQ(Title, STR_FORMSET_TITLE);
  testing_support::ShutdownHostImage();
}

}  // namespace
