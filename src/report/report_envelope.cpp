/*
 * Packs a report message into its id-carrying envelope and parses such envelopes back into an id
 * and the raw inner bytes.
 */
#include "report/report_envelope.h"

#include <memory>

#include "commons/proto/counter.pb-c.h"
#include "commons/proto/message.pb-c.h"
#include "commons/protobuf_message.h"

namespace zorva::report {

namespace {

struct EnvelopeDeleter {
  void operator()(Zorva__Pb__Message__Message* m) const {
    zorva__pb__message__message__free_unpacked(m, nullptr);
  }
};

}  // namespace

std::string packReport(int32_t id, const commons::ProtobufMessage& message) {
  return packEnvelope(id, message.serializeToString());
}

std::string packCounterEnvelope(const commons::ProtobufMessage& counter) {
  // Compares descriptor addresses, which works because protobuf-c generates one descriptor object
  // per message type.
  if (&counter.descriptor() != &zorva__pb__counter__counter__descriptor) return {};
  return packReport(kCounterReportId, counter);
}

std::optional<ReportEnvelope> unpackEnvelope(std::span<const uint8_t> body) {
  // The null allocator selects the protobuf-c default, and the deleter passes null too, so memory
  // is freed by the allocator that made it.
  std::unique_ptr<Zorva__Pb__Message__Message, EnvelopeDeleter> envelope(
      zorva__pb__message__message__unpack(nullptr, body.size(), body.data()));
  if (!envelope) return std::nullopt;
  ReportEnvelope out;
  out.id = envelope->id;
  // An absent field has no data pointer to copy from. Absent and empty both come out as an empty
  // msg.
  if (envelope->msg.len > 0) {
    out.msg.assign(reinterpret_cast<const char*>(envelope->msg.data), envelope->msg.len);
  }
  return out;
}

std::optional<ReportEnvelope> unpackEnvelope(std::string_view body) {
  return unpackEnvelope(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

}  // namespace zorva::report
