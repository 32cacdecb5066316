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

std::string packReport(int32_t id, const commons::ProtobufMessage& message) {
  return packEnvelope(id, message.serializeToString());
}

std::string packCounterEnvelope(const commons::ProtobufMessage& counter) {
  if (&counter.descriptor() != &zorva__pb__counter__counter__descriptor) return {};
  return packReport(kCounterReportId, counter);
}

std::optional<ReportEnvelope> unpackEnvelope(std::span<const uint8_t> body) {
  std::unique_ptr<Zorva__Pb__Message__Message, EnvelopeDeleter> envelope(
      zorva__pb__message__message__unpack(nullptr, body.size(), body.data()));
  if (!envelope) return std::nullopt;
  ReportEnvelope out;
  out.id = envelope->id;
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
