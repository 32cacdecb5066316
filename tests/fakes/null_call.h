// A voice-engine call that does nothing: every operation is a no-op that
// answers empty, so that a test double overrides only what it watches.
// Header-only.
#ifndef ZP_TESTS_FAKES_NULL_CALL_H
#define ZP_TESTS_FAKES_NULL_CALL_H

#include <memory>
#include <string>
#include <vector>

#include "webrtc/call/call.h"

namespace zorva::testing {

// Holds no state, so one instance can serve several tests without a reset. Pointers come back null
// rather than as dummy objects: a test whose code dereferences a stream, the receiver or the
// transport controller has to override that function.
class NullCall : public webrtc::Call {
 public:
  // Allocates nothing, which is why DestroyAudioSendStream has nothing to free. A double that
  // creates a real stream here has to free it as well, in its own destroy override or elsewhere.
  webrtc::AudioSendStream* CreateAudioSendStream(const webrtc::AudioSendStream::Config&) override {
    return nullptr;
  }
  void DestroyAudioSendStream(webrtc::AudioSendStream*) override {}
  void ContinueAudioSendStream(uint32_t, uint32_t, uint32_t) override {}
  webrtc::AudioReceiveStream* CreateAudioReceiveStream(const webrtc::AudioReceiveStream::Config&) override {
    return nullptr;
  }
  void DestroyAudioReceiveStream(webrtc::AudioReceiveStream*) override {}
  webrtc::AudioReceiveStream* FindSyncedReceiveStream(const std::string&) override { return nullptr; }
  webrtc::PacketReceiver* Receiver() override { return nullptr; }
  webrtc::RtpTransportControllerSend* GetTransportControllerSend() override { return nullptr; }
  // The empty braces build a new Stats on each call, so nothing a caller changed in an earlier
  // result carries over.
  Stats GetStats() const override { return {}; }
  void SetBitrateAllocationStrategy(std::unique_ptr<webrtc::BitrateAllocationStrategy>) override {}
  void SetHighLowVideoRatio(bool, double) override {}
  void SetEnd2EndBwe(bool) override {}
  void SignalChannelNetworkState(webrtc::MediaType, webrtc::NetworkState) override {}
  void OnTransportOverheadChanged(webrtc::MediaType, int) override {}
  void OnSentPacket(const webrtc::SocketSentPacket&) override {}
  void OnNytFeedback(uint32_t, const webrtc::NytDownlinkFeedbackReport&) override {}
  void OnAccFeedback(uint32_t, const std::vector<uint8_t>&) override {}
  void RequestReceiveStreamAction(uint32_t) override {}
  void SetStreamOptionValue(int) override {}
  void ConfigureSyncById(uint32_t) override {}
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_NULL_CALL_H
