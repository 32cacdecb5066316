#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes codecWriteVarInt(uint64_t v) {
  uint8_t buffer[8];
  DataWriter writer(buffer, sizeof(buffer));
  if (!writer.WriteVarInt62(v)) return {};
  return Bytes(buffer, buffer + writer.length());
}

TEST(NytCodec, VarInt62WritesTheShortestFormAndReadsItBack) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {1073741823, {0xBF, 0xFF, 0xFF, 0xFF}},
      {1073741824, {0xC0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {kVarInt62Max, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(codecWriteVarInt(c.value), c.bytes);
    EXPECT_EQ(DataWriter::GetVarInt62Len(c.value), static_cast<int>(c.bytes.size()));
    DataReader reader(c.bytes.data(), c.bytes.size());
    uint64_t read = 0;
    ASSERT_TRUE(reader.ReadVarInt62(&read));
    EXPECT_EQ(read, c.value);
    EXPECT_TRUE(reader.IsDoneReading());
    // Every strict prefix fails and leaves the reader where it was.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      DataReader cut(c.bytes.data(), n);
      EXPECT_FALSE(cut.ReadVarInt62(&read));
      EXPECT_EQ(cut.position(), 0u);
    }
  }
}

TEST(NytCodec, VarInt62RefusesTwoToTheSixtySecondAndLogsItsLength) {
  testing::NytLogCapture log;
  const uint64_t too_big = uint64_t{1} << 62;
  uint8_t buffer[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  DataWriter writer(buffer, sizeof(buffer));
  EXPECT_FALSE(writer.WriteVarInt62(too_big));
  EXPECT_EQ(writer.length(), 0u);
  EXPECT_EQ(buffer[0], 0xAA);
  log.Clear();
  EXPECT_EQ(DataWriter::GetVarInt62Len(too_big), 0);
  EXPECT_TRUE(log.Contains(
      4, "[NYT]Attempted to encode a value, 4611686018427387904, that is too big for VarInt62"));
}

TEST(NytCodec, VarInt62NeedsRoomForItsWholeForm) {
  uint8_t buffer[3];
  DataWriter writer(buffer, sizeof(buffer));
  EXPECT_TRUE(writer.WriteVarInt62(64));
  EXPECT_FALSE(writer.WriteVarInt62(16384));  // 4 bytes, 1 left
  EXPECT_EQ(writer.length(), 2u);
  EXPECT_TRUE(writer.WriteVarInt62(1));
  EXPECT_EQ(writer.remaining(), 0u);
}

TEST(NytCodec, FixedWidthReadsAreLittleEndianAndEndTheReaderOnShortInput) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  DataReader reader(bytes, sizeof(bytes));
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  ASSERT_TRUE(reader.ReadUInt16(&u16));
  EXPECT_EQ(u16, 0x0201);
  ASSERT_TRUE(reader.ReadUInt32(&u32));
  EXPECT_EQ(u32, 0x06050403u);
  EXPECT_EQ(reader.BytesRemaining(), 1u);

  DataReader short_reader(bytes, 3);
  EXPECT_FALSE(short_reader.ReadUInt32(&u32));
  EXPECT_TRUE(short_reader.IsDoneReading());
  // A parser that ignored the failure fails again on its next read.
  uint8_t u8 = 0;
  EXPECT_FALSE(short_reader.ReadUInt8(&u8));
}

TEST(NytCodec, ByteReadsFailPastTheEndOrWithoutAnOutput) {
  const uint8_t bytes[] = {'a', 'b', 'c'};
  std::string text;
  std::string_view view;
  {
    DataReader reader(bytes, sizeof(bytes));
    ASSERT_TRUE(reader.ReadBytes(&text, 2));
    EXPECT_EQ(text, "ab");
    EXPECT_FALSE(reader.ReadStringPiece(&view, 2));
    EXPECT_TRUE(reader.IsDoneReading());
  }
  {
    DataReader reader(bytes, sizeof(bytes));
    ASSERT_TRUE(reader.ReadStringPiece(&view, 3));
    EXPECT_EQ(view, "abc");
    EXPECT_EQ(static_cast<const void*>(view.data()), static_cast<const void*>(bytes));
  }
  {
    DataReader reader(bytes, sizeof(bytes));
    EXPECT_FALSE(reader.ReadBytes(static_cast<std::string*>(nullptr), 1));
    EXPECT_TRUE(reader.IsDoneReading());
  }
  {
    DataReader reader(bytes, sizeof(bytes));
    uint8_t out[4];
    EXPECT_FALSE(reader.ReadBytes(out, 4));
    EXPECT_TRUE(reader.IsDoneReading());
  }
}

TEST(NytCodec, StringPiece16ReadsLengthThenBytes) {
  struct Case {
    Bytes input;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {{0x03, 0x00, 'a', 'b'}, false, ""},
      {{0x00, 0x00}, true, ""},
      {{0x02, 0x00, 'h', 'i', 'x'}, true, "hi"},
      {{0x01}, false, ""},
      {{}, false, ""},
  };
  for (const Case& c : cases) {
    DataReader reader(c.input.data(), c.input.size());
    std::string out = "unchanged";
    EXPECT_EQ(reader.ReadStringPiece16(&out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.text);
    } else {
      EXPECT_TRUE(reader.IsDoneReading());
    }
  }
}

TEST(NytCodec, WritesFailWithoutRoomAndLeaveTheBufferAsItWas) {
  uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  DataWriter writer(buffer, sizeof(buffer));
  EXPECT_TRUE(writer.WriteUInt16(0x1234));
  EXPECT_FALSE(writer.WriteUInt32(1));
  EXPECT_FALSE(writer.WriteBytes("abc", 3));
  EXPECT_EQ(writer.length(), 2u);
  EXPECT_EQ(buffer[2], 0xEE);
  EXPECT_TRUE(writer.WriteOptionalBytes(nullptr, 0));
  EXPECT_TRUE(writer.WriteUInt8(0x56));
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x34, 0x12, 0x56}));

  DataWriter null_writer(nullptr, 100);
  EXPECT_FALSE(null_writer.WriteUInt8(1));
  EXPECT_FALSE(null_writer.WriteVarInt62(1));

  uint8_t wide[6];
  DataWriter w48(wide, sizeof(wide));
  ASSERT_TRUE(w48.WriteUInt48(0x0000BBAA44332211ull));
  EXPECT_EQ(Bytes(wide, wide + 6), (Bytes{0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB}));
}

TEST(NytCodec, StringPiece16WritesALengthPrefixAndRefusesWhatItCannotCarry) {
  uint8_t one[1];
  DataWriter tiny(one, sizeof(one));
  EXPECT_FALSE(tiny.WriteStringPiece16("", 0));

  uint8_t two[2];
  DataWriter exact(two, sizeof(two));
  EXPECT_TRUE(exact.WriteStringPiece16("", 0));
  EXPECT_EQ(Bytes(two, two + 2), (Bytes{0, 0}));

  // A piece over 65535 bytes would go out with a cut length.
  std::vector<uint8_t> big(70000, 'x');
  std::vector<uint8_t> out(70010);
  DataWriter writer(out.data(), out.size());
  EXPECT_FALSE(writer.WriteStringPiece16(big.data(), 65536));
  EXPECT_EQ(writer.length(), 0u);
  EXPECT_TRUE(writer.WriteStringPiece16(big.data(), 65535));
  DataReader reader(out.data(), writer.length());
  std::string back;
  ASSERT_TRUE(reader.ReadStringPiece16(&back));
  EXPECT_EQ(back.size(), 65535u);
}

}  // namespace
}  // namespace zorva::nyt
