// Owner of one protobuf-c message of a given type, whose string and bytes
// fields (single or repeated) are set and read by name (the names of the
// type's descriptor, ASCII case ignored), whose repeated message fields take
// child messages by name, and whose scalar fields are set and read on the
// generated record.
//
// The message and everything it points to live in memory the wrapper keeps
// and reuses: values set by name are copied into per-field buffers, lists and
// child messages into per-field bindings, and a parse unpacks into a bump
// arena that the next parse rewinds. So a wrapper reused for a stream of
// messages of similar size stops allocating once its buffers have grown to
// fit.
//
// Every field set by name, every list handed out and every child added is
// written back into the record when the message is packed, so such a value
// wins over one written into that field directly on the record. There is
// one store per field: two spellings of one name reach the same store, and
// the later write wins.
//
// Thread: one caller at a time, const calls included (packing writes the
// record).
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

  // Sets the singular string or bytes field called `name` (the first single
  // string or bytes field of the descriptor, in declaration order, whose name
  // matches with ASCII case ignored) to a copy of `value`. An empty string
  // is sent as an empty string, empty bytes as no bytes. False, the message
  // unchanged, when no such field exists or a string value holds a NUL.
  bool setField(std::string_view name, std::string_view value);
  // The value of the singular string or bytes field called `name`; empty
  // when the field is absent, unset or of another kind. Points into the
  // wrapper until the next set of that field, parse or clear.
  std::string_view field(std::string_view name) const;

  // The field setField and field take for `name`, or null: found once, it
  // spares a caller of many messages the search by name. Valid as long as
  // the descriptor.
  const ProtobufCFieldDescriptor* textField(std::string_view name) const;
  // As the by-name forms, for a field textField gave for this type; false
  // (or empty) for a null or foreign field.
  bool setField(const ProtobufCFieldDescriptor* field, std::string_view value);
  std::string_view field(const ProtobufCFieldDescriptor* field) const;

  // Sets the single number field called `name` (any integer, enum, bool or
  // floating type; the first such field whose name matches as for
  // setField) to `value`, converted to the field's type as a C assignment
  // converts it (bool: non-zero is true). False, the message unchanged,
  // when there is no such field. For packers that fill a message by field
  // name; code that knows the type writes the record instead.
  bool setInt(std::string_view name, int64_t value);
  bool setUint(std::string_view name, uint64_t value);
  // The field setInt takes for `name`, or null; found once, as textField.
  const ProtobufCFieldDescriptor* numberField(std::string_view name) const;
  // As setInt by name, for a field numberField gave for this type; false
  // for a null or foreign field.
  bool setInt(const ProtobufCFieldDescriptor* field, int64_t value);

  // The elements of the repeated string or bytes field called `name` (the
  // first such field whose name matches as for setField), for the caller to
  // read and change; null when there is none. The first call after a parse
  // or clear copies the field's elements. The list is written back into the
  // message when it is packed: an empty list sends nothing, and a string
  // element is sent up to its first NUL. Valid until the next parse or
  // clear.
  std::vector<std::string>* repeatedField(std::string_view name);
  // The field repeatedField takes for `name`, or null; found once, as
  // textField.
  const ProtobufCFieldDescriptor* repeatedTextField(std::string_view name) const;
  // As repeatedField by name, for a field repeatedTextField gave for this
  // type; null for a null or foreign field.
  std::vector<std::string>* repeatedField(const ProtobufCFieldDescriptor* field);

  // Appends a default message to the repeated message field called `name`
  // (matched as for setField) and returns its wrapper, owned by this one, for
  // the caller to fill; null when there is no such field. The elements the
  // field held already (after a parse) stay before it. Valid until the next
  // parse or clear of this wrapper.
  ProtobufMessage* addMessage(std::string_view name);

  // Replaces `out` with the packed message (the standard wire format),
  // after writing back every value set by name, list and child; its
  // capacity is reused. A message that packs to no bytes empties `out`.
  void serializeToString(std::string& out) const;
  std::string serializeToString() const;
  // The message with every value set by name, list and child written back,
  // for a caller that packs it itself. Valid until the next change, parse
  // or clear.
  const ProtobufCMessage& committed() const;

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
  struct FieldIndex;
  struct Binding;
  struct Slot {
    std::string value;
    // Set by name since the last parse or clear: written back when packed.
    bool set = false;
  };
  enum class Kind { kText, kNumber, kRepeatedText, kRepeatedMessage };

  // True for a field of this type's descriptor.
  bool owns(const ProtobufCFieldDescriptor* field) const;
  const ProtobufCFieldDescriptor* findField(std::string_view name, Kind kind) const;
  template <class V>
  bool setNumber(const ProtobufCFieldDescriptor* field, V value);
  Binding& bindingFor(const ProtobufCFieldDescriptor& field);
  void forgetOneofSiblings(const ProtobufCFieldDescriptor& field);
  void writeSingle(const ProtobufCFieldDescriptor& field, const std::string& value) const;
  // Writes every value set by name, list and child into the record. Changes
  // no value the wrapper answers, only where the record points.
  void commit() const;
  void resetToDefault();

  const ProtobufCMessageDescriptor& descriptor_;
  // Shared by every wrapper of the descriptor; immutable once built.
  const FieldIndex& index_;
  std::unique_ptr<Arena> arena_;
  // Lives in the arena; never null.
  ProtobufCMessage* message_ = nullptr;
  // Backing store of the values set by name, one per field of the
  // descriptor (by field index).
  std::vector<Slot> values_;
  // Lists and children, one per repeated field reached by name; kept across
  // clears so that their buffers are reused. Mutable: packing rebuilds the
  // arrays the record points to.
  mutable std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_PROTOBUF_MESSAGE_H
