// Owner of one protobuf-c message of a given type, whose string and bytes
// fields are set and read by name (the names of the type's descriptor, case
// ignored) and whose scalar fields are set and read on the generated record.
//
// The message and everything it points to live in memory the wrapper keeps
// and reuses: values set by name are copied into per-field buffers, and a
// parse unpacks into a bump arena that the next parse rewinds. So a wrapper
// reused for a stream of messages of similar size stops allocating once its
// buffers have grown to fit.
//
// Thread: one caller at a time.
#ifndef ZP_COMMONS_PROTOBUF_MESSAGE_H
#define ZP_COMMONS_PROTOBUF_MESSAGE_H

#include <protobuf-c/protobuf-c.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::commons {

class ProtobufMessage {
 public:
  // A default message (every field at its zero value) of `descriptor`'s
  // type. The descriptor is a generated one and outlives the wrapper.
  explicit ProtobufMessage(const ProtobufCMessageDescriptor& descriptor);
  ~ProtobufMessage();
  ProtobufMessage(const ProtobufMessage&) = delete;
  ProtobufMessage& operator=(const ProtobufMessage&) = delete;

  const ProtobufCMessageDescriptor& descriptor() const { return descriptor_; }

  // The generated record, for scalar fields. T is the generated struct of
  // the wrapper's type. Valid until the next parse or clear; string and
  // bytes members must be set through setField, never on the record.
  template <class T>
  T& record() {
    return *reinterpret_cast<T*>(message_);
  }
  template <class T>
  const T& record() const {
    return *reinterpret_cast<const T*>(message_);
  }
  const ProtobufCMessage& message() const { return *message_; }

  // Sets the singular string or bytes field called `name` (the first field
  // of the descriptor whose name matches with case ignored) to a copy of
  // `value`. False, the message unchanged, when no such field exists, the
  // field is of another type or label, or a string value holds a NUL.
  bool setField(std::string_view name, std::string_view value);
  // The value of the singular string or bytes field called `name`; empty
  // when the field is absent, unset or of another kind. Points into the
  // wrapper until the next set of that field, parse or clear.
  std::string_view field(std::string_view name) const;

  // Replaces `out` with the packed message (the standard wire format); its
  // capacity is reused.
  void serializeToString(std::string& out) const;
  std::string serializeToString() const;

  // Replaces the message with the one `bytes` encode; empty bytes give a
  // default message. False when the bytes do not parse as the wrapper's
  // type: the message is then a default one.
  bool parseFromString(std::span<const uint8_t> bytes);
  bool parseFromString(std::string_view bytes);

  // Back to a default message.
  void clear();

  // The arena's capacity in bytes, for the tests of its reuse.
  size_t arenaCapacityForTest() const;

 private:
  struct Arena;

  // The descriptor's singular string or bytes field called `name`, or null.
  const ProtobufCFieldDescriptor* findTextField(std::string_view name) const;
  void resetToDefault();

  const ProtobufCMessageDescriptor& descriptor_;
  std::unique_ptr<Arena> arena_;
  // Lives in the arena; never null.
  ProtobufCMessage* message_ = nullptr;
  // Backing store of the values set by name, one per field of the
  // descriptor (by field index).
  std::vector<std::string> values_;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_PROTOBUF_MESSAGE_H
