// The metering packet as a media edge reads it, from arbitrary bytes: the
// packet with the round-trip contracts of packetRoundTrip, then its payload
// as a metering report through the message wrapper, which must pack again
// and read back unless it kept unknown fields: the unpacker keeps a field-0
// key written in over-long form as unknown and packs it short, which no
// reader takes (the report schemas' target has the same exception).
#include <protobuf-c/protobuf-c.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "commons/proto/metering_report.pb-c.h"
#include "commons/protobuf_message.h"
#include "fuzz/fuzz_support.h"
#include "report/metering_packet.h"

namespace {

bool meteringFuzzHasUnknown(const ProtobufCMessage* m) {
  if (m == nullptr) return false;
  if (m->n_unknown_fields > 0) return true;
  const ProtobufCMessageDescriptor& type = *m->descriptor;
  for (unsigned k = 0; k < type.n_fields; ++k) {
    const ProtobufCFieldDescriptor& f = type.fields[k];
    if (f.type != PROTOBUF_C_TYPE_MESSAGE) continue;
    const char* at = reinterpret_cast<const char*>(m) + f.offset;
    if (f.label == PROTOBUF_C_LABEL_REPEATED) {
      size_t n = 0;
      std::memcpy(&n, reinterpret_cast<const char*>(m) + f.quantifier_offset, sizeof n);
      ProtobufCMessage* const* items = nullptr;
      std::memcpy(&items, at, sizeof items);
      for (size_t i = 0; i < n; ++i) {
        if (meteringFuzzHasUnknown(items[i])) return true;
      }
    } else {
      const ProtobufCMessage* inner = nullptr;
      std::memcpy(&inner, at, sizeof inner);
      if (meteringFuzzHasUnknown(inner)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  zorva::fuzz::packetRoundTrip<zorva::report::MeteringPacket>(body);

  ::commons::unpacker up(data, size);
  zorva::report::MeteringPacket packet;
  packet.unmarshall(up);
  if (!up.ok()) return 0;
  zorva::commons::ProtobufMessage report(zorva__pb__metering_report__metering_report__descriptor);
  if (!report.parseFromString(packet.payload)) return 0;
  const std::string again = report.serializeToString();
  if (meteringFuzzHasUnknown(&report.message())) return 0;
  zorva::commons::ProtobufMessage back(zorva__pb__metering_report__metering_report__descriptor);
  zorva::fuzz::check(back.parseFromString(again), "a packed report does not read again");
  zorva::fuzz::check(back.serializeToString() == again, "a report packs differently twice");
  return 0;
}
