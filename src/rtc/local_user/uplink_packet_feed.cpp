/*
 * Routes received uplink feedback and sent-frame reports to the congestion control sender, which
 * is fetched anew for each call and may be null.
 */
#include "rtc/local_user/uplink_packet_feed.h"

#include <utility>

#include "base/log/log.h"
#include "rtc/cc_sender.h"
#include "rtc/media_transport/media_records.h"

namespace zorva::rtc {

int UplinkPacketFeed::onReceivedPacket(const ReceivedUplinkPacket& packet) {
  // The observer comes first, and a true answer consumes the packet.
  if (observer_ && observer_(packet)) return 0;
  ICongestionControlSender* cc = sender();
  if (cc == nullptr) return 1;
  const int ccType = hooks_.ccType ? hooks_.ccType() : 0;
  // Handed over whole, without SSRC translation; with another ccType it takes the RTCP path below.
  if (packet.transportFeedback && (ccType == kTransportWideCcTypeA || ccType == kTransportWideCcTypeB)) {
    cc->onTransportFeedback(packet.bytes);
    return 0;
  }
  // Rewrites packet.bytes in place, so it must run before deliverPacket() for the sender to see
  // the mapped SSRCs.
  const RtcpSsrcRewriteResult walked = rewriteRtcpSsrcs(packet.bytes, packet.uid, hooks_.translator);
  if (!walked.valid) {
    base::log(base::kLogError, "Incoming invalid RTCP packet");
    return 0;
  }
  cc->deliverPacket(packet.bytes);
  return 0;
}

int UplinkPacketFeed::onControlPacket(const UplinkControlPacket& packet) {
  // Both bounds are inclusive; other types are ignored, also with 0.
  if (packet.type < kFirstCallControlType || packet.type > kLastCallControlType) return 0;
  if (ICongestionControlSender* cc = sender()) cc->deliverPacket(packet.bytes);
  return 0;
}

void UplinkPacketFeed::onAudioFrameSent(const SAudioFrame& frame) {
  if (frame.kind != kReportedFrameKind) return;
  if (ICongestionControlSender* cc = sender()) {
    cc->onPacketSent(frame.frameTag, frame.sequence, frame.payload.size());
  }
}

}  // namespace zorva::rtc
