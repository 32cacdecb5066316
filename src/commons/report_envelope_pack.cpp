#include "commons/report_envelope_pack.h"

#include <protobuf-c/protobuf-c.h>

#include <cstring>

#include "commons/proto/message.pb-c.h"

namespace zorva::commons {

namespace {

// Wire tags of the envelope's two fields: (number << 3) | wire type.
constexpr uint8_t kEnvelopeIdTag = (1 << 3) | 0;   // varint
constexpr uint8_t kEnvelopeMsgTag = (2 << 3) | 2;  // length-delimited

// Writes `v` as a base-128 varint at `at`; the number of bytes written (at
// most 10).
size_t putVarint(uint64_t v, uint8_t* at) {
  size_t n = 0;
  while (v >= 0x80) {
    at[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  at[n++] = static_cast<uint8_t>(v);
  return n;
}

}  // namespace

void packEnvelope(int32_t id, std::string_view inner, std::string& out) {
  // The envelope only borrows `inner` while it is packed: the inner bytes
  // are written once, straight into `out`.
  Zorva__Pb__Message__Message envelope = ZORVA__PB__MESSAGE__MESSAGE__INIT;
  envelope.id = id;
  if (!inner.empty()) {
    envelope.msg.len = inner.size();
    envelope.msg.data = reinterpret_cast<uint8_t*>(const_cast<char*>(inner.data()));
  }
  out.resize(zorva__pb__message__message__get_packed_size(&envelope));
  if (!out.empty()) {
    zorva__pb__message__message__pack(&envelope, reinterpret_cast<uint8_t*>(out.data()));
  }
}

std::string packEnvelope(int32_t id, std::string_view inner) {
  std::string out;
  packEnvelope(id, inner, out);
  return out;
}

std::string packEnvelope(int32_t id, const ProtobufCMessage& inner) {
  std::string out;
  packEnvelope(id, inner, out);
  return out;
}

void packEnvelope(int32_t id, const ProtobufCMessage& inner, std::string& out) {
  const size_t innerSize = protobuf_c_message_get_packed_size(&inner);
  // The fields as the envelope's own packer writes them: a zero id and an
  // empty body are left out, and a negative id takes ten bytes (an int32
  // is sign-extended on the wire).
  uint8_t head[2 + 10 + 10];
  size_t n = 0;
  if (id != 0) {
    head[n++] = kEnvelopeIdTag;
    n += putVarint(static_cast<uint64_t>(static_cast<int64_t>(id)), head + n);
  }
  if (innerSize != 0) {
    head[n++] = kEnvelopeMsgTag;
    n += putVarint(innerSize, head + n);
  }
  out.resize(n + innerSize);
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(bytes, head, n);
  if (innerSize != 0) protobuf_c_message_pack(&inner, bytes + n);
}

}  // namespace zorva::commons
