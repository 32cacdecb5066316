// The send-side congestion control of one publishing connection: the chosen
// network controller factory wrapped in the congestion-control proxy, the
// RTP transport controller that runs it, and the voice engine's call over
// that controller. The connection's streams are created through the call.
//
// Threading: the engine's media queue (the service's main queue).
#ifndef ZP_AUDIO_CONGESTION_CONTROL_SENDER_H
#define ZP_AUDIO_CONGESTION_CONTROL_SENDER_H

#include <cstdint>
#include <memory>

#include "webrtc/call/call.h"
#include "webrtc/call/rtp_bitrate_configurator.h"
#include "webrtc/modules/congestion_controller/vos/cc_config.h"

namespace webrtc {
class NetworkControllerFactoryInterface;
}

namespace zorva::audio {

// What the sender is built from: the controller type (3 selects the remote
// estimate), the controllers' settings, the bitrates and the call's
// configuration (audio state, processing).
struct CongestionControlSettings {
  int32_t cc_type = 3;
  webrtc::CcConfig cc_config;
  webrtc::BitrateConstraints bitrates{30000, 300000, 2000000};
  bool use_pacer = true;
  webrtc::Call::Config call_config;
};

class CongestionControlSender {
 public:
  // The call goes before the proxy factory its controller borrows.
  ~CongestionControlSender();
  CongestionControlSender(const CongestionControlSender&) = delete;
  CongestionControlSender& operator=(const CongestionControlSender&) = delete;

  webrtc::Call& call() { return *call_; }
  int32_t ccType() const { return cc_type_; }
  void setHighLowVideoRatio(bool enabled, double ratio);
  // The largest packet the connection carries; read by whoever sizes
  // packets for it.
  void setMtu(int32_t mtu) { mtu_ = mtu; }
  int32_t mtu() const { return mtu_; }
  // Media 1 audio, 2 video; state 0 up, 1 down.
  void setNetworkState(int media, int state);

 private:
  friend std::unique_ptr<CongestionControlSender> createCongestionControlSender(
      const CongestionControlSettings& settings);
  CongestionControlSender() = default;

  int32_t cc_type_ = 3;
  int32_t mtu_ = 0;
  std::unique_ptr<webrtc::NetworkControllerFactoryInterface> proxy_factory_;
  std::unique_ptr<webrtc::Call> call_;
};

std::unique_ptr<CongestionControlSender> createCongestionControlSender(const CongestionControlSettings& settings);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_CONGESTION_CONTROL_SENDER_H
