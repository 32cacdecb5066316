// Decoding every sync protocol message from outside bytes. The first byte
// picks the message type, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "crdt_client/proxy_client/crsync.pb-c.h"
#include "crdt_client/proxy_client/message_holder.h"
#include "crdt_client/proxy_client/quorvel.pb-c.h"

namespace {

const ProtobufCMessageDescriptor* const kSyncFuzzTypes[] = {
    &crsync__sync_message__descriptor,       &crsync__establish_request__descriptor,
    &crsync__establish_response__descriptor, &crsync__ticket_event__descriptor,
    &crsync__permission_event__descriptor,   &crsync__database_request__descriptor,
    &crsync__keepalive_event__descriptor,    &crsync__shakehand__descriptor,
    &crsync__query_doc_request__descriptor,  &crsync__query_doc_response__descriptor,
    &crsync__range_docs_response__descriptor, &crsync__get_doc_response__descriptor,
    &crsync__n1_qlquery_response__descriptor, &quorvel__shake_hand_request__descriptor,
    &quorvel__shake_hand_response__descriptor, &quorvel__renew_key_response__descriptor,
};

void syncMessagesCheck(bool ok) {
  if (!ok) std::abort();
}

std::string syncMessagesPack(const ProtobufCMessage* m) {
  std::string out(protobuf_c_message_get_packed_size(m), '\0');
  const size_t written = protobuf_c_message_pack(m, reinterpret_cast<uint8_t*>(out.data()));
  syncMessagesCheck(written == out.size());
  return out;
}

// protobuf-c keeps a field number 0 spelled with a multi-byte tag as an
// unknown field, writes it back in one byte, and then refuses that byte: a
// quirk of the library, outside the fixed-point contract below.
bool syncMessagesHasFieldZero(const ProtobufCMessage* m) {
  for (size_t i = 0; i < m->n_unknown_fields; ++i) {
    if (m->unknown_fields[i].tag == 0) return true;
  }
  const ProtobufCMessageDescriptor* d = m->descriptor;
  const auto* base = reinterpret_cast<const uint8_t*>(m);
  for (unsigned f = 0; f < d->n_fields; ++f) {
    const ProtobufCFieldDescriptor& field = d->fields[f];
    if (field.type != PROTOBUF_C_TYPE_MESSAGE) continue;
    if (field.label == PROTOBUF_C_LABEL_REPEATED) {
      const size_t n = *reinterpret_cast<const size_t*>(base + field.quantifier_offset);
      const auto* items = *reinterpret_cast<ProtobufCMessage* const* const*>(base + field.offset);
      for (size_t k = 0; k < n; ++k) {
        if (syncMessagesHasFieldZero(items[k])) return true;
      }
    } else {
      const auto* sub = *reinterpret_cast<ProtobufCMessage* const*>(base + field.offset);
      if (sub != nullptr && syncMessagesHasFieldZero(sub)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::crdt_client::MessageHolder;
  if (size == 0) return 0;
  constexpr size_t kTypes = sizeof(kSyncFuzzTypes) / sizeof(kSyncFuzzTypes[0]);
  const ProtobufCMessageDescriptor& type = *kSyncFuzzTypes[data[0] % kTypes];
  MessageHolder holder;
  if (!holder.decode(type, std::span<const uint8_t>(data + 1, size - 1))) {
    syncMessagesCheck(holder.empty() && holder.as<ProtobufCMessage>(type) == nullptr);
    return 0;
  }
  const auto* message = holder.as<ProtobufCMessage>(type);
  syncMessagesCheck(message != nullptr);
  // Whatever decoded re-encodes, and the re-encoding is a fixed point.
  const std::string once = syncMessagesPack(message);
  if (syncMessagesHasFieldZero(message)) return 0;
  MessageHolder again;
  syncMessagesCheck(again.decode(type, std::span<const uint8_t>(
                                           reinterpret_cast<const uint8_t*>(once.data()), once.size())));
  syncMessagesCheck(syncMessagesPack(again.as<ProtobufCMessage>(type)) == once);
  return 0;
}
