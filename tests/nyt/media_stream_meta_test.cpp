/*
 * Checks MediaStreamMeta by writing it to bytes and parsing bytes back, comparing exact contents
 * because the numbers are stored little-endian. Eight bytes are read as version 0, two 32-bit ids;
 * longer input starts with a 16-bit version, and versions 1 and 2 continue with a counted section
 * of numbered fields and a counted section of strings. Most tests fill or hand-build one input and
 * look at the parsed result through the getters. Refusals come back as false, some with a log line
 * that NytLogCapture catches.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nyt/media/media_stream_meta.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

using MetaTestBytes = std::vector<uint8_t>;

TEST(NytMedia, MetaVersion0WritesEightBytesAndReadsBack) {
  MediaStreamMeta meta(0, 7, 9, "");
  // The stale 0xAA must be gone afterwards: Write replaces the content of the vector and does not
  // append.
  MetaTestBytes out{0xAA};
  ASSERT_TRUE(meta.Write(out));
  EXPECT_EQ(out, (MetaTestBytes{7, 0, 0, 0, 9, 0, 0, 0}));
  MediaStreamMeta back;
  ASSERT_TRUE(back.Parse(out));
  EXPECT_EQ(back.version(), 0u);
  EXPECT_EQ(back.channel_id(), 7u);
  EXPECT_EQ(back.user_id(), 9u);
}

TEST(NytMedia, MetaShortAndLongVersion0Inputs) {
  MediaStreamMeta meta;
  EXPECT_FALSE(meta.Parse(MetaTestBytes{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(meta.Parse(MetaTestBytes{}));
  // Longer than 8 bytes with version 0: the first eight bytes count.
  ASSERT_TRUE(meta.Parse(MetaTestBytes{0, 0, 1, 0, 2, 0, 0, 0, 0xFF}));
  EXPECT_EQ(meta.version(), 0u);
  EXPECT_EQ(meta.channel_id(), 0x10000u);
  EXPECT_EQ(meta.user_id(), 2u);
}

TEST(NytMedia, MetaEightByteVersion1ReadsBackAsVersion0) {
  MediaStreamMeta meta = MediaStreamMeta::V1(5, "");
  MetaTestBytes out;
  ASSERT_TRUE(meta.Write(out));
  // Version 1, section length 2, key 1 with value 5, string section length 0: eight bytes, the
  // same size as version 0. Parse therefore takes two ids, 0x00020001 = 131073 and 0x00000501 =
  // 1281.
  EXPECT_EQ(out, (MetaTestBytes{1, 0, 2, 0, 1, 5, 0, 0}));
  MediaStreamMeta back;
  ASSERT_TRUE(back.Parse(out));
  EXPECT_EQ(back.version(), 0u);
  EXPECT_EQ(back.channel_id(), 131073u);
  EXPECT_EQ(back.user_id(), 1281u);
}

TEST(NytMedia, MetaVersion2RoundTripsFieldsAndStrings) {
  MediaStreamMeta meta = MediaStreamMeta::V2(0, 4, 3, 77, "alice");
  meta.SetChannelId(0xDEADBEEF);
  meta.SetFlags({true, 2, 9});
  meta.SetField10({false, true, 0x1234});
  meta.SetWriterParameter(12);
  meta.SetStringField(1, std::string(300, 'x'));
  meta.SetStringField(1, "short");  // replacing keeps the section length right
  MetaTestBytes out;
  ASSERT_TRUE(meta.Write(out));
  // The 6 is three 16-bit numbers: the version and the two section lengths.
  EXPECT_EQ(static_cast<int64_t>(out.size()), meta.fields().encoded_length() + meta.strings_encoded_length() + 6);

  MediaStreamMeta back;
  ASSERT_TRUE(back.Parse(out));
  EXPECT_EQ(back.version(), 2u);
  EXPECT_EQ(back.fields().pairs(), meta.fields().pairs());
  EXPECT_EQ(back.strings(), meta.strings());
  EXPECT_EQ(back.channel_id(), 0xDEADBEEFu);
  EXPECT_EQ(back.user_id(), 77u);
  EXPECT_EQ(back.byte_field(MediaStreamMeta::kSerializerKind), 4);
  EXPECT_EQ(back.byte_field(MediaStreamMeta::kStreamClass), 3);
  EXPECT_TRUE(back.flags().flag);
  EXPECT_EQ(back.flags().width_code, 2);
  EXPECT_EQ(back.flags().value, 9);
  EXPECT_EQ(back.field10().value, 0x1234);
  EXPECT_TRUE(back.field10().flag2);
  EXPECT_FALSE(back.field10().flag1);
  EXPECT_EQ(back.writer_parameter(), 12);
  EXPECT_EQ(back.GetStringField(0), (std::pair<bool, std::string>{true, "alice"}));
  EXPECT_EQ(back.GetStringField(1).second, "short");
  EXPECT_FALSE(back.GetStringField(2).first);

  // Every strict prefix longer than 8 bytes is refused.
  for (size_t n = 9; n < out.size(); ++n) {
    // Eight is not in the range because a prefix of that size parses as version 0.
    MediaStreamMeta cut;
    EXPECT_FALSE(cut.Parse(MetaTestBytes(out.begin(), out.begin() + static_cast<long>(n)))) << n;
  }
  // A trailing byte is refused and logged.
  testing::NytLogCapture log;
  out.push_back(0);
  MediaStreamMeta trailing;
  EXPECT_FALSE(trailing.Parse(out));
  EXPECT_TRUE(log.Contains(2, "[NYT]1 bytes remains after ReadV1Meta"));
}

TEST(NytMedia, MetaDefaultsOfAbsentFields) {
  MediaStreamMeta meta = MediaStreamMeta::V1(1, "");
  EXPECT_TRUE(meta.field5_flag());
  EXPECT_EQ(meta.writer_parameter(), 5);
  EXPECT_FALSE(meta.GetStringField(0).first);  // version 1 sets string 0 only when not empty
  EXPECT_TRUE(MediaStreamMeta().GetStringField(0).first);
  // 0xFE is nonzero and still reads as false, so the flag is not a plain nonzero test.
  meta.SetField(MediaStreamMeta::kField5, 0xFE);
  EXPECT_FALSE(meta.field5_flag());
  EXPECT_EQ(meta.GetField(MediaStreamMeta::kField5).second, 0xFEu);
}

TEST(NytMedia, MetaRefusesMalformedVersion1Input) {
  struct Case {
    const char* name;
    MetaTestBytes bytes;
  };
  // Nine or ten bytes each, to get past the eight-byte rule. In the first, a section of 6 uses up
  // the input and leaves no string length; in the third, 9 bytes are claimed where 1 is left.
  const Case cases[] = {
      {"no string length", {1, 0, 6, 0, 1, 5, 2, 6, 3, 7}},
      {"numbered section past end", {2, 0, 0xFF, 0xFF, 1, 5, 0, 0, 0}},
      {"string section past end", {2, 0, 2, 0, 1, 5, 9, 0, 0}},
      {"unknown version", {3, 0, 2, 0, 1, 5, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    MediaStreamMeta meta;
    EXPECT_FALSE(meta.Parse(c.bytes)) << c.name;
  }
}

TEST(NytMedia, MetaMalformedInnerListsAreKeptAsFarAsTheyRead) {
  // Numbered section: one good pair, then a lone key. String section: one
  // entry whose length overruns the section.
  const MetaTestBytes bytes{1, 0, 3, 0, 1, 5, 2, 4, 0, 0, 3, 0, 'a'};
  MediaStreamMeta meta;
  // The outer lengths 3 and 4 fit the 13 bytes exactly, so Parse succeeds although the string
  // entry claims 3 bytes and has 1.
  ASSERT_TRUE(meta.Parse(bytes));
  EXPECT_EQ(meta.user_id(), 5u);
  EXPECT_FALSE(meta.GetField(2).first);
  EXPECT_TRUE(meta.strings().empty());
}

TEST(NytMedia, MetaVersion3IsRefusedBothWays) {
  testing::NytLogCapture log;
  MediaStreamMeta meta(3, 1, 2, "");
  MetaTestBytes out;
  EXPECT_FALSE(meta.Write(out));
  EXPECT_TRUE(log.Contains(2, "[NYT]Writing unsupported version:3"));
  MediaStreamMeta parsed;
  // The ninth byte matters: eight bytes would be read as two ids, without a version.
  EXPECT_FALSE(parsed.Parse(MetaTestBytes{3, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(log.Contains(2, "[NYT]Unrecognized version read from meta:3"));
}

TEST(NytMedia, MetaOversizedStringSectionCannotBeWritten) {
  // The section length is 16 bits wide, so 70000 bytes exceed its limit of 65535.
  MediaStreamMeta meta = MediaStreamMeta::V1(1, std::string(70000, 'a'));
  MetaTestBytes out;
  EXPECT_FALSE(meta.Write(out));
}

}  // namespace
}  // namespace zorva::nyt
