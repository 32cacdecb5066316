#include "pyx/channel/topic_records.h"

#include "commons/proto/pyxsdk.pb-c.h"

namespace zorva::pyx {

namespace {

using TopicMetadataPb = Zorva__Pb__Pyxsdk__TopicMetadata;
using TopicMessagePb = Zorva__Pb__Pyxsdk__StreamMessageProtocol;

}  // namespace

PyxTopicRecords::PyxTopicRecords()
    : metadata_(zorva__pb__pyxsdk__topic_metadata__descriptor),
      outgoing_(zorva__pb__pyxsdk__stream_message_protocol__descriptor),
      incoming_(zorva__pb__pyxsdk__stream_message_protocol__descriptor),
      topicField_(metadata_.textField("topic")),
      metadataField_(metadata_.textField("metadata")),
      payloadField_(incoming_.textField("payload")),
      customTypeField_(incoming_.textField("customType")) {}

void PyxTopicRecords::writeMetadata(std::string_view topic, std::string& out) {
  metadata_.clear();
  // A topic with a NUL cannot be a string field; callers check names first.
  metadata_.setField(topicField_, topic);
  metadata_.setField(metadataField_, "");
  metadata_.serializeToString(out);
}

bool PyxTopicRecords::readMetadata(std::string_view bytes, std::string& topic) {
  if (!metadata_.parseFromString(bytes)) return false;
  topic.assign(metadata_.field(topicField_));
  return true;
}

void PyxTopicRecords::writeMessage(const PyxTopicMessageRecord& record, std::string& out) {
  auto& m = outgoing_.record<TopicMessagePb>();
  m.messagetype = record.messageType;
  m.payloadlength = record.payloadLength;
  m.sequence = record.sequence;
  m.sendts = record.sendTs;
  m.encrypted = record.encrypted ? 1 : 0;
  outgoing_.setField(payloadField_, record.payload);
  outgoing_.setField(customTypeField_, record.customType);
  outgoing_.serializeToString(out);
}

bool PyxTopicRecords::readMessage(std::string_view bytes, PyxTopicMessageRecord& record) {
  if (!incoming_.parseFromString(bytes)) return false;
  const auto& m = incoming_.record<TopicMessagePb>();
  record.messageType = m.messagetype;
  record.payload = incoming_.field(payloadField_);
  record.payloadLength = m.payloadlength;
  record.sequence = m.sequence;
  record.sendTs = m.sendts;
  record.encrypted = m.encrypted != 0;
  record.customType = incoming_.field(customTypeField_);
  return true;
}

}  // namespace zorva::pyx
