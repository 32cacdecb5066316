// Report bodies and report messages over arbitrary bytes. The first byte
// picks one of the report schema types; the rest is unpacked as that type
// and as a report envelope. Contracts: unpacking never crashes, leaks or
// reads past the bytes; the known fields of what unpacks pack to bytes that
// unpack to a message packing the same way again; an envelope read back repacks to a body that
// reads as the same envelope; the message wrapper agrees with unpack on
// whether the bytes parse, and holds no string value after a refusal.
#include "fakes/report_schemas.h"

#include <protobuf-c/protobuf-c.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/protobuf_message.h"
#include "fuzz/fuzz_support.h"
#include "report/report_envelope.h"

namespace {

struct ReportSchemasFuzzFree {
  void operator()(ProtobufCMessage* m) const { protobuf_c_message_free_unpacked(m, nullptr); }
};
using ReportSchemasFuzzMessage = std::unique_ptr<ProtobufCMessage, ReportSchemasFuzzFree>;

std::string reportSchemasFuzzPack(const ProtobufCMessage* m) {
  std::string out(protobuf_c_message_get_packed_size(m), '\0');
  const size_t n = protobuf_c_message_pack(m, reinterpret_cast<uint8_t*>(out.data()));
  zorva::fuzz::check(n == out.size(), "pack wrote other than its packed size");
  return out;
}

// Sets aside the unknown fields of `m` and of every message nested in it,
// noting each count in `kept` so that restore puts them back before free.
void reportSchemasFuzzHideUnknown(ProtobufCMessage* m,
                                  std::vector<std::pair<ProtobufCMessage*, unsigned>>& kept) {
  kept.emplace_back(m, m->n_unknown_fields);
  m->n_unknown_fields = 0;
  const ProtobufCMessageDescriptor& d = *m->descriptor;
  for (unsigned k = 0; k < d.n_fields; ++k) {
    const ProtobufCFieldDescriptor& f = d.fields[k];
    if (f.type != PROTOBUF_C_TYPE_MESSAGE) continue;
    char* at = reinterpret_cast<char*>(m) + f.offset;
    if (f.label == PROTOBUF_C_LABEL_REPEATED) {
      const size_t n = *reinterpret_cast<size_t*>(reinterpret_cast<char*>(m) + f.quantifier_offset);
      ProtobufCMessage** items = *reinterpret_cast<ProtobufCMessage***>(at);
      for (size_t i = 0; i < n; ++i) reportSchemasFuzzHideUnknown(items[i], kept);
    } else if (ProtobufCMessage* inner = *reinterpret_cast<ProtobufCMessage**>(at)) {
      reportSchemasFuzzHideUnknown(inner, kept);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  if (size == 0) return 0;
  const auto types = zorva::fakes::reportSchemaTypes();
  const ProtobufCMessageDescriptor& type = *types[data[0] % types.size()];
  const uint8_t* bytes = data + 1;
  const size_t len = size - 1;

  ReportSchemasFuzzMessage m(protobuf_c_message_unpack(&type, nullptr, len, bytes));
  zorva::commons::ProtobufMessage wrapper(type);
  const bool parsed = wrapper.parseFromString(std::span<const uint8_t>(bytes, len));
  check(parsed == (m != nullptr || len == 0), "wrapper and unpack disagree");
  if (m) {
    // Unknown fields are left out of the round trip: the unpacker keeps a
    // field number 0 written as an overlong key, which it refuses once
    // packed in the short form.
    std::vector<std::pair<ProtobufCMessage*, unsigned>> kept;
    reportSchemasFuzzHideUnknown(m.get(), kept);
    const std::string packed = reportSchemasFuzzPack(m.get());
    for (const auto& [message, count] : kept) message->n_unknown_fields = count;
    ReportSchemasFuzzMessage again(protobuf_c_message_unpack(
        &type, nullptr, packed.size(), reinterpret_cast<const uint8_t*>(packed.data())));
    check(again != nullptr, "a packed message does not unpack");
    check(reportSchemasFuzzPack(again.get()) == packed, "repacking changes the bytes");
  } else if (!parsed) {
    for (unsigned k = 0; k < type.n_fields; ++k) {
      const ProtobufCFieldDescriptor& f = type.fields[k];
      if (f.type != PROTOBUF_C_TYPE_STRING && f.type != PROTOBUF_C_TYPE_BYTES) continue;
      check(wrapper.field(f.name).empty(), "a refused parse left a value");
    }
  }

  if (parsed) {
    // Lists reached by name hold what the parse gave, and a repack carries
    // them unchanged.
    zorva::commons::ProtobufMessage other(type);
    const bool reparsed = other.parseFromString(wrapper.serializeToString());
    for (unsigned k = 0; k < type.n_fields; ++k) {
      const ProtobufCFieldDescriptor& f = type.fields[k];
      if (f.label != PROTOBUF_C_LABEL_REPEATED ||
          (f.type != PROTOBUF_C_TYPE_STRING && f.type != PROTOBUF_C_TYPE_BYTES)) {
        continue;
      }
      const std::vector<std::string>* list = wrapper.repeatedField(f.name);
      check(list != nullptr, "a repeated field is not reached by name");
      size_t count = 0;
      std::memcpy(&count, reinterpret_cast<const char*>(&wrapper.message()) + f.quantifier_offset,
                  sizeof count);
      check(list->size() == count, "a list read by name lost elements");
      // A message with unknown fields may not reparse (see above).
      if (reparsed) check(*other.repeatedField(f.name) == *list, "a list does not round trip");
    }
  }

  const auto envelope = zorva::report::unpackEnvelope(std::span<const uint8_t>(bytes, len));
  if (envelope) {
    const auto back =
        zorva::report::unpackEnvelope(zorva::report::packEnvelope(envelope->id, envelope->msg));
    check(back && back->id == envelope->id && back->msg == envelope->msg,
          "envelope does not round trip");
  }
  return 0;
}
