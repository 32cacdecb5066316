// Owner of one received protocol message, decoded by the generated protobuf-c
// code. A holder is either empty or holds a message of exactly one type;
// readers ask for the type they expect and get nothing for any other.
#ifndef ZP_CRDT_CLIENT_PROXY_CLIENT_MESSAGE_HOLDER_H
#define ZP_CRDT_CLIENT_PROXY_CLIENT_MESSAGE_HOLDER_H

#include <protobuf-c/protobuf-c.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace zorva::crdt_client {

// The blocks of the bump allocator behind one decoded message: the message
// and everything it points to live in them and go with the holder at once.
struct DecodeBlock;

class MessageHolder {
 public:
  // At most this many bytes per body byte, plus kDecodeSlackBytes, are
  // allocated while decoding, so a peer cannot make a decode allocate out of
  // proportion to what it sent; a body needing more is refused as
  // undecodable. The densest message, empty nested messages of two wire
  // bytes each, needs about 84: a struct and its pointer plus the decoder's
  // scratch records.
  static constexpr size_t kDecodeBytesPerBodyByte = 128;
  static constexpr size_t kDecodeSlackBytes = 4096;

  // Small messages are decoded into the holder itself, with no allocation;
  // larger ones spill into heap blocks.
  static constexpr size_t kInlineBytes = 1024;

  // The message may live inside the holder: it is neither copied nor moved.
  MessageHolder() = default;
  ~MessageHolder();
  MessageHolder(const MessageHolder&) = delete;
  MessageHolder& operator=(const MessageHolder&) = delete;

  // Decodes `body` as a message of `descriptor`'s type, replacing what the
  // holder held. False, leaving the holder empty, when it does not decode.
  bool decode(const ProtobufCMessageDescriptor& descriptor, std::span<const uint8_t> body);

  bool empty() const { return message_ == nullptr; }

  // The held message when it is of `descriptor`'s type, else null. T is the
  // generated struct of that type. Valid while the holder lives and is not
  // decoded into again.
  template <class T>
  const T* as(const ProtobufCMessageDescriptor& descriptor) const {
    if (message_ == nullptr || message_->descriptor != &descriptor) return nullptr;
    return reinterpret_cast<const T*>(message_);
  }

 private:
  void release();

  ProtobufCMessage* message_ = nullptr;
  DecodeBlock* blocks_ = nullptr;
  alignas(std::max_align_t) std::byte inline_[kInlineBytes];
};

}  // namespace zorva::crdt_client

#endif  // ZP_CRDT_CLIENT_PROXY_CLIENT_MESSAGE_HOLDER_H
