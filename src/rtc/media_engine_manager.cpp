#include "rtc/media_engine_manager.h"

#include <algorithm>

#include "audio/congestion_control_sender.h"
#include "webrtc/modules/congestion_controller/vos/cc_config.h"

namespace zorva::rtc {

int MediaEngineManager::start(const service::MediaEngineStartRecord&) { return 0; }

webrtc::CcConfig MediaEngineManager::ccConfigOf(const CcSenderConfig& config) {
  webrtc::CcConfig cc;
  cc.cc_version = config.newCongestionControl;
  cc.aggressive_level = config.bandwidthAggressiveLevel;
  cc.end2end_bwe = config.end2endBwe;
  cc.shallow_detection_enabled = config.detectSmallNetBuffer;
  cc.e2e_cc_mode = config.endToEndMode;
  cc.fix_encode_forced = config.fixSvc ? 1 : 0;
  cc.queue_discount_threshold_ms = config.minQueuingInterval;
  cc.queue_discount_slope = config.remoteQueuingFactor;
  cc.queue_smoothing_pct = config.smoothQueuingAlpha;
  cc.downlink_factor_pct = config.bandwidthScalingFactor;
  cc.downlink_discount_mode = config.downlinkQueueingTimeSensitive;
  return cc;
}

std::shared_ptr<ICongestionControlSender> MediaEngineManager::createCongestionControlSender(
    const CcSenderConfig& config) {
  if (!config.audioProcessing && !config.videoEnabled) return nullptr;
  audio::CongestionControlSettings settings;
  settings.cc_type = config.ccType;
  settings.cc_config = ccConfigOf(config);
  settings.bitrates.min_bitrate_bps = config.minBitrate;
  settings.bitrates.start_bitrate_bps =
      config.maxBitrate > 0 ? std::min(config.startBitrate, config.maxBitrate) : config.startBitrate;
  settings.bitrates.max_bitrate_bps = config.maxBitrate;
  std::unique_ptr<audio::CongestionControlSender> sender = audio::createCongestionControlSender(settings);
  if (!sender) return nullptr;
  return std::make_shared<EngineCongestionControlSender>(std::move(sender));
}

EngineCongestionControlSender::EngineCongestionControlSender(std::unique_ptr<audio::CongestionControlSender> sender)
    : sender_(std::move(sender)) {}

EngineCongestionControlSender::~EngineCongestionControlSender() = default;

void EngineCongestionControlSender::setAllocationSettings(const AudioAllocationSettings& settings) {
  allocation_ = settings;
}

void EngineCongestionControlSender::setHighLowVideoRatio(bool enabled, double ratio) {
  allocation_.highLowVideoRatioEnabled = enabled;
  allocation_.highLowVideoBitrateRatio = static_cast<float>(ratio);
  sender_->setHighLowVideoRatio(enabled, ratio);
}

void EngineCongestionControlSender::setMtu(int32_t mtu) { sender_->setMtu(mtu); }

void EngineCongestionControlSender::setNetworkState(int mediaType, int state) {
  sender_->setNetworkState(mediaType, state);
}

void installMediaEngineManager() {
  RtcGlobals::setDefaultMediaEngineManagerFactory([] { return std::make_shared<MediaEngineManager>(); });
}

}  // namespace zorva::rtc
