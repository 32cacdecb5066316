// Event-log records of RTP, RTCP and audio streams. The call, the voice
// channel and the RTCP sender make them and hand them to the engine's event
// log (which, in this system, discards them). Each is plain data once made.
#ifndef ZP_WEBRTC_MODULES_RTP_RTCP_RTC_EVENT_RECORDS_H
#define ZP_WEBRTC_MODULES_RTP_RTCP_RTC_EVENT_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "webrtc/rtc_base/event_log.h"

namespace webrtc {
namespace rtclog {

struct RtpExtensionEntry {
  std::string uri;
  int id = 0;
  bool operator==(const RtpExtensionEntry&) const = default;
};

// A stream's configuration as the log records it.
struct StreamConfig {
  uint32_t local_ssrc = 0;
  uint32_t remote_ssrc = 0;
  std::string rsid;
  bool remb = false;
  std::vector<RtpExtensionEntry> rtp_extensions;
  int rtcp_mode = 2;
  bool operator==(const StreamConfig&) const = default;
};

}  // namespace rtclog

// Type 14: one delivered RTP packet, its header only.
class RtcEventRtpPacketIncoming final : public RtcEvent {
 public:
  explicit RtcEventRtpPacketIncoming(const RtpPacketReceived& packet);
  Type GetType() const override { return Type::kRtpPacketIncoming; }
  std::unique_ptr<RtcEvent> Copy() const override;

  // Header fields, extension entries and header bytes; no payload or padding.
  const RtpPacket& header() const { return header_; }
  // Of the whole packet: headers, payload and padding.
  size_t packet_length() const { return packet_length_; }

 private:
  RtcEventRtpPacketIncoming(const RtcEventRtpPacketIncoming&) = default;
  const RtpPacket header_;
  const size_t packet_length_;
};

// Types 12 and 13: a copy of one RTCP compound packet.
class RtcEventRtcpPacketIncoming final : public RtcEvent {
 public:
  RtcEventRtcpPacketIncoming(const uint8_t* packet, size_t length) : packet_(packet, packet + length) {}
  Type GetType() const override { return Type::kRtcpPacketIncoming; }
  std::unique_ptr<RtcEvent> Copy() const override;
  const std::vector<uint8_t>& packet() const { return packet_; }

 private:
  RtcEventRtcpPacketIncoming(const RtcEventRtcpPacketIncoming&) = default;
  const std::vector<uint8_t> packet_;
};

class RtcEventRtcpPacketOutgoing final : public RtcEvent {
 public:
  RtcEventRtcpPacketOutgoing(const uint8_t* packet, size_t length) : packet_(packet, packet + length) {}
  Type GetType() const override { return Type::kRtcpPacketOutgoing; }
  std::unique_ptr<RtcEvent> Copy() const override;
  const std::vector<uint8_t>& packet() const { return packet_; }

 private:
  RtcEventRtcpPacketOutgoing(const RtcEventRtcpPacketOutgoing&) = default;
  const std::vector<uint8_t> packet_;
};

// Types 4 and 3: a stream's configuration when the call creates the stream.
// Each owns its configuration; a copy copies it deeply.
class RtcEventAudioSendStreamConfig final : public RtcEvent {
 public:
  explicit RtcEventAudioSendStreamConfig(std::unique_ptr<rtclog::StreamConfig> config);
  Type GetType() const override { return Type::kAudioSendStreamConfig; }
  bool IsConfigEvent() const override { return true; }
  std::unique_ptr<RtcEvent> Copy() const override;
  const rtclog::StreamConfig& config() const { return *config_; }

 private:
  RtcEventAudioSendStreamConfig(const RtcEventAudioSendStreamConfig& other);
  const std::unique_ptr<const rtclog::StreamConfig> config_;
};

class RtcEventAudioReceiveStreamConfig final : public RtcEvent {
 public:
  explicit RtcEventAudioReceiveStreamConfig(std::unique_ptr<rtclog::StreamConfig> config);
  Type GetType() const override { return Type::kAudioReceiveStreamConfig; }
  bool IsConfigEvent() const override { return true; }
  std::unique_ptr<RtcEvent> Copy() const override;
  const rtclog::StreamConfig& config() const { return *config_; }

 private:
  RtcEventAudioReceiveStreamConfig(const RtcEventAudioReceiveStreamConfig& other);
  const std::unique_ptr<const rtclog::StreamConfig> config_;
};

// Type 2: one frame played out on a stream.
class RtcEventAudioPlayout final : public RtcEvent {
 public:
  explicit RtcEventAudioPlayout(uint32_t ssrc) : ssrc_(ssrc) {}
  Type GetType() const override { return Type::kAudioPlayout; }
  std::unique_ptr<RtcEvent> Copy() const override;
  uint32_t ssrc() const { return ssrc_; }

 private:
  RtcEventAudioPlayout(const RtcEventAudioPlayout&) = default;
  const uint32_t ssrc_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_RTP_RTCP_RTC_EVENT_RECORDS_H
