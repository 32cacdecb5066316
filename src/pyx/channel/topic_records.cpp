/*
 * Converts topic metadata and topic messages to and from protobuf bytes through three wrappers
 * that live as long as the object. Each write fills a wrapper and serializes it into the caller's
 * string; each read parses into a wrapper and copies fields, or hands out views of them, after the
 * parse succeeded.
 */
#include "pyx/channel/topic_records.h"

#include "commons/proto/pyxsdk.pb-c.h"

namespace zorva::pyx {

namespace {

using MetadataRecord = Zorva__Pb__Pyxsdk__TopicMetadata;
using MessageRecord = Zorva__Pb__Pyxsdk__StreamMessageProtocol;

}  // namespace

PyxTopicRecords::PyxTopicRecords()
    : metadata_(zorva__pb__pyxsdk__topic_metadata__descriptor),
      outgoing_(zorva__pb__pyxsdk__stream_message_protocol__descriptor),
      incoming_(zorva__pb__pyxsdk__stream_message_protocol__descriptor) {}

void PyxTopicRecords::writeMetadata(std::string_view topic, std::string& out) {
  metadata_.clear();
  // A topic with a NUL cannot be a string field; callers check names first.
  metadata_.setField("topic", topic);
  metadata_.setField("metadata", "");
  metadata_.serializeToString(out);
}

bool PyxTopicRecords::readMetadata(std::string_view bytes, std::string& topic) {
  if (!metadata_.parseFromString(bytes)) return false;
  // Copied into the caller's string, so unlike the views of readMessage it survives the next read.
  topic.assign(metadata_.field("topic"));
  return true;
}

void PyxTopicRecords::writeMessage(const PyxTopicMessageRecord& record, std::string& out) {
  auto& m = outgoing_.record<MessageRecord>();
  // No clear comes first: these five assignments and the two setField calls overwrite all seven
  // fields, so a field added to the record has to be set here too.
  m.messagetype = record.messageType;
  m.payloadlength = record.payloadLength;
  m.sequence = record.sequence;
  m.sendts = record.sendTs;
  m.encrypted = record.encrypted ? 1 : 0;
  outgoing_.setField("payload", record.payload);
  outgoing_.setField("customType", record.customType);
  outgoing_.serializeToString(out);
}

bool PyxTopicRecords::readMessage(std::string_view bytes, PyxTopicMessageRecord& record) {
  if (!incoming_.parseFromString(bytes)) return false;
  const auto& m = incoming_.record<MessageRecord>();
  record.messageType = m.messagetype;
  record.payload = incoming_.field("payload");
  record.payloadLength = m.payloadlength;
  record.sequence = m.sequence;
  record.sendTs = m.sendts;
  record.encrypted = m.encrypted != 0;
  record.customType = incoming_.field("customType");
  return true;
}

}  // namespace zorva::pyx
