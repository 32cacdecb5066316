/*
 * Checks the stream packet header in both directions: StreamPacketInfo writes a StreamPacketHeader
 * into bytes and parses it back, with an optional block of properties from a PropertyMap. Most
 * tests go through headerWrite and headerParse, which build a fresh StreamPacketInfo for the kind
 * under test, so no state passes between calls. A parse result above zero is the number of header
 * bytes, 0 means the announced packet is not all there yet, and -1 means the bytes can never form
 * a header. Expected sizes and bytes are spelled out by hand where the wire layout itself is under
 * test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/media_transport/stream_packet_info.h"

namespace zorva::rtc {
namespace {

// Returns just the written bytes, or more if pad_to is larger. The buffer starts zeroed, so
// padding reads as zeros and stands in for the payload that the header's length field announces.
// Without it a parse of a header with length 100 would stop at 0.
std::vector<uint8_t> headerWrite(uint8_t kind, const StreamPacketHeader& header,
                                 size_t pad_to = 0) {
  StreamPacketInfo info;
  info.setKind(kind);
  std::vector<uint8_t> buf(512);
  DataWriter writer(buf);
  EXPECT_TRUE(info.write(writer, header));
  // The larger of the two sizes wins, so a pad_to below the header size cannot cut the header.
  buf.resize(std::max(writer.length(), pad_to));
  return buf;
}

int headerParse(uint8_t kind, const std::vector<uint8_t>& bytes, StreamPacketHeader& out) {
  StreamPacketInfo info;
  info.setKind(kind);
  DataReader reader(bytes);
  return info.parse(reader, out);
}

// The results follow bits 1 and 2 of the word: 0xF5 is 1111 0101, whose bits 1 and 2 read 2, so it
// gives kind 2 and the other bits have no effect. Kinds 0, 1 and 2 need 4, 6 and 8 bytes as the
// sequence grows from none to two to four bytes; kind 3 has the short length of kind 0.
TEST(StreamPacketHeader, KindsAndLengths) {
  StreamPacketInfo info;
  struct Case {
    uint32_t field3;
    uint8_t kind;
    uint64_t length;
  };
  for (const Case c : {Case{0, 0, 4}, Case{2, 1, 6}, Case{4, 2, 8}, Case{6, 3, 4},
                       Case{0xF5, 2, 8}}) {
    info.init(MediaStreamMeta{c.field3});
    EXPECT_EQ(c.kind, info.kind()) << c.field3;
    EXPECT_EQ(c.length, info.headerLength()) << c.field3;
  }
}

TEST(StreamPacketHeader, RoundTripsEveryKindWithoutProperties) {
  for (uint8_t kind : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(kind));
    StreamPacketHeader h;
    h.length = 100;
    // Each sequence fills the width its kind carries: 16 bits for kind 1, 32 bits for kind 2. Kind
    // 0 has no sequence on the wire, so only 0 can come back equal.
    h.sequence = kind == 1 ? 0xBEEF : kind == 2 ? 0xDEADBEEF : 0;
    h.timestamp = 0x1234;
    const auto bytes = headerWrite(kind, h);
    StreamPacketInfo info;
    info.setKind(kind);
    EXPECT_EQ(info.headerLength(), bytes.size());
    StreamPacketHeader out;
    EXPECT_EQ(0, headerParse(kind, bytes, out));  // 100 bytes announced, 8 present
    // The same header again, now followed by enough zeros to reach the announced 100 bytes, so the
    // parser returns the header size instead of waiting.
    const auto padded = headerWrite(kind, h, 100);
    ASSERT_EQ(static_cast<int>(bytes.size()), headerParse(kind, padded, out));
    EXPECT_EQ(h.length, out.length);
    EXPECT_EQ(h.sequence, out.sequence);
    EXPECT_EQ(h.timestamp, out.timestamp);
    EXPECT_TRUE(out.properties.empty());
  }
}

TEST(StreamPacketHeader, KindThreeWritesFourBytesButDoesNotParse) {
  StreamPacketHeader h;
  // Length 4 equals the bytes present, so the -1 below comes from the kind and not from missing
  // data.
  h.length = 4;
  const auto bytes = headerWrite(3, h);
  EXPECT_EQ(4u, bytes.size());
  StreamPacketHeader out;
  EXPECT_EQ(-1, headerParse(3, bytes, out));
}

TEST(StreamPacketHeader, CompactAndWidePropertyForms) {
  StreamPacketHeader h;
  ASSERT_TRUE(h.properties.set(1, "abc"));
  ASSERT_TRUE(h.properties.set(2, ""));
  EXPECT_FALSE(h.properties.isWide());
  // In the compact form an entry costs one byte plus its value: 1 + 3 for "abc" and 1 + 0 for the
  // empty value make 5.
  EXPECT_EQ(5u, h.properties.encodedSize());
  StreamPacketInfo info;
  info.setKind(0);
  // Fixed header of 4, then a form byte and a size byte, then the 5 bytes of entries: 11 in all.
  EXPECT_EQ(4u + 2 + 5, info.packetHeaderSize(h));
  h.length = static_cast<uint16_t>(info.packetHeaderSize(h));
  auto bytes = headerWrite(0, h);
  // The length 11 comes low byte first, and 0x80 in the second byte is bit 15, which says that
  // properties follow. Next are two timestamp bytes, form 0 and size 5. An entry byte holds the
  // value length in its high half and the key in its low half, so 0x31 is three bytes for key 1
  // and 0x02 is an empty value for key 2.
  const std::vector<uint8_t> compact = {11, 0x80, 0, 0, 0, 5, 0x31, 'a', 'b', 'c', 0x02};
  EXPECT_EQ(compact, bytes);
  StreamPacketHeader out;
  ASSERT_EQ(11, headerParse(0, bytes, out));
  EXPECT_EQ(h.properties, out.properties);

  // Key 16 does not fit in the four key bits of a compact entry, so the whole map turns wide and
  // each entry now spends two bytes, one for the key and one for the length: 3 * 2 plus 3 + 0 + 1
  // value bytes is 10.
  ASSERT_TRUE(h.properties.set(16, "x"));
  EXPECT_TRUE(h.properties.isWide());
  EXPECT_EQ(3u * 2 + 4, h.properties.encodedSize());
  h.length = static_cast<uint16_t>(info.packetHeaderSize(h));
  bytes = headerWrite(0, h);
  EXPECT_EQ(1, bytes[4]);  // wide form
  EXPECT_EQ(10, bytes[5]);
  ASSERT_EQ(static_cast<int>(bytes.size()), headerParse(0, bytes, out));
  EXPECT_EQ(h.properties, out.properties);
}

// The senders' one-pass writer puts down exactly what the checked writer
// does, for every kind, with no, compact, wide and many options.
TEST(StreamPacketHeader, OnePassWriterMatchesTheCheckedWriter) {
  PropertyMap compact;
  ASSERT_TRUE(compact.set(9, "nine"));
  ASSERT_TRUE(compact.set(2, ""));
  PropertyMap wide;
  ASSERT_TRUE(wide.set(200, std::string(40, 'w')));
  ASSERT_TRUE(wide.set(0, "z"));
  PropertyMap many;  // more entries than the map keeps inline
  // Keys run down from 15 to 7 with values of 0 to 8 bytes, so the entries go in against key order
  // and still fit the compact form.
  for (uint8_t key = 0; key < 9; ++key) ASSERT_TRUE(many.set(static_cast<uint8_t>(15 - key), std::string(key, 'm')));
  for (uint8_t kind : {0, 1, 2, 3}) {
    for (const PropertyMap* options : {&compact, &wide, &many}) {
      for (const bool withOptions : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "kind " << int{kind} << " options " << options->size() << " "
                                        << withOptions);
        StreamPacketInfo info;
        info.setKind(kind);
        StreamPacketHeader h;
        if (withOptions) h.properties = *options;
        h.sequence = 0xA1B2C3D4;
        h.timestamp = 0xBEEF;
        // The extra 1000 stands for a payload and keeps the total well under the 14-bit limit.
        h.length = static_cast<uint16_t>(info.packetHeaderSize(h) + 1000);
        const std::vector<uint8_t> expected = headerWrite(kind, h);
        ASSERT_EQ(info.headerSize(h.properties), expected.size());
        // Four guard bytes of 0xEE follow the expected size; writeTo gets a bare pointer and no
        // capacity, so an overrun would show only here.
        std::vector<uint8_t> out(expected.size() + 4, 0xEE);
        EXPECT_EQ(expected.size(), info.writeTo(out.data(), h.sequence, h.timestamp, h.length, h.properties));
        EXPECT_EQ(expected, std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(expected.size())));
        EXPECT_EQ(std::vector<uint8_t>(4, 0xEE), std::vector<uint8_t>(out.end() - 4, out.end()));  // nothing past it
      }
    }
  }
}

// Entries as a peer may lay them out: out of key order, a key repeated,
// more than the map keeps inline, values of every length. The parsed map is
// the one set() builds from the same entries in wire order; parsing a second
// block of the same shape into the same map (whose strings keep their room)
// leaves exactly the second block's values.
TEST(StreamPacketHeader, ParsedOptionsMatchSetInWireOrder) {
  struct Entry {
    uint8_t key;
    std::string value;
  };
  // Builds a kind 0 packet by hand, without the writer, because the writer could not produce
  // repeated keys from a map. Compact entries need keys and lengths of at most 15, and the whole
  // packet must stay below 256 bytes since only the low length byte is filled in.
  auto block = [](const std::vector<Entry>& entries, bool wide) {
    std::vector<uint8_t> body;
    for (const Entry& e : entries) {
      if (wide) {
        body.push_back(e.key);
        body.push_back(static_cast<uint8_t>(e.value.size()));
      } else {
        body.push_back(static_cast<uint8_t>(e.value.size() << 4 | e.key));
      }
      body.insert(body.end(), e.value.begin(), e.value.end());
    }
    std::vector<uint8_t> bytes = {0, 0x80, 0, 0, static_cast<uint8_t>(wide ? 1 : 0), static_cast<uint8_t>(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    // The length is patched last, once the block is complete.
    bytes[0] = static_cast<uint8_t>(bytes.size());
    return bytes;
  };
  // Keeps keys and value lengths but replaces the contents with a run starting at c, so the two
  // passes below have the same shape and different bytes. A leftover from the first pass would
  // then be visible.
  auto filled = [](const std::vector<Entry>& entries, char c) {
    std::vector<Entry> out = entries;
    for (Entry& e : out) {
      for (size_t i = 0; i < e.value.size(); ++i) e.value[i] = static_cast<char>(c + i);
    }
    return out;
  };
  struct Case {
    const char* name;
    bool wide;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {"ascending, lengths 0 to 8", false, {{0, ""}, {1, "a"}, {2, "abc"}, {3, "abcd"}}},
      {"descending", false, {{9, "12345678"}, {5, "1234567"}, {1, "12"}}},
      {"repeated key, last wins", false, {{4, "aaaa"}, {2, "b"}, {4, "cccccc"}}},
      {"more than inline", false, {{1, "a"}, {2, "bb"}, {3, "ccc"}, {4, "dddd"}, {5, "eeeee"}, {6, "ffffff"}}},
      {"wide, long values", true, {{7, std::string(40, 'x')}, {200, std::string(9, 'y')}, {30, "z"}}},
  };
  StreamPacketInfo info;
  info.setKind(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives across both fills on purpose: the second parse must replace what the first one left.
    StreamPacketHeader reused;
    for (const char fill : {'A', 'a'}) {
      const std::vector<Entry> entries = filled(c.entries, fill);
      PropertyMap expected;
      for (const Entry& e : entries) ASSERT_TRUE(expected.set(e.key, e.value));
      const std::vector<uint8_t> bytes = block(entries, c.wide);
      DataReader reader(bytes);
      ASSERT_EQ(static_cast<int>(bytes.size()), info.parse(reader, reused));
      EXPECT_EQ(expected, reused.properties);
      EXPECT_EQ(expected.encodedSize(), reused.properties.encodedSize());
      EXPECT_EQ(expected.isWide(), reused.properties.isWide());
    }
  }
}

TEST(StreamPacketHeader, PropertyMapLimits) {
  // The encoded entries may take at most 255 bytes, the most a one-byte size field can state.
  // Replacing a key counts the new value in place of the old one, which is why the last set fits
  // although the map was full.
  PropertyMap m;
  EXPECT_FALSE(m.set(1, std::string(256, 'a')));
  EXPECT_TRUE(m.set(1, std::string(253, 'a')));  // wide: 2 + 253
  EXPECT_FALSE(m.set(2, ""));                     // would reach 257
  EXPECT_TRUE(m.set(1, std::string(10, 'b')));   // replacing shrinks it
  EXPECT_EQ(1u, m.size());
}

TEST(StreamPacketHeader, MalformedAndShortInputs) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::vector<uint8_t> bytes;
    int result;
  };
  // A result of 0 is given only while more bytes could help. Once the announced length is present,
  // a header that does not fit in it is malformed: kind 2 needs 8 bytes but the packet says it is
  // 6 long, so the answer is -1. In the same way 0x31 asks for three value bytes where none are
  // left. An empty block is valid and costs just its form and size bytes.
  const Case cases[] = {
      {"three bytes", 0, {4, 0, 0}, 0},
      {"length beyond the bytes", 0, {9, 0, 0, 0}, 0},
      {"bit 14 ignored", 0, {4, 0x40, 0, 0}, 4},
      {"form 2", 0, {8, 0x80, 0, 0, 2, 0, 0, 0}, -1},
      {"size beyond the bytes", 0, {8, 0x80, 0, 0, 0, 9, 0, 0}, -1},
      {"entry runs past its size", 0, {9, 0x80, 0, 0, 0, 1, 0x21, 'a', 'b'}, -1},
      {"value cut short", 0, {7, 0x80, 0, 0, 0, 1, 0x31}, -1},
      {"kind 2 cut short", 2, {6, 0, 1, 2, 3, 4}, -1},
      {"empty block", 0, {6, 0x80, 0, 0, 1, 0}, 6},
  };
  for (const auto& c : cases) {
    StreamPacketHeader out;
    EXPECT_EQ(c.result, headerParse(c.kind, c.bytes, out)) << c.name;
  }
}

TEST(StreamPacketHeader, NoStrictPrefixReadsPastTheEnd) {
  StreamPacketHeader h;
  h.sequence = 77;
  h.properties.set(3, "value");
  // Key 20 forces the wide form, so the full header is 8 + 2 + 7 + 6 = 23 bytes and the loop tries
  // prefixes of 0 to 22.
  h.properties.set(20, "wide");
  StreamPacketInfo info;
  info.setKind(2);
  h.length = static_cast<uint16_t>(info.packetHeaderSize(h));
  const auto bytes = headerWrite(2, h);
  for (size_t n = 0; n < bytes.size(); ++n) {
    // A heap copy of exactly n bytes: the sanitizer catches any overread.
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
    StreamPacketHeader out;
    EXPECT_LE(headerParse(2, prefix, out), 0) << n;
  }
}

TEST(StreamPacketHeader, LengthBeyondFourteenBitsIsRefused) {
  StreamPacketInfo info;
  info.setKind(0);
  StreamPacketHeader h;
  std::vector<uint8_t> buf(16);
  // 16384 is bit 14 alone, and 40000 has bit 15 set, which would read as the properties flag. The
  // writer has to refuse both rather than cut them down.
  for (uint16_t length : {uint16_t{16384}, uint16_t{40000}}) {
    h.length = length;
    DataWriter writer(buf);
    EXPECT_FALSE(info.write(writer, h)) << length;
  }
  h.length = StreamPacketInfo::kMaxLength;
  DataWriter writer(buf);
  EXPECT_TRUE(info.write(writer, h));
  // And a writer without room refuses.
  std::vector<uint8_t> small(3);
  DataWriter tight(small);
  EXPECT_FALSE(info.write(tight, h));
}

}  // namespace
}  // namespace zorva::rtc
