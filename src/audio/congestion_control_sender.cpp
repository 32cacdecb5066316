/*
 * Builds a WebRTC call around a chosen congestion controller and passes network state and video
 * ratio settings on to it. The create function nests the parts: the main factory goes into a proxy
 * factory, which the transport controller uses and the call then owns that controller. The sender
 * keeps the proxy factory and the call.
 */
#include "audio/congestion_control_sender.h"

#include "audio/media_engine_clock.h"
#include "webrtc/call/rtp_transport_controller_send.h"
#include "webrtc/modules/congestion_controller/cc_proxy/cc_proxy_controller.h"
#include "webrtc/modules/congestion_controller/vos/vos_network_controller.h"
#include "webrtc/rtc_base/logging.h"

namespace zorva::audio {

namespace {
constexpr int32_t kRemoteEstimateType = 3;
constexpr int32_t kPeerAggregator = 1;
}  // namespace

CongestionControlSender::~CongestionControlSender() {
  // The call goes first because its transport controller was given a plain pointer to the proxy
  // factory.
  call_.reset();
  proxy_factory_.reset();
}

void CongestionControlSender::setHighLowVideoRatio(bool enabled, double ratio) {
  call_->SetHighLowVideoRatio(enabled, ratio);
}

void CongestionControlSender::setNetworkState(int media, int state) {
  // Media 2 means video and any other value audio; likewise state 0 means up and any other value
  // down.
  const webrtc::MediaType type = media == 2 ? webrtc::MediaType::kVideo : webrtc::MediaType::kAudio;
  call_->SignalChannelNetworkState(type, state == 0 ? webrtc::NetworkState::kUp : webrtc::NetworkState::kDown);
}

std::unique_ptr<CongestionControlSender> createCongestionControlSender(const CongestionControlSettings& settings) {
  MediaEngineClock::installed();
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  std::unique_ptr<webrtc::NetworkControllerFactoryInterface> main_factory;
  // Type 3 selects the remote estimate controller; any other value gets the one driven by
  // cc_config.
  if (settings.cc_type == kRemoteEstimateType) {
    main_factory = std::make_unique<webrtc::RemoteEstimateNetworkControllerFactory>(clock);
  } else {
    RTC_LOG(Info, "[MEM]: create zorva cc ", settings.cc_config.cc_version == 0 ? "1.0" : "2.0", "!");
    main_factory = std::make_unique<webrtc::VosNetworkControllerFactory>(settings.cc_config);
  }
  std::unique_ptr<CongestionControlSender> sender(new CongestionControlSender());
  sender->cc_type_ = settings.cc_type;
  sender->proxy_factory_ = std::make_unique<webrtc::CcProxyControllerFactory>(
      clock, settings.call_config.event_log, std::move(main_factory), kPeerAggregator, settings.cc_config);
  // Receives the proxy factory without owning it, so the factory is stored in the sender
  // beforehand.
  auto controller = std::make_unique<webrtc::RtpTransportControllerSend>(
      clock, settings.call_config.event_log, sender->proxy_factory_.get(), settings.bitrates, settings.use_pacer,
      settings.cc_type);
  sender->call_ = webrtc::Call::Create(settings.call_config, std::move(controller));
  return sender;
}

}  // namespace zorva::audio
