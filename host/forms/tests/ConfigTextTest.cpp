// Configuration strings against texts written by hand from the UEFI syntax, and the reader under
// malformed and random input.
#include <gtest/gtest.h>

#include "host/forms/ConfigText.h"

namespace {

using namespace host::forms;

TEST(ConfigText, HeaderAndBlocksAsUefiWritesThem) {
  // The first three fields are written in memory byte order, so 7235c51c becomes 1cc53572, 0c80
  // becomes 800c and 4cab becomes ab4c. The last eight bytes keep their order.
  const EFI_GUID Guid = {0x7235c51c, 0x0c80, 0x4cab, {0x87, 0xac, 0x3b, 0x08, 0x4a, 0x63, 0x04, 0xb1}};
  // No length is passed with the path, so its end has to be found from the nodes. The closing 7f
  // ff 04 00 is part of the text.
  const UINT8 Path[] = {0x01, 0x04, 0x14, 0x00, 0xdf, 0xc5, 0xdc, 0xd9, 0x07, 0x40, 0x5e, 0x43,
                        0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xb2, 0x7f, 0xff, 0x04, 0x00};
  EXPECT_EQ(ConfigHeader(Guid, u"MainFormState", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path)),
            u"GUID=1cc53572800cab4c87ac3b084a6304b1&NAME=004d00610069006e0046006f0072006d00530074006100740065"
            u"&PATH=01041400dfc5dcd907405e43909889709355"
            u"04b27fff0400");
  // Without a device path the PATH key stays, with nothing after it.
  EXPECT_EQ(ConfigHeader(Guid, u"A", nullptr), u"GUID=1cc53572800cab4c87ac3b084a6304b1&NAME=0041&PATH=");
  // The leading 0xaa must not show up: offset 1 counts from the start of the buffer. The next four
  // bytes are written last one first, giving 12345678.
  const UINT8 Block[] = {0xaa, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(BlockText(Block, 1, 4), u"OFFSET=0001&WIDTH=0004&VALUE=12345678");
  EXPECT_EQ(BlockRequest(u"GUID=00&NAME=00&PATH=", 0x20, 0x24), u"GUID=00&NAME=00&PATH=&OFFSET=0020&WIDTH=0024");
  // Hex case does not matter and the path is not compared. The name must match as a whole:
  // 00410042 begins with the wanted 0041 and is still refused.
  EXPECT_TRUE(HeaderNamesStore(u"GUID=1CC53572800CAB4C87AC3B084A6304B1&NAME=0041&PATH=00", Guid, u"A"));
  EXPECT_FALSE(HeaderNamesStore(u"GUID=1cc53572800cab4c87ac3b084a6304b1&NAME=0042&PATH=00", Guid, u"A"));
  EXPECT_FALSE(HeaderNamesStore(u"GUID=1cc53572800cab4c87ac3b084a6304b1&NAME=00410042&PATH=", Guid, u"A"));
}

TEST(ConfigText, ReadsBlocksAndRefusesMalformedText) {
  // Values put their highest byte first, so 1234 yields the bytes 34 12. The oversized offset is 2
  // to the power 64, one more than 64 bits can hold.
  struct Case {
    const char *What;
    std::u16string Text;
    bool Valid;
    std::vector<ConfigBlock> Blocks;
  } Cases[] = {
      {"one block", u"OFFSET=0&WIDTH=2&VALUE=1234", true, {{0, {0x34, 0x12}}}},
      {"after a header", u"GUID=00&NAME=0041&PATH=0104&OFFSET=0010&WIDTH=0001&VALUE=ff", true, {{0x10, {0xff}}}},
      {"two blocks", u"OFFSET=0&WIDTH=1&VALUE=01&OFFSET=4&WIDTH=1&VALUE=02", true, {{0, {1}}, {4, {2}}}},
      {"upper-case digits", u"OFFSET=A&WIDTH=1&VALUE=AB", true, {{10, {0xab}}}},
      {"stops at alternate configurations",
       u"OFFSET=0&WIDTH=1&VALUE=01&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=02",
       true,
       {{0, {1}}}},
      {"a header alone", u"GUID=00&NAME=0041&PATH=0104", true, {}},
      {"value too short", u"OFFSET=0&WIDTH=2&VALUE=123", false, {}},
      {"no width", u"OFFSET=0&VALUE=12", false, {}},
      {"not hex", u"OFFSET=0&WIDTH=1&VALUE=1g", false, {}},
      {"zero width", u"OFFSET=0&WIDTH=0&VALUE=", false, {}},
      {"a trailing ampersand", u"OFFSET=0&WIDTH=1&VALUE=12&", false, {}},
      {"an offset too large", u"OFFSET=10000000000000000&WIDTH=1&VALUE=12", false, {}},
      {"a header without a path", u"GUID=00&NAME=0041&OFFSET=0&WIDTH=1&VALUE=12", false, {}},
  };
  for (const Case &C : Cases) {
    auto Blocks = ReadConfigBlocks(C.Text);
    // An assertion, since the lines below look inside the optional. Malformed text must give no
    // result at all, unlike a header alone, which gives an empty list.
    ASSERT_EQ(Blocks.has_value(), C.Valid) << C.What;
    if (!C.Valid) continue;
    ASSERT_EQ(Blocks->size(), C.Blocks.size()) << C.What;
    for (size_t I = 0; I < Blocks->size(); ++I) {
      EXPECT_EQ((*Blocks)[I].Offset, C.Blocks[I].Offset) << C.What;
      EXPECT_EQ((*Blocks)[I].Bytes, C.Blocks[I].Bytes) << C.What;
    }
  }
}

TEST(ConfigText, ReaderSurvivesRandomText) {
  const char16_t Alphabet[] = u"OFFSETWIDTHVALUEGUIDNAMEPATH=&0123456789abcdefxyz";
  uint32_t Seed = 7;
  for (int Round = 0; Round < 20000; ++Round) {
    // Odd rounds begin with a good offset and width, so the random tail is read as a value. Even
    // rounds are random from the first character.
    std::u16string Text = Round % 2 ? u"OFFSET=0&WIDTH=2&VALUE=" : u"";
    size_t Length = (Seed = Seed * 1103515245u + 12345u) % 40;
    for (size_t I = 0; I < Length; ++I)
      Text.push_back(Alphabet[(Seed = Seed * 1103515245u + 12345u) >> 16 & 0x3F % (std::size(Alphabet) - 1)]);
    auto Blocks = ReadConfigBlocks(Text);
    // Either outcome is fine. An accepted block must hold at least one byte, because a zero width
    // is refused.
    if (Blocks)
      for (const ConfigBlock &B : *Blocks) EXPECT_FALSE(B.Bytes.empty());
  }
}

}  // namespace
