#include "webrtc/modules/rtp_rtcp/rtc_event_records.h"

#include "webrtc/rtc_base/checks.h"

namespace webrtc {
namespace {

std::unique_ptr<const rtclog::StreamConfig> eventRecordsCopyConfig(const rtclog::StreamConfig& config) {
  return std::make_unique<const rtclog::StreamConfig>(config);
}

}  // namespace

RtcEventRtpPacketIncoming::RtcEventRtpPacketIncoming(const RtpPacketReceived& packet)
    : header_(packet.HeaderOnlyCopy()), packet_length_(packet.size()) {}

std::unique_ptr<RtcEvent> RtcEventRtpPacketIncoming::Copy() const {
  return std::unique_ptr<RtcEvent>(new RtcEventRtpPacketIncoming(*this));
}

std::unique_ptr<RtcEvent> RtcEventRtcpPacketIncoming::Copy() const {
  return std::unique_ptr<RtcEvent>(new RtcEventRtcpPacketIncoming(*this));
}

std::unique_ptr<RtcEvent> RtcEventRtcpPacketOutgoing::Copy() const {
  return std::unique_ptr<RtcEvent>(new RtcEventRtcpPacketOutgoing(*this));
}

RtcEventAudioSendStreamConfig::RtcEventAudioSendStreamConfig(std::unique_ptr<rtclog::StreamConfig> config)
    : config_(std::move(config)) {
  RTC_CHECK(config_ != nullptr);
}

RtcEventAudioSendStreamConfig::RtcEventAudioSendStreamConfig(const RtcEventAudioSendStreamConfig& other)
    : RtcEvent(other), config_(eventRecordsCopyConfig(*other.config_)) {}

std::unique_ptr<RtcEvent> RtcEventAudioSendStreamConfig::Copy() const {
  return std::unique_ptr<RtcEvent>(new RtcEventAudioSendStreamConfig(*this));
}

RtcEventAudioReceiveStreamConfig::RtcEventAudioReceiveStreamConfig(
    std::unique_ptr<rtclog::StreamConfig> config)
    : config_(std::move(config)) {
  RTC_CHECK(config_ != nullptr);
}

RtcEventAudioReceiveStreamConfig::RtcEventAudioReceiveStreamConfig(
    const RtcEventAudioReceiveStreamConfig& other)
    : RtcEvent(other), config_(eventRecordsCopyConfig(*other.config_)) {}

std::unique_ptr<RtcEvent> RtcEventAudioReceiveStreamConfig::Copy() const {
  return std::unique_ptr<RtcEvent>(new RtcEventAudioReceiveStreamConfig(*this));
}

std::unique_ptr<RtcEvent> RtcEventAudioPlayout::Copy() const {
  return std::unique_ptr<RtcEvent>(new RtcEventAudioPlayout(*this));
}

}  // namespace webrtc
