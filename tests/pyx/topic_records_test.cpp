// The topic records on the wire: exact bytes, zero fields left out, a round
// trip of every field, an independent encoder and decoder (protoc), every
// strict prefix, and the by-name field access of the message wrapper.
#include "pyx/channel/topic_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commons/proto/pyxsdk.pb-c.h"
#include "commons/protobuf_message.h"
#include "fakes/proto_peer.h"

namespace zorva::pyx::topic_records_test {

using namespace std::string_literals;

std::string writeMessage(const PyxTopicMessageRecord& r) {
  PyxTopicRecords records;
  std::string out;
  records.writeMessage(r, out);
  return out;
}

PyxTopicMessageRecord fullRecord() {
  PyxTopicMessageRecord r;
  r.messageType = 1;
  r.payload = "hello topic";
  r.payloadLength = 11;
  r.sequence = 300;
  r.sendTs = 1700000000123;
  r.encrypted = true;
  r.customType = "chat";
  return r;
}

void expectSame(const PyxTopicMessageRecord& want, const PyxTopicMessageRecord& got) {
  EXPECT_EQ(want.messageType, got.messageType);
  EXPECT_EQ(want.payload, got.payload);
  EXPECT_EQ(want.payloadLength, got.payloadLength);
  EXPECT_EQ(want.sequence, got.sequence);
  EXPECT_EQ(want.sendTs, got.sendTs);
  EXPECT_EQ(want.encrypted, got.encrypted);
  EXPECT_EQ(want.customType, got.customType);
}

TEST(TopicRecords, APlainFirstMessageWritesOnlyPayloadLengthAndTime) {
  PyxTopicMessageRecord r;
  r.payload = "hi";
  r.payloadLength = 2;
  r.sendTs = 1700000000000;  // 0x18BCFE56800
  // Field 2 (bytes), field 3 (varint 2), field 5 (varint): nothing else.
  const std::string want = "\x12\x02hi\x18\x02\x28\x80\xd0\x95\xff\xbc\x31"s;
  EXPECT_EQ(want, writeMessage(r));
}

TEST(TopicRecords, MissingFieldsReadAsZeroFalseAndEmpty) {
  PyxTopicRecords records;
  PyxTopicMessageRecord r;
  r.encrypted = true;
  r.customType = "stale";
  ASSERT_TRUE(
      records.readMessage("\x12\x03"
                          "abc\x18\x03"s,
                          r));
  EXPECT_EQ("abc", r.payload);
  EXPECT_EQ(3, r.payloadLength);
  EXPECT_FALSE(r.encrypted);
  EXPECT_TRUE(r.customType.empty());
  EXPECT_EQ(0, r.messageType);
  EXPECT_EQ(0, r.sequence);
  EXPECT_EQ(0, r.sendTs);
  // An empty packet is the all-zero record.
  ASSERT_TRUE(records.readMessage("", r));
  expectSame(PyxTopicMessageRecord{}, r);
}

TEST(TopicRecords, EveryFieldRoundTrips) {
  PyxTopicMessageRecord negative = fullRecord();
  // A negative int32 goes out sign-extended (ten bytes) and comes back.
  negative.messageType = -5;
  negative.payloadLength = -1;
  negative.sequence = INT64_MAX;
  negative.sendTs = -1;
  PyxTopicMessageRecord binary = fullRecord();
  binary.payload = std::string_view("\0\xff\x01", 3);
  binary.customType = std::string_view("a\0b", 3);
  for (const PyxTopicMessageRecord& want : {fullRecord(), negative, binary}) {
    PyxTopicRecords records;
    std::string bytes;
    records.writeMessage(want, bytes);
    PyxTopicMessageRecord got;
    ASSERT_TRUE(records.readMessage(bytes, got));
    expectSame(want, got);
  }
}

TEST(TopicRecords, MetadataCarriesTheTopicAndAnEmptyMetadata) {
  PyxTopicRecords records;
  std::string bytes;
  records.writeMetadata("news", bytes);
  EXPECT_EQ("\x0a\x04news"s, bytes);
  std::string topic = "old";
  ASSERT_TRUE(records.readMetadata(bytes, topic));
  EXPECT_EQ("news", topic);
  // Empty meta data gives an empty topic; a metadata field is ignored.
  ASSERT_TRUE(records.readMetadata("", topic));
  EXPECT_EQ("", topic);
  ASSERT_TRUE(records.readMetadata("\x0a\x01t\x12\x02mm"s, topic));
  EXPECT_EQ("t", topic);
}

TEST(TopicRecords, MalformedBytesAreRefused) {
  const std::string cases[] = {
      "\x12\x05"
      "ab"s,                                                // length past the end
      "\x18"s,                                              // key without its value
      "\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,  // varint over ten bytes
      "\x0f"s,                                              // wire type 7
      "\x12\xff\xff\xff\xff\x0f"
      "x"s,  // a length of 4 GiB
  };
  PyxTopicRecords records;
  for (const std::string& bytes : cases) {
    PyxTopicMessageRecord r;
    EXPECT_FALSE(records.readMessage(bytes, r)) << ::testing::PrintToString(bytes);
    std::string topic;
    EXPECT_FALSE(records.readMetadata(bytes, topic)) << ::testing::PrintToString(bytes);
  }
}

// A prefix either fails or reads a record whose fields are those of the
// whole one or still zero: never bytes past the prefix (the sanitizers
// watch the reads).
TEST(TopicRecords, EveryStrictPrefixIsRefusedOrReadWithinItsBytes) {
  const PyxTopicMessageRecord want = fullRecord();
  const std::string bytes = writeMessage(want);
  PyxTopicRecords records;
  int refused = 0;
  for (size_t n = 0; n < bytes.size(); ++n) {
    // A copy of exactly n bytes, so that a read past it is caught.
    const std::string prefix = bytes.substr(0, n);
    PyxTopicMessageRecord got;
    if (!records.readMessage(prefix, got)) {
      ++refused;
      continue;
    }
    EXPECT_TRUE(got.messageType == 0 || got.messageType == want.messageType) << n;
    EXPECT_TRUE(got.payload.empty() || got.payload == want.payload) << n;
    EXPECT_TRUE(got.payloadLength == 0 || got.payloadLength == want.payloadLength) << n;
    EXPECT_TRUE(got.sequence == 0 || got.sequence == want.sequence) << n;
    EXPECT_TRUE(got.sendTs == 0 || got.sendTs == want.sendTs) << n;
    EXPECT_TRUE(!got.encrypted || want.encrypted) << n;
    EXPECT_TRUE(got.customType.empty()) << n << ": the last field needs every byte";
  }
  EXPECT_GT(refused, 0);

  std::string meta;
  records.writeMetadata("a-topic", meta);
  for (size_t n = 1; n < meta.size(); ++n) {
    std::string topic;
    EXPECT_FALSE(records.readMetadata(meta.substr(0, n), topic)) << n;
  }
}

TEST(TopicRecords, OurBytesAndProtocsAgree) {
  if (!fakes::ProtoPeer::available()) GTEST_SKIP() << "protoc not installed";
  fakes::ProtoPeer protoc;
  const std::string type = "zorva.pb.pyxsdk.StreamMessageProtocol";
  const std::string text =
      "messageType: -7\npayload: \"\\000\\377cipher\"\npayloadLength: 8\nsequence: 41\n"
      "sendTs: 1700000000123\nencrypted: true\ncustomType: \"bin\"\n";
  const auto theirs = protoc.encode(type, "pyxsdk.proto", text);
  ASSERT_TRUE(theirs);

  PyxTopicMessageRecord r;
  r.messageType = -7;
  r.payload = std::string_view(
      "\0\xff"
      "cipher",
      8);
  r.payloadLength = 8;
  r.sequence = 41;
  r.sendTs = 1700000000123;
  r.encrypted = true;
  r.customType = "bin";
  const std::string ours = writeMessage(r);
  EXPECT_EQ(*theirs, ours);

  PyxTopicRecords records;
  PyxTopicMessageRecord got;
  ASSERT_TRUE(records.readMessage(*theirs, got));
  expectSame(r, got);
  const auto decoded = protoc.decode(type, "pyxsdk.proto", ours);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(text, *decoded);

  const std::string metaType = "zorva.pb.pyxsdk.TopicMetadata";
  std::string meta;
  records.writeMetadata("sports", meta);
  const auto metaText = protoc.decode(metaType, "pyxsdk.proto", meta);
  ASSERT_TRUE(metaText);
  EXPECT_EQ("topic: \"sports\"\n", *metaText);
  const auto theirMeta = protoc.encode(metaType, "pyxsdk.proto", "topic: \"x1\"\nmetadata: \"m\"\n");
  ASSERT_TRUE(theirMeta);
  std::string topic;
  ASSERT_TRUE(records.readMetadata(*theirMeta, topic));
  EXPECT_EQ("x1", topic);
}

TEST(TopicRecords, WrapperFindsTextFieldsByNameWithCaseIgnored) {
  commons::ProtobufMessage m(zorva__pb__pyxsdk__stream_message_protocol__descriptor);
  EXPECT_TRUE(m.setField("PAYLOAD", "p"));
  EXPECT_TRUE(m.setField("customtype", "c"));
  EXPECT_EQ("p", m.field("Payload"));
  EXPECT_EQ("c", m.field("customType"));
  // Scalars are no text fields; unknown and near names match nothing.
  EXPECT_FALSE(m.setField("messageType", "1"));
  EXPECT_FALSE(m.setField("payloads", "x"));
  EXPECT_FALSE(m.setField("", "x"));
  EXPECT_EQ("", m.field("sequence"));
  EXPECT_EQ("p", m.field("payload"));

  commons::ProtobufMessage meta(zorva__pb__pyxsdk__topic_metadata__descriptor);
  // A string field cannot hold a NUL: refused, the field unchanged.
  ASSERT_TRUE(meta.setField("topic", "ok"));
  EXPECT_FALSE(meta.setField("topic", std::string_view("a\0b", 3)));
  EXPECT_EQ("ok", meta.field("topic"));

  // A field found once serves every later message of its type, and only
  // of its type.
  const ProtobufCFieldDescriptor* payload = m.textField("payload");
  ASSERT_NE(nullptr, payload);
  EXPECT_EQ(nullptr, m.textField("sequence"));
  EXPECT_TRUE(m.setField(payload, "q"));
  EXPECT_EQ("q", m.field(payload));
  EXPECT_FALSE(meta.setField(payload, "x"));
  EXPECT_EQ("", meta.field(payload));
  EXPECT_FALSE(meta.setField(nullptr, "x"));
}

TEST(TopicRecords, WrapperSetsFieldsOfAParsedMessageAndResetsOnFailure) {
  commons::ProtobufMessage m(zorva__pb__pyxsdk__stream_message_protocol__descriptor);
  ASSERT_TRUE(
      m.parseFromString("\x08\x03\x12\x03"
                        "abc"s));
  EXPECT_EQ(3, m.record<Zorva__Pb__Pyxsdk__StreamMessageProtocol>().messagetype);
  ASSERT_TRUE(m.setField("payload", "xy"));
  EXPECT_EQ("\x08\x03\x12\x02xy"s, m.serializeToString());
  // A failed parse leaves a default message, not half of the bytes.
  EXPECT_FALSE(
      m.parseFromString("\x08\x05\x12\x09"
                        "ab"s));
  EXPECT_EQ("", m.serializeToString());
  EXPECT_EQ(0, m.record<Zorva__Pb__Pyxsdk__StreamMessageProtocol>().messagetype);
  m.record<Zorva__Pb__Pyxsdk__StreamMessageProtocol>().sequence = 2;
  EXPECT_EQ("\x20\x02"s, m.serializeToString());
  m.clear();
  EXPECT_EQ("", m.serializeToString());
}

TEST(TopicRecords, WrapperArenaSettlesAndGivesBackALargeMessage) {
  commons::ProtobufMessage m(zorva__pb__pyxsdk__stream_message_protocol__descriptor);
  PyxTopicMessageRecord r = fullRecord();
  const std::string mid(8000, 'm');
  r.payload = mid;
  const std::string midBytes = writeMessage(r);
  ASSERT_TRUE(m.parseFromString(midBytes));
  ASSERT_TRUE(m.parseFromString(midBytes));
  const size_t settled = m.arenaCapacityForTest();
  EXPECT_GE(settled, mid.size());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(m.parseFromString(midBytes));
    EXPECT_EQ(mid, m.field("payload"));
  }
  EXPECT_EQ(settled, m.arenaCapacityForTest()) << "the same size reuses the arena";

  const std::string big(600 * 1024, 'b');
  r.payload = big;
  ASSERT_TRUE(m.parseFromString(writeMessage(r)));
  EXPECT_EQ(big.size(), m.field("payload").size());
  ASSERT_TRUE(m.parseFromString(midBytes));
  ASSERT_TRUE(m.parseFromString(midBytes));
  EXPECT_LT(m.arenaCapacityForTest(), big.size()) << "one large message is not kept";
}

}  // namespace zorva::pyx::topic_records_test
