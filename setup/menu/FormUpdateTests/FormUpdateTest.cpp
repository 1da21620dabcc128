// Form update helpers: opcode bytes against the UEFI layouts, the label splice over generated forms packages
// (read back by the test's own IFR reader), form-set lookups, the number formatter and small utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "IfrWalker.h"
#include "LabelFixtureForms.h"
#include "host/Firmware.h"
#include "host/platform/PlatformServices.h"
#include "host/runtime/Runtime.h"
#include "host/services/Services.h"
#include "library/hii/HiiHelpers.h"
#include "library/memory/Memory.h"
#include "library/memory/testing/HostImage.h"
#include "library/runtime/ImageGlobals.h"
#include "setup/menu/FormUpdate.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/Pcd.h"

// Checks the form update helpers against a simulated firmware host, comparing their output with
// literal bytes, text or status codes. In the splice tests the data takes a round trip: fixture
// packages are published to the HII database, a label stream is spliced in, and the list is read
// back, either reduced to a row of numbers or exported whole. The two fixtures boot the host image
// before each test and shut it down after; the token test does the same by itself, while the
// number, device-path and zero-buffer tests run without a host. Buffers handed out by the helpers
// are released inside the test that asked for them.
extern const UINT8 ClassFixtureForms[];

namespace {

using Bytes = std::vector<uint8_t>;
// GUID of the published package list. It doubles as a class GUID that no fixture form set carries,
// for the failing lookup.
const EFI_GUID kListGuid = {0x7E57F0A1, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
// Has to equal the GUID of the form set inside ClassFixtureForms, since the class lookup is
// compared with it byte for byte. The lookup tests also use it as the GUID of a second,
// strings-only list.
const EFI_GUID kClassFixtureSet = {0x0A1B2C3D, 0x4E5F, 0x4061, {0x82, 0x73, 0x84, 0x95, 0xA6, 0xB7, 0xC8, 0xD9}};

// Copies the stream's bytes from offset From to its end. From is an offset rather than a pointer,
// so it stays valid when an append moves the buffer.
Bytes Appended(const OPCODE_STREAM *Stream, size_t From = 0) {
  return Bytes(Stream->Buffer + From, Stream->Buffer + Stream->Used);
}

class FormUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
    ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
    Stream = AllocateOpcodeStream();
    ASSERT_NE(Stream, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, and EndStream stays null in tests that
    // do not set it, so both members start as null and the release has to accept null. The streams
    // go while the host image is still up.
    FreeOpcodeStream(Stream);
    FreeOpcodeStream(EndStream);
    testing_support::ShutdownHostImage();
  }
  // Builds one list from two forms packages and one string package; the last null ends the
  // argument list. The order matters: the class form set has to come second, because the form-set
  // test expects its opcode behind that of LabelFixtureForms.
  EFI_HII_HANDLE PublishFixtures() {
    return HiiPublishPackages(&kListGuid, nullptr, LabelFixtureForms, ClassFixtureForms, LabelFixtureStrings, nullptr);
  }
  // A start stream: the label, then text opcodes with the given prompts.
  OPCODE_STREAM *LabelStream(UINT16 Number, std::vector<UINT16> Prompts) {
    OPCODE_STREAM *S = AllocateOpcodeStream();
    EFI_IFR_GUID_LABEL *Label = AddLabelOpcode(S);
    // The number is written before anything else is appended, because growing the stream may move
    // the buffer and leave Label dangling.
    Label->Number = Number;
    for (UINT16 Prompt : Prompts) {
      EFI_IFR_TEXT Text{};
      Text.Statement.Prompt = Prompt;
      // Only the prompt is filled in. The first two bytes of Text are still zero here and become
      // opcode and length when the builder writes the header.
      AppendOpcodeWithScope(S, &Text, EFI_IFR_TEXT_OP, sizeof Text, 0, FALSE);
    }
    return S;
  }
  // Turns a form body into numbers that one vector comparison can check. A subtitle (opcode 0x02)
  // gives -1002 and a text with prompt 0x51 gives -81. Prompts must lie between 1 and 999, or a
  // text could be mistaken for a label or for another opcode.
  static std::vector<long> Shape(const std::vector<ifr_walker::Op> &Body) {
    // Labels as their number, text opcodes as -(prompt), others as -1000 - opcode.
    std::vector<long> Out;
    for (const auto &Op : Body) {
      if (Op.Label() >= 0)
        Out.push_back(Op.Label());
      else if (Op.Code == EFI_IFR_TEXT_OP)
        Out.push_back(-(long)Op.Prompt());
      else
        Out.push_back(-1000 - Op.Code);
    }
    return Out;
  }
  OPCODE_STREAM *Stream = nullptr;
  // Kept in the fixture so that TearDown frees it even when an assertion leaves the test early.
  OPCODE_STREAM *EndStream = nullptr;
};

TEST_F(FormUpdateTest, BuildersWriteTheIfrLayouts) {
  const EFI_GUID Set = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
  // A GUID in memory has its first three fields in little-endian order and its last eight bytes as
  // written, so 0x11223344 becomes 44 33 22 11.
  const Bytes SetBytes = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                          0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
  auto With = [](Bytes Head, const Bytes &Tail) {
    Head.insert(Head.end(), Tail.begin(), Tail.end());
    return Head;
  };
  // Expected holds the whole opcode, with multi-byte fields little-endian. The second byte is the
  // length plus 0x80 for a scope: the subtitle is 7 bytes, so 0x07 or 0x87. The form-set reference
  // has 17 bytes before the GUID, giving 33 (0x21), or 35 (0x23) with the device-path string. An
  // option has 6 bytes before its value, so an 8-bit one is 7 long and 0x1FF is cut to 0xFF, while
  // a 32-bit one is 10 long.
  struct Case {
    const char *Name;
    std::function<UINT8 *(OPCODE_STREAM *)> Build;
    Bytes Expected;
  } Cases[] = {
      {"end", [](OPCODE_STREAM *S) { return AddEndOpcode(S); }, {0x29, 0x02}},
      {"action",
       [](OPCODE_STREAM *S) { return AddActionOpcode(S, 0x1234, 5, 6); },
       {0x0C, 0x0F, 5, 0, 6, 0, 0x34, 0x12, 0, 0, 0, 0, 0x04, 0, 0}},
      {"subtitle", [](OPCODE_STREAM *S) { return AddSubtitleOpcode(S, 7, FALSE); }, {0x02, 0x07, 7, 0, 0, 0, 0}},
      {"subtitle with scope",
       [](OPCODE_STREAM *S) { return AddSubtitleOpcode(S, 7, TRUE); },
       {0x02, 0x87, 7, 0, 0, 0, 0}},
      {"goto",
       [](OPCODE_STREAM *S) { return AddGotoOpcode(S, 0x0102, 8, 9, 0x04, 0x0A0B); },
       {0x0F, 0x0F, 8, 0, 9, 0, 0x0B, 0x0A, 0, 0, 0, 0, 0x04, 0x02, 0x01}},
      {"goto another form set", [&](OPCODE_STREAM *S) { return AddGotoExOpcode(S, 8, 9, 0x22, &Set, 0); },
       With({0x0F, 0x21, 8, 0, 9, 0, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SetBytes)},
      {"goto another device", [&](OPCODE_STREAM *S) { return AddGotoExOpcode(S, 8, 9, 0x22, &Set, 0x33); },
       With(With({0x0F, 0x23, 8, 0, 9, 0, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SetBytes), {0x33, 0})},
      {"option u8",
       [](OPCODE_STREAM *S) { return AddOneOfOptionOpcode(S, 3, 0x10, EFI_IFR_TYPE_NUM_SIZE_8, 0x1FF); },
       {0x09, 0x07, 3, 0, 0x10, 0, 0xFF}},
      {"option u32",
       [](OPCODE_STREAM *S) { return AddOneOfOptionOpcode(S, 3, 0, EFI_IFR_TYPE_NUM_SIZE_32, 7); },
       {0x09, 0x0A, 3, 0, 0, 2, 7, 0, 0, 0}},
      {"option time",
       [](OPCODE_STREAM *S) { return AddOneOfOptionOpcode(S, 3, 0, EFI_IFR_TYPE_TIME, 0x030201); },
       {0x09, 0x09, 3, 0, 0, 5, 1, 2, 3}},
      {"option string",
       [](OPCODE_STREAM *S) { return AddOneOfOptionOpcode(S, 3, 0, EFI_IFR_TYPE_STRING, 0x44); },
       {0x09, 0x08, 3, 0, 0, 7, 0x44, 0}},
      {"checkbox",
       [](OPCODE_STREAM *S) { return AddCheckboxOpcode(S, 0x0201, 0x0030, 4, 5, 0x10, 0x01); },
       {0x06, 0x0E, 4, 0, 5, 0, 0x01, 0x02, 0x00, 0x10, 0x30, 0x00, 0x10, 0x01}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // All cases append to the same stream, so each one also shows that a builder writes behind
    // earlier opcodes and returns the start of its own. Stream->Buffer is read again after Build,
    // as the append may have moved it.
    UINTN Before = Stream->Used;
    UINT8 *At = C.Build(Stream);
    ASSERT_NE(At, nullptr);
    EXPECT_EQ(At, Stream->Buffer + Before);
    EXPECT_EQ(Appended(Stream, Before), C.Expected);
  }
}

TEST_F(FormUpdateTest, OneOfCarriesItsOptionsAndClosesItsScope) {
  OPCODE_STREAM *Options = AllocateOpcodeStream();
  AddOneOfOptionOpcode(Options, 0x20, 0, EFI_IFR_TYPE_NUM_SIZE_32, 0);
  AddOneOfOptionOpcode(Options, 0x21, 0, EFI_IFR_TYPE_NUM_SIZE_32, 1);
  UINT8 *At = AddOneOfOpcode(Stream, 2, 1, 32, 0x10, 0x11, 0, EFI_IFR_NUMERIC_SIZE_4, Options);
  // Released before the result is examined, so the one-of must hold its own copy of the options.
  FreeOpcodeStream(Options);
  ASSERT_NE(At, nullptr);
  // Length 26 is 13 bytes of question header, 1 flags byte and three 4-byte values. The 0x80 opens
  // the scope that the options sit in, and the last byte, 0x02, is the size code for 1 << 2 = 4
  // byte values.
  Bytes Head = {0x05, 0x80 | 26, 0x10, 0, 0x11, 0, 2, 0, 1, 0, 32, 0, 0, 0x02};
  Head.resize(26, 0);  // minimum, maximum, step: 0
  // The walker expects a forms package, so the opcodes get a package header: a 3-byte length and
  // the type 0x02.
  Bytes Package = {0, 0, 0, 0x02};
  Bytes All = Appended(Stream);
  Package.insert(Package.end(), All.begin(), All.end());
  // The length counts the header too: 4 + 26 + 10 + 10 + 2 = 52. That fits the low byte, so the
  // other two length bytes can stay zero.
  Package[0] = (uint8_t)Package.size();
  std::vector<ifr_walker::Op> Ops;
  std::string Error;
  ASSERT_TRUE(ifr_walker::Walk(Package.data(), Package.size(), &Ops, &Error)) << Error;
  ASSERT_EQ(Ops.size(), 4u);
  EXPECT_EQ(Ops[0].Bytes, Head);
  // Depth 1 shows that the option lies inside the scope opened by the one-of.
  EXPECT_EQ(Ops[1].Depth, 1u);
  EXPECT_EQ(Ops[1].Prompt(), 0x20);
  // An option's value starts at byte 6, so this reads the low half of the 32-bit value 1.
  EXPECT_EQ(Ops[2].U16(6), 1);
  EXPECT_EQ(Ops[3].Code, EFI_IFR_END_OP);
  EXPECT_EQ(AddOneOfOpcode(Stream, 2, 1, 32, 0x10, 0x11, 0, 4, nullptr), nullptr) << "size code above 3";
}

TEST_F(FormUpdateTest, AppendRefusesALengthTheHeaderCannotHold) {
  UINT8 Bytes[130] = {};
  // The length shares its byte with the scope bit and has seven bits, at most 127. Here 120 + 8 =
  // 128 would turn into a scope bit with length 0, so nothing may be appended.
  EXPECT_EQ(AppendOpcodeWithScope(Stream, Bytes, EFI_IFR_TEXT_OP, 120, 8, FALSE), nullptr);
  EXPECT_EQ(Stream->Used, 0u);
  // The extra bytes count in the header's length: 8 copied + 4 reserved = 12.
  UINT8 *At = AppendOpcodeWithScope(Stream, Bytes, EFI_IFR_TEXT_OP, 8, 4, TRUE);
  ASSERT_NE(At, nullptr);
  EXPECT_EQ(At[1], 0x80 | 12);
  EXPECT_EQ(Stream->Used, 12u);
}

TEST_F(FormUpdateTest, ReplacingTwiceKeepsTheLabelsAndReplacesTheRange) {
  EFI_HII_HANDLE Hii = PublishFixtures();
  ASSERT_NE(Hii, nullptr);
  // Only the first opcode of the end stream is needed to mark where the dropped range ends, so the
  // stream is a bare label. It serves both replacements.
  EndStream = LabelStream(END_LABEL, {});
  OPCODE_STREAM *First = LabelStream(START_LABEL, {0x51, 0x52, 0x53});
  ASSERT_EQ(ReplaceFormRange(Hii, &LABEL_FIXTURE_SET, FIRST_FORM, First, EndStream), EFI_SUCCESS);
  FreeOpcodeStream(First);
  std::vector<long> Subtitle = {-1000 - EFI_IFR_SUBTITLE_OP};
  // The expected form body: everything but Middle is fixed, so a lost label or a damaged opcode
  // outside the range fails the comparison as well.
  auto Expect = [&](std::vector<long> Middle) {
    std::vector<long> Out = Subtitle;
    Out.push_back(START_LABEL);
    Out.insert(Out.end(), Middle.begin(), Middle.end());
    Out.push_back(END_LABEL);
    Out.push_back(-(long)STR_AFTER);
    return Out;
  };
  EXPECT_EQ(Shape(ifr_walker::FormBody(ifr_walker::FormsOf(Hii), FIRST_FORM)), Expect({-0x51, -0x52, -0x53}));

  OPCODE_STREAM *Second = LabelStream(START_LABEL, {0x61});
  // Works only if the first splice left both labels in place. The three texts it inserted are now
  // the range to drop, so the package shrinks this time, where the first splice put three in.
  ASSERT_EQ(ReplaceFormRange(Hii, &LABEL_FIXTURE_SET, FIRST_FORM, Second, EndStream), EFI_SUCCESS);
  FreeOpcodeStream(Second);
  auto Ops = ifr_walker::FormsOf(Hii);
  EXPECT_EQ(Shape(ifr_walker::FormBody(Ops, FIRST_FORM)), Expect({-0x61}));
  // The other forms are as they were.
  EXPECT_EQ(Shape(ifr_walker::FormBody(Ops, THIRD_FORM)),
            (std::vector<long>{-(long)STR_OLD, THIRD_END_LABEL, -(long)STR_AFTER}));
}

// The new text has to land directly behind the label, with the form's old text still following it.
TEST_F(FormUpdateTest, WithoutAnEndStreamNothingIsDropped) {
  EFI_HII_HANDLE Hii = PublishFixtures();
  OPCODE_STREAM *Start = LabelStream(SECOND_START_LABEL, {0x71});
  ASSERT_EQ(ReplaceFormRange(Hii, &LABEL_FIXTURE_SET, SECOND_FORM, Start, nullptr), EFI_SUCCESS);
  FreeOpcodeStream(Start);
  EXPECT_EQ(Shape(ifr_walker::FormBody(ifr_walker::FormsOf(Hii), SECOND_FORM)),
            (std::vector<long>{SECOND_START_LABEL, -0x71, -(long)STR_OLD}));
}

TEST_F(FormUpdateTest, MissingLabelsLeaveTheListAlone) {
  EFI_HII_HANDLE Hii = PublishFixtures();
  const EFI_GUID Elsewhere = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  struct Case {
    const char *Name;
    const EFI_GUID *Set;
    EFI_FORM_ID Form;
    UINT16 Start;
    bool WithEnd;
  } Cases[] = {
      // The end label lies only in the next form: the splice must not run on into it.
      {"end label only in another form", &LABEL_FIXTURE_SET, SECOND_FORM, SECOND_START_LABEL, true},
      {"start label missing", &LABEL_FIXTURE_SET, FIRST_FORM, 0x4444, true},
      {"start label of another form", &LABEL_FIXTURE_SET, SECOND_FORM, START_LABEL, false},
      {"form missing", &LABEL_FIXTURE_SET, 9, START_LABEL, true},
      {"form set missing", &Elsewhere, FIRST_FORM, START_LABEL, true},
  };
  // One snapshot serves all cases: any byte changed by a refused call would show in that case's
  // comparison.
  const Bytes Before = ifr_walker::Export(Hii);
  EndStream = LabelStream(END_LABEL, {});
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    OPCODE_STREAM *Start = LabelStream(C.Start, {0x99});
    // The case without an end stream shows that a start label in the wrong form is enough for the
    // refusal.
    EXPECT_EQ(ReplaceFormRange(Hii, C.Set, C.Form, Start, C.WithEnd ? EndStream : nullptr), EFI_NOT_FOUND);
    FreeOpcodeStream(Start);
    EXPECT_EQ(ifr_walker::Export(Hii), Before);
  }
  EXPECT_EQ(ReplaceFormRange(Hii, &LABEL_FIXTURE_SET, FIRST_FORM, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FormUpdateTest, ClassFormSetFoundInTheSecondFormsPackage) {
  EFI_HII_HANDLE Hii = PublishFixtures();
  UINT8 *Sets = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(CollectFormSets(Hii, &Sets, &Size), EFI_SUCCESS);
  // One form-set opcode without classes (23 bytes), one with a class (39 bytes).
  EXPECT_EQ(Size, 62u);
  EXPECT_EQ(Sets[0], EFI_IFR_FORM_SET_OP);
  // The sets lie back to back without padding, so the second starts at 23, the length of the
  // first. Its 39 bytes are those 23 plus one 16-byte class GUID.
  EXPECT_EQ(Sets[23], EFI_IFR_FORM_SET_OP);
  PoolRelease(Sets);

  EFI_STRING_ID Title = 0, Help = 0;
  EFI_GUID Found{};
  ASSERT_TRUE(FindClassFormSet(Hii, &gEfiHiiPlatformSetupFormsetGuid, &Title, &Help, &Found));
  EXPECT_EQ(Title, STR_CLASS_TITLE);
  EXPECT_EQ(Help, STR_CLASS_HELP);
  EXPECT_EQ(std::memcmp(&Found, &kClassFixtureSet, sizeof Found), 0);
  EXPECT_FALSE(FindClassFormSet(Hii, &kListGuid, &Title, &Help, &Found));

  // This list has strings but no forms package, so there is no form set to collect.
  EFI_HII_HANDLE Strings = HiiPublishPackages(&kClassFixtureSet, nullptr, LabelFixtureStrings, nullptr);
  ASSERT_NE(Strings, nullptr);
  EXPECT_EQ(CollectFormSets(Strings, &Sets, &Size), EFI_NOT_FOUND);
  // Sets still held the pointer released above, so a null here must have been written by the
  // failing call.
  EXPECT_EQ(Sets, nullptr);
}

TEST_F(FormUpdateTest, HandlesOfTheDatabaseAndTheirDriverPaths) {
  // Has to run before anything is published in this test.
  EXPECT_EQ(ListHiiHandles(), nullptr) << "an empty database";
  // One hardware vendor node of 0x14 = 20 bytes, a 4-byte header and a 16-byte GUID, then the
  // 4-byte end node. The GUID bytes 1, 2, 3, 4 are a little-endian field, which is why the text
  // below starts with 04030201.
  const UINT8 Path[24] = {0x01, 0x04, 0x14, 0x00, 1,  2,  3,  4,  5,    6,    7,    8,
                          9,    10,   11,   12,   13, 14, 15, 16, 0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE Driver = nullptr;
  // A null handle asks for a new one. The firmware keeps the interface pointer instead of copying
  // the path, so Path has to outlive the lookups.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Driver, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                          const_cast<UINT8 *>(Path)),
            EFI_SUCCESS);
  EFI_HII_HANDLE First = HiiPublishPackages(&kListGuid, Driver, LabelFixtureStrings, nullptr);
  EFI_HII_HANDLE Second = HiiPublishPackages(&kClassFixtureSet, nullptr, LabelFixtureStrings, nullptr);
  EFI_HII_HANDLE *Handles = ListHiiHandles();
  ASSERT_NE(Handles, nullptr);
  EXPECT_EQ(Handles[0], First);
  EXPECT_EQ(Handles[1], Second);
  EXPECT_EQ(Handles[2], nullptr);
  PoolRelease(Handles);
  CHAR16 *Text = DriverPathOfHiiHandle(First);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"VenHw(04030201-0605-0807-090A-0B0C0D0E0F10)");
  PoolRelease(Text);
  EXPECT_EQ(DriverPathOfHiiHandle(Second), nullptr) << "published without a driver handle";
}

// BufferBytes is the size the function is told, not the real one. "123" needs four characters with
// its terminator, so 8 bytes are enough and 6 are not. Flags 0xA0 combine hexadecimal (0x80) and
// zero fill (0x20), which makes 0x0C with width 2 "0C"; without the fill, 5 with width 3 stays
// "5". For -42 with width 2 the sign takes one place and the lowest digit the other.
TEST(ValueToWideText, Cases) {
  struct Case {
    UINTN Flags;
    INT64 Value;
    UINTN Width;
    UINTN BufferBytes;
    EFI_STATUS Status;
    const char16_t *Text;
  } Cases[] = {
      {0xA0, 0xAB, 2, 16, EFI_SUCCESS, u"AB"},
      {0, 5, 3, 16, EFI_SUCCESS, u"5"},
      {0xA0, 0x0C, 2, 16, EFI_SUCCESS, u"0C"},
      {0, -42, 0, 16, EFI_SUCCESS, u"-42"},
      {0, -42, 2, 16, EFI_SUCCESS, u"-2"},  // the sign counts in the width
      {0, 123, 0, 6, EFI_BUFFER_TOO_SMALL, nullptr},
      {0, 123, 0, 8, EFI_SUCCESS, u"123"},
      {0, 1, 0, 2000002, EFI_INVALID_PARAMETER, nullptr},
  };
  for (const Case &C : Cases) {
    // Fresh and zeroed for each case, so text left by an earlier case cannot satisfy a later one.
    CHAR16 Buffer[40] = {};
    EXPECT_EQ(ValueToWideText(Buffer, C.BufferBytes, C.Flags, C.Value, C.Width), C.Status);
    if (C.Text != nullptr) EXPECT_EQ(std::u16string(Buffer), C.Text);
  }
  EXPECT_EQ(ValueToWideText(nullptr, 8, 0, 1, 0), EFI_INVALID_PARAMETER);
}

TEST(DevicePathInstances, OneInstanceMustMatchWhole) {
  // Two instances: VenHw(a) end-instance VenHw(b) end.
  auto Node = [](uint8_t Tag) {
    return Bytes{0x01, 0x04, 0x14, 0x00, Tag, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  };
  Bytes Multi = Node(0xA);
  Multi.insert(Multi.end(), {0x7F, 0x01, 0x04, 0x00});
  // B goes into Multi as a bare node. Its end node is added only afterwards, otherwise Multi would
  // end in the wrong place.
  Bytes B = Node(0xB);
  Multi.insert(Multi.end(), B.begin(), B.end());
  Multi.insert(Multi.end(), {0x7F, 0xFF, 0x04, 0x00});
  // The pointer refers to the vector's own storage, so it is taken only once the vectors are
  // complete.
  auto Path = [](const Bytes &P) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(P.data()); };
  Bytes A = Node(0xA), C = Node(0xC), AThenB = Node(0xA);
  for (Bytes *P : {&A, &C, &B}) P->insert(P->end(), {0x7F, 0xFF, 0x04, 0x00});
  AThenB.insert(AThenB.end(), B.begin(), B.end());  // B already ends the path
  EXPECT_TRUE(IsDevicePathInstanceIn(Path(Multi), Path(A)));
  EXPECT_TRUE(IsDevicePathInstanceIn(Path(Multi), Path(B)));
  EXPECT_FALSE(IsDevicePathInstanceIn(Path(Multi), Path(C)));
  EXPECT_FALSE(IsDevicePathInstanceIn(Path(Multi), Path(AThenB))) << "two nodes are not one instance";
  EXPECT_FALSE(IsDevicePathInstanceIn(nullptr, Path(A)));
  EXPECT_FALSE(IsDevicePathInstanceIn(Path(Multi), nullptr));
}

TEST(ZeroBuffer40, OnlyTheFirst40BytesCount) {
  UINT8 Buffer[41] = {};
  // Byte 40 lies just past the range and must be ignored, while byte 39 is the last one that
  // counts.
  Buffer[40] = 1;
  EXPECT_TRUE(IsZeroBuffer40(Buffer));
  Buffer[39] = 1;
  EXPECT_FALSE(IsZeroBuffer40(Buffer));
}

}  // namespace

namespace {

TEST(PcdAccess, TokensThroughThePlatformProtocol) {
  // Reset before and after, so that values from other tests do not show here and the width written
  // below does not reach them.
  host::platform::ResetPcdTokens();
  testing_support::BootHostImage();
  EXPECT_EQ(GetPcd32ByToken(ScreenWidthPcdToken), 0u) << "no protocol yet";
  EXPECT_EQ(SetPcd32ByToken(ScreenWidthPcdToken, 1), EFI_NOT_FOUND);
  EXPECT_FALSE(GetPcdBoolByToken(TestKeyBannerPcdToken));
  ASSERT_EQ(host::platform::InstallPlatformServices(), EFI_SUCCESS);
  EXPECT_NE(LocatePcdService(), nullptr);
  EXPECT_EQ(GetPcd32ByToken(SetupHorizontalResolutionPcdToken), 800u);
  ASSERT_EQ(SetPcd32ByToken(ScreenWidthPcdToken, 1280), EFI_SUCCESS);
  // Reads the value from the host's side instead of through GetPcd32ByToken, so a matching error
  // in getter and setter cannot hide.
  EXPECT_EQ(host::platform::PcdValue32(ScreenWidthPcdToken), 1280u);
  // This token is read as a Boolean above; a 32-bit write to it must be refused and the protocol's
  // status passed on.
  EXPECT_EQ(SetPcd32ByToken(TestKeyBannerPcdToken, 1), EFI_INVALID_PARAMETER);
  testing_support::ShutdownHostImage();
  host::platform::ResetPcdTokens();
}

}  // namespace

namespace {

// A driver's component names: English and French names of one controller.
EFI_STATUS NamesOfController2(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, const CHAR8 *Language,
                              CHAR16 **Name) {
  // Static because the caller receives a pointer to the text, which has to stay valid after the
  // return. The strings remain the driver's.
  static CHAR16 English[] = u"Disk controller", French[] = u"Contr\u00F4leur de disque";
  if (std::strcmp(Language, "en-US") == 0) return *Name = English, EFI_SUCCESS;
  if (std::strcmp(Language, "fr-FR") == 0) return *Name = French, EFI_SUCCESS;
  return EFI_UNSUPPORTED;
}
EFI_STATUS NamesOfController1(EFI_COMPONENT_NAME_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, const CHAR8 *Language,
                              CHAR16 **Name) {
  static CHAR16 Old[] = u"Old-style name";
  // Compares three letters only, so both "eng" and a pointer into a packed list such as "engfra"
  // are accepted.
  if (std::strncmp(Language, "eng", 3) != 0) return EFI_UNSUPPORTED;
  return *Name = Old, EFI_SUCCESS;
}

// Gives each test a controller handle that carries nothing but a device path, the source of the
// fallback name.
class ControllerNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::BootHostImage();
    ASSERT_EQ(host::services::InstallAll(), EFI_SUCCESS);
    ASSERT_EQ(host::runtime::Install({}), EFI_SUCCESS);
    ASSERT_EQ(gBS->InstallProtocolInterface(&Controller, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                            const_cast<UINT8 *>(kPath)),
              EFI_SUCCESS);
  }
  void TearDown() override { testing_support::ShutdownHostImage(); }
  // Copies the text and releases the original, so results can be compared in one expression. Null
  // becomes a visible marker instead of a crash in the string constructor.
  static std::u16string Take(CHAR16 *Text) {
    if (Text == nullptr) return u"<null>";
    std::u16string Out(Text);
    PoolRelease(Text);
    return Out;
  }
  static constexpr UINT8 kPath[24] = {0x01, 0x04, 0x14, 0x00, 1,  2,  3,  4,  5,    6,    7,    8,
                                      9,    10,   11,   12,   13, 14, 15, 16, 0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE Controller = nullptr;
};

TEST_F(ControllerNameTest, BestLanguageOfTheDriverElseTheDevicePath) {
  // The newer protocol lists its languages separated by semicolons, the older one packs
  // three-letter codes together. The driver-name entry is null in both, so the helper may only
  // call the controller-name function.
  EFI_COMPONENT_NAME2_PROTOCOL Names2 = {nullptr, NamesOfController2, "en-US;fr-FR"};
  EFI_COMPONENT_NAME_PROTOCOL Names1 = {nullptr, NamesOfController1, "engfra"};
  EFI_HANDLE Driver = nullptr, OldDriver = nullptr, Bare = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Driver, &gEfiComponentName2ProtocolGuid, EFI_NATIVE_INTERFACE, &Names2),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallProtocolInterface(&OldDriver, &gEfiComponentNameProtocolGuid, EFI_NATIVE_INTERFACE, &Names1),
            EFI_SUCCESS);
  // Only the address matters: an unrelated protocol makes Bare a valid handle that has neither
  // name protocol.
  static int Marker;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Bare, &gEfiHiiStringProtocolGuid, EFI_NATIVE_INTERFACE, &Marker),
            EFI_SUCCESS);

  EXPECT_EQ(Take(ControllerDisplayName(Driver, Controller, nullptr)), u"Disk controller") << "default en-US";
  // The size 6 includes the terminating null of "fr-FR".
  ASSERT_EQ(gRT->SetVariable(u"PlatformLang", &gEfiGlobalVariableGuid,
                             EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 6, "fr-FR"),
            EFI_SUCCESS);
  EXPECT_EQ(Take(ControllerDisplayName(Driver, Controller, nullptr)), u"Contr\u00F4leur de disque");
  // The older protocol follows Lang, which this test does not set, so the French PlatformLang has
  // no effect and the default eng applies.
  EXPECT_EQ(Take(ControllerDisplayName(OldDriver, Controller, nullptr)), u"Old-style name");
  EXPECT_EQ(Take(ControllerDisplayName(Bare, Controller, nullptr)), u"VenHw(04030201-0605-0807-090A-0B0C0D0E0F10)");
  // With neither a driver name nor a controller or child whose path could be shown, the result is
  // null.
  EXPECT_EQ(Take(ControllerDisplayName(Bare, nullptr, nullptr)), u"<null>");
}

}  // namespace
