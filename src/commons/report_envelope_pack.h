// Packing of the report envelope, the outer message (package
// zorva.pb.message) of every report body:
//
//   field 1  id   int32  the report's kind: 1 for counter reports, else the
//                        id of the event or metadata record
//   field 2  msg  bytes  the packed inner message; left unset (not written)
//                        when the inner message packs to no bytes
//
// Here rather than in the report layer so that the tracer's metadata records,
// which pack themselves, share it. Thread: any; no state.
#ifndef ZP_COMMONS_REPORT_ENVELOPE_PACK_H
#define ZP_COMMONS_REPORT_ENVELOPE_PACK_H

#include <cstdint>
#include <string>
#include <string_view>

struct ProtobufCMessage;

namespace zorva::commons {

// Replaces `out` with the packed envelope of `id` around `inner` (the bytes
// of an already packed message); its capacity is reused. An envelope of id
// 0 around no bytes packs to nothing.
void packEnvelope(int32_t id, std::string_view inner, std::string& out);
std::string packEnvelope(int32_t id, std::string_view inner);
// The same bytes, with `inner` packed straight into its place in the
// envelope: one buffer, no copy of the inner bytes.
std::string packEnvelope(int32_t id, const ProtobufCMessage& inner);
// The same into `out`, whose capacity is reused.
void packEnvelope(int32_t id, const ProtobufCMessage& inner, std::string& out);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_REPORT_ENVELOPE_PACK_H
