// What the local user feeds its uplink's congestion-control sender from
// the connection: received transport-wide feedback and RTCP (SSRCs
// translated to the connection's local ones), control packets, and the
// outgoing audio frames.
//
// Threading: main queue (the connection's receive and send paths).
#ifndef ZP_RTC_LOCAL_USER_UPLINK_PACKET_FEED_H
#define ZP_RTC_LOCAL_USER_UPLINK_PACKET_FEED_H

#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "rtc/local_user/rtcp_ssrc_rewrite.h"

namespace zorva::rtc {

class ICongestionControlSender;
struct SAudioFrame;

// A packet the connection received for the uplink: its sender, whether the
// connection found it to be transport-wide feedback, and its bytes (an RTCP
// packet's SSRCs are rewritten in place).
struct ReceivedUplinkPacket {
  uint32_t uid = 0;
  bool transportFeedback = false;
  std::span<uint8_t> bytes;
};

// A control packet of the call: its type and bytes.
struct UplinkControlPacket {
  int32_t type = 0;
  std::span<const uint8_t> bytes;
};

class UplinkPacketFeed {
 public:
  // Control packet types the call's packet receiver reads.
  static constexpr int32_t kFirstCallControlType = 100;
  static constexpr int32_t kLastCallControlType = 102;
  // The congestion-control types whose feedback is transport-wide.
  static constexpr int kTransportWideCcTypeA = 0;
  static constexpr int kTransportWideCcTypeB = 2;
  // The frame kind whose sending the sender is told.
  static constexpr uint8_t kReportedFrameKind = 2;

  struct Hooks {
    // The uplink's sender now; null when there is none.
    std::function<ICongestionControlSender*()> sender;
    // The connection's congestion-control type.
    std::function<int()> ccType;
    // The connection's local SSRC of a remote user's SSRC.
    RtcpSsrcTranslator translator;
  };
  // Offered every received packet before the sender; true when it took the
  // packet.
  using PacketObserver = std::function<bool(const ReceivedUplinkPacket&)>;

  explicit UplinkPacketFeed(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Replaces the observer; empty: none.
  void setTransportPacketObserver(PacketObserver observer) { observer_ = std::move(observer); }
  bool hasTransportPacketObserver() const { return static_cast<bool>(observer_); }

  // 0 when the packet was taken (by the observer or the sender), 1 when
  // there is no sender. Transport-wide feedback goes to the transport
  // controller under congestion-control types 0 and 2; everything else is
  // RTCP for the call's packet receiver. An RTCP packet whose first header
  // does not parse is logged and dropped.
  int onReceivedPacket(const ReceivedUplinkPacket& packet);
  // Types 100 to 102 go to the call's packet receiver; others are ignored.
  // Always 0.
  int onControlPacket(const UplinkControlPacket& packet);
  // An outgoing frame of kind 2 is reported to the sender.
  void onAudioFrameSent(const SAudioFrame& frame);

 private:
  ICongestionControlSender* sender() const { return hooks_.sender ? hooks_.sender() : nullptr; }

  Hooks hooks_;
  PacketObserver observer_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_LOCAL_USER_UPLINK_PACKET_FEED_H
