#include "rtc/audio_stream_reports.h"

#include "base/packer.h"

namespace zorva::rtc {

void PeerStatsReportPacket::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(channel);
  pk.pushUint32(localUid);
  pk.pushUint32(remoteUid);
  pk.pushUint32(windowFirst);
  pk.pushUint16(windowSpan);
  pk.pushUint16(windowLength);
  pk.pushUint64(windowStart);
  pk.pushUint16(networkDelay);
  pk.pushUint16(jitter);
  pk.pushUint16(loss);
  pk.pushUint16(peerValue);
  pk.pushUint16(endToEndDelay);
}

void PeerStatsReportPacket::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  channel = up.popUint32();
  localUid = up.popUint32();
  remoteUid = up.popUint32();
  windowFirst = up.popUint32();
  windowSpan = up.popUint16();
  windowLength = up.popUint16();
  windowStart = up.popUint64();
  networkDelay = up.popUint16();
  jitter = up.popUint16();
  loss = up.popUint16();
  peerValue = up.popUint16();
  endToEndDelay = up.popUint16();
}

bool PeerStatsReportPacket::parse(std::span<const uint8_t> bytes, PeerStatsReportPacket& out) {
  ::commons::unpacker up(bytes.data(), bytes.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  if (!up.readHeader(service, uri) || service != kService || uri != kUri) return false;
  // The layout is fixed, and the message's own length must be the bytes':
  // a shorter one would have whatever follows it read as this message's
  // fields. The short length form is the one a sender writes for it.
  ::commons::unpacker prefix(bytes.data(), bytes.size());
  if (bytes.size() != kFramedSize || prefix.popLength() != bytes.size()) return false;
  out.unmarshall(up);
  return up.ok() && up.remaining() == 0;
}

}  // namespace zorva::rtc
