#include "report/report_packet_header.h"

#include "base/packer.h"

namespace zorva::report {

std::string encodeReportPacket(const ReportPacketHeader& header, std::string_view payload) {
  if (header.carriesPayloadLength() && payload.size() > UINT16_MAX) return {};
  ::commons::packer pk;
  pk.pushUint8(header.type);
  pk.pushUint8(header.qos);
  pk.pushUint32(header.seq);
  pk.pushUint32(header.sentTime);
  pk.pushUint32(header.vendorId);
  pk.pushUint32(header.channelId);
  if (header.carriesPayloadLength()) pk.pushUint16(static_cast<uint16_t>(payload.size()));
  pk.pushRaw(payload.data(), payload.size());
  if (!pk.pack()) return {};
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

std::optional<ReportPacketHeader> decodeReportAckBody(std::span<const uint8_t> body) {
  if (body.size() != ReportPacketHeader::kSize) return std::nullopt;
  ::commons::unpacker up(body.data(), body.size());
  ReportPacketHeader h;
  h.type = up.popUint8();
  h.qos = up.popUint8();
  h.seq = up.popUint32();
  h.sentTime = up.popUint32();
  h.vendorId = up.popUint32();
  h.channelId = up.popUint32();
  if (!up.ok() || up.remaining() != 0) return std::nullopt;
  return h;
}

std::optional<ReportPacketHeader> decodeReportAckFrame(std::span<const uint8_t> frame) {
  ::commons::unpacker up(frame.data(), frame.size());
  const uint32_t length = up.popLength();
  if (!up.ok() || length != frame.size()) return std::nullopt;
  return decodeReportAckBody(frame.subspan(frame.size() - up.remaining()));
}

}  // namespace zorva::report
