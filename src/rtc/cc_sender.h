// The local user's congestion-control sender: the configuration record it is
// made from, the audio bitrate allocation settings handed to it, and the
// operations the local user calls on it. The media engine manager makes it
// (IMediaEngineManager::createCongestionControlSender); an engine without
// one makes none, and the local user then sends without it.
//
// Threading: main queue.
#ifndef ZP_RTC_CC_SENDER_H
#define ZP_RTC_CC_SENDER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace webrtc {
class Call;
struct NytDownlinkFeedbackReport;
struct RemoteVosFeedbackReport;
}  // namespace webrtc

namespace zorva::audio {
class AudioState;
}  // namespace zorva::audio

namespace zorva::rtc {

class RtcConnectionImpl;

// Fields in the order the media engine expects them; defaults are those of a
// record not yet filled.
struct CcSenderConfig {
  RtcConnectionImpl* connection = nullptr;
  // The audio stream manager's state; the call mixes and plays through it.
  std::shared_ptr<audio::AudioState> audioState;
  bool audioProcessing = false;
  bool videoEnabled = false;
  int32_t minBitrate = 0;
  int32_t startBitrate = 300000;
  int32_t maxBitrate = -1;
  int32_t ccType = 3;
  int32_t newCongestionControl = 0;
  int32_t bandwidthAggressiveLevel = 3;
  bool end2endBwe = true;
  bool detectSmallNetBuffer = true;
  int32_t reserved1 = -1;
  int32_t bitrateRatioBasedVideo = 0;
  bool reserved2 = true;
  bool tokenBucketDetect = false;
  int32_t tokenBucketCorrelation = 50;
  int32_t tokenBucketLoss = 20;
  int32_t tokenBucketBandwidth = 15;
  int32_t tokenBucketCarrierBandwidth = 1000;
  int32_t endToEndMode = 3;
  bool fixSvc = false;
  int32_t maxSyncLength = 6;
  int32_t maxPeerMessageStreams = 7;
  int32_t minQueuingInterval = 30;
  int32_t remoteQueuingFactor = 100;
  int32_t smoothQueuingAlpha = 65;
  int32_t bandwidthScalingFactor = 98;
  bool downlinkQueueingTimeSensitive = false;
  uint64_t callStart = 0;
  bool pacedSender = false;
  bool dynamicPacedSender = false;
  float pacingFactor = 2.0f;
  bool pacedPadding = false;
  int32_t pacingMaxQueueTime = 0;
  bool avSync = true;
};

struct AudioAllocationSettings {
  bool dynamicMaxBitrate = true;
  bool allocationFlag = false;
  bool type3Mode = false;
  double share = 0.9;
  double ratioBasedOnVideo = 0;
  uint16_t reserved = 0;
  bool highLowVideoRatioEnabled = false;
  float highLowVideoBitrateRatio = 2.0f;
};

class ICongestionControlSender {
 public:
  // Media types and states of setNetworkState.
  static constexpr int kMediaAudio = 1;
  static constexpr int kMediaVideo = 2;
  static constexpr int kNetworkUp = 0;
  static constexpr int kNetworkDown = 1;

  virtual ~ICongestionControlSender() = default;
  // The allocation strategy is made from these settings.
  virtual void setAllocationSettings(const AudioAllocationSettings& settings) = 0;
  virtual void setHighLowVideoRatio(bool enabled, double ratio) = 0;
  virtual void setMtu(int32_t mtu) = 0;
  virtual void setNetworkState(int mediaType, int state) = 0;
  // The voice engine's call the connection's audio streams are made in; it
  // keeps the sender alive while held. Null for a sender without one.
  virtual std::shared_ptr<webrtc::Call> call() { return nullptr; }
  // A received RTCP packet (a compound, SSRCs already translated) for the
  // call's streams: to the call's packet receiver. Also the control
  // packets the call reads.
  virtual void deliverPacket(std::span<const uint8_t> /*packet*/) {}
  // A received transport-wide feedback packet for the transport
  // controller; anything else is dropped.
  virtual void onTransportFeedback(std::span<const uint8_t> /*packet*/) {}
  // An outgoing audio frame: its two identification values (the second is
  // its sequence) and its payload size in bytes.
  virtual void onPacketSent(uint16_t /*first*/, uint16_t /*second*/, size_t /*payloadBytes*/) {}
  // What a peer reports of its downlink for the user `uid` (that peer), and
  // the edge server's allocation for the peer `uid`: to the call's
  // congestion control, which stamps them with the time they arrive.
  virtual void onNytFeedback(uint32_t /*uid*/, const webrtc::NytDownlinkFeedbackReport& /*report*/) {}
  virtual void onNytRemoteVosFeedback(uint32_t /*uid*/, const webrtc::RemoteVosFeedbackReport& /*report*/) {}
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CC_SENDER_H
