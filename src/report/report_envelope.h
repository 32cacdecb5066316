// The report envelope: every event, metadata and counter report reaches the
// report service as the packed envelope `Message` (package zorva.pb.message)
// around the packed message of the report.
//
//   field 1  id   int32  the report's kind: 1 for counter reports, else the
//                        id of the event or metadata record
//   field 2  msg  bytes  the packed inner message; left unset (not written)
//                        when the inner message packs to no bytes
//
// Thread: any; the functions keep no state.
#ifndef ZP_REPORT_REPORT_ENVELOPE_H
#define ZP_REPORT_REPORT_ENVELOPE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commons/report_envelope_pack.h"

namespace zorva::commons {
class ProtobufMessage;
}

namespace zorva::report {

// The envelope id of every counter report.
inline constexpr int32_t kCounterReportId = 1;

// packEnvelope (commons/report_envelope_pack.h), reached here as before.
using commons::packEnvelope;

// Packs `message`, then the envelope of `id` around it: the report body.
std::string packReport(int32_t id, const commons::ProtobufMessage& message);

// The body of a counter report: `counter`, a zorva.pb.counter.Counter, in
// the envelope with id 1. Empty when `counter` holds another type.
std::string packCounterEnvelope(const commons::ProtobufMessage& counter);

struct ReportEnvelope {
  int32_t id = 0;
  std::string msg;
};

// The envelope a report body holds; nothing when the bytes do not parse as
// an envelope (truncated, wrong wire type, length past the end).
std::optional<ReportEnvelope> unpackEnvelope(std::span<const uint8_t> body);
std::optional<ReportEnvelope> unpackEnvelope(std::string_view body);

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_ENVELOPE_H
