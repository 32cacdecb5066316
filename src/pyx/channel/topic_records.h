// The two records topics put on data channels, in the standard protobuf wire
// format (proto3: a field at its zero value is not written and reads back as
// zero):
//
//   TopicMetadata (the meta data of a topic's data channel)
//   | no. | field    | type   |                                            |
//   |-----|----------|--------|--------------------------------------------|
//   | 1   | topic    | string | the topic name                             |
//   | 2   | metadata | string | always written empty                       |
//
//   StreamMessageProtocol (the whole body of one data-channel packet)
//   | no. | field         | type  |                                       |
//   |-----|---------------|-------|---------------------------------------|
//   | 1   | messageType   | int32 | the sender's option, passed unchanged |
//   | 2   | payload       | bytes | the message, or its ciphertext        |
//   | 3   | payloadLength | int32 | the message length before encryption  |
//   | 4   | sequence      | int64 | per-topic counter of the sender, 0 on |
//   |     |               |       | the first message after joining       |
//   | 5   | sendTs        | int64 | sender's wall clock (ms) when built   |
//   | 6   | encrypted     | bool  | payload is ciphertext                 |
//   | 7   | customType    | bytes | the sender's custom type, or empty    |
//
// Thread: one caller at a time per PyxTopicRecords.
#ifndef ZP_PYX_CHANNEL_TOPIC_RECORDS_H
#define ZP_PYX_CHANNEL_TOPIC_RECORDS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/protobuf_message.h"

namespace zorva::pyx {

// One StreamMessageProtocol. As read, the views point into the
// PyxTopicRecords that read it, until its next read.
struct PyxTopicMessageRecord {
  int32_t messageType = 0;
  std::string_view payload;
  int32_t payloadLength = 0;
  int64_t sequence = 0;
  int64_t sendTs = 0;
  bool encrypted = false;
  std::string_view customType;
};

// Writes and reads both records through one reused message wrapper per
// type, so that a stream of records does not allocate once the buffers fit.
class PyxTopicRecords {
 public:
  PyxTopicRecords();

  // Replaces `out` with the TopicMetadata of `topic` (metadata empty).
  void writeMetadata(std::string_view topic, std::string& out);
  // The topic of a TopicMetadata; false when the bytes do not parse (an
  // empty text parses, with an empty topic).
  bool readMetadata(std::string_view bytes, std::string& topic);

  // Replaces `out` with the StreamMessageProtocol of `record`.
  void writeMessage(const PyxTopicMessageRecord& record, std::string& out);
  // False when the bytes do not parse as a StreamMessageProtocol.
  bool readMessage(std::string_view bytes, PyxTopicMessageRecord& record);

 private:
  commons::ProtobufMessage metadata_;
  // Only written, so it never carries fields of a parsed record.
  commons::ProtobufMessage outgoing_;
  // Only parsed into; what readMessage's views point into.
  commons::ProtobufMessage incoming_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CHANNEL_TOPIC_RECORDS_H
